// The consistency check of a Resource: the lifecycle rules of a managed
// resource type, then the check of its schema map.
#include "toolkit/schema/resource.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "toolkit/schema/internal_validate.h"

namespace schema {
namespace {

// Go-like rendering of a name list for the "must set ForceNew" message.
std::string QuotedList(const std::vector<std::string>& names) {
  // Two names a and b give []string{, the quoted names joined by a comma and a space, then a
  // closing brace.
  std::string out = "[]string{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::Quote(names[i]);
  }
  return out + "}";
}

}  // namespace

// Answers the first broken rule, not a list. A writable resource without create_func is a nested
// block and skips the lifecycle rules.
base::Status Resource::InternalValidate(const SchemaMap* top_schema_map, bool writable) const {
  if (!writable && (create_func || update_func || delete_func)) {
    return base::Status::Error("must not implement Create, Update or Delete");
  }
  if (writable && create_func) {
    if (!update_func) {
      std::vector<std::string> non_force_new;
      for (const auto& [name, s] : schema) {
        // Computed fields are exempt, because a change of theirs doesn't come from the user and
        // needs no update.
        if (!s->force_new && !s->computed) non_force_new.push_back(name);
      }
      if (!non_force_new.empty()) {
        return base::Status::Error(
            base::Format("No Update defined, must set ForceNew on: %s", QuotedList(non_force_new)));
      }
    } else {
      const size_t n =
          static_cast<size_t>(std::count_if(schema.begin(), schema.end(), [](const auto& kv) {
            // Counts fields that can't lead to an update. One ForceNew and one purely computed
            // field give 2 of 2 and are refused; making the second optional too gives 1 of 2. An
            // empty schema gives 0 of 0 and is refused as well.
            return kv.second->force_new || (kv.second->computed && !kv.second->optional);
          }));
      if (n == schema.size()) {
        return base::Status::Error(
            "All fields are ForceNew or Computed w/out Optional, Update is superfluous");
      }
    }
    if (!read_func) return base::Status::Error("Read must be implemented");
    if (!delete_func) return base::Status::Error("Delete must be implemented");
    // A managed type is its own top level, so this replaces whatever map the caller passed, while
    // nested blocks keep theirs.
    top_schema_map = &schema;
  }
  return schema::InternalValidate(schema, top_schema_map != nullptr ? top_schema_map : &schema);
}

base::Status InternalValidate(const Resource* r, const SchemaMap* top_schema_map, bool writable) {
  if (r == nullptr) return base::Status::Error("resource is nil");
  return r->InternalValidate(top_schema_map, writable);
}

}  // namespace schema
