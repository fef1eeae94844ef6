/*
 * Turns ephemeris states into a CCSDS orbit message and writes such a message as keyword text or
 * as XML. from_ephemeris converts the knots to the requested frame and time system and builds a
 * one-segment message, which to_kvn and to_xml then print. Both writers share the metadata list,
 * the covariance preparation and the number of decimals, so the two forms agree. Long state lists
 * are formatted on the thread pool and joined in order. Failures travel back as CcsdsError values,
 * and a writer that fails returns no partial text.
 */
#include "schemas/ccsds/oem.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/parse.hpp"
#include "elements/ephemeris.hpp"
#include "frames/teme.hpp"
#include "parallel/pool.hpp"
#include "schemas/ccsds/detail/oem_keywords.hpp"
#include "time/leap_second.hpp"

namespace nv {
namespace {

using detail::ACCELERATION_NAMES;
using detail::COVARIANCE_KEYWORDS;
using detail::POSITION_NAMES;
using detail::VELOCITY_NAMES;

// The relative and equinoctial types are settled first because neither is looked up as an inertial
// frame. An equinoctial covariance is refused, which fails the whole message rather than dropping
// the record.
std::expected<std::string_view, CcsdsError> covariance_label(CovarianceType type) {
  if (type == CovarianceType::relative()) return "RTN";
  if (type == CovarianceType::equinoctial()) return std::unexpected(CcsdsError::UnsupportedFrame{"EQUINOCTIAL"});
  // An inertial covariance names its frame as the metadata does (never ITRF: it is not inertial).
  return reference_frame_ccsds_name(type.inertial_frame().value_or(ReferenceFrame::RIC));
}

// Appends in place: rows are the bulk of a large message, and a text per number would cost an
// allocation each. Correctly rounded like format_ccsds_fixed, negative zero keeps its sign.
void append_vector(std::string& row, const CartesianVector& v, std::span<const std::string_view, 3> names, int decimals,
                   FiniteCheck& numbers) {
  const std::array<double, 3> xyz = {v.x, v.y, v.z};
  for (std::size_t i = 0; i < 3; ++i) {
    // The check records a problem in the caller's FiniteCheck and the loop goes on, so whoever
    // owns that object has to look at error() once the row is complete.
    numbers.check(names[i], xyz[i]);
    row += ' ';
    // std::to_chars would spell out inf or nan, so these values take the shared formatter instead
    // of the buffer below.
    if (!std::isfinite(xyz[i])) {
      row += format_ccsds_fixed(xyz[i], decimals);
      continue;
    }
    // The largest double, about 1.8e308, has 309 digits before the point. With a sign, the point
    // and the 12 decimals used for accelerations that makes 323 characters. A larger decimals
    // argument would need this size checked again.
    std::array<char, 400> buffer;  // the largest double in fixed notation fits
    const auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), xyz[i], std::chars_format::fixed, decimals);
    row.append(buffer.data(), ec == std::errc{} ? end : buffer.data());
  }
}

// A state without velocity is written with three zeros, so a row keeps its column positions and an
// acceleration that follows is not read as a velocity.
CartesianVector velocity_or_zero(const CartesianState& state) {
  return state.velocity.value_or(CartesianVector{0.0, 0.0, 0.0});
}

// The metadata items in writing order, as (keyword, text); comments are not included.
std::expected<std::vector<std::pair<std::string_view, std::string>>, CcsdsError> metadata_items(
    const OEMMetadata& metadata) {
  // The frame is the one item that can fail here, so it is resolved before the list is built.
  auto frame = reference_frame_ccsds_name(metadata.reference_frame);
  if (!frame) return std::unexpected(frame.error());
  // The keywords are views of string literals and outlive the list, while the texts are owned so
  // that to_xml can move them out.
  std::vector<std::pair<std::string_view, std::string>> items;
  items.emplace_back("OBJECT_NAME", metadata.object_name);
  items.emplace_back("OBJECT_ID", metadata.object_id);
  items.emplace_back("CENTER_NAME", metadata.center_name);
  items.emplace_back("REF_FRAME", std::string(*frame));
  // All epochs in the block are written in the system that TIME_SYSTEM announces; formatting one
  // in another system would shift it for the reader.
  const TimeSystem system = metadata.time_system;
  if (metadata.ref_frame_epoch)
    items.emplace_back("REF_FRAME_EPOCH", format_ccsds_epoch(*metadata.ref_frame_epoch, system));
  items.emplace_back("TIME_SYSTEM", std::string(time_system_name(metadata.time_system)));
  items.emplace_back("START_TIME", format_ccsds_epoch(metadata.start_time, system));
  if (metadata.useable_start_time)
    items.emplace_back("USEABLE_START_TIME", format_ccsds_epoch(*metadata.useable_start_time, system));
  if (metadata.useable_stop_time)
    items.emplace_back("USEABLE_STOP_TIME", format_ccsds_epoch(*metadata.useable_stop_time, system));
  items.emplace_back("STOP_TIME", format_ccsds_epoch(metadata.stop_time, system));
  if (metadata.interpolation) {
    items.emplace_back("INTERPOLATION", std::string(enum_text(metadata.interpolation->first)));
    items.emplace_back("INTERPOLATION_DEGREE", std::to_string(metadata.interpolation->second));
  }
  return items;
}

