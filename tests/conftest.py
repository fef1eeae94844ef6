import atexit
import logging
import os
import shutil
import sys
import tempfile

import pytest

# The shared fixtures and helpers live in tests/support, imported as `support` from every folder.
TESTS = os.path.dirname(os.path.abspath(__file__))
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

from support.paths import DATA  # noqa: E402
from support.processes import testing_module_dir  # noqa: E402


def _own_data_directory():
    """A copy of the fixture Earth-orientation tables for this process alone, so that pytest-xdist
    workers never share a directory the library may write in (and never write in the repository)."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
    parent = tempfile.mkdtemp(prefix=f"norvane-tests-{worker}-")
    atexit.register(shutil.rmtree, parent, ignore_errors=True)
    return shutil.copytree(os.path.join(DATA, "eop"), os.path.join(parent, "eop"))


# The reference tables are process-wide and the first load keeps them, so every load in this
# process reads the same fixture directory, whatever the caller's environment or an earlier test
# would point it at. Tests that need other tables load them in a child process.
os.environ["NORVANE_ASSET_DIRECTORY"] = _own_data_directory()
# Likewise the log bridge keeps, per target, the level its logger had when the target first
# logged: set before anything logs, so records reach the tests that capture them in any order.
logging.getLogger("norvane").setLevel(logging.DEBUG)


@pytest.fixture(scope="session")
def testing_module():
    """The test-only module that exercises the binding layer (built with the C++ tests)."""
    directory = testing_module_dir()
    if directory is None:
        pytest.fail("the test-only module _norvane_testing is not built (scripts/test.sh builds it)")
    sys.path.insert(0, directory)
    import _norvane_testing

    return _norvane_testing
