/*
 * Turns the text fields shared by the orbit messages into typed values and back, and reads and
 * writes the message header in both notations. Parsing trims and upper-cases names, rewrites
 * day-of-year dates as calendar dates and reports each failure as a CcsdsError instead of
 * throwing. An XML header is flattened into the same lines that KVN gives, so one reader checks
 * both. The two writers differ: KVN keeps the optional header fields in every version, while XML
 * drops some of them with a warning. Nothing here keeps state between calls.
 */
#include "schemas/ccsds/ndm.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/parse.hpp"
#include "core/whole_file.hpp"
#include "data/environment.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "time/leap_second.hpp"

namespace nv {
namespace {

// The target under which the warnings about header fields left out of XML are logged.
constexpr std::string_view LOG_TARGET = "norvane::schemas::ccsds";

// The keyword is EPOCH whatever field the text came from, so a bad CREATION_DATE is reported under
// EPOCH too. The value is the text as the caller gave it, before trimming.
CcsdsError epoch_error(std::string_view text, std::string_view reason) {
  return CcsdsError::InvalidValue{.value = std::string(text), .keyword = "EPOCH", .reason = std::string(reason)};
}

// Only the bytes a to z change, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through untouched.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// "YYYY-DDD" + time: the calendar text of the same instant, or the reason it has none.
std::expected<std::string, CcsdsError> day_of_year_to_calendar(std::string_view text, std::string_view date,
                                                               std::string_view time) {
  // The caller has counted exactly one dash, so the find succeeds and the two parts around it are
  // the year and the day.
  const std::size_t dash = date.find('-');
  const auto year = parse_i32(date.substr(0, dash));
  if (!year) return std::unexpected(epoch_error(text, "day-of-year epoch has a non-integer year"));
  const auto day = parse_i64(date.substr(dash + 1));
  if (!day) return std::unexpected(epoch_error(text, "day-of-year epoch has a non-integer day-of-year"));
  // Counting on from January 1 would turn day 0 into December 31 of the year before and day
  // 400 into a date of the next year: both are typing errors, not dates.
  const int days_in_year = is_leap_year(*year) ? 366 : 365;
  // This range also bounds the month loop below: a day within the year is used up by December at
  // the latest, so the index never passes 11.
  if (*day < 1 || *day > days_in_year) {
    return std::unexpected(epoch_error(text, fmt::format("day-of-year must be between 1 and {}", days_in_year)));
  }
  // February is listed with 28 days; the loop adds the leap day at index 1.
  static constexpr std::array<int, 12> month_days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  // The days left are reduced month by month until they fit. For 2024-061, 61 - 31 leaves 30, 30 -
  // 29 leaves 1, and 1 fits in March, which gives 2024-03-01.
  std::int64_t remaining = *day;
  for (;; ++month) {
    const int length = month_days[month] + (month == 1 && is_leap_year(*year) ? 1 : 0);
    if (remaining <= length) break;
    remaining -= length;
  }
  // The time part is copied unchecked; parse_ccsds_epoch hands the whole text to the ISO parser,
  // which judges it. The month index counts from 0, hence the + 1.
  return fmt::format("{:04}-{:02}-{:02}T{}", *year, month + 1, remaining, time);
}

}  // namespace

// ---- epochs -------------------------------------------------------------------------------

std::expected<ModifiedJulianDate, CcsdsError> parse_ccsds_epoch(std::string_view text, TimeSystem time_system) {
  const std::string_view trimmed = trim_unicode(text);
  // The first T in either case splits date from time. The date part alone is inspected for dashes,
  // so a dash after the T cannot change the form that is chosen.
  const std::size_t separator = trimmed.find_first_of("Tt");
  if (separator == std::string_view::npos) {
    return std::unexpected(epoch_error(text, "epoch must contain a date/time 'T' separator"));
  }
  const std::string_view date = trimmed.substr(0, separator);
  std::string calendar;
  std::string_view calendar_text = trimmed;
  // The number of dashes tells the forms apart: 2024-03-01 has two and 2024-061 has one. Any other
  // count, such as 20240301 with none, is refused.
  switch (std::count(date.begin(), date.end(), '-')) {
    case 2:
      break;
    case 1: {
      auto converted = day_of_year_to_calendar(text, date, trimmed.substr(separator + 1));
      if (!converted) return std::unexpected(converted.error());
      // The converted text must outlive this case, because calendar_text is only a view; that is
      // why the string is declared outside the switch.
      calendar = std::move(*converted);
      calendar_text = calendar;
      break;
    }
    default:
      return std::unexpected(
          epoch_error(text, "epoch date is neither calendar (YYYY-MM-DD) nor day-of-year (YYYY-DOY)"));
  }
  calendar_text = trim_unicode(calendar_text);
  while (calendar_text.ends_with('Z') || calendar_text.ends_with('z')) calendar_text.remove_suffix(1);
  // Removing the Z can uncover white space, as in "12:00:00 Z", so the end is trimmed once more
  // before parsing.
  calendar_text = trim_unicode(calendar_text);
  auto epoch = ModifiedJulianDate::parse_iso(calendar_text, time_system, calendar_text);
  if (!epoch) return std::unexpected(CcsdsError::Time{epoch.error()});
  return *epoch;
}

namespace {

// Drops the time-system suffix, which is either a closing Z or a space and a name, then shortens
// the fraction. A message states its time system once for all its epochs, so the suffix has no
// place in the text.
std::string ccsds_text_of_iso(std::string text) {
  if (text.ends_with('Z')) {
    text.pop_back();
  } else if (const std::size_t space = text.rfind(' '); space != std::string::npos) {
    text.resize(space);
  }
  // Nine fraction digits follow the point; keep at least three.
  const std::size_t point = text.rfind('.');
  // The loop stops at point + 4, which is the point and three digits. So .250000000 becomes .250,
  // .123456000 becomes .123456, and .000000000 becomes .000. Text without a point is left as it
  // is.
  if (point != std::string::npos) {
    std::size_t end = text.size();
    while (end > point + 4 && text[end - 1] == '0') --end;
    text.resize(end);
  }
  return text;
}

}  // namespace

std::string format_ccsds_epoch(const ModifiedJulianDate& epoch) { return ccsds_text_of_iso(epoch.to_iso()); }

std::string format_ccsds_epoch(const ModifiedJulianDate& epoch, TimeSystem written_in) {
  // An epoch already in the wanted system needs no conversion, so this path cannot fail for want
  // of tables.
  if (epoch.time_system() == written_in) return format_ccsds_epoch(epoch);
  auto text = iso_text_in(epoch, written_in);
  // When the conversion fails the epoch is written in its own system, and the text itself does not
  // show that. A caller that must know has to compare the systems first.
  return text ? ccsds_text_of_iso(std::move(*text)) : format_ccsds_epoch(epoch);
}

// ---- names --------------------------------------------------------------------------------

std::expected<ReferenceFrame, CcsdsError> parse_reference_frame(std::string_view text) {
  const std::string name = upper_ascii(trim_unicode(text));
  if (name == "TEME") return ReferenceFrame::TEME;
  // Only the prefix is tested, so ITRF97 and ITRF2000 give the same value and the rest of the name
  // is not kept. On writing, reference_frame_ccsds_name gives ITRF2000 for both.
  if (name.starts_with("ITRF")) return ReferenceFrame::ITRF;
  if (name == "J2000" || name == "EME2000") return ReferenceFrame::J2000;
  if (name == "GCRF" || name == "ICRF") return ReferenceFrame::GCRS;
  return std::unexpected(CcsdsError::UnsupportedFrame{std::string(text)});
}

// The inverse of parse_reference_frame up to synonyms: J2000 is read but EME2000 is written, and
// ICRF comes back as GCRF. The views point to string literals, so they stay valid without an
// owner.
std::expected<std::string_view, CcsdsError> reference_frame_ccsds_name(ReferenceFrame frame) {
  switch (frame) {
    case ReferenceFrame::TEME:
      return "TEME";
    case ReferenceFrame::ITRF:
      return "ITRF2000";
    case ReferenceFrame::J2000:
      return "EME2000";
    case ReferenceFrame::GCRS:
      return "GCRF";
    default:
      // A frame without a message label is refused under its own library name, so a writer stops
      // here instead of putting an unknown label into the message.
      return std::unexpected(CcsdsError::UnsupportedFrame{std::string(reference_frame_name(frame))});
  }
}

std::expected<TimeSystem, CcsdsError> parse_time_system(std::string_view text) {
  // The name is upper-cased before the lookup, while the error below keeps the text as it was
  // given.
  if (auto system = time_system_from_name(upper_ascii(trim_unicode(text)))) return *system;
  return std::unexpected(CcsdsError::UnsupportedTimeSystem{std::string(text)});
}

std::expected<CovarianceType, CcsdsError> parse_covariance_frame(std::string_view text) {
  const std::string name = upper_ascii(trim_unicode(text));
  // Stays empty unless one of the three inertial frames matches. ITRF is not among them, so a
  // covariance in ITRF axes is refused although a state in ITRF is accepted.
  std::optional<ReferenceFrame> inertial;
  if (name == "TEME") inertial = ReferenceFrame::TEME;
  if (name == "J2000" || name == "EME2000") inertial = ReferenceFrame::J2000;
  if (name == "GCRF" || name == "ICRF") inertial = ReferenceFrame::GCRS;
  // The result is dereferenced without a test, so each frame assigned above must be one that
  // CovarianceType::inertial accepts. Check that before adding another.
  if (inertial) return *CovarianceType::inertial(*inertial);
  // Three names for the same orbit-relative axes; which one the message used is not kept.
  if (name == "RTN" || name == "RSW" || name == "RIC") return CovarianceType::relative();
  return std::unexpected(CcsdsError::UnsupportedFrame{std::string(text)});
}

// ---- covariance blocks --------------------------------------------------------------------

std::expected<CovarianceMatrix, CcsdsError> covariance_from_lower_triangle(std::span<const double, 21> values,
                                                                           CovarianceType type) {
  Eigen::MatrixXd matrix = Eigen::MatrixXd::Zero(6, 6);
  // Runs through the 21 values while r and c walk the lower triangle, so entry (r, c) counted from
  // 0 is value r(r+1)/2 + c. Entry (2,1), for example, is value 3 + 1 = 4.
  std::size_t k = 0;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c <= r; ++c, ++k) {
      // Tested before the matrix is filled in, so the error can name the entry; its row and column
      // are counted from 1 as in the message.
      if (!std::isfinite(values[k])) {
        return std::unexpected(
            CcsdsError::InconsistentCovariance{fmt::format("entry ({},{}) is not finite", r + 1, c + 1)});
      }
      matrix(r, c) = values[k];
      matrix(c, r) = values[k];
    }
  }
  // The matrix type applies its own checks, and a refusal is passed on as InconsistentCovariance
  // with its text.
  auto covariance = CovarianceMatrix::try_new(std::move(matrix), type);
  if (!covariance) return std::unexpected(CcsdsError::InconsistentCovariance{covariance.error().to_string()});
  return std::move(*covariance);
}

