"""An independent extended-theory element-set fit: scipy least_squares over the fields of a type-4
set (mean motion, eccentricity and argument of perigee, inclination, node, mean anomaly, ballistic
term and area-to-mass ratio), each trial written as two lines, read back and flown by norvane's
SGP4-XP, against the same geocentric observations and weights as the fits under test
(support.tle_fit_reference). The set is only ever flown from its lines, so what it reaches is what
a caller holding the written set gets.

The fields are rounded as the lines write them (angles to 1e-4 degree, eccentricity to 1e-7, the
force terms to five digits), so the Jacobian is taken by forward differences with steps well above
those quanta rather than by scipy's own steps."""

import math

import numpy as np
from scipy.optimize import least_squares

from norvane.bodies import Satellite
from norvane.elements import TLE
from norvane.enums import ReferenceFrame
from support import tle_fit_reference as ref
from support.sgp4_cases import with_checksum

# The fitted vector: n [rev/day], e cos w, e sin w, i, node, M + w [degrees], ballistic term and
# agom [m²/kg]; the eccentricity vector keeps a near-circular orbit's fit smooth. Forward-difference
# steps of the first six in those units.
STEPS = np.array([1e-6, 2e-5, 2e-5, 2e-3, 2e-3, 2e-3])
RELATIVE_FORCE_STEP = 0.02
MIN_FORCE_STEP = 1e-5


def exponent_field(value):
    """The eight columns of a TLE exponent field (" 50000-2" is 0.5e-2); 0 for nothing."""
    if value == 0.0:
        return " 00000-0"
    sign = "-" if value < 0 else " "
    value = abs(value)
    exponent = math.floor(math.log10(value)) + 1
    mantissa = round(value / 10.0**exponent * 1e5)
    if mantissa >= 100000:
        mantissa, exponent = 10000, exponent + 1
    if not -9 <= exponent <= 9:
        raise ValueError(f"{value} has no exponent field")
    return f"{sign}{mantissa:05d}{exponent:+d}"


def lines(x, epoch_field, number=99001):
    """The two lines of an extended-theory set of the fitted vector x, epoch_field the 14 columns
    "YYDDD.DDDDDDDD"."""
    n, af, ag, i, node, longitude, b_term, agom = x
    e = min(math.hypot(af, ag), 0.9999999)
    argp = math.degrees(math.atan2(ag, af))
    m = longitude - argp
    line1 = with_checksum(
        f"1 {number:05d}U 17001A   {epoch_field}  .00000000 {exponent_field(agom)} {exponent_field(b_term)} 4  9990"
    )
    line2 = with_checksum(
        f"2 {number:05d} {i:8.4f} {node % 360.0:8.4f} {round(e * 1e7):07d} "
        f"{argp % 360.0:8.4f} {m % 360.0:8.4f} {n:11.8f}    10"
    )
    return line1, line2


def vector_of(tle, b_term=None, agom=None):
    """The fitted vector of a norvane set (its own force terms unless given)."""
    w = tle.argument_of_perigee
    return np.array(
        [
            tle.mean_motion,
            tle.eccentricity * math.cos(w),
            tle.eccentricity * math.sin(w),
            math.degrees(tle.inclination),
            math.degrees(tle.raan),
            math.degrees(tle.mean_anomaly + w),
            tle.b_term if b_term is None else b_term,
            (tle.agom or 0.0) if agom is None else agom,
        ]
    )


def flown(x, epoch_field, epochs):
    """Positions and velocities [km, km/s] of the written set at the epochs, or None where it fails."""
    try:
        satellite = Satellite.from_tle(TLE(*lines(x, epoch_field)))
        states = [satellite.get_state_at_epoch(t, ReferenceFrame.TEME) for t in epochs]
    except (ValueError, RuntimeError):
        return None
    r = np.array([tuple(s.position) for s in states])
    v = np.array([tuple(s.velocity) for s in states])
    if not (np.all(np.isfinite(r)) and np.all(np.isfinite(v))):
        return None
    return r, v


