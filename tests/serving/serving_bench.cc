// Start-up and call costs of the plugin executable, measured from the host
// side through the host library:
//   BM_ExecToHandshake  fork/exec to the handshake line read (median of 20)
//   BM_ResidentMemory   the plugin's resident memory after start and after
//                       10,000 and 100,000 calls (counters, in kB)
//   BM_SmallCallRoundTrip  one "Plugin.Validate" with a one-key config,
//                       median and 99th percentile (counters, in µs)
//   BM_Throughput16     calls per second with 16 callers on one instance
//   BM_LargeValidate    one "Plugin.Validate" whose configuration holds two
//                       50 MiB texts: MB/s of the call (argument bytes over
//                       the call's time, counter MB_per_s) and the plugin's
//                       resident memory after it over the argument's size
//                       (rss_over_argument; rss_after_MiB)
//   BM_IdleCpu          the plugin's CPU time (user + system, all threads,
//                       from /proc/PID/stat) while it stays connected with
//                       no call in flight for 10 s after 1,000 calls, as a
//                       percentage of one core (counter idle_cpu_percent)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/plugin_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Argument 0: the plugin executable; 1: the echo plugin, the same serving
// code without the provider's libraries.
const std::string& Exe(const benchmark::State& state) {
  // Static storage lets the function hand out references that stay valid for the whole run.
  static const std::string kPlugin = VD_PLUGIN_EXE;
  static const std::string kEcho = VD_ECHO_PLUGIN_EXE;
  return state.range(0) == 0 ? kPlugin : kEcho;
}

void Label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "plugin" : "echo plugin");
}

// Gives the VmRSS figure in kB, or -1 if the process has gone or the line is not there. Skipping
// the six characters of the label leaves padding, number and unit; stol passes over the padding
// and stops at the unit, so a line ending in 5120 kB gives 5120.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User + system CPU seconds of every thread of `pid` so far; -1 when
// /proc/PID/stat cannot be read. The command field may hold spaces and
// parentheses, so the fields are counted from its closing parenthesis.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching from the end finds the right parenthesis even for a command named a) b, where the
  // first one belongs to the name.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // After the command: state (3) ... utime (14), stime (15).
  long long utime = -1;
  long long stime = -1;
  // The first word after the parenthesis is field 3, so the count starts there. If the text ends
  // early, the times not reached stay at -1 and the function reports failure.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  if (utime < 0 || stime < 0) return -1;
  // The kernel counts these times in clock ticks. At 100 ticks a second, 250 ticks are 2.5
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

records::ResourceConfig SmallConfig() {
  records::ResourceConfig c;
  c.Config = records::ValueMap{{"token", "abc"}};
  return c;
}

