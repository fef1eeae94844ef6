/*
 * Turns the flat array of rows read back from the device into one ephemeris or one error per
 * satellite. The three decoders differ in how many rows a satellite has and how output epochs are
 * obtained from them, but share the path around that: decode_chunk runs a task per satellite and
 * lets a stored error win, read_gpu_output_state checks and stamps a row, and ephemeris_of
 * converts the finished states. Reading and interpolation stay in TEME, and the target frame is
 * applied last. A single unusable row that a decoder reads fails that satellite alone.
 */
#include "bodies/batch_integrator/gpu_output_assembly.hpp"

#include <cmath>

#include <fmt/format.h>

#include "math/hermite.hpp"
#include "parallel/pool.hpp"
#include "propagation/integrator/epoch_math.hpp"
#include "propagation/integrator/single_step.hpp"

namespace nv::bodies {

namespace {

// Two rows closer than this in time are one row: the interpolant would divide by nothing.
constexpr double COINCIDENT_ROWS_S = 2.220446049250313e-16;

PropagationError conversion_error(std::string message) {
  return {PropagationErrorKind::StateConversion, std::move(message)};
}

// The output states in the target frame, as an ephemeris of the entry's id.
std::expected<Ephemeris, PropagationError> ephemeris_of(const GpuChunkDecode& chunk, std::size_t s,
                                                        std::vector<CartesianState> states) {
  // Rows are already TEME, so that target needs no conversion. One state that cannot be converted
  // fails the satellite, so no ephemeris mixes frames.
  if (chunk.target != ReferenceFrame::TEME) {
    for (CartesianState& state : states) {
      auto converted = state.to_reference_frame(chunk.target, chunk.priority);
      if (!converted) return std::unexpected(conversion_error(converted.error().message()));
      state = std::move(*converted);
    }
  }
  auto ephemeris = Ephemeris::from_states_placeholder_norad(chunk.entries[s].satellite_id, std::move(states));
  if (!ephemeris) return std::unexpected(PropagationError{PropagationErrorKind::InsufficientData, ""});
  return std::move(*ephemeris);
}

// One task per satellite of the chunk; a satellite with a stored error keeps it.
template <class Decode>
std::vector<SatelliteEphemerisResult> decode_chunk(const GpuChunkDecode& chunk, Decode&& decode) {
  return parallel::map(chunk.entries.size(), [&](std::size_t s) {
    // The error here is only a placeholder, since the outcome has no value yet; both paths below
    // overwrite it.
    SatelliteEphemerisResult result{chunk.entries[s].satellite_id, std::unexpected(PropagationError{})};
    // Error slots cover the whole roster while s counts within the chunk: with first_index 200,
    // satellite 3 reads slot 203. A slot past the end of errors counts as no error.
    const std::size_t index = chunk.first_index + s;
    if (index < chunk.errors.size() && chunk.errors[index]) {
      result.outcome = std::unexpected(clone_satellite_gpu_error(*chunk.errors[index]));
      return result;
    }
    result.outcome = decode(s);
    return result;
  });
}

}  // namespace

std::expected<CartesianState, PropagationError> read_gpu_output_state(std::span<const double> values, std::size_t s,
                                                                      std::size_t samples_per_sat, std::size_t j,
                                                                      const ModifiedJulianDate& epoch) {
  // With 10 rows per satellite, row 4 of satellite 1 is row 14 and starts at value 84. The product
  // may wrap for a huge s, but unsigned wrapping is defined and the result is used only after the
  // next check.
  const std::size_t row = s * samples_per_sat + j;
  // Checked in rows first, so a huge index cannot wrap the element offset back into range.
  if (samples_per_sat != 0 && s > values.size() / samples_per_sat)
    return std::unexpected(PropagationError{PropagationErrorKind::Generic, "GPU output row out of range"});
  // The division drops an incomplete trailing row, so six values are present for any row that
  // passes.
  if (row >= values.size() / 6)
    return std::unexpected(
        PropagationError{PropagationErrorKind::Generic,
                         fmt::format("GPU output row {} lies past the {} rows read back", row, values.size() / 6)});
  const double* v = values.data() + row * 6;
  // The kernel flies every satellite the whole window: what it read back past a decay (which the
  // kernel writes as a zero row) or a blow-up is no state.
  const Eigen::Vector3d r(v[0], v[1], v[2]), w(v[3], v[4], v[5]);
  if (auto unusable = flight_state_error(epoch, r, w)) return std::unexpected(std::move(*unusable));
  CartesianState state;
  state.epoch = epoch;
  state.position = CartesianVector{v[0], v[1], v[2]};
  state.velocity = CartesianVector{v[3], v[4], v[5]};
  state.reference_frame = ReferenceFrame::TEME;
  return state;
}

std::optional<CartesianState> interpolate_gpu_output_state(std::span<const double> values, std::size_t s,
                                                           const Gj8PairsPlan& plan, std::size_t i,
                                                           std::span<const ModifiedJulianDate> grid, std::size_t n_grid,
                                                           const ModifiedJulianDate& output_epoch) {
  if (i >= plan.pairs.size()) return std::nullopt;
  // a and b are positions in plan.samples, not grid nodes. With samples {0, 5, 6, 20}, an epoch
  // between nodes 5 and 6 has the pair (1, 2): rows 1 and 2 of the satellite are read, stamped
  // with grid[5] and grid[6].
  const auto [a, b] = plan.pairs[i];
  const std::size_t m = plan.samples.size();
  if (a >= m || b >= m) return std::nullopt;
  const std::uint32_t node_a = plan.samples[a], node_b = plan.samples[b];
  if (node_a >= n_grid || node_b >= n_grid || node_a >= grid.size() || node_b >= grid.size()) return std::nullopt;
  // The row stride is m, the number of sampled rows, because only those were read back. The row's
  // own error is lost in the empty result, so a caller that wants it must read the row itself.
  auto first = read_gpu_output_state(values, s, m, a, grid[node_a]);
  if (!first) return std::nullopt;
  if (a == b) return std::move(*first);
  auto second = read_gpu_output_state(values, s, m, b, grid[node_b]);
  if (!second) return std::nullopt;
  auto dt = seconds_between(grid[node_b], grid[node_a]);
  if (!dt) return std::nullopt;
  // The magnitude is compared because dt is negative when the grid runs backwards in time.
  if (std::abs(*dt) < COINCIDENT_ROWS_S) return std::move(*first);
  if (!first->velocity || !second->velocity) return std::nullopt;
  auto since = seconds_between(output_epoch, grid[node_a]);
  if (!since) return std::nullopt;
  // u is 0 at the first row and 1 at the second: rows 60 s apart and an epoch 15 s after the first
  // give 0.25. For a backward grid both differences change sign, so the ratio stays positive.
  const double u = *since / *dt;
  // The velocities are slopes per second, so the signed dt goes in along with u to scale them to
  // the interval.
  const math::HermiteState h =
      math::cubic_hermite_state(first->position.to_eigen(), first->velocity->to_eigen(), second->position.to_eigen(),
                                second->velocity->to_eigen(), *dt, u);
  CartesianState state;
  state.epoch = output_epoch;
  state.position = CartesianVector::from_eigen(h.position);
  state.velocity = CartesianVector::from_eigen(h.velocity);
  state.reference_frame = ReferenceFrame::TEME;
  return state;
}

// The listed kinds keep their kind and content. The rest, Generic for example, become
// StateConversion with the original display text, and so will a newly added kind until it is
// listed here.
PropagationError clone_satellite_gpu_error(const PropagationError& stored) {
  switch (stored.kind) {
    case PropagationErrorKind::VelocityRequired:
    case PropagationErrorKind::GpuUnavailable:
    case PropagationErrorKind::StateConversion:
    case PropagationErrorKind::GpuUnsupportedSetting:
    case PropagationErrorKind::SatelliteDecayed:
    case PropagationErrorKind::SatelliteEscaped:
      return stored;
    default:
      return conversion_error(stored.to_string());
  }
}

std::vector<SatelliteEphemerisResult> assemble_gpu_ephemeris(const GpuChunkDecode& chunk) {
  const std::size_t n_grid = chunk.grid.size();
  return decode_chunk(chunk, [&](std::size_t s) -> std::expected<Ephemeris, PropagationError> {
    std::vector<CartesianState> nodes;
    nodes.reserve(n_grid);
    // All nodes are read before any output is interpolated, so one bad node fails the satellite
    // even if no output epoch lies near it.
    for (std::size_t k = 0; k < n_grid; ++k) {
      auto state = read_gpu_output_state(chunk.values, s, n_grid, k, chunk.grid[k]);
      if (!state) return std::unexpected(state.error());
      nodes.push_back(std::move(*state));
    }
    // This ephemeris is temporary and serves only as the interpolation source; the returned one
    // holds just the output epochs.
    auto grid = Ephemeris::from_states_placeholder_norad(chunk.entries[s].satellite_id, std::move(nodes));
    if (!grid) return std::unexpected(PropagationError{PropagationErrorKind::InsufficientData, ""});
    std::vector<CartesianState> states;
    states.reserve(chunk.outputs.size());
    for (const ModifiedJulianDate& epoch : chunk.outputs) {
      // The lookup clamps to the end knots; an epoch outside the grid has no state.
      auto state = grid->covers_epoch(epoch) ? grid->state_at_epoch(epoch) : std::nullopt;
      if (!state) return std::unexpected(PropagationError{PropagationErrorKind::InsufficientData, ""});
      states.push_back(std::move(*state));
    }
    return ephemeris_of(chunk, s, std::move(states));
  });
}

std::vector<SatelliteEphemerisResult> collect_gpu_ephemerides(const GpuChunkDecode& chunk) {
  // The stride is the number of output epochs, so the values must have been sampled in output
  // order. Rows are stamped with the output epoch itself rather than the node's, which drops any
  // small offset between the two.
  const std::size_t m = chunk.outputs.size();
  return decode_chunk(chunk, [&](std::size_t s) -> std::expected<Ephemeris, PropagationError> {
    std::vector<CartesianState> states;
    states.reserve(m);
    for (std::size_t k = 0; k < m; ++k) {
      auto state = read_gpu_output_state(chunk.values, s, m, k, chunk.outputs[k]);
      if (!state) return std::unexpected(state.error());
      states.push_back(std::move(*state));
    }
    return ephemeris_of(chunk, s, std::move(states));
  });
}

std::vector<SatelliteEphemerisResult> collect_interpolated_gpu_ephemerides(const GpuChunkDecode& chunk,
                                                                           const Gj8PairsPlan& plan) {
  return decode_chunk(chunk, [&](std::size_t s) -> std::expected<Ephemeris, PropagationError> {
    // Every sampled row first, so a decayed or non-finite one fails the satellite with its own
    // error rather than as a missing state.
    for (std::size_t a = 0; a < plan.samples.size(); ++a) {
      // A sample outside the grid has no epoch to stamp, so this check ends. A pair that uses such
      // a sample yields no state in the loop below and gives InsufficientData.
      if (plan.samples[a] >= chunk.grid.size()) break;
      // Rows that no pair uses are checked too. As the plan lists the last node, a satellite that
      // has decayed by the end of the grid fails here even when its output epochs come earlier.
      auto row = read_gpu_output_state(chunk.values, s, plan.samples.size(), a, chunk.grid[plan.samples[a]]);
      if (!row) return std::unexpected(std::move(row.error()));
    }
    std::vector<CartesianState> states;
    states.reserve(chunk.outputs.size());
    for (std::size_t i = 0; i < chunk.outputs.size(); ++i) {
      auto state =
          interpolate_gpu_output_state(chunk.values, s, plan, i, chunk.grid, chunk.grid.size(), chunk.outputs[i]);
      if (!state) return std::unexpected(PropagationError{PropagationErrorKind::InsufficientData, ""});
      states.push_back(std::move(*state));
    }
    return ephemeris_of(chunk, s, std::move(states));
  });
}

}  // namespace nv::bodies
