// ostrelo_space: a named space of the service that holds charts. The
// instance ID is the space's number in decimal.
#include "ostrelo/resource_space.h"

#include <memory>
#include <string>

#include "base/format.h"
#include "ostrelo/attrs.h"
#include "ostrelo/confirm.h"
#include "ostrelo/ids.h"
#include "ostrelo/import.h"
#include "ostrelo/meta.h"
#include "ostrelo/texts.h"

namespace ostrelo {
namespace {

// Copies a space reply into the instance. A reply without a number or a
// name keeps what the instance holds.
base::Status ResourceOstreloSpaceReadResult(schema::ResourceData* d, const ProviderMeta& m,
                                            const client::Space& space) {
  // The number is stored twice, as the instance ID text and as the integer attribute: a reply with
  // 7 gives "7" and 7. This comes before the name check, so a warning about a missing name already
  // carries the new ID.
  if (space.ID) {
    d->SetId(FormatNumber(*space.ID));
    VD_RETURN_IF_ERROR(d->Set("id", base::Value::Unsigned(*space.ID)));
  } else {
    m.Log(base::LogLevel::kWarn, MissingFieldLine("Space", d->Id(), "id"));
  }
  if (space.Name) {
    VD_RETURN_IF_ERROR(d->Set("name", base::Value(*space.Name)));
  } else {
    m.Log(base::LogLevel::kWarn, MissingFieldLine("Space", d->Id(), "name"));
  }
  return base::Status::OK();
}

}  // namespace

std::shared_ptr<schema::Resource> ResourceOstreloSpace() {
  auto r = std::make_shared<schema::Resource>();
  r->create_func = ResourceOstreloSpaceCreate;
  r->read_func = ResourceOstreloSpaceRead;
  // Only the update is wrapped: when it fails, the state keeps the prior attributes, so the next
  // plan still shows the change.
  r->update_func = KeepPriorStateOnFailure(ResourceOstreloSpaceUpdate);
  r->delete_func = ResourceOstreloSpaceDelete;
  r->importer = ResourceOstreloSpaceImporter();
  // A name change does not force a new space, so it is planned as an update in place. The number
  // is computed: it comes from the service's replies and is not set in the configuration.
  r->schema = {
      {"name", Attr({.type = schema::kTypeString, .required = true})},
      {"id", Attr({.type = schema::kTypeInt, .computed = true})},
  };
  return r;
}

base::Status ResourceOstreloSpaceCreate(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const client::Client& c = m->client();
  const std::string name = AsText(d->Get("name"));

  client::Space space;
  space.Name = name;
  base::Result<client::Space> created = c.spaces_.Create(space);
  if (!created.ok()) {
    return base::Status::Error(
        base::Format("Error creating Ostrelo space %s: %s", name, created.status()));
  }
  // Later reads, updates and deletes find the space through its ID, so a reply without a number
  // fails the create. The check also has to precede the dereference below.
  if (!created->ID) {
    return base::Status::Error(
        base::Format("Error creating Ostrelo space %s: %s", name, NoNumberText()));
  }
  const uint64_t id = *created->ID;

  // The reply already describes the space; waiting only gives the service
  // time to show it, so the outcome does not matter.
  (void)ConfirmCreated(*m, d, [&c, id] { return c.spaces_.Get(id).status(); });

  return ResourceOstreloSpaceReadResult(d, *m, *created);
}

// Looks the space up by the instance ID, not by the id attribute. A space found to have vanished
// ends the read without error; any other failure is returned before an attribute is touched.
base::Status ResourceOstreloSpaceRead(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  VD_ASSIGN_OR_RETURN(const uint64_t id, ParseNumericId(d->Id()));

  base::Result<client::Space> space = m->client().spaces_.Get(id);
  if (!space.ok()) {
    if (ClearIfVanished(*m, d, space.status())) return base::Status::OK();
    return base::Status::Error(
        base::Format("Error reading Ostrelo Space %s: %s", d->Id(), space.status()));
  }
  return ResourceOstreloSpaceReadResult(d, *m, *space);
}

base::Status ResourceOstreloSpaceUpdate(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  VD_ASSIGN_OR_RETURN(const uint64_t id, ParseNumericId(d->Id()));

  // The name is the one attribute that can be changed. Without a change, no update is sent and the
  // call is just the read at the end.
  if (d->HasChange("name")) {
    const std::string name = AsText(d->Get("name"));
    m->Logf(base::LogLevel::kInfo, "Modifying name space attribute for %d: %s", id,
            base::Quote(name));
    client::Space space;
    space.Name = name;
    base::Status updated = m->client().spaces_.Update(id, space);
    if (!updated.ok()) return updated;
  }
  return ResourceOstreloSpaceRead(d, meta);
}

base::Status ResourceOstreloSpaceDelete(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  VD_ASSIGN_OR_RETURN(const uint64_t id, ParseNumericId(d->Id()));
  const client::Client& c = m->client();

  m->Logf(base::LogLevel::kInfo, "Deleting Space: %d", id);
  base::Status deleted = c.spaces_.Delete(id);
  if (!deleted.ok()) {
    // A space that is already gone counts as deleted, and there is nothing to wait for. Any other
    // error returns with the ID still set, so the instance stays in the state and the delete can
    // be tried again.
    if (!IsNotFound(deleted)) {
      return base::Status::Error(base::Format("Error deleting space: %s", deleted));
    }
    m->Logf("Space %s not found", d->Id());
  } else {
    (void)ConfirmDeleted(
        *m, [&c, id] { return c.spaces_.Get(id).status(); }, "space still exists");
  }
  // An empty ID drops the instance from the state. This is reached even if the space still showed
  // when the wait ended, as that outcome is discarded.
  d->SetId("");
  return base::Status::OK();
}

}  // namespace ostrelo
