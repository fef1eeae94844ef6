/*
 * Builds the data layer's errors and renders them as text. Each DataFileError factory sets the
 * kind and the fields that go with it, and to_string switches on the kind to read them back, so a
 * new kind needs work in both places. Operating-system text is fixed when the IoError is made.
 * Details of a cooldown or pause travel from a refused download into the missing-file error that
 * follows it.
 */
#include "data/data_file_error.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "data/data_dir.hpp"

namespace nv::data {

// Takes the code by value, so a caller must capture errno before any call that could change it.
IoError IoError::from_errno(int code) {
  return {Kind::Os, code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

IoError IoError::from_error_code(const std::error_code& code) {
  // In these two categories the value is treated as an errno number. In another category the
  // number means something else, so only the message is kept.
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return from_errno(code.value());
  return other(code.message());
}

DataFileError DataFileError::from_io(IoError error) {
  DataFileError e;
  e.kind = Kind::Io;
  e.io = std::move(error);
  return e;
}

DataFileError DataFileError::download_failed(std::string name, std::string url, std::string message) {
  DataFileError e;
  e.kind = Kind::DownloadFailed;
  e.name = std::move(name);
  e.url = std::move(url);
  e.message = std::move(message);
  return e;
}

DataFileError DataFileError::required_file_missing(std::string name, const std::filesystem::path& path) {
  DataFileError e;
  e.kind = Kind::RequiredFileMissing;
  e.name = std::move(name);
  e.path = path_text(path);
  return e;
}

DataFileError DataFileError::required_file_missing(std::string name, const std::filesystem::path& path,
                                                   const DataFileError& fetch_error) {
  // The fetch error's own URL and message are dropped; only the reason for a refusal carries over.
  DataFileError e = required_file_missing(std::move(name), path);
  e.cooldown_until = fetch_error.cooldown_until;
  e.paused = fetch_error.paused;
  e.refusing_state = fetch_error.refusing_state;
  return e;
}

DataFileError DataFileError::preload_failed(std::string what, std::string message) {
  DataFileError e;
  e.kind = Kind::PreloadFailed;
  e.what = std::move(what);
  e.message = std::move(message);
  return e;
}

std::string DataFileError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("I/O error while managing data files: {}", io.to_string());
    case Kind::DownloadFailed:
      return fmt::format("Failed to download {} from {}: {}. Configure {} or file-specific URL env vars.", name, url,
                         message, "NORVANE_ASSET_DIRECTORY");
    case Kind::RequiredFileMissing: {
      auto text = fmt::format("Required data file {} is not available at {}. Configure {} or URL env vars and retry.",
                              name, path, "NORVANE_ASSET_DIRECTORY");
      // A pause is tested first because it does not expire, so a retry time beside it would
      // mislead.
      if (paused) {
        text += fmt::format(
            " No request was sent: {} marks the file's downloads paused ({}); none is sent until that "
            "sidecar is edited or removed.",
            refusing_state, *paused);
      } else if (cooldown_until) {
        // The stored value can be any 64-bit number. The clamp to 9999-12-31T23:59:59Z keeps the
        // cast in range and the year at four digits, while the unclamped number is still printed
        // at the end.
        const auto until = static_cast<std::time_t>(std::min<std::uint64_t>(*cooldown_until, 253'402'300'799));  // 9999
        text += fmt::format(
            " No request was sent: {} holds a cooldown, set by an earlier attempt (possibly one that ended "
            "mid-transfer); a retry is allowed from {:%Y-%m-%dT%H:%M:%S}Z (Unix timestamp {}).",
            refusing_state, fmt::gmtime(until), *cooldown_until);
      }
      return text;
    }
    case Kind::PreloadFailed:
      return fmt::format("Failed to preload {} data into memory: {}", what, message);
  }
  // Reached only if kind holds a value outside the enum; without a default label the compiler can
  // warn about a missing case.
  return {};
}

}  // namespace nv::data
