// The launch-analysis classes other binding files take or return: the vehicle, stage and site of
// `norvane.bodies`, the ascent classes of `norvane.elements` and the event records.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "bindings/core/instance.hpp"
#include "elements/geodetic.hpp"
#include "launch/ascent.hpp"
#include "launch/launch_vehicle.hpp"

NV_PY_DECLARE_CLASS(nv::LaunchStage)
NV_PY_DECLARE_CLASS(nv::LaunchVehicle)
NV_PY_DECLARE_CLASS(nv::LaunchSite)
NV_PY_DECLARE_CLASS(nv::KickTrigger)
NV_PY_DECLARE_CLASS(nv::GravityTurnSteering)
NV_PY_DECLARE_CLASS(nv::AscentProfile)

namespace nv::py {

// Flat x0, y0, z0, x1, ... columns of state lists; a state without velocity gives three NaN.
std::vector<double> state_positions_flat(const std::vector<CartesianState>& states);
std::vector<double> state_velocities_flat(const std::vector<CartesianState>& states);

// Plain (min, max) of the values added, without wrap-around; NaN is passed over, and nothing
// added gives (inf, -inf).
struct MinMaxFold {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (std::isnan(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  std::pair<double, double> band() const { return {lo, hi}; }
};

// Apsis altitudes of osculating elements above the WGS-84 equatorial radius [km].
inline double apogee_altitude(const KeplerianElements& k) {
  return k.semi_major_axis * (1.0 + k.eccentricity) - WGS84_EQUATORIAL_RADIUS;
}
inline double perigee_altitude(const KeplerianElements& k) {
  return k.semi_major_axis * (1.0 - k.eccentricity) - WGS84_EQUATORIAL_RADIUS;
}

// The states of a sample list (injection samples, divert particles), in list order.
template <class Sample>
std::vector<CartesianState> states_of(const std::vector<Sample>& samples) {
  std::vector<CartesianState> states;
  states.reserve(samples.size());
  for (const Sample& s : samples) states.push_back(s.state);
  return states;
}

}  // namespace nv::py

#include "launch/injection_envelope.hpp"
NV_PY_DECLARE_CLASS(nv::InjectionEnvelopeConfig)
NV_PY_DECLARE_CLASS(nv::InjectionSample)
NV_PY_DECLARE_CLASS(nv::InjectionEnvelope)

#include "launch/reachable_set.hpp"
NV_PY_DECLARE_CLASS(nv::DivertConfig)
NV_PY_DECLARE_CLASS(nv::DivertSample)
NV_PY_DECLARE_CLASS(nv::LaunchReachableSet)

#include "launch/launch_intercept.hpp"
NV_PY_DECLARE_CLASS(nv::LaunchIntercept)
NV_PY_DECLARE_CLASS(nv::LaunchInterceptReport)

#include <span>

#include "bindings/core/python.hpp"
#include "launch/launch_screen.hpp"
NV_PY_DECLARE_CLASS(nv::LaunchScreenConfig)
NV_PY_DECLARE_CLASS(nv::CoOrbitalScreenConfig)

namespace nv::py {

// screen_launch_intercepts, refine_launch_intercept_pc (the module functions of `norvane.events`
// this subsystem adds).
std::span<PyMethodDef* const> launch_event_functions();

}  // namespace nv::py

#include "launch/intercept_pc.hpp"
NV_PY_DECLARE_CLASS(nv::LaunchDispersion)
NV_PY_DECLARE_CLASS(nv::PcRefinementConfig)

#include "launch/window_sweep.hpp"
NV_PY_DECLARE_CLASS(nv::LaunchWindow)
NV_PY_DECLARE_CLASS(nv::WindowSweepConfig)
NV_PY_DECLARE_CLASS(nv::WindowIntercept)
NV_PY_DECLARE_CLASS(nv::LaunchWindowReport)

namespace nv::py {

// sweep_launch_window.
std::span<PyMethodDef* const> window_sweep_functions();

}  // namespace nv::py

#include "launch/launch_scenario_report.hpp"
NV_PY_DECLARE_CLASS(nv::LaunchScenarioReport)

#include "launch/intercept_scenario.hpp"
NV_PY_DECLARE_CLASS(nv::ScenarioConfig)

namespace nv::py {

// co_orbital_intercept, high_velocity_intercept.
std::span<PyMethodDef* const> intercept_scenario_functions();

}  // namespace nv::py

#include "launch/injection_target.hpp"
NV_PY_DECLARE_CLASS(nv::InjectionTarget)

#include "launch/orbit_insertion.hpp"
NV_PY_DECLARE_CLASS(nv::InsertionConfig)

namespace nv::py {

// insert_onto_orbit.
std::span<PyMethodDef* const> insertion_functions();

}  // namespace nv::py

#include "launch/new_launch.hpp"
NV_PY_DECLARE_CLASS(nv::NewLaunchConfig)

namespace nv::py {

// new_launch_into_suspected_orbit.
std::span<PyMethodDef* const> new_launch_functions();

}  // namespace nv::py
