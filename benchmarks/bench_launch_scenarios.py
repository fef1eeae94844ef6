"""Launch truth scenarios at scale, in a child interpreter over the scenario fixture tables
(tests/data/launch_truth: the Earth-orientation fixture plus Sun and Moon tables):

- one co-orbital intercept (finite burns, kinetic hit) from the ascent on, beside a peer built
  from public parts: a lamberthub izzo2015 seed, a scipy `root` (hybr) departure correction and
  scipy DOP853 point-mass + J2 propagation over the same endpoints. The native scenario flies the
  satellite's full default force model, so the peer does less work per propagation and the
  ratio understates the speed-up at equal forces. Goal: >= 5x.
- 100 dispersed impulsive scenarios (seeds 0-99), reported as scenarios per second.
- high-velocity intercepts from pads between 60 S and 70 N (the direct-ascent search held to the
  floor its truth flight is held to) and insertions whose settled tails end off the integrator's
  grid, each reported as mean and longest seconds per scenario.
- a seeded sweep of finite staged insertions from one injection of 2017-12-10 (over the tables of
  tests/data/launch_truth_2017_december laid over the fixture), its velocity scaled by 0.98-1.02,
  onto random targets (a 10,000-42,164 km, e < 0.1, inclination < 1 rad, the other angles
  anywhere): refusals counted by their reason, and seconds per insertion. NORVANE_SWEEP_SEEDS
  (default "0") and NORVANE_SWEEP_COUNT (default 120) choose the sweep.

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_launch_scenarios.py -s
"""

import os
import shutil
import subprocess
import sys
import tempfile

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")

CHILD = """
import sys, time
import numpy as np
sys.path.insert(0, {tests!r})
from norvane import _norvane as nv
from support import launch as L, launch_truth as T

ev = nv.events


def native(config):
    start = time.perf_counter()
    s = ev.co_orbital_intercept(
        L.two_stage_vehicle(), L.pad(), T.AZIMUTH, L.steering().with_cutoff(T.CUTOFF), L.epoch(), T._target(), config
    )
    return time.perf_counter() - start, s


def peer(report, injection, aim):
    from lamberthub import izzo2015
    from scipy.integrate import solve_ivp
    from scipy.optimize import root

    r0 = np.array(tuple(injection.position))
    tof = L.seconds_between(report.intercept_epoch, report.injection_epoch)
    r_tgt = np.array(tuple(aim.position))

    def rhs(_, y):
        return np.concatenate([y[3:], L.gravity(y[:3])])

    def miss(v):
        sol = solve_ivp(rhs, (0.0, tof), np.concatenate([r0, v]), method="DOP853", rtol=1e-11, atol=1e-9)
        return sol.y[:3, -1] - r_tgt

    start = time.perf_counter()
    v1 = izzo2015(L.MU, r0, r_tgt, tof, M=0, prograde=True, maxiter=100, atol=1e-13, rtol=1e-13)[0]
    solved = root(miss, v1, method="hybr", options={{"xtol": 1e-12}})
    span = L.seconds_between(report.tail_end_epoch, report.injection_epoch)
    solve_ivp(rhs, (0.0, span), np.concatenate([r0, solved.x]), method="DOP853", rtol=1e-11, atol=1e-9,
              t_eval=np.arange(0.0, span, 60.0))
    return time.perf_counter() - start, float(np.linalg.norm(miss(solved.x))), solved.nfev


seconds, s = native(ev.ScenarioConfig())
r = s.report
injection = s.interceptor.ephemeris.get_states()[0]
aim = s.target.get_state_at_epoch(r.intercept_epoch)
peer_seconds, peer_miss, evaluations = peer(r, injection, aim)
print(f"co-orbital finite kinetic hit: native {{seconds:.3f}} s, peer {{peer_seconds:.3f}} s "
      f"({{evaluations}} propagations, miss {{peer_miss:.1e}} km), ratio {{peer_seconds / seconds:.1f}}x (goal >= 5x)")
base = ev.ScenarioConfig().with_burn_mode(nv.enums.BurnExecutionMode.Impulsive)
start = time.perf_counter()
for seed in range(100):
    native(base.with_dispersion(ev.BurnDispersion(0.01, 0.001, 0.5, seed)))
elapsed = time.perf_counter() - start
print(f"100 dispersed impulsive scenarios: {{elapsed:.1f}} s, {{100 / elapsed:.2f}} scenarios/s")


def timed(call):
    start = time.perf_counter()
    try:
        call()
        outcome = "flown"
    except ValueError:
        outcome = "refused"
    return time.perf_counter() - start, outcome


def summary(name, runs):
    times = [t for t, _ in runs]
    flown = sum(1 for _, o in runs if o == "flown")
    print(f"{{name}}: {{len(runs)}} runs ({{flown}} flown), mean {{np.mean(times):.3f}} s, max {{max(times):.3f}} s")


# High-velocity intercepts from pads between 60 S and 70 N, on the ellipsoid to 0.2 km up, toward
# low targets over them (the direct-ascent search and its floor), finite and impulsive.
mode = nv.enums.BurnExecutionMode
runs = []
for k, (latitude, height) in enumerate(T.CLEARANCE_PADS):
    target = T._element_set_target(41100 + k, min(abs(latitude) + 2.0, 98.0), 40.0, 20.0, 15.2)
    for burn in (mode.Finite, mode.Impulsive):
        config = ev.ScenarioConfig().with_burn_mode(burn)
        runs.append(timed(lambda: ev.high_velocity_intercept(T._site(latitude, -50.0, height), L.epoch(), target,
                                                             config)))
summary("high-velocity intercepts", runs)
# Insertions with settled tails that end off the integrator's grid, staged and trimmed.
r, v = T.point(*T.PARKING)
near_r, near_v = T.point(*T.INSERTION_TARGET)
runs = []
for burn in (mode.Finite, mode.Impulsive):
    for tail in (45.0, 3601.0):
        config = ev.InsertionConfig().with_burn_mode(burn).with_settled_tail(nv.time.TimeSpan.from_seconds(tail))
        runs.append(timed(lambda: T._insert(r, v, config)))
        runs.append(timed(lambda: T._insert(near_r, near_v + np.array([0.0, 0.002, 0.0]), config)))
summary("insertions", runs)
"""


