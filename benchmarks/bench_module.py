"""Import time and per-call overhead of the binding layer, side by side with built-ins of the
same shape in the same run (compare the rows of one group)."""

import subprocess
import sys

import pytest

import norvane
from norvane.enums import TimeSystem
from norvane.time import ModifiedJulianDate


@pytest.mark.benchmark(group="import")
def test_import_norvane_in_fresh_process(benchmark):
    benchmark.pedantic(
        lambda: subprocess.run([sys.executable, "-c", "import norvane"], check=True), rounds=10, iterations=1
    )


@pytest.mark.benchmark(group="import")
def test_empty_fresh_process_for_comparison(benchmark):
    benchmark.pedantic(lambda: subprocess.run([sys.executable, "-c", "pass"], check=True), rounds=10, iterations=1)


@pytest.mark.benchmark(group="no-argument call")
def test_no_argument_function(benchmark):
    benchmark(norvane.get_thread_count)


@pytest.mark.benchmark(group="no-argument call")
def test_builtin_no_argument_function(benchmark):
    benchmark(sys.getrecursionlimit)


@pytest.mark.benchmark(group="three-argument constructor")
def test_epoch_constructor(benchmark):
    utc = TimeSystem.UTC
    benchmark(lambda: ModifiedJulianDate(60000, 5, utc))


@pytest.mark.benchmark(group="three-argument constructor")
def test_builtin_constructor(benchmark):
    benchmark(lambda: complex(1.0, 2.0))
