"""Managed data files against a loopback data server: downloads, conditional requests,
back-off, pauses, cool-downs, size limits, validation, claims across threads and processes,
interrupted downloads, and the data functions' selection and error order."""

import base64
import json
import logging
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import norvane
from support.data_server import DataServer, Reply

data = norvane._norvane.data

SAMPLE = pathlib.Path(__file__).parent.parent / "data" / "datadir"
MANAGED = [
    "finals.1980",
    "finals.2000",
    "tai-utc.dat",
    "moon.441",
    "sun.441",
    "space-weather.csv",
    "SOLFSMY.TXT",
    "DTCFILE.TXT",
]
URL_VARS = [
    "NORVANE_DATA_URL_FINALS_1980",
    "NORVANE_DATA_URL_FINALS_2000",
    "NORVANE_DATA_URL_TAI_UTC",
    "NORVANE_DATA_URL_MOON_441",
    "NORVANE_DATA_URL_SUN_441",
    "NORVANE_DATA_URL_SW_ALL",
    "NORVANE_DATA_URL_SOLFSMY",
    "NORVANE_DATA_URL_DTC",
]
PROXY_VARS = [
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "NO_PROXY",
    "http_proxy",
    "https_proxy",
    "all_proxy",
    "no_proxy",
]


def sample(name):
    return (SAMPLE / name).read_bytes()


def sidecar(directory, name):
    return directory / f".{name}.http.json"


def read_state(directory, name):
    return json.loads(sidecar(directory, name).read_text())


@pytest.fixture
def server():
    s = DataServer().start()
    yield s
    s.stop()


@pytest.fixture
def datadir(tmp_path, monkeypatch, server):
    d = tmp_path / "data"
    d.mkdir()
    monkeypatch.setenv("NORVANE_ASSET_DIRECTORY", str(d))
    monkeypatch.setenv("NORVANE_DATA_URL_BASE", server.base)
    monkeypatch.delenv("NORVANE_DATA_DIR", raising=False)
    monkeypatch.delenv("NORVANE_DATA_AUTO_UPDATE", raising=False)
    for v in URL_VARS + PROXY_VARS:
        monkeypatch.delenv(v, raising=False)
    return d


@pytest.fixture
def caplog_info(caplog):
    caplog.set_level(logging.DEBUG, logger="norvane")
    return caplog


def make_stale(path, age_days=3):
    t = time.time() - age_days * 86400
    os.utime(path, (t, t))


def blocking_mode():
    return norvane._norvane.enums.DataRefreshMode.Blocking


# ---- single downloads ------------------------------------------------------------------------


def test_download_missing_file_then_revalidate_with_304(datadir, server):
    body = sample("finals.2000")
    server.serve(
        "finals.2000",
        Reply(200, body, {"ETag": '"v1"', "Last-Modified": "Sun, 06 Nov 1994 08:49:37 GMT"}),
        Reply(304, headers={"ETag": '"v2"'}),
    )
    path = data.ensure_data_file("finals.2000")
    assert path == str(datadir / "finals.2000")
    assert pathlib.Path(path).read_bytes() == body
    state = read_state(datadir, "finals.2000")
    assert state["url"] == f"{server.base}/finals.2000"
    assert state["etag"] == '"v1"' and state["failures"] == 0 and state["paused"] is None
    assert state["verified_file"]["length"] == len(body)
    first = server.hits("finals.2000")[0]
    assert "if-none-match" not in first and "if-modified-since" not in first
    assert first["user-agent"].startswith("Norvane/8.0.1 (https://") and "accept-encoding" not in first
    # The download claim and the sidecar's own lock stay beside the file.
    assert (datadir / ".finals.2000.lock").exists() and (datadir / "..finals.2000.http.json.lock").exists()

    mtime = os.stat(path).st_mtime_ns
    data.ensure_data_file("finals.2000", force_update=True)
    # Only If-None-Match is sent when both validators are known.
    second = server.hits("finals.2000")[1]
    assert second["if-none-match"] == '"v1"' and "if-modified-since" not in second
    state = read_state(datadir, "finals.2000")
    assert state["etag"] == '"v2"' and state["last_modified"] == "Sun, 06 Nov 1994 08:49:37 GMT"
    assert os.stat(path).st_mtime_ns == mtime
    assert sidecar(datadir, "finals.2000").read_text().endswith("}")


def test_fresh_copy_is_used_without_network(datadir, server, caplog_info):
    (datadir / "finals.2000").write_bytes(sample("finals.2000"))
    data.ensure_data_file("finals.2000")
    assert server.requests == []
    assert any("using cached finals.2000 (age=" in r.getMessage() for r in caplog_info.records)


