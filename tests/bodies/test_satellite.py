"""The Satellite record through its Python class: construction, properties and copies, and the
state dispatch (cache, then SGP4/SDP4, then PPT3, then the Cartesian state) against python-sgp4."""

import inspect
import math
import random

import pytest

from norvane.bodies import Satellite
from norvane.elements import TLE, CartesianState, CartesianVector, Ephemeris
from norvane.enums import PerformancePriority, ReferenceFrame, TimeSystem
from norvane.propagation import PPT3, SGP4
from norvane.time import ModifiedJulianDate, TimeSpan
from support import sgp4_cases
from support.satellite_cases import NEAR, element_set, leo_state

NEAR_ID = str(NEAR.satellite_number)
# Inside the fixture Earth-orientation tables.
FRAME_EPOCH = ModifiedJulianDate(57750, 0, TimeSystem.UTC)


def state_tuple(state):
    return tuple(state.position) + tuple(state.velocity)


# ---- the dispatch against python-sgp4 ------------------------------------------------------


@pytest.mark.parametrize(
    "index", range(len(sgp4_cases.SETS)), ids=[f"{s[0][2:7].strip()}-{i}" for i, s in enumerate(sgp4_cases.SETS)]
)
def test_verification_set_through_a_satellite_matches_python_sgp4(index):
    """Every epoch of the verification grid to 1e-6 km and 1e-9 km/s; a set that fails fails with
    the satellite-context text, and a set SGP4 refuses leaves a satellite without a propagator
    whose queries report that refusal."""
    line1, line2, grid = sgp4_cases.SETS[index]
    tle = TLE(line1, line2)
    satellite = Satellite.from_tle(tle)
    satnum = int(line1[2:7])
    oracle = sgp4_cases.oracle(line1, line2)
    expected = sgp4_cases.EXPECTED_FAILURES.get(satnum)
    for minutes in grid:
        epoch = tle.epoch + TimeSpan.from_minutes(minutes)
        if expected is not None and minutes == expected[0]:
            with pytest.raises(ValueError) as raised:
                satellite.get_state_at_epoch(epoch)
            if expected[0] == 0.0:
                assert (
                    str(raised.value)
                    == f"Satellite {satellite.id} could not initialise its SGP4 propagator: {expected[2]}"
                )
            else:
                assert (
                    str(raised.value)
                    == f"Satellite {satellite.id} SGP4 propagation {expected[2]} when propagated to {epoch}"
                )
            return
        error, r, v = oracle.sgp4_tsince(minutes)
        assert error == 0, minutes
        state = satellite.get_state_at_epoch(epoch)
        assert state.reference_frame == ReferenceFrame.TEME and state.epoch == epoch
        ours = state_tuple(state)
        assert max(abs(a - b) for a, b in zip(ours[:3], r)) <= 1e-6, minutes
        assert max(abs(a - b) for a, b in zip(ours[3:], v)) <= 1e-9, minutes
    assert expected is None or expected[0] > grid[-1]


# ---- source order ----------------------------------------------------------------------------


def cache_over(epochs, offset_km=100.0):
    """An ephemeris whose knots sit `offset_km` off the SGP4 states, so its answers are recognisable."""
    states = []
    for epoch in epochs:
        state = SGP4(NEAR).get_state_at_epoch(epoch)
        p = state.position
        states.append(
            CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(p.x + offset_km, p.y, p.z), state.velocity)
        )
    return Ephemeris.from_teme_states("cache", states)


def test_the_cache_answers_before_sgp4_only_where_it_brackets_the_epoch():
    t0 = NEAR.epoch
    t1 = t0 + TimeSpan.from_minutes(10)
    satellite = Satellite.from_tle(NEAR).with_ephemeris(cache_over([t0, t0 + TimeSpan.from_minutes(5), t1]))
    sgp4 = SGP4(NEAR)
    for epoch in (t0, t1):
        assert satellite.get_state_at_epoch(epoch).position.x == pytest.approx(
            sgp4.get_state_at_epoch(epoch).position.x + 100.0, abs=1e-9
        )
    after = t1 + TimeSpan(0, 1)
    assert state_tuple(satellite.get_state_at_epoch(after)) == state_tuple(sgp4.get_state_at_epoch(after))
    # Without the element set nothing answers outside the cache.
    satellite = Satellite().with_id(NEAR_ID).with_ephemeris(satellite.ephemeris)
    assert satellite.get_state_at_epoch(t1).position.x == pytest.approx(
        sgp4.get_state_at_epoch(t1).position.x + 100.0, abs=1e-9
    )
    with pytest.raises(ValueError, match=f"^Satellite {NEAR_ID} has neither a TLE nor a Cartesian state$"):
        satellite.get_state_at_epoch(after)


