// The configuration file: one JSON document with a provider object and the
// resources by type and name.
//
//   {
//     "provider": { "email": "...", "token": "..." },
//     "resource": {
//       "ostrelo_space": { "main": { "name": "Demo" } },
//       "ostrelo_space_chart": {
//         "cpu": { "space_id": "${ostrelo_space.main.id}", "name": "CPU", "type": "line",
//                  "stream": [ { "metric": "cpu", "source": "*" } ] }
//       }
//     },
//     "data": {
//       "ostrelo_metric": { "cpu": { "name": "cpu" } }
//     }
//   }
//
// Data sources ("data") are read, never created: a resource references one
// as "${data.TYPE.NAME.ATTRIBUTE}". They are read before planning, so they
// may reference other data sources but not resources.
//
// Values become the dynamic values the plugin receives: texts, booleans,
// whole numbers as integers (other numbers as floats), arrays as lists (an
// array of objects - a nested block such as "stream" or "timeouts" - as a
// list of maps), objects as maps. null is refused: leave the key out.
// Every error names the file, the line and column, and the resource address
// where there is one.
//
// Threading: values; not synchronised.
#ifndef VD_TOOLS_DEVHOST_CONFIG_H_
#define VD_TOOLS_DEVHOST_CONFIG_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "graph.h"
#include "json.h"

namespace devhost {

struct ResourceBlock {
  std::string type;
  std::string name;
  std::string address;                  // "TYPE.NAME", or "data.TYPE.NAME" for a data source
  bool data = false;                    // a data source
  Pos pos;                              // where the resource's object starts
  base::ValueMap raw;                   // the attributes as written
  std::vector<std::string> depends_on;  // addresses it references, sorted, unique
};

struct ProviderBlock {
  base::ValueMap raw;  // as written; references are not allowed here
  Pos pos;
};

struct Configuration {
  std::string file;  // as given, for messages
  ProviderBlock provider;
  std::vector<ResourceBlock> resources;     // in address order
  std::vector<ResourceBlock> data_sources;  // in address order

  // The resource at `address`, or nullptr.
  const ResourceBlock* Find(std::string_view address) const;
  // The data source at `address` ("data.TYPE.NAME"), or nullptr.
  const ResourceBlock* FindData(std::string_view address) const;
  // The graph of the resources, the data sources and their references.
  DependencyGraph Graph() const;
};

// Whether `address` names a data source ("data.TYPE.NAME").
inline bool IsDataAddress(std::string_view address) { return address.substr(0, 5) == "data."; }

// The type of the instance at `address` ("TYPE.NAME" or "data.TYPE.NAME"),
// or an error that says what an address looks like.
base::Result<std::string> AddressType(std::string_view address);

// Limits of configuration files.
struct ConfigLimits {
  ::json::JsonLimits json = DevhostJsonLimits();
  size_t max_resources = 10000;
};

// Reads the configuration in `text`; `file` names it in messages, which
// look like "FILE:LINE:COLUMN: ADDRESS: what is wrong".
base::Result<Configuration> ParseConfiguration(std::string_view text, const std::string& file,
                                               const ConfigLimits& limits = {});
// Reads and parses the file at `path`.
base::Result<Configuration> LoadConfiguration(const std::string& path,
                                              const ConfigLimits& limits = {});

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_CONFIG_H_
