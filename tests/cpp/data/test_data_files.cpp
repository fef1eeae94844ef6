// Native tests of the managed-file layer: checksums, the HTTP-state sidecar, download
// claims, atomic replacement and the orphan sweep, the failure bookkeeping and URL choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data/atomic_file.hpp"
#include "data/data_dir.hpp"
#include "data/download_claim.hpp"
#include "data/environment.hpp"
#include "data/http_cache.hpp"
#include "data/http_client.hpp"
#include "data/http_download.hpp"
#include "data/sha256.hpp"
#include "test_hooks.hpp"

namespace fs = std::filesystem;
using namespace nv::data;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("nv-data-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void set_mtime_age(const fs::path& path, std::chrono::seconds age) {
  auto t = fs::file_time_type::clock::now() - age;
  fs::last_write_time(path, t);
}

}  // namespace

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million "a": exercises the buffered path across many blocks.
  Sha256 h;
  std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.update(chunk.data(), chunk.size());
  auto d = h.finish();
  EXPECT_EQ(d[0], 0xcd);
  EXPECT_EQ(d[31], 0xd0);
}

TEST(Sha256, FileChecksumBoundsAndMissing) {
  TempDir dir;
  EXPECT_FALSE(file_checksum(dir.path / "absent").has_value());
  write_text(dir.path / "f", "abc");
  EXPECT_EQ(file_checksum(dir.path / "f"), sha256_hex("abc"));
  // A file above 32 MiB has no checksum.
  {
    std::ofstream big(dir.path / "big", std::ios::binary);
    big.seekp(33'554'432);
    big.put('x');
  }
  EXPECT_FALSE(file_checksum(dir.path / "big").has_value());
}

