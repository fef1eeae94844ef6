/*
 * Samples a time span into access grids and evaluates the access constraints at single epochs. One
 * builder makes a grid shared by many targets, the other a grid for one observer; both refuse
 * oversized spans first, then fill parallel arrays in which one index means one epoch. The
 * single-epoch functions compute observer and target positions directly, but read the Sun and Moon
 * from a grid by interpolation where they can. Long builds poll the pool's stop request and give
 * up with an Interrupted error.
 */
#include "access/access_grid_build.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "elements/ephemeris_span.hpp"
#include "forces/perturbations/sun_moon.hpp"
#include "frames/teme_transform.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

using Cases = detail::AccessGridErrorCases;
// Messages logged here carry the ephemeris target, so log filters have to select them by that
// name.
constexpr const char* LOG_TARGET = "norvane::elements::ephemeris";

// Bounds the work and memory before anything is allocated: the sample count alone, and samples
// times targets. A target count of 0 skips the second limit.
std::expected<void, AccessGridError> check_size(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                std::uint64_t targets) {
  const std::uint64_t samples = access_sample_count(start, end);
  // Dividing the limit avoids overflow in samples * targets, and the test for targets > 0 guards
  // the division. Were the limit 1000 with 3 targets, 1000 / 3 is 333, so 333 samples pass (999 in
  // total) and 334 are refused (1002).
  const bool too_many_targets = targets > 0 && samples > ACCESS_GRID_MAX_BODY_SAMPLES / targets;
  if (samples > ACCESS_GRID_MAX_SAMPLES || too_many_targets) {
    return std::unexpected(Cases::TooManySamples{samples, targets});
  }
  return {};
}

// Sites do not move in the Earth-fixed frame, so this conversion is needed once per grid; only the
// rotation changes with the epoch.
std::vector<Eigen::Vector3d> itrf_sites(std::span<const GeodeticPosition> sites) {
  std::vector<Eigen::Vector3d> out;
  out.reserve(sites.size());
  for (const auto& site : sites) out.push_back(itrf_position_from_geodetic(site.coordinates()).to_eigen());
  return out;
}

}  // namespace

// Looks up the rotation by UTC day and nanoseconds, so an epoch in another time system is
// converted first. The two matrices are transposed, which for rotations is the inverse, and stored
// in that sense for rotate_itrf_positions_to_teme.
std::expected<EarthFixedRotation, AccessGridError> rotation_at(const ModifiedJulianDate& epoch) {
  const auto utc = epoch.to_system(TimeSystem::UTC);
  if (!utc) return std::unexpected(Cases::UtcConversion{utc.error()});
  const auto rotation = frames::teme_to_itrf_rotations_finals1980(eop::UtcDay{utc->days(), utc->nanoseconds()});
  if (!rotation) return std::unexpected(Cases::Rotation{rotation.error()});
  return EarthFixedRotation{rotation->itrf_to_pef_matrix.transpose(), rotation->pef_to_teme_matrix.transpose()};
}

std::string AccessGridError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Cases::ReversedSpan>) {
          return "start epoch must be <= end epoch";
        } else if constexpr (std::is_same_v<T, Cases::UtcConversion>) {
          return "UTC conversion failed: " + e.error.to_string();
        } else if constexpr (std::is_same_v<T, Cases::Rotation>) {
          return e.error.to_string();
        } else if constexpr (std::is_same_v<T, Cases::Interrupted>) {
          return "interrupted";
        } else {
          // The fallback branch reads samples and targets, so it serves TooManySamples. A new
          // error case needs its own branch above.
          return fmt::format(
              "an access grid of {} samples for {} targets exceeds the limits of {} samples and {} target samples",
              e.samples, e.targets, ACCESS_GRID_MAX_SAMPLES, ACCESS_GRID_MAX_BODY_SAMPLES);
        }
      },
      value);
}

// Used both to fill the grids and as the fallback in access_terms_at_epoch, so sampled and
// directly computed positions come from the same model. The Moon function below follows the same
// rule.
std::optional<Eigen::Vector3d> analytic_sun_position(const ModifiedJulianDate& epoch) {
  return bodies::Sun::position_at_epoch(epoch, PerformancePriority::Balanced);
}

std::optional<Eigen::Vector3d> analytic_moon_position(const ModifiedJulianDate& epoch) {
  return bodies::Moon::position_at_epoch(epoch, PerformancePriority::Balanced);
}

