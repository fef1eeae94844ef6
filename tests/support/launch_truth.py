"""Launch truth scenarios in a child interpreter: their full-force arcs need Sun and Moon tables
beside the Earth-orientation fixture (tests/data/launch_truth, the same fixture tables plus body
tables of late December 2016 and early January 2017, written by scripts/make_body_tables.py), and
the tables are process-wide. `run_truth(call, directory)` runs `support.launch_truth.<call>()` in
a fresh interpreter over a copy of those tables; the checks below assert there.

Fixtures: the small two-stage vehicle and Florida pad of `support.launch`, a 28.7 degree target
near the pad's plane, a 45.6 degree site with a vehicle whose fixed nominal ascent (kick 0.4 rad at
2000 m) stays clear of the ground, and orbits for the insertion."""

import json
import math
import os
import shutil
import textwrap
import threading

import numpy as np

from support.launch import REPORT_KEYS
from support.paths import DATA, TESTS
from support.processes import run_python

MU = 398600.4418
FLOW = 5e7 / (450.0 * 9.80665)  # kg/s of the scenario engine
AZIMUTH = 1.2
# Stops late in the second stage: an orbital injection with propellant left, so the screen flags
# the chase within the vehicle's budget.
CUTOFF = 460.0
# A 400 km circular target; the parking orbit trails it in the same plane.
INSERTION_TARGET = (6778.0, 0.001, 0.9, 1.2, 0.3, 1.0)
PARKING = (6563.137, 0.0, 0.9, 1.2, 0.3, 0.2)
NEW_LAUNCH_SITE = (math.radians(45.6), math.radians(63.3))
NEW_LAUNCH_INCLINATION = math.radians(51.6)
SIDEREAL_DAY = 86164.0905


def run_truth(call, directory, timeout=600, overlay=None):
    """`overlay` names a folder of tests/data whose tables replace the fixture's (another date's
    Earth orientation and Sun and Moon)."""
    tables = shutil.copytree(os.path.join(DATA, "launch_truth"), os.path.join(str(directory), "launch_truth"))
    if overlay is not None:
        for name in os.listdir(os.path.join(DATA, overlay)):
            if name != "README.md":
                shutil.copy(os.path.join(DATA, overlay, name), os.path.join(tables, name))
    code = f"""
    import sys
    sys.path.insert(0, {TESTS!r})
    from support import launch_truth
    launch_truth.{call}()
    """
    return run_python(textwrap.dedent(code), env={"NORVANE_ASSET_DIRECTORY": tables}, timeout=timeout)


def _nv():
    from norvane import _norvane

    return _norvane


def vec(v):
    return np.array(tuple(v))


def seconds_between(later, earlier):
    from support import launch as L

    return L.seconds_between(later, earlier)


# ---- intercepts -------------------------------------------------------------------------------


def _target():
    from support import launch as L

    nv = _nv()
    return nv.bodies.Satellite.from_tle(nv.elements.TLE(*L.small_catalogue()[1][1:]))


def _co_orbital_arguments():
    from support import launch as L

    return L.two_stage_vehicle(), L.pad(), AZIMUTH, L.steering().with_cutoff(CUTOFF), L.epoch()


def _co_orbital(config):
    nv = _nv()
    return nv.events.co_orbital_intercept(*_co_orbital_arguments(), _target(), config)


def _impulsive():
    nv = _nv()
    return nv.events.ScenarioConfig().with_burn_mode(nv.enums.BurnExecutionMode.Impulsive)


def _screened_delta_v():
    from support import launch as L

    nv = _nv()
    ev = nv.events
    config = ev.LaunchScreenConfig().with_co_orbital(
        ev.CoOrbitalScreenConfig(AZIMUTH, L.steering().with_cutoff(CUTOFF), 3)
    )
    rows = [L.small_catalogue()[1]]
    report = ev.screen_launch_intercepts(
        L.two_stage_vehicle(),
        L.pad(),
        L.epoch(),
        21600.0,
        [nv.enums.LaunchInterceptMode.CoOrbital],
        config,
        L.constellation(rows),
    )
    # The screen flags within the vehicle's budget; the scenario searches without one.
    assert report.target_ids == [rows[0][0]]
    return report.min_delta_vs[0]


def _miss(scenario, epoch):
    hit = scenario.interceptor.get_state_at_epoch(epoch)
    aim = scenario.target.get_state_at_epoch(epoch)
    return float(np.linalg.norm(vec(hit.position) - vec(aim.position))), hit, aim


def check_impulsive_kinetic_hit():
    from support import launch as L

    nv = _nv()
    s = _co_orbital(_impulsive())
    r = s.report
    assert r.kind == nv.enums.LaunchScenarioKind.CoOrbital and r.endgame == nv.enums.InterceptEndgame.KineticHit
    steering = L.steering().with_cutoff(CUTOFF)
    profile = nv.elements.AscentProfile.fly(L.two_stage_vehicle(), L.pad(), AZIMUTH, steering, L.epoch())
    assert r.injection_epoch == profile.epochs[-1] and r.launch_epoch == L.epoch()
    assert r.departure_delta_v == _screened_delta_v()
    assert seconds_between(r.tail_end_epoch, r.intercept_epoch) == 600.0
    assert (r.transfer_burn_epochs, r.settle_epoch, r.staged) == ([], None, None)
    assert (r.departure_burn_duration, r.propellant_consumed) == (0.0, 0.0)
    miss, hit, aim = _miss(s, r.intercept_epoch)
    assert miss < 1e-3, miss
    assert math.isclose(r.closing_speed, np.linalg.norm(vec(hit.velocity) - vec(aim.velocity)), rel_tol=1e-9)
    # The plain coast from the injection through the tail.
    first, last = s.interceptor.ephemeris.get_epoch_range()
    assert first == r.injection_epoch and last == r.tail_end_epoch
    assert s.interceptor.id == "interceptor" and s.interceptor.mass == 1000.0
    assert s.interceptor is s.interceptor and s.target is s.target
    a, b = s.report, s.report
    assert a is not b and a.to_json() == b.to_json()
    assert list(json.loads(a.to_json())) == REPORT_KEYS
    # Omitting the configuration is the default one (finite burns), as None is.
    again = nv.events.co_orbital_intercept(L.two_stage_vehicle(), L.pad(), AZIMUTH, steering, L.epoch(), _target())
    assert again.report.to_json() == _co_orbital(None).report.to_json()


def check_finite_kinetic_hit():
    s = _co_orbital(_nv().events.ScenarioConfig())
    r = s.report
    assert r.departure_burn_duration > 0.0
    # The scenario engine burns at a constant flow: propellant = flow x duration.
    assert math.isclose(r.propellant_consumed, FLOW * r.departure_burn_duration, rel_tol=1e-12)
    assert r.departure_delta_v == _screened_delta_v()
    miss, _, _ = _miss(s, r.intercept_epoch)
    assert miss < 1e-3, miss
    assert math.isclose(s.interceptor.mass, 100_000.0 - r.propellant_consumed, rel_tol=1e-12)
    # The arc runs from the injection through the burn into the coast without a gap.
    states = s.interceptor.ephemeris.get_states()
    assert states[0].epoch == r.injection_epoch
    times = [seconds_between(x.epoch, states[0].epoch) for x in states]
    assert all(b > a for a, b in zip(times, times[1:]))


def check_rendezvous():
    nv = _nv()
    s = _co_orbital(_impulsive().with_endgame(nv.enums.InterceptEndgame.Rendezvous))
    r = s.report
    assert r.endgame == nv.enums.InterceptEndgame.Rendezvous and r.propellant_consumed > 0.0
    miss, after, aim = _miss(s, r.intercept_epoch)
    assert np.linalg.norm(vec(after.velocity) - vec(aim.velocity)) < 1e-6
    assert miss < 1e-3, miss
    # The closing speed is the one before the arrival burn.
    assert r.closing_speed > 1.0


def check_dispersed_runs_repeat():
    nv = _nv()
    config = _impulsive().with_dispersion(nv.events.BurnDispersion(0.01, 0.001, 0.5, 11))
    a, b = _co_orbital(config), _co_orbital(config)
    assert a.report.to_json() == b.report.to_json()
    pa = [tuple(x.position) for x in a.interceptor.ephemeris.get_states()]
    pb = [tuple(x.position) for x in b.interceptor.ephemeris.get_states()]
    assert pa == pb
    miss, _, _ = _miss(a, a.report.intercept_epoch)
    assert miss > 0.1, miss


def _cartesian_target():
    """The element-set target as a Cartesian state at the launch epoch: flown by Gauss-Jackson 8
    at its own step, as the interceptor is."""
    from support import launch as L

    nv = _nv()
    state = _target().get_state_at_epoch(L.epoch(), nv.enums.ReferenceFrame.TEME)
    return nv.bodies.Satellite().with_id("target").with_cartesian_state(state).with_dry_mass(500.0)


def _arc_ends_at_its_tail(satellite, tail_end):
    """The satellite's arc ends exactly at `tail_end`, with the state a propagation of the same
    satellite (its cache cleared) gives there: returns the last knot's distance from it [km] and
    how far past the knot before it the end lies [s]."""
    nv = _nv()
    states = satellite.ephemeris.get_states()
    assert states[-1].epoch == tail_end, seconds_between(states[-1].epoch, tail_end)
    gap = seconds_between(states[-1].epoch, states[-2].epoch)
    satellite.ephemeris = None
    flown = satellite.get_state_at_epoch(tail_end, nv.enums.ReferenceFrame.TEME)
    return float(np.linalg.norm(vec(flown.position) - vec(states[-1].position))), gap


def check_arcs_end_at_the_tail_end():
    """With finite burns the interceptor's Gauss-Jackson arc once ran 7 to 9 s past the report's
    tail end (impulsive runs ended on it), and a Cartesian target's ran past it too. Every arc
    now ends on the tail end with the state its satellite propagates there, finite and impulsive,
    kinetic hit and rendezvous, element-set and Cartesian targets."""
    nv = _nv()
    finite = nv.events.ScenarioConfig()
    endgame = nv.enums.InterceptEndgame.Rendezvous
    runs = [
        ("finite", finite, _target()),
        ("impulsive", _impulsive(), _target()),
        ("finite, Cartesian target", finite, _cartesian_target()),
        ("impulsive, Cartesian target", _impulsive(), _cartesian_target()),
        ("finite rendezvous", finite.with_endgame(endgame), _target()),
    ]
    for name, config, target in runs:
        s = nv.events.co_orbital_intercept(*_co_orbital_arguments(), target, config)
        r = s.report
        assert seconds_between(r.tail_end_epoch, r.intercept_epoch) == 600.0, name
        miss, _, _ = _miss(s, r.intercept_epoch)
        assert miss < 1e-3, (name, miss)
        for body in (s.interceptor, s.target):
            distance, gap = _arc_ends_at_its_tail(body, r.tail_end_epoch)
            print(name, body.id, "last step", gap, "s, off a propagation by", distance, "km")
            assert 0.0 < gap and distance < 1e-5, (name, body.id, gap, distance)
    print("ok")


