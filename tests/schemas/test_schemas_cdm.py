"""Conjunction data messages: reading the reference CDMs, the KVN and XML readers' rules, the writers
and their refusals, round trips with ccsds-ndm, from_conjunction and the block classes."""

import math
import random
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import (
    CDMCovarianceMethod,
    CDMManeuverable,
    CovarianceType,
    ReferenceFrame,
    TimeSystem,
)
from norvane.estimation import CovarianceMatrix
from norvane.events import CloseApproachReport
from norvane.schemas import (
    CDM,
    OEM,
    OMM,
    CDMAdditionalParameters,
    CDMHeader,
    CDMODParameters,
)
from norvane.time import ModifiedJulianDate
from support.fuzz import edit_characters
from support.paths import DATA
from support.pc_cases import PC_DATA, cdm_pair, expected_rows, read_cdm_columns, rtn_matrix

CDM_FILES = sorted(p for p in __import__("os").listdir(PC_DATA) if p.endswith(".cdm"))


def clean_text(name):
    """The CDM without its NaN-valued lines, which the reader refuses as non-finite numbers, and
    with the Alfano files' relative velocities labelled "[m/s]" where they say "[m]"."""
    with open(f"{PC_DATA}/{name}") as f:
        lines = [line for line in f if not re.search(r"=\s*NaN\b", line)]
    return "".join(re.sub(r"^(RELATIVE_VELOCITY_\w.*)\[m\]", r"\1[m/s]", line) for line in lines)


def read(name):
    return CDM.from_kvn(clean_text(name))


# ---- the reference CDMs ---------------------------------------------------------------------


@pytest.mark.parametrize("name", CDM_FILES)
def test_reference_cdms_read_like_a_column_parser(name):
    cdm = read(name)
    columns = read_cdm_columns(name)
    assert cdm.header.message_version == "1.0" and cdm.header.originator
    tca = cdm.relative_metadata.tca
    assert tca.time_system == TimeSystem.UTC
    if name.startswith("Alfano"):
        assert tca == ModifiedJulianDate(51544, 0, TimeSystem.UTC)
    for obj, fields in zip((cdm.object1, cdm.object2), columns):
        s = obj.state
        assert (s.position.x, s.position.y, s.position.z) == (fields["X"], fields["Y"], fields["Z"])
        assert (s.velocity.x, s.velocity.y, s.velocity.z) == (fields["X_DOT"], fields["Y_DOT"], fields["Z_DOT"])
        assert obj.reference_frame == ReferenceFrame.J2000 and s.reference_frame == ReferenceFrame.J2000
        assert s.epoch == tca
        assert obj.covariance.covariance_type == CovarianceType.Relative
        np.testing.assert_allclose(obj.covariance.matrix, rtn_matrix(fields), rtol=1e-15, atol=0)
    raw = open(f"{PC_DATA}/{name}").read()
    if "NaN" in raw:
        with pytest.raises(ValueError, match="value must be finite"):
            CDM.from_kvn(re.sub(r"(?m)^(RELATIVE_VELOCITY_\w.*)\[m\]", r"\1[m/s]", raw))
    if name.startswith("Alfano"):
        without_nan = "".join(line for line in raw.splitlines(True) if "NaN" not in line)
        with pytest.raises(ValueError, match=re.escape("unit mismatch for RELATIVE_VELOCITY_R: expected m/s, found m")):
            CDM.from_kvn(without_nan)


@pytest.mark.parametrize("row", expected_rows("pc2d_foster")[:9], ids=lambda r: r["cdm_file"])
def test_pc_from_cdm_objects_matches_reference(row):
    cdm = read(row["cdm_file"])
    j2000 = CovarianceType.Inertial(ReferenceFrame.J2000)
    o1, o2 = cdm.object1, cdm.object2
    c1 = o1.covariance.to_type(j2000, o1.state)
    c2 = o2.covariance.to_type(j2000, o2.state)
    half = float(row["hbr_m"]) / 2
    pc = CloseApproachReport.get_probability_of_collision(o1.state, o2.state, c1, c2, half, half)
    assert pc == pytest.approx(float(row["expected_pc"]), rel=1e-3)
    sa, sb, ca, cb = cdm_pair(row["cdm_file"])
    assert pc == pytest.approx(CloseApproachReport.get_probability_of_collision(sa, sb, ca, cb, half, half), rel=1e-12)


def test_reference_cdm_fields():
    cdm = read("AlfanoTestCase01.cdm")
    rel = cdm.relative_metadata
    assert rel.miss_distance == pytest.approx(0.005049717, rel=1e-15)
    assert rel.relative_speed == pytest.approx(1.4142377e-5, rel=1e-15)
    assert rel.comments == ["HBR                        = 15.0"]
    o1 = cdm.object1
    assert (o1.object_designator, o1.catalog_name, o1.ephemeris_name) == ("1001", "SATCAT", "NONE")
    assert o1.maneuverable == CDMManeuverable.Yes and o1.covariance_method == CDMCovarianceMethod.Calculated
    assert o1.od_parameters is not None and o1.od_parameters.time_lastob_start is not None
    assert o1.od_parameters.obs_used is None


# ---- reader rules ---------------------------------------------------------------------------

MINIMAL = clean_text("AlfanoTestCase02.cdm")


