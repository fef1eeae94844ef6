/*
 * Judges whether two tracklets can belong to the same object, giving compatible, incompatible or
 * cannot-judge, with a score where one was computed. score_pair first applies a gate for tracklets
 * that overlap in time and then hands over to the scorer chosen in the configuration. score_pairs
 * feeds it an explicit list, while score_pair_groups enumerates the pairs of whole groups. Both
 * run small batches on the calling thread and split larger ones into contiguous chunks, each with
 * its own flight cache, joined in order so that the results keep the order of the pairs. An error
 * on a pair ends its chunk and fails the batch, whereas missing evidence leads to an abstention.
 */
#include "estimation/uct/pair_scoring.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "estimation/filters/kalman_common.hpp"
#include "estimation/tracklets/segmentation.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "twobody/lambert.hpp"

namespace nv {

namespace {

// Marks a verdict that has no score. It compares unequal to everything, itself included, so
// readers have to test it with isnan.
constexpr double NOT_COMPUTED = std::numeric_limits<double>::quiet_NaN();
constexpr double OVERLAP_EPSILON = 2.220446049250313e-16;
constexpr std::uint64_t LAMBERT_ITERATIONS = 100;
// Largest along-track curvature [rad] across which a measurement-space comparison may accept.
constexpr double MAX_CURVATURE_ALLOWANCE = 1.0;
constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

PairJudgement judged(PairVerdictKind kind, double score = NOT_COMPUTED) { return {kind, score}; }
PairJudgement cannot_judge() { return judged(PairVerdictKind::CannotJudge); }

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

// max that ignores a NaN operand.
double max_ignoring_nan(double a, double b) {
  // std::max returns one or the other operand depending on their order when one is NaN, so NaN is
  // sorted out first. If both are NaN the result is NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// Whether two same-sensor tracklets overlap in time so closely that their nearest observations
// must lie within reach of each other on the sky; Incompatible when they do not.
std::expected<bool, Error> fails_overlap_gate(const GroupingEvidence& evidence, std::size_t i, std::size_t j) {
  // Returns true to reject the pair. Each case in which the test cannot be made returns false,
  // which lets the pair go on to the scorer. Observations must be in time order, because front and
  // back are taken as the ends of the arc.
  const Tracklet& ti = evidence.tracklets[i];
  const Tracklet& tj = evidence.tracklets[j];
  if (ti.sensor_id != tj.sensor_id || ti.observations.empty() || tj.observations.empty()) return false;
  const TrackletMotionSummary& mi = evidence.motion_summaries[i];
  const TrackletMotionSummary& mj = evidence.motion_summaries[j];
  double cadence;
  if (mi.has_cadence && mj.has_cadence) {
    // The finer cadence gives the stricter notion of "overlapping"; a tracklet without a cadence
    // borrows the other's.
    cadence = std::min(mi.median_cadence, mj.median_cadence);
  } else if (mi.has_cadence) {
    cadence = mi.median_cadence;
  } else if (mj.has_cadence) {
    cadence = mj.median_cadence;
  } else {
    return false;
  }
  const auto epoch = [](const Observation& o) -> const ModifiedJulianDate& { return o.topocentric_state.epoch(); };
  // g1 is the time from the end of i to the start of j, and g2 the reverse; a negative value means
  // overlap. With a cadence of 10 s, an arc ending at 100 s and another starting at 115 s give 15
  // > 10, so the gate does not apply.
  auto g1 = subtraction_seconds(epoch(tj.observations.front()), epoch(ti.observations.back()));
  if (!g1) return std::unexpected(g1.error());
  auto g2 = subtraction_seconds(epoch(ti.observations.front()), epoch(tj.observations.back()));
  if (!g2) return std::unexpected(g2.error());
  if (*g1 > cadence || *g2 > cadence) return false;
  // Two-pointer sweep for the closest observations in time.
  std::size_t p = 0, q = 0, best_p = 0, best_q = 0;
  double closest = std::numeric_limits<double>::infinity();
  while (p < ti.observations.size() && q < tj.observations.size()) {
    auto d = subtraction_seconds(epoch(tj.observations[q]), epoch(ti.observations[p]));
    if (!d) return std::unexpected(d.error());
    if (std::fabs(*d) < closest) {
      closest = std::fabs(*d);
      best_p = p;
      best_q = q;
    }
    // Moves on the side whose observation is earlier, since its later partners would be further
    // away still. That makes the sweep linear in the two lengths, not their product.
    if (*d > 0.0) {
      ++p;
    } else {
      ++q;
    }
  }
  if (!(closest <= cadence)) return false;
  const Observation& oi = ti.observations[best_p];
  const Observation& oj = tj.observations[best_q];
  const auto& ei = oi.topocentric_state.elements();
  const auto& ej = oj.topocentric_state.elements();
  if (!ei.right_ascension || !ei.declination || !ej.right_ascension || !ej.declination) return false;
  const double k = std::max(mi.max_apparent_rate, mj.max_apparent_rate);
  if (!(std::isfinite(k) && k > 0.0)) return false;
  const double si = angular_noise_floor(oi), sj = angular_noise_floor(oj);
  // How far the object may have moved between the two observations: a curvature term capped at k *
  // closest, the motion at the faster rate, and five times the combined noise. For k = 0.001 rad/s
  // and 10 s that is 0.00075 + 0.01 rad plus noise.
  const double reach =
      std::min(7.5 * k * k * closest * closest, k * closest) + k * closest + 5.0 * std::sqrt(si * si + sj * sj);
  const double separation = haversine_angle(*ei.right_ascension, *ei.declination, *ej.right_ascension, *ej.declination);
  // A reach that is not finite does not reject the pair. Capping it at PI is harmless, as no
  // separation is larger.
  return std::isfinite(reach) && separation > std::min(reach, constants::PI);
}

// Gives null when the evidence has no clouds, too few of them, or none for this tracklet. The
// pointer refers into the evidence and is valid as long as that is left unchanged.
const HypothesisCloud* cloud_at(const GroupingEvidence& evidence, std::size_t i) {
  if (!evidence.hypothesis_clouds || i >= evidence.hypothesis_clouds->size()) return nullptr;
  const auto& cloud = (*evidence.hypothesis_clouds)[i];
  return cloud ? &*cloud : nullptr;
}

const PreparedCloud* prepared_at(const GroupingEvidence& evidence, std::size_t i) {
  if (!evidence.prepared_clouds || i >= evidence.prepared_clouds->size()) return nullptr;
  const auto& prepared = (*evidence.prepared_clouds)[i];
  return prepared ? &*prepared : nullptr;
}

// Abstains unless both tracklets have a cloud with at least one hypothesis. The prepared clouds
// are optional and are passed on as null when absent.
std::expected<PairJudgement, Error> orbit_hypothesis(const GroupingEvidence& evidence, std::size_t i, std::size_t j,
                                                     const UCTPairScoring& strategy, CloudFlightCache* cache) {
  const HypothesisCloud* a = cloud_at(evidence, i);
  const HypothesisCloud* b = cloud_at(evidence, j);
  if (a == nullptr || b == nullptr || a->hypotheses.empty() || b->hypotheses.empty()) return cannot_judge();
  return score_orbit_hypothesis_pair(*a, *b, prepared_at(evidence, i), prepared_at(evidence, j),
                                     evidence.tracklets[i].observations, evidence.tracklets[j].observations,
                                     GROUPING_MU, strategy, cache);
}

// Residual test of one direction of the measurement-space comparison.
std::optional<double> position_statistic(const MotionFitComparison& c, double qa, double qc, double ea) {
  // Combines the along-track and cross-track residuals, each divided by its own variance. The
  // final division by 5 puts the limit at 1: residuals of 3 and 4 standard deviations combine to 5
  // and give exactly 1. A variance that is not finite and positive gives no statistic, and the
  // caller abstains.
  const double va = qa * qa + ea + c.along_variance;
  const double vc = qc * qc + ea + c.cross_variance;
  if (!(std::isfinite(va) && va > 0.0 && std::isfinite(vc) && vc > 0.0)) return std::nullopt;
  return std::sqrt(c.along_residual * c.along_residual / va + c.cross_residual * c.cross_residual / vc) / 5.0;
}

// Runs `chunk(first, count)` over [0, n) in `chunks` contiguous chunks on the pool and joins the
// results in chunk order.
template <class Chunk>
std::expected<ScoredPairs, Error> chunked(std::uint64_t n, Chunk&& chunk) {
  // n must be greater than zero, since it ends up as a divisor through `pieces`; both callers come
  // here only from pool_threshold upwards, which is at least 8.
  const std::uint64_t threads = std::max<std::uint64_t>(1, parallel::thread_count());
  const std::uint64_t pieces = std::min(n, threads);
  // Rounds up, so there may be fewer chunks than threads: 9 pairs on 6 threads give chunks of 2
  // and a count of 5, the last chunk holding one pair. Counting again from the size avoids empty
  // chunks.
  const std::uint64_t size = (n + pieces - 1) / pieces;
  const std::uint64_t count = (n + size - 1) / size;
  auto parts = parallel::try_map(static_cast<std::size_t>(count), [&](std::size_t k) {
    const std::uint64_t first = static_cast<std::uint64_t>(k) * size;
    return chunk(first, std::min(size, n - first));
  });
  if (!parts) return std::unexpected(parts.error());
  ScoredPairs out;
  // Appending in chunk order gives the same sequence as a serial run, whatever the number of
  // threads.
  for (auto& part : *parts) out.append(std::move(part));
  return out;
}

// Whether two pairs would fly the same cloud to the same epoch: the same first tracklet and
// seconds of one fit epoch as stored.
bool same_flight(const GroupingEvidence& evidence, const std::pair<std::size_t, std::size_t>& before,
                 const std::pair<std::size_t, std::size_t>& pair) {
  // Compares the stored epochs and not the tracklet numbers, because different second tracklets
  // with one fit epoch can share a flight.
  return before.first == pair.first && evidence.fits[before.second] && evidence.fits[pair.second] &&
         evidence.fits[before.second]->epoch == evidence.fits[pair.second]->epoch;
}

}  // namespace

// Gives the first band whose upper edge is not exceeded, the edge itself included. NaN fails all
// four comparisons and lands in band 4, which the callers treat as having no rate bound.
int rate_band(double rate) {
  for (int k = 0; k < 4; ++k)
    if (rate <= RATE_BAND_EDGES[k]) return k;
  return 4;
}

// Number of pairs from which score_pairs and score_pair_groups go to the thread pool. It changes
// where the work runs and not the verdicts.
std::size_t pool_threshold(const UCTPairScoring& scoring) {
  if (scoring.get_if<UCTPairScoring::MeasurementSpace>()) return 4096;
  if (scoring.get_if<UCTPairScoring::JointFitChiSquared>()) return 8;
  return 512;
}

// Compares two angle fits from one sensor in both directions, checking rate first and then
// position. Cheap exclusions come first, and any of the three statistics above 1 rejects the pair.
// Both fits must be present, as their epochs are read without a check.
std::expected<PairJudgement, Error> score_measurement_space(const GroupingEvidence& evidence, std::size_t a,
                                                            std::size_t b,
                                                            const UCTPairScoring::MeasurementSpace& gates) {
  if (evidence.tracklets[a].sensor_id != evidence.tracklets[b].sensor_id) return cannot_judge();
  auto offset = subtraction_seconds(evidence.fits[b]->epoch, evidence.fits[a]->epoch);
  if (!offset) return std::unexpected(offset.error());
  double u = *offset;
  if (std::fabs(u) > gates.max_gap.in_seconds()) {
    // A gap beyond max_gap may still pass as a return on another night, so whole sidereal days are
    // taken off and the signed remainder is used from here on. If the nearest number of days is 0,
    // the gap is simply too long and the scorer abstains.
    const double m = std::round(u / SIDEREAL_DAY);
    if (std::fabs(m) < 1.0) return cannot_judge();
    u -= m * SIDEREAL_DAY;
    if (std::fabs(u) > gates.cross_night_tolerance.in_seconds()) return cannot_judge();
  }
  if (!evidence.angles_fits) return cannot_judge();
  const auto& fa = (*evidence.angles_fits)[a];
  const auto& fb = (*evidence.angles_fits)[b];
  if (!fa || !fb) return cannot_judge();
  const MotionFitComparison forward = evaluate_tracklet_fit(*fa, *fb, u);
  const double ra = forward.rate, rb = forward.other_rate;
  const int band_a = rate_band(ra), band_b = rate_band(rb);
  // Band 4 has no upper edge, so the bands cannot be compared.
  if (band_a == 4 || band_b == 4) return cannot_judge();
  // Neighbouring bands are let through because rates close to a shared edge may fall on either
  // side; bands 0 and 2 are rejected without fitting the other direction.
  if (std::abs(band_a - band_b) > 1) return judged(PairVerdictKind::Incompatible);
  // The roles are swapped, so the sign of the offset is swapped too.
  const MotionFitComparison backward = evaluate_tracklet_fit(*fb, *fa, -u);
  const double t = std::fabs(u);
  const double k = std::max(ra, rb);
  const double e = gates.max_angular_residual, f = gates.max_rate_residual;
  // Allowed change of rate over the gap. 15 t k² is the time derivative of the 7.5 t² k² position
  // term used below, and it is capped at k, which it reaches when 15 t k = 1. Dividing by 5 makes
  // it one standard deviation, to match the limit of 1 on the statistics.
  const double d = std::min(t * k * k * 15.0, k) / 5.0;
  const double vr = d * d + (f / 5.0) * (f / 5.0) + forward.rate_variance;
  if (!(std::isfinite(vr) && vr > 0.0)) return cannot_judge();
  const double zr = std::fabs(rb - ra) / std::sqrt(vr) / 5.0;
  if (zr > 1.0) return judged(PairVerdictKind::Incompatible);
  // Position allowance from curvature, capped at the distance covered at the faster rate. The
  // cross-track direction gets 0.3 of it.
  const double q = std::min(7.5 * k * k * t * t, t * k);
  const double qa = q / 5.0, qc = 0.3 * q / 5.0, ea = (e / 5.0) * (e / 5.0);
  const auto zf = position_statistic(forward, qa, qc, ea);
  if (!zf) return cannot_judge();
  if (*zf > 1.0) return judged(PairVerdictKind::Incompatible);
  const auto zb = position_statistic(backward, qa, qc, ea);
  if (!zb) return cannot_judge();
  if (*zb > 1.0) return judged(PairVerdictKind::Incompatible);
  // Both tests extrapolate each quadratic angle fit across the gap. Once the curvature term of
  // that extrapolation exceeds a radian, the fit cannot say where the other arc should be: the
  // allowances then cover most of the sky and the rate allowance has saturated, so passing them
  // says nothing (arcs of different low-orbit objects minutes apart pass). Failing them still
  // means the other arc lies beyond any reach of this one, so only the acceptance abstains.
  if (!(7.5 * k * k * t * t <= MAX_CURVATURE_ALLOWANCE)) return cannot_judge();
  // The worst of the three statistics sets the score: 0.2, 0.5 and 0.3 give 0.5. All of them
  // passed the tests against 1, so the clamp matters at most at the ends.
  return judged(PairVerdictKind::Compatible, clamp01(1.0 - max_ignoring_nan(max_ignoring_nan(zr, *zf), *zb)));
}

// Reduces each cloud to its ranges of semi-major axis, eccentricity and inclination and compares
// the ranges. It abstains when a cloud is missing or no bounds can be formed from its states.
PairJudgement score_element_range_overlap(const HypothesisCloud* a, const HypothesisCloud* b,
                                          const UCTPairScoring::ElementRangeOverlap& tolerances) {
  if (a == nullptr || b == nullptr) return cannot_judge();
  const auto ranges = [](const HypothesisCloud& cloud) {
    std::vector<CartesianState> states;
    states.reserve(cloud.hypotheses.size());
    for (const auto& h : cloud.hypotheses) states.push_back(h.state);
    return orbit_element_bounds_of_states(states);
  };
  const auto ra = ranges(*a);
  const auto rb = ranges(*b);
  if (!ra || !rb) return cannot_judge();
  // Length shared by the two ranges divided by the length of the span that covers both, after
  // widening each range by t at both ends. With t = 0, [7000, 7100] and [7050, 7200] share 50 of
  // 200 and give 0.25. Ranges that do not meet give 0.
  const auto overlap = [](double lo_a, double hi_a, double lo_b, double hi_b, double t) {
    lo_a -= t;
    hi_a += t;
    lo_b -= t;
    hi_b += t;
    const double hull = std::max(hi_a, hi_b) - std::min(lo_a, lo_b);
    // Two ranges that are practically the same point would divide by zero, so they count as full
    // overlap.
    if (hull <= OVERLAP_EPSILON) return std::fabs(lo_a - lo_b) <= OVERLAP_EPSILON ? 1.0 : 0.0;
    return clamp01(std::max(std::min(hi_a, hi_b) - std::max(lo_a, lo_b), 0.0) / hull);
  };
  // Taking the minimum means that one element without overlap is enough to bring the score to 0,
  // however well the others agree.
  const double score =
      std::min({overlap(ra->a_min, ra->a_max, rb->a_min, rb->a_max, tolerances.semi_major_axis_tolerance),
                overlap(ra->e_min, ra->e_max, rb->e_min, rb->e_max, tolerances.eccentricity_tolerance),
                overlap(ra->i_min, ra->i_max, rb->i_min, rb->i_max, tolerances.inclination_tolerance)});
  // A score equal to the threshold is compatible. The score is kept with a rejection as well.
  return judged(score < tolerances.min_overlap_fraction ? PairVerdictKind::Incompatible : PairVerdictKind::Compatible,
                score);
}

// Connects hypotheses of a to later hypotheses of b by a Lambert arc and compares the arc's end
// velocities with those of the hypotheses. The smallest mismatch over the chosen seeds decides, so
// one good connection is enough to accept the pair.
std::expected<PairJudgement, Error> score_boundary_value_iod(const HypothesisCloud* a, const HypothesisCloud* b,
                                                             std::uint64_t max_pairs, double max_velocity_residual) {
  if (a == nullptr || b == nullptr || a->hypotheses.empty() || b->hypotheses.empty() || max_pairs == 0) {
    return cannot_judge();
  }
  // The max_pairs heaviest seeds by weight product, heaviest first, then by (a, b): a bounded
  // heap, so a large max_pairs never allocates beyond the pairs that exist.
  using Seed = std::tuple<double, std::size_t, std::size_t>;
  // Used as the heap's "less than", so the front of the heap is the seed that ranks last among
  // those kept. Ties in weight are broken by the indexes, which makes the choice of seeds
  // independent of the heap's inner order.
  const auto before = [](const Seed& x, const Seed& y) {  // x ranks before y
    if (std::get<0>(x) != std::get<0>(y)) return std::get<0>(x) > std::get<0>(y);
    return std::make_pair(std::get<1>(x), std::get<2>(x)) < std::make_pair(std::get<1>(y), std::get<2>(y));
  };
  const std::size_t na = a->hypotheses.size(), nb = b->hypotheses.size();
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(max_pairs, na * nb));
  std::vector<Seed> seeds;
  seeds.reserve(keep);
  for (std::size_t i = 0; i < na; ++i) {
    for (std::size_t j = 0; j < nb; ++j) {
      Seed seed{a->hypotheses[i].weight * b->hypotheses[j].weight, i, j};
      if (seeds.size() < keep) {
        seeds.push_back(seed);
        std::push_heap(seeds.begin(), seeds.end(), before);
      } else if (before(seed, seeds.front())) {
        std::pop_heap(seeds.begin(), seeds.end(), before);
        seeds.back() = seed;
        std::push_heap(seeds.begin(), seeds.end(), before);
      }
    }
  }
  // sort_heap orders by `before`, which leaves the heaviest seed first.
  std::sort_heap(seeds.begin(), seeds.end(), before);
  std::optional<double> smallest;
  for (const auto& [product, i, j] : seeds) {
    const Hypothesis& ha = a->hypotheses[i];
    const Hypothesis& hb = b->hypotheses[j];
    if (!ha.state.velocity || !hb.state.velocity) continue;
    auto span = subtraction_seconds(hb.epoch, ha.epoch);
    if (!span) return std::unexpected(span.error());
    const double dt = *span;
    // Arcs are solved forward in time only; a seed whose second hypothesis is at the same time or
    // earlier is skipped and not counted against the pair.
    if (!(dt > 0.0)) continue;
    bool too_long = false;
    for (const Hypothesis* h : {&ha, &hb}) {
      const double r = h->state.position.magnitude();
      if (r == 0.0) continue;
      const double v = h->state.velocity->magnitude();
      // Negative orbital energy means a bound orbit, whose period follows from its semi-major
      // axis. If the gap is longer than the period of either hypothesis, the arc would cover more
      // than one revolution and the seed is dropped. Unbound orbits have no period and set no
      // limit.
      const double energy = 0.5 * v * v - GROUPING_MU / r;
      if (energy < 0.0) {
        const double sma = -GROUPING_MU / (2.0 * energy);
        if (dt > 2.0 * constants::PI * std::sqrt(sma * sma * sma / GROUPING_MU)) too_long = true;
      }
    }
    if (too_long) continue;
    // The states are copied so that they can take the epochs of their hypotheses, which are the
    // ones dt was computed from.
    CartesianState start = ha.state, end = hb.state;
    start.epoch = ha.epoch;
    end.epoch = hb.epoch;
    // The sense of the transfer is not known, so both are tried. A solver failure drops that one
    // direction.
    for (bool prograde : {true, false}) {
      auto solved = lambert_universal_variable(LambertIOD{start, end, GROUPING_MU, LAMBERT_ITERATIONS, prograde});
      if (!solved) continue;
      const CartesianVector dv1 = solved->first - *ha.state.velocity;
      const CartesianVector dv2 = solved->second - *hb.state.velocity;
      // Root mean square of the velocity mismatch at the two ends: mismatches of 3 and 4 give
      // sqrt(25 / 2), about 3.54.
      const double residual = std::sqrt((dv1.dot(dv1) + dv2.dot(dv2)) / 2.0);
      if (!smallest || residual < *smallest) smallest = residual;
    }
  }
  // If no seed could be solved nothing is known about the pair, so this abstains and does not
  // reject.
  if (!smallest) return cannot_judge();
  if (*smallest > max_velocity_residual) return judged(PairVerdictKind::Incompatible);
  return judged(PairVerdictKind::Compatible, clamp01(1.0 - *smallest / max_velocity_residual));
}

// The gate runs ahead of whichever scorer is configured, so a pair it rejects never reaches the
// clouds. The cache is handed on to the orbit scorers and is ignored by the other branches.
std::expected<PairJudgement, Error> score_pair(std::size_t first, std::size_t second, const GroupingEvidence& evidence,
                                               const UCTCandidateGroupingConfig& config, CloudFlightCache* cache) {
  using S = UCTPairScoring;
  auto gate = fails_overlap_gate(evidence, first, second);
  if (!gate) return std::unexpected(gate.error());
  if (*gate) return judged(PairVerdictKind::Incompatible);
  const UCTPairScoring& scoring = config.pair_scoring;
  if (const auto* m = scoring.get_if<S::MeasurementSpace>())
    return score_measurement_space(evidence, first, second, *m);
  if (const auto* e = scoring.get_if<S::ElementRangeOverlap>()) {
    return score_element_range_overlap(cloud_at(evidence, first), cloud_at(evidence, second), *e);
  }
  if (const auto* b = scoring.get_if<S::BoundaryValueIOD>()) {
    return score_boundary_value_iod(cloud_at(evidence, first), cloud_at(evidence, second), b->max_pairs,
                                    b->max_velocity_residual);
  }
  if (const auto* c = scoring.get_if<S::MeasurementThenParticle>()) {
    // A verdict from the measurement test, for or against, is final, as is an error. The clouds
    // are compared just when that test abstains.
    auto measured = score_measurement_space(evidence, first, second, c->measurement);
    if (!measured || measured->kind != PairVerdictKind::CannotJudge) return measured;
    return orbit_hypothesis(evidence, first, second, S::particle_mahalanobis(c->gate_chi2), cache);
  }
  // Strategies not matched above all compare clouds and are told apart further down, by
  // score_orbit_hypothesis_pair.
  return orbit_hypothesis(evidence, first, second, scoring, cache);
}

// Scores the listed pairs in order and, if asked, reports the work they took. The work is what
// score_within_budget stops on, so the count must not depend on how the list is split among
// threads.
std::expected<ScoredPairs, Error> score_pairs(std::span<const std::pair<std::size_t, std::size_t>> pairs,
                                              const GroupingEvidence& evidence,
                                              const UCTCandidateGroupingConfig& config, std::uint64_t* work) {
  // Atomic because several chunks may add their work at the same time.
  std::atomic<std::uint64_t> total{0};
  const auto run = [&](std::uint64_t first, std::uint64_t count) -> std::expected<ScoredPairs, Error> {
    ScoredPairs out;
    // One cache for each chunk, so threads share no flight state, and neighbouring pairs within a
    // chunk can reuse a flight.
    CloudFlightCache cache;
    for (std::uint64_t k = first; k < first + count; ++k) {
      // A pair may take milliseconds under the orbit scorers; Ctrl-C is answered between pairs.
      if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
      const auto& [i, j] = pairs[static_cast<std::size_t>(k)];
      // Every pair costs at least one unit, even if it is settled without clouds, so a long list
      // of cheap pairs still uses up the budget. `flown` is reset to tell this pair's flights from
      // those of the pair before.
      ++cache.work;
      cache.flown = 0;
      auto judgement = score_pair(i, j, evidence, config, &cache);
      if (!judgement) return std::unexpected(judgement.error());
      out.record(*judgement, i, j);
      // Pairs listed in fit-epoch order fly their first cloud to the second's epoch: a pair that
      // follows one with the same first tracklet and a second of the same epoch reuses its flight.
      if (cache.flown > 0 &&
          !(k > 0 && same_flight(evidence, pairs[static_cast<std::size_t>(k - 1)], pairs[static_cast<std::size_t>(k)])))
        cache.work += PAIR_WORK_PER_FLOWN_PARTICLE * cache.flown;
    }
    // The check for a repeated flight looks at the preceding pair in the full list, even if
    // another chunk scored it. A flight that has to be repeated at the start of a chunk is
    // therefore not charged again, and the flight charge does not vary with the number of threads.
    total += cache.work;
    return out;
  };
  auto scored = pairs.size() < pool_threshold(config.pair_scoring) ? run(0, pairs.size()) : chunked(pairs.size(), run);
  if (work != nullptr) *work = total.load();
  return scored;
}

// Scores all pairs within each group, numbering them group by group and row by row. A chunk is
// given just a first number and a count, so the pairs are never stored, and `limit` keeps the
// lowest numbers.
std::expected<ScoredPairs, Error> score_pair_groups(std::span<const std::vector<std::size_t>> groups,
                                                    const GroupingEvidence& evidence,
                                                    const UCTCandidateGroupingConfig& config,
                                                    std::optional<std::uint64_t> limit) {
  std::uint64_t total = 0;
  for (const auto& group : groups) {
    const std::uint64_t n = group.size();
    // Halves whichever factor is even before multiplying, so the intermediate product is no larger
    // than the result: 6 members give 3 * 5 = 15 and 5 members give 5 * 2 = 10.
    const std::uint64_t pairs = n < 2 ? 0 : (n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2));
    total = pairs > SATURATED - total ? SATURATED : total + pairs;
  }
  if (limit) total = std::min(total, *limit);
  // Scores `count` pairs from pair number `first` in the enumeration order, walking the groups
  // without listing the pairs.
  const auto run = [&](std::uint64_t first, std::uint64_t count) -> std::expected<ScoredPairs, Error> {
    ScoredPairs out;
    CloudFlightCache cache;
    // Turns a pair number into a position. With groups of 3 and 4 members, pair 5 skips the 3
    // pairs of the first group and leaves 2; row 0 of the second group holds 3 pairs, so the walk
    // starts there at a = 0, b = 3.
    std::size_t g = 0;
    std::uint64_t skip = first;
    for (; g < groups.size(); ++g) {
      const std::uint64_t n = groups[g].size();
      const std::uint64_t pairs = n < 2 ? 0 : n * (n - 1) / 2;
      if (skip < pairs) break;
      skip -= pairs;
    }
    std::size_t a = 0, b = 1;
    if (g < groups.size()) {
      const std::size_t n = groups[g].size();
      while (skip >= n - 1 - a) {  // row a holds n - 1 - a pairs
        skip -= n - 1 - a;
        ++a;
      }
      b = a + 1 + static_cast<std::size_t>(skip);
    }
    for (std::uint64_t done = 0; done < count && g < groups.size();) {
      const auto& group = groups[g];
      // Moves to the next group when the rows are used up, which also passes over groups with
      // fewer than two members. `done` does not advance here, as no pair was scored.
      if (group.size() < 2 || a + 1 >= group.size()) {
        ++g;
        a = 0;
        b = 1;
        continue;
      }
      if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
      auto judgement = score_pair(group[a], group[b], evidence, config, &cache);
      if (!judgement) return std::unexpected(judgement.error());
      out.record(*judgement, group[a], group[b]);
      ++done;
      // At the end of a row the next one starts right after its own first member, so no member is
      // paired with itself and no pair comes up twice.
      if (++b >= group.size()) {
        ++a;
        b = a + 1;
      }
    }
    return out;
  };
  // An empty enumeration also takes this branch and returns an empty result, which keeps a zero
  // count away from the division in `chunked`.
  if (total < pool_threshold(config.pair_scoring)) return run(0, total);
  return chunked(total, run);
}

}  // namespace nv
