"""Ctrl-C tests: a fresh interpreter runs a long call and sends itself SIGINT while it runs.

The parent side is `interrupt_child(code)`: it runs `code` through `support.processes.run_python`
(which puts Python's default SIGINT handler back before anything else, so the test holds under
nohup and in background jobs, where SIGINT arrives ignored) with this folder importable. The
child side is `interrupted(call, delay)`: `code` imports it from `support.interrupts` and prints
what the test checks.

A call answers within a tenth of a second or so on an idle machine; the tests allow two seconds,
since the suite's other workers can keep a child off the processors for much of that. On a machine
loaded beyond its processors the latency is reported as an idle machine would see it: divided by
`load_factor()`, the share of a processor the child could count on."""

import os
import signal
import textwrap
import threading
import time

from support.paths import TESTS
from support.processes import load_factor, run_python


def interrupt_child(code, env=None, timeout=120):
    """Runs `code` (dedented) in a fresh interpreter whose SIGINT handler is Python's default,
    with tests/ on its path so that it can `from support.interrupts import interrupted`; returns
    the finished process (stdout, stderr). A child that fails or outlives `timeout` fails the
    test."""
    path = f"import sys as _sys\n_sys.path.insert(0, {TESTS!r})\n"
    return run_python(path + textwrap.dedent(code), env=env, timeout=timeout)


def interrupted(call, delay, attempts=5):
    """Runs `call()` and sends this process SIGINT `delay` seconds after it started. Returns the
    seconds from the signal to the KeyboardInterrupt that ended the call (over `load_factor()`
    when the machine is loaded beyond its processors), or None when the call
    returned first (then the signal is either never sent or absorbed here, so that it cannot
    surface later in the caller's checks). Runs in the child, on the main thread.

    The sending thread is started and running before the clock starts, and it counts `delay` from
    the moment the call is entered: on a loaded machine starting a thread can take longer than a
    short delay, and a signal sent while `Thread.start()` still waits would surface here, before
    the call, and say nothing about the call. A signal that still lands before the call begins
    (the main thread kept off the processors between the two) is told apart from one the call
    ignored: the call is tried again, up to `attempts` times."""
    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        raise RuntimeError("SIGINT is not Python's default handler in this interpreter")
    for _ in range(attempts):
        outcome = _interrupt_once(call, delay)
        if outcome is not _EARLY:
            return outcome
        time.sleep(0.1)
    raise RuntimeError(f"SIGINT landed before the call began in each of {attempts} attempts")


_EARLY = object()


def _interrupt_once(call, delay):
    """One run of `interrupted`: the latency, None when the call returned first, or `_EARLY` when
    the signal landed before the call was entered."""
    go = threading.Event()
    cancel = threading.Event()
    sent = []
    entered = []
    returned = []

    def send():
        go.wait()
        if not cancel.wait(delay):
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()  # nothing is sent before `go`, so this wait cannot be interrupted
    try:
        try:
            go.set()
            entered.append(True)
            call()
            returned.append(True)
        finally:
            cancel.set()
            sender.join()
    except KeyboardInterrupt:
        if not sent:
            raise
        if not entered:
            return _EARLY
        if not returned:
            return (time.perf_counter() - sent[0]) / load_factor()
    if sent:
        # Sent as the call returned: take the KeyboardInterrupt here rather than in the caller.
        _absorb_pending()
    return None


def _absorb_pending():
    """Waits long enough for a signal already sent to be delivered, and takes it."""
    try:
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            time.sleep(0.01)
    except KeyboardInterrupt:
        pass


def interrupted_inside(call, delays, retries=4):
    """`interrupted(call, delay)` for each delay in turn until the signal lands inside the call:
    for a signal timed from an earlier run, which a machine whose load fell meanwhile can outpace
    (or whose timed run was the slow one, with tables loading or other work on the processors).
    After the listed delays, the last is halved up to `retries` times. Returns the latency, or
    None when the call outran every delay."""
    delays = list(delays)
    delays += [delays[-1] / 2 ** (k + 1) for k in range(retries)]
    for delay in delays:
        latency = interrupted(call, delay)
        if latency is not None:
            return latency
    return None
