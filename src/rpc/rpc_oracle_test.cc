// The RPC server and client against the host's real library: the oracle's
// net/rpc client calls our server, and our client calls the oracle's
// server, one call at a time and many at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin/provider_records.h"
#include "rpc/client.h"
#include "rpc/gob_json/gob_json.h"
#include "rpc/rpc_testing.h"
#include "rpc/server.h"

namespace rpc {
namespace {

using namespace plugin;  // NOLINT: the provider records
using test::Gobcheck;
using test::RunCommand;

// Splits on newlines with getline, so the newline that ends the last line adds no empty entry:
// "a\nb\n" gives two lines and "" gives none. The tests rely on this when they compare the number
// of lines with the number of calls. A blank line in the middle is kept as an empty string and
// would upset that count.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A null config and a config whose map is absent both give no keys. The keys come out in the map's
// order, not in the order of the script: the script sends "token" before "bad_x", and the expected
// warnings list "bad_x" first.
std::vector<std::string> ConfigKeys(const std::shared_ptr<ResourceConfig>& c) {
  std::vector<std::string> keys;
  if (c && c->Config) {
    for (const auto& [k, v] : *c->Config) keys.push_back(k);
  }
  return keys;
}

// A one-shot gate: a call that waits for it proves that another call of
// the same stream ran meanwhile. The wait is bounded only so that a broken
// server fails the test instead of hanging it.
class Gate {
 public:
  // The flag is set under the mutex that Wait holds while testing it, so an Open between that test
  // and the sleep can't be missed. Nothing closes the gate again, so a Wait that comes after Open
  // returns at once.
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(mu_);
    // Returns the predicate's last value: true once the gate is open, false if it is still closed
    // after 30 seconds. The predicate also covers spurious wakeups and a gate opened before the
    // wait began.
    return cv_.wait_for(l, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Our server with a small provider-like service on a loopback listener.
class OurServer {
 public:
  // Registers every service before it starts the accept thread, so no connection can meet a
  // half-filled server. The handlers capture this, which ties them to the object's address and to
  // its gate and counter.
  explicit OurServer(GobOptions options = {}) : server_(options, &quiet_) {
    Service plugin("Plugin");
    plugin.Method<ResourceProviderValidateArgs, ResourceProviderValidateResponse>(
        "Validate", [this](ResourceProviderValidateArgs& a, ResourceProviderValidateResponse* r) {
          // For each key in turn: "wait" blocks until another call brings "release", and a timeout
          // turns the whole call into an error. Every key that gets past this leaves a warning,
          // and one that starts with "bad" adds an error too, so {token, bad_x} gives two warnings
          // and one error.
          for (const std::string& k : ConfigKeys(a.Config)) {
            if (k == "wait" && !gate_.Wait()) return base::Status::Error("no second call arrived");
            if (k == "release") gate_.Open();
            r->Warnings.push_back("warn:" + k);
            if (k.rfind("bad", 0) == 0) {
              r->Errors.push_back(std::make_shared<BasicError>(BasicError{"bad key: " + k}));
            }
          }
          return base::Status::OK();
        });
    plugin.Method<ResourceConfig, ResourceProviderConfigureResponse>(
        "Configure", [](ResourceConfig& c, ResourceProviderConfigureResponse* r) {
          // This failure travels inside the reply record while the call itself succeeds, so the
          // client prints an empty outer Error and a message within Reply. Plugin.Fail below
          // covers the other way, an error at the RPC level with no reply.
          if (c.Config && c.Config->count("fail")) {
            r->Error = std::make_shared<BasicError>(BasicError{"configure failed"});
          }
          return base::Status::OK();
        });
    plugin.Method<ResourceProviderDiffArgs, ResourceProviderDiffResponse>(
        "Diff", [](ResourceProviderDiffArgs& a, ResourceProviderDiffResponse* r) {
          r->Diff = std::make_shared<InstanceDiff>();
          // Makes the map present though empty. The loop dereferences it for each key, and a
          // config without keys must still give a map.
          r->Diff->Attributes.emplace();
          // One arm of the conditional is a temporary, so the whole expression yields a map by
          // value, a copy when the config is present. The range-for keeps that temporary alive for
          // the whole loop, so k and v stay valid.
          for (const auto& [k, v] :
               a.Config&& a.Config->Config ? *a.Config->Config : base::ValueMap()) {
            auto attr = std::make_shared<records::ResourceAttrDiff>();
            // New carries the text only for string values, and NewExtra carries the value whatever
            // its kind. For the scripted "n", a list, New is therefore "" while NewExtra holds the
            // list; for "name" both say "x".
            attr->New = v.is_string() ? v.AsString() : "";
            attr->NewExtra = v;
            (*r->Diff->Attributes)[k] = attr;
          }
          // Echoes the caller's Meta, which shows that the nested values of the state survive the
          // trip in both directions.
          if (a.State) r->Diff->Meta = a.State->Meta;
          return base::Status::OK();
        });
    plugin.Method<base::Value, std::vector<ResourceType>>(
        "Resources", [](base::Value&, std::vector<ResourceType>* r) {
          *r = {{"a", false}, {"b", true}};
          return base::Status::OK();
        });
    // Leaves the reply as it was constructed, so the client sees a null Error pointer in an
    // otherwise successful answer.
    plugin.Method<base::Value, ResourceProviderStopResponse>(
        "Stop", [](base::Value&, ResourceProviderStopResponse*) { return base::Status::OK(); });
    plugin.Method<base::Value, Empty>(
        "Fail", [](base::Value&, Empty*) { return base::Status::Error("method failed"); });
    EXPECT_TRUE(server_.Register(std::move(plugin)).ok());
    Service dispenser("Dispenser");
    // Only an accepted name takes an id, since the check comes before the increment: "provider",
    // "other", "provider" in sequence give 1, an error, and 2. The counter is atomic because calls
    // on one stream may run side by side.
    dispenser.Method<std::string, uint32_t>("Dispense", [this](std::string& name, uint32_t* id) {
      if (name != "provider") return base::Status::Error("unknown plugin type: " + name);
      *id = ++dispensed_;
      return base::Status::OK();
    });
    EXPECT_TRUE(server_.Register(std::move(dispenser)).ok());
    Service control("Control");
    control.Method<bool, Empty>("Quit", [](bool&, Empty*) { return base::Status::OK(); });
    EXPECT_TRUE(server_.Register(std::move(control)).ok());
    // Serves connections one after another: the next Accept comes only after ServeConn has
    // returned. A null connection from Accept ends the loop.
    thread_ = std::thread([this] {
      while (auto conn = listener_.Accept()) {
        // Tested after Accept, so the destructor's wake-up connection is dropped rather than
        // served.
        if (stopping_) break;
        (void)server_.ServeConn(*conn);
      }
    });
  }
  ~OurServer() {
    // The flag must be set before the dial below. Otherwise the loop could accept the last
    // connection, find the flag still false, serve it and then block in Accept again, and the join
    // would not return.
    stopping_ = true;
    // Wake the accept loop with one last connection.
    (void)base::DialTcp(listener_.Address().c_str());
    // The thread uses the listener, the server and the flag, so it has to end before the members
    // are destroyed. If a connection is still being served, this waits until ServeConn is done
    // with it.
    thread_.join();
  }
  std::string Address() const { return listener_.Address(); }

 private:
  // The order of the members matters: server_ is given the address of quiet_ in the constructor,
  // so quiet_ is declared first, which also makes it outlive server_.
  test::Listener listener_;
  base::Logger quiet_{[](std::string_view) {}};  // refused requests are logged here
  Server server_;
  Gate gate_;
  std::atomic<uint32_t> dispensed_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One JSON call per line, each paired by position with an entry of kServerReplies, so a line added
// here needs its reply at the same index there. The order of the Dispense calls matters as well,
// because the ids they receive count up.
const char kServerScript[] =
    R"({"Method":"Plugin.Validate","Arg":{"Config":{"Config":{"token":{"string":"abc"},"bad_x":{"int":1}}}}}
{"Method":"Plugin.Configure","Arg":{"Config":{"fail":{"bool":true}}}}
{"Method":"Plugin.Configure","Arg":{"Config":{}}}
{"Method":"Plugin.Diff","Arg":{"Config":{"Config":{"name":{"string":"x"},"n":{"[]interface {}":[{"int64":-1}]}}},"State":{"Meta":{"schema_version":{"string":"1"}}}}}
{"Method":"Plugin.Resources","Arg":null}
{"Method":"Plugin.Stop","Arg":null}
{"Method":"Plugin.Fail","Arg":null,"ArgType":"interface{}","ReplyType":"struct{}"}
{"Method":"Plugin.Nope","Arg":"x","ArgType":"string","ReplyType":"interface{}"}
{"Method":"Nope.Validate","Arg":"x","ArgType":"string","ReplyType":"interface{}"}
{"Method":"Plugin","Arg":"x","ArgType":"string","ReplyType":"interface{}"}
{"Method":"Plugin.Validate","Arg":"x","ArgType":"string"}
{"Method":"Dispenser.Dispense","Arg":"provider","ArgType":"string","ReplyType":"uint32"}
{"Method":"Dispenser.Dispense","Arg":"other","ArgType":"string","ReplyType":"uint32"}
{"Method":"Dispenser.Dispense","Arg":"provider","ArgType":"string","ReplyType":"uint32"}
{"Method":"Control.Quit","Arg":true,"ArgType":"bool","ReplyType":"struct{}"}
)";

// The exact lines rpc-call prints, compared as whole strings, so the wording of the server's
// errors is part of the check. A failed call shows its message in Error and null as Reply. Entries
// 11 and 13 are the two successful dispenses, which the concurrent test picks out by index.
const char* const kServerReplies[] = {
    R"({"Error":"","Method":"Plugin.Validate","Reply":{"Errors":[{"Message":"bad key: bad_x"}],"Warnings":["warn:bad_x","warn:token"]}})",
    R"({"Error":"","Method":"Plugin.Configure","Reply":{"Error":{"Message":"configure failed"}}})",
    R"({"Error":"","Method":"Plugin.Configure","Reply":{"Error":null}})",
    R"({"Error":"","Method":"Plugin.Diff","Reply":{"Diff":{"Attributes":{"n":{"New":"","NewComputed":false,"NewExtra":{"[]interface {}":[{"int64":-1}]},"NewRemoved":false,"Old":"","RequiresNew":false,"Sensitive":false,"Type":0},"name":{"New":"x","NewComputed":false,"NewExtra":{"string":"x"},"NewRemoved":false,"Old":"","RequiresNew":false,"Sensitive":false,"Type":0}},"Destroy":false,"DestroyDeposed":false,"DestroyTainted":false,"Meta":{"schema_version":{"string":"1"}}},"Error":null}})",
    R"({"Error":"","Method":"Plugin.Resources","Reply":[{"Importable":false,"Name":"a"},{"Importable":true,"Name":"b"}]})",
    R"({"Error":"","Method":"Plugin.Stop","Reply":{"Error":null}})",
    R"({"Error":"method failed","Method":"Plugin.Fail","Reply":null})",
    R"({"Error":"rpc: can't find method Plugin.Nope","Method":"Plugin.Nope","Reply":null})",
    R"({"Error":"rpc: can't find service Nope.Validate","Method":"Nope.Validate","Reply":null})",
    R"({"Error":"rpc: service/method request ill-formed: Plugin","Method":"Plugin","Reply":null})",
    R"({"Error":"gob: type mismatch in decoder: want struct type records.ResourceProviderValidateArgs; got non-struct","Method":"Plugin.Validate","Reply":null})",
    R"({"Error":"","Method":"Dispenser.Dispense","Reply":1})",
    R"({"Error":"unknown plugin type: other","Method":"Dispenser.Dispense","Reply":null})",
    R"({"Error":"","Method":"Dispenser.Dispense","Reply":2})",
    R"({"Error":"","Method":"Control.Quit","Reply":{}})",
};

TEST(OurServer, AnswersTheHostsClientOneCallAtATime) {
  OurServer server;
  test::RunResult r = RunCommand(
      Gobcheck() + " rpc-call --addr " + server.Address() + " --service provider", kServerScript);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  // Fatal on a mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(lines.size(), std::size(kServerReplies)) << r.out << r.err;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], kServerReplies[i]) << i;
}

TEST(OurServer, AnswersCallsInFlightTogether) {
  OurServer server;
  // The first call waits until the last has run: the server must run them
  // side by side and answer them out of order; the client matches by Seq.
  std::string script =
      R"({"Method":"Plugin.Validate","Arg":{"Config":{"Config":{"wait":null}}}})"
      "\n" +
      std::string(kServerScript) +
      R"({"Method":"Plugin.Validate","Arg":{"Config":{"Config":{"release":null}}}})"
      "\n";
  test::RunResult r = RunCommand(
      Gobcheck() + " rpc-call --concurrent --addr " + server.Address() + " --service provider",
      script);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  // The two extra lines are the "wait" call put in front of the script and the "release" call put
  // after it.
  ASSERT_EQ(lines.size(), std::size(kServerReplies) + 2) << r.out << r.err;
  // The warning is added only after the gate has opened; a wait that timed out would show an error
  // and a null reply here. The line comes first although its call finished late, so the output is
  // expected in script order, not in order of completion.
  EXPECT_EQ(
      lines.front(),
      R"({"Error":"","Method":"Plugin.Validate","Reply":{"Errors":[],"Warnings":["warn:wait"]}})");
  EXPECT_EQ(
      lines.back(),
      R"({"Error":"","Method":"Plugin.Validate","Reply":{"Errors":[],"Warnings":["warn:release"]}})");
  // The two dispenses run side by side too, so which gets 1 and which 2 is
  // open; everything else is fixed.
  std::vector<std::string> dispensed;
  for (size_t i = 0; i < std::size(kServerReplies); ++i) {
    // Only the two successful dispenses have a bare 1 or 2 as their whole reply. The refused one
    // has a null reply and is compared in place like the rest.
    if (lines[i + 1].find("\"Reply\":1}") != std::string::npos ||
        lines[i + 1].find("\"Reply\":2}") != std::string::npos) {
      dispensed.push_back(lines[i + 1]);
      continue;
    }
    EXPECT_EQ(lines[i + 1], kServerReplies[i]) << i;
  }
  // The two lines differ only in the id, so sorting puts the one with 1 first, whichever call
  // received it.
  std::sort(dispensed.begin(), dispensed.end());
  EXPECT_EQ(dispensed, (std::vector<std::string>{kServerReplies[11], kServerReplies[13]}));
}

// The host's client sending a request over our server's limit: its call
// ends (it is not left writing into a stream nobody reads), and the next
// connection is served as usual.
TEST(OurServer, EndsTheHostsCallThatSendsTooMuch) {
  GobOptions small;
  // A limit of 1 MiB against a string of 4 MiB, so the argument is over the limit whatever the
  // encoding adds. The ordinary script used afterwards stays far below it.
  small.max_message_size = 1 << 20;
  OurServer server(small);
  const std::string big(4 << 20, 'x');
  const std::string script = R"({"Method":"Plugin.Validate","Arg":{"Config":{"Config":{"k":{"string":")" +
                             big + "\"}}}}}\n";
  test::RunResult r =
      RunCommand(Gobcheck() + " rpc-call --timeout 20s --addr " + server.Address() +
                     " --service provider",
                 script);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  // Tells a call that was ended from one that merely ran into the client's own 20 second timeout.
  EXPECT_EQ(r.err.find("no reply within"), std::string::npos) << r.err;
  EXPECT_EQ(SplitLines(r.out).size(), 1u) << r.out;
  // The single line printed must carry an error; an empty one would mean that the oversized call
  // had succeeded.
  EXPECT_EQ(r.out.find(R"("Error":"")"), std::string::npos) << r.out;
  // Uses the same server object, so this also shows that ServeConn returned for the refused stream
  // and the accept loop moved on.
  r = RunCommand(Gobcheck() + " rpc-call --addr " + server.Address() + " --service provider",
                 kServerScript);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SplitLines(r.out).size(), std::size(kServerReplies)) << r.out;
}

// The oracle's server, started for one test.
class OracleServer {
 public:
  explicit OracleServer(const std::string& service)
      : child_({Gobcheck(), "rpc-serve", "--addr", "127.0.0.1:0", "--service", service,
                "--lifetime", "120s"}) {
    std::string line = child_.ReadLine();
    const std::string prefix = "listening ";
    if (line.rfind(prefix, 0) == 0) address_ = line.substr(prefix.size());
  }
  const std::string& Address() const { return address_; }

