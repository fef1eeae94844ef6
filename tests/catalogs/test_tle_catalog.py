"""The TLE catalogue: keys and their order, two- and three-line files, the first failure in file
order whatever the thread count, copies versus ownership, the mapping protocol, fuzzed files."""

import json
import logging
import math
import os
import random
import re

import pytest

from norvane.catalogs import TLECatalog
from norvane.elements import TLE, GeodeticPosition
from support.interrupts import interrupt_child
from support.processes import run_python
from support.sgp4_cases import ISS_2008

DATA = os.path.join(os.path.dirname(os.path.dirname(__file__)), "data", "catalogs")
ISS1, ISS2 = ISS_2008


def checksummed(line):
    total = sum(int(c) if c.isdigit() else c == "-" for c in line[:68])
    return line[:68] + str(total % 10)


def pair(number):
    """ISS's lines under another five-column catalogue number."""
    return checksummed(ISS1[:2] + number + ISS1[7:]), checksummed(ISS2[:2] + number + ISS2[7:])


def tle(number):
    return TLE(*pair(number))


def write(tmp_path, lines, name="set.tle"):
    path = tmp_path / name
    path.write_text("\n".join(lines) + "\n")
    return str(path)


@pytest.mark.parametrize(
    "field, key",
    [
        ("00000", "0"),
        ("00042", "42"),
        ("25544", "25544"),
        ("99999", "99999"),
        ("A0000", "A0000"),
        ("A0001", "A0001"),
        ("H9999", "H9999"),
        ("J0000", "J0000"),
        ("N0000", "N0000"),
        ("P0000", "P0000"),
        ("Z9999", "Z9999"),
    ],
)
def test_add_tle_keys_by_catalogue_number(field, key):
    # Numbers above 339999 cannot be read from five columns; the native tests cover them.
    catalog = TLECatalog()
    assert catalog.add_tle(tle(field)) == key
    assert catalog.keys() == [key] and catalog.get_by_norad_id(catalog[key].norad_id).norad_id == catalog[key].norad_id


def test_keys_sort_by_bytes():
    catalog = TLECatalog("order")
    for key in ("9", "A0001", "10", "a", "100", "Z0001", "1", "é", "B"):
        catalog[key] = tle("25544")
    assert catalog.keys() == ["1", "10", "100", "9", "A0001", "B", "Z0001", "a", "é"]
    for _ in range(3):  # the order is sorted, not the hash map's
        shuffled = TLECatalog()
        keys = catalog.keys()
        random.Random(len(keys)).shuffle(keys)
        for key in keys:
            shuffled.add(key, tle("25544"))
        assert shuffled.keys() == catalog.keys()


def test_three_line_file_names_blank_lines_and_crlf():
    path = os.path.join(DATA, "three_line.tle")
    catalog = TLECatalog.from_tle_file(path)
    assert catalog.name == path and len(catalog) == catalog.count == 3
    assert catalog.keys() == ["10", "9", "A0001"]
    assert [catalog[k].name for k in ("9", "10", "A0001")] == ["SAT ALPHA", "SAT BETA", "0"]
    assert catalog["A0001"].norad_id == 100001 and catalog["A0001"].line2 == pair("A0001")[1]


def test_two_line_file_later_set_replaces_earlier(caplog):
    caplog.set_level(logging.INFO, logger="norvane")
    path = os.path.join(DATA, "two_line.tle")
    catalog = TLECatalog.from_tle_file(path)
    assert catalog.keys() == ["25544", "Z9999"]
    assert catalog["25544"].name is None
    assert catalog["25544"].inclination == pytest.approx(0.9075712110370513, abs=1e-15)  # 52° from the later set
    records = [r.getMessage() for r in caplog.records if r.name == "norvane.catalogs.tle_catalog"]
    assert records == [f"Loading TLE catalog from {path}", f"Loaded 2 TLEs from {path}"]


def test_empty_and_blank_files_give_empty_catalogues(tmp_path):
    for content in ("", "\n\n   \n\t\r\n"):
        path = tmp_path / "empty.tle"
        path.write_text(content)
        catalog = TLECatalog.from_tle_file(str(path))
        assert (catalog.name, len(catalog), catalog.keys()) == (str(path), 0, [])


