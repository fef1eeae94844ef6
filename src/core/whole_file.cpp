#include "core/whole_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace nv {

namespace {

const char* file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

WholeFileError os_error(int code) { return WholeFileError{.kind = WholeFileError::Kind::Os, .os_code = code}; }

// Bytes read between two looks at the caller's stop check: some milliseconds from the page cache.
constexpr std::size_t STRETCH_BYTES = std::size_t{8} << 20;

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string WholeFileError::reason() const {
  switch (kind) {
    case Kind::Os:
      return fmt::format("{} (os error {})", std::strerror(os_code), os_code);
    case Kind::NotRegular:
      return fmt::format("not a regular file ({})", file_type);
    case Kind::TooLarge:
      return fmt::format("file is {}{} bytes, above the {}-byte limit", size_exceeded_while_reading ? "more than " : "",
                         size_exceeded_while_reading ? limit : size, limit);
    case Kind::Stopped:
      return "interrupted";
  }
  return {};
}

std::string WholeFileError::to_string(const std::filesystem::path& path) const {
  return fmt::format("{}: {}", path.native(), reason());
}

std::optional<WholeFileError> not_a_regular_file(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return os_error(EINVAL);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return os_error(errno);
  if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(info.st_mode))
    return WholeFileError{.kind = WholeFileError::Kind::NotRegular, .file_type = file_type_name(info.st_mode)};
  return std::nullopt;
}

std::expected<std::string, WholeFileError> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                           ReadStopCheck stop) {
  // The system calls stop at an embedded NUL and would open another file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  Descriptor file;
  // Non-blocking, so that opening a FIFO does not wait for a writer; the type test follows.
  do {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) return std::unexpected(os_error(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::unexpected(os_error(errno));
  // A directory keeps the operating system's own error, as reading it would give.
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(
        WholeFileError{.kind = WholeFileError::Kind::NotRegular, .file_type = file_type_name(info.st_mode)});
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes)
    return std::unexpected(WholeFileError{.kind = WholeFileError::Kind::TooLarge, .size = size, .limit = max_bytes});

  // Room is reserved for the whole file, one byte more to see it grow, but the string is
  // lengthened (and its pages touched) a stretch at a time, so no long step runs unchecked.
  std::string text;
  text.reserve(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  while (got <= max_bytes) {
    if (stop != nullptr && stop()) return std::unexpected(WholeFileError{.kind = WholeFileError::Kind::Stopped});
    // Within what was reserved; beyond it only when the file grew meanwhile, and then the
    // string grows as it would.
    const std::size_t reserved = text.capacity() > got ? text.capacity() - got : std::max<std::size_t>(got, 65536);
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>({STRETCH_BYTES, reserved, max_bytes + 1 - got}));
    text.resize(got + room);
    const ssize_t n = ::read(file.fd, text.data() + got, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes)
    return std::unexpected(WholeFileError{
        .kind = WholeFileError::Kind::TooLarge, .size = got, .size_exceeded_while_reading = true, .limit = max_bytes});
  text.resize(got);
  return text;
}

}  // namespace nv
