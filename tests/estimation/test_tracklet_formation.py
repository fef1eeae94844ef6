"""Tracklet formation on a simulated night of tasked optical tracking (python-sgp4 objects seen
from skyfield sites), injected delivery faults, interleaved objects, the incremental loop with
prior tracklets, and the thread-count independence of the report."""

import itertools
import math

import numpy as np
import pytest

from norvane.elements import (
    CartesianState,
    CartesianVector,
    TopocentricElements,
    TopocentricState,
    Tracklet,
)
from norvane.enums import ReferenceFrame, TimeSystem, TrackletFormation, TrackletModality, TrackletOrphanReason
from norvane.estimation import Observation, SignalMeasurement, TrackletFormationConfig
from norvane.time import ModifiedJulianDate, TimeSpan
from support import cascade_skies as skies
from support import tracklet_truth as truth
from support.processes import run_python

S = TimeSpan.from_seconds
TEME = ReferenceFrame.TEME
# Bursts at one site are at least 30 s apart and observed every 5-10 s, so a 20 s gap separates
# them for the strategies that cannot tell two objects apart by their motion.
STRATEGIES = {
    "AdaptiveMotionContinuity": TrackletFormation.adaptive_motion_continuity(3.0, S(20)),
    "FixedThresholds": TrackletFormation.fixed_thresholds(S(20), 0.3),
    "TwoPass": TrackletFormation.two_pass(S(20)),
    "RegimeCascade": TrackletFormation.regime_cascade(),
}


@pytest.fixture(scope="module")
def night():
    return truth.simulate_night(objects=60, sites=8, hours=4.0)


def id_sets(report):
    return {frozenset(o.id for o in t.observations) for t in report.tracklets}


@pytest.mark.parametrize("name", list(STRATEGIES))
def test_every_tracklet_holds_one_object(night, name):
    report = Tracklet.get_formation_report(night.observations, config=TrackletFormationConfig(STRATEGIES[name]))
    mixed = [t for t in report.tracklets if len({night.truth[o.id] for o in t.observations}) > 1]
    assert mixed == []
    assert report.get_observation_count() + report.get_orphan_count() == len(night.observations)
    for t in report.tracklets:
        epochs = [o.epoch for o in t.observations]
        assert epochs == sorted(epochs) and len({o.sensor.id for o in t.observations}) == 1
    if name == "RegimeCascade":
        # The default cascade with its 300 s gap separates the bursts by motion alone.
        whole = id_sets(report) & {frozenset(ids) for _, _, ids in night.bursts}
        assert len(whole) >= 0.95 * len(night.bursts)


@pytest.fixture(scope="module")
def geo_stare():
    # Ten geostationary objects in one 2-degree patch, every one in every 10 s frame for 2 h.
    return truth.simulate_stare("GEO", objects=10, hours=2.0, cadence=10.0)


@pytest.fixture(scope="module")
def leo_stare():
    # 300 low objects over the whole sky, a frame every 5 s for 1 h: about fifteen a frame.
    return truth.simulate_stare("LEO", objects=300, hours=1.0, cadence=5.0)


def _one_instant_twice(tracklet):
    epochs = [(o.epoch.days, o.epoch.nanoseconds) for o in tracklet.observations]
    return len(set(epochs)) < len(epochs)


@pytest.mark.parametrize("name", ["default", *STRATEGIES])
def test_a_stare_of_many_objects_per_frame_gives_each_object_its_own_tracklets(geo_stare, name):
    # One sensor sees every object in every frame; a segment took every detection of a frame
    # because detections at one epoch draw no line, so every default tracklet mixed the ten.
    config = TrackletFormationConfig() if name == "default" else TrackletFormationConfig(STRATEGIES[name])
    report = Tracklet.get_formation_report(geo_stare.observations, config=config)
    assert truth.mixed_tracklets(report.tracklets, geo_stare.truth) == []
    assert [t for t in report.tracklets if _one_instant_twice(t)] == []
    assert {geo_stare.truth[t.observations[0].id] for t in report.tracklets} == set(range(10))
    assert report.get_orphan_count() <= 0.01 * len(geo_stare.observations)


def test_the_default_formation_of_a_low_orbit_stare_never_mixes_objects(leo_stare):
    # Objects set and rise between frames, and a lone detection has no line to tell its object's
    # next detection from another's: such steps are taken only where nothing else comes close
    # and an orbit could make them.
    report = Tracklet.get_formation_report(leo_stare.observations, config=TrackletFormationConfig())
    assert truth.mixed_tracklets(report.tracklets, leo_stare.truth) == []
    assert [t for t in report.tracklets if _one_instant_twice(t)] == []
    assert report.get_observation_count() >= 0.9 * len(leo_stare.observations)


@pytest.fixture(scope="module")
def irregular_night():
    # The sky of `night` at irregular 2-20 s cadences with a fifth of the frames lost.
    return truth.simulate_night(objects=60, sites=8, hours=4.0, cadence=(2.0, 20.0), irregular=True, dropped=0.2)


def _split_bursts(report, bursts):
    """The bursts (lists of ids) whose detections went to more than one tracklet."""
    owner = {o.id: k for k, t in enumerate(report.tracklets) for o in t.observations}
    return [ids for ids in bursts if len({owner[i] for i in ids if i in owner}) > 1]


# The motion-continuity split of the default strategy, and the same split after the time cut of
# TwoPass.
MOTION_CONTINUITY = {"default": None, "TwoPass": TrackletFormation.two_pass(S(300))}


@pytest.mark.parametrize("sky", ["night", "irregular_night"])
@pytest.mark.parametrize("name", list(MOTION_CONTINUITY))
def test_the_motion_continuity_split_gives_each_burst_of_a_night_one_tracklet_of_its_object(request, sky, name):
    # Each site observes one object after another, 30 s or more apart, within the 300 s gap. A
    # gate of k sigma about the line through two noisy detections threw out about half of the
    # third detections, and the lone detection left over took whatever came next untested: about
    # one tracklet in twenty joined two objects and nearly every burst came apart.
    night = request.getfixturevalue(sky)
    strategy = MOTION_CONTINUITY[name]
    config = TrackletFormationConfig() if strategy is None else TrackletFormationConfig(strategy)
    report = Tracklet.get_formation_report(night.observations, config=config)
    bursts = [ids for _, _, ids in night.bursts]
    assert len(truth.mixed_tracklets(report.tracklets, night.truth)) <= 0.005 * len(report.tracklets)
    assert len(_split_bursts(report, bursts)) <= 0.05 * len(bursts)
    assert len(report.tracklets) <= 1.05 * len(bursts)
    assert report.get_observation_count() >= 0.98 * len(night.observations)


ARC = truth.ARCSECOND
# (object, observer, bursts, detections, cadence [s], noise, declared noise or None for the
# noise itself): one object's bursts from one sensor, each of them far from the others.
SINGLE_OBJECT = {
    "GEO from the ground, noise as declared": ("GEO", "ground", 15, 9, 10.0, ARC, None),
    "GEO from the ground, no noise": ("GEO", "ground", 15, 9, 10.0, 0.0, ARC),
    "GEO from the ground, 3 arcseconds declared for 1": ("GEO", "ground", 15, 9, 10.0, ARC, 3 * ARC),
    "LEO from the ground, no noise": ("LEO", "ground", 2, 12, 5.0, 0.0, ARC),
    "LEO from the ground, noise as declared": ("LEO", "ground", 3, 20, 3.0, ARC, None),
    "GEO from a low orbit, noise as declared": ("GEO", "LEO", 15, 9, 10.0, ARC, None),
    "LEO from a low orbit, no noise": ("LEO", "LEO", 15, 9, 10.0, 0.0, ARC),
}


