"""Tracklet coverage: frames from the pointing of a tracklet's observations, and whether a
candidate passed through the watched volume, against python-sgp4 scans of every gap with a numpy
cone test on the interpolated sensor."""

import math

import numpy as np
import pytest
from sgp4.api import Satrec

from norvane.bodies import Satellite, SensorConstraints
from norvane.elements import TLE, CartesianState, CartesianVector, TopocentricElements, TopocentricState, Tracklet
from norvane.enums import ReferenceFrame, TimeSystem, TrackletModality
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate, TimeSpan
from support import tracklet_catalogue as tc
from support.sensors import sensor
from support.sgp4_cases import ISS

TEME = ReferenceFrame.TEME
DEG = math.pi / 180.0


def unit(v):
    v = np.asarray(v, dtype=float)
    return v / np.linalg.norm(v)


def angles_of(v):
    v = unit(v)
    return math.atan2(v[1], v[0]), math.asin(v[2])


def observation(obs_id, epoch, line_of_sight, observer, reach=None, dec=True):
    ra, de = angles_of(line_of_sight)
    s = sensor("S")
    if reach is not None:
        s.constraints = SensorConstraints(maximum_target_angle=reach)
    origin = CartesianState(epoch, TEME, CartesianVector(*map(float, observer)), CartesianVector(0.0, 0.0, 0.0))
    o = Observation(s, TopocentricState(epoch, TopocentricElements(ra, de if dec else None), TEME, origin))
    o.id = obs_id
    return o


EPOCH = ModifiedJulianDate(58200, 0, TimeSystem.UTC)
SITE = np.array([6000.0, 1000.0, 2000.0])


def test_frames_from_pointing():
    a, b = unit([1.0, 0.2, 0.3]), unit([1.0, 0.2 + 0.004, 0.3])
    # Two observations at one epoch form one frame: normalised mean, lane half the separation.
    frames = Tracklet(
        "S", [observation("x", EPOCH, a, SITE), observation("y", EPOCH, b, SITE + 2.0)], TrackletModality.OpticalAngles
    ).get_coverage_frames()
    (frame,) = frames
    assert frame.observation_count == 2
    assert np.allclose([frame.boresight.x, frame.boresight.y, frame.boresight.z], unit(a + b), atol=1e-15)
    assert frame.lane_half_angle == pytest.approx(0.5 * math.acos(np.dot(a, b)), rel=1e-9)
    assert frame.coverage_half_angle == pytest.approx(DEG)  # no declared reach: the one-degree floor
    assert frame.observer_position.x == pytest.approx(SITE[0] + 1.0)
    assert repr(frame).startswith("TrackCoverageFrame(epoch=") and "coverage_half_angle=0.017453," in repr(frame)
    # A declared reach below the floor is kept; a limit of pi or more declares none.
    for reach, expected in [(0.5 * DEG, 0.5 * DEG), (math.pi, DEG), (0.0, DEG)]:
        (frame,) = Tracklet(
            "S", [observation("x", EPOCH, a, SITE, reach=reach)], TrackletModality.OpticalAngles
        ).get_coverage_frames()
        assert frame.coverage_half_angle == expected and frame.lane_half_angle == 0.0
    # The boresight angle against numpy, and the sensor position itself.
    rng = np.random.default_rng(5)
    for _ in range(50):
        p = SITE + rng.normal(0.0, 3000.0, 3)
        d = p - SITE
        b = np.array([frame.boresight.x, frame.boresight.y, frame.boresight.z])
        expected = np.arccos(np.clip(d @ b / (np.linalg.norm(d) * np.linalg.norm(b)), -1.0, 1.0))
        assert frame.get_boresight_angle(CartesianVector(*p)) == pytest.approx(expected, abs=1e-12)
    assert frame.get_boresight_angle(CartesianVector(*SITE)) == math.inf
    assert not frame.get_coverage(CartesianVector(*SITE))
    assert frame.get_coverage(CartesianVector(*(SITE + 100.0 * a)))


def test_tracklets_that_define_no_volume():
    iss = Satellite.from_tle(TLE(*ISS))
    no_dec = Tracklet("S", [observation("x", EPOCH, [1, 0, 0], SITE, dec=False)], TrackletModality.OpticalAngles)
    empty = Tracklet("S", [], TrackletModality.OpticalAngles)
    for tracklet, message in [
        (no_dec, f"tracklet {no_dec.id} reports no pointing on any measurement, so it defines no covered volume"),
        (empty, "an empty tracklet defines no covered volume"),
    ]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            tracklet.get_coverage_frames()
        with pytest.raises(ValueError, match=f"^{message}$"):
            tracklet.get_coverage_report(iss)
        assert tracklet.get_visibility(iss) is False
    with pytest.raises(TypeError, match="satellite"):
        no_dec.get_coverage_report(None)
    # A candidate that propagates nowhere: never covered, no closest approach.
    report = Tracklet(
        "S", [observation("x", EPOCH, [1, 0, 0], SITE)], TrackletModality.OpticalAngles
    ).get_coverage_report(Satellite())
    assert not report.covered and report.closest_epoch is None and report.get_coverage_margin() == math.inf
    assert report.coverage_half_angle_at_closest == 0.0 and report.observations_while_covered == 0


def sgp4_positions(sat, epochs):
    """TEME positions [km] of a python-sgp4 satellite at UTC epochs, shape (N, 3)."""
    jd = np.array([2400000.5 + e.days for e in epochs], dtype=float)
    fr = np.array([e.nanoseconds / 86_400e9 for e in epochs])
    err, r, _ = sat.sgp4_array(jd, fr)
    assert not err.any()
    return r


