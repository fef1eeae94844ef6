/*
 * Carries a cloud of state vectors through the steps the ensemble filters share: drawing it,
 * flying it between epochs, adding process noise and comparing it with an observation. Flights and
 * residuals go member by member to the thread pool, where a failure fills that member's slot and
 * the others carry on. The random steps treat the cloud as a whole and open their stream from the
 * seed and a draw counter the caller passes by reference. Repeating a run therefore needs the same
 * seed and the same order of calls.
 */
#include "estimation/filters/member_batches.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include "estimation/filters/covariance_propagation.hpp"
#include "estimation/filters/factorisation.hpp"
#include "estimation/filters/filter_records.hpp"
#include "estimation/filters/particle_weights.hpp"
#include "estimation/filters/process_noise.hpp"
#include "estimation/filters/kalman_common.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "parallel/pool.hpp"
#include "propagation/work_limits.hpp"

namespace nv {
namespace {

// A member's own error, its case kept, named by the member it belongs to.
template <TypedError E>
std::unexpected<Error> member_error(std::string_view label, std::size_t index, const E& error) {
  return std::unexpected(Error::from(error).prefixed(fmt::format("{} {}: ", label, index)));
}
// Turns a plain refusal text into an invalid-argument error first, so that it gets the same member
// prefix as a typed one.
std::unexpected<Error> member_error(std::string_view label, std::size_t index, std::string_view refusal) {
  return member_error(label, index, Error::invalid_argument(std::string(refusal)));
}

// body(i) for every member, one pool job per chunk of ⌈n / threads⌉ members, in member order.
template <class Body>
std::vector<MemberResult> by_chunks(std::size_t n, Body&& body) {
  // The lower bound of one keeps the division below defined if the pool reports no threads.
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  // Both divisions round up. With 10 members on 4 threads, chunk is 13 / 4 = 3 and chunks is 12 /
  // 3 = 4, giving jobs of 3, 3, 3 and 1 members. With no members, chunk is held at 1 and chunks is
  // 0, so no job runs.
  const std::size_t chunk = std::max<std::size_t>((n + threads - 1) / threads, 1);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  auto parts = parallel::map(chunks, [&](std::size_t c) {
    std::vector<MemberResult> out;
    // The last chunk may be short: in the 10-member case, chunk 3 starts at 9 and would end at 12
    // without the bound.
    const std::size_t end = std::min(n, (c + 1) * chunk);
    out.reserve(end - c * chunk);
    for (std::size_t i = c * chunk; i < end; ++i) out.push_back(body(i));
    return out;
  });
  // Joining the parts in chunk order keeps result i with member i; callers match results to
  // weights by that index.
  std::vector<MemberResult> results;
  results.reserve(n);
  for (auto& part : parts) {
    for (auto& r : part) results.push_back(std::move(r));
  }
  return results;
}

}  // namespace

std::vector<MemberResult> propagate_member_batch(const Satellite& satellite,
                                                 const std::vector<Eigen::VectorXd>& members,
                                                 const ModifiedJulianDate& from, const ModifiedJulianDate& to,
                                                 bool estimate_drag, bool estimate_srp, std::string_view label) {
  if (members.empty()) return {};
  std::optional<Eigen::VectorXd> first;
  // A vector shorter than six elements is not used to size the cache step; the job for that member
  // refuses it further down.
  if (members.front().size() > 5) first = members.front();
  // One cache covers the whole batch, its step chosen from the first member, so the members don't
  // each build their own for the same time span.
  auto cache = member_force_cache(from, to, member_cache_step(satellite, first));
  Satellite base = satellite.integrator_only_copy();
  base.integrator.get().set_shared_context(cache);
  return by_chunks(members.size(), [&](std::size_t i) -> MemberResult {
    const Eigen::VectorXd& x = members[i];
    if (x.size() < 6) return member_error(label, i, "cartesian state vector must have at least 6 elements");
    // Checked for each member, so after a stop request the members not yet started come back as
    // interrupted errors and the batch still has one slot per member.
    if (parallel::stop_requested()) return member_error(label, i, PropagationError::interrupted());
    // Each job changes the coefficients and the state, so it works on its own clone and leaves the
    // shared base as it was.
    Satellite copy = base.clone();
    auto& props = copy.physical_properties;
    // The coefficients follow the six state elements without a gap: with both flags, drag is x(6)
    // and SRP is x(7), while SRP alone moves up to x(6). A vector too short to hold a coefficient
    // leaves the satellite's own value in place.
    if (estimate_drag && x.size() > 6) {
      props.drag_coefficient = x(6);
      if (estimate_srp && x.size() > 7) props.srp_coefficient = x(7);
    } else if (estimate_srp && !estimate_drag && x.size() > 6) {
      props.srp_coefficient = x(6);
    }
    Satellite moved = std::move(copy).with_cartesian_state(cartesian_state_from_vector(x, from));
    auto state = moved.state_at_epoch_mut(to, ReferenceFrame::TEME);
    if (!state) return member_error(label, i, state.error());
    // The coefficients are read back from the flown satellite, so the result has the same layout
    // as the input and can be fed into the next flight.
    auto v = cartesian_state_vector(*state, estimate_drag, estimate_srp, moved.physical_properties.drag_coefficient,
                                    moved.physical_properties.srp_coefficient);
    if (!v) return member_error(label, i, v.error());
    return std::move(*v);
  });
}

std::vector<MemberResult> member_residual_batch(const std::vector<Eigen::VectorXd>& members,
                                                const ModifiedJulianDate& epoch, const Observation& observation,
                                                std::size_t expected_length, std::string_view label) {
  // The measured values and the wrap flag are the same for all members, so they are worked out
  // once before the jobs start.
  const MeasurementVector z = measurement_vector(observation);
  const bool wrap = carries_right_ascension(observation);
  return by_chunks(members.size(), [&](std::size_t i) -> MemberResult {
    if (members[i].size() < 6) return member_error(label, i, "cartesian state vector must have at least 6 elements");
    auto h = measurement_partials(observation, cartesian_state_from_vector(members[i], epoch), false);
    if (!h) return member_error(label, i, h.error());
    // Refused before the subtraction, because the loop below reads expected_length values from the
    // prediction.
    if (h->size != expected_length) return member_error(label, i, "observation residual vector length mismatch");
    Eigen::VectorXd r(static_cast<Eigen::Index>(expected_length));
    for (std::size_t k = 0; k < expected_length; ++k) r(static_cast<Eigen::Index>(k)) = z.values[k] - h->values[k];
    if (wrap && expected_length > 0) {
      // Brings the difference into [−π, π), so that angles on either side of the zero meridian
      // count as close. For 6.2 rad, 9.342 mod 2π is 3.058, and taking off π gives −0.083.
      double w = std::fmod(r(0) + std::numbers::pi, 2.0 * std::numbers::pi);
      // fmod keeps the sign of its first argument: −6.2 gives −3.058 here, which becomes 3.225 and
      // ends as +0.083.
      if (w < 0.0) w += 2.0 * std::numbers::pi;
      r(0) = w - std::numbers::pi;
    }
    return r;
  });
}

}  // namespace nv

