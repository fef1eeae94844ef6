/*
 * Downloads one managed data file and keeps its sidecar state in step with the copy on disk.
 * fetch_managed_file takes the claim, reads the state, refuses while paused or cooling down, and
 * saves a guard time before sending. It then makes a conditional or full request, validates a new
 * body and replaces the file before recording it as verified. Failures after sending mostly pass
 * through record_download_failure, which sets the back-off and may pause the file; local I/O
 * errors return directly. The remaining helpers choose the URL and turn Retry-After values into
 * Unix times.
 */
#include "data/http_download.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "core/format.hpp"
#include "data/atomic_file.hpp"
#include "data/download_claim.hpp"
#include "data/environment.hpp"
#include "data/loaded_tables.hpp"
#include "data/sha256.hpp"
#include "data/validation.hpp"
#include "log/log.hpp"

namespace nv::data {

namespace {

constexpr const char* CACHE_TARGET = "norvane::data::http_cache";
constexpr const char* DATA_TARGET = "norvane::data";
constexpr std::uint64_t REQUEST_GUARD_SECONDS = 200;
constexpr std::size_t MAX_PAUSE_CHARS = 512;

// Stops at the largest value instead of wrapping, so a huge Retry-After cannot turn into a time in
// the past.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t draw_jitter() {
  // One generator per thread, so concurrent downloads need no lock here. The result is 1 to 30
  // inclusive.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(1, 30)(rng);
}

// The first n Unicode scalar values of a UTF-8 text.
std::string cut_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xC3 starts two bytes, 0xE2 three. A stray
    // continuation byte counts as one character, so the loop always advances.
    i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    ++count;
  }
  // The last step may run beyond the end when the text stops inside a sequence, hence the min.
  return text.substr(0, std::min(i, text.size()));
}

// Decodes as UTF-8 with U+FFFD for invalid sequences (the error body is shown quoted).
std::string lossy(std::string_view bytes) { return path_text(std::filesystem::path(std::string(bytes))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 6 November 1994, era is 4, yoe 394, doy 250 and doe 144155, so the result is 4 * 146097 +
  // 144155 - 719468 = 9075 days.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Returns 1 to 12, or 0 for an unknown name. The date parser relies on 0 being false to reject the
// text in the same condition that assigns the month.
int month_index(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == m) return i + 1;
  return 0;
}

bool parse_uint(std::string_view text, int& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so trailing characters such as those in "12x" fail.
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool parse_clock(std::string_view text, int& h, int& mi, int& s) {
  // The size test comes first, which keeps the fixed positions after it in bounds. Second 60 is
  // accepted to allow for a leap second.
  return text.size() == 8 && text[2] == ':' && text[5] == ':' && parse_uint(text.substr(0, 2), h) &&
         parse_uint(text.substr(3, 2), mi) && parse_uint(text.substr(6, 2), s) && h < 24 && mi < 60 && s <= 60;
}

// Checks only the spelling; the weekday is not compared with the date.
bool valid_weekday(std::string_view w, bool long_form) {
  static constexpr std::string_view kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i)
    if ((long_form ? kLong[i] : kShort[i]) == w) return true;
  return false;
}

// The three HTTP date forms: IMF-fixdate, RFC 850 and asctime. Nothing for anything else.
std::optional<std::int64_t> parse_http_date(std::string_view v) {
  int year = 0, day = 0, month = 0, h = 0, mi = 0, s = 0;
  if (v.size() == 29 && v[3] == ',' && v[4] == ' ' && v[7] == ' ' && v[11] == ' ' && v[16] == ' ' && v[25] == ' ' &&
      v.substr(26) == "GMT") {
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (!valid_weekday(v.substr(0, 3), false) || !parse_uint(v.substr(5, 2), day) ||
        !(month = month_index(v.substr(8, 3))) || !parse_uint(v.substr(12, 4), year) ||
        !parse_clock(v.substr(17, 8), h, mi, s))
      return std::nullopt;
  } else if (auto comma = v.find(", ");
             comma != std::string_view::npos && v.size() == comma + 2 + 22 && valid_weekday(v.substr(0, comma), true)) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    auto rest = v.substr(comma + 2);
    // The length test above fixes rest at 22 bytes, so these positions exist. In "06-Nov-94
    // 08:49:37 GMT" the separators sit at 2, 6, 9 and 18.
    if (rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest[18] != ' ' || rest.substr(19) != "GMT" ||
        !parse_uint(rest.substr(0, 2), day) || !(month = month_index(rest.substr(3, 3))) ||
        !parse_uint(rest.substr(7, 2), year) || !parse_clock(rest.substr(10, 8), h, mi, s))
      return std::nullopt;
    // Two-digit years: the nearest past century, as HTTP recipients interpret them.
    year += year < 70 ? 2000 : 1900;
  } else if (v.size() == 24 && v[3] == ' ' && v[7] == ' ' && v[10] == ' ' && v[19] == ' ') {
    // Sun Nov  6 08:49:37 1994
    auto day_text = v.substr(8, 2);
    // This form pads a one-digit day with a blank, which parse_uint would not accept.
    if (day_text[0] == ' ') day_text.remove_prefix(1);
    if (!valid_weekday(v.substr(0, 3), false) || !(month = month_index(v.substr(4, 3))) || !parse_uint(day_text, day) ||
        !parse_clock(v.substr(11, 8), h, mi, s) || !parse_uint(v.substr(20, 4), year))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day < 1 || day > kDays[month - 1]) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + h * 3600 + mi * 60 +
         s;
}

