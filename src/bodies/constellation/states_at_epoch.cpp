// Every member brought to one epoch in one parallel pass. A member that cannot be propagated
// is skipped, never failing the population: one decayed object must not hide thousands of
// good states.
#include <variant>

#include "bodies/constellation/constellation.hpp"
#include "frames/teme_transform.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

// Per member: (id, state) or the failure text; the text names the member itself.
using MemberOutcome = std::variant<std::pair<std::string, CartesianState>, std::string>;

// Runs the callable once per member on the pool, possibly from several threads at a time, so it
// must only read shared data and return its result. Outcome i belongs to reference i, which is
// what gives collect its member-list order.
template <class PerMember>
std::vector<MemberOutcome> walk_members(const Constellation& c, PerMember&& per_member) {
  const auto refs = c.member_refs();
  return parallel::map(refs.size(), [&](std::size_t i) { return per_member(*refs[i].first, *refs[i].second); });
}

// Outcomes are gathered before any is logged, so the skip lines come in member-list order
// from the calling thread. Returns the map and the skipped count.
template <class LogSkip>
std::pair<MemberStates, std::size_t> collect(std::vector<MemberOutcome>&& outcomes, LogSkip&& log_skip) {
  // The outcomes are consumed: ids and states are moved into the map, while failures are only
  // counted and passed to the callback.
  MemberStates states;
  states.reserve(outcomes.size());
  std::size_t skipped = 0;
  for (auto& outcome : outcomes) {
    if (auto* failure = std::get_if<std::string>(&outcome)) {
      ++skipped;
      log_skip(*failure);
    } else {
      auto& [id, state] = std::get<0>(outcome);
      states.emplace(std::move(id), std::move(state));
    }
  }
  return {std::move(states), skipped};
}

// The type returned picks the case: a plain text becomes the failure alternative, a pair the
// success one.
MemberOutcome teme_outcome(const std::string& id, const Satellite& satellite, const ModifiedJulianDate& epoch) {
  auto state = satellite.state_at_epoch(epoch, ReferenceFrame::TEME);
  if (!state) return state.error().to_string();
  return std::pair{id, std::move(*state)};
}

}  // namespace

// The map holds only successes, so a caller recognises a skipped member by its missing key. With 3
// members and 1 failure the map has 2 entries and the closing line reads 2/3 with 1 skipped.
MemberStates Constellation::states_at_epoch(const ModifiedJulianDate& epoch) const {
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Computing states for {} satellites at epoch {}",
             members.size(), epoch);
  auto outcomes = walk_members(
      *this, [&](const std::string& id, const Satellite& satellite) { return teme_outcome(id, satellite, epoch); });
  auto [states, skipped] = collect(std::move(outcomes), [](const std::string& failure) {
    log::write(log::Level::Debug, CONSTELLATION_LOG_TARGET, "Skipped satellite in states-at-epoch: {}", failure);
  });
  // The closing line is raised to a warning when a member was skipped, because the reason for each
  // skip is logged only at debug level.
  if (skipped == 0) {
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "States-at-epoch complete: {}/{} satellites succeeded at {}",
               states.size(), members.size(), epoch);
  } else {
    log::write(log::Level::Warn, CONSTELLATION_LOG_TARGET,
               "States-at-epoch complete: {}/{} satellites succeeded at {}, {} skipped", states.size(), members.size(),
               epoch, skipped);
  }
  return states;
}

// One transform serves all members, as they share the epoch. Failing to build it fails the whole
// call, whereas a member that cannot be propagated or rotated is merely skipped.
std::expected<MemberStates, std::string> Constellation::states_at_epoch_in_frame(const ModifiedJulianDate& epoch,
                                                                                 ReferenceFrame target) const {
  auto transform = frames::TEMEFrameTransform::create(epoch, target);
  if (!transform) return std::unexpected(transform.error().to_string());
  const bool identity = transform->kind() == frames::TemeTransformKind::Identity;
  const std::string_view frame_name = reference_frame_name(target);

  auto outcomes = walk_members(*this, [&](const std::string& id, const Satellite& satellite) -> MemberOutcome {
    MemberOutcome teme = teme_outcome(id, satellite, epoch);
    // For an identity transform the TEME state goes out as it is, so the velocity check below does
    // not apply to it; failure texts pass through unchanged.
    if (identity || std::holds_alternative<std::string>(teme)) return teme;
    const CartesianState& state = std::get<0>(teme).second;
    // The transform works on a position and velocity pair, so this test must come before
    // state_pair().
    if (!state.velocity) return fmt::format("satellite {} TEME state has no velocity for frame {}", id, frame_name);
    const frames::StatePair rotated = transform->apply(state.state_pair());
    // Rebuilt with the target frame, so that the state's label matches its rotated numbers.
    return std::pair{id, CartesianState::from_state_pair(epoch, target, rotated)};
  });
  auto [states, skipped] = collect(std::move(outcomes), [&](const std::string& failure) {
    log::write(log::Level::Debug, CONSTELLATION_LOG_TARGET, "Skipped satellite in states-at-epoch (frame {}): {}",
               frame_name, failure);
  });
  if (skipped == 0) {
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "States-at-epoch (frame {}): {}/{} satellites succeeded",
               frame_name, states.size(), members.size());
  } else {
    log::write(log::Level::Warn, CONSTELLATION_LOG_TARGET,
               "States-at-epoch (frame {}): {}/{} satellites succeeded, {} skipped", frame_name, states.size(),
               members.size(), skipped);
  }
  return states;
}

}  // namespace nv
