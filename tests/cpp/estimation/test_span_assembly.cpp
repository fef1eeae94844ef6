// The merge-edge order of span assembly: descending priority, an undefined priority after every
// number, then the two tracklet ids, a strict weak order the sort can rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "estimation/uct/span_assembly.hpp"

namespace {

TEST(SpanAssembly, MergeEdgesOrderUndefinedPrioritiesLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<nv::Tracklet> tracklets(4);
  const char* ids[] = {"d", "b", "c", "a"};
  for (int i = 0; i < 4; ++i) tracklets[i].id = ids[i];
  std::vector<nv::MergeEdge> edges{{nan, nan, 3, 1}, {0.5, 0.5, 0, 1}, {0.9, 0.9, 2, 0},
                                   {nan, nan, 1, 2}, {0.5, 0.5, 3, 2}, {0.5, 0.5, 3, 0}};
  nv::sort_merge_edges(edges, tracklets);
  std::vector<std::pair<std::size_t, std::size_t>> order;
  for (const auto& e : edges) order.emplace_back(e.first, e.second);
  // 0.9 first; the three 0.5 edges by ids (a-c, a-d, d-b); then the undefined ones (a-b, b-c).
  const std::vector<std::pair<std::size_t, std::size_t>> expected{{2, 0}, {3, 2}, {3, 0}, {0, 1}, {3, 1}, {1, 2}};
  EXPECT_EQ(order, expected);

  // Many undefined priorities among ties: the result is ordered and keeps every edge.
  std::mt19937_64 rng(7);
  std::vector<nv::Tracklet> many(64);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].id = "t" + std::to_string(i);
  std::vector<nv::MergeEdge> random_edges;
  for (int k = 0; k < 5000; ++k) {
    const double p = rng() % 3 == 0 ? nan : static_cast<double>(rng() % 4) / 4.0;
    random_edges.push_back({p, p, rng() % 64, rng() % 64});
  }
  nv::sort_merge_edges(random_edges, many);
  ASSERT_EQ(random_edges.size(), 5000u);
  bool seen_nan = false;
  for (std::size_t k = 0; k + 1 < random_edges.size(); ++k) {
    const auto& x = random_edges[k];
    const auto& y = random_edges[k + 1];
    seen_nan = seen_nan || std::isnan(x.priority);
    if (seen_nan) {
      EXPECT_TRUE(std::isnan(y.priority));
    }
    if (!std::isnan(y.priority)) {
      EXPECT_GE(x.priority, y.priority);
    }
  }
}

}  // namespace
