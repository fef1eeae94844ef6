"""The unscented transform and the white-noise process model against filterpy."""

import numpy as np
import pytest

from norvane.estimation import ProcessNoise

filterpy_kalman = pytest.importorskip("filterpy.kalman")
filterpy_discretization = pytest.importorskip("filterpy.common")

# An equinoctial state [a, af, ag, chi, psi, L] then drag and SRP coefficients.
MEAN = np.array([7000.0, 0.012, -0.004, 0.3, -0.2, 1.1, 0.02, 1.3])
SIGMAS = np.array([2.0, 1e-4, 2e-4, 1e-4, 3e-4, 1e-3, 5e-3, 0.05])


def correlated_covariance(n):
    """A full, well-conditioned covariance: every Cholesky column enters every element."""
    rng = np.random.default_rng(n)
    a = rng.normal(size=(n, n))
    c = a @ a.T + n * np.eye(n)
    d = np.sqrt(np.diag(c))
    correlation = c / np.outer(d, d)
    return correlation * np.outer(SIGMAS[:n], SIGMAS[:n])


@pytest.mark.parametrize("n", [6, 7, 8])
@pytest.mark.parametrize(("alpha", "beta", "kappa"), [(1e-3, 2.0, 0.0), (0.5, 2.0, 1.0), (1.0, 0.0, -3.0)])
def test_sigma_points_and_weights_match_merwe_scaled_points(testing_module, n, alpha, beta, kappa):
    x = MEAN[:n]
    p = correlated_covariance(n)
    points, wm, wc = testing_module.sigma_points(list(x), p.tolist(), alpha, beta, kappa)
    reference = filterpy_kalman.MerweScaledSigmaPoints(n, alpha=alpha, beta=beta, kappa=kappa)
    expected = reference.sigma_points(x, p)
    assert np.shape(points) == expected.shape == (2 * n + 1, n)
    # Both factor P as L L^T: filterpy's rows of the upper factor are our lower factor's columns.
    np.testing.assert_allclose(points, expected, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(wm, reference.Wm, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(wc, reference.Wc, rtol=1e-12, atol=1e-12)
    # The spread really moves the points: a swapped or transposed factor would not pass above.
    assert np.abs(np.asarray(points)[1:] - x).max() > 1e-6


@pytest.mark.parametrize(
    ("preset", "extra"),
    [
        (ProcessNoise.default_cartesian, []),
        (ProcessNoise.default_cartesian_with_drag, [1e-8]),
        (ProcessNoise.default_cartesian_with_drag_srp, [1e-8, 1e-8]),
    ],
)
@pytest.mark.parametrize("dt", [60.0, 600.0, -3600.0, 1e-3])
def test_cartesian_presets_match_continuous_white_noise_per_axis(preset, extra, dt):
    q = np.array(preset().get_discrete_q(dt))
    n = 6 + len(extra)
    assert q.shape == (n, n)
    axis = filterpy_discretization.Q_continuous_white_noise(dim=2, dt=abs(dt), spectral_density=1e-15)
    expected = np.zeros((n, n))
    for i in range(3):
        index = np.ix_([i, i + 3], [i, i + 3])
        expected[index] = axis
    for k, density in enumerate(extra):
        expected[6 + k, 6 + k] = density * abs(dt)
    np.testing.assert_allclose(q, expected, rtol=1e-15, atol=0.0)
