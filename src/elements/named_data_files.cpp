/*
 * Holds the process-wide Sun and Moon tables and the two ways of loading them. ephemeris_cache_get
 * serves callers that can do without a table: first users queue at a gate, and a path that failed
 * is remembered so it is not read again. ephemeris_cache_load reads whenever no table is published
 * and returns the error. Both finish in store_loaded_table, which publishes a table once, after
 * which table() reads it without a lock.
 */
#include "elements/named_data_files.hpp"

#include <fmt/format.h>

#include "data/data_dir.hpp"
#include "elements/body_vector_table.hpp"

namespace nv {

NamedDataFile SUN_TABLE(data::SUN_TABLE_FILE);
NamedDataFile MOON_TABLE(data::MOON_TABLE_FILE);

std::shared_ptr<const Ephemeris> NamedDataFile::table() const {
  // The acquire load pairs with the release store in store_loaded_table: a non-null pointer means
  // owner_ is completely written and will not change, so copying it needs no lock.
  if (published_.load(std::memory_order_acquire) == nullptr) return nullptr;
  return owner_;
}

void store_loaded_table(NamedDataFile& record, Ephemeris table) {
  std::lock_guard lock(record.store_mutex_);
  // Two loaders can both arrive with a table; the second returns here, so owner_ is never
  // rewritten under a lock-free reader.
  if (record.published_.load(std::memory_order_acquire) != nullptr) return;
  record.owner_ = std::make_shared<const Ephemeris>(std::move(table));
  record.published_.store(record.owner_.get(), std::memory_order_release);
  record.file_.mark_loaded();
}

std::shared_ptr<const Ephemeris> ephemeris_cache_get(NamedDataFile& record) {
  if (auto t = record.table()) return t;
  const auto path = data::data_dir() / record.file();
  const auto failed_before = [&] {
    std::lock_guard lock(record.guard_);
    return record.last_failed_path_ && record.last_failed_path_->lexically_normal() == path.lexically_normal();
  };
  for (;;) {
    if (auto t = record.table()) return t;
    if (failed_before()) return nullptr;
    parallel::LoadGate::Turn turn = record.gate_.enter();
    // A caller that waited did not read anything itself, so it loops to pick up the table or the
    // recorded failure.
    if (turn.role() == parallel::LoadGate::Role::Waited) continue;
    // Another load may have finished between the checks above and entering the gate, so both are
    // repeated before reading.
    if (auto t = record.table()) return t;
    if (failed_before()) return nullptr;
    auto loaded = parallel::isolated([&] { return load_horizons_vector_table(record.body(), path); });
    {
      std::lock_guard lock(record.guard_);
      if (loaded) {
        record.last_failed_path_.reset();
        record.last_error_.reset();
      } else {
        record.last_failed_path_ = path;
        record.last_error_.emplace(path, loaded.error());
      }
    }
    if (!loaded) return nullptr;
    store_loaded_table(record, std::move(*loaded));
    return record.table();
  }
}

std::expected<void, EphemerisError> ephemeris_cache_load(NamedDataFile& record) {
  if (record.table()) return {};
  const auto path = data::data_dir() / record.file();
  auto loaded = parallel::isolated([&] { return load_horizons_vector_table(record.body(), path); });
  if (!loaded) {
    std::lock_guard lock(record.guard_);
    // Only last_error_ is set: without last_failed_path_, a failure here does not stop
    // ephemeris_cache_get from trying the same file.
    record.last_error_.emplace(path, loaded.error());
    return std::unexpected(std::move(loaded.error()));
  }
  {
    std::lock_guard lock(record.guard_);
    record.last_failed_path_.reset();
    record.last_error_.reset();
  }
  store_loaded_table(record, std::move(*loaded));
  return {};
}

std::string ephemeris_table_unavailable_text(NamedDataFile& record) {
  const auto path = data::data_dir() / record.file();
  const std::string where = fmt::format("{} at {}", record.file(), data::path_text(path));
  if (record.table()) return where;
  std::lock_guard lock(record.guard_);
  // An error recorded for another data directory is not reported against the current path.
  if (record.last_error_ && record.last_error_->first.lexically_normal() == path.lexically_normal())
    return fmt::format("{}: {}", where, record.last_error_->second.to_string());
  return where + ": not loaded";
}

std::optional<std::string> preload_body_tables() {
  // The text names the file and where it was read, as every data-file failure does.
  if (auto sun = ephemeris_cache_load(SUN_TABLE); !sun) return ephemeris_table_unavailable_text(SUN_TABLE);
  if (auto moon = ephemeris_cache_load(MOON_TABLE); !moon) return ephemeris_table_unavailable_text(MOON_TABLE);
  return std::nullopt;
}

}  // namespace nv