def test_a_cache_in_another_time_system_is_tested_as_the_same_instant():
    """Coverage compares the epoch with the cache's span as the same instant: a TAI query whose
    numbers fall inside the UTC knots but whose instant lies before them goes to SGP4, and one
    whose numbers pass the last knot but whose instant lies before it is answered by the cache."""
    t0 = NEAR.epoch
    t1 = t0 + TimeSpan.from_minutes(10)
    satellite = Satellite.from_tle(NEAR).with_ephemeris(cache_over([t0, t0 + TimeSpan.from_minutes(5), t1]))
    sgp4 = SGP4(NEAR)
    before = (t0 - TimeSpan.from_seconds(10)).to_system(TimeSystem.TAI)
    assert ModifiedJulianDate(before.days, before.nanoseconds, TimeSystem.UTC) > t0
    assert state_tuple(satellite.get_state_at_epoch(before)) == state_tuple(sgp4.get_state_at_epoch(before))
    inside = (t1 - TimeSpan.from_seconds(10)).to_system(TimeSystem.TAI)
    assert ModifiedJulianDate(inside.days, inside.nanoseconds, TimeSystem.UTC) > t1
    assert satellite.get_state_at_epoch(inside).position.x == pytest.approx(
        sgp4.get_state_at_epoch(inside).position.x + 100.0, abs=0.05
    )


def test_sgp4_answers_before_a_cartesian_state_set_beside_it():
    satellite = Satellite.from_tle(NEAR)
    epoch = NEAR.epoch + TimeSpan.from_minutes(30)
    satellite.cartesian_state = leo_state(NEAR.epoch)
    assert state_tuple(satellite.get_state_at_epoch(epoch)) == state_tuple(SGP4(NEAR).get_state_at_epoch(epoch))
    # Clearing the element set clears the Cartesian state with it.
    satellite.tle = None
    assert satellite.cartesian_state is None
    with pytest.raises(ValueError, match="has neither a TLE nor a Cartesian state"):
        satellite.get_state_at_epoch(epoch)


def test_a_type_3_element_set_propagates_with_ppt3():
    tle = TLE(sgp4_cases.with_type(sgp4_cases.NEAR[0], 3), sgp4_cases.NEAR[1])
    satellite = Satellite.from_tle(tle)
    epoch = tle.epoch + TimeSpan.from_minutes(720)
    assert state_tuple(satellite.get_state_at_epoch(epoch)) == state_tuple(PPT3(tle).get_state_at_epoch(epoch))


def test_a_ppt3_decay_names_ppt3_the_satellite_and_the_epoch():
    line1, line2 = next((l1, l2) for l1, l2, _ in sgp4_cases.SETS if int(l1[2:7]) == sgp4_cases.DECAYS)
    tle = TLE(sgp4_cases.with_type(line1, 3), line2)
    satellite = Satellite.from_tle(tle).with_id("reentry")
    epoch = tle.epoch + TimeSpan.from_minutes(60)
    with pytest.raises(
        ValueError,
        match=r"^Satellite reentry PPT3 propagation produced a decayed state with radius "
        r"below one Earth radius when propagated to ",
    ):
        satellite.get_state_at_epoch(epoch)
    # The window walk answers its grid from PPT3 directly and words the decay the same way.
    with pytest.raises(ValueError, match=r"^Satellite reentry PPT3 propagation produced a decayed state "):
        satellite.cache_ephemeris(tle.epoch, epoch, TimeSpan.from_minutes(5))


def test_the_result_is_converted_to_the_requested_frame():
    satellite = Satellite().with_ephemeris(Ephemeris("cache", leo_state(FRAME_EPOCH)))
    epoch = FRAME_EPOCH
    teme = satellite.get_state_at_epoch(epoch, None)
    for frame in (ReferenceFrame.J2000, ReferenceFrame.ITRF):
        converted = satellite.get_state_at_epoch(epoch=epoch, reference_frame=frame)
        expected = teme.to_reference_frame(frame, PerformancePriority.Balanced)
        assert converted.reference_frame == frame and state_tuple(converted) == state_tuple(expected)


