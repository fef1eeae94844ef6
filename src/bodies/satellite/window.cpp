// A satellite's states over a window, installed as its ephemeris cache so that later queries
// inside the window interpolate instead of propagating. A Gauss-Jackson 8 Cartesian source is
// integrated once across the window at its own step (restarting it per grid epoch would redo
// the start-up every time); every other source is walked on the requested grid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "bodies/satellite/detail/window_grid.hpp"
#include "bodies/satellite/detail/in_frame.hpp"
#include "bodies/satellite/satellite.hpp"
#include "core/allocation_failure.hpp"
#include "elements/ephemeris_span.hpp"
#include "eop/finals.hpp"
#include "frames/teme.hpp"
#include "parallel/cancel.hpp"
#include "propagation/integrator/single_step.hpp"
#include "propagation/window_order.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

namespace {

// Reservations stop here so that a very long window does not pre-allocate without bound; the
// tables still grow past it as needed.
constexpr std::size_t MAX_RESERVED_STATES = std::size_t{1} << 20;

// The ends compare with the span as the same instants, whatever system each is given in.
bool cache_covers(const std::optional<SharedEphemeris>& cache, const ModifiedJulianDate& start,
                  const ModifiedJulianDate& end) {
  return cache && spans_instants(cache->get().knots, start, end);
}

// A time-system conversion the span needs is a failure of the call, never a silently shorter
// table.
std::expected<double, PropagationError> seconds_from(const ModifiedJulianDate& later,
                                                     const ModifiedJulianDate& earlier) {
  auto span = later.difference(earlier);
  if (!span) return std::unexpected(PropagationError{PropagationErrorKind::EOPUnavailable, span.error().to_string()});
  return span->in_seconds();
}

std::size_t reservation(double span_seconds, double step_seconds) {
  const double count = std::ceil(std::abs(span_seconds) / step_seconds) + 2.0;
  if (!(count < static_cast<double>(MAX_RESERVED_STATES))) return MAX_RESERVED_STATES;
  return static_cast<std::size_t>(count);
}

using detail::in_frame;

std::optional<std::int32_t> ephemeris_norad_id(const Satellite& satellite) {
  const auto number = satellite.catalogue_number();
  if (!number) return std::nullopt;
  return static_cast<std::int32_t>(*number);
}

// The walk's TEME states written straight into the arc's knots, each brought to the cache's
// frame as it arrives. A failed conversion is kept and reported once the walk has ended, since a
// failure of the walk itself comes first. The walk's own reservation (room for its smallest
// step) is not taken: the caller reserves the arc at the step it expects, so the cached arc does
// not hold room for many times its knots.
class KnotOutput final : public WalkOutput {
 public:
  KnotOutput(EphemerisKnots& knots, ReferenceFrame frame, PerformancePriority priority)
      : knots_(knots), frame_(frame), priority_(priority) {}
  std::size_t size() const override { return knots_.size(); }
  void reserve_more(std::size_t) override {}
  void push_back(CartesianState state) override {
    if (failure_) return;
    last_ = state;
    auto converted = in_frame(std::move(state), frame_, priority_);
    if (!converted) {
      failure_ = std::move(converted.error());
      return;
    }
    knots_.push_back(*converted);
  }
  std::optional<PropagationError>& failure() { return failure_; }
  // The last state received, in TEME.
  const std::optional<CartesianState>& last() const { return last_; }

