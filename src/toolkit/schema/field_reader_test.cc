#include "toolkit/schema/field_reader.h"

#include <gtest/gtest.h>

#include <set>

#include "toolkit/schema/field_reader_map.h"
#include "toolkit/schema/field_reader_multi.h"
#include "toolkit/schema/schema_testing.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

using base::StringMap;
using base::Value;
using base::ValueList;
using base::ValueMap;
using testing::Opt;
using testing::R;
using testing::S;

// name text, tags map of text, ports set of integers, rule list of records
// with a text proto, counts map of integers.
const SchemaMap& Fixture() {
  static const SchemaMap m{
      {"name", S(Opt(kTypeString))},
      {"tags", S(Opt(kTypeMap))},
      {"counts", S({.type = kTypeMap, .optional = true, .elem = ValueType(kTypeInt)})},
      {"ports", S({.type = kTypeSet, .optional = true, .elem = S({.type = kTypeInt})})},
      {"rule",
       S({.type = kTypeList, .optional = true, .elem = R({{"proto", S(Opt(kTypeString))}})})},
      {"bare", S({.type = kTypeList, .optional = true})},
  };
  return m;
}

std::string Chain(const std::string& key) {
  const auto chain = AddrToSchema(SplitAddress(key), Fixture());
  if (chain.empty()) return "invalid";
  std::string out;
  for (const auto& s : chain) {
    if (!out.empty()) out += ",";
    out += String(s->type);
  }
  return out;
}

TEST(AddrToSchemaTest, Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "typeObject"},
      {"name", "TypeString"},
      {"tags.env", "TypeMap,TypeString"},
      {"counts.x", "TypeMap,TypeInt"},
      {"ports.#", "TypeSet,TypeInt"},
      {"ports.1234", "TypeSet,TypeInt"},
      {"rule", "TypeList"},
      {"rule.0", "TypeList,typeObject"},
      {"rule.0.proto", "TypeList,typeObject,TypeString"},
      {"rule.#", "TypeList,TypeInt"},
      {"bare.#", "TypeList,TypeInt"},
      {"bare.3", "TypeList,TypeString"},
      {"bare.x", "invalid"},
      {"name.x", "invalid"},
      {"rule.0.nope", "invalid"},
      {"rule.0.proto.x", "invalid"},
      {"tags.a.b", "invalid"},
      {"nope", "invalid"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(Chain(key), want) << key;
  // The schemas along the chain are the declared ones, not copies.
  EXPECT_EQ(AddrToSchema({"name"}, Fixture())[0], Fixture().at("name"));
}

// A chain derived from the whole's (ExtendChain) is the chain resolution
// gives for the part, link for link, wherever it is derived at all; and it
// is derived for the parts the readers and the writer take that way.
TEST(ExtendChainTest, DerivedChainsAreTheResolvedOnes) {
  static const SchemaMap m{
      {"name", S(Opt(kTypeString))},
      {"tags", S(Opt(kTypeMap))},
      {"ports", S({.type = kTypeSet, .optional = true, .elem = S({.type = kTypeInt})})},
      {"rule", S({.type = kTypeSet,
                  .optional = true,
                  .elem = R({{"proto", S(Opt(kTypeString))},
                             {"hosts", S({.type = kTypeList,
                                          .optional = true,
                                          .elem = R({{"ip", S(Opt(kTypeString))}})})}})})},
      {"bare", S({.type = kTypeList, .optional = true})},
      {"odd", S({.type = kTypeList, .optional = true, .elem = S({.type = ValueType(42)})})},
      {"obj", S({.type = kTypeObject, .elem = std::make_shared<const SchemaMap>()})},
  };
  const std::pair<const char*, bool> cases[] = {
      {"name", true},         {"nope", false},          {"tags", true},
      {"tags.env", false},    {"ports.#", false},       {"ports.12", true},
      {"rule.12", true},      {"rule.~12", true},       {"rule.12.proto", true},
      {"rule.12.nope", false}, {"rule.12.hosts.0", true}, {"rule.12.hosts.0.ip", true},
      {"bare.3", false},      {"odd.0", false},         {"obj", false},
  };
  for (const auto& [key, derived] : cases) {
    SCOPED_TRACE(key);
    Address address = SplitAddress(key);
    const std::string segment = address.back();
    Address parent(address.begin(), address.end() - 1);
    SchemaChain whole, part, resolved;
    ASSERT_TRUE(ResolveAddress(parent, m, &whole));
    const bool valid = ResolveAddress(address, m, &resolved);
    ASSERT_EQ(ExtendChain(whole, segment, &part), derived);
    if (!derived) continue;
    ASSERT_TRUE(valid);
    ASSERT_EQ(part.size(), resolved.size());
    for (size_t i = 0; i < part.size(); ++i) {
      EXPECT_EQ(part[i].type, resolved[i].type) << i;
      EXPECT_EQ(part[i].schema, resolved[i].schema) << i;
      EXPECT_EQ(part[i].block, resolved[i].block) << i;
      EXPECT_EQ(part[i].top, resolved[i].top) << i;
    }
  }
}

