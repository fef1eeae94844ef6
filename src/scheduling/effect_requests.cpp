/*
 * Checks mission-effect requests and lowers each one into sensor task types: samples, dwells,
 * searches and resolves. expand_effect_requests samples the position error once per custody
 * target, adds up how many entries the batch would lower to, and refuses an oversized batch before
 * building it. deconstruct_effect_request then lowers the effects in input order, reading the
 * shared samples by satellite id. The custody revisit interval is the shorter of two limits, one
 * from the growth of the position error and one from how soon a maneuver could carry the target
 * out of a 3-sigma box. validate_effect_request is a separate step that the lowering functions do
 * not call.
 */
#include "scheduling/effect_requests.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "estimation/filters/covariance_propagation.hpp"
#include "scheduling/cadence.hpp"

namespace nv {
namespace {

using constants::PI;

// Shortens the growth limit to 80 percent, so the revisit falls before the extrapolated error
// reaches the goal.
constexpr double COVARIANCE_GROWTH_SAFETY = 0.8;
constexpr double ESCAPE_SIGMA_MULTIPLE = 3.0;
// This factor and the next match the along-track terms of linearised relative motion near a
// circular orbit, where an impulse v gives a drift of 3vt and an oscillation of amplitude 4v/n.
constexpr double SECULAR_DRIFT = 3.0;
constexpr double OSCILLATORY_DRIFT = 4.0;
// Keeps 1 - e away from zero in the escape limit, where the square root then peaks at sqrt(1.99 /
// 0.01), about 14.1.
constexpr double ECCENTRICITY_CLAMP = 0.99;

std::expected<void, Error> positive_span(const char* label, const TimeSpan& span) {
  const double seconds = span_seconds(span);
  // Written as a positive test, so zero, negative and NaN lengths fall through to the error.
  if (seconds > 0.0) return {};
  return std::unexpected(Error::invalid_argument(
      fmt::format("{} must be a strictly positive duration, got {} s", label, format_display(seconds))));
}

// Eccentricity for the escape limit: the element set's when it gives a sane perigee and apogee,
// else the Cartesian state's osculating one, else circular; clamped to [0, 0.99].
double escape_eccentricity(const Satellite& target) {
  double e = 0.0;
  bool found = false;
  if (target.tle) {
    const KeplerianElements& elements = target.tle->mean_elements.elements;
    const double rp = elements.semi_major_axis * (1.0 - elements.eccentricity);
    const double ra = elements.semi_major_axis * (1.0 + elements.eccentricity);
    // Going through the two radii filters out bad elements: a negative eccentricity or a
    // hyperbolic orbit with negative axis gives ra below rp and is rejected. For an axis of 7000
    // and e of 0.1 the radii are 6300 and 7700, and 1400 / 14000 gives 0.1 back.
    if (std::isfinite(rp) && std::isfinite(ra) && ra >= rp && ra + rp > 0.0) {
      e = std::max((ra - rp) / (ra + rp), 0.0);
      found = true;
    }
  }
  if (!found && target.cartesian_state) {
    // A failed conversion leaves e at 0, the circular case.
    if (const auto elements = target.cartesian_state->to_keplerian(constants::WGS84_MU)) e = elements->eccentricity;
  }
  // Has to come before the clamp, which would pass NaN through unchanged.
  if (!std::isfinite(e)) e = 0.0;
  return std::clamp(e, 0.0, ECCENTRICITY_CLAMP);
}

// A Sample always takes a revisit interval.
SensorTaskType sample_every(std::optional<TimeSpan> revisit) {
  return *SensorTaskType::sample().with_revisit_interval(revisit);
}

// Rounded to whole nanoseconds, saturating at the span range.
TimeSpan span_of(double seconds) { return TimeSpan::from_seconds(seconds); }

// Splits the arc into full chunks followed by the remainder: an arc of 2.5 chunks gives two full
// dwells and a half one. The chunk count is capped, so a longer arc is covered only up to the cap,
// and a zero or negative arc gives an empty list.
std::vector<SensorTaskType> characterization_dwells(const TimeSpan& required_arc) {
  std::vector<SensorTaskType> dwells;
  const double arc = span_seconds(required_arc);
  const std::uint64_t chunks = characterization_chunk_count(required_arc);
  dwells.reserve(chunks);
  double remaining = arc;
  // The second condition stops a zero-length dwell when rounding uses up the arc before the last
  // chunk.
  for (std::uint64_t k = 0; k < chunks && remaining > 0.0; ++k) {
    const double length = std::min(CHARACTERIZATION_CHUNK_SECONDS, remaining);
    dwells.push_back(SensorTaskType::dwell(span_of(length), std::nullopt));
    remaining -= length;
  }
  return dwells;
}

// Lowered entries of one effect after cadence expansion, counting each Characterization dwell.
std::uint64_t lowered_size(const SDAEffectRequest& effect, double horizon, const PositionErrorSampleTable& table) {
  using E = SDAMissionEffect;
  const auto occurrences = [&](const TimeSpan& revisit) {
    const double seconds = span_seconds(revisit);
    // A revisit that is not positive counts as one entry, which also avoids dividing the horizon
    // by it.
    return seconds > 0.0 ? cadence_occurrence_count(horizon, seconds).count : 1;
  };
  if (const auto* goal = effect.effect.get_if<E::Characterization>())
    return std::max<std::uint64_t>(1, characterization_chunk_count(goal->required_arc));
  // One for the dwell plus the repeated sample.
  if (const auto* goal = effect.effect.get_if<E::ThreatAssessment>()) return 1 + occurrences(goal->revisit_interval);
  if (const auto* goal = effect.effect.get_if<E::ChangeDetection>()) return occurrences(goal->revisit_interval);
  // The search and the dwell, neither of which repeats.
  if (effect.effect.get_if<E::OutcomeAssessment>() != nullptr) return 2;
  if (const auto* goal = effect.effect.get_if<E::Custody>()) {
    // at() throws for an unknown id, so the table must already hold this satellite;
    // expand_effect_requests fills it first.
    const auto interval = custody_revisit_interval(table.at(effect.satellite->id), *effect.satellite, horizon,
                                                   goal->max_position_error, goal->maneuver_delta_v_bound);
    // Without an interval the custody sample is taken once.
    return interval ? occurrences(*interval) : 1;
  }
  return 1;
}

}  // namespace

// Stops at the first failing rule. Identification and Characterization have no parameter check of
// their own; they pass once mission value and priority do.
std::expected<void, Error> validate_effect_request(const SDAEffectRequest& request) {
  using E = SDAMissionEffect;
  // The finite test is needed beside the sign test, because NaN compares false with 0 and would
  // slip past it.
  if (!std::isfinite(request.mission_value) || request.mission_value < 0.0)
    return std::unexpected(Error::invalid_argument(fmt::format(
        "mission_value must be a finite value of at least 0, got {}", format_display(request.mission_value))));
  if (request.priority == 0)
    return std::unexpected(
        Error::invalid_argument(fmt::format("priority must be at least 1 (1 = highest), got {}", request.priority)));
  if (const auto* goal = request.effect.get_if<E::Custody>()) {
    if (!std::isfinite(goal->max_position_error) || !(goal->max_position_error > 0.0))
      return std::unexpected(Error::invalid_argument(
          fmt::format("Custody max_position_error must be a finite value greater than 0 km, got {}",
                      format_display(goal->max_position_error))));
    if (!std::isfinite(goal->maneuver_delta_v_bound) || goal->maneuver_delta_v_bound < 0.0)
      return std::unexpected(Error::invalid_argument(
          fmt::format("Custody maneuver_delta_v_bound must be a finite value of at least 0 km/s, got {}",
                      format_display(goal->maneuver_delta_v_bound))));
  } else if (const auto* goal = request.effect.get_if<E::ThreatAssessment>()) {
    if (auto ok = positive_span("ThreatAssessment revisit_interval", goal->revisit_interval); !ok) return ok;
    if (auto ok = positive_span("ThreatAssessment dwell_duration", goal->dwell_duration); !ok) return ok;
  } else if (const auto* goal = request.effect.get_if<E::OutcomeAssessment>()) {
    if (auto ok = positive_span("OutcomeAssessment window", goal->window); !ok) return ok;
    if (auto ok = positive_span("OutcomeAssessment duration", goal->duration); !ok) return ok;
  } else if (const auto* goal = request.effect.get_if<E::ChangeDetection>()) {
    if (auto ok = positive_span("ChangeDetection revisit_interval", goal->revisit_interval); !ok) return ok;
  } else if (const auto* goal = request.effect.get_if<E::Discrimination>()) {
    if (!std::isfinite(goal->minimum_separation) || !(goal->minimum_separation > 0.0))
      return std::unexpected(Error::invalid_argument(
          fmt::format("Discrimination minimum_separation must be a finite value greater than 0 km, got {}",
                      format_display(goal->minimum_separation))));
  }
  return {};
}

// Signed, so an end before the start gives a negative number. It fails only when the two epochs
// cannot be subtracted.
std::expected<double, Error> horizon_seconds(const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  const auto span = end.difference(start);
  if (!span) return std::unexpected(Error::invalid_argument(EpochSubtractionError(span.error()).what()));
  return span_seconds(*span);
}

// Empty when the target lacks a covariance or a state, when propagation fails, or when the
// resulting sigma is unusable, so callers handle one missing case for them all.
std::optional<double> position_sigma_at(const Satellite& target, const ModifiedJulianDate& epoch) {
  if (!target.covariance || !target.cartesian_state) return std::nullopt;
  const auto propagated =
      propagate_covariance(target, *target.cartesian_state, *target.covariance, epoch, PerformancePriority::Speed);
  if (!propagated) return std::nullopt;
  const auto sigma = propagated->position_sigma();
  // Negative zero passes the sign test, as zero.
  if (!sigma || !std::isfinite(*sigma) || *sigma < 0.0) return std::nullopt;
  return *sigma;
}

// Entries stay empty when the target lacks data or the horizon cannot be taken; one failed epoch
// leaves only its own entry empty.
PositionErrorSamples position_error_samples(const Satellite& target, const ModifiedJulianDate& start,
                                            const ModifiedJulianDate& end) {
  PositionErrorSamples samples{};
  if (!target.covariance || !target.cartesian_state) return samples;
  const auto horizon = end.difference(start);
  if (!horizon) return samples;
  const double d = span_seconds(*horizon);
  for (std::size_t k = 0; k < POSITION_ERROR_SAMPLE_COUNT; ++k) {
    // Sample k lies k/7 of the way through the horizon: over 7000 s, sample 3 is at 3000 s.
    // custody_revisit_interval divides by the same spacing, so the two must change together.
    const double offset = (static_cast<double>(k) / 7.0) * d;
    samples[k] = position_sigma_at(target, epoch_after_seconds(start, offset));
  }
  return samples;
}

// Takes the shorter of the growth and escape limits, raised to the revisit floor. An empty result
// means that no interval applies: either the sigma at the start is unknown or neither limit
// exists.
std::optional<TimeSpan> custody_revisit_interval(const PositionErrorSamples& samples, const Satellite& target,
                                                 double horizon, double max_position_error,
                                                 double maneuver_delta_v_bound) {
  const std::optional<double>& sigma0 = samples[0];
  if (!sigma0) return std::nullopt;
  const double s0 = *sigma0;
  const double e_max = max_position_error;

  std::optional<TimeSpan> growth;
  if (horizon > 0.0) {
    // Steepest average growth from the start to a later sample; shrinking errors leave it at 0.
    // Over 7000 s with a start sigma of 1 km, 3 km at sample 2 gives 2 / 2000 = 0.001 km/s, which
    // outweighs 5 km at sample 7 with 4 / 7000.
    double rate = 0.0;
    for (std::size_t k = 1; k < POSITION_ERROR_SAMPLE_COUNT; ++k) {
      if (!samples[k]) continue;
      const double r = (*samples[k] - s0) / (static_cast<double>(k) * horizon / 7.0);
      if (r > rate) rate = r;
    }
    // The goal is already reached or passed at the start, so the limit is zero and ends up at the
    // floor below.
    if (e_max <= s0) {
      growth = TimeSpan{0, 0};
    } else if (rate > 0.0) {
      // With that rate of 0.001 km/s and a goal of 5 km, the error has 4 km left to grow, which
      // takes 4000 s; the safety factor makes it 3200 s.
      const TimeSpan unscaled = span_of(std::max((e_max - s0) / rate, 0.0));
      growth = span_of(span_seconds(unscaled) * COVARIANCE_GROWTH_SAFETY);
    }
  }

  std::optional<TimeSpan> escape;
  const double v = std::abs(maneuver_delta_v_bound);
  const double e = escape_eccentricity(target);
  // Ratio of perigee speed to circular speed for the same axis. It is 1 for a circular orbit and 2
  // at e = 0.6, where 1.6 / 0.4 is 4.
  const double s = std::sqrt((1.0 + e) / (1.0 - e));
  const double m = SECULAR_DRIFT * v * s * s;
  // A zero maneuver bound gives no drift, so there is no escape limit and the division below is
  // skipped.
  if (m > 0.0) {
    const std::optional<double> period = target.period();
    // Mean motion in rad/s, or 0 for an unknown period, in which case the oscillation term is left
    // out.
    const double n = period && std::isfinite(*period) && *period > 0.0 ? 2.0 * PI / *period : 0.0;
    const double box = std::max(ESCAPE_SIGMA_MULTIPLE * s0, 0.0);
    const double oscillation = n > 0.0 ? OSCILLATORY_DRIFT * v * s / n : 0.0;
    // Time for the drift to use up the box left over by the oscillation. For sigma 1 km, v 0.0001
    // km/s, e 0 and a 5400 s period, the box is 3 km, the oscillation 0.344 km and the drift
    // 0.0003 km/s, giving about 8854 s. An oscillation wider than the box gives 0.
    escape = span_of(std::max((box - oscillation) / m, 0.0));
  }

  std::optional<TimeSpan> chosen;
  if (growth && escape)
    chosen = span_seconds(*escape) < span_seconds(*growth) ? *escape : *growth;
  else
    chosen = growth ? growth : escape;
  if (!chosen) return std::nullopt;
  const double length = span_seconds(*chosen);
  // The floor covers both short and zero limits, so the returned interval cannot be zero and make
  // the cadence count divide by it.
  if (length > 0.0) return span_of(std::max(length, CUSTODY_REVISIT_FLOOR_SECONDS));
  return span_of(CUSTODY_REVISIT_FLOOR_SECONDS);
}

std::uint64_t characterization_chunk_count(const TimeSpan& required_arc) {
  const double arc = span_seconds(required_arc);
  // Negated so that a NaN arc also gives 0 chunks.
  if (!(arc > 0.0)) return 0;
  const double chunks = std::ceil(arc / CHARACTERIZATION_CHUNK_SECONDS);
  // Clamped while still a double, because converting a value beyond the integer's range would be
  // undefined. A partial chunk counts as a whole one, so 2.5 chunks become 3.
  return static_cast<std::uint64_t>(std::clamp(chunks, 1.0, static_cast<double>(MAX_CHARACTERIZATION_CHUNKS)));
}

// samples may be null, in which case a custody effect propagates its own. Custody is also the only
// effect that can fail here, since it alone needs the horizon.
std::expected<SensorTaskRequest, Error> deconstruct_effect_request(const SDAEffectRequest& request,
                                                                   const ModifiedJulianDate& start,
                                                                   const ModifiedJulianDate& end,
                                                                   const PositionErrorSamples* samples) {
  using E = SDAMissionEffect;
  using T = SensorTaskType;
  SensorTaskRequest lowered;
  lowered.satellite = request.satellite;
  lowered.priority = request.priority;
  lowered.effect_weight = request.mission_value;
  lowered.mission_effect = request.effect;
  const SDAMissionEffect& effect = request.effect;
  if (effect.get_if<E::Identification>() != nullptr) {
    lowered.task_types = {T::sample()};
  } else if (const auto* goal = effect.get_if<E::Custody>()) {
    const auto horizon = horizon_seconds(start, end);
    if (!horizon) return std::unexpected(horizon.error());
    // Left empty when the caller supplied samples, which saves propagating the covariance again.
    const PositionErrorSamples own =
        samples != nullptr ? PositionErrorSamples{} : position_error_samples(*request.satellite, start, end);
    const PositionErrorSamples& used = samples != nullptr ? *samples : own;
    // An absent interval is passed on as it is and lowers to a sample without a revisit.
    lowered.task_types = {sample_every(custody_revisit_interval(
        used, *request.satellite, *horizon, goal->max_position_error, goal->maneuver_delta_v_bound))};
  } else if (const auto* goal = effect.get_if<E::Characterization>()) {
    lowered.task_types = characterization_dwells(goal->required_arc);
  } else if (const auto* goal = effect.get_if<E::ThreatAssessment>()) {
    lowered.task_types = {T::dwell(goal->dwell_duration, std::nullopt), sample_every(goal->revisit_interval)};
  } else if (const auto* goal = effect.get_if<E::OutcomeAssessment>()) {
    lowered.task_types = {T::time_search(goal->window), T::dwell(goal->duration, std::nullopt)};
  } else if (const auto* goal = effect.get_if<E::Discrimination>()) {
    lowered.task_types = {T::resolve(goal->minimum_separation)};
  } else if (const auto* goal = effect.get_if<E::ChangeDetection>()) {
    lowered.task_types = {sample_every(goal->revisit_interval)};
  }
  return lowered;
}

// The horizon is taken first, so epochs that cannot be subtracted fail the batch even when it has
// no custody effect.
std::expected<LoweredEffects, Error> expand_effect_requests(std::span<const SDAEffectRequest> effects,
                                                            const ModifiedJulianDate& start,
                                                            const ModifiedJulianDate& end) {
  const auto horizon = horizon_seconds(start, end);
  if (!horizon) return std::unexpected(horizon.error());
  LoweredEffects out;
  for (const SDAEffectRequest& effect : effects) {
    if (effect.effect.get_if<SDAMissionEffect::Custody>() == nullptr) continue;
    // Keyed by satellite id: several custody goals on one satellite share the samples of the
    // first, as these do not depend on the goal.
    if (out.samples.contains(effect.satellite->id)) continue;
    out.samples.emplace(effect.satellite->id, position_error_samples(*effect.satellite, start, end));
  }
  // Counted before anything is built: a Characterization lowers to up to 100 000 dwells and a
  // custody target already past its error goal revisits every minute.
  std::uint64_t total = 0;
  for (const SDAEffectRequest& effect : effects) total += lowered_size(effect, *horizon, out.samples);
  if (auto refusal = lowered_budget_refusal(total)) return std::unexpected(std::move(*refusal));

  out.requests.reserve(effects.size());
  for (const SDAEffectRequest& effect : effects) {
    const PositionErrorSamples* samples = nullptr;
    // The pointer stays valid during the call because the map is no longer changed once this loop
    // starts.
    if (effect.effect.get_if<SDAMissionEffect::Custody>() != nullptr) samples = &out.samples.at(effect.satellite->id);
    auto lowered = deconstruct_effect_request(effect, start, end, samples);
    // One failure discards the whole batch, including the requests already lowered.
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    out.requests.push_back(std::move(*lowered));
  }
  return out;
}

}  // namespace nv
