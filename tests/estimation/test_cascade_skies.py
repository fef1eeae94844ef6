"""The regime cascade on dense skies where neighbours do not move alike: objects that cross,
neighbours at different rates, a fast dense stare of low orbits and clutter. Every tracklet must
be motion one object could make, and the cascade must place about as many of the clean
detections as the default formation does."""

import math

import numpy as np
import pytest

from norvane.enums import TrackletFormation
from support import cascade_skies as skies
from support import tracklet_motion_skies as motion

CASCADE = TrackletFormation.regime_cascade()
MARGIN = 0.02  # share of clean detections the cascade may place fewer than the default formation


def case(generator, marks=(), **settings):
    name = ", ".join(f"{k}={v}" for k, v in settings.items())
    return pytest.param(generator, settings, marks=marks, id=f"{generator}({name})")


SKIES = [
    case("four_crossing_objects"),
    case("crossing_pairs", seed=2, pairs=2),
    case("crossing_pairs", seed=4, pairs=2),
    case("crossing_pairs", seed=7, pairs=2),
    case("crossing_pairs", seed=5, pairs=3),
    case("crossing_pairs", seed=8, pairs=3),
    case("crossing_pairs", seed=9, pairs=3),
    case("crossing_pairs", seed=1, pairs=6, cadence=5.0),
    case("crossing_pairs", seed=9, pairs=6, cadence=5.0),
    case("crossing_pairs", seed=4, pairs=6, cadence=5.0),
    case("three_at_different_rates"),
    case("rate_cluster", seed=1),
    case("rate_cluster", seed=5),
    case("rate_cluster", seed=9),
    case("rate_cluster", seed=4, spread=0.05),
    case("rate_cluster", seed=1, spread=0.0),
    case("rate_cluster", seed=6, spread=0.0),
    case("fast_stare", seed=1),
    case("fast_stare", seed=4),
    case("fast_stare", seed=5),
    case("fast_stare", seed=7),
    case("fast_stare", seed=4, objects=100),
    case("fast_stare", seed=6, objects=100),
    case("fast_stare", seed=9, objects=100),
    case("fast_stare", seed=1, objects=30),
    case("clutter", seed=2),
    case("clutter", seed=6, cadence=1.0),
    case("clutter", seed=1),
    case("clutter", seed=3, cadence=1.0),
    # Geostationary groups seen 60-120 s apart with detections missed: a triple through two
    # objects bends by no more than a slow object's acceleration bound allows at such steps.
    case("sparse_group", seed=6),
    case("sparse_group", seed=17),
    case("sparse_group", seed=24),
    case("sparse_group", seed=27),
    case("sparse_group", seed=28),
    case("sparse_group", seed=29),
    # Triples at such steps through two objects of the group that bend across their motion by
    # 10-35 arcseconds: more than any force bends one object's path there.
    case("sparse_group", seed=0),
    case("sparse_group", seed=3),
    case("sparse_group", seed=11),
    case("sparse_group", seed=19),
    # 60 unrelated detections a frame in a 1-degree field around a group (10 s frames): chains of
    # four or more that each step and turn allow, far off any one path the noise allows.
    case("cluttered_field", seed=1),
    case("cluttered_field", seed=5),
    case("cluttered_field", seed=10),
    case("cluttered_field", seed=12),
    # Chains of four unrelated detections of such fields (30-100 a frame) and of a field of
    # clutter alone that lie on a path one object could make, speeding up or slowing down within
    # what a pass shows: the field's own detections line up as well as often.
    case("cluttered_field", seed=0),
    case("cluttered_field", seed=8),
    case("cluttered_field", seed=16),
    case("cluttered_field", seed=0, clutter=30),
    case("cluttered_field", seed=1, clutter=100),
    case("clutter", seed=0, per_frame=60, field=skies.DEGREE),
]


@pytest.mark.parametrize(("generator", "settings"), SKIES)
def test_the_cascade_forms_only_tracklets_one_object_could_make(generator, settings):
    sky = getattr(skies, generator)(**settings)
    cascade = skies.judge(sky, skies.formed(sky, CASCADE)[0])
    default = skies.judge(sky, skies.formed(sky)[0])
    assert cascade.wrong == []
    assert cascade.chains == []
    assert cascade.clutter_chains == []
    assert cascade.share >= default.share - MARGIN, (cascade.share, default.share)


# Stares of low orbits crossing a 3-degree field at 0.5-1 degree a second (1 s frames, 1 arcsecond
# noise): an object stands in the field for three to six frames, and a frame holds about twenty
# others within one frame's motion of it. (seed, objects)
NARROW_STARES = [(0, 300), (2, 300), (3, 300), (7, 300), (11, 300)]


@pytest.mark.parametrize(("seed", "objects"), NARROW_STARES)
def test_a_narrow_fast_stare_keeps_its_objects_whole_and_apart(seed, objects):
    # Pairs of two objects' detections took a third object's detection a few frames on, where the
    # gate of two detections spans degrees, and committed over the pair that object's own
    # detection of the frame before had just made; slow bands paired fast objects' detections,
    # and once the repairs gave those pairs up, the objects' own triples were never made again.
    # No tracklet of three or more may hold two objects, and the cascade places about what the
    # default does.
    sky = skies.fast_stare(seed, objects=objects, field=3 * skies.DEGREE)
    tracklets = skies.formed(sky, CASCADE)[0]
    cascade = skies.judge(sky, tracklets)
    default = skies.judge(sky, skies.formed(sky)[0])
    mixed = [[o.id for o in t.observations] for t in tracklets if len({sky.owner[o.id] for o in t.observations}) > 1]
    assert [ids for ids in mixed if len(ids) >= 3] == []
    assert cascade.wrong == []
    assert cascade.share >= default.share - MARGIN, (cascade.share, default.share)


def test_narrow_fast_stares_together_place_at_least_what_the_default_places():
    # A slower band paired two crossing fast objects' detections of one frame each; the band of
    # their rate, which never saw those, paired the others; and the leftover tracks refused either
    # object's own triple for taking a pair of their own band. A triple of three objects'
    # detections that gave one up kept the other two as a pair. Leftover tracks stopped short of
    # their objects' later detections, and clean triples absorbed into chains that were then
    # given up were not made again (below).
    placed = {"cascade": 0, "default": 0}
    clean = 0
    for seed, objects in NARROW_STARES:
        sky = skies.fast_stare(seed, objects=objects, field=3 * skies.DEGREE)
        for name, strategy in (("cascade", CASCADE), ("default", None)):
            verdict = skies.judge(sky, skies.formed(sky, strategy)[0])
            placed[name] += verdict.placed
        clean += verdict.clean
    assert placed["cascade"] >= placed["default"], (placed, clean)


