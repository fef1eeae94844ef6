// `norvane.elements.KickTrigger`, `GravityTurnSteering` and `AscentProfile`. The flights run
// with the interpreter lock held: one ascent takes milliseconds.
#include <array>

#include <fmt/format.h>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/eigen.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/launch/classes.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"

namespace nv::py {
namespace {

// Both the `kind` getter and the repr take their text from here, and it matches the names of the
// two factory methods. Anything but Altitude reads as "Time", so a third kind would need a branch
// of its own.
const char* kind_name(const KickTrigger& t) { return t.kind == KickTrigger::Kind::Altitude ? "Altitude" : "Time"; }

// The common path of the three gravity-turn methods, which differ only in step and coasts; the
// pitch-table method calls fly_ascent directly. A refused flight comes back as an AscentError
// inside the expected and is passed on untouched.
std::expected<AscentProfile, AscentError> fly_gravity_turn(const LaunchVehicle& vehicle, const LaunchSite& site,
                                                           double azimuth, const GravityTurnSteering& steering,
                                                           const ModifiedJulianDate& epoch, double step,
                                                           const std::vector<double>& coasts) {
  // AscentSteering wraps either steering program, so both kinds of flight run through the same
  // fly_ascent. The order differs from this function's own: epoch and coasts come before the
  // steering. Azimuth and step are neighbouring doubles, so swapping them would still compile.
  return fly_ascent(vehicle, site, epoch, coasts, AscentSteering{steering}, std::nullopt, azimuth, step);
}

}  // namespace

// Sample i fills entries 3i to 3i + 2, so two states give six numbers and an empty list gives an
// empty one. The column getters of AscentProfile rely on this layout.
std::vector<double> state_positions_flat(const std::vector<CartesianState>& states) {
  std::vector<double> out;
  out.reserve(3 * states.size());
  for (const CartesianState& s : states) {
    out.push_back(s.position.x);
    out.push_back(s.position.y);
    out.push_back(s.position.z);
  }
  return out;
}

std::vector<double> state_velocities_flat(const std::vector<CartesianState>& states) {
  std::vector<double> out;
  out.reserve(3 * states.size());
  for (const CartesianState& s : states) {
    // A state without velocity still takes up three entries, filled with NaN. With three samples
    // of which the second has none, the result has nine entries and 3 to 5 are NaN; skipping it
    // would shift later samples out of line with the positions.
    const CartesianVector v = s.velocity.value_or(CartesianVector{NAN, NAN, NAN});
    out.push_back(v.x);
    out.push_back(v.y);
    out.push_back(v.z);
  }
  return out;
}

}  // namespace nv::py

// No init is registered, so Python code makes a trigger through one of the two factories, which
// set kind and threshold together. The threshold is a bare number whose unit depends on the kind.
NV_PY_CLASS(nv::KickTrigger, "KickTrigger", "elements") {
  return Class<KickTrigger>(R"(The event that fires the pitch-over kick of a gravity-turn ascent.

Made by ``KickTrigger.Altitude`` or ``KickTrigger.Time``; the threshold is stored as passed and
checked where the trigger is used. Triggers compare by identity.

Attributes:
    kind (str): "Altitude" or "Time".
    threshold (float): Radius gained since liftoff [m], or time after liftoff [s].)")
      .staticmethod(
          "Altitude", {"meters"},
          [](double meters) {
            return KickTrigger{KickTrigger::Kind::Altitude, meters};
          },
          R"(Kick once the vehicle has gained this much geocentric radius.

Args:
    meters (float): Radius gained since liftoff [m].

Returns:
    KickTrigger: The trigger.)")
      .staticmethod(
          "Time", {"seconds"},
          [](double seconds) {
            // Same struct as for Altitude: 10 means ten seconds here and ten metres there, and
            // only the kind tells them apart.
            return KickTrigger{KickTrigger::Kind::Time, seconds};
          },
          R"(Kick at a time after liftoff.

Args:
    seconds (float): Time after liftoff [s].

Returns:
    KickTrigger: The trigger.)")
      .getter(
          "kind", [](const KickTrigger& t) { return std::string(kind_name(t)); }, "\"Altitude\" or \"Time\".")
      .readonly_field<&KickTrigger::threshold>("threshold", "Radius gained [m] or time after liftoff [s].")
      .repr([](const KickTrigger& t) {
        return fmt::format("KickTrigger.{}({})", kind_name(t), format_display(t.threshold));
      });
}

