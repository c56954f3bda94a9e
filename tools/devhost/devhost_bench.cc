// How devhost's own work scales with the size of a configuration: reading
// a configuration of N charts (each referencing a space), writing and
// reading a state of N instances, and rendering a plan of N changes. The
// plugin calls and the service dominate a real run; these show devhost adds
// little to them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config.h"
#include "render.h"
#include "state_file.h"
#include "state_store.h"

namespace devhost {
namespace {

// Builds one space and n charts, c0 to c(n-1), that all reference it. The line break inside the
// second raw string is part of the JSON and counts towards its size.
std::string ConfigText(int n) {
  std::string s =
      R"({"resource": {"ostrelo_space": {"main": {"name": "Bench"}}, "ostrelo_space_chart": {)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    s += "\"c" + std::to_string(i) +
         R"(": {"space_id": "${ostrelo_space.main.id}", "name": "Chart", "type": "line",
                 "min": 0, "max": 100, "stream": [{"metric": "m", "source": "*", "color": "#fff"}]})";
  }
  return s + "}}}";
}

void BM_ParseConfiguration(benchmark::State& st) {
  // Built before the loop, so the timing covers parsing alone.
  const std::string text = ConfigText(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto c = ParseConfiguration(text, "bench.json");
    benchmark::DoNotOptimize(c);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseConfiguration)->Arg(10)->Arg(1000);

// Holds n instances of 20 attributes each, under the same chart addresses that ConfigText uses.
State BigState(int n) {
  State s;
  for (int i = 0; i < n; ++i) {
    StateResource r;
    r.type = "ostrelo_space_chart";
    r.depends_on = {"ostrelo_space.main"};
    r.instance.ID = std::to_string(i);
    base::StringMap attrs;
    for (int k = 0; k < 20; ++k) attrs["stream.12345." + std::to_string(k)] = "value";
    r.instance.Attributes = attrs;
    r.instance.Meta = base::ValueMap{{"schema_version", base::Value("1")}};
    s.resources.emplace("ostrelo_space_chart.c" + std::to_string(i), std::move(r));
  }
  return s;
}

void BM_StateRoundTrip(benchmark::State& st) {
  const State s = BigState(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    // Encoding and decoding are timed together, including the allocation of the text.
    const std::string text = EncodeState(s);
    auto back = DecodeState(text, "bench.json");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_StateRoundTrip)->Arg(10)->Arg(1000);

void BM_StateStorePut(benchmark::State& st) {
  // A writable array, because mkdtemp puts the real name in place of the X characters.
  char dir[] = "/tmp/devhost-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    st.SkipWithError("no scratch directory");
    return;
  }
  const std::string path = std::string(dir) + "/state.json";
  {
    // The store uses the file through a pointer, so it is declared after it and destroyed before
    // it. Both are gone at the end of this block, before the files are removed.
    StateFile file(path);
    State s = BigState(static_cast<int>(st.range(0)));
    // Copied out before s is moved into the store on the next line.
    StateResource changing = s.resources.begin()->second;
    StateStore store(&file, std::move(s));
    int64_t i = 0;
    for (auto _ : st) {
      // A new ID each time, so that each Put carries a real change.
      changing.instance.ID = std::to_string(++i);
      base::Status put = store.Put("ostrelo_space_chart.c0", changing.type, changing.depends_on,
                                   changing.instance);
      if (!put.ok()) st.SkipWithError(put.message().c_str());
    }
  }
  std::remove(path.c_str());
  // rmdir removes only an empty directory, so the state and its backup have to go first.
  std::remove((path + ".backup").c_str());
  rmdir(dir);
}
// Real time includes waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_StateStorePut)->Arg(10)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RenderPlan(benchmark::State& st) {
  Plan plan;
  for (int i = 0; i < st.range(0); ++i) {
    auto diff = std::make_shared<records::InstanceDiff>();
    // Creates the map inside the optional; the emplace calls below need it to be there.
    diff->Attributes.emplace();
    for (int k = 0; k < 10; ++k) {
      auto a = std::make_shared<records::ResourceAttrDiff>();
      a->Old = "old";
      a->New = "new";
      diff->Attributes->emplace("attr" + std::to_string(k), a);
    }
    // The values are matched to the fields by position, so a change in the field order of
    // PlannedChange has to be repeated here.
    plan.changes.push_back({"ostrelo_space_chart.c" + std::to_string(i),
                            "ostrelo_space_chart",
                            Action::kUpdate,
                            false,
                            std::to_string(i),
                            diff,
                            {}});
  }
  // The plan is built once, outside the loop; false renders it without colour.
  for (auto _ : st) benchmark::DoNotOptimize(RenderPlan(plan, false));
}
BENCHMARK(BM_RenderPlan)->Arg(10)->Arg(1000);

}  // namespace
}  // namespace devhost
