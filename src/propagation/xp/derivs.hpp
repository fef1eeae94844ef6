// The mean-element equations of motion of the extended theory: the equinoctial state, its
// conversion to Keplerian elements, the zonal term and `xp_derivs`, which sums the zonal,
// resonance, drag, lunar-solar and radiation-pressure rates at one time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "math/kepler.hpp"

namespace nv::xp {

// n (rad/min), chi = tan(i/2) sin node, psi = tan(i/2) cos node, af = e cos varpi,
// ag = e sin varpi, L = M + varpi.
using XpState = std::array<double, 6>;
// a (Earth radii), e, i, M, node, argument of perigee.
using Kep = std::array<double, 6>;
// [n', e', i', e varpi', sin i node', L' - n] of one perturbation.
using RateVector = std::array<double, 6>;
// The Sun and Moon record of one time (see ls_rp.hpp for its layout).
using LsData = std::array<double, 14>;
// [L', n', chi', psi', af', ag', e'] of drag or radiation pressure.
using Rates7 = std::array<double, 7>;

struct XpForceContext {
  std::vector<double> tesseral_table;
  double n_first = 0;
  double drag_coeff = 0;
  double rp_coeff = 0;
  double epoch_ds50 = 0;
  double theta_base = 0;
  std::int32_t resonance_type = 0;
  std::int32_t ls_mode = 0;
  bool resonance_on = false;
  bool drag_on = false;
  bool rp_on = false;
};

struct DragResult {
  // [n', e', i', e w', node', M' - n + w'].
  std::array<double, 6> rates{};
  std::int32_t status = 0;
};

// The nine term operations `xp_derivs` calls; every caller passes `standard_functions()`. They
// are a record so the step and the GPU preparation can share one description of the theory.
struct XpForceFunctions {
  Kep (*eqnx2kep)(const XpState&, double ke);
  RateVector (*gdotz)(const Kep&, double n);
  std::vector<double> (*build_tesseral_table)(std::int32_t type, double e);
  RateVector (*tesral)(const Kep&, std::int32_t type, std::span<const double> table, double theta);
  DragResult (*sdrag)(const Kep&, std::span<const double, 3> sun, double n, double drag_coeff, double epoch_ds50,
                      double t_minutes);
  LsData (*getlsdata)(double ds50, double earth_radius_km);
  RateVector (*lsrate)(const Kep&, const LsData&, double n);
  RateVector (*lsdotz)(const Kep&, const LsData&, double n);
  Rates7 (*rpdotz)(const Kep&, const LsData&, double rp_coeff);
};

const XpForceFunctions& standard_functions();

struct XpDerivatives {
  XpState state_rate{};
  Rates7 drag_rates{};
  Rates7 rp_rates{};
};

// Exponent bits not all zero: normal, infinite or NaN values switch a term on; zero and
// subnormal values leave it off.
bool exponent_bits_set(double x);

Kep eqnx2kep(const XpState& state, double ke);

// The theory's Kepler solve E − e·sin E = M: the shared Halley iteration.
inline EccentricAnomaly finde(double e, double mean_anomaly) { return solve_kepler_elliptic(e, mean_anomaly); }

RateVector gdotz(const Kep& kep, double n);

// The state rate at t minutes from the epoch. Latches `n_first` and builds the resonance table
// when it is empty; the error is the failure text.
std::expected<XpDerivatives, Error> xp_derivs(const XpState& state, XpForceContext& context,
                                              const XpForceFunctions& functions, double t_minutes);

}  // namespace nv::xp
