/*
 * Computes the largest squared product of the two bistatic ranges, and prints and checks the
 * values it is computed from. The range calculation does not call `check_finite`, so a caller that
 * needs finite inputs runs that check on both the transmitter and the budget beforehand.
 */
#include "sensors/transmitter.hpp"

#include <fmt/format.h>

#include "core/finite_fields.hpp"
#include "core/format.hpp"

namespace nv {

std::string Transmitter::repr() const {
  return fmt::format("Transmitter(eirp={}, carrier_frequency={}, minimum_elevation={})", format_display(eirp),
                     format_display(carrier_frequency), format_display(minimum_elevation));
}

double BistaticLinkBudget::max_range_product_squared(const Transmitter& transmitter) const {
  // A 100 MHz carrier gives about 2.998 m; a carrier of zero gives infinity, which then flows into
  // the numerator.
  const double lambda = transmitter.wavelength();
  // The evaluation order is fixed so that results are reproducible to the last bit.
  const double numerator = target_rcs * (((receive_gain * transmitter.eirp) * lambda) * lambda);
  const double denominator =
      minimum_snr * (((system_noise_temperature * FOUR_PI_CUBED_BOLTZMANN) * noise_bandwidth) * system_losses);
  // The quotient is in m⁴, and 1 km⁴ is 1e12 m⁴. The result stays squared, so a product of ranges
  // must be squared before it is compared with it.
  return 1e-12 * (numerator / denominator);
}

std::string BistaticLinkBudget::repr() const {
  return fmt::format(
      "BistaticLinkBudget(receive_gain={}, system_noise_temperature={}, noise_bandwidth={}, system_losses={}, "
      "minimum_snr={}, target_rcs={})",
      format_display(receive_gain), format_display(system_noise_temperature), format_display(noise_bandwidth),
      format_display(system_losses), format_display(minimum_snr), format_display(target_rcs));
}

// The position is not covered here. The order of the list decides which field is named when
// several are not finite.
std::expected<void, Error> Transmitter::check_finite() const {
  return require_all_finite<double>(
      {{"eirp", eirp}, {"carrier_frequency", carrier_frequency}, {"minimum_elevation", minimum_elevation}});
}

std::expected<void, Error> BistaticLinkBudget::check_finite() const {
  return require_all_finite<double>({{"receive_gain", receive_gain},
                                     {"system_noise_temperature", system_noise_temperature},
                                     {"noise_bandwidth", noise_bandwidth},
                                     {"system_losses", system_losses},
                                     {"minimum_snr", minimum_snr},
                                     {"target_rcs", target_rcs}});
}

}  // namespace nv
