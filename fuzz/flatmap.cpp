// libFuzzer target for the flat attribute map: the map reader and the writer
// over arbitrary stored attribute maps, and ResourceData::State() over a
// state holding such a map, for a schema shaped like a resource of this
// provider (texts with defaults, numbers, a flag, text and number maps, a set
// of texts, a list of blocks and a set of blocks with a nested set).
//
// Stored attributes are outside input: a text that does not parse as its
// field's type must give an error value, never a crash. Beyond that:
// - whatever the reader gives, the writer takes back;
// - one round of read and write reaches a fixed point: writing what is read
//   from the written map gives the same map again (the flat texts compare,
//   so a NaN that came in as "NaN" still compares equal);
// - State() of a state-only data is a fixed point too: the state made from
//   State()'s own attributes is the same (otherwise every refresh would
//   change the stored state and every plan would show a change).
//
// Input: a FuzzedDataProvider stream; the keys follow the schema's shapes
// ("stream.#", "condition.CODE.metric", "tags.%") with junk mixed in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_values.h"
#include "helper/schema/field_reader.h"
#include "helper/schema/field_reader_map.h"
#include "helper/schema/field_writer.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/schema.h"
#include "helper/schema/serialize.h"
#include "records/records.h"

namespace {

using schema::Schema;
using schema::schemaMap;

std::shared_ptr<const Schema> S(Schema s) { return std::make_shared<const Schema>(std::move(s)); }

std::shared_ptr<const schema::Resource> Block(schemaMap fields) {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = std::move(fields);
  return r;
}

const schemaMap& ResourceSchema() {
  static const schemaMap* m = [] {
    auto text_elem = S({.Type = schema::TypeString});
    auto stream = Block({
        {"metric", S({.Type = schema::TypeString, .Required = true})},
        {"source", S({.Type = schema::TypeString, .Optional = true, .Default = "*"})},
        {"color", S({.Type = schema::TypeString, .Optional = true})},
        {"min", S({.Type = schema::TypeFloat, .Optional = true})},
        {"transform", S({.Type = schema::TypeBool, .Optional = true})},
    });
    auto condition = Block({
        {"type", S({.Type = schema::TypeString, .Required = true})},
        {"metric_name", S({.Type = schema::TypeString, .Required = true})},
        {"threshold", S({.Type = schema::TypeFloat, .Optional = true})},
        {"duration", S({.Type = schema::TypeInt, .Optional = true})},
        {"sources", S({.Type = schema::TypeSet, .Optional = true, .Elem = text_elem,
                       .Set = schema::HashString})},
    });
    return new schemaMap{
        {"name", S({.Type = schema::TypeString, .Required = true})},
        {"type", S({.Type = schema::TypeString, .Optional = true, .Default = "line"})},
        {"min", S({.Type = schema::TypeFloat, .Optional = true})},
        {"rearm_seconds", S({.Type = schema::TypeInt, .Optional = true, .Default = 600})},
        {"active", S({.Type = schema::TypeBool, .Optional = true, .Default = true})},
        {"version", S({.Type = schema::TypeInt, .Computed = true})},
        {"tags", S({.Type = schema::TypeMap, .Optional = true, .Elem = text_elem})},
        {"limits", S({.Type = schema::TypeMap, .Optional = true,
                      .Elem = S({.Type = schema::TypeInt})})},
        {"services", S({.Type = schema::TypeSet, .Optional = true, .Elem = text_elem,
                        .Set = schema::HashString})},
        {"stream", S({.Type = schema::TypeList, .Optional = true, .Elem = stream})},
        {"condition", S({.Type = schema::TypeSet, .Required = true, .Elem = condition})},
    };
  }();
  return *m;
}

const std::vector<std::string>& FieldWords() {
  static const std::vector<std::string> words{
      "name",   "type",     "min",        "rearm_seconds", "active", "version", "tags",
      "limits", "services", "stream",     "condition",     "id",     "metric",  "source",
      "color",  "transform", "metric_name", "threshold",   "duration", "sources"};
  return words;
}

const std::vector<std::string>& SegmentWords() {
  static const std::vector<std::string> words{"#", "%", "0", "1", "2", "-1", "01", "1048577",
                                              "12345", "~12345", "3071283375", "x", ""};
  return words;
}

const std::vector<std::string>& ValueWords() {
  static const std::vector<std::string> words{
      "",      "0",     "1",   "2",    "3",      "-1",     "1.5",     "-0",   "1E+06",
      "1e400", "NaN",   "inf", "true", "false",  "abc",    "0x10",    "010",  "1048577",
      "9223372036854775808", std::string(records::kUnknownValue)};
  return words;
}

base::StringMap ConsumeAttributes(FuzzedDataProvider& p) {
  base::StringMap m;
  for (int n = p.ConsumeIntegralInRange<int>(0, 24); n > 0; --n) {
    std::string key = fuzz::PickText(p, FieldWords(), 12);
    for (int s = p.ConsumeIntegralInRange<int>(0, 3); s > 0; --s) {
      key += '.';
      key += p.ConsumeBool() ? fuzz::PickText(p, SegmentWords(), 8)
                             : fuzz::PickText(p, FieldWords(), 8);
    }
    m[std::move(key)] = fuzz::PickText(p, ValueWords(), 12);
  }
  return m;
}

[[noreturn]] void Fail(const char* what, const base::StringMap& a, const base::StringMap& b) {
  std::fprintf(stderr, "flatmap_fuzz: %s\n", what);
  for (const auto* m : {&a, &b}) {
    std::fprintf(stderr, "  map:\n");
    for (const auto& [k, v] : *m) std::fprintf(stderr, "    %s = %s\n", k.c_str(), v.c_str());
  }
  std::abort();
}

// The whole record read from `m`, or nothing when a text does not parse.
std::optional<base::Value> ReadAll(const base::StringMap& m) {
  schema::MapFieldReader reader(std::make_shared<schema::BasicMapReader>(&m), &ResourceSchema());
  base::Result<schema::FieldReadResult> r = reader.ReadField({});
  if (!r.ok()) return std::nullopt;
  return r->Value;
}

base::StringMap WriteAll(const base::Value& v, const base::StringMap& source) {
  schema::MapFieldWriter writer(&ResourceSchema());
  base::Status st = writer.WriteField({}, v);
  if (!st.ok()) {
    std::fprintf(stderr, "flatmap_fuzz: the writer refuses what the reader gave: %s\n%s\n",
                 st.message().c_str(), v.GoString().c_str());
    Fail("write failed", source, {});
  }
  return writer.Map();
}

void CheckReadWrite(const base::StringMap& m, FuzzedDataProvider& p) {
  schema::MapFieldReader reader(std::make_shared<schema::BasicMapReader>(&m), &ResourceSchema());
  for (const auto& [name, s] : ResourceSchema()) static_cast<void>(reader.ReadField({name}));
  for (int n = p.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
    schema::Address address{fuzz::PickText(p, FieldWords())};
    for (int s = p.ConsumeIntegralInRange<int>(0, 3); s > 0; --s) {
      address.push_back(p.ConsumeBool() ? fuzz::PickText(p, SegmentWords())
                                        : fuzz::PickText(p, FieldWords()));
    }
    static_cast<void>(reader.ReadField(address));
  }

  std::optional<base::Value> first = ReadAll(m);
  if (!first) return;
  const base::StringMap written = WriteAll(*first, m);
  std::optional<base::Value> second = ReadAll(written);
  if (!second) Fail("the written map does not read back", m, written);
  const base::StringMap again = WriteAll(*second, written);
  if (again != written) Fail("read and write do not reach a fixed point", written, again);
}

std::unique_ptr<records::InstanceState> StateOf(const base::StringMap& attributes) {
  records::InstanceState state;
  state.ID = "fuzz";
  state.Attributes = attributes;
  schema::ResourceData data(&ResourceSchema(), schema::Borrow(&state), nullptr, nullptr);
  try {
    static_cast<void>(data.Get("condition"));
    static_cast<void>(data.GetOk("stream.0.metric"));
    static_cast<void>(data.HasChange("tags"));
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
  if (!second) Fail("State() of State() fails", attrs, {});
  const base::StringMap again = second->Attributes.value_or(base::StringMap{});
  if (again != attrs) Fail("State() is not a fixed point", attrs, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  const base::StringMap m = ConsumeAttributes(p);
  CheckReadWrite(m, p);
  CheckState(m);
  return 0;
}
