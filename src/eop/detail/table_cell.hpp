// The process-wide slot of one reference table: filled at most once, read without locking.
//
// A reader that finds the slot filled gets the table with one acquire load. Otherwise it
// enters the slot's load gate: one thread loads while the others wait for it, with no lock
// held during the load, so a table first needed by the bodies of a parallel loop loads even
// when its loader runs parallel work (see parallel/load_gate.hpp). Different tables load in
// parallel. A failed load stores nothing, so the next use tries again. The table is never
// freed: it lives until the process ends.
//
// Tests that need the tables of another directory have a test hook empty every cell that has
// loaded (through loaded_cells() and ForgettableCell below), so the next use loads from the
// current table paths. A forgotten table, or the table of a cell that is destroyed, stays
// allocated, since a reader may still hold it: it is kept in the process-wide registry, so it
// stays reachable (a leak checker sees memory in use, not memory lost).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/reference_data_error.hpp"
#include "eop/detail/text_lines.hpp"
#include "parallel/load_gate.hpp"

namespace nv::eop::detail {

// What the test hook that forgets the loaded tables sees of a cell, whatever its table type.
class ForgettableCell {
 public:
  virtual void forget() = 0;

 protected:
  ~ForgettableCell() = default;
};

// The cells that have loaded a table, and the tables set aside by their cells. Never
// destroyed, so cells may leave it during exit.
struct LoadedCells {
  std::mutex mutex;
  std::vector<ForgettableCell*> cells;
  std::vector<const void*> retired;
};

inline LoadedCells& loaded_cells() {
  static LoadedCells* cells = new LoadedCells;
  return *cells;
}

template <class Table>
class TableCell final : public ForgettableCell {
 public:
  TableCell() = default;
  TableCell(const TableCell&) = delete;
  TableCell& operator=(const TableCell&) = delete;
  ~TableCell() {
    if (!registered_) return;
    LoadedCells& loaded = loaded_cells();
    std::lock_guard lock(loaded.mutex);
    std::erase(loaded.cells, this);
    if (const Table* table = table_.load(std::memory_order_acquire)) loaded.retired.push_back(table);
  }

  // `load` is called as load() -> std::expected<Table, ReferenceDataError>.
  template <class Load>
  std::expected<const Table*, ReferenceDataError> get_or_load(Load&& load) {
    for (;;) {
      if (const Table* table = table_.load(std::memory_order_acquire)) return table;
      parallel::LoadGate::Turn turn = gate_.enter();
      if (turn.role() == parallel::LoadGate::Role::Waited) continue;
      if (const Table* table = table_.load(std::memory_order_acquire)) return table;
      std::expected<Table, ReferenceDataError> loaded = parallel::isolated(load);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      return publish(std::move(*loaded));
    }
  }

  void forget() override {
    std::lock_guard lock(mutex_);
    if (const Table* table = table_.exchange(nullptr, std::memory_order_acq_rel)) {
      LoadedCells& loaded = loaded_cells();
      std::lock_guard cells_lock(loaded.mutex);
      loaded.retired.push_back(table);
    }
    loaded_at_ns_.store(UNSET, std::memory_order_release);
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

  // Fills the slot unless a copy loaded meanwhile filled it first; the table now in the slot.
  const Table* publish(Table&& loaded) {
    std::lock_guard lock(mutex_);
    if (const Table* table = table_.load(std::memory_order_acquire)) return table;
    const Table* table = new Table(std::move(loaded));
    std::int64_t expected_unset = UNSET;
    loaded_at_ns_.compare_exchange_strong(expected_unset, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                              std::chrono::system_clock::now().time_since_epoch())
                                                              .count());
    table_.store(table, std::memory_order_release);
    if (!registered_) {
      registered_ = true;
      LoadedCells& loaded_cells_list = loaded_cells();
      std::lock_guard cells_lock(loaded_cells_list.mutex);
      loaded_cells_list.cells.push_back(this);
    }
    return table;
  }

  std::atomic<const Table*> table_{nullptr};
  parallel::LoadGate gate_;
  std::mutex mutex_;  // held only to fill or empty the slot, never during a load
  std::atomic<std::int64_t> loaded_at_ns_{UNSET};
  bool registered_ = false;  // guarded by mutex_
};

// The one process-wide cell of a table type: keyed by type, so each table file has a table
// type of its own. Hidden, so the per-call look-up reaches the cell directly rather than
// through the symbol table of the module.
template <class Table>
[[gnu::visibility("hidden")]] TableCell<Table>& table_cell() {
  static TableCell<Table> instance;
  return instance;
}

// The table of `file_name`, read (see read_table for `used_length`) and built by
// parse(const TableText&) on first use, then shared by every caller until forgotten.
template <class Table, class Parse>
std::expected<const Table*, ReferenceDataError> load_table_once(
    std::string_view file_name, Parse&& parse, std::size_t (*used_length)(std::string_view) = nullptr) {
  return table_cell<Table>().get_or_load([&]() -> std::expected<Table, ReferenceDataError> {
    auto file = read_table(file_name, used_length);
    if (!file) return std::unexpected(std::move(file.error()));
    return parse(*file);
  });
}

}  // namespace nv::eop::detail
