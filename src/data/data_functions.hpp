// The operations behind the Python `data` functions: moving the data directory, ensuring one
// file, downloading and preloading everything, and telling whether newer data waits on disk.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "data/data_file_error.hpp"

namespace nv::data {

// Creates the directory (with parents) and points both directory variables at it. An empty
// path or one containing a NUL is refused.
std::expected<void, DataFileError> set_data_dir(const std::string& path);

// A managed name is ensured (downloaded when missing or stale); any other name is resolved in
// the data directory (created when missing) without touching the network. Names are relative
// file names: one that would leave the data directory (absolute, or with a ".." component),
// is empty or contains a NUL is refused.
std::expected<std::filesystem::path, DataFileError> ensure_data_file(std::string_view filename, bool force_update,
                                                                     bool blocking);

// Downloads what is needed, in parallel, then preloads the tables. The first error of a
// required file in table order wins; optional files only log.
std::expected<void, DataFileError> load_data_files(bool force_update, bool blocking);

// True when a loaded table's file on disk was modified after the table was loaded.
bool data_refresh_pending();

// "1.5s", "250ms", "12.5µs", "800ns": the shortest unit with a whole part.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace nv::data
