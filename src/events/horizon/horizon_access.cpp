#include "events/horizon/horizon_access.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

#include "elements/detail/local_horizon.hpp"
#include "access/earth_fixed_observer.hpp"
#include "access/access_grid_build.hpp"
#include "access/sensor_access_grid.hpp"
#include "frames/state_pair.hpp"
#include "log/log.hpp"
#include "math/hermite.hpp"
#include "math/interval_minimum.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

namespace {

constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

Error interrupted() { return Error::failure("interrupted"); }

// The epoch in `like`'s time system, so that bisection and durations stay in one system.
std::expected<ModifiedJulianDate, Error> in_system_of(const ModifiedJulianDate& epoch, const ModifiedJulianDate& like) {
  if (epoch.time_system() == like.time_system()) return epoch;
  auto same = epoch.to_system(like.time_system());
  if (!same) return std::unexpected(Error::from(same.error()));
  return *same;
}

// The scan's source of satellite states: the cache (falling through to the shared query), or a
// private copy asked in the order the scan visits epochs.
class SatelliteStates {
 public:
  SatelliteStates(const Satellite& satellite, const EpochStateCache* cache) : satellite_(satellite), cache_(cache) {
    if (cache_ != nullptr) return;
    if (satellite.ephemeris) {
      copy_.emplace(satellite.clone());
    } else {
      copy_.emplace(satellite.clone_without_caches());
      copy_->integration_checkpoint = satellite.integration_checkpoint;
    }
  }

  std::expected<CartesianState, Error> at(const ModifiedJulianDate& epoch) {
    if (!copy_ && cache_ != nullptr && !cache_->empty()) {
      if (auto hit = cache_->find(epoch_cache_key(epoch)); hit != cache_->end()) return hit->second;
    }
    auto state = copy_ ? copy_->state_at_epoch_mut(epoch, ReferenceFrame::TEME)
                       : satellite_.state_at_epoch(epoch, ReferenceFrame::TEME);
    if (!state) {
      failure_ = state.error().kind;
      return std::unexpected(Error::from(state.error()));
    }
    return std::move(*state);
  }

  // Whether the last failed query shows the satellite gone: decayed, or (after `reached`, a
  // sample it did reach) element-set elements that no longer describe an orbit, the way drag ends
  // an element set short of the decay test itself.
  bool decayed(bool reached) const {
    return failure_ == PropagationErrorKind::SatelliteDecayed ||
           (reached && failure_ == PropagationErrorKind::InvalidSGP4State);
  }

 private:
  const Satellite& satellite_;
  const EpochStateCache* cache_;
  std::optional<Satellite> copy_;
  std::optional<PropagationErrorKind> failure_;
};

}  // namespace

std::uint64_t epoch_cache_key(const ModifiedJulianDate& epoch) {
  const double value = static_cast<double>(epoch.days()) + static_cast<double>(epoch.nanoseconds()) / 8.64e13;
  return std::bit_cast<std::uint64_t>(value);
}

std::expected<CartesianState, Error> state_at_epoch_cached(const EpochStateCache* cache, const Satellite& satellite,
                                                           const ModifiedJulianDate& epoch) {
  if (cache != nullptr && !cache->empty()) {
    if (auto hit = cache->find(epoch_cache_key(epoch)); hit != cache->end()) return hit->second;
  }
  auto state = satellite.state_at_epoch(epoch, ReferenceFrame::TEME);
  if (!state) return std::unexpected(Error::from(state.error()));
  return std::move(*state);
}

std::expected<CartesianState, Error> state_at_epoch_or_message(Satellite& satellite, const ModifiedJulianDate& epoch) {
  auto state = satellite.state_at_epoch_mut(epoch, ReferenceFrame::TEME);
  if (!state) return std::unexpected(Error::from(state.error()));
  return std::move(*state);
}

std::expected<HorizonState, Error> horizon_state_of_propagated_target_at(const GeodeticPosition& site,
                                                                         Satellite& satellite,
                                                                         const ModifiedJulianDate& epoch) {
  auto target = state_at_epoch_or_message(satellite, epoch);
  if (!target) return std::unexpected(std::move(target.error()));
  return horizon_state_from_target_state(site, *target, epoch);
}

