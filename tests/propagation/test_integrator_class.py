"""The Integrator class: construction, its settings copy, the corrector form and the texts."""

import inspect
import math
import threading
import time

import pytest

from norvane import enums, propagation
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

Integrator = propagation.Integrator
IntegratorSettings = propagation.IntegratorSettings
Pec, Pece = enums.CorrectorForm.Pec, enums.CorrectorForm.Pece


def test_settings_are_a_copy_both_ways():
    settings = IntegratorSettings.new_dp54(enums.PerformancePriority.Speed)
    integrator = Integrator(settings)
    settings.step_size = 1.0  # the integrator kept its own copy
    seen = integrator.settings
    assert (seen.integrator_type, seen.step_size) == (enums.IntegratorType.DormandPrince54, 240.0)
    seen.step_size = 5.0  # and hands out copies
    assert integrator.settings.step_size == 240.0
    with pytest.raises(AttributeError):
        integrator.settings = settings


def test_corrector_form():
    integrator = Integrator(IntegratorSettings.default())
    assert integrator.corrector_form == Pec
    integrator.corrector_form = Pece
    assert integrator.corrector_form == Pece
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del integrator.corrector_form
    with pytest.raises(TypeError, match="^argument 'value': 'int' object cannot be cast as 'CorrectorForm'$"):
        integrator.corrector_form = 1
    assert integrator.corrector_form == Pece
    assert integrator.invalidate_gj8_cache() is None


def test_refusals_and_texts():
    with pytest.raises(TypeError, match="^argument 'settings': "):
        Integrator(propagation.ForceModelSettings(enums.PerformancePriority.Speed))
    with pytest.raises(TypeError):
        Integrator()
    assert Integrator.__doc__.startswith("Single-satellite numerical orbit-propagation integrator.")
    assert "invalidate_gj8_cache" in Integrator.__doc__ and "BatchIntegrator" in Integrator.__doc__
    assert Integrator.__text_signature__ == "(settings)"
    assert str(inspect.signature(Integrator.invalidate_gj8_cache)) == "(self, /)"
    assert (str(Pec), str(Pece)) == ("Pec", "Pece")
    names = [
        str(t)
        for t in (
            enums.IntegratorType.RungeKutta4,
            enums.IntegratorType.DormandPrince54,
            enums.IntegratorType.GaussJackson8,
        )
    ]
    assert names == ["RungeKutta4", "DormandPrince54", "GaussJackson8"]


# One day of full-force low orbit inside the EOP and space-weather fixtures.
EPOCH = ModifiedJulianDate(57750, 0, TimeSystem.UTC)
SPEED = math.sqrt(398600.4415 / 6798.137)
LEO = CartesianState(
    EPOCH,
    ReferenceFrame.TEME,
    CartesianVector(6798.137, 0.0, 0.0),
    CartesianVector(0.0, SPEED * math.cos(0.9), SPEED * math.sin(0.9)),
)


def settings(method=enums.IntegratorType.RungeKutta4, step=30.0):
    s = IntegratorSettings(enums.PerformancePriority.Balanced)
    s.integrator_type, s.step_size = method, step
    f = s.force_model
    f.gravity_order, f.include_tides = 36, False
    f.drag_model, f.ephemeris_source = enums.DragModel.NRLMSISE00, enums.EphemerisSource.Analytical
    s.force_model = f
    return s


def satellite(**fields):
    s = Satellite()
    for name, value in fields.items():
        setattr(s, name, value)
    return s


def position(state):
    return [state.position.x, state.position.y, state.position.z]


def test_state_queries_agree_and_key_the_ephemeris():
    integrator = Integrator(settings())
    epochs = [EPOCH + TimeSpan.from_seconds(s) for s in (600.0, 1800.0, 3600.0)]
    single = [integrator.get_state_at_epoch(t, LEO, satellite()) for t in epochs]
    ephemeris = integrator.get_states_at_epochs(epochs, LEO, satellite())
    assert [position(s) for s in ephemeris.get_states()] == [position(s) for s in single]
    assert single[0].reference_frame == ReferenceFrame.TEME and single[0].epoch == epochs[0]
    assert ephemeris.norad_id == 99999
    keyed = integrator.get_states_at_epochs(epochs[:1], LEO, satellite(norad_id=25544, id="ISS"))
    assert (keyed.norad_id, keyed.satellite_id) == (25544, "ISS")
    assert position(keyed.get_states()[0]) == position(single[0])
    # The physical properties reach the force model: a larger drag area lowers the orbit more.
    heavy_drag = integrator.get_state_at_epoch(epochs[-1], LEO, satellite(drag_area=100.0))
    assert math.dist(position(heavy_drag), position(single[-1])) > 1e-4