 private:
  test::Child child_;
  std::string address_;
};

// One call in two forms: the JSON text that goes into a script for the host's client, and a
// function that makes the same call with ours. Both start from the same arg, so their output lines
// can be compared directly. Empty type names are left out of the script.
struct ScriptCall {
  std::string method;
  std::string arg;  // JSON of the argument
  std::string arg_type;
  std::string reply_type;
  // Calls the method with our client; returns rpc-call's line for it.
  std::function<std::string(Client&, const ScriptCall&)> call;
};

// Must match rpc-call's output byte for byte, including the order of the keys. The reply is
// already JSON and goes in as it is, while the message and method are quoted and escaped. On
// failure the reply is ignored and null is written.
std::string Line(const std::string& method, const base::Status& st, const std::string& reply) {
  std::string line = "{\"Error\":";
  EXPECT_TRUE(AppendJsonString(st.message(), &line).ok());
  line += ",\"Method\":";
  EXPECT_TRUE(AppendJsonString(method, &line).ok());
  return line + ",\"Reply\":" + (st.ok() ? reply : "null") + "}";
}

// The concurrent test runs this on many threads with one client, so everything else it writes is
// local. An argument that does not parse is reported, but the call is still made. The reply
// becomes JSON only on success, because Line prints null otherwise.
template <class Arg, class Reply>
std::string Call(Client& client, const ScriptCall& c) {
  Arg arg;
  base::Status parsed = FromJson(c.arg, &arg);
  EXPECT_TRUE(parsed.ok()) << c.method << ": " << parsed.message();
  Reply reply;
  base::Status st = client.Call(c.method, arg, &reply);
  std::string json;
  if (st.ok()) {
    EXPECT_TRUE(ToJson(reply, &json).ok());
  }
  return Line(c.method, st, json);
}

// Binds the C++ types at compile time and stores the result behind one function signature, so
// calls with different argument and reply types fit in one vector.
template <class Arg, class Reply>
ScriptCall Make(std::string method, std::string arg, std::string arg_type = "",
                std::string reply_type = "") {
  return ScriptCall{std::move(method), std::move(arg), std::move(arg_type), std::move(reply_type),
                    &Call<Arg, Reply>};
}

std::vector<ScriptCall> ProviderCalls() {
  // These fragments are spliced into the arguments below, so each must be complete JSON on a
  // single line: Script writes one call per line.
  const std::string info =
      R"({"Id":"ostrelo_space.main","ModulePath":["root"],"Type":"ostrelo_space"})";
  const std::string state =
      R"({"ID":"s-1","Attributes":{"id":"s-1","name":"old","gone":"x"},"Meta":{"schema_version":{"string":"1"}},"Ephemeral":{"Type":"t"}})";
  // Dynamic values name their Go type as the only key, as in {"int":5} or {"float64":0.5}, so a
  // change of type on the way shows up in the comparison. The "tags" entry nests a map within a
  // list to cover recursion.
  const std::string config =
      R"({"ComputedKeys":["c"],"Config":{"name":{"string":"new"},"force_size":{"int":5},"secret_token":{"string":"t"},"c":{"string":"74D93920-ED26-11E3-AC10-0800200C9A66"},"tags":{"[]interface {}":[{"string":"a"},{"map[string]interface {}":{"k":{"float64":0.5}}}]}}})";
  // The int64 in Meta, 600000000000, does not fit in 32 bits, so a narrowed integer would be
  // noticed.
  const std::string diff =
      R"({"Attributes":{"name":{"Old":"old","New":"new"},"c":{"NewComputed":true},"gone":{"Old":"x","NewRemoved":true}},"Meta":{"k":{"int64":600000000000}}})";
  // Results are matched to the reference by position in this list. Several methods appear twice,
  // the second time with less in the argument, such as Diff without a Config, Apply without a
  // State or ImportState without an Id, so that absent fields are exercised too.
  return {
      Make<base::Value, std::vector<ResourceType>>("Plugin.Resources", "null"),
      Make<base::Value, std::vector<DataSource>>("Plugin.DataSources", "null"),
      Make<ResourceProviderValidateArgs, ResourceProviderValidateResponse>(
          "Plugin.Validate",
          R"({"Config":{"Config":{"token":{"string":"abc"},"bad_x":{"int":1}}}})"),
      Make<ResourceProviderValidateResourceArgs, ResourceProviderValidateResourceResponse>(
          "Plugin.ValidateResource", R"({"Type":"ostrelo_space","Config":)" + config + "}"),
      Make<ResourceProviderValidateResourceArgs, ResourceProviderValidateResourceResponse>(
          "Plugin.ValidateDataSource", R"({"Type":"ostrelo_metric","Config":)" + config + "}"),
      Make<ResourceConfig, ResourceProviderConfigureResponse>("Plugin.Configure", config),
      Make<ResourceConfig, ResourceProviderConfigureResponse>(
          "Plugin.Configure", R"({"Config":{"fail":{"bool":true}}})"),
      Make<ResourceProviderDiffArgs, ResourceProviderDiffResponse>(
          "Plugin.Diff",
          R"({"Info":)" + info + R"(,"State":)" + state + R"(,"Config":)" + config + "}"),
      Make<ResourceProviderDiffArgs, ResourceProviderDiffResponse>(
          "Plugin.Diff", R"({"Info":)" + info + R"(,"State":)" + state + "}"),
      Make<ResourceProviderReadDataDiffArgs, ResourceProviderReadDataDiffResponse>(
          "Plugin.ReadDataDiff", R"({"Info":)" + info + R"(,"Config":)" + config + "}"),
      Make<ResourceProviderApplyArgs, ResourceProviderApplyResponse>(
          "Plugin.Apply",
          R"({"Info":)" + info + R"(,"State":)" + state + R"(,"Diff":)" + diff + "}"),
      Make<ResourceProviderApplyArgs, ResourceProviderApplyResponse>(
          "Plugin.Apply", R"({"Info":)" + info + R"(,"Diff":{"Attributes":{"fail":{"New":"1"}}}})"),
      Make<ResourceProviderReadDataApplyArgs, ResourceProviderReadDataApplyResponse>(
          "Plugin.ReadDataApply", R"({"Info":)" + info + R"(,"Diff":)" + diff + "}"),
      Make<ResourceProviderRefreshArgs, ResourceProviderRefreshResponse>(
          "Plugin.Refresh", R"({"Info":)" + info + R"(,"State":)" + state + "}"),
      Make<ResourceProviderRefreshArgs, ResourceProviderRefreshResponse>(
          "Plugin.Refresh", R"({"Info":)" + info + R"(,"State":{"ID":"gone"}})"),
      Make<ResourceProviderImportStateArgs, ResourceProviderImportStateResponse>(
          "Plugin.ImportState", R"({"Info":)" + info + R"(,"Id":"a,b"})"),
      Make<ResourceProviderImportStateArgs, ResourceProviderImportStateResponse>(
          "Plugin.ImportState", R"({"Info":)" + info + "}"),
      Make<ResourceProviderInputArgs, ResourceProviderInputResponse>(
          "Plugin.Input", R"({"InputId":0,"Config":)" + config + "}"),
      Make<base::Value, ResourceProviderStopResponse>("Plugin.Stop", "null"),
      // Failures at the RPC level.
      Make<ResourceProviderDiffArgs, ResourceProviderDiffResponse>("Plugin.Diff",
                                                                   R"({"Info":{"Id":"rpcerror"}})"),
      Make<std::string, base::Value>("Plugin.Nope", R"("x")", "string", "interface{}"),
      Make<std::string, base::Value>("Nope.Diff", R"("x")", "string", "interface{}"),
      // Replies that take a while, so that concurrent replies come out of order.
      Make<ResourceProviderValidateArgs, ResourceProviderValidateResponse>(
          "Plugin.Validate", R"({"Config":{"Config":{"sleep:200":{"string":"z"}}}})"),
  };
}

std::string Script(const std::vector<ScriptCall>& calls) {
  std::string script;
  for (const ScriptCall& c : calls) {
    // The argument is already JSON, but the method and type names are put between quotes without
    // escaping, so they must not contain quotes or backslashes.
    script += "{\"Method\":\"" + c.method + "\",\"Arg\":" + c.arg;
    if (!c.arg_type.empty()) script += ",\"ArgType\":\"" + c.arg_type + "\"";
    if (!c.reply_type.empty()) script += ",\"ReplyType\":\"" + c.reply_type + "\"";
    script += "}\n";
  }
  return script;
}

// What the host's own client gets from the oracle's server: the reference.
std::vector<std::string> Reference(const std::vector<ScriptCall>& calls) {
  // A server of its own, separate from the one our client will call, so nothing the reference run
  // leaves behind can affect the results under test.
  OracleServer server("provider");
  test::RunResult r = RunCommand(
      Gobcheck() + " rpc-call --addr " + server.Address() + " --service provider", Script(calls));
  EXPECT_EQ(r.status, 0) << r.err;
  return SplitLines(r.out);
}

TEST(OurClient, DrivesTheHostsServerThroughEveryProviderMethod) {
  std::vector<ScriptCall> calls = ProviderCalls();
  std::vector<std::string> reference = Reference(calls);
  ASSERT_EQ(reference.size(), calls.size());
  OracleServer server("provider");
  ASSERT_FALSE(server.Address().empty());
  auto conn = base::DialTcp(server.Address().c_str());
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  Client client(std::move(conn).value());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].call(client, calls[i]), reference[i]);
  }
  // Repeats the failing Diff from the list with arguments built in C++. The printed lines carry
  // only the message; this also checks that the status counts as an error sent by the server
  // rather than one of the connection.
  base::Status rpc_error;
  ResourceProviderDiffResponse reply;
  ResourceProviderDiffArgs args;
  args.Info = std::make_shared<InstanceInfo>();
  args.Info->Id = "rpcerror";
  rpc_error = client.Call("Plugin.Diff", args, &reply);
  EXPECT_EQ(rpc_error.message(), "rpcerror in Plugin.Diff argument");
  EXPECT_TRUE(IsServerError(rpc_error));
}

