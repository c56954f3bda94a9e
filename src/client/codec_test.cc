/*
 * Checks the JSON and text forms of the API records by driving Marshal, Unmarshal and Stringify
 * with real record types. Encoding tests set fields step by step and compare the whole text after
 * each step; decoding tests start from a text and look at the fields or at the error message. Json
 * and Decode serve the cases that must succeed, while cases about errors call Marshal or Unmarshal
 * directly to read the status. Each test builds its own values, so the tests do not depend on
 * their order.
 */
#include "client/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "client/alerts.h"
#include "client/metrics.h"
#include "client/services.h"
#include "client/spaces.h"

namespace client {
namespace {

// A failed Marshal is reported here and gives an empty string, so the caller can go on without
// touching a missing result.
template <class T>
std::string Json(const T& v) {
  base::Result<std::string> s = Marshal(v);
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? *s : "";
}

// The target starts value-initialised, so what the text does not mention keeps its default. A
// failure is reported but does not stop the test, and the value returned may then be partly
// filled.
template <class T>
T Decode(std::string_view text) {
  T v{};
  base::Status s = Unmarshal(text, &v);
  EXPECT_TRUE(s.ok()) << text << ": " << s.message();
  return v;
}

TEST(CodecTest, OptionalFieldsAreNullOrLeftOutAndZeroValuesAreWritten) {
  EXPECT_EQ(Json(Space{}), R"({"name":null})");
  // The ID of 0 is written because the omit rule asks whether the optional holds a value, not what
  // the value is.
  EXPECT_EQ(Json(Space{std::string("ops"), 0}), R"({"name":"ops","id":0})");

  AlertCondition c;
  EXPECT_EQ(Json(c), "{}");
  c.DetectReset = false;
  c.Threshold = 0;
  c.Duration = 0;
  EXPECT_EQ(Json(c), R"({"detect_reset":false,"threshold":0,"duration":0})");

  Metric m;
  m.Name = "cpu";
  m.Description = "";
  EXPECT_EQ(Json(m), R"({"name":"cpu","description":"","type":null})");
  // A present record is written even with nothing set in it. Its color and bounds show as null,
  // its plain texts and flag as zero values, and created_by_ua and gap_detection stay out until
  // they are set below.
  m.Attributes = MetricAttributes{};
  EXPECT_EQ(Json(m), R"({"name":"cpu","description":"","type":null,"attributes":{"color":null,)"
                     R"("display_max":null,"display_min":null,"display_units_long":"",)"
                     R"("display_units_short":"","display_stacked":false}})");
  // The bound is a dynamic value, so the text "100" keeps its quotes and does not become a number.
  m.Attributes->DisplayMax = base::Value("100");
  m.Attributes->GapDetection = true;
  m.Attributes->CreatedByUA = "ua";
  EXPECT_THAT(Json(m), testing::HasSubstr(
                           R"("display_max":"100","display_min":null,"display_units_long":"",)"
                           R"("display_units_short":"","display_stacked":false,)"
                           R"("created_by_ua":"ua","gap_detection":true})"));
}

// Empty lists and maps are left out, except dynamic lists and the fields
// whose empty value is how an update clears them (a service's settings, an
// alert's conditions), which are left out only when absent.
TEST(CodecTest, ListsAndMapsAreLeftOutWhenEmptyUnlessEmptyClears) {
  SpaceChart chart;
  chart.Streams = std::vector<SpaceChartStream>{};
  EXPECT_EQ(Json(chart), "{}");
  // One default stream is enough to make the list non-empty; of its fields only Min is present, so
  // only that is written.
  chart.Streams->push_back(SpaceChartStream{});
  chart.Streams->back().Min = 0;
  EXPECT_EQ(Json(chart), R"({"streams":[{"min":0}]})");

  Service svc;
  EXPECT_EQ(Json(svc), "{}");
  svc.Settings = std::map<std::string, std::string>{};
  EXPECT_EQ(Json(svc), R"({"settings":{}})");
  // The map orders its keys, so "a" comes before "z" despite the order given here, and the writer
  // escapes the angle brackets.
  svc.Settings = std::map<std::string, std::string>{{"z", "1"}, {"a", "<2>"}};
  EXPECT_EQ(Json(svc), R"({"settings":{"a":"\u003c2\u003e","z":"1"}})");

  Alert a;
  a.Name = "x";
  EXPECT_EQ(Json(a), R"({"name":"x"})");
  // A dynamic value counts as empty only when absent, so an empty list inside it is still written.
  // The attributes record is never empty either and gives {}.
  a.Services = base::Value(base::ValueList{});
  a.Attributes = AlertAttributes{};
  EXPECT_EQ(Json(a), R"({"name":"x","services":[],"attributes":{}})");
  a.Services = base::Value(base::ValueList{base::Value("12"), base::Value("3")});
  a.Active = false;
  EXPECT_EQ(Json(a), R"({"name":"x","services":["12","3"],"attributes":{},"active":false})");
  a = Alert{};
  a.Conditions = std::vector<AlertCondition>{};
  EXPECT_EQ(Json(a), R"({"name":null,"conditions":[]})");
}

// An update body says "leave as it is" by leaving a key out and "clear it"
// with null (a bound) or [] (the streams).
TEST(CodecTest, ChartUpdatesLeaveOutWhatStaysAndCarryWhatIsCleared) {
  struct Case {
    const char* name;
    SpaceChartUpdate update;
    const char* want;
  };
  SpaceChartUpdate cleared;
  // Without an argument, emplace makes the outer optional present and leaves the inner one absent,
  // which encodes as null. For Streams, which has no inner optional, the same call makes a present
  // empty list.
  cleared.Min.emplace();
  cleared.Max.emplace();
  cleared.Streams.emplace();
  SpaceChartUpdate zeros;
  zeros.Min.emplace(0.0);
  zeros.Name = "";
  zeros.RelatedSpace = 0;
  zeros.Streams = std::vector<SpaceChartStream>{SpaceChartStream{}};
  const Case cases[] = {
      {"nothing", SpaceChartUpdate{}, "{}"},
      {"cleared", cleared, R"({"min":null,"max":null,"streams":[]})"},
      {"zero values are values", zeros, R"({"name":"","min":0,"related_space":0,"streams":[{}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.update), c.want) << c.name;
}

TEST(CodecTest, EncodingANaNFails) {
  SpaceChart chart;
  // The visitor keeps the first failing status and skips the fields after it, and Marshal returns
  // that status instead of the partial text.
  chart.Min = std::nan("");
  EXPECT_EQ(Marshal(chart).status().message(), "json: unsupported value: NaN");
}

TEST(CodecTest, DecodingKeepsAbsentFieldsAbsent) {
  SpaceChart c = Decode<SpaceChart>(R"({"id":7,"min":3.5,"streams":[],"unknown":{"x":[1]}})");
  EXPECT_EQ(c.ID, 7u);
  EXPECT_EQ(c.Min, 3.5);
  EXPECT_FALSE(c.Max.has_value());
  ASSERT_TRUE(c.Streams.has_value());
  EXPECT_TRUE(c.Streams->empty()) << "an empty list differs from an absent one";
  // A null resets the optional, so it reads the same as a missing key, unlike the empty list
  // above.
  EXPECT_FALSE(Decode<SpaceChart>(R"({"streams":null})").Streams.has_value());

  Alert a = Decode<Alert>(R"({"name":"hot","services":[{"id":12,"type":"mail"}]})");
  ASSERT_TRUE(a.Services.is_list());
  // Numbers inside a dynamic value are read as floating point, so the id 12 compares as 12.0.
  EXPECT_EQ(a.Services.AsList()[0].AsMap().at("id").AsFloat(), 12.0);
  EXPECT_FALSE(a.Active.has_value());
}

TEST(CodecTest, KeysMatchExactlyFirstThenIgnoringCase) {
  // No field equals "QUERY" exactly, so the second, case-ignoring pass finds it; the keys of the
  // nested record go through the same two passes.
  MetricListResponse r = Decode<MetricListResponse>(
      R"({"QUERY":{"Offset":5,"LENGTH":2,"found":9},"metrics":[{"NAME":"m","type":"gauge"}]})");
  EXPECT_EQ(r.Query.Offset, 5u);
  EXPECT_EQ(r.Query.Length, 2u);
  EXPECT_EQ(r.Query.Found, 9u);
  ASSERT_TRUE(r.Metrics.has_value());
  EXPECT_EQ(r.Metrics->at(0).Name, "m");

  // The later key wins, whichever way it matched.
  EXPECT_EQ(Decode<Space>(R"({"name":"a","NAME":"b"})").Name, "b");
  // Each member is matched on its own and overwrites what an earlier one decoded, so exactness
  // matters only in choosing the field for one key.
  EXPECT_EQ(Decode<Space>(R"({"NAME":"b","name":"a"})").Name, "a");
  // A field's own name does not match when it has a JSON key.
  EXPECT_FALSE(Decode<SpaceChart>(R"({"RelatedSpace":3})").RelatedSpace.has_value());
}

TEST(CodecTest, TypeMismatchesAreErrorsButTheRestIsDecoded) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An empty want means success. The node type is checked before the literal, so 1e400 is quoted
  // in the message for a number field but not for a text field. In the row with two bad members,
  // only the first one is reported.
  const Case cases[] = {
      {R"({"id":-1})", "json: cannot unmarshal number -1 into field Space.id of type uint64"},
      {R"({"id":3.5})", "json: cannot unmarshal number 3.5 into field Space.id of type uint64"},
      {R"({"id":1e2})", "json: cannot unmarshal number 1e2 into field Space.id of type uint64"},
      {R"({"id":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field Space.id of type uint64"},
      {R"({"id":"1"})", "json: cannot unmarshal string into field Space.id of type uint64"},
      {R"({"id":1e400})", "json: cannot unmarshal number 1e400 into field Space.id of type uint64"},
      {R"({"name":1e400})", "json: cannot unmarshal number into field Space.name of type string"},
      {R"({"other":1e400,"name":"a"})", ""},  // an ignored key takes any number
      {R"({"name":"a","id":1e400,"name":1})",
       "json: cannot unmarshal number 1e400 into field Space.id of type uint64"},
      {R"({"name":5})", "json: cannot unmarshal number into field Space.name of type string"},
      {R"([])", "json: cannot unmarshal array into value of type ostrelo.Space"},
  };
  for (const Case& c : cases) {
    Space s;
    EXPECT_EQ(Unmarshal(c.in, &s).message(), c.want) << c.in;
  }
  // "-0" is a signed literal: no unsigned field takes it.
  Space s;
  EXPECT_EQ(Unmarshal(R"({"id":-0})", &s).message(),
            "json: cannot unmarshal number -0 into field Space.id of type uint64");
  SpaceChart chart;
  // The path joins the innermost record type to the keys from the root, without list indexes,
  // which gives SpaceChartStream.streams.min.
  base::Status st = Unmarshal(R"({"streams":[{"min":"x","metric":"m"}],"name":"c"})", &chart);
  EXPECT_EQ(
      st.message(),
      "json: cannot unmarshal string into field SpaceChartStream.streams.min of type float64");
  EXPECT_EQ(chart.Name, "c") << "decoding goes on after a mismatch";
  EXPECT_EQ(Unmarshal(R"({"max":-1e400})", &chart).message(),
            "json: cannot unmarshal number -1e400 into field SpaceChart.max of type float64");
  // Unmarshal does not reset its target: this stream is left from the first call, which went on to
  // "metric" after "min" had failed.
  EXPECT_EQ(chart.Streams->at(0).Metric, "m");

  std::map<std::string, std::string> settings;
  // The root is a map, not a record, so there is no field path and the message names only the
  // type.
  EXPECT_EQ(Unmarshal(R"({"a":"x","b":1})", &settings).message(),
            "json: cannot unmarshal number into value of type string");
  // Decoding into a plain map adds to it without clearing it, so the entry "b", stored empty by
  // the failed call, is still there.
  EXPECT_EQ(Unmarshal(R"({"a":"x"})", &settings).message(), "");
  EXPECT_EQ(settings.at("a"), "x");
}

TEST(CodecTest, RoundTripKeepsEveryField) {
  SpaceChart c;
  c.ID = 9;
  c.Name = "n";
  c.Type = "line";
  c.Min = -1.5;
  c.Max = 1e21;
  c.Label = "l";
  c.RelatedSpace = 4;
  SpaceChartStream s;
  s.Metric = "m";
  s.Source = "*";
  s.Composite = "c";
  s.GroupFunction = "g";
  s.SummaryFunction = "s";
  s.Color = "#fff";
  s.Name = "nm";
  s.UnitsShort = "%";
  s.UnitsLong = "percent";
  // A present 0 must come back present, since an absent bound would not compare equal to it.
  s.Min = 0;
  s.Max = 100;
  s.TransformFunction = "x*2";
  // The period is a signed integer: its sign is split off, 60 is parsed as the magnitude and then
  // negated.
  s.Period = -60;
  c.Streams = std::vector<SpaceChartStream>{s};
  EXPECT_EQ(Decode<SpaceChart>(Json(c)), c);
}

TEST(CodecTest, NegativeZeroIsZeroForIntegersAndKeepsItsSignForFloats) {
  // For the integer, "-0" parses as magnitude 0, and negating that gives plain 0, so the sign is
  // lost; the floats keep it.
  const SpaceChartStream s = Decode<SpaceChartStream>(R"({"min":-0,"max":-0.0,"period":-0})");
  ASSERT_TRUE(s.Min && s.Max && s.Period);
  EXPECT_TRUE(std::signbit(*s.Min));
  EXPECT_TRUE(std::signbit(*s.Max));
  EXPECT_EQ(*s.Period, 0);
  EXPECT_EQ(Json(s), R"({"min":-0,"max":-0,"period":0})");
  // Texts are compared, not records, because -0.0 == 0.0 holds and a lost sign would go unnoticed.
  EXPECT_EQ(Json(Decode<SpaceChartStream>(Json(s))), Json(s));
}

TEST(CodecTest, StringifyShowsPresentFields) {
  Space s{std::string("ops"), 12};
  EXPECT_EQ(s.String(), R"(ostrelo.Space{Name:"ops", ID:12})");
  EXPECT_EQ(Space{}.String(), "ostrelo.Space{}");

  Alert a;
  a.Name = "hot";
  a.Conditions = std::vector<AlertCondition>(2);
  a.Conditions->at(0).Threshold = 1e6;
  a.Conditions->at(1).DetectReset = false;
  a.Attributes = AlertAttributes{std::string("http://x")};
  // List items are separated by a space and fields by a comma. Services was not set but still
  // shows as <nil>, because only absent optionals are left out.
  EXPECT_EQ(a.String(),
            R"(ostrelo.Alert{Name:"hot", Conditions:[ostrelo.AlertCondition{Threshold:1e+06} )"
            R"(ostrelo.AlertCondition{DetectReset:false}], Services:<nil>, )"
            R"(Attributes:ostrelo.AlertAttributes{RunbookURL:"http://x"}})");

  Service svc;
  svc.ID = 3;
  // The absent name is left out, while the absent settings map is shown as an empty one.
  EXPECT_EQ(svc.String(), "ostrelo.Service{ID:3, Settings:map[]}");
  svc.Settings = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(svc.String(), "ostrelo.Service{ID:3, Settings:map[a:1 b:2]}");
  // An empty optional holds no record to call String() on, so this goes through Stringify itself.
  std::optional<Space> none;
  EXPECT_EQ(Stringify(none), "<nil>");
}

}  // namespace
}  // namespace client
