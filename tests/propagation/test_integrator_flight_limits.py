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


def step_refusal(step, suggestion=r"[0-9.]+"):
    """The refusal of a fixed step that gained orbital energy no force gave, as a pattern."""
    return (
        rf"^Integrator step size {step} \(the Runge-Kutta 4 step from \S+ gains [0-9.]+ km\^2/s\^2 of orbital "
        r"energy, of which drag and gravity give none and the other forces -?[0-9.]+: the step is too long to hold "
        rf"this orbit; try a step of {suggestion} s or less\) is not valid$"
    )


TOO_LONG = step_refusal("240", "30")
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
        # Perigee ~30 km: drag brings it to rest in the air over 30 degrees
        # north, where it sinks to the ground (inside the old 6378.135 km sphere) within the hour.
        (state((6778.137, 0.0, 0.0), (0.0, 4.6, 6.0)), 1.0),
    ],
    ids=["dropped at 400 km", "150 km circular", "perigee 30 km up"],
)
def test_a_flight_into_the_earth_stops_at_the_crossing_with_the_sgp4_decay_error(method, start, hours):
    """Before: |r| of 1e10 to 1e20 km (flown through the Earth's centre), reported as success."""
    target = EPOCH + TimeSpan.from_seconds(hours * 3600.0)
    integrator = propagation.Integrator(settings(method))
    began = time.perf_counter()
    # Runge-Kutta 4's fixed 30 s step cannot follow the last of a fall through dense air (drag
    # there changes the speed within seconds): where it cannot, it stops with the step's refusal.
    refused = "|" + step_refusal("30") if method == enums.IntegratorType.RungeKutta4 else ""
    with pytest.raises(RuntimeError, match=f"^{DECAYED}${refused}"):
        integrator.get_state_at_epoch(target, start, Satellite())
    # The flight stops where it meets the surface, not at the end of a day of steps.
    assert time.perf_counter() - began < 5.0
    # The integrator survives and flies a sound orbit afterwards.
    flown = integrator.get_state_at_epoch(EPOCH + TimeSpan.from_seconds(600.0), circular(6878.137), Satellite())
    assert 6800.0 < math.hypot(flown.position.x, flown.position.y, flown.position.z) < 6960.0


@pytest.mark.parametrize("method", METHODS[1:], ids=str)
@pytest.mark.parametrize(
    "model",
    [
        enums.DragModel.NRLMSISE00,
        enums.DragModel.Exponential,
        enums.DragModel.JacchiaBowman2008,
        enums.DragModel.JacchiaRoberts71,
    ],
    ids=str,
)
@pytest.mark.parametrize(
    "start",
    [
        circular(6378.137 + 150.0),
        state((6778.137, 0.0, 0.0), (0.0, 4.6, 6.0)),
        state((6778.137, 0.0, 0.0), (0.0, 5.2, 5.5)),
    ],
    ids=["150 km circular", "perigee 30 km up", "perigee 60 km up"],
)
def test_every_density_model_ends_a_fall_in_the_one_decay_error(method, model, start):
    """Before, the exponential model's dense lower air stopped the perigee-60 km fall in the air,
    where the adaptive step collapsed: "Integrator step size 0.000000000995731473193317 is not
    valid" for what the other models report as the decay."""
    s = settings(method)
    f = s.force_model
    f.drag_model = model
    s.force_model = f
    with pytest.raises(RuntimeError, match=f"^{DECAYED}$"):
        propagation.Integrator(s).get_state_at_epoch(EPOCH + TimeSpan.from_seconds(86400.0), start, Satellite())


SATELLITE = """
import math
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)  # inside the tables of tests/data/datadir
low = CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(6778.137, 0, 0), CartesianVector(0, 4.6, 6.0))
satellite = Satellite().with_id("low").with_cartesian_state(low)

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
    """A state whose perigee lies 30 km up flown by a Satellite (its default settings, tabulated Sun and
    Moon) for an hour (before: |r| = 2,497,134 km as success), and the dense walk of its
    ephemeris cache over the same window; five minutes in it still answers."""
    env = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}
    early, state, cache = run_python(SATELLITE, env=env).stdout.splitlines()
    assert 6700.0 < float(early) < 6778.137
    assert state == DECAYED and cache == DECAYED


CHILD = f"""
import json, math, sys
sys.path.insert(0, {TESTS!r})
from support.state_outcomes import outcome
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
    target = EPOCH + TimeSpan.from_seconds(3600.0)
    for name, ((r, v), fields) in cases.items():
        satellite = Satellite()
        try:
            for field, value in fields.items():
                setattr(satellite, field, value)
        except ValueError as e:
            out[f"{{method}}: {{name}}"] = ["refused", str(e)]
            continue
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
        if kind == "refused":  # the satellite's setters take no value a body cannot have
            assert "must be finite" in value, (name, value)
        elif kind == "ok":
            assert all(math.isfinite(x) for x in value) and math.hypot(*value) >= 6378.135, name
        else:
            assert kind in ("RuntimeError", "ValueError"), (name, kind, value)
            assert value == DECAYED or value.startswith(NON_FINITE), (name, value)
    for method in METHODS:
        assert out[f"{method}: r = (100, 0, 0) km"] == ["RuntimeError", DECAYED]
        kind, text = out[f"{method}: NaN velocity"]
        assert kind == "RuntimeError" and text.startswith(NON_FINITE) and "velocity [NaN, " in text
        for field in ("drag_area", "drag_coefficient", "srp_area", "srp_coefficient"):
            for value in ("nan", "inf"):
                assert out[f"{method}: {field} {value}"][0] == "refused", field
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


