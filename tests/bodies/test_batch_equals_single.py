"""Batch propagation equals single-satellite propagation: element sets through the constellation's
batch caching, extended-theory sets through the XP batch and Cartesian states through
BatchIntegrator, each arc against the same satellite's own propagation, on the CPU and under
Auto (which, without a usable device, must run the CPU path), for pools of 1, 2 and 8 threads."""

import os

import pytest

from support.paths import DATA, TESTS
from support.processes import run_python

# Auto offers every batch to the device (work thresholds of one item), and there is no device
# library to load, so the device path is never taken and Auto must fall back to the CPU.
CONFIG = "[gpu]\nsgp4_work_items = 1\nxp_work_items = 1\nintegrator_work_items = 1\n"


def digest(tmp_path, threads, check, **env):
    config = tmp_path / "configs.toml"
    config.write_text(CONFIG)
    code = (
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport norvane\nnorvane.set_thread_count({threads})\n"
        f"import support.batch_single_checks as c\n{check}\n"
    )
    out = run_python(
        code, env={"NORVANE_CONFIGS": str(config), "NORVANE_WGPU_LIBRARY": "/nonexistent/libwgpu.so", **env}
    ).stdout
    return out.strip().splitlines()[-1]


@pytest.mark.parametrize(
    "check, env",
    [
        ("c.check_sgp4()", {}),
        ("import _norvane_testing\nc.check_xp(_norvane_testing)", {}),
        # The integrator presets read the tabulated Sun and Moon.
        ("c.check_integrated()", {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}),
    ],
    ids=["sgp4", "xp", "integrated"],
)
def test_batch_arcs_equal_single_runs_for_any_pool_size(testing_module, tmp_path, check, env):
    digests = {threads: digest(tmp_path, threads, check, **env) for threads in (1, 2, 8)}
    assert len(set(digests.values())) == 1, digests
