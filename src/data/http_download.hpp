// Fetching one managed file from its data server: URL choice, refusals while paused or
// cooling down, the conditional request, checks of the answer, durable replacement of the
// file and the record of the outcome (validators, back-off, pause) in its sidecar.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "data/data_dir.hpp"
#include "data/data_file_error.hpp"
#include "data/http_cache.hpp"
#include "data/http_client.hpp"

namespace nv::data {

// The per-file variable (trimmed) when set and not blank; else NORVANE_DATA_URL_BASE (trimmed
// of blanks and trailing "/") + "/" + name when set and not blank; else the row's default.
std::string compose_url(const ManagedDataFile& row);

std::expected<void, DataFileError> fetch_managed_file(const HttpClient& client, const ManagedDataFile& row,
                                                      const std::filesystem::path& path);

// Unix seconds until which a Retry-After value asks to wait, or 0.
std::uint64_t parse_retry_after(const std::optional<std::string>& value, std::uint64_t now);

// Updates failures, next_attempt and paused after a failed attempt.
void record_download_failure(http_cache::State& state, const std::string& message, bool retryable, std::uint64_t now,
                             std::uint64_t jitter);

}  // namespace nv::data
