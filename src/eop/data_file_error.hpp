// The error value of the managed-file layer (download, presence, preload of data files).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace nv {

struct DataFileError {
  // A directory, file or thread operation failed; `message` is the OS error's own text
  // ("No such file or directory (os error 2)"), `code` the error itself when there is one.
  struct Io {
    std::error_code code;
    std::string message;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct DownloadFailed {
    std::string name;
    std::string url;
    std::string message;
    friend bool operator==(const DownloadFailed&, const DownloadFailed&) = default;
  };
  struct RequiredFileMissing {
    std::string name;
    std::filesystem::path path;
    friend bool operator==(const RequiredFileMissing&, const RequiredFileMissing&) = default;
  };
  // `what` is "eop" or "ephemeris".
  struct PreloadFailed {
    std::string what;
    std::string message;
    friend bool operator==(const PreloadFailed&, const PreloadFailed&) = default;
  };

  using Variant = std::variant<Io, DownloadFailed, RequiredFileMissing, PreloadFailed>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  DataFileError(T&& alternative) : value(std::forward<T>(alternative)) {}

  // An Io error from an OS error code, with the text "<message> (os error <n>)".
  static DataFileError io(std::error_code code);

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  std::string to_string() const;

  friend bool operator==(const DataFileError&, const DataFileError&) = default;
};

}  // namespace nv
