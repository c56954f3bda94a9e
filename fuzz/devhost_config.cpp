// libFuzzer target for devhost's configuration reader, which reads files
// people write by hand: byte 0 picks what the rest of the input is.
//   even: a whole configuration file (ParseConfiguration); each resource it
//         gives is then interpolated with references that are half known,
//         half not, and the dependency graph is built.
//   odd:  one configuration text with "${TYPE.NAME.ATTRIBUTE}" references
//         (ParseTemplate).
// Checks besides "no crash, hang or leak": a template's references are made
// of names and an attribute; every reference a resource's interpolation
// looks up is one of the addresses the reader says it depends on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"
#include "interpolate.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "devhost_config: %s\n", what);
    std::abort();
  }
}

void FuzzTemplate(std::string_view text) {
  base::Result<devhost::Template> t = devhost::ParseTemplate(text);
  if (!t.ok()) return;
  for (const devhost::Template::Part& part : t->parts) {
    if (!part.ref) continue;
    Check(devhost::IsName(part.ref->type) && devhost::IsName(part.ref->name),
          "a reference's type or name is not a name");
    Check(!part.ref->attribute.empty(), "a reference without an attribute");
  }
}

void FuzzConfiguration(std::string_view text) {
  devhost::ConfigLimits limits;
  limits.max_resources = 64;
  base::Result<devhost::Configuration> c = devhost::ParseConfiguration(text, "f.json", limits);
  if (!c.ok()) return;
  for (const devhost::ResourceBlock& block : c->resources) {
    devhost::Resolver resolve =
        [&block](const devhost::Reference& ref) -> base::Result<devhost::Resolution> {
      const std::string address = ref.Address();
      bool listed = false;
      for (const std::string& d : block.depends_on) listed = listed || d == address;
      Check(listed, "a reference the resource's depends_on does not list");
      if (ref.attribute.size() % 3 == 2) return base::Status::Error("no such attribute");
      if (ref.attribute.size() % 2 == 0) return devhost::Resolution::Known("v-" + ref.attribute);
      return devhost::Resolution::Unknown();
    };
    static_cast<void>(devhost::Interpolate(block.raw, resolve));
    static_cast<void>(devhost::Interpolate(block.raw, devhost::AllUnknown()));
  }
  static_cast<void>(c->Graph());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    FuzzConfiguration(text);
  } else {
    FuzzTemplate(text);
  }
  return 0;
}