void BM_ExecToHandshake(benchmark::State& state) {
  Label(state);
  for (auto _ : state) {
    host::StartOptions options;
    // Without connecting, Start is done once the handshake is read, so the time holds no
    // multiplexer set-up or dispensing.
    options.connect = false;
    const auto start = Clock::now();
    auto plugin = host::PluginProcess::Start(Exe(state), options);
    const auto end = Clock::now();
    if (!plugin.ok()) {
      state.SkipWithError(plugin.status().message().c_str());
      return;
    }
    // Reports only the span between the two clock readings, which keeps the kill below out of the
    // result.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    (*plugin)->child().Kill();
  }
}
// One start per repetition makes each of the 20 repetitions a single sample, so the median is
// taken over single starts. With more iterations, each repetition would already be an average.
BENCHMARK(BM_ExecToHandshake)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// All four readings come from one process: once connected, after the first call, after 10,000 more
// calls and after a further 90,000. The first call has its own reading so that memory set up on
// first use is not mistaken for growth per call; such growth shows as a rise between the last two.
void BM_ResidentMemory(benchmark::State& state) {
  Label(state);
  for (auto _ : state) {
    auto plugin = host::PluginProcess::Start(Exe(state));
    if (!plugin.ok()) {
      state.SkipWithError(plugin.status().message().c_str());
      return;
    }
    const pid_t pid = (*plugin)->child().pid();
    const long after_handshake = RssKb(pid);
    auto provider = (*plugin)->DispenseProvider();
    if (!provider.ok()) {
      state.SkipWithError(provider.status().message().c_str());
      return;
    }
    const records::ResourceConfig config = SmallConfig();
    if (!(*provider)->Validate(&config).ok()) state.SkipWithError("call failed");
    const long after_start = RssKb(pid);
    for (int i = 0; i < 10000; ++i) {
      if (!(*provider)->Validate(&config).ok()) {
        state.SkipWithError("call failed");
        break;
      }
    }
    const long after_calls = RssKb(pid);
    // Carries on from 10,000, so the loops together make 100,000 calls. SkipWithError only marks
    // the run and does not leave the function, so the condition ends the loop after a failure.
    for (int i = 10000; i < 100000 && !state.error_occurred(); ++i) {
      if (!(*provider)->Validate(&config).ok()) state.SkipWithError("call failed");
    }
    const long after_100k_calls = RssKb(pid);
    state.counters["rss_handshake_kB"] = static_cast<double>(after_handshake);
    state.counters["rss_start_kB"] = static_cast<double>(after_start);
    state.counters["rss_10k_calls_kB"] = static_cast<double>(after_calls);
    state.counters["rss_100k_calls_kB"] = static_cast<double>(after_100k_calls);
    provider->reset();
    (*plugin)->Stop();
  }
}
BENCHMARK(BM_ResidentMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps the time of each call, because the library's own figure is an average and cannot give a
// percentile.
void BM_SmallCallRoundTrip(benchmark::State& state) {
  Label(state);
  auto plugin = host::PluginProcess::Start(Exe(state));
  if (!plugin.ok()) {
    state.SkipWithError(plugin.status().message().c_str());
    return;
  }
  auto provider = (*plugin)->DispenseProvider();
  if (!provider.ok()) {
    state.SkipWithError(provider.status().message().c_str());
    return;
  }
  const records::ResourceConfig config = SmallConfig();
  // The library may run this function several times while it settles on an iteration count. Each
  // run starts a new plugin, so each one has to be warmed up; the replies are dropped on purpose.
  for (int i = 0; i < 200; ++i) static_cast<void>((*provider)->Validate(&config));  // warm up
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = (*provider)->Validate(&config);
    // The clock is read before the sample is stored, so a reallocation of the vector does not
    // lengthen the sample, though it does count towards the library's own time.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply.ok()) {
      state.SkipWithError("call failed");
      break;
    }
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    // Both figures are picked by index from the sorted samples: with 1,000 samples the median is
    // the one at index 500 and the 99th percentile the one at index 990. A single sample serves as
    // both.
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  provider->reset();
  (*plugin)->Stop();
}
BENCHMARK(BM_SmallCallRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Each iteration starts 16 threads that make 2,000 calls each on one shared client, 32,000 in all.
// The time includes starting and joining the threads; an iteration of 1.6 s gives 20,000 calls per
// second.
void BM_Throughput16(benchmark::State& state) {
  Label(state);
  constexpr int kCallers = 16;
  constexpr int kCallsEach = 2000;
  auto plugin = host::PluginProcess::Start(Exe(state));
  if (!plugin.ok()) {
    state.SkipWithError(plugin.status().message().c_str());
    return;
  }
  auto provider = (*plugin)->DispenseProvider();
  if (!provider.ok()) {
    state.SkipWithError(provider.status().message().c_str());
    return;
  }
  const records::ResourceConfig config = SmallConfig();
  // The threads only count their failures, and the main thread reports them once all are joined.
  std::atomic<int> failures{0};
  double calls_per_second = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < kCallsEach; ++i) {
          if (!(*provider)->Validate(&config).ok()) ++failures;
        }
      });
    }
    for (std::thread& t : callers) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Each iteration overwrites this value, so the counter shows the last of the three and not
    // their mean.
    calls_per_second = kCallers * kCallsEach / seconds;
  }
  if (failures.load() != 0) state.SkipWithError("calls failed");
  state.counters["calls_per_s"] = calls_per_second;
  provider->reset();
  (*plugin)->Stop();
}
// The work is done by other threads and another process, so the CPU time of the main thread would
// say little; real time is reported instead.
BENCHMARK(BM_Throughput16)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LargeValidate(benchmark::State& state) {
  Label(state);
  constexpr size_t kEach = 50u << 20;
  // 2 x 52,428,800 is 104,857,600 bytes. This counts the two texts alone, without their keys or
  // the encoding.
  constexpr double kArgument = 2.0 * kEach;
  auto plugin = host::PluginProcess::Start(Exe(state));
  if (!plugin.ok()) {
    state.SkipWithError(plugin.status().message().c_str());
    return;
  }
  auto provider = (*plugin)->DispenseProvider();
  if (!provider.ok()) {
    state.SkipWithError(provider.status().message().c_str());
    return;
  }
  records::ResourceConfig config;
  config.Config =
      records::ValueMap{{"email", std::string(kEach, 'e')}, {"token", std::string(kEach, 't')}};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = (*provider)->Validate(&config);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!reply.ok()) {
      state.SkipWithError(reply.status().message().c_str());
      break;
    }
  }
  // Has to be read before Stop, because the entry under /proc goes away with the process and the
  // result would be -1.
  const long rss = RssKb((*plugin)->child().pid());
  // Speed is in units of a million bytes, while memory below is in units of 1,048,576. A call of
  // 0.5 s gives about 209.7 MB/s, and a resident size of 204,800 kB gives 200 MiB and a ratio of
  // 2.
  state.counters["MB_per_s"] = kArgument / seconds / 1e6;
  state.counters["rss_after_MiB"] = static_cast<double>(rss) / 1024;
  state.counters["rss_over_argument"] = static_cast<double>(rss) * 1024 / kArgument;
  provider->reset();
  (*plugin)->Stop();
}
// The time comes from SetIterationTime, so starting the plugin and building the texts do not count
// towards it.
BENCHMARK(BM_LargeValidate)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleCpu(benchmark::State& state) {
  Label(state);
  constexpr auto kIdle = std::chrono::seconds(10);
  auto plugin = host::PluginProcess::Start(Exe(state));
  if (!plugin.ok()) {
    state.SkipWithError(plugin.status().message().c_str());
    return;
  }
  auto provider = (*plugin)->DispenseProvider();
  if (!provider.ok()) {
    state.SkipWithError(provider.status().message().c_str());
    return;
  }
  const pid_t pid = (*plugin)->child().pid();
  const records::ResourceConfig config = SmallConfig();
  double percent = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      if (!(*provider)->Validate(&config).ok()) {
        state.SkipWithError("call failed");
        break;
      }
    }
    // The first reading is taken after the calls have returned, so that their cost stays out of
    // the idle figure.
    const double before = CpuSeconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(kIdle);
    const double after = CpuSeconds(pid);
    // The elapsed time is measured because sleep_for may sleep longer than asked, which would
    // otherwise raise the percentage.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (before < 0 || after < 0) {
      state.SkipWithError("cannot read the plugin's /proc/PID/stat");
      break;
    }
    // At 100 ticks a second, 3 ticks over 10 s are 0.03 s of CPU time, or 0.3 percent. One tick is
    // 0.1 percent, so smaller loads cannot be told apart in a single run.
    percent = 100 * (after - before) / seconds;
  }
  state.counters["idle_cpu_percent"] = percent;
  provider->reset();
  (*plugin)->Stop();
}
// Real time is used because the benchmark sleeps through most of the run and its own CPU time
// would be close to zero.
BENCHMARK(BM_IdleCpu)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
