"""Hypothesis clouds flown to a common epoch and compared particle by particle: the flight against
scipy's DOP853, the propagated covariance against central differences with the J2 allowance in
numpy, pair distances against scipy's Mahalanobis distance, the closest pairs against a full
sort, and the orbit-hypothesis verdicts against scipy's logsumexp and numpy's Bhattacharyya
distance."""

import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.spatial.distance import mahalanobis
from scipy.special import logsumexp

from support.uct_rows import MU, NAN, hypothesis_row

RE = 6378.137
J2_FACTOR = 0.001623940025329725
EPOCH = (58200, 0)
SIX_HOURS = (58200, 6 * 3600 * 10**9)
COMPATIBLE, INCOMPATIBLE, CANNOT = 0, 1, 2


@pytest.fixture(scope="module")
def testing(testing_module):
    return testing_module


def two_body(_t, y):
    r = y[:3]
    return np.concatenate([y[3:], -MU * r / np.linalg.norm(r) ** 3])


def fly(state, dt):
    arc = solve_ivp(two_body, (0.0, dt), np.asarray(state, float), method="DOP853", rtol=1e-13, atol=1e-12)
    return arc.y[:, -1]


def j2_inflation(position, dt):
    r = np.linalg.norm(position)
    k = MU * J2_FACTOR * RE**2
    s = (position[2] / r) ** 2
    q = (k * math.sqrt((1 - s) * (5 * s - 1) ** 2 + s * (5 * s - 3) ** 2) / r**4) ** 2
    add = np.zeros((6, 6))
    for i in range(3):
        add[i, i] = q * dt**4 / 4
        add[i, i + 3] = add[i + 3, i] = q * abs(dt) ** 3 / 2
        add[i + 3, i + 3] = q * dt**2
    return add


STATES = [
    [7000.0, 0.0, 0.0, 0.0, 6.5, 3.8],  # LEO
    [8000.0, 0.0, 0.0, 0.0, 8.5, 4.0],  # eccentric
    [26560.0, 0.0, 0.0, 0.0, 2.4, 3.0],  # MEO
    [42164.0, 0.0, 50.0, 0.0, 3.0746, 0.05],  # GEO
]
COVARIANCE = np.diag([4.0, 9.0, 1.0, 1e-4, 4e-4, 1e-6]) + 1e-8 * (np.ones((6, 6)) - np.eye(6))
assert np.all(np.linalg.eigvalsh(COVARIANCE) > 0)


def particle(state, covariance=COVARIANCE, weight=1.0, frame=3):
    return [*state, *np.ravel(covariance), weight, frame]


def split(row):
    row = np.asarray(row)
    return row[:6], row[6:42].reshape(6, 6), row[42], int(row[43])


def test_flight_and_covariance_against_scipy(testing):
    rows = [hypothesis_row(s, COVARIANCE) for s in STATES]
    rows.insert(1, hypothesis_row([7000.0, 0, 0, NAN, NAN, NAN], COVARIANCE))  # no velocity: dropped
    rows.insert(2, hypothesis_row(STATES[0]))  # no 6 x 6 covariance: dropped
    dt = 6 * 3600.0
    with_forms = testing.propagate_cloud(EPOCH, rows, SIX_HOURS, MU, True)
    without = testing.propagate_cloud(EPOCH, rows, SIX_HOURS, MU, False)
    assert len(with_forms) == len(without) == len(STATES)
    for state, flown, other in zip(STATES, with_forms, without, strict=True):
        position_velocity, covariance, weight, frame = split(flown)
        truth = fly(state, dt)
        np.testing.assert_allclose(position_velocity[:3], truth[:3], rtol=0, atol=1e-6)
        np.testing.assert_allclose(position_velocity[3:], truth[3:], rtol=0, atol=1e-9)
        # Φ by central differences of the DOP853 flight.
        steps = [1e-2] * 3 + [1e-5] * 3
        phi = np.column_stack(
            [
                (fly(np.add(state, np.eye(6)[k] * h), dt) - fly(np.subtract(state, np.eye(6)[k] * h), dt)) / (2 * h)
                for k, h in enumerate(steps)
            ]
        )
        expected = phi @ COVARIANCE @ phi.T + j2_inflation(truth[:3], dt)
        np.testing.assert_allclose(covariance, expected, rtol=1e-6, atol=1e-6 * np.abs(expected).max())
        np.testing.assert_allclose(split(other)[1], expected, rtol=1e-6, atol=1e-6 * np.abs(expected).max())
        assert weight == 1.0 and frame == 0


