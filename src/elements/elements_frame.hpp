// The frame orbital elements are taken in. Elements describe inertial motion: a state in an
// Earth-fixed frame (ITRF, PEF) has a velocity that sees the Earth turning, so its elements are
// those of its TEME state, and elements asked for in an Earth-fixed frame are TEME elements
// turned into it. A RIC state is relative to another orbit and has no elements.
#pragma once

#include <expected>
#include <optional>

#include "core/error.hpp"
#include "core/reference_frame.hpp"
#include "elements/cartesian_state.hpp"

namespace nv {

// Why a frame cannot carry orbital elements (RIC), else nothing.
std::optional<Error> elements_frame_refusal(ReferenceFrame frame);

// Whether elements in `frame` are taken in TEME and turned into it (ITRF, PEF).
constexpr bool elements_via_teme(ReferenceFrame frame) {
  return frame == ReferenceFrame::ITRF || frame == ReferenceFrame::PEF;
}

// The state whose motion orbital elements describe: `state` itself in an inertial frame, its
// TEME form in an Earth-fixed one; refused in RIC.
std::expected<CartesianState, Error> elements_frame_state(const CartesianState& state);

}  // namespace nv