TEST(DataDir, ResolutionOrder) {
  ::setenv("NORVANE_ASSET_DIRECTORY", "/tmp/a", 1);
  ::setenv("NORVANE_DATA_DIR", "/tmp/b", 1);
  EXPECT_EQ(data_dir(), fs::path("/tmp/a"));
  ::unsetenv("NORVANE_ASSET_DIRECTORY");
  EXPECT_EQ(data_dir(), fs::path("/tmp/b"));
  ::setenv("NORVANE_ASSET_DIRECTORY", "", 1);
  EXPECT_EQ(data_dir() / "finals.1980", fs::path("finals.1980"));
  ::unsetenv("NORVANE_ASSET_DIRECTORY");
  ::unsetenv("NORVANE_DATA_DIR");
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string saved_xdg = xdg ? xdg : "";
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(data_dir(), fs::path("/home/someone/.local/share/norvane"));
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(data_dir(), fs::path("/xdg/norvane"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(data_dir(), fs::path("/profile/.local/share/norvane"));
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(data_dir(), fs::path(".norvane"));
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  if (xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
}

TEST(DataDir, ManagedTable) {
  auto rows = managed_files();
  ASSERT_EQ(rows.size(), 8u);
  const char* names[] = {"finals.1980", "finals.2000",       "tai-utc.dat", "moon.441",
                         "sun.441",     "space-weather.csv", "SOLFSMY.TXT", "DTCFILE.TXT"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(rows[i].name, names[i]);
    const bool vectors = rows[i].name.ends_with(".441");
    const bool optional = rows[i].name.ends_with(".TXT");
    EXPECT_EQ(rows[i].refresh_on_stale, !vectors);
    EXPECT_EQ(rows[i].required, !optional);
    EXPECT_EQ(rows[i].max_age.count(), rows[i].name == "tai-utc.dat" ? 604800 : vectors ? 2592000 : 86400);
    EXPECT_TRUE(rows[i].default_url.starts_with("https://"));
  }
  EXPECT_EQ(find_managed_file("finals.2000"), &rows[1]);
  EXPECT_EQ(find_managed_file("FINALS.2000"), nullptr);
}

TEST(HttpState, EmptyWhenMissingAndRoundTrip) {
  TempDir dir;
  auto data = dir.path / "finals.2000";
  EXPECT_EQ(http_cache::http_state_path(data).filename(), ".finals.2000.http.json");
  EXPECT_EQ(claim_file_path(http_cache::http_state_path(data)).filename(), "..finals.2000.http.json.lock");
  auto empty = http_cache::read_http_state(data);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, http_cache::State{});

  http_cache::State s;
  s.url = "http://x/v1/finals.2000";
  s.etag = "\"abc\"";
  s.checksum = std::string(64, 'a');
  s.verified_at = 1700000000;
  s.verified_file = FileStamp{SystemTime(std::chrono::seconds(10) + std::chrono::nanoseconds(5)), 42};
  s.failures = 3;
  s.paused = "HTTP 404; redirect destination: ";
  ASSERT_TRUE(http_cache::write_http_state(data, s).has_value());
  auto text = read_text(http_cache::http_state_path(data));
  EXPECT_EQ(text,
            "{\n  \"url\": \"http://x/v1/finals.2000\",\n  \"etag\": \"\\\"abc\\\"\",\n  \"last_modified\": null,\n"
            "  \"checksum\": \"" +
                std::string(64, 'a') +
                "\",\n  \"verified_at\": 1700000000,\n"
                "  \"verified_file\": {\n    \"modified\": {\n      \"secs_since_epoch\": 10,\n      "
                "\"nanos_since_epoch\": 5\n"
                "    },\n    \"length\": 42\n  },\n  \"next_attempt\": 0,\n  \"retry_after\": 0,\n  \"failures\": 3,\n"
                "  \"paused\": \"HTTP 404; redirect destination: \"\n}");
  auto back = http_cache::read_http_state(data);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(HttpState, StrictReading) {
  const std::string base = R"("url": "u", "verified_at": 0, "next_attempt": 0, "retry_after": 0)";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{" + base + R"(, "failures": 0})", true},
      {"{" + base + R"(, "failures": 0, "note": 1})", false},      // unknown key
      {"{" + base + R"(, "failures": 0, "failures": 0})", false},  // repeated key
      {"{" + base + "}", false},                                   // failures missing
      {"{" + base + R"(, "failures": 4294967296})", false},        // beyond 32 bits
      {"{" + base + R"(, "failures": -1})", false},
      {"{" + base + R"(, "failures": 1.0})", false},
      {"{" + base + R"(, "failures": 0} x)", false},  // trailing text
      {"{" + base +
           R"(, "failures": 0, "verified_file": {"modified": {"secs_since_epoch": 1, "nanos_since_epoch": 0}, "length": 1, "extra": 3}})",
       true},
      {"{" + base +
           R"(, "failures": 0, "verified_file": {"modified": {"secs_since_epoch": 1, "nanos_since_epoch": 0, "x": 1}, "length": 1}})",
       false},
      {"{" + base + R"(, "failures": 0, "verified_file": {"modified": {"secs_since_epoch": 1}, "length": 1}})", false},
      {"[]", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http_cache::parse_http_state(c.text).has_value(), c.ok) << c.text;

  auto carried = http_cache::parse_http_state(
      "{" + base +
      R"(, "failures": 0, "verified_file": {"modified": {"secs_since_epoch": 10, "nanos_since_epoch": 1500000000}, "length": 1}})");
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->verified_file->modified.time_since_epoch(), std::chrono::milliseconds(11500));
  auto overflow = http_cache::parse_http_state(
      "{" + base +
      R"(, "failures": 0, "verified_file": {"modified": {"secs_since_epoch": 18446744073709551615, "nanos_since_epoch": 1500000000}, "length": 1}})");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().text, "overflow deserializing SystemTime epoch offset");
}

TEST(HttpState, SizeLimitAndPreEpochWrite) {
  TempDir dir;
  auto data = dir.path / "finals.1980";
  std::string body = R"({"url": "u", "verified_at": 0, "next_attempt": 0, "retry_after": 0, "failures": 0})";
  std::string padded = body + std::string(65'536 - body.size(), ' ');
  write_text(http_cache::http_state_path(data), padded);
  EXPECT_TRUE(http_cache::read_http_state(data).has_value());
  write_text(http_cache::http_state_path(data), padded + " ");
  auto too_big = http_cache::read_http_state(data);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text, "HTTP state exceeds size limit");

  http_cache::State s;
  s.verified_file = FileStamp{SystemTime(std::chrono::seconds(-5)), 1};
  auto w = http_cache::write_http_state(data, s);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text, "SystemTime must be later than UNIX_EPOCH");
  EXPECT_EQ(read_text(http_cache::http_state_path(data)).size(), padded.size() + 1);  // untouched
}

