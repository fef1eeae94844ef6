/*
 * Scores observations against an orbit by differencing them with satellite states at their epochs.
 * The main path sorts and converts the observations, picks the cheapest way to obtain states,
 * walks the epochs forward and then undoes the sort; both RMS figures reduce its output. The
 * per-observation variant stays off that path: it works in input order and records failures
 * instead of returning at the first. Stop requests are polled once per observation on both paths.
 */
#include "estimation/satellite/residuals.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>

#include "elements/ephemeris_span.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "math/angles.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

// A stop is reported as a propagation error, as the satellite's state queries report it.
Error interrupted() { return Error::from(PropagationError::interrupted()); }

// How the states of one evaluation are obtained.
enum class StateWay {
  Shared,  // the satellite answers through its read-only dispatch
  Copy,    // one copy, walked forward through the observations
  Window,  // one copy whose cache is filled by a window propagation first
};

// Both ends of the observation span must lie within the stored knots; a cache that covers part of
// it counts as no cover.
bool cache_covers(const SharedEphemeris& cache, const ModifiedJulianDate& first, const ModifiedJulianDate& last) {
  return spans_instants(cache.get().knots, first, last);
}

// Where no analytic source or covering cache answers, integration is needed: a copy carries the
// integration forward, and a window propagation replaces one integration per observation when
// the satellite has a natural step for the span.
StateWay choose_way(const Satellite& satellite, const PreparedResidualInputs& prepared,
                    std::optional<TimeSpan>& window_step) {
  // Reads both epochs without a test, so the prepared set must not be empty; the caller returns
  // early for a count of 0.
  const ModifiedJulianDate& first = *prepared.first_epoch;
  const ModifiedJulianDate& last = *prepared.last_epoch;
  // A stored ephemeris takes precedence: when it fails to cover the span, the analytic sources in
  // the other branch are not consulted and a copy is used.
  if (satellite.ephemeris) {
    if (cache_covers(*satellite.ephemeris, first, last)) return StateWay::Shared;
  } else {
    // An SGP4 source whose xp() is not null does not qualify, and PPT3 is considered only when
    // there is no SGP4 source at all.
    const bool classic_sgp4 = satellite.sgp4 && satellite.sgp4->xp() == nullptr;
    if (classic_sgp4 || (!satellite.sgp4 && satellite.ppt3)) return StateWay::Shared;
  }
  // A single observation needs a single state, so filling a window would save nothing.
  if (prepared.count == 1) return StateWay::Copy;
  // The step goes out through the reference parameter and is set whenever Window is returned,
  // which is what lets the caller dereference it.
  window_step = satellite.integrator_window_step(first, last);
  return window_step ? StateWay::Window : StateWay::Copy;
}

// Right ascension differences into [−π, π).
double wrap_signed(double angle) {
  // fmod keeps the sign of its dividend, hence the added turn for negative results. In degrees,
  // 350 gives 530, then 170, then −10; −190 gives −10, then 350, then 170.
  double wrapped = std::fmod(angle + std::numbers::pi, TWO_PI);
  if (wrapped < 0.0) wrapped += TWO_PI;
  return wrapped - std::numbers::pi;
}

}  // namespace

std::expected<PreparedResidualInputs, Error> prepare_residual_inputs(std::span<const Observation> observations) {
  PreparedResidualInputs prepared;
  const std::size_t n = observations.size();
  prepared.count = n;
  prepared.order.resize(n);
  std::iota(prepared.order.begin(), prepared.order.end(), std::size_t{0});
  std::stable_sort(prepared.order.begin(), prepared.order.end(),
                   [&](std::size_t a, std::size_t b) { return observations[a].epoch() < observations[b].epoch(); });
  // One index out of place is enough to require the unsort later. Because the sort is stable,
  // input already in order, ties included, keeps the identity.
  for (std::size_t k = 0; k < n; ++k) {
    if (prepared.order[k] != k) {
      prepared.already_ordered = false;
      break;
    }
  }
  // For an empty set both epochs stay unset, and the count of 0 is what tells the evaluation not
  // to read them.
  if (n == 0) return prepared;

  // Task k converts the observation at sorted place k, so the copies line up with `order`.
  auto teme = parallel::try_map(n, [&](std::size_t k) -> std::expected<Observation, Error> {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    auto copy = observations[prepared.order[k]].to_teme();
    if (!copy) return std::unexpected(Error::from(copy.error()));
    return std::move(*copy);
  });
  if (!teme) return std::unexpected(std::move(teme.error()));
  prepared.observations = std::move(*teme);
  prepared.first_epoch = observations[prepared.order.front()].epoch();
  prepared.last_epoch = observations[prepared.order.back()].epoch();
  return prepared;
}

