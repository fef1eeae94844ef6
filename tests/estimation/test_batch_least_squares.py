"""Batch least squares against simulated campaigns: a 7000 km LEO seen by three ground stations,
observations made in numpy (pyerfa sites, light time by fixed-point iteration, seeded noise) from
norvane's integrator or python-sgp4 truth."""

import json
import logging
import math
import os
import re
import statistics

import numpy as np
import pytest
from scipy.stats import chi2

import norvane
from norvane.bodies import Satellite, Sensor
from norvane.elements import TLE, CartesianState, Ephemeris, TopocentricElements, TopocentricState
from norvane.enums import BLSTerminationReason, KeplerianType, OrbitDeterminationQuality
from norvane.estimation import BatchLeastSquares, Observation, OrbitDeterminationReport
from support import od_campaign as oc
from support.paths import DATA
from support.processes import run_python

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NO_OBSERVATIONS = "batch least squares requires at least one observation"
NO_SOLVE = "covariance unavailable: solve() has not been called or did not converge"


def child(call, threads=None):
    """Runs a check of support.od_checks in a fresh interpreter with the Sun and Moon tables."""
    pool = f"norvane.set_thread_count({threads})\n" if threads else ""
    code = f"import sys; sys.path.insert(0, {TESTS!r})\nimport norvane\n{pool}import support.od_checks as c\n{call}\n"
    out = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}).stdout
    return json.loads(out.strip().splitlines()[-1])


# ---- osculating fits of integrator truth ---------------------------------------------------------


def test_osculating_fits_are_consistent_with_their_covariance():
    fits = child("c.osculating_campaign(range(20))")
    assert fits[0]["observations"] > 90
    for fit in fits:
        assert "Converged" in fit["reason"]
        assert fit["iterations"] <= 10
        assert 0.85 <= fit["wrms"] <= 1.15
        assert fit["position_error"] < 0.05
        assert fit["position_error"] < 3.0 * fit["position_sigma"]
    # The mean of 20 NEES values of a consistent 6-state estimator is χ²₁₂₀ / 20.
    mean_nees = statistics.mean(fit["nees"] for fit in fits)
    assert chi2.ppf(0.005, 120) / 20 < mean_nees < chi2.ppf(0.995, 120) / 20


def test_rejection_flags_exactly_the_observations_moved_by_50_sigma():
    found = child("c.rejection_campaign([3, 10, 17, 30])")
    assert found["rejected"] == found["shifted"]
    assert found["wrms"] < 1.15


@pytest.mark.parametrize("burn, found", [(1e-3, True), (4e-5, False)], ids=["1 m/s", "0.04 m/s"])
def test_maneuver_search_finds_an_in_track_burn(burn, found):
    # Without the radial penalty an in-track burn and an earlier radial-plus-in-track one fit the
    # post-burn arc about equally; the penalty picks the epoch that needs no radial burn.
    result = child(f"c.maneuver_campaign({burn}, allow_radial=False)")
    if not found:
        assert result["delta_v"] is None and result["epoch_offset"] is None
        return
    radial, in_track, cross = result["delta_v"]
    assert abs(in_track - burn) < 2e-4
    assert math.hypot(radial, cross) < 2e-4
    assert abs(result["epoch_offset"]) < 300.0


def test_results_do_not_depend_on_the_pool_size():
    digests = [child("c.thread_digest()", threads) for threads in (1, 2, 8)]
    assert digests[0] == digests[1] == digests[2]


def test_a_long_solve_stops_on_ctrl_c():
    latency = child("c.interrupted_maneuver_search(0.15)")
    assert latency is not None and latency < 2.0


def test_minimum_fit_span_longer_than_the_observations_fails_after_the_fit():
    message, span, converged, wrms = child("c.fit_span(13 * 3600.0)")
    assert message == f"observation rejection left a fit span of {span:.1f}s, need at least 46800.0s"
    assert converged and wrms is not None  # the solution stays in the record
    assert child(f"c.fit_span({span})") is None


