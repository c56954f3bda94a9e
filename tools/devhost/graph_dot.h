// The dependency graph of a configuration as a Graphviz DOT document, for
// `devhost graph` ("devhost graph c.json | dot -Tsvg > graph.svg").
//
// Threading: a pure function.
#ifndef VD_TOOLS_DEVHOST_GRAPH_DOT_H_
#define VD_TOOLS_DEVHOST_GRAPH_DOT_H_

#include <string>

#include "config.h"

namespace devhost {

// One node per resource (a box) and data source (a dashed ellipse), in
// address order, and an edge "A" -> "B" for every reference of A to B.
std::string GraphDot(const Configuration& config);

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_GRAPH_DOT_H_
