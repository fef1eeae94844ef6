"""Launch-analysis fixtures: small vehicles, a pad inside the fixture Earth-orientation tables, and
an independent transcription of the ascent dynamics for scipy."""

import math

import numpy as np

from norvane import _norvane as nv

MU = 398600.4418
J2_FACTOR = 26332703476.71455
EARTH_RATE = 7.2921158553e-5
G0 = 9.80665

# The keys of a launch-scenario report's JSON, in the order they are written.
REPORT_KEYS = [
    "kind",
    "launch_epoch",
    "injection_epoch",
    "tail_end_epoch",
    "intercept_epoch",
    "departure_delta_v",
    "closing_speed",
    "transfer_burn_epochs",
    "settle_epoch",
    "staged",
    "departure_burn_duration",
    "propellant_consumed",
    "endgame",
]

# Inside the fixture finals tables (MJD 57690..57810).
EPOCH_ISO = "2017-01-01T00:00:00Z"


def epoch(iso=EPOCH_ISO):
    return nv.time.ModifiedJulianDate.from_iso(iso)


def stage(dry, propellant, thrust, isp):
    return nv.bodies.LaunchStage(dry, [nv.bodies.Tank("main", propellant)], nv.bodies.Thruster("engine", thrust, isp))


def two_stage_vehicle(payload=1000.0):
    """A small orbital launcher: about 9.4 km/s of ideal delta-v, a 2.1 t payload to low orbit."""
    return nv.bodies.LaunchVehicle(
        [stage(8000.0, 90000.0, 1.6e6, 290.0), stage(1500.0, 16000.0, 1.6e5, 340.0)],
        payload,
    )


def pad(corridor=(0.5, 2.0)):
    position = nv.elements.GeodeticPosition(math.radians(28.5), math.radians(-80.6), 0.01)
    return nv.bodies.LaunchSite(position, *corridor)


def steering(kick=0.08, altitude_m=1000.0):
    return nv.elements.GravityTurnSteering(kick, nv.elements.KickTrigger.Altitude(altitude_m))


def _horizontal(u, azimuth):
    z = np.array([0.0, 0.0, 1.0])
    east = np.cross(z, u)
    norm = np.linalg.norm(east)
    east = np.array([1.0, 0.0, 0.0]) if norm <= 1e-12 else east / norm
    north = np.cross(u, east)
    return math.sin(azimuth) * east + math.cos(azimuth) * north


def _rotation_velocity(r):
    return np.array([-EARTH_RATE * r[1], EARTH_RATE * r[0], 0.0])


def kicked(r, v, azimuth, angle):
    """The pitch-over kick: the Earth-relative velocity turned toward the azimuth by the angle."""
    u = r / np.linalg.norm(r)
    axis = np.cross(u, _horizontal(u, azimuth))
    axis /= np.linalg.norm(axis)
    w = _rotation_velocity(r)
    rel = v - w
    c, s = math.cos(angle), math.sin(angle)
    return c * rel + s * np.cross(axis, rel) + axis * (axis @ rel) * (1.0 - c) + w


def gravity(r):
    x, y, z = r
    rn = np.linalg.norm(r)
    s = 5.0 * z * z / rn**2
    return np.array(
        [
            -MU * x / rn**3 - J2_FACTOR * x * (1.0 - s) / rn**5,
            -MU * y / rn**3 - J2_FACTOR * y * (1.0 - s) / rn**5,
            -MU * z / rn**3 - J2_FACTOR * z * (3.0 - s) / rn**5,
        ]
    )


def burn_phases(vehicle):
    """(start, end, thrust N, mass flow kg/s, ignition kg, burnout kg) per stage, bottom-first."""
    stages = vehicle.stages
    phases, start = [], 0.0
    for k, s in enumerate(stages):
        above = sum(x.wet_mass for x in stages[k + 1 :])
        flow = s.thruster.thrust / (s.thruster.isp * G0)
        duration = s.propellant_mass / flow
        ignition = s.dry_mass + s.propellant_mass + vehicle.payload_mass + above
        phases.append((start, start + duration, s.thruster.thrust, flow, ignition, ignition - s.propellant_mass))
        start += duration
    return phases


def seconds_between(later, earlier):
    return (later - earlier).in_seconds()


