// The HTTP-state sidecar ".{name}.http.json" kept beside each managed file: validators, the
// checksum and on-disk identity of the last verified copy, and the failure, back-off and
// pause state of its downloads. Read strictly (unknown or repeated keys reject the record)
// and written only through a durable replacement.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "data/data_file_error.hpp"
#include "data/file_stamp.hpp"

namespace nv::data::http_cache {

struct State {
  std::string url;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> checksum;
  std::uint64_t verified_at = 0;
  std::optional<FileStamp> verified_file;
  std::uint64_t next_attempt = 0;
  std::uint64_t retry_after = 0;
  std::uint32_t failures = 0;
  std::optional<std::string> paused;

  friend bool operator==(const State&, const State&) = default;
};

inline constexpr std::uint64_t MAX_SIDECAR_BYTES = 65'536;

std::filesystem::path http_state_path(const std::filesystem::path& data_path);

// A missing sidecar reads as the empty state.
std::expected<State, IoError> read_http_state(const std::filesystem::path& data_path);
std::expected<void, IoError> write_http_state(const std::filesystem::path& data_path, const State& state);

// The parsing and rendering behind the two calls above.
std::expected<State, IoError> parse_http_state(std::string_view text);
std::expected<std::string, IoError> render_http_state(const State& state);

}  // namespace nv::data::http_cache
