// `norvane.estimation.TrackCoverageFrame` and `TrackCoverageReport`: the volume one tracklet's
// sensor watched, and whether a candidate passed through it.
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/time/classes.hpp"

// Exposes the cone of sky that a tracklet's sensor watched and the verdict on whether a candidate
// passed through it. Each TrackCoverageFrame describes the cone at one observation epoch and can
// test a position directly, while a TrackCoverageReport sums up the test of one satellite over the
// frames and the gaps between them. Both are read-only results obtained from Tracklet methods.
// Positions are in TEME kilometres and angles in radians.
NV_PY_CLASS(nv::TrackCoverageFrame, "TrackCoverageFrame", "estimation") {
  using F = TrackCoverageFrame;
  // The two half-angles answer different questions: the lane is where lines of sight were
  // recorded, and the reach is how far the sensor is taken to have seen. A declared limit of 0.05
  // rad with a lane of 0.08 rad gives a reach of 0.08, so a frame always covers its own
  // measurements. The boundary counts as covered. A target at the sensor itself has no direction,
  // so its angle is inf, which no finite reach can meet, and get_coverage returns False without a
  // special case.
  return Class<F>(R"(The volume a tracklet's sensor watched at one observation epoch (TEME).

Instances come from ``Tracklet.get_coverage_frames``; there is no constructor.

Attributes:
    epoch (ModifiedJulianDate): The frame's epoch.
    observer_position (CartesianVector): Mean sensor position [km].
    boresight (CartesianVector): Mean line of sight (unit vector).
    coverage_half_angle (float): The sensor's reach about the boresight [rad]: its declared
        limit when below pi, else ``Tracklet.MINIMUM_COVERAGE_HALF_ANGLE``, never less than the
        lane.
    lane_half_angle (float): Half-angle enclosing every recorded line of sight [rad].
    observation_count (int): Observations that contributed.)")
      .getter<&F::epoch>("epoch", "The frame's epoch.")
      .getter<&F::observer_position>("observer_position", "Mean sensor position [km].")
      .getter<&F::boresight>("boresight", "Mean line of sight (unit vector).")
      .getter<&F::coverage_half_angle>("coverage_half_angle", "The sensor's reach about the boresight [rad].")
      .getter<&F::lane_half_angle>("lane_half_angle", "Half-angle enclosing every recorded line of sight [rad].")
      .getter<&F::observation_count>("observation_count", "Observations that contributed.")
      .method<&F::boresight_angle>("get_boresight_angle", {"target_position"}, R"(Angle of a target from the boresight.

Args:
    target_position (CartesianVector): Target position, TEME [km].

Returns:
    float: The angle between the boresight and the line of sight to the target [rad]; inf when
    it is not finite (the target at the sensor included).)")
      .method<&F::covers>("get_coverage", {"target_position"}, R"(Whether a target lies within the reach.

Args:
    target_position (CartesianVector): Target position, TEME [km].

Returns:
    bool: True when ``coverage_half_angle`` is at least the boresight angle.)")
      .repr<&F::repr>();
}

NV_PY_CLASS(nv::TrackCoverageReport, "TrackCoverageReport", "estimation") {
  using R = TrackCoverageReport;
  // A smallest angle of 0.03 rad under a reach of 0.05 rad gives a margin of -0.02, well inside
  // the cone. The sign of the margin does not replace covered, because each frame has its own
  // reach: the closest approach may fall where the cone is narrow, for a positive margin, while a
  // wider cone at another epoch did contain the candidate. When no state could be read, the angle
  // is inf and the reach 0, so the margin comes out as inf and not as NaN. Read the optional
  // epochs only after checking for None.
  return Class<R>(R"(Whether a candidate passed through a tracklet's covered volume.

Frames are tested at their epochs, and each gap between frames is searched (at most 512 extra
states per gap) where the candidate could have crossed the cone unseen at both ends. Instances
come from ``Tracklet.get_coverage_report``; there is no constructor.

Attributes:
    tracklet_id (str): The tracklet's id.
    satellite_id (str): The candidate's id.
    covered (bool): The candidate was inside the volume at some frame or sample epoch.
    first_covered_epoch, last_covered_epoch (ModifiedJulianDate | None): Earliest and latest
        covered epochs.
    minimum_boresight_angle (float): Smallest boresight angle [rad]; inf when none was computed.
    closest_epoch (ModifiedJulianDate | None): Epoch of that angle.
    coverage_half_angle_at_closest (float): Reach in force there [rad]; 0 without one.
    observations_while_covered (int): Observations between the first and last covered epochs.)")
      .getter<&R::tracklet_id>("tracklet_id", "The tracklet's id.")
      .getter<&R::satellite_id>("satellite_id", "The candidate's id.")
      .getter<&R::covered>("covered", "Whether the candidate was inside the covered volume.")
      .getter<&R::first_covered_epoch>("first_covered_epoch", "Earliest covered epoch, or None.")
      .getter<&R::last_covered_epoch>("last_covered_epoch", "Latest covered epoch, or None.")
      .getter<&R::minimum_boresight_angle>("minimum_boresight_angle", "Smallest boresight angle [rad].")
      .getter<&R::closest_epoch>("closest_epoch", "Epoch of the smallest boresight angle, or None.")
      .getter<&R::coverage_half_angle_at_closest>("coverage_half_angle_at_closest",
                                                  "Reach at the closest epoch [rad]; 0 without one.")
      .getter<&R::observations_while_covered>("observations_while_covered",
                                              "Observations between the first and last covered epochs.")
      .method<&R::coverage_margin>("get_coverage_margin", {}, R"(Closest boresight angle minus the reach there.

Returns:
    float: At most 0 when covered at the closest approach; inf when no state was read anywhere.)")
      .repr<&R::repr>();
}