# ---- insertion --------------------------------------------------------------------------------


def point(a, e, i, raan, argp, mean_anomaly):
    """TEME position and velocity of elements (numpy transcription, Newton on Kepler's equation)."""
    big_e = mean_anomaly
    for _ in range(50):
        big_e -= (big_e - e * math.sin(big_e) - mean_anomaly) / (1 - e * math.cos(big_e))
    nu = 2 * math.atan2(math.sqrt(1 + e) * math.sin(big_e / 2), math.sqrt(1 - e) * math.cos(big_e / 2))
    p = a * (1 - e * e)
    r_pf = p / (1 + e * math.cos(nu)) * np.array([math.cos(nu), math.sin(nu), 0.0])
    v_pf = math.sqrt(MU / p) * np.array([-math.sin(nu), e + math.cos(nu), 0.0])

    def rot(axis, angle):
        c, s = math.cos(angle), math.sin(angle)
        if axis == 3:
            return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])

    q = rot(3, raan) @ rot(1, i) @ rot(3, argp)
    return q @ r_pf, q @ v_pf


def _state(position, velocity):
    from support import launch as L

    nv = _nv()
    v = nv.elements.CartesianVector
    return nv.elements.CartesianState(L.epoch(), nv.enums.ReferenceFrame.TEME, v(*position), v(*velocity))


def _insert(r, v, config, target=INSERTION_TARGET):
    nv = _nv()
    return nv.events.insert_onto_orbit(_state(r, v), nv.elements.KeplerianElements(*target), config)


def _impulsive_insertion():
    nv = _nv()
    return nv.events.InsertionConfig().with_burn_mode(nv.enums.BurnExecutionMode.Impulsive)


def check_staged_insertion():
    from support import launch as L

    r, v = point(*PARKING)
    done = _insert(r, v, _impulsive_insertion())
    r_tgt, v_tgt = point(*INSERTION_TARGET)
    assert done.is_staged and len(done.transfer_burn_epochs) == 1
    assert done.burn_durations == [0.0, 0.0] and done.propellant_consumed == 0.0
    assert done.injection_epoch == L.epoch()
    settled = done.satellite.get_state_at_epoch(done.settle_epoch)
    assert np.linalg.norm(vec(settled.position) - r_tgt) < 1e-3
    assert np.linalg.norm(vec(settled.velocity) - v_tgt) < 1e-6
    first, last = done.ephemeris.get_epoch_range()
    assert first == L.epoch() and seconds_between(last, done.settle_epoch) >= 3600.0 - 1e-9
    # One object on every read; it survives the satellite's own cache.
    assert done.satellite is done.satellite
    arc = done.ephemeris
    assert done.ephemeris is arc
    done.satellite.ephemeris = None
    assert done.ephemeris is arc and arc.number_of_states > 0

    finite = _insert(r, v, _nv().events.InsertionConfig())
    assert finite.is_staged and len(finite.burn_durations) == 2 and min(finite.burn_durations) > 0.0
    assert math.isclose(finite.propellant_consumed, FLOW * sum(finite.burn_durations), rel_tol=1e-9)
    settled = finite.satellite.get_state_at_epoch(finite.settle_epoch)
    assert np.linalg.norm(vec(settled.position) - r_tgt) < 1e-2


def check_insertion_modes():
    from support import launch as L

    nv = _nv()
    r, v = point(*INSERTION_TARGET)
    # Already on the point: nothing is flown.
    done = _insert(r, v, nv.events.InsertionConfig())
    assert not done.is_staged and done.transfer_burn_epochs == []
    assert done.burn_durations == [] and done.propellant_consumed == 0.0 and done.settle_epoch == L.epoch()
    # A 1 m/s trim: one finite burn from the injection epoch.
    done = _insert(r, v + np.array([0.0, 0.001, 0.0]), nv.events.InsertionConfig())
    assert not done.is_staged and len(done.burn_durations) == 1 and done.propellant_consumed > 0.0
    assert abs(seconds_between(done.settle_epoch, L.epoch()) - done.burn_durations[0]) < 2e-9
    # The trim is the velocity difference at the injection; gravity turns the velocity by about
    # 2e-5 km/s over the 2 ms burn.
    settled = done.satellite.get_state_at_epoch(done.settle_epoch)
    assert np.linalg.norm(vec(settled.velocity) - v) < 1e-4
    # 2 km off the point on an orbit of the same size: staged.
    ahead = _insert(r + 2.0 * v / np.linalg.norm(v), v, _impulsive_insertion())
    assert ahead.is_staged
    # A negative fraction stages even a trim.
    forced = _insert(r, v + np.array([0.0, 0.0, 0.0005]), _impulsive_insertion().with_staged_energy_gap_fraction(-1.0))
    assert forced.is_staged and forced.transfer_burn_epochs


def check_insertion_refusals():
    r, v = point(*PARKING)
    low = (6420.0, 0.0, 0.9, 1.2, 0.3, 2.5)
    try:
        _insert(r, v, _impulsive_insertion(), target=low)
    except ValueError as refused:
        text = str(refused)
    else:
        raise AssertionError("a transfer through 42 km of altitude was flown")
    prefix, rest = text.split("the corrected staged transfer's osculating perigee (")
    perigee, tail = rest.split(" km) is below the safe minimum (")
    assert prefix == "" and float(perigee) < 6478.137
    assert tail == "6478.137 km); the departure geometry has no physical arc"


def check_cleared_arc_and_concurrent_reads():
    r, v = point(*INSERTION_TARGET)
    done = _insert(r, v, _impulsive_insertion())
    arc = done.satellite.ephemeris
    done.satellite.ephemeris = None
    text = (
        "the insertion's satellite no longer carries its truth arc: `satellite.ephemeris` was cleared before "
        "`insertion.ephemeris` was first read"
    )
    try:
        done.ephemeris
    except ValueError as refused:
        assert str(refused) == text
    else:
        raise AssertionError("a cleared arc was read")
    done.satellite.ephemeris = arc
    # The cell stayed empty: a later read succeeds, and concurrent first reads make one object.
    fresh = _insert(r, v, _impulsive_insertion())
    seen = []
    barrier = threading.Barrier(8)

    def read():
        barrier.wait()
        seen.append(fresh.ephemeris)

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(e) for e in seen}) == 1
    assert done.ephemeris is done.ephemeris


# ---- new launch -------------------------------------------------------------------------------


def new_launch_vehicle():
    from support import launch as L

    nv = _nv()
    return nv.bodies.LaunchVehicle(
        [L.stage(8000.0, 90000.0, 2.2e6, 290.0), L.stage(1500.0, 16000.0, 1.2e5, 340.0)], 1000.0
    )


def new_launch_site(corridor=(0.5, 2.0)):
    nv = _nv()
    return nv.bodies.LaunchSite(nv.elements.GeodeticPosition(*NEW_LAUNCH_SITE, 0.1), *corridor)


def _new_launch(raan):
    from support import launch as L

    nv = _nv()
    ev = nv.events
    suspected = nv.elements.KeplerianElements(6778.0, 0.0005, NEW_LAUNCH_INCLINATION, raan, 0.0, 0.5)
    window = ev.LaunchWindow(L.epoch(), L.epoch() + nv.time.TimeSpan.from_seconds(86400.0))
    config = ev.NewLaunchConfig().with_burn_mode(nv.enums.BurnExecutionMode.Impulsive)
    return ev.new_launch_into_suspected_orbit(new_launch_site(), new_launch_vehicle(), suspected, window, config)


def crossing_offsets(raan):
    """Seconds after the window start at which the site passes the plane northbound (GMST06)."""
    import erfa

    from support import launch as L

    latitude, longitude = NEW_LAUNCH_SITE
    u = math.asin(math.sin(latitude) / math.sin(NEW_LAUNCH_INCLINATION))
    alpha = raan + math.atan2(math.cos(NEW_LAUNCH_INCLINATION) * math.sin(u), math.cos(u))
    start = L.epoch()
    d1, d2 = 2400000.5 + start.days, start.nanoseconds / 86400e9
    local = erfa.gmst06(d1, d2, d1, d2) + longitude
    first = ((alpha - local) % (2 * math.pi)) / (2 * math.pi) * SIDEREAL_DAY
    return [first + k * SIDEREAL_DAY for k in (-1, 0, 1)]


def _node(state):
    h = np.cross(vec(state.position), vec(state.velocity))
    return math.atan2(h[0], -h[1]) % (2 * math.pi)


def _check_new_launch(scenario, raan):
    from support import launch as L

    nv = _nv()
    r = scenario.report
    assert r.kind == nv.enums.LaunchScenarioKind.NewLaunch and r.staged is True
    assert (r.intercept_epoch, r.departure_delta_v, r.closing_speed) == (None, None, None)
    start = seconds_between(r.launch_epoch, L.epoch())
    assert 0.0 <= start <= 86400.0
    assert seconds_between(r.injection_epoch, r.launch_epoch) > 0.0
    # The launch precedes the crossing by about the ascent's time of flight.
    assert min(abs(start - t) for t in crossing_offsets(raan)) < 1200.0
    sat = scenario.satellite
    assert sat.name == "new_launch" and sat is scenario.satellite
    arc = sat.ephemeris
    first, last = arc.get_epoch_range()
    assert first == r.launch_epoch and last == r.tail_end_epoch
    error = (_node(arc.get_state_at_epoch(r.injection_epoch)) - raan + math.pi) % (2 * math.pi) - math.pi
    assert abs(error) < 1e-5, error
    # Continuous from liftoff: neighbouring knots no farther apart than 9 km/s covers.
    states = arc.get_states()
    positions = np.array([tuple(s.position) for s in states])
    times = np.array([seconds_between(s.epoch, states[0].epoch) for s in states])
    jumps = np.linalg.norm(np.diff(positions, axis=0), axis=1)
    assert np.all(np.diff(times) > 0.0) and np.all(jumps <= 9.0 * np.diff(times) + 1e-6)


def check_new_launch():
    first = _new_launch(1.0)
    _check_new_launch(first, 1.0)
    again = _new_launch(1.0)
    assert again.report.to_json() == first.report.to_json()
    a = [tuple(s.position) for s in first.satellite.ephemeris.get_states()]
    b = [tuple(s.position) for s in again.satellite.ephemeris.get_states()]
    assert a == b


def check_new_launch_node_next_to_zero():
    # The node difference passes through zero while the injection node wraps from 2π to 0; a
    # difference left in (−2π, 2π) reads that as a wrap and misses this crossing.
    _check_new_launch(_new_launch(0.01), 0.01)


