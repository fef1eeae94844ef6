/*
 * Walks a relative trajectory sample by sample and turns the signs it sees into crossing epochs,
 * side verdicts and condition windows. find_condition_windows joins them: permits_crossings must
 * first accept the whole trajectory, then scan_condition_windows samples the gate fold. The
 * walking scans check the step before they start and run inside guarded_scan, so epoch subtraction
 * failures come back as error values. Since only samples are examined, two sign changes between
 * neighbouring samples leave no trace, and the step sets the shortest event that is sure to be
 * seen.
 */
#include "propagation/rpo/trajectory_scans.hpp"

namespace nv {

namespace {

// An absent state becomes NaN, which sign_of then reads as no sign. Any component other than 0
// selects the in-track one.
double component_of(const std::optional<CartesianState>& state, int component) {
  if (!state) return NAN;
  return component == 0 ? state->position.x : state->position.y;
}

int sign_of(double value) {
  if (!std::isfinite(value) || value == 0.0) return 0;
  return value < 0.0 ? -1 : 1;
}

}  // namespace

std::expected<std::vector<ModifiedJulianDate>, Error> find_sign_crossings(const RelativeTrajectory& trajectory,
                                                                          int component, double step) {
  if (auto checked = check_scan_step(trajectory, step); !checked) return std::unexpected(checked.error());
  return guarded_scan([&]() -> std::expected<std::vector<ModifiedJulianDate>, Error> {
    std::vector<ModifiedJulianDate> crossings;
    // check_scan_step lets unusable steps through, so they are answered here with an empty list.
    if (!usable_scan_step(step) || trajectory.segment_boundaries().size() < 2) return crossings;
    // The last non-zero sign, carried across zeros, gaps and segment boundaries. Samples 2, 0, 3
    // give no crossing; 2, 0, −1 give one, bracketed by the last two samples.
    int remembered = 0;
    ModifiedJulianDate previous;
    double previous_value = NAN;
    const auto value_at = [&](std::size_t i, const ModifiedJulianDate& t) {
      return component_of(trajectory.relative_state(i, t), component);
    };
    detail::walk_segments(
        trajectory, step,
        [&](std::size_t i, const ModifiedJulianDate& a) {
          // A segment start only primes the bracket. Its epoch was already judged as the end of
          // the preceding segment, and an impulse changes velocity, not position.
          previous = a;
          previous_value = value_at(i, a);
          if (const int s = sign_of(previous_value); s != 0) remembered = s;
          return true;
        },
        [&](std::size_t i, const ModifiedJulianDate& e) {
          const double value = value_at(i, e);
          const int s = sign_of(value);
          if (s != 0 && remembered != 0 && s != remembered) {
            // Refinement needs a usable value at both ends of the bracket, and the remembered sign
            // may be older than the previous sample.
            if (std::isfinite(previous_value)) {
              crossings.push_back(
                  refine_crossing_epoch(previous, e, previous_value, value, [&](const ModifiedJulianDate& t) {
                    const double v = value_at(i, t);
                    return std::isnan(v) ? std::nullopt : std::optional<double>(v);
                  }));
            } else {
              // For samples 1, NaN, −1 the sign did change, but there is no value to refine from,
              // so the middle of the last step stands in for the crossing.
              crossings.push_back(previous.midpoint(e));
            }
          }
          if (s != 0) remembered = s;
          previous = e;
          previous_value = value;
          return true;
        });
    return crossings;
  });
}

std::expected<StrictSides, Error> keeps_strict_sides(const RelativeTrajectory& trajectory, double step) {
  if (auto checked = check_scan_step(trajectory, step); !checked) return std::unexpected(checked.error());
  return guarded_scan([&]() -> std::expected<StrictSides, Error> {
    if (!usable_scan_step(step) || trajectory.segment_boundaries().size() < 2) return StrictSides{};
    bool radial = true;
    bool in_track = true;
    int radial_sign = 0;
    int in_track_sign = 0;
    const auto visit = [&](std::size_t i, const ModifiedJulianDate& t) {
      const auto state = trajectory.relative_state(i, t);
      const int r = sign_of(component_of(state, 0));
      const int y = sign_of(component_of(state, 1));
      // The first sample sets the side to keep. If it has no sign, the test below fails that
      // component at once and for good, whatever sign is stored later.
      if (radial_sign == 0) radial_sign = r;
      if (in_track_sign == 0) in_track_sign = y;
      if (r == 0 || r != radial_sign) radial = false;
      if (y == 0 || y != in_track_sign) in_track = false;
      // Stops the walk once both components have failed, since neither verdict can recover.
      return radial || in_track;
    };
    detail::walk_segments(trajectory, step, visit, visit);
    return StrictSides{radial, in_track};
  });
}

// Walks for both components and discards one; a caller that needs both should use
// keeps_strict_sides to avoid a second walk.
std::expected<bool, Error> keeps_strict_side(const RelativeTrajectory& trajectory, int component, double step) {
  const auto sides = keeps_strict_sides(trajectory, step);
  if (!sides) return std::unexpected(sides.error());
  return component == 0 ? sides->radial : sides->in_track;
}

std::expected<std::vector<RPOWindow>, Error> scan_condition_windows(const RelativeTrajectory& trajectory,
                                                                    const Ephemeris& chief,
                                                                    const RPOConstraints& constraints, double step) {
  if (auto checked = check_scan_step(trajectory, step); !checked) return std::unexpected(checked.error());
  return guarded_scan([&]() -> std::expected<std::vector<RPOWindow>, Error> {
    const GateSampler sample(constraints, chief);
    // Samples are read on their own segment, so at a burn the range-rate gate sees the velocity
    // before it as an end and after it as a start.
    const auto spans = nonnegative_spans(trajectory, step, [&](std::size_t i, const ModifiedJulianDate& t) {
      return sample(trajectory.relative_state(i, t), t);
    });
    // Applied to whole spans, which may run across burns. A minimum of 600 s keeps a span of
    // exactly 600 s; a minimum of zero or less keeps every span without subtracting its epochs.
    const double minimum = constraints.minimum_duration.in_seconds();
    std::vector<RPOWindow> windows;
    windows.reserve(spans.size());
    for (const auto& [start, end] : spans)
      if (!(minimum > 0.0) || (end - start).in_seconds() >= minimum) windows.push_back(RPOWindow{start, end});
    return windows;
  });
}

std::expected<bool, Error> permits_crossings(const RelativeTrajectory& trajectory, const RPOConstraints& constraints,
                                             double step) {
  // Returns without a walk or a step check; scan_condition_windows makes its own check afterwards.
  if (constraints.allow_v_bar_crossing && constraints.allow_r_bar_crossing) return true;
  const auto sides = keeps_strict_sides(trajectory, step);
  if (!sides) return std::unexpected(sides.error());
  // The v-bar is the in-track axis, so crossing it flips the radial sign, and the r-bar likewise
  // goes with the in-track sign. Moving from +0.2 to −0.1 km radially fails only if v-bar
  // crossings are withheld.
  return (constraints.allow_v_bar_crossing || sides->radial) && (constraints.allow_r_bar_crossing || sides->in_track);
}

std::expected<std::vector<RPOWindow>, Error> find_condition_windows(const RelativeTrajectory& trajectory,
                                                                    const Ephemeris& chief,
                                                                    const RPOConstraints& constraints, double step) {
  const auto permitted = permits_crossings(trajectory, constraints, step);
  if (!permitted) return std::unexpected(permitted.error());
  // The verdict covers the whole trajectory, so one forbidden crossing discards even the windows
  // that would lie before it.
  if (!*permitted) return std::vector<RPOWindow>{};
  return scan_condition_windows(trajectory, chief, constraints, step);
}

}  // namespace nv