// Fills the per-epoch arrays serially, then the target positions in parallel, then the transmitter
// positions from the stored rotations. A failed rotation aborts the whole build, whereas a missing
// Sun, Moon or target position only leaves a marker in its slot.
std::expected<SharedAccessGrid, AccessGridError> build_shared_access_grid(
    std::span<const Ephemeris* const> targets, std::span<const GeodeticPosition> transmitter_sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  // Tested before the size check so that a reversed span is reported as such, not through its
  // sample count.
  if (end < start) return std::unexpected(Cases::ReversedSpan{});
  if (auto sized = check_size(start, end, targets.size()); !sized) return std::unexpected(sized.error());
  SharedAccessGrid grid;
  grid.start = start;
  grid.end = end;
  grid.epochs = access_sample_epochs(start, end);
  const std::size_t n = grid.epochs.size();
  grid.rotations.reserve(n);
  grid.sun_positions.reserve(n);
  grid.moon_positions.reserve(n);
  for (const auto& epoch : grid.epochs) {
    if (parallel::stop_requested()) return std::unexpected(Cases::Interrupted{});
    auto rotation = rotation_at(epoch);
    if (!rotation) return std::unexpected(std::move(rotation.error()));
    grid.rotations.push_back(*rotation);
    // An absent Sun or Moon is stored as an empty optional, not skipped, to keep the index in step
    // with epochs.
    grid.sun_positions.push_back(analytic_sun_position(epoch));
    grid.moon_positions.push_back(analytic_moon_position(epoch));
  }
  // Each call fills a vector of its own and only reads the epochs, so targets need no locking
  // between them.
  grid.body_positions = parallel::map(targets.size(), [&](std::size_t k) {
    std::vector<Eigen::Vector3d> positions;
    positions.reserve(n);
    const Ephemeris* target = targets[k];
    for (const auto& epoch : grid.epochs) {
      // Leaves a short row behind; the stop test after the map discards the grid before such a row
      // can be returned.
      if (parallel::stop_requested()) break;
      const auto position = target != nullptr ? target->position_at_epoch(epoch) : std::nullopt;
      // NaN marks an epoch outside the target's reach and keeps every finished row n long. A null
      // target gives a row made up entirely of NaN.
      positions.push_back(position.value_or(Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN())));
    }
    return positions;
  });
  if (parallel::stop_requested()) return std::unexpected(Cases::Interrupted{});
  if (!transmitter_sites.empty()) {
    const auto sites = itrf_sites(transmitter_sites);
    grid.transmitter_positions.reserve(n);
    for (const auto& rotation : grid.rotations)
      grid.transmitter_positions.push_back(rotate_itrf_positions_to_teme(sites, rotation));
  }
  return grid;
}

