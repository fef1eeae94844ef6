"""The binding layer through a test-only module: conversions, argument texts, borrowing, classes,
error mapping, the parallel loops and the log bridge."""

import inspect
import os
import re
import sys
import threading
import time
import weakref

import numpy as np
import pytest

from support.interrupts import interrupt_child
from support.processes import run_python
from support.sgp4_cases import ISS_2008


@pytest.fixture(scope="module")
def t(testing_module):
    return testing_module


def test_constructor_signature_and_class_shape(t):
    assert str(inspect.signature(t.Probe)) == "(x, n=0)"
    assert t.Probe.__doc__ == "A record for exercising the binding layer."
    assert t.Probe.__module__ == "norvane.testing"
    assert t.Probe.take.__text_signature__ == "($self, f, i, small, b, s, opt=None, seq=...)"
    assert str(inspect.signature(t.Probe.take)) == "(self, /, f, i, small, b, s, opt=None, seq=Ellipsis)"
    assert str(inspect.signature(t.Probe.total)) == "(values)"
    p = t.Probe(1.5)
    with pytest.raises(AttributeError):
        p.other = 1
    with pytest.raises(TypeError):
        weakref.ref(p)
    with pytest.raises(TypeError):
        type("Sub", (t.Probe,), {})
    with pytest.raises(TypeError, match=r"^cannot create 'norvane.testing.Opaque' instances$"):
        t.Opaque()
    assert isinstance(t.Probe.ORIGIN, t.Probe) and t.Probe.ORIGIN == t.Probe(0.0)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda t: t.Probe(), "Probe.__new__() missing 1 required positional argument: 'x'"),
        (lambda t: t.Probe(1.0, 2, 3), "Probe.__new__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda t: t.Probe(1.0, x=2.0), "Probe.__new__() got multiple values for argument 'x'"),
        (lambda t: t.Probe(1.0, m=2), "Probe.__new__() got an unexpected keyword argument 'm'"),
        (
            lambda t: t.Probe(1.0).take(1.0),
            "Probe.take() missing 4 required positional arguments: 'i', 'small', 'b', and 's'",
        ),
        (lambda t: t.Probe(1.0).take(1.0, 2, 3), "Probe.take() missing 2 required positional arguments: 'b' and 's'"),
        (lambda t: t.Probe(1.0).read(1), None),
        (lambda t: t.Probe("a"), "argument 'x': must be real number, not str"),
        (lambda t: t.Probe(1.0, 2.5), "argument 'n': 'float' object cannot be interpreted as an integer"),
        (lambda t: t.Probe(1.0).take(1.0, 2, 3, 1, "s"), "argument 'b': 'int' object cannot be cast as 'bool'"),
        (lambda t: t.Probe(1.0).take(1.0, 2, 3, True, b"s"), "argument 's': 'bytes' object cannot be cast as 'str'"),
        (lambda t: t.Probe.total([t.Probe(1.0), 2]), "argument 'values': 'int' object cannot be cast as 'Probe'"),
        (lambda t: t.Probe.total("ab"), "argument 'values': a 'str' cannot be taken as a list"),
        (lambda t: t.Probe.total({1, 2}), "argument 'values': 'set' object cannot be cast as 'Sequence'"),
        (lambda t: t.Probe.total(x for x in []), "argument 'values': 'generator' object cannot be cast as 'Sequence'"),
    ],
)
def test_argument_errors_name_the_argument(t, call, text):
    with pytest.raises(TypeError) as info:
        call(t)
    if text is not None:
        assert str(info.value).startswith(text), str(info.value)
        if text.startswith("argument"):
            assert isinstance(info.value.__cause__, TypeError)


def test_plain_conversions(t):
    p = t.Probe(1.0)
    assert p.take(2, True, 255, np.bool_(True), "x", None) == (2.0, 1, 255, True, "x", None, 0.0)
    assert p.take(1.5, -7, 0, False, "é", 3, (1.0, 2.5)) == (1.5, -7, 0, False, "é", 3.0, 3.5)
    assert p.take(0.0, 0, 0, False, "", seq=range(4)) == (0.0, 0, 0, False, "", None, 6.0)
    assert p.take(0.0, 0, 0, False, "", seq=b"\x01\x02") == (0.0, 0, 0, False, "", None, 3.0)
    assert p.take(0.0, 0, 0, False, "", seq=np.array([1.0, 2.0]))[-1] == 3.0
    for small in (256, -1):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            p.take(0.0, 0, small, False, "")
    with pytest.raises(OverflowError) as info:
        p.take(0.0, 0, 2**64, False, "")
    assert "out of range integral" not in str(info.value)
    with pytest.raises(OverflowError):
        p.take(0.0, 2**64, 0, False, "")
    with pytest.raises(UnicodeEncodeError):
        p.take(0.0, 0, 0, False, "\ud800")


