/*
 * Formats the shared reply texts; MissingFieldLine passes its quoted field through ReplyWarning as
 * the detail, so both warnings begin with the same words.
 */
#include "ostrelo/texts.h"

#include "base/format.h"

namespace ostrelo {

std::string ReplyWarning(std::string_view kind, std::string_view id, std::string_view detail) {
  return base::Format("The reply for Ostrelo %s %s %s", kind, id, detail);
}

std::string MissingFieldLine(std::string_view kind, std::string_view id, std::string_view field) {
  return ReplyWarning(kind, id, base::Format("has no %q; keeping the value in state", field));
}

std::string NoNumberText() { return "the reply carries no \"id\""; }

}  // namespace ostrelo