TEST(DownloadClaim, ThreadsExcludeEachOtherAndWaitEnds) {
  TempDir dir;
  auto target = dir.path / "finals.1980";
  auto first = claim_download(target);
  ASSERT_EQ(first.status, ClaimStatus::Acquired);
  EXPECT_TRUE(fs::exists(dir.path / ".finals.1980.lock"));
  std::thread([&] { EXPECT_EQ(claim_download(target).status, ClaimStatus::HeldElsewhere); }).join();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(claim_download(target, std::chrono::milliseconds(300)).status, ClaimStatus::HeldElsewhere);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Released while another waits: the waiter acquires.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    first.claim.release();
  });
  EXPECT_EQ(claim_download(target, std::chrono::seconds(5)).status, ClaimStatus::Acquired);
  releaser.join();
}

namespace {

// Permissions do not bind the superuser, and CI runs as root: there the check runs as "nobody".
struct Account {
  uid_t uid;
  gid_t gid;
};

Account unprivileged_account() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  // Looked up before forking: name lookups may take locks that another thread holds.
  const passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr ? Account{nobody->pw_uid, nobody->pw_gid} : Account{65534, 65534};
}

// In a forked child: gives up the superuser's rights for good, then exits 0 when `check` holds.
template <class Check>
[[noreturn]] void exit_with_check_as(Account account, Check check) {
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)) {
    std::fprintf(stderr, "cannot drop privileges: %s\n", std::strerror(errno));
    std::_Exit(2);
  }
  if (::geteuid() == 0 || ::setuid(0) == 0) {
    std::fprintf(stderr, "still privileged\n");
    std::_Exit(3);
  }
  std::_Exit(check() ? 0 : 1);
}

}  // namespace

TEST(DownloadClaim, ReadOnlyDirectory) {
  TempDir dir;
  const Account account = unprivileged_account();
  write_text(dir.path / ".kept.lock", "content");
  for (const auto& path : {dir.path, dir.path / ".kept.lock"})
    ASSERT_EQ(::chown(path.c_str(), account.uid, account.gid), 0) << std::strerror(errno);
  fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EXIT(exit_with_check_as(account,
                                 [&] {
                                   // A new claim file cannot be created; an existing one still opens.
                                   const bool refused =
                                       claim_download(dir.path / "finals.1980").status == ClaimStatus::Unavailable;
                                   auto kept = claim_download(dir.path / "kept");
                                   if (!refused) std::fprintf(stderr, "a claim file was created\n");
                                   if (kept.status != ClaimStatus::Acquired)
                                     std::fprintf(stderr, "kept claim refused\n");
                                   return refused && kept.status == ClaimStatus::Acquired;
                                 }),
              ::testing::ExitedWithCode(0), "");
  fs::permissions(dir.path, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir.path / ".finals.1980.lock"));
  EXPECT_EQ(read_text(dir.path / ".kept.lock"), "content");
}

TEST(AtomicFile, SweepsOnlyOldTemporariesOfTheSameTarget) {
  TempDir dir;
  auto target = dir.path / "finals.1980";
  auto old_tmp = dir.path / ".finals.1980.123.4.abc.tmp";
  auto young_tmp = dir.path / ".finals.1980.123.5.abc.tmp";
  auto other_tmp = dir.path / ".finals.2000.123.6.abc.tmp";
  for (const auto& p : {old_tmp, young_tmp, other_tmp}) write_text(p, "partial");
  set_mtime_age(old_tmp, std::chrono::hours(2));
  set_mtime_age(young_tmp, std::chrono::minutes(10));
  set_mtime_age(other_tmp, std::chrono::hours(2));
  ASSERT_TRUE(atomic_file_write(target, std::string_view("new\n")).has_value());
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(young_tmp));
  EXPECT_TRUE(fs::exists(other_tmp));
  EXPECT_EQ(read_text(target), "new\n");
  ASSERT_TRUE(replace_file_durably(target, std::string_view("durable\n")).has_value());
  EXPECT_EQ(read_text(target), "durable\n");
  // Only the young and the other file's temporaries remain beside the target.
  int tmp_count = 0;
  for (auto& e : fs::directory_iterator(dir.path)) tmp_count += e.path().extension() == ".tmp";
  EXPECT_EQ(tmp_count, 2);
}

