// Closed-form relative events and the operational schedule shapes built on them. A relative
// tangent (radial rate zero) is where an in-track impulse buys the most phasing; a relative node
// (cross-track position zero) is where a cross-track impulse can cancel the cross-track motion.
// The shapes derive burn epochs by arithmetic on half relative periods: no propagation and no
// root search.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "elements/cartesian_state.hpp"
#include "enums/model_options.hpp"
#include "propagation/targeting/clohessy_wiltshire.hpp"
#include "propagation/targeting/maneuver_plan.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The first event strictly after the state's epoch, in its time system. The state must be tagged
// RIC and carry a (static-convention) velocity; motion on which the event's condition holds at
// every epoch has no next event.
std::expected<ModifiedJulianDate, TargetingError> next_relative_event_epoch(const ClohessyWiltshireModel& model,
                                                                            const CartesianState& state,
                                                                            RelativeEvent event);

class BurnScheduleTemplate {
 public:
  enum class Kind : std::uint8_t { PhaseRecircularizeMatch, PhaseRecircularizeIngressMatch, NodeToNode };

  // Phase at the next relative tangent, recircularize half a relative period later, match at arrival.
  static BurnScheduleTemplate phase_recircularize_match() {
    return BurnScheduleTemplate(Kind::PhaseRecircularizeMatch);
  }
  // The same with an ingress burn half a relative period before arrival.
  static BurnScheduleTemplate phase_recircularize_ingress_match() {
    return BurnScheduleTemplate(Kind::PhaseRecircularizeIngressMatch);
  }
  // One burn at the first relative node after the initial epoch shifted by `offset`; the arrival
  // moves to the first relative node at or after the requested one.
  static BurnScheduleTemplate node_to_node(TimeSpan offset) { return BurnScheduleTemplate(Kind::NodeToNode, offset); }

  Kind kind() const { return kind_; }
  std::string kind_name() const;
  std::optional<TimeSpan> offset() const;
  std::uint64_t burn_count() const;

  std::expected<BurnSchedule, TargetingError> build(const ClohessyWiltshireModel& model,
                                                    const CartesianState& initial_state,
                                                    const ModifiedJulianDate& arrival_epoch) const;

  std::uint64_t hash() const;
  std::string repr() const;
  friend bool operator==(const BurnScheduleTemplate& a, const BurnScheduleTemplate& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::NodeToNode || a.offset_ == b.offset_);
  }

 private:
  explicit BurnScheduleTemplate(Kind kind, TimeSpan offset = {}) : kind_(kind), offset_(offset) {}
  Kind kind_;
  TimeSpan offset_;
};

}  // namespace nv
