// libFuzzer entry point for the gob decoder: any byte string, decoded as a
// stream of each record type (and of dynamic values), must end with a value
// or an error, never a crash, a hang or a runaway allocation.
//
// Build and run from the repository root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/gob_decode.cpp src/rpc/gob_decode.cc src/rpc/gob_encode.cc \
//     $(ls src/base/*.cc | grep -v -e _test -e _bench) -o build/gob_decode_fuzz
//   build/gob_decode_fuzz -max_len=65536 -rss_limit_mb=1024 \
//     ../shared/tools/gobcheck/fixtures/values ../shared/tools/gobcheck/fixtures/rpc
// The fixture folders make a good seed corpus. The first byte chooses the
// target type; the rest is the stream. Whatever decodes is encoded again,
// which must succeed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/provider_records.h"
#include "records/records.h"
#include "rpc/gob.h"
#include "rpc/header.h"

namespace {

template <class T>
void DecodeAll(std::string_view data) {
  rpc::GobOptions options;
  options.max_message_size = 1 << 20;  // keeps each run small; the limits still apply
  rpc::Decoder dec(data, options);
  rpc::Encoder enc;
  std::string out;
  for (int i = 0; i < 64; ++i) {
    T value;
    base::Status st = dec.Decode(&value);
    if (rpc::IsEndOfStream(st)) return;
    if (st.ok()) {
      out.clear();
      if (!enc.Encode(value, &out).ok()) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      DecodeAll<records::InstanceState>(stream);
      break;
    case 1:
      DecodeAll<records::InstanceDiff>(stream);
      break;
    case 2:
      DecodeAll<records::ResourceConfig>(stream);
      break;
    case 3:
      DecodeAll<base::Value>(stream);
      break;
    case 4:
      DecodeAll<plugin::ResourceProviderApplyArgs>(stream);
      break;
    case 5:
      DecodeAll<plugin::ResourceProviderDiffArgs>(stream);
      break;
    case 6:
      DecodeAll<plugin::ResourceProviderImportStateResponse>(stream);
      break;
    case 7:
      DecodeAll<rpc::Request>(stream);
      break;
    case 8:
      DecodeAll<rpc::Response>(stream);
      break;
    default:
      DecodeAll<plugin::ResourceProviderValidateResponse>(stream);
      break;
  }
  return 0;
}
