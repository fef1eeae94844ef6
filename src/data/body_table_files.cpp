/*
 * Keeps the two body-table records and the installed preload pointer in atomics, so threads can
 * ask for a fill time or the preload without a lock.
 */
#include "data/body_table_files.hpp"

#include <chrono>

namespace nv::data {

namespace {
std::atomic<BodyTablePreload> installed_preload{nullptr};
}  // namespace

BodyTableFile SUN_TABLE_FILE("sun", "sun.441");
BodyTableFile MOON_TABLE_FILE("moon", "moon.441");

std::optional<SystemTime> BodyTableFile::loaded_at() const {
  // Pairs with the release store in mark_loaded: a thread that sees the flag set also sees the
  // time written before it.
  if (!has_loaded_at_.load(std::memory_order_acquire)) return std::nullopt;
  return SystemTime(std::chrono::nanoseconds(loaded_at_ns_.load(std::memory_order_relaxed)));
}

void BodyTableFile::mark_loaded() {
  if (has_loaded_at_.load(std::memory_order_relaxed)) return;
  loaded_at_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
  has_loaded_at_.store(true, std::memory_order_release);
}

void set_body_table_preload(BodyTablePreload preload) { installed_preload.store(preload, std::memory_order_release); }

BodyTablePreload body_table_preload() { return installed_preload.load(std::memory_order_acquire); }

}  // namespace nv::data
