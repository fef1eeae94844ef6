"""Tracklet formation on crowded frames: a wide survey field keeps its objects whole under the
default strategy, and the indexed search of both strategies forms the tracklets the all-pairs
search formed on a table of ordinary skies (tests/data/tracklets/formation_digests.json, made by
make_formation_digests.py beside it)."""

import json
from pathlib import Path

import pytest

from support import cascade_skies as skies
from support import formation_skies

DIGESTS = json.loads(
    (Path(__file__).resolve().parents[1] / "data" / "tracklets" / "formation_digests.json").read_text()
)
LIMIT = 300.0  # the default duration limit of a tracklet [s]


def pieces(sky):
    """Tracklets the duration limit alone makes of the sky's objects seen three times or more."""
    frames = {}
    for o in sky.observations:
        frames.setdefault(sky.owner[o.id], []).append(sky.times[sky.frame[o.id]])
    return sum(int((max(t) - min(t)) // (LIMIT + 10.0)) + 1 for t in frames.values() if len(t) >= 3)


@pytest.mark.parametrize(("seed", "objects", "frames"), [(2, 300, 40), (5, 400, 30), (7, 600, 20)])
def test_a_wide_dense_field_keeps_its_objects_whole(seed, objects, frames):
    # Five objects a square degree over a field of 8-11 degrees, a tenth crossing it at 0.2-1
    # degree a second: a lone detection's line to a detection degrees away has a gate of
    # degrees, and some third detection fell in it nearer its centre, relative to the gate, than
    # the object's own next detection fell in its narrow one; each object broke into chance
    # triples (1,231-2,989 tracklets for 300-600 objects, most joining objects).
    sky = skies.dense_field(seed, objects=objects, frames=frames)
    tracklets, _ = skies.formed(sky)
    verdict = skies.judge(sky, tracklets)
    assert len(tracklets) <= 1.15 * pieces(sky)
    assert len(verdict.wrong) <= 0.12 * len(tracklets)
    assert verdict.share >= 0.98


@pytest.mark.parametrize("name", formation_skies.NAMES)
def test_the_indexed_search_forms_the_tracklets_of_the_full_search(name):
    assert formation_skies.fingerprint(name) == DIGESTS[name]


@pytest.mark.parametrize("strategy", ["default", "cascade"])
def test_ctrl_c_stops_formation_of_a_crowded_field(strategy):
    # Thirty frames of about 1,300 detections each, one bucket: the default split looked at the
    # stop flag once every few thousand frames and its first frame weighs every pair, so a stop
    # waited for the whole call; every stage must notice it within its frame.
    from support.interrupts import interrupt_child

    result = interrupt_child(
        f"""
        import time
        from support.interrupts import interrupted, interrupted_inside
        from support import cascade_skies as skies
        from norvane.enums import TrackletFormation

        sky = skies.dense_field(3, objects=1500, frames=30)
        strategy = TrackletFormation.regime_cascade() if {strategy!r} == "cascade" else None
        form = lambda: skies.formed(sky, strategy)
        # The first run also loads what formation reads; the second is timed.
        form()
        began = time.perf_counter()
        form()
        whole = time.perf_counter() - began
        # The interrupted call forms the sky twice, so a signal meant for the late stages still
        # lands inside formation when a busy machine made the timed run slower than this one; and
        # when the machine's load fell meanwhile, the signal is sent earlier until it lands inside.
        twice = lambda: (form(), form())
        early = interrupted(twice, 0.2 * whole)
        print(early, interrupted_inside(twice, [fraction * whole for fraction in (0.6, 0.4, 0.25)]))
        """
    )
    early, late = result.stdout.split()
    assert early != "None" and float(early) < 2.0
    assert late != "None" and float(late) < 2.0


def test_ctrl_c_stops_the_default_split_of_crowded_unrelated_frames():
    # Three frames of 20,000 unrelated detections in a 0.2 rad field: every detection of the
    # first frame is a lone segment that weighs hundreds of options, each against the next frame,
    # and one option can draw rings across much of the frame. The split looked at the flag once
    # every 64 such decisions (seconds apart); it now looks for each option and stops within tens
    # of milliseconds. The decisions fill most of the call, so the signal is timed from a first
    # run, and sent earlier when a machine whose load fell meanwhile outpaced it.
    from support.interrupts import interrupt_child

    result = interrupt_child(
        """
        import time
        from support.interrupts import interrupted_inside
        from support import cascade_skies as skies

        sky = skies.clutter(1, frames=3, per_frame=20000, field=0.2)
        form = lambda: skies.formed(sky)
        began = time.perf_counter()
        form()
        whole = time.perf_counter() - began
        print(*(interrupted_inside(form, [f * whole for f in fractions]) for fractions in ((0.4, 0.25), (0.7, 0.5))))
        """
    )
    waits = result.stdout.split()
    assert "None" not in waits
    assert max(float(w) for w in waits) < 1.0, waits
