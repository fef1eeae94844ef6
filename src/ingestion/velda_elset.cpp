/*
 * Builds a satellite from one external element set. The type text selects one of four kinds, and
 * the kind decides which values are checked, which drag value is used and how the orbit is
 * attached. An osculating set becomes a Cartesian state, while the three analytic kinds become a
 * TLE whose elements carry the matching theory and gravity constant. The checks run before the
 * satellite is filled in, so a refused set yields only an error.
 */
#include "ingestion/velda_elset.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "core/constants.hpp"
#include "data/atomic_file.hpp"
#include "elements/keplerian_state.hpp"
#include "elements/tle/tle.hpp"

namespace nv {

// Matches the whole text exactly. Any other text, even one that differs only in case or spacing,
// is treated as osculating and does not raise an error.
VeldaElsetKind velda_elset_kind(const std::string& type) {
  if (type == "SGP4 with Kozai mean motion") return VeldaElsetKind::KozaiGP;
  if (type == "SGP4 with Brouwer mean motion") return VeldaElsetKind::BrouwerGP;
  if (type == "SGP4-XP with Brouwer mean motion") return VeldaElsetKind::BrouwerXP;
  return VeldaElsetKind::Osculating;
}

namespace {

// A value the satellite would fly with that no orbit or body has: NaN elements gave a satellite
// whose every state is NaN, an inclination of 200 degrees an orbit no element set describes.
std::optional<Error> velda_elset_refusal(const VeldaElset& e, VeldaElsetKind kind) {
  const bool general = kind == VeldaElsetKind::KozaiGP || kind == VeldaElsetKind::BrouwerGP;
  const bool analytic = kind != VeldaElsetKind::Osculating;
  // Lists only what this kind will use; a value it ignores is entered as absent and skipped. An
  // osculating set with a NaN b_star therefore passes, while the same set marked as a Kozai one is
  // refused.
  const std::pair<std::string_view, std::optional<double>> used[] = {
      {"semi_major_axis", e.semi_major_axis},
      {"inclination", e.inclination},
      {"raan", e.raan},
      {"eccentricity", e.eccentricity},
      {"argument_of_perigee", e.argument_of_perigee},
      {"mean_anomaly", e.mean_anomaly},
      {"mean_motion_dot", analytic ? std::optional(e.mean_motion_dot) : std::nullopt},
      {"mean_motion_dot_dot", analytic ? std::optional(e.mean_motion_dot_dot) : std::nullopt},
      {"b_star", general ? std::optional(e.b_star) : std::nullopt},
      {"ballistic_coefficient", general ? std::nullopt : std::optional(e.ballistic_coefficient)},
      {"srp_coefficient", e.srp_coefficient}};
  for (const auto& [name, value] : used)
    if (value && !std::isfinite(*value))
      return Error::invalid_argument(fmt::format("{} of element set '{}' is not finite ({})", name, e.id, *value));
  // Both ends are allowed, so 0 and 180 pass. The test is in degrees, ahead of the conversion to
  // radians.
  if (!(e.inclination >= 0.0 && e.inclination <= 180.0))
    return Error::invalid_argument(
        fmt::format("inclination of element set '{}' is outside 0 to 180 deg ({})", e.id, e.inclination));
  return std::nullopt;
}

}  // namespace

std::expected<Satellite, Error> satellite_from_velda_elset(VeldaElset elset) {
  using constants::DEG_TO_RAD;
  // B* [1/Earth radii] to the drag coefficient of unit area and unit mass.
  constexpr double B_STAR_TO_DRAG_COEFFICIENT = 12.741621;
  auto epoch = ModifiedJulianDate::from_string_with_suffix(elset.epoch);
  if (!epoch) return std::unexpected(Error::from(epoch.error()));
  const VeldaElsetKind kind = velda_elset_kind(elset.type);
  const bool general = kind == VeldaElsetKind::KozaiGP || kind == VeldaElsetKind::BrouwerGP;
  if (auto refusal = velda_elset_refusal(elset, kind)) return std::unexpected(std::move(*refusal));

  Satellite satellite;
  satellite.id = std::move(elset.satellite_id);
  // Copied, not moved, because the TLE branch below still needs the name.
  satellite.name = elset.satellite_name;
  // Mass and areas are set to one so that the coefficients alone carry the drag and
  // radiation-pressure effect. A b_star of 0.0001 gives a drag coefficient of 0.0012741621, while
  // the other kinds take their ballistic coefficient as it stands.
  satellite.dry_mass = 1.0;
  satellite.physical_properties = {1.0,
                                   general ? B_STAR_TO_DRAG_COEFFICIENT * elset.b_star : elset.ballistic_coefficient,
                                   1.0, elset.srp_coefficient, 1.0};
  // The angles arrive in degrees and are held in radians from here on; the semi-major axis and
  // eccentricity go through unchanged.
  const KeplerianElements elements{elset.semi_major_axis,
                                   elset.eccentricity,
                                   elset.inclination * DEG_TO_RAD,
                                   elset.raan * DEG_TO_RAD,
                                   elset.argument_of_perigee * DEG_TO_RAD,
                                   elset.mean_anomaly * DEG_TO_RAD};

  // Osculating elements describe the true orbit at the epoch, so they convert straight to a
  // position and velocity and need no mean-element theory.
  if (kind == VeldaElsetKind::Osculating) {
    auto state = keplerian_to_cartesian(elements, *epoch, ReferenceFrame::TEME, NUMERICAL_EARTH_MU);
    if (!state) return std::unexpected(std::move(state.error()));
    return std::move(satellite).with_cartesian_state(std::move(*state));
  }
  struct Theory {
    KeplerianType type;
    std::uint8_t ephemeris_type;
  };
  // Keeps the element type and the ephemeris type number in step. The last case can only be the XP
  // kind, because osculating sets have already returned.
  const Theory theory = kind == VeldaElsetKind::KozaiGP     ? Theory{KeplerianType::MeanKozaiGP, 0}
                        : kind == VeldaElsetKind::BrouwerGP ? Theory{KeplerianType::MeanBrouwerGP, 2}
                                                            : Theory{KeplerianType::MeanBrouwerXP, 4};
  TLE tle;
  // Freshly random, so converting the same element set twice gives two TLEs with different ids.
  tle.id = data::random_uuid_v4();
  // The same number for every set; what tells the satellites apart is the satellite id set above.
  tle.satellite_number = 99999;
  tle.name = std::move(elset.satellite_name);
  tle.ephemeris_type = theory.ephemeris_type;
  tle.force_terms.mean_motion_dot = elset.mean_motion_dot;
  tle.force_terms.mean_motion_dot_dot = elset.mean_motion_dot_dot;
  // The field holds b_star for the two SGP4 kinds and the ballistic coefficient for XP, here
  // without the scaling applied to the physical properties. Only XP also sets the
  // radiation-pressure term.
  tle.force_terms.b_term = general ? elset.b_star : elset.ballistic_coefficient;
  if (!general) tle.force_terms.agom = elset.srp_coefficient;
  // The gravity constant has to belong to the theory that reads the elements: WGS-72 for the two
  // SGP4 kinds and EGM-96 for XP.
  tle.mean_elements = {*epoch, elements, general ? wgs72_constants().mu : egm96_constants().mu, theory.type};
  return std::move(satellite).with_tle(std::move(tle));
}

}  // namespace nv
