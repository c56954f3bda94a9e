// The checks of the flat attribute map targets (flatmap, ostrelo_state),
// for any schema: a stored attribute map drawn from the fuzzer's bytes with
// keys shaped after the schema's fields ("stream.#", "condition.CODE.metric",
// "tags.%") and junk mixed in, then
// - the map reader reads every field and some arbitrary addresses (a text
//   that does not parse as its field's type is an error value, never a
//   crash);
// - whatever the reader gives, the writer takes back;
// - one round of read and write reaches a fixed point: writing what is read
//   from the written map gives the same map again (the flat texts compare,
//   so a NaN that came in as "NaN" still compares equal);
// - State() of a state-only data is a fixed point too: the state made from
//   State()'s own attributes is the same (otherwise every refresh would
//   change the stored state and every plan would show a change).
//
// Threading: used by one fuzzing thread.
#ifndef VD_FUZZ_FLATMAP_CHECKS_H_
#define VD_FUZZ_FLATMAP_CHECKS_H_

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_values.h"
#include "toolkit/schema/field_reader.h"
#include "toolkit/schema/field_reader_map.h"
#include "toolkit/schema/field_writer.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"
#include "toolkit/schema/schema.h"
#include "records/records.h"

namespace fuzz {

// Every field name of `m`, nested blocks included, and "id".
inline std::vector<std::string> FieldNames(const schema::SchemaMap& m) {
  std::set<std::string> names{"id"};
  std::vector<const schema::SchemaMap*> todo{&m};
  while (!todo.empty()) {
    const schema::SchemaMap* next = todo.back();
    todo.pop_back();
    for (const auto& [name, s] : *next) {
      names.insert(name);
      if (const schema::SchemaMap* fields = schema::ObjectFields(*s)) todo.push_back(fields);
      if (const schema::Resource* r = s->ElemResource()) todo.push_back(&r->schema);
    }
  }
  return {names.begin(), names.end()};
}

inline const std::vector<std::string>& SegmentWords() {
  static const std::vector<std::string> words{
      "#", "%", "0", "1", "2", "-1", "01", "1048577", "12345", "~12345", "3071283375", "x", ""};
  return words;
}

inline const std::vector<std::string>& AttributeWords() {
  static const std::vector<std::string> words{"",
                                              "0",
                                              "1",
                                              "2",
                                              "3",
                                              "-1",
                                              "1.5",
                                              "-0",
                                              "1E+06",
                                              "1e400",
                                              "NaN",
                                              "inf",
                                              "true",
                                              "false",
                                              "abc",
                                              "0x10",
                                              "010",
                                              "1048577",
                                              "9223372036854775808",
                                              std::string(records::kUnknownValue),
                                              "{\"a\":\"b\"}"};
  return words;
}

inline base::StringMap ConsumeAttributes(FuzzedDataProvider& p,
                                         const std::vector<std::string>& fields) {
  base::StringMap m;
  for (int n = p.ConsumeIntegralInRange<int>(0, 24); n > 0; --n) {
    std::string key = PickText(p, fields, 12);
    for (int s = p.ConsumeIntegralInRange<int>(0, 3); s > 0; --s) {
      key += '.';
      key += p.ConsumeBool() ? PickText(p, SegmentWords(), 8) : PickText(p, fields, 8);
    }
    m[std::move(key)] = PickText(p, AttributeWords(), 12);
  }
  return m;
}

[[noreturn]] inline void FailMaps(const char* what, const base::StringMap& a,
                                  const base::StringMap& b) {
  std::fprintf(stderr, "flatmap check: %s\n", what);
  for (const auto* m : {&a, &b}) {
    std::fprintf(stderr, "  map:\n");
    for (const auto& [k, v] : *m) std::fprintf(stderr, "    %s = %s\n", k.c_str(), v.c_str());
  }
  std::abort();
}

class FlatMapChecks {
 public:
  // `schema` must outlive the checks.
  explicit FlatMapChecks(const schema::SchemaMap& schema)
      : schema_(schema), fields_(FieldNames(schema)) {}

  const std::vector<std::string>& fields() const { return fields_; }

  void Run(FuzzedDataProvider& p) {
    const base::StringMap m = ConsumeAttributes(p, fields_);
    CheckReadWrite(m, p);
    CheckState(m);
  }

 private:
  // The whole record read from `m`, or nothing when a text does not parse.
  std::optional<base::Value> ReadAll(const base::StringMap& m) {
    schema::MapFieldReader reader(std::make_shared<schema::BasicMapReader>(&m), &schema_);
    base::Result<schema::FieldReadResult> r = reader.ReadField({});
    if (!r.ok()) return std::nullopt;
    return r->value;
  }

  base::StringMap WriteAll(const base::Value& v, const base::StringMap& source) {
    schema::MapFieldWriter writer(&schema_);
    base::Status st = writer.WriteField({}, v);
    if (!st.ok()) {
      std::fprintf(stderr, "flatmap check: the writer refuses what the reader gave: %s\n%s\n",
                   st.message().c_str(), v.GoString().c_str());
      FailMaps("write failed", source, {});
    }
    return writer.Map();
  }

  void CheckReadWrite(const base::StringMap& m, FuzzedDataProvider& p) {
    schema::MapFieldReader reader(std::make_shared<schema::BasicMapReader>(&m), &schema_);
    for (const auto& [name, s] : schema_) static_cast<void>(reader.ReadField({name}));
    for (int n = p.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
      schema::Address address{PickText(p, fields_)};
      for (int s = p.ConsumeIntegralInRange<int>(0, 3); s > 0; --s) {
        address.push_back(p.ConsumeBool() ? PickText(p, SegmentWords()) : PickText(p, fields_));
      }
      static_cast<void>(reader.ReadField(address));
    }

    std::optional<base::Value> first = ReadAll(m);
    if (!first) return;
    const base::StringMap written = WriteAll(*first, m);
    std::optional<base::Value> second = ReadAll(written);
    if (!second) FailMaps("the written map does not read back", m, written);
    const base::StringMap again = WriteAll(*second, written);
    if (again != written) FailMaps("read and write do not reach a fixed point", written, again);
  }

  std::unique_ptr<records::InstanceState> StateOf(const base::StringMap& attributes) {
    records::InstanceState state;
    // A number: a resource may declare "id" as an integer field (State()
    // writes the ID there), as the service resource does.
    state.ID = "42";
    state.Attributes = attributes;
    schema::ResourceData data(&schema_, schema::Borrow(&state), nullptr, nullptr);
    try {
      for (const auto& [name, s] : schema_) static_cast<void>(data.GetOk(name));
      return data.State();
    } catch (const schema::ReadAbort&) {
      return nullptr;  // a stored text of the wrong type: the call fails with an error
    }
  }

  void CheckState(const base::StringMap& m) {
    std::unique_ptr<records::InstanceState> first = StateOf(m);
    if (!first) return;
    const base::StringMap attrs = first->Attributes.value_or(base::StringMap{});
    std::unique_ptr<records::InstanceState> second = StateOf(attrs);
    if (!second) FailMaps("State() of State() fails", attrs, {});
    const base::StringMap again = second->Attributes.value_or(base::StringMap{});
    if (again != attrs) FailMaps("State() is not a fixed point", attrs, again);
  }

  const schema::SchemaMap& schema_;
  const std::vector<std::string> fields_;
};

}  // namespace fuzz

#endif  // VD_FUZZ_FLATMAP_CHECKS_H_
