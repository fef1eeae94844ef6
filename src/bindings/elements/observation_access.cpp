// `get_sensor_access_report` of `HorizonState` and `TopocentricState`: the observer of the
// observation held fixed to the Earth, its sensor pointed along the stored direction or at a
// tracked ephemeris, against a list of candidate ephemerides.
#include "bindings/elements/observation_access.hpp"

#include <optional>
#include <string>
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/time/classes.hpp"
#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "access/access_windows.hpp"
#include "events/observation_access/field_of_view.hpp"
#include "events/observation_access/observation_access.hpp"

// The lambdas below take a `Constellation` argument, so its binding has to be declared before
// them. The macro stands at global scope with the qualified name, ahead of `nv::py`, as in the
// waypoint-target header.
NV_PY_DECLARE_CLASS(nv::Constellation)

namespace nv::py {

namespace {

// Shared body of the two `get_sensor_access_report` bindings. It turns the Python-side handles
// into the plain pointers that `observation_sensor_access` takes, settles the bore, and hands back
// the report or the error unchanged. The pointers borrow from `candidates` and `tracking`, so both
// must stay alive until the query returns; the calling lambdas ensure this by owning them as
// by-value parameters.
std::expected<SensorAccessReport, AccessQueryError> run_query(
    const CartesianState& observer, const std::vector<SharedEphemeris>& candidates, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, const SensorConstraints& constraints, const AccessBoreInput& stored_bore,
    const std::optional<SharedEphemeris>& tracking) {
  // Built in candidate order, one pointer per entry, because the report lists its windows in that
  // order. A candidate given twice stays in twice, and an empty list gives an empty target list.
  // No entry is null, since each is the address of a referenced ephemeris.
  std::vector<const Ephemeris*> targets;
  targets.reserve(candidates.size());
  for (const auto& candidate : candidates) targets.push_back(&candidate.get());
  // A tracking ephemeris replaces the stored direction entirely; the two are not combined. The
  // `AccessBoreInput` then holds a pointer to the ephemeris, where the stored form is built from
  // the angles of the observation.
  const AccessBoreInput bore = tracking ? AccessBoreInput{&tracking->get()} : stored_bore;
  return observation_sensor_access(observer, targets, start, end, constraints, bore);
}

// Continues an `Args:` list begun by the text placed before it. The leading line break ends the
// previous argument's line, and the four-space indent keeps `start` level with `candidates`,
// `satellite` or `constellation`. The closing line break, with the one that opens the `Raises:`
// text, gives the blank line between the sections.
constexpr const char* ACCESS_ARGS = R"(
    start (ModifiedJulianDate): Start of the search range (included).
    end (ModifiedJulianDate): End of the search range (included).
    constraints (SensorConstraints): The gates of the sensor; copied into the report.
    tracking_ephemeris (Ephemeris | None): When given, the sensor points at this body at every
        instant instead of along the stored direction; where it yields no state there is no
        bore and so no access.

Returns:
    SensorAccessReport: The windows of each candidate in time order, the candidates' lists
    concatenated in candidate order (not re-sorted across candidates); every window's
    ``observer_id`` is "earth_fixed_observer".
)";

// Makes the same choice as `run_query`, for the cached-target methods that do not go through it.
// In the tracking case the result points into the caller's optional, so it must not outlive that
// argument. The lambdas use it inside a single call expression, while their `tracking` parameter
// still exists.
AccessBoreInput bore_of(const AccessBoreInput& stored, const std::optional<SharedEphemeris>& tracking) {
  return tracking ? AccessBoreInput{&tracking->get()} : stored;
}

constexpr const char* SATELLITE_DOC = R"(The windows in which a sensor at this observer sees a satellite.

The satellite's cached ephemeris is the only candidate; otherwise as
``get_sensor_access_report``. Runs without the interpreter lock.

Args:
    satellite (Satellite): The target; its ephemeris must be cached.)";

// Ends on the first argument without a line break, as `ACCESS_ARGS` supplies it.
constexpr const char* CONSTELLATION_DOC =
    R"(The windows in which a sensor at this observer sees each member of a constellation.

The members' cached ephemerides are the candidates, in ascending member-id order; otherwise as
``get_sensor_access_report``. Runs without the interpreter lock.

Args:
    constellation (Constellation): The targets; every member's ephemeris must be cached.)";

// Used for both cached-target methods, where the missing-cache error comes in addition to those of
// the plain report.
constexpr const char* CACHED_RAISES = R"(
Raises:
    ValueError: "satellite '<id>' has no cached ephemeris; call cache_ephemeris(start, end, ...)
        first" (for a constellation, the first such member in id order), "start epoch must be
        <= end epoch", or as ``get_sensor_access_report``.
    KeyboardInterrupt: on Ctrl-C.)";