def test_own_epoch_and_below_the_surface(testing):
    rows = [hypothesis_row(STATES[0], COVARIANCE), hypothesis_row(STATES[3], COVARIANCE)]
    for flown in testing.propagate_cloud(EPOCH, rows, EPOCH, MU, True):
        np.testing.assert_array_equal(split(flown)[1], COVARIANCE)  # unchanged, uninflated
    # Falling from 30 000 km to a perigee inside the Earth: no J2 allowance at the end, where it
    # would add hundreds of km².
    state = [30000.0, 0.0, 0.0, 0.0, 1.55, 0.1]
    dt = 10000.0
    truth = fly(state, dt)
    assert np.linalg.norm(truth[:3]) < RE
    assert j2_inflation(truth[:3], dt)[0, 0] > 100.0
    (below,) = testing.propagate_cloud(EPOCH, [hypothesis_row(state, COVARIANCE)], (58200, 10**13), MU, True)
    steps = [1e-2] * 3 + [1e-5] * 3
    phi = np.column_stack(
        [
            (fly(np.add(state, np.eye(6)[k] * h), dt) - fly(np.subtract(state, np.eye(6)[k] * h), dt)) / (2 * h)
            for k, h in enumerate(steps)
        ]
    )
    expected = phi @ COVARIANCE @ phi.T
    np.testing.assert_allclose(split(below)[1], expected, rtol=1e-6, atol=1e-6 * np.abs(expected).max())


def test_distances_and_summaries(testing):
    rng = np.random.default_rng(7)
    a, b = [], []
    for _ in range(5):
        m = rng.normal(size=(6, 6))
        a.append(particle(rng.normal(size=6) * [10, 10, 10, 0.1, 0.1, 0.1], m @ m.T + np.eye(6)))
        m = rng.normal(size=(6, 6))
        b.append(particle(rng.normal(size=6) * [10, 10, 10, 0.1, 0.1, 0.1], m @ m.T + np.eye(6)))
    b.append(particle(np.zeros(6), COVARIANCE, frame=0))  # another frame: no distance
    b.append(particle(np.zeros(6), -np.eye(6)))  # not positive: no summary
    d, sa, sb = testing.particle_distances(a, b)
    for i, pa in enumerate(a):
        xa, ca, _, _ = split(pa)
        assert sa[i] == pytest.approx(np.trace(ca), rel=1e-15)
        for j, pb in enumerate(b[:5]):
            xb, cb, _, _ = split(pb)
            expected = mahalanobis(xa, xb, np.linalg.inv(ca + cb)) ** 2
            assert d[i][j] == pytest.approx(expected, rel=1e-10)
            # The summaries bound every distance from below.
            assert np.sum((xa[:3] - xb[:3]) ** 2) / (sa[i] + sb[j]) <= d[i][j] * (1 + 1e-12)
        assert d[i][5] is None
    assert sb[6] is None


def cloud_rows(center, n, spread, rng, covariance=COVARIANCE, weights=None, frame="J2000"):
    rows = []
    for k in range(n):
        w = 1.0 if weights is None else weights[k]
        rows.append(hypothesis_row(np.add(center, rng.normal(size=6) * spread), covariance, w, frame=frame))
    return rows


SPREAD = [5.0, 5.0, 5.0, 0.005, 0.005, 0.005]


@pytest.mark.parametrize(("n", "max_pairs"), [(12, 1), (12, 5), (12, 100), (70, 3)])  # 70 x 70 runs on the pool
def test_best_pairs_are_a_full_sort(testing, n, max_pairs):
    rng = np.random.default_rng(n + max_pairs)
    a = cloud_rows(STATES[2], n, SPREAD, rng)
    b = cloud_rows(STATES[2], n, SPREAD, rng)
    best = testing.best_particle_pairs(EPOCH, a, EPOCH, b, True, 3, max_pairs, MU)
    pa = [particle(np.asarray(r[3:9]), np.asarray(r[9:45]).reshape(6, 6)) for r in a]
    pb = [particle(np.asarray(r[3:9]), np.asarray(r[9:45]).reshape(6, 6)) for r in b]
    d, _, _ = testing.particle_distances(pa, pb)
    everything = sorted((d[i][j], i, j) for i in range(n) for j in range(n))
    assert [tuple(e) for e in best] == everything[: 4 * max_pairs]
    assert testing.best_particle_pairs(EPOCH, a, EPOCH, b, True, 0, max_pairs, MU) is None
    assert testing.best_particle_pairs(EPOCH, a, EPOCH, b, True, 3, 0, MU) is None
    other = cloud_rows(STATES[2], 3, SPREAD, rng, frame="TEME")
    assert testing.best_particle_pairs(EPOCH, a, EPOCH, other, False, 3, max_pairs, MU) is None


