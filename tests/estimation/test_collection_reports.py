"""Collection association reports at scale and under configured thresholds, each in a fresh
process: the thread count and the configuration are process-wide."""

import math
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

from support.processes import run_python

TESTS = str(Path(__file__).resolve().parents[1])


def test_reports_do_not_depend_on_the_thread_count():
    code = (
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport norvane\nnorvane.set_thread_count({{threads}})\n"
        "from support.collection_scenario import scenario, report_lines\n"
        "print('\\n'.join(report_lines(*scenario(30, 12, 900, seed=4))))\n"
    )
    outputs = {threads: run_python(code.format(threads=threads)).stdout for threads in (1, 8)}
    assert outputs[1] == outputs[8]
    lines = outputs[1].splitlines()
    # The scenario exercises every grade, competition for members and orphans.
    grades = Counter(line.split()[2] for line in lines if line.startswith("c"))
    assert set(grades) == {"0", "1", "2"}
    assert sum(len(line.split()) - 1 for line in lines if line.startswith("orphans")) > 20
    assert sum(len(line.split()) - 1 for line in lines if line.startswith("moving")) > 20


FIELDS = [
    "high_range",
    "medium_range",
    "low_range",
    "high_range_rate",
    "medium_range_rate",
    "low_range_rate",
    "high_angle_rate",
    "medium_angle_rate",
    "low_angle_rate",
    "high_fdoa",
    "medium_fdoa",
    "low_fdoa",
]
DEFAULTS = [5.0, 50.0, 500.0, 1e-4, 1e-3, 1e-2, 1e-8, 1e-7, 1e-6, 0.5, 5.0, 50.0]
TIGHT = [1.0, 2.0, 1000.0, 1e-5, 1e-4, 1e-3, 1e-8, 1e-7, 1e-6, 0.5, 5.0, 50.0]


def table(values, skip=()):
    return "[association]\n" + "".join(f"{k} = {v!r}\n" for k, v in zip(FIELDS, values) if k not in skip)


@pytest.mark.parametrize(
    ("config", "cutoffs"),
    [
        (None, DEFAULTS),
        (table(TIGHT) + "ignored_key = 3\n", TIGHT),
        # A table missing one key makes the configuration fail to parse: the built-in values hold.
        (table(TIGHT, skip=("low_fdoa",)), DEFAULTS),
        ("[gpu]\nsgp4_work_items = 1\n", DEFAULTS),
    ],
    ids=["no file", "full table", "incomplete table", "no association table"],
)
def test_configured_thresholds_decide_every_grade(tmp_path, config, cutoffs):
    path = tmp_path / "configs.toml"
    if config is not None:
        path.write_text(config)
    code = (
        f"import sys; sys.path.insert(0, {TESTS!r})\n"
        "from support.association_scenario import scenario\n"
        f"obs, constellation, expected = scenario(cutoffs={{'range': {tuple(cutoffs[:3])!r}, "
        f"'range_rate': {tuple(cutoffs[3:6])!r}}})\n"
        "found = {a.satellite_id: a.confidence for a in obs.get_associations(constellation)}\n"
        "want = {k: v[0] for k, v in expected.items() if v is not None}\n"
        "print(found == want, sorted((k, v.get_value()) for k, v in found.items()))\n"
    )
    out = run_python(code, env={"NORVANE_CONFIGS": str(path)}).stdout.strip()
    assert out.startswith("True"), out
    if cutoffs is TIGHT:
        # The tighter range and range-rate cutoffs change grades the built-in ones give, and the
        # wider low range cutoff admits the member 800 km away.
        assert "('far', 0)" in out and "('tle', 0)" in out


SITE = np.array([-2100.0, 4900.0, 3600.0, -0.36, -0.15, 0.0])
BASE = np.array([math.cos(0.1) * math.cos(0.2), math.cos(0.1) * math.sin(0.2), math.sin(0.1)])
SIDE = np.cross(BASE, [0.0, 0.0, 1.0]) / np.linalg.norm(np.cross(BASE, [0.0, 0.0, 1.0]))


def frame(offsets):
    """Observation ids and angles pointing 7000 km along the boresight, shifted sideways [km]."""
    angles = []
    for offset in offsets:
        u = 7000.0 * BASE + offset * SIDE
        u /= np.linalg.norm(u)
        angles.append((math.atan2(u[1], u[0]), math.asin(u[2])))
    return [f"o{i}" for i in range(len(offsets))], angles


def member(offset, along=7000.0):
    p = SITE[:3] + along * BASE + offset * SIDE
    return tuple(map(float, p)) + (0.0, 7.0, 1.0)


def both_reports(t, offsets, members, velocities=None):
    ids, angles = frame(offsets)
    names = [name for name, _ in members]
    states = [state for _, state in members]
    flags = velocities or [True] * len(members)
    return t.collection_reports_from_states(tuple(SITE), ids, angles, names, states, flags)


def test_states_table_gives_the_constellation_report(testing_module):
    t = testing_module
    # Targets 0, 60, 400 and 2500 km apart; members at High, Medium and Low offsets from them, some
    # within reach of two observations, and one behind the site.
    members = [(name, member(offset)) for name, offset in (("a", 1), ("b", 25), ("c", 63), ("d", 140), ("e", 430))]
    members += [("f", member(1800.0)), ("behind", member(0.0, along=-7000.0))]
    expected = ["o0>a:High", "o1>c:High", "o2>e:Medium", "orphan o3", "moving e"]
    from_states, from_members = both_reports(t, [0.0, 60.0, 400.0, 2500.0], members)
    assert from_states == from_members == expected
    # Without equal scores the table order does not matter.
    assert both_reports(t, [0.0, 60.0, 400.0, 2500.0], members[::-1])[0] == expected


def test_states_table_order_breaks_ties_and_unusable_entries_give_no_candidate(testing_module):
    t = testing_module
    twins = [("z", member(0.0)), ("a", member(0.0))]
    assert both_reports(t, [0.0], twins)[0] == ["o0>z:High"]
    # No velocity, no residual; an empty table orphans every observation.
    assert both_reports(t, [0.0], [("s", member(0.0))], velocities=[False])[0] == ["orphan o0"]
    assert both_reports(t, [0.0, 5.0], []) == (["orphan o0", "orphan o1"], ["orphan o0", "orphan o1"])


def test_states_table_matches_the_constellation_at_scale(testing_module):
    rng = np.random.default_rng(3)
    offsets = list(rng.uniform(-3000.0, 3000.0, 40))
    members = []
    for k in range(1500):
        if k % 40 == 0:
            members.append((f"m{k}", member(float(rng.choice(offsets) + rng.uniform(-150.0, 150.0)))))
        else:
            p = rng.normal(size=3)
            p = p / np.linalg.norm(p) * rng.uniform(6800.0, 42000.0)
            members.append((f"m{k}", tuple(map(float, p)) + (0.0, 7.0, 1.0)))
    from_states, from_members = both_reports(testing_module, offsets, members)
    assert from_states == from_members
    levels = Counter(line.split(":")[1] for line in from_states if ">" in line)
    assert set(levels) == {"High", "Medium", "Low"}
    assert any(line.startswith("orphan") for line in from_states)
