"""`Constellation.cache_ephemeris` from Python beside the batch SGP4 kernel alone and astroz (TEME
position and velocity), on the catalogue-like population of bench_sgp4_batch.py over one day at
60 s (1,440 epochs).

Every engine runs in a fresh process pinned to the first k processors (taskset) and makes three
calls over the same grid: the cold one (first in the process: tables, pool start, first touch of
the result memory), the warm one (the second) and a third, by which the memory the first call's
results held has come free again. Each process reports the times, its peak resident set after
the cold call and over all calls (the whole process, Python and inputs included, as the operating
system counts it), so peak memory compares like with like. Rounds interleave the engines and the
best round counts.

Also printed: the bytes each stored state takes in the cached arcs, measured as the growth of
the resident set over the first cache_ephemeris divided by the states it stored; and for the
second call (the first that replaces a generation) its minor page faults and kernel time
(getrusage) and the resident set after it less its lazily freed pages, which is what the process
holds between calls.

    .venv/bin/python benchmarks/bench_cache_ephemeris.py [--count 13478] [--threads 1,2,4,8] [--rounds 2]
    .venv/bin/python -m pytest benchmarks/bench_cache_ephemeris.py -s    (the quick variant)

Goal: cache_ephemeris at least astroz's throughput cold and warm on 1 and 8 threads, peak memory
no more than astroz's, within 1.3x of the kernel alone.
"""

import argparse
import datetime
import json
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_sgp4_batch  # noqa: E402  (the population, the native inputs, the test-only module)

ENGINES = ("norvane-cache_ephemeris", "norvane-kernel", "astroz")
CALLS = 3
EPOCHS = 1440
STEP_SECONDS = 60


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def current_rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def lazily_freed_bytes():
    """Resident pages given back lazily (the system reclaims them when it needs memory)."""
    try:
        with open("/proc/self/smaps_rollup") as f:
            return next((int(line.split()[1]) * 1024 for line in f if line.startswith("LazyFree:")), 0)
    except OSError:
        return 0


def kernel_figures(before):
    """Minor page faults and kernel seconds since `before` (a getrusage record), and the
    resident set now without its lazily freed pages (MB)."""
    now = resource.getrusage(resource.RUSAGE_SELF)
    held = current_rss_bytes() - lazily_freed_bytes()
    return now.ru_minflt - before.ru_minflt, now.ru_stime - before.ru_stime, held / 2**20


def norvane_cache(lines, threads):
    import norvane
    from norvane.bodies import Constellation
    from norvane.catalogs import TLECatalog
    from norvane.enums import TimeSystem
    from norvane.time import ModifiedJulianDate, TimeSpan

    norvane.set_thread_count(threads)
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "population.tle")
        with open(path, "w") as f:
            for a, b in lines:
                f.write(f"{a}\n{b}\n")
        constellation = Constellation.from_tle_catalog(TLECatalog.from_tle_file(path))
    start = ModifiedJulianDate(bench_sgp4_batch.MJD_EPOCH, 0, TimeSystem.UTC)
    end = start + TimeSpan.from_seconds(float(STEP_SECONDS * (EPOCHS - 1)))
    step = TimeSpan.from_seconds(float(STEP_SECONDS))
    times, kernel = [], []
    before = current_rss_bytes()
    for _ in range(CALLS):
        usage = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        constellation.cache_ephemeris(start, end, step)
        times.append(time.perf_counter() - t0)
        kernel.append(kernel_figures(usage))
        if len(times) == 1:
            grown = current_rss_bytes() - before
            cold_peak = peak_rss_mb()
    arcs = (constellation.get_ephemeris_epochs(key) for key in constellation.keys())
    states = sum(len(epochs) for epochs in arcs if epochs is not None)
    return times, cold_peak, grown / states if states else None, kernel


