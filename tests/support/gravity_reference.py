"""An independent spherical-harmonic gravity sum for the tests, in mpmath.

It reads the published fully normalised coefficients from the .gfc files (not the program's
unnormalised tables), evaluates the potential with fully normalised associated Legendre functions
of sin(latitude) by the standard column recursion in degree, and takes the acceleration as the
gradient of that potential by mpmath's high-precision numerical differentiation. Nothing here
shares a formula with the recursion under test.
"""

import pathlib

import mpmath

from support.paths import ROOT

GRAVITY_DATA = pathlib.Path(ROOT) / "data" / "gravity"


def read_normalised(file_name, degree):
    """{(n, m): (C, S)} of the fully normalised field through `degree`."""
    terms = {}
    body = False
    for line in (GRAVITY_DATA / file_name).read_text(encoding="utf-8").splitlines():
        if not body:
            body = line.startswith("end_of_head")
            continue
        fields = line.split()
        if fields and fields[0] == "gfc" and int(fields[1]) <= degree:
            c, s = (mpmath.mpf(f.replace("d", "e")) for f in fields[3:5])
            terms[(int(fields[1]), int(fields[2]))] = (c, s)
    return terms


def normalised_legendre(degree, sin_phi, cos_phi):
    """P[n][m] fully normalised (geodetic: (2 - delta(m, 0))(2n + 1) normalisation)."""
    p = [[mpmath.mpf(0)] * (degree + 1) for _ in range(degree + 1)]
    p[0][0] = mpmath.mpf(1)
    for m in range(1, degree + 1):
        factor = mpmath.sqrt(mpmath.mpf(3)) if m == 1 else mpmath.sqrt(mpmath.mpf(2 * m + 1) / (2 * m))
        p[m][m] = factor * cos_phi * p[m - 1][m - 1]
    for m in range(0, degree):
        p[m + 1][m] = mpmath.sqrt(mpmath.mpf(2 * m + 3)) * sin_phi * p[m][m]
        for n in range(m + 2, degree + 1):
            a = mpmath.sqrt(mpmath.mpf((2 * n - 1) * (2 * n + 1)) / ((n - m) * (n + m)))
            b = mpmath.sqrt(mpmath.mpf((2 * n + 1) * (n + m - 1) * (n - m - 1)) / ((n - m) * (n + m) * (2 * n - 3)))
            p[n][m] = a * sin_phi * p[n - 1][m] - b * p[n - 2][m]
    return p


def potential(terms, degree, mu, radius, x, y, z):
    """Gravity potential (positive, mu/r at leading order) at body-fixed (x, y, z) [km]."""
    r = mpmath.sqrt(x * x + y * y + z * z)
    rho_xy = mpmath.sqrt(x * x + y * y)
    sin_phi, cos_phi = z / r, rho_xy / r
    lam = mpmath.atan2(y, x)
    p = normalised_legendre(degree, sin_phi, cos_phi)
    total = mpmath.mpf(1)
    ratio = radius / r
    for n in range(2, degree + 1):
        inner = mpmath.mpf(0)
        for m in range(n + 1):
            c, s = terms.get((n, m), (0, 0))
            if c or s:
                inner += p[n][m] * (c * mpmath.cos(m * lam) + s * mpmath.sin(m * lam))
        total += ratio**n * inner
    return mu / r * total


def acceleration(terms, degree, mu, radius, body_fixed, dps=40):
    """Body-fixed acceleration [km/s^2] as floats: the gradient of the potential."""
    with mpmath.workdps(dps):
        mu, radius = mpmath.mpf(mu), mpmath.mpf(radius)
        point = [mpmath.mpf(v) for v in body_fixed]

        def v(x, y, z):
            return potential(terms, degree, mu, radius, x, y, z)

        return [float(mpmath.diff(v, point, order)) for order in ((1, 0, 0), (0, 1, 0), (0, 0, 1))]
