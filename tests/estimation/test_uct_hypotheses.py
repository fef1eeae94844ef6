"""State hypotheses from tracklet fits: the admissible region's range and range-rate intervals,
its Halton and grid samplers, the curvature gate, promotion to states with covariances, and the
orbit-plane consensus, against numpy and scipy transcriptions and a simulated night."""

import math
import time

import numpy as np
import pytest
from scipy.stats import qmc

from support import tracklet_truth as tt
from support.uct_rows import (
    DEFAULT_BOUNDS,
    MU,
    NAN,
    elements,
    fit_row,
    hypothesis_row,
    line_of_sight,
    row_of_fit,
    split_hypothesis,
)

RE = 6378.137


@pytest.fixture(scope="module")
def testing(testing_module):
    return testing_module


def ray_sphere(origin, direction, radius):
    """Both roots of |origin + t·direction| = radius, or None."""
    b = origin @ direction
    disc = b * b - origin @ origin + radius * radius
    if disc < 0:
        return None
    return -b - math.sqrt(disc), -b + math.sqrt(disc)


def rate_roots(position, velocity, ra, dec, ra_rate, dec_rate, rho, mu=MU):
    """The range rates of zero orbital energy at range rho (np.roots of the energy quadratic)."""
    u, u_dot = line_of_sight(ra, dec, ra_rate, dec_rate)
    w = velocity + rho * u_dot
    r = np.linalg.norm(position + rho * u)
    roots = np.roots([1.0, 2.0 * (u @ w), w @ w - 2.0 * mu / r])
    return np.sort(roots.real) if np.all(np.isreal(roots)) else None


def test_halton_matches_scipy(testing):
    points = qmc.Halton(d=2, scramble=False).random(2001)[1:]
    ours = np.array([[testing.halton_radical_inverse(j, b) for b in (2, 3)] for j in range(1, 2001)])
    assert np.array_equal(ours[:, 0], points[:, 0])
    assert np.all(np.abs(ours[:, 1] - points[:, 1]) <= np.spacing(points[:, 1]))


SITE = np.array([RE, 0.0, 0.0])
SITE_V = np.array([0.0, 0.465, 0.0])


@pytest.mark.parametrize(
    ("position", "ra", "dec", "expected"),
    [
        # Zenith from the equator: the 150 km perigee sphere to the 50 000 km apogee sphere.
        (SITE, 0.0, 0.0, (150.0, 50000.0)),
        (np.array([4000.0, -3000.0, 3900.0]), 0.7, 0.3, None),
        (np.array([-2500.0, 4700.0, -3600.0]), 2.4, -0.9, None),
        # Outside the apogee sphere looking back through it: the near crossing.
        (np.array([80000.0, 1000.0, 0.0]), math.pi, 0.0, None),
        # Outside the apogee sphere looking away: nothing is crossed.
        (np.array([80000.0, 0.0, 0.0]), 0.0, 0.0, (0.0, 200000.0)),
    ],
)
def test_range_interval_is_the_ray_sphere_crossing(testing, position, ra, dec, expected):
    row = fit_row((ra, dec), (0.0, 0.0), position, (0.0, 0.0, 0.0))
    (low, high), narrowed, gate, _ = testing.ar_intervals(row, DEFAULT_BOUNDS, MU, [])
    assert not gate and tuple(narrowed) == (low, high)  # no measured curvature
    u, _ = line_of_sight(ra, dec)
    if expected is None:
        near_a, far_a = ray_sphere(position, u, RE + 50000.0)
        inside = position @ position < (RE + 150.0) ** 2
        expected = (ray_sphere(position, u, RE + 150.0)[1] if inside else near_a if near_a > 0 else 0.0, far_a)
    assert low == pytest.approx(expected[0], rel=1e-9, abs=1e-9)
    assert high == pytest.approx(expected[1], rel=1e-9)


