// The host library against the plugin's serving stack in one process: an
// PluginServer serving the echo provider on one end of a socket pair, a host
// Connection on the other. Every record crosses the real encoding and the
// real multiplexer.
#include "host/provider_client.h"

#include <sys/socket.h>

#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/connection.h"
#include "host/echo_provider.h"
#include "plugin/basic_error.h"
#include "plugin/serve.h"
#include "base/conn.h"
#include "serving/plugin_server.h"

namespace host {
namespace {

using records::InstanceDiff;
using records::InstanceInfo;
using records::InstanceState;
using records::ResourceConfig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

ResourceConfig ConfigOf(records::ValueMap values) {
  ResourceConfig c;
  c.Config = std::move(values);
  return c;
}

InstanceInfo InfoOf(std::string type) {
  InstanceInfo i;
  // Built before the next line moves `type` away; "echo_thing" gives "echo_thing.one".
  i.Id = type + ".one";
  i.Type = std::move(type);
  return i;
}

std::string ErrorText(const std::shared_ptr<plugin::BasicError>& e) {
  return e == nullptr ? "<none>" : e->Message;
}

// A host callback with one prepared answer, a text or an error, which also notes what it was
// asked. `asked` has no lock: it is written while the plugin's question is served, so read it only
// after the Input call has returned.
class FixedInput : public plugin::UIInput {
 public:
  explicit FixedInput(base::Result<std::string> answer) : answer_(std::move(answer)) {}
  base::Result<std::string> Input(const plugin::InputOpts& opts) override {
    // Joined into one text so that a single comparison covers the three fields, as in
    // "name|Name?|anonymous".
    asked = opts.Id + "|" + opts.Query + "|" + opts.Default;
    return answer_;
  }
  std::string asked;

 private:
  base::Result<std::string> answer_;
};

// Each provider made on the plugin side is also kept in providers_, in order of creation, so a
// test can compare what the client received with what the instance saw.
class InProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server gets one end of each pair; the fixture holds the other open until TearDown.
    auto out = base::ConnPair();
    auto err = base::ConnPair();
    ASSERT_TRUE(out.ok() && err.ok());
    out_writer_ = std::move(out->first);
    err_writer_ = std::move(err->first);
    plugin::ServeOpts opts{.provider_func =
                               [this] {
                                 auto p = std::make_shared<EchoProvider>();
                                 // The server's threads may run this function while the test
                                 // thread looks into the list, hence the lock.
                                 std::lock_guard<std::mutex> lock(mu_);
                                 providers_.push_back(p);
                                 return p;
                               },
                           .provisioner_func = nullptr};
    server_ = std::make_unique<serving::PluginServer>(
        plugin::PluginTable(opts), std::move(out->second), std::move(err->second),
        std::make_shared<serving::DoneSignal>(), &plugin_log_);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Serving gets its own thread, since the test thread goes on to open and use the host's end.
    conn_thread_ = std::thread([this, fd = fds[0]] { server_->ServeConn(fd); });
    ConnectionOptions options;
    // Kept short so that the test with an identifier nobody serves does not wait long.
    options.broker.accept_timeout = std::chrono::milliseconds(200);
    auto connection = Connection::OverSocket(fds[1], options);
    ASSERT_TRUE(connection.ok()) << connection.status().message();
    connection_ = std::move(connection).value();
  }

  void TearDown() override {
    // The order matters. Clients must go before the connection they point to; dropping the
    // connection ends the serving thread's work, so the join can finish; and the server may go
    // only when that thread no longer uses it.
    clients_.clear();
    connection_.reset();
    conn_thread_.join();
    static_cast<void>(out_writer_->Close());
    static_cast<void>(err_writer_->Close());
    server_.reset();
  }

  // The reference stays valid when further providers are made: clients_ holds pointers, so its
  // growth moves those and not the clients. EXPECT is used because ASSERT needs a function that
  // returns void.
  ProviderClient& NewProvider() {
    auto client = connection_->DispenseProvider();
    EXPECT_TRUE(client.ok()) << client.status().message();
    clients_.push_back(std::move(client).value());
    return *clients_.back();
  }

  // Index 0 is the provider made first; an index past the end throws. The shared pointer is copied
  // under the lock and can be used after it is released.
  std::shared_ptr<EchoProvider> Provider(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return providers_.at(i);
  }

