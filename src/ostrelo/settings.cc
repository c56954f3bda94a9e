#include "ostrelo/settings.h"

#include "base/format.h"
#include "client/codec.h"
#include "client/json_reader.h"
#include "client/json_writer.h"
#include "helper/schema/schema.h"

namespace ostrelo {

std::string normalizeJSON(const base::Value& value) {
  if (value.is_absent()) return "";
  // The attribute is a text; anything else reaches here only through the
  // engine's lenient conversion, which gives its text form.
  base::Result<std::string> text = schema::WeakDecodeString(value);
  if (!text.ok() || text->empty()) return "";
  base::Result<base::Value> parsed = client::ParseJsonValue(*text);
  if (!parsed.ok()) return base::Format("Error parsing JSON: %s", parsed.status());
  base::Result<std::string> compact = client::MarshalValue(*parsed);
  // A parsed value always has a JSON form; keep the text as given otherwise.
  return compact.ok() ? *compact : *text;
}

base::Result<SettingsMap> resourceOstreloServicesExpandSettings(std::string_view text) {
  SettingsMap settings;
  base::Status err = client::Unmarshal(text, &settings);
  if (!err.ok()) return base::Status::Error(base::Format("Error decoding JSON: %s", err));
  return settings;
}

base::Result<std::string> resourceOstreloServicesFlatten(const SettingsMap& settings) {
  base::Result<std::string> text = client::Marshal(settings);
  if (!text.ok()) {
    return base::Status::Error(base::Format("Error encoding to JSON: %s", text.status()));
  }
  return text;
}

}  // namespace ostrelo
