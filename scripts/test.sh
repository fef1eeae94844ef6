#!/usr/bin/env bash
# Runs every test: the C++ tests through ctest and once more as one process, then the Python
# suite through pytest in parallel. NORVANE_JOBS sets the parallelism (default: the processors
# this process may use); NORVANE_TEST_SEED picks the order of the one-process run (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
export PATH="$PWD/.venv/bin:$PATH"
jobs="${NORVANE_JOBS:-$(nproc)}"
# Layout first: clang-format and ruff (scripts/format.sh applies what this checks).
bash scripts/format.sh --check
# The tests' tree is built with the compilers the install's tree (build/wheel) was configured with:
# the compiler cache keys on the compiler, so with the same compiler and flags every object the two
# trees share comes from the cache and this build compiles only what the tests add.
compilers=()
for lang in C CXX; do
  compiler=$(sed -n "s/^CMAKE_${lang}_COMPILER:[A-Z]*=//p" build/wheel/CMakeCache.txt 2>/dev/null || true)
  if [ -n "$compiler" ]; then compilers+=("-DCMAKE_${lang}_COMPILER=$compiler"); fi
done
cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_BUILD_TESTS=ON "${compilers[@]}" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" > build-cpp-tests.log 2>&1 || { cat build-cpp-tests.log; exit 1; }
rm -f build-cpp-tests.log
# The C++ tests and the test-only module that exercises the binding layer.
ninja -C build/cpp-tests -j "$jobs" norvane_cpp_tests _norvane_testing
ctest --test-dir build/cpp-tests --output-on-failure -j "$jobs"
# Once more as a single process in shuffled order: ctest gives each test a process of its own,
# which hides a test that depends on what an earlier one left in process-wide state.
(cd build/cpp-tests && ./norvane_cpp_tests --gtest_brief=1 --gtest_shuffle --gtest_random_seed="${NORVANE_TEST_SEED:-1}")
# The Python suite on one pytest-xdist worker per job, each worker a process with its own copy of
# the fixture tables (tests/conftest.py); tests of process-wide state still run in child processes.
NORVANE_TESTING_MODULE_DIR="$PWD/build/cpp-tests/testing" .venv/bin/python -m pytest -q -p no:cacheprovider \
  -n "$jobs" --dist worksteal tests
