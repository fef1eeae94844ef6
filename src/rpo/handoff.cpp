#include "rpo/handoff.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/reference_frame.hpp"

namespace nv {

std::expected<Handoff, TargetingError> Handoff::create(const CartesianState& target_state,
                                                       const CartesianState& chaser_state) {
  // A target at the origin (or with a NaN position) has no RIC axes at all; it is reported as the
  // degenerate state it is before the differencing, which would only say it could not rotate.
  const double r2 = target_state.position.dot(target_state.position);
  if (!(r2 > 0.0)) return std::unexpected(TargetingError::MissingVelocity{});
  // The differencing error's own wording is dropped: the caller learns which state was unusable.
  auto relative = chaser_state.relative_to(target_state, RelativeFrame::Rotating);
  if (!relative)
    return std::unexpected(
        TargetingError::NotRelativeState{std::string(reference_frame_name(chaser_state.reference_frame))});
  const double ratio = relative->position.magnitude() / std::sqrt(r2);
  return Handoff{std::move(*relative), target_state.epoch, ratio};
}

bool operator==(const Handoff& a, const Handoff& b) {
  const CartesianState& x = a.relative_state;
  const CartesianState& y = b.relative_state;
  return x.epoch == y.epoch && x.position == y.position && x.velocity == y.velocity &&
         x.acceleration == y.acceleration && x.reference_frame == y.reference_frame && a.epoch == b.epoch &&
         a.separation_ratio == b.separation_ratio;
}

std::string Handoff::repr() const {
  return fmt::format("Handoff(separation_ratio={})", format_display(separation_ratio));
}

}  // namespace nv
