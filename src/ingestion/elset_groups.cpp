/*
 * Keeps groups in a vector with an index from id to position, so an erased group leaves an empty
 * slot and the later positions stay right.
 */
#include "ingestion/elset_groups.hpp"

namespace nv {

void ElsetGroupTable::open(const std::string& id) {
  const auto [at, inserted] = index_.try_emplace(id, groups_.size());
  // An erased id is still in the index, so it is not opened again.
  if (inserted) groups_.emplace_back(id, std::vector<TLE>{});
}

void ElsetGroupTable::append(const std::string& id, TLE row) {
  open(id);
  auto& rows = groups_[index_.at(id)].second;
  if (rows) rows->push_back(std::move(row));
}

void ElsetGroupTable::erase(const std::string& id) {
  const auto found = index_.find(id);
  if (found == index_.end()) return;
  auto& rows = groups_[found->second].second;
  if (rows) {
    rows.reset();
    ++erased_;
  }
}

std::optional<NamedElsetGroup> ElsetGroupsWithNames::elset_groups_with_names_next() {
  while (next_ < groups_.groups_.size()) {
    // Moves the id and rows out of the slot; next_ has already passed it, so it is not visited
    // twice.
    auto& [id, rows] = groups_.groups_[next_++];
    if (!rows) continue;
    NamedElsetGroup group{std::move(id), std::move(*rows), std::nullopt};
    if (const auto found = names_.find(group.id); found != names_.end()) group.name = found->second;
    return group;
  }
  return std::nullopt;
}

}  // namespace nv
