/*
 * Averages atmospheric drag over one revolution to get the rates of the mean elements. The arc
 * around perigee where the air is dense enough to matter is sampled at 13 Gauss-Legendre nodes. At
 * each node the position gives a height and a temperature, the density comes from a table in those
 * two, and nine weighted sums collect the results. The solar activity behind the temperature is a
 * function of the date alone, evaluated once per call, and the final rates are combinations of the
 * sums.
 */
#include "propagation/xp/drag.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/constants.hpp"
#include "math/gauss_legendre.hpp"
#include "propagation/xp/constants.hpp"

namespace nv::xp {

namespace {

using constants::DEG_TO_RAD;
// Squared eccentricity and flattening of the reference ellipsoid.
constexpr double ELLIPSOID_E2 = 0.006694398105684548;
// The two constants agree through e² = f (2 - f).
constexpr double ELLIPSOID_FLATTENING = 0.003352819752990295;
// Window height (km) for a perigee at or below 90 km; the polynomial reaches it at 90 km.
constexpr double WINDOW_FLOOR_KM = 20.50484668637776;

// The flux curve is amplitude · phase^rise · (1 - phase)^decay, which peaks at rise / (rise +
// decay). The eighth row peaks at 0.399 of its 11 years with a flux near 151, including the base
// of 70.
struct CycleRow {
  double amplitude, rise, decay;
};
constexpr std::array<CycleRow, 9> SOLAR_CYCLES{{{3941.23, 2.10492, 2.85759},
                                                {45065.1, 3.20864, 5.10803},
                                                {1125.51, 1.51623, 2.34156},
                                                {11732.2, 2.81733, 3.66706},
                                                {11696.1, 2.15674, 5.01571},
                                                {1367.0, 1.11698, 3.21707},
                                                {8881.53, 3.06443, 4.09606},
                                                {3213.79, 2.18364, 3.2952},
                                                {5106.98, 2.10492, 3.6753}}};

// One stretch of evenly spaced table heights; base is the row index computed at its lower edge.
struct HeightBand {
  double start_km, step_km, base;
};
constexpr std::array<HeightBand, 8> HEIGHT_BANDS{{{0, 1000, 2},
                                                  {10, 5, 3},
                                                  {90, 2, 19},
                                                  {110, 5, 29},
                                                  {160, 10, 39},
                                                  {400, 20, 63},
                                                  {1000, 50, 93},
                                                  {1500, 100, 103}}};
constexpr std::array<double, 8> BAND_TOPS{10, 90, 110, 160, 400, 1000, 1500, 1e300};

using GaussLegendre13 = GaussLegendreRule<13>;

const GaussLegendre13& gauss_legendre() {
  static const GaussLegendre13 g = make_gauss_legendre_rule<13>();
  return g;
}

double table_at(std::size_t column, std::size_t row) { return drag_density_table[column * DENSITY_TABLE_ROWS + row]; }

double wrap_pi(double x) {
  double r = wrap_two_pi(x + PI) - PI;
  return r;
}

}  // namespace

// Interpolates linearly in height and temperature. Row 0 of the table holds the temperatures and
// column 0 the heights.
double grid_log_density(double h, double temperature) {
  std::size_t band = 0;
  while (band + 1 < BAND_TOPS.size() && h >= BAND_TOPS[band]) ++band;
  const auto& b = HEIGHT_BANDS[band];
  // A height of 200 km gives (200 - 160) / 10 + 39 = 43, so rows 41 and 42 are used. The small
  // addend keeps a height on a grid line from rounding down into the interval below.
  const auto j = std::min<std::size_t>(
      static_cast<std::size_t>(std::floor((h - b.start_km) / b.step_km + b.base + 1e-5)), DENSITY_TABLE_ROWS);
  // Below 10 km, j is 2 and the lower row would be the temperature header.
  if (j <= 2) return 0.0;
  const double t = std::clamp(temperature, 600.0, 2000.0);
  // 1030 K gives column 9, the one for 1000 K, and with column 10 a fraction of 0.6. At the last
  // column both indices coincide and the fraction is 0.
  const auto lower = std::min<std::size_t>(static_cast<std::size_t>((t - 600.0) / 50.0) + 1, DENSITY_TABLE_COLUMNS - 1);
  const std::size_t upper = std::min(lower + 1, DENSITY_TABLE_COLUMNS - 1);
  const double frac = upper == lower ? 0.0 : (t - table_at(lower, 0)) / 50.0;
  auto at_row = [&](std::size_t row) {
    return table_at(lower, row) + frac * (table_at(upper, row) - table_at(lower, row));
  };
  const double h0 = table_at(0, j - 2), h1 = table_at(0, j - 1);
  const double l0 = at_row(j - 2), l1 = at_row(j - 1);
  return l0 + (h - h0) / (h1 - h0) * (l1 - l0);
}

SolarActivity solar_activity(double d) {
  SolarActivity out;
  if (d >= 2192) {
    // Four-year blocks from 1956, each starting with a leap year.
    const auto days = static_cast<std::int64_t>(std::floor(d + 1.74e-9)) - 2192;
    // 1461 days are one leap year and three common ones. Day 18720 is 16528 days past the start:
    // block 11, remainder 457, hence 2001 with a day of year of 91, counted from 0.
    const std::int64_t block = days / 1461;
    std::int64_t rest = days % 1461;
    std::int64_t year_in_block = 0;
    if (rest >= 366) {
      rest -= 366;
      year_in_block = 1 + rest / 365;
      rest %= 365;
    }
    const std::int64_t year = 1956 + 4 * block + year_in_block;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    out.year_length = leap ? 366 : 365;
    out.day_of_year = static_cast<double>(rest) + (d - std::floor(d));
  }
  double p = (d - 25567.0) / 365.2425;
  std::int64_t cycle = 7;
  if (std::isfinite(p)) {
    // Splits the years since day 25567 into 11-year cycles, the one starting there being number 7.
    // p = 12 becomes year 1 of cycle 8, and p = -1 becomes year 10 of cycle 6.
    double steps = std::floor(p / 11.0);
    p -= 11.0 * steps;
    // Rounding can leave p at 11 or just below 0; the cycle count follows the correction.
    if (p >= 11.0) {
      p -= 11.0;
      steps += 1;
    }
    // A negative phase would turn the fractional powers below into NaN.
    if (p < 0) p = 0;
    cycle += static_cast<std::int64_t>(std::clamp(steps, -1e15, 1e15));
  }
  // Cycles after 8 repeat the last row; earlier ones wrap modulo 9, so cycle -1 uses row 8.
  const std::size_t row = cycle == 7 ? 7 : cycle > 8 ? 8 : static_cast<std::size_t>(((cycle % 9) + 9) % 9);
  const auto& c = SOLAR_CYCLES[row];
  const double phase = p / 11.0;
  // A yearly variation that, once squared, raises the flux by about 3.4 percent at the start of
  // each year of p and lowers it by about 3.3 percent half a year later.
  const double s = (1 + 0.01671 * std::cos(TWO_PI * (p - std::trunc(p)))) / 0.999721;
  out.flux = (c.amplitude * std::pow(phase, c.rise) * std::pow(1 - phase, c.decay) + 70) * s * s;
  out.geomagnetic = 27.6558 * std::pow(phase, 0.93682) * std::pow(1 - phase, 0.92198) + 8;
  const double dy = out.day_of_year / out.year_length;
  out.semiannual_phase = dy + (std::pow((1 + std::sin((360 * dy + 342.3) * DEG_TO_RAD)) / 2, 2.16) - 0.5) * 0.1145;
  return out;
}

DragResult sdrag(const Kep& kep, std::span<const double, 3> sun, double n, double b, double epoch_ds50, double t) {
  DragResult out;
  const double e = kep[1], inc = kep[2], node = kep[4], w = kep[5];
  // Nonzero status codes make xp_derivs fail. This test also catches e above 1, before the square
  // roots and divisions that need e below 1.
  if (1 - e * e <= 1e-12) return {{}, 10};
  if (n <= 0) return {{}, 9};

  const double a = std::pow(KE / n, 2.0 / 3.0);
  const double beta = std::sqrt(1 - e * e);
  const double rp = a * (1 - e);
  const double si = std::sin(inc), ci = std::cos(inc), sw = std::sin(w);
  // Perigee height above the ellipsoid, whose radius at latitude φ is about 1 - f sin²φ. A polar
  // orbit with perigee over a pole gains about 21.4 km.
  const double hp = (rp - 1 + ELLIPSOID_FLATTENING * sw * sw * si * si) * EARTH_RADIUS_KM;
  double window = WINDOW_FLOOR_KM;
  if (hp >= 90) {
    const double x = std::min(hp, 900.0);
    window =
        x * (-3.130124 + x * (0.061710434 +
                              x * (-0.00034111266 +
                                   x * (8.7321429e-7 + x * (-1.122534e-9 + x * (7.1123451e-13 + x * -1.776575e-16))))));
  }
  const double window_er = window / EARTH_RADIUS_KM;
  // The arc ends where the radius exceeds perigee by the window. If apogee lies within the window
  // the whole orbit is taken, which also keeps a circular orbit from dividing by zero.
  const double nu_max = 2 * a * e <= window_er ? PI : std::acos((e * rp - window_er) / (e * rp + e * window_er));
  // 3189068.15 is half of EARTH_RADIUS_KM in metres, so this is nu_max / 2π times the Earth
  // radius.
  const double quad = nu_max * 3189068.15 / PI;
  const double p = a * (1 - e * e);
  // The constant is J2 / 4; c2 and c3 scale the short-period J2 correction to the radius in the
  // loop.
  const double c2 = 0.0002706566708882875 / p;
  const double c3 = c2 * (3 * ci * ci - 1);
  const double omega_r = (1 - e * e) * EARTH_ROTATION_RAD_MIN * beta / n;
  const double q_r = omega_r * ci;

  // With a zero coefficient the density stays 0, and all rates come out zero with status 0.
  const bool active = exponent_bits_set(b);
  const SolarActivity act = active ? solar_activity(epoch_ds50 + t / 1440.0) : SolarActivity{};
  const double sun_dec = std::asin(std::clamp(sun[2], -1.0, 1.0));
  const double sun_ra = std::atan2(sun[1], sun[0]);
  const double sn = std::sin(node), cn = std::cos(node);

  double s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0, s8 = 0, s9 = 0;
  const auto& gl = gauss_legendre();
  for (std::size_t k = 0; k < 13; ++k) {
    const double nu = nu_max * gl.nodes[k];
    const double cv = std::cos(nu), sv = std::sin(nu);
    const double u = w + nu;
    const double cu = std::cos(u), su = std::sin(u);
    const double one_e = 1 + e * cv;
    const double r = p / one_e + c2 * si * si * std::cos(2 * u) - c3 * (1 + e * cv / (1 + beta) + 2 * beta / one_e);
    const double sphi = si * su;
    double rho = 0;
    if (active) {
      const double cphi = std::sqrt(std::max(0.0, 1 - sphi * sphi));
      const double phi = std::asin(std::clamp(sphi, -1.0, 1.0));
      const double m = sphi * ELLIPSOID_E2 * cphi;
      const double k1 = 1 - ELLIPSOID_E2 * cphi * cphi;
      const double sp = std::sin(phi);
      const double sq1 = std::sqrt(1 - ELLIPSOID_E2 * sp * sp);
      // tt is the tangent of the angle from geocentric to geodetic latitude, first estimated at
      // phi; the height then uses the corrected latitude. On the equator tt is 0 and r = 1.05
      // gives 318.9 km.
      const double tt = m / (k1 + sq1 * (r - sq1));
      const double sp2 = std::sin(phi + std::atan(tt));
      const double sq2 = std::sqrt(1 - ELLIPSOID_E2 * sp2 * sp2);
      double h = (r / std::sqrt(tt * tt + 1) - sq2) * EARTH_RADIUS_KM;
      const double phi_g = phi + std::atan(m / (k1 + sq2 * h / EARTH_RADIUS_KM));
      if (h > 2500) {
        rho = 1e-20;
      } else {
        h = std::max(h, 0.0);
        const double ra = std::atan2(sn * cu + cn * su * ci, cn * cu - sn * su * ci);
        const double hour = wrap_two_pi(ra - sun_ra);
        // Wrapping to [-π, π) keeps cos(tau_h / 2) from going negative, so its cube weights the
        // day side smoothly against the night side.
        const double tau_h = wrap_pi(hour - 0.64577182 + 0.10471976 * std::sin(hour + 0.75049158));
        const double sa = std::pow(std::abs(std::sin(std::abs(phi + sun_dec) / 2)), 2.5);
        const double ca = std::pow(std::abs(std::cos((phi - sun_dec) / 2)), 2.5);
        const double tau = act.semiannual_phase;
        // A flux of 150 contributes 383 + 3.32 · 150 = 881 before the day-night factor.
        const double temperature =
            act.geomagnetic + 100 * (1 - std::exp(-0.08 * act.geomagnetic)) + 2.41 +
            std::sin((720 * tau + 247.6) * DEG_TO_RAD) * act.flux *
                (0.349 + 0.206 * std::sin((360 * tau + 226.5) * DEG_TO_RAD)) +
            (383 + 3.32 * act.flux) * (1 + 0.31 * (sa + (ca - sa) * std::pow(std::cos(tau_h / 2), 3)));
        double log_rho = grid_log_density(h, temperature);
        if (h > 90 && h < 300) {
          double delta = std::sin(TWO_PI * (act.day_of_year + 100) / act.year_length) * std::cos(phi_g) *
                         std::cos(phi_g) * (h - 90) * std::exp(-0.045 * (h - 90)) / 50;
          if (phi_g < 0) delta = -delta;
          log_rho += delta;
        }
        rho = std::pow(10.0, log_rho + 3);
      }
    }
    const double y = 1 / one_e;
    // Speed relative to air turning with the Earth, in scaled units; without rotation it reduces
    // to sqrt(1 + 2e cos nu + e²).
    const double v = std::sqrt(one_e + e * (e + cv) - 2 * q_r + omega_r * omega_r * (1 - sphi * sphi) * y * y);
    // y² turns steps in true anomaly into steps in time, since a satellite sweeps equal areas in
    // equal times.
    const double g = gl.weights[k] * rho * v * y * y;
    s1 += (e + cv) * g;
    s2 += one_e * g;
    s3 += g;
    s4 += cu * su * y * y * g;
    s5 += cv * sv * y * y * g;
    s6 += cu * cu * y * y * g;
    s7 += sv * y * g;
    s8 += ((e + cv) + one_e * cv) * y * y * g;
    s9 += sv * (1 - q_r * y * y) * g;
  }
  const double c0 = 0.5 * n * a * (1 - e * e);
  const double bj = b * quad;
  const double omega_b = omega_r * c0 * bj;
  // Inclination and node change only through the rotation of the air, hence their shared factor
  // omega_b.
  out.rates = {
      3 * bj * n * (0.5 * n * a) * (s2 + e * s1 - q_r * s3),
      bj * c0 * (q_r * s8 - 2 * s1),
      -s6 * si * omega_b,
      bj * (c0 * q_r * e * (s4 + s5) - 2 * c0 * s9),
      -s4 * omega_b,
      bj * (c0 * q_r * s4 + 2 * e * beta * c0 * s7 + (1 - beta) * c0 * q_r * s5 - (2 * e * c0 / (1 + beta)) * s9)};
  return out;
}

}  // namespace nv::xp
