"""Files in and out of the element-set catalogue, the CCSDS messages and the SP3 writer: what the
whole-file readers refuse before reading, paths holding NUL, writers that keep the old file when
a write fails, text fields that cannot be carried, and write-then-read round trips."""

import json
import math
import os
import random
import re
import stat
import xml.etree.ElementTree as ET
from decimal import Decimal

import pytest

from norvane.catalogs import TLECatalog
from norvane.elements import TLE, CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.schemas import CDM, OEM, OMM, NDMHeader
from norvane.time import ModifiedJulianDate, TimeSpan
from support.pc_cases import PC_DATA
from support.processes import run_python
from support.sgp4_cases import ISS_2008

LIMIT = 512 << 20  # the stated size limit of catalogue and message files
TEXT_FAULT = "text must not contain line breaks or control characters"
T0 = ModifiedJulianDate(57750, 0, TimeSystem.UTC)  # inside the fixture Earth-orientation tables

ISS1, ISS2 = ISS_2008

OMM_TEXT = """CCSDS_OMM_VERS = 2.0
CREATION_DATE = 2024-01-01T00:00:00
ORIGINATOR = TESTER
META_START
OBJECT_NAME = SAT
OBJECT_ID = 1998-067A
CENTER_NAME = EARTH
REF_FRAME = TEME
TIME_SYSTEM = UTC
MEAN_ELEMENT_THEORY = SGP4
META_STOP
EPOCH = 2024-01-01T00:00:00
MEAN_MOTION = {mean_motion}
ECCENTRICITY = 0.001
INCLINATION = 51.6
RA_OF_ASC_NODE = 10
ARG_OF_PERICENTER = 20
MEAN_ANOMALY = 30
"""

# (name, reader, the text before the reason of every read failure)
MESSAGE_FILE = "cannot read message file {path}: "
READERS = [
    ("TLECatalog.from_tle_file", TLECatalog.from_tle_file, "{path}: "),
    ("OEM.from_file", OEM.from_file, MESSAGE_FILE),
    ("OMM.from_file", OMM.from_file, MESSAGE_FILE),
    ("Ephemeris.from_oem_file", Ephemeris.from_oem_file, MESSAGE_FILE),
    ("CDM.from_file", CDM.from_file, MESSAGE_FILE),
]


def ephemeris(n=40, name="SAT"):
    states = []
    for i in range(n):
        a = i / 20
        states.append(
            CartesianState(
                T0 + TimeSpan.from_seconds(60.0 * i),
                ReferenceFrame.TEME,
                CartesianVector(7000 * math.cos(a), 7000 * math.sin(a), 10.0),
                CartesianVector(-7.5 * math.sin(a), 7.5 * math.cos(a), 0.001),
            )
        )
    return Ephemeris.from_teme_states(name, states)


def header(originator="TESTER", comments=(), message_id=None, version="2.0"):
    return NDMHeader(version, T0, originator, list(comments), message_id)


# ---- whole-file readers -------------------------------------------------------------------


@pytest.mark.parametrize("name, reader, prefix", READERS, ids=[r[0] for r in READERS])
def test_readers_refuse_what_is_not_a_bounded_regular_file_and_name_the_path(tmp_path, name, reader, prefix):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    big = tmp_path / "big.txt"
    with open(big, "wb") as f:
        f.truncate(LIMIT + 1)  # sparse: no disk space used
    cases = [
        (tmp_path / "missing.txt", "No such file or directory (os error 2)"),
        (tmp_path, "Is a directory (os error 21)"),
        ("/dev/zero", "not a regular file (character device)"),
        (fifo, "not a regular file (FIFO)"),  # opening does not wait for a writer
    ]
    for path, reason in cases:
        with pytest.raises(ValueError) as info:
            reader(str(path))
        assert str(info.value) == prefix.format(path=path) + reason
    # A file above the limit is refused as too large, not as an unreadable file.
    with pytest.raises(ValueError) as info:
        reader(str(big))
    too_large = f"file is {LIMIT + 1} bytes, above the {LIMIT}-byte limit"
    assert str(info.value) == (
        f"invalid value {big} for message file: {too_large}" if prefix == MESSAGE_FILE else f"{big}: {too_large}"
    )
    latin1 = tmp_path / "latin1.txt"
    latin1.write_bytes(b"CAF\xc9\n")
    with pytest.raises(ValueError) as info:
        reader(str(latin1))
    assert str(info.value) == prefix.format(path=latin1) + "stream did not contain valid UTF-8"