std::expected<HorizonState, Error> horizon_state_of_cached_target_at(const GeodeticPosition& site,
                                                                     const Satellite& satellite,
                                                                     const EpochStateCache* cache,
                                                                     const ModifiedJulianDate& epoch) {
  auto target = state_at_epoch_cached(cache, satellite, epoch);
  if (!target) return std::unexpected(std::move(target.error()));
  return horizon_state_from_target_state(site, *target, epoch);
}

std::expected<ModifiedJulianDate, Error> refine_elevation_crossing(const GeodeticPosition& site, Satellite& satellite,
                                                                   const ModifiedJulianDate& lo,
                                                                   const ModifiedJulianDate& hi, bool setting,
                                                                   double threshold) {
  return bisect_elevation_crossing(lo, hi, setting, threshold, [&](const ModifiedJulianDate& epoch) {
    return horizon_state_of_propagated_target_at(site, satellite, epoch);
  });
}

std::expected<ModifiedJulianDate, Error> refine_elevation_crossing_cached(
    const GeodeticPosition& site, const Satellite& satellite, const EpochStateCache* cache,
    const ModifiedJulianDate& lo, const ModifiedJulianDate& hi, bool setting, double threshold) {
  return bisect_elevation_crossing(lo, hi, setting, threshold, [&](const ModifiedJulianDate& epoch) {
    return horizon_state_of_cached_target_at(site, satellite, cache, epoch);
  });
}

