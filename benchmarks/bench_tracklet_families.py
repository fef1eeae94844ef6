"""A sweep of tracklet formation over the sky families the tracklet tests draw from, under both
strategies: for each family the plainly wrong tracklets (joining two objects that stay at least
10 sigma apart at every frame of the tracklet's span; `support.cascade_skies.judge` where the sky
knows every object's true path, and any join of two objects where they stand degrees apart), the
wrong ones of three or more, and the share of clean detections placed in tracklets. With
--beside PATH the same sweep runs on another build (a directory holding the `norvane` package,
such as a site-packages) and the two are printed side by side.

Families: crossings, neighbours at different rates, rate clusters, fast stares, clutter, sparse
groups (slow objects beside fast ones, missed detections), bursts, cluttered fields, a wide
survey field, geostationary objects surveyed from one site with bursts of different objects
interleaved, surveys stepping between 2-4 fields 1-20 degrees apart on a line or a ring, a
geostationary group drifting along its declination at a sparse cadence
(`support.tracklet_small_skies.sparse_cadence`; placed: of every detection), objects
that stop and turn, two sites whose frames interleave, slowly drifting objects beside
geostationary-rate ones (`support.tracklet_motion_skies`), a sparse
group turned rigidly to other declinations (tracklets that differ from the unturned sky's), and
the small named skies of `support.tracklet_small_skies`.

Run on demand:  .venv/bin/python benchmarks/bench_tracklet_families.py [--beside PATH]
                [--families a,b,...] [--large]
--large adds the 92,000-detection survey field and the 12-hour night of 300 geostationary objects.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"


def families(large):
    from support import cascade_skies as skies

    out = {
        "crossings": [("four_crossing_objects", {})]
        + [("crossing_pairs", {"seed": s, "pairs": p}) for s, p in ((2, 2), (4, 2), (5, 3), (9, 3))]
        + [("crossing_pairs", {"seed": s, "pairs": 6, "cadence": 5.0}) for s in (1, 4)],
        "different_rates": [("three_at_different_rates", {})],
        "rate_clusters": [("rate_cluster", {"seed": s}) for s in (1, 5, 9)]
        + [("rate_cluster", {"seed": 6, "spread": 0.0})],
        "fast_stares": [("fast_stare", {"seed": s}) for s in (1, 4, 7)] + [("fast_stare", {"seed": 6, "objects": 100})],
        "clutter": [("clutter", {"seed": s}) for s in (1, 2)]
        + [("clutter", {"seed": 0, "per_frame": 60, "field": skies.DEGREE})],
        "sparse_groups": [("sparse_group", {"seed": s}) for s in range(30)],
        "bursts": [("bursts", {"seed": s}) for s in range(20)] + [("bursts", {"seed": 607})],
        "cluttered_fields": [("cluttered_field", {"seed": s}) for s in (0, 1, 5, 8)],
        "survey_field": [
            ("dense_field", {"seed": 1, "objects": 561}),
            ("dense_field", {"seed": 3, "objects": 300, "frames": 40}),
        ],
        "geo_single_site": [("geo_single_site", {"seed": s, "objects": 60, "hours": 6.0}) for s in (1, 2)],
        "field_surveys": [
            ("field_survey", {"seed": s, "fields": n, "apart_deg": d, "ring": ring})
            for s, (n, d, ring) in enumerate(
                [(2, 10.0, False), (2, 1.0, False), (3, 5.0, False), (4, 20.0, False), (3, 2.0, True), (4, 10.0, True)]
            )
        ]
        + [("field_survey", {"seed": 9, "fields": 2, "apart_deg": 10.0, "frames_per_visit": 2, "visits": 4})],
        "sparse_cadence": [("sparse_cadence", {"seed": s}) for s in range(30)],
        "stop_and_turn": [("stop_and_turn", {"seed": s}) for s in range(8)],
        "two_sensors": [("two_sensors", {"seed": s}) for s in range(8)],
        "geo_drifters": [("geo_drifters", {"seed": s}) for s in range(10)],
        "turned_sparse": [("turned", {"seed": s, "dec_deg": d}) for s in (6, 17) for d in (6.0, 75.0, 88.0, 89.0)],
        "named": [("named", {"name": n}) for n in NAMED],
    }
    if large:
        out["survey_field"].append(("dense_field", {"seed": 21, "objects": 1500, "frames": 80}))
        out["geo_single_site"].append(("geo_single_site", {"seed": 11, "objects": 300, "hours": 12.0}))
    return out


MOTION_FAMILIES = ("stop_and_turn", "two_sensors", "geo_drifters")
NAMED = [
    "burst_three_objects",
    "default_past_its_gate",
    "cycling_fields",
    "cycling_fields_one_each",
    "dwell_survey",
    "crooked_triple",
    "sparse_near_equator",
    "exact_copies",
    "burst_gap_neighbours",
]
NAMED_OWNERS = {"crooked_triple": {"a": "0", "b": "0", "c": "1"}}


def owner_of_named(name, oid):
    if name in NAMED_OWNERS:
        return NAMED_OWNERS[name][oid]
    if name == "exact_copies":
        return "a"
    return oid.split("-")[0]


def joins_apart(tracklets, owner):
    """Tracklets (id lists) joining objects that stand far apart throughout (fields, distant objects)."""
    return [ids for ids in tracklets if len({owner[i] for i in ids}) > 1]


def run_case(kind, settings, strategy):
    """(wrong, wrong of three or more, clean, placed, seconds) of one sky under one strategy."""
    from norvane.elements import Tracklet
    from norvane.estimation import TrackletFormationConfig
    from support import cascade_skies as skies
    from support import tracklet_small_skies as small

    if kind == "named":
        rows = small.SKIES[settings["name"]]
        began = time.perf_counter()
        groups = small.form(rows, strategy)
        seconds = time.perf_counter() - began
        owner = {r[0]: owner_of_named(settings["name"], r[0]) for r in rows}
        wrong = joins_apart(groups, owner)
        placed = sum(len(g) for g in groups)
        return len(wrong), sum(len(w) >= 3 for w in wrong), len(rows), placed, seconds
    if kind == "field_survey":
        rows, owner = small.field_survey(**settings)
        began = time.perf_counter()
        groups = small.form(rows, strategy)
        seconds = time.perf_counter() - began
        wrong = joins_apart(groups, owner)
        return len(wrong), sum(len(w) >= 3 for w in wrong), len(rows), sum(len(g) for g in groups), seconds
    if kind == "sparse_cadence":
        rows, owner, paths = small.sparse_cadence(**settings)
        began = time.perf_counter()
        groups = small.form(rows, strategy)
        seconds = time.perf_counter() - began
        wrong = small.plainly_wrong(groups, owner, paths)
        return len(wrong), sum(len(w) >= 3 for w in wrong), len(rows), sum(len(g) for g in groups), seconds
    if kind == "turned":
        sky = skies.sparse_group(settings["seed"])
        rows = [
            (o.id, _seconds(o), o.topocentric_state.elements.right_ascension, o.topocentric_state.elements.declination)
            for o in sky.observations
        ]
        plain = sorted(map(sorted, small.form(rows, strategy)))
        began = time.perf_counter()
        turned = sorted(map(sorted, small.form(small.turned(rows, math.radians(settings["dec_deg"]) - 0.1), strategy)))
        seconds = time.perf_counter() - began
        differ = len({tuple(g) for g in plain} ^ {tuple(g) for g in turned})
        return differ, 0, len(rows), sum(len(g) for g in turned), seconds
    if kind == "geo_single_site":
        from support import geo_single_site as gs

        survey = gs.simulate(**settings)
        config = TrackletFormationConfig(strategy)
        began = time.perf_counter()
        report = Tracklet.get_formation_report(survey.observations, config=config)
        seconds = time.perf_counter() - began
        groups = [[o.id for o in t.observations] for t in report.tracklets]
        wrong = joins_apart(groups, survey.truth)
        placed = sum(len(g) for g in groups)
        return len(wrong), sum(len(w) >= 3 for w in wrong), len(survey.observations), placed, seconds
    from support import tracklet_motion_skies as motion

    sky = getattr(motion if kind in MOTION_FAMILIES else skies, kind)(**settings)
    tracklets, seconds = skies.formed(sky, strategy)
    verdict = skies.judge(sky, tracklets)
    wrong = verdict.wrong
    return len(wrong), sum(len(w) >= 3 for w in wrong), verdict.clean, verdict.placed, seconds


def _seconds(o):
    return (o.epoch.days - 58200) * 86400.0 + o.epoch.nanoseconds * 1e-9


def sweep(selected, large):
    """{family: {strategy: [wrong, wrong of three or more, clean, placed, seconds]}} summed over
    the family's skies."""
    sys.path.insert(0, str(TESTS))
    import norvane
    from norvane.enums import TrackletFormation

    norvane.set_thread_count(2)
    strategies = {"default": None, "cascade": TrackletFormation.regime_cascade()}
    out = {}
    for family, cases in families(large).items():
        if selected and family not in selected:
            continue
        out[family] = {}
        for label, strategy in strategies.items():
            total = [0, 0, 0, 0, 0.0]
            for kind, settings in cases:
                for i, value in enumerate(run_case(kind, settings, strategy)):
                    total[i] += value
            out[family][label] = total
    return out