  // Declared before server_, which is given its address, so it is destroyed after it. Log lines
  // are dropped.
  base::Logger plugin_log_{[](std::string_view) {}};
  std::unique_ptr<base::Conn> out_writer_, err_writer_;
  std::unique_ptr<serving::PluginServer> server_;
  std::thread conn_thread_;
  std::unique_ptr<Connection> connection_;
  std::vector<std::unique_ptr<ProviderClient>> clients_;
  std::mutex mu_;
  std::vector<std::shared_ptr<EchoProvider>> providers_;  // guarded by mu_
};

TEST_F(InProcessTest, ValidationRepliesKeepTheProvidersLists) {
  ProviderClient& p = NewProvider();
  // The errors stand out of alphabetical order on purpose of the check: a reply that sorted them
  // would fail below.
  const ResourceConfig config = ConfigOf({
      {"warnings", base::ValueList{"careful"}},
      {"errors", base::ValueList{"second problem", "first problem"}},
  });
  auto v = p.Validate(&config);
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_THAT(v->Warnings, ElementsAre("careful"));
  ASSERT_EQ(v->Errors.size(), 2u);
  EXPECT_EQ(v->Errors[0]->Message, "second problem");
  EXPECT_EQ(v->Errors[1]->Message, "first problem");

  // A null configuration must arrive as absent, which leaves only the warning that names the type.
  auto r = p.ValidateResource("echo_thing", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->Warnings, ElementsAre("resource echo_thing"));
  EXPECT_THAT(r->Errors, IsEmpty());
  auto d = p.ValidateDataSource("echo_data", &config);
  ASSERT_TRUE(d.ok());
  // The warning naming the type comes first, then the one from the configuration.
  EXPECT_THAT(d->Warnings, ElementsAre("data source echo_data", "careful"));
  EXPECT_EQ(d->Errors.size(), 2u);
  // The two methods share their records, so the counts show that each call reached its own method.
  EXPECT_EQ(Provider(0)->Calls("ValidateDataSource"), 1);
  EXPECT_EQ(Provider(0)->Calls("ValidateResource"), 1);
}

TEST_F(InProcessTest, ConfigureTakesTheConfigurationItself) {
  ProviderClient& p = NewProvider();
  const ResourceConfig good = ConfigOf({{"name", "alpha"}});
  auto ok = p.Configure(good);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->Error, nullptr);
  const ResourceConfig bad = ConfigOf({{"fail", "no token"}});
  auto failed = p.Configure(bad);
  // The call succeeds although the provider refuses: the refusal travels in the reply's Error, not
  // in the result's status.
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(ErrorText(failed->Error), "configure failed: no token");
}

// Each reply feeds the next call, the diff going into Apply and the new state into Refresh, so a
// field lost in one encoding shows up in a later step.
TEST_F(InProcessTest, PlanApplyRefreshCarryStateAndDiffRecords) {
  ProviderClient& p = NewProvider();
  ASSERT_TRUE(p.Configure(ConfigOf({{"name", "alpha"}})).ok());
  const InstanceInfo info = InfoOf("echo_thing");
  InstanceState prior;
  prior.ID = "i-1";
  prior.Attributes = records::StringMap{{"a", "1"}, {"keep", "k"}};
  prior.Meta = records::ValueMap{{"schema_version", "2"}};
  // Against the prior state "a" goes from 1 to 2, "b" is new and "keep" is equal, so the diff
  // below holds two attributes.
  const ResourceConfig config = ConfigOf({{"a", "2"}, {"b", "3"}, {"keep", "k"}});

  auto diff = p.Diff(&info, &prior, &config);
  ASSERT_TRUE(diff.ok()) << diff.status().message();
  ASSERT_NE(diff->Diff, nullptr);
  EXPECT_EQ(diff->Error, nullptr);
  ASSERT_TRUE(diff->Diff->Attributes.has_value());
  ASSERT_EQ(diff->Diff->Attributes->size(), 2u);
  EXPECT_EQ(diff->Diff->Attributes->at("a")->Old, "1");
  EXPECT_EQ(diff->Diff->Attributes->at("a")->New, "2");
  // A new attribute has an empty old value, not a missing entry.
  EXPECT_EQ(diff->Diff->Attributes->at("b")->Old, "");
  EXPECT_EQ(diff->Diff->Meta, prior.Meta);

  auto applied = p.Apply(&info, &prior, diff->Diff.get());
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied->Error, nullptr);
  ASSERT_NE(applied->State, nullptr);
  EXPECT_EQ(applied->State->ID, "i-1");
  // The prior {a: 1, keep: k} with the diff's a = 2 and b = 3 gives three attributes; "keep"
  // survives though the diff does not mention it.
  EXPECT_EQ(*applied->State->Attributes,
            (records::StringMap{{"a", "2"}, {"b", "3"}, {"keep", "k"}}));

  auto refreshed = p.Refresh(&info, applied->State.get());
  ASSERT_TRUE(refreshed.ok());
  ASSERT_NE(refreshed->State, nullptr);
  EXPECT_EQ(refreshed->State->Attributes->at("configured_name"), "alpha");

  InstanceState gone;
  gone.ID = "gone";
  auto vanished = p.Refresh(&info, &gone);
  ASSERT_TRUE(vanished.ok());
  // A null state without an error is a valid reply: the resource no longer exists.
  EXPECT_EQ(vanished->State, nullptr);
  EXPECT_EQ(vanished->Error, nullptr);
}

