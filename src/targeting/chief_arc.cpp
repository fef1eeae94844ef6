/*
 * Flies a copy of the chief once through a sorted list of epochs and keeps three vectors that
 * share one index: the epoch, its TEME state and its RIC rotation. build fills them, find turns an
 * epoch into the index, and state_at and to_inertial read through it.
 */
#include "targeting/chief_arc.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "frames/ric.hpp"
#include "parallel/cancel.hpp"

namespace nv {

std::expected<ChiefArc, TargetingError> ChiefArc::build(const Satellite& chief,
                                                        std::vector<ModifiedJulianDate> epochs) {
  // std::unique drops only neighbouring equals and find's binary search needs this order, so the
  // sort comes first.
  std::sort(epochs.begin(), epochs.end());
  epochs.erase(std::unique(epochs.begin(), epochs.end()), epochs.end());
  Satellite clone = chief.clone();
  ChiefArc arc;
  arc.states_.reserve(epochs.size());
  arc.triads_.reserve(epochs.size());
  for (const auto& epoch : epochs) {
    if (parallel::stop_requested())
      return std::unexpected(TargetingError::ChiefPropagationFailed{"stopped on request"});
    // The mutable query keeps the clone's checkpoint, so each leg starts where the last ended.
    auto state = clone.state_at_epoch_mut(epoch, ReferenceFrame::TEME);
    if (!state) return std::unexpected(TargetingError::ChiefPropagationFailed{state.error().to_string()});
    auto triad = frames::ric_rotation_from_inertial(state->position, state->velocity);
    // Both vectors grow only after this check, so they stay equal in length.
    if (!state->velocity || !triad) return std::unexpected(TargetingError::MissingVelocity{});
    arc.states_.push_back(std::move(*state));
    arc.triads_.push_back(*triad);
  }
  arc.propagation_count_ = epochs.size();
  arc.epochs_ = std::move(epochs);
  return arc;
}

std::optional<std::size_t> ChiefArc::find(const ModifiedJulianDate& epoch) const {
  // lower_bound gives the first epoch not before the query, so with 1 and 3 held, a query for 2
  // lands on 3 and the equality test rejects it.
  const auto it = std::lower_bound(epochs_.begin(), epochs_.end(), epoch);
  if (it == epochs_.end() || !(*it == epoch)) return std::nullopt;
  return static_cast<std::size_t>(it - epochs_.begin());
}

std::optional<CartesianState> ChiefArc::state_at(const ModifiedJulianDate& epoch) const {
  const auto i = find(epoch);
  if (!i) return std::nullopt;
  return states_[*i];
}

std::optional<CartesianVector> ChiefArc::to_inertial(const ModifiedJulianDate& epoch,
                                                     const CartesianVector& ric) const {
  const auto i = find(epoch);
  if (!i) return std::nullopt;
  // The triad's rows are the RIC axes, so it maps inertial to RIC; its transpose is the inverse.
  return CartesianVector::from_eigen(triads_[*i].transpose() * ric.to_eigen());
}

std::string ChiefArc::repr() const {
  return fmt::format("ChiefArc(epochs={}, propagation_count={})", epochs_.size(), propagation_count_);
}

}  // namespace nv
