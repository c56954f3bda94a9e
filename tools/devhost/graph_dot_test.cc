/*
 * Renders one small configuration and compares the whole DOT text byte for byte, so a change in
 * spacing, style or order fails here.
 */
#include "graph_dot.h"

#include <gtest/gtest.h>

namespace devhost {
namespace {

TEST(GraphDot, ResourcesDataSourcesAndTheirReferences) {
  auto c = ParseConfiguration(R"({
    "data": {"ostrelo_space": {"prod": {"name": "Production"}}},
    "resource": {
      "ostrelo_space_chart": {"cpu": {"space_id": "${data.ostrelo_space.prod.id}", "name": "x"}},
      "ostrelo_alert": {"high": {"name": "${ostrelo_space_chart.cpu.name} ${data.ostrelo_space.prod.name}"}},
      "ostrelo_service": {"pager": {"title": "P"}}
    }})",
                              "c.json");
  ASSERT_TRUE(c.ok()) << c.status().message();
  // Nodes follow address order, not the order of the input, which puts the "data." address first.
  // The data source is referenced by two resources yet gets one node line, and edges are grouped
  // by the address that holds the reference.
  EXPECT_EQ(GraphDot(*c),
            "digraph devhost {\n"
            "  rankdir = \"RL\";\n"
            "  node [shape = \"box\"];\n"
            "  \"data.ostrelo_space.prod\" [shape = \"ellipse\", style = \"dashed\"];\n"
            "  \"ostrelo_alert.high\";\n"
            "  \"ostrelo_service.pager\";\n"
            "  \"ostrelo_space_chart.cpu\";\n"
            "  \"ostrelo_alert.high\" -> \"data.ostrelo_space.prod\";\n"
            "  \"ostrelo_alert.high\" -> \"ostrelo_space_chart.cpu\";\n"
            "  \"ostrelo_space_chart.cpu\" -> \"data.ostrelo_space.prod\";\n"
            "}\n");
}

}  // namespace
}  // namespace devhost
