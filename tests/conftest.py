import glob
import logging
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "data")

# The reference tables are process-wide and the first load keeps them, so every load in this
# process reads the same fixture directory, whatever the caller's environment or an earlier test
# would point it at. Tests that need other tables load them in a child process.
os.environ["NORVANE_ASSET_DIRECTORY"] = os.path.join(DATA, "eop")
# Likewise the log bridge keeps, per target, the level its logger had when the target first
# logged: set before anything logs, so records reach the tests that capture them in any order.
logging.getLogger("norvane").setLevel(logging.DEBUG)


def _testing_module_dir():
    explicit = os.environ.get("NORVANE_TESTING_MODULE_DIR")
    if explicit:
        return explicit
    # Sanitizer builds need a preloaded runtime (scripts/asan.sh names theirs explicitly).
    found = [path for path in glob.glob(os.path.join(ROOT, "build", "*", "testing", "_norvane_testing*.so"))
             if "asan" not in path]
    found.sort(key=os.path.getmtime)
    return os.path.dirname(found[-1]) if found else None


@pytest.fixture(scope="session")
def testing_module():
    """The test-only module that exercises the binding layer (built with the C++ tests)."""
    directory = _testing_module_dir()
    if directory is None:
        pytest.fail("the test-only module _norvane_testing is not built (scripts/test.sh builds it)")
    sys.path.insert(0, directory)
    import _norvane_testing

    return _norvane_testing


def run_python(code, env=None, check=True):
    """Runs code in a fresh interpreter (process-global state) and returns its stdout."""
    full_env = dict(os.environ)
    directory = _testing_module_dir()
    paths = [p for p in (directory, full_env.get("PYTHONPATH")) if p]
    full_env["PYTHONPATH"] = os.pathsep.join(paths)
    if env:
        full_env.update(env)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env=full_env, timeout=120)
    if check and result.returncode != 0:
        raise AssertionError(f"subprocess failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result
