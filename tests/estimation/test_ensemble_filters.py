"""The particle filter and the ensemble Kalman filter from Python: their surface and settings,
the prior cloud against an independent transcription of the seeded streams, one update against
the linear Kalman solution as the cloud grows, and the simulated low-orbit campaign (in child
processes, which also pin the pool size)."""

import json
import math
import os
import re
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import norvane
from norvane.bodies import Satellite
from norvane.enums import CovarianceType, ResamplingStrategy, TimeSystem
from norvane.estimation import CovarianceMatrix, EnsembleKalmanFilter, ParticleFilter
from norvane.time import ModifiedJulianDate, TimeSpan
from support import filter_campaign as fc
from support.equinoctial import random_covariance
from support.interrupts import interrupt_child
from support.paths import DATA
from support.processes import run_python
from support.seeded_streams import normals

TESTS = os.path.dirname(DATA)
FILTERS = (ParticleFilter, EnsembleKalmanFilter)
NOT_RUN = "^filter has not processed any observation$"


def size_attribute(cls):
    return "num_particles" if cls is ParticleFilter else "ensemble_size"


def a_priori_with(p):
    covariance = CovarianceMatrix.from_matrix(np.asarray(p).tolist(), CovarianceType.Inertial(fc.TEME))
    return fc.a_priori().with_covariance(covariance)


def test_classes_sit_in_their_places_in_the_estimation_module():
    names = norvane.estimation.__all__
    assert names.index("EnsembleKalmanFilter") == names.index("CovarianceMatrix") + 1
    assert names.index("ParticleFilter") == names.index("OrbitDeterminationReport") + 1
    assert names.index("ProcessNoise") == names.index("ParticleFilter") + 1


@pytest.mark.parametrize(
    "cls, seed, size, message",
    [
        (
            ParticleFilter,
            5792036439498454130,
            1000,
            "a_priori must have a cartesian_state to initialize the particle filter",
        ),
        (
            EnsembleKalmanFilter,
            5003019001474147684,
            100,
            "a_priori must have a cartesian_state to initialize the Kalman filter",
        ),
    ],
)
def test_fresh_filter_defaults_and_refusals(cls, seed, size, message):
    f = cls([], fc.a_priori())
    assert (f.seed, getattr(f, size_attribute(cls)), f.epoch) == (seed, size, None)
    assert f.accepted_observation_ids == [] and f.rejected_observation_ids == []
    for name in ("covariance", "current_estimate"):
        with pytest.raises(ValueError, match=NOT_RUN):
            getattr(f, name)
    with pytest.raises(ValueError, match="^no observations to process$"):
        f.solve()
    with pytest.raises(ValueError, match=f"^{message}$"):
        cls([], Satellite())
    with pytest.raises(TypeError, match="observations"):
        cls(None, fc.a_priori())
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del f.seed


@pytest.mark.parametrize("cls", FILTERS)
def test_cloud_sizes_are_floored_at_two_and_bounded_before_any_draw(cls):
    f = cls([], fc.a_priori())
    name = size_attribute(cls)
    for value, stored in ((0, 2), (1, 2), (3, 3), (1_000_000, 1_000_000)):
        setattr(f, name, value)
        assert getattr(f, name) == stored
    for value in (1_000_001, 2**64 - 1):
        with pytest.raises(ValueError, match=f"^{name} of {value} exceeds the limit of 1000000$"):
            setattr(f, name, value)
    assert getattr(f, name) == 1_000_000
    with pytest.raises((TypeError, OverflowError, ValueError)):
        setattr(f, name, -1)


def test_particle_filter_settings():
    f = ParticleFilter([], fc.a_priori())
    assert f.resampling_strategy == "Systematic" and f.effective_sample_size is None
    f.resampling_strategy = "MULTINOMIAL"
    assert f.resampling_strategy == "Multinomial"
    f.resampling_strategy = ResamplingStrategy.Systematic
    assert f.resampling_strategy == "Systematic"
    with pytest.raises(
        ValueError, match="^unknown resampling strategy 'stratified'; expected 'Systematic' or 'Multinomial'$"
    ):
        f.resampling_strategy = "Stratified"
    with pytest.raises(
        TypeError,
        match='^resampling strategy must be a ResamplingStrategy or one of the strings "Systematic" / "Multinomial"$',
    ):
        f.resampling_strategy = 3


