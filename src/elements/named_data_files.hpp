// The Sun and Moon vector tables, read once per process from the data directory on first use
// and shared by every computation that needs tabulated Sun or Moon positions.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "data/body_table_files.hpp"
#include "elements/ephemeris.hpp"
#include "elements/ephemeris_error.hpp"
#include "parallel/load_gate.hpp"

namespace nv {

class NamedDataFile {
 public:
  explicit NamedDataFile(data::BodyTableFile& file) : file_(file) {}

  const char* body() const { return file_.body(); }
  const char* file() const { return file_.file(); }
  // The table once loaded (no lock), else nothing.
  std::shared_ptr<const Ephemeris> table() const;
  std::optional<data::SystemTime> loaded_at() const { return file_.loaded_at(); }

 private:
  friend std::shared_ptr<const Ephemeris> ephemeris_cache_get(NamedDataFile& record);
  friend std::expected<void, EphemerisError> ephemeris_cache_load(NamedDataFile& record);
  friend void store_loaded_table(NamedDataFile& record, Ephemeris table);

  data::BodyTableFile& file_;
  std::atomic<const Ephemeris*> published_{nullptr};
  std::shared_ptr<const Ephemeris> owner_;  // written once, before publication
  std::mutex store_mutex_;
  // One first load at a time for ephemeris_cache_get, with no lock held while it reads.
  parallel::LoadGate gate_;
  friend std::string ephemeris_table_unavailable_text(NamedDataFile& record);

  std::mutex guard_;  // guards last_failed_path_ and last_error_ only, never held during a load
  std::optional<std::filesystem::path> last_failed_path_;
  // The last failed read (by either loader) and the file it read, for the texts that name it.
  std::optional<std::pair<std::filesystem::path, EphemerisError>> last_error_;
};

extern NamedDataFile SUN_TABLE;
extern NamedDataFile MOON_TABLE;

// For callers with a fallback: the table, or nothing (a failed path is not retried until the
// data directory resolves elsewhere or a load succeeds). Never fails, never logs. Concurrent
// first users wait for one read, which holds no lock and may run from inside a parallel loop.
std::shared_ptr<const Ephemeris> ephemeris_cache_get(NamedDataFile& record);

// For callers that report failures: loads unless loaded; the reader's error otherwise.
std::expected<void, EphemerisError> ephemeris_cache_load(NamedDataFile& record);

// Why the table gave no position, for an error that has to say where it looked: "sun.441 at
// {path}: {the reader's error}" after a failed read of the file the data directory now names,
// "sun.441 at {path}: not loaded" before any read, "sun.441 at {path}" once loaded (the epoch
// was the problem, not the file).
std::string ephemeris_table_unavailable_text(NamedDataFile& record);

// Fills the table once (a later copy is dropped) and stamps the load time.
void store_loaded_table(NamedDataFile& record, Ephemeris table);

// Loads the Sun table, then the Moon table; the first error as display text. This is the
// preload the data layer runs when every data file is loaded.
std::optional<std::string> preload_body_tables();

}  // namespace nv
