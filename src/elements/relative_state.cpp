/*
 * Evaluates both arcs at one epoch and expresses the chaser's state relative to the chief's in
 * rotating axes, turning every failure into an empty result.
 */
#include "elements/relative_state.hpp"

namespace nv {

std::optional<CartesianState> relative_state_between_ephemerides(
    const Ephemeris& chief, const Ephemeris& chaser,
    const std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>>& window, const ModifiedJulianDate& epoch) {
  // Both window ends are inclusive: an epoch equal to either one passes.
  if (!window || epoch < window->first || window->second < epoch) return std::nullopt;
  const std::optional<CartesianState> origin = chief.state_at_epoch(epoch);
  const std::optional<CartesianState> state = chaser.state_at_epoch(epoch);
  if (!origin || !state) return std::nullopt;
  auto relative = state->relative_to(*origin, RelativeFrame::Rotating);
  if (!relative) return std::nullopt;
  return std::move(*relative);
}

}  // namespace nv
