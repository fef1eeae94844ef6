/*
 * Builds orbit ephemeris messages from KVN or XML and turns them into TEME ephemerides. Both
 * notations end in OEM::from_kvn_lines, which reads the header up to the first META_START and then
 * one segment after another. A segment's metadata comes first because its time system and frame
 * are needed to read the rows that follow. State rows are gathered into runs and parsed before any
 * later covariance block or error is dealt with, so the first failure in document order is the one
 * reported. Every reader returns either a complete result or an error.
 */
#include "schemas/ccsds/oem.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>

#include <fmt/format.h>

#include "core/parse.hpp"
#include "elements/frame_conversion.hpp"
#include "parallel/pool.hpp"
#include "schemas/ccsds/detail/oem_keywords.hpp"

namespace nv {
namespace {

using detail::ACCELERATION_NAMES;
using detail::COVARIANCE_KEYWORDS;
using detail::POSITION_NAMES;
using detail::VELOCITY_NAMES;

// These three labels appear only in error texts. A state row has no keyword for each number, so
// ROW_COMPONENT stands in for one.
constexpr std::string_view METADATA_BLOCK = "oem metadata";
constexpr std::string_view RECORD_BLOCK = "oem covariance record";
constexpr std::string_view ROW_COMPONENT = "state row component";

// Copies the line's text into the error, since the lines are views that may be gone by the time
// the error is shown.
CcsdsError kvn_syntax(std::size_t line_number, std::string message, std::string_view line) {
  return CcsdsError::KvnSyntax{line_number, std::move(message), std::string(line)};
}

CcsdsError missing(std::string_view field, std::string_view block) {
  return CcsdsError::MissingField{std::string(field), std::string(block)};
}

// Both tests matter: a key-value line such as OBJECT_NAME = META_STOP has the marker as its value
// but is not the marker.
bool is_bare(const KvnLine& line, std::string_view text) { return line.is_bare() && line.text == text; }

// Fields of a row split at runs of Unicode white space.
std::vector<std::string_view> split_fields(std::string_view text) {
  // The fields are views into the given text, which must outlive them. Runs of spaces, and spaces
  // at either end, give no empty fields.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_field = false;
  while (i < text.size()) {
    std::size_t length = 0;
    if (starts_with_unicode_space(text.substr(i), length)) {
      if (in_field) fields.push_back(text.substr(start, i - start));
      in_field = false;
      // A Unicode space may take several bytes, so the step is the length that was found and not
      // one.
      i += length;
    } else {
      if (!in_field) start = i;
      in_field = true;
      ++i;
    }
  }
  // The last field has no space after it to close it, so it is added here.
  if (in_field) fields.push_back(text.substr(start));
  return fields;
}

// The caller must pass at least three fields; read_state_row does so by checking the count of the
// whole row first.
std::expected<CartesianVector, CcsdsError> read_vector(std::span<const std::string_view> fields) {
  std::array<double, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto x = parse_number(ROW_COMPONENT, fields[i]);
    if (!x) return std::unexpected(x.error());
    v[i] = *x;
  }
  return CartesianVector{v[0], v[1], v[2]};
}

std::expected<CartesianState, CcsdsError> read_state_row(const KvnLine& line, TimeSystem time_system,
                                                         ReferenceFrame frame) {
  const auto fields = split_fields(line.text);
  // Seven fields are the epoch, three position and three velocity components; ten add three of
  // acceleration. This check is what makes the fixed offsets 1, 4 and 7 below valid.
  if (fields.size() != 7 && fields.size() != 10)
    return std::unexpected(kvn_syntax(
        line.line_number, "state row must have 7 or 10 fields, got " + std::to_string(fields.size()), line.text));
  CartesianState state;
  state.reference_frame = frame;
  // The row names no time system, so the one from the segment's metadata applies. A UTC leap
  // second comes back in TAI, so the state's epoch may be in another system than its segment;
  // to_ephemerides deals with that.
  auto epoch = parse_ccsds_epoch(fields[0], time_system);
  if (!epoch) return std::unexpected(epoch.error());
  state.epoch = *epoch;
  const std::span<const std::string_view> all(fields);
  auto position = read_vector(all.subspan(1, 3));
  if (!position) return std::unexpected(position.error());
  state.position = *position;
  auto velocity = read_vector(all.subspan(4, 3));
  if (!velocity) return std::unexpected(velocity.error());
  state.velocity = *velocity;
  // Without the last three fields the acceleration stays unset, which is not the same as zero.
  if (fields.size() == 10) {
    auto acceleration = read_vector(all.subspan(7, 3));
    if (!acceleration) return std::unexpected(acceleration.error());
    state.acceleration = *acceleration;
  }
  return state;
}

// Rows of one run are independent, so a long run is parsed on the pool; the first failing row
// in table order is reported either way, as a sequential pass would.
std::expected<void, CcsdsError> read_state_rows(std::span<const KvnLine* const> rows, TimeSystem time_system,
                                                ReferenceFrame frame, std::vector<CartesianState>& states) {
  // A short run is read in place. On a failure the states already appended stay in the vector,
  // which does no harm because the caller then gives up the whole segment.
  if (rows.size() < OEM_PARALLEL_STATES_MIN) {
    for (const KvnLine* row : rows) {
      if (parallel::stop_requested()) return std::unexpected(CcsdsError::Interrupted{});
      auto state = read_state_row(*row, time_system, frame);
      if (!state) return std::unexpected(state.error());
      states.push_back(*state);
    }
    return {};
  }
  // A stop request (Ctrl-C) ends every row not yet read.
  auto parsed = parallel::try_map(rows.size(), [&](std::size_t i) -> std::expected<CartesianState, CcsdsError> {
    if (parallel::stop_requested()) return std::unexpected(CcsdsError::Interrupted{});
    return read_state_row(*rows[i], time_system, frame);
  });
  // On this path nothing is appended unless every row was read.
  if (!parsed) return std::unexpected(parsed.error());
  // Added at the end, not assigned: a segment may have several runs of rows, split by covariance
  // blocks, and they form one list.
  states.insert(states.end(), std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()));
  return {};
}