def check_high_velocity():
    """From an equatorial pad half a kilometre up to a low-inclination target, with a short tail:
    the suborbital interceptor comes down soon after the crossing."""
    from support import launch as L

    nv = _nv()
    site = nv.bodies.LaunchSite(nv.elements.GeodeticPosition(0.0, math.radians(-50.0), 0.5), 0.5, 2.0)
    target = nv.bodies.Satellite.from_tle(nv.elements.TLE(*L.tle_lines(40100, 6.0, 330.0, 0.001, 0.0, 20.0, 15.2)))
    config = _impulsive().with_post_intercept_tail(nv.time.TimeSpan.from_seconds(30.0))
    s = nv.events.high_velocity_intercept(site, L.epoch(), target, config)
    r = s.report
    assert r.kind == nv.enums.LaunchScenarioKind.HighVelocity and r.injection_epoch is None
    assert r.launch_epoch == L.epoch() and seconds_between(r.tail_end_epoch, r.intercept_epoch) == 30.0
    assert r.closing_speed > 5.0
    miss, _, _ = _miss(s, r.intercept_epoch)
    assert miss < 1e-3, miss
    assert s.interceptor.ephemeris.get_epoch_range()[0] == L.epoch()


# Pads at 5, 28.5 and 45 degrees north, one a little below the ellipsoid as sea-level pads where the
# geoid dips are, each with a target whose plane passes over it.
REAL_PADS = [
    ((5.0, -52.8, 0.01), (10.0, 300.0)),
    ((28.5, -80.6, -0.03), (35.0, 300.0)),
    ((45.0, 63.3, 0.09), (52.0, 40.0)),
]


def check_high_velocity_from_real_pads():
    """Before, every pad more than about 0.6 degrees from the equator lay inside the integrator's
    sphere of 6378.135 km, so the first trial flight failed and the scenario reported that the
    departure correction did not converge. Now each truth arc flies from its pad, meets the target
    at the intercept and stays above the ellipsoid."""
    import erfa

    from support import launch as L

    nv = _nv()
    config = _impulsive().with_post_intercept_tail(nv.time.TimeSpan.from_seconds(30.0))
    for (latitude, longitude, height), (inclination, raan) in REAL_PADS:
        position = nv.elements.GeodeticPosition(math.radians(latitude), math.radians(longitude), height)
        site = nv.bodies.LaunchSite(position, 0.0, 6.0)
        tle = L.tle_lines(40200 + int(latitude), inclination, raan, 0.001, 0.0, 20.0, 15.2)
        target = nv.bodies.Satellite.from_tle(nv.elements.TLE(*tle))
        s = nv.events.high_velocity_intercept(site, L.epoch(), target, config)
        r = s.report
        miss, _, _ = _miss(s, r.intercept_epoch)
        assert miss < 1e-3, (latitude, miss)
        states = s.interceptor.ephemeris.get_states()
        assert states[0].epoch == L.epoch()
        points = np.array([tuple(x.position) for x in states]) * 1000.0
        _, _, heights = erfa.gc2gd(1, points)
        assert np.min(heights) / 1000.0 >= -0.2, (latitude, np.min(heights))


# Pads at 13 degrees north and 33 degrees south, each against a low and a steep LEO target.
FALLING_PADS = [(13.0, 80.2, 0.0), (-33.0, 151.2, 0.05)]
FALLING_TARGETS = [(6.0, 330.0), (51.6, 40.0)]


def check_high_velocity_tail_ends_on_the_ground():
    """With the default configuration (finite burns, a 600 s tail) the suborbital interceptor comes
    down after the intercept; the scenario once failed with the integrator's decay error. The
    intercept stands and the interceptor's arc ends where it comes down to the ellipsoid; the
    report's tail ends at the intercept plus the tail, where the target's arc ends."""
    import erfa

    from support import launch as L

    nv = _nv()
    config = nv.events.ScenarioConfig()
    grounded = 0
    for latitude, longitude, height in FALLING_PADS:
        position = nv.elements.GeodeticPosition(math.radians(latitude), math.radians(longitude), height)
        site = nv.bodies.LaunchSite(position, 0.0, 6.0)
        for k, (inclination, raan) in enumerate(FALLING_TARGETS):
            tle = L.tle_lines(40300 + 10 * k + int(abs(latitude)), inclination, raan, 0.001, 0.0, 20.0, 15.2)
            target = nv.bodies.Satellite.from_tle(nv.elements.TLE(*tle))
            s = nv.events.high_velocity_intercept(site, L.epoch(), target, config)
            r = s.report
            miss, _, _ = _miss(s, r.intercept_epoch)
            assert miss < 1e-3, (latitude, inclination, miss)
            assert seconds_between(r.tail_end_epoch, r.intercept_epoch) == 600.0
            states = s.interceptor.ephemeris.get_states()
            tail = seconds_between(states[-1].epoch, r.intercept_epoch)
            assert states[0].epoch == L.epoch() and 0.0 < tail <= 600.0, (latitude, inclination, tail)
            _, _, heights = erfa.gc2gd(1, np.array([tuple(x.position) for x in states]) * 1000.0)
            assert np.min(heights) >= -1.0, (latitude, inclination, np.min(heights))  # metres: the pad itself
            assert s.target.ephemeris.get_epoch_range()[1] == r.tail_end_epoch
            print(latitude, inclination, "tail", tail, "last height km", heights[-1] / 1000.0)
            if tail < 600.0:
                grounded += 1
                # It ends on its way down, a fraction of a second above the ellipsoid (the last step
                # of the flight may not reach closer without a stage of it going into the ground).
                last = states[-1]
                assert np.dot(vec(last.position), vec(last.velocity)) < 0.0, (latitude, inclination)
                assert heights[-1] / 1000.0 < 1.0, (latitude, inclination, heights[-1])
    assert grounded >= 1, grounded
    print("ok")


# ---- arcs above the ground ----------------------------------------------------------------------

J2 = 1.08262668e-3
EQUATORIAL_RADIUS = 6378.137
EARTH_RATE = 7.292115e-5  # rad/s
SCENARIO_MASS = 100_000.0  # kg: the 1000 kg interceptor with its scenario tank
# ERFA's geodetic height against the library's height along the geocentric radius, read off TEME
# positions (the ellipsoid tilted by the polar motion): both within a few centimetres near the
# ground; a metre is the check's allowance.
HEIGHT_ALLOWANCE = 0.001  # km
ARC_BELOW = (
    r"^(?:the on-orbit insertion onto the suspected orbit failed: )?the (?P<arc>.+) passes below the Earth's "
    r"surface: its lowest point, (?P<seconds>\S+) s into it, lies at a height of (?P<height>\S+) km above the "
    r"WGS-84 ellipsoid$"
)


def heights_km(positions):
    """Geodetic heights [km] of positions [km] by ERFA on WGS-84."""
    import erfa

    _, _, h = erfa.gc2gd(1, np.asarray(positions, dtype=float) * 1000.0)
    return h / 1000.0


def _finals_1980():
    """(MJD UTC, x_p [rad], y_p [rad], UT1−UTC [s]) rows of the Finals 1980 table in use (the one
    `run_truth` hands the child, else the fixture's)."""
    rows = []
    directory = os.environ.get("NORVANE_ASSET_DIRECTORY", os.path.join(DATA, "launch_truth"))
    with open(os.path.join(directory, "finals.1980")) as table:
        for line in table:
            if len(line) > 68 and line[57:68].strip():
                pole = [float(line[c : c + 9]) * math.pi / 648000.0 for c in (18, 37)]
                rows.append((float(line[7:15]), *pole, float(line[58:68])))
    return np.array(rows)


def earth_fixed_km(positions, mjd_utc):
    """TEME positions [km] at MJD UTC epochs turned into ITRF by ERFA: the 1982 sidereal angle of
    UT1 and the pole, both interpolated linearly in the fixture's Finals 1980 table; a chain apart
    from the library's own."""
    import erfa

    table = _finals_1980()
    mjd = np.asarray(mjd_utc, dtype=float)
    x_p, y_p, dut1 = (np.interp(mjd, table[:, 0], table[:, k]) for k in (1, 2, 3))
    out = []
    for r, t, x, y, d in zip(np.asarray(positions, dtype=float), mjd, x_p, y_p, dut1):
        theta = erfa.gmst82(2400000.5, t + d / 86400.0)
        out.append(erfa.pom00(x, y, 0.0) @ erfa.rz(theta, np.eye(3)) @ r)
    return np.array(out)


def lowest_height(ephemeris, per_interval=16, earth_fixed=False):
    """The lowest geodetic height [km] of an ephemeris read as a caller reads it: at its knots and
    at `per_interval` epochs between each two, through its own lookup; with the seconds after its
    first knot at which it lies. `earth_fixed` reads the TEME positions in ITRF first
    (`earth_fixed_km`), where the pads stand; otherwise they are read as they are."""
    from support import launch as L

    nv = _nv()
    states = ephemeris.get_states()
    start = states[0].epoch
    times = [L.seconds_between(s.epoch, start) for s in states]
    fractions = np.arange(per_interval) / per_interval
    samples = [a + f * (b - a) for a, b in zip(times, times[1:]) for f in fractions] + [times[-1]]
    span = nv.time.TimeSpan
    points = [tuple(ephemeris.get_state_at_epoch(start + span.from_seconds(float(t))).position) for t in samples]
    if earth_fixed:
        points = earth_fixed_km(points, [_utc_mjd(start) + t / 86400.0 for t in samples])
    h = heights_km(points)
    k = int(np.argmin(h))
    return float(h[k]), samples[k]


def refusal(text):
    """The arc, the seconds into it and the lowest height [km] a refusal names."""
    import re

    match = re.match(ARC_BELOW, text)
    assert match, text
    return match["arc"], float(match["seconds"]), float(match["height"])


def _j2_acceleration(r):
    x, y, z = r
    rn = math.sqrt(x * x + y * y + z * z)
    k = 1.5 * J2 * MU * EQUATORIAL_RADIUS**2 / rn**5
    zz = 5.0 * z * z / (rn * rn)
    return -MU * r / rn**3 + k * np.array([x * (zz - 1.0), y * (zz - 1.0), z * (zz - 3.0)])


