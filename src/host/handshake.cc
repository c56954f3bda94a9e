/*
 * Turns the line a plugin announces itself with into a Handshake, and opens TCP connections to
 * IPv4 addresses. ParseHandshake splits the line into four fields and checks them from left to
 * right, so the first unacceptable field decides the error. DialTcp parses its address before
 * creating a socket, and hands the connected descriptor to its caller.
 */
#include "host/handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/numbers.h"

namespace host {
namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  // Blank input ends here, so the second search below is sure to find a character.
  if (b == s.npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

base::Result<Handshake> ParseHandshake(std::string_view line, int protocol_version) {
  const std::string_view text = Trim(line);
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  // Splits at the first three bars only, so the fourth field keeps later ones: "1|4|tcp|a|b" gives
  // "a|b" as the address. With fewer than three bars there are fewer than four parts, and the line
  // is rejected.
  while (parts.size() < 3) {
    const size_t bar = rest.find('|');
    if (bar == rest.npos) break;
    parts.push_back(rest.substr(0, bar));
    rest.remove_prefix(bar + 1);
  }
  parts.push_back(rest);
  if (parts.size() < 4) {
    return base::Status::Error(base::Format("Unrecognized remote plugin message: %s", text));
  }
  Handshake h;
  base::Result<int64_t> core = base::ParseInt(parts[0], 10, 64);
  if (!core.ok()) {
    return base::Status::Error(
        base::Format("Error parsing core protocol version: %s", core.status()));
  }
  if (*core != 1) {
    return base::Status::Error(base::Format(
        "Incompatible core API version with plugin. Plugin version: %s, Core version: %d", parts[0],
        1));
  }
  base::Result<int64_t> proto = base::ParseInt(parts[1], 10, 64);
  if (!proto.ok()) {
    return base::Status::Error(base::Format("Error parsing protocol version: %s", proto.status()));
  }
  if (*proto != protocol_version) {
    return base::Status::Error(
        base::Format("Incompatible API version with plugin. Plugin version: %s, Core version: %d",
                     parts[1], protocol_version));
  }
  if (parts[2] != "tcp") {
    return base::Status::Error(base::Format("Unknown address type: %s", parts[2]));
  }
  // The casts to int lose nothing, because both values were just found equal to int values.
  h.core_version = static_cast<int>(*core);
  h.protocol_version = static_cast<int>(*proto);
  h.network = std::string(parts[2]);
  h.address = std::string(parts[3]);
  return h;
}

base::Result<int> DialTcp(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == address.npos) {
    return base::Status::Error(base::Format("address %s: missing port in address", address));
  }
  const std::string host(address.substr(0, colon));
  // Parsing with a width of 16 bits limits the port to 65535, so the later cast to uint16_t keeps
  // its value.
  base::Result<uint64_t> port = base::ParseUint(address.substr(colon + 1), 10, 16);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // inet_pton takes only dotted numeric IPv4 text and resolves no names, so "localhost" or an
  // empty host is refused here.
  if (!port.ok() || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return base::Status::Error(base::Format("address %s: not an IPv4 address and port", address));
  }
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  // Close-on-exec keeps the connection from leaking into programs this process starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Status::Error(std::strerror(errno));
  int e = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) e = errno;
  if (e == EINTR) {
    // The connection goes on in the background: wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    // Calling connect again could fail because the attempt is already under way. Instead the
    // socket becomes writable once the attempt has succeeded or failed, and poll is repeated if a
    // signal interrupts it too.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    socklen_t len = sizeof e;
    // Replaces the EINTR held in `e` with the outcome of the connection, which is 0 on success.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
  }
  // The error was saved in `e` beforehand, so closing the socket cannot overwrite the reason that
  // is reported.
  if (e != 0) {
    ::close(fd);
    return base::Status::Error(
        base::Format("dial tcp %s: connect: %s", address, std::string(std::strerror(e))));
  }
  return fd;
}

}  // namespace host
