"""Whole-arc tracklet association: the cutoff record, the arc fit against numpy, the grades of a
simulated night's tracklets against a catalogue of its objects (and of copies displaced along
their orbits) against residuals numpy forms from python-sgp4, and the member order."""

import math

import numpy as np
import pytest
from sgp4.api import Satrec

from norvane.bodies import Constellation, Satellite
from norvane.elements import (
    TLE,
    CartesianState,
    CartesianVector,
    Ephemeris,
    TopocentricElements,
    TopocentricState,
    Tracklet,
)
from norvane.enums import AssociationConfidence, ReferenceFrame, TimeSystem, TrackletModality
from norvane.estimation import AssociationConfig, Observation, TrackletAssociationConfig
from norvane.time import ModifiedJulianDate, TimeSpan
from support import tracklet_catalogue as tc
from support import tracklet_truth as tt
from support.sensors import sensor

TEME = ReferenceFrame.TEME
FIELDS = [
    f"{level}_{family}"
    for family in (
        "fdoa",
        "fdoa_slope",
        "angle",
        "angle_rate",
        "range",
        "range_slope",
        "range_rate",
        "tdoa",
        "tdoa_slope",
    )
    for level in ("high", "medium", "low")
]
DEFAULT_TRIPLES = ((1e-4, 1e-3, 1e-2), (1e-7, 1e-6, 1e-5), (5, 50, 500), (1e-3, 1e-2, 0.1), (1e-3, 1e-2, 0.1))
# Internal order High < Medium < Low, the worse grade later.
RANK = {"High": 0, "Medium": 1, "Low": 2}


def test_config_defaults_constructor_and_properties():
    built, default = TrackletAssociationConfig(*DEFAULT_TRIPLES), TrackletAssociationConfig.default()
    assert [getattr(built, f) for f in FIELDS] == [getattr(default, f) for f in FIELDS]
    assert default.high_tdoa == 1.7e-05 and default.low_tdoa_slope == 3.3e-07 and default.high_fdoa is None
    # The whole-arc angular-rate cutoffs are not the per-observation ones.
    assert default.low_angle_rate == 1e-5 and AssociationConfig.default().low_angle_rate == 1e-6
    with pytest.raises(TypeError, match="angle"):
        TrackletAssociationConfig([1e-4, 1e-3, 1e-2], *DEFAULT_TRIPLES[1:])
    with pytest.raises(TypeError, match="range_slope"):
        TrackletAssociationConfig(*DEFAULT_TRIPLES[:3], (1.0, 2.0), DEFAULT_TRIPLES[4])
    default.low_fdoa = 5
    assert default.low_fdoa == 5.0 and default.high_fdoa is None
    default.low_fdoa = None
    assert default.low_fdoa is None
    with pytest.raises(TypeError, match="value"):
        default.high_angle = "wide"
    with pytest.raises(AttributeError):
        del default.high_angle


# ---- controlled geometry: one member on a tabulated arc, observations offset from it ----------

EPOCH = ModifiedJulianDate(58200, 3_600_000_000_000, TimeSystem.UTC)
OBSERVER = np.array([6378.137, 0.0, 0.0])


def direction(ra, dec):
    return np.array([math.cos(dec) * math.cos(ra), math.cos(dec) * math.sin(ra), math.sin(dec)])


def controlled(offsets, ra_offsets, dec_offsets, dec=0.0, drop_declination=None, ranges=False):
    """A member at 2,000 km range along (0.3 + 1e-4 t, dec) from a fixed observer, tabulated at
    the observation epochs, and a tracklet observing it with the given angle offsets."""
    knots, observations = [], []
    for i, t in enumerate(offsets):
        epoch = EPOCH + TimeSpan.from_seconds(t)
        ra = 0.3 + 1e-4 * t
        position = OBSERVER + 2000.0 * direction(ra, dec)
        if t not in offsets[:i]:  # one knot per epoch: a table refuses two states at one instant
            knots.append(CartesianState(epoch, TEME, CartesianVector(*position), CartesianVector(0.0, 0.2, 0.0)))
        elements = TopocentricElements(ra + ra_offsets[i], dec + dec_offsets[i])
        if drop_declination == i:
            elements.declination = None
        if ranges:
            elements.range = 2000.0
        origin = CartesianState(epoch, TEME, CartesianVector(*OBSERVER), CartesianVector(0.0, 0.0, 0.0))
        o = Observation(sensor("S"), TopocentricState(epoch, elements, TEME, origin)).with_light_time_correction(False)
        o.id = f"o{i}"
        observations.append(o)
    table = Ephemeris.from_teme_states("m", sorted(knots, key=lambda s: (s.epoch.days, s.epoch.nanoseconds)))
    constellation = Constellation()
    constellation["m"] = Satellite().with_ephemeris(table)
    return Tracklet("S", observations, TrackletModality.OpticalAngles), constellation


