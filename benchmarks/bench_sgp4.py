"""Classic SGP4/SDP4 cost per propagation: one element set over 10^5 epochs stepped natively
(through the test-only module, timed inside the native loop) and through the `SGP4` class from
Python (`get_states_at_epochs`, states returned as an Ephemeris), beside python-sgp4's
`Satrec.sgp4_array` on the same epochs, for a near-Earth and a resonant deep-space set. The
three are run interleaved, round after round, and compared by their medians, so a load change
on the machine hits all of them alike. Prints the ratios (python-sgp4 time / ours); the goal is
at least 2 for the native step.

Needs the test-only module `_norvane_testing` (built by scripts/test.sh).
"""

import datetime
import glob
import os
import statistics
import sys
import time

import numpy as np
import pytest
from sgp4.api import WGS72, Satrec

from norvane.elements import TLE
from norvane.propagation import SGP4
from norvane.time import TimeSpan

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COUNT = 100_000
ROUNDS = 9

SETS = {
    "near-earth": (
        "1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753",
        "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667",
    ),
    "deep-space-resonant": (
        "1 09880U 77021A   06176.56157475  .00000421  00000-0  10000-3 0  9814",
        "2 09880  64.5968 349.3786 7069051 270.0229  16.3320  2.00813614112380",
    ),
}


def testing_module():
    directory = os.environ.get("NORVANE_TESTING_MODULE_DIR")
    if not directory:
        found = sorted(
            glob.glob(os.path.join(ROOT, "build", "*", "testing", "_norvane_testing*.so")), key=os.path.getmtime
        )
        found = [p for p in found if "asan" not in p]
        if not found:
            pytest.skip("the test-only module _norvane_testing is not built (scripts/test.sh builds it)")
        directory = os.path.dirname(found[-1])
    sys.path.insert(0, directory)
    import _norvane_testing

    return _norvane_testing


def native_inputs(sat, line1):
    yy = int(line1[18:20])
    year = 1900 + yy if yy >= 57 else 2000 + yy
    day_text, fraction = line1[20:32].strip().split(".")
    ns = (int(fraction) * 86_400_000_000_000 * 2 + 10 ** len(fraction)) // (2 * 10 ** len(fraction))
    days = datetime.date(year, 1, 1).toordinal() - datetime.date(1858, 11, 17).toordinal() + int(day_text) - 1
    elements = [sat.inclo, sat.nodeo, sat.ecco, sat.argpo, sat.mo, sat.no_kozai * 229.1831180523293, sat.bstar]
    return days, ns, elements


@pytest.mark.parametrize("name", SETS)
def test_sgp4_one_satellite_many_epochs(benchmark, name):
    t = testing_module()
    line1, line2 = SETS[name]
    sat = Satrec.twoline2rv(line1, line2, WGS72)
    days, ns, elements = native_inputs(sat, line1)
    minutes = np.linspace(-1440.0, 14400.0, COUNT)
    minutes_list = minutes.tolist()
    jd = np.full(COUNT, sat.jdsatepoch)
    fr = sat.jdsatepochF + minutes / 1440.0
    tle = TLE(line1, line2)
    propagator = SGP4(tle)
    epochs = [tle.epoch + TimeSpan.from_minutes(m) for m in minutes_list]

    native_seconds, class_seconds, python_seconds = [], [], []

    def one_round():
        seconds, _ = t.sgp4_time_native(days, ns, elements, 0, minutes_list)
        native_seconds.append(seconds)
        start = time.perf_counter()
        propagator.get_states_at_epochs(epochs)
        class_seconds.append(time.perf_counter() - start)
        start = time.perf_counter()
        sat.sgp4_array(jd, fr)
        python_seconds.append(time.perf_counter() - start)

    benchmark.pedantic(one_round, rounds=ROUNDS, iterations=1)
    native, from_python, peer = (statistics.median(x) for x in (native_seconds, class_seconds, python_seconds))
    benchmark.extra_info["ratio_python_sgp4_over_native"] = peer / native
    benchmark.extra_info["ratio_python_sgp4_over_class"] = peer / from_python
    print(
        f"\n{name}: native {native / COUNT * 1e9:.0f} ns, SGP4 class from Python {from_python / COUNT * 1e9:.0f} ns, "
        f"python-sgp4 sgp4_array {peer / COUNT * 1e9:.0f} ns per propagation (medians); "
        f"ratios {peer / native:.2f} native, {peer / from_python:.2f} class"
    )