def pairwise(a, b):
    """Distances of every pair of two clouds at one epoch, in numpy."""
    out = np.full((len(a), len(b)), np.nan)
    for i, ra in enumerate(a):
        for j, rb in enumerate(b):
            if ra[2] != rb[2]:
                continue
            delta = np.subtract(ra[3:9], rb[3:9])
            s = np.asarray(ra[9:45]).reshape(6, 6) + np.asarray(rb[9:45]).reshape(6, 6)
            out[i, j] = delta @ np.linalg.solve(s, delta)
    return out


@pytest.mark.parametrize("offset", [0.0, 8.0, 14.0, 30.0, 200.0])
@pytest.mark.parametrize("gate", [9.0, 16.0, 100.0])
def test_mahalanobis_verdicts_against_numpy(testing, offset, gate):
    rng = np.random.default_rng(int(offset * 10 + gate))
    a = cloud_rows(STATES[3], 40, SPREAD, rng, weights=rng.uniform(0.1, 2.0, 40))
    b = cloud_rows(np.add(STATES[3], [offset, 0, 0, 0, 0, 0]), 30, SPREAD, rng, weights=rng.uniform(0.1, 2.0, 30))
    d = pairwise(a, b)
    kind, score = testing.orbit_verdict(EPOCH, a, EPOCH, b, True, [3, gate, 0, 0, 0, 0], MU)
    m = d.min()
    assert kind == (COMPATIBLE if m <= gate else INCOMPATIBLE)
    if kind == COMPATIBLE:
        assert score == pytest.approx(1 - m / gate, abs=1e-10)
    wa = np.array([r[45] for r in a]) / sum(r[45] for r in a)
    wb = np.array([r[45] for r in b]) / sum(r[45] for r in b)
    log_likelihood = logsumexp(np.log(wa)[:, None] + np.log(wb)[None, :] - d / 2)
    kind, score = testing.orbit_verdict(EPOCH, a, EPOCH, b, True, [4, gate, 0, 0, 0, 0], MU)
    assert kind == (COMPATIBLE if log_likelihood >= -gate / 2 else INCOMPATIBLE)
    if kind == COMPATIBLE:
        # A decision reached before the bounded pairs are evaluated leaves their (tiny) share out.
        assert score == pytest.approx(1 - max(-2 * log_likelihood, 0) / gate, abs=1e-6)


@pytest.mark.parametrize("offset", [0.0, 1e4, 1e5, 4e5, 1e6])
def test_mahalanobis_verdicts_when_one_covariance_dwarfs_the_other(testing, offset):
    # One cloud as a day of unmodelled J2 leaves a low orbit (position and velocity errors of
    # tens of thousands of km and about a km/s, fully correlated along each axis), the other as
    # fresh as a tracklet: the shape of cross-night pairs, where most particle pairs are decided by
    # bounds rather than a factorisation. The smallest distance must still be numpy's.
    rng = np.random.default_rng(int(offset) + 5)
    wide = [
        hypothesis_row(state, COVARIANCE + j2_inflation(state[:3], 86400.0) * rng.uniform(0.5, 2.0))
        for state in np.add(STATES[0], rng.normal(size=(60, 6)) * [300.0, 300.0, 300.0, 0.01, 0.01, 0.01])
    ]
    # Displaced along the direction the inflation stretches (velocity 2/dt per unit of position).
    centre = np.add(STATES[0], [offset, 0, 0, 2 * offset / 86400.0, 0, 0])
    tight = cloud_rows(centre, 50, SPREAD, rng, 0.01 * COVARIANCE, frame="TEME")
    m = pairwise(wide, tight).min()
    for gate in (9.0, 16.0, 100.0):
        kind, score = testing.orbit_verdict(EPOCH, wide, EPOCH, tight, True, [3, gate, 0, 0, 0, 0], MU)
        assert kind == (COMPATIBLE if m <= gate else INCOMPATIBLE), (m, gate)
        if kind == COMPATIBLE:
            assert score == pytest.approx(1 - m / gate, abs=1e-10)


