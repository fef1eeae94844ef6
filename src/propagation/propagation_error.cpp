/*
 * Renders a propagation error as display text by switching on its kind and setting the payload,
 * already text, into that kind's wording.
 */
#include "propagation/propagation_error.hpp"

namespace nv {

std::string PropagationError::to_string() const {
  using enum PropagationErrorKind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added without a message. Kinds without a payload return fixed text and ignore detail.
  switch (kind) {
    case MissingSatellite:
      return "Satellite " + detail + " was not found in the constellation";
    case MissingSatelliteState:
      return "Satellite " + detail + " has neither a TLE nor a Cartesian state";
    case UnsupportedReferenceFrame:
      return "Reference frame " + detail + " is not supported for propagation";
    case VelocityRequired:
      return "Propagation requires a velocity state";
    case StateConversion:
      return "State conversion failed because " + detail;
    case EphemerisUnavailable:
      return "Ephemeris data is unavailable for " + detail;
    case EOPUnavailable:
      return "Earth-orientation data is unavailable for propagation: " + detail;
    case InvalidStepSize:
      return "Integrator step size " + detail + " is not valid";
    case UnsupportedTLEEphemerisType:
      return "TLE ephemeris type " + detail + " is not supported by internal SGP4, which requires type 0 or 2";
    case GpuUnavailable:
      return "No GPU is available for propagation";
    case GpuUnsupportedSetting:
      return "GPU propagation does not support " + detail;
    case InsufficientData:
      return "There is insufficient data for propagation";
    case FuelExhausted:
      return "Fuel was exhausted before the maneuver completed";
    case InvalidManeuver:
      return "Maneuver is invalid because " + detail;
    case MissingThruster:
      return "Thruster " + detail + " was not found";
    case Interrupted:
      return "Propagation was interrupted";
    // The detail of these kinds is already a whole message, such as the decay text of
    // satellite_decayed, so it is returned without a prefix.
    case InvalidSGP4State:
    case SatelliteDecayed:
    case SatelliteEscaped:
    case InvalidXPState:
    case InvalidPPT3State:
    case Generic:
      return detail;
  }
  // Reached only when kind holds a value outside the enumerators; without it, control would run
  // off the end of a non-void function, which is undefined.
  return detail;
}

}  // namespace nv
