#include "estimation/uct/candidate_grouping.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/uct/angular_check.hpp"
#include "estimation/uct/cloud_correlation.hpp"
#include "estimation/uct/pair_blocking.hpp"
#include "estimation/uct/pair_scoring.hpp"
#include "estimation/uct/span_assembly.hpp"
#include "estimation/uct/withheld_pairs.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {

namespace {

using Clock = std::chrono::steady_clock;
using S = UCTPairScoring;

Error interrupted() { return Error::failure("interrupted"); }

// body(i) for i in [0, n) in input order: on the calling thread below `threshold` items, on the
// pool from it. The first error in input order wins; a stop request ends the loop with
// "interrupted".
template <class Body>
auto indexed(std::size_t n, std::size_t threshold, Body&& body)
    -> std::expected<std::vector<typename decltype(body(std::size_t{0}))::value_type>, Error> {
  using R = typename decltype(body(std::size_t{0}))::value_type;
  if (n < threshold) {
    std::vector<R> results;
    results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (parallel::stop_requested()) return std::unexpected(interrupted());
      auto r = body(i);
      if (!r) return std::unexpected(std::move(r.error()));
      results.push_back(std::move(*r));
    }
    return results;
  }
  auto results = parallel::try_map(n, [&](std::size_t i) -> std::expected<R, Error> {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    return body(i);
  });
  if (!results) return std::unexpected(std::move(results.error()));
  return std::move(*results);
}

bool needs_angles_fits(const UCTPairScoring& scoring) {
  return scoring.get_if<S::MeasurementSpace>() || scoring.get_if<S::MeasurementThenParticle>();
}

bool needs_clouds(const UCTCandidateGroupingConfig& config) {
  using A = UCTSpanAssembly;
  return !config.pair_scoring.get_if<S::MeasurementSpace>() ||
         config.blocking.get_if<UCTPairBlocking::SkyRateTimeOrOrbitPole>() ||
         config.assembly.get_if<A::JointFitVerify>() || config.assembly.get_if<A::TimeOrderedVerify>() ||
         config.leftover_recovery.has_value();
}

bool scores_orbit_hypotheses(const UCTPairScoring& scoring) {
  return scoring.get_if<S::ParticleMahalanobis>() || scoring.get_if<S::WeightedParticleMahalanobis>() ||
         scoring.get_if<S::GMM>() || scoring.get_if<S::JointFitChiSquared>() ||
         scoring.get_if<S::MeasurementThenParticle>();
}

bool has_both_angles(const Tracklet& tracklet) {
  return std::all_of(tracklet.observations.begin(), tracklet.observations.end(), [](const Observation& o) {
    const auto& angles = o.topocentric_state.elements();
    return angles.right_ascension.has_value() && angles.declination.has_value();
  });
}

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? U64_MAX : product;
}

// Used when the machine does not report its physical memory.
constexpr std::uint64_t FALLBACK_EVIDENCE_MEMORY_BUDGET = 4ULL << 30;

// What one hypothesis holds in a cloud: the record and its 6×6 covariance on the heap.
constexpr std::uint64_t HYPOTHESIS_BYTES = sizeof(Hypothesis) + 36 * sizeof(double);
// What its prepared form adds: the particle, its summary, its equinoctial form and flight reach.
constexpr std::uint64_t PREPARED_HYPOTHESIS_BYTES =
    sizeof(Particle) + sizeof(std::optional<double>) + sizeof(EquinoctialForm) + sizeof(FlightReach);

// The most hypotheses the cloud of one fit can hold: none without an observer velocity, one for
// a ranging fit, else every point the sampling asks for.
std::uint64_t hypothesis_bound(const TrackletFit& fit, const AdmissibleRegionSampling& sampling) {
  if (!fit.observer_state.velocity) return 0;
  const bool ranging = fit.modality == TrackletModality::Radar || fit.modality == TrackletModality::Bistatic;
  if (ranging && fit.range) return 1;
  return sampling_point_count(sampling);
}

}  // namespace

std::atomic<std::uint64_t> detail::evidence_memory_budget_override{0};

