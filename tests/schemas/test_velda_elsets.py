"""External element-set dictionaries into satellites (`Satellite.from_velda_elset`): the mean
theories against python-sgp4, osculating elements against a Kepler transcription, and the
conversion's edge cases."""

import math

import numpy as np
import pytest
from sgp4.api import WGS72, Satrec

from norvane.bodies import Satellite
from norvane.enums import TimeSystem
from norvane.time import TimeSpan

DEG = math.pi / 180.0
MU_WGS72 = 398600.8
MU_EGM96 = 398600.4415
KOZAI = {
    "id": "e-1",
    "satellite_id": "sat-1",
    "satellite_name": "ONE",
    "epoch": "2017-01-01T06:00:00Z",
    "type": "SGP4 with Kozai mean motion",
    "semi_major_axis": 7000.0,
    "inclination": 98.2,
    "raan": 12.0,
    "eccentricity": 0.0012,
    "argument_of_perigee": 80.0,
    "mean_anomaly": 200.0,
    "mean_motion_dot": 0.0,
    "mean_motion_dot_dot": 0.0,
    "b_star": 0.0001,
    "ballistic_coefficient": 0.5,
    "srp_coefficient": 0.02,
}


def test_kozai_sets_fly_like_sgp4init():
    s = Satellite.from_velda_elset(KOZAI)
    sat = Satrec()
    no_kozai = math.sqrt(MU_WGS72 / 7000.0**3) * 60.0
    sat.sgp4init(WGS72, "a", 99999, 57754.25 - 33281.0, 0.0001, 0.0, 0.0, 0.0012, 80.0 * DEG, 98.2 * DEG,
                 200.0 * DEG, no_kozai, 12.0 * DEG)  # fmt: skip
    for minutes in (0.0, 45.0, 360.0, 1440.0, 4000.0):
        epoch = s.tle.epoch + TimeSpan.from_minutes(minutes)
        error, r, v = sat.sgp4(2400000.5 + 57754, (360.0 + minutes) / 1440.0)
        assert error == 0
        state = s.get_state_at_epoch(epoch)
        assert np.max(np.abs(np.array(tuple(state.position)) - np.array(r))) < 1e-6


def kepler_state(a, e, i, raan, argp, m, mu):
    big_e = m
    for _ in range(50):
        big_e -= (big_e - e * math.sin(big_e) - m) / (1.0 - e * math.cos(big_e))
    nu = 2.0 * math.atan2(math.sqrt(1 + e) * math.sin(big_e / 2), math.sqrt(1 - e) * math.cos(big_e / 2))
    p = a * (1 - e * e)
    r = p / (1 + e * math.cos(nu))
    pf = np.array([r * math.cos(nu), r * math.sin(nu), 0.0])
    vf = math.sqrt(mu / p) * np.array([-math.sin(nu), e + math.cos(nu), 0.0])

    def rot3(x):
        return np.array([[math.cos(x), -math.sin(x), 0], [math.sin(x), math.cos(x), 0], [0, 0, 1]])

    def rot1(x):
        return np.array([[1, 0, 0], [0, math.cos(x), -math.sin(x)], [0, math.sin(x), math.cos(x)]])

    q = rot3(raan) @ rot1(i) @ rot3(argp)
    return q @ pf, q @ vf


def test_osculating_sets_match_a_kepler_transcription():
    payload = {**KOZAI, "type": "osculating", "eccentricity": 0.3, "semi_major_axis": 12000.0}
    s = Satellite.from_velda_elset(payload)
    assert s.tle is None
    r, v = kepler_state(12000.0, 0.3, 98.2 * DEG, 12.0 * DEG, 80.0 * DEG, 200.0 * DEG, MU_EGM96)
    state = s.cartesian_state
    assert np.max(np.abs(np.array(tuple(state.position)) - r)) < 1e-9
    assert np.max(np.abs(np.array(tuple(state.velocity)) - v)) < 1e-12
    assert s.drag_coefficient == 0.5 and (s.mass, s.drag_area, s.srp_area) == (1.0, 1.0, 1.0)


