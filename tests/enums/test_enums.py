"""The enum classes of norvane.enums: members, texts, values, representations, comparisons,
hashes, factories and their validation."""

import inspect
import math
import re
import weakref

import pytest

from norvane import enums

# One row per class whose members carry no data:
# (class, [(attribute, text), ...] in code order, get_value (None: no such method; "code"; or
#  the list of values), comparison family, hash family, representation, has __str__, has get_name)
PLAIN = [
    (
        "ReferenceFrame",
        [("TEME", "TEME"), ("ITRF", "ITRF"), ("PEF", "PEF"), ("J2000", "J2000"), ("GCRS", "GCRS"), ("RIC", "RIC")],
        "code",
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "TimeSystem",
        [("UTC", "UTC"), ("TAI", "TAI"), ("TT", "TT"), ("UT1", "UT1"), ("TDB", "TDB"), ("GPS", "GPS")],
        "code",
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "PerformancePriority",
        [("Precision", "Precision"), ("Balanced", "Balanced"), ("Speed", "Speed")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "KeplerianType",
        [
            ("MeanKozaiGP", "MeanKozaiGP"),
            ("MeanBrouwerGP", "MeanBrouwerGP"),
            ("MeanBrouwerXP", "MeanBrouwerXP"),
            ("MeanKozaiPPT3", "MeanKozaiPPT3"),
            ("Osculating", "Osculating"),
        ],
        [0, 2, 4, 3, 6],
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    ("DevicePreference", [("CPU", "CPU"), ("GPU", "GPU"), ("Auto", "Auto")], None, "value", None, "quoted", True, True),
    ("NutationModel", [("IAU2000B", "IAU2000B")], None, "value", None, "quoted", True, True),
    (
        "DragModel",
        [
            ("Ballistic", "Ballistic"),
            ("Exponential", "Exponential"),
            ("HarrisPriester", "HarrisPriester"),
            ("NRLMSISE00", "NRLMSISE00"),
            ("JacchiaRoberts71", "JacchiaRoberts71"),
            ("JacchiaBowman2008", "JacchiaBowman2008"),
        ],
        "code",
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    ("OEMFormat", [("KVN", "KVN"), ("XML", "XML")], "code", "value", None, "quoted", True, True),
    (
        "CreditKind",
        [
            ("Dedicated", "Dedicated"),
            ("Contributing", "Contributing"),
            ("Collateral", "Collateral"),
            ("Opportunistic", "Opportunistic"),
        ],
        None,
        "value",
        "code",
        "quoted",
        True,
        True,
    ),
    (
        "UCTValidity",
        [
            ("LikelyReal", "LikelyReal"),
            ("PossibleCrossTag", "PossibleCrossTag"),
            ("PossibleManeuver", "PossibleManeuver"),
            ("Inconclusive", "Inconclusive"),
        ],
        "code",
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "Classification",
        [("Unclassified", "Unclassified"), ("Confidential", "Confidential"), ("Secret", "Secret")],
        "code",
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    ("CorrectorForm", [("Pec", "Pec"), ("Pece", "Pece")], "code", "value", None, "quoted", True, True),
    (
        "RelativeEvent",
        [("TANGENT", "relative tangent"), ("NODE", "relative node")],
        None,
        "derived",
        "code",
        "quoted",
        True,
        False,
    ),
    ("RelativeFrame", [("Rotating", "Rotating"), ("Inertial", "Inertial")], None, "value", None, "quoted", True, True),
    (
        "UCTIODMethod",
        [
            ("Auto", "Auto"),
            ("Gauss", "Gauss"),
            ("Lambert", "Lambert"),
            ("HerrickGibbs", "HerrickGibbs"),
            ("Laplace", "Laplace"),
            ("DoubleR", "DoubleR"),
            ("Gooding", "Gooding"),
            ("MultiRevGauss", "MultiRevGauss"),
            ("KarimiMortari", "KarimiMortari"),
            ("ARSeed", "ARSeed"),
        ],
        None,
        "direct",
        None,
        "dotted",
        True,
        True,
    ),
    (
        "CoverageMetric",
        [
            ("UniqueSatellitesCovered", "UniqueSatellitesCovered"),
            ("PassCount", "PassCount"),
            ("TotalAccessTime", "TotalAccessTime"),
            ("MultiSensorCoverage", "MultiSensorCoverage"),
            ("UniqueThenAccessTime", "UniqueThenAccessTime"),
            ("TotalVisibilitiesThenAccessTime", "TotalVisibilitiesThenAccessTime"),
        ],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "IntegratorType",
        [("RungeKutta4", "RungeKutta4"), ("DormandPrince54", "DormandPrince54"), ("GaussJackson8", "GaussJackson8")],
        "code",
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "CDMManeuverable",
        [("Yes", "YES"), ("No", "NO"), ("NotApplicable", "N/A")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "CorrectionStage",
        [("IMPULSIVE", "impulsive"), ("FINITE", "finite-burn")],
        None,
        "derived",
        "code",
        "quoted",
        True,
        False,
    ),
    (
        "EphemerisSource",
        [("Analytical", "Analytical"), ("Horizons", "Horizons")],
        "code",
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "PcSampleMotion",
        [("LinearRelative", "LinearRelative"), ("TwoBody", "TwoBody")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "CelestialBody",
        [("Earth", "Earth"), ("Sun", "Sun"), ("Moon", "Moon")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "OrbitRegime",
        [("LEO", "LEO"), ("MEO", "MEO"), ("GEO", "GEO"), ("HEO", "HEO")],
        None,
        "ordered",
        "text",
        "quoted",
        True,
        True,
    ),
    (
        "SensorOptimizer",
        [
            ("Greedy", "Greedy"),
            ("EffectWeighted", "EffectWeighted"),
            ("ConstraintProgramming", "ConstraintProgramming"),
        ],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "TargetDirection",
        [
            ("RADIAL", "radial position"),
            ("IN_TRACK", "in-track position"),
            ("CROSS_TRACK", "cross-track position"),
            ("RADIAL_RATE", "radial velocity"),
            ("IN_TRACK_RATE", "in-track velocity"),
            ("CROSS_TRACK_RATE", "cross-track velocity"),
        ],
        None,
        "derived",
        "code",
        "quoted",
        True,
        False,
    ),
    (
        "DataRefreshMode",
        [("Background", "Background"), ("Blocking", "Blocking")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "InterceptEndgame",
        [("KineticHit", "KineticHit"), ("Rendezvous", "Rendezvous")],
        None,
        "value",
        None,
        "quoted",
        False,
        False,
    ),
    (
        "TrackletModality",
        [
            ("OpticalAngles", "OpticalAngles"),
            ("Radar", "Radar"),
            ("Bistatic", "Bistatic"),
            ("AngleRates", "AngleRates"),
            ("RangeOnly", "RangeOnly"),
            ("DopplerOnly", "DopplerOnly"),
        ],
        "code",
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "UCTObservability",
        [("Confirmed", "Confirmed"), ("Possible", "Possible"), ("Unavailable", "Unavailable")],
        "code",
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "ManeuverObjective",
        [
            ("MINIMUM_BURN_COUNT", "minimum burn count"),
            ("MINIMUM_DELTA_V", "minimum \u0394v"),
            ("MINIMUM_TIME", "minimum time"),
            ("MAXIMUM_SUCCESS", "maximum success"),
        ],
        None,
        "derived",
        "code",
        "quoted",
        True,
        False,
    ),
    (
        "BurnExecutionMode",
        [("Finite", "Finite"), ("Impulsive", "Impulsive")],
        None,
        "value",
        None,
        "quoted",
        False,
        False,
    ),
    (
        "EarthGravityModel",
        [("EGM96", "EGM96"), ("EGM2008", "EGM2008"), ("WGS84", "WGS84")],
        "code",
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    ("MeanElementTheory", [("SGP4", "SGP4"), ("SGP4XP", "SGP4-XP")], None, "value", None, "quoted", True, True),
    (
        "ResamplingStrategy",
        [("Systematic", "Systematic"), ("Multinomial", "Multinomial")],
        "code",
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "InterpolationMethod",
        [("Linear", "LINEAR"), ("Lagrange", "LAGRANGE"), ("Hermite", "HERMITE")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "LaunchScenarioKind",
        [("CoOrbital", "CoOrbital"), ("HighVelocity", "HighVelocity"), ("NewLaunch", "NewLaunch")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "CDMCovarianceMethod",
        [("Calculated", "CALCULATED"), ("Default", "DEFAULT")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "LaunchInterceptMode",
        [("DirectAscent", "DirectAscent"), ("CoOrbital", "CoOrbital")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "AssociationConfidence",
        [("High", "High"), ("Medium", "Medium"), ("Low", "Low")],
        [2, 1, 0],
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "BLSTerminationReason",
        [
            ("Converged", "Converged"),
            ("DampingExhausted", "DampingExhausted"),
            ("IterationLimit", "IterationLimit"),
            ("Stalled", "Stalled"),
        ],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "VeldaObservationType",
        [("Optical", "Optical"), ("Radar", "Radar"), ("Doa", "Doa"), ("Rf", "Rf")],
        ["optical", "radar", "doa", "rf"],
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "EstimationFilterMode",
        [("Nominal", "Nominal"), ("Recovering", "Recovering"), ("Failing", "Failing")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    ("SensorTaskProvenance", [("Goal", "Goal"), ("Backfill", "Backfill")], None, "value", None, "quoted", True, True),
    (
        "TrackletOrphanReason",
        [
            ("UnsupportedMeasurement", "UnsupportedMeasurement"),
            ("ConflictingDelivery", "ConflictingDelivery"),
            ("ArcBelowMinimum", "ArcBelowMinimum"),
            ("Unsegmented", "Unsegmented"),
        ],
        "code",
        "refuse",
        "code",
        "quoted",
        True,
        True,
    ),
    (
        "SensorDowntimeStrategy",
        [
            ("RedundantCollection", "RedundantCollection"),
            ("UntaskedObjectCoverage", "UntaskedObjectCoverage"),
            ("Hybrid", "Hybrid"),
        ],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "SensorSlotSelectionHeuristic",
        [("EarliestFeasible", "EarliestFeasible"), ("MinimumSlew", "MinimumSlew")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "OrbitDeterminationQuality",
        [("High", "High"), ("Medium", "Medium"), ("Low", "Low")],
        [2, 1, 0],
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "HBRShape",
        [("Circle", "Circle"), ("Square", "Square"), ("SquareEquivalentArea", "SquareEquivalentArea")],
        None,
        "value",
        None,
        "quoted",
        True,
        True,
    ),
    (
        "UCTRefinementMethod",
        [("BLS", "BLS"), ("UKF", "UKF"), ("EKF", "EKF")],
        None,
        "direct",
        None,
        "dotted",
        True,
        True,
    ),
    (
        "RelativeOrbitFamily",
        [("NMC", "NMC"), ("FMC", "FMC"), ("PERCH", "Perch"), ("DRIFT", "Drift")],
        None,
        "derived",
        "code",
        "quoted",
        True,
        False,
    ),
]

# The hash of OrbitRegime members: 64-bit FNV-1a of the three-letter names, read as signed.
ORBIT_REGIME_HASHES = [2702910853341976735, 2202966214669346168, -1549682364588323486, 5314369716917738523]

# The registration order of the enum classes (classes of subsystems not built yet are absent).
ORDER = [
    "AdmissibleRegionSampling",
    "AssociationConfidence",
    "BLSTerminationReason",
    "BurnExecutionMode",
    "CDMCovarianceMethod",
    "CDMManeuverable",
    "CelestialBody",
    "VeldaObservationType",
    "Classification",
    "CorrectionStage",
    "CorrectorForm",
    "CoverageMetric",
    "CovarianceType",
    "CreditKind",
    "DataRefreshMode",
    "DevicePreference",
    "DragModel",
    "EarthGravityModel",
    "EphemerisSource",
    "EstimationFilterMode",
    "HBRShape",
    "IntegratorType",
    "InterceptEndgame",
    "InterpolationMethod",
    "KeplerianType",
    "LaunchInterceptMode",
    "LaunchScenarioKind",
    "ManeuverObjective",
    "MeanElementTheory",
    "NutationModel",
    "OEMFormat",
    "OrbitDeterminationQuality",
    "OrbitRegime",
    "PcSampleMotion",
    "PerformancePriority",
    "ReferenceFrame",
    "RelativeEvent",
    "RelativeOrbitFamily",
    "RelativeFrame",
    "ResamplingStrategy",
    "SDAMissionEffect",
    "SensorDowntimeStrategy",
    "SensorOptimizer",
    "SensorTaskProvenance",
    "SensorPlatform",
    "SensorSlotSelectionHeuristic",
    "TargetDirection",
    "SensorTaskType",
    "TimeSystem",
    "TrackletFormation",
    "TrackletModality",
    "TrackletOrphanReason",
    "UCTExpansionMethod",
    "UCTIODMethod",
    "UCTPairBlocking",
    "UCTPairScoring",
    "UCTSpanAssembly",
    "UCTObservability",
    "UCTRefinementMethod",
    "UCTValidity",
]


class NoTruth:
    def __bool__(self):
        raise RuntimeError("no truth value")


class OwnComparisons:
    """An operand whose reflected == gives an object without a truth value."""

    def __eq__(self, other):
        return NoTruth()

    def __ne__(self, other):
        return "reflected !="

    __hash__ = None


# The members of the classes that build members carrying data, in declaration order.
DATA_MEMBERS = [
    ("CovarianceType", ["Inertial", "Relative", "Equinoctial"]),
    (
        "UCTPairScoring",
        [
            "MeasurementSpace",
            "ElementRangeOverlap",
            "BoundaryValueIOD",
            "ParticleMahalanobis",
            "WeightedParticleMahalanobis",
            "GMM",
            "JointFitChiSquared",
            "MeasurementThenParticle",
        ],
    ),
    ("UCTPairBlocking", ["None", "SameSensor", "SkyRateTime", "SkyRateTimeOrOrbitPole"]),
    ("UCTSpanAssembly", ["Chaining", "ContradictionSplit", "FitCheckSplit", "JointFitVerify", "TimeOrderedVerify"]),
    ("TrackletFormation", ["AdaptiveMotionContinuity", "FixedThresholds", "TwoPass", "RegimeCascade"]),
    ("UCTExpansionMethod", ["MahalanobisGate", "ARRespawn"]),
    ("AdmissibleRegionSampling", ["QuasiMonteCarlo", "Grid", "Adaptive"]),
    ("SensorTaskType", ["Sample", "Dwell", "TimeSearch", "GridSearch", "Resolve"]),
    (
        "SDAMissionEffect",
        [
            "Identification",
            "Custody",
            "Characterization",
            "ThreatAssessment",
            "OutcomeAssessment",
            "Discrimination",
            "ChangeDetection",
        ],
    ),
]


def plain_ids(row):
    return row[0]


def test_classes_are_registered_in_their_fixed_order():
    registered = list(enums.__all__)
    assert registered == [name for name in ORDER if name in registered]
    assert {row[0] for row in PLAIN} <= set(registered)
    for name in registered:
        cls = getattr(enums, name)
        assert cls.__module__ == "norvane.enums"
        assert cls.__name__ == name
        # SensorPlatform alone has no docstring.
        assert (cls.__doc__ is None) if name == "SensorPlatform" else cls.__doc__


@pytest.mark.parametrize("row", PLAIN, ids=plain_ids)
def test_members_texts_values_and_representation(row):
    name, members, values, _, _, repr_form, has_str, has_get_name = row
    cls = getattr(enums, name)
    attributes = [getattr(cls, attribute) for attribute, _ in members]
    for code, ((attribute, text), member) in enumerate(zip(members, attributes)):
        assert type(member) is cls
        assert getattr(cls, attribute) is member  # the class attribute is one object
        expected_repr = f"{name}.{attribute}" if repr_form == "dotted" else f"{name}('{text}')"
        assert repr(member) == expected_repr
        assert str(member) == (text if has_str else expected_repr)
        if has_get_name:
            assert member.get_name() == text
        else:
            with pytest.raises(AttributeError):
                member.get_name()
        if values is None:
            with pytest.raises(AttributeError):
                member.get_value()
        else:
            assert member.get_value() == (code if values == "code" else values[code])


@pytest.mark.parametrize(
    "name, members",
    [(row[0], [attribute for attribute, _ in row[1]]) for row in PLAIN] + DATA_MEMBERS,
    ids=[row[0] for row in PLAIN] + [row[0] for row in DATA_MEMBERS],
)
def test_docstring_lists_every_member_in_order(name, members):
    doc = getattr(enums, name).__doc__
    assert doc.split("\n", 1)[0].endswith(".")  # a one-sentence summary heads it
    listed = re.findall(r"^    (\w+)[:(]", doc.split("\nMembers:\n", 1)[1].split("\n\n", 1)[0], re.MULTILINE)
    assert listed == members


@pytest.mark.parametrize("row", PLAIN, ids=plain_ids)
def test_comparison_family(row):
    name, members, _, family, _, _, _, _ = row
    cls = getattr(enums, name)
    attributes = [getattr(cls, attribute) for attribute, _ in members]
    first = attributes[0]
    for i, a in enumerate(attributes):
        for j, b in enumerate(attributes):
            assert (a == b) is (i == j)
            assert (a != b) is (i != j)
            if family == "value":
                assert not (a < b) and not (a <= b) and not (a > b) and not (a >= b)
            elif family == "ordered":
                assert ((a < b), (a <= b), (a > b), (a >= b)) == ((i < j), (i <= j), (i > j), (i >= j))
            elif family == "refuse":
                with pytest.raises(TypeError, match=f"^{name} supports only equality comparison$"):
                    a < b  # noqa: B015
            else:
                with pytest.raises(TypeError):
                    a <= b  # noqa: B015
    # Another type is never equal, whatever the code; ordering against it is the interpreter's TypeError.
    for other in (0, 1, None, str(first), repr(first)):
        assert (first == other) is False
        assert (first != other) is True
        with pytest.raises(TypeError):
            first < other  # noqa: B015
    # The two kinds of inequality part ways on an operand with its own comparisons: the derived kind
    # negates the truth of Python's full == (whose failure propagates), the others leave != to the
    # operand's reflected __ne__.
    if family == "derived":
        with pytest.raises(RuntimeError, match="^no truth value$"):
            first != OwnComparisons()  # noqa: B015
    else:
        assert (first != OwnComparisons()) == "reflected !="


@pytest.mark.parametrize("row", PLAIN, ids=plain_ids)
def test_hash_family(row):
    name, members, _, _, hash_family, _, _, _ = row
    cls = getattr(enums, name)
    attributes = [getattr(cls, attribute) for attribute, _ in members]
    if hash_family is None:
        assert cls.__hash__ is None
        with pytest.raises(TypeError):
            hash(attributes[0])
        with pytest.raises(TypeError):
            {attributes[0]}  # noqa: B018
    elif hash_family == "code":
        assert [hash(m) for m in attributes] == list(range(len(attributes)))
        assert {m: i for i, m in enumerate(attributes)}[attributes[-1]] == len(attributes) - 1
    else:
        assert [hash(m) for m in attributes] == ORBIT_REGIME_HASHES


@pytest.mark.parametrize("name", [row[0] for row in PLAIN])
def test_instances_are_sealed(name):
    cls = getattr(enums, name)
    member = getattr(cls, PLAIN[[row[0] for row in PLAIN].index(name)][1][0][0])
    for args in ((), (0,), (member,)):
        with pytest.raises(TypeError, match=f"^cannot create 'norvane.enums.{name}' instances$"):
            cls(*args)
    with pytest.raises(AttributeError):
        member.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(member)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_members_of_different_classes_never_meet():
    assert enums.ReferenceFrame.TEME != enums.TimeSystem.UTC
    assert enums.TimeSystem.TT != enums.ReferenceFrame.PEF
    assert enums.NutationModel.IAU2000B == enums.NutationModel.IAU2000B
    assert not enums.NutationModel.IAU2000B <= enums.NutationModel.IAU2000B
    assert enums.RelativeEvent.NODE != 1
    assert enums.TargetDirection.RADIAL != "radial position"
    assert (enums.RelativeOrbitFamily.NMC == "NMC") is False
    assert (enums.UCTRefinementMethod.BLS == 0) is False


def test_members_cannot_stand_in_for_their_code_or_text_as_keys():
    table = {"GCRS": 4, 4: "GCRS"}
    assert table[str(enums.ReferenceFrame.GCRS)] == 4
    assert table[enums.ReferenceFrame.GCRS.get_value()] == "GCRS"
    with pytest.raises(TypeError):
        table[enums.ReferenceFrame.GCRS]  # noqa: B018


def test_a_rebound_class_attribute_is_only_rebound_on_the_class():
    original = enums.TimeSystem.UTC
    try:
        enums.TimeSystem.UTC = original
        assert enums.TimeSystem.UTC is original
    finally:
        enums.TimeSystem.UTC = original


@pytest.mark.parametrize(
    "semi_major_axis, regime",
    [
        (7999.999999, "LEO"),
        (8000.0, "MEO"),
        (34999.99999, "MEO"),
        (35000.0, "GEO"),
        (42164, "GEO"),
        (49999.9, "GEO"),
        (50000.0, "HEO"),
        (1e300, "HEO"),
        (0.0, "LEO"),
        (-0.0, "LEO"),
        (-42164.0, "LEO"),
        (math.nan, "LEO"),
        (math.inf, "LEO"),
        (-math.inf, "LEO"),
        (6778.137, "LEO"),
        (26560, "MEO"),
    ],
)
def test_orbit_regime_from_semi_major_axis(semi_major_axis, regime):
    result = enums.OrbitRegime.from_semi_major_axis(semi_major_axis)
    assert result == getattr(enums.OrbitRegime, regime)
    assert type(result) is enums.OrbitRegime


class AsFloat:
    def __float__(self):
        return 42164.0


class AsIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_orbit_regime_argument_errors():
    assert enums.OrbitRegime.from_semi_major_axis(AsFloat()) == enums.OrbitRegime.GEO
    assert enums.OrbitRegime.from_semi_major_axis(AsIndex(50000)) == enums.OrbitRegime.HEO
    with pytest.raises(TypeError, match="^argument 'semi_major_axis': "):
        enums.OrbitRegime.from_semi_major_axis("42164")
    assert enums.OrbitRegime.from_semi_major_axis(semi_major_axis=42164.0) == enums.OrbitRegime.GEO
    assert enums.OrbitRegime.GEO >= enums.OrbitRegime.GEO
    assert {enums.OrbitRegime.LEO: 1}[enums.OrbitRegime.from_semi_major_axis(7000)] == 1


def test_covariance_type():
    CovarianceType, ReferenceFrame = enums.CovarianceType, enums.ReferenceFrame
    gcrs = CovarianceType.Inertial(ReferenceFrame.GCRS)
    assert gcrs == CovarianceType.Inertial(frame=ReferenceFrame.GCRS)
    assert gcrs != CovarianceType.Inertial(ReferenceFrame.TEME)
    assert str(gcrs) == gcrs.get_name() == "Inertial(GCRS)"
    assert repr(CovarianceType.Inertial(ReferenceFrame.TEME)) == "CovarianceType('Inertial(TEME)')"
    assert repr(CovarianceType.Relative) == "CovarianceType('Relative')"
    assert gcrs.get_value() == 0 and gcrs.is_inertial() is True
    assert gcrs.get_inertial_frame() == ReferenceFrame.GCRS
    assert CovarianceType.Inertial(ReferenceFrame.J2000).get_inertial_frame() == ReferenceFrame.J2000
    assert CovarianceType.Relative.get_inertial_frame() is None
    assert CovarianceType.Relative.is_inertial() is False
    assert (CovarianceType.Relative.get_value(), CovarianceType.Equinoctial.get_value()) == (1, 2)
    assert CovarianceType.Relative != CovarianceType.Equinoctial
    assert not CovarianceType.Relative < CovarianceType.Equinoctial
    with pytest.raises(TypeError):
        hash(gcrs)
    for frame in ("ITRF", "PEF", "RIC"):
        with pytest.raises(ValueError) as caught:
            CovarianceType.Inertial(getattr(ReferenceFrame, frame))
        assert str(caught.value) == f"CovarianceType::Inertial requires an inertial ReferenceFrame; got {frame}"
    for bad in (0, "GCRS", enums.TimeSystem.UTC):
        with pytest.raises(TypeError, match="^argument 'frame': '.+' object cannot be cast as 'ReferenceFrame'$"):
            CovarianceType.Inertial(bad)


def test_relative_orbit_family_roster_and_parser():
    Family = enums.RelativeOrbitFamily
    roster = Family.all()
    assert roster == [Family.NMC, Family.FMC, Family.PERCH, Family.DRIFT]
    assert Family.all() == roster and Family.all() is not roster
    for text, member in [
        ("perch", "PERCH"),
        ("Perch", "PERCH"),
        ("PERCH", "PERCH"),
        ("nmc", "NMC"),
        ("natural motion circumnavigation", "NMC"),
        ("Forced Motion Circumnavigation", "FMC"),
        ("dRiFt", "DRIFT"),
    ]:
        assert Family.from_string(text) == getattr(Family, member)
    for family in roster:
        assert Family.from_string(str(family)) == family
    # Only ASCII letters are upper-cased: the dotless i would upper-case to "DRIFT" in Python.
    for bad in (" NMC", "natural-motion circumnavigation", "safety ellipse", "", "NMC ", "dr\u0131ft"):
        with pytest.raises(ValueError) as caught:
            Family.from_string(name=bad)
        assert str(caught.value) == f"unknown RelativeOrbitFamily variant: '{bad}'"
    with pytest.raises(TypeError, match="^argument 'name': "):
        Family.from_string(3)
    assert [f.is_pure_coast for f in roster] == [True, False, True, True]
    with pytest.raises(AttributeError):
        Family.NMC.is_pure_coast = False


def test_tracklet_orphan_reason_retry():
    Reason = enums.TrackletOrphanReason
    assert [
        r.is_retryable()
        for r in (Reason.UnsupportedMeasurement, Reason.ConflictingDelivery, Reason.ArcBelowMinimum, Reason.Unsegmented)
    ] == [False, False, True, True]
    with pytest.raises(TypeError, match="^TrackletOrphanReason supports only equality comparison$"):
        Reason.Unsegmented < Reason.ArcBelowMinimum  # noqa: B015


def test_defaults_of_the_uct_enumerations():
    assert enums.UCTIODMethod.default() == enums.UCTIODMethod.Auto
    assert repr(enums.UCTIODMethod.default()) == "UCTIODMethod.Auto"
    assert enums.UCTRefinementMethod.default() == enums.UCTRefinementMethod.BLS
    assert repr(enums.UCTRefinementMethod.default()) == "UCTRefinementMethod.BLS"
    assert enums.UCTIODMethod.Gauss != enums.UCTIODMethod.Lambert


def test_uct_expansion_method():
    Expansion = enums.UCTExpansionMethod
    default = Expansion.default()
    assert default == Expansion.mahalanobis_gate(9.0)
    assert repr(default) == "UCTExpansionMethod.mahalanobis_gate(gate_chi2=9)"
    assert str(default) == default.get_name() == "MahalanobisGate"
    respawn = Expansion.ar_respawn(9, 1, 0.001)
    assert repr(respawn) == "UCTExpansionMethod.ar_respawn(gate_chi2=9, position_sigma=1, velocity_sigma=0.001)"
    assert str(respawn) == "ARRespawn"
    assert repr(Expansion.mahalanobis_gate(1e-7)) == "UCTExpansionMethod.mahalanobis_gate(gate_chi2=0.0000001)"
    assert repr(Expansion.mahalanobis_gate(-math.inf)) == "UCTExpansionMethod.mahalanobis_gate(gate_chi2=-inf)"
    nan_gate = Expansion.mahalanobis_gate(math.nan)
    assert nan_gate != nan_gate
    assert Expansion.mahalanobis_gate(-1.0) == Expansion.mahalanobis_gate(-1)
    assert Expansion.mahalanobis_gate(0.0) == Expansion.mahalanobis_gate(-0.0)
    assert respawn != Expansion.ar_respawn(9, 1, 0.002)
    assert not default < default
    with pytest.raises(TypeError, match="^argument 'position_sigma': "):
        Expansion.ar_respawn(9, "1", 0.001)
    with pytest.raises(TypeError):
        Expansion.mahalanobis_gate()
    with pytest.raises(TypeError):
        hash(default)
    with pytest.raises(AttributeError):
        default.get_value()


def test_admissible_region_sampling():
    Sampling = enums.AdmissibleRegionSampling
    default = Sampling.default()
    assert default == Sampling.quasi_monte_carlo(256)
    assert repr(default) == "AdmissibleRegionSampling.quasi_monte_carlo(n_particles=256)"
    assert str(default) == "QuasiMonteCarlo"
    assert repr(Sampling.grid(n_rho=20, n_rho_dot=30)) == "AdmissibleRegionSampling.grid(n_rho=20, n_rho_dot=30)"
    assert (
        repr(Sampling.adaptive(64, 2**64 - 1))
        == "AdmissibleRegionSampling.adaptive(coarse_particles=64, refinement_particles=18446744073709551615)"
    )
    assert Sampling.grid(4, 5) == Sampling.grid(4, 5)
    assert Sampling.grid(4, 5) != Sampling.adaptive(4, 5)
    assert Sampling.quasi_monte_carlo(0).get_name() == "QuasiMonteCarlo"
    with pytest.raises(OverflowError):
        Sampling.quasi_monte_carlo(-1)
    with pytest.raises(OverflowError):
        Sampling.quasi_monte_carlo(2**64)
    with pytest.raises(TypeError, match="^argument 'n_particles': "):
        Sampling.quasi_monte_carlo(2.5)
    # A count takes an integer index conversion; a float argument takes it or __float__.
    assert Sampling.grid(AsIndex(4), n_rho_dot=AsIndex(5)) == Sampling.grid(4, 5)
    with pytest.raises(TypeError, match="^argument 'n_particles': "):
        Sampling.quasi_monte_carlo(AsFloat())
    assert enums.UCTExpansionMethod.ar_respawn(AsIndex(9), AsFloat(), 1) == enums.UCTExpansionMethod.ar_respawn(
        9.0, 42164.0, 1.0
    )


# Text-signature heads, as Python's inspect module reads them.
SIGNATURES = [
    (lambda: enums.ReferenceFrame.TEME.get_name, "()"),
    (lambda: enums.ReferenceFrame.get_value, "(self, /)"),
    (lambda: enums.OrbitRegime.from_semi_major_axis, "(semi_major_axis)"),
    (lambda: enums.CovarianceType.Inertial, "(frame)"),
    (lambda: enums.UCTIODMethod.default, "()"),
    (lambda: enums.RelativeOrbitFamily.from_string, "(name)"),
    (lambda: enums.UCTExpansionMethod.ar_respawn, "(gate_chi2, position_sigma, velocity_sigma)"),
    (lambda: enums.AdmissibleRegionSampling.adaptive, "(coarse_particles, refinement_particles)"),
    (lambda: enums.TrackletOrphanReason.is_retryable, "(self, /)"),
]


@pytest.mark.parametrize("target, signature", SIGNATURES)
def test_text_signatures(target, signature):
    assert str(inspect.signature(target())) == signature


# Every callable or property of the classes besides get_name and get_value, with the text signature
# of its docstring head (None: a property).
EXTRA_MEMBERS = {
    "AdmissibleRegionSampling": {
        "quasi_monte_carlo": "($cls, n_particles)",
        "grid": "($cls, n_rho, n_rho_dot)",
        "adaptive": "($cls, coarse_particles, refinement_particles)",
        "default": "($cls)",
    },
    "CovarianceType": {"Inertial": "(frame)", "is_inertial": "($self)", "get_inertial_frame": "($self)"},
    "OrbitRegime": {"from_semi_major_axis": "(semi_major_axis)"},
    "CelestialBody": {
        "equatorial_radius": "($self)",
        "get_position_at_epoch": "($self, epoch, priority)",
        "get_third_body_acceleration": "($self, position_sat, position_third_body)",
    },
    "EarthGravityModel": {"earth_model": "($self)"},
    "RelativeOrbitFamily": {"all": "()", "from_string": "(name)", "is_pure_coast": None},
    "SensorTaskType": {
        "Dwell": "(duration, revisit_interval=None)",
        "TimeSearch": "(window)",
        "Resolve": "(minimum_separation)",
        "with_revisit_interval": "($self, revisit_interval)",
        "get_duration": "($self)",
        "get_window": "($self)",
        "get_revisit_interval": "($self)",
        "get_minimum_separation": "($self)",
    },
    "SDAMissionEffect": {
        "Custody": "(max_position_error, maneuver_delta_v_bound)",
        "Characterization": "(required_arc)",
        "ThreatAssessment": "(revisit_interval, dwell_duration)",
        "OutcomeAssessment": "(window, duration)",
        "Discrimination": "(minimum_separation)",
        "ChangeDetection": "(revisit_interval)",
        "label": "($self)",
        "get_max_position_error": "($self)",
        "get_maneuver_delta_v_bound": "($self)",
        "get_required_arc": "($self)",
        "get_revisit_interval": "($self)",
        "get_dwell_duration": "($self)",
        "get_window": "($self)",
        "get_duration": "($self)",
        "get_minimum_separation": "($self)",
    },
    "SensorPlatform": {
        "GroundStation": "(station)",
        "ObserverSatellite": "(satellite)",
        "is_ground_station": "($self)",
        "is_observer_satellite": "($self)",
        "get_ground_station": "($self)",
        "get_observer_satellite": "($self)",
    },
    "TrackletFormation": {
        "adaptive_motion_continuity": "($cls, k_sigma_gate, max_gap)",
        "fixed_thresholds": "($cls, max_gap, max_angular_jump)",
        "two_pass": "($cls, coarse_gap, motion_k_sigma_gate=3.0)",
        "regime_cascade": "($cls, rate_bands=None, k_sigma_gate=5.0, max_gap=None, fit_window=None)",
        "default": "($cls)",
    },
    "TrackletOrphanReason": {"is_retryable": "($self)"},
    "UCTExpansionMethod": {
        "mahalanobis_gate": "($cls, gate_chi2)",
        "ar_respawn": "($cls, gate_chi2, position_sigma, velocity_sigma)",
        "default": "($cls)",
    },
    "UCTIODMethod": {"default": "($cls)"},
    "UCTPairBlocking": {
        "default": "($cls)",
        "sky_rate_time": "($cls)",
        "sky_rate_time_or_orbit_pole": "($cls)",
        "sky_rate_time_with": "($cls, max_gap, cross_night_tolerance, reach_factor, angular_slack, min_range)",
        "sky_rate_time_or_orbit_pole_with": "($cls, sky, long_gap, pole_slack, pole_drift_rate)",
    },
    "UCTPairScoring": {
        "measurement_space": "($cls, max_angular_residual, max_rate_residual, max_gap, cross_night_tolerance)",
        "element_range_overlap": "($cls, semi_major_axis_tolerance, eccentricity_tolerance, inclination_tolerance, "
        "min_overlap_fraction)",
        "boundary_value_iod": "($cls, max_velocity_residual, max_pairs)",
        "particle_mahalanobis": "($cls, gate_chi2)",
        "weighted_particle_mahalanobis": "($cls, gate_chi2)",
        "gmm": "($cls, n_components, gate_distance)",
        "joint_fit_chi_squared": "($cls, gate_chi2, max_pairs)",
        "measurement_then_particle": "($cls, max_angular_residual, max_rate_residual, max_gap, "
        "cross_night_tolerance, gate_chi2)",
        "default": "($cls)",
        "continuation_gap": None,
        "cross_night_tolerance": None,
        "angular_model_floor": None,
    },
    "UCTSpanAssembly": {
        "default": "($cls)",
        "fit_check_split": "($cls, k_sigma)",
        "joint_fit_verify": "($cls, gate_chi2, max_pairs)",
        "time_ordered_verify": "($cls, score_decay, max_same_sensor_degree, gate_chi2, max_pairs)",
    },
    "UCTRefinementMethod": {"default": "($cls)"},
}

# get_name and get_value of the classes with members carrying data.
DATA_TEXT_METHODS = {
    "CovarianceType": ("get_name", "get_value"),
    "SensorTaskType": ("get_name", "get_value"),
    "SDAMissionEffect": (),
    "SensorPlatform": ("get_name", "get_value"),
}


@pytest.mark.parametrize("name", list(enums.__all__))
def test_each_class_has_exactly_its_methods(name):
    cls = getattr(enums, name)
    row = next((row for row in PLAIN if row[0] == name), None)
    if row is not None:
        expected = {"get_name"} if row[7] else set()
        expected |= {"get_value"} if row[2] is not None else set()
    else:
        expected = set(DATA_TEXT_METHODS.get(name, ("get_name",)))
    extra = EXTRA_MEMBERS.get(name, {})
    found = {
        attribute for attribute, value in vars(cls).items() if not attribute.startswith("__") and type(value) is not cls
    }
    assert found == expected | set(extra)
    for method in expected:
        assert getattr(cls, method).__text_signature__ == "($self)"
    for attribute, signature in extra.items():
        assert getattr(getattr(cls, attribute), "__text_signature__", None) == signature


def test_method_docstring_heads():
    assert enums.ReferenceFrame.get_name.__text_signature__ == "($self)"
    assert enums.UCTIODMethod.default.__text_signature__ == "($cls)"
    assert enums.OrbitRegime.from_semi_major_axis.__text_signature__ == "(semi_major_axis)"
    assert "Members:" in enums.ReferenceFrame.__doc__
    assert "\nAttributes:\n    is_pure_coast (bool): " in enums.RelativeOrbitFamily.__doc__