def test_a_cartesian_state_alone_goes_to_the_integrator_whose_errors_pass_unchanged():
    position_only = CartesianState(NEAR.epoch, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), None)
    satellite = Satellite().with_id("kepler").with_cartesian_state(position_only)
    with pytest.raises(ValueError, match="^Propagation requires a velocity state$"):
        satellite.get_state_at_epoch(NEAR.epoch + TimeSpan.from_seconds(60.0))


def test_argument_types_are_named():
    satellite = Satellite.from_tle(NEAR)
    with pytest.raises(TypeError, match="epoch"):
        satellite.get_state_at_epoch(1.0)
    with pytest.raises(TypeError, match="reference_frame"):
        satellite.get_state_at_epoch(NEAR.epoch, "TEME")


# ---- record, properties and copies -------------------------------------------------------------


def test_a_new_satellite_has_the_defaults_and_no_source():
    s = Satellite()
    assert str(inspect.signature(Satellite)) == "()"
    assert s.id == "" and s.name is None and s.tle is None and s.cartesian_state is None
    for name in (
        "period",
        "apoapsis",
        "periapsis",
        "keplerian_state",
        "geodetic_position",
        "ephemeris",
        "ephemeris_positions",
        "ephemeris_velocities",
        "ephemeris_epochs",
        "norad_id",
    ):
        assert getattr(s, name) is None, name
    assert (s.drag_area, s.drag_coefficient, s.srp_area, s.srp_coefficient, s.mass) == (10.0, 2.2, 10.0, 1.2, 1000.0)
    assert (s.dry_mass, s.wet_mass) == (0.0, 1000.0)
    with pytest.raises(ValueError) as raised:
        s.get_state_at_epoch(NEAR.epoch)
    assert str(raised.value) == "Satellite  has neither a TLE nor a Cartesian state"
    with pytest.raises(TypeError):
        Satellite(NEAR)


@pytest.mark.parametrize(
    "name, expected_id, expected_name",
    [
        ("ISS (ZARYA)", "ISS (ZARYA)", "ISS (ZARYA)"),
        ("  padded ", "  padded ", "  padded "),
        ("   ", "5", "   "),
        (None, "5", None),
    ],
)
def test_from_tle_takes_the_id_from_a_name_that_is_not_blank(name, expected_id, expected_name):
    satellite = Satellite.from_tle(TLE(*sgp4_cases.NEAR, name=name) if name is not None else NEAR)
    assert (satellite.id, satellite.name, satellite.norad_id) == (expected_id, expected_name, 5)


def test_derived_views_of_a_tle_satellite():
    s = Satellite.from_tle(NEAR)
    a, e = NEAR.semi_major_axis, NEAR.eccentricity
    assert s.apoapsis == pytest.approx(a * (1 + e), rel=1e-15) and s.periapsis == pytest.approx(a * (1 - e), rel=1e-15)
    assert s.period == pytest.approx(2 * math.pi * math.sqrt(a**3 / 398600.8), rel=1e-12)
    kep = s.keplerian_state
    assert kep.keplerian_elements.semi_major_axis == a and kep.epoch == NEAR.epoch


def test_derived_views_of_a_cartesian_satellite():
    state = leo_state(NEAR.epoch)
    s = Satellite().with_cartesian_state(state)
    assert s.apoapsis is None and s.periapsis is None
    assert s.period == pytest.approx(state.get_period(398600.4415), rel=1e-6)
    assert s.keplerian_state.keplerian_elements.eccentricity == pytest.approx(
        state.to_keplerian(398600.4415).eccentricity, rel=1e-9
    )
    # The geodetic view needs Earth orientation at the state's epoch.
    s.cartesian_state = leo_state(FRAME_EPOCH)
    assert s.geodetic_position.altitude == pytest.approx(7000.0 - 6378.137, abs=30.0)
    # A position-only state has no elements: the view raises, the period is None.
    s.cartesian_state = CartesianState(NEAR.epoch, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), None)
    assert s.period is None
    with pytest.raises(ValueError):
        s.keplerian_state