def test_arc_fit_of_known_offsets():
    tracklet, constellation = controlled([0.0, 10.0, 20.0], [1e-5, 1.5e-5, 2e-5], [0.0, 0.0, 0.0])
    (a,) = tracklet.get_associations(constellation)
    r = a.residual
    assert a.satellite_id == "m" and a.confidence == AssociationConfidence.Medium  # rate 5e-7: medium
    assert r.right_ascension == pytest.approx(1.5e-5, abs=1e-13)
    assert r.right_ascension_slope == pytest.approx(5e-7, abs=1e-14)
    assert r.angular_position == pytest.approx(1.5e-5, abs=1e-13)
    assert r.angular_rate == pytest.approx(5e-7, abs=1e-14)
    assert abs(r.declination) < 1e-13 and r.range is None and r.observation_count == 3
    assert r.mid_epoch == EPOCH + TimeSpan.from_seconds(10.0)
    # At declination 60 degrees the right-ascension terms are halved.
    tracklet, constellation = controlled([0.0, 10.0, 20.0], [1e-5, 1.5e-5, 2e-5], [0.0] * 3, dec=math.radians(60.0))
    (a,) = tracklet.get_associations(constellation)
    assert a.residual.right_ascension == pytest.approx(7.5e-6, abs=1e-12)
    assert a.residual.right_ascension_slope == pytest.approx(2.5e-7, abs=1e-13)


@pytest.mark.parametrize(
    ("offsets", "kwargs", "expect"),
    [
        ([0.0, 0.0], {}, "nothing"),  # one epoch twice: no time axis
        ([0.0], {}, "nothing"),  # a single observation
        ([0.0, 10.0, 20.0], {"drop_declination": 1}, "nothing"),  # angles only, one declination missing
        ([0.0, 10.0, 20.0], {"drop_declination": 1, "ranges": True}, "range only"),
        ([0.0, 10.0, 20.0], {"ra": 0.011}, "nothing"),  # above the low angular cutoff
    ],
)
def test_tracklets_without_a_gradeable_arc(offsets, kwargs, expect):
    ra = kwargs.pop("ra", 1e-6)
    tracklet, constellation = controlled(offsets, [ra] * len(offsets), [0.0] * len(offsets), **kwargs)
    found = tracklet.get_associations(constellation)
    if expect == "nothing":
        assert found == []
    else:
        (a,) = found
        assert a.residual.angular_position is None and a.residual.right_ascension is None
        assert abs(a.residual.range) < 1e-9 and a.confidence == AssociationConfidence.High


def test_equal_scores_come_back_in_byte_wise_id_order():
    tracklet, single = controlled([0.0, 10.0, 20.0], [1e-6] * 3, [0.0] * 3)
    member = single["m"]
    ids = ["b", "a", "ab", "B", "é", "a\x00"]
    for order in (ids, ids[::-1]):
        constellation = Constellation()
        for key in order:
            constellation[key] = member
        assert [a.satellite_id for a in tracklet.get_associations(constellation)] == sorted(
            ids, key=lambda s: s.encode()
        )
    assert tracklet.get_associations(Constellation()) == []
    with pytest.raises(TypeError, match="constellation"):
        tracklet.get_associations(None)
    with pytest.raises(TypeError, match="config"):
        tracklet.get_associations(single, AssociationConfig.default())


# ---- a simulated night against a catalogue of its objects ----------------------------------------


@pytest.fixture(scope="module")
def catalogue():
    return tc.build(seed=7, objects=12, sites=6, hours=3.0, catalogued=10)


def test_truth_is_first_and_high_for_every_catalogued_tracklet(catalogue):
    for tracklet, k in zip(catalogue.tracklets, catalogue.objects):
        found = tracklet.get_associations(catalogue.constellation)
        if k < catalogue.catalogued:
            assert found and found[0].satellite_id == tc.satellite_id(k), tracklet.id
            assert found[0].confidence == AssociationConfidence.High
        else:
            assert all(a.satellite_id != tc.satellite_id(k) for a in found)


def seconds_from_first(tracklet):
    first = tracklet.observations[0].topocentric_state.epoch
    return np.array([(o.topocentric_state.epoch - first).in_seconds() for o in tracklet.observations])


