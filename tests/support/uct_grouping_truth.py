"""Tracklets of known objects for the candidate-grouping tests: three objects (LEO, MEO, GEO, the
seeded python-sgp4 elements of `support.tracklet_truth`) seen from two sites on two nights one
sidereal day apart, each burst one tracklet of two minutes at a 10 s cadence with 1 arcsecond
noise. Site positions come from skyfield (WGS-84, rotated into TEME) on a two-day minute grid,
between grid points by a cubic spline, as `support.tracklet_truth` does over one day."""

import math
from dataclasses import dataclass

import numpy as np
from scipy.interpolate import CubicSpline
from skyfield.api import wgs84
from skyfield.sgp4lib import TEME

from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState, Tracklet
from norvane.enums import ReferenceFrame, TimeSystem, TrackletModality
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate
from support import tracklet_truth as tt

SIDEREAL_DAY_NS = 86_164_090_500_000
BURST_NS = 120_000_000_000
CADENCE_NS = 10_000_000_000
REVISIT_NS = 900_000_000_000  # 15 minutes between bursts of one object at one site
NIGHT_HOURS = 8.0
_GRID = np.arange(-60, 2 * 24 * 60 + 61, dtype=np.int64) * 60_000_000_000
_SPLINES = {}


@dataclass
class Truth:
    tracklets: list  # norvane Tracklets in generation order
    objects: dict  # tracklet id -> object index (0 LEO, 1 MEO, 2 GEO)
    sites: dict  # tracklet id -> site index
    starts: dict  # tracklet id -> first epoch, nanoseconds from START_MJD


def site_teme(site, ns):
    """TEME position [km] of a site at nanoseconds from START_MJD (UTC) over two days, (3, N)."""
    key = (site.latitude.degrees, site.longitude.degrees, site.elevation.m)
    spline = _SPLINES.get(key)
    if spline is None:
        t = tt.timescale().utc(2018, 1, 1 + tt.START_MJD - 58119, 0, 0, _GRID / 1e9)
        rotation = TEME.rotation_at(t)
        positions = np.einsum("ij...,j...->i...", rotation, site.at(t).position.km)
        spline = CubicSpline(_GRID / 1e9, positions, axis=1)
        _SPLINES[key] = spline
    return spline(np.asarray(ns, dtype=np.int64) / 1e9)


def _sites_under(sat):
    """Two sites from which the GEO object stays high: 25 degrees either side of its longitude."""
    r = tt.object_teme(sat, [0])[:, 0]
    gmst = tt.timescale().utc(2018, 1, 1 + tt.START_MJD - 58119).gmst * math.pi / 12.0
    longitude = math.degrees(math.atan2(r[1], r[0]) - gmst)
    longitude = (longitude + 180.0) % 360.0 - 180.0
    return [wgs84.latlon(30.0, longitude - 25.0, 800.0), wgs84.latlon(-15.0, longitude + 25.0, 1500.0)]


def _visible(sat, site, start_ns):
    """Whether the whole burst starting at start_ns is above 15 degrees elevation."""
    ns = start_ns + np.array([0, BURST_NS // 2, BURST_NS])
    p = site_teme(site, ns)
    rho = tt.object_teme(sat, ns) - p
    sin_el = np.sum(rho * p, axis=0) / np.linalg.norm(rho, axis=0) / np.linalg.norm(p, axis=0)
    return bool(np.all(sin_el > math.sin(tt.MIN_ELEVATION)))


def simulate(seed=11, bursts=3):
    """Up to `bursts` bursts of every object per site and night, 15 minutes apart, at the first
    visible times of each night (night 2 starts one sidereal day after night 1)."""
    rng = np.random.default_rng(seed)
    sats = tt._satellites(rng, 3)
    places = _sites_under(sats[2])
    sensors = [tt.make_sensor(j) for j in range(2)]
    tracklets, objects, sites, starts = [], {}, {}, {}
    counter = 0
    for night in range(2):
        origin = night * SIDEREAL_DAY_NS
        for k, sat in enumerate(sats):
            for j, place in enumerate(places):
                taken = 0
                start = origin
                while taken < bursts and start < origin + int(NIGHT_HOURS * 3600e9):
                    if not _visible(sat, place, start):
                        start += 60_000_000_000
                        continue
                    ns = start + np.arange(0, BURST_NS + 1, CADENCE_NS, dtype=np.int64)
                    p = site_teme(place, ns)
                    ra, dec = tt.angles_of(tt.object_teme(sat, ns) - p)
                    dec = dec + rng.normal(0.0, tt.ARCSECOND, len(ns))
                    ra = np.mod(ra + rng.normal(0.0, tt.ARCSECOND, len(ns)) / np.cos(dec), 2 * math.pi)
                    v = (site_teme(place, ns + 1_000_000_000) - site_teme(place, ns - 1_000_000_000)) / 2.0
                    observations = []
                    for i in range(len(ns)):
                        observations.append(
                            _observation(sensors[j], ns[i], ra[i], dec[i], p[:, i], v[:, i], f"g{counter:05d}")
                        )
                        counter += 1
                    tracklet = Tracklet(sensors[j].id, observations, TrackletModality.OpticalAngles)
                    tracklets.append(tracklet)
                    objects[tracklet.id] = k
                    sites[tracklet.id] = j
                    starts[tracklet.id] = int(ns[0])
                    taken += 1
                    start += REVISIT_NS
    return Truth(tracklets, objects, sites, starts)


def _observation(sensor, ns, ra, dec, position, velocity, obs_id):
    """An observation whose observer state carries the site's velocity, as the hypothesis
    generator needs for the inertial velocity of each range-rate hypothesis."""
    epoch = ModifiedJulianDate(tt.START_MJD, int(ns), TimeSystem.UTC)
    observer = CartesianState(
        epoch, ReferenceFrame.TEME, CartesianVector(*map(float, position)), CartesianVector(*map(float, velocity))
    )
    o = Observation(
        sensor, TopocentricState(epoch, TopocentricElements(float(ra), float(dec)), ReferenceFrame.TEME, observer)
    )
    o.id = obs_id
    return o


def purity(report, truth):
    """(spans holding one object, spans) over the multi-member spans, and the grouped tracklets
    that sit in one-object spans over all grouped tracklets."""
    pure_spans = mixed_spans = pure_members = members = 0
    for span in report.spans:
        kinds = {truth.objects[i] for i in span.tracklet_ids}
        members += len(span.tracklet_ids)
        if len(kinds) == 1:
            pure_members += len(span.tracklet_ids)
        if len(span.tracklet_ids) > 1:
            pure_spans += len(kinds) == 1
            mixed_spans += len(kinds) > 1
    return pure_spans, mixed_spans, pure_members, members


def spans_per_object(report, truth):
    """Per object, the number of spans (and ungrouped ids) its tracklets ended in: 1 is complete."""
    out = {}
    for span in report.spans:
        for k in {truth.objects[i] for i in span.tracklet_ids}:
            out[k] = out.get(k, 0) + 1
    for i in report.ungrouped_tracklet_ids:
        k = truth.objects[i]
        out[k] = out.get(k, 0) + 1
    return out