def edit(text, keyword, value=None, occurrence=0):
    """Replace (or with None remove) the occurrence-th line of `keyword`."""
    lines = text.splitlines()
    hits = [i for i, line in enumerate(lines) if re.match(rf"{keyword}\s*=", line)]
    i = hits[occurrence]
    if value is None:
        del lines[i]
    else:
        lines[i] = f"{keyword} = {value}"
    return "\n".join(lines) + "\n"


KVN_REJECTS = [
    (
        lambda t: edit(t, "OBJECT", None),
        "missing required field OBJECT in cdm (expected exactly two OBJECT blocks) block",
    ),
    (lambda t: t + "OBJECT = OBJECT3\n", "missing required field OBJECT in cdm (expected exactly two OBJECT blocks)"),
    (lambda t: edit(t, "CCSDS_CDM_VERS", "2.0"), "unsupported CDM version 2.0"),
    (lambda t: edit(t, "CCSDS_CDM_VERS", "1.00"), "unsupported CDM version 1.00"),
    (lambda t: edit(t, "MESSAGE_ID", None), "missing required field MESSAGE_ID in cdm header block"),
    (lambda t: edit(t, "TCA", None), "missing required field TCA in cdm relative metadata block"),
    (lambda t: edit(t, "CR_R", None), "missing required field CR_R in cdm object covariance block"),
    (lambda t: edit(t, "Z_DOT", None, 1), "missing required field Z_DOT in cdm object block"),
    (lambda t: edit(t, "MANEUVERABLE", "Y"), "invalid value Y for MANEUVERABLE: expected YES, NO, or N/A"),
    (lambda t: edit(t, "COVARIANCE_METHOD", "CALC"), "invalid value CALC for COVARIANCE_METHOD: expected CALCULATED"),
    (lambda t: edit(t, "EARTH_TIDES", "maybe"), "invalid value maybe for EARTH_TIDES: expected YES or NO"),
    (lambda t: edit(t, "REF_FRAME", "PEF"), "unsupported reference frame PEF"),
    (lambda t: edit(t, "RELATIVE_POSITION_R", "abc"), "invalid value abc for RELATIVE_POSITION_R"),
    (lambda t: edit(t, "ORIGINATOR", "A") + "", None),
    (lambda t: t.replace("MESSAGE_ID", "ORIGINATOR = X\nMESSAGE_ID", 1), "duplicated keyword ORIGINATOR"),
]


@pytest.mark.parametrize(("change", "message"), KVN_REJECTS)
def test_kvn_reader_rules(change, message):
    text = change(MINIMAL)
    if message is None:
        assert CDM.from_kvn(text).header.originator == "A"
        return
    with pytest.raises(ValueError, match=re.escape(message)):
        CDM.from_kvn(text)


def test_kvn_reader_tolerances():
    text = edit(MINIMAL, "MISS_DISTANCE", "250.5 [m]")
    text = edit(text, "MANEUVERABLE", " n/a ")
    text = edit(text, "COVARIANCE_METHOD", "calculated", 1)
    text = edit(text, "RELATIVE_POSITION_N", None)
    text = text.replace("TCA", "tca", 1).replace(
        "OBJECT                             = OBJECT1", "META_START\nOBJECT =  object1 "
    )
    text = text.replace("OBJECT                             = OBJECT2", "COMMENT before two\nOBJECT = OBJECT2")
    text = text.replace("ORIGINATOR", "COMMENT header note\nORIGINATOR", 1)
    cdm = CDM.from_kvn(text)
    assert cdm.relative_metadata.miss_distance == 0.2505
    assert cdm.relative_metadata.comments == ["HBR                        = 4.0"]
    assert cdm.header.comments == ["header note"]
    assert cdm.object1.maneuverable == CDMManeuverable.NotApplicable
    assert cdm.object2.covariance_method == CDMCovarianceMethod.Calculated
    assert cdm.object1.comments[-1] == "before two"
    # Only the three keywords together make a relative position.
    assert "RELATIVE_POSITION_R" not in cdm.to_kvn()
    od = CDM.from_kvn(MINIMAL.replace("EPHEMERIS_NAME", "RESIDUALS_ACCEPTED = 97.5\nEPHEMERIS_NAME", 1))
    assert od.object1.od_parameters.residuals_accepted == 97.5


OBJECT1_LINE = "OBJECT                             = OBJECT1"
OBJECT2_LINE = "OBJECT                             = OBJECT2"


def test_each_comment_stays_with_its_block_in_both_notations():
    # The XML form puts a block's comments first inside its element; read back, object 1's went
    # to the relative metadata and object 2's to object 1.
    text = MINIMAL.replace(OBJECT1_LINE, OBJECT1_LINE + "\nCOMMENT about one").replace(
        OBJECT2_LINE, OBJECT2_LINE + "\nCOMMENT about two\nCOMMENT more about two"
    )
    cdm = CDM.from_kvn(text)
    comments = (cdm.header.comments, cdm.relative_metadata.comments, cdm.object1.comments, cdm.object2.comments)
    assert comments[1:] == (["HBR                        = 4.0"], ["about one"], ["about two", "more about two"])
    for back in (CDM.from_xml(cdm.to_xml()), CDM.from_kvn(cdm.to_kvn())):
        assert (
            back.header.comments,
            back.relative_metadata.comments,
            back.object1.comments,
            back.object2.comments,
        ) == comments


