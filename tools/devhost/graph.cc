/*
 * Keeps a directed graph of named nodes, each with the set of nodes it depends on, and works out
 * an order that puts dependencies first. Order places nodes whose dependencies are done; if some
 * are left over, it calls FindCycle and reports the loop through CycleText.
 */
#include "graph.h"

#include <algorithm>
#include <functional>

namespace devhost {

void DependencyGraph::AddNode(const std::string& node) { deps_[node]; }

void DependencyGraph::AddEdge(const std::string& from, const std::string& to) {
  deps_[from].insert(to);
  // Registers the target as a node too, so that Order counts it even if it has no dependencies.
  deps_[to];
}

std::vector<std::string> DependencyGraph::Nodes() const {
  std::vector<std::string> out;
  out.reserve(deps_.size());
  for (const auto& [n, d] : deps_) out.push_back(n);
  return out;
}

const std::set<std::string>& DependencyGraph::DependenciesOf(const std::string& node) const {
  static const std::set<std::string> kNone;
  auto it = deps_.find(node);
  return it == deps_.end() ? kNone : it->second;
}

// Scans every node, as only the forward edges are stored.
std::set<std::string> DependencyGraph::DependentsOf(const std::string& node) const {
  std::set<std::string> out;
  for (const auto& [n, d] : deps_) {
    if (d.count(node) != 0) out.insert(n);
  }
  return out;
}

base::Result<std::vector<std::string>> DependencyGraph::Order() const {
  std::map<std::string, size_t> waiting;  // node -> dependencies not yet placed
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& [n, d] : deps_) {
    waiting[n] = d.size();
    for (const std::string& to : d) dependents[to].push_back(n);
  }
  // A sorted set makes the result repeatable: if a depends on c and b, the order is b, c, a.
  std::set<std::string> ready;
  for (const auto& [n, count] : waiting) {
    if (count == 0) ready.insert(n);
  }
  std::vector<std::string> order;
  order.reserve(deps_.size());
  while (!ready.empty()) {
    const std::string n = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(n);
    for (const std::string& dep : dependents[n]) {
      if (--waiting[dep] == 0) ready.insert(dep);
    }
  }
  // Nodes on a cycle, and those that depend on them, never reach zero and are missing from the
  // order.
  if (order.size() != deps_.size()) {
    return base::Status::Error("dependency cycle: " + CycleText(FindCycle()));
  }
  return order;
}

std::vector<std::string> DependencyGraph::FindCycle() const {
  // Depth-first search with colours; the stack holds the current path.
  enum Colour { kWhite, kGrey, kBlack };
  std::map<std::string, Colour> colour;
  std::vector<std::string> path;
  std::vector<std::string> cycle;
  std::function<bool(const std::string&)> visit = [&](const std::string& n) {
    colour[n] = kGrey;
    path.push_back(n);
    for (const std::string& to : DependenciesOf(n)) {
      if (colour[to] == kGrey) {
        // Drops the lead-in to the loop: with path x, a, b and an edge from b to a, the cycle is
        // a, b, a.
        auto start = std::find(path.begin(), path.end(), to);
        cycle.assign(start, path.end());
        cycle.push_back(to);
        return true;
      }
      if (colour[to] == kWhite && visit(to)) return true;
    }
    path.pop_back();
    colour[n] = kBlack;
    return false;
  };
  for (const auto& [n, d] : deps_) {
    if (colour[n] == kWhite && visit(n)) return cycle;
  }
  return {};
}

std::string CycleText(const std::vector<std::string>& cycle) {
  std::string out;
  for (size_t i = 0; i < cycle.size(); ++i) {
    if (i > 0) out += " -> ";
    out += cycle[i];
  }
  return out;
}

}  // namespace devhost
