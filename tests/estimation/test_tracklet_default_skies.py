"""The default formation on skies where a plain greedy split goes wrong: surveys that step between
fields, paths one object cannot make, slow groups whose neighbours lie within a bend of each
other's lines, the same detection delivered twice, and a sky turned to other declinations."""

import math

import pytest

from norvane.elements import Tracklet
from norvane.estimation import TrackletFormationConfig
from support import cascade_skies as skies
from support import geo_single_site
from support import tracklet_small_skies as small


def by_object(rows, owner):
    out = {}
    for oid, *_ in rows:
        out.setdefault(owner[oid], []).append(oid)
    return sorted(sorted(ids) for ids in out.values())


def name_owner(rows):
    return {oid: oid.split("-")[0] for oid, *_ in rows}


# (fields, degrees apart, on a ring, frames a visit): four objects a field, 1 arcsecond noise.
SURVEYS = [
    (2, 10.0, False, 1),
    (2, 1.0, False, 1),
    (3, 5.0, False, 1),
    (4, 20.0, False, 1),
    (3, 2.0, True, 1),
    (4, 10.0, True, 1),
    (2, 10.0, False, 2),
    (3, 1.0, True, 3),
]


@pytest.mark.parametrize(("fields", "apart", "ring", "frames"), SURVEYS)
def test_a_survey_stepping_between_fields_gives_each_object_its_visits(fields, apart, ring, frames):
    # Each object is seen only on its field's frames, with other fields' frames between: the split
    # closed every segment at a frame that looked elsewhere, so no detection was placed, and a
    # lone detection paired with one of the next field.
    rows, owner = small.field_survey(
        3, fields=fields, apart_deg=apart, ring=ring, frames_per_visit=frames, visits=6 if frames == 1 else 3
    )
    assert max(t for _, t, _, _ in rows) <= 300.0
    tracklets = small.form(rows)
    # One tracklet an object at most, of its detections alone; a pair whose next visit lies more
    # than 3 sigma off its line (one in a hundred) leaves its first detection out.
    assert sorted(owner[t[0]] for t in tracklets) == sorted(set(owner.values()))
    assert all(len({owner[i] for i in t}) == 1 for t in tracklets)
    assert sum(len(t) for t in tracklets) >= 0.97 * len(rows)


@pytest.mark.parametrize("name", ["cycling_fields", "cycling_fields_one_each"])
def test_alternating_fields_give_each_object_one_tracklet(name):
    rows = small.SKIES[name]
    assert sorted(sorted(t) for t in small.form(rows)) == by_object(rows, name_owner(rows))


def test_a_survey_dwelling_on_one_field_joins_an_object_s_returns_within_the_duration_limit():
    # Two frames on field A, ten on field B, over and over: A's objects come back every 120 s.
    rows = small.SKIES["dwell_survey"]
    tracklets = small.form(rows)
    owner = name_owner(rows)
    assert all(len({owner[i] for i in t}) == 1 for t in tracklets)
    for k in range(2):
        assert [f"A{k}-{f}" for f in (0, 1, 12, 13, 24, 25)] in tracklets
    assert sum(len(t) for t in tracklets) == len(rows)


def test_a_sensor_tasked_object_by_object_keeps_each_burst_whole():
    # Bursts of different geostationary objects, degrees apart, interleave frame by frame: a
    # segment closed at every frame of another object, and lone detections paired across objects.
    survey = geo_single_site.simulate(seed=1, objects=60, hours=6.0)
    report = Tracklet.get_formation_report(survey.observations, config=TrackletFormationConfig())
    mixed = [t for t in report.tracklets if len({survey.truth[o.id] for o in t.observations}) > 1]
    assert mixed == []
    assert report.get_observation_count() >= 0.95 * len(survey.observations)


def test_a_turn_no_orbit_makes_ends_the_segment():
    # c lies 2,706 arcseconds across the line a -> b five seconds on: from the ground only gravity
    # at the nearest range an orbit can have turns a path across so, and not by that much.
    assert all("c" not in t or len(t) == 1 for t in small.form(small.SKIES["crooked_triple"]))