// Formats one result per index in [0, count), on the pool for long lists; the first failure in
// order wins. A stop request (Ctrl-C) ends every item not yet formatted with Interrupted, so a
// long message stops within a few items on each thread.
template <class Format>
auto format_each(std::size_t count, Format&& format) {
  using Result = decltype(format(std::size_t{0}));
  using Value = typename Result::value_type;
  // Wraps the formatter so that the stop flag is read before an item starts; an item already under
  // way runs to its end. On the pool the formatter is called from several threads at once, so it
  // must not write to shared state.
  const auto stoppable = [&](std::size_t i) -> Result {
    if (parallel::stop_requested()) return std::unexpected(CcsdsError::Interrupted{});
    return format(i);
  };
  // Short lists stay on the calling thread, where the loop ends at the first failure and later
  // items are not formatted.
  if (count < OEM_PARALLEL_STATES_MIN) {
    std::expected<std::vector<Value>, CcsdsError> out{std::in_place};
    out->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto one = stoppable(i);
      // The full type is spelled out because the return type is deduced: this return, the one
      // after the loop and the pool's result must all have the same type.
      if (!one) return std::expected<std::vector<Value>, CcsdsError>(std::unexpect, one.error());
      out->push_back(std::move(*one));
    }
    return out;
  }
  return parallel::try_map(count, stoppable);
}

// The same over a list of items.
template <class Item, class Format>
auto format_all(std::span<const Item> items, Format&& format) {
  return format_each(items.size(), [&](std::size_t i) { return format(items[i]); });
}

// The 21 entries and the frame label of one record.
struct CovarianceText {
  std::string_view label;
  // Lower triangle of a symmetric 6x6 matrix: 6 * 7 / 2 = 21 values, in the order of
  // COVARIANCE_KEYWORDS, since both writers pair the two by index.
  std::array<double, 21> entries;
};

std::expected<CovarianceText, CcsdsError> covariance_text(const OEMCovarianceRecord& record) {
  auto label = covariance_label(record.covariance.covariance_type());
  if (!label) return std::unexpected(label.error());
  auto entries = covariance_lower_triangle(record.covariance.matrix());
  if (!entries) return std::unexpected(entries.error());
  return CovarianceText{*label, *entries};
}

// Where the state becomes `frame` at the epoch's instant in `time_system`.
std::expected<CartesianState, CcsdsError> state_for_message(const CartesianState& state, ReferenceFrame frame,
                                                            TimeSystem time_system) {
  // Starts from a copy, which is what a TEME request keeps apart from its epoch. No conversion
  // runs in that case, so the states passed in must already be in TEME.
  CartesianState out = state;
  if (frame == ReferenceFrame::ITRF) {
    // The value looked up is not used afterwards. The call is there for its failure: an epoch
    // without Earth orientation data ends the export with an error before the ITRF conversion is
    // tried.
    auto eop = frames::finals1980_eop_at_epoch(state.epoch);
    if (!eop) return std::unexpected(CcsdsError::FrameTransform{eop.error().to_string()});
  }
  if (frame != ReferenceFrame::TEME) {
    auto converted = state.to_reference_frame(frame, PerformancePriority::Precision);
    if (!converted) return std::unexpected(CcsdsError::FrameTransform{converted.error().message()});
    out = std::move(*converted);
  }
  // A UTC leap-second instant stays in TAI, written 23:59:60.x: in UTC it would fold onto the
  // next second and share its epoch.
  auto epoch = to_system_keeping_leap_second(state.epoch, time_system);
  if (!epoch) return std::unexpected(CcsdsError::Time{epoch.error()});
  // Set after the frame conversion, which would otherwise overwrite it, and which works from the
  // epoch the state came with.
  out.epoch = *epoch;
  return out;
}

}  // namespace

// ---- writing ----------------------------------------------------------------------------------