def fly_j2(r0, v0, seconds, burn=None):
    """Two-body + J2 flight from (r0, v0) for `seconds` (scipy DOP853). With `burn` (a delta-v
    vector, km/s) the flight opens with the scenario engine's finite burn along it: 5e7 N at 450 s
    from 100 t, for the time that delivers its magnitude. Returns the dense solution and the burn's
    duration."""
    from scipy.integrate import solve_ivp

    duration = 0.0
    direction = np.zeros(3)
    if burn is not None:
        size = float(np.linalg.norm(burn))
        direction = np.asarray(burn) / size
        duration = SCENARIO_MASS * (1.0 - math.exp(-size / (450.0 * 0.00980665))) / FLOW

    def rates(t, y):
        a = _j2_acceleration(y[:3])
        if t < duration:
            a = a + direction * (5e7 / (SCENARIO_MASS - FLOW * t)) / 1000.0
        return np.concatenate([y[3:], a])

    state = np.concatenate([np.asarray(r0, dtype=float), np.asarray(v0, dtype=float)])
    # The burn is its own leg: the thrust's end is a corner the step control should not straddle.
    legs = [(0.0, duration), (duration, seconds)] if duration > 0.0 else [(0.0, seconds)]
    pieces = []
    for a, b in legs:
        if b <= a:
            continue
        leg = solve_ivp(rates, (a, b), state, method="DOP853", rtol=1e-11, atol=1e-9, dense_output=True)
        pieces.append((a, b, leg.sol))
        state = leg.y[:, -1]

    def at(t):
        for a, b, sol in pieces:
            if t <= b:
                return sol(t)
        return pieces[-1][2](t)

    return at, duration


def solve_finite_departure(r0, v0, guess, seconds, aim):
    """The engine's burn vector from (r0, v0) that, flown finite and coasted under two-body + J2,
    reaches `aim` after `seconds`: Newton with forward differences, independent of the library's
    own corrections."""
    burn = np.asarray(guess, dtype=float)
    for _ in range(8):
        miss = fly_j2(r0, v0, seconds, burn)[0](seconds)[:3] - aim
        if np.linalg.norm(miss) < 1e-3:
            break
        jacobian = np.empty((3, 3))
        for j in range(3):
            shifted = burn.copy()
            shifted[j] += 1e-4
            jacobian[:, j] = (fly_j2(r0, v0, seconds, shifted)[0](seconds)[:3] - aim - miss) / 1e-4
        burn = burn - np.linalg.solve(jacobian, miss)
    return burn


def _site(latitude, longitude, height):
    nv = _nv()
    position = nv.elements.GeodeticPosition(math.radians(latitude), math.radians(longitude), height)
    return nv.bodies.LaunchSite(position, 0.0, 6.0)


def _element_set_target(number, inclination, raan, mean_anomaly, mean_motion):
    from support import launch as L

    nv = _nv()
    return nv.bodies.Satellite.from_tle(
        nv.elements.TLE(*L.tle_lines(number, inclination, raan, 0.001, 0.0, mean_anomaly, mean_motion))
    )


# A pad on the equator 20 m up and an 8 degree target: the finite departure ended its burn 43.5 m
# under the ellipsoid, 49 m between its states.
EQUATORIAL_PAD = (0.0, -50.0, 0.02)
EQUATORIAL_PAD_TARGET = (
    "1 41000U 17001A   17001.00000000  .00000000  00000-0  00000-0 0  9993",
    "2 41000   8.0000  40.0000 0010000   0.0000  20.0000 15.20000000    11",
)
# Pads from 60 degrees south to 70 degrees north, on the ellipsoid to 0.2 km above it, each against a
# low target whose plane passes over it and a twelve-hour one.
CLEARANCE_PADS = [(-60.0, 0.02), (-30.0, 0.0), (0.0, 0.02), (13.0, 0.05), (28.0, 0.02), (45.0, 0.2), (70.0, 0.02)]


def check_high_velocity_arcs_stay_above_the_ground():
    """A finite departure from a pad near the equator starts level, sinks under its own weight
    until its thrust has built up speed, and ended tens of metres under the ellipsoid (49 m on the
    equatorial pad), where the integrators, which stop a flight only 0.2 km below it, let it through.
    Every success now stays above the ellipsoid at its knots and between them as it is read; every
    refusal names the arc and its lowest height, and an independent scipy flight of the same
    departure (the engine's burn solved again under two-body + J2 to reach the same aim) sinks as
    deep."""
    from support import launch as L

    nv = _nv()
    mode = nv.enums.BurnExecutionMode
    cases = [(EQUATORIAL_PAD, nv.bodies.Satellite.from_tle(nv.elements.TLE(*EQUATORIAL_PAD_TARGET)))]
    for k, (latitude, height) in enumerate(CLEARANCE_PADS):
        low = _element_set_target(41100 + k, min(abs(latitude) + 2.0, 98.0), 40.0, 20.0, 15.2)
        twelve_hours = _element_set_target(41200 + k, 55.0, 300.0, 20.0, 2.006)
        cases += [((latitude, -50.0, height), low), ((latitude, -50.0, height), twelve_hours)]
    refused = []
    for pad, target in cases:
        site = _site(*pad)
        floor = min(0.0, pad[2])
        for burn in (mode.Finite, mode.Impulsive):
            config = nv.events.ScenarioConfig().with_burn_mode(burn)
            try:
                s = nv.events.high_velocity_intercept(site, L.epoch(), target, config)
            except ValueError as error:
                arc, seconds, height = refusal(str(error))
                print(pad, burn, "refused:", arc, seconds, height)
                assert arc in ("interceptor's departure burn", "interceptor's coast to the intercept"), arc
                assert height < floor and seconds >= 0.0, (pad, burn, height)
                refused.append((pad, target, burn, height))
                continue
            lowest, when = lowest_height(s.interceptor.ephemeris)
            print(pad, burn, "lowest", lowest, "km at", when, "s")
            assert lowest >= floor - HEIGHT_ALLOWANCE, (pad, burn, lowest, when)
            assert lowest_height(s.target.ephemeris, 4)[0] > 100.0
    assert {p for p, _, b, _ in refused if b == mode.Finite} >= {EQUATORIAL_PAD, (-30.0, -50.0, 0.0)}, refused
    assert all(b == mode.Finite for _, _, b, _ in refused), refused

    # The refused departures flown again by scipy: the impulsive scenario of the same pad and target
    # gives the aim (the search does not depend on the burn model); the engine's burn that reaches
    # it from the pad sinks under the ellipsoid as deep as the refusal says.
    for pad, target, _, reported in refused:
        try:
            hit = nv.events.high_velocity_intercept(
                _site(*pad), L.epoch(), target, nv.events.ScenarioConfig().with_burn_mode(mode.Impulsive)
            )
        except ValueError:
            continue
        r = hit.report
        seconds = L.seconds_between(r.intercept_epoch, L.epoch())
        first = hit.interceptor.ephemeris.get_states()[0]
        r0 = vec(first.position)
        v_pad = np.cross([0.0, 0.0, EARTH_RATE], r0)
        aim = vec(hit.target.get_state_at_epoch(r.intercept_epoch).position)
        burn = solve_finite_departure(r0, v_pad, vec(first.velocity) - v_pad, seconds, aim)
        flight, duration = fly_j2(r0, v_pad, seconds, burn)
        times = np.linspace(0.0, duration + 60.0, 4001)
        independent = float(np.min(heights_km([flight(t)[:3] for t in times])))
        print(pad, "reported", reported, "scipy", independent)
        assert independent < min(0.0, pad[2]) and abs(independent - reported) < 0.005, (pad, reported, independent)
    print("ok")


# Pads at 0, 6 and 13 degrees north toward targets of 2 and 21 degrees met on their way down.
TAIL_PADS = [(0.0, 0.02), (6.0, 0.0), (13.0, 0.05)]
TAIL_TARGETS = [(2.0, 300.0, 200.0), (21.0, 150.0, 100.0)]


def check_tail_end_is_the_intercept_plus_the_tail():
    """When the interceptor came down before the tail ended, the report's tail end was moved to
    where it landed (77 to 99 s after the intercept here) while the target's arc ran the whole
    tail. The tail end is the intercept plus the configured tail again; the target's arc ends
    there and the interceptor's ends at it or, on its way down, where it meets the ground."""
    from support import launch as L

    nv = _nv()
    mode = nv.enums.BurnExecutionMode
    landed = 0
    for k, (latitude, height) in enumerate(TAIL_PADS):
        site = _site(latitude, -50.0, height)
        for j, (inclination, raan, mean_anomaly) in enumerate(TAIL_TARGETS):
            target = _element_set_target(41300 + 10 * k + j, inclination, raan, mean_anomaly, 15.2)
            for burn, tail in ((mode.Impulsive, 600.0), (mode.Finite, 600.0), (mode.Impulsive, 900.0)):
                config = nv.events.ScenarioConfig().with_burn_mode(burn)
                config = config.with_post_intercept_tail(nv.time.TimeSpan.from_seconds(tail))
                s = nv.events.high_velocity_intercept(site, L.epoch(), target, config)
                r = s.report
                assert r.tail_end_epoch == r.intercept_epoch + nv.time.TimeSpan.from_seconds(tail)
                assert s.target.ephemeris.get_epoch_range()[1] == r.tail_end_epoch
                end = s.interceptor.ephemeris.get_epoch_range()[1]
                down = L.seconds_between(end, r.intercept_epoch)
                print(latitude, inclination, burn, tail, "interceptor ends", down, "s after the intercept")
                assert 0.0 < down <= tail
                if down < tail:
                    landed += 1
                    last = s.interceptor.ephemeris.get_states()[-1]
                    assert np.dot(vec(last.position), vec(last.velocity)) < 0.0
                    assert 0.0 <= heights_km([tuple(last.position)])[0] + HEIGHT_ALLOWANCE < 1.0
    assert landed == 18, landed
    print("ok")


def _dipping_orbit(perigee_height, mean_anomaly=-0.3):
    """A 6700 km orbit whose osculating perigee (on the equator, at the node) lies `perigee_height`
    [km] above the equatorial radius; with the Earth's oblateness the flight passes about 0.46 km
    lower, 4.5 minutes after the epoch."""
    a = 6700.0
    return (a, 1.0 - (EQUATORIAL_RADIUS + perigee_height) / a, 0.9, 1.2, 0.0, mean_anomaly)


def check_insertion_arcs_stay_above_the_ground():
    """Orbits that pass between the ellipsoid and the integrators' ground 0.2 km under it were
    flown and returned: a direct trim onto such a target, and a staged insertion whose phasing
    coast runs through such a perigee, came back with arcs 57 and 157 m under the ellipsoid. They
    are refused now naming the settled tail or the phasing coast, at the depth a scipy two-body +
    J2 flight of the same orbit finds; the arcs that clear it come back whole."""
    nv = _nv()
    mode = nv.enums.BurnExecutionMode
    runs = []
    for perigee in (0.3, 0.4, 0.5, 0.6):
        for burn in (mode.Finite, mode.Impulsive):
            orbit = _dipping_orbit(perigee)
            r, v = point(*orbit)
            config = nv.events.InsertionConfig().with_burn_mode(burn)
            runs.append(("settled tail", perigee, r, v, v + np.array([0.0, 0.001, 0.0]), orbit, config))
    for perigee in (0.3, 0.4, 0.5):
        r, v = point(*_dipping_orbit(perigee))
        config = _impulsive_insertion().with_staged_energy_gap_fraction(-1.0)
        runs.append(("phasing coast", perigee, r, v, v, (6778.0, 0.001, 0.9, 1.2, 0.0, 4.3), config))
    refused = 0
    for arc_name, perigee, r, v, flown_v, target, config in runs:
        flight, _ = fly_j2(r, v, 600.0)
        independent = float(np.min(heights_km([flight(t)[:3] for t in np.linspace(0.0, 600.0, 6001)])))
        try:
            done = _insert(r, flown_v, config, target=target)
        except ValueError as error:
            arc, seconds, height = refusal(str(error))
            print(arc_name, perigee, "refused:", arc, seconds, height, "scipy", independent)
            assert arc == arc_name and height < 0.0 and 200.0 < seconds < 300.0
            assert abs(height - independent) < 0.005, (perigee, height, independent)
            refused += 1
            continue
        lowest, when = lowest_height(done.ephemeris)
        print(arc_name, perigee, "lowest", lowest, "at", when, "scipy", independent)
        assert lowest >= -HEIGHT_ALLOWANCE and independent > -0.005, (perigee, lowest, independent)
    assert refused == 6, refused
    print("ok")


