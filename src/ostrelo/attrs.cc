/*
 * Checks a value's kind before each access, so that a mismatch gives a neutral result, and moves
 * schema parts into shared pointers for the schema maps.
 */
#include "ostrelo/attrs.h"

#include <cmath>
#include <utility>

#include "base/numbers.h"

namespace ostrelo {

std::string AsText(const base::Value& v) { return v.is_string() ? v.AsString() : std::string(); }

int64_t AsInteger(const base::Value& v) {
  // An unsigned value is read through the signed accessor here, so UINT64_MAX comes back as -1.
  if (v.is_int()) return v.AsInt();
  if (v.is_float() && std::isfinite(v.AsFloat())) return static_cast<int64_t>(v.AsFloat());
  return 0;
}

bool AsFlag(const base::Value& v) { return v.is_bool() && v.AsBool(); }

double AsReal(const base::Value& v) {
  if (v.is_float()) return v.AsFloat();
  if (v.is_int()) {
    // The tag decides which accessor is used: read as signed, UINT64_MAX would become -1.0 instead
    // of about 1.8e19.
    return base::IsUnsignedTag(v.num_tag()) ? static_cast<double>(v.AsUint())
                                            : static_cast<double>(v.AsInt());
  }
  return std::nan("");
}

const base::Value* Entry(const base::ValueMap& block, std::string_view key) {
  auto it = block.find(key);
  return it == block.end() ? nullptr : &it->second;
}

bool NonEmptyText(const base::ValueMap& block, std::string_view key, std::string* out) {
  const base::Value* v = Entry(block, key);
  // The kind is tested before AsString, so a number under `key` counts as no text.
  if (v == nullptr || !v->is_string() || v->AsString().empty()) return false;
  *out = v->AsString();
  return true;
}

std::shared_ptr<const schema::Schema> Attr(schema::Schema s) {
  return std::make_shared<const schema::Schema>(std::move(s));
}

std::shared_ptr<const schema::Resource> Block(schema::SchemaMap fields) {
  auto r = std::make_shared<schema::Resource>();
  r->schema = std::move(fields);
  return r;
}

}  // namespace ostrelo