def reference_injection(profile, vehicle, azimuth, kick_angle, cutoff=None, kick_time=None):
    """The profile's flight re-integrated by scipy DOP853 from its liftoff state, phase by phase,
    with the kick applied at `kick_time`, or when not given at the time of the profile's kick
    sample."""
    from scipy.integrate import solve_ivp

    states = profile.states
    r = np.array(_xyz(states[0].position))
    v = np.array(_xyz(states[0].velocity))
    liftoff = profile.epochs[0]
    t_kick = None if profile.kick_index is None else seconds_between(profile.epochs[profile.kick_index], liftoff)
    if kick_time is not None:
        t_kick = kick_time
    if t_kick == 0.0:
        v = kicked(r, v, azimuth, kick_angle)
    end_time = math.inf if cutoff is None else cutoff
    for start, end, thrust, flow, ignition, burnout in burn_phases(vehicle):
        end = min(end, end_time)
        if end <= start:
            break
        cuts = [start] + ([t_kick] if t_kick is not None and start < t_kick < end else []) + [end]
        for a, b in zip(cuts, cuts[1:]):
            is_kicked = t_kick is not None and a >= t_kick

            def rhs(t, y, start=start, thrust=thrust, flow=flow, ignition=ignition, burnout=burnout, k=is_kicked):
                rr, vv = y[:3], y[3:]
                mass = max(ignition - (t - start) * flow, burnout)
                u = rr / np.linalg.norm(rr)
                d = u
                if k:
                    rel = vv - _rotation_velocity(rr)
                    d = rel / np.linalg.norm(rel)
                return np.concatenate([vv, gravity(rr) + thrust / (mass * 1000.0) * d])

            sol = solve_ivp(rhs, (a, b), np.concatenate([r, v]), method="DOP853", rtol=1e-12, atol=1e-12)
            r, v = sol.y[:3, -1], sol.y[3:, -1]
            if t_kick is not None and b == t_kick:
                v = kicked(r, v, azimuth, kick_angle)
    return r, v


def arc_min_height(r_from, r_to, r_on, v_on, samples=1441):
    """The lowest geodetic height [km, ERFA on the WGS-84 ellipsoid] of the two-body arc through
    (r_on, v_on) from r_from to r_to in its sense of motion, sampled evenly in true anomaly. TEME
    positions stand in for Earth-fixed ones: a height depends only on the distance from the axis
    and the height above the equator, which the Earth's rotation does not change."""
    import erfa

    r_on, v_on = np.asarray(r_on, float), np.asarray(v_on, float)
    h = np.cross(r_on, v_on)
    hn = np.linalg.norm(h)
    e_vec = np.cross(v_on, h) / MU - r_on / np.linalg.norm(r_on)
    e = np.linalg.norm(e_vec)
    p = hn * hn / MU
    x = e_vec / e if e > 1e-12 else r_on / np.linalg.norm(r_on)
    y = np.cross(h / hn, x)

    def anomaly(r):
        return math.atan2(np.dot(r, y), np.dot(r, x))

    start = anomaly(np.asarray(r_from, float))
    sweep = (anomaly(np.asarray(r_to, float)) - start) % (2 * math.pi)
    nu = start + np.linspace(0.0, sweep, samples)
    radius = p / (1.0 + e * np.cos(nu))
    points = radius[:, None] * (np.cos(nu)[:, None] * x + np.sin(nu)[:, None] * y)
    _, _, height = erfa.gc2gd(1, points * 1000.0)
    return float(np.min(height)) / 1000.0


def _xyz(vector):
    return [vector.x, vector.y, vector.z]


def elements_from_rv(r, v, mu=MU):
    """Classical elements (a, e, i, raan, argp, M) of an elliptic state, written out with numpy."""
    r, v = np.asarray(r, float), np.asarray(v, float)
    rn, vn = np.linalg.norm(r), np.linalg.norm(v)
    h = np.cross(r, v)
    hn = np.linalg.norm(h)
    node = np.cross([0.0, 0.0, 1.0], h)
    e_vec = ((vn * vn - mu / rn) * r - (r @ v) * v) / mu
    e = np.linalg.norm(e_vec)
    a = 1.0 / (2.0 / rn - vn * vn / mu)
    i = math.acos(h[2] / hn)
    raan = math.atan2(node[1], node[0]) % (2 * math.pi)
    h_unit = h / hn
    argp = math.atan2(np.cross(node, e_vec) @ h_unit, node @ e_vec) % (2 * math.pi)
    nu = math.atan2(np.cross(e_vec, r) @ h_unit, e_vec @ r)
    ecc_anomaly = 2.0 * math.atan2(math.sqrt(1.0 - e) * math.sin(nu / 2), math.sqrt(1.0 + e) * math.cos(nu / 2))
    mean = (ecc_anomaly - e * math.sin(ecc_anomaly)) % (2 * math.pi)
    return a, e, i, raan, argp, mean


