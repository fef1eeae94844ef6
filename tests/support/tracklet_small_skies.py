"""Small named skies of one sensor for tracklet formation (1 arcsecond noise, a fixed observer on the
ground; ids read object-frame, so "5-0" is object 5 in frame 0), and surveys that step between fields.
Each named sky is a list of (id, seconds, right ascension, declination [rad]) rows."""

import math

import numpy as np

from norvane.elements import Tracklet
from norvane.enums import TrackletFormation
from norvane.estimation import TrackletFormationConfig
from norvane.time import TimeSpan
from support import tracklet_truth as truth

ARCSECOND = truth.ARCSECOND
GEO_RATE = 15.04 * ARCSECOND  # rad/s
SITE = (6378.0, 0.0, 0.0)
STRATEGIES = {"default": None, "cascade": TrackletFormation.regime_cascade()}


def observations(rows):
    sensor = truth.make_sensor(0)
    return [truth.observation(sensor, round(t * 1e9), ra % (2 * math.pi), dec, SITE, oid) for oid, t, ra, dec in rows]


def form(rows, strategy=None, duration=300.0):
    """The tracklets (lists of ids in epoch order) formed from `rows` under `strategy` (the default
    when None)."""
    config = TrackletFormationConfig(strategy, max_track_duration=TimeSpan.from_seconds(duration))
    report = Tracklet.get_formation_report(observations(rows), config=config)
    return [[o.id for o in t.observations] for t in report.tracklets]


def geo(t, dra=0.0, ddec=0.0):
    """A noise-free object at the geostationary rate."""
    return 1.0 + dra + GEO_RATE * t, 0.1 + ddec


def rotate(ra, dec, angle, axis=(-math.sin(1.0), math.cos(1.0), 0.0)):
    """(ra, dec) turned rigidly by `angle` about `axis` (by default the east axis at RA 1 rad)."""
    axis = np.asarray(axis)
    u = np.array([math.cos(dec) * math.cos(ra), math.cos(dec) * math.sin(ra), math.sin(dec)])
    v = u * math.cos(angle) + np.cross(axis, u) * math.sin(angle) + axis * (axis @ u) * (1 - math.cos(angle))
    return math.atan2(v[1], v[0]) % (2 * math.pi), math.asin(max(-1.0, min(1.0, v[2])))


