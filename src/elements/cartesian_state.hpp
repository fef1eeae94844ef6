// The state record every subsystem exchanges: an epoch, a position, an optional velocity, an
// optional force-model acceleration and the frame all three are expressed in. Nothing is
// validated at construction; the operations that need finite values report their own errors.
//
// A state in RIC is a relative state (differences from an origin state); no frame conversion
// accepts it. The acceleration is present only when a source that computes it produced the
// state; copying keeps it, a conversion to another frame drops it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/reference_frame.hpp"
#include "elements/keplerian.hpp"
#include "enums/core_options.hpp"
#include "enums/model_options.hpp"
#include "frames/cartesian_vector.hpp"
#include "frames/state_pair.hpp"
#include "json/reader.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct CartesianState {
  ModifiedJulianDate epoch;
  CartesianVector position;                     // km
  std::optional<CartesianVector> velocity;      // km/s
  std::optional<CartesianVector> acceleration;  // km/s²
  ReferenceFrame reference_frame = ReferenceFrame::TEME;

  // Position and velocity for the vector-level frame conversions.
  frames::StatePair state_pair() const;
  // A state at `epoch` in `frame` from a conversion's result (no acceleration).
  static CartesianState from_state_pair(const ModifiedJulianDate& epoch, ReferenceFrame frame,
                                        const frames::StatePair& pair);

  // The same state in another frame (the one entry point of every frame change; defined with
  // the frame-conversion chains). The same frame gives an exact copy, acceleration included.
  std::expected<CartesianState, Error> to_reference_frame(ReferenceFrame target, PerformancePriority priority) const;

  // Classical elements with μ [km³/s²] of the state, in TEME for ITRF and PEF (elements_frame.hpp);
  // fails without a velocity, in RIC, and for degenerate or non-elliptic states.
  std::expected<KeplerianElements, Error> to_keplerian(double mu) const;
  // Two-body period [s], from the same inertial state as to_keplerian.
  std::expected<double, Error> period(double mu) const;
  // This state relative to `origin` (same epoch as stored, same frame, both with velocity).
  // Inertial: plain differences. Rotating: both differences turned into the origin's RIC axes,
  // Δv' = R·Δv, with no transport term for the turning of the axes (rotating back gives the
  // inertial difference again). Both carry the RIC code.
  std::expected<CartesianState, Error> relative_to(const CartesianState& origin, RelativeFrame frame) const;

  // "CartesianState { epoch: ModifiedJulianDate { .. }, position: CartesianVector { .. },
  // velocity: Some(CartesianVector { .. }), acceleration: None, reference_frame: TEME }"
  std::string debug_string() const;

  // Compact JSON: {"epoch":E,"position":P,"velocity":V|null,"acceleration":A|null,
  // "reference_frame":"TEME"}.
  void write_json(std::string& out) const;
  std::string to_json() const;
  // Object (members in any order, unknown members skipped) or five-element array.
  static json::Result<CartesianState> read_json(json::Reader& reader);
  static json::Result<CartesianState> read_value(const nlohmann::json& value);
  static json::Result<CartesianState> from_json(std::string_view text);
};

}  // namespace nv
