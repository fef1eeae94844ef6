#!/usr/bin/env bash
# Runs the Python suite against an AddressSanitizer build of the module and the test-only module,
# to catch leaks of references turned into use-after-free, overruns and double frees in the layer.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$PWD"
# The suite's own interpreter (scripts/install.sh makes it): it holds the test dependencies.
python="$PWD/.venv/bin/python"
cmake -S . -B build/asan -G Ninja -DNORVANE_SANITIZE=ON -DNORVANE_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$python" >/dev/null
ninja -C build/asan -j "${NORVANE_JOBS:-$(nproc)}" _norvane _norvane_testing
package=$(mktemp -d)
cp -r python/norvane "$package/" && rm -f "$package"/norvane/*.so && cp build/asan/_norvane*.so "$package/norvane/"
# Python itself is not C++: preload the C++ runtime too so exceptions thrown in the module unwind.
# Third-party reports (and why each is left alone) are in asan.supp. An allocation the sanitizer
# cannot serve returns null, as the system allocator's does, so that the tests that cap the
# address space see MemoryError rather than the sanitizer's own abort.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:suppressions=$PWD/scripts/asan.supp" \
  PYTHONPATH="$package" NORVANE_TESTING_MODULE_DIR="$PWD/build/asan/testing" \
  "$python" -m pytest -q -p no:cacheprovider tests "$@"
