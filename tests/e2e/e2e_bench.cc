// The whole system's costs, measured from outside the plugin:
//
//   BM_PluginDiffChart/N   one "Plugin.Diff" round trip through the built
//       plugin for an ostrelo_space_chart with N stream blocks: the plan of
//       a new chart (no prior state), which is what every chart of a first
//       plan costs and whose diff carries every attribute of every stream.
//       Counters median_us and p99_us over the 500 calls of a run.
//
//   BM_EchoDiffChartReply/N   the same round trip through the echo plugin
//       with a reply of the same attributes and texts and no schema work:
//       what moving the plan's answer costs. Same counters.
//
//   BM_DevhostLifecycle1000/latency_ms:L   the built devhost running plan,
//       apply and destroy (three processes, each starting its own plugin)
//       of 1,000 resources — 10 spaces with 99 charts each — against the
//       stand-in service answering every API request after L ms, at
//       devhost's default parallelism of 10. Counters:
//         plugin_cpu_s_per_1000_ops  user + system CPU seconds of the three
//             plugin processes (from the kernel's accounting when each ends,
//             see plugin_cpu_meter.cc) per 1,000 resource operations, where
//             the operations are the 1,000 creates and the 1,000 deletes
//             (the plans and reads around them are in the CPU time but not
//             counted as operations);
//         service_requests  the API requests the service answered;
//         wall_s  the wall time of plan + apply + destroy, and
//             plan_wall_s, apply_wall_s, destroy_wall_s of each;
//         devhost_cpu_s  the CPU seconds of the three devhost processes;
//         service_cpu_s  the CPU seconds of this process, nearly all of it
//             the stand-in service's;
//       and, when L > 0:
//         wall_over_ideal  wall_s over 2 x (1,000 x L / 10): one round of
//             1,000 resources at parallelism 10 for each of the two phases
//             that touch the service (apply and destroy; plan starts from an
//             empty state and sends nothing);
//         wall_over_request_ideal  wall_s over service_requests x L / 10,
//             the true lower bound, since a resource operation costs more
//             than one request (a create and its confirming read; a read,
//             the delete and the read that confirms it is gone).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "devhost_config_testing.h"
#include "host/child_process.h"
#include "host/plugin_process.h"
#include "ostrelo-sandbox/server.h"
#include "plugin/basic_error.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kEmail[] = "bench@example.com";
constexpr char kToken[] = "bench-token";

// --- BM_PluginDiffChart

records::ResourceConfig ChartConfig(int streams) {
  base::MapList list;
  for (int i = 0; i < streams; ++i) {
    list.push_back(base::ValueMap{{"metric", "web.cpu." + std::to_string(i)},
                                  {"source", "*"},
                                  {"group_function", "average"},
                                  {"color", "#ff0000"},
                                  {"min", 0.0},
                                  {"max", 100.0}});
  }
  base::ValueMap m{{"space_id", 1}, {"name", "CPU"},      {"type", "line"},           {"min", 0.0},
                   {"max", 100.0},  {"label", "percent"}, {"stream", std::move(list)}};
  records::ResourceConfig c;
  c.Raw = m;
  c.Config = std::move(m);
  return c;
}

// A started plugin executable and its provider, configured for the bench
// account when `configure` is set. On a failure `error` says why.
struct StartedProvider {
  std::unique_ptr<host::PluginProcess> plugin;
  std::unique_ptr<host::ProviderClient> provider;
  std::string error;

  void Stop() {
    provider.reset();
    if (plugin != nullptr) plugin->Stop();
  }
};

StartedProvider StartProvider(const std::string& exe, bool configure) {
  StartedProvider out;
  host::StartOptions start;
  // Planning sends nothing to the service; the address only has to be valid.
  start.env = {"OSTRELO_API_URL=http://127.0.0.1:9/v1/"};
  auto plugin = host::PluginProcess::Start(exe, start);
  if (!plugin.ok()) {
    out.error = plugin.status().message();
    return out;
  }
  out.plugin = std::move(*plugin);
  auto provider = out.plugin->DispenseProvider();
  if (!provider.ok()) {
    out.error = provider.status().message();
    return out;
  }
  out.provider = std::move(*provider);
  if (!configure) return out;
  records::ResourceConfig settings;
  settings.Config = base::ValueMap{{"email", kEmail}, {"token", kToken}};
  settings.Raw = settings.Config;
  auto configured = out.provider->Configure(settings);
  if (!configured.ok() || !plugin::Error(configured->Error).ok()) {
    out.error = "Plugin.Configure failed";
  }
  return out;
}

// Times 500 "Plugin.Diff" calls of `config` for `info` (after 20 to warm
// up) into the median_us and p99_us counters; false when a call fails.
bool TimeDiffs(benchmark::State& state, host::ProviderClient& provider,
               const records::InstanceInfo& info, const records::ResourceConfig& config) {
  for (int i = 0; i < 20; ++i) {
    auto reply = provider.Diff(&info, nullptr, &config);
    if (!reply.ok() || reply->Diff == nullptr) return false;
  }
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reply = provider.Diff(&info, nullptr, &config);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!reply.ok() || reply->Diff == nullptr) return false;
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  return true;
}

