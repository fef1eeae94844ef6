// Where the reference-table loaders find their files.
//
// Every loader (finals.1980, finals.2000, tai-utc.dat, space-weather.csv, SOLFSMY.TXT,
// DTCFILE.TXT) asks table_path(file name) once per load attempt and opens that path; it never
// downloads. The data-directory layer installs its own resolution with
// set_table_path_resolver; until one is installed the default joins the file name to the
// first of: $NORVANE_ASSET_DIRECTORY, $NORVANE_DATA_DIR, ".norvane".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace nv::eop {

// Table files above this size are refused before they are read: twice the download limit of a
// managed file and some ten times the largest real table (the Sun and Moon vector tables), so
// only a damaged or foreign file meets it.
inline constexpr std::uintmax_t MAX_TABLE_FILE_BYTES = 64ull << 20;

using TablePathResolver = std::function<std::filesystem::path(std::string_view file_name)>;

// Replaces the resolver (an empty function restores the default). Thread-safe; takes effect
// for the next load attempt. Tables already loaded stay loaded.
void set_table_path_resolver(TablePathResolver resolver);

// The path a loader opens for `file_name` ("finals.2000", ...).
std::filesystem::path table_path(std::string_view file_name);

// The default resolution described above.
std::filesystem::path default_table_path(std::string_view file_name);

}  // namespace nv::eop