# Objects of narrow stares (by the stare's seed), each seen in 3-5 frames, and what left them in
# pieces.
STARE_OBJECTS_TRACKED_AGAIN = {
    # The chaining of the repairs absorbed the tracker's clean triple into a chain that ran on
    # through other objects' detections; the stages after gave the chain up whole, and the
    # leftover stage would not make the tracker's own triple again.
    "triple given up with a chain": {0: [29]},
    # A leftover track stopped at the first detection a pair held, though that pair was given up
    # a moment later for lending its other detection to another leftover track, and a leftover
    # track never reached back to the frame before its first.
    "leftover track stopped short": {0: [31, 80, 250, 283, 299]},
    # A later stage cut a chain back to the object's clean triple and left the object's next
    # detection, one frame on and on its straight motion, free: only tracks of four or more
    # members were given the detections next to their ends.
    "triple left short of its next detection": {12: [9, 100], 17: [196, 244]},
    # A track of four ended a frame short of its object's first detection, which no tracklet held
    # once the last stages were done and which lies on the track's straight motion.
    "track left short of a detection the last stages freed": {14: [65], 15: [52, 80]},
    # A pair of consecutive frames ended a frame short of its object's third detection, free and
    # on the pair's straight motion.
    "pair left short of its third detection": {14: [46], 21: [183]},
    # No tracklet held any of the object's three or four detections once the last stages were
    # done, though they lie free on one straight run, one a frame, where the stare's frames hold a
    # free detection or two: only runs through a detection of a doubtful tracklet were made.
    "object left out whole, its straight run free": {14: [164, 189, 201, 290], 20: [64, 171, 180], 27: [53, 88]},
}


@pytest.mark.parametrize("cause", sorted(STARE_OBJECTS_TRACKED_AGAIN))
def test_a_narrow_stare_tracks_whole_the_objects_its_later_stages_freed(cause):
    for seed, objects in STARE_OBJECTS_TRACKED_AGAIN[cause].items():
        sky = skies.fast_stare(seed, field=3 * skies.DEGREE)
        formed = {tuple(sorted(o.id for o in t.observations)) for t in skies.formed(sky, CASCADE)[0]}
        for k in objects:
            own = tuple(sorted(i for i, owner in sky.owner.items() if owner == k))
            assert own in formed, (seed, k, own)


# Narrow stares (by seed) where the tracker joined a row of fast objects' detections, one a frame,
# into a pair or a triple, and the objects it left in pieces: each such detection is the next of
# its own object's straight track, or lies inside its object's straight run whose other
# detections no tracklet held.
STARES_OF_ROWS_ACROSS_OBJECTS = {
    22: [167],  # a pair: the last frame's detection of an object tracked for three frames
    24: [22],  # a triple: the first detection of an object tracked for three frames after it
    26: [220],  # a triple, whose other two detections are the ends of two more objects' tracks
    27: [146, 188],  # two triples
    30: [157],  # a pair of two objects' detections, each next to its own object's track
    14: [185],  # a triple holding the third of four detections, the others free
    32: [250],  # a triple holding the third of four, beside another object's run
    15: [71, 230],  # a triple given up to one object's track, another object's run free around it
    21: [68, 216, 275],  # as 15, the triple holding the ends of two objects' tracks
    36: [11],  # a triple holding the first of an object's three detections, the others free
    50: [200],  # as 36, in the first frames
    40: [182],  # a triple holding an object's first and third detections, its second free
    47: [203],  # a triple holding an object's first two detections, its third free
    28: [37],  # a pair holding the first of an object's three detections, the others free
    34: [41, 225],  # a pair holding the middle of one object's three and the second of another's
    48: [249],  # a pair holding the last of an object's three detections, the others free
}


@pytest.mark.parametrize("seed", sorted(STARES_OF_ROWS_ACROSS_OBJECTS))
def test_a_narrow_stare_gives_an_object_s_straight_run_back_from_a_row_of_other_objects(seed):
    sky = skies.fast_stare(seed, field=3 * skies.DEGREE)
    tracklets = skies.formed(sky, CASCADE)[0]
    assert skies.judge(sky, tracklets).wrong == []
    formed = {tuple(sorted(o.id for o in t.observations)) for t in tracklets}
    for k in STARES_OF_ROWS_ACROSS_OBJECTS[seed]:
        own = tuple(sorted(i for i, owner in sky.owner.items() if owner == k))
        assert own in formed, (seed, k, own)


# Tracks of four or more that the tracker began with another object's detection crossing the frame
# beside the object's own, which it left free (sky, seed, and detections that belong together):
# the neighbour's detection lies off the track's straight motion by far more than the noise.
TRACKS_BEGUN_WITH_A_NEIGHBOUR = [
    ("stare", 39, [("s39:62-6", "s39:62-7"), ("s39:161-6", "s39:161-7")]),  # the neighbour's run free after it
    ("sparse", 40, [("8-7", "8-8")]),
    ("sparse", 50, [("8-7", "8-8"), ("9-7", "9-8")]),
    ("sparse", 63, [("8-7", "8-8")]),
]


@pytest.mark.parametrize(("kind", "seed", "together"), TRACKS_BEGUN_WITH_A_NEIGHBOUR)
def test_a_track_gives_an_end_off_its_motion_to_its_own_free_detection(kind, seed, together):
    sky = skies.fast_stare(seed, field=3 * skies.DEGREE) if kind == "stare" else skies.sparse_group(seed)
    tracklets = skies.formed(sky, CASCADE)[0]
    assert skies.judge(sky, tracklets).wrong == []
    holder = {o.id: k for k, t in enumerate(tracklets) for o in t.observations}
    for a, b in together:
        assert a in holder and holder.get(a) == holder.get(b), (seed, a, b)


# Sparse groups (by seed) where the duration limit cut an object into a triple and a pair (the
# pair across a missed frame or not), and the objects: the triple runs straight on into the pair,
# and the pair, the next piece of the same object, stays whole.
SPARSE_OBJECTS_CUT_AT_THE_LIMIT = {3: [1], 6: [4], 8: [5], 11: [7]}


@pytest.mark.parametrize("seed", sorted(SPARSE_OBJECTS_CUT_AT_THE_LIMIT))
def test_a_pair_that_continues_a_straight_track_stays_whole(seed):
    sky = skies.sparse_group(seed)
    tracklets = skies.formed(sky, CASCADE)[0]
    for k in SPARSE_OBJECTS_CUT_AT_THE_LIMIT[seed]:
        pieces = [
            [o.id for o in t.observations] for t in tracklets if any(sky.owner[o.id] == k for o in t.observations)
        ]
        assert all(sky.owner[i] == k for ids in pieces for i in ids), (seed, k, pieces)
        assert [len(ids) for ids in pieces if len(ids) == 2], (seed, k, pieces)


# Skies (by seed) of six objects, five of which stop in mid-stare and set off again turned 45-135
# degrees; in these each stop leaves four or five detections at one spot. (With three, the one
# between the runs has no partner to form a tracklet with.)
STOPPING_AND_TURNING = [0, 1, 6, 17]


@pytest.mark.parametrize("seed", STOPPING_AND_TURNING)
def test_objects_that_stop_and_turn_keep_every_detection_in_their_own_tracklets(seed):
    # An object standing still for three frames gives a triple at one spot, and the run it sets
    # off on predicts the last of them as well: taken by the run, it left the two before it
    # standing alone, and they were given up though they are one object beyond doubt.
    sky = motion.stop_and_turn(seed)
    tracklets = [[o.id for o in t.observations] for t in skies.formed(sky, CASCADE)[0]]
    for k in set(sky.owner.values()):
        own = [ids for ids in tracklets if any(sky.owner[i] == k for i in ids)]
        held = sorted(i for ids in own for i in ids)
        assert held == sorted(i for i, owner in sky.owner.items() if owner == k), (seed, k, own)


