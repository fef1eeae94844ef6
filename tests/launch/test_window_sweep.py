"""The launch-window sweep: its epoch grid, the union rules against per-epoch screens and
envelopes, the views' identity contract and the configuration checks."""

import math

import pytest

from norvane import _norvane as nv
from support import launch as L

ev = nv.events
E = nv.elements
M = nv.enums.LaunchInterceptMode
P = nv.enums.PerformancePriority
TS = nv.enums.TimeSystem
HORIZON = 3 * 3600.0
ENVELOPE = (
    E.InjectionEnvelopeConfig()
    .with_kick_trigger(E.KickTrigger.Altitude(1000.0))
    .with_kick_angle_range(0.05, 0.12)
    .with_priority(P.Speed)
)
STEERING = L.steering().with_cutoff(350.0)


def _config():
    return (
        ev.WindowSweepConfig(1.2, STEERING)
        .with_priority(P.Speed)
        .with_modes([M.DirectAscent, M.CoOrbital])
        .with_envelope_config(ENVELOPE)
    )


def _window(hours=2.0):
    return ev.LaunchWindow(L.epoch(), L.epoch().__class__.from_iso(f"2017-01-01T0{int(hours)}:00:00Z"))


def test_epoch_grids_nest_and_degenerate_windows_sweep_one_epoch():
    window = _window(2.0)
    speed, balanced, precision = (window.epochs(p) for p in (P.Speed, P.Balanced, P.Precision))
    iso = lambda epochs: [e.to_iso() for e in epochs]  # noqa: E731
    assert (len(speed), len(balanced), len(precision)) == (3, 5, 9)
    assert iso(speed) == iso(balanced[::2]) and iso(balanced) == iso(precision[::2])
    assert iso(speed)[-1] == window.end.to_iso() and window.duration_seconds == 7200.0
    start = L.epoch()
    same_instant = ev.LaunchWindow(start, start.to_system(TS.TAI))
    assert same_instant.duration_seconds == 0.0
    assert [(e.days, e.nanoseconds, str(e.time_system)) for e in same_instant.epochs(P.Precision)] == [
        (start.days, start.nanoseconds, "UTC")
    ]
    with pytest.raises(ValueError, match=r"^launch window end is 1 s before its start \(t1 < t0\)$"):
        ev.LaunchWindow(start, start - nv.time.TimeSpan.from_seconds(1.0))


def test_configuration_records():
    c = ev.WindowSweepConfig(1.2, STEERING)
    assert (c.modes, c.max_revs, c.reach_tolerance, c.divert_fraction, c.divert_lookahead) == (
        [M.DirectAscent],
        3,
        1.0,
        0.5,
        300.0,
    )
    assert (c.priority, c.divert_cone, c.uses_pc_refinement) == (P.Balanced, None, False)
    odd = c.with_modes([]).with_divert_fraction(2.0).with_reach_tolerance(-1.0).with_divert_cone(0.2)
    assert (odd.modes, odd.divert_fraction, odd.reach_tolerance, odd.divert_cone) == ([], 2.0, -1.0, 0.2)
    assert c.with_pc_refinement(ev.PcRefinementConfig()).uses_pc_refinement and not c.uses_pc_refinement
    screen = ev.LaunchScreenConfig()
    assert (screen.priority, screen.reach_tolerance, screen.co_orbital) == (P.Balanced, 1.0, None)


# The copy builders of the optional members take the value itself: None is refused rather than
# clearing the member, and the original keeps its own value.
@pytest.mark.parametrize(
    "make, builder, argument, value, read",
    [
        (lambda: _config(), "with_envelope_config", "envelope", ENVELOPE, lambda c: type(c).__name__),
        (lambda: ev.WindowSweepConfig(1.2, STEERING), "with_divert_cone", "half_angle", 1, lambda c: c.divert_cone),
        (
            lambda: ev.WindowSweepConfig(1.2, STEERING),
            "with_pc_refinement",
            "pc",
            ev.PcRefinementConfig(),
            lambda c: c.uses_pc_refinement,
        ),
        (
            lambda: ev.LaunchScreenConfig(),
            "with_co_orbital",
            "co_orbital",
            ev.CoOrbitalScreenConfig(1.2, STEERING, 3),
            lambda c: c.co_orbital and c.co_orbital.max_revs,
        ),
    ],
)
def test_optional_member_builders_refuse_none(make, builder, argument, value, read):
    original = make()
    copy = getattr(original, builder)(**{argument: value})
    assert copy is not original and read(copy) is not None
    with pytest.raises(TypeError, match=rf"^argument '{argument}': "):
        getattr(original, builder)(None)
    assert read(original) == read(make())


