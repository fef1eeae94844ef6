/*
 * Decides for one managed file whether the copy on disk is returned as it is, refreshed or
 * downloaded. An existing file that is stale goes to a blocking or a background refresh, whose
 * fetch failures are only logged because the old copy still serves. A missing file or a forced
 * update is fetched directly, and a failed fetch becomes an error only if no file exists
 * afterwards. Downloads are coordinated through the claim, and the state of the file is tested
 * again after the claim step, because another holder may have done the work meanwhile.
 */
#include "data/ensure.hpp"

#include <atomic>
#include <cctype>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "data/detail/download_claim_wait.hpp"
#include "data/environment.hpp"
#include "data/file_stamp.hpp"
#include "data/http_cache.hpp"
#include "data/http_download.hpp"
#include "log/log.hpp"

namespace nv::data {

namespace {

constexpr const char* LOG_TARGET = "norvane::data";

// Whatever stat can examine counts as existing; a dangling symbolic link does not.
bool file_exists(const std::filesystem::path& path) { return modified_time(path).has_value(); }

void blocking_refresh(const std::shared_ptr<ClientHolder>& holder, const ManagedDataFile& row,
                      const std::filesystem::path& path) {
  auto claim = wait_for_download_claim(path, download_claim_wait(), row);
  if (!claim) return;
  NV_INFO(LOG_TARGET, "{} is stale (max_age={}s); refreshing before returning", row.name, row.max_age.count());
  auto client = holder->get_client();
  if (!client) {
    NV_WARN(LOG_TARGET, "blocking refresh of {} skipped (client unavailable): {}", row.name, client.error());
  } else if (auto fetched = fetch_managed_file(**client, row, path); !fetched) {
    // The text names the sidecar when a pause blocked the refresh, so a paused file is
    // reported every time instead of staying stale silently.
    NV_WARN(LOG_TARGET, "blocking refresh of {} failed; keeping the stale copy: {}", row.name,
            fetched.error().to_string());
  }
  claim->release();
}

void background_refresh(const std::shared_ptr<ClientHolder>& holder, const ManagedDataFile& row,
                        const std::filesystem::path& path) {
  // Passing no wait means a single attempt, so the caller is not held up by another holder's
  // download.
  auto claim = wait_for_download_claim(path, std::nullopt, row);
  if (!claim) return;
  NV_INFO(LOG_TARGET, "{} is stale (max_age={}s); fetching refresh in background", row.name, row.max_age.count());
  auto client = holder->get_client();
  if (!client) {
    NV_WARN(LOG_TARGET, "background refresh of {} skipped (client unavailable): {}", row.name, client.error());
    return;
  }
  // Detached: it dies with the process, leaving the stale copy in place.
  try {
    // The thread outlives this call, so it gets its own path, row and client, and the claim moves
    // in with it to keep the file locked until the fetch ends. If the thread cannot start,
    // destroying the closure releases the claim.
    std::thread([claim = std::move(*claim), path, row, client = *client]() mutable {
      if (auto fetched = fetch_managed_file(*client, row, path); !fetched)
        NV_WARN(LOG_TARGET, "background refresh of {} failed: {}", row.name, fetched.error().to_string());
      claim.release();
    }).detach();
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string("failed to spawn thread: ") + error.what());
  }
}

}  // namespace