std::expected<HorizonAccessReport, Error> horizon_access_windows(
    const GeodeticPosition& site, const Satellite& satellite, const EphemerisKnots& samples,
    const EpochStateCache* cache, HorizonAccessRequest request, std::span<const EarthFixedRotation> rotations) {
  if (samples.empty()) return request;
  const bool rotated = rotations.size() == samples.size();
  const CartesianVector site_itrf = site.site_state(samples.front_epoch()).position;
  const auto local = detail::LocalHorizon::at(site_itrf);
  const double threshold = request.elevation_threshold;
  // Whether the target is at or above the threshold, through one TEME-to-ITRF rotation; nothing
  // where the geometry degenerates and the full conversion should decide (and report). The sine
  // of the elevation decides alone when it is clearly off the threshold's sine (the arcsine is
  // monotonic and 1e-9 is far above its rounding); near it, the elevation itself does.
  const bool sine_decides = std::abs(threshold) <= std::numbers::pi / 2;
  const double threshold_sine = std::sin(threshold);
  constexpr double SINE_MARGIN = 1e-9;
  const auto rotated_sine = [&](const Eigen::Vector3d& teme,
                                const EarthFixedRotation& rotation) -> std::optional<double> {
    const Eigen::Vector3d itrf = rotation.polar_motion * (rotation.earth_rotation * teme);
    const CartesianVector enu = local.enu(CartesianVector{itrf.x(), itrf.y(), itrf.z()} - site_itrf);
    const double rho2 = enu.z * enu.z + (enu.x * enu.x + enu.y * enu.y);
    if (!(rho2 > 0.0)) return std::nullopt;
    return enu.z / std::sqrt(rho2);
  };
  const auto rotated_side = [&](const Eigen::Vector3d& teme,
                                const EarthFixedRotation& rotation) -> std::optional<bool> {
    const auto found = rotated_sine(teme, rotation);
    if (!found) return std::nullopt;
    const double sine = *found;
    if (sine_decides && sine > threshold_sine + SINE_MARGIN) return true;
    if (sine_decides && sine < threshold_sine - SINE_MARGIN) return false;
    return threshold <= std::asin(std::min(std::max(sine, -1.0), 1.0));
  };
  SatelliteStates states(satellite, cache);
  const double min_duration_s = request.duration_threshold.in_seconds();
  std::vector<HorizonAccess> admitted;

  // The horizon state at any epoch, the site placed through the frame hub.
  const auto snapshot = [&](const ModifiedJulianDate& epoch) -> std::expected<HorizonState, Error> {
    auto target = states.at(epoch);
    if (!target) return std::unexpected(std::move(target.error()));
    return horizon_state_from_target_state(site, *target, epoch);
  };
  // The bisection only compares elevations with the threshold. Its steps take the target from
  // the cubic through the bracket's two sample states (positions and velocities a minute apart:
  // up to some 15 ms of crossing time over a catalogue, which one Newton step on the propagated
  // elevation then takes back) and rotate it into ITRF once, instead of propagating and placing
  // the site in TEME and both back in ITRF (three conversions); only the crossing found gets a
  // propagated, whole horizon state.
  const auto propagated_side = [&](const ModifiedJulianDate& epoch) -> std::expected<bool, Error> {
    auto target = states.at(epoch);
    if (!target) return std::unexpected(std::move(target.error()));
    if (const auto rotation = rotation_at(epoch)) {
      if (const auto above = rotated_side(target->position.to_eigen(), *rotation)) return *above;
    }
    auto full = horizon_state_from_target_state(site, *target, epoch);
    if (!full) return std::unexpected(std::move(full.error()));
    return threshold <= full->elements().elevation;
  };
  const auto crossing = [&](const ModifiedJulianDate& lo, const ModifiedJulianDate& hi, const CartesianState& lo_state,
                            const CartesianState& hi_state, bool setting) -> std::expected<HorizonState, Error> {
    const double h = (hi - lo).in_seconds();
    const bool interpolated = lo_state.velocity && hi_state.velocity && h > 0.0 && std::isfinite(h);
    const auto cubic_at = [&](const ModifiedJulianDate& epoch) {
      return math::cubic_hermite_position(lo_state.position.to_eigen(), lo_state.velocity->to_eigen(),
                                          hi_state.position.to_eigen(), hi_state.velocity->to_eigen(), h,
                                          (epoch - lo).in_seconds() / h);
    };
    const auto above_at = [&](const ModifiedJulianDate& epoch) -> std::expected<bool, Error> {
      if (interpolated) {
        if (const auto rotation = rotation_at(epoch)) {
          if (const auto above = rotated_side(cubic_at(epoch), *rotation)) return *above;
        }
      }
      return propagated_side(epoch);
    };
    // The elevation rate of the cubic at an epoch, from a central difference over a millisecond.
    const auto cubic_rate = [&](const ModifiedJulianDate& epoch) -> std::optional<double> {
      constexpr double HALF_STEP = 5e-4;
      double ends[2];
      for (int k = 0; k < 2; ++k) {
        const ModifiedJulianDate t = epoch.add_span(TimeSpan::from_seconds(k == 0 ? -HALF_STEP : HALF_STEP));
        const auto rotation = rotation_at(t);
        if (!rotation) return std::nullopt;
        const auto sine = rotated_sine(cubic_at(t), *rotation);
        if (!sine) return std::nullopt;
        ends[k] = std::asin(std::min(std::max(*sine, -1.0), 1.0));
      }
      return (ends[1] - ends[0]) / (2 * HALF_STEP);
    };
    auto epoch = bisect_threshold_crossing(lo, hi, setting, above_at);
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    auto found = snapshot(*epoch);
    if (!found || !interpolated) return found;
    // One Newton step on the propagated elevation, with the cubic's rate, takes back what the
    // cubic's centimetres cost; kept only when it stays in the bracket and lands closer to the
    // threshold.
    constexpr double NEWTON_LIMIT_SECONDS = 0.1;
    const auto rate = cubic_rate(*epoch);
    if (!rate || *rate == 0.0) return found;
    const double step = (threshold - found->elements().elevation) / *rate;
    if (!std::isfinite(step) || std::abs(step) > NEWTON_LIMIT_SECONDS) return found;
    const ModifiedJulianDate corrected = epoch->add_span(TimeSpan::from_seconds(step));
    if (corrected < lo || hi < corrected) return found;
    auto closer = snapshot(corrected);
    if (!closer ||
        !(std::abs(closer->elements().elevation - threshold) < std::abs(found->elements().elevation - threshold))) {
      return found;
    }
    return closer;
  };
  // The rate of the elevation's sine at a sample [1/s], from the satellite's and the site's TEME
  // velocities, with the site's ellipsoid normal turned into TEME by the angle between the site's
  // TEME and ITRF longitudes (polar motion tilts it by microradians): only its sign is used, to
  // find the culminations and dips between two samples. Nothing without a satellite velocity.
  const Eigen::Vector3d up_itrf = [&] {
    const CartesianVector up = local.itrf(CartesianVector{0.0, 0.0, 1.0});
    return Eigen::Vector3d(up.x, up.y, up.z);
  }();
  const double itrf_longitude = std::atan2(site_itrf.y, site_itrf.x);
  const auto sine_rate = [&](const CartesianState& target, const CartesianState& site) -> std::optional<double> {
    if (!target.velocity) return std::nullopt;
    const Eigen::Vector3d s = site.position.to_eigen();
    const double turn = std::atan2(s.y(), s.x()) - itrf_longitude;
    const double c = std::cos(turn);
    const double n = std::sin(turn);
    const Eigen::Vector3d up(c * up_itrf.x() - n * up_itrf.y(), n * up_itrf.x() + c * up_itrf.y(), up_itrf.z());
    const Eigen::Vector3d site_rate = site.velocity ? site.velocity->to_eigen() : frames::earth_rate_cross(s);
    const Eigen::Vector3d rho = target.position.to_eigen() - s;
    const Eigen::Vector3d rho_rate = target.velocity->to_eigen() - site_rate;
    const double range = rho.norm();
    if (!(range > 0.0) || !std::isfinite(range)) return std::nullopt;
    const double sine = up.dot(rho) / range;
    const double rate =
        (frames::earth_rate_cross(up).dot(rho) + up.dot(rho_rate)) / range - sine * rho.dot(rho_rate) / (range * range);
    if (!std::isfinite(rate)) return std::nullopt;
    return rate;
  };
  // A pass shorter than the sample step rises and sets between two samples below the threshold,
  // and a dip under it sets and rises between two above: the samples cannot show either, but the
  // elevation's rate turns between them. Where it does, the extremum of the elevation along the
  // cubic through the two sample states is searched (each trial one rotation, as in the
  // bisection) until a point on the other side turns up; the propagated state there must agree.
  // The result is that point's state, or nothing.
  const auto other_side_between = [&](const ModifiedJulianDate& lo, const ModifiedJulianDate& hi,
                                      const CartesianState& lo_state, const CartesianState& hi_state, double rate_lo,
                                      double rate_hi,
                                      bool above) -> std::expected<std::optional<CartesianState>, Error> {
    constexpr double EXTREMUM_TOLERANCE = 1e-3;  // s: any pass or dip longer than this is seen
    constexpr int EXTREMUM_MAX_EVALUATIONS = 40;
    const double h = (hi - lo).in_seconds();
    if (!sine_decides || !lo_state.velocity || !hi_state.velocity || !(h > 2 * EXTREMUM_TOLERANCE) ||
        !std::isfinite(h)) {
      return std::nullopt;
    }
    double last_sine = std::numeric_limits<double>::quiet_NaN();
    const auto epoch_at = [&](double x) { return lo.add_span(TimeSpan::from_seconds(x)); };
    // The sine along the cubic, negated when the maximum is wanted.
    const auto objective = [&](double x) {
      const ModifiedJulianDate t = epoch_at(x);
      last_sine = std::numeric_limits<double>::quiet_NaN();
      const auto rotation = rotation_at(t);
      if (!rotation) return std::numeric_limits<double>::infinity();
      const Eigen::Vector3d cubic =
          math::cubic_hermite_position(lo_state.position.to_eigen(), lo_state.velocity->to_eigen(),
                                       hi_state.position.to_eigen(), hi_state.velocity->to_eigen(), h, x / h);
      const auto sine = rotated_sine(cubic, *rotation);
      if (!sine) return std::numeric_limits<double>::infinity();
      last_sine = *sine;
      return above ? *sine : -*sine;
    };
    const auto crossed = [&] { return above ? last_sine < threshold_sine : last_sine > threshold_sine; };
    // First guess: where the rate would vanish, were it linear between the samples.
    const double guess = std::clamp(h * rate_lo / (rate_lo - rate_hi), 0.0, h);
    double found = guess;
    objective(std::isfinite(guess) ? guess : h / 2);
    if (!crossed()) {
      const auto extremum = math::interval_minimum(objective, 0.0, h, EXTREMUM_TOLERANCE, EXTREMUM_MAX_EVALUATIONS,
                                                   [&](double, double) { return crossed(); });
      if (!extremum.stopped) return std::nullopt;
      found = extremum.x;
    }
    const ModifiedJulianDate t = epoch_at(found);
    auto side = propagated_side(t);
    if (!side) return std::unexpected(std::move(side.error()));
    if (*side == above) return std::nullopt;
    auto state = states.at(t);
    if (!state) return std::unexpected(std::move(state.error()));
    return std::optional<CartesianState>(std::move(*state));
  };
  // Admits the window when egress − ingress (in the egress's system) reaches the minimum.
  const auto close = [&](HorizonState ingress, HorizonState egress) -> std::expected<void, Error> {
    const auto span = egress.epoch().difference(ingress.epoch());
    if (!span) return std::unexpected(Error::from(span.error()));
    if (span->in_seconds() >= min_duration_s) {
      admitted.push_back(
          HorizonAccess{satellite.id, satellite.name, site.id, site.name, std::move(ingress), std::move(egress)});
    }
    return {};
  };

  std::optional<HorizonState> ingress;
  bool previous_above = false;
  std::optional<double> previous_rate;
  ModifiedJulianDate previous_epoch;
  CartesianState last_target;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    const ModifiedJulianDate epoch = samples.epoch(i);
    auto target = states.at(epoch);
    if (!target && states.decayed(i > 0)) {
      // The passes before the decay stand; one in progress ends at the last sample the satellite
      // reached.
      log::write(log::Level::Warn, HORIZON_CONSTELLATION_LOG_TARGET,
                 "Horizon access: satellite {} is gone by {} ({}); its {} passes over {} before then are kept",
                 satellite.id, epoch, target.error().to_string(), admitted.size() + (ingress ? 1 : 0), site.id);
      break;
    }
    if (!target) return std::unexpected(std::move(target.error()));
    // Above: elevation >= threshold; a NaN on either side is never above.
    std::optional<bool> side = rotated ? rotated_side(target->position.to_eigen(), rotations[i]) : std::nullopt;
    if (!side) {
      auto here = HorizonState::from_origin_and_target(*target, samples[i], epoch);
      if (!here) return std::unexpected(std::move(here.error()));
      side = threshold <= here->elements().elevation;
    }
    const bool above = *side;
    const std::optional<double> rate = sine_rate(*target, samples[i]);
    if (i > 0 && above == previous_above && rate && previous_rate &&
        (above ? (*previous_rate < 0.0 && *rate > 0.0) : (*previous_rate > 0.0 && *rate < 0.0))) {
      auto hidden = other_side_between(previous_epoch, epoch, last_target, *target, *previous_rate, *rate, above);
      if (!hidden) return std::unexpected(std::move(hidden.error()));
      if (*hidden) {
        const CartesianState& middle = **hidden;
        auto first = crossing(previous_epoch, middle.epoch, last_target, middle, above);
        if (!first) return std::unexpected(std::move(first.error()));
        auto second = crossing(middle.epoch, epoch, middle, *target, !above);
        if (!second) return std::unexpected(std::move(second.error()));
        if (above) {
          // A dip: the open window ends at the first crossing and a new one opens at the second.
          if (ingress) {
            if (auto closed = close(std::move(*ingress), std::move(*first)); !closed)
              return std::unexpected(std::move(closed.error()));
          }
          ingress = std::move(*second);
        } else if (auto closed = close(std::move(*first), std::move(*second)); !closed) {
          return std::unexpected(std::move(closed.error()));
        }
      }
    }
    previous_rate = rate;
    if (i == 0) {
      if (above) {
        auto first = horizon_state_from_target_state(site, *target, epoch);
        if (!first) return std::unexpected(std::move(first.error()));
        ingress = std::move(*first);
      }
    } else if (above && !previous_above) {
      auto rise = crossing(previous_epoch, epoch, last_target, *target, false);
      if (!rise) return std::unexpected(std::move(rise.error()));
      ingress = std::move(*rise);
    } else if (!above && previous_above) {
      auto set = crossing(previous_epoch, epoch, last_target, *target, true);
      if (!set) return std::unexpected(std::move(set.error()));
      if (ingress) {
        if (auto closed = close(std::move(*ingress), std::move(*set)); !closed)
          return std::unexpected(std::move(closed.error()));
      }
      ingress.reset();
    }
    previous_above = above;
    previous_epoch = epoch;
    last_target = std::move(*target);
  }
  if (ingress) {
    auto last = horizon_state_from_target_state(site, last_target, previous_epoch);
    if (!last) return std::unexpected(std::move(last.error()));
    if (auto closed = close(std::move(*ingress), std::move(*last)); !closed)
      return std::unexpected(std::move(closed.error()));
  }
  for (auto& access : admitted) request.accesses.push_back(std::move(access));
  return request;
}

