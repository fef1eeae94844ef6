"""The at-risk launch screen against a Python replica (python-sgp4 targets, lamberthub arcs), its
checks in order, thread-count independence and Ctrl-C."""

import math
import os

import numpy as np
import pytest

from norvane import _norvane as nv
from support import launch as L
from support.processes import run_python

ev = nv.events
M = nv.enums.LaunchInterceptMode
P = nv.enums.PerformancePriority
HORIZON = 6 * 3600.0
# Stops inside the second stage, so the co-orbital chase has propellant left.
CO_STEERING = L.steering().with_cutoff(350.0)


def _config(max_revs=3):
    return ev.LaunchScreenConfig().with_co_orbital(ev.CoOrbitalScreenConfig(1.2, CO_STEERING, max_revs))


# How far below the ellipsoid an arc may pass before it is in the ground [km].
GROUND = -0.2


def _best_arc(r1, v_from, r2, tof):
    """The cheapest of the two single-revolution arcs that stays out of the ground."""
    from lamberthub import izzo2015

    best = None
    for prograde in (True, False):
        try:
            v1, v2 = izzo2015(L.MU, r1, r2, tof, M=0, prograde=prograde, maxiter=100, atol=1e-13, rtol=1e-13)[:2]
        except Exception:  # noqa: BLE001 - a failed arc is skipped, as the screen does
            continue
        dv = float(np.linalg.norm(v1 - v_from))
        if (best is None or dv < best[0]) and L.arc_min_height(r1, r2, r1, v1, samples=181) >= GROUND:
            best = (dv, v2)
    return best


def _climb_need(r, v, from_r, from_v):
    h = np.cross(r, v)
    e = np.cross(v, h) / L.MU - r / np.linalg.norm(r)
    rp = (h @ h) / L.MU / (1 + np.linalg.norm(e)) - 50.0
    if rp <= np.linalg.norm(from_r):
        return -math.inf
    return math.sqrt(2 * L.MU * (1 / np.linalg.norm(from_r) - 1 / rp)) - np.linalg.norm(from_v)