def test_errors_and_faults_map_to_exceptions(t):
    with pytest.raises(ValueError, match="^x must be finite; got NaN$"):
        t.Probe(float("nan"))
    with pytest.raises(RuntimeError, match="^probe failed$"):
        t.Probe(1.0).fail(True)
    assert t.Probe(1.0).fail(False) is None
    # The general native error: its case, not the binding, names the exception.
    with pytest.raises(ValueError, match="^refused$"):
        t.typed_error(False, "refused")
    with pytest.raises(RuntimeError, match="^did not converge$") as info:
        t.typed_error(True, "did not converge")
    assert type(info.value) is RuntimeError
    with pytest.raises(BaseException) as info:
        t.Probe(1.0).explode()
    assert type(info.value).__name__ == "PanicException" and str(info.value) == "boom"


@pytest.mark.parametrize(
    ("name", "exception", "text"),
    [
        # Failures of the work: a corrector that did not converge, a stopped run, the probe.
        ("ascent_stalled", RuntimeError, "shooting corrector did not converge in 12 iterations (residual norm 3.5)"),
        ("coverage_stopped", RuntimeError, "interrupted"),
        ("probe", RuntimeError, "probe failed"),
        # Refused requests as their callers are documented to see them: a decay outside the
        # propagators' own state queries, and every Lambert failure.
        ("propagation_decayed", ValueError, "produced a decayed state with radius below one Earth radius"),
        ("lambert_stalled", ValueError, "Lambert solver failed to converge"),
    ],
)
def test_typed_errors_keep_their_case_when_passed_on(t, name, exception, text):
    for wrapped in (False, True):
        with pytest.raises(exception) as info:
            t.typed_error_passed_on(name, wrapped)
        assert type(info.value) is exception
        assert str(info.value).startswith(text)


def test_properties(t):
    p = t.Probe(1.0, 4)
    p.x = 2.5
    assert p.x == 2.5 and p.n == 4
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del p.x
    with pytest.raises(AttributeError):
        p.n = 3
    assert p.x is not None and p.x == 2.5


@pytest.mark.parametrize(
    "make, attribute, name",
    [
        (lambda t: t.Probe(1.0), "x", "value"),  # a lambda setter
        (lambda t: t.Vec(1.0, 2.0, 3.0), "x", "value"),  # a field setter
        (lambda t: t.Vec(1.0, 2.0, 3.0), "y", "y"),  # one that names its value after itself
    ],
)
def test_setter_conversion_errors_name_the_value(t, make, attribute, name):
    obj = make(t)
    before = getattr(obj, attribute)
    with pytest.raises(TypeError, match=f"^argument '{name}': must be real number, not str$") as info:
        setattr(obj, attribute, "a")
    assert isinstance(info.value.__cause__, TypeError)
    # Only TypeErrors are named: other kinds of conversion failure pass as they are.
    with pytest.raises(OverflowError, match="^int too large to convert to float$"):
        setattr(obj, attribute, 10**400)
    assert getattr(obj, attribute) == before


def test_equality_family_and_field_hash(t):
    a, b = t.Probe(1.0, 2), t.Probe(1.0, 2)
    assert a == b and not (a != b) and a != t.Probe(1.0, 3)
    assert (a == 1) is False and (a != 1) is True
    with pytest.raises(TypeError):
        a < b
    assert hash(a) == hash(b)
    assert hash(t.Probe(-0.0)) == hash(t.Probe(0.0))
    assert repr(a) == "Probe(x=1, n=2)"


def test_refcounts_do_not_leak(t):
    p = t.Probe(1.0)
    values = [t.Probe(float(i)) for i in range(10)]
    third = values[3]
    before_p, before_v = sys.getrefcount(p), sys.getrefcount(third)
    for _ in range(1000):
        p.read()
        t.Probe.total(values)
        p.x
    assert sys.getrefcount(p) == before_p and sys.getrefcount(third) == before_v


def test_getter_bound_with_release_gil_lets_other_threads_run(t):
    # The getter waits for an answer that only another Python thread can give: with the lock
    # held it would wait in vain and read False after its two seconds.
    p = t.Probe(1.0)

    def answer():
        deadline = time.monotonic() + 5.0
        while not t.probe_waiting() and time.monotonic() < deadline:
            time.sleep(0.001)
        t.answer_probe()

    helper = threading.Thread(target=answer)
    helper.start()
    try:
        assert p.answered_while_reading is True
    finally:
        helper.join()
    assert t.Probe.answered_while_reading.__doc__ == "Waits, with the interpreter lock released, for answer_probe()."


