// The shared CCSDS notation layer: KVN lexing and indexing, the XML reader and writer with their
// byte-offset errors, epoch and name readers, covariance blocks and the message header.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "schemas/ccsds/kvn.hpp"
#include "schemas/ccsds/ndm.hpp"
#include "schemas/ccsds/xml.hpp"

namespace nv {
namespace {

// Serves calls that hand back a bare CcsdsError instead of an expected, such as
// user_defined_missing_parameter.
std::string error_text(const CcsdsError& error) { return error.to_string(); }

// Turns a result into text so that one EXPECT_EQ checks both that a call failed and how. A success
// gives "<no error>", which matches no expected message, so an unexpected success shows up as a
// plain text difference.
template <class T>
std::string failure(const std::expected<T, CcsdsError>& result) {
  // The test on result comes first because error() may only be read when the expected holds no
  // value.
  return result ? std::string("<no error>") : result.error().to_string();
}

// ---- KVN ----------------------------------------------------------------------------------

TEST(Kvn, LexesKeywordsValuesUnitsCommentsAndBareLines) {
  // Eleven physical lines with mixed LF and CRLF endings and no line end after the last. The two
  // blank ones give no entry but are still counted, so nine entries come out, numbered 3 to 11.
  const std::string text =
      "\n\n  CREATION_DATE = 2024-01-01T00:00:00  \r\nx = 7000.0 [KM]\nCOMMENTARY here\nCOMMENT  two\n"
      "A = b = c\nB =\nC = 5]\nMETA_START\r\nCOMMENT";
  auto lexed = lex_kvn(text);
  ASSERT_TRUE(lexed) << failure(lexed);
  const auto& lines = lexed->lines;
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_TRUE(lines[0].is_key_value());
  EXPECT_EQ(lines[0].keyword, "CREATION_DATE");
  EXPECT_EQ(lines[0].text, "2024-01-01T00:00:00");
  EXPECT_EQ(lines[0].line_number, 3u);
  // The source has a lower-case x: keywords are matched in upper case, so this one needs its own
  // copy. The other keywords are upper case already and can stay views.
  EXPECT_EQ(lines[1].keyword, "X");
  EXPECT_EQ(lines[1].text, "7000.0");
  EXPECT_EQ(lines[1].units, "KM");
  EXPECT_TRUE(lines[2].is_comment());
  // The comment test looks at the first seven letters only, so COMMENTARY is a comment whose text
  // starts right after COMMENT.
  EXPECT_EQ(lines[2].text, "ARY here");
  // Exactly one space after COMMENT is taken as the separator; a second one belongs to the comment
  // text and is kept.
  EXPECT_EQ(lines[3].text, " two");
  // The line splits at its first '=' and later ones belong to the value.
  EXPECT_EQ(lines[4].text, "b = c");
  EXPECT_EQ(lines[5].text, "");
  // A closing bracket without an opening one is not a unit, so it stays in the value and units
  // remains unset.
  EXPECT_EQ(lines[6].text, "5]");
  EXPECT_FALSE(lines[6].units);
  EXPECT_TRUE(lines[7].is_bare());
  EXPECT_EQ(lines[7].text, "META_START");
  EXPECT_TRUE(is_structural_marker(lines[7].text));
  EXPECT_EQ(lines[8].text, "");
  // A COMMENT with nothing after it, at the very end of the input, still gives an entry with empty
  // text.
  EXPECT_EQ(lines[8].line_number, 11u);
  // Upper-cased keywords are the only copies; everything else views the input.
  EXPECT_EQ(lexed->upper_cased.size(), 1u);
  // Both ends are checked because the view must lie inside the caller's buffer. The rule for
  // callers follows from it: the input string has to outlive the lexed lines.
  EXPECT_GE(lines[0].text.data(), text.data());
  EXPECT_LT(lines[0].text.data(), text.data() + text.size());
  // A lone carriage return does not end a line; inside one it is a control character no writer
  // writes.
  EXPECT_EQ(failure(lex_kvn("A = 1\rB = 2")),
            "KVN syntax error on line 1: line holds a control character U+000D (line: \"A = 1\\rB = 2\")");
}

TEST(Kvn, RejectsEmptyKeywordAndDuplicates) {
  // Line numbers in errors start at 1, so the third line is reported as 3.
  EXPECT_EQ(failure(lex_kvn("A = 1\nB = 2\n= 5\n")),
            "KVN syntax error on line 3: empty keyword before '=' (line: = 5)");
  auto lexed = lex_kvn("A = 1\nB = 2\n\nb = 3\n");
  ASSERT_TRUE(lexed);
  EXPECT_EQ(failure(KvnBlock::from_lines(lexed->lines)),
            "KVN syntax error on line 4: duplicated keyword B (line: B = 3)");
  // The same keyword in two blocks is fine.
  EXPECT_TRUE(KvnBlock::from_lines(std::span(lexed->lines).first(2)));
}

TEST(Kvn, TypedReaders) {
  // One block holding a keyword for each edge of the typed readers, so every check below works on
  // the same lexed lines.
  auto lexed = lex_kvn(
      "X = 7000.0 [KM]\nY = 1.0 [m]\nN = +7\nNEG = -1\nFRAC = 1.0\nBIG = 4294967296\nMAX = 4294967295\n"
      "E = 1e3\nNAN = nan\nINF = -Infinity\nD = 1.0d3\nEMPTY =\nUSER_DEFINED_B = 2\nUSER_DEFINED_A = x\nNANP = "
      "nan(1)\n");
  ASSERT_TRUE(lexed);
  auto block = KvnBlock::from_lines(lexed->lines);
  ASSERT_TRUE(block);
  // The optional last argument is the unit the caller expects. It is compared without regard to
  // case, so [KM] satisfies "km".
  EXPECT_EQ(*block->required_number("X", "test", "km"), 7000.0);
  // A different unit is an error, not a conversion: 1.0 [m] is not read as 0.001 km.
  EXPECT_EQ(failure(block->optional_number("Y", "km")), "unit mismatch for Y: expected km, found m");
  // Without an expected unit the unit on the line is not examined, so the same field reads as 1.0.
  EXPECT_EQ(*block->optional_number("Y"), 1.0);
  // The outer star opens the expected and the inner one the optional, since a count can be
  // refused, absent or present. A leading plus sign is accepted.
  EXPECT_EQ(**block->optional_count("N"), 7u);
  // This is 2^32 - 1, the largest count accepted; BIG in the loop below is one more and is
  // refused.
  EXPECT_EQ(**block->optional_count("MAX"), 4294967295u);
  // FRAC shows that the form matters and not just the value: 1.0 is a whole number but is not
  // written as an integer. EMPTY is present, so it counts as an invalid value and not as an absent
  // field.
  for (const char* keyword : {"NEG", "FRAC", "BIG", "EMPTY"}) {
    EXPECT_EQ(
        failure(block->optional_count(keyword)),
        fmt::format("invalid value {} for {}: expected a non-negative integer", block->find(keyword)->value, keyword));
  }
  // An absent keyword is a success that holds an empty optional. An error is kept for fields that
  // are present but unreadable.
  EXPECT_FALSE(*block->optional_count("ABSENT"));
  EXPECT_EQ(*block->required_number("E", "test"), 1000.0);
  // Here nan and -Infinity are recognised as numbers and then refused for not being finite, while
  // 1.0d3 and nan(1) below already fail as number syntax and get the other message.
  EXPECT_EQ(failure(block->required_number("NAN", "test")), "invalid value nan for NAN: value must be finite");
  EXPECT_EQ(failure(block->required_number("INF", "test")), "invalid value -Infinity for INF: value must be finite");
  EXPECT_EQ(failure(block->required_number("D", "test")),
            "invalid value 1.0d3 for D: expected a floating-point number");
  EXPECT_EQ(failure(block->required_number("NANP", "test")),
            "invalid value nan(1) for NANP: expected a floating-point number");
  EXPECT_EQ(failure(block->required_number("EMPTY", "test")),
            "invalid value  for EMPTY: expected a floating-point number");
  // For text, an empty value satisfies a required field; only a missing keyword is an error.
  EXPECT_EQ(*block->required_text("EMPTY", "test"), "");
  // The second argument does not affect the lookup. It names the block in the message, so a caller
  // should pass the one it is reading.
  EXPECT_EQ(failure(block->required_number("ABSENT", "oem header")),
            "missing required field ABSENT in oem header block");
  EXPECT_EQ(failure(block->required_text("ABSENT", "omm metadata")),
            "missing required field ABSENT in omm metadata block");
  // Entries keep the order of the message, B before A, and the full keyword with its prefix; they
  // are not sorted.
  const auto user = block->user_defined();
  ASSERT_EQ(user.size(), 2u);
  EXPECT_EQ(user[0], (std::pair<std::string, std::string>{"USER_DEFINED_B", "2"}));
  EXPECT_EQ(user[1], (std::pair<std::string, std::string>{"USER_DEFINED_A", "x"}));
}

TEST(Kvn, WriterLinesAndNumberForms) {
  // The mantissa has six digits after the point, and the exponent carries neither a plus sign nor
  // leading zeros: 7000 is 7.000000E3 and not 7.000000E+03.
  EXPECT_EQ(format_ccsds_scientific(7000.0), "7.000000E3");
  EXPECT_EQ(format_ccsds_scientific(0.00125), "1.250000E-3");
  EXPECT_EQ(format_ccsds_scientific(0.0), "0.000000E0");
  EXPECT_EQ(format_ccsds_scientific(-123456.7), "-1.234567E5");
  EXPECT_EQ(format_ccsds_scientific(1e-300), "1.000000E-300");
  EXPECT_EQ(format_ccsds_fixed(15.5, 8), "15.50000000");
  KvnWriter writer;
  writer.text("A", "b");
  writer.number("KEY", 123456.7);
  writer.fixed_with_units("KEY", 15.5, 8, "rev/day");
  writer.number_with_units("X", 7000.0, "km");
  writer.comment("");
  writer.comment("hello");
  // finish is called on an rvalue and gives up the writer's text, so a writer is used for one
  // message. An empty comment is written as COMMENT without a trailing space.
  EXPECT_EQ(*std::move(writer).finish(),
            "A = b\nKEY = 1.234567E5\nKEY = 15.50000000 [rev/day]\nX = 7.000000E3 [km]\nCOMMENT\nCOMMENT hello\n");
}

TEST(Kvn, RoundTripNumbersKeepSixDigitsAndReadBackExactly) {
  // Six fraction digits are the minimum here; more are written only when the value would not read
  // back exactly without them.
  EXPECT_EQ(format_ccsds_round_trip(7000.0), "7.000000E3");
  EXPECT_EQ(format_ccsds_round_trip(0.0), "0.000000E0");
  EXPECT_EQ(format_ccsds_round_trip(-0.0), "-0.000000E0");
  // Two positions 5 m apart that the six-digit form writes alike.
  EXPECT_EQ(format_ccsds_round_trip(40010.548546), "4.0010548546E4");
  // With six digits both this and the value above would round to 4.001055E4, which loses the 5.3 m
  // between them.
  EXPECT_EQ(format_ccsds_round_trip(40010.553862), "4.0010553862E4");
  // The second argument is a power of ten applied to the value in decimal: 0.0004 with shift 6 is
  // written as 400, and 0.2505 with shift 3 as 250.5.
  EXPECT_EQ(format_ccsds_round_trip(0.0004, 6), "4.000000E2");
  EXPECT_EQ(format_ccsds_round_trip(0.2505, 3), "2.505000E2");
  EXPECT_EQ(format_ccsds_round_trip(5e-324), "5.000000E-324");
  // A fixed seed keeps the sequence the same from run to run, so a failing value can be
  // reproduced.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach both signs and the whole range of exponents. A uniform
    // distribution over values would hardly produce a small magnitude.
    const double x = std::bit_cast<double>(bits(rng));
    // Patterns with all exponent bits set are infinities or NaN, which have no decimal form to
    // read back.
    if (!std::isfinite(x)) continue;
    for (const int shift : {0, 3, 6}) {
      if (std::abs(x) > 1e300) continue;  // the message value would overflow; writers refuse it
      const std::string text = format_ccsds_round_trip(x, shift);
      // Reading with the negated shift undoes the writer's shift, so the result should be the
      // starting double and not merely one close to it.
      const auto back = parse_number_shifted("X", text, -shift);
      ASSERT_TRUE(back) << text;
      // The bits are compared instead of the values, because -0.0 == 0.0 would hide a lost sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(x)) << text << " shift " << shift;
    }
  }
  // A shifted read rounds once: 1 km in metres is exactly 1000, 0.1 km is the double nearest 0.1.
  EXPECT_EQ(*parse_number_shifted("X", "1.0E-1", 0), 0.1);
  EXPECT_EQ(*parse_number_shifted("X", "100", -3), 0.1);
  // A leading plus, a missing integer part and a signed exponent are all accepted: .5e+1 is 5, and
  // shift 3 makes it 5000.
  EXPECT_EQ(*parse_number_shifted("X", "+.5e+1", 3), 5000.0);
  // A zero mantissa gives zero whatever the exponent, so the huge exponent must not be reported as
  // an overflow.
  EXPECT_EQ(*parse_number_shifted("X", "0e999999999999", -3), 0.0);
  // The finite check applies to the shifted value: 1e308 fits a double by itself, but 1e311 does
  // not.
  EXPECT_EQ(failure(parse_number_shifted("X", "1e308", 3)), "invalid value 1e308 for X: value must be finite");
  FiniteCheck numbers;
  // The text is returned even when the number is refused; the refusal is only recorded in the
  // check. Callers must look at error() before they use what they collected. Here 1e305 is finite,
  // but shifted by 6 it becomes 1e311.
  EXPECT_EQ(numbers.round_trip("CR_R", 1e305, 6), "1.000000E311");
  ASSERT_TRUE(numbers.error());
  EXPECT_EQ(numbers.error()->to_string(), "invalid value 1.000000E311 for CR_R: value must be finite");
}

TEST(Kvn, WriterRefusesNonFiniteNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  KvnWriter writer;
  writer.number("A", 1.0);
  writer.number("X", nan);
  writer.fixed_with_units("Y", -inf, 3, "km");
  // The writer calls above return nothing to test, so finish is where a refusal appears. It
  // reports the first bad number, X, and not the later Y.
  EXPECT_EQ(failure(std::move(writer).finish()), "invalid value NaN for X: value must be finite");
  KvnWriter fixed;
  fixed.fixed_with_units("Y", -inf, 3, "km");
  EXPECT_EQ(failure(std::move(fixed).finish()), "invalid value -inf for Y: value must be finite");
}

// ---- XML ----------------------------------------------------------------------------------

TEST(Xml, ReadsDocumentsWithMiscItems) {
  auto root = parse_xml_document(
      "<?xml version=\"1.0\"?>\r\n<!-- before -->\r\n<oem id='CCSDS_OEM_VERS' version=\"2.0\">\r\n"
      "  <a><b>1</b><!-- x --></a>\r\n  <X units=\"km\">  7000.0 </X>\r\n  <t>x &amp;lt; y &#65;</t>\r\n"
      "</oem>\r\n<!-- after -->\r\n");
  ASSERT_TRUE(root) << failure(root);
  EXPECT_EQ(root->name, "oem");
  EXPECT_EQ(root->attribute("id"), "CCSDS_OEM_VERS");
  EXPECT_EQ(root->attribute("version"), "2.0");
  ASSERT_EQ(root->children.size(), 3u);
  const XmlElement& a = root->children[0];
  // The markup inside <a>, both the child and the comment, adds nothing to its own text.
  EXPECT_EQ(a.text, "");
  ASSERT_EQ(a.children.size(), 1u);
  EXPECT_EQ(a.children[0].text, "1");
  // as_kvn_line gives an element the shape of a KVN line, with the units attribute in place of the
  // brackets, so the same block readers serve both notations.
  const KvnLine x = root->children[1].as_kvn_line();
  EXPECT_TRUE(x.is_key_value());
  EXPECT_EQ(x.keyword, "X");
  EXPECT_EQ(x.text, "7000.0");
  EXPECT_EQ(x.units, "km");
  // An element has no line number, so the field is 0; faults in XML are located by byte offset
  // instead.
  EXPECT_EQ(x.line_number, 0u);
  // Entities are replaced in one pass: &amp;lt; becomes &lt; and is not expanded again to '<',
  // while &#65; becomes A.
  EXPECT_EQ(root->children[2].text, "x &lt; y A");
  // Reading stops at the end of the root element, so text behind it is not an error.
  auto trailing = parse_xml_document("<a/>trailing garbage");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->name, "a");
  // Invalid UTF-8 becomes U+FFFD; text runs around a child are joined.
  auto mixed = parse_xml_document("<a>x\xFF<b/>y</a>");
  ASSERT_TRUE(mixed);
  // The lone byte FF has become the three bytes of U+FFFD, and the "y" after <b/> follows
  // directly.
  EXPECT_EQ(mixed->text, "x\xEF\xBF\xBDy");
}

