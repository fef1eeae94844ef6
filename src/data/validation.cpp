/*
 * Decides whether a downloaded body is fit to replace a managed file. validate_managed_body first
 * checks the encoding and the final line feed, then picks a validator by file name. Each validator
 * returns the first failure as a message, or nothing on success, and refuses a body without usable
 * records. The line-based ones check field shape here before passing a row to the shared readers
 * in detail, so a malformed field is reported before a reader sees it. All pieces are views into
 * the body, which must outlive them.
 */
#include "data/validation.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "data/detail/row_readers.hpp"
#include "data/environment.hpp"
#include "eop/detail/text_lines.hpp"
#include "eop/leap_seconds.hpp"

namespace nv::data {

namespace {

using Result = std::optional<std::string>;

// A fixed ASCII set: unlike std::isspace it does not depend on the locale and accepts negative
// char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

using eop::detail::trim;

// Lines between line feeds, one carriage return before each line feed removed. The body
// ends with a line feed (checked before), so no empty piece follows the last line.
std::vector<std::string_view> split_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    auto line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Runs of whitespace count as one separator and produce no empty tokens, so "  1   2 " gives two.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// An optional sign, digits with an optional point and at least one digit, an optional
// exponent; finite.
std::optional<double> numeric(std::string_view field) {
  auto t = trim(field);
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  // Refuses an empty field, a lone sign and a lone point, while "5." and ".5" both pass.
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole field must be used up, which refuses "12abc", "1 2" and "nan".
  if (i != t.size()) return std::nullopt;
  // strtod needs a terminating null, which a view into the body does not have.
  std::string text(t);
  double v = std::strtod(text.c_str(), nullptr);
  // "1e999" is well formed but overflows to infinity.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Columns count from 0 and b is exclusive. The length check matters because substr would quietly
// return a shorter field: for columns 18 to 27, a line of 26 characters gives nothing.
std::optional<std::string_view> fixed_field(std::string_view line, std::size_t a, std::size_t b) {
  if (line.size() < b) return std::nullopt;
  return line.substr(a, b - a);
}

// A blank field counts as invalid, not as absent. out is written only on success.
Result require_numeric(std::string_view line, std::size_t a, std::size_t b, double* out = nullptr) {
  auto f = fixed_field(line, a, b);
  if (!f) return "truncated record";
  auto v = numeric(*f);
  if (!v) return "invalid numeric field";
  if (out) *out = *v;
  return std::nullopt;
}

bool blank_line(std::string_view line) { return trim(line).empty(); }

// Expects records of three non-blank lines between the markers: one starting with the epoch, then
// two of three numbers each. Text outside the markers is not examined.
Result validate_vectors(std::string_view body) {
  auto soe = body.find("$$SOE");
  if (soe == std::string_view::npos) return "missing Horizons section";
  auto eoe = body.find("$$EOE", soe + 5);
  if (eoe == std::string_view::npos) return "missing Horizons section";
  // 5 is the length of a marker. With $$SOE at 100 and $$EOE at 400, the section starts at 105 and
  // is 295 characters long.
  auto section = body.substr(soe + 5, eoe - soe - 5);
  std::vector<std::string_view> data;
  std::size_t start = 0;
  // The bound lets start equal the size, which yields one last empty piece that is dropped as
  // blank; start then passes the size and the loop ends.
  while (start <= section.size()) {
    auto end = section.find('\n', start);
    if (end == std::string_view::npos) end = section.size();
    auto line = section.substr(start, end - start);
    if (!blank_line(line)) data.push_back(line);
    start = end + 1;
  }
  std::size_t records = 0;
  std::optional<double> previous;
  for (std::size_t i = 0; i < data.size();) {
    auto epoch_tokens = tokens(data[i]);
    if (epoch_tokens.empty()) return "missing Horizons epoch";
    // Only the first token is read as the epoch; the rest of that line is ignored.
    auto epoch = numeric(epoch_tokens[0]);
    if (!epoch) return "invalid numeric field";
    // Epochs must strictly increase, so a repeated one is refused as well.
    if (previous && !(*epoch > *previous)) return "unordered Horizons epochs";
    previous = epoch;
    for (int k = 1; k <= 2; ++k) {
      if (i + k >= data.size()) return "partial Horizons record";
      auto components = tokens(data[i + k]);
      if (components.size() != 3) return "expected three vector components";
      for (auto c : components)
        if (!numeric(c)) return "invalid numeric field";
    }
    i += 3;
    ++records;
  }
  if (records < 2) return "expected at least two Horizons records";
  return std::nullopt;
}

// Empty fields are kept so that positions stay aligned with the header: "a,,b" gives three fields
// and "a," gives two. Quotes have no special meaning.
std::vector<std::string_view> split_commas(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

Result validate_space_weather(const std::vector<std::string_view>& lines) {
  if (lines.empty()) return "missing space-weather header";
  // The header has to be the very first line; a blank line before it is refused.
  auto header = lines[0];
  if (header.size() <= 12 || !header.starts_with("DATE,BSRN,ND,") || header.find("F10.7_OBS") == std::string_view::npos)
    return "unexpected space-weather header";
  const auto columns = split_commas(header);
  std::size_t counted = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto row = lines[i];
    if (blank_line(row)) continue;
    auto fields = split_commas(row);
    // Too many fields are refused with the same message as too few, since either would shift
    // values to the wrong column.
    if (fields.size() != columns.size()) return "truncated CSV row";
    // Starts at 1 because column 0 is DATE, not a plain number.
    for (std::size_t c = 1; c < fields.size(); ++c) {
      if (columns[c] == "F10.7_DATA_TYPE") {
        auto f = fields[c];
        // Compared untrimmed, so an empty or padded source is refused, whereas an empty field in
        // another column is accepted.
        if (f != "OBS" && f != "INT" && f != "PRD" && f != "PRM") return "invalid flux source";
      } else if (!trim(fields[c]).empty() && !numeric(fields[c])) {
        return "invalid numeric field";
      }
    }
    if (auto e = detail::check_space_weather_row(header, row)) return e;
    ++counted;
  }
  if (counted == 0) return "response contains no usable records";
  return std::nullopt;
}

Result validate_finals(bool iau1980, const std::vector<std::string_view>& lines) {
  std::size_t counted = 0;
  for (auto line : lines) {
    if (blank_line(line)) continue;
    double mjd = 0;
    // Read on each non-blank line, so even a row that is skipped below needs a valid date.
    if (auto e = require_numeric(line, 7, 15, &mjd)) return e;
    if (mjd != std::floor(mjd)) return "non-daily EOP epoch";
    // A row with a date but nothing in columns 18 to 26 is passed over without being counted. The
    // length test comes first because substr throws when it starts beyond the end.
    if (line.size() < 27 || trim(line.substr(18, 9)).empty()) continue;
    // The 1980 series also needs the nutation columns, which end at 134; a row of 133 characters
    // is skipped, not refused.
    if (iau1980 && line.size() < 134) continue;
    // Start and exclusive end of each field. Columns between the ranges, such as 36, are not
    // checked here.
    static constexpr std::pair<std::size_t, std::size_t> kCommon[] = {{18, 27}, {27, 36}, {37, 46},
                                                                      {46, 55}, {58, 68}, {68, 78}};
    static constexpr std::pair<std::size_t, std::size_t> kNutation[] = {{97, 106}, {106, 115}, {116, 125}, {125, 134}};
    // A finals.2000 row of 50 characters gets this far and fails at the range 46 to 55 as
    // truncated.
    for (auto [a, b] : kCommon)
      if (auto e = require_numeric(line, a, b)) return e;
    if (iau1980)
      for (auto [a, b] : kNutation)
        if (auto e = require_numeric(line, a, b)) return e;
    if (auto e = detail::check_finals_row(iau1980, line, mjd)) return e;
    ++counted;
  }
  if (counted == 0) return "response contains no usable records";
  return std::nullopt;
}

Result validate_leap_seconds(const std::vector<std::string_view>& lines) {
  std::size_t counted = 0;
  for (auto line : lines) {
    if (blank_line(line)) continue;
    double jd = 0;
    if (auto e = require_numeric(line, 17, 27, &jd)) return e;
    if (auto e = require_numeric(line, 37, 49)) return e;
    // Turns a Julian date into a modified one: 2441317.5 becomes 41317.
    if (auto e = detail::check_leap_seconds_row(line, jd - 2'400'000.5)) return e;
    ++counted;
  }
  if (counted == 0) return "response contains no usable records";
  // Each line may read well while the table as a whole lost or doubled one.
  std::string text;
  // Rebuilds the text from the split lines, so the check of the whole table sees plain line feeds.
  for (auto line : lines) text.append(line).append("\n");
  if (auto inconsistent = eop::inconsistent_leap_seconds_line(text)) return inconsistent->to_string();
  return std::nullopt;
}

Result validate_solar(bool dtc, const std::vector<std::string_view>& lines) {
  std::size_t counted = 0;
  for (auto line : lines) {
    if (blank_line(line)) continue;
    // front() needs a non-empty line, which the blank test above ensures. Only a "#" in the first
    // column marks a comment.
    if (line.front() == '#') continue;
    auto t = tokens(line);
    if (dtc) {
      // The tag and 26 numbers, 27 tokens in all.
      if (t.size() != 27 || t[0] != "DTC") return "partial DTC row";
      for (std::size_t k = 1; k < 27; ++k)
        if (!numeric(t[k])) return "invalid numeric field";
    } else {
      if (t.size() != 12) return "partial SOLFSMY row";
      // The twelfth token must be present but is not checked as a number here.
      for (std::size_t k = 0; k < 11; ++k)
        if (!numeric(t[k])) return "invalid numeric field";
    }
    auto check = detail::check_solar_row(dtc, line);
    if (check.error) return check.error;
    // A row can pass the token checks and still give the reader nothing to store; that refuses the
    // whole body instead of dropping the row.
    if (check.row == detail::SolarRow::Empty) return "record could not be loaded";
    ++counted;
  }
  if (counted == 0) return "response contains no usable records";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_managed_body(std::string_view name, std::string_view body) {
  if (!is_valid_utf8(body)) return "response is not UTF-8 text";
  // A missing final line feed shows that the last line may have been cut off. A body cut exactly
  // after a line feed passes this test.
  if (body.empty() || body.back() != '\n') return "expected complete ASCII text lines";
  // The loop variable is unsigned because, where char is signed, bytes above 0x7F would be
  // negative and slip through the comparison.
  for (unsigned char c : body)
    if (c == 0 || c > 0x7F) return "expected complete ASCII text lines";

  // These two get the raw body, since their data is found by markers and not by line number.
  if (name == "sun.441" || name == "moon.441") return validate_vectors(body);
  const auto lines = split_lines(body);
  if (name == "space-weather.csv") return validate_space_weather(lines);
  if (name == "finals.1980") return validate_finals(true, lines);
  if (name == "finals.2000") return validate_finals(false, lines);
  if (name == "tai-utc.dat") return validate_leap_seconds(lines);
  if (name == "SOLFSMY.TXT") return validate_solar(false, lines);
  if (name == "DTCFILE.TXT") return validate_solar(true, lines);
  // For a name not listed above, the body is refused either way; its content only selects the
  // message.
  for (auto line : lines)
    if (!blank_line(line)) return "unknown managed format";
  return "response contains no usable records";
}

}  // namespace nv::data
