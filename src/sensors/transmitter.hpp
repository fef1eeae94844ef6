// The illuminator and the receiving side of a bistatic radar: a passive receiver detects targets
// lit by a fixed ground transmitter of known site and power. Together they reduce to the largest
// product of the transmitter-to-target and target-to-receiver ranges at which the link closes (an
// oval of Cassini around the two sites), which replaces the receiver's range gate.
#pragma once

#include <expected>
#include <string>

#include "core/error.hpp"
#include "elements/geodetic.hpp"

namespace nv {

inline constexpr double SPEED_OF_LIGHT_M_S = 299'792'458.0;
// (4π)³ · k with the Boltzmann constant k = 1.380649e-23 J/K, as one constant.
inline constexpr double FOUR_PI_CUBED_BOLTZMANN = 2.739762233112273e-20;

// Values are stored as given; the documented ranges (eirp and carrier_frequency > 0,
// minimum_elevation in [0, π/2]) are not enforced.
struct Transmitter {
  GeodeticPosition position;       // WGS-84 site; its name is the transmitter's name
  double eirp = 0.0;               // W, effective isotropic radiated power
  double carrier_frequency = 0.0;  // Hz
  double minimum_elevation = 0.0;  // rad, the transmitter's own horizon mask

  // c / carrier_frequency [m].
  double wavelength() const { return SPEED_OF_LIGHT_M_S / carrier_frequency; }
  // "Transmitter(eirp=…, carrier_frequency=…, minimum_elevation=…)"
  std::string repr() const;

  // "{name} must be finite; got {value}" for the first of eirp, carrier_frequency and
  // minimum_elevation that is not.
  std::expected<void, Error> check_finite() const;
};

// All gains, losses and the threshold are linear power ratios. Every field must be finite; the
// documented ranges are not enforced (a zero or negative cross-section has its stated meaning).
struct BistaticLinkBudget {
  double receive_gain = 0.0;
  double system_noise_temperature = 0.0;  // K
  double noise_bandwidth = 0.0;           // Hz
  double system_losses = 0.0;             // >= 1 documented
  double minimum_snr = 0.0;
  double target_rcs = 0.0;  // m², one cross-section for every target

  // A generic VHF/UHF passive-radar receiver, for studies that do not give every field.
  static BistaticLinkBudget illustrative() { return {1000.0, 290.0, 1'000'000.0, 2.0, 10.0, 1.0}; }

  // (Rt·Rr)²max [km⁴] from the bistatic radar equation at the detection threshold:
  // 1e-12 · σ·Gr·EIRP·λ² / (SNRmin·(4π)³·k·Ts·Bn·L). Nothing is clamped, so non-physical
  // inputs give negative, infinite or NaN results.
  double max_range_product_squared(const Transmitter& transmitter) const;

  // "BistaticLinkBudget(receive_gain=…, …, target_rcs=…)"
  std::string repr() const;

  // "{name} must be finite; got {value}" for the first field that is not, in field order.
  std::expected<void, Error> check_finite() const;
};

}  // namespace nv
