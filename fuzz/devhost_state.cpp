// libFuzzer target for devhost's state file reader: the input is the text
// of a state file, which people may edit and older versions wrote. Checks
// besides "no crash, hang or leak": a state that reads writes a text that
// reads back to the same text (encode, decode, encode is stable), and both
// ways of showing it work, the JSON one giving JSON that parses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.h"
#include "render.h"
#include "state_file.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "devhost_state: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<devhost::State> state = devhost::DecodeState(text, "s.json");
  if (!state.ok()) return 0;
  const std::string written = devhost::EncodeState(*state);
  base::Result<devhost::State> again = devhost::DecodeState(written, "s.json");
  Check(again.ok(), "the text written for a state that read does not read back");
  Check(devhost::EncodeState(*again) == written, "encode, decode, encode is not stable");
  static_cast<void>(devhost::RenderState(*state, true));
  Check(devhost::ParseJson(devhost::WriteJson(devhost::StateJson(*state))).ok(),
        "show --json wrote text that is not JSON");
  return 0;
}
