/*
 * Brings two hypothesis clouds to the later of their epochs and measures how far apart their
 * particles are there, weighing the state difference by the summed covariances. Work that depends
 * on one cloud alone is prepared once and reused over its pairs. For each pair, a prepared side
 * already at the common epoch is read in place and any other side is flown, directly or through a
 * one-flight cache. The closest pairs are then ranked, and one can be refitted by its particle
 * indices. Trace summaries, capsules and flight bounds let a caller rule pairs out without
 * computing a distance.
 */
#include "estimation/uct/cloud_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "bodies/satellite/satellite.hpp"
#include "covariance/equinoctial_jacobian.hpp"
#include "estimation/filters/kalman_common.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "parallel/pool.hpp"
#include "twobody/two_body.hpp"

namespace nv {

namespace {

using Entry = std::tuple<double, std::size_t, std::size_t>;

Eigen::Vector3d eigen(const CartesianVector& v) { return {v.x, v.y, v.z}; }
CartesianVector cartesian(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

std::optional<Matrix6d> inverse_of(const Matrix6d& m) {
  Eigen::PartialPivLU<Matrix6d> lu(m);
  const double det = lu.determinant();
  // Only an exactly zero or non-finite determinant is turned away here; a nearly singular matrix
  // passes and is caught below if its inverse overflows.
  if (det == 0.0 || !std::isfinite(det)) return std::nullopt;
  Matrix6d inverse = lu.inverse();
  if (!inverse.allFinite()) return std::nullopt;
  return inverse;
}

// Any failure returns the default form with `available` false, which makes propagate_cloud fall
// back on finite differences.
EquinoctialForm equinoctial_form(const CartesianState& state, double mu) {
  auto jacobian = cartesian_to_equinoctial_with_jacobian(state, mu);
  if (!jacobian) return {};
  auto inverse = inverse_of(jacobian->first);
  if (!inverse) return {};
  return {true, *inverse, jacobian->second};
}

// Φ by forward differences of the same two-body flight; nothing when a flight fails.
std::optional<Matrix6d> finite_difference_transition(const CartesianVector& r0, const CartesianVector& v0,
                                                     const Vector6d& nominal, double dt, double mu) {
  // The steps scale with the state but have floors of 1e-3 km and 1e-6 km/s. At |r| = 7000 km the
  // scaled step of 7e-4 gives way to the floor, while at 42000 km it is 4.2e-3.
  const double h_r = std::max(1e-7 * r0.magnitude(), 1e-3);
  const double h_v = std::max(1e-7 * v0.magnitude(), 1e-6);
  Matrix6d phi;
  for (int k = 0; k < 6; ++k) {
    CartesianVector r = r0, v = v0;
    const double h = k < 3 ? h_r : h_v;
    double* component = k < 3 ? (&r.x + k) : (&v.x + (k - 3));
    *component += h;
    auto flown = propagate_two_body_universal(r, v, CLOUD_PROPAGATION_ITERATIONS, dt, mu);
    if (!flown) return std::nullopt;
    Vector6d y;
    y << flown->position.x, flown->position.y, flown->position.z, flown->velocity.x, flown->velocity.y,
        flown->velocity.z;
    // Column k is the change of the flown state per unit of input k. `nominal` must come from the
    // same r0, v0, dt and solver, or the difference would also hold the mismatch between two
    // flights.
    phi.col(k) = (y - nominal) / h;
  }
  return phi;
}

// The covariance growth of an unmodelled acceleration of the J2 magnitude at `position`, as
// white acceleration noise over |dt|.
void inflate_for_j2(Matrix6d& p, const Eigen::Vector3d& position, double dt, double mu) {
  const double r = position.norm();
  // Leaves the covariance alone for a non-positive or NaN μ and for a position inside the Earth
  // radius, where 1/r⁴ would swell the allowance. flight_bound relies on this cut-off.
  if (!(mu > 0.0) || !std::isfinite(r) || r < CLOUD_EARTH_RADIUS) return;
  const double k = mu * CLOUD_J2_FACTOR * CLOUD_EARTH_RADIUS * CLOUD_EARTH_RADIUS;
  // s is the squared sine of the latitude. The root below is 1 at the equator (s = 0) and 2 at the
  // pole (s = 1). With μ = 398600.4 and r = 7000 km on the equator, a is about 1.1e-5 km/s².
  const double s = (position.z() / r) * (position.z() / r);
  const double a = k *
                   std::sqrt((1.0 - s) * (5.0 * s - 1.0) * (5.0 * s - 1.0) + s * (5.0 * s - 3.0) * (5.0 * s - 3.0)) /
                   (r * r * r * r);
  const double q = a * a;
  const double dt2 = dt * dt;
  // Per axis the added block is q times the outer product of (dt²/2, |dt|) with itself, so it is
  // positive semidefinite and cannot cost the covariance its positive definiteness. For a = 1.1e-5
  // km/s² over 1000 s, the position term is about (5.5 km)² and the velocity term about (0.011
  // km/s)².
  const double position_term = q * dt2 * dt2 / 4.0;
  const double cross_term = q * std::fabs(dt) * dt2 / 2.0;
  const double velocity_term = q * dt2;
  // All three terms are checked before the first is added, so the allowance goes in whole or not
  // at all.
  if (!std::isfinite(position_term) || !std::isfinite(cross_term) || !std::isfinite(velocity_term)) return;
  for (int i = 0; i < 3; ++i) {
    p(i, i) += position_term;
    p(i, i + 3) += cross_term;
    p(i + 3, i) += cross_term;
    p(i + 3, i + 3) += velocity_term;
  }
}

// Keeps the `keep` smallest entries in (d², a, b) order, unordered.
void cut_back(std::vector<Entry>& entries, std::size_t keep) {
  if (entries.size() <= keep) return;
  // Ties in d² fall to the indices, so which entries survive does not depend on the order in which
  // they arrived. The ordering needs distances free of NaN, which particle_pair_distance ensures.
  std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep), entries.end());
  entries.resize(keep);
}

// Seconds from `from` to `to`. File-local: a second public function of this name and signature
// would stand in for the integrator's own at link time.
std::expected<double, Error> seconds_from_to(const ModifiedJulianDate& from, const ModifiedJulianDate& to) {
  return subtraction_seconds(to, from);
}

}  // namespace

