/*
 * Maps the four service operations onto requests made by the client; Get and Create return the
 * decoded record, Update and Delete only a status.
 */
#include "client/services.h"

#include "base/format.h"
#include "client/client.h"

namespace client {

std::string Service::String() const { return Stringify(*this); }

base::Result<Service> ServicesService::Get(uint64_t id) const {
  return client_->Fetch<Service>(client_->NewRequest("GET", base::Format("services/%d", id)));
}

base::Result<Service> ServicesService::Create(const Service& service) const {
  return client_->Fetch<Service>(client_->NewRequest("POST", "services", service));
}

// The path comes from `id` alone; service.ID is neither compared with it nor changed.
base::Status ServicesService::Update(uint64_t id, const Service& service) const {
  return client_->Send(client_->NewRequest("PUT", base::Format("services/%d", id), service));
}

base::Status ServicesService::Delete(uint64_t id) const {
  return client_->Send(client_->NewRequest("DELETE", base::Format("services/%d", id)));
}

}  // namespace client
