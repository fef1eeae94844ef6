"""The gate set, its fold and the illumination geometry: the fold's fail-closed cases, the Sun
angle against numpy, at_epoch's Sun against pyerfa (epv00 rotated by pnm06a), the shadow
cylinder against numpy, and RPOWindow's equality and SipHash."""

import math

import erfa
import numpy as np
import pytest

from norvane.elements import CartesianState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import RPOConstraints, RPOIllumination, RPOWindow, evaluate_rpo_margin
from norvane.time import ModifiedJulianDate, TimeSpan
from support.processes import run_python
from support.rpo import MU, RADIUS, T0, at, ric_axes, ric_state, vec

EARTH_RADIUS = 6378.137
AU = 149597870.7


def gates(**fields):
    constraints = RPOConstraints()
    for name, value in fields.items():
        setattr(constraints, name, value)
    return constraints


def test_a_fresh_set_gates_nothing_and_setters_store_anything_of_their_type():
    fresh = RPOConstraints()
    assert repr(fresh) == (
        "RPOConstraints(minimum_range=0, maximum_range=inf, maximum_range_rate=inf, minimum_sun_angle=0, "
        "allow_target_eclipse=True, allow_sensor_eclipse=True, allow_v_bar_crossing=True, "
        "allow_r_bar_crossing=True, minimum_duration=0 s)"
    )
    assert fresh == RPOConstraints() and not (fresh != RPOConstraints())
    changed = gates(maximum_range=math.nan, minimum_range=-2.5, minimum_duration=TimeSpan.from_seconds(90))
    assert math.isnan(changed.maximum_range) and changed.minimum_range == -2.5
    assert "minimum_range=-2.5, maximum_range=NaN" in repr(changed) and repr(changed).endswith("=90 s)")
    assert changed != fresh
    with pytest.raises(TypeError, match="value"):
        fresh.minimum_range = "far"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del fresh.maximum_range
    with pytest.raises(TypeError):
        assert fresh < changed


LIT = RPOIllumination.from_geometry(vec([7000, 1, 0]), vec([7000, 0, 0]), vec([AU, 0, 0]))
DARK = RPOIllumination.from_geometry(vec([-7000, 1, 0]), vec([-7000, 0, 0]), vec([AU, 0, 0]))
STATE = ric_state(T0, [3.0, 4.0, 0.0], [0.001, -0.002, 0.0])
NO_VELOCITY = CartesianState(T0, ReferenceFrame.RIC, vec([3.0, 4.0, 0.0]), None)


@pytest.mark.parametrize(
    ("state", "light", "fields", "expected"),
    [
        (STATE, None, {}, 5.0),
        (NO_VELOCITY, None, {"minimum_range": 1.0, "maximum_range": 6.0}, 1.0),
        (ric_state(T0, [0, 0, 0], [0, 0, 0]), None, {}, -math.inf),
        (NO_VELOCITY, None, {"maximum_range_rate": 1.0}, -math.inf),
        # Tangential velocity: the rate term is exactly the cap.
        (ric_state(T0, [3.0, 4.0, 0.0], [0.004, -0.003, 0.0]), None, {"maximum_range_rate": 0.0}, 0.0),
        (STATE, None, {"maximum_range_rate": 0.01}, 0.01 - abs(3 * 0.001 - 4 * 0.002) / 5),
        (STATE, None, {"allow_sensor_eclipse": False}, -math.inf),
        (STATE, None, {"minimum_sun_angle": math.nan}, -math.inf),
        (STATE, LIT, {"minimum_sun_angle": math.nan}, -math.inf),
        (STATE, None, {"maximum_range": math.nan}, -math.inf),
        (STATE, LIT, {}, min(5.0, LIT.sun_angle)),
        (STATE, DARK, {"allow_target_eclipse": False}, DARK.target_eclipse_margin),
    ],
)
def test_the_fold_takes_the_least_margin_and_fails_closed(state, light, fields, expected):
    assert evaluate_rpo_margin(state, light, gates(**fields)) == expected


def test_a_nan_sun_angle_closes_the_fold_even_with_every_lighting_gate_off():
    coincident = RPOIllumination.from_geometry(vec([7000, 0, 0]), vec([7000, 0, 0]), vec([AU, 0, 0]))
    assert math.isnan(coincident.sun_angle)
    assert repr(coincident).startswith("RPOIllumination(sun_angle=NaN")
    assert evaluate_rpo_margin(STATE, coincident, RPOConstraints()) == -math.inf
    assert coincident != coincident


def numpy_shadow(p, s):
    s_hat = s / np.linalg.norm(s)
    a = p @ s_hat
    d = np.linalg.norm(p - a * s_hat)
    if a >= 0:
        return a if d < EARTH_RADIUS else math.hypot(a, d - EARTH_RADIUS)
    return d - EARTH_RADIUS if d >= EARTH_RADIUS else -min(-a, EARTH_RADIUS - d)


