// `norvane.bodies.Transmitter` and `norvane.bodies.BistaticLinkBudget`: the illuminator and the
// receiving side of the bistatic radar equation.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/geometry.hpp"

// The site, power, frequency and mask are set once in the constructor and exposed read-only, so
// the finiteness check there is enough to keep them finite. Two attributes are not fields of the
// record itself: wavelength is computed from carrier_frequency (100 MHz gives 2.99792458 m), and
// name is reached through position, because the site's name is stored in the GeodeticPosition.
NV_PY_CLASS(nv::Transmitter, "Transmitter", "bodies") {
  return Class<Transmitter>(R"(A fixed ground illuminator of opportunity for a passive bistatic receiver.

Paired with a [`BistaticLinkBudget`][norvane.bodies.BistaticLinkBudget] it replaces a sensor's
range gate by the bistatic detection gate: a target is detected when it is above the
transmitter's mask and the product of its ranges to the transmitter and to the receiver is
within the link's bound. The numbers must be finite ("eirp must be finite; got NaN"); their
documented ranges are not enforced.

Attributes:
    position (GeodeticPosition): The transmitter's WGS-84 site.
    eirp (float): Effective isotropic radiated power [W].
    carrier_frequency (float): Carrier frequency [Hz].
    minimum_elevation (float): Horizon mask the target must rise above [rad].
    wavelength (float): 299792458 / carrier_frequency [m].
    name (str | None): The site's name.)")
      .init({"position", "eirp", "carrier_frequency", "minimum_elevation"},
            [](GeodeticPosition position, double eirp, double frequency, double elevation) {
              // The braces fill the members in the order the struct declares them. Three doubles
              // follow each other, so reordering either the struct or this list would swap power,
              // frequency and elevation without a compile error. finite_record tests only for NaN
              // and infinity: a carrier frequency of 0 or a negative power passes.
              return finite_record(Transmitter{std::move(position), eirp, frequency, elevation});
            })
      .readonly_field<&Transmitter::position>("position", "A copy of the transmitter's site.")
      .readonly_field<&Transmitter::eirp>("eirp", "Effective isotropic radiated power [W].")
      .readonly_field<&Transmitter::carrier_frequency>("carrier_frequency", "Carrier frequency [Hz].")
      .readonly_field<&Transmitter::minimum_elevation>("minimum_elevation",
                                                       "Horizon mask the target must rise above [rad].")
      .getter<&Transmitter::wavelength>("wavelength", "Carrier wavelength, 299792458 / carrier_frequency [m].")
      .field<&Transmitter::position, &GeodeticPosition::name>("name", "The site's name, or None.", "name")
      .repr<&Transmitter::repr>();
}

// Unlike Transmitter, the fields here can be assigned after construction, so each is bound with
// finite_field, which repeats the constructor's check on every assignment. The name given as a
// template argument is the one the error message quotes, so it has to match the Python attribute.
NV_PY_CLASS(nv::BistaticLinkBudget, "BistaticLinkBudget", "bodies") {
  // Worked example for max_range_product_squared: the illustrative budget with a 10 kW, 100 MHz
  // transmitter has wavelength^2 of about 8.99 m^2 and gives roughly 5.66e5 km^4. Its square root,
  // about 752 km^2, is the bound on Rt*Rr, so a target equally far from both sites is detected out
  // to about 27 km. The factor 1e-12 turns m^4 into km^4. The method returns the square, so
  // compare it with (Rt*Rr)^2 and not with the product itself.
  return Class<BistaticLinkBudget>(R"(The receiving side of the bistatic radar equation.

Gains, losses and the threshold are linear power ratios, not decibels. Paired with a
transmitter the budget reduces to the largest product of the transmitter-to-target and
target-to-receiver ranges at which the link closes. Every field must be finite, in the
constructor and in the setters ("target_rcs must be finite; got NaN"); the documented ranges are
not enforced.

Attributes:
    receive_gain (float): Receive-antenna gain toward the target.
    system_noise_temperature (float): Receiver system noise temperature [K].
    noise_bandwidth (float): Receiver noise bandwidth [Hz].
    system_losses (float): Aggregate loss factor.
    minimum_snr (float): Detection threshold signal-to-noise ratio.
    target_rcs (float): Radar cross-section of every target [m^2].)")
      .init(
          {"receive_gain", "system_noise_temperature", "noise_bandwidth", "system_losses", "minimum_snr", "target_rcs"},
          [](double gain, double temperature, double bandwidth, double losses, double snr, double rcs) {
            // Six doubles in the struct's declaration order, so a swapped pair would compile
            // unnoticed. Values quoted in decibels have to be converted by the caller first: a 30
            // dB gain is passed as 1000 and a 3 dB loss as about 2.
            return finite_record(BistaticLinkBudget{gain, temperature, bandwidth, losses, snr, rcs});
          })
      .staticmethod(
          "illustrative", {}, [] { return BistaticLinkBudget::illustrative(); },
          R"(A generic VHF/UHF passive-radar receiver, for studies without a full budget.

Receive gain 1000, noise temperature 290 K, bandwidth 1 MHz, losses 2, threshold 10, target
cross-section 1 m^2. Not an authority for real studies.

Returns:
    BistaticLinkBudget: The illustrative budget.)")
      .finite_field<&BistaticLinkBudget::receive_gain, "receive_gain">("Receive-antenna gain toward the target.")
      .finite_field<&BistaticLinkBudget::system_noise_temperature, "system_noise_temperature">(
          "Receiver system noise temperature [K].")
      .finite_field<&BistaticLinkBudget::noise_bandwidth, "noise_bandwidth">("Receiver noise bandwidth [Hz].")
      .finite_field<&BistaticLinkBudget::system_losses, "system_losses">("Aggregate loss factor.")
      .finite_field<&BistaticLinkBudget::minimum_snr, "minimum_snr">("Detection threshold signal-to-noise ratio.")
      .finite_field<&BistaticLinkBudget::target_rcs, "target_rcs">("Radar cross-section of every target [m^2].")
      .method<&BistaticLinkBudget::max_range_product_squared>(
          "max_range_product_squared", {"transmitter"},
          R"(Square of the largest range product at which the link closes.

(Rt*Rr)^2 = 1e-12 * rcs * gain * eirp * wavelength^2 / (snr * (4 pi)^3 * k * temperature *
bandwidth * losses), with k the Boltzmann constant. Nothing is clamped: non-physical inputs
give negative, infinite or NaN results.

Args:
    transmitter (Transmitter): The illuminator.

Returns:
    float: The squared range-product bound [km^4].)")
      .repr<&BistaticLinkBudget::repr>();
}