// Flies each hypothesis on its own and skips those without a velocity, without a 6 × 6 covariance
// or whose flight fails. The result can therefore be shorter than the cloud, and a particle's
// index need not be its hypothesis's index. Only the epoch subtraction is reported as an error.
std::expected<std::vector<Particle>, Error> propagate_cloud(const HypothesisCloud& cloud,
                                                            const std::vector<EquinoctialForm>* forms,
                                                            const ModifiedJulianDate& target, double mu) {
  auto span = seconds_from_to(cloud.epoch, target);
  if (!span) return std::unexpected(span.error());
  const double dt = *span;
  std::vector<Particle> particles;
  particles.reserve(cloud.hypotheses.size());
  for (std::size_t index = 0; index < cloud.hypotheses.size(); ++index) {
    const Hypothesis& h = cloud.hypotheses[index];
    if (!h.state.velocity) continue;
    const CartesianVector& r0 = h.state.position;
    const CartesianVector& v0 = *h.state.velocity;
    auto flown = propagate_two_body_universal(r0, v0, CLOUD_PROPAGATION_ITERATIONS, dt, mu);
    if (!flown) continue;
    const Eigen::MatrixXd& full = h.covariance.matrix();
    if (full.rows() < 6 || full.cols() < 6) continue;
    Matrix6d p = full.topLeftCorner<6, 6>();
    Particle particle{eigen(flown->position), eigen(flown->velocity), p, h.weight, h.state.reference_frame};
    // At the cloud's own epoch the covariance stays exactly as given, with neither a transition
    // nor a J2 allowance.
    if (dt != 0.0) {
      const CartesianState arrived{target, flown->position, flown->velocity, std::nullopt, h.state.reference_frame};
      std::optional<Matrix6d> phi;
      EquinoctialForm own;
      const EquinoctialForm* form = nullptr;
      // `index` counts hypotheses, skipped ones included, and so matches `forms`. When forms are
      // supplied, an unavailable one goes straight to finite differences and is not derived again;
      // without forms, it is derived here.
      if (forms != nullptr) {
        if (index < forms->size() && (*forms)[index].available) form = &(*forms)[index];
      } else {
        own = equinoctial_form(h.state, mu);
        if (own.available) form = &own;
      }
      if (form != nullptr)
        phi = two_body_stm_equinoctial(form->jacobian_inverse, arrived, form->semi_major_axis, dt, mu);
      if (!phi) {
        Vector6d nominal;
        nominal << particle.position, particle.velocity;
        phi = finite_difference_transition(r0, v0, nominal, dt, mu);
      }
      // If the finite differences fail as well, the particle keeps its starting covariance and
      // still receives the J2 allowance.
      if (phi) particle.covariance = *phi * p * phi->transpose();
      inflate_for_j2(particle.covariance, particle.position, dt, mu);
    }
    particles.push_back(std::move(particle));
  }
  return particles;
}

