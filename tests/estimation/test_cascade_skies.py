"""The regime cascade on dense skies where neighbours do not move alike: objects that cross,
neighbours at different rates, a fast dense stare of low orbits and clutter. Every tracklet must
be motion one object could make, and the cascade must place about as many of the clean
detections as the default formation does."""

import pytest

from norvane.enums import TrackletFormation
from support import cascade_skies as skies

CASCADE = TrackletFormation.regime_cascade()
MARGIN = 0.02  # share of clean detections the cascade may place fewer than the default formation


def case(generator, marks=(), **settings):
    name = ", ".join(f"{k}={v}" for k, v in settings.items())
    return pytest.param(generator, settings, marks=marks, id=f"{generator}({name})")


SKIES = [
    case("four_crossing_objects"),
    case("crossing_pairs", seed=2, pairs=2),
    case("crossing_pairs", seed=4, pairs=2),
    case("crossing_pairs", seed=7, pairs=2),
    case("crossing_pairs", seed=5, pairs=3),
    case("crossing_pairs", seed=8, pairs=3),
    case("crossing_pairs", seed=9, pairs=3),
    case("crossing_pairs", seed=1, pairs=6, cadence=5.0),
    case("crossing_pairs", seed=9, pairs=6, cadence=5.0),
    case("crossing_pairs", seed=4, pairs=6, cadence=5.0),
    case("three_at_different_rates"),
    case("rate_cluster", seed=1),
    case("rate_cluster", seed=5),
    case("rate_cluster", seed=9),
    case("rate_cluster", seed=4, spread=0.05),
    case("rate_cluster", seed=1, spread=0.0),
    case("rate_cluster", seed=6, spread=0.0),
    case("fast_stare", seed=1),
    case("fast_stare", seed=4),
    case("fast_stare", seed=5),
    case("fast_stare", seed=7),
    case("fast_stare", seed=4, objects=100),
    case("fast_stare", seed=6, objects=100),
    case("fast_stare", seed=9, objects=100),
    case("fast_stare", seed=1, objects=30),
    case("clutter", seed=2),
    case("clutter", seed=6, cadence=1.0),
    case("clutter", seed=1),
    case("clutter", seed=3, cadence=1.0),
]


@pytest.mark.parametrize(("generator", "settings"), SKIES)
def test_the_cascade_forms_only_tracklets_one_object_could_make(generator, settings):
    sky = getattr(skies, generator)(**settings)
    cascade = skies.judge(sky, skies.formed(sky, CASCADE)[0])
    default = skies.judge(sky, skies.formed(sky)[0])
    assert cascade.wrong == []
    assert cascade.chains == []
    assert cascade.share >= default.share - MARGIN, (cascade.share, default.share)


@pytest.mark.parametrize("top", [1800.0, 2500.0])
def test_no_tracklet_steps_faster_than_the_fastest_band(top):
    # Bands slower than a fast stare's objects (0.5-1 degree a second): no tracklet of the cascade
    # may move between two members faster than its fastest band lets one object move (with the
    # gate of the noise); the end stages joined such steps.
    sky = skies.fast_stare(1)
    bands = [40.0 * skies.ARCSECOND, 400.0 * skies.ARCSECOND, top * skies.ARCSECOND]
    tracklets = skies.formed(sky, TrackletFormation.regime_cascade(rate_bands=bands))[0]
    steps = []
    for t in tracklets:
        ids = [o.id for o in t.observations]
        for a, b in zip(ids, ids[1:]):
            elapsed = sky.times[sky.frame[b]] - sky.times[sky.frame[a]]
            apart = skies.separation(sky.directions[a], sky.directions[b])
            steps.append((apart - bands[-1] * elapsed) / sky.sigma)
    assert max(steps) <= 10.0
