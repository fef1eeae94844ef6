"""Orbit Mean-Elements Messages: reading, writing, TLE conversions and the Python classes."""

import inspect
import math
import random
import re
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest

from norvane.elements import TLE
from norvane.enums import Classification, CovarianceType, MeanElementTheory, ReferenceFrame, TimeSystem
from norvane.estimation import CovarianceMatrix
from norvane.schemas import OMM, NDMHeader, OMMMeanElements, OMMMetadata, OMMTLEParameters
from norvane.time import ModifiedJulianDate
from support.covariances import COVARIANCE_KEYWORDS, covariance_lines, realistic_covariances
from support.fuzz import mutate
from support.sgp4_cases import SETS, iss_omm_kvn

DATA = Path(__file__).parent.parent / "data" / "omm"
COVARIANCE_KVN = (DATA / "covariance.kvn").read_text()
DEG = math.pi / 180.0

MINIMAL = iss_omm_kvn()


def replace_line(text, keyword, line):
    """The text with the line of `keyword` replaced by `line` (removed when None)."""
    out = []
    for row in text.splitlines():
        if row.split("=")[0].strip() == keyword:
            if line is not None:
                out.append(line)
        else:
            out.append(row)
    return "\n".join(out) + "\n"


def mario_omm_xml():
    """The python-sgp4 sample: its inner <omm> element with the empty header fields filled in.

    Our reader takes an <omm> root (the version attribute lives there) and requires a creation
    date and originator, which the sample leaves empty.
    """
    text = (DATA / "mario.xml").read_text()
    inner = text[text.index("<omm") : text.index("</omm>") + len("</omm>")]
    return inner.replace("<CREATION_DATE/>", "<CREATION_DATE>2023-04-25T12:00:00</CREATION_DATE>").replace(
        "<ORIGINATOR/>", "<ORIGINATOR>CELESTRAK</ORIGINATOR>"
    )


def fields(omm):
    """Every value of a record, for comparing two reads."""
    out = {"header": (omm.header.comments, omm.header.message_version, omm.header.originator, omm.header.message_id)}
    for part in ("metadata", "mean_elements", "tle_parameters"):
        obj = getattr(omm, part)
        if obj is None:
            out[part] = None
            continue
        out[part] = {name: getattr(obj, name) for name in dir(obj) if not name.startswith("_")}
    out["mean_elements"]["epoch"] = str(omm.mean_elements.epoch)
    out["covariance"] = omm.covariance
    out["user_defined"] = omm.user_defined
    return out


def assert_close_records(a, b, message_id=None):
    """Equal up to the written number formats: 8 decimals of degrees, 6 significant digits in
    scientific form; `message_id` stands in for the one `b` could not carry."""
    fa, fb = fields(a), fields(b)
    if message_id is not None:
        fb["header"] = fb["header"][:3] + (message_id,)
    assert fa["header"] == fb["header"]
    assert fa["metadata"] == fb["metadata"]
    assert fa["user_defined"] == fb["user_defined"]
    for part in ("mean_elements", "tle_parameters"):
        if fa[part] is None:
            assert fb[part] is None
            continue
        for name, x in fa[part].items():
            y = fb[part][name]
            if isinstance(x, float):
                assert y == pytest.approx(x, rel=1e-6, abs=1e-9), name
            else:
                assert y == x, name
    if fa["covariance"] is None:
        assert fb["covariance"] is None
    else:
        assert fa["covariance"].covariance_type == fb["covariance"].covariance_type
        for ra, rb in zip(fa["covariance"].matrix, fb["covariance"].matrix):
            assert rb == pytest.approx(ra, rel=1e-6)


# ---- reading ------------------------------------------------------------------------------


