// The plugin process from start to exit: the handshake line, listener
// failures, interrupts, the output relays and the end through
// "Control.Quit".
#include <signal.h>

#include <future>

#include "gmock/gmock.h"
#include "host/handshake.h"
#include "serving_e2e_testing.h"

namespace serving_e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Both bounds are inclusive, so passing the same number twice leaves the plugin exactly one port
// to take.
host::StartOptions WithPorts(std::string min, std::string max) {
  host::StartOptions options;
  options.min_port = std::move(min);
  options.max_port = std::move(max);
  return options;
}

TEST(StartupTest, AGoodStartPrintsExactlyOneHandshakeLine) {
  PortRun port(1);
  // PortRun holds the port with a listening socket, and with equal bounds the plugin has no other
  // port to fall back on, so it must be freed before the start. first() keeps its value, because
  // ReleaseAll only gives up the descriptors.
  port.ReleaseAll();
  const std::string p = std::to_string(port.first());
  auto plugin = StartOrDie(kPlugin, WithPorts(p, p));
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->handshake_line(), "1|4|tcp|127.0.0.1:" + p + "\n");
  EXPECT_EQ(plugin->Stop(), 0);
  // Only at the end of the stream is the text complete; compared earlier, it could miss a second
  // line printed after the handshake.
  ASSERT_TRUE(plugin->child().Stdout().WaitForEnd(kWait));
  EXPECT_EQ(plugin->child().Stdout().Text(), "1|4|tcp|127.0.0.1:" + p + "\n");
  EXPECT_THAT(Unstamped(plugin->child().Stderr().Text()),
              Contains("[DEBUG] plugin: plugin address: tcp 127.0.0.1:" + p));
}

