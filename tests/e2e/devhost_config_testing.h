// devhost configurations for the end-to-end runs: spaces, each holding
// charts that refer to it, so that applies run in dependency order (a space
// before its charts, a chart before its space on destroy).
//
// Threading: pure functions.
#ifndef VD_TESTS_E2E_DEVHOST_CONFIG_TESTING_H_
#define VD_TESTS_E2E_DEVHOST_CONFIG_TESTING_H_

#include <string>

namespace e2e {

// The configuration text of `spaces` spaces "s0".."sN" with
// `charts_per_space` charts "sI_cJ" each; every chart has one stream.
inline std::string SpacesWithCharts(int spaces, int charts_per_space) {
  std::string spaces_json;
  std::string charts_json;
  for (int s = 0; s < spaces; ++s) {
    const std::string space = "s" + std::to_string(s);
    if (s > 0) spaces_json += ",\n";
    spaces_json += "    \"" + space + "\": {\"name\": \"Space " + space + "\"}";
    for (int c = 0; c < charts_per_space; ++c) {
      const std::string chart = space + "_c" + std::to_string(c);
      if (!charts_json.empty()) charts_json += ",\n";
      charts_json += "    \"" + chart + "\": {\"space_id\": \"${ostrelo_space." + space +
                     ".id}\", \"name\": \"Chart " + chart +
                     "\", \"type\": \"line\", \"min\": 0, \"max\": 100, \"stream\": "
                     "[{\"metric\": \"" +
                     chart + ".cpu\", \"source\": \"*\", \"color\": \"#00ff00\"}]}";
    }
  }
  return "{\"resource\": {\n  \"ostrelo_space\": {\n" + spaces_json +
         "\n  },\n  \"ostrelo_space_chart\": {\n" + charts_json + "\n  }\n}}\n";
}

}  // namespace e2e

#endif  // VD_TESTS_E2E_DEVHOST_CONFIG_TESTING_H_
