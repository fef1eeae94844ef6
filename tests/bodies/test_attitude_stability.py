"""Visual-magnitude conversions and the three attitude-stability periodograms of `Satellite`:
against numpy/scipy transcriptions (string length, Gregory-Loredo with gammaln, the Gaussian
process with scipy's Cholesky factor), a synthetic tumbler's period, the degenerate inputs
(including those that would never end the period grid) and thread-count independence."""

import math
import os

import numpy as np
import pytest

from norvane import bodies
from norvane.bodies import Satellite
from norvane.elements import TLE
from norvane.signatures import AttitudeCharacterization
from norvane.time import TimeSpan
from support import photometry_reference as ref
from support.processes import run_python
from support.sgp4_cases import ISS

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def host():
    return Satellite.from_tle(TLE(*ISS))


@pytest.mark.parametrize(
    "function, args, expected",
    [
        (bodies.normalize_vismag_to_range, (10.0, 2000.0, 1000.0), 10 - 5 * math.log10(2)),
        (bodies.vismag_from_relative_flux, (5.0, 100.0, 10.0), 7.5),
        (bodies.normalize_vismag_to_range, (6.0, 750.0, 750.0), 6.0),
        (bodies.normalize_vismag_to_phase, (6.0, 0.7, 0.7), 6.0),
        (bodies.normalize_vismag_to_phase, (6.0, 0.0, math.pi / 2), 6.0 + 2.5 * math.log10(2.0)),
        (bodies.normalize_vismag_to_range, (6.0, 0.0, 1000.0), math.inf),
        (bodies.normalize_vismag_to_phase, (6.0, math.pi, 0.5), -math.inf),
        (bodies.normalize_vismag_to_phase, (6.0, 0.5, math.pi), math.inf),
    ],
)
def test_vismag_functions(function, args, expected):
    assert function(*args) == pytest.approx(expected, rel=1e-15)


def test_combined_normalisation_is_range_then_phase():
    assert bodies.normalize_vismag_to_range(10, 2000, 1000) == pytest.approx(8.49485, abs=5e-6)
    combined = bodies.normalize_vismag(9.0, 3000.0, 1000.0, 1.1, math.pi / 2)
    stepwise = bodies.normalize_vismag_to_phase(bodies.normalize_vismag_to_range(9.0, 3000.0, 1000.0), 1.1, math.pi / 2)
    assert combined == pytest.approx(stepwise, abs=1e-14)
    with pytest.raises(TypeError, match="obs_range"):
        bodies.normalize_vismag_to_range(1.0, "far", 1.0)
    assert bodies.vismag_from_relative_flux(ref_vismag=5, ref_flux=100, target_flux=10) == 7.5


def test_string_length_against_numpy(host):
    t, m = ref.tumbler(120, 173.0, 3600.0)
    grid = ref.period_grid(60.0, 600.0, 0.02, t[-1])
    assert len(grid) < 5000  # the adaptive branch
    lengths = [ref.string_length(t, m, p) for p in grid]
    best = int(np.argmin(lengths))
    observations = ref.observations(t, m)
    result = host.characterize_stability(observations, 60.0, 600.0, 0.02)
    assert result.log_odds is None and not result.is_stable
    # The grid periods are the transcription's bit for bit, so the winner is the same period.
    assert repr(result.period) == repr(TimeSpan.from_seconds(grid[best]))
    assert grid[best] == pytest.approx(173.0, rel=0.01)
    # Shuffling the input changes nothing: the light curve is put in epoch order.
    shuffled = [observations[i] for i in np.random.default_rng(3).permutation(len(observations))]
    assert repr(host.characterize_stability(shuffled, 60.0, 600.0, 0.02).period) == repr(result.period)


