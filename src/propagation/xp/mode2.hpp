// Mode 2 of the extended theory: integrating the mean elements outward from the last stored row
// to an exact time, the predictor that turns two bracketing rows into an osculating state, and
// the integration cache (lookup, windowed advance, reset) built on them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "propagation/propagation_error.hpp"
#include "propagation/xp/core.hpp"
#include "propagation/xp/xp_entry.hpp"

namespace nv::xp {

// Integration codes; the other non-zero values come from the step and the predictor.
inline constexpr int CODE_STORE_FAILED = 96;
inline constexpr int CODE_ROW_CAP = 200;
inline constexpr int CODE_NON_FINITE_STEP = 201;

// Perigee below one Earth radius: the refinement steps of 30 minutes take over.
inline constexpr std::uint8_t STATUS_DECAYING = 2;
inline constexpr double REFINEMENT_STEP_MIN = 30.0;

struct XpPoint {
  std::array<double, 3> position{};  // Earth radii, or km once converted
  std::array<double, 3> velocity{};  // Earth radii per canonical time unit, or km/s
  std::uint8_t status = 0;
};

// What the predictor needs of the element set besides the rows.
struct PredictorSettings {
  double epoch_ds50 = 0;
  double earth_radius_km = earth_radius_km_default;
  double agom = 0;
  std::int32_t ls_mode = 0;
  static constexpr double earth_radius_km_default = 6378.1363;
};
PredictorSettings predictor_settings(const SGP4XP& xp);

// The first-order J2 short-period corrections: (r, Δr, Δi, Δu, Δṙ, Δ(r ν̇), Δnode).
std::array<double, 7> sandper_bridge(const Kep& kep, double sin_nu, double cos_nu, double beta);

// The state at `target` minutes between a left and a right main row (13 values each: elements,
// rates, time), `interval` minutes apart; the error is an integration code.
std::expected<XpPoint, int> sandpred(std::span<const double> left, std::span<const double> right, double target,
                                     double interval, const PredictorSettings& settings);

struct Mode1Step {
  std::array<double, ROW_STRIDE> main{};
  std::array<double, ROW_STRIDE> aux{};
  std::uint8_t status = 0;
};
// One Mode 1 step of `h` minutes from the last main and auxiliary rows; the error is a code.
std::expected<Mode1Step, int> xp_mode1_step(double h, std::span<const double> main, std::span<const double> aux,
                                            XpDerivEnv& env);

// The text of a Mode 2 integration code as the error of a query.
PropagationError xp_integration_error(int code, double tsince_min);

// Integrates to `tsince` minutes and evaluates the state there (km, km/s, status byte).
std::expected<XpPoint, PropagationError> xp_mode2_integrate(SGP4XP& xp, double tsince);

// The cache: a hit in Earth radii and Earth radii per canonical time unit, or nothing.
std::optional<XpPoint> xp_cache_lookup(const SGP4XP& xp, double tsince);
// Covered (nothing) when the forward or backward table now reaches tsince, else the finished state.
std::expected<std::optional<XpPoint>, PropagationError> xp_cache_advance(SGP4XP& xp, double tsince);
void xp_cache_reset_direction(SGP4XP& xp, bool forward);

// Rows of a table that hold data (the persistent tables keep exactly their rows).
std::int64_t stored_rows(const IntegDataStore& store);

// The windows one advance may integrate before it gives up.
inline constexpr std::int64_t ADVANCE_WINDOW_CAP = 10'000'000;

}  // namespace nv::xp
