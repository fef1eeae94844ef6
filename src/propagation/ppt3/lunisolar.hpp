// The Sun and Moon model and the tesseral resonance model of PPT3.
//
// The per-body coefficient set, the secular rate formulas, the half-day resonance polynomials
// and the 720-minute integration step have the structure of the classic deep-space theory; the
// Moon's orbit and both bodies' anomalies are polynomials in absolute time, and the resonance
// keeps a drift sum so that it enters the propagator as a correction of the mean longitude.
//
// Units: time in TU (13.446893238333153 min), mean motion in rad/TU, distances in Earth radii,
// angles in radians. Absolute times are TU since J2000 (MJD 51544.5 UTC).
#pragma once

#include <cstdint>

namespace nv::ppt3 {

// Minutes per canonical time unit.
inline constexpr double TU_MIN = 13.446893238333153;
// One resonance step (720 minutes) in TU and its half square.
inline constexpr double RESONANCE_STEP_TU = 53.543966419506546;
inline constexpr double RESONANCE_HALF_STEP_SQUARED = 1433.4781699666223;

// Where one perturbing body stands relative to the equator, and its strength c.
struct BodyGeometry {
  double sin_g, cos_g;  // argument of perigee of its orbit
  double sin_i, cos_i;  // inclination of its orbit to the equator
  double cos_h, sin_h;  // its node relative to the satellite's node
  double c;
};

// The satellite's mean orbit as the coefficient sets see it.
struct SatelliteAngles {
  double sin_omega, cos_omega;  // argument of perigee
  double cos_i, sin_i;
  double e, e2;
  double nu;  // mean motion, rad/TU
};

struct CoefficientSet {
  double s1, s2, s3, s4, s5, s6, s7;
  double z1, z2, z3, z11, z12, z13, z21, z22, z23, z31, z32, z33;
};

struct LunisolarCoefficients {
  CoefficientSet moon, sun;
  double c_moon, c_sun;
};

// Secular rates per TU.
struct LunisolarRates {
  double inclination, eccentricity, mean_anomaly, node, perigee;
};

struct BodyPeriodicCoefficients {
  double e2, e3, i2, i3, l2, l3, l4, g2, g3, g4, h2, h3;
};

struct LunisolarPeriodicCoefficients {
  BodyPeriodicCoefficients sun, moon;
};

// The lunisolar periodic corrections at one time, summed over both bodies.
struct LunisolarPeriodics {
  double de, di, dl, dg, dh;
};

CoefficientSet ppt3_body_coefficients(const BodyGeometry& body, const SatelliteAngles& sat);

// Both bodies' coefficient sets at the epoch `t_ep` (TU since J2000); Sun first.
LunisolarCoefficients ppt3_lunisolar_coefficients(double nu, double e, double cos_i, double sin_i, double node,
                                                  double perigee, double t_ep);

// Below 3° or above 177° of inclination the node rate is zero and the perigee rate carries no
// node coupling, since dividing by sin i would blow up.
LunisolarRates ppt3_lunisolar_rates(const LunisolarCoefficients& c, double e, double cos_i, double sin_i);

LunisolarPeriodicCoefficients ppt3_lunisolar_periodic_coefficients(const LunisolarCoefficients& c, double e);

// The periodic terms at `t_tu` TU since J2000.
LunisolarPeriodics ppt3_lunisolar_periodics(const LunisolarPeriodicCoefficients& c, double t_tu);

enum class ResonanceKind : std::int32_t { None = 0, Synchronous = 1, HalfDay = 2 };

struct ResonanceBlock {
  ResonanceKind kind = ResonanceKind::None;
  double lambda0 = 0;
  double k = 0;  // rate offset of the resonant angle, rad/TU
  // Synchronous amplitudes and phases.
  double r1 = 0, r2 = 0, r3 = 0;
  double phi1 = 0, phi2 = 0, phi3 = 0;
  // Half-day amplitudes and phases.
  double d2201 = 0, d2211 = 0, d3210 = 0, d3222 = 0, d4410 = 0, d4422 = 0, d5220 = 0, d5232 = 0, d5421 = 0, d5433 = 0;
  double g22 = 0, g32 = 0, g44 = 0, g52 = 0, g54 = 0;
  double step_forward = 0, step_backward = 0, half_step_squared = 0;
};

// The mean elements at the epoch the resonance set-up needs; rates are per radian of mean motion.
struct ResonanceInputs {
  double nu;  // rad/TU
  double a;   // Brouwer mean semi-major axis, Earth radii
  double e, cos_i, sin_i;
  double mean_anomaly, node, perigee;
  double t_ep;  // TU since J2000
  double node_rate_per_nu, perigee_rate_per_nu;
};

// The synchronous window is open at both ends; the half-day window is closed and needs e > 0.5.
ResonanceKind ppt3_resonance_kind(double nu, double e);
ResonanceBlock ppt3_resonance_setup(const ResonanceInputs& in);

enum class CacheDirection : std::uint8_t { Forward = 0, Backward = 1, Empty = 2 };

// The last whole step of a resonance integration, kept by a caller that moves monotonically in
// time so the next call resumes there instead of at the epoch.
struct ResonanceCache {
  double epoch_key = 0;
  double time_reached = 0;  // TU since J2000
  double lambda = 0;
  double mean_motion = 0;  // rad/TU
  double drift = 0;
  CacheDirection direction = CacheDirection::Empty;
};

// The secular part of a resonant orbit at one time.
struct ResonantMeanElements {
  double mean_anomaly;          // [0, 2π)
  double semi_major_axis;       // Earth radii
  double longitude_correction;  // rad
};

// Integrates the resonant angle from the epoch (or from `cache`) to `t_min` minutes after it.
// `n0_rad_min` is the mean motion in rad/min.
ResonantMeanElements ppt3_resonance_integrate(const ResonanceBlock& block, const ResonanceInputs& in, double n0_rad_min,
                                              ResonanceCache& cache, double t_min);

// x reduced into [0, 2π): the remainder of a truncated division, a negative one moved up by 2π.
double reduce_two_pi(double x);

}  // namespace nv::ppt3