TEST(OurClient, MatchesConcurrentRepliesBySequenceNumber) {
  std::vector<ScriptCall> calls = ProviderCalls();
  std::vector<std::string> reference = Reference(calls);
  ASSERT_EQ(reference.size(), calls.size());
  OracleServer server("provider");
  auto conn = base::DialTcp(server.Address().c_str());
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  Client client(std::move(conn).value());
  // Each call three times from its own thread; the slow ones finish last.
  std::vector<std::string> got(calls.size() * 3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of got, which is never resized, so no lock is needed. Slot i holds call i %
    // calls.size(): with 23 calls, slots 2, 25 and 48 are the same call.
    threads.emplace_back([&, i] {
      const ScriptCall& c = calls[i % calls.size()];
      got[i] = c.call(client, c);
    });
  }
  // All threads must be joined before got is read, and before the client and the lists they refer
  // to go out of scope.
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], reference[i % calls.size()]) << i;
}

TEST(OurClient, CallsTheControlAndInputServices) {
  OracleServer control("control");
  auto conn = base::DialTcp(control.Address().c_str());
  ASSERT_TRUE(conn.ok());
  Client client(std::move(conn).value());
  uint32_t id = 0;
  ASSERT_TRUE(client.Call("Dispenser.Dispense", std::string("provider"), &id).ok());
  EXPECT_EQ(id, 1u);
  // The refused name must not use up an id: the next successful dispense below gets 2, not 3.
  base::Status st = client.Call("Dispenser.Dispense", std::string("nope"), &id);
  EXPECT_EQ(st.message(), "unknown plugin type: nope");
  ASSERT_TRUE(client.Call("Dispenser.Dispense", std::string("provider"), &id).ok());
  EXPECT_EQ(id, 2u);
  Empty quit;
  EXPECT_TRUE(client.Call("Control.Quit", true, &quit).ok());

  // The input service needs another oracle process, since each one is started for a single named
  // service.
  OracleServer ui("ui");
  auto ui_conn = base::DialTcp(ui.Address().c_str());
  ASSERT_TRUE(ui_conn.ok());
  Client ui_client(std::move(ui_conn).value());
  UIInputInputResponse answer;
  ASSERT_TRUE(ui_client.Call("Plugin.Input", InputOpts{"token", "Token?", "", ""}, &answer).ok());
  EXPECT_EQ(answer.Value, "answer:token");
  // The refusal arrives in the reply's Error field while the call itself succeeds, so the status
  // is ok and the pointer has to be checked before its message is read.
  ASSERT_TRUE(ui_client.Call("Plugin.Input", InputOpts{"bad", "", "", ""}, &answer).ok());
  ASSERT_NE(answer.Error, nullptr);
  EXPECT_EQ(answer.Error->Message, "input refused: bad");
  // Starts with a value on purpose: the method returns nil, and the client must turn that into an
  // absent value instead of leaving the old one in place.
  base::Value output = base::Value("not reset");
  ASSERT_TRUE(ui_client.Call("Plugin.Output", std::string("hello"), &output).ok());
  EXPECT_TRUE(output.is_absent());
}

}  // namespace
}  // namespace rpc
