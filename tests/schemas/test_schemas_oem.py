"""OEM: reading KVN and XML, writing both, conversions with Ephemeris, the Python classes, and
round trips with an independent reader/writer (ccsds-ndm)."""

import math
import random
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import CovarianceType, InterpolationMethod, OEMFormat, ReferenceFrame, TimeSystem
from norvane.estimation import CovarianceMatrix
from norvane.schemas import OEM, NDMHeader, OEMCovarianceRecord, OEMMetadata, OEMSegment
from norvane.time import ModifiedJulianDate, TimeSpan
from support.covariances import covariance_lines, realistic_covariances
from support.fuzz import mutate
from support.processes import run_python

HEADER = """CCSDS_OEM_VERS = 2.0
COMMENT header note
CREATION_DATE = 2024-01-01T00:00:00
ORIGINATOR = TESTER
"""

METADATA = """OBJECT_NAME = SAT-1
OBJECT_ID = 2024-001A
CENTER_NAME = EARTH
REF_FRAME = EME2000
TIME_SYSTEM = UTC
START_TIME = 2024-01-01T00:00:00
STOP_TIME = 2024-01-01T00:02:00
"""

ROWS = """2024-01-01T00:00:00 7000 0 0 0 7.5 0
2024-01-01T00:01:00.5 7000 450 0 0 7.5 0
"""

COV_KEYS = [
    "CX_X",
    "CY_X",
    "CY_Y",
    "CZ_X",
    "CZ_Y",
    "CZ_Z",
    "CX_DOT_X",
    "CX_DOT_Y",
    "CX_DOT_Z",
    "CX_DOT_X_DOT",
    "CY_DOT_X",
    "CY_DOT_Y",
    "CY_DOT_Z",
    "CY_DOT_X_DOT",
    "CY_DOT_Y_DOT",
    "CZ_DOT_X",
    "CZ_DOT_Y",
    "CZ_DOT_Z",
    "CZ_DOT_X_DOT",
    "CZ_DOT_Y_DOT",
    "CZ_DOT_Z_DOT",
]


def cov_record(epoch, frame="RTN", diagonal=1.0, skip=None):
    lines = [f"EPOCH = {epoch}", f"COV_REF_FRAME = {frame}"]
    for k, key in enumerate(COV_KEYS):
        if key == skip:
            continue
        on_diagonal = key in ("CX_X", "CY_Y", "CZ_Z", "CX_DOT_X_DOT", "CY_DOT_Y_DOT", "CZ_DOT_Z_DOT")
        lines.append(f"{key} = {diagonal if on_diagonal else 0.001 * (k + 1)}")
    return "\n".join(lines) + "\n"


def message(metadata=METADATA, rows=ROWS, extra="", header=HEADER):
    return f"{header}\nMETA_START\n{metadata}META_STOP\n\n{rows}{extra}"


def utc(iso):
    return ModifiedJulianDate.from_iso(iso)


def vec6(state):
    v = state.velocity
    return [state.position.x, state.position.y, state.position.z, v.x, v.y, v.z]


def same_message(a, b, decimals=(6, 9)):
    """Same header texts, metadata, states (to the written decimals) and covariance (7 digits)."""
    assert a.header.message_version == b.header.message_version
    assert a.header.originator == b.header.originator
    assert a.header.comments == b.header.comments
    assert len(a.segments) == len(b.segments)
    for sa, sb in zip(a.segments, b.segments):
        ma, mb = sa.metadata, sb.metadata
        for name in (
            "comments",
            "object_name",
            "object_id",
            "center_name",
            "reference_frame",
            "time_system",
            "start_time",
            "stop_time",
            "useable_start_time",
            "useable_stop_time",
            "ref_frame_epoch",
        ):
            assert getattr(ma, name) == getattr(mb, name), name
        assert (ma.interpolation is None) == (mb.interpolation is None)
        if ma.interpolation:
            assert ma.interpolation[0] == mb.interpolation[0]
            assert ma.interpolation[1] == mb.interpolation[1]
        assert len(sa.states) == len(sb.states)
        for x, y in zip(sa.states, sb.states):
            assert x.epoch == y.epoch
            assert vec6(x) == pytest.approx(vec6(y), abs=1.5e-6)
            assert (x.acceleration is None) == (y.acceleration is None)
        assert len(sa.covariance_records) == len(sb.covariance_records)
        for x, y in zip(sa.covariance_records, sb.covariance_records):
            assert x.epoch == y.epoch
            for ra, rb in zip(x.covariance.matrix, y.covariance.matrix):
                assert ra == pytest.approx(rb, rel=1e-6, abs=0.0)


# ---- KVN reading --------------------------------------------------------------------------


def test_minimal_message_reads_into_one_segment():
    oem = OEM.from_kvn(message())
    assert oem.header.comments == ["header note"]
    (segment,) = oem.segments
    m = segment.metadata
    assert (m.object_name, m.object_id, m.center_name) == ("SAT-1", "2024-001A", "EARTH")
    assert m.reference_frame == ReferenceFrame.J2000 and m.time_system == TimeSystem.UTC
    assert m.interpolation is None and m.ref_frame_epoch is None and m.useable_start_time is None
    assert [vec6(s) for s in segment.states] == [[7000, 0, 0, 0, 7.5, 0], [7000, 450, 0, 0, 7.5, 0]]
    assert all(s.acceleration is None and s.reference_frame == ReferenceFrame.J2000 for s in segment.states)
    assert segment.states[1].epoch == utc("2024-01-01T00:01:00.5Z")
    assert segment.covariance_records == []


def test_metadata_options_interpolation_and_case_insensitive_keywords():
    meta = METADATA.replace("OBJECT_NAME", "object_name") + (
        "INTERPOLATION = hermite\nREF_FRAME_EPOCH = 2000-01-01T12:00:00\nUSEABLE_START_TIME = 2024-01-01T00:00:10\n"
        "USEABLE_STOP_TIME = 2024-01-01T00:01:50\n"
    )
    m = OEM.from_kvn(message(meta)).segments[0].metadata
    assert m.object_name == "SAT-1"
    method, degree = m.interpolation
    assert method == InterpolationMethod.Hermite and degree == 0
    assert m.ref_frame_epoch == utc("2000-01-01T12:00:00Z")
    assert m.useable_start_time == utc("2024-01-01T00:00:10Z")
    # A degree without a method is not looked at.
    m = OEM.from_kvn(message(METADATA + "INTERPOLATION_DEGREE = 7\n")).segments[0].metadata
    assert m.interpolation is None


def test_ten_field_rows_comments_and_state_rows_after_covariance():
    rows = "COMMENT data comment\n2024-01-01T00:00:00 7000 0 0 0 7.5 0 -0.008 0 1e-3\n"
    extra = (
        "COVARIANCE_START\nCOMMENT dropped\n"
        + cov_record("2024-01-01T00:00:00")
        + "CX_Y = 9\n"
        + cov_record("2024-01-01T01:00:00", frame="EME2000", diagonal=2.0)
        + "COVARIANCE_STOP\n"
        + "2024-01-01T00:01:00 7001 0 0 0 7.5 0\n"
    )
    segment = OEM.from_kvn(message(rows=rows, extra=extra)).segments[0]
    assert len(segment.states) == 2
    acc = segment.states[0].acceleration
    assert (acc.x, acc.y, acc.z) == (-0.008, 0.0, 1e-3)
    records = segment.covariance_records
    assert [r.epoch for r in records] == [utc("2024-01-01T00:00:00Z"), utc("2024-01-01T01:00:00Z")]
    assert records[0].covariance_type.get_value() == 1  # relative
    assert all(isinstance(r.covariance, CovarianceMatrix) and r.covariance.dimension == 6 for r in records)
    assert [r.covariance.covariance_type for r in records] == [r.covariance_type for r in records]
    assert records[1].covariance_type == CovarianceType.Inertial(ReferenceFrame.J2000)
    assert records[1].covariance.matrix[0][0] == 2.0
    assert records[0].covariance.matrix[1][0] == records[0].covariance.matrix[0][1] == pytest.approx(0.002)
    assert records[0].covariance.matrix[5][4] == pytest.approx(0.020)


