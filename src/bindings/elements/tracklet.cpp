// `norvane.elements.Tracklet` and `TrackletFit`: the tracklet record with its formation and
// fitting entry points, and the fit of one tracklet.
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/list_bounds.hpp"
#include "bindings/estimation/uct_grouping_report.hpp"
#include "bindings/time/classes.hpp"
#include "estimation/tracklets/association.hpp"
#include "estimation/tracklets/coverage.hpp"
#include "estimation/tracklets/formation.hpp"
#include "estimation/uct/candidate_grouping.hpp"
#include "parallel/cancel.hpp"

// Binds the tracklet record and its fit to Python, and attaches to them the library's formation,
// fitting, coverage, grouping and association calls. Small functions in an unnamed namespace adapt
// those calls: a None becomes a default, a report is taken out of a larger result, a matrix
// becomes rows. Data runs from observations through `get_formation_report` to tracklets, and from
// these into the other calls. Failures come back as an Error in std::expected. The heavier calls
// are registered with `release_gil` or `interruptible_call`, and the loop over many fits asks for
// a stop request between items.
NV_PY_DECLARE_CLASS(nv::Constellation)
NV_PY_DECLARE_CLASS(nv::UCTCandidateGroupingConfig)

namespace nv::py {
namespace {

// Gives the binding one function with a single parameter whose address can serve as the template
// argument of `get_coverage_frames`. Frames and errors pass straight through, so an empty tracklet
// raises here, whereas `visibility` turns the same failure into False.
std::expected<std::vector<TrackCoverageFrame>, Error> frames_of(const Tracklet& tracklet) {
  return coverage_frames(tracklet);
}

// The covered flag, False when the report cannot be built (an empty tracklet, one without
// pointing, a failed TEME conversion).
bool visibility(const Tracklet& tracklet, const Satellite& satellite) {
  // This builds the complete report and keeps one flag of it, so it saves no work over
  // `get_coverage_report`. A caller who needs both the flag and the closest approach should ask
  // for the report once.
  auto report = coverage_report(tracklet, satellite);
  // The left operand guards the right: `covered` is read only when the report exists. False
  // therefore has two meanings, "did not pass" and "could not be determined". To tell them apart,
  // call `get_coverage_report`, which raises in the second case.
  return report && report->covered;
}

// The config arrives as a pointer so that Python's None can be expressed as null. The tracklet and
// the constellation are references and have no such default.
std::expected<std::vector<TrackletAssociation>, Error> associations(const Tracklet& tracklet,
                                                                    const Constellation& constellation,
                                                                    const TrackletAssociationConfig* config) {
  // Null is tested before the dereference. Both branches give a temporary, so a supplied config is
  // copied, and the temporary lives until associate_tracklet has returned.
  return associate_tracklet(tracklet, constellation, config ? *config : TrackletAssociationConfig{});
}

// The lists are taken by value so they can be moved onward instead of copied a second time.
// `config` has no default in the binding and must be passed by keyword, while the priors may be
// None.
std::expected<TrackletFormationReport, Error> formation_report(std::vector<Observation> observations,
                                                               std::optional<std::vector<Tracklet>> priors,
                                                               TrackletFormationConfig config) {
  // None and an empty list of priors mean the same thing, so the first call of an incremental loop
  // needs no special path: with 10 observations and None, formation sees 10 observations and 0
  // priors. The dereference is reached only when `priors` holds a list.
  return form_tracklets(std::move(observations), priors ? std::move(*priors) : std::vector<Tracklet>{}, config);
}

// The pipeline keeps the clouds; a Python caller has no use for them.
std::expected<UCTCandidateGroupingReport, Error> grouping_report(std::vector<Tracklet> tracklets,
                                                                 UCTCandidateGroupingConfig config) {
  // The list is moved in, so `tracklets` must not be read after this call. The result holds more
  // than the report, which is why it is kept in a local and unpacked below.
  auto grouping = group_candidate_spans(std::move(tracklets), config);
  if (!grouping) return std::unexpected(std::move(grouping.error()));
  // The explicit move is needed because a member of a local is not moved implicitly on return;
  // without it the report would be copied. The remaining parts of `grouping` are destroyed when
  // the function ends. The error check above must come first, since `grouping->report` requires a
  // value.
  return std::move(grouping->report);
}

// One fit after the other, in input order; a tracklet that cannot be fitted is left out.
std::expected<std::vector<TrackletFit>, Error> fit_tracklets(std::vector<Tracklet> tracklets) {
  std::vector<TrackletFit> fits;
  // The input size is an upper bound, as skipped tracklets add nothing. With 5 tracklets of which
  // 2 cannot be fitted, 3 fits come back, so a position in the result does not identify the input
  // tracklet.
  fits.reserve(tracklets.size());
  for (const Tracklet& tracklet : tracklets) {
    // The stop request is polled before each fit, so a fit already running finishes first. On a
    // stop, the fits gathered so far are dropped and an error is returned in place of a partial
    // list.
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    // The result has two layers. The outer expected tells whether the computation failed; the
    // inner optional tells whether this tracklet can be fitted at all, for instance because it has
    // fewer than two observations.
    auto fit = fit_tracklet(tracklet);
    // A failure ends the whole call and discards the earlier fits, unlike an empty optional, which
    // merely skips one tracklet.
    if (!fit) return std::unexpected(std::move(fit.error()));
    // The first `*` unwraps the expected and the second the optional, so both layers must have
    // been tested by now. Moving is fine because `fit` is local to this pass of the loop.
    if (*fit) fits.push_back(std::move(**fit));
  }
  return fits;
}

// Copies the matrix into nested vectors, which reach Python as a list of lists. Row order is kept,
// so `m[i][j]` becomes `rows[i][j]`. The rows share no storage with the fit, and editing the
// Python lists leaves its covariance unchanged.
std::vector<std::vector<double>> as_rows(const Matrix3& m) {
  std::vector<std::vector<double>> rows;
  for (const auto& row : m) rows.emplace_back(row.begin(), row.end());
  return rows;
}

}  // namespace
}  // namespace nv::py