# Six crossing pairs seen in 60 frames 5 s apart: (seed, the partner's course in degrees north of
# east, its rate in geostationary rates); 45 degrees at twice the rate is the family's own.
# Seed 17 passes one fast object within 3 arcseconds of one slow object and, a frame later,
# within 6 of another.
LONG_CROSSINGS = [(21, 45.0, 2.0), (18, 20.0, 1.5), (9, 90.0, 1.2), (23, 90.0, 1.2), (37, 10.0, 3.0), (17, 45.0, 2.0)]


@pytest.mark.parametrize(("seed", "course", "ratio"), LONG_CROSSINGS)
def test_crossing_objects_seen_for_five_minutes_keep_their_own_detections(seed, course, ratio):
    # The tracker formed each object whole; the exchange between neighbours then moved one
    # object's early stretch into a track that ended on another object's detection many frames
    # later (a step no track stays idle for), thousands of arcseconds from where it had been.
    # Where three objects crossed within a few arcseconds, the exchange gave the fast object's
    # sixty-member track the slow neighbour's detection, 6 sigma off its motion, while the
    # chi-square of the whole track still allowed it: pulled towards a median of neighbours
    # that move at two rates, and the slow object's track was cut into pieces to suit it.
    rate = ratio * skies.GEO_RATE
    partner = (rate * math.cos(math.radians(course)), rate * math.sin(math.radians(course)))
    if (course, ratio) == (45.0, 2.0):
        partner = skies.NORTH_EAST
    sky = skies.crossing_pairs(seed, 6, frames=60, cadence=5.0, partner=partner)
    assert skies.judge(sky, skies.formed(sky, CASCADE)[0]).wrong == []


# Seeds 20 and 27 among clutter hold rows of three clutter or neighbours' detections through a
# detection of an object's pair, straight within the noise by chance. In seed 72 an object's two
# free detections and a neighbour's, close in time, make a straight row that a clutter detection of
# the next burst, in the wide patch that row allows 40 s on, would continue.
@pytest.mark.parametrize(
    ("seed", "clutter"),
    [
        (0, 0),
        (10, 0),
        (27, 0),
        (0, (10, 60)),
        (7, (10, 60)),
        (21, (10, 60)),
        (20, (10, 60)),
        (27, (10, 60)),
        (72, (10, 60)),
        # Runs of frames half a second apart, forty seconds from the next burst: the exchange joined
        # two or three objects' runs across the pauses, where no run's motion predicts the next.
        (605, 0),
        (607, 0),
        (683, 0),
    ],
)
def test_bursts_keep_each_object_apart_from_its_neighbours_and_the_clutter(seed, clutter):
    # A geostationary group with fast objects seen in five bursts 40 s apart, each of 3-5 frames
    # within 1-2 s, alone or among 10-60 unrelated detections a frame. A lone detection at the end
    # of a burst paired with every detection of the next burst in its rate band, and each such
    # pair grew with the run of detections it met there: joined to a neighbour's run or to
    # clutter, it was longer than that run's own track and took it; and the gap to the seed
    # stretched the run's idle limit to another burst a minute on.
    sky = skies.bursts(seed, clutter=clutter)
    cascade = skies.judge(sky, skies.formed(sky, CASCADE)[0])
    default = skies.judge(sky, skies.formed(sky)[0])
    assert cascade.wrong == []
    assert cascade.clutter_joins == []
    assert cascade.share >= default.share - MARGIN, (cascade.share, default.share)


@pytest.mark.parametrize("seed", [0, 1, 2, 4, 6])
def test_objects_seen_four_times_among_heavy_clutter_keep_their_tracklets(seed):
    # Four 10 s frames of the geostationary group among 150 unrelated detections a square degree:
    # chains of four that the field lines up by chance are dropped, and each slow object's four
    # detections, on one line within the noise, are far rarer by chance than any of them.
    sky = skies.cluttered_field(seed, frames=4, clutter=150)
    groups = [sorted(o.id for o in t.observations) for t in skies.formed(sky, CASCADE)[0]]
    slow = 6  # the group's objects, before the fast ones
    for k in range(slow):
        assert sorted(i for i, owner in sky.owner.items() if owner == k) in groups, k


@pytest.mark.parametrize("top", [1800.0, 2500.0])
def test_no_tracklet_steps_faster_than_the_fastest_band(top):
    # Bands slower than a fast stare's objects (0.5-1 degree a second): no tracklet of the cascade
    # may move between two members faster than its fastest band lets one object move (with the
    # gate of the noise); the end stages joined such steps.
    sky = skies.fast_stare(1)
    bands = [40.0 * skies.ARCSECOND, 400.0 * skies.ARCSECOND, top * skies.ARCSECOND]
    tracklets = skies.formed(sky, TrackletFormation.regime_cascade(rate_bands=bands))[0]
    steps = []
    for t in tracklets:
        ids = [o.id for o in t.observations]
        for a, b in zip(ids, ids[1:]):
            elapsed = sky.times[sky.frame[b]] - sky.times[sky.frame[a]]
            apart = skies.separation(sky.directions[a], sky.directions[b])
            steps.append((apart - bands[-1] * elapsed) / sky.sigma)
    assert max(steps) <= 10.0


# A sparse geostationary group (frames 60-120 s apart, detections missed; 1 arcsecond noise) on
# which the cascade's exchange between neighbours once wrote into and freed again the list of a
# group it had already freed: (object:frame, seconds, right ascension, declination [rad]).
CRASHING_GROUP = [
    ("3:5", 456.747, 0.980536407433381, 0.09992296683224419),
    ("4:5", 456.747, 0.9806359760232871, 0.1003921516361063),
    ("1:6", 554.712, 0.9891822620808395, 0.10038739329275159),
    ("7:6", 554.712, 0.9882964060891462, 0.09982337214027392),
    ("1:7", 655.171, 0.9977110851338676, 0.10008514809993224),
    ("3:7", 655.171, 0.997627038718657, 0.09994039735460679),
    ("6:7", 655.171, 0.9977368071748526, 0.09999206575415431),
    ("7:7", 655.171, 0.9973251295247961, 0.09987488686846391),
    ("3:8", 734.969, 1.004496794002157, 0.09994584856938839),
    ("4:8", 734.969, 1.0043627035766096, 0.09980796660520806),
    ("7:8", 734.969, 1.004507764406756, 0.09992654046438214),
    ("1:9", 835.764, 1.0130492877594888, 0.09953152992082703),
    ("3:9", 835.764, 1.0131744965898688, 0.09993920626472386),
    ("4:9", 835.764, 1.0129596946150137, 0.09959260802546517),
    ("7:9", 835.764, 1.0135638763748915, 0.0999714295702241),
    ("3:11", 966.246, 1.0244009286595492, 0.09991881572154455),
    ("3:12", 1077.258, 1.0339497643285183, 0.0999046078857406),
    ("4:12", 1077.258, 1.033546479817569, 0.09902412722361469),
    ("3:13", 1137.792, 1.0391415705483462, 0.09988687749181657),
]

