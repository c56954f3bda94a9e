/*
 * Checks that secrets under a "settings" key are hidden both in bare values and in the log text of
 * records. The first test compares whole redacted values for different shapes of settings; the
 * second looks at the finished text of a service and of an alert that nests one.
 */
#include "ostrelo/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrelo {
namespace {

using base::Value;
using base::ValueList;
using base::ValueMap;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RedactTest, SettingsValuesAtAnyDepth) {
  // Four shapes: a settings map, a plain text as settings, a string map one level deeper, and an
  // entry without settings that must stay as it is.
  const Value services(ValueList{
      ValueMap{{"id", 12.0}, {"settings", ValueMap{{"url", "https://hook/S1"}, {"n", 3.0}}}},
      ValueMap{{"id", 13.0}, {"settings", "S2"}},
      ValueMap{{"nested", ValueMap{{"settings", base::StringMap{{"k", "S3"}}}}}},
      ValueMap{{"id", 14.0}}});
  const Value want(ValueList{
      ValueMap{{"id", 12.0}, {"settings", ValueMap{{"n", kSensitive}, {"url", kSensitive}}}},
      ValueMap{{"id", 13.0}, {"settings", kSensitive}},
      ValueMap{{"nested", ValueMap{{"settings", base::StringMap{{"k", kSensitive}}}}}},
      ValueMap{{"id", 14.0}}});
  EXPECT_TRUE(RedactSettings(services) == want) << RedactSettings(services).GoString();
  // The word as a value is no key, so it stays.
  EXPECT_TRUE(RedactSettings(Value("settings")) == Value("settings"));
}

TEST(RedactTest, LogTextOfRecords) {
  client::Service s;
  s.ID = 4;
  s.Type = "slack";
  s.Settings = std::map<std::string, std::string>{{"token", "xoxb-SECRET"}, {"channel", "#ops"}};
  // The map is ordered by key, so channel comes before token.
  EXPECT_EQ(
      LogText(s),
      R"(ostrelo.Service{ID:4, Type:"slack", Settings:map[channel:<sensitive> token:<sensitive>]})");

  client::Alert a;
  a.Name = "hot";
  a.Services =
      Value(ValueList{ValueMap{{"id", 4.0}, {"settings", ValueMap{{"token", "xoxb-SECRET"}}}}});
  const std::string text = LogText(a);
  EXPECT_THAT(text, HasSubstr("settings:map[token:<sensitive>]"));
  EXPECT_THAT(text, Not(HasSubstr("SECRET")));
  EXPECT_THAT(text, HasSubstr(R"(Name:"hot")"));
}

}  // namespace
}  // namespace ostrelo