namespace detail {
std::atomic<std::int64_t> download_claim_wait_ms{200'000};
}  // namespace detail

std::chrono::milliseconds download_claim_wait() {
  return std::chrono::milliseconds(detail::download_claim_wait_ms.load());
}

bool data_auto_update_enabled() {
  auto value = env_get("NORVANE_DATA_AUTO_UPDATE");
  if (!value || !is_valid_utf8(*value)) return true;
  std::string v(trim_ascii_whitespace(*value));
  // std::tolower is undefined for negative values, which bytes above 127 give where char is
  // signed, hence the cast. " Off " becomes "off" and turns updates off.
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool is_stale(const std::filesystem::path& path, std::chrono::seconds max_age) {
  auto modified = modified_time(path);
  if (!modified) return true;
  auto now = std::chrono::system_clock::now();
  // A modification time ahead of the clock counts as fresh.
  if (*modified > now || now - *modified < max_age) return false;
  auto state = http_cache::read_http_state(path);
  // Age alone does not decide. With a max_age of 86400 s, a file modified three days ago but
  // verified 3600 s ago is fresh if its stamp still matches; verified 90000 s ago, it is stale. An
  // unreadable sidecar or a verified_at of 0 proves nothing, so the file is stale.
  if (!state || state->verified_at == 0) return true;
  auto now_s = unix_now_seconds();
  // The values are unsigned: a verified_at ahead of the clock must give 0, as the plain
  // subtraction would wrap to a huge age.
  auto since = now_s > state->verified_at ? now_s - state->verified_at : 0;
  if (since >= static_cast<std::uint64_t>(max_age.count())) return true;
  if (!state->verified_file) return true;
  auto stamp = file_stamp(path);
  if (!stamp) return true;
  // A file replaced or edited since the verification has another time or length, so the
  // verification no longer speaks for it.
  return !(*stamp == *state->verified_file);
}

std::optional<DownloadClaim> wait_for_download_claim(const std::filesystem::path& path,
                                                     std::optional<std::chrono::milliseconds> wait,
                                                     const ManagedDataFile& row) {
  // Acquired goes on with the lock. Unavailable, for instance when the lock file cannot be opened,
  // goes on with an empty claim, so locking trouble does not stop a refresh. HeldElsewhere stops
  // only a caller that gave no wait.
  auto outcome = claim_download(path, wait);
  if (outcome.status == ClaimStatus::HeldElsewhere) {
    if (!wait) {
      NV_DEBUG(LOG_TARGET, "{} is already being downloaded by another process; skipping this refresh", row.name);
      return std::nullopt;
    }
    NV_WARN(LOG_TARGET, "waited out another process's download claim on {}; downloading unlocked", row.name);
  }
  // This must come after the claim step: the file was judged stale before it, and a previous
  // holder may have refreshed it since.
  if (!is_stale(path, row.max_age)) {
    NV_INFO(LOG_TARGET, "{} was refreshed by another process; skipping this download", row.name);
    return std::nullopt;  // releases the claim
  }
  return std::move(outcome.claim);
}

std::expected<std::filesystem::path, DataFileError> ensure_managed_file(const std::shared_ptr<ClientHolder>& holder,
                                                                        const ManagedDataFile& row, bool force,
                                                                        bool auto_update, bool blocking) {
  const auto dir = data_dir();
  std::error_code ec;
  // An empty data directory makes path the bare file name, so there is nothing to create.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(DataFileError::from_io(IoError::from_error_code(ec)));
  const auto path = dir / row.name;

  if (!file_exists(path) && row.name == "tai-utc.dat") {
    const auto legacy = dir / "tai-utc.txt";
    if (file_exists(legacy)) {
      // The older name is copied once and returned without a staleness test, even when force is
      // set. Later calls find tai-utc.dat and treat it like any cached copy.
      std::filesystem::copy_file(legacy, path, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(DataFileError::from_io(IoError::from_error_code(ec)));
      return path;
    }
  }

  if (!force && file_exists(path)) {
    if (auto_update && row.refresh_on_stale && is_stale(path, row.max_age)) {
      if (blocking)
        blocking_refresh(holder, row, path);
      else
        background_refresh(holder, row, path);
      return path;
    }
    NV_INFO(LOG_TARGET, "using cached {} (age={}s, max={}s)", row.name, file_age_seconds(path), row.max_age.count());
    return path;
  }

  // The client is fetched before the claim, so failing here leaves no lock held.
  auto client = holder->get_client();
  if (!client) return std::unexpected(DataFileError::download_failed(std::string(row.name), "", client.error()));
  // A forced update makes one attempt and downloads whatever the outcome; otherwise the call waits
  // for another holder, whose file may then be used.
  auto outcome = claim_download(path, force ? std::nullopt : std::optional(download_claim_wait()));
  if (outcome.status == ClaimStatus::HeldElsewhere) {
    if (force)
      NV_INFO(LOG_TARGET,
              "{} is being downloaded by another process, but a forced update redownloads it regardless; checking the "
              "HTTP-state lock",
              row.name);
    else
      NV_WARN(LOG_TARGET, "waited out another process's download claim on {}; downloading unlocked", row.name);
  }
  // Existence is enough here, without a staleness test, since an unforced call gets this far only
  // when the file was missing.
  if (!force && file_exists(path)) {
    NV_INFO(LOG_TARGET, "{} was refreshed by another process; skipping this download", row.name);
    return path;
  }
  auto fetched = fetch_managed_file(**client, row, path);
  outcome.claim.release();
  if (fetched) return path;
  NV_WARN(LOG_TARGET, "reference data {} could not be refreshed: {}", row.name, fetched.error().to_string());
  // A failed fetch is still a success for the caller if a file is there: the older copy after a
  // forced update, or one that another process has put in place.
  if (file_exists(path)) return path;
  return std::unexpected(DataFileError::required_file_missing(std::string(row.name), path, fetched.error()));
}

}  // namespace nv::data