// Construction goes through GravityTurnSteering::make, which can refuse its input, and the fields
// are read-only from Python, so checked values cannot be altered afterwards. A cutoff is not a
// constructor argument; with_cutoff sets it on a copy.
NV_PY_CLASS(nv::GravityTurnSteering, "GravityTurnSteering", "elements") {
  return Class<GravityTurnSteering>(R"(The gravity-turn steering program of an ascent.

The vehicle rises vertically until its kick trigger fires, is tilted by the kick angle toward
the launch azimuth, then thrusts along its Earth-relative velocity. Steerings compare by
identity.

Raises:
    ValueError: When the kick angle is not finite and within [0, pi/2], or the trigger's
        threshold is not finite and non-negative.

Attributes:
    kick_angle (float): Pitch-over tilt off vertical [rad].
    trigger (KickTrigger): A copy of the kick trigger.
    cutoff (float | None): Commanded engine cutoff after liftoff [s], or None.)")
      .init({"kick_angle", "trigger"},
            [](double kick_angle, KickTrigger trigger) { return GravityTurnSteering::make(kick_angle, trigger); })
      .method<&GravityTurnSteering::with_cutoff>("with_cutoff", {"cutoff_time"}, R"(Copy with a commanded cutoff.

Args:
    cutoff_time (float): Engine cutoff after liftoff [s].

Returns:
    GravityTurnSteering: The copy; this steering is unchanged.

Raises:
    ValueError: When the cutoff is not finite and strictly positive.)")
      .readonly_field<&GravityTurnSteering::kick_angle>("kick_angle", "Pitch-over tilt off vertical [rad].")
      .readonly_field<&GravityTurnSteering::trigger>("trigger", "A copy of the kick trigger.")
      .readonly_field<&GravityTurnSteering::cutoff>("cutoff", "Commanded engine cutoff after liftoff [s], or None.")
      .repr([](const GravityTurnSteering& s) {
        // The trigger is left out, so two steerings that differ only in their trigger print alike.
        // A set cutoff is wrapped as Some(...), which means the text is not an expression Python
        // could evaluate.
        return fmt::format("GravityTurnSteering(kick_angle={}, cutoff={})", format_display(s.kick_angle),
                           s.cutoff ? "Some(" + format_debug(*s.cutoff) + ")" : std::string("None"));
      });
}

// Four static methods make a profile and the getters derive their columns from its states on each
// read. Both injection getters take states.back(), so they depend on a profile holding at least
// one sample.
NV_PY_CLASS(nv::AscentProfile, "AscentProfile", "elements") {
  // The strings are static, so they are built once and the pointers from c_str() stay valid until
  // the program ends. This one must come first because the next three append it, and it ends after
  // the last shared argument so that they can add lines of their own.
  static const std::string fly_args = R"(
Args:
    vehicle (LaunchVehicle): The vehicle.
    site (LaunchSite): The pad and its corridor.
    launch_azimuth (float): Azimuth clockwise from north [rad].
    steering (GravityTurnSteering): The steering program.
    launch_epoch (ModifiedJulianDate): Liftoff epoch.)";
  // The step named in this text is the literal passed by the `fly` lambda below; the two have to
  // be changed together.
  static const std::string fly_doc = R"(Flies a gravity-turn ascent at a 0.1 s step.
)" + fly_args + R"(

Returns:
    AscentProfile: The sampled flight, liftoff first and injection last.

Raises:
    ValueError: When the ascent inputs are refused.)";
  // The step of each priority is written out here, while the flight takes it from ascent_step, so
  // a change there has to be repeated in this text.
  static const std::string priority_doc = R"(Flies a gravity-turn ascent at the step of a priority.