std::optional<ParticleCapsule> ParticleCapsule::of(std::span<const Particle> particles,
                                                   std::span<const std::optional<double>> summaries) {
  if (particles.empty() || summaries.size() != particles.size()) return std::nullopt;
  ParticleCapsule capsule;
  capsule.frame_ = particles.front().frame;
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  for (std::size_t j = 0; j < particles.size(); ++j) {
    // One unusable particle voids the whole capsule, because out_of_reach answers for every
    // particle of the side at once.
    if (!summaries[j] || particles[j].frame != capsule.frame_ || !particles[j].position.allFinite()) {
      return std::nullopt;
    }
    capsule.largest_summary_ = std::max(capsule.largest_summary_, *summaries[j]);
    centre += particles[j].position;
  }
  centre /= static_cast<double>(particles.size());
  // The axis runs from the centre to the farthest position: along the line of sight for a cloud
  // at its own epoch.
  Eigen::Vector3d far = centre;
  // Starting below zero lets the first particle be taken even when it sits on the centre, as a
  // lone particle does.
  double farthest = -1.0;
  for (const auto& p : particles) {
    const double d = (p.position - centre).squaredNorm();
    if (d > farthest) {
      farthest = d;
      far = p.position;
    }
  }
  const double length = (far - centre).norm();
  // With zero length the axis stays the default unit x and the segment shrinks to a point. For
  // positions at x = 0, 10 and 20 the centre is 10 and the first end wins the tie, so the axis is
  // −x, low_ is −10, high_ is 10 and the radius is 0 before the margin.
  if (length > 0.0) capsule.axis_ = (far - centre) / length;
  capsule.low_ = std::numeric_limits<double>::infinity();
  capsule.high_ = -capsule.low_;
  for (const auto& p : particles) {
    const double t = (p.position - centre).dot(capsule.axis_);
    capsule.low_ = std::min(capsule.low_, t);
    capsule.high_ = std::max(capsule.high_, t);
    capsule.radius_ = std::max(capsule.radius_, (p.position - centre - t * capsule.axis_).norm());
  }
  capsule.centre_ = centre;
  // A margin far above the round-off of these sums leaves a pair at the edge of the bound to the
  // exact test.
  capsule.radius_ = capsule.radius_ * (1.0 + 1e-9) +
                    1e-9 * (centre.norm() + std::max(std::fabs(capsule.low_), std::fabs(capsule.high_)));
  if (!std::isfinite(capsule.radius_) || !std::isfinite(capsule.largest_summary_) || !std::isfinite(capsule.low_) ||
      !std::isfinite(capsule.high_)) {
    return std::nullopt;
  }
  return capsule;
}

// Uses that d² is at least |Δr|² divided by the largest eigenvalue of Pa + Pb, and that this
// eigenvalue is at most the sum of the two traces. With a gap of 100 km, traces summing to 4 and a
// gate of 9, 10000 exceeds 36 and every such pair has d² above the gate.
bool ParticleCapsule::out_of_reach(const Eigen::Vector3d& position, double spread, double summary, double gate) const {
  const Eigen::Vector3d offset = position - centre_;
  // Clamping the projection picks the nearest point of the segment, also for a position beyond
  // either end.
  const double t = std::clamp(offset.dot(axis_), low_, high_);
  // Every position of this side lies within radius_ of the segment, the other particle within
  // `spread` of `position`: their distance is at least the gap.
  const double gap = (offset - t * axis_).norm() - radius_ - spread;
  // Overlapping volumes and a NaN both answer false, which leaves the pairs to the exact distance.
  // The factor 1 + 1e-6 leans the same way when the comparison is close.
  if (!(gap > 0.0)) return false;
  return gap * gap > (summary + largest_summary_) * gate * (1.0 + 1e-6);
}

