// The settings of a notification service: a JSON object of texts that users
// write as one text attribute. The state keeps its normalised form (compact,
// keys in ascending byte order), so that two texts differing only in key
// order or blanks make no diff; requests carry it as a map of texts.
//
// Threading: pure functions, callable from any thread (the schema engine
// calls NormalizeJSON from whichever thread plans).
#ifndef VD_OSTRELO_SETTINGS_H_
#define VD_OSTRELO_SETTINGS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/value.h"

namespace ostrelo {

// The map form of the settings; absent for a JSON null.
using SettingsMap = std::optional<std::map<std::string, std::string>>;

// The state function of `settings`: "" for an absent value or the empty
// text; the compact JSON text of any JSON value; "Error parsing JSON: %s"
// for text that is not JSON (which the expansion then refuses). The engine
// applies it again to what it gave, so such an error text stays as it is.
std::string NormalizeJSON(const base::Value& value);

// The beginning of NormalizeJSON's text for settings that are not JSON.
inline constexpr std::string_view kSettingsParseError = "Error parsing JSON: ";

// Why `text` cannot be the settings of a service, in words that follow the
// attribute's name ("is empty: ...", "is not valid JSON: ..."), or OK for a
// JSON object whose values are all texts ("{}" included).
base::Status CheckSettings(std::string_view text);

// Decodes a JSON object of texts. Fails with "Error decoding JSON: %s"
// (a non-text member, a value that is not an object, text that is not JSON).
base::Result<SettingsMap> ResourceOstreloServicesExpandSettings(std::string_view text);

// The compact JSON text of the map, keys ascending; "null" when absent.
// Fails with "Error encoding to JSON: %s", which a map of texts never does.
base::Result<std::string> ResourceOstreloServicesFlatten(const SettingsMap& settings);

}  // namespace ostrelo

#endif  // VD_OSTRELO_SETTINGS_H_
