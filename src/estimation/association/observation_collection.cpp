/*
 * Forms collections from observations and associates them with satellites. Creation derives a
 * boresight and an angular extent from the lines of sight, and the resulting cone decides which
 * satellites become candidates. The association methods differ in where the states come from and
 * in what order candidates are tried, but all of them score through graded_candidates. The
 * constellation and prepared-states methods pass the scored pairs to build_association_report,
 * while the single-satellite method picks the best pair itself.
 */
#include "estimation/association/observation_collection.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string_view>
#include <tuple>

#include "core/constants.hpp"
#include "data/atomic_file.hpp"
#include "estimation/observation/observer_velocity.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

using constants::DEG_TO_RAD;
// Slack around the members' spread. A member's direction is its light-time-retarded line of
// sight (plus its noise), while the cone is tested with the satellite's geometric position:
// the two differ by up to v/c, 2.5e-5 rad for a low orbit, so a cone of exactly the widest
// member's angle leaves the edge member's own satellite outside. 1e-3 rad (3.4') covers that
// and a few arcminutes of noise while widening a frame's cone by a negligible area.
constexpr double FIELD_OF_VIEW_MARGIN = 1e-3;

// A NaN coordinate differs even from itself, so create, which also checks the first observation
// against its own position, refuses a list whose position holds one.
bool same_position(const CartesianVector& a, const CartesianVector& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Rounding can push the cosine of parallel vectors just past 1, where acos gives NaN, hence the
// clamp. A zero-length vector still gives NaN through 0/0, so callers test the result with
// isfinite.
double angle_between(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::acos(std::clamp(a.dot(b) / (a.norm() * b.norm()), -1.0, 1.0));
}

}  // namespace

std::expected<ObservationCollection, Error> ObservationCollection::create(std::vector<Observation> observations) {
  if (observations.empty()) return std::unexpected(Error::invalid_argument("observations list cannot be empty"));
  const Observation& first = observations.front();
  const ModifiedJulianDate epoch = first.epoch();
  const std::string& sensor_id = first.sensor.id;
  const CartesianVector position = first.topocentric_state.origin_state().position;
  std::vector<Eigen::Vector3d> lines;
  for (const auto& o : observations) {
    if (!(o.epoch() == epoch))
      return std::unexpected(Error::invalid_argument("all observations in a collection must share an epoch"));
    if (o.sensor.id != sensor_id)
      return std::unexpected(Error::invalid_argument("all observations in a collection must share a sensor"));
    if (!same_position(o.topocentric_state.origin_state().position, position))
      return std::unexpected(
          Error::invalid_argument("all observations in a collection must share an observer position"));
    if (auto u = o.topocentric_state.elements().observed_direction()) lines.push_back(u->to_eigen());
  }
  // The x axis stands when no observation has a direction, and also when the directions cancel
  // out, as two opposite ones do, since a zero mean cannot be normalised.
  Eigen::Vector3d direction(1.0, 0.0, 0.0);
  if (!lines.empty()) {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto& u : lines) mean += u;
    mean /= static_cast<double>(lines.size());
    const double squared = mean.squaredNorm();
    if (squared > 0.0 && std::isfinite(std::sqrt(squared))) direction = mean / std::sqrt(squared);
  }
  double widest = 0.0;
  for (const auto& u : lines) {
    const double angle = angle_between(direction, u);
    if (std::isfinite(angle)) widest = std::max(widest, angle);
  }
  // Positional initialisation: the values follow the declaration order of the struct's fields, so
  // reordering those fields means reordering this list.
  ObservationCollection c{
      data::random_uuid_v4(), {}, epoch, position, CartesianVector::from_eigen(direction), 2.0 * widest};
  c.observations = std::move(observations);
  return c;
}

double ObservationCollection::acceptance_half_angle() const {
  // One degree is about 0.01745 rad. A field of view of 0.02 rad gives 0.01 + 0.001 = 0.011, so
  // the degree applies; 0.04 rad gives 0.021, which is kept. fmax returns the other argument when
  // one is NaN, where std::max could pass the NaN on.
  return std::fmax(field_of_view * 0.5 + FIELD_OF_VIEW_MARGIN, DEG_TO_RAD);
}

bool ObservationCollection::in_cone(const CartesianVector& position) const {
  // A position equal to the sensor's own has no direction; its angle is NaN and the test below
  // rejects it.
  const double angle = angle_between(position.to_eigen() - sensor_position.to_eigen(), sensor_direction.to_eigen());
  return std::isfinite(angle) && angle <= acceptance_half_angle();
}

bool ObservationCollection::sees_satellite(const Satellite& satellite) const {
  auto state = satellite.state_at_epoch(epoch, ReferenceFrame::TEME);
  return state && in_cone(state->position);
}

