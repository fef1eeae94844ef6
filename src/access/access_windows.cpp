/*
 * Turns an observer, a target and a sensor bore into a list of access windows. Queries that are
 * not handed a grid check the request, build one grid over the span, convert the bore input to the
 * form used at an arbitrary epoch and evaluate it at each grid sample. scan_pair then gives
 * scan_access_windows margins by sample index and by epoch. The observation query first lifts its
 * observer to an ephemeris and then runs as a batch. A batch builds grid and bores once and shares
 * them between its target tasks, so they must stay unchanged until the parallel map returns.
 */
#include "access/access_windows.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "access/earth_fixed_observer.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

using Cases = detail::AccessQueryErrorCases;
constexpr const char* LOG_TARGET = "norvane::elements::ephemeris";

// Uses the steady clock, so an adjustment of the system time cannot make a logged duration
// negative or wrong.
double elapsed_seconds(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// An empty table has no first or last knot to read, so it yields no span; scan_pair passes the
// result on as the target's limits.
std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> span_of(const Ephemeris& ephemeris) {
  if (ephemeris.knots.empty()) return std::nullopt;
  return std::pair{ephemeris.knots.front_epoch(), ephemeris.knots.back_epoch()};
}

// The bore of each kind as the margin evaluators take it.
AccessBore epoch_bore(const AccessBoreInput& input, bool tracking_within_span = false) {
  // Both angles must be present by the time this runs: the queries refuse an input that lacks one,
  // since the zero fallback would quietly point the bore along +X. The result is a unit vector; a
  // right ascension of 90 degrees with declination 0 gives (0, 1, 0).
  if (const auto* inertial = std::get_if<TopocentricElements>(&input)) {
    const double ra = inertial->right_ascension.value_or(0.0);
    const double dec = inertial->declination.value_or(0.0);
    return InertialBore{Eigen::Vector3d(std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec))};
  }
  if (const auto* horizon = std::get_if<HorizonElements>(&input))
    return HorizonBore{horizon->azimuth, horizon->elevation};
  // With the two angular kinds ruled out, the pointer is the only alternative left, so this get
  // cannot throw. The bore keeps the pointer and not a copy, so the tracked ephemeris must outlive
  // the scan.
  return TargetBore{std::get<const Ephemeris*>(input), tracking_within_span};
}

// The bore at every grid sample; absent where it cannot be formed.
std::vector<std::optional<Eigen::Vector3d>> sample_bores(const SensorAccessGrid& grid, const AccessBore& bore) {
  // Entry i belongs to grid sample i. A sample without a bore still gets an empty entry, because
  // skipping it would shift each later bore onto the wrong sample.
  std::vector<std::optional<Eigen::Vector3d>> bores;
  bores.reserve(grid.size());
  const auto epochs = grid.epochs();
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const Eigen::Vector3d& observer = grid.observer_positions[i];
    if (const auto* inertial = std::get_if<InertialBore>(&bore)) {
      bores.emplace_back(inertial->direction);
    } else if (const auto* horizon = std::get_if<HorizonBore>(&bore)) {
      // The local horizon moves with the observer, so fixed angles are turned into a new TEME
      // direction at each sample.
      bores.push_back(horizon_bore_in_teme(observer, horizon->azimuth, horizon->elevation));
    } else if (const auto* tracked = std::get_if<TargetBore>(&bore)) {
      const auto primary = tracked_position(*tracked, epochs[i]);
      // The bore is the plain difference in position, not a unit vector. Naming the optional type
      // makes Eigen evaluate the difference into a stored vector and gives both branches a common
      // type.
      bores.push_back(primary ? std::optional<Eigen::Vector3d>(*primary - observer) : std::nullopt);
    } else {
      // The zenith bore is the observer's own position vector, which points outward from the
      // Earth's centre; its length is the orbital radius and not 1.
      bores.emplace_back(observer);
    }
  }
  return bores;
}

using Refinement = ModifiedJulianDate (*)(const EpochMarginContext&, const ModifiedJulianDate&,
                                          const ModifiedJulianDate&, double, double);
using EpochMarginFn = std::optional<double> (*)(const EpochMarginContext&, const ModifiedJulianDate&);

// The choice here must match margin_of for the same bore, so that a crossing is refined on the
// same margin that the scan evaluates. The final return serves the zenith bore; a new bore kind
// would also fall through to it without a compile error.
Refinement refinement_of(const AccessBore& bore) {
  if (std::holds_alternative<InertialBore>(bore)) return refine_crossing_epoch_inertial_access;
  if (std::holds_alternative<HorizonBore>(bore)) return refine_crossing_epoch_horizon_access;
  if (std::holds_alternative<TargetBore>(bore)) return refine_crossing_epoch_target_access;
  return refine_crossing_epoch_coverage;
}

