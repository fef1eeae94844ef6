"""All-pairs close-approach screen of 10,000 catalogue-like element sets over one day (10 km
threshold), on the GPU and on the CPU in the same run, same members and same caches. The caches
are on the 300 s grid the screens build for themselves (--step changes it): a day of 10,000
members at 60 s is a 346 MB knot buffer, past the 128 MB storage binding of lavapipe, and the
device branch then declines the screen (the output says so). The
GPU column is split into upload (packing the knots, buffers and recorded commands), dispatch
(submission until the device answers), read-back (copying and decoding the candidates) and the
CPU refinement of the candidates; the rest of the GPU screen (ordering the members, the pair
table) is host time. The reports of the two paths are compared as sets of pairs.

On a machine whose only adapter is Mesa's lavapipe (a Vulkan device that runs on the CPU,
accepted here through NORVANE_GPU_ALLOW_SOFTWARE=1) this measures the GPU path's overhead and
lavapipe's emulation of the kernel, not a GPU's speed. The first GPU screen also compiles the
kernel; a small warm-up screen does that before the timed one.

    .venv/bin/python benchmarks/bench_conjunction_screen_gpu.py [--count 10000] [--step 300]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

EPOCH_MJD = 57692  # 2016 day 305.0 UTC, the element sets' epoch
DAY_S = 86_400
THRESHOLD_KM = 10.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--step", type=float, default=300.0)
    args = parser.parse_args()
    os.environ.setdefault("NORVANE_GPU_ALLOW_SOFTWARE", "1")
    from bench_conjunction_screen import catalogue
    from bench_sgp4_batch import testing_module

    from support.gpu import wgpu_libraries

    t = testing_module()
    if t is None:
        sys.exit("the test-only module is not built (scripts/test.sh builds it)")
    t.gpu_set_library_candidates(wgpu_libraries())
    present, name, backend, *_ = t.gpu_status()
    print(f"adapter: {name if present else 'none'} ({backend if present else '-'})")
    if present and "llvmpipe" in name.lower():
        print("note: lavapipe runs the kernel on the CPU; the GPU figures are the path's overhead, not a GPU's speed")
    sets = [list(s) for s in catalogue(args.count)]
    ids = [f"{k:05d}" for k in range(args.count)]
    knots = int(DAY_S // args.step) + 1
    pairs = args.count * (args.count - 1) // 2
    threshold = t.ca_screen_auto_threshold()
    print(
        f"{args.count} members x 1 day at {args.step:g} s ({knots} knots, knot buffer "
        f"{args.count * knots * 24 / 2**20:.0f} MiB), threshold {THRESHOLD_KM} km"
    )
    print(
        f"Auto takes the GPU from pairs x knots >= {threshold:,} (this screen: {pairs * knots:,}; with {knots} knots, "
        f"from {next(n for n in range(2, 10**6) if n * (n - 1) // 2 * knots >= threshold)} members)"
    )

    def call(device, count=args.count):
        wall = time.perf_counter()
        out = t.ca_screen(
            ids[:count], sets[:count], EPOCH_MJD, 0, EPOCH_MJD + 1, 0, args.step, THRESHOLD_KM, device, -1, 0.0
        )
        wall = time.perf_counter() - wall
        return {(a, b) for a, b, *_ in out}, t.ca_screen_timings(), wall

    cpu, cpu_t, cpu_wall = call("cpu")
    print(f"CPU: screen {cpu_t[4]:.3f} s ({len(cpu)} approaches; caching and screen {cpu_wall:.3f} s)")
    if not present:
        print("GPU: no adapter")
        return
    call("gpu", 600)  # compiles the kernel
    gpu, (upload, dispatch, read_back, refine, screen), wall = call("gpu")
    if dispatch == 0.0:
        fits = t.gpu_fits_limits([args.count * knots * 24], 0)
        print(
            f"GPU: the device declined the screen (knot buffer within the device's limits: {fits}); it ran on the CPU"
        )
        return
    print(
        f"GPU: screen {screen:.3f} s ({len(gpu)} approaches): upload {upload:.3f} s, dispatch {dispatch:.3f} s, "
        f"read-back {read_back:.3f} s, refinement {refine:.3f} s, host {screen - upload - dispatch - read_back - refine:.3f} s"
    )
    print(f"pairs only on the CPU: {len(cpu - gpu)}, only on the GPU: {len(gpu - cpu)}")


if __name__ == "__main__":
    main()