TEST(AtomicFile, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir dir;
  auto target = dir.path / "dir_target";
  fs::create_directories(target / "child");  // a non-empty directory cannot be replaced by a file
  EXPECT_FALSE(atomic_file_write(target, std::string_view("x")).has_value());
  EXPECT_FALSE(replace_file_durably(target, std::string_view("x")).has_value());
  EXPECT_TRUE(fs::is_directory(target / "child"));
  for (auto& e : fs::directory_iterator(dir.path)) EXPECT_NE(e.path().extension(), ".tmp");
}

TEST(AtomicFile, TemporaryNames) {
  auto a = temp_sibling_path("/d/finals.1980").filename().string();
  auto b = temp_sibling_path("/d/finals.1980").filename().string();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(".finals.1980." + std::to_string(::getpid()) + "."));
  EXPECT_TRUE(a.ends_with(".tmp"));
  EXPECT_TRUE(temp_sibling_path("/").filename().string().starts_with(".norvane."));
  auto uuid = random_uuid_v4();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
}

TEST(Download, FailureBackoffSchedule) {
  http_cache::State s;
  const std::uint64_t now = 1'000'000;
  const std::uint64_t expected[] = {60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 21600, 21600};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    record_download_failure(s, "connect failed", true, now, 7);
    EXPECT_EQ(s.next_attempt, now + expected[i] + 7) << i;
    EXPECT_EQ(s.paused.has_value(), i >= 4) << i;
  }
  http_cache::State t;
  t.retry_after = now + 100'000;
  record_download_failure(t, std::string(600, 'x'), false, now, 1);
  EXPECT_EQ(t.next_attempt, now + 100'000);
  EXPECT_EQ(t.paused->size(), 512u);
  http_cache::State u;
  u.failures = 4'294'967'295u;
  record_download_failure(u, "m", true, now, 1);
  EXPECT_EQ(u.failures, 4'294'967'295u);
  EXPECT_EQ(u.next_attempt, now + 21600 + 1);
}

TEST(Download, RetryAfterForms) {
  const std::uint64_t now = 1'000;
  EXPECT_EQ(parse_retry_after(std::nullopt, now), 0u);
  EXPECT_EQ(parse_retry_after("120", now), 1'120u);
  EXPECT_EQ(parse_retry_after(" +120 ", now), 1'120u);
  EXPECT_EQ(parse_retry_after("-5", now), 0u);
  EXPECT_EQ(parse_retry_after("abc", now), 0u);
  EXPECT_EQ(parse_retry_after("", now), 0u);
  EXPECT_EQ(parse_retry_after("18446744073709551615", now), 18446744073709551615ull);
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:49:37 GMT", now), 784111777u);
  EXPECT_EQ(parse_retry_after("Sunday, 06-Nov-94 08:49:37 GMT", now), 784111777u);
  EXPECT_EQ(parse_retry_after("Sun Nov  6 08:49:37 1994", now), 784111777u);
  EXPECT_EQ(parse_retry_after("Thu, 01 Jan 1960 00:00:00 GMT", now), 0u);
  EXPECT_EQ(parse_retry_after("Sun, 32 Nov 1994 08:49:37 GMT", now), 0u);
}

TEST(Download, UrlComposition) {
  const auto& row = *find_managed_file("finals.2000");
  ::unsetenv("NORVANE_DATA_URL_FINALS_2000");
  ::unsetenv("NORVANE_DATA_URL_BASE");
  EXPECT_EQ(compose_url(row), row.default_url);
  struct Case {
    const char* base;
    const char* per_file;
    std::string expected;
  };
  const Case cases[] = {
      {"http://m/v1", nullptr, "http://m/v1/finals.2000"},
      {" http://m/v1// ", nullptr, "http://m/v1/finals.2000"},
      {"/", nullptr, std::string(row.default_url)},
      {"   ", nullptr, std::string(row.default_url)},
      {"http://m/v1", "  http://x/f2000  ", "http://x/f2000"},
      {"http://m/v1", "   ", "http://m/v1/finals.2000"},
  };
  for (const auto& c : cases) {
    ::setenv("NORVANE_DATA_URL_BASE", c.base, 1);
    if (c.per_file)
      ::setenv("NORVANE_DATA_URL_FINALS_2000", c.per_file, 1);
    else
      ::unsetenv("NORVANE_DATA_URL_FINALS_2000");
    EXPECT_EQ(compose_url(row), c.expected) << c.base;
  }
  ::unsetenv("NORVANE_DATA_URL_FINALS_2000");
  ::unsetenv("NORVANE_DATA_URL_BASE");
}

TEST(Download, CredentialsNeverShown) {
  // The credentials end at the last '@'; where the transfer library would end the host earlier
  // (at a '/', '?' or '#' before that '@') the URL is ambiguous.
  const struct {
    const char* url;
    const char* redacted;
    bool ambiguous;
  } cases[] = {
      {"https://user:secret@host.example/v1/x", "https://host.example/v1/x", false},
      {"http://tok@h:8080", "http://h:8080", false},
      {"http://alice:pa/ss9Secret@host/v1", "http://host/v1", true},
      {"http://alice:pa?ss9Secret@host/v1", "http://host/v1", true},
      {"http://alice:pa#ss9Secret@host/v1", "http://host/v1", true},
      {"http://alice/ss9Secret@host/v1", "http://host/v1", true},
      {"http://u:p@ss@host/v1", "http://host/v1", false},  // the library refuses the host "ss@host"
      {"https://host.example/v1/a@b", "https://b", true},  // a path '@' reads the same as a password '/'
      {"https://host.example/v1/a%40b", "https://host.example/v1/a%40b", false},
      {"http://u:p%2Fx@host/v1", "http://host/v1", false},
      {"http:/u:p@host/x", "http:/host/x", false},  // one slash is accepted by the library
      {"http:///u:p@host/x", "http:///host/x", false},
      {"HTTP://U:P@[::1]:8080/x", "HTTP://[::1]:8080/x", false},
      {"//u:p@host/x", "//host/x", false},
      {"/moved@here", "/moved@here", false},  // a path, as a redirect target
      {"u:p@host/x", "host/x", false},
      {"http://host/v1", "http://host/v1", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.redacted);
    EXPECT_EQ(url_credentials(c.url).ambiguous, c.ambiguous);
  }
  // Texts lose every form of the credentials a server or the library could echo.
  const std::string url = "http://us%65r:s3c%2Fret@host/v1";
  EXPECT_EQ(scrub_credentials("a us%65r:s3c%2Fret@host b user:s3c/ret c dXNlcjpzM2MvcmV0 d s3c/ret e s3c%2Fret", url),
            "a ***host b *** c *** d *** e ***");
  EXPECT_EQ(scrub_credentials("u:p@h p", "http://u:p@h/"), "***h p");  // short parts stay
  EXPECT_EQ(scrub_credentials("nothing", "http://host/"), "nothing");

  // Random passwords and paths over the delimiters: the password never survives redaction, and
  // whenever the library would read the URL differently the URL counts as ambiguous.
  std::mt19937 rng(11);
  const std::string alphabet = "/?#@:%aZ9.";
  auto random_text = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += alphabet[rng() % alphabet.size()];
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string password = "Pw" + random_text(rng() % 8) + "Qx";
    std::replace(password.begin(), password.end(), '@', 'a');
    const std::string url = "http://user:" + password + "@host:80/" + random_text(rng() % 8);
    const auto found = url_credentials(url);
    ASSERT_EQ(redact_url(url).find(password), std::string::npos) << url;
    ASSERT_EQ(scrub_credentials("echo " + password, url), "echo ***") << url;
    const bool library_reads_differently = password.find_first_of("/?#") != std::string::npos;
    if (library_reads_differently) {
      ASSERT_TRUE(found.ambiguous) << url;
    }
    (void)redact_url(random_text(rng() % 24));  // any text at all
  }
}

TEST(HttpClient, AmbiguousCredentialsAreRefusedBeforeSending) {
  auto client = HttpClient::build();
  ASSERT_TRUE(client.has_value());
  // Port 9 on loopback: had anything been sent, the error would be a refused connection.
  auto refused = (*client)->get("http://alice:pa/ss9Secret@127.0.0.1:9/v1", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_TRUE(refused.error().diagnostic.starts_with("builder error for url (http://127.0.0.1:9/v1): an '@' follows"))
      << refused.error().diagnostic;
}

TEST(DataFileError, MissingFileNamesTheCooldownThatStoppedTheRequest) {
  auto fetch = DataFileError::download_failed("finals.2000", "http://h/v1/finals.2000",
                                              "cooldown until Unix timestamp 1700000200");
  fetch.cooldown_until = 1'700'000'200;
  fetch.refusing_state = "/d/.finals.2000.http.json";
  EXPECT_EQ(
      DataFileError::required_file_missing("finals.2000", "/d/finals.2000", fetch).to_string(),
      "Required data file finals.2000 is not available at /d/finals.2000. Configure NORVANE_ASSET_DIRECTORY or URL "
      "env vars and retry. No request was sent: /d/.finals.2000.http.json holds a cooldown, set by an earlier "
      "attempt (possibly one that ended mid-transfer); a retry is allowed from 2023-11-14T22:16:40Z (Unix "
      "timestamp 1700000200).");
  auto paused =
      DataFileError::download_failed("finals.2000", "u", "paused: HTTP 404; inspect /d/.finals.2000.http.json");
  paused.paused = "HTTP 404";
  paused.refusing_state = "/d/.finals.2000.http.json";
  EXPECT_EQ(
      DataFileError::required_file_missing("finals.2000", "/d/finals.2000", paused).to_string(),
      "Required data file finals.2000 is not available at /d/finals.2000. Configure NORVANE_ASSET_DIRECTORY or URL "
      "env vars and retry. No request was sent: /d/.finals.2000.http.json marks the file's downloads paused "
      "(HTTP 404); none is sent until that sidecar is edited or removed.");
  // Any other failed fetch keeps the plain text.
  const auto other = DataFileError::download_failed("finals.2000", "u", "HTTP 404; redirect destination: ");
  EXPECT_EQ(DataFileError::required_file_missing("finals.2000", "/d/finals.2000", other).to_string(),
            DataFileError::required_file_missing("finals.2000", "/d/finals.2000").to_string());
}

// A loopback TLS server (Python's ssl module, a throw-away self-signed certificate) whose
// answers redirect to plain http and to https: the first is refused, the second followed.
TEST(HttpClient, RedirectFromHttpsToHttpIsRefused) {
  if (std::system("command -v openssl >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs openssl and python3";
  TempDir dir;
  const auto key = dir.path / "key.pem", cert = dir.path / "cert.pem";
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  write_text(dir.path / "server.py", R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == "/down":
            self.send_response(302); self.send_header("Location", "http://127.0.0.1:9/x")
        elif self.path == "/up":
            self.send_response(302); self.send_header("Location", "/final")
        else:
            self.send_response(200)
        self.send_header("Content-Length", "3"); self.end_headers(); self.wfile.write(b"ok\n")
s = http.server.HTTPServer(("127.0.0.1", 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = c.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
for _ in range(3): s.handle_request()
)");
  const std::string command =
      "timeout 30 python3 " + (dir.path / "server.py").string() + " " + cert.string() + " " + key.string();
  FILE* server = ::popen(command.c_str(), "r");
  ASSERT_NE(server, nullptr);
  int port = 0;
  ASSERT_EQ(std::fscanf(server, "%d", &port), 1);
  auto client = nv::testing::build_http_client_trusting_for_testing(cert.string());
  ASSERT_TRUE(client.has_value());
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  auto followed = (*client)->get(base + "/up", {});
  ASSERT_TRUE(followed.has_value()) << followed.error().diagnostic;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "ok\n");
  auto refused = (*client)->get(base + "/down", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_NE(refused.error().diagnostic.find("redirect from https to http refused"), std::string::npos)
      << refused.error().diagnostic;
  ::pclose(server);
}