def test_range_rate_interval_is_the_energy_quadratic(testing):
    position, velocity = np.array([5200.0, 2100.0, 3300.0]), np.array([-0.15, 0.38, 0.0])
    ra, dec, ra_rate, dec_rate = 1.1, 0.4, 6e-5, -2e-5
    row = fit_row((ra, dec), (ra_rate, dec_rate), position, velocity)
    ranges = [200.0, 1000.0, 5000.0, 20000.0, 40000.0, 150000.0]
    _, _, _, intervals = testing.ar_intervals(row, DEFAULT_BOUNDS, MU, ranges)
    for rho, interval in zip(ranges, intervals, strict=True):
        roots = rate_roots(position, velocity, ra, dec, ra_rate, dec_rate, rho)
        if roots is None:  # no closed orbit at this range
            assert interval is None
            continue
        lo, hi = max(roots[0], -15.0), min(roots[1], 15.0)
        assert interval == pytest.approx([lo, hi], rel=1e-9, abs=1e-12)
    assert intervals[0] is not None and intervals[-1] is None


def test_promoted_states_are_admissible_orbits(testing):
    position, velocity = np.array([4000.0, -3000.0, 3900.0]), np.array([0.22, 0.29, 0.0])
    ra, dec, ra_rate, dec_rate = 4.0, -0.2, 2e-4, 5e-5
    row = fit_row((ra, dec), (ra_rate, dec_rate), position, velocity)
    bounds = (300.0, 36000.0, 0.6, NAN)
    particles = testing.admissible_region(row, bounds, "qmc", (300, 0), MU)
    hypotheses = testing.hypothesize(row, bounds, "qmc", (300, 0), MU)
    assert len(particles) == len(hypotheses) == 300
    u, u_dot = line_of_sight(ra, dec, ra_rate, dec_rate)
    for (rho, rho_dot, weight), h in zip(particles, hypotheses, strict=True):
        _, frame, state, covariance, w = split_hypothesis(h)
        assert -15.0 <= rho_dot <= 15.0 and weight == w == 1.0
        r, v = position + rho * u, velocity + rho_dot * u + rho * u_dot
        np.testing.assert_allclose(state, np.concatenate([r, v]), rtol=1e-12, atol=1e-9)
        a, e = elements(r, v)
        assert e <= 0.6 + 1e-9
        assert a * (1 - e) >= RE + 300.0 - 1e-6 and a * (1 + e) <= RE + 36000.0 + 1e-6
        # Without angle covariances: 10 km and 0.1 km/s on every axis.
        np.testing.assert_allclose(covariance, np.diag([100.0] * 3 + [0.01] * 3), rtol=1e-15, atol=0)
    # The same samples with the elements of an independent state-to-elements conversion.
    pytest.importorskip("hapsira")  # not in the test extras; it pins an old numpy
    from astropy import units as au
    from hapsira.bodies import Earth
    from hapsira.twobody import Orbit

    _, _, state, _, _ = split_hypothesis(hypotheses[0])
    orbit = Orbit.from_vectors(Earth, state[:3] * au.km, state[3:] * au.km / au.s)
    a, e = elements(state[:3], state[3:], Earth.k.to_value(au.km**3 / au.s**2))
    assert orbit.a.to_value(au.km) == pytest.approx(a, rel=1e-9)
    assert orbit.ecc.value == pytest.approx(e, rel=1e-9, abs=1e-12)


@pytest.mark.parametrize(("kind", "counts"), [("grid", (0, 5)), ("grid", (5, 0)), ("qmc", (0, 0))])
def test_zero_counts_give_no_particles(testing, kind, counts):
    row = fit_row((0.0, 0.0), (7e-5, 0.0), SITE, SITE_V)
    assert testing.admissible_region(row, DEFAULT_BOUNDS, kind, counts, MU) == []