def norvane_kernel(lines, threads):
    import numpy as np  # noqa: F401  (the peers' imports, so resident sets compare alike)
    from sgp4.api import WGS72, Satrec

    t = bench_sgp4_batch.testing_module()
    if t is None:
        return None
    t.sgp4_batch_build_pool(threads)
    sats = [Satrec.twoline2rv(a, b, WGS72) for a, b in lines]
    ids, days, nss, elements, types = bench_sgp4_batch.native_sets(sats, lines)
    ns_per_day = bench_sgp4_batch.NS_PER_DAY
    end_ns = (EPOCHS - 1) * STEP_SECONDS * 10**9
    mjd = bench_sgp4_batch.MJD_EPOCH
    times = []
    for _ in range(CALLS):
        seconds, _ = t.sgp4_batch_time(
            ids,
            days,
            nss,
            elements,
            types,
            mjd,
            0,
            mjd + end_ns // ns_per_day,
            end_ns % ns_per_day,
            0,
            STEP_SECONDS * 10**9,
            "kernel",
            0,
        )
        times.append(seconds)
        if len(times) == 1:
            cold_peak = peak_rss_mb()
    return times, cold_peak


def astroz_propagate(lines, threads):
    import astroz
    import numpy as np

    os.environ.setdefault("OMP_NUM_THREADS", str(threads))
    text = "\n".join(f"{a}\n{b}" for a, b in lines) + "\n"
    constellation = astroz.Constellation(text)
    minutes = np.arange(EPOCHS, dtype=np.float64) * (STEP_SECONDS / 60.0)
    epoch = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    times, kernel = [], []
    for _ in range(CALLS):
        usage = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        out = astroz.propagate(constellation, minutes, start_time=epoch, output="teme", velocities=True)
        times.append(time.perf_counter() - t0)
        kernel.append(kernel_figures(usage))
        if len(times) == 1:
            cold_peak = peak_rss_mb()
        del out
    return times, cold_peak, kernel


def worker(engine, count, threads):
    """Prints {"cold": s, "warm": s, "third": s, "sat_epochs": n, "cold_peak_rss_mb": m, "peak_rss_mb": m}
    or {"skip": why}."""
    lines = bench_sgp4_batch.population(count)
    per_state = kernel = None
    if engine == "norvane-cache_ephemeris":
        times, cold_peak, per_state, kernel = norvane_cache(lines, threads)
    elif engine == "norvane-kernel":
        measured = norvane_kernel(lines, threads)
        if measured is None:
            return {"skip": "the test-only module is not built"}
        times, cold_peak = measured
    elif engine == "astroz":
        try:
            import astroz  # noqa: F401
        except ImportError:
            return {"skip": "astroz is not installed"}
        times, cold_peak, kernel = astroz_propagate(lines, threads)
    else:
        return {"skip": f"unknown engine {engine}"}
    result = {
        "cold": times[0],
        "warm": times[1],
        "third": times[2],
        "sat_epochs": count * EPOCHS,
        "cold_peak_rss_mb": cold_peak,
        "peak_rss_mb": peak_rss_mb(),
    }
    if per_state is not None:
        result["bytes_per_state"] = per_state
    if kernel is not None:
        result["warm_faults"], result["warm_kernel_s"], result["warm_rss_after_mb"] = kernel[1]
    return result


def measure(engine, count, threads):
    args = [engine, "--count", str(count), "--threads", str(threads)]
    return bench_sgp4_batch.pinned_worker(__file__, threads, args, env=dict(os.environ, OMP_NUM_THREADS=str(threads)))