// Adds the satellite and constellation queries to either observation class. The code is shared
// because both classes offer `origin_state()` and `elements()`; the type that `elements()` returns
// decides how the bore is read. `kind` must match `State`: the callers pass `Horizon` with
// `HorizonState` and `Topocentric` with `TopocentricState`, and nothing here checks the pairing.
template <class State>
Class<State>& add_cached_target_members(Class<State>& c, ObservationKind kind) {
  // Static, so that the `c_str()` pointers handed to `c.method` stay valid after this function
  // returns. A plain local string would be destroyed on return. Each `State` has its own pair,
  // built on the first call.
  static const std::string satellite_doc = std::string(SATELLITE_DOC) + ACCESS_ARGS + CACHED_RAISES;
  static const std::string constellation_doc = std::string(CONSTELLATION_DOC) + ACCESS_ARGS + CACHED_RAISES;
  c.method(
      "get_sensor_access_to_satellite", {"satellite", "start", "end", "constraints", arg("tracking_ephemeris", none)},
      [](const State& self, Satellite satellite, ModifiedJulianDate start, ModifiedJulianDate end,
         SensorConstraints constraints, std::optional<SharedEphemeris> tracking) {
        // No target list is built here: the satellite goes on whole, and its cached ephemeris is
        // the candidate. A missing cache comes back as an error, not as an empty report.
        return observation_access_to_satellite(self.origin_state(), bore_of(AccessBoreInput{self.elements()}, tracking),
                                               satellite, start, end, constraints);
      },
      satellite_doc.c_str(), interruptible_call);
  // The two branches differ only in the kind they pass on. The lambdas capture nothing, so the
  // run-time `kind` cannot be used inside them and is written out as a constant in each. A change
  // to the arguments or the call in one branch has to be made in the other as well.
  if (kind == ObservationKind::Horizon) {
    return c.method(
        "get_sensor_access_to_constellation",
        {"constellation", "start", "end", "constraints", arg("tracking_ephemeris", none)},
        [](const State& self, Constellation constellation, ModifiedJulianDate start, ModifiedJulianDate end,
           SensorConstraints constraints, std::optional<SharedEphemeris> tracking) {
          return observation_access_to_constellation(ObservationKind::Horizon, self.origin_state(),
                                                     bore_of(AccessBoreInput{self.elements()}, tracking), constellation,
                                                     start, end, constraints);
        },
        constellation_doc.c_str(), interruptible_call);
  }
  return c.method(
      "get_sensor_access_to_constellation",
      {"constellation", "start", "end", "constraints", arg("tracking_ephemeris", none)},
      [](const State& self, Constellation constellation, ModifiedJulianDate start, ModifiedJulianDate end,
         SensorConstraints constraints, std::optional<SharedEphemeris> tracking) {
        return observation_access_to_constellation(ObservationKind::Topocentric, self.origin_state(),
                                                   bore_of(AccessBoreInput{self.elements()}, tracking), constellation,
                                                   start, end, constraints);
      },
      constellation_doc.c_str(), interruptible_call);
}

}  // namespace

// Adds three methods to `HorizonState`: the report over given candidates here, then the two
// cached-target queries through the shared template. It returns the same `c`, so the caller can go
// on chaining.
Class<HorizonState>& add_horizon_state_access_members(Class<HorizonState>& c) {
  // The first literal is wrapped in `std::string` because two raw literals cannot be joined with
  // `+`. The string is static for the same reason as the docs of the cached-target methods.
  static const std::string doc =
      std::string(
          R"(The windows in which a sensor at this observer, pointed along the stored direction, sees each candidate.

The observer is held fixed to the Earth at its position at the observation epoch and sampled
every 60 s from start to end (end the last sample). The bore is the stored azimuth and
elevation in the local horizon of each sample position, with up along the geocentric radius;
range and rates are not used. Candidates are evaluated in parallel; the result does not depend
on the number of threads. Runs without the interpreter lock.

Args:
    candidates (Sequence[Ephemeris]): The target bodies, in the order of the report.)") +
      ACCESS_ARGS + R"(
Raises:
    ValueError: "start epoch must be <= end epoch", a frame-conversion failure of the observer,
        or a failed sampling of the span.
    KeyboardInterrupt: on Ctrl-C.)";
  // Equal start and end are accepted, as only a start after the end is refused. The end is sampled
  // even when it is off the 60 s grid: a span of 150 s is sampled at 0, 60, 120 and 150 s.
  c.method(
      "get_sensor_access_report", {"candidates", "start", "end", "constraints", arg("tracking_ephemeris", none)},
      [](const HorizonState& self, std::vector<SharedEphemeris> candidates, ModifiedJulianDate start,
         ModifiedJulianDate end, SensorConstraints constraints, std::optional<SharedEphemeris> tracking) {
        // `elements()` supplies the azimuth and elevation here, so the bore turns with the local
        // horizon of the Earth-fixed observer. With a tracking ephemeris these angles are ignored.
        return run_query(self.origin_state(), candidates, start, end, constraints, AccessBoreInput{self.elements()},
                         tracking);
      },
      doc.c_str(), interruptible_call);
  return add_cached_target_members(c, ObservationKind::Horizon);
}

