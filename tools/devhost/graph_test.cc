/*
 * Builds small graphs by hand and pins the exact creation order and the exact cycle path,
 * including a node that depends on itself.
 */
#include "graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace devhost {
namespace {

using ::testing::ElementsAre;

TEST(DependencyGraph, OrderPutsDependenciesFirstAndIsStable) {
  DependencyGraph g;
  g.AddEdge("ostrelo_alert.high", "ostrelo_service.pager");
  g.AddEdge("ostrelo_space_chart.cpu", "ostrelo_space.main");
  g.AddEdge("ostrelo_space_chart.mem", "ostrelo_space.main");
  g.AddNode("ostrelo_metric.cpu");
  g.AddNode("ostrelo_metric.cpu");
  auto order = g.Order();
  ASSERT_TRUE(order.ok());
  // Placing ostrelo_service.pager frees ostrelo_alert.high, which then goes ahead of
  // ostrelo_space.main by name although the latter was free from the start. The node added twice
  // appears once.
  EXPECT_THAT(*order, ElementsAre("ostrelo_metric.cpu", "ostrelo_service.pager",
                                  "ostrelo_alert.high", "ostrelo_space.main",
                                  "ostrelo_space_chart.cpu", "ostrelo_space_chart.mem"));
  EXPECT_EQ(g.DependentsOf("ostrelo_space.main"),
            (std::set<std::string>{"ostrelo_space_chart.cpu", "ostrelo_space_chart.mem"}));
  EXPECT_TRUE(g.DependenciesOf("nothing").empty());
  EXPECT_TRUE(g.FindCycle().empty());
}

TEST(DependencyGraph, CyclesAreReportedAsAPath) {
  DependencyGraph g;
  g.AddEdge("a.x", "b.y");
  g.AddEdge("b.y", "c.z");
  g.AddEdge("c.z", "b.y");
  g.AddNode("d.w");
  auto order = g.Order();
  ASSERT_FALSE(order.ok());
  // a.x leads into the cycle but is not on it, so the path starts at b.y.
  EXPECT_EQ(order.status().message(), "dependency cycle: b.y -> c.z -> b.y");

  DependencyGraph self;
  self.AddEdge("a.x", "a.x");
  EXPECT_EQ(CycleText(self.FindCycle()), "a.x -> a.x");
}

}  // namespace
}  // namespace devhost