std::expected<std::vector<ObservationResidual>, Error> residuals_for_prepared(const Satellite& satellite,
                                                                              const PreparedResidualInputs& prepared) {
  // Must precede the choice of way, which dereferences the first and last epochs.
  if (prepared.count == 0) return std::vector<ObservationResidual>{};

  std::optional<TimeSpan> window_step;
  const StateWay way = choose_way(satellite, prepared, window_step);
  std::optional<Satellite> copy;
  if (way == StateWay::Copy) copy.emplace(satellite.clone());
  if (way == StateWay::Window) {
    // The window has to be propagated before the loop, so that the state queries below find the
    // filled cache instead of integrating for each observation.
    copy.emplace(satellite.copy_for_window(*prepared.first_epoch, *prepared.last_epoch));
    auto window =
        copy->propagate_window(*prepared.first_epoch, *prepared.last_epoch, *window_step, ReferenceFrame::TEME);
    if (!window) return std::unexpected(Error::from(window.error()));
  }

  std::vector<ObservationResidual> sorted;
  sorted.reserve(prepared.count);
  // Keeps the first residual failure while the loop goes on asking for states. If the residual of
  // the third observation fails and the state of the seventh does too, the caller gets the
  // seventh's error.
  std::optional<Error> held;
  for (const Observation& observation : prepared.observations) {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    // The copy is empty exactly when the way is Shared; otherwise the changing query runs on the
    // copy and the caller's satellite stays as it was.
    auto state = copy ? copy->state_at_epoch_mut(observation.epoch(), ReferenceFrame::TEME)
                      : satellite.state_at_epoch(observation.epoch(), ReferenceFrame::TEME);
    if (!state) return std::unexpected(Error::from(state.error()));
    if (held) continue;
    auto residual = residual_against_state(observation, *state);
    if (residual)
      sorted.push_back(std::move(*residual));
    else
      held = Error::from(residual.error());
  }
  if (held) return std::unexpected(std::move(*held));

  if (prepared.already_ordered) return sorted;
  std::vector<std::optional<ObservationResidual>> slots(prepared.count);
  // Scatters back to the caller's order: with `order` = {2, 0, 1}, the earliest residual goes to
  // slot 2, the next to slot 0 and the last to slot 1.
  for (std::size_t k = 0; k < sorted.size(); ++k) slots[prepared.order[k]] = std::move(sorted[k]);
  std::vector<ObservationResidual> out;
  out.reserve(prepared.count);
  for (auto& slot : slots) {
    // `order` is a permutation, so an empty slot can only mean that fewer residuals than
    // observations were produced.
    if (!slot) return std::unexpected(Error::invalid_argument("missing residual after unsort"));
    out.push_back(std::move(*slot));
  }
  return out;
}

std::expected<std::vector<ObservationResidual>, Error> satellite_residuals(const Satellite& satellite,
                                                                           std::span<const Observation> observations) {
  auto prepared = prepare_residual_inputs(observations);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return residuals_for_prepared(satellite, *prepared);
}

