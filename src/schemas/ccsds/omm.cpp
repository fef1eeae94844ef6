/*
 * Reads an orbit mean-elements message from KVN or XML text, writes it back in either notation,
 * and converts it to and from a two-line element set. Both readers reduce their input to one flat
 * list of lines, and from_lines checks and builds the record from that list. Both writers start
 * from write_sections, which settles keyword order and number texts once, so they differ just in
 * wrapping. Angles are radians in the record and degrees in the text, and angle_text and
 * from_lines must use the same conversion factor for values to survive a round trip. Failures
 * travel as CcsdsError values through NV_OMM_TRY.
 */
#include "schemas/ccsds/omm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/parse.hpp"
#include "enums/enum_traits.hpp"
#include "elements/tle/mean_elements.hpp"
#include "elements/tle/parser.hpp"

namespace nv {
namespace {

using constants::DEG_TO_RAD;
using constants::RAD_TO_DEG;

constexpr std::string_view HEADER_BLOCK = "omm header";
// The metadata, data, TLE and covariance names serve as labels in missing-field errors. Lookup
// runs over one index for the whole message, so a label does not restrict where a keyword may
// stand.
constexpr std::string_view METADATA_BLOCK = "omm metadata";
constexpr std::string_view DATA_BLOCK = "omm data";
constexpr std::string_view TLE_BLOCK = "omm tle parameters";
constexpr std::string_view COVARIANCE_BLOCK = "omm covariance";
// from_xml puts this prefix in front of the parameter attribute and to_xml_element takes it off
// again, so both must use the same text.
constexpr std::string_view USER_DEFINED_PREFIX = "USER_DEFINED_";

// Expands to several statements and declares var and var_result in the enclosing scope. It
// therefore needs a braced body inside loops and branches, a fresh name per scope, and a function
// returning a std::expected whose error type accepts the one from expr.
#define NV_OMM_TRY(var, expr)                                                 \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

// Changes a to z alone, without the locale, so bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A plain range test accepts a negative char, for which std::isdigit would be undefined.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The offending value comes first and the keyword second. Both are text, so swapped arguments
// would often compile and give a misleading message.
CcsdsError invalid(std::string value, std::string_view keyword, std::string reason) {
  return CcsdsError::InvalidValue{std::move(value), std::string(keyword), std::move(reason)};
}

// Any of these keywords ends the header: comments after it belong to the metadata.
bool is_metadata_keyword(std::string_view keyword) {
  return keyword == "OBJECT_NAME" || keyword == "OBJECT_ID" || keyword == "CENTER_NAME" || keyword == "REF_FRAME" ||
         keyword == "TIME_SYSTEM" || keyword == "MEAN_ELEMENT_THEORY";
}

// from_lines calls this once EPHEMERIS_TYPE or NORAD_CAT_ID is present. From then on NORAD_CAT_ID
// is mandatory, while the other keywords fall back to a default or stay empty.
std::expected<OMMTLEParameters, CcsdsError> read_tle_parameters(const KvnBlock& block) {
  OMMTLEParameters tle;
  if (auto code = block.optional_text("CLASSIFICATION_TYPE")) {
    // A spelled-out word ("Unclassified") is read by its first letter.
    const std::string_view trimmed = trim_unicode(*code);
    // Just the first character reaches the parser, but an error quotes the value as it was
    // written.
    auto classification = parse_classification_code(trimmed.substr(0, trimmed.empty() ? 0 : 1));
    if (!classification)
      return std::unexpected(invalid(*code, "CLASSIFICATION_TYPE", classification.error().message()));
    tle.classification = *classification;
  }
  NV_OMM_TRY(ephemeris_type, block.optional_count("EPHEMERIS_TYPE"));
  // The field is one byte wide; a larger count would otherwise wrap to another valid type.
  if (ephemeris_type && *ephemeris_type > 255)
    return std::unexpected(invalid(std::string(block.find("EPHEMERIS_TYPE")->value), "EPHEMERIS_TYPE",
                                   "ephemeris type must be at most 255"));
  // The cast cannot lose bits after the check above; without it, 260 would become 4, which to_tle
  // takes as a supported type. An absent keyword gives 0.
  tle.ephemeris_type = static_cast<std::uint8_t>(ephemeris_type.value_or(0));
  // This call is here for its missing-field error, which names the TLE block. The text is dropped,
  // and the number is parsed by optional_count below.
  NV_OMM_TRY(norad_text, block.required_text("NORAD_CAT_ID", TLE_BLOCK));
  (void)norad_text;
  NV_OMM_TRY(norad, block.optional_count("NORAD_CAT_ID"));
  tle.norad_cat_id = norad.value_or(0);
  // The pairs point into tle, so the loop fills its fields directly. An absent count becomes 0 and
  // cannot be told from a written 0 afterwards.
  for (auto [keyword, slot] :
       {std::pair{"ELEMENT_SET_NO", &tle.element_set_no}, std::pair{"REV_AT_EPOCH", &tle.rev_at_epoch}}) {
    NV_OMM_TRY(count, block.optional_count(keyword));
    *slot = count.value_or(0);
  }
  // The record keeps this value as a plain double, so it passes through a local optional to share
  // the table below and then defaults to 0.0. The other four stay empty when absent, and the
  // writer leaves them out.
  std::optional<double> mean_motion_dot;
  const std::pair<std::string_view, std::optional<double>*> numbers[] = {{"BSTAR", &tle.bstar},
                                                                         {"BTERM", &tle.bterm},
                                                                         {"MEAN_MOTION_DOT", &mean_motion_dot},
                                                                         {"MEAN_MOTION_DDOT", &tle.mean_motion_ddot},
                                                                         {"AGOM", &tle.agom}};
  for (const auto& [keyword, slot] : numbers) {
    NV_OMM_TRY(number, block.optional_number(keyword));
    *slot = number;
  }
  tle.mean_motion_dot = mean_motion_dot.value_or(0.0);
  return tle;
}

// Appends the leaf children of `element` as lines viewing them.
void append_children(std::vector<KvnLine>& lines, const XmlElement* element) {
  // A null element stands for an optional section that is not there and adds no lines. The lines
  // view the element's text, so the XML tree must outlive them.
  if (element == nullptr) return;
  for (const XmlElement& child : element->children) lines.push_back(child.as_kvn_line());
}

CcsdsError xml_structure(std::string message) { return CcsdsError::XmlSyntax{0, std::move(message)}; }

// Gives the COV_REF_FRAME text for a covariance, or an error where the writer has no name for its
// frame. Equinoctial covariances are refused before the inertial frame is looked at.
std::expected<std::string, CcsdsError> covariance_frame_name(const CovarianceType& type) {
  if (type == CovarianceType::relative()) return "RTN";
  if (type == CovarianceType::equinoctial()) return std::unexpected(CcsdsError::UnsupportedFrame{"EQUINOCTIAL"});
  // A type without an inertial frame falls back to RIC, which is not among the cases below and so
  // ends in the unsupported-frame error.
  const ReferenceFrame frame = type.inertial_frame().value_or(ReferenceFrame::RIC);
  switch (frame) {
    case ReferenceFrame::TEME:
    case ReferenceFrame::J2000:
    case ReferenceFrame::GCRS:
      // The optional is dereferenced unchecked, so a frame may be added to these cases only if
      // reference_frame_ccsds_name has a name for it.
      return std::string(*reference_frame_ccsds_name(frame));
    default:
      return std::unexpected(CcsdsError::UnsupportedFrame{std::string(reference_frame_name(frame))});
  }
}

// One written keyword: its value text and, where the message gives them, its units.
struct Field {
  // A view that owns nothing: write_sections fills it from string literals and
  // OMM_COVARIANCE_KEYWORDS, which live as long as the program. Keywords built at run time would
  // dangle here.
  std::string_view keyword;
  std::string text;
  std::optional<std::string_view> units;
};

// The parts of the message after the header, in writing order, with the number texts both
// notations share. Non-finite numbers are noted in `numbers` for the caller to refuse.
struct Sections {
  std::vector<Field> metadata;
  std::vector<Field> mean_elements;
  // Stays empty when the record has no TLE parameters, as covariance does without a matrix. The
  // KVN writer then writes nothing for it, while the XML writer tests the record itself to avoid
  // an empty element.
  std::vector<Field> tle_parameters;
  std::vector<Field> covariance;
};

std::string count_text(std::uint32_t value) { return std::to_string(value); }

// An angle kept in radians, written in degrees with eight decimals when they read back to it
// (every angle of a two-line set does), else with the digits of the degree value nearest it that
// reads back to exactly the same radians. The reader multiplies the degrees by DEG_TO_RAD.
std::string angle_text(std::string_view keyword, double radians, FiniteCheck& numbers) {
  const double degrees = radians * RAD_TO_DEG;
  // Goes through numbers so that a non-finite angle is noted under its keyword; the early return
  // below then skips the search for it.
  std::string text = numbers.fixed(keyword, degrees, 8);
  // An angle read from 51.6416 deg prints as 51.64160000, which parses to the same double and so
  // gives the same radians. Text that fails to parse becomes NAN, which equals nothing, and the
  // search below takes over.
  if (!std::isfinite(degrees) || parse_double(text).value_or(NAN) * DEG_TO_RAD == radians) return text;
  // Converting to degrees and back rounds twice, so the computed degree value may miss the
  // original radians by a bit. The search walks outward through neighbouring doubles to find one
  // that hits them.
  double below = degrees, above = degrees;
  for (int step = 0; step < 8; ++step) {
    // Step 0 tries the computed value itself, and later steps reach up to seven doubles away on
    // each side, the upper one first. Nearest-first order keeps the written angle closest to the
    // true degree value.
    for (double candidate : {above, below})
      if (candidate * DEG_TO_RAD == radians) return format_ccsds_fixed_exact(candidate, 8);
    below = std::nextafter(below, -INFINITY);
    above = std::nextafter(above, INFINITY);
  }
  // No neighbour multiplies back to the same radians, so the computed degree value is written and
  // the angle read back differs slightly.
  return format_ccsds_fixed_exact(degrees, 8);
}

// Non-finite numbers do not make this fail. They are recorded in numbers, and the caller must look
// there after a successful return, as to_xml_element does.
std::expected<Sections, CcsdsError> write_sections(const OMM& omm, FiniteCheck& numbers) {
  Sections s;
  const OMMMetadata& meta = omm.metadata;
  // A frame without a CCSDS name ends the writing here, before either writer has put out anything.
  NV_OMM_TRY(frame, reference_frame_ccsds_name(meta.reference_frame));
  s.metadata = {{"OBJECT_NAME", meta.object_name, {}},
                {"OBJECT_ID", meta.object_id, {}},
                {"CENTER_NAME", meta.center_name, {}},
                {"REF_FRAME", std::string(frame), {}},
                {"TIME_SYSTEM", std::string(time_system_name(meta.time_system)), {}},
                {"MEAN_ELEMENT_THEORY", std::string(enum_name(meta.mean_element_theory)), {}}};

  const OMMMeanElements& el = omm.mean_elements;
  auto& m = s.mean_elements;
  // The epoch text is in the metadata's time system, which the reader likewise applies when it
  // parses EPOCH.
  m.push_back({"EPOCH", format_ccsds_epoch(el.epoch, meta.time_system), {}});
  // Fixed formats where they keep every digit (values of two-line sets), more digits where not:
  // each number reads back as it was.
  if (el.semi_major_axis)
    m.push_back({"SEMI_MAJOR_AXIS", numbers.fixed_exact("SEMI_MAJOR_AXIS", *el.semi_major_axis, 6), "km"});
  if (el.mean_motion) m.push_back({"MEAN_MOTION", numbers.fixed_exact("MEAN_MOTION", *el.mean_motion, 8), "rev/day"});
  m.push_back({"ECCENTRICITY", numbers.fixed_exact("ECCENTRICITY", el.eccentricity, 8), {}});
  const std::pair<std::string_view, double> angles[] = {{"INCLINATION", el.inclination},
                                                        {"RA_OF_ASC_NODE", el.ascending_node},
                                                        {"ARG_OF_PERICENTER", el.argument_of_periapsis},
                                                        {"MEAN_ANOMALY", el.mean_anomaly}};
  for (const auto& [keyword, radians] : angles) m.push_back({keyword, angle_text(keyword, radians, numbers), "deg"});
  if (el.gm) m.push_back({"GM", numbers.fixed_exact("GM", *el.gm, 8), "km**3/s**2"});

  if (const auto& tle = omm.tle_parameters) {
    auto& t = s.tle_parameters;
    t.push_back({"EPHEMERIS_TYPE", count_text(tle->ephemeris_type), {}});
    // One letter is enough, because read_tle_parameters looks at the first letter alone.
    t.push_back({"CLASSIFICATION_TYPE", std::string(1, enum_name(tle->classification).front()), {}});
    t.push_back({"NORAD_CAT_ID", count_text(tle->norad_cat_id), {}});
    t.push_back({"ELEMENT_SET_NO", count_text(tle->element_set_no), {}});
    t.push_back({"REV_AT_EPOCH", count_text(tle->rev_at_epoch), {}});
    if (tle->bstar) t.push_back({"BSTAR", numbers.round_trip("BSTAR", *tle->bstar), "1/ER"});
    if (tle->bterm) t.push_back({"BTERM", numbers.round_trip("BTERM", *tle->bterm), "m**2/kg"});
    // Written even when it is 0, since the record cannot tell an absent value from zero; its
    // optional neighbours appear just when set.
    t.push_back({"MEAN_MOTION_DOT", numbers.round_trip("MEAN_MOTION_DOT", tle->mean_motion_dot), "rev/day**2"});
    if (tle->mean_motion_ddot)
      t.push_back({"MEAN_MOTION_DDOT", numbers.round_trip("MEAN_MOTION_DDOT", *tle->mean_motion_ddot), "rev/day**3"});
    if (tle->agom) t.push_back({"AGOM", numbers.round_trip("AGOM", *tle->agom), "m**2/kg"});
  }

  if (const auto& cov = omm.covariance) {
    NV_OMM_TRY(cov_frame, covariance_frame_name(cov->covariance_type()));
    NV_OMM_TRY(entries, covariance_lower_triangle(cov->matrix()));
    s.covariance.push_back({"COV_REF_FRAME", std::move(cov_frame), {}});
    // Entries and keywords are matched by index, both by rows of the lower triangle. Counting from
    // 0, row 4, column 2 is entry 4*5/2 + 2 = 12, which is CY_DOT_Z.
    for (std::size_t i = 0; i < entries.size(); ++i)
      s.covariance.push_back(
          {OMM_COVARIANCE_KEYWORDS[i], numbers.round_trip(OMM_COVARIANCE_KEYWORDS[i], entries[i]), {}});
  }
  return s;
}

// A null comments pointer marks a section written without comments. Where they are given, they
// precede the fields.
XmlElement section_element(std::string name, const std::vector<std::string>* comments,
                           const std::vector<Field>& fields) {
  XmlElement element{std::move(name), {}, {}, {}};
  if (comments != nullptr)
    for (const std::string& comment : *comments) element.children.push_back(XmlElement::leaf("COMMENT", comment));
  for (const Field& field : fields)
    element.children.push_back(XmlElement::leaf(std::string(field.keyword), field.text,
                                                field.units ? std::optional<std::string>(*field.units) : std::nullopt));
  return element;
}

}  // namespace

std::expected<MeanElementTheory, CcsdsError> parse_mean_element_theory(std::string_view text) {
  // Matching uses the trimmed upper-case copy, but the error below returns the text as it was
  // given.
  const std::string name = upper_ascii(trim_unicode(text));
  if (name == "SGP4" || name == "SGP/SGP4") return MeanElementTheory::SGP4;
  if (name == "SGP4-XP" || name == "SGP4XP") return MeanElementTheory::SGP4XP;
  return std::unexpected(CcsdsError::UnsupportedTheory{std::string(text)});
}

std::string designator_from_object_id(std::string_view object_id) {
  const std::size_t dash = object_id.find('-');
  // The dash test comes first and guarantees at least five characters, which keeps begin() + 4 and
  // substr(5) within the text. The century is dropped, so years 1957 to 2056 are the ones
  // object_id_from_designator can restore.
  if (dash == 4 && std::all_of(object_id.begin(), object_id.begin() + 4, is_digit))
    return std::string(object_id.substr(2, 2)) + std::string(object_id.substr(5));
  return std::string(trim_unicode(object_id));
}

std::string object_id_from_designator(std::string_view designator) {
  const std::string_view trimmed = trim_unicode(designator);
  if (trimmed.size() > 2 && is_digit(trimmed[0]) && is_digit(trimmed[1])) {
    // For "24001A" this gives 2*10 + 4 = 24, hence year 2024 and "2024-001A"; 56 gives 2056 and 57
    // gives 1957.
    const int yy = (trimmed[0] - '0') * 10 + (trimmed[1] - '0');
    // The two-digit years of the catalogue start with the first launch in 1957.
    const int year = yy <= 56 ? 2000 + yy : 1900 + yy;
    return fmt::format("{}-{}", year, trimmed.substr(2));
  }
  return std::string(trimmed);
}

// The content alone decides the notation. from_file comes through here too, so a file's extension
// has no influence.
std::expected<OMM, CcsdsError> OMM::from_str_any(std::string_view text) {
  return choose_notation(text) == OEMFormat::XML ? from_xml(text) : from_kvn(text);
}

std::expected<OMM, CcsdsError> OMM::from_kvn(std::string_view text) {
  // The named local keeps the line list alive while from_lines reads its span.
  NV_OMM_TRY(lexed, lex_kvn(text));
  return from_lines(lexed.lines);
}

// Flattens the tree into the order a KVN message has: header, metadata between markers, then the
// data sections. A missing body, segment, metadata or data element is an error here, while a
// missing meanElements adds no lines and shows up in from_lines as a missing EPOCH.
std::expected<OMM, CcsdsError> OMM::from_xml(std::string_view text) {
  NV_OMM_TRY(root, parse_xml_document(text));
  NV_OMM_TRY(lines, header_lines_from_xml(root, NdmKind::OMM));
  const XmlElement* body = root.child("body");
  const XmlElement* segment = body != nullptr ? body->child("segment") : nullptr;
  if (segment == nullptr) return std::unexpected(xml_structure("OMM missing <body>/<segment>"));
  const XmlElement* metadata = segment->child("metadata");
  if (metadata == nullptr) return std::unexpected(xml_structure("OMM segment missing <metadata>"));
  // The marker is needed although XML has none: from_lines ends the header at it. Without it, a
  // COMMENT standing before the first metadata keyword would be filed with the header comments.
  lines.push_back(KvnLine::bare("META_START", 0));
  append_children(lines, metadata);
  lines.push_back(KvnLine::bare("META_STOP", 0));
  const XmlElement* data = segment->child("data");
  if (data == nullptr) return std::unexpected(xml_structure("OMM segment missing <data>"));
  append_children(lines, data->child("meanElements"));
  append_children(lines, data->child("tleParameters"));
  append_children(lines, data->child("covarianceMatrix"));
  // A deque keeps its elements in place when it grows at the end. A vector would move the strings
  // on growth and could leave earlier lines viewing freed memory.
  std::deque<std::string> keywords;  // the lines view these
  if (const XmlElement* user = data->child("userDefinedParameters")) {
    for (const XmlElement& parameter : user->children) {
      // Children with another name, comments among them, are skipped without an error.
      if (parameter.name != "USER_DEFINED") continue;
      const auto name = parameter.attribute("parameter");
      if (!name) return std::unexpected(user_defined_missing_parameter());
      // A parameter attribute of "FOO" becomes the keyword USER_DEFINED_FOO, the form a KVN
      // message uses.
      keywords.push_back(std::string(USER_DEFINED_PREFIX) + std::string(*name));
      lines.push_back(KvnLine::key_value(keywords.back(), parameter.text, std::nullopt, 0));
    }
  }
  return from_lines(lines);
}

std::expected<OMM, CcsdsError> OMM::from_file(const std::string& path) {
  NV_OMM_TRY(text, read_message_file(path));
  return from_str_any(text);
}

// Works in passes: reject stray bare lines, sort the comments, index the keywords, then read the
// fields in a fixed order. That order decides which error is reported when several apply.
std::expected<OMM, CcsdsError> OMM::from_lines(std::span<const KvnLine> lines) {
  // Runs before the rest so that a malformed line is reported with its own number and not as a
  // keyword missing later.
  for (const KvnLine& line : lines)
    if (line.is_bare() && !is_structural_marker(line.text))
      return std::unexpected(CcsdsError::KvnSyntax{
          line.line_number, "expected 'KEY = value', a COMMENT, or a structural marker", std::string(line.text)});

  OMM omm;
  std::vector<std::string> header_comments;
  bool in_header = true;
  // The flag never turns back on, so comments among the data keywords also land in the metadata.
  // Without META_START the header lasts until the first metadata keyword, and a comment just
  // before OBJECT_NAME counts as a header comment.
  for (const KvnLine& line : lines) {
    if ((line.is_key_value() && is_metadata_keyword(line.keyword)) || (line.is_bare() && line.text == "META_START"))
      in_header = false;
    if (line.is_comment()) (in_header ? header_comments : omm.metadata.comments).emplace_back(line.text);
  }

  NV_OMM_TRY(block, KvnBlock::from_lines(lines));
  NV_OMM_TRY(header, read_ndm_header(block, std::move(header_comments), NdmKind::OMM));
  omm.header = std::move(header);

  OMMMetadata& meta = omm.metadata;
  NV_OMM_TRY(object_name, block.required_text("OBJECT_NAME", METADATA_BLOCK));
  meta.object_name = std::move(object_name);
  NV_OMM_TRY(object_id, block.required_text("OBJECT_ID", METADATA_BLOCK));
  meta.object_id = std::move(object_id);
  NV_OMM_TRY(center, block.required_text("CENTER_NAME", METADATA_BLOCK));
  meta.center_name = std::move(center);
  NV_OMM_TRY(frame_text, block.required_text("REF_FRAME", METADATA_BLOCK));
  NV_OMM_TRY(frame, parse_reference_frame(frame_text));
  meta.reference_frame = frame;
  // Must be read before EPOCH, whose text is interpreted in this time system.
  NV_OMM_TRY(system_text, block.required_text("TIME_SYSTEM", METADATA_BLOCK));
  NV_OMM_TRY(system, parse_time_system(system_text));
  meta.time_system = system;
  NV_OMM_TRY(theory_text, block.required_text("MEAN_ELEMENT_THEORY", METADATA_BLOCK));
  NV_OMM_TRY(theory, parse_mean_element_theory(theory_text));
  meta.mean_element_theory = theory;

  OMMMeanElements& el = omm.mean_elements;
  NV_OMM_TRY(epoch_text, block.required_text("EPOCH", DATA_BLOCK));
  NV_OMM_TRY(epoch, parse_ccsds_epoch(epoch_text, meta.time_system));
  el.epoch = epoch;
  NV_OMM_TRY(mean_motion, block.optional_number("MEAN_MOTION", "rev/day"));
  NV_OMM_TRY(semi_major_axis, block.optional_number("SEMI_MAJOR_AXIS", "km"));
  // The two describe the same quantity, so a message giving both is refused even if they agree.
  // One giving neither is reported as lacking MEAN_MOTION.
  if (mean_motion && semi_major_axis)
    return std::unexpected(
        invalid("<both present>", "MEAN_MOTION", "give exactly one of MEAN_MOTION or SEMI_MAJOR_AXIS"));
  if (mean_motion && *mean_motion <= 0.0)
    return std::unexpected(invalid(format_display(*mean_motion), "MEAN_MOTION", "mean motion must be positive"));
  if (!mean_motion && !semi_major_axis)
    return std::unexpected(CcsdsError::MissingField{"MEAN_MOTION", std::string(DATA_BLOCK)});
  el.mean_motion = mean_motion;
  el.semi_major_axis = semi_major_axis;
  NV_OMM_TRY(eccentricity, block.required_number("ECCENTRICITY", DATA_BLOCK));
  // The negated form also refuses NaN, for which both comparisons are false. 0 is accepted and 1
  // is not.
  if (!(eccentricity >= 0.0 && eccentricity < 1.0))
    return std::unexpected(invalid(format_display(eccentricity), "ECCENTRICITY", "eccentricity must be in [0, 1)"));
  el.eccentricity = eccentricity;
  // Slots and keywords are paired by index. INCLINATION must stay first, because the range check
  // in the loop applies to index 0.
  double* angles[] = {&el.inclination, &el.ascending_node, &el.argument_of_periapsis, &el.mean_anomaly};
  constexpr std::string_view angle_keywords[] = {"INCLINATION", "RA_OF_ASC_NODE", "ARG_OF_PERICENTER", "MEAN_ANOMALY"};
  for (std::size_t i = 0; i < 4; ++i) {
    // Degrees become radians by multiplying with DEG_TO_RAD, the same operation angle_text tests
    // its candidates with. Another formula, such as dividing by RAD_TO_DEG, could round
    // differently and break exact round trips.
    NV_OMM_TRY(degrees, block.required_number(angle_keywords[i], DATA_BLOCK, "deg"));
    // As the element-set readers: no orbit has another inclination, and an element set holding
    // one could not be written as two lines.
    if (i == 0 && !(degrees >= 0.0 && degrees <= 180.0))
      return std::unexpected(invalid(format_display(degrees), "INCLINATION", "inclination must be in [0, 180] deg"));
    *angles[i] = degrees * DEG_TO_RAD;
  }
  NV_OMM_TRY(gm, block.optional_number("GM"));
  el.gm = gm;

  // Either keyword announces the TLE parameters. A message holding BSTAR but neither of these two
  // leaves tle_parameters empty, and to_tle then refuses it.
  if (block.contains("EPHEMERIS_TYPE") || block.contains("NORAD_CAT_ID")) {
    NV_OMM_TRY(tle, read_tle_parameters(block));
    omm.tle_parameters = tle;
  }
  NV_OMM_TRY(covariance, read_covariance(block));
  omm.covariance = covariance;
  omm.user_defined = block.user_defined();
  return omm;
}

std::expected<std::optional<CovarianceMatrix>, CcsdsError> OMM::read_covariance(const KvnBlock& block) {
  const auto frame_text = block.optional_text("COV_REF_FRAME");
  // COV_REF_FRAME switches the whole section on. Without it, covariance entries in the message are
  // not looked at and raise no error.
  if (!frame_text) return std::nullopt;
  NV_OMM_TRY(type, parse_covariance_frame(*frame_text));
  std::array<double, 21> values{};
  // The keyword order is the triangle's row order, so index 2 reads CY_Y, the second diagonal
  // entry.
  for (std::size_t i = 0; i < values.size(); ++i) {
    NV_OMM_TRY(value, block.required_number(OMM_COVARIANCE_KEYWORDS[i], COVARIANCE_BLOCK));
    values[i] = value;
  }
  // The values and the frame type are combined here, and a refusal by this call fails the whole
  // message.
  NV_OMM_TRY(covariance, covariance_from_lower_triangle(values, type));
  return covariance;
}

std::expected<std::string, CcsdsError> OMM::to_kvn() const {
  KvnWriter writer;
  // The sections are prepared before the header is written and note non-finite numbers in the
  // writer's own check. No test follows here, so reporting them is left to finish().
  NV_OMM_TRY(sections, write_sections(*this, writer.numbers()));
  write_ndm_header_kvn(writer, header, NdmKind::OMM);
  const auto write_fields = [&writer](const std::vector<Field>& fields) {
    // A field with units is written as, for example, "51.64160000 [deg]", and one without units as
    // its bare text.
    for (const Field& field : fields)
      writer.text(field.keyword, field.units ? fmt::format("{} [{}]", field.text, *field.units) : field.text);
  };
  writer.raw("META_START");
  // Comments follow META_START so that from_lines returns them to the metadata and not to the
  // header.
  for (const std::string& comment : metadata.comments) writer.comment(comment);
  write_fields(sections.metadata);
  writer.raw("META_STOP");
  write_fields(sections.mean_elements);
  write_fields(sections.tle_parameters);
  write_fields(sections.covariance);
  // Keywords already carry USER_DEFINED_ in the record, so they are written as they stand.
  for (const auto& [keyword, value] : user_defined) writer.text(keyword, value);
  return std::move(writer).finish();
}

std::expected<XmlElement, CcsdsError> OMM::to_xml_element() const {
  FiniteCheck numbers;
  NV_OMM_TRY(sections, write_sections(*this, numbers));
  // write_sections succeeds even with a non-finite number, so this test must come before the texts
  // are put into the tree.
  if (numbers.error()) return std::unexpected(*numbers.error());
  XmlElement data{"data", {}, {}, {}};
  data.children.push_back(section_element("meanElements", nullptr, sections.mean_elements));
  if (tle_parameters) data.children.push_back(section_element("tleParameters", nullptr, sections.tle_parameters));
  if (covariance) data.children.push_back(section_element("covarianceMatrix", nullptr, sections.covariance));
  if (!user_defined.empty()) {
    XmlElement user{"userDefinedParameters", {}, {}, {}};
    for (const auto& [keyword, value] : user_defined) {
      std::string_view parameter = keyword;
      // USER_DEFINED_FOO becomes parameter="FOO". The prefix stays when nothing follows it, so
      // stripping cannot produce an empty name.
      if (parameter.size() > USER_DEFINED_PREFIX.size() && parameter.starts_with(USER_DEFINED_PREFIX))
        parameter.remove_prefix(USER_DEFINED_PREFIX.size());
      XmlElement element = XmlElement::leaf("USER_DEFINED", value);
      element.attributes.emplace_back("parameter", std::string(parameter));
      user.children.push_back(std::move(element));
    }
    data.children.push_back(std::move(user));
  }
  // The tree is built from the inside out because finished elements are moved into their parents.
  // A child added to data after its move would be lost.
  XmlElement segment{"segment", {}, {}, {}};
  segment.children.push_back(section_element("metadata", &metadata.comments, sections.metadata));
  segment.children.push_back(std::move(data));
  XmlElement body{"body", {}, {}, {}};
  body.children.push_back(std::move(segment));
  XmlElement root = ndm_root_element(header, NdmKind::OMM);
  root.children.push_back(std::move(body));
  return root;
}

std::expected<std::string, CcsdsError> OMM::to_xml() const {
  NV_OMM_TRY(root, to_xml_element());
  return write_xml_document(root);
}

// Converts without changing frame, centre or time system, so a record not already in the element
// set's own is refused. The checks run before a TLE is built.
std::expected<TLE, CcsdsError> OMM::to_tle() const {
  if (!tle_parameters) return std::unexpected(CcsdsError::MissingField{"NORAD_CAT_ID", std::string(TLE_BLOCK)});
  // Case is ignored here, so "Earth" passes; the error quotes the name as the record holds it.
  if (upper_ascii(metadata.center_name) != "EARTH")
    return std::unexpected(CcsdsError::UnsupportedCenter{metadata.center_name});
  if (metadata.reference_frame != ReferenceFrame::TEME)
    return std::unexpected(CcsdsError::UnsupportedFrame{std::string(reference_frame_name(metadata.reference_frame))});
  if (metadata.time_system != TimeSystem::UTC)
    return std::unexpected(CcsdsError::UnsupportedTimeSystem{std::string(time_system_name(metadata.time_system))});
  if (!mean_elements.mean_motion)
    return std::unexpected(
        invalid("<absent>", "MEAN_MOTION", "to_tle requires MEAN_MOTION; semi-major-axis-only OMM is unsupported"));
  const OMMTLEParameters& p = *tle_parameters;
  KeplerianType type;
  // The ephemeris type fixes the kind of mean elements, which in turn selects the gravitational
  // parameter below. The switch must therefore come before the semi-major axis is computed.
  switch (p.ephemeris_type) {
    case 0:
      type = KeplerianType::MeanKozaiGP;
      break;
    case 2:
      type = KeplerianType::MeanBrouwerGP;
      break;
    case 4:
      type = KeplerianType::MeanBrouwerXP;
      break;
    default:
      return std::unexpected(
          invalid(std::to_string(p.ephemeris_type), "EPHEMERIS_TYPE", "to_tle supports ephemeris types 0, 2, and 4"));
  }
  // The element set takes the mean motions its lines hold; beyond them a message's value is no
  // orbit (1e300 rev/day gives a semi-major axis of 0).
  if (!tle_mean_motion_fits_field(*mean_elements.mean_motion))
    return std::unexpected(invalid(format_display(*mean_elements.mean_motion), "MEAN_MOTION",
                                   fmt::format("mean motion is outside {}", TLE_MEAN_MOTION_RANGE)));
  const double mu = earth_constants_mu(type);
  // Revolutions per day to radians per second: 15.5 rev/day gives about 0.001127 rad/s.
  const double n = *mean_elements.mean_motion * TWO_PI / 86400.0;
  auto a = semi_major_axis_from_mean_motion_km(n, mu);
  if (!a)
    return std::unexpected(invalid(format_display(*mean_elements.mean_motion), "MEAN_MOTION", a.error().message()));

  TLE tle;
  // The theory, not the ephemeris type, decides which drag terms are taken. b_term holds BTERM for
  // SGP4-XP and BSTAR otherwise; absent terms become 0.
  if (metadata.mean_element_theory == MeanElementTheory::SGP4XP) {
    tle.force_terms.b_term = p.bterm.value_or(0.0);
    tle.force_terms.agom = p.agom.value_or(0.0);
  } else {
    tle.force_terms.b_term = p.bstar.value_or(0.0);
    tle.force_terms.mean_motion_dot_dot = p.mean_motion_ddot.value_or(0.0);
  }
  tle.force_terms.mean_motion_dot = p.mean_motion_dot;
  tle.id = std::to_string(p.norad_cat_id);
  tle.name = metadata.object_name;
  tle.international_designator = designator_from_object_id(metadata.object_id);
  tle.satellite_number = p.norad_cat_id;
  tle.element_set_number = p.element_set_no;
  tle.revolution_number = p.rev_at_epoch;
  tle.classification = p.classification;
  tle.ephemeris_type = p.ephemeris_type;
  tle.mean_elements.epoch = mean_elements.epoch;
  // Values are assigned by position: semi-major axis in km, eccentricity, then four angles that
  // are already in radians. Swapping two of them would still compile.
  tle.mean_elements.elements = {*a,
                                mean_elements.eccentricity,
                                mean_elements.inclination,
                                mean_elements.ascending_node,
                                mean_elements.argument_of_periapsis,
                                mean_elements.mean_anomaly};
  // Must be the same mu the semi-major axis was derived with, or the mean motion implied by the
  // set would change.
  tle.mean_elements.mu = mu;
  tle.mean_elements.keplerian_type = type;
  return tle;
}

// The reverse of to_tle. It has no error path and does not check the element set's values.
OMM OMM::from_tle(const TLE& tle, const NDMHeader& header) {
  OMM omm;
  omm.header = header;
  // A set without a name takes its satellite number as the object name, so OBJECT_NAME has a
  // value.
  omm.metadata.object_name = tle.name.value_or(std::to_string(tle.satellite_number));
  omm.metadata.object_id = object_id_from_designator(tle.international_designator);
  omm.metadata.center_name = "EARTH";
  omm.metadata.reference_frame = ReferenceFrame::TEME;
  omm.metadata.time_system = TimeSystem::UTC;
  // Type 4 is the one taken as SGP4-XP. Other types, 2 included, are labelled SGP4, and the type
  // itself is kept in the TLE parameters.
  const bool extended = tle.ephemeris_type == 4;
  omm.metadata.mean_element_theory = extended ? MeanElementTheory::SGP4XP : MeanElementTheory::SGP4;

  const KeplerianElements& k = tle.mean_elements.elements;
  omm.mean_elements.epoch = tle.mean_elements.epoch;
  // The semi-major axis is left empty on purpose: from_lines refuses a message that gives both.
  omm.mean_elements.mean_motion = tle.mean_motion();
  omm.mean_elements.eccentricity = k.eccentricity;
  omm.mean_elements.inclination = k.inclination;
  omm.mean_elements.ascending_node = k.ascending_node;
  omm.mean_elements.argument_of_periapsis = k.argument_of_periapsis;
  omm.mean_elements.mean_anomaly = k.mean_anomaly;

  OMMTLEParameters p;
  p.ephemeris_type = tle.ephemeris_type;
  p.classification = tle.classification;
  p.norad_cat_id = tle.satellite_number;
  p.element_set_no = tle.element_set_number;
  p.rev_at_epoch = tle.revolution_number;
  p.mean_motion_dot = tle.force_terms.mean_motion_dot;
  // Mirrors the choice in to_tle: b_term goes to BTERM or BSTAR. The fields of the other theory
  // stay empty, so the writers leave them out.
  if (extended) {
    p.bterm = tle.force_terms.b_term;
    p.agom = tle.force_terms.agom;
  } else {
    p.bstar = tle.force_terms.b_term;
    p.mean_motion_ddot = tle.force_terms.mean_motion_dot_dot;
  }
  omm.tle_parameters = p;
  return omm;
}

}  // namespace nv