def test_arc_fit_equals_numpy_polyfit_of_the_residual_series(catalogue):
    for tracklet, k in list(zip(catalogue.tracklets, catalogue.objects))[:8]:
        if k >= catalogue.catalogued:
            continue
        member = catalogue.constellation[tc.satellite_id(k)]
        t = seconds_from_first(tracklet)
        series = [o.get_residual(member) for o in tracklet.observations]
        ra = np.array([r.right_ascension for r in series])
        dec = np.array([r.declination for r in series])
        cos_dec = math.cos(np.mean([o.topocentric_state.elements.declination for o in tracklet.observations]))
        fit = next(
            a for a in tracklet.get_associations(catalogue.constellation) if a.satellite_id == tc.satellite_id(k)
        )
        r = fit.residual
        ra_slope, _ = np.polyfit(t, ra, 1)
        dec_slope, _ = np.polyfit(t, dec, 1)
        # The arc mean is the plain mean, not the line at the mid epoch.
        assert r.right_ascension == pytest.approx(cos_dec * ra.mean(), rel=1e-12, abs=1e-18)
        assert r.declination == pytest.approx(dec.mean(), rel=1e-12, abs=1e-18)
        assert r.right_ascension_slope == pytest.approx(cos_dec * ra_slope, rel=1e-9, abs=1e-17)
        assert r.declination_slope == pytest.approx(dec_slope, rel=1e-9, abs=1e-17)
        assert r.observation_count == len(series)


def checksum(line):
    return str(sum(int(c) if c.isdigit() else c == "-" for c in line[:68]) % 10)


def displaced(lines, degrees):
    """The element lines with the mean anomaly (columns 44-51 of line 2) advanced."""
    line1, line2 = lines
    anomaly = (float(line2[43:51]) + degrees) % 360.0
    line2 = f"{line2[:43]}{anomaly:8.4f}{line2[51:68]}"
    return line1, line2 + checksum(line2)


def numpy_grade(values, triples):
    worst = "High"
    for v, (high, medium, low) in zip(values, triples):
        if v > low:
            return None
        level = "High" if v <= high else "Medium" if v <= medium else "Low"
        worst = max(worst, level, key=RANK.get)
    return worst


@pytest.mark.parametrize("degrees", [0.05, 0.5])
def test_copies_displaced_along_the_orbit_grade_as_numpy_residuals_predict(catalogue, degrees):
    config = TrackletAssociationConfig.default()
    triples = [(config.high_angle, config.medium_angle, config.low_angle)]
    triples.append((config.high_angle_rate, config.medium_angle_rate, config.low_angle_rate))
    grades = set()
    for tracklet, k, j in list(zip(catalogue.tracklets, catalogue.objects, catalogue.sites))[:12]:
        lines = displaced(catalogue.lines[k], degrees)
        constellation = Constellation()
        constellation["copy"] = Satellite.from_tle(TLE(*lines))
        first, last = tracklet.start_epoch, tracklet.end_epoch
        constellation.cache_ephemeris(
            first - TimeSpan.from_seconds(60), last + TimeSpan.from_seconds(60), TimeSpan.from_seconds(10)
        )
        ns = np.array([catalogue.night.epochs_ns[o.id] for o in tracklet.observations])
        rho = tt.object_teme(Satrec.twoline2rv(*lines), ns) - tt.site_teme(catalogue.night.sites[j], ns)
        ra, dec = tt.angles_of(rho)
        obs_ra = np.array([o.topocentric_state.elements.right_ascension for o in tracklet.observations])
        obs_dec = np.array([o.topocentric_state.elements.declination for o in tracklet.observations])
        dra = (obs_ra - ra + math.pi) % (2 * math.pi) - math.pi
        ddec = obs_dec - dec
        t = (ns - ns[0]) / 1e9
        c = math.cos(obs_dec.mean())
        position = math.hypot(c * dra.mean(), ddec.mean())
        rate = math.hypot(c * np.polyfit(t, dra, 1)[0], np.polyfit(t, ddec, 1)[0])
        expected = numpy_grade([position, rate], triples)
        found = tracklet.get_associations(constellation, config)
        assert [str(a.confidence) for a in found] == ([expected] if expected else [])
        if found:
            assert found[0].residual.angular_position == pytest.approx(position, abs=2e-8)
            assert found[0].residual.angular_rate == pytest.approx(rate, abs=1e-9)
        grades.add(expected)
    # The displacements exercise more than one outcome (grades and rejection by the gate).
    assert len(grades) >= 2, grades