def check_new_launch_arcs_stay_above_the_ground():
    """A suspected orbit whose perigee passes just under the ellipsoid: the new launch settled onto
    it and returned an arc 89 and 139 m under the ellipsoid. The insertion's settled tail is
    refused now; an orbit that clears the ground is flown whole from the pad and stays above it."""
    from support import launch as L

    nv = _nv()
    ev = nv.events
    window = ev.LaunchWindow(L.epoch(), L.epoch() + nv.time.TimeSpan.from_seconds(86400.0))
    config = ev.NewLaunchConfig().with_burn_mode(nv.enums.BurnExecutionMode.Impulsive)
    for perigee, clears in ((0.15, False), (0.2, False), (0.4, True)):
        a = 6778.0
        suspected = nv.elements.KeplerianElements(
            a, 1.0 - (EQUATORIAL_RADIUS + perigee) / a, NEW_LAUNCH_INCLINATION, 1.0, 0.0, 5.5
        )
        try:
            s = ev.new_launch_into_suspected_orbit(new_launch_site(), new_launch_vehicle(), suspected, window, config)
        except ValueError as error:
            text = str(error)
            assert text.startswith("the on-orbit insertion onto the suspected orbit failed: "), text
            arc, _, height = refusal(text)
            print(perigee, "refused:", arc, height)
            assert not clears and arc == "settled tail" and -0.2 < height < 0.0, (perigee, arc, height)
            continue
        lowest, when = lowest_height(s.satellite.ephemeris, 4)
        print(perigee, "lowest", lowest, "at", when)
        assert clears and lowest >= -HEIGHT_ALLOWANCE, (perigee, lowest)
    print("ok")


# ---- departures from sea level and short tails ----------------------------------------------------

HEIGHT_NOISE = 1e-6  # km: the reading noise the ground checks allow under a pad


def _launch(iso):
    return _nv().time.ModifiedJulianDate.from_iso(iso)


def _utc_mjd(epoch):
    utc = epoch.to_system(_nv().enums.TimeSystem.UTC)
    return utc.days + utc.nanoseconds / 86400e9


def _pad_height(state):
    """The height [km] of an arc's first state read in ITRF by ERFA (`earth_fixed_km`) and as its
    TEME position stands."""
    point = [tuple(state.position)]
    return heights_km(earth_fixed_km(point, [_utc_mjd(state.epoch)]))[0], heights_km(point)[0]


# Finite departures from pads on the ellipsoid that were refused for dips of 1e-12 km (two units in
# the last place of the radius, on the equator) to 3 cm (south of it, where the pad itself, read off
# TEME without the polar motion, lies that low) a microsecond into the burn: (latitude, longitude,
# launch, target inclination, right ascension and mean anomaly).
SEA_LEVEL_DEPARTURES = [
    (0.0, 10.0, "2017-01-02T21:10:00Z", (28.0, 124.84, 127.11)),
    (0.0, 10.0, "2017-01-02T21:10:00Z", (97.0, 200.0, 50.0)),
    (-13.0, -50.0, "2017-01-02T06:00:00Z", (15.0, 40.0, 20.0)),
    (-30.0, -50.0, "2017-01-02T06:00:00Z", (32.0, 40.0, 20.0)),
    (-30.0, -50.0, "2017-01-02T06:00:00Z", (51.6, 300.0, 200.0)),
    (-45.0, -50.0, "2017-01-02T06:00:00Z", (47.0, 40.0, 20.0)),
    (-60.0, -50.0, "2017-01-03T13:30:00Z", (68.0, 150.0, 100.0)),
]
# Departures from sea level that do sink into the ground, tens of metres within seconds of the burn,
# and stay refused: (latitude, longitude, launch, target, burn). The impulsive one's cheapest
# crossing sinks 0.94 m under the pad: the search now passes it by, and the departure flies the
# next crossing clear of the ground.
SINKING_DEPARTURES = [
    (0.0, 120.0, "2017-01-01T00:00:00Z", (28.0, 124.84, 127.11), "Finite"),
    (13.0, -50.0, "2017-01-01T00:00:00Z", (15.0, 40.0, 20.0), "Finite"),
    (-30.0, -50.0, "2017-01-01T00:00:00Z", (32.0, 40.0, 20.0), "Finite"),
    (6.0, -50.0, "2017-01-01T00:00:00Z", (8.0, 40.0, 20.0), "Impulsive"),
]


def check_sea_level_departures_rise_from_their_pads():
    """The ground check read the flight's TEME positions as if they were Earth-fixed: south of the
    equator a sea-level pad then lay 1 to 3 cm under the ellipsoid, and a flight rising from it
    seemed to dip a few nanometres deeper than the pad in the first microsecond; on the equator the
    radius's own rounding did the same. Such departures are flown now, finite and impulsive: read in
    ITRF by an independent chain the arc starts on the pad and never goes below it. Departures that
    do sink into the ground are still refused."""
    nv = _nv()
    mode = nv.enums.BurnExecutionMode
    for k, (latitude, longitude, launch, (inclination, raan, anomaly)) in enumerate(SEA_LEVEL_DEPARTURES):
        target = _element_set_target(41500 + k, inclination, raan, anomaly, 15.2)
        for burn in (mode.Finite, mode.Impulsive):
            config = nv.events.ScenarioConfig().with_burn_mode(burn)
            s = nv.events.high_velocity_intercept(_site(latitude, longitude, 0.0), _launch(launch), target, config)
            miss, _, _ = _miss(s, s.report.intercept_epoch)
            pad, as_teme = _pad_height(s.interceptor.ephemeris.get_states()[0])
            lowest, when = lowest_height(s.interceptor.ephemeris, earth_fixed=True)
            print(latitude, longitude, inclination, burn, "pad", pad, "(TEME", as_teme, ") lowest", lowest, "at", when)
            assert miss < 1e-3, (latitude, inclination, burn, miss)
            assert abs(pad) < 1e-7 and lowest >= -HEIGHT_NOISE, (latitude, inclination, burn, pad, lowest, when)
            assert latitude >= 0.0 or as_teme < -5e-6, as_teme  # km: the pad half a centimetre or more under
            assert lowest_height(s.target.ephemeris, 4)[0] > 100.0
    for k, (latitude, longitude, launch, (inclination, raan, anomaly), burn) in enumerate(SINKING_DEPARTURES):
        target = _element_set_target(41600 + k, inclination, raan, anomaly, 15.2)
        config = nv.events.ScenarioConfig().with_burn_mode(getattr(mode, burn))
        try:
            s = nv.events.high_velocity_intercept(_site(latitude, longitude, 0.0), _launch(launch), target, config)
        except ValueError as error:
            arc, seconds, height = refusal(str(error))
            print(latitude, longitude, burn, "refused:", arc, seconds, height)
            assert burn == "Finite", (latitude, burn, str(error))
            assert arc.startswith("interceptor's ") and height < -5e-4, (latitude, burn, arc, height)
            continue
        assert burn == "Impulsive", f"the departure from {latitude}, {longitude} sinks into the ground and was flown"
        miss, _, _ = _miss(s, s.report.intercept_epoch)
        lowest, when = lowest_height(s.interceptor.ephemeris, 4, earth_fixed=True)
        print(latitude, longitude, burn, "flies another crossing: lowest", lowest, "at", when, "miss", miss)
        assert miss < 1e-3 and lowest >= -HEIGHT_NOISE, (latitude, burn, miss, lowest, when)
    print("ok")


# Intercepts that failed with a short tail, the interceptor coming down a minute or two after the
# intercept, inside the steps Gauss-Jackson takes past the tail end: (latitude, height, launch,
# target).
SHORT_TAIL_INTERCEPTS = [
    (0.0, 0.0, "2017-01-01T00:00:00Z", (51.6, 300.0, 200.0)),
    (13.0, 0.0, "2017-01-01T00:00:00Z", (21.0, 150.0, 100.0)),
    (45.0, 0.02, "2017-01-01T00:00:00Z", (51.6, 300.0, 200.0)),
    (-60.0, 0.0, "2017-01-01T00:00:00Z", (62.0, 40.0, 20.0)),
]
# 80 s ends a few seconds before the first of them comes down, inside the step the coast takes past
# the tail end: that step's fall into the ground once cut the arc short at the tail end as if it had
# landed there, 30 km up.
TAILS = (0.0, 1.0, 60.0, 80.0, 600.0)
# Pads at 50 degrees west toward low targets (the pad's latitude plus 2 degrees): (latitude, height,
# target inclination, burn).
LANDING_LAUNCH = "2017-01-01T00:00:00Z"
LANDING_TAILS = [
    (13.0, 0.02, 15.0, "Impulsive"),
    (0.0, 0.3, 2.0, "Finite"),
    (6.0, 0.3, 8.0, "Finite"),
    (13.0, 0.3, 15.0, "Impulsive"),
]