namespace {

// Appends one data row (epoch, position, velocity and any acceleration) to `out`.
std::expected<void, CcsdsError> append_oem_state_row(std::string& out, const CartesianState& state,
                                                     TimeSystem written_in) {
  // One check covers the whole row and is read after the last number. On failure the row's text is
  // already in `out`, so callers must discard that string, as both do here.
  FiniteCheck numbers;
  out += format_ccsds_epoch(state.epoch, written_in);
  // The decimals follow the units: 6 places of a km are 1 mm, 9 places of a km/s are 1 micrometre
  // per second, and 12 places of a km/s**2 are 1 nanometre per second squared. The XML form uses
  // the same counts.
  append_vector(out, state.position, POSITION_NAMES, 6, numbers);
  append_vector(out, velocity_or_zero(state), VELOCITY_NAMES, 9, numbers);
  if (state.acceleration) append_vector(out, *state.acceleration, ACCELERATION_NAMES, 12, numbers);
  if (numbers.error()) return std::unexpected(*numbers.error());
  return {};
}

// The data rows of a segment as a few texts of consecutive rows joined by line feeds, on the
// pool for long segments: a large message costs one append per chunk rather than a string
// and an append per row. The first failing row in order gives the error.
constexpr std::size_t ROWS_PER_CHUNK = 1024;

std::expected<std::vector<std::string>, CcsdsError> format_state_row_chunks(std::span<const CartesianState> states,
                                                                            TimeSystem written_in) {
  // Division rounded up: 2500 states give 3523 / 1024 = 3 chunks, and no states give 1023 / 1024 =
  // 0, so an empty segment yields an empty list.
  const std::size_t chunks = (states.size() + ROWS_PER_CHUNK - 1) / ROWS_PER_CHUNK;
  auto chunk_text = [&](std::size_t k) -> std::expected<std::string, CcsdsError> {
    // Read once per chunk, so a stop request may wait for up to 1024 rows on each thread.
    if (parallel::stop_requested()) return std::unexpected(CcsdsError::Interrupted{});
    // The last chunk takes what is left: with 2500 states, chunk 2 starts at 2048 and holds 452
    // rows.
    const auto rows = states.subspan(k * ROWS_PER_CHUNK, std::min(ROWS_PER_CHUNK, states.size() - k * ROWS_PER_CHUNK));
    std::string text;
    // front() is valid because the rounded-up count leaves no chunk empty. The first row stands
    // for the others in this size estimate; if they differ, the string merely grows again.
    text.reserve(rows.size() * (rows.front().acceleration ? 190 : 130));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The line feed goes between rows and not after the last, because to_kvn passes the chunk to
      // the writer as if it were a single line.
      if (i != 0) text += '\n';
      auto row = append_oem_state_row(text, rows[i], written_in);
      if (!row) return std::unexpected(row.error());
    }
    return text;
  };
  // The threshold counts states, not chunks, so it means the same here as in format_each.
  if (states.size() < OEM_PARALLEL_STATES_MIN) {
    std::expected<std::vector<std::string>, CcsdsError> out{std::in_place};
    for (std::size_t k = 0; k < chunks; ++k) {
      auto text = chunk_text(k);
      if (!text) return std::unexpected(text.error());
      out->push_back(std::move(*text));
    }
    return out;
  }
  return parallel::try_map(chunks, chunk_text);
}

}  // namespace

// Single-row form of the chunk formatter. Without `written_in` the epoch is written in the state's
// own time system, so rows meant for one segment should be given that segment's system.
std::expected<std::string, CcsdsError> format_oem_state_row(const CartesianState& state,
                                                            std::optional<TimeSystem> written_in) {
  std::string row;
  row.reserve(state.acceleration ? 190 : 130);
  auto appended = append_oem_state_row(row, state, written_in.value_or(state.epoch.time_system()));
  if (!appended) return std::unexpected(appended.error());
  return row;
}

// Returns the element even when a number fails the check; the caller must read numbers.error()
// before using it. Sharing one FiniteCheck across calls is possible, but not across threads.
XmlElement oem_state_vector_element(const CartesianState& state, FiniteCheck& numbers,
                                    std::optional<TimeSystem> written_in) {
  XmlElement element{"stateVector", {}, {}, {}};
  // One epoch plus six components makes 7 children, and an acceleration adds three more for 10.
  element.children.reserve(state.acceleration ? 10 : 7);
  element.children.push_back(
      XmlElement::leaf("EPOCH", format_ccsds_epoch(state.epoch, written_in.value_or(state.epoch.time_system()))));
  auto add = [&](const CartesianVector& v, std::span<const std::string_view, 3> names, int decimals,
                 const char* units) {
    const std::array<double, 3> xyz = {v.x, v.y, v.z};
    for (std::size_t i = 0; i < 3; ++i)
      element.children.push_back(
          XmlElement::leaf(std::string(names[i]), numbers.fixed(names[i], xyz[i], decimals), std::string(units)));
  };
  add(state.position, POSITION_NAMES, 6, "km");
  add(velocity_or_zero(state), VELOCITY_NAMES, 9, "km/s");
  if (state.acceleration) add(*state.acceleration, ACCELERATION_NAMES, 12, "km/s**2");
  return element;
}