HUNT_CODE = """
import sys
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
from norvane.elements import Tracklet
from norvane.enums import TrackletFormation
from norvane.estimation import TrackletFormationConfig
from support import cascade_skies as skies
from support import tracklet_truth as truth

sensor = truth.make_sensor(0)
group = [truth.observation(sensor, round(t * 1e9), ra, dec, (6378.0, 0.0, 0.0), i) for i, t, ra, dec in {rows!r}]
# The sparse group of seed 129 was the one sky of a thousand such on which the exchange wrote
# past its lists.
skies_to_form = [group, skies.sparse_group(129).observations]
skies_to_form += [skies.hunting_sky(seed).observations for seed in range({count})]
config = TrackletFormationConfig(TrackletFormation.regime_cascade())
for observations in skies_to_form:
    report = Tracklet.get_formation_report(observations, config=config)
    placed = [o.id for t in report.tracklets for o in t.observations]
    assert len(placed) == len(set(placed))
    assert len(placed) + len(report.orphans) == len(observations)
print(len(skies_to_form))
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_the_cascade_forms_every_sky_of_a_random_hunt_without_harming_the_process(threads):
    # Small sparse, bursty and cluttered skies, each drawn from its seed, and the sparse group
    # that once aborted the process: formed in a child, so that a corrupted heap fails the test
    # rather than the run (scripts/asan.sh runs the same hunt under the address sanitizer).
    import os

    from support.processes import run_python

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = HUNT_CODE.format(tests=tests, threads=threads, rows=CRASHING_GROUP, count=60)
    assert run_python(code, timeout=300).stdout.split()[-1] == "62"


@pytest.mark.parametrize("strategy", [CASCADE, None], ids=["cascade", "default"])
@pytest.mark.parametrize(
    ("where", "velocity"), [(math.nan, None), (math.inf, None), (-1e300, None), (2e8, None), (6378.0, math.nan)]
)
def test_an_observation_from_nowhere_joins_no_tracklet_and_leaves_the_rest_as_they_were(strategy, where, velocity):
    # One detection of a cluster's object, its observer nowhere (not finite, far beyond any
    # sensor of Earth orbits, or moving at no finite velocity): it is left unsegmented, and every
    # other detection is formed as in the sky without it.
    from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState, Tracklet
    from norvane.enums import ReferenceFrame, TrackletOrphanReason
    from norvane.estimation import Observation, TrackletFormationConfig

    sky = skies.rate_cluster(1, objects=4, frames=20, cadence=10.0, noise=1.0)
    config = TrackletFormationConfig(strategy)
    for victim in ("0-13", "2-0", "3-19"):
        u = sky.directions[victim]
        ra, dec = math.atan2(u[1], u[0]) % (2 * math.pi), math.asin(u[2])
        good = next(o for o in sky.observations if o.id == victim)
        epoch = good.epoch
        moving = None if velocity is None else CartesianVector(velocity, 0.0, 0.0)
        observer = CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(where, 0.0, 0.0), moving)
        elements = TopocentricElements(ra, dec)
        bad = Observation(good.sensor, TopocentricState(epoch, elements, ReferenceFrame.TEME, observer))
        bad.id = victim
        others = [o for o in sky.observations if o.id != victim]
        report = Tracklet.get_formation_report([*others, bad], config=config)
        alone = Tracklet.get_formation_report(others, config=config)
        assert report.get_orphan_reason(victim) == TrackletOrphanReason.Unsegmented
        formed = sorted(sorted(o.id for o in t.observations) for t in report.tracklets)
        assert formed == sorted(sorted(o.id for o in t.observations) for t in alone.tracklets)


# Five unrelated detections of a 1-degree field holding 60 a frame (10 s frames, 1 arcsecond
# noise): (id, seconds, right ascension, declination [rad]). Four of them step about 130
# arcseconds a frame, each triple turning within what a slow object's acceleration and the noise
# allow, but the turns swing by some 18 arcseconds from triple to triple.
WOBBLING_CLUTTER = [
    ("c594", 90.0, 1.008009145752284, 0.10679788943452387),
    ("c601", 100.0, 1.0073500510075915, 0.10370412184895449),
    ("c659", 100.0, 0.9964176593361433, 0.10844131799586534),
    ("c689", 110.0, 1.0068631861884996, 0.10056186610844399),
    ("c811", 130.0, 1.0056430461483958, 0.09439156488967776),
]


def test_the_cascade_returns_no_tracklet_whose_turns_swing_beyond_one_object_s_motion():
    from norvane.elements import Tracklet
    from norvane.estimation import TrackletFormationConfig
    from support import tracklet_truth as truth

    sensor = truth.make_sensor(0)
    rows = WOBBLING_CLUTTER
    observations = [truth.observation(sensor, round(t * 1e9), ra, dec, (6378.0, 0.0, 0.0), i) for i, t, ra, dec in rows]
    report = Tracklet.get_formation_report(observations, config=TrackletFormationConfig(CASCADE))
    assert all(len(t.observations) < 4 for t in report.tracklets)


# Bursts 40 s apart (1 arcsecond noise): object 1 seen at 81.8, 120.0, 121.0, 121.9 and 160.0 s,
# a fast object seen once at 81.8 s, 138 arcseconds from object 1 (object:frame, seconds, right
# ascension, declination [rad]). Object 1's run ends at its idle limit of eight cadences before
# its last detection; a later band's pass, without the burst between, paired the fast object's
# lone detection with that last one.
BURSTS = [
    ("1:11", 81.813, 1.0039114081085672, 0.10002620462943167),
    ("3:11", 81.813, 1.004217272409311, 0.10062843875990145),
    ("1:12", 120.0, 1.001090072837248, 0.10112716472247434),
    ("1:13", 120.956, 1.0010087017296698, 0.10116116159007622),
    ("1:14", 121.913, 1.0009405144628223, 0.10118584849473766),
    ("1:15", 160.0, 0.9981229291492396, 0.10228718440470132),
]


def test_a_lone_detection_pairs_only_within_the_first_frame_its_object_could_reach_in_any_pass():
    from norvane.elements import Tracklet
    from norvane.estimation import TrackletFormationConfig
    from support import tracklet_truth as truth

    sensor = truth.make_sensor(0)
    observations = [
        truth.observation(sensor, round(t * 1e9), ra, dec, (6378.0, 0.0, 0.0), i) for i, t, ra, dec in BURSTS
    ]
    report = Tracklet.get_formation_report(observations, config=TrackletFormationConfig(CASCADE))
    objects = [{o.id.split(":")[0] for o in t.observations} for t in report.tracklets]
    assert objects == [{"1"}]


# Three objects of a geostationary group seen 60-120 s apart with detections missed, at least 45
# arcseconds apart (1 arcsecond noise): (object:frame, seconds, right ascension, declination
# [rad]). The leftover tracking once started a track at object 4's lone first detection and ran
# it through object 0's next two, giving up object 0's own pair.
SPARSE_MISSES = [
    ("4:7", 598.968, 0.9968292349509802, 0.09997461981560932),
    ("5:7", 598.968, 0.9972643896394227, 0.10033272846218116),
    ("0:8", 662.277, 1.0024928842416316, 0.10008966696353573),
    ("5:8", 662.277, 1.00213021214819, 0.10014688317119456),
    ("0:9", 738.775, 1.009594311651904, 0.10016475889173929),
    ("4:9", 738.775, 1.008963205338376, 0.09952274458656804),
    ("5:9", 738.775, 1.0080073455154, 0.09991807885345494),
    ("0:10", 838.221, 1.0188480855933286, 0.10025795650701262),
    ("5:10", 838.221, 1.0156598097881544, 0.09960328025359733),
]


def test_a_sparse_group_with_missed_detections_gives_no_tracklet_through_two_objects():
    from norvane.elements import Tracklet
    from norvane.estimation import TrackletFormationConfig
    from support import tracklet_truth as truth

    sensor = truth.make_sensor(0)
    observations = [
        truth.observation(sensor, round(t * 1e9), ra, dec, (6378.0, 0.0, 0.0), i) for i, t, ra, dec in SPARSE_MISSES
    ]
    report = Tracklet.get_formation_report(observations, config=TrackletFormationConfig(CASCADE))
    objects = sorted(sorted({o.id.split(":")[0] for o in t.observations}) for t in report.tracklets)
    assert all(len(o) == 1 for o in objects), objects
    assert ["5"] in objects
    # Object 0 stays whole: the tracker's track through object 4's first detection lost object
    # 0's middle one as its outlier, and the pair left around it never took it back.
    assert ["0:10", "0:8", "0:9"] in [sorted(o.id for o in t.observations) for t in report.tracklets]


def test_a_survey_stepping_between_fields_keeps_each_object_s_visits_in_one_tracklet():
    # One 5 s frame a field, twelve fields 20 degrees apart: each field is seen again after eleven
    # frames that looked elsewhere. An object unseen by more frames than a track stays idle for is
    # lost only when those frames looked where it was.
    from norvane.elements import Tracklet
    from norvane.estimation import TrackletFormationConfig
    from support import tracklet_truth as truth

    rng = np.random.default_rng(1)
    sensor = truth.make_sensor(0)
    rate, dec0 = 15.0 * skies.ARCSECOND, 0.1
    observations, objects = [], []
    for field in range(12):
        for k in range(2):
            ra0 = 1.0 + math.radians(20.0) * field + rng.uniform(-0.005, 0.005)
            dec = dec0 + rng.uniform(-0.005, 0.005)
            ids = []
            for visit in range(5):
                t = (12 * visit + field) * 5.0
                seen_dec = dec + rng.normal(0.0, skies.ARCSECOND)
                seen_ra = ra0 + (rate * t + rng.normal(0.0, skies.ARCSECOND)) / math.cos(dec)
                ids.append(f"{field}.{k}:{visit}")
                observations.append(
                    truth.observation(sensor, round(t * 1e9), seen_ra, seen_dec, (6378.0, 0.0, 0.0), ids[-1])
                )
            objects.append(sorted(ids))
    report = Tracklet.get_formation_report(observations, config=TrackletFormationConfig(CASCADE))
    assert sorted(sorted(o.id for o in t.observations) for t in report.tracklets) == sorted(objects)


def _one_sensor_observations(rows):
    """Observations of one ground sensor (1 arcsecond noise) from (id, seconds, ra, dec) rows."""
    from support import tracklet_truth as truth

    sensor = truth.make_sensor(0)
    return [truth.observation(sensor, round(t * 1e9), ra, dec, (6378.0, 0.0, 0.0), i) for i, t, ra, dec in rows]


def _cascade_groups(observations):
    from norvane.elements import Tracklet
    from norvane.estimation import TrackletFormationConfig

    report = Tracklet.get_formation_report(observations, config=TrackletFormationConfig(CASCADE))
    return sorted(sorted(o.id for o in t.observations) for t in report.tracklets)


def _on_the_line(a, b, t):
    """(ra, dec) at time t on the uniform great-circle motion through a and b, each (t, ra, dec)."""
    u = [skies._unit(ra, dec) for _, ra, dec in (a, b)]
    pole = np.cross(u[0], u[1])
    pole /= np.linalg.norm(pole)
    angle = math.atan2(np.linalg.norm(np.cross(u[0], u[1])), u[0] @ u[1]) * (t - a[0]) / (b[0] - a[0])
    v = u[0] * math.cos(angle) + np.cross(pole, u[0]) * math.sin(angle)
    return math.atan2(v[1], v[0]), math.asin(v[2])


# A fast pair a, b a second apart and a third detection five seconds on: on their line it is one
# object at a degree and a half a second; 2,706 arcseconds across the line it bends at about 0.05
# degrees per second squared, far more than gravity bends a pass seen from the ground.
_A, _B = (0.0, 5.49377, -0.11438), (1.0, 5.51758, -0.11396)


@pytest.mark.parametrize(
    ("third", "whole"),
    [((6.0, 5.64945, -0.11499), False), ((6.0, *_on_the_line(_A, _B, 6.0)), True)],
    ids=["bent-across", "straight"],
)
def test_a_fast_triple_is_one_tracklet_only_when_gravity_could_bend_its_path_so(third, whole):
    groups = _cascade_groups(_one_sensor_observations([("a", *_A), ("b", *_B), ("c", *third)]))
    assert (["a", "b", "c"] in groups) == whole, groups


def _groups(observations, strategy):
    from norvane.elements import Tracklet
    from norvane.estimation import TrackletFormationConfig

    report = Tracklet.get_formation_report(observations, config=TrackletFormationConfig(strategy))
    return sorted(sorted(o.id for o in t.observations) for t in report.tracklets)


def _sited_observations(rows):
    """Observations of one ground sensor (1 arcsecond noise) from (id, seconds, ra, dec, observer
    TEME position) rows."""
    from support import tracklet_truth as truth

    sensor = truth.make_sensor(0)
    return [truth.observation(sensor, round(t * 1e9), ra, dec, site, i) for i, t, ra, dec, site in rows]


# Detections of geostationary objects in bursts interleaved over a night from one site at 45 N
# (`support.geo_single_site`, seed 11, 300 objects), one of each object, lined up along the belt
# at about a degree a second: (id, seconds, ra, dec, observer position [km]). These lines of
# sight leave the floor of orbits 110 km from the site or further; an object that far crossing
# the sky at a degree a second as these turn would bend its path by more than gravity does, or
# move along the line of sight faster than escape. In the row of four only the last three ask for
# that: the first three could be one low object.
_GEO_TRIPLE = [
    ("geo237-024651", 24651, 5.92068272, -0.15743277, (4014.316, -2072.943, 4487.702)),
    ("geo134-024653", 24653, 5.89280926, -0.13676422, (4014.618, -2072.357, 4487.702)),
    ("geo34-024657", 24657, 5.83586805, -0.09613467, (4015.222, -2071.186, 4487.702)),
]
_GEO_QUAD = [
    ("geo246-005180", 5180, 4.54498964, -0.16481170, (-1445.715, -4280.389, 4487.702)),
    ("geo216-005186", 5186, 4.43497232, -0.14613064, (-1443.842, -4281.021, 4487.702)),
    ("geo156-005195", 5195, 4.30852210, -0.11971445, (-1441.032, -4281.968, 4487.702)),
    ("geo142-005205", 5205, 4.14255873, -0.09982171, (-1437.909, -4283.018, 4487.702)),
]


@pytest.mark.parametrize("strategy", [CASCADE, None], ids=["cascade", "default"])
@pytest.mark.parametrize(
    ("rows", "never_together"),
    [
        (_GEO_TRIPLE, {"geo237-024651", "geo134-024653", "geo34-024657"}),
        (_GEO_QUAD, {"geo216-005186", "geo156-005195", "geo142-005205"}),
    ],
    ids=["three-objects", "four-objects"],
)
def test_detections_no_orbit_moves_through_join_no_tracklet(strategy, rows, never_together):
    groups = _groups(_sited_observations(rows), strategy)
    assert not any(never_together <= set(ids) for ids in groups), groups


def _low_pass(height, beside_deg, cadence, count, seed=0):
    """(id, seconds, ra, dec, observer position) rows of a circular orbit `height` km up whose
    ground track passes `beside_deg` degrees of arc from a site on the equator, `count`
    detections `cadence` seconds apart centred on its closest approach, with 1 arcsecond noise;
    the site turns with the Earth."""
    mu, spin, radius = 398600.4418, 7.2921159e-5, 6378.137
    rng = np.random.default_rng(seed)
    a = radius + height
    n = math.sqrt(mu / a**3)
    tilt = math.radians(beside_deg)
    pole = np.array([0.0, -math.sin(tilt), math.cos(tilt)])
    e1 = np.array([math.cos(tilt), 0.0, math.sin(tilt)])
    e1 -= (e1 @ pole) * pole
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(pole, e1)
    rows = []
    for i in range(count):
        t = (i - (count - 1) / 2) * cadence
        site = radius * np.array([math.cos(spin * t), math.sin(spin * t), 0.0])
        seen = a * (math.cos(n * t) * e1 + math.sin(n * t) * e2) - site
        dec = math.asin(seen[2] / np.linalg.norm(seen))
        ra = math.atan2(seen[1], seen[0]) + rng.normal(0.0, skies.ARCSECOND) / math.cos(dec)
        rows.append((f"p-{i:02d}", 1000.0 + t, ra % (2 * math.pi), dec + rng.normal(0.0, skies.ARCSECOND), site))
    return rows


@pytest.mark.parametrize("strategy", [CASCADE, None], ids=["cascade", "default"])
@pytest.mark.parametrize(
    ("height", "beside", "cadence", "count"),
    [(200.0, 0.3, 2.0, 30), (200.0, 1.0, 1.0, 60), (300.0, 0.5, 5.0, 20)],
    ids=["200km-2s", "200km-1s", "300km-5s"],
)
def test_a_low_pass_overhead_stays_one_tracklet(strategy, height, beside, cadence, count):
    # Overhead at two degrees a second, turning from rising to setting within a minute: as fast
    # and bent as the chains of distant objects, but near enough for an orbit to make it.
    rows = _low_pass(height, beside, cadence, count)
    assert _groups(_sited_observations(rows), strategy) == [sorted(r[0] for r in rows)]


def test_a_night_of_geostationary_bursts_joins_no_two_objects_however_wide_a_chain():
    # Bursts of different objects interleaved over twelve hours from one site: chains through
    # objects degrees apart spanned more than the plane tangent to the sky could judge.
    from support import geo_single_site

    survey = geo_single_site.simulate(seed=11, objects=100, hours=12)
    groups = _cascade_groups(survey.observations)
    joined = [ids for ids in groups if len(ids) >= 3 and len({survey.truth[i] for i in ids}) > 1]
    assert joined == []
    assert sum(len(ids) for ids in groups) >= 0.98 * len(survey.observations)


def _survey(fields, apart, ring, per_field, visits=6, seed=0, dwell=None):
    """A sensor that steps through `fields` fields `apart` degrees apart (on a line, or on a ring
    with neighbours that far apart), `dwell[f]` 10 s frames on field f (one each unless given),
    `visits` times round; `per_field` geostationary objects a field within ten arcminutes of its
    centre. Returns the observations and each object's detection ids."""
    rng = np.random.default_rng(seed)
    rows, objects = [], {}
    centres = []
    for f in range(fields):
        if ring:
            radius = math.radians(apart) / (2.0 * math.sin(math.pi / fields))
            angle = 2.0 * math.pi * f / fields
            centres.append((radius * math.cos(angle), radius * math.sin(angle)))
        else:
            centres.append((math.radians(apart) * f, 0.0))
    offsets = rng.uniform(-600.0, 600.0, (fields, per_field, 2)) * skies.ARCSECOND
    schedule = [f for _ in range(visits) for f in range(fields) for _ in range((dwell or [1] * fields)[f])]
    for i, f in enumerate(schedule):
        t = 10.0 * i
        for k in range(per_field):
            dec = 0.1 + centres[f][1] + offsets[f, k, 1] + rng.normal(0.0, skies.ARCSECOND)
            along = centres[f][0] + offsets[f, k, 0] + (skies.GEO_RATE * t + rng.normal(0.0, 1.0)) * skies.ARCSECOND
            rows.append((f"{f}.{k}:{i}", t, 1.0 + along / math.cos(dec), dec))
            objects.setdefault((f, k), []).append(rows[-1][0])
    return _one_sensor_observations(rows), sorted(sorted(ids) for ids in objects.values())


