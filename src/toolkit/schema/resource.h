// The Resource record: a block of attributes. A resource type of the
// provider is a Resource with its lifecycle functions (create, read, update,
// delete and optionally exists, state migration and import); the element of
// a list or set of blocks, and a data source, is a Resource with a schema
// map and at most a read function.
//
// The operations here carry one host call for one instance: Apply decides
// between create, update, delete and replace; Refresh reads an instance
// back (existence test, schema version and migration first); Diff plans a
// change and records the operation timeouts in it. Every call builds its
// own ResourceData and keeps nothing afterwards.
//
// Threading: read-only after the provider is built; shared by all requests,
// so the functions stored here must be safe to call from several threads.
#ifndef VD_TOOLKIT_SCHEMA_RESOURCE_H_
#define VD_TOOLKIT_SCHEMA_RESOURCE_H_

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "toolkit/schema/resource_lifecycle.h"
#include "toolkit/schema/schema.h"
#include "toolkit/schema/timeout.h"
#include "records/records.h"

namespace schema {

class ResourceData;

// The provider's meta value (for this provider the service client), handed
// to every resource function.
using Meta = std::any;

// A resource function: reads and writes the instance through the data.
using CreateFunc = std::function<base::Status(ResourceData* d, const Meta& meta)>;
using ReadFunc = CreateFunc;
using UpdateFunc = CreateFunc;
using DeleteFunc = CreateFunc;
// Whether the object still exists, as a cheap test before a refresh.
using ExistsFunc = std::function<base::Result<bool>(ResourceData* d, const Meta& meta)>;
// Upgrades `state`, stored under the layout `version`, in place (it may be
// replaced or cleared). On an error, whatever `state` then holds is answered
// with it.
using StateMigrateFunc = std::function<base::Status(
    int version, std::unique_ptr<records::InstanceState>& state, const Meta& meta)>;

// Makes a resource type importable.
struct ResourceImporter {
  // Turns the data made for an imported ID into the instances to import.
  using StateFunc = std::function<base::Result<std::vector<std::shared_ptr<ResourceData>>>(
      std::shared_ptr<ResourceData> d, const Meta& meta)>;

  // Absent: the data made for the ID is imported as it is.
  StateFunc state = nullptr;

  base::Status InternalValidate() const { return base::Status::OK(); }
};

// An instance state and an error, both of which may be present: a failed
// apply still answers what the instance holds at that moment.
struct StateAnswer {
  std::unique_ptr<records::InstanceState> state;
  base::Status error;
};

struct DiffAnswer {
  std::unique_ptr<records::InstanceDiff> diff;
  base::Status error;
};

struct Resource {
  // The attributes (for a block: the fields of each element).
  SchemaMap schema = {};
  // The version of the stored attribute layout; 0 when never changed.
  int schema_version = 0;
  // Upgrades states stored under an older schema_version; may be absent.
  StateMigrateFunc migrate_state = nullptr;

  CreateFunc create_func = nullptr;
  ReadFunc read_func = nullptr;
  // Absent when every change forces a new instance.
  UpdateFunc update_func = nullptr;
  DeleteFunc delete_func = nullptr;
  ExistsFunc exists_func = nullptr;
  // Present: the type can be imported.
  std::shared_ptr<const ResourceImporter> importer = nullptr;
  // Not empty: a warning added to every validation of this type.
  std::string deprecation_message = "";
  // The timeouts this type supports, with their defaults; absent: none.
  std::optional<ResourceTimeout> timeouts = std::nullopt;

  // Carries out `diff` (may be null) on `state` (may be null): create,
  // update, delete or replace. The state is answered even with an error.
  StateAnswer Apply(const records::InstanceState* state, const records::InstanceDiff* diff,
                    const Meta& meta) const;
  // Plans the change from `state` to `config`; null when nothing changes.
  DiffAnswer Diff(const records::InstanceState* state, const records::ResourceConfig* config) const;
  // Reads the instance back; null when it no longer exists.
  StateAnswer Refresh(const records::InstanceState* state, const Meta& meta) const;
  // Reads a data source planned by `diff`.
  StateAnswer ReadDataApply(const records::InstanceDiff* diff, const Meta& meta) const;
  // The configuration's warnings and errors, with the deprecation warning.
  ValidateResult Validate(const records::ResourceConfig& config) const;

  // The consistency check of this resource: the lifecycle rules for a
  // writable top-level type (one with create_func), then its schema map's check
  // with `top_schema_map` (null: its own map). `writable` is set for managed
  // resource types and nested blocks, clear for data sources.
  base::Status InternalValidate(const SchemaMap* top_schema_map, bool writable) const;

  // A data over `state` (may be null), no diff, whose new state's Meta
  // holds the schema version (also 0).
  std::shared_ptr<ResourceData> Data(std::shared_ptr<const records::InstanceState> state) const;
  // A data over the schema alone, for tests.
  std::shared_ptr<ResourceData> TestResourceData() const;

  // Puts the schema version into `state`'s Meta when above 0.
  void RecordCurrentSchemaVersion(records::InstanceState* state) const;
};

// Resource::InternalValidate, failing with "resource is nil" for null.
base::Status InternalValidate(const Resource* r, const SchemaMap* top_schema_map, bool writable);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_RESOURCE_H_
