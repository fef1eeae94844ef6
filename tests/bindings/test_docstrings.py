"""Docstrings of every submodule's surface: each member documents itself, and a callable's Args section
names each of its parameters, so a copied or stale docstring shows."""

import inspect
import re
import types

import pytest

from norvane import _norvane, enums

MODULES = [
    module
    for name in _norvane.__all__
    if isinstance(module := getattr(_norvane, name), types.ModuleType) and module is not enums
]
ITEMS = [getattr(module, name) for module in MODULES for name in getattr(module, "__all__", [])]
CLASSES = [getattr(enums, name) for name in enums.__all__] + [
    item for item in ITEMS if isinstance(item, type) and not issubclass(item, BaseException)
]
FUNCTIONS = [item for item in ITEMS if callable(item) and not isinstance(item, type)]


def own_members(cls):
    # Class attributes that are instances (enum members, registry accessors) carry their class's text.
    return {
        name: getattr(cls, name).__doc__
        for name, value in vars(cls).items()
        if not name.startswith("_") and not isinstance(value, tuple(CLASSES))
    }


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_every_member_has_its_own_docstring(cls):
    docs = own_members(cls)
    if cls.__name__ == "SensorPlatform":
        assert cls.__doc__ is None  # the one class without a docstring
    else:
        assert cls.__doc__ and cls.__doc__.split("\n", 1)[0].endswith(".")
    assert all(isinstance(doc, str) and doc.strip() for doc in docs.values()), docs
    assert len(set(docs.values())) == len(docs) and cls.__doc__ not in docs.values()


def documented_arguments(doc):
    section = doc.split("\nArgs:\n", 1)[1].split("\n\n", 1)[0] if "\nArgs:\n" in doc else ""
    return re.findall(r"^    (\w+) \(", section, re.MULTILINE)


CALLABLES = [
    (f"{cls.__name__}.{name}", getattr(cls, name))
    for cls in CLASSES
    for name in own_members(cls)
    if callable(getattr(cls, name))
] + [(f.__name__, f) for f in FUNCTIONS]


# Methods that change their object in place, return None and cannot fail document no result.
PROCEDURES = {
    "Ephemeris.add_state",
    "Ephemeris.push_teme_state",
    "Ephemeris.finalize_uniform_grid",
    "OrbitPlotData.add_state",
    "SGP4.extend_xp_cache",
    "Integrator.invalidate_gj8_cache",
    "TLECatalog.add",
    "TLECatalog.clear",
    "Satellite.add_sensor",
    "Satellite.add_tank",
    "Satellite.add_thruster",
    "GroundStation.add_sensor",
    "SensorNetwork.add_ground_station",
    "SensorNetwork.add_observer_satellite",
    "ExtendedKalmanFilter.reset_maneuver_detector",
    "ExtendedKalmanFilter.set_a_priori",
    "ExtendedKalmanFilter.set_adaptive_process_noise_parameters",
    "ExtendedKalmanFilter.set_observations",
    "ExtendedKalmanFilter.set_process_noise",
    "UnscentedKalmanFilter.inflate_covariance",
    "UnscentedKalmanFilter.reset_maneuver_detector",
    "UnscentedKalmanFilter.set_adaptive_process_noise_parameters",
    "UnscentedKalmanFilter.set_process_noise",
    "UnscentedKalmanFilter.set_sigma_parameters",
    "ParticleFilter.set_process_noise",
    "ParticleFilter.set_measurement_noise_scale",
    "ParticleFilter.set_innovation_gate_chi_squared",
    "EnsembleKalmanFilter.set_process_noise",
    "EnsembleKalmanFilter.set_measurement_noise_scale",
    "EnsembleKalmanFilter.set_innovation_gate_chi_squared",
    "AdaptiveOrbitEstimator.set_innovation_gate_chi_squared",
    "AdaptiveOrbitEstimator.set_process_noise",
    "AdaptiveOrbitEstimator.set_smoothing_lag",
    "AdaptiveOrbitEstimator.set_adaptive_process_noise",
}


@pytest.mark.parametrize("name, target", CALLABLES, ids=[name for name, _ in CALLABLES])
def test_args_section_names_every_parameter(name, target):
    parameters = [p for p in inspect.signature(target).parameters if p not in ("self", "cls")]
    assert documented_arguments(target.__doc__) == parameters
    assert name in PROCEDURES or re.search(r"\n(Returns|Raises):\n    \S", target.__doc__)