@pytest.mark.parametrize(
    ("fields", "apart", "ring", "per_field"),
    [(2, 10.0, False, 1), (2, 10.0, False, 2), (3, 1.0, True, 4), (4, 5.0, True, 4), (4, 20.0, False, 4)],
)
def test_each_object_of_a_survey_cycling_through_fields_is_one_tracklet(fields, apart, ring, per_field):
    # A lone detection's object, seen in a frame of another field, could have moved there at the
    # fastest band's rate; that frame said nothing of where it went, and the seed must still pair
    # with its own next detection when the sensor comes back.
    observations, objects = _survey(fields, apart, ring, per_field)
    assert _cascade_groups(observations) == objects


def test_a_survey_dwelling_on_one_field_keeps_the_visits_of_the_other_in_one_tracklet():
    # Two frames on field A, ten on field B, three times round (250 s): the 100 s on B are no
    # idleness of A's tracks, whose cadence is 10 s.
    observations, objects = _survey(2, 10.0, False, 2, visits=3, dwell=[2, 10])
    groups = _cascade_groups(observations)
    assert [ids for ids in objects if ids[0].startswith("0.")] == [g for g in groups if g[0].startswith("0.")]
    assert all(len({i.split(":")[0] for i in g}) == 1 for g in groups), groups