MASK64 = (1 << 64) - 1


def splitmix64(state):
    """One step of the published SplitMix64 generator: (new state, output)."""
    state = (state + 0x9E3779B97F4A7C15) & MASK64
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return state, z ^ (z >> 31)


def gaussian(state):
    """Box-Muller, cosine branch, over SplitMix64 uniforms: (new state, deviate)."""
    while True:
        state, a = splitmix64(state)
        state, b = splitmix64(state)
        u1, u2 = (a >> 11) * 2.0**-53, (b >> 11) * 2.0**-53
        if u1 > 1e-300:
            return state, math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def divert_directions(axis, draws, seed, half_angle=None):
    out, state = [tuple(axis)], seed
    cos_half = math.cos(math.pi if half_angle is None else half_angle)
    for _ in range(draws - 1):
        state, x = gaussian(state)
        state, y = gaussian(state)
        state, z = gaussian(state)
        n = math.sqrt((x * x + y * y) + z * z)
        if n < 1e-12:
            continue
        d = (x / n, y / n, z / n)
        if (
            half_angle is None
            or half_angle >= math.pi
            or cos_half <= (d[0] * axis[0] + d[1] * axis[1]) + d[2] * axis[2]
        ):
            out.append(d)
    return out


def _checksum(line):
    return sum(int(c) if c.isdigit() else (1 if c == "-" else 0) for c in line[:68]) % 10


def tle_lines(number, inclination, raan, eccentricity, argp, mean_anomaly, mean_motion, epoch="17001.00000000"):
    """A two-line element set at the fixture epoch (no drag), with valid checksums."""
    l1 = f"1 {number:05d}U 17001A   {epoch}  .00000000  00000-0  00000-0 0  999"
    l2 = (
        f"2 {number:05d} {inclination:8.4f} {raan:8.4f} {int(round(eccentricity * 1e7)):07d} "
        f"{argp:8.4f} {mean_anomaly:8.4f} {mean_motion:11.8f}    1"
    )
    return l1 + str(_checksum(l1)), l2 + str(_checksum(l2))


def small_catalogue():
    """Six low and one high orbit spread in node and phase, as (id, line 1, line 2)."""
    rows = []
    for k, (inc, raan, ma, mm) in enumerate(
        [
            (51.6, 250.0, 10.0, 15.5),
            (28.5, 300.0, 200.0, 15.2),
            (98.0, 20.0, 90.0, 14.3),
            (63.0, 280.0, 300.0, 13.0),
            (45.0, 260.0, 45.0, 15.0),
            (28.7, 310.0, 120.0, 2.0),
            (0.1, 0.0, 0.0, 1.00273791),
        ]
    ):
        l1, l2 = tle_lines(40001 + k, inc, raan, 0.001, 0.0, ma, mm)
        rows.append((str(40001 + k), l1, l2))
    return rows


def constellation(rows):
    c = nv.bodies.Constellation()
    for key, l1, l2 in rows:
        c.add_satellite(key, nv.bodies.Satellite.from_tle(nv.elements.TLE(l1, l2)))
    return c


def benchmark_catalogue(count):
    """`count` low orbits spread over inclination, node, phase and altitude (deterministic)."""
    rows = []
    for k in range(count):
        l1, l2 = tle_lines(
            10000 + k,
            20.0 + (k * 7) % 80,
            (k * 37.0) % 360,
            0.001 + (k % 7) * 0.001,
            (k * 13.0) % 360,
            (k * 101.0) % 360,
            14.0 + (k % 29) * 0.05,
        )
        rows.append((str(10000 + k), l1, l2))
    return rows
