"""The UCT candidate generator's profile and builders, its report records on runs that need no
propagation, and the refinement settings: texts, refusals and the empty and duplicate batches."""

import math

import pytest

from norvane.bodies import Constellation, Sensor
from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import AdmissibleRegionSampling, ReferenceFrame, TimeSystem, UCTIODMethod
from norvane.estimation import (
    InnovationGateEscalation,
    Observation,
    UCTCandidate,
    UCTCandidateGenerator,
    UCTCandidateReport,
    UCTGenerationDiagnostics,
    UCTRefinementConfig,
)
from norvane.time import ModifiedJulianDate, TimeSpan

DEFAULT_CONFIG = (
    "UCTRefinementConfig(reject_bad_observations=False, max_iterations=50, innovation_gate_chi_squared=None, "
    "innovation_gate_escalation=None, estimate_drag=False, estimate_srp=False)"
)


def observation(obs_id, seconds, ra=0.5, sensor_id="s1"):
    epoch = ModifiedJulianDate(58600, 0, TimeSystem.UTC) + TimeSpan.from_seconds(seconds)
    sensor = Sensor()
    sensor.id = sensor_id
    sensor.angular_noise = 4.8e-6
    observer = CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(6378.0, 0.0, 0.0), None)
    o = Observation(sensor, TopocentricState(epoch, TopocentricElements(ra, 0.1), ReferenceFrame.TEME, observer))
    o.id = obs_id
    return o


def test_refinement_config_defaults_texts_and_getters():
    config = UCTRefinementConfig()
    assert repr(config) == DEFAULT_CONFIG
    assert config.max_iterations == 50 and config.innovation_gate_chi_squared is None
    gated = UCTRefinementConfig(True, 7, 9, InnovationGateEscalation(0, 0.5, 2.5, 3), True, False)
    assert gated.innovation_gate_chi_squared == 9.0 and isinstance(gated.innovation_gate_chi_squared, float)
    assert repr(gated) == (
        "UCTRefinementConfig(reject_bad_observations=True, max_iterations=7, innovation_gate_chi_squared=9, "
        "innovation_gate_escalation=InnovationGateEscalation(window=0, trigger_fraction=0.5, inflation_factor=2.5, "
        "maximum_rungs=3), estimate_drag=True, estimate_srp=False)"
    )
    # An escalation without a gate is kept as given; every read is a new object.
    ungated = UCTRefinementConfig(innovation_gate_escalation=InnovationGateEscalation(5, 2.0, 0.5, 0))
    first, second = ungated.innovation_gate_escalation, ungated.innovation_gate_escalation
    assert first is not second and (first.window, first.trigger_fraction, first.maximum_rungs) == (5, 2.0, 0)
    assert UCTRefinementConfig(innovation_gate_chi_squared=5e-324).innovation_gate_chi_squared == 5e-324


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"max_iterations": 0, "innovation_gate_chi_squared": -1.0}, "max_iterations must be at least 1"),
        ({"innovation_gate_chi_squared": 0.0}, "innovation_gate_chi_squared must be finite and positive; got 0"),
        ({"innovation_gate_chi_squared": -1.0}, "innovation_gate_chi_squared must be finite and positive; got -1"),
        ({"innovation_gate_chi_squared": math.inf}, "innovation_gate_chi_squared must be finite and positive; got inf"),
        ({"innovation_gate_chi_squared": math.nan}, "innovation_gate_chi_squared must be finite and positive; got NaN"),
    ],
)
def test_refinement_config_refusals(kwargs, message):
    with pytest.raises(ValueError) as raised:
        UCTRefinementConfig(**kwargs)
    assert str(raised.value) == message


def test_refinement_config_argument_types():
    with pytest.raises(TypeError, match="reject_bad_observations"):
        UCTRefinementConfig(reject_bad_observations="yes")
    with pytest.raises(TypeError, match="innovation_gate_escalation"):
        UCTRefinementConfig(innovation_gate_escalation=3.0)


def test_generator_builders_copy_and_keep_the_receiver():
    generator = UCTCandidateGenerator()
    assert repr(generator) == "UCTCandidateGenerator(max_expansion_iterations=5)"
    nine = generator.with_max_expansion_iterations(9)
    assert repr(nine) == "UCTCandidateGenerator(max_expansion_iterations=9)"
    assert repr(generator) == "UCTCandidateGenerator(max_expansion_iterations=5)"
    assert repr(generator.with_max_expansion_iterations(0)) == "UCTCandidateGenerator(max_expansion_iterations=0)"
    with pytest.raises((TypeError, OverflowError)):
        generator.with_max_expansion_iterations(-1)
    # Builders check types only.
    generator.with_ar_bounds(-1.0, 10.0, 2.0)
    generator.with_iod_method(UCTIODMethod.Lambert)
    generator.with_refinement_config(UCTRefinementConfig(max_iterations=3))
    generator.with_a_priori_satellites(Constellation()).with_a_priori_satellites()
    with pytest.raises(TypeError, match="iod_method"):
        generator.with_iod_method(3)
    for name in ("UCTCandidateGenerator", "UCTCandidate", "UCTCandidateReport", "UCTGenerationDiagnostics"):
        cls = {
            "UCTCandidateGenerator": UCTCandidateGenerator,
            "UCTCandidate": UCTCandidate,
            "UCTCandidateReport": UCTCandidateReport,
            "UCTGenerationDiagnostics": UCTGenerationDiagnostics,
        }[name]
        assert cls.__module__ == "norvane.uct"
        assert repr(cls) == f"<class 'norvane.uct.{name}'>"
    for record in (UCTCandidate, UCTCandidateReport, UCTGenerationDiagnostics):
        with pytest.raises(TypeError):
            record()


