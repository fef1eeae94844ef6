"""Classic SGP4/SDP4 cost per propagation: one element set over 10^5 epochs stepped natively
(through the test-only module, timed inside the native loop) beside python-sgp4's
`Satrec.sgp4_array` on the same epochs, for a near-Earth and a resonant deep-space set.
Prints the ratio (python-sgp4 time / native time); the goal is at least 2.

Needs the test-only module `_norvane_testing` (built by scripts/test.sh).
"""
import datetime
import glob
import os
import sys
import time

import numpy as np
import pytest
from sgp4.api import WGS72, Satrec

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COUNT = 100_000
ROUNDS = 7

SETS = {
    "near-earth": ("1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753",
                   "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667"),
    "deep-space-resonant": ("1 09880U 77021A   06176.56157475  .00000421  00000-0  10000-3 0  9814",
                            "2 09880  64.5968 349.3786 7069051 270.0229  16.3320  2.00813614112380"),
}


def testing_module():
    directory = os.environ.get("NORVANE_TESTING_MODULE_DIR")
    if not directory:
        found = sorted(glob.glob(os.path.join(ROOT, "build", "*", "testing", "_norvane_testing*.so")),
                       key=os.path.getmtime)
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

    native_seconds = []

    def native():
        seconds, _ = t.sgp4_time_native(days, ns, elements, 0, minutes_list)
        native_seconds.append(seconds)

    benchmark.pedantic(native, rounds=ROUNDS, iterations=1)
    python_seconds = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        sat.sgp4_array(jd, fr)
        python_seconds.append(time.perf_counter() - start)
    native_best, python_best = min(native_seconds), min(python_seconds)
    ratio = python_best / native_best
    benchmark.extra_info["ratio_python_sgp4_over_native"] = ratio
    print(f"\n{name}: native {native_best / COUNT * 1e9:.0f} ns, python-sgp4 sgp4_array "
          f"{python_best / COUNT * 1e9:.0f} ns per propagation; ratio {ratio:.2f}")
