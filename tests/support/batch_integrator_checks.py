"""Checks of BatchIntegrator, run by test_batch_integrator.py in a fresh interpreter whose asset
directory holds the Sun and Moon tables the integrator presets read."""

import math
import warnings

import pytest

from norvane import propagation
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import DevicePreference, PerformancePriority, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

BatchIntegrator = propagation.BatchIntegrator
Speed, Precision = PerformancePriority.Speed, PerformancePriority.Precision
CPU, GPU, Auto = DevicePreference.CPU, DevicePreference.GPU, DevicePreference.Auto

# Low orbits inside the Sun and Moon tables and the EOP and space-weather fixtures.
EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)


def orbit(radius, inclination, with_velocity=True):
    speed = math.sqrt(398600.4415 / radius)
    velocity = CartesianVector(0.0, speed * math.cos(inclination), speed * math.sin(inclination))
    return CartesianState(
        EPOCH, ReferenceFrame.TEME, CartesianVector(radius, 0.0, 0.0), velocity if with_velocity else None
    )


def satellite(sat_id, state, **fields):
    s = Satellite()
    s.id, s.cartesian_state = sat_id, state
    for name, value in fields.items():
        setattr(s, name, value)
    return s


def batch(priority=Speed, drag=False, members=()):
    b = BatchIntegrator(priority, drag)
    for m in members:
        b.add_satellite(m)
    return b


def rows(ephemeris):
    return [
        (
            s.epoch.days,
            s.epoch.nanoseconds,
            s.position.x,
            s.position.y,
            s.position.z,
            s.velocity.x,
            s.velocity.y,
            s.velocity.z,
        )
        for s in ephemeris.get_states()
    ]


MEMBERS = [
    satellite("low", orbit(6798.137, 0.9)),
    satellite("no-velocity", orbit(7000.0, 0.5, with_velocity=False)),
    satellite("high", orbit(7500.0, 1.7), drag_area=30.0, mass=500.0),
]


def propagate(b, end_s, step_s, frame=ReferenceFrame.TEME, device=CPU):
    return b.propagate_ephemeris(
        EPOCH, EPOCH + TimeSpan.from_seconds(end_s), TimeSpan.from_seconds(step_s), frame, device
    )


def test_batch_equals_single_runs_and_reports_the_failure():
    """Each member equals one Integrator walked sample to sample; the failing one is warned about."""
    with pytest.warns(RuntimeWarning) as caught:
        found = propagate(batch(members=MEMBERS), 3000.0, 1300.0)
    assert str(caught[0].message) == (
        "BatchIntegrator failed for some satellites: no-velocity: Propagation requires a velocity state"
    )
    assert sorted(found) == ["high", "low"]
    settings = propagation.IntegratorSettings(Speed)
    forces = settings.force_model
    forces.include_drag = False
    settings.force_model = forces
    samples = [EPOCH + TimeSpan.from_seconds(s) for s in (1300.0, 2600.0, 3000.0)]
    for member in (MEMBERS[0], MEMBERS[2]):
        integrator = propagation.Integrator(settings)
        states = [member.cartesian_state]
        for t in samples:
            states.append(integrator.get_state_at_epoch(t, states[-1], member))
        got = found[member.id]
        assert (got.satellite_id, got.norad_id) == (member.id, 99999)
        # The last interval is shorter and the last state lies exactly at end.
        assert rows(got) == [
            (
                s.epoch.days,
                s.epoch.nanoseconds,
                s.position.x,
                s.position.y,
                s.position.z,
                s.velocity.x,
                s.velocity.y,
                s.velocity.z,
            )
            for s in states
        ]


def test_results_do_not_depend_on_the_thread_count(frame):
    import _norvane_testing as testing_module

    ids = ["a", "b", "bad", "c", "a"]
    states = [
        [58700, 0, 6798.137, 0.0, 0.0, 0.0, 4.75, 6.0],
        [58700, 0, 7200.0, 0.0, 0.0, 0.0, 1.0, 7.37],
        [58700, 0, 7000.0, 0.0, 0.0],
        [58700, 0, 0.0, 7100.0, 0.0, -7.49, 0.0, 0.0],
        [58700, 0, 6798.137, 0.0, 0.0, 0.0, 4.75, 6.0],
    ]
    runs = [
        testing_module.batch_integrator_propagate(
            ids, states, True, 58700, 0, 58700, 3_600_000_000_000, 600_000_000_000, frame, threads
        )
        for threads in (1, 2, 8)
    ]
    assert runs[0] == runs[1] == runs[2]
    assert [r[0] for r in runs[0]] == ids  # roster order, duplicates kept apart
    assert runs[0][2][1] == "Propagation requires a velocity state" and runs[0][2][2] == []
    assert runs[0][0] == runs[0][4] and runs[0][0][1] == "" and len(runs[0][0][2]) == 7  # start + 6 samples