// The units of a covariance term: km**2 for two position axes, km**2/s with one rate,
// km**2/s**2 with two ("CY_DOT_X_DOT").
std::string_view covariance_units(std::string_view keyword) {
  // Each DOT in the keyword marks one rate axis, so counting them gives the units: CX_X has none,
  // CZ_DOT_X one and CZ_DOT_Z_DOT two. The search goes on three characters further, past the
  // match.
  std::size_t rates = 0;
  for (std::size_t at = keyword.find("DOT"); at != std::string_view::npos; at = keyword.find("DOT", at + 3)) ++rates;
  return rates == 0 ? "km**2" : rates == 1 ? "km**2/s" : "km**2/s**2";
}

// One covariance record while its lines are still coming in. The frame and the 21 values are
// optional so that finish_oem_covariance_record can tell a missing entry from a zero. A record
// uses either rows or keywords: once rows is above 0 keywords are refused, and once has_keywords
// is set rows are.
struct PartialCovarianceRecord {
  ModifiedJulianDate epoch;
  std::optional<CovarianceType> frame;
  std::array<std::optional<double>, 21> values;
  // Rows of bare numbers read so far: the message standard also writes the lower triangle as
  // six rows (row k holding k numbers) instead of the 21 keyword lines.
  std::size_t rows = 0;
  bool has_keywords = false;
};

// A covariance row starts with a number (a sign, a digit or a point); anything else in the
// block is a stray line.
bool looks_like_covariance_row(std::string_view text) {
  // Needed before front(), which must not be called on an empty view.
  if (text.empty()) return false;
  const char c = text.front();
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
}

