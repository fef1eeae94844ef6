// What the two ensemble filters (the particle filter and the ensemble Kalman filter) share: the
// inputs of every sequential filter, the cloud of TEME Cartesian members and its epoch, the size
// of a newly drawn prior, the seed and draw counter of the random streams, and the ids of the
// observations the updates accepted and rejected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/hill_radius.hpp"
#include "estimation/filters/filter_inputs.hpp"
#include "estimation/filters/kalman_common.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Beyond the Earth's Hill radius the measurement model no longer describes a member.
inline constexpr double HILL_RADIUS_KM = constants::EARTH_HILL_RADIUS_KM;

// Refuses a forecast cloud (after its process noise and any inflation) holding a member that is
// not finite or lies beyond `radius_limit_km` from the geocentre, naming the first as "{label}
// {index}": no update recovers such a member, and an estimate built on it is no state at all.
FilterExpected<void> check_forecast_members(const std::vector<Eigen::VectorXd>& members, std::string_view label,
                                            double radius_limit_km);

struct EnsembleFilterCore : SequentialFilterInputs {
  std::optional<std::vector<Eigen::VectorXd>> members;
  std::optional<ModifiedJulianDate> epoch;
  std::vector<std::string> accepted_observation_ids;
  std::vector<std::string> rejected_observation_ids;
  std::uint64_t member_count = 0;
  std::uint64_t seed = 0;
  std::uint64_t draw_counter = 0;

  // The satellite copied, the observations taken; fails with "a_priori must have a
  // cartesian_state to initialize the {filter_name}" without a Cartesian state.
  static FilterExpected<EnsembleFilterCore> create(std::vector<Observation> observations, const Satellite& a_priori,
                                                   std::uint64_t member_count, std::uint64_t seed,
                                                   std::string_view filter_name);

  // Values below 2 become 2 (a sample covariance needs two members); a count past the cloud
  // bound is refused, naming `what`, and the size is left as it was.
  FilterExpected<void> set_member_count(std::string_view what, std::uint64_t count);

  // Before a run: the cloud, its epoch, the draw counter and both id lists emptied.
  void run_reset();

  // Refuses a forecast from `start` to `target` more than 366 days long, either way, before any
  // member is flown: every member integrates the whole span, so a mistyped epoch (MJD 0) would
  // run for minutes or hours before failing. "epoch must be at most 366 days from the filter's
  // epoch; got {days} days".
  static FilterExpected<void> check_forecast_span(const ModifiedJulianDate& start, const ModifiedJulianDate& target);
  // The process noise of a forecast from `start` to `target`: one draw for |target − start| added
  // to each of `members` (see add_member_process_noise).
  FilterExpected<void> add_forecast_noise(std::vector<Eigen::VectorXd>& members, const ModifiedJulianDate& start,
                                          const ModifiedJulianDate& target);
  // The forecast cloud checked as check_forecast_members does and, when it passes, kept as the
  // cloud at `target`; a refused cloud leaves the cloud and its epoch as they were.
  FilterExpected<void> commit_forecast(std::vector<Eigen::VectorXd> forecast, const ModifiedJulianDate& target,
                                       std::string_view label, double radius_limit_km);
};

}  // namespace nv
