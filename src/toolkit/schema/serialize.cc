#include "toolkit/schema/serialize.h"

#include <string>
#include <type_traits>

#include "base/format.h"
#include "toolkit/schema/hashcode.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

void AppendInt(std::string* buf, const base::Value& v) {
  *buf += base::IsUnsignedTag(v.num_tag()) ? std::to_string(v.AsUint()) : std::to_string(v.AsInt());
}

// The text of a primitive. Readers always give the kind that matches the
// type; anything else (a resource's own hash input) is converted leniently
// rather than trusted, and rendered in debug form when even that fails, so
// no value can stop the process here.
void AppendPrimitive(std::string* buf, const base::Value& v, ValueType type) {
  const bool matches = (type == kTypeBool && v.is_bool()) || (type == kTypeInt && v.is_int()) ||
                       (type == kTypeFloat && v.is_float()) || (type == kTypeString && v.is_string());
  if (!matches) {
    base::Result<base::Value> converted = WeakDecode(v, type);
    if (!converted.ok()) {
      *buf += v.GoString();
      return;
    }
    AppendPrimitive(buf, *converted, type);
    return;
  }
  switch (type) {
    case kTypeBool:
      *buf += v.AsBool() ? '1' : '0';
      return;
    case kTypeInt:
      AppendInt(buf, v);
      return;
    case kTypeFloat:
      *buf += base::FormatFloatG(v.AsFloat());
      return;
    default:
      *buf += v.AsString();
      return;
  }
}

// A map entry's value: integers, floats and texts as in AppendPrimitive.
// A configured map may hold other kinds (a flag written without quotes);
// they get their lenient text, or their debug form, instead of stopping
// the process.
void AppendMapValue(std::string* buf, const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kInt:
      AppendInt(buf, v);
      return;
    case base::Kind::kFloat:
      *buf += base::FormatFloatG(v.AsFloat());
      return;
    case base::Kind::kString:
      *buf += v.AsString();
      return;
    case base::Kind::kBool:
      *buf += v.AsBool() ? '1' : '0';
      return;
    default:
      *buf += v.GoString();
      return;
  }
}

template <class Map>
void AppendMap(std::string* buf, const Map& m) {
  *buf += '[';
  for (const auto& [k, inner] : m) {  // ascending byte order
    if constexpr (std::is_same_v<Map, base::ValueMap>) {
      if (inner.is_absent()) continue;
      *buf += k;
      *buf += ':';
      AppendMapValue(buf, inner);
    } else {
      *buf += k;
      *buf += ':';
      *buf += inner;
    }
    *buf += ';';
  }
  *buf += ']';
}

void AppendMembers(std::string* buf, const base::Value& v, const SchemaElem& elem) {
  if (v.is_list()) {
    for (const base::Value& e : v.AsList()) SerializeCollectionMemberForHash(buf, e, elem);
  } else if (v.is_map_list()) {
    for (const base::ValueMap& e : v.AsMapList()) {
      SerializeCollectionMemberForHash(buf, base::Value(e), elem);
    }
  } else if (const Set* s = v.As<Set>()) {
    // Members() is List()'s order, without copying the elements.
    for (const auto& [code, e] : s->Members()) SerializeCollectionMemberForHash(buf, e, elem);
  }
}

std::string ElemTypeName(const SchemaElem& elem) {
  switch (elem.index()) {
    case 1:
      return "*schema.Schema";
    case 2:
      return "*schema.Resource";
    case 3:
      return "schema.ValueType";
    case 4:
      return "map[string]*schema.Schema";
    default:
      return "<nil>";
  }
}

}  // namespace

void SerializeValueForHash(std::string* buf, const base::Value& value, const Schema& schema) {
  if (value.is_absent()) {
    *buf += ';';
    return;
  }
  switch (schema.type) {
    case kTypeBool:
    case kTypeInt:
    case kTypeFloat:
    case kTypeString:
      AppendPrimitive(buf, value, schema.type);
      break;
    case kTypeList:
      *buf += '(';
      AppendMembers(buf, value, schema.elem);
      *buf += ')';
      break;
    case kTypeMap:
      if (value.is_map()) {
        AppendMap(buf, value.AsMap());
      } else if (value.is_string_map()) {
        AppendMap(buf, value.AsStringMap());
      } else {
        *buf += "[]";
      }
      break;
    case kTypeSet:
      *buf += '{';
      if (const Set* s = value.As<Set>()) {
        for (const auto& [code, e] : s->Members()) {
          SerializeCollectionMemberForHash(buf, e, schema.elem);
        }
      } else {
        AppendMembers(buf, value, schema.elem);
      }
      *buf += '}';
      break;
    default:
      Fatal("unknown schema type to serialize");
  }
  *buf += ';';
}

void SerializeResourceForHash(std::string* buf, const base::Value& value,
                              const Resource& resource) {
  if (value.is_absent()) return;
  static const base::ValueMap kEmpty;
  base::ValueMap converted;
  const base::ValueMap* m = &kEmpty;
  if (value.is_map()) {
    m = &value.AsMap();
  } else if (value.is_string_map()) {
    for (const auto& [k, v] : value.AsStringMap()) converted.emplace(k, v);
    m = &converted;
  }
  for (const auto& [name, inner] : resource.schema) {  // ascending byte order
    // Computed-only attributes are unknown while planning: leaving them out
    // keeps an element's code the same before and after apply.
    if (!(inner->required || inner->optional)) continue;
    *buf += name;
    *buf += ':';
    static const base::Value kAbsent;
    auto it = m->find(name);
    SerializeValueForHash(buf, it == m->end() ? kAbsent : it->second, *inner);  // no copy
  }
}

void SerializeCollectionMemberForHash(std::string* buf, const base::Value& value,
                                      const SchemaElem& elem) {
  if (const auto* r = std::get_if<std::shared_ptr<const Resource>>(&elem); r && *r) {
    *buf += '<';
    SerializeResourceForHash(buf, value, **r);
    *buf += ">;";
    return;
  }
  if (const auto* s = std::get_if<std::shared_ptr<const Schema>>(&elem); s && *s) {
    SerializeValueForHash(buf, value, **s);
    return;
  }
  Fatal(base::Format("invalid element type: %s", ElemTypeName(elem)));
}

int64_t HashString(const base::Value& value) {
  if (value.is_string()) return schema::HashCode(value.AsString());
  // Sets of texts only hold texts when read through the schema; a value of
  // another kind (an absent element of a malformed configuration) is hashed
  // over its lenient text rather than stopping the process.
  base::Result<std::string> text = WeakDecodeString(value);
  return schema::HashCode(text.ok() ? *text : value.GoString());
}

std::function<int64_t(const base::Value&)> HashResource(std::shared_ptr<const Resource> resource) {
  return [resource = std::move(resource)](const base::Value& v) -> int64_t {
    std::string buf;
    SerializeResourceForHash(&buf, v, *resource);
    return schema::HashCode(buf);
  };
}

std::function<int64_t(const base::Value&)> HashSchema(std::shared_ptr<const Schema> schema) {
  return [schema = std::move(schema)](const base::Value& v) -> int64_t {
    std::string buf;
    SerializeValueForHash(&buf, v, *schema);
    return schema::HashCode(buf);
  };
}

}  // namespace schema