namespace {

constexpr std::string_view COLLECTION_LOG_TARGET = "norvane::estimation::observation_collection";

// The id is borrowed: it points into the caller's string, constellation or states table, which
// must outlive the candidate table.
struct Candidate {
  const std::string* id;
  CartesianState state;
};

// Each observation's graded candidates, in observation order; the first TEME failure wins.
template <class Order>
std::expected<std::vector<ScoredAssociation>, Error> graded_candidates(const ObservationCollection& c,
                                                                       const std::vector<Candidate>& table,
                                                                       Order order) {
  // Observations are scored in parallel, each into its own list, and the lists are joined
  // afterwards in index order, so thread timing does not affect the order of the result.
  auto lists =
      parallel::map(c.observations.size(), [&](std::size_t i) -> std::expected<std::vector<ScoredAssociation>, Error> {
        auto teme = c.observations[i].to_teme();
        if (!teme) return std::unexpected(teme.error());
        // A ground site given by position alone is completed once here rather than per member;
        // any other observer without a velocity leaves its observation an orphan, as the device
        // does, rather than failing the collection's other observations.
        if (!teme->topocentric_state.origin_state().velocity) {
          if (auto moving = with_observer_velocity(*teme)) teme = std::move(*moving);
        }
        std::vector<ScoredAssociation> out;
        if (parallel::stop_requested()) return out;
        for (std::size_t k : order(*teme)) {
          // An error and an empty result are both passed over, so a pair that cannot be scored
          // costs only that pair and not the observation's other candidates.
          auto scored = associate_with_state(*teme, *table[k].id, table[k].state);
          if (scored && *scored) {
            (*scored)->observation_index = i;
            out.push_back(std::move(**scored));
          }
        }
        return out;
      });
  std::vector<ScoredAssociation> all;
  for (auto& list : lists) {
    if (!list) return std::unexpected(list.error());
    for (auto& s : *list) all.push_back(std::move(s));
  }
  return all;
}

}  // namespace

std::expected<std::optional<ObservationAssociation>, Error> ObservationCollection::associate_with_satellite(
    const Satellite& satellite) const {
  auto state = satellite.state_at_epoch(epoch, ReferenceFrame::TEME);
  if (!state) return std::unexpected(Error::from(state.error()));
  if (!in_cone(state->position)) return std::nullopt;
  const std::string id = satellite.id;
  const std::vector<Candidate> table{{&id, *state}};
  auto scored = graded_candidates(*this, table, [](const Observation&) { return std::vector<std::size_t>{0}; });
  if (!scored) return std::unexpected(scored.error());
  const ScoredAssociation* best = nullptr;
  // The strict comparison keeps the earlier of two equal scores; with nothing scored, best stays
  // null and the result is empty.
  for (const auto& s : *scored)
    if (best == nullptr || std::strong_order(s.score, best->score) < 0) best = &s;
  if (best == nullptr) return std::nullopt;
  return best->association;
}

std::expected<CollectionAssociationReport, Error> ObservationCollection::associate_with_constellation(
    const Constellation& constellation) const {
  const auto members = constellation.member_refs();
  log::write(log::Level::Debug, COLLECTION_LOG_TARGET,
             "Associating collection {} with {} observations to {} satellites", id, observations.size(),
             members.size());
  auto states = parallel::map(
      members.size(), [&](std::size_t i) { return members[i].second->state_at_epoch(epoch, ReferenceFrame::TEME); });
  std::vector<Candidate> table;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // A member that fails to propagate is left out and the rest are still associated, unlike the
    // epoch groups, where one missing state fails every collection of the group.
    if (!states[i]) {
      log::write(log::Level::Debug, COLLECTION_LOG_TARGET, "Skipping satellite {} during visibility filtering: {}",
                 *members[i].first, states[i].error().to_string());
      continue;
    }
    if (in_cone(states[i]->position)) table.push_back({members[i].first, std::move(*states[i])});
  }
  // Puts the satellite the observation names first and keeps table order for the rest: with
  // candidates A, B, C and C named, the order is 2, 0, 1. A named satellite outside the cone is
  // not in the table, which then keeps its plain order.
  auto scored = graded_candidates(*this, table, [&](const Observation& o) {
    std::vector<std::size_t> order;
    std::optional<std::size_t> observed;
    if (o.observed_satellite_id)
      for (std::size_t k = 0; k < table.size(); ++k)
        if (*table[k].id == *o.observed_satellite_id) {
          observed = k;
          break;
        }
    if (observed) order.push_back(*observed);
    for (std::size_t k = 0; k < table.size(); ++k)
      if (!o.observed_satellite_id || *table[k].id != *o.observed_satellite_id) order.push_back(k);
    return order;
  });
  if (!scored) return std::unexpected(scored.error());
  return build_association_report(observations, *scored);
}

std::expected<CollectionAssociationReport, Error> ObservationCollection::associate_with_states(
    const AssociationStates& states) const {
  log::write(log::Level::Debug, COLLECTION_LOG_TARGET,
             "Associating cached collection {} with {} observations to {} states", id, observations.size(),
             states.size());
  // The states are copied, not moved, because other collections of the same epoch read the same
  // table.
  std::vector<Candidate> table;
  for (const auto& [satellite_id, state] : states)
    if (in_cone(state.position)) table.push_back({&satellite_id, state});
  std::vector<std::size_t> every(table.size());
  for (std::size_t k = 0; k < every.size(); ++k) every[k] = k;
  // The explicit reference return type hands every observation the one index list instead of a
  // copy of it.
  auto scored =
      graded_candidates(*this, table, [&](const Observation&) -> const std::vector<std::size_t>& { return every; });
  if (!scored) return std::unexpected(scored.error());
  return build_association_report(observations, *scored);
}

std::vector<ObservationCollection> group_observations_into_collections(std::vector<Observation> observations) {
  using Key = std::tuple<std::int64_t, std::int64_t, int, std::string>;
  std::map<Key, std::vector<Observation>> groups;
  for (auto& o : observations) {
    const auto& e = o.epoch();
    // The key copies the epoch fields and the sensor id, so it must be built before the
    // observation is moved from.
    Key key{e.days(), e.nanoseconds(), static_cast<int>(e.time_system()), o.sensor.id};
    groups[std::move(key)].push_back(std::move(o));
  }
  std::vector<ObservationCollection> out;
  // Members of a group already share epoch and sensor, so what create can still refuse is the
  // observer position. One differing position drops the whole group, not just that observation.
  for (auto& [key, members] : groups)
    if (auto c = ObservationCollection::create(std::move(members))) out.push_back(std::move(*c));
  return out;
}

}  // namespace nv
