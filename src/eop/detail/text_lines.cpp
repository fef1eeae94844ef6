/*
 * Turns a named table file into text that row parsers can cut up, and prepares damaged text for
 * error messages. A read resolves the path, loads the file under a size cap, then checks the
 * encoding of the part in use; a failure at either stage comes back as the same error type. The
 * UTF-8 check also drives the repair used for quoting. Nothing here keeps state between calls.
 */
#include "eop/detail/text_lines.hpp"

#include "eop/table_path.hpp"

#include "core/whole_file.hpp"

#include <fmt/format.h>
#include <limits>

namespace nv::eop::detail {

namespace {

std::expected<std::string, ReferenceDataError> read_file(std::string_view file_name,
                                                         const std::filesystem::path& path) {
  auto text = read_whole_file(path, MAX_TABLE_FILE_BYTES);
  if (text) return std::move(*text);
  const WholeFileError& error = text.error();
  if (error.kind == WholeFileError::Kind::Os)
    return std::unexpected(ReferenceDataError::data_file_unavailable(
        file_name, path, std::error_code(error.os_code, std::generic_category())));
  std::string message = error.reason();
  if (error.kind == WholeFileError::Kind::TooLarge) message += " for reference tables";
  return std::unexpected(ReferenceDataError::DataFileUnavailable{
      .filename = std::string(file_name), .path = path.string(), .message = std::move(message)});
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a character cut off at the end of the
    // text is refused instead of read past.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The bit patterns alone admit too much: C0 80 decodes to 0, which fits in one byte, so its
    // two-byte form is refused. Surrogates and values above 10FFFF are refused too.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::expected<TableText, ReferenceDataError> read_table(std::string_view file_name,
                                                        std::size_t (*used_length)(std::string_view)) {
  TableText table{.path = table_path(file_name), .text = {}};
  auto text = read_file(file_name, table.path);
  if (!text) return std::unexpected(std::move(text.error()));
  table.text = std::move(*text);
  // Only this prefix has to be UTF-8; the returned table still holds the whole text, so bytes
  // after it may be invalid.
  const std::string_view used = used_length == nullptr
                                    ? std::string_view(table.text)
                                    : std::string_view(table.text).substr(0, used_length(table.text));
  if (!is_valid_utf8(used)) {
    return std::unexpected(ReferenceDataError::DataFileUnavailable{
        .filename = std::string(file_name),
        .path = table.path.string(),
        .message = "stream did not contain valid UTF-8",
    });
  }
  return table;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

std::string_view byte_range(std::string_view line, std::size_t begin, std::size_t end) {
  // substr throws when its start lies beyond the end, so short lines leave here. Bytes 68 to 78 of
  // a 70-byte line give the last two. Expects begin <= end.
  if (begin >= line.size()) return {};
  return line.substr(begin, std::min(end, line.size()) - begin);
}

// Counts years from March, so the leap day falls at the end. For 2000-01-01: a = 1, y = 6799, m =
// 10, jdn = 2451545, result 51544.
std::int64_t gregorian_mjd(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t a = (14 - month) / 12;
  const std::int64_t y = year + 4800 - a;
  const std::int64_t m = month + 12 * a - 3;
  const std::int64_t jdn = day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
  return jdn - 2400001;
}

}  // namespace nv::eop::detail

namespace nv::eop::detail {

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    // Longest valid sequence starting here (1 to 4 bytes), else one replacement character.
    std::size_t taken = 0;
    // Lengths grow from 1, so the first valid one is exactly one character.
    for (std::size_t len = 1; len <= 4 && i + len <= text.size(); ++len) {
      if (is_valid_utf8(text.substr(i, len))) {
        taken = len;
        break;
      }
    }
    if (taken == 0) {
      out += "\xEF\xBF\xBD";
      // Advances a single byte, so a broken sequence can yield several replacements: E2 82 before
      // a letter gives two.
      ++i;
    } else {
      out.append(text.substr(i, taken));
      i += taken;
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  if (text.size() <= MAX_QUOTED_BYTES) return lossy_utf8(text);
  // text[cut] is the first byte dropped. If a three-byte character starts at 299, byte 300 is a
  // continuation and the cut moves back to 299.
  std::size_t cut = MAX_QUOTED_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return fmt::format("{}... [cut; {} bytes in all]", lossy_utf8(text.substr(0, cut)), text.size());
}

}  // namespace nv::eop::detail
