"""A catalogue for whole-arc association tests: the objects of a simulated night
(`support.tracklet_truth`) written out as element-set lines by python-sgp4's exporter, read back
as the truth and as norvane satellites, cached in TEME over the night, and one tracklet per burst
in epoch order. Objects past `catalogued` are left out of the catalogue, so their tracklets have
no true match."""

from dataclasses import dataclass

import numpy as np
from sgp4.api import Satrec
from sgp4.exporter import export_tle

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector, TopocentricState, Tracklet
from norvane.enums import ReferenceFrame, TimeSystem, TrackletModality
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate, TimeSpan
from support import tracklet_truth as tt


@dataclass
class Catalogue:
    night: object  # tracklet_truth.Night
    lines: list  # (line1, line2) per object
    truth: list  # Satrec re-read from those lines, per object
    tracklets: list  # one Tracklet per burst, epochs ascending
    objects: list  # object index per tracklet
    sites: list  # site index per tracklet
    constellation: object  # norvane Constellation of the catalogued objects, cached in TEME
    catalogued: int


def satellite_id(k):
    return f"sat{k:04d}"


def element_lines(sat):
    line1, line2 = export_tle(sat)
    return line1, line2


def with_observer_velocity(observation, site, ns):
    """The observation with the site's TEME velocity (a central difference over one second of the
    site track), which residuals need, and without the light-time correction, so that residuals
    are the geometric differences numpy forms from python-sgp4 positions."""
    ns = int(ns)
    track = tt.site_teme(site, [ns - 500_000_000, ns, ns + 500_000_000])
    position, velocity = track[:, 1], track[:, 2] - track[:, 0]
    epoch = observation.topocentric_state.epoch
    origin = CartesianState(
        epoch, ReferenceFrame.TEME, CartesianVector(*map(float, position)), CartesianVector(*map(float, velocity))
    )
    state = TopocentricState(epoch, observation.topocentric_state.elements, ReferenceFrame.TEME, origin)
    out = Observation(observation.sensor, state).with_light_time_correction(False)
    out.id = observation.id
    return out


def build(seed=7, objects=12, sites=6, hours=3.0, bursts_per_object=3.0, catalogued=None, cache_step=30.0):
    night = tt.simulate_night(seed=seed, objects=objects, sites=sites, hours=hours, bursts_per_object=bursts_per_object)
    catalogued = objects if catalogued is None else catalogued
    lines = [element_lines(s) for s in night.satellites]
    truth = [Satrec.twoline2rv(*pair) for pair in lines]
    by_id = {o.id: o for o in night.observations}
    tracklets, objects_of, sites_of = [], [], []
    for k, j, ids in night.bursts:
        ordered = sorted((by_id[i] for i in ids), key=lambda o: night.epochs_ns[o.id])
        ordered = [with_observer_velocity(o, night.sites[j], night.epochs_ns[o.id]) for o in ordered]
        tracklets.append(Tracklet(f"site{j:02d}", ordered, TrackletModality.OpticalAngles))
        objects_of.append(k)
        sites_of.append(j)
    constellation = Constellation()
    for k in range(catalogued):
        constellation[satellite_id(k)] = Satellite.from_tle(TLE(*lines[k]))
    start = ModifiedJulianDate(tt.START_MJD, 0, TimeSystem.UTC) - TimeSpan.from_seconds(600.0)
    end = ModifiedJulianDate(tt.START_MJD, 0, TimeSystem.UTC) + TimeSpan.from_seconds(hours * 3600.0 + 600.0)
    constellation.cache_ephemeris(start, end, TimeSpan.from_seconds(cache_step), reference_frame=ReferenceFrame.TEME)
    return Catalogue(night, lines, truth, tracklets, objects_of, sites_of, constellation, catalogued)


def truth_positions(catalogue, k, ns):
    """TEME positions [km] of object k from the re-read element lines, shape (3, N)."""
    return tt.object_teme(catalogue.truth[k], np.asarray(ns, dtype=np.int64))


def decoy_lines(count, seed=3):
    """Element lines of `count` random objects (LEO to GEO) at the night's epoch."""
    rng = np.random.default_rng(seed)
    sats = tt._satellites(rng, count)
    return [element_lines(s) for s in sats]


def with_decoys(catalogue, count, seed=3, cache_step=60.0, hours=None):
    """The catalogue's members plus `count` decoys ("dcy#####"), cached in TEME over the night."""
    constellation = Constellation()
    for k in range(catalogue.catalogued):
        constellation[satellite_id(k)] = Satellite.from_tle(TLE(*catalogue.lines[k]))
    for i, lines in enumerate(decoy_lines(count, seed)):
        constellation[f"dcy{i:05d}"] = Satellite.from_tle(TLE(*lines))
    first = min(t.start_epoch for t in catalogue.tracklets)
    last = max(t.end_epoch for t in catalogue.tracklets)
    constellation.cache_ephemeris(
        first - TimeSpan.from_seconds(300.0),
        last + TimeSpan.from_seconds(300.0),
        TimeSpan.from_seconds(cache_step),
        reference_frame=ReferenceFrame.TEME,
    )
    return constellation
