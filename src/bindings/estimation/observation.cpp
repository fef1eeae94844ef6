// `norvane.estimation.Observation`, its two-sensor payload `SignalMeasurement` and the residual
// record `ObservationResidual`.
#include <optional>
#include <string>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/velda_records.hpp"
#include "bindings/time/classes.hpp"
#include "bodies/satellite/satellite.hpp"
#include "estimation/association/association.hpp"
#include "estimation/observation/observation_residual.hpp"

// Makes the Constellation class known to the argument conversion, because get_associations takes
// one from Python although its binding is not defined here. It has to come before the method that
// uses it, and it stands outside the namespaces, as the NV_PY_CLASS blocks do, with the type
// written out in full.
NV_PY_DECLARE_CLASS(nv::Constellation)

namespace nv::py {
namespace {

// The residual against a copy of the satellite, so the caller's integration checkpoint and
// caches stay as they were.
std::expected<ObservationResidual, PythonError> residual_against_satellite(const Observation& observation,
                                                                           const Satellite& satellite) {
  // The conversion comes first because both later steps rest on it: the satellite is propagated to
  // the converted observation's epoch, and the residual is taken between two quantities in TEME.
  // The caller's observation is const and keeps its own frame.
  auto teme = observation.to_teme();
  // PythonError::from turns the library's error into the kind the binding layer can raise, which
  // the method's text gives as a ValueError. The same pattern follows each fallible step here, so
  // the first failure ends the call and its own message reaches Python.
  if (!teme) return std::unexpected(PythonError::from(teme.error()));
  // The clone is made after the conversion has succeeded, so an observation that cannot be
  // converted does not cost a satellite copy. It must be a non-const object, since the next call
  // changes the satellite it is made on.
  Satellite copy = satellite.clone();
  // The epoch is the observation's own, so the satellite is compared at the moment of measurement
  // and not at its own epoch. Asking for TEME matches the frame of the converted observation; any
  // other frame would put a frame rotation into the residual.
  auto state = copy.state_at_epoch_mut(teme->epoch(), ReferenceFrame::TEME);
  // Propagation to the observation's epoch can fail; without this test the next line would
  // dereference a state that does not exist.
  if (!state) return std::unexpected(PythonError::from(state.error()));
  // The observation is the first argument and the expected state the second, and the sign of the
  // result follows observed minus expected. For example, a measured range of 1000.5 km against an
  // expected 1000.0 km gives a range delta of +0.5 km.
  auto residual = residual_against_state(*teme, *state);
  // The residual can fail even when both inputs were obtained, so it has a test of its own.
  if (!residual) return std::unexpected(PythonError::from(residual.error()));
  // The value is moved out and wrapped again, because the local result carries the library's error
  // type while this function returns a PythonError on failure.
  return std::move(*residual);
}

// Every member graded against the observation, best first; only the TEME conversion raises.
std::expected<std::vector<ObservationAssociation>, PythonError> associations_with_constellation(
    const Observation& observation, const Constellation& constellation) {
  // The observation is passed as given, with no to_teme call as in residual_against_satellite,
  // since the library function does that conversion itself. The process-wide association cutoffs
  // apply, so the same observation and constellation can give another list after those have been
  // changed.
  auto associations = associate_with_constellation(observation, constellation);
  // This tests for an error and not for an empty list. A constellation in which no member passes
  // the cutoffs is a success and gives Python an empty list, so callers must not take an empty
  // result as a failure.
  if (!associations) return std::unexpected(PythonError::from(associations.error()));
  // The order made by the library is kept, so the first entry is the best match. Moving the vector
  // avoids copying the associations.
  return std::move(*associations);
}

// The text the four record readers share: how the dictionary is read, where the site goes, the
// sensor key each one names, and what is raised; `keys` continues the key list after
// ``satellite_id``.
#define NV_VELDA_OBSERVATION_DOC(title, sensor_key, keys)                                                  \
  title                                                                                                    \
      "\n\n"                                                                                               \
      "The dictionary's keys are read in the order below (the first missing required key is the\n"         \
      "KeyError); keys not listed are ignored, and keys read but not used are still converted. The\n"      \
      "site is placed on the WGS-84 ellipsoid at the epoch and carried into TEME, so the observer state\n" \
      "has the Earth-rotation velocity. The observation keeps the record's ``id``, its sensor is named\n"  \
      "by the record's ``" sensor_key                                                                      \
      "`` and has permissive constraints, and light-time correction is on. Angles are\n"                   \
      "degrees (rates degrees per second), altitudes and ranges km, range rates km/s.\n\n"                 \
      "Args:\n"                                                                                            \
      "    payload (dict): Keys ``id``, ``satellite_id`` (optional), " keys                                \
      "\n\n"                                                                                               \
      "Returns:\n"                                                                                         \
      "    Observation: The observation in TEME.\n\n"                                                      \
      "Raises:\n"                                                                                          \
      "    TypeError: when ``payload`` is not a dict or a value has the wrong type.\n"                     \
      "    KeyError: when a required key is missing.\n"                                                    \
      "    ValueError: when a value no detection can have is given (a number that is not finite, a\n"      \
      "        negative range, path length, noise or frequency, a latitude or declination beyond 90\n"     \
      "        degrees, a site altitude outside -12 to 1500000 km; the text names the field), the epoch\n" \
      "        cannot be parsed or a site cannot be converted to TEME."

}  // namespace
}  // namespace nv::py

