// Cost of the flat-key round trip for a set of n block elements: writing the
// set, reading it back from the flat map, reading it from a configuration,
// and reading one element by code from a configuration. Each should grow
// about as n log n (the reported complexity).
#include <benchmark/benchmark.h>

#include "toolkit/schema/field_reader_config.h"
#include "toolkit/schema/field_reader_map.h"
#include "toolkit/schema/field_writer.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

std::shared_ptr<const Resource> Block() {
  static const auto r = [] {
    auto res = std::make_shared<Resource>();
    for (const char* f : {"metric", "source", "color", "name"}) {
      res->schema[f] =
          std::make_shared<const Schema>(Schema{.type = kTypeString, .optional = true});
    }
    res->schema["min"] =
        std::make_shared<const Schema>(Schema{.type = kTypeFloat, .optional = true});
    return res;
  }();
  return r;
}

const SchemaMap& Top() {
  static const SchemaMap m{{"stream", std::make_shared<const Schema>(Schema{
                                          .type = kTypeSet, .optional = true, .elem = Block()})}};
  return m;
}

base::ValueMap Element(int64_t i) {
  return base::ValueMap{{"metric", "m" + std::to_string(i)},
                        {"source", "s"},
                        {"color", "red"},
                        {"name", "n"},
                        {"min", static_cast<double>(i) / 4}};
}

Set Elements(int64_t n) {
  Set s(HashResource(Block()));
  for (int64_t i = 0; i < n; ++i) s.Add(Element(i));
  return s;
}

void BM_WriteSet(benchmark::State& state) {
  const base::Value v = Elements(state.range(0)).ToValue();
  for (auto _ : state) {
    MapFieldWriter w(&Top());
    benchmark::DoNotOptimize(w.WriteField({"stream"}, v));
  }
  state.SetComplexityN(state.range(0));
}

void BM_ReadSetFromFlatMap(benchmark::State& state) {
  MapFieldWriter w(&Top());
  (void)w.WriteField({"stream"}, Elements(state.range(0)).ToValue());
  MapFieldReader r(std::make_shared<BasicMapReader>(&w.Map()), &Top());
  for (auto _ : state) benchmark::DoNotOptimize(r.ReadField({"stream"}));
  state.SetComplexityN(state.range(0));
}

records::ResourceConfig Configured(int64_t n) {
  base::MapList blocks;
  for (int64_t i = 0; i < n; ++i) blocks.push_back(Element(i));
  records::ResourceConfig c;
  c.Config = base::ValueMap{{"stream", blocks}};
  c.Raw = c.Config;
  return c;
}

void BM_ReadSetFromConfig(benchmark::State& state) {
  const records::ResourceConfig c = Configured(state.range(0));
  for (auto _ : state) {
    ConfigFieldReader r(&c, &Top());
    benchmark::DoNotOptimize(r.ReadField({"stream"}));
  }
  state.SetComplexityN(state.range(0));
}

// Every element's field read by code, as the diff does: the first read
// builds the code index, the others use it.
void BM_ReadEveryElementByCode(benchmark::State& state) {
  const records::ResourceConfig c = Configured(state.range(0));
  const std::vector<std::string> codes = Elements(state.range(0)).ListCode();
  for (auto _ : state) {
    ConfigFieldReader r(&c, &Top());
    for (const std::string& code : codes) {
      benchmark::DoNotOptimize(r.ReadField({"stream", code, "metric"}));
    }
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_WriteSet)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_ReadSetFromFlatMap)
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_ReadSetFromConfig)
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_ReadEveryElementByCode)
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Complexity(benchmark::oNLogN);

}  // namespace
}  // namespace schema
