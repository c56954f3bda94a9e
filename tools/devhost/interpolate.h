// References between resources: the "${TYPE.NAME.ATTRIBUTE}" syntax inside
// configuration texts, and the step that turns a resource's configuration as
// written (Raw) into the configuration the plugin sees (Config), with every
// reference replaced by its value or, when the value is not known yet, by the
// unknown marker and its key listed in ComputedKeys.
//
// Threading: pure functions; the resolver is called on the caller's thread.
#ifndef VD_TOOLS_DEVHOST_INTERPOLATE_H_
#define VD_TOOLS_DEVHOST_INTERPOLATE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "records/records.h"

namespace devhost {

// One "${TYPE.NAME.ATTRIBUTE}", or "${data.TYPE.NAME.ATTRIBUTE}" for a
// data source. The attribute is a flat key of the other resource's state
// ("id", "name", "stream.#").
struct Reference {
  std::string type;
  std::string name;
  std::string attribute;
  bool data = false;  // names a data source

  // "TYPE.NAME" (or "data.TYPE.NAME"), the address of what it references.
  std::string Address() const { return (data ? "data." : "") + type + "." + name; }
  // The reference as written.
  std::string Text() const { return "${" + Address() + "." + attribute + "}"; }
};

// A configuration text cut into literal text and references.
struct Template {
  struct Part {
    std::string literal;           // used when ref is empty ("$${" already undone)
    std::optional<Reference> ref;  // a reference
  };
  std::vector<Part> parts;

  bool HasReferences() const;
};

// Grammar of a text:
//   text      = *( "$${" | "${" reference "}" | other character )
//   reference = [ "data." ] name "." name "." attribute
//   name      = ( letter | "_" ) *( letter | digit | "_" | "-" )
//   attribute = key-part *( "." key-part ),  key-part = 1*( letter | digit | "_" | "-" | "#" | "%"
//   )
// "$${" stands for a literal "${". A "${" without its "}", or with anything
// else inside, is an error whose message quotes the text.
base::Result<Template> ParseTemplate(std::string_view text);

// Whether `s` can be a resource type or name.
bool IsName(std::string_view s);

// What a reference stands for at one moment: a known text, or not known yet.
struct Resolution {
  bool known = false;
  std::string value;

  static Resolution Known(std::string v) { return Resolution{true, std::move(v)}; }
  static Resolution Unknown() { return Resolution{}; }
};
// Looks a reference up; an error (an attribute that the resource does not
// have) stops the interpolation, and comes back with the key of the text
// in front ("space_id: reference ...").
using Resolver = std::function<base::Result<Resolution>(const Reference&)>;

// The plugin's view of a configuration written as `raw`: Raw is `raw`
// itself; Config is `raw` with every text resolved (a text that is only a
// reference becomes the referenced value; references inside a longer text
// are replaced in it; a text with any reference not known yet becomes the
// unknown marker, and its key - map keys and list indexes joined by ".",
// e.g. "stream.0.metric" - goes into ComputedKeys, in key order).
base::Result<records::ResourceConfig> Interpolate(const base::ValueMap& raw,
                                                  const Resolver& resolve);

// One reference and the key of the text it is in ("stream.0.metric").
struct ReferenceUse {
  std::string key;
  Reference ref;
};
// Every reference in `raw`, in key order; fails on a text that is not a
// valid template.
base::Result<std::vector<ReferenceUse>> ReferencesIn(const base::ValueMap& raw);

// A resolver that knows nothing: every reference is unknown. Validation
// sees configurations this way.
Resolver AllUnknown();

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_INTERPOLATE_H_
