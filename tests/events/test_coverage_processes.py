"""Coverage and placement in fresh interpreters: the same grids and choices on one and on eight
threads, and Ctrl-C stopping a long call within a fraction of a second."""

import json
import os
import shutil

import pytest

from support.interrupts import interrupt_child
from support.paths import DATA, TESTS
from support.processes import run_python

PRELUDE = """
import json, sys
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
from norvane.elements import GeodeticGrid
from norvane.enums import CoverageMetric
from support.coverage_cases import END, HALF_DAY, START, STEP, population, sensor
"""

# Half a day on a 30° grid: enough sites and samples for every pool chunk to matter, small enough
# that the one-thread run stays within the child's time limit on a loaded machine.
SAME_RUN = """
c = population(12)
sites = GeodeticGrid.global_grid(30.0)
sensors = [sensor("radar", 5.0, 3000.0), sensor("telescope", 30.0), sensor("wide", 0.0)]
grids = c.get_coverage_grids(sensors, sites, START, HALF_DAY, STEP, CoverageMetric.TotalAccessTime)
out = [[g.scores for g in grids]]
for metric in (CoverageMetric.TotalAccessTime, CoverageMetric.MultiSensorCoverage):
    for multisite in (False, True):
        r = c.optimize_sensor_locations(sensors, sites, START, HALF_DAY, STEP, metric, allow_multisite=multisite)
        out.append([r.selected_site_latitudes, r.selected_site_longitudes, r.covered_satellite_ids])
print(json.dumps(out))
"""

STOP_RUN = """
c = population(60)
sites = GeodeticGrid.global_land(5.0)
from support.interrupts import interrupted
latency = interrupted(lambda: c.optimize_sensor_locations([sensor("a"), sensor("b", 30.0)], sites, START, END, STEP), 0.5)
print("finished" if latency is None else f"interrupted {latency}")
"""


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    # A fresh process reads its own copy of the fixture tables, as the test workers do.
    return str(shutil.copytree(os.path.join(DATA, "eop"), tmp_path_factory.mktemp("coverage") / "eop"))


def run(code, threads, tables, runner=run_python):
    script = PRELUDE.format(tests=TESTS, threads=threads) + code
    return runner(script, env={"NORVANE_ASSET_DIRECTORY": tables}).stdout.strip().splitlines()[-1]


def test_grids_and_placements_are_identical_on_one_and_eight_threads(tables):
    one, eight = (json.loads(run(SAME_RUN, n, tables)) for n in (1, 8))
    assert one == eight
    assert sum(sum(scores) for scores in one[0]) > 0


def test_a_long_placement_stops_on_ctrl_c(tables):
    out = run(STOP_RUN, 8, tables, runner=interrupt_child).split()
    assert out[0] == "interrupted" and float(out[1]) < 2.0