def run_build(path, selected, large):
    """The sweep on the build at `path` (None: this interpreter's), in a fresh interpreter."""
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = os.pathsep.join([str(path), env.get("PYTHONPATH", "")])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    args = [sys.executable, __file__, "--worker", "--families", ",".join(selected)] + (["--large"] if large else [])
    done = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--beside", default=None, help="a directory holding another build's norvane package")
    parser.add_argument("--families", default="", help="comma-separated families (all when empty)")
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    selected = [f for f in args.families.split(",") if f]
    if args.worker:
        print(json.dumps(sweep(selected, args.large)))
        return
    builds = {"this": run_build(None, selected, args.large)}
    if args.beside:
        builds["beside"] = run_build(args.beside, selected, args.large)
    print("wrong: tracklets joining objects told apart (turned_sparse: tracklets differing from the unturned sky);")
    print("3+: of those, three detections or more; placed: clean detections in tracklets; s: formation seconds")
    header = f"{'family':18s} {'strategy':8s}" + "".join(f" | {b:>6s} wrong    3+ placed      s" for b in builds)
    print(header)
    for family in builds["this"]:
        for label in ("default", "cascade"):
            line = f"{family:18s} {label:8s}"
            for b in builds:
                wrong, three, clean, placed, seconds = builds[b][family][label]
                share = placed / clean if clean else 1.0
                line += f" | {'':6s} {wrong:5d} {three:5d} {share:6.3f} {seconds:6.2f}"
            print(line)


if __name__ == "__main__":
    main()
