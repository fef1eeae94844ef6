"""TEME -> ITRF through the classical chain: one state, then 10^6 states through the native
flat batch form, beside skyfield's vectorised TEME_to_ITRF on numpy arrays in the same run.

Run on demand:  PYTHONPATH=python python3 -m pytest benchmarks/bench_frames_classic.py --benchmark-only
Both sides use the same pole and UT1 (the fixture's finals.1980 row at the epoch); skyfield
takes velocities per day, so its inputs are scaled once outside the timed call.
"""

import os
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parent.parent / "tests" / "data"
os.environ.setdefault("NORVANE_ASSET_DIRECTORY", str(DATA / "eop"))

from skyfield.sgp4lib import TEME_to_ITRF  # noqa: E402

import norvane  # noqa: E402
from norvane import frames  # noqa: E402

N = 1_000_000
EPOCH_DAY = 57750  # integral: the finals.1980 row itself, no interpolation
ARCSEC = np.pi / 648000.0


def finals_1980_row(mjd):
    for line in (DATA / "eop" / "finals.1980").read_text().splitlines():
        if int(line[7:12]) == mjd:
            return float(line[18:27]) * ARCSEC, float(line[37:46]) * ARCSEC, float(line[58:68])
    raise LookupError(mjd)


XP, YP, DUT1 = finals_1980_row(EPOCH_DAY)


@pytest.fixture(scope="module")
def vectors():
    rng = np.random.default_rng(11)
    return rng.normal(scale=7000.0, size=(N, 3)), rng.normal(scale=7.0, size=(N, 3))


@pytest.fixture(scope="module")
def epoch():
    return norvane.time.ModifiedJulianDate(EPOCH_DAY, 0, norvane.enums.TimeSystem.UTC)


def skyfield_convert(r, v_per_day):
    # The vectorised form takes one time per vector.
    n = r.shape[1] if r.ndim == 2 else None
    jd = 2400000.5 + EPOCH_DAY if n is None else np.full(n, 2400000.5 + EPOCH_DAY)
    fraction = DUT1 / 86400.0 if n is None else np.full(n, DUT1 / 86400.0)
    return TEME_to_ITRF(jd, r, v_per_day, XP, YP, fraction)


def test_one_state_norvane(benchmark, epoch):
    benchmark(frames.TEME.to_itrf, epoch, (7000.0, 100.0, -20.0), (0.1, 7.5, 0.3))


def test_one_state_skyfield(benchmark):
    r = np.array([7000.0, 100.0, -20.0])
    v = np.array([0.1, 7.5, 0.3]) * 86400.0
    benchmark(skyfield_convert, r, v)


def test_million_states_norvane_flat(benchmark, vectors, epoch):
    positions, velocities = (a.ravel() for a in vectors)
    benchmark(frames.TEME.to_itrf_batch_flat, epoch, positions, velocities)


def test_million_states_skyfield_vectorised(benchmark, vectors):
    positions, velocities = vectors
    r, v = positions.T.copy(), (velocities * 86400.0).T.copy()
    benchmark(skyfield_convert, r, v)


def test_batch_agrees_with_skyfield(vectors, epoch):
    positions, velocities = (a[:1000] for a in vectors)
    ours_r, ours_v = frames.TEME.to_itrf_batch_flat(epoch, positions.ravel(), velocities.ravel())
    ref_r, ref_v = skyfield_convert(positions.T.copy(), (velocities * 86400.0).T.copy())
    # The chain's time argument MJD UT1 is one double, good to half a unit in the last place
    # (0.3 µs of Earth rotation), and skyfield turns the pole in the other order (Rx·Ry), a
    # second-order x_p·y_p difference.
    radius = np.linalg.norm(positions, axis=1).max()
    resolution = 0.5 * np.spacing(EPOCH_DAY + DUT1 / 86400.0) * 2 * np.pi * 1.0028
    tolerance = (resolution + abs(XP * YP)) * radius + 1e-8
    assert np.abs(np.array(ours_r).reshape(-1, 3) - ref_r.T).max() < tolerance
    assert np.abs(np.array(ours_v).reshape(-1, 3) - ref_v.T / 86400.0).max() < 1e-9
