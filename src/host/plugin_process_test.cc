/*
 * Starts /bin/sh in the plugin's place and checks the start errors, the handshake fields and the
 * exit status from Stop. Script builds the options for each test; the shell text decides whether a
 * handshake line appears and whether the child lingers. Connecting is off by default, so the
 * announced address need not be reachable; only the last test turns it on, against its own
 * listener.
 */
#include "host/plugin_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
  // With exec, sleep takes over the shell's process, so the kill hits the very process that would
  // linger.
  auto p = PluginProcess::Start("/bin/sh", Script("echo '1|4|tcp|127.0.0.1:1'; exec sleep 60"));
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ((*p)->handshake_line(), "1|4|tcp|127.0.0.1:1\n");
  EXPECT_EQ((*p)->handshake().address, "127.0.0.1:1");
  // Without a connection Stop skips Quit, waits 50 ms and kills; 128 + 9 gives 137.
  EXPECT_EQ((*p)->Stop(std::chrono::milliseconds(50)), 128 + SIGKILL);
}

TEST(PluginProcessTest, StartFailsWithTheChildsStatusAndStandardError) {
  auto exited = PluginProcess::Start("/bin/sh", Script("echo 'not for you' >&2; exit 1"));
  ASSERT_FALSE(exited.ok());
  EXPECT_EQ(
      exited.status().message(),
      "plugin exited before the handshake (status 1); its standard error: \"not for you\\n\"");

  // This child stays alive; its version 5 alone fails the start.
  auto wrong = PluginProcess::Start("/bin/sh", Script("echo '1|5|tcp|127.0.0.1:1'; exec sleep 60"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.status().message(), HasSubstr("Incompatible API version with plugin"));
}

TEST(PluginProcessTest, TheEnvironmentCarriesTheCookieAndThePortRange) {
  // The script packs its variables into the address field, so the parsed address shows what the
  // child received.
  StartOptions options = Script(
      "echo \"1|4|tcp|$VD_PLUGIN_MAGIC_COOKIE/$PLUGIN_MIN_PORT/$PLUGIN_MAX_PORT/$EXTRA\"; "
      "exec sleep 60");
  options.min_port = "2000";
  options.max_port = "2001";
  options.env = {"EXTRA=x"};
  auto p = PluginProcess::Start("/bin/sh", options);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ((*p)->handshake().address, std::string(serving::kPluginCookieValue) + "/2000/2001/x");
}

// A plugin that connects but never answers, not even "Control.Quit": Stop
// still ends within its grace, although the test holds the connection's
// other end open.
TEST(PluginProcessTest, StopEndsAPluginThatDoesNotAnswerQuit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The port was left at 0 for bind, so the kernel chose one; this reads it back for the script to
  // announce.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // The kernel completes the connection; nobody ever reads it.
  StartOptions options = Script("echo '1|4|tcp|127.0.0.1:" + port + "'; exec sleep 60");
  options.connect = true;
  auto p = PluginProcess::Start("/bin/sh", options);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ((*p)->Stop(std::chrono::milliseconds(100)), 128 + SIGKILL);
  ::close(listener);
}

}  // namespace
}  // namespace host