records::InstanceInfo ChartInfo() {
  records::InstanceInfo info;
  info.Id = "ostrelo_space_chart.cpu";
  info.Type = "ostrelo_space_chart";
  return info;
}

void BM_PluginDiffChart(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  StartedProvider p = StartProvider(VD_PLUGIN_EXE, true);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const records::ResourceConfig config = ChartConfig(streams);
  const records::InstanceInfo info = ChartInfo();

  // Check that the plan is the full one.
  auto reply = p.provider->Diff(&info, nullptr, &config);
  if (!reply.ok() || reply->Diff == nullptr || !reply->Diff->Attributes ||
      reply->Diff->Attributes->count("stream.#") == 0 ||
      reply->Diff->Attributes->at("stream.#")->New != std::to_string(streams)) {
    state.SkipWithError("Plugin.Diff did not plan the chart");
    return;
  }
  if (!TimeDiffs(state, *p.provider, info, config)) state.SkipWithError("Plugin.Diff failed");
  p.Stop();
}
BENCHMARK(BM_PluginDiffChart)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

// --- BM_EchoDiffChartReply

// The echo plugin's "Plugin.Diff" carrying the plan of a new chart with N
// streams: the same serving code and a reply with the same attribute keys
// and new texts, made with no schema work. The plugin's plan of the chart is
// taken once; the echo provider plans one attribute per configured text, so
// the configuration holds each planned key with its new text ("-" for an
// empty one). Counters as for BM_PluginDiffChart.
void BM_EchoDiffChartReply(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const records::InstanceInfo info = ChartInfo();
  records::ResourceConfig echoed;
  {
    StartedProvider p = StartProvider(VD_PLUGIN_EXE, true);
    if (!p.error.empty()) {
      state.SkipWithError(p.error.c_str());
      return;
    }
    const records::ResourceConfig config = ChartConfig(streams);
    auto reply = p.provider->Diff(&info, nullptr, &config);
    if (!reply.ok() || reply->Diff == nullptr || !reply->Diff->Attributes) {
      state.SkipWithError("Plugin.Diff did not plan the chart");
      return;
    }
    base::ValueMap texts;
    for (const auto& [key, attr] : *reply->Diff->Attributes) {
      texts.emplace(key, attr == nullptr || attr->New.empty() ? std::string("-") : attr->New);
    }
    echoed.Config = std::move(texts);
    p.Stop();
  }
  StartedProvider echo = StartProvider(VD_ECHO_PLUGIN_EXE, false);
  if (!echo.error.empty()) {
    state.SkipWithError(echo.error.c_str());
    return;
  }
  if (!TimeDiffs(state, *echo.provider, info, echoed)) state.SkipWithError("echo Diff failed");
  echo.Stop();
}
BENCHMARK(BM_EchoDiffChartReply)->Arg(100)->Iterations(500)->Unit(benchmark::kMicrosecond);

// --- BM_DevhostLifecycle1000

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// User + system CPU seconds of `who` (RUSAGE_SELF or RUSAGE_CHILDREN).
double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// The sum of the CPU seconds the meter recorded, and how many plugins ended.
std::pair<double, int> MeteredCpu(const std::string& path) {
  std::istringstream lines(ReadFile(path));
  double total = 0;
  int n = 0;
  int pid = 0;
  int status = 0;
  double user = 0;
  double sys = 0;
  while (lines >> pid >> user >> sys >> status) {
    total += user + sys;
    ++n;
  }
  return {total, n};
}

struct Run {
  int status = -1;
  std::string err;
};

Run Devhost(const std::vector<std::string>& env, std::vector<std::string> args) {
  host::SpawnOptions spawn;
  spawn.args = std::move(args);
  auto child = host::ChildProcess::Spawn(VD_DEVHOST_EXE, env, spawn);
  if (!child.ok()) return Run{-1, child.status().message()};
  const std::optional<int> status = (*child)->Wait(300s);
  if (!status) (*child)->Kill();
  (*child)->Stderr().WaitForEnd(10s);
  return Run{status.value_or(-1), (*child)->Stderr().Text()};
}

