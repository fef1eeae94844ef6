// `norvane.estimation.UCTCandidateGenerator` and its records (`UCTCandidate`,
// `UCTCandidateReport`, `UCTGenerationDiagnostics`, all reporting the module `norvane.uct`), and
// `UCTRefinementConfig`: the uncorrelated-track candidate pipeline from Python.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/list_bounds.hpp"
#include "bindings/estimation/filters.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/time/classes.hpp"
#include "tracking/uct/pipeline.hpp"

// Runs the uncorrelated-track pipeline from Python and hands back its results. A generator is a
// plain profile of settings: its builder methods copy the profile, change one field and return the
// copy, so calls can be chained in whatever order and the last one for a field wins. generate
// passes the profile and a batch of observations to run_uct_pipeline and returns a report. The
// report's getters copy candidates out or extract single columns from them, and its diagnostics
// carry times and counters. Refinement settings are a separate validated object that enters
// through its own builder.
NV_PY_DECLARE_CLASS(nv::Constellation)
NV_PY_DECLARE_CLASS(nv::UCTCandidateGroupingConfig)
NV_PY_DECLARE_CLASS(nv::UCTCandidate)

NV_PY_CLASS(nv::UCTRefinementConfig, "UCTRefinementConfig", "estimation") {
  using C = UCTRefinementConfig;
  // Every argument has a default, so a call without arguments is valid. The two settings that may
  // be None arrive differently: the gate is a number and comes as an optional, while the
  // escalation is an object of a bound class and comes as a pointer that may be null.
  return Class<C>(R"(Estimator settings for UCT span refinement.

The batch solver takes the iteration cap and the outlier-rejection switch, the sequential
filters the innovation gate and its escalation (applied only while a gate is set), every
estimator the drag and radiation-pressure switches. The defaults fit without outlier rejection
and without a gate, at most 50 batch iterations.

Attributes:
    reject_bad_observations (bool): Outlier rejection of the batch solver.
    max_iterations (int): Batch iteration cap, at least 1.
    innovation_gate_chi_squared (float | None): Gate of the sequential filters.
    innovation_gate_escalation (InnovationGateEscalation | None): Gate-rejection escalation.
    estimate_drag (bool): Whether the drag coefficient is estimated.
    estimate_srp (bool): Whether the radiation-pressure coefficient is estimated.)")
      .init({arg("reject_bad_observations", false), arg("max_iterations", C::DEFAULT_MAX_ITERATIONS),
             arg("innovation_gate_chi_squared", none), arg("innovation_gate_escalation", none),
             arg("estimate_drag", false), arg("estimate_srp", false)},
            [](bool reject, std::uint64_t max_iterations, std::optional<double> gate,
               const InnovationGateEscalation* escalation, bool drag, bool srp) {
              // The null pointer becomes an empty optional, and the escalation is dereferenced
              // only after the test. The reject, drag and srp switches are all bool, so swapping
              // two of them here would still compile; keep their order equal to that of the name
              // list.
              return C::create(reject, max_iterations, gate,
                               escalation != nullptr ? std::optional(*escalation) : std::nullopt, drag, srp);
            })
      .getter<&C::reject_bad_observations>("reject_bad_observations",
                                           "Iterative outlier rejection on the batch solver's post-fit residuals.")
      .getter<&C::max_iterations>("max_iterations", "Gauss-Newton iteration cap for the batch solver [count; >= 1].")
      .getter<&C::innovation_gate_chi_squared>(
          "innovation_gate_chi_squared", "Innovation-gate χ² for the sequential filters, or ``None`` when ungated.")
      .getter<&C::innovation_gate_escalation>("innovation_gate_escalation",
                                              "Gate-rejection escalation, or ``None`` for bare-gate behavior.")
      .getter<&C::estimate_drag>("estimate_drag", "Whether the drag coefficient is estimated alongside the state.")
      .getter<&C::estimate_srp>("estimate_srp", "Whether the SRP coefficient is estimated alongside the state.")
      .repr<&C::repr>();
}

