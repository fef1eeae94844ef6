/*
 * Computes upper-atmosphere density from 90 to 2500 km by two recipes that share everything but
 * the exospheric temperature and the semiannual term. A density function checks the height,
 * gathers indices or falls back to fixed ones, turns the query into a geometry and calls its
 * evaluate function. That function builds the exospheric temperature from solar flux and the
 * diurnal bulge, adds up corrections as natural logarithms, and passes both to a common last step
 * that integrates the profile and sums the species masses.
 */
#include "forces/atmosphere/jacchia/models.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/constants.hpp"
#include "forces/atmosphere/default_indices_warning.hpp"
#include "forces/atmosphere/jacchia/dtsub.hpp"
#include "forces/atmosphere/jacchia/profile.hpp"
#include "forces/atmosphere/space_weather_terms.hpp"

namespace nv::bodies {

namespace {

using constants::DEG_TO_RAD;
using std::numbers::pi;
constexpr double LN10 = std::numbers::ln10;
constexpr double BOTTOM_KM = 90.0;
constexpr double TOP_KM = 2500.0;

// The result is non-negative for negative x too, because floor rounds down: -0.25 gives 0.75.
double frac(double x) { return x - std::floor(x); }

// Above 1000 km the helium and hydrogen profile underestimates densities: a flux-dependent
// factor, joined by a cubic from 1000 to 1500 km.
double high_altitude_factor(double z, double fb) {
  if (z < 1000.0) return 1.0;
  if (z <= 1500.0) {
    // The cubic leaves 1 with zero slope and meets the linear branch below in value (v) and slope
    // (w per km) at 1500 km. With fb = 150, w = 0.0008335 and v = 1.17025, so 1250 km gives about
    // 1.033.
    const double x = (z - 1000.0) / 500.0;
    const double w = 0.00115 - 2.11e-6 * fb;
    const double v = 0.22 - 0.002 * fb + 1500.0 * w;
    return 1.0 + x * x * (3.0 * v - 500.0 * w - 3.0 + x * (500.0 * w - 2.0 * v + 2.0));
  }
  return 0.00115 * z + 0.22 - 0.002 * fb - 2.11e-6 * z * fb;
}

// Seasonal-latitudinal variation of the lower thermosphere.
double seasonal_latitudinal(double z, const JacchiaGeometry& g) {
  double phase = frac((g.utc_mjd - 36204.0) / 365.2422);
  if (phase < 0.0) phase += 1.0;
  const double sign = g.latitude >= 0.0 ? 1.0 : -1.0;
  const double s = std::sin(g.latitude);
  // LN10 turns the decimal-log formula into a natural log. The term is zero at 90 km and at the
  // equator, changes sign with the hemisphere and peaks near 112 km, where z - 90 = 1/0.045.
  return LN10 * 0.02 * (z - 90.0) * sign * std::exp(-0.045 * (z - 90.0)) * s * s * std::sin(2.0 * pi * phase + 1.72);
}

// The diurnal bulge: theta and eta follow the sub-solar latitude, tau the lagged hour angle.
struct Bulge {
  double theta, eta, cos_half_tau_cubed;
};
// The three constants are in radians. Theta and eta are absolute values, so the sine of theta is
// never negative and can be raised to a fractional power by the callers.
Bulge bulge(const JacchiaGeometry& g, double lag, double amplitude, double phase) {
  const double h = (g.local_solar_time_h - 12.0) * 15.0 * DEG_TO_RAD;
  const double tau = h + lag + amplitude * std::sin(h + phase);
  // A full turn of tau flips the sign of cos(tau/2); the absolute value removes that, so tau needs
  // no wrapping.
  const double c = std::fabs(std::cos(tau / 2.0));
  return {std::fabs(g.latitude + g.declination) / 2.0, std::fabs(g.latitude - g.declination) / 2.0, c * c * c};
}

// Corrections are added to the log densities, so they scale all species by the same factor.
JacchiaResult finish(double z, double tinf, double corrections, double fb) {
  const auto profile = jacchia::jacchia_profile(z, tinf);
  const double log_u = std::log(high_altitude_factor(z, fb));
  double rho = 0.0;
  for (int i = 0; i < jacchia::kSpeciesCount; ++i) {
    rho +=
        std::exp(profile.log_number_density[i] + corrections + log_u) * jacchia::MOLECULAR_MASS[i] / jacchia::AVOGADRO;
  }
  return {std::max(rho, 0.0), tinf, profile.temperature_k};
}

// Both ends are included, and a NaN height fails the test.
bool in_range(double z) { return z >= BOTTOM_KM && z <= TOP_KM; }

}  // namespace

JacchiaGeometry jacchia_geometry(const DensityQuery& query) {
  JacchiaGeometry g;
  g.latitude = query.latitude * DEG_TO_RAD;
  g.local_solar_time_h = query.longitude / 15.0 + 12.0;
  if (query.epoch) {
    const auto doy_lst = query.epoch->day_of_year_and_local_solar_time(query.longitude);
    if (doy_lst) {
      g.day_of_year = doy_lst->first;
      g.local_solar_time_h = doy_lst->second;
    }
  }
  // Must follow the epoch lookup, since it reads the final day of year; the default day 172 gives
  // nearly the full 23.45 degrees.
  g.declination = 23.45 * DEG_TO_RAD * std::sin(2.0 * pi * (g.day_of_year - 81.0) / 365.0);
  if (const auto date = utc_date(query)) g.utc_mjd = *date;
  return g;
}

JacchiaResult jacchia_roberts_evaluate(double z, const JacchiaGeometry& g, double f107, double f107a, double kp) {
  if (!in_range(z)) return {};
  const Bulge b = bulge(g, -0.6457718232379019, 0.10471975511965978, 0.7504915783575618);
  // With both fluxes at 150 this is 865 K.
  const double tc = 379.0 + 3.24 * f107a + 1.3 * (f107 - f107a);
  const double s = std::pow(std::sin(b.theta), 2.2);
  // The cubed cosine blends between the theta term (0, night side) and the eta term (1, bulge
  // centre), raising tc by at most 30 percent.
  const double tinf = tc * (1.0 + 0.3 * (s + (std::pow(std::cos(b.eta), 2.2) - s) * b.cos_half_tau_cubed)) + 28.0 * kp +
                      0.03 * std::exp(kp);
  // Semi-annual variation.
  const double k = g.day_of_year / 365.25;
  const double fz = (5.876e-7 * std::pow(z, 2.331) + 0.06328) * std::exp(-0.002868 * z);
  const double gt =
      0.02835 + 0.3817 * (1.0 + 0.4671 * std::sin(2.0 * pi * (k + 0.0873))) * std::sin(4.0 * pi * (k + 0.4077));
  return finish(z, tinf, LN10 * fz * gt + seasonal_latitudinal(z, g), f107a);
}

JacchiaResult jb2008_evaluate(double z, const JacchiaGeometry& g, const eop::SolarIndices& x, double dtc) {
  if (!in_range(z)) return {};
  // Exospheric temperature from the weighted solar indices.
  const double fwt = std::min(std::pow(x.F81c / 240.0, 0.25), 1.0);
  // As F81c nears 240 the weight moves from S81c to F81c, and from 240 up S81c drops out.
  const double fsn = x.F81c * fwt + x.S81c * (1.0 - fwt);
  const double tsub = 392.4 + 3.227 * fsn + 0.298 * (x.F10 - x.F81c) + 2.259 * (x.S10 - x.S81c) +
                      0.312 * (x.M10 - x.M81c) + 0.178 * (x.Y10 - x.Y81c);
  const Bulge b = bulge(g, -0.64577182, 0.10471976, 0.75049158);
  const double s = std::pow(std::sin(b.theta), 2.5);
  const double tc = tsub * (1.0 + 0.31 * (s + (std::pow(std::cos(b.eta), 2.5) - s) * b.cos_half_tau_cubed));
  // The last term depends on z, so this exospheric temperature varies with height between 120 and
  // 800 km.
  const double tinf = dtc + tc + jacchia::jb2008_temperature_correction(x.F10, g.local_solar_time_h, g.latitude, z);

  double semiannual = 0.0;
  if (z < 2000.0) {
    const double fsmb = x.F81c - 0.70 * x.S81c - 0.04 * x.M81c;
    const double zk = z / 1000.0;
    double fzz = 0.2689 - 0.01176 * fsmb + 0.02782 * zk * fsmb - 0.02782 * zk * zk * fsmb + 3.47e-4 * zk * fsmb * fsmb;
    // A negative amplitude leaves the semiannual term at zero. With every index 70, fsmb is 18.2
    // and fzz at 400 km is about 0.222.
    if (fzz >= 0.0) {
      fzz = std::max(fzz, 1e-6);
      const double w = 2.0 * pi * (g.day_of_year - 1.0) / 365.0;
      const double sw = std::sin(w), cw = std::cos(w), s2w = std::sin(2.0 * w), c2w = std::cos(2.0 * w);
      const double fsmb2 = x.F81c - 0.75 * x.S81c - 0.37 * x.M81c;
      const double gtz = -0.3633 + 0.08506 * sw + 0.2401 * cw - 0.1897 * s2w - 0.2554 * c2w +
                         fsmb2 * (-0.0179 + 5.65e-4 * sw - 6.407e-4 * cw - 0.003418 * s2w - 0.001252 * c2w);
      semiannual = LN10 * fzz * gtz;
    }
  }
  return finish(z, tinf, semiannual + seasonal_latitudinal(z, g), x.F81c);
}

double jacchia_roberts_density(const DensityQuery& query) {
  if (!in_range(query.altitude)) return 0.0;
  double f = 150.0, fb = 150.0, kp = 1.0;
  // No fidelity or no date keeps the defaults silently; only a failed lookup warns.
  if (const auto date = query.fidelity ? utc_date(query) : std::nullopt) {
    if (const auto record = eop::space_weather_at(*date)) {
      f = record->f107;
      fb = record->f107a;
      kp = ap_to_kp(current_three_hour_ap(*record, *date));
    } else {
      warn_default_indices(SpaceWeatherDrivenModel::JacchiaRoberts71, query, record.error());
    }
  }
  return jacchia_roberts_evaluate(query.altitude, jacchia_geometry(query), f, fb, kp).density;
}

double jb2008_density(const DensityQuery& query) {
  if (!in_range(query.altitude)) return 0.0;
  eop::SolarIndices indices{70, 70, 70, 70, 70, 70, 70, 70};
  double dtc = 0.0;
  const auto date = query.fidelity ? utc_date(query) : std::nullopt;
  if (date) {
    const auto day1 = eop::solar_indices_at(*date - 1.0);
    const auto day2 = eop::solar_indices_at(*date - 2.0);
    const auto day5 = eop::solar_indices_at(*date - 5.0);
    const auto dtc_now = eop::dtc_at(*date);
    // All four lookups must succeed, or none is used, so real and default indices never mix. F10
    // and S10 lag one day, M10 two and Y10 five, while dtc is current.
    if (day1 && day2 && day5 && dtc_now) {
      indices = {day1->F10, day1->F81c, day1->S10, day1->S81c, day2->M10, day2->M81c, day5->Y10, day5->Y81c};
      dtc = *dtc_now;
    } else {
      // Picks the first failure in lookup order; the last branch is reached only when dtc_now is
      // the one that failed.
      const ReferenceDataError& error = !day1   ? day1.error()
                                        : !day2 ? day2.error()
                                        : !day5 ? day5.error()
                                                : dtc_now.error();
      warn_default_indices(SpaceWeatherDrivenModel::JacchiaBowman2008, query, error);
    }
  }
  return jb2008_evaluate(query.altitude, jacchia_geometry(query), indices, dtc).density;
}

}  // namespace nv::bodies