def test_reads_every_part_of_a_kvn_message():
    omm = OMM.from_kvn(COVARIANCE_KVN)
    assert omm.header.comments == ["header note"]
    assert omm.header.message_id == "OMM-0001"
    assert omm.header.classification == "unclassified-test"
    meta = omm.metadata
    assert meta.comments == ["metadata note", "elements note"]
    assert (meta.object_name, meta.object_id, meta.center_name) == ("ISS (ZARYA)", "1998-067A", "EARTH")
    assert meta.reference_frame == ReferenceFrame.TEME
    assert meta.time_system == TimeSystem.UTC
    assert meta.mean_element_theory == MeanElementTheory.SGP4
    el = omm.mean_elements
    assert el.mean_motion == 15.50103472 and el.semi_major_axis is None
    assert el.inclination == 51.6416 * 0.017453292519943295
    assert el.gm == 398600.8
    tle = omm.tle_parameters
    assert (tle.ephemeris_type, tle.norad_cat_id, tle.element_set_no, tle.rev_at_epoch) == (0, 25544, 999, 44250)
    assert tle.classification == Classification.Unclassified
    assert (tle.bstar, tle.bterm, tle.mean_motion_ddot, tle.agom) == (0.00012345, None, 0.0, None)
    assert isinstance(omm.covariance, CovarianceMatrix) and omm.covariance is not omm.covariance
    assert omm.covariance.dimension == 6
    matrix, kind = omm.covariance.matrix, omm.covariance.covariance_type
    assert kind == CovarianceType.Inertial(ReferenceFrame.TEME)
    assert matrix[0][0] == 3.331349476038534e-04 and matrix[5][5] == 6.2244443386355e-10
    assert matrix[1][0] == matrix[0][1] == 4.618927349220216e-04
    assert omm.user_defined == [("USER_DEFINED_EARTH_MODEL", "WGS-72")]


def test_keyword_order_and_markers_do_not_matter():
    lines = MINIMAL.splitlines()
    moved = lines[:3] + lines[11:] + [line for line in lines[3:11] if "META" not in line]
    assert_close_records(OMM.from_kvn(MINIMAL), OMM.from_kvn("\n".join(moved)))


@pytest.mark.parametrize(
    ("keyword", "line", "check"),
    [
        ("MEAN_MOTION", "MEAN_MOTION = 15.5 [REV/DAY]", lambda o: o.mean_elements.mean_motion == 15.5),
        ("MEAN_MOTION", "SEMI_MAJOR_AXIS = -7000", lambda o: o.mean_elements.semi_major_axis == -7000.0),
        ("ECCENTRICITY", "ECCENTRICITY = 0.001 [deg]", lambda o: o.mean_elements.eccentricity == 0.001),
        ("ECCENTRICITY", "ECCENTRICITY = 0", lambda o: o.mean_elements.eccentricity == 0.0),
        ("INCLINATION", "INCLINATION = 180", lambda o: o.mean_elements.inclination == math.pi),
        ("INCLINATION", "INCLINATION = -0.0", lambda o: o.mean_elements.inclination == 0.0),
        ("INCLINATION", "INCLINATION = 51.6416", lambda o: o.mean_elements.inclination == 0.9013159509979036),
        ("BSTAR", "GM = 398600.4418 [m**3/s**2]", lambda o: o.mean_elements.gm == 398600.4418),
        ("NORAD_CAT_ID", "NORAD_CAT_ID = +25544", lambda o: o.tle_parameters.norad_cat_id == 25544),
        ("BSTAR", "CLASSIFICATION_TYPE = s", lambda o: o.tle_parameters.classification == Classification.Secret),
        (
            "BSTAR",
            "CLASSIFICATION_TYPE = Unclassified",
            lambda o: o.tle_parameters.classification == Classification.Unclassified,
        ),
        (
            "MEAN_ELEMENT_THEORY",
            "MEAN_ELEMENT_THEORY = sgp4-xp",
            lambda o: o.metadata.mean_element_theory == MeanElementTheory.SGP4XP,
        ),
        (
            "MEAN_ELEMENT_THEORY",
            "MEAN_ELEMENT_THEORY = SGP/SGP4",
            lambda o: o.metadata.mean_element_theory == MeanElementTheory.SGP4,
        ),
        ("REF_FRAME", "REF_FRAME = ITRF93", lambda o: o.metadata.reference_frame == ReferenceFrame.ITRF),
        ("BSTAR", "USER_DEFINED_foo = bar", lambda o: o.user_defined == [("USER_DEFINED_FOO", "bar")]),
        ("EPHEMERIS_TYPE", None, lambda o: o.tle_parameters.ephemeris_type == 0),
        ("EPHEMERIS_TYPE", "EPHEMERIS_TYPE = 255", lambda o: o.tle_parameters.ephemeris_type == 255),
    ],
)
def test_accepted_variants(keyword, line, check):
    assert check(OMM.from_kvn(replace_line(MINIMAL, keyword, line)))


def test_tle_block_exists_only_with_its_key_fields():
    text = replace_line(replace_line(MINIMAL, "EPHEMERIS_TYPE", None), "NORAD_CAT_ID", None)
    # BSTAR and a broken classification are ignored without the TLE block.
    assert OMM.from_kvn(text + "CLASSIFICATION_TYPE = X\n").tle_parameters is None
    assert OMM.from_kvn(MINIMAL).covariance is None


