// Dispensing provider instances from a plugin process and calling them:
// broker identifiers, pairing, the dispense timeout, and the "Plugin"
// methods as the host sees them.
#include <future>
#include <thread>

#include "gmock/gmock.h"
#include "plugin/basic_error.h"
#include "serving_e2e_testing.h"

namespace serving_e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives an absent error a text of its own, so that a failed expectation prints it instead of
// dereferencing null.
std::string ErrorText(const std::shared_ptr<plugin::BasicError>& e) {
  return e == nullptr ? "<none>" : e->Message;
}

// Fills only Config and leaves Raw as it is by default.
records::ResourceConfig ConfigOf(records::ValueMap values) {
  records::ResourceConfig c;
  c.Config = std::move(values);
  return c;
}

TEST(DispenseTest, IdentifiersAreOneThenTwoAndUnknownNamesFail) {
  auto plugin = StartOrDie(kPlugin);
  ASSERT_NE(plugin, nullptr);
  host::Connection& c = plugin->connection();
  auto first = c.Dispense("provider");
  auto second = c.Dispense("provider");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(*second, 2u);
  // Both identifiers are dialled because the plugin waits for the host on each one and logs an
  // error if nobody comes.
  EXPECT_TRUE(c.Dial(*first).ok());
  EXPECT_TRUE(c.Dial(*second).ok());
  struct Case {
    // A name the protocol does not know and a known kind that this plugin does not serve are told
    // apart by their messages.
    std::string name, error;
  } cases[] = {{"nope", "unknown plugin type: nope"},
               {"provisioner", "this plugin serves no provisioner"}};
  for (const Case& k : cases) {
    auto id = c.Dispense(k.name);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.status().message(), k.error);
  }
  EXPECT_EQ(plugin->Stop(), 0);
}

TEST(DispenseTest, TheServedProviderAnswersThroughTheBroker) {
  auto plugin = StartOrDie(kPlugin);
  ASSERT_NE(plugin, nullptr);
  auto provider = plugin->DispenseProvider();
  ASSERT_TRUE(provider.ok());
  auto types = (*provider)->Resources();
  ASSERT_TRUE(types.ok()) << types.status().message();
  auto stop = (*provider)->Stop();
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop->Error, nullptr);
  // Neither the unknown type nor the null configuration may break the call; the test asks only for
  // a reply without warnings and does not look at its errors.
  auto v = (*provider)->ValidateResource("ostrelo_nothing", nullptr);
  ASSERT_TRUE(v.ok());
  EXPECT_THAT(v->Warnings, IsEmpty());
  // The client works over the plugin's connection, so it is released before the process is
  // stopped.
  provider->reset();
  EXPECT_EQ(plugin->Stop(), 0);
}

TEST(DispenseTest, AHostThatDialsFirstIsStillPaired) {
  auto plugin = StartOrDie(kPlugin);
  ASSERT_NE(plugin, nullptr);
  host::Connection& c = plugin->connection();
  // The first identifier is known to be 1: dial it before asking for it.
  auto dialled = std::async(std::launch::async, [&] { return c.Dial(1); });
  // The dial on the other thread may reach the plugin before or after this request. No step forces
  // an order, since the two must be paired either way.
  auto id = c.Dispense("provider");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 1u);
  auto stream = dialled.get();
  ASSERT_TRUE(stream.ok()) << stream.status().message();
  // Puts a client on the stream dialled by hand; DispenseProvider would ask for another identifier
  // and leave this one untested.
  host::ProviderClient provider(&c, *stream);
  auto stop = provider.Stop();
  ASSERT_TRUE(stop.ok()) << stop.status().message();
  EXPECT_EQ(plugin->Stop(), 0);
}

// The plugin reports the lapse on its standard error, so the test waits for that line; kWait has
// to be longer than the plugin's own timeout. The exit status of 0 shows that an abandoned
// dispense does not stop the plugin from ending normally.
TEST(DispenseTest, AnIdentifierNeverDialledIsLoggedAfterFiveSeconds) {
  auto plugin = StartOrDie(kPlugin);
  ASSERT_NE(plugin, nullptr);
  ASSERT_TRUE(plugin->connection().Dispense("provider").ok());
  EXPECT_TRUE(plugin->child().Stderr().WaitForText(
      "[ERR] dockline: plugin dispense error: provider: timeout waiting for accept\n", kWait))
      << plugin->child().Stderr().Text();
  EXPECT_EQ(plugin->Stop(), 0);
}

