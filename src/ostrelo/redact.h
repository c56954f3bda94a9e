// Text forms of API records for log lines, with secrets hidden. The settings
// of a notification service commonly hold credentials (keys, webhook
// addresses), so every value under a "settings" key is written as
// "<sensitive>"; the keys stay, so a log still shows what was configured.
//
// Threading: pure functions, callable from any thread.
#ifndef VD_OSTRELO_REDACT_H_
#define VD_OSTRELO_REDACT_H_

#include <string>

#include "base/value.h"
#include "client/alerts.h"
#include "client/services.h"

namespace ostrelo {

// What stands in a log line for a secret value.
inline constexpr char kSensitive[] = "<sensitive>";

// `v` with every value under a "settings" key, at any depth, replaced by
// kSensitive (each entry of a settings map, or the whole value otherwise).
base::Value RedactSettings(const base::Value& v);

// Stringify of the record with its settings hidden.
std::string LogText(const client::Service& service);
// Stringify of the record with the settings of its nested services hidden.
std::string LogText(const client::Alert& alert);

}  // namespace ostrelo

#endif  // VD_OSTRELO_REDACT_H_
