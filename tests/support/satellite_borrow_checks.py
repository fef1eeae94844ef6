"""Which borrow each Satellite member takes while another thread holds the satellite inside a call
that has released the interpreter lock. Run by test_satellite_conventions.py in a fresh
interpreter whose asset directory holds the Sun and Moon tables, so the satellite integrates and
its calls last long enough for the probes to meet them."""

import threading
import time

from norvane.bodies import Constellation, ManeuverLimits, Tank, Thruster
from norvane.elements import CartesianVector, Ephemeris, TruthObject
from norvane.enums import PerformancePriority, ReferenceFrame
from norvane.propagation import BatchIntegrator, Maneuver, TrialBurn
from norvane.time import TimeSpan
from support.batch_single_checks import EPOCH_2019, vector_member

SHARED = "Already mutably borrowed"  # a shared borrow refused beside an exclusive one
EXCLUSIVE = "Already borrowed"  # an exclusive borrow refused beside any other
NO_SOURCE = "Satellite held has neither a TLE nor a Cartesian state"
EVENTS = ("apogee", "perigee", "tangent", "ascending_node", "descending_node", "node")


def probes(s, state, tle):
    """Each member on `s` (or taking `s` as an argument) with the borrow it must take. Setters
    assign the value the satellite already holds and the queries are short, so a probe that
    lands between two calls of the other thread changes nothing it relies on."""
    step = TimeSpan.from_minutes(10.0)
    kept = {
        prop: getattr(s, prop)
        for prop in (
            "id",
            "name",
            "norad_id",
            "dry_mass",
            "mass",
            "drag_area",
            "drag_coefficient",
            "srp_area",
            "srp_coefficient",
        )
    }
    table = {
        f"get {prop}": (SHARED, lambda p=prop: getattr(s, p))
        for prop in list(kept)
        + [
            "tle",
            "cartesian_state",
            "keplerian_state",
            "geodetic_position",
            "ephemeris",
            "ephemeris_positions",
            "ephemeris_velocities",
            "ephemeris_epochs",
            "wet_mass",
            "period",
            "apoapsis",
            "periapsis",
            "tanks",
            "thrusters",
            "maneuver_limits",
        ]
    }
    table |= {f"set {prop}": (EXCLUSIVE, lambda p=prop, v=value: setattr(s, p, v)) for prop, value in kept.items()}
    table |= {
        "set cartesian_state": (EXCLUSIVE, lambda: setattr(s, "cartesian_state", state)),
        "set ephemeris": (EXCLUSIVE, lambda: setattr(s, "ephemeris", None)),
        # Clearing the element set clears the Cartesian state too: the other thread puts it back.
        "set tle": (EXCLUSIVE, lambda: setattr(s, "tle", None)),
        "with_id": (SHARED, lambda: s.with_id("copy")),
        "with_name": (SHARED, lambda: s.with_name("copy")),
        "with_tle": (SHARED, lambda: s.with_tle(tle)),
        "with_cartesian_state": (SHARED, lambda: s.with_cartesian_state(state)),
        "with_ephemeris": (SHARED, lambda: s.with_ephemeris(Ephemeris("e", state))),
        "clear_ephemeris_cache": (SHARED, lambda: s.clear_ephemeris_cache()),
        "with_dry_mass": (SHARED, lambda: s.with_dry_mass(1.0)),
        "with_tank": (SHARED, lambda: s.with_tank(Tank("t", 1.0))),
        "with_thruster": (SHARED, lambda: s.with_thruster(Thruster("m", 1.0, 200.0))),
        "with_maneuver_limits": (SHARED, lambda: s.with_maneuver_limits(ManeuverLimits.unlimited())),
        "add_tank": (EXCLUSIVE, lambda: s.add_tank(Tank("t", 1.0))),
        # A trial flight works on its own copy: it reads the satellite under a shared borrow.
        "trial_flight": (SHARED, lambda: s.trial_flight([], state.epoch, ReferenceFrame.TEME)),
        "get_state_at_epoch": (EXCLUSIVE, lambda: s.get_state_at_epoch(state.epoch)),
        "cache_ephemeris": (EXCLUSIVE, lambda: s.cache_ephemeris(state.epoch, state.epoch + step, step)),
        "get_plot_data": (EXCLUSIVE, lambda: s.get_plot_data(state.epoch, state.epoch + step, step)),
        # Another object borrows the satellite it is given shared.
        "BatchIntegrator.add_satellite": (SHARED, lambda: BatchIntegrator(PerformancePriority.Speed).add_satellite(s)),
        "Constellation item": (SHARED, lambda: Constellation().__setitem__("k", s)),
        "TruthObject.from_satellite": (SHARED, lambda: TruthObject.from_satellite(s)),
    }
    for event in EVENTS:
        table[f"get_next_{event}_epoch"] = (EXCLUSIVE, getattr(s, f"get_next_{event}_epoch"))
    return table