SKIES = {}
# Two detections 12 ms apart fix no rate; objects 5, 2 and 8 stand at least 27 sigma apart.
SKIES["burst_three_objects"] = [
    ("5-0", 0.450, 0.9939178645, 0.1000847166),
    ("5-1", 0.462, 0.9939195865, 0.1000896329),
    ("2-2", 0.610, 0.9940600992, 0.1000713497),
    ("2-3", 0.920, 0.9940867807, 0.1000709803),
    ("8-3", 0.920, 0.9943442020, 0.1000518872),
]
# Object 49 seen three times 30 s apart, then neighbours of a sparse group; 31-18 lies 240 s after
# 49's newest detection and 118 arcseconds off its line, and object 31 is seen at 480, 540 and 630 s.
SKIES["continued_past_fit_window"] = [
    ("49-8", 240, 1.0125586, 0.0949841),
    ("49-9", 270, 1.0149889, 0.0950782),
    ("49-10", 300, 1.0174242, 0.0951931),
    ("59-12", 360, 1.0211154, 0.0943961),
    ("19-15", 450, 1.0315944, 0.0994166),
    ("31-16", 480, 1.0327750, 0.0965407),
    ("31-18", 540, 1.0371558, 0.0965310),
    ("17-19", 570, 1.0389002, 0.1017723),
    ("7-20", 600, 1.0469793, 0.0954432),
    ("31-21", 630, 1.0437344, 0.0964946),
]
# 5-2 lies 23 sigma off the line 7-0 -> 7-1 and 3 sigma off object 5's own line.
SKIES["default_past_its_gate"] = [
    ("5-0", 0, 0.9724889464, 0.0997089913),
    ("7-0", 0, 0.9726423356, 0.0996910421),
    ("0-1", 70.656436682, 0.9775339351, 0.0998851111),
    ("5-1", 70.656436682, 0.9776656204, 0.0997263632),
    ("7-1", 70.656436682, 0.9778055418, 0.0997005530),
    ("5-2", 186.906186092, 0.9861899001, 0.0997416956),
    ("8-2", 186.906186092, 0.9858144813, 0.1001755804),
]
# Alternating 10 s frames between two fields 10 degrees apart, two objects a field.
SKIES["cycling_fields"] = [
    (f"{'AB'[f % 2]}{k}-{f}", 10 * f, *geo(10 * f, math.radians(10) * (f % 2), 40 * ARCSECOND * k))
    for f in range(8)
    for k in range(2)
]
# The same with one object a field.
SKIES["cycling_fields_one_each"] = [
    (f"{'AB'[f % 2]}-{f}", 10 * f, *geo(10 * f, math.radians(10) * (f % 2))) for f in range(10)
]
# Two frames on field A, ten on field B (10 degrees away), again and again.
SKIES["dwell_survey"] = [
    (
        f"{'A' if f % 12 < 2 else 'B'}{k}-{f}",
        10 * f,
        *geo(10 * f, 0.0 if f % 12 < 2 else math.radians(10), 40 * ARCSECOND * k),
    )
    for f in range(36)
    for k in range(2)
]
# c lies 2,706 arcseconds off the line a -> b five seconds later.
SKIES["crooked_triple"] = [("a", 0, 5.49377, -0.11438), ("b", 1, 5.51758, -0.11396), ("c", 6, 5.64945, -0.11499)]
# A sparse geostationary group near Dec 6 degrees.
SKIES["sparse_near_equator"] = [
    ("3-0", 0, 0.999899038, 0.100047586),
    ("3-1", 114.652258308, 1.008298472, 0.100042447),
    ("3-4", 384.467449526, 1.028064694, 0.100009065),
    ("5-2", 197.890232278, 1.014502683, 0.100053927),
    ("5-3", 310.157496925, 1.022721353, 0.1000328),
    ("7-2", 197.890232278, 1.014401417, 0.100117358),
    ("7-5", 459.6471252, 1.033579965, 0.100071159),
    ("8-0", 0, 1.000320225, 0.099894447),
    ("8-2", 197.890232278, 1.014817167, 0.099890081),
    ("8-5", 459.6471252, 1.033981371, 0.099842875),
    ("8-6", 566.8538072, 1.041829046, 0.099813687),
    ("8-7", 665.793574151, 1.049070168, 0.099782423),
    ("9-2", 197.890232278, 1.014272205, 0.100088267),
    ("9-3", 310.157496925, 1.022506339, 0.100072739),
    ("9-4", 384.467449526, 1.027948162, 0.100054834),
]
# Frames 5 and 6 of one object sent twice under new ids.
SKIES["exact_copies"] = [(f"a{f}", 10 * f, *geo(10 * f)) for f in range(10)] + [
    (f"a{f}+", 10 * f, *geo(10 * f)) for f in (5, 6)
]

# A burst of object A (five frames in 1.2 s), and 40 s later a burst of B, 30 arcseconds north of
# where A would be, and D, 32 arcseconds south; A is not seen again. A line fixed over 1.2 s
# reaches some 130 arcseconds 40 s on, and both lie well inside it.
SKIES["burst_gap_neighbours"] = [(f"A-{f}", 0.3 * f, *geo(0.3 * f)) for f in range(5)] + [
    (f"{k}-{f}", 40.0 + 0.3 * (f - 5), *geo(40.0 + 0.3 * (f - 5), 0.0, d * ARCSECOND))
    for f in range(5, 10)
    for k, d in (("B", 30.0), ("D", -32.0))
]


def turned(rows, angle):
    """`rows` turned rigidly about the east axis at RA 1 rad by `angle` [rad]."""
    return [(i, t, *rotate(ra, dec, angle)) for i, t, ra, dec in rows]