// Starts a new echo plugin and one provider instance for each test, so nothing a test configures
// reaches the next one.
class EchoPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::StartOptions options;
    // The host side gives up on unclaimed callback streams quickly.
    options.connection.broker.accept_timeout = std::chrono::milliseconds(300);
    plugin_ = StartOrDie(kEchoPlugin, options);
    ASSERT_NE(plugin_, nullptr);
    auto p = plugin_->DispenseProvider();
    ASSERT_TRUE(p.ok());
    provider_ = std::move(p).value();
  }
  void TearDown() override {
    provider_.reset();
    if (plugin_ != nullptr) {
      EXPECT_EQ(plugin_->Stop(), 0);
    }
  }

  std::unique_ptr<host::PluginProcess> plugin_;
  std::unique_ptr<host::ProviderClient> provider_;
};

TEST_F(EchoPluginTest, ValidationAndConfigureRecordsCrossTheProcessBoundary) {
  // The echo provider returns these lists as its answer. The errors are given out of alphabetical
  // order, so finding zeta before alpha shows that the order is kept and not sorted.
  const auto config = ConfigOf({{"warnings", base::ValueList{"w"}},
                                {"errors", base::ValueList{"zeta broke", "alpha broke"}}});
  auto v = provider_->Validate(&config);
  ASSERT_TRUE(v.ok());
  EXPECT_THAT(v->Warnings, ElementsAre("w"));
  ASSERT_EQ(v->Errors.size(), 2u);
  EXPECT_EQ(v->Errors[0]->Message, "zeta broke");
  EXPECT_EQ(v->Errors[1]->Message, "alpha broke");
  auto d = provider_->ValidateDataSource("echo_data", nullptr);
  ASSERT_TRUE(d.ok());
  EXPECT_THAT(d->Warnings, ElementsAre("data source echo_data"));

  auto failed = provider_->Configure(ConfigOf({{"fail", "bad token"}}));
  // A refused configuration is still a completed call: the status covers the transport, and the
  // refusal travels in Error.
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(ErrorText(failed->Error), "configure failed: bad token");
}

TEST_F(EchoPluginTest, InputUsesTheHostsCallbackOrReportsTheMissingOne) {
  // Runs in the host process and is called back by the provider during the Input call. The
  // provider asks with the Id name, so the answer name! shows that the question reached the host
  // and its reply got back.
  class Answer : public plugin::UIInput {
    base::Result<std::string> Input(const plugin::InputOpts& o) override { return o.Id + "!"; }
  };
  auto answered = provider_->Input(std::make_shared<Answer>(), nullptr);
  ASSERT_TRUE(answered.ok()) << answered.status().message();
  ASSERT_NE(answered->Config, nullptr);
  EXPECT_EQ(answered->Config->Config->at("name"), base::Value("name!"));

  // Nothing on the host serves identifier 77, so the provider's callback stream ends after the 300
  // ms set in SetUp and the provider reads EOF. The outer call still succeeds and carries that as
  // its error.
  auto unserved = provider_->InputWithId(77, nullptr);
  ASSERT_TRUE(unserved.ok());
  EXPECT_EQ(unserved->Config, nullptr);
  EXPECT_EQ(ErrorText(unserved->Error), "EOF");
}

TEST_F(EchoPluginTest, TwoInstancesAreIndependentAndOneTakesFiftyCallsAtOnce) {
  auto other = plugin_->DispenseProvider();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(provider_->Configure(ConfigOf({{"name", "first"}})).ok());
  records::InstanceInfo info;
  info.Type = "echo_thing";
  records::InstanceState s;
  s.ID = "x";
  auto mine = provider_->Refresh(&info, &s);
  auto theirs = (*other)->Refresh(&info, &s);
  ASSERT_TRUE(mine.ok() && theirs.ok());
  EXPECT_EQ(mine->State->Attributes->at("configured_name"), "first");
  // Both instances live in one process behind one connection, yet the name given to the first must
  // not show up in the second.
  EXPECT_EQ(theirs->State->Attributes->at("configured_name"), "");

  constexpr int kCalls = 50;
  // The barrier value and the number of threads are the same constant and have to change together.
  const auto config = ConfigOf({{"barrier", kCalls}, {"k", "v"}});
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      // The threads share the client, info and config without a lock and only read the two
      // records. All are joined before these locals go out of scope, and the shared count is
      // atomic.
      auto r = (*other)->Diff(&info, nullptr, &config);
      if (r.ok() && r->Error == nullptr && r->Diff != nullptr) ++good;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(good.load(), kCalls);
}

}  // namespace
}  // namespace serving_e2e
