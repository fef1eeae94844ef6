"""The candidate-grouping configuration: validation order and texts, the three profiles, the
blocking-scope check and the leftover recovery record."""

import math

import pytest

from norvane.elements import ARBounds
from norvane.enums import AdmissibleRegionSampling, UCTPairBlocking, UCTPairScoring, UCTSpanAssembly
from norvane.estimation import UCTCandidateGroupingConfig, UCTLeftoverRecovery
from norvane.time import TimeSpan

S = TimeSpan.from_seconds
PM = UCTPairScoring.particle_mahalanobis(16.0)
SPLIT = UCTSpanAssembly.default()
NAN, INF = math.nan, math.inf


def measurement(gap=1800.0, tolerance=1800.0, angular=0.003, rate=2.5e-5):
    return UCTPairScoring.measurement_space(angular, rate, S(gap), S(tolerance))


def sky(gap=1800.0, tolerance=1800.0, slack=0.003):
    return UCTPairBlocking.sky_rate_time_with(S(gap), S(tolerance), 2.0, slack, 20000.0)


@pytest.mark.parametrize(
    ("scoring", "assembly", "margin", "message"),
    [
        (UCTPairScoring.particle_mahalanobis(0.0), SPLIT, 0.05, "gate_chi2 must be finite and positive; got 0"),
        (
            UCTPairScoring.weighted_particle_mahalanobis(NAN),
            SPLIT,
            0.05,
            "gate_chi2 must be finite and positive; got NaN",
        ),
        (measurement(gap=0.0), SPLIT, 0.05, "max_gap must be finite and positive; got 0"),
        (measurement(tolerance=-1.0), SPLIT, 0.05, "cross_night_tolerance must be finite and non-negative; got -1"),
        # Two bad parameters: the first in table order is reported.
        (measurement(angular=-1.0, rate=0.0), SPLIT, 0.05, "max_angular_residual must be finite and positive; got -1"),
        (
            UCTPairScoring.element_range_overlap(1.0, 0.1, 0.1, 1.5),
            SPLIT,
            0.05,
            "min_overlap_fraction must be finite and in 0..=1; got 1.5",
        ),
        (
            UCTPairScoring.element_range_overlap(1.0, 0.1, 0.1, NAN),
            SPLIT,
            0.05,
            "min_overlap_fraction must be finite and in 0..=1; got NaN",
        ),
        (
            UCTPairScoring.element_range_overlap(-INF, 0.1, 0.1, 0.5),
            SPLIT,
            0.05,
            "semi_major_axis_tolerance must be finite and non-negative; got -inf",
        ),
        (UCTPairScoring.boundary_value_iod(1.0, 0), SPLIT, 0.05, "max_pairs must be at least 1"),
        (UCTPairScoring.gmm(0, -1.0), SPLIT, 0.05, "n_components must be at least 1"),
        (UCTPairScoring.gmm(2, INF), SPLIT, 0.05, "gate_distance must be finite and positive; got inf"),
        (UCTPairScoring.joint_fit_chi_squared(4.0, 0), SPLIT, 0.05, "max_pairs must be at least 1"),
        (
            UCTPairScoring.measurement_then_particle(0.003, 2.5e-5, S(1800), S(0), 0.0),
            SPLIT,
            0.05,
            "gate_chi2 must be finite and positive; got 0",
        ),
        (PM, UCTSpanAssembly.fit_check_split(0.0), 0.05, "k_sigma must be finite and positive; got 0"),
        (PM, UCTSpanAssembly.joint_fit_verify(-2.0, 3), 0.05, "gate_chi2 must be finite and positive; got -2"),
        (PM, UCTSpanAssembly.joint_fit_verify(2.0, 0), 0.05, "max_pairs must be at least 1"),
        # max_pairs is checked before score_decay.
        (PM, UCTSpanAssembly.time_ordered_verify(S(0), 1, 4.0, 0), 0.05, "max_pairs must be at least 1"),
        (
            PM,
            UCTSpanAssembly.time_ordered_verify(S(-3.5), 1, 4.0, 2),
            0.05,
            "score_decay must be finite and positive; got -3.5 s",
        ),
        (PM, UCTSpanAssembly.time_ordered_verify(S(60), 0, 4.0, 2), 0.05, "max_same_sensor_degree must be at least 1"),
        (PM, SPLIT, -0.01, "ambiguity_score_margin must be finite and non-negative; got -0.01"),
        (PM, SPLIT, NAN, "ambiguity_score_margin must be finite and non-negative; got NaN"),
        # A bad scorer and a bad margin: the scorer is reported.
        (UCTPairScoring.particle_mahalanobis(-1.0), SPLIT, -1.0, "gate_chi2 must be finite and positive; got -1"),
    ],
)
def test_first_failed_rule_is_reported(scoring, assembly, margin, message):
    with pytest.raises(ValueError) as caught:
        UCTCandidateGroupingConfig(scoring, assembly, margin)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("scoring", "assembly"),
    [
        (measurement(tolerance=0.0), SPLIT),
        (UCTPairScoring.element_range_overlap(0.0, 0.0, 0.0, 1.0), SPLIT),
        (UCTPairScoring.element_range_overlap(0.0, 0.0, 0.0, -0.0), SPLIT),
        (UCTPairScoring.particle_mahalanobis(5e-324), UCTSpanAssembly.chaining),
        (UCTPairScoring.gmm(1, 3.0), UCTSpanAssembly.time_ordered_verify(S(1), 1, 1.0, 1)),
    ],
)
def test_values_at_the_domain_edges_are_accepted(scoring, assembly):
    config = UCTCandidateGroupingConfig(scoring, assembly, 0.0)
    assert repr(config).endswith("ambiguity_score_margin=0)")


