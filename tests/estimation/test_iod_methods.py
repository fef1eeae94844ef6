"""The angles-only IOD classes (GaussIOD, MultiRevGaussIOD, GoodingIOD, LaplaceIOD, DoubleRIOD,
KarimiMortariIOD): Curtis's Gauss example, the recovery each method reaches on two-body truth
seen from pyerfa ground sites, Karimi-Mortari with three ranges against Herrick-Gibbs, and the
Python surface (counts, properties, texts, frames)."""

import math
import threading
import time

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from norvane.bodies import Sensor
from norvane.elements import CartesianState, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import (
    DoubleRIOD,
    GaussIOD,
    GoodingIOD,
    HerrickGibbsIOD,
    KarimiMortariIOD,
    LaplaceIOD,
    MultiRevGaussIOD,
    Observation,
)
from norvane.time import ModifiedJulianDate, TimeSpan
from support.interrupts import interrupt_child
from support.iod_scenarios import EPOCH, MU, SITE_A, SITE_B, TEME, Scenario, cv, line_of_sight, scenario, vec
from support.iod_scenarios import site as site_state

J2000 = ReferenceFrame.J2000
ANGLES_ONLY = {
    "GaussIOD": lambda obs, mu: GaussIOD(obs, mu),
    "MultiRevGaussIOD": lambda obs, mu: MultiRevGaussIOD(obs, mu),
    "GoodingIOD": lambda obs, mu: GoodingIOD(obs, mu),
    "LaplaceIOD": lambda obs, mu: LaplaceIOD(obs, mu),
    "DoubleRIOD": lambda obs, mu: DoubleRIOD(obs, mu),
    "KarimiMortariIOD": lambda obs, mu: KarimiMortariIOD(obs, [None, None, None], mu),
}


def single(result):
    """The state of a solve; MultiRevGaussIOD's one candidate."""
    if isinstance(result, list):
        assert len(result) == 1
        return result[0]
    return result


# ---- Curtis, Gauss example 5.11 ------------------------------------------------------------------------

RE, FLATTENING, HEIGHT, LATITUDE = 6378.0, 0.003353, 1.0, math.radians(40.0)


def curtis_site(local_sidereal_time_deg):
    theta = math.radians(local_sidereal_time_deg)
    d = math.sqrt(1 - (2 * FLATTENING - FLATTENING**2) * math.sin(LATITUDE) ** 2)
    xy = (RE / d + HEIGHT) * math.cos(LATITUDE)
    z = (RE * (1 - FLATTENING) ** 2 / d + HEIGHT) * math.sin(LATITUDE)
    return [xy * math.cos(theta), xy * math.sin(theta), z]


def curtis_observations():
    rows = [(0.0, 43.537, -8.7833, 44.506), (118.10, 54.420, -12.074, 45.000), (237.58, 64.318, -15.105, 45.499)]
    observations = []
    for t, alpha, delta, lst in rows:
        epoch = EPOCH + TimeSpan.from_seconds(t)
        observer = CartesianState(epoch, TEME, cv(curtis_site(lst)), cv([0.0, 0.0, 0.0]))
        elements = TopocentricElements(math.radians(alpha), math.radians(delta))
        observations.append(Observation(Sensor(), TopocentricState(epoch, elements, TEME, observer)))
    return observations


def test_gauss_reproduces_curtis_example():
    # The sites are built in the inertial frame from the local sidereal times; mu = 398600.
    # The book's answer after iterative improvement (which the exact f and g refinement here
    # reproduces): r2 = (5662.1, 6538.0, 3269.0) km, v2 = (-3.8856, 5.1214, -2.2433) km/s.
    for result in (
        GaussIOD(curtis_observations(), 398600.0).solve(),
        *MultiRevGaussIOD(curtis_observations(), 398600.0).solve(),
    ):
        np.testing.assert_allclose(vec(result.position), [5662.1, 6538.0, 3269.0], atol=2.0)
        np.testing.assert_allclose(vec(result.velocity), [-3.8856, 5.1214, -2.2433], atol=0.01)
        assert result.epoch == EPOCH + TimeSpan.from_seconds(118.10)
        assert result.reference_frame == TEME and result.acceleration is None


