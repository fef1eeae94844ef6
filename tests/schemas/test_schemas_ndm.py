"""The CCSDS notation layer seen from Python: the NDMHeader class, the XML writer against
Python's own XML reader, and CCSDS epochs against astropy."""

import random
import xml.etree.ElementTree as ET

import pytest
from astropy.time import Time

from norvane.enums import TimeSystem
from norvane.schemas import NDMHeader
from norvane.time import ModifiedJulianDate

NS_PER_DAY = 86_400 * 10**9


def utc(days, ns=0):
    return ModifiedJulianDate(days, ns, TimeSystem.UTC)


# ---- NDMHeader ----------------------------------------------------------------------------


def test_header_defaults_and_editing():
    header = NDMHeader("2.0", utc(60000), "NORVANE")
    assert header.comments == []
    assert header.message_id is None and header.classification is None
    header.message_id = "M-1"
    assert header.message_version == "2.0"
    assert header.message_id == "M-1"
    header.comments = ("a", "b")
    assert header.comments == ["a", "b"]
    header.creation_date = utc(60001, 5)
    assert header.creation_date == utc(60001, 5)
    header.classification = None
    assert header.classification is None


def test_header_getters_return_copies():
    header = NDMHeader("3.0", utc(60000), "O", comments=["x"], message_id="id", classification="c")
    header.comments.append("y")
    assert header.comments == ["x"]
    assert (header.message_id, header.classification) == ("id", "c")


@pytest.mark.parametrize(
    "name, value",
    [
        ("message_id", 5),
        ("classification", 1.0),
        ("originator", None),
        ("message_version", b"2.0"),
        ("creation_date", 60000.0),
        ("comments", "not a list"),
        ("comments", [1]),
    ],
)
def test_header_setters_refuse_wrong_types_naming_the_property(name, value):
    header = NDMHeader("2.0", utc(60000), "O")
    with pytest.raises(TypeError, match=name):
        setattr(header, name, value)


def test_header_class_rules():
    header = NDMHeader("2.0", utc(60000), "O")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del header.message_id
    with pytest.raises(TypeError):
        NDMHeader("2.0", utc(60000), "O", comments="abc")
    with pytest.raises(TypeError):
        NDMHeader("2.0", 60000.0, "O")
    with pytest.raises(TypeError):
        type("Sub", (NDMHeader,), {})
    other = NDMHeader("2.0", utc(60000), "O")
    assert header != other and header == header
    assert NDMHeader.__text_signature__ == (
        "(message_version, creation_date, originator, comments=..., message_id=None, classification=None)"
    )


# ---- XML against Python's reader ----------------------------------------------------------


def tree(element):
    """(tag, attributes, stripped text, children) of an ElementTree element."""
    return (
        element.tag,
        dict(element.attrib),
        (element.text or "").strip() if len(element) == 0 else "",
        [tree(child) for child in element],
    )


def random_document(rng):
    names = ["oem", "header", "X", "Y_DOT", "COMMENT", "stateVector", "a"]
    texts = ["7000.0", "a < b & c > d", "\"quoted\" 'single'", "Ünïcödé ✓", "", "  padded  "]

    def element(depth):
        name = rng.choice(names)
        attributes = "".join(f' k{i}="{ET_escape(rng.choice(texts))}"' for i in range(rng.randrange(3)))
        if depth < 4 and rng.random() < 0.5:
            children = "".join(element(depth + 1) for _ in range(rng.randrange(1, 4)))
            return f"<{name}{attributes}>\n  <!-- note -->{children}</{name}>"
        return f"<{name}{attributes}>{ET_escape(rng.choice(texts))}</{name}>"

    return '<?xml version="1.0" encoding="UTF-8"?>\n' + element(0) + "\n"


def ET_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def test_written_xml_parses_with_etree_to_the_same_tree(testing_module):
    rng = random.Random(7)
    for _ in range(300):
        document = random_document(rng)
        written = testing_module.ccsds_xml_rewrite(document)
        assert tree(ET.fromstring(written.encode())) == tree(ET.fromstring(document.encode()))
        # Reading our own output again changes nothing.
        assert testing_module.ccsds_xml_rewrite(written) == written