def _replica(rows, vehicle):
    """(target id, mode) -> (min delta-v, time to intercept) over every member with a crossing."""
    from sgp4.api import Satrec

    found = {}
    pad = E_profile(vehicle, L.steering()).states[0]
    pad_r, pad_v = np.array(L._xyz(pad.position)), np.array(L._xyz(pad.velocity))
    budget = vehicle.total_delta_v
    nominal = E_profile(vehicle, CO_STEERING)
    inj_r, inj_v = (
        np.array(L._xyz(nominal.injection_state.position)),
        np.array(L._xyz(nominal.injection_state.velocity)),
    )
    ascent = L.seconds_between(nominal.epochs[-1], nominal.epochs[0])
    co_budget = remaining(vehicle, len(nominal.separation_indices), nominal.masses[-1])
    for key, l1, l2 in rows:
        sat = Satrec.twoline2rv(l1, l2)

        def target(seconds, sat=sat):
            err, r, v = sat.sgp4_tsince(seconds / 60.0)
            return np.array(r), np.array(v)

        best = None
        for i in range(1, int(HORIZON // 30.0) + 1):
            t = i * 30.0
            r, v = target(t)
            if i == 1 and _climb_need(r, v, pad_r, pad_v) > budget:
                break
            arc = _best_arc(pad_r, pad_v, r, t)
            if arc and (best is None or arc[0] < best[0]):
                best = (arc[0], t)
        if best:
            found[(key, "DirectAscent")] = best
        r, v = target(ascent)
        if _climb_need(r, v, inj_r, inj_v) > co_budget:
            continue
        energy = v @ v / 2 - L.MU / np.linalg.norm(r)
        period = 2 * math.pi * math.sqrt((-L.MU / (2 * energy)) ** 3 / L.MU)
        best = None
        for k in range(1, 3 * 16 + 1):
            tau = (period / 16) * k
            if tau > HORIZON - ascent:
                break
            arc = _best_arc(inj_r, inj_v, target(ascent + tau)[0], tau)
            if arc and (best is None or arc[0] < best[0]):
                best = (arc[0], ascent + tau)
        if best:
            found[(key, "CoOrbital")] = best
    return found, budget, co_budget


def E_profile(vehicle, steering):
    return nv.elements.AscentProfile.fly(vehicle, L.pad(), 1.2, steering, L.epoch())


def remaining(vehicle, k, mass):
    k = min(k, len(vehicle.stages) - 1)
    upper = sum(s.wet_mass for s in vehicle.stages[k + 1 :])
    s = vehicle.stages[k]
    inert = vehicle.payload_mass + upper + s.dry_mass
    m = min(mass, inert + s.propellant_mass)
    return 0.0 if inert >= m else s.thruster.isp * 0.00980665 * math.log(m / inert)


def test_screen_matches_the_replica():
    rows = L.small_catalogue()
    vehicle = L.two_stage_vehicle()
    report = ev.screen_launch_intercepts(
        vehicle,
        L.pad(),
        L.epoch(),
        HORIZON,
        [M.CoOrbital, M.DirectAscent, M.CoOrbital],
        _config(),
        L.constellation(rows),
    )
    found, budget, co_budget = _replica(rows, vehicle)
    assert report.budget == budget and co_budget > 0.5
    flagged = {
        key: value for key, value in found.items() if value[0] <= (budget if key[1] == "DirectAscent" else co_budget)
    }
    got = {
        (t, str(m)): (dv, tti)
        for t, m, dv, tti in zip(report.target_ids, report.modes, report.min_delta_vs, report.times_to_intercept)
    }
    assert set(got) == set(flagged)
    assert {m for _, m in got} == {"DirectAscent", "CoOrbital"}
    for key, (dv, tti) in got.items():
        assert dv == pytest.approx(flagged[key][0], abs=1e-6)
        assert tti == pytest.approx(flagged[key][1], abs=1e-9)
    assert report.min_delta_vs == sorted(report.min_delta_vs)
    for mode, slack, dv in zip(report.modes, report.delta_v_slacks, report.min_delta_vs):
        assert slack == (budget if mode == M.DirectAscent else co_budget) - dv
    assert all(math.isfinite(x) for x in report.intercept_velocities) and report.pcs == [None] * len(report)


def test_no_flagged_arc_passes_through_the_earth():
    """Sixty low orbits screened from the 28.5 degree pad. Before, the cheapest of the two Lambert
    arcs was flagged wherever it went: many passed thousands of km below the surface (one
    'intercept' dipped to 43 km from the centre). Flown back by two-body motion from the reported
    arrival velocity, every flagged arc now stays above the ellipsoid."""
    from sgp4.api import Satrec

    rows = L.benchmark_catalogue(60)
    report = ev.screen_launch_intercepts(
        L.two_stage_vehicle(),
        L.pad(),
        L.epoch(),
        3600.0,
        [M.DirectAscent],
        ev.LaunchScreenConfig(),
        L.constellation(rows),
    )
    pad = np.array(L._xyz(E_profile(L.two_stage_vehicle(), L.steering()).states[0].position))
    lines = {key: (l1, l2) for key, l1, l2 in rows}
    velocities = np.array(report.intercept_velocities).reshape(-1, 3)
    assert len(report) >= 20
    for key, tti, v2 in zip(report.target_ids, report.times_to_intercept, velocities):
        _, r2, _ = Satrec.twoline2rv(*lines[key]).sgp4_tsince(tti / 60.0)
        assert L.arc_min_height(pad, r2, r2, v2) >= GROUND - 1e-3, key


@pytest.mark.parametrize(
    "tof, modes, config, message",
    [
        (
            100.0,
            [M.DirectAscent],
            ev.LaunchScreenConfig().with_reach_tolerance(0.0),
            "invalid launch-screen configuration: reach tolerance 0 km must be finite and > 0",
        ),
        (
            100.0,
            [M.DirectAscent],
            ev.LaunchScreenConfig().with_reach_tolerance(math.nan),
            "invalid launch-screen configuration: reach tolerance NaN km must be finite and > 0",
        ),
        (
            math.inf,
            [M.DirectAscent],
            _config(0),
            "invalid launch-screen configuration: co-orbital max_revs must be >= 1",
        ),
        (
            math.inf,
            [],
            ev.LaunchScreenConfig().with_co_orbital(ev.CoOrbitalScreenConfig(math.inf, CO_STEERING, 1)),
            "invalid launch-screen configuration: co-orbital launch azimuth inf rad must be finite",
        ),
        (
            -1.0,
            [],
            ev.LaunchScreenConfig(),
            "invalid launch-screen configuration: max time-of-flight -1 s must be finite and > 0",
        ),
        (
            1e12,
            [M.DirectAscent],
            ev.LaunchScreenConfig(),
            "invalid launch-screen configuration: max_time_of_flight 1000000000000 s is beyond the longest intercept "
            "horizon, 2592000 s (30 days)",
        ),
        (100.0, [], ev.LaunchScreenConfig(), "launch screen requires at least one intercept mode"),
        (
            100.0,
            [M.CoOrbital],
            ev.LaunchScreenConfig(),
            "co-orbital screening requires a CoOrbitalScreenConfig on the screen config",
        ),
        (
            100.0,
            [M.CoOrbital],
            ev.LaunchScreenConfig().with_co_orbital(ev.CoOrbitalScreenConfig(3.0, CO_STEERING, 1)),
            "failed to fly the nominal ascent for co-orbital screening: launch azimuth 3 rad is outside the site range-safety corridor",
        ),
    ],
)
def test_checks_in_order(tof, modes, config, message):
    with pytest.raises(ValueError) as raised:
        ev.screen_launch_intercepts(
            L.two_stage_vehicle(), L.pad(), L.epoch(), tof, modes, config, L.constellation(L.small_catalogue())
        )
    assert str(raised.value) == message


def test_scope_without_crossings():
    empty = ev.screen_launch_intercepts(
        L.two_stage_vehicle(),
        L.pad(),
        L.epoch(),
        29.0,
        [M.DirectAscent],
        ev.LaunchScreenConfig(),
        L.constellation(L.small_catalogue()),
    )
    assert (len(empty), empty.max_time_of_flight, empty.reach_tolerance) == (0, 29.0, 1.0)
    none = ev.screen_launch_intercepts(
        L.two_stage_vehicle(),
        L.pad(),
        L.epoch(),
        HORIZON,
        [M.DirectAscent],
        ev.LaunchScreenConfig(),
        nv.bodies.Constellation(),
    )
    assert none.is_empty() and none.launch_epoch.days == L.epoch().days
    # Burned to depletion: nothing left for a chase.
    depleted = ev.LaunchScreenConfig().with_co_orbital(ev.CoOrbitalScreenConfig(1.2, L.steering(), 3))
    assert ev.screen_launch_intercepts(
        L.two_stage_vehicle(),
        L.pad(),
        L.epoch(),
        HORIZON,
        [M.CoOrbital],
        depleted,
        L.constellation(L.small_catalogue()),
    ).is_empty()


THREADS = """
import sys
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
from support import launch as L
from norvane import _norvane as nv
ev, M = nv.events, nv.enums.LaunchInterceptMode
config = ev.LaunchScreenConfig().with_co_orbital(ev.CoOrbitalScreenConfig(1.2, L.steering().with_cutoff(350.0), 3))
rows = L.small_catalogue() + [(str(50000 + k), *L.tle_lines(50000 + k, 30.0 + k, 10.0 * k, 0.002, 0.0, 7.0 * k, 14.0 + 0.05 * k)) for k in range(40)]
r = ev.screen_launch_intercepts(L.two_stage_vehicle(), L.pad(), L.epoch(), 7200.0, [M.DirectAscent, M.CoOrbital], config, L.constellation(rows))
print(repr((r.target_ids, [str(m) for m in r.modes], r.min_delta_vs, r.times_to_intercept, r.intercept_velocities, [e.nanoseconds for e in r.intercept_epochs])))
"""


def test_identical_reports_at_one_and_eight_threads():
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    one, eight = (run_python(THREADS.format(tests=tests, threads=n)).stdout for n in (1, 8))
    assert one == eight and len(one) > 1000


INTERRUPT = """
import sys
sys.path.insert(0, {tests!r})
from support import launch as L
from support.interrupts import interrupted
from norvane import _norvane as nv
ev, M = nv.events, nv.enums.LaunchInterceptMode
rows = [(str(60000 + k), *L.tle_lines(60000 + k, 20.0 + (k % 70), (7.0 * k) % 360, 0.001, 0.0, (13.0 * k) % 360, 14.0 + (k % 20) * 0.05)) for k in range(400)]
catalogue = L.constellation(rows)
config = ev.LaunchScreenConfig().with_priority(nv.enums.PerformancePriority.Precision)
call = lambda: ev.screen_launch_intercepts(L.two_stage_vehicle(), L.pad(), L.epoch(), 86400.0, [M.DirectAscent], config, catalogue)
print(interrupted(call, 0.5))
"""


def test_ctrl_c_stops_a_long_screen():
    from support.interrupts import interrupt_child

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    latency = float(interrupt_child(INTERRUPT.format(tests=tests)).stdout.strip().splitlines()[-1])
    assert latency < 2.0