def test_covariances_keep_every_digit_and_stay_positive_definite():
    # Seven digits left most of these with a negative eigenvalue after a round trip.
    matrices = realistic_covariances(200, seed=75)
    records = []
    for k, c in enumerate(matrices):
        records += [f"EPOCH = 2024-01-01T00:{k // 60:02d}:{k % 60:02d}", "COV_REF_FRAME = RTN"]
        records += covariance_lines(COV_KEYS, c)
    oem = OEM.from_kvn(message(extra="COVARIANCE_START\n" + "\n".join(records) + "\nCOVARIANCE_STOP\n"))
    for again in (OEM.from_kvn(oem.to_kvn()), OEM.from_xml(oem.to_xml())):
        read = again.segments[0].covariance_records
        assert len(read) == len(matrices)
        for record, c in zip(read, matrices):
            m = np.array(record.covariance.matrix)
            assert (m == c).all()
            np.linalg.cholesky(m)
    # Values exact in six digits keep their plain text.
    assert (
        "CX_X = 1.000000E0"
        in OEM.from_kvn(message(extra="COVARIANCE_START\n" + cov_record("2024-01-01T00:00:00") + "COVARIANCE_STOP\n"))
        .to_kvn()
        .splitlines()
    )


@pytest.mark.parametrize(
    "element, units, error",
    [
        # A position in metres was read as kilometres: a thousand times too far.
        ("X", "m", "unit mismatch for X: expected km, found m"),
        ("Y", "furlong", "unit mismatch for Y: expected km, found furlong"),
        ("Z_DOT", "m/s", "unit mismatch for Z_DOT: expected km/s, found m/s"),
        ("X_DDOT", "km/s", "unit mismatch for X_DDOT: expected km/s**2, found km/s"),
        ("X", "KM", None),
        ("Y_DOT", "Km/S", None),
    ],
)
def test_xml_state_units_are_checked(element, units, error):
    rows = "2024-01-01T00:00:00 7000 0 0 0 7.5 0 -0.008 0 0\n2024-01-01T00:01:00 7000 450 0 0 7.5 0 -0.008 0 0\n"
    oem = OEM.from_kvn(message(rows=rows))
    xml = oem.to_xml()
    changed = xml.replace(f'<{element} units="', f'<{element} units="{units}" was="', 1)
    assert changed != xml
    if error is None:
        assert vec6(OEM.from_xml(changed).segments[0].states[0]) == vec6(oem.segments[0].states[0])
        return
    with pytest.raises(ValueError) as raised:
        OEM.from_xml(changed)
    assert str(raised.value) == error


@pytest.mark.parametrize(
    "line, error",
    [
        ("CX_X = 1.0 [m**2]", "unit mismatch for CX_X: expected km**2, found m**2"),
        ("CY_DOT_X = 0.001 [km**2/s**2]", "unit mismatch for CY_DOT_X: expected km**2/s, found km**2/s**2"),
        ("CZ_DOT_Z_DOT = 1.0 [km**2/s]", "unit mismatch for CZ_DOT_Z_DOT: expected km**2/s**2, found km**2/s"),
        ("CX_X = 1.0 [KM**2]", None),
    ],
)
def test_covariance_units_are_checked(line, error):
    keyword = line.split(" ")[0]
    record = "\n".join(
        line if row.startswith(keyword + " ") else row for row in cov_record("2024-01-01T00:00:00").splitlines()
    )
    text = message(extra="COVARIANCE_START\n" + record + "\nCOVARIANCE_STOP\n")
    if error is None:
        assert OEM.from_kvn(text).segments[0].covariance_records[0].covariance.matrix[0][0] == 1.0
        return
    with pytest.raises(ValueError) as raised:
        OEM.from_kvn(text)
    assert str(raised.value) == error