 private:
  EphemerisKnots& knots_;
  ReferenceFrame frame_;
  PerformancePriority priority_;
  std::optional<PropagationError> failure_;
  std::optional<CartesianState> last_;
};

// The dense run into `knots` in `frame`: backwards from the Cartesian epoch to start when the
// window begins earlier, the start state itself, then forwards to end, every integration step
// recorded (the start-up steps included, so that the table covers the window from its first
// step). Gives the last state in TEME, the checkpoint.
std::expected<CartesianState, PropagationError> dense_run(Satellite& satellite, const ModifiedJulianDate& start,
                                                          const ModifiedJulianDate& end, ReferenceFrame frame,
                                                          EphemerisKnots& knots) {
  const IntegratorSettings& settings = satellite.integrator.settings();
  auto teme = satellite.cartesian_state->to_reference_frame(ReferenceFrame::TEME,
                                                            settings.force_model.frame_transform_priority);
  if (!teme) return std::unexpected(PropagationError{PropagationErrorKind::StateConversion, teme.error().message()});
  if (!teme->velocity) return std::unexpected(PropagationError{PropagationErrorKind::VelocityRequired, {}});
  if (!std::isfinite(settings.step_size) || settings.step_size == 0.0)
    return std::unexpected(invalid_step_size(settings.step_size));
  const double h = default_integration_step_seconds(teme->position.to_eigen(), teme->velocity->to_eigen(),
                                                    std::abs(settings.step_size));

  const ModifiedJulianDate e0 = teme->epoch;
  auto before = seconds_from(e0, start);
  if (!before) return std::unexpected(std::move(before.error()));
  auto after = seconds_from(end, e0);
  if (!after) return std::unexpected(std::move(after.error()));

  knots.reserve(reservation(*before, h) + reservation(*after, h) + 1);
  KnotOutput output(knots, frame, settings.performance_priority);
  const IntegrationState origin{teme->position.to_eigen(), teme->velocity->to_eigen(), e0};
  Integrator& integrator = satellite.integrator.get();
  if (*before > 1e-9) {
    // Walked away from the window start, so the knots go in once the walk has ended.
    std::vector<CartesianState> earlier;
    auto run = integrator.state_at_signed_offset(start, origin, h, true, satellite.physical_properties, earlier, true);
    if (!run) return std::unexpected(std::move(run.error()));
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) output.push_back(std::move(*it));
  }
  CartesianState first = std::move(*teme);
  first.acceleration.reset();
  output.push_back(std::move(first));
  if (*after > 1e-9) {
    auto run = integrator.state_at_signed_offset(end, origin, h, false, satellite.physical_properties, output, true);
    if (!run) return std::unexpected(std::move(run.error()));
  }
  if (output.failure()) return std::unexpected(std::move(*output.failure()));
  return *output.last();
}

// The states `state_at` gives at every grid epoch, appended to `knots` in order; its first
// failure ends the walk.
template <class F>
std::expected<void, PropagationError> grid_states(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                  TimeSpan step, double step_seconds, EphemerisKnots& knots,
                                                  F&& state_at) {
  // Only the reservation uses the span, so a span that cannot be formed just reserves little.
  const auto span = end.difference(start);
  knots.reserve(reservation(span ? span->in_seconds() : 0.0, step_seconds));
  return detail::walk_window_grid(start, end, step,
                                  [&](const ModifiedJulianDate& t) -> std::expected<void, PropagationError> {
                                    if (parallel::stop_requested())
                                      return std::unexpected(PropagationError::interrupted());
                                    auto state = state_at(t);
                                    if (!state) return std::unexpected(std::move(state.error()));
                                    knots.push_back(*state);
                                    return {};
                                  });
}

// Geodetic sub-point and osculating shape of one TEME sample; the Earth-orientation stencil
// is kept across the samples of one call.
std::expected<OrbitPlotState, std::string> plot_row(const CartesianState& state, eop::Finals1980StencilCache& eop) {
  const double r = state.position.magnitude();
  if (!std::isfinite(r) || r == 0.0) return std::unexpected("invalid state radius");
  auto elements = state.to_keplerian(ORBIT_PLOT_MU);
  if (!elements) return std::unexpected(elements.error().message());
  const auto utc = state.epoch.to_system(TimeSystem::UTC);
  if (!utc) return std::unexpected("UTC conversion failed: " + utc.error().to_string());
  auto itrf = frames::teme_to_itrf_cached_eop(state.state_pair(), eop, eop::UtcDay{utc->days(), utc->nanoseconds()});
  if (!itrf) return std::unexpected(itrf.error().to_string());
  const GeodeticCoordinates geodetic = geodetic_from_itrf_position(CartesianVector::from_eigen(itrf->position));
  return orbit_plot_state_of(state, r, *elements, geodetic);
}

}  // namespace

