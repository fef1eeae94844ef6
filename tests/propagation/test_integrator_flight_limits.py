"""The numerical integrator stops a flight that reaches the surface or loses its numbers: a body
below the WGS-84 ellipsoid gets the decay error (SGP4's kind) at the crossing, a non-finite state an error of its
own, on every method and on the dense walk; no input ends the process."""

import json
import math
import os
import time

import numpy as np
import pytest

from norvane import enums, propagation
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support.paths import DATA, TESTS
from support.processes import run_python

DECAYED = "produced a decayed state with a height below the WGS-84 ellipsoid"
NON_FINITE = "integrator produced a non-finite state at "
METHODS = [enums.IntegratorType.RungeKutta4, enums.IntegratorType.DormandPrince54, enums.IntegratorType.GaussJackson8]

EPOCH = ModifiedJulianDate(57750, 0, TimeSystem.UTC)
MU = 398600.4415


def state(position, velocity, epoch=EPOCH):
    return CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(*position), CartesianVector(*velocity))


def circular(radius_km, inclination=0.9):
    speed = math.sqrt(MU / radius_km)
    return state((radius_km, 0.0, 0.0), (0.0, speed * math.cos(inclination), speed * math.sin(inclination)))


def settings(method, drag=True):
    s = propagation.IntegratorSettings(enums.PerformancePriority.Balanced)
    s.integrator_type, s.step_size = method, 30.0
    f = s.force_model
    f.include_drag, f.drag_model, f.ephemeris_source = (
        drag,
        enums.DragModel.NRLMSISE00,
        enums.EphemerisSource.Analytical,
    )
    s.force_model = f
    return s


@pytest.mark.parametrize("method", METHODS, ids=str)
@pytest.mark.parametrize(
    "start, hours",
    [
        (state((6778.137, 0.0, 0.0), (0.0, 0.0, 0.0)), 24.0),  # dropped from rest at 400 km
        (circular(6378.137 + 150.0), 6.0),  # 150 km circular: drag brings it down within hours
        # The README's state, perigee ~30 km: drag brings it to rest in the air over 30 degrees
        # north, where it sinks to the ground (inside the old 6378.135 km sphere) within the hour.
        (state((6778.137, 0.0, 0.0), (0.0, 4.6, 6.0)), 1.0),
    ],
    ids=["dropped at 400 km", "150 km circular", "quickstart state"],
)
def test_a_flight_into_the_earth_stops_at_the_crossing_with_the_sgp4_decay_error(method, start, hours):
    """Before: |r| of 1e10 to 1e20 km (flown through the Earth's centre), reported as success."""
    target = EPOCH + TimeSpan.from_seconds(hours * 3600.0)
    integrator = propagation.Integrator(settings(method))
    began = time.perf_counter()
    with pytest.raises(RuntimeError, match=f"^{DECAYED}$"):
        integrator.get_state_at_epoch(target, start, Satellite())
    # The flight stops where it meets the surface, not at the end of a day of steps.
    assert time.perf_counter() - began < 5.0
    # The integrator survives and flies a sound orbit afterwards.
    flown = integrator.get_state_at_epoch(EPOCH + TimeSpan.from_seconds(600.0), circular(6878.137), Satellite())
    assert 6800.0 < math.hypot(flown.position.x, flown.position.y, flown.position.z) < 6960.0


SATELLITE = """
import math
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)  # inside the tables of tests/data/datadir
quickstart = CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(6778.137, 0, 0), CartesianVector(0, 4.6, 6.0))
satellite = Satellite().with_id("quickstart").with_cartesian_state(quickstart)

def outcome(call):
    try:
        return call()
    except ValueError as e:
        return str(e)

early = satellite.get_state_at_epoch(EPOCH + TimeSpan.from_seconds(300.0))
print(math.hypot(early.position.x, early.position.y, early.position.z))
print(outcome(lambda: satellite.get_state_at_epoch(EPOCH + TimeSpan.from_seconds(3600.0))))
print(outcome(lambda: satellite.cache_ephemeris(EPOCH, EPOCH + TimeSpan.from_seconds(3600.0), TimeSpan.from_seconds(60.0))))
"""


def test_a_satellite_and_its_cached_ephemeris_stop_at_the_decay():
    """The README's quickstart state flown by a Satellite (its default settings, tabulated Sun and
    Moon) for an hour (before: |r| = 2,497,134 km as success), and the dense walk of its
    ephemeris cache over the same window; five minutes in it still answers."""
    env = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}
    early, state, cache = run_python(SATELLITE, env=env).stdout.splitlines()
    assert 6700.0 < float(early) < 6778.137
    assert state == DECAYED and cache == DECAYED


