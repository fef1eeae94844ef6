"""BatchIntegrator on the GPU beside the CPU path, same run, same inputs: 1,000 LEO satellites over one
day at 60 s with NRLMSISE-00 drag (Balanced preset; --quick: 100 satellites over six hours), device
"GPU" vs "CPU", best of the rounds, the GPU run split into upload, dispatch and read-back from the
profile lines (NORVANE_GPU_PROFILE), and the work size at which Auto switches to the GPU.

On a machine whose only adapter is Mesa's lavapipe (a Vulkan device that runs on the CPU, accepted
here through NORVANE_GPU_ALLOW_SOFTWARE=1) this measures the GPU path's overhead and lavapipe's
emulation of 64-bit shader arithmetic, not a GPU's speed.

    .venv/bin/python benchmarks/bench_batch_integrator_gpu.py [--rounds 2] [--quick] [--mode gpu-table]
"""

import argparse
import collections
import logging
import math
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

MODES = {
    "none": None,
    "fused": {"NORVANE_GPU_FUSED_NRLMSISE": "1"},
    "cpu-table": {"NORVANE_GPU_NRLMSISE_DENSITY_DEVICE": "cpu"},
    "gpu-table": {},
}
SWITCHES = ("NORVANE_GPU_FUSED_NRLMSISE", "NORVANE_GPU_NRLMSISE_DENSITY_DEVICE")
# Profile lines: "[norvane::gpu_profile] label: 1.234s" and "[gj8_gpu] phase = 1.234 s".
PROFILE = re.compile(r"^\[(?:norvane::gpu_profile|gj8_gpu)\] (\S+?)(?::| =) ([0-9.]+) ?s$")
# Which phases count as what (the kernel's own phases are nested inside these and not added).
UPLOAD = ("batch.epoch_data", "batch.satellite_upload")
DISPATCH = (
    "batch.no_drag_pass",
    "batch.nrlmsise.fused_pass",
    "batch.nrlmsise.no_drag_preview",
    "batch.nrlmsise.density_table_pass",
    "batch.nrlmsise.density_table_gpu_pass",
    "batch.nrlmsise.drag_pass",
)
READ_BACK = ("batch.nrlmsise.final_readback",)
DECODE = ("batch.output_assembly",)


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.phases = collections.defaultdict(float)

    def emit(self, record):
        found = PROFILE.match(record.getMessage())
        if found:
            self.phases[re.sub(r"\d+$", "", found.group(1))] += float(found.group(2))


def population(count):
    """Circular orbits from 350 to 800 km over every inclination and node: [days, ns, km, km/s]."""
    from support.batch_integrator_cases import DAY

    states = []
    for k in range(count):
        r = 6728.137 + 450.0 * ((k * 0.618034) % 1.0)
        v = math.sqrt(398600.4415 / r)
        inc = math.radians(20.0 + 80.0 * ((k * 0.414214) % 1.0))
        node = 2.0 * math.pi * ((k * 0.732051) % 1.0)
        cn, sn = math.cos(node), math.sin(node)
        position = [r * cn, r * sn, 0.0]
        velocity = [-v * math.cos(inc) * sn, v * math.cos(inc) * cn, v * math.sin(inc)]
        states.append([DAY, 0, *position, *velocity])
    return states


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--mode", choices=sorted(MODES), default="gpu-table")
    args = parser.parse_args()
    os.environ.setdefault("NORVANE_GPU_ALLOW_SOFTWARE", "1")
    here = os.path.dirname(os.path.abspath(__file__))
    os.environ.setdefault("NORVANE_ASSET_DIRECTORY", os.path.join(here, "..", "tests", "data", "eop"))
    from bench_sgp4_batch import testing_module

    from support.batch_integrator_cases import DAY, DRAGGY, HOUR_NS, MINUTE_NS, run
    from support.gpu import wgpu_libraries

    t = testing_module()
    if t is None:
        sys.exit("the test-only module is not built (scripts/test.sh builds it)")
    t.gpu_set_library_candidates(wgpu_libraries())
    present, name, backend, _, f64, *_ = t.gpu_status()
    print(f"adapter: {name if present else 'none'} ({backend if present else '-'}), 64-bit shader floats: {f64}")
    if present and "llvmpipe" in name.lower():
        print("note: a software adapter: the GPU figures are the path's overhead and emulated f64, not GPU speed")
    count, hours = (100, 6) if args.quick else (1000, 24)
    window = [DAY, 0, DAY + hours // 24, (hours % 24) * HOUR_NS, MINUTE_NS]
    samples = hours * 60 + 2
    states = population(count)
    drag = MODES[args.mode] is not None
    props = [DRAGGY] * count
    for switch in SWITCHES:
        os.environ.pop(switch, None)
    os.environ.update(MODES[args.mode] or {})
    print(
        f"{count} LEO x {hours} h at 60 s, Balanced preset, drag {'NRLMSISE-00 (' + args.mode + ')' if drag else 'off'}"
    )
    threshold = t.integrator_gpu_threshold()
    print(
        f"Auto switches to the GPU at {threshold:,} work items (satellites x samples); this run is "
        f"{count * samples:,}, so Auto {'takes' if count * samples >= threshold else 'does not take'} the GPU"
    )

    def call(device):
        t0 = time.perf_counter()
        out = run(t, states, device, props=props, drag=drag, window=window)
        return time.perf_counter() - t0, out

    cpu_best = min(call("cpu")[0] for _ in range(args.rounds))
    print(f"CPU: {cpu_best:.3f} s ({count / cpu_best:,.1f} satellites/s)")
    if not (present and f64):
        print("GPU: no adapter with 64-bit shader floats")
        return
    first, out = call("gpu")
    if out[0][1]:
        print(f"GPU: {out[0][1]}")
        return
    print(f"GPU first call (kernel compilation included): {first:.3f} s")
    os.environ["NORVANE_GPU_PROFILE"] = "1"
    t.set_level(4)
    logger = logging.getLogger("norvane")
    logger.setLevel(logging.DEBUG)
    best = None
    for _ in range(args.rounds):
        collect = Collect()
        logger.addHandler(collect)
        try:
            total, out = call("gpu")
        finally:
            logger.removeHandler(collect)
        if best is None or total < best[0]:
            best = (total, dict(collect.phases))
    t.set_level(3)
    total, phases = best

    def share(names):
        return sum(v for k, v in phases.items() if k in names)

    upload, dispatch, read_back, decode = share(UPLOAD), share(DISPATCH), share(READ_BACK), share(DECODE)
    failed = sum(1 for r in out if r[1])
    print(
        f"GPU: {total:.3f} s ({count / total:,.1f} satellites/s; {failed} failed): upload {upload:.3f} s, "
        f"dispatch {dispatch:.3f} s (the device's passes, waited for), read-back {read_back:.3f} s, "
        f"decoding {decode:.3f} s, host rest {total - upload - dispatch - read_back - decode:.3f} s"
    )
    print("profile phases (s): " + ", ".join(f"{k} {v:.3f}" for k, v in sorted(phases.items())))


if __name__ == "__main__":
    main()