def test_optional_parts_and_argument_errors():
    config = UCTCandidateGroupingConfig(PM, SPLIT, ar_bounds=None, ar_sampling=None, leftover_recovery=None)
    assert config.ambiguity_score_margin == 0.05
    assert config.ar_bounds.perigee_altitude_min == 150.0 and config.ar_bounds.curvature_k_sigma == 5.0
    assert config.ar_sampling == AdmissibleRegionSampling.quasi_monte_carlo(256)
    assert config.leftover_recovery is None and config.blocking == UCTPairBlocking.none
    bounds = ARBounds(200.0, 40000.0, 0.5, None)
    config = UCTCandidateGroupingConfig(PM, SPLIT, 0.1, bounds, AdmissibleRegionSampling.grid(3, 4))
    assert config.ar_bounds.apogee_altitude_max == 40000.0 and config.ar_bounds.curvature_k_sigma is None
    assert config.ar_sampling == AdmissibleRegionSampling.grid(3, 4)
    with pytest.raises(TypeError, match="ambiguity_score_margin"):
        UCTCandidateGroupingConfig(PM, SPLIT, None)
    with pytest.raises(TypeError, match="assembly"):
        UCTCandidateGroupingConfig(PM, PM)
    with pytest.raises(TypeError, match="ar_bounds"):
        UCTCandidateGroupingConfig(PM, SPLIT, ar_bounds=3)


@pytest.mark.parametrize(
    ("sampling", "points"),
    [
        (AdmissibleRegionSampling.grid(10**9, 10**9), 10**18),
        (AdmissibleRegionSampling.grid(2**40, 2**40), 2**64 - 1),
        (AdmissibleRegionSampling.grid(317, 317), 100489),
        (AdmissibleRegionSampling.quasi_monte_carlo(10**12), 10**12),
        (AdmissibleRegionSampling.adaptive(2**63, 2**63), 2**64 - 1),
    ],
)
def test_sampling_beyond_the_point_budget_is_refused(sampling, points):
    # The evidence stage samples once per tracklet; an unbounded grid would stall it.
    with pytest.raises(ValueError) as caught:
        UCTCandidateGroupingConfig(PM, SPLIT, ar_sampling=sampling)
    assert str(caught.value) == f"ar_sampling asks for {points} points per tracklet; at most 100000 are allowed"
    for fine in (AdmissibleRegionSampling.grid(316, 316), AdmissibleRegionSampling.quasi_monte_carlo(100000)):
        UCTCandidateGroupingConfig(PM, SPLIT, ar_sampling=fine)


def test_profiles():
    default = UCTCandidateGroupingConfig.default()
    assert repr(default) == (
        "UCTCandidateGroupingConfig(pair_scoring='ParticleMahalanobis', assembly='ContradictionSplit', "
        "ambiguity_score_margin=0.05)"
    )
    assert default.pair_scoring == UCTPairScoring.particle_mahalanobis(16.0)
    assert default.leftover_recovery is None and default.blocking == UCTPairBlocking.none
    first = UCTCandidateGroupingConfig.measurement_first()
    assert first.pair_scoring == measurement()
    assert first.assembly == UCTSpanAssembly.fit_check_split(5.0)
    accurate = UCTCandidateGroupingConfig.accuracy_first()
    assert accurate.pair_scoring == UCTPairScoring.weighted_particle_mahalanobis(16.0)
    assert accurate.assembly == UCTSpanAssembly.joint_fit_verify(100.0, 12)
    recovery = accurate.leftover_recovery
    assert recovery.gate_chi2 == 100.0 and recovery.max_pairs == 8
    assert recovery.max_extrapolation.in_seconds() == 28800.0
    for profile, words in [
        (UCTCandidateGroupingConfig.default, "latency"),
        (UCTCandidateGroupingConfig.measurement_first, "successive"),
        (UCTCandidateGroupingConfig.accuracy_first, "not the\n25"),
    ]:
        assert words in profile.__doc__


