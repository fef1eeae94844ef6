"""Element-set tables handed over as data frames (`qrl_postgres_elset_df_to_constellation`):
grouping, names, purging, the log summary and the ephemerides against python-sgp4."""

import logging

import numpy as np
import pytest
from sgp4.api import WGS72, Satrec

import norvane
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.schemas import qrl_postgres_elset_df_to_constellation
from norvane.time import ModifiedJulianDate, TimeSpan
from support.sgp4_cases import ISS, SETS, oracle, put, with_checksum

pa = pytest.importorskip("pyarrow")

LOGGER = "norvane.bindings.schemas.qrl_postgres"
START = ModifiedJulianDate(57753, 43_200 * 10**9, TimeSystem.UTC)  # 2016-12-31T12:00:00Z
END = ModifiedJulianDate(57754, 0, TimeSystem.UTC)
STEP = TimeSpan.from_seconds(60.0)
# A second object: the ISS set with another catalogue number and mean anomaly.
OTHER = (
    with_checksum(put(ISS[0], 3, "11111")),
    with_checksum(put(put(ISS[1], 3, "11111"), 44, "100.0000")),
)
BROKEN_LINE_2 = ISS[1][:20] + "x" + ISS[1][21:]


def frame(rows, name=True):
    data = {
        "qrl_id": [r[0] for r in rows],
        "elset_line_1": [r[1] for r in rows],
        "elset_line_2": [r[2] for r in rows],
    }
    if name:
        data["name"] = pa.array([r[3] if len(r) > 3 else None for r in rows], pa.string())
    return pa.table(data)


def build(rows, purge_on_fail=False, start=START, end=END, **kwargs):
    return qrl_postgres_elset_df_to_constellation(frame(rows, **kwargs), start, end, STEP, purge_on_fail)


def test_members_fly_their_element_sets_on_the_grid():
    c = build([("A", *ISS, "station"), ("B", *OTHER)])
    assert c.keys() == ["A", "B"]
    assert c.ephemeris_cache_start == START and c.ephemeris_cache_end == END
    for key, lines in (("A", ISS), ("B", OTHER)):
        member = c[key]
        assert member.id == key
        positions = np.array(member.ephemeris_positions).reshape(-1, 3)
        epochs = member.ephemeris_epochs
        assert len(epochs) == 721 and epochs[0] == START and epochs[-1] == END
        sat = oracle(*lines)
        for epoch, position in zip(epochs[::37], positions[::37]):
            fraction = epoch.nanoseconds / 86_400e9
            error, r, _ = sat.sgp4(2400000.5 + epoch.days, fraction)
            assert error == 0
            assert np.max(np.abs(position - np.array(r))) < 1e-5  # measured 2e-6 km
    assert c["A"].name == "station" and c["B"].name is None


def test_verification_sets_as_one_table():
    """Near-earth rows of the verification file as one table, each over its own first day."""
    chosen = [s for s in SETS if s[0][2:7] in ("00005", "06251", "28057")]
    for line1, line2, _ in chosen:
        parsed = Satrec.twoline2rv(line1, line2, WGS72)
        days = int(parsed.jdsatepoch - 2400000.5)
        start = ModifiedJulianDate(days, 0, TimeSystem.UTC)
        end = ModifiedJulianDate(days + 1, 0, TimeSystem.UTC)
        c = qrl_postgres_elset_df_to_constellation(frame([("X", line1, line2)]), start, end, STEP)
        positions = np.array(c["X"].ephemeris_positions).reshape(-1, 3)
        sat = oracle(line1, line2)
        for k in range(0, 1441, 97):
            error, r, _ = sat.sgp4(2400000.5 + days, k * 60.0 / 86400.0)
            assert error == 0 and np.max(np.abs(positions[k] - np.array(r))) < 1e-5


def test_the_first_row_names_the_group():
    c = build([("A", *ISS, None), ("A", *ISS, "X"), ("A", *ISS, "Y"), ("B", *OTHER, "X"), ("B", *OTHER, "Y")])
    assert c["A"].name is None and c["B"].name == "X"
    assert build([("A", *ISS)], name=False)["A"].name is None


def test_empty_table_and_summary_lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    c = build([])
    assert len(c) == 0 and c.ephemeris_cache_start == START
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "qrl_postgres elset constellation: 0/0 satellites built"
    ]
    caplog.clear()
    build([("A", *ISS), ("B", *OTHER)])
    infos = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert infos == [(logging.INFO, "qrl_postgres elset constellation: 2/2 satellites built")]


