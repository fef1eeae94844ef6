"""Scheduling scenarios on real orbits and an independent check of the schedules they give:
python-sgp4 states rotated into the Earth-fixed frame by the IAU 1982 sidereal angle, the sites'
10 degree geocentric mask scanned every second, and the rules every schedule keeps (looks inside
visibility, setup gaps kept per sensor, allowlists and earliest starts kept, each task in exactly
one list)."""

import math
import os
import random
import shutil

import numpy as np
from sgp4.api import Satrec

from norvane.bodies import GroundStation, Satellite, Sensor, SensorNetwork, SensorSteeringConstraints
from norvane.elements import TLE, GeodeticPosition
from norvane.enums import SensorTaskType, TimeSystem
from norvane.events import SensorTaskRequest
from norvane.time import ModifiedJulianDate, TimeSpan
from support.paths import DATA

# 2017-01-02: inside the Earth-orientation tables every test process loads (tests/data/eop), so
# the effect-scheduling tests run these scenarios in process; the validator's children read a copy
# of the same tables through `asset_environment`.
START_MJD = 57755
EPOCH_FIELD = "17002.00000000"
MASK = math.radians(10.0)
WGS84_A = 6378.137
WGS84_F = 1.0 / 298.257223563


def checksum(line):
    total = sum(int(c) if c.isdigit() else 1 if c == "-" else 0 for c in line[:68])
    return line[:68] + str(total % 10)


def leo_lines(k, rng):
    inclination = rng.choice([51.6, 97.8, 65.0])
    raan = rng.uniform(0.0, 360.0)
    anomaly = rng.uniform(0.0, 360.0)
    motion = rng.uniform(14.2, 15.6)
    line1 = checksum(f"1 {60000 + k:05d}U 19001A   {EPOCH_FIELD}  .00000000  00000-0  00000-0 0  9990")
    line2 = checksum(
        f"2 {60000 + k:05d} {inclination:8.4f} {raan:8.4f} 0010000  90.0000 {anomaly:8.4f} {motion:11.8f}    00"
    )
    return line1, line2


def site_itrf(latitude, longitude, altitude):
    e2 = WGS84_F * (2.0 - WGS84_F)
    n = WGS84_A / math.sqrt(1.0 - e2 * math.sin(latitude) ** 2)
    return np.array(
        [
            (n + altitude) * math.cos(latitude) * math.cos(longitude),
            (n + altitude) * math.cos(latitude) * math.sin(longitude),
            (n * (1.0 - e2) + altitude) * math.sin(latitude),
        ]
    )


def asset_environment(directory):
    """The environment of a child that reads a copy (in `directory`) of the session's tables."""
    tables = shutil.copytree(os.path.join(DATA, "eop"), os.path.join(directory, "eop"))
    return {"NORVANE_ASSET_DIRECTORY": str(tables)}


def gmst(jd_ut1):
    t = (jd_ut1 - 2451545.0) / 36525.0
    seconds = 67310.54841 + (876600.0 * 3600.0 + 8640184.812866) * t + 0.093104 * t * t - 6.2e-6 * t**3
    return math.radians((seconds % 86400.0) / 240.0)


