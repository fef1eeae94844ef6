// The sensor records of `norvane.bodies`: `Sensor`, its line-of-sight gates
// (`SensorConstraints`), its agility (`SensorSteeringConstraints`) and the noise clamp of
// ingested sensors (`SensorCalibrationLimits`).
#include <limits>
#include <numbers>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/time/classes.hpp"
#include "sensors/sensor_calibration_limits.hpp"

namespace nv::py {
namespace {

// A default whose value Python cannot spell as a literal (π, infinity) shows as "...".
template <class V>
Param elided(const char* name, V value) {
  // The real value goes into the parameter as its default, so a caller who omits the argument
  // still gets π or infinity at full double precision.
  Param p = arg(name, value);
  p.default_text = "...";
  return p;
}

}  // namespace
}  // namespace nv::py

// Binds the line-of-sight gates as a mutable Python record. The five numeric gates are exposed as
// getter and setter pairs, so an assignment from Python runs the C++ setter, while the two eclipse
// flags and the minimum duration are bound as plain fields and written directly. A maintainer who
// adds a rule for one of the numeric gates therefore has to cover both ways in: create, used by
// the constructor, and the matching setter, used by later assignments.
NV_PY_CLASS(nv::SensorConstraints, "SensorConstraints", "bodies") {
  // The elevation rule follows from measuring at the nadir: the horizon lies pi/2 away from it. A
  // mask of 10 degrees is 1.5708 + 0.1745 = 1.7453 rad, or 100 degrees from the nadir. A target at
  // 5 degrees elevation is 95 degrees from the nadir and fails the gate; one at 15 degrees
  // elevation is 105 degrees away and passes.
  return Class<SensorConstraints>(R"(The gates a sensor's line of sight must pass to observe a target.

Every visibility question (access windows, access reports, coverage, placement, the
single-epoch test) evaluates one signed margin from these gates; the target is visible when
every gate holds. The default record gates nothing. Angles are measured from the sensor host:
``minimum_earth_angle`` from the direction to the Earth's centre (the nadir), not from the
horizon. To give a ground sensor an elevation mask of e radians, set ``minimum_earth_angle`` to
pi/2 + e (``math.pi / 2 + math.radians(10.0)`` for 10 degrees above the geocentric horizon); a
small value such as 0.17 only keeps the line of sight 10 degrees off the nadir, which rejects
nothing a ground site could see. Whatever the gates, the scheduler
(``SensorNetwork.schedule`` and ``schedule_effects``) never places a look from a ground station
whose line of sight to the target passes through the Earth; access windows and simulated
observations apply the gates alone. A record read from a holder is a copy: change it and assign
it back.

Attributes:
    maximum_target_angle (float): Largest angle between the line of sight and the boresight
        [rad]; infinity never rejects.
    minimum_sun_angle (float): Smallest angle between the line of sight and the Sun [rad].
    minimum_earth_angle (float): Smallest angle between the line of sight and the direction to
        the Earth's centre [rad]; pi/2 + e is an elevation mask of e on the ground.
    minimum_moon_angle (float): Smallest angle between the line of sight and the Moon [rad].
    maximum_range (float): Largest slant range [km]; infinity disables the gate, zero or less
        rejects every target.
    allow_target_eclipse (bool): False asks for a target outside the Earth's shadow.
    allow_sensor_eclipse (bool): False asks for a host outside the Earth's shadow.
    minimum_duration (TimeSpan): Shortest access window reported; zero or negative keeps all.)")
      .init({elided("maximum_target_angle", std::numbers::pi), arg("minimum_sun_angle", 0.0),
             arg("minimum_earth_angle", 0.0), arg("minimum_moon_angle", 0.0),
             elided("maximum_range", std::numeric_limits<double>::infinity()), arg("allow_target_eclipse", true),
             arg("allow_sensor_eclipse", true), arg("minimum_duration", none)},
            [](double target, double sun, double earth, double moon, double range, bool target_eclipse,
               bool sensor_eclipse, std::optional<TimeSpan> duration) {
              // The arguments are forwarded by position, and the first five are all doubles, so
              // swapping two of them would compile and silently exchange gates; the order must
              // stay the same in the parameter list, the lambda and create. The defaults reject
              // nothing: an angle between two directions never exceeds π, no angle is below zero,
              // no range exceeds infinity, and both eclipse flags allow shadow. A minimum duration
              // of None becomes a default-constructed TimeSpan.
              return SensorConstraints::create(target, sun, earth, moon, range, target_eclipse, sensor_eclipse,
                                               duration.value_or(TimeSpan{}));
            })
      .getter<&SensorConstraints::maximum_target_angle>("maximum_target_angle",
                                                        "Largest angle from the boresight to the target [rad].")
      .setter<&SensorConstraints::set_maximum_target_angle>("maximum_target_angle")
      .getter<&SensorConstraints::minimum_sun_angle>("minimum_sun_angle",
                                                     "Smallest line-of-sight angle from the Sun [rad].")
      .setter<&SensorConstraints::set_minimum_sun_angle>("minimum_sun_angle")
      .getter<&SensorConstraints::minimum_earth_angle>(
          "minimum_earth_angle",
          "Smallest line-of-sight angle from the direction to the Earth's centre [rad]; pi/2 + e is an elevation "
          "mask of e radians for a ground sensor.")
      .setter<&SensorConstraints::set_minimum_earth_angle>("minimum_earth_angle")
      .getter<&SensorConstraints::minimum_moon_angle>("minimum_moon_angle",
                                                      "Smallest line-of-sight angle from the Moon [rad].")
      .setter<&SensorConstraints::set_minimum_moon_angle>("minimum_moon_angle")
      .getter<&SensorConstraints::maximum_range>("maximum_range", "Largest slant range to the target [km].")
      .setter<&SensorConstraints::set_maximum_range>("maximum_range")
      .field<&SensorConstraints::allow_target_eclipse>("allow_target_eclipse",
                                                       "Whether the target may be in the Earth's shadow.")
      .field<&SensorConstraints::allow_sensor_eclipse>("allow_sensor_eclipse",
                                                       "Whether the sensor host may be in the Earth's shadow.")
      .field<&SensorConstraints::minimum_duration>("minimum_duration",
                                                   "Shortest access window reported; zero or negative keeps all.");
}

