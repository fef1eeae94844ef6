"""Batch SGP4 throughput beside its peers on the same inputs: a catalogue-like population of
13,478 element sets over 1,440 epochs at 60 s, and one satellite over 10^6 epochs.

Engines: norvane's batch kernel (states into a checksum; the same work as the peers, which
return arrays), norvane's whole batch call (states kept as ephemerides), python-sgp4's
`SatrecArray.sgp4`, heyoka's SGP4 propagator and astroz; peers not installed are skipped.
Each measurement runs in its own process pinned to the first k processors (taskset), so every
engine gets the same cores; rounds interleave the engines and the best round counts, which
keeps the ratios fair on a shared, loaded machine. Reports satellite-epochs per second, per
core, and the ratios to norvane's kernel.

    .venv/bin/python benchmarks/bench_sgp4_batch.py [--threads 1,2,4,8] [--rounds 3] [--quick]
    .venv/bin/python -m pytest benchmarks/bench_sgp4_batch.py -s    (the quick variant)

The population: element sets drawn with a fixed seed from the shapes of the verification file
(tests/data/sgp4/SGP4-VER.TLE, the sets without known failures), four in five from its
near-earth shapes and one in five from its deep-space ones (a catalogue is mostly LEO), with
random angles and small changes of inclination, eccentricity, mean motion and drag, written as
TLE lines so every engine reads exactly the same rounded values.
"""

import argparse
import datetime
import json
import math
import os
import random
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VER_FILE = os.path.join(ROOT, "tests", "data", "sgp4", "SGP4-VER.TLE")
KNOWN_FAILURES = {22312, 28350, 28872, 29141, 33333, 33334, 20413}
EPOCH = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
MJD_EPOCH = 60310  # 2024-01-01
ENGINES = ("norvane-kernel", "norvane-batch", "python-sgp4", "heyoka", "astroz")
NS_PER_DAY = 86_400_000_000_000


def checksum_digit(line):
    return sum(int(c) if c.isdigit() else (1 if c == "-" else 0) for c in line[:68]) % 10


def exp_field(value):
    """TLE's implied-decimal exponent form: 0.00012345 -> ' 12345-3'."""
    if value == 0.0:
        return " 00000-0"
    sign = "-" if value < 0 else " "
    exponent = math.floor(math.log10(abs(value))) + 1
    mantissa = round(abs(value) / 10**exponent * 1e5)
    if mantissa >= 100000:
        mantissa //= 10
        exponent += 1
    return f"{sign}{mantissa:05d}{'-' if exponent < 0 else '+'}{abs(exponent)}"


def tle_lines(satnum, epoch_day, incl, node, ecc, argp, mo, n_rev_day, bstar):
    l1 = f"1 {satnum:05d}U 24001A   24{epoch_day:012.8f}  .00000000  00000-0 {exp_field(bstar)} 0  999"
    l2 = f"2 {satnum:05d} {incl:8.4f} {node:8.4f} {round(ecc * 1e7):07d} {argp:8.4f} {mo:8.4f} {n_rev_day:11.8f}    1"
    return l1 + str(checksum_digit(l1)), l2 + str(checksum_digit(l2))


def shapes():
    from sgp4.api import WGS72, Satrec

    with open(VER_FILE) as f:
        lines = [line.rstrip("\n") for line in f if line[:2] in ("1 ", "2 ")]
    near, deep = [], []
    for a, b in zip(lines[::2], lines[1::2]):
        sat = Satrec.twoline2rv(a, b[:69], WGS72)
        if sat.satnum in KNOWN_FAILURES:
            continue
        period_min = 2 * math.pi / sat.no_kozai
        (deep if period_min >= 225.0 else near).append(sat)
    return near, deep


