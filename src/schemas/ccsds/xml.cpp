/*
 * Reads XML text into a tree of XmlElement values and writes such a tree back as text. Reading is
 * a recursive descent over one forward-moving cursor: structure() builds the tree, then document()
 * scans the bytes it covered for forbidden characters, so the earlier of the two faults is
 * reported. Names, attribute values and text first have broken UTF-8 repaired, and the values and
 * text then go through unescape_xml. Writing runs the other way: check_texts must accept the whole
 * tree before append_xml_element emits a byte, with escape_xml applied to each value.
 */
#include "schemas/ccsds/xml.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/parse.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view bytes) {
  // The unsigned cast matters where char is signed: byte 0xC3 would otherwise be negative and pass
  // the ASCII test. `bytes` must not be empty, since b(0) is read before any size check.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only give overlong forms of ASCII. Continuation
  // bytes and leads above 0xF4 also end in the 0 below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 A0 80 is U+0800, the first value that needs three bytes; a lower second byte would be an
    // overlong form.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // These two limits keep four-byte values between U+10000 (F0 90 80 80) and U+10FFFF (F4 8F BF
    // BF).
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before b(1) is read, as a sequence may be cut off by the end of the input.
  if (bytes.size() < length) return 0;
  if (b(1) < low || b(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return length;
}

// The scalar value of the valid UTF-8 sequence at the start of `bytes` (its first byte when the
// sequence is not valid).
std::uint32_t code_point_at(std::string_view bytes) {
  const std::size_t length = utf8_sequence_length(bytes);
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  // For E2 82 AC the length is 3, giving 0x2000 | 0x80 | 0x2C = U+20AC. The default branch serves
  // both plain ASCII and invalid bytes.
  switch (length) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default:
      return b(0);
  }
}

// Offset of the first character outside XML 1.0's Char production: the C0 controls but tab,
// line feed and carriage return, and the non-characters U+FFFE and U+FFFF. (Surrogates cannot
// appear in valid UTF-8; invalid sequences are read as U+FFFD.)
std::size_t first_forbidden_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return i;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF. The size test keeps a truncated sequence at the
    // end from being read past.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF))
      return i;
  }
  return std::string_view::npos;
}

// Appends `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case; copy them whole.
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i == bytes.size()) break;
    const std::size_t length = utf8_sequence_length(bytes.substr(i));
    if (length == 0) {
      out += REPLACEMENT;
      // Only one byte is skipped, so that a valid character right after a broken lead is not lost:
      // E2 82 41 becomes two replacements and then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
}

// "include" or "fallback" under any prefix: the XInclude elements. No CCSDS message has an
// element of either name.
bool is_xinclude(std::string_view name) {
  // The last colon decides, so "xi:include" gives "include"; a name without a colon is compared
  // whole. Case counts.
  const std::size_t colon = name.rfind(':');
  const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  return local == "include" || local == "fallback";
}

// The inverse of code_point_at: 0x20AC gives E2 82 AC. It checks no range itself; unescape_xml
// passes only values that is_xml_char has accepted.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// XML 1.0's Char production.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The scalar value of "#65" or "#x41" (the text between "&" and ";"), if it is a valid reference.
std::optional<std::uint32_t> character_reference(std::string_view body) {
  if (!body.starts_with('#')) return std::nullopt;
  body.remove_prefix(1);
  int base = 10;
  // Only a lower-case "x" selects hexadecimal. With "#X41" the base stays 10 and the "X" is
  // refused as a digit.
  if (body.starts_with('x')) {
    base = 16;
    body.remove_prefix(1);
  }
  // Eight digits already exceed U+10FFFF; the bound keeps the value from overflowing.
  if (body.empty() || body.size() > 8) return std::nullopt;
  // Eight hexadecimal digits reach at most 0xFFFFFFFF, which just fits. Leading zeros count
  // towards the eight.
  std::uint32_t value = 0;
  for (const char c : body) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
    // For "#x41" the value goes 4, then 4 * 16 + 1 = 65.
    value = value * static_cast<std::uint32_t>(base) + digit;
  }
  if (!is_xml_char(value)) return std::nullopt;
  return value;
}

