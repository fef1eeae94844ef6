"""Batch SGP4 on the GPU path beside the CPU path, same run, same inputs: the catalogue-like
population of bench_sgp4_batch.py (13,478 sets over 1,440 epochs at 60 s; --quick: 1,348 x 144),
whole batch calls (states kept), device "GPU" vs "CPU", best of the rounds.

On a machine whose only adapter is Mesa's lavapipe (a Vulkan device that runs on the CPU,
accepted here through NORVANE_GPU_ALLOW_SOFTWARE=1) this measures the GPU path's overhead
(encoding, buffers, read-back, decoding), not a GPU's speed. Resonant deep-space sets stay on the
CPU under either preference; under "GPU" they report an unsupported setting and are not counted.
A group whose buffers exceed the device's limits is not taken (the GPU column then shows 0 states).

    .venv/bin/python benchmarks/bench_sgp4_gpu.py [--rounds 3] [--quick]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    os.environ.setdefault("NORVANE_GPU_ALLOW_SOFTWARE", "1")
    from bench_sgp4_batch import NS_PER_DAY, case_inputs, native_sets, testing_module
    from sgp4.api import WGS72, Satrec
    from test_gpu import wgpu_libraries

    t = testing_module()
    if t is None:
        sys.exit("the test-only module is not built (scripts/test.sh builds it)")
    t.gpu_set_library_candidates(wgpu_libraries())
    present, name, backend, *_ = t.gpu_status()
    print(f"adapter: {name if present else 'none'} ({backend if present else '-'})")
    lines, epochs = case_inputs("catalogue", args.quick)
    sats = [Satrec.twoline2rv(l1, l2, WGS72) for l1, l2 in lines]
    ids, days, nss, elements, types = native_sets(sats, lines)
    start_days, start_ns = 60310, 0
    end_total = (epochs - 1) * 60 * 10**9
    for device in ("CPU", "GPU"):
        best, states = float("inf"), 0
        for _ in range(args.rounds):
            t0 = time.perf_counter()
            out = t.sgp4_batch_propagate(
                ids,
                days,
                nss,
                elements,
                types,
                start_days,
                start_ns,
                start_days + end_total // NS_PER_DAY,
                end_total % NS_PER_DAY,
                0,
                60 * 10**9,
                device,
                "TEME",
                0,
            )
            best = min(best, time.perf_counter() - t0)
            states = sum(len(r[3]) for r in out)
            del out
        print(
            f"{device}: {len(ids)} sets x {epochs} epochs: {best:.3f} s, {states} states, {states / best:.3g} states/s"
        )


if __name__ == "__main__":
    main()