@pytest.mark.parametrize("name", ["default_past_its_gate", "sparse_near_equator"])
def test_a_slow_pair_takes_no_neighbour_s_detection_off_its_line(name):
    # Geostationary objects tens of arcseconds apart seen minutes apart: the bend allowed for a
    # low pass let a pair's line take a neighbour's detection 23 sigma off it, and a lone
    # detection chose between two straight lines by the gates' areas alone.
    rows = small.SKIES[name]
    owner = name_owner(rows)
    tracklets = small.form(rows)
    assert [t for t in tracklets if len({owner[i] for i in t}) > 1] == []
    if name == "default_past_its_gate":
        assert tracklets == [["5-0", "5-1", "5-2"]]


# Sparse groups (eight geostationary objects 15-40 arcseconds apart, two at 30-60 arcseconds a
# second, frames 60-120 s apart, 30% missed) where the default joined two objects.
SPARSE_SEEDS = [5, 6, 8, 9, 11, 13, 18, 19, 20, 23, 24, 27, 28]


@pytest.mark.parametrize("seed", SPARSE_SEEDS)
def test_a_sparse_group_gives_no_tracklet_joining_two_objects(seed):
    sky = skies.sparse_group(seed)
    verdict = skies.judge(sky, skies.formed(sky)[0])
    assert verdict.wrong == []
    assert verdict.share >= 0.5


def test_a_line_fixed_over_a_burst_takes_neither_neighbour_a_burst_later():
    # A line through five detections 1.2 s long reaches some 130 arcseconds 40 s on; two objects of
    # the next burst stand 30 and 32 arcseconds either side of where it points, and the line took
    # the nearer, joining two objects 30 sigma apart.
    rows = small.SKIES["burst_gap_neighbours"]
    assert sorted(map(sorted, small.form(rows))) == by_object(rows, name_owner(rows))


def _before_a_burst():
    # A detection of one geostationary object, then a burst of two frames 23 ms apart of its
    # neighbours 40 and 45 arcseconds away (the first object missed there).
    rows = [("a-0", 0.0, *small.geo(0.0))]
    for name, north in (("b", 40.0), ("c", -45.0)):
        rows += [(f"{name}-{f}", t, *small.geo(t, 0.0, north * small.ARCSECOND)) for f, t in ((1, 0.4), (2, 0.423))]
    return rows


@pytest.mark.parametrize("dec", [None, 60.0, -75.0])
@pytest.mark.parametrize("reverse", [False, True])
def test_a_lone_detection_before_a_burst_pairs_with_no_object_of_it(dec, reverse):
    # The line from the lone detection to a neighbour's was confirmed by that neighbour's own
    # detection a frame 23 ms later, which lies on any line through its first.
    rows = _before_a_burst()
    if dec is not None:
        rows = small.turned(rows, math.radians(dec) - 0.1)
    if reverse:
        rows = rows[::-1]
    assert sorted(map(sorted, small.form(rows))) == [["b-1", "b-2"], ["c-1", "c-2"]]


# (family, seeds, most plainly wrong tracklets, least share of clean detections placed): lines
# across the gaps of bursts took whichever neighbour lay nearest in a gate holding several, and a
# lone detection at the end of a burst paired with any object of the next, the next frame a
# moment later confirming the pair's line (371 wrong); slow lines predicted by a parabola through
# noisy members missed their own detection and took a neighbour's (21 wrong).
FAMILIES = [("bursts", range(20), 120, 0.92), ("sparse_group", range(30), 8, 0.74)]


@pytest.mark.parametrize(("family", "seeds", "most", "share"), FAMILIES)
def test_a_line_that_cannot_tell_its_object_s_detection_takes_none(family, seeds, most, share):
    wrong = clean = placed = 0
    for seed in seeds:
        sky = getattr(skies, family)(seed)
        verdict = skies.judge(sky, skies.formed(sky)[0])
        wrong += len(verdict.wrong)
        clean += verdict.clean
        placed += verdict.placed
    assert wrong <= most
    assert placed >= share * clean


