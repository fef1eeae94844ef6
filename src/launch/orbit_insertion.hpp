// The last leg of a launch flown as truth: from an injection state onto a suspected orbit given
// as six elements, which enter as one point (their TEME position and velocity at the injection
// epoch). An injection already close to that point is trimmed by one burn; otherwise a staged
// sequence flies a phasing coast, a transfer burn, a transfer coast and a terminal burn that
// matches the target velocity. The satellite comes back with one continuous truth arc from the
// injection through a settled tail.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "elements/keplerian.hpp"
#include "enums/planning_options.hpp"
#include "launch/insertion_error.hpp"
#include "propagation/targeting/burn_dispersion.hpp"

namespace nv {

// Builders store what they are given; nothing is range-checked. A negative energy-gap fraction
// stages every insertion.
struct InsertionConfig {
  std::optional<BurnDispersion> dispersion;
  TimeSpan ephemeris_step{0, 60'000'000'000};
  TimeSpan settled_tail{0, 3'600'000'000'000};
  double staged_energy_gap_fraction = 0.1;
  BurnExecutionMode burn_mode = BurnExecutionMode::Finite;
};

struct LaunchInsertion {
  Satellite satellite;  // "interceptor", carrying the assembled arc as its cache
  ModifiedJulianDate injection_epoch;
  std::vector<ModifiedJulianDate> transfer_burn_epochs;
  ModifiedJulianDate settle_epoch;
  bool is_staged = false;
  std::vector<double> burn_durations;  // s, one per flown burn in flight order
  double propellant_consumed = 0.0;    // kg
};

inline constexpr double SAFE_PERIGEE_RADIUS = 6478.137;  // km, 100 km above the equator

// Staged when the semi-major axes differ by more than the fraction of the injection's or the
// injection lies more than 1 km from the target point; otherwise a direct trim. Burns are
// flown with the configured dispersion; solver trials fly undispersed copies.
std::expected<LaunchInsertion, InsertionError> insert_onto_orbit(const CartesianState& injection,
                                                                 const KeplerianElements& target,
                                                                 const InsertionConfig& config);

}  // namespace nv
