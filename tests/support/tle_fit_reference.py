"""An independent element-set fit: scipy least_squares driving python-sgp4 (AFSPC mode, WGS-72)
over geocentric observations, with the measurement model the fits under test use (angles of the
light-time-retarded position, geometric range and range rate) and their weights (1/sigma, the
right-ascension sigma divided by cos(declination))."""

import math

import numpy as np
from scipy.optimize import least_squares
from sgp4.api import WGS72, Satrec

from support.equinoctial import rv_to_coe

C = 299792.458  # km/s
WGS72_MU = 398600.8
# The drag term a fit starts from when nothing gives one: 0.01 m²/kg as B* [1/Earth radii].
SEED_B_STAR = 0.01 / 12.741621
ANGULAR_NOISE, RANGE_NOISE, RANGE_RATE_NOISE = 8.726646259971648e-06, 0.1, 0.001
RAD_PER_MIN_PER_REV_PER_DAY = 2.0 * math.pi / 1440.0
NS_PER_DAY = 86_400_000_000_000


def julian_dates(epochs):
    """(whole, fraction) Julian dates of stored epochs, without losing the nanoseconds."""
    jd = np.array([e.days + 2400000.5 for e in epochs])
    fr = np.array([e.nanoseconds / NS_PER_DAY for e in epochs])
    return jd, fr


def ds50(epoch):
    return (epoch.days - 33281) + epoch.nanoseconds / NS_PER_DAY


def satrec(params, epoch_ds50):
    """A python-sgp4 record of (n [rad/min], e, i, node, argp, M, B*) at the epoch."""
    n, e, i, node, argp, m, bstar = params
    sat = Satrec()
    sat.sgp4init(WGS72, "a", 1, epoch_ds50, bstar, 0.0, 0.0, e, argp, i, m, n, node)
    return sat


def params_of(tle):
    """The record parameters of a norvane element set's own fields (no line rounding)."""
    return np.array(
        [
            tle.mean_motion * RAD_PER_MIN_PER_REV_PER_DAY,
            tle.eccentricity,
            tle.inclination,
            tle.raan,
            tle.argument_of_perigee,
            tle.mean_anomaly,
            tle.b_star,
        ]
    )


def positions(params, epoch_ds50, jd, fr):
    error, r, _ = satrec(params, epoch_ds50).sgp4_array(jd, fr)
    return r, error


def geocentric_observations(r, v):
    """Noiseless (RA, Dec, range, range rate) rows of states seen from the Earth's centre, as the
    measurement model predicts them (angles of the light-time-retarded position)."""
    return predicted(np.asarray(r), np.asarray(v))


def predicted(r, v):
    """Angles of the retarded position (|r - v tau| = c tau), geometric range and range rate."""
    rv = np.einsum("ij,ij->i", r, v)
    rr = np.einsum("ij,ij->i", r, r)
    vv = np.einsum("ij,ij->i", v, v)
    tau = (-rv + np.sqrt(rv * rv + (C * C - vv) * rr)) / (C * C - vv)
    seen = r - v * tau[:, None]
    rng = np.sqrt(rr)
    ra = np.arctan2(seen[:, 1], seen[:, 0])
    dec = np.arctan2(seen[:, 2], np.hypot(seen[:, 0], seen[:, 1]))
    return np.column_stack([ra, dec, rng, rv / rng])


def weighted_residuals(params, epoch_ds50, jd, fr, observed):
    error, r, v = satrec(params, epoch_ds50).sgp4_array(jd, fr)
    if np.any(error):
        return np.full(observed.size, 1e6)
    p = predicted(np.asarray(r), np.asarray(v))
    d_ra = np.remainder(observed[:, 0] - p[:, 0] + math.pi, 2.0 * math.pi) - math.pi
    return np.concatenate(
        [
            d_ra * np.abs(np.cos(observed[:, 1])) / ANGULAR_NOISE,
            (observed[:, 1] - p[:, 1]) / ANGULAR_NOISE,
            (observed[:, 2] - p[:, 2]) / RANGE_NOISE,
            (observed[:, 3] - p[:, 3]) / RANGE_RATE_NOISE,
        ]
    )


def fit(x0, epoch_ds50, jd, fr, observed, fit_drag=True):
    """The least-squares parameters, started from x0 (B* held at x0's without fit_drag)."""
    x0 = np.asarray(x0, dtype=float)
    free = slice(None) if fit_drag else slice(0, 6)

    def residuals(x):
        params = x0.copy()
        params[free] = x
        return weighted_residuals(params, epoch_ds50, jd, fr, observed)

    result = least_squares(residuals, x0[free], method="lm", x_scale="jac", xtol=1e-12, ftol=1e-12, gtol=1e-12)
    params = x0.copy()
    params[free] = result.x
    return params


def osculating_seed(r, v):
    """Record parameters of an osculating state read as mean elements (WGS-72), with the seed drag
    term: where a fit of the window starts."""
    a, e, i, node, argp, m = rv_to_coe(r, v, WGS72_MU)
    return np.array([math.sqrt(WGS72_MU / a**3) * 60.0, e, i, node, argp, m, SEED_B_STAR])


def fit_over_widening_arcs(x0, epoch_ds50, jd, fr, observed, arcs=(52, 155)):
    """`fit` of the last samples of each arc in turn (the observations end at the epoch), each from
    the previous arc's parameters, then of all of them: a fit of a long window whose along-track
    phase the seed gets wrong by much of a turn."""
    x = np.asarray(x0, dtype=float)
    for count in (*arcs, len(observed)):
        x = fit(x, epoch_ds50, jd[-count:].copy(), fr[-count:].copy(), observed[-count:])
    return x
