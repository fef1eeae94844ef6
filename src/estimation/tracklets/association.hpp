// Whole-arc association of a tracklet with catalogue satellites. The tracklet's residual series
// against a satellite is reduced per measurement channel to an arc-mean offset and a slope offset
// (a least-squares line over the time from the first observation), and those offsets are graded
// against nested cutoffs. Correlation reuses the time axis, the fit and the grading unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "core/error.hpp"
#include "enums/estimation_options.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/observation/observation_residual.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Whole-arc cutoffs (rad, rad/s, km, km/s, s, s/s, Hz, Hz/s). An FDOA family gates only when all
// three of its cutoffs are set: a frequency offset per unit of range-rate error depends on the
// carrier, which the residual does not carry, so there is no default. Nothing checks the order,
// sign or finiteness of the values.
struct TrackletAssociationConfig {
  std::optional<double> high_fdoa;
  std::optional<double> medium_fdoa;
  std::optional<double> low_fdoa;
  std::optional<double> high_fdoa_slope;
  std::optional<double> medium_fdoa_slope;
  std::optional<double> low_fdoa_slope;
  double high_angle = 1e-4;
  double medium_angle = 1e-3;
  double low_angle = 1e-2;
  double high_angle_rate = 1e-7;
  double medium_angle_rate = 1e-6;
  double low_angle_rate = 1e-5;
  double high_range = 5.0;
  double medium_range = 50.0;
  double low_range = 500.0;
  double high_range_slope = 1e-3;
  double medium_range_slope = 1e-2;
  double low_range_slope = 0.1;
  double high_range_rate = 1e-3;
  double medium_range_rate = 1e-2;
  double low_range_rate = 0.1;
  // The range and range-slope cutoffs over the speed of light, to two significant digits.
  double high_tdoa = 1.7e-5;
  double medium_tdoa = 1.7e-4;
  double low_tdoa = 1.7e-3;
  double high_tdoa_slope = 3.3e-9;
  double medium_tdoa_slope = 3.3e-8;
  double low_tdoa_slope = 3.3e-7;

  // "{name} must be finite; got {value}" for the first cutoff that is not (an absent FDOA
  // cutoff passes), in field order.
  std::expected<void, Error> check_finite() const;
};

// Seconds of each observation from the first (the first converted into each observation's time
// system), and the cosine of the mean declination (1 unless every observation has one).
struct TrackletTimeAxis {
  std::vector<double> offsets;
  double cos_declination = 1.0;

  // Fails only when an offset across time systems cannot be converted.
  static std::expected<TrackletTimeAxis, Error> from_observations(std::span<const Observation> observations);
};

// Arc-mean and slope offsets of a residual series, observed minus predicted. The six angular
// fields are present together or not at all.
struct TrackletResidual {
  std::optional<double> angular_position;       // rad
  std::optional<double> angular_rate;           // rad/s
  std::optional<double> right_ascension;        // rad, scaled by cos(mean declination)
  std::optional<double> declination;            // rad
  std::optional<double> right_ascension_slope;  // rad/s, scaled by cos(mean declination)
  std::optional<double> declination_slope;      // rad/s
  std::optional<double> range;                  // km
  std::optional<double> range_slope;            // km/s
  std::optional<double> range_rate;             // km/s
  std::optional<double> tdoa;                   // s
  std::optional<double> tdoa_slope;             // s/s
  std::optional<double> fdoa;                   // Hz
  std::optional<double> fdoa_slope;             // Hz/s
  ModifiedJulianDate mid_epoch;
  std::uint64_t observation_count = 0;

  // A channel is fitted only when every residual carries it and the time axis is not degenerate;
  // nothing with fewer than two residuals, a length mismatch or no fitted channel.
  static std::optional<TrackletResidual> fit(std::span<const ObservationResidual> residuals,
                                             std::span<const double> offsets, double cos_declination);
};

// One graded offset: its magnitude and the three cutoffs of its family.
struct GateComponent {
  double offset = 0.0;
  double high = 0.0;
  double medium = 0.0;
  double low = 0.0;
};

struct GateGrade {
  AssociationConfidence confidence = AssociationConfidence::High;
  double score = 0.0;  // largest offset / low cutoff (offset where low <= 0); lower is better
};

// Angle, angle rate, range, range slope, range rate, TDOA, TDOA slope, then FDOA and FDOA slope
// when their three cutoffs are set; absent offsets contribute nothing. At most nine components,
// written into `out`; returns how many.
std::size_t gate_components(const TrackletAssociationConfig& config, const TrackletResidual& residual,
                            std::span<GateComponent, 9> out);
std::vector<GateComponent> gate_components(const TrackletAssociationConfig& config, const TrackletResidual& residual);

// The worst grade over the components; nothing with no component, or when one lies above its low
// cutoff (or compares false with NaN).
std::optional<GateGrade> grade_gate_components(std::span<const GateComponent> components);

struct TrackletAssociation {
  TrackletResidual residual;
  std::string satellite_id;
  AssociationConfidence confidence = AssociationConfidence::Low;
};

// The tracklet graded against every member, best (smallest score) first; equal scores keep the
// members' byte-wise id order. Observations are prepared once; a failed preparation gives an
// empty list, and members that cannot be predicted, fit nothing or are rejected are skipped.
// Fails only when an epoch offset across time systems cannot be converted.
std::expected<std::vector<TrackletAssociation>, Error> associate_tracklet(const Tracklet& tracklet,
                                                                          const Constellation& constellation,
                                                                          const TrackletAssociationConfig& config);

// The inputs collection association reads from a constellation's cached arcs: the member ids in
// byte-wise order, and each listed member's cached state at one epoch.
struct AssociationTargetState {
  CartesianState state;
  CartesianVector position;
  CartesianVector velocity;  // zeros when the state has none
  bool has_velocity = false;
};
std::vector<std::string> association_member_ids(const Constellation& constellation);
// The state of `ids[next]` at `epoch` from its cached arc; "satellite {} disappeared during
// association input build" for an id no longer a member, "satellite {} has no cached state at {}"
// without a cached state there.
std::expected<AssociationTargetState, Error> association_target_states_next(const Constellation& constellation,
                                                                            const std::vector<std::string>& ids,
                                                                            std::size_t next,
                                                                            const ModifiedJulianDate& epoch);

}  // namespace nv
