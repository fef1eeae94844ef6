"""Epoch conversion cost: single native calls and a million conversions, beside pyerfa's
vectorised utctai/taitt over numpy arrays of the same size.

The UTC conversions read the leap-second table from the test fixtures unless a data
directory is configured.
"""

import os

os.environ.setdefault("NORVANE_ASSET_DIRECTORY", os.path.join(os.path.dirname(__file__), "..", "tests", "data", "eop"))

import erfa  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from norvane.enums import TimeSystem  # noqa: E402
from norvane.time import ModifiedJulianDate  # noqa: E402

COUNT = 1_000_000
NS_PER_DAY = 86_400_000_000_000


@pytest.fixture(scope="module")
def utc_epochs():
    rng = np.random.default_rng(0)
    days = rng.integers(41317, 62000, COUNT).tolist()
    nanos = rng.integers(0, NS_PER_DAY, COUNT).tolist()
    return [ModifiedJulianDate(d, n, TimeSystem.UTC) for d, n in zip(days, nanos)]


def test_utc_to_tt_single(benchmark):
    epoch = ModifiedJulianDate(60310, 43_200_000_000_000, TimeSystem.UTC)
    epoch.to_system(TimeSystem.TT)  # load the table outside the timing
    benchmark(epoch.to_system, TimeSystem.TT)


def test_tt_to_tdb_single(benchmark):
    epoch = ModifiedJulianDate(60310, 43_200_000_000_000, TimeSystem.TT)
    benchmark(epoch.to_system, TimeSystem.TDB)


def test_tdb_to_tt_single(benchmark):
    epoch = ModifiedJulianDate(60310, 43_200_000_000_000, TimeSystem.TDB)
    benchmark(epoch.to_system, TimeSystem.TT)


def test_utc_to_tt_million(benchmark, utc_epochs):
    tt = TimeSystem.TT
    utc_epochs[0].to_system(tt)

    def run():
        for epoch in utc_epochs:
            epoch.to_system(tt)

    benchmark.pedantic(run, rounds=3, iterations=1)


def test_erfa_utctai_taitt_million_vectorised(benchmark):
    rng = np.random.default_rng(0)
    day = rng.integers(41317, 62000, COUNT).astype(float) + 2400000.5
    fraction = rng.random(COUNT)

    def run():
        with np.errstate(all="ignore"):
            tai1, tai2 = erfa.utctai(day, fraction)
            return erfa.taitt(tai1, tai2)

    benchmark.pedantic(run, rounds=3, iterations=1)


def test_tai_to_ut1_million(benchmark, utc_epochs):
    """UT1 from TAI: the UTC reading (with its check for an inserted leap second near midnight)
    and the finals 2000A lookup. The epochs are the UTC ones above moved into the finals
    fixture's span."""
    ut1 = TimeSystem.UT1
    span = [ModifiedJulianDate(57700 + e.days % 100, e.nanoseconds, TimeSystem.TAI) for e in utc_epochs[: COUNT // 10]]
    span[0].to_system(ut1)

    def run():
        for epoch in span:
            epoch.to_system(ut1)

    benchmark.pedantic(run, rounds=3, iterations=1)
