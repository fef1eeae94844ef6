/*
 * Checks a segmentation strategy and its limits before they are stored, and answers queries on a
 * finished report. The factory and the three setters go through one shared check of the whole
 * configuration, and a value is stored only once that check has passed. The strategy's own
 * parameters are tested per alternative, and the same choice of alternative later yields the gap
 * that bounds a tracklet's reach. The report queries work from its lists and reason map as they
 * stand, without changing or caching anything.
 */
#include "estimation/tracklets/formation_config.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {

namespace {

using F = TrackletFormation;

constexpr std::string_view POSITIVE = " must be finite and strictly positive; got ";
constexpr std::string_view NON_NEGATIVE = " must be finite and non-negative; got ";

// NaN already fails the comparison; the finiteness test is what turns away positive infinity.
std::expected<void, Error> positive(std::string_view name, double value) {
  if (std::isfinite(value) && value > 0.0) return {};
  return std::unexpected(Error::invalid_argument(fmt::format("{}{}{}", name, POSITIVE, format_display(value))));
}

std::expected<void, Error> non_negative(std::string_view name, double value) {
  // -0.0 >= 0.0 holds, so a negative zero is accepted.
  if (std::isfinite(value) && value >= 0.0) return {};
  return std::unexpected(Error::invalid_argument(fmt::format("{}{}{}", name, NON_NEGATIVE, format_display(value))));
}

std::expected<void, Error> validate_strategy(const F& strategy) {
  if (const auto* a = strategy.get_if<F::AdaptiveMotionContinuity>()) {
    // A gate of zero passes while a gap of zero does not, hence the two different checks.
    if (auto r = non_negative("k_sigma_gate", a->k_sigma_gate); !r) return r;
    return positive("max_gap", a->max_gap.in_seconds());
  }
  if (const auto* f = strategy.get_if<F::FixedThresholds>()) {
    if (auto r = positive("max_gap", f->max_gap.in_seconds()); !r) return r;
    return positive("max_angular_jump", f->max_angular_jump);
  }
  if (const auto* t = strategy.get_if<F::TwoPass>()) {
    if (auto r = positive("coarse_gap", t->coarse_gap.in_seconds()); !r) return r;
    return non_negative("motion_k_sigma_gate", t->motion_k_sigma_gate);
  }
  // The three alternatives above have returned by now, so this pointer is dereferenced untested. A
  // further alternative would need its own branch before this line.
  const auto& c = *strategy.get_if<F::RegimeCascade>();
  if (c.rate_bands.empty())
    return std::unexpected(Error::invalid_argument("rate_bands must contain at least one bound"));
  for (std::size_t i = 0; i < c.rate_bands.size(); ++i) {
    if (auto r = positive("rate_bands entry", c.rate_bands[i]); !r) return r;
    // Each entry has passed the finite check before it is compared, so NaN cannot upset the
    // ordering. Equal neighbours fail too: bounds 1, 2, 2 are rejected at index 2.
    if (i > 0 && !(c.rate_bands[i] > c.rate_bands[i - 1])) {
      return std::unexpected(Error::invalid_argument("rate_bands must be strictly increasing"));
    }
  }
  if (auto r = positive("k_sigma_gate", c.k_sigma_gate); !r) return r;
  if (auto r = positive("max_gap", c.max_gap.in_seconds()); !r) return r;
  return positive("fit_window", c.fit_window.in_seconds());
}

// Relies on the same closing assumption as validate_strategy: whatever is not one of the first
// three is a RegimeCascade.
TimeSpan splitting_gap(const F& strategy) {
  if (const auto* a = strategy.get_if<F::AdaptiveMotionContinuity>()) return a->max_gap;
  if (const auto* f = strategy.get_if<F::FixedThresholds>()) return f->max_gap;
  if (const auto* t = strategy.get_if<F::TwoPass>()) return t->coarse_gap;
  return strategy.get_if<F::RegimeCascade>()->max_gap;
}

}  // namespace

// Goes straight to the private constructor without validate, so changed defaults must satisfy
// those rules by themselves.
TrackletFormationConfig::TrackletFormationConfig()
    : TrackletFormationConfig(F::default_strategy(), DEFAULT_MIN_OBS_IN_TRACK,
                              TimeSpan::from_seconds(DEFAULT_MAX_TRACK_DURATION_SECONDS)) {}

