// The key-value notation (KVN) of CCSDS messages: the lexer that classifies the lines of a text,
// the keyword index of one block with its typed value readers, and the line writer.
//
// Reading: `lex_kvn` turns the whole text into `KvnLine` entries that are views into the text
// (no copy per line); a message reader cuts the entries into blocks at its structural markers,
// builds one `KvnBlock` per block and reads the values from it. XML messages reach the same
// readers through `XmlElement::as_kvn_line` (xml.hpp), so both notations give the same records
// and the same error texts.
//
// Writing: a `KvnWriter` appends "KEYWORD = value" lines; `finish` hands out the message text
// with its final newline, or the first non-finite number a writer was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "schemas/ccsds/ccsds_error.hpp"

namespace nv {

// One non-blank line of a KVN text (or one leaf element of an XML message). The views point
// into the lexed text, into the owning `KvnText`, or into the XML element the line came from;
// they live as long as that source.
struct KvnLine {
  enum class Kind : std::uint8_t {
    KeyValue,  // keyword, value text, optional units
    Comment,   // text after "COMMENT" (one separating space removed)
    Bare,      // the whole trimmed line: a structural marker or a data row
  };

  Kind kind = Kind::Bare;
  std::string_view keyword;  // upper-case; KeyValue only
  std::string_view text;     // the value of a KeyValue, the comment text, or the bare line
  std::optional<std::string_view> units;
  // 1-based physical line; 0 for lines made from XML elements.
  std::size_t line_number = 0;
  // Byte offset of the XML element the line was made from, so that a fault found in the line
  // stream points into the document; NOT_FROM_XML for KVN lines.
  std::size_t xml_offset = NOT_FROM_XML;

  static constexpr std::size_t NOT_FROM_XML = static_cast<std::size_t>(-1);

  static KvnLine key_value(std::string_view keyword, std::string_view value, std::optional<std::string_view> units,
                           std::size_t line_number) {
    return {Kind::KeyValue, keyword, value, units, line_number};
  }
  static KvnLine comment(std::string_view text, std::size_t line_number) {
    return {Kind::Comment, {}, text, std::nullopt, line_number};
  }
  static KvnLine bare(std::string_view text, std::size_t line_number) {
    return {Kind::Bare, {}, text, std::nullopt, line_number};
  }

  bool is_key_value() const { return kind == Kind::KeyValue; }
  bool is_comment() const { return kind == Kind::Comment; }
  bool is_bare() const { return kind == Kind::Bare; }
  bool is_from_xml() const { return xml_offset != NOT_FROM_XML; }
};

// The lines of a lexed text. Keywords written with lower-case letters are upper-cased into
// `upper_cased` (a deque, so the views stay valid while it grows and when the whole is moved);
// every other view points into the input text, which must outlive this value. Not copyable:
// a copy would leave its views on the original.
struct KvnText {
  std::vector<KvnLine> lines;
  std::deque<std::string> upper_cased;

  KvnText() = default;
  KvnText(KvnText&&) = default;
  KvnText& operator=(KvnText&&) = default;
  KvnText(const KvnText&) = delete;
  KvnText& operator=(const KvnText&) = delete;
};

// Every non-blank line of `text` in document order, numbered by physical line (blank lines
// count). Fails with KvnSyntax "empty keyword before '='" on a line such as "= 5", and with
// "line holds a control character U+001B" on a line that is not `is_message_text` (a line
// break inside a line, NUL, BEL, ESC, DEL, a C1 control, ...): no writer writes such a text, and
// a value carrying one would reach terminals and logs unseen.
std::expected<KvnText, CcsdsError> lex_kvn(std::string_view text);

// META_START, META_STOP, DATA_START, DATA_STOP, COVARIANCE_START, COVARIANCE_STOP, exactly.
bool is_structural_marker(std::string_view text);

// Reads a number the way every CCSDS value is read: the trimmed value in the decimal grammar
// ("1e3", "-.5"; no "D" exponent, no hexadecimal). Fails with InvalidValue "expected a
// floating-point number", or "value must be finite" for inf/nan/overflow.
std::expected<double, CcsdsError> parse_number(std::string_view keyword, std::string_view value);

// As `parse_number`, then the number times 10^decimal_shift, rounded once from the decimal text
// (so "4.0010548546E7" with shift -3 is exactly the double nearest 40010.548546).
std::expected<double, CcsdsError> parse_number_shifted(std::string_view keyword, std::string_view value,
                                                       int decimal_shift);

// Units given on a line must equal the expected units ignoring ASCII case; a line without
// units, or a caller expecting none, passes.
std::expected<void, CcsdsError> check_units(std::string_view keyword, std::optional<std::string_view> found,
                                            std::optional<std::string_view> expected);

// The keyword index of one block. Holds views into the lines' sources.
class KvnBlock {
 public:
  struct Entry {
    std::string_view value;
    std::optional<std::string_view> units;
    std::size_t line_number = 0;
  };

  // The KeyValue entries of `lines` (comments and bare lines are skipped). A keyword seen twice
  // fails on the second with KvnSyntax "duplicated keyword {keyword}", or for a line made from
  // XML with XmlSyntax "duplicated element {keyword}" at the second element's offset.
  static std::expected<KvnBlock, CcsdsError> from_lines(std::span<const KvnLine> lines);

  const Entry* find(std::string_view keyword) const;
  bool contains(std::string_view keyword) const { return find(keyword) != nullptr; }
  // Keywords in order of first appearance.
  const std::vector<std::string_view>& keywords() const { return order_; }

