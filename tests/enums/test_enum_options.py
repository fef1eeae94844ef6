"""The enum classes whose members carry durations: the UCT grouping options, the tracklet
formation strategy and the sensor task types (builders, validation texts, representations and
comparisons)."""

import inspect
import math

import pytest

from norvane import enums
from norvane.time import TimeSpan


def seconds(value):
    return TimeSpan.from_seconds(value)


def same_span(a, b):
    # TimeSpan compares by identity; its representation shows both fields.
    return repr(a) == repr(b)


# ---- UCTPairScoring -----------------------------------------------------------------------------

SCORING_BUILDS = [
    ("MeasurementSpace", lambda S: S.measurement_space(5e-6, 1e-7, seconds(600), seconds(0))),
    ("ElementRangeOverlap", lambda S: S.element_range_overlap(10.0, 0.01, 0.001, 0.5)),
    ("BoundaryValueIOD", lambda S: S.boundary_value_iod(0.05, 4)),
    ("ParticleMahalanobis", lambda S: S.particle_mahalanobis(16.0)),
    ("WeightedParticleMahalanobis", lambda S: S.weighted_particle_mahalanobis(16.0)),
    ("GMM", lambda S: S.gmm(3, 2.5)),
    ("JointFitChiSquared", lambda S: S.joint_fit_chi_squared(30.0, 8)),
    ("MeasurementThenParticle", lambda S: S.measurement_then_particle(5e-6, 1e-7, seconds(600), seconds(0), 12.0)),
]


@pytest.mark.parametrize("name, build", SCORING_BUILDS, ids=[row[0] for row in SCORING_BUILDS])
def test_pair_scoring_members(name, build):
    S = enums.UCTPairScoring
    value = build(S)
    assert str(value) == value.get_name() == name
    assert repr(value) == f"UCTPairScoring('{name}')"
    assert value == build(S)
    assert not value < build(S) and not value >= build(S)
    with pytest.raises(TypeError):
        hash(value)
    with pytest.raises(AttributeError):
        value.get_value()
    if name in ("MeasurementSpace", "MeasurementThenParticle"):
        assert same_span(value.continuation_gap, seconds(600))
        assert same_span(value.cross_night_tolerance, seconds(0))
        assert value.angular_model_floor == 5e-6
    else:
        assert (value.continuation_gap, value.cross_night_tolerance, value.angular_model_floor) == (None, None, None)
    others = [b(S) for n, b in SCORING_BUILDS if n != name]
    assert all(value != other for other in others)


def test_pair_scoring_default_and_parameters():
    S = enums.UCTPairScoring
    assert S.default() == S.particle_mahalanobis(16.0)
    assert repr(S.default()) == "UCTPairScoring('ParticleMahalanobis')"
    assert S.particle_mahalanobis(math.nan) != S.particle_mahalanobis(math.nan)
    assert S.particle_mahalanobis(3.0) != S.weighted_particle_mahalanobis(3.0)
    assert S.particle_mahalanobis(0.0) == S.particle_mahalanobis(-0.0)
    assert S.gmm(0, -1.0) == S.gmm(n_components=0, gate_distance=-1)
    assert S.measurement_then_particle(5e-6, 1e-7, seconds(600), seconds(0), 12.0) != S.measurement_then_particle(
        5e-6, 1e-7, seconds(600), seconds(0), 13.0
    )
    with pytest.raises(TypeError, match="^argument 'n_components': "):
        S.gmm(2.0, 1.0)
    with pytest.raises(OverflowError):
        S.gmm(-1, 1.0)
    with pytest.raises(TypeError, match="^argument 'max_gap': 'float' object cannot be cast as 'TimeSpan'$"):
        S.measurement_space(5e-6, 1e-7, 600.0, seconds(0))
    with pytest.raises(TypeError):
        S.joint_fit_chi_squared(30.0)
    with pytest.raises(AttributeError):
        S.default().continuation_gap = seconds(1)


# ---- UCTPairBlocking ----------------------------------------------------------------------------


