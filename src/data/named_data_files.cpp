/*
 * Holds the sun and moon tables for the whole process, each published at most once and then read
 * without a lock. ephemeris_cache_get loads on demand and remembers a path that failed;
 * ephemeris_cache_load always tries and hands back the error. Both publish through
 * store_loaded_table.
 */
#include "data/named_data_files.hpp"

#include "data/data_dir.hpp"
#include "elements/body_vector_table.hpp"

namespace nv::data {

NamedDataFile SUN_TABLE("sun", "sun.441");
NamedDataFile MOON_TABLE("moon", "moon.441");

// The acquire load pairs with the release store made after owner_ is set, so owner_ must not
// change once published_ is non-null.
std::shared_ptr<const Ephemeris> NamedDataFile::table() const {
  if (published_.load(std::memory_order_acquire) == nullptr) return nullptr;
  return owner_;
}

// The flag is set after the value, so seeing it makes the relaxed read sufficient.
std::optional<SystemTime> NamedDataFile::loaded_at() const {
  if (!has_loaded_at_.load(std::memory_order_acquire)) return std::nullopt;
  return SystemTime(std::chrono::nanoseconds(loaded_at_ns_.load(std::memory_order_relaxed)));
}

void store_loaded_table(NamedDataFile& record, Ephemeris table) {
  std::lock_guard lock(record.store_mutex_);
  // When two threads both loaded the file, the first table stays and the later one is dropped.
  if (record.published_.load(std::memory_order_acquire) != nullptr) return;
  record.owner_ = std::make_shared<const Ephemeris>(std::move(table));
  record.published_.store(record.owner_.get(), std::memory_order_release);
  if (!record.has_loaded_at_.load(std::memory_order_relaxed)) {
    record.loaded_at_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count(),
                               std::memory_order_relaxed);
    record.has_loaded_at_.store(true, std::memory_order_release);
  }
}

std::shared_ptr<const Ephemeris> ephemeris_cache_get(NamedDataFile& record) {
  if (auto t = record.table()) return t;
  const auto path = data_dir() / record.file();
  std::unique_lock lock(record.guard_);
  // Another thread may have published while this one waited for guard_.
  if (auto t = record.table()) return t;
  // A known bad path is not read again; a changed data directory gives another path and so a new
  // attempt.
  if (record.last_failed_path_ && record.last_failed_path_->lexically_normal() == path.lexically_normal()) return nullptr;
  auto loaded = load_horizons_vector_table(record.body(), path);
  if (!loaded) {
    record.last_failed_path_ = path;
    return nullptr;
  }
  record.last_failed_path_.reset();
  lock.unlock();
  store_loaded_table(record, std::move(*loaded));
  return record.table();
}

// Ignores a remembered failure, so it can retry a file that ephemeris_cache_get has given up on.
std::expected<void, EphemerisError> ephemeris_cache_load(NamedDataFile& record) {
  if (record.table()) return {};
  const auto path = data_dir() / record.file();
  auto loaded = load_horizons_vector_table(record.body(), path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  {
    std::lock_guard lock(record.guard_);
    record.last_failed_path_.reset();
  }
  store_loaded_table(record, std::move(*loaded));
  return {};
}

}  // namespace nv::data
