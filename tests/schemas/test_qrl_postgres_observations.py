"""Observation tables handed over as data frames (`qrl_postgres_df_to_observations`): the Arrow
kinds a frame may carry, the checks on foreign memory, epochs, defaults and the row messages."""

import math
import random
import re
from decimal import Decimal

import numpy as np
import pytest

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import PerformancePriority, ReferenceFrame, TimeSystem
from norvane.schemas import qrl_postgres_df_to_observations

pa = pytest.importorskip("pyarrow")

# 2017-01-01T06:00:00Z, inside the fixture Earth-orientation tables.
EPOCH_MS = 1_483_250_400_000
WGS84_A = 6378.137
WGS84_F = 1.0 / 298.257223563


def columns(n=3, **changes):
    base = {
        "id": [f"obs-{i}" for i in range(n)],
        "epoch": pa.array([EPOCH_MS + 60_000 * i for i in range(n)], pa.timestamp("ms", tz="UTC")),
        "sensor_id": ["S1"] * n,
        "sensor_latitude": [0.5 + 0.01 * i for i in range(n)],
        "sensor_longitude": [-1.8] * n,
        "sensor_altitude": [1.5] * n,
        "right_ascension": [1.0] * n,
        "declination": [0.2] * n,
    }
    base.update(changes)
    return {k: v for k, v in base.items() if v is not None}


def table(n=3, **changes):
    return pa.table(columns(n, **changes))


def itrf_site(lat, lon, alt):
    e2 = WGS84_F * (2.0 - WGS84_F)
    n = WGS84_A / math.sqrt(1.0 - e2 * math.sin(lat) ** 2)
    return (
        (n + alt) * math.cos(lat) * math.cos(lon),
        (n + alt) * math.cos(lat) * math.sin(lon),
        (n * (1.0 - e2) + alt) * math.sin(lat),
    )


def test_rows_become_observations_with_the_sites_in_teme():
    observations = qrl_postgres_df_to_observations(
        table(4, qrl_id=["A", None, "B", "C"], range=[None, 42.5, None, 1.0])
    )
    assert [o.id for o in observations] == ["obs-0", "obs-1", "obs-2", "obs-3"]
    for i, o in enumerate(observations):
        lat, lon, alt = 0.5 + 0.01 * i, -1.8, 1.5
        epoch = o.topocentric_state.epoch
        assert (epoch.days, epoch.nanoseconds, epoch.time_system) == (
            57754,
            (6 * 3600 + 60 * i) * 10**9,
            TimeSystem.UTC,
        )
        origin = o.topocentric_state.origin_state
        assert origin.reference_frame == ReferenceFrame.TEME
        site = CartesianState(
            epoch, ReferenceFrame.ITRF, CartesianVector(*itrf_site(lat, lon, alt)), CartesianVector(0, 0, 0)
        )
        expected = site.to_reference_frame(ReferenceFrame.TEME, PerformancePriority.Balanced)
        assert tuple(origin.position) == pytest.approx(tuple(expected.position), abs=1e-9)
        assert tuple(origin.velocity) == pytest.approx(tuple(expected.velocity), abs=1e-12)
        assert o.sensor.id == "S1" and o.sensor.angular_noise == 8.726646259971648e-06
        assert o.light_time_correction and o.visual_magnitude is None and o.expected_satellite_id is None
    assert [o.observed_satellite_id for o in observations] == ["A", None, "B", "C"]
    assert observations[1].sensor.range_noise == 0.1 and observations[0].sensor.range_noise is None
    assert observations[1].topocentric_state.elements.range == 42.5


def test_defaults_follow_the_measured_elements():
    angles_null = table(
        1, right_ascension=pa.array([None], pa.float64()), declination=pa.array([None], pa.float64()), range=[42.5]
    )
    [o] = qrl_postgres_df_to_observations(angles_null)
    assert o.sensor.angular_noise is None and o.sensor.range_noise == 0.1
    assert o.topocentric_state.elements.right_ascension is None and o.topocentric_state.elements.range == 42.5
    [o] = qrl_postgres_df_to_observations(table(1, right_ascension=None, declination=[0.3]))
    assert o.sensor.angular_noise == 8.726646259971648e-06
    assert o.observed_satellite_id is None


DAY, NS = 57754, 21_600 * 10**9  # 2017-01-01T06:00:00Z

