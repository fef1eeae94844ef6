// Reading a whole input file into memory with the checks every whole-file reader needs: the
// path must name a regular file (a directory, a device such as /dev/zero, a pipe or a socket
// is refused before any byte is read, and opening never waits for a pipe's writer), and the
// file must not exceed a caller-given size. The size is checked before reading and the read
// stops one byte past the limit, so a file that grows while it is read is bounded too. A caller
// that may be asked to stop (Ctrl-C) hands in its check, and a large file is read a stretch at a
// time with a look between stretches: half a gigabyte takes a second or more on a busy machine.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nv {

// The largest element-set catalogue or CCSDS message file the readers take: some two million
// OEM rows or three million element sets, far beyond any real file, yet small enough that the
// text and what is parsed from it fit in memory together.
inline constexpr std::uint64_t MAX_MESSAGE_FILE_BYTES = 512ull << 20;

struct WholeFileError {
  enum class Kind { Os, NotRegular, TooLarge, Stopped };
  Kind kind = Kind::Os;
  int os_code = 0;         // Os: the errno of the failed call
  std::string file_type;   // NotRegular: "directory", "character device", "FIFO", ...
  std::uint64_t size = 0;  // TooLarge: the size found, or the bytes read when it grew
  bool size_exceeded_while_reading = false;
  std::uint64_t limit = 0;  // TooLarge

  // The fault without the path: "No such file or directory (os error 2)", "Is a directory
  // (os error 21)", "not a regular file (character device)", "file is 3000000000 bytes, above
  // the 536870912-byte limit", "interrupted".
  std::string reason() const;
  // "{path}: {reason}".
  std::string to_string(const std::filesystem::path& path) const;
};

// For a path handed to code that opens and reads it unchecked (the dynamic loader): the refusal
// when it names something other than a regular file (NotRegular with its type; a directory is
// Os EISDIR, a NUL in the path Os EINVAL), or when it cannot be queried (Os). Links are followed.
// Nothing for a regular file.
std::optional<WholeFileError> not_a_regular_file(const std::filesystem::path& path);

// True when the read should end early; looked at between stretches of the file.
using ReadStopCheck = bool (*)();

// The bytes of the regular file at `path`, at most `max_bytes` of them; Stopped when `stop`
// (if given) turned true before the last stretch was read.
std::expected<std::string, WholeFileError> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                           ReadStopCheck stop = nullptr);

}  // namespace nv
