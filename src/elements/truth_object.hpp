// A truth object: a versioned, self-contained record of where one object actually flew (its id,
// where it separated from, its recorded trajectory and the physical properties that replay it),
// with its JSON document. Capturing one from a satellite and replaying it as a satellite live
// with the satellite, in bodies/satellite/truth_replay.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "elements/ephemeris.hpp"
#include "json/reader.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The object this one separated from, and when.
struct TruthProvenance {
  std::string parent_id;
  ModifiedJulianDate separation_epoch;
};

// A satellite's five physical properties, in its order and units.
struct TruthReplayProperties {
  double drag_area = 0.0;  // m²
  double drag_coefficient = 0.0;
  double srp_area = 0.0;  // m²
  double srp_coefficient = 0.0;
  double mass = 0.0;  // kg
};

struct TruthObject {
  // Objects captured from a satellite carry this layout version.
  static constexpr std::uint32_t CURRENT_SCHEMA_VERSION = 1;

  std::uint32_t schema_version = CURRENT_SCHEMA_VERSION;
  std::string id;
  std::optional<TruthProvenance> provenance;
  Ephemeris ephemeris;
  TruthReplayProperties replay_properties;

  // The compact document {"schema_version","id","provenance","ephemeris","replay_properties"},
  // an absent provenance and non-finite properties as null.
  void write_json(std::string& out) const;
  std::string to_json() const;
  // The object (members in any order, unknown ones skipped, a repeated one refused) or the array
  // of the five member values; the same two forms for the provenance and the properties.
  static json::Result<TruthObject> read_json(json::Reader& reader);
  // One document followed by nothing but white space.
  static json::Result<TruthObject> from_json(std::string_view text);
};

}  // namespace nv