std::expected<std::array<double, 21>, CcsdsError> covariance_lower_triangle(const Eigen::MatrixXd& matrix) {
  // Records built natively may hold any square size; the messages carry exactly six axes.
  if (matrix.rows() != 6 || matrix.cols() != 6) {
    return std::unexpected(CcsdsError::InconsistentCovariance{
        fmt::format("a message covariance must be 6x6, got {}x{}", matrix.rows(), matrix.cols())});
  }
  // Only the lower triangle is read. The entries above the diagonal are neither looked at nor
  // compared with their mirror images, so symmetry is for the caller to ensure.
  std::array<double, 21> values{};
  std::size_t k = 0;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c <= r; ++c) values[k++] = matrix(r, c);
  }
  return values;
}

// ---- header -------------------------------------------------------------------------------

std::string_view ndm_kind_name(NdmKind kind) { return kind == NdmKind::OEM ? "OEM" : "OMM"; }

// Also the id attribute of the XML root, and the keyword under which header_lines_from_xml files
// the version, so the three uses must stay the same.
std::string_view ndm_version_keyword(NdmKind kind) {
  return kind == NdmKind::OEM ? "CCSDS_OEM_VERS" : "CCSDS_OMM_VERS";
}

namespace {

// The block name given in errors about missing header fields.
std::string_view header_block_name(NdmKind kind) { return kind == NdmKind::OEM ? "oem header" : "omm header"; }
std::string_view root_name(NdmKind kind) { return kind == NdmKind::OEM ? "oem" : "omm"; }

}  // namespace

