// A file's on-disk identity (modification time with nanoseconds, and length), used to tell
// whether the copy on disk is still the one last verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace nv::data {

// Nanosecond-resolution wall-clock time.
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct FileStamp {
  SystemTime modified;
  std::uint64_t length = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Follows symbolic links; nothing when the path cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
std::optional<SystemTime> modified_time(const std::filesystem::path& path);

// Whole seconds since 1970 from the system clock; 0 when it reads earlier.
std::uint64_t unix_now_seconds();

// Whole seconds since the file's modification time; 0 when unreadable or in the future.
std::uint64_t file_age_seconds(const std::filesystem::path& path);

}  // namespace nv::data
