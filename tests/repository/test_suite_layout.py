"""The Python suite's layout: test modules sit in the folder of their subsystem, and what they
share lives in tests/support. No file imports a test module or the conftest, not even in the code
it hands to a child interpreter, so every module can move, run alone or run on any xdist worker."""

import os
import re

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Folders that hold no Python tests: fixtures and the native tests.
NOT_PYTHON = {"data", "cpp", "native"}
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
