/*
 * Turns a lock on a hidden file into a claim that one holder at a time can have for a download.
 * claim_download opens the lock file, tries the lock without blocking and, if given a wait, tries
 * again until the deadline. The descriptor then belongs to the returned DownloadClaim, while the
 * other outcomes close it here.
 */
#include "data/download_claim.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "data/atomic_file.hpp"
#include "data/data_dir.hpp"
#include "data/data_file_error.hpp"
#include "log/log.hpp"

namespace nv::data {

namespace {
constexpr const char* LOG_TARGET = "norvane::data::download_lock";
}

DownloadClaim& DownloadClaim::operator=(DownloadClaim&& other) noexcept {
  if (this != &other) {
    // The claim held so far must go first: overwriting fd_ would leak its descriptor and keep that
    // file locked.
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void DownloadClaim::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);  // a failure is harmless: closing releases the lock anyway
  ::close(fd_);
  fd_ = -1;
}

std::filesystem::path claim_file_path(const std::filesystem::path& target) {
  return target.parent_path() / ("." + file_name_text(target) + ".lock");
}

ClaimOutcome claim_download(const std::filesystem::path& target, std::optional<std::chrono::milliseconds> wait) {
  const auto lock_path = claim_file_path(target);
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile; an inherited copy would
  // share the lock and could hold it after this process ends.
  const int fd = open_retrying(lock_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    NV_DEBUG(LOG_TARGET, "download claim unavailable for {} (cannot open {}): {}", path_text(target),
             path_text(lock_path), IoError::from_errno(errno).to_string());
    return {};
  }

  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  if (wait) {
    auto now = clock::now();
    if (*wait <= clock::time_point::max() - now) deadline = now + *wait;
  }

  for (;;) {
    // LOCK_NB makes a held lock return at once, since a blocking flock could not keep to the
    // deadline.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {ClaimStatus::Acquired, DownloadClaim(fd)};
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK && err != EAGAIN) {
      NV_DEBUG(LOG_TARGET, "download claim unavailable for {} (locking {} failed): {}", path_text(target),
               path_text(lock_path), IoError::from_errno(err).to_string());
      ::close(fd);
      return {};
    }
    if (!deadline || clock::now() >= *deadline) {
      ::close(fd);
      return {ClaimStatus::HeldElsewhere, {}};
    }
    // sleep_for resumes after signals for the remaining time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace nv::data