@pytest.mark.parametrize(
    "name, max_age",
    [
        ("finals.1980", 86400),
        ("finals.2000", 86400),
        ("tai-utc.dat", 7 * 86400),
        ("space-weather.csv", 86400),
        ("SOLFSMY.TXT", 86400),
        ("DTCFILE.TXT", 86400),
    ],
)
def test_copies_are_refreshed_from_their_refresh_age_on(datadir, server, caplog_info, name, max_age):
    # Either side of the limit, so moving it by an hour fails: a minute short is fresh, at it is stale.
    path = datadir / name
    path.write_bytes(sample(name))
    server.serve(name, Reply(200, sample(name)))
    make_stale(path, (max_age - 60) / 86400)
    data.ensure_data_file(name, refresh_mode=blocking_mode())
    assert server.requests == []
    cached = [
        re.fullmatch(rf"using cached {re.escape(name)} \(age=(\d+)s, max={max_age}s\)", r.getMessage())
        for r in caplog_info.records
    ]
    assert [max_age - 60 <= int(m[1]) < max_age for m in cached if m] == [True]
    make_stale(path, max_age / 86400)
    data.ensure_data_file(name, refresh_mode=blocking_mode())
    assert len(server.hits(name)) == 1
    assert f"{name} is stale (max_age={max_age}s); refreshing before returning" in caplog_info.messages


def test_unchanged_content_is_not_rewritten(datadir, server):
    body = sample("tai-utc.dat")
    (datadir / "tai-utc.dat").write_bytes(body)
    old = time.time() - 3600
    os.utime(datadir / "tai-utc.dat", (old, old))
    mtime = os.stat(datadir / "tai-utc.dat").st_mtime_ns
    server.serve("tai-utc.dat", Reply(200, body))
    data.ensure_data_file("tai-utc.dat", force_update=True)
    assert os.stat(datadir / "tai-utc.dat").st_mtime_ns == mtime
    state = read_state(datadir, "tai-utc.dat")
    assert state["verified_file"]["modified"]["secs_since_epoch"] == int(old)
    assert state["verified_at"] >= int(time.time()) - 5


def test_200_with_retry_after_succeeds_then_cools_down(datadir, server, caplog_info):
    server.serve("finals.2000", Reply(200, sample("finals.2000"), {"Retry-After": "3600"}))
    data.ensure_data_file("finals.2000")
    state = read_state(datadir, "finals.2000")
    assert state["failures"] == 0 and state["next_attempt"] == state["retry_after"] >= int(time.time()) + 3590
    caplog_info.clear()
    data.ensure_data_file("finals.2000", force_update=True)  # refused before contact; the copy stays
    assert len(server.hits("finals.2000")) == 1
    assert any(
        f"cooldown until Unix timestamp {state['retry_after']}" in r.getMessage() and r.levelno == logging.WARNING
        for r in caplog_info.records
    )


@pytest.mark.parametrize("etag", ['"caf\xe9"', '"' + "x" * 4095 + '"'])
def test_unusable_etag_counts_as_absent(datadir, server, etag):
    server.serve(
        "sun.441",
        Reply(200, sample("sun.441"), {"ETag": etag}),
        Reply(200, sample("sun.441"), {"ETag": '"good"'}),
        Reply(304, headers={"ETag": etag, "Last-Modified": "Sun, 06 Nov 1994 08:49:37 GMT"}),
    )
    data.ensure_data_file("sun.441")
    assert read_state(datadir, "sun.441")["etag"] is None
    data.ensure_data_file("sun.441", force_update=True)  # unconditional: no validator was kept
    assert "if-none-match" not in server.hits("sun.441")[1]
    data.ensure_data_file("sun.441", force_update=True)
    assert server.hits("sun.441")[2]["if-none-match"] == '"good"'
    state = read_state(datadir, "sun.441")
    assert state["etag"] == '"good"' and state["last_modified"] == "Sun, 06 Nov 1994 08:49:37 GMT"


def test_a_new_url_forgets_validators_but_not_a_pause(datadir, server, monkeypatch):
    server.serve("finals.1980", Reply(200, sample("finals.1980"), {"ETag": '"v1"'}))
    data.ensure_data_file("finals.1980")
    server.routes["/mirror/f1980"] = [Reply(200, sample("finals.1980"), {"ETag": '"m1"'})]
    monkeypatch.setenv("NORVANE_DATA_URL_FINALS_1980", f"http://127.0.0.1:{server.port}/mirror/f1980")
    data.ensure_data_file("finals.1980", force_update=True)
    path, headers = server.requests[-1]
    assert path == "/mirror/f1980" and "if-none-match" not in headers
    assert read_state(datadir, "finals.1980")["etag"] == '"m1"'

    # A per-file address that is no usable URL cannot be requested at all: paused at once, and
    # the pause outlives going back to a good address.
    monkeypatch.setenv("NORVANE_DATA_URL_FINALS_1980", "not a url")
    data.ensure_data_file("finals.1980", force_update=True)
    state = read_state(datadir, "finals.1980")
    assert state["failures"] == 1 and state["paused"].startswith("builder error for url (not a url)")
    monkeypatch.delenv("NORVANE_DATA_URL_FINALS_1980")
    count = len(server.requests)
    data.ensure_data_file("finals.1980", force_update=True)
    assert len(server.requests) == count
    assert read_state(datadir, "finals.1980")["paused"].startswith("builder error for url")


def test_304_to_unconditional_request_pauses(datadir, server):
    (datadir / "finals.1980").write_bytes(sample("finals.1980"))
    server.serve("finals.1980", Reply(304))
    path = data.ensure_data_file("finals.1980", force_update=True)
    assert pathlib.Path(path).read_bytes() == sample("finals.1980")
    state = read_state(datadir, "finals.1980")
    assert state["paused"] == "HTTP 304; redirect destination: "
    assert state["failures"] == 1