// Writes the segments in order into one writer. Rows are formatted in chunks beforehand, and
// appending them stays on this thread, which keeps the writer out of the pool.
std::expected<std::string, CcsdsError> OEM::to_kvn() const {
  KvnWriter writer;
  write_ndm_header_kvn(writer, header, NdmKind::OEM);
  for (const OEMSegment& segment : segments) {
    auto items = metadata_items(segment.metadata);
    if (!items) return std::unexpected(items.error());
    writer.raw("");
    writer.raw("META_START");
    for (const std::string& comment : segment.metadata.comments) writer.comment(comment);
    for (const auto& [keyword, text] : *items) writer.text(keyword, text);
    writer.raw("META_STOP");
    writer.raw("");
    auto rows = format_state_row_chunks(segment.states, segment.metadata.time_system);
    if (!rows) return std::unexpected(rows.error());
    // Adds up the text so far, the chunks and one line feed for each, so that the appends below
    // need a single allocation. The extra 64 leaves some room for the lines that follow.
    std::size_t size = writer.output().size();
    for (const std::string& chunk : *rows) size += chunk.size() + 1;
    writer.reserve(size + 64);
    for (const std::string& chunk : *rows) writer.raw(chunk);
    // A segment without covariances gets no COVARIANCE_START and COVARIANCE_STOP pair at all,
    // rather than an empty block.
    if (segment.covariance_records.empty()) continue;
    writer.raw("");
    writer.raw("COVARIANCE_START");
    for (const OEMCovarianceRecord& record : segment.covariance_records) {
      auto text = covariance_text(record);
      if (!text) return std::unexpected(text.error());
      // Epoch and frame are repeated for each record, even when the frame equals the previous one,
      // so a record can be read without its predecessors.
      writer.text("EPOCH", format_ccsds_epoch(record.epoch, segment.metadata.time_system));
      writer.text("COV_REF_FRAME", text->label);
      // Every digit: a covariance rounded to a few digits may no longer be positive definite.
      for (std::size_t k = 0; k < COVARIANCE_KEYWORDS.size(); ++k)
        writer.round_trip(COVARIANCE_KEYWORDS[k], text->entries[k], 0, "");
    }
    writer.raw("COVARIANCE_STOP");
  }
  return std::move(writer).finish();
}

// Builds the complete element tree in memory before any text is produced, so an error in a late
// segment costs no output.
std::expected<std::string, CcsdsError> OEM::to_xml() const {
  XmlElement root = ndm_root_element(header, NdmKind::OEM);
  XmlElement body{"body", {}, {}, {}};
  // Collects problems in the covariance numbers only. That loop runs on this thread, so one object
  // can serve all segments; the state vectors use their own.
  FiniteCheck numbers;
  for (const OEMSegment& segment : segments) {
    auto items = metadata_items(segment.metadata);
    if (!items) return std::unexpected(items.error());
    XmlElement metadata{"metadata", {}, {}, {}};
    for (const std::string& comment : segment.metadata.comments)
      metadata.children.push_back(XmlElement::leaf("COMMENT", comment));
    for (auto& [keyword, text] : *items)
      metadata.children.push_back(XmlElement::leaf(std::string(keyword), std::move(text)));
    XmlElement data{"data", {}, {}, {}};
    const std::span<const CartesianState> states(segment.states);
    const TimeSystem system = segment.metadata.time_system;
    // Each state has a FiniteCheck of its own because the calls may run at the same time on pool
    // threads. Its error becomes the item's result, and the first in list order is reported.
    auto vectors = format_all(states, [system](const CartesianState& state) -> std::expected<XmlElement, CcsdsError> {
      FiniteCheck own;
      XmlElement element = oem_state_vector_element(state, own, system);
      if (own.error()) return std::unexpected(*own.error());
      return element;
    });
    if (!vectors) return std::unexpected(vectors.error());
    // Replaces the whole child list, so it has to come before the covariance elements are
    // appended; afterwards it would discard them.
    data.children = std::move(*vectors);
    for (const OEMCovarianceRecord& record : segment.covariance_records) {
      auto text = covariance_text(record);
      if (!text) return std::unexpected(text.error());
      XmlElement matrix{"covarianceMatrix", {}, {}, {}};
      matrix.children.push_back(XmlElement::leaf("EPOCH", format_ccsds_epoch(record.epoch, system)));
      matrix.children.push_back(XmlElement::leaf("COV_REF_FRAME", std::string(text->label)));
      for (std::size_t k = 0; k < COVARIANCE_KEYWORDS.size(); ++k)
        matrix.children.push_back(XmlElement::leaf(std::string(COVARIANCE_KEYWORDS[k]),
                                                   numbers.round_trip(COVARIANCE_KEYWORDS[k], text->entries[k])));
      data.children.push_back(std::move(matrix));
    }
    XmlElement element{"segment", {}, {}, {}};
    element.children.push_back(std::move(metadata));
    element.children.push_back(std::move(data));
    body.children.push_back(std::move(element));
  }
  // Read after all segments, so a failing state in a later segment is reported ahead of a bad
  // covariance number in an earlier one.
  if (numbers.error()) return std::unexpected(*numbers.error());
  root.children.push_back(std::move(body));
  return write_xml_document(root);
}