TEST_F(InProcessTest, AFailedApplyStillReturnsItsState) {
  ProviderClient& p = NewProvider();
  const InstanceInfo info = InfoOf("echo_thing");
  InstanceDiff diff;
  // The attribute's name is what makes the echo provider fail; its value stays at the defaults.
  diff.SetAttribute("fail", std::make_shared<records::ResourceAttrDiff>());
  auto failed = p.Apply(&info, nullptr, &diff);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(ErrorText(failed->Error), "apply failed");
  ASSERT_NE(failed->State, nullptr);
  // No prior state was passed, so this ID is formed from the type.
  EXPECT_EQ(failed->State->ID, "echo_thing-1");

  InstanceDiff destroy;
  destroy.Destroy = true;
  auto destroyed = p.Apply(&info, nullptr, &destroy);
  ASSERT_TRUE(destroyed.ok());
  // After a destroy a null state means success, in contrast to the failed apply above, which
  // returned one.
  EXPECT_EQ(destroyed->State, nullptr);
  EXPECT_EQ(destroyed->Error, nullptr);
}

TEST_F(InProcessTest, ImportAndDataSourceMethods) {
  ProviderClient& p = NewProvider();
  const InstanceInfo info = InfoOf("echo_thing");
  auto imported = p.ImportState(&info, "x,y");
  ASSERT_TRUE(imported.ok());
  // ASSERT guards the index below; "x,y" yields one state for each part.
  ASSERT_EQ(imported->State.size(), 2u);
  EXPECT_EQ(imported->State[1]->ID, "y");
  EXPECT_EQ(imported->State[1]->Ephemeral.Type, "echo_thing");
  auto refused = p.ImportState(&info, "");
  ASSERT_TRUE(refused.ok());
  EXPECT_THAT(refused->State, IsEmpty());
  EXPECT_EQ(ErrorText(refused->Error), "import id required");

  const InstanceInfo data = InfoOf("echo_data");
  const ResourceConfig config = ConfigOf({{"q", "v"}});
  auto planned = p.ReadDataDiff(&data, &config);
  ASSERT_TRUE(planned.ok());
  ASSERT_NE(planned->Diff, nullptr);
  // Only the info and the diff are sent here, so "q" can reach the state below through the planned
  // diff alone.
  auto read = p.ReadDataApply(&data, planned->Diff.get());
  ASSERT_TRUE(read.ok());
  ASSERT_NE(read->State, nullptr);
  EXPECT_EQ(read->State->ID, "data-echo_data");
  EXPECT_EQ(read->State->Attributes->at("q"), "v");

  auto types = p.Resources();
  ASSERT_TRUE(types.ok());
  ASSERT_EQ(types->size(), 2u);
  EXPECT_EQ((*types)[0].Name, "echo_thing");
  // The two types differ in this flag, so both of its values cross the encoding.
  EXPECT_TRUE((*types)[0].Importable);
  EXPECT_FALSE((*types)[1].Importable);
  auto sources = p.DataSources();
  ASSERT_TRUE(sources.ok());
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].Name, "echo_data");
  auto stopped = p.Stop();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->Error, nullptr);
  EXPECT_EQ(Provider(0)->Calls("Stop"), 1);
}