# ---- recovery on simulated truth -----------------------------------------------------------------

# (scenario, method, position [km], velocity [km/s]): the recovery each method reaches. Gooding
# and Double-R return the Gauss state itself when it is a plausible orbit. Karimi-Mortari keeps the
# Gauss position and takes a Herrick-Gibbs velocity, so its velocity error grows with the spacing.
# Laplace is limited by its three-point derivatives (and is no use when the site changes between
# observations: its site velocity is then a difference of two sites). On the 40-minute
# geostationary arc from one site Gauss, Gooding, Double-R and angles-only Karimi-Mortari are all
# some 2000 km off, and Laplace comes within 7 km.
RECOVERY = [
    ("leo", "GaussIOD", 1e-6, 3e-7),
    ("leo", "MultiRevGaussIOD", 1e-6, 3e-7),
    ("leo", "GoodingIOD", 1e-6, 3e-7),
    ("leo", "DoubleRIOD", 1e-6, 3e-7),
    ("leo", "KarimiMortariIOD", 1e-6, 1e-5),
    ("leo", "LaplaceIOD", 15.0, 0.15),
    ("leo-two-sites", "GaussIOD", 2e-5, 3e-6),
    ("leo-two-sites", "KarimiMortariIOD", 2e-5, 1e-5),
    ("eccentric", "GaussIOD", 2e-6, 2e-6),
    ("eccentric", "DoubleRIOD", 2e-6, 2e-6),
    ("eccentric", "KarimiMortariIOD", 2e-6, 5e-4),
    ("eccentric", "LaplaceIOD", 150.0, 0.3),
    ("meo", "GaussIOD", 0.08, 1.5e-5),
    ("meo", "GoodingIOD", 0.08, 1.5e-5),
    ("meo", "DoubleRIOD", 0.07, 1.5e-5),
    ("meo", "KarimiMortariIOD", 30.0, 5e-3),
    ("meo", "LaplaceIOD", 20.0, 0.015),
    ("geo", "LaplaceIOD", 15.0, 0.008),
]


GEO_R0, GEO_V0 = [42164.0, 0.0, 50.0], [0.0, 3.0746, 0.05]
GEO_METHODS = ["GaussIOD", "MultiRevGaussIOD", "GoodingIOD", "DoubleRIOD", "KarimiMortariIOD"]


@pytest.mark.parametrize("method", GEO_METHODS)
@pytest.mark.parametrize("step", [1200.0, 3600.0, 7200.0], ids=["20min", "1h", "2h"])
def test_geostationary_arcs_reach_the_orbit_that_fits_all_three_lines_of_sight(method, step):
    # Noise-free geostationary arcs from one site: the methods' own answers were 250 to 40,000 km
    # off while missing the observed lines of sight by up to 1,460 arcseconds.
    case = Scenario(GEO_R0, GEO_V0, [0.0, step, 2 * step], [SITE_A] * 3)
    try:
        result = ANGLES_ONLY[method](case.observations, MU).solve()
    except ValueError:
        result = []
    if result == []:
        # A method whose own iteration breaks down on the longest arc refuses (the multi-revolution
        # form by returning no candidate): never a wrong orbit.
        assert step == 7200.0
        return
    result = single(result)
    dr, dv = case.errors(result)
    assert dr < 1e-5 and dv < 1e-9, (dr, dv)


def test_geostationary_arc_with_two_sites_eight_seconds_apart():
    # Two of the three observations from two sites 8 s apart: the velocity was 1.98 km/s off.
    case = Scenario(GEO_R0, GEO_V0, [0.0, 1800.0, 1808.0], [SITE_A, SITE_A, SITE_B])
    for method in GEO_METHODS:
        dr, dv = case.errors(single(ANGLES_ONLY[method](case.observations, MU).solve()))
        assert dr < 1e-4 and dv < 1e-8, (method, dr, dv)