def test_covariance_values_without_frame_are_ignored_and_rtn_is_relative():
    values = "".join(line + "\n" for line in COVARIANCE_KVN.splitlines() if line.startswith("C") and "_" in line[:3])
    assert OMM.from_kvn(MINIMAL + values).covariance is None
    assert (
        OMM.from_kvn(MINIMAL + "COV_REF_FRAME = RTN\n" + values).covariance.covariance_type == CovarianceType.Relative
    )


REJECTS = [
    ("CCSDS_OMM_VERS", "CCSDS_OMM_VERS = 2.00", "unsupported OMM version 2.00"),
    ("CCSDS_OMM_VERS", "CCSDS_OMM_VERS = 2", "unsupported OMM version 2"),
    ("ORIGINATOR", None, "missing required field ORIGINATOR in omm header block"),
    ("OBJECT_ID", None, "missing required field OBJECT_ID in omm metadata block"),
    ("EPOCH", None, "missing required field EPOCH in omm data block"),
    ("MEAN_MOTION", None, "missing required field MEAN_MOTION in omm data block"),
    ("MEAN_ANOMALY", None, "missing required field MEAN_ANOMALY in omm data block"),
    (
        "MEAN_MOTION",
        "MEAN_MOTION = 15.5\nSEMI_MAJOR_AXIS = 6778",
        "invalid value <both present> for MEAN_MOTION: give exactly one of MEAN_MOTION or SEMI_MAJOR_AXIS",
    ),
    ("MEAN_MOTION", "MEAN_MOTION = 0.0", "invalid value 0 for MEAN_MOTION: mean motion must be positive"),
    ("MEAN_MOTION", "MEAN_MOTION = -1.5", "invalid value -1.5 for MEAN_MOTION: mean motion must be positive"),
    ("MEAN_MOTION", "MEAN_MOTION = 15.5 [rad/s]", "unit mismatch for MEAN_MOTION: expected rev/day, found rad/s"),
    ("ECCENTRICITY", "ECCENTRICITY = 1.0", "invalid value 1 for ECCENTRICITY: eccentricity must be in [0, 1)"),
    ("ECCENTRICITY", "ECCENTRICITY = -0.25", "invalid value -0.25 for ECCENTRICITY: eccentricity must be in [0, 1)"),
    ("NORAD_CAT_ID", None, "missing required field NORAD_CAT_ID in omm tle parameters block"),
    ("NORAD_CAT_ID", "NORAD_CAT_ID = -1", "invalid value -1 for NORAD_CAT_ID: expected a non-negative integer"),
    ("NORAD_CAT_ID", "NORAD_CAT_ID = A5544", "invalid value A5544 for NORAD_CAT_ID: expected a non-negative integer"),
    (
        "EPHEMERIS_TYPE",
        "EPHEMERIS_TYPE = 256",
        "invalid value 256 for EPHEMERIS_TYPE: ephemeris type must be at most 255",
    ),
    (
        "BSTAR",
        "CLASSIFICATION_TYPE = X",
        "invalid value X for CLASSIFICATION_TYPE: unrecognized classification code 'X'; expected one of 'U', 'C', 'S'",
    ),
    ("BSTAR", "CLASSIFICATION_TYPE = ", "invalid value  for CLASSIFICATION_TYPE: classification code is empty"),
    (
        "MEAN_ELEMENT_THEORY",
        "MEAN_ELEMENT_THEORY = SGP4 XP",
        "unsupported mean-element theory SGP4 XP (expected SGP4 or SGP4-XP)",
    ),
    (
        "BSTAR",
        "ORIGINATOR = TWICE",
        "KVN syntax error on line 21: duplicated keyword ORIGINATOR (line: ORIGINATOR = TWICE)",
    ),
    (
        "BSTAR",
        "1 25544U 98067A   24061.43750000  .00001764  00000-0  12345-3 0  9990",
        "KVN syntax error on line 21: expected 'KEY = value', a COMMENT, or a structural marker "
        "(line: 1 25544U 98067A   24061.43750000  .00001764  00000-0  12345-3 0  9990)",
    ),
    ("BSTAR", "COV_REF_FRAME = TEME\nCX_X = 1", "missing required field CY_X in omm covariance block"),
]


@pytest.mark.parametrize(("keyword", "line", "message"), REJECTS)
def test_kvn_rejects_with_exact_texts(keyword, line, message):
    with pytest.raises(ValueError) as info:
        OMM.from_kvn(replace_line(MINIMAL, keyword, line))
    assert str(info.value) == message


