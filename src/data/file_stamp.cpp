/*
 * Reads modification times and lengths through stat and turns them into nanosecond time points
 * that compare directly with the system clock. Failures come back as empty values, or as 0 for the
 * age, and not as errors.
 */
#include "data/file_stamp.hpp"

#include <sys/stat.h>

namespace nv::data {

namespace {
SystemTime mtime_of(const struct stat& st) {
#if defined(__APPLE__)
  // macOS names this stat field differently from Linux.
  const auto& ts = st.st_mtimespec;
#else
  const auto& ts = st.st_mtim;
#endif
  return SystemTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}
}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{mtime_of(st), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<SystemTime> modified_time(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return mtime_of(st);
}

std::uint64_t unix_now_seconds() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The 0 for an unreadable file looks the same as a brand-new one, so use modified_time to tell
// whether a file exists. Fractions are cut off: 90.9 s gives 90.
std::uint64_t file_age_seconds(const std::filesystem::path& path) {
  auto modified = modified_time(path);
  if (!modified) return 0;
  auto now = std::chrono::system_clock::now();
  if (*modified > now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *modified).count());
}

}  // namespace nv::data