def cov_rows(epoch, frame="RTN", diagonal=1.0):
    """The record of cov_record written as the six bare rows of the lower triangle."""
    values = [
        diagonal if key in ("CX_X", "CY_Y", "CZ_Z", "CX_DOT_X_DOT", "CY_DOT_Y_DOT", "CZ_DOT_Z_DOT") else 0.001 * (k + 1)
        for k, key in enumerate(COV_KEYS)
    ]
    rows = [" ".join(repr(v) for v in values[r * (r + 1) // 2 : (r + 1) * (r + 2) // 2]) for r in range(6)]
    return f"EPOCH = {epoch}\nCOV_REF_FRAME = {frame}\n" + "\n".join(rows) + "\n"


@pytest.mark.parametrize(
    "forms", [("rows",), ("rows", "keywords"), ("keywords", "rows"), ("rows", "rows")], ids="-".join
)
def test_covariance_rows_read_as_the_keyword_form(forms):
    # Other writers give the lower triangle as rows of bare numbers; either form gives one record.
    records = [(f"2024-01-01T00:0{k}:00", ("RTN", "EME2000")[k % 2], 1.0 + k) for k in range(len(forms))]
    writers = {"rows": cov_rows, "keywords": cov_record}
    mixed = "COMMENT block note\n".join(writers[f](*record) for f, record in zip(forms, records))
    keyed = "".join(cov_record(*record) for record in records)
    as_rows = OEM.from_kvn(message(extra="COVARIANCE_START\n" + mixed + "COVARIANCE_STOP\n"))
    as_keywords = OEM.from_kvn(message(extra="COVARIANCE_START\n" + keyed + "COVARIANCE_STOP\n"))
    same_message(as_rows, as_keywords)
    got = as_rows.segments[0].covariance_records
    assert [r.covariance.matrix for r in got] == [
        r.covariance.matrix for r in as_keywords.segments[0].covariance_records
    ]
    assert got[0].covariance.matrix[5][4] == got[0].covariance.matrix[4][5] == 0.02
    # Written back in the keyword form, which reads to the same message.
    assert "CX_X = " in as_rows.to_kvn()
    same_message(as_rows, OEM.from_kvn(as_rows.to_kvn()))


ROW_REJECTS = [
    # A row short of its count, a row too many, a seventh row, rows before the EPOCH, a
    # record that stops after five rows, and the two forms mixed in one record.
    (
        lambda r: r.replace("0.002 1.0\n", "0.002\n"),
        "KVN syntax error on line 22: covariance row 2 must have 2 values, got 1 (line: 0.002)",
    ),
    (
        lambda r: r.replace("0.002 1.0\n", "0.002 1.0 3.0\n"),
        "KVN syntax error on line 22: covariance row 2 must have 2 values, got 3",
    ),
    (lambda r: r + "1 2 3 4 5 6 7\n", "KVN syntax error on line 27: covariance record has more than 6 rows"),
    (lambda r: "1.0\n" + r, "KVN syntax error on line 19: covariance value before its record EPOCH"),
    (lambda r: r.rsplit("\n", 2)[0] + "\n", "missing required field C*_* in oem covariance record block"),
    (lambda r: r + "CX_X = 1\n", "KVN syntax error on line 27: covariance keywords mixed with covariance rows"),
    (
        lambda r: r.replace("1.0\n", "CX_X = 1.0\n", 1),
        "KVN syntax error on line 22: covariance rows mixed with covariance keywords",
    ),
    (lambda r: r.replace("0.002 1.0", "0.002 x"), "invalid value x for CY_Y: expected a floating-point number"),
    (lambda r: r.replace("0.002 1.0", "0.002 inf"), "invalid value inf for CY_Y: value must be finite"),
    (
        lambda r: r + "META_START\n",
        "KVN syntax error on line 27: unexpected line in COVARIANCE block (line: META_START)",
    ),
]


@pytest.mark.parametrize("damage,expected", ROW_REJECTS)
def test_covariance_rows_are_checked(damage, expected):
    text = message(extra="COVARIANCE_START\n" + damage(cov_rows("2024-01-01T00:00:00")))
    with pytest.raises(ValueError) as info:
        OEM.from_kvn(text)
    assert str(info.value).startswith(expected)


def test_two_covariance_blocks_keep_every_record():
    # Both notations give one list of every record, whatever the block layout.
    extra = (
        "COVARIANCE_START\n" + cov_record("2024-01-01T00:00:00") + "COVARIANCE_STOP\n"
        "COVARIANCE_START\n" + cov_record("2024-01-01T00:30:00") + "COVARIANCE_STOP\n"
    )
    oem = OEM.from_kvn(message(extra=extra))
    epochs = [r.epoch for r in oem.segments[0].covariance_records]
    assert epochs == [utc("2024-01-01T00:00:00Z"), utc("2024-01-01T00:30:00Z")]
    assert [r.epoch for r in OEM.from_xml(oem.to_xml()).segments[0].covariance_records] == epochs


def test_two_segments_and_unclosed_covariance_block():
    second = "META_START\nCOMMENT second\n" + METADATA.replace("SAT-1", "SAT-2") + "META_STOP\n"
    text = message(extra="COVARIANCE_START\n" + cov_record("2024-01-01T00:00:00") + "COVARIANCE_STOP\n" + second)
    oem = OEM.from_kvn(text)
    assert [s.metadata.object_name for s in oem.segments] == ["SAT-1", "SAT-2"]
    assert oem.segments[1].metadata.comments == ["second"] and oem.segments[1].states == []
    assert oem.header.comments == ["header note"]
    # A block left open at the end of the text still gives its records.
    oem = OEM.from_kvn(message(extra="COVARIANCE_START\n" + cov_record("2024-01-01T00:00:00")))
    assert len(oem.segments[0].covariance_records) == 1


KVN_REJECTS = [
    (message(header=HEADER.replace("2.0", "2.00")), "unsupported OEM version 2.00"),
    (
        message(header=HEADER.replace("ORIGINATOR = TESTER\n", "")),
        "missing required field ORIGINATOR in oem header block",
    ),
    (HEADER, "missing required field META_START in oem block"),
    (HEADER + "META_START\n" + METADATA, "missing required field META_STOP in oem segment block"),
    (message(METADATA.replace("TIME_SYSTEM = UTC\n", "")), "missing required field TIME_SYSTEM in oem metadata block"),
    (
        message(METADATA.replace("STOP_TIME = 2024-01-01T00:02:00\n", "")),
        "missing required field STOP_TIME in oem metadata block",
    ),
    (
        message(METADATA + "INTERPOLATION = SPLINE\n"),
        "invalid value SPLINE for INTERPOLATION: expected LINEAR, LAGRANGE, or HERMITE",
    ),
    (
        message(METADATA + "INTERPOLATION = LINEAR\nINTERPOLATION_DEGREE = -1\n"),
        "invalid value -1 for INTERPOLATION_DEGREE: expected a non-negative integer",
    ),
    (message(METADATA + "OBJECT_ID = again\n"), "KVN syntax error on line 14: duplicated keyword OBJECT_ID"),
    (
        message(rows="2024-01-01T00:00:00 7000 0 0 0 7.5 0 1\n"),
        "KVN syntax error on line 16: state row must have 7 or 10 fields, got 8 "
        "(line: 2024-01-01T00:00:00 7000 0 0 0 7.5 0 1)",
    ),
    (
        message(rows=ROWS + "X = 1\n"),
        "KVN syntax error on line 18: unexpected keyword in OEM data section (expected a state row or "
        "COVARIANCE_START) (line: X)",
    ),
    (
        message(rows="2024-01-01T00:00:00 7000 abc 0 0 7.5 0\n"),
        "invalid value abc for state row component: expected a floating-point number",
    ),
    (
        message(rows="2024-01-01T00:00:00 7000 0 0 0 7.5 1e999\n"),
        "invalid value 1e999 for state row component: value must be finite",
    ),
    (
        message(extra="COVARIANCE_START\nCX_X = 1\n"),
        "KVN syntax error on line 19: covariance value before its record EPOCH (line: COVARIANCE)",
    ),
    (
        message(extra="COVARIANCE_START\n" + cov_record("2024-01-01T00:00:00").replace("COV_REF_FRAME = RTN\n", "")),
        "missing required field COV_REF_FRAME in oem covariance record block",
    ),
    (
        message(extra="COVARIANCE_START\n" + cov_record("2024-01-01T00:00:00", skip="CY_DOT_Z")),
        "missing required field C*_* in oem covariance record block",
    ),
    (
        message(extra="COVARIANCE_START\n" + cov_record("2024-01-01T00:00:00") + "META_START\n"),
        "KVN syntax error on line 42: unexpected line in COVARIANCE block (line: META_START)",
    ),
    (message(METADATA.replace("EME2000", "MOD")), "unsupported reference frame MOD"),
]


@pytest.mark.parametrize("text,expected", KVN_REJECTS)
def test_kvn_rejects_with_exact_texts(text, expected):
    with pytest.raises(ValueError) as info:
        OEM.from_kvn(text)
    assert str(info.value).startswith(expected)


# ---- XML reading --------------------------------------------------------------------------

XML_SEGMENT = """<segment><metadata>{meta}</metadata><data>{data}</data></segment>"""
XML_META = (
    "<OBJECT_NAME>SAT-1</OBJECT_NAME><OBJECT_ID>2024-001A</OBJECT_ID><CENTER_NAME>EARTH</CENTER_NAME>"
    "<REF_FRAME>TEME</REF_FRAME><TIME_SYSTEM>UTC</TIME_SYSTEM>"
    "<START_TIME>2024-01-01T00:00:00</START_TIME><STOP_TIME>2024-01-01T01:00:00</STOP_TIME>"
)


def state_vector(epoch="2024-01-01T00:00:00", skip=(), accel=()):
    children = [
        ("EPOCH", epoch),
        ("X", "7000"),
        ("Y", "0"),
        ("Z", "0"),
        ("X_DOT", "0"),
        ("Y_DOT", "7.5"),
        ("Z_DOT", "0"),
    ] + list(accel)
    return "<stateVector>" + "".join(f"<{n}>{v}</{n}>" for n, v in children if n not in skip) + "</stateVector>"


def cov_matrix(epoch):
    return (
        "<covarianceMatrix>"
        + "".join(
            f"<{k}>{v}</{k}>" for k, v in [("EPOCH", epoch), ("COV_REF_FRAME", "TEME")] + [(c, "1") for c in COV_KEYS]
        )
        + "</covarianceMatrix>"
    )


def xml_message(data="", meta=XML_META, root="oem", segments=None):
    body = segments if segments is not None else XML_SEGMENT.format(meta=meta, data=data)
    return (
        f'<{root} id="CCSDS_OEM_VERS" version="2.0"><header><CREATION_DATE>2024-01-01T00:00:00</CREATION_DATE>'
        f"<ORIGINATOR>X</ORIGINATOR></header><body>{body}</body></{root}>"
    )


def test_xml_reading_rules():
    data = (
        cov_matrix("2024-01-01T00:10:00")
        + state_vector()
        + cov_matrix("2024-01-01T00:20:00")
        + state_vector("2024-01-01T00:01:00", skip=("X_DDOT",), accel=[("Y_DDOT", "1"), ("Z_DDOT", "2")])
    )
    oem = OEM.from_str_any(" \n<?xml version='1.0'?>" + xml_message(data, root="anything"))
    segment = oem.segments[0]
    assert len(segment.states) == 2 and segment.states[1].acceleration is None
    assert [r.epoch for r in segment.covariance_records] == [utc("2024-01-01T00:10:00Z"), utc("2024-01-01T00:20:00Z")]
    oem = OEM.from_xml(xml_message(segments=XML_SEGMENT.replace("<data>{data}</data>", "").format(meta=XML_META)))
    assert oem.segments[0].states == []


XML_REJECTS = [
    (xml_message().replace(' version="2.0"', ""), "XML syntax error at offset 0: <oem> missing version attribute"),
    (
        xml_message().replace("<body>", "<bodyx>").replace("</body>", "</bodyx>"),
        "XML syntax error at offset 0: OEM missing <body>",
    ),
    (xml_message(segments="<segment></segment>"), "XML syntax error at offset 0: OEM segment missing <metadata>"),
    (xml_message(state_vector(skip=("Y_DOT",))), "XML syntax error at offset 0: <stateVector> missing <Y_DOT>"),
    (
        xml_message(state_vector(accel=[("X_DDOT", "1"), ("Y_DDOT", "1")])),
        "XML syntax error at offset 0: <stateVector> missing <Z_DDOT>",
    ),
    (
        xml_message(meta=XML_META + "<OBJECT_NAME>again</OBJECT_NAME>"),
        "XML syntax error at offset {}: duplicated element OBJECT_NAME".format(
            xml_message(meta=XML_META + "<OBJECT_NAME>again</OBJECT_NAME>").index("<OBJECT_NAME>again")
        ),
    ),
    (
        xml_message(meta=XML_META.replace("OBJECT_NAME", "object_name")),
        "missing required field OBJECT_NAME in oem metadata block",
    ),
    (
        xml_message(state_vector().replace("<X>7000</X>", "<X>7000 1</X>")),
        "KVN syntax error on line 0: state row must have 7 or 10 fields, got 8",
    ),
    (xml_message(state_vector()).replace("</oem>", ""), "XML syntax error at offset"),
]


@pytest.mark.parametrize("text,expected", XML_REJECTS)
def test_xml_rejects_with_exact_texts(text, expected):
    with pytest.raises(ValueError) as info:
        OEM.from_str_any(text)
    assert str(info.value).startswith(expected)


def test_from_file_reads_either_notation_and_reports_read_failures(tmp_path):
    kvn = tmp_path / "a.xml"  # the extension plays no part
    kvn.write_text("\n\n" + message())
    assert OEM.from_file(str(kvn)).segments[0].metadata.object_name == "SAT-1"
    with pytest.raises(ValueError, match="^cannot read message file .*missing\\.oem: No such file"):
        OEM.from_file(str(tmp_path / "missing.oem"))
    with pytest.raises(ValueError, match="^cannot read message file .*: Is a directory"):
        OEM.from_file(str(tmp_path))
    bad = tmp_path / "bad.oem"
    bad.write_bytes(b"CCSDS_OEM_VERS = 2.0\n\xff\xfe")
    with pytest.raises(ValueError, match="^cannot read message file "):
        OEM.from_file(str(bad))


# ---- writing ------------------------------------------------------------------------------


def full_message():
    meta = METADATA + "INTERPOLATION = LAGRANGE\nINTERPOLATION_DEGREE = 7\nUSEABLE_START_TIME = 2024-01-01T00:00:01\n"
    rows = ROWS + "2024-01-01T00:02:00.123456789 -7000 -0.0000004 0 -0 7.5 0 -0.008 0 0\n"
    extra = (
        "COVARIANCE_START\n"
        + cov_record("2024-01-01T00:00:00")
        + cov_record("2024-01-01T00:01:00", frame="EME2000", diagonal=0.000001)
        + "COVARIANCE_STOP\n"
    )
    second = (
        "META_START\nCOMMENT meta note\n"
        + METADATA.replace("EME2000", "ITRF").replace("SAT-1", "SAT-2")
        + "META_STOP\n"
    )
    return message(meta, rows, extra + second)


def test_kvn_layout_and_number_formats():
    text = OEM.from_kvn(
        full_message().replace("ORIGINATOR = TESTER\n", "ORIGINATOR = TESTER\nMESSAGE_ID = M-1\n")
    ).to_kvn()
    lines = text.split("\n")
    assert text.endswith("META_STOP\n\n") and not text.endswith("\n\n\n")
    assert "MESSAGE_ID = M-1" in lines
    assert "2024-01-01T00:00:00.000 7000.000000 0.000000 0.000000 0.000000000 7.500000000 0.000000000" in lines
    assert (
        "2024-01-01T00:02:00.123456789 -7000.000000 -0.000000 0.000000 -0.000000000 7.500000000 0.000000000"
        " -0.008000000000 0.000000000000 0.000000000000"
    ) in lines
    for i, line in enumerate(lines):
        if line in ("META_START", "COVARIANCE_START"):
            assert lines[i - 1] == "" and lines[i - 2] != ""
        if line == "META_STOP" and i + 2 < len(lines):
            assert lines[i + 1] == ""
    assert lines.count("INTERPOLATION = LAGRANGE") == 1 and "INTERPOLATION_DEGREE = 7" in lines
    assert "REF_FRAME = ITRF2000" in lines and "REF_FRAME = EME2000" in lines
    assert "COV_REF_FRAME = RTN" in lines and "CX_X = 1.000000E-6" in lines and "CY_X = 2.000000E-3" in lines
    # Keywords are written without alignment, records follow each other without blank lines.
    cov = lines[lines.index("COVARIANCE_START") + 1 : lines.index("COVARIANCE_STOP")]
    assert len(cov) == 2 * 23 and all(" = " in l for l in cov)
    assert lines[lines.index("META_START", 20) + 1] == "COMMENT meta note"


def test_classification_is_written_back_where_the_notation_has_a_place(caplog):
    text = message(header=HEADER + "CLASSIFICATION = restricted\n")
    oem = OEM.from_kvn(text)
    assert "CLASSIFICATION = restricted" in oem.to_kvn().split("\n")
    assert OEM.from_kvn(oem.to_kvn()).header.classification == "restricted"
    v3 = OEM.from_kvn(text.replace("CCSDS_OEM_VERS = 2.0", "CCSDS_OEM_VERS = 3.0"))
    root = ET.fromstring(v3.to_xml())
    assert [c.tag for c in root.find("header")][:3] == ["COMMENT", "CLASSIFICATION", "CREATION_DATE"]
    assert OEM.from_xml(v3.to_xml()).header.classification == "restricted"


@pytest.mark.parametrize(
    "frame,label",
    [
        (ReferenceFrame.TEME, "TEME"),
        (ReferenceFrame.ITRF, "ITRF2000"),
        (ReferenceFrame.J2000, "EME2000"),
        (ReferenceFrame.GCRS, "GCRF"),
    ],
)
def test_written_frame_labels_read_back(frame, label):
    oem = OEM.from_ephemeris(circular_ephemeris(3), frame, TimeSystem.UTC, header(), "ID")
    assert f"REF_FRAME = {label}" in oem.to_kvn().split("\n")
    assert f"<REF_FRAME>{label}</REF_FRAME>" in oem.to_xml()
    assert OEM.from_kvn(oem.to_kvn()).segments[0].metadata.reference_frame == frame


def test_round_trips_through_both_notations_keep_the_message():
    oem = OEM.from_kvn(full_message())
    for text in (oem.to_kvn(), oem.to_xml()):
        again = OEM.from_str_any(text)
        same_message(oem, again)
        assert again.to_kvn() == oem.to_kvn()


def test_written_xml_parses_with_etree_to_the_same_message():
    oem = OEM.from_kvn(full_message())
    root = ET.fromstring(oem.to_xml())
    assert root.tag == "oem" and root.attrib == {"id": "CCSDS_OEM_VERS", "version": "2.0"}
    assert [c.tag for c in root] == ["header", "body"]
    segments = root.find("body").findall("segment")
    assert len(segments) == 2
    for element, segment in zip(segments, oem.segments):
        assert [c.tag for c in element] == ["metadata", "data"]
        meta = {c.tag: c.text for c in element.find("metadata")}
        assert meta["OBJECT_NAME"] == segment.metadata.object_name
        vectors = element.find("data").findall("stateVector")
        assert len(vectors) == len(segment.states)
        for v, state in zip(vectors, segment.states):
            assert [float(v.find(n).text) for n in ("X", "Y", "Z", "X_DOT", "Y_DOT", "Z_DOT")] == pytest.approx(
                vec6(state), abs=1e-6
            )
            assert v.find("X").attrib == {"units": "km"} and v.find("Y_DOT").attrib == {"units": "km/s"}
            assert (v.find("X_DDOT") is None) == (state.acceleration is None)
        matrices = element.find("data").findall("covarianceMatrix")
        for m, record in zip(matrices, segment.covariance_records):
            values = [float(m.find(k).text) for k in COV_KEYS]
            lower = [record.covariance.matrix[i][j] for i in range(6) for j in range(i + 1)]
            assert values == pytest.approx(lower, rel=1e-6)


def test_writers_refuse_non_finite_values():
    eph = circular_ephemeris(3)
    states = [CartesianState(s.epoch, s.reference_frame, s.position, s.velocity) for s in eph.get_states()]
    bad = CartesianState(
        states[1].epoch, ReferenceFrame.TEME, CartesianVector(float("nan"), 0.0, 0.0), states[1].velocity
    )
    oem = Ephemeris.from_teme_states("S", [states[0], bad, states[2]]).to_oem(
        ReferenceFrame.TEME, TimeSystem.UTC, header(), "ID"
    )
    for write in (oem.to_kvn, oem.to_xml):
        with pytest.raises(ValueError, match="for X: value must be finite"):
            write()


def test_writer_refuses_frames_without_label():
    oem = OEM.from_ephemeris(circular_ephemeris(2), ReferenceFrame.TEME, TimeSystem.UTC, header(), "ID")
    assert oem.to_kvn()
    with pytest.raises(ValueError, match="unsupported reference frame PEF"):
        OEM.from_ephemeris(circular_ephemeris(2), ReferenceFrame.PEF, TimeSystem.UTC, header(), "ID")


# ---- conversions --------------------------------------------------------------------------

T0 = ModifiedJulianDate(57750, 0, TimeSystem.UTC)  # inside the test EOP tables
W = 1.1e-3


def circular_ephemeris(n, step=60.0, accel=False, start=T0, name="SAT"):
    states = []
    for i in range(n):
        t = i * step
        c, s = math.cos(W * t), math.sin(W * t)
        state = CartesianState(
            start + TimeSpan.from_seconds(t),
            ReferenceFrame.TEME,
            CartesianVector(7000 * c, 5600 * s, 4200 * s),
            CartesianVector(-7.7 * s, 6.16 * c, 4.62 * c),
        )
        if accel:
            state = state.with_acceleration(CartesianVector(-0.008 * c, -0.0064 * s, -0.0048 * s))
        states.append(state)
    return Ephemeris.from_teme_states(name, states)


def header(version="2.0"):
    return NDMHeader(version, ModifiedJulianDate(60310, 0, TimeSystem.UTC), "TESTER")


def test_from_ephemeris_and_back():
    eph = circular_ephemeris(3)
    oem = OEM.from_ephemeris(eph, ReferenceFrame.TEME, TimeSystem.UTC, header(), "2024-001A")
    (segment,) = oem.segments
    m = segment.metadata
    assert (m.object_name, m.object_id, m.center_name) == ("SAT", "2024-001A", "EARTH")
    assert (m.start_time, m.stop_time) == (eph.get_states()[0].epoch, eph.get_states()[-1].epoch)
    assert m.interpolation[0] == InterpolationMethod.Hermite and m.interpolation[1] == 3
    assert [vec6(s) for s in segment.states] == [vec6(s) for s in eph.get_states()]
    (back,) = oem.to_ephemerides()
    assert back.satellite_id == "SAT" and back.norad_id == 99999
    assert [vec6(s) for s in back.get_states()] == [vec6(s) for s in eph.get_states()]
    assert Ephemeris.from_oem(oem)[0].satellite_id == "SAT"


def test_accelerations_choose_the_interpolation_degree():
    eph = circular_ephemeris(3, accel=True)
    assert eph.to_oem(ReferenceFrame.TEME, TimeSystem.UTC, header(), "X").segments[0].metadata.interpolation[1] == 5
    states = list(eph.get_states())
    states[1] = CartesianState(states[1].epoch, ReferenceFrame.TEME, states[1].position, states[1].velocity)
    oem = Ephemeris.from_teme_states("S", states).to_oem(ReferenceFrame.TEME, TimeSystem.UTC, header(), "X")
    assert oem.segments[0].metadata.interpolation[1] == 3
    rows = [l for l in oem.to_kvn().split("\n") if l[:1].isdigit()]
    assert [len(r.split()) for r in rows] == [10, 7, 10]


def test_time_system_and_frame_conversions():
    eph = circular_ephemeris(3)
    oem = OEM.from_ephemeris(eph, ReferenceFrame.J2000, TimeSystem.TT, header(), "X")
    segment = oem.segments[0]
    tt = [s.epoch.to_system(TimeSystem.TT) for s in eph.get_states()]
    assert [s.epoch for s in segment.states] == tt
    assert (segment.metadata.start_time, segment.metadata.stop_time) == (tt[0], tt[-1])
    (back,) = OEM.from_kvn(oem.to_kvn()).to_ephemerides()
    assert all(
        s.reference_frame == ReferenceFrame.TEME and s.epoch.time_system == TimeSystem.TT for s in back.get_states()
    )
    for a, b in zip(back.get_states(), eph.get_states()):
        assert vec6(a) == pytest.approx(vec6(b), abs=2e-5)


def test_conversion_failures():
    with pytest.raises(ValueError, match="unsupported reference frame RIC"):
        circular_ephemeris(2).to_oem(ReferenceFrame.RIC, TimeSystem.UTC, header(), "X")
    far = circular_ephemeris(2, start=ModifiedJulianDate(99000, 0, TimeSystem.UTC))
    with pytest.raises(ValueError, match="^frame transform failed: "):
        OEM.from_ephemeris(far, ReferenceFrame.ITRF, TimeSystem.UTC, header(), "X")
    with pytest.raises(ValueError, match="^unsupported center of motion MOON"):
        OEM.from_kvn(message(METADATA.replace("EARTH", "MOON"))).to_ephemerides()
    assert OEM.from_kvn(message(METADATA.replace("EARTH", "Earth").replace("EME2000", "TEME"))).to_ephemerides()
    with pytest.raises(ValueError, match="invalid value SAT-1 for META_START: OEM segment has no states"):
        OEM.from_kvn(message(rows="")).to_ephemerides()


def test_rows_out_of_time_order_are_refused_by_the_ephemeris_conversion():
    # Lookups assume ascending knots: out of order they answered the wrong knot.
    rows = (
        "2024-01-01T00:00:00 7000 0 0 0 7.5 0\n2024-01-01T00:02:00 7000 900 0 0 7.5 0\n"
        "2024-01-01T00:01:00 7000 450 0 0 7.5 0\n"
    )
    oem = OEM.from_kvn(message(rows=rows))
    expected = (
        "invalid value SAT-1 for EPOCH: OEM states out of time order: state 2 at "
        "2024-01-01T00:01:00.000000000Z precedes state 1 at 2024-01-01T00:02:00.000000000Z"
    )
    for convert in (oem.to_ephemerides, lambda: Ephemeris.from_oem(oem)):
        with pytest.raises(ValueError) as raised:
            convert()
        assert str(raised.value) == expected


def test_rows_at_one_epoch_are_refused_by_the_ephemeris_conversion():
    # A row repeating the previous row's epoch with its own state: interpolation then followed
    # neither state (hundreds of km off at that epoch and after it).
    rows = (
        "2024-01-01T00:00:00 7000 0 0 0 7.5 0\n2024-01-01T00:01:00 7000 450 0 0 7.5 0\n"
        "2024-01-01T00:01:00 6990 470 30 0.1 7.4 0\n2024-01-01T00:02:00 7000 900 0 0 7.5 0\n"
    )
    oem = OEM.from_kvn(message(METADATA.replace("EME2000", "TEME"), rows=rows))
    expected = (
        "invalid value SAT-1 for EPOCH: OEM states out of time order: state 2 at "
        "2024-01-01T00:01:00.000000000Z repeats the epoch of state 1"
    )
    for convert in (oem.to_ephemerides, lambda: Ephemeris.from_oem(oem), OEM.from_xml(oem.to_xml()).to_ephemerides):
        with pytest.raises(ValueError) as raised:
            convert()
        assert str(raised.value) == expected
    # Segments are separate tables: the last row of one may share the epoch of the next one's first.
    teme = METADATA.replace("EME2000", "TEME")
    first, second = "".join(rows.splitlines(True)[:2]), "".join(rows.splitlines(True)[2:])
    two = message(teme, rows=first, extra=f"\nMETA_START\n{teme}META_STOP\n\n{second}")
    assert [e.number_of_states for e in OEM.from_kvn(two).to_ephemerides()] == [2, 2]


def test_covariance_at_epoch_picks_the_latest_record_at_or_before():
    extra = (
        "COVARIANCE_START\n"
        + cov_record("2024-01-01T10:00:00", diagonal=1)
        + cov_record("2024-01-01T12:00:00", diagonal=2)
        + "COVARIANCE_STOP\n"
    )
    second = (
        "META_START\n"
        + METADATA
        + "META_STOP\nCOVARIANCE_START\n"
        + cov_record("2024-01-01T12:00:00", diagonal=3)
        + "COVARIANCE_STOP\n"
    )
    one = OEM.from_kvn(message(extra=extra))
    assert one.covariance_at_epoch(utc("2024-01-01T11:00:00Z")).covariance.matrix[0][0] == 1
    assert one.covariance_at_epoch(utc("2024-01-01T12:00:00Z")).covariance.matrix[0][0] == 2
    assert one.covariance_at_epoch(utc("2024-01-01T09:00:00Z")) is None
    two = OEM.from_kvn(message(extra=extra + second))
    assert two.covariance_at_epoch(utc("2024-01-01T13:00:00Z")).covariance.matrix[0][0] == 3
    # The query is compared as an instant: 12:00:37 TAI is 12:00:00 UTC.
    tai = utc("2024-01-01T12:00:00Z").to_system(TimeSystem.TAI)
    assert (
        one.covariance_at_epoch(ModifiedJulianDate(tai.days, tai.nanoseconds - 1, TimeSystem.TAI)).covariance.matrix[0][
            0
        ]
        == 1
    )
    assert one.covariance_at_epoch(tai).covariance.matrix[0][0] == 2


def test_ephemeris_oem_files(tmp_path):
    eph = circular_ephemeris(4)
    for fmt, first in ((OEMFormat.XML, "<"), ("XmL", "<"), (OEMFormat.KVN, "C"), ("kvn", "C")):
        path = tmp_path / "out.oem"
        assert eph.to_oem_file(str(path), ReferenceFrame.GCRS, TimeSystem.UTC, header(), "X", fmt) is None
        assert path.read_text()[0] == first
        (back,) = Ephemeris.from_oem_file(str(path))
        for a, b in zip(back.get_states(), eph.get_states()):
            assert vec6(a) == pytest.approx(vec6(b), abs=2e-5)
    with pytest.raises(ValueError, match='^unknown OEM format "js\\\\"on"; expected "kvn" or "xml"$'):
        eph.to_oem_file(str(tmp_path / "x"), ReferenceFrame.TEME, TimeSystem.UTC, header(), "X", 'JS"ON')
    # Control characters are escaped, so the message stays one line.
    with pytest.raises(ValueError, match='^unknown OEM format "k\\\\nvn\\\\u\\{1\\}"; expected "kvn" or "xml"$'):
        eph.to_oem_file(str(tmp_path / "x"), ReferenceFrame.TEME, TimeSystem.UTC, header(), "X", "k\nvn\x01")
    with pytest.raises(TypeError, match='^OEM format must be an OEMFormat or one of the strings "kvn" / "xml"$'):
        eph.to_oem_file(str(tmp_path / "x"), ReferenceFrame.TEME, TimeSystem.UTC, header(), "X", 1)
    with pytest.raises(ValueError):
        eph.to_oem_file(str(tmp_path / "no" / "dir"), ReferenceFrame.TEME, TimeSystem.UTC, header(), "X", "kvn")
    with pytest.raises(ValueError, match="^cannot read message file .*missing: No such file"):
        Ephemeris.from_oem_file(str(tmp_path / "missing"))


# ---- Python classes -----------------------------------------------------------------------


def test_class_rules():
    oem = OEM.from_kvn(message(extra="COVARIANCE_START\n" + cov_record("2024-01-01T00:00:00")))
    for cls in (OEM, OEMSegment, OEMMetadata, OEMCovarianceRecord):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        oem.header = header()
    with pytest.raises(AttributeError):
        oem.segments[0].metadata.object_name = "x"
    states = oem.segments[0].states
    states.append(states[0])
    assert len(oem.segments[0].states) == 2
    assert oem.segments[0].states is not oem.segments[0].states
    with pytest.raises(TypeError, match="text"):
        OEM.from_kvn(5)
    with pytest.raises(TypeError, match="epoch"):
        oem.covariance_at_epoch("now")
    text = oem.to_kvn()
    assert text.endswith("\n") and not text.endswith("\n\n")
    assert OEM.from_kvn.__text_signature__ == "(text)"
    assert OEM.covariance_at_epoch.__text_signature__ == "($self, epoch)"
    assert OEM.from_ephemeris.__text_signature__ == "(ephemeris, frame, time_system, header, object_id)"


# ---- parallel paths -----------------------------------------------------------------------

PARALLEL_SCRIPT = """
import hashlib, math, sys
import norvane
norvane.set_thread_count({threads})
from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.schemas import NDMHeader, OEM
from norvane.time import ModifiedJulianDate, TimeSpan
t0 = ModifiedJulianDate(57750, 0, TimeSystem.UTC)
states = [CartesianState(t0 + TimeSpan.from_seconds(30.0 * i), ReferenceFrame.TEME,
                         CartesianVector(7000 * math.cos(i / 50), 7000 * math.sin(i / 50), i / 7),
                         CartesianVector(-7.5 * math.sin(i / 50), 7.5 * math.cos(i / 50), 0.001 * i))
          for i in range(1500)]
header = NDMHeader("2.0", t0, "T")
oem = Ephemeris.from_teme_states("S", states).to_oem(ReferenceFrame.GCRS, TimeSystem.TT, header, "X")
kvn, xml = oem.to_kvn(), oem.to_xml()
again = OEM.from_kvn(kvn)
assert again.to_kvn() == kvn and OEM.from_xml(xml).to_kvn() == kvn
teme = again.to_ephemerides()[0]
digest = hashlib.sha256((kvn + xml + repr([s.position.x for s in teme.get_states()])).encode()).hexdigest()
# Two runs of failing knots far apart, in time order: the first in table order is reported
# whatever the timing.
def moved(i, day, first):
    return CartesianState(ModifiedJulianDate(day, 0, TimeSystem.UTC) + TimeSpan.from_seconds(30.0 * (i - first)),
                          ReferenceFrame.TEME, states[i].position, states[i].velocity)
bad = states[:700] + [moved(i, 99100, 700) for i in range(700, 1400)] + [moved(i, 99900, 1400) for i in range(1400, 1500)]
try:
    Ephemeris.from_teme_states("S", bad).to_oem(ReferenceFrame.ITRF, TimeSystem.UTC, header, "X")
except ValueError as e:
    error = str(e)
rows = kvn.split("\\n")
first = next(i for i, r in enumerate(rows) if r.startswith("20"))
rows[first + 900] = rows[first + 900].replace(" ", " x", 1)
rows[first + 1300] = rows[first + 1300] + " 1"
try:
    OEM.from_kvn("\\n".join(rows))
except ValueError as e:
    read_error = str(e)
print(digest)
print(error)
print(read_error)
"""


def test_large_messages_are_identical_for_one_and_many_threads():
    outputs = [run_python(PARALLEL_SCRIPT.format(threads=n)).stdout for n in (1, 4)]
    assert outputs[0] == outputs[1]
    digest, error, read_error = outputs[0].splitlines()
    assert error.startswith("frame transform failed: ") and "99100" in error
    assert read_error.startswith("invalid value x") and "state row component" in read_error


# ---- independent reader and writer --------------------------------------------------------

ndm = pytest.importorskip("ccsds_ndm.ndm_io")


def theirs(text):
    return ndm.NdmIo().from_string(text)


def their_text(tree, fmt):
    return ndm.NdmIo().to_string(tree, getattr(ndm.NDMFileFormats, fmt))


def test_their_reader_reads_ours():
    oem = OEM.from_kvn(full_message())
    for text in (oem.to_kvn(), oem.to_xml()):
        tree = theirs(text)
        segments = tree.body.segment
        assert len(segments) == len(oem.segments)
        for seg, ours in zip(segments, oem.segments):
            assert seg.metadata.object_name == ours.metadata.object_name
            assert str(
                seg.metadata.ref_frame.value if hasattr(seg.metadata.ref_frame, "value") else seg.metadata.ref_frame
            ) in ("EME2000", "ITRF2000")
            vectors = seg.data.state_vector
            assert len(vectors) == len(ours.states)
            for v, state in zip(vectors, ours.states):
                assert OEM.from_kvn(message(rows=f"{v.epoch} 0 0 0 0 0 0\n")).segments[0].states[
                    0
                ].epoch == state.epoch.to_system(TimeSystem.UTC)
                got = [v.x.value, v.y.value, v.z.value, v.x_dot.value, v.y_dot.value, v.z_dot.value]
                assert got == pytest.approx(vec6(state), abs=1e-6)
                if state.acceleration is not None:
                    assert v.x_ddot.value == pytest.approx(state.acceleration.x, abs=1e-12)
            for m, record in zip(seg.data.covariance_matrix, ours.covariance_records):
                values = [getattr(m, k.lower()).value for k in COV_KEYS]
                lower = [record.covariance.matrix[i][j] for i in range(6) for j in range(i + 1)]
                assert values == pytest.approx(lower, rel=1e-6)


def test_we_read_their_kvn_and_xml():
    # Their KVN writes covariance as bare rows of the lower triangle.
    plain = OEM.from_kvn(full_message().split("COVARIANCE_START")[0])
    covariant = OEM.from_kvn(full_message())
    for source in (plain, covariant):
        for fmt in ("KVN", "XML"):
            text = their_text(theirs(source.to_xml()), fmt)
            same_message(source, OEM.from_str_any(text))
    assert "\n1e-06\n" in their_text(theirs(covariant.to_xml()), "KVN")


def test_random_covariances_in_their_kvn_read_back_exactly():
    oem = OEM.from_kvn(
        message(
            METADATA.replace("EME2000", "TEME"),
            extra="COVARIANCE_START\n" + cov_record("2024-01-01T00:00:00") + "COVARIANCE_STOP\n",
        )
    )
    matrices = realistic_covariances(25, seed=7)
    text = oem.to_kvn()
    records = "".join(
        f"EPOCH = 2024-01-01T00:{k:02d}:00\nCOV_REF_FRAME = RTN\n" + "\n".join(covariance_lines(COV_KEYS, m)) + "\n"
        for k, m in enumerate(matrices)
    )
    ours = OEM.from_kvn(text.split("COVARIANCE_START")[0] + "COVARIANCE_START\n" + records + "COVARIANCE_STOP\n")
    theirs_kvn = their_text(theirs(ours.to_xml()), "KVN")
    back = OEM.from_str_any(theirs_kvn).segments[0].covariance_records
    assert len(back) == len(matrices)
    for got, want in zip(back, ours.segments[0].covariance_records):
        assert got.covariance.matrix == want.covariance.matrix


@pytest.mark.parametrize("version", ["2.0", "3.0"])
def test_headers_hold_only_what_their_version_has(version, caplog):
    # MESSAGE_ID and CLASSIFICATION entered the XML header with version 3.0; a version 2.0
    # reader refuses either element.
    eph = circular_ephemeris(3)
    head = NDMHeader(
        version,
        ModifiedJulianDate(60310, 0, TimeSystem.UTC),
        "ORIG",
        message_id="MID1",
        classification="unclassified",
    )
    oem = eph.to_oem(ReferenceFrame.J2000, TimeSystem.TDB, head, "2017-001A")
    with caplog.at_level("WARNING"):
        xml = oem.to_xml()
    tags = [c.tag for c in ET.fromstring(xml).find("header")]
    tree = theirs(xml)
    if version == "2.0":
        assert "MESSAGE_ID" not in tags and "CLASSIFICATION" not in tags
        warned = [r.getMessage() for r in caplog.records]
        assert any("no place for MESSAGE_ID in XML" in m and '"MID1"' in m for m in warned)
        assert any("no place for CLASSIFICATION in XML" in m for m in warned)
        assert OEM.from_xml(xml).header.message_id is None
    else:
        assert tags == ["CLASSIFICATION", "CREATION_DATE", "ORIGINATOR", "MESSAGE_ID"]
        assert OEM.from_xml(xml).header.message_id == "MID1"
        assert not [r for r in caplog.records if "no place" in r.getMessage()]
    assert len(tree.body.segment) == 1
    # The KVN header keeps both fields in every version (their KVN reader takes them).
    kvn = oem.to_kvn()
    assert "MESSAGE_ID = MID1" in kvn and "CLASSIFICATION = unclassified" in kvn
    theirs(kvn)


# ---- fuzz ---------------------------------------------------------------------------------

TOKENS = [
    "META_START",
    "META_STOP",
    "COVARIANCE_START",
    "COVARIANCE_STOP",
    "EPOCH = ",
    "=",
    "<",
    ">",
    "</",
    "&",
    "<stateVector>",
    "</data>",
    "1e999",
    "nan",
    "-",
    "T",
    ":",
    "\n",
    " ",
    "\u00a0",
    "\ufeff",
    "COMMENT",
]


@pytest.mark.parametrize("notation", ["kvn", "xml"])
def test_random_mutations_end_in_a_message_or_a_value_error(notation):
    oem = OEM.from_kvn(full_message())
    seed_text = oem.to_kvn() if notation == "kvn" else oem.to_xml()
    rng = random.Random(2024 if notation == "kvn" else 2025)
    outcomes = {"read": 0, "refused": 0}
    for _ in range(3000):
        text = mutate(rng, seed_text, TOKENS)
        try:
            read = OEM.from_str_any(text)
        except ValueError:
            outcomes["refused"] += 1
            continue
        outcomes["read"] += 1
        for record in (r for segment in read.segments for r in segment.covariance_records):
            assert record.covariance.dimension == 6
            assert record.covariance.covariance_type == record.covariance_type
        # Whatever was read can be written again or is refused cleanly.
        for write in (read.to_kvn, read.to_xml):
            try:
                write()
            except ValueError:
                pass
    assert outcomes["read"] > 0 and outcomes["refused"] > 0


# ---- the UTC leap second ---------------------------------------------------------------------------


def across_the_leap_second():
    """TEME states every half second from 2016-12-31T23:59:59 UTC to 00:00:01 UTC, through the
    inserted second 23:59:60 (TAI 2017-01-01T00:00:35 to 38)."""
    epochs = [ModifiedJulianDate(57754, 35_000_000_000 + 500_000_000 * k, TimeSystem.TAI) for k in range(7)]
    return Ephemeris.from_teme_states(
        "S",
        [
            CartesianState(
                t, ReferenceFrame.TEME, CartesianVector(7000.0, 7.5 * k * 0.5, 0.0), CartesianVector(0, 7.5, 0)
            )
            for k, t in enumerate(epochs)
        ],
    )


LEAP_TEXTS = [
    "2016-12-31T23:59:59.000",
    "2016-12-31T23:59:59.500",
    "2016-12-31T23:59:60.000",
    "2016-12-31T23:59:60.500",
    "2017-01-01T00:00:00.000",
    "2017-01-01T00:00:00.500",
    "2017-01-01T00:00:01.000",
]


@pytest.mark.parametrize("notation", ["kvn", "xml"])
def test_utc_messages_write_and_read_the_leap_second_as_its_own_instant(notation):
    eph = across_the_leap_second()
    oem = eph.to_oem(ReferenceFrame.TEME, TimeSystem.UTC, header(), "X")
    text = oem.to_kvn() if notation == "kvn" else oem.to_xml()
    if notation == "kvn":
        rows = [line.split()[0] for line in text.splitlines() if line.startswith("201")]
        assert rows == LEAP_TEXTS
    else:
        root = ET.fromstring(text)
        assert [e.text for e in root.iter("EPOCH")] == LEAP_TEXTS
    read = OEM.from_kvn(text) if notation == "kvn" else OEM.from_xml(text)
    (back,) = read.to_ephemerides()
    assert [s.epoch.to_system(TimeSystem.TAI) for s in back.get_states()] == [s.epoch for s in eph.get_states()]
    assert [s.position.y for s in back.get_states()] == [s.position.y for s in eph.get_states()]


def test_an_outside_utc_row_at_second_60_is_read_as_the_leap_second():
    metadata = (
        METADATA.replace("2024-01-01T00:00:00", "2016-12-31T23:59:59")
        .replace("2024-01-01T00:02:00", "2017-01-01T00:00:00")
        .replace("EME2000", "TEME")
    )
    rows = "2016-12-31T23:59:59 7000 0 0 0 7.5 0\n2016-12-31T23:59:60 7000 7.5 0 0 7.5 0\n2017-01-01T00:00:00 7000 15 0 0 7.5 0\n"
    oem = OEM.from_kvn(message(metadata=metadata, rows=rows))
    epochs = [s.epoch.to_system(TimeSystem.TAI) for s in oem.segments[0].states]
    assert epochs == [ModifiedJulianDate(57754, 35_000_000_000 + 1_000_000_000 * k, TimeSystem.TAI) for k in range(3)]
    (eph,) = oem.to_ephemerides()
    assert [s.position.y for s in eph.get_states()] == [0.0, 7.5, 15.0]
    # Second 60 on a day without a leap second names no instant.
    with pytest.raises(ValueError, match="2016-12-30T23:59:60"):
        OEM.from_kvn(message(metadata=metadata, rows=rows.replace("2016-12-31T23:59:60", "2016-12-30T23:59:60")))


@pytest.mark.parametrize("text", ["2017-02-30T00:00:00", "2017-04-31T12:00:00", "2017-01-01T12:00:60"])
def test_days_and_seconds_that_do_not_exist_are_refused(text):
    rows = f"{text} 7000 0 0 0 7.5 0\n"
    with pytest.raises(ValueError, match=text):
        OEM.from_kvn(message(rows=ROWS + rows))