std::expected<std::string, CcsdsError> read_message_file(const std::string& path) {
  // The stop check is handed to the reader, so a long read can be broken off; that outcome is told
  // apart from real read errors just below.
  auto text = read_whole_file(path, MAX_MESSAGE_FILE_BYTES, &parallel::stop_requested);
  if (!text && text.error().kind == WholeFileError::Kind::Stopped) return std::unexpected(CcsdsError::Interrupted{});
  // A file above the limit was read without fault; it is refused as a value, not reported as
  // a failure of the operating system.
  if (!text && text.error().kind == WholeFileError::Kind::TooLarge)
    return std::unexpected(CcsdsError::InvalidValue{path, "message file", text.error().reason()});
  if (!text) return std::unexpected(CcsdsError::FileRead{path, text.error().reason()});
  // Three outcomes: no value means the check was stopped, false means the bytes are not UTF-8,
  // true means they are. Test for the missing value first, since it must not be dereferenced.
  const std::optional<bool> valid = data::is_valid_utf8_unless_stopped(*text);
  if (!valid) return std::unexpected(CcsdsError::Interrupted{});
  if (!*valid) return std::unexpected(CcsdsError::FileRead{path, "stream did not contain valid UTF-8"});
  return std::move(*text);
}

// Skips marks first and white space after them, working on its own copy of the view. Text that is
// empty or all white space falls to KVN, whose reader then reports what is wrong.
OEMFormat choose_notation(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t length = 0;
  while (starts_with_unicode_space(text, length)) text.remove_prefix(length);
  return text.starts_with('<') ? OEMFormat::XML : OEMFormat::KVN;
}

