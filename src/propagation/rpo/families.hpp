// The closed roster of relative-orbit families: the parameter records of NMC, FMC, perch and
// drift, their derived geometry, their closed-form insertions, and the crossing judgement that
// prunes a family under withheld crossing permissions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "enums/relative_orbit_family.hpp"
#include "frames/cartesian_vector.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// A solved insertion: the family and the closed-form trajectory that flies it.
struct FamilyInsertion {
  RelativeOrbitFamily family;
  ClosedFormTrajectory trajectory;

  const CartesianState& insertion_state() const { return trajectory.segment_states().front(); }
  std::string repr() const;
};

// The common tail of every insertion: the state at `epoch` from a RIC position and Hill velocity,
// flown over `span` with the given burns.
std::expected<FamilyInsertion, TargetingError> family_insertion_from_hill_state(
    RelativeOrbitFamily family, const ModifiedJulianDate& epoch, const CartesianVector& position,
    const CartesianVector& hill_velocity, const TimeSpan& span, std::vector<RelativeBurn> burns, double n);

struct NMCParameters {
  double in_track_semi_major_axis;
  double in_plane_phase = 0.0;
  double cross_track_amplitude = 0.0;
  double cross_track_phase = 0.0;
  double in_track_center_offset = 0.0;
  double revolutions = 1.0;

  static std::expected<NMCParameters, Error> create(double in_track_semi_major_axis);
  NMCParameters with_in_plane_phase(double phase) const;
  NMCParameters with_cross_track(double amplitude, double phase) const;
  NMCParameters with_cross_track_in_quadrature(double amplitude) const;
  NMCParameters with_in_track_center_offset(double offset) const;
  NMCParameters with_revolutions(double revolutions) const;

  double radial_semi_minor_axis() const { return in_track_semi_major_axis / 2.0; }
  bool reaches_the_r_bar() const;
  double minimum_rc_separation() const;
  std::string repr() const;

  friend bool operator==(const NMCParameters&, const NMCParameters&) = default;
};

struct FMCParameters {
  double range;
  double arc_span;
  double plane_angle;
  std::uint64_t leg_count;
  std::optional<TimeSpan> duration;

  static std::expected<FMCParameters, Error> create(double range, double arc_span, double plane_angle,
                                                    std::int64_t leg_count);
  FMCParameters with_duration(const TimeSpan& duration) const;
  std::uint64_t vertex_count() const { return leg_count + 1; }
  TimeSpan get_duration(double n) const;
  std::vector<CartesianVector> vertices() const;
  std::string repr() const;

  friend bool operator==(const FMCParameters&, const FMCParameters&) = default;
};

struct DriftParameters {
  double radial_offset;
  double cross_track_amplitude;
  double insertion_lead;
  double radial_oscillation = 0.0;

  static std::expected<DriftParameters, Error> create(double radial_offset, double cross_track_amplitude,
                                                      double insertion_lead);
  static std::expected<DriftParameters, Error> co_elliptic(double radial_offset, double insertion_lead);
  DriftParameters with_radial_oscillation(double oscillation) const;

  bool is_above_the_target() const { return radial_offset > 0.0; }
  bool is_co_elliptic() const { return cross_track_amplitude == 0.0; }
  bool crosses_the_v_bar() const { return !(radial_oscillation < std::abs(radial_offset)); }
  double drift_rate(double n) const { return -1.5 * n * radial_offset; }
  double time_to_closest_approach(double n) const { return insertion_lead / std::abs(drift_rate(n)); }
  double cpa_range() const;
  std::string repr() const;

  friend bool operator==(const DriftParameters&, const DriftParameters&) = default;
};

struct PerchParameters {
  TimeSpan hold_duration;
  double in_track_offset;

  static std::expected<PerchParameters, Error> create(double in_track_offset, const TimeSpan& hold_duration);
  bool is_behind() const { return in_track_offset < 0.0; }
  std::string repr() const;

  friend bool operator==(const PerchParameters&, const PerchParameters&) = default;
};

std::expected<FamilyInsertion, TargetingError> insert_nmc(const NMCParameters& p, const ModifiedJulianDate& epoch,
                                                          double n);
std::expected<FamilyInsertion, TargetingError> insert_fmc(const FMCParameters& p, const ModifiedJulianDate& epoch,
                                                          double n);
std::expected<FamilyInsertion, TargetingError> insert_drift(const DriftParameters& p, const ModifiedJulianDate& epoch,
                                                            double n);
std::expected<FamilyInsertion, TargetingError> insert_perch(const PerchParameters& p, const ModifiedJulianDate& epoch,
                                                            double n);

// The closest approach of the drift the parameters insert [km].
double drift_cpa_range(const DriftParameters& p);

// A family the crossing permissions excluded, with the prohibitions it violates.
struct FamilyRejection {
  bool violates_v_bar = false;
  bool violates_r_bar = false;
  RelativeOrbitFamily family = RelativeOrbitFamily::NMC;

  std::string to_string() const;
  friend bool operator==(const FamilyRejection&, const FamilyRejection&) = default;
};

// The families worth parameterising under the two permissions, in roster order.
std::vector<RelativeOrbitFamily> reachable_families(const RPOConstraints& constraints);

// The crossing judgement of one insertion: nothing when it keeps the sides its withheld
// permissions demand (both granted: nothing, without scanning).
std::expected<std::optional<FamilyRejection>, Error> judge_family_insertion(const FamilyInsertion& insertion,
                                                                            bool allow_v_bar_crossing,
                                                                            bool allow_r_bar_crossing, double step);

}  // namespace nv