@pytest.mark.parametrize(("name", "method", "position", "velocity"), RECOVERY, ids=lambda v: str(v))
def test_recovers_the_middle_state(name, method, position, velocity):
    case = scenario(name)
    result = single(ANGLES_ONLY[method](case.observations, MU).solve())
    dr, dv = case.errors(result)
    assert dr < position and dv < velocity, (dr, dv)
    assert result.epoch == EPOCH + TimeSpan.from_seconds(case.times[1])
    assert result.reference_frame == TEME


def observed_from_rest(r0, v0, times, observer):
    """Angles of a two-body truth (scipy) from an observer at rest in inertial space."""
    arc = solve_ivp(
        two_body, (0.0, times[-1]), np.array(r0 + v0), method="DOP853", t_eval=times, rtol=1e-13, atol=1e-12
    )
    observations = []
    for k, t in enumerate(times):
        d = arc.y[:3, k] - observer
        epoch = EPOCH + TimeSpan.from_seconds(t)
        elements = TopocentricElements(math.atan2(d[1], d[0]) % (2 * math.pi), math.atan2(d[2], math.hypot(d[0], d[1])))
        origin = CartesianState(epoch, TEME, cv(observer), cv([0.0, 0.0, 0.0]))
        observations.append(Observation(Sensor(), TopocentricState(epoch, elements, TEME, origin)))
    return observations


def two_body(_t, y):
    return np.concatenate([y[3:], -MU * y[:3] / np.linalg.norm(y[:3]) ** 3])


@pytest.mark.parametrize("method", list(ANGLES_ONLY))
def test_lines_of_sight_in_one_plane_with_the_observer_are_refused(method):
    # An observer in the target's orbit plane: every line of sight lies in that plane, and the
    # angles fix no range. Double-R and Karimi-Mortari returned orbits 4,320 km off and Gooding one
    # 175 km off, as success.
    inclination, node = math.radians(51.6), 0.7
    plane = np.array(
        [
            [math.cos(node), -math.sin(node) * math.cos(inclination)],
            [math.sin(node), math.cos(node) * math.cos(inclination)],
            [0.0, math.sin(inclination)],
        ]
    )
    r0, v0 = plane @ [7000.0, 0.0], plane @ [0.0, math.sqrt(MU / 7000.0)]
    observer = plane @ [6000.0 * math.cos(0.4), 6000.0 * math.sin(0.4)]
    observations = observed_from_rest(list(r0), list(v0), [0.0, 60.0, 120.0], observer)
    iod = ANGLES_ONLY[method](observations, MU)
    if method == "MultiRevGaussIOD":
        assert iod.solve() == []
        return
    with pytest.raises(ValueError, match=r"^line-of-sight vectors are coplanar \(degenerate geometry\)$"):
        iod.solve()


def overhead_pass(height, heading):
    """Three looks a minute apart at a circular orbit passing over SITE_A at the middle one."""
    p, _ = site_state(*SITE_A, 60.0)
    up = p / np.linalg.norm(p)
    east = np.cross([0.0, 0.0, 1.0], up)
    east /= np.linalg.norm(east)
    north = np.cross(up, east)
    r = up * (np.linalg.norm(p) + height)
    v = math.sqrt(MU / np.linalg.norm(r)) * (math.cos(heading) * north + math.sin(heading) * east)
    back = solve_ivp(two_body, (0.0, -60.0), np.concatenate([r, v]), method="DOP853", rtol=1e-13, atol=1e-12)
    return Scenario(list(back.y[:3, -1]), list(back.y[3:, -1]), [0.0, 60.0, 120.0], [SITE_A] * 3)