// Binds the agility record that prices the move from one look to the next. All three values go
// through create on construction and through their own setters afterwards, so no attribute is
// written directly. On a Sensor this record is optional, and leaving it out costs the same as
// attaching the default one.
NV_PY_CLASS(nv::SensorSteeringConstraints, "SensorSteeringConstraints", "bodies") {
  // As an example of the dead time, boresights 0.5 rad apart with a slew rate of 0.1 rad/s, a
  // settle time of 2 s and a setup time of 3 s need 0.5 / 0.1 + 2 + 3 = 10 s. Only the slew term
  // depends on the angle; the other two are added in full even for a small move.
  return Class<SensorSteeringConstraints>(R"(How fast a sensor repoints, which sets the dead time between two looks.

Between consecutive looks the scheduler leaves the angle between the two boresights divided by
``slew_rate``, plus ``settle_time``, plus ``setup_time``. A sensor without steering
constraints repoints at no cost, as with the default record.

Attributes:
    slew_rate (float): Largest angular rate of the boresight [rad/s]; infinity repoints
        instantly.
    settle_time (float): Time the mount needs to stabilise after a slew [s].
    setup_time (float): Reconfiguration time paid before each observation [s].)")
      .init({elided("slew_rate", std::numeric_limits<double>::infinity()), arg("settle_time", 0.0),
             arg("setup_time", 0.0)},
            [](double slew, double settle, double setup) {
              // With no arguments the rate is infinite and both times are zero, so any finite
              // angle divided by the rate gives 0 and the total is 0 s. The order slew, settle,
              // setup matters because all three are doubles and the compiler cannot catch a swap.
              return SensorSteeringConstraints::create(slew, settle, setup);
            })
      .getter<&SensorSteeringConstraints::slew_rate>("slew_rate", "Largest angular rate of the boresight [rad/s].")
      .setter<&SensorSteeringConstraints::set_slew_rate>("slew_rate")
      .getter<&SensorSteeringConstraints::settle_time>("settle_time", "Stabilisation time after a slew [s].")
      .setter<&SensorSteeringConstraints::set_settle_time>("settle_time")
      .getter<&SensorSteeringConstraints::setup_time>("setup_time", "Reconfiguration time before each observation [s].")
      .setter<&SensorSteeringConstraints::set_setup_time>("setup_time");
}

