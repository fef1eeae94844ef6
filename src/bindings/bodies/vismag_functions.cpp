// The visual-magnitude conversions of `norvane.bodies`. No domain is checked: values outside the
// physical ranges give what IEEE arithmetic gives (a zero range an infinite magnitude).
#include <cmath>

#include "bindings/bodies/functions.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {
namespace {

// The Lambertian-sphere phase factor.
double lambert_phase(double alpha) { return (std::cos(alpha) + 1.0) * 0.5; }

// Flux falls with the square of the range, which makes the factor 5 instead of 2.5. Magnitude 10
// seen at 2000 km and brought to 1000 km becomes 10 - 5 log10(2) = 8.495, brighter because the
// object is moved closer. Equal ranges return the input unchanged.
double to_range(double vismag, double obs_range, double std_range) {
  return vismag - 5.0 * std::log10(obs_range / std_range);
}

// The sign is opposite to the range term because a larger phase factor means more light. Magnitude
// 10 seen at pi/2 (factor 0.5) and brought to phase 0 (factor 1) becomes 10 + 2.5 log10(0.5) =
// 9.247. At an observed phase of pi the factor is 0 and the result is -inf.
double to_phase(double vismag, double obs_phase, double std_phase) {
  return vismag + 2.5 * std::log10(lambert_phase(obs_phase) / lambert_phase(std_phase));
}

// The two corrections are independent and simply add up: with the numbers used above, 10 - 1.505 -
// 0.753 = 7.742. The formulas are written out again here instead of calling to_range and to_phase,
// so a change to either has to be made in both places.
double both(double vismag, double obs_range, double std_range, double obs_phase, double std_phase) {
  return vismag - 5.0 * std::log10(obs_range / std_range) +
         2.5 * std::log10(lambert_phase(obs_phase) / lambert_phase(std_phase));
}

// Only the ratio of the fluxes matters, so their unit cancels. A target 100 times brighter than a
// reference of magnitude 5 gets 5 - 2.5 log10(100) = 0. A target flux of 0 gives +inf, and fluxes
// of opposite sign give NaN.
double from_flux(double ref_vismag, double ref_flux, double target_flux) {
  return ref_vismag - 2.5 * std::log10(target_flux / ref_flux);
}

}  // namespace

// The returned span only points at the table, so the array is static: it is filled on the first
// call and outlives every caller.
std::span<PyMethodDef* const> vismag_functions() {
  static PyMethodDef* defs[] = {
      function<&both>("normalize_vismag", {"vismag", "obs_range", "std_range", "obs_phase", "std_phase"},
                      R"(Visual magnitude brought to a standard range and phase angle.

vismag - 5 log10(obs_range / std_range) + 2.5 log10(phi(obs_phase) / phi(std_phase)), with the
Lambertian-sphere phase factor phi(a) = (cos a + 1) / 2.

Args:
    vismag (float): The observed magnitude [mag].
    obs_range (float): Range of the observation [km].
    std_range (float): The standard range [km].
    obs_phase (float): Sun-target-observer phase angle of the observation [rad].
    std_phase (float): The standard phase angle [rad].

Returns:
    float: The normalised magnitude [mag].)"),
      function<&to_range>("normalize_vismag_to_range", {"vismag", "obs_range", "std_range"},
                          R"(Visual magnitude brought to a standard range (inverse square).

vismag - 5 log10(obs_range / std_range); a zero range gives +inf.

Args:
    vismag (float): The observed magnitude [mag].
    obs_range (float): Range of the observation [km].
    std_range (float): The standard range [km].

Returns:
    float: The normalised magnitude [mag].)"),
      function<&to_phase>("normalize_vismag_to_phase", {"vismag", "obs_phase", "std_phase"},
                          R"(Visual magnitude brought to a standard phase angle (Lambertian sphere).

vismag + 2.5 log10(phi(obs_phase) / phi(std_phase)), phi(a) = (cos a + 1) / 2.

Args:
    vismag (float): The observed magnitude [mag].
    obs_phase (float): Sun-target-observer phase angle of the observation [rad].
    std_phase (float): The standard phase angle [rad].

Returns:
    float: The normalised magnitude [mag].)"),
      function<&from_flux>("vismag_from_relative_flux", {"ref_vismag", "ref_flux", "target_flux"},
                           R"(Visual magnitude of a target from its flux relative to a reference (Pogson).

ref_vismag - 2.5 log10(target_flux / ref_flux).

Args:
    ref_vismag (float): Magnitude of the reference [mag].
    ref_flux (float): Flux of the reference (any unit).
    target_flux (float): Flux of the target (same unit).

Returns:
    float: The target's magnitude [mag].)"),
  };
  // The span takes its length from the array type, so a new entry in the table needs no count to
  // be updated.
  return defs;
}

}  // namespace nv::py