@pytest.mark.parametrize("offset", [30.0, 300.0, 3000.0])
@pytest.mark.parametrize("where", [0, 20, 39])
def test_mahalanobis_verdicts_when_one_particle_reaches_much_further(testing, offset, where):
    # One particle of the first cloud is uncertain by the whole offset along it, its 39 siblings
    # by a few km: only that particle is near the second cloud. A bound drawn from one metric for
    # the whole cloud must allow for it, or its pairs are pruned and the verdict changes.
    rng = np.random.default_rng(int(offset) + where)
    direction = np.array([1.0, -1.0, 0.5, 0, 0, 0]) / 1.5
    a = cloud_rows(STATES[1], 40, SPREAD, rng, frame="TEME")
    a[where] = hypothesis_row(a[where][3:9], COVARIANCE + offset**2 * np.outer(direction, direction))
    b = cloud_rows(np.add(STATES[1], offset * direction), 30, SPREAD, rng, frame="TEME")
    m = pairwise(a, b).min()
    assert m < 100.0
    for gate in (9.0, 16.0, 100.0):
        kind, score = testing.orbit_verdict(EPOCH, a, EPOCH, b, True, [3, gate, 0, 0, 0, 0], MU)
        assert kind == (COMPATIBLE if m <= gate else INCOMPATIBLE), (m, gate)
        if kind == COMPATIBLE:
            assert score == pytest.approx(1 - m / gate, abs=1e-10)


def test_verdict_edges(testing):
    rng = np.random.default_rng(3)
    a = cloud_rows(STATES[3], 5, SPREAD, rng)
    far = cloud_rows(np.add(STATES[3], [1e4, 0, 0, 0, 0, 0]), 5, SPREAD, rng)
    teme = cloud_rows(STATES[3], 5, SPREAD, rng, frame="TEME")
    for code in (3, 4):
        # Every pair in another frame: nothing pruned, nothing evaluated.
        assert testing.orbit_verdict(EPOCH, a, EPOCH, teme, True, [code, 16, 0, 0, 0, 0], MU)[0] == CANNOT
        # Far apart: every pair is ruled out by the summary bound alone.
        assert testing.orbit_verdict(EPOCH, a, EPOCH, far, True, [code, 16, 0, 0, 0, 0], MU)[0] == INCOMPATIBLE
        assert testing.orbit_verdict(EPOCH, a, EPOCH, [], True, [code, 16, 0, 0, 0, 0], MU)[0] == CANNOT
    # A smallest distance exactly at the gate is compatible with score 0.
    one = [hypothesis_row(STATES[3], 0.5 * np.eye(6))]
    other = [hypothesis_row(np.add(STATES[3], [4.0, 0, 0, 0, 0, 0]), 0.5 * np.eye(6))]  # d² = 16 exactly
    assert testing.orbit_verdict(EPOCH, one, EPOCH, other, True, [3, 16.0, 0, 0, 0, 0], MU) == (COMPATIBLE, 0.0)
    zero = [hypothesis_row(r[3:9], np.asarray(r[9:45]).reshape(6, 6), 0.0) for r in a]
    assert testing.orbit_verdict(EPOCH, zero, EPOCH, a, True, [4, 16, 0, 0, 0, 0], MU)[0] == CANNOT
    assert testing.orbit_verdict(EPOCH, a, EPOCH, a, True, [5, 0, 3.0, 0, 0, 0], MU)[0] == CANNOT
    assert testing.orbit_verdict(EPOCH, a, EPOCH, a, True, [0, 1e-3, 1e-5, 60, 60, 0], MU)[0] == CANNOT


def bhattacharyya(ma, ca, mb, cb):
    s = (ca + cb) / 2
    delta = ma - mb
    d = delta @ np.linalg.solve(s, delta) / 8 + 0.5 * math.log(
        np.linalg.det(s) / math.sqrt(np.linalg.det(ca) * np.linalg.det(cb))
    )
    return max(d, 0.0)