def test_a_line_starting_with_2_opens_a_three_line_block(tmp_path):
    catalog = TLECatalog.from_tle_file(write(tmp_path, ["2 NAMED LIKE A LINE 2", ISS1, ISS2]))
    assert catalog["25544"].name == "2 NAMED LIKE A LINE 2"
    with pytest.raises(ValueError, match="^Invalid 3LE block starting at line 3$"):
        TLECatalog.from_tle_file(write(tmp_path, [ISS1, ISS2, ISS2, ISS2, ISS1]))


BAD2 = ISS2[:8] + "51.64x6" + ISS2[15:]


@pytest.mark.parametrize(
    "lines, message",
    [
        ([ISS1, ISS2, ISS1], "Incomplete TLE at line 3"),
        (["", ISS1, "  ", "", ISS2, "\t", ISS1, ""], "Incomplete TLE at line 3"),  # kept lines are counted
        ([ISS1, "3 not a line two"], "Expected line2 at line 2"),
        (["NAME", ISS1, ISS2, "OTHER", ISS1], "Incomplete 3LE at line 4"),
        (["NAME"], "Incomplete 3LE at line 1"),
        (["NAME", ISS2, ISS1], "Invalid 3LE block starting at line 1"),
        (["NAME", ISS1, ISS1], "Invalid 3LE block starting at line 1"),
        # A structural fault stops the scan: what follows it is never parsed.
        ([ISS1, ISS2, ISS1, ISS1, ISS1, BAD2], "Expected line2 at line 4"),
    ],
)
def test_structural_messages(tmp_path, lines, message):
    with pytest.raises(ValueError) as error:
        TLECatalog.from_tle_file(write(tmp_path, lines))
    assert str(error.value) == message


def parser_message(line1, line2):
    with pytest.raises(ValueError) as error:
        TLE(line1, line2)
    return str(error.value)


def test_a_parse_failure_before_a_structural_fault_wins(tmp_path):
    # Block 2 does not parse and block 5 is broken: block 2's parser message, unchanged.
    lines = [ISS1, ISS2, ISS1, BAD2, *pair("00009"), *pair("00010"), ISS1]
    with pytest.raises(ValueError) as error:
        TLECatalog.from_tle_file(write(tmp_path, lines))
    assert str(error.value) == parser_message(ISS1, BAD2)


def test_lines_of_two_objects_are_refused_in_files(tmp_path):
    # Two-line and three-line blocks alike: the set that pairs 00007's line 1 with 00008's
    # line 2 fails with the parser's message naming both numbers.
    (one1, _), (_, two2) = pair("00007"), pair("00008")
    for lines in ([*pair("00006"), one1, two2], ["0 A", *pair("00006"), "0 MIXED", one1, two2]):
        with pytest.raises(ValueError) as error:
            TLECatalog.from_tle_file(write(tmp_path, lines))
        assert str(error.value) == parser_message(one1, two2)
        assert "line 1 has number 7 and line 2 has 8" in str(error.value)


def test_first_failure_in_file_order_whatever_the_thread_count(tmp_path):
    # 300 blocks; blocks 37 and 150 fail differently, and the file ends in a structural fault.
    lines = []
    for i in range(300):
        line1, line2 = pair(f"{i + 1:05d}")
        if i == 36:
            line2 = line2[:8] + "51.64x6" + line2[15:]
        if i == 149:
            line1 = line1[:18] + "08x64" + line1[23:]
        lines += [f"0 SAT {i}", line1, line2]
    path = write(tmp_path, lines + [ISS1])
    expected = parser_message(*lines[36 * 3 + 1 : 36 * 3 + 3])
    code = f"""
        import json, norvane
        norvane.set_thread_count({{threads}})
        from norvane.catalogs import TLECatalog
        try:
            TLECatalog.from_tle_file({path!r})
        except ValueError as error:
            print(json.dumps([norvane.get_thread_count(), str(error)]))
    """
    for threads in (1, 2, 8):
        count, message = json.loads(run_python(code.replace("{threads}", str(threads))).stdout)
        assert (count, message) == (threads, expected)