// Binds the sensor as a plain value whose attributes are direct fields, without setters in
// between, so a negative or NaN noise is stored as given. The constructor accepts only the angular
// noise; the other channels, the gates and the steering start from what Sensor::with_new_id sets
// and are assigned afterwards. Since that call gives each new sensor a fresh random id, two
// sensors built from the same arguments differ in identity until with_id or an assignment to id
// makes them equal.
NV_PY_CLASS(nv::Sensor, "Sensor", "bodies") {
  // Because nested records are read as copies, sensor.constraints.maximum_range = 1000 changes a
  // temporary and leaves the sensor as it was. The working order is to read the constraints into a
  // variable, set the range on it, and assign the variable back to sensor.constraints. None and
  // 0.0 are different noises: None says the channel is not measured, 0.0 says it is measured
  // exactly, so code that tests a noise must test for None and not for truth.
  return Class<Sensor>(R"(One observing instrument: its identity, noises, gates and agility.

A present noise declares that the sensor measures that channel (zero: exactly), an absent one
that it does not: a telescope declares the angular noises, a radar also range and range rate,
a bistatic passive-RF receiver TDOA and FDOA. Nothing is range-checked. A sensor is a plain
value: records read from it are copies, so change a copy and assign it back.

Attributes:
    id (str): Identifier, unique within a network; a random version-4 UUID unless set.
    name (str | None): Human-readable label.
    angular_noise (float | None): 1-sigma noise of right ascension and declination [rad].
    range_noise (float | None): 1-sigma noise of slant range [km].
    range_rate_noise (float | None): 1-sigma noise of range rate [km/s].
    angular_rate_noise (float | None): 1-sigma noise of both angle rates [rad/s].
    tdoa_noise (float | None): 1-sigma noise of time difference of arrival [s].
    fdoa_noise (float | None): 1-sigma noise of frequency difference of arrival [Hz].
    constraints (SensorConstraints): The gates of the line of sight.
    steering_constraints (SensorSteeringConstraints | None): Repointing cost; None for none.
    angular_resolution (float | None): Finest on-sky angle at which two objects are told
        apart [rad].)")
      .init({arg("angular_noise", none)},
            [](std::optional<double> angular_noise) { return Sensor::with_new_id(angular_noise); })
      .with_field<&Sensor::id>("with_id", "id", R"(Copy with another identifier.

A caller-chosen identity keeps networks rebuilt from equal inputs identical.

Args:
    id (str): The new identifier.

Returns:
    Sensor: The copy; this sensor is unchanged.)")
      .field<&Sensor::id>("id", "Identifier, unique within a network.", "id")
      .field<&Sensor::name>("name", "Human-readable label, or None.", "name")
      .field<&Sensor::angular_noise>("angular_noise", "1-sigma right-ascension and declination noise [rad], or None.")
      .field<&Sensor::range_noise>("range_noise", "1-sigma slant-range noise [km], or None.")
      .field<&Sensor::range_rate_noise>("range_rate_noise", "1-sigma range-rate noise [km/s], or None.")
      .field<&Sensor::angular_rate_noise>("angular_rate_noise", "1-sigma angle-rate noise [rad/s], or None.")
      .field<&Sensor::tdoa_noise>("tdoa_noise", "1-sigma time-difference-of-arrival noise [s], or None.")
      .field<&Sensor::fdoa_noise>("fdoa_noise", "1-sigma frequency-difference-of-arrival noise [Hz], or None.")
      .field<&Sensor::constraints>("constraints", "A copy of the line-of-sight gates.")
      .field<&Sensor::steering_constraints>("steering_constraints", "A copy of the steering constraints, or None.")
      .field<&Sensor::angular_resolution>("angular_resolution",
                                          "Finest on-sky angle at which two objects are told apart [rad], or None.");
}

