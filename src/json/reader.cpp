/*
 * Reads JSON text strictly and on demand: the caller opens a container, steps through its keys or
 * elements, and reads or skips one value after each step. Two pieces of state drive this, a cursor
 * into the text and a stack with one flag per open container that tells whether a comma is due.
 * Peeking skips whitespace and classifies the next value by its first byte, and the typed readers
 * build on it. Failures come back as values, with a line and column worked out from the cursor.
 * The free functions at the end give the same wording and the same number rules for values already
 * parsed by nlohmann::json.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.hpp"

namespace nv::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
// For the name x and the choices a and b this gives: unknown variant `x`, expected one of `a`,
// `b`.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The match is exact: "nan", "+inf" and "Infinity" are not accepted.
std::optional<double> non_finite_from_name(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "inf") return std::numeric_limits<double>::infinity();
  if (text == "-inf") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// Expects a code point whose surrogates are already combined and does not check for them. U+00E9
// takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An integer is quoted as written, so one too large for any integer type still shows all its
// digits; a number with a point or exponent is shown as the double it parses to.
std::string describe_number_text(std::string_view raw) {
  const bool integral = raw.find_first_of(".eE") == std::string_view::npos;
  if (integral) return fmt::format("integer `{}`", raw);
  double value = 0.0;
  std::from_chars(raw.data(), raw.data() + raw.size(), value);
  return fmt::format("floating point `{}`", format_debug(value));
}

}  // namespace

Error Reader::error(std::string message) const {
  std::size_t line = 1, column = 0;
  const std::size_t stop = std::min(pos_, text_.size());
  for (std::size_t i = 0; i < stop; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error{std::move(message), line, column == 0 ? 1 : column};
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Leaves the cursor on the first byte of the value, which the readers rely on when they save
// `pos_` right after. Only that byte is looked at: "tru" is still Bool here, and the spelling is
// checked in skip_value.
Reader::Kind Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Kind::End;
  switch (text_[pos_]) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return Kind::Number;
      return Kind::Invalid;
  }
}

Result<void> Reader::begin_object() {
  if (peek() != Kind::Object) return std::unexpected(invalid_type_here("map"));
  // The stack size is the nesting depth, objects and arrays together, so this limit also bounds
  // the recursion of skip_value.
  if (first_.size() >= MAX_DEPTH) return std::unexpected(error("recursion limit exceeded"));
  ++pos_;
  first_.push_back(true);
  return {};
}

// An object must be the innermost open container, and the value of the previous key must have been
// consumed. An empty optional means the closing brace was taken and the level popped. For {"a":1}
// the first call returns a with the cursor past the colon; once 1 is read, the second returns
// empty.
Result<std::optional<std::string>> Reader::next_key() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    return std::optional<std::string>{};
  }
  // The first member takes no comma and each later one needs it. A brace right after the comma is
  // refused, so {"a":1,} fails.
  if (!first_.back()) {
    if (text_[pos_] != ',') return std::unexpected(error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') return std::unexpected(error("trailing comma"));
  }
  first_.back() = false;
  if (peek() != Kind::String) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
    return std::unexpected(error("key must be a string"));
  }
  auto key = read_string();
  if (!key) return std::unexpected(key.error());
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(error("expected `:`"));
  ++pos_;
  return std::optional<std::string>{std::move(*key)};
}

Result<void> Reader::begin_array() {
  if (peek() != Kind::Array) return std::unexpected(invalid_type_here("sequence"));
  if (first_.size() >= MAX_DEPTH) return std::unexpected(error("recursion limit exceeded"));
  ++pos_;
  first_.push_back(true);
  return {};
}

// True means a value follows and the caller must consume it before the next call; only the comma
// is taken here. False means the bracket was consumed and the level popped, so [1,2] yields true,
// true, false.
Result<bool> Reader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (text_[pos_] != ',') return std::unexpected(error("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(error("trailing comma"));
  }
  first_.back() = false;
  // Whitespace after the comma can run to the end of the text, as in "[1, ".
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
  return true;
}

// Returns the text with its escapes decoded and leaves the cursor past the closing quote.
// Unescaped bytes from 0x20 up are copied as they stand.
Result<std::string> Reader::read_string() {
  if (peek() != Kind::String) return std::unexpected(invalid_type_here("a string"));
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char c = text_[pos_++];
    if (c == '"') return out;
    // Where char is signed, bytes of UTF-8 sequences are negative; without the cast they would
    // pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // Demands exactly four hex digits: the end pointer shows when parsing stopped early, as it
        // does on 12G4. The cursor moves only on success.
        auto hex4 = [&]() -> std::optional<std::uint32_t> {
          if (pos_ + 4 > text_.size()) return std::nullopt;
          std::uint32_t v = 0;
          auto [p, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, v, 16);
          if (ec != std::errc{} || p != text_.data() + pos_ + 4) return std::nullopt;
          pos_ += 4;
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(error("invalid escape"));
        std::uint32_t code = *cp;
        if (code >= 0xD800 && code < 0xDC00) {
          if (text_.substr(pos_, 2) != "\\u") return std::unexpected(error("lone leading surrogate in hex escape"));
          pos_ += 2;
          auto low = hex4();
          if (!low || *low < 0xDC00 || *low >= 0xE000) return std::unexpected(error("invalid unicode code point"));
          // The leading half supplies the upper ten bits and the trailing half the lower ten. D83D
          // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        } else if (code >= 0xDC00 && code < 0xE000) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        append_utf8(out, code);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

// Checks the JSON grammar by hand because std::from_chars is laxer and takes "01" and "1.". The
// result is a view of the raw text with no conversion. Scanning stops at the first byte that
// cannot continue the number, and on failure the cursor is left at the byte that broke the
// grammar.
Result<std::string_view> Reader::scan_number() {
  skip_ws();
  const std::size_t start = pos_;
  auto digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  std::size_t i = pos_;
  if (i < text_.size() && text_[i] == '-') ++i;
  if (!digit(i)) {
    pos_ = i;
    return std::unexpected(error("invalid number"));
  }
  // A leading zero must stand alone before the point or exponent: 0, -0 and 0.5 pass, 01 does not.
  if (text_[i] == '0') {
    ++i;
    if (digit(i)) {
      pos_ = i;
      return std::unexpected(error("invalid number"));
    }
  } else {
    while (digit(i)) ++i;
  }
  if (i < text_.size() && text_[i] == '.') {
    ++i;
    if (!digit(i)) {
      pos_ = i;
      return std::unexpected(error("invalid number"));
    }
    while (digit(i)) ++i;
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit(i)) {
      pos_ = i;
      return std::unexpected(error("invalid number"));
    }
    while (digit(i)) ++i;
  }
  pos_ = i;
  return text_.substr(start, i - start);
}

Result<double> Reader::read_number() {
  if (peek() != Kind::Number) return std::unexpected(invalid_type_here("f64"));
  auto raw = scan_number();
  if (!raw) return std::unexpected(raw.error());
  double value = 0.0;
  auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
  // from_chars reports overflow and underflow alike, so the exponent's sign tells them apart:
  // 1e-400 reads as 0.0, -1e-400 as -0.0, and 1e400 is refused.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero of the right sign; overflow is no finite number.
    if (raw->find_first_of("eE") != std::string_view::npos) {
      auto e = raw->find_first_of("eE");
      if (raw->size() > e + 1 && (*raw)[e + 1] == '-') return (*raw)[0] == '-' ? -0.0 : 0.0;
    }
    return std::unexpected(error("number out of range"));
  }
  if (ec != std::errc{}) return std::unexpected(error("invalid number"));
  return value;
}

// Goes by spelling, not value: 1.0 and 1e3 are refused although they are whole. An integer beyond
// 64 signed bits, such as 9223372036854775808, gets an invalid value error instead of a type
// error.
Result<std::int64_t> Reader::read_integer(std::string_view expected) {
  if (peek() != Kind::Number) return std::unexpected(invalid_type_here(expected));
  const std::size_t start = pos_;
  auto raw = scan_number();
  if (!raw) return std::unexpected(raw.error());
  if (raw->find_first_of(".eE") != std::string_view::npos) {
    // Rewinds because invalid_type_here describes the value at the cursor, which scan_number has
    // already passed.
    pos_ = start;
    return std::unexpected(invalid_type_here(expected));
  }
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
  if (ec != std::errc{}) {
    return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected {}", *raw, expected)));
  }
  return value;
}

Result<double> Reader::read_f64(std::string_view expected) {
  const Kind kind = peek();
  if (kind == Kind::Number) return read_number();
  if (kind == Kind::String) {
    const std::size_t start = pos_;
    auto text = read_string();
    if (!text) return std::unexpected(text.error());
    if (auto value = non_finite_from_name(*text)) return *value;
    // Any other string is a type error; going back to its opening quote lets the message quote it.
    pos_ = start;
  }
  return std::unexpected(invalid_type_here(expected));
}

// Consumes only the full word. Otherwise nothing but whitespace is passed, and the caller can go
// on to read the value.
bool Reader::try_null() {
  if (peek() == Kind::Null && text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

// Walks one whole value, checking its syntax, and returns the slice of the text it occupies,
// without surrounding whitespace but with any inside it. Nested values recurse. Repeated keys are
// not looked for.
Result<std::string_view> Reader::skip_value() {
  const Kind kind = peek();
  // Taken after the peek, which has skipped the leading whitespace that the slice must not
  // contain.
  const std::size_t start = pos_;
  switch (kind) {
    case Kind::Object: {
      if (auto opened = begin_object(); !opened) return std::unexpected(opened.error());
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        auto inner = skip_value();
        if (!inner) return std::unexpected(inner.error());
      }
      break;
    }
    case Kind::Array: {
      if (auto opened = begin_array(); !opened) return std::unexpected(opened.error());
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto inner = skip_value();
        if (!inner) return std::unexpected(inner.error());
      }
      break;
    }
    case Kind::String: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      break;
    }
    case Kind::Number: {
      auto n = scan_number();
      if (!n) return std::unexpected(n.error());
      break;
    }
    case Kind::Bool:
    case Kind::Null: {
      const std::string_view word = text_[pos_] == 't' ? "true" : text_[pos_] == 'f' ? "false" : "null";
      // A literal cut short by the end of the text is an early end; a misspelt one names the
      // identifier it failed to match, at its first wrong character.
      std::size_t matched = 0;
      while (matched < word.size() && pos_ + matched < text_.size() && text_[pos_ + matched] == word[matched])
        ++matched;
      if (matched == word.size()) {
        pos_ += word.size();
        return text_.substr(start, pos_ - start);
      }
      pos_ += matched;
      if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
      // Steps past the wrong character so that the column names it: for "nulx" three characters
      // match and the error is at column 4.
      ++pos_;
      return std::unexpected(error("expected ident"));
    }
    case Kind::End:
      return std::unexpected(error("EOF while parsing a value"));
    case Kind::Invalid:
      return std::unexpected(error("expected value"));
  }
  return text_.substr(start, pos_ - start);
}

// Meant for after the top-level value: in "1 2" the 2 is refused here.
Result<void> Reader::end() {
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(error("trailing characters"));
  return {};
}

// Reads ahead to quote the value, then restores the cursor whether or not that worked.
std::string Reader::describe_next() {
  const std::size_t start = pos_;
  std::string text;
  switch (peek()) {
    case Kind::Object:
      text = "map";
      break;
    case Kind::Array:
      text = "sequence";
      break;
    case Kind::String: {
      auto s = read_string();
      text = s ? fmt::format("string {}", format_debug_string(*s)) : "string";
      break;
    }
    case Kind::Number: {
      auto raw = scan_number();
      text = raw ? describe_number_text(*raw) : "number";
      break;
    }
    case Kind::Bool:
      // Anything but the full word true is described as false, so a misspelt literal has to be
      // ruled out beforehand, as invalid_type_here does.
      text = text_.substr(pos_, 4) == "true" ? "boolean `true`" : "boolean `false`";
      break;
    case Kind::Null:
      text = "null";
      break;
    case Kind::End:
      text = "end of input";
      break;
    case Kind::Invalid:
      text = "invalid value";
      break;
  }
  pos_ = start;
  return text;
}

Error Reader::invalid_type_here(std::string_view expected) {
  skip_ws();
  // Strict JSON: a value that is not well-formed is a syntax fault, whatever was expected here.
  const Kind kind = peek();
  if (kind == Kind::End) return error("EOF while parsing a value");
  if (kind == Kind::Invalid) {
    // Works on a copy so that this reader's cursor stays put; the extra byte makes the column name
    // the bad character itself.
    Reader at(*this);
    at.pos_ = std::min(pos_ + 1, text_.size());
    return at.error("expected value");
  }
  // Scalars are read through to find a syntax fault first. Containers are not walked, so a fault
  // inside one does not show here.
  if (kind != Kind::Object && kind != Kind::Array) {
    Reader probe(*this);
    if (auto scalar = probe.skip_value(); !scalar) return scalar.error();
  }
  std::string found = describe_next();
  // Report at the first character of the offending value.
  Reader at(*this);
  at.pos_ = std::min(pos_ + 1, text_.size());
  return at.error(invalid_type(found, expected));
}

// Uses the same words as Reader::describe_next, so a type error reads alike from either source.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", format_debug_string(value.get_ref<const std::string&>()));
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Kept apart from the signed case because values above the signed 64-bit maximum would not
    // survive a read as int64.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", format_debug(value.get<double>()));
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "invalid value";
  }
}

// Integers are accepted and converted, which can round those beyond 2^53. The error has no
// position, since a parsed value no longer knows its place in the text.
Result<double> read_f64(const nlohmann::json& value, std::string_view expected) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto v = non_finite_from_name(value.get_ref<const std::string&>())) return *v;
  }
  return std::unexpected(Error{invalid_type(describe(value), expected)});
}

}  // namespace nv::json