@pytest.mark.parametrize("notation", ["kvn", "xml"])
@pytest.mark.parametrize("degrees", ["200", "-5", "400", "180.00001", "-0.00001", "1e300"])
def test_an_inclination_no_orbit_has_is_refused_as_the_element_set_readers_do(notation, degrees):
    # Read unchecked it made element sets whose lines the element-set reader refuses.
    text = replace_line(MINIMAL, "INCLINATION", f"INCLINATION = {degrees} [deg]")
    if notation == "xml":
        xml = OMM.from_kvn(MINIMAL).to_xml()
        text = re.sub(r"(<INCLINATION[^>]*>)[^<]*<", rf"\g<1>{degrees}<", xml)
        assert text != xml
    shown = {"1e300": "1" + "0" * 300}.get(degrees, degrees)
    with pytest.raises(ValueError) as info:
        OMM.from_str_any(text)
    assert str(info.value) == f"invalid value {shown} for INCLINATION: inclination must be in [0, 180] deg"


def test_covariance_missing_last_entry():
    text = replace_line(COVARIANCE_KVN, "CZ_DOT_Z_DOT", None)
    with pytest.raises(ValueError, match=r"^missing required field CZ_DOT_Z_DOT in omm covariance block$"):
        OMM.from_kvn(text)


def test_xml_flattening_and_its_rejects():
    xml = OMM.from_kvn(COVARIANCE_KVN).to_xml()
    two_segments = xml.replace("</segment>", "</segment><segment><metadata/><data/></segment>", 1)
    assert_close_records(OMM.from_xml(xml), OMM.from_xml(two_segments))
    user = xml.replace('parameter="EARTH_MODEL"', 'parameter="foo"')
    assert OMM.from_xml(user).user_defined == [("USER_DEFINED_foo", "WGS-72")]
    cases = [
        (xml.replace(' version="2.0"', ""), "<omm> missing version attribute"),
        (xml.replace("<header>", "<hdr>").replace("</header>", "</hdr>"), "OMM missing <header>"),
        (xml.replace("<segment>", "<seg>").replace("</segment>", "</seg>"), "OMM missing <body>/<segment>"),
        (xml.replace("<metadata>", "<meta>").replace("</metadata>", "</meta>"), "OMM segment missing <metadata>"),
        (xml.replace("<data>", "<dat>").replace("</data>", "</dat>"), "OMM segment missing <data>"),
        (xml.replace('parameter="EARTH_MODEL"', 'name="x"'), "USER_DEFINED missing parameter attribute"),
    ]
    for text, message in cases:
        with pytest.raises(ValueError) as info:
            OMM.from_xml(text)
        assert str(info.value) == "XML syntax error at offset 0: " + message
    doubled = xml.replace("<OBJECT_ID>", "<OBJECT_NAME>X</OBJECT_NAME><OBJECT_ID>")
    with pytest.raises(ValueError) as info:
        OMM.from_xml(doubled)
    at = doubled.index("<OBJECT_NAME>X</OBJECT_NAME>")
    assert str(info.value) == f"XML syntax error at offset {at}: duplicated element OBJECT_NAME"


def test_xml_comments_split_between_header_and_metadata():
    omm = OMM.from_xml(OMM.from_kvn(COVARIANCE_KVN).to_xml())
    assert omm.header.comments == ["header note"]
    assert omm.metadata.comments == ["metadata note", "elements note"]


def test_notation_choice_and_files(tmp_path):
    xml = OMM.from_kvn(MINIMAL).to_xml()
    assert_close_records(OMM.from_str_any("\n\n  " + xml), OMM.from_xml(xml))
    assert_close_records(OMM.from_str_any(MINIMAL), OMM.from_kvn(MINIMAL))
    for name, text in (("a.kvn", MINIMAL), ("a.xml", xml)):
        path = tmp_path / name
        path.write_text(text)
        assert_close_records(OMM.from_file(str(path)), OMM.from_str_any(text))
    with pytest.raises(ValueError, match=r"^cannot read message file .*missing\.kvn: No such file"):
        OMM.from_file(str(tmp_path / "missing.kvn"))
    bad = tmp_path / "bad.kvn"
    bad.write_bytes(b"CCSDS_OMM_VERS = 2.0\n\xff\xfe\n")
    with pytest.raises(ValueError, match=r"^cannot read message file .*UTF-8"):
        OMM.from_file(str(bad))


# ---- writing ------------------------------------------------------------------------------


