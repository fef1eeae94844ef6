"""The UCT pipeline scenario: a LEO, a MEO and a GEO object flown by the project's integrator
with a default `Satellite`'s force model (so the fitted dynamics match the truth), seen from two
optical sites and a radar with TEME observer states and velocities, over two nights at 10 s with
seeded 1 arcsecond noise; plus a re-delivery, a conflicting delivery and a right-ascension-only
observation of the LEO object, and clutter. The MEO and GEO objects form the catalogue, cached in
TEME. Needs the full data directory (the force model flies the Sun and the Moon)."""

import math

import numpy as np

from norvane.bodies import Constellation, Satellite, Sensor
from norvane.elements import CartesianState, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate, TimeSpan
from support import iod_scenarios as geometry

TEME = ReferenceFrame.TEME
EPOCH = ModifiedJulianDate(58600, 0, TimeSystem.UTC)  # inside the data directory's tables
ARCSECOND = math.pi / 648000.0
CADENCE = 10.0  # s
MIN_ELEVATION = math.radians(15.0)
SEPARATION = math.radians(5.0)
SPEED_OF_LIGHT = 299792.458  # km/s
# Two windows of the two nights [s from EPOCH].
NIGHTS = ((0.0, 3 * 3600.0), (86400.0, 86400.0 + 3 * 3600.0))
# Tasked tracking of the catalogued objects: a two-minute burst every 20 minutes.
BURST, BURST_EVERY = 120.0, 1200.0
SITES = {"optA": geometry.SITE_A, "optB": geometry.SITE_B, "radar": (-1.95, 0.62, 300.0)}
ISOLATED_SITE = (-1.8, 0.55, 1500.0)
RADAR_NOISE = (0.02, 1e-4, 2e-4)  # range [km], range rate [km/s], angles [rad]

# Initial TEME states [km, km/s] at EPOCH.
INCLINATION = math.radians(63.0)
LEO_SPEED = math.sqrt(398600.4415 / 7000.0)
OBJECTS = {
    "leo": ([7000.0, 0.0, 0.0], [0.0, LEO_SPEED * math.cos(INCLINATION), LEO_SPEED * math.sin(INCLINATION)]),
    "meo": ([26560.0, 0.0, 0.0], [0.0, 2.4, 3.0]),
    "geo": ([42164.0, 0.0, 50.0], [0.0, 3.0746, 0.05]),
}


def vec(v):
    return np.array([v.x, v.y, v.z])


def truth(name):
    r, v = OBJECTS[name]
    satellite = (
        Satellite().with_cartesian_state(CartesianState(EPOCH, TEME, geometry.cv(r), geometry.cv(v))).with_id(name)
    )
    return satellite


def sensor(name):
    s = Sensor()
    s.id = name
    if name == "radar":
        s.range_noise, s.range_rate_noise, s.angular_noise = RADAR_NOISE
    else:
        s.angular_noise = ARCSECOND
    return s


def epoch_at(t):
    return EPOCH + TimeSpan.from_seconds(t)