# ---- mean-element fits of python-sgp4 truth (in this process) -----------------------------------


@pytest.fixture
def native_debug():
    previous = norvane.get_native_log_level()
    norvane.set_native_log_level("debug")
    yield
    norvane.set_native_log_level(previous)


@pytest.fixture(scope="module")
def campaign():
    sat, _, _ = oc.sgp4_truth()
    samples = oc.visible_passes(oc.sgp4_states(sat), hours=12.0, step=60.0)
    _, line1, line2 = oc.sgp4_truth(mean_anomaly_deg=10.02, inclination_deg=55.01)
    return sat, samples, oc.observations_from(samples, 3), Satellite.from_tle(TLE(line1, line2))


DIVERGED = (
    r"^batch least squares diverged at iteration 2 after 1 accepted step: the estimate reached radius ([0-9.]+) km "
    r"\(position \[[-0-9., ]+\] km, velocity \[[-0-9., ]+\] km/s\) at the solve epoch, and its observations could "
    r"not be predicted: .*decayed state"
)


DIVERGING = """
import json, math, sys
import numpy as np
sys.path.insert(0, {tests!r})
from support import od_campaign as oc
from norvane.enums import KeplerianType
from norvane.estimation import BatchLeastSquares

sat, _, _ = oc.sgp4_truth()
observations = oc.observations_from(oc.visible_passes(oc.sgp4_states(sat), hours=12.0, step=60.0), 3)
r, v = oc.sgp4_states(sat)(0.0)
out = {{}}
for output_type in (KeplerianType.Osculating, KeplerianType.MeanKozaiGP):
    solver = BatchLeastSquares(observations, oc.truth_satellite(r, -np.asarray(v)))
    solver.output_type = output_type
    try:
        solver.solve()
        message = None
    except ValueError as error:
        message = str(error)
    p = solver.current_estimate.get_state_at_epoch(observations[-1].epoch, oc.TEME).position
    out[str(output_type)] = [message, solver.iteration_count, math.dist((p.x, p.y, p.z), (0, 0, 0))]
print(json.dumps(out))
"""


def test_a_fit_that_diverges_says_so_and_where_it_went():
    """A seed flying the other way round along the truth's path: the first accepted step leaves a
    state that flies at the solve epoch but falls through the Earth before the earlier
    observations. The fit used to end with the propagation's text alone ("produced a decayed
    state ..."), naming neither the fit nor its divergence."""
    code = DIVERGING.format(tests=TESTS)
    out = json.loads(run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}).stdout)
    assert len(out) == 2
    for name, (message, iterations, radius) in out.items():
        found = re.match(DIVERGED, message or "")
        assert found, (name, message)
        assert iterations == 2
        assert float(found.group(1)) == pytest.approx(radius, abs=1e-3), name


def heavy_arc_satellite(sat):
    """The truth's own arc over the campaign as an ephemeris, on a body of 1 kg and 200 m²: the
    satellite flies every observation, while a drag term made from its body decays within hours."""
    states = oc.sgp4_states(sat)
    arc = [
        CartesianState(oc.epoch_at(t), oc.TEME, oc.cv(r), oc.cv(v)) for t in range(0, 43201, 60) for r, v in [states(t)]
    ]
    satellite = (
        Satellite()
        .with_id("light")
        .with_cartesian_state(arc[-1])
        .with_ephemeris(Ephemeris.from_teme_states("light", arc))
    )
    satellite.mass, satellite.drag_area = 1.0, 200.0
    return satellite