def line_of_sight_misses(case, observations, state):
    """Angles [rad] between each observed line of sight and the state flown (scipy) to its epoch."""
    y = np.concatenate([vec(state.position), vec(state.velocity)])
    misses = []
    for k, t in enumerate(case.times):
        if t != case.times[1]:
            arc = solve_ivp(two_body, (case.times[1], t), y, method="DOP853", rtol=1e-13, atol=1e-12)
            flown = arc.y[:3, -1]
        else:
            flown = y[:3]
        elements = observations[k].topocentric_state.elements
        seen = flown - case.sites[k]
        observed = line_of_sight(elements.right_ascension, elements.declination)
        misses.append(math.atan2(np.linalg.norm(np.cross(seen, observed)), seen @ observed))
    return misses


@pytest.mark.parametrize("method", list(ANGLES_ONLY))
@pytest.mark.parametrize(("height", "heading"), [(500.0, 0.3), (800.0, 1.2)])
def test_overhead_passes_give_an_orbit_that_reproduces_its_lines_of_sight_or_none(method, height, heading):
    # Laplace returned states 80-95 km off whose flight missed their own lines of sight by 5 degrees.
    case = overhead_pass(height, heading)
    try:
        result = ANGLES_ONLY[method](case.observations, MU).solve()
    except ValueError as refusal:
        assert "does not reproduce the observed lines of sight" in str(refusal) or "coplanar" in str(refusal)
        return
    if result == []:
        return
    result = single(result)
    assert max(line_of_sight_misses(case, case.observations, result)) < 1e-2
    assert case.errors(result)[0] < 20.0


def with_noise(observations, sigma, seed):
    """The observations with Gaussian angle noise of `sigma` [rad] on the sky."""
    rng = np.random.default_rng(seed)
    noisy = []
    for o in observations:
        state = o.topocentric_state
        alpha, delta = state.elements.right_ascension, state.elements.declination
        elements = TopocentricElements(
            (alpha + rng.normal() * sigma / math.cos(delta)) % (2 * math.pi), delta + rng.normal() * sigma
        )
        noisy.append(Observation(o.sensor, TopocentricState(state.epoch, elements, TEME, state.origin_state)))
    return noisy


# (scenario, method, position [km]) under one-arcsecond noise: the answers move by kilometres (by
# hundreds at GEO), but each still reproduces its lines of sight within its own check.
NOISY_RECOVERY = [
    ("leo", "GaussIOD", 15.0),
    ("leo", "GoodingIOD", 15.0),
    ("leo", "DoubleRIOD", 15.0),
    ("leo", "KarimiMortariIOD", 15.0),
    ("leo", "LaplaceIOD", 30.0),
    ("eccentric", "LaplaceIOD", 150.0),
    ("meo", "DoubleRIOD", 200.0),
    ("geo", "LaplaceIOD", 1000.0),
]


@pytest.mark.parametrize(("name", "method", "position"), NOISY_RECOVERY, ids=lambda v: str(v))
def test_sound_solutions_of_noisy_angles_pass_their_own_check(name, method, position):
    # One-arcsecond noise: a solution that fits within the noise is returned, not refused.
    case = scenario(name)
    for seed in range(3):
        observations = with_noise(case.observations, 5e-6, seed)
        result = single(ANGLES_ONLY[method](observations, MU).solve())
        assert case.errors(result)[0] < position
        assert max(line_of_sight_misses(case, observations, result)) < 1e-2


