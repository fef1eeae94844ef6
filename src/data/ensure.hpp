// Keeping one managed file present and fresh: decides whether the copy on disk can be used,
// must be downloaded before returning, or may be refreshed while the caller goes on, and
// coordinates with other threads and processes through the file's download claim.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "data/data_dir.hpp"
#include "data/data_file_error.hpp"
#include "data/download_claim.hpp"
#include "data/http_client.hpp"

namespace nv::data {

// NORVANE_DATA_AUTO_UPDATE: absent, not UTF-8 or anything but 0/no/off/false (trimmed, any
// case) means true.
bool data_auto_update_enabled();

// A copy is stale once older than max_age, unless the sidecar shows this very copy (same
// length and modification time) was verified less than max_age ago.
bool is_stale(const std::filesystem::path& path, std::chrono::seconds max_age);

// Nothing: skip (another party holds the claim without a wait, or refreshed the file
// meanwhile). Otherwise proceed, holding the claim when one was acquired.
std::optional<DownloadClaim> wait_for_download_claim(const std::filesystem::path& path,
                                                     std::optional<std::chrono::milliseconds> wait,
                                                     const ManagedDataFile& row);

// The path of the file (the data directory joined with the row's name), or the error.
std::expected<std::filesystem::path, DataFileError> ensure_managed_file(const std::shared_ptr<ClientHolder>& holder,
                                                                        const ManagedDataFile& row, bool force,
                                                                        bool auto_update, bool blocking);

// The wait of the download claims (200 s; see detail/download_claim_wait.hpp).
std::chrono::milliseconds download_claim_wait();

}  // namespace nv::data