FlightReach flight_reach(const Hypothesis& hypothesis, double mu) {
  FlightReach reach;
  const Eigen::MatrixXd& full = hypothesis.covariance.matrix();
  if (!hypothesis.state.velocity || full.rows() < 6 || full.cols() < 6) return reach;
  // Set before the checks that can still return early, so a hypothesis that flies but has no bound
  // stays distinct from one that is dropped. Each early return below leaves `bounded` false.
  reach.flies = true;
  reach.frame = hypothesis.state.reference_frame;
  reach.position = eigen(hypothesis.state.position);
  reach.velocity = eigen(*hypothesis.state.velocity);
  double position_variance = 0.0, velocity_variance = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double p = full(k, k), v = full(k + 3, k + 3);
    if (!(p >= 0.0 && v >= 0.0)) return reach;  // also a NaN
    position_variance += p;
    velocity_variance += v;
  }
  // The perigee radius h²/(μ(1 + e)) of the conic the two-body flight follows.
  const Eigen::Vector3d h = reach.position.cross(reach.velocity);
  const double r = reach.position.norm();
  if (!(mu > 0.0) || !(r > 0.0)) return reach;
  // The eccentricity vector; its length is the e of the perigee formula. With h²/μ = 7700 km and e
  // = 0.1 the perigee radius is 7000 km. A radial state has h = 0, hence a perigee of 0, and ends
  // up unbounded.
  const Eigen::Vector3d e = reach.velocity.cross(h) / mu - reach.position / r;
  reach.perigee_radius = h.squaredNorm() / (mu * (1.0 + e.norm()));
  reach.position_spread = std::sqrt(position_variance);
  reach.velocity_spread = std::sqrt(velocity_variance);
  reach.bounded = reach.perigee_radius > 0.0 && std::isfinite(reach.perigee_radius) && reach.position.allFinite() &&
                  reach.velocity.allFinite() && std::isfinite(reach.position_spread) &&
                  std::isfinite(reach.velocity_spread);
  return reach;
}

std::optional<FlightBound> flight_bound(const FlightReach& reach, double dt, double mu) {
  if (!reach.bounded || !std::isfinite(dt) || !(mu > 0.0)) return std::nullopt;
  const double tau = std::fabs(dt);
  const double rp = reach.perigee_radius;
  FlightBound bound;
  // The flight never comes nearer the centre than the perigee, so the gravity it feels is at most
  // μ/rp²: the position departs from the straight line by at most half that times τ².
  bound.centre = reach.position + reach.velocity * dt;
  // Grows with τ², so the bound is tight only over short flights. With rp = 7000 km and μ =
  // 398600.4, 60 s gives about 14.6 km but an hour about 52700 km.
  bound.spread = 0.5 * mu / (rp * rp) * tau * tau;
  // The transition matrix of the flight solves δr'' = G δr with ‖G‖ = 2μ/r³ ≤ γ²; by comparison
  // with u'' = γ² u its blocks are bounded by cosh γτ (position from position, velocity from
  // velocity), sinh(γτ)/γ (position from velocity) and γ sinh γτ (velocity from position). With
  // σr, σv the roots of the position and velocity traces, the flown traces are at most
  // (cosh·σr + sinh/γ·σv)² and (γ sinh·σr + cosh·σv)².
  const double gamma = std::sqrt(2.0 * mu / (rp * rp * rp));
  const double x = gamma * tau;
  const double c = std::cosh(x), sh = std::sinh(x);
  const double sr = reach.position_spread, sv = reach.velocity_spread;
  // x is zero when τ is zero, or when γ underflows for a vast perigee. sinh(γτ)/γ tends to τ
  // there, and taking that limit directly avoids 0/0.
  const double position = c * sr + (x > 0.0 ? sh / gamma : tau) * sv;
  const double velocity = gamma * sh * sr + c * sv;
  // The J2 allowance: an acceleration of at most 2K/r⁴ (the largest of its latitude factor is 2,
  // at the pole), added to each axis.
  const double r = std::max(rp, CLOUD_EARTH_RADIUS);
  const double k = mu * CLOUD_J2_FACTOR * CLOUD_EARTH_RADIUS * CLOUD_EARTH_RADIUS;
  const double a = 2.0 * k / (r * r * r * r);
  const double q = a * a;
  // Three axes each add a position and a velocity term to the trace; the cross terms lie off the
  // diagonal and do not count.
  const double allowance = 3.0 * (q * tau * tau * tau * tau / 4.0 + q * tau * tau);
  bound.summary = (position * position + velocity * velocity + allowance) * (1.0 + 1e-6);
  if (!bound.centre.allFinite() || !std::isfinite(bound.spread) || !std::isfinite(bound.summary)) return std::nullopt;
  return bound;
}

