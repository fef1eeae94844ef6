"""The numerical pieces of tracklet fitting against independent numpy and astropy code: the
great-circle motion fit (pole, unwrapped along-track polynomial, robust scales, leverage), the
weighted polynomial, the straight line and the haversine angle; and the fit covariances judged
against the truth of a simulated night."""

import math

import numpy as np
import pytest
from astropy.coordinates import angular_separation

from norvane.elements import Tracklet
from norvane.enums import TrackletFormation
from norvane.estimation import TrackletFormationConfig
from support import tracklet_truth as truth


@pytest.fixture(scope="module")
def testing(testing_module):
    return testing_module


def unit(ra, dec):
    return np.stack([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)], axis=-1)


def numpy_great_circle(t, ra, dec, floor):
    u = unit(ra, dec)
    n = np.sum(np.cross(u[:-1], u[1:]), axis=0)
    pole = n / np.linalg.norm(n)
    v = u[-1] - (u[-1] @ pole) * pole
    e1 = v / np.linalg.norm(v)
    e2 = np.cross(pole, e1)
    tau = (t - t[-1]) / 60.0
    lam = np.unwrap(np.arctan2(u @ e2, u @ e1))
    cross = np.arcsin(np.clip(u @ pole, -1, 1))
    deg = 2 if len(np.unique(tau)) >= 4 else 1
    coef = np.polyfit(tau, lam, deg)[::-1]
    residual = np.abs(lam - np.polyval(coef[::-1], tau))
    upper_median = lambda x: np.sort(x)[len(x) // 2]  # noqa: E731
    sigma_along = max(1.4826 * upper_median(residual), floor)
    sigma_cross = max(1.4826 * upper_median(np.abs(cross)), floor)
    design = np.vander(tau, deg + 1, increasing=True)
    return pole, coef, sigma_along, sigma_cross, lam[-1], np.max(np.abs(lam - lam[-1])), design


@pytest.mark.parametrize("n, ra0", [(3, 1.0), (8, 6.27), (25, 3.0)])
def test_great_circle_fit_matches_numpy(n, ra0, testing):
    rng = np.random.default_rng(n)
    t = np.cumsum(rng.uniform(4.0, 9.0, n))
    ra = np.mod(ra0 + 3e-3 * (t - t[0]) / 60 + rng.normal(0, 5e-6, n), 2 * math.pi)
    dec = 0.4 - 1e-3 * (t - t[0]) / 60 + 2e-7 * (t - t[0]) ** 2 / 3600 + rng.normal(0, 5e-6, n)
    floor = truth.ARCSECOND
    taus = [-1.0, 0.0, 0.5]
    pole, coefficients, count, sigma_along, sigma_cross, newest, spread, leverages = testing.great_circle_fit(
        list(t), list(ra), list(dec), [floor] * n, taus
    )
    ref_pole, ref_coef, ref_along, ref_cross, ref_newest, ref_spread, design = numpy_great_circle(t, ra, dec, floor)
    np.testing.assert_allclose(pole, ref_pole, atol=1e-12)
    assert count == len(ref_coef)
    np.testing.assert_allclose(coefficients[:count], ref_coef, rtol=1e-8, atol=1e-12)
    assert sigma_along == pytest.approx(ref_along, rel=1e-6, abs=1e-13)
    assert sigma_cross == pytest.approx(ref_cross, rel=1e-6, abs=1e-13)
    assert newest == pytest.approx(ref_newest, abs=1e-12) and spread == pytest.approx(ref_spread, abs=1e-12)
    # The leverage of a prediction is the hat-matrix diagonal of the unweighted regression.
    gram_inverse = np.linalg.inv(design.T @ design)
    for tau, leverage in zip(taus, leverages):
        x = np.array([1.0, tau, tau * tau])[:count]
        assert leverage == pytest.approx(x @ gram_inverse @ x, rel=1e-12, abs=1e-15)
    hat = design @ gram_inverse @ design.T
    *_, in_sample = testing.great_circle_fit(list(t), list(ra), list(dec), [floor] * n, list((t - t[-1]) / 60.0))
    np.testing.assert_allclose(in_sample, np.diag(hat), rtol=1e-12)


def test_great_circle_fit_refuses_degenerate_data(testing):
    assert testing.great_circle_fit([0.0], [1.0], [0.1], [1e-6], []) is None
    assert testing.great_circle_fit([0.0, 0.0], [1.0, 1.1], [0.1, 0.1], [1e-6] * 2, []) is None
    assert testing.great_circle_fit([0.0, 5.0], [1.0, 1.0], [0.1, 0.1], [1e-6] * 2, []) is None  # no pole


@pytest.mark.parametrize("times", [(0.0, 1e-7, 60.0, 60.0 + 1e-7), (0.0, 1e-6, 30.0, 30.0 + 1e-6, 30.0 + 2e-6)])
def test_great_circle_fit_of_two_clusters_of_times_is_a_line(times, testing):
    # Four distinct times in two clusters a microsecond wide leave the quadratic's third pivot at
    # rounding size: a curvature drawn from the noise, not a quadratic.
    rng = np.random.default_rng(len(times))
    t = np.array(times)
    for _ in range(20):
        ra, dec = 1.0 + 1e-4 * t + rng.normal(0, 5e-6, len(t)), 0.3 + rng.normal(0, 5e-6, len(t))
        _, coefficients, count, *_ = testing.great_circle_fit(list(t), list(ra), list(dec), [5e-6] * len(t), [])
        assert count == 2 and coefficients[2] == 0.0
        assert abs(coefficients[1]) / 60.0 == pytest.approx(1e-4 * math.cos(0.3), rel=0.02)


@pytest.mark.parametrize("n", [2, 3, 4, 11])
def test_weighted_polynomial_matches_numpy(n, testing):
    rng = np.random.default_rng(n)
    t = np.sort(rng.uniform(0, 100, n))
    y = 0.3 + 1e-3 * t + 1e-6 * t**2 + rng.normal(0, 1e-5, n)
    sigma = rng.uniform(0.5e-5, 2e-5, n)
    c, h = (t[0] + t[-1]) / 2, (t[-1] - t[0]) / 2
    count, coefficients, covariance = testing.weighted_polynomial(list(t), list(y), list(sigma), c, h)
    deg = 2 if n >= 3 else 1
    s = (t - c) / h
    coef, cov = np.polyfit(s, y, deg, w=1 / sigma, cov="unscaled") if n > deg + 1 else (np.polyfit(s, y, deg), None)
    assert count == deg + 1
    np.testing.assert_allclose(coefficients[:count], coef[::-1], rtol=1e-10, atol=1e-13)
    if n == deg + 1:
        assert covariance is None
    else:
        chi2 = np.sum(((y - np.polyval(coef, s)) / sigma) ** 2)
        cov = cov[::-1, ::-1] * max(chi2 / (n - deg - 1), 1.0)
        if deg == 2 and n >= 4:
            change = np.polyfit(s, y - np.polyval(coef, s), 3, w=1 / sigma)[::-1][:3]
            cov = cov + np.diag(change**2)
        np.testing.assert_allclose(np.array(covariance)[:count, :count], cov, rtol=1e-9, atol=1e-12 * np.abs(cov).max())
    assert testing.weighted_polynomial([0.0, 1.0], [1.0, math.nan], [1.0, 1.0], 0.5, 0.5) is None
    assert testing.weighted_polynomial([0.0, 1.0], [1.0, 2.0], [1.0, 0.0], 0.5, 0.5) is None
    assert testing.weighted_polynomial([0.0, 1.0], [1.0, 2.0], [1.0, 1.0], 0.5, 0.0) is None


def test_straight_line_matches_numpy_and_its_edge_cases(testing):
    rng = np.random.default_rng(3)
    x, y = rng.uniform(-5, 5, 30), rng.uniform(-5, 5, 30)
    intercept, slope = testing.straight_line(list(x), list(y))
    ref_slope, ref_intercept = np.polyfit(x, y, 1)
    assert intercept == pytest.approx(ref_intercept, rel=1e-12) and slope == pytest.approx(ref_slope, rel=1e-12)
    assert testing.straight_line([0.0, 1.0], [1.0, 3.0]) == (1.0, 2.0)
    assert testing.straight_line([1.0], [1.0]) is None
    assert testing.straight_line([2.0, 2.0, 2.0], [1.0, 5.0, 9.0]) is None
    assert testing.straight_line([1.0, 2.0, 3.0], [4.0, 4.0, 4.0]) == (4.0, 0.0)
    nan_line = testing.straight_line([math.inf, 1.0], [1.0, 2.0])
    assert nan_line is not None and all(math.isnan(v) for v in nan_line)


def test_haversine_matches_astropy(testing):
    rng = np.random.default_rng(5)
    for _ in range(200):
        ra1, ra2 = rng.uniform(0, 2 * math.pi, 2)
        dec1, dec2 = rng.uniform(-1.5, 1.5, 2)
        scale = 10 ** rng.uniform(-8, 0)
        ra2, dec2 = ra1 + scale * (ra2 - ra1), dec1 + scale * (dec2 - dec1)
        assert testing.haversine_angle(ra1, dec1, ra2, dec2) == pytest.approx(
            float(angular_separation(ra1, dec1, ra2, dec2)), rel=1e-9, abs=1e-12
        )


def test_fit_covariances_are_consistent_with_the_truth():
    night = truth.simulate_night(seed=11, objects=200, sites=16, hours=8.0)
    report = Tracklet.get_formation_report(
        night.observations, config=TrackletFormationConfig(TrackletFormation.regime_cascade(), min_obs_in_track=4)
    )
    tracklets = report.tracklets
    fits = Tracklet.fit_list(tracklets)
    assert len(fits) == len(tracklets) >= 1700
    site_of = {}
    for k, j, ids in night.bursts:
        for i in ids:
            site_of[i] = j
    nees = []
    for tracklet, fit in zip(tracklets, fits):
        first = tracklet.observations[0]
        ns = night.epochs_ns[first.id] + round((fit.epoch - first.epoch).in_seconds() * 1e9)
        ra, dec = truth.truth_angles(night, night.truth[first.id], site_of[first.id], ns)
        d_ra = math.remainder(fit.right_ascension - ra, 2 * math.pi)
        d_dec = fit.declination - dec
        nees.append(
            0.5 * (d_ra**2 / fit.right_ascension_covariance[0][0] + d_dec**2 / fit.declination_covariance[0][0])
        )
    mean = float(np.mean(nees))
    print(f"normalised squared error over {len(nees)} tracklets: {mean:.3f}")
    assert 0.25 <= mean <= 1.25
