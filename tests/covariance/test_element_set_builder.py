"""The element set an orbit estimate is published as: the Brouwer semi-major axis against
python-sgp4's own un-Kozai step, and the fields each theory gets."""

import math
import re

import pytest
from sgp4.api import WGS72
from sgp4.model import Satrec  # the pure-Python record, which keeps no_unkozai

from support import sgp4_cases

WGS72_MU = 398600.8
EGM96_MU = 398600.4415
TWO_PI = 2.0 * math.pi
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

# KeplerianType codes: MeanKozaiGP, MeanBrouwerGP, MeanBrouwerXP, MeanKozaiPPT3, Osculating.
KOZAI_GP, BROUWER_GP, BROUWER_XP, KOZAI_PPT3, OSCULATING = range(5)
NO_FORCES = (math.nan, 0.0, 0.0, 0.0)


def build(hooks, elements, output_type, force_terms=NO_FORCES, template=None, norad_id=None):
    designator, revolution, classification, number = template or (None, 0, 0, 0)
    fields = hooks.element_set_from_equinoctial(
        elements, output_type, force_terms, designator, revolution, classification, number, norad_id
    )
    names = "elements mu type ephemeris_type number designator revolution classification set id name forces epoch"
    return dict(zip(names.split(), fields))


def axis(mean_motion_rad_min):
    return (WGS72_MU / (mean_motion_rad_min / 60.0) ** 2) ** (1.0 / 3.0)


def test_brouwer_axis_is_the_one_of_sgp4s_unkozaied_mean_motion(testing_module):
    # Every verification set spans near-earth and deep-space, low and high eccentricity and
    # inclinations on both sides of the critical one.
    checked = 0
    for line1, line2, _ in sgp4_cases.SETS:
        sat = Satrec.twoline2rv(line1, line2, WGS72)
        elements = (axis(sat.no_kozai), sat.ecco, sat.inclo, sat.nodeo, sat.argpo, sat.mo)
        vector = testing_module.keplerian_to_equinoctial(elements)
        brouwer = build(testing_module, vector, BROUWER_GP)["elements"]
        assert brouwer[0] == pytest.approx(axis(sat.no_unkozai), rel=1e-12, abs=0.0), line1
        # The other theories keep the fitted axis.
        for theory in (KOZAI_GP, BROUWER_XP, KOZAI_PPT3):
            assert build(testing_module, vector, theory)["elements"][0] == vector[0]
        checked += 1
    assert checked > 30


def test_fields_of_each_theory(testing_module):
    # An orbit with every angle past pi, so the wrapped angles are visible.
    elements = (7200.0, 0.01, 2.5, 4.0, 5.0, 6.0)
    vector = testing_module.keplerian_to_equinoctial(elements)
    forces = (0.02, 1e-5, 2e-11, 3.5e-4)
    cases = [
        (KOZAI_GP, 0, WGS72_MU),
        (BROUWER_GP, 2, WGS72_MU),
        (BROUWER_XP, 4, EGM96_MU),
        (KOZAI_PPT3, 3, WGS72_MU),
    ]
    for theory, ephemeris_type, mu in cases:
        got = build(testing_module, vector, theory, forces)
        assert (got["type"], got["ephemeris_type"], got["mu"]) == (theory, ephemeris_type, mu)
        assert got["forces"] == forces and got["epoch"]
        assert (got["name"], got["set"], got["number"]) == (None, 0, 99999)
        assert (got["designator"], got["revolution"], got["classification"]) == ("", 0, 0)
        assert UUID.match(got["id"])
        if theory != BROUWER_GP:
            assert got["elements"][:3] == pytest.approx(elements[:3], rel=1e-12)
        for value, want in zip(got["elements"][3:], elements[3:]):
            assert 0.0 <= value < TWO_PI and value == pytest.approx(want, abs=1e-12)
    # A fresh identifier per call; an absent agom stays absent.
    first, second = (build(testing_module, vector, KOZAI_GP) for _ in range(2))
    assert first["id"] != second["id"] and first["forces"] == (None, 0.0, 0.0, 0.0)


def test_identity_from_the_template_and_the_number_rule(testing_module):
    vector = testing_module.keplerian_to_equinoctial((7000.0, 0.001, 0.9, 0.1, 0.2, 0.3))
    template = ("98067A  ", 4321, 2, 25544)
    got = build(testing_module, vector, KOZAI_GP, template=template)
    # Designator, revolution number and classification travel; the template's name, element-set
    # number and id do not.
    assert (got["designator"], got["revolution"], got["classification"]) == ("98067A  ", 4321, 2)
    assert (got["number"], got["name"], got["set"]) == (25544, None, 0) and got["id"] != "template id"
    assert build(testing_module, vector, KOZAI_GP, template=template, norad_id=7)["number"] == 7
    assert build(testing_module, vector, KOZAI_GP, norad_id=0)["number"] == 0