// Serves one document: the cursor is never rewound, so a second document() call would go on from
// where the first ended. The viewed text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The document, or the first fault by offset: a character XML 1.0 forbids in what was read,
  // or the structural error.
  std::expected<XmlElement, CcsdsError> document() {
    auto root = structure();
    // After a success only the bytes up to the cursor are scanned, so ignored trailing content is
    // not checked. After a syntax fault the scan includes the faulty byte itself: in "<a>", byte
    // 0x01, "</b>" the mismatch is found at offset 7, but the control character at offset 3 is
    // reported.
    std::size_t read_up_to = pos_;
    if (!root)
      if (const auto* syntax = std::get_if<CcsdsError::XmlSyntax>(&root.error().value)) read_up_to = syntax->offset + 1;
    if (const std::size_t bad = first_forbidden_character(text_.substr(0, std::min(read_up_to, text_.size())));
        bad != std::string_view::npos)
      return fail(bad, fmt::format("character U+{:04X} is not allowed in XML", code_point_at(text_.substr(bad))));
    return root;
  }

 private:
  using Status = std::expected<void, CcsdsError>;

  // std::unexpected converts to every std::expected with this error type, so one helper serves the
  // methods that return a value and those that return a Status.
  static std::unexpected<CcsdsError> fail(std::size_t offset, std::string message) {
    return std::unexpected(CcsdsError(CcsdsError::XmlSyntax{offset, std::move(message)}));
  }

  std::expected<XmlElement, CcsdsError> structure() {
    if (auto misc = skip_misc(); !misc) return std::unexpected(misc.error());
    XmlElement root;
    // The root counts as level 1, so exactly XML_MAX_DEPTH nested levels are accepted.
    if (auto element = parse_element(root, 1); !element) return std::unexpected(element.error());
    // Moves the cursor over trailing comments and instructions, which brings them into the
    // character scan and makes an unterminated one a fault. Whatever follows is not looked at.
    if (auto misc = skip_misc(); !misc) return std::unexpected(misc.error());
    return root;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Relies on pos_ never passing the end, since substr throws beyond it. At the end the rest is
  // empty and the answer is false.
  bool looking_at(std::string_view token) const { return text_.substr(pos_).starts_with(token); }
  void skip_space() {
    while (!at_end() && is_xml_space(text_[pos_])) ++pos_;
  }

  // Skips "<!--" ... "-->" at the cursor.
  Status skip_comment() {
    const std::size_t end = text_.find("-->", pos_);
    if (end == std::string_view::npos) return fail(pos_, "unterminated comment");
    pos_ = end + 3;
    return {};
  }

  // Stops without consuming anything at the first text that is neither space, instruction nor
  // comment. The XML declaration is skipped here as an instruction, so its encoding has no effect.
  Status skip_misc() {
    for (;;) {
      skip_space();
      if (looking_at("<?")) {
        const std::size_t end = text_.find("?>", pos_);
        if (end == std::string_view::npos) return fail(pos_, "unterminated processing instruction");
        pos_ = end + 2;
      } else if (looking_at("<!--")) {
        if (auto status = skip_comment(); !status) return status;
      } else {
        return {};
      }
    }
  }

  std::expected<std::string, CcsdsError> name() {
    const std::size_t start = pos_;
    while (!at_end()) {
      const char c = text_[pos_];
      // The delimiter is left for the caller to judge. A form feed ends a name but is not skipped
      // as space, so the next step fails on it and document() then reports it as a forbidden
      // character.
      if (is_xml_space(c) || c == '\f' || c == '/' || c == '=' || c == '>') break;
      ++pos_;
    }
    if (pos_ == start) return fail(start, "expected a name");
    std::string out;
    append_utf8_lossy(out, text_.substr(start, pos_ - start));
    return out;
  }

  // Fills `element` in place, starting at its "<" and leaving the cursor just after its end. On
  // failure the element may be half filled; structure() then drops the whole tree.
  Status parse_element(XmlElement& element, std::size_t depth) {
    if (at_end() || text_[pos_] != '<') return fail(pos_, "expected '<' to start an element");
    // Tested before anything of the element is read, so recursion stops at the limit and the
    // offset is that of the first "<" too deep.
    if (depth > XML_MAX_DEPTH) {
      return fail(pos_, fmt::format("elements nested deeper than {} levels", XML_MAX_DEPTH));
    }
    element.offset = pos_;
    ++pos_;
    auto start_name = name();
    if (!start_name) return std::unexpected(start_name.error());
    element.name = std::move(*start_name);
    // An inclusion would make the reader fetch a file or URL named by the document, and read
    // without one the element leaves its parent empty as if the value were "".
    if (is_xinclude(element.name))
      return fail(element.offset, fmt::format("XInclude <{}> is not supported", element.name));

    // Attributes.
    for (;;) {
      skip_space();
      if (at_end()) return fail(pos_, "unexpected end of input in start tag");
      const char c = text_[pos_];
      if (c == '/') {
        if (!looking_at("/>")) return fail(pos_, "expected '/>'");
        pos_ += 2;
        // A self-closing element has no content to read; its text and children stay empty.
        return {};
      }
      if (c == '>') {
        ++pos_;
        break;
      }
      auto attribute_name = name();
      if (!attribute_name) return std::unexpected(attribute_name.error());
      skip_space();
      if (at_end() || text_[pos_] != '=') return fail(pos_, "expected '=' in attribute");
      ++pos_;
      skip_space();
      if (at_end()) return fail(pos_, "unterminated attribute");
      const char quote = text_[pos_];
      if (quote != '"' && quote != '\'') return fail(pos_, "attribute value must be quoted");
      // Searching for the same quote lets the other kind appear inside, as in a="it's". The search
      // runs on raw text, so an escaped &quot; cannot end the value.
      const std::size_t close = text_.find(quote, pos_ + 1);
      if (close == std::string_view::npos) return fail(text_.size(), "unterminated attribute value");
      std::string raw;
      append_utf8_lossy(raw, text_.substr(pos_ + 1, close - pos_ - 1));
      auto value = unescape_xml(raw);
      // The cursor still stands on the opening quote, so this is the offset of the value's first
      // byte. It moves on only once the attribute is stored.
      if (!value) return fail(pos_ + 1, std::move(value.error()));
      element.attributes.emplace_back(std::move(*attribute_name), std::move(*value));
      pos_ = close + 1;
    }

    // Content. Text runs are gathered raw and decoded once at the end.
    std::string collected;
    // Kept for errors in the text: `collected` joins several runs, so a position in it no longer
    // matches one in the document.
    const std::size_t content_start = pos_;
    for (;;) {
      // Comments and end tags must be tested before the plain "<", which would take them for a
      // child. The at_end() test must likewise precede the indexing of text_.
      if (looking_at("<!--")) {
        if (auto status = skip_comment(); !status) return status;
      } else if (looking_at("</")) {
        pos_ += 2;
        auto end_name = name();
        if (!end_name) return std::unexpected(end_name.error());
        if (*end_name != element.name) {
          return fail(pos_, fmt::format("end tag </{}> does not match <{}>", *end_name, element.name));
        }
        skip_space();
        if (at_end() || text_[pos_] != '>') return fail(pos_, "expected '>' to close end tag");
        ++pos_;
        break;
      } else if (at_end()) {
        return fail(pos_, "unexpected end of input in element content");
      } else if (text_[pos_] == '<') {
        // The reference stays valid because the recursive call adds only to the child's own list;
        // this list grows again only after it returns.
        XmlElement& child = element.children.emplace_back();
        if (auto status = parse_element(child, depth + 1); !status) return status;
      } else {
        // Without a further "<" the run reaches the end of input and the next round reports it. In
        // "a<b/>c" the two runs join to "ac".
        const std::size_t end = std::min(text_.find('<', pos_), text_.size());
        append_utf8_lossy(collected, text_.substr(pos_, end - pos_));
        pos_ = end;
      }
    }
    // Trimming comes before decoding, so a space written as "&#32;" at either end survives.
    auto text = unescape_xml(trim_unicode(collected));
    if (!text) return fail(content_start, std::move(text.error()));
    element.text = std::move(*text);
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

XmlElement XmlElement::leaf(std::string name, std::string text, std::optional<std::string> units) {
  // Positional initialisation follows the field order of XmlElement: name, attributes, text,
  // children, offset. Reordering the struct must be matched here.
  XmlElement element{std::move(name), {}, std::move(text), {}, 0};
  if (units) element.attributes.emplace_back("units", std::move(*units));
  return element;
}

XmlElement XmlElement::with_text(XmlElement element, std::string text) {
  element.text = std::move(text);
  return element;
}

std::optional<std::string_view> XmlElement::attribute(std::string_view attribute_name) const {
  // Binding by reference is required: the returned view points into the stored value and holds
  // only while that value is unchanged.
  for (const auto& [key, value] : attributes) {
    if (key == attribute_name) return std::string_view(value);
  }
  return std::nullopt;
}

const XmlElement* XmlElement::child(std::string_view child_name) const {
  // Looks at direct children only. The pointer is invalidated when `children` reallocates.
  for (const XmlElement& element : children) {
    if (element.name == child_name) return &element;
  }
  return nullptr;
}

KvnLine XmlElement::as_kvn_line() const {
  KvnLine line = name == "COMMENT" ? KvnLine::comment(text, 0) : KvnLine::key_value(name, text, attribute("units"), 0);
  line.xml_offset = offset;
  return line;
}

// The tree owns its strings, so `text` may be released once this returns.
std::expected<XmlElement, CcsdsError> parse_xml_document(std::string_view text) { return Reader(text).document(); }

namespace {

// write_xml_element that, given a count of the elements written so far in `written`, looks for a
// stop request (Ctrl-C) every few thousand elements and ends with false, the text cut short.
bool append_xml_element(std::string& out, const XmlElement& element, std::size_t depth, std::size_t* written) {
  // The count passed on is the one before this element, 0 for the root. A stop leaves ancestors'
  // start tags unclosed in `out`, so the caller must discard it.
  if (written != nullptr && parallel::stop_requested_at((*written)++)) return false;
  out.append(2 * depth, ' ');
  out += '<';
  out += element.name;
  for (const auto& [key, value] : element.attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    out += escape_xml(value);
    out += '"';
  }
  // An element with children is written without its own text; text is used only when there are
  // none. An element with neither becomes a self-closing tag.
  if (!element.children.empty()) {
    out += ">\n";
    for (const XmlElement& child : element.children)
      if (!append_xml_element(out, child, depth + 1, written)) return false;
    out.append(2 * depth, ' ');
    out += "</";
    out += element.name;
    out += ">\n";
  } else if (!element.text.empty()) {
    out += '>';
    out += escape_xml(element.text);
    out += "</";
    out += element.name;
    out += ">\n";
  } else {
    out += "/>\n";
  }
  return true;
}

}  // namespace

void write_xml_element(std::string& out, const XmlElement& element, std::size_t depth) {
  // With a null counter no stop is looked for, so the result is always true and can be ignored.
  append_xml_element(out, element, depth, nullptr);
}

namespace {

void check_texts(const XmlElement& element, FiniteCheck& texts) {
  texts.text(element.name, element.text);
  for (const auto& [key, value] : element.attributes) texts.text(key, value);
  for (const XmlElement& child : element.children) check_texts(child, texts);
}

}  // namespace

std::expected<std::string, CcsdsError> write_xml_document(const XmlElement& root) {
  // The whole tree is checked first, so a refused document builds no output. On an interrupt the
  // partial text is dropped with `out`.
  FiniteCheck texts;
  check_texts(root, texts);
  if (texts.error()) return std::unexpected(*texts.error());
  std::string out(XML_PROLOG);
  std::size_t written = 0;
  if (!append_xml_element(out, root, 0, &written)) return std::unexpected(CcsdsError::Interrupted{});
  return out;
}

const XmlElement* find_x_ddot(std::span<const XmlElement> elements) {
  // Scans the given elements only, not their children; null when there is no match.
  for (const XmlElement& element : elements) {
    if (element.name == "X_DDOT") return &element;
  }
  return nullptr;
}

CcsdsError user_defined_missing_parameter() {
  return CcsdsError::XmlSyntax{0, "USER_DEFINED missing parameter attribute"};
}

std::string escape_xml(std::string_view text) {
  // Text without special characters is copied in one step. Quotes are escaped everywhere because
  // attribute values, written between double quotes, share this function.
  if (text.find_first_of("&<>\"'") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::expected<std::string, std::string> unescape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(at, amp - at));
    // A reference is short ("&#x10FFFF;" has ten characters); an "&" without a ";" soon after
    // is kept as written.
    const std::size_t semicolon = text.substr(0, std::min(text.size(), amp + 12)).find(';', amp + 1);
    // No semicolon gives an empty body, which matches no name and no "#", so "&#65" without its
    // ";" is kept rather than refused.
    const std::string_view body =
        semicolon == std::string_view::npos ? std::string_view{} : text.substr(amp + 1, semicolon - amp - 1);
    std::optional<std::string_view> named;
    if (body == "lt") named = "<";
    if (body == "gt") named = ">";
    if (body == "quot") named = "\"";
    if (body == "apos") named = "'";
    if (body == "amp") named = "&";
    if (named) {
      out += *named;
      at = semicolon + 1;
    } else if (body.starts_with('#')) {
      const auto c = character_reference(body);
      if (!c) return std::unexpected(fmt::format("character reference &{}; is not allowed", body));
      append_utf8(out, *c);
      at = semicolon + 1;
    } else {
      out += '&';
      // Only the "&" is consumed, so a reference that follows closely is still found: in "& &lt;"
      // the first body is " &lt", which matches nothing, and the second "&" then decodes to "<".
      at = amp + 1;
    }
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

}  // namespace nv
