/*
 * Checks the path of timeouts from a configuration block into a ResourceTimeout, out to the Meta
 * of a diff or state, and back. The configuration cases build a ResourceConfig with the helpers
 * below, decode it over a declared record and compare entries or exact error texts. The encode and
 * decode cases look at the stored map directly and also feed in forms the encoder does not write,
 * such as floats, 32-bit integers and wrong containers. The last test covers the number conversion
 * alone.
 */
#include "toolkit/schema/timeout.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace schema {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// 10 * 60 * 10^9 nanoseconds, the stored form of "10m".
constexpr int64_t kTenMinutes = 600'000'000'000;

// The block is put in as given, so callers can pass a wrong shape on purpose; "name" stands for an
// ordinary attribute beside it.
records::ResourceConfig ConfigWithTimeouts(base::Value block) {
  records::ResourceConfig c;
  c.Config.emplace();
  (*c.Config)["name"] = base::Value("x");
  (*c.Config)["timeouts"] = std::move(block);
  return c;
}

// A list holding one map is the shape of a single written block.
base::Value Block(base::ValueMap m) { return base::Value(base::MapList{std::move(m)}); }

TEST(ResourceTimeoutConfigDecode, OverlaysTheDeclaredEntries) {
  ResourceTimeout declared{.create_timeout = minutes(5), .delete_timeout = minutes(7)};
  records::ResourceConfig c = ConfigWithTimeouts(Block({{"create", base::Value("10m")}}));
  ResourceTimeout t;
  ASSERT_TRUE(t.ConfigDecode(&declared, &c).ok());
  EXPECT_EQ(t.create_timeout, minutes(10));
  EXPECT_EQ(t.delete_timeout, minutes(7));
  EXPECT_FALSE(t.read_timeout.has_value());
  // The declaration itself is not touched.
  EXPECT_EQ(declared.create_timeout, minutes(5));
}

TEST(ResourceTimeoutConfigDecode, AcceptsAListOfMapValuesAndSeveralBlocks) {
  ResourceTimeout declared{.create_timeout = minutes(1), .update_timeout = minutes(1)};
  // The two elements use different map types so that both branches of the element loop run; each
  // sets one key, and neither undoes the other.
  base::ValueList blocks{base::Value(base::ValueMap{{"create", base::Value("1h30m")}}),
                         base::Value(base::StringMap{{"update", "1.5s"}})};
  records::ResourceConfig c = ConfigWithTimeouts(base::Value(std::move(blocks)));
  ResourceTimeout t;
  ASSERT_TRUE(t.ConfigDecode(&declared, &c).ok());
  EXPECT_EQ(t.create_timeout, minutes(90));
  EXPECT_EQ(t.update_timeout, std::chrono::milliseconds(1500));
}

TEST(ResourceTimeoutConfigDecode, NoBlockOrWrongShapeKeepsTheDeclaration) {
  ResourceTimeout declared{.default_timeout = minutes(20)};
  std::vector<records::ResourceConfig> cases;
  cases.emplace_back();                                     // no Config at all
  cases.push_back(ConfigWithTimeouts(base::Value("10m")));  // a text
  // A list whose element is not a map and, next, a bare map without the list around it both count
  // as a wrong shape: decoding succeeds and only the declaration remains.
  cases.push_back(ConfigWithTimeouts(base::Value(base::ValueList{base::Value(1)})));
  cases.push_back(ConfigWithTimeouts(base::Value(base::ValueMap{{"create", "1m"}})));
  for (const auto& c : cases) {
    ResourceTimeout t;
    ASSERT_TRUE(t.ConfigDecode(&declared, &c).ok());
    EXPECT_EQ(t, declared);
  }
  ResourceTimeout t;
  ASSERT_TRUE(t.ConfigDecode(nullptr, nullptr).ok());
  EXPECT_EQ(t, ResourceTimeout{});
}

TEST(ResourceTimeoutConfigDecode, Errors) {
  // Only create and default are declared. That makes "update" a known key that is not supported,
  // while "destroy" and "Create" are not keys at all, as matching is case-sensitive.
  ResourceTimeout declared{.create_timeout = minutes(5), .default_timeout = minutes(1)};
  struct Case {
    base::ValueMap block;
    std::string want;
  } cases[] = {
      {{{"destroy", base::Value("10m")}}, "Unsupported Timeout configuration key found (destroy)"},
      {{{"Create", base::Value("10m")}}, "Unsupported Timeout configuration key found (Create)"},
      {{{"update", base::Value("10m")}}, "Timeout Key (update) is not supported"},
      {{{"create", base::Value("10")}},
       "Error parsing Timeout for (create): time: missing unit in duration \"10\""},
      {{{"create", base::Value(600)}},
       "Error parsing Timeout for (create): expected a duration text such as \"10m\", got int"},
      {{{"create", base::Value(records::kUnknownValue)}},
       "Error parsing Timeout for (create): time: unknown unit \"D\" in duration "
       "\"74D93920-ED26-11E3-AC10-0800200C9A66\""},
  };
  // In the last case the unknown-value marker is text, so it passes the type check and reaches the
  // duration parser, which takes 74 as the number and the D as its unit.
  for (const auto& tc : cases) {
    records::ResourceConfig c = ConfigWithTimeouts(Block(tc.block));
    // Each case needs a fresh record, since even a failed decode has already copied the
    // declaration into it.
    ResourceTimeout t;
    base::Status st = t.ConfigDecode(&declared, &c);
    ASSERT_FALSE(st.ok()) << tc.want;
    EXPECT_EQ(st.message(), tc.want);
  }
}