def test_borrowing_fails_fast_instead_of_waiting(t):
    p = t.Probe(1.0, 9)
    started = threading.Event()
    result = {}

    def hold():
        started.set()
        result["n"] = p.hold(1.0)

    worker = threading.Thread(target=hold)
    worker.start()
    started.wait()
    import time

    time.sleep(0.1)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.read()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.hold(0.0)
    # Copies, comparisons and hashes take no borrow but must not read a value being changed.
    for read in (lambda: t.Probe.total([p]), lambda: p == t.Probe(1.0), lambda: hash(p)):
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            read()
    worker.join()
    assert result["n"] == 9 and p.read() == 1.0


def test_optional_borrowed_instances(t):
    p, q = t.Probe(1.0), t.Probe(2.5, 7)
    assert t.Probe.peer.__text_signature__ == "($self, other=None)"
    assert p.peer() is None and p.peer(None) is None
    assert p.peer(q) == 2.5 and p.peer(other=q) == 2.5 and p.peer(p) == 1.0
    with pytest.raises(TypeError, match="^argument 'other'"):
        p.peer(2.5)
    assert p.bump(q) and q.n == 8
    assert not p.bump(None) and q.n == 8
    # The argument's exclusive borrow (taken with the arguments, before self's) refuses self's.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.bump(p)
    assert p.n == 0 and p.read() == 1.0


def test_dict_records(t):
    assert t.read_dict({"value": -1, "maybe": None}) == (-1.0, None, None)
    assert t.read_dict({"value": 2.5, "maybe": 3, "name": "x"}) == (2.5, 3.0, "x")
    with pytest.raises(KeyError) as info:
        t.read_dict({"maybe": 1.0})
    assert info.value.args == ("value",)


def test_count_map_keys_ascend(t):
    assert list(t.counts().items()) == [("GEO", 1), ("LEO", 3), ("MEO", 2)]


@pytest.mark.parametrize(
    "value, display, debug, fixed",
    [
        (0.0, "0", "0.0", "0.000"),
        (3.0, "3", "3.0", "3.000"),
        (0.1, "0.1", "0.1", "0.100"),
        (-1e21, "-1000000000000000000000", "-1e21", "-1000000000000000000000.000"),
        (1.5e-5, "0.000015", "1.5e-5", "0.000"),
        (2.3456, "2.3456", "2.3456", "2.346"),
        (float("nan"), "NaN", "NaN", "NaN"),
        (float("-inf"), "-inf", "-inf", "-inf"),
        (1e16, "10000000000000000", "1e16", "10000000000000000.000"),
        # "{}" keeps the shortest round-trip digits even where they run past the last exact digit;
        # "{:.3}" rounds the exact binary value (ties to even).
        (1e23, "100000000000000000000000", "1e23", "99999999999999991611392.000"),
        (1.2345678901234567e20, "123456789012345670000", "1.2345678901234567e20", "123456789012345667584.000"),
        (9999999999999998.0, "9999999999999998", "9999999999999998.0", "9999999999999998.000"),
        (-0.0, "-0", "-0.0", "-0.000"),
        (1e-4, "0.0001", "0.0001", "0.000"),
        (0.0625, "0.0625", "0.0625", "0.062"),
        (-2.5e-300, "-0." + "0" * 299 + "25", "-2.5e-300", "-0.000"),
    ],
)
def test_number_texts(t, value, display, debug, fixed):
    assert t.display(value) == (display, debug, fixed)


def test_parallel_map_and_first_error_in_input_order(t):
    assert t.squares(1000) == [i * i for i in range(1000)]
    assert t.squares(0) == []
    assert t.first_error(100, []) == list(range(100))
    with pytest.raises(ValueError, match="^failed at 7$"):
        t.first_error(1000, [900, 7, 500])


def test_native_records_reach_logging_from_this_thread_and_from_workers():
    out = run_python("""
        import logging, _norvane_testing as t
        records = []
        class Keep(logging.Handler):
            def emit(self, record): records.append((record.name, record.levelname, record.getMessage()))
        logging.getLogger().addHandler(Keep()); logging.getLogger().setLevel(logging.DEBUG)
        t.emit(2, "norvane::data::download_lock", "held")
        t.emit(4, "norvane::data", "debug is off at the default level")
        print(records)
        records.clear()
        t.emit_from_workers(50, "norvane::gpu")
        print(len(records), {r[0] for r in records}, {r[1] for r in records})
        records.clear()
        t.emit_from_workers_holding_lock(50, "norvane::gpu")   # must not deadlock
        t.emit(1, "norvane::x", "flush")
        print(len(records))
    """).stdout.splitlines()
    assert out[0] == "[('norvane.data.download_lock', 'WARNING', 'held')]"
    assert out[1] == "50 {'norvane.gpu'} {'WARNING'}"
    assert out[2] == "51"


