// The walk over element-set groups of the data-frame element-set ingestion: first-appearance
// order, dropped groups skipped, names copied from the name table or absent.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "ingestion/elset_groups.hpp"

namespace nv {
namespace {

// Fills a group table with numbered element sets, drops one group and walks the rest, checking
// ids, names and rows together. The satellite number serves as a tag that shows which row landed
// in which group and in what order.
TLE numbered(std::uint32_t number) {
  TLE tle;
  tle.satellite_number = number;
  return tle;
}

TEST(ElsetGroups, WalksInFirstAppearanceOrderWithNames) {
  ElsetGroupTable table;
  table.append("zeta", numbered(1));
  table.append("alpha", numbered(2));
  table.append("zeta", numbered(3));
  // Opens a group without rows; the walk must still return it.
  table.open("empty");
  table.append("gone", numbered(4));
  table.append("mid", numbered(5));
  table.erase("gone");
  table.append("gone", numbered(6));  // stays dropped
  table.erase("never-seen");
  // Left are zeta, alpha, empty and mid; erasing an unknown id adds nothing.
  EXPECT_EQ(table.size(), 4u);
  // A null name (alpha) and an id not listed at all (mid) both come out as no name.
  const std::unordered_map<std::string, std::optional<std::string>> names = {
      {"zeta", "Z"}, {"alpha", std::nullopt}, {"gone", "G"}};
  ElsetGroupsWithNames walk(std::move(table), names);
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> got_names;
  std::vector<std::vector<std::uint32_t>> rows;
  while (auto group = walk.elset_groups_with_names_next()) {
    ids.push_back(group->id);
    got_names.push_back(group->name);
    rows.emplace_back();
    for (const TLE& tle : group->rows) rows.back().push_back(tle.satellite_number);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"zeta", "alpha", "empty", "mid"}));
  EXPECT_EQ(got_names, (std::vector<std::optional<std::string>>{"Z", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(rows, (std::vector<std::vector<std::uint32_t>>{{1, 3}, {2}, {}, {5}}));
  // Asking again after the end keeps returning nothing.
  EXPECT_FALSE(walk.elset_groups_with_names_next());
}

}  // namespace
}  // namespace nv