// Keep the cases in step with refinement_of; the zenith bore again takes the final return.
EpochMarginFn margin_of(const AccessBore& bore) {
  if (std::holds_alternative<InertialBore>(bore)) return inertial_access_margin_at_epoch;
  if (std::holds_alternative<HorizonBore>(bore)) return horizon_access_margin_at_epoch;
  if (std::holds_alternative<TargetBore>(bore)) return target_access_margin_at_epoch;
  return grid_access_margin_at_epoch;
}

// Algorithms of the scan for one pair, shared by every caller.
SensorAccessReport scan_pair(const Ephemeris& observer, const SensorAccessGrid& grid,
                             std::span<const std::optional<Eigen::Vector3d>> bores, const Ephemeris& target,
                             const SensorConstraints& constraints, const AccessBore& bore,
                             const std::vector<Eigen::Vector3d>* target_positions, const BistaticGate* gate) {
  // The context copies the bore but refers to the observer, target, grid and constraints, and the
  // lambdas below capture it by reference. The scan object is therefore valid only within this
  // call.
  const EpochMarginContext context{observer, target, grid, bore, gate, constraints};
  const SampleMarginContext samples{grid, target_positions, &target, bores, gate, constraints};
  const Refinement refine = refinement_of(bore);
  const EpochMarginFn margin = margin_of(bore);
  // The functions of an index read the grid's samples, while those of an epoch work between
  // samples. Both sides must describe the same bore, or a sign change seen between two samples may
  // have no matching crossing for the refinement to find.
  const AccessScan scan{
      grid,
      [&](std::size_t i) { return margin_at_sample(samples, i); },
      [&](const ModifiedJulianDate& t) { return margin(context, t); },
      [&](const ModifiedJulianDate& lo, const ModifiedJulianDate& hi, double mlo, double mhi) {
        return refine(context, lo, hi, mlo, mhi);
      },
      constraints,
      [&](std::size_t i) { return terms_at_sample(samples, i); },
      [&](const ModifiedJulianDate& t) { return access_terms_at_epoch(context, t); },
  };
  // The target's own span goes along because the grid may reach beyond the target's table.
  return scan_access_windows(scan, observer.satellite_id, target.satellite_id, span_of(target));
}

// Binds the context so that the general root search sees a function of time alone. The margins at
// both ends come from the caller, which saves evaluating them again.
ModifiedJulianDate refine_with(EpochMarginFn margin, const EpochMarginContext& context, const ModifiedJulianDate& lo,
                               const ModifiedJulianDate& hi, double margin_lo, double margin_hi) {
  return refine_crossing_epoch(lo, hi, margin_lo, margin_hi,
                               [&](const ModifiedJulianDate& t) { return margin(context, t); });
}

}  // namespace

std::string AccessQueryError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Cases::MissingInertialAngles>) {
          return "inertial bore requires right_ascension and declination";
        } else if constexpr (std::is_same_v<T, Cases::ReversedSpan>) {
          return "start epoch must be <= end epoch";
        } else if constexpr (std::is_same_v<T, Cases::EmptyObserver>) {
          return "observer ephemeris is empty";
        } else if constexpr (std::is_same_v<T, Cases::EmptyTarget>) {
          return "target ephemeris is empty";
        } else if constexpr (std::is_same_v<T, Cases::TooManyTargets>) {
          return fmt::format("an access batch of {} targets exceeds the limit of {}", e.targets,
                             ACCESS_BATCH_MAX_TARGETS);
        } else {
          // Grid and Observer both land here, as each carries an error with its own text. A new
          // case with an error member would join them silently; one without it would fail to
          // compile.
          return e.error.to_string();
        }
      },
      value);
}

// Looks only inside a Grid error; for any other case, an Observer error included, the answer is
// false.
bool AccessQueryError::interrupted() const {
  const auto* grid = std::get_if<Cases::Grid>(&value);
  return grid != nullptr && std::holds_alternative<detail::AccessGridErrorCases::Interrupted>(grid->error.value);
}

// The four evaluators share one calculation, which picks its path from the bore held in the
// context. The function's name does not select or check the bore kind, so the context must already
// carry the matching one.
std::optional<double> inertial_access_margin_at_epoch(const EpochMarginContext& context,
                                                      const ModifiedJulianDate& epoch) {
  return access_margin_at_epoch(context, epoch);
}
std::optional<double> horizon_access_margin_at_epoch(const EpochMarginContext& context,
                                                     const ModifiedJulianDate& epoch) {
  return access_margin_at_epoch(context, epoch);
}
std::optional<double> target_access_margin_at_epoch(const EpochMarginContext& context,
                                                    const ModifiedJulianDate& epoch) {
  return access_margin_at_epoch(context, epoch);
}
std::optional<double> grid_access_margin_at_epoch(const EpochMarginContext& context, const ModifiedJulianDate& epoch) {
  return access_margin_at_epoch(context, epoch);
}