def test_kvn_number_formats():
    text = OMM.from_kvn(MINIMAL).to_kvn()
    for line in (
        "MEAN_MOTION = 15.50000000 [rev/day]",
        "INCLINATION = 51.64160000 [deg]",
        "ECCENTRICITY = 0.00067030",
        "BSTAR = 1.234500E-4 [1/ER]",
        "MEAN_MOTION_DOT = 0.000000E0 [rev/day**2]",
        "EPHEMERIS_TYPE = 0",
        "CLASSIFICATION_TYPE = U",
    ):
        assert line in text.splitlines()
    assert text.endswith("[1/ER]\nMEAN_MOTION_DOT = 0.000000E0 [rev/day**2]\n")
    assert "COV_REF_FRAME" not in text and "DATA_START" not in text and "\n\n" not in text
    assert "\nGM = 398600.80000000 [km**3/s**2]\n" in OMM.from_kvn(COVARIANCE_KVN).to_kvn()


def test_covariances_keep_every_digit_and_stay_positive_definite():
    # Seven digits left most of these with a negative eigenvalue after a round trip.
    head = COVARIANCE_KVN[: COVARIANCE_KVN.index("CX_X =")]
    tail = COVARIANCE_KVN[COVARIANCE_KVN.index("CZ_DOT_Z_DOT =") :].split("\n", 1)[1]
    for c in realistic_covariances(200, seed=76):
        omm = OMM.from_kvn(head + "\n".join(covariance_lines(COVARIANCE_KEYWORDS, c)) + "\n" + tail)
        for again in (OMM.from_kvn(omm.to_kvn()), OMM.from_xml(omm.to_xml())):
            m = np.array(again.covariance.matrix)
            assert (m == c).all()
            np.linalg.cholesky(m)


def test_verification_element_sets_round_trip_unchanged():
    # A rate of .99999999 rev/day² came back as 1.00000000 from six digits in scientific form.
    header = NDMHeader("2.0", ModifiedJulianDate.from_iso("2024-01-01T00:00:00Z"), "ME")
    for line1, line2, _ in SETS:
        tle = TLE(line1, line2)
        omm = OMM.from_tle(tle, header)
        for again in (OMM.from_kvn(omm.to_kvn()), OMM.from_xml(omm.to_xml())):
            assert fields(again) == fields(omm), line1
            back = again.to_tle()
            assert (back.line1, back.line2) == (tle.line1, tle.line2)


@pytest.mark.parametrize(
    "keyword, value",
    [
        ("MEAN_MOTION", 15.123456789012345),
        ("ECCENTRICITY", 0.1 + 0.2 - 0.3 + 0.0006703),
        ("INCLINATION", 51.641600000000004),
        ("MEAN_ANOMALY", 1.0 / 3.0),
        ("BSTAR", 1.0 / 7.0 * 1e-4),
    ],
)
def test_numbers_read_back_as_they_were(keyword, value):
    # Digits past the fixed formats are written rather than rounded away; angles, kept in
    # radians, come back as the same radians.
    omm = OMM.from_kvn(replace_line(MINIMAL, keyword, f"{keyword} = {value!r}"))
    for again in (OMM.from_kvn(omm.to_kvn()), OMM.from_xml(omm.to_xml())):
        assert fields(again) == fields(omm)


def test_written_frames_and_header_classification():
    itrf = OMM.from_kvn(replace_line(MINIMAL, "REF_FRAME", "REF_FRAME = ITRF93")).to_kvn()
    assert "REF_FRAME = ITRF2000" in itrf.splitlines()
    j2000 = OMM.from_kvn(replace_line(MINIMAL, "REF_FRAME", "REF_FRAME = J2000")).to_kvn()
    assert "REF_FRAME = EME2000" in j2000.splitlines()
    omm = OMM.from_kvn(COVARIANCE_KVN)
    assert "CLASSIFICATION = unclassified-test" in omm.to_kvn().splitlines()
    xml = omm.to_xml()
    # Version 2.0 has no place for either in XML.
    assert "CLASSIFICATION>" not in xml and "MESSAGE_ID>" not in xml
    assert xml.startswith('<?xml version="1.0" encoding="UTF-8"?>\n<omm id="CCSDS_OMM_VERS" version="2.0">')
    # Version 3.0 has a place for both in XML, so they travel.
    v3 = OMM.from_kvn(replace_line(COVARIANCE_KVN, "CCSDS_OMM_VERS", "CCSDS_OMM_VERS = 3.0"))
    assert OMM.from_xml(v3.to_xml()).header.classification == "unclassified-test"
    assert OMM.from_xml(v3.to_xml()).header.message_id == "OMM-0001"


