"""The consistency factor of the median absolute deviation, against scipy."""

import math

from scipy.stats import median_abs_deviation, norm

from norvane.constants import MAD_TO_SIGMA


def test_mad_to_sigma_is_the_normal_consistency_factor():
    expected = 1.0 / norm.ppf(0.75)
    assert abs(MAD_TO_SIGMA - expected) <= math.ulp(expected)
    # scipy's "normal" scale divides by the same quantile.
    data = [1.0, 2.0, 3.0, 10.0]
    assert median_abs_deviation(data) * MAD_TO_SIGMA == median_abs_deviation(data, scale="normal") or math.isclose(
        median_abs_deviation(data) * MAD_TO_SIGMA, median_abs_deviation(data, scale="normal"), rel_tol=2e-16
    )