std::vector<std::string> comment_texts(std::span<const KvnLine> lines) {
  std::vector<std::string> comments;
  for (const KvnLine& line : lines) {
    if (line.is_comment()) comments.emplace_back(line.text);
  }
  return comments;
}

std::expected<NDMHeader, CcsdsError> read_ndm_header(const KvnBlock& block, std::vector<std::string> comments,
                                                     NdmKind kind) {
  // The fields are checked in a fixed order, version, creation date, originator, so a header with
  // several faults reports the first of them in that order, wherever the lines stand.
  const std::string_view block_name = header_block_name(kind);
  auto version = block.required_text(ndm_version_keyword(kind), block_name);
  if (!version) return std::unexpected(version.error());
  // The comparison is on text, so "2" or "2.00" is refused although the number would be the same.
  // The writers later compare this same string with "3.0".
  if (*version != "1.0" && *version != "2.0" && *version != "3.0") {
    return std::unexpected(CcsdsError::UnsupportedVersion{std::string(ndm_kind_name(kind)), *version});
  }
  auto creation_text = block.required_text("CREATION_DATE", block_name);
  if (!creation_text) return std::unexpected(creation_text.error());
  // The header comes before any TIME_SYSTEM line, so the system is fixed here.
  auto creation_date = parse_ccsds_epoch(*creation_text, TimeSystem::UTC);
  if (!creation_date) return std::unexpected(creation_date.error());
  auto originator = block.required_text("ORIGINATOR", block_name);
  if (!originator) return std::unexpected(originator.error());
  return NDMHeader{
      .comments = std::move(comments),
      .message_version = std::move(*version),
      .creation_date = *creation_date,
      .originator = std::move(*originator),
      .message_id = block.optional_text("MESSAGE_ID"),
      .classification = block.optional_text("CLASSIFICATION"),
  };
}

std::expected<NDMHeader, CcsdsError> read_ndm_header(std::span<const KvnLine> lines, NdmKind kind) {
  // The block serves lookups by keyword; the comments are gathered from the same lines separately,
  // in their order.
  auto block = KvnBlock::from_lines(lines);
  if (!block) return std::unexpected(block.error());
  return read_ndm_header(*block, comment_texts(lines), kind);
}

