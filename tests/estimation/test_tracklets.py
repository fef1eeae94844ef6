"""The Tracklet record (membership id, attribution, copies), the formation configuration and
report surface, and the tracklet fits against numpy's weighted polynomial fits."""

import math

import numpy as np
import pytest

from norvane.elements import (
    CartesianState,
    CartesianVector,
    TopocentricElements,
    TopocentricState,
    Tracklet,
    TrackletFit,
)
from norvane.enums import ReferenceFrame, TimeSystem, TrackletFormation, TrackletModality, TrackletOrphanReason
from norvane.estimation import Observation, TrackletFormationConfig, TrackletFormationReport
from norvane.time import ModifiedJulianDate, TimeSpan
from support.sensors import sensor
from support.simulated_noise import fnv1a

TEME = ReferenceFrame.TEME
ARCSECOND = math.pi / 648000.0


def obs(obs_id, seconds=0.0, ra=1.0, dec=0.2, sensor_id="S", tag=None, system=TimeSystem.UTC, noise=None, **more):
    epoch = ModifiedJulianDate(58200, 0, system) + TimeSpan.from_seconds(seconds)
    observer = CartesianState(epoch, TEME, CartesianVector(6378.0, 0.0, 0.0), None)
    elements = TopocentricElements(ra, dec)
    for name, value in more.items():
        setattr(elements, name, value)
    s = sensor(sensor_id) if noise is None else sensor(sensor_id, angular_noise=noise)
    o = Observation(s, TopocentricState(epoch, elements, TEME, observer))
    o.id = obs_id
    o.observed_satellite_id = tag
    return o


def membership(sensor_id, ids):
    data = sensor_id.encode() + b"".join(bytes([0x1F]) + i.encode() for i in ids)
    return format(fnv1a(data), "016x")


# ---- the record ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sensor_id, ids, expected",
    [
        ("", [], "cbf29ce484222325"),
        ("S", ["a", "b"], "a998da2b4101d1cf"),
        ("S", ["b", "a"], "a096862b3bcdec93"),
        ("Sa", ["b"], "336d4c24c0800050"),
        ("S", [""], None),
        ("sensor-17", ["ü", "x" * 40], None),
    ],
)
def test_membership_id_is_fnv1a_of_sensor_and_separated_ids(sensor_id, ids, expected):
    tracklet = Tracklet(sensor_id, [obs(i) for i in ids], TrackletModality.OpticalAngles)
    assert tracklet.id == (expected or membership(sensor_id, ids))
    assert len(tracklet.id) == 16


@pytest.mark.parametrize(
    "tags, expected", [(["A", None, "A"], "A"), (["A", "B"], None), ([None, None], None), ([None, "B"], "B")]
)
def test_attribution_is_the_one_agreed_tag(tags, expected):
    tracklet = Tracklet("S", [obs(f"o{i}", i, tag=t) for i, t in enumerate(tags)], TrackletModality.OpticalAngles)
    assert tracklet.satellite_id == expected


def test_tracklet_owns_copies_and_derives_epochs_from_stored_order():
    first, second = obs("a", 30.0), obs("b", 0.0)
    source = [first, second]
    tracklet = Tracklet("S", source, TrackletModality.Radar)
    first.id = "changed"
    source.append(obs("c"))
    tracklet.observations[0].id = "changed too"
    assert [o.id for o in tracklet.observations] == ["a", "b"]
    # Unsorted on purpose: the stored order rules.
    assert tracklet.start_epoch == first.epoch and tracklet.end_epoch == second.epoch
    assert tracklet.duration.in_seconds() == -30.0
    assert tracklet.modality == TrackletModality.Radar and len(tracklet) == 2 and not tracklet.is_empty()
    single = Tracklet("S", [obs("a")], TrackletModality.OpticalAngles)
    assert single.start_epoch == single.end_epoch and single.duration.in_seconds() == 0.0
    empty = Tracklet("", [], TrackletModality.OpticalAngles)
    assert (len(empty), empty.is_empty(), empty.start_epoch, empty.end_epoch, empty.duration, empty.satellite_id) == (
        0,
        True,
        None,
        None,
        None,
        None,
    )
    assert Tracklet.MINIMUM_COVERAGE_HALF_ANGLE == 0.017453292519943295 == empty.MINIMUM_COVERAGE_HALF_ANGLE


