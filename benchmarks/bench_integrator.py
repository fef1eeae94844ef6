"""One day of low Earth orbit through the numerical integrator: gravity 36x36, NRLMSISE-00 drag,
Sun and Moon, radiation pressure, with RK4 at 30 s and Gauss-Jackson 8, beside brahe's numerical
propagator on the same force model and step, and heyoka's Taylor integrator on the 36x36 field
(its closest ready-made model: no drag, third bodies or radiation pressure).

Run on demand:  python3 -m pytest benchmarks/bench_integrator.py -s
The native timings come from benchmarks/native/bench_integrator.cpp (target
norvane_bench_integrator of the build/cpp-tests tree, built here when missing); the EOP and
space-weather tables are the test fixtures. The Python timing goes through
norvane.propagation.Integrator. A peer that is not installed is skipped.
"""

import json
import math
import os
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# The EOP and space-weather fixtures, for this process's norvane as for the native program.
os.environ.setdefault("NORVANE_ASSET_DIRECTORY", str(ROOT / "tests" / "data" / "eop"))
BUILD = ROOT / "build" / "cpp-tests"
DAY = 86400.0
MU = 398600.4415
RADIUS_KM = 6798.137
INCLINATION = math.radians(51.6)


def best_of(repeats, run):
    best = math.inf
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def initial_state_km():
    speed = math.sqrt(MU / RADIUS_KM)
    return [RADIUS_KM, 0.0, 0.0, 0.0, speed * math.cos(INCLINATION), speed * math.sin(INCLINATION)]


def norvane_native():
    subprocess.run(["ninja", "-C", str(BUILD), "norvane_bench_integrator"], check=True, capture_output=True)
    out = subprocess.run(
        [str(BUILD / "norvane_bench_integrator"), str(ROOT / "tests" / "data" / "eop"), "3"],
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(out.stdout)


def norvane_python(method, step):
    """Seconds for one day through the Python class, or None before it can take a satellite."""
    from norvane import bodies, propagation
    from norvane.elements import CartesianState, CartesianVector
    from norvane.enums import CelestialBody, DragModel, EphemerisSource, PerformancePriority, ReferenceFrame, TimeSystem
    from norvane.time import ModifiedJulianDate, TimeSpan

    if not hasattr(bodies, "Satellite") or not hasattr(propagation.Integrator, "get_state_at_epoch"):
        return None
    settings = propagation.IntegratorSettings(PerformancePriority.Balanced)
    settings.integrator_type = method
    settings.step_size = step
    fm = settings.force_model
    fm.gravity_order = 36
    fm.use_adaptive_gravity = False
    fm.include_tides = False
    fm.drag_model = DragModel.NRLMSISE00
    fm.third_bodies = [CelestialBody.Sun, CelestialBody.Moon]
    fm.ephemeris_source = EphemerisSource.Analytical
    settings.force_model = fm
    epoch = ModifiedJulianDate(57750, 0, TimeSystem.UTC)
    s = initial_state_km()
    state = CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(*s[:3]), CartesianVector(*s[3:]))
    satellite = bodies.Satellite()
    satellite.srp_coefficient = 1.3
    target = epoch + TimeSpan.from_seconds(DAY)

    def run():
        return propagation.Integrator(settings).get_state_at_epoch(target, state, satellite)

    run()
    return best_of(3, run)[0]


