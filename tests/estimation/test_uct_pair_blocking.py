"""Pair blocking: the eligibility test of the sky and orbit-pole scopes, and the hash index that
must offer exactly the eligible pairs, against a numpy transcription over all pairs."""

import math

import numpy as np
import pytest

SIDEREAL_DAY = 86164.0905
EDGES = np.array([0.00019392547244381436, 0.0019392547244381437, 0.019392547244381435, 0.03878509448876287])
ARCSEC = math.pi / 648000.0
NS_PER_DAY = 86_400 * 10**9
# two_stage, max_gap, cross_night_tolerance, reach_factor, angular_slack, min_range, long_gap, pole_slack, drift
SKY = [0, 1800.0, 1800.0, 2.0, 0.003, 20000.0, 0.0, 0.0, 0.0]
TWO_STAGE = [1, 1800.0, 1800.0, 2.0, 0.003, 20000.0, 3 * 86400.0, 0.02, 2e-6]
NO_FOLD = [1, 600.0, 0.0, 1.0, 0.0005, 5000.0, 86400.0, 0.01, 1e-6]


@pytest.fixture(scope="module")
def testing(testing_module):
    return testing_module


def key(ns, ra=0.0, dec=0.0, site=(6378.0, 0.0, 0.0), band=0, usable=True, cap=None, days=58200):
    days, ns = days + ns // NS_PER_DAY, ns % NS_PER_DAY
    has_cap = cap is not None
    normal, radius = cap if has_cap else ((0.0, 0.0, 1.0), 0.0)
    return [float(days), float(ns), ra, dec, *site, float(band), float(usable), float(has_cap), *normal, radius]


def seconds(s):
    return int(round(s * 1e9))


