// The text that set elements are hashed over, and the built-in hash
// functions. The text is stored state's identity for every set element
// (through its CRC-32 code), so its form is fixed to the character:
//
//   primitive         value text then ";" (bool "1"/"0", int decimal, float
//                     shortest digits in 'g' form: "1e+06", "2.5"; text as is)
//   absent            ";"
//   list              "(" members ")" ";"
//   map               "[" key ":" value ";" ... "]" ";"  (keys ascending)
//   set               "{" members in list order "}" ";"
//   object (member)   "<" name ":" value ... ">;"   (only Optional/Required
//                     attributes, names ascending; no brackets at top level)
//
// Threading: pure functions of their arguments.
#ifndef VD_TOOLKIT_SCHEMA_SERIALIZE_H_
#define VD_TOOLKIT_SCHEMA_SERIALIZE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/value.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/schema.h"

namespace schema {

// Appends the text of `value` under `schema`. Aborts with "unknown schema
// type to serialize" for a type outside the table.
void SerializeValueForHash(std::string* buf, const base::Value& value, const Schema& schema);
// Appends the text of the object `value` under `resource`'s attributes.
void SerializeResourceForHash(std::string* buf, const base::Value& value, const Resource& resource);
// Appends the text of one list or set member; `elem` is the collection's
// Elem. Aborts with "invalid element type: %T" unless it is a Resource or a
// Schema.
void SerializeCollectionMemberForHash(std::string* buf, const base::Value& value,
                                      const SchemaElem& elem);

// The checksum of a text element. (A value of another kind is hashed over
// its lenient text form; sets read through the schema only hold texts.)
int64_t HashString(const base::Value& value);
// A hash function for object elements of `resource`, which it keeps alive.
std::function<int64_t(const base::Value&)> HashResource(std::shared_ptr<const Resource> resource);
// A hash function for elements described by `schema`, which it keeps alive.
std::function<int64_t(const base::Value&)> HashSchema(std::shared_ptr<const Schema> schema);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_SERIALIZE_H_