@pytest.mark.parametrize("case", list(SINGLE_OBJECT))
def test_the_default_formation_gives_each_burst_of_one_object_one_tracklet(case):
    # A low object's path curves away from a line within a few frames and a sensor in orbit bends
    # the track of a distant one: the gate carries the motion a fit of the newest members leaves
    # out, as well as the noise of its prediction.
    regime, observer, count, detections, cadence, noise, declared = SINGLE_OBJECT[case]
    bursts = truth.single_object_bursts(
        regime, count, detections, cadence, noise=noise, declared=declared, observer=observer, spacing=400.0
    )
    assert len(bursts) == count
    report = Tracklet.get_formation_report([o for b in bursts for o in b], config=TrackletFormationConfig())
    assert len(_split_bursts(report, [[o.id for o in b] for b in bursts])) <= count // 10
    assert len(report.tracklets) <= count + count // 10
    assert report.get_observation_count() >= 0.95 * count * detections


def _measured(seconds, sensor, **elements):
    epoch = ModifiedJulianDate(58200, 0, TimeSystem.UTC) + S(seconds)
    observer = CartesianState(epoch, TEME, CartesianVector(6378.0, 0.0, 0.0), None)
    e = TopocentricElements(elements.pop("ra", None), elements.pop("dec", None))
    for name, value in elements.items():
        setattr(e, name, value)
    return Observation(sensor, TopocentricState(epoch, e, TEME, observer))


_STEP = 1e-4  # rad per 10 s
# (strategy, sensor noise fields, rows of (seconds, measurement), the expected groups of rows).
# Range and range-rate rows are judged against the line through the group's first and last
# members with a gate of k sigma (FixedThresholds has none on these axes); angle rows under
# FixedThresholds by the jump from the previous member.
SPLIT_CASES = {
    "range kink": (
        TrackletFormation.adaptive_motion_continuity(3.0, S(20)),
        {},
        [(10.0 * k, {"range": r}) for k, r in enumerate([1000.0, 1001.0, 1002.0, 1003.0, 1010.0, 1011.0])],
        [[0, 1, 2, 3], [4, 5]],
    ),
    "range kink, fixed thresholds gate only the gap": (
        TrackletFormation.fixed_thresholds(S(20), 1e-9),
        {},
        [(t, {"range": 1000.0 + 7.0 * k}) for k, t in enumerate([0.0, 10.0, 20.0, 30.0, 55.0, 65.0])],
        [[0, 1, 2, 3], [4, 5]],
    ),
    "range members at one epoch never share a segment; the nearer one continues": (
        TrackletFormation.adaptive_motion_continuity(3.0, S(20)),
        {},
        [(0.0, {"range": 1000.0}), (0.0, {"range": 1005.0}), (10.0, {"range": 1001.0}), (20.0, {"range": 1002.0})],
        [[0, 2, 3]],
    ),
    "range within the default 0.1 km": (
        TrackletFormation.adaptive_motion_continuity(3.0, S(20)),
        {},
        [(10.0 * k, {"range": r}) for k, r in enumerate([1000.0, 1001.0, 1002.0, 1003.2, 1004.2])],
        [[0, 1, 2, 3, 4]],
    ),
    "range outside the sensor's 0.05 km": (
        TrackletFormation.adaptive_motion_continuity(3.0, S(20)),
        {"range_noise": 0.05},
        [(10.0 * k, {"range": r}) for k, r in enumerate([1000.0, 1001.0, 1002.0, 1003.2, 1004.2])],
        [[0, 1, 2], [3, 4]],
    ),
    "range rate outside the default 1 m/s": (
        TrackletFormation.two_pass(S(20)),
        {},
        [(10.0 * k, {"range_rate": v}) for k, v in enumerate([0.5, 0.501, 0.502, 0.5062, 0.5072])],
        [[0, 1, 2], [3, 4]],
    ),
    "range rate within the sensor's 2 m/s": (
        TrackletFormation.two_pass(S(20)),
        {"range_rate_noise": 0.002},
        [(10.0 * k, {"range_rate": v}) for k, v in enumerate([0.5, 0.501, 0.502, 0.5062, 0.5072])],
        [[0, 1, 2, 3, 4]],
    ),
    "angles across right ascension 0/2pi": (
        TrackletFormation.adaptive_motion_continuity(3.0, S(20)),
        {},
        [(10.0 * k, {"ra": (2 * math.pi - 2.5 * _STEP + _STEP * k) % (2 * math.pi), "dec": 0.2}) for k in range(6)],
        [[0, 1, 2, 3, 4, 5]],
    ),
    "angles kink": (
        TrackletFormation.adaptive_motion_continuity(3.0, S(20)),
        {},
        [(10.0 * k, {"ra": 1.0 + _STEP * k, "dec": 0.2 + (_STEP if k >= 3 else 0.0)}) for k in range(6)],
        [[0, 1, 2], [3, 4, 5]],
    ),
    "angles: a line through two detections predicts the third within its own noise": (
        TrackletFormation.adaptive_motion_continuity(3.0, S(20)),
        {},
        [
            (10.0 * k, {"ra": 1.0 + _STEP * k, "dec": 0.2 + (4.0 * truth.ARCSECOND if k == 2 else 0.0)})
            for k in range(6)
        ],
        [[0, 1, 2, 3, 4, 5]],
    ),
    "angles: a track's stray last detection does not start the next object's track": (
        TrackletFormation.adaptive_motion_continuity(3.0, S(60)),
        {},
        [
            (10.0 * k, {"ra": 1.0 + _STEP * k, "dec": 0.2 + (20.0 * truth.ARCSECOND if k == 5 else 0.0)})
            for k in range(6)
        ]
        + [(80.0 + 10.0 * k, {"ra": 1.3 + 2 * _STEP * k, "dec": 0.25}) for k in range(4)],
        [[0, 1, 2, 3, 4], [6, 7, 8, 9]],
    ),
    "angles jump under fixed thresholds": (
        TrackletFormation.fixed_thresholds(S(20), 0.5 * _STEP),
        {},
        [(10.0 * k, {"ra": 1.0 + 0.1 * _STEP * k, "dec": 0.2 + (_STEP if k >= 3 else 0.0)}) for k in range(6)],
        [[0, 1, 2], [3, 4, 5]],
    ),
    "angles kink inside the first of two coarse groups": (
        TrackletFormation.two_pass(S(20)),
        {},
        [
            (t, {"ra": 1.0 + _STEP * t / 10.0, "dec": 0.2 + (_STEP if k >= 3 else 0.0)})
            for k, t in enumerate([0.0, 10.0, 20.0, 30.0, 40.0, 70.0, 80.0])
        ],
        [[0, 1, 2], [3, 4], [5, 6]],
    ),
}


@pytest.mark.parametrize("case", list(SPLIT_CASES))
def test_segments_split_at_gaps_and_breaks_of_the_straight_line(case):
    strategy, noise, rows, expected = SPLIT_CASES[case]
    sensor = truth.make_sensor(0)
    for name, value in noise.items():
        setattr(sensor, name, value)
    observations = []
    for n, (seconds, measurement) in enumerate(rows):
        o = _measured(seconds, sensor, **measurement)
        o.id = f"m{n}"
        observations.append(o)
    report = Tracklet.get_formation_report(observations, config=TrackletFormationConfig(strategy, min_obs_in_track=2))
    groups = sorted([int(o.id[1:]) for o in t.observations] for t in report.tracklets)
    assert groups == expected


