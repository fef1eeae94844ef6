"""The pair screens of a population reach their pairs through a spatial index of the members'
common grid, interval by interval. Every pair's approach must be the one the scan of that pair
alone finds (the screen pair by pair, kept as the reference through a test hook): the same pairs,
epochs and distances to the bit, on one thread and on eight, within one constellation, across two,
and with a member whose arc lies off the common grid.

Populations are crowded element sets in one shell (support.encounter_cases), where every pair
passes the radius filter and an hour holds hundreds of approaches."""

import json

import numpy as np
import pytest

from norvane.bodies import Constellation
from norvane.time import TimeSpan
from support.encounter_cases import EPOCH_MJD, epoch_at, satellite, tle_lines
from support.paths import TESTS
from support.processes import run_python

CHILD = """
import json, sys
sys.path.insert(0, {tests!r})
import _norvane_testing as t
from support.encounter_cases import catalogue
sets = catalogue({count})
ids = sorted(sets)
lines = [list(sets[i]) for i in ids]
found = {{}}
for every_pair in {modes}:
    approaches = t.ca_screen_pairs(
        ids, lines, {split}, {mjd}, 0, {mjd}, {end_ns}, 60.0, {threshold}, every_pair, {threads}, {shifted}
    )
    found[str(every_pair)] = [list(a) for a in approaches]
print(json.dumps(found))
"""


def screens(count, split, seconds, threshold, shifted, threads, modes):
    code = CHILD.format(
        tests=TESTS,
        count=count,
        split=split,
        mjd=EPOCH_MJD,
        end_ns=round(seconds * 1e9),
        threshold=threshold,
        threads=threads,
        shifted=shifted,
        modes=modes,
    )
    return json.loads(run_python(code, timeout=300).stdout.splitlines()[-1])


@pytest.mark.parametrize(
    ("count", "split", "seconds", "threshold", "shifted", "least"),
    [
        (2000, 2000, 3600.0, 20.0, -1, 100),  # every pair of a crowded shell
        (400, 400, 5400.0, 50.0, 7, 50),  # one member off the common grid
        (2000, 900, 3600.0, 20.0, -1, 50),  # two constellations
        (300, 120, 3600.0, 50.0, 200, 10),  # two constellations, one member of the second off the grid
        (150, 150, 1800.0, 600.0, -1, 300),  # a gate wide enough that many pairs stay within it for long
        (200, 200, 3600.0, 0.0, -1, 0),  # a zero gate
    ],
)
def test_indexed_screen_finds_what_the_scan_of_each_pair_finds(count, split, seconds, threshold, shifted, least):
    one = screens(count, split, seconds, threshold, shifted, 1, [True, False])
    eight = screens(count, split, seconds, threshold, shifted, 8, [False])
    reference = one["True"]
    assert len(reference) >= least
    assert one["False"] == reference
    assert eight["False"] == reference


def spread_sets(ids):
    """Members from about 300 to 1500 km, some eccentric, so that the radius filter passes some
    pairs and not others."""
    rng = np.random.default_rng(11)
    sets = []
    for k in range(len(ids)):
        eccentricity = f"{rng.integers(1, 2000) if k % 4 else rng.integers(10000, 300000):07d}"
        sets.append(
            tle_lines(20000 + k, 51.6, rng.uniform(0, 360), rng.uniform(0, 360), rng.uniform(13.2, 15.8), eccentricity)
        )
    return sets


def spread_population(ids):
    population = Constellation()
    for sat_id, lines in zip(ids, spread_sets(ids)):
        population[sat_id] = satellite(lines, sat_id)
    population.cache_ephemeris(epoch_at(0.0), epoch_at(1800.0), TimeSpan.from_seconds(60.0))
    return population


def knot_shell_pairs(first, second, threshold):
    """Pairs whose knots' radius shells, widened by the threshold, meet: (i < j) within `first`,
    or every pair of `first` with `second` under different keys."""
    bounds_a = {key: first[key].ephemeris.radius_bounds() for key in first.keys()}
    bounds_b = bounds_a if second is None else {key: second[key].ephemeris.radius_bounds() for key in second.keys()}
    count = 0
    for a, (lo_a, hi_a) in bounds_a.items():
        for b, (lo_b, hi_b) in bounds_b.items():
            if (a < b if second is None else a != b) and lo_a <= hi_b + threshold and lo_b <= hi_a + threshold:
                count += 1
    return count


COUNTED = """
import json, logging
import _norvane_testing as t
lines = []
class Records(logging.Handler):
    def emit(self, record):
        if "passed radius filter" in record.getMessage():
            lines.append(record.getMessage())
logging.getLogger("norvane").addHandler(Records())
logging.getLogger("norvane").setLevel(logging.INFO)
ids, sets, split = json.loads({payload!r})
for every_pair in (False, True):
    t.ca_screen_pairs(ids, sets, split, {mjd}, 0, {mjd}, 1800 * 10**9, 60.0, 25.0, every_pair, 2, -1)
print(json.dumps(lines))
"""


def test_screen_logs_the_pairs_its_radius_filter_passes():
    # The indexed screen counts the pairs the radius filter passes without visiting them: as many
    # as the screen that visits every pair counts. The shells are those the members' flights
    # reach, between knots too, so they take in at least the pairs whose knots' shells meet.
    ids = [f"M{k:03d}" for k in range(90)]
    second_ids = ids[:30] + [f"N{k:03d}" for k in range(40)]
    within = knot_shell_pairs(spread_population(ids), None, 25.0)
    across = knot_shell_pairs(spread_population(ids), spread_population(second_ids), 25.0)
    for screened, split, total, least in (
        (ids, 90, 90 * 89 // 2, within),
        (ids + second_ids, 90, 90 * 70, across),
    ):
        sets = spread_sets(ids) + (spread_sets(second_ids) if len(screened) > 90 else [])
        payload = json.dumps([screened, [list(lines) for lines in sets], split])
        code = COUNTED.format(mjd=EPOCH_MJD, payload=payload)
        indexed, visited = json.loads(run_python(code, timeout=300).stdout.splitlines()[-1])
        assert indexed == visited
        passed = int(indexed.split(" of ")[0])
        assert f" of {total} " in indexed
        assert 0 < least <= passed < total
