// The mission effects of sensor scheduling, and the sensor platform that names a sensor's host.
#include "bindings/bodies/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"
#include "bindings/time/classes.hpp"

// Binds the two scheduling types that carry data: the mission effect, which says what an
// observation should achieve, and the sensor platform, which says where a sensor is mounted. An
// effect is made by one of its factories or taken as the ready Identification attribute, and its
// goals are read back through getters that give None when the member has no such goal. A platform
// is made from a ground station or a satellite, keeps its own copy and hands out further copies.
// The two differ in equality: effects compare by member and goals, platforms by identity.
NV_PY_CLASS(nv::SDAMissionEffect, "SDAMissionEffect", "enums") {
  using namespace enums;
  using T = SDAMissionEffect;
  // The getters belong to the whole class, not to one member, so a caller can ask any effect for
  // any goal and must expect None. With Custody(5.0, 0.001), a bound of 5 km and 1 m/s,
  // get_max_position_error gives 5.0, get_maneuver_delta_v_bound gives 0.001 and get_window gives
  // None. Test for None explicitly: a maneuver bound of 0 is a valid goal, yet it is false in a
  // Python condition. Two getters are easily confused: get_dwell_duration serves ThreatAssessment,
  // while get_duration serves OutcomeAssessment. Since get_name is switched off, label is the
  // method that gives the member name.
  return option_class<T>(R"(The space-domain-awareness effect an operator asks the scheduler to achieve.

Where a [`SensorTaskType`][norvane.enums.SensorTaskType] names a collection mechanic, an effect
names the mission intent; the scheduler lowers it into concrete collection tasks. The factories
store their goals unchanged; the effect requests that carry an effect validate them. Two effects
are equal when they are the same member with equal goals.

Members:
    Identification: Confirm which catalogued object a track corresponds to.
    Custody(max_position_error, maneuver_delta_v_bound): Keep the propagated position error bounded.
    Characterization(required_arc): Collect a measurement arc long enough to characterise the object.
    ThreatAssessment(revisit_interval, dwell_duration): A sustained dwell with repeated confirmation looks.
    OutcomeAssessment(window, duration): Search around the predicted pass, then dwell on what is found.
    Discrimination(minimum_separation): Angularly separate two closely spaced objects.
    ChangeDetection(revisit_interval): Observe again at a cadence to detect a change of state.)",
                         Style{.get_name = false})
      .class_attribute("Identification", [] { return T::identification(); })
      .staticmethod<&T::custody>("Custody", {"max_position_error", "maneuver_delta_v_bound"},
                                 R"(Keep the orbit-state error of a tracked object bounded.

Args:
    max_position_error (float): Largest tolerated propagated position error before the object
        must be observed again [km].
    maneuver_delta_v_bound (float): Along-track velocity change the object may spend between
        looks; 0 keeps only the covariance growth [km/s].

Returns:
    SDAMissionEffect: The ``Custody`` effect.)")
      .staticmethod<&T::characterization>("Characterization", {"required_arc"},
                                          R"(Collect a measurement arc of a given length.

Args:
    required_arc (TimeSpan): Total length of the dwells.

Returns:
    SDAMissionEffect: The ``Characterization`` effect.)")
      .staticmethod<&T::threat_assessment>("ThreatAssessment", {"revisit_interval", "dwell_duration"},
                                           R"(Assess whether a tracked object poses a threat.

Args:
    revisit_interval (TimeSpan): Cadence of the confirmation looks.
    dwell_duration (TimeSpan): Length of the sustained dwell.

Returns:
    SDAMissionEffect: The ``ThreatAssessment`` effect.)")
      .staticmethod<&T::outcome_assessment>("OutcomeAssessment", {"window", "duration"},
                                            R"(Assess the outcome of an event.

Args:
    window (TimeSpan): Half-width of the along-track search on each side of the predicted pass.
    duration (TimeSpan): Length of the dwell on what is found.

Returns:
    SDAMissionEffect: The ``OutcomeAssessment`` effect.)")
      .staticmethod<&T::discrimination>("Discrimination", {"minimum_separation"},
                                        R"(Angularly separate two closely spaced objects.

Args:
    minimum_separation (float): Physical separation of the pair, not the on-sky angle [km].

Returns:
    SDAMissionEffect: The ``Discrimination`` effect.)")
      .staticmethod<&T::change_detection>("ChangeDetection", {"revisit_interval"},
                                          R"(Detect a change of the object's state.

Args:
    revisit_interval (TimeSpan): Cadence of the repeated looks.

Returns:
    SDAMissionEffect: The ``ChangeDetection`` effect.)")
      .method(
          "label", {}, [](const T& effect) { return std::string(effect.name()); },
          R"(The member name; two effects of one member with different goals share it.

Returns:
    str: The member name, such as ``"Custody"``.)")
      .method<&T::max_position_error>("get_max_position_error", {}, R"(The position-error bound of ``Custody``.

Returns:
    float | None: The bound [km], else None.)")
      .method<&T::maneuver_delta_v_bound>("get_maneuver_delta_v_bound", {}, R"(The maneuver bound of ``Custody``.

Returns:
    float | None: The bound [km/s], else None.)")
      .method<&T::required_arc>("get_required_arc", {}, R"(The arc of ``Characterization``.

Returns:
    TimeSpan | None: The arc, else None.)")
      .method<&T::revisit_interval>("get_revisit_interval", {},
                                    R"(The cadence of ``ThreatAssessment`` or ``ChangeDetection``.

Returns:
    TimeSpan | None: The cadence, else None.)")
      .method<&T::dwell_duration>("get_dwell_duration", {}, R"(The dwell of ``ThreatAssessment``.

Returns:
    TimeSpan | None: The dwell, else None.)")
      .method<&T::window>("get_window", {}, R"(The search half-width of ``OutcomeAssessment``.

Returns:
    TimeSpan | None: The half-width, else None.)")
      .method<&T::duration>("get_duration", {}, R"(The dwell of ``OutcomeAssessment``.

Returns:
    TimeSpan | None: The dwell, else None.)")
      .method<&T::minimum_separation>("get_minimum_separation", {}, R"(The separation of ``Discrimination``.

Returns:
    float | None: The separation [km], else None.)");
}

