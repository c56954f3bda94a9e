// The "Plugin" services against the host's own bytes: request streams that
// Go's RPC client wrote go into the services, and the replies are decoded by
// the Go oracle with the host's method tables. A method registered with the
// wrong argument or reply type fails here even though our own client and
// server would agree with each other.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "plugin/provider_server.h"
#include "plugin/ui.h"
#include "base/conn.h"

namespace plugin {
namespace {

using json = nlohmann::json;

// Cuts the oracle's path at its last slash and looks for the fixtures beside it: "/x/bin/tool"
// gives "/x/bin/fixtures/rpc/".
const std::string kFixtures =
    std::string(VD_GOBCHECK).substr(0, std::string(VD_GOBCHECK).rfind('/')) + "/fixtures/rpc/";

// A file that cannot be opened gives an empty string, not an error, which is why the provider test
// checks its requests first.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins the top-level keys with commas, so keys a and b give "a,b". A null config and one without
// a Config both give an empty string.
std::string Keys(const std::shared_ptr<ResourceConfig>& c) {
  std::string out;
  if (c != nullptr && c->Config.has_value()) {
    for (const auto& [k, v] : *c->Config) out += (out.empty() ? "" : ",") + k;
  }
  return out;
}

// Answers with what it received, so the replies show how each argument
// was decoded.
class MirrorProvider : public ResourceProvider {
 public:
  // Returns a state and an error together, so the test can see that a reply carries both. `info`
  // must not be null.
  base::Status Apply(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceState> state,
                     std::shared_ptr<InstanceDiff> diff,
                     std::shared_ptr<InstanceState>* out) override {
    *out = std::make_shared<InstanceState>(records::MergeDiff(state.get(), diff.get()));
    (*out)->ID = info->Id;
    return base::Status::Error("partial");
  }
  base::Status Configure(std::shared_ptr<ResourceConfig> config) override {
    return base::Status::Error("configured: " + Keys(config));
  }
  std::vector<DataSource> DataSources() override { return {DataSource{"d"}}; }
  // Packs the decoded arguments into one attribute: Old holds the state's ID or a marker for a
  // null state, New the type and the config keys. Type "t" with keys a and b gives "t|a,b".
  base::Status Diff(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceState> state,
                    std::shared_ptr<ResourceConfig> config,
                    std::shared_ptr<InstanceDiff>* diff) override {
    *diff = std::make_shared<InstanceDiff>();
    auto a = std::make_shared<records::ResourceAttrDiff>();
    a->Old = state == nullptr ? "<no state>" : state->ID;
    a->New = info->Type + "|" + Keys(config);
    (*diff)->SetAttribute("seen", a);
    return base::Status::OK();
  }
  base::Status ImportState(std::shared_ptr<InstanceInfo> info, std::string id,
                           std::vector<std::shared_ptr<InstanceState>>* states) override {
    auto s = std::make_shared<InstanceState>();
    s->ID = id;
    s->Ephemeral.Type = info->Type;
    states->push_back(s);
    return base::Status::OK();
  }
  base::Status Input(UIInput&, std::shared_ptr<ResourceConfig>,
                     std::shared_ptr<ResourceConfig>*) override {
    // The test's server has no broker and must answer by itself; this text in the reply would show
    // that the call got through to the provider.
    return base::Status::Error("not reached");
  }
  base::Status ReadDataApply(std::shared_ptr<InstanceInfo>, std::shared_ptr<InstanceDiff> diff,
                             std::shared_ptr<InstanceState>* state) override {
    *state = std::make_shared<InstanceState>(records::MergeDiff(nullptr, diff.get()));
    return base::Status::OK();
  }
  base::Status ReadDataDiff(std::shared_ptr<InstanceInfo> info,
                            std::shared_ptr<ResourceConfig> config,
                            std::shared_ptr<InstanceDiff>* diff) override {
    // Passes a null state, so the attribute's Old value becomes "<no state>", which the test looks
    // for.
    return Diff(info, nullptr, config, diff);
  }
  base::Status Refresh(std::shared_ptr<InstanceInfo>, std::shared_ptr<InstanceState> state,
                       std::shared_ptr<InstanceState>* out) override {
    *out = state;
    return base::Status::OK();
  }
  std::vector<ResourceType> Resources() override { return {ResourceType{"r", true}}; }
  base::Status Stop() override { return base::Status::OK(); }
  ValidateResult Validate(std::shared_ptr<ResourceConfig> config) override {
    // Two errors, so that a lost or reordered entry shows in the reply.
    return {{Keys(config)}, {base::Status::Error("one"), base::Status::Error("two")}};
  }
  ValidateResult ValidateDataSource(std::string type, std::shared_ptr<ResourceConfig>) override {
    return {{"data source " + type}, {}};
  }
  ValidateResult ValidateResource(std::string type, std::shared_ptr<ResourceConfig>) override {
    return {{"resource " + type}, {}};
  }
};

// Serves `requests` (a whole request stream) with `server` and returns the
// reply stream.
std::string ServeBytes(const std::shared_ptr<serving::ServedObject>& server,
                       const std::string& requests) {
  auto pair = base::ConnPair();
  EXPECT_TRUE(pair.ok());
  base::Logger log{[](std::string_view) {}};
  std::unique_ptr<base::Conn> plugin_end = std::move(pair->first);
  // Serving runs on its own thread because this one plays the host. The lambda refers to locals,
  // so the thread must be joined before they go away.
  std::thread serving([&] { serving::ServeObject(*plugin_end, "Plugin", server, log); });
  // The cast is unchecked and relies on ConnPair returning FdConn ends; the descriptor is needed
  // to shut down one direction alone.
  auto* host_end = static_cast<base::FdConn*>(pair->second.get());
  // The whole request stream goes out before any reply is read. Shutting down the write half then
  // gives the server its end of input while replies can still come back.
  EXPECT_TRUE(host_end->Write(requests.data(), requests.size()).ok());
  ::shutdown(host_end->fd(), SHUT_WR);
  std::string replies;
  char buf[65536];
  for (;;) {
    base::Result<size_t> n = host_end->Read(buf, sizeof buf);
    // The loop ends when ServeObject ends its side of the connection, as plugin_end is not
    // destroyed until this function returns.
    if (!n.ok() || *n == 0) break;
    replies.append(buf, *n);
  }
  serving.join();
  return replies;
}

// The oracle's reading of a reply stream, one JSON value per reply.
std::vector<json> Decode(const std::string& replies, const std::string& service) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
  char path[] = "/tmp/vd-wire-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, replies.data(), replies.size()), static_cast<ssize_t>(replies.size()));
  ::close(fd);
  // Error output is merged in so that a failing oracle's message appears in the test failure.
  // Whatever a successful run prints must therefore be JSON, one value per line.
  const std::string cmd = std::string(VD_GOBCHECK) + " rpc-decode responses --service " + service +
                          " < " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads to the end before pclose, which waits for the process: an oracle blocked on a full pipe
  // would not exit.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  ::unlink(path);
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST(ProviderServerWireTest, AnswersEveryMethodOfTheHostsRequestStream) {
  const std::string requests = ReadFile(kFixtures + "provider-all-methods.requests.gob");
  ASSERT_FALSE(requests.empty());
  // The null broker is deliberate: it makes "Plugin.Input" fail in a known way, while the other
  // methods are answered from MirrorProvider.
  auto server =
      std::make_shared<ResourceProviderServer>(nullptr, std::make_shared<MirrorProvider>());
  std::vector<json> replies = Decode(ServeBytes(server, requests), "provider");
  // One reply for each of the fourteen operations of ResourceProvider.
  ASSERT_EQ(replies.size(), 14u);
  // Replies go out as calls finish; the oracle names each one.
  std::map<std::string, json> by_method;
  for (const json& r : replies) {
    // This Error belongs to the RPC reply header and must be empty even where the provider failed;
    // the provider's own errors are inside Body.
    EXPECT_EQ(r["Error"], "") << r.dump();
    by_method[r["ServiceMethod"]] = r["Body"];
  }
  EXPECT_EQ(by_method["Plugin.Input"]["Error"]["Message"], kNoBrokerText);
  EXPECT_EQ(by_method["Plugin.Validate"]["Errors"],
            json::parse(R"([{"Message":"one"},{"Message":"two"}])"));
  // rfind with position 0 tests for a prefix: a result of 0 means that the warning starts with
  // "resource ". The type that follows is left open.
  EXPECT_EQ(
      by_method["Plugin.ValidateResource"]["Warnings"][0].get<std::string>().rfind("resource ", 0),
      0u);
  EXPECT_EQ(by_method["Plugin.ValidateDataSource"]["Warnings"],
            json::parse(R"(["data source ostrelo_metric"])"));
  EXPECT_EQ(
      by_method["Plugin.Configure"]["Error"]["Message"].get<std::string>().rfind("configured: ", 0),
      0u);
  EXPECT_TRUE(by_method["Plugin.Diff"]["Diff"]["Attributes"].contains("seen"));
  // The error and the state of a half-finished apply must both survive the trip.
  EXPECT_EQ(by_method["Plugin.Apply"]["Error"]["Message"], "partial");
  EXPECT_TRUE(by_method["Plugin.Apply"]["State"].is_object());
  EXPECT_EQ(by_method["Plugin.ImportState"]["State"][0]["ID"], "space-42");
  EXPECT_EQ(by_method["Plugin.ImportState"]["State"][0]["Ephemeral"]["Type"], "ostrelo_space");
  // These two replies are bare lists, without the Error field that the other bodies checked here
  // have.
  EXPECT_EQ(by_method["Plugin.Resources"], json::parse(R"([{"Importable":true,"Name":"r"}])"));
  EXPECT_EQ(by_method["Plugin.DataSources"], json::parse(R"([{"Name":"d"}])"));
  EXPECT_EQ(by_method["Plugin.ReadDataDiff"]["Diff"]["Attributes"]["seen"]["Old"], "<no state>");
  EXPECT_TRUE(by_method["Plugin.ReadDataApply"]["State"].is_object());
  // Success is an Error field that is present and null, not a missing one.
  EXPECT_EQ(by_method["Plugin.Stop"], json::parse(R"({"Error":null})"));
}

// Gives "abc" only when both Id and Query were decoded as expected. Otherwise it still answers,
// with a different text, so a decoding mistake shows up as a wrong value in the reply.
class TokenInput : public UIInput {
 public:
  base::Result<std::string> Input(const InputOpts& opts) override {
    return std::string(opts.Id == "token" && opts.Query == "API token?" ? "abc" : "unexpected");
  }
};

class Lines : public UIOutput {
 public:
  void Output(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

TEST(UIInputServerWireTest, AnswersTheCallbackRequestsOfTheHostsClient) {
  auto output = std::make_shared<Lines>();
  auto server = std::make_shared<UIInputServer>(std::make_shared<TokenInput>(), output);
  std::vector<json> replies =
      Decode(ServeBytes(server, ReadFile(kFixtures + "ui-callback.requests.gob")), "ui");
  std::vector<json> expected;
  std::istringstream want(ReadFile(kFixtures + "ui-callback.responses.json"));
  for (std::string line; std::getline(want, line);) expected.push_back(json::parse(line));
  // Replies may arrive in any order, so they are sorted by sequence number before the comparison.
  // The expected file is not sorted here and has to be in that order already.
  auto by_seq = [](const json& a, const json& b) { return a["Seq"] < b["Seq"]; };
  std::sort(replies.begin(), replies.end(), by_seq);
  EXPECT_EQ(replies, expected);
  // The text is checked where it was received, since the server puts nothing about it into its
  // reply.
  EXPECT_EQ(output->lines, std::vector<std::string>{"Refreshing state..."});
}

}  // namespace
}  // namespace plugin
