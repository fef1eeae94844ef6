// The XML notation of CCSDS messages: a small strict reader with byte-offset errors, a writer
// with two-space indentation, entity escaping, and the bridge from leaf elements to KVN lines.
//
// The reader covers what NDM/XML messages use: elements, attributes, text, comments and
// processing instructions. No namespaces (a prefix is part of the name), no DTD and no CDATA;
// the five predefined entities and numeric character references are decoded, and XInclude
// elements are refused (nothing is ever fetched). Documents nested deeper than
// `XML_MAX_DEPTH` elements are refused, so a hostile file cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schemas/ccsds/ccsds_error.hpp"
#include "schemas/ccsds/kvn.hpp"

namespace nv {

// The declaration written before every root element (39 bytes).
inline constexpr std::string_view XML_PROLOG = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Messages use six levels or so; far beyond that is no message.
inline constexpr std::size_t XML_MAX_DEPTH = 256;

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // in order, duplicates kept
  // All character content outside children and comments, joined, trimmed and unescaped.
  std::string text;
  std::vector<XmlElement> children;
  // Byte offset of the element's "<" in the document read; 0 for elements built in memory.
  std::size_t offset = 0;

  // A childless element with a text and, when given, the attribute units.
  static XmlElement leaf(std::string name, std::string text, std::optional<std::string> units = std::nullopt);
  static XmlElement with_text(XmlElement element, std::string text);

  // The value of the first attribute named `name`.
  std::optional<std::string_view> attribute(std::string_view name) const;
  // The first child named `name`.
  const XmlElement* child(std::string_view name) const;

  // COMMENT gives a Comment line with the text; any other name a KeyValue line with the name
  // as keyword (not upper-cased), the text as value and the first "units" attribute as units;
  // line number 0 and the element's offset. The line views this element, which must outlive it.
  KvnLine as_kvn_line() const;
};

// The root element of a document (misc items before and after it skipped; anything after the
// trailing misc items ignored), or XmlSyntax with the byte offset of the fault.
std::expected<XmlElement, CcsdsError> parse_xml_document(std::string_view text);

// Appends the element and its subtree, indented two spaces per level from `depth`; every
// element ends with a line feed.
void write_xml_element(std::string& out, const XmlElement& element, std::size_t depth);
// XML_PROLOG followed by the root at depth 0, or the first text or attribute value in document
// order that is not `is_message_text` (kvn.hpp), as the KVN writer refuses it: InvalidValue
// for the element's (or the attribute's) name, "text must not contain line breaks or control
// characters". A raw control character would make a document no XML reader accepts, and a
// line break would not survive the reader's trimming.
std::expected<std::string, CcsdsError> write_xml_document(const XmlElement& root);

// The first element named X_DDOT.
const XmlElement* find_x_ddot(std::span<const XmlElement> elements);

// XmlSyntax "USER_DEFINED missing parameter attribute" at offset 0.
CcsdsError user_defined_missing_parameter();

// The five predefined entities.
std::string escape_xml(std::string_view text);
// The five predefined entities and the numeric character references ("&#65;", "&#x41;") decoded
// in one pass, so "&amp;lt;" becomes "&lt;". Other entity names are kept as written. A numeric
// reference to no character, or to one XML forbids (NUL, a surrogate, above U+10FFFF), gives
// the reason text "character reference ... is not allowed".
std::expected<std::string, std::string> unescape_xml(std::string_view text);

}  // namespace nv
