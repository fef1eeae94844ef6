// The density table of batch Gauss-Jackson 8 built on the host: one total mass density per
// satellite and density epoch along a preview trajectory, the same contract as the GPU pass.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "forces/atmosphere/density_query.hpp"
#include "propagation/propagation_error.hpp"

namespace nv::bodies {

inline constexpr std::uint32_t DENSITY_STARTUP_EPOCHS = 41;

// What the host knows of one density epoch.
struct DensityEpochContext {
  std::array<double, 9> teme_to_itrf{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
  std::optional<double> utc_mjd;
  std::optional<NrlmsiseIndices> nrlmsise;  // none when the host found no space weather
};

// The force model's density in kg/m^3 for a query (called from pool threads at once).
using DensityFunction = std::function<double(const DensityQuery&)>;
// The same for many queries at once (one satellite's row), so a model can use the vector units.
using DensityBatchFunction = std::function<void(std::span<const DensityQuery>, std::span<double>)>;

// Where satellite `s`'s position at density epoch `e` is read in the preview (rows of six values,
// `samples_per_sat` rows per satellite): row 0; a start-up stage between start-up points; or
// output row 9 + (e - 41). Exposed for the tests of the interpolation rule.
std::array<double, 3> preview_position(std::span<const double> preview, std::uint32_t samples_per_sat, std::uint32_t s,
                                       std::uint32_t e);

// n_sats x epochs.size() densities, satellite-major (n_sats = preview.size() / (6 x samples_per_sat)),
// 0 for a zero position or a height at or above 1500 km. Rows run on the pool. Generic error when
// the sizes disagree (epochs.size() must be 41 + samples_per_sat - 9); Interrupted on a stop
// request.
std::expected<std::vector<double>, PropagationError> build_density_table_cpu(
    std::span<const double> preview, std::span<const DensityEpochContext> epochs, std::uint32_t samples_per_sat,
    double r_eq_km, const DensityFunction& density);
std::expected<std::vector<double>, PropagationError> build_density_table_cpu(
    std::span<const double> preview, std::span<const DensityEpochContext> epochs, std::uint32_t samples_per_sat,
    double r_eq_km, const DensityBatchFunction& density);

}  // namespace nv::bodies
