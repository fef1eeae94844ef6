"""The angular fit check of fit-check splitting against an unweighted numpy quadratic in
normalised time, the hat-matrix diagonal and an independent studentization, with the sidereal
fold across consecutive nights, the right-ascension unwrap and the unevaluable cases."""

import math

import numpy as np
import pytest

SIDEREAL_DAY = 86164.0905
NS_PER_DAY = 86_400_000_000_000
ARCSEC = 4.848136811095359e-6
NAN = math.nan


@pytest.fixture(scope="module")
def testing(testing_module):
    return testing_module


def arc(start_s, count, step_s, ra0, dec0, ra_rate, dec_rate, noise=NAN, day=60000, curve=0.0, rng=None):
    rows = []
    for k in range(count):
        t = start_s + k * step_s
        ns = round(t * 1e9)
        jitter = rng.normal(0.0, 2 * ARCSEC, 2) if rng is not None else (0.0, 0.0)
        ra = (ra0 + ra_rate * k * step_s + curve * (k * step_s) ** 2 + jitter[0]) % (2 * math.pi)
        rows.append([day + ns // NS_PER_DAY, ns % NS_PER_DAY, 0, ra, dec0 + dec_rate * k * step_s + jitter[1], noise])
    return rows


def reference(rows, ids, members, models, k_sigma):
    samples = []
    first = min((r[0], r[1]) for m in members for r in rows[m][:1])
    for m in members:
        for r in rows[m]:
            offset = (r[0] - first[0]) * 86400.0 + (r[1] - first[1]) * 1e-9
            k = math.floor(abs(offset) / SIDEREAL_DAY + 0.5) * math.copysign(1.0, offset)
            if abs(k) >= 1:
                offset -= k * SIDEREAL_DAY
            sigma = r[5] if r[5] > 0 else ARCSEC
            samples.append((m, offset, r[3], r[4], sigma))
    samples.sort(key=lambda s: (s[1], ids[s[0]].encode()))
    r0 = samples[0][2]
    samples = [(m, t, r0 + ((ra - r0 + math.pi) % (2 * math.pi)) - math.pi, dec, s) for m, t, ra, dec, s in samples]
    t = np.array([s[1] for s in samples])
    centre, half = (t.min() + t.max()) / 2, (t.max() - t.min()) / 2
    z = (t - centre) / half
    ra = np.array([s[2] for s in samples])
    dec = np.array([s[3] for s in samples])
    a = np.polyfit(z, ra, 2)[::-1]
    d = np.polyfit(z, dec, 2)[::-1]
    x = np.vstack([np.ones_like(z), z, z * z]).T
    hat = np.einsum("ij,jk,ik->i", x, np.linalg.inv(x.T @ x), x)
    q = {}
    for (m, ti, rai, deci, sigma), zi, hi in zip(samples, z, hat, strict=True):
        scatter, rate = models[m]
        lever = abs(ti - centre)
        allowance = min(7.5 * rate**2 * lever**2, rate * lever) / k_sigma
        variance = allowance**2 + sigma**2 + scatter**2 * (1 + hi)
        res = math.hypot(math.cos(deci) * (rai - (a[0] + a[1] * zi + a[2] * zi * zi)), deci - (d @ [1, zi, zi * zi]))
        q.setdefault(m, []).append(res**2 / variance)
    overall = math.sqrt(sum(sum(v) for v in q.values()) / len(samples))
    return samples, (centre, half, a, d, hat), {m: math.sqrt(np.mean(v)) for m, v in q.items()}, overall


def run(testing, ids, rows, models, members, k_sigma):
    return testing.angular_fit_check(
        ids, [[tuple(r) for r in t] for t in rows], [tuple(m) for m in models], members, k_sigma
    )


def check_against_reference(testing, ids, rows, models, members, k_sigma):
    samples, fit, check, evicted = run(testing, ids, rows, models, members, k_sigma)
    ref_samples, (centre, half, a, d, hat), per_member, overall = reference(rows, ids, members, models, k_sigma)
    assert [s[0] for s in samples] == [s[0] for s in ref_samples]
    np.testing.assert_allclose([s[1:] for s in samples], [s[1:] for s in ref_samples], rtol=0, atol=1e-6)
    got_centre, got_half, got_a, got_d, leverage = fit
    assert got_centre == pytest.approx(centre, abs=1e-6) and got_half == pytest.approx(half, abs=1e-6)
    np.testing.assert_allclose(got_a, a, rtol=0, atol=1e-10)
    np.testing.assert_allclose(got_d, d, rtol=0, atol=1e-10)
    np.testing.assert_allclose(leverage, hat, rtol=0, atol=1e-12)
    got_members, got_overall = check
    assert [m for m, _ in got_members] == sorted(per_member)
    # Studentized values are O(1) where it matters; near-perfect fits leave rounding at 1e-10.
    np.testing.assert_allclose(
        [v for _, v in got_members], [per_member[m] for m, _ in got_members], rtol=1e-9, atol=1e-6
    )
    assert got_overall == pytest.approx(overall, rel=1e-9, abs=1e-6)
    return evicted, got_overall


def test_fit_matches_numpy_quadratic_across_consecutive_nights(testing):
    rng = np.random.default_rng(3)
    ids = ["night1-a", "night1-b", "night2"]
    # One slow object: the second night's arc lies one sidereal day later and continues the motion.
    rate = 2e-6
    rows = [
        arc(3600.0, 12, 30.0, 1.0, 0.3, rate, -1e-6, rng=rng),
        arc(4200.0, 10, 30.0, 1.0 + rate * 600.0, 0.3 - 1e-6 * 600.0, rate, -1e-6, noise=3 * ARCSEC, rng=rng),
        arc(3600.0 + SIDEREAL_DAY + 1200.0, 12, 30.0, 1.0 + rate * 1200.0, 0.3 - 1.2e-3, rate, -1e-6, rng=rng),
    ]
    models = [[2 * ARCSEC, rate], [2 * ARCSEC, rate], [3 * ARCSEC, rate]]
    evicted, overall = check_against_reference(testing, ids, rows, models, [0, 1, 2], 3.0)
    assert overall < 3.0 and evicted == [[0, 1, 2]]


def test_right_ascension_unwrapped_across_zero(testing):
    ids = ["w1", "w2"]
    rows = [arc(0.0, 8, 10.0, 2 * math.pi - 4e-4, 0.1, 1e-5, 0.0), arc(200.0, 8, 10.0, 1.6e-3, 0.1, 1e-5, 0.0)]
    models = [[ARCSEC, 1e-5], [ARCSEC, 1e-5]]
    check_against_reference(testing, ids, rows, models, [0, 1], 3.0)
    samples = run(testing, ids, rows, models, [0, 1], 3.0)[0]
    assert all(s[2] > 6.0 for s in samples)  # one branch, around the first sample's value


def test_an_outlying_member_is_evicted_after_the_span(testing):
    # Four arcs on one line and a short one 20 arcseconds off it, in the middle of the window.
    ids = ["c", "a", "b", "d", "far"]
    rows = [arc(600.0 * k, 10, 20.0, 0.5 + 1e-5 * 600.0 * k, -0.2, 1e-5, 0.0) for k in range(4)]
    rows.append(arc(900.0, 3, 20.0, 0.5 + 1e-5 * 900.0 + 1e-4, -0.2, 1e-5, 0.0))
    models = [[ARCSEC, 1e-5]] * 5
    evicted, overall = check_against_reference(testing, ids, rows, models, [1, 2, 0, 4, 3], 3.0)
    assert overall > 3.0
    assert evicted == [[1, 2, 0, 3], [4]]


@pytest.mark.parametrize(
    "rows",
    [
        [arc(0.0, 1, 1.0, 0.1, 0.1, 0.0, 0.0), arc(60.0, 1, 1.0, 0.1, 0.1, 0.0, 0.0)],  # two samples
        [arc(0.0, 3, 0.0, 0.1, 0.1, 0.0, 0.0), arc(0.0, 2, 0.0, 0.1, 0.1, 0.0, 0.0)],  # one instant
        [arc(0.0, 4, 10.0, 0.1, 0.1, 0.0, 0.0), [[60000, 0, 0, 0.1, NAN, NAN]]],  # a missing declination
    ],
)
def test_unevaluable_unions(testing, rows):
    _, _, check, evicted = run(testing, ["p", "q"], rows, [[ARCSEC, 0.0]] * 2, [0, 1], 3.0)
    assert check is None and evicted == [[0, 1]]
