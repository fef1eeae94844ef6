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
from support.paths import DATA
from support.pc_cases import PC_DATA, cdm_pair, expected_rows, read_cdm_columns, rtn_matrix

CDM_FILES = sorted(p for p in __import__("os").listdir(PC_DATA) if p.endswith(".cdm"))


def clean_text(name):
    """The CDM without its NaN-valued lines, which the reader refuses as non-finite numbers."""
    with open(f"{PC_DATA}/{name}") as f:
        return "".join(line for line in f if not re.search(r"=\s*NaN\b", line))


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
    if raw != clean_text(name):
        with pytest.raises(ValueError, match="value must be finite"):
            CDM.from_kvn(raw)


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
    text = edit(MINIMAL, "MISS_DISTANCE", "250.5 [km]")
    text = edit(text, "MANEUVERABLE", " n/a ")
    text = edit(text, "COVARIANCE_METHOD", "calculated", 1)
    text = edit(text, "RELATIVE_POSITION_N", None)
    text = text.replace("TCA", "tca", 1).replace(
        "OBJECT                             = OBJECT1", "META_START\nOBJECT = OBJECT2"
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
        "CR_R = 1.000000E2",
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


def test_writer_number_formats_and_omitted_fields():
    cdm = read("AlfanoTestCase05.cdm")
    kvn = cdm.to_kvn()
    lines = kvn.splitlines()
    keys = [line.split(" = ")[0] for line in lines]
    assert keys[:4] == ["CCSDS_CDM_VERS", "CREATION_DATE", "ORIGINATOR", "MESSAGE_ID"]
    assert keys.count("OBJECT") == 2 and keys.count("CR_R") == 2
    # Screening, force-model and parameter blocks stay in the record only.
    for absent in ("GRAVITY_MODEL", "TIME_LASTOB_START", "EARTH_TIDES", "AREA_PC"):
        assert absent not in kvn
    assert CDM.from_kvn(kvn).object1.od_parameters is None
    root = ET.fromstring(cdm.to_xml())
    assert root.tag == "cdm" and list(root.attrib.items()) == [("id", "CCSDS_CDM_VERS"), ("version", "1.0")]
    assert [c.tag for c in root.find("body")] == ["relativeMetadataData", "segment", "segment"]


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


def covariance_units(keyword):
    return {0: "m**2", 1: "m**2/s", 2: "m**2/s**2"}[keyword.count("DOT")]


def with_covariance_units(text, notation):
    """ccsds-ndm's model requires units on the covariance terms, which our writers leave out."""
    if notation == "xml":
        root = ET.fromstring(text)
        for matrix in root.iter("covarianceMatrix"):
            for term in matrix:
                term.set("units", covariance_units(term.tag))
        return ET.tostring(root, encoding="unicode")
    out = []
    for line in text.splitlines():
        m = re.match(r"(C[RTN](?:DOT)?_[RTN](?:DOT)?) = \S+$", line)
        out.append(f"{line} [{covariance_units(m.group(1))}]" if m else line)
    return "\n".join(out) + "\n"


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


def assert_close(ours, theirs):
    for key, value in ours.items():
        if isinstance(value, str):
            assert theirs[key] == value, key
        else:
            assert np.allclose(theirs[key], value, rtol=1e-6, atol=1e-12), key


@pytest.mark.parametrize("name", ["AlfanoTestCase01.cdm", "OmitronTestCase_Test05_MinMiss.cdm"])
@pytest.mark.parametrize("notation", ["kvn", "xml"])
def test_round_trips_with_ccsds_ndm(name, notation):
    ours = read(name)
    text = ours.to_kvn() if notation == "kvn" else ours.to_xml()
    theirs = ccsds_ndm_io.NdmIo().from_string(with_covariance_units(text, notation))
    assert_close(our_values(ours), ndm_values(theirs))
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
    with pytest.raises(ValueError):
        CDM.from_file(str(tmp_path / "missing.cdm"))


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
    alphabet = "<>/=\"' \n\t[]-+.eE0123456789ABCDEFRTN_&;\x00\u00e9"
    for _ in range(1500):
        chars = list(text)
        for _ in range(rng.randint(1, 5)):
            i = rng.randrange(len(chars))
            op = rng.randrange(3)
            if op == 0:
                chars[i] = rng.choice(alphabet)
            elif op == 1:
                del chars[i]
            else:
                chars.insert(i, rng.choice(alphabet) * rng.randint(1, 400))
        try:
            reader("".join(chars))
        except ValueError:
            pass
    deep = "<cdm version='1.0'>" + "<a>" * 5000 + "</a>" * 5000 + "</cdm>"
    with pytest.raises(ValueError):
        CDM.from_xml(deep)
    assert math.isfinite(cdm.relative_metadata.miss_distance)
