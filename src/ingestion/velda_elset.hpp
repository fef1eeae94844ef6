// Element sets as the external observation service publishes them, and the satellite each one
// becomes. Angles are degrees; the theory is named by `type`.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"

namespace nv {

struct VeldaElset {
  std::string id;  // kept; not used by the conversion
  std::string satellite_id;
  std::optional<std::string> satellite_name;
  std::string epoch;  // unparsed
  std::string type;
  double semi_major_axis = 0.0;  // km
  double inclination = 0.0;      // deg
  double raan = 0.0;             // deg
  double eccentricity = 0.0;
  double argument_of_perigee = 0.0;    // deg
  double mean_anomaly = 0.0;           // deg
  double mean_motion_dot = 0.0;        // rev/day²
  double mean_motion_dot_dot = 0.0;    // rev/day³
  double b_star = 0.0;                 // 1/earth radii
  double ballistic_coefficient = 0.0;  // m²/kg
  double srp_coefficient = 0.0;        // m²/kg
  // Carried beside the record for the residual rows; never read by the conversion.
  std::optional<std::string> user_id;
  std::optional<std::string> user_group_id;
};

// The theory of `type`, compared byte for byte; any other text is osculating.
enum class VeldaElsetKind { KozaiGP, BrouwerGP, BrouwerXP, Osculating };
VeldaElsetKind velda_elset_kind(const std::string& type);

// Mean theories become an element set numbered 99999 with a fresh UUID id, propagated by its
// theory; osculating elements become a TEME Cartesian state. Unit drag and radiation areas and
// unit mass, so the coefficients carry the whole area-to-mass terms. Fails (invalid argument)
// with the epoch parser's text, then on a value the kind uses that is not finite ("{field} of
// element set '{id}' is not finite ({value})") or an inclination outside 0 to 180 degrees, then
// with the osculating conversion's text.
std::expected<Satellite, Error> satellite_from_velda_elset(VeldaElset elset);

}  // namespace nv
