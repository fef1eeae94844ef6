"""Screens keep the approaches of members that stop flying inside the window: an integrated
150 km satellite that re-enters (its approach 0.457 km from an element-set partner 3,000 s in),
and a high-drag element set whose theory fails for a while and flies again (its approach
0.328 km at 1,819.81 s, 16 s before its first failure), on the pair search and the screens
within a population, across two and against one satellite.

Before, the integrated member lost its approach even over a window it flew to the end (its pair
search flew back from a state deep in the air and was refused), and the element set was screened
up to the failure its 300 s grid bracketed last (2,070 s), so its pair search failed at 1,836 s and
the approach was lost."""

import json
import logging
import os

import numpy as np
import pytest

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE
from support.encounter_cases import brute_force_tca, epoch_at, seconds_of, separation
from support.paths import DATA
from support.processes import run_python
from support.sgp4_cases import oracle

REENTRY_CHILD = """
import json, logging
from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

S = ModifiedJulianDate(57763, 0, TimeSystem.UTC)


def at(seconds):
    return S + TimeSpan.from_seconds(seconds)


def seconds(epoch):
    return (epoch - S).in_seconds()


def low():
    return Satellite().with_id("LOW").with_cartesian_state(CartesianState(S, ReferenceFrame.TEME,
        CartesianVector(5653.532481385134, 3264.0684999999994, 0.0),
        CartesianVector(-2.4268291328299925, 4.203391359349867, 6.123792674891148)))


def partner():
    return Satellite.from_tle(TLE("1 97001U 20001A   17010.00000000  .00000000  00000-0  00000-0 0  9999",
                                  "2 97001  54.6000  31.8160 0001000   0.0000 358.2544 16.54161146    11")).with_id("P")


warnings = []


class Keep(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING and record.name == "norvane.bodies.constellation":
            warnings.append(record.getMessage())


logging.getLogger("norvane").addHandler(Keep())
logging.getLogger("norvane").setLevel(logging.WARNING)


def population(*members):
    c = Constellation()
    for m in members:
        c.add_satellite(m.id, m)
    return c


def approaches(report):
    return [[a.primary_id, a.secondary_id, a.distance, seconds(a.epoch)] for a in report.close_approaches]


def outcome(call):
    try:
        return ["ok", call()]
    except Exception as e:
        return [type(e).__name__, str(e)]


lo, hi = 8000.0, 9500.0
while hi - lo > 0.01:
    mid = (lo + hi) / 2.0
    if outcome(lambda: low().get_state_at_epoch(at(mid)) and None)[0] == "ok":
        lo = mid
    else:
        hi = mid
out = {"flies to": lo}
for end in (8000.0, 8800.0, 9500.0):
    window = (S, at(end), 10.0)
    forms = {
        "pair": lambda: [[a.primary_id, a.secondary_id, a.distance, seconds(a.epoch)]
                         for a in [low().get_close_approach(partner(), *window)] if a],
        "within": lambda: approaches(population(low(), partner()).get_ca_report_vs_many(*window)),
        "cross": lambda: approaches(population(low()).get_ca_report_vs_many(*window, population(partner()))),
        "cross, other side": lambda: approaches(population(partner()).get_ca_report_vs_many(*window, population(low()))),
        "vs one": lambda: approaches(population(low()).get_ca_report_vs_one(partner(), *window)),
    }
    for form, call in forms.items():
        warnings.clear()
        out[f"{form} to {end:.0f}"] = outcome(call) + [list(warnings)]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def reentering():
    env = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "launch_truth")}
    return json.loads(run_python(REENTRY_CHILD, env=env, timeout=300).stdout.splitlines()[-1])


def test_an_integrated_member_keeps_its_approach_up_to_its_re_entry(reentering):
    flies_to = reentering.pop("flies to")
    assert 8000.0 < flies_to < 9500.0
    # The window it flies to the end on every form: the approach the shorter window gives.
    ((_, _, km, tca_s),) = reentering["within to 8000"][1]
    assert abs(km - 0.4564) < 0.002 and abs(tca_s - 3000.46) < 0.05
    for case, (kind, found, warnings) in reentering.items():
        end = float(case.rsplit(" ", 1)[1])
        if end > flies_to and case.startswith("pair"):
            # A pair search over a window the member cannot fly fails with its decay.
            assert kind == "ValueError" and "decayed state" in found, (case, kind, found)
            continue
        assert kind == "ok", (case, found)
        ((first, second, got_km, got_s),) = found
        assert {first, second} == {"LOW", "P"}, case
        assert abs(got_km - km) < 1e-4 and abs(got_s - tca_s) < 0.01, (case, got_km, got_s)
        if end < flies_to:
            assert warnings == [], (case, warnings)
        else:
            # Named with why and up to where it flew, the instant a fresh satellite stops flying.
            (warning,) = warnings
            assert warning.startswith(("Removed LOW ", "Screening LOW ")), warning
            assert "produced a decayed state" in warning, warning
            up_to = warning.split("up to ")[1].split(",")[0]
            assert up_to.startswith("2017-01-10T"), warning
            hours, minutes, secs = up_to[11:-1].split(":")
            assert abs(int(hours) * 3600.0 + int(minutes) * 60.0 + float(secs) - flies_to) < 0.05, (up_to, flies_to)


# A B* 0.86 set whose theory fails from 1,836 s to 1,940 s, flies again to 2,070 s, then fails.
FLICKERING = (
    "1 21240U 20001A   16305.00000000  .00000000  00000-0  86103+0 0  9994",
    "2 21240  52.8083  92.8337 0001331 185.9254 351.6662 16.00832897    15",
)
STEADY = (
    "1 31240U 20001A   16305.00000000  .00000000  00000-0  00000-0 0  9998",
    "2 31240  56.0000  86.5950 0001000   0.0000 178.5352 16.54915682    16",
)
WINDOW_S = (1800.0, 87800.0)


def first_failure_s(lines, start_s, end_s):
    """python-sgp4's first failing instant after start_s (to 1 ms), probed every 0.5 s."""
    grid = np.arange(start_s, end_s, 0.5)
    errors = oracle(*lines).sgp4_array(np.full(grid.shape, 2400000.5 + 57692), grid / 86400.0)[0]
    k = int(np.nonzero(errors)[0][0])
    lo, hi = grid[k - 1], grid[k]
    while hi - lo > 1e-3:
        mid = (lo + hi) / 2.0
        lo, hi = (lo, mid) if oracle(*lines).sgp4(2400000.5 + 57692, mid / 86400.0)[0] else (mid, hi)
    return lo