def test_records_handed_over_by_another_thread_keep_their_order():
    """The forwarding thread's record is held up in Python logging before its handler (a filter
    sleeps), with the interpreter lock free: the thread that takes the lock back when the native
    call ends must not hand the later records over first. One worker logs in index order."""
    out = run_python("""
        import logging, threading, time, _norvane_testing as t
        t.sgp4_batch_build_pool(1)
        records, held = [], []
        class Keep(logging.Handler):
            def emit(self, record): records.append(int(record.getMessage().split()[1]))
        class HoldFirstHandover(logging.Filter):
            def filter(self, record):
                if threading.current_thread() is not threading.main_thread() and not held:
                    held.append(int(record.getMessage().split()[1]))
                    time.sleep(0.2)
                return True
        logging.getLogger().addHandler(Keep()); logging.getLogger().setLevel(logging.DEBUG)
        logging.getLogger("norvane.order").addFilter(HoldFirstHandover())
        # Whether the forwarding thread wakes while the workers still log depends on the
        # scheduler: a longer native call and more attempts make it all but certain on an idle
        # fast machine and on a loaded one.
        for attempt in range(200):
            records.clear()
            t.emit_from_workers(20000, "norvane::order")
            if held:
                break
        print(len(records), bool(held), sum(1 for i in records[:records.index(held[0])] if i > held[0]))
    """).stdout.split()
    assert out == ["20000", "True", "0"]


def test_level_gates_records_and_finalizing_silences_the_bridge():
    out = run_python("""
        import logging, _norvane_testing as t
        records = []
        class Keep(logging.Handler):
            def emit(self, record): records.append(record.getMessage())
        logging.getLogger().addHandler(Keep()); logging.getLogger().setLevel(1)
        t.set_level(5); t.emit(5, "norvane::a", "trace on")
        t.set_level(0); t.emit(1, "norvane::a", "off")
        t.set_level(5); t.mark_finalizing(); t.emit(1, "norvane::a", "after")
        t.emit_from_workers(10, "norvane::a")
        print(records)
    """).stdout.strip()
    assert out == "['trace on']"


def test_an_interrupt_raised_in_a_log_handler_reaches_the_caller_and_a_failing_handler_does_not():
    """Forwarding a record runs Python logging, where Ctrl-C's handler may run and raise: that
    KeyboardInterrupt ends the call that logged (its result dropped), once, while a handler's
    own Exception never fails the native call."""
    out = run_python("""
        import logging, _norvane_testing as t
        class Raising(logging.Handler):
            def emit(self, record):
                if record.name == "norvane.stop":
                    raise KeyboardInterrupt
                if record.name == "norvane.broken":
                    raise RuntimeError("a broken handler")
        logging.getLogger().addHandler(Raising()); logging.getLogger().setLevel(logging.INFO)
        def outcome(call):
            try:
                call()
                return "returned"
            except KeyboardInterrupt:
                return "interrupted"
        print(outcome(lambda: t.emit(3, "norvane::broken", "x")), outcome(lambda: t.emit(3, "norvane::stop", "x")),
              outcome(lambda: t.emit(3, "norvane::fine", "x")), outcome(lambda: t.squares(10)))
    """).stdout.split()
    assert out == ["returned", "interrupted", "returned", "returned"]


def test_ctrl_c_does_not_wait_for_a_slow_log_handler_to_take_the_queued_records(tmp_path):
    """Reading a catalogue whose 300 sets each carry a wrong checksum logs a warning per set from
    the pool, off the interpreter lock; a handler that ships each record somewhere slow (0.2 s a
    record) holds them in the queue long after the reading ended. Ctrl-C then waited until the
    queue had drained (5 s and more); now the records still queued are dropped and the
    KeyboardInterrupt comes at once."""
    line1, line2 = ISS_2008
    wrong = line1[:-1] + str((int(line1[-1]) + 1) % 10)
    path = tmp_path / "wrong.tle"
    path.write_text("".join(f"{wrong}\n{line2}\n" for _ in range(300)))
    out = interrupt_child(f"""
        import logging, time
        from support.interrupts import interrupted
        from norvane.catalogs import TLECatalog
        class Slow(logging.Handler):
            def emit(self, record):
                time.sleep(0.2)
        logging.getLogger().addHandler(Slow()); logging.getLogger().setLevel(logging.DEBUG)
        print(interrupted(lambda: TLECatalog.from_tle_file({str(path)!r}), 0.5))
        # The bridge goes on forwarding afterwards.
        seen = []
        class Keep(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())
        logging.getLogger().handlers[:] = [Keep()]
        TLECatalog.from_tle_file({str(path)!r})
        print(sum("checksum" in text for text in seen), seen[-1])
    """).stdout.splitlines()
    assert out[0] != "None" and float(out[0]) < 1.0, out
    assert out[1] == f"300 Loaded 1 TLEs from {path}", out


