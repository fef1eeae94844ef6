"""Collection association reports at scale and under configured thresholds, each in a fresh
process: the thread count and the configuration are process-wide."""

from collections import Counter
from pathlib import Path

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
