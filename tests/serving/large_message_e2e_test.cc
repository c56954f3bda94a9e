// Large requests through the plugin executable: a configuration of 200 MB
// is validated like a small one, and a request over the message limit
// fails at once for the host (its stream is reset while the host is still
// writing), is logged with its size and the limit, and leaves the plugin
// serving every other stream. The limit is lowered through
// VD_GOB_MAX_MESSAGE_BYTES so that no test sends a gigabyte.
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "serving_e2e_testing.h"

namespace serving_e2e {
namespace {

using ::testing::HasSubstr;

// Built with the address or thread checker (as the plugin then is too).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A provider configuration whose "email" and "token" are texts of `each`
// bytes.
records::ResourceConfig TwoTexts(size_t each) {
  records::ResourceConfig c;
  c.Config = records::ValueMap{{"email", std::string(each, 'e')}, {"token", std::string(each, 't')}};
  return c;
}

// Runs `call` and waits for it at most `limit`; a call still running then
// is ended by killing the plugin, so that a hang fails the test instead of
// stopping the suite. Whether the call ended in time.
template <class F>
bool EndsWithin(host::PluginProcess& plugin, std::chrono::milliseconds limit, F call) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(limit) == std::future_status::ready) return true;
  plugin.child().Kill();
  done.wait();
  return false;
}

TEST(LargeMessageTest, A200MegabyteConfigurationIsValidated) {
  constexpr size_t kEach = 100u << 20;
  auto plugin = StartOrDie(kPlugin);
  ASSERT_NE(plugin, nullptr);
  auto provider = plugin->DispenseProvider();
  ASSERT_TRUE(provider.ok()) << provider.status().message();
  const records::ResourceConfig big = TwoTexts(kEach);
  std::optional<base::Result<plugin::ResourceProviderValidateResponse>> reply;
  ASSERT_TRUE(EndsWithin(*plugin, kWait, [&] { reply = (*provider)->Validate(&big); }));
  ASSERT_TRUE(reply->ok()) << reply->status().message();
  EXPECT_TRUE((*reply)->Errors.empty());
  if (!kSanitized) {
    // The memory of the call is given back, bar what the next call reuses.
    EXPECT_LE(RssKb(plugin->child().pid()), static_cast<long>(2.5 * 2 * kEach / 1024));
  }
  const records::ResourceConfig small = TwoTexts(10);
  EXPECT_TRUE((*provider)->Validate(&small).ok());
  provider->reset();
  EXPECT_EQ(plugin->Stop(), 0);
}

TEST(LargeMessageTest, ARequestOverTheLimitFailsAtOnceAndOtherStreamsGoOn) {
  constexpr size_t kLimit = 1u << 20;
  host::StartOptions options;
  options.env.push_back("VD_GOB_MAX_MESSAGE_BYTES=" + std::to_string(kLimit));
  auto plugin = StartOrDie(kPlugin, options);
  ASSERT_NE(plugin, nullptr);
  auto refused = plugin->DispenseProvider();
  auto other = plugin->DispenseProvider();
  ASSERT_TRUE(refused.ok() && other.ok());

  // Far more than the multiplexer's window, so the host is still writing
  // when the plugin stops reading.
  const records::ResourceConfig big = TwoTexts(4 * kLimit);
  std::optional<base::Result<plugin::ResourceProviderValidateResponse>> reply;
  ASSERT_TRUE(EndsWithin(*plugin, kWait, [&] { reply = (*refused)->Validate(&big); }));
  EXPECT_FALSE(reply->ok());
  ASSERT_TRUE(plugin->child().Stderr().WaitForText("; stream reset\n", kWait));
  const std::string log = plugin->child().Stderr().Text();
  EXPECT_THAT(log, HasSubstr("[ERR] plugin: rpc: request Plugin.Validate (seq 0) refused: a "
                             "message of 8388661 bytes is over the limit of 1048576 bytes; "
                             "stream reset\n"));
  // The refused stream is gone for good; every other one is served.
  const records::ResourceConfig small = TwoTexts(10);
  EXPECT_FALSE((*refused)->Validate(&small).ok());
  auto on_other = (*other)->Validate(&small);
  ASSERT_TRUE(on_other.ok()) << on_other.status().message();
  auto fresh = plugin->DispenseProvider();
  ASSERT_TRUE(fresh.ok()) << fresh.status().message();
  EXPECT_TRUE((*fresh)->Validate(&small).ok());
  refused->reset();
  other->reset();
  fresh->reset();
  EXPECT_EQ(plugin->Stop(), 0);
}

}  // namespace
}  // namespace serving_e2e