def test_frames_match_converting_the_teme_result():
    """The shared per-epoch rotations give what converting each TEME state would."""
    members = [MEMBERS[0]]
    teme = propagate(batch(members=members), 1800.0, 600.0)["low"].get_states()
    for frame, priority in [
        (ReferenceFrame.ITRF, Speed),
        (ReferenceFrame.GCRS, Speed),
        (ReferenceFrame.GCRS, Precision),
    ]:
        got = propagate(batch(priority, members=members), 1800.0, 600.0, frame)["low"].get_states()
        if priority == Precision:  # a different preset: compare only the frame handling
            teme = propagate(batch(priority, members=members), 1800.0, 600.0)["low"].get_states()
        for a, b in zip(teme, got):
            want = a.to_reference_frame(frame, priority)
            assert b.reference_frame == frame and b.epoch == a.epoch
            assert (
                math.dist(
                    (want.position.x, want.position.y, want.position.z), (b.position.x, b.position.y, b.position.z)
                )
                < 1e-6
            )


def test_window_edges():
    for end_s, epochs in [(0.0, [0.0, 0.0]), (-700.0, [0.0, -700.0]), (1200.0, [0.0, 600.0, 1200.0])]:
        got = propagate(batch(members=[MEMBERS[0]]), end_s, 600.0)["low"].get_states()
        assert [(s.epoch - EPOCH).in_seconds() for s in got] == epochs
        assert math.dist((got[0].position.x, got[0].position.y, got[0].position.z), (6798.137, 0.0, 0.0)) == 0.0
        if end_s < 0:  # integrated backwards to end
            assert got[1].position.y < 0.0


def expect_all_failed(b, text, **kw):
    with pytest.raises(RuntimeError) as raised:
        propagate(b, **kw)
    assert str(raised.value) == "BatchIntegrator failed for every satellite: " + text


def test_whole_batch_failures():
    two = [MEMBERS[0], MEMBERS[2]]
    expect_all_failed(batch(), "", end_s=600.0, step_s=60.0)
    for step, shown in [(0.0, "0"), (-60.0, "-60")]:
        expect_all_failed(
            batch(members=two),
            "; ".join(f"{m.id}: Integrator step size {shown} is not valid" for m in two),
            end_s=600.0,
            step_s=step,
        )
    ric = batch(members=[MEMBERS[0]])
    with pytest.raises(
        RuntimeError, match="^BatchIntegrator failed for every satellite: low: State conversion failed because "
    ):
        propagate(ric, 600.0, 60.0, ReferenceFrame.RIC)
    jb = "GPU propagation does not support drag model JacchiaBowman2008 (GPU supports NRLMSISE-00 only in Phase 2)"
    expect_all_failed(batch(Precision, True, two), f"low: {jb}; high: {jb}", end_s=600.0, step_s=60.0, device=GPU)
    # Without a device the GPU request answers for every satellite; Auto stays on the CPU.
    expect_all_failed(
        batch(Speed, True, two),
        "low: No GPU is available for propagation; high: No GPU is available for propagation",
        end_s=600.0,
        step_s=60.0,
        device=GPU,
    )
    assert sorted(propagate(batch(Precision, True, two), 600.0, 300.0, device=Auto)) == ["high", "low"]


def test_roster_and_python_surface():
    b = BatchIntegrator(Speed)
    assert (b.len, b.is_empty) == (0, True)
    with pytest.raises(
        ValueError, match="^Satellite 'bare' has no Cartesian state; BatchIntegrator requires one per satellite$"
    ):
        b.add_satellite(satellite("bare", None))
    with pytest.raises(TypeError, match="satellite"):
        b.add_satellite(3)
    with pytest.raises(TypeError, match="priority"):
        BatchIntegrator("Speed")
    # An explicit None is no bool: only an omitted drag means the default.
    with pytest.raises(TypeError, match="^argument 'drag': "):
        BatchIntegrator(Speed, None)
    with pytest.raises(TypeError, match="^argument 'drag': "):
        BatchIntegrator(Speed, drag=None)
    # The roster holds a copy: later changes to the satellite do not reach it.
    member = satellite("dup", orbit(6798.137, 0.9))
    b.add_satellite(member)
    member.cartesian_state = orbit(7500.0, 0.1)
    # A second satellite with an id already in the batch is refused, whatever else differs, so
    # the result dict never merges two satellites under one key.
    for again in (member, member.with_id("dup"), satellite("dup", None)):
        with pytest.raises(ValueError, match="^Satellite 'dup' is already in the batch; ids must be unique$"):
            b.add_satellite(again)
    assert (b.len, b.is_empty) == (1, False)
    b.add_satellite(member.with_id("dup2"))
    b.add_satellite(member.with_id(""))
    with pytest.raises(ValueError, match="^Satellite '' is already in the batch"):
        b.add_satellite(member.with_id(""))
    assert b.len == 3
    found = propagate(b, 600.0, 600.0)
    assert list(found) == ["", "dup", "dup2"]
    assert found["dup"].get_states()[0].position.x == 6798.137
    assert found["dup2"].get_states()[0].position.x == 7500.0
    assert BatchIntegrator.__doc__.startswith("Batched numerical Gauss-Jackson 8 propagator.")
    assert BatchIntegrator.__text_signature__ == "(priority, drag=True)"
    assert BatchIntegrator.propagate_ephemeris.__text_signature__ == "($self, start, end, step, target_frame, device)"
    # A warning turned into an error still carries the failure.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="no-velocity: Propagation requires a velocity state"):
            propagate(batch(members=MEMBERS[:2]), 600.0, 600.0)
