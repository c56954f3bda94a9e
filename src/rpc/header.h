// The request and reply headers of the host's RPC framing. Each call is a
// Request value followed by the argument value on the caller's stream; each
// reply is a Response value followed by the reply value (or an empty struct
// when Error is set) on the server's stream.
//
// Threading: plain values.
#ifndef VD_RPC_HEADER_H_
#define VD_RPC_HEADER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace rpc {

struct Request {
  static constexpr std::string_view kTypeName = "Request";
  std::string ServiceMethod;  // "Service.Method"
  uint64_t Seq = 0;           // chosen by the client, echoed in the reply

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("ServiceMethod", self.ServiceMethod);
    v("Seq", self.Seq);
  }
};

struct Response {
  static constexpr std::string_view kTypeName = "Response";
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;  // empty on success

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("ServiceMethod", self.ServiceMethod);
    v("Seq", self.Seq);
    v("Error", self.Error);
  }
};

}  // namespace rpc

#endif  // VD_RPC_HEADER_H_