def test_404_pauses_and_every_later_request_is_refused(datadir, server, caplog_info):
    with pytest.raises(ValueError) as error:
        data.ensure_data_file("sun.441")
    side = sidecar(datadir, "sun.441")
    assert str(error.value) == (
        f"Required data file sun.441 is not available at {datadir / 'sun.441'}. "
        "Configure NORVANE_ASSET_DIRECTORY or URL env vars and retry."
    )
    assert read_state(datadir, "sun.441")["paused"] == "HTTP 404; redirect destination: "
    assert any(
        'reference data sun.441: HTTP 404, destination , body "not here\\n"' in r.getMessage()
        for r in caplog_info.records
    )
    caplog_info.clear()
    with pytest.raises(ValueError):
        data.ensure_data_file("sun.441")
    assert len(server.hits("sun.441")) == 1
    assert any(
        f"paused: HTTP 404; redirect destination: ; inspect {side}" in r.getMessage() and r.levelno == logging.WARNING
        for r in caplog_info.records
    )


def test_pause_is_reported_whenever_it_blocks_a_refresh(datadir, server, caplog_info):
    (datadir / "finals.2000").write_bytes(sample("finals.2000"))
    make_stale(datadir / "finals.2000")
    server.serve("finals.2000", Reply(404))
    data.ensure_data_file("finals.2000", refresh_mode=blocking_mode())
    for _ in range(2):
        caplog_info.clear()
        data.ensure_data_file("finals.2000", refresh_mode=blocking_mode())
        warnings = [r.getMessage() for r in caplog_info.records if r.levelno == logging.WARNING]
        assert any("paused: HTTP 404" in w and str(sidecar(datadir, "finals.2000")) in w for w in warnings)
    assert len(server.hits("finals.2000")) == 1


def test_503_retry_after_sets_cooldown(datadir, server):
    server.serve("space-weather.csv", Reply(503, b"busy", {"Retry-After": "3600"}))
    before = int(time.time())
    with pytest.raises(ValueError):
        data.ensure_data_file("space-weather.csv")
    state = read_state(datadir, "space-weather.csv")
    assert before + 3600 <= state["retry_after"] <= int(time.time()) + 3600
    assert state["next_attempt"] == max(state["retry_after"], state["next_attempt"])
    assert state["paused"] is None and state["failures"] == 1
    (datadir / "space-weather.csv").write_bytes(b"x\n")
    data.ensure_data_file("space-weather.csv", force_update=True)  # refused; a present copy is no error
    assert len(server.hits("space-weather.csv")) == 1


def test_cooldown_message(datadir, server, caplog_info):
    server.serve("moon.441", Reply(503, b"", {"Retry-After": "3600"}))
    with pytest.raises(ValueError):
        data.ensure_data_file("moon.441")
    until = max(read_state(datadir, "moon.441")["next_attempt"], read_state(datadir, "moon.441")["retry_after"])
    caplog_info.clear()
    with pytest.raises(ValueError):
        data.ensure_data_file("moon.441")
    assert any(f"cooldown until Unix timestamp {until}" in r.getMessage() for r in caplog_info.records)


def test_back_off_grows_and_pauses_after_five_failures(datadir, server):
    server.serve("finals.1980", Reply(500, b"oops"))
    name = "finals.1980"
    for attempt in range(1, 6):
        with pytest.raises(ValueError):
            data.ensure_data_file(name)
        state = read_state(datadir, name)
        assert state["failures"] == attempt
        delay = state["next_attempt"] - int(time.time())
        expected = 60 * 2 ** (attempt - 1)
        assert expected - 2 <= delay <= expected + 31
        assert (state["paused"] is not None) == (attempt == 5)
        # Clear the back-off by hand, as a person would, to let the next attempt through.
        state["next_attempt"] = 0
        sidecar(datadir, name).write_text(json.dumps(state))


@pytest.mark.parametrize(
    "reply, message, retryable",
    [
        (Reply(200, b"x" * 100, declared_length=33_554_433, cut_after=0), "response exceeds size limit", False),
        (Reply(200, b"0" * 100, declared_length=1000, cut_after=100, stall=0.2), "incomplete response body: ", True),
        (Reply(200, b"<html><body>Service moved</body></html>\n"), "invalid numeric field", False),
        (Reply(200, b"<html>\n<body>moved</body>\n"), "truncated record", False),
        (Reply(200, b"19 1 1 58484.5"), "expected complete ASCII text lines", False),
    ],
)
def test_bad_bodies_keep_the_old_file(datadir, server, reply, message, retryable):
    old = sample("finals.2000")
    (datadir / "finals.2000").write_bytes(old)
    server.serve("finals.2000", reply)
    data.ensure_data_file("finals.2000", force_update=True)
    assert (datadir / "finals.2000").read_bytes() == old
    state = read_state(datadir, "finals.2000")
    assert state["failures"] == 1
    assert (state["paused"] is None) == retryable
    if not retryable:
        assert state["paused"].startswith(message)
    assert not [p for p in datadir.iterdir() if p.name.endswith(".tmp")]


def test_oversize_body_without_declared_length(datadir, server):
    class Chunked(Reply):
        pass

    big = b"1" * (33_554_433)
    server.serve("tai-utc.dat", Reply(200, big))
    with pytest.raises(ValueError):
        data.ensure_data_file("tai-utc.dat")
    assert "response exceeds size limit" in str(read_state(datadir, "tai-utc.dat")["paused"])
    assert not (datadir / "tai-utc.dat").exists()


