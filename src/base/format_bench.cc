// Costs of the text helpers on the paths that run per attribute: message
// formatting, quoting, float text and number parsing.
#include <benchmark/benchmark.h>

#include "base/duration.h"
#include "base/format.h"
#include "base/numbers.h"

namespace base {
namespace {

void BM_FormatMessage(benchmark::State& state) {
  const std::string key = "alert.0.conditions.3.threshold";
  // The temporary Value is rebuilt on each pass, so its construction counts towards the measured
  // time; it lives until the end of the full expression, past the Format call that borrows it.
  for (auto _ : state) {
    benchmark::DoNotOptimize(Format("%q: expected type '%s', got unconvertible type '%T'", key,
                                    "float64", Value("abc")));
  }
}
BENCHMARK(BM_FormatMessage);

void BM_Quote(benchmark::State& state) {
  const std::string s = "name with \"quotes\", tabs\t and ünïcödé text";
  for (auto _ : state) benchmark::DoNotOptimize(Quote(s));
  // The size is in UTF-8 bytes, so each accented letter counts as two and the reported rate is
  // input bytes, not characters.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_Quote);

void BM_FormatFloatG(benchmark::State& state) {
  double x = 1.23456789e8;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatFloatG(x));
    // Gives every pass different digits: 123456789, then 123456789.5. Steps of 0.5 are exact at
    // this magnitude.
    x += 0.5;
  }
}
BENCHMARK(BM_FormatFloatG);

void BM_ParseInt(benchmark::State& state) {
  // One above the int64 minimum, so the parser handles a sign and all 19 digits without
  // overflowing.
  for (auto _ : state) benchmark::DoNotOptimize(ParseInt("-9223372036854775807"));
}
BENCHMARK(BM_ParseInt);

void BM_ParseDuration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseDuration("1h30m15.5s"));
}
BENCHMARK(BM_ParseDuration);

}  // namespace
}  // namespace base
