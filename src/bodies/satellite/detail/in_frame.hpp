// A produced state brought to the frame the caller asked for; a failed conversion is a
// propagation error carrying the conversion's text.
#pragma once

#include <expected>

#include "elements/cartesian_state.hpp"
#include "propagation/propagation_error.hpp"

namespace nv::detail {

inline std::expected<CartesianState, PropagationError> in_frame(CartesianState state, ReferenceFrame frame,
                                                                PerformancePriority priority) {
  if (state.reference_frame == frame) return state;
  auto converted = state.to_reference_frame(frame, priority);
  if (!converted)
    return std::unexpected(PropagationError{PropagationErrorKind::StateConversion, converted.error().message()});
  return std::move(*converted);
}

}  // namespace nv::detail
