#!/usr/bin/env bash
# Runs every test: the C++ tests through ctest, then the Python suite through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)
cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_BUILD_MODULE=OFF -DNORVANE_BUILD_TESTS=ON > build-cpp-tests.log 2>&1 || { cat build-cpp-tests.log; exit 1; }
rm -f build-cpp-tests.log
ninja -C build/cpp-tests -j "$jobs"
ctest --test-dir build/cpp-tests --output-on-failure -j "$jobs"
.venv/bin/python -m pytest -q -p no:cacheprovider tests