std::expected<HorizonSampleTables, Error> compute_horizon_access_report(std::span<const GeodeticPosition> observers,
                                                                        const ModifiedJulianDate& start,
                                                                        const ModifiedJulianDate& end) {
  auto grid = build_shared_access_grid({}, {}, start, end);
  if (!grid) return std::unexpected(Error::from(grid.error()));
  // One table per observer: the observers times the samples are bounded like any request.
  if (auto refusal = window_size_refusal(grid->epochs.size(), observers.size())) {
    return std::unexpected(Error::invalid_argument(std::move(*refusal)));
  }
  HorizonSampleTables out;
  out.tables.reserve(observers.size());
  for (const auto& observer : observers) {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    auto table = earth_fixed_observer_states_at(observer.site_state(start), *grid);
    if (!table) return std::unexpected(std::move(table.error()));
    out.tables.push_back(std::move(table->knots));
  }
  out.rotations = std::move(grid->rotations);
  return out;
}

std::optional<EpochStateCache> horizon_state_cache(const Satellite& satellite, const EphemerisKnots& samples,
                                                   const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  bool use_cache = satellite.sgp4.has_value();
  if (!use_cache && satellite.ephemeris) {
    const EphemerisKnots& states = satellite.ephemeris->get().knots;
    use_cache = !states.empty() && !(start < states.front_epoch()) && !(states.back_epoch() < end);
  }
  if (!use_cache) return std::nullopt;
  EpochStateCache cache;
  cache.reserve(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (parallel::stop_requested()) break;
    const ModifiedJulianDate epoch = samples.epoch(i);
    // A failed query is left out: the scan asks again and reports it.
    if (auto state = satellite.state_at_epoch(epoch, ReferenceFrame::TEME))
      cache.emplace(epoch_cache_key(epoch), std::move(*state));
  }
  return cache;
}

