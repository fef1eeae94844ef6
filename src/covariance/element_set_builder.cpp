/*
 * Turns fitted equinoctial elements into a complete element set, and restates a set of one classic
 * mean form in the other. The builder converts the vector to Keplerian elements, replaces the
 * semi-major axis when the output is MeanBrouwerGP, then fills in identity, force terms and μ. The
 * classic conversion first brings its input to the Kozai form and then goes through the same
 * builder, so the Kozai-to-Brouwer axis change happens in one place.
 */
#include "covariance/equinoctial_jacobian.hpp"
#include "covariance/element_set_builder.hpp"

#include <cmath>

#include "data/atomic_file.hpp"
#include "elements/tle/mean_elements.hpp"

namespace nv {
namespace {

// The number an element set carries when nothing names the object.
constexpr std::uint32_t UNKNOWN_SATELLITE_NUMBER = 99999;

// The estimator fits a Kozai-style mean motion; the Brouwer theory's initialisation would
// un-Kozai it again, so the set stores the axis of the already un-Kozaied mean motion.
double brouwer_semi_major_axis(double a, double e, double i) {
  // The negated comparison also catches NaN, so an unusable axis is handed back unchanged instead
  // of entering the square root.
  if (!(a > 0.0)) return a;
  const double mu = wgs72_constants().mu;
  const double n = std::sqrt(mu / (a * a * a));
  const double brouwer = unkozai_mean_motion_rad_s(e, i, n);
  // Inverts n = √(μ/a³). A mean motion that is not positive, NaN included, falls back to the input
  // axis.
  return brouwer > 0.0 ? std::cbrt(mu / (brouwer * brouwer)) : a;
}

}  // namespace

TLE element_set_from_equinoctial(const EquinoctialStateVector& elements, const ModifiedJulianDate& epoch,
                                 KeplerianType output_type, const TLEForceTerms& force_terms,
                                 const std::optional<TLE>& template_tle, std::optional<std::uint32_t> norad_id) {
  KeplerianElements classical = equinoctial_to_keplerian(elements);
  if (output_type == KeplerianType::MeanBrouwerGP) {
    classical.semi_major_axis =
        brouwer_semi_major_axis(classical.semi_major_axis, classical.eccentricity, classical.inclination);
  }

  TLE tle;
  tle.id = data::random_uuid_v4();
  if (template_tle) {
    tle.international_designator = template_tle->international_designator;
    tle.revolution_number = template_tle->revolution_number;
    tle.classification = template_tle->classification;
  }
  tle.element_set_number = 0;
  // An explicit number wins over the template's, and the template's over the placeholder.
  tle.satellite_number = norad_id.value_or(template_tle ? template_tle->satellite_number : UNKNOWN_SATELLITE_NUMBER);
  tle.ephemeris_type = static_cast<std::uint8_t>(keplerian_type_value(output_type));
  const bool extended = output_type == KeplerianType::MeanBrouwerXP || output_type == KeplerianType::Osculating;
  tle.mean_elements = KeplerianState{epoch, classical, extended ? EGM96_MU : WGS72_MU, output_type};
  tle.force_terms = force_terms;
  return tle;
}

std::optional<TLE> classic_equivalent_set(const TLE& set, KeplerianType output_type,
                                          std::optional<std::uint32_t> norad_id) {
  const auto classic = [](KeplerianType type) {
    return type == KeplerianType::MeanKozaiGP || type == KeplerianType::MeanBrouwerGP;
  };
  const KeplerianType form = set.mean_elements.keplerian_type;
  // A set already in the requested form yields nothing, not a copy.
  if (!classic(form) || !classic(output_type) || form == output_type) return std::nullopt;
  // The builder takes the Kozai form and derives the Brouwer one itself.
  KeplerianElements kozai = set.mean_elements.elements;
  if (form == KeplerianType::MeanBrouwerGP) {
    const double n = brouwer_to_kozai(kozai.eccentricity, kozai.inclination, set.mean_motion());
    // NaN fails the first test and infinity the second, so neither reaches the axis computation.
    if (!(n > 0.0) || !std::isfinite(n)) return std::nullopt;
    auto axis = semi_major_axis_from_mean_motion(n, set.mean_elements.mu);
    if (!axis) return std::nullopt;
    kozai.semi_major_axis = *axis;
  } else if (!(kozai_to_brouwer(kozai.eccentricity, kozai.inclination, set.mean_motion()) > 0.0)) {
    // Without this test the builder's fallback would keep the Kozai axis and still label the set
    // Brouwer.
    return std::nullopt;
  }
  // The set serves as its own template, which carries over its designator, revolution number and
  // classification.
  return element_set_from_equinoctial(keplerian_to_equinoctial(kozai), set.mean_elements.epoch, output_type,
                                      set.force_terms, set, norad_id);
}

}  // namespace nv