def test_grid_order_and_bounds(testing):
    row = fit_row((0.3, 0.5), (7e-5, 1e-5), SITE, SITE_V)
    bounds = (150.0, 50000.0, 0.99, NAN)
    (low, high), _, _, _ = testing.ar_intervals(row, bounds, MU, [])
    single = testing.admissible_region(row, bounds, "grid", (1, 1), MU)
    lo_rate = testing.ar_intervals(row, bounds, MU, [low])[3][0]
    assert [tuple(p) for p in single] in ([], [(low, lo_rate[0], 1.0)])
    grid = testing.admissible_region(row, bounds, "grid", (40, 30), MU)
    rhos = np.array([p[0] for p in grid])
    assert np.all(np.diff(rhos) >= 0) and len(grid) > 0
    steps = (rhos - low) / ((high - low) / 39)
    np.testing.assert_allclose(steps, np.round(steps), atol=1e-6)
    # A grid of any size stops at the point budget instead of running for hours.
    start = time.perf_counter()
    huge = testing.admissible_region(row, bounds, "grid", (10**9, 10**9), MU)
    assert time.perf_counter() - start < 5.0 and len(huge) <= 100000
    assert testing.admissible_region(row, bounds, "grid", (10**9, 1), MU) is not None


def test_curvature_gate_never_empties_a_region(testing):
    # A fit that measured an angular acceleration no orbit gives: an impossible gate.
    cov = np.diag([1e-12, 1e-14, 1e-16])
    row = fit_row(
        (0.3, 0.5),
        (7e-5, 1e-5),
        SITE,
        SITE_V,
        accelerations=(1.0, -1.0),
        ra_covariance=cov,
        dec_covariance=cov,
        observer_acceleration=(-0.0339, 0.0, 0.0),
    )
    (low, high), narrowed, gate, _ = testing.ar_intervals(row, (150.0, 50000.0, 0.99, 1e-3), MU, [])
    assert gate and tuple(narrowed) == (low, high)  # nothing passes, so the interval is kept
    gated = testing.admissible_region(row, (150.0, 50000.0, 0.99, 1e-3), "qmc", (64, 0), MU)
    plain = testing.admissible_region(row, (150.0, 50000.0, 0.99, NAN), "qmc", (64, 0), MU)
    assert len(gated) == 64 and gated == plain


def numeric_promotion_jacobian(particle, angles, rates, position, velocity):
    def promote(x):
        rho, rho_dot, ra, dec, ra_rate, dec_rate = x
        u, u_dot = line_of_sight(ra, dec, ra_rate, dec_rate)
        return np.concatenate([position + rho * u, velocity + rho_dot * u + rho * u_dot])

    x0 = np.array([particle[0], particle[1], *angles, *rates])
    steps = np.array([1e-3, 1e-6, 1e-8, 1e-8, 1e-10, 1e-10])
    return np.column_stack([(promote(x0 + dx) - promote(x0 - dx)) / (2 * dx[k]) for k, dx in enumerate(np.diag(steps))])


