"""GPU runtime: adapter choice, kernel assembly, double-single arithmetic, the pipeline-cache files
and real dispatches with read-back on the process's device. On machines without a GPU the device
is Mesa's lavapipe (a Vulkan device on the CPU), accepted through NORVANE_GPU_ALLOW_SOFTWARE."""

import os
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support.gpu import ALLOW_SOFTWARE, gpu, in_fresh_process, wgpu_libraries  # noqa: F401 (fixture)
from support.paths import TESTS
from support.processes import run_python

LAST = 2147483647


# --- adapter choice -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "adapters, name_filter, allow_software, chosen",
    [
        ([("llvmpipe", "Cpu", "Vulkan")], None, False, None),
        ([("llvmpipe", "Cpu", "Vulkan")], None, True, 0),
        ([("iGPU", "IntegratedGpu", "Metal"), ("dGPU", "DiscreteGpu", "Gl")], None, False, 1),
        ([("a", "DiscreteGpu", "Dx12"), ("b", "DiscreteGpu", "Vulkan")], None, False, 1),
        ([("a", "DiscreteGpu", "Vulkan"), ("b", "DiscreteGpu", "Metal")], None, False, 0),
        ([("a", "DiscreteGpu", "Metal"), ("b", "DiscreteGpu", "Vulkan")], None, False, 0),
        ([("a", "Other", "Vulkan"), ("b", "VirtualGpu", "Gl"), ("c", "Cpu", "Vulkan")], None, True, 1),
        ([("NVIDIA GeForce", "DiscreteGpu", "Vulkan"), ("Intel UHD", "IntegratedGpu", "Vulkan")], "Intel", False, 1),
        ([("NVIDIA GeForce", "DiscreteGpu", "Vulkan")], "nvidia", False, None),
        ([("NVIDIA GeForce", "DiscreteGpu", "Vulkan")], "Radeon", False, None),
        ([("NVIDIA GeForce", "DiscreteGpu", "Vulkan")], "", False, 0),
        ([], None, True, None),
    ],
)
def test_adapter_filter_and_ranking(testing_module, adapters, name_filter, allow_software, chosen):
    rows = [tuple(row) for row in adapters]
    assert testing_module.gpu_choose_adapter(rows, name_filter, allow_software) == chosen


@pytest.mark.parametrize(
    "device_type, backend, key",
    [
        ("DiscreteGpu", "Vulkan", (0, 0)),
        ("IntegratedGpu", "Metal", (1, 0)),
        ("VirtualGpu", "Dx12", (2, 1)),
        ("Other", "Gl", (3, 2)),
        ("Cpu", "BrowserWebGpu", (LAST, 3)),
        ("DiscreteGpu", "Noop", (0, LAST)),
    ],
)
def test_adapter_rank_keys(testing_module, device_type, backend, key):
    assert testing_module.gpu_rank_key(device_type, backend) == key


def test_requested_limits_raise_only_the_three_buffer_limits(testing_module):
    assert testing_module.gpu_requested_limits(12, 1 << 30, 1 << 31) == (12, 1 << 30, 1 << 31)


# --- dispatch fold and device limits --------------------------------------------------------


@pytest.mark.parametrize(
    "items, fold",
    [
        (0, (1, 1, 256)),
        (1, (1, 1, 256)),
        (256, (1, 1, 256)),
        (257, (2, 1, 512)),
        (256 * 65535, (65535, 1, 16776960)),
        (256 * 65535 + 1, (65535, 2, 16776960)),
        (2**32 - 1, (65535, 257, 16776960)),
    ],
)
def test_fold_dispatch_2d(testing_module, items, fold):
    assert testing_module.gpu_fold(items) == fold
    groups_x, groups_y, width = fold
    assert groups_x <= 65535 and groups_y <= 65535 and groups_x * groups_y * 256 >= items


def test_device_limits_keep_oversized_groups_off_the_device(gpu):
    assert gpu.gpu_fits_limits([48 * 1000, 8 * 1000], 1000)
    assert not gpu.gpu_fits_limits([8], 2**32)  # beyond 32-bit item indices
    assert not gpu.gpu_fits_limits([1 << 50], 10)  # beyond the device's buffer size