TEST(StartupTest, WithoutTheCookieTheStartFailsWithTheRefusal) {
  // An absent cookie and a wrong one must be refused alike, with status 1 and the same text.
  for (const std::optional<std::string>& cookie :
       {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
    host::StartOptions options;
    options.cookie = cookie;
    auto plugin = host::PluginProcess::Start(kPlugin, options);
    ASSERT_FALSE(plugin.ok());
    // The doubled backslashes match a literal backslash and n: the message quotes the plugin's
    // standard error with its line feeds escaped.
    EXPECT_EQ(plugin.status().message(),
              "plugin exited before the handshake (status 1); its standard error: "
              "\"This binary is a plugin. These are not meant to be executed directly.\\n"
              "Please execute the program that consumes these plugins, which will\\n"
              "load any plugins automatically\\n\"");
  }
}

// The child is spawned directly because a failed PluginProcess::Start yields no process whose exit
// status and streams could be checked.
TEST(StartupTest, WithoutAUsablePortRangeThereIsNoHandshakeAndStatusZero) {
  // nullopt leaves the variable out of the environment while "" sets it empty; both must end in
  // the same parse error. In the last case both numbers parse, but 20001 to 20000 contains no
  // port, so the failure comes from binding instead.
  struct Case {
    std::optional<std::string> min, max;
    std::string log;
  };
  const Case cases[] = {
      {std::nullopt, "20000",
       "[ERR] plugin: plugin init: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"", "20000", "[ERR] plugin: plugin init: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"20000", "x", "[ERR] plugin: plugin init: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"20001", "20000", "[ERR] plugin: plugin init: Couldn't bind plugin TCP listener"},
  };
  for (const Case& c : cases) {
    // The right cookie gets the plugin past its refusal, which would exit with status 1, and on to
    // reading the ports.
    std::vector<std::string> env = {"VD_PLUGIN_MAGIC_COOKIE=" +
                                    std::string(serving::kPluginCookieValue)};
    if (c.min) env.push_back("PLUGIN_MIN_PORT=" + *c.min);
    if (c.max) env.push_back("PLUGIN_MAX_PORT=" + *c.max);
    auto child = host::ChildProcess::Spawn(kPlugin, env);
    ASSERT_TRUE(child.ok());
    EXPECT_EQ((*child)->Wait(kWait), 0) << c.log;
    // The exit alone does not mean that the pipes have been read to their end, so both streams are
    // awaited before their text is compared.
    ASSERT_TRUE((*child)->Stdout().WaitForEnd(kWait));
    ASSERT_TRUE((*child)->Stderr().WaitForEnd(kWait));
    EXPECT_EQ((*child)->Stdout().Text(), "") << c.log;
    // ElementsAre demands this one line and no other, and a missing time stamp would fail it
    // through the "<no stamp>" prefix.
    EXPECT_THAT(Unstamped((*child)->Stderr().Text()), ElementsAre(c.log));
  }
}

TEST(StartupTest, TheLowestFreePortOfTheRangeIsAnnounced) {
  // Ports 0 and 1 of the run stay occupied until the test ends. With a base of 30000, the plugin
  // must skip 30000 and 30001 and announce 30002, although 30003 is free too.
  PortRun ports(4);
  ports.Release(2);
  ports.Release(3);
  const int base = ports.first();
  auto plugin = StartOrDie(kPlugin, WithPorts(std::to_string(base), std::to_string(base + 3)));
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->handshake().address, "127.0.0.1:" + std::to_string(base + 2));
  EXPECT_EQ(plugin->Stop(), 0);
}

TEST(StartupTest, InterruptsAreCountedLoggedAndIgnored) {
  auto plugin = StartOrDie(kPlugin);
  ASSERT_NE(plugin, nullptr);
  // Each signal is sent only after the previous one was logged: pending SIGINTs merge into one, so
  // two in quick succession could be counted once.
  for (int count = 1; count <= 2; ++count) {
    plugin->child().Signal(SIGINT);
    const std::string line =
        "[DEBUG] plugin: received interrupt signal (count: " + std::to_string(count) +
        "). Ignoring.\n";
    ASSERT_TRUE(plugin->child().Stderr().WaitForText(line, kWait))
        << plugin->child().Stderr().Text();
  }
  // Still serving.
  auto provider = plugin->DispenseProvider();
  ASSERT_TRUE(provider.ok()) << provider.status().message();
  EXPECT_TRUE((*provider)->Stop().ok());
  EXPECT_TRUE(plugin->child().Running());
  // Dropped first, so that Stop meets no open provider client; QuitTest covers ending with
  // instances open.
  provider->reset();
  EXPECT_EQ(plugin->Stop(), 0);
}

TEST(RelayTest, OutputAfterTheHandshakeTravelsOverTheRelaysAndLogsStayOnStderr) {
  auto plugin = StartOrDie(kEchoPlugin);
  ASSERT_NE(plugin, nullptr);
  auto provider = plugin->DispenseProvider();
  ASSERT_TRUE(provider.ok());
  // The explicit length takes in the literal's terminating zero (10 characters, three control
  // bytes, one zero), so the relay must carry such bytes unchanged.
  const std::string out("to stdout \x01\x02\n", 14);
  // Without a line feed, the text arrives only if the relay does not hold back unfinished lines.
  const std::string err = "to stderr, no line feed";
  records::ResourceConfig config;
  config.Config =
      records::ValueMap{{"stdout", out}, {"stderr", err}, {"log", "[INFO] echo: a log line"}};
  auto reply = (*provider)->Configure(config);
  ASSERT_TRUE(reply.ok());
  // Read again after Stop below, so this relies on the plugin object keeping its connection object
  // until then.
  host::Connection& c = plugin->connection();
  ASSERT_TRUE(c.StdoutRelay().WaitForText(out, kWait)) << c.StdoutRelay().Text();
  ASSERT_TRUE(c.StderrRelay().WaitForText(err, kWait)) << c.StderrRelay().Text();
  ASSERT_TRUE(plugin->child().Stderr().WaitForText("[INFO] echo: a log line\n", kWait));
  provider->reset();
  EXPECT_EQ(plugin->Stop(), 0);

  // Exact equality after the stop also shows that the log line did not slip into a relay.
  EXPECT_EQ(c.StdoutRelay().Text(), out);
  EXPECT_EQ(c.StderrRelay().Text(), err);
  ASSERT_TRUE(plugin->child().Stdout().WaitForEnd(kWait));
  ASSERT_TRUE(plugin->child().Stderr().WaitForEnd(kWait));
  EXPECT_EQ(plugin->child().Stdout().Text(), plugin->handshake_line());
  EXPECT_THAT(plugin->child().Stderr().Text(), Not(HasSubstr("to stderr")));
}

TEST(RelayTest, TheMultiplexersLogReachesTheHostOverTheStderrRelay) {
  auto plugin = StartOrDie(kPlugin);
  ASSERT_NE(plugin, nullptr);
  // A second connection that speaks a protocol version nobody knows.
  auto bad = host::DialTcp(plugin->handshake().address);
  ASSERT_TRUE(bad.ok());
  // The leading 1 is the version that the expected log line reports.
  const char header[12] = {1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_EQ(::write(*bad, header, sizeof header), 12);
  // This is the first connection, not the bad one: the complaint about the second connection must
  // surface in the first one's relay.
  host::Connection& c = plugin->connection();
  ASSERT_TRUE(c.StderrRelay().WaitForText("[ERR] quillex: Invalid protocol version: 1\n", kWait))
      << c.StderrRelay().Text();
  ::close(*bad);
  EXPECT_EQ(plugin->Stop(), 0);
  EXPECT_THAT(plugin->child().Stderr().Text(), Not(HasSubstr("quillex")));
}

TEST(QuitTest, QuitEndsTheProcessWithStatusZeroWhileInstancesAreOpen) {
  auto plugin = StartOrDie(kEchoPlugin);
  ASSERT_NE(plugin, nullptr);
  auto first = plugin->DispenseProvider();
  auto second = plugin->DispenseProvider();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(plugin->Quit().ok());
  // Wait instead of Stop, so the process has to end because of the Quit alone.
  EXPECT_EQ(plugin->Wait(kWait), 0);
}

TEST(QuitTest, ASecondQuitIsHarmless) {
  auto plugin = StartOrDie(kPlugin);
  ASSERT_NE(plugin, nullptr);
  auto other = plugin->Connect();
  ASSERT_TRUE(other.ok());
  // Each Quit runs on its own thread and its own connection, so the two may overlap; whichever
  // comes first, both must report success.
  auto a = std::async(std::launch::async, [&] { return plugin->Quit(); });
  auto b = std::async(std::launch::async, [&] { return (*other)->Quit(); });
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  EXPECT_EQ(plugin->Wait(kWait), 0);
}

TEST(QuitTest, ClosingTheConnectionWithoutQuitLeavesThePluginServing) {
  auto plugin = StartOrDie(kPlugin);
  ASSERT_NE(plugin, nullptr);
  {
    // The scope ends the provider client and then closes the first connection, with no Quit sent.
    auto provider = plugin->DispenseProvider();
    ASSERT_TRUE(provider.ok());
    provider->reset();
    plugin->connection().Close();
  }
  // A new connection is accepted and served as the first was.
  auto again = plugin->Connect();
  ASSERT_TRUE(again.ok()) << again.status().message();
  auto provider = (*again)->DispenseProvider();
  ASSERT_TRUE(provider.ok()) << provider.status().message();
  // A real call shows that the new provider answers, beyond the connection merely being accepted.
  auto types = (*provider)->Resources();
  ASSERT_TRUE(types.ok());
  provider->reset();
  // Quit goes through the new connection, as the plugin's first one is closed.
  EXPECT_TRUE((*again)->Quit().ok());
  EXPECT_EQ(plugin->Wait(kWait), 0);
}

}  // namespace
}  // namespace serving_e2e
