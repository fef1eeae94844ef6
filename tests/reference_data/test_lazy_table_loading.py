"""Tables loaded on first use from inside the pool's loops: in a fresh process, the batch
integrator and a constellation of Cartesian members reach the Sun and Moon tables first from the
bodies of parallel loops, while the tables' loader runs parallel work of its own. Each run gets a
deadline, so a hang fails the test rather than the CI job."""

import os
import subprocess
import sys
import textwrap

import pytest

from support.paths import DATA

PRELUDE = """
import math
import norvane
norvane.set_thread_count(4)  # several pool threads, whatever the machine
from norvane import propagation
from norvane.bodies import Constellation, Moon, Satellite, Sun
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import DevicePreference, PerformancePriority, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)  # inside the Sun, Moon and EOP fixtures


def member(k):
    radius, inclination = 6778.0 + 25.0 * k, 0.1 + 0.05 * k
    speed = math.sqrt(398600.4415 / radius)
    state = CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(radius, 0.0, 0.0),
                           CartesianVector(0.0, speed * math.cos(inclination), speed * math.sin(inclination)))
    return Satellite().with_id(f"m{k}").with_cartesian_state(state)


if PRELOAD_SUN:
    # With the Sun already loaded, the Moon is the table met first inside the loops.
    assert Sun.get_position_at_epoch(EPOCH, PerformancePriority.Precision) is not None
"""

BATCH = """
batch = propagation.BatchIntegrator(PerformancePriority.Precision, False)
batch.add_satellite(member(0))
found = batch.propagate_ephemeris(EPOCH, EPOCH + TimeSpan.from_seconds(DAYS * 86400.0), TimeSpan.from_seconds(60.0),
                                  ReferenceFrame.TEME, DevicePreference.CPU)
states = found["m0"].get_states()
radii = [math.sqrt(s.position.x ** 2 + s.position.y ** 2 + s.position.z ** 2) for s in states]
print(len(states), min(radii), max(radii))
"""

CONSTELLATION = """
constellation = Constellation()
for k in range(32):
    constellation[f"m{k}"] = member(k)
states = constellation.get_states_at_epoch(EPOCH + TimeSpan.from_seconds(DAYS * 86400.0))
radii = [math.sqrt(s.position.x ** 2 + s.position.y ** 2 + s.position.z ** 2) for s in states.values()]
print(len(states), min(radii), max(radii))
"""


def run_fresh(body, days, preload_sun):
    env = dict(os.environ, NORVANE_ASSET_DIRECTORY=os.path.join(DATA, "datadir"))
    code = f"DAYS = {days}\nPRELOAD_SUN = {preload_sun}\n" + textwrap.dedent(PRELUDE) + textwrap.dedent(body)
    try:
        result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no result after 90 s (deadlock?) for {days} day(s), Sun preloaded: {preload_sun}")
    assert result.returncode == 0, result.stderr
    count, low, high = result.stdout.split()
    return int(count), float(low), float(high)


@pytest.mark.parametrize("preload_sun", [False, True])
@pytest.mark.parametrize("days", [1, 3])
def test_batch_integrator_loads_the_tables_inside_its_loops(days, preload_sun):
    count, low, high = run_fresh(BATCH, days, preload_sun)
    assert count == days * 1440 + 1
    # A near-circular LEO stays near its radius over the whole window.
    assert 6740.0 < low and high < 6830.0


@pytest.mark.parametrize("preload_sun", [False, True])
@pytest.mark.parametrize("days", [1, 3])
def test_constellation_states_load_the_tables_inside_their_loop(days, preload_sun):
    count, low, high = run_fresh(CONSTELLATION, days, preload_sun)
    assert count == 32
    assert 6700.0 < low and high < 7650.0
