// The plugin's listener: TCP on the IPv4 loopback address, on the lowest
// free port of the range the host puts in the environment.
//
// Threading: Accept may block on one thread while Close is called on
// another; Close makes the blocked Accept, and every later one, fail with
// a ListenerClosed detail.
#ifndef VD_SERVING_LISTENER_H_
#define VD_SERVING_LISTENER_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace serving {

// The detail of Accept's error after Close.
class ListenerClosed : public base::ErrorDetail {};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection and returns its socket, owned by the
  // caller.
  virtual base::Result<int> Accept() = 0;
  // Stops accepting. Safe to call more than once.
  virtual void Close() = 0;
  // The network name ("tcp") and the address text ("127.0.0.1:PORT").
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;
};

// A listening TCP socket it owns.
class TcpListener : public Listener {
 public:
  TcpListener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  ~TcpListener() override;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  base::Result<int> Accept() override;
  void Close() override;
  std::string Network() const override { return "tcp"; }
  std::string String() const override { return address_; }

 private:
  const int fd_;               // constant after construction; closed by the destructor
  const std::string address_;  // constant after construction
  std::atomic<bool> closed_{false};
};

// Listens on "127.0.0.1:PORT" for the first PORT from `min_port` to
// `max_port` (decimal texts of 32-bit signed integers, both included, in
// ascending order) that is free. Fails with the integer-parse error of the
// first text that does not parse (unset or empty included), or with
// "Couldn't bind plugin TCP listener" when no port of the range can be
// bound (also when the minimum exceeds the maximum). Port 0 lets the system
// choose; the address text always names the bound port.
base::Result<std::unique_ptr<Listener>> ListenTcpRange(std::string_view min_port,
                                                       std::string_view max_port);

// `ServerListenerTcp`: ListenTcpRange over the environment variables
// "PLUGIN_MIN_PORT" and "PLUGIN_MAX_PORT" (unset reads as empty).
base::Result<std::unique_ptr<Listener>> ServerListenerTcp();

// `ServerListener`: on this platform always the TCP variant.
base::Result<std::unique_ptr<Listener>> ServerListener();

}  // namespace serving

#endif  // VD_SERVING_LISTENER_H_