// Describes the second-sensor payload to Python. It has getters but no setters, so a payload is
// exchanged as a whole: build a new one and attach it with the observation's
// with_signal_measurement. Reading second_origin_state gives a copy, and editing that copy does
// not reach the payload or an observation that carries it.
NV_PY_CLASS(nv::SignalMeasurement, "SignalMeasurement", "estimation") {
  // The list of argument names and the parameters of the lambda must stay in the same order, since
  // they are paired by position. The three defaults of none reach the lambda as empty optionals,
  // so giving just the second state produces a payload that carries geometry alone, as bistatic
  // radar uses it. With legs of 1000 km and 1200 km, the range of an observation with such a
  // payload is 2200 km.
  return Class<SignalMeasurement>(R"(Second-sensor geometry of a bistatic radar or passive-RF observation.

Attached to an [`Observation`][norvane.estimation.Observation], its presence makes range and
range rate sums over both legs. Without a TDOA it is geometry-only (bistatic radar); an FDOA is
a measurement only together with the transmission frequency. Nothing is validated.

Attributes:
    second_origin_state (CartesianState): Inertial state of the second sensor [km, km/s].
    tdoa (float | None): Time difference of arrival, path 2 minus path 1 [s].
    fdoa (float | None): Frequency difference of arrival [Hz].
    transmission_frequency (float | None): Carrier frequency of the emitter [Hz].)")
      .init({"second_origin_state", arg("tdoa", none), arg("fdoa", none), arg("transmission_frequency", none)},
            [](const CartesianState& second, std::optional<double> tdoa, std::optional<double> fdoa,
               std::optional<double> frequency) {
              // The members are filled by position. The last three are all optional doubles, so
              // swapping two of them would still compile and would, for instance, store a
              // frequency in hertz as a time difference in seconds.
              return SignalMeasurement{second, tdoa, fdoa, frequency};
            })
      .getter<&SignalMeasurement::second_origin_state>("second_origin_state",
                                                       "A copy of the second sensor's state [km, km/s].")
      .getter<&SignalMeasurement::tdoa>("tdoa", "Time difference of arrival [s], or None.")
      .getter<&SignalMeasurement::fdoa>("fdoa", "Frequency difference of arrival [Hz], or None.")
      .getter<&SignalMeasurement::transmission_frequency>("transmission_frequency",
                                                          "Carrier frequency of the emitter [Hz], or None.");
}

