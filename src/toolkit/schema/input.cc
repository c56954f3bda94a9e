/*
 * Fills in a configuration by putting a question to the user for each string attribute that is
 * neither optional nor deprecated, has no raw value and has no default. These filters run before
 * the type switch, so a map attribute that passes them ends in Fatal. Answers go straight into
 * config->Config, so those given before a failing question stay there.
 */
#include "toolkit/schema/input.h"

#include "base/format.h"
#include "toolkit/schema/schema.h"

namespace schema {
namespace {

base::Result<std::string> InputString(plugin::UIInput& ui, const std::string& key,
                                      const Schema& schema) {
  plugin::InputOpts opts;
  opts.Id = key;
  opts.Query = key;
  opts.Description = schema.description;
  opts.Default = schema.input_default;
  return ui.Input(opts);
}

}  // namespace

base::Status Input(const SchemaMap& m, plugin::UIInput& ui, records::ResourceConfig* config) {
  for (const auto& [name, schema] : m) {  // ascending byte order
    if (schema->optional || !schema->deprecated.empty()) continue;
    // Only the key counts: a raw value that is empty or of the wrong type still suppresses the
    // question.
    if (config->Raw && config->Raw->count(name)) continue;

    base::Result<base::Value> def = schema->DefaultValue();
    if (!def.ok()) {
      return base::Status::Error(base::Format("%s: error loading default: %s", name, def.status()));
    }
    if (!def->is_absent()) continue;

    switch (schema->type) {
      case kTypeBool:
      case kTypeInt:
      case kTypeFloat:
      case kTypeList:
      case kTypeSet:
        continue;
      case kTypeString: {
        base::Result<std::string> answer = InputString(ui, name, *schema);
        if (!answer.ok()) {
          return base::Status::Error(base::Format("%s: %s", name, answer.status()));
        }
        // Created at the first answer, so when nothing is asked Config stays as the caller left
        // it.
        if (!config->Config) config->Config.emplace();
        (*config->Config)[name] = std::move(*answer);
        break;
      }
      default:
        Fatal(base::Format("Unknown type for input: %d", static_cast<int>(schema->type)));
    }
  }
  return base::Status::OK();
}

}  // namespace schema
