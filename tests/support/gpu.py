"""The GPU runtime of the test-only module: the wgpu libraries the test extras install, the device
(software adapters accepted) and fresh processes for the state a process sets up once."""

import importlib.util
import os
import textwrap

import pytest

from support.processes import run_python

ALLOW_SOFTWARE = {"NORVANE_GPU_ALLOW_SOFTWARE": "1"}


def wgpu_libraries():
    found = importlib.util.find_spec("wgpu")
    if found is None:
        return []
    resources = os.path.join(found.submodule_search_locations[0], "resources")
    return [
        os.path.join(resources, name)
        for name in sorted(os.listdir(resources))
        if name.startswith("libwgpu_native") and name.endswith(".so")
    ]


@pytest.fixture(scope="module")
def gpu(testing_module):
    """The testing module with its device created (software adapters accepted)."""
    libraries = wgpu_libraries()
    if not libraries:
        pytest.skip("the wgpu package (test extras) is not installed")
    # The opt-in is process-wide: undone after the module, so that the tests this process runs
    # next (another module's, in any order under xdist) still see a process without a GPU.
    with pytest.MonkeyPatch.context() as environment:
        for name, value in ALLOW_SOFTWARE.items():
            environment.setenv(name, value)
        testing_module.gpu_set_library_candidates(libraries)
        present, name, backend, *_ = testing_module.gpu_status()
        assert present, "no usable adapter: install mesa-vulkan-drivers (scripts/install.sh does)"
        yield testing_module


def in_fresh_process(body, env):
    """Runs `body` with `t` (the testing module, its library candidates set) in a new process."""
    code = f"import _norvane_testing as t\nt.gpu_set_library_candidates({wgpu_libraries()!r})\n" + textwrap.dedent(body)
    return run_python(code, env=env).stdout