std::expected<const Ephemeris*, PropagationError> Satellite::propagate_window(const ModifiedJulianDate& start,
                                                                              const ModifiedJulianDate& end,
                                                                              TimeSpan step, ReferenceFrame frame) {
  // The request is checked before the cache may answer it, so that a step or a window refused
  // on a fresh satellite is refused on a cached one too (a caller sampling the answer at that
  // step would otherwise run without bound).
  const double step_seconds = step.in_seconds();
  if (!std::isfinite(step_seconds) || !(step_seconds > 0.0)) return std::unexpected(invalid_step_size(step_seconds));
  if (auto reversed = window_order_refusal(start, end))
    return std::unexpected(PropagationError{PropagationErrorKind::Generic, std::move(*reversed)});
  const auto span = end.difference(start);
  const std::uint64_t epochs = window_epoch_count(span ? span->in_seconds() : 0.0, step_seconds);
  if (auto refusal = window_size_refusal(epochs, 1))
    return std::unexpected(PropagationError{PropagationErrorKind::Generic, std::move(*refusal)});

  if (cache_covers(ephemeris, start, end) && ephemeris->get().knots.frame(0) == frame) return &ephemeris->get();

  // A walk that fails or is stopped part-way leaves the satellite as it was: the integration
  // checkpoint the walk advances is put back, and the cache is only replaced at the end.
  std::optional<IntegrationCheckpoint> saved_checkpoint = integration_checkpoint;
  auto built = allocating([&] { return fmt::format("the ephemeris of satellite {}: {} states", id, epochs); },
                          [&] { return window_states(start, end, step, frame); });
  if (!built) {
    integration_checkpoint = std::move(saved_checkpoint);
    return std::unexpected(std::move(built.error()));
  }
  auto& [knots, checkpoint] = *built;

  Ephemeris table;
  table.satellite_id = id;
  if (auto norad = ephemeris_norad_id(*this)) table.norad_id = *norad;
  table.knots = std::move(knots);
  ephemeris_grid_and_radius_bounds(table);
  ephemeris = SharedEphemeris(std::move(table));
  if (checkpoint) integration_checkpoint = std::move(checkpoint);
  return &ephemeris->get();
}

std::expected<std::pair<EphemerisKnots, std::optional<CartesianState>>, PropagationError> Satellite::window_states(
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, ReferenceFrame frame) {
  const double step_seconds = step.in_seconds();
  const IntegratorSettings& settings = integrator.settings();
  EphemerisKnots knots;
  std::optional<CartesianState> checkpoint;
  if (!sgp4 && cartesian_state && settings.integrator_type == IntegratorType::GaussJackson8) {
    auto last = dense_run(*this, start, end, frame, knots);
    if (!last) return std::unexpected(std::move(last.error()));
    checkpoint = std::move(*last);
  } else {
    // PPT3 answers every grid epoch itself, wrapped with this satellite and the epoch; the
    // other sources go through the ordinary dispatch (old cache, propagators, checkpoint).
    auto walked =
        ppt3 ? grid_states(start, end, step, step_seconds, knots,
                           [&](const ModifiedJulianDate& t) -> std::expected<CartesianState, PropagationError> {
                             auto state = ppt3->state_at_epoch(t);
                             if (!state)
                               return std::unexpected(
                                   wrap_propagation_error_with_satellite(std::move(state.error()), id, t, "PPT3"));
                             return in_frame(std::move(*state), frame, settings.performance_priority);
                           })
             : grid_states(start, end, step, step_seconds, knots,
                           [&](const ModifiedJulianDate& t) { return state_at_epoch_mut(t, frame); });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return std::pair{std::move(knots), std::move(checkpoint)};
}

std::expected<OrbitPlotData, std::string> Satellite::orbit_plot_data(const ModifiedJulianDate& start,
                                                                     const ModifiedJulianDate& end, TimeSpan step) {
  if (auto refusal = window_span_refusal(start, end)) return std::unexpected(std::move(*refusal));
  auto window = propagate_window(start, end, step, ReferenceFrame::TEME);
  if (!window) return std::unexpected(window.error().to_string());
  const Ephemeris& table = **window;
  OrbitPlotData data;
  data.satellite_id = table.satellite_id;
  if (table.knots.empty()) return data;
  const ModifiedJulianDate last = table.knots.back_epoch();
  // The samples span the whole cache, which may be wider than the window checked above.
  const auto cached_span = last.difference(table.knots.front_epoch());
  if (auto refusal =
          window_size_refusal(window_epoch_count(cached_span ? cached_span->in_seconds() : 0.0, step.in_seconds()), 1))
    return std::unexpected(std::move(*refusal));
  const bool advances = step.in_seconds() > 0.0;
  eop::Finals1980StencilCache eop;
  for (ModifiedJulianDate t = table.knots.front_epoch(); !(last < t); t = t.add_span(step)) {
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted().to_string());
    // Only an empty table leaves an epoch unanswered, and that was ruled out above.
    if (auto state = table.state_at_epoch(t)) {
      auto row = plot_row(*state, eop);
      if (!row) return std::unexpected(std::move(row.error()));
      push_state_row_to_columns(data, *row);
    }
    if (!advances) break;
  }
  return data;
}