def field_survey(seed, fields=2, apart_deg=10.0, ring=False, per_field=4, visits=6, frames_per_visit=1, cadence=10.0):
    """A sensor that steps between `fields` fields `apart_deg` degrees apart (on a line, or on a ring
    about the first field's centre), looking `frames_per_visit` frames of `cadence` seconds at each in
    turn, `visits` times. Each field holds `per_field` geostationary-rate objects 30-120 arcseconds
    apart, seen with 1 arcsecond of noise in every frame on their field. Returns (rows, owner: id ->
    object)."""
    rng = np.random.default_rng(seed)
    centres = []
    for f in range(fields):
        if ring and f > 0:
            angle = 2 * math.pi * (f - 1) / max(fields - 1, 1)
            centres.append((math.radians(apart_deg) * math.cos(angle), math.radians(apart_deg) * math.sin(angle)))
        else:
            centres.append((math.radians(apart_deg) * f, 0.0))
    objects = []
    for f, (dx, dy) in enumerate(centres):
        placed = []
        while len(placed) < per_field:
            p = rng.uniform(-150.0, 150.0, 2)
            if all(30.0 <= math.hypot(*(p - q)) for q in placed):
                placed.append(p)
        for p in placed:
            objects.append((f, 1.0 + dx + p[0] * ARCSECOND, 0.1 + dy + p[1] * ARCSECOND))
    rows, owner = [], {}
    frame = 0
    for _ in range(visits):
        for f in range(fields):
            for _ in range(frames_per_visit):
                t = frame * cadence
                for k, (field, ra0, dec0) in enumerate(objects):
                    if field != f:
                        continue
                    oid = f"{k}-{frame}"
                    dec = dec0 + rng.normal(0.0, ARCSECOND)
                    ra = ra0 + (GEO_RATE * t + rng.normal(0.0, ARCSECOND)) / math.cos(dec0)
                    rows.append((oid, t, ra, dec))
                    owner[oid] = k
                frame += 1
    return rows, owner


def sparse_cadence(seed, slow=8, fast=2, frames=14, missed=0.3):
    """A geostationary group seen at a sparse cadence: `slow` objects drifting east at the
    geostationary rate, each 15-40 arcseconds from a neighbour and at least 15 from every other,
    and `fast` objects at 30-60 arcseconds per second in any direction passing through the group
    halfway; frames 60-120 s apart, each detection missed with probability `missed`, 1 arcsecond
    of noise. Returns (rows, owner: id -> object, paths: object -> true (ra, dec) at each frame)."""
    rng = np.random.default_rng(seed)
    times = np.concatenate([[0.0], np.cumsum(rng.uniform(60.0, 120.0, frames - 1))])
    middle = times[frames // 2]
    placed = [np.zeros(2)]
    while len(placed) < slow:
        angle = rng.uniform(0.0, 2 * math.pi)
        p = placed[rng.integers(len(placed))] + rng.uniform(15.0, 40.0) * np.array([math.cos(angle), math.sin(angle)])
        if min(math.hypot(*(p - q)) for q in placed) >= 15.0:
            placed.append(p)
    # Offsets [rad] east and north of (1, 0.1) at the middle frame, and rates [rad/s].
    movers = [(x * ARCSECOND, y * ARCSECOND, GEO_RATE * rng.uniform(1.0, 1.001), 0.0) for x, y in placed]
    for _ in range(fast):
        speed, course = rng.uniform(30.0, 60.0) * ARCSECOND, rng.uniform(0.0, 2 * math.pi)
        x, y = rng.uniform(-60.0, 60.0, 2) * ARCSECOND
        movers.append((x, y, speed * math.cos(course), speed * math.sin(course)))
    paths = {}
    for k, (x, y, east, north) in enumerate(movers):
        paths[k] = []
        for t in times:
            dec = 0.1 + y + north * (t - middle)
            paths[k].append((1.0 + (x + east * (t - middle)) / math.cos(dec), dec))
    rows, owner = [], {}
    for k, path in paths.items():
        for f, (ra, dec) in enumerate(path):
            if rng.uniform() < missed:
                continue
            oid = f"{k}-{f}"
            seen_dec = dec + rng.normal(0.0, ARCSECOND)
            rows.append((oid, float(times[f]), ra + rng.normal(0.0, ARCSECOND) / math.cos(seen_dec), seen_dec))
            owner[oid] = k
    order = rng.permutation(len(rows))
    return [rows[i] for i in order], owner, paths


def _angle(a, b):
    (ra1, dec1), (ra2, dec2) = a, b
    h = math.sin((dec2 - dec1) / 2) ** 2 + math.cos(dec1) * math.cos(dec2) * math.sin((ra2 - ra1) / 2) ** 2
    return 2 * math.asin(min(1.0, math.sqrt(h)))


def plainly_wrong(tracklets, owner, paths, gate=10.0):
    """The tracklets (lists of "object-frame" ids) joining two objects that stand at least `gate`
    sigma (1 arcsecond) apart at every frame of the tracklet's span."""
    wrong = []
    for ids in tracklets:
        objects = sorted({owner[i] for i in ids})
        frames = [int(i.split("-")[1]) for i in ids]
        span = range(min(frames), max(frames) + 1)
        if any(
            min(_angle(paths[a][f], paths[b][f]) for f in span) >= gate * ARCSECOND
            for i, a in enumerate(objects)
            for b in objects[i + 1 :]
        ):
            wrong.append(ids)
    return wrong
