// The check that every reference of a configuration names an attribute the
// referenced resource's type has, made before anything is planned or
// changed, so that `validate` and `plan` refuse a misspelt reference instead
// of an apply failing half-way.
//
// The plugin protocol hands out no schemas, so the types are asked through
// "Plugin.Diff": the plan of a new object of the type whose referenced
// attributes are all set to values not known yet lists each of them the type
// has (as not known yet; a list, set or map by its count key) and none that
// it lacks. Nothing exists for that plan and nothing is applied from it.
// "id" is always an attribute: every state holds it.
//
// Threading: a function; the provider calls are made on the calling thread.
#ifndef VD_TOOLS_DEVHOST_TYPE_ATTRIBUTES_H_
#define VD_TOOLS_DEVHOST_TYPE_ATTRIBUTES_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "provider_api.h"

namespace devhost {

// What the plugin said of the attributes a configuration references.
class TypeAttributes {
 public:
  TypeAttributes() = default;

  // Asks `provider` about every attribute that a reference in `config`
  // names: one plan per referenced type.
  static TypeAttributes Learn(const Configuration& config, ProviderApi& provider);

  // Whether `type` has the top-level attribute of the flat key `attribute`
  // ("stream" for "stream.0.metric"); nullopt when it was not asked or the
  // plugin could not plan the type (then planning the resource itself
  // reports what is wrong).
  std::optional<bool> Has(const std::string& type, const std::string& attribute) const;

  // The references in `config` to attributes their type does not have, by
  // the address of the resource that holds them; each error reads
  // "KEY: reference REF: TARGET has no attribute \"NAME\"" (the caller puts
  // the address in front).
  std::map<std::string, std::vector<std::string>> MissingErrors(const Configuration& config) const;

 private:
  // By type: the asked attributes it has, or nullopt when it could not be
  // planned.
  std::map<std::string, std::optional<std::set<std::string>>> known_;
};

// The top-level attributes among `names` that the plugin marks sensitive in
// the plan of a new `type` (the same plans as above), sorted; empty when it
// could not plan the type. For an object whose state came without a plan,
// as an import does. `address` names the plans in the plugin's log.
std::vector<std::string> SensitiveAttributes(ProviderApi& provider, const std::string& type,
                                             const std::string& address,
                                             const std::set<std::string>& names);

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_TYPE_ATTRIBUTES_H_
