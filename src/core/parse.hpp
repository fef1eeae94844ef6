// Reading numbers from text fields with the strict rules the file formats need: the whole
// text must be the number, no surrounding blanks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nv {

// A decimal float in the usual forms ("1.5", "-.5", "1e3", "+2", "inf", "nan"). Overflow reads
// as infinity, underflow as zero.
std::optional<double> parse_double(std::string_view text);
// An optional "+" or "-" then one or more ASCII digits, within range.
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);

// The text without leading and trailing characters of the Unicode White_Space property (UTF-8).
std::string_view trim_unicode(std::string_view text);
// True when the text starts with a Unicode White_Space character; its length in bytes is
// stored in `length`.
bool starts_with_unicode_space(std::string_view text, std::size_t& length);

}  // namespace nv