def test_unparsable_sets():
    rows = [("A", *ISS), ("B", *OTHER), ("C", *ISS), ("A", *ISS), ("B", OTHER[0], BROKEN_LINE_2), ("B", *OTHER)]
    with pytest.raises(ValueError, match=r"^failed to parse element set for qrl_id B \(row 4\): .+"):
        build(rows)


def test_purging_drops_the_whole_identifier(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    rows = [("A", *ISS), ("B", *OTHER), ("C", *ISS), ("B", OTHER[0], BROKEN_LINE_2), ("B", *OTHER)]
    c = build(rows, purge_on_fail=True)
    assert c.keys() == ["A", "C"]
    logged = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert logged == [(logging.WARNING, "qrl_postgres elset constellation: 2/3 satellites built, 1 dropped")]


def test_a_satellite_that_cannot_be_built(caplog):
    decaying = next(s for s in SETS if s[0][2:7] == "28872")
    parsed = Satrec.twoline2rv(decaying[0], decaying[1], WGS72)
    days = int(parsed.jdsatepoch - 2400000.5)
    start = ModifiedJulianDate(days, 0, TimeSystem.UTC)
    end = ModifiedJulianDate(days + 2, 0, TimeSystem.UTC)
    near = next(s for s in SETS if s[0][2:7] == "00005")
    rows = [("ok", near[0], near[1]), ("D\nfake line", decaying[0], decaying[1])]
    with pytest.raises(ValueError, match=r"^failed to build ephemeris for qrl_id D\nfake line: .+"):
        build(rows, start=start, end=end)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    previous = norvane.get_native_log_level()
    norvane.set_native_log_level("debug")
    try:
        c = build(rows, purge_on_fail=True, start=start, end=end)
    finally:
        norvane.set_native_log_level(previous)
    assert c.keys() == ["ok"]
    logged = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert logged[0][0] == logging.DEBUG
    # The identifier's control characters are escaped in the log line.
    assert logged[0][1].startswith("qrl_postgres_elset_df_to_constellation: dropping qrl_id D\\nfake line: ")
    assert logged[1] == (logging.WARNING, "qrl_postgres elset constellation: 1/2 satellites built, 1 dropped")


@pytest.mark.parametrize("purge", [False, True])
def test_null_and_missing_columns(purge):
    table = pa.table(
        {"qrl_id": pa.array(["A", None], pa.string()), "elset_line_1": [ISS[0]] * 2, "elset_line_2": [ISS[1]] * 2}
    )
    with pytest.raises(ValueError, match="^qrl_id must not be null$"):
        qrl_postgres_elset_df_to_constellation(table, START, END, STEP, purge)
    with pytest.raises(ValueError, match="^missing required QRL PostgreSQL column elset_line_2$"):
        qrl_postgres_elset_df_to_constellation(table.drop_columns(["elset_line_2"]), START, END, STEP, purge)


def test_identifiers_are_exact_texts_and_integers_are_decimal():
    table = pa.table(
        {"qrl_id": ["0123", "123"], "elset_line_1": [ISS[0], OTHER[0]], "elset_line_2": [ISS[1], OTHER[1]]}
    )
    assert qrl_postgres_elset_df_to_constellation(table, START, END, STEP).keys() == ["0123", "123"]
    numbered = table.set_column(0, "qrl_id", pa.array([123, 7], pa.int64()))
    assert qrl_postgres_elset_df_to_constellation(numbered, START, END, STEP).keys() == ["123", "7"]


def test_frames_and_window_bounds():
    teme = build([("A", *ISS)])["A"]
    j2000 = qrl_postgres_elset_df_to_constellation(
        frame([("A", *ISS)]), START, END, STEP, reference_frame=ReferenceFrame.J2000
    )["A"]
    assert teme.ephemeris_positions != j2000.ephemeris_positions
    # A mistyped end two centuries away asks for a hundred million states a satellite: refused
    # with the bound's text before anything is propagated.
    with pytest.raises(ValueError, match="exceeds the limit"):
        build([("A", *ISS)], end=ModifiedJulianDate(130000, 0, TimeSystem.UTC), purge_on_fail=True)
    with pytest.raises(TypeError, match="argument 'step'"):
        qrl_postgres_elset_df_to_constellation(frame([]), START, END, 60.0)


def test_polars_frames():
    pl = pytest.importorskip("polars")
    rows = [("A", *ISS, "station"), ("B", *OTHER)]
    c = qrl_postgres_elset_df_to_constellation(pl.from_arrow(frame(rows)), START, END, STEP)
    expected = build(rows)
    assert c.keys() == expected.keys()
    assert c["A"].ephemeris_positions == expected["A"].ephemeris_positions and c["A"].name == "station"
