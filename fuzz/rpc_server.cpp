// libFuzzer target for the RPC server's request reader: the input is the
// byte stream a host writes (request headers and argument values), served
// by rpc::Server with the services a plugin registers — "Plugin" with every
// provider method and its argument and reply records, "Control",
// "Dispenser", the host's "Plugin" input callback ("Input", "Output") under
// "UI" — whose methods answer with values built from their arguments, so
// decoded values are encoded again. Serving must end (the input runs out)
// with every call answered, and never crash, hang or leak.
//
// The gobcheck request fixtures (../shared/tools/gobcheck/fixtures/rpc/
// *.requests.gob) are the seed corpus; fuzz/run.sh adds them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/provider_records.h"
#include "records/records.h"
#include "base/conn.h"
#include "rpc/gob.h"
#include "rpc/server.h"

namespace {

using namespace plugin;  // the records, by the names the host gives them

// Reads the fuzz input in pieces of varying size (as a socket would deliver
// it) and throws the replies away.
class InputConn final : public base::Conn {
 public:
  explicit InputConn(std::string_view data) : data_(data) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || at_ == data_.size()) return size_t{0};
    // Piece sizes cycle so that values split across reads at every offset.
    const size_t piece = std::min({n, data_.size() - at_, size_t{1} + (reads_++ * 7) % 97});
    std::memcpy(buf, data_.data() + at_, piece);
    at_ += piece;
    return piece;
  }
  base::Status Write(const char*, size_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Status::Error("write on closed connection");
    return base::Status::OK();
  }
  base::Status Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    return base::Status::OK();
  }

 private:
  std::mutex mu_;
  const std::string_view data_;  // constant after construction
  size_t at_ = 0;                // guarded by mu_
  size_t reads_ = 0;             // guarded by mu_
  bool closed_ = false;          // guarded by mu_
};

std::shared_ptr<BasicError> ErrorIf(bool fail) {
  if (!fail) return nullptr;
  auto e = std::make_shared<BasicError>();
  e->Message = "fuzz: refused";
  return e;
}

template <class Arg, class Reply, class F>
void Add(rpc::Service& s, const char* name, F fn) {
  s.Method<Arg, Reply>(name, [fn](Arg& arg, Reply* reply) {
    fn(arg, reply);
    return base::Status::OK();
  });
}

rpc::Service PluginService() {
  rpc::Service s("Plugin");
  Add<ResourceProviderInputArgs, ResourceProviderInputResponse>(
      s, "Input", [](auto& a, auto* r) { r->Config = a.Config; });
  Add<ResourceProviderValidateArgs, ResourceProviderValidateResponse>(
      s, "Validate", [](auto& a, auto* r) {
        if (a.Config) r->Warnings = a.Config->ComputedKeys;
        r->Errors.push_back(ErrorIf(true));
      });
  Add<ResourceProviderValidateResourceArgs, ResourceProviderValidateResourceResponse>(
      s, "ValidateResource", [](auto& a, auto* r) { r->Warnings.push_back(a.Type); });
  Add<ResourceConfig, ResourceProviderConfigureResponse>(
      s, "Configure", [](auto& a, auto* r) { r->Error = ErrorIf(a.Config.has_value()); });
  Add<ResourceProviderApplyArgs, ResourceProviderApplyResponse>(s, "Apply", [](auto& a, auto* r) {
    r->State = a.State;
    r->Error = ErrorIf(a.Diff == nullptr);
  });
  Add<ResourceProviderDiffArgs, ResourceProviderDiffResponse>(s, "Diff", [](auto& a, auto* r) {
    if (a.State && a.State->Attributes) {
      r->Diff = std::make_shared<InstanceDiff>();
      auto& attrs = r->Diff->Attributes.emplace();
      for (const auto& [k, v] : *a.State->Attributes) {
        auto attr = std::make_shared<records::ResourceAttrDiff>();
        attr->Old = v;
        attrs[k] = attr;
      }
    }
  });
  Add<ResourceProviderRefreshArgs, ResourceProviderRefreshResponse>(
      s, "Refresh", [](auto& a, auto* r) { r->State = a.State; });
  Add<ResourceProviderImportStateArgs, ResourceProviderImportStateResponse>(
      s, "ImportState", [](auto& a, auto* r) {
        auto st = std::make_shared<InstanceState>();
        st->ID = a.Id;
        r->State.push_back(st);
      });
  Add<base::Value, std::vector<ResourceType>>(s, "Resources", [](auto&, auto* r) {
    r->push_back(ResourceType{"ostrelo_space", true});
  });
  Add<ResourceProviderValidateResourceArgs, ResourceProviderValidateResourceResponse>(
      s, "ValidateDataSource", [](auto& a, auto* r) { r->Warnings.push_back(a.Type); });
  Add<ResourceProviderReadDataDiffArgs, ResourceProviderReadDataDiffResponse>(
      s, "ReadDataDiff", [](auto& a, auto* r) { r->Error = ErrorIf(a.Config == nullptr); });
  Add<ResourceProviderReadDataApplyArgs, ResourceProviderReadDataApplyResponse>(
      s, "ReadDataApply", [](auto& a, auto* r) { r->Error = ErrorIf(a.Diff == nullptr); });
  Add<base::Value, std::vector<DataSource>>(s, "DataSources", [](auto&, auto*) {});
  Add<base::Value, ResourceProviderStopResponse>(s, "Stop", [](auto&, auto*) {});
  return s;
}

rpc::Server& TheServer() {
  static rpc::Server* server = [] {
    rpc::GobOptions options;
    options.max_message_size = 1 << 20;  // keeps runs small; the limit paths still run
    // Refused requests are logged; the lines would only slow the runs down.
    static auto* quiet = new base::Logger([](std::string_view) {});
    auto* s = new rpc::Server(options, quiet);
    static_cast<void>(s->Register(PluginService()));
    rpc::Service control("Control");
    control.Method<bool, rpc::Empty>("Quit", [](bool&, rpc::Empty*) { return base::Status::OK(); });
    static_cast<void>(s->Register(std::move(control)));
    rpc::Service dispenser("Dispenser");
    dispenser.Method<std::string, uint32_t>("Dispense", [](std::string& name, uint32_t* id) {
      if (name != "provider") return base::Status::Error("unknown plugin type: " + name);
      *id = 1;
      return base::Status::OK();
    });
    static_cast<void>(s->Register(std::move(dispenser)));
    rpc::Service ui("UI");
    ui.Method<InputOpts, UIInputInputResponse>("Input", [](InputOpts& o, UIInputInputResponse* r) {
      r->Value = o.Default;
      return base::Status::OK();
    });
    ui.Method<std::string, base::Value>(
        "Output", [](std::string&, base::Value*) { return base::Status::OK(); });
    static_cast<void>(s->Register(std::move(ui)));
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputConn conn(std::string_view(reinterpret_cast<const char*>(data), size));
  static_cast<void>(TheServer().ServeConn(conn));
  return 0;
}
