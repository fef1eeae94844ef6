"""Collection association of a constellation's cached arcs on the GPU and on the CPU in the same
run: `Constellation.get_association_reports` for 1,000 optical frames of 10 observations each
against 10,000 members (tests/support/collection_scenario.py: a third of the members placed on
the targets inside and beyond the cutoffs, the rest scattered over the sky), every member on a
straight-line TEME arc around the frames' epoch. Then the Auto switch point: the same call on
growing member counts, CPU and GPU side by side, beside the work size (observations x members)
at which Auto takes the device on this machine.

On a machine whose only adapter is Mesa's lavapipe (a Vulkan device that runs on the CPU,
accepted here through NORVANE_GPU_ALLOW_SOFTWARE=1) this measures the GPU path's overhead and
lavapipe's emulation of the kernel, not a GPU's speed. The first GPU call also compiles the
kernel; a small warm-up call does that before the timed ones. The two paths grade with different
distance measures (the device on the range alone when a range is measured), so their reports
are compared by the number of associations and orphans, not line by line.

    .venv/bin/python benchmarks/bench_association_gpu.py [--collections 1000] [--members 10000]
"""

import argparse
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))


def arcs(constellation):
    """The members flying straight lines on TEME arcs from five minutes before to five after."""
    from norvane.bodies import Constellation, Satellite
    from norvane.elements import CartesianState, CartesianVector, Ephemeris
    from norvane.enums import ReferenceFrame
    from norvane.time import TimeSpan
    from support.collection_scenario import EPOCH

    out = Constellation()
    for key in constellation:
        state = constellation[key].cartesian_state
        p, v = state.position, state.velocity
        knots = []
        for minute in range(-5, 6):
            t = 60.0 * minute
            position = CartesianVector(p.x + v.x * t, p.y + v.y * t, p.z + v.z * t)
            knots.append(CartesianState(EPOCH + TimeSpan.from_seconds(t), ReferenceFrame.TEME, position, v))
        out[key] = Satellite().with_ephemeris(Ephemeris.from_teme_states(key, knots))
    return out


def timed(call, rounds):
    best, result = math.inf, None
    for _ in range(rounds):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def counts(reports):
    return sum(len(r.associations) for r in reports), sum(len(r.orphan_observations) for r in reports)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--collections", type=int, default=1000)
    parser.add_argument("--observations", type=int, default=10)
    parser.add_argument("--members", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    os.environ.setdefault("NORVANE_GPU_ALLOW_SOFTWARE", "1")
    from support.gpu import wgpu_libraries

    libraries = wgpu_libraries()
    if libraries:
        os.environ.setdefault("NORVANE_WGPU_LIBRARY", libraries[0])
    import norvane
    from norvane.enums import DevicePreference
    from support.collection_scenario import scenario

    print(f"threads: {norvane.get_thread_count()}")
    collections, members = scenario(args.collections, args.observations, args.members, seed=9)
    constellation = arcs(members)
    warm, warm_members = scenario(1, 2, 30, seed=1)
    try:
        arcs(warm_members).get_association_reports(warm, DevicePreference.GPU)
    except ValueError as error:
        print(f"the GPU path is not available here ({error}); CPU only")
        libraries = []
    pairs = args.collections * args.observations * args.members
    print(f"{args.collections} collections x {args.observations} observations x {args.members} members = {pairs} pairs")
    cpu_s, cpu = timed(lambda: constellation.get_association_reports(collections, DevicePreference.CPU), args.rounds)
    print(f"CPU: {cpu_s:8.3f} s  associations, orphans: {counts(cpu)}")
    if libraries:
        gpu_s, gpu = timed(
            lambda: constellation.get_association_reports(collections, DevicePreference.GPU), args.rounds
        )
        print(f"GPU: {gpu_s:8.3f} s  associations, orphans: {counts(gpu)}  (CPU / GPU = {cpu_s / gpu_s:.2f})")

    # The Auto switch point: Auto takes the device from observations x members at the threshold
    # (the configuration's gpu.integrator_work_items, else 4,000 x ceil(sqrt(threads))).
    threshold = 4000 * math.ceil(math.sqrt(norvane.get_thread_count()))
    print(f"Auto threshold without a configuration: {threshold} pairs")
    small, small_members = scenario(10, 10, 3000, seed=4)
    for count in (10, 40, 100, 400, 1000, 3000):
        keys = sorted(small_members)[:count]
        subset = type(small_members)()
        for key in keys:
            subset[key] = small_members[key]
        cached = arcs(subset)
        row = f"{100 * count:>9} pairs  CPU {timed(lambda: cached.get_association_reports(small), 3)[0] * 1e3:8.2f} ms"
        if libraries:
            device_s = timed(lambda: cached.get_association_reports(small, DevicePreference.GPU), 3)[0]
            row += f"  GPU {device_s * 1e3:8.2f} ms"
        print(row)


if __name__ == "__main__":
    main()
