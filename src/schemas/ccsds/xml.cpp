#include "schemas/ccsds/xml.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/parse.hpp"

namespace nv {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view bytes) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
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
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The document, or the first fault by offset: a character XML 1.0 forbids in what was read,
  // or the structural error.
  std::expected<XmlElement, CcsdsError> document() {
    auto root = structure();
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

  static std::unexpected<CcsdsError> fail(std::size_t offset, std::string message) {
    return std::unexpected(CcsdsError(CcsdsError::XmlSyntax{offset, std::move(message)}));
  }

  std::expected<XmlElement, CcsdsError> structure() {
    if (auto misc = skip_misc(); !misc) return std::unexpected(misc.error());
    XmlElement root;
    if (auto element = parse_element(root, 1); !element) return std::unexpected(element.error());
    if (auto misc = skip_misc(); !misc) return std::unexpected(misc.error());
    return root;
  }

  bool at_end() const { return pos_ >= text_.size(); }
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
      if (is_xml_space(c) || c == '\f' || c == '/' || c == '=' || c == '>') break;
      ++pos_;
    }
    if (pos_ == start) return fail(start, "expected a name");
    std::string out;
    append_utf8_lossy(out, text_.substr(start, pos_ - start));
    return out;
  }

  Status parse_element(XmlElement& element, std::size_t depth) {
    if (at_end() || text_[pos_] != '<') return fail(pos_, "expected '<' to start an element");
    if (depth > XML_MAX_DEPTH) {
      return fail(pos_, fmt::format("elements nested deeper than {} levels", XML_MAX_DEPTH));
    }
    ++pos_;
    auto start_name = name();
    if (!start_name) return std::unexpected(start_name.error());
    element.name = std::move(*start_name);

    // Attributes.
    for (;;) {
      skip_space();
      if (at_end()) return fail(pos_, "unexpected end of input in start tag");
      const char c = text_[pos_];
      if (c == '/') {
        if (!looking_at("/>")) return fail(pos_, "expected '/>'");
        pos_ += 2;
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
      const std::size_t close = text_.find(quote, pos_ + 1);
      if (close == std::string_view::npos) return fail(text_.size(), "unterminated attribute value");
      std::string raw;
      append_utf8_lossy(raw, text_.substr(pos_ + 1, close - pos_ - 1));
      element.attributes.emplace_back(std::move(*attribute_name), unescape_xml(raw));
      pos_ = close + 1;
    }

    // Content. Text runs are gathered raw and decoded once at the end.
    std::string collected;
    for (;;) {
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
        XmlElement& child = element.children.emplace_back();
        if (auto status = parse_element(child, depth + 1); !status) return status;
      } else {
        const std::size_t end = std::min(text_.find('<', pos_), text_.size());
        append_utf8_lossy(collected, text_.substr(pos_, end - pos_));
        pos_ = end;
      }
    }
    element.text = unescape_xml(trim_unicode(collected));
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

XmlElement XmlElement::leaf(std::string name, std::string text, std::optional<std::string> units) {
  XmlElement element{std::move(name), {}, std::move(text), {}};
  if (units) element.attributes.emplace_back("units", std::move(*units));
  return element;
}

XmlElement XmlElement::with_text(XmlElement element, std::string text) {
  element.text = std::move(text);
  return element;
}

std::optional<std::string_view> XmlElement::attribute(std::string_view attribute_name) const {
  for (const auto& [key, value] : attributes) {
    if (key == attribute_name) return std::string_view(value);
  }
  return std::nullopt;
}

const XmlElement* XmlElement::child(std::string_view child_name) const {
  for (const XmlElement& element : children) {
    if (element.name == child_name) return &element;
  }
  return nullptr;
}

KvnLine XmlElement::as_kvn_line() const {
  if (name == "COMMENT") return KvnLine::comment(text, 0);
  return KvnLine::key_value(name, text, attribute("units"), 0);
}

std::expected<XmlElement, CcsdsError> parse_xml_document(std::string_view text) { return Reader(text).document(); }

void write_xml_element(std::string& out, const XmlElement& element, std::size_t depth) {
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
  if (!element.children.empty()) {
    out += ">\n";
    for (const XmlElement& child : element.children) write_xml_element(out, child, depth + 1);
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
}

namespace {

void check_texts(const XmlElement& element, FiniteCheck& texts) {
  texts.text(element.name, element.text);
  for (const auto& [key, value] : element.attributes) texts.text(key, value);
  for (const XmlElement& child : element.children) check_texts(child, texts);
}

}  // namespace

std::expected<std::string, CcsdsError> write_xml_document(const XmlElement& root) {
  FiniteCheck texts;
  check_texts(root, texts);
  if (texts.error()) return std::unexpected(*texts.error());
  std::string out(XML_PROLOG);
  write_xml_element(out, root, 0);
  return out;
}

const XmlElement* find_x_ddot(std::span<const XmlElement> elements) {
  for (const XmlElement& element : elements) {
    if (element.name == "X_DDOT") return &element;
  }
  return nullptr;
}

CcsdsError user_defined_missing_parameter() {
  return CcsdsError::XmlSyntax{0, "USER_DEFINED missing parameter attribute"};
}

std::string escape_xml(std::string_view text) {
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

std::string unescape_xml(std::string_view text) {
  std::string out(text);
  if (text.find('&') == std::string_view::npos) return out;
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&amp;", "&");
  return out;
}

}  // namespace nv