def test_hash_of_minus_one_is_given_as_minus_two(t):
    assert hash(t.make_opaque(-1)) == -2
    assert hash(t.make_opaque(-2)) == -2 and hash(t.make_opaque(5)) == 5


def test_field_hash_is_siphash13_with_zero_keys():
    # CPython hashes bytes with SipHash-1-3 and, under PYTHONHASHSEED=0, with zero keys: an
    # independent reference for the record hash over the fields' little-endian bytes.
    out = run_python(
        """
        import struct, sys, _norvane_testing as t
        print(sys.hash_info.algorithm)
        cases = [(1.0, 2), (0.0, 0), (-3.5, -7), (1e300, 2**62), (-1e-300, -1)]
        print(all(hash(t.Probe(x, n)) == hash(struct.pack("<dq", x, n)) for x, n in cases))
    """,
        env={"PYTHONHASHSEED": "0"},
    ).stdout.split()
    if out[0] != "siphash13":
        pytest.skip("this interpreter does not hash bytes with SipHash-1-3")
    assert out[1] == "True"


def test_failing_class_attribute_chains_errors_and_is_retried():
    out = run_python("""
        import sys, _norvane_testing as t
        for _ in range(2):
            try:
                t.faulty_type()
            except RuntimeError as e:
                print(repr(e), repr(e.__cause__), repr(e.__cause__.__cause__))
        seen = []
        sys.unraisablehook = lambda u: seen.append(repr(u.exc_value))
        try:
            t.make_faulty()
        except BaseException as e:
            print(type(e).__name__, str(e), seen)
        print(t.repair_faulty())
        T = t.faulty_type()
        print(T.__name__, T.SETTING, t.faulty_type() is T, type(t.make_faulty()) is T)
    """).stdout.splitlines()
    chain = (
        "RuntimeError('An error occurred while initializing class Faulty') "
        "RuntimeError('An error occurred while initializing `Faulty.SETTING`') ValueError('attribute refused')"
    )
    assert out[:2] == [chain, chain]
    assert out[2] == (
        "PanicException failed to create type object for `Faulty` "
        "[\"RuntimeError('An error occurred while initializing class Faulty')\"]"
    )
    assert out[3:] == ["3", "Faulty 7 True True"]


def test_registration_keeps_all_in_order(t):
    import types

    module = types.ModuleType("m")
    t.register_item(module, "b", 2)
    t.register_item(module, "a", 1)
    assert module.__all__ == ["b", "a"] and (module.a, module.b) == (1, 2)
    module.__all__ = ("x",)
    with pytest.raises(TypeError, match="^'tuple' object cannot be cast as "):
        t.register_item(module, "c", 3)
    assert not hasattr(module, "c")


def test_item_access_also_fills_the_sequence_slot():
    # A class with __getitem__ passes the interpreter's sequence test and answers the C-level
    # sequence item access through its own item access.
    import ctypes

    from norvane.elements import CartesianVector

    api = ctypes.pythonapi
    api.PySequence_Check.argtypes = [ctypes.py_object]
    api.PySequence_GetItem.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    api.PySequence_GetItem.restype = ctypes.py_object
    vector = CartesianVector(1.0, 2.0, 3.0)
    assert api.PySequence_Check(vector) == 1 and api.PySequence_GetItem(vector, 1) == 2.0
    with pytest.raises(IndexError):
        api.PySequence_GetItem(vector, 3)
    assert api.PySequence_Check(CartesianVector) == 0


def test_pointer_forms_bind_members_fields_and_functions(t):
    v = t.Vec(3.0, 4.0, 0.0)
    assert (v.x, v.norm) == (3.0, 5.0)
    v.x = 6.0
    assert v.x == 6.0 and v.scaled(0.5).x == 3.0
    assert v.shift(1.0) is None and v.x == 7.0
    assert str(v) == repr(v) == v.text() == "Vec(7, 4, 0)"
    assert t.Vec.unit_x().x == 1.0
    assert t.Vec.scaled.__text_signature__ == "($self, factor)"
    assert t.rotate.__text_signature__ == "(m, v)"
    with pytest.raises(AttributeError):
        v.norm = 1.0
    with pytest.raises(TypeError, match=r"^Vec.scaled\(\) missing 1 required positional argument: 'factor'$"):
        v.scaled()
    with pytest.raises(TypeError, match="^argument 'by': must be real number, not str$"):
        v.shift("a")


