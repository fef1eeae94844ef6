"""norvane.data reference-table classes, read from the fixture tables in a fresh process."""

import json
import math
import os
import random
import shutil
import subprocess
import sys
import textwrap

import pytest

from norvane.data import Finals1980, Finals1980Fields, NorVaneData, SpaceWeather

EOP_DIR = os.path.join(os.path.dirname(os.path.dirname(__file__)), "data", "eop")


def run(code, data_dir=EOP_DIR):
    environment = dict(os.environ)
    environment.pop("NORVANE_DATA_DIR", None)
    environment["NORVANE_ASSET_DIRECTORY"] = data_dir
    environment["PYTHONPATH"] = os.pathsep.join(sys.path)
    prelude = (
        "import json, math\n"
        "from norvane.data import NorVaneData\n"
        "from norvane.enums import TimeSystem\n"
        "from norvane.time import ModifiedJulianDate\n"
        "def error(call):\n"
        "    try:\n"
        "        call()\n"
        "    except ValueError as e:\n"
        "        return str(e)\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_registry_and_accessors():
    assert NorVaneData.finals1980 is NorVaneData.finals1980
    assert repr(NorVaneData.finals1980) == "Finals1980(<IERS IAU 1980 EOP table>)"
    assert repr(NorVaneData.finals2000) == "Finals2000(<IERS IAU 2000A EOP table>)"
    assert repr(NorVaneData.space_weather) == "SpaceWeather(<Celestrak space-weather table>)"
    for cls in (Finals1980, Finals1980Fields, SpaceWeather, NorVaneData):
        with pytest.raises(TypeError, match="cannot create"):
            cls()
    with pytest.raises(TypeError, match="epoch"):
        NorVaneData.finals2000.at(epoch=60000.0)
    assert NorVaneData.finals2000.at.__text_signature__ == "($self, epoch)"


def test_finals_lookups():
    out = run("""
        f80, f00 = NorVaneData.finals1980, NorVaneData.finals2000
        day = ModifiedJulianDate(57700, 0, TimeSystem.UTC)
        row = f80.at(day)
        tai = ModifiedJulianDate(57700, 36_000_000_000, TimeSystem.TAI)
        print(json.dumps({
            "row": [row.ut1_utc, row.ut1_utc_error, row.polar_x, row.polar_x_error, row.polar_y, row.polar_y_error,
                    row.delta_psi, row.delta_psi_error, row.delta_epsilon, row.delta_epsilon_error],
            "repr": repr(row),
            "same_instant": repr(f00.at(tai)) == repr(f00.at(day)) and f00.at(tai).dx == f00.at(day).dx,
            "half": f00.at(ModifiedJulianDate(57700, 43_200_000_000_000, TimeSystem.UTC)).ut1_utc,
            "errors": [error(lambda: f00.at(ModifiedJulianDate(57690, 43_200_000_000_000, TimeSystem.UTC))),
                       error(lambda: f80.at(ModifiedJulianDate(30000, 0, TimeSystem.TAI)))],
            "near_the_end": [error(lambda: f(ModifiedJulianDate(day, ns, TimeSystem.UTC)))
                             for f in (f80.at, f00.at)
                             for day, ns in ((57808, 64_800_000_000_000), (57809, 0), (57809, 21_600_000_000_000),
                                             (57810, 0), (57810, 1), (57811, 0))],
        }))
    """)
    # The stored row of 2016-11-08 in finals.1980 (Bulletin A columns), errors included.
    arcsec = 4.84813681109536e-6
    assert out["row"] == pytest.approx(
        [
            -0.3332698,
            0.0000094,
            0.176436 * arcsec,
            0.000020,
            0.278334 * arcsec,
            0.000011,
            -101.969 * 0.001 * arcsec,
            0.300,
            -11.102 * 0.001 * arcsec,
            0.017,
        ],
        rel=1e-12,
        abs=0,
    )
    assert out["repr"] == "Finals1980Fields(ut1_utc=-0.3332698 s, polar_x=0.000001 rad, polar_y=0.000001 rad)"
    assert out["same_instant"]
    assert -0.3350 < out["half"] < -0.3332
    assert out["errors"] == [
        # Between two rows a lookup needs the day before and the two after: the table's first and last
        # days serve their midnights only.
        "Stale or limited finals data cannot support 57690.5. MJD must be between 57691 and 57809.",
        "Stale or limited leap seconds data cannot support 30000. Minimum MJD is 37300.",
    ]
    # The last day but one serves its midnight and nothing after it; the last day its midnight only.
    # Every refusal quotes bounds that leave its instant out.
    served, late = None, "Stale or limited finals data cannot support {}. MJD must be between {} and {}."
    assert out["near_the_end"] == 2 * [
        served,
        served,
        late.format("57809.25", 57691, 57809),
        served,
        late.format("57810", 57691, 57809),  # a nanosecond past midnight, beyond a double of days
        late.format("57811", 57690, 57810),
    ]


def test_space_weather_lookups():
    out = run("""
        sw = NorVaneData.space_weather
        first = sw.at(ModifiedJulianDate(57754, 0, TimeSystem.UTC))
        mid = sw.at(ModifiedJulianDate(57754, 43_200_000_000_000, TimeSystem.UTC))
        second = sw.at(ModifiedJulianDate(57755, 0, TimeSystem.UTC))
        print(json.dumps({
            "first": [first.ap_avg, first.ap1, first.ap8, first.f107, first.f107a, first.kp_sum],
            "mid": mid.f107, "ends": [first.f107, second.f107],
            "hours": [first.ap_for_utc_hour(h) for h in (23.999, -0.5, 48.0, float("nan"), 3.0)],
            "repr": repr(first),
            "errors": [error(lambda: sw.at(ModifiedJulianDate(57767, 43_200_000_000_000, TimeSystem.UTC)))],
        }))
    """)
    assert out["first"] == [10.0, 18.0, 2.0, 77.0, 78.0, 146.0]
    assert out["mid"] == pytest.approx(sum(out["ends"]) / 2)
    assert out["hours"] == [2.0, 2.0, 18.0, 18.0, 5.0]
    assert out["repr"] == "SpaceWeatherFields(f107=77.0 SFU, ap_avg=10.0, kp_sum=146.0)"
    assert out["errors"] == [
        "Stale or limited space weather data cannot support 57767.5. MJD must be between 57754 and 57767."
    ]


def test_missing_table_is_retried_once_provided(tmp_path):
    """A failed load caches nothing: the same process succeeds after the file appears."""
    out = run(
        f"""
        import shutil
        f00 = NorVaneData.finals2000
        day = ModifiedJulianDate(57700, 0, TimeSystem.UTC)
        before = error(lambda: f00.at(day))
        shutil.copy({os.path.join(EOP_DIR, "finals.2000")!r}, {str(tmp_path)!r})
        shutil.copy({os.path.join(EOP_DIR, "tai-utc.dat")!r}, {str(tmp_path)!r})
        print(json.dumps([before, f00.at(day).ut1_utc]))
    """,
        data_dir=str(tmp_path),
    )
    assert out[0] == (
        f"Data file finals.2000 is not available at {tmp_path}/finals.2000: No such file or directory "
        "(os error 2). Run norvane.data.load_data_files() first or configure "
        "NORVANE_ASSET_DIRECTORY/NORVANE_DATA_DIR."
    )
    assert out[1] == -0.3332698


def test_unreadable_files_are_unavailable(tmp_path):
    """Invalid UTF-8 and a malformed-only space-weather file fail the load with their texts."""
    rows = open(os.path.join(EOP_DIR, "finals.2000"), "rb").read()
    (tmp_path / "finals.2000").write_bytes(rows[:400] + b"\xff" + rows[400:])
    shutil.copy(os.path.join(EOP_DIR, "tai-utc.dat"), tmp_path)
    (tmp_path / "space-weather.csv").write_text("DATE,...\n2017-01-01,1,2\n")
    out = run(
        """
        day = ModifiedJulianDate(57754, 0, TimeSystem.UTC)
        print(json.dumps([error(lambda: NorVaneData.finals2000.at(day)),
                          error(lambda: NorVaneData.space_weather.at(day))]))
    """,
        data_dir=str(tmp_path),
    )
    assert out == [
        f"Data file finals.2000 is not available at {tmp_path}/finals.2000: stream did not contain valid UTF-8. "
        "Run norvane.data.load_data_files() first or configure NORVANE_ASSET_DIRECTORY/NORVANE_DATA_DIR.",
        f"Unable to parse {tmp_path}/space-weather.csv line 2: 2017-01-01,1,2",
    ]


@pytest.mark.parametrize("accessor, file_name", [("finals1980", "finals.1980"), ("finals2000", "finals.2000")])
def test_integral_days_return_the_file_rows_exactly(accessor, file_name):
    """At every whole UTC day the record holds the file's own numbers, UT1-UTC in seconds included."""
    lines = [line for line in open(os.path.join(EOP_DIR, file_name)).read().splitlines() if len(line) >= 134]
    days = [int(line[7:12]) for line in lines]
    out = run(f"""
        table = NorVaneData.{accessor}
        rows = [table.at(ModifiedJulianDate(day, 0, TimeSystem.UTC)) for day in {days!r}]
        print(json.dumps([[r.ut1_utc, r.ut1_utc_error, r.polar_x_error, r.polar_y_error] for r in rows]))
    """)
    expected = [[float(line[58:68]), float(line[68:78]), float(line[27:36]), float(line[46:55])] for line in lines]
    assert out == expected


LOGGED_CHILD = """
import json, logging
from norvane.data import NorVaneData
from norvane.enums import TimeSystem
from norvane.time import ModifiedJulianDate
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])
logging.getLogger("norvane").addHandler(Keep())
logging.getLogger("norvane").setLevel(logging.DEBUG)
def outcome(call):
    try:
        return call()
    except ValueError as e:
        return str(e)
result = outcome(lambda: ModifiedJulianDate(58484, 0, TimeSystem.UTC).to_system(TimeSystem.TAI).nanoseconds)
print(json.dumps({"result": result, "records": records}))
"""


def run_logged(data_dir):
    environment = dict(os.environ, NORVANE_ASSET_DIRECTORY=str(data_dir), PYTHONPATH=os.pathsep.join(sys.path))
    environment.pop("NORVANE_DATA_DIR", None)
    out = subprocess.run(
        [sys.executable, "-c", LOGGED_CHILD], env=environment, capture_output=True, text=True, timeout=120, check=False
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_damaged_leap_second_lines_are_skipped_with_a_warning_each(tmp_path):
    # A last line cut short loses the 2017 leap second, and "nan" would read as 0 s: both lines
    # are skipped (the table still loads) and each is named in a warning.
    lines = open(os.path.join(EOP_DIR, "tai-utc.dat")).read().splitlines()
    assert lines[40].startswith(" 2017 JAN  1") and lines[39].startswith(" 2015 JUL  1")
    lines[39] = lines[39].replace("TAI-UTC=  36.0      ", "TAI-UTC=  nan       ")
    lines[40] = lines[40][:55]
    path = tmp_path / "tai-utc.dat"
    path.write_text("\n".join(lines))
    out = run_logged(tmp_path)
    # 2019-01-01 UTC: the table now ends with 2012's 35 s.
    assert out["result"] == 35_000_000_000
    warnings = [r for r in out["records"] if r[1] == "WARNING"]
    assert warnings == [
        [
            "norvane.eop.leap_seconds",
            "WARNING",
            f"skipped unreadable line 40 of {path}: Unable to parse leap second float TAI-UTC {lines[39][37:49]} "
            f"in line {lines[39]}",
        ],
        [
            "norvane.eop.leap_seconds",
            "WARNING",
            f"skipped unreadable line 41 of {path}: Unable to parse leap second float MJD0  in line {lines[40]}",
        ],
    ]


JUL_2015 = " 2015 JUL  1 =JD 2457204.5  TAI-UTC=  36.0       S + (MJD - 41317.) X 0.0      S"
JAN_2017 = " 2017 JAN  1 =JD 2457754.5  TAI-UTC=  37.0       S + (MJD - 41317.) X 0.0      S"


@pytest.mark.parametrize(
    "edit, named_line, reason",
    [
        # A lost line leaves a two-second step at the next one.
        (lambda lines: [line for line in lines if line != JUL_2015], JAN_2017, "37.0 (a step of 2 s where every step"),
        # A second, different value for a date already listed.
        (
            lambda lines: lines + [JAN_2017.replace("37.0", "38.0")],
            JAN_2017.replace("37.0", "38.0"),
            "38.0 (a second TAI-UTC for the same date)",
        ),
    ],
)
def test_a_leap_second_table_that_lost_or_doubled_a_line_is_refused(tmp_path, edit, named_line, reason):
    lines = open(os.path.join(EOP_DIR, "tai-utc.dat")).read().splitlines()
    assert JUL_2015 in lines and JAN_2017 in lines
    (tmp_path / "tai-utc.dat").write_text("\n".join(edit(lines)) + "\n")
    out = run_logged(tmp_path)
    assert out["result"].startswith(f"Unable to parse leap second float TAI-UTC {reason}")
    assert out["result"].endswith(f"in line {named_line}")


@pytest.mark.parametrize("seed", range(8))
def test_damaged_leap_second_tables_load_or_end_in_a_clean_error(tmp_path, seed):
    from support.fuzz import mutate

    rng = random.Random(seed)
    text = open(os.path.join(EOP_DIR, "tai-utc.dat")).read()
    damaged = mutate(rng, text, ["TAI-UTC=", " S + (MJD - ", ") X ", "=JD ", "\n", " 2017 JAN  1"])
    (tmp_path / "tai-utc.dat").write_text(damaged)
    result = run_logged(tmp_path)["result"]
    assert isinstance(result, int) or result.startswith(
        ("Unable to parse leap second float", "Leap seconds data not loaded", "Stale or limited leap seconds data")
    ), result


@pytest.mark.parametrize("name", ["datadir", "launch_truth", "eop"])
def test_the_fixture_leap_second_tables_are_consistent(name):
    environment = dict(os.environ, NORVANE_ASSET_DIRECTORY=os.path.join(os.path.dirname(EOP_DIR), name))
    environment["PYTHONPATH"] = os.pathsep.join(sys.path)
    environment.pop("NORVANE_DATA_DIR", None)
    out = subprocess.run(
        [sys.executable, "-c", LOGGED_CHILD], env=environment, capture_output=True, text=True, timeout=120, check=False
    )
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["result"] == 37_000_000_000


@pytest.mark.parametrize(
    "name, call",
    [
        ("tai-utc.dat", "ModifiedJulianDate(58484, 0, TimeSystem.UTC).to_system(TimeSystem.TAI)"),
        ("finals.2000", "NorVaneData.finals2000.at(ModifiedJulianDate(57700, 0, TimeSystem.UTC))"),
    ],
)
def test_table_file_above_the_size_limit_is_refused_unread(tmp_path, name, call):
    for other in os.listdir(EOP_DIR):
        shutil.copy(os.path.join(EOP_DIR, other), tmp_path / other)
    # A sparse gigabyte: reading it would take gigabytes of memory and quote a 1 GB line.
    os.truncate(tmp_path / name, 1 << 30)
    out = run(f"print(json.dumps(error(lambda: {call})))", data_dir=str(tmp_path))
    assert out == (
        f"Data file {name} is not available at {tmp_path / name}: file is 1073741824 bytes, above the "
        "67108864-byte limit for reference tables. Run norvane.data.load_data_files() first or configure "
        "NORVANE_ASSET_DIRECTORY/NORVANE_DATA_DIR."
    )


DATADIR = os.path.join(os.path.dirname(os.path.dirname(__file__)), "data", "datadir")


def damaged_row(line, begin, end, text):
    return line[:begin] + text + line[end:]


# (file, byte range of the field, what replaces it, the field the load names, its text there).
# Each value parses as a number, so only a bound on what the quantity can be refuses it.
DAMAGED_FINALS = [
    # A field replaced by 400 nines pushes every later column along: UT1-UTC reads 1e10 s.
    ("finals.2000", (18, 27), "9" * 400, "UT1-UTC", "9999999999", "1 s"),
    ("finals.2000", (58, 68), "  1.500000", "UT1-UTC", "1.500000", "1 s"),
    ("finals.2000", (18, 27), " 12.00000", "Polar X", "12.00000", "10 arcseconds"),
    ("finals.2000", (116, 125), "    1e300", "dY", "1e300", "1000 milliarcseconds"),
    ("finals.1980", (97, 106), "    1e300", "Delta Psi", "1e300", "1000 milliarcseconds"),
    ("finals.1980", (37, 46), "-11.00000", "Polar Y", "-11.00000", "10 arcseconds"),
    ("finals.1980", (27, 36), " 99.00000", "Polar X error", "99.00000", "10 arcseconds"),
]


@pytest.mark.parametrize("file_name, columns, text, field, written, limit", DAMAGED_FINALS)
def test_finals_rows_no_earth_could_have_are_refused_by_name(tmp_path, file_name, columns, text, field, written, limit):
    shutil.copytree(DATADIR, tmp_path, dirs_exist_ok=True)
    path = tmp_path / file_name
    lines = path.read_text().split("\n")
    row = next(k for k, line in enumerate(lines) if line[7:15] == "58825.00")
    lines[row] = damaged_row(lines[row], *columns, text)
    path.write_text("\n".join(lines))
    accessor = "finals2000" if file_name == "finals.2000" else "finals1980"
    out = run(
        f"""
        from norvane.bodies import Sun, Moon
        from norvane.elements import CartesianState, CartesianVector
        from norvane.enums import PerformancePriority, ReferenceFrame
        days = [ModifiedJulianDate(58824, 43200 * 10**9, TimeSystem.UTC), ModifiedJulianDate(58700, 0, TimeSystem.UTC)]
        lookups = [error(lambda: NorVaneData.{accessor}.at(day)) for day in days]
        results = []
        for day in days:
            state = CartesianState(day, ReferenceFrame.GCRS, CartesianVector(7000.0, 100.0, 50.0), CartesianVector(0.1, 7.5, 1.0))
            for target in (ReferenceFrame.ITRF, ReferenceFrame.TEME, ReferenceFrame.PEF):
                try:
                    converted = state.to_reference_frame(target, PerformancePriority.Precision)
                    results.append(["state", [converted.position.x, converted.position.y, converted.position.z]])
                except ValueError as e:
                    results.append(["state", str(e)])
            for name, body in (("Sun", Sun), ("Moon", Moon)):
                try:
                    p = body.get_position_at_epoch(day, PerformancePriority.Precision)
                    results.append([name, None if p is None else [p.x, p.y, p.z]])
                except ValueError as e:
                    results.append([name, str(e)])
        print(json.dumps([lookups, results]))
        """,
        data_dir=str(tmp_path),
    )
    lookups, results = out
    expected = (
        f"Unable to parse finals float {field} {written} ({file_name} line {row + 1}: no Earth orientation reaches "
        f"{limit} in magnitude) in line "
    )
    # Every day of the table is refused, not only the damaged one: the file is not loaded.
    assert all(expected in text for text in lookups), lookups
    # No conversion or body position passes off a value: each is refused, absent, or where the
    # body or the satellite is (a rotation keeps the 7000.9 km radius).
    radius = {"state": (7000.8, 7001.0), "Sun": (1.47e8, 1.53e8), "Moon": (3.5e5, 4.1e5)}
    for name, result in results:
        if result is None or isinstance(result, str):
            continue
        low, high = radius[name]
        assert low < math.hypot(*result) < high, (name, result)
    assert any(isinstance(r, str) and file_name in r for _, r in results), results