struct Attempt {
  std::string message;
  bool retryable;
};

}  // namespace

// The file's own variable wins, then the shared base with the file name added, then the built-in
// URL. A value that is blank or not valid UTF-8 counts as unset and falls through to the next
// choice. Trailing slashes of the base are dropped so that exactly one precedes the name.
std::string compose_url(const ManagedDataFile& row) {
  std::string env_name(row.url_env);
  if (auto v = env_get(env_name.c_str()); v && is_valid_utf8(*v)) {
    auto trimmed = trim_ascii_whitespace(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto base = env_get("NORVANE_DATA_URL_BASE"); base && is_valid_utf8(*base)) {
    auto trimmed = trim_ascii_whitespace(*base);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (!trimmed.empty()) return fmt::format("{}/{}", trimmed, row.name);
  }
  return std::string(row.default_url);
}

// Gives an absolute Unix time, or 0 when there is nothing to wait for. With now at 1000, "120" and
// "+120" both give 1120. A number too large for 64 bits fails to parse, is no date either, and so
// gives 0; a date before 1970 also gives 0.
std::uint64_t parse_retry_after(const std::optional<std::string>& value, std::uint64_t now) {
  if (!value) return 0;
  auto trimmed = trim_ascii_whitespace(*value);
  auto digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return sat_add(now, seconds);
  }
  auto date = parse_http_date(*value);
  if (!date || *date < 0) return 0;
  return static_cast<std::uint64_t>(*date);
}

