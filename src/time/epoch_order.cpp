/*
 * Accepts a list of epochs only when it is non-empty and strictly increasing, so two equal
 * neighbours fail and a single epoch passes.
 */
#include "time/epoch_order.hpp"

namespace nv {

std::expected<void, std::string> check_epochs_strictly_increasing(std::span<const ModifiedJulianDate> epochs) {
  if (epochs.empty()) return std::unexpected(std::string("get_states_at_epochs requires at least one epoch"));
  for (std::size_t i = 1; i < epochs.size(); ++i) {
    if (!(epochs[i - 1] < epochs[i]))
      return std::unexpected(std::string("get_states_at_epochs requires strictly increasing epochs"));
  }
  return {};
}

}  // namespace nv
