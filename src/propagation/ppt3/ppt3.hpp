// The PPT3 propagator: Brouwer's artificial-satellite theory in Lyddane's non-singular form
// (secular motion in J2, J2² and J4; long-period terms in J2 to J5; short-period terms in J2),
// with the Sun and Moon terms, the tesseral resonance of near-synchronous and half-day orbits,
// and a drag model driven by the element set's first mean-motion derivative. Everything that
// does not depend on time is computed once, when the propagator is built.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string>

#include "elements/cartesian_state.hpp"
#include "elements/tle/tle.hpp"
#include "propagation/ppt3/lunisolar.hpp"
#include "propagation/propagation_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

namespace ppt3 {

// Everything a propagation reads; fixed at construction.
struct PropagationBlock {
  // Mean elements at the epoch and their rates.
  double e0 = 0, i0 = 0, cos_i0 = 0;
  double inclination_rate = 0;  // lunisolar, rad/TU
  double node0 = 0, perigee0 = 0, mean_anomaly0 = 0;
  double n0 = 0;  // rad/min
  double perigee_rate_per_nu = 0, node_rate_per_nu = 0;
  double eccentricity_rate = 0;  // per minute
  double n2 = 0;                 // drag term of the mean anomaly, rad/min²
  double a = 0;                  // Brouwer mean semi-major axis, Earth radii
  double a_rate = 0;             // Earth radii per TU
  double t_ep = 0;               // TU since J2000

  // Brouwer–Lyddane periodic coefficients.
  std::array<double, 24> c{};  // c[1] … c[23]; c[0] unused
  double gamma2 = 0, gamma2_4 = 0, gamma2_2 = 0;
  double t1 = 0, t2 = 0, t3 = 0, t4 = 0;

  LunisolarPeriodicCoefficients lunisolar{};
  ResonanceBlock resonance;
  ResonanceInputs resonance_inputs{};
};

// The mean elements of an element set at its epoch.
struct InitialElements {
  double eccentricity = 0;
  double inclination = 0;   // rad
  double node = 0;          // rad
  double perigee = 0;       // rad
  double mean_anomaly = 0;  // rad
  double mean_motion_rev_day = 0;
  double mean_motion_dot_rev_day2 = 0;  // as written in the element set, not halved
  double mjd_utc = 0;                   // epoch
};

// Every coefficient that does not depend on time. Without the third bodies (a path for tests
// that compare with the zonal theory alone) the Sun and Moon terms and the resonance are left
// out; the error is an invalid PPT3 state naming why the element set was refused.
std::expected<PropagationBlock, PropagationError> ppt3_initialise(const InitialElements& elements,
                                                                  bool with_third_bodies = true);

// TEME position x, y, z (km) then velocity x, y, z (km/s).
using StateKmKms = std::array<double, 6>;

// The state `t_min` minutes from the epoch. A resonant orbit reads and extends `cache`. A
// radius below one Earth radius is SatelliteDecayed; every other failure is InvalidPPT3State.
std::expected<StateKmKms, PropagationError> ppt3_propagate_minutes(const PropagationBlock& block, ResonanceCache& cache,
                                                                   double t_min);

// E = M + e sin E by fixed-point steps accelerated with Aitken's rule: converged below 1e-8
// rad or after 20 accelerations.
double ppt3_solve_kepler(double mean_anomaly, double e);

}  // namespace ppt3

class PPT3 {
 public:
  // Any ephemeris type is taken and propagated with this theory.
  static std::expected<PPT3, PropagationError> from_tle(TLE tle);

  // The TEME state at `target` (kept as passed, in its own time system), propagated with a
  // fresh resonance cache so that the result never depends on earlier calls.
  std::expected<CartesianState, PropagationError> state_at_epoch(const ModifiedJulianDate& target) const;

  const TLE& tle() const { return *tle_; }
  // The element epoch in UTC.
  const ModifiedJulianDate& epoch() const { return epoch_; }
  const ppt3::PropagationBlock& block() const { return block_; }

 private:
  PPT3(std::shared_ptr<const TLE> tle, ModifiedJulianDate epoch, const ppt3::PropagationBlock& block)
      : tle_(std::move(tle)), epoch_(epoch), block_(block) {}

  std::shared_ptr<const TLE> tle_;
  ModifiedJulianDate epoch_;
  ppt3::PropagationBlock block_;
};

}  // namespace nv
