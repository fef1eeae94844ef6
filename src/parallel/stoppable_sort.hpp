// A stable sort that a stop request (Ctrl-C) can end part-way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "parallel/cancel.hpp"

namespace nv::parallel {

// Sorts `items` as std::stable_sort does (a stable order is unique, so the result is the same),
// looking at the stop flag between pieces of work: runs of a few thousand items are sorted, then
// merged pairwise, level by level. Returns false when a stop was requested, the items then in an
// unspecified order. Only the last merge runs unchecked, and it is linear.
inline constexpr std::size_t SHORT_LIST = 16;

template <class T, class Less>
bool stable_sort_until_stopped(std::vector<T>& items, Less less) {
  constexpr std::size_t RUN = ITEMS_PER_STOP_CHECK;
  const std::size_t n = items.size();
  // A short list is sorted by insertion, as stable, without the buffer a stable sort allocates:
  // trackers sort many lists of a few entries each.
  if (n <= SHORT_LIST) {
    if (stop_requested()) return false;
    for (std::size_t i = 1; i < n; ++i) {
      T value = std::move(items[i]);
      std::size_t j = i;
      for (; j > 0 && less(value, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
      items[j] = std::move(value);
    }
    return true;
  }
  for (std::size_t begin = 0; begin < n; begin += RUN) {
    if (stop_requested()) return false;
    std::stable_sort(items.begin() + static_cast<std::ptrdiff_t>(begin),
                     items.begin() + static_cast<std::ptrdiff_t>(std::min(n, begin + RUN)), less);
  }
  if (n <= RUN) return true;
  std::vector<T> merged;
  merged.reserve(n);
  const auto at = [&](std::size_t i) {
    return std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (std::size_t width = RUN; width < n; width *= 2) {
    merged.clear();
    for (std::size_t low = 0; low < n; low += 2 * width) {
      if (stop_requested()) return false;
      const std::size_t middle = std::min(n, low + width), high = std::min(n, low + 2 * width);
      std::merge(at(low), at(middle), at(middle), at(high), std::back_inserter(merged), less);
    }
    items.swap(merged);
  }
  return true;
}

}  // namespace nv::parallel
