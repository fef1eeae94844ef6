"""What a newcomer runs first: the demo runs to its end, and the orbit the README and the demo show
flies, drag included, rather than falling out of the sky within the hour."""

import os
import re
import subprocess
import sys

import pytest

from support.paths import DATA, ROOT
from support.processes import run_python

README = os.path.join(ROOT, "README.md")
QUICKSTART = os.path.join(ROOT, "examples", "quickstart.py")
STATE = re.compile(r"CartesianState\([^\n]*?CartesianVector\(([^)]*)\),\s*CartesianVector\(([^)]*)\)\)")


def shown_states():
    """Every Cartesian state written out in the README's and the demo's code, as (r, v)."""
    found = []
    for path in (README, QUICKSTART):
        with open(path, encoding="utf-8") as handle:
            for position, velocity in STATE.findall(handle.read()):
                found.append((path, [float(x) for x in position.split(",")], [float(x) for x in velocity.split(",")]))
    assert len(found) == 2, found
    return found


def test_the_demo_runs_to_its_end():
    out = subprocess.run([sys.executable, QUICKSTART], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "half an orbit later:" in out.stdout and "SGP4 state 90 min later" in out.stdout


FLIGHT = """
import math, sys
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

position, velocity = {position!r}, {velocity!r}
epoch = ModifiedJulianDate(58700, 0, TimeSystem.UTC)  # inside the tables of tests/data/datadir
state = CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(*position), CartesianVector(*velocity))
satellite = Satellite().with_id("shown").with_cartesian_state(state)
a, b = 6378.137, 6356.752314245
lowest = math.inf
for minute in range(0, 3 * 1440 + 1, 10):
    r = satellite.get_state_at_epoch(epoch + TimeSpan.from_minutes(minute)).position
    radius = math.hypot(r.x, r.y, r.z)
    latitude = math.asin(r.z / radius)
    lowest = min(lowest, radius - a * b / math.hypot(b * math.cos(latitude), a * math.sin(latitude)))
print(lowest)
"""


@pytest.mark.parametrize("path, position, velocity", shown_states(), ids=["README", "quickstart"])
def test_the_orbit_shown_flies_for_days(path, position, velocity):
    """Flown by a Satellite with its default forces (drag, the Sun and Moon from the sample tables)
    for three days, the orbit stays well above the ellipsoid; the state shown before this had its
    perigee 30 km up and came down within the hour."""
    env = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}
    lowest = float(run_python(FLIGHT.format(position=position, velocity=velocity), env=env).stdout.split()[-1])
    assert 350.0 < lowest < 450.0, (path, lowest)
