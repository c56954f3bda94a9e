/*
 * Checks schema declarations for contradictions and stops at the first one. InternalValidate walks
 * a map in key order and hands each attribute to CheckOne, which applies its rules in a fixed
 * order and resolves conflict paths through CheckConflictPath. Nested blocks go through
 * Resource::InternalValidate with the same top map, so paths declared deep inside a block still
 * start at the outermost schema.
 */
#include "toolkit/schema/internal_validate.h"

#include <string>

#include "base/format.h"
#include "base/numbers.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/schema.h"

namespace schema {
namespace {

base::Status Err(std::string message) { return base::Status::Error(std::move(message)); }

// Keeps empty segments: "blk.0.inner" gives "blk", "0", "inner", while "a." gives "a" and "", and
// an empty path gives one empty segment. The result therefore has at least one element.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Resolves one conflicts_with path from the top map: numeric segments (list
// positions) are skipped, a block's attributes are looked up in its own map.
base::Status CheckConflictPath(const std::string& k, const std::string& path,
                               const SchemaMap& top) {
  const SchemaMap* sm = &top;
  const Schema* target = nullptr;
  for (const std::string& part : SplitPath(path)) {
    // A position selects an element, not a new attribute, so target stays as it was: "list.0" ends
    // with target at "list".
    if (base::ParseInt(part, 10, 64).ok()) continue;
    auto it = sm->find(part);
    if (it == sm->end() || it->second == nullptr) {
      return Err(base::Format("%s: ConflictsWith references unknown attribute (%s)", k, path));
    }
    target = it->second.get();
    // From here on, names are looked up inside the block. For "blk.0.inner", "blk" switches sm to
    // the block's map, "0" is skipped and "inner" is found there.
    if (const Resource* sub = target->ElemResource()) sm = &sub->schema;
  }
  // Reached when every segment was a number, as in "0": no lookup took place, so sm is still the
  // top map when it is printed.
  if (target == nullptr) {
    return Err(base::Format("%s: ConflictsWith cannot find target attribute (%s), sm: %s", k, path,
                            GoString(*sm)));
  }
  // A required attribute has to be set, so a conflict with it would rule out the declaring
  // attribute for good.
  if (target->required) {
    return Err(base::Format("%s: ConflictsWith cannot contain Required attribute (%s)", k, path));
  }
  if (!target->computed_when.empty()) {
    return Err(
        base::Format("%s: ConflictsWith cannot contain Computed(When) attribute (%s)", k, path));
  }
  return base::Status::OK();
}

// The order of the rules decides which message an attribute with several defects gets, so moving a
// rule changes the reported error. Later rules also build on earlier ones: past the first checks,
// the type is set and required excludes both optional and computed.
base::Status CheckOne(const std::string& k, const Schema& v, const SchemaMap& top) {
  if (v.type == kTypeInvalid) return Err(base::Format("%s: Type must be specified", k));
  if (v.optional && v.required) {
    return Err(base::Format("%s: Optional or Required must be set, not both", k));
  }
  if (v.required && v.computed) {
    return Err(base::Format("%s: Cannot be both Required and Computed", k));
  }
  if (!v.required && !v.optional && !v.computed) {
    return Err(base::Format("%s: One of optional, required, or computed must be set", k));
  }
  const bool has_default = !v.default_value.is_absent();
  if (v.computed && has_default) return Err(base::Format("%s: Default must be nil if computed", k));
  if (v.required && has_default) {
    return Err(base::Format("%s: Default cannot be set with Required", k));
  }
  if (!v.computed_when.empty() && !v.computed) {
    return Err(base::Format("%s: ComputedWhen can only be set with Computed", k));
  }
  if (!v.conflicts_with.empty() && v.required) {
    return Err(base::Format("%s: ConflictsWith cannot be set with Required", k));
  }
  for (const std::string& path : v.conflicts_with) {
    VD_RETURN_IF_ERROR(CheckConflictPath(k, path, top));
  }

  if (v.type == kTypeList || v.type == kTypeSet) {
    if (std::holds_alternative<std::monostate>(v.elem)) {
      return Err(base::Format("%s: Elem must be set for lists", k));
    }
    if (has_default) return Err(base::Format("%s: Default is not valid for lists or sets", k));
    if (v.type != kTypeSet && v.set) {
      return Err(base::Format("%s: Set can only be set for TypeSet", k));
    }
    if (const Resource* r = v.ElemResource()) {
      // Passes the outer top map on instead of the block's own, since conflict paths inside the
      // block are written from the top. The block's error is returned as it is, without k in
      // front.
      VD_RETURN_IF_ERROR(r->InternalValidate(&top, true));
    } else if (const Schema* e = v.ElemSchema()) {
      // The presence flags belong to the list or set attribute itself; an element has no presence
      // of its own to declare.
      if (e->computed || e->optional || e->required) {
        return Err(base::Format("%s: Elem must have only Type set", k));
      }
    }
  } else if (v.max_items > 0 || v.min_items > 0) {
    return Err(base::Format("%s: MaxItems and MinItems are only supported on lists or sets", k));
  }

  // Computed without optional means that the user cannot set the value. An attribute that is both
  // optional and computed may have these functions, because a value can come from the
  // configuration.
  if (v.computed && !v.optional) {
    if (v.validate_func) {
      return Err(base::Format(
          "%s: ValidateFunc is for validating user input, there's nothing to validate on "
          "computed-only field",
          k));
    }
    if (v.diff_suppress_func) {
      return Err(base::Format(
          "%s: DiffSuppressFunc is for suppressing differences between config and state "
          "representation. There is no config for computed-only field, nothing to compare.",
          k));
    }
  }
  if (v.validate_func && (v.type == kTypeList || v.type == kTypeSet)) {
    return Err("ValidateFunc is not yet supported on lists or sets.");
  }
  return base::Status::OK();
}

}  // namespace

base::Status InternalValidate(const SchemaMap& m, const SchemaMap* top_schema_map) {
  const SchemaMap& top = top_schema_map != nullptr ? *top_schema_map : m;
  for (const auto& [k, v] : m) {
    // A null entry is reported like a missing type, before the dereference below.
    if (v == nullptr) return Err(base::Format("%s: Type must be specified", k));
    VD_RETURN_IF_ERROR(CheckOne(k, *v, top));
  }
  return base::Status::OK();
}

}  // namespace schema