def test_light_curve_normalises_range_and_phase(host):
    """Gregory-Loredo log odds are a function of the normalised magnitudes: observations at ranges
    give the odds of the numpy transcription on m - 5 log10(range / 1000) + 2.5 log10(1 + cos a)."""
    t, m = ref.tumbler(60, 95.0, 1800.0, seed=11)
    ranges = np.linspace(800.0, 2500.0, len(t))
    observations = ref.observations(t, m, ranges)
    phases = np.array([o.phase_angle for o in observations])
    normalised = m - 5 * np.log10(ranges / 1000.0) + 2.5 * np.log10(1 + np.cos(phases))
    expected, period = ref.gregory_loredo(t, normalised, 40.0, 400.0, 0.05, t[-1])
    result = host.characterize_stability_gregory_loredo(observations, 40.0, 400.0, 0.05)
    assert result.log_odds == pytest.approx(expected, rel=1e-12, abs=1e-12)
    assert repr(result.period) == repr(TimeSpan.from_seconds(period)) and not result.is_stable
    # Without ranges the magnitudes stay raw.
    raw_odds, _ = ref.gregory_loredo(t, m, 40.0, 400.0, 0.05, t[-1])
    raw = host.characterize_stability_gregory_loredo(ref.observations(t, m), 40.0, 400.0, 0.05)
    assert raw.log_odds == pytest.approx(raw_odds, rel=1e-12, abs=1e-12)


def test_gaussian_process_against_scipy_cholesky(host):
    t, m = ref.tumbler(80, 150.0, 2400.0, seed=5, noise=0.05)
    model = ref.QuasiPeriodicGp(t, m, 50.0, 500.0)
    expected, period = ref.quasi_periodic_gp(t, m, 50.0, 500.0, 0.01, t[-1])
    result = host.characterize_stability_quasi_periodic_gp(ref.observations(t, m), 50.0, 500.0)
    assert result.log_odds == pytest.approx(expected, rel=1e-8)
    assert result.period.in_seconds() == pytest.approx(period, rel=1e-6)
    assert model.score(period) > model.score(period * 1.3)


@pytest.mark.parametrize("method", ["", "_gregory_loredo", "_quasi_periodic_gp"])
def test_a_tumblers_period_is_recovered_by_every_method(host, method):
    t, m = ref.tumbler(240, 137.0, 7200.0, seed=1)
    result = getattr(host, "characterize_stability" + method)(ref.observations(t, m), 60.0, 400.0)
    assert isinstance(result, AttitudeCharacterization) and not result.is_stable
    assert result.period.in_seconds() == pytest.approx(137.0, rel=0.01)
    # Pure noise is stable.
    noise = np.random.default_rng(2).standard_normal(240) * 0.05 + 8.0
    quiet = getattr(host, "characterize_stability" + method)(ref.observations(t, noise), 60.0, 400.0)
    assert quiet.is_stable and quiet.period is None


def test_degenerate_inputs(host):
    t, m = ref.tumbler(30, 100.0, 1000.0)
    no_magnitudes = ref.observations(t, m)
    for o in no_magnitudes:
        o.visual_magnitude = None
    r = host.characterize_stability(no_magnitudes, 10.0, 100.0)
    assert (r.period, r.log_odds, r.is_stable) == (None, None, True)
    # Too few magnitudes: 13 for the binned method, 9 for the Gaussian process, give log odds 0.
    for method, n in (("characterize_stability_gregory_loredo", 13), ("characterize_stability_quasi_periodic_gp", 9)):
        r = getattr(host, method)(ref.observations(t[:n], m[:n]), 10.0, 100.0)
        assert (r.period, r.log_odds, r.is_stable) == (None, 0.0, True)
    r = host.characterize_stability_gregory_loredo(ref.observations(t[:14], m[:14]), 10.0, 100.0)
    assert r.log_odds != 0.0
    # No grid or scan: -inf and stable.
    for method in ("characterize_stability_gregory_loredo", "characterize_stability_quasi_periodic_gp"):
        r = getattr(host, method)(ref.observations(t, m), 100.0, 100.0 if "gp" in method else 50.0)
        assert (r.period, r.log_odds, r.is_stable) == (None, -math.inf, True)
    # A one-period grid through the adaptive branch, and the period read back as a span.
    one = host.characterize_stability(ref.observations(t, m), 5400.0, 5400.0, 0.001, 1e-9)
    assert repr(one.period) == "TimeSpan(days=0, nanoseconds=5400000000000)" and not one.is_stable
    with pytest.raises(TypeError):
        host.characterize_stability("not observations", 10.0, 100.0)