def test_object_blocks_are_read_by_their_designator():
    head, rest = MINIMAL.split(OBJECT1_LINE)
    block1, block2 = rest.split(OBJECT2_LINE)
    swapped = head + OBJECT2_LINE + block2.rstrip("\n") + "\n" + OBJECT1_LINE + block1
    expected = CDM.from_kvn(MINIMAL)
    assert expected.object1.object_designator != expected.object2.object_designator
    got = CDM.from_kvn(swapped)
    assert got.to_kvn() == expected.to_kvn()
    assert CDM.from_xml(got.to_xml()).to_kvn() == expected.to_kvn()
    for first, second, wrong in (("OBJECT1", "OBJECT1", "OBJECT1"), ("OBJECT2", "OBJECT3", "OBJECT3"),
                                 ("OBJECT", "OBJECT2", "OBJECT")):  # fmt: skip
        text = MINIMAL.replace(OBJECT1_LINE, f"OBJECT = {first}").replace(OBJECT2_LINE, f"OBJECT = {second}")
        with pytest.raises(ValueError) as raised:
            CDM.from_kvn(text)
        assert (
            str(raised.value) == f"invalid value {wrong} for OBJECT: expected one OBJECT1 block and one OBJECT2 block"
        )


def test_xml_reader_rules():
    xml = read("AlfanoTestCase03.cdm").to_xml()
    back = CDM.from_xml(xml)
    assert back.to_kvn() == read("AlfanoTestCase03.cdm").to_kvn()
    assert CDM.from_str_any("\n  " + xml).to_kvn() == back.to_kvn()
    cases = [
        (xml.replace(' version="1.0"', ""), "XML syntax error at offset 0: <cdm> missing version attribute"),
        (re.sub(r"<header>.*?</header>", "", xml, flags=re.S), "CDM missing <header>"),
        (xml.replace("<TCA>", "<tca>").replace("</TCA>", "</tca>"), "missing required field TCA in cdm relative"),
        (xml.replace("<metadata>", "<meta>", 1).replace("</metadata>", "</meta>", 1), "CDM segment missing <metadata>"),
        (xml.replace('version="1.0"', 'version="2.0"'), "unsupported CDM version 2.0"),
    ]
    for text, message in cases:
        with pytest.raises(ValueError, match=re.escape(message)):
            CDM.from_xml(text)
    # A COMMENT directly in <data> is dropped; the state vector is read whatever its position.
    moved = xml.replace("<data>", "<data>\n<COMMENT>dropped</COMMENT>", 1)
    assert CDM.from_xml(moved).object1.comments == []


# ---- writers ------------------------------------------------------------------------------

J2000 = CovarianceType.Inertial(ReferenceFrame.J2000)
TEME = CovarianceType.Inertial(ReferenceFrame.TEME)
TCA = ModifiedJulianDate(60000, 43200 * 10**9, TimeSystem.UTC)


def conjunction(frame=ReferenceFrame.TEME, cov_type=TEME, p=None, header=None):
    s1 = CartesianState(TCA, frame, CartesianVector(7000, 0, 0), CartesianVector(0, 7.5, 0))
    s2 = CartesianState(TCA, frame, CartesianVector(7001, 0, 0), CartesianVector(0, 7.5, 0.01))
    cov = CovarianceMatrix.from_matrix((np.diag([1e-4, 4e-4, 9e-4, 1e-8, 1e-8, 1e-8])).tolist(), cov_type)
    header = header or CDMHeader("1.0", TCA, "NORVANE", "MSG-1")
    return CDM.from_conjunction(header, TCA, s1, s2, cov, cov, p)


def test_from_conjunction_geometry_and_defaults():
    cdm = conjunction(p=1e-4)
    rel = cdm.relative_metadata
    assert rel.miss_distance == pytest.approx(1.0) and rel.relative_speed == pytest.approx(0.01)
    assert rel.collision_probability == 1e-4 and rel.collision_probability_method is None
    kvn = cdm.to_kvn()
    lines = kvn.splitlines()
    for line in [
        "MISS_DISTANCE = 1.000000E3 [m]",
        "RELATIVE_SPEED = 1.000000E1 [m/s]",
        "RELATIVE_POSITION_R = 1.000000E3 [m]",
        "RELATIVE_VELOCITY_N = 1.000000E1 [m/s]",
        "COLLISION_PROBABILITY = 1.000000E-4",
        "OBJECT_DESIGNATOR = 0",
        "CATALOG_NAME = SATCAT",
        "OBJECT_NAME = ",
        "EPHEMERIS_NAME = NONE",
        "COVARIANCE_METHOD = CALCULATED",
        "MANEUVERABLE = N/A",
        "REF_FRAME = TEME",
        "X = 7.000000E3 [km]",
        "CR_R = 1.000000E2 [m**2]",
    ]:
        assert line in lines, line
    assert kvn.endswith("\n") and not kvn.endswith("\n\n")
    # RTN covariance of object 1: R along x, T along y, N along z.
    np.testing.assert_allclose(np.diag(cdm.object1.covariance.matrix)[:3], [1e-4, 4e-4, 9e-4], rtol=1e-12)
    assert conjunction().relative_metadata.collision_probability is None


