// The JSON document of a truth object. It follows the conventions of the ephemeris document it
// embeds, so a reader of either meets the same forms and messages.
#include "elements/truth_object.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/reference_frame.hpp"
#include "elements/detail/json_record.hpp"
#include "json/writer.hpp"
#include "time/epoch_json.hpp"

namespace nv {

namespace {

using detail::append_number_or_null;
using detail::assign;
using detail::MemberSpec;
using detail::read_record;

json::Result<std::uint32_t> read_schema_version(json::Reader& reader) {
  auto value = reader.read_integer("u32");
  if (!value) return std::unexpected(value.error());
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(reader.error("invalid value: integer `" + std::to_string(*value) + "`, expected u32"));
  return static_cast<std::uint32_t>(*value);
}

constexpr std::array<MemberSpec, 2> PROVENANCE_MEMBERS{{{"parent_id", true}, {"separation_epoch", true}}};

json::Result<TruthProvenance> read_provenance(json::Reader& reader) {
  std::optional<std::string> parent_id;
  std::optional<ModifiedJulianDate> epoch;
  auto read = read_record(reader, PROVENANCE_MEMBERS, 2, "TruthProvenance", [&](std::size_t i) -> json::Result<void> {
    if (i == 0) return assign(parent_id, reader.read_string());
    return assign(epoch, read_modified_julian_date(reader));
  });
  if (!read) return std::unexpected(read.error());
  return TruthProvenance{std::move(*parent_id), *epoch};
}

constexpr std::array<MemberSpec, 5> PROPERTY_MEMBERS{
    {{"drag_area", true}, {"drag_coefficient", true}, {"srp_area", true}, {"srp_coefficient", true}, {"mass", true}}};

json::Result<TruthReplayProperties> read_properties(json::Reader& reader) {
  TruthReplayProperties p;
  double* slots[] = {&p.drag_area, &p.drag_coefficient, &p.srp_area, &p.srp_coefficient, &p.mass};
  auto read = read_record(reader, PROPERTY_MEMBERS, 5, "TruthReplayProperties",
                          [&](std::size_t i) { return assign(*slots[i], reader.read_f64()); });
  if (!read) return std::unexpected(read.error());
  return p;
}

// A recording is one table of states in one frame, and its grid-free derived fields follow from
// its states. A document may carry a state tagged in another frame (interpolated with the others
// its axes would be read as theirs) or derived fields that no longer match its states (a shifted
// time line answers the wrong bracket; wrong radius bounds mislead a screen), so each state is
// brought into the frame of the first, and the radius bounds and the time line the document
// carries are derived again from the states. A time line that cannot be derived (no
// leap-second table) is dropped: lookups then bracket by the epochs themselves.
json::Result<void> settle_recording(json::Reader& reader, Ephemeris& ephemeris) {
  EphemerisKnots& knots = ephemeris.knots;
  if (knots.empty()) return {};
  const ReferenceFrame frame = knots.frame(0);
  bool mixed = false;
  for (std::size_t k = 1; k < knots.size() && !mixed; ++k) mixed = knots.frame(k) != frame;
  if (mixed) {
    std::vector<CartesianState> states = knots.to_vector();
    for (std::size_t k = 1; k < states.size(); ++k) {
      if (states[k].reference_frame == frame) continue;
      auto converted = states[k].to_reference_frame(frame, PerformancePriority::Speed);
      if (!converted)
        return std::unexpected(
            reader.error(fmt::format("ephemeris state {} in {} cannot be brought into {}, the frame of state 0: {}", k,
                                     reference_frame_name(states[k].reference_frame), reference_frame_name(frame),
                                     converted.error().message())));
      states[k] = std::move(*converted);
    }
    knots = EphemerisKnots(std::move(states));
  }
  if (ephemeris.cached_radius_bounds) ephemeris.cached_radius_bounds = radius_bounds_of(knots);
  if (ephemeris.continuous_timeline) ephemeris.continuous_timeline = build_continuous_timeline(knots);
  return {};
}

json::Result<Ephemeris> read_recording(json::Reader& reader) {
  auto ephemeris = Ephemeris::read_json(reader);
  if (!ephemeris) return ephemeris;
  if (auto settled = settle_recording(reader, *ephemeris); !settled) return std::unexpected(settled.error());
  return ephemeris;
}

constexpr std::array<MemberSpec, 5> TRUTH_MEMBERS{
    {{"schema_version", true}, {"id", true}, {"provenance", false}, {"ephemeris", true}, {"replay_properties", true}}};

}  // namespace

void TruthObject::write_json(std::string& out) const {
  json::ObjectWriter object(out);
  json::append_integer(object.key("schema_version"), schema_version);
  json::append_string(object.key("id"), id);
  std::string& origin = object.key("provenance");
  if (provenance) {
    json::ObjectWriter member(origin);
    json::append_string(member.key("parent_id"), provenance->parent_id);
    append_modified_julian_date(member.key("separation_epoch"), provenance->separation_epoch);
    member.finish();
  } else {
    origin += "null";
  }
  ephemeris.write_json(object.key("ephemeris"));
  json::ObjectWriter properties(object.key("replay_properties"));
  append_number_or_null(properties.key("drag_area"), replay_properties.drag_area);
  append_number_or_null(properties.key("drag_coefficient"), replay_properties.drag_coefficient);
  append_number_or_null(properties.key("srp_area"), replay_properties.srp_area);
  append_number_or_null(properties.key("srp_coefficient"), replay_properties.srp_coefficient);
  append_number_or_null(properties.key("mass"), replay_properties.mass);
  properties.finish();
  object.finish();
}

std::string TruthObject::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

json::Result<TruthObject> TruthObject::read_json(json::Reader& reader) {
  TruthObject t;
  std::optional<Ephemeris> ephemeris;
  // The array form needs all five values, the provenance's possibly null.
  auto read = read_record(reader, TRUTH_MEMBERS, 5, "TruthObject", [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0:
        return assign(t.schema_version, read_schema_version(reader));
      case 1:
        return assign(t.id, reader.read_string());
      case 2:
        return detail::read_nullable(reader, t.provenance, [&] { return read_provenance(reader); });
      case 3:
        return assign(ephemeris, read_recording(reader));
      default:
        return assign(t.replay_properties, read_properties(reader));
    }
  });
  if (!read) return std::unexpected(read.error());
  t.ephemeris = std::move(*ephemeris);
  return t;
}

json::Result<TruthObject> TruthObject::from_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) { return read_json(reader); });
}

}  // namespace nv