def test_promotion_covariance_is_the_linearised_map(testing):
    position, velocity = np.array([3100.0, -4200.0, 3600.0]), np.array([0.31, 0.22, 0.0])
    angles, rates = (4.0, -0.2), (4e-5, 1.5e-5)
    ra_cov = np.array([[2e-11, 3e-13, 0.0], [3e-13, 4e-14, 0.0], [0.0, 0.0, 0.0]])
    dec_cov = np.array([[1e-11, -1e-13, 0.0], [-1e-13, 3e-14, 0.0], [0.0, 0.0, 0.0]])
    row = fit_row(angles, rates, position, velocity, ra_covariance=ra_cov, dec_covariance=dec_cov)
    particles = [(900.0, -1.0, 1.0), (2500.0, 0.4, 0.5), (7000.0, 2.0, 2.0)]
    sigma_rho, sigma_rate = 6100.0 / math.sqrt(3), 3.0 / math.sqrt(3)
    for rows, (s_rho, s_rate) in [
        (testing.promote_particles(row, particles, 10.0, 0.1), (sigma_rho, sigma_rate)),
        (testing.promote_particles(row, particles[1:2], 10.0, 0.1), (10.0, 0.1)),  # one particle
    ]:
        for particle, h in zip(particles if len(rows) == 3 else particles[1:2], rows, strict=True):
            _, _, _, covariance, weight = split_hypothesis(h)
            assert weight == particle[2]
            j = numeric_promotion_jacobian(particle, angles, rates, position, velocity)
            sigma = np.zeros((6, 6))
            sigma[0, 0], sigma[1, 1] = s_rho**2, s_rate**2
            sigma[np.ix_([2, 4], [2, 4])] = ra_cov[:2, :2]
            sigma[np.ix_([3, 5], [3, 5])] = dec_cov[:2, :2]
            expected = j @ sigma @ j.T
            np.testing.assert_allclose(covariance, expected, rtol=1e-6, atol=1e-9 * np.abs(expected).max())
    # A non-finite angle block falls back to the diagonal defaults.
    bad = fit_row(angles, rates, position, velocity, ra_covariance=ra_cov * NAN, dec_covariance=dec_cov)
    _, _, _, covariance, _ = split_hypothesis(testing.promote_particles(bad, particles[:1], 10.0, 0.1)[0])
    np.testing.assert_allclose(covariance, np.diag([100.0] * 3 + [0.01] * 3), rtol=1e-15, atol=0)


def test_ranging_fits(testing):
    position, velocity = np.array([6000.0, 1000.0, 1500.0]), np.array([-0.07, 0.43, 0.0])
    ra, dec, ra_rate, dec_rate = 0.2, 0.3, 5e-4, -1e-4
    radar = fit_row((ra, dec), (ra_rate, dec_rate), position, velocity, modality="Radar", range_=(1200.0, -2.5))
    (h,) = testing.hypothesize(radar, DEFAULT_BOUNDS, "qmc", (64, 0), MU)
    _, _, state, covariance, weight = split_hypothesis(h)
    u, u_dot = line_of_sight(ra, dec, ra_rate, dec_rate)
    np.testing.assert_allclose(state[:3], position + 1200.0 * u, rtol=1e-14)
    np.testing.assert_allclose(state[3:], velocity - 2.5 * u + 1200.0 * u_dot, rtol=1e-13)
    np.testing.assert_allclose(covariance, np.diag([100.0] * 3 + [0.01] * 3), rtol=1e-15, atol=0)
    assert weight == 1.0
    # No observer velocity: no hypothesis at all, not an admissible-region cloud.
    assert (
        testing.hypothesize(
            fit_row((ra, dec), (ra_rate, dec_rate), position, None, modality="Radar", range_=(1200.0, -2.5)),
            DEFAULT_BOUNDS,
            "qmc",
            (64, 0),
            MU,
        )
        == []
    )
    # A frame that inertial covariances refuse gives no hypothesis either.
    itrf = fit_row(
        (ra, dec), (ra_rate, dec_rate), position, velocity, modality="Bistatic", range_=(1200.0, -2.5), frame="ITRF"
    )
    assert testing.hypothesize(itrf, DEFAULT_BOUNDS, "qmc", (64, 0), MU) == []
    # A radar fit without a range goes through the admissible region.
    assert (
        len(
            testing.hypothesize(
                fit_row((ra, dec), (7e-5, 0.0), position, velocity, modality="Radar"),
                DEFAULT_BOUNDS,
                "qmc",
                (16, 0),
                MU,
            )
        )
        == 16
    )