def test_body_of_exactly_the_limit_is_accepted(datadir, server):
    row = sample("tai-utc.dat").splitlines(keepends=True)[-1]
    count = 33_554_432 // len(row) - 1
    body = row * count
    body += b" " * (33_554_432 - len(body) - 1) + b"\n"  # a blank last line is skipped
    assert len(body) == 33_554_432
    server.serve("tai-utc.dat", Reply(200, body))
    data.ensure_data_file("tai-utc.dat")
    assert (datadir / "tai-utc.dat").stat().st_size == 33_554_432


def test_credentials_never_reach_sidecar_logs_or_errors(datadir, server, monkeypatch, caplog_info):
    monkeypatch.setenv("NORVANE_DATA_URL_BASE", f"http://user:s3cret@127.0.0.1:{server.port}/v1")
    # An error page that echoes the request back: its address and its authorization.
    token = base64.b64encode(b"user:s3cret").decode()
    server.serve("finals.1980", Reply(500, f"denied user:s3cret@127.0.0.1 (Basic {token}), password s3cret".encode()))
    with pytest.raises(ValueError) as error:
        data.ensure_data_file("finals.1980")
    assert server.hits("finals.1980")[0]["authorization"] == f"Basic {token}"
    texts = [str(error.value), sidecar(datadir, "finals.1980").read_text()] + [
        r.getMessage() for r in caplog_info.records
    ]
    assert any("HTTP 500" in t and "denied ***" in t for t in texts)
    assert not [t for t in texts if "s3cret" in t or "user:" in t or token in t]
    assert read_state(datadir, "finals.1980")["url"] == f"http://127.0.0.1:{server.port}/v1/finals.1980"


@pytest.mark.parametrize("password", ["pa/ss9Secret", "pa?ss9Secret", "pa#ss9Secret", "pa/ss@9Secret"])
def test_credentials_holding_url_delimiters_are_refused_unsent_and_never_shown(
    datadir, server, monkeypatch, caplog_info, password
):
    # The transfer library would end the host at the '/', '?' or '#' (and send the rest as the
    # path, or fail on a "port"); the URL is refused before anything is sent.
    monkeypatch.setenv("NORVANE_DATA_URL_BASE", f"http://alice:{password}@127.0.0.1:{server.port}/v1")
    with pytest.raises(ValueError) as error:
        data.ensure_data_file("finals.1980")
    assert server.requests == []
    state = read_state(datadir, "finals.1980")
    assert state["url"] == f"http://127.0.0.1:{server.port}/v1/finals.1980"
    assert "percent-encoded" in state["paused"]
    texts = [str(error.value), sidecar(datadir, "finals.1980").read_text()] + [
        r.getMessage() for r in caplog_info.records
    ]
    assert not [t for t in texts if "9Secret" in t or "alice" in t]


def test_cooldown_left_by_a_dead_download_is_named_in_the_error(datadir, server):
    # A process killed mid-transfer leaves the guard it wrote before its request.
    until = int(time.time()) + 200
    sidecar(datadir, "finals.2000").write_text(
        json.dumps(
            {
                "url": f"{server.base}/finals.2000",
                "verified_at": 0,
                "next_attempt": until,
                "retry_after": 0,
                "failures": 0,
            }
        )
    )
    with pytest.raises(ValueError) as error:
        data.ensure_data_file("finals.2000")
    assert server.requests == []
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(until))
    assert str(error.value) == (
        f"Required data file finals.2000 is not available at {datadir / 'finals.2000'}. "
        "Configure NORVANE_ASSET_DIRECTORY or URL env vars and retry. "
        f"No request was sent: {sidecar(datadir, 'finals.2000')} holds a cooldown, set by an earlier attempt "
        f"(possibly one that ended mid-transfer); a retry is allowed from {stamp} (Unix timestamp {until})."
    )


def test_pause_is_named_in_the_missing_file_error(datadir, server):
    # A pause stops every request until a person edits the sidecar: the error must say so,
    # not only that the file is missing.
    sidecar(datadir, "finals.2000").write_text(
        json.dumps(
            {
                "url": f"{server.base}/finals.2000",
                "verified_at": 0,
                "next_attempt": 0,
                "retry_after": 0,
                "failures": 5,
                "paused": "HTTP 404; redirect destination: ",
            }
        )
    )
    with pytest.raises(ValueError) as error:
        data.ensure_data_file("finals.2000")
    assert server.requests == []
    assert str(error.value) == (
        f"Required data file finals.2000 is not available at {datadir / 'finals.2000'}. "
        "Configure NORVANE_ASSET_DIRECTORY or URL env vars and retry. "
        f"No request was sent: {sidecar(datadir, 'finals.2000')} marks the file's downloads paused "
        "(HTTP 404; redirect destination: ); none is sent until that sidecar is edited or removed."
    )


