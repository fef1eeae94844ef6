"""Tracklets of the simulated night (`support.tracklet_truth`) as the plain rows the grouping
stages' test entries take: per tracklet an id, a sensor id, an angular noise and observation
rows (UTC days, nanoseconds, ra, dec, observer position, observer velocity or NaN). The night's
observations carry no observer velocity; the rows add the site's, as observations with full
observer states would carry it."""

import math

import numpy as np

from support import tracklet_truth as tt

NAN = math.nan
PARTICLES = (64, 0)  # quasi-Monte-Carlo particles per cloud: enough to find the truth, quick to score
# (tag, parameters...) rows of UCTPairScoring, in variant order.
STRATEGIES = {
    "MeasurementSpace": [0, 0.003, 2.5e-5, 1800.0, 1800.0, 0],
    "ElementRangeOverlap": [1, 50.0, 0.01, 0.01, 0.5, 0],
    "BoundaryValueIOD": [2, 0.5, 8, 0, 0, 0],
    "ParticleMahalanobis": [3, 16.0, 0, 0, 0, 0],
    "WeightedParticleMahalanobis": [4, 16.0, 0, 0, 0, 0],
    "GMM": [5, 2, 3.0, 0, 0, 0],
    "JointFitChiSquared": [6, 16.0, 1, 0, 0, 0],
    "MeasurementThenParticle": [7, 0.003, 2.5e-5, 1800.0, 1800.0, 16.0],
}
NO_BLOCKING = [0] + [0.0] * 8


def site_velocity(site, ns):
    """TEME velocity [km/s] of a site by central differences of its track, shape (3, N)."""
    ns = np.asarray(ns, dtype=np.int64)
    return (tt.site_teme(site, ns + 10**9) - tt.site_teme(site, ns - 10**9)) / 2.0


def rows_of(observations, velocities=None):
    """Rows of observations; `velocities` (3, N) supplies the observer velocity they lack."""
    rows = []
    for k, o in enumerate(observations):
        state = o.topocentric_state
        epoch, origin = state.epoch, state.origin_state
        v = origin.velocity
        velocity = (NAN, NAN, NAN) if v is None else (v.x, v.y, v.z)
        if velocities is not None:
            velocity = tuple(float(x) for x in velocities[:, k])
        p = origin.position
        rows.append(
            [
                float(epoch.days),
                float(epoch.nanoseconds),
                state.elements.right_ascension,
                state.elements.declination,
                p.x,
                p.y,
                p.z,
                *velocity,
            ]
        )
    return rows


def burst_rows(sat, site, start_ns, count, cadence, rng, noise=tt.ARCSECOND):
    """Rows of a simulated burst of one object from one site."""
    ns = start_ns + np.round(np.arange(count) * cadence * 1e9).astype(np.int64)
    positions = tt.site_teme(site, ns)
    ra, dec = tt.angles_of(tt.object_teme(sat, ns) - positions)
    dec = dec + rng.normal(0.0, noise, count)
    ra = np.mod(ra + rng.normal(0.0, noise, count) / np.cos(dec), 2 * math.pi)
    days, rem = np.divmod(ns, tt.NANOSECONDS_PER_DAY)
    velocities = site_velocity(site, ns)
    return [
        [
            float(tt.START_MJD + d),
            float(r),
            float(a),
            float(b),
            *map(float, positions[:, k]),
            *map(float, velocities[:, k]),
        ]
        for k, (d, r, a, b) in enumerate(zip(days, rem, ra, dec, strict=True))
    ]


class NightTracklets:
    """The bursts of a simulated night as tracklet rows, with each tracklet's object."""

    def __init__(self, night):
        by_id = {o.id: o for o in night.observations}
        self.night = night
        self.ids, self.sensors, self.noises, self.rows, self.objects, self.sites = [], [], [], [], [], []
        for k, (obj, site, ids) in enumerate(night.bursts):
            observations = sorted((by_id[i] for i in ids), key=lambda o: night.epochs_ns[o.id])
            self.ids.append(f"t{k:05d}")
            self.sensors.append(f"site{site:02d}")
            self.noises.append(tt.ARCSECOND)
            ns = [night.epochs_ns[o.id] for o in observations]
            self.rows.append(rows_of(observations, site_velocity(night.sites[site], ns)))
            self.objects.append(obj)
            self.sites.append(site)

    def lists(self):
        return self.ids, self.sensors, self.noises, self.rows


ARC_DAY = 58700  # inside the tables of tests/data/datadir, which children given them read


def site_arc_rows(state, start, count=12, cadence=10.0, mu=398600.4418, omega=7.292115e-5):
    """Rows of a two-body arc (DOP853) seen every `cadence` s from a site at 0.6 rad north, -1.9 rad
    east, 120 m, rotated into the inertial frame by the Earth rotation angle of `ARC_DAY`."""
    import erfa
    from scipy.integrate import solve_ivp

    times = start + cadence * np.arange(count)
    arc = solve_ivp(
        lambda _t, y: np.concatenate([y[3:], -mu * y[:3] / np.linalg.norm(y[:3]) ** 3]),
        (0.0, times[-1]),
        np.asarray(state, float),
        method="DOP853",
        t_eval=times,
        rtol=1e-13,
        atol=1e-12,
    )
    out = []
    for k, t in enumerate(times):
        r = np.array(erfa.gd2gc(1, -1.9, 0.6, 120.0)) / 1000.0
        angle = erfa.era00(2400000.5 + ARC_DAY, t / 86400.0)
        c, s = math.cos(angle), math.sin(angle)
        p = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]) @ r
        v = np.cross([0.0, 0.0, omega], p)
        d = arc.y[:3, k] - p
        out.append(
            [
                float(ARC_DAY),
                t * 1e9,
                math.atan2(d[1], d[0]) % (2 * math.pi),
                math.atan2(d[2], math.hypot(d[0], d[1])),
                *p,
                *v,
            ]
        )
    return out


def two_object_arcs():
    """Three tracklets: two arcs of one MEO object ten minutes apart ("a" at sensor "s", "b" at
    "t") and an arc of another MEO object ("c" at "t"), as the test entries' argument lists."""
    meo = [26560.0, 0.0, 0.0, 0.0, 2.4, 3.0]
    other = [26560.0, 0.0, 0.0, 0.0, 2.9, 2.4]
    rows = [site_arc_rows(meo, 0.0), site_arc_rows(meo, 600.0), site_arc_rows(other, 600.0)]
    return (["a", "b", "c"], ["s", "t", "t"], [4.848136811095359e-6] * 3, rows)