std::uint64_t evidence_memory_budget() {
  const std::uint64_t set = detail::evidence_memory_budget_override.load();
  if (set != 0) return set;
  static const std::uint64_t machine = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return FALLBACK_EVIDENCE_MEMORY_BUDGET;
    return saturating_multiply(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size)) / 2;
  }();
  return machine;
}

std::uint64_t held_cloud_bytes(const GroupingEvidence& evidence) {
  std::uint64_t bytes = 0;
  if (evidence.hypothesis_clouds)
    for (const auto& cloud : *evidence.hypothesis_clouds)
      if (cloud) bytes = saturating_add(bytes, saturating_multiply(cloud->hypotheses.size(), HYPOTHESIS_BYTES));
  if (evidence.prepared_clouds)
    for (const auto& prepared : *evidence.prepared_clouds)
      if (prepared)
        bytes = saturating_add(bytes, saturating_multiply(prepared->particles.size(), PREPARED_HYPOTHESIS_BYTES));
  return bytes;
}

std::optional<Error> oversized_clouds_refusal(std::span<const std::optional<TrackletFit>> fits,
                                              const UCTCandidateGroupingConfig& config, const HeldEvidence& held,
                                              bool prepared_for_pairs) {
  if (!needs_clouds(config)) return std::nullopt;
  // The clouds are the bulk of the evidence (hundreds of kilobytes a tracklet under the default
  // sampling): their upper bound is checked against the memory budget before any is built.
  const bool prepares = prepared_for_pairs && scores_orbit_hypotheses(config.pair_scoring);
  const std::uint64_t per_hypothesis = HYPOTHESIS_BYTES + (prepares ? PREPARED_HYPOTHESIS_BYTES : 0);
  std::uint64_t estimate = held.bytes;
  for (const auto& fit : fits)
    if (fit)
      estimate =
          saturating_add(estimate, saturating_multiply(hypothesis_bound(*fit, config.ar_sampling), per_hypothesis));
  const std::uint64_t budget = evidence_memory_budget();
  if (estimate <= budget) return std::nullopt;
  return Error::invalid_argument(
      fmt::format("the hypothesis clouds of {} tracklets would take up to {} bytes, more than the memory budget of {} "
                  "bytes; group fewer tracklets at a time or sample fewer particles",
                  held.tracklets + fits.size(), estimate, budget));
}

OccurrenceCounts occurrence_counts(const std::vector<Tracklet>& tracklets) {
  OccurrenceCounts counts;
  counts.reserve(tracklets.size());
  for (const Tracklet& t : tracklets) ++counts[t.id];
  return counts;
}

std::expected<AngularModel, Error> angular_model_of_tracklet(const Tracklet& tracklet, double max_apparent_rate) {
  AngularModel model;
  double floor = DEFAULT_ANGULAR_SIGMA;
  if (!tracklet.observations.empty()) {
    std::vector<double> noises;
    noises.reserve(tracklet.observations.size());
    for (const Observation& o : tracklet.observations) {
      const auto& noise = o.sensor.angular_noise;
      noises.push_back(noise && std::isfinite(*noise) && *noise > 0.0 ? *noise : DEFAULT_ANGULAR_SIGMA);
    }
    std::nth_element(noises.begin(), noises.begin() + static_cast<std::ptrdiff_t>(noises.size() / 2), noises.end());
    floor = noises[noises.size() / 2];
  }
  model.scatter = floor;
  const std::size_t self[1] = {0};
  const std::vector<Tracklet> alone{tracklet};
  auto samples = sidereal_angle_samples(self, alone);
  if (!samples) return std::unexpected(samples.error());
  if (*samples) {
    if (const auto fit = fit_quadratic_angles(**samples)) {
      std::vector<double> residuals;
      residuals.reserve((*samples)->size());
      const auto& a = fit->right_ascension;
      const auto& d = fit->declination;
      for (const AngleSample& s : **samples) {
        const double z = (s.offset - fit->centre) / fit->half_range;
        residuals.push_back(std::hypot(std::cos(s.declination) * (s.right_ascension - (a[0] + a[1] * z + a[2] * z * z)),
                                       s.declination - (d[0] + d[1] * z + d[2] * z * z)));
      }
      // A NaN residual sorts after every number, so the median stays defined.
      std::sort(residuals.begin(), residuals.end(), [](double x, double y) {
        if (std::isnan(x)) return false;
        return std::isnan(y) || x < y;
      });
      const double scatter = 1.4826 * residuals[residuals.size() / 2];
      model.scatter = std::fmax(scatter, floor);
    }
  }
  model.rate = std::isfinite(max_apparent_rate) && max_apparent_rate > 0.0 ? max_apparent_rate : 0.0;
  return model;
}