def test_per_file_url_and_redirect(datadir, server, monkeypatch):
    monkeypatch.setenv("NORVANE_DATA_URL_TAI_UTC", f"  http://127.0.0.1:{server.port}/elsewhere/leap  ")
    server.routes["/elsewhere/leap"] = [Reply(302, headers={"Location": "/v1/tai-utc.dat"})]
    server.serve("tai-utc.dat", Reply(200, sample("tai-utc.dat")))
    data.ensure_data_file("tai-utc.dat")
    assert (datadir / "tai-utc.dat").read_bytes() == sample("tai-utc.dat")
    assert read_state(datadir, "tai-utc.dat")["url"] == f"http://127.0.0.1:{server.port}/elsewhere/leap"


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
def test_proxy_variables_are_honoured(datadir, server, monkeypatch, variable):
    monkeypatch.setenv("NORVANE_DATA_URL_BASE", "http://data.example.invalid/v1")
    monkeypatch.setenv(variable, f"http://127.0.0.1:{server.port}")
    server.routes["http://data.example.invalid/v1/tai-utc.dat"] = [Reply(200, sample("tai-utc.dat"))]
    data.ensure_data_file("tai-utc.dat")
    assert server.requests[0][0] == "http://data.example.invalid/v1/tai-utc.dat"
    # NO_PROXY sends a matching host directly, past a proxy that would refuse the connection.
    monkeypatch.setenv(variable, "http://127.0.0.1:9")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("NORVANE_DATA_URL_BASE", server.base)
    server.serve("finals.1980", Reply(200, sample("finals.1980")))
    data.ensure_data_file("finals.1980")
    assert server.requests[1][0] == "/v1/finals.1980"