  std::optional<std::string> optional_text(std::string_view keyword) const;
  // MissingField {keyword} in {block} block when absent.
  std::expected<std::string, CcsdsError> required_text(std::string_view keyword, std::string_view block) const;
  // An unsigned 32-bit decimal ("+7" reads, "-1", "1.0" and 4294967296 do not).
  std::expected<std::optional<std::uint32_t>, CcsdsError> optional_count(std::string_view keyword) const;
  std::expected<std::optional<double>, CcsdsError> optional_number(
      std::string_view keyword, std::optional<std::string_view> expected_units = std::nullopt) const;
  std::expected<double, CcsdsError> required_number(
      std::string_view keyword, std::string_view block,
      std::optional<std::string_view> expected_units = std::nullopt) const;
  // (keyword, value) of every keyword beginning with "USER_DEFINED_", in document order.
  std::vector<std::pair<std::string, std::string>> user_defined() const;

 private:
  std::unordered_map<std::string_view, Entry> index_;
  std::vector<std::string_view> order_;
};

// Number texts shared by the KVN and XML writers. NaN and the infinities come out as "NaN",
// "inf", "-inf"; the writers refuse them before they reach a message (see `FiniteCheck`).
// Upper-case scientific form with six fraction digits and a plain exponent: 7000 gives
// "7.000000E3", 0.00125 gives "1.250000E-3", 0 gives "0.000000E0".
std::string format_ccsds_scientific(double x);
// Plain decimal notation with exactly `decimals` fraction digits.
std::string format_ccsds_fixed(double x, int decimals);
// The same scientific form with at least six fraction digits and as many more as the shortest
// text that reads back to exactly x needs: 7000 gives "7.000000E3", 40010.548546 gives
// "4.0010548546E4". For values a reader must get back whole (states, covariances, distances).
// A `decimal_shift` moves the decimal exponent, writing x·10^shift without the rounding of a
// multiplication: a record in km written in metres has shift 3, and `parse_number_shifted`
// with -3 gives x back exactly.
std::string format_ccsds_round_trip(double x, int decimal_shift = 0);

// Plain decimal notation with `decimals` fraction digits when that text reads back to exactly
// x, else the shortest plain decimal text that does: 15.5 with 8 gives "15.50000000",
// 15.123456789012345 gives "15.123456789012345" and 1e-9 gives "0.000000001". For fixed
// formats that readers of today's files expect, without the loss of their rounding.
std::string format_ccsds_fixed_exact(double x, int decimals);

// Whether a text field can be written in either notation and read back as written: valid UTF-8
// without line breaks or control characters (the C0 controls but tab, DEL, the C1 controls,
// U+2028 and U+2029) and without U+FFFE and U+FFFF, which XML forbids. A line feed in a KVN
// value would start a line of its own ("EVIL\nMESSAGE_ID = x" reads back as a MESSAGE_ID).
bool is_message_text(std::string_view text);

// Remembers the first value a writer cannot write faithfully, so that a message writer can
// format freely and refuse the whole message once at the end: a non-finite number (every CCSDS
// reader rejects "NaN" and "inf") or a text that is not `is_message_text`.
class FiniteCheck {
 public:
  // The number texts above, noting `keyword` when x is not finite.
  std::string scientific(std::string_view keyword, double x);
  std::string fixed(std::string_view keyword, double x, int decimals);
  std::string round_trip(std::string_view keyword, double x, int decimal_shift = 0);
  std::string fixed_exact(std::string_view keyword, double x, int decimals);
  // Notes a non-finite x without formatting it.
  void check(std::string_view keyword, double x);
  // Notes a text field (or a keyword chosen by the caller) that is not `is_message_text`.
  void text(std::string_view keyword, std::string_view value);
  // InvalidValue {text} for {keyword}: "value must be finite" for the first refused number, or
  // {the text quoted with escapes} for {keyword}: "text must not contain line breaks or control
  // characters".
  const std::optional<CcsdsError>& error() const { return error_; }

 private:
  std::optional<CcsdsError> error_;
};

class KvnWriter {
 public:
  // "KEYWORD = value".
  void text(std::string_view keyword, std::string_view value);
  // "KEYWORD = value [units]", or "KEYWORD = value" when `units` is empty.
  void text_with_units(std::string_view keyword, std::string_view value, std::string_view units);
  // "KEYWORD = 1.234567E5".
  void number(std::string_view keyword, double x);
  // "KEYWORD = 1.234567E5 [units]".
  void number_with_units(std::string_view keyword, double x, std::string_view units);
  // "KEYWORD = 15.50000000 [rev/day]".
  void fixed_with_units(std::string_view keyword, double x, int decimals, std::string_view units);
  // "KEYWORD = 4.0010548546E4 [units]" (`format_ccsds_round_trip` with the shift), without
  // " [units]" when `units` is empty.
  void round_trip(std::string_view keyword, double x, int decimal_shift, std::string_view units);
  // "COMMENT text", or "COMMENT" for an empty text.
  void comment(std::string_view text);
  // A line written as given (data rows, structural markers).
  void raw(std::string_view line);

  // Room for `bytes` of text in all, for a caller that knows the size of what follows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // The text so far, without the final newline.
  const std::string& output() const { return out_; }
  // The finished message (one newline after its last line), or the first non-finite number or
  // unwritable text (keywords and comments included) given to a line writer.
  std::expected<std::string, CcsdsError> finish() &&;

  FiniteCheck& numbers() { return numbers_; }

 private:
  void begin_line();

  std::string out_;
  bool started_ = false;
  FiniteCheck numbers_;
};

}  // namespace nv
