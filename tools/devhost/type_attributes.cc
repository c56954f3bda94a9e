#include "type_attributes.h"

#include "base/format.h"
#include "engine.h"
#include "interpolate.h"

namespace devhost {
namespace {

// The top-level attribute a flat key belongs to ("stream" for "stream.0.metric").
std::string TopLevel(const std::string& attribute) {
  return attribute.substr(0, attribute.find('.'));
}

// Whether `diff` has a change for `name` or for a key under it.
bool Lists(const records::InstanceDiff* diff, const std::string& name) {
  if (diff == nullptr || !diff->Attributes) return false;
  if (diff->Attributes->count(name) != 0) return true;
  const std::string below = name + ".";
  auto it = diff->Attributes->lower_bound(below);
  return it != diff->Attributes->end() && it->first.compare(0, below.size(), below) == 0;
}

// Every reference of each resource, by the resource's address. Texts that
// are no valid template were refused when the file was read.
std::map<std::string, std::vector<ReferenceUse>> Uses(const Configuration& config) {
  std::map<std::string, std::vector<ReferenceUse>> out;
  for (const ResourceBlock& block : config.resources) {
    base::Result<std::vector<ReferenceUse>> found = ReferencesIn(block.raw);
    if (found.ok() && !found->empty()) out.emplace(block.address, std::move(*found));
  }
  return out;
}

// The plan of a new `type` in which each of `names` is given `unknown`;
// null when the plugin could not plan it. `address` names the plan in the
// plugin's log.
std::unique_ptr<records::InstanceDiff> PlanNew(ProviderApi& provider, const std::string& type,
                                               const std::string& address,
                                               const std::set<std::string>& names,
                                               const base::Value& unknown) {
  records::ResourceConfig rc;
  rc.Config.emplace();
  for (const std::string& name : names) {
    rc.Config->emplace(name, unknown);
    rc.ComputedKeys.push_back(name);
  }
  rc.Raw = rc.Config;
  base::Result<std::unique_ptr<records::InstanceDiff>> diff =
      provider.Diff(InfoOf(address, type), nullptr, rc);
  if (!diff.ok()) return nullptr;
  // A plan without changes is no diff; an empty one still says it planned.
  return *diff != nullptr ? std::move(*diff) : std::make_unique<records::InstanceDiff>();
}

// The attributes among `names` that the plan of a new `type` lists when
// each of them is given `unknown`; nullopt when the plugin could not plan
// it.
std::optional<std::set<std::string>> Listed(ProviderApi& provider, const std::string& type,
                                            const std::string& address,
                                            const std::set<std::string>& names,
                                            const base::Value& unknown) {
  std::unique_ptr<records::InstanceDiff> diff = PlanNew(provider, type, address, names, unknown);
  if (diff == nullptr) return std::nullopt;
  std::set<std::string> has;
  for (const std::string& name : names) {
    if (Lists(diff.get(), name)) has.insert(name);
  }
  return has;
}

// The attributes among `names` that `type` has; nullopt when the plugin
// could not say. A single value not known yet is the unknown marker, a
// list, set or map not known yet a list of it; which of the two an
// attribute takes is not known here, so the names the first plan does not
// list are asked again the second way.
std::optional<std::set<std::string>> Ask(ProviderApi& provider, const std::string& type,
                                         const std::string& address,
                                         const std::set<std::string>& names) {
  const base::Value marker{std::string(records::kUnknownValue)};
  std::optional<std::set<std::string>> has = Listed(provider, type, address, names, marker);
  if (!has) return std::nullopt;
  std::set<std::string> rest;
  for (const std::string& name : names) {
    if (has->count(name) == 0) rest.insert(name);
  }
  if (rest.empty()) return has;
  std::optional<std::set<std::string>> collections =
      Listed(provider, type, address, rest, base::Value(base::ValueList{marker}));
  if (!collections) return std::nullopt;
  has->insert(collections->begin(), collections->end());
  return has;
}

}  // namespace

TypeAttributes TypeAttributes::Learn(const Configuration& config, ProviderApi& provider) {
  std::map<std::string, std::pair<std::string, std::set<std::string>>> asked;  // type -> address, names
  for (const auto& [address, uses] : Uses(config)) {
    for (const ReferenceUse& u : uses) {
      const std::string name = TopLevel(u.ref.attribute);
      // A data source's attributes are known only once it is read.
      if (name == "id" || u.ref.data) continue;
      auto& [first, names] = asked[u.ref.type];
      if (first.empty()) first = u.ref.Address();
      names.insert(name);
    }
  }
  TypeAttributes out;
  for (const auto& [type, q] : asked) out.known_.emplace(type, Ask(provider, type, q.first, q.second));
  return out;
}

std::vector<std::string> SensitiveAttributes(ProviderApi& provider, const std::string& type,
                                             const std::string& address,
                                             const std::set<std::string>& names) {
  std::set<std::string> sensitive;
  auto collect = [&sensitive](const records::InstanceDiff& diff) {
    if (!diff.Attributes) return;
    for (const auto& [key, d] : *diff.Attributes) {
      if (d != nullptr && d->Sensitive) sensitive.insert(TopLevel(key));
    }
  };
  // As in Ask: single values first, then the names not listed as collections.
  const base::Value marker{std::string(records::kUnknownValue)};
  std::unique_ptr<records::InstanceDiff> diff = PlanNew(provider, type, address, names, marker);
  if (diff == nullptr) return {};
  collect(*diff);
  std::set<std::string> rest;
  for (const std::string& name : names) {
    if (!Lists(diff.get(), name)) rest.insert(name);
  }
  if (!rest.empty()) {
    diff = PlanNew(provider, type, address, rest, base::Value(base::ValueList{marker}));
    if (diff != nullptr) collect(*diff);
  }
  return {sensitive.begin(), sensitive.end()};
}

std::optional<bool> TypeAttributes::Has(const std::string& type,
                                        const std::string& attribute) const {
  const std::string name = TopLevel(attribute);
  if (name == "id") return true;
  auto it = known_.find(type);
  if (it == known_.end() || !it->second) return std::nullopt;
  return it->second->count(name) != 0;
}

std::map<std::string, std::vector<std::string>> TypeAttributes::MissingErrors(
    const Configuration& config) const {
  std::map<std::string, std::vector<std::string>> errors;
  for (const auto& [address, uses] : Uses(config)) {
    for (const ReferenceUse& u : uses) {
      if (u.ref.data || Has(u.ref.type, u.ref.attribute) != false) continue;
      errors[address].push_back(base::Format("%s: reference %s: %s has no attribute %s", u.key,
                                             u.ref.Text(), u.ref.Address(),
                                             base::Quote(u.ref.attribute)));
    }
  }
  return errors;
}

}  // namespace devhost
