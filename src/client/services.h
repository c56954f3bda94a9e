// Notification services (the targets that alerts notify): the record as it
// travels as JSON and the operations of ServicesService on "services" and
// "services/%d".
//
// Threading: records are values; a ServicesService is constant and may be
// used from any thread, like the Client that owns it.
#ifndef VD_CLIENT_SERVICES_H_
#define VD_CLIENT_SERVICES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/codec.h"
#include "client/http.h"

namespace client {

class Client;

struct Service {
  std::optional<uint64_t> ID;
  std::optional<std::string> Type;
  std::optional<std::string> Title;
  // Absent: not sent. Present and empty: sent as {}, which clears them.
  std::optional<std::map<std::string, std::string>> Settings;

  static constexpr std::string_view kTypeName = "ostrelo.Service";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("ID", "id", self.ID, Omit::kEmpty);
    v("Type", "type", self.Type, Omit::kEmpty);
    v("Title", "title", self.Title, Omit::kEmpty);
    v("Settings", "settings", self.Settings, Omit::kAbsent);
  }
  // Deep equality: an absent settings map differs from an empty one.
  bool operator==(const Service&) const = default;
  // Stringify of the record, for log lines.
  std::string String() const;
};

class ServicesService {
 public:
  // `client` owns this service and outlives it.
  explicit ServicesService(const Client* client) : client_(client) {}

  base::Result<Service> Get(uint64_t id) const;
  base::Result<Service> Create(const Service& service) const;
  base::Status Update(uint64_t id, const Service& service) const;
  base::Status Delete(uint64_t id) const;

 private:
  const Client* const client_;
};

}  // namespace client

#endif  // VD_CLIENT_SERVICES_H_
