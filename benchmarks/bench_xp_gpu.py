"""Batch SGP4-XP on the fused GPU kernel beside the CPU batch, same run, same inputs: 1,000
extended-theory sets (low orbits of 14 to 16 revolutions a day, some with drag or radiation
pressure) over 1,440 epochs at 60 s (--quick: 100 x 144), whole batch calls, device "gpu" vs
"cpu", best of the rounds. The GPU column is split into host preparation (element tables and the
lunar-solar rows), upload (encoding, buffers, recorded commands), dispatch (submission until the
device answers) and read-back (copying and decoding the states). Both columns include building the
result lists of the test-only module, the same work on either path.

On a machine whose only adapter is Mesa's lavapipe (a Vulkan device that runs on the CPU, accepted
here through NORVANE_GPU_ALLOW_SOFTWARE=1) this measures the GPU path's overhead and lavapipe's
emulation of the kernel, not a GPU's speed. The first GPU round also compiles the kernel (tens of
seconds on lavapipe); it is reported apart and not counted.

    .venv/bin/python benchmarks/bench_xp_gpu.py [--rounds 3] [--quick]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

HOUR_NS = 3_600_000_000_000


def population(count):
    from support.xp_cache_cases import lines

    sets = []
    for k in range(count):
        mean_motion = f"{14.0 + 2.0 * (k % 97) / 97:011.8f}"
        inclination = f"{30.0 + (k * 7) % 70:.4f}"
        bstar = "10000-4" if k % 3 == 0 else "00000-0"
        agom = "10000-1" if k % 5 == 0 else "00000-0"
        sets.append(list(lines(4, mean_motion=mean_motion, inclination=inclination, bstar=bstar, agom=agom)))
    return sets


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    os.environ.setdefault("NORVANE_GPU_ALLOW_SOFTWARE", "1")
    from bench_sgp4_batch import testing_module

    from support.gpu import wgpu_libraries
    from support.xp_batch_cases import EPOCH

    t = testing_module()
    if t is None:
        sys.exit("the test-only module is not built (scripts/test.sh builds it)")
    t.gpu_set_library_candidates(wgpu_libraries())
    present, name, backend, _, f64, *_ = t.gpu_status()
    print(f"adapter: {name if present else 'none'} ({backend if present else '-'}), 64-bit shader floats: {f64}")
    count, epochs = (100, 144) if args.quick else (1000, 1440)
    sets = population(count)
    ids = [f"sat-{k}" for k in range(count)]
    start = EPOCH
    span_ns = (epochs - 1) * 60 * 10**9
    end = (EPOCH[0] + (EPOCH[1] + span_ns) // (24 * HOUR_NS), (EPOCH[1] + span_ns) % (24 * HOUR_NS))
    step = (0, 60 * 10**9)

    def call(device):
        t0 = time.perf_counter()
        out = t.xp_batch_propagate(ids, sets, *start, *end, *step, "TEME", device, "auto", 0)
        return time.perf_counter() - t0, out

    print(f"{count} sets x {epochs} epochs")
    cpu_best = min(call("cpu")[0] for _ in range(args.rounds))
    print(f"CPU: {cpu_best:.3f} s ({count * epochs / cpu_best:,.0f} states/s)")
    if not (present and f64):
        print("GPU: no adapter with 64-bit shader floats")
        return
    first, out = call("gpu")
    if out[0][1] != -1:
        print(f"GPU: {out[0][2]}")
        return
    print(f"GPU first call (kernel compilation included): {first:.3f} s")
    best = None
    for _ in range(args.rounds):
        total, out = call("gpu")
        upload, dispatch, read_back = t.gpu_xp_fused_last_timings()
        if best is None or total < best[0]:
            best = (total, upload, dispatch, read_back)
    total, upload, dispatch, read_back = best
    failed = sum(1 for r in out if r[1] != -1)
    print(
        f"GPU: {total:.3f} s ({count * epochs / total:,.0f} states/s; {failed} sets failed): host "
        f"(preparation, decoding, the result lists) {total - upload - dispatch - read_back:.3f} s, upload {upload:.3f} s, "
        f"dispatch {dispatch:.3f} s, read-back {read_back:.3f} s"
    )


if __name__ == "__main__":
    main()