def refusals_while(s, state, work, table, seconds=60.0):
    """Runs `work(s, i)` for i = 0, 1, ... in another thread and each probe here until it meets
    the borrow error; returns {probe: error text}. Only a borrow error ends a probe: between two
    calls of the other thread a probe simply succeeds (or fails for its own reasons)."""
    stop, failures, completed = threading.Event(), [], []

    def worker():
        i = 0
        while not stop.is_set():
            try:
                if s.cartesian_state is None:
                    s.cartesian_state = state
                work(s, i)
                completed.append(i)
            except RuntimeError as error:
                if str(error) not in (SHARED, EXCLUSIVE):
                    failures.append(error)
                    return
            except ValueError as error:
                if str(error) != NO_SOURCE:  # a probe cleared the state just now
                    failures.append(error)
                    return
            i += 1

    thread = threading.Thread(target=worker)
    thread.start()
    seen, deadline = {}, time.monotonic() + seconds
    try:
        while len(seen) < len(table) and time.monotonic() < deadline and thread.is_alive():
            for name, (_, probe) in table.items():
                if name in seen:
                    continue
                try:
                    probe()
                except RuntimeError as error:
                    if str(error) in (SHARED, EXCLUSIVE):
                        seen[name] = str(error)
                except (ValueError, KeyError):
                    pass
    finally:
        stop.set()
        thread.join()
    assert not failures and completed, (failures, completed)
    return seen


def borrow_checks(tle):
    s = vector_member("held", 6798.137, 0.9)
    state = s.cartesian_state
    day, hour = TimeSpan.from_days(1.0), TimeSpan.from_hours(1.0)
    # Each call runs far from where the previous one left the satellite's checkpoint and cache.
    far = [EPOCH_2019 + TimeSpan.from_days(d) for d in (8.0, -8.0)]
    work = {
        "get_state_at_epoch": lambda s, i: s.get_state_at_epoch(far[i % 2]),
        "cache_ephemeris": lambda s, i: s.cache_ephemeris(far[i % 2], far[i % 2] + day, hour),
        "get_plot_data": lambda s, i: s.get_plot_data(far[i % 2], far[i % 2] + day, hour),
        "execute_maneuver": lambda s, i: s.execute_maneuver(
            Maneuver(far[i % 2], CartesianVector(0.0, 1.0, 0.0), ReferenceFrame.RIC, 1e-6)
        ),
    } | {f"get_next_{e}_epoch": (lambda s, i, e=e: getattr(s, f"get_next_{e}_epoch")()) for e in EVENTS}
    table = probes(s, state, tle)
    # The whole table against one long call ...
    seen = refusals_while(s, state, work["get_state_at_epoch"], table)
    assert seen == {name: expected for name, (expected, _) in table.items()}, seen
    # ... and each lock-releasing method holds the satellite exclusively while it works.
    pair = {name: table[name] for name in ("get id", "set id")}
    for name, run in work.items():
        assert refusals_while(s, state, run, pair) == {"get id": SHARED, "set id": EXCLUSIVE}, name
    # A trial flight holds the satellite shared: readers pass, writers wait.
    flight = [TrialBurn.impulsive(far[0], CartesianVector(0.0, 1e-6, 0.0))]
    run = lambda s, i: s.trial_flight(flight, far[1], ReferenceFrame.TEME)  # noqa: E731
    assert refusals_while(s, state, run, {"set id": table["set id"]}) == {"set id": EXCLUSIVE}
    print("ok")