@pytest.mark.parametrize("text", [MINIMAL, COVARIANCE_KVN])
def test_round_trips_in_both_notations(text):
    omm = OMM.from_kvn(text)
    assert_close_records(omm, OMM.from_kvn(omm.to_kvn()))
    # A version 2.0 XML header has no place for MESSAGE_ID; the rest comes back.
    from_xml = OMM.from_xml(omm.to_xml())
    assert from_xml.header.message_id is None
    assert_close_records(omm, from_xml, message_id=omm.header.message_id)
    again = OMM.from_kvn(omm.to_kvn())
    assert again.to_kvn() == omm.to_kvn()


def etree_shape(element):
    return (
        element.tag,
        sorted(element.attrib.items()),
        (element.text or "").strip(),
        [etree_shape(child) for child in element],
    )


@pytest.mark.parametrize("text", [MINIMAL, COVARIANCE_KVN])
def test_written_xml_parses_with_etree_to_the_same_tree(text):
    xml = OMM.from_kvn(text).to_xml()
    root = ET.fromstring(xml)
    assert root.tag == "omm" and list(root.attrib.items()) == [("id", "CCSDS_OMM_VERS"), ("version", "2.0")]
    data = root.find("body/segment/data")
    assert [child.tag for child in data] == (
        ["meanElements", "tleParameters", "covarianceMatrix", "userDefinedParameters"]
        if text is COVARIANCE_KVN
        else ["meanElements", "tleParameters"]
    )
    assert root.find("body/segment/data/meanElements/INCLINATION").attrib == {"units": "deg"}
    assert root.find("body/segment/data/meanElements/ECCENTRICITY").attrib == {}
    # Our reading and writing again of the etree serialisation gives the same tree.
    reread = OMM.from_xml(ET.tostring(root, encoding="unicode")).to_xml()
    assert etree_shape(ET.fromstring(reread)) == etree_shape(root)


# ---- against an independent reader and writer ---------------------------------------------

ccsds_ndm_io = pytest.importorskip("ccsds_ndm.ndm_io")


def ndm_values(obj):
    data = obj.body.segment.data
    me, tp = data.mean_elements, data.tle_parameters
    return {
        "mean_motion": me.mean_motion.value,
        "eccentricity": float(me.eccentricity),
        "inclination": me.inclination.value,
        "ra_of_asc_node": me.ra_of_asc_node.value,
        "arg_of_pericenter": me.arg_of_pericenter.value,
        "mean_anomaly": me.mean_anomaly.value,
        "norad_cat_id": int(tp.norad_cat_id),
        "element_set_no": int(tp.element_set_no),
        "rev_at_epoch": int(tp.rev_at_epoch),
        "bstar": tp.bstar.value,
        "mean_motion_dot": tp.mean_motion_dot.value,
        "object_name": obj.body.segment.metadata.object_name,
        "object_id": obj.body.segment.metadata.object_id,
    }


def our_values(omm):
    me, tp = omm.mean_elements, omm.tle_parameters
    return {
        "mean_motion": me.mean_motion,
        "eccentricity": me.eccentricity,
        "inclination": me.inclination / DEG,
        "ra_of_asc_node": me.ascending_node / DEG,
        "arg_of_pericenter": me.argument_of_periapsis / DEG,
        "mean_anomaly": me.mean_anomaly / DEG,
        "norad_cat_id": tp.norad_cat_id,
        "element_set_no": tp.element_set_no,
        "rev_at_epoch": tp.rev_at_epoch,
        "bstar": tp.bstar,
        "mean_motion_dot": tp.mean_motion_dot,
        "object_name": omm.metadata.object_name,
        "object_id": omm.metadata.object_id,
    }


def assert_values_close(ours, theirs):
    for name, value in ours.items():
        if isinstance(value, float):
            # 8 decimals for the fixed formats, 6 significant digits for the scientific ones.
            assert theirs[name] == pytest.approx(value, rel=1e-6, abs=1e-8), name
        else:
            assert theirs[name] == value, name


SOURCES = [
    pytest.param(lambda: OMM.from_xml(mario_omm_xml()), id="mario"),
    pytest.param(lambda: OMM.from_kvn(replace_line(COVARIANCE_KVN, "MESSAGE_ID", None)), id="covariance"),
]


@pytest.mark.parametrize("make", SOURCES)
@pytest.mark.parametrize("notation", ["kvn", "xml"])
def test_our_text_read_by_ccsds_ndm(make, notation):
    omm = make()
    text = omm.to_kvn() if notation == "kvn" else omm.to_xml()
    theirs = ccsds_ndm_io.NdmIo().from_string(text)
    assert_values_close(our_values(omm), ndm_values(theirs))
    if omm.covariance is not None:
        cov = theirs.body.segment.data.covariance_matrix
        assert cov.cx_x.value == pytest.approx(omm.covariance.matrix[0][0], rel=1e-6)
        assert cov.cz_dot_z_dot.value == pytest.approx(omm.covariance.matrix[5][5], rel=1e-6)