// The counterpart for `TopocentricState`, with the same three method names and arguments. The
// difference lies in the bore: right ascension and declination give a direction fixed in TEME, so
// it does not turn with the Earth while the observer does.
Class<TopocentricState>& add_topocentric_state_access_members(Class<TopocentricState>& c) {
  static const std::string doc =
      std::string(
          R"(The windows in which a sensor at this observer, pointed along the stored direction, sees each candidate.

The observer is held fixed to the Earth at its position at the observation epoch and sampled
every 60 s from start to end (end the last sample). The bore is the unit vector of the stored
right ascension and declination, taken as a TEME direction whatever the state's frame.
Candidates are evaluated in parallel; the result does not depend on the number of threads.
Runs without the interpreter lock.

Args:
    candidates (Sequence[Ephemeris]): The target bodies, in the order of the report.)") +
      ACCESS_ARGS + R"(
Raises:
    ValueError: "start epoch must be <= end epoch", a frame-conversion failure of the observer,
        "inertial bore requires right_ascension and declination" (without a tracking
        ephemeris), or a failed sampling of the span.
    KeyboardInterrupt: on Ctrl-C.)";
  c.method(
      "get_sensor_access_report", {"candidates", "start", "end", "constraints", arg("tracking_ephemeris", none)},
      [](const TopocentricState& self, std::vector<SharedEphemeris> candidates, ModifiedJulianDate start,
         ModifiedJulianDate end, SensorConstraints constraints, std::optional<SharedEphemeris> tracking) {
        // The same call as for the horizon class, but `elements()` has another type and so selects
        // the inertial bore. Right ascension and declination have to be set unless `tracking` is
        // given, since only then is the stored direction left unread.
        return run_query(self.origin_state(), candidates, start, end, constraints, AccessBoreInput{self.elements()},
                         tracking);
      },
      doc.c_str(), interruptible_call);
  return add_cached_target_members(c, ObservationKind::Topocentric);
}

// Works at one instant and against a cone, where the access reports search a time range under
// sensor constraints. The site is a `GeodeticPosition` and carries no observation, so the
// direction comes in as an argument and there is no tracking option.
Class<GeodeticPosition>& add_geodetic_field_of_view_members(Class<GeodeticPosition>& c) {
  return c.method(
      "get_field_of_view_report", {"epoch", "sensor_direction", "angular_threshold", "sats", "reference_frame"},
      [](const GeodeticPosition& site, ModifiedJulianDate epoch, TopocentricElements sensor_direction,
         double angular_threshold, const Constellation& sats, ReferenceFrame reference_frame) {
        // The limit is inclusive: with a threshold of 0.1 rad, a member 0.05 rad off the bore is
        // inside and one 0.11 rad off is not. The one `reference_frame` applies to site, bore and
        // results alike, so the bore angles must already be given in it.
        return field_of_view_report(site, epoch, sensor_direction, angular_threshold, sats, reference_frame);
      },
      R"(The members of a constellation within a cone around a direction from this site at one epoch.

The site is taken at rest in ITRF and expressed in ``reference_frame``; each member's state
comes from its cache when the cache holds the epoch, otherwise from a propagation of a copy (the
constellation is not changed). A member is inside when the angle between the bore and its line
of sight is at most the threshold; a NaN angle or threshold admits nothing. Runs without the
interpreter lock.

Args:
    epoch (ModifiedJulianDate): The instant.
    sensor_direction (TopocentricElements): The bore; its ``right_ascension`` and
        ``declination`` must be set (in ``reference_frame``).
    angular_threshold (float): Cone half-angle [rad].
    sats (Constellation): The members to test.
    reference_frame (ReferenceFrame): Frame of the site position, the bore and the directions.

Returns:
    FieldOfViewReport: The members inside, in ascending id order, each with range, right
    ascension in (-pi, pi], declination and, when both states carry a velocity, range rate.

Raises:
    ValueError: "sensor direction requires right ascension and declination", a frame
        conversion of the site, or the first member's propagation failure.
    KeyboardInterrupt: on Ctrl-C.)",
      interruptible_call);
}

}  // namespace nv::py
