"""Ctrl-C during long native calls: SIGINT sent to a fresh interpreter while it caches a
constellation, a satellite's window or runs a batch integration raises KeyboardInterrupt there
within a fraction of a second, and every cache is as it was before the call."""

import os
import textwrap

import pytest

from support.interrupts import interrupt_child
from support.paths import DATA

PRELUDE = """
    import math
    from support.interrupts import interrupted
    from norvane import propagation
    from norvane.bodies import Constellation, Satellite
    from norvane.elements import CartesianState, CartesianVector
    from norvane.enums import DevicePreference, PerformancePriority, ReferenceFrame, TimeSystem
    from norvane.time import ModifiedJulianDate, TimeSpan

    EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
    MINUTE = TimeSpan.from_seconds(60.0)
    HOUR = EPOCH + TimeSpan.from_seconds(3600.0)

    def vector(i):
        radius, inclination = 6800.0 + i, 0.5 + 0.001 * i
        speed = math.sqrt(398600.4415 / radius)
        s = Satellite()
        s.id = f"v{i}"
        s.cartesian_state = CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(radius, 0.0, 0.0),
                                           CartesianVector(0.0, speed * math.cos(inclination),
                                                           speed * math.sin(inclination)))
        return s

"""


def run(*parts):
    code = "".join(textwrap.dedent(part) for part in (PRELUDE, *parts))
    out = interrupt_child(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")})
    return out.stdout.split()


def test_constellation_caching_stops_and_keeps_every_arc_and_the_window():
    # 200 integrated members over ten days take about ten seconds uninterrupted.
    latency, same = run("""
        c = Constellation()
        for i in range(200):
            c[f"v{i}"] = vector(i)
        c.cache_ephemeris(EPOCH, HOUR, MINUTE)
        arcs = {k: c[k].ephemeris.positions for k in c.keys()}
        window = (c.ephemeris_cache_start, c.ephemeris_cache_end)
        latency = interrupted(lambda: c.cache_ephemeris(EPOCH, EPOCH + TimeSpan.from_seconds(864000.0), MINUTE), 0.5)
        same = all(c[k].ephemeris.positions == arcs[k] for k in arcs) and sorted(c.keys()) == sorted(arcs)
        print(latency, same and (c.ephemeris_cache_start, c.ephemeris_cache_end) == window)
        # The constellation still caches normally afterwards.
        later = HOUR + TimeSpan.from_seconds(60.0)
        c.cache_ephemeris(EPOCH, later, MINUTE)
        assert c.ephemeris_cache_end == later and all(c[k].ephemeris.covers_epoch(later) for k in c.keys())
    """)
    assert latency != "None" and float(latency) < 2.0
    assert same == "True"


def test_replacing_element_set_arcs_stops_and_keeps_the_previous_generation():
    # 250 element-set members over forty days at 60 s take a few seconds on one thread; the new
    # arcs share regions with one another, the previous generation's stay in their own.
    latency, same, replaced = run("""
        import norvane
        norvane.set_thread_count(1)
        import support.recache_checks as r
        population = r.members(decaying=False)
        c = r.constellation(population)
        c.cache_ephemeris(*r.WINDOWS["day"])
        before, window = r.all_arcs(c), r.window_of(c)
        far = (r.START, r.START + TimeSpan.from_seconds(40 * 86400.0), MINUTE)
        latency = interrupted(lambda: c.cache_ephemeris(*far), 0.3)
        same = r.all_arcs(c) == before and r.window_of(c) == window
        c.cache_ephemeris(*r.WINDOWS["longer"])
        print(latency, same, r.all_arcs(c) == r.alone(population, "longer"))
    """)
    assert latency != "None" and float(latency) < 2.0
    assert same == "True" and replaced == "True"


def test_a_satellite_window_stops_and_keeps_its_cache():
    # Forty days of one integrated satellite's dense run take about a second; the signal comes
    # early so that it lands inside the run on a fast machine too.
    latency, same = run("""
        s = vector(0)
        s.cache_ephemeris(EPOCH, HOUR, MINUTE)
        before = s.ephemeris.positions
        latency = interrupted(lambda: s.cache_ephemeris(EPOCH, EPOCH + TimeSpan.from_seconds(40 * 86400.0), MINUTE), 0.05)
        print(latency, s.ephemeris.positions == before)
    """)
    assert latency != "None" and float(latency) < 2.0
    assert same == "True"


@pytest.mark.parametrize("call", ["batch", "integrator"])
def test_batch_and_single_integrations_stop(call):
    code = {
        "batch": """
            b = propagation.BatchIntegrator(PerformancePriority.Balanced, False)
            for i in range(64):
                b.add_satellite(vector(i))
            # A short run first loads the Sun and Moon tables outside the pool.
            b.propagate_ephemeris(EPOCH, HOUR, MINUTE, ReferenceFrame.TEME, DevicePreference.CPU)
            latency = interrupted(lambda: b.propagate_ephemeris(EPOCH, EPOCH + TimeSpan.from_seconds(20 * 86400.0),
                                                                MINUTE, ReferenceFrame.TEME, DevicePreference.CPU), 0.5)
        """,
        "integrator": """
            settings = propagation.IntegratorSettings(PerformancePriority.Balanced)
            settings.step_size = 1.0
            integrator = propagation.Integrator(settings)
            latency = interrupted(lambda: integrator.get_state_at_epoch(
                EPOCH + TimeSpan.from_seconds(30 * 86400.0), vector(0).cartesian_state, Satellite()), 0.5)
        """,
    }[call]
    (latency,) = run(code, "print(latency)\n")
    assert latency != "None" and float(latency) < 2.0


def test_maneuvers_and_trial_flights_stop_and_change_nothing():
    # A burn 1000 days out integrates for far longer than the signal takes to arrive.
    latency_burn, latency_flight, same = run("""
        from norvane.propagation import Maneuver, TrialBurn
        s = vector(0)
        far = EPOCH + TimeSpan.from_seconds(1000 * 86400.0)
        burn = Maneuver(far, CartesianVector(0.0, 1.0, 0.0), ReferenceFrame.RIC, 0.001)
        latency_burn = interrupted(lambda: s.execute_maneuver(burn), 0.3)
        flight = [TrialBurn.impulsive(HOUR, CartesianVector(0.0, 0.001, 0.0))]
        latency_flight = interrupted(lambda: s.trial_flight(flight, far, ReferenceFrame.TEME), 0.3)
        print(latency_burn, latency_flight, s.cartesian_state.epoch == EPOCH and s.tle is None)
    """)
    assert latency_burn != "None" and float(latency_burn) < 2.0
    assert latency_flight != "None" and float(latency_flight) < 2.0
    assert same == "True"


def test_every_state_query_of_an_integrated_satellite_stops_and_keeps_its_state():
    # Three hundred and fifty days from a Cartesian state (all inside the fixture tables) take
    # seconds to integrate. Both satellites first reach one day, so each holds a checkpoint and
    # a warm start there; after the interrupted calls the satellite must continue exactly as its
    # untouched twin does.
    out = run("""
        start = ModifiedJulianDate(58490, 0, TimeSystem.UTC)
        def from_state(i):
            s = vector(i)
            state = s.cartesian_state
            s.cartesian_state = CartesianState(start, ReferenceFrame.TEME, state.position, state.velocity)
            return s
        s, twin, other = from_state(0), from_state(0), from_state(1)
        day = start + TimeSpan.from_seconds(86400.0)
        s.get_state_at_epoch(day), twin.get_state_at_epoch(day)
        far = start + TimeSpan.from_seconds(350 * 86400.0)
        calls = [
            lambda: s.get_state_at_epoch(far),
            lambda: s.get_relative_state_at_epoch(other, far),
            lambda: s.get_body_angles_at_epoch(other, far),
            lambda: s.separate(far, CartesianVector(0.0, 0.001, 0.0), 1.0, "child"),
        ]
        for call in calls:
            print(interrupted(call, 0.3))
        later = start + TimeSpan.from_seconds(2 * 86400.0)
        a, b = s.get_state_at_epoch(later).position, twin.get_state_at_epoch(later).position
        print((a.x, a.y, a.z) == (b.x, b.y, b.z) and s.cartesian_state.epoch == start)
    """)
    *latencies, same = out
    assert len(latencies) == 4 and all(t != "None" and float(t) < 2.0 for t in latencies), latencies
    assert same == "True"
