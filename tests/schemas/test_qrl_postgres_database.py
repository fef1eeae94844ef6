"""Both data-frame ingestions on the frames a real PostgreSQL server hands out: tables in native
column types filled by psycopg with bound parameters, read back through polars (psycopg) and through
the ADBC driver, whose Arrow kinds differ (large strings or strings, `Etc/UTC` or `UTC` zones,
decimal128 or numeric text, refused or canonical UUIDs) but must give the same observations and
constellations."""

import copy
import datetime as dt
import math
import uuid
from decimal import Decimal

import numpy as np
import pytest

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import PerformancePriority, ReferenceFrame, TimeSystem
from norvane.schemas import qrl_postgres_df_to_observations, qrl_postgres_elset_df_to_constellation
from norvane.time import ModifiedJulianDate, TimeSpan
from support.sgp4_cases import ISS, oracle, put, with_checksum

pgserver = pytest.importorskip("pgserver")
psycopg = pytest.importorskip("psycopg")
pl = pytest.importorskip("polars")
adbc = pytest.importorskip("adbc_driver_postgresql.dbapi")
pyproj = pytest.importorskip("pyproj")

# 2017-01-01T06:00:00Z in microseconds since 1970, inside the fixture Earth-orientation tables.
EPOCH_US = 1_483_250_400_000_000
UNIX_MJD = 40587
ROWS = 6
# The ISS set under another catalogue number and mean anomaly.
OTHER = (
    with_checksum(put(ISS[0], 3, "11111")),
    with_checksum(put(put(ISS[1], 3, "11111"), 44, "100.0000")),
)
OBSERVATION_COLUMNS = (
    "id, epoch, right_ascension, declination, range, visual_magnitude, radar_cross_section, sensor_id, qrl_id, "
    "sensor_latitude, sensor_longitude, sensor_altitude"
)


def row(i):
    """Row i in Python values; `declination` and `sensor_altitude` go into `real` columns, so they
    are exact in single precision (a client may widen a real through its shortest text)."""
    return {
        "id": f"obs-{i}",
        "epoch_us": EPOCH_US + i * 61_000_123,
        "right_ascension": 1.0 + 0.1 * i,
        "declination": 0.25 + 0.125 * i,
        "range": Decimal(f"{1234 + i}.567890123"),
        "visual_magnitude": Decimal(f"{12 + i}.50"),
        "radar_cross_section": 7 + i,
        "sensor_id": "S1" if i % 2 else "S2",
        "qrl_id": None if i == 2 else f"Q{i}",
        "provider_id": uuid.UUID(int=0x1234_5678_9ABC_DEF0 * (i + 1)),
        "sensor_latitude": Decimal(f"0.5{i}3598775"),
        "sensor_longitude": -1.8 + 0.01 * i,
        "sensor_altitude": 1.5 + 0.25 * i,
    }


def when(epoch_us):
    return dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc) + dt.timedelta(microseconds=epoch_us)


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    """One server for this module, in its own temporary folder, removed at teardown."""
    server = pgserver.get_server(tmp_path_factory.mktemp("postgres"), cleanup_mode="delete")
    uri = server.get_uri()
    try:
        with psycopg.connect(uri, autocommit=True) as connection:
            connection.execute(
                "CREATE TABLE observations (id text, epoch timestamptz, epoch_naive timestamp, "
                "right_ascension double precision, declination real, range numeric(38, 9), "
                "visual_magnitude numeric(38, 2), radar_cross_section bigint, sensor_id text, qrl_id text, "
                "provider_id uuid, sensor_latitude numeric(38, 9), sensor_longitude double precision, "
                "sensor_altitude real, flagged boolean)"
            )
            for i in range(ROWS):
                r = row(i)
                stamp = when(r["epoch_us"])
                connection.execute(
                    "INSERT INTO observations VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s)",
                    (r["id"], stamp, stamp.replace(tzinfo=None), r["right_ascension"], r["declination"], r["range"],
                     r["visual_magnitude"], r["radar_cross_section"], r["sensor_id"], r["qrl_id"], r["provider_id"],
                     r["sensor_latitude"], r["sensor_longitude"], r["sensor_altitude"], i % 2 == 0),
                )  # fmt: skip
            connection.execute("CREATE TABLE elsets (qrl_id text, elset_line_1 text, elset_line_2 text, name text)")
            for qrl_id, (line_1, line_2), name in elset_rows():
                connection.execute("INSERT INTO elsets VALUES (%s, %s, %s, %s)", (qrl_id, line_1, line_2, name))
        yield uri
    finally:
        server.cleanup()


def elset_rows():
    """Two objects, one with two rows; the first row of an identifier names its group."""
    return [("other", OTHER, None), ("iss", ISS, "station"), ("other", OTHER, "ignored")]


def polars_frame(uri, query):
    with psycopg.connect(uri) as connection:
        return pl.read_database(query, connection)


