// The reader behind JsonOptions::positions: a scanner that follows lines and
// columns, for files people write and read error messages about. The
// client's reader cannot say where an event happened, so this one is kept
// beside it and shares its node, its options and its UTF-8 rules.
//
// Threading: a pure function, callable from any thread.
#ifndef VD_JSON_POSITION_READER_H_
#define VD_JSON_POSITION_READER_H_

#include <string_view>

#include "base/status.h"
#include "json/reader.h"

namespace json {

// ParseJson for options with `positions` set (see reader.h for the errors).
base::Result<JsonNode> ParseJsonWithPositions(std::string_view text, const JsonOptions& options);

}  // namespace json

#endif  // VD_JSON_POSITION_READER_H_
