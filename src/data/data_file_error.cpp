#include "data/data_file_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "data/data_dir.hpp"

namespace nv::data {

IoError IoError::from_errno(int code) {
  return {Kind::Os, code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

IoError IoError::from_error_code(const std::error_code& code) {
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
    case Kind::RequiredFileMissing:
      return fmt::format("Required data file {} is not available at {}. Configure {} or URL env vars and retry.", name,
                         path, "NORVANE_ASSET_DIRECTORY");
    case Kind::PreloadFailed:
      return fmt::format("Failed to preload {} data into memory: {}", what, message);
  }
  return {};
}

}  // namespace nv::data
