#include "tracking/uct/iod_dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "estimation/iod/gauss.hpp"
#include "estimation/iod/herrick_gibbs.hpp"
#include "estimation/iod/laplace.hpp"
#include "estimation/iod/outer_range_refinement.hpp"
#include "estimation/iod/range_search.hpp"
#include "estimation/uct/cloud_correlation.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "twobody/two_body.hpp"

namespace nv {

namespace {

constexpr std::uint64_t IOD_ITERATIONS = 100;
constexpr std::uint64_t TWO_BODY_ITERATIONS = 200;
// Gauss's series in the time offsets holds over a fraction of the orbit; beyond about a quarter
// of it the solutions drift off the object's.
constexpr double IOD_MAX_ORBIT_FRACTION = 0.25;
// Triplets offered as alternatives when the three earliest fits do not condition the IOD.
constexpr std::size_t IOD_MAX_ALTERNATIVES = 12;
// The RMS miss [rad] of a span's fits within which the three earliest fits' IOD stays the seed
// without being weighed against what the span's other fits offer: one degree. Two-body flight
// from a state near the object's misses a day of geostationary fits by tens to hundreds of
// arcseconds; a series solution that settled on another orbit misses them by tens of degrees.
constexpr double SOUND_SEED_MISFIT = constants::PI / 180.0;
// Other starts a span's refinement may try, and how far apart [km] two starts must lie to be
// two: the offers refined on the same three fits land metres apart, and a start that lands where
// another did fails or converges as that one does.
constexpr std::size_t FURTHER_STARTS = 3;
constexpr double DISTINCT_START = 10.0;

IodAngleSample sample_of(const TrackletFit& fit) {
  return IodAngleSample{fit.right_ascension, fit.declination, fit.observer_state.position, fit.epoch};
}

std::optional<double> range_of(const TrackletFit& fit) {
  return fit.range ? std::optional<double>(fit.range->first) : std::nullopt;
}

std::unexpected<Error> iod_failure(std::string text) { return std::unexpected(Error::failure(std::move(text))); }

// later − earlier in seconds as stored: days × 86 400 + nanoseconds × 1e-9, saturating.
double stored_seconds(const ModifiedJulianDate& to, const ModifiedJulianDate& from) {
  const double days = static_cast<double>(to.days()) - static_cast<double>(from.days());
  const double ns = static_cast<double>(to.nanoseconds()) - static_cast<double>(from.nanoseconds());
  const double seconds = days * 86'400.0 + ns * 1e-9;
  return std::clamp(seconds, std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
}

}  // namespace

std::expected<CartesianState, Error> iod_state_from_samples(const std::array<IodAngleSample, 3>& samples,
                                                            const std::array<std::optional<double>, 3>& ranges,
                                                            UCTIODMethod method, double mu) {
  if (method == UCTIODMethod::Auto)
    method = ranges[0] || ranges[1] || ranges[2] ? UCTIODMethod::KarimiMortari : UCTIODMethod::Gauss;
  const auto& [s1, s2, s3] = samples;
  switch (method) {
    case UCTIODMethod::Auto:
    case UCTIODMethod::Gauss:
      return gauss_angles_only_core(s1, s2, s3, IOD_ITERATIONS, mu);
    case UCTIODMethod::Lambert:
      return iod_failure(
          "Lambert requires two inertial positions; UCT fitted-tracklet IOD only supplies angles. Resolve the "
          "triplet via Gauss first, then refine.");
    case UCTIODMethod::HerrickGibbs: {
      auto gauss = gauss_angles_only_core(s1, s2, s3, IOD_ITERATIONS, mu);
      if (!gauss) return std::unexpected(gauss.error());
      if (!gauss->velocity) return iod_failure("Gauss output lacks velocity");
      std::array<CartesianState, 3> states{*gauss, *gauss, *gauss};
      for (auto [slot, sample] : {std::pair{0, &s1}, std::pair{2, &s3}}) {
        auto flown = propagate_two_body_universal(gauss->position, *gauss->velocity, TWO_BODY_ITERATIONS,
                                                  stored_seconds(sample->epoch, s2.epoch), mu);
        if (!flown) return std::unexpected(flown.error());
        states[slot] =
            CartesianState{sample->epoch, flown->position, flown->velocity, std::nullopt, gauss->reference_frame};
      }
      return HerrickGibbsIOD::solve(states, mu);
    }
    case UCTIODMethod::Laplace:
      return LaplaceIOD::solve(s1, s2, s3, mu);
    case UCTIODMethod::DoubleR:
      return DoubleRIOD::solve(s1, s2, s3, mu, IOD_ITERATIONS);
    case UCTIODMethod::Gooding:
      return GoodingIOD::solve(s1, s2, s3, mu, IOD_ITERATIONS);
    case UCTIODMethod::MultiRevGauss: {
      auto states = MultiRevGaussIOD::solve(s1, s2, s3, mu, 0, IOD_ITERATIONS);
      if (!states || states->empty()) return iod_failure("multi-rev Gauss returned no candidates");
      return states->front();
    }
    case UCTIODMethod::KarimiMortari:
      return KarimiMortariIOD::solve(ranges, s1, s2, s3, mu);
    case UCTIODMethod::ARSeed:
      return iod_failure("ARSeed is a single-tracklet ensemble method; use UCTIODDispatcher::hypothesize with one fit");
  }
  return iod_failure("unknown UCT IOD method");
}

std::expected<CartesianState, Error> span_iod_state(const TrackletFit& f1, const TrackletFit& f2, const TrackletFit& f3,
                                                    UCTIODMethod method, double mu) {
  const ReferenceFrame frame = f1.observer_state.reference_frame;
  if (f2.observer_state.reference_frame != frame || f3.observer_state.reference_frame != frame)
    return iod_failure("UCT IOD requires all three tracklet fits to share a reference frame; got a mix including " +
                       std::string(reference_frame_name(f2.observer_state.reference_frame)));
  return iod_state_from_samples({sample_of(f1), sample_of(f2), sample_of(f3)},
                                {range_of(f1), range_of(f2), range_of(f3)}, method, mu);
}

bool conditioned_iod_state(const CartesianState& state, double spread, const ARBounds& bounds, double mu) {
  if (!state.velocity) return false;
  const Eigen::Vector3d r = state.position.to_eigen();
  const Eigen::Vector3d v = state.velocity->to_eigen();
  if (!inside_ar_bounds(r, v, bounds, mu)) return false;
  const double a = -mu / (2.0 * (0.5 * v.squaredNorm() - mu / r.norm()));
  const double period = 2.0 * constants::PI * std::sqrt(a * a * a / mu);
  return spread <= IOD_MAX_ORBIT_FRACTION * period;
}

namespace {

Satellite seed_satellite(const std::string& id, const CartesianState& state,
                         std::optional<CovarianceMatrix> covariance) {
  Satellite satellite = Satellite{}.with_cartesian_state(state);
  satellite.id = id;
  satellite.covariance = std::move(covariance);
  return satellite;
}

// The mean of the closest compatible particle pair of the two clouds at the later epoch, a pair
// being compatible when its Mahalanobis distance is defined; nothing when none is.
std::optional<CartesianState> closest_pair_state(const HypothesisCloud& a, const HypothesisCloud& b, double mu) {
  auto pair = prepare_cloud_pair(a, nullptr, b, nullptr, mu);
  if (!pair) return std::nullopt;
  const auto summaries = [](std::span<const Particle> particles,
                            const std::optional<std::span<const std::optional<double>>>& given) {
    std::vector<std::optional<double>> out;
    out.reserve(particles.size());
    for (std::size_t i = 0; i < particles.size(); ++i)
      out.push_back(given && i < given->size() ? (*given)[i] : particle_summary(particles[i]));
    return out;
  };
  const auto sa = summaries(pair->a, pair->summaries_a);
  const auto sb = summaries(pair->b, pair->summaries_b);
  std::optional<double> best;
  std::size_t best_a = 0, best_b = 0;
  for (std::size_t i = 0; i < pair->a.size(); ++i) {
    const Particle& pa = pair->a[i];
    for (std::size_t j = 0; j < pair->b.size(); ++j) {
      const Particle& pb = pair->b[j];
      if (pa.frame != pb.frame) continue;
      if (best && sa[i] && sb[j] && (pa.position - pb.position).squaredNorm() > *best * (*sa[i] + *sb[j])) continue;
      auto d = particle_pair_distance(pa, pb);
      if (!d) continue;
      if (!best || *d < *best) {
        best = *d;
        best_a = i;
        best_b = j;
      }
    }
  }
  if (!best) return std::nullopt;
  const Particle& pa = pair->a[best_a];
  const Particle& pb = pair->b[best_b];
  const Eigen::Vector3d r = 0.5 * (pa.position + pb.position);
  const Eigen::Vector3d v = 0.5 * (pa.velocity + pb.velocity);
  return CartesianState{pair->epoch, CartesianVector{r.x(), r.y(), r.z()}, CartesianVector{v.x(), v.y(), v.z()},
                        std::nullopt, pa.frame};
}

}  // namespace

namespace {

// Three angle samples in epoch order, what they span [s], and where they come from for the log.
struct IodTriplet {
  std::array<IodAngleSample, 3> samples;
  std::array<std::optional<double>, 3> ranges;
  double spread = 0.0;
  std::string source;
};

// The alternatives to the three earliest fits: consecutive fits and single tracklets (first,
// middle and last detection), earliest first.
std::vector<IodTriplet> alternative_triplets(
    const std::vector<std::pair<const std::string*, const TrackletFit*>>& members,
    const TrackletObservationMap* observations) {
  std::vector<IodTriplet> out;
  for (std::size_t i = 1; i + 2 < members.size(); ++i) {
    const TrackletFit &a = *members[i].second, &b = *members[i + 1].second, &c = *members[i + 2].second;
    const ReferenceFrame frame = a.observer_state.reference_frame;
    if (b.observer_state.reference_frame != frame || c.observer_state.reference_frame != frame) continue;
    out.push_back({{sample_of(a), sample_of(b), sample_of(c)},
                   {range_of(a), range_of(b), range_of(c)},
                   stored_seconds(c.epoch, a.epoch),
                   "fits " + *members[i].first + ", " + *members[i + 1].first + ", " + *members[i + 2].first});
  }
  if (observations != nullptr)
    for (const auto& [id, fit] : members) {
      auto it = observations->find(*id);
      if (it == observations->end() || it->second->size() < 3) continue;
      const std::vector<Observation>& list = *it->second;
      const std::array<const Observation*, 3> picked{&list.front(), &list[list.size() / 2], &list.back()};
      IodTriplet triplet;
      bool usable = true;
      for (std::size_t k = 0; k < 3 && usable; ++k) {
        auto sample = to_iod_angle_sample(*picked[k]);
        usable = sample.has_value();
        if (usable) triplet.samples[k] = *sample;
        triplet.ranges[k] = picked[k]->topocentric_state.elements().range;
      }
      if (!usable) continue;
      triplet.spread = stored_seconds(triplet.samples[2].epoch, triplet.samples[0].epoch);
      if (!(triplet.spread > 0.0)) continue;
      triplet.source = "tracklet " + *id;
      out.push_back(std::move(triplet));
    }
  // Earliest first, as the three earliest fits would have been: the candidate's epoch stays at the
  // start of its span.
  std::stable_sort(out.begin(), out.end(),
                   [](const IodTriplet& x, const IodTriplet& y) { return x.samples[1].epoch < y.samples[1].epoch; });
  if (out.size() > IOD_MAX_ALTERNATIVES) out.resize(IOD_MAX_ALTERNATIVES);
  return out;
}

// A state offered as a span's seed and where it comes from, for the log.
struct SeedOffer {
  CartesianState state;
  std::string source;
  std::optional<CovarianceMatrix> covariance;
  bool from_hypotheses = false;
};

// How far a state's two-body orbit passes from the span's tracklets: the RMS angle [rad] between
// each fit's observed line of sight and the direction from its site to the orbit at the fit's
// epoch, over the fits observed in the state's frame; infinity when the orbit cannot be flown to
// one of them. Two-body flight from a state near the object's misses its fits over a day of a
// geostationary orbit by tens to hundreds of arcseconds; a series solution that settled on
// another orbit misses them by tens of degrees.
double span_misfit(const CartesianState& state,
                   const std::vector<std::pair<const std::string*, const TrackletFit*>>& members, double mu) {
  std::vector<IodAngleSample> samples;
  samples.reserve(members.size());
  for (const auto& [id, fit] : members)
    if (fit->observer_state.reference_frame == state.reference_frame) samples.push_back(sample_of(*fit));
  auto misses = line_of_sight_misses(state, samples, mu);
  if (!misses || misses->empty()) return std::numeric_limits<double>::infinity();
  double total = 0.0;
  for (double miss : *misses) total += miss * miss;
  return std::sqrt(total / static_cast<double>(misses->size()));
}

}  // namespace

std::optional<SpanSeed> seed_span(const UCTCandidateSpan& span, const TrackletFitMap& fits,
                                  const TrackletCloudMap* clouds, const HypothesisSettings& settings,
                                  UCTIODMethod method, const TrackletObservationMap* observations) {
  std::vector<std::pair<const std::string*, const TrackletFit*>> members;
  if (!fits.empty())
    for (const std::string& id : span.tracklet_ids)
      if (auto it = fits.find(id); it != fits.end()) members.emplace_back(&id, it->second);
  if (members.empty()) {
    log::write(log::Level::Info, UCT_LOG_TARGET, "Span {} gives no seed: none of its {} tracklets has a fit", span.id,
               span.tracklet_ids.size());
    return std::nullopt;
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& x, const auto& y) { return x.second->epoch < y.second->epoch; });
  std::string iod_reason;
  bool earliest_failed = false;
  std::optional<Satellite> alternative;
  // An IOD of the three earliest fits that does not condition the seed or misses the span's other
  // fits, and the states the span's fits offer instead: the same three fits refined on their
  // outer ranges and every conditioned alternative triplet (the admissible-region hypothesis
  // joins them below).
  std::optional<SeedOffer> unconditioned;
  std::vector<SeedOffer> offers;
  if (members.size() >= 3) {
    const TrackletFit &f1 = *members[0].second, &f2 = *members[1].second, &f3 = *members[2].second;
    auto earliest = span_iod_state(f1, f2, f3, method, settings.mu);
    if (earliest &&
        conditioned_iod_state(*earliest, stored_seconds(f3.epoch, f1.epoch), settings.bounds, settings.mu)) {
      // Inside the bounds is not yet the object's orbit: three fits hours apart from one site
      // admit series solutions that miss the span's other fits by 60-120 degrees, from which the
      // fit of the whole span converges or not on the last digits of its arithmetic.
      const double misfit = span_misfit(*earliest, members, settings.mu);
      if (misfit <= SOUND_SEED_MISFIT)
        return SpanSeed{seed_satellite(span.id, *earliest, std::nullopt), 0, std::nullopt};
      iod_reason = fmt::format("the three earliest fits' orbit misses the span's fits by {:.0f} arcsec (RMS)",
                               misfit * constants::RADIANS_TO_ARCSECONDS);
    } else {
      iod_reason = earliest ? "the three earliest fits span more than a quarter of their orbit or leave the bounds"
                            : earliest.error().message();
      earliest_failed = !earliest;
    }
    if (earliest) {
      // The refinement that makes the three lines of sight meet exactly often carries a series
      // solution that settled on another orbit back to the object's.
      if (auto refined = polish_angles_only(sample_of(f1), sample_of(f2), sample_of(f3), *earliest, settings.mu))
        offers.push_back({std::move(*refined), "the three earliest fits refined on their outer ranges"});
      unconditioned = SeedOffer{std::move(*earliest), "the three earliest fits"};
    }
    for (const IodTriplet& triplet : alternative_triplets(members, observations)) {
      auto state = iod_state_from_samples(triplet.samples, triplet.ranges, method, settings.mu);
      if (!state || !conditioned_iod_state(*state, triplet.spread, settings.bounds, settings.mu)) continue;
      if (!alternative) {
        log::write(log::Level::Debug, UCT_LOG_TARGET, "Span {} has an alternative seed from {} ({})", span.id,
                   triplet.source, iod_reason);
        alternative = seed_satellite(span.id, *state, std::nullopt);
      }
      offers.push_back({std::move(*state), triplet.source});
    }
  }
  // One cloud per fit, the supplied one when there is, else made here (kept only for the two
  // earliest, which are paired); the hypothesis count covers every fit's cloud.
  const std::size_t used = std::min<std::size_t>(members.size(), 2);
  std::vector<HypothesisCloud> made(used);
  std::vector<const HypothesisCloud*> member_clouds(used);
  const auto cloud_size = [&](std::size_t k) -> std::uint64_t {
    if (clouds != nullptr)
      if (auto it = clouds->find(*members[k].first); it != clouds->end()) {
        if (k < used) member_clouds[k] = it->second;
        return it->second->hypotheses.size();
      }
    HypothesisCloud own = hypothesize_state_from_tracklet_fit(settings, *members[k].second);
    const std::uint64_t size = own.hypotheses.size();
    if (k < used) {
      made[k] = std::move(own);
      member_clouds[k] = &made[k];
    }
    return size;
  };
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < used; ++k) count += cloud_size(k);
  // The later fits' clouds only count, so they are made only when a hypothesis is the seed.
  const auto full_count = [&] {
    for (std::size_t k = used; k < members.size(); ++k) count += cloud_size(k);
    return count;
  };
  std::optional<SeedOffer> hypothesis;
  if (used == 2)
    if (auto state = closest_pair_state(*member_clouds[0], *member_clouds[1], settings.mu))
      hypothesis =
          SeedOffer{std::move(*state), "the closest hypothesis pair of the two earliest fits", std::nullopt, true};
  if (!hypothesis && !member_clouds[0]->hypotheses.empty()) {
    const Hypothesis& h = member_clouds[0]->hypotheses.front();
    hypothesis = SeedOffer{h.state, "the first hypothesis of the earliest fit", h.covariance, true};
  }
  if (unconditioned || earliest_failed) {
    // Whether Gauss's series on the three earliest fits settles at all, and where, can turn on
    // the last digits of their angles (its fixed point need not converge over hours of a nearly
    // still orbit). The refinement on their outer ranges needs only a start near the object's
    // orbit, and the span offers several: started from each, it lands, wherever Gauss went, on
    // the orbit their three lines of sight meet on.
    if (hypothesis) offers.push_back(std::move(*hypothesis));
    const TrackletFit &f1 = *members[0].second, &f2 = *members[1].second, &f3 = *members[2].second;
    const std::size_t offered = offers.size();
    offers.reserve(2 * offered);  // the loop reads offers it has already made while it adds
    for (std::size_t k = 0; k < offered; ++k) {
      const CartesianState& from = offers[k].state;
      if (!from.velocity || from.reference_frame != f2.observer_state.reference_frame) continue;
      auto flown = propagate_two_body_universal(from.position, *from.velocity, TWO_BODY_ITERATIONS,
                                                stored_seconds(f2.epoch, from.epoch), settings.mu);
      if (!flown) continue;
      const CartesianState middle{f2.epoch, flown->position, flown->velocity, std::nullopt, from.reference_frame};
      if (auto refined = polish_angles_only(sample_of(f1), sample_of(f2), sample_of(f3), middle, settings.mu))
        offers.push_back(
            {std::move(*refined), "the three earliest fits refined on their outer ranges from " + offers[k].source});
    }
    // The unconditioned IOD stays the seed only while nothing the span's fits offer passes
    // closer to their lines of sight (ties keep the earlier offer); without one, the offer that
    // passes closest is the seed, and the hypothesis where none can be flown.
    SeedOffer* best = unconditioned ? &*unconditioned : nullptr;
    double best_misfit =
        best ? span_misfit(best->state, members, settings.mu) : std::numeric_limits<double>::infinity();
    const double unconditioned_misfit = best_misfit;
    for (SeedOffer& offer : offers) {
      const double misfit = span_misfit(offer.state, members, settings.mu);
      if (misfit < best_misfit) {
        best = &offer;
        best_misfit = misfit;
      }
    }
    if (best != nullptr) {
      if (!unconditioned || best != &*unconditioned)
        log::write(log::Level::Debug, UCT_LOG_TARGET,
                   "Span {} is seeded from {}: its orbit misses the span's {} fits by {:.1f} arcsec (RMS), the three "
                   "earliest fits' by {:.1f} ({})",
                   span.id, best->source, members.size(), best_misfit * constants::RADIANS_TO_ARCSECONDS,
                   unconditioned_misfit * constants::RADIANS_TO_ARCSECONDS, iod_reason);
      // What the span's fit may start from when the seed fails it. Two-body flight judges an
      // orbit over a day of fits only roughly (an eccentric orbit's perigee passes part from
      // it), so the hypothesis, which owes nothing to any IOD, comes first; then the offers
      // nearest the fits' lines of sight.
      std::vector<const SeedOffer*> ranked;
      std::vector<double> misfits;
      for (const SeedOffer& offer : offers) {
        const double misfit = span_misfit(offer.state, members, settings.mu);
        if (&offer != best && (offer.from_hypotheses || std::isfinite(misfit))) {
          ranked.push_back(&offer);
          misfits.push_back(offer.from_hypotheses ? -1.0 : misfit);
        }
      }
      std::vector<std::size_t> order(ranked.size());
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t x, std::size_t y) { return misfits[x] < misfits[y]; });
      std::vector<const CartesianState*> taken{&best->state};
      std::vector<Satellite> further;
      for (std::size_t k : order) {
        if (further.size() == FURTHER_STARTS) break;
        const SeedOffer& offer = *ranked[k];
        const auto same = [&](const CartesianState* other) {
          return other->epoch == offer.state.epoch &&
                 (other->position.to_eigen() - offer.state.position.to_eigen()).norm() <= DISTINCT_START;
        };
        if (std::any_of(taken.begin(), taken.end(), same)) continue;
        taken.push_back(&offer.state);
        further.push_back(seed_satellite(span.id, offer.state, offer.covariance));
      }
      SpanSeed seed{seed_satellite(span.id, best->state, std::move(best->covariance)),
                    best->from_hypotheses ? full_count() : 0, std::move(alternative)};
      seed.further = std::move(further);
      return seed;
    }
    for (SeedOffer& offer : offers)
      if (offer.from_hypotheses) hypothesis = std::move(offer);
  }
  if (hypothesis)
    return SpanSeed{seed_satellite(span.id, hypothesis->state, std::move(hypothesis->covariance)), full_count(),
                    std::move(alternative)};
  log::write(log::Level::Info, UCT_LOG_TARGET, "Span {} gives no seed: {}{}no admissible-region hypothesis", span.id,
             iod_reason, iod_reason.empty() ? "" : "; ");
  return std::nullopt;
}

std::vector<std::optional<SpanSeed>> dispatch_spans(std::span<const UCTCandidateSpan> spans, const TrackletFitMap& fits,
                                                    const TrackletCloudMap* clouds, const HypothesisSettings& settings,
                                                    UCTIODMethod method, const TrackletObservationMap* observations) {
  return parallel::map(spans.size(), [&](std::size_t i) -> std::optional<SpanSeed> {
    if (parallel::stop_requested()) return std::nullopt;
    return seed_span(spans[i], fits, clouds, settings, method, observations);
  });
}

}  // namespace nv