def weighted_residuals(x, epoch_field, epochs, observed):
    state = flown(x, epoch_field, epochs)
    if state is None:
        return np.full(observed.size, 1e6)
    p = ref.predicted(*state)
    d_ra = np.remainder(observed[:, 0] - p[:, 0] + math.pi, 2.0 * math.pi) - math.pi
    return np.concatenate(
        [
            d_ra * np.abs(np.cos(observed[:, 1])) / ref.ANGULAR_NOISE,
            (observed[:, 1] - p[:, 1]) / ref.ANGULAR_NOISE,
            (observed[:, 2] - p[:, 2]) / ref.RANGE_NOISE,
            (observed[:, 3] - p[:, 3]) / ref.RANGE_RATE_NOISE,
        ]
    )


def worst_miss(x, epoch_field, epochs, positions):
    """The largest distance [km] of the written set from the sample positions (inf when it fails)."""
    state = flown(x, epoch_field, epochs)
    if state is None:
        return math.inf
    return float(np.linalg.norm(state[0] - np.asarray(positions), axis=1).max())


def forward_differences(residuals, x):
    """The Jacobian of `residuals` at x by forward differences: the element steps of STEPS, and a
    relative step (with a floor) for the two force terms."""
    base = residuals(x)
    columns = []
    for k in range(len(x)):
        h = STEPS[k] if k < 6 else max(RELATIVE_FORCE_STEP * abs(x[k]), MIN_FORCE_STEP)
        y = x.copy()
        y[k] += h
        columns.append((residuals(y) - base) / h)
    return np.column_stack(columns)


def fit(x0, epoch_field, epochs, observed, max_nfev=60):
    """The least-squares vector over the observations at `epochs`, started from x0; the force
    terms are kept at zero or above."""
    lower = np.array([0.0, -1.0, -1.0, 0.0, -np.inf, -np.inf, 0.0, 0.0])
    upper = np.array([np.inf, 1.0, 1.0, 180.0, np.inf, np.inf, np.inf, np.inf])
    x0 = np.clip(np.asarray(x0, dtype=float), lower, upper)

    def residuals(x):
        return weighted_residuals(x, epoch_field, epochs, observed)

    result = least_squares(
        residuals,
        x0,
        jac=lambda x: forward_differences(residuals, x),
        bounds=(lower, upper),
        method="trf",
        x_scale="jac",
        max_nfev=max_nfev,
    )
    return result.x


def fit_over_widening_arcs(x0, epoch_field, epochs, observed, arcs=(52, 155)):
    """`fit` of the last samples of each arc in turn, then of them all (see tle_fit_reference)."""
    x = np.asarray(x0, dtype=float)
    for count in (*arcs, len(observed)):
        x = fit(x, epoch_field, epochs[-count:], observed[-count:])
    return x


def fit_least_worst(x0, epoch_field, epochs, positions, powers=(4, 8, 16), max_nfev=200):
    """A set that passes as near as it can to the samples it misses most: from x0 (a least-squares
    vector), scipy minimises the sum of each sample's position distance raised to each of `powers`
    in turn, the last near the largest distance alone. Slow (minutes): the tests hold its figures."""
    positions = np.asarray(positions)
    lower = np.array([0.0, -1.0, -1.0, 0.0, -np.inf, -np.inf, 0.0, 0.0])
    upper = np.array([np.inf, 1.0, 1.0, 180.0, np.inf, np.inf, np.inf, np.inf])
    x = np.clip(np.asarray(x0, dtype=float), lower, upper)
    for power in powers:

        def residuals(y, power=power):
            state = flown(y, epoch_field, epochs)
            if state is None:
                return np.full(len(epochs), 1e6)
            return (np.linalg.norm(state[0] - positions, axis=1) / 10.0) ** (power / 2)

        x = least_squares(
            residuals,
            x,
            jac=lambda y, residuals=residuals: forward_differences(residuals, y),
            bounds=(lower, upper),
            method="trf",
            x_scale="jac",
            max_nfev=max_nfev,
        ).x
    return x