CHILD = f"""
import json, math, sys
sys.path.insert(0, {TESTS!r})
from norvane import enums, propagation
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

EPOCH = ModifiedJulianDate(57750, 0, TimeSystem.UTC)
nan, inf = math.nan, math.inf
LEO = ((6778.137, 0.0, 0.0), (0.0, 4.76, 6.01))

def state(position, velocity):
    return CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(*position), CartesianVector(*velocity))

def outcome(call):
    try:
        s = call()
        return ["ok", [s.position.x, s.position.y, s.position.z]]
    except Exception as e:
        return [type(e).__name__, str(e)]

cases = {{"r = (100, 0, 0) km": (((100.0, 0.0, 0.0), (0.0, 7.5, 0.0)), {{}}),
          "NaN velocity": (((6778.137, 0.0, 0.0), (nan, 4.76, 6.01)), {{}}),
          "mass 5e-324": (LEO, {{"mass": 5e-324}})}}
for field in ("drag_area", "drag_coefficient", "srp_area", "srp_coefficient"):
    for value in (nan, inf, 1e308):
        cases[f"{{field}} {{value}}"] = (LEO, {{field: value}})

out = {{}}
for method in (enums.IntegratorType.RungeKutta4, enums.IntegratorType.DormandPrince54,
               enums.IntegratorType.GaussJackson8):
    settings = propagation.IntegratorSettings(enums.PerformancePriority.Balanced)
    settings.integrator_type, settings.step_size = method, 30.0
    f = settings.force_model
    f.include_drag, f.drag_model, f.use_srp = True, enums.DragModel.NRLMSISE00, True
    f.ephemeris_source = enums.EphemerisSource.Analytical
    settings.force_model = f
    integrator = propagation.Integrator(settings)
    for name, ((r, v), fields) in cases.items():
        satellite = Satellite()
        for field, value in fields.items():
            setattr(satellite, field, value)
        target = EPOCH + TimeSpan.from_seconds(3600.0)
        out[f"{{method}}: {{name}}"] = outcome(lambda: integrator.get_state_at_epoch(target, state(r, v), satellite))
    out[f"{{method}}: afterwards"] = outcome(lambda: integrator.get_state_at_epoch(target, state(*LEO), Satellite()))
cartesian = Satellite().with_cartesian_state(state((6778.137, 0.0, 0.0), (nan, 4.76, 6.01)))
out["satellite cache"] = outcome(lambda: cartesian.cache_ephemeris(EPOCH, EPOCH + TimeSpan.from_seconds(3600.0),
                                                                   TimeSpan.from_seconds(60.0)))
print(json.dumps(out))
"""


def test_no_state_or_property_ends_the_process():
    """Non-finite and absurd inputs through every method (before: SIGSEGV in the force model, whose
    third-body memo never matched a NaN position). Each ends in an error or, for a finite absurd
    property that leaves the orbit finite and above the surface, a result; never in a crash."""
    out = json.loads(run_python(CHILD).stdout)
    for name, (kind, value) in out.items():
        if kind == "ok":
            assert all(math.isfinite(x) for x in value) and math.hypot(*value) >= 6378.135, name
        else:
            assert kind in ("RuntimeError", "ValueError"), (name, kind, value)
            assert value == DECAYED or value.startswith(NON_FINITE), (name, value)
    for method in METHODS:
        assert out[f"{method}: r = (100, 0, 0) km"] == ["RuntimeError", DECAYED]
        kind, text = out[f"{method}: NaN velocity"]
        assert kind == "RuntimeError" and text.startswith(NON_FINITE) and "velocity [NaN, " in text
        for field in ("drag_area", "drag_coefficient", "srp_area", "srp_coefficient"):
            assert out[f"{method}: {field} nan"][0] == "RuntimeError", field
        assert out[f"{method}: afterwards"][0] == "ok"
    assert out["satellite cache"][0] == "ValueError" and out["satellite cache"][1].startswith(NON_FINITE)


def _height(position):
    """Geodetic height above the WGS-84 ellipsoid [km], by ERFA (TEME's pole stands in for the
    Earth's, a decimetre at most)."""
    import erfa

    _, _, height = erfa.gc2gd(1, np.array(position) * 1000.0)
    return float(height) / 1000.0


@pytest.mark.parametrize("method", METHODS, ids=str)
def test_the_surface_is_the_ellipsoid(method):
    """Dropped from rest 400 km above the north pole, and flown north from a pad at 45 degrees
    latitude. Before, both stopped at a sphere of 6378.135 km: the fall 21 km above the polar
    ground, the pad (6367.5 km from the centre) before its first step. Now the fall goes on below
    that sphere until it meets the ellipsoid, and the pad's flight starts."""
    polar = 6356.752314245
    fall = state((0.0, 0.0, polar + 400.0), (0.0, 0.0, 0.0))
    integrator = propagation.Integrator(settings(method, drag=False))
    radii, heights, error = [], [], None
    for seconds in np.arange(250.0, 400.0, 0.5):
        try:
            s = integrator.get_state_at_epoch(EPOCH + TimeSpan.from_seconds(float(seconds)), fall, Satellite())
        except RuntimeError as e:
            error = str(e)
            break
        radii.append(s.position.z)
        heights.append(_height([s.position.x, s.position.y, s.position.z]))
    assert error == DECAYED
    # Answered down to a couple of kilometres above the polar ground, far inside the old sphere.
    assert min(radii) < polar + 3.0 and min(heights) > -0.2
    import erfa

    latitude = math.radians(45.0)
    pad = erfa.gd2gc(1, 0.3, latitude, 0.0) / 1000.0
    up = np.array([math.cos(latitude) * math.cos(0.3), math.cos(latitude) * math.sin(0.3), math.sin(latitude)])
    climb = state(tuple(pad), tuple(2.0 * up))
    flown = integrator.get_state_at_epoch(EPOCH + TimeSpan.from_seconds(60.0), climb, Satellite())
    assert 90.0 < _height([flown.position.x, flown.position.y, flown.position.z]) < 125.0
