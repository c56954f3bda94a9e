/*
 * Handles the settings text in three ways: a normal form for state, a verdict on what the user
 * wrote, and a conversion to and from the map that requests carry. NormalizeJSON and CheckSettings
 * parse the text themselves, while the expand and flatten pair goes through the client's codec.
 * NormalizeJSON has no error to return, so a parse failure becomes its result; that text is not
 * JSON either, so expanding it fails later.
 */
#include "ostrelo/settings.h"

#include "base/format.h"
#include "client/codec.h"
#include "json/reader.h"
#include "json/writer.h"
#include "toolkit/schema/schema.h"

namespace ostrelo {

std::string NormalizeJSON(const base::Value& value) {
  if (value.is_absent()) return "";
  // The attribute is a text; anything else reaches here only through the
  // engine's lenient conversion, which gives its text form.
  base::Result<std::string> text = schema::WeakDecodeString(value);
  if (!text.ok() || text->empty()) return "";
  // Parsing such a text again would fail and put a second prefix in front, so the value would
  // change with every pass.
  if (text->starts_with(kSettingsParseError)) return *text;
  base::Result<base::Value> parsed = json::ParseJsonValue(*text);
  if (!parsed.ok()) return base::Format("Error parsing JSON: %s", parsed.status());
  // Marshalling drops the blanks and sorts the keys: { "b": "2", "a" : "1" } comes out as
  // {"a":"1","b":"2"}.
  base::Result<std::string> compact = json::MarshalValue(*parsed);
  // A parsed value always has a JSON form; keep the text as given otherwise.
  return compact.ok() ? *compact : *text;
}

namespace {

// A JSON kind as a noun for messages.
std::string_view KindNoun(const json::JsonNode& node) {
  switch (node.type) {
    case json::JsonNode::Type::kNull:
      return "null";
    case json::JsonNode::Type::kBool:
      return "true or false";
    case json::JsonNode::Type::kNumber:
      return "a number";
    case json::JsonNode::Type::kString:
      return "a text";
    case json::JsonNode::Type::kArray:
      return "an array";
    case json::JsonNode::Type::kObject:
      return "an object";
  }
  return "a value";
}

}  // namespace

base::Status CheckSettings(std::string_view text) {
  if (text.empty()) {
    return base::Status::Error(
        "is empty: write a JSON object of texts, such as {\"to\": \"ops@example.com\"}, or {} "
        "for none");
  }
  base::Result<json::JsonNode> parsed = json::ParseJson(text);
  if (!parsed.ok()) {
    return base::Status::Error(base::Format("is not valid JSON: %s", parsed.status()));
  }
  if (parsed->type != json::JsonNode::Type::kObject) {
    return base::Status::Error(
        base::Format("must be a JSON object of texts, not %s", KindNoun(*parsed)));
  }
  // The first member that is not a text decides the message; {"a":1} is refused as "a number",
  // while {} skips the loop and passes.
  for (const auto& [key, value] : parsed->members) {
    if (value.type != json::JsonNode::Type::kString) {
      return base::Status::Error(
          base::Format("the value of %q must be a text, not %s", key, KindNoun(value)));
    }
  }
  return base::Status::OK();
}

base::Result<SettingsMap> ResourceOstreloServicesExpandSettings(std::string_view text) {
  // A JSON null leaves this absent and still succeeds, so callers must check has_value() as well
  // as ok().
  SettingsMap settings;
  base::Status err = client::Unmarshal(text, &settings);
  if (!err.ok()) return base::Status::Error(base::Format("Error decoding JSON: %s", err));
  return settings;
}

base::Result<std::string> ResourceOstreloServicesFlatten(const SettingsMap& settings) {
  base::Result<std::string> text = client::Marshal(settings);
  if (!text.ok()) {
    return base::Status::Error(base::Format("Error encoding to JSON: %s", text.status()));
  }
  return text;
}

}  // namespace ostrelo
