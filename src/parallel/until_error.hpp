// A parallel map whose first failure ends the whole pass.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv::parallel {

// Like try_map for passes whose first failure ends the whole pass: once a body fails, bodies not
// yet started return at once, and the failure of the lowest index among those that ran is
// returned. Results keep input order; with one thread the failure is the first in input order.
//
// The pass runs in blocks of a few thousand items, each moved into the result before the next
// starts, and a stop request (Ctrl-C) ends it between blocks with `stopped()`, so bodies need
// not look for one themselves. Passes over
// millions of rows are what this serves: a slot per item for the whole input, touched before the
// first body and moved after the last, took long unchecked stretches (seconds on a busy machine)
// and twice the memory.
template <class Body, class Stopped>
auto try_map_until_error(std::size_t n, Body&& body, Stopped&& stopped)
    -> std::expected<std::vector<typename decltype(body(std::size_t{0}))::value_type>,
                     typename decltype(body(std::size_t{0}))::error_type> {
  using Result = decltype(body(std::size_t{0}));
  using R = typename Result::value_type;
  using E = typename Result::error_type;
  constexpr std::size_t BLOCK = ITEMS_PER_STOP_CHECK;
  std::vector<R> results;
  results.reserve(n);
  std::vector<std::optional<R>> slots(std::min(n, BLOCK));
  std::atomic<bool> failed{false};
  std::mutex first_lock;
  std::optional<std::pair<std::size_t, E>> first;
  for (std::size_t begin = 0; begin < n; begin += BLOCK) {
    if (stop_requested()) return std::unexpected(stopped());
    const std::size_t count = std::min(BLOCK, n - begin);
    for_each(count, [&](std::size_t k) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t i = begin + k;
      Result result = body(i);
      if (result) {
        slots[k].emplace(std::move(*result));
        return;
      }
      failed.store(true, std::memory_order_relaxed);
      std::lock_guard guard(first_lock);
      if (!first || i < first->first) first.emplace(i, std::move(result.error()));
    });
    if (first) return std::unexpected(std::move(first->second));
    for (std::size_t k = 0; k < count; ++k) {
      results.push_back(std::move(*slots[k]));
      slots[k].reset();
    }
  }
  return results;
}

}  // namespace nv::parallel