// Row `record.rows + 1` of the lower triangle, written as bare numbers.
std::optional<CcsdsError> read_covariance_row(const KvnLine& line, PartialCovarianceRecord& record) {
  // A mixture would leave it unclear which slots are filled, so the first style used in a record
  // holds for all of it.
  if (record.has_keywords)
    return kvn_syntax(line.line_number, "covariance rows mixed with covariance keywords in one record", line.text);
  // Rows are numbered from 1, and row k must hold k numbers, so the expected length follows from
  // how many rows came before.
  const std::size_t row = record.rows + 1;
  if (row > 6)
    return kvn_syntax(line.line_number, "covariance record has more than 6 rows (the next record needs its EPOCH)",
                      line.text);
  const auto fields = split_fields(line.text);
  if (fields.size() != row)
    return kvn_syntax(line.line_number,
                      fmt::format("covariance row {} must have {} values, got {}", row, row, fields.size()), line.text);
  // The rows before this one hold 1 + 2 + ... + (row - 1) numbers. Row 4 therefore starts at 4 * 3
  // / 2 = 6 and fills slots 6 to 9; row 6 fills 15 to 20, the last slot.
  const std::size_t first = row * (row - 1) / 2;
  for (std::size_t k = 0; k < row; ++k) {
    // The keyword for the same slot names the number in an error, so a bad value in a row is
    // reported as if it had been written with its keyword.
    auto value = parse_number(COVARIANCE_KEYWORDS[first + k], fields[k]);
    if (!value) return value.error();
    record.values[first + k] = *value;
  }
  // Counted only after all its numbers were read.
  record.rows = row;
  return std::nullopt;
}

// Called when the next EPOCH or the end of the block closes a record. A missing entry is an error
// and is not taken as zero: five rows, for example, fill slots 0 to 14, and the test fails at slot
// 15.
std::expected<OEMCovarianceRecord, CcsdsError> finish_oem_covariance_record(const PartialCovarianceRecord& record) {
  if (!record.frame) return std::unexpected(missing("COV_REF_FRAME", RECORD_BLOCK));
  std::array<double, 21> values{};
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!record.values[k]) return std::unexpected(missing("C*_*", RECORD_BLOCK));
    values[k] = *record.values[k];
  }
  auto block = covariance_from_lower_triangle(values, *record.frame);
  if (!block) return std::unexpected(block.error());
  return OEMCovarianceRecord{record.epoch, std::move(*block)};
}

