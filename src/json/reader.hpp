// A pull reader over JSON text, for records whose readers need more than a parsed tree gives:
// the order of members, repeated keys, and the position of a failure. Failures name what was
// found and what was expected, in the forms
//   invalid type: string "abc", expected f64
//   invalid length 2, expected a matrix array
//   missing field `epoch`            duplicate field `epoch`
//   unknown variant `teme`, expected one of `TEME`, `ITRF`
// followed by " at line L column C" for text input.
//
// The same module reads values of an already parsed tree (nlohmann::json), for records that sit
// inside documents read into a tree first; those failures carry no position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace nv::json {

struct Error {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when the failure has no text position
  std::size_t column = 0;  // 1-based

  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Message texts shared by the text and tree readers.
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string invalid_type(std::string_view unexpected, std::string_view expected);

class Reader {
 public:
  enum class Kind { Object, Array, String, Number, Bool, Null, End, Invalid };

  // Containers nested deeper than this are refused ("recursion limit exceeded"), so that
  // hostile input cannot exhaust the stack of the recursive skip.
  static constexpr std::size_t MAX_DEPTH = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  // Kind of the next value (skips whitespace).
  Kind peek();

  Result<void> begin_object();
  // The next member's key (its colon consumed), or nothing at the closing brace (consumed).
  Result<std::optional<std::string>> next_key();
  Result<void> begin_array();
  // True when another element follows; false at the closing bracket (consumed).
  Result<bool> next_element();

  Result<std::string> read_string();
  Result<double> read_number();
  Result<std::int64_t> read_integer(std::string_view expected = "i64");
  // A number, or one of the strings "NaN", "inf", "-inf" that the writer uses for
  // non-finite values; anything else is an invalid type expecting `expected`.
  Result<double> read_f64(std::string_view expected = "f64");
  // Consumes `null` when it is next.
  bool try_null();
  // Skips the next value whatever it is; returns its raw text.
  Result<std::string_view> skip_value();
  // Only whitespace may remain.
  Result<void> end();

  // A failure at the current position.
  Error error(std::string message) const;
  // "invalid type: <the next value>, expected <expected>", at the next value.
  Error invalid_type_here(std::string_view expected);

  std::size_t offset() const { return pos_; }

 private:
  void skip_ws();
  Result<std::string_view> scan_number();
  std::string describe_next();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<bool> first_;  // per open container: no element read yet
};

// Reads an object member by member, the reader at its opening brace: `member(name)` reads the
// value of a member it knows and returns true, or returns false for the value to be skipped.
// The first failure ends the reading.
template <class Member>
Result<void> read_object(Reader& reader, Member&& member) {
  if (auto opened = reader.begin_object(); !opened) return opened;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    Result<bool> known = member(static_cast<const std::string&>(**key));
    if (!known) return std::unexpected(known.error());
    if (!*known) {
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
    }
  }
}

// A member's value read by `read()` into its empty slot (true); a member met twice is a
// duplicate-field failure at the reader's position, before its value is read.
template <class T, class Read>
Result<bool> read_member(Reader& reader, std::string_view name, std::optional<T>& slot, Read&& read) {
  if (slot) return std::unexpected(reader.error(duplicate_field(name)));
  auto value = read();
  if (!value) return std::unexpected(value.error());
  slot = std::move(*value);
  return true;
}

// Tree-side counterparts.
std::string describe(const nlohmann::json& value);
Result<double> read_f64(const nlohmann::json& value, std::string_view expected = "f64");

// Runs a text reader over a whole document: the value, then only whitespace.
template <class F>
auto read_document(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader reader(text);
  auto value = read(reader);
  if (!value) return value;
  if (auto done = reader.end(); !done) return std::unexpected(done.error());
  return value;
}

// A document that does not parse into the asked type.
inline nv::Error::Kind error_kind(const Error&) { return nv::Error::Kind::InvalidArgument; }

}  // namespace nv::json