def laplace_polynomial_roots(case):
    """The real roots in [6400, 200000] km of Laplace's range polynomial, built with numpy from the
    observations' angles, sites and times (three-point derivatives at the middle epoch)."""
    t = np.array(case.times)
    tau1, tau3 = t[0] - t[1], t[2] - t[1]
    los = [line_of_sight(*angles) for angles in case.angles]
    first = [tau3 / (tau1 * (tau3 - tau1)), -(tau1 + tau3) / (tau1 * tau3), -tau1 / (tau3 * (tau3 - tau1))]
    second = [2 / (tau1 * (tau1 - tau3)), 2 / (tau1 * tau3), 2 / (tau3 * (tau3 - tau1))]
    l, r = los[1], np.array(case.sites[1])
    l_dot = sum(w * x for w, x in zip(first, los))
    l_ddot = sum(w * x for w, x in zip(second, los))
    r_ddot = sum(w * np.array(x) for w, x in zip(second, case.sites))
    d = 2 * np.linalg.det([l, l_dot, l_ddot])
    k0 = -2 * np.linalg.det([l, l_dot, r_ddot]) / d
    k1 = -2 * MU * np.linalg.det([l, l_dot, r]) / d
    a = r @ r + k0 * k0 + 2 * k0 * (l @ r)
    b = -2 * k1 * (k0 + l @ r)
    roots = np.roots([1.0, 0.0, -a, 0.0, 0.0, b, 0.0, 0.0, -k1 * k1])
    return sorted(x.real for x in roots if abs(x.imag) < 1e-9 * abs(x) and 6400.0 <= x.real <= 200000.0)


@pytest.mark.parametrize(
    ("r0", "v0", "step"),
    [
        ([-36477.35, -16399.014, 12724.419], [1.17776, -0.11414, 3.2292], 60.8),
        ([3121.421, -36109.739, 18056.759], [2.81297, 0.96988, 1.45328], 411.3),
    ],
)
def test_laplace_refuses_the_lowest_root_of_its_polynomial_when_it_misses_the_lines_of_sight(r0, v0, step):
    # High orbits seen from one site: the polynomial has three roots in the window and the true
    # radius is not the lowest one, yet the lowest is what the method takes. Its state lies behind
    # the site and was returned as a solution; it is now refused by the check against the angles.
    case = Scenario(r0, v0, [0.0, step, 2 * step], [SITE_A] * 3)
    roots = laplace_polynomial_roots(case)
    radius = np.linalg.norm(case.truth[:3])
    assert len(roots) == 3 and min(abs(x - radius) for x in roots[1:]) < 5.0
    with pytest.raises(ValueError, match=r"^Laplace IOD result does not reproduce the observed lines of sight \(miss"):
        LaplaceIOD(case.observations, MU).solve()


@pytest.mark.parametrize(
    ("name", "which", "position", "velocity"),
    [
        ("leo", (1,), 1e-9, 1e-5),
        ("meo", (1,), 1e-9, 6e-4),
        ("meo", (0, 1, 2), 1e-9, 1e-5),
        ("geo", (1,), 1e-9, 8e-3),  # angles alone are 2000 km off here
        ("geo", (0, 1, 2), 1e-9, 1e-5),
    ],
)
def test_karimi_mortari_with_measured_ranges(name, which, position, velocity):
    case = scenario(name)
    ranges = [case.ranges[k] if k in which else None for k in range(3)]
    iod = KarimiMortariIOD(case.observations, ranges, MU)
    dr, dv = case.errors(iod.solve())
    assert dr < position and dv < velocity, (dr, dv)
    assert iod.ranges == ranges


def test_karimi_mortari_with_three_ranges_equals_herrick_gibbs():
    case = scenario("leo")  # 60 s and 70 s steps: within Herrick-Gibbs's 5 degrees
    states = [
        CartesianState(o.epoch, TEME, cv(r + rho * line_of_sight(*angles)), None)
        for o, r, rho, angles in zip(case.observations, case.sites, case.ranges, case.angles)
    ]
    hg = HerrickGibbsIOD(states, MU).solve()
    km = KarimiMortariIOD(case.observations, case.ranges, MU).solve()
    np.testing.assert_allclose(vec(km.position), vec(hg.position), rtol=1e-13)
    np.testing.assert_allclose(vec(km.velocity), vec(hg.velocity), rtol=1e-9)
    assert km.epoch == hg.epoch and km.reference_frame == hg.reference_frame == TEME


# ---- frames, conversion and the Python surface ---------------------------------------------------


