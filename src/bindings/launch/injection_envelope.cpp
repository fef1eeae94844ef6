// `norvane.elements.InjectionEnvelopeConfig`, `InjectionSample` and `InjectionEnvelope`.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/launch/classes.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"

namespace nv::py {
namespace {

// Plain minimum and maximum over the cloud (no wrap-around).
template <class F>
std::pair<double, double> band(const InjectionEnvelope& e, F field) {
  // The fold starts at (inf, -inf), so the first value that is not NaN becomes both ends of the
  // band. A cloud without a usable value keeps the inverted pair, which a caller can recognise
  // because lo is then greater than hi.
  MinMaxFold fold;
  // One linear pass runs per property read and nothing is cached, so a script that needs the band
  // repeatedly should keep the pair. Values 0.9, NaN and 0.4 leave lo = 0.4 and hi = 0.9.
  for (const InjectionSample& s : e.samples) fold.add(field(s));
  return fold.band();
}

// The band of one osculating element over the cloud, bound as a property in one line.
template <double KeplerianElements::*Element>
struct ElementBand {
  // The member pointer is a template argument, so the functor has no state and a
  // default-constructed object is enough to bind it. Angles are compared as plain numbers: nodes
  // at 0.1 and 6.2 rad give (0.1, 6.2), a width of 6.1, although the two directions are only about
  // 0.18 rad apart on the circle.
  std::pair<double, double> operator()(const InjectionEnvelope& e) const {
    // The value comes from the elements stored with the sample; nothing is recomputed from its
    // state vector.
    return band(e, [](const InjectionSample& s) { return s.elements.*Element; });
  }
};

// `with_kick_angle_range` / `with_energy_range`: a copy with a (min, max) member set as given.
template <std::pair<double, double> InjectionEnvelopeConfig::*Range>
struct WithRange {
  // The bounds are neither swapped nor checked, so lo = 0.2 with hi = 0.1 is stored as (0.2, 0.1)
  // and is judged only when the configuration is swept.
  InjectionEnvelopeConfig operator()(const InjectionEnvelopeConfig& c, double lo, double hi) const {
    // Working on a copy leaves the caller's configuration as it was and carries over the members
    // not being set. Chained calls therefore add up: a kick range set first is still there after
    // the energy range is set.
    InjectionEnvelopeConfig copy = c;
    copy.*Range = {lo, hi};
    return copy;
  }
};

}  // namespace
}  // namespace nv::py

// The two ranges are bound through WithRange because a pair takes two Python arguments, while the
// builders for a single value use with_field. The fields themselves are exposed read-only, so a
// changed value means a new object. The constructor takes no arguments and returns the C++
// defaults, which keeps the default values in one place, outside this binding.
NV_PY_CLASS(nv::InjectionEnvelopeConfig, "InjectionEnvelopeConfig", "elements") {
  return Class<InjectionEnvelopeConfig>(R"(What an injection-envelope sweep flies.

The builders return modified copies and check nothing: the sweep validates the values.
Configurations compare by identity.

Attributes:
    priority (PerformancePriority): Grid density (7, 5 or 3 values per axis) and ascent step.
    kick_trigger (KickTrigger): The pitch-over trigger of every swept ascent.
    kick_angle_range (tuple[float, float]): Swept kick angles, min and max [rad].
    energy_range (tuple[float, float]): Swept energy allocations (fractions of the
        burn-to-depletion time), min and max.
    perigee_altitude_floor (float): Lowest admissible perigee altitude [km].)")
      .init({}, [] { return InjectionEnvelopeConfig{}; })
      .with_field<&InjectionEnvelopeConfig::priority>("with_priority", "priority", R"(Copy with another priority.

Args:
    priority (PerformancePriority): Grid density and ascent step.

Returns:
    InjectionEnvelopeConfig: The copy.)")
      .with_field<&InjectionEnvelopeConfig::kick_trigger>("with_kick_trigger", "trigger",
                                                          R"(Copy with another kick trigger.

Args:
    trigger (KickTrigger): The pitch-over trigger.

Returns:
    InjectionEnvelopeConfig: The copy.)")
      .method("with_kick_angle_range", {"min", "max"}, WithRange<&InjectionEnvelopeConfig::kick_angle_range>{},
              R"(Copy with another kick-angle range.

Args:
    min (float): Smallest kick angle [rad].
    max (float): Largest kick angle [rad].

Returns:
    InjectionEnvelopeConfig: The copy.)")
      .method("with_energy_range", {"min", "max"}, WithRange<&InjectionEnvelopeConfig::energy_range>{},
              R"(Copy with another energy-allocation range.

Args:
    min (float): Smallest allocation.
    max (float): Largest allocation; 1 burns to depletion.

Returns:
    InjectionEnvelopeConfig: The copy.)")
      .with_field<&InjectionEnvelopeConfig::perigee_altitude_floor>("with_perigee_altitude_floor", "floor_km",
                                                                    R"(Copy with another perigee floor.

Args:
    floor_km (float): Lowest admissible perigee altitude [km].

Returns:
    InjectionEnvelopeConfig: The copy.)")
      .readonly_field<&InjectionEnvelopeConfig::priority>("priority", "Grid density and ascent step.")
      .readonly_field<&InjectionEnvelopeConfig::kick_trigger>("kick_trigger", "The pitch-over trigger.")
      .readonly_field<&InjectionEnvelopeConfig::kick_angle_range>("kick_angle_range", "(min, max) kick angle [rad].")
      .readonly_field<&InjectionEnvelopeConfig::energy_range>("energy_range", "(min, max) energy allocation.")
      .readonly_field<&InjectionEnvelopeConfig::perigee_altitude_floor>("perigee_altitude_floor",
                                                                        "Lowest admissible perigee altitude [km].");
}

