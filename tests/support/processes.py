"""The test-only module's location and fresh interpreters for process-wide state."""

import glob
import os
import subprocess
import sys
import textwrap

from support.paths import ROOT


def testing_module_dir():
    explicit = os.environ.get("NORVANE_TESTING_MODULE_DIR")
    if explicit:
        return explicit
    # Sanitizer builds need a preloaded runtime (scripts/asan.sh names theirs explicitly).
    found = [
        path
        for path in glob.glob(os.path.join(ROOT, "build", "*", "testing", "_norvane_testing*.so"))
        if "asan" not in path
    ]
    found.sort(key=os.path.getmtime)
    return os.path.dirname(found[-1]) if found else None


# A child started from a process that ignores SIGINT (under nohup, as a background job, on some CI
# runners) inherits the ignored signal and Python then installs no handler of its own: the
# children that test Ctrl-C put Python's default handler back first.
DEFAULT_SIGINT = "import signal as _signal\n_signal.signal(_signal.SIGINT, _signal.default_int_handler)\n"


def load_factor():
    """How many times slower than on an idle machine a process may run now: the runnable load
    (the one-minute average) over the processors, at least 1. Bounds on wall-clock time (a hang's
    timeout, the latency of Ctrl-C) are scaled by it, since the suite's other workers and other
    work on the machine can keep a process off the processors for most of a second; an idle
    machine keeps the bounds as written."""
    try:
        load = os.getloadavg()[0]
    except OSError:
        return 1.0
    return max(1.0, load / (os.cpu_count() or 1))


def run_python(code, env=None, check=True, timeout=120):
    """Runs code in a fresh interpreter (process-global state) and returns its stdout; a child
    still running after `timeout` seconds (scaled by the machine's load, `load_factor`) is
    killed and the test fails."""
    full_env = dict(os.environ)
    directory = testing_module_dir()
    paths = [p for p in (directory, full_env.get("PYTHONPATH")) if p]
    full_env["PYTHONPATH"] = os.pathsep.join(paths)
    if env:
        full_env.update(env)
    result = subprocess.run(
        [sys.executable, "-c", DEFAULT_SIGINT + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout * load_factor(),
    )
    if check and result.returncode != 0:
        raise AssertionError(f"subprocess failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result
