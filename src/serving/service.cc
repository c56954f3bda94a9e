#include "serving/service.h"

namespace serving {

void ServeObject(base::Conn& conn, const std::string& name,
                 const std::shared_ptr<ServedObject>& object, base::Logger& log) {
  rpc::Server server(rpc::GobOptions{}, &log);
  if (base::Status st = server.Register(object->MakeService(name)); !st.ok()) {
    log.Logf(base::LogLevel::kErr, "dockline: plugin dispense error: %s", st);
    static_cast<void>(conn.Close());
    return;
  }
  // Serving ends at the end of the stream; nothing is left to report then.
  static_cast<void>(server.ServeConn(conn));
}

}  // namespace serving