// The block after a COVARIANCE_START at `index - 1`; returns the index after its
// COVARIANCE_STOP (or the end). Records are appended to `records`: a second block in the same
// segment adds to the first instead of replacing it, as the XML reading does.
std::expected<std::size_t, CcsdsError> read_covariance_block(std::span<const KvnLine> lines, std::size_t index,
                                                             TimeSystem time_system,
                                                             std::vector<OEMCovarianceRecord>& records) {
  // Empty until the first EPOCH, which is how a value or frame without a record is noticed.
  std::optional<PartialCovarianceRecord> current;
  for (; index < lines.size(); ++index) {
    const KvnLine& line = lines[index];
    if (line.is_comment()) continue;
    if (line.is_bare()) {
      if (line.text == "COVARIANCE_STOP") {
        // The break skips the loop's own increment, so the marker is stepped over here; otherwise
        // the segment reader would meet COVARIANCE_STOP as a state row.
        ++index;
        break;
      }
      // This also catches a META_START inside a block that was never closed, instead of running on
      // into the next segment.
      if (!looks_like_covariance_row(line.text))
        return std::unexpected(kvn_syntax(line.line_number, "unexpected line in COVARIANCE block", line.text));
      if (!current)
        return std::unexpected(kvn_syntax(line.line_number, "covariance value before its record EPOCH", "COVARIANCE"));
      if (auto failed = read_covariance_row(line, *current)) return std::unexpected(std::move(*failed));
      continue;
    }
    if (line.keyword == "EPOCH") {
      // Nothing marks the end of a record, so a new EPOCH closes the one before it.
      if (current) {
        auto record = finish_oem_covariance_record(*current);
        if (!record) return std::unexpected(record.error());
        records.push_back(*record);
      }
      auto epoch = parse_ccsds_epoch(line.text, time_system);
      if (!epoch) return std::unexpected(epoch.error());
      // Starts with no frame and no values. Nothing carries over from the record before, so each
      // record must give its own COV_REF_FRAME.
      current.emplace(PartialCovarianceRecord{*epoch, std::nullopt, {}});
      continue;
    }
    const bool is_frame = line.keyword == "COV_REF_FRAME";
    const auto slot = std::find(COVARIANCE_KEYWORDS.begin(), COVARIANCE_KEYWORDS.end(), line.keyword);
    // Keywords that are neither the frame nor a covariance term are passed over without an error,
    // even before the first EPOCH.
    if (!is_frame && slot == COVARIANCE_KEYWORDS.end()) continue;
    if (!current)
      return std::unexpected(kvn_syntax(line.line_number, "covariance value before its record EPOCH", "COVARIANCE"));
    // The frame line is allowed with both styles, rows and keywords, and may come before or after
    // the values, since it is only needed when the record is finished.
    if (is_frame) {
      auto frame = parse_covariance_frame(line.text);
      if (!frame) return std::unexpected(frame.error());
      current->frame = *frame;
    } else {
      if (current->rows > 0)
        return std::unexpected(
            kvn_syntax(line.line_number, "covariance keywords mixed with covariance rows in one record", line.keyword));
      current->has_keywords = true;
      // The units are checked before the number is read, so a line with both wrong reports its
      // units.
      if (auto checked = check_units(line.keyword, line.units, covariance_units(line.keyword)); !checked)
        return std::unexpected(checked.error());
      auto value = parse_number(line.keyword, line.text);
      if (!value) return std::unexpected(value.error());
      // The keyword's position in the table is its slot in the lower triangle, so the lines may
      // come in any order. A keyword given twice in one record keeps the later value.
      current->values[static_cast<std::size_t>(slot - COVARIANCE_KEYWORDS.begin())] = *value;
    }
  }
  // The last record has no EPOCH after it to close it. This also covers lines that end without a
  // COVARIANCE_STOP.
  if (current) {
    auto record = finish_oem_covariance_record(*current);
    if (!record) return std::unexpected(record.error());
    records.push_back(*record);
  }
  return index;
}

std::expected<OEMMetadata, CcsdsError> read_metadata(std::span<const KvnLine> lines) {
  auto block = KvnBlock::from_lines(lines);
  if (!block) return std::unexpected(block.error());
  OEMMetadata metadata;
  metadata.comments = comment_texts(lines);

  // Read before everything else because all the epochs below are interpreted in this system.
  auto time_system_text = block->required_text("TIME_SYSTEM", METADATA_BLOCK);
  if (!time_system_text) return std::unexpected(time_system_text.error());
  auto time_system = parse_time_system(*time_system_text);
  if (!time_system) return std::unexpected(time_system.error());
  metadata.time_system = *time_system;

  if (auto method_text = block->optional_text("INTERPOLATION")) {
    // The degree is looked at only when a method is given; on its own it is ignored. A degree that
    // cannot be read is reported before an unknown method.
    auto degree = block->optional_count("INTERPOLATION_DEGREE");
    if (!degree) return std::unexpected(degree.error());
    // A copy is upper-cased for the lookup so that case is ignored, while the error keeps the
    // method as written.
    std::string upper(trim_unicode(*method_text));
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    auto method = enum_from_text<InterpolationMethod>(upper);
    if (!method)
      return std::unexpected(
          CcsdsError::InvalidValue{*method_text, "INTERPOLATION", "expected LINEAR, LAGRANGE, or HERMITE"});
    // A missing degree is stored as 0, so it cannot be told from a degree written as 0.
    metadata.interpolation = std::pair{*method, degree->value_or(0)};
  }

  // The pairs tie each keyword to the member it fills, and their order decides which missing field
  // is reported first.
  for (auto [keyword, field] :
       {std::pair{"OBJECT_NAME", &OEMMetadata::object_name}, std::pair{"OBJECT_ID", &OEMMetadata::object_id},
        std::pair{"CENTER_NAME", &OEMMetadata::center_name}}) {
    auto text = block->required_text(keyword, METADATA_BLOCK);
    if (!text) return std::unexpected(text.error());
    metadata.*field = std::move(*text);
  }

  auto frame_text = block->required_text("REF_FRAME", METADATA_BLOCK);
  if (!frame_text) return std::unexpected(frame_text.error());
  auto frame = parse_reference_frame(*frame_text);
  if (!frame) return std::unexpected(frame.error());
  metadata.reference_frame = *frame;

  // In reading order: the first failure reported is the first one met in this list.
  struct EpochField {
    std::string_view keyword;
    bool required;
    std::optional<ModifiedJulianDate> value;
  };
  // The lines after the loop pick the values by index, so a change of order here must be made
  // there too.
  std::array<EpochField, 5> epochs = {{{"REF_FRAME_EPOCH", false, std::nullopt},
                                       {"START_TIME", true, std::nullopt},
                                       {"USEABLE_START_TIME", false, std::nullopt},
                                       {"USEABLE_STOP_TIME", false, std::nullopt},
                                       {"STOP_TIME", true, std::nullopt}}};
  for (EpochField& field : epochs) {
    auto epoch = optional_oem_epoch(*block, field.keyword, metadata.time_system);
    if (!epoch) return std::unexpected(epoch.error());
    // There are two layers: the outer one says whether the text could be read, the inner one
    // whether the keyword was there at all. Only the required epochs turn an absent keyword into
    // an error.
    if (!*epoch && field.required) return std::unexpected(missing(field.keyword, METADATA_BLOCK));
    field.value = *epoch;
  }
  metadata.ref_frame_epoch = epochs[0].value;
  // Dereferenced without a test because the loop has already returned if a required epoch was
  // missing; the same holds for the stop time.
  metadata.start_time = *epochs[1].value;
  metadata.useable_start_time = epochs[2].value;
  metadata.useable_stop_time = epochs[3].value;
  metadata.stop_time = *epochs[4].value;
  return metadata;
}
}  // namespace

