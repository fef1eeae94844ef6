#include "estimation/uct/candidate_grouping.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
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
#include "parallel/until_error.hpp"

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

// Clouds built first, spread evenly over a larger batch, to judge what the whole batch would
// take: in blocks of 8, 8, 16, 32, 64 and 128, the sample judged after each block.
constexpr std::size_t CLOUD_SAMPLE = 256;
constexpr std::size_t FIRST_SAMPLE_BLOCK = 8;

// A batch is refused from k sampled clouds only when even the mean bytes a hypothesis bound of
// the sample holds, less this many standard errors, carried over to the whole batch passes the
// budget: clouds that differ much in size (a few large ones among many small) then wait for more
// of the sample, and what passes is still counted cloud by cloud and refused the moment the
// clouds really built pass the budget. Clouds alike in size (the default sampling keeps nearly
// every point it asks for) are judged after the first eight.
constexpr double SAMPLE_STANDARD_ERRORS = 4.0;

// Bit reversal of an index below CLOUD_SAMPLE: the first 2^j of the reversed indices are
// multiples of CLOUD_SAMPLE / 2^j, so every doubled block of the sample is itself spread.
std::size_t reversed_sample_index(std::size_t k) {
  std::size_t out = 0;
  for (std::size_t bit = 1, high = CLOUD_SAMPLE / 2; bit < CLOUD_SAMPLE; bit <<= 1, high >>= 1)
    if (k & bit) out |= high;
  return out;
}

// A heap block of `payload` bytes as the allocator holds it: rounded up to 16 bytes, with its
// 16-byte header; nothing for an empty request.
std::uint64_t heap_block(std::uint64_t payload) {
  if (payload == 0) return 0;
  return saturating_add(saturating_multiply(saturating_add(payload, 15) / 16, 16), 16);
}

template <class T>
std::uint64_t vector_bytes(std::uint64_t count) {
  return heap_block(saturating_multiply(count, sizeof(T)));
}

// The bytes one cloud holds: its records as reserved and each covariance's matrix (6×6 for every
// hypothesis a tracklet fit gives, so a grouper's pool is counted without visiting each one).
std::uint64_t cloud_bytes(const HypothesisCloud& cloud) {
  return saturating_add(vector_bytes<Hypothesis>(cloud.hypotheses.capacity()),
                        saturating_multiply(cloud.hypotheses.size(), vector_bytes<double>(36)));
}

std::uint64_t prepared_bytes(const PreparedCloud& prepared) {
  return saturating_add(saturating_add(vector_bytes<Particle>(prepared.particles.capacity()),
                                       vector_bytes<std::optional<double>>(prepared.summaries.capacity())),
                        saturating_add(vector_bytes<EquinoctialForm>(prepared.forms.capacity()),
                                       vector_bytes<FlightReach>(prepared.reaches.capacity())));
}

// The most the prepared form of a cloud of `hypotheses` members takes: a particle, a summary, a
// form and a reach for every one.
std::uint64_t prepared_bound(std::uint64_t hypotheses) {
  return saturating_add(
      saturating_add(vector_bytes<Particle>(hypotheses), vector_bytes<std::optional<double>>(hypotheses)),
      saturating_add(vector_bytes<EquinoctialForm>(hypotheses), vector_bytes<FlightReach>(hypotheses)));
}

// The most a cloud of at most `hypotheses` members (each with its 6×6 covariance) takes, with its
// prepared form when `prepares`.
std::uint64_t cloud_bound(std::uint64_t hypotheses, bool prepares) {
  const std::uint64_t bytes =
      saturating_add(vector_bytes<Hypothesis>(hypotheses), saturating_multiply(hypotheses, vector_bytes<double>(36)));
  return prepares ? saturating_add(bytes, prepared_bound(hypotheses)) : bytes;
}

