// Texts the resources share: the warning lines for a reply that lacks what
// a resource expects, the error text of a create reply without a number,
// and the compact form of a request record for log lines.
//
// Threading: pure functions, callable from any thread.
#ifndef VD_OSTRELO_TEXTS_H_
#define VD_OSTRELO_TEXTS_H_

#include <string>
#include <string_view>

#include "base/status.h"
#include "client/codec.h"

namespace ostrelo {

// The warning line (without its level, kWarn) for a reply of an Ostrelo
// `kind` (e.g. "Space") with instance ID `id` that lacks what the resource
// expects: "The reply for Ostrelo KIND ID " followed by `detail`.
std::string ReplyWarning(std::string_view kind, std::string_view id, std::string_view detail);
// ReplyWarning for a missing `field`, which keeps the value in state.
std::string MissingFieldLine(std::string_view kind, std::string_view id, std::string_view field);
// The inner text of a create error when the reply carries no number.
std::string NoNumberText();

// The compact JSON text of a request record without the line feed, or ""
// when it cannot be encoded. Only feeds log lines.
template <class T>
std::string StructToString(const T& record) {
  base::Result<std::string> text = client::Marshal(record);
  return text.ok() ? *text : std::string();
}

}  // namespace ostrelo

#endif  // VD_OSTRELO_TEXTS_H_