// Splitting into the storage of an earlier key leaves nothing of it behind,
// whether the new key has more segments, fewer or none.
TEST(SplitAddressTest, IntoReusedStorageEqualsFreshSplit) {
  Address reused;
  for (const char* key : {"a.b.c", "a", "long.segment.names.here", "x.", "", "..", "rule.0.proto"}) {
    SplitAddressInto(key, &reused);
    EXPECT_EQ(reused, SplitAddress(key)) << key;
    std::string joined;
    JoinAddressInto(reused, &joined);
    EXPECT_EQ(joined, key);
  }
}

// Segments of set keys in ascending key order, where a segment comes back
// after keys of longer segments that start with it, and then keys out of
// order: each segment is reported as seen exactly when it was added before.
TEST(SeenPartsTest, SegmentsComeBackOnlyWhenAdded) {
  const std::pair<const char*, const char*> keys[] = {
      {"s.1", "1"},           {"s.1.a", "1"},     {"s.12", "12"},     {"s.123#x", "123#x"},
      {"s.123-x.a", "123-x"}, {"s.123.a", "123"}, {"s.123.b", "123"}, {"s.2.a", "2"},
      {"s.1.z", "1"},         {"s.3.a", "3"},     {"s.123.c", "123"},
  };
  SeenParts seen;
  std::set<std::string> added;
  for (const auto& [key, part] : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(seen.Contains(key, part), added.count(part) > 0);
    if (added.insert(part).second) seen.Add(key, part);
  }
  EXPECT_EQ(seen.size(), added.size());
}

