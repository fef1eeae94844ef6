// The Jacchia 1971 temperature profile and the number densities it gives by numerical
// integration: barometric mixing from 90 to 105 km, diffusive equilibrium above.
#pragma once

#include <array>

namespace nv::bodies::jacchia {

// Species in profile order and their molecular masses (kg/kmol).
enum Species { kN2, kO2, kO, kAr, kHe, kH, kSpeciesCount };
inline constexpr double MOLECULAR_MASS[kSpeciesCount] = {28.0134, 31.9988, 15.9994, 39.948, 4.0026, 1.00797};
inline constexpr double AVOGADRO = 6.02257e26;  // per kmol

struct Profile {
  std::array<double, kSpeciesCount> log_number_density{};  // ln(per m^3)
  double temperature_k = 0.0;                              // at the height
};

// The profile at height z (km, from 90) for an exospheric temperature tinf (K).
Profile jacchia_profile(double z, double tinf);

// Temperature (K) of the profile at height z for tinf.
double jacchia_temperature(double z, double tinf);

}  // namespace nv::bodies::jacchia