@pytest.mark.parametrize(
    "tof, change, message",
    [
        (0.0, lambda c: c.with_modes([]), "window sweep requires at least one intercept mode"),
        (0.0, lambda c: c, "invalid window-sweep configuration: max time-of-flight 0 s must be finite and > 0"),
        (
            1.0,
            lambda c: c.with_reach_tolerance(math.nan),
            "invalid window-sweep configuration: reach tolerance NaN km must be finite and > 0",
        ),
        (
            1.0,
            lambda c: c.with_divert_fraction(1.5),
            "invalid window-sweep configuration: divert fraction 1.5 must be finite and within [0, 1]",
        ),
        (
            1.0,
            lambda c: c.with_divert_lookahead(-1.0),
            "invalid window-sweep configuration: divert look-ahead -1 s must be finite and >= 0",
        ),
        (
            1.0,
            lambda c: c.with_max_revs(0),
            "at-risk screen failed at a swept epoch: invalid launch-screen configuration: co-orbital max_revs must be >= 1",
        ),
        (
            1.0,
            lambda c: c.with_envelope_config(ENVELOPE.with_perigee_altitude_floor(1e6)),
            "injection-envelope sweep failed at a swept epoch: no admissible injection orbit over 27 grid points (all suborbital or non-elliptic)",
        ),
    ],
)
def test_checks(tof, change, message):
    with pytest.raises(ValueError) as raised:
        ev.sweep_launch_window(
            L.two_stage_vehicle(), L.pad(), _window(), tof, change(_config()), nv.bodies.Constellation()
        )
    assert str(raised.value) == message


def test_union_is_the_best_of_the_per_epoch_screens():
    vehicle, site, window = L.two_stage_vehicle(), L.pad(), _window()
    catalogue = L.constellation(L.small_catalogue())
    sweep = ev.sweep_launch_window(vehicle, site, window, HORIZON, _config().with_divert_lookahead(-0.0), catalogue)
    screen = ev.LaunchScreenConfig().with_priority(P.Speed).with_co_orbital(ev.CoOrbitalScreenConfig(1.2, STEERING, 3))
    best = {}
    for epoch in sweep.epochs:
        report = ev.screen_launch_intercepts(
            vehicle, site, epoch, HORIZON, [M.DirectAscent, M.CoOrbital], screen, catalogue
        )
        for r in report.intercepts:
            key = (r.target_id, str(r.mode))
            if key not in best or r.min_delta_v < best[key][0]:
                best[key] = (r.min_delta_v, epoch.to_iso())
    got = {
        (w.intercept.target_id, str(w.intercept.mode)): (w.intercept.min_delta_v, w.launch_epoch.to_iso())
        for w in sweep.at_risk_report.intercepts
    }
    assert got == best and len(got) > 4
    dvs = [w.intercept.min_delta_v for w in sweep.at_risk_report.intercepts]
    assert dvs == sorted(dvs)
    assert sweep.at_risk_report.budget == vehicle.total_delta_v
    # The envelope view unites the per-epoch envelopes.
    per_epoch = [E.InjectionEnvelope.sweep(vehicle, site, e, ENVELOPE) for e in sweep.epochs]
    view = sweep.injection_envelope
    assert view.total_samples == sum(len(e) for e in per_epoch)
    assert view.inclination_band == (
        min(min(e.inclinations) for e in per_epoch),
        max(max(e.inclinations) for e in per_epoch),
    )
    assert [e.positions for e in view.envelopes] == [e.positions for e in per_epoch]
    assert 0.0 <= view.raan_band_width < 2 * math.pi
    # A zero look-ahead queries the clouds at the divert epoch itself: no particle has moved yet.
    assert sweep.reachable_set.total_samples == 3 * 64 and sweep.reachable_set.max_extent == 0.0


def test_views_keep_their_identity_and_folded_values():
    sweep = ev.sweep_launch_window(
        L.two_stage_vehicle(), L.pad(), _window(), HORIZON, _config(), nv.bodies.Constellation()
    )
    assert sweep.injection_envelope is sweep.injection_envelope and sweep.reachable_set is sweep.reachable_set
    assert sweep.at_risk_report is sweep.at_risk_report and sweep.at_risk_report.is_empty()
    view = sweep.injection_envelope
    envelopes = view.envelopes
    assert envelopes is view.envelopes and envelopes[0] is view.envelopes[0]
    total, band = view.total_samples, view.raan_band
    envelopes.append(envelopes[0])
    assert (len(view), view.total_samples, view.raan_band) == (3, total, band) and len(view.envelopes) == 4
    assert sweep.reachable_set.sets is sweep.reachable_set.sets and len(sweep.reachable_set) == 3
    assert sweep.reachable_set.max_extent == max(s.extent for s in sweep.reachable_set.sets) > 0.0
    assert sweep.window is not sweep.window and sweep.epochs is not sweep.epochs


def test_single_epoch_window_and_refinement():
    start = L.epoch()
    window = ev.LaunchWindow(start, start)
    config = _config().with_pc_refinement(ev.PcRefinementConfig())
    sweep = ev.sweep_launch_window(
        L.two_stage_vehicle(), L.pad(), window, HORIZON, config, L.constellation(L.small_catalogue())
    )
    assert len(sweep.epochs) == 1 and len(sweep.injection_envelope) == 1 and len(sweep.reachable_set) == 1
    intercepts = sweep.at_risk_report.intercepts
    assert intercepts and {w.launch_epoch.to_iso() for w in intercepts} == {start.to_iso()}
    assert all(w.intercept.pc is not None for w in intercepts)
    plain = ev.sweep_launch_window(
        L.two_stage_vehicle(), L.pad(), window, HORIZON, _config(), L.constellation(L.small_catalogue())
    )
    assert [w.intercept.target_id for w in plain.at_risk_report.intercepts] == [
        w.intercept.target_id for w in intercepts
    ]