// There is no constructor here, so scripts receive samples from an envelope instead of building
// them. The state and the elements are stored side by side: the envelope's position and velocity
// lists read the state, while its element columns, bands and apsis ranges read the elements. Code
// that changes one of the two has to change the other, or those views stop describing the same
// orbit.
NV_PY_CLASS(nv::InjectionSample, "InjectionSample", "elements") {
  return Class<InjectionSample>(R"(One admissible grid point of an injection envelope.

Samples compare by identity.

Attributes:
    launch_azimuth (float): Azimuth flown, clockwise from north [rad; 0..2pi).
    kick_angle (float): Pitch-over kick [rad].
    energy_allocation (float): Cutoff as a fraction of the burn-to-depletion time.
    state (CartesianState): The TEME injection state.
    elements (KeplerianElements): Its osculating elements.)")
      .readonly_field<&InjectionSample::launch_azimuth>("launch_azimuth", "Azimuth flown [rad].")
      .readonly_field<&InjectionSample::kick_angle>("kick_angle", "Pitch-over kick [rad].")
      .readonly_field<&InjectionSample::energy_allocation>("energy_allocation",
                                                           "Cutoff as a fraction of the burn-to-depletion time.")
      .readonly_field<&InjectionSample::state>("state", "The TEME injection state.")
      .readonly_field<&InjectionSample::elements>("elements", "Osculating elements of the injection state.")
      .repr([](const InjectionSample& s) {
        // The text gives the three grid coordinates, which identify the point flown, and leaves
        // the state and elements to their properties. The labels are shortened from the attribute
        // names, so the text is no expression that rebuilds the sample.
        return fmt::format("InjectionSample(azimuth={}, kick={}, energy={})", format_display(s.launch_azimuth),
                           format_display(s.kick_angle), format_display(s.energy_allocation));
      });
}

