// The space-domain-awareness effect an operator asks the scheduler to achieve on a target, with
// the goal that says when it is achieved. The factories store their goals unchanged: the
// effect requests that carry an effect validate the goals' domains.
#pragma once

#include <optional>
#include <string_view>

#include "enums/tagged_option.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

namespace sda_mission_effect {
// Confirm which catalogued object a track is; one correlation look.
struct Identification {
  static constexpr std::string_view name = "Identification";
  friend bool operator==(const Identification&, const Identification&) = default;
};
// Keep the propagated position error below `max_position_error` [km], also against an object
// that may spend up to `maneuver_delta_v_bound` [km/s] along track between looks.
struct Custody {
  static constexpr std::string_view name = "Custody";
  double max_position_error;
  double maneuver_delta_v_bound;
  friend bool operator==(const Custody&, const Custody&) = default;
};
// A measurement arc of `required_arc`, in one or more dwells.
struct Characterization {
  static constexpr std::string_view name = "Characterization";
  TimeSpan required_arc;
  friend bool operator==(const Characterization&, const Characterization&) = default;
};
// A dwell of `dwell_duration` and confirmation looks every `revisit_interval`.
struct ThreatAssessment {
  static constexpr std::string_view name = "ThreatAssessment";
  TimeSpan revisit_interval;
  TimeSpan dwell_duration;
  friend bool operator==(const ThreatAssessment&, const ThreatAssessment&) = default;
};
// A search of ±`window` around the predicted pass, then a dwell of `duration` on what is found.
struct OutcomeAssessment {
  static constexpr std::string_view name = "OutcomeAssessment";
  TimeSpan window;
  TimeSpan duration;
  friend bool operator==(const OutcomeAssessment&, const OutcomeAssessment&) = default;
};
// Separate two closely spaced objects `minimum_separation` [km] apart (linear, not on-sky).
struct Discrimination {
  static constexpr std::string_view name = "Discrimination";
  double minimum_separation;
  friend bool operator==(const Discrimination&, const Discrimination&) = default;
};
// Look again every `revisit_interval` to detect a change of state.
struct ChangeDetection {
  static constexpr std::string_view name = "ChangeDetection";
  TimeSpan revisit_interval;
  friend bool operator==(const ChangeDetection&, const ChangeDetection&) = default;
};
}  // namespace sda_mission_effect

class SDAMissionEffect : public TaggedOption<sda_mission_effect::Identification, sda_mission_effect::Custody,
                                             sda_mission_effect::Characterization, sda_mission_effect::ThreatAssessment,
                                             sda_mission_effect::OutcomeAssessment, sda_mission_effect::Discrimination,
                                             sda_mission_effect::ChangeDetection> {
 public:
  using Identification = sda_mission_effect::Identification;
  using Custody = sda_mission_effect::Custody;
  using Characterization = sda_mission_effect::Characterization;
  using ThreatAssessment = sda_mission_effect::ThreatAssessment;
  using OutcomeAssessment = sda_mission_effect::OutcomeAssessment;
  using Discrimination = sda_mission_effect::Discrimination;
  using ChangeDetection = sda_mission_effect::ChangeDetection;

  static SDAMissionEffect identification() { return SDAMissionEffect(Identification{}); }
  static SDAMissionEffect custody(double max_position_error, double maneuver_delta_v_bound) {
    return SDAMissionEffect(Custody{max_position_error, maneuver_delta_v_bound});
  }
  static SDAMissionEffect characterization(TimeSpan required_arc) {
    return SDAMissionEffect(Characterization{required_arc});
  }
  static SDAMissionEffect threat_assessment(TimeSpan revisit_interval, TimeSpan dwell_duration) {
    return SDAMissionEffect(ThreatAssessment{revisit_interval, dwell_duration});
  }
  static SDAMissionEffect outcome_assessment(TimeSpan window, TimeSpan duration) {
    return SDAMissionEffect(OutcomeAssessment{window, duration});
  }
  static SDAMissionEffect discrimination(double minimum_separation) {
    return SDAMissionEffect(Discrimination{minimum_separation});
  }
  static SDAMissionEffect change_detection(TimeSpan revisit_interval) {
    return SDAMissionEffect(ChangeDetection{revisit_interval});
  }

  // The goal values of the members that carry them; nothing for every other member.
  std::optional<double> max_position_error() const;
  std::optional<double> maneuver_delta_v_bound() const;
  std::optional<TimeSpan> required_arc() const;
  // ThreatAssessment and ChangeDetection.
  std::optional<TimeSpan> revisit_interval() const;
  std::optional<TimeSpan> dwell_duration() const;
  std::optional<TimeSpan> window() const;
  std::optional<TimeSpan> duration() const;
  std::optional<double> minimum_separation() const;

 private:
  using TaggedOption::TaggedOption;
};

}  // namespace nv