def test_a_wide_survey_field_gives_few_chains_off_one_object_s_path():
    # 561 objects, a tenth crossing at 0.2-1 degree a second: a fast line's gate spans degrees
    # and holds several detections of the next frame, and 77 tracklets of three or more were far
    # off any straight path.
    sky = skies.dense_field(1, objects=561)
    verdict = skies.judge(sky, skies.formed(sky)[0])
    assert len([c for c in verdict.crooked if len(c) >= 3]) <= 10
    assert len([w for w in verdict.wrong if len(w) >= 3]) <= 10
    assert verdict.share >= 0.99
    # A detection thrown just past its line's gate was left to pair with another object's, 61
    # times.
    assert len(verdict.wrong) <= 30


# Frames sent twice under new ids (frame numbers of a ten-frame geostationary track).
COPIES = [(5, 6), (0,), (9,), (0, 9), tuple(range(10))]


@pytest.mark.parametrize("copied", COPIES)
def test_a_detection_sent_twice_stays_with_its_object(copied):
    rows = [(f"a{f}", 10 * f, *small.geo(10 * f)) for f in range(10)]
    rows += [(f"a{f}+", 10 * f, *small.geo(10 * f)) for f in copied]
    assert [sorted(t) for t in small.form(rows)] == [sorted(r[0] for r in rows)]


def test_a_copy_in_a_crowded_frame_joins_only_its_own_object():
    rows = [(f"{k}-{f}", 10 * f, *small.geo(10 * f, 0.0, 60 * small.ARCSECOND * k)) for f in range(8) for k in range(3)]
    rows += [("1-4+", 40, *small.geo(40, 0.0, 60 * small.ARCSECOND))]
    tracklets = small.form(rows)
    assert sorted(sorted(t) for t in tracklets) == sorted(
        sorted([f"{k}-{f}" for f in range(8)] + (["1-4+"] if k == 1 else [])) for k in range(3)
    )


@pytest.mark.parametrize("dec", [6.0, 45.0, 75.0, 88.0, 89.0, -89.5])
@pytest.mark.parametrize("name", ["sparse_near_equator", "default_past_its_gate", "cycling_fields", "exact_copies"])
def test_the_default_forms_the_same_tracklets_at_every_declination(name, dec):
    rows = small.SKIES[name]
    plain = sorted(map(sorted, small.form(rows)))
    assert sorted(map(sorted, small.form(small.turned(rows, math.radians(dec) - 0.1)))) == plain


# Sparse cadences (eight geostationary objects 15-40 arcseconds apart, two fast ones, frames
# 60-120 s apart, 30% missed) where a lone detection's pair with a neighbour was confirmed by a
# third object lined up by chance, and the pair's line took that object's detection although
# another lone detection's pair, confirmed by the frame after, wanted it as much: a tracklet of
# three objects.
CHANCE_TRIPLE_SEEDS = [3, 5, 11, 19, 21, 28]


@pytest.mark.parametrize("seed", CHANCE_TRIPLE_SEEDS)
def test_a_sparse_cadence_gives_no_chance_triple_of_three_objects(seed):
    rows, owner, paths = small.sparse_cadence(seed)
    tracklets = small.form(rows)
    assert [t for t in small.plainly_wrong(tracklets, owner, paths) if len(t) >= 3] == []
    assert sum(len(t) for t in tracklets) >= 0.4 * len(rows)


def test_sparse_cadences_leave_a_detection_two_pairs_want_to_neither():
    # Over 30 skies the pairs' lines took 35 such detections; the detections in tracklets of one
    # object must not fall for it.
    wrong = placed = total = 0
    for seed in range(30):
        rows, owner, paths = small.sparse_cadence(seed)
        tracklets = small.form(rows)
        bad = small.plainly_wrong(tracklets, owner, paths)
        wrong += sum(len(t) >= 3 for t in bad)
        placed += sum(len(t) for t in tracklets if len({owner[i] for i in t}) == 1)
        total += len(rows)
    assert wrong <= 25
    assert placed >= 0.67 * total


