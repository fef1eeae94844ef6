"""Covariances as orbit determination gives them: positive definite 6x6 matrices in random axes
whose eigenvalues run from about 1e-2 down to about 1e-12, so rounding any entry to a few
digits can leave a negative eigenvalue."""

import numpy as np

# The keywords of the 21 entries, as the orbit messages name them.
COVARIANCE_KEYWORDS = [
    "CX_X", "CY_X", "CY_Y", "CZ_X", "CZ_Y", "CZ_Z",
    "CX_DOT_X", "CX_DOT_Y", "CX_DOT_Z", "CX_DOT_X_DOT",
    "CY_DOT_X", "CY_DOT_Y", "CY_DOT_Z", "CY_DOT_X_DOT", "CY_DOT_Y_DOT",
    "CZ_DOT_X", "CZ_DOT_Y", "CZ_DOT_Z", "CZ_DOT_X_DOT", "CZ_DOT_Y_DOT", "CZ_DOT_Z_DOT",
]  # fmt: skip

# The 21 (row, column) entries of the lower triangle in message order: CX_X, CY_X, CY_Y, ...
LOWER_TRIANGLE = [(i, j) for i in range(6) for j in range(i + 1)]


def realistic_covariances(count, seed):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        q, _ = np.linalg.qr(rng.standard_normal((6, 6)))
        eigenvalues = np.logspace(-2, -12, 6) * rng.uniform(0.5, 2.0, 6)
        c = q @ np.diag(eigenvalues) @ q.T
        out.append((c + c.T) / 2.0)
    return out


def covariance_lines(keywords, c):
    """'KEY = value' lines of the lower triangle, each value with every digit."""
    return [f"{key} = {float(c[i][j])!r}" for key, (i, j) in zip(keywords, LOWER_TRIANGLE)]
