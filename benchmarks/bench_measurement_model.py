"""Measurement-model predictions (with partials) and observation residuals per second on one core,
natively, with the allocations made in the timed loop (none expected).

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_measurement_model.py -s
"""

import subprocess

from conftest import build_native

COUNT = 200_000


def test_predictions_and_residuals_per_core():
    program = build_native("bench_measurement_model")
    out = subprocess.run([str(program), str(COUNT)], check=True, capture_output=True, text=True).stdout
    for line in out.strip().splitlines():
        label, *pairs = line.split()
        fields = dict(pair.split("=") for pair in pairs)
        ns = float(fields["ns_per_lookup"])
        print(f"\n{label}: {ns:.1f} ns each, {1e9 / ns:,.0f} per second per core, allocations: {fields['allocations']}")
        assert fields["allocations"] == "0"