// ---- reading ----------------------------------------------------------------------------------

std::expected<std::optional<ModifiedJulianDate>, CcsdsError> optional_oem_epoch(const KvnBlock& block,
                                                                                std::string_view keyword,
                                                                                TimeSystem time_system) {
  // An absent keyword is a normal result with no value; one that is present but cannot be read as
  // an epoch is an error.
  const KvnBlock::Entry* entry = block.find(keyword);
  if (entry == nullptr) return std::nullopt;
  auto epoch = parse_ccsds_epoch(entry->value, time_system);
  if (!epoch) return std::unexpected(epoch.error());
  return *epoch;
}

std::expected<std::pair<OEMSegment, std::size_t>, CcsdsError> read_oem_segment(std::span<const KvnLine> lines,
                                                                               std::size_t start) {
  // The line at start is taken to be META_START and is not checked; from_kvn_lines sees to that.
  std::size_t stop = start + 1;
  while (stop < lines.size() && !is_bare(lines[stop], "META_STOP")) ++stop;
  if (stop >= lines.size()) return std::unexpected(missing("META_STOP", "oem segment"));

  OEMSegment segment;
  // Takes the lines strictly between the markers. With META_START at 4 and META_STOP at 14 that is
  // 14 - 4 - 1 = 9 lines, from 5 to 13.
  auto metadata = read_metadata(lines.subspan(start + 1, stop - start - 1));
  if (!metadata) return std::unexpected(metadata.error());
  segment.metadata = std::move(*metadata);
  const TimeSystem time_system = segment.metadata.time_system;
  const ReferenceFrame frame = segment.metadata.reference_frame;

  // Pointers to the rows not parsed yet, gathered so that a long run can go to the pool in one
  // piece. They point into lines, which stays in place for the whole call.
  std::vector<const KvnLine*> rows;
  // Parses the waiting rows into the segment and empties the list. It has to run before anything
  // that leaves the data loop or starts a covariance block.
  auto flush_rows = [&]() -> std::expected<void, CcsdsError> {
    auto read = read_state_rows(rows, time_system, frame, segment.states);
    rows.clear();
    return read;
  };
  std::size_t index = stop + 1;
  while (index < lines.size()) {
    if (parallel::stop_requested_at(index)) return std::unexpected(CcsdsError::Interrupted{});
    const KvnLine& line = lines[index];
    if (line.is_comment()) {
      ++index;
      continue;
    }
    if (line.is_key_value()) {
      // The rows before this line are still unparsed. Reading them first lets an earlier bad row
      // be reported ahead of the stray keyword.
      if (auto read = flush_rows(); !read) return std::unexpected(read.error());
      return std::unexpected(kvn_syntax(
          line.line_number, "unexpected keyword in OEM data section (expected a state row or COVARIANCE_START)",
          line.keyword));
    }
    // The index stays on this line, so the caller starts the next segment from it.
    if (line.text == "META_START") break;
    if (line.text == "COVARIANCE_START") {
      // As above, errors in earlier rows must come before errors in the block.
      if (auto read = flush_rows(); !read) return std::unexpected(read.error());
      auto next = read_covariance_block(lines, index + 1, time_system, segment.covariance_records);
      if (!next) return std::unexpected(next.error());
      index = *next;
      continue;
    }
    // Any other bare line counts as a state row. A stray word is not recognised here but fails
    // later in read_state_row, on its number of fields or its epoch.
    rows.push_back(&line);
    ++index;
  }
  // The rows after the last covariance block, or all of them when there is none, are still waiting
  // here.
  if (auto read = flush_rows(); !read) return std::unexpected(read.error());
  return std::pair{std::move(segment), index};
}

