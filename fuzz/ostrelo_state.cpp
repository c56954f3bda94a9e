// libFuzzer target for the flat attribute maps of the provider's five
// resource types: the map reader, the writer and ResourceData::State() over
// arbitrary stored attributes, with the checks of flatmap_checks.h (reader
// output writable, read/write and State() fixed points). Byte 0 picks the
// resource type; the rest draws the attributes, with keys shaped after that
// type's fields. Stored state is outside input: an old or hand-edited state
// file must give an error, never a crash, and never a state that changes
// every time it is refreshed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "flatmap_checks.h"
#include "ostrelo/resource_alert.h"
#include "ostrelo/resource_metric.h"
#include "ostrelo/resource_service.h"
#include "ostrelo/resource_space.h"
#include "ostrelo/resource_space_chart.h"

namespace {

// The five resources and their checks, built once; the checks refer to the
// resources' schemas.
struct Targets {
  std::vector<std::shared_ptr<schema::Resource>> resources{
      ostrelo::ResourceOstreloSpace(), ostrelo::ResourceOstreloSpaceChart(),
      ostrelo::ResourceOstreloMetric(), ostrelo::ResourceOstreloAlert(),
      ostrelo::ResourceOstreloService()};
  std::vector<std::unique_ptr<fuzz::FlatMapChecks>> checks;

  Targets() {
    for (const auto& r : resources)
      checks.push_back(std::make_unique<fuzz::FlatMapChecks>(r->schema));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Targets targets;
  FuzzedDataProvider p(data + 1, size - 1);
  targets.checks[data[0] % targets.checks.size()]->Run(p);
  return 0;
}