def test_alias_reads_and_assigns_through_its_property(t):
    v = t.Vec(1.0, 2.0, 3.0)
    assert v.first == 1.0
    v.first = 5.0
    assert v.x == 5.0 and v.first == 5.0
    assert t.Vec.first.__doc__ == "The same value as x, read and assigned through x's accessors."
    assert t.Vec.x.__doc__ == "x"
    with pytest.raises(TypeError, match="^argument 'value': must be real number, not str$"):
        v.first = "a"


def test_protocol_helpers(t):
    a, b = t.Vec(1.0, 2.0, 3.0), t.Vec(0.5, 0.5, 0.5)
    assert list(a + b) == [1.5, 2.5, 3.5] and list(a - b) == [0.5, 1.5, 2.5] and list(-a) == [-1.0, -2.0, -3.0]
    assert list(a - 7) == [1.0, 2.0, 3.0]  # a plain operand that converts picks its form
    for foreign in (lambda: a + 1, lambda: 1 + a, lambda: "x" - a, lambda: a - "x"):
        with pytest.raises(TypeError, match="unsupported operand type"):
            foreign()
    assert len(a) == 3 and (a[0], a[-1], a[-3]) == (1.0, 3.0, 1.0) and tuple(a) == (1.0, 2.0, 3.0)
    assert 2.0 in a and 5 not in a
    for index in (3, -4):
        with pytest.raises(IndexError, match="^index out of range$"):
            a[index]
    with pytest.raises(TypeError, match="^argument 'index': ") as info:
        a["0"]
    assert isinstance(info.value.__cause__, TypeError)
    with pytest.raises(OverflowError):
        a[2**70]
    with pytest.raises(TypeError, match="^argument 'value': "):
        "x" in a


def test_item_assignment_and_deletion_helpers(t):
    bag = t.Bag()
    bag["a"] = 1.5
    bag["b"] = 2
    bag["a"] = 3.0  # replaces
    assert (len(bag), bag["a"], bag["b"]) == (2, 3.0, 2.0)
    del bag["a"]
    assert len(bag) == 1
    with pytest.raises(KeyError) as missing:
        del bag["a"]
    assert missing.value.args == ("a",)
    with pytest.raises(TypeError, match="^argument 'name': "):
        bag[1] = 1.0
    with pytest.raises(TypeError, match="^argument 'number': must be real number, not str$"):
        bag["c"] = "x"
    with pytest.raises(TypeError, match="^argument 'name': "):
        del bag[None]
    assert len(bag) == 1
    # Only the half a class binds is there; the other refuses as the interpreter does.
    v = t.Vec(1.0, 2.0, 3.0)
    v[2] = 9.0
    assert tuple(v) == (1.0, 2.0, 9.0)
    with pytest.raises(IndexError, match="^index out of range$"):
        v[3] = 0.0
    with pytest.raises(TypeError, match="^'Vec' object doesn't support item deletion$"):
        del v[0]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (
            lambda t: t.rotate(((1, 0, 0),) * 3, [1, 2, 3]),
            TypeError,
            "argument 'v': 'list' object cannot be cast as 'tuple'",
        ),
        (
            lambda t: t.rotate(((1, 0, 0),) * 3, (1, 2)),
            TypeError,
            "argument 'v': expected tuple of length 3, but got tuple of length 2",
        ),
        (
            lambda t: t.rotate(((1, 0, 0),) * 2, (1, 2, 3)),
            TypeError,
            "argument 'm': expected tuple of length 3, but got tuple of length 2",
        ),
        (
            lambda t: t.rotate(((1, 0, 0), (0, 1), (0, 0, 1)), (1, 2, 3)),
            TypeError,
            "argument 'm': expected tuple of length 3, but got tuple of length 2",
        ),
        (
            lambda t: t.rotate(((1, 0, 0), [0, 1, 0], (0, 0, 1)), (1, 2, 3)),
            TypeError,
            "argument 'm': 'list' object cannot be cast as 'tuple'",
        ),
        (lambda t: t.rotate(((1, 0, 0),) * 3, (1, "2", 3)), TypeError, "argument 'v': must be real number, not str"),
        (lambda t: t.swap_pair([1.0, 2.0]), TypeError, "argument 'pair': 'list' object cannot be cast as 'tuple'"),
        (
            lambda t: t.flatten([(1, 2, 3), (1, 2)]),
            TypeError,
            "argument 'vectors': expected tuple of length 3, but got tuple of length 2",
        ),
    ],
)
def test_tuple_converters_refuse_other_shapes(t, call, error, text):
    with pytest.raises(error) as info:
        call(t)
    assert str(info.value) == text