def population(count, seed=20261213):
    """`count` TLE line pairs whose sets initialise (a draw that fails at its epoch is redrawn)."""
    from sgp4.api import WGS72, Satrec

    rng = random.Random(seed)
    near, deep = shapes()
    out = []
    i = 0
    while len(out) < count:
        i += 1
        s = rng.choice(near if rng.random() < 0.8 else deep)
        incl = min(179.9, max(0.0, math.degrees(s.inclo) * rng.uniform(0.99, 1.01)))
        ecc = min(0.95, s.ecco * rng.uniform(0.9, 1.1))
        n_rev_day = s.no_kozai * 229.1831180523293 * rng.uniform(0.995, 1.005)
        bstar = s.bstar * rng.uniform(0.5, 1.5)
        epoch_day = 366.0 - rng.uniform(0.0, 3.0)  # within the three days before 2024-01-01
        l1, l2 = fix_year(
            tle_lines(
                i % 100000,
                epoch_day,
                incl,
                rng.uniform(0, 360),
                ecc,
                rng.uniform(0, 360),
                rng.uniform(0, 360),
                n_rev_day,
                bstar,
            )
        )
        sat = Satrec.twoline2rv(l1, l2, WGS72)
        if sat.error == 0 and sat.sgp4_tsince(0.0)[0] == 0:
            out.append((l1, l2))
    return out


def fix_year(pair):
    """The drawn epochs lie in the last days of 2023: the year field says so."""
    l1, l2 = pair
    l1 = l1[:18] + "23" + l1[20:68]
    return l1 + str(checksum_digit(l1)), l2


def case_inputs(case, quick):
    if case == "catalogue":
        count, epochs = (1348, 144) if quick else (13478, 1440)
        lines = population(count)
    else:
        count, epochs = 1, (100_000 if quick else 1_000_000)
        lines = population(1, seed=5)
    return lines, epochs