// The forms must be complete before the particles are made, and the summaries before the capsule,
// since each step reads the one before. Forms and reaches get one entry per hypothesis, while
// particles and summaries cover only the hypotheses that propagate_cloud keeps.
PreparedCloud prepare_cloud_for_correlation(const HypothesisCloud& cloud, double mu) {
  PreparedCloud prepared;
  prepared.epoch = cloud.epoch;
  prepared.forms.reserve(cloud.hypotheses.size());
  for (const auto& h : cloud.hypotheses) {
    EquinoctialForm form = equinoctial_form(h.state, mu);
    // The equinoctial covariance must exist too, else the form is not used.
    const Eigen::MatrixXd& full = h.covariance.matrix();
    if (form.available && full.rows() >= 6 && full.cols() >= 6) {
      const Matrix6d mapped = form.jacobian_inverse * full.topLeftCorner<6, 6>() * form.jacobian_inverse.transpose();
      if (!mapped.allFinite()) form.available = false;
    } else {
      form.available = false;
    }
    // Pushed even when unavailable, because propagate_cloud looks forms up by hypothesis index.
    prepared.forms.push_back(form);
  }
  // Δt = 0 never fails and never changes a covariance.
  prepared.particles = propagate_cloud(cloud, &prepared.forms, cloud.epoch, mu).value_or(std::vector<Particle>{});
  prepared.summaries.reserve(prepared.particles.size());
  for (const auto& p : prepared.particles) prepared.summaries.push_back(particle_summary(p));
  prepared.reaches.reserve(cloud.hypotheses.size());
  for (const auto& h : cloud.hypotheses) prepared.reaches.push_back(flight_reach(h, mu));
  prepared.capsule = ParticleCapsule::of(prepared.particles, prepared.summaries);
  return prepared;
}

std::expected<CloudFlightCache::Flight, Error> CloudFlightCache::fly(const HypothesisCloud& cloud,
                                                                     const PreparedCloud* prepared,
                                                                     const ModifiedJulianDate& target, double mu) {
  // The key compares the addresses of the cloud and its preparation, not their contents, so
  // changing either in place between calls would return the earlier flight. The preparation
  // belongs to the key because its forms decide how the covariance is carried.
  if (cloud_ != &cloud || prepared_ != prepared || epoch_ != target || mu_ != mu) {
    cloud_ = nullptr;  // a failed flight leaves nothing to reuse
    auto flown = propagate_cloud(cloud, prepared != nullptr ? &prepared->forms : nullptr, target, mu);
    if (!flown) return std::unexpected(flown.error());
    particles_ = std::move(*flown);
    summaries_.clear();
    summaries_.reserve(particles_.size());
    for (const auto& p : particles_) summaries_.push_back(particle_summary(p));
    // The key is written only once particles and summaries are both in place, so a match implies a
    // complete flight.
    cloud_ = &cloud;
    prepared_ = prepared;
    epoch_ = target;
    mu_ = mu;
  }
  return Flight{particles_, summaries_};
}