def test_unmanaged_names_stay_inside_the_data_directory(datadir, server):
    assert data.ensure_data_file("notes/extra.txt") == str(datadir / "notes/extra.txt")
    for bad in ["../escape", "/etc/passwd", "a/../../b"]:
        with pytest.raises(ValueError, match="leaves the data directory"):
            data.ensure_data_file(bad)
    # A NUL would cut the name short where the system reads it; "" would be the directory itself.
    for bad, text in [
        ("", 'file name "" is empty'),
        ("notes\0x", 'file name "notes\\0x" contains a NUL character'),
        ("finals.2000\0", 'file name "finals.2000\\0" contains a NUL character'),
    ]:
        with pytest.raises(ValueError) as error:
            data.ensure_data_file(bad)
        assert str(error.value) == f"I/O error while managing data files: {text}"
    assert server.requests == []
    with pytest.raises(TypeError, match="refresh_mode"):
        data.ensure_data_file("finals.2000", refresh_mode=1)


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: data.ensure_data_file(1), "filename"),
        (lambda: data.ensure_data_file("x", None), "force_update"),
        (lambda: data.ensure_data_file("x", force_update=1), "force_update"),
        (lambda: data.ensure_data_file("finals.2000", refresh_mode=1), "refresh_mode"),
        (lambda: data.load_data_files(force_update=None), "force_update"),
        (lambda: data.load_data_files(refresh_mode="Blocking"), "refresh_mode"),
        (lambda: data.set_data_dir(None), "path"),
    ],
)
def test_wrong_argument_types_name_the_argument(datadir, server, call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call()
    assert server.requests == []


@pytest.mark.parametrize(
    "name, signature",
    [
        ("get_data_dir", "()"),
        ("set_data_dir", "(path)"),
        ("load_data_files", "(force_update=False, refresh_mode=None)"),
        ("ensure_data_file", "(filename, force_update=False, refresh_mode=None)"),
        ("data_refresh_pending", "()"),
    ],
)
def test_function_signatures(name, signature):
    function = getattr(norvane.data, name)
    assert function.__text_signature__ == signature
    assert name in norvane.data.__all__


def test_legacy_leap_second_file_is_copied(datadir, server):
    (datadir / "tai-utc.txt").write_bytes(sample("tai-utc.dat"))
    data.ensure_data_file("tai-utc.dat")
    assert (datadir / "tai-utc.dat").read_bytes() == sample("tai-utc.dat")
    assert server.requests == []


def test_vector_tables_are_downloaded_again_only_when_forced(datadir, server, caplog_info):
    (datadir / "moon.441").write_bytes(sample("moon.441"))
    make_stale(datadir / "moon.441", 40)
    server.serve("moon.441", Reply(200, sample("moon.441")))
    data.ensure_data_file("moon.441", refresh_mode=blocking_mode())
    assert server.requests == []
    assert any(
        r.getMessage().startswith("using cached moon.441 (age=34560") and r.getMessage().endswith("s, max=2592000s)")
        for r in caplog_info.records
    )
    data.ensure_data_file("moon.441", force_update=True)
    assert len(server.hits("moon.441")) == 1


def test_auto_update_off_uses_stale_copy(datadir, server, monkeypatch, caplog_info):
    (datadir / "finals.2000").write_bytes(sample("finals.2000"))
    make_stale(datadir / "finals.2000")
    monkeypatch.setenv("NORVANE_DATA_AUTO_UPDATE", "  OfF ")
    data.ensure_data_file("finals.2000", refresh_mode=blocking_mode())
    assert server.requests == []
    assert any("using cached finals.2000" in r.getMessage() for r in caplog_info.records)


def test_recent_verification_keeps_an_old_copy_fresh(datadir, server, caplog_info):
    body = sample("finals.2000")
    server.serve("finals.2000", Reply(200, body))
    data.ensure_data_file("finals.2000")
    path = datadir / "finals.2000"
    make_stale(path)
    state = read_state(datadir, "finals.2000")
    st = os.stat(path)
    state["verified_file"] = {
        "modified": {"secs_since_epoch": st.st_mtime_ns // 10**9, "nanos_since_epoch": st.st_mtime_ns % 10**9},
        "length": st.st_size,
    }
    state["verified_at"] = int(time.time()) - 7200
    sidecar(datadir, "finals.2000").write_text(json.dumps(state))
    data.ensure_data_file("finals.2000", refresh_mode=blocking_mode())
    assert len(server.hits("finals.2000")) == 1
    os.utime(path, (time.time() - 86400 * 3 + 1, time.time() - 86400 * 3 + 1))
    caplog_info.clear()
    data.ensure_data_file("finals.2000", refresh_mode=blocking_mode())
    assert len(server.hits("finals.2000")) == 2
    assert "finals.2000 is stale (max_age=86400s); refreshing before returning" in caplog_info.messages


def test_background_refresh_returns_before_the_download_ends(datadir, server, caplog_info):
    (datadir / "finals.2000").write_bytes(sample("finals.2000"))
    make_stale(datadir / "finals.2000")
    new = sample("finals.2000").replace(b"0.086421", b"0.086422")
    server.serve("finals.2000", Reply(200, new, delay=5.0))
    started = time.monotonic()
    data.ensure_data_file("finals.2000")
    assert time.monotonic() - started < 4.0
    assert "finals.2000 is stale (max_age=86400s); fetching refresh in background" in caplog_info.messages
    assert (datadir / "finals.2000").read_bytes() == sample("finals.2000")
    deadline = time.monotonic() + 20
    while (datadir / "finals.2000").read_bytes() != new and time.monotonic() < deadline:
        time.sleep(0.05)
    assert (datadir / "finals.2000").read_bytes() == new


# ---- concurrency -----------------------------------------------------------------------------


def test_two_threads_one_download(datadir, server, caplog_info):
    server.serve("moon.441", Reply(200, sample("moon.441"), delay=0.5))
    results = []
    threads = [threading.Thread(target=lambda: results.append(data.ensure_data_file("moon.441"))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [str(datadir / "moon.441")] * 2
    assert len(server.hits("moon.441")) == 1
    assert any(
        "moon.441 was refreshed by another process; skipping this download" in r.getMessage()
        for r in caplog_info.records
    )


def test_a_claim_held_elsewhere_skips_a_background_refresh_but_not_a_forced_update(datadir, server, caplog_info):
    import fcntl

    (datadir / "finals.2000").write_bytes(sample("finals.2000"))
    make_stale(datadir / "finals.2000")
    new = sample("finals.2000").replace(b"0.086421", b"0.086422")
    server.serve("finals.2000", Reply(200, new))
    with open(datadir / ".finals.2000.lock", "w") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        data.ensure_data_file("finals.2000")
        assert server.requests == []
        data.ensure_data_file("finals.2000", force_update=True)
    assert (
        "finals.2000 is being downloaded by another process, but a forced update redownloads it regardless; "
        "checking the HTTP-state lock"
    ) in caplog_info.messages
    assert (datadir / "finals.2000").read_bytes() == new


CHILD = textwrap.dedent("""
    import sys, norvane
    print(norvane._norvane.data.ensure_data_file(sys.argv[1]), flush=True)
""")


def test_two_processes_one_download(datadir, server):
    server.serve("sun.441", Reply(200, sample("sun.441"), delay=1.0))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    children = [
        subprocess.Popen([sys.executable, "-c", CHILD, "sun.441"], env=env, stdout=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    outputs = [c.communicate(timeout=60)[0].strip() for c in children]
    assert all(c.returncode == 0 for c in children)
    assert outputs == [str(datadir / "sun.441")] * 2
    assert len(server.hits("sun.441")) == 1
    assert (datadir / "sun.441").read_bytes() == sample("sun.441")


def test_kill_mid_download_keeps_old_file_and_next_call_sweeps_orphans(datadir, server):
    old = sample("finals.1980")
    (datadir / "finals.1980").write_bytes(old)
    new = old.replace(b"0.086421", b"0.086429")
    server.serve("finals.1980", Reply(200, new, cut_after=len(new) // 2, stall=30))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import norvane; norvane._norvane.data.ensure_data_file('finals.1980', force_update=True)",
        ],
        env=env,
    )
    deadline = time.monotonic() + 20
    while not server.hits("finals.1980") and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert (datadir / "finals.1980").read_bytes() == old
    json.loads(sidecar(datadir, "finals.1980").read_text())  # still a whole document
    # A temporary left by a writer killed between creating and renaming it, two hours ago.
    orphan = datadir / f".finals.1980.{child.pid}.0.00000000-0000-4000-8000-000000000000.tmp"
    orphan.write_bytes(new[:100])
    os.utime(orphan, (time.time() - 7200, time.time() - 7200))
    state = read_state(datadir, "finals.1980")
    state["next_attempt"] = 0
    sidecar(datadir, "finals.1980").write_text(json.dumps(state))
    server.serve("finals.1980", Reply(200, new))
    data.ensure_data_file("finals.1980", force_update=True)
    assert (datadir / "finals.1980").read_bytes() == new
    assert not orphan.exists()


# ---- the data functions ----------------------------------------------------------------------

SET_DIR_CHILD = textwrap.dedent("""
    import ctypes, os, norvane
    d = norvane._norvane.data
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    base = {base!r}
    open(os.path.join(base, "file"), "w").close()
    # A regular file where the directory should be, or on its way: the text names the path.
    for bad, why in ((os.path.join(base, "file"), '" exists and is not a directory'),
                     (os.path.join(base, "file", "below"), '" cannot be created: ')):
        try:
            d.set_data_dir(bad)
        except ValueError as e:
            print(str(e).startswith('I/O error while managing data files: data directory "' + bad + why))
    target = os.path.join(base, "new", "dir")
    print(d.set_data_dir(target) is None and os.path.isdir(target) and d.get_data_dir() == target)
    print(libc.getenv(b"NORVANE_ASSET_DIRECTORY") == libc.getenv(b"NORVANE_DATA_DIR") == target.encode())
    print(d.data_refresh_pending())
""")


def test_data_dir_functions(tmp_path, monkeypatch):
    monkeypatch.setenv("NORVANE_ASSET_DIRECTORY", "relative/dir")
    assert data.get_data_dir() == "relative/dir"
    # Moving the data directory changes the process environment: done in a child process.
    assert run_child(SET_DIR_CHILD.replace("{base!r}", repr(str(tmp_path))), os.environ).split() == [
        "True",
        "True",
        "True",
        "True",
        "False",
    ]


@pytest.mark.parametrize("name", ["", "cut\0short"])
def test_set_data_dir_refuses_a_path_the_environment_cannot_hold(name, tmp_path, monkeypatch):
    # The variables are C strings: a NUL would cut the directory short, and "" would mean the
    # current directory. Both are refused before anything is created or set.
    monkeypatch.setenv("NORVANE_ASSET_DIRECTORY", str(tmp_path))
    path = str(tmp_path / name) if name else name
    expected = (
        "data directory must not be empty"
        if not name
        else 'data directory "' + str(tmp_path) + '/cut\\0short" contains a NUL character'
    )
    with pytest.raises(ValueError) as error:
        data.set_data_dir(path)
    assert str(error.value) == "I/O error while managing data files: " + expected
    assert data.get_data_dir() == str(tmp_path) and os.listdir(tmp_path) == []


LOAD_CHILD = textwrap.dedent("""
    import sys, norvane
    d = norvane._norvane.data
    try:
        d.load_data_files()
        print("ok")
    except ValueError as e:
        print(e)
""")


def run_child(code, env):
    out = subprocess.run(
        [sys.executable, "-c", code],
        env=dict(env, PYTHONPATH=os.pathsep.join(sys.path)),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_load_data_files_first_error_in_table_order_and_selection(datadir, server):
    out = run_child(LOAD_CHILD, os.environ)
    assert out.startswith("Required data file finals.1980 is not available at ")
    requested = {p.rsplit("/", 1)[-1] for p, _ in server.requests}
    assert requested == set(MANAGED[:6])  # the optional inputs are not even attempted


def test_load_data_files_with_every_file_served(datadir, server):
    for name in MANAGED:
        server.serve(name, Reply(200, sample(name)))
    assert run_child(LOAD_CHILD, os.environ) == "ok"
    assert sorted(p.name for p in datadir.iterdir() if not p.name.startswith(".")) == sorted(MANAGED[:6])
    assert run_child(LOAD_CHILD.replace("load_data_files()", "load_data_files(force_update=True)"), os.environ) == "ok"
    assert {p.rsplit("/", 1)[-1] for p, _ in server.requests} == set(MANAGED)


def test_load_data_files_with_unreachable_server_and_stale_copies(datadir, server, monkeypatch):
    for name in MANAGED[:6]:
        shutil.copy(SAMPLE / name, datadir / name)
        make_stale(datadir / name, 40)
    monkeypatch.setenv("NORVANE_DATA_URL_BASE", "http://127.0.0.1:9/v1")
    assert run_child(LOAD_CHILD, os.environ) == "ok"
    assert run_child(LOAD_CHILD.replace("load_data_files()", "load_data_files(force_update=True)"), os.environ) == "ok"


LOGGING_CHILD = textwrap.dedent("""
    import logging, sys, norvane
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s", stream=sys.stdout)
    d = norvane._norvane.data
    blocking = norvane._norvane.enums.DataRefreshMode.Blocking
    try:
        {call}
        print("ok")
    except ValueError as e:
        print("ValueError", e)
""")


def prepare_required(directory, broken=None):
    for name in MANAGED[:6]:
        shutil.copy(SAMPLE / name, directory / name)
    if broken == "sun.441":
        (directory / "sun.441").write_text("no table here\n")
    elif broken == "finals.1980":
        (directory / "finals.1980").unlink()
        (directory / "finals.1980").mkdir()


@pytest.mark.parametrize(
    "broken, call, expected",
    [
        (
            None,
            "d.load_data_files(force_update=True, refresh_mode=blocking)",
            [
                "INFO loading data files (force_update=true, refresh_mode=Blocking, dir={dir})",
                "WARNING optional download failed: SOLFSMY.TXT: Required data file SOLFSMY.TXT is not available at "
                "{dir}/SOLFSMY.TXT. Configure NORVANE_ASSET_DIRECTORY or URL env vars and retry.",
                "WARNING optional download failed: DTCFILE.TXT: ",
                "INFO data files ready in ",
                "ok",
            ],
        ),
        (
            "sun.441",
            "d.load_data_files()",
            [
                "INFO loading data files (force_update=false, refresh_mode=Background, dir={dir})",
                "ValueError Failed to preload ephemeris data into memory: sun.441 at {dir}/sun.441: Ephemeris file "
                "missing $$SOE/$$EOE section",
            ],
        ),
        ("finals.1980", "d.load_data_files()", ["ValueError Failed to preload eop data into memory: "]),
        (
            None,
            "d.load_data_files(); d.ensure_data_file('finals.2000', force_update=True); print(d.data_refresh_pending())",
            [
                "WARNING data file finals.2000 refreshed on disk; restart the process to load the updated copy",
                "True",
                "ok",
            ],
        ),
    ],
)
def test_load_data_files_reports_its_steps(datadir, server, broken, call, expected):
    prepare_required(datadir, broken)
    for name in MANAGED[:6]:
        server.serve(name, Reply(200, sample(name).replace(b"0.086421", b"0.086422")))
    lines = run_child(LOGGING_CHILD.replace("{call}", call), os.environ).splitlines()
    for want in expected:
        want = want.format(dir=datadir)
        assert any(line.startswith(want) for line in lines), (want, lines)


PENDING_CHILD = textwrap.dedent("""
    import os, sys, time, norvane
    d = norvane._norvane.data
    print(d.data_refresh_pending())
    d.load_data_files()
    print(d.data_refresh_pending())
    later = time.time() + 5
    os.utime(os.path.join(d.get_data_dir(), "moon.441"), (later, later))
    print(d.data_refresh_pending())
""")


def test_sample_directory_loads_every_table_and_reports_newer_files(tmp_path, monkeypatch):
    directory = tmp_path / "sample"
    directory.mkdir()
    for name in MANAGED:
        shutil.copy(SAMPLE / name, directory / name)
    env = {k: v for k, v in os.environ.items() if k not in URL_VARS + PROXY_VARS}
    env.update(NORVANE_ASSET_DIRECTORY=str(directory), NORVANE_DATA_URL_BASE="http://127.0.0.1:9/v1")
    assert run_child(PENDING_CHILD, env).split() == ["False", "False", "True"]


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command to make a certificate")
def test_untrusted_certificate_pauses_at_once_and_refused_connection_does_not(datadir, server, monkeypatch, tmp_path):
    import ssl

    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "rsa:2048",
            "-nodes",
            "-keyout",
            str(key),
            "-out",
            str(cert),
            "-days",
            "1",
            "-subj",
            "/CN=127.0.0.1",
        ],
        check=True,
        capture_output=True,
    )
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.httpd.socket = context.wrap_socket(server.httpd.socket, server_side=True)
    monkeypatch.setenv("NORVANE_DATA_URL_BASE", f"https://127.0.0.1:{server.port}/v1")
    with pytest.raises(ValueError):
        data.ensure_data_file("finals.1980")
    state = read_state(datadir, "finals.1980")
    assert state["failures"] == 1 and "certificate" in state["paused"].lower()
    assert server.requests == []

    monkeypatch.setenv("NORVANE_DATA_URL_BASE", "http://127.0.0.1:9/v1")
    with pytest.raises(ValueError):
        data.ensure_data_file("finals.2000")
    state = read_state(datadir, "finals.2000")
    assert state["failures"] == 1 and state["paused"] is None


def test_records_logged_without_the_lock_arrive_before_the_call_returns(datadir, server, caplog_info):
    # A handler that lets other threads run (sleep releases the interpreter lock) keeps the
    # forwarding thread inside Python logging; the call must still return only after the record
    # has been handed over, so the caller sees it at once.
    class Slow(logging.Handler):
        def emit(self, record):
            time.sleep(0.02)

    (datadir / "finals.2000").write_bytes(sample("finals.2000"))
    slow = Slow()
    logger = logging.getLogger("norvane.data")
    logger.addHandler(slow)
    try:
        for _ in range(15):
            caplog_info.clear()
            data.ensure_data_file("finals.2000")
            assert any("using cached finals.2000" in r.getMessage() for r in caplog_info.records)
    finally:
        logger.removeHandler(slow)


TABLE_CHILD = textwrap.dedent("""
    import norvane
    from norvane.time import ModifiedJulianDate
    from norvane.enums import TimeSystem
    try:
        ModifiedJulianDate(58640, 0, TimeSystem.UTC).to_system(TimeSystem.UT1)
        print("ok")
    except Exception as e:
        print(type(e).__name__, e)
""")


def test_table_loaders_never_download_and_a_seeded_directory_loads_offline(datadir, server):
    # A lazily loaded table reads the directory only: a missing file fails that call, unrequested.
    for name in MANAGED:
        server.serve(name, Reply(200, sample(name)))
    out = run_child(TABLE_CHILD, os.environ)
    assert "finals" in out and "not available" in out, out
    assert server.requests == []
    # Seeded by hand from local copies (stale by age) with refreshing off: everything loads, nothing is sent.
    for name in MANAGED[:6]:
        shutil.copy(SAMPLE / name, datadir / name)
        make_stale(datadir / name, age_days=40)
    env = dict(os.environ, NORVANE_DATA_AUTO_UPDATE="0")
    assert run_child(LOAD_CHILD, env) == "ok"
    assert run_child(TABLE_CHILD, env) == "ok"
    assert server.requests == []
