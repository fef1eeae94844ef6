"""Maneuver targeting: a two-burn `ManeuverPlanAssembler.solve` from Python beside numpy building
and solving the same 6x6 system from the closed-form blocks; and a `MINIMUM_TIME`
burn-schedule search beside scipy's brentq driving a numpy candidate solver to the same
feasibility threshold. Prints solves per second and the ratios.

Run on demand:  .venv/bin/python benchmarks/bench_targeting.py
"""

import sys
import time
from pathlib import Path

import numpy as np
from scipy.optimize import brentq

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from norvane.bodies import ManeuverLimits  # noqa: E402
from norvane.elements import CartesianState, CartesianVector, RelativeWaypointTarget  # noqa: E402
from norvane.enums import ManeuverObjective, ReferenceFrame, TimeSystem  # noqa: E402
from norvane.propagation import BurnScheduleSearch, ClohessyWiltshireModel, ManeuverPlanAssembler  # noqa: E402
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


if __name__ == "__main__":
    assembler_solves()
    minimum_time()