def check_tails_end_in_flight_or_on_the_ground():
    """With tails of 0, 1 or 60 s these intercepts failed "truth-arc propagation failed: produced a
    decayed state with a height below the WGS-84 ellipsoid" while a 600 s tail flew: the arc's last
    state was propagated to the tail end by Gauss-Jackson, whose start-up runs eight steps past it
    and came down. Every tail flies now, finite and impulsive, with the same intercept and closing
    speed (to the arcs' interpolation): the target's arc runs to the tail end, the interceptor's to
    it or to where it first meets the ground after it, and both stay above the ellipsoid as read in
    ITRF. What the interceptor does after the tail end, or after the intercept, never fails the
    scenario."""
    nv = _nv()
    mode = nv.enums.BurnExecutionMode
    landed = 0
    for k, (latitude, height, launch, (inclination, raan, anomaly)) in enumerate(SHORT_TAIL_INTERCEPTS):
        target = _element_set_target(41700 + k, inclination, raan, anomaly, 15.2)
        site = _site(latitude, -50.0, height)
        for burn in (mode.Finite, mode.Impulsive):
            intercepts, closing = set(), []
            for tail in TAILS:
                config = nv.events.ScenarioConfig().with_burn_mode(burn)
                config = config.with_post_intercept_tail(nv.time.TimeSpan.from_seconds(tail))
                s = nv.events.high_velocity_intercept(site, _launch(launch), target, config)
                r = s.report
                intercepts.add((r.intercept_epoch.days, r.intercept_epoch.nanoseconds))
                closing.append(r.closing_speed)
                miss, _, _ = _miss(s, r.intercept_epoch)
                assert miss < 1e-3, (latitude, burn, tail, miss)
                assert r.tail_end_epoch == r.intercept_epoch + nv.time.TimeSpan.from_seconds(tail)
                assert s.target.ephemeris.get_epoch_range()[1] == r.tail_end_epoch
                states = s.interceptor.ephemeris.get_states()
                down = seconds_between(states[-1].epoch, r.intercept_epoch)
                lowest, when = lowest_height(s.interceptor.ephemeris, 4, earth_fixed=True)
                end = heights_km(earth_fixed_km([tuple(states[-1].position)], [_utc_mjd(states[-1].epoch)]))[0]
                print(latitude, burn, tail, "ends", down, "s after the intercept at", end, "km; lowest", lowest)
                assert lowest >= -HEIGHT_NOISE, (latitude, burn, tail, lowest, when)
                assert 0.0 <= down <= tail, (latitude, burn, tail, down)
                if down < tail:
                    landed += 1
                    assert np.dot(vec(states[-1].position), vec(states[-1].velocity)) < 0.0
                    assert end < 1.0, (latitude, burn, tail, end)
            # The interceptor's state at the intercept is read off arcs cut at different ends.
            assert len(intercepts) == 1 and np.ptp(closing) < 1e-4, (intercepts, closing)
    assert landed > 0, landed
    # Hour-long tails that come down a revolution after the intercept, on the ground they once ended
    # at or grazed: the first ended where it met the ellipsoid read off TEME, a centimetre under it in
    # ITRF; the others pass 60 m to 0.2 km under the ellipsoid and out again, above the integrators'
    # ground, and were refused for it. Each ends where it first meets the ground.
    for k, (latitude, height, inclination, burn) in enumerate(LANDING_TAILS):
        target = _element_set_target(41800 + k, inclination, 40.0, 20.0, 15.2)
        config = nv.events.ScenarioConfig().with_burn_mode(getattr(mode, burn))
        config = config.with_post_intercept_tail(nv.time.TimeSpan.from_seconds(3600.0))
        s = nv.events.high_velocity_intercept(_site(latitude, -50.0, height), _launch(LANDING_LAUNCH), target, config)
        r = s.report
        last = s.interceptor.ephemeris.get_states()[-1]
        down = seconds_between(last.epoch, r.intercept_epoch)
        end = heights_km(earth_fixed_km([tuple(last.position)], [_utc_mjd(last.epoch)]))[0]
        lowest, when = lowest_height(s.interceptor.ephemeris, 4, earth_fixed=True)
        miss, _, _ = _miss(s, r.intercept_epoch)
        print(latitude, burn, "comes down", down, "s after the intercept at", end, "km; lowest", lowest, "at", when)
        assert miss < 1e-3 and s.target.ephemeris.get_epoch_range()[1] == r.tail_end_epoch, (latitude, miss)
        assert 2000.0 < down < 3600.0 and np.dot(vec(last.position), vec(last.velocity)) < 0.0, (latitude, down)
        assert 0.0 <= end + HEIGHT_NOISE < 0.01 and lowest >= -HEIGHT_NOISE, (latitude, burn, end, lowest, when)
    print("ok")


# Sea-level sites whose new launches were refused at liftoff, the ascent dipping a few nanometres
# under a pad read off TEME at up to 2.6 cm under the ellipsoid: (latitude, longitude, suspected
# inclination [deg] and right ascension of the node [rad], burn).
SEA_LEVEL_NEW_LAUNCHES = [
    (13.0, 17.6637, 21.958, 4.0, "Finite"),
    (13.0, 17.6637, 21.958, 2.5, "Impulsive"),
    (-30.0, -50.0, 51.6, 4.0, "Impulsive"),
    (-45.0, -50.0, 54.0, 1.0, "Impulsive"),
    (45.0, 63.3, 51.6, 1.0, "Impulsive"),
]


def check_new_launches_rise_from_sea_level():
    """New launches from sea-level sites toward a 500 km suspected orbit: each flies now, its arc
    starting on the pad and never below it as read in ITRF, and settles at the suspected node."""
    from support import launch as L

    nv = _nv()
    ev = nv.events
    window = ev.LaunchWindow(L.epoch(), L.epoch() + nv.time.TimeSpan.from_seconds(86400.0))
    for latitude, longitude, inclination, raan, burn in SEA_LEVEL_NEW_LAUNCHES:
        suspected = nv.elements.KeplerianElements(6878.137, 0.0005, math.radians(inclination), raan, 0.0, 0.5)
        config = ev.NewLaunchConfig().with_burn_mode(getattr(nv.enums.BurnExecutionMode, burn))
        site = _site(latitude, longitude, 0.0)
        s = ev.new_launch_into_suspected_orbit(site, new_launch_vehicle(), suspected, window, config)
        arc = s.satellite.ephemeris
        pad, as_teme = _pad_height(arc.get_states()[0])
        lowest, when = lowest_height(arc, 4, earth_fixed=True)
        node = _node(arc.get_state_at_epoch(s.report.settle_epoch))
        print(
            latitude, longitude, inclination, raan, burn, "pad", pad, "(TEME", as_teme, ") lowest", lowest, "at", when
        )
        assert arc.get_epoch_range()[0] == s.report.launch_epoch
        assert abs(pad) < 1e-7 and lowest >= -HEIGHT_NOISE, (latitude, longitude, raan, pad, lowest, when)
        assert abs((node - raan + math.pi) % (2 * math.pi) - math.pi) < 1e-3, (latitude, raan, node)
    print("ok")


# Finite departures from low pads at 5 degrees north, 30 east whose burns start within a degree or
# so of level, toward 8 and 7 degree targets: (target number, inclination, launch).
LOW_PAD_DEPARTURES = [(41900, 8.0, "2017-01-02T00:00:00Z"), (41901, 7.0, "2017-01-02T00:00:00Z")]


def _scipy_departure(site, launch, target):
    """The finite departure of the impulsive scenario's intercept flown again by scipy (two-body +
    J2): (the flight, its burn's duration, the first state)."""
    nv = _nv()
    config = nv.events.ScenarioConfig().with_burn_mode(nv.enums.BurnExecutionMode.Impulsive)
    hit = nv.events.high_velocity_intercept(site, launch, target, config)
    r = hit.report
    first = hit.interceptor.ephemeris.get_states()[0]
    r0 = vec(first.position)
    v_pad = np.cross([0.0, 0.0, EARTH_RATE], r0)
    aim = vec(hit.target.get_state_at_epoch(r.intercept_epoch).position)
    seconds = seconds_between(r.intercept_epoch, launch)
    burn = solve_finite_departure(r0, v_pad, vec(first.velocity) - v_pad, seconds, aim)
    flight, duration = fly_j2(r0, v_pad, seconds, burn)
    return flight, duration, first


def check_burn_arcs_follow_their_flight():
    """A departure burn of seconds was handed out as its start, centre and end states only, and
    read between them it strayed up to 0.1 km from the flight while the engine's acceleration grew
    five-fold: a departure leaving its pad within a degree or so of level seemed to sink 4 to 28 cm
    in its first second, so pads 1 and 15 cm up were refused though the flight stays above the
    ellipsoid, and the sea-level refusals named depths and instants the flight never had. The arc
    now follows an independent scipy flight of the same burn between its states (to a few
    decimetres, the force models apart): the low pads fly, the arc as read never under the
    ellipsoid in ITRF, and the sea-level pads are refused at the flight's own dip."""
    nv = _nv()
    span = nv.time.TimeSpan
    for number, inclination, iso in LOW_PAD_DEPARTURES:
        target = _element_set_target(number, inclination, 40.0, 20.0, 15.2)
        launch = _launch(iso)
        flight, duration, first = _scipy_departure(_site(5.0, 30.0, 0.0), launch, target)
        times = np.linspace(0.0, duration + 2.0, 801)
        mjd = [_utc_mjd(first.epoch) + t / 86400.0 for t in times]
        scipy_heights = heights_km(earth_fixed_km([flight(t)[:3] for t in times], mjd))
        dip = int(np.argmin(scipy_heights))
        try:
            nv.events.high_velocity_intercept(_site(5.0, 30.0, 0.0), launch, target, nv.events.ScenarioConfig())
        except ValueError as error:
            arc, seconds, height = refusal(str(error))
        else:
            raise AssertionError(f"the sea-level departure toward {inclination} degrees sinks and was flown")
        print(inclination, "sea level refused:", arc, seconds, height, "scipy", scipy_heights[dip], times[dip])
        assert arc == "interceptor's departure burn" and scipy_heights[dip] < -HEIGHT_NOISE
        assert abs(height - scipy_heights[dip]) < 1e-5 and abs(seconds - times[dip]) < 0.05, (height, seconds)
        # A pad above the flight's dip: the flight clears the ellipsoid, and so does its arc.
        pad = 1e-5 if scipy_heights[dip] > -5e-6 else 1.5e-4  # km: 1 or 15 cm
        flight, _, _ = _scipy_departure(_site(5.0, 30.0, pad), launch, target)
        s = nv.events.high_velocity_intercept(_site(5.0, 30.0, pad), launch, target, nv.events.ScenarioConfig())
        miss, _, _ = _miss(s, s.report.intercept_epoch)
        arc = s.interceptor.ephemeris
        states = arc.get_states()
        start = states[0].epoch
        points = [tuple(arc.get_state_at_epoch(start + span.from_seconds(float(t))).position) for t in times]
        heights = heights_km(earth_fixed_km(points, mjd))
        apart = [np.linalg.norm(vec(p) - flight(t)[:3]) for p, t in zip(points, times)]
        print(inclination, "pad", pad, "lowest", heights.min(), "off scipy by", max(apart), "km; miss", miss)
        assert miss < 1e-3 and heights.min() >= -HEIGHT_NOISE, (inclination, miss, heights.min())
        assert max(apart) < 2e-3, (inclination, max(apart))
        assert abs(seconds_between(s.report.launch_epoch, start)) == 0.0 and s.report.departure_burn_duration > 5.0
    print("ok")


# ---- settled tails, crossings the truth can fly, sea-level convergence -----------------------------

# Settled tails that are no whole number of integration steps: Gauss-Jackson carried each on to the
# next point of its 30 s grid.
SETTLED_TAILS = (5.0, 45.0, 3601.0)


