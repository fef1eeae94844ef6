#include "tracking/uct/iod_dispatch.hpp"

#include <algorithm>
#include <limits>

#include "estimation/iod/gauss.hpp"
#include "estimation/iod/herrick_gibbs.hpp"
#include "estimation/iod/laplace.hpp"
#include "estimation/iod/range_search.hpp"
#include "estimation/uct/cloud_correlation.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "twobody/two_body.hpp"

namespace nv {

namespace {

constexpr std::uint64_t IOD_ITERATIONS = 100;
constexpr std::uint64_t TWO_BODY_ITERATIONS = 200;

IodAngleSample sample_of(const TrackletFit& fit) {
  return IodAngleSample{fit.right_ascension, fit.declination, fit.observer_state.position, fit.epoch};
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

std::expected<CartesianState, Error> span_iod_state(const TrackletFit& f1, const TrackletFit& f2, const TrackletFit& f3,
                                                    UCTIODMethod method, double mu) {
  if (method == UCTIODMethod::Auto)
    method = f1.range || f2.range || f3.range ? UCTIODMethod::KarimiMortari : UCTIODMethod::Gauss;
  const ReferenceFrame frame = f1.observer_state.reference_frame;
  if (f2.observer_state.reference_frame != frame || f3.observer_state.reference_frame != frame)
    return iod_failure("UCT IOD requires all three tracklet fits to share a reference frame; got a mix including " +
                       std::string(reference_frame_name(f2.observer_state.reference_frame)));
  const IodAngleSample s1 = sample_of(f1), s2 = sample_of(f2), s3 = sample_of(f3);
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
      for (auto [slot, fit] : {std::pair{0, &f1}, std::pair{2, &f3}}) {
        auto flown = propagate_two_body_universal(gauss->position, *gauss->velocity, TWO_BODY_ITERATIONS,
                                                  stored_seconds(fit->epoch, f2.epoch), mu);
        if (!flown) return std::unexpected(flown.error());
        states[slot] =
            CartesianState{fit->epoch, flown->position, flown->velocity, std::nullopt, gauss->reference_frame};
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
    case UCTIODMethod::KarimiMortari: {
      const auto range_of = [](const TrackletFit& f) {
        return f.range ? std::optional<double>(f.range->first) : std::nullopt;
      };
      return KarimiMortariIOD::solve({range_of(f1), range_of(f2), range_of(f3)}, s1, s2, s3, mu);
    }
    case UCTIODMethod::ARSeed:
      return iod_failure("ARSeed is a single-tracklet ensemble method; use UCTIODDispatcher::hypothesize with one fit");
  }
  return iod_failure("unknown UCT IOD method");
}

namespace {

Satellite seed_satellite(const std::string& id, const CartesianState& state,
                         std::optional<CovarianceMatrix> covariance) {
  Satellite satellite = Satellite{}.with_cartesian_state(state);
  satellite.id = id;
  satellite.covariance = std::move(covariance);
  return satellite;
}

std::optional<SpanSeed> first_hypothesis(const std::string& id, const HypothesisCloud& cloud, std::uint64_t count) {
  if (cloud.hypotheses.empty()) return std::nullopt;
  const Hypothesis& h = cloud.hypotheses.front();
  return SpanSeed{seed_satellite(id, h.state, h.covariance), count};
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

std::optional<SpanSeed> seed_span(const UCTCandidateSpan& span, const TrackletFitMap& fits,
                                  const TrackletCloudMap* clouds, const HypothesisSettings& settings,
                                  UCTIODMethod method) {
  std::vector<std::pair<const std::string*, const TrackletFit*>> members;
  if (!fits.empty())
    for (const std::string& id : span.tracklet_ids)
      if (auto it = fits.find(id); it != fits.end()) members.emplace_back(&id, it->second);
  if (members.empty()) return std::nullopt;
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& x, const auto& y) { return x.second->epoch < y.second->epoch; });
  if (members.size() >= 3) {
    auto state = span_iod_state(*members[0].second, *members[1].second, *members[2].second, method, settings.mu);
    if (state) return SpanSeed{seed_satellite(span.id, *state, std::nullopt), 0};
  }
  const std::size_t used = std::min<std::size_t>(members.size(), 2);
  std::vector<HypothesisCloud> made(used);
  std::vector<const HypothesisCloud*> member_clouds(used);
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < members.size(); ++k) {
    const HypothesisCloud* cloud = nullptr;
    if (clouds != nullptr)
      if (auto it = clouds->find(*members[k].first); it != clouds->end()) cloud = it->second;
    HypothesisCloud own;
    if (cloud == nullptr) {
      own = hypothesize_state_from_tracklet_fit(settings, *members[k].second);
      cloud = &own;
    }
    count += cloud->hypotheses.size();
    if (k < used) {
      if (cloud == &own) {
        made[k] = std::move(own);
        cloud = &made[k];
      }
      member_clouds[k] = cloud;
    }
  }
  if (used == 2)
    if (auto state = closest_pair_state(*member_clouds[0], *member_clouds[1], settings.mu))
      return SpanSeed{seed_satellite(span.id, *state, std::nullopt), count};
  return first_hypothesis(span.id, *member_clouds[0], count);
}

std::vector<std::optional<SpanSeed>> dispatch_spans(std::span<const UCTCandidateSpan> spans, const TrackletFitMap& fits,
                                                    const TrackletCloudMap* clouds, const HypothesisSettings& settings,
                                                    UCTIODMethod method) {
  return parallel::map(spans.size(), [&](std::size_t i) -> std::optional<SpanSeed> {
    if (parallel::stop_requested()) return std::nullopt;
    return seed_span(spans[i], fits, clouds, settings, method);
  });
}

}  // namespace nv