// Each of the four refinements pairs refine_with with the evaluator of its own bore kind; lo and
// hi bracket the crossing, with margin_lo and margin_hi the margins found there.
ModifiedJulianDate refine_crossing_epoch_inertial_access(const EpochMarginContext& context,
                                                         const ModifiedJulianDate& lo, const ModifiedJulianDate& hi,
                                                         double margin_lo, double margin_hi) {
  return refine_with(inertial_access_margin_at_epoch, context, lo, hi, margin_lo, margin_hi);
}
ModifiedJulianDate refine_crossing_epoch_horizon_access(const EpochMarginContext& context, const ModifiedJulianDate& lo,
                                                        const ModifiedJulianDate& hi, double margin_lo,
                                                        double margin_hi) {
  return refine_with(horizon_access_margin_at_epoch, context, lo, hi, margin_lo, margin_hi);
}
ModifiedJulianDate refine_crossing_epoch_target_access(const EpochMarginContext& context, const ModifiedJulianDate& lo,
                                                       const ModifiedJulianDate& hi, double margin_lo,
                                                       double margin_hi) {
  return refine_with(target_access_margin_at_epoch, context, lo, hi, margin_lo, margin_hi);
}
ModifiedJulianDate refine_crossing_epoch_coverage(const EpochMarginContext& context, const ModifiedJulianDate& lo,
                                                  const ModifiedJulianDate& hi, double margin_lo, double margin_hi) {
  return refine_with(grid_access_margin_at_epoch, context, lo, hi, margin_lo, margin_hi);
}

// The supplied bores are used at the grid samples, but the margins between samples use the zenith.
// Bores in another direction would make the two disagree, so callers must pass the observer's
// zenith, one entry per sample.
SensorAccessReport access_windows(const Ephemeris& observer, const SensorAccessGrid& grid,
                                  std::span<const std::optional<Eigen::Vector3d>> bores, const Ephemeris& target,
                                  const SensorConstraints& constraints,
                                  const std::vector<Eigen::Vector3d>* target_positions, const BistaticGate* gate) {
  return scan_pair(observer, grid, bores, target, constraints, ZenithBore{}, target_positions, gate);
}

SensorAccessReport line_of_sight_access_windows(const Ephemeris& observer, const SensorAccessGrid& grid,
                                                const Ephemeris& target, const SensorConstraints& constraints,
                                                const std::vector<Eigen::Vector3d>* target_positions) {
  // The target serves as its own tracked primary, so bore and line of sight coincide. The
  // within_span flag keeps its default of false.
  const AccessBore bore = TargetBore{&target};
  const auto bores = sample_bores(grid, bore);
  return scan_pair(observer, grid, bores, target, constraints, bore, target_positions, nullptr);
}

std::expected<SensorAccessReport, AccessQueryError> ephemeris_sensor_access(const Ephemeris& observer,
                                                                            const AccessBoreInput& bore,
                                                                            const Ephemeris& target,
                                                                            const SensorConstraints& constraints) {
  if (const auto* inertial = std::get_if<TopocentricElements>(&bore);
      inertial != nullptr && (!inertial->right_ascension || !inertial->declination)) {
    return std::unexpected(Cases::MissingInertialAngles{});
  }
  // Both emptiness checks must come before the overlap is computed, since that reads the first and
  // last knot of each table.
  if (observer.knots.empty()) return std::unexpected(Cases::EmptyObserver{});
  if (target.knots.empty()) return std::unexpected(Cases::EmptyTarget{});
  // The overlap runs from the later start to the earlier end: tables covering days 10 to 20 and 15
  // to 30 give 15 to 20.
  const ModifiedJulianDate start = std::max(observer.knots.front_epoch(), target.knots.front_epoch());
  const ModifiedJulianDate end = std::min(observer.knots.back_epoch(), target.knots.back_epoch());
  // Tables that are disjoint or touch at one instant give a report without windows, not an error.
  // Its start can then lie after its end: days 10 to 12 against 15 to 20 report start 15 and end
  // 12.
  if (!(start < end)) return SensorAccessReport{start, end, constraints, {}};
  // Shadow clearance is requested only when the constraints forbid an eclipsed sensor. No
  // transmitter sites are passed, as this query has no bistatic gate.
  auto grid = build_owned_access_grid(observer, start, end, std::nullopt, !constraints.allow_sensor_eclipse);
  if (!grid) return std::unexpected(Cases::Grid{std::move(grid.error())});
  const AccessBore epoch_form = epoch_bore(bore);
  const auto bores = sample_bores(*grid, epoch_form);
  SensorAccessReport scanned = scan_pair(observer, *grid, bores, target, constraints, epoch_form, nullptr, nullptr);
  // Only the windows are taken from the scan; the span reported is the overlap computed above.
  return SensorAccessReport{start, end, constraints, std::move(scanned.accesses)};
}