def test_from_geometry_matches_numpy_and_the_shadow_cylinder():
    rng = np.random.default_rng(5)
    sun = np.array([0.3, -0.9, 0.2]) * AU
    for _ in range(40):
        target = rng.normal(size=3) * 7000.0
        chaser = target + rng.normal(size=3) * 5.0
        light = RPOIllumination.from_geometry(vec(chaser), vec(target), vec(sun))
        los, to_sun = target - chaser, sun - chaser
        angle = math.acos(np.clip(los @ to_sun / (np.linalg.norm(los) * np.linalg.norm(to_sun)), -1, 1))
        assert light.sun_angle == pytest.approx(angle, abs=1e-15)
        assert light.target_eclipse_margin == pytest.approx(numpy_shadow(target, sun), rel=1e-15, abs=1e-12)
        assert light.sensor_eclipse_margin == pytest.approx(numpy_shadow(chaser, sun), rel=1e-15, abs=1e-12)
        assert light.is_target_lit == (light.target_eclipse_margin >= 0)
    # On the cylinder's wall behind the Earth: margin 0, lit. Sun straight behind the chaser: pi.
    wall = RPOIllumination.from_geometry(vec([-8000, 0, EARTH_RADIUS]), vec([-9000, 0, EARTH_RADIUS]), vec([AU, 0, 0]))
    assert wall.target_eclipse_margin == 0.0 and wall.is_target_lit
    behind = RPOIllumination.from_geometry(vec([8000, 0, 0]), vec([7000, 0, 0]), vec([AU, 0, 0]))
    assert behind.sun_angle == math.pi
    zero_sun = RPOIllumination.from_geometry(vec([8000, 0, 0]), vec([7000, 0, 0]), vec([0, 0, 0]))
    assert zero_sun.target_eclipse_margin == math.inf == zero_sun.sensor_eclipse_margin


def test_at_epoch_sun_direction_matches_pyerfa_of_date():
    tt_seconds = 68.184  # TT − UTC at the epoch: 36 leap seconds plus 32.184 s
    jd_tt = 2400000.5 + T0.days + (T0.nanoseconds * 1e-9 + tt_seconds) / 86400.0
    heliocentric, _ = erfa.epv00(2400000.5, jd_tt - 2400000.5)
    sun = erfa.pnm06a(2400000.5, jd_tt - 2400000.5) @ (-heliocentric[0] * AU)
    speed = math.sqrt(MU / RADIUS)
    r = np.array([RADIUS * 0.6, RADIUS * 0.8, 0.0])
    v = np.array([-0.8 * speed * 0.7, 0.6 * speed * 0.7, 0.714 * speed])
    chief = CartesianState(T0, ReferenceFrame.TEME, vec(r), vec(v))
    axes = ric_axes(r, v)
    for offset in ([1.0, 0.0, 0.0], [0.0, -2.0, 0.5], [0.3, 0.4, -3.0]):
        light = RPOIllumination.at_epoch(T0, chief, vec(offset))
        chaser = r + axes.T @ np.array(offset)
        los, to_sun = r - chaser, sun - chaser
        angle = math.acos(los @ to_sun / (np.linalg.norm(los) * np.linalg.norm(to_sun)))
        assert light.sun_angle == pytest.approx(angle, abs=5e-4)
        assert light.target_eclipse_margin == pytest.approx(numpy_shadow(r, sun), rel=1e-3)
    with pytest.raises(ValueError, match="^illumination could not be resolved"):
        RPOIllumination.at_epoch(T0, CartesianState(T0, ReferenceFrame.TEME, vec(r), None), vec([1, 0, 0]))


def test_windows_compare_as_stored_and_accept_an_end_before_the_start():
    one_hour = RPOWindow(T0, at(3600.0))
    assert repr(one_hour) == "RPOWindow(duration=3600 s)"
    assert one_hour == RPOWindow(T0, at(3600.0)) and hash(one_hour) == hash(RPOWindow(T0, at(3600.0)))
    tai = ModifiedJulianDate(T0.days, T0.nanoseconds, TimeSystem.TAI)
    assert RPOWindow(T0, at(3600.0)) != RPOWindow(T0, at(3600.0, tai))
    backwards = RPOWindow(at(60.0), T0)
    assert backwards.duration.in_seconds() == -60.0
    with pytest.raises(TypeError, match="end_epoch"):
        RPOWindow(T0, 5)


def test_window_hash_is_siphash_of_the_packed_epochs():
    code = """
        import struct
        from norvane.enums import TimeSystem
        from norvane.propagation import RPOWindow
        from norvane.time import ModifiedJulianDate
        systems = [TimeSystem.UTC, TimeSystem.TAI, TimeSystem.TT, TimeSystem.UT1, TimeSystem.TDB, TimeSystem.GPS]
        for a, b in (((57750, 5, 0), (57751, 86399999999999, 5)), ((-3, 0, 2), (9, 17, 1))):
            w = RPOWindow(ModifiedJulianDate(a[0], a[1], systems[a[2]]), ModifiedJulianDate(b[0], b[1], systems[b[2]]))
            print(hash(w) == hash(struct.pack("<qqBqqB", *a, *b)))
    """
    assert run_python(code, env={"PYTHONHASHSEED": "0"}).stdout.split() == ["True", "True"]