def _tail_end_state_follows_the_flight(arc, settle_epoch, tail):
    """The arc's last state against a scipy two-body + J2 flight of the settled state over the
    tail (short tails only: the force models part by metres within a minute)."""
    nv = _nv()
    settled = arc.get_state_at_epoch(settle_epoch)
    flight, _ = fly_j2(vec(settled.position), vec(settled.velocity), tail)
    last = arc.get_states()[-1]
    return float(np.linalg.norm(vec(last.position) - flight(tail)[:3])), nv


def check_settled_tails_end_where_asked():
    """Insertions (staged, direct trims and no burn at all, finite and impulsive) and new launches with settled tails
    of 5, 45 and 3601 s handed out arcs that ran on to the next 30 s step (30, 60 and 3630 s after
    the settle epoch), and a new launch reported that step as its tail end. Each arc now ends at the
    settle epoch plus the tail, the report's tail end with it, and its last state is where the
    flight is then."""
    nv = _nv()
    ev = nv.events
    span = nv.time.TimeSpan.from_seconds
    mode = nv.enums.BurnExecutionMode
    r, v = point(*PARKING)
    near_r, near_v = point(*INSERTION_TARGET)
    for burn in (mode.Finite, mode.Impulsive):
        for tail in SETTLED_TAILS:
            base = ev.InsertionConfig().with_burn_mode(burn).with_settled_tail(span(tail))
            runs = [
                ("staged", _insert(r, v, base)),
                ("trim", _insert(near_r, near_v + np.array([0.0, 0.002, 0.0]), base)),
                ("no burn", _insert(near_r, near_v, base)),
            ]
            for kind, insertion in runs:
                end = insertion.ephemeris.get_epoch_range()[1]
                print(kind, burn, tail, "arc ends", seconds_between(end, insertion.settle_epoch), "s after settling")
                assert insertion.is_staged == (kind == "staged")
                assert (insertion.burn_durations == []) == (kind == "no burn")
                assert end == insertion.settle_epoch + span(tail), (kind, burn, tail)
                assert insertion.satellite.ephemeris.get_epoch_range()[1] == end
                if tail < 60.0:
                    apart, _ = _tail_end_state_follows_the_flight(insertion.ephemeris, insertion.settle_epoch, tail)
                    print("  last state off scipy by", apart, "km")
                    assert apart < 1e-3, (kind, burn, tail, apart)
    for burn in (mode.Finite, mode.Impulsive):
        for tail in SETTLED_TAILS[:2]:
            suspected = nv.elements.KeplerianElements(6778.0, 0.0005, NEW_LAUNCH_INCLINATION, 1.0, 0.0, 0.5)
            from support import launch as L

            window = ev.LaunchWindow(L.epoch(), L.epoch() + span(86400.0))
            config = ev.NewLaunchConfig().with_burn_mode(burn).with_settled_tail(span(tail))
            s = ev.new_launch_into_suspected_orbit(new_launch_site(), new_launch_vehicle(), suspected, window, config)
            rep = s.report
            arc = s.satellite.ephemeris
            print("new launch", burn, tail, "tail end", seconds_between(rep.tail_end_epoch, rep.settle_epoch))
            assert rep.tail_end_epoch == rep.settle_epoch + span(tail), (burn, tail)
            assert arc.get_epoch_range() == (rep.launch_epoch, rep.tail_end_epoch)
            apart, _ = _tail_end_state_follows_the_flight(arc, rep.settle_epoch, tail)
            assert apart < 1e-3, (burn, tail, apart)
    print("ok")


# The 82 degree target met from pads beside the date line (tests/data/launch_truth_2017_november):
# a pad 50 m up was refused for a trial arc 166 m in the ground while pads at 0 and -100 m flew.
DATE_LINE_TARGET = (
    "1 30620U 17001A   17309.38888889  .00000000  00000-0  00000-0 0  9990",
    "2 30620  82.0000   4.0000 0010000   0.0000  16.0000 14.27529684    14",
)
DATE_LINE_LAUNCH = "2017-11-05T09:20:00Z"
# (latitude, longitude, heights [km]): pads beside the date line and one far north of it.
DATE_LINE_PADS = [(0.0, 179.9, (0.05, 0.0, -0.1, 0.03)), (0.0, -179.9, (0.01, 0.05, 0.1)), (70.0, 179.9, (0.05,))]


def check_direct_ascents_pick_crossings_that_fly():
    """The direct-ascent search held its two-body arcs to the integrators' ground, 0.2 km under the
    ellipsoid, while the truth check holds the flight to the ellipsoid (or the pad under it) within a
    millimetre: it picked crossings whose arcs could never fly and the scenario was refused although
    clean ones existed (every pad beside the date line here above 0 m, finite and impulsive). Each
    flies now, its arc read in ITRF by ERFA never below its floor, hitting the target; only a finite
    burn from a pad on or under the ellipsoid may still sink under its own weight before its thrust
    has built up speed (a real dip of a metre or two, as the impulsive flight from the same pad
    shows none)."""
    nv = _nv()
    ev = nv.events
    mode = nv.enums.BurnExecutionMode
    target = nv.bodies.Satellite.from_tle(nv.elements.TLE(*DATE_LINE_TARGET))
    for latitude, longitude, heights in DATE_LINE_PADS:
        for height in heights:
            for burn in (mode.Impulsive, mode.Finite):
                config = ev.ScenarioConfig().with_burn_mode(burn)
                try:
                    s = ev.high_velocity_intercept(
                        _site(latitude, longitude, height), _launch(DATE_LINE_LAUNCH), target, config
                    )
                except ValueError as error:
                    arc, seconds, depth = refusal(str(error))
                    print(latitude, longitude, height, burn, "refused:", arc, seconds, depth)
                    assert burn == mode.Finite and height <= 0.0, (latitude, longitude, height, str(error))
                    assert arc == "interceptor's departure burn" and -0.01 < depth - height < 0.0, (arc, depth)
                    continue
                miss, _, _ = _miss(s, s.report.intercept_epoch)
                lowest, when = lowest_height(s.interceptor.ephemeris, 4, earth_fixed=True)
                floor = min(0.0, height)
                print(
                    latitude, longitude, height, burn, "closing", s.report.closing_speed, "lowest", lowest, "at", when
                )
                assert miss < 1e-3, (latitude, longitude, height, burn, miss)
                assert lowest >= floor - HEIGHT_NOISE, (latitude, longitude, height, burn, lowest, when)
    print("ok")


# A finite departure from sea level at 62 N, 25 E (tests/data/launch_truth_2018_april) that was
# refused "did not converge" at exactly 0 m while 1 mm above and 0.1 m to 100 m below it flew.
SEA_LEVEL_TARGET = (
    "1 32030U 17001A   18100.00000000  .00000000  00000-0  00000-0 0  9997",
    "2 32030  67.0000 289.0000 0010000   0.0000 151.0000 15.90815360    19",
)
SEA_LEVEL_LAUNCH = "2018-04-10T08:47:39Z"
SEA_LEVEL_HEIGHTS = (0.0, 1e-6, -1e-4, -1e-3, -1e-2, -0.1)


def check_sea_level_finite_departure_converges():
    """The finite burn is flown by adaptive steps, so the velocity it leaves moves by up to some
    1e-6 km/s wherever the step sequence changes; the velocity match judged only its last update,
    which here landed 1.2e-6 km/s off after earlier ones had come within 3e-9. Every height now
    flies the same intercept, and an independent scipy flight of the same engine (two-body + J2,
    its burn solved again to reach the same aim) burns as long."""
    nv = _nv()
    ev = nv.events
    target = nv.bodies.Satellite.from_tle(nv.elements.TLE(*SEA_LEVEL_TARGET))
    config = ev.ScenarioConfig().with_max_time_of_flight(120.0)
    config = config.with_post_intercept_tail(nv.time.TimeSpan.from_seconds(30.0))
    launch = _launch(SEA_LEVEL_LAUNCH)
    intercepts, closing = set(), []
    for height in SEA_LEVEL_HEIGHTS:
        site = _site(62.0, 25.0, height)
        s = ev.high_velocity_intercept(site, launch, target, config)
        r = s.report
        miss, _, _ = _miss(s, r.intercept_epoch)
        lowest, when = lowest_height(s.interceptor.ephemeris, 4, earth_fixed=True)
        print(height, "closing", r.closing_speed, "burn", r.departure_burn_duration, "lowest", lowest, "miss", miss)
        assert miss < 1e-3 and lowest >= min(0.0, height) - HEIGHT_NOISE, (height, miss, lowest, when)
        intercepts.add((r.intercept_epoch.days, r.intercept_epoch.nanoseconds))
        closing.append(r.closing_speed)
        if height == 0.0:
            first = s.interceptor.ephemeris.get_states()[0]
            r0 = vec(first.position)
            v_pad = np.cross([0.0, 0.0, EARTH_RATE], r0)
            aim = vec(s.target.get_state_at_epoch(r.intercept_epoch).position)
            seconds = seconds_between(r.intercept_epoch, launch)
            impulsive = ev.high_velocity_intercept(
                site, launch, target, config.with_burn_mode(nv.enums.BurnExecutionMode.Impulsive)
            )
            guess = vec(impulsive.interceptor.ephemeris.get_states()[0].velocity) - v_pad
            burn = solve_finite_departure(r0, v_pad, guess, seconds, aim)
            _, duration = fly_j2(r0, v_pad, seconds, burn)
            print("scipy burn", duration, "s")
            assert abs(duration - r.departure_burn_duration) < 1e-3 * duration, (duration, r.departure_burn_duration)
    # Pads up to 0.1 km apart meet the target at closing speeds a few 1e-4 km/s apart.
    assert len(intercepts) == 1 and np.ptp(closing) < 1e-3, (intercepts, closing)
    print("ok")


# Tables whose rows end at MJD 58848 (tests/data/datadir): a lookup between two rows needs the day
# before and the two after it, so they serve instants up to MJD 58847 only.
TABLE_END_REFUSAL = (
    r"^(?P<prefix>.*)the Earth-orientation table finals\.1980 does not serve the launch epoch: Stale or limited "
    r"finals data cannot support (?P<mjd>\S+)\. MJD must be between (?P<first>\d+) and (?P<last>\d+)\.$"
)