def adbc_table(uri, query):
    with adbc.connect(uri) as connection, connection.cursor() as cursor:
        cursor.execute(query)
        return cursor.fetch_arrow_table()


def both(uri, query):
    return {"polars": polars_frame(uri, query), "adbc": adbc_table(uri, query)}


def observation_key(o):
    e = o.topocentric_state.epoch
    t = o.topocentric_state.elements
    return (o.id, e.days, e.nanoseconds, e.time_system, t.right_ascension, t.declination, t.range,
            o.visual_magnitude, o.radar_cross_section, o.sensor.id, o.observed_satellite_id, o.expected_satellite_id,
            tuple(o.topocentric_state.origin_state.position), tuple(o.topocentric_state.origin_state.velocity))  # fmt: skip


def test_the_arrow_kinds_of_the_two_clients(database):
    frames = both(database, f"SELECT {OBSERVATION_COLUMNS}, provider_id FROM observations")
    polars_schema = frames["polars"].to_arrow().schema
    adbc_schema = frames["adbc"].schema
    assert str(polars_schema.field("epoch").type) == "timestamp[us, tz=Etc/UTC]"
    assert str(adbc_schema.field("epoch").type) == "timestamp[us, tz=UTC]"
    assert str(polars_schema.field("range").type) == "decimal128(38, 9)"
    assert str(polars_schema.field("visual_magnitude").type) == "decimal128(38, 2)"
    assert adbc_schema.field("range").type.storage_type == "string"  # numeric as its text
    assert str(polars_schema.field("provider_id").type) == "fixed_size_binary[8]"
    assert adbc_schema.field("provider_id").type.extension_name == "arrow.uuid"


@pytest.mark.parametrize("epoch_column", ["epoch", "epoch_naive"])
def test_both_clients_give_the_same_observations_at_the_independent_sites(database, epoch_column):
    from astropy import units as u
    from astropy.coordinates import ITRS, TEME, CartesianRepresentation
    from astropy.time import Time
    from astropy.utils import iers

    iers.conf.auto_download = False
    columns = OBSERVATION_COLUMNS.replace("epoch,", f"{epoch_column} AS epoch,")
    query = f"SELECT {columns} FROM observations ORDER BY id"
    frames = both(database, query)
    before = {name: copy.deepcopy(frame) for name, frame in frames.items()}
    got = {name: qrl_postgres_df_to_observations(frame) for name, frame in frames.items()}
    assert frames["polars"].equals(before["polars"]) and frames["adbc"].equals(before["adbc"])
    assert [observation_key(o) for o in got["polars"]] == [observation_key(o) for o in got["adbc"]]
    geodetic = pyproj.Transformer.from_crs("EPSG:4979", "EPSG:4978", always_xy=True)
    for i, o in enumerate(got["adbc"]):
        r = row(i)
        days, nanoseconds = divmod(r["epoch_us"] * 1000, 86_400 * 10**9)
        epoch = o.topocentric_state.epoch
        assert (epoch.days, epoch.nanoseconds, epoch.time_system) == (UNIX_MJD + days, nanoseconds, TimeSystem.UTC)
        t = o.topocentric_state.elements
        assert (t.right_ascension, t.declination, t.range) == (r["right_ascension"], r["declination"],
                                                               float(r["range"]))  # fmt: skip
        assert (o.visual_magnitude, o.radar_cross_section) == (float(r["visual_magnitude"]), r["radar_cross_section"])
        assert (o.sensor.id, o.observed_satellite_id, o.expected_satellite_id) == (r["sensor_id"], r["qrl_id"], None)
        lat, lon, alt = float(r["sensor_latitude"]), r["sensor_longitude"], r["sensor_altitude"]
        site = np.array(geodetic.transform(math.degrees(lon), math.degrees(lat), alt * 1000.0)) / 1000.0
        itrf = CartesianState(epoch, ReferenceFrame.ITRF, CartesianVector(*site), CartesianVector(0, 0, 0))
        teme = itrf.to_reference_frame(ReferenceFrame.TEME, PerformancePriority.Balanced)
        origin = o.topocentric_state.origin_state
        assert np.abs(np.array(tuple(origin.position)) - np.array(tuple(teme.position))).max() < 1e-9
        t_astropy = Time(UNIX_MJD + days + nanoseconds / 86_400e9, format="mjd", scale="utc")
        astropy_teme = ITRS(CartesianRepresentation(*site, unit=u.km), obstime=t_astropy).transform_to(
            TEME(obstime=t_astropy)
        )  # fmt: skip
        assert np.abs(np.array(tuple(origin.position)) - astropy_teme.cartesian.xyz.to_value(u.km)).max() < 1e-3