def fixed_step(step=None, drag=True, srp=False):
    """The Balanced preset (Sun and Moon, tides, NRLMSISE-00) flown by Runge-Kutta 4; its step
    ceiling stays the preset's 240 s unless one is given."""
    s = propagation.IntegratorSettings(enums.PerformancePriority.Balanced)
    s.integrator_type = enums.IntegratorType.RungeKutta4
    if step is not None:
        s.step_size = step
    f = s.force_model
    f.include_drag, f.drag_model, f.use_srp = drag, enums.DragModel.NRLMSISE00, srp
    f.ephemeris_source = enums.EphemerisSource.Analytical
    s.force_model = f
    return s


def vectors(s):
    return np.array([s.position.x, s.position.y, s.position.z]), np.array([s.velocity.x, s.velocity.y, s.velocity.z])


@pytest.mark.parametrize("height, seconds", [(120.0, 600.0), (200.0, 36000.0)], ids=["120 km", "200 km"])
def test_a_fixed_step_too_long_for_a_low_orbit_is_refused(height, seconds):
    """Before: the 240 s step flung the 120 km orbit to 8,000 km height at 27 km/s within 600 s,
    and the 200 km one to 52,800 km within 10 h, both returned as success. A 30 s step still
    flies both, and agrees with Gauss-Jackson 8 (its own 30 s step) to within metres."""
    start = circular(6378.137 + height)
    target = EPOCH + TimeSpan.from_seconds(seconds)
    integrator = propagation.Integrator(fixed_step())
    with pytest.raises(RuntimeError, match=TOO_LONG):
        integrator.get_state_at_epoch(target, start, Satellite())
    # The ephemeris of several epochs stops there too, and the integrator flies on afterwards.
    with pytest.raises(RuntimeError, match=TOO_LONG):
        integrator.get_states_at_epochs([EPOCH + TimeSpan.from_seconds(60.0), target], start, Satellite())
    fine = propagation.Integrator(fixed_step(30.0)).get_state_at_epoch(target, start, Satellite())
    reference = propagation.IntegratorSettings(enums.PerformancePriority.Balanced)
    f = reference.force_model
    f.drag_model, f.use_srp, f.ephemeris_source = enums.DragModel.NRLMSISE00, False, enums.EphemerisSource.Analytical
    reference.force_model = f
    gj8 = propagation.Integrator(reference).get_state_at_epoch(target, start, Satellite())
    (r, v), (r_ref, v_ref) = vectors(fine), vectors(gj8)
    assert np.linalg.norm(r - r_ref) < 0.5 and np.linalg.norm(v - v_ref) < 5e-4
    assert abs(_height(r) - height) < 10.0


def specific_energy(r, v):
    return v @ v / 2.0 - MU / np.linalg.norm(r)


def test_orbits_the_step_can_hold_are_flown_at_240_s():
    """Gains that are the physics, not the step, are not refused: a hyperbolic state given as
    input, a geostationary orbit with Sun, Moon and a radiation-pressure sail whose push outgrows
    the step's tolerance, a drag-free orbit 300,000 km out, and a 400 km orbit with drag."""
    hyperbolic = state((6878.137, 0.0, 0.0), (0.0, 6.0, 9.0))  # e about 1.4, 11 km/s at 500 km
    sail = Satellite()
    # 10,000 m^2/kg: some 0.05 m/s^2 of radiation pressure, whose gain in a step goes well past the
    # tolerance for a coast: the other forces' share of the gain is what lets it through.
    sail.srp_area, sail.mass = 100000.0, 10.0
    cases = [
        ("hyperbolic", hyperbolic, fixed_step(), Satellite(), 20000.0),
        ("geo sail", circular(42164.0, 0.0), fixed_step(srp=True), sail, 86400.0),
        ("300,000 km", circular(300000.0), fixed_step(drag=False, srp=True), Satellite(), 5 * 86400.0),
        ("400 km", circular(6778.137), fixed_step(), Satellite(), 86400.0),
    ]
    for name, start, settings_, satellite, seconds in cases:
        flown = propagation.Integrator(settings_).get_state_at_epoch(
            EPOCH + TimeSpan.from_seconds(seconds), start, satellite
        )
        r, v = vectors(flown)
        assert np.all(np.isfinite(r)) and _height(r) > 300.0, name
        if name == "hyperbolic":
            # Unbound it came, unbound it leaves (the coarse step around perigee costs it some 6%).
            r0, v0 = vectors(start)
            assert 0.5 * specific_energy(r0, v0) < specific_energy(r, v) <= specific_energy(r0, v0)
        if name == "geo sail":
            # The sail's push changed the orbit by far more than the step's tolerance allows a
            # coast under drag and gravity alone.
            r0, v0 = vectors(start)
            assert abs(specific_energy(r, v) - specific_energy(r0, v0)) > 0.05


def test_a_thrusting_arc_gains_energy_without_refusal(testing_module):
    """A 400 N burn on 500 kg over 20 minutes, flown by 240 s Runge-Kutta 4 steps: each step gains
    some 1.4 km^2/s^2, which thrust gives and the coasts around it do not."""
    leo = [6778.137, 0.0, 0.0, 0.0, 7.6686, 0.0]
    burn = [0.0, 1.0, 0.0, 400.0, 300.0, 500.0, 1200.0, 600.0]
    kind, text, out, _, _ = testing_module.integrator_burn(
        0, 240.0, [MU, 1.0826e-3], 57750, 0, leo, 3600.0, burn, 5, 500.0
    )
    assert kind == "" and text == ""
    r, v = np.array(out[:3]), np.array(out[3:])
    assert specific_energy(r, v) - specific_energy(np.array(leo[:3]), np.array(leo[3:])) > 3.0
