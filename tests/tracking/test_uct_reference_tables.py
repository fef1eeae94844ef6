"""A UCT run whose orbit fits lack a reference table: three withheld geostationary objects among
eight (`support.geo_tasking`) with the other five as the catalogue, in a fresh process on a copy
of the full data directory with tables taken out. The run still answers with a report, but the
report counts the candidates each missing file cost and the log names the file once."""

import json
import os
import re
import shutil

import pytest

from support.paths import DATA, TESTS
from support.processes import run_python

WITHHELD = (5, 6, 7)

SCRIPT = """
import json, logging, sys
sys.path.insert(0, {tests!r})
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.levelno, record.getMessage()))
logging.getLogger("norvane.estimation.uct").addHandler(Keep())
from norvane.enums import UCTRefinementMethod
from norvane.estimation import UCTCandidateGenerator
from support import geo_tasking

tasking = geo_tasking.simulate()
withheld = {withheld!r}
catalogue = tasking.catalogue([k for k in range(8) if k not in withheld])
generator = UCTCandidateGenerator().with_a_priori_satellites(catalogue)
generator = generator.with_refinement(getattr(UCTRefinementMethod, {method!r}))
report = generator.generate(tasking.observations)
print(json.dumps({{
    "found": sorted({{tasking.truth[c.associated_observation_ids[0]] for c in report.candidates}}),
    "pure": all(len({{tasking.truth[i] for i in c.associated_observation_ids}}) == 1 for c in report.candidates),
    "unassociated": [tasking.truth[i] for i in report.unassociated_observation_ids],
    "withheld_observations": sum(1 for k in tasking.truth.values() if k in withheld),
    "failures": report.diagnostics.refinement_failure_counts,
    "warnings": [m for level, m in records if level >= logging.WARNING],
}}))
"""


def run(directory, method="BLS"):
    env = {
        "NORVANE_ASSET_DIRECTORY": str(directory),
        "NORVANE_DATA_AUTO_UPDATE": "0",
        "NORVANE_DATA_URL_BASE": "http://127.0.0.1:9/v1",
    }
    result = run_python(SCRIPT.format(tests=TESTS, withheld=WITHHELD, method=method), env=env, timeout=300)
    return json.loads(result.stdout.strip().splitlines()[-1])


def directory_without(tmp_path, removed):
    directory = tmp_path / "data"
    shutil.copytree(os.path.join(DATA, "datadir"), directory)
    for name in removed:
        (directory / name).unlink()
    return directory


# (files taken out, refinement method, the file the fits fail on): the force model flies the Sun
# before the Moon, the propagation's Earth orientation reads the IAU 1980 series, and a filter
# starts from a batch fit.
MISSING = {
    "Sun and Moon tables": (("sun.441", "moon.441"), "BLS", "sun.441"),
    "Sun and Moon tables, unscented filter": (("sun.441", "moon.441"), "UKF", "sun.441"),
    "Moon table": (("moon.441",), "BLS", "moon.441"),
    "Earth-orientation series": (("finals.1980",), "BLS", "finals.1980"),
}


@pytest.mark.parametrize("case", list(MISSING))
def test_candidates_a_missing_table_fails_are_counted_and_the_file_named_once(tmp_path, case):
    # Before, the run returned no candidate and every uncatalogued observation unassociated, as
    # though the sky held nothing, and logged nothing above info.
    removed, method, cause = MISSING[case]
    directory = directory_without(tmp_path, removed)
    out = run(directory, method)
    assert out["found"] == []
    assert sorted(set(out["unassociated"])) == list(WITHHELD)
    assert len(out["unassociated"]) == out["withheld_observations"]
    assert out["failures"] == {cause: len(WITHHELD)}
    [warning] = out["warnings"]
    assert warning.startswith(f"The reference file {cause} failed {len(WITHHELD)} candidates: ")
    assert str(directory / cause) in warning


def test_with_every_table_each_withheld_object_is_found_and_nothing_is_warned(tmp_path):
    out = run(directory_without(tmp_path, ()))
    assert out["found"] == list(WITHHELD) and out["pure"]
    assert out["unassociated"] == []
    assert out["failures"] == {}
    assert out["warnings"] == []


def test_candidates_tables_that_end_too_early_fail_are_counted_under_the_table(tmp_path):
    # Earth-orientation tables whose last row is the day after the run's first (MJD 58601): a lookup
    # between rows needs two rows after it, so no instant of the run past midnight is served. Before,
    # these spans were counted as "fit failed", nothing was logged above info, and the refusal
    # quoted the table's first and last rows, between which its epoch lay.
    directory = directory_without(tmp_path, ())
    for name in ("finals.1980", "finals.2000"):
        path = directory / name
        rows = [line for line in path.read_text().splitlines(keepends=True) if int(line[7:12]) <= 58601]
        path.write_text("".join(rows))
    out = run(directory)
    assert out["found"] == []
    assert len(out["unassociated"]) == out["withheld_observations"]
    assert out["failures"] == {"finals.1980": len(WITHHELD)}
    [warning] = out["warnings"]
    assert warning.startswith(f"The reference file finals.1980 failed {len(WITHHELD)} candidates: "), warning
    quoted = re.findall(r"cannot support (\S+)\. MJD must be between (\d+) and (\d+)\.", warning)
    assert quoted, warning
    for mjd, first, last in quoted:
        assert not int(first) <= float(mjd) <= int(last), warning
