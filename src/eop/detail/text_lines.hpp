// Reading a table file as lines, and the small parsing helpers the row parsers share.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/parse.hpp"
#include "core/reference_data_error.hpp"
#include "eop/table_path.hpp"

namespace nv::eop::detail {

struct TableText {
  std::filesystem::path path;
  std::string text;
};

// Reads the table file `file_name` from table_path(file_name). Fails with DataFileUnavailable
// when it cannot be opened or read, or when the part a loader reads is not UTF-8: the whole
// text, or its first `used_length(text)` bytes.
std::expected<TableText, ReferenceDataError> read_table(std::string_view file_name,
                                                        std::size_t (*used_length)(std::string_view) = nullptr);

// Calls on_line(line) for every line of `text` (LF ends a line, a CR before it is dropped; a
// last line without LF counts) until on_line returns false.
template <class OnLine>
void for_each_line(std::string_view text, OnLine&& on_line) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!on_line(line)) return;
    start = next;
  }
}

bool is_valid_utf8(std::string_view text);

// ASCII white space at both ends.
std::string_view trim(std::string_view text);
// Bytes [begin, end) of a line, cut at the line's end (empty when it starts beyond).
std::string_view byte_range(std::string_view line, std::size_t begin, std::size_t end);

// A number field of a table: "nan", "inf" and an overflow to infinity parse as numbers but
// would turn every later lookup into garbage, so the readers take them as unreadable.
inline std::optional<double> parse_finite(std::string_view text) {
  const auto value = nv::parse_double(text);
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}
using nv::parse_i32;
using nv::parse_i64;

// MJD of a Gregorian (proleptic) calendar date, integer arithmetic truncating toward zero.
std::int64_t gregorian_mjd(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace nv::eop::detail

namespace nv::eop::detail {
// `text` with every invalid UTF-8 sequence replaced by U+FFFD, so that error texts quoting a
// damaged row stay valid text.
std::string lossy_utf8(std::string_view text);

// A row or field as an error quotes it: lossy_utf8 of at most kMaxQuotedBytes bytes; a longer
// text is cut there and ends with a marker giving its full length, so a damaged file's one
// huge line cannot make a huge error text.
inline constexpr std::size_t MAX_QUOTED_BYTES = 300;
std::string quoted(std::string_view text);

}  // namespace nv::eop::detail