void record_download_failure(http_cache::State& state, const std::string& message, bool retryable, std::uint64_t now,
                             std::uint64_t jitter) {
  // The counter is raised before it is used, so failures - 1 below cannot wrap, and it stops at
  // its maximum rather than returning to 0.
  if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
  const unsigned doublings = std::min<std::uint32_t>(state.failures - 1, 9);
  // The delay doubles from 60 seconds: 60, 120, 240 and so on up to 15,360 at the ninth failure.
  // The tenth would give 30,720 and is capped at 21,600. Limiting the doublings to 9 also keeps
  // the shift in range.
  const std::uint64_t delay = std::min<std::uint64_t>(60ull << doublings, 21'600);
  // The server's wish is a lower bound: a retry_after later than the computed back-off wins.
  state.next_attempt = std::max(state.retry_after, sat_add(sat_add(now, delay), jitter));
  // A permanent error pauses at once, a temporary one at the fifth failure in a row.
  // fetch_managed_file then refuses to send until the pause is gone from the sidecar, and nothing
  // here clears it.
  if (!retryable || state.failures >= 5) state.paused = cut_chars(message, MAX_PAUSE_CHARS);
}

std::expected<void, DataFileError> fetch_managed_file(const HttpClient& client, const ManagedDataFile& row,
                                                      const std::filesystem::path& path) {
  const std::string name(row.name);
  const std::string request_url = compose_url(row);
  // What the sidecar, the logs and the errors show: never the credentials.
  const std::string url = redact_url(request_url);
  const std::uint64_t jitter = draw_jitter();
  const auto sidecar = http_cache::http_state_path(path);

  // The claim comes before the state is read and is held until the final write, so that holders of
  // the same claim do not overwrite each other's state.
  auto lock = claim_download(sidecar, std::chrono::seconds(200));
  if (lock.status != ClaimStatus::Acquired)
    return std::unexpected(DataFileError::download_failed(name, url, "HTTP-state lock unavailable; refusing request"));

  auto read = http_cache::read_http_state(path);
  if (!read) return std::unexpected(DataFileError::from_io(read.error()));
  http_cache::State state = std::move(*read);

  const std::uint64_t now = unix_now_seconds();
  if (state.paused) {
    auto refused = DataFileError::download_failed(
        name, url, fmt::format("paused: {}; inspect {}", *state.paused, path_text(sidecar)));
    refused.paused = state.paused;
    refused.refusing_state = path_text(sidecar);
    return std::unexpected(std::move(refused));
  }
  // Both times must have passed. Refusals here and above return without touching the sidecar, so
  // they do not count as failures.
  if (const auto until = std::max(state.next_attempt, state.retry_after); now < until) {
    auto refused = DataFileError::download_failed(name, url, fmt::format("cooldown until Unix timestamp {}", until));
    refused.cooldown_until = until;
    refused.refusing_state = path_text(sidecar);
    return std::unexpected(std::move(refused));
  }

  const auto disk_checksum = file_checksum(path);
  // The stored validators describe the copy on disk only if the URL is the same and the file still
  // has the recorded checksum. Otherwise a 304 could confirm a file that is missing or altered, so
  // they are dropped and a full download follows.
  if (!(state.url == url && state.checksum && disk_checksum && *state.checksum == *disk_checksum)) {
    state.etag.reset();
    state.last_modified.reset();
    state.checksum.reset();
    state.verified_at = 0;
    state.verified_file.reset();
  }
  state.url = url;
  // Saved before sending, so that if the process dies during the request, later calls still wait
  // 200 seconds. An early return on a local I/O error leaves this guard in place too.
  state.next_attempt = sat_add(now, REQUEST_GUARD_SECONDS);
  if (auto w = http_cache::write_http_state(path, state); !w) return std::unexpected(DataFileError::from_io(w.error()));

  std::vector<std::string> headers;
  const bool conditional = state.etag.has_value() || state.last_modified.has_value();
  if (state.etag)
    headers.push_back("If-None-Match: " + *state.etag);
  else if (state.last_modified)
    headers.push_back("If-Modified-Since: " + *state.last_modified);

  NV_INFO(CACHE_TARGET, "fetching reference data {}", name);

  // The clock is read again because the request may have taken minutes, and the back-off should
  // start from its end. If saving the state fails, that error is returned instead of the
  // download's.
  auto fail = [&](const Attempt& attempt) -> std::expected<void, DataFileError> {
    record_download_failure(state, attempt.message, attempt.retryable, unix_now_seconds(), jitter);
    if (auto w = http_cache::write_http_state(path, state); !w)
      return std::unexpected(DataFileError::from_io(w.error()));
    return std::unexpected(DataFileError::download_failed(name, url, attempt.message));
  };

  auto sent = client.get(request_url, headers);
  if (!sent) return fail({sent.error().diagnostic, sent.error().retryable});
  const HttpResponse& response = *sent;
  // Must run before the status is examined, since both the failure path and the success path
  // derive next_attempt from retry_after. The max keeps a shorter new value from cancelling a
  // longer earlier wait.
  state.retry_after =
      std::max(state.retry_after, parse_retry_after(response.header_text("retry-after"), unix_now_seconds()));

  bool changed = false;
  bool accepted = false;
  if (response.status == 200) {
    using Body = HttpResponse::Body;
    if (response.body_state == Body::DeclaredOverLimit || response.body_state == Body::OverLimit)
      return fail({"response exceeds size limit", false});
    if (response.body_state == Body::ReadError)
      return fail({fmt::format("incomplete response body: {}", response.read_error), true});
    // Validation comes before anything on disk changes, so a rejected body leaves the existing
    // file as it was.
    if (auto rejected = validate_managed_body(name, response.body)) return fail({*rejected, false});
    const auto body_checksum = sha256_hex(response.body);
    changed = !disk_checksum || *disk_checksum != body_checksum;
    state.checksum = body_checksum;
    if (changed) {
      // The file is replaced before the sidecar is written. If the process stops in between, the
      // recorded checksum no longer matches, and the next call drops the validators and downloads
      // again. Identical bytes skip the replacement.
      if (auto w = replace_file_durably(path, response.body); !w)
        return std::unexpected(DataFileError::from_io(w.error()));
    }
    state.etag = response.header_text("etag");
    state.last_modified = response.header_text("last-modified");
    accepted = true;
  } else if (response.status == 304 && conditional && state.checksum) {
    // The file is hashed again because it may have changed while the request ran. On a mismatch
    // the 304 is not accepted and is handled below as a failure.
    if (auto again = file_checksum(path); again && *again == *state.checksum) {
      // A 304 may leave these headers out, so the old validators stay unless new ones arrive; a
      // 200 replaces both, even with nothing.
      if (auto etag = response.header_text("etag")) state.etag = etag;
      if (auto modified = response.header_text("last-modified")) state.last_modified = modified;
      accepted = true;
    }
  }

  if (!accepted) {
    const std::string raw_location = response.header_text("location").value_or("");
    // The location goes into the failure message, which can end up in the sidecar as the pause
    // text, so its own credentials and those of the request are removed first. The body appears
    // only in the log.
    const std::string location = scrub_credentials(redact_url(raw_location), request_url);
    // A server may echo the request (its address or its authorization) in an error page.
    const std::string body = scrub_credentials(
        scrub_credentials(lossy(std::string_view(response.body).substr(0, MAX_ERROR_BODY_BYTES)), request_url),
        raw_location);
    NV_WARN(CACHE_TARGET, "reference data {}: HTTP {}, destination {}, body {}", name, response.status, location,
            nv::format_debug_string(body));
    const long s = response.status;
    // These statuses can pass with time; any other one that was not accepted pauses the file
    // immediately.
    const bool retryable = s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
    return fail({fmt::format("HTTP {}; redirect destination: {}", s, location), retryable});
  }

  state.verified_at = unix_now_seconds();
  // The stamp is taken after the replacement, so it describes the new file.
  state.verified_file = file_stamp(path);
  // After a success only a wait the server asked for remains, which replaces the guard time set
  // before the request.
  state.next_attempt = state.retry_after;
  state.failures = 0;
  if (auto w = http_cache::write_http_state(path, state); !w) return std::unexpected(DataFileError::from_io(w.error()));
  lock.claim.release();
  if (changed && loaded_at_of(name))
    NV_WARN(DATA_TARGET, "data file {} refreshed on disk; restart the process to load the updated copy", name);
  return {};
}

}  // namespace nv::data