// This form of the macro takes one more argument than the one used for UCTRefinementConfig: the
// module name the class reports to Python, which here differs from the "estimation" given before
// it.
NV_PY_CLASS_IN(nv::UCTCandidate, "UCTCandidate", "estimation", "norvane.uct") {
  using C = UCTCandidate;
  // Since the satellite getter makes a copy on access, a loop should keep the result in a
  // variable, and changing that copy leaves the candidate as it was. The recovered id and the
  // validity report come from the catalogue post-check, which needs an a-priori catalogue, so
  // callers must handle None for both.
  return Class<C>(R"(One uncorrelated-track candidate: a fitted orbit with the observations that explain it.

Built only by ``UCTCandidateGenerator.generate``; every property returns new objects.

Attributes:
    satellite (Satellite): The fitted satellite.
    associated_observation_ids (list[str]): Observations associated and kept by the fit.
    excluded_observation_ids (list[str]): Observations the refinement estimator excluded.
    post_fit_chi_squared (float): Post-fit weighted residual chi-squared over the kept ones.
    recovered_satellite_id (str | None): The catalogue object the post-check names.
    validity_report (UCTValidityReport | None): The catalogue post-check's assessment.)")
      .getter<&C::satellite>("satellite", "A copy of the fitted satellite.")
      .getter<&C::associated_observation_ids>("associated_observation_ids", "Ids of the kept observations.")
      .getter<&C::excluded_observation_ids>("excluded_observation_ids", "Ids of the excluded observations.")
      .getter<&C::post_fit_chi_squared>("post_fit_chi_squared", "Post-fit weighted residual chi-squared.")
      .getter<&C::recovered_satellite_id>("recovered_satellite_id", "The matched catalogue id, or None.")
      .getter<&C::validity_report>("validity_report", "A copy of the validity report, or None.")
      .repr<&C::repr>();
}

namespace {

// Reads the id through a reference to the stored candidate, so just the strings are copied and not
// the satellites. Entry i belongs to candidate i, which lets callers line this list up with the
// other two column getters and with candidates. A report without candidates gives an empty list.
std::vector<std::string> report_satellite_ids(const nv::UCTCandidateReport& report) {
  std::vector<std::string> ids;
  // The final length is known, so one allocation is enough. reserve leaves the vector empty, which
  // is why the loop appends instead of assigning by index.
  ids.reserve(report.candidates.size());
  // Binding by const reference matters here: a loop variable by value would copy a whole
  // candidate, satellite included, to read one string.
  for (const auto& c : report.candidates) ids.push_back(c.satellite.id);
  return ids;
}

// Keeps the stored order, without sorting or filtering, so that a script can pick the best fit
// from this list and use its index on satellite_ids.
std::vector<double> report_chi_squareds(const nv::UCTCandidateReport& report) {
  std::vector<double> values;
  values.reserve(report.candidates.size());
  for (const auto& c : report.candidates) values.push_back(c.post_fit_chi_squared);
  return values;
}

// The element type is an optional so that a candidate without a match still takes up a place.
// Three candidates of which the second alone was matched give None, the id, None; leaving out the
// empty ones would shift the id to index 0 and break the pairing with the other lists.
std::vector<std::optional<std::string>> report_recovered_ids(const nv::UCTCandidateReport& report) {
  std::vector<std::optional<std::string>> ids;
  ids.reserve(report.candidates.size());
  // Copies the optional as it stands, so an empty one reaches Python as None rather than as an
  // empty string.
  for (const auto& c : report.candidates) ids.push_back(c.recovered_satellite_id);
  return ids;
}

// Duplicates the full list whenever the property is read. Indexing report.candidates inside a loop
// over 100 candidates would thus make 10,000 clones; callers should read the property once, or use
// the column getters when an id or a chi-squared is enough.
std::vector<nv::UCTCandidate> report_candidates(const nv::UCTCandidateReport& report) {
  std::vector<nv::UCTCandidate> out;
  out.reserve(report.candidates.size());
  // The report is const and keeps its candidates, so they are cloned rather than moved out. The
  // Python objects therefore do not depend on the report staying alive.
  for (const auto& c : report.candidates) out.push_back(c.clone());
  return out;
}

}  // namespace

// The span counters describe one list from different sides: a size distribution of 3, 1, 1 goes
// with a candidate_span_count of 3, a singleton_span_count of 2 and 5 grouped tracklets.
NV_PY_CLASS_IN(nv::UCTGenerationDiagnostics, "UCTGenerationDiagnostics", "estimation", "norvane.uct") {
  using D = UCTGenerationDiagnostics;
  // Leave iod_duration out when adding up stage times. With 4 s of hypothesis generation and 6 s
  // of refinement, including it would give 14 s for 10 s of work.
  return Class<D>(R"(Per-stage wall times and counters of one ``UCTCandidateGenerator.generate`` call.

``iod_duration`` is the same measurement as ``hypothesis_generation_duration`` (one merged
stage); the catalogue durations are zero without an a-priori catalogue.)")
      .getter<&D::tracklet_count>("tracklet_count", "Tracklets formed.")
      .getter<&D::ar_particle_count>("ar_particle_count", "Admissible-region particles behind the seeds.")
      .getter<&D::candidate_span_count>("candidate_span_count", "Candidate spans produced by grouping.")
      .getter<&D::singleton_span_count>("singleton_span_count", "Candidate spans of one tracklet.")
      .getter<&D::ungrouped_tracklet_count>("ungrouped_tracklet_count", "Tracklets grouping left ungrouped.")
      .getter<&D::candidate_span_size_distribution>("candidate_span_size_distribution",
                                                    "Tracklets per span, in the grouping's span order.")
      .getter<&D::catalog_prefilter_duration>("catalog_prefilter_duration", "Wall time of the catalogue pre-filter.")
      .getter<&D::catalog_prefilter_associated_count>("catalog_prefilter_associated_count",
                                                      "Observations the catalogue pre-filter explained.")
      .getter<&D::tracklet_formation_duration>("tracklet_formation_duration", "Wall time of tracklet formation.")
      .getter<&D::tracklet_fitting_duration>("tracklet_fitting_duration", "Wall time of tracklet fitting.")
      .getter<&D::hypothesis_generation_duration>("hypothesis_generation_duration",
                                                  "Wall time of hypothesis generation and IOD.")
      .getter<&D::candidate_grouping_duration>("candidate_grouping_duration", "Wall time of candidate-span grouping.")
      .getter<&D::iod_duration>("iod_duration", "The hypothesis-generation measurement (one merged stage).")
      .getter<&D::refinement_duration>("refinement_duration", "Wall time of refinement.")
      .getter<&D::expansion_duration>("expansion_duration", "Wall time of expansion.")
      .getter<&D::catalog_postcheck_duration>("catalog_postcheck_duration", "Wall time of the catalogue post-check.")
      .getter<&D::expansion_iteration_count>("expansion_iteration_count", "Expansion passes over all candidates.")
      .getter<&D::refinement_failure_counts>(
          "refinement_failure_counts",
          "Seeded spans refinement gave no candidate, by cause: the name of the reference file that could not serve "
          "the fit (such as \"sun.441\"; each is also logged once at warning), \"fit failed\", \"orbit undetermined\" "
          "(a fit whose covariance leaves its position uncertain by more than 1,000 km), \"no observations\" or "
          "\"tracklets held by other candidates\" (a candidate of tracklets of several objects, each taken in by "
          "another candidate).")
      .getter<&D::partially_fitted_span_count>(
          "partially_fitted_span_count",
          "Seeded spans over all of whose observations no fit converged, or whose fit of all of them stayed "
          "above the noise where the fit without one tracklet did not, whose candidate is fitted over a part "
          "holding two passes or more, with the rest of the span's observations excluded.")
      .getter<&D::filter_fallback_span_count>(
          "filter_fallback_span_count",
          "Seeded spans refined by a Kalman filter whose final orbit lay far outside the uncertainty of the batch "
          "fit the filter started from; their candidate is that batch fit (its covariance and chi-squared).")
      .repr<&D::repr>();
}

// Some getters bind members directly, while four bind the free functions above. Those four must
// keep the stored order, because callers join their lists by index.
NV_PY_CLASS_IN(nv::UCTCandidateReport, "UCTCandidateReport", "estimation", "norvane.uct") {
  using R = UCTCandidateReport;
  // The candidates getter is the costly one, as it clones satellites; the three per-candidate
  // lists exist to avoid that. Observations explained by the catalogue pre-filter are listed with
  // their satellite id in catalog_associated_observations, apart from the ids that nothing
  // explained.
  return Class<R>(R"(The result of one ``UCTCandidateGenerator.generate`` call.

Attributes:
    candidates (list[UCTCandidate]): Copies of the candidates (each with its whole satellite).
    unassociated_observation_ids (list[str]): Input observations nothing explained.
    catalog_associated_observations (list[tuple[str, str]]): (observation id, satellite id)
        pairs the catalogue pre-filter explained.
    diagnostics (UCTGenerationDiagnostics): Stage wall times and counters.
    satellite_ids (list[str]): Each candidate's satellite id, without copying satellites.
    post_fit_chi_squareds (list[float]): Each candidate's post-fit chi-squared.
    recovered_satellite_ids (list[str | None]): Each candidate's matched catalogue id.)")
      .getter<&report_candidates>("candidates", "Copies of the candidates, in stored order.")
      .getter<&R::unassociated_observation_ids>("unassociated_observation_ids",
                                                "Ids of the input observations nothing explained.")
      .getter<&R::catalog_associated_observations>("catalog_associated_observations",
                                                   "(observation id, satellite id) pairs of the pre-filter.")
      .getter<&R::diagnostics>("diagnostics", "A copy of the diagnostics.")
      .getter<&report_satellite_ids>("satellite_ids", "Each candidate's satellite id.")
      .getter<&report_chi_squareds>("post_fit_chi_squareds", "Each candidate's post-fit chi-squared.")
      .getter<&report_recovered_ids>("recovered_satellite_ids", "Each candidate's matched catalogue id, or None.")
      .len<&R::size>()
      .repr<&R::repr>();
}

namespace {

using Profile = nv::UCTGeneratorProfile;

// A builder: a copy of the profile with one field changed. `V` is the argument as extracted.
template <class V, class F>
auto replaced(F change) {
  // V is named by the caller and F is deduced from the lambda passed in. The change is captured by
  // value because the returned function outlives this call and its parameter. V is a const
  // reference for the settings types and a plain std::uint64_t for the iteration cap.
  return [change](const Profile& profile, V value) {
    // Copying first is what keeps the receiver unchanged, so several generators can be derived
    // from one base.
    Profile copy = profile;
    // When V is a reference it is good for the duration of the call, so the change has to assign
    // the value into the profile and must not keep its address.
    change(copy, value);
    return copy;
  };
}

// The text starts with two newlines, which leave a blank line between it and whatever comes
// before. The args text passed to builder_doc follows the same convention.
constexpr const char* UPDATED = R"(

Returns:
    UCTCandidateGenerator: Updated generator.)";

// Joins the three parts in the order summary, arguments, return section. The first part has to be
// made a std::string, because two plain character pointers cannot be added. Notes such as a Raises
// section travel inside args and so appear before the return section.
std::string builder_doc(const char* summary, const char* args) { return std::string(summary) + args + UPDATED; }

}  // namespace

// The native profile type itself is what Python sees as the generator; there is no wrapper object
// around it. It holds settings and no results, so what a run produces is found in the report that
// generate returns.
NV_PY_CLASS_IN(nv::UCTGeneratorProfile, "UCTCandidateGenerator", "estimation", "norvane.uct") {
  using P = UCTGeneratorProfile;
  // These strings are put together at run time and passed on as c_str() pointers. Making them
  // static keeps the pointers valid after this function returns, whereas a local string would be
  // destroyed at that point. A new builder with a composed docstring needs the same treatment.
  static const std::string with_formation =
      builder_doc("Returns a copy with the full tracklet-formation configuration replaced.", R"(

Args:
    tracklet_formation (TrackletFormationConfig): Strategy, minimum count and duration together.)");
  static const std::string with_grouping =
      builder_doc("Returns a copy with the candidate-span grouping configuration replaced.", R"(

Args:
    candidate_grouping (UCTCandidateGroupingConfig): The grouping configuration.)");
  // The grouping configuration has bounds of its own, which this builder leaves alone. To keep
  // both stages on the same region, a caller also has to pass a grouping configuration with
  // matching bounds.
  static const std::string with_bounds = builder_doc("Returns a copy with the admissible-region bounds replaced.", R"(

The bounds are passed as unpacked scalars; an ``ARBounds`` with ``curvature_k_sigma`` 5 is built
from them and stored unchecked. The grouping configuration keeps its own bounds, so hypothesis
generation no longer reuses the grouping clouds when the two differ.

Args:
    perigee_altitude_min (float): Perigee altitude floor [km].
    apogee_altitude_max (float): Apogee altitude ceiling [km].
    eccentricity_max (float): Eccentricity ceiling.)");
  static const std::string with_sampling =
      builder_doc("Returns a copy with the admissible-region sampling strategy replaced.", R"(

Args:
    ar_sampling (AdmissibleRegionSampling): The sampling of hypothesis generation and respawn.

Raises:
    ValueError: When the sampling asks for more than 100000 points per tracklet.)");
  // The escaped newlines do the same job as the line breaks in the raw strings nearby: a blank
  // line after the summary, then the Args heading.
  static const std::string with_iod = builder_doc("Returns a copy with the IOD dispatch replaced.",
                                                  "\n\nArgs:\n    iod_method (UCTIODMethod): The method.");
  static const std::string with_refinement =
      builder_doc("Returns a copy with the refinement estimator replaced.",
                  "\n\nArgs:\n    refinement (UCTRefinementMethod): The estimator.");
  static const std::string with_refinement_config =
      builder_doc("Returns a copy with the refinement stage's estimator settings replaced.", R"(

Its defaults reproduce the composition the stage used before the setting existed, so the
default generator is unchanged; ``reject_bad_observations`` is off by default.

Args:
    refinement_config (UCTRefinementConfig): The settings.)");
  static const std::string with_expansion = builder_doc("Returns a copy with the expansion strategy replaced.",
                                                        "\n\nArgs:\n    expansion (UCTExpansionMethod): The strategy.");
  // The builder stores the number as given, 0 included. Reading 0 as one pass is thus a matter for
  // the pipeline, and the repr would still show 0.
  static const std::string with_iterations = builder_doc(
      "Returns a copy with the expansion iteration cap replaced.",
      "\n\nArgs:\n    max_expansion_iterations (int): Passes per candidate (documented domain >= 1; 0 acts as 1).");
  static const std::string with_catalogue = builder_doc("Returns a copy with the a-priori catalog replaced.", R"(

When set, the pipeline runs a pre-filter that strips observations already explained by the
catalogue and a post-check that attaches a ``UCTValidityReport`` to each candidate; ``None``
disables both stages.

Args:
    a_priori_satellites (Constellation | None): The catalogue (copied whole).)");
  // The constructor takes no settings, so customising means chaining builders on the default
  // profile. The return value has to be kept: calling with_expansion on a generator and ignoring
  // the result changes nothing.
  return Class<P>(R"(The uncorrelated-track candidate pipeline with one immutable profile.

The profile built on construction is ``RegimeCascade`` tracklet formation with a
three-observation minimum and a five-minute duration bound, plus the default downstream
strategies (default candidate grouping, ``Auto`` IOD, ``BLS`` refinement, the Mahalanobis
expansion gate at 9 with 5 passes, no catalogue). Builder methods return updated copies; the
receiver never changes.)")
      .init({}, [] { return P::defaults(); })
      .method("with_tracklet_formation_config", {"tracklet_formation"},
              replaced<const TrackletFormationConfig&>(
                  [](P& p, const TrackletFormationConfig& v) { p.tracklet_formation = v; }),
              with_formation.c_str())
      .method("with_candidate_grouping_config", {"candidate_grouping"},
              replaced<const UCTCandidateGroupingConfig&>(
                  [](P& p, const UCTCandidateGroupingConfig& v) { p.candidate_grouping = v; }),
              with_grouping.c_str())
      .method(
          "with_ar_bounds", {"perigee_altitude_min", "apogee_altitude_max", "eccentricity_max"},
          [](const P& profile, double perigee, double apogee, double eccentricity) {
            // Written out by hand because replaced handles a single argument, and this builder
            // takes three.
            P copy = profile;
            // The values fill ARBounds by position: perigee floor, apogee ceiling, eccentricity
            // ceiling, then the fixed curvature_k_sigma. The three inputs are all double, so a
            // swapped pair would compile unnoticed. The whole struct is replaced, so a different
            // fourth value held before does not survive this call.
            copy.ar_bounds = ARBounds{perigee, apogee, eccentricity, 5.0};
            return copy;
          },
          with_bounds.c_str())
      .method(
          "with_ar_sampling", {"ar_sampling"},
          [](const P& profile, const AdmissibleRegionSampling& sampling) -> std::expected<P, Error> {
            // Hypothesis generation samples this many points per tracklet, as grouping does: the
            // same budget keeps one call from allocating without bound.
            const std::uint64_t points = sampling_point_count(sampling);
            // The comparison is strict, so a request equal to the limit passes: with the
            // documented limit of 100000, 100000 points are accepted and 100001 refused. The test
            // runs before the profile is copied, and the refusal is returned as a value, with both
            // numbers in its message, rather than thrown.
            if (points > MAX_SAMPLING_POINTS)
              return std::unexpected(Error::invalid_argument(fmt::format(
                  "ar_sampling asks for {} points per tracklet; at most {} are allowed", points, MAX_SAMPLING_POINTS)));
            // Returning this copy wraps it in the expected. The lambda spells out its return type
            // because its two return statements yield different types, which could not be deduced.
            P copy = profile;
            // Replaces the profile's own sampling and not the one inside the grouping
            // configuration, so the two can differ after this call.
            copy.ar_sampling = sampling;
            return copy;
          },
          with_sampling.c_str())
      .method("with_iod_method", {"iod_method"},
              replaced<const UCTIODMethod&>([](P& p, const UCTIODMethod& v) { p.iod_method = v; }), with_iod.c_str())
      .method("with_refinement", {"refinement"},
              replaced<const UCTRefinementMethod&>([](P& p, const UCTRefinementMethod& v) { p.refinement = v; }),
              with_refinement.c_str())
      .method("with_refinement_config", {"refinement_config"},
              replaced<const UCTRefinementConfig&>([](P& p, const UCTRefinementConfig& v) { p.refinement_config = v; }),
              with_refinement_config.c_str())
      .method("with_expansion", {"expansion"},
              replaced<const UCTExpansionMethod&>([](P& p, const UCTExpansionMethod& v) { p.expansion = v; }),
              with_expansion.c_str())
      .method("with_max_expansion_iterations", {"max_expansion_iterations"},
              replaced<std::uint64_t>([](P& p, std::uint64_t v) { p.max_expansion_iterations = v; }),
              with_iterations.c_str())
      .method(
          "with_a_priori_satellites", {arg("a_priori_satellites", none)},
          [](const P& profile, const Constellation* catalogue) {
            P copy = profile;
            // None, or a call without arguments, clears a catalogue set earlier. Otherwise the
            // catalogue is copied into the profile, so the generator does not refer back to the
            // caller's object. Later builder calls copy the profile with this field in it, which
            // makes it cheaper to set a large catalogue last in a chain.
            copy.a_priori_satellites = catalogue != nullptr ? std::optional(*catalogue) : std::nullopt;
            return copy;
          },
          with_catalogue.c_str())
      .method(
          "generate", {bounded("observations", MAX_OBSERVATIONS_PER_CALL)},
          [](const P& profile, std::vector<Observation> observations) {
            // The profile is const here, so one generator can process several batches without one
            // run altering the settings of the next. The observations arrive as a vector of the
            // call's own, converted from a Python list declared with the MAX_OBSERVATIONS_PER_CALL
            // bound.
            return run_uct_pipeline(profile, observations);
          },
          R"(Runs the UCT pipeline on the supplied batch of observations.

Runs tracklet formation, candidate-span grouping, per-span hypothesis generation, multi-tracklet
IOD, refinement, expansion and the optional catalogue pre- and post-checks with the generator's
configured strategies. No content of the batch raises: what a stage cannot use is reported
among the unassociated observations. Observations no candidate can hold leave the run before it
starts and are named, with why, in one warning on the ``norvane.estimation.uct`` logger: an
observer that stands nowhere, a sensor noise that is not positive and finite (or angles whose
sensor declares no ``angular_noise``), an epoch the loaded reference tables do not reach while
they reach other observations of the batch, and an epoch more than 30 days outside the span in
which the batch's tracklets can form. Only a batch too large for the machine's memory is
refused, and a grouping that fails is raised. A span over all of whose observations no fit converges
(or whose fit stays above the noise where its fit without one tracklet does not) may give a
candidate fitted over a part of it that holds two passes or more, with the rest of the span's
observations excluded; such spans are counted in
``diagnostics.partially_fitted_span_count``. A Kalman-filter refinement whose final orbit lies
far outside the uncertainty of the batch fit it started from gives that batch fit as the
candidate; such spans are counted in ``diagnostics.filter_fallback_span_count``. A candidate
whose tracklets other, better-determined candidates each take in within the noise, not all the
same one, joins objects: it is withdrawn and its tracklets go to those candidates; a fit above
the noise gives such a tracklet up alone where the rest of it then meets the noise. Spans
refinement could not turn into candidates
are counted by cause in ``diagnostics.refinement_failure_counts``; a reference file (such as
``sun.441``) that failed them is also named once at warning on the ``norvane.estimation.uct``
logger, with the number of candidates it cost. Ctrl-C stops the run.

Args:
    observations (list[Observation]): The raw batch to process.

Returns:
    UCTCandidateReport: Pipeline output.

Raises:
    ValueError: when the hypothesis clouds of the batch's tracklets would take more than half the
        machine's physical memory (judged from a sample of them when the batch is far past it,
        else as they are built; none is kept), or when grouping cannot convert an epoch
        difference across time systems.
    KeyboardInterrupt: when interrupted with Ctrl-C.)",
          interruptible_call)
      .repr([](const P& p) {
        // Shows the iteration cap and no other setting: a default generator, with its 5 passes,
        // prints as UCTCandidateGenerator(max_expansion_iterations=5). Two generators that differ
        // in grouping or refinement can print the same text, so the repr must not be used to
        // compare them.
        return "UCTCandidateGenerator(max_expansion_iterations=" + std::to_string(p.max_expansion_iterations) + ")";
      });
}