namespace {

HorizonAccessRequest make_request(const ModifiedJulianDate& start, const ModifiedJulianDate& end, double min_elevation,
                                  TimeSpan min_duration) {
  return HorizonAccessRequest{{}, start, end, min_elevation, min_duration};
}

}  // namespace

std::expected<HorizonAccessReport, Error> site_horizon_access_report(const GeodeticPosition& site,
                                                                     const Satellite& satellite,
                                                                     const ModifiedJulianDate& start,
                                                                     const ModifiedJulianDate& end,
                                                                     double min_elevation, TimeSpan min_duration) {
  if (end < start) return std::unexpected(Error::invalid_argument("start epoch must be <= end epoch"));
  auto table = earth_fixed_observer_ephemeris(site.site_state(start), start, end);
  if (!table) return std::unexpected(std::move(table.error()));
  const EphemerisKnots& samples = table->knots;
  const auto cache = horizon_state_cache(satellite, samples, start, end);
  return horizon_access_windows(site, satellite, samples, cache ? &*cache : nullptr,
                                make_request(start, end, min_elevation, min_duration));
}

std::expected<std::optional<HorizonAccessReport>, Error> satellite_horizon_access_report(
    const Satellite& satellite, std::span<const GeodeticPosition> observers, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, double min_elevation, TimeSpan min_duration) {
  if (observers.empty()) return std::nullopt;
  auto tables = compute_horizon_access_report(observers, start, end);
  if (!tables) return std::unexpected(std::move(tables.error()));
  const auto cache = horizon_state_cache(satellite, tables->tables.front(), start, end);
  auto per_observer = parallel::try_map(observers.size(), [&](std::size_t i) {
    return horizon_access_windows(observers[i], satellite, tables->tables[i], cache ? &*cache : nullptr,
                                  make_request(start, end, min_elevation, min_duration), tables->rotations);
  });
  if (!per_observer) return std::unexpected(std::move(per_observer.error()));
  HorizonAccessReport report = make_request(start, end, min_elevation, min_duration);
  for (auto& one : *per_observer) {
    for (auto& access : one.accesses) report.accesses.push_back(std::move(access));
  }
  return report;
}

