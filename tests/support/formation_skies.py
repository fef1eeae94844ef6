"""A table of ordinary skies for tracklet formation (neighbours that cross, clusters at near
rates, a fast stare, clutter sparse and dense, a survey field and a simulated tasking night) and the fingerprint
of the tracklets each strategy forms from them (tests/data/tracklets/formation_digests.json)."""

from norvane.elements import Tracklet
from norvane.enums import TrackletFormation
from norvane.estimation import TrackletFormationConfig
from support import cascade_skies as skies
from support import tracklet_truth as truth

SKIES = {
    "four_crossing_objects": lambda: skies.four_crossing_objects().observations,
    "three_at_different_rates": lambda: skies.three_at_different_rates().observations,
    "crossing_pairs_2": lambda: skies.crossing_pairs(2, 2).observations,
    "crossing_pairs_5": lambda: skies.crossing_pairs(5, 3).observations,
    "crossing_pairs_1_fast": lambda: skies.crossing_pairs(1, 6, cadence=5.0).observations,
    "rate_cluster_1": lambda: skies.rate_cluster(1).observations,
    "rate_cluster_9": lambda: skies.rate_cluster(9).observations,
    "rate_cluster_6_parallel": lambda: skies.rate_cluster(6, spread=0.0).observations,
    "fast_stare_30": lambda: skies.fast_stare(1, objects=30).observations,
    "fast_stare_100": lambda: skies.fast_stare(4, objects=100).observations,
    "clutter_2": lambda: skies.clutter(2).observations,
    "clutter_6_fast": lambda: skies.clutter(6, cadence=1.0).observations,
    "clutter_dense": lambda: skies.clutter(1, frames=40, per_frame=250, field=0.2).observations,
    "dense_field_40": lambda: skies.dense_field(3, objects=40, frames=40).observations,
    "night": lambda: truth.simulate_night(seed=7, objects=24, sites=3, hours=6.0).observations,
}
NAMES = sorted(SKIES)
STRATEGIES = {"default": None, "cascade": TrackletFormation.regime_cascade()}


def fingerprint(name):
    """{strategy: [count of tracklets, digest]} for sky `name`."""
    observations = SKIES[name]()
    out = {}
    for label, strategy in STRATEGIES.items():
        report = Tracklet.get_formation_report(observations, config=TrackletFormationConfig(strategy))
        out[label] = [len(report.tracklets), skies.digest(report.tracklets)]
    return out