std::expected<GroupingEvidenceStage, Error> build_grouping_evidence(
    std::vector<Tracklet> tracklets, const UCTCandidateGroupingConfig& config, const OccurrenceCounts& occurrences,
    std::optional<OptionalFits> precomputed_fits, bool force_prepared_clouds, const HeldEvidence& held) {
  GroupingEvidenceStage stage;
  GroupingEvidence& evidence = stage.evidence;
  evidence.tracklets = std::move(tracklets);
  const std::vector<Tracklet>& ts = evidence.tracklets;
  const std::size_t n = ts.size();

  if (precomputed_fits) {
    evidence.fits = std::move(*precomputed_fits);
    // Every later stage indexes fits by input position.
    evidence.fits.resize(n);
  } else {
    auto fits = indexed(n, FIT_POOL_THRESHOLD, [&](std::size_t i) { return fit_tracklet(ts[i]); });
    if (!fits) return std::unexpected(std::move(fits.error()));
    evidence.fits = std::move(*fits);
  }
  const OptionalFits& fits = evidence.fits;

  for (std::size_t i = 0; i < n; ++i) {
    const auto count = occurrences.find(ts[i].id);
    if ((count != occurrences.end() && count->second > 1) || !fits[i]) stage.ungrouped.insert(i);
  }

  if (needs_angles_fits(config.pair_scoring)) {
    auto angles =
        indexed(n, FIT_POOL_THRESHOLD, [&](std::size_t i) -> std::expected<std::optional<AnglesTrackletFit>, Error> {
          // A precomputed fit may sit on a tracklet lacking an angle; it has no angles fit.
          if (!fits[i] || !has_both_angles(ts[i])) return std::optional<AnglesTrackletFit>{};
          return fit_angles_tracklet(ts[i].observations, *fits[i]);
        });
    if (!angles) return std::unexpected(std::move(angles.error()));
    evidence.angles_fits = std::move(*angles);
  }

  const bool enough_to_pair = n - stage.ungrouped.size() > 2;
  if (needs_clouds(config)) {
    const bool prepares = scores_orbit_hypotheses(config.pair_scoring) && (enough_to_pair || force_prepared_clouds);
    if (auto refusal = oversized_clouds_refusal(fits, config, held, prepares))
      return std::unexpected(std::move(*refusal));
    const HypothesisSettings settings{config.ar_bounds, config.ar_sampling, GROUPING_MU};
    auto clouds =
        indexed(n, CLOUD_POOL_THRESHOLD, [&](std::size_t i) -> std::expected<std::optional<HypothesisCloud>, Error> {
          if (!fits[i]) return std::optional<HypothesisCloud>{};
          return std::optional<HypothesisCloud>(hypothesize_state_from_tracklet_fit(settings, *fits[i]));
        });
    if (!clouds) return std::unexpected(std::move(clouds.error()));
    evidence.hypothesis_clouds = std::move(*clouds);

    if (prepares) {
      const OptionalClouds& built = *evidence.hypothesis_clouds;
      auto prepared =
          indexed(n, CLOUD_POOL_THRESHOLD, [&](std::size_t i) -> std::expected<std::optional<PreparedCloud>, Error> {
            if (!built[i]) return std::optional<PreparedCloud>{};
            return std::optional<PreparedCloud>(prepare_cloud_for_correlation(*built[i], GROUPING_MU));
          });
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      evidence.prepared_clouds = std::move(*prepared);
    }
  }

  evidence.motion_summaries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!fits[i]) {
      evidence.motion_summaries.push_back({});
      continue;
    }
    auto summary = motion_summary(ts[i].observations, *fits[i]);
    if (!summary) return std::unexpected(std::move(summary.error()));
    evidence.motion_summaries.push_back(*summary);
  }

  if (config.assembly.get_if<UCTSpanAssembly::FitCheckSplit>()) {
    std::vector<AngularModel> models;
    models.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (parallel::stop_requested()) return std::unexpected(interrupted());
      auto model = angular_model_of_tracklet(ts[i], evidence.motion_summaries[i].max_apparent_rate);
      if (!model) return std::unexpected(std::move(model.error()));
      models.push_back(*model);
    }
    evidence.angular_models = std::move(models);
  }

  if (config.blocking.get_if<UCTPairBlocking::SkyRateTimeOrOrbitPole>() && evidence.hypothesis_clouds) {
    std::vector<std::optional<OrbitPlaneCap>> caps;
    caps.reserve(n);
    for (const auto& cloud : *evidence.hypothesis_clouds) {
      std::optional<OrbitPlaneCap> cap;
      if (cloud) {
        if (auto spread = hypothesis_orbit_plane_spread(cloud->hypotheses))
          cap = OrbitPlaneCap{spread->first, spread->second};
      }
      caps.push_back(cap);
    }
    evidence.orbit_plane_caps = std::move(caps);
  }
  return stage;
}

