"""A whole catalogue from Python, end to end, beside its peers on the same lines and grid: read
a file of 13,478 element sets into a `TLECatalog`, build the `Constellation` from it and cache
every member's arc over one day at 60 s (1,441 epochs), against python-sgp4 reading the same
lines into `Satrec`s and running `SatrecArray.sgp4` over the same grid, and skyfield's
`EarthSatellite` loop (skyfield is slow: a subset is timed and the time scaled to the whole
population, which the output says).

A second `cache_ephemeris` over the same window is timed on its own (outside the total): it
replaces arcs nothing else holds.

Then what handing results to Python costs, on the cached constellation (members that fail inside
the day purged, so the cache covers every member): `get_ephemeris` (a dict of `Ephemeris`), the
arc readers over every member, and `get_states_at_epoch` beside `get_states_at_epoch_columns`.

The population is the one of bench_sgp4_batch.py (the verification file's shapes with a fixed
seed). Rounds interleave the engines and the best round counts. norvane runs on its pool
(`--threads` sets its size); python-sgp4 and skyfield run on one thread, as they do.

    .venv/bin/python benchmarks/bench_constellation.py [--count 13478] [--rounds 3] [--threads N]
    .venv/bin/python -m pytest benchmarks/bench_constellation.py -s    (the quick variant)

The goal: norvane at least 10x python-sgp4 end to end.
"""

import argparse
import gc
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_sgp4_batch  # noqa: E402  (the population generator)

import norvane  # noqa: E402
from norvane.bodies import Constellation  # noqa: E402
from norvane.catalogs import TLECatalog  # noqa: E402
from norvane.enums import TimeSystem  # noqa: E402
from norvane.time import ModifiedJulianDate, TimeSpan  # noqa: E402

MJD_START = bench_sgp4_batch.MJD_EPOCH  # 2024-01-01 00:00 UTC
JD_START = 2400000.5 + MJD_START
EPOCHS = 1441  # one day at 60 s, both ends included
SKYFIELD_SUBSET = 300


def write_population(count, directory):
    path = os.path.join(directory, f"population-{count}.tle")
    with open(path, "w") as f:
        for line1, line2 in bench_sgp4_batch.population(count):
            f.write(f"{line1}\n{line2}\n")
    return path


def window():
    start = ModifiedJulianDate(MJD_START, 0, TimeSystem.UTC)
    return start, start + TimeSpan.from_seconds(60.0 * (EPOCHS - 1)), TimeSpan.from_seconds(60.0)


def timed(run):
    """(seconds, result) of one call."""
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def norvane_end_to_end(path):
    """Seconds of each stage, and the cached constellation."""
    start, end, step = window()
    load, catalog = timed(lambda: TLECatalog.from_tle_file(path))
    build, constellation = timed(lambda: Constellation.from_tle_catalog(catalog))
    cache, _ = timed(lambda: constellation.cache_ephemeris(start, end, step))
    return {
        "TLECatalog.from_tle_file": load,
        "Constellation.from_tle_catalog": build,
        "cache_ephemeris": cache,
    }, constellation


def norvane_repeat(constellation):
    """Seconds of caching the cached constellation again over the same window: the arcs it
    replaces are held by nothing else, so the new ones may be written into their memory."""
    start, end, step = window()
    return timed(lambda: constellation.cache_ephemeris(start, end, step))[0]


def python_sgp4_end_to_end(path):
    from sgp4.api import WGS72, Satrec, SatrecArray

    def parse():
        with open(path) as f:
            lines = f.read().splitlines()
        return SatrecArray([Satrec.twoline2rv(a, b, WGS72) for a, b in zip(lines[::2], lines[1::2])])

    read, array = timed(parse)
    jd, fraction = np.full(EPOCHS, JD_START), np.arange(EPOCHS) * (60.0 / 86400.0)
    propagate, result = timed(lambda: array.sgp4(jd, fraction))
    del result
    return {"read + Satrec.twoline2rv + SatrecArray": read, "SatrecArray.sgp4": propagate}


def skyfield_loop(path, count):
    """Seconds for the first `subset` satellites (read, then `at` over the grid), and `subset`."""
    try:
        from skyfield.api import EarthSatellite, load
    except ImportError:
        return None, 0
    ts = load.timescale(builtin=True)
    times = ts.utc(2024, 1, 1, 0, np.arange(EPOCHS, dtype=float))
    with open(path) as f:
        lines = f.read().splitlines()
    subset = min(count, SKYFIELD_SUBSET)

    def run():
        for a, b in zip(lines[: 2 * subset : 2], lines[1 : 2 * subset : 2]):
            EarthSatellite(a, b, ts=ts).at(times)

    seconds, _ = timed(run)
    return seconds, subset