def brahe_rk4():
    """Seconds for one day with brahe's RK4 at 30 s, or None when brahe is missing."""
    try:
        import brahe as bh
        import numpy as np
    except ImportError:
        return None
    # No downloads: zero EOP and constant space weather at the fixture's low solar activity.
    bh.set_global_eop_provider_from_static_provider(bh.StaticEOPProvider.from_zero())
    bh.set_global_space_weather_provider(
        bh.StaticSpaceWeatherProvider.from_values(kp=3.0, ap=15.0, f107=75.0, f107a=75.0, s=20)
    )
    params = np.array([1000.0, 10.0, 2.2, 10.0, 1.3])  # mass, drag area, Cd, SRP area, Cr
    source = bh.ParameterSource.parameter_index
    force = bh.ForceModelConfig(
        gravity=bh.GravityConfiguration(degree=36, order=36),
        drag=bh.DragConfiguration(model=bh.AtmosphericModel.NRLMSISE00, area=source(1), cd=source(2)),
        srp=bh.SolarRadiationPressureConfiguration(area=source(3), cr=source(4), eclipse_model=bh.EclipseModel.CONICAL),
        third_body=[
            bh.ThirdBodyConfiguration(body, ephemeris_source=bh.EphemerisSource.LowPrecision)
            for body in (bh.ThirdBody.SUN, bh.ThirdBody.MOON)
        ],
        mass=source(0),
    )
    config = (
        bh.NumericalPropagationConfig.with_method(bh.IntegrationMethod.RK4).with_initial_step(30.0).with_max_step(30.0)
    )
    epoch = bh.Epoch.from_datetime(2016, 12, 22, 0, 0, 0.0, 0.0, bh.TimeSystem.UTC)
    state = np.array(initial_state_km()) * 1000.0

    def run():
        prop = bh.NumericalOrbitPropagator(epoch, state, config, force, params)
        prop.propagate_to(epoch + DAY)
        return prop.current_state()

    run()
    return best_of(3, run)[0]


def heyoka_taylor():
    """(compile seconds, seconds for one day) of heyoka on the EGM2008 36x36 field, or None."""
    try:
        import heyoka as hy
    except ImportError:
        return None
    x, y, z, vx, vy, vz = hy.make_vars("x", "y", "z", "vx", "vy", "vz")
    start = time.perf_counter()
    acc = hy.model.egm2008_acc([x, y, z], 36, 36)
    system = [(x, vx), (y, vy), (z, vz), (vx, acc[0]), (vy, acc[1]), (vz, acc[2])]
    state = [c * 1000.0 for c in initial_state_km()]
    ta = hy.taylor_adaptive(system, state, tol=1e-12, compact_mode=True)
    compile_seconds = time.perf_counter() - start

    def run():
        ta.time = 0.0
        ta.state[:] = state
        ta.propagate_until(DAY)

    return compile_seconds, best_of(3, run)[0]


def test_one_day_leo_full_force():
    ours = norvane_native()
    rk4, gj8 = ours["rk4_30s"], ours["gj8"]
    print("\none day LEO, gravity 36x36 + NRLMSISE-00 + Sun/Moon + SRP, one thread")
    for name, r in (("norvane RK4 30 s (native)", rk4), ("norvane GJ8 (native)", gj8)):
        print(
            f"  {name:34s} {r['seconds'] * 1e3:9.1f} ms  {r['evaluations']:6d} evaluations  "
            f"{r['per_second']:10.0f} evaluations/s"
        )
    from norvane.enums import IntegratorType

    for label, method, step, native in (
        ("RK4 30 s", IntegratorType.RungeKutta4, 30.0, rk4),
        ("GJ8", IntegratorType.GaussJackson8, 240.0, gj8),
    ):
        seconds = norvane_python(method, step)
        if seconds is None:
            print("  norvane from Python: skipped, the Integrator cannot take a Satellite yet")
            break
        name = f"norvane {label} (Python)"
        print(
            f"  {name:34s} {seconds * 1e3:9.1f} ms  {native['evaluations']:6d} evaluations  "
            f"{native['evaluations'] / seconds:10.0f} evaluations/s  Python/native "
            f"{seconds / native['seconds']:.2f}"
        )
    brahe = brahe_rk4()
    if brahe is None:
        print("  brahe: not installed, skipped")
    else:
        # RK4 makes four force evaluations per step whoever implements it.
        print(
            f"  {'brahe RK4 30 s':34s} {brahe * 1e3:9.1f} ms  {rk4['evaluations']:6d} evaluations  "
            f"{rk4['evaluations'] / brahe:10.0f} evaluations/s  brahe/norvane {brahe / rk4['seconds']:.1f}x"
        )
        assert brahe > rk4["seconds"]
    heyoka = heyoka_taylor()
    if heyoka is None:
        print("  heyoka: not installed, skipped")
    else:
        compile_seconds, seconds = heyoka
        print(
            f"  {'heyoka Taylor 1e-12, 36x36 only':34s} {seconds * 1e3:9.1f} ms  (+{compile_seconds:.1f} s to compile)  "
            f"heyoka/norvane GJ8 {seconds / gj8['seconds']:.1f}x"
        )
    assert rk4["evaluations"] == 4 * 2880


if __name__ == "__main__":
    pytest.main([__file__, "-s"])