// No setter is bound, so Python code cannot alter a tracklet through this class while another
// thread reads it in a call that has released the interpreter lock. List arguments are capped:
// tracklet lists and priors share one limit, observations have their own. Because the constructor
// does not sort, `duration` can be negative: a first stored epoch at 100 s and a last one at 40 s
// give -60 s. New operations over many items belong under `interruptible_call`, as `fit_list`
// does.
NV_PY_CLASS(nv::Tracklet, "Tracklet", "elements") {
  return Class<Tracklet>(R"(Ordered sequence of observations from a single sensor over a short arc.

The tracklet owns copies of its observations: the constructor and the ``observations`` getter
copy every one, so no Python object aliases its contents. The constructor checks nothing (one
sensor, ascending epochs and consistent object tags are guaranteed by tracklet formation, not
by it); the derived epochs follow the stored order.

The id is 16 lowercase hexadecimal digits of the 64-bit FNV-1a hash of the sensor id followed,
for each observation, by the byte 0x1F and the observation's id. ``satellite_id`` is the object
tag every tagged observation agrees on, or None when none is tagged or two tags differ.

Attributes:
    id (str): Identifier.
    sensor_id (str): The sensor that made the observations.
    satellite_id (str | None): The object the tracklet is attributed to.
    observations (list[Observation]): Copies of the observations, in stored order.
    modality (TrackletModality): Measurement modality.
    start_epoch (ModifiedJulianDate | None): Epoch of the first observation.
    end_epoch (ModifiedJulianDate | None): Epoch of the last observation.
    duration (TimeSpan | None): End epoch minus start epoch.
    MINIMUM_COVERAGE_HALF_ANGLE (float): Coverage half-angle floor [rad].)")
      .init<&Tracklet::create>({"sensor_id", "observations", "modality"})
      .getter<&Tracklet::id>("id", "Identifier of the tracklet.")
      .getter<&Tracklet::sensor_id>("sensor_id", "Identifier of the sensor.")
      .getter<&Tracklet::satellite_id>("satellite_id", "The object the tracklet is attributed to, or None.")
      .getter<&Tracklet::observations>("observations", "Copies of the observations, in stored order.")
      .getter<&Tracklet::modality>("modality", "Measurement modality common to the observations.")
      .getter<&Tracklet::start_epoch>("start_epoch", "Epoch of the first observation as stored, or None when empty.")
      .getter<&Tracklet::end_epoch>("end_epoch", "Epoch of the last observation as stored, or None when empty.")
      .getter<&Tracklet::duration>("duration", R"(End epoch minus start epoch, or None when empty.

The start epoch is converted into the end epoch's time system first.

Raises:
    ValueError: when that conversion fails (reference tables missing or not covering the epoch).)")
      .method<&Tracklet::is_empty>("is_empty", {}, R"(Whether the tracklet holds no observation.

Returns:
    bool: True when there are no observations.)")
      .len<&Tracklet::size>()
      .class_attribute("MINIMUM_COVERAGE_HALF_ANGLE", [] { return Tracklet::MINIMUM_COVERAGE_HALF_ANGLE; })
      .method<&fit_tracklet>("fit", {}, R"(Polynomial motion fit of the tracklet at its time midpoint.

Right ascension and declination are fitted with weights from the sensor's angular noise
(quadratic where four or more distinct epochs allow, else linear), and evaluated at the
midpoint of the first and last epochs; covariances are present for over-determined fits.

Returns:
    TrackletFit | None: The fit, or None when the tracklet has fewer than two observations, one
    lacks an angle, or the time axis is degenerate.

Raises:
    ValueError: when an epoch offset across time systems cannot be converted.)",
                             release_gil)
      .staticmethod<&fit_tracklets>("fit_list", {bounded("tracklets", MAX_TRACKLETS_PER_CALL)},
                                    R"(Fits of many tracklets, one after the other.

Args:
    tracklets (list[Tracklet]): The tracklets.

Returns:
    list[TrackletFit]: The fits in input order; tracklets that cannot be fitted are left out.

Raises:
    ValueError: when an epoch offset across time systems cannot be converted.)",
                                    interruptible_call)
      .method<&coverage_report>("get_coverage_report", {"satellite"},
                                R"(Whether a satellite passed through the volume this tracklet's sensor watched.

One frame per distinct observation epoch with pointing (mean sensor position and line of sight,
the sensor's reach about it); the satellite is tested at every frame epoch and each gap between
frames is searched (at most 512 extra states per gap) wherever it could have crossed the cone
unseen at both ends. A satellite that cannot be propagated somewhere is absent there.

Args:
    satellite (Satellite): The candidate; it is not changed.

Returns:
    TrackCoverageReport: The verdict with the closest approach to the boresight.

Raises:
    ValueError: for an empty tracklet, one with no pointing on any measurement, or a failed
        TEME conversion.)",
                                release_gil)
      .method<&frames_of>("get_coverage_frames", {},
                          R"(The volume this tracklet's sensor watched, one frame per distinct epoch.

Returns:
    list[TrackCoverageFrame]: The frames in ascending epoch order.

Raises:
    ValueError: for an empty tracklet, one with no pointing on any measurement, or a failed
        TEME conversion.)",
                          release_gil)
      .method<&visibility>("get_visibility", {"satellite"}, R"(Whether a satellite passed through the covered volume.

Args:
    satellite (Satellite): The candidate.

Returns:
    bool: The ``covered`` flag of ``get_coverage_report``; False when no report can be built.)",
                           release_gil)
      .staticmethod<&formation_report>(
          "get_formation_report",
          {bounded("observations", MAX_OBSERVATIONS_PER_CALL),
           bounded(arg("prior_tracklets", none), MAX_TRACKLETS_PER_CALL), kw_only("config")},
          R"(Per-sensor tracklets from a batch of observations.

Observations are de-duplicated by id (identical re-deliveries collapse, differing ones become
``ConflictingDelivery`` orphans), screened for a measurement axis (``UnsupportedMeasurement``
orphans otherwise), grouped by sensor, object tag and axis, cut at gaps wider than the
configuration's maximum reach and segmented by its strategy. For an incremental loop pass the
previous report's tracklets as ``prior_tracklets`` and add its retryable orphans to the new
observations: priors the new observations cannot disturb come back unchanged, the others are
re-formed, and a tracklet that grows keeps its prior id.

Args:
    observations (list[Observation]): The new observations.
    prior_tracklets (list[Tracklet] | None): Tracklets of the previous call.
    config (TrackletFormationConfig): Strategy and limits (keyword only).

Returns:
    TrackletFormationReport: The tracklets, orphans, reasons and superseded ids.

Raises:
    ValueError: when an epoch difference across time systems cannot be converted.
    KeyboardInterrupt: when interrupted with Ctrl-C.)",
          interruptible_call)
      .staticmethod<&grouping_report>("get_candidate_grouping_report",
                                      {bounded("tracklets", MAX_TRACKLETS_PER_CALL), "config"},
                                      R"(Groups tracklets into deterministic candidate spans.

Every input tracklet appears in exactly one span or in the explicit
ungrouped-id list. Isolated valid tracklets become size-one spans.

Args:
    tracklets (list[Tracklet]): Fitted-tracklet inputs to group.
    config (UCTCandidateGroupingConfig): Pair scoring, assembly, and
        ambiguity policy.

Returns:
    UCTCandidateGroupingReport: Spans and complete accounting.)",
                                      interruptible_call)
      .method<&associations>("get_associations", {"constellation", arg("config", none)},
                             R"(Grade the tracklet as a whole arc against every member of a constellation.

For each member the residual series is reduced per channel (angles, range, range rate, TDOA,
FDOA) to an arc-mean and a slope offset, and the offsets are graded against the nested cutoffs;
the worst grade is the confidence. The observations are prepared once and reused for every
member. Runs without the interpreter lock; Ctrl-C stops it.

Args:
    constellation (Constellation): The candidates.
    config (TrackletAssociationConfig | None): The cutoffs; None for the defaults.

Returns:
    list[TrackletAssociation]: The gate-passing members, best (smallest largest-offset ratio)
    first, equal scores in byte-wise id order. Empty when the observations cannot be prepared
    or fewer than two are held.

Raises:
    ValueError: when an epoch offset across time systems cannot be converted.)",
                             interruptible_call);
}

