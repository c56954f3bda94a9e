// The dependency graph of resource instances: nodes are addresses
// ("TYPE.NAME"), an edge A -> B says that A depends on B (A references B, or
// the state recorded that it did). Gives the order in which to create (a node
// after everything it depends on) and finds cycles.
//
// Threading: a value; not synchronised.
#ifndef VD_TOOLS_DEVHOST_GRAPH_H_
#define VD_TOOLS_DEVHOST_GRAPH_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"

namespace devhost {

class DependencyGraph {
 public:
  // Adds `node` (no effect when present).
  void AddNode(const std::string& node);
  // Records that `from` depends on `to`, adding both nodes.
  void AddEdge(const std::string& from, const std::string& to);

  bool Has(const std::string& node) const { return deps_.count(node) != 0; }
  // Every node, in name order.
  std::vector<std::string> Nodes() const;
  // The nodes `node` depends on directly (empty for an unknown node).
  const std::set<std::string>& DependenciesOf(const std::string& node) const;
  // The nodes that depend directly on `node`.
  std::set<std::string> DependentsOf(const std::string& node) const;

  // The nodes ordered so that each comes after all it depends on; among
  // nodes that are free to go, name order decides, so the order is stable.
  // Fails with "dependency cycle: a -> b -> a" when there is a cycle.
  base::Result<std::vector<std::string>> Order() const;
  // One cycle as a path whose first and last node are the same; empty when
  // the graph has none.
  std::vector<std::string> FindCycle() const;

 private:
  std::map<std::string, std::set<std::string>> deps_;
};

// "a -> b -> a" for a cycle path.
std::string CycleText(const std::vector<std::string>& cycle);

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_GRAPH_H_
