"""The package entry: assembly order, constants, root functions, pool and log controls."""

import errno
import inspect
import math
import os

import pytest

import norvane
from norvane import _norvane
from support.processes import run_python

SUBMODULES = [
    "constants",
    "data",
    "bodies",
    "catalogs",
    "enums",
    "estimation",
    "events",
    "time",
    "elements",
    "frames",
    "math",
    "propagation",
    "schemas",
    "signatures",
]


def test_root_namespace_order_and_doc():
    assert _norvane.__all__ == SUBMODULES + [
        "set_thread_count",
        "get_thread_count",
        "set_native_log_level",
        "get_native_log_level",
    ]
    assert _norvane.__doc__ == ""
    assert not hasattr(_norvane, "mark_interpreter_finalizing")
    assert "mark_interpreter_finalizing" not in _norvane.__all__


def test_submodules_are_plain_modules_reachable_as_package_attributes():
    frames = _norvane.frames
    assert frames.__name__ == "frames"
    assert frames.__doc__ is None and frames.__package__ is None and frames.__spec__ is None
    assert _norvane.get_thread_count.__module__ == "_norvane"
    for name in SUBMODULES:
        assert getattr(norvane, name) is getattr(_norvane, name)
    from norvane.propagation import BurnScheduleSearchError  # noqa: F401


def test_reimport_returns_same_module_and_hook_registered_once():
    out = run_python("""
        import atexit, sys
        calls = []
        original = atexit.register
        atexit.register = lambda f, *a, **k: (calls.append(getattr(f, '__name__', f)), original(f, *a, **k))[1]
        import norvane._norvane as first
        del sys.modules['norvane._norvane']
        import importlib
        second = importlib.import_module('norvane._norvane')
        print(first is second, calls.count('mark_interpreter_finalizing'), first.get_native_log_level())
    """).stdout.split()
    assert out == ["True", "1", "info"]


def test_failed_imports_raise_their_error_and_run_the_body_again():
    out = run_python("""
        import atexit
        original, calls = atexit.register, []
        def refuse(f, *a, **k):
            raise OSError("atexit refused")
        atexit.register = refuse
        try:
            import norvane            # `logging` itself cannot be imported: it registers with atexit
        except BaseException as e:
            print(type(e).__name__, str(e))
        atexit.register = original
        import logging
        atexit.register = refuse
        try:
            import norvane            # the bridge is installed, registering its hook fails
        except BaseException as e:
            print(type(e).__name__, str(e))
        atexit.register = lambda f, *a, **k: (calls.append(f.__name__), original(f, *a, **k))[1]
        import norvane
        print(norvane.get_native_log_level(), calls, len(norvane._norvane.__all__), type(norvane.time.TimeSpan(1, 0)).__name__)
    """).stdout.splitlines()
    assert out[0] == "PanicException Failed to initialize python logging: atexit refused"
    assert out[1] == "OSError atexit refused"
    # The bridge stays installed from the second attempt, so its hook is not registered again.
    assert out[2] == "info [] 18 TimeSpan"


def test_sub_interpreter_import_is_refused():
    result = run_python(
        """
        import norvane, _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import norvane._norvane")
        except Exception as error:
            print(type(error).__name__, 'ImportError' in str(error) or 'sub-interpreters' in str(error))
    """,
        check=False,
    )
    if "No module named '_xxsubinterpreters'" in result.stderr:
        pytest.skip("this interpreter has no sub-interpreter module")
    assert result.stdout.split() == ["RunFailedError", "True"], result.stderr