def test_file_errors(tmp_path):
    missing = str(tmp_path / "missing.tle")
    with pytest.raises(ValueError) as info:
        TLECatalog.from_tle_file(missing)
    assert str(info.value) == f"{missing}: No such file or directory (os error 2)"
    with pytest.raises(ValueError) as info:
        TLECatalog.from_tle_file(str(tmp_path))
    assert str(info.value) == f"{tmp_path}: Is a directory (os error 21)"
    latin1 = tmp_path / "latin1.tle"
    latin1.write_bytes(b"0 CAF\xc9\n" + ISS1.encode() + b"\n" + ISS2.encode() + b"\n")
    with pytest.raises(ValueError) as info:
        TLECatalog.from_tle_file(str(latin1))
    assert str(info.value) == f"{latin1}: stream did not contain valid UTF-8"
    good = write(tmp_path, [ISS1, ISS2])
    with pytest.raises(ValueError, match="^embedded null character in path$"):  # never a truncated path
        TLECatalog.from_tle_file(good + "\0.ignored")
    with pytest.raises(TypeError, match="^argument 'file_path': "):
        TLECatalog.from_tle_file(os.fsencode(good))


def test_storing_and_reading_copy_removing_hands_over():
    catalog = TLECatalog()
    original = tle("25544")
    catalog["25544"] = original
    catalog.add("mine", original)
    key = catalog.add_tle(original)
    stored_id = original.id
    original.id = "changed after storing"
    assert catalog["25544"].id == catalog.get("mine").id == stored_id and key == "25544"
    read = catalog.get("25544")
    read.id = "changed after reading"
    assert catalog["25544"].id == stored_id
    removed = catalog.remove("mine")
    assert removed.id == stored_id and "mine" not in catalog and catalog.remove("mine") is None


def test_mapping_protocol():
    catalog = TLECatalog(name="set")
    assert (catalog.name, len(catalog), catalog.count, catalog.keys()) == ("set", 0, 0, [])
    catalog["ISS"] = tle("25544")
    catalog["ISS"] = tle("00009")  # replaces
    assert len(catalog) == 1 and catalog["ISS"].norad_id == 9 and "ISS" in catalog and "iss" not in catalog
    with pytest.raises(KeyError) as missing:
        catalog["absent"]
    assert missing.value.args == ("absent",)
    with pytest.raises(KeyError) as missing:
        del catalog["absent"]
    assert missing.value.args == ("absent",)
    del catalog["ISS"]
    assert "ISS" not in catalog and catalog.get("ISS") is None
    catalog.add_tle(tle("00010"))
    catalog.clear()
    assert (catalog.name, len(catalog)) == ("set", 0)
    catalog.name = None
    assert catalog.name is None
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del catalog.name


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda c: TLECatalog(name=3), "name"),
        (lambda c: setattr(c, "name", b"bytes"), "name"),
        (lambda c: 3 in c, "satellite_id"),
        (lambda c: c[3], "satellite_id"),
        (lambda c: c.__setitem__(3, tle("25544")), "satellite_id"),
        (lambda c: c.__setitem__("k", "not a TLE"), "tle"),
        (lambda c: c.__delitem__(None), "satellite_id"),
        (lambda c: c.add("k", None), "tle"),
        (lambda c: c.add_tle("x"), "tle"),
        (lambda c: c.get(b"k"), "satellite_id"),
        (lambda c: c.remove(1), "satellite_id"),
        (lambda c: c.get_by_norad_id("25544"), "norad_id"),
    ],
)
def test_wrong_argument_types_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call(TLECatalog())


def test_get_by_norad_id_prefers_the_derived_key_then_scans():
    catalog = TLECatalog()
    assert catalog.get_by_norad_id(25544) is None
    catalog["custom label"] = tle("25544")
    assert catalog.get_by_norad_id(25544).norad_id == 25544  # found by the scan
    catalog["25544"] = tle("00009")  # the derived key holding another number is passed over
    assert catalog.get_by_norad_id(25544).norad_id == 25544
    catalog["A0001"] = tle("A0001")
    assert catalog.get_by_norad_id(100001).norad_id == 100001 and catalog.get_by_norad_id(100000) is None
    for refused in (-1, 2**32):
        with pytest.raises(OverflowError):
            catalog.get_by_norad_id(refused)


