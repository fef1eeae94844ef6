// Cross-process download claims: an exclusive advisory lock (BSD flock, owned by the open
// file handle) on a hidden ".{name}.lock" file beside the claimed file. Two handles conflict
// even within one process, so a second thread is excluded exactly like another process, and
// the operating system drops the lock when its holder dies.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace nv::data {

// An acquired claim; releases (unlock, then close) when released or destroyed.
class DownloadClaim {
 public:
  DownloadClaim() = default;
  explicit DownloadClaim(int fd) : fd_(fd) {}
  DownloadClaim(DownloadClaim&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DownloadClaim& operator=(DownloadClaim&& other) noexcept;
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  ~DownloadClaim() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

enum class ClaimStatus { Acquired, HeldElsewhere, Unavailable };

struct ClaimOutcome {
  ClaimStatus status = ClaimStatus::Unavailable;
  DownloadClaim claim;  // held only when Acquired
};

// The claim file of a target: ".{}.lock" beside it.
std::filesystem::path claim_file_path(const std::filesystem::path& target);

// One attempt without a wait; with a wait, polls every 100 ms until the deadline.
ClaimOutcome claim_download(const std::filesystem::path& target,
                            std::optional<std::chrono::milliseconds> wait = std::nullopt);

}  // namespace nv::data
