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
  std::string out = "[]string{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::Quote(names[i]);
  }
  return out + "}";
}

}  // namespace

base::Status Resource::InternalValidate(const SchemaMap* top_schema_map, bool writable) const {
  if (!writable && (Create || Update || Delete)) {
    return base::Status::Error("must not implement Create, Update or Delete");
  }
  if (writable && Create) {
    if (!Update) {
      std::vector<std::string> non_force_new;
      for (const auto& [name, s] : Schema) {
        if (!s->ForceNew && !s->Computed) non_force_new.push_back(name);
      }
      if (!non_force_new.empty()) {
        return base::Status::Error(
            base::Format("No Update defined, must set ForceNew on: %s", QuotedList(non_force_new)));
      }
    } else {
      const size_t n =
          static_cast<size_t>(std::count_if(Schema.begin(), Schema.end(), [](const auto& kv) {
            return kv.second->ForceNew || (kv.second->Computed && !kv.second->Optional);
          }));
      if (n == Schema.size()) {
        return base::Status::Error(
            "All fields are ForceNew or Computed w/out Optional, Update is superfluous");
      }
    }
    if (!Read) return base::Status::Error("Read must be implemented");
    if (!Delete) return base::Status::Error("Delete must be implemented");
    top_schema_map = &Schema;
  }
  return schema::InternalValidate(Schema, top_schema_map != nullptr ? top_schema_map : &Schema);
}

base::Status InternalValidate(const Resource* r, const SchemaMap* top_schema_map, bool writable) {
  if (r == nullptr) return base::Status::Error("resource is nil");
  return r->InternalValidate(top_schema_map, writable);
}

}  // namespace schema