def vec(v):
    return np.array([v.x, v.y, v.z])


def swept_minimum(frames, truth, step=0.5):
    """Per gap: the smallest angle of a 0.5 s python-sgp4 scan from the linearly interpolated
    observer to the normalised interpolated boresight, with the gap's reach and flip window."""
    out = []
    for fa, fb in zip(frames, frames[1:]):
        span = (fb.epoch - fa.epoch).in_seconds()
        ts = np.arange(step, span, step) / span
        epochs = [fa.epoch + TimeSpan.from_seconds(span * t) for t in ts]
        if not epochs:
            continue
        r = sgp4_positions(truth, epochs)
        observer = (1 - ts)[:, None] * vec(fa.observer_position) + ts[:, None] * vec(fb.observer_position)
        bore = (1 - ts)[:, None] * vec(fa.boresight) + ts[:, None] * vec(fb.boresight)
        bore /= np.linalg.norm(bore, axis=1)[:, None]
        d = r - observer
        cos = np.einsum("ij,ij->i", d, bore) / np.linalg.norm(d, axis=1)
        reach = max(fa.coverage_half_angle, fb.coverage_half_angle)
        out.append((float(np.arccos(np.clip(cos, -1, 1)).min()), reach, 0.125 * reach))
    return out


def test_a_candidate_crossing_the_cone_between_frames_is_covered():
    truth = Satrec.twoline2rv(*ISS)
    iss = Satellite.from_tle(TLE(*ISS))
    middle = ModifiedJulianDate(int(truth.jdsatepoch - 2400000.5), 3_600_000_000_000, TimeSystem.UTC)
    a, b = middle - TimeSpan.from_seconds(30.0), middle + TimeSpan.from_seconds(30.0)
    (mid,) = sgp4_positions(truth, [middle])
    site = mid * 6378.137 / np.linalg.norm(mid)
    look = mid - site
    observations = [observation(f"o{i}", e, look, site, reach=2.0 * DEG) for i, e in enumerate([a, b])]
    tracklet = Tracklet("S", observations, TrackletModality.OpticalAngles)
    frames = tracklet.get_coverage_frames()
    positions = sgp4_positions(truth, [a, b])
    angles = [f.get_boresight_angle(CartesianVector(*p)) for f, p in zip(frames, positions)]
    assert min(angles) > 10 * DEG  # well outside the cone at both frames
    report = tracklet.get_coverage_report(iss)
    ((minimum, reach, flip),) = swept_minimum(frames, truth)
    assert minimum < reach - flip
    assert report.covered and report.observations_while_covered == 0
    assert a < report.first_covered_epoch <= report.last_covered_epoch < b
    assert report.minimum_boresight_angle < reach and report.get_coverage_margin() < 0.0
    assert repr(report) == (
        f"TrackCoverageReport(satellite_id='{iss.id}', covered=True, "
        f"minimum_boresight_angle={report.minimum_boresight_angle:.6f}, observations_while_covered=0)"
    )


@pytest.fixture(scope="module")
def night():
    return tc.build(seed=11, objects=9, sites=4, hours=2.0, bursts_per_object=3.0)


def test_every_gap_the_scan_finds_inside_the_reach_is_covered(night):
    members = [Satellite.from_tle(TLE(*lines)) for lines in night.lines]
    checked = covered_gaps = 0
    for tracklet in night.tracklets:
        frames = tracklet.get_coverage_frames()
        epochs = [f.epoch for f in frames]
        for k, member in enumerate(members):
            report = tracklet.get_coverage_report(member)
            positions = sgp4_positions(night.truth[k], epochs)
            frame_hit = any(
                f.coverage_half_angle >= f.get_boresight_angle(CartesianVector(*p)) + 1e-9
                for f, p in zip(frames, positions)
            )
            gaps = swept_minimum(frames, night.truth[k])
            must = frame_hit or any(m <= r - f for m, r, f in gaps)
            checked += 1
            covered_gaps += must
            if must:
                assert report.covered, (tracklet.id, k)
            if report.covered:
                # Covered only where the candidate really was inside: the earliest covered epoch
                # checked against python-sgp4 and the sensor interpolated there.
                first = report.first_covered_epoch
                (p,) = sgp4_positions(night.truth[k], [first])
                index = max(i for i, e in enumerate(epochs) if e <= first)
                if epochs[index] == first:
                    observer, bore, reach = (
                        vec(frames[index].observer_position),
                        vec(frames[index].boresight),
                        frames[index].coverage_half_angle,
                    )
                else:
                    fa, fb = frames[index], frames[index + 1]
                    t = (first - fa.epoch).in_seconds() / (fb.epoch - fa.epoch).in_seconds()
                    observer = (1 - t) * vec(fa.observer_position) + t * vec(fb.observer_position)
                    bore = unit((1 - t) * vec(fa.boresight) + t * vec(fb.boresight))
                    reach = max(fa.coverage_half_angle, fb.coverage_half_angle)
                d = p - observer
                assert np.arccos(np.clip(d @ bore / np.linalg.norm(d), -1, 1)) <= reach + 1e-7
                count = sum(
                    first <= o.topocentric_state.epoch <= report.last_covered_epoch for o in tracklet.observations
                )
                assert report.observations_while_covered == count
    assert checked > 100 and covered_gaps >= len(night.tracklets)