std::vector<std::expected<ObservationResidual, Error>> residuals_per_observation(
    const Satellite& satellite, std::span<const Observation> observations) {
  std::vector<std::expected<ObservationResidual, Error>> out;
  out.reserve(observations.size());
  Satellite copy = satellite.clone();
  for (const Observation& observation : observations) {
    // After a stop each remaining observation still gets an entry, so the output keeps the length
    // of the input and can be matched by index.
    if (parallel::stop_requested()) {
      out.emplace_back(std::unexpected(interrupted()));
      continue;
    }
    auto teme = observation.to_teme();
    if (!teme) {
      out.emplace_back(std::unexpected(Error::from(teme.error())));
      continue;
    }
    auto state = copy.state_at_epoch_mut(teme->epoch(), ReferenceFrame::TEME);
    if (!state) {
      out.emplace_back(std::unexpected(Error::from(state.error())));
      continue;
    }
    auto residual = residual_against_state(*teme, *state);
    if (residual)
      out.emplace_back(std::move(*residual));
    else
      out.emplace_back(std::unexpected(Error::from(residual.error())));
  }
  return out;
}

std::expected<double, Error> residual_rms(const Satellite& satellite, std::span<const Observation> observations) {
  if (observations.empty()) return std::unexpected(Error::invalid_argument("no observations provided"));
  auto residuals = satellite_residuals(satellite, observations);
  if (!residuals) return std::unexpected(std::move(residuals.error()));
  if (residuals->empty()) return std::unexpected(Error::invalid_argument("observations did not produce residuals"));
  double sum = 0.0;
  std::size_t count = 0;
  for (const ObservationResidual& residual : *residuals) {
    // A range-rate-only detection closes no position and stays out of both sum and count.
    if (!residual.cross_line_of_sight) continue;
    sum += *residual.cross_line_of_sight * *residual.cross_line_of_sight;
    ++count;
  }
  if (count == 0)
    return std::unexpected(
        Error::invalid_argument("no observation constrained position (no cross-line-of-sight closure)"));
  // The mean runs over the contributing residuals only: closures of 3 and 4 km plus one residual
  // without a closure give sqrt(25 / 2) = 3.54 km.
  return std::sqrt(sum / static_cast<double>(count));
}

std::expected<double, Error> weighted_residual_rms(const Satellite& satellite,
                                                   std::span<const Observation> observations) {
  if (observations.empty()) return std::unexpected(Error::invalid_argument("no observations provided"));
  auto residuals = satellite_residuals(satellite, observations);
  if (!residuals) return std::unexpected(std::move(residuals.error()));
  // The loop below pairs residuals and observations by index, which needs equal lengths.
  if (residuals->size() != observations.size())
    return std::unexpected(Error::invalid_argument("residual count does not match observation count"));

  double total = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const ObservationResidual& r = (*residuals)[i];
    std::array<double, MAX_MEASUREMENT_CHANNELS> components{};
    std::size_t present = 0;
    // This order has to match the channel order of the measurement vector, or weights would meet
    // the wrong components. Absent values leave no gap: with range and range rate alone, they take
    // places 0 and 1. Right ascension is wrapped so that a difference across the 0/360° seam does
    // not count as nearly a full turn.
    const std::optional<double> ordered[] = {
        r.right_ascension ? std::optional<double>(wrap_signed(*r.right_ascension)) : std::nullopt,
        r.declination,
        r.range,
        r.range_rate,
        r.right_ascension_rate,
        r.declination_rate,
        r.tdoa,
        r.fdoa};
    for (const auto& value : ordered)
      if (value) components[present++] = *value;
    // Weights of the observation as given (its own frame); weights and components pair by
    // position, both following the channel order.
    const MeasurementVector measured = measurement_vector(observations[i]);
    // Only places filled on both sides are summed; surplus weights or components are ignored and
    // not counted.
    const std::size_t k = std::min(measured.size, present);
    for (std::size_t j = 0; j < k; ++j) total += measured.weights[j] * components[j] * components[j];
    count += k;
  }
  if (count == 0) return std::unexpected(Error::invalid_argument("no weighted measurements available"));
  // Divides by the number of channels, not observations: one observation with two angles and a
  // range counts 3.
  return std::sqrt(total / static_cast<double>(count));
}

}  // namespace nv