class Scenario:
    """observations (input order), truth by id ("leo", "meo", "geo", "clutter", ...), the truth
    satellites and the catalogue."""

    def __init__(self, seed=7):
        rng = np.random.default_rng(seed)
        self.satellites = {name: truth(name) for name in OBJECTS}
        self.observations, self.truth, self.times = [], {}, {}
        self.sensors = {name: sensor(name) for name in SITES}
        times = np.concatenate([np.arange(a, b, CADENCE) for a, b in NIGHTS])
        positions = {
            name: [vec(satellite.get_state_at_epoch(epoch_at(t), TEME).position) for t in times]
            for name, satellite in self.satellites.items()
        }
        for name, satellite in self.satellites.items():
            tasked = name != "leo"
            for t in times:
                if tasked and (t - NIGHTS[0 if t < 86400.0 else 1][0]) % BURST_EVERY > BURST:
                    continue
                state = satellite.get_state_at_epoch(epoch_at(t), TEME)
                position, velocity = vec(state.position), vec(state.velocity)
                for site_name, site in SITES.items():
                    if site_name == "radar" and name != "leo":
                        continue
                    if name == "leo" and self._near_catalogue(site, t, position, positions, times):
                        continue
                    o = self._observe(rng, site_name, site, t, position, velocity)
                    if o is not None:
                        o.id = f"{name}-{site_name}-{int(t)}"
                        self.observations.append(o)
                        self.truth[o.id] = name
                        self.times[o.id] = float(t)
        leo = [o for o in self.observations if self.truth[o.id] == "leo" and o.sensor.id != "radar"]
        assert len(leo) > 100, len(leo)
        # Isolated LEO observations: single detections from a site that sees nothing else, so no
        # tracklet forms around them and only expansion can claim them.
        self.isolated = []
        self.sensors["optC"] = sensor("optC")
        for t in times:
            if self.isolated and t - self.times[self.isolated[-1]] < 600.0:
                continue
            state = self.satellites["leo"].get_state_at_epoch(epoch_at(float(t)), TEME)
            o = self._observe(rng, "optC", ISOLATED_SITE, float(t), vec(state.position), vec(state.velocity))
            if o is not None and len(self.isolated) < 3:
                o.id = f"leo-optC-{int(t)}"
                self.observations.append(o)
                self.truth[o.id] = "leo"
                self.times[o.id] = float(t)
                self.isolated.append(o.id)
        # A re-delivery of one LEO observation (identical content) and a conflicting delivery of
        # another (same id, another direction).
        self.redelivered = leo[len(leo) // 3].id
        self.observations.append(self._copy(leo[len(leo) // 3]))
        conflicting = leo[len(leo) // 2]
        self.conflicting = conflicting.id
        self.observations.append(self._copy(conflicting, shift=1e-3))
        # A right-ascension-only observation of the LEO object.
        template = next(o for o in leo[2 * len(leo) // 3 :] if self._right_ascension_apart(o, positions, times))
        state = template.topocentric_state
        elements = TopocentricElements(state.elements.right_ascension, None)
        ra_only = Observation(template.sensor, TopocentricState(state.epoch, elements, TEME, state.origin_state))
        ra_only.id = "leo-ra-only"
        self.observations.append(ra_only)
        self.truth[ra_only.id] = "leo"
        # Clutter: isolated detections in random directions above each optical site.
        self.clutter = []
        for k, t in enumerate(rng.uniform(NIGHTS[0][0], NIGHTS[0][1], 12)):
            site_name = "optA" if k % 2 == 0 else "optB"
            site_p, site_v = geometry.site(*SITES[site_name], float(t))
            up = site_p / np.linalg.norm(site_p)
            direction = up + rng.normal(0.0, 0.4, 3)
            target = site_p + 30000.0 * direction / np.linalg.norm(direction)
            o = self._observe(rng, site_name, SITES[site_name], float(t), target, np.zeros(3))
            if o is not None:
                o.id = f"clutter-{k}"
                self.observations.append(o)
                self.truth[o.id] = "clutter"
                self.clutter.append(o.id)
        order = rng.permutation(len(self.observations))
        self.observations = [self.observations[i] for i in order]

    @staticmethod
    def _line_of_sight(site, t, position):
        site_p, _ = geometry.site(*site, t)
        d = position - site_p
        return d / np.linalg.norm(d)

    def _near_catalogue(self, site, t, position, positions, times):
        # The LEO lines of sight stay SEPARATION from the catalogued objects', so the catalogue
        # cannot explain a LEO observation.
        k = int(np.searchsorted(times, t))
        u = self._line_of_sight(site, t, position)
        return any(
            u @ self._line_of_sight(site, t, positions[name][k]) > math.cos(SEPARATION) for name in ("meo", "geo")
        )

    def _right_ascension_apart(self, o, positions, times):
        # Without a declination only the right ascension can tell the objects apart.
        t = self.times[o.id]
        k = int(np.searchsorted(times, t))
        site = SITES[o.sensor.id]
        ra = o.topocentric_state.elements.right_ascension
        for name in ("meo", "geo"):
            u = self._line_of_sight(site, t, positions[name][k])
            difference = (math.atan2(u[1], u[0]) - ra + math.pi) % (2 * math.pi) - math.pi
            if abs(difference) < SEPARATION:
                return False
        return True

    def _observe(self, rng, site_name, site, t, position, velocity):
        site_p, site_v = geometry.site(*site, t)
        d = position - site_p
        distance = float(np.linalg.norm(d))
        if d @ site_p / (distance * np.linalg.norm(site_p)) < math.sin(MIN_ELEVATION):
            return None
        noise = self.sensors[site_name].angular_noise
        # The angles see the target where it was when the light left it (uniform motion over
        # the light time, as the observation model assumes); range and range rate are geometric.
        seen = d
        for _ in range(3):
            seen = d - velocity * float(np.linalg.norm(seen)) / SPEED_OF_LIGHT
        dec = math.asin(seen[2] / float(np.linalg.norm(seen))) + rng.normal(0.0, noise)
        ra = (math.atan2(seen[1], seen[0]) + rng.normal(0.0, noise) / math.cos(dec)) % (2 * math.pi)
        elements = TopocentricElements(ra, dec)
        if site_name == "radar":
            range_noise, rate_noise, _ = RADAR_NOISE
            rate = float(d @ (velocity - site_v)) / distance
            elements = elements.with_range(distance + rng.normal(0.0, range_noise)).with_range_rate(
                rate + rng.normal(0.0, rate_noise)
            )
        epoch = epoch_at(t)
        observer = CartesianState(epoch, TEME, geometry.cv(site_p), geometry.cv(site_v))
        return Observation(self.sensors[site_name], TopocentricState(epoch, elements, TEME, observer))

    def _copy(self, o, shift=0.0):
        state = o.topocentric_state
        elements = TopocentricElements(state.elements.right_ascension + shift, state.elements.declination)
        copy = Observation(o.sensor, TopocentricState(state.epoch, elements, TEME, state.origin_state))
        copy.id = o.id
        return copy

    def catalogue(self):
        catalogue = Constellation()
        for name in ("meo", "geo"):
            catalogue.add_satellite(name, self.satellites[name])
        catalogue.cache_ephemeris(epoch_at(-600.0), epoch_at(NIGHTS[1][1] + 600.0), TimeSpan.from_seconds(60.0))
        return catalogue

    def ids_of(self, name):
        return {o.id for o in self.observations if self.truth.get(o.id) == name}


def pass_rows(name="leo", site_name="optA", seed=3, limit=40):
    """Rows (days, nanoseconds, ra, dec, observer position, velocity, angular noise) and ids of the
    first `limit` observations of `name` from one optical site in the first night, for the test
    entries that take plain rows; and the truth's TEME state rows at those epochs."""
    rng = np.random.default_rng(seed)
    scenario = Scenario.__new__(Scenario)
    scenario.sensors = {n: sensor(n) for n in SITES}
    satellite = truth(name)
    rows, ids, states = [], [], []
    for t in np.arange(NIGHTS[0][0], NIGHTS[0][1], CADENCE):
        state = satellite.get_state_at_epoch(epoch_at(float(t)), TEME)
        position, velocity = vec(state.position), vec(state.velocity)
        o = scenario._observe(rng, site_name, SITES[site_name], float(t), position, velocity)
        if o is None:
            continue
        s = o.topocentric_state
        origin = s.origin_state
        days, ns = s.epoch.days, s.epoch.nanoseconds
        rows.append(
            [float(days), float(ns), s.elements.right_ascension, s.elements.declination]
            + list(vec(origin.position))
            + list(vec(origin.velocity))
            + [ARCSECOND]
        )
        ids.append(f"{name}-{int(t)}")
        states.append([float(days), float(ns), *position, *velocity])
        if len(rows) == limit:
            break
    return rows, ids, states