# Detections of a burst milliseconds apart: objects 5, 2 and 8 stand at least 27 sigma apart, and
# one object is seen at the same instants moving at 15-1,000 arcseconds a second.
BURST_TIMES = [0.450, 0.462, 0.610, 0.920, 1.2, 1.5]
BURST_OF_THREE = [
    ("5-0", 0.450, 0.9939178645, 0.1000847166),
    ("5-1", 0.462, 0.9939195865, 0.1000896329),
    ("2-2", 0.610, 0.9940600992, 0.1000713497),
    ("2-3", 0.920, 0.9940867807, 0.1000709803),
    ("8-3", 0.920, 0.9943442020, 0.1000518872),
]


def test_two_detections_within_their_noise_fix_no_rate_for_a_third_object():
    # The pair 5-0, 5-1 moved by its noise: its fit's rate is that noise, and the gate it cast
    # 0.15 s on took 2-2, and the line through them 8-3.
    groups = _cascade_groups(_one_sensor_observations(BURST_OF_THREE))
    assert all(len({i.split("-")[0] for i in ids}) == 1 for ids in groups), groups
    assert ["5-0", "5-1"] in groups and ["2-2", "2-3"] in groups


@pytest.mark.parametrize("rate", [15.0, 190.0, 1000.0])
def test_one_object_seen_in_a_burst_stays_one_tracklet(rate):
    rng = np.random.default_rng(1)
    rows = [
        (
            f"a{k}",
            t,
            0.994 + (rate * t + rng.normal(0.0, 1.0)) * skies.ARCSECOND / math.cos(0.1),
            0.1 + rng.normal(0.0, 1.0) * skies.ARCSECOND,
        )
        for k, t in enumerate(BURST_TIMES)
    ]
    assert _cascade_groups(_one_sensor_observations(rows)) == [sorted(i for i, *_ in rows)]