def test_fuzzed_files_end_in_a_catalogue_or_a_value_error(tmp_path):
    rng = random.Random(8107)
    base = (
        open(os.path.join(DATA, "three_line.tle"), "rb").read() + open(os.path.join(DATA, "two_line.tle"), "rb").read()
    )
    alphabet = b"0123456789 12+-.AZ\t\r\n\xc3\xa9\xff\x00"
    path = tmp_path / "fuzzed.tle"
    for _ in range(400):
        data = bytearray(base)
        for _ in range(rng.randint(1, 6)):
            op, at = rng.randrange(4), rng.randrange(len(data) + 1)
            if op == 0 and data:
                data[min(at, len(data) - 1)] = rng.choice(alphabet)
            elif op == 1:
                del data[at:]
            elif op == 2:
                data[at:at] = bytes([rng.choice(alphabet)])
            elif data:
                del data[at : at + rng.randint(1, 80)]
        path.write_bytes(bytes(data))
        try:
            catalog = TLECatalog.from_tle_file(str(path))
        except ValueError as error:
            assert str(error)
            continue
        assert len(catalog.keys()) == len(catalog) <= 6


def test_plot_data_is_one_snapshot_of_the_first_key():
    catalog = TLECatalog()
    catalog.add_tle(tle("B0001"))
    # An epoch inside the Earth orientation data of the tests, for the Earth-fixed sub-point.
    catalog.add_tle(TLE(checksummed(ISS1[:18] + "16320.51782528" + ISS1[32:]), ISS2))
    data = catalog.get_plot_data()
    assert data.satellite_id == "25544" and catalog.keys() == ["25544", "B0001"]
    stored = catalog["25544"]
    state = stored.cartesian_state
    assert len(data.epochs) == 1 and re.fullmatch(r"2016-11-15T12:25:40\.1\d{8}Z", data.epochs[0])
    # The osculating elements of the TEME state for the EGM-96 Earth, worked out here.
    mu = 398600.4415
    r, v = state.position, state.velocity
    radius, speed2 = math.hypot(*r), sum(c * c for c in v)
    a = 1.0 / (2.0 / radius - speed2 / mu)
    h = (r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0])
    e = math.sqrt(max(0.0, 1.0 - sum(c * c for c in h) / (mu * a)))
    expected = {
        "radii": radius,
        "semi_major_axes": a,
        "eccentricities": e,
        "inclinations": math.acos(h[2] / math.hypot(*h)),
        "ascending_nodes": math.atan2(h[0], -h[1]) % (2 * math.pi),
        "apogee_radii": a * (1 + e),
        "perigee_radii": a * (1 - e),
    }
    for column, value in expected.items():
        assert getattr(data, column) == [pytest.approx(value, rel=1e-9, abs=1e-12)], column
    site = GeodeticPosition.from_cartesian_state(state)
    for column, field in (("latitudes", "latitude"), ("longitudes", "longitude"), ("altitudes", "altitude")):
        assert getattr(data, column) == [pytest.approx(getattr(site, field), abs=1e-9)], column
    assert 330.0 < data.altitudes[0] < 400.0


def test_plot_data_failures_leave_the_catalogue_unchanged():
    catalog = TLECatalog()
    with pytest.raises(ValueError, match="^catalog is empty$"):
        catalog.get_plot_data()
    # The first key's set cannot be plotted (its epoch lies outside the Earth orientation data of
    # the tests, so it has no Earth-fixed sub-point); the plottable later key is not tried.
    catalog["0"] = TLE(ISS1, ISS2)
    catalog["1"] = TLE(checksummed(ISS1[:18] + "16320.51782528" + ISS1[32:]), ISS2)
    with pytest.raises(ValueError, match="54729"):
        catalog.get_plot_data()
    assert catalog.keys() == ["0", "1"]


def test_reading_a_large_file_stops_on_ctrl_c_and_the_next_read_works(tmp_path):
    # Two million sets (280 MB) take seconds to parse and file; the read ends at Ctrl-C with no
    # catalogue made.
    sets = [pair(f"{n:05d}") for n in range(1000)]
    block = "".join(f"{a}\n{b}\n" for a, b in sets)
    path = tmp_path / "large.tle"
    with open(path, "w") as out:
        for _ in range(2000):
            out.write(block)
    small = write(tmp_path, [ISS1, ISS2], "small.tle")
    out = interrupt_child(f"""
        from support.interrupts import interrupted
        from norvane.catalogs import TLECatalog
        latency = interrupted(lambda: TLECatalog.from_tle_file({str(path)!r}), 0.3)
        print("finished" if latency is None else latency)
        print(len(TLECatalog.from_tle_file({small!r})))
    """).stdout.split()
    assert out[0] != "finished" and float(out[0]) < 2.0, out
    assert out[1] == "1"
