/*
 * Ties ephemeris types to their theory and gravitational parameter, and derives mean motion and
 * period from the stored semi-major axis. The parser picks the theory with
 * keplerian_type_of_ephemeris_type, takes μ from earth_constants_mu and stores both in the record;
 * mean_motion and period then use that stored μ, so the axis is converted back with the value it
 * was made with.
 */
#include "elements/tle/tle.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "elements/equinoctial.hpp"
#include "time/leap_second.hpp"

namespace nv {

const EarthConstants& wgs72_constants() {
  static const EarthConstants constants{6378.135,     constants::WGS72_MU, 0.001082616,
                                        -2.53881e-06, -1.65597e-06,        0.003352779454167505};
  return constants;
}

const EarthConstants& egm96_constants() {
  static const EarthConstants constants{6378.1363,           constants::EGM96_MU,
                                        0.00108262668355315, -2.53265648533224e-06,
                                        -1.619621591367e-06, 0.0033528106647474805};
  return constants;
}

// Ephemeris type 4 gives MeanBrouwerXP and so EGM-96; type 0 gives MeanKozaiGP and, through the
// default case, WGS-72.
double earth_constants_mu(KeplerianType type) {
  switch (type) {
    case KeplerianType::MeanBrouwerXP:
    case KeplerianType::Osculating:
      return egm96_constants().mu;
    default:
      return wgs72_constants().mu;
  }
}

KeplerianType keplerian_type_of_ephemeris_type(std::uint8_t ephemeris_type) {
  switch (ephemeris_type) {
    case 2:
      return KeplerianType::MeanBrouwerGP;
    case 3:
      return KeplerianType::MeanKozaiPPT3;
    case 4:
      return KeplerianType::MeanBrouwerXP;
    case 6:
      return KeplerianType::Osculating;
    default:
      return KeplerianType::MeanKozaiGP;
  }
}

std::expected<ModifiedJulianDate, Error> tle_epoch_of(const ModifiedJulianDate& instant) {
  auto epoch = to_system_keeping_leap_second(instant, TimeSystem::UTC);
  // The conversion's own error is kept, behind the epoch that caused it.
  if (!epoch)
    return std::unexpected(Error::from(epoch.error()).prefixed(fmt::format("TLE epoch {} has no UTC: ", instant)));
  return *epoch;
}

double TLE::mean_motion() const {
  const double a = mean_elements.elements.semi_major_axis;
  // Written as a negation so that a NaN axis is caught too; a <= 0.0 would let it through.
  if (!(a > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  return mean_motion_rev_per_day(a, mean_elements.mu);
}

double TLE::period() const {
  const double a = mean_elements.elements.semi_major_axis;
  if (!(a > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  return orbital_period(a, mean_elements.mu);
}

}  // namespace nv