@pytest.mark.parametrize(
    ("turn", "later"), [(0.0, 0.0), (60.0, 0.0), (83.0, 0.0), (0.0, 3600.0)], ids=["as-seen", "60deg", "83deg", "later"]
)
def test_a_track_reaching_past_its_fit_window_leaves_a_neighbour_s_pair_whole(turn, later):
    # Object 49's three detections end at 300 s; 240 s on, a neighbour's detection 118 arcseconds
    # off 49's line lay within the gate its fit casts that far, and the track took it from the
    # pair the neighbour's own detections had made. The same sky anywhere on the sphere and an
    # hour later.
    from support import tracklet_small_skies as small

    rows = small.turned(small.SKIES["continued_past_fit_window"], math.radians(turn))
    rows = [(i, t + later, ra, dec) for i, t, ra, dec in rows]
    groups = [sorted(ids) for ids in small.form(rows, CASCADE)]
    assert ["49-10", "49-8", "49-9"] in groups, groups
    assert ["31-16", "31-18"] in groups, groups
    assert all(len({i.split("-")[0] for i in ids}) == 1 for ids in groups if len(ids) >= 3), groups


def test_a_geostationary_burst_keeps_no_detection_that_jumps_degrees_to_it():
    # A detection 25-28 degrees and a minute or more from another object's burst: the turn test
    # judged the three on their mean rate, which the jump itself made large enough to allow the
    # burst's standstill, so the burst kept the stray detection at one end.
    from support import geo_single_site

    survey = geo_single_site.simulate(seed=11, objects=300, hours=12)
    for ids in _cascade_groups(survey.observations):
        owners = [survey.truth[i] for i in ids]
        runs = {k: owners.count(k) for k in set(owners)}
        assert len(runs) == 1 or max(runs.values()) < 3, ids


def test_a_pair_running_alongside_a_track_keeps_its_detection_beyond_the_track_s_end():
    # Object 1 missed a frame; object 2's pair beside it moves as object 1's track does, and the
    # track's motion carried past its end reached 2-9, 18 sigma off object 1's path: the track took
    # it and left 2-10 alone.
    sky = skies.sparse_group(106)
    tracklets = skies.formed(sky, CASCADE)[0]
    assert skies.judge(sky, tracklets).wrong == []
    assert ["2-10", "2-9"] in [sorted(o.id for o in t.observations) for t in tracklets]


def test_an_object_crossing_a_sparse_cadence_keeps_out_of_its_neighbours_pairs():
    # Frames 60-120 s apart, a third of the detections missed; object 8 crosses the group at some
    # 55 arcseconds a second. The exchange weighed its track's rate against the group's, dealt its
    # detections out one at a time (6-0 then took 0-1 for the pull of the group's rate), and paired
    # 8-6 and 8-7 with group members thousands of arcseconds off its path.
    from support import tracklet_small_skies as small

    rows, owner, paths = small.sparse_cadence(4)
    groups = small.form(rows, CASCADE)
    wrong = small.plainly_wrong(groups, owner, paths)
    assert [ids for ids in wrong if {owner[i] for i in ids} & {0, 8}] == [], wrong
    assert ["8-8", "8-9", "8-10"] in groups, groups


@pytest.mark.parametrize("seed", [71, 99, 123, 138, 232])
def test_an_object_crossing_a_sparse_group_keeps_its_detections_from_its_neighbours(seed):
    # A fast object's track weighed against the group's rate: the exchange dealt its detections out
    # one at a time, into pairs (or a run) with its neighbours'.
    sky = skies.sparse_group(seed)
    assert skies.judge(sky, skies.formed(sky, CASCADE)[0]).wrong == []


@pytest.mark.parametrize("seed", [3, 25, 39, 42])
def test_a_sparse_group_pairs_no_detection_that_another_object_s_would_pair_as_well(seed):
    # Frames 60-120 s apart with a third of the detections missed: a lone detection whose own
    # object went unseen paired with a neighbour's detection 15-40 sigma away, where another
    # detection of the group made a pair as consistent with the group's motion.
    sky = skies.sparse_group(seed)
    tracklets = skies.formed(sky, CASCADE)[0]
    assert skies.joined_apart(sky, tracklets) == []
    default = skies.judge(sky, skies.formed(sky)[0])
    assert skies.judge(sky, tracklets).share >= default.share - MARGIN


@pytest.mark.parametrize("seed", [0, 1, 3, 4, 6, 8])
def test_a_sparse_group_gives_the_same_tracklets_wherever_it_stands_on_the_sky(seed):
    # The same sky turned rigidly: near the equator, high up, beside the pole, and across right
    # ascension zero. Rates of neighbours compared on east and north axes read the turn of those
    # axes near a pole as neighbours moving apart.
    sky = skies.sparse_group(seed)
    for strategy in (CASCADE, None):
        expected = _formed_ids(sky, strategy)
        for dec, ra in [(6.0, None), (75.0, None), (88.0, None), (89.0, None), (-40.0, 0.01), (89.0, 359.99)]:
            assert _formed_ids(skies.turned(sky, dec, ra), strategy) == expected, (strategy, dec, ra)


@pytest.mark.parametrize("dec", [None, 75.0, 88.0, 89.0, -40.0], ids=["as-seen", "75deg", "88deg", "89deg", "-40deg"])
def test_a_chain_reaching_minutes_past_its_ends_takes_no_neighbour_s_detection(dec):
    # Geostationary neighbours 20-90 arcseconds apart seen one to two minutes apart, most of them
    # missed in some frames. Object 9's chain of three reached three minutes back to 8-0 and
    # object 8's to 7-2, where 3-0 and 8-2 lay nearer their motion; the exchange then cut the
    # mixed chains into the pairs [3-0, 5-2] and [5-3, 3-4]. The same sky turned to other
    # declinations forms alike.
    from support import tracklet_small_skies as small

    rows = small.SKIES["sparse_near_equator"]
    if dec is not None:
        rows = small.turned(rows, math.radians(dec) - 0.1)
    groups = sorted(sorted(ids) for ids in small.form(rows, CASCADE))
    assert all(len({i.split("-")[0] for i in ids}) == 1 for ids in groups), groups
    assert ["9-2", "9-3", "9-4"] in groups, groups
    assert groups == sorted(sorted(ids) for ids in small.form(small.SKIES["sparse_near_equator"], CASCADE))


