// A satellite's orbit as a two-line element set of a chosen theory, and the four-view state
// snapshot built on it.
//
// Osculating sets convert the satellite's state directly. Mean sets have no closed form from one
// state, so the satellite samples its own orbit over the seven days before the state epoch and
// fits the theory to those samples by batch least squares. A fitted set is returned only when it
// passes near every sample: a set far from them is the solver stopping on the way (it is then
// fitted again over widening arcs) or a theory that cannot follow the orbit (refused). A solve
// that stopped short of its minimum is taken on from where it stopped, on partials that follow
// the theory better; a set of the other classic mean form starts the fit from its exact
// equivalent.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "sensors/sensor.hpp"
#include "core/error.hpp"
#include "elements/advanced_state_bundle.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/tle/tle.hpp"
#include "enums/core_options.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

// The fit's look-back span, sample step and sample count (both ends included).
inline constexpr double TLE_FIT_SPAN_SECONDS = 604800.0;
inline constexpr double TLE_FIT_STEP_SECONDS = 1680.0;
inline constexpr std::size_t TLE_FIT_SAMPLES = 361;
inline constexpr std::uint64_t TLE_FIT_MAX_ITERATIONS = 35;
// The farthest [km] a fitted set may pass from any of the samples it was fitted to. Sound fits
// stay within a few kilometres above 400 km and within about 10-40 km at 250-300 km, where the
// theories follow a decaying orbit least well; a set beyond this does not describe the orbit.
inline constexpr double TLE_FIT_MAX_MISFIT_KM = 50.0;

// Log target of the fit's records.
inline constexpr std::string_view SATELLITE_LOG_TARGET = "norvane::bodies::satellite";

// A noise-only sensor for fits to synthetic geocentric observations: angles 0.0005°, range
// 0.1 km, range rate 1 m/s, default constraints.
Sensor tle_fit_sensor(std::string id);

// The element set of `type`. A set of that theory already held comes back as it is (with the
// satellite's own catalogue number); Osculating converts the state; every other theory is
// fitted, which leaves the seven-day sampling window in the satellite's ephemeris cache. A fit
// whose best set passes more than TLE_FIT_MAX_MISFIT_KM from a sample is an invalid argument
// naming the theory, how the solver ended and the misfit.
std::expected<TLE, Error> satellite_to_tle(Satellite& satellite, KeplerianType type);

// The source state, its osculating elements, the MeanKozaiGP and MeanBrouwerXP sets and the
// satellite's drag and radiation-pressure coefficients; nothing partial on failure.
std::expected<AdvancedStateBundle, Error> satellite_advanced_state_bundle(Satellite& satellite);

}  // namespace nv
