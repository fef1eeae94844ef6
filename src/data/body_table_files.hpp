// The managed files of the Sun and Moon vector tables: the body each holds and when its table
// was filled in this process. Reading and keeping the tables belongs to the ephemeris code,
// which sits above the data layer: it stamps each fill here and installs its preload, so the
// data functions can load the tables and tell their age without knowing their type.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "data/file_stamp.hpp"

namespace nv::data {

class BodyTableFile {
 public:
  constexpr BodyTableFile(const char* body, const char* file) : body_(body), file_(file) {}

  const char* body() const { return body_; }
  const char* file() const { return file_; }
  std::optional<SystemTime> loaded_at() const;
  // Stamps the first fill with the current time; a later fill keeps the first stamp. The
  // caller serialises the fills.
  void mark_loaded();

 private:
  const char* body_;
  const char* file_;
  std::atomic<std::int64_t> loaded_at_ns_{0};
  std::atomic<bool> has_loaded_at_{false};
};

extern BodyTableFile SUN_TABLE_FILE;
extern BodyTableFile MOON_TABLE_FILE;

// Reads every body table not yet loaded; the first failure as display text.
using BodyTablePreload = std::optional<std::string> (*)();

// Installed by the code that reads the tables; until then a preload reads none of them.
void set_body_table_preload(BodyTablePreload preload);
BodyTablePreload body_table_preload();

}  // namespace nv::data
