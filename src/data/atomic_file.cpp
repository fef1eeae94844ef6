/*
 * Replaces a whole file by writing a temporary in the same directory and renaming it over the
 * target. Both writers sweep old temporaries, create a new one, copy the target's mode, write,
 * close and rename. A failure after creation, up to and including the rename, unlinks the
 * temporary and leaves the target as it was. The durable variant also syncs the data before the
 * rename and the directory after it. The low-level helpers return plain integer codes, which the
 * writers turn into IoError.
 */
#include "data/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "data/data_dir.hpp"
#include "data/environment.hpp"
#include "data/file_stamp.hpp"
#include "log/log.hpp"

namespace nv::data {

namespace {

constexpr const char* LOG_TARGET = "norvane::atomic_file";

// Shared by the whole process, so two threads that write the same target at once get different
// names.
std::atomic<std::uint64_t> temp_counter{0};

// One generator per thread, so a draw needs no lock; it seeds itself on the thread's first call.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return rng;
}

// Loops because write may accept only part of the buffer. Returns 0, an errno value, or -1 when
// write accepts nothing; write_error tells the last two apart. An empty span returns 0 without a
// write.
int write_all(int fd, std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;  // write zero
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

IoError write_error(int code) {
  if (code == -1) return {IoError::Kind::WriteZero, 0, "failed to write whole buffer"};
  return IoError::from_errno(code);
}

int full_sync(int fd) {
  for (;;) {
#if defined(__APPLE__)
    // On Apple platforms fsync may leave data in the drive's own cache; F_FULLFSYNC asks the drive
    // to flush that too.
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Gives the temporary the permission bits of the file it replaces, so that a rename over a
// 0640 file does not leave it 0644 (or wider) under the process's umask. A target that does
// not exist yet keeps the umask's choice. Ownership cannot be passed on without privileges and
// is not tried.
int keep_replaced_mode(int fd, const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(target.st_mode)) return 0;
  // fchmod is not subject to the umask. The mask drops the file-type bits and keeps the set-id and
  // sticky bits beside the permissions.
  if (::fchmod(fd, target.st_mode & 07777) != 0) return errno;
  return 0;
}

// A bare name such as "a.csv" has an empty parent, which can be neither opened nor listed; "."
// names the same directory.
std::filesystem::path parent_or_current(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::string random_uuid_v4() {
  auto& rng = thread_rng();
  std::uint64_t hi = rng(), lo = rng();
  // The top four bits of the third group become 4. On the next line the top two bits of the fourth
  // group become binary 10, so that group starts with 8, 9, a or b.
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFull);
}

std::string file_name_or_default(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty()) return "norvane";
  return file_name_text(path);
}

std::filesystem::path temp_sibling_path(const std::filesystem::path& path) {
  // sweep_orphaned_temp_files recognises temporaries by the leading ".name." and the trailing
  // ".tmp", so a change to this pattern must be made there too.
  auto name = fmt::format(".{}.{}.{}.{}.tmp", file_name_or_default(path), static_cast<long>(::getpid()),
                          temp_counter.fetch_add(1), random_uuid_v4());
  // Staying in the target's directory keeps both names on one file system, without which rename
  // fails.
  return path.parent_path() / name;
}

// Best effort: an unreadable directory ends the sweep, and a file that cannot be unlinked is left
// for a later one.
void sweep_orphaned_temp_files(const std::filesystem::path& path) {
  const std::string prefix = "." + file_name_or_default(path) + ".";
  const auto dir = parent_or_current(path);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string native = it->path().filename().native();
    // The names made by temp_sibling_path have bad bytes already replaced, so a name that is not
    // UTF-8 cannot be one of them.
    if (!is_valid_utf8(native)) continue;
    // The length test comes first: it keeps prefix and suffix from overlapping and the subtraction
    // below from wrapping around.
    if (native.size() < prefix.size() + 4 || native.compare(0, prefix.size(), prefix) != 0 ||
        native.compare(native.size() - 4, 4, ".tmp") != 0)
      continue;
    auto modified = modified_time(it->path());
    if (!modified || *modified > now) continue;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *modified).count();
    // A younger file may belong to a writer still at work. The age is cut to whole seconds, so
    // 3599.9 s counts as 3599 and the file stays.
    if (age < 3600) continue;
    if (::unlink(it->path().c_str()) == 0) NV_INFO(LOG_TARGET, "removed orphaned temp file {}", path_text(it->path()));
  }
}

int open_retrying(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::expected<void, IoError> atomic_file_write(const std::filesystem::path& path, std::span<const char> bytes) {
  sweep_orphaned_temp_files(path);
  const auto temp = temp_sibling_path(path);
  const int fd = open_retrying(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  if (int err = keep_replaced_mode(fd, path); err != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  if (int err = write_all(fd, bytes); err != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(write_error(err));
  }
  // Some file systems (NFS, quotas) report a failed write only when the file is closed.
  if (::close(fd) != 0 && errno != EINTR) {
    // Saved before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}

std::expected<void, IoError> replace_file_durably(const std::filesystem::path& path, std::span<const char> bytes) {
  sweep_orphaned_temp_files(path);
  const auto temp = temp_sibling_path(path);
  // With O_EXCL an existing file of this name makes the open fail instead of being truncated.
  const int fd = open_retrying(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // Callers build the IoError argument first, so errno is read before unlink can change it.
  auto fail = [&](IoError error) -> std::expected<void, IoError> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (int err = keep_replaced_mode(fd, path); err != 0) {
    ::close(fd);
    return fail(IoError::from_errno(err));
  }
  if (int err = write_all(fd, bytes); err != 0) {
    ::close(fd);
    return fail(write_error(err));
  }
  // The content must be on storage before the rename, or a power loss could leave the target's
  // name on incomplete data.
  if (int err = full_sync(fd); err != 0) {
    ::close(fd);
    return fail(IoError::from_errno(err));
  }
  if (::close(fd) != 0 && errno != EINTR) return fail(IoError::from_errno(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(IoError::from_errno(errno));
  // The new content is in place; what follows makes the directory entry durable.
  int dir = ::open(parent_or_current(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error no longer means that the old content is in place: the rename has
  // happened and only its durability is in doubt.
  if (dir < 0) return std::unexpected(IoError::from_errno(errno));
  int err = full_sync(dir);
  ::close(dir);
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

}  // namespace nv::data