// How many hypotheses the cloud of one fit may hold at most: none without an observer velocity,
// one for a ranging fit, else every point the sampling asks for. Used as the weight that carries
// a sample's bytes over to the batch, so that ranging and angles-only tracklets mix fairly.
std::uint64_t hypothesis_bound(const TrackletFit& fit, const AdmissibleRegionSampling& sampling) {
  if (!fit.observer_state.velocity) return 0;
  const bool ranging = fit.modality == TrackletModality::Radar || fit.modality == TrackletModality::Bistatic;
  if (ranging && fit.range) return 1;
  return sampling_point_count(sampling);
}

Error oversized_clouds(std::size_t tracklets, std::uint64_t estimate, std::uint64_t budget) {
  return Error::invalid_argument(
      fmt::format("the hypothesis clouds of {} tracklets would take up to {} bytes, more than the memory budget of {} "
                  "bytes; group fewer tracklets at a time or sample fewer particles",
                  tracklets, estimate, budget));
}

// `bytes` of clouds whose hypothesis bounds sum to `weight`, carried over to clouds whose bounds
// sum to `whole`, plus `held`.
std::uint64_t extrapolated(std::uint64_t held, std::uint64_t bytes, std::uint64_t weight, std::uint64_t whole) {
  if (weight == 0 || whole <= weight) return saturating_add(held, bytes);
  const double scaled = static_cast<double>(bytes) * (static_cast<double>(whole) / static_cast<double>(weight));
  const std::uint64_t carried = scaled >= 1.8e19 ? U64_MAX : static_cast<std::uint64_t>(scaled);
  return saturating_add(held, std::max(carried, bytes));
}