@pytest.mark.parametrize(
    "a_priori, output_type, estimate_drag, failed",
    [
        # Sets of theories singular at these inclinations, made from states the classic theory flies.
        (
            "equatorial",
            KeplerianType.MeanKozaiPPT3,
            False,
            "Satellite 99001 PPT3 propagation produced a non-finite state",
        ),
        (
            "retrograde",
            KeplerianType.MeanBrouwerXP,
            False,
            "Satellite 99001 XP propagation integration produced a non-finite step (degenerate mean motion); orbit "
            "may be decayed",
        ),
        # A drag term the set cannot fly back over the observations with.
        ("heavy", KeplerianType.MeanKozaiGP, True, "Satellite light SGP4 propagation produced a decayed state"),
    ],
)
def test_a_starting_set_that_cannot_be_flown_is_named_as_what_failed(
    campaign, a_priori, output_type, estimate_drag, failed
):
    """The a-priori satellite flies every observation; the element set the solve makes from it does
    not. The failure carried only the propagation's text, naming the a-priori satellite."""
    sat, _, observations, _ = campaign
    if a_priori == "heavy":
        satellite = heavy_arc_satellite(sat)
    else:
        _, line1, line2 = oc.sgp4_truth(inclination_deg=0.0 if a_priori == "equatorial" else 180.0)
        satellite = Satellite.from_tle(TLE(line1, line2))
    assert all(satellite.get_state_at_epoch(o.epoch, oc.TEME) for o in observations)
    solver = BatchLeastSquares(observations, satellite)
    solver.output_type, solver.estimate_drag = output_type, estimate_drag
    with pytest.raises(ValueError) as raised:
        solver.solve()
    started = (
        f"batch least squares could not predict the observations from the {output_type.get_name()} element set it "
        f"starts from, made from the a-priori state at {observations[-1].epoch}: "
    )
    assert str(raised.value).startswith(started + failed), str(raised.value)