// Everything before the first META_START is the header; without that marker all the lines are. A
// header fault is therefore reported before the missing segment.
std::expected<OEM, CcsdsError> OEM::from_kvn_lines(std::span<const KvnLine> lines) {
  std::size_t first = 0;
  while (first < lines.size() && !is_bare(lines[first], "META_START")) ++first;
  auto header = read_ndm_header(lines.first(first), NdmKind::OEM);
  if (!header) return std::unexpected(header.error());
  OEM oem{std::move(*header), {}};
  std::size_t index = first;
  // Each pass starts on a META_START, because read_oem_segment stops either on the next one or at
  // the end. It moves past at least its two markers, so the loop ends.
  while (index < lines.size()) {
    auto segment = read_oem_segment(lines, index);
    if (!segment) return std::unexpected(segment.error());
    oem.segments.push_back(std::move(segment->first));
    index = segment->second;
  }
  if (oem.segments.empty()) return std::unexpected(missing("META_START", "oem"));
  return oem;
}

std::expected<OEM, CcsdsError> OEM::from_kvn(std::string_view text) {
  auto lexed = lex_kvn(text);
  if (!lexed) return std::unexpected(lexed.error());
  // The lines belong to lexed, which lives until the message has been built.
  return from_kvn_lines(lexed->lines);
}