def test_pair_blocking_members():
    B = enums.UCTPairBlocking
    assert B.default() == B.none and B.default() is not B.none
    assert B.none is B.none
    assert B.none != B.same_sensor
    assert not B.none < B.same_sensor
    for value, name in [
        (B.none, "None"),
        (B.same_sensor, "SameSensor"),
        (B.sky_rate_time(), "SkyRateTime"),
        (B.sky_rate_time_or_orbit_pole(), "SkyRateTimeOrOrbitPole"),
    ]:
        assert str(value) == value.get_name() == name
        assert repr(value) == f"UCTPairBlocking('{name}')"
    with pytest.raises(TypeError):
        hash(B.none)


def test_calibrated_blocking_scopes_equal_their_validated_builds():
    B = enums.UCTPairBlocking
    sky = B.sky_rate_time_with(seconds(1800), seconds(1800), 2.0, 0.003, 20000.0)
    assert sky == B.sky_rate_time()
    assert B.sky_rate_time_with(seconds(1800), seconds(1800), 2.0, 0.003, 20001.0) != sky
    pole = B.sky_rate_time_or_orbit_pole_with(sky, TimeSpan.from_days(3), 0.02, 2e-6)
    assert pole == B.sky_rate_time_or_orbit_pole()
    assert (
        B.sky_rate_time_or_orbit_pole_with(sky=sky, long_gap=seconds(259200), pole_slack=0.02, pole_drift_rate=2e-6)
        == pole
    )
    assert B.sky_rate_time_with(seconds(60), seconds(0), 1, 0.0, 1e-9) != B.none
    assert B.sky_rate_time_with(seconds(60), seconds(0), 1, -0.0, 1) == B.sky_rate_time_with(
        seconds(60), seconds(0), 1, 0.0, 1
    )


@pytest.mark.parametrize(
    "args, message",
    [
        ((seconds(0), seconds(0), 2.0, 0.0, 1.0), "max_gap must be finite and positive; got 0 s"),
        ((seconds(0), seconds(0), 2.0, 0.0, 0.0), "max_gap must be finite and positive; got 0 s"),
        ((seconds(-1.5), seconds(0), 2.0, 0.0, 1.0), "max_gap must be finite and positive; got -1.5 s"),
        (
            (seconds(60), seconds(-0.25), 2.0, 0.0, 1.0),
            "cross_night_tolerance must be finite and non-negative; got -0.25 s",
        ),
        ((seconds(60), seconds(0), 0.5, 0.0, 1.0), "reach_factor must be finite and at least 1; got 0.5"),
        ((seconds(60), seconds(0), math.nan, 0.0, 1.0), "reach_factor must be finite and at least 1; got NaN"),
        ((seconds(60), seconds(0), math.inf, 0.0, 1.0), "reach_factor must be finite and at least 1; got inf"),
        (
            (seconds(60), seconds(0), 1.0, -1e-7, 1.0),
            "angular_slack must be finite and non-negative; got -0.0000001 rad",
        ),
        ((seconds(60), seconds(0), 1.0, math.nan, 1.0), "angular_slack must be finite and non-negative; got NaN rad"),
        ((seconds(60), seconds(0), 1.0, 0.0, 0.0), "min_range must be finite and positive; got 0 km"),
        ((seconds(60), seconds(0), 1.0, 0.0, -0.0), "min_range must be finite and positive; got -0 km"),
        (
            (seconds(60), seconds(0), 1.0, 0.0, -1e21),
            "min_range must be finite and positive; got -1000000000000000000000 km",
        ),
    ],
)
def test_sky_rate_time_with_validation(args, message):
    with pytest.raises(ValueError) as caught:
        enums.UCTPairBlocking.sky_rate_time_with(*args)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "sky, args, message",
    [
        ("same_sensor", (seconds(-1), -1.0, -1.0), "the short-gap stage must be a SkyRateTime scope; got SameSensor"),
        ("none", (seconds(1), 0.0, 0.0), "the short-gap stage must be a SkyRateTime scope; got None"),
        ("pole", (seconds(1), 0.0, 0.0), "the short-gap stage must be a SkyRateTime scope; got SkyRateTimeOrOrbitPole"),
        ("sky", (seconds(0), 0.0, 0.0), "long_gap must be finite and positive; got 0 s"),
        ("sky", (seconds(1), -0.5, -1.0), "pole_slack must be finite and non-negative; got -0.5 rad"),
        ("sky", (seconds(1), 0.0, -0.001), "pole_drift_rate must be finite and non-negative; got -0.001 rad/s"),
    ],
)
def test_sky_rate_time_or_orbit_pole_with_validation(sky, args, message):
    B = enums.UCTPairBlocking
    stage = {
        "same_sensor": B.same_sensor,
        "none": B.none,
        "pole": B.sky_rate_time_or_orbit_pole(),
        "sky": B.sky_rate_time(),
    }[sky]
    with pytest.raises(ValueError) as caught:
        B.sky_rate_time_or_orbit_pole_with(stage, *args)
    assert str(caught.value) == message