std::expected<SensorAccessReport, AccessQueryError> sensor_access_batch(
    const Ephemeris& observer, std::span<const Ephemeris* const> targets, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, const SensorConstraints& constraints, const AccessBoreInput& bore,
    bool tracking_within_span) {
  if (const auto* inertial = std::get_if<TopocentricElements>(&bore);
      inertial != nullptr && (!inertial->right_ascension || !inertial->declination)) {
    return std::unexpected(Cases::MissingInertialAngles{});
  }
  // Equal epochs pass this check, so a span of a single instant goes on to the grid build.
  if (end < start) return std::unexpected(Cases::ReversedSpan{});
  if (targets.size() > ACCESS_BATCH_MAX_TARGETS) return std::unexpected(Cases::TooManyTargets{targets.size()});
  const auto began = std::chrono::steady_clock::now();
  NV_INFO(LOG_TARGET, "Ephemeris::sensor_access_batch: entry observer={} targets={} window=[{}, {}]",
          observer.satellite_id, targets.size(), start, end);
  auto grid = build_owned_access_grid(observer, start, end, std::nullopt, !constraints.allow_sensor_eclipse);
  if (!grid) return std::unexpected(Cases::Grid{std::move(grid.error())});
  const AccessBore epoch_form = epoch_bore(bore, tracking_within_span);
  const auto bores = sample_bores(*grid, epoch_form);
  // Stands in for a null target pointer, so that the entry keeps its place in the results. It is
  // declared outside the tasks because they hold references to it.
  const Ephemeris empty;
  auto per_target = parallel::map(targets.size(), [&](std::size_t k) {
    const auto target_began = std::chrono::steady_clock::now();
    const Ephemeris& target = targets[k] != nullptr ? *targets[k] : empty;
    const std::string target_id = target.satellite_id;
    // After a stop request, a task that has not started scanning returns at once with no windows;
    // a scan already past this point is not cut short here.
    if (parallel::stop_requested()) return std::vector<SensorAccess>{};
    try {
      auto report = scan_pair(observer, *grid, bores, target, constraints, epoch_form, nullptr, nullptr);
      NV_DEBUG(LOG_TARGET, "Ephemeris::sensor_access_batch: target={} accesses={} elapsed={}s", target_id,
               report.accesses.size(), elapsed_seconds(target_began));
      // The explicit move matters: returning a member of a local object would otherwise copy the
      // whole vector.
      return std::move(report.accesses);
    } catch (...) {
      // A failed epoch subtraction across time systems inside a refinement ends only this target.
      NV_WARN(LOG_TARGET,
              "Ephemeris::sensor_access_batch: target={} panicked after {}s: panicked with non-string payload",
              target_id, elapsed_seconds(target_began));
      return std::vector<SensorAccess>{};
    }
  });
  SensorAccessReport report{start, end, constraints, {}};
  // Counting first allows one allocation for the joined list; targets with 2, 0 and 3 windows
  // reserve 5 places.
  std::size_t total = 0;
  for (const auto& windows : per_target) total += windows.size();
  report.accesses.reserve(total);
  for (auto& windows : per_target) {
    // Results are joined by target index, not by the order in which tasks finished, so the output
    // order does not depend on thread timing.
    for (auto& window : windows) report.accesses.push_back(std::move(window));
  }
  NV_INFO(LOG_TARGET, "Ephemeris::sensor_access_batch: exit observer={} targets={} accesses={} elapsed={}s threads={}",
          observer.satellite_id, targets.size(), total, elapsed_seconds(began), parallel::thread_count());
  return report;
}

std::expected<SensorAccessReport, AccessQueryError> observation_sensor_access(
    const CartesianState& observer, std::span<const Ephemeris* const> candidates, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, const SensorConstraints& constraints, const AccessBoreInput& bore) {
  auto lifted = earth_fixed_observer_ephemeris(observer, start, end);
  // The lift runs before the batch's own checks, so when both would refuse the request, the caller
  // sees the Observer error. The lifted ephemeris is a local that the batch only reads during its
  // call.
  if (!lifted) return std::unexpected(Cases::Observer{std::move(lifted.error())});
  // The tracked body gives no bore outside its table rather than its nearer end knot.
  return sensor_access_batch(*lifted, candidates, start, end, constraints, bore, true);
}

}  // namespace nv
