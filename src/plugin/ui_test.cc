/*
 * Runs the proxies against the servers over a real connection pair. Serve starts a thread that
 * serves one object, the test calls it through a proxy on client_, and TearDown ends the
 * connection and the thread. The cases tell an error given by the user interface from one raised
 * by the RPC layer.
 */
#include "plugin/ui.h"

#include <mutex>
#include <thread>

#include "base/conn.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "serving/serving_testing.h"

namespace plugin {
namespace {

using ::testing::ElementsAre;

// The Id "region" gives "answer:region", or the Default when one is set. An Id that starts with
// "bad" is refused whatever the Default.
class ScriptedInput : public UIInput {
 public:
  base::Result<std::string> Input(const InputOpts& opts) override {
    if (opts.Id.rfind("bad", 0) == 0) return base::Status::Error("input refused: " + opts.Id);
    return opts.Default.empty() ? "answer:" + opts.Id : opts.Default;
  }
};

class RecordingOutput : public UIOutput {
 public:
  void Output(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(text);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// `object` served as "Plugin" on one end of a socket pair, a client on the
// other.
class UITest : public ::testing::Test {
 protected:
  void Serve(std::shared_ptr<serving::ServedObject> object) {
    auto pair = base::ConnPair();
    ASSERT_TRUE(pair.ok());
    server_conn_ = std::move(pair->first);
    client_ = std::make_unique<rpc::Client>(std::move(pair->second));
    // The thread uses the fixture's connection and log, so it must be joined before they are
    // destroyed.
    serving_ = std::thread(
        [this, object] { serving::ServeObject(*server_conn_, "Plugin", object, log_.logger()); });
  }
  void TearDown() override {
    // Destroying the client ends the connection, which lets ServeObject return; joining first
    // would wait for a thread that still has a peer.
    client_.reset();
    if (serving_.joinable()) serving_.join();
  }

  serving::testing::LogCapture log_;
  std::unique_ptr<base::Conn> server_conn_;
  std::unique_ptr<rpc::Client> client_;
  std::thread serving_;
};

TEST_F(UITest, TheInputProxyAsksTheHostsCallback) {
  Serve(std::make_shared<UIInputServer>(std::make_shared<ScriptedInput>()));
  UIInputProxy proxy(client_.get());
  InputOpts opts;
  opts.Id = "region";
  base::Result<std::string> plain = proxy.Input(opts);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "answer:region");
  opts.Default = "eu";
  EXPECT_EQ(*proxy.Input(opts), "eu");
  // The host's error arrives with the host's text.
  opts.Id = "bad-one";
  // Default is still "eu" here, so this also shows that a refusal wins over it.
  base::Result<std::string> refused = proxy.Input(opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "input refused: bad-one");
  // The refusal travelled in the reply's Error field, so it does not count as an error of the RPC
  // server.
  EXPECT_FALSE(rpc::IsServerError(refused.status()));
}

TEST_F(UITest, AnRPCFailureOfTheInputCallbackComesBackUnchanged) {
  // The output server has no "Plugin.Input".
  Serve(std::make_shared<UIOutputServer>(std::make_shared<RecordingOutput>()));
  UIInputProxy proxy(client_.get());
  base::Result<std::string> got = proxy.Input(InputOpts{});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "rpc: can't find method Plugin.Input");
  EXPECT_TRUE(rpc::IsServerError(got.status()));
}

TEST_F(UITest, TheOutputProxyForwardsTextAndIgnoresFailures) {
  auto output = std::make_shared<RecordingOutput>();
  Serve(std::make_shared<UIInputServer>(std::make_shared<ScriptedInput>(), output));
  UIOutputProxy proxy(client_.get());
  proxy.Output("line one");
  proxy.Output("");
  // Each Output call waits for its reply, so both lines are recorded by now, the empty one
  // included.
  EXPECT_THAT(output->lines, ElementsAre("line one", ""));
  static_cast<void>(client_->Close());
  proxy.Output("after close");  // fails quietly
  EXPECT_EQ(output->lines.size(), 2u);
}

}  // namespace
}  // namespace plugin
