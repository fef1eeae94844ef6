// `norvane.elements.DivertConfig`, `DivertSample` and `LaunchReachableSet`.
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/launch/classes.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"

// Gives Python the settings, particles and finished cloud of a divert reachable set. A caller
// starts from a query epoch, refines the settings through builders that each return a copy, and
// passes them to the static `divert`, which forwards to divert_reachable_set under
// interruptible_call. The finished set keeps its particles in `samples`, and the flat lists and
// the length are derived from that vector when they are read. Only the configuration registers a
// constructor here; samples and sets are results and expose no setters.
NV_PY_CLASS(nv::DivertConfig, "DivertConfig", "elements") {
  return Class<DivertConfig>(R"(What a divert reachable set samples.

The builders return copies and check nothing: ``LaunchReachableSet.divert`` validates the cone.
Configurations compare by identity.

Attributes:
    query_epoch (ModifiedJulianDate): Epoch every particle is propagated to.
    priority (PerformancePriority): Direction draws: Precision 1024, Balanced 256, Speed 64.
    max_divert_angle (float | None): Steering-cone half-angle about the velocity [rad]; None
        is a full-sphere divert.
    seed (int): State of the SplitMix64 direction stream.)")
      .init({"query_epoch"}, [](ModifiedJulianDate epoch) { return DivertConfig{epoch}; })
      .with_field<&DivertConfig::max_divert_angle, double>("with_max_divert_angle", "half_angle",
                                                           R"(Copy with a steering cone.

Args:
    half_angle (float): Cone half-angle about the velocity [rad]; checked when the set is built.

Returns:
    DivertConfig: The copy.)")
      .method(
          "without_cone", {},
          [](const DivertConfig& c) {
            // The argument is a const reference to the caller's configuration, so the change is
            // made on a copy and the original keeps its cone.
            DivertConfig copy = c;
            // An empty optional, not a zero angle, stands for "no cone". The cone builder above is
            // declared over a plain double, so clearing the field gets its own method. Resetting
            // an already empty optional changes nothing.
            copy.max_divert_angle.reset();
            return copy;
          },
          R"(Copy with no steering cone (a full-sphere divert).

Returns:
    DivertConfig: The copy.)")
      .with_field<&DivertConfig::priority>("with_priority", "priority", R"(Copy with another priority.

Args:
    priority (PerformancePriority): The number of direction draws.

Returns:
    DivertConfig: The copy.)")
      .with_field<&DivertConfig::seed>("with_seed", "seed", R"(Copy with another direction seed.

Args:
    seed (int): Unsigned 64-bit state of the direction stream.

Returns:
    DivertConfig: The copy.)")
      .readonly_field<&DivertConfig::query_epoch>("query_epoch", "Epoch every particle is propagated to.")
      .readonly_field<&DivertConfig::priority>("priority", "The number of direction draws.")
      .readonly_field<&DivertConfig::max_divert_angle>("max_divert_angle", "Cone half-angle [rad], or None.")
      .readonly_field<&DivertConfig::seed>("seed", "State of the direction stream.");
}

// The two fields belong to different epochs: the impulse acts at the divert epoch, while the state
// is what two-body motion made of it by the query epoch. Adding delta_v to the velocity in `state`
// would therefore count the impulse twice.
NV_PY_CLASS(nv::DivertSample, "DivertSample", "elements") {
  return Class<DivertSample>(R"(One particle of a divert reachable set.

Samples compare by identity.

Attributes:
    state (CartesianState): The particle at the query epoch [TEME, km, km/s].
    delta_v (CartesianVector): The impulse applied at the divert epoch [TEME, km/s].)")
      .readonly_field<&DivertSample::state>("state", "The particle at the query epoch.")
      .readonly_field<&DivertSample::delta_v>("delta_v", "The impulse applied [km/s].")
      .repr([](const DivertSample& s) {
        // Shows the length of the impulse and leaves out its direction: components (3, 4, 0) give
        // a magnitude of 5. Particles of one set all spend the same budget, so their reprs can
        // look alike.
        return fmt::format("DivertSample(|dv|={})", format_display(s.delta_v.magnitude()));
      });
}