std::expected<CloudPair, Error> prepare_cloud_pair(const HypothesisCloud& a, const PreparedCloud* prepared_a,
                                                   const HypothesisCloud& b, const PreparedCloud* prepared_b, double mu,
                                                   CloudFlightCache* cache) {
  auto b_after_a = seconds_from_to(a.epoch, b.epoch);
  if (!b_after_a) return std::unexpected(b_after_a.error());
  CloudPair pair;
  // The earlier cloud is flown forward to the later epoch. If b is 300 s after a, the pair meets
  // at b's epoch and a flies 300 s; on a tie b's epoch is taken.
  pair.epoch = *b_after_a >= 0.0 ? b.epoch : a.epoch;
  bool cache_taken = false;
  const auto side =
      [&](const HypothesisCloud& cloud, const PreparedCloud* prepared, std::vector<Particle>& owned,
          std::span<const Particle>& particles,
          std::optional<std::span<const std::optional<double>>>& summaries) -> std::expected<void, Error> {
    if (prepared != nullptr) {
      auto offset = seconds_from_to(cloud.epoch, pair.epoch);
      if (!offset) return std::unexpected(offset.error());
      // A zero offset is the only case in which prepared particles are usable, as they were made
      // at the cloud's own epoch.
      if (*offset == 0.0) {
        particles = prepared->particles;
        summaries = std::span<const std::optional<double>>(prepared->summaries);
        return {};
      }
    }
    // The cache holds one flight, so it serves one side at most (only one side is ever flown
    // when both are prepared).
    if (cache != nullptr) cache->flown += cloud.hypotheses.size();
    // A second flight through the cache would overwrite the particles that the first side's views
    // already point into, so the other side gets a vector of its own.
    if (cache != nullptr && !cache_taken) {
      cache_taken = true;
      auto flight = cache->fly(cloud, prepared, pair.epoch, mu);
      if (!flight) return std::unexpected(flight.error());
      particles = flight->particles;
      summaries = flight->summaries;
      return {};
    }
    auto flown = propagate_cloud(cloud, prepared != nullptr ? &prepared->forms : nullptr, pair.epoch, mu);
    if (!flown) return std::unexpected(flown.error());
    owned = std::move(*flown);
    particles = owned;
    return {};
  };
  if (auto done = side(a, prepared_a, pair.owned_a_, pair.a, pair.summaries_a); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = side(b, prepared_b, pair.owned_b_, pair.b, pair.summaries_b); !done) {
    return std::unexpected(done.error());
  }
  return pair;
}

std::optional<double> particle_summary(const Particle& particle) {
  const Matrix6d s = 0.5 * (particle.covariance + particle.covariance.transpose());
  const double trace = s.trace();
  if (!std::isfinite(trace) || !(trace > 0.0)) return std::nullopt;
  // A positive trace alone does not make the summary a bound: diag(4, −1, 1, 1, 1, 1) has trace 7
  // yet is no covariance. Only when the matrix is positive definite, which the factorisation
  // tests, does the trace cap every eigenvalue.
  Eigen::LLT<Matrix6d> llt(s);
  if (llt.info() != Eigen::Success) return std::nullopt;
  return trace;
}

// The squared distance has no unit: two particles 3 km apart at equal velocity, with a combined
// covariance of 1 km² per position axis and no cross terms, give 9.
std::optional<double> particle_pair_distance(const Particle& a, const Particle& b) {
  if (a.frame != b.frame) return std::nullopt;
  Vector6d delta;
  delta << a.position - b.position, a.velocity - b.velocity;
  const Matrix6d sum = a.covariance + b.covariance;
  const Matrix6d s = 0.5 * (sum + sum.transpose());
  Vector6d x;
  Eigen::LLT<Matrix6d> llt(s);
  if (llt.info() == Eigen::Success) {
    x = llt.solve(delta);
  } else {
    // A sum that is not positive definite can still be solved by LU, but the quadratic form may
    // then come out negative, which the last check turns into no distance.
    Eigen::PartialPivLU<Matrix6d> lu(s);
    const double det = lu.determinant();
    if (det == 0.0 || !std::isfinite(det)) return std::nullopt;
    x = lu.solve(delta);
  }
  const double d2 = delta.dot(x);
  if (!std::isfinite(d2) || d2 < 0.0) return std::nullopt;
  return d2;
}