def test_pair_blocking_argument_errors():
    B = enums.UCTPairBlocking
    with pytest.raises(
        TypeError, match="^argument 'sky': 'UCTSpanAssembly' object cannot be cast as 'UCTPairBlocking'$"
    ):
        B.sky_rate_time_or_orbit_pole_with(enums.UCTSpanAssembly.chaining, seconds(1), 0.0, 0.0)
    with pytest.raises(TypeError, match="^argument 'cross_night_tolerance': "):
        B.sky_rate_time_with(seconds(60), 0, 2.0, 0.0, 1.0)
    with pytest.raises(TypeError, match="^argument 'reach_factor': "):
        B.sky_rate_time_with(seconds(60), seconds(0), "2", 0.0, 1.0)


# ---- UCTSpanAssembly ----------------------------------------------------------------------------


def test_span_assembly():
    A = enums.UCTSpanAssembly
    assert A.default() == A.contradiction_split
    assert repr(A.default()) == "UCTSpanAssembly('ContradictionSplit')"
    assert str(A.chaining) == "Chaining"
    assert str(A.fit_check_split(3.0)) == "FitCheckSplit"
    assert A.fit_check_split(k_sigma=3) == A.fit_check_split(3.0)
    assert str(A.joint_fit_verify(30.0, 8)) == "JointFitVerify"
    decay = seconds(3600)
    built = A.time_ordered_verify(decay, 1, 30.0, 8)
    assert str(built) == "TimeOrderedVerify"
    assert built == A.time_ordered_verify(seconds(3600), 1, 30.0, 8)
    assert built != A.time_ordered_verify(TimeSpan(0, 3600 * 10**9 + 1), 1, 30.0, 8)
    assert built != A.time_ordered_verify(decay, 2, 30.0, 8)
    assert A.joint_fit_verify(30.0, 8) != A.joint_fit_verify(30.0, 9)
    assert not A.chaining < A.contradiction_split
    with pytest.raises(TypeError):
        hash(A.chaining)
    with pytest.raises(OverflowError):
        A.joint_fit_verify(30.0, -1)


# ---- TrackletFormation --------------------------------------------------------------------------

CASCADE_DEFAULT_REPR = (
    "TrackletFormation.regime_cascade(rate_bands=[0.00019392547244381436, 0.0019392547244381437, "
    "0.019392547244381435, 0.03878509448876287], k_sigma_gate=5, max_gap=TimeSpan.from_seconds(300), "
    "fit_window=TimeSpan.from_seconds(120))"
)


