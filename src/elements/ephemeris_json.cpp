// The JSON document of an ephemeris. The record's own numbers (grid step, radius bounds, time
// line) are written as null when not finite, so a reader of the document never meets a number
// JSON cannot hold; the embedded epochs and states keep the forms of their own records.
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include "elements/ephemeris.hpp"
#include "elements/detail/json_record.hpp"
#include "json/writer.hpp"
#include "time/epoch_json.hpp"

namespace nv {

namespace {

using detail::append_number_or_null;
using detail::assign;
using detail::MemberSpec;
using detail::read_array;
using detail::read_nullable;
using detail::read_record;

// Both numbers take the null form on their own, so a pair with one non-finite bound still has two
// elements.
void append_pair(std::string& out, double first, double second) {
  out.push_back('[');
  append_number_or_null(out, first);
  out.push_back(',');
  append_number_or_null(out, second);
  out.push_back(']');
}

// "[a,b,...]", each item written by `write(out, item)`.
template <class T, class Write>
void append_list(std::string& out, const std::vector<T>& items, Write&& write) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    write(out, items[i]);
  }
  out.push_back(']');
}

// key() returns the string to append to, so each value is written straight after its key and
// before the next key is asked for; finish() comes last.
void write_grid(std::string& out, const UniformGrid& grid) {
  json::ObjectWriter object(out);
  append_modified_julian_date(object.key("start_epoch"), grid.start_epoch);
  // An absent step is passed on as NaN and so comes out as null, the same as a step that is not
  // finite.
  append_number_or_null(object.key("step_seconds"), grid.step_seconds.value_or(std::nan("")));
  object.key("is_uniform") += grid.is_uniform ? "true" : "false";
  object.finish();
}

// The line's inverse_mean_step is not written: read_timeline works it out again from the tags, so
// the document cannot disagree with them.
void write_timeline(std::string& out, const ContinuousTimeline& line) {
  json::ObjectWriter object(out);
  append_modified_julian_date(object.key("anchor_utc"), line.anchor_utc);
  append_list(object.key("leap_steps"), line.leap_steps, [](std::string& out, const std::pair<double, double>& step) {
    append_pair(out, step.first, step.second);
  });
  append_list(object.key("tags_seconds"), line.tags_seconds, append_number_or_null);
  object.finish();
}

// ---- reading ----------------------------------------------------------------------------------

// A JSON array whose elements, each read by `read()`, replace the contents of `out`.
template <class T, class Read>
json::Result<void> read_list(json::Reader& reader, std::vector<T>& out, Read&& read) {
  // Whatever the list held is dropped before the first element is read. When an element fails, the
  // ones read before it stay in `out`, so callers must look at the result before they use the
  // list.
  out.clear();
  return read_array(reader, [&]() -> json::Result<void> {
    auto value = read();
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
    return {};
  });
}

// An array of exactly two numbers.
json::Result<std::pair<double, double>> read_pair(json::Reader& reader) {
  // Checked up front so that a value of another type is reported as a missing pair rather than as
  // a general array error.
  if (reader.peek() != json::Reader::Kind::Array) return std::unexpected(reader.invalid_type_here("a pair"));
  double values[2] = {0.0, 0.0};
  std::size_t count = 0;
  auto read = read_array(reader, [&]() -> json::Result<void> {
    // Refuses a third element before reading it; `values` has room for two, and count would index
    // past its end.
    if (count == 2) return std::unexpected(reader.error("trailing characters"));
    auto value = reader.read_f64();
    if (!value) return std::unexpected(value.error());
    values[count++] = *value;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // The array closed early: `[]` reports a length of 0 and `[7]` a length of 1.
  if (count < 2) return std::unexpected(reader.error(json::invalid_length(count, "a pair")));
  return std::pair{values[0], values[1]};
}

// Takes the raw text of the value and compares it with "true". The peek has already established
// that it is a boolean, so any other text means false.
json::Result<bool> read_bool(json::Reader& reader) {
  if (reader.peek() != json::Reader::Kind::Bool) return std::unexpected(reader.invalid_type_here("a boolean"));
  auto raw = reader.skip_value();
  if (!raw) return std::unexpected(raw.error());
  return *raw == "true";
}

json::Result<std::int32_t> read_norad_id(json::Reader& reader) {
  auto value = reader.read_integer("i32");
  if (!value) return std::unexpected(value.error());
  // The range is checked on the wider integer, before the cast could change the value: 2147483647
  // passes, 2147483648 is an error.
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(reader.error("invalid value: integer `" + std::to_string(*value) + "`, expected i32"));
  return static_cast<std::int32_t>(*value);
}

// A member's position here is its case number in read_grid's switch, so a member added or moved
// must change in both places.
constexpr std::array<MemberSpec, 3> GRID_MEMBERS{
    {{"start_epoch", true}, {"step_seconds", false}, {"is_uniform", true}}};

json::Result<UniformGrid> read_grid(json::Reader& reader) {
  std::optional<ModifiedJulianDate> start;
  std::optional<double> step;
  bool uniform = true;
  auto read = read_record(reader, GRID_MEMBERS, 3, "UniformGrid", [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0:
        return assign(start, read_modified_julian_date(reader));
      case 1:
        return read_nullable(reader, step, [&] { return reader.read_f64(); });
      default:
        return assign(uniform, read_bool(reader));
    }
  });
  if (!read) return std::unexpected(read.error());
  // `start` is dereferenced without a test: this relies on read_record failing when start_epoch is
  // not there. The step may stay empty, which is a valid grid.
  return UniformGrid{*start, step, uniform};
}

// Same order as the cases in read_timeline.
constexpr std::array<MemberSpec, 3> TIMELINE_MEMBERS{
    {{"anchor_utc", true}, {"leap_steps", true}, {"tags_seconds", true}}};

json::Result<ContinuousTimeline> read_timeline(json::Reader& reader) {
  ContinuousTimeline line;
  auto read =
      read_record(reader, TIMELINE_MEMBERS, 3, "ContinuousTimelineFields", [&](std::size_t i) -> json::Result<void> {
        switch (i) {
          case 0:
            return assign(line.anchor_utc, read_modified_julian_date(reader));
          case 1:
            return read_list(reader, line.leap_steps, [&] { return read_pair(reader); });
          default:
            return read_list(reader, line.tags_seconds, [&] { return reader.read_f64(); });
        }
      });
  if (!read) return std::unexpected(read.error());
  // The inverse of the mean tag spacing, derived because the document does not carry it. Tags 0,
  // 60, 120 and 180 s give 3 / 180, one step per 60 s. Fewer than two tags have no spacing, and
  // the value is then 0.
  const std::size_t n = line.tags_seconds.size();
  line.inverse_mean_step =
      n >= 2 ? static_cast<double>(n - 1) / (line.tags_seconds.back() - line.tags_seconds.front()) : 0.0;
  return line;
}

// Same order as the cases in Ephemeris::read_json; write_json puts the members out in this order
// too.
constexpr std::array<MemberSpec, 6> EPHEMERIS_MEMBERS{{{"satellite_id", true},
                                                       {"norad_id", true},
                                                       {"states", true},
                                                       {"uniform_grid", true},
                                                       {"cached_radius_bounds", false},
                                                       {"continuous_timeline", false}}};

}  // namespace