// No comparison, hash or docstring of its own: platforms compare and hash by identity.
NV_PY_CLASS(nv::SensorPlatform, "SensorPlatform", "enums") {
  using T = SensorPlatform;
  // This chain starts from Class rather than option_class, so the code, name, text and repr
  // methods are all attached by hand. The host accessors return pointers that are null for the
  // other kind of host; the two predicates test just that, and the two getters test it before
  // dereferencing. The getters name std::optional explicitly because a station or satellite and
  // std::nullopt have no common type for the conditional operator. A station is copied by its
  // constructor and a satellite through clone(), so editing a returned host leaves the platform
  // unchanged. The repr shows only the kind, so platforms on different stations print alike.
  return Class<T>("")
      .staticmethod(
          "GroundStation", {"station"}, [](const GroundStation& station) { return T::ground_station(station); },
          R"(A platform holding a copy of a ground station.

Args:
    station (GroundStation): The station, copied now.

Returns:
    SensorPlatform: The ``GroundStation`` platform.)")
      .staticmethod(
          "ObserverSatellite", {"satellite"},
          [](const Satellite& satellite) { return T::observer_satellite(satellite); },
          R"(A platform holding a copy of an observer satellite.

Args:
    satellite (Satellite): The satellite, copied now.

Returns:
    SensorPlatform: The ``ObserverSatellite`` platform.)")
      .method<&T::value>("get_value", {}, R"(The member's code.

Returns:
    int: GroundStation 0, ObserverSatellite 1.)")
      .method(
          "get_name", {}, [](const T& p) { return std::string(p.name()); }, R"(The member's name.

Returns:
    str: ``"GroundStation"`` or ``"ObserverSatellite"``.)")
      .method(
          "is_ground_station", {}, [](const T& p) { return p.station() != nullptr; },
          R"(Whether the host is a ground station.

Returns:
    bool: True for ``GroundStation``.)")
      .method(
          "is_observer_satellite", {}, [](const T& p) { return p.satellite() != nullptr; },
          R"(Whether the host is an observer satellite.

Returns:
    bool: True for ``ObserverSatellite``.)")
      .method(
          "get_ground_station", {},
          [](const T& p) { return p.station() ? std::optional<GroundStation>(*p.station()) : std::nullopt; },
          R"(A copy of the embedded ground station.

Returns:
    GroundStation | None: The station, or None for an ``ObserverSatellite``.)")
      .method(
          "get_observer_satellite", {},
          [](const T& p) { return p.satellite() ? std::optional<Satellite>(p.satellite()->clone()) : std::nullopt; },
          R"(A copy of the embedded observer satellite.

Returns:
    Satellite | None: The satellite, or None for a ``GroundStation``.)")
      .str([](const T& p) { return std::string(p.name()); })
      .repr([](const T& p) { return fmt::format("SensorPlatform('{}')", p.name()); });
}