CASES = [
    (
        "kozai drag",
        {},
        lambda s: s.drag_coefficient == pytest.approx(0.0012741621, rel=1e-15) and s.tle.ephemeris_type == 0,
    ),
    (
        "kozai number and id",
        {},
        lambda s: s.tle.satellite_number == 99999 and len(s.tle.id) == 36 and s.tle.id[14] == "4",
    ),
    (
        "letter case makes it osculating",
        {"type": "SGP4 with kozai mean motion"},
        lambda s: s.tle is None and s.cartesian_state is not None,
    ),
    ("inclination in radians", {"inclination": 90.0}, lambda s: s.tle.inclination == math.pi / 2),
    ("no name", {"satellite_name": None}, lambda s: s.name is None and s.tle.name is None),
    ("name missing", {"satellite_name": ...}, lambda s: s.name is None),
    ("TAI epoch", {"epoch": "2017-01-01T06:00:00 TAI"}, lambda s: s.tle.epoch.time_system == TimeSystem.TAI),
    (
        "XP takes the ballistic term",
        {"type": "SGP4-XP with Brouwer mean motion"},
        lambda s: s.tle.ephemeris_type == 4 and s.drag_coefficient == 0.5,
    ),
]


@pytest.mark.parametrize("name, changes, check", CASES, ids=[c[0] for c in CASES])
def test_conversion_cases(name, changes, check):
    payload = {**KOZAI, **changes}
    payload = {k: v for k, v in payload.items() if v is not ...}
    assert check(Satellite.from_velda_elset(payload))


@pytest.mark.parametrize(
    "changes, error, text",
    [
        ({"type": "osculating", "eccentricity": 1.0}, ValueError, r"^eccentricity must be in \[0,1\)$"),
        ({"type": "osculating", "semi_major_axis": 0.0}, ValueError, "^semi-major axis must be positive$"),
        ({"type": "osculating", "b_star": ...}, KeyError, "b_star"),
        ({"epoch": "soon", "type": 5}, TypeError, "int"),
        ({"epoch": "soon", "type": "osculating", "eccentricity": 2.0}, ValueError, "soon|epoch|parse"),
    ],
)
def test_conversion_errors(changes, error, text):
    payload = {k: v for k, v in {**KOZAI, **changes}.items() if v is not ...}
    with pytest.raises(error, match=text):
        Satellite.from_velda_elset(payload)


def test_every_conversion_draws_a_new_id():
    assert Satellite.from_velda_elset(KOZAI).tle.id != Satellite.from_velda_elset(KOZAI).tle.id


ELEMENT_KEYS = ["semi_major_axis", "inclination", "raan", "eccentricity", "argument_of_perigee", "mean_anomaly"]
TERMS = {  # the terms each type flies with
    "SGP4 with Kozai mean motion": ["mean_motion_dot", "mean_motion_dot_dot", "b_star", "srp_coefficient"],
    "SGP4-XP with Brouwer mean motion": ["mean_motion_dot", "mean_motion_dot_dot", "ballistic_coefficient",
                                         "srp_coefficient"],
    "osculating": ["ballistic_coefficient", "srp_coefficient"],
}  # fmt: skip


@pytest.mark.parametrize("kind", sorted(TERMS))
def test_element_set_values_no_orbit_has_are_refused_by_name(kind):
    """NaN elements gave a satellite whose every state was NaN, and an inclination of 200 degrees
    an orbit no element set describes; a term the type does not use is still not judged."""
    from support.satellite_cases import element_set

    base = element_set(type=kind, semi_major_axis=7000.0, eccentricity=0.01)
    Satellite.from_velda_elset(base)
    for key in ELEMENT_KEYS + TERMS[kind]:
        for bad, shown in [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]:
            with pytest.raises(ValueError, match=f"^{key} of element set 'es-1' is not finite \\({shown}\\)$"):
                Satellite.from_velda_elset({**base, key: bad})
    for inclination, shown in [(200.0, "200"), (180.0001, "180.0001"), (-0.5, "-0.5")]:
        with pytest.raises(
            ValueError, match=f"^inclination of element set 'es-1' is outside 0 to 180 deg \\({shown}\\)$"
        ):
            Satellite.from_velda_elset({**base, "inclination": inclination})
    for inclination in (0.0, 180.0):
        Satellite.from_velda_elset({**base, "inclination": inclination})
    unused = [
        k for k in ("mean_motion_dot", "mean_motion_dot_dot", "b_star", "ballistic_coefficient") if k not in TERMS[kind]
    ]
    for key in unused:
        Satellite.from_velda_elset({**base, key: math.nan})