def test_from_conjunction_against_numpy():
    rng = np.random.default_rng(3)
    r1, v1 = np.array([6800.0, 1200.0, -300.0]), np.array([-1.2, 6.9, 2.1])
    r2, v2 = r1 + rng.normal(0, 0.5, 3), v1 + rng.normal(0, 1.0, 3)
    s1 = CartesianState(TCA, ReferenceFrame.J2000, CartesianVector(*r1), CartesianVector(*v1))
    s2 = CartesianState(TCA, ReferenceFrame.J2000, CartesianVector(*r2), CartesianVector(*v2))
    a = rng.normal(size=(6, 6))
    cov = CovarianceMatrix.from_matrix((a @ a.T * 1e-6).tolist(), J2000)
    cdm = CDM.from_conjunction(CDMHeader("1.0", TCA, "O", "M"), TCA, s1, s2, cov, cov)
    radial = r1 / np.linalg.norm(r1)
    normal = np.cross(r1, v1) / np.linalg.norm(np.cross(r1, v1))
    rotation = np.array([radial, np.cross(normal, radial), normal])
    text = cdm.to_kvn()
    for axis, name in enumerate("RTN"):
        pos = float(re.search(rf"RELATIVE_POSITION_{name} = (\S+)", text).group(1))
        vel = float(re.search(rf"RELATIVE_VELOCITY_{name} = (\S+)", text).group(1))
        assert pos == pytest.approx(1000 * (rotation @ (r2 - r1))[axis], rel=1e-6, abs=1e-9)
        assert vel == pytest.approx(1000 * (rotation @ (v2 - v1))[axis], rel=1e-6, abs=1e-9)
    assert cdm.relative_metadata.miss_distance == pytest.approx(np.linalg.norm(r2 - r1), rel=1e-14)
    big = np.zeros((6, 6))
    big[:3, :3] = rotation
    big[3:, 3:] = rotation
    expected = big @ (a @ a.T * 1e-6) @ big.T
    np.testing.assert_allclose(cdm.object1.covariance.matrix, expected, rtol=1e-9, atol=1e-15)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (
            {"frames": (ReferenceFrame.TEME, ReferenceFrame.J2000)},
            "frame transform failed: conjunction states must share a frame; got TEME and J2000",
        ),
        ({"frames": (ReferenceFrame.PEF, ReferenceFrame.PEF)}, "unsupported reference frame PEF"),
        ({"velocity": 1}, "frame transform failed: state1 has no velocity"),
        ({"velocity": 2}, "frame transform failed: state2 has no velocity"),
        ({"small": True}, "frame transform failed: "),
    ],
)
def test_from_conjunction_refusals(args, message):
    f1, f2 = args.get("frames", (ReferenceFrame.TEME, ReferenceFrame.TEME))
    v = CartesianVector(0, 7.5, 0)
    s1 = CartesianState(TCA, f1, CartesianVector(7000, 0, 0), None if args.get("velocity") == 1 else v)
    s2 = CartesianState(TCA, f2, CartesianVector(7001, 0, 0), None if args.get("velocity") == 2 else v)
    n = 3 if args.get("small") else 6
    cov = CovarianceMatrix.from_matrix(np.eye(n).tolist(), TEME)
    with pytest.raises(ValueError, match=re.escape(message)):
        CDM.from_conjunction(CDMHeader("1.0", TCA, "O", "M"), TCA, s1, s2, cov, cov)


def test_writer_keeps_the_message_order_and_writes_every_field_read():
    cdm = read("AlfanoTestCase05.cdm")
    kvn = cdm.to_kvn()
    keys = [line.split(" = ")[0] for line in kvn.splitlines()]
    assert keys[:4] == ["CCSDS_CDM_VERS", "CREATION_DATE", "ORIGINATOR", "MESSAGE_ID"]
    assert keys.count("OBJECT") == 2 and keys.count("CR_R") == 2
    # Force-model fields, then the OD parameters, then the state, as the message orders them.
    first = keys[: keys.index("OBJECT", keys.index("OBJECT") + 1)]
    order = ["REF_FRAME", "GRAVITY_MODEL", "INTRACK_THRUST", "TIME_LASTOB_START", "X", "CR_R", "CNDOT_NDOT"]
    assert [first.index(k) for k in order] == sorted(first.index(k) for k in order)
    assert "GRAVITY_MODEL = EGM-96: 36D 36O" in kvn and "EARTH_TIDES = YES" in kvn
    back = CDM.from_kvn(kvn)
    assert back.object1.od_parameters.time_lastob_start == cdm.object1.od_parameters.time_lastob_start
    root = ET.fromstring(cdm.to_xml())
    assert root.tag == "cdm" and list(root.attrib.items()) == [("id", "CCSDS_CDM_VERS"), ("version", "1.0")]
    assert [c.tag for c in root.find("body")] == ["relativeMetadataData", "segment", "segment"]
    assert [c.tag for c in root.find("body/segment/data")] == ["odParameters", "stateVector", "covarianceMatrix"]


# ---- numbers that read back, units, ranges --------------------------------------------------


def pc_2d(cdm, hbr_m):
    o1, o2 = cdm.object1, cdm.object2
    c1 = o1.covariance.to_type(J2000, o1.state)
    c2 = o2.covariance.to_type(J2000, o2.state)
    half = hbr_m / 2
    return CloseApproachReport.get_probability_of_collision(o1.state, o2.state, c1, c2, half, half)


def numbers_of(cdm):
    """Every number of the record, as the Python surface shows them."""
    out = [cdm.relative_metadata.miss_distance, cdm.relative_metadata.relative_speed]
    for obj in (cdm.object1, cdm.object2):
        s = obj.state
        out += [*s.position, *s.velocity, *np.asarray(obj.covariance.matrix).ravel()]
    return out


