"""Trial flights of four finite burns per second: a low-orbit satellite with one tank and one
thruster flies four 2.2 m/s burns ten minutes apart (each about 3.3 s of thrust under the default
force model) and arrives 50 minutes after its epoch. Each flight works on its own copy, so every
round starts from the same satellite.

    .venv/bin/python benchmarks/bench_maneuver.py [--flights 200]
    .venv/bin/python -m pytest benchmarks/bench_maneuver.py -s    (the quick variant)
"""

import argparse
import math
import os
import shutil
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The fixture tables cover 2019; a private copy keeps the repository untouched.
_ASSETS = shutil.copytree(os.path.join(HERE, "..", "tests", "data", "datadir"), os.path.join(tempfile.mkdtemp(), "d"))
os.environ.setdefault("NORVANE_ASSET_DIRECTORY", _ASSETS)

from norvane.bodies import Satellite, Tank, TankConnection, Thruster  # noqa: E402
from norvane.elements import CartesianState, CartesianVector  # noqa: E402
from norvane.enums import ReferenceFrame, TimeSystem  # noqa: E402
from norvane.propagation import TrialBurn  # noqa: E402
from norvane.time import ModifiedJulianDate, TimeSpan  # noqa: E402

EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)


def setup():
    speed = math.sqrt(398600.4415 / 7000.0)
    state = CartesianState(
        EPOCH, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, speed * 0.8, speed * 0.6)
    )
    s = Satellite().with_cartesian_state(state).with_dry_mass(500.0)
    s.add_tank(Tank("hydrazine", 100.0))
    s.add_thruster(Thruster("main", 400.0, 300.0).with_connection(TankConnection("hydrazine", 1.0)))
    burns = [
        TrialBurn.finite(EPOCH + TimeSpan.from_minutes(10.0 * (i + 1)), CartesianVector(0.0, 0.002, 0.001), "main")
        for i in range(4)
    ]
    return s, burns, EPOCH + TimeSpan.from_minutes(50.0)


def flights_per_second(flights):
    s, burns, arrival = setup()
    s.trial_flight(burns, arrival, ReferenceFrame.TEME)  # tables and pool warmed
    start = time.perf_counter()
    for _ in range(flights):
        s.trial_flight(burns, arrival, ReferenceFrame.TEME)
    return flights / (time.perf_counter() - start)


def test_trial_flights_quick():
    rate = flights_per_second(20)
    print(f"\ntrial flights of four finite burns: {rate:.1f} per second")
    assert rate > 0.0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--flights", type=int, default=200)
    args = parser.parse_args()
    print(f"trial flights of four finite burns: {flights_per_second(args.flights):.1f} per second")
