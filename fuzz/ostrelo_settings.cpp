// libFuzzer target for the settings text of the notification service
// resource: NormalizeJSON (the state function) and the expansion into the
// request's map of texts, with the flattening that turns the service's reply
// back into state. The input is the text a user writes. Beyond never
// crashing:
// - NormalizeJSON is idempotent on what it accepts (the state holds its
//   output, and the next plan normalises the configuration again);
// - text with a NUL byte is never JSON;
// - text it cannot parse becomes the "Error parsing JSON" text, which the
//   expansion refuses (the plan fails instead of sending it);
// - whatever expands, flattens back to exactly the normalised text. State
//   read back from the service is the flattened form, the plan compares it
//   with the normalised configuration: a difference here would be a change
//   in every plan.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/value.h"
#include "ostrelo/settings.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "ostrelo_settings_fuzz: %s\n  %s\n  %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static_cast<void>(ostrelo::ResourceOstreloServicesExpandSettings(text));

  const std::string normal = ostrelo::NormalizeJSON(base::Value(text));
  if (normal.empty()) return 0;
  if (text.find('\0') != std::string::npos && normal.rfind("Error parsing JSON", 0) != 0) {
    Fail("a text with a NUL byte parses", text, normal);
  }
  base::Result<ostrelo::SettingsMap> expanded =
      ostrelo::ResourceOstreloServicesExpandSettings(normal);
  if (normal.rfind("Error parsing JSON", 0) == 0) {
    if (expanded.ok()) Fail("the parse error text expands", text, normal);
    return 0;
  }
  const std::string again = ostrelo::NormalizeJSON(base::Value(normal));
  if (again != normal) Fail("normalizeJSON is not idempotent", normal, again);
  if (!expanded.ok()) return 0;  // valid JSON, but not an object of texts
  base::Result<std::string> flat = ostrelo::ResourceOstreloServicesFlatten(*expanded);
  if (!flat.ok()) Fail("expanded settings do not flatten", normal, flat.status().message());
  if (*flat != normal) Fail("flattened settings differ from the normalised text", normal, *flat);
  return 0;
}