namespace nv {

FilterExpected<void> check_member_count(std::string_view what, std::uint64_t count) {
  // A count equal to the limit passes, and so does zero.
  if (count > MAX_ENSEMBLE_MEMBERS) {
    return filter_error(fmt::format("{} of {} exceeds the limit of {}", what, count, MAX_ENSEMBLE_MEMBERS));
  }
  return {};
}

namespace {

constexpr double MIN_CORRELATION_EIGENVALUE = 1e-12;

// A cloud drawn from a singular covariance lies on a subspace (a point, for a zero matrix), and
// neither weighting nor the resampling kernel, sized by the cloud's own spread, ever leaves it:
// the filter would report the a-priori error as a confident estimate. Judged on the correlation
// matrix so that km² and km²/s² axes weigh alike.
FilterExpected<void> check_prior_spread(const Eigen::MatrixXd& p0) {
  const Eigen::VectorXd variance = p0.diagonal();
  for (Eigen::Index i = 0; i < variance.size(); ++i) {
    // The comparison is negated so that a NaN variance is refused along with zero and negative
    // ones.
    if (!(variance(i) > 0.0) || !std::isfinite(variance(i))) {
      return filter_error(fmt::format(
          "a-priori covariance has variance {} on TEME axis {}; a prior cloud needs a positive, finite variance on "
          "every axis (a zero or rank-deficient covariance collapses the cloud onto the a-priori state)",
          variance(i), i));
    }
  }
  // Each variance is known to be positive by now, so the roots and their reciprocals are defined.
  const Eigen::VectorXd inv_sigma = variance.cwiseSqrt().cwiseInverse();
  // Scaling by both sigmas puts ones on the diagonal. Variances of 0.25 and 2.5e-9 with a
  // covariance of 1.25e-5 give 1.25e-5 / (0.5 · 5e-5) = 0.5. Two fully correlated axes give an
  // eigenvalue of zero, which the test below refuses even though both variances are positive.
  const Eigen::MatrixXd correlation = inv_sigma.asDiagonal() * symmetrize_matrix(p0) * inv_sigma.asDiagonal();
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(correlation, Eigen::EigenvaluesOnly);
  if (eigen.info() != Eigen::Success || !(eigen.eigenvalues().minCoeff() > MIN_CORRELATION_EIGENVALUE)) {
    return filter_error(
        "a-priori covariance is rank-deficient; a prior cloud drawn from it collapses onto a subspace it cannot "
        "leave, so give every direction a positive variance");
  }
  return {};
}

}  // namespace

FilterExpected<std::vector<Eigen::VectorXd>> draw_prior_members(const Satellite& a_priori, std::uint64_t count,
                                                                std::uint64_t seed, std::uint64_t& draw_counter,
                                                                const ModifiedJulianDate& target) {
  if (auto bounded = check_member_count("a cloud", count); !bounded) return std::unexpected(bounded.error());
  if (!a_priori.cartesian_state) {
    return filter_error("a_priori must have a cartesian_state to initialize the Kalman filter");
  }
  const CartesianState& state = *a_priori.cartesian_state;
  // With both flags off the vector holds position and velocity only, which is why the covariance
  // is brought to 6 by 6 below.
  auto x0 = cartesian_state_vector(state, false, false, 0.0, 0.0);
  if (!x0) return std::unexpected(x0.error());
  Eigen::MatrixXd p0;
  if (a_priori.covariance) {
    auto teme = a_priori.covariance->to_type(teme_covariance_type(), state);
    if (!teme) return std::unexpected(Error::from(teme.error()));
    p0 = teme->matrix();
  } else {
    Eigen::VectorXd d(6);
    d << 0.25, 0.25, 0.25, 2.5e-9, 2.5e-9, 2.5e-9;
    p0 = d.asDiagonal();
  }
  p0 = resize_square_matrix(p0, 6);
  // Runs before the factorisation and before the stream is opened, so a refused covariance leaves
  // the draw counter as it was.
  if (auto spread = check_prior_spread(p0); !spread) return std::unexpected(spread.error());
  auto l0 = lower_cholesky_with_eigen_floor(p0);
  if (!l0) return filter_error("a-priori covariance is not factorable into a Cholesky factor");
  const std::uint64_t stream = stream_seed(seed, draw_counter);
  auto flown = sample_and_propagate(a_priori, GaussianSampler{*x0, *l0, static_cast<std::size_t>(count), stream},
                                    state.epoch, target, ReferenceFrame::TEME);
  if (!flown) return std::unexpected(Error::from(flown.error()));
  return std::move(*flown);
}

FilterExpected<void> add_member_process_noise(std::vector<Eigen::VectorXd>& members, const ProcessNoise& noise,
                                              double dt_seconds, std::uint64_t seed, std::uint64_t& draw_counter) {
  // Written as a negation so that a NaN interval also adds no noise, as a zero or negative one
  // does.
  if (!(dt_seconds > 1e-9) || members.empty()) return {};
  const Eigen::MatrixXd q = noise.get_discrete_q(dt_seconds);
  const Eigen::Index d = members.front().size();
  // The noise is added element by element, so Q must have one row for each element of a member.
  if (q.rows() != d) {
    return filter_error(
        fmt::format("process-noise dimension {} does not match the {}-element filter state", q.rows(), d));
  }
  auto l = lower_cholesky_with_eigen_floor(q);
  // Counts as success: the members stay unchanged and the draw counter does not move.
  if (!l) return {};
  std::uint64_t stream = stream_seed(seed, draw_counter);
  const auto draws = draw_gaussian_samples(Eigen::VectorXd::Zero(d), *l, members.size(), stream);
  for (std::size_t k = 0; k < members.size(); ++k) members[k] += draws[k];
  return {};
}

}  // namespace nv