# --- double-single encoding -----------------------------------------------------------------


def test_encode_ds_matches_numpy_float32(testing_module):
    rng = np.random.default_rng(7)
    values = np.concatenate(
        [
            [0.0, 1.0, -1.0, 0.1, np.pi, 1e-30, 3e30, 86400.0 * 36525],
            rng.normal(size=200) * 10.0 ** rng.integers(-20, 20, size=200),
        ]
    )
    for x in values:
        hi, lo = testing_module.gpu_encode_ds(float(x))
        assert hi == float(np.float32(x))
        assert lo == float(np.float32(x - np.float64(np.float32(x))))
        decoded = testing_module.gpu_decode_ds(hi, lo)
        assert decoded == float(np.float64(np.float32(hi)) + np.float64(np.float32(lo)))
        assert abs(decoded - x) <= 2.0**-48 * abs(x)


def test_encode_ds_spec_values(testing_module):
    assert testing_module.gpu_encode_ds(1.0) == (1.0, 0.0)
    assert testing_module.gpu_encode_ds(0.1) == (0.10000000149011612, -1.4901161415892261e-9)
    assert testing_module.gpu_decode_ds(0.10000000149011612, -1.4901161415892261e-9) == 0.09999999999999998


# --- shader table and assembly --------------------------------------------------------------


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def test_shader_hash_is_fnv1a_over_the_table_in_order(testing_module):
    table = testing_module.gpu_shader_table()
    assert [name for name, _ in table] == [
        "association.wgsl",
        "conjunction_screen.wgsl",
        "conjunction_screen_vs_one.wgsl",
        "ds_diag.wgsl",
        "ds_math.wgsl",
        "force_model.wgsl",
        "frame_transform.wgsl",
        "gj8.wgsl",
        "nrlmsise.wgsl",
        "nrlmsise_fast_source",
        "nrlmsise_density_table_shader",
        "sample_output_shader",
        "sgp4_deepspace_ds.wgsl",
        "sgp4_nearearth_ds.wgsl",
        "xp_mode1.wgsl",
        "xp_fused.wgsl",
    ]
    # Tags stand for the inline pieces.
    assert dict(table)["sample_output_shader"] == "sample_output_v1"
    assert dict(table)["nrlmsise_fast_source"] == "mixed_precision_f32_density_v1"
    assert dict(table)["nrlmsise_density_table_shader"] == "gpu_density_table_v2_f64"
    data = b"".join(name.encode() + b"\xff" + text.encode() + b"\xff" for name, text in table)
    assert testing_module.gpu_shader_hash() == f"{fnv1a64(data):016x}"


@pytest.mark.parametrize(
    "text, stripped",
    [
        ("a// @@FUSED_STRIP_BEGIN@@x// @@FUSED_STRIP_END@@b", "ab"),
        ("a// @@FUSED_STRIP_BEGIN@@x// @@FUSED_STRIP_END@@b// @@FUSED_STRIP_BEGIN@@y// @@FUSED_STRIP_END@@c", "abc"),
        ("keep// @@FUSED_STRIP_BEGIN@@no end marker", "keep"),
        ("no begin// @@FUSED_STRIP_END@@rest", "no begin// @@FUSED_STRIP_END@@rest"),
        ("", ""),
    ],
)
def test_strip_fused_regions(testing_module, text, stripped):
    assert testing_module.gpu_strip_fused_regions(text) == stripped


def test_to_f32_helpers(testing_module):
    assert testing_module.gpu_to_f32_helpers("f64_sqrt(1.0lf) + vec3<f64>(x)") == "sqrt(1.0f) + vec3<f32>(x)"


def test_split_library_differs_only_in_the_product(testing_module):
    fused, split = testing_module.gpu_ds_library(False), testing_module.gpu_ds_library(True)
    changed = [(a, b) for a, b in zip(fused.splitlines(), split.splitlines()) if a != b]
    assert changed == [("    return two_prod_fma(a, b);", "    return two_prod_split(a, b);")]


