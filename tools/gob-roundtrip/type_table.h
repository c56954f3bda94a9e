// The value types gob-roundtrip knows by name (the same names the gobcheck
// oracle uses) and the method tables of the RPC services, so that whole
// streams can be decoded, printed and written again.
//
// Threading: the tables are immutable.
#ifndef VD_TOOLS_GOB_ROUNDTRIP_TYPE_TABLE_H_
#define VD_TOOLS_GOB_ROUNDTRIP_TYPE_TABLE_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "rpc/gob.h"
#include "rpc/gob_json/gob_json.h"

namespace gobtool {

// One value of some type, decoded, printed or encoded without the caller
// knowing the type.
class Box {
 public:
  virtual ~Box() = default;
  virtual base::Status Decode(rpc::Decoder& dec) = 0;
  virtual base::Status Encode(rpc::Encoder& enc, std::string* out) const = 0;
  virtual base::Status ToJson(std::string* out) const = 0;
  virtual base::Status FromJson(const rpc::JsonNode& j) = 0;
};

template <class T>
class BoxOf final : public Box {
 public:
  base::Status Decode(rpc::Decoder& dec) override { return dec.Decode(&value); }
  base::Status Encode(rpc::Encoder& enc, std::string* out) const override {
    return enc.Encode(value, out);
  }
  base::Status ToJson(std::string* out) const override { return rpc::ToJson(value, out); }
  base::Status FromJson(const rpc::JsonNode& j) override {
    value = T();
    return rpc::FromJson(j, &value);
  }
  T value{};
};

using Factory = std::unique_ptr<Box> (*)();

// The factory of the type called `name` (blanks ignored), or nullptr.
Factory FindType(std::string_view name);

struct MethodTypes {
  std::string_view arg;
  std::string_view reply;
};

// Whether `service` ("provider", "ui", "provisioner", "control") is known.
bool KnownService(std::string_view service);
// The argument and reply type names of `method` in `service`, or nullptr.
const MethodTypes* FindMethod(std::string_view service, std::string_view method);

}  // namespace gobtool

#endif  // VD_TOOLS_GOB_ROUNDTRIP_TYPE_TABLE_H_