def conversions(path):
    """Seconds of the result-to-Python calls on a cached constellation whose cache covers every
    member (members that fail in the window are purged), and the member count."""
    start, end, step = window()
    constellation = Constellation.from_tle_catalog(TLECatalog.from_tle_file(path))
    constellation.cache_ephemeris(start, end, step, purge_on_fail=True)
    keys = constellation.keys()
    out = {}
    out["get_ephemeris (dict of Ephemeris, served from the cache)"], arcs = timed(
        lambda: constellation.get_ephemeris(start, end, step)
    )
    del arcs
    for reader in ("get_ephemeris_epochs", "get_ephemeris_positions", "get_ephemeris_velocities"):
        read = getattr(constellation, reader)
        # Each list is dropped at once: all of them together would hold tens of millions of objects.
        out[f"{reader} over every member"], _ = timed(lambda: [len(read(key)) for key in keys])
    out["Satellite copy + .ephemeris.positions over every member"], _ = timed(
        lambda: [len(constellation[key].ephemeris.positions) for key in keys]
    )
    full = Constellation.from_tle_catalog(TLECatalog.from_tle_file(path))
    epoch = start + TimeSpan.from_seconds(3600.0)
    for name in ("get_states_at_epoch", "get_states_at_epoch_columns"):
        call = getattr(full, name)
        call(epoch)  # warmed: the first call loads the frame tables
        out[f"{name} ({full.count} members)"] = min(timed(lambda: call(epoch))[0] for _ in range(3))
    return out, len(keys)


def run(count, rounds):
    lines_out = []

    def say(text):
        print(text, flush=True)
        lines_out.append(text)

    previous = norvane.get_native_log_level()
    norvane.set_native_log_level("error")  # the expected per-run warnings (members failing in the day)
    try:
        with tempfile.TemporaryDirectory() as directory:
            path = write_population(count, directory)
            say(
                f"population: {count} element sets, {EPOCHS} epochs at 60 s from 2024-01-01 UTC "
                f"({count * EPOCHS / 1e6:.1f} M satellite-epochs); norvane pool: {norvane.get_thread_count()} "
                f"threads; load average {os.getloadavg()[0]:.1f}"
            )
            best_ours, best_theirs, best_repeat = None, None, None
            for _ in range(rounds):
                gc.collect()
                ours, cached = norvane_end_to_end(path)
                members = cached.count
                repeat = norvane_repeat(cached)
                best_repeat = repeat if best_repeat is None else min(best_repeat, repeat)
                del cached
                gc.collect()
                theirs = python_sgp4_end_to_end(path)
                if best_ours is None or sum(ours.values()) < sum(best_ours.values()):
                    best_ours = ours
                if best_theirs is None or sum(theirs.values()) < sum(best_theirs.values()):
                    best_theirs = theirs
            ours_total, theirs_total = sum(best_ours.values()), sum(best_theirs.values())
            say(f"norvane ({members} members)")
            for stage, seconds in best_ours.items():
                say(f"  {stage:42s} {seconds:8.3f} s")
            say(f"  {'total':42s} {ours_total:8.3f} s")
            say(f"  {'cache_ephemeris again (same window)':42s} {best_repeat:8.3f} s  (not in the total)")
            say("python-sgp4")
            for stage, seconds in best_theirs.items():
                say(f"  {stage:42s} {seconds:8.3f} s")
            say(f"  {'total':42s} {theirs_total:8.3f} s")
            say(
                f"python-sgp4 / norvane end to end: {theirs_total / ours_total:.1f}x "
                f"(SatrecArray.sgp4 alone / cache_ephemeris alone: "
                f"{best_theirs['SatrecArray.sgp4'] / best_ours['cache_ephemeris']:.1f}x); goal 10x"
            )
            sky, subset = skyfield_loop(path, count)
            if sky is None:
                say("skyfield: not installed, skipped")
            else:
                scaled = sky * count / subset
                say(
                    f"skyfield EarthSatellite loop: {sky:.3f} s for {subset} satellites, scaled to {count}: "
                    f"{scaled:.1f} s (estimate); skyfield / norvane: {scaled / ours_total:.0f}x"
                )
            gc.collect()
            costs, covered = conversions(path)
            say(f"results to Python ({covered} cached members, {covered * EPOCHS / 1e6:.1f} M states):")
            for name, seconds in costs.items():
                say(f"  {name:62s} {seconds:8.3f} s")
    finally:
        norvane.set_native_log_level(previous)
    return lines_out, theirs_total / ours_total


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--count", type=int, default=13478)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--threads", type=int)
    a = p.parse_args()
    if a.threads:
        norvane.set_thread_count(a.threads)
    run(a.count, a.rounds)


def test_constellation_end_to_end_quick():
    """A tenth of the catalogue, one round: every figure printed, and norvane ahead of python-sgp4."""
    report, ratio = run(1348, 1)
    assert any(line.startswith("python-sgp4 / norvane") for line in report)
    assert ratio > 1.0


if __name__ == "__main__":
    main()