// Samples the observer and bodies in one serial pass. Shadow clearances and transmitter positions
// are filled only on request and otherwise stay empty. The grid keeps the requested start and end
// even if sampling stops early.
std::expected<SensorAccessGrid, AccessGridError> build_owned_access_grid(
    const Ephemeris& observer, const ModifiedJulianDate& start, const ModifiedJulianDate& end,
    std::optional<std::span<const Eigen::Vector3d>> transmitter_itrf_positions, bool shadow) {
  if (auto sized = check_size(start, end, 0); !sized) return std::unexpected(sized.error());
  const auto began = std::chrono::steady_clock::now();
  std::vector<ModifiedJulianDate> epochs;
  std::vector<Eigen::Vector3d> observer_positions;
  std::vector<double> shadows;
  std::vector<std::optional<Eigen::Vector3d>> suns;
  std::vector<std::optional<Eigen::Vector3d>> moons;
  std::vector<std::vector<Eigen::Vector3d>> transmitters;
  for (const auto& epoch : access_sample_epochs(start, end)) {
    if (parallel::stop_requested()) return std::unexpected(Cases::Interrupted{});
    const auto position = observer.position_at_epoch(epoch);
    // The first epoch without an observer position ends the sampling without an error, so the grid
    // holds the samples before it. Leaving before any push keeps the arrays equally long.
    if (!position) break;
    auto sun = analytic_sun_position(epoch);
    auto moon = analytic_moon_position(epoch);
    if (shadow) {
      // With no Sun position the clearance is infinite, so shadows still gets one entry per epoch.
      shadows.push_back(sun ? earth_shadow_clearance_km(*position, *sun) : std::numeric_limits<double>::infinity());
    }
    epochs.push_back(epoch);
    observer_positions.push_back(*position);
    suns.push_back(std::move(sun));
    moons.push_back(std::move(moon));
    if (transmitter_itrf_positions) {
      auto rotation = rotation_at(epoch);
      if (!rotation) return std::unexpected(std::move(rotation.error()));
      transmitters.push_back(rotate_itrf_positions_to_teme(*transmitter_itrf_positions, *rotation));
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Has to come before the return below, which moves epochs away.
  NV_INFO(LOG_TARGET, "SensorAccessGrid::build_owned: observer={} epochs={} step_seconds={} elapsed={}s",
          observer.satellite_id, epochs.size(), ACCESS_GRID_STEP_SECONDS, elapsed);
  return SensorAccessGrid::owned(std::move(observer_positions), std::move(shadows), std::move(epochs), std::move(suns),
                                 std::move(moons), std::move(transmitters), start, end);
}

std::optional<double> access_margin_at_epoch(const EpochMarginContext& context, const ModifiedJulianDate& epoch) {
  const auto terms = access_terms_at_epoch(context, epoch);
  if (!terms) return std::nullopt;
  return terms->margin();
}

// Works at any epoch, not just at grid samples. Returns nothing when the observer, target, Sun,
// Moon, bore direction or a needed rotation cannot be had; access_margin_at_epoch passes that on.
std::optional<AccessTerms> access_terms_at_epoch(const EpochMarginContext& context, const ModifiedJulianDate& epoch) {
  const auto observer = context.observer.position_at_epoch(epoch);
  const auto target = context.target.position_at_epoch(epoch);
  if (!observer || !target) return std::nullopt;
  const SensorAccessGrid& grid = context.grid;
  // Interpolating between grid samples comes first; the analytic model is evaluated only where
  // interpolation yields nothing. The Moon is handled likewise.
  auto sun = interpolate_body_at_epoch(grid.epochs(), grid.sun_positions(), epoch);
  if (!sun) sun = analytic_sun_position(epoch);
  auto moon = interpolate_body_at_epoch(grid.epochs(), grid.moon_positions(), epoch);
  if (!moon) moon = analytic_moon_position(epoch);
  if (!sun || !moon) return std::nullopt;

  std::optional<Eigen::Vector3d> bore;
  if (const auto* inertial = std::get_if<InertialBore>(&context.bore)) {
    bore = inertial->direction;
  } else if (const auto* horizon = std::get_if<HorizonBore>(&context.bore)) {
    bore = horizon_bore_in_teme(*observer, horizon->azimuth, horizon->elevation);
  } else if (const auto* tracked = std::get_if<TargetBore>(&context.bore)) {
    // Points from the observer to the tracked object: from (7000, 0, 0) to (7000, 100, 0) the bore
    // is (0, 100, 0), not a unit vector. If the object has no position, bore stays empty and the
    // function returns nothing.
    if (const auto primary = tracked_position(*tracked, epoch)) bore = *primary - *observer;
  } else {
    // For the remaining bore kind the observer's own position vector serves as the direction,
    // pointing away from the Earth's centre.
    bore = *observer;
  }
  if (!bore) return std::nullopt;

  std::vector<Eigen::Vector3d> sites;
  if (context.gate != nullptr) {
    // The sites are rotated for this exact epoch, since the grid's transmitter positions hold only
    // at its samples. Without a gate the list stays empty and no rotation is looked up.
    const auto rotation = rotation_at(epoch);
    if (!rotation) return std::nullopt;
    sites = rotate_itrf_positions_to_teme(context.gate->itrf_positions, *rotation);
  }
  return access_constraint_terms(*observer, *target, *sun, *moon, *bore, context.constraints, context.gate, sites,
                                 std::nullopt);
}

std::optional<Eigen::Vector3d> tracked_position(const TargetBore& bore, const ModifiedJulianDate& epoch) {
  if (bore.primary == nullptr) return std::nullopt;
  // Within the span the epoch is taken as the same instant, whatever system it is given in.
  const auto state = bore.within_span ? state_within_span(*bore.primary, epoch) : bore.primary->state_at_epoch(epoch);
  if (!state) return std::nullopt;
  return state->position.to_eigen();
}

}  // namespace nv
