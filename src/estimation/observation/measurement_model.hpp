// The measurement model that batch least squares, the filters and association evaluate per
// observation: the stacked observed channels with their weights, and the same channels predicted
// from a target state with their partial derivatives. Everything lives in fixed-size storage
// (at most eight channels), so a call allocates nothing.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "estimation/observation/light_time.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

// The order of every stacked vector and of the rows of every partials matrix.
enum class MeasurementChannel : std::uint8_t {
  RightAscension,
  Declination,
  Range,
  RangeRate,
  RightAscensionRate,
  DeclinationRate,
  Tdoa,
  Fdoa,
};

inline constexpr std::size_t MAX_MEASUREMENT_CHANNELS = 8;

// Up to eight rows of ∂(prediction)/∂(target x, y, z, vx, vy, vz), without heap storage.
using MeasurementPartials =
    Eigen::Matrix<double, Eigen::Dynamic, 6, Eigen::RowMajor, static_cast<int>(MAX_MEASUREMENT_CHANNELS), 6>;
using PartialsRow = Eigen::Matrix<double, 1, 6>;

struct MeasurementVector {
  std::array<MeasurementChannel, MAX_MEASUREMENT_CHANNELS> channels{};
  std::array<double, MAX_MEASUREMENT_CHANNELS> values{};
  std::array<double, MAX_MEASUREMENT_CHANNELS> weights{};
  std::size_t size = 0;
};

struct MeasurementPrediction {
  std::array<MeasurementChannel, MAX_MEASUREMENT_CHANNELS> channels{};
  std::array<double, MAX_MEASUREMENT_CHANNELS> values{};
  std::size_t size = 0;
  std::optional<MeasurementPartials> partials;  // present when asked for
};

// The channels an observation carries, in channel order.
std::size_t observation_channels(const Observation& observation,
                                 std::array<MeasurementChannel, MAX_MEASUREMENT_CHANNELS>& channels);

// Observed values and weights 1/σ² (1 where the sensor's noise is unset or not positive finite).
MeasurementVector measurement_vector(const Observation& observation);

// The name of a channel's measured value and of the sensor noise that weighs it, and that noise.
struct ChannelNoise {
  const char* value;
  const char* noise;
  std::optional<double> Sensor::*sigma;
};
ChannelNoise channel_noise(MeasurementChannel channel);

// Predicted values of the observation's channels for `target` and, with `with_partials`, their
// derivatives with respect to the target's state in the observation's frame. The observer and the
// second sensor are held fixed.
std::expected<MeasurementPrediction, Error> measurement_partials(const Observation& observation,
                                                                 const CartesianState& target, bool with_partials);

// Row (Mᵀa, −τ Mᵀa): a gradient a with respect to ρ' carried to the target position and velocity.
PartialsRow chain_position_only(const RetardedGeometry& geometry, const Eigen::Vector3d& a);
// Row with b, the gradient with respect to ρ̇', carried through the light-time rate as well.
PartialsRow chain_position_velocity(const RetardedGeometry& geometry, const Eigen::Vector3d& a,
                                    const Eigen::Vector3d& b);

}  // namespace nv
