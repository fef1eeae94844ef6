/*
 * Finds when a coasting relative trajectory next reaches a tangent or a node, and builds burn
 * schedules around that epoch. `next_relative_event_epoch` solves the event condition in closed
 * form. `BurnScheduleTemplate::build` calls it for every kind, which also gives it the frame and
 * velocity checks, places the burns, and then verifies their range, order and cross-track
 * authority before returning the schedule.
 */
#include "propagation/targeting/relative_events.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/hash.hpp"
#include "enums/core_enums.hpp"
#include "enums/enum_traits.hpp"

namespace nv {
namespace {

using constants::TWO_PI;

// Both event conditions fix tan(n·t), which repeats every π, so events recur at this spacing:
// 3141.6 s for n = 0.001 rad/s.
double half_period_seconds(double n) { return TWO_PI / n * 0.5; }

std::expected<void, TargetingError> check_relative_state(const CartesianState& state) {
  if (state.reference_frame != ReferenceFrame::RIC)
    return std::unexpected(TargetingError::NotRelativeState{std::string(enum_name(state.reference_frame))});
  if (!state.velocity) return std::unexpected(TargetingError::MissingVelocity{});
  return {};
}

}  // namespace

std::expected<ModifiedJulianDate, TargetingError> next_relative_event_epoch(const ClohessyWiltshireModel& model,
                                                                            const CartesianState& state,
                                                                            RelativeEvent event) {
  if (auto checked = check_relative_state(state); !checked) return std::unexpected(std::move(checked.error()));
  const double n = model.mean_motion();
  const CartesianVector& r = state.position;
  const CartesianVector& v = *state.velocity;
  // Hill-convention rates: the transition matrix, and so the event conditions, act on them.
  const double xdot = v.x + n * r.y;
  const double ydot = v.y - n * r.x;
  const double zdot = v.z;
  // A tangent is where the radial rate crosses zero, a node where the cross-track position does. A
  // zero denominator alone is harmless: z = 1 with a zero rate gives an infinite q, and the node
  // falls a quarter period ahead.
  const double q = event == RelativeEvent::TANGENT ? -xdot / (3.0 * n * r.x + 2.0 * ydot) : -(n * r.z) / zdot;
  // Zero over zero means the condition holds at all times, as for motion that stays in the plane,
  // so there is no next event to name.
  if (std::isnan(q)) return std::unexpected(TargetingError::NoRelativeEvent{event});
  const double h = half_period_seconds(n);
  // The arctangent lies within a quarter period of zero, so one added half period is enough to
  // make t positive.
  double t = std::atan(q) / n;
  // The smallest positive root of tan(n·t) = q: an epoch that is itself an event gets the next.
  while (t <= 0.0) t += h;
  return state.epoch.add_span(TimeSpan::from_seconds(t));
}

std::string BurnScheduleTemplate::kind_name() const {
  switch (kind_) {
    case Kind::PhaseRecircularizeMatch:
      return "PhaseRecircularizeMatch";
    case Kind::PhaseRecircularizeIngressMatch:
      return "PhaseRecircularizeIngressMatch";
    default:
      return "NodeToNode";
  }
}

std::optional<TimeSpan> BurnScheduleTemplate::offset() const {
  if (kind_ == Kind::NodeToNode) return offset_;
  return std::nullopt;
}

// These counts must match the number of burns that `build` pushes for each kind.
std::uint64_t BurnScheduleTemplate::burn_count() const {
  switch (kind_) {
    case Kind::PhaseRecircularizeMatch:
      return 3;
    case Kind::PhaseRecircularizeIngressMatch:
      return 4;
    default:
      return 1;
  }
}

std::expected<BurnSchedule, TargetingError> BurnScheduleTemplate::build(const ClohessyWiltshireModel& model,
                                                                        const CartesianState& initial_state,
                                                                        const ModifiedJulianDate& arrival_epoch) const {
  const ModifiedJulianDate& t0 = initial_state.epoch;
  auto span = targeting_seconds_between(arrival_epoch, t0);
  if (!span) return std::unexpected(std::move(span.error()));
  if (!(*span > 0.0)) return std::unexpected(TargetingError::NonPositiveSpan{*span});
  const double n = model.mean_motion();
  const double h_seconds = half_period_seconds(n);
  const TimeSpan h = TimeSpan::from_seconds(h_seconds);

  std::vector<ModifiedJulianDate> burns;
  ModifiedJulianDate arrival = arrival_epoch;
  if (kind_ == Kind::NodeToNode) {
    auto node = next_relative_event_epoch(model, initial_state, RelativeEvent::NODE);
    if (!node) return std::unexpected(std::move(node.error()));
    auto after_node = targeting_seconds_between(arrival_epoch, *node);
    if (!after_node) return std::unexpected(std::move(after_node.error()));
    // Arrival moves to the first node at or after the requested epoch, at least one half period
    // past the first node. With h = 3000 s and a request 7000 s after that node, k is 3 and
    // arrival falls at 9000 s.
    const double k = std::max(std::ceil(*after_node / h_seconds), 1.0);
    arrival = node->add_span(TimeSpan::from_seconds(k * h_seconds));
    burns.push_back(node->add_span(offset_));
  } else {
    auto tangent = next_relative_event_epoch(model, initial_state, RelativeEvent::TANGENT);
    if (!tangent) return std::unexpected(std::move(tangent.error()));
    burns.push_back(*tangent);
    // Half a period on, the radial rate of a coasting trajectory is zero again.
    burns.push_back(tangent->add_span(h));
    if (kind_ == Kind::PhaseRecircularizeIngressMatch) burns.push_back(arrival_epoch.sub_span(h));
    burns.push_back(arrival_epoch);
  }

  // Measured against `arrival`, which may be later than the requested epoch for NodeToNode.
  for (std::size_t i = 0; i < burns.size(); ++i) {
    auto d = targeting_seconds_between(burns[i], t0);
    if (!d) return std::unexpected(std::move(d.error()));
    if (*d < 0.0) return std::unexpected(TargetingError::BurnOutsideSpan{i, -*d});
    auto d_arrival = targeting_seconds_between(arrival, burns[i]);
    if (!d_arrival) return std::unexpected(std::move(d_arrival.error()));
    if (*d_arrival < 0.0) return std::unexpected(TargetingError::BurnOutsideSpan{i, -*d_arrival});
  }
  // A short transfer can keep every burn inside the span and still cross two of them. With the
  // tangent at 1000 s, h = 3000 s and arrival at 6000 s, the burns fall at 1000, 4000, 3000 and
  // 6000 s, so burn 2 is reported as 1000 s early. Equal epochs pass.
  for (std::size_t i = 1; i < burns.size(); ++i) {
    if (burns[i] < burns[i - 1]) {
      auto shortfall = targeting_seconds_between(burns[i - 1], burns[i]);
      if (!shortfall) return std::unexpected(std::move(shortfall.error()));
      return std::unexpected(TargetingError::BurnOutOfOrder{i, *shortfall});
    }
  }
  // Burns at relative nodes aimed at a node have no cross-track authority.
  double authority = 0.0;
  // A cross-track impulse moves the arrival in proportion to sin(n·τ). Burns at arrival or half a
  // period before it add nothing, so the phasing kinds depend on their first two burns. A zero
  // NodeToNode offset leaves only rounding, near 1e-16, and is refused; a quarter-period offset
  // gives 1.
  for (const auto& burn : burns) {
    auto tau = targeting_seconds_between(arrival, burn);
    if (!tau) return std::unexpected(std::move(tau.error()));
    const double s = std::sin(n * *tau);
    authority += s * s;
  }
  if (std::sqrt(authority) < 1e-8)
    return std::unexpected(TargetingError::UnreachableDirections{{TargetDirection::CROSS_TRACK}});
  return BurnSchedule{std::move(burns), arrival};
}

std::uint64_t BurnScheduleTemplate::hash() const {
  FieldHasher hasher;
  hasher.add(std::uint64_t{static_cast<std::uint8_t>(kind_)});
  // The offset counts only for the kind that uses it, in line with `offset()`.
  if (kind_ == Kind::NodeToNode) hasher.add(offset_.in_seconds());
  return hasher.finish();
}

std::string BurnScheduleTemplate::repr() const {
  if (kind_ == Kind::NodeToNode)
    return fmt::format("BurnScheduleTemplate('NodeToNode', offset={} s)", format_display(offset_.in_seconds()));
  return fmt::format("BurnScheduleTemplate('{}')", kind_name());
}

}  // namespace nv
