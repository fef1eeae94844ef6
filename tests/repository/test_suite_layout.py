"""The suite's layout: test modules, Python and C++, sit in the folder of the src unit they test,
and what they share lives in a support folder (tests/support, tests/cpp/support). No file imports
a test module or the conftest, not even in the code it hands to a child interpreter, so every
module can move, run alone or run on any xdist worker."""

import os
import re

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(os.path.dirname(TESTS), "src")
# Folders that hold no Python tests: fixtures and the native tests.
NOT_PYTHON = {"data", "cpp", "native"}
# Folders of tests/ that are not named after a src unit: the checks of the source tree, shared
# helpers, the test hooks, and the data layer's tests (src/data), named so that they do not read as
# the fixture folder tests/data.
NOT_A_UNIT = NOT_PYTHON | {"repository", "support", "hooks", "reference_data"}
# An import statement at a line start, after a `;`, or after a `\n` escape inside a string of code.
FORBIDDEN_IMPORT = re.compile(r"(?:^|;|\\n)[ \t]*(?:from|import)[ \t]+(test_\w+|conftest)\b", re.MULTILINE)


def python_files():
    for directory, folders, files in os.walk(TESTS):
        folders[:] = sorted(f for f in folders if not (directory == TESTS and f in NOT_PYTHON) and f != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.relpath(os.path.join(directory, name), TESTS)


def test_no_file_imports_a_test_module_or_the_conftest():
    found = []
    for path in python_files():
        with open(os.path.join(TESTS, path), encoding="utf-8") as f:
            text = f.read()
        for match in FORBIDDEN_IMPORT.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            found.append(f"{path}:{line} imports {match.group(1)}")
    assert found == [], "move what is shared into tests/support and import it from there:\n" + "\n".join(found)


def test_test_modules_sit_in_a_subsystem_folder():
    top = [path for path in python_files() if os.sep not in path and path.startswith("test_")]
    assert top == [], f"move these into the folder of their subsystem (tests/<subsystem>/): {top}"
    stray = [
        path
        for path in python_files()
        if path.startswith("support" + os.sep) and os.path.basename(path).startswith("test_")
    ]
    assert stray == [], f"tests/support holds helpers only, never test modules: {stray}"


def test_the_check_sees_every_form_of_import():
    # Written with placeholders so that this file's own text passes the check.
    text = (
        "import {t}a\nfrom {t}b import x\n    from {c} import DATA\n"
        'code = f"import sys; import {t}c as m\\nfrom {t}d import y\\n"\n'
        "import support.{t}like  # a name inside a package is free\nfrom contest import z\n"
    ).format(t="test_", c="conftest")
    assert [m.group(1) for m in FORBIDDEN_IMPORT.finditer(text)] == ["test_a", "test_b", "conftest", "test_c", "test_d"]


def src_units():
    return {name for name in os.listdir(SRC) if os.path.isdir(os.path.join(SRC, name))}


def folders_of(path):
    return sorted(
        name
        for name in os.listdir(path)
        if os.path.isdir(os.path.join(path, name)) and name != "__pycache__" and not name.startswith(".")
    )


def test_python_test_folders_are_named_after_src_units():
    stray = [name for name in folders_of(TESTS) if name not in NOT_A_UNIT and name not in src_units()]
    assert stray == [], f"name each test folder after the src unit it tests: {stray}"


@pytest.mark.parametrize("native", ["cpp", "native"])
def test_native_tests_sit_in_unit_folders(native):
    root = os.path.join(TESTS, native)
    flat = sorted(name for name in os.listdir(root) if os.path.isfile(os.path.join(root, name)))
    assert flat == [], f"move these into tests/{native}/<unit>/, the folder of the src unit they test: {flat}"
    stray = [name for name in folders_of(root) if name not in src_units() | {"support"}]
    assert stray == [], f"name each folder of tests/{native} after a src unit: {stray}"


# The one place that sends SIGINT, and the one that puts Python's default handler back in a child.
SIGINT_HELPERS = {os.path.join("support", "interrupts.py"), os.path.join("support", "processes.py")}
# Spelled in two pieces so that this file does not hold the text it looks for.
SIGINT_NAME = "signal." + "SIGINT"


def test_ctrl_c_tests_go_through_the_shared_helper():
    # A hand-written child that sends itself SIGINT forgets, sooner or later, to put the default
    # handler back, and fails when the suite runs with SIGINT ignored (nohup, background jobs).
    found = []
    for path in python_files():
        if path in SIGINT_HELPERS or path.startswith("repository" + os.sep):
            continue
        with open(os.path.join(TESTS, path), encoding="utf-8") as f:
            if SIGINT_NAME in f.read():
                found.append(path)
    assert found == [], f"send SIGINT through support.interrupts (interrupt_child, interrupted): {found}"
