/*
 * Fills a satellite-by-epoch table of air densities from a preview trajectory. A density epoch is
 * mapped to a preview position, rotated into the Earth-fixed frame and reduced to height, latitude
 * and longitude; a satellite's remaining queries then go to the density function in one call. The
 * scalar overload only wraps its function and forwards to the batch one, so the shape checks and
 * geometry exist once. Satellites run as pool tasks that write to separate rows of the shared
 * table.
 */
#include "bodies/batch_integrator/gpu_density_table.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/constants.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv::bodies {

namespace {

constexpr std::uint32_t STARTUP_ROWS = 9;
constexpr double TOP_KM = 1500.0;
constexpr double ONE_MINUS_E2 = 0.9933056200098587;
constexpr double E2 = 0.0066943799901413165;
using constants::RAD_TO_DEG;
// Where each Dormand-Prince stage of a start-up step lies between its two start-up points.
constexpr double STAGE_FRACTIONS[5] = {0.2, 0.3, 0.8, 0.8888888888888888, 1.0};

// The index is widened to size_t before multiplying, so a large batch does not overflow 32 bits.
// Nothing is bounds-checked here: the builder's shape checks must come first.
std::array<double, 3> row_of(std::span<const double> preview, std::uint32_t samples_per_sat, std::uint32_t s,
                             std::uint32_t row) {
  const std::size_t at = (static_cast<std::size_t>(s) * samples_per_sat + row) * 6;
  return {preview[at], preview[at + 1], preview[at + 2]};
}

PropagationError bad_shape(std::string message) { return {PropagationErrorKind::Generic, std::move(message)}; }

}  // namespace

std::array<double, 3> preview_position(std::span<const double> preview, std::uint32_t samples_per_sat, std::uint32_t s,
                                       std::uint32_t e) {
  if (e == 0) return row_of(preview, samples_per_sat, s, 0);
  if (e < DENSITY_STARTUP_EPOCHS) {
    // Epochs 1 to 40 are five stages of eight steps. Epoch 8 gives k = 7, so i = 1 and stage index
    // 2: the point 0.8 of the way from row 1 to row 2. Epoch 40 reads rows 7 and 8, the last
    // start-up pair.
    const std::uint32_t k = e - 1;
    const std::uint32_t i = k / 5;
    const double c = STAGE_FRACTIONS[k % 5];
    const auto a = row_of(preview, samples_per_sat, s, i);
    const auto b = row_of(preview, samples_per_sat, s, i + 1);
    return {a[0] + (b[0] - a[0]) * c, a[1] + (b[1] - a[1]) * c, a[2] + (b[2] - a[2]) * c};
  }
  // From here an epoch has its own row: epoch 41 reads row 9, epoch 42 row 10.
  return row_of(preview, samples_per_sat, s, STARTUP_ROWS + (e - DENSITY_STARTUP_EPOCHS));
}

std::expected<std::vector<double>, PropagationError> build_density_table_cpu(
    std::span<const double> preview, std::span<const DensityEpochContext> epochs, std::uint32_t samples_per_sat,
    double r_eq_km, const DensityFunction& density) {
  return build_density_table_cpu(preview, epochs, samples_per_sat, r_eq_km,
                                 [&density](std::span<const DensityQuery> queries, std::span<double> out) {
                                   for (std::size_t i = 0; i < queries.size(); ++i) out[i] = density(queries[i]);
                                 });
}

std::expected<std::vector<double>, PropagationError> build_density_table_cpu(
    std::span<const double> preview, std::span<const DensityEpochContext> epochs, std::uint32_t samples_per_sat,
    double r_eq_km, const DensityBatchFunction& density) {
  // The first test also keeps a zero row count away from the modulo.
  if (samples_per_sat < STARTUP_ROWS || preview.size() % (6 * static_cast<std::size_t>(samples_per_sat)) != 0)
    return std::unexpected(bad_shape("the preview does not hold whole satellites of at least nine rows"));
  if (epochs.size() != DENSITY_STARTUP_EPOCHS + samples_per_sat - STARTUP_ROWS)
    return std::unexpected(bad_shape("the density epochs do not match the preview rows"));
  const std::size_t n_sats = preview.size() / (6 * static_cast<std::size_t>(samples_per_sat));
  const std::size_t width = epochs.size();
  // Zero is the result for a skipped epoch, so the loop below can continue without writing.
  std::vector<double> table(n_sats * width, 0.0);

  // One satellite's row per task: its queries are gathered and evaluated together.
  parallel::for_each(n_sats, [&](std::size_t s) {
    if (parallel::stop_requested()) return;
    double* row = table.data() + s * width;
    std::vector<DensityQuery> queries;
    std::vector<std::uint32_t> columns;
    queries.reserve(width);
    columns.reserve(width);
    for (std::size_t e = 0; e < width; ++e) {
      const auto p =
          preview_position(preview, samples_per_sat, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e));
      if (p[0] * p[0] + p[1] * p[1] + p[2] * p[2] == 0.0) continue;
      const auto& m = epochs[e].teme_to_itrf;
      const std::array<double, 3> q{m[0] * p[0] + m[1] * p[1] + m[2] * p[2], m[3] * p[0] + m[4] * p[1] + m[5] * p[2],
                                    m[6] * p[0] + m[7] * p[1] + m[8] * p[2]};
      const double r = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
      if (r == 0.0) continue;
      const double sin_phi = q[2] / r;
      // Height above the ellipsoid along the geocentric radius. The root is 1 at the equator and
      // about 0.99665 at the poles, so an equatorial radius of 6378.137 km becomes about 6356.75
      // km there.
      const double height = r - r_eq_km * std::sqrt(ONE_MINUS_E2 / (1.0 - E2 * (1.0 - sin_phi * sin_phi)));
      // Written as a negation so that a NaN height is skipped as well.
      if (!(height < TOP_KM)) continue;
      DensityQuery& query = queries.emplace_back();
      query.position = q;
      query.utc_mjd = epochs[e].utc_mjd;
      query.nrlmsise = epochs[e].nrlmsise;
      // Without space weather the host found none: the model's quiet defaults, as on the device.
      query.fidelity = epochs[e].nrlmsise.has_value();
      query.altitude = height;
      query.latitude = std::asin(std::clamp(sin_phi, -1.0, 1.0)) * RAD_TO_DEG;
      query.longitude = std::atan2(q[1], q[0]) * RAD_TO_DEG;
      columns.push_back(static_cast<std::uint32_t>(e));
    }
    std::vector<double> values(queries.size());
    density(queries, values);
    // Skipped epochs leave gaps, so columns[i] gives the epoch that query i came from. Negative
    // densities are raised to zero.
    for (std::size_t i = 0; i < columns.size(); ++i) row[columns[i]] = std::max(values[i], 0.0);
  });
  // A task that saw the stop left its row at zero, which would read as no air at all, so the whole
  // table is dropped.
  if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
  return table;
}

}  // namespace nv::bodies