def test_state_query_errors():
    integrator = Integrator(settings())
    later = EPOCH + TimeSpan.from_seconds(3600.0)
    with pytest.raises(ValueError, match="^get_states_at_epochs requires at least one epoch$"):
        integrator.get_states_at_epochs([], LEO, satellite())
    with pytest.raises(ValueError, match="^get_states_at_epochs requires strictly increasing epochs$"):
        integrator.get_states_at_epochs([later, later], LEO, satellite())
    no_velocity = CartesianState(EPOCH, ReferenceFrame.TEME, LEO.position, None)
    with pytest.raises(ValueError, match="^Propagation requires a velocity state$"):
        integrator.get_state_at_epoch(later, no_velocity, satellite())
    with pytest.raises(RuntimeError, match="^Integrator step size 0 is not valid$"):
        Integrator(settings(step=0.0)).get_state_at_epoch(later, LEO, satellite())
    with pytest.raises(TypeError, match="^argument 'satellite': "):
        integrator.get_state_at_epoch(later, LEO, None)
    # A sub-nanosecond span needs no usable step.
    same = Integrator(settings(step=0.0)).get_state_at_epoch(EPOCH, LEO, satellite())
    assert position(same) == position(LEO) and same.epoch == EPOCH
    # The integrator survives its failures.
    assert integrator.get_state_at_epoch(later, LEO, satellite()).epoch == later


HARRIS_PRIESTER = "DragModel.HarrisPriester is not available: its 50 x 15 Harris-Priester density table is not supplied"


@pytest.mark.parametrize(
    "method",
    [enums.IntegratorType.RungeKutta4, enums.IntegratorType.DormandPrince54, enums.IntegratorType.GaussJackson8],
    ids=str,
)
def test_harris_priester_drag_fails_instead_of_leaving_drag_out(method):
    s = settings(method, 60.0)
    f = s.force_model
    f.drag_model = enums.DragModel.HarrisPriester
    s.force_model = f
    later = EPOCH + TimeSpan.from_seconds(3600.0)
    integrator = Integrator(s)
    with pytest.raises(RuntimeError, match=f"^{HARRIS_PRIESTER}$"):
        integrator.get_state_at_epoch(later, LEO, satellite())
    with pytest.raises(RuntimeError, match=f"^{HARRIS_PRIESTER}$"):
        integrator.get_states_at_epochs([later], LEO, satellite())
    # With drag off the density model is never read.
    f.include_drag = False
    s.force_model = f
    assert Integrator(s).get_state_at_epoch(later, LEO, satellite()).epoch == later


def test_gauss_jackson_history_is_reused_until_invalidated():
    integrator = Integrator(settings(enums.IntegratorType.GaussJackson8, 240.0))
    near = [EPOCH + TimeSpan.from_seconds(s) for s in (100.0, 110.0)]
    integrator.get_state_at_epoch(near[0], LEO, satellite())
    warm = integrator.get_state_at_epoch(near[1], LEO, satellite())
    integrator.invalidate_gj8_cache()
    cold = integrator.get_state_at_epoch(near[1], LEO, satellite())
    assert math.dist(position(warm), position(cold)) < 1e-6


def test_integration_releases_the_interpreter_lock_and_runs_on_many_threads():
    target = EPOCH + TimeSpan.from_seconds(86400.0)
    expected = position(Integrator(settings()).get_state_at_epoch(target, LEO, satellite()))
    results = [None] * 4
    ticks = []

    def run(i):
        results[i] = position(Integrator(settings()).get_state_at_epoch(target, LEO, satellite()))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):  # runs only while the workers have let go of the lock
        ticks.append(time.perf_counter())
    for t in threads:
        t.join()
    assert results == [expected] * 4
    assert len(ticks) > 100

    # One integrator serves one call at a time: a second thread is refused, not queued.
    shared = Integrator(settings())
    errors = []

    def busy():
        try:
            shared.get_state_at_epoch(target, LEO, satellite())
        except RuntimeError as e:
            errors.append(str(e))

    workers = [threading.Thread(target=busy) for _ in range(2)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert errors in ([], ["Already mutably borrowed"], ["Already borrowed"])