@pytest.mark.parametrize(
    ("scope", "message"),
    [
        (
            sky(gap=600.0),
            "blocking max_gap 600 s is narrower than the MeasurementSpace scorer's continuation gap 1800 s; "
            "the pairs between them would be withheld as cannot-judge",
        ),
        # Both the gap and the slack too narrow: only the gap is reported.
        (
            sky(gap=1799.5, slack=0.001),
            "blocking max_gap 1799.5 s is narrower than the MeasurementSpace scorer's continuation gap 1800 s; "
            "the pairs between them would be withheld as cannot-judge",
        ),
        (
            sky(tolerance=0.0),
            "blocking cross_night_tolerance 0 s is narrower than the MeasurementSpace scorer's 1800 s; "
            "the folded pairs between them would be withheld as cannot-judge",
        ),
        (
            UCTPairBlocking.sky_rate_time_or_orbit_pole_with(sky(slack=0.0029), S(86400.0), 0.02, 2e-6),
            "blocking angular_slack 0.0029 rad is narrower than the MeasurementSpace scorer's model-error floor "
            "0.003 rad; pairs inside the scorer's own floor would be withheld as cannot-judge",
        ),
    ],
)
def test_narrow_scopes_are_refused(scope, message):
    first = UCTCandidateGroupingConfig.measurement_first()
    with pytest.raises(ValueError) as caught:
        first.with_blocking(scope)
    assert str(caught.value) == message
    with pytest.raises(ValueError) as caught:
        UCTCandidateGroupingConfig(first.pair_scoring, first.assembly, blocking=scope)
    assert str(caught.value) == message
    assert first.blocking == UCTPairBlocking.none


def test_scopes_that_cover_the_scorer_are_installed():
    first = UCTCandidateGroupingConfig.measurement_first()
    equal = first.with_blocking(sky())  # equal values pass
    assert equal.blocking == sky() and first.blocking == UCTPairBlocking.none
    assert equal.pair_scoring == first.pair_scoring and equal.assembly == first.assembly
    for scope in (UCTPairBlocking.same_sensor, UCTPairBlocking.none, UCTPairBlocking.sky_rate_time_or_orbit_pole()):
        assert first.with_blocking(scope).blocking == scope
    narrow = sky(gap=1.0, tolerance=0.0, slack=0.0)
    assert UCTCandidateGroupingConfig.default().with_blocking(narrow).blocking == narrow
    assert UCTCandidateGroupingConfig(PM, SPLIT, blocking=narrow).blocking == narrow
    then_particle = UCTPairScoring.measurement_then_particle(0.003, 2.5e-5, S(1800), S(1800), 16.0)
    with pytest.raises(ValueError, match="MeasurementThenParticle scorer's continuation gap 1800 s"):
        UCTCandidateGroupingConfig(then_particle, SPLIT).with_blocking(narrow)


def test_leftover_recovery():
    recovery = UCTLeftoverRecovery(S(28800.0))
    assert repr(recovery) == "UCTLeftoverRecovery(max_extrapolation=28800s, gate_chi2=25, max_pairs=8)"
    assert UCTLeftoverRecovery(S(0.0), 0.5, 1).max_pairs == 1
    for args, message in [
        ((S(-1.0),), "max_extrapolation must be finite and non-negative; got -1 s"),
        ((S(1.0), 0.0), "gate_chi2 must be finite and positive; got 0"),
        ((S(1.0), NAN, 0), "gate_chi2 must be finite and positive; got NaN"),
        ((S(1.0), 25.0, 0), "max_pairs must be at least 1"),
    ]:
        with pytest.raises(ValueError) as caught:
            UCTLeftoverRecovery(*args)
        assert str(caught.value) == message
    with pytest.raises((TypeError, OverflowError)):
        UCTLeftoverRecovery(S(1.0), 25.0, -1)
    with pytest.raises(TypeError, match="max_extrapolation"):
        UCTLeftoverRecovery(3.0)
    config = UCTCandidateGroupingConfig(PM, SPLIT, leftover_recovery=recovery)
    assert repr(config.leftover_recovery) == repr(recovery)