def shifted(o, obs_id, **changes):
    copy = Observation(o.sensor, o.topocentric_state)
    copy.id = obs_id
    for name, value in changes.items():
        setattr(copy, name, value)
    return copy


def test_injected_deliveries_get_their_reasons(night):
    base = night.observations[:40]
    first = base[0]
    elements = first.topocentric_state.elements
    redelivered = Observation(first.sensor, first.topocentric_state).with_light_time_correction(False)
    redelivered.id = first.id
    nan_a, nan_b = (shifted(first, "nan-id", visual_magnitude=float("nan")) for _ in range(2))
    ra_only_elements = TopocentricElements(elements.right_ascension, None)
    state = first.topocentric_state
    ra_only = Observation(first.sensor, TopocentricState(state.epoch, ra_only_elements, TEME, state.origin_state))
    ra_only.id = "ra-only"
    signal = Observation(first.sensor, state).with_signal_measurement(SignalMeasurement(state.origin_state))
    signal.id = "signal-without-range"
    batch = base + [redelivered, nan_a, nan_b, ra_only, signal]
    report = Tracklet.get_formation_report(batch, config=TrackletFormationConfig(STRATEGIES["RegimeCascade"]))
    clean = Tracklet.get_formation_report(base, config=TrackletFormationConfig(STRATEGIES["RegimeCascade"]))
    assert id_sets(report) == id_sets(clean)
    reasons = report.orphan_reasons
    assert reasons["nan-id"] == TrackletOrphanReason.ConflictingDelivery
    assert reasons["ra-only"] == TrackletOrphanReason.UnsupportedMeasurement
    assert reasons["signal-without-range"] == TrackletOrphanReason.UnsupportedMeasurement
    assert first.id not in reasons or reasons[first.id] in (
        TrackletOrphanReason.ArcBelowMinimum,
        TrackletOrphanReason.Unsegmented,
    )
    assert [o.id for o in report.orphans].count("nan-id") == 2
    retryable = {o.id for o in report.get_retryable_orphans()}
    assert not retryable & {"nan-id", "ra-only", "signal-without-range"}


NO_DIRECTION = {
    "nan-ra": (math.nan, 0.2),
    "inf-dec": (1.0, math.inf),
    "dec-past-pole": (1.0, 2.0),
    "huge-ra": (1e300, 0.2),
}


@pytest.mark.parametrize("name", list(STRATEGIES))
def test_angles_that_are_no_direction_are_unsupported_orphans_under_every_strategy(name):
    # One GEO-like track every 10 s, with observations whose angles are no direction slipped in
    # between its members: they must neither join nor split it.
    sensor = truth.make_sensor(0)
    track = [
        truth.observation(sensor, int(10e9 * k), 1.0 + 150 * k * truth.ARCSECOND, 0.1, (6378.0, 0.0, 0.0), f"t{k}")
        for k in range(12)
    ]
    bad = [
        truth.observation(sensor, int(10e9 * k + 5e9), ra, dec, (6378.0, 0.0, 0.0), obs_id)
        for k, (obs_id, (ra, dec)) in enumerate(NO_DIRECTION.items(), start=3)
    ]
    config = TrackletFormationConfig(STRATEGIES[name])
    report = Tracklet.get_formation_report(track + bad, config=config)
    assert (
        id_sets(report)
        == id_sets(Tracklet.get_formation_report(track, config=config))
        == {frozenset(o.id for o in track)}
    )
    assert {i: report.orphan_reasons[i] for i in NO_DIRECTION} == dict.fromkeys(
        NO_DIRECTION, TrackletOrphanReason.UnsupportedMeasurement
    )
    assert not {o.id for o in report.get_retryable_orphans()} & set(NO_DIRECTION)


def sky_observation(sensor_id, obs_id, seconds, ra, dec, noise=truth.ARCSECOND):
    return truth.observation(truth.make_sensor(0, noise), int(seconds * 1e9), ra, dec, (6378.0, 0.0, 0.0), obs_id)


def test_interleaved_colocated_geo_objects_split_into_two_pure_tracklets():
    rng = np.random.default_rng(7)
    arcsec = truth.ARCSECOND
    observations, owner = [], {}
    # Two objects of one GEO slot a tenth of a degree apart, both drifting at the apparent 15
    # arcseconds per second of geostationary objects, each observed every 10 s; the second joins
    # once the first has a track and then the two alternate every 5 s.
    epochs = [(0, 10.0 * k) for k in range(24)] + [(1, 45.0 + 10.0 * k) for k in range(16)]
    for n, (obj, t) in enumerate(sorted(epochs, key=lambda e: e[1])):
        ra = 1.0 + 15 * t * arcsec
        dec = 0.05 + (0.0 if obj == 0 else math.radians(0.1))
        o = sky_observation("geo", f"g{n:02d}", t, ra + rng.normal(0, arcsec), dec + rng.normal(0, arcsec))
        observations.append(o)
        owner[o.id] = obj
    report = Tracklet.get_formation_report(observations, config=TrackletFormationConfig(STRATEGIES["RegimeCascade"]))
    groups = [{owner[o.id] for o in t.observations} for t in report.tracklets]
    assert len(report.tracklets) == 2 and all(len(g) == 1 for g in groups)
    assert sorted(len(t) for t in report.tracklets) == [16, 24]


# The candidate generator's formation: the default cascade, three observations at least.
GENERATOR_CONFIG = TrackletFormationConfig(
    TrackletFormation.regime_cascade(), min_obs_in_track=3, max_track_duration=S(300)
)


@pytest.fixture(scope="module")
def busy_night():
    return truth.simulate_night(seed=11, objects=200, sites=16, hours=8.0)


@pytest.mark.parametrize("cut", [None, (40, 80)])
def test_no_tracklet_joins_two_objects_across_a_gap(busy_night, cut):
    # Bursts at one site are 30 s or more apart, so every join across such a gap here is one
    # object's detections followed by another's: a short track's claim gate reaches as far as the
    # fastest band carries it, and a lone detection of one LEO object paired with the next
    # object's burst 100 s and 8-10 degrees away. With a burst's middle 40 s removed, the same
    # object must still be joined across its own gap.
    night = busy_night
    observations = night.observations
    bursts = [frozenset(ids) for _, _, ids in night.bursts]
    if cut is not None:
        dropped = set()
        for ids in bursts:
            start = min(night.epochs_ns[i] for i in ids)
            dropped |= {i for i in ids if cut[0] * 10**9 <= night.epochs_ns[i] - start < cut[1] * 10**9}
        observations = [o for o in observations if o.id not in dropped]
        bursts = [ids - dropped for ids in bursts]
    report = Tracklet.get_formation_report(observations, config=GENERATOR_CONFIG)
    mixed = [[night.truth[o.id] for o in t.observations] for t in report.tracklets]
    assert [m for m in mixed if len(set(m)) > 1] == []
    assert len(id_sets(report) & set(bursts)) >= (0.95 if cut is None else 0.8) * len(bursts)


def test_the_generator_cascade_on_a_low_orbit_stare_joins_only_one_object_s_motion(leo_stare):
    # About fifteen low objects a frame, rising, setting and crossing: a track took another
    # object's detection a frame after its own (a gap the join check never judged), a setting
    # object's last detection led a rising one's burst, and crossing objects swapped within a
    # track. Every gap is now judged by both sides' fits and by the reach of an Earth orbit.
    report = Tracklet.get_formation_report(leo_stare.observations, config=GENERATOR_CONFIG)
    assert truth.mixed_tracklets(report.tracklets, leo_stare.truth) == []
    # The passes stay whole: few detections are left over (crossings and pass ends), and nearly
    # every pass is one tracklet per five minutes of it.
    assert report.get_orphan_count() <= 0.04 * len(leo_stare.observations)
    windows = truth.pass_windows(leo_stare.observations, leo_stare.truth, min_obs=3)
    assert len(id_sets(report) & windows) >= 0.97 * len(windows)