def test_fused_xp_source_is_the_library_then_the_stripped_xp_library_then_the_kernel(testing_module):
    table = dict(testing_module.gpu_shader_table())
    mode1 = table["xp_mode1.wgsl"]
    assert mode1.count("// @@FUSED_STRIP_BEGIN@@") == mode1.count("// @@FUSED_STRIP_END@@") == 2
    stripped = testing_module.gpu_strip_fused_regions(mode1)
    for split in (False, True):
        library = testing_module.gpu_ds_library(split)
        assert testing_module.gpu_xp_fused_source(split) == library + "\n" + stripped + "\n" + table["xp_fused.wgsl"]
    # The Mode 1 dispatch record and bindings go; the shared records, the resonance terms of all four
    # types (89 rows) and the integration step stay.
    assert "XPMode1Params" not in stripped and "mode1_rows" not in stripped
    assert "struct XPSatMode1Params" in stripped and "fn newrk4(" in stripped
    assert stripped.count("    vec4<i32>(") == 89


# --- pipeline-cache files -------------------------------------------------------------------


@pytest.mark.parametrize(
    "variables, expected",
    [
        ({"XDG_CACHE_HOME": "/x", "HOME": "/h"}, "/x/norvane"),
        ({"HOME": "/h"}, "/h/.cache/norvane"),
        ({}, f"/tmp/norvane-cache-{os.getuid()}"),
    ],
)
def test_cache_directory(testing_module, monkeypatch, variables, expected):
    for name in ("XDG_CACHE_HOME", "HOME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    assert testing_module.gpu_cache_directory() == expected


def test_cache_blob_is_kept_only_with_the_running_hash(testing_module, tmp_path):
    cache, sidecar = tmp_path / "dir" / "blob", tmp_path / "dir" / "blob.shader_hash"
    testing_module.gpu_write_cache(str(cache), str(sidecar), "driver bytes")
    assert stat.S_IMODE(os.stat(cache.parent).st_mode) == 0o700
    assert sidecar.read_text() == testing_module.gpu_shader_hash()
    assert testing_module.gpu_read_cache(str(cache), str(sidecar)) == "driver bytes"
    sidecar.write_text(testing_module.gpu_shader_hash() + "\n")
    assert testing_module.gpu_read_cache(str(cache), str(sidecar)) == "driver bytes"
    sidecar.write_text("0123456789abcdef")
    assert testing_module.gpu_read_cache(str(cache), str(sidecar)) is None
    sidecar.unlink()
    assert testing_module.gpu_read_cache(str(cache), str(sidecar)) is None


# --- the device -----------------------------------------------------------------------------


def test_self_test_on_the_device(gpu):
    slots = gpu.gpu_ds_diag()
    add_tiny, cancel, accum, roundtrip = slots[0:2], slots[2:4], slots[4:6], slots[6:8]
    assert add_tiny == [1.0, 2.0**-30]
    assert cancel == [float(np.float32(1e-3)), 0.0]
    assert accum[0] == 1.0010000467300415 and accum[1] == pytest.approx(-4.6755e-8, rel=1e-4)
    assert accum[0] + accum[1] == 1.0 + 100 * float(np.float32(1e-5))
    assert roundtrip == [float(np.float32(1e-10)), 0.0]
    # The two-product check: the split product is always exact; the fma one only where fused, and
    # the context uses it only then.
    assert slots[12:14] == [1.00048828125, 2.0**-24]
    fused = slots[11] == 2.0**-24
    present, _, _, _, _, product, exact = gpu.gpu_status()
    assert product == ("fma" if fused else "split") and exact


def ds_pairs_to_float(pairs):
    pairs = np.asarray(pairs, dtype=np.float64).reshape(-1, 2)
    return pairs[:, 0] + pairs[:, 1]


def as_received(values):
    hi = values.astype(np.float32)
    lo = (values - hi.astype(np.float64)).astype(np.float32)
    return hi.astype(np.float64) + lo.astype(np.float64)


OPS = {"add": 0, "sub": 1, "mul": 2, "div": 3, "sqrt": 4, "rem_euclid": 5, "pow_two_thirds": 6}


# Four units of the 48-bit double-single precision; 32-bit arithmetic alone, or products whose
# error term collapsed to zero, would be off by about 1e-7.
DS_TOLERANCE = 2.0**-46


@pytest.mark.parametrize(
    "op, truth",
    [
        ("add", lambda a, b: a + b),
        ("sub", lambda a, b: a - b),
        ("mul", lambda a, b: a * b),
        ("div", lambda a, b: a / b),
        ("sqrt", lambda a, b: np.sqrt(a)),
    ],
)
def test_double_single_kernel_against_numpy(gpu, op, truth):
    # 1000 items: four workgroups, the last one partly beyond the item count.
    rng = np.random.default_rng(11)
    a = rng.uniform(0.5, 2.0, 1000) * 10.0 ** rng.integers(-3, 4, 1000)
    b = rng.uniform(0.5, 2.0, 1000) * 10.0 ** rng.integers(-3, 4, 1000)
    pairs, failure = gpu.gpu_ds_binary(OPS[op], a.tolist(), b.tolist())
    assert failure == ""
    # The truth starts from the values the device received, so only the arithmetic is judged.
    got, expected = ds_pairs_to_float(pairs), truth(as_received(a), as_received(b))
    relative = np.abs(got - expected) / np.abs(expected)
    assert relative.max() < DS_TOLERANCE, relative.max()


def test_double_single_kernel_edge_cases(gpu):
    pairs, _ = gpu.gpu_ds_binary(OPS["add"], [1e8, 1.0], [-1e8, -1.0])
    assert pairs == [0.0, 0.0, 0.0, 0.0]
    pairs, _ = gpu.gpu_ds_binary(OPS["sqrt"], [0.0], [0.0])
    assert pairs == [0.0, 0.0]
    pairs, _ = gpu.gpu_ds_binary(OPS["pow_two_thirds"], [0.0, 8.0], [0.0, 0.0])
    assert pairs[:2] == [0.0, 0.0] and ds_pairs_to_float(pairs[2:])[0] == pytest.approx(4.0, rel=1e-13)
    two_pi = 2 * np.pi
    values = [-0.5, -7.0, -100.0, 7.0]
    pairs, _ = gpu.gpu_ds_binary(OPS["rem_euclid"], values, [two_pi] * 4)
    got = ds_pairs_to_float(pairs)
    assert np.all(got >= 0.0) and np.all(got < two_pi)
    assert got == pytest.approx(np.mod(values, two_pi), abs=1e-12)


def test_forced_device_error_is_reported_and_the_process_lives_on():
    out = in_fresh_process(
        """
        kind, message = t.gpu_force_device_error()
        pairs, failure = t.gpu_ds_binary(0, [1.0], [2.0])
        print(kind, "|", failure, "|", pairs[0] + pairs[1])
        """,
        env=ALLOW_SOFTWARE,
    )
    assert out.split("|")[0].strip() == "device_error"
    assert out.split("|")[1].strip() == "" and float(out.split("|")[2]) == 3.0


@pytest.mark.parametrize(
    "env",
    [
        {"NORVANE_WGPU_LIBRARY": ""},
        {"NORVANE_WGPU_LIBRARY": "/nonexistent/libwgpu_native.so"},
        {**ALLOW_SOFTWARE, "NORVANE_GPU_ADAPTER": "no adapter is called this"},
    ],
    ids=["no-library", "missing-library", "no-matching-adapter"],
)
def test_without_library_or_adapter_there_is_no_gpu(env):
    out = in_fresh_process(
        """
        print(t.gpu_status()[0], "|", t.gpu_ds_binary(0, [1.0], [2.0])[1])
        """,
        env=env,
    )
    assert out.strip() == "False | no GPU is available"


CACHE_ONE_ELEMENT_SET = """
    import logging, sys
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(message)s", stream=sys.stdout)
    sys.path.insert(0, {tests!r})
    from support import sgp4_cases
    from norvane.bodies import Constellation, Satellite
    from norvane.elements import TLE
    from norvane.enums import DevicePreference
    from norvane.time import TimeSpan
    near = TLE(*sgp4_cases.NEAR)
    constellation = Constellation()
    constellation["near"] = Satellite.from_tle(near)
    minute = TimeSpan.from_seconds(60.0)
    try:
        constellation.cache_ephemeris(near.epoch, near.epoch + TimeSpan.from_seconds(600.0), minute, device=DevicePreference.{device})
    except RuntimeError as error:  # an explicit GPU request in a process without one
        print("refused:", error)
    print("cached:", constellation["near"].ephemeris is not None)
"""


@pytest.mark.parametrize(
    "variable, path, device, warning, cached",
    [
        ("NORVANE_CONFIGS", "fifo", "Auto", "WARNING Failed to read config at {path}: not a regular file (FIFO)", True),
        (
            "NORVANE_CONFIGS",
            "/dev/zero",
            "Auto",
            "WARNING Failed to read config at /dev/zero: not a regular file (character device)",
            True,
        ),
        (
            "NORVANE_WGPU_LIBRARY",
            "fifo",
            "GPU",
            "WARNING [norvane gpu] WebGPU library {path} skipped: not a regular file (FIFO)",
            False,
        ),
    ],
    ids=["configuration fifo", "configuration device", "library fifo"],
)
def test_paths_naming_a_fifo_or_a_device_are_passed_over_unread(tmp_path, variable, path, device, warning, cached):
    """The configuration was read and the library opened whatever the path named: a FIFO without
    a writer blocked the first caching for ever (Ctrl-C included), /dev/zero read until memory
    ran out ("Out of memory allocating 488 SGP4 states"). Each is now refused with a warning and
    the call goes on without it: on the CPU, or without a GPU when one was required."""
    if path == "fifo":
        path = tmp_path / "fifo"
        os.mkfifo(path)
    code = CACHE_ONE_ELEMENT_SET.format(tests=TESTS, device=device)
    out = run_python(code, env={variable: str(path)}, timeout=30).stdout.splitlines()
    assert warning.format(path=path) in out
    assert ("refused: No GPU is available for propagation" in out) is not cached
    assert out[-1] == f"cached: {cached}"


def test_runtime_directory_is_private_and_set_only_when_unset(tmp_path):
    body = """
        import ctypes, os
        t.gpu_status()
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        print(libc.getenv(b"XDG_RUNTIME_DIR").decode())
        """
    env = {**ALLOW_SOFTWARE, "XDG_RUNTIME_DIR": ""}
    out = in_fresh_process(body, env=env).strip()
    assert out == f"/tmp/norvane-runtime-{os.getuid()}"
    status = os.stat(out)
    assert status.st_uid == os.getuid() and stat.S_IMODE(status.st_mode) == 0o700
    out = in_fresh_process(body, env={**ALLOW_SOFTWARE, "XDG_RUNTIME_DIR": str(tmp_path)}).strip()
    assert out == str(tmp_path)


def test_cache_reader_fuzz(testing_module, tmp_path):
    # Mutated and truncated sidecars and blobs: the blob comes back exactly when the sidecar still
    # holds the running hash, and nothing else happens.
    rng = np.random.default_rng(5)
    digits = testing_module.gpu_shader_hash()
    cache, sidecar = tmp_path / "blob", tmp_path / "blob.shader_hash"
    for _ in range(300):
        text = bytearray((digits + rng.choice(["", "\n", " \t\n"])).encode())
        if rng.random() < 0.7:
            for _ in range(rng.integers(1, 4)):
                choice = rng.integers(3)
                if choice == 0 and text:
                    text[rng.integers(len(text))] = rng.integers(256)
                elif choice == 1:
                    del text[rng.integers(len(text) + 1) :]
                else:
                    text.insert(rng.integers(len(text) + 1), rng.integers(256))
        blob = rng.integers(32, 127, rng.integers(0, 64)).astype(np.uint8).tobytes().decode()
        sidecar.write_bytes(bytes(text))
        cache.write_text(blob)
        expected = blob if bytes(text).strip() == digits.encode() else None
        assert testing_module.gpu_read_cache(str(cache), str(sidecar)) == expected


@pytest.mark.parametrize("value", [b"\xff\xfe", b"llvm\xc3", b"\xc3(", b"\xf0\x9f\x98"])
def test_adapter_filter_that_is_not_utf8_is_no_filter(testing_module, value):
    if not wgpu_libraries():
        pytest.skip("the wgpu package (test extras) is not installed")
    # Passed through the environment as raw bytes (os.fsdecode keeps them as surrogates).
    env = dict(
        os.environ,
        NORVANE_GPU_ADAPTER=os.fsdecode(value),
        **ALLOW_SOFTWARE,
        PYTHONPATH=os.path.dirname(testing_module.__file__),
    )
    code = f"import _norvane_testing as t\nt.gpu_set_library_candidates({wgpu_libraries()!r})\nprint(t.gpu_status()[0])"
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == "True", result.stderr


LOGGING = """
    import logging
    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")
    t.gpu_status()
    """


def gpu_log_lines(env):
    code = f"import _norvane_testing as t\nt.gpu_set_library_candidates({wgpu_libraries()!r})\n" + textwrap.dedent(
        LOGGING
    )
    return [line for line in run_python(code, env=env).stderr.splitlines() if line.startswith("norvane.gpu ")]


def test_context_log_lines(gpu):
    name = gpu.gpu_status()[1]
    chosen = gpu_log_lines(ALLOW_SOFTWARE)
    assert chosen[0].startswith(f"norvane.gpu INFO [norvane gpu] selected adapter: {name} (Vulkan, ")
    assert ", vendor=0x" in chosen[0]
    assert chosen[1] in (
        "norvane.gpu INFO [norvane gpu] features: SHADER_F64=enabled PIPELINE_CACHE=unavailable",
        "norvane.gpu INFO [norvane gpu] features: SHADER_F64=unavailable PIPELINE_CACHE=unavailable",
    )
    unmatched = gpu_log_lines({**ALLOW_SOFTWARE, "NORVANE_GPU_ADAPTER": "Zzz"})
    assert unmatched == [
        "norvane.gpu WARNING GPU: NORVANE_GPU_ADAPTER=Zzz matched no real GPU adapter; falling back to no-GPU"
    ]
    if gpu.gpu_status()[3] == "Cpu":
        refused = gpu_log_lines({"NORVANE_GPU_ALLOW_SOFTWARE": "0"})
        # Only refusals: no adapter is selected, so the process has no GPU.
        assert refused and all(
            line.startswith("norvane.gpu INFO GPU: rejecting CPU/software adapter ") for line in refused
        )
        assert f"GPU: rejecting CPU/software adapter {name} (Vulkan)" in "\n".join(refused)


def test_an_unanswered_device_request_leaves_the_process_without_a_gpu(gpu):
    """The request waits until its deadline, then the process runs on its CPU paths."""
    body = """
    import logging, sys, time
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(name)s %(levelname)s %(message)s")
    t.gpu_set_device_request_deadline_ms(300)
    t.gpu_ignore_device_answer()
    started = time.monotonic()
    print(t.gpu_status()[0], t.gpu_status()[0], time.monotonic() - started < 30)
    """
    lines = in_fresh_process(body, env=ALLOW_SOFTWARE).splitlines()
    assert lines[-1] == "False False True"
    assert (
        "norvane.gpu WARNING [norvane gpu] the adapter did not hand over a device within 0.3 s; running without a GPU"
        in lines
    )


def test_a_device_without_64_bit_floats_offers_no_fused_xp_kernel(gpu):
    """The fused SGP4-XP kernel needs SHADER_F64: without it no pipeline is built and the batch
    answers GpuUnavailable for its satellites, while double-single kernels still run."""
    body = f"""
    import sys
    sys.path.insert(0, {os.path.dirname(os.path.dirname(os.path.abspath(__file__)))!r})
    from support.xp_cache_cases import lines
    from support.xp_batch_cases import EPOCH
    t.gpu_hide_shader_f64()
    present, _, _, _, f64, *_ = t.gpu_status()
    print(present, f64, t.gpu_xp_fused_available())
    args = (EPOCH[0], EPOCH[1], EPOCH[0] + 1, EPOCH[1], 0, 3_600_000_000_000, "TEME", "gpu", "auto", 0)
    print(sorted({{r[2] for r in t.xp_batch_propagate(["a", "b"], [list(lines(4)), list(lines(4))], *args)}}))
    print(t.gpu_ds_binary(0, [1.0], [2.0])[1] == "")
    """
    lines = in_fresh_process(body, env=ALLOW_SOFTWARE).splitlines()
    assert lines == ["True False False", "['No GPU is available for propagation']", "True"]
