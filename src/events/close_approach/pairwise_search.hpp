// Encounter searches between two satellites over a window: the deepest approach within a
// distance gate, whether the pair stays within the gate for the whole window, and the velocity
// jump against a post-maneuver twin. All work in TEME (km, km/s) and never change the
// satellites passed in: where a search has to propagate it does so on copies.
#pragma once

#include <expected>
#include <optional>

#include <Eigen/Core>

#include "bodies/satellite/satellite.hpp"
#include "events/close_approach/event_records.hpp"
#include "propagation/propagation_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The refusal of a search's or a screen's request, checked before any work: a distance
// threshold that is not finite or is negative ("distance_threshold must be finite and not
// negative, got {value} km"), then a start after the end, then a window longer than the span
// bound. Nothing when the request may run.
std::optional<PropagationError> encounter_inputs_refusal(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                         double distance_threshold);

// The best normalised time in [0, 1] inside one knot interval and the relative distance there,
// by Newton steps on the cubic Hermite curve of the relative motion (dr in km, dv in km/s at
// the two knots, the interval `step_seconds` long), started from tau0.
struct HermiteMinimum {
  double tau = 0.0;
  double distance = 0.0;  // km
};
HermiteMinimum hermite_refine_min_distance(const Eigen::Vector3d& dr0, const Eigen::Vector3d& dv0,
                                           const Eigen::Vector3d& dr1, const Eigen::Vector3d& dv1, double step_seconds,
                                           double tau0);

// Separation (km) of the two cached TEME states at `epoch` and the time (s) to closest approach
// under straight-line relative motion from there (0 without velocities or relative speed);
// nothing when either cache does not serve the epoch.
struct RangeProbe {
  double separation = 0.0;
  double offset_seconds = 0.0;
};
std::optional<RangeProbe> relative_speed_and_closing_rate(const Satellite& primary, const Satellite& secondary,
                                                          const ModifiedJulianDate& epoch);

// The cubic Hermite interpolation error bound (km) of a cached arc's positions on knots
// `step_seconds` apart: h^4/384 times the largest fourth derivative of two-body motion at its
// knots, doubled for the three axes and the change between knots. Zero for an empty run.
double hermite_interpolation_error_km(const EphemerisKnots& knots, std::size_t first, std::size_t count,
                                      double step_seconds);

// A pair's interpolation margin from its two arcs' bounds; zero when either bound is unusable.
double pair_interpolation_margin(double a_km, double b_km);

// A copy that answers from its own propagator, its caches set aside: a cache is an
// interpolation of the propagator, off by up to its interpolation error between knots. A
// satellite whose only source is its cache keeps it.
Satellite propagator_copy(const Satellite& satellite);

// The deepest approach of the pair within [start, end] when it lies within `distance_threshold`
// (km), nothing otherwise. When both caches cover the window in TEME they are what the
// satellites answer: their knots flag intervals (on one grid: same step, same first knot) that
// are settled on the states the caches serve, else the caches are walked. When either does not,
// copies of both satellites answer from their own propagators, caches set aside (a satellite
// with no other source keeps its cache).
std::expected<std::optional<CloseApproach>, PropagationError> first_close_approach(const Satellite& primary,
                                                                                   const Satellite& secondary,
                                                                                   const ModifiedJulianDate& start,
                                                                                   const ModifiedJulianDate& end,
                                                                                   double distance_threshold);

// One event spanning the whole window when the pair stays within the threshold at every sample
// and at every maximum between samples, else a report without events.
std::expected<ProximityReport, PropagationError> proximity_report(const Satellite& primary, const Satellite& secondary,
                                                                  const ModifiedJulianDate& start,
                                                                  const ModifiedJulianDate& end,
                                                                  double distance_threshold);

// The interpolation error bound (km) of the positions a satellite's cache serves over [start, end]:
// zero without a cache; nothing when the cache serves states there but gives no bound (it does
// not cover the window on a uniform grid in TEME).
std::optional<double> arc_interpolation_bound(const Satellite& satellite, const ModifiedJulianDate& start,
                                              const ModifiedJulianDate& end);

// proximity_report for a pair a screen picked: the satellites' caches (a screen's coarse arcs)
// only decide, with the threshold widened by their interpolation error bound, whether the pair is
// worth locating; the event, its minimum and its maximum then come from both satellites'
// propagators (caches set aside; a satellite whose only source is its cache keeps it), sampled
// at the caches' spacing.
std::expected<ProximityReport, PropagationError> located_proximity_report(const Satellite& primary,
                                                                          const Satellite& secondary,
                                                                          const ModifiedJulianDate& start,
                                                                          const ModifiedJulianDate& end,
                                                                          double distance_threshold);

// The velocity jump (m/s, future minus satellite, TEME) at the closest approach of the two
// trajectories, when that approach lies within `distance_threshold` (km) and the jump is at
// least `velocity_threshold` (m/s).
std::expected<std::optional<ManeuverEvent>, PropagationError> maneuver_event(
    const Satellite& satellite, const Satellite& future, const ModifiedJulianDate& start, const ModifiedJulianDate& end,
    double distance_threshold, double velocity_threshold);

}  // namespace nv
