// Element-set rows grouped by their external object id, walked group by group with each group's
// display name. The groups keep the order in which their ids first appeared, so every walk (and
// the first failing group a caller reports) is the same in every run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "elements/tle/tle.hpp"

namespace nv {

// External id to its rows, in first-appearance order of the ids.
class ElsetGroupTable {
 public:
  // Appends `row` to the group of `id`, opening the group at the end when the id is new.
  void append(const std::string& id, TLE row);
  // Opens an empty group for `id` unless it has one.
  void open(const std::string& id);
  // Drops the group of `id` with all its rows; the id stays dropped (later rows are ignored).
  void erase(const std::string& id);
  std::size_t size() const { return groups_.size() - erased_; }

 private:
  friend class ElsetGroupsWithNames;
  std::vector<std::pair<std::string, std::optional<std::vector<TLE>>>> groups_;  // nullopt: erased
  std::unordered_map<std::string, std::size_t> index_;
  std::size_t erased_ = 0;
};

struct NamedElsetGroup {
  std::string id;
  std::vector<TLE> rows;
  std::optional<std::string> name;
};

// Consumes a group table in its order; each step yields the next group with a copy of its name
// from `names` (absent when the id has no entry or the entry holds no name).
class ElsetGroupsWithNames {
 public:
  ElsetGroupsWithNames(ElsetGroupTable groups, const std::unordered_map<std::string, std::optional<std::string>>& names)
      : groups_(std::move(groups)), names_(names) {}
  std::optional<NamedElsetGroup> elset_groups_with_names_next();

 private:
  ElsetGroupTable groups_;
  const std::unordered_map<std::string, std::optional<std::string>>& names_;
  std::size_t next_ = 0;
};

}  // namespace nv