// The columns, the flat vector lists and len() walk samples in the same order, so entry i of a
// column belongs to samples[i], and its vector starts at index 3 * i of the flat lists: z of
// sample 2 is at index 8. Excluded points leave no gap, so i is not a grid index. The flat lists
// first copy the states into a temporary vector and are rebuilt on each read, so a loop should
// fetch them once.
NV_PY_CLASS(nv::InjectionEnvelope, "InjectionEnvelope", "elements") {
  return Class<InjectionEnvelope>(R"(The orbits a vehicle can reach from a site at one liftoff epoch.

Made by ``InjectionEnvelope.sweep``: a fixed grid of gravity-turn ascents over azimuth, kick
angle and energy allocation; a point whose injection is not on a closed orbit or whose perigee
lies below the floor is excluded. Drag is not modelled, so reach is over-stated. Envelopes
compare by identity.

Attributes:
    launch_epoch (ModifiedJulianDate): Liftoff epoch of every grid point.
    config (InjectionEnvelopeConfig): A copy of the configuration swept.
    samples (list[InjectionSample]): The admissible points, in grid order.
    total_grid_points (int): Grid points flown.
    excluded_count (int): Grid points excluded.)")
      .staticmethod(
          "sweep", {"vehicle", "site", "launch_epoch", "config"},
          [](const LaunchVehicle& vehicle, const LaunchSite& site, const ModifiedJulianDate& epoch,
             const InjectionEnvelopeConfig& config) { return sweep_injection_envelope(vehicle, site, epoch, config); },
          R"(Flies the envelope grid on the thread pool.

The same inputs give the same envelope whatever the number of threads.

Args:
    vehicle (LaunchVehicle): The vehicle.
    site (LaunchSite): The pad; the azimuths span its corridor.
    launch_epoch (ModifiedJulianDate): Liftoff epoch.
    config (InjectionEnvelopeConfig): The grid and the admission floor.

Returns:
    InjectionEnvelope: At least one admissible sample.

Raises:
    ValueError: When the configuration is invalid, an ascent fails, or no point is admissible.)",
          interruptible_call)
      .readonly_field<&InjectionEnvelope::launch_epoch>("launch_epoch", "Liftoff epoch.")
      .readonly_field<&InjectionEnvelope::config>("config", "A copy of the configuration swept.")
      .readonly_field<&InjectionEnvelope::samples>("samples", "The admissible points, in grid order.")
      .column<&InjectionEnvelope::samples, &InjectionSample::launch_azimuth>("launch_azimuths",
                                                                             "Azimuth of each sample [rad].")
      .column<&InjectionEnvelope::samples, &InjectionSample::kick_angle>("kick_angles",
                                                                         "Kick angle of each sample [rad].")
      .column<&InjectionEnvelope::samples, &InjectionSample::energy_allocation>("energy_allocations",
                                                                                "Energy allocation of each sample.")
      .getter(
          "positions", [](const InjectionEnvelope& e) { return state_positions_flat(states_of(e.samples)); },
          "x0, y0, z0, x1, ... [km, TEME].")
      .getter(
          "velocities", [](const InjectionEnvelope& e) { return state_velocities_flat(states_of(e.samples)); },
          "vx0, vy0, vz0, ... [km/s].")
      .column<&InjectionEnvelope::samples, &InjectionSample::elements, &KeplerianElements::semi_major_axis>(
          "semi_major_axes", "Osculating semi-major axis of each sample [km].")
      .column<&InjectionEnvelope::samples, &InjectionSample::elements, &KeplerianElements::eccentricity>(
          "eccentricities", "Osculating eccentricity of each sample.")
      .column<&InjectionEnvelope::samples, &InjectionSample::elements, &KeplerianElements::inclination>(
          "inclinations", "Osculating inclination of each sample [rad].")
      .column<&InjectionEnvelope::samples, &InjectionSample::elements, &KeplerianElements::ascending_node>(
          "ascending_nodes", "Osculating right ascension of the ascending node of each sample [rad].")
      .column<&InjectionEnvelope::samples, &InjectionSample::elements, &KeplerianElements::argument_of_periapsis>(
          "arguments_of_periapsis", "Osculating argument of periapsis of each sample [rad].")
      .column<&InjectionEnvelope::samples, &InjectionSample::elements, &KeplerianElements::mean_anomaly>(
          "mean_anomalies", "Osculating mean anomaly of each sample [rad].")
      .readonly_field<&InjectionEnvelope::total_grid_points>("total_grid_points", "Grid points flown.")
      .readonly_field<&InjectionEnvelope::excluded_count>("excluded_count", "Grid points excluded.")
      .getter(
          "excluded_fraction",
          [](const InjectionEnvelope& e) {
            // The casts come before the division, so 40 excluded of 100 gives 0.4 where
            // whole-number division would give 0. The sweep is documented to return at least one
            // admissible sample, which keeps the divisor above zero and the fraction below 1.
            return static_cast<double>(e.excluded_count) / static_cast<double>(e.total_grid_points);
          },
          "Excluded points over grid points.")
      .getter("inclination_band", ElementBand<&KeplerianElements::inclination>{}, "(min, max) inclination [rad].")
      .getter("raan_band", ElementBand<&KeplerianElements::ascending_node>{},
              "(min, max) right ascension of the ascending node, without wrap-around [rad].")
      .getter(
          "apogee_range",
          [](const InjectionEnvelope& e) { return band(e, [](const auto& s) { return apogee_altitude(s.elements); }); },
          "(min, max) apogee altitude above 6378.137 km [km].")
      .getter(
          "perigee_range",
          [](const InjectionEnvelope& e) {
            // Each altitude is derived from the semi-major axis and eccentricity: a = 6878.137 km
            // with e = 0.01 gives a perigee of 431.219 km and an apogee of 568.781 km. The
            // reference is a sphere of equatorial radius, not the ellipsoid under the perigee, and
            // a negative value means the perigee lies inside that sphere. The ends of the perigee
            // and apogee ranges may come from different samples.
            return band(e, [](const auto& s) { return perigee_altitude(s.elements); });
          },
          "(min, max) perigee altitude above 6378.137 km [km].")
      .len([](const InjectionEnvelope& e) { return e.samples.size(); })
      .repr([](const InjectionEnvelope& e) {
        // Only counts are printed, so the text stays short however large the cloud is; samples= is
        // the same number that len() returns.
        return fmt::format("InjectionEnvelope(samples={}, excluded={})", e.samples.size(), e.excluded_count);
      });
}
