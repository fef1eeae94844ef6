#include "forces/atmosphere/jacchia/profile.hpp"

#include <cmath>

#include "core/constants.hpp"

namespace nv::bodies::jacchia {

namespace {

constexpr double GAS_CONSTANT = 8314.32;                         // J/(kmol K)
constexpr double G0_R2 = 396273008.116334;                       // 9.80665 m/s^2 x 6356.776^2 km^2
constexpr double EARTH_RADIUS = 6356.776;                        // km
constexpr double DENSITY90 = 3.46e-6;                            // kg/m^3
constexpr double INVERSE_SEA_LEVEL_MASS = 0.034530386740331494;  // 1 / 28.96
constexpr double MASS90 = 28.878082;
using constants::HALF_PI;
constexpr double TWO_OVER_PI = 2.0 / constants::PI;

// The profile's own arctangent: a polynomial good to about 1e-5, which keeps each of the
// hundreds of profile evaluations of one density cheap.
double atan_poly(double x) {
  auto poly = [](double u) {
    const double u2 = u * u;
    return u * (0.999866 + u2 * (-0.3302995 + u2 * (0.180141 + u2 * (-0.085133 + u2 * 0.0208351))));
  };
  return x <= 1.0 ? poly(x) : HALF_PI - poly(1.0 / x);
}

struct Temperatures {
  double tinf, tx, gx;
  explicit Temperatures(double t) : tinf(t) {
    tx = 444.3807 + 0.02385 * t - 392.8292 * std::exp(-0.0021357 * t);
    gx = 1.9 * (tx - 183.0) / 35.0;
  }
  // The inflection at 125 km: a quartic below, an arctangent approach to tinf above.
  double at(double z) const {
    const double y = z - 125.0;
    if (z <= 125.0) {
      const double y2 = y * y;
      return tx + gx * y - 0.0007303974221267454 * gx * y2 * y - 9.820469541199939e-6 * gx * y2 * y2;
    }
    const double a = TWO_OVER_PI * (tinf - tx);
    return tx + a * atan_poly(gx / a * y * (1.0 + 4.5e-6 * std::pow(y, 2.5)));
  }
};

double gravity(double z) {
  const double r = EARTH_RADIUS + z;
  return G0_R2 / (r * r);
}

// Mean molecular mass of the mixed atmosphere between 90 and 105 km.
double mean_mass(double z) {
  const double w = z - 100.0;
  return 28.15204 +
         w * (-0.085586 + w * (1.284e-4 + w * (-1.0056e-5 + w * (-1.021e-5 + w * (1.5044e-6 + w * 9.9826e-8)))));
}

// Integral from a to b (a < b) over intervals growing geometrically, about `step` in ln z each,
// with Boole's rule on each.
template <class F>
double integrate(double a, double b, double step, F f) {
  const double span = std::log(b / a);
  const int n = static_cast<int>(std::floor(span / step)) + 1;
  const double ratio = std::exp(span / n);
  double sum = 0.0;
  double lo = a;
  for (int i = 0; i < n; ++i) {
    const double hi = i + 1 == n ? b : lo * ratio;
    const double h = (hi - lo) / 4.0;
    sum += h * (14.0 / 45.0 * (f(lo) + f(hi)) + 64.0 / 45.0 * (f(lo + h) + f(lo + 3.0 * h)) +
                24.0 / 45.0 * f(lo + 2.0 * h));
    lo = hi;
  }
  return sum;
}

}  // namespace

double jacchia_temperature(double z, double tinf) { return Temperatures(tinf).at(z); }

Profile jacchia_profile(double z, double tinf) {
  const Temperatures temp(tinf);
  Profile out;
  out.temperature_k = temp.at(z);
  auto& ln = out.log_number_density;

  // Barometric mixing up to 105 km from the fixed density at 90 km.
  const double z1 = std::fmin(z, 105.0);
  const double i1 =
      z1 > 90.0 ? integrate(90.0, z1, 0.01, [&](double h) { return mean_mass(h) * gravity(h) / temp.at(h); }) : 0.0;
  const double m1 = mean_mass(z1);
  const double a =
      (m1 / MASS90) * DENSITY90 * (temp.at(90.0) / temp.at(z1)) * std::exp(-1000.0 * i1 / GAS_CONSTANT) * AVOGADRO;
  const double n = a / m1;
  const double q = a * INVERSE_SEA_LEVEL_MASS;
  ln[kN2] = std::log(0.7811 * q);
  ln[kAr] = std::log(0.00934 * q);
  ln[kHe] = std::log(1.289e-5 * q);
  ln[kO2] = std::log(1.20955 * q - n);
  ln[kO] = std::log(2.0 * (n - q));
  ln[kH] = ln[kHe] - 25.0;
  if (z <= 105.0) return out;

  // Diffusive equilibrium above 105 km, each species with its own scale height.
  auto g_over_t = [&](double h) { return gravity(h) / temp.at(h); };
  const double u = std::fmin(z, 500.0);
  double s = integrate(105.0, u, 0.01, g_over_t);
  double j500 = 0.0;
  if (z > 500.0) {
    j500 = integrate(500.0, z, 0.075, g_over_t);
    s += j500;
  }
  const double big_q = 1000.0 * s / GAS_CONSTANT;
  const double lt = std::log(out.temperature_k / temp.at(105.0));
  for (int i : {kN2, kO2, kO, kAr}) ln[i] = ln[i] - lt - MOLECULAR_MASS[i] * big_q;
  ln[kHe] = ln[kHe] - 0.62 * lt - MOLECULAR_MASS[kHe] * big_q;  // thermal diffusion factor -0.38

  // Hydrogen from its empirical density at 500 km.
  const double log_tinf = std::log10(tinf);
  const double ln_h500 = std::log(10.0) * (73.13 - 39.4 * log_tinf + 5.5 * log_tinf * log_tinf + 6.0);
  if (z > 500.0) {
    ln[kH] =
        ln_h500 - (std::log(out.temperature_k / temp.at(500.0)) + MOLECULAR_MASS[kH] * 1000.0 * j500 / GAS_CONSTANT);
  } else {
    const double j = integrate(z, 500.0, 0.025, g_over_t);
    ln[kH] = ln_h500 + std::log(temp.at(500.0) / out.temperature_k) + MOLECULAR_MASS[kH] * 1000.0 * j / GAS_CONSTANT;
  }
  return out;
}

}  // namespace nv::bodies::jacchia