FLOAT_CONSTANTS = [
    ("ARCSECONDS_TO_RADIANS", 4.848136811095359e-06),
    ("RADIANS_TO_ARCSECONDS", 206264.8062470964),
    ("DEG_TO_RAD", 0.017453292519943295),
    ("DEFAULT_ANGULAR_NOISE_DEG", 0.0005),
    ("DEFAULT_ANGULAR_NOISE_RAD", 8.726646259971648e-06),
    ("DEFAULT_RANGE_NOISE_KM", 0.1),
    ("DEFAULT_RANGE_RATE_NOISE_KM_PER_S", 0.001),
    ("MILLIARCSECONDS_TO_RADIANS", 4.848136811095359e-09),
    ("TENTH_MICROARCSECOND_TO_RADIANS", 4.848136811095359e-13),
    ("TURNAS", 1296000.0),
    ("EARTH_ROTATION_RATE_RAD_PER_SEC", 7.2921158553e-05),
    ("WGS72_RADIUS", 6378.135),
    ("WGS72_MU", 398600.8),
    ("WGS72_J2", 0.001082616),
    ("WGS84_RADIUS", 6378.137),
    ("WGS84_MU", 398600.4418),
    ("SECONDS_PER_DAY", 86400.0),
    ("MINUTES_PER_DAY", 1440.0),
    ("XPDOTP", 229.1831180523293),
    ("SPEED_OF_LIGHT_KM_PER_S", 299792.458),
    ("SOLAR_VISMAG", -26.74),
    ("AU_KM", 149597870.7),
    ("G0_M_S2", 9.80665),
    ("G0_KM_S2", 0.00980665),
    ("MAD_TO_SIGMA", 1.482602218505602),
    ("AUDIT_STATUS_NOISE_RATIO", 2.0),
    ("AUDIT_STATUS_BIAS_MARGIN_K", 2.0),
    ("B_STAR_TO_B_TERM", 12.741621),
]


def test_constants_module_exact_values_and_order():
    constants = _norvane.constants
    assert constants.__all__ == [name for name, _ in FLOAT_CONSTANTS]
    for name, value in FLOAT_CONSTANTS:
        got = getattr(constants, name)
        assert type(got) is float and got == value, name
    assert constants.RADIANS_TO_ARCSECONDS != 648000 / math.pi


def test_propagation_constants_types_and_exception_placement():
    p = _norvane.propagation
    assert type(p.DEFAULT_MAXIMUM_BURN_COUNT) is int and p.DEFAULT_MAXIMUM_BURN_COUNT == 4
    assert type(p.DEFAULT_MINIMUM_SUCCESS_PROBABILITY) is float and p.DEFAULT_MINIMUM_SUCCESS_PROBABILITY == 0.0
    assert p.GATE_VISIT_TOLERANCE == "visit tolerance"
    assert p.MAXIMUM_ORDERED_WAYPOINTS == 8 and p.DEFAULT_TIME_BISECTION_STEPS == 20
    names = p.__all__
    assert names.index("BurnScheduleSearchError") == names.index("DEFAULT_ARRIVAL_TOLERANCE") + 1
    assert _norvane.elements.DEFAULT_WAYPOINT_VELOCITY_TOLERANCE == 5e-05


def test_burn_schedule_search_error_type():
    error = _norvane.propagation.BurnScheduleSearchError
    assert issubclass(error, RuntimeError)
    assert error.__module__ == "_norvane" and error.__name__ == "BurnScheduleSearchError"
    assert error.__doc__ == (
        "Raised when `BurnScheduleSearch.solve` finds nothing both reachable and feasible.\n\n"
        "Carries a ``rejections`` attribute holding every `BurnScheduleRejection` the search turned down, in the "
        "order tried. That list is the point: a failed search still hands back the diagnosis, so the caller can see "
        "whether to widen the arrival window, raise a limit, or allow more burns."
    )


def test_panic_exception_is_a_base_exception():
    assert issubclass(norvane.PanicException, BaseException)
    assert not issubclass(norvane.PanicException, Exception)


def test_root_function_signatures_and_docstrings():
    assert str(inspect.signature(_norvane.set_thread_count)) == "(count)"
    assert str(inspect.signature(_norvane.get_native_log_level)) == "()"
    assert _norvane.set_native_log_level.__doc__.startswith("Set the maximum native log level")


@pytest.mark.parametrize(
    "code, expected",
    [
        (
            "n.set_thread_count(4); print(n.get_thread_count())\ntry: n.set_thread_count(4)\nexcept RuntimeError as e: print(e)",
            "4\nThe global thread pool has already been initialized.",
        ),
        (
            "import os; print(n.get_thread_count() == os.cpu_count())\ntry: n.set_thread_count(2)\nexcept RuntimeError as e: print(type(e).__name__)",
            "True\nRuntimeError",
        ),
        ("import os; print(n.set_thread_count(0), n.get_thread_count() == os.cpu_count())", "None True"),
        ("print(n.set_thread_count(True), n.get_thread_count())", "None 1"),
        ("n.set_thread_count(count=3); print(n.get_thread_count())", "3"),
    ],
)
def test_thread_pool_is_sized_once_per_process(code, expected):
    assert run_python("import norvane._norvane as n\n" + code).stdout.strip() == expected