def test_observations_in_another_frame_are_re_expressed_in_teme():
    case = scenario("leo")
    j2000 = [Observation(o.sensor, o.topocentric_state.to_frame(J2000)) for o in case.observations]
    assert j2000[0].topocentric_state.reference_frame == J2000
    for method in ("GaussIOD", "LaplaceIOD", "KarimiMortariIOD"):
        teme = single(ANGLES_ONLY[method](case.observations, MU).solve())
        other = single(ANGLES_ONLY[method](j2000, MU).solve())
        assert other.reference_frame == TEME
        np.testing.assert_allclose(vec(other.position), vec(teme.position), atol=1e-6)
        np.testing.assert_allclose(vec(other.velocity), vec(teme.velocity), atol=1e-9)


def in_time_system(observation, system):
    state = observation.topocentric_state
    epoch = state.epoch.to_system(system)
    origin = state.origin_state
    observer = CartesianState(epoch, TEME, origin.position, origin.velocity)
    return Observation(observation.sensor, TopocentricState(epoch, state.elements, TEME, observer))


def test_offsets_are_taken_across_time_systems():
    # The outer epochs in TAI and TT, the middle one in UTC: the offsets are the same seconds and
    # the result keeps the middle epoch's own system.
    case = scenario("leo")
    obs = case.observations
    mixed = [in_time_system(obs[0], TimeSystem.TAI), obs[1], in_time_system(obs[2], TimeSystem.TT)]
    assert mixed[0].epoch.time_system == TimeSystem.TAI
    for method in ANGLES_ONLY:
        same = single(ANGLES_ONLY[method](obs, MU).solve())
        got = single(ANGLES_ONLY[method](mixed, MU).solve())
        assert got.epoch.time_system == TimeSystem.UTC and got.epoch == same.epoch
        np.testing.assert_allclose(vec(got.position), vec(same.position), atol=1e-6)
        np.testing.assert_allclose(vec(got.velocity), vec(same.velocity), atol=1e-9)


def without_angles(observation, keep_right_ascension=False):
    state = observation.topocentric_state
    alpha = state.elements.right_ascension if keep_right_ascension else None
    elements = TopocentricElements(alpha, None)
    return Observation(observation.sensor, TopocentricState(state.epoch, elements, TEME, state.origin_state))


@pytest.mark.parametrize("name", ANGLES_ONLY)
def test_conversion_errors_name_the_first_missing_angle(name):
    obs = scenario("leo").observations
    # Only the first failing observation (in stored order) is reported.
    cases = [
        ([obs[0], without_angles(obs[1]), without_angles(obs[2], True)], "right_ascension"),
        ([obs[0], obs[1], without_angles(obs[2], True)], "declination"),
    ]
    for observations, angle in cases:
        with pytest.raises(ValueError, match=f"^angles-only IOD requires {angle} on every observation$"):
            ANGLES_ONLY[name](observations, MU).solve()


def test_a_failed_frame_conversion_is_a_value_error():
    # J2000 observations at an epoch outside the Earth-orientation tables cannot reach TEME.
    epoch = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
    observer = CartesianState(epoch, J2000, cv([6000.0, 1000.0, 2000.0]), cv([0.0, 0.0, 0.0]))
    observation = Observation(Sensor(), TopocentricState(epoch, TopocentricElements(1.0, 0.2), J2000, observer))
    obs = scenario("leo").observations
    for name in ANGLES_ONLY:
        with pytest.raises(ValueError, match="EOP"):
            ANGLES_ONLY[name]([obs[0], observation, obs[2]], MU).solve()


@pytest.mark.parametrize("name", ANGLES_ONLY)
def test_counts_and_mu_are_checked_where_they_belong(name):
    obs = scenario("leo").observations
    for count in (2, 4):
        with pytest.raises(ValueError, match=f"^{name} requires exactly 3 observations, got {count}$"):
            ANGLES_ONLY[name]((obs * 2)[:count], MU)
    # A non-positive mu is accepted at construction and refused by the solve.
    iod = ANGLES_ONLY[name](obs, -1.0)
    assert iod.mu == -1.0
    with pytest.raises(ValueError, match="^gravitational parameter must be positive$"):
        iod.solve()
    got = iod.observations
    assert len(got) == 3 and got[1].id == obs[1].id and got is not iod.observations
    with pytest.raises(AttributeError):
        del iod.observations


