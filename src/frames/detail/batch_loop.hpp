// The per-vector loop of the batch frame conversions. Each vector is converted independently
// by the same code, so running chunks on the pool gives results identical to a serial loop;
// small batches stay on the calling thread, where a pool hand-off would cost more than it saves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "frames/state_pair.hpp"
#include "frames/teme.hpp"
#include "parallel/pool.hpp"

namespace nv::frames::detail {

inline constexpr std::size_t BATCH_CHUNK = 8192;

// Calls body(begin, end) over [0, n) in chunks.
template <class Body>
void for_each_chunk(std::size_t n, Body&& body) {
  if (n <= BATCH_CHUNK) {
    body(std::size_t{0}, n);
    return;
  }
  const std::size_t chunks = (n + BATCH_CHUNK - 1) / BATCH_CHUNK;
  nv::parallel::for_each(chunks, [&](std::size_t chunk) {
    const std::size_t begin = chunk * BATCH_CHUNK;
    body(begin, std::min(n, begin + BATCH_CHUNK));
  });
}

// kernel(r, v, r_out, v_out) on one pair: the single-vector form of rotate_batch, so that both
// run the same arithmetic.
template <class Kernel>
StatePair rotate_pair(const StatePair& in, Kernel&& kernel) {
  StatePair out;
  if (in.velocity) out.velocity.emplace();
  kernel(in.position, in.velocity ? &*in.velocity : nullptr, out.position, out.velocity ? &*out.velocity : nullptr);
  return out;
}

// kernel(r, v, r_out, v_out) for every (positions[i], velocities[i]), with v and v_out null
// when no velocities were given (`velocities` empty; otherwise as long as `positions`).
template <class Kernel>
VectorBatch rotate_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities, Kernel&& kernel) {
  const bool with_velocity = !velocities.empty();
  VectorBatch out;
  out.positions.resize(positions.size());
  if (with_velocity) out.velocities.resize(positions.size());
  for_each_chunk(positions.size(), [&](std::size_t begin, std::size_t end) {
    if (with_velocity) {
      for (std::size_t i = begin; i < end; ++i)
        kernel(positions[i], &velocities[i], out.positions[i], &out.velocities[i]);
    } else {
      for (std::size_t i = begin; i < end; ++i) kernel(positions[i], nullptr, out.positions[i], nullptr);
    }
  });
  return out;
}

}  // namespace nv::frames::detail