def test_oversized_files_are_refused_before_they_are_read(tmp_path):
    """In a fresh process: refusing a 600 MiB file adds far less than its size to the peak memory."""
    big = tmp_path / "big.oem"
    with open(big, "wb") as f:
        f.truncate(600 << 20)
    code = f"""
        import json, resource
        from norvane.catalogs import TLECatalog
        from norvane.elements import Ephemeris
        from norvane.schemas import OEM, OMM
        errors = []
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for reader in (TLECatalog.from_tle_file, OEM.from_file, OMM.from_file, Ephemeris.from_oem_file):
            for path in ({str(big)!r}, "/dev/zero"):
                try:
                    reader(path)
                except ValueError as error:
                    errors.append(str(error))
        print(json.dumps([resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, errors]))
    """
    growth_kib, errors = json.loads(run_python(code).stdout)
    assert len(errors) == 8 and all("above the" in e or "character device" in e for e in errors)
    assert growth_kib < 100 * 1024


# ---- paths holding NUL ----------------------------------------------------------------------


def test_every_path_argument_refuses_nul(tmp_path):
    eph = ephemeris(3)
    target = str(tmp_path / "x.oem")
    calls = [
        lambda p: TLECatalog.from_tle_file(p),
        lambda p: OEM.from_file(p),
        lambda p: OMM.from_file(p),
        lambda p: Ephemeris.from_oem_file(p),
        lambda p: CDM.from_file(p),
        lambda p: eph.to_oem_file(p, ReferenceFrame.ITRF, TimeSystem.UTC, header(), "X", "kvn"),
        lambda p: eph.to_sp3_file(p, "L01"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="^embedded null character in path$"):
            call(target + "\0.bak")
    # The system calls would have stopped at the NUL and written "x.oem".
    assert os.listdir(tmp_path) == []


# ---- writers keep the old file --------------------------------------------------------------

WRITERS = {
    "oem-kvn": lambda eph, p: eph.to_oem_file(p, ReferenceFrame.TEME, TimeSystem.UTC, header(), "X", "kvn"),
    "oem-xml": lambda eph, p: eph.to_oem_file(p, ReferenceFrame.TEME, TimeSystem.UTC, header(), "X", "xml"),
    "sp3": lambda eph, p: eph.to_sp3_file(p, "L01"),
}


def test_a_write_beyond_the_file_size_limit_leaves_the_old_file(tmp_path):
    """In a fresh process under RLIMIT_FSIZE (the interpreter ignores SIGXFSZ, so the write
    fails with EFBIG): each writer's target keeps its old content and no temporary remains."""
    for name in WRITERS:
        (tmp_path / name).write_text("OLD CONTENT\n")
    code = f"""
        import json, math, resource
        from norvane.elements import CartesianState, CartesianVector, Ephemeris
        from norvane.enums import ReferenceFrame, TimeSystem
        from norvane.schemas import NDMHeader
        from norvane.time import ModifiedJulianDate, TimeSpan
        t0 = ModifiedJulianDate(57750, 0, TimeSystem.UTC)
        states = [CartesianState(t0 + TimeSpan.from_seconds(60.0 * i), ReferenceFrame.TEME,
                                 CartesianVector(7000 * math.cos(i / 20), 7000 * math.sin(i / 20), 10.0),
                                 CartesianVector(-7.5 * math.sin(i / 20), 7.5 * math.cos(i / 20), 0.001))
                  for i in range(200)]
        eph = Ephemeris.from_teme_states("SAT", states)
        header = NDMHeader("2.0", t0, "TESTER")
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        writers = {{
            "oem-kvn": lambda p: eph.to_oem_file(p, ReferenceFrame.TEME, TimeSystem.UTC, header, "X", "kvn"),
            "oem-xml": lambda p: eph.to_oem_file(p, ReferenceFrame.TEME, TimeSystem.UTC, header, "X", "xml"),
            "sp3": lambda p: eph.to_sp3_file(p, "L01"),
        }}
        out = {{}}
        for name, write in writers.items():
            try:
                write({str(tmp_path)!r} + "/" + name)
                out[name] = None
            except (ValueError, OSError) as error:
                out[name] = [type(error).__name__, str(error)]
        print(json.dumps(out))
    """
    failures = json.loads(run_python(code).stdout)
    for name in WRITERS:
        path = str(tmp_path / name)
        kind = "OSError" if name == "sp3" else "ValueError"
        prefix = "I/O error while writing SP3 file: " if name == "sp3" else ""
        assert failures[name] == [kind, f"{prefix}{path}: File too large (os error 27)"]
        assert (tmp_path / name).read_text() == "OLD CONTENT\n"
    assert sorted(os.listdir(tmp_path)) == sorted(WRITERS)


@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not bind the superuser")
def test_a_write_into_a_read_only_directory_leaves_the_old_file(tmp_path):
    eph = ephemeris(5)
    folder = tmp_path / "locked"
    folder.mkdir()
    for name in WRITERS:
        (folder / name).write_text("OLD CONTENT\n")
    folder.chmod(stat.S_IRUSR | stat.S_IXUSR)
    try:
        for name, write in WRITERS.items():
            with pytest.raises((ValueError, OSError), match="Permission denied"):
                write(eph, str(folder / name))
            assert (folder / name).read_text() == "OLD CONTENT\n"
    finally:
        folder.chmod(stat.S_IRWXU)


def test_writers_replace_an_existing_file_whole(tmp_path):
    eph = ephemeris(5)
    for name, write in WRITERS.items():
        path = tmp_path / name
        path.write_text("~" * 100_000)  # longer than what replaces it
        write(eph, str(path))
        text = path.read_text()
        assert "~" not in text and len(text) < 100_000
    assert (
        Ephemeris.from_oem_file(str(tmp_path / "oem-kvn"))[0].number_of_states
        == Ephemeris.from_oem_file(str(tmp_path / "oem-xml"))[0].number_of_states
        == 5
    )
    assert sorted(os.listdir(tmp_path)) == sorted(WRITERS)


def test_replacing_a_file_keeps_its_permission_bits(tmp_path):
    eph = ephemeris(3)
    umask = os.umask(0o022)
    os.umask(umask)
    for name, write in WRITERS.items():
        path = tmp_path / name
        path.write_text("OLD CONTENT\n")
        for mode in (0o640, 0o600, 0o664):
            path.chmod(mode)
            write(eph, str(path))
            assert stat.S_IMODE(path.stat().st_mode) == mode, (name, oct(mode))
        fresh = tmp_path / f"fresh-{name}"
        write(eph, str(fresh))
        assert stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~umask


# ---- text fields ----------------------------------------------------------------------------

INJECTION = "EVIL\nMESSAGE_ID = injected"


def oem_of(name="SAT", object_id="X", **fields):
    return ephemeris(3, name).to_oem(ReferenceFrame.TEME, TimeSystem.UTC, header(**fields), object_id)


# Texts a caller can hand over directly, and texts that only reach a message through a KVN line
# (which cannot hold a line feed).
ANY_TEXT = ["EVIL\nMESSAGE_ID = injected", "A\rB", "tab\tand\x01", "del\x7fx", "c1\x85x", "ls\u2028x", "nc\ufffex"]
ONE_LINE = ANY_TEXT[2:]


@pytest.mark.parametrize(
    "field, build, bads",
    [
        ("ORIGINATOR", lambda bad: oem_of(originator=bad), ANY_TEXT),
        ("COMMENT", lambda bad: oem_of(comments=[bad]), ANY_TEXT),
        # Version 3.0: older XML headers have no MESSAGE_ID, so their writer leaves it out.
        ("MESSAGE_ID", lambda bad: oem_of(message_id=bad, version="3.0"), ANY_TEXT),
        ("OBJECT_NAME", lambda bad: oem_of(name=bad), ANY_TEXT),
        ("OBJECT_ID", lambda bad: oem_of(object_id=bad), ANY_TEXT),
        ("ORIGINATOR", lambda bad: OMM.from_tle(TLE(ISS1, ISS2), header(originator=bad)), ANY_TEXT),
    ],
    ids=[
        "oem-originator",
        "oem-comment",
        "oem-message-id",
        "oem-object-name",
        "oem-object-id",
        "omm-originator",
    ],
)
def test_writers_refuse_line_breaks_and_control_characters(field, build, bads):
    for bad in bads:
        message = build(bad)
        for write in (message.to_kvn, message.to_xml):
            with pytest.raises(ValueError) as info:
                write()
            text = str(info.value)
            assert text.startswith('invalid value "') and text.endswith(f'" for {field}: {TEXT_FAULT}')
            assert "\n" not in text and "\r" not in text  # quoted with escapes


def cdm_kvn():
    """A reference CDM without its NaN lines, its relative velocities labelled "[m/s]"."""
    with open(f"{PC_DATA}/OmitronTestCase_Test05_MinMiss.cdm") as f:
        text = "".join(line for line in f if "NaN" not in line)
    return re.sub(r"(?m)^(RELATIVE_VELOCITY_\w.*)\[m\]", r"\1[m/s]", text)


# A KVN text of each message kind and its ORIGINATOR line.
KVN_MESSAGES = {
    "oem": (OEM.from_kvn, lambda: oem_of().to_kvn()),
    "omm": (OMM.from_kvn, lambda: OMM_TEXT.format(mean_motion=15.5)),
    "cdm": (CDM.from_kvn, cdm_kvn),
}


@pytest.mark.parametrize("kind", KVN_MESSAGES)
def test_kvn_readers_refuse_the_characters_the_writers_refuse(kind):
    """ESC, NUL and BEL in ORIGINATOR (and the other one-line faults anywhere in a line) reach no
    record: no writer could write it back, and they would reach terminals and logs unseen."""
    reader, text = KVN_MESSAGES[kind]
    original = text()
    line = next(line for line in original.splitlines() if line.startswith("ORIGINATOR"))
    for bad in ["\x1b[2J", "\x00", "\x07", *ONE_LINE, "\r"]:
        with pytest.raises(ValueError) as info:
            reader(original.replace(line, line + bad + "X"))
        message = str(info.value)
        assert message.startswith("KVN syntax error on line ") and "control character U+" in message
        assert not any(c in message for c in "\x00\x07\x1b\r\n")
    # Tabs and characters beyond ASCII stay readable.
    assert reader(original.replace(line, line + "\tΩ"))


def test_xml_character_references_are_decoded_and_xinclude_is_refused():
    xml = oem_of(originator="TESTER").to_xml()
    back = OEM.from_xml(xml.replace(">TESTER<", ">T&#69;ST&#x45;R &amp;lt; &#x1F6F0;<"))
    assert back.header.originator == "TESTER &lt; \U0001f6f0"
    include = '<xi:include xmlns:xi="http://www.w3.org/2001/XInclude" href="/etc/hostname" parse="text"/>'
    for reader, text in ((OEM.from_xml, xml), (CDM.from_xml, CDM.from_kvn(cdm_kvn()).to_xml())):
        at = text.index(">", text.index("<ORIGINATOR")) + 1
        with pytest.raises(ValueError) as info:
            reader(text.replace(text[at : text.index("</ORIGINATOR>")], include))
        assert str(info.value) == f"XML syntax error at offset {at}: XInclude <xi:include> is not supported"
        with pytest.raises(ValueError, match="character reference &#27; is not allowed"):
            reader(text.replace("<ORIGINATOR>", "<ORIGINATOR>&#27;"))


def test_the_injected_originator_no_longer_reads_back_as_a_message_id():
    oem = ephemeris().to_oem(ReferenceFrame.TEME, TimeSystem.UTC, header(originator=INJECTION), "X")
    with pytest.raises(ValueError, match=r'^invalid value "EVIL\\nMESSAGE_ID = injected" for ORIGINATOR: '):
        oem.to_kvn()


def test_tabs_and_non_ascii_texts_are_written_and_read_back():
    name, comment = "Ω-SAT\tA", "naïve\tcomment ü"
    oem = ephemeris(name=name).to_oem(ReferenceFrame.TEME, TimeSystem.UTC, header(comments=[comment]), "2024-001A")
    for text in (oem.to_kvn(), oem.to_xml()):
        back = OEM.from_str_any(text)
        assert back.segments[0].metadata.object_name == name
        assert back.header.comments == [comment]
    ET.fromstring(oem.to_xml().encode())


@pytest.mark.parametrize(
    "text, offset, code",
    [
        ('<oem version="2.0"><header>\x01</header></oem>', 27, "0001"),
        ('<oem version="2.0" id="a\x0bb"><header/></oem>', 24, "000B"),
        ('<oem version="2.0"><!-- \x1f --><header/></oem>', 24, "001F"),
        ('<oem version="2.0"><header>\ufffe</header></oem>', 27, "FFFE"),
        ("\x00<oem/>", 0, "0000"),
    ],
)
def test_the_xml_reader_refuses_characters_xml_forbids(text, offset, code):
    with pytest.raises(ValueError) as info:
        OEM.from_xml(text)
    assert str(info.value) == f"XML syntax error at offset {offset}: character U+{code} is not allowed in XML"


def test_forbidden_characters_after_the_document_are_ignored_with_the_rest():
    xml = ephemeris(3).to_oem(ReferenceFrame.TEME, TimeSystem.UTC, header(), "X").to_xml()
    assert OEM.from_xml(xml + "trailing \x01 garbage").segments[0].metadata.object_id == "X"


# ---- every written file reads back ----------------------------------------------------------


@pytest.mark.parametrize("mean_motion", [1e-12, 4.9e-9, 5e-9, 1.23456789e-8, 15.5, 17.0])
def test_small_mean_motions_are_written_so_that_they_read_back(mean_motion):
    omm = OMM.from_kvn(OMM_TEXT.format(mean_motion=mean_motion))
    for text in (omm.to_kvn(), omm.to_xml()):
        assert OMM.from_str_any(text).mean_elements.mean_motion == mean_motion
    # Eight decimals where they hold every digit, more where they would round.
    fixed = f"{mean_motion:.8f}"
    written = fixed if float(fixed) == mean_motion else format(Decimal(repr(mean_motion)), "f")
    assert f"MEAN_MOTION = {written} [rev/day]" in omm.to_kvn()


UNWRITABLE = "\n\r\x01\x1b\x7f\x85\u2028\ufffe"


def random_text(rng, length):
    alphabet = "AZaz09 -_.,:;/()=+'\"&<>[]#\tÉΩ水😀"
    text = "".join(rng.choice(UNWRITABLE if rng.random() < 0.02 else alphabet) for _ in range(length))
    # Two limits of the key-value notation that are no faults of the writer: values are trimmed,
    # and a value ending in "[...]" is read as value and units.
    return text.strip(" \t\n\r\x85\u2028").rstrip("]") or "X"


def test_write_read_round_trip_fuzz():
    """Random texts, numbers and sizes: each message either is refused by its writer with the
    text-field error, or reads back (in both notations) to what was written."""
    rng = random.Random(20260613)
    refused = read_back = 0
    for trial in range(300):
        name, object_id, originator = (random_text(rng, rng.randint(1, 12)) for _ in range(3))
        comments = [random_text(rng, rng.randint(0, 20)) for _ in range(rng.randint(0, 2))]
        n = rng.randint(1, 6)
        scale = 10.0 ** rng.uniform(-3, 8)
        states = [
            CartesianState(
                T0 + TimeSpan.from_seconds(rng.uniform(0, 1e6) if n == 1 else 17.5 * i),
                ReferenceFrame.TEME,
                CartesianVector(*(rng.uniform(-scale, scale) for _ in range(3))),
                CartesianVector(*(rng.uniform(-10, 10) for _ in range(3))),
            )
            for i in range(n)
        ]
        eph = Ephemeris.from_teme_states(name, states)
        oem = eph.to_oem(ReferenceFrame.TEME, TimeSystem.UTC, header(originator, comments), object_id)
        bad = any(c in "".join([name, object_id, originator, *comments]) for c in UNWRITABLE)
        for write in (oem.to_kvn, oem.to_xml):
            try:
                text = write()
            except ValueError as error:
                assert bad and str(error).endswith(TEXT_FAULT)
                refused += 1
                continue
            assert not bad
            back = OEM.from_str_any(text)
            meta = back.segments[0].metadata
            assert (meta.object_name, meta.object_id, back.header.originator) == (name, object_id, originator)
            assert back.header.comments == [c for c in comments]
            for a, b in zip(back.segments[0].states, states):
                assert tuple(a.position) == pytest.approx(tuple(b.position), abs=6e-7)
                assert tuple(a.velocity) == pytest.approx(tuple(b.velocity), abs=6e-10)
            read_back += 1
        mean_motion = 10.0 ** rng.uniform(-15, 1.5)
        omm = OMM.from_kvn(OMM_TEXT.format(mean_motion=repr(mean_motion)))
        for write in (omm.to_kvn, omm.to_xml):
            assert OMM.from_str_any(write()).mean_elements.mean_motion == pytest.approx(mean_motion, rel=1e-8, abs=5e-9)
    assert refused > 50 and read_back > 50
