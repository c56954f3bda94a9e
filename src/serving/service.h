// Objects served as one RPC service on one stream, and the routine that
// serves such an object on a stream of its own.
//
// Threading: MakeService may be called from any thread; the methods it
// registers run on the RPC server's request threads, concurrently.
#ifndef VD_SERVING_SERVICE_H_
#define VD_SERVING_SERVICE_H_

#include <memory>
#include <string>

#include "base/log.h"
#include "base/conn.h"
#include "rpc/server.h"

namespace serving {

// An object whose operations are offered as the methods of one RPC service:
// a dispensed provider instance, or the host's input callback.
class ServedObject {
 public:
  virtual ~ServedObject() = default;
  // Builds service `name` with this object's methods. The methods keep the
  // object alive (they hold a shared reference), so calls still running
  // when the service goes away stay valid.
  virtual rpc::Service MakeService(std::string name) = 0;
};

// ServeObject: a fresh RPC server holding `object` as service `name`, serving
// `conn` until it ends. A service that cannot be registered is logged as
// "[ERR] dockline: plugin dispense error: %s" and `conn` is left unserved;
// requests the server refuses are logged there too (see rpc/server.h).
// Blocks; `conn` is closed when serving ends (or at once when unserved).
// `log` must outlive the call.
void ServeObject(base::Conn& conn, const std::string& name,
                 const std::shared_ptr<ServedObject>& object, base::Logger& log);

}  // namespace serving

#endif  // VD_SERVING_SERVICE_H_