def test_mean_element_fit_recovers_the_sgp4_orbit(campaign, caplog, native_debug):
    sat, samples, observations, a_priori = campaign
    solver = BatchLeastSquares(observations, a_priori)
    assert solver.output_type == KeplerianType.MeanKozaiGP and len(solver) == len(observations)
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        solver.solve()
    assert solver.converged and solver.termination_reason == BLSTerminationReason.Converged
    assert 0.85 < solver.weighted_rms < 1.15
    for t, *_ in samples[:: len(samples) // 5]:
        got = solver.current_estimate.get_state_at_epoch(oc.epoch_at(t), oc.TEME)
        r, _ = oc.sgp4_states(sat)(t)
        assert np.linalg.norm([got.position.x - r[0], got.position.y - r[1], got.position.z - r[2]]) < 0.05
    covariance = solver.covariance
    assert covariance.dimension == 6 and covariance.covariance_type.get_name() == "Relative"
    report = solver.report
    assert report.quality == OrbitDeterminationQuality.High
    assert report.number_of_sensors == 2 and report.number_of_phenomenologies == 1  # range counts first
    assert report.rms == pytest.approx(solver.rms, rel=1e-12)
    expected = report_metrics(solver.current_estimate, observations)
    assert report.coverage == expected["coverage"]
    assert report.periods == pytest.approx(expected["periods"], rel=1e-9)
    assert report.geometry == pytest.approx(expected["geometry"], abs=1e-9)

    messages = [r.getMessage() for r in caplog.records if r.name.endswith("batch_least_squares")]
    assert f"Starting BLS solve for satellite {a_priori.id} with {len(observations)} observations" in messages
    assert f"Solved High quality state with {report.rms:.3f} km RMS for satellite {a_priori.id}" in messages
    assert any(m.startswith("bls iter=1 trial=0 wrms=") and "state_finite=true" in m for m in messages)


@pytest.mark.parametrize("with_range", [False, True], ids=["angles", "angles-and-range"])
def test_looks_at_one_instant_do_not_make_a_converged_fit(campaign, with_range):
    # Five looks at one epoch from one site see two (or three) of the six directions of the orbit:
    # the fit settled kilometres off and called itself converged while its covariance failed.
    _, samples, _, a_priori = campaign
    t, k, r, v, sr, sv = samples[len(samples) // 2]
    rng = np.random.default_rng(5)
    sensor = oc.sensors()[k]
    looks = [oc.make_observation(oc.epoch_at(t), r, v, sr, sv, sensor, rng, with_range=with_range) for _ in range(5)]
    solver = BatchLeastSquares(looks, a_priori)
    solver.solve()
    assert not solver.converged
    assert solver.termination_reason == BLSTerminationReason.Stalled
    with pytest.raises(ValueError, match="^normal matrix is not positive definite; cannot compute covariance$"):
        solver.covariance


def test_an_observation_listed_twice_is_refused(campaign):
    _, _, observations, a_priori = campaign
    doubled = observations[:20] + observations[:20]
    with pytest.raises(
        ValueError,
        match=rf"^observation 20 \('{observations[0].id}'\) repeats observation 0: a fit counts each observation once$",
    ):
        BatchLeastSquares(doubled, a_priori).solve()


def mean_anomaly(r, v, mu=398600.4415):
    """Mean anomaly [rad] of the two-body orbit through r, v (numpy, independent of norvane)."""
    h = np.cross(r, v)
    e_vec = np.cross(v, h) / mu - r / np.linalg.norm(r)
    e = np.linalg.norm(e_vec)
    nu = math.atan2(h @ np.cross(e_vec, r) / np.linalg.norm(h), e_vec @ r)
    big_e = 2.0 * math.atan2(math.sqrt(1 - e) * math.sin(nu / 2), math.sqrt(1 + e) * math.cos(nu / 2))
    return big_e - e * math.sin(big_e)


def report_metrics(estimate, observations, mu=398600.4415):
    """Coverage, periods and geometry of the report restated in numpy over the estimate's states."""
    bins, lines = set(), []
    rv = []
    for o in observations:
        s = estimate.get_state_at_epoch(o.epoch, oc.TEME)
        r = np.array([s.position.x, s.position.y, s.position.z])
        v = np.array([s.velocity.x, s.velocity.y, s.velocity.z])
        rv.append((o.epoch, r, v))
        bins.add(int(math.degrees(mean_anomaly(r, v)) % 360.0 // 15.0))
        origin = o.topocentric_state.origin_state.position
        line = r - np.array([origin.x, origin.y, origin.z])
        lines.append(line / np.linalg.norm(line))
    first, last = min(rv, key=lambda x: x[0]), max(rv, key=lambda x: x[0])
    span_days = (last[0] - first[0]).in_days()
    _, r, v = last
    a = 1.0 / (2.0 / np.linalg.norm(r) - v @ v / mu)
    periods = span_days * math.sqrt(mu / a**3) * 86400.0 / (2.0 * math.pi)
    eig = np.linalg.eigvalsh(sum(np.outer(u, u) for u in lines))
    geometry = math.degrees(2.0 * math.atan(math.sqrt(min(eig[1] / eig[2], 1.0))))
    return {"coverage": len(bins) / 24.0, "periods": periods, "geometry": geometry}


def test_drag_fit_recovers_bstar_and_python_sgp4_flies_the_element_set():
    from sgp4.api import WGS72, Satrec

    sat, _, _ = oc.sgp4_truth(bstar=3e-4)
    samples = oc.visible_passes(oc.sgp4_states(sat), hours=72.0, step=120.0)
    _, line1, line2 = oc.sgp4_truth(mean_anomaly_deg=10.02, inclination_deg=55.01, bstar=1e-4)
    solver = BatchLeastSquares(oc.observations_from(samples, 4), Satellite.from_tle(TLE(line1, line2)))
    solver.estimate_drag = True
    # The seed reads the osculating state as mean elements and drag decreases are limited to the
    # stored B* per step, so three days take more than the default 20 iterations.
    solver.max_iterations = 50
    solver.solve()
    assert solver.converged and 0.85 < solver.weighted_rms < 1.15
    tle = solver.current_estimate.tle
    assert tle.b_star == pytest.approx(3e-4, rel=0.2)
    fitted = Satrec.twoline2rv(tle.line1, tle.line2, WGS72)
    for t, *_ in samples[::5]:
        _, r, _ = fitted.sgp4(2400000.5 + oc.START.days, t / 86400.0)
        assert np.linalg.norm(np.array(r) - oc.sgp4_states(sat)(t)[0]) < 0.05


def test_rejection_cycles_without_outliers_run_one_resolve(campaign, caplog, native_debug):
    _, _, observations, a_priori = campaign
    plain = BatchLeastSquares(observations, a_priori)
    plain.solve()
    solver = BatchLeastSquares(observations, a_priori)
    solver.reject_bad_observations = True
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        solver.solve()
    assert solver.rejected_observation_ids == []
    resolves = {r.getMessage().split()[2] for r in caplog.records if r.getMessage().startswith("bls reject-resolve")}
    assert resolves == {f"iter={plain.iteration_count + 1}"}  # one re-solve, converging at once


def test_caller_order_does_not_change_the_fit_and_residuals_follow_it(campaign):
    _, _, observations, a_priori = campaign
    shuffled = [observations[j] for j in np.random.default_rng(9).permutation(len(observations))]
    fits = []
    for order in (observations, shuffled):
        solver = BatchLeastSquares(order, a_priori)
        solver.solve()
        fits.append(solver)
    assert fits[0].weighted_rms == fits[1].weighted_rms
    assert fits[0].iteration_count == fits[1].iteration_count
    by_id = {o.id: r for o, r in zip(observations, fits[0].residuals)}
    for o, r in zip(shuffled, fits[1].residuals):
        assert r.epoch == o.epoch
        assert (r.right_ascension, r.declination, r.range) == pytest.approx(
            (by_id[o.id].right_ascension, by_id[o.id].declination, by_id[o.id].range), abs=1e-12
        )


def test_settings_and_stepping(campaign):
    _, _, observations, a_priori = campaign
    solver = BatchLeastSquares(observations, a_priori)
    with pytest.raises(
        ValueError, match=r"^covariance unavailable: solve\(\) has not been called or did not converge$"
    ):
        solver.covariance
    with pytest.raises(ValueError, match=r"^covariance unavailable"):
        solver.report
    solver.iterate()
    solver.iterate()
    assert solver.iteration_count == 2 and solver.termination_reason == BLSTerminationReason.IterationLimit
    stepped = solver.current_estimate.get_state_at_epoch(solver.observations[-1].epoch, oc.TEME)
    solver.solve()
    assert solver.iteration_count <= 10 and solver.converged
    solved = solver.current_estimate.get_state_at_epoch(solver.observations[-1].epoch, oc.TEME)
    assert stepped.position.x != solved.position.x

    # Configuration that does not change the problem keeps the results; the problem's does not.
    solver.reject_bad_observations = True
    solver.analytic_jacobian = False
    solver.max_iterations = 7
    assert solver.converged and solver.termination_reason == BLSTerminationReason.Converged
    solver.estimate_drag = True
    assert not solver.converged and solver.termination_reason is None and solver.weighted_rms is None
    with pytest.raises(ValueError, match="^covariance unavailable"):
        solver.covariance
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del solver.max_iterations

    solver.estimate_drag = False
    solver.max_iterations = 0
    solver.solve()
    assert solver.termination_reason == BLSTerminationReason.IterationLimit
    assert solver.iteration_count == 0 and solver.weighted_rms is None


@pytest.mark.parametrize(
    "name, value",
    [
        ("estimate_drag", True),
        ("estimate_srp", True),
        ("estimate_maneuver", True),
        ("output_type", KeplerianType.MeanBrouwerXP),
        ("a_priori", "a_priori"),
    ],
)
def test_each_setter_of_the_problem_drops_the_last_iteration(campaign, name, value):
    # An iteration fitted under the old a-priori, theory or parameter set must not be read as
    # the result of the new one.
    _, _, observations, a_priori = campaign
    solver = BatchLeastSquares(observations, a_priori)
    solver.iterate()
    assert solver.iteration_count == 1 and solver.weighted_rms is not None
    setattr(solver, name, a_priori if value == "a_priori" else value)
    assert (solver.iteration_count, solver.termination_reason, solver.weighted_rms) == (0, None, None)


def test_solve_refusals(campaign):
    _, _, observations, a_priori = campaign
    empty = BatchLeastSquares([], a_priori)
    assert len(empty) == 0
    with pytest.raises(ValueError, match=f"^{NO_OBSERVATIONS}$"):
        empty.solve()
    assert empty.termination_reason is None

    solver = BatchLeastSquares(observations, a_priori)
    solver.estimate_maneuver = True
    solver.minimum_maneuver_epoch = min(o.epoch for o in observations)
    with pytest.raises(ValueError, match="^minimum_maneuver_epoch must be before the first observation$"):
        solver.solve()


def test_solve_refuses_non_finite_values_and_unusable_noises_naming_the_observation(campaign):
    # A NaN used to surface as an anonymous damping failure after the first iteration, and a noise
    # of zero as unit weight in native units (radians next to kilometres).
    _, samples, observations, a_priori = campaign
    t, k, r, v, sr, sv = samples[3]
    epoch = oc.epoch_at(t)

    def observation(ra=0.1, dec=0.2, rng=1000.0, site=sr, **noises):
        sensor = Sensor(angular_noise=oc.ANGLE_SIGMA)
        sensor.range_noise = oc.RANGE_SIGMA
        for name, value in noises.items():
            setattr(sensor, name, value)
        e = TopocentricElements(ra, dec)
        e.range = rng
        observer = CartesianState(epoch, oc.TEME, oc.cv(site), oc.cv(sv))
        return Observation(sensor, TopocentricState(epoch, e, oc.TEME, observer))

    cases = [
        (observation(ra=math.nan), "has a non-finite right_ascension"),
        (observation(rng=math.inf), "has a non-finite range"),
        (observation(site=[sr[0], math.nan, sr[2]]), "has a non-finite observer state"),
        (observation(range_noise=0.0), "uses range_noise of sensor .*, which is 0"),
        (observation(angular_noise=-1e-5), "uses angular_noise of sensor .*, which is -"),
        (observation(angular_noise=math.inf), "uses angular_noise of sensor .*, which is inf"),
    ]
    for bad, message in cases:
        solver = BatchLeastSquares(observations[:3] + [bad] + observations[3:], a_priori)
        with pytest.raises(ValueError, match=rf"^observation 3 \('{bad.id}'\) {message}"):
            solver.solve()
        assert solver.iteration_count == 0
    # A noise on a channel the observation does not carry is not used, and so not refused.
    unused = observation(ra=float(oc.angles(r - sr)[0]), dec=float(oc.angles(r - sr)[1]), range_rate_noise=0.0)
    solver = BatchLeastSquares(observations[:3] + [unused] + observations[3:], a_priori)
    solver.max_iterations = 1
    solver.solve()


def test_rejection_compares_right_ascension_on_the_sky_near_the_pole():
    # A polar orbit over a station next to the pole, sampled every 5 s there (every minute by two
    # mid-latitude stations): clean observations up to 88 degrees of declination, whose
    # right-ascension noise is up to 30 times the sky noise, must all be kept.
    sat, _, _ = oc.sgp4_truth(inclination_deg=90.0)
    _, line1, line2 = oc.sgp4_truth(mean_anomaly_deg=10.02, inclination_deg=90.01)
    states = oc.sgp4_states(sat)
    rng = np.random.default_rng(11)
    sensors = oc.sensors()
    observations = []
    for t in np.arange(0.0, 6 * 3600.0 + 1e-9, 5.0):
        r, v = states(t)
        for k, (lat, lon) in enumerate(((89.6, 30.0), (40.0, -105.0), (51.5, 0.0))):
            if k > 0 and t % 60.0 != 0.0:
                continue
            sr, sv = oc.site_teme(lat, lon, oc.epoch_at(t))
            los = r - sr
            if los @ sr / (np.linalg.norm(los) * np.linalg.norm(sr)) > math.sin(math.radians(10.0)):
                observations.append(oc.make_observation(oc.epoch_at(t), r, v, sr, sv, sensors[k], rng))
    declinations = np.degrees([o.topocentric_state.elements.declination for o in observations])
    assert np.count_nonzero(declinations > 80.0) >= 15
    solver = BatchLeastSquares(observations, Satellite.from_tle(TLE(line1, line2)))
    solver.reject_bad_observations = True
    solver.solve()
    assert solver.converged
    assert solver.rejected_observation_ids == []


def test_rms_counts_range_or_cross_line_of_sight_only(campaign):
    sat, samples, _, a_priori = campaign
    t, k, r, v, sr, sv = samples[0]
    epoch = oc.epoch_at(t)
    elements = TopocentricElements(None, None)
    elements.range_rate = float((r - sr) @ (v - sv) / np.linalg.norm(r - sr))
    observer = CartesianState(epoch, oc.TEME, oc.cv(sr), oc.cv(sv))
    only_rate = Observation(Sensor(), TopocentricState(epoch, elements, oc.TEME, observer))
    assert BatchLeastSquares([only_rate], a_priori).rms is None
    # Before a solve the RMS is that of the a-priori satellite.
    _, _, observations, _ = campaign
    assert BatchLeastSquares(observations, a_priori).rms > 0.5


# ---- the report's quality rule ------------------------------------------------------------------


def report(rms=0.4, coverage=0.3, periods=0.5, geometry=10.0, phenomenologies=1, trend=0.0):
    return OrbitDeterminationReport(coverage, periods, 1, phenomenologies, 0.1, 1e-4, geometry, rms, None, True, trend)


@pytest.mark.parametrize(
    "fields, quality",
    [
        ({"periods": 3.5}, "High"),
        ({}, "Medium"),  # coverage 0.3 > 0.25
        ({"coverage": 0.2}, "Low"),
        ({"rms": 1.2, "periods": 3.5, "phenomenologies": 3}, "Low"),
        ({"trend": 0.11, "periods": 3.5}, "Low"),
        ({"rms": None, "phenomenologies": 3}, "Medium"),  # High needs an RMS
        ({"rms": 0.6, "coverage": 0.6}, "Medium"),
        ({"coverage": 0.2, "geometry": 30.5}, "Medium"),
        ({"coverage": float("nan"), "periods": 1.5}, "Medium"),
        ({"coverage": float("nan")}, "Low"),
    ],
)
def test_quality_rule(fields, quality):
    assert report(**fields).quality == getattr(OrbitDeterminationQuality, quality)


def test_report_constructor_keeps_its_fields():
    r = OrbitDeterminationReport(
        coverage=0.5,
        periods=2.0,
        number_of_sensors=3,
        number_of_phenomenologies=2,
        position_sigma=0.1,
        velocity_sigma=1e-4,
        geometry=40.0,
        rms=None,
        weighted_rms=1.1,
        converged=False,
        residual_trend_r_squared=0.05,
    )
    assert (r.coverage, r.periods, r.number_of_sensors, r.number_of_phenomenologies) == (0.5, 2.0, 3, 2)
    assert (r.rms, r.weighted_rms, r.converged, r.residual_trend_r_squared) == (None, 1.1, False, 0.05)
    with pytest.raises(TypeError, match="number_of_sensors"):
        OrbitDeterminationReport(0.5, 2.0, "3", 2, 0.1, 1e-4, 40.0, None, 1.1, False, 0.05)
