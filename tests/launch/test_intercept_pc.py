"""Intercept probability refinement: Foster against a direct integration of the projected
Gaussian over the disc, Monte Carlo against Foster, and the checks."""

import math

import numpy as np
import pytest

from norvane import _norvane as nv
from support import launch as L

ev = nv.events
M = nv.enums.LaunchInterceptMode


@pytest.fixture(scope="module")
def screened():
    rows = L.small_catalogue()
    catalogue = L.constellation(rows)
    report = ev.screen_launch_intercepts(
        L.two_stage_vehicle(), L.pad(), L.epoch(), 3 * 3600.0, [M.DirectAscent], ev.LaunchScreenConfig(), catalogue
    )
    assert len(report) >= 3
    return rows, catalogue, report


def _disc_probability(covariance, relative_velocity, radius):
    from scipy.integrate import dblquad

    w = relative_velocity / np.linalg.norm(relative_velocity)
    helper = np.array([1.0, 0.0, 0.0]) if abs(w[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
    x = np.cross(w, helper)
    x /= np.linalg.norm(x)
    y = np.cross(w, x)
    basis = np.array([x, y])
    c2 = basis @ covariance @ basis.T
    inverse, det = np.linalg.inv(c2), np.linalg.det(c2)

    def density(r, theta):
        p = np.array([r * math.cos(theta), r * math.sin(theta)])
        return r * math.exp(-0.5 * p @ inverse @ p) / (2 * math.pi * math.sqrt(det))

    return dblquad(density, 0.0, 2 * math.pi, 0.0, radius, epsabs=1e-14, epsrel=1e-11)[0]


def test_foster_pc_is_the_disc_integral_of_the_projected_gaussian(screened):
    from sgp4.api import Satrec

    rows, catalogue, report = screened
    dispersion = ev.LaunchDispersion((1.0, 2.0, 0.5), (0.01, 0.01, 0.01))
    refined = ev.refine_launch_intercept_pc(report, catalogue, ev.PcRefinementConfig(dispersion))
    assert refined.target_ids == report.target_ids and refined.min_delta_vs == report.min_delta_vs
    assert report.pcs == [None] * len(report)
    lines = {key: (l1, l2) for key, l1, l2 in rows}
    velocities = np.array(refined.intercept_velocities).reshape(-1, 3)
    for k, (target, tti, pc) in enumerate(zip(refined.target_ids, refined.times_to_intercept, refined.pcs)):
        _, _, v = Satrec.twoline2rv(*lines[target]).sgp4_tsince(tti / 60.0)
        expected = _disc_probability(np.diag([1.0, 4.0, 0.25]), np.array(v) - velocities[k], 1.0)
        assert pc == pytest.approx(expected, rel=1e-6)
        assert 0.01 < pc < 1.0


def test_monte_carlo_agrees_with_foster(screened):
    _, catalogue, report = screened
    one = report.with_intercepts(report.intercepts[:1])
    foster = ev.refine_launch_intercept_pc(one, catalogue, ev.PcRefinementConfig()).pcs[0]
    settings = ev.MonteCarloPcSettings()
    config = ev.PcRefinementConfig().with_monte_carlo(settings)
    assert config.uses_monte_carlo and not ev.PcRefinementConfig(None).uses_monte_carlo
    sampled = ev.refine_launch_intercept_pc(one, catalogue, config).pcs[0]
    n = settings.samples
    assert abs(sampled - foster) < 4.5 * math.sqrt(foster * (1 - foster) / n)


def test_entries_without_a_velocity_pass_through_and_checks(screened):
    _, catalogue, report = screened
    hand = ev.LaunchIntercept("nobody", M.DirectAscent, 0.0, 1.0, L.epoch(), 1.0)
    mixed = report.with_intercepts(report.intercepts + [hand])
    refined = ev.refine_launch_intercept_pc(mixed, catalogue, ev.PcRefinementConfig())
    assert refined.target_ids[0] == "nobody" and refined.pcs[0] is None and None not in refined.pcs[1:]
    kept = refined.intercepts[1].with_intercept_velocity(nv.elements.CartesianVector(0.0, 0.0, 1.0))
    assert kept.pc == refined.pcs[1]
    for sigmas, text in [((1.0, -1.0, math.nan), "-1"), ((1.0, 1.0, 1.0), "NaN")]:
        config = ev.PcRefinementConfig(ev.LaunchDispersion(sigmas, (0.0, math.nan, 0.0)))
        with pytest.raises(ValueError) as raised:
            ev.refine_launch_intercept_pc(report, nv.bodies.Constellation(), config)
        assert str(raised.value) == f"invalid launch dispersion: dispersion sigma {text} must be finite and >= 0"
    missing = report.with_intercepts([hand.with_intercept_velocity(nv.elements.CartesianVector(0.0, 0.0, 1.0))])
    with pytest.raises(ValueError, match="^report entry target nobody is not in the constellation$"):
        ev.refine_launch_intercept_pc(missing, catalogue, ev.PcRefinementConfig())
    empty = ev.refine_launch_intercept_pc(report.with_intercepts([]), catalogue, ev.PcRefinementConfig())
    assert empty.is_empty() and empty.budget == report.budget
    d = ev.LaunchDispersion.isotropic(0.5, 0.002)
    assert (d.position_sigmas, d.velocity_sigmas) == ((0.5, 0.5, 0.5), (0.002, 0.002, 0.002))
    default = ev.PcRefinementConfig().dispersion
    assert (default.position_sigmas, default.velocity_sigmas) == ((1.0, 1.0, 1.0), (0.01, 0.01, 0.01))