// Appends to `out` and leaves what is already there, so an ephemeris can be nested in a larger
// document. The two optional members are written as explicit nulls when empty, so the set of keys
// stays the same for every ephemeris.
void Ephemeris::write_json(std::string& out) const {
  json::ObjectWriter object(out);
  json::append_string(object.key("satellite_id"), satellite_id);
  json::append_integer(object.key("norad_id"), norad_id);
  std::string& states = object.key("states");
  states.push_back('[');
  // The knots are not a std::vector, so append_list does not fit; each knots[k] is a state record
  // put together for this one write.
  for (std::size_t k = 0; k < knots.size(); ++k) {
    if (k > 0) states.push_back(',');
    knots[k].write_json(states);
  }
  states.push_back(']');
  write_grid(object.key("uniform_grid"), uniform_grid);
  std::string& bounds = object.key("cached_radius_bounds");
  if (cached_radius_bounds)
    append_pair(bounds, cached_radius_bounds->first, cached_radius_bounds->second);
  else
    bounds += "null";
  std::string& line = object.key("continuous_timeline");
  if (continuous_timeline)
    write_timeline(line, *continuous_timeline);
  else
    line += "null";
  object.finish();
}

std::string Ephemeris::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

// Fills a local ephemeris and returns it only once the whole record has been read, so a failure
// part way yields just the error.
json::Result<Ephemeris> Ephemeris::read_json(json::Reader& reader) {
  Ephemeris e;
  std::optional<UniformGrid> grid;
  auto read = read_record(reader, EPHEMERIS_MEMBERS, 5, "Ephemeris", [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0:
        return assign(e.satellite_id, reader.read_string());
      case 1:
        return assign(e.norad_id, read_norad_id(reader));
      case 2: {
        // The states are gathered in a plain vector first, so that their time order is checked
        // before any of them goes into the knot table.
        std::vector<CartesianState> knots;
        auto states = read_list(reader, knots, [&] { return CartesianState::read_json(reader); });
        if (!states) return states;
        // Lookups assume ascending knots; out of order they would answer the wrong bracket.
        if (const auto k = first_knot_out_of_order(knots))
          return std::unexpected(reader.error("ephemeris states out of time order: " + knot_order_error(knots, *k)));
        // Building the table appends the states one by one, which finds out afresh whether their
        // epochs lie on a grid. That does not depend on the uniform_grid member, which is read
        // separately and may come before or after the states.
        e.knots = EphemerisKnots(std::move(knots));
        return states;
      }
      case 3:
        return assign(grid, read_grid(reader));
      case 4:
        return read_nullable(reader, e.cached_radius_bounds, [&] { return read_pair(reader); });
      default:
        return read_nullable(reader, e.continuous_timeline, [&] { return read_timeline(reader); });
    }
  });
  if (!read) return std::unexpected(read.error());
  // As in read_grid, the dereference counts on read_record having refused a document without
  // uniform_grid.
  e.uniform_grid = std::move(*grid);
  return e;
}

json::Result<Ephemeris> Ephemeris::from_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) { return read_json(reader); });
}

}  // namespace nv