# A stare of the southern sky with 1.5 arcseconds of noise.
SOUTHERN_SITE = (-31.3, 149.1, 1150.0)


@pytest.fixture(scope="module")
def southern_leo_stare():
    return truth.simulate_stare(
        "LEO", objects=300, hours=1.0, cadence=5.0, noise=1.5 * truth.ARCSECOND, site=SOUTHERN_SITE
    )


@pytest.mark.parametrize("stare", ["leo_stare", "southern_leo_stare"])
def test_the_cascade_with_two_detection_tracklets_keeps_a_low_orbit_stare_s_objects_apart(stare, request):
    # With two detections enough for a tracklet, a lone detection of an object too fast for a
    # slow band stayed open and paired, frames later, with another object's detection that had
    # drifted within that band's rate of it; the pair committed at once, two detections always
    # lying on a great circle. A sixth of the tracklets mixed two objects.
    stare = request.getfixturevalue(stare)
    report = Tracklet.get_formation_report(
        stare.observations, config=TrackletFormationConfig(TrackletFormation.regime_cascade())
    )
    assert len(truth.mixed_tracklets(report.tracklets, stare.truth)) <= 0.01 * len(report.tracklets)
    assert report.get_orphan_count() <= 0.005 * len(stare.observations)
    windows = truth.pass_windows(stare.observations, stare.truth)
    assert len(id_sets(report) & windows) >= 0.97 * len(windows)


def test_two_low_objects_in_one_field_each_give_one_whole_tracklet(southern_leo_stare):
    # Every 100 s in which two objects of the stare are both seen in all twenty frames, alone:
    # one gave tracklets of 15 and 3 of its detections and two pairs with the other's.
    stare = southern_leo_stare
    frames = {}
    for o in stare.observations:
        frames.setdefault(stare.truth[o.id], {})[truth.epoch_seconds(o)] = o
    config = TrackletFormationConfig(TrackletFormation.regime_cascade())
    cases, wrong = 0, []
    for start in np.arange(0.0, 3600.0, 100.0):
        times = start + 5.0 * np.arange(20)
        seen = sorted(k for k, at in frames.items() if all(t in at for t in times))
        for a, b in itertools.combinations(seen, 2):
            pieces = {k: frozenset(frames[k][t].id for t in times) for k in (a, b)}
            observations = [frames[k][t] for k in (a, b) for t in times]
            report = Tracklet.get_formation_report(observations, config=config)
            cases += 1
            if id_sets(report) != set(pieces.values()):
                wrong.append((start, a, b, sorted(len(t) for t in report.tracklets)))
    assert cases > 500
    assert wrong == []


@pytest.mark.parametrize("noise", [0.0, 1.5])
def test_one_object_s_clean_pass_comes_out_whole(noise):
    # Each object of the stare alone in the field: a fast LEO pass came out as 49 and 11
    # detections with 12 consecutive ones left out (the interleave search's best five-member seed
    # fits a short stretch so closely that the rest of a bending pass fell outside its gate), or
    # in pieces where a slow band had formed the object's slow stretch first.
    stare = truth.simulate_stare(
        "LEO", objects=300, hours=1.0, cadence=5.0, noise=noise * truth.ARCSECOND, site=SOUTHERN_SITE
    )
    by_object = {}
    for o in stare.observations:
        by_object.setdefault(stare.truth[o.id], []).append(o)
    config = TrackletFormationConfig(TrackletFormation.regime_cascade())
    wrong = []
    for k, observations in sorted(by_object.items()):
        report = Tracklet.get_formation_report(observations, config=config)
        windows = truth.pass_windows(observations, stare.truth)
        short = {o.id for o in observations} - set().union(*windows)
        # Only a window of the duration limit too short for a tracklet is left out.
        if id_sets(report) != windows or {o.id for o in report.orphans} != short:
            wrong.append((k, len(observations), sorted(len(t) for t in report.tracklets), report.get_orphan_count()))
    assert len(by_object) > 50
    assert wrong == []


def _great_circle(ra0, dec0, heading, rate, acceleration=0.0):
    """(right ascension, declination) at t seconds along the great circle leaving (ra0, dec0)
    with `heading` (rad from north towards east)."""
    p = np.array([math.cos(dec0) * math.cos(ra0), math.cos(dec0) * math.sin(ra0), math.sin(dec0)])
    east = np.array([-math.sin(ra0), math.cos(ra0), 0.0])
    d = math.sin(heading) * east + math.cos(heading) * np.cross(p, east)

    def at(t):
        s = rate * t + 0.5 * acceleration * t * t
        v = math.cos(s) * p + math.sin(s) * d
        return math.atan2(v[1], v[0]) % (2 * math.pi), math.asin(v[2])

    return at


@pytest.mark.parametrize("rate", [0.005, 0.01])
def test_a_long_track_takes_a_detection_after_a_gap_only_where_its_fit_predicts_it(rate):
    # A LEO track of 22 detections moving south; 39 s later another object 2 degrees east of its
    # extrapolation, moving north. The tracker's claim gate reached it; the track's own fit does
    # not. The track's own continuation after the same gap stays joined.
    rng = np.random.default_rng(4)
    noise = truth.ARCSECOND
    south = _great_circle(1.0, 0.5, math.pi, rate, -2e-7)

    def sky(prefix, path, t0, count):
        return [
            sky_observation("s", f"{prefix}{k:02d}", t0 + 5.0 * k, *(x + rng.normal(0, noise) for x in path(5.0 * k)))
            for k in range(count)
        ]

    track = sky("a", south, 0.0, 22)
    ra, dec = south(144.0)
    other = sky("b", _great_circle(ra + math.radians(2.0) / math.cos(dec), dec, 0.0, rate), 144.0, 2)
    again = sky("c", lambda t: south(144.0 + t), 144.0, 6)
    split = Tracklet.get_formation_report(track + other, config=GENERATOR_CONFIG)
    assert id_sets(split) == {frozenset(o.id for o in track)}
    joined = Tracklet.get_formation_report(track + again, config=GENERATOR_CONFIG)
    assert id_sets(joined) == {frozenset(o.id for o in track + again)}


def _stare(objects, hours):
    rng = np.random.default_rng(3)
    sensor = truth.make_sensor(0)
    observations = []
    for k in range(objects):
        for i in range(int(hours * 360)):
            ra = 1.0 + 0.002 * k + 15 * 10 * i * truth.ARCSECOND + rng.normal(0, truth.ARCSECOND)
            dec = 0.05 + 0.001 * k + rng.normal(0, truth.ARCSECOND)
            observations.append(truth.observation(sensor, 10**10 * i, ra, dec, (6378.0, 0.0, 0.0), f"g{k}-{i}"))
    return observations


def test_formation_of_an_all_night_stare_grows_linearly_with_its_length():
    # Three GEO objects stared at every 10 s by one sensor: one bucket whose committed tracks
    # span the whole stare. Judging every interleave seed against every member of a track grew
    # with the square of the stare: eight times the stare took fifty to sixty times as long.
    import time

    stares = {hours: _stare(3, hours) for hours in (1.0, 8.0)}
    best = dict.fromkeys(stares, math.inf)
    for _ in range(3):  # alternating, so a busy spell of the machine weighs on both alike
        for hours, observations in stares.items():
            began = time.perf_counter()
            report = Tracklet.get_formation_report(observations, config=GENERATOR_CONFIG)
            best[hours] = min(best[hours], time.perf_counter() - began)
    assert report.get_orphan_count() == 0
    assert all(len({o.id.split("-")[0] for o in t.observations}) == 1 for t in report.tracklets)
    assert best[8.0] < 20.0 * best[1.0], best


