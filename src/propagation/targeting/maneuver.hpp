// What burn planners exchange with a satellite's maneuver execution: the maneuver it flies and
// what one execution reports, and one burn of a candidate sequence with what flying the whole
// sequence on a copy of the satellite produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/reference_frame.hpp"
#include "elements/cartesian_state.hpp"
#include "frames/cartesian_vector.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct Maneuver {
  ModifiedJulianDate epoch;  // centre: a finite burn of duration d runs over epoch ± d/2
  // Stored as given; the executing satellite normalises it. RIC: radial, in-track,
  // cross-track of the satellite's own state; any other frame: TEME components.
  CartesianVector direction;
  ReferenceFrame reference_frame = ReferenceFrame::TEME;
  double magnitude = 0.0;  // km/s

  // "Maneuver(magnitude=0.001, direction=[0, 1, 0])"
  std::string repr() const;
};

struct ManeuverResult {
  CartesianState state;                     // TEME, right after the maneuver
  double fuel_consumed = 0.0;               // kg; 0 for an impulsive burn
  double duration = 0.0;                    // s; 0 for an impulsive burn
  std::vector<CartesianState> burn_states;  // chronological

  std::string repr() const;
};

struct TrialBurn {
  std::optional<std::string> thruster;  // absent: impulsive
  ModifiedJulianDate epoch;             // burn centre
  CartesianVector delta_v;              // km/s, TEME components

  static TrialBurn impulsive(const ModifiedJulianDate& epoch, const CartesianVector& delta_v) {
    return {std::nullopt, epoch, delta_v};
  }
  static TrialBurn finite(const ModifiedJulianDate& epoch, const CartesianVector& delta_v, std::string thruster) {
    return {std::move(thruster), epoch, delta_v};
  }

  double magnitude() const { return delta_v.magnitude(); }
  // The impulse as a TEME maneuver of unit direction and magnitude |delta_v|; a zero (or NaN)
  // impulse gives the zero direction and the magnitude as computed, which execution refuses.
  Maneuver get_maneuver() const;
  // Epoch days and nanoseconds, the three components, then 0 for no thruster or 1 followed by
  // the name's bytes and 0xFF.
  std::uint64_t hash() const;
  // "TrialBurn(epoch='2024-01-01T00:00:00.000000000Z', magnitude=0.005, thruster=Some(\"main\"))"
  std::string repr() const;

  // Epochs as stored, components by IEEE comparison.
  friend bool operator==(const TrialBurn&, const TrialBurn&) = default;
};

struct TrialFlight {
  CartesianState arrival_state;  // in the frame the flight was asked for
  // One slot per burn as supplied; empty for a burn with zero impulse, which is not flown.
  std::vector<std::optional<ManeuverResult>> burn_results;
  std::vector<double> burn_durations;  // s, aligned with burn_results; 0 for a burn not flown
  double fuel_consumed = 0.0;          // kg

  // The largest of 0 and the durations, NaN entries ignored [s].
  double longest_burn_duration() const;
  std::string repr() const;
};

}  // namespace nv
