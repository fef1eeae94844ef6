"""The Integrator class: construction, its settings copy, the corrector form and the texts."""
import inspect

import pytest

from norvane import enums, propagation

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
    names = [str(t) for t in (enums.IntegratorType.RungeKutta4, enums.IntegratorType.DormandPrince54,
                              enums.IntegratorType.GaussJackson8)]
    assert names == ["RungeKutta4", "DormandPrince54", "GaussJackson8"]