def test_half_batches_with_priors_equal_the_one_shot_run(night):
    config = TrackletFormationConfig(STRATEGIES["RegimeCascade"])
    one_shot = Tracklet.get_formation_report(night.observations, config=config)
    middle = 7200 * 10**9
    first = [o for o in night.observations if night.epochs_ns[o.id] < middle]
    second = [o for o in night.observations if night.epochs_ns[o.id] >= middle]
    report1 = Tracklet.get_formation_report(first, config=config)
    report2 = Tracklet.get_formation_report(second + report1.get_retryable_orphans(), report1.tracklets, config=config)
    assert id_sets(report2) == id_sets(one_shot)
    ids2 = {t.id for t in report2.tracklets}
    for t in report1.tracklets:
        assert t.id in ids2 or t.id in report2.superseded_ids
    # A prior untouched by the second batch comes back whole, with its id.
    early = [t for t in report1.tracklets if night.epochs_ns[t.observations[-1].id] < middle - 600 * 10**9]
    assert early and all(t.id in ids2 for t in early)


def test_a_hand_built_prior_with_unsupported_observations_is_dissolved_not_fatal(night):
    config = TrackletFormationConfig(STRATEGIES["RegimeCascade"])
    good = night.bursts[0][2]
    by_id = {o.id: o for o in night.observations}
    members = [by_id[i] for i in good]
    state = members[3].topocentric_state
    ra_only = Observation(
        members[3].sensor,
        TopocentricState(
            state.epoch, TopocentricElements(state.elements.right_ascension, None), TEME, state.origin_state
        ),
    )
    ra_only.id = "prior-ra-only"
    range_only = Observation(
        members[4].sensor,
        TopocentricState(members[4].epoch, _range_elements(), TEME, members[4].topocentric_state.origin_state),
    )
    range_only.id = "prior-range-only"
    prior = Tracklet(
        members[0].sensor.id, members[:3] + [ra_only, range_only] + members[5:], TrackletModality.OpticalAngles
    )
    report = Tracklet.get_formation_report([], [prior], config=config)
    assert report.orphan_reasons["prior-ra-only"] == TrackletOrphanReason.UnsupportedMeasurement
    assert prior.id in {t.id for t in report.tracklets}  # the re-formed angles arc inherits the id
    assert all("prior-ra-only" not in {o.id for o in t.observations} for t in report.tracklets)


def _range_elements():
    e = TopocentricElements(None, None)
    e.range = 1000.0
    return e


def test_mixed_time_systems_without_tables_raise_the_subtraction_text():
    a = sky_observation("s", "a", 0.0, 1.0, 0.1)
    epoch = ModifiedJulianDate(20000, 0, TimeSystem.TAI)
    observer = CartesianState(epoch, TEME, CartesianVector(6378.0, 0.0, 0.0), None)
    b = Observation(a.sensor, TopocentricState(epoch, TopocentricElements(1.0, 0.1), TEME, observer))
    b.id = "b"
    with pytest.raises(ValueError, match="ModifiedJulianDate subtraction across time systems requires the EOP"):
        Tracklet.get_formation_report([b, a], config=TrackletFormationConfig())


THREADS_CODE = """
import sys, json
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
from support import cascade_skies as skies
from support import tracklet_truth as truth
from norvane.elements import Tracklet
from norvane.estimation import TrackletFormationConfig
from norvane.enums import TrackletFormation
config = TrackletFormationConfig(TrackletFormation.regime_cascade())
night = truth.simulate_night(objects=30, sites=4, hours=2.0)

def summary(observations):
    report = Tracklet.get_formation_report(observations, config=config)
    return sorted([t.id, [o.id for o in t.observations]] for t in report.tracklets), sorted(
        [o.id, str(report.get_orphan_reason(o.id))] for o in report.orphans)

whole = summary(night.observations)
# 256 observations in several buckets run on the pool; each sensor's share alone (fewer than
# 256) runs one bucket after another. Buckets never span sensors, so the two agree.
pooled = night.observations[:256]
alone = [summary([o for o in pooled if o.sensor.id == s]) for s in sorted({{o.sensor.id for o in pooled}})]
print(json.dumps([whole, summary(pooled), [sorted(sum((a[0] for a in alone), [])), sorted(sum((a[1] for a in alone), []))]]))
"""


def test_report_is_the_same_for_one_and_eight_threads_and_across_the_parallel_threshold():
    import json
    import os

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    one = json.loads(run_python(THREADS_CODE.format(tests=tests, threads=1)).stdout.strip())
    eight = json.loads(run_python(THREADS_CODE.format(tests=tests, threads=8)).stdout.strip())
    assert one == eight
    whole, pooled, alone = eight
    assert len(whole[0]) > 50
    assert pooled == alone


def test_ctrl_c_stops_formation_of_one_dense_sensor_field():
    # Every observation shares one sensor, so the whole field is one bucket: the stop has to be
    # noticed inside the sequential phases, not only between buckets. The first signal arrives
    # while the 200,000 arguments are still being converted, before any work has started.
    from support.interrupts import interrupt_child

    result = interrupt_child(
        """
        import math
        import random
        import time
        from support.interrupts import interrupted
        from support.tracklet_truth import make_sensor, observation
        from norvane.elements import Tracklet
        from norvane.estimation import TrackletFormationConfig

        rng = random.Random(5)
        sensor = make_sensor(0)
        observations = [
            observation(sensor, (k % 40) * 30_000_000_000 + rng.randrange(1000), rng.uniform(0.0, 0.2),
                        rng.uniform(-0.1, 0.1), (6378.0, 0.0, 0.0), f"o{k}")
            for k in range(200_000)
        ]
        form = lambda: Tracklet.get_formation_report(observations, config=TrackletFormationConfig())
        # The second signal comes halfway through an unstopped run on this machine, past the
        # conversion whatever the machine's speed. The run timed is the second: the first also
        # loads what formation reads, and takes twice as long.
        form()
        fastest = math.inf
        for _ in range(2):
            began = time.perf_counter()
            form()
            fastest = min(fastest, time.perf_counter() - began)
        # On a machine busy with other work one run can outpace the timed ones; the signal then
        # comes after the end, so it is sent earlier until it lands inside the call.
        for fraction in (0.5, 0.3, 0.15):
            during_work = interrupted(form, fraction * fastest)
            if during_work is not None:
                break
        print(interrupted(form, 0.05), during_work)
        """
    )
    during_conversion, during_work = result.stdout.split()
    # "None" is a Ctrl-C the call lost: it ran to its end. Formation takes seconds; before the
    # sequential phases polled, the stop waited for all of them (2.4 s on an idle machine).
    assert during_conversion != "None" and float(during_conversion) < 2.0
    assert during_work != "None" and float(during_work) < 2.0