// Describes the observation to Python. There are two ways to make one: the plain constructor from
// a sensor and a topocentric state, and four static readers that take a dictionary for optical,
// radar, direction-of-arrival or RF records. What was measured cannot be assigned afterwards, as
// sensor, topocentric_state and epoch have no setters; the id, the object tags, the light-time
// switch, the magnitude and the cross section can. The with_ methods return a changed copy under
// the same id, so an id alone does not tell the two apart.
NV_PY_CLASS(nv::Observation, "Observation", "estimation") {
  // The readers' texts are put together by NV_VELDA_OBSERVATION_DOC, which joins adjacent string
  // literals, so its arguments must be literals and not variables. Since sensor is returned as a
  // copy, changing the returned object leaves the observation as it was. The two comparisons run
  // differently: get_residual handles one satellite and releases the GIL, while get_associations
  // goes through a whole constellation and can be stopped with Ctrl-C. The tdoa and fdoa getters
  // are shortcuts into the payload and are changed by replacing the payload.
  return Class<Observation>(R"(A measurement: a `Sensor` paired with a `TopocentricState`.

An observation may carry an optional `SignalMeasurement` payload (bistatic radar, TDOA/FDOA),
optional upstream object tags (the observed and the expected satellite), an optional visual
magnitude and radar cross section. Light-time correction of the four angular channels (right
ascension, declination and their rates) is on by default. Every getter returns a copy.

Attributes:
    id (str): Identifier; a new version-4 UUID on construction.
    epoch (ModifiedJulianDate): Epoch of the topocentric state.
    sensor (Sensor): The instrument.
    topocentric_state (TopocentricState): What was measured, with the observer's state.
    light_time_correction (bool): Predict the angle channels from the light-time-retarded target.
    signal_measurement (SignalMeasurement | None): Two-sensor payload.
    tdoa (float | None): The payload's time difference of arrival [s].
    fdoa (float | None): The payload's frequency difference of arrival [Hz].
    observed_satellite_id (str | None): The object that was actually observed.
    expected_satellite_id (str | None): The object upstream metadata expected.
    visual_magnitude (float | None): Measured visual magnitude [mag].
    radar_cross_section (float | None): Measured radar cross section [m^2].
    phase_angle (float | None): Signed Sun-target-observer phase angle [rad].)")
      .init({"sensor", "topocentric_state"},
            [](const Sensor& sensor, const TopocentricState& state) { return Observation::create(sensor, state); })
      .staticmethod<&observation_from_velda_optical>(
          "from_velda_optical_observation", {"payload"},
          NV_VELDA_OBSERVATION_DOC("Observation from an optical (telescope angles) record.", "telescope_id",
                                   R"(``telescope_id``, ``epoch``,
        ``creation_epoch`` (optional), ``right_ascension``, ``declination``,
        ``right_ascension_rate``, ``declination_rate`` (optional), ``sensor_latitude``,
        ``sensor_longitude``, ``sensor_altitude``, ``angular_noise``, ``angular_rate_noise``
        (optional).)"))
      .staticmethod<&observation_from_velda_radar>(
          "from_velda_radar_observation", {"payload"},
          NV_VELDA_OBSERVATION_DOC("Observation from a radar record, monostatic or bistatic.", "antenna_id",
                                   R"(``antenna_id``, ``epoch``,
        ``creation_epoch``, ``range``, ``range_rate``, ``range_noise``, ``range_rate_noise``,
        ``right_ascension``, ``declination``, ``right_ascension_rate``, ``declination_rate``,
        ``angular_noise``, ``angular_rate_noise`` (all optional), ``sensor_latitude``,
        ``sensor_longitude``, ``sensor_altitude``, and the optional
        ``secondary_sensor_latitude``, ``secondary_sensor_longitude`` and
        ``secondary_sensor_altitude``: with all three the observation is bistatic (a payload
        without TDOA) and ``range`` is the path over both legs. A measured channel without
        its noise gets 0.1 km, 0.001 km/s or 0.0005 deg.)"))
      .staticmethod<&observation_from_velda_doa>(
          "from_velda_doa_observation", {"payload"},
          NV_VELDA_OBSERVATION_DOC("Observation from a direction-of-arrival (TDOA/FDOA) record.", "primary_antenna_id",
                                   R"(``primary_antenna_id``,
        ``secondary_antenna_id``, ``epoch``, ``creation_epoch`` (optional), ``tdoa`` [s],
        ``tdoa_noise`` [s], ``fdoa``, ``fdoa_noise``, ``frequency`` [Hz], ``snr`` (optional),
        ``primary_sensor_latitude``, ``primary_sensor_longitude``, ``primary_sensor_altitude``,
        ``secondary_sensor_latitude``, ``secondary_sensor_longitude``,
        ``secondary_sensor_altitude``; the secondary site becomes the payload's second state.)"))
      .staticmethod<&observation_from_velda_rf>(
          "from_velda_rf_observation", {"payload"},
          NV_VELDA_OBSERVATION_DOC("Observation from a single-sensor RF (range-rate) record.", "antenna_id",
                                   R"(``antenna_id``, ``epoch``,
        ``creation_epoch``, ``range_rate``, ``range_rate_noise``, ``frequency``, ``bandwidth``,
        ``frequency_shift``, ``snr`` (all optional), ``sensor_latitude``,
        ``sensor_longitude``, ``sensor_altitude``. A range rate without its noise gets
        0.001 km/s.)"))
      .getter<&Observation::id>("id", "Identifier of the observation.")
      .setter<&Observation::id>("id")
      .getter<&Observation::epoch>("epoch", "Epoch of the topocentric state.")
      .getter<&Observation::sensor>("sensor", "A copy of the sensor.")
      .getter<&Observation::topocentric_state>("topocentric_state", "A copy of the topocentric state.")
      .getter<&Observation::light_time_correction>("light_time_correction",
                                                   "Whether the angle channels are light-time corrected.")
      .setter<&Observation::light_time_correction>("light_time_correction")
      .getter<&Observation::signal_measurement>("signal_measurement", "A copy of the two-sensor payload, or None.")
      .getter<&Observation::tdoa>("tdoa", "The payload's TDOA [s], or None.")
      .getter<&Observation::fdoa>("fdoa", "The payload's FDOA [Hz], or None.")
      .getter<&Observation::observed_satellite_id>("observed_satellite_id",
                                                   "The object that was actually observed, or None.")
      .setter<&Observation::observed_satellite_id>("observed_satellite_id")
      .getter<&Observation::expected_satellite_id>("expected_satellite_id",
                                                   "The object upstream metadata expected, or None.")
      .setter<&Observation::expected_satellite_id>("expected_satellite_id")
      .getter<&Observation::visual_magnitude>("visual_magnitude", "Measured visual magnitude [mag], or None.")
      .setter<&Observation::visual_magnitude>("visual_magnitude")
      .getter<&Observation::radar_cross_section>("radar_cross_section", "Measured radar cross section [m^2], or None.")
      .setter<&Observation::radar_cross_section>("radar_cross_section")
      .getter<&Observation::phase_angle>("phase_angle", R"(Signed Sun-target-observer phase angle [rad], or None.

Computed on each access from the measured angles and the analytic Sun; None without both
angles.)")
      .method<&Observation::with_visual_magnitude>("with_visual_magnitude", {"vismag"},
                                                   R"(A copy with another visual magnitude.

Args:
    vismag (float | None): The magnitude [mag], or None to clear it.

Returns:
    Observation: The copy, with this observation's id.)")
      .method<&Observation::with_light_time_correction>("with_light_time_correction", {"enabled"},
                                                        R"(A copy with light-time correction switched.

Args:
    enabled (bool): Whether the angle channels are light-time corrected.

Returns:
    Observation: The copy, with this observation's id.)")
      .method<&Observation::with_signal_measurement>("with_signal_measurement", {"signal_measurement"},
                                                     R"(A copy with another two-sensor payload.

Args:
    signal_measurement (SignalMeasurement | None): The payload, or None to remove it.

Returns:
    Observation: The copy, with this observation's id.)")
      .method<&residual_against_satellite>("get_residual", {"sat"},
                                           R"(Observed-minus-expected residual against a satellite.

The observation is brought into TEME and a copy of the satellite is propagated to its epoch,
so the satellite passed in is left unchanged.

Args:
    sat (Satellite): The candidate.

Returns:
    ObservationResidual: The residual.

Raises:
    ValueError: when the TEME conversion, the satellite's state or the residual fails.)",
                                           release_gil)
      .method<&associations_with_constellation>("get_associations", {"sats"},
                                                R"(Candidate associations against every member of a constellation.

Each member's state at the observation epoch is graded with the process-wide association
cutoffs; members that cannot be propagated are skipped and logged, rejected members are left out.

Args:
    sats (Constellation): The candidate satellites.

Returns:
    list[ObservationAssociation]: The accepted associations, best (smallest score) first.

Raises:
    ValueError: when the observation cannot be brought into TEME.
    KeyboardInterrupt: on Ctrl-C.)",
                                                interruptible_call);
}

// Describes the residual record to Python. Such records mostly come from calculations such as
// get_residual, but one can also be built by hand from the orbit closure values. There are no
// setters, so a record cannot be altered from Python once it has been made.
NV_PY_CLASS(nv::ObservationResidual, "ObservationResidual", "estimation") {
  // The constructor takes twelve values, from epoch to height. The ten measurement channels,
  // right_ascension to angular_rate, are not among them and can be read but not supplied, so a
  // record built by hand carries no measured deltas from its caller. The names in the list pair
  // with the lambda's parameters by position; ten of those in a row are plain doubles, so a
  // changed order compiles without complaint and puts values under the wrong names.
  return Class<ObservationResidual>(R"(Observed-minus-expected residual of one observation.

Closure of the observed position against the expected orbit in the expected state's radial,
in-track and cross-track axes, with the per-channel deltas (None where not measured).

Attributes:
    epoch (ModifiedJulianDate): Epoch of the residual.
    cross_line_of_sight (float | None): Length of the position closure [km].
    time (float): Along-track time offset [s].
    radial (float): Radial closure [km].
    in_track (float): In-track closure [km].
    cross_track (float): Cross-track closure [km].
    velocity (float): Magnitude of the velocity closure [km/s].
    radial_velocity (float): Radial velocity closure [km/s].
    in_track_velocity (float): In-track velocity closure [km/s].
    cross_track_velocity (float): Cross-track velocity closure [km/s].
    beta (float): Cross-track beta angle [rad].
    height (float): Height residual [km].
    right_ascension (float | None): Right-ascension delta, wrapped [rad].
    declination (float | None): Declination delta [rad].
    range (float | None): Range delta [km].
    range_rate (float | None): Range-rate delta [km/s].
    right_ascension_rate (float | None): Right-ascension-rate delta [rad/s].
    declination_rate (float | None): Declination-rate delta [rad/s].
    tdoa (float | None): TDOA delta [s].
    fdoa (float | None): FDOA delta [Hz].
    angle (float | None): Angular separation of the lines of sight [rad].
    angular_rate (float | None): Magnitude of the angle-rate residual [rad/s].)")
      .init({"epoch", "cross_line_of_sight", "time", "radial", "in_track", "cross_track", "velocity", "radial_velocity",
             "in_track_velocity", "cross_track_velocity", "beta", "height"},
            [](const ModifiedJulianDate& epoch, std::optional<double> cross_line_of_sight, double time, double radial,
               double in_track, double cross_track, double velocity, double radial_velocity, double in_track_velocity,
               double cross_track_velocity, double beta, double height) {
              // The record starts from the epoch alone, and the remaining arguments are assigned
              // by name below. That keeps this code independent of the order in which the struct
              // declares its later members.
              ObservationResidual r{epoch};
              // This is the one optional value among the arguments: None from Python arrives as an
              // empty optional and stays empty, which differs from a closure of 0 km.
              r.cross_line_of_sight = cross_line_of_sight;
              // Time is in seconds along the track, beside closures in kilometres. It is stored as
              // given and not derived from in_track, so the caller has to keep the two in
              // agreement.
              r.time = time;
              r.radial = radial;
              r.in_track = in_track;
              r.cross_track = cross_track;
              // The magnitude is not computed from the three velocity components set below, nor
              // checked against them. Components of 0.3, 0.4 and 0 km/s belong with a velocity of
              // 0.5 km/s, but another number would be kept as it is.
              r.velocity = velocity;
              r.radial_velocity = radial_velocity;
              r.in_track_velocity = in_track_velocity;
              r.cross_track_velocity = cross_track_velocity;
              // The angle is expected in radians and is not converted, so 1 degree has to be
              // passed as about 0.01745.
              r.beta = beta;
              r.height = height;
              // Nothing above can fail or reject a value, so the constructor returns a plain
              // record and not an expected result; a NaN given by the caller is stored like any
              // other number.
              return r;
            })
      .getter<&ObservationResidual::epoch>("epoch", "Epoch of the residual.")
      .getter<&ObservationResidual::cross_line_of_sight>("cross_line_of_sight",
                                                         "Length of the position closure [km], or None.")
      .getter<&ObservationResidual::time>("time", "Along-track time offset [s].")
      .getter<&ObservationResidual::radial>("radial", "Radial closure [km].")
      .getter<&ObservationResidual::in_track>("in_track", "In-track closure [km].")
      .getter<&ObservationResidual::cross_track>("cross_track", "Cross-track closure [km].")
      .getter<&ObservationResidual::velocity>("velocity", "Magnitude of the velocity closure [km/s].")
      .getter<&ObservationResidual::radial_velocity>("radial_velocity", "Radial velocity closure [km/s].")
      .getter<&ObservationResidual::in_track_velocity>("in_track_velocity", "In-track velocity closure [km/s].")
      .getter<&ObservationResidual::cross_track_velocity>("cross_track_velocity",
                                                          "Cross-track velocity closure [km/s].")
      .getter<&ObservationResidual::beta>("beta", "Cross-track beta angle [rad].")
      .getter<&ObservationResidual::height>("height", "Height residual [km].")
      .getter<&ObservationResidual::right_ascension>("right_ascension", "Right-ascension delta [rad], or None.")
      .getter<&ObservationResidual::declination>("declination", "Declination delta [rad], or None.")
      .getter<&ObservationResidual::range>("range", "Range delta [km], or None.")
      .getter<&ObservationResidual::range_rate>("range_rate", "Range-rate delta [km/s], or None.")
      .getter<&ObservationResidual::right_ascension_rate>("right_ascension_rate",
                                                          "Right-ascension-rate delta [rad/s], or None.")
      .getter<&ObservationResidual::declination_rate>("declination_rate", "Declination-rate delta [rad/s], or None.")
      .getter<&ObservationResidual::tdoa>("tdoa", "TDOA delta [s], or None.")
      .getter<&ObservationResidual::fdoa>("fdoa", "FDOA delta [Hz], or None.")
      .getter<&ObservationResidual::angle>("angle", "Angular separation [rad], or None.")
      .getter<&ObservationResidual::angular_rate>("angular_rate",
                                                  "Magnitude of the angle-rate residual [rad/s], or None.");
}

#undef NV_VELDA_OBSERVATION_DOC
