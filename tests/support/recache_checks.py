"""Replacing calls of Constellation.cache_ephemeris: a population of element-set members large
enough that the batch carves their arcs from several shared regions (near-earth, resonant
deep-space and one set that decays part-way, whose half-written buffer goes to another member),
two windows of different lengths, arcs read as bytes, and the checks the child processes run."""

import hashlib
import struct

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE
from norvane.enums import TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support.sgp4_cases import DEEP_RESONANT, ISS, NEAR, SETS, put, with_checksum

# The ISS set's epoch (2016-12-31 12:25:40 UTC) for every member, so that all fly the same days.
EPOCH_FIELD = ISS[0][18:32]
START = ModifiedJulianDate(57753, 44_740_104_192_000, TimeSystem.UTC)
# One day at 60 s and at 45 s: arcs of 1,441 and 1,921 states, three regions' worth of either.
WINDOWS = {
    "day": (START, START + TimeSpan.from_seconds(86400.0), TimeSpan.from_seconds(60.0)),
    "longer": (START, START + TimeSpan.from_seconds(86400.0), TimeSpan.from_seconds(45.0)),
}
DECAYING = next((l1, l2) for l1, l2, _ in SETS if l1[2:7] == "28872")  # decays 55 minutes after its epoch


def at_common_epoch(lines):
    return with_checksum(put(lines[0], 19, EPOCH_FIELD)), lines[1]


def members(count=250, decaying=True):
    """`count` members cycling through three shapes, each at its own node and mean anomaly, and
    (with `decaying`) the decaying set."""
    shapes = [at_common_epoch(s) for s in (ISS, NEAR, DEEP_RESONANT)]
    out = {}
    for i in range(count):
        l1, l2 = shapes[i % 3]
        l2 = put(l2, 18, f"{(7.3 * i) % 360.0:8.4f}")
        l2 = with_checksum(put(l2, 44, f"{(13.7 * i) % 360.0:8.4f}"))
        out[f"m{i:03d}"] = Satellite.from_tle(TLE(l1, l2)).with_id(f"m{i:03d}")
    if decaying:
        out["decays"] = Satellite.from_tle(TLE(*at_common_epoch(DECAYING))).with_id("decays")
    return out


def constellation(population):
    c = Constellation()
    for key, member in population.items():
        c[key] = member
    return c


def arc_bytes(c, key):
    """The member's cached positions and velocities as bytes; None without an arc. (The epochs
    are the window's grid, which the constellation tests check.)"""
    positions = c.get_ephemeris_positions(key)
    if positions is None:
        return None
    velocities = c.get_ephemeris_velocities(key)
    return struct.pack(f"{len(positions)}d", *positions) + struct.pack(f"{len(velocities)}d", *velocities)


def all_arcs(c):
    return {key: arc_bytes(c, key) for key in sorted(c.keys())}


def alone(population, window):
    """Each member's arc cached in a constellation of its own: no arc of it shares memory with
    another member's, the layout a batch of one has."""
    out = {}
    for key, member in population.items():
        c = constellation({key: member})
        c.cache_ephemeris(*WINDOWS[window])
        out[key] = arc_bytes(c, key)
    return out


def digest(arcs):
    h = hashlib.sha256()
    for key in sorted(arcs):
        h.update(key.encode())
        h.update(arcs[key] or b"-")
    return h.hexdigest()


def check_replacing_calls():
    """Four replacing calls alternating the windows, each giving every member exactly the arc it
    has when cached alone; an arc of the first generation, held from Python, still reads the same
    after two later generations replaced it. Prints the digest of the last generation."""
    population = members()
    expected = {window: alone(population, window) for window in WINDOWS}
    assert expected["day"]["decays"] is None and expected["day"]["m000"] is not None
    c = constellation(population)
    held = None
    for call, window in enumerate(("day", "longer", "day", "longer")):
        c.cache_ephemeris(*WINDOWS[window])
        if call == 0:
            held = (c["m001"].ephemeris, c.get_ephemeris_positions("m001"))
        got = all_arcs(c)
        wrong = [key for key in expected[window] if got[key] != expected[window][key]]
        assert not wrong, (call, window, wrong[:5])
    ephemeris, positions = held
    assert list(ephemeris.positions) == positions
    print(digest(all_arcs(c)))


def window_of(c):
    return c.ephemeris_cache_start, c.ephemeris_cache_end


def check_a_call_out_of_memory_keeps_the_previous_arcs(resource):
    """A replacing call whose new arcs cannot all be mapped (the address space capped a little
    above what the process holds) fails with MemoryError part-way, after other workers have
    written new arcs, and leaves every member's previous arc and the window as they were; the next
    call replaces them normally. Prints whether each held."""
    population = members(decaying=False)
    c = constellation(population)
    c.cache_ephemeris(*WINDOWS["day"])
    before, window = all_arcs(c), window_of(c)
    # Ten days at 60 s: some 250 MB of new arcs against 48 MB of room.
    far = (START, START + TimeSpan.from_seconds(864000.0), TimeSpan.from_seconds(60.0))
    with open("/proc/self/status") as f:
        mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    error = None
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (48 << 20), hard))
    try:
        c.cache_ephemeris(*far)
    except MemoryError as e:
        error = str(e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    kept = all_arcs(c) == before and window_of(c) == window
    c.cache_ephemeris(*WINDOWS["longer"])
    replaced = all_arcs(c) == alone(population, "longer") and window_of(c) == (
        WINDOWS["longer"][0],
        WINDOWS["longer"][1],
    )
    print(error is not None and error.startswith("Out of memory allocating"), kept, replaced)
