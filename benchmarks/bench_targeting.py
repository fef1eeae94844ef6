"""Maneuver targeting: a two-burn `ManeuverPlanAssembler.solve` from Python beside numpy building
and solving the same 6x6 system from the closed-form blocks; a `MINIMUM_TIME`
burn-schedule search beside scipy's brentq driving a numpy candidate solver to the same
feasibility threshold; and `ManeuverPlanCorrector.correct` on a J2-and-drag LEO rendezvous
beside scipy's root (hybr) shooting over the same native trial flights from Python, from the
same closed-form seed to the same acceptance ellipsoids. Prints solves per second, truth
propagations and wall times, the ratios, the thread count and the load.

Run on demand:  .venv/bin/python benchmarks/bench_targeting.py
"""

import os
import sys
import time
from pathlib import Path

import numpy as np
from scipy.optimize import brentq, root

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
# The default force model (gravity field, drag, Sun and Moon) reads the fixture tables.
os.environ.setdefault("NORVANE_ASSET_DIRECTORY", str(ROOT / "tests" / "data" / "datadir"))

from norvane.bodies import ManeuverLimits  # noqa: E402
from norvane.elements import CartesianState, CartesianVector, RelativeWaypointTarget  # noqa: E402
from norvane.enums import ManeuverObjective, ReferenceFrame, RelativeFrame, TimeSystem  # noqa: E402
from norvane.propagation import (  # noqa: E402
    BurnScheduleSearch,
    ClohessyWiltshireModel,
    ManeuverPlanAssembler,
    ManeuverPlanCorrector,
    TrialBurn,
)
from norvane.time import ModifiedJulianDate, TimeSpan  # noqa: E402

N = 0.00113
MODEL = ClohessyWiltshireModel(N)
PERIOD = MODEL.relative_period
T0 = ModifiedJulianDate(60200, 0, TimeSystem.TT)
R0, V0 = (0.2, -3.0, 0.1), (0.0001, 0.0, -0.0002)
STATE = CartesianState(T0, ReferenceFrame.RIC, CartesianVector(*R0), CartesianVector(*V0))
TARGET = RelativeWaypointTarget(CartesianVector(0.0, -0.5, 0.0))


def closed_form_solve(offsets, arrival, center, velocity=None):
    """The assembler's system in numpy: n times the position-versus-velocity block and the
    velocity block of the transition matrix per burn, the drift on the right-hand side."""
    n = N

    def phi(t):
        s, c, nt = np.sin(n * t), np.cos(n * t), n * t
        return np.array(
            [
                [4 - 3 * c, 0, 0, s / n, 2 * (1 - c) / n, 0],
                [6 * (s - nt), 1, 0, -2 * (1 - c) / n, (4 * s - 3 * nt) / n, 0],
                [0, 0, c, 0, 0, s / n],
                [3 * n * s, 0, 0, c, 2 * s, 0],
                [-6 * n * (1 - c), 0, 0, -2 * s, 4 * c - 3, 0],
                [0, 0, -n * s, 0, 0, c],
            ]
        )

    m = 3 if velocity is None else 6
    a = np.hstack([np.vstack([n * phi(arrival - t)[0:3, 3:6], phi(arrival - t)[3:6, 3:6]])[:m] for t in offsets])
    r0 = np.array(R0)
    drift = phi(arrival) @ np.concatenate([r0, np.array(V0) - np.cross([0, 0, n], r0)])
    b = n * (np.array(center) - drift[:3])
    if velocity is not None:
        b = np.concatenate([b, np.array(velocity) - np.cross([0, 0, n], center) - drift[3:]])
    x = np.linalg.solve(a, b) if a.shape[0] == a.shape[1] else np.linalg.lstsq(a, b, rcond=None)[0]
    return x.reshape(-1, 3)


def at(seconds):
    return T0 + TimeSpan.from_seconds(seconds)


def rate(call, seconds=1.0):
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        call()
        count += 1
    return count / (time.perf_counter() - start)


def assembler_solves():
    full = TARGET.with_velocity(CartesianVector(0.0, 0.0, 0.0))
    offsets, arrival = [0.0, 0.3 * PERIOD], 0.7 * PERIOD
    assembler = ManeuverPlanAssembler(MODEL, STATE, [at(t) for t in offsets], full, at(arrival))
    native = rate(assembler.solve)
    reference = rate(lambda: closed_form_solve(offsets, arrival, (0.0, -0.5, 0.0), (0.0, 0.0, 0.0)))
    print(f"two-burn solve: native {native:,.0f}/s, numpy {reference:,.0f}/s, ratio {native / reference:.1f}x")