@pytest.mark.parametrize("row", expected_rows("pc2d_foster")[:9], ids=lambda r: r["cdm_file"])
@pytest.mark.parametrize("notation", ["kvn", "xml"])
def test_a_written_cdm_reads_back_to_the_same_numbers_and_pc(row, notation):
    """Case 9's objects sit 5 m apart at 40,010 km: seven digits wrote both Z as 4.001055E4 and
    the Pc of the message read back fell from 0.2902 to 0."""
    cdm = read(row["cdm_file"])
    back = CDM.from_str_any(cdm.to_kvn() if notation == "kvn" else cdm.to_xml())
    assert numbers_of(back) == numbers_of(cdm)
    hbr = float(row["hbr_m"])
    assert pc_2d(back, hbr) == pc_2d(cdm, hbr) == pytest.approx(float(row["expected_pc"]), rel=1e-3)
    if row["cdm_file"] == "AlfanoTestCase09.cdm":
        assert (back.object1.state.position.z, back.object2.state.position.z) == (40010.548546, 40010.553862)


def test_numbers_keep_the_six_digit_text_where_it_is_exact():
    kvn = conjunction(p=1.23e-4).to_kvn()
    for line in ["MISS_DISTANCE = 1.000000E3 [m]", "X = 7.000000E3 [km]", "COLLISION_PROBABILITY = 1.230000E-4"]:
        assert line in kvn.splitlines()
    assert "Y_DOT = 7.500000E0 [km/s]" in kvn.splitlines()


def full_text():
    """A KVN message with every field the reader reads, in the message's order."""
    text = MINIMAL.replace("RELATIVE_VELOCITY_N", "COMMENT relative note\nRELATIVE_VELOCITY_N").replace(
        "MESSAGE_ID", "MESSAGE_FOR = OPERATOR\nMESSAGE_ID", 1
    )
    screening = (
        "START_SCREEN_PERIOD = 1999-12-31T00:00:00\nSTOP_SCREEN_PERIOD = 2000-01-02T00:00:00.125\n"
        "SCREEN_VOLUME_FRAME = RTN\nSCREEN_VOLUME_SHAPE = ELLIPSOID\nSCREEN_VOLUME_X = 200 [m]\n"
        "SCREEN_VOLUME_Y = 1000 [m]\nSCREEN_VOLUME_Z = 1.5 [km]\nSCREEN_ENTRY_TIME = 1999-12-31T23:59:00\n"
        "SCREEN_EXIT_TIME = 2000-01-01T00:01:00\nCOLLISION_PROBABILITY = 6.2222670E-03\n"
        "COLLISION_PROBABILITY_METHOD = FOSTER-1992\n"
    )
    text = text.replace("COMMENT HBR", screening + "COMMENT HBR", 1)
    od = (
        "RECOMMENDED_OD_SPAN = 7.5 [d]\nACTUAL_OD_SPAN = 6.25 [d]\nOBS_AVAILABLE = 120\nOBS_USED = 118\n"
        "TRACKS_AVAILABLE = 14\nTRACKS_USED = 13\nRESIDUALS_ACCEPTED = 97.5 [%]\nWEIGHTED_RMS = 1.234\n"
        "AREA_PC = 12.5 [m**2]\nCD_AREA_OVER_MASS = 0.0125 [m**2/kg]\nCR_AREA_OVER_MASS = 0.0143 [m**2/kg]\n"
        "THRUST_ACCELERATION = 1.5E-6 [m/s**2]\nSEDR = 3.2E-4 [W/kg]\n"
    )
    text = text.replace("X                                  =", od + "X                                  =")
    return text.replace("OBJECT_NAME                        = 2002", "OBJECT_NAME = 2002\nOBJECT_TYPE = PAYLOAD")


def test_every_field_read_is_written_and_reads_back():
    source = CDM.from_kvn(full_text())
    obj = source.object2
    assert obj.od_parameters.tracks_used == 13 and obj.additional_parameters.sedr == 3.2e-4
    kvn, xml = source.to_kvn(), source.to_xml()
    for text in (kvn, xml):
        back = CDM.from_str_any(text)
        # A fixed point: what is written reads back to a record that writes the same text.
        assert back.to_kvn() == kvn and back.to_xml() == xml
        assert numbers_of(back) == numbers_of(source)
        assert back.header.message_for == "OPERATOR"
    lines = kvn.splitlines()
    for line in [
        "SCREEN_VOLUME_Z = 1.500000E3 [m]",
        "STOP_SCREEN_PERIOD = 2000-01-02T00:00:00.125",
        "COLLISION_PROBABILITY_METHOD = FOSTER-1992",
        "OBJECT_TYPE = PAYLOAD",
        "RESIDUALS_ACCEPTED = 9.750000E1 [%]",
        "SEDR = 3.200000E-4 [W/kg]",
        "OBS_USED = 118",
        "SOLAR_RAD_PRESSURE = YES",
        "CR_R = 1.988970262612387E1 [m**2]",
    ]:
        assert line in lines, line
    assert re.search(r"^CRDOT_T = \S+ \[m\*\*2/s\]$", kvn, re.M) and re.search(
        r"^CNDOT_NDOT = \S+ \[m\*\*2/s\*\*2\]$", kvn, re.M
    )
    # The peer reads the screening, OD and additional fields where the message puts them.
    for peer in (ccsds_ndm_io.NdmIo().from_string(kvn), ccsds_ndm_io.NdmIo().from_string(xml)):
        rel = peer.body.relative_metadata_data
        assert rel.screen_volume_z.value == 1500.0 and rel.collision_probability == pytest.approx(6.222267e-3)
        data = peer.body.segment[1].data
        assert data.od_parameters.obs_used == 118 and data.additional_parameters.sedr.value == 3.2e-4


