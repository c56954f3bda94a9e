// Reading the plugin's handshake line the way the host does, and dialling
// the address it announces.
//
// Threading: pure functions (Dial blocks on the network).
#ifndef VD_HOST_HANDSHAKE_H_
#define VD_HOST_HANDSHAKE_H_

#include <string>
#include <string_view>

#include "base/status.h"

namespace host {

struct Handshake {
  int core_version = 0;      // the serving framework's version: 1
  int protocol_version = 0;  // the provider protocol's version: 4
  std::string network;       // "tcp"
  std::string address;       // "127.0.0.1:PORT"
};

// Grammar, after trimming surrounding white space:
//   line    = core "|" proto "|" network "|" address   (split into at most 4)
//   core    = decimal integer, must be 1
//   proto   = decimal integer, must equal `protocol_version`
//   network = "tcp"
// Each violation is an error naming the offending part.
base::Result<Handshake> ParseHandshake(std::string_view line, int protocol_version = 4);

// Connects to an IPv4 "HOST:PORT" address and returns the socket, owned by
// the caller.
base::Result<int> DialTcp(std::string_view address);

}  // namespace host

#endif  // VD_HOST_HANDSHAKE_H_
