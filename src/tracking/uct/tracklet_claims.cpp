#include "tracking/uct/tracklet_claims.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <Eigen/Dense>
#include <fmt/format.h>

#include "core/constants.hpp"
#include "estimation/iod/iod_common.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "tracking/uct/expansion.hpp"

namespace nv {

namespace {

// Candidates of this many tracklets are judged (a mixture needs two; one fit per tracklet and
// claimant bounds the work).
constexpr std::size_t CLAIM_LEAST_TRACKLETS = 2;
constexpr std::size_t CLAIM_MOST_TRACKLETS = 8;
// A claimant meets its own observations, and its re-fit with the tracklet meets them all, within
// this weighted RMS (a right orbit fits to about 1; two objects' tracklets in one fit of a
// well-determined orbit leave tens of noises).
constexpr double CLAIM_RMS = 2.0;
// A claimant's prediction passes this close [rad] to the tracklet's middle detection before its
// re-fit is tried: a well-determined orbit predicts its own object's tracklets hours away within
// a small fraction of it, and most other objects' lie degrees away.
constexpr double CLAIM_SCREEN = 1.0 * constants::DEG_TO_RAD;
// A claim may withdraw a candidate where the claimant's re-fit places the orbit better than the
// candidate does, or where the claimant places it within this [km] with the tracklet and without:
// a fit of two objects' tracklets can state a few kilometres where it lies thousands off, and an
// orbit its own object's many tracklets determine is the better witness than that figure. Any
// claim must place it within the larger of this and the candidate's uncertainty.
constexpr double CLAIM_DETERMINED = 10.0;
// A tracklet this many noises off the fit of the rest of its candidate, which meets them within
// CLAIM_RMS, is another object's, even where no candidate claims it: a force model that parts from
// the motion over a span leaves its own tracklets a few noises off.
constexpr double UNCLAIMED_STRANGER_RMS = 20.0;
// Passes over the candidates while one of them loses a stranger.
constexpr std::size_t CLAIM_PASSES = 3;

double position_sigma(const UCTCandidate& candidate) {
  if (!candidate.satellite.covariance) return std::numeric_limits<double>::infinity();
  auto sigma = candidate.satellite.covariance->position_sigma();
  return sigma && std::isfinite(*sigma) ? *sigma : std::numeric_limits<double>::infinity();
}

double weighted_rms(const UCTCandidate& candidate) { return std::sqrt(std::max(candidate.post_fit_chi_squared, 0.0)); }

// A claimant's re-fit with one tracklet of a suspect.
struct Claim {
  std::size_t suspect = 0, tracklet = 0, claimant = 0;
  double rms = std::numeric_limits<double>::infinity();
  // Whether the claim may withdraw a candidate that meets its observations within the noise.
  bool witness = false;
};

// A tracklet's middle detection as the screen reads it: its epoch, the site and the observed
// direction in TEME.
struct Sighting {
  ModifiedJulianDate epoch;
  Eigen::Vector3d site, direction;
};

std::optional<Sighting> sighting_of(const Observation& observation) {
  auto teme = observation.to_teme();
  if (!teme) return std::nullopt;
  const TopocentricElements& e = teme->topocentric_state.elements();
  if (!e.right_ascension || !e.declination) return std::nullopt;
  return Sighting{teme->epoch(), teme->topocentric_state.origin_state().position.to_eigen(),
                  line_of_sight(*e.right_ascension, *e.declination).to_eigen()};
}

// The angle [rad] between where the satellite stands seen from the site and the observed
// direction; nothing when it cannot be read.
std::optional<double> predicted_miss(Satellite& satellite, const Sighting& sighting) {
  auto state = satellite.state_at_epoch_mut(sighting.epoch, ReferenceFrame::TEME);
  if (!state) return std::nullopt;
  const Eigen::Vector3d seen = state->position.to_eigen() - sighting.site;
  const double angle = std::atan2(seen.cross(sighting.direction).norm(), seen.dot(sighting.direction));
  if (!std::isfinite(angle)) return std::nullopt;
  return angle;
}

// One tracklet of a candidate: the observations of it the candidate holds.
struct HeldTracklet {
  std::string id;
  std::vector<Observation> observations;
  std::optional<Sighting> middle;  // read for suspects only
};

using TrackletOf = std::unordered_map<std::string, const std::string*>;

// One pass over the candidates; whether a candidate lost a stranger is left in `lost_stranger`.
std::vector<RefinementFailure> settle_pass(std::vector<UCTCandidate>& candidates, const TrackletOf& tracklet_of,
                                           const BatchIndex& batch_index, std::uint64_t max_iterations,
                                           bool& lost_stranger) {
  std::vector<RefinementFailure> failures;
  const std::size_t n = candidates.size();
  lost_stranger = false;
  if (n < 3 || parallel::stop_requested()) return failures;
  // Every candidate's tracklets in the order its observations hold them.
  std::vector<std::vector<HeldTracklet>> held(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::map<std::string, std::size_t> index;
    for (const std::string& id : candidates[k].associated_observation_ids) {
      auto owner = tracklet_of.find(id);
      auto observation = batch_index.find(id);
      if (owner == tracklet_of.end() || observation == batch_index.end()) continue;
      auto [it, fresh] = index.try_emplace(*owner->second, held[k].size());
      if (fresh) held[k].push_back({*owner->second, {}});
      held[k][it->second].observations.push_back(*observation->second);
    }
  }
  std::vector<double> sigma(n), rms(n);
  for (std::size_t k = 0; k < n; ++k) {
    sigma[k] = position_sigma(candidates[k]);
    rms[k] = weighted_rms(candidates[k]);
  }
  std::vector<std::size_t> suspects;
  for (std::size_t k = 0; k < n; ++k)
    if (held[k].size() >= CLAIM_LEAST_TRACKLETS && held[k].size() <= CLAIM_MOST_TRACKLETS && sigma[k] > 0.0 &&
        std::isfinite(sigma[k]))
      suspects.push_back(k);
  if (suspects.empty()) return failures;
  parallel::for_each(suspects.size(), [&](std::size_t i) {
    for (HeldTracklet& t : held[suspects[i]])
      if (!t.observations.empty()) t.middle = sighting_of(t.observations[t.observations.size() / 2]);
  });

  // The screen: each possible claimant flies once over the suspects' tracklets and is tried on
  // those it passes near.
  std::vector<Claim> trials;
  {
    auto screened = parallel::map(n, [&](std::size_t d) {
      std::vector<Claim> out;
      if (!(rms[d] <= CLAIM_RMS) || !candidates[d].satellite.cartesian_state || parallel::stop_requested()) return out;
      Satellite flown = candidates[d].satellite.clone();
      std::optional<ModifiedJulianDate> first, last;
      for (std::size_t s : suspects)
        for (const HeldTracklet& t : held[s])
          for (const Observation& o : t.observations) {
            if (!first || o.epoch() < *first) first = o.epoch();
            if (!last || *last < o.epoch()) last = o.epoch();
          }
      if (first && last) prepropagate_window(flown, *first, *last);
      for (std::size_t s : suspects) {
        if (s == d) continue;
        for (std::size_t j = 0; j < held[s].size(); ++j) {
          if (!held[s][j].middle) continue;
          auto miss = predicted_miss(flown, *held[s][j].middle);
          if (miss && *miss <= CLAIM_SCREEN) out.push_back({s, j, d});
        }
      }
      return out;
    });
    for (auto& part : screened) trials.insert(trials.end(), part.begin(), part.end());
  }
  if (parallel::stop_requested()) return failures;
  parallel::for_each(trials.size(), [&](std::size_t i) {
    if (parallel::stop_requested()) return;
    Claim& claim = trials[i];
    auto refit =
        refit_candidate(candidates[claim.claimant], held[claim.suspect][claim.tracklet].observations, batch_index);
    if (!refit) return;
    const double refit_rms = weighted_rms(*refit), refit_sigma = position_sigma(*refit);
    if (!(refit_rms <= CLAIM_RMS) || !(refit_sigma <= std::max(sigma[claim.suspect], CLAIM_DETERMINED))) return;
    claim.rms = refit_rms;
    claim.witness = refit_sigma < sigma[claim.suspect] ||
                    (sigma[claim.claimant] <= CLAIM_DETERMINED && refit_sigma <= CLAIM_DETERMINED);
    log::write(log::Level::Debug, UCT_LOG_TARGET,
               "Tracklet {} of a candidate of {} observations (weighted RMS {:.2f}, position uncertainty {:.1f} km) "
               "with a candidate of {} (weighted RMS {:.2f}, {:.1f} km): weighted RMS {:.2f}, {:.1f} km",
               held[claim.suspect][claim.tracklet].id, candidates[claim.suspect].associated_observation_ids.size(),
               rms[claim.suspect], sigma[claim.suspect], candidates[claim.claimant].associated_observation_ids.size(),
               rms[claim.claimant], sigma[claim.claimant], refit_rms, refit_sigma);
  });
  if (parallel::stop_requested()) return failures;

  // The best claim on each suspect's tracklets, and the best by a witness.
  std::map<std::pair<std::size_t, std::size_t>, const Claim*> best, best_witness;
  for (const Claim& claim : trials) {
    if (!std::isfinite(claim.rms)) continue;
    for (auto* table : {&best, &best_witness}) {
      if (table == &best_witness && !claim.witness) continue;
      auto [it, fresh] = table->try_emplace({claim.suspect, claim.tracklet}, &claim);
      if (!fresh && claim.rms < it->second->rms) it->second = &claim;
    }
  }
  std::vector<char> withdrawn(n, 0);
  std::map<std::size_t, std::vector<const Claim*>> gains;      // claimant → the tracklets it is given
  std::vector<const Claim*> strangers;                         // claimed tracklets of fits above the noise
  std::vector<std::pair<std::size_t, std::size_t>> unclaimed;  // tracklets of fits above the noise no one claims
  for (std::size_t s : suspects) {
    std::vector<const Claim*> claims, any;
    for (std::size_t j = 0; j < held[s].size(); ++j) {
      if (auto it = best_witness.find({s, j}); it != best_witness.end()) claims.push_back(it->second);
      if (auto it = best.find({s, j}); it != best.end()) any.push_back(it->second);
    }
    const bool one_claimant = std::all_of(claims.begin(), claims.end(),
                                          [&](const Claim* c) { return c->claimant == claims.front()->claimant; });
    // Of two tracklets, one taken in by a better-determined candidate and the other by none: the
    // pair joins that candidate's object to another, and the tracklet left places no orbit by
    // itself. The other's object may have no candidate of its own to claim it, so one witness is
    // enough where the pair's own fit leaves its position uncertain by more than CLAIM_DETERMINED
    // (two short tracklets of two objects are met by an orbit uncertain by a hundred kilometres or
    // more; two long ones that place it within that are evidence of their own).
    const bool half_claimed = held[s].size() == 2 && claims.size() == 1 && sigma[s] > CLAIM_DETERMINED;
    if (!half_claimed && (claims.size() != held[s].size() || one_claimant)) {
      if (held[s].size() >= 3 && rms[s] > CLAIM_RMS) strangers.insert(strangers.end(), any.begin(), any.end());
      if (held[s].size() >= 3 && rms[s] > CLAIM_RMS && any.empty())
        for (std::size_t j = 0; j < held[s].size(); ++j) unclaimed.emplace_back(s, j);
      continue;
    }
    withdrawn[s] = 1;
    std::string message =
        half_claimed ? fmt::format(
                           "its tracklet {} is met within the noise by a better-determined candidate, and its other "
                           "tracklet, which none takes in, places no orbit by itself",
                           held[s][claims.front()->tracklet].id)
                     : fmt::format(
                           "each of its {} tracklets is met within the noise by a better-determined candidate, and not "
                           "all by the same",
                           held[s].size());
    log::write(log::Level::Info, UCT_LOG_TARGET,
               "A candidate of {} observations (position uncertainty {:.1f} km) is withdrawn: {}",
               candidates[s].associated_observation_ids.size(), sigma[s], message);
    failures.push_back(RefinementFailure{std::string(REFINEMENT_TRACKLETS_CLAIMED), std::move(message)});
    for (const Claim* c : claims) gains[c->claimant].push_back(c);
  }
  // A fit of three tracklets or more above the noise where a claimed one of them, left out, leaves
  // the others met within it: that tracklet is the stranger. The fit without it is the candidate
  // (withdrawn as undetermined where it leaves the position uncertain), the claimant takes it.
  auto without = parallel::map(strangers.size(), [&](std::size_t i) -> std::optional<UCTCandidate> {
    const Claim& claim = *strangers[i];
    if (parallel::stop_requested()) return std::nullopt;
    UCTCandidate rest = candidates[claim.suspect].clone();
    std::vector<std::string> kept;
    for (const std::string& id : rest.associated_observation_ids) {
      auto owner = tracklet_of.find(id);
      if (owner == tracklet_of.end() || *owner->second != held[claim.suspect][claim.tracklet].id) kept.push_back(id);
    }
    rest.associated_observation_ids = std::move(kept);
    auto refit = refit_candidate(rest, {}, batch_index, max_iterations);
    if (!refit || !(weighted_rms(*refit) <= CLAIM_RMS)) return std::nullopt;
    return refit;
  });
  std::map<std::size_t, std::size_t> stranger_of;  // suspect → its best stranger
  for (std::size_t i = 0; i < strangers.size(); ++i) {
    if (!without[i]) continue;
    auto [it, fresh] = stranger_of.try_emplace(strangers[i]->suspect, i);
    if (!fresh && weighted_rms(*without[i]) < weighted_rms(*without[it->second])) it->second = i;
  }
  // A candidate that gives up a stranger tracklet becomes the fit of the rest, or is withdrawn as
  // undetermined where that fit leaves its position uncertain.
  const auto give_up_stranger = [&](std::size_t s, UCTCandidate& rest, double rest_sigma) {
    if (rest_sigma > UNDETERMINED_POSITION_SIGMA) {
      withdrawn[s] = 1;
      failures.push_back(
          RefinementFailure{std::string(REFINEMENT_UNDETERMINED),
                            fmt::format("the fit of {} observations leaves its position uncertain by {:.0f} km",
                                        rest.associated_observation_ids.size(), rest_sigma)});
    } else {
      candidates[s] = std::move(rest);
      lost_stranger = true;
    }
  };
  for (const auto& [s, i] : stranger_of) {
    const Claim* claim = strangers[i];
    UCTCandidate& rest = *without[i];
    const double rest_sigma = position_sigma(rest);
    log::write(log::Level::Info, UCT_LOG_TARGET,
               "A candidate of {} observations meets them at weighted RMS {:.2f}; without tracklet {}, which another "
               "candidate takes in at {:.2f}, at {:.2f} (position uncertainty {:.1f} km)",
               candidates[s].associated_observation_ids.size(), rms[s], held[s][claim->tracklet].id, claim->rms,
               weighted_rms(rest), rest_sigma);
    gains[claim->claimant].push_back(claim);
    give_up_stranger(s, rest, rest_sigma);
  }
  // A fit above the noise of three tracklets or more that no other candidate claims any of (the
  // objects it joins may have no candidate elsewhere, as when two objects' tracklets were swapped
  // between two spans): where its re-fit without one tracklet meets the rest within the noise and
  // misses that tracklet by UNCLAIMED_STRANGER_RMS, the tracklet is a stranger and is left for
  // expansion; the re-fit is the candidate (withdrawn as undetermined where it leaves the position
  // uncertain). Where the re-fits without other tracklets meet theirs within the noise as well,
  // nothing tells which tracklet is the stranger (two tracklets of any two objects fit some orbit),
  // and the candidate is left as it is.
  struct UnclaimedStranger {
    UCTCandidate rest;
    double rms = 0.0;
    bool stranger = false;
  };
  auto unclaimed_rest = parallel::map(unclaimed.size(), [&](std::size_t i) -> std::optional<UnclaimedStranger> {
    const auto [s, j] = unclaimed[i];
    if (parallel::stop_requested()) return std::nullopt;
    UCTCandidate rest = candidates[s].clone();
    std::vector<std::string> kept;
    for (const std::string& id : rest.associated_observation_ids) {
      auto owner = tracklet_of.find(id);
      if (owner == tracklet_of.end() || *owner->second != held[s][j].id) kept.push_back(id);
    }
    rest.associated_observation_ids = std::move(kept);
    auto refit = refit_candidate(rest, {}, batch_index, max_iterations);
    if (!refit || !(weighted_rms(*refit) <= CLAIM_RMS)) return std::nullopt;
    Satellite about = refit->satellite.clone();
    about.covariance = std::nullopt;
    const auto miss = weighted_rms_about_orbit(held[s][j].observations, about);
    const double refit_rms = weighted_rms(*refit);
    return UnclaimedStranger{std::move(*refit), refit_rms, miss && *miss >= UNCLAIMED_STRANGER_RMS};
  });
  std::map<std::size_t, std::vector<std::size_t>> rests_of;  // suspect → its re-fits within the noise
  for (std::size_t i = 0; i < unclaimed.size(); ++i)
    if (unclaimed_rest[i]) rests_of[unclaimed[i].first].push_back(i);
  for (const auto& [s, rests] : rests_of) {
    if (rests.size() != 1 || !unclaimed_rest[rests.front()]->stranger) continue;
    const std::size_t i = rests.front();
    UCTCandidate& rest = unclaimed_rest[i]->rest;
    const double rest_sigma = position_sigma(rest);
    log::write(log::Level::Info, UCT_LOG_TARGET,
               "A candidate of {} observations meets them at weighted RMS {:.2f}; without tracklet {}, which no "
               "candidate claims, at {:.2f} (position uncertainty {:.1f} km)",
               candidates[s].associated_observation_ids.size(), rms[s], held[s][unclaimed[i].second].id,
               unclaimed_rest[i]->rms, rest_sigma);
    give_up_stranger(s, rest, rest_sigma);
  }
  // A fit above the noise of which a tracklet is claimed, where no fit of the rest converges from
  // it: the candidate holds another object's tracklet, and what is left of it cannot be told
  // (a fit of two objects' tracklets lies thousands of kilometres from either, too far for the
  // rest's fit to come in from). It is withdrawn, and the best-met claimed tracklet goes over.
  std::map<std::size_t, const Claim*> unfitted;
  for (const Claim* claim : strangers) {
    if (stranger_of.contains(claim->suspect)) continue;
    auto [it, fresh] = unfitted.try_emplace(claim->suspect, claim);
    if (!fresh && claim->rms < it->second->rms) it->second = claim;
  }
  for (const auto& [s, claim] : unfitted) {
    withdrawn[s] = 1;
    lost_stranger = true;
    std::string message = fmt::format(
        "another candidate takes its tracklet {} in at weighted RMS {:.2f} where it meets its {} "
        "observations at {:.2f}, and no fit of the rest converges",
        held[s][claim->tracklet].id, claim->rms, candidates[s].associated_observation_ids.size(), rms[s]);
    log::write(log::Level::Info, UCT_LOG_TARGET, "A candidate is withdrawn: {}", message);
    failures.push_back(RefinementFailure{std::string(REFINEMENT_FIT_FAILED), std::move(message)});
    gains[claim->claimant].push_back(claim);
  }
  if (gains.empty() && std::none_of(withdrawn.begin(), withdrawn.end(), [](char w) { return w != 0; })) return failures;

  // Each claimant takes what it is given where its re-fit with all of it still meets the noise;
  // else the tracklets one by one, best first, while it does. A withdrawn claimant takes nothing.
  std::vector<std::pair<std::size_t, std::vector<const Claim*>>> work(gains.begin(), gains.end());
  auto settled = parallel::map(work.size(), [&](std::size_t w) -> std::optional<UCTCandidate> {
    auto& [claimant, given] = work[w];
    if (withdrawn[claimant] || parallel::stop_requested()) return std::nullopt;
    std::sort(given.begin(), given.end(), [](const Claim* a, const Claim* b) { return a->rms < b->rms; });
    const auto taken = [&](const UCTCandidate& from, std::span<const Claim* const> claims) {
      std::vector<Observation> added;
      for (const Claim* c : claims)
        for (const Observation& o : held[c->suspect][c->tracklet].observations) added.push_back(o);
      auto refit = refit_candidate(from, std::move(added), batch_index);
      if (refit && !(weighted_rms(*refit) <= CLAIM_RMS)) refit.reset();
      return refit;
    };
    if (auto all = taken(candidates[claimant], given)) return all;
    std::optional<UCTCandidate> current;
    for (const Claim* c : given) {
      const Claim* one[] = {c};
      if (auto more = taken(current ? *current : candidates[claimant], one)) current = std::move(more);
    }
    return current;
  });
  for (std::size_t w = 0; w < work.size(); ++w)
    if (settled[w]) candidates[work[w].first] = std::move(*settled[w]);
  std::vector<UCTCandidate> kept;
  kept.reserve(n - failures.size());
  for (std::size_t k = 0; k < n; ++k)
    if (!withdrawn[k]) kept.push_back(std::move(candidates[k]));
  candidates = std::move(kept);
  return failures;
}

}  // namespace

std::vector<RefinementFailure> settle_claimed_tracklets(std::vector<UCTCandidate>& candidates,
                                                        const TrackletObservationMap& observations,
                                                        const BatchIndex& batch_index, std::uint64_t max_iterations) {
  // Which tracklet each observation came from.
  TrackletOf tracklet_of;
  for (const auto& [id, list] : observations)
    for (const Observation& o : *list) tracklet_of.emplace(o.id, &id);
  // After a candidate lost a stranger the candidates are judged again: of a fit of three
  // tracklets, two of one object and one of another, the one left out may be its own object's,
  // and the two left are then a mixture whose tracklets others claim; and the fit left may now
  // claim its object's tracklets elsewhere.
  std::vector<RefinementFailure> failures;
  for (std::size_t pass = 0; pass < CLAIM_PASSES; ++pass) {
    bool lost_stranger = false;
    auto more = settle_pass(candidates, tracklet_of, batch_index, max_iterations, lost_stranger);
    for (RefinementFailure& failure : more) failures.push_back(std::move(failure));
    if (!lost_stranger || parallel::stop_requested()) break;
  }
  return failures;
}

}  // namespace nv