// Pairs an input with the complete message, offset included, so a shifted offset fails a case as
// much as a changed wording does.
struct XmlReject {
  std::string input;
  std::string text;
};

TEST(Xml, RejectsWithMessagesAndOffsets) {
  // Offsets count bytes from 0. Where input runs out inside a tag or an element's content, the
  // offset is the input's length, as 7 for "<a>text". An unterminated comment or processing
  // instruction is reported where it opens. The byte order mark case shows that the parser does
  // not skip one itself.
  const std::vector<XmlReject> cases = {
      {"<a></b>", "XML syntax error at offset 6: end tag </b> does not match <a>"},
      {"<a x=1/>", "XML syntax error at offset 5: attribute value must be quoted"},
      {"<a>text", "XML syntax error at offset 7: unexpected end of input in element content"},
      {"\xEF\xBB\xBF<a/>", "XML syntax error at offset 0: expected '<' to start an element"},
      {"", "XML syntax error at offset 0: expected '<' to start an element"},
      {"  <>", "XML syntax error at offset 3: expected a name"},
      {"<a", "XML syntax error at offset 2: unexpected end of input in start tag"},
      {"<a /b>", "XML syntax error at offset 3: expected '/>'"},
      {"<a x>", "XML syntax error at offset 4: expected '=' in attribute"},
      {"<a x=", "XML syntax error at offset 5: unterminated attribute"},
      {"<a x='1>", "XML syntax error at offset 8: unterminated attribute value"},
      {"<!-- x", "XML syntax error at offset 0: unterminated comment"},
      {"<a><!-- x</a>", "XML syntax error at offset 3: unterminated comment"},
      {"<?xml", "XML syntax error at offset 0: unterminated processing instruction"},
      {"<a></a", "XML syntax error at offset 6: expected '>' to close end tag"},
      {"<a></a x>", "XML syntax error at offset 7: expected '>' to close end tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(parse_xml_document(c.input)), c.text) << c.input;
  // This error is built without a document position, hence the offset 0.
  EXPECT_EQ(error_text(user_defined_missing_parameter()),
            "XML syntax error at offset 0: USER_DEFINED missing parameter attribute");
}

TEST(Xml, RefusesCharactersXmlForbidsInWhatItReads) {
  struct Case {
    // A std::string and not a C string, because one case contains a zero byte and has to be built
    // with its explicit length of 10.
    std::string text;
    // For a character of several bytes this is the offset of its first byte: U+FFFF below starts
    // at 3, right after "<a>".
    std::size_t offset;
    const char* message;
  };
  const Case cases[] = {
      {"<a>x\x01</a>", 4, "character U+0001 is not allowed in XML"},
      {std::string("<a b='\0'/>", 10), 6, "character U+0000 is not allowed in XML"},
      {"<a>\xEF\xBF\xBF</a>", 3, "character U+FFFF is not allowed in XML"},
      // A forbidden character before a structural fault is the first fault.
      {"<a>\x02</b>", 3, "character U+0002 is not allowed in XML"},
      {"\x0C<a/>", 0, "character U+000C is not allowed in XML"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_xml_document(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().to_string(), fmt::format("XML syntax error at offset {}: {}", c.offset, c.message));
  }
  // Tab, line feed, carriage return, DEL and C1 characters are XML characters; a structural
  // fault before a forbidden character is reported as such; what follows the document is not read.
  EXPECT_TRUE(parse_xml_document("<a>\t\r\n\x7F\xC2\x85</a>"));
  // The end tag fault at offset 6 comes before the forbidden byte at offset 7, so it is the one
  // reported.
  EXPECT_EQ(parse_xml_document("<a></b>\x01").error().to_string(),
            "XML syntax error at offset 6: end tag </b> does not match <a>");
  EXPECT_TRUE(parse_xml_document("<a/>\x01"));
}

TEST(Kvn, WritersRefuseTextsThatCannotBeCarried) {
  for (std::string_view good : std::vector<std::string_view>{std::string_view("plain"), "tab\tinside",
                                                             "\xCE\xA9 \xE6\xB0\xB4 \xF0\x9F\x98\x80", ""})
    EXPECT_TRUE(is_message_text(good)) << good;
  // The text with a zero byte needs its length of 3; without it the view would end at "a", which
  // is acceptable. The byte sequences cover U+0085 and U+2028, which count as line breaks, the
  // noncharacter U+FFFE, and malformed UTF-8: a stray FF, an overlong form and an encoded
  // surrogate.
  for (std::string_view bad : std::vector<std::string_view>{
           std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\0b", 3), std::string_view("\x7F"),
           "\xC2\x85", "\xE2\x80\xA8", "\xEF\xBF\xBE", "\xFF", "\xC0\xAF", "\xED\xA0\x80"})
    EXPECT_FALSE(is_message_text(bad)) << bad;
  KvnWriter writer;
  // Written as it stands, the line feed would end the ORIGINATOR line and the rest would read back
  // as a MESSAGE_ID field of its own.
  writer.text("ORIGINATOR", "EVIL\nMESSAGE_ID = injected");
  writer.comment("fine");
  EXPECT_EQ(std::move(writer).finish().error().to_string(),
            "invalid value \"EVIL\\nMESSAGE_ID = injected\" for ORIGINATOR: text must not contain line breaks or "
            "control characters");
  KvnWriter comment;
  // Comments go through the same text check as values.
  comment.comment("a\x01");
  EXPECT_FALSE(std::move(comment).finish());
  // The braces fill name, attributes, text and children in that order. The tab in the attribute is
  // allowed, so the escape character in the child is the first fault, and it is reported under the
  // child's name.
  XmlElement root{"root", {{"id", "x\ty"}}, {}, {XmlElement::leaf("OBJECT_NAME", "a\x1B")}};
  EXPECT_EQ(write_xml_document(root).error().to_string(),
            "invalid value \"a\\u{1b}\" for OBJECT_NAME: text must not contain line breaks or control characters");
}

TEST(Xml, DeepNestingIsASyntaxErrorNotAStackOverflow) {
  // The count must stay above XML_MAX_DEPTH; with fewer open tags the parser would report the end
  // of input instead of the depth.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  // Each "<a>" is three bytes long, so the first tag beyond the limit starts at three times the
  // limit.
  const std::size_t offset = 3 * XML_MAX_DEPTH;
  EXPECT_EQ(failure(parse_xml_document(deep)),
            fmt::format("XML syntax error at offset {}: elements nested deeper than {} levels", offset, XML_MAX_DEPTH));
  // The limit itself still reads.
  std::string ok;
  // Exactly as many levels as allowed, all closed, so an off-by-one in the depth check would fail
  // here.
  for (std::size_t i = 0; i < XML_MAX_DEPTH; ++i) ok += "<a>";
  for (std::size_t i = 0; i < XML_MAX_DEPTH; ++i) ok += "</a>";
  EXPECT_TRUE(parse_xml_document(ok));
}

TEST(Kvn, RefusesLinesWithControlCharactersAsTheWritersDo) {
  // A line with a control character is quoted and escaped in the message, so the raw byte does not
  // reach a terminal or a log. Lines without one are shown as they are, as in the empty keyword
  // error.
  EXPECT_EQ(
      failure(lex_kvn("A = 1\nORIGINATOR = EVIL\x1b[2J\n")),
      "KVN syntax error on line 2: line holds a control character U+001B (line: \"ORIGINATOR = EVIL\\u{1b}[2J\")");
  // The zero byte case passes its length of 16, as the constructor would otherwise stop at the
  // zero and leave a valid line.
  for (const std::string& text :
       {std::string("ORIGINATOR = A\0B", 16), std::string("ORIGINATOR = A\aB"), std::string("X = 1\r2"),
        std::string("X = 1\x7f"), std::string("X = \xc2\x85"), std::string("X = 1\xe2\x80\xa8")})
    EXPECT_FALSE(lex_kvn(text)) << text;
  // Tabs, a carriage return before the line feed and text beyond ASCII stay readable.
  EXPECT_TRUE(lex_kvn("X\t= \xc3\xa9\t\r\n"));
}

TEST(Xml, DuplicatesPointIntoTheDocumentAndXIncludeIsRefused) {
  // The second ORIGINATOR starts at byte 29: 3 for "<h>" and 26 for the first element with its
  // one-letter content.
  const std::string text = "<h><ORIGINATOR>A</ORIGINATOR><ORIGINATOR>B</ORIGINATOR></h>";
  auto root = parse_xml_document(text);
  ASSERT_TRUE(root);
  std::vector<KvnLine> lines;
  for (const XmlElement& child : root->children) lines.push_back(child.as_kvn_line());
  // The same duplicate check as for KVN, but since these lines came from elements, the error
  // speaks of an element and gives its byte offset instead of a line.
  EXPECT_EQ(failure(KvnBlock::from_lines(lines)), "XML syntax error at offset 29: duplicated element ORIGINATOR");
  // An include is refused as soon as its tag is met, at byte 49, and not treated as an ordinary
  // unknown element, which would leave its content silently absent.
  EXPECT_EQ(failure(parse_xml_document(
                "<h xmlns:xi=\"http://www.w3.org/2001/XInclude\"><O><xi:include href=\"/etc/passwd\"/></O></h>")),
            "XML syntax error at offset 49: XInclude <xi:include> is not supported");
  // A reference to a forbidden character is refused like the raw character, so escaping does not
  // get it into a text or, as below, into an attribute.
  EXPECT_EQ(failure(parse_xml_document("<h>&#27;</h>")),
            "XML syntax error at offset 3: character reference &#27; is not allowed");
  EXPECT_EQ(failure(parse_xml_document("<h a='&#0;'/>")),
            "XML syntax error at offset 6: character reference &#0; is not allowed");
}

TEST(Xml, WritesAndEscapes) {
  std::string out;
  // The last argument is the nesting level, and each level indents by two spaces.
  write_xml_element(out, XmlElement::leaf("a", "1 < 2"), 1);
  // An element with neither text nor children is written in the short form.
  write_xml_element(out, XmlElement{"b", {}, {}, {}}, 0);
  EXPECT_EQ(out, "  <a>1 &lt; 2</a>\n<b/>\n");
  // An element with children writes only those, so its own text is dropped. Both kinds of quotes
  // are escaped in the attribute.
  XmlElement root{"r", {{"q", "a\"b'&"}}, "ignored", {XmlElement::leaf("X", "7", "km")}};
  EXPECT_EQ(
      write_xml_document(root).value(),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r q=\"a&quot;b&apos;&amp;\">\n  <X units=\"km\">7</X>\n</r>\n");
  // The length covers the 38 characters of the declaration and the line feed after it.
  EXPECT_EQ(XML_PROLOG.size(), 39u);
  EXPECT_EQ(escape_xml("plain"), "plain");
  EXPECT_EQ(unescape_xml(escape_xml("<&>\"'")), "<&>\"'");
  // Only one level of escaping is removed; expanding the result again would turn a literal "&lt;"
  // into '<'.
  EXPECT_EQ(unescape_xml("&amp;lt;"), "&lt;");
  // Numeric references are characters; an unknown entity name stays as written.
  EXPECT_EQ(unescape_xml("&#65;&#x42;&#x1F6F0;&#233;&nbsp;&lt"), "AB\xF0\x9F\x9B\xB0\xC3\xA9&nbsp;&lt");
  // In turn: two characters XML forbids, a surrogate, a value above U+10FFFF, two references
  // without digits, a letter among decimal digits, and a number far out of range.
  for (const char* bad : {"&#0;", "&#27;", "&#xD800;", "&#x110000;", "&#;", "&#x;", "&#12a;", "&#99999999;"})
    EXPECT_FALSE(unescape_xml(bad)) << bad;
  // What is written reads back to the same tree.
  auto back = parse_xml_document(write_xml_document(root).value());
  ASSERT_TRUE(back);
  // The root's text is left out of the comparison, because the writer dropped it in favour of the
  // children.
  EXPECT_EQ(back->attributes, root.attributes);
  EXPECT_EQ(back->children[0].text, "7");
  std::vector<XmlElement> rows = {XmlElement::leaf("X", "1"), XmlElement::leaf("X_DDOT", "2")};
  // The result points into the caller's rows, so it is valid only as long as they are. X alone is
  // not a match, and a list without X_DDOT gives a null pointer.
  EXPECT_EQ(find_x_ddot(rows), &rows[1]);
  EXPECT_EQ(find_x_ddot(std::span(rows).first(1)), nullptr);
}

// ---- epochs and names ---------------------------------------------------------------------

ModifiedJulianDate utc(const char* iso) { return *ModifiedJulianDate::parse_iso(iso, TimeSystem::UTC, iso); }

TEST(NdmValues, EpochForms) {
  // Day 61 depends on the leap year: January and February have 31 + 29 = 60 days in 2024, so it is
  // 1 March, but 59 in 2023, so the next check expects 2 March.
  EXPECT_EQ(*parse_ccsds_epoch("2024-061T12:00:00", TimeSystem::UTC), utc("2024-03-01T12:00:00"));
  EXPECT_EQ(*parse_ccsds_epoch("2023-061T00:00:00", TimeSystem::UTC), utc("2023-03-02T00:00:00"));
  EXPECT_EQ(*parse_ccsds_epoch("2024-366T00:00:00", TimeSystem::UTC), utc("2024-12-31T00:00:00"));
  // Blanks around the epoch and a trailing Z are dropped before it is read.
  EXPECT_EQ(*parse_ccsds_epoch(" 2024-03-01T12:00:00Z ", TimeSystem::UTC), utc("2024-03-01T12:00:00"));
  // The Z does not switch the epoch to UTC. The time system passed by the caller decides, and the
  // clock fields are taken as they stand.
  const auto tai = *parse_ccsds_epoch("2024-03-01T12:00:00Z", TimeSystem::TAI);
  EXPECT_EQ(tai.time_system(), TimeSystem::TAI);
  EXPECT_EQ(format_ccsds_epoch(tai), "2024-03-01T12:00:00.000");
  // At least three fraction digits are written and more only when needed, down to the nanosecond.
  EXPECT_EQ(format_ccsds_epoch(*parse_ccsds_epoch("2024-03-01T12:00:00.5", TimeSystem::UTC)),
            "2024-03-01T12:00:00.500");
  EXPECT_EQ(format_ccsds_epoch(*parse_ccsds_epoch("2024-03-01T12:00:00.123456", TimeSystem::GPS)),
            "2024-03-01T12:00:00.123456");
  EXPECT_EQ(format_ccsds_epoch(*parse_ccsds_epoch("2024-03-01T12:00:00.000000001", TimeSystem::UTC)),
            "2024-03-01T12:00:00.000000001");
  // A date with a single dash is a day of year, and the day need not be padded to three digits.
  EXPECT_EQ(*parse_ccsds_epoch("2024-3T00:00:00", TimeSystem::UTC), utc("2024-01-03T00:00:00"));
}

TEST(NdmValues, EpochRejects) {
  // The last two cases keep the wording of the ISO reader, since they pass the checks made here
  // first. A lower-case t gets beyond the separator check and is refused only there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-01", "invalid value 2024-03-01 for EPOCH: epoch must contain a date/time 'T' separator"},
      {"2024-03-01 12:00:00",
       "invalid value 2024-03-01 12:00:00 for EPOCH: epoch must contain a date/time 'T' separator"},
      {"2024/03/01T00:00:00",
       "invalid value 2024/03/01T00:00:00 for EPOCH: epoch date is neither calendar (YYYY-MM-DD) nor day-of-year "
       "(YYYY-DOY)"},
      {"20x4-061T00:00:00", "invalid value 20x4-061T00:00:00 for EPOCH: day-of-year epoch has a non-integer year"},
      {"2024-6.1T00:00:00",
       "invalid value 2024-6.1T00:00:00 for EPOCH: day-of-year epoch has a non-integer day-of-year"},
      // Out of the year: no silent spill into the neighbouring years.
      {"2024-000T00:00:00", "invalid value 2024-000T00:00:00 for EPOCH: day-of-year must be between 1 and 366"},
      {"2024-367T00:00:00", "invalid value 2024-367T00:00:00 for EPOCH: day-of-year must be between 1 and 366"},
      {"2023-366T00:00:00", "invalid value 2023-366T00:00:00 for EPOCH: day-of-year must be between 1 and 365"},
      {"2024-03-01T25:00:00", "Invalid ISO 8601 format: 2024-03-01T25:00:00"},
      {"2024-03-01t12:00:00", "Invalid ISO 8601 format: 2024-03-01t12:00:00"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(failure(parse_ccsds_epoch(text, TimeSystem::UTC)), expected);
}

TEST(NdmValues, Names) {
  // The realisations of ITRF all map to one frame, without regard to case or outer blanks, so
  // which one a message named is not kept.
  for (const char* name : {"itrf93", " ITRF ", "ITRF2014", "ITRF-97"})
    EXPECT_EQ(*parse_reference_frame(name), ReferenceFrame::ITRF);
  EXPECT_EQ(*parse_reference_frame("eme2000"), ReferenceFrame::J2000);
  // ICRF in a message stands for the GCRS frame, yet the name GCRS is not itself accepted, as the
  // next check shows.
  EXPECT_EQ(*parse_reference_frame("ICRF"), ReferenceFrame::GCRS);
  EXPECT_EQ(failure(parse_reference_frame("GCRS")), "unsupported reference frame GCRS");
  // The message quotes the name untrimmed, hence the two spaces before PEF.
  EXPECT_EQ(failure(parse_reference_frame(" PEF")), "unsupported reference frame  PEF");
  // ITRF is written under one fixed name, so a message read with ITRF93 would be written with
  // ITRF2000.
  EXPECT_EQ(*reference_frame_ccsds_name(ReferenceFrame::ITRF), "ITRF2000");
  EXPECT_EQ(failure(reference_frame_ccsds_name(ReferenceFrame::RIC)), "unsupported reference frame RIC");
  EXPECT_EQ(*parse_time_system("utc"), TimeSystem::UTC);
  EXPECT_EQ(*parse_time_system("UTC "), TimeSystem::UTC);
  EXPECT_EQ(failure(parse_time_system("ET")), "unsupported time system ET");
  // RSW means a covariance relative to the orbit, so it becomes the relative type and not a
  // reference frame.
  EXPECT_EQ(*parse_covariance_frame("RSW"), CovarianceType::relative());
  EXPECT_EQ(*parse_covariance_frame("eme2000"), *CovarianceType::inertial(ReferenceFrame::J2000));
  // A covariance accepts fewer frames than a state does: ITRF is a valid reference frame above but
  // is refused here.
  for (const char* name : {"ITRF", "GCRS", "PEF", ""}) EXPECT_FALSE(parse_covariance_frame(name)) << name;
}

TEST(NdmValues, CovarianceLowerTriangle) {
  // A symmetric 6x6 matrix has 6 * 7 / 2 = 21 distinct entries.
  std::array<double, 21> values{};
  // Each value is its index plus one, so a misplaced entry shows where it came from.
  for (int k = 0; k < 21; ++k) values[k] = k + 1;
  auto block = covariance_from_lower_triangle(values, CovarianceType::relative());
  ASSERT_TRUE(block);
  EXPECT_EQ(block->covariance_type(), CovarianceType::relative());
  EXPECT_EQ(block->matrix()(1, 0), 2.0);
  EXPECT_EQ(block->matrix()(0, 1), 2.0);
  // The triangle is stored row by row, with entry (r, c) at index r(r + 1)/2 + c. For (2, 0) that
  // is index 3 and value 4, and for (5, 5) index 20 and value 21.
  EXPECT_EQ(block->matrix()(2, 0), 4.0);
  EXPECT_EQ(block->matrix()(0, 2), 4.0);
  EXPECT_EQ(block->matrix()(5, 5), 21.0);
  EXPECT_EQ(*covariance_lower_triangle(block->matrix()), values);
  // A natively built record may have any square size; a message carries six axes only.
  EXPECT_EQ(failure(covariance_lower_triangle(Eigen::MatrixXd::Identity(7, 7))),
            "inconsistent covariance: a message covariance must be 6x6, got 7x7");
  // Row 3 starts at index 6, so index 7 is the zero-based entry (3, 1), which the message counts
  // from one as (4,2).
  values[7] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(failure(covariance_from_lower_triangle(values, CovarianceType::relative())),
            "inconsistent covariance: entry (4,2) is not finite");
}

// ---- header -------------------------------------------------------------------------------

TEST(NdmHeader, NotationChoice) {
  // The choice rests on the first character after blanks and byte order marks: '<' means XML and
  // anything else KVN.
  EXPECT_EQ(choose_notation("\n\n  CCSDS_OEM_VERS = 2.0"), OEMFormat::KVN);
  EXPECT_EQ(choose_notation(" \t\r\n<oem/>"), OEMFormat::XML);
  EXPECT_EQ(choose_notation("\xEF\xBB\xBF\xEF\xBB\xBF <oem/>"), OEMFormat::XML);
  // The literal is split because the C of CCSDS is a hexadecimal digit and would otherwise be read
  // as part of the \xBF escape.
  EXPECT_EQ(choose_notation("\xEF\xBB\xBF"
                            "CCSDS_OEM_VERS = 2.0"),
            OEMFormat::KVN);
  // The skipped blanks include Unicode ones such as U+2003, given here by its three UTF-8 bytes.
  EXPECT_EQ(choose_notation("\xE2\x80\x83<oem/>"), OEMFormat::XML);
  EXPECT_EQ(choose_notation(""), OEMFormat::KVN);
}

// Joins the lexer and the header reader and passes on whichever error comes first, so the header
// tests can work from plain text.
std::expected<NDMHeader, CcsdsError> header_from_kvn(const std::string& text, NdmKind kind) {
  auto lexed = lex_kvn(text);
  if (!lexed) return std::unexpected(lexed.error());
  // The lexed lines are destroyed on return, so the header has to own its strings and must not
  // keep views into them.
  return read_ndm_header(lexed->lines, kind);
}

TEST(NdmHeader, ReadsKvnAndRefuses) {
  auto header = header_from_kvn(
      "CCSDS_OEM_VERS = 3.0\nCOMMENT first\nCREATION_DATE = 2024-061T00:00:00\nORIGINATOR = ME\nCOMMENT second\n",
      NdmKind::OEM);
  ASSERT_TRUE(header) << failure(header);
  EXPECT_EQ(header->message_version, "3.0");
  // Comments are collected in order wherever they stand among the keywords.
  EXPECT_EQ(header->comments, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(header->creation_date, utc("2024-03-01T00:00:00"));
  EXPECT_EQ(header->originator, "ME");
  EXPECT_FALSE(header->message_id);
  auto old = header_from_kvn(
      "CCSDS_OMM_VERS = 1.0\nCREATION_DATE = 2024-01-01T00:00:00\nORIGINATOR = A\n"
      "CLASSIFICATION = secret\nMESSAGE_ID = M1\n",
      NdmKind::OMM);
  ASSERT_TRUE(old);
  // In KVN both optional fields are read even from a version 1.0 message; the limits by version
  // concern the XML writer.
  EXPECT_EQ(old->classification, "secret");
  EXPECT_EQ(old->message_id, "M1");
  // The version is compared as text, so 2.00 and 2 are refused although they equal 2.0 as numbers.
  // A bad creation date is reported under EPOCH, the label the epoch reader uses for every epoch.
  const std::vector<std::pair<std::string, std::string>> rejects = {
      {"CCSDS_OEM_VERS = 2.00\nCREATION_DATE = 2024-01-01T00:00:00\nORIGINATOR = A\n", "unsupported OEM version 2.00"},
      {"CCSDS_OEM_VERS = 2\nCREATION_DATE = 2024-01-01T00:00:00\nORIGINATOR = A\n", "unsupported OEM version 2"},
      {"CCSDS_OEM_VERS = 2.0\nCREATION_DATE = 2024-01-01T00:00:00\n",
       "missing required field ORIGINATOR in oem header block"},
      {"ORIGINATOR = A\n", "missing required field CCSDS_OEM_VERS in oem header block"},
      {"CCSDS_OEM_VERS = 2.0\nORIGINATOR = A\n", "missing required field CREATION_DATE in oem header block"},
      {"CCSDS_OEM_VERS = 2.0\nCREATION_DATE = 2024-01-01\nORIGINATOR = A\n",
       "invalid value 2024-01-01 for EPOCH: epoch must contain a date/time 'T' separator"},
  };
  for (const auto& [text, expected] : rejects) EXPECT_EQ(failure(header_from_kvn(text, NdmKind::OEM)), expected);
}

TEST(NdmHeader, XmlHeaderLinesAndRefusals) {
  // The version attribute is given twice on purpose: the first one is used, as the check for 2.0
  // shows.
  auto root = parse_xml_document(
      "<oem id=\"CCSDS_OEM_VERS\" version=\"2.0\" version=\"9\"><header><COMMENT>c</COMMENT>"
      "<CREATION_DATE>2024-01-01T00:00:00</CREATION_DATE><ORIGINATOR>O</ORIGINATOR></header></oem>");
  ASSERT_TRUE(root);
  // The root's version attribute is turned into a version line, so read_ndm_header can read both
  // notations without knowing which one it has.
  auto lines = header_lines_from_xml(*root, NdmKind::OEM);
  ASSERT_TRUE(lines);
  auto header = read_ndm_header(*lines, NdmKind::OEM);
  ASSERT_TRUE(header) << failure(header);
  EXPECT_EQ(header->message_version, "2.0");
  EXPECT_EQ(header->comments, std::vector<std::string>{"c"});
  // The version is required even where a header element is present, because without it no version
  // line could be made.
  auto unversioned = parse_xml_document("<omm><header/></omm>");
  EXPECT_EQ(failure(header_lines_from_xml(*unversioned, NdmKind::OMM)),
            "XML syntax error at offset 0: <omm> missing version attribute");
  auto headless = parse_xml_document("<oem version=\"2.0\"><body/></oem>");
  EXPECT_EQ(failure(header_lines_from_xml(*headless, NdmKind::OEM)),
            "XML syntax error at offset 0: OEM missing <header>");
}

// The fields are filled by position: comments, version, creation date, originator, message id,
// classification. The empty second comment and the quarter second are there to exercise the bare
// COMMENT line and the padding to .250.
NDMHeader sample_header(std::string version) {
  return NDMHeader{{"one", ""},
                   std::move(version),
                   *ModifiedJulianDate::parse_iso("2024-03-01T12:00:00.25", TimeSystem::TAI, ""),
                   "NORVANE",
                   "ID-1",
                   "restricted"};
}

TEST(NdmHeader, WritesKvnAndReadsItBack) {
  // Both kinds differ only in the version keyword, so one expected text serves for the two.
  for (NdmKind kind : {NdmKind::OEM, NdmKind::OMM}) {
    KvnWriter writer;
    write_ndm_header_kvn(writer, sample_header("2.0"), kind);
    const std::string text = *std::move(writer).finish();
    EXPECT_EQ(text, fmt::format("{} = 2.0\nCOMMENT one\nCOMMENT\nCREATION_DATE = 2024-03-01T12:00:00.250\n"
                                "ORIGINATOR = NORVANE\nMESSAGE_ID = ID-1\nCLASSIFICATION = restricted\n",
                                ndm_version_keyword(kind)));
    auto back = header_from_kvn(text, kind);
    ASSERT_TRUE(back);
    // The TAI clock fields come back as a UTC reading.
    EXPECT_EQ(back->creation_date, *ModifiedJulianDate::parse_iso("2024-03-01T12:00:00.25", TimeSystem::UTC, ""));
    EXPECT_EQ(back->classification, "restricted");
    EXPECT_EQ(back->comments, (std::vector<std::string>{"one", ""}));
  }
}

TEST(NdmHeader, WritesXmlWithClassificationWhereTheSchemaHasIt) {
  // The XML order differs from KVN: the classification comes before the creation date instead of
  // at the end.
  const std::string v3 = write_xml_document(ndm_root_element(sample_header("3.0"), NdmKind::OMM)).value();
  EXPECT_EQ(v3,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<omm id=\"CCSDS_OMM_VERS\" version=\"3.0\">\n  <header>\n"
            "    <COMMENT>one</COMMENT>\n    <COMMENT/>\n    <CLASSIFICATION>restricted</CLASSIFICATION>\n"
            "    <CREATION_DATE>2024-03-01T12:00:00.250</CREATION_DATE>\n    <ORIGINATOR>NORVANE</ORIGINATOR>\n"
            "    <MESSAGE_ID>ID-1</MESSAGE_ID>\n  </header>\n</omm>\n");
  auto root = parse_xml_document(v3);
  auto back = read_ndm_header(*header_lines_from_xml(*root, NdmKind::OMM), NdmKind::OMM);
  ASSERT_TRUE(back) << failure(back);
  EXPECT_EQ(back->classification, "restricted");
  // The same header as version 2.0 loses its classification and message id without an error, so it
  // does not read back equal.
  const std::string v2 = write_xml_document(ndm_root_element(sample_header("2.0"), NdmKind::OEM)).value();
  EXPECT_EQ(v2.find("CLASSIFICATION"), std::string::npos);
  // MESSAGE_ID entered the XML header with version 3.0 too: readers of 2.0 refuse the element.
  EXPECT_EQ(v2.find("MESSAGE_ID"), std::string::npos);
}

// ---- fuzzing ------------------------------------------------------------------------------

const char* const KVN_SAMPLE =
    "CCSDS_OEM_VERS = 2.0\nCOMMENT sample\nCREATION_DATE = 2024-061T00:00:00.5\nORIGINATOR = NORVANE\n"
    "MESSAGE_ID = x\nMETA_START\nOBJECT_NAME = SAT\nREF_FRAME = EME2000\nMETA_STOP\n"
    "2024-03-01T00:00:00 7000.0 0 0 0 7.5 0\nX = 1.0 [km]\nN = +7\n";

// The comment and the processing instruction behind the root give the edits somewhere to land
// outside the element tree.
std::string xml_sample() {
  return write_xml_document(ndm_root_element(sample_header("3.0"), NdmKind::OEM)).value() + "<!-- trailing --><?pi x?>";
}

// Random byte edits, insertions of the notation's own punctuation, deletions and truncations.
std::string mutate(std::string text, std::mt19937_64& rng) {
  // Control characters and the bytes of U+FFFE reach the readers' character checks.
  static const std::string alphabet = std::string("<>/='\"&;-[]T:.\n\r !?\xEF\xBB\xBF\xFF\xBE\x01\x0B\x1F\x7F\t") +
                                      std::string(1, '\0') + "COMMENTX_DDOT0123456789";
  // Between one and six edits, few enough that much of the sample usually survives and the deeper
  // readers are reached.
  const int edits = 1 + static_cast<int>(rng() % 6);
  // The check for an empty text is needed because a truncation at 0 or a deletion can empty it,
  // and the remainder by size() would then divide by zero.
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = rng() % text.size();
    switch (rng() % 5) {
      case 0:
        text[at] = alphabet[rng() % alphabet.size()];
        break;
      case 1:
        text.insert(at, 1, alphabet[rng() % alphabet.size()]);
        break;
      case 2:
        // Removes one to eight bytes; erase stops at the end of the string by itself, so no
        // clamping is needed.
        text.erase(at, 1 + rng() % 8);
        break;
      case 3:
        text.resize(at);
        break;
      default:
        // Copies up to 16 bytes from one place to another, which can repeat parts of keywords,
        // tags or line breaks. The piece is a separate string, so inserting it into its own source
        // is fine.
        text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 16));
        break;
    }
  }
  return text;
}

TEST(CcsdsFuzz, MutatedKvnEndsInAResultOrACleanError) {
  // With the seed fixed, the 4000 texts are the same from run to run.
  std::mt19937_64 rng(20261213);
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mutate(KVN_SAMPLE, rng);
    auto lexed = lex_kvn(text);
    if (!lexed) {
      EXPECT_FALSE(lexed.error().to_string().empty());
      continue;
    }
    // The header ends before META_START. If the edits destroyed that line, the whole message is
    // taken as the header.
    std::size_t header_end = 0;
    while (header_end < lexed->lines.size() && lexed->lines[header_end].text != "META_START") ++header_end;
    auto header = read_ndm_header(std::span(lexed->lines).first(header_end), NdmKind::OEM);
    if (!header) {
      EXPECT_FALSE(header.error().to_string().empty());
    } else {
      // What was read is either refused by the writer or written and read back the same.
      KvnWriter writer;
      write_ndm_header_kvn(writer, *header, NdmKind::OEM);
      auto written = std::move(writer).finish();
      if (!written) {
        // Text that cannot be carried is the only accepted reason for a refusal; any other message
        // fails the test.
        EXPECT_NE(written.error().to_string().find("text must not contain"), std::string::npos);
      } else {
        // Once the writer has accepted a header, its output must lex and read without error, so
        // these two steps are asserted and not skipped.
        auto again = lex_kvn(*written);
        ASSERT_TRUE(again) << *written;
        auto back = read_ndm_header(again->lines, NdmKind::OEM);
        ASSERT_TRUE(back) << *written;
        EXPECT_EQ(back->originator, header->originator);
        EXPECT_EQ(back->comments, header->comments);
        EXPECT_EQ(back->message_id, header->message_id);
      }
    }
    // A block with a duplicated keyword is refused and passed over. Otherwise the typed readers
    // run on every keyword with their results discarded: what matters is that they return,
    // whatever the value.
    if (auto block = KvnBlock::from_lines(lexed->lines)) {
      for (std::string_view keyword : block->keywords()) {
        (void)block->optional_number(keyword, "km");
        (void)block->optional_count(keyword);
        (void)parse_ccsds_epoch(block->find(keyword)->value, TimeSystem::UTC);
      }
    }
  }
}

TEST(CcsdsFuzz, MutatedXmlEndsInAResultOrACleanError) {
  std::mt19937_64 rng(13122026);
  const std::string sample = xml_sample();
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mutate(sample, rng);
    auto root = parse_xml_document(text);
    if (!root) {
      // Whatever the damage, a failed parse must carry the syntax variant of the error, since only
      // that one has an offset to check.
      const auto* syntax = std::get_if<CcsdsError::XmlSyntax>(&root.error().value);
      ASSERT_NE(syntax, nullptr);
      // The offset may equal the size, which is where an unexpected end of input is reported, but
      // it must not lie beyond it.
      EXPECT_LE(syntax->offset, text.size());
      continue;
    }
    // A document can parse and still lack the version or the header element; such a refusal is a
    // valid outcome here.
    if (auto lines = header_lines_from_xml(*root, NdmKind::OEM)) {
      auto header = read_ndm_header(*lines, NdmKind::OEM);
      if (header) {
        // What was read is either refused by the writer or writes and reads again.
        auto written = write_xml_document(ndm_root_element(*header, NdmKind::OEM));
        if (written) {
          // Only the parse is checked and not the fields, because the XML writer leaves some of
          // them out for older versions.
          EXPECT_TRUE(parse_xml_document(*written));
        } else {
          EXPECT_NE(written.error().to_string().find("text must not contain"), std::string::npos);
        }
      }
    }
  }
}

}  // namespace
}  // namespace nv