def test_constructor_names_the_first_bad_argument():
    with pytest.raises(TypeError, match="sensor_id"):
        Tracklet(1, "ab", 3)
    with pytest.raises(TypeError, match="observations"):
        Tracklet("S", "ab", TrackletModality.Radar)
    with pytest.raises(TypeError, match="modality"):
        Tracklet("S", [], 0)
    assert Tracklet.__text_signature__ == "(sensor_id, observations, modality)"
    assert Tracklet.__doc__.startswith("Ordered sequence of observations from a single sensor over a short arc.")


def test_duration_across_time_systems_without_tables_raises_the_subtraction_text():
    tracklet = Tracklet(
        "S", [obs("a", system=TimeSystem.TAI), obs("b", system=TimeSystem.UTC)], TrackletModality.OpticalAngles
    )
    tracklet_far = Tracklet(
        "S",
        [
            Observation(
                sensor("S"),
                TopocentricState(
                    ModifiedJulianDate(20000, 0, TimeSystem.TAI),
                    TopocentricElements(1.0, 0.2),
                    TEME,
                    CartesianState(ModifiedJulianDate(20000, 0, TimeSystem.TAI), TEME, CartesianVector(1, 0, 0), None),
                ),
            ),
            obs("a"),
        ],
        TrackletModality.OpticalAngles,
    )
    assert abs(tracklet.duration.in_seconds()) < 60.0
    with pytest.raises(ValueError, match="ModifiedJulianDate subtraction across time systems requires"):
        _ = tracklet_far.duration


# ---- configuration and report ----------------------------------------------------------------

S = TimeSpan.from_seconds
NAN = float("nan")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"min_obs_in_track": 1}, "min_obs_in_track must be at least 2; got 1"),
        ({"max_track_duration": S(0)}, "max_track_duration must be strictly positive; got 0 s"),
        ({"max_track_duration": S(-1.5)}, "max_track_duration must be strictly positive; got -1.5 s"),
        (
            {"min_obs_in_track": 0, "strategy": TrackletFormation.regime_cascade(rate_bands=[])},
            "min_obs_in_track must be at least 2; got 0",
        ),
        (
            {"strategy": TrackletFormation.adaptive_motion_continuity(-1.0, S(300))},
            "k_sigma_gate must be finite and non-negative; got -1",
        ),
        (
            {"strategy": TrackletFormation.adaptive_motion_continuity(NAN, S(300))},
            "k_sigma_gate must be finite and non-negative; got NaN",
        ),
        (
            {"strategy": TrackletFormation.adaptive_motion_continuity(3.0, S(0))},
            "max_gap must be finite and strictly positive; got 0",
        ),
        (
            {"strategy": TrackletFormation.fixed_thresholds(S(60), math.inf)},
            "max_angular_jump must be finite and strictly positive; got inf",
        ),
        (
            {"strategy": TrackletFormation.two_pass(S(-600))},
            "coarse_gap must be finite and strictly positive; got -600",
        ),
        (
            {"strategy": TrackletFormation.two_pass(S(600), -0.25)},
            "motion_k_sigma_gate must be finite and non-negative; got -0.25",
        ),
        ({"strategy": TrackletFormation.regime_cascade(rate_bands=[])}, "rate_bands must contain at least one bound"),
        (
            {"strategy": TrackletFormation.regime_cascade(rate_bands=[0.0, 1.0])},
            "rate_bands entry must be finite and strictly positive; got 0",
        ),
        (
            {"strategy": TrackletFormation.regime_cascade(rate_bands=[1.0, NAN])},
            "rate_bands entry must be finite and strictly positive; got NaN",
        ),
        (
            {"strategy": TrackletFormation.regime_cascade(rate_bands=[40.0, 40.0])},
            "rate_bands must be strictly increasing",
        ),
        (
            {"strategy": TrackletFormation.regime_cascade(k_sigma_gate=0.0)},
            "k_sigma_gate must be finite and strictly positive; got 0",
        ),
        (
            {"strategy": TrackletFormation.regime_cascade(fit_window=S(0))},
            "fit_window must be finite and strictly positive; got 0",
        ),
    ],
)
def test_configuration_refuses_the_first_value_outside_its_domain(kwargs, message):
    with pytest.raises(ValueError) as error:
        TrackletFormationConfig(**kwargs)
    assert str(error.value) == message
    config = TrackletFormationConfig()
    before = repr(config)
    name, value = next(iter(kwargs.items())) if len(kwargs) == 1 else ("min_obs_in_track", 0)
    with pytest.raises(ValueError):
        setattr(config, name, value)
    assert repr(config) == before


