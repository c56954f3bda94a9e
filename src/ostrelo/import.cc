// The importers of the five resource types. An import only checks that the
// object exists and puts its identity into the new instance (the instance
// ID, and for a chart its space); the host's refresh that follows reads
// every other attribute, so an import and a create end in the same state.
#include "ostrelo/import.h"

#include <limits>
#include <string>
#include <string_view>

#include "base/format.h"
#include "ostrelo/confirm.h"
#include "ostrelo/ids.h"
#include "ostrelo/meta.h"

namespace ostrelo {
namespace {

using ImportedData = base::Result<std::vector<std::shared_ptr<schema::ResourceData>>>;

// What a read made for the import found: OK, the "not found" error naming
// the object, or the read's own error.
base::Status Found(std::string_view type, std::string_view id, std::string_view noun,
                   const base::Status& read) {
  if (read.ok()) return read;
  if (IsNotFound(read)) {
    return base::Status::Error(
        base::Format("Error importing %s %s: the %s was not found", type, id, noun));
  }
  return base::Status::Error(base::Format("Error importing %s %s: %s", type, id, read));
}

// An importer for a type whose import ID is the object's number; `read`
// reads the object with that number.
std::shared_ptr<const schema::ResourceImporter> NumberImporter(
    std::string type, std::string noun,
    std::function<base::Status(const client::Client&, uint64_t)> read) {
  auto importer = std::make_shared<schema::ResourceImporter>();
  importer->state = [type, noun, read](std::shared_ptr<schema::ResourceData> d,
                                       const schema::Meta& meta) -> ImportedData {
    VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
    base::Result<uint64_t> number = ParseNumericId(d->Id());
    if (!number.ok()) return ImportIdError(type, "the " + noun + "'s number", d->Id());
    d->SetId(FormatNumber(*number));
    VD_RETURN_IF_ERROR(Found(type, d->Id(), noun, read(m->client(), *number)));
    return std::vector<std::shared_ptr<schema::ResourceData>>{d};
  };
  return importer;
}

}  // namespace

base::Status ImportIdError(std::string_view type, std::string_view form, std::string_view id) {
  return base::Status::Error(base::Format("Error importing %s: the import ID must be %s, got %s",
                                          type, form, base::Quote(id)));
}

std::shared_ptr<const schema::ResourceImporter> ResourceOstreloSpaceImporter() {
  return NumberImporter("ostrelo_space", "space", [](const client::Client& c, uint64_t id) {
    return c.spaces_.Get(id).status();
  });
}

std::shared_ptr<const schema::ResourceImporter> ResourceOstreloServiceImporter() {
  return NumberImporter("ostrelo_service", "service", [](const client::Client& c, uint64_t id) {
    return c.services_.Get(id).status();
  });
}

std::shared_ptr<const schema::ResourceImporter> ResourceOstreloAlertImporter() {
  return NumberImporter("ostrelo_alert", "alert", [](const client::Client& c, uint64_t id) {
    return c.alerts_.Get(id).status();
  });
}

std::shared_ptr<const schema::ResourceImporter> ResourceOstreloSpaceChartImporter() {
  auto importer = std::make_shared<schema::ResourceImporter>();
  importer->state = [](std::shared_ptr<schema::ResourceData> d,
                       const schema::Meta& meta) -> ImportedData {
    constexpr char kType[] = "ostrelo_space_chart";
    VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
    // SPACE_NUMBER "/" CHART_NUMBER, both decimal; nothing else.
    const std::string id = d->Id();
    const size_t slash = id.find('/');
    base::Result<uint64_t> space = base::Status::Error("no slash");
    base::Result<uint64_t> chart = space;
    if (slash != std::string::npos) {
      space = ParseNumericId(std::string_view(id).substr(0, slash));
      chart = ParseNumericId(std::string_view(id).substr(slash + 1));
    }
    // The space number becomes space_id, an integer attribute.
    if (!space.ok() || !chart.ok() || *space > static_cast<uint64_t>(INT64_MAX)) {
      return ImportIdError(kType, "SPACE_NUMBER/CHART_NUMBER", id);
    }
    const std::string shown = FormatNumber(*space) + "/" + FormatNumber(*chart);
    VD_RETURN_IF_ERROR(
        Found(kType, shown, "chart", m->client().spaces_.GetChart(*space, *chart).status()));
    d->SetId(FormatNumber(*chart));
    VD_RETURN_IF_ERROR(d->Set("space_id", base::Value(static_cast<int64_t>(*space))));
    // The refresh keeps a bound the service does not send (a created chart's
    // 0 is never sent), so an imported chart starts from no bound, NaN, as a
    // chart created without one.
    for (const char* bound : {"min", "max"}) {
      VD_RETURN_IF_ERROR(d->Set(bound, base::Value(std::numeric_limits<double>::quiet_NaN())));
    }
    return std::vector<std::shared_ptr<schema::ResourceData>>{d};
  };
  return importer;
}

std::shared_ptr<const schema::ResourceImporter> ResourceOstreloMetricImporter() {
  auto importer = std::make_shared<schema::ResourceImporter>();
  importer->state = [](std::shared_ptr<schema::ResourceData> d,
                       const schema::Meta& meta) -> ImportedData {
    constexpr char kType[] = "ostrelo_metric";
    VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
    const std::string name = d->Id();
    if (name.empty()) return ImportIdError(kType, "the metric's name", name);
    VD_RETURN_IF_ERROR(Found(kType, name, "metric", m->client().metrics_.Get(name).status()));
    return std::vector<std::shared_ptr<schema::ResourceData>>{d};
  };
  return importer;
}

}  // namespace ostrelo