def test_tuple_converters_give_tuples(t):
    swap = ((0.0, 1.0, 0.0), (1.0, 0.0, 0.0), (0.0, 0.0, 1.0))
    assert t.rotate(swap, (1, 2, 3.5)) == (2.0, 1.0, 3.5)
    assert t.swap_pair((1, 2.5)) == (2.5, 1.0)
    assert t.flatten([(1, 2, 3), (4, 5, 6)]) == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0] and t.flatten(()) == []
    m = t.counting_matrix()
    assert type(m) is tuple and all(type(row) is tuple for row in m)
    assert m[2] == tuple(float(12 + j) for j in range(6)) and len(m) == 6


def test_tuple_converters_survive_random_shapes(t):
    import random

    rng = random.Random(7)
    atoms = [0.5, 1, True, None, "a", b"xy", [], (), float("nan"), 2**80, object()]

    def shape(depth):
        if depth == 0 or rng.random() < 0.3:
            return rng.choice(atoms)
        items = [shape(depth - 1) for _ in range(rng.choice([0, 1, 2, 3, 3, 3, 4]))]
        return tuple(items) if rng.random() < 0.8 else items

    for _ in range(2000):
        m, v = shape(3), shape(2)
        try:
            result = t.rotate(m, v)
        except (TypeError, OverflowError):
            continue
        assert len(result) == 3


def test_registration_refuses_a_callable_bound_twice(t):
    with pytest.raises(BaseException) as info:
        t.bind_twice()
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value).startswith("`second()` binds the callable already bound as `first()`")
    with pytest.raises(BaseException) as info:
        t.twice_type()
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value).startswith("`Twice.again()` binds the callable already bound as `Twice.get()`")


def test_class_blocks_take_their_place_from_the_submodule_list(t):
    assert t.__all__.index("Small") + 1 == t.__all__.index("Vec")
    assert t.__all__.index("Vec") + 1 == t.__all__.index("Bag")
    assert t.Small.__module__ == "norvane.testing"
    import types

    for fault, text in [
        ("clash", "two classes are named Clash in submodule clash"),
        ("missing", "the class list of submodule clash names Missing, which no class block defines"),
        ("twice", "the class list of submodule testing names Small twice"),
    ]:
        with pytest.raises(BaseException) as info:
            t.add_clash(types.ModuleType("clash"), fault)
        assert type(info.value).__name__ == "PanicException"
        assert str(info.value) == text


@pytest.mark.parametrize(
    "fault, text",
    [
        ("function_extra_names", "`extra_names()` names 2 parameters ('a', 'b') for a callable of 1 argument"),
        ("function_few_names", "`few_names()` names 1 parameter ('a') for a callable of 2 arguments"),
        ("function_default_type", "`default_type()`: the default of 'n' (0) does not fit its parameter's type"),
        (
            "function_required_after_default",
            "`required_after_default()`: required parameter 'b' follows a parameter with a default",
        ),
        (
            "method_extra_names",
            "`Misbound.scaled()` names 2 parameters ('factor', 'offset') for a callable of 1 argument besides self",
        ),
        ("alias_missing", "`Misaliased.first` is an alias of `xx`, which the class does not describe"),
    ],
)
def test_parameter_lists_that_do_not_fit_their_callable_stop_the_import(fault, text):
    # Lists made at run time are checked when registered; a braced list that does not fit does
    # not compile (the static checks in the test-only module).
    out = run_python(
        """
        try:
            import _norvane_testing
            print("imported")
        except BaseException as e:
            print(type(e).__name__, e)
    """,
        env={"NORVANE_TESTING_BINDING_FAULT": fault},
    ).stdout.strip()
    assert out == f"PanicException {text}"


def test_defaults_are_values_and_give_the_signature_text(t):
    assert str(inspect.signature(t.Probe)) == "(x, n=0)"
    assert t.Probe(1.0).n == 0
    with pytest.raises(TypeError, match="^argument 'n': "):
        t.Probe(1.0, None)  # a plain default refuses None like any value of the wrong type
    p = t.Probe(1.0)
    assert p.take(0.0, 0, 0, False, "", None, None)[-1] == 0.0  # arg_or_none: None gives the default too


def test_fields_and_copy_builders_bind_in_one_line(t):
    v = t.Vec(1.0, 2.0, 3.0)
    v.z = 5.0
    assert v.z == 5.0 and t.Vec.z.__doc__ == "z, documented by a text made at registration"
    with pytest.raises(TypeError, match="^argument 'z': must be real number, not str$"):
        v.z = "a"
    copy = v.with_x(7.0)
    assert (copy.x, copy.y, copy.z, v.x) == (7.0, 2.0, 5.0, 1.0)
    assert t.Vec.with_x.__text_signature__ == "($self, x)"