def eligible_rows(bounds, keys):
    """Every eligible pair (i < j) by a numpy transcription of the test."""
    two_stage, max_gap, cnt, reach_factor, slack, min_range, long_gap, pole_slack, drift = bounds
    k = np.asarray(keys)
    total_ns = k[:, 0].astype(np.int64) * NS_PER_DAY + k[:, 1].astype(np.int64)
    ra, dec, sites, band = k[:, 2], k[:, 3], k[:, 4:7], k[:, 7].astype(int)
    usable, has_cap, normals, radii = k[:, 8] != 0, k[:, 9] != 0, k[:, 10:13], k[:, 13]
    out = []
    for i in range(len(k) - 1):
        j = np.arange(i + 1, len(k))
        diff = total_ns[j] - total_ns[i]
        dt = (diff // NS_PER_DAY) * 86400.0 + (diff % NS_PER_DAY) * 1e-9
        d = np.abs(dt)
        direct = d <= max_gap
        folds = np.sign(dt) * np.floor(np.abs(dt / SIDEREAL_DAY) + 0.5)
        folded = np.abs(dt - folds * SIDEREAL_DAY)
        fold_ok = (cnt > 0) & (np.abs(folds) >= 1) & (folded <= cnt)
        gap = np.where(direct, d, folded)
        timed = direct | fold_ok
        top = np.maximum(band[i], band[j])
        baseline = np.linalg.norm(sites[j] - sites[i], axis=1)
        x = baseline / (2 * min_range)
        parallax = np.where(baseline == 0, 0.0, np.where(x >= 1, math.pi, 2 * np.arcsin(np.minimum(x, 1))))
        reach = slack + gap * reach_factor * EDGES[np.minimum(top, 3)] + parallax
        root = np.sqrt(
            np.sin((dec[j] - dec[i]) / 2) ** 2 + np.cos(dec[i]) * np.cos(dec[j]) * np.sin((ra[j] - ra[i]) / 2) ** 2
        )
        separation = 2 * np.arcsin(np.minimum(1.0, root))
        sky = timed & (~usable[i] | ~usable[j] | (top == 4) | (reach >= math.pi) | (reach >= separation))
        allowance = d * drift + pole_slack + radii[i] + radii[j]
        angle = np.arccos(np.clip(normals[j] @ normals[i], -1, 1))
        pole = (
            (two_stage != 0)
            & (d <= long_gap)
            & (~has_cap[i] | ~has_cap[j] | (allowance >= math.pi) | (allowance >= angle))
        )
        out.extend((i, int(jj)) for jj in j[sky | pole])
    return out


def random_keys(rng, n):
    nights = rng.integers(0, 4, n)
    ns = (nights * SIDEREAL_DAY + rng.uniform(0, 4 * 3600, n)) * 1e9
    # A few tracklets an hour later or half a day later, off the fold.
    ns[rng.random(n) < 0.05] += 12 * 3600e9
    v = rng.normal(size=(n, 3))
    v /= np.linalg.norm(v, axis=1)[:, None]
    ra = np.mod(np.arctan2(v[:, 1], v[:, 0]), 2 * math.pi)
    dec = np.arcsin(v[:, 2])
    # Clusters: half of the keys sit near another key, so the gates matter.
    near = rng.random(n) < 0.5
    partners = rng.integers(0, n, n)
    ra[near] = np.mod(ra[partners[near]] + rng.normal(0, 0.01, near.sum()), 2 * math.pi)
    dec[near] = np.clip(dec[partners[near]] + rng.normal(0, 0.01, near.sum()), -math.pi / 2, math.pi / 2)
    sites = np.array([[6378.0, 0, 0], [0, 6378.0, 0], [-4000.0, 4000.0, 3000.0], [42164.0, 0, 0]])
    site = sites[rng.choice(4, n, p=[0.4, 0.3, 0.28, 0.02])]
    bands = rng.choice(5, n, p=[0.5, 0.25, 0.15, 0.07, 0.03])
    usable = rng.random(n) > 0.03
    caps = rng.random(n) > 0.1
    normals = rng.normal(size=(n, 3))
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    normals[near] = normals[partners[near]]
    radii = rng.uniform(0, 0.05, n)
    keys = []
    for i in range(n):
        cap = (tuple(normals[i]), radii[i]) if caps[i] else None
        keys.append(key(int(ns[i]), ra[i], dec[i], tuple(site[i]), int(bands[i]), bool(usable[i]), cap))
    return keys


@pytest.mark.parametrize(("bounds", "sizes"), [(SKY, (2, 50, 400, 2000)), (TWO_STAGE, (300, 2000)), (NO_FOLD, (700,))])
def test_index_offers_exactly_the_eligible_pairs(testing, bounds, sizes):
    for seed, n in enumerate(sizes):
        keys = random_keys(np.random.default_rng(seed), n)
        expected = eligible_rows(bounds, keys)
        for hash_seed in (0, 0x9E3779B97F4A7C15):
            assert [tuple(p) for p in testing.blocking_eligible_pairs(bounds, keys, hash_seed)] == expected
        assert len(expected) < n * (n - 1) // 2 or n < 10


@pytest.mark.parametrize("seed", range(20))
def test_index_over_seeds(testing, seed):
    keys = random_keys(np.random.default_rng(100 + seed), 300)
    for bounds in (SKY, TWO_STAGE):
        assert [tuple(p) for p in testing.blocking_eligible_pairs(bounds, keys, seed)] == eligible_rows(bounds, keys)


SITE_B = (-6378.0, 0.0, 0.0)  # 12 756 km away: beyond twice a 5 000 km minimum range


@pytest.mark.parametrize(
    ("bounds", "a", "b", "eligible"),
    [
        # 10 minutes, band 0, one site, 0.02° apart: reach = 0.003 + 600·2·40″/s ≈ 0.236 rad.
        (SKY, key(0), key(seconds(600), ra=math.radians(0.02)), True),
        (SKY, key(0), key(seconds(600), ra=0.25), False),
        # Exactly max_gap passes the direct gate.
        ([0, 600.0, 0.0, 1.0, 0.0, 20000.0, 0, 0, 0], key(0), key(seconds(600), ra=0.02), True),
        ([0, 600.0, 0.0, 1.0, 0.0, 20000.0, 0, 0, 0], key(0), key(seconds(600.001), ra=0.02), False),
        # One sidereal day: no fold without a tolerance, g = 0 with 60 s.
        ([0, 600.0, 0.0, 1.0, 0.0, 20000.0, 0, 0, 0], key(0), key(seconds(SIDEREAL_DAY)), False),
        ([0, 600.0, 60.0, 1.0, 0.0, 20000.0, 0, 0, 0], key(0), key(seconds(SIDEREAL_DAY)), True),
        # A band-4 key makes every time-gated pair eligible.
        (SKY, key(0, band=4), key(seconds(600), ra=3.0), True),
        (SKY, key(0, usable=False), key(seconds(600), ra=3.0), True),
        # Sites farther apart than twice the minimum range: parallax π.
        ([0, 600.0, 0.0, 1.0, 0.0, 5000.0, 0, 0, 0], key(0), key(seconds(60), ra=3.0, site=SITE_B), True),
        # Half a day apart never folds.
        (SKY, key(0), key(seconds(43200), ra=1e-6), False),
        # The pole stage: one day apart, caps 0.05 rad apart against 0.02 + 0.1728 + radii.
        (
            TWO_STAGE,
            key(0, ra=1.0, cap=((0, 0, 1), 0.0)),
            key(seconds(86400), cap=((0, math.sin(0.19), math.cos(0.19)), 0.0)),
            True,
        ),
        (
            TWO_STAGE,
            key(0, ra=1.0, cap=((0, 0, 1), 0.0)),
            key(seconds(86400), cap=((0, math.sin(0.2), math.cos(0.2)), 0.0)),
            False,
        ),
        (TWO_STAGE, key(0, ra=1.0), key(seconds(2.9 * 86400), cap=((0, 1, 0), 0.0)), True),
        (TWO_STAGE, key(0, ra=1.0), key(seconds(3.1 * 86400), cap=((0, 1, 0), 0.0)), False),
    ],
)
def test_eligibility_edges(testing, bounds, a, b, eligible):
    assert testing.blocking_eligible(bounds, a, b) is eligible
    assert eligible_rows(bounds, [a, b]) == ([(0, 1)] if eligible else [])
