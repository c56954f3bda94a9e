#include "graph_dot.h"

#include "base/format.h"

namespace devhost {

std::string GraphDot(const Configuration& config) {
  const DependencyGraph g = config.Graph();
  // Addresses are names and dots only, but quoting keeps DOT from reading
  // them as numbers or keywords.
  std::string out =
      "digraph devhost {\n"
      "  rankdir = \"RL\";\n"
      "  node [shape = \"box\"];\n";
  for (const std::string& n : g.Nodes()) {
    out += "  " + base::Quote(n);
    if (IsDataAddress(n)) out += " [shape = \"ellipse\", style = \"dashed\"]";
    out += ";\n";
  }
  for (const std::string& n : g.Nodes()) {
    for (const std::string& d : g.DependenciesOf(n)) {
      out += "  " + base::Quote(n) + " -> " + base::Quote(d) + ";\n";
    }
  }
  out += "}\n";
  return out;
}

}  // namespace devhost
