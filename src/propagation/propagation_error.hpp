// The error of every propagation path: a kind, and for the kinds that carry one, the payload
// already rendered as text. The display text is the kind's message around that payload; the
// free-text kinds (the analytic propagators' state errors) display their message alone.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace nv {

// Declaration order fixes the tags 0 to 21.
enum class PropagationErrorKind : std::uint8_t {
  MissingSatellite,
  MissingSatelliteState,
  UnsupportedReferenceFrame,
  VelocityRequired,
  StateConversion,
  EphemerisUnavailable,
  EOPUnavailable,
  InvalidStepSize,
  UnsupportedTLEEphemerisType,
  InvalidSGP4State,
  SatelliteDecayed,
  SatelliteEscaped,
  InvalidXPState,
  InvalidPPT3State,
  GpuUnavailable,
  GpuUnsupportedSetting,
  InsufficientData,
  FuelExhausted,
  InvalidManeuver,
  MissingThruster,
  Generic,
  // The caller asked the work to stop (Ctrl-C from Python); no result of the call is kept.
  Interrupted,
};

struct PropagationError {
  PropagationErrorKind kind = PropagationErrorKind::Generic;
  // The payload as text (a message, an id, a type number); empty for the kinds without one.
  std::string detail;

  static PropagationError invalid_sgp4_state(std::string message) {
    return {PropagationErrorKind::InvalidSGP4State, std::move(message)};
  }
  static PropagationError satellite_decayed(std::string message) {
    return {PropagationErrorKind::SatelliteDecayed, std::move(message)};
  }
  // SGP4's decay: the radius fell below one Earth radius, as the analytic theories test it (the
  // numerical flights test the WGS-84 ellipsoid and say so).
  static PropagationError decayed_below_earth_radius() {
    return satellite_decayed("produced a decayed state with radius below one Earth radius");
  }
  static PropagationError invalid_ppt3_state(std::string message) {
    return {PropagationErrorKind::InvalidPPT3State, std::move(message)};
  }
  static PropagationError unsupported_tle_ephemeris_type(std::uint8_t ephemeris_type) {
    return {PropagationErrorKind::UnsupportedTLEEphemerisType, std::to_string(ephemeris_type)};
  }

  static PropagationError interrupted() { return {PropagationErrorKind::Interrupted, {}}; }

  std::string to_string() const;

  friend bool operator==(const PropagationError&, const PropagationError&) = default;
};

// Passed on by the callers that are not state queries, a propagation error is refused input,
// whatever its kind: the members and reports built on propagation raise ValueError with its
// text. The state queries of the propagators split it by kind themselves (a missing velocity is
// the input's fault, every other kind a failure of the run), at their Python binding.
inline Error::Kind error_kind(const PropagationError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