@pytest.mark.parametrize(
    ("keyword", "value", "get", "expected"),
    [
        ("MISS_DISTANCE", "5 [km]", lambda c: c.relative_metadata.miss_distance, 5.0),
        ("MISS_DISTANCE", "5 [M]", lambda c: c.relative_metadata.miss_distance, 0.005),
        ("MISS_DISTANCE", "5", lambda c: c.relative_metadata.miss_distance, 0.005),
        ("RELATIVE_SPEED", "14.2 [km/s]", lambda c: c.relative_metadata.relative_speed, 14.2),
        ("CR_R", "4.0E-4 [km**2]", lambda c: c.object1.covariance.matrix[0][0], 4e-4),
        ("CR_R", "4.0E2 [m**2]", lambda c: c.object1.covariance.matrix[0][0], 4e-4),
        ("CRDOT_T", "-2.5E-3 [km**2/s]", lambda c: c.object1.covariance.matrix[3][1], -2.5e-3),
        ("CNDOT_NDOT", "1.0E-8 [KM**2/S**2]", lambda c: c.object1.covariance.matrix[5][5], 1e-8),
        ("X", "-5532700.658 [m]", lambda c: c.object1.state.position.x, -5532.700658),
        ("X_DOT", "-1450.945128 [m/s]", lambda c: c.object1.state.velocity.x, -1.450945128),
    ],
)
def test_units_the_message_allows_are_converted(keyword, value, get, expected):
    assert get(CDM.from_kvn(edit(MINIMAL, keyword, value))) == expected
    xml = read("AlfanoTestCase02.cdm").to_xml()
    number, _, units = value.partition(" [")
    attribute = f' units="{units[:-1]}"' if units else ""
    xml = re.sub(
        rf"<{keyword}( units=\"[^\"]*\")?>[^<]*</{keyword}>", f"<{keyword}{attribute}>{number}</{keyword}>", xml, 1
    )
    assert get(CDM.from_xml(xml)) == expected


@pytest.mark.parametrize(
    ("keyword", "value", "message"),
    [
        ("MISS_DISTANCE", "5 [kg]", "unit mismatch for MISS_DISTANCE: expected m, found kg"),
        ("RELATIVE_VELOCITY_R", "1 [m]", "unit mismatch for RELATIVE_VELOCITY_R: expected m/s, found m"),
        ("CR_R", "1 [m**2/s]", "unit mismatch for CR_R: expected m**2, found m**2/s"),
        ("CTDOT_TDOT", "1 [m**2/s]", "unit mismatch for CTDOT_TDOT: expected m**2/s**2, found m**2/s"),
        ("Z", "40010 [deg]", "unit mismatch for Z: expected km, found deg"),
        ("RECOMMENDED_OD_SPAN", "3 [s]", "unit mismatch for RECOMMENDED_OD_SPAN: expected d, found s"),
        ("MISS_DISTANCE", "-1.0 [m]", "invalid value -1.0 for MISS_DISTANCE: value must not be negative"),
        ("RELATIVE_SPEED", "-0.5", "invalid value -0.5 for RELATIVE_SPEED: value must not be negative"),
        ("CN_N", "-4.3E-2", "invalid value -4.3E-2 for CN_N: variance must not be negative"),
        ("CTDOT_TDOT", "-1e-9", "invalid value -1e-9 for CTDOT_TDOT: variance must not be negative"),
        ("COLLISION_PROBABILITY", "1.5", "invalid value 1.5 for COLLISION_PROBABILITY: must be between 0 and 1"),
        ("COLLISION_PROBABILITY", "-1e-9", "invalid value -1e-9 for COLLISION_PROBABILITY: must be between 0 and 1"),
    ],
)
def test_units_and_values_the_message_refuses(keyword, value, message):
    text = MINIMAL if keyword in MINIMAL else MINIMAL.replace("COMMENT HBR", f"{keyword} = 0\nCOMMENT HBR", 1)
    if keyword == "RECOMMENDED_OD_SPAN":
        text = MINIMAL.replace("EPHEMERIS_NAME", "RECOMMENDED_OD_SPAN = 0\nEPHEMERIS_NAME", 1)
    with pytest.raises(ValueError) as info:
        CDM.from_kvn(edit(text, keyword, value))
    assert str(info.value) == message
    # Negative variances off the diagonal are covariances, and 0 and 1 are probabilities.
    assert CDM.from_kvn(edit(MINIMAL, "CT_R", "-1.0E3"))
    for p in ("0", "1"):
        assert CDM.from_kvn(MINIMAL.replace("COMMENT HBR", f"COLLISION_PROBABILITY = {p}\nCOMMENT HBR", 1))