def test_karimi_mortari_ranges():
    obs = scenario("leo").observations
    with pytest.raises(ValueError, match="^KarimiMortariIOD requires exactly 3 observations, got 2$"):
        KarimiMortariIOD(obs[:2], [None], MU)
    with pytest.raises(ValueError, match="^KarimiMortariIOD requires exactly 3 range entries, got 2$"):
        KarimiMortariIOD(obs, [None, 5000.0], MU)
    with pytest.raises(TypeError, match="^argument 'ranges'"):
        KarimiMortariIOD(obs, "abc", MU)
    with pytest.raises(TypeError, match="^argument 'ranges'"):
        KarimiMortariIOD(obs, [None, "5000", None], MU)
    # Non-positive ranges are accepted at construction; the solve names the first, before the epochs.
    iod = KarimiMortariIOD([obs[0], obs[0], obs[2]], [1000.0, 0.0, -1.0], MU)
    assert iod.ranges == [1000.0, 0.0, -1.0]
    with pytest.raises(ValueError, match="^range2 must be positive$"):
        iod.solve()
    with pytest.raises(ValueError, match="^observation epochs must be strictly increasing$"):
        KarimiMortariIOD([obs[0], obs[2], obs[1]], [None] * 3, MU).solve()


def test_gauss_setters_and_defaults():
    obs = scenario("leo").observations
    iod = GaussIOD(obs, -5.0)
    assert iod.max_iterations == 50
    multi = MultiRevGaussIOD(obs, MU)
    assert (multi.max_revs, multi.max_iterations) == (0, 50)
    assert GoodingIOD(obs, MU).max_iterations == DoubleRIOD(obs, MU).max_iterations == 50
    # A failed solve changes nothing; the setters then make it solvable.
    with pytest.raises(ValueError, match="^gravitational parameter must be positive$"):
        iod.solve()
    iod.mu = MU
    iod.max_iterations = 0
    assert iod.max_iterations == 0
    with pytest.raises(ValueError, match="^GaussIOD requires exactly 3 observations, got 1$"):
        iod.observations = obs[:1]
    iod.observations = obs[::-1]  # time-reversed samples are accepted
    assert iod.observations[0].id == obs[2].id
    reversed_state = iod.solve()
    assert reversed_state.epoch == EPOCH + TimeSpan.from_seconds(60.0)
    with pytest.raises(TypeError, match="^argument 'value'"):
        iod.max_iterations = "many"
    with pytest.raises(OverflowError):
        iod.max_iterations = -1
    with pytest.raises(TypeError, match="^argument 'mu'"):
        GaussIOD(obs, "mu")
    with pytest.raises(TypeError, match="^argument 'observations'"):
        GaussIOD(5, MU)
    with pytest.raises(TypeError, match="^argument 'max_revs'"):
        MultiRevGaussIOD(obs, MU, "one")
    with pytest.raises(OverflowError):
        DoubleRIOD(obs, MU, -1)
    # Only GaussIOD's inputs are settable.
    for other in (multi, GoodingIOD(obs, MU), LaplaceIOD(obs, MU), DoubleRIOD(obs, MU)):
        with pytest.raises(AttributeError, match="not writable"):
            other.mu = 1.0


