// Speed of the gob encoder and decoder on the two streams the oracle's
// bench-gen writes (committed under testdata/, generated once by
// `gobcheck bench-gen diff1000 1` and `gobcheck bench-gen config-nested 1`),
// doing per round what `gobcheck bench TYPE < FILE` does for the host's
// library: a fresh encoder per round writing into one reused buffer (so the
// type definitions go out every round), and a fresh decoder per round
// building fresh values. The counters read "MB=.../s" (10^6 bytes of the
// stream per second) and "values=.../s", the figures the oracle prints.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records/records.h"
#include "rpc/gob.h"

namespace {

std::string ReadData(const char* name) {
  std::ifstream in(std::string(VD_SOURCE_DIR) + "/src/rpc/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class T>
std::vector<T> DecodeAll(const std::string& data) {
  rpc::Decoder dec(data);
  std::vector<T> values;
  for (;;) {
    T v;
    base::Status st = dec.Decode(&v);
    if (rpc::IsEndOfStream(st)) break;
    if (!st.ok()) return {};
    values.push_back(std::move(v));
  }
  return values;
}

void SetRates(benchmark::State& state, size_t bytes, size_t values) {
  state.counters["MB"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                            benchmark::Counter::kIsIterationInvariantRate);
  state.counters["values"] = benchmark::Counter(static_cast<double>(values),
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
}

template <class T>
void BM_Decode(benchmark::State& state, const char* file) {
  const std::string data = ReadData(file);
  const size_t values = DecodeAll<T>(data).size();
  if (values == 0) {
    state.SkipWithError("benchmark data missing or undecodable");
    return;
  }
  for (auto _ : state) {
    rpc::Decoder dec(data);
    for (size_t i = 0; i < values; ++i) {
      T v;
      base::Status st = dec.Decode(&v);
      benchmark::DoNotOptimize(v);
      if (!st.ok()) state.SkipWithError(st.message().c_str());
    }
  }
  SetRates(state, data.size(), values);
}

template <class T>
void BM_Encode(benchmark::State& state, const char* file) {
  const std::vector<T> values = DecodeAll<T>(ReadData(file));
  if (values.empty()) {
    state.SkipWithError("benchmark data missing or undecodable");
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    rpc::Encoder enc;
    for (const T& v : values) {
      base::Status st = enc.Encode(v, &out);
      if (!st.ok()) state.SkipWithError(st.message().c_str());
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetRates(state, out.size(), values.size());
}

void BM_Encode_InstanceDiff(benchmark::State& s) {
  BM_Encode<records::InstanceDiff>(s, "diff1000.gob");
}
void BM_Decode_InstanceDiff(benchmark::State& s) {
  BM_Decode<records::InstanceDiff>(s, "diff1000.gob");
}
void BM_Encode_ResourceConfig(benchmark::State& s) {
  BM_Encode<records::ResourceConfig>(s, "config-nested.gob");
}
void BM_Decode_ResourceConfig(benchmark::State& s) {
  BM_Decode<records::ResourceConfig>(s, "config-nested.gob");
}
BENCHMARK(BM_Encode_InstanceDiff);
BENCHMARK(BM_Decode_InstanceDiff);
BENCHMARK(BM_Encode_ResourceConfig);
BENCHMARK(BM_Decode_ResourceConfig);

}  // namespace