def test_writers_and_from_conjunction_refuse_what_the_readers_refuse():
    cdm = conjunction()
    rel = cdm.relative_metadata
    rel.collision_probability = 1.5
    cdm.relative_metadata = rel
    for write in (cdm.to_kvn, cdm.to_xml):
        with pytest.raises(
            ValueError, match="invalid value 1.500000E0 for COLLISION_PROBABILITY: must be between 0 and 1"
        ):
            write()
    for p in (1.5, -0.1, float("nan")):
        with pytest.raises(ValueError, match="for COLLISION_PROBABILITY: must be between 0 and 1"):
            conjunction(p=p)
    huge = CovarianceMatrix.from_matrix((np.eye(6) * 1e305).tolist(), TEME)
    s1, s2 = cdm.object1.state, cdm.object2.state
    overflowing = CDM.from_conjunction(CDMHeader("1.0", TCA, "O", "M"), TCA, s1, s2, huge, huge)
    with pytest.raises(ValueError, match="for CR_R: value must be finite"):
        overflowing.to_kvn()


# ---- text refusals and what is written ------------------------------------------------------

FORBIDDEN = ["\n", "\r", "\x00", "\x07", "\x1b", "\x7f", "\x85", "\u2028", "\u2029", "\ufffe", "\uffff"]


@pytest.mark.parametrize("char", FORBIDDEN, ids=lambda c: f"U+{ord(c):04X}")
@pytest.mark.parametrize("where", ["comment", "name"])
def test_forbidden_characters_are_refused(char, where):
    cdm = read("AlfanoTestCase01.cdm")
    obj = cdm.object2
    if where == "comment":
        obj.comments = ["bad" + char + "MESSAGE_ID = x"]
    else:
        obj.object_name = "bad" + char + "MESSAGE_ID = x"
    cdm.object2 = obj
    for write in (cdm.to_kvn, cdm.to_xml):
        with pytest.raises(ValueError, match="text must not contain line breaks or control characters"):
            write()


def test_tab_and_non_ascii_text_are_written():
    cdm = read("AlfanoTestCase01.cdm")
    obj = cdm.object1
    obj.object_name = "Sat\u00e9lite\t\u4e00 \U0001f6f0"
    obj.comments = ["tab\there", "\u00fcber"]
    cdm.object1 = obj
    header = cdm.header
    for text in (cdm.to_kvn(), cdm.to_xml()):
        back = CDM.from_str_any(text)
        assert back.object1.object_name == obj.object_name
    assert CDM.from_kvn(cdm.to_kvn()).object1.comments == ["tab\there", "\u00fcber"]
    assert header.message_id == "A09_case_01"


def test_non_finite_numbers_and_bad_frames_are_refused():
    cdm = conjunction()
    rel = cdm.relative_metadata
    rel.collision_probability = float("nan")
    cdm.relative_metadata = rel
    for write in (cdm.to_kvn, cdm.to_xml):
        with pytest.raises(ValueError, match="value must be finite"):
            write()
    itrf = conjunction(frame=ReferenceFrame.ITRF, cov_type=CovarianceType.Relative)
    assert "REF_FRAME = ITRF2000" in itrf.to_kvn()


def test_every_xml_we_write_parses_with_etree():
    oem_text = (
        "CCSDS_OEM_VERS = 2.0\nCREATION_DATE = 2024-01-01T00:00:00\nORIGINATOR = T\n"
        "META_START\nOBJECT_NAME = S\nOBJECT_ID = 2024-001A\nCENTER_NAME = EARTH\nREF_FRAME = EME2000\n"
        "TIME_SYSTEM = UTC\nSTART_TIME = 2024-01-01T00:00:00\nSTOP_TIME = 2024-01-01T00:01:00\nMETA_STOP\n"
        "2024-01-01T00:00:00 7000 0 0 0 7.5 0\n2024-01-01T00:01:00 7000 450 0 -0.5 7.5 0\n"
    )
    documents = {
        "oem": OEM.from_kvn(oem_text).to_xml(),
        "omm": OMM.from_kvn(open(f"{DATA}/omm/covariance.kvn").read()).to_xml(),
        "cdm": conjunction(p=0.5).to_xml(),
    }
    for tag, text in documents.items():
        root = ET.fromstring(text.encode("utf-8"))
        assert root.tag == tag


# ---- ccsds-ndm ----------------------------------------------------------------------------

ccsds_ndm_io = pytest.importorskip("ccsds_ndm.ndm_io")


def ndm_values(theirs):
    body = theirs.body
    rel = body.relative_metadata_data
    out = {"miss": rel.miss_distance.value, "speed": rel.relative_speed.value}
    for i, seg in enumerate(body.segment):
        sv, cov = seg.data.state_vector, seg.data.covariance_matrix
        out[f"x{i}"] = (sv.x.value, sv.y.value, sv.z.value, sv.x_dot.value, sv.y_dot.value, sv.z_dot.value)
        out[f"c{i}"] = (cov.cr_r.value, cov.ct_r.value, cov.cndot_ndot.value, cov.crdot_t.value)
        out[f"name{i}"] = seg.metadata.object_name
    return out


def our_values(cdm):
    out = {"miss": cdm.relative_metadata.miss_distance * 1000, "speed": cdm.relative_metadata.relative_speed * 1000}
    for i, obj in enumerate((cdm.object1, cdm.object2)):
        s, m = obj.state, obj.covariance.matrix
        out[f"x{i}"] = (s.position.x, s.position.y, s.position.z, s.velocity.x, s.velocity.y, s.velocity.z)
        out[f"c{i}"] = (m[0][0] * 1e6, m[1][0] * 1e6, m[5][5] * 1e6, m[3][1] * 1e6)
        out[f"name{i}"] = obj.object_name
    return out