def test_configuration_defaults_reach_and_repr():
    config = TrackletFormationConfig()
    assert repr(config) == (
        "TrackletFormationConfig(strategy=TrackletFormation.adaptive_motion_continuity(k_sigma_gate=3, "
        "max_gap=TimeSpan.from_seconds(300)), min_obs_in_track=2, max_track_duration=TimeSpan.from_seconds(300))"
    )
    assert config.get_max_reach().in_seconds() == 300.0
    config.max_track_duration = S(120)
    assert config.get_max_reach().in_seconds() == 120.0
    config.strategy = TrackletFormation.two_pass(S(60))
    assert config.get_max_reach().in_seconds() == 60.0 and config.min_obs_in_track == 2
    assert TrackletFormationConfig(TrackletFormation.adaptive_motion_continuity(0.0, S(300))).strategy is not None
    with pytest.raises(TypeError, match="value"):
        config.min_obs_in_track = "3"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del config.strategy
    with pytest.raises(TypeError, match="strategy"):
        TrackletFormationConfig(strategy=3)


def test_report_reasons_and_retryable_orphans():
    config = TrackletFormationConfig(min_obs_in_track=3)
    bad = obs("ra-only")
    elements = bad.topocentric_state.elements
    elements.declination = None
    bad = Observation(bad.sensor, TopocentricState(bad.epoch, elements, TEME, bad.topocentric_state.origin_state))
    bad.id = "ra-only"
    report = Tracklet.get_formation_report([obs("a", 0), obs("b", 10), bad], config=config)
    assert isinstance(report, TrackletFormationReport)
    assert report.get_orphan_reason("a") == TrackletOrphanReason.ArcBelowMinimum
    assert report.get_orphan_reason("ra-only") == TrackletOrphanReason.UnsupportedMeasurement
    assert report.get_orphan_reason("zzz") is None
    assert sorted(o.id for o in report.get_retryable_orphans()) == ["a", "b"]
    assert (report.get_observation_count(), report.get_orphan_count()) == (0, 3)
    assert repr(report) == "TrackletFormationReport(tracklets=0, observations=0, orphans=3, superseded=0)"
    with pytest.raises(TypeError, match="config"):
        Tracklet.get_formation_report([])
    with pytest.raises(TypeError):
        Tracklet.get_formation_report([], None, config)
    with pytest.raises(TypeError, match="observations"):
        Tracklet.get_formation_report("abc", config=config)
    with pytest.raises(TypeError, match="prior_tracklets"):
        Tracklet.get_formation_report([], [1], config=config)


# ---- fits ------------------------------------------------------------------------------------


def arc(
    n,
    ra0=1.0,
    dec0=0.3,
    ra_rate=2e-4,
    dec_rate=-1e-4,
    ra_acc=2e-8,
    dec_acc=1e-8,
    step=7.0,
    noise=ARCSECOND,
    seed=1,
    **more,
):
    rng = np.random.default_rng(seed)
    t = np.arange(n) * step
    ra = ra0 + ra_rate * t + 0.5 * ra_acc * t**2
    dec = dec0 + dec_rate * t + 0.5 * dec_acc * t**2
    ra_obs = np.mod(ra + rng.normal(0, noise, n) / np.cos(dec), 2 * math.pi)
    dec_obs = dec + rng.normal(0, noise, n)
    return t, ra, dec, [obs(f"f{i}", t[i], ra_obs[i], dec_obs[i], noise=noise, **more) for i in range(n)]


def numpy_fit(t, y, sigma):
    """numpy's weighted quadratic (linear below four samples' worth) on normalised time, with the
    reduced-chi-square floor of one and the cubic model-error inflation."""
    c, h = (t[0] + t[-1]) / 2, (t[-1] - t[0]) / 2
    s = (t - c) / h
    deg = 2 if len(t) >= 3 else 1
    coef, cov = np.polyfit(s, y, deg=deg, w=1 / sigma, cov="unscaled")
    coef = coef[::-1]
    cov = cov[::-1, ::-1]
    dof = len(t) - (deg + 1)
    if dof > 0:
        chi2 = np.sum(((y - np.polyval(coef[::-1], s)) / sigma) ** 2)
        cov = cov * max(chi2 / dof, 1.0)
        if deg == 2 and len(t) >= 4:
            # The cubic's change of the coefficients, fitted on the residuals so that it is not
            # lost in the rounding of the coefficients themselves.
            change = np.polyfit(s, y - np.polyval(coef[::-1], s), deg=3, w=1 / sigma)[::-1]
            cov = cov + np.diag(change[:3] ** 2)
    return coef, cov, c, h