// Binds the clamp bounds as twelve optional numbers, a floor and a ceiling for each of six noise
// kinds, plus two ready-made presets. The finite check guards both ways in: finite_field on
// assignment and finite_record in the constructor. The member pointer and the name beside it in
// each finite_field are matched by hand, and the members share one type, so a wrong pairing would
// compile and quietly bind an attribute to another bound.
NV_PY_CLASS(nv::SensorCalibrationLimits, "SensorCalibrationLimits", "bodies") {
  // The order of clamping decides contradictory bounds: with a floor of 5 km and a ceiling of 3
  // km, a range noise of 4 km is first raised to 5 and then lowered to 3. Units need care, since
  // the angular bounds here are in degrees while Sensor holds its angular noises in radians: a
  // ceiling of 0.03 deg corresponds to about 0.000524 rad, so the two numbers must not be compared
  // without conversion.
  return Class<SensorCalibrationLimits>(R"(Floors and ceilings that clamp the noises of ingested sensors.

Each of the six noise kinds has an optional floor and ceiling; an absent bound leaves that side
free. A floor raises a smaller noise, then a ceiling lowers a larger one (so the ceiling wins
over a higher floor); an absent noise stays absent and a NaN noise changes nothing. Angular
bounds are in degrees, the others in the sensor's units. A present bound must be finite
("maximum_range_noise must be finite; got NaN"); the order and the signs are not checked.

Attributes:
    minimum_angular_noise (float | None): Floor of the angular noise [deg].
    maximum_angular_noise (float | None): Ceiling of the angular noise [deg].
    minimum_angular_rate_noise (float | None): Floor of the angle-rate noise [deg/s].
    maximum_angular_rate_noise (float | None): Ceiling of the angle-rate noise [deg/s].
    minimum_range_noise (float | None): Floor of the range noise [km].
    maximum_range_noise (float | None): Ceiling of the range noise [km].
    minimum_range_rate_noise (float | None): Floor of the range-rate noise [km/s].
    maximum_range_rate_noise (float | None): Ceiling of the range-rate noise [km/s].
    minimum_tdoa_noise (float | None): Floor of the TDOA noise [s].
    maximum_tdoa_noise (float | None): Ceiling of the TDOA noise [s].
    minimum_fdoa_noise (float | None): Floor of the FDOA noise [Hz].
    maximum_fdoa_noise (float | None): Ceiling of the FDOA noise [Hz].)")
      .finite_field<&SensorCalibrationLimits::minimum_angular_noise, "minimum_angular_noise">(
          "Angular-noise floor [deg].", "minimum_angular_noise")
      .finite_field<&SensorCalibrationLimits::maximum_angular_noise, "maximum_angular_noise">(
          "Angular-noise ceiling [deg].", "maximum_angular_noise")
      .finite_field<&SensorCalibrationLimits::minimum_angular_rate_noise, "minimum_angular_rate_noise">(
          "Angle-rate-noise floor [deg/s].", "minimum_angular_rate_noise")
      .finite_field<&SensorCalibrationLimits::maximum_angular_rate_noise, "maximum_angular_rate_noise">(
          "Angle-rate-noise ceiling [deg/s].", "maximum_angular_rate_noise")
      .finite_field<&SensorCalibrationLimits::minimum_range_noise, "minimum_range_noise">("Range-noise floor [km].",
                                                                                          "minimum_range_noise")
      .finite_field<&SensorCalibrationLimits::maximum_range_noise, "maximum_range_noise">("Range-noise ceiling [km].",
                                                                                          "maximum_range_noise")
      .finite_field<&SensorCalibrationLimits::minimum_range_rate_noise, "minimum_range_rate_noise">(
          "Range-rate-noise floor [km/s].", "minimum_range_rate_noise")
      .finite_field<&SensorCalibrationLimits::maximum_range_rate_noise, "maximum_range_rate_noise">(
          "Range-rate-noise ceiling [km/s].", "maximum_range_rate_noise")
      .finite_field<&SensorCalibrationLimits::minimum_tdoa_noise, "minimum_tdoa_noise">("TDOA-noise floor [s].",
                                                                                        "minimum_tdoa_noise")
      .finite_field<&SensorCalibrationLimits::maximum_tdoa_noise, "maximum_tdoa_noise">("TDOA-noise ceiling [s].",
                                                                                        "maximum_tdoa_noise")
      .finite_field<&SensorCalibrationLimits::minimum_fdoa_noise, "minimum_fdoa_noise">("FDOA-noise floor [Hz].",
                                                                                        "minimum_fdoa_noise")
      .finite_field<&SensorCalibrationLimits::maximum_fdoa_noise, "maximum_fdoa_noise">("FDOA-noise ceiling [Hz].",
                                                                                        "maximum_fdoa_noise")
      .init(
          {arg("minimum_angular_noise", none), arg("maximum_angular_noise", none),
           arg("minimum_angular_rate_noise", none), arg("maximum_angular_rate_noise", none),
           arg("minimum_range_noise", none), arg("maximum_range_noise", none), arg("minimum_range_rate_noise", none),
           arg("maximum_range_rate_noise", none), arg("minimum_tdoa_noise", none), arg("maximum_tdoa_noise", none),
           arg("minimum_fdoa_noise", none), arg("maximum_fdoa_noise", none)},
          [](std::optional<double> angular_floor, std::optional<double> angular_ceiling,
             std::optional<double> rate_floor, std::optional<double> rate_ceiling, std::optional<double> range_floor,
             std::optional<double> range_ceiling, std::optional<double> range_rate_floor,
             std::optional<double> range_rate_ceiling, std::optional<double> tdoa_floor,
             std::optional<double> tdoa_ceiling, std::optional<double> fdoa_floor, std::optional<double> fdoa_ceiling) {
            // The record is filled by position, floor before ceiling for each kind, in the order
            // angular, angle rate, range, range rate, TDOA, FDOA. All twelve values are optional
            // doubles, so the parameter list, the lambda and this initialiser must keep one order;
            // a swap would compile and put a bound on the wrong noise. An omitted bound stays
            // empty and leaves its side free. finite_record looks at the finished record, so one
            // call covers the whole set instead of a check per argument.
            return finite_record(SensorCalibrationLimits{
                angular_floor, angular_ceiling, rate_floor, rate_ceiling, range_floor, range_ceiling, range_rate_floor,
                range_rate_ceiling, tdoa_floor, tdoa_ceiling, fdoa_floor, fdoa_ceiling});
          })
      .staticmethod(
          "telescope", {}, [] { return SensorCalibrationLimits::telescope(); },
          R"(The limits for optical sensors.

Angular noise 0.0003 to 0.03 deg, angle-rate noise 0.00001 to 0.01 deg/s; the other kinds free.

Returns:
    SensorCalibrationLimits: The telescope preset.)")
      .staticmethod(
          "antenna", {}, [] { return SensorCalibrationLimits::antenna(); },
          R"(The limits for radar and direction-of-arrival sensors.

Angular noise 0.05 to 0.5 deg, angle-rate noise 0.0001 to 0.1 deg/s, range noise 0.25 to
5 km, range-rate noise 0.001 to 0.05 km/s, TDOA noise 1e-8 to 1e-7 s, FDOA noise 0.1 to
100 Hz.

Returns:
    SensorCalibrationLimits: The antenna preset.)")
      .repr<&SensorCalibrationLimits::repr>();
}