def test_members_of_a_held_record_bind_through_paths(t):
    track = t.Track(1.5)
    assert (track.value, track.doubled) == (1.5, 3.0)
    # The setter at the end of the path is the held record's own, with its clamp.
    track.value = -2.0
    assert track.value == 0.0
    assert track.add(0.75) == 0.75 and track.doubled == 1.5
    assert t.Track.add.__text_signature__ == "($self, amount)" and t.Track.doubled.__doc__ == "Twice the held value."
    with pytest.raises(TypeError, match="^argument 'value': must be real number, not str$"):
        track.value = "a"
    with pytest.raises(TypeError, match="^argument 'amount': must be real number, not str$"):
        track.add("a")
    with pytest.raises(AttributeError):
        track.doubled = 1.0


def test_interruptible_call_flag_stops_on_ctrl_c_and_keeps_the_call_otherwise(t):
    # Off the main thread, where no signal handler runs, the call runs its course in place, with
    # the interpreter lock released (this thread's other work goes on).
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("stopped", t.spin_until_stopped(0.3)))
    ticks = 0
    worker.start()
    while worker.is_alive():
        ticks += 1
        worker.join(0.01)
    assert result["stopped"] is False and ticks > 5
    # Arguments are converted before the call and errors after it, as without the flag; the
    # borrow of self is held for the call.
    with pytest.raises(TypeError, match="^argument 'seconds': must be real number, not str$"):
        t.spin_until_stopped("1")
    p = t.Probe(1.0, 9)
    assert p.hold_interruptibly(0.0, False) == 9
    with pytest.raises(RuntimeError, match="^probe failed$"):
        p.hold_interruptibly(0.0, True)
    holder = threading.Thread(target=lambda: p.hold_interruptibly(0.5, False))
    holder.start()
    time.sleep(0.1)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.read()
    holder.join()
    assert t.spin_until_stopped.__text_signature__ == "(seconds)"


def test_interruptible_call_flag_raises_keyboard_interrupt_within_a_fraction_of_a_second():
    # The native loop would run 30 s: SIGINT ends it through its stop flag, and the caller gets
    # the handler's KeyboardInterrupt.
    out = interrupt_child("""
        import _norvane_testing as t
        from support.interrupts import interrupted
        latency = interrupted(lambda: t.spin_until_stopped(30.0), 0.3)
        print("finished" if latency is None else f"interrupted {latency}")
        # The next call runs normally.
        print(t.spin_until_stopped(0.05))
    """).stdout.split()
    assert out[0] == "interrupted" and float(out[1]) < 2.0, out
    assert out[2] == "False"


def test_ctrl_c_ends_a_long_list_being_built_or_read_under_the_lock():
    # The signal is pending before the list is touched: a list of a million items ends a few
    # thousand items in with the handler's KeyboardInterrupt, a short one completes (the
    # interrupt then comes as the call returns).
    out = interrupt_child("""
        import _norvane_testing as t

        def outcome(call):
            try:
                call()
            except KeyboardInterrupt:
                pass
            return t.counted_conversions()

        items = list(range(10**6))
        print(outcome(lambda: t.numbers_after_ctrl_c(10**6)), outcome(lambda: t.numbers_after_ctrl_c(10)),
              outcome(lambda: t.length_after_ctrl_c(items)), outcome(lambda: t.length_after_ctrl_c(items[:10])))
    """).stdout.split()
    built, short_built, read, short_read = map(int, out)
    assert 0 < built <= 4096 and 0 < read <= 4096, out
    assert short_built == short_read == 10, out


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's own mappings fail first")
def test_running_out_of_memory_names_the_call_or_the_sequence_being_read():
    """With the address space capped 64 MB above its use, a 4096 x 4096 matrix (134 MB) and ten
    million floats read into a native list run out of memory. Neither was named by the code that
    allocated, and both were an empty MemoryError; the first now names the call, the second the
    sequence and how far it got."""
    out = run_python("""
        import resource
        from norvane.enums import CovarianceType, ReferenceFrame
        from norvane.estimation import CovarianceMatrix, ProcessNoise
        noise = ProcessNoise([1e-12] * 4096)
        floats = [1.0] * 10**7
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
        for call in (lambda: noise.get_discrete_q(60.0),
                     lambda: CovarianceMatrix(floats, CovarianceType.Inertial(ReferenceFrame.TEME))):
            try:
                call()
                print("completed")
            except MemoryError as error:
                print("MemoryError:", error)
    """).stdout.splitlines()
    assert out[0] == "MemoryError: Out of memory in ProcessNoise.get_discrete_q()"
    assert re.fullmatch(r"MemoryError: Out of memory reading a sequence after \d+ items", out[1])