def test_uuid_columns(database):
    query = f"SELECT {OBSERVATION_COLUMNS.replace('qrl_id', 'provider_id AS qrl_id')} FROM observations ORDER BY id"
    observations = qrl_postgres_df_to_observations(adbc_table(database, query))
    assert [o.observed_satellite_id for o in observations] == [str(row(i)["provider_id"]) for i in range(ROWS)]
    # polars hands a psycopg UUID over as 8 bytes that are not the UUID: refused by its kind.
    with pytest.raises(ValueError, match=r"^failed to read column qrl_id: .*fixed-size binary"):
        qrl_postgres_df_to_observations(polars_frame(database, query))


@pytest.mark.parametrize(
    "columns, message",
    [
        (OBSERVATION_COLUMNS.replace("sensor_latitude", "CASE WHEN id = 'obs-3' THEN NULL ELSE sensor_latitude END "
                                     "AS sensor_latitude"),
         "failed to parse QRL PostgreSQL row 3: sensor_latitude must not be null"),
        (OBSERVATION_COLUMNS.replace("visual_magnitude", "CASE WHEN id = 'obs-1' THEN 'bright' ELSE "
                                     "visual_magnitude::text END AS visual_magnitude"),
         "failed to parse QRL PostgreSQL row 1: visual_magnitude must be numeric or null"),
        (OBSERVATION_COLUMNS.replace(", sensor_altitude", ""), "missing required QRL PostgreSQL column sensor_altitude"),
    ],
)  # fmt: skip
def test_failures_return_nothing_and_leave_the_frames_as_they_were(database, columns, message):
    for name, frame in both(database, f"SELECT {columns} FROM observations ORDER BY id").items():
        before = copy.deepcopy(frame)
        with pytest.raises(ValueError) as raised:
            qrl_postgres_df_to_observations(frame)
        assert str(raised.value) == message, name
        assert frame.equals(before)


@pytest.mark.parametrize(
    "epoch, day",
    [
        ("to_timestamp(1700000000)", 60262),  # 1.7e12 ms
        ("timestamptz '1969-12-31 23:59:59.999999+00'", 40586),  # one tick before 1970
        ("timestamp '1969-12-31 23:59:59.999999'", 40586),
    ],
)
def test_epochs_outside_the_tables_reach_the_conversion_with_their_day(database, epoch, day):
    """The fixture tables cover a few months: these epochs fail the TEME conversion, whose text
    names the day the reader made of the stored count (floor division before 1970)."""
    columns = OBSERVATION_COLUMNS.replace("epoch,", f"{epoch} AS epoch,")
    for name, frame in both(database, f"SELECT {columns} FROM observations WHERE id = 'obs-0'").items():
        with pytest.raises(ValueError) as raised:
            qrl_postgres_df_to_observations(frame)
        text = str(raised.value)
        assert text.startswith("failed to build QRL PostgreSQL row 0: ") and f" {day}." in text, (name, text)


START = ModifiedJulianDate(57753, 0, TimeSystem.UTC)  # 2016-12-31T00:00:00Z
END = ModifiedJulianDate(57754, 0, TimeSystem.UTC)
STEP = TimeSpan.from_seconds(60.0)


def test_element_set_tables_become_the_same_constellation(database):
    frames = both(database, "SELECT * FROM elsets")
    built = {name: qrl_postgres_elset_df_to_constellation(f, START, END, STEP, False) for name, f in frames.items()}
    a, b = built["polars"], built["adbc"]
    assert a.keys() == b.keys() == sorted({r[0] for r in elset_rows()})
    lines = {qrl_id: s for qrl_id, s, _ in elset_rows()}
    for key in a.keys():
        assert a[key].name == b[key].name
        assert a[key].ephemeris_positions == b[key].ephemeris_positions
    assert a["iss"].name == "station" and a["other"].name is None  # the first row names the group
    for key in a.keys():
        positions = np.array(a[key].ephemeris_positions).reshape(-1, 3)
        sat = oracle(*lines[key])
        for epoch, position in zip(a[key].ephemeris_epochs[::97], positions[::97]):
            error, r, _ = sat.sgp4(2400000.5 + epoch.days, epoch.nanoseconds / 86_400e9)
            assert error == 0 and np.max(np.abs(position - np.array(r))) < 1e-5  # measured 2e-6 km


def test_a_bad_element_set_row_names_its_identifier_and_row(database):
    query = ("SELECT qrl_id, elset_line_1, CASE WHEN qrl_id = 'iss' THEN 'x' || elset_line_2 ELSE elset_line_2 END "
             "AS elset_line_2, name FROM elsets")  # fmt: skip
    for name, frame in both(database, query).items():
        before = copy.deepcopy(frame)
        with pytest.raises(ValueError, match=r"^failed to parse element set for qrl_id iss \(row 1\): "):
            qrl_postgres_elset_df_to_constellation(frame, START, END, STEP, False)
        assert frame.equals(before), name