std::optional<TimeSpan> Satellite::integrator_window_step(const ModifiedJulianDate& start,
                                                          const ModifiedJulianDate& end) const {
  if (sgp4 || ppt3 || !cartesian_state || !cartesian_state->velocity || cache_covers(ephemeris, start, end))
    return std::nullopt;
  const double seconds =
      default_integration_step_seconds(cartesian_state->position.to_eigen(), cartesian_state->velocity->to_eigen(),
                                       std::abs(integrator.settings().step_size));
  if (!std::isfinite(seconds) || !(seconds > 0.0)) return std::nullopt;
  const auto total = static_cast<std::int64_t>(std::llround(seconds * 1e9));
  std::int64_t days = total / NANOSECONDS_PER_DAY;
  std::int64_t nanoseconds = total % NANOSECONDS_PER_DAY;
  if (nanoseconds < 0) {
    nanoseconds += NANOSECONDS_PER_DAY;
    --days;
  }
  return TimeSpan{std::clamp(days, -MAX_EPOCH_DAYS, MAX_EPOCH_DAYS), nanoseconds};
}

std::optional<std::string> Satellite::window_propagation_error(const ModifiedJulianDate& start,
                                                               const ModifiedJulianDate& end) const {
  const auto step = integrator_window_step(start, end);
  if (!step) return std::nullopt;
  Satellite trial = clone();
  auto window = trial.propagate_window(start, end, *step, ReferenceFrame::TEME);
  if (window) return std::nullopt;
  return window.error().to_string();
}

Satellite Satellite::copy_for_window(const ModifiedJulianDate& start, const ModifiedJulianDate& end) const {
  const bool covered = cache_covers(ephemeris, start, end) && ephemeris->get().knots.frame(0) == ReferenceFrame::TEME;
  if (!sgp4 && cartesian_state && integrator.settings().integrator_type == IntegratorType::GaussJackson8 && !covered)
    return clone_without_caches();
  return clone();
}

std::optional<double> ephemeris_cache_window_step(const std::optional<SharedEphemeris>& cache,
                                                  const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  if (!cache_covers(cache, start, end) || cache->get().knots.size() < 2) return std::nullopt;
  auto span = end.difference(start);
  if (!span) return std::nullopt;
  const double seconds = span->in_seconds();
  if (!(seconds > 0.0)) return std::nullopt;
  const double step = seconds / static_cast<double>(cache->get().knots.size() - 1);
  if (!std::isfinite(step) || !(step > 0.0)) return std::nullopt;
  return step;
}

}  // namespace nv