def test_orbit_plane_spread(testing):
    rng = np.random.default_rng(4)
    rows, normals = [], []
    for _ in range(20):
        r, v = rng.normal(size=3) * 7000.0, rng.normal(size=3)
        rows.append(hypothesis_row([*r, *v]))
        normals.append(np.cross(r, v) / np.linalg.norm(np.cross(r, v)))
    rows.append(hypothesis_row([7000.0, 0.0, 0.0, NAN, NAN, NAN]))  # no velocity: skipped
    rows.append(hypothesis_row([7000.0, 0.0, 0.0, 1.0, 0.0, 0.0]))  # degenerate plane: skipped
    mean, spread = testing.orbit_plane_spread(rows)
    expected = np.sum(normals, axis=0)
    expected /= np.linalg.norm(expected)
    np.testing.assert_allclose(mean, expected, rtol=1e-12, atol=1e-14)
    assert spread == pytest.approx(max(math.acos(min(1.0, n @ expected)) for n in normals), rel=1e-12)
    assert testing.orbit_plane_spread(rows[-2:]) is None
    opposite = [hypothesis_row([7000.0, 0, 0, 0, 7.5, 0]), hypothesis_row([7000.0, 0, 0, 0, -7.5, 0])]
    assert testing.orbit_plane_spread(opposite) is None


@pytest.fixture(scope="module")
def night_fits():
    from norvane.elements import Tracklet
    from norvane.enums import TrackletModality

    night = tt.simulate_night(seed=48, objects=60, sites=8, hours=3.0, bursts_per_object=3.0)
    by_id = {o.id: o for o in night.observations}
    out = []
    for obj, site, ids in night.bursts:
        tracklet = Tracklet(f"site{site:02d}", [by_id[i] for i in ids], TrackletModality.OpticalAngles)
        fit = tracklet.fit()
        if fit is not None:
            out.append((night, obj, site, fit))
    return out


def test_truth_lies_in_the_region_of_simulated_fits(testing, night_fits):
    """The fixture's observations carry no observer velocity, so each fit's row is given the site's
    velocity and acceleration (central differences of its TEME track), as a fit of observations
    with full observer states carries them; that also turns the curvature gate on."""
    assert len(night_fits) >= 100
    admissible = {0: [], 1: [], 2: []}  # per regime: LEO, MEO, GEO
    for night, obj, site, fit in night_fits:
        ns = (fit.epoch.days - tt.START_MJD) * tt.NANOSECONDS_PER_DAY + fit.epoch.nanoseconds
        steps = (ns - 10**10, ns, ns + 10**10)
        s0, s1, s2 = (tt.site_teme(night.sites[site], [t])[:, 0] for t in steps)
        row = row_of_fit(fit)
        row[12:15] = (s2 - s0) / 20.0
        row[36:39] = (s2 - 2.0 * s1 + s0) / 100.0
        half = 500_000_000  # 0.5 s
        rel = [
            tt.object_teme(night.satellites[obj], [t])[:, 0] - tt.site_teme(night.sites[site], [t])[:, 0]
            for t in (ns - half, ns, ns + half)
        ]
        rho = float(np.linalg.norm(rel[1]))
        rho_dot = float(np.linalg.norm(rel[2]) - np.linalg.norm(rel[0]))
        (low, high), _, gate, (rates,) = testing.ar_intervals(row, DEFAULT_BOUNDS, MU, [rho])
        assert gate
        assert low <= rho <= high and rates[0] <= rho_dot <= rates[1]
        ((ok, _),) = testing.ar_admissible(row, DEFAULT_BOUNDS, MU, [(rho, rho_dot)])
        admissible[obj % 3].append(ok)
        assert len(testing.admissible_region(row, DEFAULT_BOUNDS, "qmc", (32, 0), MU)) == 32
    # Two-minute low-orbit arcs bend beyond the quadratic the fits use, and their fitted angular
    # accelerations sit several of their own sigmas off the truth, so only the higher regimes
    # carry the 99% claim.
    higher = admissible[1] + admissible[2]
    assert sum(higher) >= 0.99 * len(higher) and len(higher) >= 60
