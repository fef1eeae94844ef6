"""Test hooks (the functions by which tests reach into process-wide state) are declared in one
header, tests/hooks/test_hooks.hpp, and compiled only into the test targets: the core library
and the shipped module hold none. Every hook's name ends in "_for_testing", which is what the
checks below look for."""

import glob
import os
import re
import shutil
import subprocess

import pytest

from support import processes
from support.paths import ROOT

HOOKS_HEADER = os.path.join(ROOT, "tests", "hooks", "test_hooks.hpp")
HOOK_NAME = re.compile(r"\b\w+_for_testing\b")
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".c", ".inc", ".ipp")


def hook_names():
    with open(HOOKS_HEADER, encoding="utf-8") as handle:
        names = set(re.findall(r"\b(\w+_for_testing)\s*\(", handle.read()))
    assert names, "no hook declared in tests/hooks/test_hooks.hpp"
    return names


def sources(top):
    for directory, _, names in os.walk(top):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as handle:
                    yield os.path.relpath(path, ROOT), handle.read()


def test_hooks_live_in_the_one_header_and_nowhere_under_src():
    declared = hook_names()
    faults = []
    for relative, text in sources(os.path.join(ROOT, "src")):
        for number, line in enumerate(text.splitlines(), 1):
            if HOOK_NAME.search(line) or "test_hooks.hpp" in line:
                faults.append(f"{relative}:{number}: {line.strip()}")
    # A test may only use hooks the header declares (a hook defined beside its test would be
    # one more place to look for them).
    for relative, text in sources(os.path.join(ROOT, "tests")):
        for name in sorted(set(HOOK_NAME.findall(text)) - declared):
            faults.append(f"{relative}: {name} is not declared in tests/hooks/test_hooks.hpp")
    assert faults == []


def symbols(path):
    """Every symbol name (demangled) of an object file, archive or shared object, defined or not,
    local or global; empty for a stripped file."""
    if shutil.which("nm") is None:
        pytest.fail("nm (binutils) is needed to read the built libraries")
    result = subprocess.run(["nm", "-C", path], capture_output=True, text=True)
    return [line for line in result.stdout.splitlines() if line.strip()]


def hooks_in(lines):
    return sorted({line for line in lines if "for_testing" in line})


def one(pattern):
    found = sorted(glob.glob(pattern), key=os.path.getmtime)
    assert found, f"not built: {pattern}"
    return found[-1]


def test_no_hook_in_the_core_library_nor_the_shipped_module():
    import norvane._norvane

    testing_dir = processes.testing_module_dir()
    assert testing_dir is not None, "the test-only module _norvane_testing is not built (scripts/test.sh builds it)"
    testing = one(os.path.join(testing_dir, "_norvane_testing*.so"))
    core = one(os.path.join(os.path.dirname(testing_dir), "libnorvane_core.a"))
    shipped = norvane._norvane.__file__
    # pip strips the installed module: its symbols are read from the module as built.
    shipped_symbols = symbols(shipped) or symbols(one(os.path.join(ROOT, "build", "wheel", "_norvane*.so")))

    # The test module links the hooks, so the scan sees them where they are.
    testing_symbols = symbols(testing)
    for name in hook_names():
        assert any(name in line for line in testing_symbols), f"{name} not found in {testing}"

    for path, found in ((core, symbols(core)), (shipped, shipped_symbols)):
        # A symbol of the core that every module holds: the scan reads the names at all.
        assert any("nv::sgp4::detail::kernel_best()" in line for line in found), path
        assert hooks_in(found) == [], path

    # Stripped or not, the installed module holds no hook name anywhere in its bytes.
    with open(shipped, "rb") as handle:
        assert b"for_testing" not in handle.read()
