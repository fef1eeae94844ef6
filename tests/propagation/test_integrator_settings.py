"""IntegratorSettings and ForceModelSettings: presets, copies, setters and reprs."""

import pytest

from norvane import enums, propagation

P = enums.PerformancePriority
ForceModelSettings = propagation.ForceModelSettings
IntegratorSettings = propagation.IntegratorSettings
Sun, Moon, Earth = enums.CelestialBody.Sun, enums.CelestialBody.Moon, enums.CelestialBody.Earth

FORCE_FIELDS = [
    "gravity_order",
    "use_adaptive_gravity",
    "include_tides",
    "include_drag",
    "use_srp",
    "use_shadow",
    "atmosphere_radius",
    "third_bodies",
    "drag_model",
    "gravity_model",
    "central_body",
    "ephemeris_source",
    "frame_transform_priority",
]
INTEGRATOR_FIELDS = ["performance_priority", "integrator_type", "step_size", "absolute_tolerance", "relative_tolerance"]


def force_fields(f):
    return {name: getattr(f, name) for name in FORCE_FIELDS}


def integrator_fields(s):
    return {name: getattr(s, name) for name in INTEGRATOR_FIELDS} | {"force_model": force_fields(s.force_model)}


@pytest.mark.parametrize(
    "priority, order, tides, drag_model, frames, atol, rtol",
    [
        (P.Precision, 36, True, enums.DragModel.JacchiaBowman2008, P.Precision, 1e-13, 1e-11),
        (P.Balanced, 36, True, enums.DragModel.NRLMSISE00, P.Speed, 1e-10, 1e-8),
        (P.Speed, 12, False, enums.DragModel.NRLMSISE00, P.Speed, 1e-8, 1e-6),
    ],
)
def test_presets(priority, order, tides, drag_model, frames, atol, rtol):
    f = ForceModelSettings(priority)
    assert force_fields(f) == {
        "gravity_order": order,
        "use_adaptive_gravity": True,
        "include_tides": tides,
        "include_drag": True,
        "use_srp": True,
        "use_shadow": True,
        "atmosphere_radius": 8878.0,
        "third_bodies": [Sun, Moon],
        "drag_model": drag_model,
        "gravity_model": enums.EarthGravityModel.EGM96,
        "central_body": Earth,
        "ephemeris_source": enums.EphemerisSource.Horizons,
        "frame_transform_priority": frames,
    }
    for make, kind in [
        (IntegratorSettings, enums.IntegratorType.GaussJackson8),
        (IntegratorSettings.new_dp54, enums.IntegratorType.DormandPrince54),
    ]:
        s = make(priority)
        assert integrator_fields(s) == {
            "performance_priority": priority,
            "integrator_type": kind,
            "step_size": 240.0,
            "absolute_tolerance": atol,
            "relative_tolerance": rtol,
            "force_model": force_fields(f),
        }
    assert integrator_fields(IntegratorSettings.default()) == integrator_fields(IntegratorSettings(P.Balanced))


def test_reprs():
    s = IntegratorSettings.default()
    assert repr(s) == "IntegratorSettings(priority=Balanced, step_size=240)"
    assert repr(s.force_model) == "ForceModelSettings(drag_model=NRLMSISE00, gravity_order=Some(36), include_drag=true)"
    s.step_size = 0.5
    s.performance_priority = P.Speed
    assert repr(s) == "IntegratorSettings(priority=Speed, step_size=0.5)"
    assert s.integrator_type == enums.IntegratorType.GaussJackson8 and s.force_model.gravity_order == 36
    f = ForceModelSettings(P.Speed)
    f.gravity_order = None
    f.include_drag = False
    f.drag_model = enums.DragModel.Ballistic
    assert repr(f) == "ForceModelSettings(drag_model=Ballistic, gravity_order=None, include_drag=false)"


def test_force_model_is_held_by_value():
    s = IntegratorSettings.default()
    f = s.force_model
    f.include_drag = False
    assert s.force_model.include_drag is True
    s.force_model = f
    assert s.force_model.include_drag is False
    f.include_drag = True
    assert s.force_model.include_drag is False


def test_setters_store_anything_of_the_right_kind():
    s = IntegratorSettings.default()
    for value in (0.0, -60.0, float("inf")):
        s.step_size = value
        assert s.step_size == value
    s.absolute_tolerance = 3
    assert s.absolute_tolerance == 3.0 and isinstance(s.absolute_tolerance, float)
    f = ForceModelSettings(P.Balanced)
    f.third_bodies = []
    assert f.third_bodies == []
    f.third_bodies = (Moon, Moon)
    assert f.third_bodies == [Moon, Moon]
    f.central_body = Sun
    f.atmosphere_radius = -1.0
    f.gravity_order = 4294967295
    assert (f.central_body, f.atmosphere_radius, f.gravity_order) == (Sun, -1.0, 4294967295)


@pytest.mark.parametrize("field", ["absolute_tolerance", "relative_tolerance"])
@pytest.mark.parametrize(
    "value, shown", [(float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"), (-1e-12, "-1e-12")]
)
def test_unusable_tolerances_are_refused_where_they_are_set(field, value, shown):
    s = IntegratorSettings.new_dp54(P.Balanced)
    before = getattr(s, field)
    with pytest.raises(ValueError, match=f"^{field} must be finite and non-negative; got {shown}$"):
        setattr(s, field, value)
    assert getattr(s, field) == before
    setattr(s, field, 0.0)
    assert getattr(s, field) == 0.0


def test_setter_refusals():
    f = ForceModelSettings(P.Balanced)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        f.gravity_order = 4294967296
    with pytest.raises(OverflowError):
        f.gravity_order = -1
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        f.third_bodies = "Sun"
    with pytest.raises(TypeError):
        f.third_bodies = [Sun, 1]
    assert f.third_bodies == [Sun, Moon]
    # A setter's refused value is named "value".
    with pytest.raises(TypeError, match="^argument 'value': 'EphemerisSource' object cannot be cast as 'DragModel'$"):
        f.drag_model = enums.EphemerisSource.Horizons
    with pytest.raises(TypeError, match="priority"):
        ForceModelSettings(1)
    with pytest.raises(TypeError, match="priority"):
        IntegratorSettings.new_dp54("Speed")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del f.use_srp
    s = IntegratorSettings(priority=P.Speed)
    with pytest.raises(TypeError, match="^argument 'value': "):
        s.force_model = s