EPOCH_CASES = [
    ("ms", pa.array([EPOCH_MS], pa.timestamp("ms"))),
    ("us", pa.array([EPOCH_MS * 1000], pa.timestamp("us"))),
    ("ns zoned", pa.array([EPOCH_MS * 10**6], pa.timestamp("ns", tz="Asia/Tokyo"))),
    ("s zoned", pa.array([EPOCH_MS // 1000], pa.timestamp("s", tz="Etc/UTC"))),
    ("text +00:00", [" 2017-01-01T06:00:00+00:00 "]),
    ("text +0000", ["2017-01-01T06:00:00+0000"]),
    ("text +00", ["\t2017-01-01T06:00:00+00\u3000"]),
    ("text Z", ["2017-01-01T06:00:00Z"]),
    ("large text", pa.array(["2017-01-01T06:00:00Z"], pa.large_string())),
    ("view text", pa.array(["2017-01-01T06:00:00.000000000Z"], pa.string_view())),
    ("dictionary text", pa.array(["2017-01-01T06:00:00Z"]).dictionary_encode()),
]


@pytest.mark.parametrize("name, cells", EPOCH_CASES, ids=[c[0] for c in EPOCH_CASES])
def test_epoch_cells(name, cells):
    [o] = qrl_postgres_df_to_observations(table(1, epoch=cells))
    epoch = o.topocentric_state.epoch
    assert (epoch.days, epoch.nanoseconds, epoch.time_system) == (DAY, NS, TimeSystem.UTC)


@pytest.mark.parametrize(
    "cells, day",
    [
        (pa.array([1_700_000_000_000], pa.timestamp("ms")), 60262),
        (pa.array([1_700_000_000_000_000], pa.timestamp("us", tz="UTC")), 60262),
        (["2024-01-01T00:00:00+05:00"], None),
    ],
)
def test_epochs_outside_the_tables_reach_the_conversion_with_their_day(cells, day):
    """The fixture tables cover a few months, so these epochs fail the TEME conversion; its
    message names the day the reader produced (an offset other than UTC reaches the parser)."""
    with pytest.raises(ValueError) as raised:
        qrl_postgres_df_to_observations(table(1, epoch=cells))
    text = str(raised.value)
    if day is None:
        assert text.startswith("failed to parse QRL PostgreSQL row 0: "), text
    else:
        assert text.startswith("failed to build QRL PostgreSQL row 0: ") and f" {day}." in text, text


@pytest.mark.parametrize(
    "changes, message",
    [
        (
            {"epoch": pa.array([9_300_000_000_000_000], pa.timestamp("ms"))},
            "failed to parse QRL PostgreSQL row 0: epoch overflows nanosecond range",
        ),
        (
            {"epoch": pa.array([None], pa.timestamp("ms"))},
            "failed to parse QRL PostgreSQL row 0: epoch must not be null",
        ),
        (
            {"sensor_latitude": pa.array([None], pa.float64())},
            "failed to parse QRL PostgreSQL row 0: sensor_latitude must not be null",
        ),
        ({"sensor_latitude": ["north"]}, "failed to parse QRL PostgreSQL row 0: sensor_latitude must be numeric"),
        ({"id": pa.array([None], pa.string())}, "failed to parse QRL PostgreSQL row 0: id must not be null"),
        (
            {"visual_magnitude": ["bright"]},
            "failed to parse QRL PostgreSQL row 0: visual_magnitude must be numeric or null",
        ),
        ({"sensor_id": None}, "missing required QRL PostgreSQL column sensor_id"),
        ({"epoch": None, "sensor_altitude": None}, "missing required QRL PostgreSQL column epoch"),
        ({"id": pa.array([b"x"], pa.binary())}, "failed to read column id: unsupported column type binary"),
        ({"id": pa.array([[1]], pa.list_(pa.int64()))}, "failed to read column id: unsupported column type list"),
        (
            {"qrl_id": pa.array([b"12345678"], pa.binary(8))},
            "failed to read column qrl_id: unsupported column type fixed-size binary",
        ),
    ],
)
def test_failures_name_the_row_and_column(changes, message):
    frame = table(1, **changes)
    with pytest.raises(ValueError) as raised:
        qrl_postgres_df_to_observations(frame)
    assert str(raised.value).startswith(message), str(raised.value)


@pytest.mark.parametrize(
    ("changes", "row", "shown"),
    [
        ({"sensor_latitude": [0.5, math.inf, 0.52]}, 1, "sensor_latitude of observation 'obs-1' is not finite (inf)"),
        (
            {"sensor_longitude": ["-1.8", "-1.8", "NaN"]},
            2,
            "sensor_longitude of observation 'obs-2' is not finite (nan)",
        ),
        ({"sensor_altitude": [-math.inf, 1.5, 1.5]}, 0, "sensor_altitude of observation 'obs-0' is not finite (-inf)"),
        ({"right_ascension": [1.0, math.nan, 1.0]}, 1, "right_ascension of observation 'obs-1' is not finite (nan)"),
        ({"declination": ["0.2", "0.2", "Infinity"]}, 2, "declination of observation 'obs-2' is not finite (inf)"),
        ({"range": [42.0, math.nan, None]}, 1, "range of observation 'obs-1' is not finite (nan)"),
    ],
)
def test_non_finite_values_an_observation_needs_are_refused_naming_the_row(changes, row, shown):
    # An infinite sensor latitude (or PostgreSQL's 'NaN') gave an observer at [nan, nan, nan], and
    # a NaN right ascension a NaN angle, as success.
    with pytest.raises(ValueError, match=rf"^failed to parse QRL PostgreSQL row {row}: {re.escape(shown)}$"):
        qrl_postgres_df_to_observations(table(3, **changes))


NEIGHBOURHOOD = "is outside the Earth's neighbourhood of -12 to 1500000 km"


@pytest.mark.parametrize(
    ("changes", "row", "shown"),
    [
        ({"declination": [0.2, 1.6, 0.2]}, 1, "declination of observation 'obs-1' is outside -π/2 to π/2 rad (1.6)"),
        ({"declination": [-1.5707963268, 0.2, 0.2]}, 0,
         "declination of observation 'obs-0' is outside -π/2 to π/2 rad (-1.5707963268)"),
        ({"range": [42.0, None, -5.0]}, 2, "range of observation 'obs-2' is negative (-5)"),
        ({"sensor_latitude": [0.5, 7.0, 0.5]}, 1, "sensor_latitude of observation 'obs-1' is outside -π/2 to π/2 rad (7)"),
        ({"sensor_altitude": [1.5, 1.5, -7000.0]}, 2, f"sensor_altitude of observation 'obs-2' {NEIGHBOURHOOD} (-7000)"),
        ({"sensor_altitude": [1e12, 1.5, 1.5]}, 0, f"sensor_altitude of observation 'obs-0' {NEIGHBOURHOOD} (1000000000000)"),
    ],
)  # fmt: skip
def test_values_no_observation_can_have_are_refused_naming_the_row(changes, row, shown):
    # A latitude of 7 rad or a site 7,000 km underground gave an observer no sensor stands at,
    # and a range of -5 km a measurement of nothing, as success.
    with pytest.raises(ValueError, match=rf"^failed to parse QRL PostgreSQL row {row}: {re.escape(shown)}$"):
        qrl_postgres_df_to_observations(table(3, **changes))


def test_values_inside_their_domains_are_taken():
    [o, edge] = qrl_postgres_df_to_observations(
        table(2, sensor_latitude=[-math.pi / 2, math.pi / 2], right_ascension=[-20.0, 7.0], declination=[math.pi / 2, 0.0],
              range=[0.0, None], sensor_altitude=[-12.0, 1.5e6])
    )  # fmt: skip
    assert o.topocentric_state.elements.right_ascension == -20.0
    assert o.topocentric_state.elements.range == 0.0
    for observation in (o, edge):
        assert all(math.isfinite(c) for c in tuple(observation.topocentric_state.origin_state.position))


# A PostgreSQL REAL (a 32-bit float column) holds π/2 as the float nearest to it, which lies just
# beyond π/2; the float just past that one, and 1.6, are beyond any rounding of a pole.
POLE_F32 = float(np.float32(math.pi / 2))
PAST_POLE_F32 = float(np.nextafter(np.float32(math.pi / 2), np.float32(2.0)))
assert POLE_F32 == 1.5707963705062866 > math.pi / 2


def decimal_cells(precision, scale):
    """Cells of a PostgreSQL NUMERIC(precision, scale): each value rounded to `scale` places."""
    return lambda values: pa.array(
        [Decimal(v).quantize(Decimal(10) ** -scale) for v in values], pa.decimal128(precision, scale)
    )


def decimal_pole(scale):
    """The value a column of `scale` decimal places holds for π/2."""
    return float(Decimal(math.pi / 2).quantize(Decimal(10) ** -scale))


# Columns that hold π/2 as a value just beyond it, that value, and the column's next value beyond.
POLE_COLUMNS = [
    ("float32", lambda values: pa.array(values, pa.float32()), POLE_F32, PAST_POLE_F32),
    ("decimal 38,9", decimal_cells(38, 9), 1.570796327, 1.570796328),
    ("decimal 10,4", decimal_cells(10, 4), 1.5708, 1.5709),
]
assert [decimal_pole(9), decimal_pole(4)] == [1.570796327, 1.5708]


def frame_of(library, columns_):
    if library == "polars":
        return pytest.importorskip("polars").from_arrow(pa.table(columns_))
    if library == "pyarrow dictionary":
        columns_ = {k: v.dictionary_encode() if isinstance(v, pa.Array) else v for k, v in columns_.items()}
    if library == "pyarrow chunks":
        columns_ = {
            k: pa.chunked_array([v[:0], v[:1], v[1:]]) if isinstance(v, pa.Array) else v for k, v in columns_.items()
        }
    return pa.table(columns_)


@pytest.mark.parametrize("library", ["pyarrow", "polars", "pyarrow dictionary", "pyarrow chunks"])
@pytest.mark.parametrize("kind, cells_of, stored, past", POLE_COLUMNS, ids=[c[0] for c in POLE_COLUMNS])
@pytest.mark.parametrize("name", ["declination", "sensor_latitude"])
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_a_pole_held_in_a_narrow_column_is_taken_as_stored(library, kind, cells_of, stored, past, name, sign):
    """±π/2 in a 32-bit float column reads back as ±1.5707963705062866, in a NUMERIC(38, 9) as
    ±1.570796327 and in a NUMERIC(10, 4) as ±1.5708: the whole call failed on it ("... is outside
    -π/2 to π/2 rad (1.5707963705062866)"). It is taken unchanged; the column's next value beyond,
    1.6, the same value in a 64-bit or a text column, and a column too coarse to hold the pole
    closer than 1.6, stay refused."""
    pole = sign * stored
    [o, at_pole] = qrl_postgres_df_to_observations(
        frame_of(library, columns(2, **{name: cells_of([0.25, sign * math.pi / 2])}))
    )
    assert o.topocentric_state.elements.declination == (0.25 if name == "declination" else 0.2)
    if name == "declination":
        assert at_pole.topocentric_state.elements.declination == pole
    else:
        epoch = at_pole.topocentric_state.epoch
        site = CartesianState(
            epoch, ReferenceFrame.ITRF, CartesianVector(*itrf_site(pole, -1.8, 1.5)), CartesianVector(0, 0, 0)
        )
        expected = site.to_reference_frame(ReferenceFrame.TEME, PerformancePriority.Balanced)
        # The site of the stored latitude, not of π/2 itself (0.28 m away in a 32-bit column).
        assert tuple(at_pole.topocentric_state.origin_state.position) == pytest.approx(
            tuple(expected.position), abs=1e-6
        )
    for cells, shown in [
        (cells_of([0.25, sign * past]), repr(sign * past)),
        (cells_of([0.25, sign * 1.6]), repr(float(np.float32(sign * 1.6)) if kind == "float32" else sign * 1.6)),
        (pa.array([0.25, pole], pa.float64()), repr(pole)),
        (pa.array(["0.25", repr(pole)]), repr(pole)),
        (decimal_cells(5, 1)([0.25, sign * math.pi / 2]), repr(sign * 1.6)),
        (decimal_cells(5, 0)([0, sign * math.pi / 2]), "-2" if sign < 0 else "2"),
    ]:
        message = f"{name} of observation 'obs-1' is outside -π/2 to π/2 rad ({shown})"
        with pytest.raises(ValueError, match=rf"^failed to parse QRL PostgreSQL row 1: {re.escape(message)}$"):
            qrl_postgres_df_to_observations(frame_of(library, columns(2, **{name: cells})))


def test_the_failing_row_is_reported_after_good_rows():
    magnitudes = ["12.5", "1", "nan", "bright", "3"]
    with pytest.raises(
        ValueError, match=r"^failed to parse QRL PostgreSQL row 3: visual_magnitude must be numeric or null$"
    ):
        qrl_postgres_df_to_observations(table(5, visual_magnitude=magnitudes))
    good = qrl_postgres_df_to_observations(table(3, visual_magnitude=["12.5", "+1", "-inf"]))
    assert [o.visual_magnitude for o in good] == [12.5, 1.0, -math.inf]


def test_no_rows():
    empty = table(0)
    assert qrl_postgres_df_to_observations(empty) == []
    with pytest.raises(ValueError, match="^missing required QRL PostgreSQL column sensor_id$"):
        qrl_postgres_df_to_observations(empty.drop_columns(["sensor_id"]))


LAT = 0.5


NUMBER_KINDS = [
    ("int8", pa.array([0], pa.int8()), 0.0),
    ("int16", pa.array([-3], pa.int16()), -3.0),
    ("int32", pa.array([1], pa.int32()), 1.0),
    ("int64", pa.array([-2], pa.int64()), -2.0),
    ("uint8", pa.array([1], pa.uint8()), 1.0),
    ("uint16", pa.array([1], pa.uint16()), 1.0),
    ("uint32", pa.array([1], pa.uint32()), 1.0),
    ("uint64", pa.array([1], pa.uint64()), 1.0),
    ("float32", pa.array([0.25], pa.float32()), 0.25),
    ("float64", pa.array([LAT], pa.float64()), LAT),
    ("bool", pa.array([True], pa.bool_()), 1.0),
    ("decimal 38,2", pa.array([Decimal("0.50")], pa.decimal128(38, 2)), 0.5),
    ("decimal 38,9", pa.array([Decimal("-0.123456789")], pa.decimal128(38, 9)), -0.123456789),
    ("decimal 10,-2", pa.array([Decimal("12300")], pa.decimal128(10, -2)), 12300.0),
    ("text", ["0.5"], 0.5),
    ("text exponent", ["5e-1"], 0.5),
    ("large text", pa.array(["-1"], pa.large_string()), -1.0),
    ("view text", pa.array(["0.123456789012345678"], pa.string_view()), 0.123456789012345678),
    ("dictionary", pa.array(["0.5"]).dictionary_encode(), 0.5),
    ("date", pa.array([1], pa.date32()), 1.0),
    ("duration", pa.array([7], pa.duration("s")), 7.0),
    ("time", pa.array([9], pa.time32("s")), 9.0),
]


@pytest.mark.parametrize("name, cells, expected", NUMBER_KINDS, ids=[k[0] for k in NUMBER_KINDS])
def test_number_cells_of_every_kind(name, cells, expected):
    [o] = qrl_postgres_df_to_observations(table(1, visual_magnitude=cells))
    assert o.visual_magnitude == expected


def test_decimals_read_as_their_nearest_double():
    texts = ["0.10", "1234567.123456789", "-0.000000001", "9999999999999.99"]
    for scale in (2, 9):
        cells = pa.array(
            [__import__("decimal").Decimal(t).quantize(__import__("decimal").Decimal(10) ** -scale) for t in texts],
            pa.decimal128(38, scale),
        )
        observations = qrl_postgres_df_to_observations(table(4, visual_magnitude=cells))
        assert [o.visual_magnitude for o in observations] == [float(str(c)) for c in cells.to_pylist()]


def test_text_cells_of_other_kinds():
    frame = table(
        3,
        id=pa.array([42, -7, 0], pa.int64()),
        provider_id=pa.array([123, None, 5], pa.uint32()),
        qrl_id=pa.array([b"\x01" * 16, None, bytes(range(16))], pa.uuid()),
        sensor_id=pa.array(["S1", "S2", "S1"]).dictionary_encode(),
    )
    observations = qrl_postgres_df_to_observations(frame)
    assert [o.id for o in observations] == ["42", "-7", "0"]
    assert [o.expected_satellite_id for o in observations] == ["123", None, "5"]
    assert [o.observed_satellite_id for o in observations] == [
        "01010101-0101-0101-0101-010101010101",
        None,
        "00010203-0405-0607-0809-0a0b0c0d0e0f",
    ]
    assert [o.sensor.id for o in observations] == ["S1", "S2", "S1"]


def test_chunks_slices_and_streams_give_the_same_rows():
    n = 7
    base = table(n, visual_magnitude=[float(i) for i in range(n)])
    expected = [(o.id, o.visual_magnitude, o.sensor.id) for o in qrl_postgres_df_to_observations(base)]
    # Columns chunked differently from one another.
    rechunked = {}
    for k, name in enumerate(base.column_names):
        column = base.column(name).combine_chunks()
        cut = (k % 3) + 1
        rechunked[name] = pa.chunked_array([column.slice(0, cut), column.slice(cut, 2), column.slice(cut + 2)])
    got = [(o.id, o.visual_magnitude, o.sensor.id) for o in qrl_postgres_df_to_observations(pa.table(rechunked))]
    assert got == expected
    # A sliced table: the record batches carry a parent offset.
    sliced = qrl_postgres_df_to_observations(base.slice(2, 4))
    assert [(o.id, o.visual_magnitude, o.sensor.id) for o in sliced] == expected[2:6]
    # A record batch reader is a plain stream.
    reader = pa.RecordBatchReader.from_batches(base.schema, base.to_batches(max_chunksize=3))
    got = [(o.id, o.visual_magnitude, o.sensor.id) for o in qrl_postgres_df_to_observations(reader)]
    assert got == expected


def test_null_counts_zero_and_unknown():
    bits = pa.py_buffer(bytes([0b101]))
    values = pa.py_buffer(np.array([1.5, 99.0, 2.5], dtype=np.float64).tobytes())
    unknown = pa.Array.from_buffers(pa.float64(), 3, [bits, values], null_count=-1)
    none = pa.Array.from_buffers(pa.float64(), 3, [None, values], null_count=0)
    observations = qrl_postgres_df_to_observations(table(3, visual_magnitude=unknown, radar_cross_section=none))
    assert [o.visual_magnitude for o in observations] == [1.5, None, 2.5]
    assert [o.radar_cross_section for o in observations] == [1.5, 99.0, 2.5]


def test_repeated_and_foreign_objects():
    frame = table(1)
    doubled = pa.Table.from_arrays([frame.column("id"), *frame.columns], names=["id", *frame.column_names])
    with pytest.raises(ValueError, match="^failed to read column id: the name is repeated"):
        qrl_postgres_df_to_observations(doubled)
    # A repeated column the call does not read is ignored.
    extra = pa.Table.from_arrays([*frame.columns, pa.array([1]), pa.array([2])], names=[*frame.column_names, "x", "x"])
    assert len(qrl_postgres_df_to_observations(extra)) == 1
    for bad in (5, None, {"id": [1]}, [frame]):
        with pytest.raises(TypeError, match="argument 'dataframe'"):
            qrl_postgres_df_to_observations(bad)
    with pytest.raises(TypeError, match="dataframe"):
        qrl_postgres_df_to_observations()


def utf8_column(offsets, data, n, validity=None, large=False):
    dtype = np.int64 if large else np.int32
    return pa.Array.from_buffers(
        pa.large_string() if large else pa.string(),
        n,
        [validity, pa.py_buffer(np.array(offsets, dtype=dtype).tobytes()), pa.py_buffer(data)],
    )


def string_view_column(views, buffers):
    packed = b"".join(views)
    return pa.Array.from_buffers(
        pa.string_view(), len(views), [None, pa.py_buffer(packed), *[pa.py_buffer(b) for b in buffers]]
    )


def view(length, prefix=b"", index=0, offset=0, inline=b""):
    if length <= 12:
        return np.int32(length).tobytes() + inline.ljust(12, b"\0")
    return (
        np.int32(length).tobytes() + prefix[:4].ljust(4, b"\0") + np.int32(index).tobytes() + np.int32(offset).tobytes()
    )


MALFORMED = [
    ("decreasing offsets", lambda: utf8_column([0, 3, 1], b"abcd", 2), "string offsets decrease"),
    ("invalid UTF-8", lambda: utf8_column([0, 2], b"\xff\xfe", 1), "invalid UTF-8"),
    ("overlong UTF-8", lambda: utf8_column([0, 2], b"\xc0\xaf", 1), "invalid UTF-8"),
    ("surrogate in UTF-8", lambda: utf8_column([0, 3], b"\xed\xa0\x80", 1, large=True), "invalid UTF-8"),
    ("view beyond its buffer", lambda: string_view_column([view(20, b"abcd", 0, 10)], [b"a" * 25]), "reaches beyond"),
    (
        "view names a missing buffer",
        lambda: string_view_column([view(20, b"abcd", 3, 0)], [b"a" * 25]),
        "names data buffer 3",
    ),
    (
        "negative view length",
        lambda: string_view_column([np.int32(-5).tobytes() + b"\0" * 12], []),
        "negative view length",
    ),
    (
        "dictionary index out of range",
        lambda: pa.DictionaryArray.from_arrays(pa.array([0, 5], pa.int32()), pa.array(["S1"]), safe=False),
        "dictionary index 5 out of range for 1 values",
    ),
    (
        "negative dictionary index",
        lambda: pa.DictionaryArray.from_arrays(pa.array([-1], pa.int8()), pa.array(["S1"]), safe=False),
        "dictionary index -1 out of range",
    ),
]


@pytest.mark.parametrize("name, make, reason", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_columns_fail_cleanly(name, make, reason):
    column = make()
    frame = pa.table({**columns(len(column)), "sensor_id": column})
    with pytest.raises(ValueError) as raised:
        qrl_postgres_df_to_observations(frame)
    text = str(raised.value)
    assert text.startswith("failed to read column sensor_id: ") and reason in text, text


class Stream:
    """A frame that only offers the stream interface, over a capsule the test controls."""

    def __init__(self, source):
        self.source = source

    def __arrow_c_stream__(self, requested_schema=None):
        return self.source.__arrow_c_stream__()


def test_a_stream_of_plain_values_is_not_a_table():
    with pytest.raises(ValueError, match="record batches"):
        qrl_postgres_df_to_observations(Stream(pa.chunked_array([pa.array([1, 2])])))
    assert len(qrl_postgres_df_to_observations(Stream(table(2)))) == 2


def test_fuzzed_string_columns_end_cleanly():
    """Random offsets, bytes and validity for a text column: a clean error or observations, never
    a read outside the buffers (run under scripts/asan.sh to see the reads)."""
    rng = random.Random(5304)
    for _ in range(300):
        n = rng.randint(1, 4)
        data = bytes(
            rng.randrange(256) if rng.random() < 0.2 else rng.choice(b"S12") for _ in range(rng.randint(0, 12))
        )
        offsets = sorted(rng.randint(0, len(data)) for _ in range(n + 1))
        if rng.random() < 0.3:
            offsets[rng.randrange(n + 1)] = rng.randint(-3, len(data))
            offsets = [o for o in offsets]
            # keep the offsets inside the data so that a missed check would still read valid memory
            offsets = [min(max(o, -3), len(data)) for o in offsets]
        validity = pa.py_buffer(bytes([rng.randrange(256)])) if rng.random() < 0.5 else None
        try:
            column = utf8_column(offsets, data, n, validity=validity, large=rng.random() < 0.5)
            frame = pa.table({**columns(n), "sensor_id": column})
        except pa.ArrowInvalid:
            continue  # pyarrow refused to build it
        try:
            observations = qrl_postgres_df_to_observations(frame)
        except ValueError:
            continue
        assert len(observations) == n


def test_fuzzed_number_columns_end_cleanly_with_possible_observations():
    """Random numbers, non-finite, huge and out-of-domain ones, in every number column, held as 64-
    or 32-bit floats or as decimals: a clean error naming the field, or observations that are
    places and directions (a pole of a 32-bit or decimal column as that column stores it)."""
    rng = random.Random(5305)
    odd = [math.nan, math.inf, -math.inf, 1e308, -1e308, -5.0, 1.6, -1.6, 7.0, -7000.0, 1e12, 0.0, -0.0, 5e-324]
    odd += [math.pi / 2, -math.pi / 2, math.nextafter(math.pi / 2, 2.0), POLE_F32, -PAST_POLE_F32]
    odd += [1.570796328, -1.5709, 1.571, 1.5707963268, -1.57079633]
    names = ["right_ascension", "declination", "range", "sensor_latitude", "sensor_longitude", "sensor_altitude"]
    refused = taken = 0
    for _ in range(500):
        n = rng.randint(1, 4)
        changes = {}
        pole = math.pi / 2  # as the declination column holds it
        for name in rng.sample(names, rng.randint(1, 3)):
            changes[name] = [rng.choice(odd) if rng.random() < 0.5 else rng.uniform(-2.0, 2.0) for _ in range(n)]
            held = rng.random()
            if held < 0.3:
                with np.errstate(over="ignore"):
                    changes[name] = pa.array(np.array(changes[name], np.float32))
                if name == "declination":
                    pole = POLE_F32
            elif held < 0.6 and all(abs(v) < 1e15 for v in changes[name]):
                scale = rng.choice([0, 1, 3, 4, 8, 9, 10, 12])
                changes[name] = decimal_cells(38, scale)(changes[name])
                if name == "declination" and scale >= 2:
                    pole = max(pole, decimal_pole(scale))
        try:
            observations = qrl_postgres_df_to_observations(table(n, **changes))
        except ValueError as e:
            assert re.match(r"^failed to (parse|build) QRL PostgreSQL row \d+: ", str(e)), str(e)
            refused += 1
            continue
        taken += 1
        for o in observations:
            assert all(math.isfinite(c) for c in tuple(o.topocentric_state.origin_state.position))
            elements = o.topocentric_state.elements
            assert elements.declination is None or abs(elements.declination) <= pole
            assert elements.range is None or elements.range >= 0.0
            assert math.isfinite(elements.right_ascension)
    assert refused > 50 and taken > 20


def test_polars_frames_read_like_arrow_tables():
    pl = pytest.importorskip("polars")
    frame = table(
        5,
        visual_magnitude=pa.array([Decimal("1.25"), None, Decimal(3), Decimal(4), Decimal(5)], pa.decimal128(38, 2)),
        qrl_id=["a", "b", None, "c", "d"],
    )
    expected = qrl_postgres_df_to_observations(frame)
    got = qrl_postgres_df_to_observations(pl.from_arrow(frame))
    key = lambda o: (
        o.id,
        o.visual_magnitude,
        o.observed_satellite_id,
        o.sensor.id,
        tuple(o.topocentric_state.origin_state.position),
    )  # noqa: E731
    assert [key(o) for o in got] == [key(o) for o in expected]


def test_an_all_null_column_of_a_polars_frame_reads_as_nulls():
    """A query's "null as qrl_id" arrives in polars as the null type, exported with one (validity)
    buffer; before, the frame was refused ("expected 0 buffers, got 1")."""
    pl = pytest.importorskip("polars")
    frame = pl.from_arrow(table(4)).with_columns(pl.lit(None).alias("qrl_id"))
    assert frame.schema["qrl_id"] == pl.Null
    got = qrl_postgres_df_to_observations(frame)
    expected = qrl_postgres_df_to_observations(table(4))
    assert [o.id for o in got] == [o.id for o in expected]
    assert [o.observed_satellite_id for o in got] == [None] * 4
    assert [tuple(o.topocentric_state.origin_state.position) for o in got] == [
        tuple(o.topocentric_state.origin_state.position) for o in expected
    ]
    # A null column of a plain Arrow table (no buffers at all) reads the same way.
    got = qrl_postgres_df_to_observations(table(4).append_column("qrl_id", pa.nulls(4)))
    assert [o.observed_satellite_id for o in got] == [None] * 4


THREADED = """
import hashlib, sys
import numpy as np
import pyarrow as pa
import norvane
from norvane.schemas import qrl_postgres_df_to_observations
norvane.set_thread_count({threads})
n = 20000
rng = np.random.default_rng(1)
table = pa.table({{
    "id": [f"o{{i}}" for i in range(n)],
    "epoch": pa.array(1_483_250_400_000 + np.arange(n) * 1000, pa.timestamp("ms")),
    "sensor_id": ["S"] * n,
    "sensor_latitude": rng.uniform(-1, 1, n),
    "sensor_longitude": rng.uniform(-3, 3, n),
    "sensor_altitude": rng.uniform(0, 2, n),
    "visual_magnitude": pa.array([None if i % 7 == 0 else float(i) for i in range(n)], pa.float64()),
}})
digest = hashlib.sha256()
for o in qrl_postgres_df_to_observations(table):
    digest.update(repr((o.id, o.visual_magnitude, tuple(o.topocentric_state.origin_state.position))).encode())
bad = table.set_column(6, "visual_magnitude", pa.array(["x" if i in (5000, 15000) else "1" for i in range(n)]))
try:
    qrl_postgres_df_to_observations(bad)
except ValueError as error:
    print(error)
print(digest.hexdigest())
"""


def test_rows_come_back_in_row_order_for_any_thread_count():
    from support.processes import run_python

    one = run_python(THREADED.format(threads=1)).stdout.splitlines()
    eight = run_python(THREADED.format(threads=8)).stdout.splitlines()
    assert one[1] == eight[1]
    # With one thread the first failing row is reported; with more, one of the failing rows.
    assert one[0] == "failed to parse QRL PostgreSQL row 5000: visual_magnitude must be numeric or null"
    assert eight[0] in {one[0], one[0].replace("5000", "15000")}


def test_ctrl_c_stops_a_long_conversion():
    from support.interrupts import interrupt_child

    out = interrupt_child(
        """
        import numpy as np
        import pyarrow as pa
        import norvane
        from norvane.schemas import qrl_postgres_df_to_observations
        from support.interrupts import interrupted
        norvane.set_thread_count(1)
        n = 700_000  # about a second and 1.4 GB
        table = pa.table({
            "id": pa.array(np.arange(n).astype(str)),
            "epoch": pa.array(1_483_250_400_000 + np.arange(n), pa.timestamp("ms")),
            "sensor_id": pa.array(["S"] * n),
            "sensor_latitude": np.zeros(n),
            "sensor_longitude": np.zeros(n),
            "sensor_altitude": np.zeros(n),
        })
        convert = lambda: qrl_postgres_df_to_observations(table)
        # While the columns are copied under the lock, then while the rows are converted.
        print(interrupted(convert, 0.02), interrupted(convert, 0.3))
        """,
        timeout=300,
    )
    latencies = out.stdout.split()[-2:]
    # Both stages answer within milliseconds on an idle machine (the copy, the row conversion and
    # the collection of a million results all look for the signal every few thousand rows).
    assert "None" not in latencies and max(map(float, latencies)) < 2.0, out.stdout