def test_ctrl_c_stops_the_cascade_inside_a_crowded_pass():
    # Fewer frames than a band pass used to run between two looks at the stop flag, each crowded
    # with unrelated detections, so one pass takes seconds: the stop must come frame by frame
    # (before, it waited for the pass to end, over a second late).
    from support.interrupts import interrupt_child

    result = interrupt_child(
        """
        import random
        import time
        from support.interrupts import interrupted, interrupted_inside
        from support.tracklet_truth import make_sensor, observation
        from norvane.elements import Tracklet
        from norvane.enums import TrackletFormation
        from norvane.estimation import TrackletFormationConfig

        rng = random.Random(5)
        sensor = make_sensor(0)
        observations = [
            observation(sensor, f * 30_000_000_000, rng.uniform(0.0, 0.05), rng.uniform(-0.025, 0.025),
                        (6378.0, 0.0, 0.0), f"o{f}-{k}")
            for f in range(60)
            for k in range(500)
        ]
        config = TrackletFormationConfig(TrackletFormation.regime_cascade())
        form = lambda: Tracklet.get_formation_report(observations, config=config)
        # The first run also loads what formation reads; the second is timed.
        form()
        began = time.perf_counter()
        form()
        whole = time.perf_counter() - began
        # The interrupted call forms twice, so the later signal still lands inside formation
        # when a busy machine made the timed run slower than the interrupted one; and when the
        # machine's load fell meanwhile, the signal is sent earlier until it lands inside.
        twice = lambda: (form(), form())
        early = interrupted(twice, 0.3 * whole)
        print(early, interrupted_inside(twice, [fraction * whole for fraction in (0.6, 0.4, 0.25)]))
        """
    )
    # A frame takes well under a tenth of a second on an idle machine; the second allows for a
    # machine busy with other tests.
    for late in result.stdout.split():
        assert late != "None" and float(late) < 1.0


@pytest.mark.parametrize("config", [TrackletFormationConfig(STRATEGIES["RegimeCascade"]), GENERATOR_CONFIG])
def test_chains_of_short_low_orbit_bursts_come_out_burst_by_burst(config):
    # Tasked sensors following fast LEO passes in bursts of 3-16 detections, 30 s or more apart
    # between bursts of other objects: bursts came out split, short or joined to a neighbour's.
    night = truth.simulate_night(seed=5, objects=90, sites=12, hours=6.0)
    rng = np.random.default_rng(3)
    owner, bursts = {}, set()
    for k, _, ids in night.bursts:
        if k % 3:  # the helper's low orbits are every third object
            continue
        ids = sorted(ids, key=night.epochs_ns.get)[: rng.integers(3, 17)]
        bursts.add(frozenset(ids))
        owner.update(dict.fromkeys(ids, k))
    observations = [o for o in night.observations if o.id in owner]
    report = Tracklet.get_formation_report(observations, config=config)
    assert len(bursts) > 200
    assert id_sets(report) == bursts


# Parallel clusters: objects moving together at the apparent 15 arcseconds per second of the
# geostationary belt, a cluster far smaller than one frame's motion (10-60 s frames).
CASCADE = TrackletFormationConfig(TrackletFormation.regime_cascade())
GEO_RATE = 15.04  # arcseconds per second, in right ascension
ISSUE_CLUSTER = [
    (79.8, 2.0),
    (85.7, -75.4),
    (19.3, -22.2),
    (54.3, -58.6),
    (66.9, 7.9),
    (72.4, -4.1),
    (-12.5, 52.0),
    (87.1, -23.4),
]


def _parallel_cluster(offsets, frames, cadence, noise=0.0, declared=truth.ARCSECOND, rng=None, velocities=None):
    """Observations "object-frame" of objects at `offsets` (right ascension, declination;
    arcseconds) moving together (or each at its one of `velocities`, arcseconds per second in
    right ascension and declination), every object in every frame, and their true directions
    keyed (object, frame)."""
    sensor = truth.make_sensor(0, declared)
    velocities = velocities or [(GEO_RATE, 0.0)] * len(offsets)
    observations, true = [], {}
    for f in range(frames):
        for k, ((dx, dy), (vx, vy)) in enumerate(zip(offsets, velocities)):
            ra = 1.0 + (dx + vx * cadence * f) * truth.ARCSECOND
            dec = 0.1 + (dy + vy * cadence * f) * truth.ARCSECOND
            true[k, f] = (ra, dec)
            if noise:
                dec_seen = dec + rng.normal(0.0, noise)
                ra_seen = ra + rng.normal(0.0, noise) / math.cos(dec)
            else:
                ra_seen, dec_seen = ra, dec
            ns = round(cadence * f * 1e9)
            observations.append(truth.observation(sensor, ns, ra_seen, dec_seen, (6378.0, 0.0, 0.0), f"{k}-{f}"))
    return observations, true


def _separation(a, b):
    (ra1, dec1), (ra2, dec2) = a, b
    h = math.sin((dec2 - dec1) / 2) ** 2 + math.cos(dec1) * math.cos(dec2) * math.sin((ra2 - ra1) / 2) ** 2
    return 2 * math.asin(min(1.0, math.sqrt(h)))


def _cluster_faults(report, true, cadence, sigma, limit=300.0, seen=None):
    """The tracklets joining two objects that stay ten sigma apart over the tracklet's span, and
    the left-out detections of objects alone within ten sigma (but for a detection the duration
    limit leaves alone in its object's window). `seen` holds the (object, frame) keys detected
    when some were missed (default: all of `true`)."""
    seen = set(true) if seen is None else seen
    frames = {}
    for k, f in seen:
        frames.setdefault(f, []).append(k)
    key = lambda o: tuple(map(int, o.id.split("-")))  # noqa: E731
    joined = []
    for t in report.tracklets:
        keys = [key(o) for o in t.observations]
        first, last = min(f for _, f in keys), max(f for _, f in keys)
        for a, b in itertools.combinations(sorted({k for k, _ in keys}), 2):
            both = [f for f in range(first, last + 1) if (a, f) in true and (b, f) in true]
            if min(_separation(true[a, f], true[b, f]) for f in both) >= 10 * sigma:
                joined.append(sorted(o.id for o in t.observations))
                break
    excused = set()
    for k in {k for k, _ in seen}:
        detected = sorted(f for j, f in seen if j == k)
        window = [detected[0]]
        for f in detected[1:] + [None]:
            if f is None or (f - window[0]) * cadence > limit:
                if len(window) < 2:
                    excused.add((k, window[0]))
                window = []
            if f is not None:
                window.append(f)
    left = []
    for o in report.orphans:
        k, f = key(o)
        alone = all(_separation(true[k, f], true[j, f]) >= 10 * sigma for j in frames[f] if j != k)
        if alone and (k, f) not in excused:
            left.append(o.id)
    return joined, left


@pytest.mark.parametrize("frames", [10, 3])
def test_each_object_of_a_parallel_cluster_gives_one_whole_tracklet(frames):
    # Eight objects moving together, 9.6-90 arcseconds apart, one frame every 30 s (450
    # arcseconds of motion), no noise. Each seed paired only with the three detections of the
    # lowest implied rate (the objects trailing it), never its own; a pair's short-track model
    # error (degrees) let any third detection join; so tracks swapped objects 0 and 4 halfway,
    # and over three frames seven of eight tracklets mixed two objects.
    observations, _ = _parallel_cluster(ISSUE_CLUSTER, frames, 30.0)
    report = Tracklet.get_formation_report(observations, config=CASCADE)
    assert id_sets(report) == {frozenset(f"{k}-{f}" for f in range(frames)) for k in range(8)}
    assert report.get_orphan_count() == 0