class Scenario:
    """Sites with constant-gap sensors and LEO targets; visibility by a 1 s scan."""

    def __init__(self, seed, sensors, targets, hours):
        rng = random.Random(seed)
        self.rng = rng
        self.horizon = hours * 3600.0
        self.network = SensorNetwork()
        self.sensors = {}  # id -> (site ITRF position, gap seconds)
        for j in range(sensors):
            latitude = math.radians(rng.uniform(-60.0, 60.0))
            longitude = math.radians(rng.uniform(-180.0, 180.0))
            station = GroundStation(GeodeticPosition(latitude, longitude, 0.0))
            sensor = Sensor().with_id(f"sensor-{j}")
            constraints = sensor.constraints
            constraints.minimum_earth_angle = math.pi / 2 + MASK
            sensor.constraints = constraints
            gap = rng.choice([0.0, 3.0, 15.0])
            sensor.steering_constraints = SensorSteeringConstraints(math.inf, gap / 3.0, gap - gap / 3.0)
            station.add_sensor(sensor)
            self.network.add_ground_station(station)
            self.sensors[sensor.id] = (site_itrf(latitude, longitude, 0.0), gap)
        self.targets = []
        self.satrecs = {}
        for k in range(targets):
            line1, line2 = leo_lines(k, rng)
            satellite = Satellite.from_tle(TLE(line1, line2))
            satellite.id = f"target-{k}"
            self.targets.append(satellite)
            self.satrecs[satellite.id] = Satrec.twoline2rv(line1, line2)
        self._visible = {}

    def start(self):
        return ModifiedJulianDate(START_MJD, 0, TimeSystem.UTC)

    def end(self):
        return ModifiedJulianDate(START_MJD, round(self.horizon * 1e9), TimeSystem.UTC)

    def requests(self, hard_fraction=0.2, allow_fraction=0.2, revisit_fraction=0.2):
        rng = self.rng
        ids = list(self.sensors)
        requests = []
        for satellite in self.targets:
            types = [SensorTaskType.Sample]
            if rng.random() < revisit_fraction:
                revisit = TimeSpan(0, round(rng.choice([1800.0, 3600.0]) * 1e9))
                types = [SensorTaskType.Sample.with_revisit_interval(revisit)]
            elif rng.random() < 0.3:
                types.append(SensorTaskType.Dwell(TimeSpan(0, round(rng.choice([30.0, 90.0]) * 1e9))))
            allowed = None
            if rng.random() < allow_fraction:
                allowed = rng.sample(ids, max(1, len(ids) // 2))
            priority = 1 if rng.random() < hard_fraction else rng.randint(2, 5)
            request = SensorTaskRequest(satellite, priority, types, allowed)
            request.effect_weight = float(rng.randint(1, 4))
            requests.append(request)
        return requests

    def visible(self, sensor_id, target_id):
        """Visibility at every whole second of the horizon (geocentric elevation at least 10 deg)."""
        key = (sensor_id, target_id)
        if key not in self._visible:
            site, _ = self.sensors[sensor_id]
            satrec = self.satrecs[target_id]
            seconds = np.arange(0.0, self.horizon + 1.0)
            jd, fr = 2400000.5 + START_MJD, 0.0
            errors, r, _ = satrec.sgp4_array(np.full(seconds.shape, jd), fr + seconds / 86400.0)
            assert not errors.any()
            theta = np.array([gmst(jd + f) for f in fr + seconds / 86400.0])
            c, s = np.cos(theta), np.sin(theta)
            itrf = np.stack([c * r[:, 0] + s * r[:, 1], -s * r[:, 0] + c * r[:, 1], r[:, 2]], axis=1)
            los = itrf - site
            elevation = np.arcsin(los @ site / (np.linalg.norm(los, axis=1) * np.linalg.norm(site)))
            self._visible[key] = elevation >= MASK
        return self._visible[key]


def seconds_of(epoch):
    return (epoch.days - START_MJD) * 86400.0 + epoch.nanoseconds * 1e-9


def expanded_task_count(scenario, requests):
    count = 0
    for request in requests:
        for task_type in request.task_types:
            revisit = task_type.get_revisit_interval()
            if revisit is not None and revisit.in_seconds() > 0:
                interval = revisit.in_seconds()
                q = math.floor(scenario.horizon / interval)
                count += q + 1 if interval * q < scenario.horizon else q
            else:
                count += 1
    return count


def check_schedule(scenario, requests, schedule):
    """The rules every schedule keeps; returns the committed looks per sensor."""
    looks = schedule.scheduled_tasks
    goal = [look for look in looks if look.provenance.get_name() == "Goal"]
    assert len(goal) + len(schedule.unscheduled_tasks) == expanded_task_count(scenario, requests)
    per_sensor = {}
    for look in looks:
        sensor_id = look.sensor.id
        task = look.task
        target_id = look.target.id
        start, end = seconds_of(look.start), seconds_of(look.end)
        assert 0.0 <= start <= end <= scenario.horizon
        visible = scenario.visible(sensor_id, target_id)
        # Inside visibility, one second of slack at each edge.
        inner = visible[math.ceil(start + 1.0) : math.floor(end - 1.0) + 1]
        assert inner.all(), (sensor_id, target_id, start, end)
        if task.earliest_start is not None:
            assert start >= seconds_of(task.earliest_start)
        per_sensor.setdefault(sensor_id, []).append((start, end))
    # One request per target in these scenarios: its allowlist binds every look on the target
    # (backfill seeds copy it too).
    allowlists = {request.satellite.id: request.allowed_sensors for request in requests}
    for look in looks:
        allowed = allowlists[look.target.id]
        assert allowed is None or look.sensor.id in allowed, (look.target.id, look.sensor.id, allowed)
    for sensor_id, spans in per_sensor.items():
        _, gap = scenario.sensors[sensor_id]
        spans.sort()
        for (s0, e0), (s1, e1) in zip(spans, spans[1:]):
            assert s1 - gap >= e0 - 1e-6, (sensor_id, (s0, e0), (s1, e1), gap)
    return per_sensor
