// The request fields the stand-in service knows, and the checks of request
// bodies: every key of a record with the kind of value it may hold, filtering
// of a body to those keys, and the rules the service enforces per record.
//
// Threading: constant tables and pure functions.
#ifndef VD_TOOLS_OSTRELO_SANDBOX_FIELDS_H_
#define VD_TOOLS_OSTRELO_SANDBOX_FIELDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace sandbox {

// The kinds of value a known key may hold.
enum class Kind {
  kString,
  kNumber,  // any JSON number
  kUint,    // a whole number >= 0
  kInt,     // a whole number
  kBool,
  kStringOrNumber,  // metric display bounds
  kStringMap,       // an object whose values are all strings
  kObject,          // an object filtered by `nested`
  kObjectArray,     // an array of objects filtered by `nested`
  kServiceNumbers,  // an array of service numbers, as numbers or digit strings
};

struct FieldSpec {
  const char* key;
  Kind kind;
  const std::vector<FieldSpec>* nested = nullptr;
};

// The first problem found in a request body.
struct Problem {
  std::string key;
  std::string message;
};

extern const std::vector<FieldSpec> kSpaceFields;
extern const std::vector<FieldSpec> kStreamFields;
extern const std::vector<FieldSpec> kChartFields;
extern const std::vector<FieldSpec> kMetricAttributeFields;
extern const std::vector<FieldSpec> kMetricFields;
extern const std::vector<FieldSpec> kConditionFields;
extern const std::vector<FieldSpec> kAlertAttributeFields;
extern const std::vector<FieldSpec> kAlertFields;
extern const std::vector<FieldSpec> kServiceFields;

// A JSON whole number of at least 0.
bool IsUint(const Json& v);
// Copies the known keys of `in` into the object `out`, checking their kinds;
// a null value counts as not given. `prefix` goes before keys in problems.
std::optional<Problem> Filter(const Json& in, const std::vector<FieldSpec>& spec, Json* out,
                              const std::string& prefix);
// The 400 reply of a problem.
Reply ProblemReply(const Problem& p);
bool NonEmptyString(const Json& obj, const char* key);
// A required key that an update may leave out but not clear.
std::optional<Problem> RequireIfGiven(const Json& fields, const char* key);
// Sets every key of `fields` in `target`.
void Merge(Json& target, const Json& fields);
// Names the service accepts: 1 to 255 of letters, digits and ".:_-".
bool ValidMetricName(const std::string& name);
std::optional<Problem> CheckChart(const Json& fields);
std::optional<Problem> CheckMetricType(const Json& metric);
std::optional<Problem> CheckConditions(const Json& fields);

}  // namespace sandbox

#endif  // VD_TOOLS_OSTRELO_SANDBOX_FIELDS_H_