SWEEP = """
import math, re, time
from collections import Counter
import numpy as np
from norvane import _norvane as nv

ev = nv.events
v = nv.elements.CartesianVector
EPOCH = nv.time.ModifiedJulianDate.from_iso("2017-12-10T18:18:48Z")
POSITION = (-3063.0313095891197, 5861.93049145459, 3722.1255863753454)
VELOCITY = np.array((4.818829903337663, 4.201793772777389, -3.080645283720956))


def cases(seed, count):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        a = rng.uniform(10000.0, 42164.0)
        e = rng.uniform(0.0, 0.1)
        angles = rng.uniform(0.0, 2 * math.pi, 4)
        i = rng.uniform(0.0, 1.0)
        scale = rng.uniform(0.98, 1.02)
        yield scale, (a, e, i, angles[0], angles[1], angles[2])


config = ev.InsertionConfig().with_settled_tail(nv.time.TimeSpan.from_seconds(59.0))
for seed in {seeds}:
    reasons = Counter()
    seconds = []
    for k, (scale, target) in enumerate(cases(seed, {count})):
        injection = nv.elements.CartesianState(EPOCH, nv.enums.ReferenceFrame.TEME, v(*POSITION), v(*(scale * VELOCITY)))
        start = time.perf_counter()
        try:
            ev.insert_onto_orbit(injection, nv.elements.KeplerianElements(*target), config)
        except ValueError as refused:
            text = str(refused)
            reasons[re.sub(r"-?[0-9][0-9.e+-]*", "#", text)] += 1
            print(f"  seed {{seed}} case {{k}} (scale {{scale:.6f}}, a {{target[0]:.1f}} km) refused: {{text}}")
        seconds.append(time.perf_counter() - start)
    print(f"staged insertion sweep, seed {{seed}}: {{sum(reasons.values())}} of {{len(seconds)}} refused, "
          f"mean {{np.mean(seconds):.3f}} s, max {{max(seconds):.3f}} s per insertion")
    for reason, n in reasons.most_common():
        print(f"  {{n}} x {{reason}}")
"""


def test_launch_scenarios():
    with tempfile.TemporaryDirectory() as directory:
        tables = shutil.copytree(os.path.join(TESTS, "data", "launch_truth"), os.path.join(directory, "tables"))
        env = dict(os.environ, NORVANE_ASSET_DIRECTORY=tables, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        out = subprocess.run(
            [sys.executable, "-c", CHILD.format(tests=TESTS)], env=env, capture_output=True, text=True, timeout=1800
        )
    print(out.stdout, out.stderr[-2000:] if out.returncode else "")
    assert out.returncode == 0


def test_staged_insertion_sweep():
    seeds = [int(s) for s in os.environ.get("NORVANE_SWEEP_SEEDS", "0").split(",")]
    count = int(os.environ.get("NORVANE_SWEEP_COUNT", "120"))
    with tempfile.TemporaryDirectory() as directory:
        tables = shutil.copytree(os.path.join(TESTS, "data", "launch_truth"), os.path.join(directory, "tables"))
        overlay = os.path.join(TESTS, "data", "launch_truth_2017_december")
        for name in os.listdir(overlay):
            if name != "README.md":
                shutil.copy(os.path.join(overlay, name), os.path.join(tables, name))
        env = dict(os.environ, NORVANE_ASSET_DIRECTORY=tables, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        out = subprocess.run(
            [sys.executable, "-c", SWEEP.format(seeds=seeds, count=count)],
            env=env,
            capture_output=True,
            text=True,
            timeout=3600,
        )
    print(out.stdout, out.stderr[-2000:] if out.returncode else "")
    assert out.returncode == 0
