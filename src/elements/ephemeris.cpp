#include "elements/ephemeris.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "eop/leap_seconds.hpp"
#include "frames/rotations.hpp"

namespace nv {

namespace {

// TAI-UTC in nanoseconds on UTC day `day` (at its midnight), from the leap-second table.
std::optional<std::int64_t> tai_minus_utc_ns(const std::vector<eop::LeapSecondEntry>& rows, std::int64_t day) {
  auto offset = eop::leap_seconds_offset_ns(rows, static_cast<double>(day));
  if (!offset) return std::nullopt;
  return *offset;
}

double span_seconds(std::int64_t days, std::int64_t nanoseconds) {
  return static_cast<double>(days) * 86400.0 + static_cast<double>(nanoseconds) * 1e-9;
}

}  // namespace

Ephemeris Ephemeris::from_states(std::string satellite_id, std::optional<std::int32_t> norad_id, CartesianState first,
                                 std::size_t capacity) {
  Ephemeris e;
  e.satellite_id = std::move(satellite_id);
  e.norad_id = norad_id.value_or(99999);
  e.uniform_grid = UniformGrid{first.epoch, std::nullopt, true};
  const double r = first.position.to_eigen().norm();
  e.cached_radius_bounds = std::pair{r, r};
  e.states.reserve(std::max<std::size_t>(capacity, 1));
  e.states.push_back(std::move(first));
  return e;
}

void Ephemeris::push_state(CartesianState state) {
  states.push_back(std::move(state));
  cached_radius_bounds.reset();
  continuous_timeline.reset();
}

std::optional<std::pair<double, double>> radius_bounds_of(const std::vector<CartesianState>& states) {
  if (states.empty()) return std::nullopt;
  double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
  for (const auto& s : states) {
    const double r2 = s.position.to_eigen().squaredNorm();
    if (r2 < lo) lo = r2;
    if (r2 > hi) hi = r2;
  }
  return std::pair{std::sqrt(lo), std::sqrt(hi)};
}

std::optional<ContinuousTimeline> build_continuous_timeline(const std::vector<CartesianState>& states) {
  if (states.empty()) return std::nullopt;
  auto table = eop::load_leap_seconds();
  if (!table || (*table)->entries.empty()) return std::nullopt;
  const auto& rows = (*table)->entries;
  auto anchor = states.front().epoch.to_system(TimeSystem::UTC);
  if (!anchor) return std::nullopt;
  auto anchor_offset = tai_minus_utc_ns(rows, anchor->days());
  if (!anchor_offset) return std::nullopt;

  ContinuousTimeline line;
  line.anchor_utc = *anchor;
  line.tags_seconds.reserve(states.size());
  std::int64_t previous = *anchor_offset;
  for (const auto& s : states) {
    auto utc = s.epoch.to_system(TimeSystem::UTC);
    if (!utc) return std::nullopt;
    auto offset = tai_minus_utc_ns(rows, utc->days());
    if (!offset) return std::nullopt;
    const double change = static_cast<double>(*offset - *anchor_offset) * 1e-9;
    if (*offset != previous) {
      // Midnight UTC of the knot's day, in seconds after the anchor.
      const double threshold = span_seconds(utc->days() - anchor->days(), -anchor->nanoseconds());
      line.leap_steps.emplace_back(threshold, change);
      previous = *offset;
    }
    const double u = span_seconds(utc->days() - anchor->days(), utc->nanoseconds() - anchor->nanoseconds());
    line.tags_seconds.push_back(u + change);
  }
  const auto n = line.tags_seconds.size();
  if (n >= 2) line.inverse_mean_step = static_cast<double>(n - 1) / (line.tags_seconds.back() - line.tags_seconds.front());
  return line;
}

std::expected<frames::StatePair, std::string> teme_state_from_j2000_sample(const ModifiedJulianDate& epoch,
                                                                           const Eigen::Vector3d& position,
                                                                           const Eigen::Vector3d& velocity) {
  auto rotated = frames::j2000_to_teme(epoch, frames::StatePair{position, velocity});
  if (!rotated) return std::unexpected(rotated.error());
  const TimeSpan hour = TimeSpan::from_seconds(3600.0);
  auto later = frames::j2000_to_teme(epoch + hour, frames::StatePair{position, std::nullopt});
  auto earlier = frames::j2000_to_teme(epoch - hour, frames::StatePair{position, std::nullopt});
  if (later && earlier && rotated->velocity)
    *rotated->velocity += (later->position - earlier->position) / 7200.0;
  return rotated;
}

}  // namespace nv