def test_multi_rev_gauss_texts():
    obs = scenario("leo").observations
    with pytest.raises(ValueError, match="^multi-revolution Gauss for positive revolution counts is not implemented"):
        MultiRevGaussIOD(obs, MU, 1).solve()
    with pytest.raises(ValueError, match="^first observation must precede third$"):
        MultiRevGaussIOD(obs[::-1], MU).solve()
    flat = [without_angles(o) for o in obs]
    flat = [
        Observation(
            o.sensor,
            TopocentricState(o.epoch, TopocentricElements(0.3 * k, 0.0), TEME, o.topocentric_state.origin_state),
        )
        for k, o in enumerate(flat)
    ]
    with pytest.raises(ValueError, match=r"^line-of-sight vectors are coplanar \(degenerate geometry\)$"):
        GaussIOD(flat, MU).solve()
    assert MultiRevGaussIOD(flat, MU).solve() == []


def test_docstrings():
    assert GaussIOD.max_iterations.__doc__ == "Maximum f/g series refinement iterations."
    assert MultiRevGaussIOD.max_iterations.__doc__ == "Maximum f/g series iterations per hypothesis."
    assert GoodingIOD.max_iterations.__doc__ == "Maximum range-search iterations."
    assert DoubleRIOD.max_iterations.__doc__ == "Maximum Newton iterations on (ρ₁, ρ₃)."
    assert MultiRevGaussIOD.max_revs.__doc__ == "Maximum revolution count to enumerate."
    assert KarimiMortariIOD.ranges.__doc__.startswith("Optional measured ranges [km] at each observation;")
    firsts = [
        (HerrickGibbsIOD, "Runs the Herrick–Gibbs estimator."),
        (GaussIOD, "Runs the Gauss IOD iteration."),
        (MultiRevGaussIOD, "Runs zero-revolution Gauss and returns every viable candidate."),
        (GoodingIOD, "Runs Gooding's IOD."),
        (LaplaceIOD, "Runs Laplace's method."),
        (DoubleRIOD, "Runs the Double-R iteration."),
        (KarimiMortariIOD, "Runs the Karimi-Mortari unified IOD."),
    ]
    for cls, first in firsts:
        lines = cls.solve.__doc__.splitlines()
        assert lines[0] == first and lines[2] == "Releases the GIL during the solve."
        assert cls.mu.__doc__ == "Central-body gravitational parameter [km³/s²]."
    for cls, _ in firsts[1:]:
        assert cls.observations.__doc__ == "The three observations supplied at construction."


def test_solves_run_in_parallel_threads_on_one_object():
    iod = DoubleRIOD(scenario("geo").observations, MU)
    expected = iod.solve()
    results = [None] * 4

    def run(k):
        results[k] = iod.solve()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for state in results:
        assert vec(state.position).tolist() == vec(expected.position).tolist()
        assert vec(state.velocity).tolist() == vec(expected.velocity).tolist()


def test_a_setter_during_a_solve_meets_the_borrow():
    # 10**7 fixed-point evaluations on the geostationary arc take some tenths of a second.
    iod = GaussIOD(scenario("geo").observations, MU, 10**7)
    started = threading.Event()
    solved = []

    def run():
        started.set()
        solved.append(iod.solve())

    thread = threading.Thread(target=run)
    thread.start()
    started.wait()
    time.sleep(0.05)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        iod.mu = 1.0
    thread.join()
    assert iod.mu == MU and len(solved) == 1


def test_ctrl_c_stops_an_unbounded_iteration():
    # On the geostationary arc the Gauss fixed point never settles, so a limit of 10**15
    # evaluations would run for years; SIGINT raises KeyboardInterrupt within a fraction of a second.
    out = interrupt_child("""
        from norvane.estimation import DoubleRIOD, GaussIOD
        from support.interrupts import interrupted
        from support.iod_scenarios import MU, scenario

        observations = scenario("geo").observations
        for make in (lambda: GaussIOD(observations, MU, 10**15), lambda: DoubleRIOD(observations, MU, 10**15)):
            iod = make()
            latency = interrupted(iod.solve, 0.3)
            print("finished" if latency is None else latency)
    """)
    latencies = out.stdout.split()
    assert len(latencies) == 2 and all(float(x) < 2.0 for x in latencies), out.stdout