def check_refusals_at_the_end_of_the_tables():
    """A direct ascent launched past what the tables serve was refused "the co-orbital injection
    ascent failed: failed to build the liftoff state: Stale or limited finals data cannot support
    58847.25. MJD must be between 57023 and 58848.": it is no co-orbital scenario, and the epoch lies
    inside the range quoted. The refusal now says the pad could not be placed, names the table, and
    quotes the instants it serves, which leave the epoch out; a co-orbital launch keeps its own
    words."""
    import re

    nv = _nv()
    ev = nv.events
    target = _element_set_target(42000, 67.0, 289.0, 151.0, 15.9)
    for iso, mjd in (("2019-12-30T06:00:00Z", 58847.25), ("2019-12-31T12:00:00Z", 58848.5)):
        with_prefix = {}
        try:
            ev.high_velocity_intercept(_site(62.0, 25.0, 0.0), _launch(iso), target, ev.ScenarioConfig())
        except ValueError as error:
            with_prefix["high velocity"] = str(error)
        from support import launch as L

        try:
            ev.co_orbital_intercept(
                L.two_stage_vehicle(), _site(62.0, 25.0, 0.0), AZIMUTH, L.steering(), _launch(iso), target
            )
        except ValueError as error:
            with_prefix["co-orbital"] = str(error)
        print(iso, with_prefix)
        assert set(with_prefix) == {"high velocity", "co-orbital"}, with_prefix
        for kind, text in with_prefix.items():
            match = re.match(TABLE_END_REFUSAL, text)
            assert match, text
            assert (
                match["prefix"]
                == {
                    "high velocity": "failed to place the launch site in TEME at the launch epoch: ",
                    "co-orbital": "the co-orbital injection ascent failed: failed to build the liftoff state: ",
                }[kind]
            ), text
            assert float(match["mjd"]) == mjd and (match["first"], match["last"]) == ("58485", "58847"), text
    print("ok")


# A staged insertion onto a geostationary point from an injection on 2017-12-10
# (tests/data/launch_truth_2017_december), flown finitely with a settled tail of 59 s; the
# neighbours scale the injection velocity.
GEO_INJECTION_EPOCH = "2017-12-10T18:18:48Z"
GEO_INJECTION = (
    (-3063.0313095891197, 5861.93049145459, 3722.1255863753454),
    (4.818829903337663, 4.201793772777389, -3.080645283720956),
)
GEO_TARGET = (42164.0, 0.0002, 0.0010156435511410238, 3.818944171894252, 3.3990503709687974, 4.531839727627775)
GEO_VELOCITY_SCALES = (1.0 - 1e-4, 1.0 - 1e-6, 1.0, 1.0 + 1e-6, 1.0 + 1e-4)


def check_geo_insertions_converge_where_neighbours_do():
    """The injection itself was refused "the staged transfer differential correction did not
    converge" while the velocity scaled by 1 ± 1e-4 flew: a trial of the terminal burn failed
    because the last step of its flight, cut to a fraction of a nanosecond to end the burn on
    time, was taken for a collapsed step. The injection and its neighbours fly now, finite and
    impulsive, settle on the target point at the target velocity and end their arcs at the settle
    epoch plus the tail."""
    nv = _nv()
    ev = nv.events
    v = nv.elements.CartesianVector
    mode = nv.enums.BurnExecutionMode
    tail = 59.0
    r_tgt, v_tgt = point(*GEO_TARGET)
    position, velocity = GEO_INJECTION
    for scale in GEO_VELOCITY_SCALES:
        injection = nv.elements.CartesianState(
            _launch(GEO_INJECTION_EPOCH),
            nv.enums.ReferenceFrame.TEME,
            v(*position),
            v(*(scale * np.array(velocity))),
        )
        for burn in (mode.Finite, mode.Impulsive):
            config = ev.InsertionConfig().with_burn_mode(burn).with_settled_tail(nv.time.TimeSpan.from_seconds(tail))
            done = ev.insert_onto_orbit(injection, nv.elements.KeplerianElements(*GEO_TARGET), config)
            settled = done.satellite.get_state_at_epoch(done.settle_epoch)
            missed = float(np.linalg.norm(vec(settled.position) - r_tgt))
            off = float(np.linalg.norm(vec(settled.velocity) - v_tgt))
            print(scale, burn, done.burn_durations, done.propellant_consumed, "miss", missed, "velocity", off)
            assert done.is_staged and len(done.burn_durations) == 2, (scale, burn)
            assert missed < 1e-2 and off < 1e-5, (scale, burn, missed, off)
            if burn == mode.Finite:
                assert min(done.burn_durations) > 0.0
                assert math.isclose(done.propellant_consumed, FLOW * sum(done.burn_durations), rel_tol=1e-9)
            _, last = done.ephemeris.get_epoch_range()
            assert last == done.settle_epoch + nv.time.TimeSpan.from_seconds(tail), (scale, burn)
    print("ok")


# Staged insertions from the same injection (its velocity scaled) onto targets of the seeded sweep
# of benchmarks/bench_launch_scenarios.py whose finite sequence was refused where its neighbours
# flew: the sequence's position match stalled 1.67e-3 km from the target point, short of its 1e-3 km
# tolerance. The neighbours scale the velocity once more by 1 ± 1e-4.
STALLED_INSERTIONS = (
    (
        0.9986666615874243,
        (
            26050.135382185046,
            0.019882580036557886,
            0.8584434272995116,
            5.8402930859036735,
            1.2544066147283488,
            3.5285533277523515,
        ),
    ),
    (
        0.9855264829130919,
        (
            24821.85767186164,
            0.06883762257244914,
            0.0780746100305868,
            5.42018739414385,
            2.454987374611588,
            4.4724361970634074,
        ),
    ),
)
# Refused whatever the neighbours do, saying why: a target far out of the departure plane, which
# the coplanar transfer never comes near, and a sequence beyond the scenario engine's propellant.
UNREACHED_INSERTIONS = (
    (
        0.9864885905478635,
        (
            17547.114949154988,
            0.08495664980662655,
            0.9328703661209736,
            4.471975572934132,
            1.262560977512461,
            3.9694119885081114,
        ),
        "the closest trial transfer passes ",
    ),
    (
        1.0162,
        (8618.744401, 0.092701, 0.657476, 6.104733, 1.793631, 4.701192),
        "a trial flight failed: Fuel was exhausted before the maneuver completed",
    ),
)


def _geo_injection(scale):
    nv = _nv()
    v = nv.elements.CartesianVector
    position, velocity = GEO_INJECTION
    return nv.elements.CartesianState(
        _launch(GEO_INJECTION_EPOCH), nv.enums.ReferenceFrame.TEME, v(*position), v(*(scale * np.array(velocity)))
    )


def check_staged_insertions_converge_where_neighbours_do():
    """A burn of seconds was flown between its ends rounded to the nanosecond, by adaptive steps
    whose epochs were each rounded from the last (the roundings added up until the last steps ran
    past the burn's end, where the thrust stops): the impulse flown moved in steps of a
    nanosecond's thrust and by the steps' whims from one trial to the next, and the sequence's
    position match, seeing that noise, stalled short of its tolerance. The stalled insertions and
    their neighbours settle on the target point at the target velocity, with arcs ending at the
    settle epoch plus the tail; the unreached ones are refused saying why."""
    nv = _nv()
    ev = nv.events
    tail = 59.0
    config = ev.InsertionConfig().with_settled_tail(nv.time.TimeSpan.from_seconds(tail))
    for scale, target in STALLED_INSERTIONS:
        r_tgt, v_tgt = point(*target)
        for neighbour in (1.0 - 1e-4, 1.0, 1.0 + 1e-4):
            done = ev.insert_onto_orbit(
                _geo_injection(scale * neighbour), nv.elements.KeplerianElements(*target), config
            )
            settled = done.satellite.get_state_at_epoch(done.settle_epoch)
            missed = float(np.linalg.norm(vec(settled.position) - r_tgt))
            off = float(np.linalg.norm(vec(settled.velocity) - v_tgt))
            print(scale, neighbour, done.burn_durations, "miss", missed, "velocity", off)
            assert done.is_staged and len(done.burn_durations) == 2 and min(done.burn_durations) > 0.0
            assert missed < 1e-2 and off < 1e-5, (scale, neighbour, missed, off)
            assert lowest_height(done.ephemeris, per_interval=4)[0] > 0.0
            _, last = done.ephemeris.get_epoch_range()
            assert last == done.settle_epoch + nv.time.TimeSpan.from_seconds(tail), (scale, neighbour)
    for scale, target, cause in UNREACHED_INSERTIONS:
        try:
            ev.insert_onto_orbit(_geo_injection(scale), nv.elements.KeplerianElements(*target), config)
        except ValueError as refused:
            text = str(refused)
        else:
            raise AssertionError(f"{target} flew")
        print(text)
        assert text.startswith("the staged transfer differential correction did not converge: " + cause), text
        if cause.startswith("the closest"):
            assert float(text.split(" passes ")[1].split(" km ")[0]) > 1000.0, text
    print("ok")


# A pad 10 m up at 7.7 S, 12.8 W and a 23.9 degree target: the cheapest crossing, 2,370 s after the
# launch, flies impulsively, but every finite departure to it comes down on the way.
GROUNDED_TRIAL_PAD = (-7.665300891097829, -12.754232172860924, 0.01)
GROUNDED_TRIAL_TARGET = (43119, 23.863088615328202, 60.40711291481579, 53.407797888257946, 15.530863294986622)
GROUNDED_TRIAL_REFUSAL = (
    "the full-force departure-velocity correction did not converge: a trial arc passes below the Earth's surface "
    "(produced a decayed state with a height below the WGS-84 ellipsoid)"
)


def check_finite_trials_in_the_ground_are_named():
    """The finite corrections that follow the impulsive one dropped the reason of a trial they could
    not fly: the scenario was refused "the full-force departure-velocity correction did not
    converge" alone, and the direct ascent, not told that the flight came down, never tried its next
    crossing. Held to the one crossing, the refusal now says that a trial arc passes below the
    Earth's surface; given the next (2,400 s), the finite ascent flies it, above the ground and onto
    the target, while the impulsive one keeps the cheapest."""
    nv = _nv()
    ev = nv.events
    mode = nv.enums.BurnExecutionMode
    site = _site(*GROUNDED_TRIAL_PAD)
    target = _element_set_target(*GROUNDED_TRIAL_TARGET)
    from support import launch as L

    launch = L.epoch()
    finite = ev.ScenarioConfig().with_burn_mode(mode.Finite)
    try:
        ev.high_velocity_intercept(site, launch, target, finite.with_max_time_of_flight(2380.0))
    except ValueError as refused:
        assert str(refused) == GROUNDED_TRIAL_REFUSAL, str(refused)
    else:
        raise AssertionError("a finite departure whose every trial comes down was flown")
    for burn, flight_s in ((mode.Finite, 2400.0), (mode.Impulsive, 2370.0)):
        s = ev.high_velocity_intercept(site, launch, target, ev.ScenarioConfig().with_burn_mode(burn))
        r = s.report
        miss, _, _ = _miss(s, r.intercept_epoch)
        lowest, when = lowest_height(s.interceptor.ephemeris, 4, earth_fixed=True)
        print(burn, "flight", seconds_between(r.intercept_epoch, launch), "miss", miss, "lowest", lowest, "at", when)
        assert seconds_between(r.intercept_epoch, launch) == flight_s, (burn, r.intercept_epoch)
        assert miss < 1e-3 and lowest >= -HEIGHT_NOISE, (burn, miss, lowest, when)
    print("ok")