def test_ar_sampling_budget_is_refused_before_anything_runs():
    generator = UCTCandidateGenerator()
    generator.with_ar_sampling(AdmissibleRegionSampling.grid(100, 1000))
    with pytest.raises(ValueError) as raised:
        generator.with_ar_sampling(AdmissibleRegionSampling.grid(10**9, 10**9))
    assert str(raised.value) == (
        "ar_sampling asks for 1000000000000000000 points per tracklet; at most 100000 are allowed"
    )
    with pytest.raises(ValueError, match="100001 points"):
        generator.with_ar_sampling(AdmissibleRegionSampling.quasi_monte_carlo(100001))


def test_empty_batch_report():
    report = UCTCandidateGenerator().generate([])
    assert len(report) == 0 and repr(report) == "UCTCandidateReport(candidates=0, unassociated=0)"
    assert report.candidates == [] and report.satellite_ids == [] and report.post_fit_chi_squareds == []
    assert report.recovered_satellite_ids == [] and report.unassociated_observation_ids == []
    assert report.catalog_associated_observations == []
    d = report.diagnostics
    assert repr(d) == "UCTGenerationDiagnostics(tracklets=0, candidate_spans=0)"
    counts = (
        d.tracklet_count,
        d.ar_particle_count,
        d.candidate_span_count,
        d.singleton_span_count,
        d.ungrouped_tracklet_count,
        d.catalog_prefilter_associated_count,
        d.expansion_iteration_count,
        d.partially_fitted_span_count,
        d.filter_fallback_span_count,
    )
    assert counts == (0,) * 9 and d.candidate_span_size_distribution == []
    assert d.refinement_failure_counts == {}
    for span in (d.catalog_prefilter_duration, d.catalog_postcheck_duration):
        assert repr(span) == repr(TimeSpan(0, 0))
    iod, hypotheses = d.iod_duration, d.hypothesis_generation_duration
    assert repr(iod) == repr(hypotheses)
    assert report.diagnostics is not report.diagnostics


def test_generate_refuses_a_string():
    with pytest.raises(TypeError) as raised:
        UCTCandidateGenerator().generate("obs")
    assert "'observations'" in str(raised.value) and "'str'" in str(raised.value)


def test_duplicate_deliveries_are_reported_once():
    # a: delivered twice identically; b: two deliveries that disagree (removed from the run);
    # nothing forms a tracklet, so every id is unassociated, once, in first-occurrence order.
    batch = [
        observation("b", 0.0),
        observation("a", 10.0),
        observation("a", 10.0),
        observation("b", 20.0, ra=0.6),
        observation("c", 30.0),
    ]
    for catalogue in (None, Constellation()):
        report = UCTCandidateGenerator().with_a_priori_satellites(catalogue).generate(batch)
        assert report.unassociated_observation_ids == ["b", "a", "c"]
        assert report.candidates == [] and report.catalog_associated_observations == []


# Earth's rotation rate [rad/s]: the velocity of the cascade skies' ground observer at (6378, 0, 0) km.
EARTH_ROTATION = 7.2921159e-5
ARCSECOND = math.radians(1.0 / 3600.0)
CLOUD_REFUSAL = (
    r"the hypothesis clouds of (\d+) tracklets would take up to (\d+) bytes, more than the memory budget of "
    r"{budget} bytes; group fewer tracklets at a time or sample fewer particles"
)


def generator_rows(sky):
    """The rows and ids of the test-only generator entry for a sky of `support.cascade_skies`."""
    rows, ids = [], []
    for o in sky.observations:
        state = o.topocentric_state
        p = state.origin_state.position
        angles = state.elements
        rows.append(
            [float(state.epoch.days), float(state.epoch.nanoseconds), angles.right_ascension, angles.declination]
            + [p.x, p.y, p.z, -EARTH_ROTATION * p.y, EARTH_ROTATION * p.x, 0.0, ARCSECOND]
        )
        ids.append(o.id)
    return rows, ids


def test_generate_raises_a_grouping_refused_for_memory_instead_of_reporting_nothing_grouped(testing_module):
    # A grouping that failed used to come back as a report with every tracklet ungrouped, as though
    # nothing in the sky went together. On a clutter sky and on a sparse group of objects among
    # clutter, a memory budget below what the clouds take raises the refusal (its count the
    # tracklets formed), and once the budget is restored the run is what it was.
    import re

    from support import cascade_skies

    testing = testing_module
    skies = {
        "clutter": cascade_skies.clutter(1, frames=8, per_frame=30, field=0.2),
        "sparse group among clutter": cascade_skies.sparse_group(0, clutter=5),
    }
    for name, sky in skies.items():
        rows, ids = generator_rows(sky)
        before = testing.uct_generate_counts(rows, ids)
        assert before[1] > 0, name
        budget = 1 << 16
        previous = testing.set_evidence_memory_budget(budget)
        try:
            with pytest.raises(ValueError) as caught:
                testing.uct_generate_counts(rows, ids)
        finally:
            testing.set_evidence_memory_budget(previous)
        refusal = re.fullmatch(CLOUD_REFUSAL.format(budget=budget), str(caught.value))
        assert refusal and int(refusal[1]) >= before[1] and int(refusal[2]) > budget, (name, str(caught.value))
        assert previous == 0 and testing.uct_generate_counts(rows, ids) == before, name