@pytest.mark.parametrize("make", SOURCES)
@pytest.mark.parametrize("notation", ["KVN", "XML"])
def test_ccsds_ndm_text_read_by_us(make, notation):
    theirs = ccsds_ndm_io.NdmIo().from_string(make().to_xml())
    text = ccsds_ndm_io.NdmIo().to_string(theirs, getattr(ccsds_ndm_io.NDMFileFormats, notation))
    ours = OMM.from_str_any(text)
    assert_values_close(our_values(ours), ndm_values(theirs))


# ---- TLE conversions ----------------------------------------------------------------------


def test_mario_matches_python_sgp4_propagation():
    from sgp4 import omm as sgp4_omm
    from sgp4.api import Satrec

    from norvane.propagation import SGP4

    with open(DATA / "mario.xml") as handle:
        reference_fields = next(sgp4_omm.parse_xml(handle))
    reference = Satrec()
    sgp4_omm.initialize(reference, reference_fields)

    tle = OMM.from_xml(mario_omm_xml()).to_tle()
    name, line1, line2 = (DATA / "mario.tle").read_text().splitlines()
    assert (tle.line1, tle.line2) == (line1, line2)
    assert tle.name == "MARIO" and tle.id == "55123" and tle.international_designator == "98067UQ"

    from norvane.time import TimeSpan

    propagator = SGP4(tle)
    for days in (-1.0, 0.0, 1.0):
        error, r, v = reference.sgp4_tsince(days * 1440.0)
        assert error == 0
        state = propagator.get_state_at_epoch(tle.epoch + TimeSpan.from_seconds(days * 86400.0))
        assert list(state.position) == pytest.approx(list(r), abs=1e-6)
        assert list(state.velocity) == pytest.approx(list(v), abs=1e-9)


TO_TLE_REJECTS = [
    ("REF_FRAME", "REF_FRAME = ITRF", "unsupported reference frame ITRF"),
    ("TIME_SYSTEM", "TIME_SYSTEM = TAI", "unsupported time system TAI"),
    ("CENTER_NAME", "CENTER_NAME = MOON", "unsupported center of motion MOON (only EARTH is supported)"),
    (
        "MEAN_MOTION",
        "SEMI_MAJOR_AXIS = 6778",
        "invalid value <absent> for MEAN_MOTION: to_tle requires MEAN_MOTION; semi-major-axis-only OMM is unsupported",
    ),
    (
        "EPHEMERIS_TYPE",
        "EPHEMERIS_TYPE = 3",
        "invalid value 3 for EPHEMERIS_TYPE: to_tle supports ephemeris types 0, 2, and 4",
    ),
]


@pytest.mark.parametrize(("keyword", "line", "message"), TO_TLE_REJECTS)
def test_to_tle_rejects(keyword, line, message):
    omm = OMM.from_kvn(replace_line(MINIMAL, keyword, line))
    with pytest.raises(ValueError) as info:
        omm.to_tle()
    assert str(info.value) == message


def test_to_tle_without_tle_parameters_fails_first():
    text = replace_line(replace_line(MINIMAL, "EPHEMERIS_TYPE", None), "NORAD_CAT_ID", None)
    omm = OMM.from_kvn(replace_line(text, "REF_FRAME", "REF_FRAME = ITRF"))
    with pytest.raises(ValueError, match=r"^missing required field NORAD_CAT_ID in omm tle parameters block$"):
        omm.to_tle()


def test_to_tle_theories_and_constants():
    kozai = OMM.from_kvn(MINIMAL).to_tle()
    brouwer = OMM.from_kvn(replace_line(MINIMAL, "EPHEMERIS_TYPE", "EPHEMERIS_TYPE = 2")).to_tle()
    xp_text = replace_line(MINIMAL, "EPHEMERIS_TYPE", "EPHEMERIS_TYPE = 4")
    xp = OMM.from_kvn(xp_text).to_tle()
    assert kozai.semi_major_axis == brouwer.semi_major_axis != xp.semi_major_axis
    assert kozai.mean_motion == pytest.approx(15.5, rel=1e-14)
    # SGP4 theory with type 4: the extended constants, but the SGP4 force terms.
    assert xp.b_term == 0.00012345 and xp.agom is None
    extended = OMM.from_kvn(replace_line(xp_text, "MEAN_ELEMENT_THEORY", "MEAN_ELEMENT_THEORY = SGP4-XP")).to_tle()
    assert extended.b_term == 0.0 and extended.agom == 0.0 and extended.mean_motion_dot_dot == 0.0


