// The data directory and the table of the eight managed reference files.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string_view>

namespace nv::data {

// Resolved afresh on every call: NORVANE_ASSET_DIRECTORY, else NORVANE_DATA_DIR (present
// counts, even empty), else the per-user data directory joined with "norvane", else
// ".norvane". Never created here and never made absolute.
std::filesystem::path data_dir();

// Makes the table loaders read their files from data_dir() (per-user default included), where
// without it they only follow the two directory variables. Called once at start-up by the
// program that links this layer; calling it again changes nothing.
void install_table_path_resolver();

struct ManagedDataFile {
  std::chrono::seconds max_age;
  std::string_view name;
  std::string_view url_env;
  // The authoritative public source used when neither the per-file variable nor
  // NORVANE_DATA_URL_BASE selects a mirror.
  std::string_view default_url;
  bool refresh_on_stale;
  bool required;
};

// The eight rows in their fixed order (also the order of downloads and refresh checks).
std::span<const ManagedDataFile> managed_files();

// Exact, case-sensitive lookup by file name.
const ManagedDataFile* find_managed_file(std::string_view name);

// Path text with bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The last path component as lossy text, or "" when there is none.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace nv::data