std::expected<OEM, CcsdsError> OEM::from_xml(std::string_view text) {
  auto root = parse_xml_document(text);
  if (!root) return std::unexpected(root.error());
  auto header_lines = header_lines_from_xml(*root, NdmKind::OEM);
  if (!header_lines) return std::unexpected(header_lines.error());
  const XmlElement* body = root->child("body");
  if (body == nullptr) return std::unexpected(CcsdsError::XmlSyntax{0, "OEM missing <body>"});

  // From here the document is rewritten as the lines a KVN file would have. They view root and
  // rows, so both must stay alive and unchanged until from_kvn_lines returns at the end.
  std::vector<KvnLine> lines = std::move(*header_lines);
  std::deque<std::string> rows;  // joined state-vector texts; a deque keeps the views valid
  auto child_text = [](const XmlElement& element,
                       std::string_view name) -> std::expected<std::string_view, CcsdsError> {
    const XmlElement* child = element.child(name);
    if (child == nullptr)
      return std::unexpected(CcsdsError::XmlSyntax{0, "<stateVector> missing <" + std::string(name) + ">"});
    return std::string_view(child->text);
  };
  for (const XmlElement& segment : body->children) {
    if (segment.name != "segment") continue;
    const XmlElement* metadata = segment.child("metadata");
    if (metadata == nullptr) return std::unexpected(CcsdsError::XmlSyntax{0, "OEM segment missing <metadata>"});
    // Line number 0 throughout, since these lines do not come from a text file. The markers are
    // added because XML shows the same limits by nesting.
    lines.push_back(KvnLine::bare("META_START", 0));
    for (const XmlElement& item : metadata->children) lines.push_back(item.as_kvn_line());
    lines.push_back(KvnLine::bare("META_STOP", 0));
    const XmlElement* data = segment.child("data");
    // A segment without data is kept with no states; reading accepts that, while to_ephemerides
    // refuses it.
    if (data == nullptr) continue;
    // Only noted in the first pass. The matrices are written out after all the state vectors, in
    // one block, so the states form a single run whatever the order of the elements.
    bool has_covariance = false;
    for (const XmlElement& item : data->children) {
      if (item.name == "covarianceMatrix") has_covariance = true;
      if (item.name != "stateVector") continue;
      // Becomes the epoch and the components joined by single spaces, in the order read_state_row
      // expects: 7 fields, or 10 with acceleration.
      std::string row;
      // The rows carry no units, so the units of each element are checked here: a position in
      // metres read as kilometres would be a thousand times too far.
      auto append = [&](std::span<const std::string_view> names,
                        std::optional<std::string_view> units) -> std::expected<void, CcsdsError> {
        for (std::string_view name : names) {
          auto text = child_text(item, name);
          if (!text) return std::unexpected(text.error());
          // The child is known to exist here, because child_text has just found it.
          if (auto checked = check_units(name, item.child(name)->attribute("units"), units); !checked)
            return std::unexpected(checked.error());
          if (!row.empty()) row += ' ';
          row += *text;
        }
        return {};
      };
      constexpr std::array<std::string_view, 1> EPOCH = {"EPOCH"};
      if (auto ok = append(EPOCH, std::nullopt); !ok) return std::unexpected(ok.error());
      if (auto ok = append(POSITION_NAMES, "km"); !ok) return std::unexpected(ok.error());
      if (auto ok = append(VELOCITY_NAMES, "km/s"); !ok) return std::unexpected(ok.error());
      // One sign of an acceleration makes all three components required; a missing one is then an
      // XML error and not a shorter row.
      if (find_x_ddot(item.children) != nullptr) {
        if (auto ok = append(ACCELERATION_NAMES, "km/s**2"); !ok) return std::unexpected(ok.error());
      }
      rows.push_back(std::move(row));
      // The view is taken from the stored string, not from row: moving a short string copies its
      // characters, so a view of row would not follow them.
      lines.push_back(KvnLine::bare(rows.back(), 0));
    }
    if (!has_covariance) continue;
    lines.push_back(KvnLine::bare("COVARIANCE_START", 0));
    // Each matrix brings its own EPOCH line, and that is what separates the records inside the
    // single block.
    for (const XmlElement& matrix : data->children) {
      if (matrix.name != "covarianceMatrix") continue;
      for (const XmlElement& item : matrix.children) lines.push_back(item.as_kvn_line());
    }
    lines.push_back(KvnLine::bare("COVARIANCE_STOP", 0));
  }
  return from_kvn_lines(lines);
}

std::expected<OEM, CcsdsError> OEM::from_str_any(std::string_view text) {
  // Both readers get the whole text, including any byte-order marks that choose_notation skipped
  // for its decision.
  return choose_notation(text) == OEMFormat::XML ? from_xml(text) : from_kvn(text);
}

std::expected<OEM, CcsdsError> OEM::from_file(const std::string& path) {
  auto text = read_message_file(path);
  if (!text) return std::unexpected(text.error());
  return from_str_any(*text);
}

// ---- conversions ------------------------------------------------------------------------------