void BM_DevhostLifecycle1000(benchmark::State& state) {
  constexpr int kSpaces = 10;
  constexpr int kChartsPerSpace = 99;
  constexpr int kResources = kSpaces * (1 + kChartsPerSpace);
  constexpr int kParallelism = 10;
  const int latency_ms = static_cast<int>(state.range(0));

  sandbox::Options options;
  options.email = kEmail;
  options.token = kToken;
  options.latency_ms = latency_ms;
  sandbox::Sandbox service(options);
  std::string error;
  const int port = service.Start(&error);
  if (port <= 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  httplib::Client admin("127.0.0.1", port);

  std::string dir = "/tmp/e2e-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string config = dir + "/config.json";
  const std::string meter_out = dir + "/plugin-cpu.txt";
  std::ofstream(config) << SpacesWithCharts(kSpaces, kChartsPerSpace);

  std::vector<std::string> env = host::CurrentEnvironment();
  host::SetEnv(&env, "OSTRELO_API_URL", "http://127.0.0.1:" + std::to_string(port) + "/v1/");
  host::SetEnv(&env, "OSTRELO_EMAIL", std::string(kEmail));
  host::SetEnv(&env, "OSTRELO_TOKEN", std::string(kToken));
  host::SetEnv(&env, "NO_COLOR", std::string("1"));
  host::SetEnv(&env, "VD_CPU_METER_PLUGIN", std::string(VD_PLUGIN_EXE));
  host::SetEnv(&env, "VD_CPU_METER_OUT", meter_out);

  const std::vector<std::string> phases = {"plan", "apply", "destroy"};
  std::vector<double> phase_wall(phases.size(), 0.0);
  double wall = 0;
  double plugin_cpu = 0;
  double host_cpu = 0;
  double service_cpu = 0;
  double requests = 0;
  for (auto _ : state) {
    ::unlink(meter_out.c_str());
    const std::string state_file = dir + "/state.json";
    ::unlink(state_file.c_str());
    admin.Post("/_sandbox/stats/reset");
    const std::vector<std::string> common = {"--state=" + state_file,
                                             "--plugin=" + std::string(VD_CPU_METER_EXE),
                                             "--parallelism=" + std::to_string(kParallelism)};
    const double children_before = CpuSeconds(RUSAGE_CHILDREN);
    const double self_before = CpuSeconds(RUSAGE_SELF);
    for (size_t i = 0; i < phases.size(); ++i) {
      const std::string command = phases[i];
      std::vector<std::string> args = {command, config};
      if (command != "plan") args.push_back("--auto-approve");
      args.insert(args.end(), common.begin(), common.end());
      const auto t0 = Clock::now();
      Run r = Devhost(env, args);
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      if (r.status != 0) {
        const std::string why = "devhost " + command + " failed: " + r.err.substr(0, 400);
        state.SkipWithError(why.c_str());
        service.Stop();
        return;
      }
      phase_wall[i] += seconds;
      wall += seconds;
    }
    const auto [cpu, plugins] = MeteredCpu(meter_out);
    if (plugins != 3) {
      state.SkipWithError("the CPU meter did not see three plugin runs");
      service.Stop();
      return;
    }
    plugin_cpu += cpu;
    host_cpu += CpuSeconds(RUSAGE_CHILDREN) - children_before - cpu;
    service_cpu += CpuSeconds(RUSAGE_SELF) - self_before;
    auto stats = admin.Get("/_sandbox/stats");
    if (stats) requests += Json::parse(stats->body, nullptr, false).value("requests", 0.0);
    // Destroy must have left nothing behind (the list is not counted above:
    // it comes after the statistics were read).
    httplib::Headers auth = {httplib::make_basic_authentication_header(kEmail, kToken)};
    auto left = admin.Get("/v1/spaces", auth);
    const Json listed = left ? Json::parse(left->body, nullptr, false) : Json();
    if (!listed.is_object() || !listed["spaces"].empty()) {
      state.SkipWithError("destroy left spaces in the service");
      service.Stop();
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  wall /= n;
  plugin_cpu /= n;
  host_cpu /= n;
  service_cpu /= n;
  requests /= n;
  constexpr double kOperations = 2.0 * kResources;  // the creates and the deletes
  state.counters["plugin_cpu_s"] = plugin_cpu;
  state.counters["plugin_cpu_s_per_1000_ops"] = plugin_cpu / (kOperations / 1000.0);
  state.counters["devhost_cpu_s"] = host_cpu;
  state.counters["service_cpu_s"] = service_cpu;
  state.counters["service_requests"] = requests;
  state.counters["wall_s"] = wall;
  for (size_t i = 0; i < phases.size(); ++i) {
    state.counters[phases[i] + "_wall_s"] = phase_wall[i] / n;
  }
  if (latency_ms > 0) {
    const double latency = latency_ms / 1000.0;
    const double ideal = 2.0 * kResources * latency / kParallelism;
    state.counters["wall_over_ideal"] = wall / ideal;
    state.counters["wall_over_request_ideal"] = wall / (requests * latency / kParallelism);
  }
  admin.stop();
  service.Stop();
  std::remove(config.c_str());
  std::remove((dir + "/state.json").c_str());
  std::remove((dir + "/state.json.backup").c_str());
  std::remove(meter_out.c_str());
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_DevhostLifecycle1000)
    ->ArgName("latency_ms")
    ->Arg(0)
    ->Arg(20)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace e2e

BENCHMARK_MAIN();
