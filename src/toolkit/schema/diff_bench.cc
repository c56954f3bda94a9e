// Cost of planning and of assembling the new state for a resource whose set
// holds many object elements: Diff (state against configuration) and the
// State() that Apply takes after a create or update. After the usual table
// it prints, per benchmark, the ratio of each size step (10x elements) to
// the one before; n log n growth keeps a step at or below about 12.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "toolkit/schema/diff.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

std::shared_ptr<const Schema> S(Schema s) { return std::make_shared<const Schema>(std::move(s)); }

std::shared_ptr<const Resource> RuleBlock() {
  static const std::shared_ptr<const Resource> block = [] {
    auto r = std::make_shared<Resource>();
    r->schema = {{"name", S({.type = kTypeString, .required = true})},
                 {"port", S({.type = kTypeInt, .optional = true})},
                 {"proto", S({.type = kTypeString, .optional = true})}};
    return r;
  }();
  return block;
}

const SchemaMap& ResourceSchema() {
  static const SchemaMap m{
      {"name", S({.type = kTypeString, .required = true})},
      {"rule", S({.type = kTypeSet, .optional = true, .elem = RuleBlock()})},
  };
  return m;
}

base::ValueMap Rule(int i, int port) {
  return base::ValueMap{{"name", base::Value("rule-" + std::to_string(i))},
                        {"port", base::Value(port)},
                        {"proto", base::Value("tcp")}};
}

// A stored instance with `n` rules, and a configuration with the same rules
// except that the first one has another port.
struct Fixture {
  records::InstanceState state;
  records::ResourceConfig config;
  std::unique_ptr<records::InstanceDiff> diff;
};

Fixture MakeFixture(int n) {
  Fixture f;
  f.state.ID = "1";
  f.state.Attributes.emplace();
  base::StringMap& attrs = *f.state.Attributes;
  attrs["id"] = "1";
  attrs["name"] = "x";
  attrs["rule.#"] = std::to_string(n);
  Set codes(HashResource(RuleBlock()));
  base::ValueList configured;
  for (int i = 0; i < n; ++i) {
    const std::string code = codes.Hash(base::Value(Rule(i, i)));
    attrs["rule." + code + ".name"] = "rule-" + std::to_string(i);
    attrs["rule." + code + ".port"] = std::to_string(i);
    attrs["rule." + code + ".proto"] = "tcp";
    configured.emplace_back(Rule(i, i == 0 ? 100000 : i));
  }
  base::ValueMap config{{"name", base::Value("x")}, {"rule", base::Value(std::move(configured))}};
  f.config.Raw = config;
  f.config.Config = std::move(config);
  auto planned = Diff(ResourceSchema(), &f.state, &f.config);
  if (!planned.ok() || *planned == nullptr) std::abort();
  f.diff = std::move(*planned);
  return f;
}

const Fixture& FixtureFor(int n) {
  static std::map<int, Fixture> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, MakeFixture(n)).first;
  return it->second;
}

void BM_Diff(benchmark::State& st) {
  const Fixture& f = FixtureFor(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto d = Diff(ResourceSchema(), &f.state, &f.config);
    benchmark::DoNotOptimize(d);
  }
  st.SetComplexityN(st.range(0));
}

void BM_ApplyState(benchmark::State& st) {
  const Fixture& f = FixtureFor(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    ResourceData data(&ResourceSchema(), Borrow(&f.state), nullptr, Borrow(f.diff.get()));
    auto s = data.State();
    benchmark::DoNotOptimize(s);
  }
  st.SetComplexityN(st.range(0));
}

BENCHMARK(BM_Diff)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyState)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMicrosecond);

// The console table, then the step ratios of each benchmark family (from
// the medians when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[name].push_back(r.GetAdjustedCPUTime());
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && r.repetition_index <= 0) {
        singles_[name].push_back(r.GetAdjustedCPUTime());
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nstep ratios (CPU time at 10x elements / CPU time before; target <= 12)\n");
    const auto& series = medians_.empty() ? singles_ : medians_;
    for (const auto& [name, times] : series) {
      std::printf("%-16s", name.c_str());
      for (size_t i = 1; i < times.size(); ++i) std::printf("  %6.2f", times[i] / times[i - 1]);
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, std::vector<double>> medians_;
  std::map<std::string, std::vector<double>> singles_;
};

}  // namespace
}  // namespace schema

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  schema::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