@pytest.mark.parametrize("n", [4, 9, 25])
def test_fit_matches_numpy_weighted_polynomials(n):
    t, _, _, observations = arc(n, ra0=6.2831, noise=3 * ARCSECOND)  # crosses 0/2pi
    fit = Tracklet("S", observations, TrackletModality.OpticalAngles).fit()
    ra = np.unwrap([o.topocentric_state.elements.right_ascension for o in observations])
    dec = np.array([o.topocentric_state.elements.declination for o in observations])
    sigma = np.full(n, 3 * ARCSECOND)
    ra_coef, ra_cov, c, h = numpy_fit(t, ra, sigma / np.abs(np.cos(dec)))
    dec_coef, dec_cov, _, _ = numpy_fit(t, dec, sigma)
    d = np.diag([1.0, 1 / h, 2 / h**2])
    assert -math.pi <= fit.right_ascension < math.pi
    assert fit.right_ascension == pytest.approx(math.remainder(ra_coef[0], 2 * math.pi), rel=1e-10, abs=1e-12)
    assert fit.declination == pytest.approx(dec_coef[0], rel=1e-10)
    assert fit.right_ascension_rate == pytest.approx(ra_coef[1] / h, rel=1e-10)
    assert fit.declination_rate == pytest.approx(dec_coef[1] / h, rel=1e-10)
    assert fit.right_ascension_acceleration == pytest.approx(2 * ra_coef[2] / h**2, rel=1e-8)
    for actual, desired in [
        (fit.right_ascension_covariance, d @ ra_cov @ d),
        (fit.declination_covariance, d @ dec_cov @ d),
    ]:
        # Entries that vanish by symmetry are rounding noise on both sides: judged against the scale.
        np.testing.assert_allclose(actual, desired, rtol=1e-9, atol=1e-12 * np.abs(desired).max())
    assert fit.epoch == observations[0].epoch + TimeSpan.from_seconds(c)
    assert fit.observer_state.epoch == fit.epoch and fit.range is None
    assert repr(fit).startswith("TrackletFit(modality=OpticalAngles, epoch=2018-03-23T")


def test_fit_edge_cases():
    _, _, _, two = arc(2)
    fit = Tracklet("S", two, TrackletModality.OpticalAngles).fit()
    assert fit.right_ascension_covariance is None and fit.right_ascension_acceleration is None
    assert fit.observer_acceleration is None
    _, _, _, three = arc(3)
    fit = Tracklet("S", three, TrackletModality.OpticalAngles).fit()
    assert fit.right_ascension_covariance is None and fit.observer_acceleration is not None
    same_epoch = [obs("a", 0.0), obs("b", 0.0)]
    assert Tracklet("S", same_epoch, TrackletModality.OpticalAngles).fit() is None
    assert Tracklet("S", [obs("a")], TrackletModality.OpticalAngles).fit() is None
    ra_only = arc(4)[3]
    ra_only[2] = obs("x", 14.0, dec=None)
    assert Tracklet("S", ra_only, TrackletModality.OpticalAngles).fit() is None
    radar = [obs(f"r{i}", 10.0 * i, range=1000.0 + 2.0 * i, range_rate=0.2) for i in range(5)]
    fit = Tracklet("S", radar, TrackletModality.Radar).fit()
    assert fit.range == pytest.approx((1004.0, 0.2))
    radar[3] = obs("r3", 30.0, range_rate=0.2)
    assert Tracklet("S", radar, TrackletModality.Radar).fit().range is None
    fits = Tracklet.fit_list(
        [
            Tracklet("S", two, TrackletModality.OpticalAngles),
            Tracklet("S", same_epoch, TrackletModality.OpticalAngles),
            Tracklet("S", three, TrackletModality.OpticalAngles),
        ]
    )
    assert len(fits) == 2 and fits[1].epoch == Tracklet("S", three, TrackletModality.OpticalAngles).fit().epoch
    assert Tracklet.fit_list([]) == []
    with pytest.raises(TypeError, match="tracklets"):
        Tracklet.fit_list([1])