def test_mixture_verdicts_against_numpy(testing):
    rng = np.random.default_rng(11)
    a = cloud_rows(STATES[1], 30, SPREAD, rng)
    b = cloud_rows(np.add(STATES[1], [3.0, 0, 0, 0.001, 0, 0]), 20, SPREAD, rng)
    xa = np.array([r[3:9] for r in a])
    xb = np.array([r[3:9] for r in b])
    ca = np.cov(xa.T) + 1e-6 * np.eye(6)
    cb = np.cov(xb.T) + 1e-6 * np.eye(6)
    pa = [particle(x) for x in xa]
    ((mean, cov),) = testing.mixture_components(pa, 1)
    np.testing.assert_allclose(mean, xa.mean(axis=0), rtol=1e-14)
    np.testing.assert_allclose(np.reshape(cov, (6, 6)), ca, rtol=1e-10, atol=1e-18)
    d = bhattacharyya(xa.mean(axis=0), ca, xb.mean(axis=0), cb)
    for gate in (d * 2, d / 2):
        kind, score = testing.orbit_verdict(EPOCH, a, EPOCH, b, True, [5, 1, gate, 0, 0, 0], MU)
        assert kind == (COMPATIBLE if d <= gate else INCOMPATIBLE)
        if kind == COMPATIBLE:
            assert score == pytest.approx(1 - d / gate, abs=1e-10)
    # One particle per cloud: each component is 1e-6 × identity.
    ((_, cov),) = testing.mixture_components(pa[:1], 4)
    np.testing.assert_array_equal(np.reshape(cov, (6, 6)), 1e-6 * np.eye(6))
    # Farthest-point seeding: three well separated groups give three components of their members.
    groups = [particle(np.add(STATES[3], [dx, 0, 0, 0, 0, 0])) for dx in (0, 1, 2, 1000, 1001, 5000)]
    components = testing.mixture_components(groups, 3)
    assert [round(c[0][0] - STATES[3][0], 6) for c in components] == [1.0, 5000.0, 1000.5]


def test_flight_bounds_hold_what_the_flight_gives(testing):
    # The bounds that let a pair be rejected before a cloud is flown: the flown position lies
    # within the spread of the straight-line centre and the flown covariance's trace (with the J2
    # allowance) stays below the bounded summary, from circular to very eccentric orbits, a
    # covariance like an admissible region's (thousands of km along the line of sight) and gaps
    # from seconds to a day, forward and back.
    rng = np.random.default_rng(11)
    states = [
        *STATES,
        [7000.0, 0.0, 0.0, 0.0, 9.6, 1.0],
        [42164.0, 0.0, 0.0, 0.0, 0.4, 0.0],
    ]  # Molniya-like, near-radial
    m = rng.normal(size=(6, 6))
    wide = np.diag([2000.0**2, 50.0**2, 50.0**2, 2.0**2, 0.05**2, 0.05**2]) + 1e-3 * (m @ m.T)
    rows = [hypothesis_row(s, c) for s in states for c in (COVARIANCE, wide)]
    ratios = []
    for seconds in (10.0, 300.0, -600.0, 3 * 3600.0, 86400.0):
        target = (58200 + math.floor(seconds / 86400), round((seconds % 86400) * 1e9))
        flown = testing.propagate_cloud(EPOCH, rows, target, MU, True)
        bounds = testing.flight_bounds(EPOCH, rows, target, MU)
        assert len(flown) == len(bounds) == len(rows)
        for k, (particle_row, bound) in enumerate(zip(flown, bounds, strict=True)):
            position_velocity, covariance, _, _ = split(particle_row)
            if bound is None:  # growth past the largest float over hours near a low perigee
                assert abs(seconds) > 3600.0
                continue
            centre, spread, summary = bound
            assert np.linalg.norm(position_velocity[:3] - centre) <= spread, seconds
            assert np.trace(covariance) <= summary, seconds
            if abs(seconds) <= 600 and k < len(rows) - 2:
                ratios.append(summary / np.trace(covariance))
    # Over the gaps of one stare the bound stays close enough to reject what lies far out of reach
    # (for orbits above the ground: the near-radial one dives to a 358 km perigee).
    assert max(ratios) < 3.0
    # A conic through the centre has no bound; a hypothesis without a velocity never flies.
    radial = [hypothesis_row([7000.0, 0.0, 0.0, 1.0, 0.0, 0.0], COVARIANCE)]
    assert testing.flight_bounds(EPOCH, radial, SIX_HOURS, MU) == [None]
