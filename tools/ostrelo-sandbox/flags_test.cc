/*
 * Checks ParseFlags by what it leaves behind: the Options fields it fills, the exact wording of
 * its problems and the early end at a help flag. No server is started.
 */
#include "flags.h"

#include <gtest/gtest.h>

namespace sandbox {
namespace {

TEST(FlagsTest, ReadsValuesInBothForms) {
  CommandLine cmd;
  std::string problem;
  ASSERT_TRUE(ParseFlags({"--port", "8080", "--data=/tmp/d.json", "--page-length", "2",
                          "--update-delay=3", "--fault", R"({"status":503})"},
                         &cmd, &problem))
      << problem;
  EXPECT_EQ(cmd.options.port, 8080);
  EXPECT_EQ(cmd.options.data_file, "/tmp/d.json");
  EXPECT_EQ(cmd.options.page_length, 2);
  EXPECT_EQ(cmd.options.delays.update_reads, 3);
  // Asserted, not just expected, because the next check indexes the first element.
  ASSERT_EQ(cmd.options.faults.size(), 1u);
  EXPECT_EQ(cmd.options.faults[0].status, 503);
  EXPECT_FALSE(cmd.help);
}

// The numbers lie one step outside their ranges, such as 65536 for a port. A value given with '='
// comes back after a space, since the message is built from the split parts.
TEST(FlagsTest, ProblemsAreNamed) {
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"--bogus"}, "unknown flag --bogus"},
      {{"--bogus", "1"}, "unknown flag --bogus"},
      {{"--bogus=1"}, "unknown flag --bogus"},
      {{"--port", "1", "-x"}, "unknown flag -x"},
      {{"--port"}, "flag --port needs a value"},
      {{"--port", "65536"}, "bad flag or value: --port 65536"},
      {{"--latency-ms", "-1"}, "bad flag or value: --latency-ms -1"},
      {{"--page-length", "0"}, "bad flag or value: --page-length 0"},
      {{"--keep-alive-seconds=0"}, "bad flag or value: --keep-alive-seconds 0"},
      {{"--fault", "[]"}, "a fault must be a JSON object"},
  };
  for (const auto& c : cases) {
    CommandLine cmd;
    std::string problem;
    EXPECT_FALSE(ParseFlags(c.args, &cmd, &problem)) << c.args[0];
    EXPECT_EQ(problem, c.problem) << c.args[0];
  }
}

// Reading "--bogus" would fail the call, so success shows that nothing after -h was looked at.
TEST(FlagsTest, HelpStopsReading) {
  CommandLine cmd;
  std::string problem;
  ASSERT_TRUE(ParseFlags({"-h", "--bogus"}, &cmd, &problem));
  EXPECT_TRUE(cmd.help);
}

}  // namespace
}  // namespace sandbox