std::expected<UCTCandidateGroupingReport, Error> assemble_with_evidence(
    const GroupingEvidence& evidence, ScoredPairs scored, std::set<std::size_t> ungrouped, const CandidatePool& pool,
    const UCTCandidateGroupingConfig& config, const SpanAssemblyTiming& timing, WithheldJudgements& withheld) {
  SpanAssemblyServices services;
  services.complete_withheld_pairs = [&](ScoredPairs& pairs) {
    return complete_withheld_pairs(pairs, pool, evidence, config, &withheld);
  };
  const std::optional<WithheldPairJudge> judge = WithheldPairJudge::for_scope(pool, evidence, config, &withheld);
  if (judge) {
    services.judge_withheld_pairs = [&judge](std::span<const std::pair<std::size_t, std::size_t>> pairs) {
      return judge->judge(pairs);
    };
  }
  if (config.assembly.get_if<UCTSpanAssembly::FitCheckSplit>()) install_fit_check_services(services, evidence);
  if (evidence.hypothesis_clouds) install_verification_service(services, evidence);
  return assemble_candidate_spans(evidence, std::move(scored), std::move(ungrouped), config, services, timing);
}

std::expected<CandidateGrouping, Error> group_candidate_spans(std::vector<Tracklet> tracklets,
                                                              const UCTCandidateGroupingConfig& config,
                                                              std::optional<OptionalFits> precomputed_fits) {
  const auto t0 = Clock::now();
  const OccurrenceCounts occurrences = occurrence_counts(tracklets);

  auto stage = build_grouping_evidence(std::move(tracklets), config, occurrences, std::move(precomputed_fits), false);
  if (!stage) return std::unexpected(std::move(stage.error()));
  const auto t_evidence = Clock::now();
  if (parallel::stop_requested()) return std::unexpected(interrupted());
  const GroupingEvidence& evidence = stage->evidence;

  const CandidatePool pool = candidate_pool(evidence, stage->ungrouped);
  auto scored = generate_and_score_pairs(pool, evidence, config);
  if (!scored) return std::unexpected(std::move(scored.error()));
  const auto t_scoring = Clock::now();
  if (parallel::stop_requested()) return std::unexpected(interrupted());

  SpanAssemblyTiming timing;
  timing.grouping_start = t0;
  timing.evidence = elapsed_span(t0, t_evidence);
  timing.scoring = elapsed_span(t_evidence, t_scoring);
  WithheldJudgements withheld;
  auto report =
      assemble_with_evidence(evidence, std::move(*scored), std::move(stage->ungrouped), pool, config, timing, withheld);
  if (!report) return std::unexpected(std::move(report.error()));
  return CandidateGrouping{std::move(*report), std::move(stage->evidence.hypothesis_clouds)};
}

}  // namespace nv