// ---- conversions ------------------------------------------------------------------------------

std::expected<OEM, CcsdsError> OEM::from_ephemeris(const Ephemeris& ephemeris, ReferenceFrame frame,
                                                   TimeSystem time_system, const NDMHeader& header,
                                                   const std::string& object_id) {
  // Must come first: the start and stop times below are taken from the first and last knots.
  if (ephemeris.knots.empty())
    return std::unexpected(CcsdsError::InvalidValue{ephemeris.satellite_id, "states", "ephemeris has no states"});
  if (frame == ReferenceFrame::PEF || frame == ReferenceFrame::RIC)
    return std::unexpected(CcsdsError::UnsupportedFrame{std::string(reference_frame_name(frame))});
  // Read knot by knot: the table is not copied as whole state records first.
  const EphemerisKnots& knots = ephemeris.knots;
  // Knots appended without an order check would be written as rows that no reader of the
  // message (this one included) takes back.
  const auto disorder = first_knot_out_of_instant_order(knots);
  // The result has two layers: the outer one says whether the comparison itself worked, the inner
  // one holds the offending knot, if there is one. Hence the double dereference below.
  if (!disorder) return std::unexpected(CcsdsError::Time{disorder.error()});
  if (*disorder)
    return std::unexpected(CcsdsError::InvalidValue{
        ephemeris.satellite_id, "EPOCH", "ephemeris states out of time order: " + knot_order_error(knots, **disorder)});
  auto states =
      format_each(knots.size(), [&](std::size_t i) { return state_for_message(knots[i], frame, time_system); });
  // Start and stop go through the same epoch conversion as the rows, so they match the first and
  // last rows, leap seconds included. Taking the end knots as the time limits relies on the order
  // check above.
  if (!states) return std::unexpected(states.error());
  auto start = to_system_keeping_leap_second(ephemeris.knots.front_epoch(), time_system);
  if (!start) return std::unexpected(CcsdsError::Time{start.error()});
  auto stop = to_system_keeping_leap_second(ephemeris.knots.back_epoch(), time_system);
  if (!stop) return std::unexpected(CcsdsError::Time{stop.error()});
  // Two knots with position and velocity give 4 conditions per axis, enough for a degree 3
  // polynomial; accelerations raise that to 6 and degree 5. A single state without acceleration
  // brings the whole segment back to 3.
  const bool all_accelerations =
      std::all_of(states->begin(), states->end(), [](const CartesianState& s) { return s.acceleration.has_value(); });

  OEMSegment segment;
  segment.metadata.object_name = ephemeris.satellite_id;
  segment.metadata.object_id = object_id;
  segment.metadata.center_name = "EARTH";
  segment.metadata.reference_frame = frame;
  segment.metadata.time_system = time_system;
  segment.metadata.start_time = *start;
  segment.metadata.stop_time = *stop;
  segment.metadata.interpolation = std::pair{InterpolationMethod::Hermite, all_accelerations ? 5u : 3u};
  // The states are moved out here, so anything derived from them, such as the acceleration test,
  // has to be done earlier.
  segment.states = std::move(*states);
  OEM oem{header, {}};
  oem.segments.push_back(std::move(segment));
  return oem;
}

}  // namespace nv
