// Every example configuration of the documentation is valid: each ```json
// block of docs/**/*.md that is a configuration (it has "resource" or
// "provider" at the top) and each file of examples/ passes `devhost
// validate` with the built plugin, which must serve every data source an
// example reads (`devhost types` lists them). Each also gives a graph
// (`devhost graph`) with all its nodes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "devhost_testing.h"

namespace devhost_e2e {
namespace {

namespace fs = std::filesystem;

struct Example {
  std::string where;  // file and line, for messages
  std::string text;
};

std::vector<Example> Examples() {
  std::vector<Example> out;
  const fs::path root = VD_SOURCE_DIR;
  for (const auto& e : fs::recursive_directory_iterator(root / "docs")) {
    if (e.path().extension() != ".md") continue;
    std::istringstream in(ReadFile(e.path().string()));
    std::string line;
    int n = 0;
    int start = 0;
    bool inside = false;
    std::string block;
    while (std::getline(in, line)) {
      ++n;
      if (!inside && line == "```json") {
        inside = true;
        start = n;
        block.clear();
      } else if (inside && line == "```") {
        inside = false;
        const Json j = Json::parse(block, nullptr, false);
        if (j.is_object() &&
            (j.contains("resource") || j.contains("provider") || j.contains("data"))) {
          out.push_back(
              {fs::relative(e.path(), root).string() + ":" + std::to_string(start), block});
        }
      } else if (inside) {
        block += line + "\n";
      }
    }
  }
  for (const auto& e : fs::directory_iterator(root / "examples")) {
    if (e.path().extension() != ".json") continue;
    out.push_back({fs::relative(e.path(), root).string(), ReadFile(e.path().string())});
  }
  return out;
}

TEST(DocsExamples, EveryExampleConfigurationIsValid) {
  Harness h;
  const std::vector<Example> examples = Examples();
  // The documentation has examples at all (a broken extraction would pass
  // vacuously): one per resource page, the configuration page, the demo.
  ASSERT_GE(examples.size(), 7u);
  SKIP_WITHOUT_OSTRELO(h);
  Outcome types = h.Devhost({"types"});
  ASSERT_EQ(types.status, 0) << types.err;
  ASSERT_TRUE(std::any_of(examples.begin(), examples.end(), [](const Example& ex) {
    return Json::parse(ex.text).contains("data");
  })) << "the data-source example is gone";
  int i = 0;
  for (const Example& ex : examples) {
    const Json doc = Json::parse(ex.text);
    if (doc.contains("data") && doc["data"].is_object()) {
      const Json& data = doc["data"];
      for (auto it = data.begin(); it != data.end(); ++it) {
        EXPECT_NE(types.out.find("data." + it.key() + "\n"), std::string::npos)
            << ex.where << ": the plugin serves no data source " << it.key();
      }
    }
    const std::string path = h.Write("example" + std::to_string(i++) + ".json", ex.text);
    Outcome r = h.Devhost({"validate", path});
    EXPECT_EQ(r.status, 0) << ex.where << ":\n" << r.err << r.out;
    EXPECT_EQ(r.out, "The configuration is valid.\n") << ex.where;
  }
}

// `devhost graph` reads every example, data sources and references
// included, without the plugin: each resource and data source is a node.
TEST(DocsExamples, EveryExampleConfigurationHasAGraph) {
  Harness h;
  int i = 0;
  for (const Example& ex : Examples()) {
    const std::string path = h.Write("graph" + std::to_string(i++) + ".json", ex.text);
    Outcome r = h.Devhost({"graph", path});
    ASSERT_EQ(r.status, 0) << ex.where << ":\n" << r.err;
    EXPECT_EQ(r.out.rfind("digraph devhost {\n", 0), 0u) << ex.where;
    const Json doc = Json::parse(ex.text);
    for (const char* part : {"resource", "data"}) {
      if (!doc.contains(part)) continue;
      const std::string prefix = std::string(part) == "data" ? "data." : "";
      for (auto type = doc[part].begin(); type != doc[part].end(); ++type) {
        for (auto name = type->begin(); name != type->end(); ++name) {
          const std::string node = "\"" + prefix + type.key() + "." + name.key() + "\"";
          EXPECT_NE(r.out.find(node), std::string::npos) << ex.where << ": " << node;
        }
      }
    }
  }
}

}  // namespace
}  // namespace devhost_e2e
