#include "host/plugin_process.h"

#include <signal.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace host {
namespace {

using ::testing::HasSubstr;

// A stand-in "plugin": a shell script that prints what it is told to.
StartOptions Script(const std::string& script) {
  StartOptions options;
  options.inherit_env = false;
  options.connect = false;
  options.handshake_timeout = std::chrono::milliseconds(20000);
  options.spawn.args = {"-c", script};
  return options;
}

TEST(PluginProcessTest, StopKillsAPluginThatDoesNotExit) {
  auto p = PluginProcess::Start("/bin/sh", Script("echo '1|4|tcp|127.0.0.1:1'; exec sleep 60"));
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ((*p)->handshake_line(), "1|4|tcp|127.0.0.1:1\n");
  EXPECT_EQ((*p)->handshake().address, "127.0.0.1:1");
  EXPECT_EQ((*p)->Stop(std::chrono::milliseconds(50)), 128 + SIGKILL);
}

TEST(PluginProcessTest, StartFailsWithTheChildsStatusAndStandardError) {
  auto exited = PluginProcess::Start("/bin/sh", Script("echo 'not for you' >&2; exit 1"));
  ASSERT_FALSE(exited.ok());
  EXPECT_EQ(
      exited.status().message(),
      "plugin exited before the handshake (status 1); its standard error: \"not for you\\n\"");

  auto wrong = PluginProcess::Start("/bin/sh", Script("echo '1|5|tcp|127.0.0.1:1'; exec sleep 60"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.status().message(), HasSubstr("Incompatible API version with plugin"));
}

TEST(PluginProcessTest, TheEnvironmentCarriesTheCookieAndThePortRange) {
  StartOptions options = Script(
      "echo \"1|4|tcp|$VD_PLUGIN_MAGIC_COOKIE/$PLUGIN_MIN_PORT/$PLUGIN_MAX_PORT/$EXTRA\"; "
      "exec sleep 60");
  options.min_port = "2000";
  options.max_port = "2001";
  options.env = {"EXTRA=x"};
  auto p = PluginProcess::Start("/bin/sh", options);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ((*p)->handshake().address, std::string(base::kPluginCookieValue) + "/2000/2001/x");
}

}  // namespace
}  // namespace host