// The particle data is offered twice: as objects through `samples`, and as flat lists of numbers
// for bulk work. The flat getters rebuild their whole list on each read, so a Python loop should
// fetch a list once and index that, not read the property for each particle.
NV_PY_CLASS(nv::LaunchReachableSet, "LaunchReachableSet", "elements") {
  return Class<LaunchReachableSet>(R"(Where an ascent could be at a query epoch after one divert impulse.

Made by ``LaunchReachableSet.divert``: the delta-v left in the burning stage is spent in one
impulse along each sampled direction and every particle is carried by two-body motion to the
query epoch. The full budget is applied with no loading limit, so reach is over-stated. Sets
compare by identity.

Attributes:
    epoch (ModifiedJulianDate): The query epoch.
    nominal (CartesianState): The no-divert state at the query epoch.
    budget (float): The delta-v every particle spent [km/s].
    extent (float): Greatest particle distance from the nominal position [km].
    samples (list[DivertSample]): The particles, in sampling order.
    delta_vs (list[float]): Impulses, x, y, z per particle [km/s].
    positions (list[float]): Particle positions, x, y, z per particle [km].
    velocities (list[float]): Particle velocities, x, y, z per particle [km/s].)")
      .staticmethod(
          "divert", {"profile", "vehicle", "t", "config"},
          [](const AscentProfile& profile, const LaunchVehicle& vehicle, const ModifiedJulianDate& t,
             const DivertConfig& config) { return divert_reachable_set(profile, vehicle, t, config); },
          R"(Builds the reachable set of a divert at ``t``.

The same inputs give the same cloud whatever the number of threads.

Args:
    profile (AscentProfile): An ascent flown by ``vehicle``.
    vehicle (LaunchVehicle): The vehicle.
    t (ModifiedJulianDate): Divert epoch, between liftoff and injection.
    config (DivertConfig): Query epoch, cone, seed and density.

Returns:
    LaunchReachableSet: The cloud.

Raises:
    ValueError: When the profile was not flown by this vehicle, the cone is invalid, ``t`` is
        outside the flight, or a particle cannot be propagated.)",
          interruptible_call)
      .readonly_field<&LaunchReachableSet::epoch>("epoch", "The query epoch.")
      .readonly_field<&LaunchReachableSet::nominal>("nominal", "The no-divert state at the query epoch.")
      .readonly_field<&LaunchReachableSet::budget>("budget", "The delta-v every particle spent [km/s].")
      .getter<&LaunchReachableSet::extent>("extent", "Greatest particle distance from the nominal position [km].")
      .readonly_field<&LaunchReachableSet::samples>("samples", "The particles, in sampling order.")
      .getter(
          "delta_vs",
          [](const LaunchReachableSet& set) {
            // Particle k fills entries 3k, 3k+1 and 3k+2, so impulses (1, 2, 3) and (4, 5, 6) come
            // out as 1, 2, 3, 4, 5, 6. A set without particles gives an empty list.
            std::vector<double> out;
            // Three doubles per particle are set aside up front, 768 for 256 particles, so the
            // pushes below never reallocate.
            out.reserve(3 * set.samples.size());
            // Walking the vector front to back keeps sampling order, which lets a caller match row
            // k with samples[k].
            for (const DivertSample& s : set.samples) {
              // The x, y, z order is part of the documented layout; callers that reshape the list
              // into rows of three depend on it.
              out.push_back(s.delta_v.x);
              out.push_back(s.delta_v.y);
              out.push_back(s.delta_v.z);
            }
            // The list is built from a local vector, so changing it in Python leaves the set
            // untouched.
            return out;
          },
          "Impulses, x, y, z per particle [km/s].")
      .getter(
          "positions", [](const LaunchReachableSet& set) { return state_positions_flat(states_of(set.samples)); },
          "Particle positions, x, y, z per particle [km].")
      .getter(
          "velocities", [](const LaunchReachableSet& set) { return state_velocities_flat(states_of(set.samples)); },
          "Particle velocities, x, y, z per particle [km/s].")
      .len([](const LaunchReachableSet& set) { return set.samples.size(); })
      .repr([](const LaunchReachableSet& set) {
        // The particle count is an integer and is printed as it is; only the budget goes through
        // format_display.
        return fmt::format("LaunchReachableSet(samples={}, budget={})", set.samples.size(), format_display(set.budget));
      });
}
