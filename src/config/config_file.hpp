// The optional configuration file "configs.toml", read at most once per process on first
// need. A missing file is silent; an unreadable or invalid one is logged once and ignored as
// a whole, so every consumer falls back to its built-in values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nv::config {

struct GPUThresholds {
  std::optional<std::string> generated;
  std::optional<std::string> gpu_name;
  std::optional<std::string> gpu_backend;
  std::optional<std::uint64_t> benchmarked_thread_count;
  std::uint64_t sgp4_work_items = 0;
  std::uint64_t xp_work_items = 0;
  std::uint64_t integrator_work_items = 4000;
};

// Residual cutoffs of observation association (km, km/s, rad/s, Hz).
struct AssociationConfig {
  double high_range = 5;
  double medium_range = 50;
  double low_range = 500;
  double high_range_rate = 1e-4;
  double medium_range_rate = 1e-3;
  double low_range_rate = 1e-2;
  double high_angle_rate = 1e-8;
  double medium_angle_rate = 1e-7;
  double low_angle_rate = 1e-6;
  double high_fdoa_hz = 0.5;
  double medium_fdoa_hz = 5;
  double low_fdoa_hz = 50;

  // "{name} must be finite; got {value}" for the first cutoff that is not, by its key name.
  std::expected<void, nv::Error> check_finite() const;
};

struct ConfigFile {
  std::optional<std::uint64_t> max_thread_count;
  std::optional<GPUThresholds> gpu;
  std::optional<AssociationConfig> association;
  std::optional<std::uint64_t> xp_cache_budget_bytes;
};

// NORVANE_CONFIGS when set (unchanged, even empty), else "configs.toml" in the data directory.
std::filesystem::path config_file_path();

// Parses a TOML document (a leading byte-order mark is skipped) onto the record; the error is
// the reader's text.
std::expected<ConfigFile, std::string> parse_config_text(std::string_view text);

// The process-wide configuration, loaded on the first call; nothing when absent.
const std::optional<ConfigFile>& config_file();

// The association cutoffs in force: the file's table when present, else the built-in values.
const AssociationConfig& association_config();

}  // namespace nv::config