def testing_module():
    """The test-only module, or None when it is not built."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import pytest
    from bench_sgp4 import testing_module as find

    try:
        return find()
    except pytest.skip.Exception:
        return None


def native_sets(sats, lines):
    ids, days, nss, elements, types = [], [], [], [], []
    for sat, (l1, _) in zip(sats, lines):
        yy = int(l1[18:20])
        year = 1900 + yy if yy >= 57 else 2000 + yy
        day_text, fraction = l1[20:32].strip().split(".")
        ns = (int(fraction) * NS_PER_DAY * 2 + 10 ** len(fraction)) // (2 * 10 ** len(fraction))
        d = datetime.date(year, 1, 1).toordinal() - datetime.date(1858, 11, 17).toordinal() + int(day_text) - 1
        ids.append(str(sat.satnum))
        days.append(d + ns // NS_PER_DAY)
        nss.append(ns % NS_PER_DAY)
        elements.append(
            [sat.inclo, sat.nodeo, sat.ecco, sat.argpo, sat.mo, sat.no_kozai * 229.1831180523293, sat.bstar]
        )
        types.append(0)
    return ids, days, nss, elements, types


def worker(engine, case, threads, quick):
    """One timed run in this process; prints {"seconds": s, "sat_epochs": n} or {"skip": why}."""
    import numpy as np
    from sgp4.api import WGS72, Satrec, SatrecArray

    lines, epochs = case_inputs(case, quick)
    sats = [Satrec.twoline2rv(a, b, WGS72) for a, b in lines]
    minutes = np.arange(epochs, dtype=np.float64)  # from 2024-01-01T00:00Z
    sat_epochs = len(sats) * epochs
    if engine.startswith("norvane"):
        t = testing_module()
        if t is None:
            return {"skip": "the test-only module is not built"}
        t.sgp4_batch_build_pool(threads)
        ids, days, nss, elements, types = native_sets(sats, lines)
        end_ns = (epochs - 1) * 60 * 10**9
        mode = "kernel" if engine == "norvane-kernel" else "propagate"
        seconds, _ = t.sgp4_batch_time(
            ids,
            days,
            nss,
            elements,
            types,
            MJD_EPOCH,
            0,
            MJD_EPOCH + end_ns // NS_PER_DAY,
            end_ns % NS_PER_DAY,
            0,
            60 * 10**9,
            mode,
            0,
        )
        return {"seconds": seconds, "sat_epochs": sat_epochs, "kernel": t.sgp4_batch_kernel_name()}
    jd0 = 2460310.5
    if engine == "python-sgp4":
        arr = SatrecArray(sats)
        jd = np.full(epochs, jd0)
        fr = minutes / 1440.0
        start = time.perf_counter()
        arr.sgp4(jd, fr)
        return {"seconds": time.perf_counter() - start, "sat_epochs": sat_epochs}
    if engine == "heyoka":
        try:
            import heyoka as hy
        except ImportError:
            return {"skip": "heyoka is not installed"}
        # heyoka's propagator is built for near-earth element sets only; it gets those.
        near = [s for s in sats if 2 * math.pi / s.no_kozai < 225.0]
        prop = hy.model.sgp4_propagator(near)
        dates = np.zeros((epochs, len(near)), dtype=prop.jdtype)
        dates["jd"] = jd0
        dates["frac"] = (minutes / 1440.0)[:, None]
        prop(dates[:1])  # compiled code warmed
        start = time.perf_counter()
        prop(dates)
        return {
            "seconds": time.perf_counter() - start,
            "sat_epochs": len(near) * epochs,
            "note": f"{len(near)} near-earth sets",
        }
    if engine == "astroz":
        try:
            import astroz
        except ImportError:
            return {"skip": "astroz is not installed"}
        text = "\n".join(f"{a}\n{b}" for a, b in lines) + "\n"
        constellation = astroz.Constellation(text)
        start = time.perf_counter()
        astroz.propagate(constellation, minutes, start_time=EPOCH, output="teme", velocities=True)
        return {"seconds": time.perf_counter() - start, "sat_epochs": sat_epochs}
    return {"skip": f"unknown engine {engine}"}


def pinned_worker(script, threads, args, env=None):
    """The last JSON line a worker process of `script` prints, run pinned to `threads` CPUs, or a
    skip record naming why it failed."""
    cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:threads])
    cmd = ["taskset", "-c", cpus, sys.executable, os.path.abspath(script), "--worker", *args]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=1800, env=env)
    if out.returncode != 0:
        return {"skip": (out.stderr.strip().splitlines() or ["failed"])[-1][:120]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def measure(engine, case, threads, quick):
    args = [engine, "--case", case, "--threads", str(threads)] + (["--quick"] if quick else [])
    return pinned_worker(__file__, threads, args)


def run(thread_counts, rounds, quick, engines=ENGINES, cases=("catalogue", "single")):
    report = []
    for case in cases:
        for threads in thread_counts:
            best = {}
            for _ in range(rounds):
                for engine in engines:
                    if case == "single" and engine == "norvane-batch" and threads > 1:
                        continue
                    r = measure(engine, case, threads, quick)
                    if "skip" in r:
                        best.setdefault(engine, r)
                        continue
                    rate = r["sat_epochs"] / r["seconds"]
                    if "rate" not in best.get(engine, {}) or rate > best[engine]["rate"]:
                        best[engine] = dict(r, rate=rate)
            base = best.get("norvane-kernel", {}).get("rate")
            for engine in engines:
                r = best.get(engine)
                if r is None:
                    continue
                if "skip" in r:
                    line = f"{case:9s} {threads:2d} thr  {engine:15s} skipped: {r['skip']}"
                else:
                    ratio = f"  norvane-kernel/this = {base / r['rate']:.2f}" if base else ""
                    extra = f"  [{r.get('kernel') or r.get('note')}]" if r.get("kernel") or r.get("note") else ""
                    line = (
                        f"{case:9s} {threads:2d} thr  {engine:15s} {r['rate'] / 1e6:9.2f} M sat-epochs/s  "
                        f"{r['rate'] / 1e6 / threads:8.2f} M/s per core{ratio}{extra}"
                    )
                print(line, flush=True)
                report.append(line)
    return report


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--worker")
    p.add_argument("--case", default="catalogue")
    p.add_argument("--threads", default="1,2,4,8")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--engines", default=",".join(ENGINES))
    p.add_argument("--cases", default="catalogue,single")
    p.add_argument("--quick", action="store_true")
    a = p.parse_args()
    if a.worker:
        print(json.dumps(worker(a.worker, a.case, int(a.threads), a.quick)))
        return
    print(
        f"machine: {os.cpu_count()} logical processors, shared and loaded while measured; "
        f"load average {os.getloadavg()[0]:.1f}",
        flush=True,
    )
    run(
        [int(x) for x in a.threads.split(",")],
        a.rounds,
        a.quick,
        tuple(a.engines.split(",")),
        tuple(a.cases.split(",")),
    )


def test_sgp4_batch_throughput_quick():
    """A short run of the whole comparison (one tenth of the catalogue, 10^5 epochs)."""
    import pytest

    if testing_module() is None:
        pytest.skip("the test-only module _norvane_testing is not built (scripts/test.sh builds it)")
    report = run([1, 2], 1, True)
    assert any("norvane-kernel" in line and "M sat-epochs/s" in line for line in report)


if __name__ == "__main__":
    main()
