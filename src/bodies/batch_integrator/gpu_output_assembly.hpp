// Turning the rows read back from a batch Gauss-Jackson 8 run into per-satellite outcomes: one
// row at a time, an output epoch between two rows, a satellite's stored error, and the three
// decoders (every grid node, one row per output epoch, bracketing pairs of rows).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "bodies/batch_integrator/batch_integrator.hpp"
#include "bodies/batch_integrator/gj8_host_plan.hpp"

namespace nv::bodies {

// Row j of satellite s (samples_per_sat rows each, six values a row: TEME km and km/s) stamped
// with `epoch`. A row past the end of `values` is an internal error (Generic), never a read; a
// row below the WGS-84 ellipsoid or not finite fails with `flight_state_error`.
std::expected<CartesianState, PropagationError> read_gpu_output_state(std::span<const double> values, std::size_t s,
                                                                      std::size_t samples_per_sat, std::size_t j,
                                                                      const ModifiedJulianDate& epoch);

// Output epoch i of satellite s from its pair of sampled rows: the first row alone (at its own
// node's epoch) when the pair is one row or the rows lie less than 2.22e-16 s apart, else the
// cubic Hermite interpolant at the output epoch. Nothing when the plan or the rows do not hold it.
std::optional<CartesianState> interpolate_gpu_output_state(std::span<const double> values, std::size_t s,
                                                           const Gj8PairsPlan& plan, std::size_t i,
                                                           std::span<const ModifiedJulianDate> grid, std::size_t n_grid,
                                                           const ModifiedJulianDate& output_epoch);

// A stored error as a satellite's outcome: velocity, device, decay and non-finite-state errors as
// they are, conversion and setting errors with their text, anything else as a conversion error
// with its display text.
PropagationError clone_satellite_gpu_error(const PropagationError& stored);

// What every decoder of one chunk reads: its entries (roster order), the error slots of the whole
// roster with the chunk's first index, the read-back values and the epochs of the states.
struct GpuChunkDecode {
  std::span<const RosterEntry> entries;
  std::size_t first_index = 0;
  std::span<const std::optional<PropagationError>> errors;
  std::span<const double> values;
  std::span<const ModifiedJulianDate> grid;     // the grid nodes
  std::span<const ModifiedJulianDate> outputs;  // the epochs of the returned states
  ReferenceFrame target = ReferenceFrame::TEME;
  PerformancePriority priority = PerformancePriority::Speed;
};

// FULL read-back (every grid node): each output epoch interpolated from the satellite's grid
// ephemeris; InsufficientData for an epoch outside it. One task per satellite, chunk order.
std::vector<SatelliteEphemerisResult> assemble_gpu_ephemeris(const GpuChunkDecode& chunk);

// DIRECT read-back: row k of a satellite is its state at output epoch k.
std::vector<SatelliteEphemerisResult> collect_gpu_ephemerides(const GpuChunkDecode& chunk);

// PAIRS read-back (the rows of plan.samples): each output epoch from its pair of rows.
std::vector<SatelliteEphemerisResult> collect_interpolated_gpu_ephemerides(const GpuChunkDecode& chunk,
                                                                           const Gj8PairsPlan& plan);

}  // namespace nv::bodies