def test_an_osculating_element_set_becomes_the_cartesian_state_and_physical_properties():
    tle = TLE(sgp4_cases.OSCULATING_LINE1, sgp4_cases.NEAR[1])
    s = Satellite.from_tle(tle)
    assert s.cartesian_state is not None and s.cartesian_state.epoch == tle.epoch
    assert (s.mass, s.drag_area, s.srp_area) == (1.0, 1.0, 1.0)
    assert s.drag_coefficient == max(tle.b_term, 0.0)
    assert s.srp_coefficient == max(tle.agom, 0.0)


def test_setters_take_their_types_and_refuse_deletion():
    s = Satellite()
    s.id, s.name, s.norad_id = "a", "b", 4294967295
    s.dry_mass, s.mass, s.drag_area, s.drag_coefficient, s.srp_area, s.srp_coefficient = 1, 2, 3, 4, 5, 6
    assert (s.id, s.name, s.norad_id, s.dry_mass, s.mass) == ("a", "b", 4294967295, 1.0, 2.0)
    assert (s.drag_area, s.drag_coefficient, s.srp_area, s.srp_coefficient) == (3.0, 4.0, 5.0, 6.0)
    assert s.wet_mass == 2.0
    for value in (-1, 4294967296):
        with pytest.raises(OverflowError):
            s.norad_id = value
    s.norad_id = None
    assert s.norad_id is None
    for prop, value, argument in [
        ("mass", None, "mass"),
        ("dry_mass", "x", "mass"),
        ("drag_area", None, "area"),
        ("srp_coefficient", None, "coefficient"),
        ("id", 3, "id"),
        ("cartesian_state", 3, "state"),
        ("tle", 3, "tle"),
        ("ephemeris", 3, "ephemeris"),
    ]:
        with pytest.raises(TypeError, match=f"'{argument}'"):
            setattr(s, prop, value)
    for prop in ("mass", "id", "tle", "ephemeris"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(s, prop)


@pytest.mark.parametrize(
    "mass, shown",
    [(0.0, "0"), (-0.0, "-0"), (-1.0, "-1"), (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf")],
)
def test_a_mass_drag_and_radiation_pressure_cannot_divide_by_is_refused(mass, shown):
    """Every satellite flies with drag and radiation pressure on: such a mass would make them
    vanish (inf), blow up (0) or push the wrong way (negative)."""
    s = Satellite()
    s.mass = 250.0
    with pytest.raises(ValueError) as raised:
        s.mass = mass
    assert (
        str(raised.value) == f"mass must be finite and positive where drag or radiation pressure is on, got {shown} kg"
    )
    assert s.mass == 250.0
    s.mass = 5e-324  # the smallest positive mass is a mass
    assert s.mass == 5e-324


NON_NEGATIVE = [("dry_mass", "kg"), ("drag_area", "m^2"), ("drag_coefficient", ""), ("srp_area", "m^2"),
                ("srp_coefficient", "")]  # fmt: skip


@pytest.mark.parametrize("prop, unit", NON_NEGATIVE)
@pytest.mark.parametrize(
    "value, shown",
    [(-1.0, "-1"), (-1e-9, "-0.000000001"), (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf")],
    ids=["-1", "-tiny", "nan", "inf", "-inf"],
)  # fmt: skip
def test_areas_coefficients_and_dry_mass_no_body_can_have_are_refused(prop, unit, value, shown):
    """-1.0 and NaN were taken and then flew as NaN states or drag that pushes forward."""
    s = Satellite.from_tle(NEAR)
    setattr(s, prop, 3.5)
    text = f"{prop} must be finite and non-negative; got {shown}{' ' + unit if unit else ''}"
    with pytest.raises(ValueError) as raised:
        setattr(s, prop, value)
    assert str(raised.value) == text
    assert getattr(s, prop) == 3.5
    # Zero is "none": no dry mass given, no drag, no radiation pressure (an osculating set
    # without terms gives zero coefficients).
    setattr(s, prop, 0.0)
    assert getattr(s, prop) == 0.0
    if prop == "dry_mass":
        with pytest.raises(ValueError) as raised:
            s.with_dry_mass(value)
        assert str(raised.value) == text
        assert s.with_dry_mass(12.0).dry_mass == 12.0 and s.dry_mass == 0.0


def test_refused_properties_never_reach_a_flight():
    s = Satellite.from_tle(NEAR)
    epoch = NEAR.epoch + TimeSpan.from_minutes(30)
    state = s.get_state_at_epoch(epoch)
    for prop in ("mass", "drag_area", "drag_coefficient", "srp_area", "srp_coefficient", "dry_mass"):
        with pytest.raises(ValueError):
            setattr(s, prop, float("nan"))
    again = s.get_state_at_epoch(epoch)
    assert tuple(again.position) == tuple(state.position) and all(math.isfinite(c) for c in tuple(again.velocity))
    assert (s.mass, s.drag_area, s.drag_coefficient, s.srp_area, s.srp_coefficient) == (1000.0, 10.0, 2.2, 10.0, 1.2)


def test_norad_id_falls_back_to_the_element_set():
    s = Satellite.from_tle(NEAR)
    s.norad_id = 42
    assert s.norad_id == 42
    s.norad_id = None
    assert s.norad_id == 5


def test_tle_getter_returns_a_copy():
    s = Satellite()
    s.tle = NEAR
    first = s.tle
    assert first is not s.tle and first.satellite_number == 5
    assert s.get_state_at_epoch(NEAR.epoch) is not None


def test_ephemeris_objects_share_one_table_until_written():
    epoch = NEAR.epoch
    s = Satellite()
    s.ephemeris = Ephemeris("cache", leo_state(epoch))
    one, two = s.ephemeris, s.ephemeris
    assert one is not two
    one.add_state(leo_state(epoch + TimeSpan.from_minutes(1)))
    assert (one.number_of_states, two.number_of_states, len(s.ephemeris_epochs)) == (2, 1, 1)
    s.ephemeris = one
    s.ephemeris.add_state(
        CartesianState(epoch + TimeSpan.from_minutes(2), ReferenceFrame.TEME, CartesianVector(7000.0, 1.0, 0.0), None)
    )
    assert one.number_of_states == 2
    # A state added through the satellite's ephemeris object changes that object, not the cache.
    assert len(s.ephemeris_positions) == 6
    positions, velocities = s.ephemeris_positions, s.ephemeris_velocities
    assert len(positions) == len(velocities) == 6
    s.ephemeris = None
    assert s.ephemeris is None and s.ephemeris_velocities is None


def test_ephemeris_velocities_are_nan_for_a_state_without_velocity():
    epoch = NEAR.epoch
    no_velocity = CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), None)
    s = Satellite().with_ephemeris(Ephemeris("cache", no_velocity))
    assert s.ephemeris_positions == [7000.0, 0.0, 0.0]
    assert all(math.isnan(v) for v in s.ephemeris_velocities)
    assert s.ephemeris_epochs == [epoch]


def test_copy_builders_leave_the_original_unchanged():
    s = Satellite.from_tle(NEAR)
    cache = Ephemeris("cache", leo_state(NEAR.epoch))
    cases = [
        (s.with_id("x"), "id", "x"),
        (s.with_name(None), "name", None),
        (s.with_dry_mass(12.5), "dry_mass", 12.5),
    ]
    for copy, name, value in cases:
        assert getattr(copy, name) == value and copy is not s
    assert (s.id, s.name, s.dry_mass) == (NEAR_ID, None, 0.0)
    moved = s.with_cartesian_state(leo_state(NEAR.epoch))
    assert moved.tle is None and moved.cartesian_state is not None and s.cartesian_state is None
    cached = s.with_ephemeris(cache)
    assert cached.ephemeris.number_of_states == 1 and s.ephemeris is None
    assert cached.clear_ephemeris_cache().ephemeris is None and cached.ephemeris is not None
    # A new element set drops the cache.
    other = TLE(sgp4_cases.DEEP_RESONANT[0], sgp4_cases.DEEP_RESONANT[1])
    retargeted = cached.with_tle(other)
    assert retargeted.ephemeris is None and retargeted.tle.satellite_number == 9880 and cached.tle.satellite_number == 5


def test_the_tle_setter_replaces_the_sources():
    s = Satellite().with_cartesian_state(leo_state(NEAR.epoch))
    s.tle = NEAR
    assert s.cartesian_state is None and s.tle.satellite_number == 5
    epoch = NEAR.epoch + TimeSpan.from_minutes(10)
    assert state_tuple(s.get_state_at_epoch(epoch)) == state_tuple(SGP4(NEAR).get_state_at_epoch(epoch))


# ---- element-set dictionaries --------------------------------------------------------------------


def test_a_mean_element_set_dictionary_propagates_like_its_element_set():
    s = Satellite.from_velda_elset(element_set())
    assert (s.id, s.name, s.norad_id, s.tle.satellite_number, s.tle.ephemeris_type) == (
        "sat-5",
        "VANGUARD",
        99999,
        99999,
        0,
    )
    assert (s.mass, s.drag_area, s.srp_area, s.dry_mass) == (1.0, 1.0, 1.0, 1.0)
    assert s.drag_coefficient == pytest.approx(12.741621 * 0.28098e-4, rel=1e-15) and s.srp_coefficient == 0.02
    assert len(s.tle.id) == 36 and s.tle.id[14] == "4"
    epoch = s.tle.epoch + TimeSpan.from_minutes(360)
    reference = SGP4(NEAR).get_state_at_epoch(NEAR.epoch + TimeSpan.from_minutes(360))
    assert math.dist(tuple(s.get_state_at_epoch(epoch).position), tuple(reference.position)) < 1e-3
    brouwer = Satellite.from_velda_elset(element_set(type="SGP4 with Brouwer mean motion"))
    assert brouwer.tle.ephemeris_type == 2


@pytest.mark.parametrize("kind", ["osculating", "SGP4 with Kozai mean motion ", "SGP4-XP with Brouwer mean motion"])
def test_other_types_take_the_ballistic_coefficient(kind):
    s = Satellite.from_velda_elset(element_set(type=kind))
    assert s.drag_coefficient == 0.5
    if kind == "SGP4-XP with Brouwer mean motion":
        assert s.tle.ephemeris_type == 4 and s.tle.agom == 0.02
    else:
        # The comparison is exact: a trailing blank makes the set osculating.
        assert s.tle is None and s.cartesian_state.reference_frame == ReferenceFrame.TEME
        assert s.keplerian_state.keplerian_elements.eccentricity == pytest.approx(0.1859667, rel=1e-9)


def test_element_set_dictionary_errors():
    with pytest.raises(KeyError, match="'id'"):
        Satellite.from_velda_elset({})
    with pytest.raises(TypeError, match="payload"):
        Satellite.from_velda_elset([])
    payload = element_set()
    del payload["b_star"], payload["srp_coefficient"]
    with pytest.raises(KeyError, match="'b_star'"):
        Satellite.from_velda_elset(payload)
    with pytest.raises(TypeError):
        Satellite.from_velda_elset(element_set(eccentricity="0.1"))
    with pytest.raises(ValueError):
        Satellite.from_velda_elset(element_set(epoch="yesterday"))
    with pytest.raises(ValueError):
        Satellite.from_velda_elset(element_set(type="osculating", eccentricity=1.5))
    assert Satellite.from_velda_elset(element_set(satellite_name=None)).name is None


def test_element_set_dictionary_fuzz():
    """Random deletions, type swaps and odd values end in a satellite or a clean KeyError,
    TypeError or ValueError, and a satellite built so answers or refuses a state query cleanly."""
    rng = random.Random(20261213)
    keys = list(element_set())
    odd = [
        None,
        "",
        "x" * 200,
        "2000-13-45T99:99:99Z",
        -1e308,
        float("nan"),
        float("inf"),
        0,
        -1,
        [],
        {},
        "1e5",
        "SGP4-XP with Brouwer mean motion",
        "SGP4 with Brouwer mean motion",
        1e-300,
    ]
    for _ in range(400):
        payload = element_set()
        for _ in range(rng.randint(1, 4)):
            key = rng.choice(keys)
            if rng.random() < 0.2:
                payload.pop(key, None)
            else:
                payload[key] = rng.choice(odd)
        try:
            satellite = Satellite.from_velda_elset(payload)
        except (KeyError, TypeError, ValueError):
            continue
        try:
            satellite.get_state_at_epoch(NEAR.epoch + TimeSpan.from_minutes(rng.uniform(-1e4, 1e4)))
        except ValueError:
            pass