std::expected<HorizonAccessReport, Error> constellation_horizon_access_report(
    const Constellation& constellation, std::span<const GeodeticPosition> observers, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, double min_elevation, TimeSpan min_duration) {
  const std::size_t n = constellation.members.size();
  log::write(log::Level::Info, HORIZON_CONSTELLATION_LOG_TARGET,
             "Computing horizon access report for {} satellites, {} observers from {} to {} (min elevation {:.1f}°)", n,
             observers.size(), start, end, min_elevation * DEGREES_PER_RADIAN);
  auto tables = compute_horizon_access_report(observers, start, end);
  if (!tables) return std::unexpected(std::move(tables.error()));

  std::vector<const Satellite*> members;
  members.reserve(n);
  for (const auto& [id, satellite] : constellation.members) members.push_back(&satellite);
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  const std::size_t chunk = std::max<std::size_t>((n + threads - 1) / threads, 1);
  const std::size_t chunks = (n + chunk - 1) / chunk;

  // Per member: its windows over every observer, or nothing when it was skipped.
  std::vector<std::optional<std::vector<HorizonAccess>>> results(n);
  parallel::for_each(chunks, [&](std::size_t c) {
    for (std::size_t m = c * chunk; m < std::min(n, (c + 1) * chunk); ++m) {
      if (parallel::stop_requested()) return;
      const Satellite& satellite = *members[m];
      const auto cache =
          observers.empty() ? std::nullopt : horizon_state_cache(satellite, tables->tables.front(), start, end);
      std::vector<HorizonAccess> windows;
      std::optional<Error> failure;
      for (std::size_t o = 0; o < observers.size() && !failure; ++o) {
        auto report = horizon_access_windows(observers[o], satellite, tables->tables[o], cache ? &*cache : nullptr,
                                             make_request(start, end, min_elevation, min_duration), tables->rotations);
        if (!report) {
          failure = std::move(report.error());
          break;
        }
        for (auto& access : report->accesses) windows.push_back(std::move(access));
      }
      if (failure) {
        log::write(log::Level::Debug, HORIZON_CONSTELLATION_LOG_TARGET,
                   "Skipped satellite in horizon access report: {}", failure->to_string());
        continue;
      }
      results[m] = std::move(windows);
    }
  });
  if (parallel::stop_requested()) return std::unexpected(interrupted());

  HorizonAccessReport report = make_request(start, end, min_elevation, min_duration);
  std::size_t succeeded = 0;
  for (auto& result : results) {
    if (!result) continue;
    ++succeeded;
    for (auto& access : *result) report.accesses.push_back(std::move(access));
  }
  std::stable_sort(report.accesses.begin(), report.accesses.end(), [](const HorizonAccess& a, const HorizonAccess& b) {
    if (a.target_id != b.target_id) return a.target_id < b.target_id;
    if (a.observer_id != b.observer_id) return a.observer_id < b.observer_id;
    const double ka = std::bit_cast<double>(epoch_cache_key(a.start.epoch()));
    const double kb = std::bit_cast<double>(epoch_cache_key(b.start.epoch()));
    return std::strong_order(ka, kb) < 0;
  });
  if (succeeded < n) {
    log::write(log::Level::Warn, HORIZON_CONSTELLATION_LOG_TARGET,
               "Horizon access report: {}/{} satellites succeeded, {} skipped ({} accesses)", succeeded, n,
               n - succeeded, report.accesses.size());
  } else {
    log::write(log::Level::Info, HORIZON_CONSTELLATION_LOG_TARGET,
               "Horizon access report: {}/{} satellites succeeded ({} accesses)", n, n, report.accesses.size());
  }
  return report;
}

}  // namespace nv
