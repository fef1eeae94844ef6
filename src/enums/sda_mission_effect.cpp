/*
 * Reads goal values back out of a mission effect. A getter asks the stored variant for the member
 * type that carries its goal and copies that field into an optional; when the effect is another
 * member, the result is nullopt. Empty therefore means "this effect has no such goal", while a
 * goal of zero still comes back as a value.
 */
#include "enums/sda_mission_effect.hpp"

namespace nv {

std::optional<double> SDAMissionEffect::max_position_error() const {
  if (const auto* c = get_if<Custody>()) return c->max_position_error;
  return std::nullopt;
}

std::optional<double> SDAMissionEffect::maneuver_delta_v_bound() const {
  if (const auto* c = get_if<Custody>()) return c->maneuver_delta_v_bound;
  return std::nullopt;
}

std::optional<TimeSpan> SDAMissionEffect::required_arc() const {
  if (const auto* c = get_if<Characterization>()) return c->required_arc;
  return std::nullopt;
}

std::optional<TimeSpan> SDAMissionEffect::revisit_interval() const {
  if (const auto* t = get_if<ThreatAssessment>()) return t->revisit_interval;
  // Two members carry this goal, and the tag holds one at a time, so the order of the probes does
  // not matter.
  if (const auto* c = get_if<ChangeDetection>()) return c->revisit_interval;
  return std::nullopt;
}

std::optional<TimeSpan> SDAMissionEffect::dwell_duration() const {
  if (const auto* t = get_if<ThreatAssessment>()) return t->dwell_duration;
  return std::nullopt;
}

std::optional<TimeSpan> SDAMissionEffect::window() const {
  if (const auto* o = get_if<OutcomeAssessment>()) return o->window;
  return std::nullopt;
}

std::optional<TimeSpan> SDAMissionEffect::duration() const {
  if (const auto* o = get_if<OutcomeAssessment>()) return o->duration;
  return std::nullopt;
}

std::optional<double> SDAMissionEffect::minimum_separation() const {
  if (const auto* d = get_if<Discrimination>()) return d->minimum_separation;
  return std::nullopt;
}

}  // namespace nv
