/*
 * Builds the state the ensemble filters carry and guards changes to its cloud. A forecast calls
 * check_forecast_span before members are flown, add_forecast_noise on the flown vectors, then
 * commit_forecast, which writes the cloud and its epoch together. run_reset empties both and
 * zeroes the draw counter while keeping the seed, so a repeated run starts from the same pair of
 * seed and counter.
 */
#include "estimation/filters/ensemble_filter_core.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/format.hpp"
#include "estimation/filters/member_batches.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

FilterExpected<void> check_forecast_members(const std::vector<Eigen::VectorXd>& members, std::string_view label,
                                            double radius_limit_km) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!members[i].allFinite()) {
      return filter_error(fmt::format("{} {}: the forecast state is non-finite (NaN or infinity)", label, i));
    }
    const double radius = members[i].head<3>().norm();
    // The finiteness test above is still needed when the limit is infinite, as the ensemble Kalman
    // filter passes it: every radius of a finite member then passes here. Written as a negated <=,
    // the test would also refuse a NaN radius.
    if (!(radius <= radius_limit_km)) {
      return filter_error(fmt::format("{} {}: the forecast geocentric radius {} km is beyond {} km", label, i,
                                      format_display(radius), format_display(radius_limit_km)));
    }
  }
  return {};
}

FilterExpected<EnsembleFilterCore> EnsembleFilterCore::create(std::vector<Observation> observations,
                                                              const Satellite& a_priori, std::uint64_t member_count,
                                                              std::uint64_t seed, std::string_view filter_name) {
  if (!a_priori.cartesian_state) {
    return filter_error(fmt::format("a_priori must have a cartesian_state to initialize the {}", filter_name));
  }
  EnsembleFilterCore core;
  core.a_priori = a_priori.clone();
  core.observations = std::move(observations);
  core.member_count = member_count;
  core.seed = seed;
  return core;
}

FilterExpected<void> EnsembleFilterCore::set_member_count(std::string_view what, std::uint64_t count) {
  // The raw count is tested before anything is written, so a refusal leaves both the size and the
  // revision alone. A count of 0 or 1 is then stored as 2. Members already in the cloud are not
  // resized.
  if (auto bounded = check_member_count(what, count); !bounded) return std::unexpected(bounded.error());
  ++revision;
  member_count = std::max<std::uint64_t>(count, 2);
  return {};
}

void EnsembleFilterCore::run_reset() {
  members.reset();
  epoch.reset();
  draw_counter = 0;
  accepted_observation_ids.clear();
  rejected_observation_ids.clear();
}

FilterExpected<void> EnsembleFilterCore::check_forecast_span(const ModifiedJulianDate& start,
                                                             const ModifiedJulianDate& target) {
  if (auto refusal = span_days_refusal("epoch", " from the filter's epoch", window_span_days(start, target)))
    return filter_error(std::move(*refusal));
  return {};
}

FilterExpected<void> EnsembleFilterCore::add_forecast_noise(std::vector<Eigen::VectorXd>& forecast,
                                                            const ModifiedJulianDate& start,
                                                            const ModifiedJulianDate& target) {
  // The difference is signed, and its magnitude sets the noise: a target 60 s before the start
  // gives −60 and receives the noise of a 60 s forecast.
  auto dt = filter_seconds_between(start, target);
  if (!dt) return std::unexpected(dt.error());
  return add_member_process_noise(forecast, process_noise, std::fabs(*dt), seed, draw_counter);
}

FilterExpected<void> EnsembleFilterCore::commit_forecast(std::vector<Eigen::VectorXd> forecast,
                                                         const ModifiedJulianDate& target, std::string_view label,
                                                         double radius_limit_km) {
  // The check must come before the move, because the old cloud is lost once the new one is
  // assigned.
  if (auto placed = check_forecast_members(forecast, label, radius_limit_km); !placed) return placed;
  members = std::move(forecast);
  epoch = target;
  return {};
}

}  // namespace nv