def test_sizing_races_the_first_parallel_use():
    # Exactly one build takes effect: either the requested size, or the default one with the
    # sizing call refused.
    out = run_python("""
        import os, threading, norvane, _norvane_testing as t
        start, result = threading.Barrier(2), {}
        def size():
            start.wait()
            try:
                result["set"] = norvane.set_thread_count(3)
            except RuntimeError as e:
                result["set"] = str(e)
        def work():
            start.wait()
            t.squares(10000)
        threads = [threading.Thread(target=size), threading.Thread(target=work)]
        [th.start() for th in threads]; [th.join() for th in threads]
        print(result["set"]); print(norvane.get_thread_count() == (3 if result["set"] is None else os.cpu_count()))
    """).stdout.splitlines()
    assert out[0] in ("None", "The global thread pool has already been initialized.")
    assert out[1] == "True"


def test_a_worker_thread_the_system_refuses_is_runtime_error():
    # A lowered address-space limit leaves no room for the workers' stacks, so the system refuses
    # them without the machine's own thread table being touched. Counts beyond what the system
    # could ever run are refused before any thread starts; none is cut to a smaller one, and a
    # failed build leaves the pool to be built later.
    out = run_python("""
    import resource, norvane._norvane as n
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, resource.RLIM_INFINITY))
    for count in (256, 60000, 2**31 - 1, 2**32 + 1, 2**64 - 1):
        try:
            n.set_thread_count(count)
        except RuntimeError as e:
            print(e)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(n.set_thread_count(3), n.get_thread_count())
    """).stdout.splitlines()
    assert out == [os.strerror(errno.EAGAIN)] * 5 + ["None 3"]


@pytest.mark.skipif(os.cpu_count() == 1, reason="the default pool starts no worker on one CPU")
def test_a_refused_default_pool_runs_on_the_calling_thread():
    # A process limit of one (which binds only unprivileged users) leaves no room for a worker.
    out = run_python("""
        import logging, os, resource
        if os.geteuid() == 0:
            os.setuid(65534)
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
        import norvane._norvane as n
        logging.basicConfig(level=logging.WARNING, format="%(name)s %(message)s")
        print(n.get_thread_count())
    """)
    assert out.stdout.split() == ["1"]
    assert out.stderr.strip() == (
        "norvane.parallel could not start the default thread pool's workers "
        f"({os.strerror(errno.EAGAIN)}); parallel work runs on the calling thread"
    )


