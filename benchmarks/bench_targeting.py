"""Maneuver targeting: a two-burn `ManeuverPlanAssembler.solve` from Python beside numpy building
and solving the same 6x6 system (scipy's matrix exponential for the blocks); and a `MINIMUM_TIME`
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
from support.relative_motion import minimum_norm_impulses  # noqa: E402

N = 0.00113
MODEL = ClohessyWiltshireModel(N)
PERIOD = MODEL.relative_period
T0 = ModifiedJulianDate(60200, 0, TimeSystem.TT)
R0, V0 = (0.2, -3.0, 0.1), (0.0001, 0.0, -0.0002)
STATE = CartesianState(T0, ReferenceFrame.RIC, CartesianVector(*R0), CartesianVector(*V0))
TARGET = RelativeWaypointTarget(CartesianVector(0.0, -0.5, 0.0))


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
    reference = rate(lambda: minimum_norm_impulses(N, R0, V0, offsets, arrival, (0.0, -0.5, 0.0), (0.0, 0.0, 0.0)))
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
        return np.linalg.norm(minimum_norm_impulses(N, R0, V0, [0.0], t, (0.0, -0.5, 0.0))[0]) - limit

    native = rate(search.solve)
    reference = rate(lambda: brentq(margin, earliest, latest, xtol=1.0))
    print(
        f"minimum-time search: native {native:,.0f}/s, brentq+numpy {reference:,.0f}/s, ratio {native / reference:.1f}x"
    )


if __name__ == "__main__":
    assembler_solves()
    minimum_time()