TEST_F(InProcessTest, InputAsksTheHostsCallbackOverABrokerStream) {
  ProviderClient& p = NewProvider();
  auto input = std::make_shared<FixedInput>(std::string("bob"));
  auto answered = p.Input(input, nullptr);
  ASSERT_TRUE(answered.ok()) << answered.status().message();
  EXPECT_EQ(answered->Error, nullptr);
  ASSERT_NE(answered->Config, nullptr);
  // The answer comes back in the configuration under the Id of the question, "name".
  EXPECT_EQ(answered->Config->Config->at("name"), base::Value("bob"));
  EXPECT_EQ(input->asked, "name|Name?|anonymous");

  // The callback's error reaches the provider, which passes it on.
  auto refusing = std::make_shared<FixedInput>(base::Status::Error("no terminal"));
  auto refused = p.Input(refusing, nullptr);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(ErrorText(refused->Error), "no terminal");
  // The refused question counts too: the provider ran both times and only the callback's answer
  // differed.
  EXPECT_EQ(Provider(0)->Calls("Input"), 2);
}

TEST_F(InProcessTest, AnInputIdTheHostDoesNotServeFailsWithoutCallingTheProvider) {
  ProviderClient& p = NewProvider();
  // Nobody accepts identifier 99 on the host side: its broker gives the
  // stream up after its wait and the plugin's dial fails.
  auto reply = p.InputWithId(99, nullptr);
  // The RPC itself succeeds; the failure to reach the input server comes back in the reply's
  // Error.
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->Config, nullptr);
  EXPECT_EQ(ErrorText(reply->Error), "EOF");
  EXPECT_EQ(Provider(0)->Calls("Input"), 0);
}

TEST_F(InProcessTest, TwoDispensedProvidersShareNothing) {
  ProviderClient& first = NewProvider();
  ProviderClient& second = NewProvider();
  // Only the first instance is configured, so the empty name from the second shows that it does
  // not see the first one's configuration.
  ASSERT_TRUE(first.Configure(ConfigOf({{"name", "alpha"}})).ok());
  const InstanceInfo info = InfoOf("echo_thing");
  InstanceState s;
  s.ID = "x";
  auto r1 = first.Refresh(&info, &s);
  auto r2 = second.Refresh(&info, &s);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1->State->Attributes->at("configured_name"), "alpha");
  EXPECT_EQ(r2->State->Attributes->at("configured_name"), "");
}

TEST_F(InProcessTest, FiftyCallsAtOnceOnOneInstanceAllComplete) {
  ProviderClient& p = NewProvider();
  constexpr int kCalls = 50;
  // Each call waits inside the provider until all fifty are there, so they
  // can only complete when the plugin runs them concurrently.
  const ResourceConfig config = ConfigOf({{"barrier", kCalls}, {"v", "1"}});
  const InstanceInfo info = InfoOf("echo_thing");
  std::vector<std::thread> callers;
  // Atomic because the caller threads add to it at the same time.
  std::atomic<int> good{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      auto r = p.Diff(&info, nullptr, &config);
      if (r.ok() && r->Error == nullptr && r->Diff != nullptr) ++good;
    });
  }
  // The threads use this frame's variables by reference, so they must end before it does; the
  // count is final only then.
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(good.load(), kCalls);
}

TEST_F(InProcessTest, DispensingOtherKindsFailsTheCall) {
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {{"provisioner", "this plugin serves no provisioner"},
               {"nope", "unknown plugin type: nope"}};
  for (const Case& c : cases) {
    auto id = connection_->Dispense(c.name);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.status().message(), c.error);
  }
  // Neither used an identifier.
  auto id = connection_->Dispense("provider");
  ASSERT_TRUE(id.ok());
  // Identifiers start at 1 here; had both refused calls taken one, this would be 3.
  EXPECT_EQ(*id, 1u);
  // Dialling shows that the identifier handed out can really be reached.
  EXPECT_TRUE(connection_->Dial(*id).ok());
}

}  // namespace
}  // namespace host