std::expected<std::vector<KvnLine>, CcsdsError> header_lines_from_xml(const XmlElement& root, NdmKind kind) {
  const auto version = root.attribute("version");
  if (!version) {
    // The 0 stands where a line number would go, as the parsed tree has none to give at this
    // point.
    return std::unexpected(CcsdsError::XmlSyntax{0, fmt::format("<{}> missing version attribute", root_name(kind))});
  }
  const XmlElement* header = root.child("header");
  if (header == nullptr) {
    return std::unexpected(CcsdsError::XmlSyntax{0, fmt::format("{} missing <header>", ndm_kind_name(kind))});
  }
  std::vector<KvnLine> lines;
  lines.reserve(header->children.size() + 1);
  // XML keeps the version on the root, KVN on a line of its own. Adding that line lets
  // read_ndm_header find the version under the same keyword in both notations.
  lines.push_back(KvnLine::key_value(ndm_version_keyword(kind), *version, std::nullopt, 0));
  for (const XmlElement& child : header->children) lines.push_back(child.as_kvn_line());
  return lines;
}

// The version goes first and the comments directly after it, ahead of the other fields. Every
// reader here finds fields by keyword, but the order is that of the message standard.
void write_ndm_header_kvn(KvnWriter& writer, const NDMHeader& header, NdmKind kind) {
  writer.text(ndm_version_keyword(kind), header.message_version);
  for (const std::string& comment : header.comments) writer.comment(comment);
  writer.text("CREATION_DATE", format_ccsds_epoch(header.creation_date));
  writer.text("ORIGINATOR", header.originator);
  if (header.message_id) writer.text("MESSAGE_ID", *header.message_id);
  // Every KVN header reader takes CLASSIFICATION, so it is kept for both message kinds: a
  // classified message must not come back unmarked.
  if (header.classification) writer.text("CLASSIFICATION", *header.classification);
}

XmlElement ndm_header_element(const NDMHeader& header, NdmKind kind) {
  XmlElement element{"header", {}, {}, {}};
  // Room for the comments and up to four fields: classification, creation date, originator and
  // message identifier.
  element.children.reserve(header.comments.size() + 4);
  for (const std::string& comment : header.comments) element.children.push_back(XmlElement::leaf("COMMENT", comment));
  if (header.classification) {
    // The XML schemas give the header a CLASSIFICATION element from version 3.0 on only.
    if (header.message_version == "3.0") {
      element.children.push_back(XmlElement::leaf("CLASSIFICATION", *header.classification));
    } else {
      // The loss is logged and not made an error, so a message of an older version can still be
      // written. KVN output of the same header does keep the field.
      NV_WARN(LOG_TARGET,
              "{} version {} has no place for CLASSIFICATION in XML; the classification \"{}\" is not written",
              ndm_kind_name(kind), header.message_version, *header.classification);
    }
  }
  element.children.push_back(XmlElement::leaf("CREATION_DATE", format_ccsds_epoch(header.creation_date)));
  element.children.push_back(XmlElement::leaf("ORIGINATOR", header.originator));
  if (header.message_id) {
    // Like CLASSIFICATION, MESSAGE_ID entered the header's XML schema with version 3.0: a reader
    // of an older version refuses the element.
    if (header.message_version == "3.0") {
      element.children.push_back(XmlElement::leaf("MESSAGE_ID", *header.message_id));
    } else {
      NV_WARN(LOG_TARGET,
              "{} version {} has no place for MESSAGE_ID in XML; the message identifier \"{}\" is not written",
              ndm_kind_name(kind), header.message_version, *header.message_id);
    }
  }
  return element;
}

// The counterpart of header_lines_from_xml, which takes the version from this attribute and the
// rest from the header child. The caller must append the body after the header, which has to stay
// first.
XmlElement ndm_root_element(const NDMHeader& header, NdmKind kind) {
  XmlElement root{std::string(root_name(kind)), {}, {}, {}};
  root.attributes.emplace_back("id", ndm_version_keyword(kind));
  root.attributes.emplace_back("version", header.message_version);
  root.children.push_back(ndm_header_element(header, kind));
  return root;
}

}  // namespace nv
