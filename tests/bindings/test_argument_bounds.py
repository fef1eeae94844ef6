"""List arguments are refused by their length before a single item is converted: a list of one
object repeated ten million times costs Python 80 MB of references, while its copies here (and
the work each item implies) would cost gigabytes and seconds before anything was checked. The
items below are not even of the right type: the refusal comes first."""

import os
import resource
import time

import pytest

from norvane.bodies import (
    Constellation,
    LaunchStage,
    LaunchVehicle,
    RegimePopulation,
    Satellite,
    SensorNetwork,
    SyntheticCorpus,
    SyntheticCorpusConfig,
    Thruster,
)
from norvane.elements import CartesianState, CartesianVector, HypothesisCloud, RelativeWaypointTarget, Tracklet
from norvane.enums import OrbitRegime, ReferenceFrame, TimeSystem
from norvane.estimation import (
    DoubleRIOD,
    EnsembleKalmanFilter,
    ExtendedKalmanFilter,
    GoodingIOD,
    KarimiMortariIOD,
    MultiRevGaussIOD,
    ObservationCollection,
    ParticleFilter,
    UCTCandidateGenerator,
    UnscentedKalmanFilter,
)
from norvane.events import SensorSchedulingOptions
from norvane.propagation import BurnSchedule, ClohessyWiltshireModel, ManeuverPlanAssembler, RPOProfile
from norvane.time import ModifiedJulianDate, TimeSpan
from support.processes import run_python
from support.sensors import sensor

MU = 398600.4418
EPOCH = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
LATER = ModifiedJulianDate(60001, 0, TimeSystem.UTC)
STEP = TimeSpan(0, 60 * 10**9)
ORBITING = Satellite().with_cartesian_state(
    CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, 7.5, 0.0))
)
RIC = CartesianState(EPOCH, ReferenceFrame.RIC, CartesianVector(1.0, 0.0, 0.0), CartesianVector(0.0, 0.0, 0.0))
CORPUS = SyntheticCorpusConfig([RegimePopulation(OrbitRegime.LEO, 1)], EPOCH, TimeSpan(0, 0), TimeSpan(0, 0), 1)

# (call on the list, the argument, its bound)
CASES = {
    "UCTCandidateGenerator.generate": (lambda many: UCTCandidateGenerator().generate(many), "observations", 10**6),
    "ObservationCollection": (lambda many: ObservationCollection(many), "observations", 10**6),
    "Satellite.get_residuals": (lambda many: Satellite().get_residuals(many), "observations", 10**6),
    "Satellite.get_rms": (lambda many: Satellite().get_rms(many), "observations", 10**6),
    "GoodingIOD": (lambda many: GoodingIOD(many, MU), "observations", 64),
    "DoubleRIOD": (lambda many: DoubleRIOD(many, MU), "observations", 64),
    "KarimiMortariIOD": (lambda many: KarimiMortariIOD(many, [None] * 3, MU), "observations", 64),
    "MultiRevGaussIOD": (lambda many: MultiRevGaussIOD(many, MU), "observations", 64),
    "HypothesisCloud": (lambda many: HypothesisCloud(EPOCH, many), "hypotheses", 10**6),
    "LaunchVehicle": (lambda many: LaunchVehicle(many, 0.0), "stages", 64),
    "LaunchStage": (lambda many: LaunchStage(1000.0, many, Thruster("main", 400.0, 300.0)), "tanks", 64),
    "SyntheticCorpus.generate": (lambda many: SyntheticCorpus.generate(CORPUS, many), "stations", 10**4),
    "Constellation.get_uct_validity_from_tracklets": (
        lambda many: Constellation().get_uct_validity_from_tracklets(Satellite(), many, []),
        "all_tracklets",
        10**6,
    ),
    "SensorNetwork.schedule_effects": (
        lambda many: SensorNetwork().schedule_effects(many, EPOCH, LATER, SensorSchedulingOptions()),
        "effects",
        10**5,
    ),
    "ManeuverPlanAssembler": (
        lambda many: ManeuverPlanAssembler(
            ClohessyWiltshireModel(0.00113), RIC, many, RelativeWaypointTarget(CartesianVector(0, 0, 0)), LATER
        ),
        "burn_epochs",
        10**4,
    ),
    "BurnSchedule": (lambda many: BurnSchedule(many, LATER), "burn_epochs", 10**4),
    "RPOProfile.with_waypoints": (lambda many: RPOProfile(2.0, LATER).with_waypoints(many), "waypoints", 1000),
    # Lists of observations and tracklets: each item is a copied record of a kilobyte or more and
    # a prediction, so they take the bound of one estimation batch.
    **{
        f"{cls.__name__}": (lambda many, cls=cls: cls(many, Satellite()), "observations", 10**6)
        for cls in (ExtendedKalmanFilter, UnscentedKalmanFilter, ParticleFilter, EnsembleKalmanFilter)
    },
    "ExtendedKalmanFilter.set_observations": (
        lambda many: ExtendedKalmanFilter([], ORBITING).set_observations(many),
        "observations",
        10**6,
    ),
    "UnscentedKalmanFilter.with_a_priori_observations": (
        lambda many: UnscentedKalmanFilter([], ORBITING).with_a_priori_observations(many),
        "a_priori_observations",
        10**6,
    ),
    **{
        f"Satellite.{name}": (lambda many, name=name: getattr(Satellite(), name)(many, 1.0, 2.0), "observations", 10**6)
        for name in (
            "characterize_stability",
            "characterize_stability_gregory_loredo",
            "characterize_stability_quasi_periodic_gp",
        )
    },
    "ObservationCollection.get_list": (lambda many: ObservationCollection.get_list(many), "observations", 10**6),
    "Tracklet.fit_list": (lambda many: Tracklet.fit_list(many), "tracklets", 10**6),
    "Tracklet.get_candidate_grouping_report": (
        lambda many: Tracklet.get_candidate_grouping_report(many, None),
        "tracklets",
        10**6,
    ),
    "Tracklet.get_formation_report": (
        lambda many: Tracklet.get_formation_report(many, config=None),
        "observations",
        10**6,
    ),
    "Tracklet.get_formation_report prior": (
        lambda many: Tracklet.get_formation_report([], many, config=None),
        "prior_tracklets",
        10**6,
    ),
    # An element-set history of one object: each set is a propagation of its stretch.
    "Satellite.from_tles": (lambda many: Satellite.from_tles("x", many, EPOCH, LATER, STEP), "tles", 10**5),
    # Coverage: every sensor and every site is at least one of the 2,000,000 sensor-site pairs.
    "Satellite.get_coverage_grid": (
        lambda many: Satellite().get_coverage_grid(sensor("s"), many, EPOCH, LATER, STEP),
        "sites",
        2 * 10**6,
    ),
    "Satellite.optimize_sensor_locations": (
        lambda many: Satellite().optimize_sensor_locations(many, [], EPOCH, LATER, STEP),
        "sensors",
        2 * 10**6,
    ),
    "Constellation.optimize_sensor_locations sites": (
        lambda many: Constellation().optimize_sensor_locations([], many, EPOCH, LATER, STEP),
        "sites",
        2 * 10**6,
    ),
    "Constellation.get_coverage_grids": (
        lambda many: Constellation().get_coverage_grids(many, [], EPOCH, LATER, STEP),
        "sensors",
        2 * 10**6,
    ),
    # Horizon access: each observer holds a table of its states over the window.
    **{
        f"{type(record).__name__}.get_horizon_access_report": (
            lambda many, record=record: record.get_horizon_access_report(many, EPOCH, LATER, 0.0, TimeSpan(0, 0)),
            "observers",
            10**5,
        )
        for record in (Satellite(), Constellation())
    },
}


