// Converting lists of states to TEME, as the OEM import does per segment, serially or on the
// pool. The single-state entry point is CartesianState::to_reference_frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"

namespace nv {

// Mode bytes of a segment: 0 the states are already TEME; 1 look up the finals 1980 record of
// each state's epoch before converting it; anything else convert directly. Conversions use
// PerformancePriority::Precision.
inline constexpr std::uint8_t OEM_STATES_ALREADY_TEME = 0;
inline constexpr std::uint8_t OEM_STATES_CHECK_FINALS_1980 = 1;

// Segments longer than this are converted on the pool.
inline constexpr std::size_t PARALLEL_STATE_CONVERSION_MIN = 512;

// One state of a segment converted to TEME with the segment's mode.
std::expected<CartesianState, Error> convert_state_to_teme(const CartesianState& state, std::uint8_t mode);

// Iterator step over `states` from `cursor`: the next converted state, or nothing at the end or
// on the first failure, whose text goes to `error` (the list then ends).
std::optional<CartesianState> convert_states_to_frame_next(std::span<const CartesianState> states, std::size_t& cursor,
                                                           std::uint8_t mode, std::optional<Error>& error);

// Converts states[begin, end) in order. `first_failure` holds the smallest index known to have
// failed; the run stops before any state past it, so every state before the first failure is
// converted. Returns the run's states, or the index and text of its first failure.
struct StateConversionFailure {
  std::size_t index;
  Error error;
};
std::expected<std::vector<CartesianState>, StateConversionFailure> convert_states_to_frame_chunk(
    std::span<const CartesianState> states, std::size_t begin, std::size_t end, std::uint8_t mode,
    std::atomic<std::size_t>& first_failure);

// The whole segment: serially up to PARALLEL_STATE_CONVERSION_MIN states, otherwise in runs on
// the pool. Either way the result is the input order and the error that of the first failing
// state, so the outcome does not depend on the pool size.
std::expected<std::vector<CartesianState>, Error> convert_states_to_teme(std::span<const CartesianState> states,
                                                                         std::uint8_t mode);

}  // namespace nv
