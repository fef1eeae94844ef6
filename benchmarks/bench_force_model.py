"""Force evaluations per second of the integrator's force model: gravity 36x36, NRLMSISE-00
drag, Sun and Moon and radiation pressure, natively on one thread.

Run on demand:  python3 -m pytest benchmarks/bench_force_model.py -s
The timings come from benchmarks/native/bench_force_model.cpp (target norvane_bench_force_model
of the build/cpp-tests tree, built here when missing); the EOP and space-weather tables are the
test fixtures. Allocations after warm-up stay (nearly) zero: the memos keep their storage.
"""

import json
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "cpp-tests"


def test_force_model_evaluations_per_second():
    subprocess.run(["ninja", "-C", str(BUILD), "norvane_bench_force_model"], check=True, capture_output=True)
    out = subprocess.run(
        [str(BUILD / "norvane_bench_force_model"), str(ROOT / "tests" / "data" / "eop"), "200000"],
        check=True,
        capture_output=True,
        text=True,
    )
    ours = json.loads(out.stdout)
    print(f"\nforce model (36x36 + NRLMSISE-00 + Sun/Moon + SRP), {ours['evaluations']} evaluations")
    print(
        f"  norvane (1 thread): {ours['per_second']:12.0f} evaluations/s  "
        f"{ours['seconds'] / ours['evaluations'] * 1e9:8.1f} ns each"
    )
    print(f"  allocations after warm-up: {ours['allocations']}")
    assert ours["allocations"] * 1000 < ours["evaluations"]