def run(counts_threads, count, rounds, engines=ENGINES):
    report = []
    for threads in counts_threads:
        best = {}
        for _ in range(rounds):
            for engine in engines:
                r = measure(engine, count, threads)
                if "skip" in r:
                    best.setdefault(engine, r)
                    continue
                b = best.setdefault(engine, dict(r))
                if "skip" in b:
                    best[engine] = b = dict(r)
                b["cold"] = min(b["cold"], r["cold"])
                b["warm"] = min(b["warm"], r["warm"])
                b["third"] = min(b["third"], r["third"])
                b["cold_peak_rss_mb"] = min(b["cold_peak_rss_mb"], r["cold_peak_rss_mb"])
                b["peak_rss_mb"] = min(b["peak_rss_mb"], r["peak_rss_mb"])
                if "warm_faults" in r and r["warm"] <= b["warm"]:
                    for key in ("warm_faults", "warm_kernel_s", "warm_rss_after_mb"):
                        b[key] = r[key]
                if "bytes_per_state" in r:
                    b["bytes_per_state"] = min(b.get("bytes_per_state", r["bytes_per_state"]), r["bytes_per_state"])
        kernel = best.get("norvane-kernel", {})
        for engine in engines:
            r = best.get(engine)
            if r is None:
                continue
            if "skip" in r:
                line = f"{threads:2d} thr  {engine:24s} skipped: {r['skip']}"
            else:
                cold, warm = r["sat_epochs"] / r["cold"], r["sat_epochs"] / r["warm"]
                third = r["sat_epochs"] / r["third"]
                ratio = ""
                if "warm" in kernel and engine != "norvane-kernel":
                    ratio = (
                        f"  this/kernel cold {r['cold'] / kernel['cold']:.2f} warm {r['warm'] / kernel['warm']:.2f} "
                        f"third {r['third'] / kernel['third']:.2f}"
                    )
                stored = f"  {r['bytes_per_state']:.1f} B/state stored" if "bytes_per_state" in r else ""
                if "warm_faults" in r:
                    stored += (
                        f"  warm: {r['warm_faults']} minor faults, {r['warm_kernel_s']:.3f} s kernel, "
                        f"{r['warm_rss_after_mb']:.0f} MB held after"
                    )
                line = (
                    f"{threads:2d} thr  {engine:24s} cold {cold / 1e6:8.2f} M/s  warm {warm / 1e6:8.2f} M/s  "
                    f"third {third / 1e6:8.2f} M/s  peak RSS cold {r['cold_peak_rss_mb']:6.0f} MB "
                    f"all {r['peak_rss_mb']:6.0f} MB{ratio}{stored}"
                )
            print(line, flush=True)
            report.append(line)
        ours, peer = best.get("norvane-cache_ephemeris", {}), best.get("astroz", {})
        if "warm" in ours and "warm" in peer:
            line = (
                f"{threads:2d} thr  cache_ephemeris / astroz throughput: cold {peer['cold'] / ours['cold']:.2f}  "
                f"warm {peer['warm'] / ours['warm']:.2f}  third {peer['third'] / ours['third']:.2f}  peak memory "
                f"cold {ours['cold_peak_rss_mb'] / peer['cold_peak_rss_mb']:.2f} "
                f"all {ours['peak_rss_mb'] / peer['peak_rss_mb']:.2f}"
            )
            print(line, flush=True)
            report.append(line)
    return report


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--worker")
    p.add_argument("--count", type=int, default=13478)
    p.add_argument("--threads", default="1,2,4,8")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--engines", default=",".join(ENGINES))
    a = p.parse_args()
    if a.worker:
        print(json.dumps(worker(a.worker, a.count, int(a.threads))))
        return
    print(
        f"machine: {os.cpu_count()} logical processors, shared and loaded while measured; "
        f"load average {os.getloadavg()[0]:.1f}; {a.count} element sets x {EPOCHS} epochs",
        flush=True,
    )
    run([int(x) for x in a.threads.split(",")], a.count, a.rounds, tuple(a.engines.split(",")))
    print(f"load average after: {os.getloadavg()[0]:.1f}", flush=True)


def test_cache_ephemeris_benchmark_quick():
    """A short run of the whole comparison (a tenth of the catalogue, one and two threads)."""
    report = run([1, 2], 1348, 1)
    assert any("norvane-cache_ephemeris" in line and "M/s" in line for line in report)


if __name__ == "__main__":
    main()