def assert_close(ours, theirs, rtol=1e-6):
    for key, value in ours.items():
        if isinstance(value, str):
            assert theirs[key] == value, key
        else:
            assert np.allclose(theirs[key], value, rtol=rtol, atol=1e-12 if rtol else 0), key


@pytest.mark.parametrize("name", ["AlfanoTestCase01.cdm", "OmitronTestCase_Test05_MinMiss.cdm"])
@pytest.mark.parametrize("notation", ["kvn", "xml"])
def test_round_trips_with_ccsds_ndm(name, notation):
    """The peer reads our text as written (it refuses covariance terms without their units) and
    gets our numbers to the last bit."""
    ours = read(name)
    text = ours.to_kvn() if notation == "kvn" else ours.to_xml()
    theirs = ccsds_ndm_io.NdmIo().from_string(text)
    assert_close(our_values(ours), ndm_values(theirs), rtol=1e-15)
    # And back: their writer's text in either notation read by us.
    for fmt in ("KVN", "XML"):
        back = CDM.from_str_any(ccsds_ndm_io.NdmIo().to_string(theirs, getattr(ccsds_ndm_io.NDMFileFormats, fmt)))
        assert_close(our_values(back), ndm_values(theirs))
        assert back.object1.maneuverable == ours.object1.maneuverable


# ---- block classes ------------------------------------------------------------------------


def test_block_classes_are_copies_with_typed_setters():
    cdm = read("AlfanoTestCase01.cdm")
    obj = cdm.object1
    obj.object_name = "CHANGED"
    assert cdm.object1.object_name == "1001"
    cdm.object1 = obj
    assert cdm.object1.object_name == "CHANGED"
    assert cdm.object1.state is not cdm.object1.state
    obj.object_type = None
    with pytest.raises(TypeError, match="value"):
        obj.object_name = None
    with pytest.raises(TypeError):
        obj.od_parameters = CDMAdditionalParameters()
    obj.od_parameters = None
    assert obj.od_parameters is None
    od = CDMODParameters()
    assert all(getattr(od, n) is None for n in ("time_lastob_start", "obs_used", "weighted_rms", "actual_od_span"))
    od.obs_used = 12
    od.obs_used = None
    for bad in (-1, 2**32):
        with pytest.raises((TypeError, OverflowError, ValueError)):
            od.obs_used = bad
    extra = CDMAdditionalParameters()
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del extra.area_pc
    header = cdm.header
    with pytest.raises(TypeError, match="message_id"):
        header.message_id = 5
    with pytest.raises(AttributeError):
        header.message_version = "2.0"
    with pytest.raises(AttributeError):
        cdm.header = header
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del cdm.object1
    with pytest.raises(TypeError, match="cannot create 'norvane.schemas.CDM' instances"):
        CDM()


def test_from_file(tmp_path):
    path = tmp_path / "c.xml"
    path.write_text(read("AlfanoTestCase04.cdm").to_xml())
    assert CDM.from_file(str(path)).header.message_id == read("AlfanoTestCase04.cdm").header.message_id
    # A missing file is reported as missing, with its path, not as a failed frame transform.
    missing = tmp_path / "missing.cdm"
    with pytest.raises(ValueError) as info:
        CDM.from_file(str(missing))
    assert str(info.value) == f"cannot read message file {missing}: No such file or directory (os error 2)"


# ---- fuzz ---------------------------------------------------------------------------------


@pytest.mark.parametrize("notation", ["kvn", "xml"])
def test_readers_survive_mutations_and_truncations(notation):
    cdm = read("AlfanoTestCase06.cdm")
    text = cdm.to_kvn() if notation == "kvn" else cdm.to_xml()
    reader = CDM.from_kvn if notation == "kvn" else CDM.from_xml
    rng = random.Random(7)
    for cut in range(0, len(text), 37):
        try:
            reader(text[:cut])
        except ValueError:
            pass
    alphabet = "<>/=\"' \n\t[]-+.eE0123456789ABCDEFRTN_&;#xkm*\x00\u00e9"
    for _ in range(1500):
        try:
            reader(edit_characters(rng, text, alphabet, max_edits=5, max_run=400))
        except ValueError:
            pass
    deep = "<cdm version='1.0'>" + "<a>" * 5000 + "</a>" * 5000 + "</cdm>"
    with pytest.raises(ValueError):
        CDM.from_xml(deep)
    assert math.isfinite(cdm.relative_metadata.miss_distance)


def test_a_tca_in_the_leap_second_is_written_as_second_60_and_read_back():
    kvn = conjunction().to_kvn()
    leap = re.sub(r"^TCA\s*=.*$", "TCA = 2016-12-31T23:59:60.5", kvn, count=1, flags=re.M)
    cdm = CDM.from_kvn(leap)
    assert cdm.relative_metadata.tca == ModifiedJulianDate(57754, 36_500_000_000, TimeSystem.TAI)
    assert re.search(r"^TCA\s*=\s*2016-12-31T23:59:60\.500$", cdm.to_kvn(), flags=re.M)
    # A day the month lacks names no instant.
    with pytest.raises(ValueError, match="2017-02-29"):
        CDM.from_kvn(re.sub(r"^TCA\s*=.*$", "TCA = 2017-02-29T00:00:00", kvn, count=1, flags=re.M))