def minimum_time():
    limit, earliest, latest = 0.004, 0.05 * PERIOD, 0.45 * PERIOD
    search = (
        BurnScheduleSearch(MODEL, STATE, TARGET, ManeuverObjective.MINIMUM_TIME, at(latest))
        .with_earliest_arrival(at(earliest))
        .with_burn_count_range(1, 1)
        .with_limits(ManeuverLimits.unlimited().with_max_delta_v_per_burn(limit))
    )

    def margin(t):
        return np.linalg.norm(closed_form_solve([0.0], t, (0.0, -0.5, 0.0))[0]) - limit

    native = rate(search.solve)
    reference = rate(lambda: brentq(margin, earliest, latest, xtol=1.0))
    print(
        f"minimum-time search: native {native:,.0f}/s, brentq+numpy {reference:,.0f}/s, ratio {native / reference:.1f}x"
    )


def corrector_versus_root():
    from support.targeting_checks import MU, satellites
    from support.targeting_checks import T0 as LEO_T0

    relative = np.array([0.5, -5.0, 0.3, 0.0, 0.001, 0.0])
    chief, chaser = satellites(relative)
    model = ClohessyWiltshireModel.from_chief_state(chief.cartesian_state, MU)
    tolerance = 1e-3  # km and, for the velocity, km/s times 1e-3
    target = (
        RelativeWaypointTarget(CartesianVector(0.0, -0.5, 0.0))
        .with_position_tolerance(CartesianVector(tolerance, tolerance, tolerance))
        .with_velocity(CartesianVector(0.0, 0.0, 0.0))
    )
    target = target.with_velocity_constraint(
        target.velocity.with_tolerance(CartesianVector(tolerance * 1e-3, tolerance * 1e-3, tolerance * 1e-3))
    )
    start = CartesianState(LEO_T0, ReferenceFrame.RIC, CartesianVector(*relative[:3]), CartesianVector(*relative[3:]))
    period = model.relative_period
    burns = [LEO_T0, LEO_T0 + TimeSpan.from_seconds(0.3 * period)]
    arrival = LEO_T0 + TimeSpan.from_seconds(0.7 * period)
    assembler = ManeuverPlanAssembler(model, start, burns, target, arrival)
    corrector = ManeuverPlanCorrector(assembler, chaser, chief)
    arc = corrector.chief_arc  # built once by the constructor, shared by both solvers

    began = time.perf_counter()
    plan = corrector.correct()
    native_seconds = time.perf_counter() - began
    native_flights = plan.correction.truth_propagations
    assert plan.correction.residual_ratio <= 1.0

    chief_arrival = arc.get_state_at_epoch(arrival)
    center = np.array(tuple(target.center))
    half = np.array(tuple(target.position_tolerance))
    vhalf = np.array(tuple(target.velocity.tolerance))
    flights = [0]

    def miss(x):
        flights[0] += 1
        trial = [
            TrialBurn.impulsive(e, arc.to_inertial(e, CartesianVector(*x[3 * i : 3 * i + 3])))
            for i, e in enumerate(burns)
        ]
        state = chaser.trial_flight(trial, arrival, ReferenceFrame.TEME).arrival_state
        rel = state.relative_to(chief_arrival, RelativeFrame.Rotating)
        p, v = np.array(tuple(rel.position)), np.array(tuple(rel.velocity))
        scaled = np.concatenate([(p - center) / half, v / vhalf])
        return scaled

    class Hit(Exception):
        pass

    def accepting(x):
        scaled = miss(x)
        # The same acceptance as the corrector: inside both ellipsoids ends the solve.
        if max(np.linalg.norm(scaled[:3]), np.linalg.norm(scaled[3:])) <= 1.0:
            raise Hit(max(np.linalg.norm(scaled[:3]), np.linalg.norm(scaled[3:])))
        return scaled

    seed = np.array([tuple(dv) for dv in assembler.solve().delta_vs]).ravel()
    began = time.perf_counter()
    try:
        solved = root(accepting, seed, method="hybr", options={"xtol": 1e-12})
        outcome = f"not accepted ({solved.message})"
    except Hit as hit:
        outcome = f"residual ratio {hit.args[0]:.3f}"
    scipy_seconds = time.perf_counter() - began
    print(
        f"corrector (J2+drag LEO, two burns, 0.7 rev): native {native_flights} truth propagations in "
        f"{native_seconds:.3f} s (residual ratio {plan.correction.residual_ratio:.3f}); scipy root hybr "
        f"{flights[0]} in {scipy_seconds:.3f} s ({outcome}); propagations {native_flights / flights[0]:.2f} of "
        f"scipy's, wall time {scipy_seconds / native_seconds:.1f}x less"
    )


def environment():
    import norvane

    threads = norvane.get_thread_count()
    print(f"threads {threads}, load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    environment()
    assembler_solves()
    minimum_time()
    corrector_versus_root()
