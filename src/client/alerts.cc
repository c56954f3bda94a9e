/*
 * Turns each alert operation into one HTTP request that the Client builds and carries out: Get and
 * Create yield the Alert from the reply, while Update and Delete give back only a Status.
 */
#include "client/alerts.h"

#include "base/format.h"
#include "client/client.h"

namespace client {

std::string Alert::String() const { return Stringify(*this); }

base::Result<Alert> AlertsService::Get(uint64_t id) const {
  return client_->Fetch<Alert>(client_->NewRequest("GET", base::Format("alerts/%d", id)));
}

base::Result<Alert> AlertsService::Create(const Alert& alert) const {
  return client_->Fetch<Alert>(client_->NewRequest("POST", "alerts", alert));
}

base::Status AlertsService::Update(uint64_t id, const Alert& alert) const {
  return client_->Send(client_->NewRequest("PUT", base::Format("alerts/%d", id), alert));
}

base::Status AlertsService::Delete(uint64_t id) const {
  return client_->Send(client_->NewRequest("DELETE", base::Format("alerts/%d", id)));
}

}  // namespace client