def test_tracklet_formation_defaults_and_representations():
    F = enums.TrackletFormation
    default = F.default()
    assert default == F.adaptive_motion_continuity(3.0, seconds(300))
    assert str(default) == default.get_name() == "AdaptiveMotionContinuity"
    assert (
        repr(default)
        == "TrackletFormation.adaptive_motion_continuity(k_sigma_gate=3, max_gap=TimeSpan.from_seconds(300))"
    )
    assert F.two_pass(seconds(600)) == F.two_pass(seconds(600), 3.0)
    assert (
        repr(F.two_pass(seconds(600)))
        == "TrackletFormation.two_pass(coarse_gap=TimeSpan.from_seconds(600), motion_k_sigma_gate=3)"
    )
    assert (
        repr(F.fixed_thresholds(seconds(1.5), 0.25))
        == "TrackletFormation.fixed_thresholds(max_gap=TimeSpan.from_seconds(1.5), max_angular_jump=0.25)"
    )
    assert repr(F.regime_cascade()) == CASCADE_DEFAULT_REPR
    assert F.regime_cascade() == F.regime_cascade(rate_bands=None, max_gap=None, fit_window=None)
    assert F.regime_cascade() == F.regime_cascade(
        [
            40 * 4.848136811095359e-06,
            400 * 4.848136811095359e-06,
            4000 * 4.848136811095359e-06,
            8000 * 4.848136811095359e-06,
        ]
    )
    assert "rate_bands=[1e-5, 0.01]" in repr(F.regime_cascade(rate_bands=[1e-5, 0.01]))
    assert "rate_bands=[40.0, 2.5e16]" in repr(F.regime_cascade(rate_bands=(40, 2.5e16)))
    assert "rate_bands=[]" in repr(F.regime_cascade(rate_bands=[]))
    assert "k_sigma_gate=NaN" in repr(F.adaptive_motion_continuity(math.nan, seconds(1)))
    assert [str(F.fixed_thresholds(seconds(1), 1)), str(F.two_pass(seconds(1))), str(F.regime_cascade())] == [
        "FixedThresholds",
        "TwoPass",
        "RegimeCascade",
    ]


