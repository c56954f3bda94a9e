#include "ostrelo/texts.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrelo {
namespace {

// Users and tools match these lines: the field name is quoted as a Go
// string would be, so a name with a quote or a backslash stays one token.
TEST(TextsTest, ReplyWarningsKeepTheirExactForm) {
  EXPECT_EQ(MissingFieldLine("Space", "12", "name"),
            R"(The reply for Ostrelo Space 12 has no "name"; keeping the value in state)");
  EXPECT_EQ(MissingFieldLine("Metric", "m", R"(a"b\c)"),
            R"(The reply for Ostrelo Metric m has no "a\"b\\c"; keeping the value in state)");
  EXPECT_EQ(ReplyWarning("Alert", "3", "lists no services"),
            "The reply for Ostrelo Alert 3 lists no services");
  EXPECT_EQ(NoNumberText(), R"(the reply carries no "id")");
}

}  // namespace
}  // namespace ostrelo