TEST(StringToPrimitiveTest, Table) {
  struct Case {
    ValueType t;
    const char* text;
    bool computed;
    Value want;
    const char* error;
  };
  const Case cases[] = {
      {kTypeBool, "", false, false, ""},
      {kTypeBool, "true", false, true, ""},
      {kTypeBool, "0", false, false, ""},
      {kTypeBool, "x", true, Value(), ""},
      {kTypeBool, "yes", false, {}, "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {kTypeInt, "", false, 0, ""},
      {kTypeInt, "-0x1F", false, -31, ""},
      {kTypeInt, "017", false, 15, ""},
      {kTypeInt, "5", true, Value(), ""},
      {kTypeInt,
       "99999999999999999999",
       false,
       {},
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {kTypeFloat, "", false, 0.0, ""},
      {kTypeFloat, "1E+06", false, 1e6, ""},
      {kTypeFloat, "-Inf", false, -std::numeric_limits<double>::infinity(), ""},
      {kTypeFloat, "1e999", false, {}, "strconv.ParseFloat: parsing \"1e999\": value out of range"},
      {kTypeString, "", false, "", ""},
      {kTypeString, "x", true, "x", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(String(tc.t)) + " " + tc.text);
    base::Result<Value> got = StringToPrimitive(tc.text, tc.computed, Schema{.type = tc.t});
    if (std::string(tc.error).empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_VALUE_EQ(*got, tc.want);
    } else {
      EXPECT_EQ(got.status().message(), tc.error);
    }
  }
}

TEST(StringToPrimitiveDeathTest, NonPrimitiveStops) {
  EXPECT_DEATH((void)StringToPrimitive("x", false, Schema{.type = kTypeMap}),
               "Unknown type: TypeMap");
}

base::Result<FieldReadResult> ReadMap(const StringMap& m, const std::string& key) {
  MapFieldReader r(std::make_shared<BasicMapReader>(&m), &Fixture());
  return r.ReadField(SplitAddress(key));
}

TEST(MapFieldReaderTest, Reads) {
  const StringMap state{{"name", "n"},    {"tags.%", "1"},         {"tags.a.b", "x"},
                        {"ports.#", "2"}, {"ports.80", "80"},      {"ports.443", "443"},
                        {"rule.#", "1"},  {"rule.0.proto", "tcp"}, {"counts.%", "1"},
                        {"counts.k", "7"}};
  struct Case {
    const char* key;
    bool exists;
    Value want;
  };
  const Case cases[] = {
      {"name", true, "n"},
      {"tags", true, ValueMap{{"a.b", "x"}}},  // the count key is not an entry
      {"counts", true, ValueMap{{"k", 7}}},
      {"ports.#", true, 2},
      {"ports", true, NewSet(HashSchema(S({.type = kTypeInt})), {80, 443}).ToValue()},
      {"rule", true, ValueList{ValueMap{{"proto", "tcp"}}}},
      {"rule.0.proto", true, "tcp"},
      {"missing", false, Value()},
      {"name.x", false, Value()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    auto r = ReadMap(state, tc.key);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->exists, tc.exists);
    EXPECT_FALSE(r->computed);
    EXPECT_VALUE_EQ(r->value, tc.want);
  }
}

TEST(MapFieldReaderTest, WholeRecordWithZeroValues) {
  auto r = ReadMap({{"name", "n"}}, "");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exists);
  const ValueMap& m = r->value.AsMap();
  EXPECT_EQ(m.size(), Fixture().size());
  EXPECT_VALUE_EQ(m.at("name"), Value("n"));
  EXPECT_VALUE_EQ(m.at("tags"), Value(ValueMap{}));
  EXPECT_VALUE_EQ(m.at("rule"), Value(ValueList{}));
  EXPECT_EQ(m.at("ports").As<Set>()->Len(), 0);
  EXPECT_FALSE(ReadMap({}, "")->exists);
}

TEST(MapFieldReaderTest, MapsAndSetsEdges) {
  // A cleared map exists and is empty; no key at all, no map.
  EXPECT_TRUE(ReadMap({{"tags", ""}}, "tags")->exists);
  EXPECT_VALUE_EQ(ReadMap({{"tags", ""}}, "tags")->value, Value(ValueMap{}));
  EXPECT_FALSE(ReadMap({}, "tags")->exists);
  // A map of integers with a text that is no integer reads as not existing.
  auto bad = ReadMap({{"counts.k", "x"}}, "counts");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad->exists);
  // More element keys than the count: the set has the counted number.
  auto extra = ReadMap({{"ports.#", "1"}, {"ports.11", "11"}, {"ports.22", "22"}}, "ports");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->value.As<Set>()->Len(), 1);
  // A zero count is an existing empty set; a missing one, no set.
  EXPECT_TRUE(ReadMap({{"ports.#", "0"}}, "ports")->exists);
  EXPECT_FALSE(ReadMap({}, "ports")->exists);
}

TEST(MapFieldReaderTest, StoredTextsThatDoNotParseAreErrors) {
  const std::pair<StringMap, const char*> cases[] = {
      {{{"ports.#", "two"}}, "ports"},
      {{{"rule.#", "x"}}, "rule"},
      {{{"rule.#", "99999999999"}}, "rule"},
      {{{"ports.#", "1"}, {"ports.80", "http"}}, "ports"},
      {{{"ports.#", "1"}, {"ports.80.x", "1"}}, "ports"},  // a key under a primitive element
  };
  for (const auto& [state, key] : cases) {
    auto r = ReadMap(state, key);
    EXPECT_FALSE(r.ok()) << key;
  }
  EXPECT_EQ(ReadMap({{"rule.#", "x"}}, "rule").status().message(),
            "strconv.ParseInt: parsing \"x\": invalid syntax");
  // A negative count is an empty list.
  EXPECT_VALUE_EQ(ReadMap({{"rule.#", "-3"}}, "rule")->value, Value(ValueList{}));
}