def test_tracklet_formation_accepts_out_of_domain_values_and_compares_them():
    F = enums.TrackletFormation
    assert F.fixed_thresholds(seconds(0), -1.0).get_name() == "FixedThresholds"
    assert F.fixed_thresholds(seconds(60), 3.0) != F.two_pass(seconds(60), 3.0)
    assert F.regime_cascade([1e-4]) != F.regime_cascade([1e-4, 1e-4])
    assert F.regime_cascade([1e-4, 2e-4]) != F.regime_cascade([2e-4, 1e-4])
    nan_gate = F.regime_cascade(k_sigma_gate=math.nan)
    assert nan_gate != nan_gate
    assert not F.default() < F.default()
    with pytest.raises(TypeError):
        hash(F.default())


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda F: F.regime_cascade(k_sigma_gate=None), "k_sigma_gate"),
        (lambda F: F.two_pass(seconds(60), None), "motion_k_sigma_gate"),
        (lambda F: F.regime_cascade(rate_bands="abc"), "rate_bands"),
        (lambda F: F.regime_cascade(rate_bands=[1e-4, "x"]), "rate_bands"),
        (lambda F: F.regime_cascade(rate_bands={1e-4}), "rate_bands"),
        (lambda F: F.regime_cascade(max_gap=300), "max_gap"),
        (lambda F: F.adaptive_motion_continuity("3", seconds(1)), "k_sigma_gate"),
        (lambda F: F.fixed_thresholds(seconds(1), None), "max_angular_jump"),
    ],
)
def test_tracklet_formation_argument_errors(call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call(enums.TrackletFormation)


# ---- SensorTaskType -----------------------------------------------------------------------------


def test_sensor_task_type_members():
    T = enums.SensorTaskType
    dwell = T.Dwell(seconds(30))
    assert str(dwell) == dwell.get_name() == "Dwell"
    assert repr(dwell) == repr(T.Dwell(seconds(60))) == "SensorTaskType('Dwell')"
    assert dwell != T.Dwell(seconds(60))
    assert [
        m.get_value() for m in (T.Sample, T.Dwell(seconds(1)), T.TimeSearch(seconds(1)), T.GridSearch, T.Resolve(1.0))
    ] == [0, 1, 2, 3, 4]
    assert [str(m) for m in (T.Sample, T.GridSearch, T.TimeSearch(seconds(1)), T.Resolve(0.0))] == [
        "Sample",
        "GridSearch",
        "TimeSearch",
        "Resolve",
    ]
    window = T.TimeSearch(seconds(300))
    assert same_span(window.get_window(), seconds(300))
    assert window.get_duration() is None and window.get_revisit_interval() is None
    assert T.Resolve(-1.0).get_minimum_separation() == -1.0
    assert T.Resolve(math.nan) != T.Resolve(math.nan)
    assert T.Resolve(0.0) == T.Resolve(minimum_separation=-0.0)
    assert T.GridSearch.get_minimum_separation() is None
    assert not T.Sample < T.GridSearch
    with pytest.raises(TypeError):
        hash(T.Sample)


def test_sensor_task_type_revisit_intervals():
    T = enums.SensorTaskType
    plain = T.Dwell(seconds(30))
    revisiting = T.Dwell(seconds(30), seconds(600))
    assert plain != revisiting
    assert revisiting.with_revisit_interval(None) == plain
    assert plain.with_revisit_interval(revisit_interval=seconds(600)) == revisiting
    assert same_span(revisiting.get_duration(), seconds(30))
    sample = T.Sample.with_revisit_interval(TimeSpan.from_minutes(10))
    assert same_span(sample.get_revisit_interval(), seconds(600)) and sample.get_value() == 0
    assert T.Sample.get_revisit_interval() is None
    negative = plain.with_revisit_interval(seconds(-5))
    assert same_span(negative.get_revisit_interval(), seconds(-5))
    for other in (T.GridSearch, T.TimeSearch(seconds(1)), T.Resolve(1.0)):
        for interval in (None, seconds(60)):
            with pytest.raises(ValueError) as caught:
                other.with_revisit_interval(interval)
            assert str(caught.value) == "revisit_interval applies only to Sample and Dwell task types"
    with pytest.raises(TypeError):
        T.Sample.with_revisit_interval()
    with pytest.raises(TypeError, match="^argument 'duration': 'float' object cannot be cast as 'TimeSpan'$"):
        T.Dwell(30.0)
    with pytest.raises(TypeError, match="^argument 'revisit_interval': "):
        T.Dwell(seconds(30), 600)
    with pytest.raises(TypeError, match="^argument 'window': "):
        T.TimeSearch(300)
    with pytest.raises(TypeError, match="^argument 'minimum_separation': "):
        T.Resolve("1")


SIGNATURES = [
    (
        lambda: enums.UCTPairScoring.measurement_then_particle,
        "(max_angular_residual, max_rate_residual, max_gap, cross_night_tolerance, gate_chi2)",
    ),
    (
        lambda: enums.UCTPairBlocking.sky_rate_time_with,
        "(max_gap, cross_night_tolerance, reach_factor, angular_slack, min_range)",
    ),
    (lambda: enums.UCTPairBlocking.sky_rate_time_or_orbit_pole_with, "(sky, long_gap, pole_slack, pole_drift_rate)"),
    (lambda: enums.UCTSpanAssembly.time_ordered_verify, "(score_decay, max_same_sensor_degree, gate_chi2, max_pairs)"),
    (lambda: enums.TrackletFormation.two_pass, "(coarse_gap, motion_k_sigma_gate=3.0)"),
    (
        lambda: enums.TrackletFormation.regime_cascade,
        "(rate_bands=None, k_sigma_gate=5.0, max_gap=None, fit_window=None)",
    ),
    (lambda: enums.SensorTaskType.Dwell, "(duration, revisit_interval=None)"),
    (lambda: enums.SensorTaskType.with_revisit_interval, "(self, /, revisit_interval)"),
]


@pytest.mark.parametrize("target, signature", SIGNATURES)
def test_text_signatures(target, signature):
    assert str(inspect.signature(target())) == signature
