// The two batch operations of the ensemble filters: every member flown between two epochs, and
// every member's residual against one observation. Members run in chunks on the pool (one chunk
// per thread) and come back in member order; a member that fails leaves its error in its slot, with
// its case and its text prefixed "{label} {index}: ", and the caller decides what to do with it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "bodies/satellite/satellite.hpp"
#include "estimation/filters/kalman_common.hpp"
#include "estimation/observation/observation.hpp"
#include "parallel/cancel.hpp"
#include "propagation/propagation_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

using MemberResult = std::expected<Eigen::VectorXd, Error>;

// Members are [x, y, z, vx, vy, vz] in TEME, then the drag and the SRP coefficients under their
// flags; results keep that layout at `to`.
std::vector<MemberResult> propagate_member_batch(const Satellite& satellite,
                                                 const std::vector<Eigen::VectorXd>& members,
                                                 const ModifiedJulianDate& from, const ModifiedJulianDate& to,
                                                 bool estimate_drag, bool estimate_srp, std::string_view label);

// z − h(x) per member at `epoch`; the right-ascension channel (always the first) centred on zero.
std::vector<MemberResult> member_residual_batch(const std::vector<Eigen::VectorXd>& members,
                                                const ModifiedJulianDate& epoch, const Observation& observation,
                                                std::size_t expected_length, std::string_view label);

}  // namespace nv

namespace nv {

// The prior cloud of an ensemble filter: `count` draws about the a-priori TEME state (its
// covariance in Inertial(TEME), or 0.5 km and 5e-5 km/s per axis without one) on the next stream
// of `seed`, flown from the a-priori epoch to `target`. A covariance without a positive variance
// in every direction is refused. The stream is opened only once the covariance has factorised.
FilterExpected<std::vector<Eigen::VectorXd>> draw_prior_members(const Satellite& a_priori, std::uint64_t count,
                                                                std::uint64_t seed, std::uint64_t& draw_counter,
                                                                const ModifiedJulianDate& target);

// One zero-mean draw of the discrete noise for `dt_seconds` added to each member on the next
// stream, when dt > 1e-9 and there are members; nothing (and no stream) when Q has no factor.
FilterExpected<void> add_member_process_noise(std::vector<Eigen::VectorXd>& members, const ProcessNoise& noise,
                                              double dt_seconds, std::uint64_t seed, std::uint64_t& draw_counter);

// "{what} of {count} exceeds the limit of 1000000" when a cloud of `count` would be too large.
FilterExpected<void> check_member_count(std::string_view what, std::uint64_t count);

// The ensemble filters' common drivers. Every observation in order (TEME, sorted): forecast the
// cloud to its epoch, then update; a stop request ends the run between observations.
template <class Filter>
FilterExpected<void> assimilate_in_order(Filter& filter, const std::vector<Observation>& observations) {
  for (const Observation& observation : observations) {
    if (parallel::stop_requested()) return std::unexpected(Error::from(PropagationError::interrupted()));
    if (auto f = filter.forecast(observation.epoch()); !f) return std::unexpected(f.error());
    if (auto u = filter.update(observation); !u) return std::unexpected(u.error());
  }
  return {};
}

// A run over the stored queue from a fresh prior: the queue prepared (TEME, sorted by epoch), the
// core's run state and the filter's own (`reset_filter`) emptied, every observation assimilated in
// order and the prepared queue kept; the estimate at the end.
template <class Filter, class Reset>
FilterExpected<Satellite> solve_in_order(Filter& filter, Reset&& reset_filter) {
  auto prepared = prepare_filter_run(filter.core.observations);
  if (!prepared) return std::unexpected(prepared.error());
  filter.core.run_reset();
  reset_filter();
  if (auto run = assimilate_in_order(filter, *prepared); !run) return std::unexpected(run.error());
  filter.core.observations = std::move(*prepared);
  return filter.estimate();
}

// One observation in any frame that no update of this run has accepted yet: turned to TEME, the
// cloud forecast to its epoch, then updated.
template <class Filter>
FilterExpected<bool> assimilate_one(Filter& filter, const Observation& observation) {
  if (auto finite = check_observation_finite(observation); !finite) return std::unexpected(finite.error());
  // A gate-rejected observation carried no information into the cloud and may be offered again
  // (under another gate, say); an accepted one already has.
  if (auto fresh = check_not_processed(observation.id, filter.core.accepted_observation_ids); !fresh)
    return std::unexpected(fresh.error());
  auto teme = observation.to_teme();
  if (!teme) return std::unexpected(teme.error());
  if (auto f = filter.forecast(teme->epoch()); !f) return std::unexpected(f.error());
  return filter.update(*teme);
}

}  // namespace nv