# Neighbours that do not move alike, noise-free: offsets (arcseconds), velocities (arcseconds per
# second), frames and cadence (s).
NORTH_EAST = (21.27, 21.27)  # twice the geostationary drift, north-east
UNALIKE_NEIGHBOURS = {
    # Two objects moving east and two north-east, side by side in pairs at the first frame.
    "pairs that part": (
        [(0, 0), (10, 80), (3, 0), (10, 83)],
        [(GEO_RATE, 0), (GEO_RATE, 0), NORTH_EAST, NORTH_EAST],
        30,
        10.0,
    ),
    # The same pairs meeting mid-stare, 1-4 arcseconds apart at frame 15.
    "pairs that cross": (
        [
            (-150 * 21.27 + 150 * GEO_RATE, -150 * 21.27),
            (-150 * 21.27 + 150 * GEO_RATE + 40, -150 * 21.27 + 70),
            (1, 1),
            (44, 70),
        ],
        [NORTH_EAST, NORTH_EAST, (GEO_RATE, 0), (GEO_RATE, 0)],
        30,
        10.0,
    ),
    # Three neighbours at rates 6% and 12% apart, never within 29 arcseconds.
    "three rates": ([(39, -37), (31, -12), (16, 17)], [(17.1, 0), (16.0, 0), (17.9, 0)], 10, 20.0),
    # Five at rates up to a fifth apart, 20-50 arcseconds from their nearest neighbour.
    "five rates": (
        [(0, 0), (25, 20), (-30, 15), (10, -35), (-20, -25)],
        [(GEO_RATE, 0), (16.5, 0), (17.8, 0), (15.6, 0), (18.0, 0)],
        8,
        30.0,
    ),
}


@pytest.mark.parametrize("case", list(UNALIKE_NEIGHBOURS))
def test_the_cascade_keeps_apart_neighbours_that_do_not_move_alike(case):
    # Tracks were judged against the median rate of their neighbours, and taken to a mix of two
    # objects whose rate lay nearer it however far those objects stood apart: a track joined an
    # object moving east to one moving north-east 80 arcseconds away, and two tracks swapped two
    # objects that never came within 29 arcseconds.
    offsets, velocities, frames, cadence = UNALIKE_NEIGHBOURS[case]
    observations, _ = _parallel_cluster(offsets, frames, cadence, velocities=velocities)
    report = Tracklet.get_formation_report(observations, config=CASCADE)
    assert id_sets(report) == {frozenset(f"{k}-{f}" for f in range(frames)) for k in range(len(offsets))}


@pytest.mark.parametrize(("seed", "cadence"), [(14, 10.0), (17, 10.0), (6, 1.0), (40, 1.0), (23, 30.0), (35, 30.0)])
def test_the_cascade_never_chains_unrelated_detections(seed, cadence):
    # Three unrelated detections a frame in a 5-degree field, 31 frames: the gates and the outlier
    # trim scale with a track's own scatter, so a track that took one stray detection took the
    # next; tracklets of 8 to 27 members lay thousands of arcseconds off any motion.
    sky = skies.clutter(seed, cadence=cadence)
    report = Tracklet.get_formation_report(sky.observations, config=CASCADE)
    assert max((len(t.observations) for t in report.tracklets), default=0) <= 3


@pytest.mark.parametrize("seed", [1, 3, 4])
def test_a_fast_dense_stare_gives_no_tracklet_stepping_from_object_to_object(seed):
    # 300 objects crossing a 5-degree field at 0.5-1 degree a second, 1 s frames: objects stand
    # about as far apart as they move in a frame, and tracklets of 23 to 43 objects, one a frame,
    # ran across the field; 8% of the tracklets of three or more members joined objects, and 7%
    # of the clean detections were left out. A few triples of three objects that turn as one
    # object could are honest ambiguity.
    sky = skies.fast_stare(seed)
    report = Tracklet.get_formation_report(sky.observations, config=CASCADE)
    assert max(len({sky.owner[o.id] for o in t.observations}) for t in report.tracklets) <= 3
    verdict = skies.judge(sky, report.tracklets)
    longer = [t for t in report.tracklets if len(t.observations) >= 3]
    assert len([ids for ids in verdict.wrong if len(ids) >= 3]) <= 0.02 * len(longer)
    assert verdict.share >= 0.97


def _dealt_objects(report):
    """The objects whose detections two tracklets share between them in time (one tracklet's
    detection inside the other's span), rather than one taking up where the other ended."""
    spans = {}
    for t in report.tracklets:
        objects = {o.id.split("-")[0] for o in t.observations}
        frames = [int(o.id.split("-")[1]) for o in t.observations]
        if len(objects) == 1:
            spans.setdefault(objects.pop(), []).append((min(frames), max(frames)))
    return sorted(k for k, s in spans.items() if any(b[0] < a[1] for a, b in itertools.pairwise(sorted(s))))


def _assert_cluster_kept_apart(seed, objects, frames, cadence, noise, missed=0.0):
    """Forms a seeded random cluster (noise in arcseconds, declared as at least one) with the
    cascade, without a `missed` fraction of its detections, and checks that no tracklet joins
    objects ten sigma apart, no lone detection is left out and no object is dealt between two
    tracklets."""
    rng = np.random.default_rng(seed)
    sigma = max(noise, 1.0) * truth.ARCSECOND
    observations, true = _parallel_cluster(
        _random_cluster(rng, objects), frames, cadence, noise * truth.ARCSECOND, sigma, rng
    )
    if missed:
        observations = [o for o in observations if rng.random() >= missed]
    seen = {tuple(map(int, o.id.split("-"))) for o in observations}
    report = Tracklet.get_formation_report(observations, config=CASCADE)
    assert _cluster_faults(report, true, cadence, sigma, seen=seen) == ([], [])
    assert _dealt_objects(report) == []


def _random_cluster(rng, count):
    """`count` offsets (arcseconds) in a 90-arcsecond square, every pair 10-90 arcseconds apart."""
    while True:
        points = [rng.uniform(-45.0, 45.0, 2)]
        for _ in range(5000):
            p = rng.uniform(-45.0, 45.0, 2)
            distances = [math.hypot(*(p - q)) for q in points]
            if min(distances) >= 10.0 and max(distances) <= 90.0:
                points.append(p)
                if len(points) == count:
                    return [tuple(p) for p in points]


# (seed, objects, frames, cadence in s, noise in arcseconds); the sensor declares 1 arcsecond
# or the noise when larger.
PARALLEL_CLUSTERS = [
    (1, 8, 3, 30.0, 0.0),
    (2, 12, 3, 13.0, 0.0),
    (3, 8, 4, 40.0, 1.0),
    (4, 12, 5, 47.0, 0.0),
    (5, 8, 6, 29.0, 1.0),
    (6, 12, 7, 34.0, 1.0),
    (7, 8, 8, 24.0, 0.0),
    (8, 12, 9, 35.0, 1.0),
    (9, 8, 10, 37.0, 0.0),
    (10, 12, 10, 60.0, 1.0),
    (11, 12, 4, 11.0, 0.0),
    (12, 8, 6, 16.0, 1.0),
    (106, 12, 3, 46.0, 2.0),
    (111, 8, 4, 46.0, 2.0),
    (143, 8, 6, 10.0, 2.0),
    (157, 12, 5, 50.0, 2.0),
    (146, 12, 8, 49.0, 2.0),
    (120, 12, 10, 31.0, 2.0),
    (164, 8, 3, 23.0, 3.0),
    (208, 12, 6, 54.0, 3.0),
    (189, 12, 8, 19.0, 3.0),
    (160, 8, 10, 39.0, 3.0),
    (300, 12, 7, 27.0, 2.0),
    (316, 12, 9, 43.0, 2.0),
    (358, 8, 6, 14.0, 2.0),
    (369, 8, 4, 11.0, 3.0),
    (375, 12, 10, 57.0, 3.0),
    (386, 8, 10, 23.0, 3.0),
    (510, 12, 10, 32.0, 2.0),
    (530, 12, 7, 43.0, 2.0),
    (537, 12, 4, 51.0, 2.0),
    (541, 12, 5, 23.0, 2.0),
    (568, 12, 8, 33.0, 3.0),
    (573, 8, 10, 34.0, 3.0),
    (600, 12, 3, 23.0, 3.0),
    (609, 12, 4, 27.0, 3.0),
    (612, 8, 10, 14.0, 3.0),
    (620, 8, 6, 44.0, 3.0),
    (631, 12, 3, 23.0, 3.0),
    (649, 12, 9, 42.0, 3.0),
    (668, 8, 5, 22.0, 3.0),
]