std::expected<std::optional<ParticlePairList>, Error> best_particle_pairs(
    const HypothesisCloud& a, const HypothesisCloud& b, const PreparedCloud* prepared_a,
    const PreparedCloud* prepared_b, ObservationList observations, std::uint64_t max_pairs, double mu) {
  if (max_pairs == 0 || !observations || observations->empty()) return std::optional<ParticlePairList>{};
  auto pair = prepare_cloud_pair(a, prepared_a, b, prepared_b, mu);
  if (!pair) return std::unexpected(pair.error());
  if (pair->a.empty() || pair->b.empty()) return std::optional<ParticlePairList>{};
  // Compares against the quotient before multiplying, so a huge max_pairs saturates instead of
  // wrapping round to a small count.
  const std::uint64_t m64 = max_pairs > std::numeric_limits<std::uint64_t>::max() / BEST_PAIR_FACTOR
                                ? std::numeric_limits<std::uint64_t>::max()
                                : max_pairs * BEST_PAIR_FACTOR;
  // The buffer never holds more than 2M entries nor more than there are pairs.
  const std::size_t na = pair->a.size(), nb = pair->b.size();
  const std::size_t all = na * nb;
  // With max_pairs = 10 and two clouds of 100 particles, keep is 40 of 10000 pairs. It is at least
  // 1 here, since the empty cases have already returned.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(m64, all));
  const auto scan_row = [&](std::size_t i, std::vector<Entry>& buffer) {
    for (std::size_t j = 0; j < nb; ++j) {
      const auto d2 = particle_pair_distance(pair->a[i], pair->b[j]);
      if (!d2) continue;
      buffer.emplace_back(*d2, i, j);
      // Cutting only once the buffer has doubled spreads the cost of each selection over `keep`
      // new entries. In the example above the buffer fills to 80 and falls back to 40.
      if (buffer.size() >= 2 * keep) cut_back(buffer, keep);
    }
  };
  std::vector<Entry> entries;
  if (all < BEST_PAIR_PARALLEL_THRESHOLD) {
    entries.reserve(std::min<std::size_t>(2 * keep, all));
    for (std::size_t i = 0; i < na; ++i) scan_row(i, entries);
  } else {
    // An entry among the best `keep` overall is also among the best `keep` of its own row, so
    // trimming each row loses nothing. As the indices break ties, the merged result equals that of
    // the serial scan.
    const auto rows = parallel::map(na, [&](std::size_t i) {
      std::vector<Entry> own;
      own.reserve(std::min<std::size_t>(2 * keep, nb));
      scan_row(i, own);
      cut_back(own, keep);
      return own;
    });
    entries.reserve(std::min<std::size_t>(2 * keep, all));
    for (const auto& row : rows) {
      entries.insert(entries.end(), row.begin(), row.end());
      cut_back(entries, keep);
    }
  }
  cut_back(entries, keep);
  if (entries.empty()) return std::optional<ParticlePairList>{};
  // cut_back leaves its survivors unordered, and the list promises ascending distance.
  std::sort(entries.begin(), entries.end());
  // The entries index into the pair's particle views, so the pair travels with them.
  return std::optional<ParticlePairList>(
      ParticlePairList{std::move(entries), std::move(*pair), std::move(observations)});
}

// The indices are positions in the list's particle views, as stored in its entries, not hypothesis
// indices; one out of range gives nothing.
std::optional<double> joint_fit_pair(const ParticlePairList& list, std::size_t index_a, std::size_t index_b) {
  if (index_a >= list.pair.a.size() || index_b >= list.pair.b.size()) return std::nullopt;
  const Particle& a = list.pair.a[index_a];
  const Particle& b = list.pair.b[index_b];
  // The seed takes a's frame alone. That suits pairs from the list's entries, where both frames
  // agree because particle_pair_distance gives nothing across frames.
  const CartesianState seed{list.pair.epoch, cartesian(0.5 * (a.position + b.position)),
                            cartesian(0.5 * (a.velocity + b.velocity)), std::nullopt, a.frame};
  const Satellite satellite = Satellite{}.with_cartesian_state(seed);
  BatchLeastSquares solver = BatchLeastSquares::create(list.observations, satellite);
  solver.max_iterations = JOINT_FIT_ITERATIONS;
  if (!solver.solve()) return std::nullopt;
  // A fit that gives no reason for stopping is refused along with one that hit the iteration cap,
  // so the returned RMS comes from a fit that ended for another stated reason.
  if (!solver.termination_reason || *solver.termination_reason == BLSTerminationReason::IterationLimit) {
    return std::nullopt;
  }
  return solver.weighted_rms;
}

}  // namespace nv