SCRIPT = """
import math
import sys
sys.path.insert(0, {tests!r})
import norvane
from norvane.bodies import Satellite
from norvane.elements import TLE
from support import photometry_reference as ref
norvane.set_thread_count({threads})
host = Satellite.from_tle(TLE({iss!r}, {iss2!r}))
t, m = ref.tumbler(150, 137.0, 3600.0, seed=4)
obs = ref.observations(t, m)
out = []
for method in ("", "_gregory_loredo", "_quasi_periodic_gp"):
    r = getattr(host, "characterize_stability" + method)(obs, 60.0, 400.0)
    out.append((repr(r.period), r.period.in_seconds(), r.log_odds))
# Inputs that would never end the period grid, and a minimum period beyond the span, end at once.
for call in (
    lambda: host.characterize_stability(obs, 60.0, 400.0, -0.01),
    lambda: host.characterize_stability_gregory_loredo(obs, 60.0, 400.0, -0.01),
    lambda: host.characterize_stability_gregory_loredo(obs, 60.0, math.inf, 0.5),
    lambda: host.characterize_stability(obs, 60.0, math.inf, 0.5),
    lambda: host.characterize_stability_quasi_periodic_gp(obs, 1e5, 2e5),
    lambda: host.characterize_stability_quasi_periodic_gp([], 5.0, 2e5),
):
    r = call()
    out.append((r.period, r.log_odds, r.is_stable))
print(repr(out))
"""


def test_results_do_not_depend_on_the_thread_count_and_bad_grids_end():
    runs = []
    for threads in (1, 4):
        code = SCRIPT.format(threads=threads, iss=ISS[0], iss2=ISS[1], tests=TESTS)
        runs.append(run_python(code).stdout)
    assert runs[0] == runs[1]
    results = eval(runs[0], {"inf": math.inf})
    assert [r[1] for r in results[:3]] == pytest.approx([137.0] * 3, rel=0.01)
    assert results[3:] == [
        (None, None, True),
        (None, -math.inf, True),
        (None, -math.inf, True),
        (None, None, True),
        (None, -math.inf, True),
        (None, -math.inf, True),
    ]


def splitmix64(first_state, k):
    mask = (1 << 64) - 1
    z = (first_state + k * 0x9E3779B97F4A7C15) & mask
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
    return z ^ (z >> 31)


def test_gaussian_process_subsamples_a_long_curve_with_the_fixed_shuffle(host):
    """601 magnitudes: the 600 the transcribed Fisher-Yates pass keeps give the same verdict."""
    t, m = ref.tumbler(601, 137.0, 3600.0, seed=9, noise=0.1)
    order = list(range(601))
    for k, i in enumerate(range(600, 0, -1)):
        j = (splitmix64(0x9E3779B9800B7C03, k) * (i + 1)) >> 64
        order[i], order[j] = order[j], order[i]
    kept = sorted(order[:600])
    dropped = (set(range(601)) - set(kept)).pop()
    # An interior point, so the span and the time origin of the two curves agree.
    assert 0 < dropped < 600
    full = host.characterize_stability_quasi_periodic_gp(ref.observations(t, m), 60.0, 400.0)
    subset = host.characterize_stability_quasi_periodic_gp(ref.observations(t[kept], m[kept]), 60.0, 400.0)
    assert (repr(full.period), full.log_odds) == (repr(subset.period), subset.log_odds)
    # Another point dropped gives another model.
    other = [i for i in range(601) if i != (dropped % 599) + 1]
    moved = host.characterize_stability_quasi_periodic_gp(ref.observations(t[other], m[other]), 60.0, 400.0)
    assert moved.log_odds != full.log_odds
