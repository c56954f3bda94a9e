// The framework-level serving routine of the plugin process: the cookie
// check, the output pipes, the listener and its announcement on standard
// output (the handshake line), interrupts, the accept loop, and the wait for
// the done signal that "Control.Quit" fires.
//
// Threading: ServePlugins is called once, from the main thread, before any other
// thread exists. It changes process-wide state (file descriptors 1 and 2,
// the signal mask, the process logger's destination).
#ifndef VD_SERVING_SERVE_H_
#define VD_SERVING_SERVE_H_

#include <string>
#include <string_view>

#include "serving/plugin_server.h"

namespace serving {

// The serving framework's own protocol version, the first field of the
// handshake line.
inline constexpr int kServingProtocolVersion = 1;

struct HandshakeConfig {
  // The version of the provider RPC protocol, the second field of the
  // handshake line.
  unsigned protocol_version = 0;
  // The environment variable that carries the cookie, and the value it must
  // hold for the process to serve.
  std::string_view magic_cookie_key;
  std::string_view magic_cookie_value;
};

struct ServeConfig : HandshakeConfig {
  PluginSet plugins;
};

// "%d|%d|%s|%s\n": the serving protocol version, `protocol_version`, the
// listener's network name and address.
std::string HandshakeLine(unsigned protocol_version, std::string_view network,
                          std::string_view address);

// Serves until the done signal or a listener failure, then returns with the
// listener closed. Ends the process itself with status 1 when the cookie
// is not configured or not what the environment holds (the refusal text on
// standard error, nothing on standard output) and when the pipes cannot be
// created. After the handshake the program's standard output and standard
// error go into pipes that reach the host over the relay streams, while the
// process logger and the handshake line keep the inherited streams. Threads
// started here keep running after ServePlugins returns: the caller ends the
// process without waiting for them.
void ServePlugins(const ServeConfig& config);

}  // namespace serving

#endif  // VD_SERVING_SERVE_H_
