// A parallel map whose first failure ends the whole pass.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "parallel/pool.hpp"

namespace nv::parallel {

// Like try_map for passes whose first failure ends the whole pass: once a body fails, bodies not
// yet started return at once, and the failure of the lowest index among those that ran is
// returned. Results keep input order; with one thread the failure is the first in input order.
template <class Body>
auto try_map_until_error(std::size_t n, Body&& body)
    -> std::expected<std::vector<typename decltype(body(std::size_t{0}))::value_type>,
                     typename decltype(body(std::size_t{0}))::error_type> {
  using Result = decltype(body(std::size_t{0}));
  using R = typename Result::value_type;
  using E = typename Result::error_type;
  std::vector<std::optional<R>> slots(n);
  std::atomic<bool> failed{false};
  std::mutex first_lock;
  std::optional<std::pair<std::size_t, E>> first;
  for_each(n, [&](std::size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    Result result = body(i);
    if (result) {
      slots[i].emplace(std::move(*result));
      return;
    }
    failed.store(true, std::memory_order_relaxed);
    std::lock_guard guard(first_lock);
    if (!first || i < first->first) first.emplace(i, std::move(result.error()));
  });
  if (first) return std::unexpected(std::move(first->second));
  std::vector<R> results;
  results.reserve(n);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace nv::parallel