@pytest.mark.parametrize("offsets", [(0.0, 0.0, 60.0), (0.0, 45.0, 45.0), (0.0, 0.0, 37.5, 37.5), (0.0, 0.0, 0.0, 9.0)])
def test_fits_of_two_distinct_epochs_are_weighted_straight_lines(offsets):
    # A quadratic through two epochs is rank-deficient: its normal matrix is singular up to
    # rounding, and a solve through the rounding-sized pivot put the right ascension radians off.
    rng = np.random.default_rng(len(offsets) * 1000 + int(offsets[-1]))
    t = np.array(offsets)
    c = (t[0] + t[-1]) / 2
    for case in range(40):
        ra0, dec0 = rng.uniform(0.0, 2 * math.pi), rng.uniform(-1.3, 1.3)
        dec = dec0 - 4e-5 * t + rng.normal(0, ARCSECOND, len(t))
        ra = ra0 + 2e-4 * t + rng.normal(0, ARCSECOND, len(t)) / np.cos(dec)
        observations = [obs(f"p{i}", t[i], math.fmod(ra[i], 2 * math.pi), dec[i]) for i in range(len(t))]
        fit = Tracklet("S", observations, TrackletModality.OpticalAngles).fit()
        ra_line = np.polyfit(t - c, ra, 1, w=np.abs(np.cos(dec)) / ARCSECOND)
        dec_line = np.polyfit(t - c, dec, 1)
        assert math.remainder(fit.right_ascension - ra_line[1], 2 * math.pi) == pytest.approx(0.0, abs=1e-11), case
        assert fit.declination == pytest.approx(dec_line[1], abs=1e-11)
        assert fit.right_ascension_rate == pytest.approx(ra_line[0], rel=1e-8)
        assert fit.declination_rate == pytest.approx(dec_line[0], rel=1e-8)
        # Over-determined straight lines: a covariance without an acceleration row.
        assert fit.right_ascension_acceleration is None and fit.declination_acceleration is None
        assert all(math.isfinite(v) for row in fit.right_ascension_covariance for v in row)
        assert fit.right_ascension_covariance[2][2] == 0.0 and fit.declination_covariance[0][0] > 0.0


@pytest.mark.parametrize("ra, dec", [(math.nan, 0.2), (1.0, math.inf), (1.0, 2.0), (1.0, -1.6), (1e300, 0.2)])
def test_a_tracklet_holding_angles_that_are_no_direction_has_no_fit(ra, dec):
    _, _, _, observations = arc(5)
    observations[2] = obs("bad", 14.0, ra, dec)
    assert Tracklet("S", observations, TrackletModality.OpticalAngles).fit() is None


def test_reported_rates_replace_position_rates_only_when_every_observation_has_one():
    t, _, _, observations = arc(6, right_ascension_rate=3e-4, declination_rate=-2e-4)
    fit = Tracklet("S", observations, TrackletModality.AngleRates).fit()
    assert fit.right_ascension_rate == pytest.approx(3e-4, rel=1e-12)
    assert fit.declination_rate == pytest.approx(-2e-4, rel=1e-12)
    # Unweighted reported rates (no rate noise): no covariance is exported.
    assert fit.right_ascension_covariance is None
    observations[2] = obs(
        "f2",
        t[2],
        observations[2].topocentric_state.elements.right_ascension,
        observations[2].topocentric_state.elements.declination,
    )
    fit = Tracklet("S", observations, TrackletModality.AngleRates).fit()
    assert fit.right_ascension_rate != pytest.approx(3e-4, rel=1e-6)


def test_trackletfit_constructor_stores_values():
    epoch = ModifiedJulianDate(58200, 0, TimeSystem.UTC)
    observer = CartesianState(epoch, TEME, CartesianVector(1.0, 2.0, 3.0), None)
    fit = TrackletFit(TrackletModality.Radar, epoch, (0.5, -0.25), (1e-4, 2e-4), (1000.0, 0.5), observer)
    assert (fit.right_ascension, fit.declination, fit.right_ascension_rate, fit.declination_rate) == (
        0.5,
        -0.25,
        1e-4,
        2e-4,
    )
    assert fit.range == (1000.0, 0.5) and fit.observer_acceleration is None and fit.declination_covariance is None
    assert repr(fit) == f"TrackletFit(modality=Radar, epoch={epoch}, ra=0.500000, dec=-0.250000)"
    with pytest.raises(TypeError, match="angles"):
        TrackletFit(TrackletModality.Radar, epoch, (0.5,), (1e-4, 2e-4), None, observer)
