#include "estimation/satellite/tle_fit.hpp"

#include <cmath>
#include <memory>

#include "data/atomic_file.hpp"
#include "enums/enum_traits.hpp"
#include "estimation/batch/batch_least_squares.hpp"
#include "estimation/observation/simulated_observation.hpp"
#include "log/log.hpp"
#include "propagation/sgp4/sgp4.hpp"

namespace nv {
namespace {

// The number an element set carries when nothing names the object.
constexpr std::uint32_t UNKNOWN_SATELLITE_NUMBER = 99999;

// 0.0005° in radians.
constexpr double FIT_ANGULAR_NOISE = 8.726646259971648e-06;

// The satellite's Cartesian state, else its element set's own epoch state.
std::expected<CartesianState, Error> source_state(const Satellite& satellite, std::string_view missing) {
  if (satellite.cartesian_state) return *satellite.cartesian_state;
  if (!satellite.tle) return std::unexpected(Error::invalid_argument(std::string(missing)));
  auto state = tle_cartesian_state(*satellite.tle);
  if (!state) return std::unexpected(Error::from(state.error()));
  return std::move(*state);
}

std::uint32_t satellite_number(const Satellite& satellite) {
  if (satellite.norad_id) return *satellite.norad_id;
  return satellite.tle ? satellite.tle->satellite_number : UNKNOWN_SATELLITE_NUMBER;
}

std::expected<TLE, Error> osculating_tle(const Satellite& satellite, const CartesianState& state) {
  const double mu = egm96_constants().mu;
  auto elements = state.to_keplerian(mu);
  if (!elements) return std::unexpected(Error::from(elements.error()));
  TLE tle;
  tle.mean_elements = KeplerianState{state.epoch, *elements, mu, KeplerianType::Osculating};
  tle.ephemeris_type = static_cast<std::uint8_t>(keplerian_type_value(KeplerianType::Osculating));
  const SatellitePhysicalProperties& p = satellite.physical_properties;
  if (p.mass > 0.0) {
    tle.force_terms.b_term = p.drag_coefficient * p.drag_area / p.mass;
    tle.force_terms.agom = p.srp_coefficient * p.srp_area / p.mass;
  }
  tle.id = data::random_uuid_v4();
  tle.name = satellite.name;
  tle.satellite_number = satellite_number(satellite);
  if (satellite.tle) {
    tle.classification = satellite.tle->classification;
    tle.international_designator = satellite.tle->international_designator;
    tle.revolution_number = satellite.tle->revolution_number;
  }
  tle.element_set_number = 0;
  return tle;
}

std::expected<TLE, Error> fitted_tle(Satellite& satellite, KeplerianType type, const ModifiedJulianDate& t0) {
  const ModifiedJulianDate start(t0.days() - 7, t0.nanoseconds(), t0.time_system());
  const TimeSpan step = TimeSpan::from_seconds(TLE_FIT_STEP_SECONDS);
  auto window = satellite.propagate_window(start, t0, step, ReferenceFrame::TEME);
  if (!window) return std::unexpected(Error::from(window.error()));

  const Sensor sensor = tle_fit_sensor("tle-fit-sensor");
  auto observations = std::make_shared<std::vector<Observation>>();
  observations->reserve(TLE_FIT_SAMPLES);
  for (std::size_t k = 0; k < TLE_FIT_SAMPLES; ++k) {
    const ModifiedJulianDate epoch = start + TimeSpan::from_seconds(static_cast<double>(k) * TLE_FIT_STEP_SECONDS);
    auto state = satellite.state_at_epoch_mut(epoch, ReferenceFrame::TEME);
    if (!state) return std::unexpected(Error::from(state.error()));
    auto observation = synthetic_observation_from_states(sensor, *state);
    if (!observation) return std::unexpected(std::move(observation.error()));
    observations->push_back(std::move(*observation));
  }

  BatchLeastSquares solver = BatchLeastSquares::create(std::move(observations), satellite.clone());
  solver.output_type = type;
  solver.invalidate_solution();
  solver.estimate_drag = true;
  solver.invalidate_solution();
  solver.estimate_srp = type == KeplerianType::MeanBrouwerXP;
  solver.invalidate_solution();
  solver.max_iterations = TLE_FIT_MAX_ITERATIONS;
  // The fit's callers are documented to get ValueError for every failure of the solver,
  // non-convergence included.
  if (auto solved = solver.solve(false); !solved)
    return std::unexpected(solved.error().with_kind(Error::Kind::InvalidArgument));

  Satellite estimate = solver.current_estimate.clone();
  if (!estimate.tle) return std::unexpected(Error::invalid_argument("BLS did not produce a fitted TLE"));
  NV_DEBUG(SATELLITE_LOG_TARGET, "TLE fit complete for satellite {}", satellite.id);
  return std::move(*estimate.tle);
}

}  // namespace

Sensor tle_fit_sensor(std::string id) {
  Sensor sensor;
  sensor.id = std::move(id);
  sensor.angular_noise = FIT_ANGULAR_NOISE;
  sensor.range_noise = 0.1;
  sensor.range_rate_noise = 0.001;
  return sensor;
}

std::expected<TLE, Error> satellite_to_tle(Satellite& satellite, KeplerianType type) {
  if (satellite.tle && satellite.tle->mean_elements.keplerian_type == type) {
    NV_DEBUG(SATELLITE_LOG_TARGET, "TLE fast path: satellite {} already has {}", satellite.id, enum_text(type));
    TLE copy = *satellite.tle;
    copy.satellite_number = satellite_number(satellite);
    return copy;
  }
  NV_DEBUG(SATELLITE_LOG_TARGET, "Fitting {} TLE for satellite {}", enum_text(type), satellite.id);
  auto state = source_state(satellite, "satellite has no state to fit TLE from");
  if (!state) return std::unexpected(std::move(state.error()));
  auto tle =
      type == KeplerianType::Osculating ? osculating_tle(satellite, *state) : fitted_tle(satellite, type, state->epoch);
  if (!tle) return tle;
  // Element sets hold their epochs in UTC; a state given in another system keeps its instant.
  auto epoch = tle_epoch_of(tle->mean_elements.epoch);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  tle->mean_elements.epoch = *epoch;
  return tle;
}

std::expected<AdvancedStateBundle, Error> satellite_advanced_state_bundle(Satellite& satellite) {
  auto state = source_state(satellite, "satellite has no state to build advanced state bundle from");
  if (!state) return std::unexpected(std::move(state.error()));
  const double mu = egm96_constants().mu;
  auto elements = state->to_keplerian(mu);
  if (!elements) return std::unexpected(Error::from(elements.error()));
  auto kozai = satellite_to_tle(satellite, KeplerianType::MeanKozaiGP);
  if (!kozai) return std::unexpected(std::move(kozai.error()));
  auto brouwer = satellite_to_tle(satellite, KeplerianType::MeanBrouwerXP);
  if (!brouwer) return std::unexpected(std::move(brouwer.error()));
  AdvancedStateBundle bundle;
  bundle.epoch = state->epoch;
  bundle.reference_frame = state->reference_frame;
  bundle.osculating_keplerian = KeplerianState{state->epoch, *elements, mu, KeplerianType::Osculating};
  bundle.cartesian_state = std::move(*state);
  bundle.mean_kozai_gp = std::move(*kozai);
  bundle.mean_brouwer_xp = std::move(*brouwer);
  bundle.drag_coefficient = satellite.physical_properties.drag_coefficient;
  bundle.srp_coefficient = satellite.physical_properties.srp_coefficient;
  return bundle;
}

}  // namespace nv