Precision 0.02 s, Balanced 0.1 s, Speed 0.5 s.
)" + fly_args + R"(
    priority (PerformancePriority): Chooses the integration step.

Returns:
    AscentProfile: The sampled flight.

Raises:
    ValueError: When the ascent inputs are refused.)";
  static const std::string coasts_doc = R"(Flies a gravity-turn ascent with ballistic coasts after the separations.
)" + fly_args + R"(
    priority (PerformancePriority): Chooses the integration step.
    coast_durations (list[float]): One coast per inter-stage boundary, or empty [s].

Returns:
    AscentProfile: The sampled flight.

Raises:
    ValueError: When the ascent inputs are refused.)";
  // The per-sample columns share one index: sample i is states[i], epochs[i] and the triple
  // starting at positions[3i]. For 1000 samples, `positions` gives one list of 3000 floats in
  // place of 1000 state objects.
  return Class<AscentProfile>(R"(The sampled time history of one ascent, liftoff first and injection last.

Made by the ``fly*`` static methods. Every getter builds new Python objects; the column getters
cross into Python once per read. Profiles compare by identity.

Attributes:
    states (list[CartesianState]): The TEME samples.
    epochs (list[ModifiedJulianDate]): Each sample's epoch.
    epochs_days (list[float]): Days plus fractional day of each epoch.
    positions (list[float]): x0, y0, z0, x1, ... [km, TEME].
    velocities (list[float]): vx0, vy0, vz0, ... [km/s].
    masses (list[float]): Vehicle mass at each sample [kg].
    kick_index (int | None): First sample after the pitch-over kick.
    separation_indices (list[int]): The stage-separation samples, ascending.
    injection_state (CartesianState): The last sample.
    injection_satellite (Satellite): A default satellite set to the injection state.)")
      .staticmethod(
          "fly", {"vehicle", "site", "launch_azimuth", "steering", "launch_epoch"},
          [](const LaunchVehicle& vehicle, const LaunchSite& site, double azimuth, const GravityTurnSteering& steering,
             const ModifiedJulianDate& epoch) {
            // The empty braces are the coast list: no ballistic coast is asked for at any stage
            // separation.
            return fly_gravity_turn(vehicle, site, azimuth, steering, epoch, 0.1, {});
          },
          fly_doc.c_str())
      .staticmethod(
          "fly_with_priority", {"vehicle", "site", "launch_azimuth", "steering", "launch_epoch", "priority"},
          [](const LaunchVehicle& vehicle, const LaunchSite& site, double azimuth, const GravityTurnSteering& steering,
             const ModifiedJulianDate& epoch, PerformancePriority priority) {
            // The priority affects nothing but the step. By the steps given in the method's text,
            // 500 s of flight take about 25,000 steps at Precision, 5000 at Balanced and 1000 at
            // Speed.
            return fly_gravity_turn(vehicle, site, azimuth, steering, epoch, ascent_step(priority), {});
          },
          priority_doc.c_str())
      .staticmethod(
          "fly_with_coasts",
          {"vehicle", "site", "launch_azimuth", "steering", "launch_epoch", "priority", "coast_durations"},
          [](const LaunchVehicle& vehicle, const LaunchSite& site, double azimuth, const GravityTurnSteering& steering,
             const ModifiedJulianDate& epoch, PerformancePriority priority, std::vector<double> coasts) {
            // The coasts follow the order of the stage boundaries: a three-stage vehicle has two
            // of them, so the list holds two durations or none.
            return fly_gravity_turn(vehicle, site, azimuth, steering, epoch, ascent_step(priority), coasts);
          },
          coasts_doc.c_str())
      .staticmethod(
          "fly_with_pitch_table",
          {"vehicle", "site", "launch_azimuth", "pitch_table", "cutoff", "launch_epoch", "priority", "coast_durations"},
          [](const LaunchVehicle& vehicle, const LaunchSite& site, double azimuth,
             const std::vector<std::array<double, 2>>& table, std::optional<double> cutoff,
             const ModifiedJulianDate& epoch, PerformancePriority priority, std::vector<double> coasts) {
            // The cutoff goes straight into the steering here, as this method has no steering
            // object on which with_cutoff could set it. The knots start empty and are filled
            // below.
            PitchTableSteering steering{cutoff, {}};
            steering.knots.reserve(table.size());
            // Each Python pair is (time, pitch) and is copied in the order given. Nothing is
            // sorted here, so increasing times are up to the caller. By the documented
            // interpolation, knots (10, 0.0) and (20, 0.2) give 0.1 rad at 15 s and 0.2 rad from
            // 20 s on.
            for (const auto& knot : table) steering.knots.emplace_back(knot[0], knot[1]);
            // The steering is moved to spare a copy of the knots and must not be read after this
            // call. The optional that fly_gravity_turn leaves empty is left empty here too.
            return fly_ascent(vehicle, site, epoch, coasts, AscentSteering{std::move(steering)}, std::nullopt, azimuth,
                              ascent_step(priority));
          },
          R"(Flies an ascent that follows an explicit pitch(t) table.

Args:
    vehicle (LaunchVehicle): The vehicle.
    site (LaunchSite): The pad and its corridor.
    launch_azimuth (float): Azimuth clockwise from north [rad].
    pitch_table (list[tuple[float, float]]): (time [s], pitch off vertical [rad]) knots, times
        strictly increasing; linear between knots, the end pitches held outside.
    cutoff (float | None): Commanded engine cutoff after liftoff [s].
    launch_epoch (ModifiedJulianDate): Liftoff epoch.
    priority (PerformancePriority): Chooses the integration step.
    coast_durations (list[float]): One coast per inter-stage boundary, or empty [s].

Returns:
    AscentProfile: The sampled flight.

Raises:
    ValueError: When the ascent inputs or the table are refused.)")
      .readonly_field<&AscentProfile::states>("states", "The TEME samples.")
      .getter(
          "epochs",
          [](const AscentProfile& p) {
            // Day and nanoseconds stay separate in these objects, so this column keeps the full
            // resolution that `epochs_days` gives up.
            std::vector<ModifiedJulianDate> out;
            out.reserve(p.states.size());
            for (const CartesianState& s : p.states) out.push_back(s.epoch);
            return out;
          },
          "Each sample's epoch, in its own time system.")
      .getter(
          "epochs_days",
          [](const AscentProfile& p) {
            std::vector<double> out;
            out.reserve(p.states.size());
            // 8.64e13 is the number of nanoseconds in a day, 86400 × 1e9. Day 60000 with 4.32e13
            // ns gives 60000.5. A double that size resolves only about 0.63 microseconds, so finer
            // differences between samples are lost.
            for (const CartesianState& s : p.states)
              out.push_back(static_cast<double>(s.epoch.days()) + static_cast<double>(s.epoch.nanoseconds()) / 8.64e13);
            return out;
          },
          "Days plus nanoseconds / 8.64e13 of each epoch.")
      .getter(
          "positions", [](const AscentProfile& p) { return state_positions_flat(p.states); },
          "x0, y0, z0, x1, ... [km, TEME].")
      .getter(
          "velocities", [](const AscentProfile& p) { return state_velocities_flat(p.states); },
          "vx0, vy0, vz0, ... [km/s]; a sample without velocity gives three NaN.")
      .readonly_field<&AscentProfile::masses>("masses", "Vehicle mass at each sample [kg].")
      .readonly_field<&AscentProfile::kick_index>("kick_index", "First sample after the pitch-over kick, or None.")
      .readonly_field<&AscentProfile::separation_indices>("separation_indices",
                                                          "The stage-separation (burnout) samples, ascending.")
      .getter(
          "injection_state", [](const AscentProfile& p) { return p.states.back(); }, "The last sample.")
      .getter(
          "injection_satellite",
          [](const AscentProfile& p) { return Satellite{}.with_cartesian_state(p.states.back()); },
          "A satellite with every default whose Cartesian state is the injection state.")
      .repr([](const AscentProfile& p) { return fmt::format("AscentProfile(n_samples={})", p.states.size()); });
}