@pytest.fixture(scope="module")
def many():
    return [object()] * 10**7


@pytest.mark.parametrize("name", CASES)
def test_a_ten_million_item_list_is_refused_by_its_length_naming_the_argument(many, name):
    call, argument, bound = CASES[name]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    began = time.perf_counter()
    with pytest.raises(ValueError) as refused:
        call(many)
    assert time.perf_counter() - began < 5.0
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 50 * 1024  # KiB
    assert str(refused.value) == (f"argument '{argument}': a list of 10000000 items exceeds the limit of {bound} items")


def test_a_list_at_its_bound_is_read_and_one_item_more_is_refused():
    assert BurnSchedule([EPOCH] * 10**4, LATER).burn_count == 10**4
    with pytest.raises(ValueError, match="^argument 'burn_epochs': a list of 10001 items exceeds the limit of 10000"):
        BurnSchedule([EPOCH] * (10**4 + 1), LATER)


class Lying:
    """A sequence that reports one item and yields a flood."""

    def __len__(self):
        return 1

    def __getitem__(self, index):
        if index >= 10**6:
            raise IndexError(index)
        return EPOCH


def test_a_sequence_that_yields_more_than_it_reported_is_refused_at_the_bound():
    with pytest.raises(ValueError, match="^argument 'burn_epochs': a list of more than 10000 items exceeds the limit"):
        BurnSchedule(Lying(), LATER)


class LengthRaises:
    """A sequence whose `__len__` raises: a failing hint is dropped, Ctrl-C in it is not."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise self.error

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return EPOCH


def test_a_length_hint_that_fails_is_dropped_but_an_interrupt_in_it_reaches_the_caller():
    assert BurnSchedule(LengthRaises(RuntimeError("no length")), LATER).burn_count == 2
    with pytest.raises(KeyboardInterrupt):
        BurnSchedule(LengthRaises(KeyboardInterrupt()), LATER)


@pytest.mark.parametrize("length", [257, 10**7])
def test_an_iso_text_longer_than_any_epoch_is_refused_before_it_is_read(length):
    text = "2024-01-01T00:00:00Z" + " " * (length - 20)
    began = time.perf_counter()
    with pytest.raises(ValueError) as refused:
        ModifiedJulianDate.from_iso(text)
    assert time.perf_counter() - began < 5.0
    assert str(refused.value) == f"argument 'iso': a text of {length} characters exceeds the limit of 256 characters"
    # Blanks around an epoch up to the bound still read.
    assert ModifiedJulianDate.from_iso(text[:256]) == ModifiedJulianDate(60310, 0, TimeSystem.UTC)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's own mappings fail first")
def test_running_out_of_memory_reading_a_document_names_the_text():
    """A document of 80 million non-ASCII characters takes 160 MB as UTF-8; with the address
    space capped 64 MB above its use, encoding it fails, which was an empty MemoryError."""
    out = run_python("""
        import resource
        from norvane.elements import ScenarioArtifact, TruthObject
        text = "é" * (80 * 10**6)
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
        for read in (TruthObject.from_json, ScenarioArtifact.from_json):
            try:
                read(text)
                print("read")
            except MemoryError as error:
                print("MemoryError:", error)
    """).stdout.splitlines()
    assert out == ["MemoryError: Out of memory reading a text of 80000000 characters"] * 2


def test_a_list_parameter_without_a_bound_of_its_own_takes_the_default(testing_module):
    # A list of ten million and one references to one object: refused before the first is read.
    many = [object()] * (10**7 + 1)
    with pytest.raises(
        ValueError, match="^argument 'values': a list of 10000001 items exceeds the limit of 10000000 items$"
    ):
        testing_module.Probe.total(many)
    assert testing_module.Probe.total([testing_module.Probe(1.0)] * 3) is not None
