"""Import time and per-call overhead of the binding layer, beside built-ins of the same shape."""
import subprocess
import sys

import pytest

import norvane


def test_import_time_fresh_process(benchmark):
    def run():
        subprocess.run([sys.executable, "-c", "import norvane"], check=True)

    def run_baseline():
        subprocess.run([sys.executable, "-c", "pass"], check=True)

    benchmark.pedantic(run, rounds=10, iterations=1)


def test_no_argument_call(benchmark):
    benchmark(norvane.get_native_log_level)


def test_builtin_no_argument_call_for_comparison(benchmark):
    benchmark(sys.getrecursionlimit)


@pytest.mark.parametrize("make", [lambda: complex(1.0, 2.0)], ids=["complex(1.0, 2.0)"])
def test_builtin_two_argument_constructor_for_comparison(benchmark, make):
    benchmark(make)