// Instances come from `Tracklet.fit` and `fit_list`, or from the constructor for a fit computed
// elsewhere. The fields are read-only in Python. The two covariances go through lambdas instead of
// member getters because their matrices have to be turned into lists first; the other fields are
// bound directly.
NV_PY_CLASS(nv::TrackletFit, "TrackletFit", "elements") {
  return Class<TrackletFit>(R"(A tracklet condensed to its time-midpoint epoch.

Attributes:
    modality (TrackletModality): The source tracklet's modality.
    epoch (ModifiedJulianDate): The time-midpoint epoch.
    right_ascension (float): Fitted right ascension [rad; -pi..pi).
    declination (float): Fitted declination [rad].
    right_ascension_rate (float): Coordinate rate of right ascension [rad/s].
    declination_rate (float): Rate of declination [rad/s].
    range (tuple[float, float] | None): Range [km] and range rate [km/s].
    observer_state (CartesianState): Observer state at the epoch.
    right_ascension_acceleration (float | None): [rad/s^2].
    declination_acceleration (float | None): [rad/s^2].
    right_ascension_covariance (list[list[float]] | None): Covariance of angle, rate and
        acceleration [rad^2, rad^2/s, rad^2/s^2].
    declination_covariance (list[list[float]] | None): The same for declination.
    observer_acceleration (CartesianVector | None): Observer acceleration [km/s^2].)")
      .init(
          {"modality", "epoch", "angles", "angle_rates", "range", "observer_state"},
          [](TrackletModality modality, const ModifiedJulianDate& epoch, std::array<double, 2> angles,
             std::array<double, 2> rates, std::optional<std::array<double, 2>> range, const CartesianState& observer) {
            // Accelerations, covariances and the observer acceleration are not constructor
            // arguments and are not assigned below, so they keep the values of a
            // default-constructed fit. With no setters bound, a fit made this way cannot be given
            // them later.
            TrackletFit fit;
            fit.modality = modality;
            fit.epoch = epoch;
            // Index 0 is right ascension and index 1 declination, and the rates below use the same
            // order. The angle is stored without wrapping: 3.5 rad stays 3.5, although the
            // documented range of a fitted value would make it about -2.783.
            fit.right_ascension = angles[0];
            fit.declination = angles[1];
            // This is the coordinate rate, without the factor cos(declination). At a declination
            // of 60 degrees, 0.001 rad/s here is a motion of 0.0005 rad/s across the sky.
            fit.right_ascension_rate = rates[0];
            fit.declination_rate = rates[1];
            // Range and range rate come as one unit, so neither can be given alone. (42000.0,
            // -0.5) is stored as 42000 km closing at 0.5 km/s; with None the field is left
            // untouched.
            if (range) fit.range = std::pair{(*range)[0], (*range)[1]};
            // The state is stored as passed and its epoch is not compared with `epoch`, so the
            // caller has to supply the observer at the fit's own epoch.
            fit.observer_state = observer;
            return fit;
          })
      .getter<&TrackletFit::modality>("modality", "The source tracklet's modality.")
      .getter<&TrackletFit::epoch>("epoch", "The time-midpoint epoch.")
      .getter<&TrackletFit::right_ascension>("right_ascension", "Fitted right ascension [rad].")
      .getter<&TrackletFit::declination>("declination", "Fitted declination [rad].")
      .getter<&TrackletFit::right_ascension_rate>("right_ascension_rate", "Right ascension rate [rad/s].")
      .getter<&TrackletFit::declination_rate>("declination_rate", "Declination rate [rad/s].")
      .getter<&TrackletFit::range>("range", "Range [km] and range rate [km/s], or None.")
      .getter<&TrackletFit::observer_state>("observer_state", "Observer state at the epoch.")
      .getter<&TrackletFit::right_ascension_acceleration>("right_ascension_acceleration",
                                                          "Right ascension acceleration [rad/s^2], or None.")
      .getter<&TrackletFit::declination_acceleration>("declination_acceleration",
                                                      "Declination acceleration [rad/s^2], or None.")
      .getter(
          "right_ascension_covariance",
          [](const TrackletFit& f) {
            // The rows are wrapped in std::optional so that both branches have a common type; a
            // bare vector and nullopt would not compile. Each read builds new lists. Index 0 is
            // the angle, 1 the rate and 2 the acceleration, so an entry [0][0] of 1e-10 rad^2
            // means a standard deviation of 1e-5 rad.
            return f.right_ascension_covariance ? std::optional(as_rows(*f.right_ascension_covariance)) : std::nullopt;
          },
          "Covariance of right ascension, rate and acceleration (3 x 3), or None.")
      .getter(
          "declination_covariance",
          [](const TrackletFit& f) {
            // Tested separately from the right ascension matrix, so neither getter relies on the
            // other being present. As the axes have separate matrices, no correlation between
            // right ascension and declination can be read from them.
            return f.declination_covariance ? std::optional(as_rows(*f.declination_covariance)) : std::nullopt;
          },
          "Covariance of declination, rate and acceleration (3 x 3), or None.")
      .getter<&TrackletFit::observer_acceleration>("observer_acceleration", "Observer acceleration [km/s^2], or None.")
      .repr<&TrackletFit::repr>();
}
