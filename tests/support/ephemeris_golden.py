"""Digests of everything read back from ephemerides built the ways users build them: batch arcs of
the verification element sets over seeded random grids (start, step, length), and tables off any
grid (jittered knot times, knots added out of order). Lookups at knots, between them and beyond
both ends, radius bounds, epoch ranges, the stored columns, OEM and SP3 text, the JSON documents
of the batch arcs and stitched arcs are hashed bit for bit (floats by their hexadecimal form), so
any change in how knots are stored that alters a single bit of a result changes a digest."""

import hashlib
import math
import os
import platform
import random
import tempfile

from norvane.bodies import Constellation
from norvane.catalogs import TLECatalog
from norvane.elements import CartesianState, CartesianVector, Ephemeris, TruthObject
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.schemas import NDMHeader
from norvane.time import ModifiedJulianDate, TimeSpan

HERE = os.path.dirname(os.path.abspath(__file__))
VER_FILE = os.path.join(HERE, "..", "data", "sgp4", "SGP4-VER.TLE")
FIXTURE = os.path.join(HERE, "..", "data", "ephemeris_golden", "digests.txt")
SEED = 3030
GRIDS = 3
LOOKUPS = 40
MJD_BASE = 57750  # inside the Earth-orientation tables the tests read (the SP3 output needs them)


def _float(x):
    return "None" if x is None else float(x).hex()


def _vector(v):
    return "None" if v is None else ",".join(_float(c) for c in (v.x, v.y, v.z))


def _state(s):
    if s is None:
        return "None"
    return f"{s.epoch!r}|{_vector(s.position)}|{_vector(s.velocity)}|{s.reference_frame}"


def _pair(p):
    return "None" if p is None else f"({_float(p[0])},{_float(p[1])})"


def _range(r):
    return "None" if r is None else f"({r[0]!r},{r[1]!r})"


def _verification_lines():
    lines, pending = [], None
    with open(VER_FILE) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("1 "):
                pending = line[:69]
            elif line.startswith("2 ") and pending:
                lines.append((pending, line[:69]))
                pending = None
    return lines


def _lookup_epochs(rng, first, last, states):
    """Knot epochs, epochs between knots, and epochs before and after the table."""
    epochs = [first - TimeSpan.from_seconds(90.0), last + TimeSpan.from_seconds(90.0), first, last]
    span = (last - first).in_seconds() if hasattr(last - first, "in_seconds") else None
    for _ in range(LOOKUPS):
        k = rng.randrange(len(states))
        epochs.append(states[k].epoch)
        epochs.append(states[k].epoch + TimeSpan.from_seconds(rng.uniform(0.0, 400.0)))
    if span:
        epochs.append(first + TimeSpan.from_seconds(span * rng.random()))
    return epochs


def _ephemeris_lines(name, e, rng):
    out = [f"{name} n={e.number_of_states} id={e.satellite_id} norad={e.norad_id}"]
    out.append(f"{name} bounds={_pair(e.radius_bounds())} range={_range(e.get_epoch_range())}")
    states = e.get_states()
    out.append(f"{name} states=" + ";".join(_state(s) for s in states))
    out.append(f"{name} positions=" + ",".join(_float(x) for x in e.positions))
    out.append(f"{name} velocities=" + ",".join(_float(x) for x in e.velocities))
    header = NDMHeader("2.0", ModifiedJulianDate(60300, 0, TimeSystem.UTC), "GOLDEN", [], "1")
    try:
        oem = e.to_oem(ReferenceFrame.TEME, TimeSystem.UTC, header, "2024-001A")
    except Exception as error:  # the refusal's text is part of the result
        out.append(f"{name} oem -> {type(error).__name__}: {error}")
    else:
        out.append(f"{name} oem kvn=" + oem.to_kvn().replace("\n", "|"))
        out.append(f"{name} oem xml=" + oem.to_xml().replace("\n", "|"))
    try:
        sp3 = e.to_sp3_string("L01")
    except Exception as error:  # the refusal's text is part of the result
        out.append(f"{name} sp3 -> {type(error).__name__}: {error}")
    else:
        out.append(f"{name} sp3=" + sp3.replace("\n", "|"))
    if states:
        first, last = states[0].epoch, states[-1].epoch
        for t in _lookup_epochs(rng, first, last, states):
            out.append(f"{name} at {t!r} covers={e.covers_epoch(t)} -> {_state(e.get_state_at_epoch(t))}")
    return out