std::expected<void, Error> TrackletFormationConfig::validate(const F& strategy, std::uint64_t count,
                                                             TimeSpan duration) {
  if (count < MIN_OBS_IN_TRACK_FLOOR) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("min_obs_in_track must be at least {}; got {}", MIN_OBS_IN_TRACK_FLOOR, count)));
  }
  // NaN cannot reach a span, so only the sign matters here.
  if (!(duration.in_seconds() > 0.0)) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("max_track_duration must be strictly positive; got {} s", format_display(duration.in_seconds()))));
  }
  return validate_strategy(strategy);
}

std::expected<TrackletFormationConfig, Error> TrackletFormationConfig::create(F strategy, std::uint64_t count,
                                                                              TimeSpan duration) {
  if (auto valid = validate(strategy, count, duration); !valid) return std::unexpected(std::move(valid.error()));
  // The strategy is moved only here, after validate has finished reading it.
  return TrackletFormationConfig(std::move(strategy), count, duration);
}

std::expected<void, Error> TrackletFormationConfig::set_strategy(const F& strategy) {
  // The new value is checked together with the two stored ones, and the member is assigned only
  // after that.
  if (auto valid = validate(strategy, min_obs_in_track_, max_track_duration_); !valid) return valid;
  strategy_ = strategy;
  return {};
}

std::expected<void, Error> TrackletFormationConfig::set_min_obs_in_track(std::uint64_t count) {
  if (auto valid = validate(strategy_, count, max_track_duration_); !valid) return valid;
  min_obs_in_track_ = count;
  return {};
}

std::expected<void, Error> TrackletFormationConfig::set_max_track_duration(TimeSpan duration) {
  if (auto valid = validate(strategy_, min_obs_in_track_, duration); !valid) return valid;
  max_track_duration_ = duration;
  return {};
}

TimeSpan TrackletFormationConfig::max_reach() const {
  const TimeSpan gap = splitting_gap(strategy_);
  // With a 600 s gap and a 300 s duration the result is 300 s; with a 120 s gap it is 120 s.
  return gap.in_seconds() <= max_track_duration_.in_seconds() ? gap : max_track_duration_;
}

std::size_t TrackletFormationConfig::minimum_count() const {
  // The floor is applied in 64 bits, before the conversion to size_t.
  return static_cast<std::size_t>(std::max<std::uint64_t>(min_obs_in_track_, MIN_OBS_IN_TRACK_FLOOR));
}

std::string TrackletFormationConfig::repr(const std::string& strategy_repr) const {
  return fmt::format(
      "TrackletFormationConfig(strategy={}, min_obs_in_track={}, max_track_duration=TimeSpan.from_seconds({}))",
      strategy_repr, min_obs_in_track_, format_display(max_track_duration_.in_seconds()));
}

std::optional<TrackletOrphanReason> TrackletFormationReport::orphan_reason(const std::string& observation_id) const {
  auto it = orphan_reasons.find(observation_id);
  // An empty result means no reason is recorded for this id; it does not show that the observation
  // was placed in a tracklet.
  if (it == orphan_reasons.end()) return std::nullopt;
  return it->second;
}

std::vector<Observation> TrackletFormationReport::retryable_orphans() const {
  std::vector<Observation> out;
  for (const Observation& orphan : orphans) {
    if (orphan_reasons.empty()) {
      out.push_back(orphan);
      continue;
    }
    auto it = orphan_reasons.find(orphan.id);
    // The end test must come first, as it guards the dereference. Orphans are copied out in their
    // existing order.
    if (it == orphan_reasons.end() || is_retryable(it->second)) out.push_back(orphan);
  }
  return out;
}

// Sums the sizes of the tracklets on every call, leaving orphans out: tracklets of 3 and 4
// observations give 7.
std::size_t TrackletFormationReport::observation_count() const {
  std::size_t count = 0;
  for (const Tracklet& tracklet : tracklets) count += tracklet.observations.size();
  return count;
}

std::string TrackletFormationReport::repr() const {
  return fmt::format("TrackletFormationReport(tracklets={}, observations={}, orphans={}, superseded={})",
                     tracklets.size(), observation_count(), orphans.size(), superseded_ids.size());
}

}  // namespace nv