def joins_no_objects_and_places_as_the_default(sky):
    """The cascade joins no two objects told apart and places about what the default does."""
    cascade = skies.judge(sky, skies.formed(sky, CASCADE)[0])
    default = skies.judge(sky, skies.formed(sky)[0])
    assert cascade.wrong == [], cascade.wrong
    assert cascade.share >= default.share - MARGIN, (cascade.share, default.share)


@pytest.mark.parametrize("seed", [10, 127, 205, 260])
def test_a_sparse_group_s_chain_reaching_minutes_back_takes_only_the_detection_its_motion_picks_out(seed):
    # Frames 60-120 s apart with a third of the detections missed: a chain of a straight line
    # reaching minutes back before its first member gates more along its motion than the group's
    # objects stand apart, and took neighbours' detections; tracklets of two objects or more were
    # left of the mix.
    joins_no_objects_and_places_as_the_default(skies.sparse_group(seed))


@pytest.mark.parametrize("seed", [9, 50])
def test_a_pair_the_exchange_makes_beside_a_track_costs_what_it_was_judged_by(seed):
    # The exchange judged a new pair's rate by the nearer of its neighbours' median and the rate of
    # the track beside it, but kept only the median once the pair was made. Such a pair then cost
    # more than it had been judged by, and giving it up lowered the sum too: on seed 50 birth and
    # giving up took turns until the rounds ran out, and the later look at the neighbours' rates
    # that parts two objects (here [0-11, 9-10]) never came; on seed 9 the exchange settled with
    # [4-9, 4-10, 7-11] beside such a pair.
    joins_no_objects_and_places_as_the_default(skies.sparse_group(seed))


def _formed_ids(sky, strategy):
    return sorted(sorted(o.id for o in t.observations) for t in skies.formed(sky, strategy)[0])


@pytest.mark.parametrize("turn", [0.0, 60.0, 83.0], ids=["as-seen", "60deg", "83deg"])
def test_triples_that_bend_off_one_straight_motion_join_no_objects_and_leave_one_object_s_triple_whole(turn):
    # 5-2 lies 23 sigma off the line of the pair 7-0, 7-1, within the allowance a pair's gate
    # makes for unmodelled motion two minutes on; 7-0, 0-1, 8-2 and 5-0, 0-1, 8-2 line up by
    # chance as loosely. The two mixed triples place six detections where object 5's own triple
    # places three, and the end-of-pass choice gave up object 5's triple for them. Kept out of
    # the choice alone, the triple of 7-0, 0-1, 8-2 still committed; dropped, it formed again in a
    # faster band's pass, where nothing contested it. Either way 0-1 and 8-2 were left joined.
    # The same sky anywhere on the sphere, under either strategy.
    from support import tracklet_small_skies as small

    rows = small.turned(small.SKIES["default_past_its_gate"], math.radians(turn))
    for strategy in (CASCADE, None):
        groups = [sorted(ids) for ids in small.form(rows, strategy)]
        assert ["5-0", "5-1", "5-2"] in groups, (strategy, groups)
        assert all(len({i.split("-")[0] for i in ids}) == 1 for ids in groups), (strategy, groups)


@pytest.mark.parametrize("seed", [127, 260, 274, 275, 371])
def test_a_sparse_group_commits_no_triple_that_bends_off_one_straight_motion(seed):
    # Frames 60-120 s apart: tracklets of three to five detections that bend off one straight
    # motion by several sigma joined two objects that stand apart throughout.
    joins_no_objects_and_places_as_the_default(skies.sparse_group(seed))


@pytest.mark.parametrize("seed", [10, 28, 47, 57])
def test_a_geostationary_group_at_a_sparse_cadence_joins_no_objects_apart(seed):
    # Objects 15-40 arcseconds apart drifting together, frames one to two minutes apart with
    # detections missed: a pair's third member two minutes on may lie dozens of sigma off its
    # line, so a neighbour's detection made a triple as readily as its own object's, and the
    # detections such a triple gave up were paired again across the group by a faster band.
    from support import tracklet_small_skies as small

    rows, owner, paths = small.sparse_cadence(seed)
    groups = small.form(rows, CASCADE)
    assert small.plainly_wrong(groups, owner, paths) == [], sorted(map(sorted, groups))


def _interleaved_bursts(apart, lag, beside, count=12):
    """Bursts of three objects drifting east at 15 arcseconds per second, seen at a 10 s cadence
    from one site (1 arcsecond noise): a and c (`beside` degrees east of a) at the same epochs, b
    `apart` degrees from a and `lag` seconds after each of a's detections."""
    rng = np.random.default_rng(0)
    rows = []
    for name, start, east, north in (
        ("a", 0.0, 0.0, 0.0),
        ("c", 0.0, beside, 0.5),
        ("b", lag, 0.6 * apart, 0.8 * apart),
    ):
        for i in range(count):
            t = start + 10.0 * i
            dec = 0.1 + math.radians(north) + rng.normal(0.0, skies.ARCSECOND)
            along = math.radians(east) + (15.0 * t + rng.normal(0.0, 1.0)) * skies.ARCSECOND
            rows.append((f"{name}-{i}", t, 1.0 + along / math.cos(dec), dec))
    return rows


@pytest.mark.parametrize(
    ("apart", "lag", "beside"), [(0.7, 3.0, 2.0), (0.7, 4.0, 5.0), (1.5, 4.0, 2.0), (3.0, 3.0, 5.0), (1.5, 6.0, 5.0)]
)
def test_a_site_stepping_between_objects_a_degree_apart_keeps_each_object_s_burst_whole(apart, lag, beside):
    # A frame of the one detection of an object a degree away, seconds after a frame of several
    # objects, looked alike to it by its frame's extent: the slow pass spent every seed there, so
    # no object's own burst was tracked and the fast pass paired each detection with the other
    # object's next one (or left both unplaced).
    rows = _interleaved_bursts(apart, lag, beside)
    groups = _cascade_groups(_one_sensor_observations(rows))
    assert groups == [sorted(r[0] for r in rows if r[0][0] == name) for name in "abc"], groups
    assert _cascade_groups(_one_sensor_observations(rows[::-1])) == groups


@pytest.mark.parametrize(("site", "seed"), [("45N 15E", 1), ("45N 15E", 6), ("51.5N 0E", 2)])
def test_six_hours_of_geostationary_bursts_from_one_site_pair_no_two_objects(site, seed):
    # Bursts of objects a degree or so apart interleave seconds apart: each object's burst must be
    # tracked whole, not paired with its neighbour's.
    from support import geo_single_site

    survey = geo_single_site.simulate(site=site, seed=seed, objects=60, hours=6.0)
    groups = _cascade_groups(survey.observations)
    assert [ids for ids in groups if len({survey.truth[i] for i in ids}) > 1] == []
    assert sum(len(ids) for ids in groups) >= 0.999 * len(survey.observations)
