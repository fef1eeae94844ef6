"""Degree-36 Earth gravity acceleration per call: norvane's Pines recursion (through Python and
natively), heyoka's compiled `model.egm2008_acc` expression and a numpy implementation, in the
same run.

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_gravity.py --benchmark-only -s
heyoka (PyPI `heyoka`) is optional: its cases skip when it is missing. The native figure comes
from benchmarks/gravity_native.cpp, compiled against the core library of a build directory
(scripts/test.sh makes build/cpp-tests); it skips when there is none. `test_ratios` prints
the per-call times and their ratios, with heyoka's batch evaluation per point for scale.
"""

import glob
import math
import os
import shutil
import subprocess
import timeit

import numpy as np
import pytest

from norvane import bodies
from norvane.enums import EarthGravityModel

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEGREE = 36
MU, RADIUS = 398600.4415, 6378.136  # the EGM2008 table's constants
IDENTITY = ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))
POSITION = (6778.0, 1200.0, -300.0)


def read_field(degree):
    """Unnormalised C, S (degree + 1 square arrays) of the EGM2008 file."""
    c = np.zeros((degree + 1, degree + 1))
    s = np.zeros_like(c)
    body = False
    with open(os.path.join(ROOT, "data", "gravity", "EGM2008_120.gfc"), encoding="utf-8") as handle:
        for line in handle:
            if not body:
                body = line.startswith("end_of_head")
                continue
            f = line.split()
            if f and f[0] == "gfc" and int(f[1]) <= degree:
                n, m = int(f[1]), int(f[2])
                factor = math.sqrt((2 - (m == 0)) * (2 * n + 1) * math.factorial(n - m) / math.factorial(n + m))
                c[n, m] = float(f[3].replace("d", "e")) * factor
                s[n, m] = float(f[4].replace("d", "e")) * factor
    c[0, 0], c[1, :], s[1, :] = 1.0, 0.0, 0.0
    return c, s


class NumpyGravity:
    """Pines' recursion with the order loop as numpy vector operations."""

    def __init__(self, degree):
        self.degree = degree
        self.c, self.s = read_field(degree)
        self.m = np.arange(degree + 2, dtype=float)

    def __call__(self, position):
        n_max = self.degree
        x = np.asarray(position, dtype=float)
        r = math.sqrt(x @ x)
        sx, sy, u = x / r
        z = complex(sx, sy) ** np.arange(n_max + 1)
        cm, sm = z.real, z.imag
        older = np.zeros(n_max + 3)
        old = np.zeros(n_max + 3)
        older[0], old[0], old[1] = 1.0, u, 1.0
        a = np.zeros(4)
        rho = RADIUS / r
        for n in range(2, n_max + 1):
            rho *= RADIUS / r
            row = np.zeros(n_max + 3)
            row[0] = ((2 * n - 1) * u * old[0] - (n - 1) * older[0]) / n
            row[1:n] = older[1:n] + (2 * n - 1) * old[0 : n - 1]
            row[n] = (2 * n - 1) * old[n - 1]
            cn, sn = self.c[n, : n + 1], self.s[n, : n + 1]
            d = cn * cm[: n + 1] + sn * sm[: n + 1]
            e = cn[1:] * cm[:n] + sn[1:] * sm[:n]
            f = sn[1:] * cm[:n] - cn[1:] * sm[:n]
            m = self.m[1 : n + 1]
            a += rho * np.array(
                [
                    m @ (row[1 : n + 1] * e),
                    m @ (row[1 : n + 1] * f),
                    row[1 : n + 2] @ d,
                    (n + self.m[: n + 1] + 1) @ (row[: n + 1] * d),
                ]
            )
            older, old = old, row
        big_l = a[3] + u * a[2]
        k = MU / (r * r)
        return k * np.array([a[0] - sx * big_l, a[1] - sy * big_l, a[2] - u * big_l]) - MU * x / r**3


@pytest.fixture(scope="module")
def heyoka_cfunc():
    hy = pytest.importorskip("heyoka")
    x, y, z = hy.make_vars("x", "y", "z")
    acc = hy.model.egm2008_acc([x, y, z], DEGREE, DEGREE, mu=MU, a=RADIUS)
    return hy.cfunc(acc, [x, y, z])


@pytest.fixture(scope="module")
def numpy_gravity():
    return NumpyGravity(DEGREE)


def norvane_call():
    return bodies.acceleration_spherical_harmonics(POSITION, IDENTITY, EarthGravityModel.EGM2008, DEGREE)


def test_the_three_agree(heyoka_cfunc, numpy_gravity):
    ours = np.array(norvane_call())
    scale = MU / float(np.dot(POSITION, POSITION))
    assert np.max(np.abs(heyoka_cfunc(np.array(POSITION)) - ours)) < 1e-13 * scale
    assert np.max(np.abs(numpy_gravity(POSITION) - ours)) < 1e-13 * scale


@pytest.mark.benchmark(group="degree-36 acceleration per call")
def test_norvane_per_call(benchmark):
    benchmark(norvane_call)


@pytest.mark.benchmark(group="degree-36 acceleration per call")
def test_heyoka_cfunc_per_call(benchmark, heyoka_cfunc):
    point = np.array(POSITION)
    benchmark(heyoka_cfunc, point)


@pytest.mark.benchmark(group="degree-36 acceleration per call")
def test_numpy_per_call(benchmark, numpy_gravity):
    benchmark(numpy_gravity, POSITION)


def native_nanoseconds(tmp_path):
    """(acceleration, acceleration with partials) in ns per call, or None without a build."""
    compiler = shutil.which("g++") or shutil.which("c++")
    libraries = sorted(glob.glob(os.path.join(ROOT, "build", "*", "libnorvane_core.a")), key=os.path.getmtime)
    if compiler is None or not libraries:
        return None
    program = tmp_path / "gravity_native"
    subprocess.run(
        [
            compiler,
            "-O2",
            "-std=c++23",
            "-I",
            os.path.join(ROOT, "src"),
            "-I",
            "/usr/include/eigen3",
            os.path.join(ROOT, "benchmarks", "gravity_native.cpp"),
            libraries[-1],
            "-o",
            str(program),
        ],
        check=True,
    )
    out = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def best_of(fn, number=20000, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


def test_ratios(heyoka_cfunc, numpy_gravity, tmp_path):
    point = np.array(POSITION)
    times = {
        "norvane through Python": best_of(norvane_call),
        "heyoka cfunc through Python": best_of(lambda: heyoka_cfunc(point)),
        "numpy": best_of(lambda: numpy_gravity(POSITION), number=200),
    }
    # heyoka's compiled function evaluated over a batch of points (SIMD lanes, no per-call
    # overhead): the cost of its expression itself, per point.
    batch = np.array(POSITION)[:, None] + np.random.default_rng(0).normal(scale=100.0, size=(3, 10000))
    times["heyoka cfunc batch, per point"] = best_of(lambda: heyoka_cfunc(batch), number=10) / batch.shape[1]
    native = native_nanoseconds(tmp_path)
    if native is not None:
        times["norvane native"], times["norvane native with partials"] = native
    reference = times["heyoka cfunc through Python"]
    print()
    for name, ns in times.items():
        print(f"{name:32s} {ns / 1000:9.3f} us per call   heyoka/this = {reference / ns:6.2f}")