# Sparse cadences where a lone detection paired with a neighbour's on the promise of a third
# object's detection, and that object's own line took the detection: the pair, moving unlike the
# line, joined two objects 15-40 arcseconds apart.
PROMISE_TAKEN_SEEDS = [0, 5, 25, 28]


@pytest.mark.parametrize("seed", PROMISE_TAKEN_SEEDS)
def test_a_pair_whose_promised_detection_another_line_took_is_left_unsegmented(seed):
    rows, owner, paths = small.sparse_cadence(seed)
    tracklets = small.form(rows)
    assert small.plainly_wrong(tracklets, owner, paths) == []
    assert sum(len(t) for t in tracklets) >= 0.4 * len(rows)


def _frame(oid):
    return int(oid.split("-")[1])


def test_a_line_takes_its_own_detection_thrown_past_its_gate_before_a_lone_detection_pairs_with_it():
    # Object 2's line of five detections over 400 s missed its frame-5 detection by a little more
    # than its gate (a geostationary path bends off the line by a few arcseconds, which the gate
    # of a slow path leaves out): the lone detection of object 0 a frame before took it as its
    # pair, confirmed by object 5, and again two frames on, and the line lost both.
    rows, owner, _ = small.sparse_cadence(14)
    tracklets = small.form(rows)
    (holding,) = [t for t in tracklets if "2-5" in t]
    assert {owner[i] for i in holding} == {2}
    assert {"2-4", "2-6", "2-7"} <= set(holding)


def test_two_pairs_wanting_one_detection_leave_it_to_the_one_the_next_frame_continues():
    # Object 7's pair and a pair of objects 5 and 2 both lined up with 7-10, nearly as likely; the
    # detection went to neither, and a frame on a pair of 5 and 2 took 7-11 by the same chance.
    # Object 7's line through 7-10 is continued by 7-11, the other pair's by nothing.
    rows, owner, _ = small.sparse_cadence(2)
    tracklets = small.form(rows)
    assert ["7-8", "7-9", "7-10", "7-11"] in [sorted(t, key=_frame) for t in tracklets]


# Sparse cadences where a fast object missed at the frame it crosses the group: a slow object's
# detection there lined up with the fast object's next two by the bend a fast line's gate allows,
# which any other detection of the group the path passes would have met as well.
FAST_PAST_GROUP_SEEDS = [1, 2, 13, 20, 24]


@pytest.mark.parametrize("seed", FAST_PAST_GROUP_SEEDS)
def test_a_fast_line_takes_no_first_member_from_the_group_it_passes(seed):
    rows, owner, _ = small.sparse_cadence(seed)
    fast = {k for k in set(owner.values()) if k >= 8}  # the generator's two fast objects come last
    tracklets = small.form(rows)
    assert [t for t in tracklets if len({owner[i] in fast for i in t}) > 1] == []


def test_a_geostationary_drifter_sky_keeps_an_object_s_line_through_a_detection_two_pairs_want():
    # Object 2's pair 2-7, 2-8 ended at frame 9, and 2-9 and 2-10 were left out: a lone
    # detection's pair wanted 2-9 nearly as much, so neither took it. The frame after carries
    # object 2's line through 2-9 on to 2-10, and the other pair's nowhere.
    from support import tracklet_motion_skies as motion

    sky = motion.geo_drifters(seed=8)
    tracklets, _ = skies.formed(sky)
    holding = [[o.id for o in t.observations] for t in tracklets if "2-9" in {o.id for o in t.observations}]
    assert len(holding) == 1
    holding = holding[0]
    assert {sky.owner[i] for i in holding} == {2}
    assert {"2-7", "2-8", "2-10", "2-12"} <= set(holding)