def _json_lines(name, satellite):
    """The arc's JSON document (through the truth record that carries it) and whether reading it
    back writes the same text."""
    text = TruthObject.from_satellite(satellite).to_json()
    return [f"{name} json={text}", f"{name} reread={TruthObject.from_json(text).to_json() == text}"]


def _off_grid(rng, index):
    t0 = ModifiedJulianDate(MJD_BASE, 0, TimeSystem.UTC)
    times = sorted(rng.uniform(0.0, 20000.0) for _ in range(30))
    w = 1.1e-3 * (1 + index)

    def state(t):
        position = CartesianVector(7000 * math.cos(w * t), 7000 * math.sin(w * t), 10.0 * index)
        velocity = CartesianVector(-7.7 * math.sin(w * t), 7.7 * math.cos(w * t), 0.01)
        return CartesianState(t0 + TimeSpan.from_seconds(t), ReferenceFrame.TEME, position, velocity)

    e = Ephemeris.from_teme_states(f"off{index}", [state(t) for t in times])
    for t in (rng.uniform(0.0, 20000.0) for _ in range(5)):
        e.add_state(state(t))
    return e


def digest_lines():
    rng = random.Random(SEED)
    lines = _verification_lines()
    out = []
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "ver.tle")
        with open(path, "w") as f:
            for a, b in lines:
                f.write(f"{a}\n{b}\n")
        catalog = TLECatalog.from_tle_file(path)
    for g in range(GRIDS):
        start = ModifiedJulianDate(MJD_BASE + rng.randrange(-3, 3), rng.randrange(0, 86400) * 10**9, TimeSystem.UTC)
        step = rng.choice([37.5, 60.0, 311.25, 900.0])
        length = step * rng.randrange(40, 400) + rng.choice([0.0, step / 3])
        # A second window over the later part of the first and past its end, for stitching.
        later = start + TimeSpan.from_seconds(length * rng.uniform(0.3, 0.7))
        later_step = rng.choice([step, 45.0, 120.0])
        windows = [
            (start, start + TimeSpan.from_seconds(length), TimeSpan.from_seconds(step)),
            (later, later + TimeSpan.from_seconds(length), TimeSpan.from_seconds(later_step)),
        ]
        arcs = []
        for w, (a, b, h) in enumerate(windows):
            constellation = Constellation.from_tle_catalog(catalog)
            constellation.cache_ephemeris(a, b, h)
            arcs.append(constellation.get_ephemeris(a, b, h))
            for key, e in sorted(arcs[-1].items()):
                out += _ephemeris_lines(f"grid{g}.{w}/{key}", e, rng)
                out += _json_lines(f"json:grid{g}.{w}/{key}", constellation.get_satellite(key))
        for key in sorted(set(arcs[0]) & set(arcs[1])):
            try:
                joined = arcs[0][key].stitch(arcs[1][key])
            except Exception as error:  # the refusal's text is part of the result
                out.append(f"stitch{g}/{key} -> {type(error).__name__}: {error}")
            else:
                out += _ephemeris_lines(f"stitch{g}/{key}", joined, rng)
    for index in range(4):
        out += _ephemeris_lines(f"off{index}", _off_grid(rng, index), rng)
    return out


def digests():
    """{case: sha256} over the lines of each case (the name before the first space)."""
    cases = {}
    for line in digest_lines():
        name = line.split(" ", 1)[0]
        cases.setdefault(name, hashlib.sha256()).update(line.encode() + b"\n")
    return {name: h.hexdigest() for name, h in cases.items()}


def processor():
    """The vector units the batch kernel may choose among: digests recorded on another kind of
    processor may differ in the last bits of the vectorised sine and cosine."""
    flags = set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass

    units = sorted(flags & {"avx2", "fma", "avx512f", "avx512dq", "avx512vl"})
    return f"{platform.machine()}:{','.join(units) or 'baseline'}"


def write_fixture():
    with open(FIXTURE, "w") as f:
        f.write(f"# processor {processor()}\n")
        for name, h in sorted(digests().items()):
            f.write(f"{name} {h}\n")


def read_fixture():
    """The recorded processor and the digests."""
    recorded, digests_by_name = None, {}
    with open(FIXTURE) as f:
        for line in f:
            if line.startswith("# processor "):
                recorded = line.split(" ", 2)[2].strip()
            elif line.strip():
                name, h = line.split()
                digests_by_name[name] = h
    return recorded, digests_by_name


if __name__ == "__main__":  # cd tests && ../.venv/bin/python -m support.ephemeris_golden
    # The tables the test suite reads (the test process points here the same way).
    os.environ["NORVANE_ASSET_DIRECTORY"] = os.path.join(HERE, "..", "data", "eop")
    write_fixture()