TEST(ResourceTimeoutEncode, EntriesInNanosecondsWithDefaultFillingTheRest) {
  struct Case {
    ResourceTimeout t;
    base::ValueMap want;
  } cases[] = {
      {{.create_timeout = minutes(10)},
       {{"create", base::Value::Integer(kTenMinutes, base::NumTag::kInt64)}}},
      {{.create_timeout = minutes(10), .default_timeout = minutes(20)},
       {{"create", base::Value::Integer(kTenMinutes, base::NumTag::kInt64)},
        {"read", base::Value::Integer(2 * kTenMinutes, base::NumTag::kInt64)},
        {"update", base::Value::Integer(2 * kTenMinutes, base::NumTag::kInt64)},
        {"delete", base::Value::Integer(2 * kTenMinutes, base::NumTag::kInt64)},
        {"default", base::Value::Integer(2 * kTenMinutes, base::NumTag::kInt64)}}},
  };
  for (const auto& tc : cases) {
    records::InstanceDiff d;
    ASSERT_TRUE(tc.t.DiffEncode(d).ok());
    ASSERT_TRUE(d.Meta.has_value());
    EXPECT_EQ((*d.Meta)[kTimeoutKey], base::Value(tc.want));

    records::InstanceState s;
    // Meta starts with another key here to show that encoding adds the timeouts without replacing
    // the map.
    s.Meta.emplace();
    (*s.Meta)["schema_version"] = base::Value("2");
    ASSERT_TRUE(tc.t.StateEncode(s).ok());
    EXPECT_EQ((*s.Meta)[kTimeoutKey], base::Value(tc.want));
    EXPECT_EQ((*s.Meta)["schema_version"], base::Value("2"));
  }
}

TEST(ResourceTimeoutEncode, NothingPresentStoresNothing) {
  records::InstanceDiff d;
  ASSERT_TRUE(ResourceTimeout{}.DiffEncode(d).ok());
  EXPECT_FALSE(d.Meta.has_value());
}

TEST(ResourceTimeoutDecode, RoundTripAndStoredForms) {
  // No default is set, so the absent entries are not filled and the round trip gives back an equal
  // record.
  ResourceTimeout original{.create_timeout = minutes(10), .delete_timeout = seconds(90)};
  records::InstanceState s;
  ASSERT_TRUE(original.StateEncode(s).ok());
  ResourceTimeout back;
  ASSERT_TRUE(back.StateDecode(s).ok());
  EXPECT_EQ(back, original);

  // The host may give the numbers back as floats.
  records::InstanceDiff d;
  d.Meta.emplace();
  (*d.Meta)[kTimeoutKey] =
      base::Value(base::ValueMap{{"create", base::Value(static_cast<double>(kTenMinutes))},
                                 {"read", base::Value::Integer(5, base::NumTag::kInt32)}});
  ResourceTimeout t{.update_timeout = minutes(3)};
  ASSERT_TRUE(t.DiffDecode(d).ok());
  EXPECT_EQ(t.create_timeout, minutes(10));
  EXPECT_EQ(t.read_timeout, Duration(5));
  EXPECT_EQ(t.update_timeout, minutes(3));  // not stored: unchanged
}

TEST(ResourceTimeoutDecode, MissingEmptyOrMalformedEntriesChangeNothing) {
  const ResourceTimeout before{.create_timeout = minutes(1)};
  // The last of these holds the right key and a number as text, but a map of texts is not the map
  // kind Decode accepts, so it is ignored whole.
  std::vector<base::Value> stored = {
      base::Value(base::ValueMap{}),
      base::Value("10m"),
      base::Value(base::ValueList{base::Value(1)}),
      base::Value(base::StringMap{{"create", "600000000000"}}),
  };
  for (const auto& v : stored) {
    records::InstanceState s;
    s.Meta.emplace();
    (*s.Meta)[kTimeoutKey] = v;
    ResourceTimeout t = before;
    ASSERT_TRUE(t.StateDecode(s).ok());
    EXPECT_EQ(t, before) << v.GoString();
  }
  records::InstanceState none;
  ResourceTimeout t = before;
  ASSERT_TRUE(t.StateDecode(none).ok());
  EXPECT_EQ(t, before);
}

TEST(DefaultTimeout, Conversions) {
  // Fractions drop toward zero, so -2.9 gives -2 and not -3. NaN and 1e300 fail the range test,
  // and the text, bool and absent values are neither int nor float, so these five give zero.
  struct Case {
    base::Value in;
    int64_t want;
  } cases[] = {
      {base::Value::Integer(kTenMinutes, base::NumTag::kInt64), kTenMinutes},
      {base::Value(7), 7},
      {base::Value::Unsigned(9, base::NumTag::kUint32), 9},
      {base::Value(2.9), 2},
      {base::Value(-2.9), -2},
      {base::Value(std::numeric_limits<double>::quiet_NaN()), 0},
      {base::Value(1e300), 0},
      {base::Value("10m"), 0},
      {base::Value(true), 0},
      {base::Value(), 0},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(DefaultTimeout(tc.in).count(), tc.want) << tc.in.GoString();
}

}  // namespace
}  // namespace schema
