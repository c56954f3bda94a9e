// Attribute helpers of the resource definitions: the schema entries they
// are built from, and typed reads of the values the engine hands back.
//
// Threading: pure functions, callable from any thread.
#ifndef VD_OSTRELO_ATTRS_H_
#define VD_OSTRELO_ATTRS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/value.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/schema.h"

namespace ostrelo {

// Typed reads of a value the engine gave (zero values when the kind does
// not match: schema defaults make every read typed, so a mismatch is only
// reachable through a defect). AsInteger truncates a finite real; AsReal
// gives NaN for a value that is no number.
std::string AsText(const base::Value& v);
int64_t AsInteger(const base::Value& v);
bool AsFlag(const base::Value& v);
double AsReal(const base::Value& v);

// The entry `key` of a block element (null when absent), borrowed from
// `block`.
const base::Value* Entry(const base::ValueMap& block, std::string_view key);
// Whether `key` of `block` holds a text that is not empty; if so, copies it
// to `out`, which is left alone otherwise.
bool NonEmptyText(const base::ValueMap& block, std::string_view key, std::string* out);

// The declaration of one attribute, as the schema maps hold them.
std::shared_ptr<const schema::Schema> Attr(schema::Schema s);
// A block of attributes: the element of a list or set of blocks.
std::shared_ptr<const schema::Resource> Block(schema::SchemaMap fields);

}  // namespace ostrelo

#endif  // VD_OSTRELO_ATTRS_H_