std::expected<std::vector<Ephemeris>, CcsdsError> OEM::to_ephemerides() const {
  std::vector<Ephemeris> out;
  out.reserve(segments.size());
  for (const OEMSegment& segment : segments) {
    const std::string& center = segment.metadata.center_name;
    // The length is compared first because std::equal reads as many characters of the literal as
    // the name has. Case is ignored, so "Earth" passes.
    const bool earth = center.size() == 5 && std::equal(center.begin(), center.end(), "EARTH", [](char a, char b) {
                         return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
                       });
    if (!earth) return std::unexpected(CcsdsError::UnsupportedCenter{center});
    if (segment.states.empty())
      return std::unexpected(
          CcsdsError::InvalidValue{segment.metadata.object_name, "META_START", "OEM segment has no states"});
    // A UTC leap-second row is held in TAI (a UTC epoch cannot name it); a segment holding one
    // is put wholly in TAI, so that its knots keep their order and spacing across that second.
    std::vector<CartesianState> in_tai;
    // Looks for epochs in another system than the metadata states, which is what a leap-second row
    // read by parse_ccsds_epoch leaves behind.
    const bool mixed = std::any_of(segment.states.begin(), segment.states.end(), [&](const CartesianState& s) {
      return s.epoch.time_system() != segment.metadata.time_system;
    });
    if (mixed) {
      // The states are copied only in this case; the message itself is const and stays as it was.
      in_tai = segment.states;
      for (CartesianState& state : in_tai) {
        auto tai = state.epoch.to_system(TimeSystem::TAI);
        if (!tai) return std::unexpected(CcsdsError::Time{tai.error()});
        state.epoch = *tai;
      }
    }
    // Binds to one of the two vectors without a copy, so in_tai has to be declared outside the if
    // block.
    const std::vector<CartesianState>& states = mixed ? in_tai : segment.states;
    // The ephemeris looks up states by their order; rows out of order would answer the wrong
    // knot.
    if (const auto k = first_knot_out_of_order(states))
      return std::unexpected(CcsdsError::InvalidValue{segment.metadata.object_name, "EPOCH",
                                                      "OEM states out of time order: " + knot_order_error(states, *k)});
    const ReferenceFrame frame = segment.metadata.reference_frame;
    // The mode follows the frame declared in the metadata, not the reference_frame held by each
    // state. In a message that was read the two agree; one built by hand must keep them equal.
    const std::uint8_t mode = frame == ReferenceFrame::TEME   ? OEM_STATES_ALREADY_TEME
                              : frame == ReferenceFrame::ITRF ? OEM_STATES_CHECK_FINALS_1980
                                                              : std::uint8_t{2};
    auto teme = convert_states_to_teme(states, mode);
    if (!teme) return std::unexpected(CcsdsError::FrameTransform{teme.error().message()});
    // The converted states are moved in and must not be used afterwards. A failure in any segment
    // drops the ephemerides already built.
    auto ephemeris = Ephemeris::from_states_placeholder_norad(segment.metadata.object_name, std::move(*teme));
    if (!ephemeris)
      return std::unexpected(CcsdsError::InvalidValue{segment.metadata.object_name, "META_START",
                                                      "could not build an ephemeris from the segment states"});
    out.push_back(std::move(*ephemeris));
  }
  return out;
}

std::optional<OEMCovarianceRecord> OEM::covariance_at_epoch(const ModifiedJulianDate& epoch) const {
  // Points into this message while searching; the record is copied only on return.
  const OEMCovarianceRecord* candidate = nullptr;
  for (const OEMSegment& segment : segments) {
    for (const OEMCovarianceRecord& record : segment.covariance_records) {
      auto before = record.epoch.difference(epoch);
      // The difference is record minus requested epoch, so a positive value means the record is
      // too late. Zero qualifies: a record at exactly the requested epoch is used.
      if (!before || before->in_seconds() > 0.0) continue;
      if (candidate != nullptr) {
        auto later = candidate->epoch.difference(record.epoch);
        // Skips the record only if the candidate is strictly later, so an equal epoch replaces it.
        // With records at 10:00, 12:00 and 12:00 and a request for 12:30, the second 12:00 record
        // is returned.
        if (!later || later->in_seconds() > 0.0) continue;
      }
      candidate = &record;
    }
  }
  if (candidate == nullptr) return std::nullopt;
  return *candidate;
}

}  // namespace nv