def satellite(lines, sat_id):
    return Satellite.from_tle(TLE(*lines)).with_id(sat_id)


def population(**members):
    c = Constellation()
    for sat_id, lines in members.items():
        c.add_satellite(sat_id, satellite(lines, sat_id))
    return c


SCREENS = {
    "within": lambda w: population(A=FLICKERING, B=STEADY).get_ca_report_vs_many(*w),
    "cross": lambda w: population(A=FLICKERING).get_ca_report_vs_many(*w, population(B=STEADY)),
    "cross, other side": lambda w: population(B=STEADY).get_ca_report_vs_many(*w, population(A=FLICKERING)),
    "vs one": lambda w: population(A=FLICKERING).get_ca_report_vs_one(satellite(STEADY, "B"), *w),
}


@pytest.mark.parametrize("form", list(SCREENS))
def test_a_set_that_fails_and_flies_again_is_screened_up_to_its_first_failure(form, caplog):
    failed_s = first_failure_s(FLICKERING, *WINDOW_S)
    assert 1835.0 < failed_s < 1836.0
    tca_s, km = brute_force_tca(FLICKERING, STEADY, WINDOW_S[0], np.floor(failed_s))
    with caplog.at_level(logging.WARNING, logger="norvane.bodies.constellation"):
        report = SCREENS[form]((epoch_at(WINDOW_S[0]), epoch_at(WINDOW_S[1]), 10.0))
    (approach,) = report.close_approaches
    assert {approach.primary_id, approach.secondary_id} == {"A", "B"}
    found_s = seconds_of(approach.epoch)
    # A separation the two sets really had while the failing one flew, at the dip the oracle finds.
    assert WINDOW_S[0] <= found_s <= failed_s
    assert abs(separation(FLICKERING, STEADY, found_s)[0] - approach.distance) < 0.005
    assert abs(found_s - tca_s) < 0.01 and abs(approach.distance - km) < 1e-4
    (warning,) = [
        r.getMessage()
        for r in caplog.records
        if r.levelno == logging.WARNING and r.name == "norvane.bodies.constellation"
    ]
    assert " A " in warning and "invalid eccentricity" in warning
    up_to = warning.split("up to ")[1].split(",")[0]
    assert up_to.startswith("2016-10-31T00:30:3"), warning
    assert abs(float(up_to[17:-1]) + 1800.0 - failed_s) < 0.01, (up_to, failed_s)
