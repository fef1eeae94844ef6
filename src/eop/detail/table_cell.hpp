// The process-wide slot of one reference table: filled at most once, read without locking.
//
// A reader that finds the slot filled gets the table with one acquire load. Otherwise it
// takes the slot's own mutex (held only while this table loads, so different tables load in
// parallel), looks again, and runs the loader. A failed load stores nothing, so the next use
// tries again. The table is never freed: it lives until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "core/reference_data_error.hpp"

namespace nv::eop::detail {

template <class Table>
class TableCell {
 public:
  // `load` is called as load() -> std::expected<Table, ReferenceDataError>.
  template <class Load>
  std::expected<const Table*, ReferenceDataError> get_or_load(Load&& load) {
    if (const Table* table = table_.load(std::memory_order_acquire)) return table;
    std::lock_guard lock(mutex_);
    if (const Table* table = table_.load(std::memory_order_acquire)) return table;
    std::expected<Table, ReferenceDataError> loaded = load();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const Table* table = new Table(std::move(*loaded));
    std::int64_t expected_unset = UNSET;
    loaded_at_ns_.compare_exchange_strong(
        expected_unset,
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    table_.store(table, std::memory_order_release);
    return table;
  }

  // The table when loaded, without loading.
  const Table* peek() const { return table_.load(std::memory_order_acquire); }

  // Wall-clock time of the (first) successful load.
  std::optional<std::chrono::system_clock::time_point> loaded_at() const {
    const std::int64_t ns = loaded_at_ns_.load(std::memory_order_acquire);
    if (ns == UNSET) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
  }

 private:
  static constexpr std::int64_t UNSET = std::numeric_limits<std::int64_t>::min();
  std::atomic<const Table*> table_{nullptr};
  std::mutex mutex_;
  std::atomic<std::int64_t> loaded_at_ns_{UNSET};
};

}  // namespace nv::eop::detail