// Stored state comes from the host: every key of a well-formed state given
// a malformed text, one at a time, must give an answer (a value or an
// error) for every address.
TEST(MapFieldReaderTest, HostileStateTextsNeverStop) {
  const StringMap good{{"name", "n"},      {"tags.%", "1"},   {"tags.a", "x"},
                       {"counts.%", "1"},  {"counts.k", "7"}, {"ports.#", "1"},
                       {"ports.80", "80"}, {"rule.#", "1"},   {"rule.0.proto", "tcp"},
                       {"bare.#", "1"},    {"bare.0", "b"}};
  const char* texts[] = {"",   "x",       "-1", "99999999999999999999", "1e400",
                         "0x", "1048577", "~",  records::kUnknownValue};
  const char* addresses[] = {"",     "name",   "tags",   "counts",       "ports", "ports.#",
                             "rule", "rule.#", "rule.0", "rule.0.proto", "bare",  "ports.80"};
  for (const auto& [key, unused] : good) {
    for (const char* text : texts) {
      StringMap state = good;
      state[key] = text;
      state[key + ".9"] = text;  // a stray key below it as well
      for (const char* addr : addresses) {
        auto r = ReadMap(state, addr);
        (void)r;
      }
    }
  }
}

// A reader that answers from a fixed table and records what it was asked.
class FakeReader : public FieldReader {
 public:
  explicit FakeReader(std::map<std::string, FieldReadResult> answers)
      : answers_(std::move(answers)) {}
  base::Result<FieldReadResult> ReadField(const Address& address) override {
    ++calls;
    if (fail) return base::Status::Error("broken");
    auto it = answers_.find(JoinAddress(address));
    return it == answers_.end() ? FieldReadResult{} : it->second;
  }
  int calls = 0;
  bool fail = false;

 private:
  std::map<std::string, FieldReadResult> answers_;
};

FieldReadResult Exists(Value v, bool computed = false) {
  FieldReadResult r;
  r.value = std::move(v);
  r.exists = true;
  r.computed = computed;
  return r;
}

TEST(MultiLevelFieldReaderTest, MergeAndExact) {
  auto state = std::make_shared<FakeReader>(
      std::map<std::string, FieldReadResult>{{"a", Exists("state")}, {"b", Exists("state")}});
  auto config = std::make_shared<FakeReader>(
      std::map<std::string, FieldReadResult>{{"a", Exists(Value(), true)}});
  auto diff =
      std::make_shared<FakeReader>(std::map<std::string, FieldReadResult>{{"b", Exists("diff")}});
  MultiLevelFieldReader r({"state", "config", "diff", "set"},
                          {{"state", state}, {"config", config}, {"diff", diff}});

  // The later level wins even when it only says the field is computed.
  auto a = r.ReadFieldMerge({"a"}, "config");
  EXPECT_TRUE(a->computed);
  EXPECT_TRUE(a->value.is_absent());
  EXPECT_EQ(diff->calls, 0);  // never consulted above the stop level
  EXPECT_VALUE_EQ(r.ReadField({"b"})->value, Value("diff"));  // the missing "set" level is skipped
  EXPECT_VALUE_EQ(r.ReadFieldExact({"b"}, "state")->value, Value("state"));
  EXPECT_EQ(r.ReadFieldExact({"b"}, "set").status().message(), "Unknown reader level: set");

  diff->fail = true;
  EXPECT_EQ(r.ReadField({"b"}).status().message(), "Error reading level diff: broken");
  EXPECT_EQ(r.ReadFieldExact({"b"}, "diff").status().message(), "Error reading level diff: broken");
}

}  // namespace
}  // namespace schema