@pytest.mark.parametrize(
    "arg, error, text",
    [
        ("-1", OverflowError, None),
        ("2.5", TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
        ("'4'", TypeError, "argument 'count': "),
    ],
)
def test_set_thread_count_argument_errors(arg, error, text):
    out = run_python(f"""
        import norvane._norvane as n
        try:
            n.set_thread_count({arg})
        except BaseException as e:
            print(type(e).__name__); print(e)
    """).stdout.splitlines()
    assert out[0] == error.__name__
    if text:
        assert out[1].startswith(text)


@pytest.mark.parametrize("given, stored", [("DEBUG", "debug"), ("off", "off"), ("Trace", "trace"), ("WARN", "warn")])
def test_native_log_level_round_trip(given, stored):
    assert (
        run_python(
            f"import norvane._norvane as n; n.set_native_log_level({given!r}); print(n.get_native_log_level())"
        ).stdout.strip()
        == stored
    )


@pytest.mark.parametrize("given, lowered", [("Warning", "warning"), (" info", " info"), ("", "")])
def test_native_log_level_rejects_unknown_names(given, lowered):
    with pytest.raises(ValueError) as info:
        _norvane.set_native_log_level(given)
    assert str(info.value) == f"unknown log level '{lowered}'; expected one of off/error/warn/info/debug/trace"
    assert _norvane.get_native_log_level() == "info"


def test_set_native_log_level_requires_str():
    with pytest.raises(TypeError, match="argument 'level': 'int' object cannot be cast as 'str'"):
        _norvane.set_native_log_level(3)


LOG_SCRIPT = """
    import atexit, logging, os, shutil, sys, tempfile
    target = os.path.join(tempfile.mkdtemp(), "data")
    shutil.copytree({sample!r}, target, copy_function=shutil.copy)
    os.environ.pop("NORVANE_ASSET_DIRECTORY", None)
    os.environ.update(NORVANE_DATA_DIR=target, NORVANE_DATA_AUTO_UPDATE="0")
    records = []
    class Keep(logging.Handler):
        def emit(self, record): records.append((record.name, record.levelname))
    logging.getLogger().addHandler(Keep()); logging.getLogger().setLevel(logging.DEBUG)
    import norvane
    {action}
    norvane.data.load_data_files()
    print(sorted(set(records)))
"""


def test_native_records_of_the_shipped_module_reach_logging():
    from support.paths import DATA

    sample = os.path.join(DATA, "datadir")
    out = run_python(LOG_SCRIPT.format(sample=sample, action="pass")).stdout.strip()
    assert out == "[('norvane.data', 'INFO')]"
    quiet = run_python(LOG_SCRIPT.format(sample=sample, action="norvane.set_native_log_level('warn')")).stdout
    assert quiet.strip() == "[]"
    # The atexit hook silences the bridge for good; the stored level is unchanged.
    finalizing = run_python(
        LOG_SCRIPT.format(sample=sample, action="atexit._run_exitfuncs(); print(norvane.get_native_log_level())")
    ).stdout.split("\n")
    assert finalizing[:2] == ["info", "[]"]


# Every submodule's names in the order its __all__ takes, the classes, functions and constants not
# built yet included: each builder's class list (and function list) follows this order.
ALL_ORDER = {
    "constants": [name for name, _ in FLOAT_CONSTANTS],
    "data": """
        get_data_dir set_data_dir load_data_files ensure_data_file data_refresh_pending Finals1980Fields
        Finals1980 Finals2000Fields Finals2000 SpaceWeatherFields SpaceWeather NorVaneData
    """.split(),
    "bodies": """
        Sensor SensorCalibrationLimits SensorConstraints RegimePopulation ConfusableCluster
        SparsePopulation SyntheticCorpusConfig SyntheticCorpus SensorSteeringConstraints Satellite
        GroundStation SensorNetwork SensorSchedulingContext Constellation Tank TankConnection Thruster
        ManeuverLimits LaunchSite LaunchStage LaunchVehicle Sun Moon Earth EarthModel AtmosphereModel
        Transmitter BistaticLinkBudget acceleration_point_mass acceleration_zonal
        acceleration_third_body acceleration_spherical_harmonics solid_earth_tide_acceleration
        normalize_vismag normalize_vismag_to_range normalize_vismag_to_phase vismag_from_relative_flux
    """.split(),
    "catalogs": """
        TLECatalog
    """.split(),
    "enums": """
        AdmissibleRegionSampling AssociationConfidence BLSTerminationReason BurnExecutionMode
        CDMCovarianceMethod CDMManeuverable CelestialBody VeldaObservationType Classification
        CorrectionStage CorrectorForm CoverageMetric CovarianceType CreditKind DataRefreshMode
        DevicePreference DragModel EarthGravityModel EphemerisSource EstimationFilterMode HBRShape
        IntegratorType InterceptEndgame InterpolationMethod KeplerianType LaunchInterceptMode
        LaunchScenarioKind ManeuverObjective MeanElementTheory NutationModel OEMFormat
        OrbitDeterminationQuality OrbitRegime PcSampleMotion PerformancePriority ReferenceFrame
        RelativeEvent RelativeOrbitFamily RelativeFrame ResamplingStrategy SDAMissionEffect
        SensorDowntimeStrategy SensorOptimizer SensorTaskProvenance SensorPlatform
        SensorSlotSelectionHeuristic TargetDirection SensorTaskType TimeSystem TrackletFormation
        TrackletModality TrackletOrphanReason UCTExpansionMethod UCTIODMethod UCTPairBlocking
        UCTPairScoring UCTSpanAssembly UCTObservability UCTRefinementMethod UCTValidity
    """.split(),
    "estimation": """
        AssociationConfig BatchLeastSquares CollectionAssociationReport Covariance CovarianceMatrix
        EnsembleKalmanFilter ExtendedKalmanFilter FilterState FilterStepResult FilterResult Observation
        SignalMeasurement ObservationAssociation ObservationCollection ObservationResidual
        OrbitDeterminationReport ParticleFilter ProcessNoise TrackCoverageFrame TrackCoverageReport
        TrackletAssociation TrackletAssociationConfig TrackletCorrelation TrackletCorrelationReport
        TrackletFormationConfig TrackletFormationReport TrackletResidual DoubleRIOD GaussIOD GoodingIOD
        HerrickGibbsIOD KarimiMortariIOD LambertIOD LambertSolution LaplaceIOD MultiRevGaussIOD
        AdaptiveOrbitEstimator SigmaPointParameters InnovationGateEscalation UCTCandidate
        UCTCandidateGenerator UCTCandidateReport UCTGenerationDiagnostics UCTCandidateGroupingConfig
        UCTCandidateGroupingReport UCTGroupingStageDurations UCTLeftoverRecovery UCTRefinementConfig
        UCTTrackletGrouper UCTVerificationTally UCTScreeningReport UnscentedKalmanFilter
    """.split(),
    "events": """
        CloseApproach CloseApproachReport CoverageGrid FieldOfViewCandidate FieldOfViewReport
        HorizonAccess HorizonAccessReport LaunchIntercept LaunchInterceptReport CoOrbitalScreenConfig
        LaunchScreenConfig LaunchDispersion PcRefinementConfig LaunchWindow WindowSweepConfig
        WindowInjectionEnvelope WindowReachableSet WindowIntercept LaunchWindowReport LaunchWindowSweep
        screen_launch_intercepts refine_launch_intercept_pc sweep_launch_window ScenarioConfig
        BurnDispersion NewLaunchConfig LaunchScenarioReport LaunchScenario NewLaunchScenario
        InsertionConfig LaunchInsertion co_orbital_intercept high_velocity_intercept
        new_launch_into_suspected_orbit insert_onto_orbit ManeuverEvent ManeuverReport
        MonteCarloPcSettings MonteCarloPcResult PcReport PcSensitivitySettings PcSensitivity
        ProximityEvent ProximityReport SensorAccess SensorAccessReport SensorPlacementReport
        SeparationEvent SensorTask SensorTaskRequest SDAEffectRequest ScheduledSensorTask
        UnscheduledSensorTask SensorSchedule SensorSchedulingOptions AchievedEffect UCTValidityReport
    """.split(),
    "time": """
        ModifiedJulianDate TimeSpan CalendarComponents
    """.split(),
    "elements": """
        ARBounds AdmissibleRegion AdvancedStateBundle KickTrigger GravityTurnSteering AscentProfile
        BoreToBodyAngles CartesianState CartesianVector CompressedEphemeris Ephemeris
        EquinoctialElements EquinoctialState GeodeticGrid GeodeticPosition HorizonElements HorizonState
        Hypothesis HypothesisCloud InjectionEnvelopeConfig InjectionSample InjectionEnvelope
        InjectionTarget KeplerianElements KeplerianState DivertConfig DivertSample LaunchReachableSet
        OrbitPlotState OrbitPlotData RelativeVelocityConstraint RelativeWaypointTarget SphericalVector
        TLEForceTerms TLE TopocentricElements TopocentricState Tracklet TrackletFit TruthObject
        ScenarioArtifact UCTCandidateSpan is_land mean_motion_from_semi_major_axis
        semi_major_axis_from_mean_motion kozai_to_brouwer brouwer_to_kozai
        DEFAULT_WAYPOINT_POSITION_TOLERANCE DEFAULT_WAYPOINT_VELOCITY_TOLERANCE
    """.split(),
    "frames": """
        GCRS J2000 ITRF TEME PEF TEMEFrameTransform ITRFToTEMERotation get_x_rotation_matrix
        get_y_rotation_matrix get_z_rotation_matrix get_pef_to_itrf_matrix get_teme_to_pef_matrix
        get_teme_to_itrf_matrix get_j2000_to_teme_matrix get_gcrs_to_j2000_bias_matrix
        get_j2000_to_gcrs_bias_matrix get_1976_precession_matrix get_2006_precession_matrix
        get_2006_precession_angles get_2006_mean_obliquity fw2m get_1980_nutation_matrix get_nutation
        get_era fw2xy get_cio_locator_s06 get_tio_locator_sp00 c2ixys get_polar_motion_matrix get_xy_06
        get_gcrs_to_itrs_matrix get_gcrs_to_itrs_matrix_with_model get_itrs_to_gcrs_matrix
        get_itrs_to_gcrs_matrix_with_model ric_rotation_from_inertial ric_rotation_from_inertial_6
        ric_rotation_to_inertial_6
    """.split(),
    "math": """
        get_fractional_modulo wrap_angle wrap_delta_angle wrap_degrees actan safe_ln safe_acos safe_asin
        mean median rms linear_regression fit_chebyshev fit_chebyshev_multi eval_chebyshev
        HermiteEndpoint quintic_hermite cubic_hermite get_4pt_barycentric_weights
        get_4pt_barycentric_coefficients apply_4pt_coefficients
    """.split(),
    "propagation": """
        b_star_to_drag_coefficient drag_coefficient_to_b_star propagate_two_body ForceModelSettings
        IntegratorSettings Integrator Maneuver ManeuverResult BatchIntegrator SGP4 PPT3
        ClohessyWiltshireModel BurnSchedule BurnScheduleTemplate ManeuverLimitViolation
        ManeuverPlanFeasibility AchievableErrorFloor ManeuverPlanCorrection ManeuverPlan
        ManeuverPlanAssembler BurnScheduleRejectionReason BurnScheduleRejection BurnScheduleSearchResult
        BurnScheduleSearch ChiefArc TrialBurn TrialFlight ManeuverPlanCorrector
        next_relative_tangent_epoch next_relative_node_epoch hill_velocity_from_ric
        ric_velocity_from_hill DEFAULT_EXECUTION_ERROR_FRACTION DEFAULT_MAXIMUM_CORRECTOR_ITERATIONS
        DEFAULT_STALL_CONTRACTION DEFAULT_MAXIMUM_BURN_COUNT DEFAULT_ARRIVAL_TOLERANCE
        BurnScheduleSearchError RPOConstraints RPOIllumination RPOWindow ClosedFormTrajectory
        PropagatedTrajectory RPOStay RPOPhaseClassifier FamilyRejection FamilyInsertion NMCParameters
        PerchParameters DriftParameters FMCParameters InspectionWaypoint WaypointVisit VisitPlan
        DriftOrbit LambertLeg Handoff ReAimedLeg RPONavigationSigmas RPOProfile RPODispersion
        RPOGateMargin RPORequirement RPOSuccess RPOSuccessModel RPOEffectVerdict RPOReport
        RPOFamilyRejection RPOPlan RPOPlanSet RPOPlanner evaluate_rpo_margin find_condition_windows
        find_v_bar_crossings find_r_bar_crossings requires_v_bar_crossing_permission
        requires_r_bar_crossing_permission reachable_families judge_insertion find_visits
        covers_naturally tour_delta_v plan_hop_order default_hop_duration dwell_coast sweep_lambert_legs
        reaim_leg DEFAULT_DWELL_RATIO DEFAULT_MINIMUM_SUCCESS_PROBABILITY DEFAULT_VISIT_DWELL_SECONDS
        DEFAULT_TOLERANCE_FRACTION DEFAULT_HOP_PERIOD_FRACTION MAXIMUM_ORDERED_WAYPOINTS
        DEFAULT_HANDOFF_SEPARATION_RATIO DEFAULT_REAIM_ITERATIONS DEFAULT_REAIM_TOLERANCE
        DEFAULT_SCAN_STEP_SECONDS DEFAULT_ARC_STEP_SECONDS DEFAULT_TIME_BISECTION_STEPS
        GATE_MINIMUM_RANGE GATE_MAXIMUM_RANGE GATE_MAXIMUM_RANGE_RATE GATE_MINIMUM_SUN_ANGLE
        GATE_TARGET_ECLIPSE GATE_SENSOR_ECLIPSE GATE_VISIT_TOLERANCE
    """.split(),
    "schemas": """
        NDMHeader OMM OMMMetadata OMMMeanElements OMMTLEParameters OEM OEMSegment OEMMetadata
        OEMCovarianceRecord CDM CDMHeader CDMRelativeMetadata CDMObjectData CDMODParameters
        CDMAdditionalParameters velda_data_to_observations get_velda_residuals
        qrl_postgres_df_to_observations qrl_postgres_elset_df_to_constellation audit_velda_optical
        audit_velda_radar audit_velda_doa audit_velda_sensors
    """.split(),
    "signatures": """
        AttitudeCharacterization
    """.split(),
}


@pytest.mark.parametrize("name", SUBMODULES)
def test_every_submodule_registers_its_names_in_their_order(name):
    module = getattr(_norvane, name)
    registered = list(getattr(module, "__all__", []))
    assert set(registered) <= set(ALL_ORDER[name]), set(registered) - set(ALL_ORDER[name])
    assert registered == [item for item in ALL_ORDER[name] if item in registered]
    classes = [item for item in registered if isinstance(getattr(module, item), type)]
    assert all(getattr(module, item).__name__ == item for item in classes)