# CLASSIFICATION and MESSAGE_ID have a place in the XML header from version 3.0 on only.
@pytest.mark.parametrize("version, classified", [("3.0", True), ("2.0", False)])
def test_written_header_parses_with_etree(testing_module, version, classified):
    text = testing_module.ccsds_header_xml(
        "OMM", version, ["first", "a & b"], "2024-061T12:00:00.25", "ME <x>", "ID-1", "secret"
    )
    root = ET.fromstring(text.encode())
    assert root.tag == "omm" and root.attrib == {"id": "CCSDS_OMM_VERS", "version": version}
    header = root.find("header")
    expected = [("COMMENT", "first"), ("COMMENT", "a & b")]
    if classified:
        expected.append(("CLASSIFICATION", "secret"))
    expected += [("CREATION_DATE", "2024-03-01T12:00:00.250"), ("ORIGINATOR", "ME <x>")]
    if classified:
        expected.append(("MESSAGE_ID", "ID-1"))
    assert [(child.tag, child.text) for child in header] == expected


def test_header_classification_dropped_from_old_xml_is_logged(testing_module, caplog):
    with caplog.at_level("WARNING"):
        testing_module.ccsds_header_xml("OEM", "2.0", [], "2024-01-01T00:00:00", "O", None, "secret")
    assert any("CLASSIFICATION" in record.getMessage() for record in caplog.records)


@pytest.mark.parametrize(
    "text, message",
    [
        ("<a></b>", "XML syntax error at offset 6: end tag </b> does not match <a>"),
        ("<a x=1/>", "XML syntax error at offset 5: attribute value must be quoted"),
        ("<a>text", "XML syntax error at offset 7: unexpected end of input in element content"),
        ("\ufeff<a/>", "XML syntax error at offset 0: expected '<' to start an element"),
        ("<a>" * 5000, "XML syntax error at offset 768: elements nested deeper than 256 levels"),
    ],
)
def test_xml_rejects_reach_python_as_value_error(testing_module, text, message):
    with pytest.raises(ValueError) as raised:
        testing_module.ccsds_xml_rewrite(text)
    assert str(raised.value) == message


# ---- epochs against astropy ---------------------------------------------------------------


def astropy_days_ns(iso):
    t = Time(iso, format="isot", scale="tai", precision=9)
    whole = int(t.mjd // 1)
    # Nanoseconds from the text's own clock fields, so no float rounding enters the oracle.
    seconds = iso.split("T")[1]
    h, m, s = seconds.split(":")
    ns = (int(h) * 3600 + int(m) * 60) * 10**9 + round(float(s) * 10**9)
    return whole, ns


def test_calendar_and_day_of_year_epochs_match_astropy(testing_module):
    rng = random.Random(11)
    for _ in range(400):
        year = rng.randrange(1958, 2100)
        leap = year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)
        doy = rng.randrange(1, 367 if leap else 366)
        clock = f"{rng.randrange(24):02}:{rng.randrange(60):02}:{rng.randrange(60):02}.{rng.randrange(10**6):06}"
        calendar = Time(f"{year}:{doy:03}:{clock}", format="yday", scale="tai").isot.split("T")[0]
        expected = astropy_days_ns(f"{calendar}T{clock}")
        assert testing_module.ccsds_epoch(f"{year:04}-{doy:03}T{clock}", "TAI") == expected
        assert testing_module.ccsds_epoch(f"{calendar}T{clock}Z", "TAI") == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("2024-000T00:00:00", "invalid value 2024-000T00:00:00 for EPOCH: day-of-year must be between 1 and 366"),
        ("2023-366T00:00:00", "invalid value 2023-366T00:00:00 for EPOCH: day-of-year must be between 1 and 365"),
        (
            "2024-03-01 12:00:00",
            "invalid value 2024-03-01 12:00:00 for EPOCH: epoch must contain a date/time 'T' separator",
        ),
        ("2024-13-01T00:00:00", "Invalid ISO 8601 format: 2024-13-01T00:00:00"),
    ],
)
def test_epoch_rejects(testing_module, text, message):
    with pytest.raises(ValueError) as raised:
        testing_module.ccsds_epoch(text, "UTC")
    assert str(raised.value) == message
