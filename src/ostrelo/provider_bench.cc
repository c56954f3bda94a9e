// Cost of the provider's own calls that carry no service request: the
// validation of the provider configuration (which also checks the whole
// provider definition) and of a chart configuration.
#include <benchmark/benchmark.h>

#include <memory>

#include "ostrelo/provider.h"
#include "toolkit/schema/provider.h"
#include "records/records.h"

namespace ostrelo {
namespace {

std::shared_ptr<records::ResourceConfig> Config(base::ValueMap m) {
  auto c = std::make_shared<records::ResourceConfig>();
  c->Raw = m;
  c->Config = std::move(m);
  return c;
}

void BM_InternalValidate(benchmark::State& state) {
  auto p = NewProvider(ProviderOptions());
  for (auto _ : state) benchmark::DoNotOptimize(p->InternalValidate());
}
BENCHMARK(BM_InternalValidate);

void BM_ValidateProviderConfig(benchmark::State& state) {
  auto p = NewProvider(ProviderOptions());
  auto config = Config({{"email", base::Value("a@b.c")}, {"token", base::Value("t")}});
  for (auto _ : state) benchmark::DoNotOptimize(p->Validate(config));
}
BENCHMARK(BM_ValidateProviderConfig);

// The plan of a new chart with N streams, in the provider itself (no RPC).
void BM_DiffNewChart(benchmark::State& state) {
  auto p = NewProvider(ProviderOptions());
  base::MapList list;
  for (int i = 0; i < state.range(0); ++i) {
    list.push_back(base::ValueMap{{"metric", base::Value("web.cpu." + std::to_string(i))},
                                  {"source", base::Value("*")},
                                  {"group_function", base::Value("average")},
                                  {"color", base::Value("#ff0000")},
                                  {"min", base::Value(0.0)},
                                  {"max", base::Value(100.0)}});
  }
  auto config = Config({{"space_id", base::Value(1)}, {"name", base::Value("CPU")},
                        {"type", base::Value("line")}, {"min", base::Value(0.0)},
                        {"max", base::Value(100.0)}, {"label", base::Value("percent")},
                        {"stream", base::Value(std::move(list))}});
  auto info = std::make_shared<records::InstanceInfo>();
  info->Type = "ostrelo_space_chart";
  for (auto _ : state) {
    std::shared_ptr<records::InstanceDiff> diff;
    benchmark::DoNotOptimize(p->Diff(info, nullptr, config, &diff));
  }
}
BENCHMARK(BM_DiffNewChart)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
}  // namespace ostrelo