// The hypothesis clouds of every fit (absent for an absent fit), counted against the memory
// budget as they are made, with their prepared forms' bound when `prepares`. Each cloud's real
// bytes are added as it is made and the batch is refused the moment the count passes the budget
// (everything built is freed with the refusal), so a batch whose clouds fit is never refused.
// A batch of more than CLOUD_SAMPLE fitted tracklets builds a spread sample first and is refused
// as soon as the sample shows it far past the budget, before the rest is built.
std::expected<OptionalClouds, Error> build_clouds_within_budget(const OptionalFits& fits,
                                                                const UCTCandidateGroupingConfig& config,
                                                                const HeldEvidence& held, bool prepares) {
  const std::size_t n = fits.size();
  const HypothesisSettings settings{config.ar_bounds, config.ar_sampling, GROUPING_MU};
  const std::uint64_t budget = evidence_memory_budget();
  const std::size_t tracklets = held.tracklets + n;
  const auto weight = [&](std::size_t i) { return hypothesis_bound(*fits[i], config.ar_sampling); };

  std::vector<std::size_t> fitted;
  std::uint64_t whole = 0, most = held.bytes;
  for (std::size_t i = 0; i < n; ++i) {
    if (!fits[i]) continue;
    fitted.push_back(i);
    whole = saturating_add(whole, weight(i));
    most = saturating_add(most, cloud_bound(weight(i), prepares));
  }

  OptionalClouds clouds(n);
  std::vector<std::uint64_t> costs(n, 0);
  std::atomic<std::uint64_t> total{held.bytes};
  std::atomic<bool> over{false};
  const auto build = [&](std::size_t i) -> std::expected<char, Error> {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    clouds[i].emplace(hypothesize_state_from_tracklet_fit(settings, *fits[i]));
    costs[i] = saturating_add(cloud_bytes(*clouds[i]), prepares ? prepared_bound(clouds[i]->hypotheses.size()) : 0);
    std::uint64_t before = total.load(std::memory_order_relaxed);
    while (!total.compare_exchange_weak(before, saturating_add(before, costs[i]), std::memory_order_relaxed)) {
    }
    if (saturating_add(before, costs[i]) <= budget) return char{0};
    over.store(true, std::memory_order_relaxed);
    return std::unexpected(Error::failure("over the memory budget"));
  };
  // The refusal once the count passed the budget: what the batch would take, carried over from
  // everything built.
  const auto refusal = [&] {
    std::uint64_t bytes = 0, counted = 0;
    for (const std::size_t i : fitted) {
      if (!clouds[i]) continue;
      bytes = saturating_add(bytes, costs[i]);
      counted = saturating_add(counted, weight(i));
    }
    return oversized_clouds(tracklets, std::max(total.load(), extrapolated(held.bytes, bytes, counted, whole)), budget);
  };
  const bool on_pool = n >= CLOUD_POOL_THRESHOLD;
  const auto build_all = [&](std::span<const std::size_t> positions) -> std::optional<Error> {
    std::expected<std::vector<char>, Error> built = std::vector<char>{};
    if (on_pool) {
      built = parallel::try_map_until_error(
          positions.size(), [&](std::size_t k) { return build(positions[k]); }, interrupted);
    } else {
      for (const std::size_t i : positions)
        if (auto one = build(i); !one) {
          built = std::unexpected(std::move(one.error()));
          break;
        }
    }
    if (built) return std::nullopt;
    return over.load() ? refusal() : std::move(built.error());
  };

  // A batch that could not pass the budget even at every sampled point needs no sample.
  const std::size_t m = fitted.size();
  if (m <= CLOUD_SAMPLE || most <= budget) {
    if (auto error = build_all(fitted)) return std::unexpected(std::move(*error));
    return clouds;
  }
  std::vector<std::size_t> sample(CLOUD_SAMPLE);
  std::vector<char> sampled(n, 0);
  for (std::size_t k = 0; k < CLOUD_SAMPLE; ++k) {
    sample[k] = fitted[reversed_sample_index(k) * m / CLOUD_SAMPLE];
    sampled[sample[k]] = 1;
  }
  // Bytes a hypothesis bound of the sampled clouds hold: their sums for the mean and deviation.
  double sum = 0.0, sum_of_squares = 0.0;
  std::size_t weighed = 0;
  for (std::size_t done = 0, end = FIRST_SAMPLE_BLOCK; done < CLOUD_SAMPLE; done = end, end *= 2) {
    const std::span<const std::size_t> block = std::span<const std::size_t>(sample).subspan(done, end - done);
    if (auto error = build_all(block)) return std::unexpected(std::move(*error));
    for (const std::size_t i : block) {
      if (weight(i) == 0) continue;
      const double ratio = static_cast<double>(costs[i]) / static_cast<double>(weight(i));
      sum += ratio;
      sum_of_squares += ratio * ratio;
      ++weighed;
    }
    if (weighed < 2) continue;
    const double k = static_cast<double>(weighed);
    const double mean = sum / k;
    const double deviation = std::sqrt(std::max(sum_of_squares / k - mean * mean, 0.0) * k / (k - 1.0));
    const double low = (mean - SAMPLE_STANDARD_ERRORS * deviation / std::sqrt(k)) * static_cast<double>(whole);
    if (!(static_cast<double>(held.bytes) + low > static_cast<double>(budget))) continue;
    const double estimate = static_cast<double>(held.bytes) + mean * static_cast<double>(whole);
    return std::unexpected(
        oversized_clouds(tracklets, estimate >= 1.8e19 ? U64_MAX : static_cast<std::uint64_t>(estimate), budget));
  }
  std::vector<std::size_t> rest;
  rest.reserve(m - CLOUD_SAMPLE);
  for (const std::size_t i : fitted)
    if (!sampled[i]) rest.push_back(i);
  if (auto error = build_all(rest)) return std::unexpected(std::move(*error));
  return clouds;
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
      if (cloud) bytes = saturating_add(bytes, cloud_bytes(*cloud));
  if (evidence.prepared_clouds)
    for (const auto& prepared : *evidence.prepared_clouds)
      if (prepared) bytes = saturating_add(bytes, prepared_bytes(*prepared));
  return bytes;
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
    auto clouds = build_clouds_within_budget(fits, config, held, prepares);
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
