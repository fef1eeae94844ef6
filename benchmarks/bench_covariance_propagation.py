"""Covariance propagation per priority: `Satellite.covariance_at_epoch` of a low-orbit Cartesian
satellite with a 6x6 TEME covariance, one hour ahead, under the default force model. Speed is the
two-body transition; Balanced flies thirteen sigma points, Precision a seeded sample cloud.

    .venv/bin/python benchmarks/bench_covariance_propagation.py [--calls 20]
    .venv/bin/python -m pytest benchmarks/bench_covariance_propagation.py -s    (the quick variant)
"""

import argparse
import math
import os
import shutil
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The fixture tables cover 2019 (Earth orientation); drag runs at its default space-weather indices
# with one warning. A private copy keeps the repository untouched.
_ASSETS = shutil.copytree(os.path.join(HERE, "..", "tests", "data", "datadir"), os.path.join(tempfile.mkdtemp(), "d"))
os.environ.setdefault("NORVANE_ASSET_DIRECTORY", _ASSETS)

from norvane.bodies import Satellite  # noqa: E402
from norvane.elements import CartesianState, CartesianVector  # noqa: E402
from norvane.enums import CovarianceType, PerformancePriority, ReferenceFrame, TimeSystem  # noqa: E402
from norvane.estimation import CovarianceMatrix  # noqa: E402
from norvane.time import ModifiedJulianDate, TimeSpan  # noqa: E402

EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
SIGMAS = (0.5, 0.4, 0.3, 5e-4, 4e-4, 3e-4)


def setup():
    speed = math.sqrt(398600.4415 / 7000.0)
    state = CartesianState(
        EPOCH, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, speed * 0.8, speed * 0.6)
    )
    matrix = [[SIGMAS[i] ** 2 if i == j else 0.0 for j in range(6)] for i in range(6)]
    covariance = CovarianceMatrix.from_matrix(matrix, CovarianceType.Inertial(ReferenceFrame.TEME))
    return Satellite().with_cartesian_state(state).with_covariance(covariance)


def seconds_per_call(priority, calls):
    satellite = setup()
    target = EPOCH + TimeSpan.from_hours(1.0)
    satellite.covariance_at_epoch(target, priority)  # tables and pool warmed
    start = time.perf_counter()
    for _ in range(calls):
        satellite.covariance_at_epoch(target, priority)
    return (time.perf_counter() - start) / calls


def report(calls):
    for name in ("Speed", "Balanced", "Precision"):
        per_call = seconds_per_call(getattr(PerformancePriority, name), calls)
        print(f"covariance_at_epoch {name:<9} one hour ahead: {per_call * 1e3:9.3f} ms")


def test_covariance_propagation_quick():
    report(2)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=20)
    report(parser.parse_args().calls)