@pytest.mark.parametrize(("seed", "objects", "frames", "cadence", "noise"), PARALLEL_CLUSTERS)
def test_the_cascade_keeps_apart_the_objects_of_a_parallel_cluster(seed, objects, frames, cadence, noise):
    # Clusters smaller than one frame's motion: a third to nine tenths of the tracklets joined
    # objects that stay tens of sigma apart, and up to a quarter of the detections were left out.
    # At 2 and 3 arcseconds of noise objects lie only a few sigma apart: the duplicate test took
    # one of two neighbours' detections, a pair took a neighbour lined up along the motion for
    # its third member, rows of three evenly spaced objects committed before the objects' own
    # tracks, and a detection's few tentative places went to neighbours' tracks that only looked
    # cheaper, so the object's own track never became a hypothesis. And with a free rate per
    # track, a row of three neighbours' detections can fit straight motion better than their
    # objects' own tracks: the tracks are built one at a time, so nothing judged them together.
    _assert_cluster_kept_apart(seed, objects, frames, cadence, noise)


def _geo_cluster(seed, count, radius_deg, cadence, hours=2.0):
    """A co-located group of `count` GEO objects (python-sgp4) within `radius_deg` of one slot
    on the meridian of a skyfield site, every object in every frame, 1 arcsecond noise."""
    from skyfield.api import wgs84

    rng = np.random.default_rng(seed)
    epoch = truth.START_MJD + 2400000.5 - 2433281.5
    radius = math.radians(radius_deg)
    site = (35.0, -110.0, 2000.0)
    satellites = []
    for k in range(count):
        a = 42164.0 + rng.uniform(-2.0, 2.0)
        inclination, node = rng.uniform(0.0, radius), rng.uniform(0, 2 * math.pi)
        longitude = truth._GEO_SIDEREAL + math.radians(site[1]) + rng.uniform(-radius, radius)
        ecc = rng.uniform(0, 5e-5)
        anomaly = (longitude - node) % (2 * math.pi)
        satellites.append(truth.drag_free_satrec(k + 1, epoch, a, ecc, inclination, 0.0, anomaly, node))
    ns = np.arange(0, int(hours * 3600 / cadence) + 1, dtype=np.int64) * int(cadence * 1e9)
    position = truth.site_teme(wgs84.latlon(*site), ns)
    sensor = truth.make_sensor(0)
    observations, true = [], {}
    for k, sat in enumerate(satellites):
        ra, dec = truth.angles_of(truth.object_teme(sat, ns) - position)
        true.update({(k, i): (float(ra[i]), float(dec[i])) for i in range(len(ns))})
        dec_seen = dec + rng.normal(0.0, truth.ARCSECOND, len(ns))
        ra_seen = np.mod(ra + rng.normal(0.0, truth.ARCSECOND, len(ns)) / np.cos(dec_seen), 2 * math.pi)
        for i in range(len(ns)):
            observations.append(truth.observation(sensor, ns[i], ra_seen[i], dec_seen[i], position[:, i], f"{k}-{i}"))
    order = rng.permutation(len(observations))
    return [observations[i] for i in order], true


# (seed, objects, frames, cadence in s, noise in arcseconds) of clusters that miss a tenth of
# their detections.
CLUSTERS_WITH_MISSES = [
    (806, 12, 7, 21.0, 0.0),
    (811, 12, 4, 25.0, 0.0),
    (832, 12, 5, 60.0, 0.0),
    (706, 12, 5, 27.0, 1.0),
    (749, 8, 4, 51.0, 1.0),
    (816, 12, 3, 38.0, 1.0),
    (702, 12, 7, 25.0, 2.0),
    (781, 12, 3, 25.0, 2.0),
    (794, 8, 3, 12.0, 2.0),
    (719, 12, 9, 33.0, 3.0),
    (766, 12, 4, 21.0, 3.0),
    (850, 8, 4, 18.0, 3.0),
    (709, 12, 9, 48.0, 0.0),
    (896, 8, 3, 59.0, 0.0),
    (727, 12, 3, 48.0, 1.0),
    (868, 8, 4, 46.0, 1.0),
    (890, 8, 10, 60.0, 1.0),
    (774, 12, 3, 13.0, 2.0),
    (770, 8, 4, 23.0, 3.0),
    (787, 8, 4, 32.0, 3.0),
]


@pytest.mark.parametrize(("seed", "objects", "frames", "cadence", "noise"), CLUSTERS_WITH_MISSES)
def test_the_cascade_keeps_apart_the_objects_of_a_parallel_cluster_that_misses_detections(
    seed, objects, frames, cadence, noise
):
    # An object missing from a frame leaves its track a gap that a neighbour's detection filled,
    # and leaves pairs that no track took: a track stepped to another object a frame later (and
    # kept that detection where the other object's own track missed it), and the pairs of
    # objects seen only twice in a window were left out.
    _assert_cluster_kept_apart(seed, objects, frames, cadence, noise, missed=0.1)


def test_the_cascade_keeps_every_detection_of_a_parallel_cluster_stared_at_all_night():
    # Twelve hours of twelve objects at 10 s, 51,840 detections: tracklets of thirty members
    # along a small circle of declination bend about an arcsecond off any great circle, which
    # counted against two clean detections in the middle of their tracklets and left them out.
    _assert_cluster_kept_apart(5, 12, 4320, 10.0, 1.0)


@pytest.mark.parametrize("gate", [1e-300, 0.5, 5.0, 1e300])
def test_a_cluster_under_any_gate_gives_sound_tracklets(gate):
    # Where tracks trade detections at the end, a detection left out weighs the square of the
    # gate: every tracklet must still hold one detection per epoch within the duration limit,
    # every detection once, and a gate under one sigma must not empty the report.
    rng = np.random.default_rng(3)
    observations, _ = _parallel_cluster(
        _random_cluster(rng, 12), 12, 30.0, 2 * truth.ARCSECOND, 2 * truth.ARCSECOND, rng
    )
    observations = [o for o in observations if rng.random() >= 0.1]
    config = TrackletFormationConfig(TrackletFormation.regime_cascade(k_sigma_gate=gate))
    report = Tracklet.get_formation_report(observations, config=config)
    ids = [o.id for t in report.tracklets for o in t.observations] + [o.id for o in report.orphans]
    assert sorted(ids) == sorted(o.id for o in observations)
    for t in report.tracklets:
        frames = [int(o.id.split("-")[1]) for o in t.observations]
        assert len(set(frames)) == len(frames) and 30.0 * (max(frames) - min(frames)) <= 300.0
    assert len(report.tracklets) >= 12


@pytest.mark.parametrize(("seed", "count", "radius", "cadence"), [(1, 9, 0.048, 30.0), (3, 10, 0.041, 10.0)])
def test_the_cascade_keeps_apart_the_objects_of_a_co_located_geo_group(seed, count, radius, cadence):
    # Two hours of a group within a few hundredths of a degree, seen from one site: tracklets
    # joined objects that stay 15 arcseconds apart or more, and clean detections were left out.
    observations, true = _geo_cluster(seed, count, radius, cadence)
    report = Tracklet.get_formation_report(observations, config=CASCADE)
    assert _cluster_faults(report, true, cadence, truth.ARCSECOND) == ([], [])