def test_from_tle_and_back():
    from norvane.elements import TLE
    from norvane.time import ModifiedJulianDate

    name, line1, line2 = (DATA / "mario.tle").read_text().splitlines()
    header = NDMHeader("3.0", ModifiedJulianDate.from_iso("2024-01-01T00:00:00Z"), "ME")
    tle = TLE(line1, line2)
    omm = OMM.from_tle(tle, header)
    assert omm.metadata.object_name == "55123"
    assert omm.metadata.object_id == "1998-067UQ"
    assert omm.metadata.mean_element_theory == MeanElementTheory.SGP4
    assert omm.header.message_version == "3.0" and omm.header.originator == "ME"
    assert omm.tle_parameters.bstar == tle.b_term and omm.tle_parameters.bterm is None
    assert omm.covariance is None and omm.user_defined == []
    back = omm.to_tle()
    assert (back.line1, back.line2) == (line1, line2)
    assert back.name == "55123" and back.id == "55123"
    assert back.semi_major_axis == pytest.approx(tle.semi_major_axis, rel=1e-14)
    with pytest.raises(TypeError, match="header"):
        OMM.from_tle(tle, None)
    with pytest.raises(TypeError, match="tle"):
        OMM.from_tle(header, header)


# ---- the Python classes -------------------------------------------------------------------


def test_classes_have_no_constructor_and_getters_copy():
    for cls in (OMM, OMMMetadata, OMMMeanElements, OMMTLEParameters):
        with pytest.raises(TypeError):
            cls()
    omm = OMM.from_kvn(MINIMAL)
    first, second = omm.metadata, omm.metadata
    assert first is not second and first != second  # identity comparison
    assert first.object_name == second.object_name
    with pytest.raises(AttributeError):
        omm.metadata.object_name = "X"
    with pytest.raises(TypeError, match="text"):
        OMM.from_kvn(5)
    assert str(inspect.signature(OMM.from_tle)) == "(tle, header)"
    assert OMM.__doc__.startswith("A CCSDS Orbit Mean-Elements Message.")
    assert OMMMetadata.mean_element_theory.__doc__ == (
        "``MEAN_ELEMENT_THEORY`` as a\n[`MeanElementTheory`][norvane.enums.MeanElementTheory]."
    )


# ---- fuzzing ------------------------------------------------------------------------------


# Characters of both notations, one token each.
TOKENS = list('<>/=[]\n -+.eE0123456789"&;')


@pytest.mark.parametrize("notation", ["kvn", "xml"])
def test_fuzzed_messages_fail_cleanly(notation):
    rng = random.Random(20240301 if notation == "kvn" else 20240302)
    base = OMM.from_kvn(COVARIANCE_KVN)
    seeds = [base.to_kvn(), MINIMAL] if notation == "kvn" else [base.to_xml(), mario_omm_xml()]
    read = 0
    for _ in range(3000):
        text = mutate(rng, rng.choice(seeds), TOKENS, max_edits=3)
        try:
            omm = OMM.from_str_any(text)
        except ValueError:
            continue
        read += 1
        if omm.covariance is not None:  # a covariance that reads is a full 6x6 record
            assert omm.covariance.dimension == 6 and len(omm.covariance.sigmas) == 6
        # A message that reads writes, unless it holds what cannot be written.
        for writer in (omm.to_kvn, omm.to_xml):
            try:
                writer()
            except ValueError:
                pass
    assert read > 0


@pytest.mark.parametrize("epoch", ["2017-02-29T10:30:00", "2017-01-01T10:30:60"])
def test_epochs_that_do_not_exist_are_refused(epoch):
    with pytest.raises(ValueError, match=epoch):
        OMM.from_kvn(replace_line(MINIMAL, "EPOCH", f"EPOCH = {epoch}"))


def test_a_utc_leap_second_epoch_is_read_and_written_as_second_60():
    omm = OMM.from_kvn(replace_line(MINIMAL, "EPOCH", "EPOCH = 2016-12-31T23:59:60.250"))
    epoch = omm.mean_elements.epoch
    assert epoch.to_system(TimeSystem.TAI).to_iso() == "2017-01-01T00:00:36.250000000 TAI"
    assert "EPOCH = 2016-12-31T23:59:60.250" in omm.to_kvn()
    assert OMM.from_kvn(omm.to_kvn()).mean_elements.epoch == epoch
