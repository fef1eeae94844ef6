/*
 * Turns a data-file failure into readable text: to_string dispatches on the stored alternative,
 * and io builds the Io alternative from an OS error code.
 */
#include "eop/data_file_error.hpp"

#include <fmt/format.h>

namespace nv {
namespace {

// Needs an overload for each alternative of the variant; std::visit does not compile if one is
// missing.
struct Display {
  std::string operator()(const DataFileError::Io& e) const {
    // Prints only the message, so the code's number appears just when the message already holds
    // it, as io arranges.
    return fmt::format("I/O error while managing data files: {}", e.message);
  }
  std::string operator()(const DataFileError::DownloadFailed& e) const {
    return fmt::format("Failed to download {} from {}: {}. Configure {} or file-specific URL env vars.", e.name,
                       e.url, e.message, "NORVANE_ASSET_DIRECTORY");
  }
  std::string operator()(const DataFileError::RequiredFileMissing& e) const {
    return fmt::format("Required data file {} is not available at {}. Configure {} or URL env vars and retry.",
                       e.name, e.path.string(), "NORVANE_ASSET_DIRECTORY");
  }
  std::string operator()(const DataFileError::PreloadFailed& e) const {
    return fmt::format("Failed to preload {} data into memory: {}", e.what, e.message);
  }
};

}  // namespace

DataFileError DataFileError::io(std::error_code code) {
  return Io{.code = code, .message = fmt::format("{} (os error {})", code.message(), code.value())};
}

std::string DataFileError::to_string() const { return std::visit(Display{}, value); }

}  // namespace nv