def test_ensemble_inflation_is_at_least_one():
    f = EnsembleKalmanFilter([], fc.a_priori())
    for value, stored in ((0.9, 1.0), (float("nan"), 1.0), (1.25, 1.25)):
        f.inflation = value
        assert f.inflation == stored
    assert (f.last_update_accepted, f.last_innovation_chi_squared, f.last_measurement_dimension) == (None, None, None)


@pytest.mark.parametrize("cls", FILTERS)
def test_prior_cloud_is_the_seeded_draw_of_the_transcribed_stream(cls):
    # At the a-priori epoch nothing is propagated and no noise is added: the cloud is x0 + L z with
    # z from the first stream of the seed, so its mean and sample covariance follow from the
    # transcription and numpy's Cholesky factor.
    p = random_covariance(np.random.default_rng(5), [0.5, 0.4, 0.3, 5e-4, 4e-4, 3e-4])
    f = cls([], a_priori_with(p))
    f.seed = 1234
    setattr(f, size_attribute(cls), 40)
    f.advance_to_epoch(fc.EPOCH)
    x0 = fc.state_vector(fc.a_priori().cartesian_state)
    members = x0 + np.array(normals(1234, 0, 40, 6)) @ np.linalg.cholesky(p).T
    estimate = f.current_estimate
    np.testing.assert_allclose(fc.state_vector(estimate.cartesian_state), members.mean(axis=0), rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(np.array(f.covariance.matrix), np.cov(members.T), rtol=1e-9, atol=1e-15)
    assert f.epoch == fc.EPOCH
    if cls is ParticleFilter:
        assert f.effective_sample_size == pytest.approx(40.0, rel=1e-12)
    # The same epoch once more: no noise, the cloud stays.
    before = np.array(f.covariance.matrix)
    f.advance_to_epoch(fc.EPOCH)
    np.testing.assert_array_equal(np.array(f.covariance.matrix), before)


NOISE_DIMENSION = f"""
import json, sys
sys.path.insert(0, {TESTS!r})
import numpy as np
from support import filter_campaign as fc
from norvane.estimation import EnsembleKalmanFilter, ParticleFilter, ProcessNoise
from norvane.time import TimeSpan

out = {{}}
for cls in (ParticleFilter, EnsembleKalmanFilter):
    f = cls([], fc.a_priori())
    f.seed = 99
    f.set_process_noise(ProcessNoise.default_cartesian_with_drag())
    f.advance_to_epoch(fc.EPOCH)  # dt = 0 adds no noise
    before = f.covariance.matrix
    try:
        f.advance_to_epoch(fc.EPOCH + TimeSpan.from_seconds(60.0))
        message = None
    except ValueError as error:
        message = str(error)
    out[cls.__name__] = {{"message": message, "same_epoch": f.epoch == fc.EPOCH,
                          "same_cloud": f.covariance.matrix == before}}
print(json.dumps(out))
"""


def test_process_noise_of_the_wrong_dimension_fails_the_next_forecast():
    result = run_python(NOISE_DIMENSION, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")})
    for row in json.loads(result.stdout.splitlines()[-1]).values():
        assert row == {
            "message": "process-noise dimension 7 does not match the 6-element filter state",
            "same_epoch": True,
            "same_cloud": True,
        }


UNRECOVERABLE = f"""
import json, sys
sys.path.insert(0, {TESTS!r})
from support import filter_campaign as fc
from norvane.estimation import EnsembleKalmanFilter, ParticleFilter, ProcessNoise
from norvane.time import TimeSpan

def attempt(f, tune):
    first = fc.EPOCH + TimeSpan.from_seconds(60.0)
    f.advance_to_epoch(first)
    tune(f)
    try:
        f.advance_to_epoch(first + TimeSpan.from_seconds(60.0))
        return {{"estimate": repr(f.current_estimate.cartesian_state)}}
    except ValueError as e:
        return {{"message": str(e), "kept": f.epoch == first}}

def inflate(f):
    f.inflation = float("inf")

def absurd_noise(f):
    f.set_process_noise(ProcessNoise.cartesian([1e300] * 3, []))

enkf = EnsembleKalmanFilter([], fc.a_priori())
enkf.ensemble_size = 8
pf = ParticleFilter([], fc.a_priori())
pf.num_particles = 8
print(json.dumps({{"inflation": attempt(enkf, inflate), "particle noise": attempt(pf, absurd_noise)}}))
"""


# A forecast that leaves a member no update can recover from (an infinite inflation; particles
# thrown past the regime the particle filter's measurement model describes) fails and keeps the
# cloud, instead of handing out an estimate of NaN or of 1e150 km.
def test_a_forecast_to_unrecoverable_members_fails_and_keeps_the_cloud():
    result = run_python(UNRECOVERABLE, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")})
    rows = json.loads(result.stdout.splitlines()[-1])
    assert rows["inflation"] == {
        "message": "member 0: the forecast state is non-finite (NaN or infinity)",
        "kept": True,
    }
    assert rows["particle noise"]["kept"] is True, rows
    assert re.fullmatch(
        r"particle \d+: the forecast geocentric radius \S+ km is beyond 1496558\.5 km",
        rows["particle noise"]["message"],
    ), rows


def measurement(x, site_p):
    d = x[:3] - site_p
    return np.array([math.atan2(d[1], d[0]), math.atan2(d[2], math.hypot(d[0], d[1])), np.linalg.norm(d)])


def kalman_update(x0, p0, z, site_p, noise_scale):
    """The linear Kalman update with a numpy finite-difference Jacobian of angles and range."""
    h = np.zeros((3, 6))
    for j in range(3):
        step = np.zeros(6)
        step[j] = 1e-3
        h[:, j] = (measurement(x0 + step, site_p) - measurement(x0 - step, site_p)) / 2e-3
    r = np.diag([fc.ANGLE_SIGMA**2, fc.ANGLE_SIGMA**2, fc.RANGE_SIGMA**2]) * noise_scale**2
    s = h @ p0 @ h.T + r
    k = p0 @ h.T @ np.linalg.inv(s)
    innovation = z - measurement(x0, site_p)
    innovation[0] = (innovation[0] + math.pi) % (2 * math.pi) - math.pi
    return x0 + k @ innovation, p0 - k @ s @ k.T


def test_one_update_approaches_the_kalman_solution_as_the_cloud_grows():
    # A nearly linear problem: a 100 m prior updated at its own epoch (no propagation) by angles
    # and range with the noise scaled tenfold, so the particle filter needs no progressive pass
    # and both clouds are plain Monte Carlo forms of the Bayesian update. Errors in posterior
    # sigmas of the position.
    p0 = np.diag([0.01, 0.01, 0.01, 1e-8, 1e-8, 1e-8])
    prior = a_priori_with(p0)
    x0 = fc.state_vector(prior.cartesian_state)
    truth = np.array(fc.R0 + fc.V0, dtype=float)
    observation = fc.observe(truth[:3], 0.0, 0, np.random.default_rng(3), fc.sensor(0))
    site_p, _ = fc.site(*fc.SITES[0], 0.0)
    elements = observation.topocentric_state.elements
    z = np.array([elements.right_ascension, elements.declination, elements.range])
    x_kf, p_kf = kalman_update(x0, p0, z, site_p, 10.0)
    sigma = np.sqrt(np.diag(p_kf)[:3])
    errors, spreads = {}, {}
    for cls in FILTERS:
        for n in (100, 3000):
            f = cls([], prior)
            setattr(f, size_attribute(cls), n)
            f.set_measurement_noise_scale(10.0)
            assert f.process_observation(observation)
            x = fc.state_vector(f.current_estimate.cartesian_state)
            errors[cls.__name__, n] = float(np.max(np.abs(x[:3] - x_kf[:3]) / sigma))
            spreads[cls.__name__, n] = np.sqrt(np.diag(np.array(f.covariance.matrix))[:3]) / sigma
    # Reached with 100 and 3000 members: particle filter 0.16 and 0.05 sigma, EnKF 0.12 and 0.02.
    for name in ("ParticleFilter", "EnsembleKalmanFilter"):
        assert errors[name, 3000] < 0.1
        assert errors[name, 3000] < errors[name, 100]
        np.testing.assert_allclose(spreads[name, 3000], 1.0, atol=0.05)


CAMPAIGN = f"""
import json, sys
sys.path.insert(0, {TESTS!r})
import numpy as np
import norvane
norvane.set_thread_count(THREADS)
from support import filter_campaign as fc
from norvane.estimation import EnsembleKalmanFilter, ParticleFilter

times = [60.0 * k for k in range(40)]
observations, truths = fc.campaign(times, seed=12)
out = {{}}
for cls, attribute, size in ((ParticleFilter, "num_particles", 300), (EnsembleKalmanFilter, "ensemble_size", 100)):
    f = cls(observations, fc.a_priori())
    setattr(f, attribute, size)
    first = f.solve()
    second = f.solve()
    x = fc.state_vector(second.cartesian_state)
    p = np.array(second.covariance.matrix)
    error = x[:3] - truths[-1][:3]
    out[cls.__name__] = {{
        "state": x.tolist(), "covariance": p.tolist(),
        "repeat": bool(np.array_equal(fc.state_vector(first.cartesian_state), x)
                       and np.array_equal(np.array(first.covariance.matrix), p)),
        "error": float(np.linalg.norm(error)), "nees": float(error @ np.linalg.solve(p[:3, :3], error)),
        "accepted": len(f.accepted_observation_ids),
    }}
print(json.dumps(out))
"""


def campaign_run(threads):
    code = CAMPAIGN.replace("THREADS", str(threads))
    # About 85 s on an idle machine; the bound only catches a hang, so it leaves room for load.
    result = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=600)
    return json.loads(result.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def campaign_runs():
    with ThreadPoolExecutor(2) as pool:  # two fresh interpreters side by side
        return dict(zip((1, 8), pool.map(campaign_run, (1, 8))))


@pytest.mark.parametrize("name, tolerance_km", [("ParticleFilter", 0.5), ("EnsembleKalmanFilter", 0.2)])
def test_campaign_converges_and_repeats_bit_for_bit_on_any_pool(campaign_runs, name, tolerance_km):
    one, eight = campaign_runs[1][name], campaign_runs[8][name]
    assert one["error"] < tolerance_km
    assert one["nees"] < 16.0  # within 4 sigma in the position covariance's metric
    assert one["accepted"] == 40 and one["repeat"]
    assert one["state"] == eight["state"] and one["covariance"] == eight["covariance"]


@pytest.mark.parametrize("cls", FILTERS)
def test_gate_rejection_leaves_the_cloud_and_lists_the_observation(cls):
    observations, _ = fc.campaign([0.0], seed=4)
    f = cls([], fc.a_priori())
    setattr(f, size_attribute(cls), 30)
    f.set_innovation_gate_chi_squared(float("nan"))
    f.advance_to_epoch(fc.EPOCH)
    before = np.array(f.covariance.matrix)
    assert f.process_observation(observations[0]) is False
    assert f.rejected_observation_ids == [observations[0].id] and f.accepted_observation_ids == []
    # The particle filter renormalises its weights on rejection, which may move the last bit.
    np.testing.assert_allclose(np.array(f.covariance.matrix), before, rtol=1e-13, atol=0.0)
    if cls is EnsembleKalmanFilter:
        assert f.last_update_accepted is False and f.last_measurement_dimension == 3
        assert f.last_innovation_chi_squared > 0.0
    f.set_innovation_gate_chi_squared(None)
    assert f.process_observation(observations[0]) is True


@pytest.mark.parametrize("cls", FILTERS)
def test_an_accepted_observation_is_not_taken_again(cls):
    observations = fc.campaign([0.0], seed=4)[0] + fc.campaign([0.0], seed=5)[0]
    repeated = f"^observation '{observations[0].id}' was already given to the filter; an observation is counted once$"
    f = cls([observations[0], observations[1], observations[0]], fc.a_priori())
    setattr(f, size_attribute(cls), 30)
    with pytest.raises(ValueError, match=repeated):
        f.solve()
    f = cls([], fc.a_priori())
    setattr(f, size_attribute(cls), 30)
    assert f.process_observation(observations[0]) is True
    before = np.array(f.covariance.matrix)
    with pytest.raises(ValueError, match=repeated):
        f.process_observation(observations[0])
    np.testing.assert_array_equal(np.array(f.covariance.matrix), before)
    assert f.accepted_observation_ids == [observations[0].id]


def test_particle_filter_with_nan_noise_scale_drops_the_cloud_and_redraws():
    observations, _ = fc.campaign([0.0], seed=4)
    f = ParticleFilter([], fc.a_priori())
    f.num_particles = 20
    f.set_measurement_noise_scale(float("nan"))
    with pytest.raises(ValueError, match="^Cholesky decomposition failed for innovation covariance$"):
        f.process_observation(observations[0])
    assert f.epoch == fc.EPOCH
    with pytest.raises(ValueError, match=NOT_RUN):
        f.covariance
    f.advance_to_epoch(fc.EPOCH)
    assert f.effective_sample_size == pytest.approx(20.0)


INTERRUPT = """
from support import filter_campaign as fc
from support.interrupts import interrupted
from norvane.estimation import EnsembleKalmanFilter, ParticleFilter
from norvane.time import TimeSpan

for cls, attribute in ((ParticleFilter, "num_particles"), (EnsembleKalmanFilter, "ensemble_size")):
    f = cls([], fc.a_priori())
    setattr(f, attribute, 200000)
    # Within five seconds of the call's start.
    latency = interrupted(lambda: f.advance_to_epoch(fc.EPOCH + TimeSpan.from_seconds(86400.0)), 0.5)
    print("finished" if latency is None else f"interrupted {latency < 4.5} {f.epoch is None}")
"""


def test_a_long_forecast_stops_on_ctrl_c_and_keeps_no_cloud():
    result = interrupt_child(INTERRUPT, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")})
    assert result.stdout.split("\n")[:2] == ["interrupted True True"] * 2


def rank_five_covariance():
    p = random_covariance(np.random.default_rng(5), [0.5] * 3 + [5e-5] * 3)
    w, v = np.linalg.eigh(p)
    w[0] = 0.0
    return v @ np.diag(w) @ v.T


@pytest.mark.parametrize("cls", FILTERS)
@pytest.mark.parametrize(
    "p, message",
    [
        (np.zeros((6, 6)), "^a-priori covariance has variance 0 on TEME axis 0; "),
        (np.diag([0.25, 0.25, 0.25, 0.0, 0.0, 0.0]), "^a-priori covariance has variance 0 on TEME axis 3; "),
        (rank_five_covariance(), "^a-priori covariance is rank-deficient; "),
    ],
    ids=["zero", "no-velocity-spread", "rank-five"],
)
def test_a_prior_without_spread_in_every_direction_is_refused(cls, p, message):
    # A cloud drawn from it never leaves the a-priori subspace: a 27.5 km error came back as a
    # success with NEES 5e7.
    f = cls([], a_priori_with(p))
    with pytest.raises(ValueError, match=message):
        f.advance_to_epoch(fc.EPOCH)
    assert f.epoch is None


FAR_EPOCHS = {
    "MJD 0": ModifiedJulianDate(0, 0, TimeSystem.UTC),
    "400 days on": fc.EPOCH + TimeSpan.from_days(400.0),
    "a second past a year back": fc.EPOCH - TimeSpan.from_days(366.0) - TimeSpan.from_seconds(1.0),
}


@pytest.mark.parametrize("target", FAR_EPOCHS.values(), ids=FAR_EPOCHS.keys())
@pytest.mark.parametrize("cls", FILTERS)
def test_an_advance_more_than_a_year_away_is_refused_before_any_member_flies(cls, target):
    # Every member integrates the whole span: MJD 0 ran back towards 1858 for minutes, 400 days
    # worked for 40 s before a member decayed.
    f = cls([], fc.a_priori())
    began = time.perf_counter()
    with pytest.raises(
        ValueError, match=r"^epoch must be at most 366 days from the filter's epoch; got (\S+) days$"
    ) as e:
        f.advance_to_epoch(target)
    assert time.perf_counter() - began < 1.0
    days = float(str(e.value).split()[-2])
    assert days == pytest.approx(target.days - fc.EPOCH.days + target.nanoseconds / 8.64e13, abs=1e-6)
    assert f.epoch is None
    # The filter goes on to serve a near epoch.
    f.advance_to_epoch(fc.EPOCH)
    assert f.epoch == fc.EPOCH
