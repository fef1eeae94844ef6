// Native tests of keeping one managed file present and fresh: the auto-update switch, the
// staleness test with its sidecar verification, and the claim hand-off with another holder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "data/download_claim.hpp"
#include "data/ensure.hpp"
#include "data/file_stamp.hpp"
#include "data/http_cache.hpp"
#include "log/log.hpp"
#include "test_hooks.hpp"

namespace fs = std::filesystem;
using namespace nv::data;

namespace {

// The random number and the process id keep runs that overlap in the same temporary directory
// apart.
fs::path fresh_dir(const char* tag) {
  std::random_device rd;
  auto dir = fs::temp_directory_path() /
             (std::string("nv-ensure-") + tag + "-" + std::to_string(rd()) + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// The temporary stream closes at the end of the statement, so the content is on file before a
// following set_age; a later flush would reset the modification time.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A negative age puts the modification time in the future.
void set_age(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

}  // namespace

TEST(Ensure, AutoUpdateSwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  };
  // Only "0", "no", "off" and "false" appear here as switching updates off, with surrounding
  // blanks and letter case ignored. Unset, empty and unrecognised values, even a lone non-ASCII
  // byte, leave them on.
  const Case cases[] = {{nullptr, true}, {"", true},        {"1", true},      {"yes", true},
                        {"on", true},    {"true", true},    {"maybe", true},  {"0", false},
                        {"no", false},   {" OfF\t", false}, {"FALSE", false}, {"\xff", true}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("NORVANE_DATA_AUTO_UPDATE", c.value, 1);
    else
      ::unsetenv("NORVANE_DATA_AUTO_UPDATE");
    EXPECT_EQ(data_auto_update_enabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("NORVANE_DATA_AUTO_UPDATE");
}

// A file is fresh while its own age is below the limit. An older one stays fresh only if its
// sidecar says that this very copy, by length and modification time, was verified within the
// limit.
TEST(Ensure, StalenessFollowsAgeAndTheVerifiedCopy) {
  const auto dir = fresh_dir("stale");
  const auto file = dir / "finals.2000";
  const std::chrono::seconds day{86'400};
  const auto now = unix_now_seconds();
  enum class Sidecar { None, Verified, NeverVerified, OtherLength, OtherNanos, Damaged };
  struct Case {
    const char* what;
    bool present;
    std::chrono::seconds age;
    Sidecar sidecar;
    std::int64_t verified_ago = 0;  // seconds before now, for the sidecars that verified a copy
    bool stale = true;
  };
  // Either side of the limit: a minute short of it is fresh, reaching it is stale (time only
  // moves a case at the limit further past it), so moving the limit by an hour fails a case.
  const std::chrono::seconds minute{60};
  const Case cases[] = {
      {"missing", false, {}, Sidecar::None},
      {"young", true, std::chrono::seconds(60), Sidecar::None, 0, false},
      {"in the future", true, std::chrono::seconds(-3600), Sidecar::None, 0, false},
      {"a minute short of max_age", true, day - minute, Sidecar::None, 0, false},
      {"max_age old", true, day, Sidecar::None},
      {"a minute past max_age", true, day + minute, Sidecar::None},
      {"old, no sidecar", true, 2 * day, Sidecar::None},
      {"old, this copy verified two hours ago", true, 2 * day, Sidecar::Verified, 7'200, false},
      {"old, this copy verified a minute short of max_age ago", true, 2 * day, Sidecar::Verified, 86'340, false},
      {"old, this copy verified max_age ago", true, 2 * day, Sidecar::Verified, 86'400},
      {"old, this copy verified a minute past max_age ago", true, 2 * day, Sidecar::Verified, 86'460},
      {"old, verified in the future", true, 2 * day, Sidecar::Verified, -7'200, false},
      {"old, never verified", true, 2 * day, Sidecar::NeverVerified},
      {"old, another length verified", true, 2 * day, Sidecar::OtherLength, 7'200},
      {"old, another modification time verified", true, 2 * day, Sidecar::OtherNanos, 7'200},
      {"old, damaged sidecar", true, 2 * day, Sidecar::Damaged},
  };
  for (const auto& c : cases) {
    // Both the file and its sidecar go, so no case inherits the verification of the one before.
    fs::remove(file);
    fs::remove(http_cache::http_state_path(file));
    if (c.present) {
      write_text(file, "content\n");
      set_age(file, c.age);
    }
    if (c.sidecar == Sidecar::Damaged) {
      // An unreadable sidecar must count as no verification, which leaves the age of the file to
      // decide.
      write_text(http_cache::http_state_path(file), "{\"url\": 1}");
    } else if (c.sidecar != Sidecar::None) {
      http_cache::State state;
      // Zero means never verified. The subtraction is signed, so a verified_ago of -7'200 gives a
      // time two hours ahead. Since now was read before the loop, a slow run only makes a
      // verification older.
      state.verified_at = c.sidecar == Sidecar::NeverVerified
                              ? 0
                              : static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.verified_ago);
      // The stamp records the modification time, so it has to be taken after set_age.
      state.verified_file = file_stamp(file);
      // One byte or one nanosecond of difference is enough for the verification to belong to
      // another copy.
      if (c.sidecar == Sidecar::OtherLength) state.verified_file->length += 1;
      if (c.sidecar == Sidecar::OtherNanos) state.verified_file->modified += std::chrono::nanoseconds(1);
      ASSERT_TRUE(http_cache::write_http_state(file, state).has_value());
    }
    EXPECT_EQ(is_stale(file, day), c.stale) << c.what;
  }
  fs::remove_all(dir);
}

// ---- another holder of the download claim (each case in a child process: it installs a log
// sink and shortens the claim wait for the whole process) -----------------------------------

namespace {

// The sink is a plain function without state of its own, so the records live in a static that
// capture fills and logged reads.
std::vector<std::string>& records() {
  static std::vector<std::string> r;
  return r;
}

// Keeps only messages of the data target and puts a level letter in front, so a test can check
// level and text together. Levels other than Warn and Debug are recorded as "I ".
void capture(nv::log::Level level, std::string_view target, std::string_view message) {
  if (target == "norvane::data")
    records().push_back(std::string(level == nv::log::Level::Warn    ? "W "
                                    : level == nv::log::Level::Debug ? "D "
                                                                     : "I ") +
                        std::string(message));
}

// Matches the start of a record only, because the end of a download failure message depends on the
// system.
bool logged(const std::string& prefix) {
  for (const auto& r : records())
    if (r.rfind(prefix, 0) == 0) return true;
  return false;
}

// Runs in the child with the data directory at `dir`, an unreachable server and the claim of
// "finals.2000" held by another handle; exits 0 when `check` holds.
template <class Check>
[[noreturn]] void with_claim_held(const fs::path& dir, Check check) {
  nv::log::install_sink(capture);
  // The message about skipping a refresh is logged at Debug, so a higher threshold would hide it
  // from the background test.
  nv::log::set_max_level(nv::log::Level::Debug);
  ::setenv("NORVANE_ASSET_DIRECTORY", dir.c_str(), 1);
  ::setenv("NORVANE_DATA_URL_BASE", "http://127.0.0.1:9/v1", 1);
  ::unsetenv("NORVANE_DATA_URL_FINALS_2000");
  // The tests that wait out the claim then take about 300 ms for it.
  nv::testing::set_download_claim_wait_for_testing(std::chrono::milliseconds(300));
  // The claim has to be held for as long as check runs, so the result stays in a local variable;
  // otherwise ensure_managed_file could take the claim itself.
  auto other = claim_download(dir / "finals.2000");
  bool ok = other.status == ClaimStatus::Acquired && check(*find_managed_file("finals.2000"), dir / "finals.2000");
  // The parent sees only the exit code, so the child prints what was logged when the check fails.
  if (!ok)
    for (const auto& r : records()) std::fprintf(stderr, "%s\n", r.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, so the child never goes through the test program's
  // normal shutdown.
  std::_Exit(ok ? 0 : 1);
}

}  // namespace

TEST(EnsureProcess, MissingFileWaitsOutTheClaimThenDownloadsUnlocked) {
  const auto dir = fresh_dir("missing");
  EXPECT_EXIT(
      with_claim_held(
          dir,
          [](const ManagedDataFile& row, const fs::path& path) {
            // The last argument is false, as in the background test, yet the call waits and
            // downloads before returning, because there is no copy to hand back meanwhile.
            auto result = ensure_managed_file(std::make_shared<ClientHolder>(), row, false, true, false);
            // With the server unreachable and no earlier copy, the call has to fail, and the
            // warnings show that it first waited and then tried without the claim.
            return !result && result.error().kind == DataFileError::Kind::RequiredFileMissing &&
                   logged("W waited out another process's download claim on finals.2000; downloading unlocked") &&
                   logged(
                       "W reference data finals.2000 could not be refreshed: Failed to download finals.2000 from "
                       "http://127.0.0.1:9/v1/finals.2000: ");
          }),
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

TEST(EnsureProcess, StaleCopyBlockingWaitsOutTheClaimAndKeepsTheCopy) {
  const auto dir = fresh_dir("blocking");
  write_text(dir / "finals.2000", "old copy\n");
  // 72 hours is well past the 86400-second limit named in the expected log line.
  set_age(dir / "finals.2000", std::chrono::hours(72));
  EXPECT_EXIT(
      with_claim_held(
          dir,
          [](const ManagedDataFile& row, const fs::path& path) {
            // The last argument is true here, which makes the call refresh before it returns. The
            // background test differs from this one only in that argument.
            auto result = ensure_managed_file(std::make_shared<ClientHolder>(), row, false, true, true);
            // A failed refresh still counts as success when an old copy exists: the path comes
            // back and the content is unchanged.
            return result && *result == path && read_text(path) == "old copy\n" &&
                   logged("W waited out another process's download claim on finals.2000; downloading unlocked") &&
                   logged("I finals.2000 is stale (max_age=86400s); refreshing before returning") &&
                   logged("W blocking refresh of finals.2000 failed; keeping the stale copy: Failed to download");
          }),
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

TEST(EnsureProcess, StaleCopyInBackgroundSkipsWhileAnotherHoldsTheClaim) {
  const auto dir = fresh_dir("background");
  write_text(dir / "finals.2000", "old copy\n");
  set_age(dir / "finals.2000", std::chrono::hours(72));
  EXPECT_EXIT(
      with_claim_held(
          dir,
          [](const ManagedDataFile& row, const fs::path& path) {
            // The test keeps its own reference to the holder so that it can ask afterwards whether
            // a client was built.
            auto holder = std::make_shared<ClientHolder>();
            auto result = ensure_managed_file(holder, row, false, true, false);
            // No client and no sidecar together show that the call gave way to the other holder
            // without trying a download.
            return result && *result == path && !holder->built() && !fs::exists(http_cache::http_state_path(path)) &&
                   logged("D finals.2000 is already being downloaded by another process; skipping this refresh");
          }),
      ::testing::ExitedWithCode(0), "");
  // The parent removes the directory, since the child ends inside with_claim_held and never gets
  // here.
  fs::remove_all(dir);
}
