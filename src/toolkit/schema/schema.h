// Attribute schemas: the value types, the Schema record that declares one
// attribute, the SchemaMap of a provider or resource, defaults and zero
// values, and the lenient ("weak") conversion of dynamic values to
// primitives. The walks over a schema map have their own headers:
// internal_validate.h (the consistency check of the program's own schemas),
// validate.h (a user's configuration) and input.h (asking for missing values).
//
// Schemas are built once when the provider is built and are read-only
// afterwards; they nest through shared pointers (a list's element schema, a
// block's Resource) so that hash functions and readers can hold on to them.
//
// Defects in the program's own declarations (a value type outside the
// enumeration, a set element of the wrong form) stop the process with a fixed
// message on the process logger; user configuration only ever reaches error
// values.
//
// Threading: schemas are shared read-only by all requests; the functions
// stored in them must be safe to call from several threads at once.
#ifndef VD_TOOLKIT_SCHEMA_SCHEMA_H_
#define VD_TOOLKIT_SCHEMA_SCHEMA_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "plugin/resource_provider.h"
#include "records/records.h"

namespace schema {

class ResourceData;  // the per-call view of one instance
struct Resource;
struct Schema;

// The type of an attribute. kTypeObject is internal: the record of a
// resource's top level and of each element of a list or set of blocks.
enum ValueType : int {
  kTypeInvalid = 0,
  kTypeBool = 1,
  kTypeInt = 2,
  kTypeFloat = 3,
  kTypeString = 4,
  kTypeList = 5,
  kTypeMap = 6,
  kTypeSet = 7,
  kTypeObject = 8,
};

// "TypeBool", ..., "typeObject"; "ValueType(%d)" for any other number.
std::string String(ValueType t);
// The zero value: absent, false, 0, 0.0, "", an empty list, an empty map, an
// empty Set without hash function, an empty map. Aborts with
// "unknown type %s" for a number outside the enumeration.
base::Value Zero(ValueType t);
// True for kTypeBool, kTypeInt, kTypeFloat and kTypeString.
bool IsPrimitive(ValueType t);

using SchemaMap = std::map<std::string, std::shared_ptr<const Schema>, std::less<>>;

// The element description of a list, set or map: absent, a Schema, a
// Resource (a block of attributes) or a bare value type. The last form, a
// field map, only occurs in the engine's own kTypeObject schemas.
using SchemaElem =
    std::variant<std::monostate, std::shared_ptr<const Schema>, std::shared_ptr<const Resource>,
                 ValueType, std::shared_ptr<const SchemaMap>>;

// A set element hash function (and the set field of a schema).
using SchemaSetFunc = std::function<int64_t(const base::Value&)>;

// What a validation gives: warnings (texts) and errors; the provider
// interface's own record, so results pass to the host unchanged.
using ValidateResult = plugin::ValidateResult;
// Adds `more`'s warnings and errors after `into`'s.
void Append(ValidateResult* into, ValidateResult&& more);

using SchemaDefaultFunc = std::function<base::Result<base::Value>()>;
using SchemaDiffSuppressFunc =
    std::function<bool(const std::string& key, const std::string& old_value,
                       const std::string& new_value, ResourceData* data)>;
using SchemaStateFunc = std::function<std::string(const base::Value&)>;
using SchemaValidateFunc =
    std::function<ValidateResult(const base::Value& value, const std::string& key)>;

// One attribute's declaration. Every member has a default so that schemas
// can be written with designated initializers.
struct Schema {
  ValueType type = kTypeInvalid;
  bool optional = false;
  bool required = false;
  SchemaDiffSuppressFunc diff_suppress_func = nullptr;
  base::Value default_value = {};  // absent: no static default
  SchemaDefaultFunc default_func = nullptr;
  std::string description = "";
  std::string input_default = "";
  bool computed = false;
  bool force_new = false;
  SchemaStateFunc state_func = nullptr;
  SchemaElem elem = {};
  int max_items = 0;
  int min_items = 0;
  bool promote_single = false;
  SchemaSetFunc set = nullptr;
  std::vector<std::string> computed_when = {};
  std::vector<std::string> conflicts_with = {};
  std::string deprecated = "";
  std::string removed = "";
  SchemaValidateFunc validate_func = nullptr;
  bool sensitive = false;

  // default_value when present; else default_func's value, its error wrapped as
  // "error loading default: %s"; else absent.
  base::Result<base::Value> DefaultValue() const;
  // The type's zero value; for a set, an empty Set hashed by the set field,
  // else by HashResource or HashSchema of elem (aborts with "invalid set
  // element type" for any other elem).
  base::Value ZeroValue() const;
  // Debug rendering for logs.
  std::string GoString() const;

  // The forms of elem, or null.
  const Schema* ElemSchema() const;
  const Resource* ElemResource() const;
  const ValueType* ElemValueType() const;
};

// The fields of a kTypeObject schema (its elem's field map or Resource's
// schema), or null.
const SchemaMap* ObjectFields(const Schema& s);

// Debug rendering of a schema map ("map[string]*schema.Schema{...}").
std::string GoString(const SchemaMap& m);
// Debug rendering of an elem.
std::string GoString(const SchemaElem& e);

// A default_func giving the environment variable `name` when it is set and
// not empty, else `fallback` (which may be absent). Never fails.
SchemaDefaultFunc EnvDefaultFunc(std::string name, base::Value fallback = {});

// The lenient conversion shared by validation and the diff (validation also
// requires that the configuration readers can read the value): `v` converted to
// a bool, int (int64), float (double) or text Value; an absent `v` gives the
// type's zero value. Errors: "cannot parse '' as bool: %s" (and int, float),
// "'' expected type '%s', got unconvertible type '%s'".
base::Result<base::Value> WeakDecode(const base::Value& v, ValueType to);
// WeakDecode to text.
base::Result<std::string> WeakDecodeString(const base::Value& v);

// Stops the process: logs `message` on the process logger, then aborts. For
// defects in the program's own schema declarations only.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_SCHEMA_H_
