// Errors of the managed-file layer.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/error.hpp"

namespace nv::data {

// An operating-system I/O error (or one of the data layer's own I/O-kind failures, such as a
// damaged sidecar), with its display text.
struct IoError {
  enum class Kind { Os, Other, InvalidData, WriteZero };
  Kind kind = Kind::Other;
  int os_code = 0;  // errno for Kind::Os
  std::string text;

  static IoError from_errno(int code);
  static IoError from_error_code(const std::error_code& code);
  static IoError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
  static IoError invalid_data(std::string text) { return {Kind::InvalidData, 0, std::move(text)}; }

  // The OS message followed by its number ("No such file or directory (os error 2)"), or the
  // text of a non-OS kind.
  std::string to_string() const { return text; }
};

struct DataFileError {
  enum class Kind { Io, DownloadFailed, RequiredFileMissing, PreloadFailed };
  Kind kind = Kind::Io;
  IoError io;           // Io
  std::string name;     // DownloadFailed, RequiredFileMissing
  std::string url;      // DownloadFailed
  std::string message;  // DownloadFailed, PreloadFailed
  std::string path;     // RequiredFileMissing (lossy text)
  std::string what;     // PreloadFailed: "eop" or "ephemeris"
  // DownloadFailed refused by the sidecar without a request, and the RequiredFileMissing that
  // follows it: the Unix time from which a request is allowed (a cooldown) or the reason the
  // file's downloads are paused, and the HTTP-state sidecar that holds it. The missing-file
  // text says so: the attempt that set a cooldown may have been another process that died
  // mid-transfer, and a pause lasts until a person clears it.
  std::optional<std::uint64_t> cooldown_until;
  std::optional<std::string> paused;
  std::string refusing_state;

  static DataFileError from_io(IoError error);
  static DataFileError download_failed(std::string name, std::string url, std::string message);
  static DataFileError required_file_missing(std::string name, const std::filesystem::path& path);
  // The missing-file error after a failed fetch, keeping the fetch's cooldown.
  static DataFileError required_file_missing(std::string name, const std::filesystem::path& path,
                                             const DataFileError& fetch_error);
  static DataFileError preload_failed(std::string what, std::string message);

  std::string to_string() const;
};

// A managed file that cannot be had: callers see it as a request that cannot be served.
inline Error::Kind error_kind(const DataFileError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv::data
