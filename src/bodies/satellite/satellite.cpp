/*
 * Builds satellites from element sets or Cartesian states, copies them for other work, and derives
 * orbit and mass figures from whichever source is held. Replacing a source also clears the sources
 * that would otherwise answer in its place, since state queries try the cache and the analytic
 * propagators before integrating. The copying functions build on one another, each dropping more
 * than the last, and rely on the integrator's own copy operations to start with empty working
 * memory. The setters validate before they write, so a refused value changes nothing.
 */
#include "bodies/satellite/satellite.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include <fmt/format.h>

#include "bodies/force_model/force_model.hpp"
#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/parse.hpp"
#include "data/atomic_file.hpp"
#include "propagation/integrator/mass_check.hpp"

namespace nv {

namespace {

// A NaN term gives 0, a negative one 0.
double non_negative(double value) { return value > 0.0 ? value : 0.0; }

}  // namespace

SatelliteIntegrator::SatelliteIntegrator()
    : SatelliteIntegrator(IntegratorSettings::balanced(), force_workspace_factory()) {}

// The integrator is built from the member force_model_, because the parameter has already been
// moved from. This relies on force_model_ being declared before integrator_ in the class, as
// members are initialised in declaration order.
SatelliteIntegrator::SatelliteIntegrator(IntegratorSettings settings, ForceModelFactory force_model)
    : force_model_(std::move(force_model)),
      integrator_(std::make_unique<Integrator>(std::move(settings), force_model_)) {}

SatelliteIntegrator::SatelliteIntegrator(const SatelliteIntegrator& other)
    : force_model_(other.force_model_), integrator_(std::make_unique<Integrator>(other.fresh())) {}

// Builds a full copy first and then moves it in, so an exception while copying leaves this object
// as it was. The self-assignment test also keeps the working memory, which a copy would lose.
SatelliteIntegrator& SatelliteIntegrator::operator=(const SatelliteIntegrator& other) {
  if (this != &other) *this = SatelliteIntegrator(other);
  return *this;
}

Integrator SatelliteIntegrator::fresh() const {
  Integrator integrator(integrator_->settings(), force_model_);
  // The constructor receives only the settings and the force-model builder, so the corrector form
  // has to be carried over separately.
  integrator.set_corrector_form(integrator_->corrector_form());
  // Copies share the per-epoch force tables the original was given (many propagations over one
  // window, as a batch fit makes, build them once).
  integrator.set_shared_context(integrator_->shared_cache());
  return integrator;
}

// The id and name are read before the element set is moved into with_tle. A name of two spaces
// gives the satellite number as id, while name keeps the two spaces.
Satellite Satellite::from_tle(TLE tle) {
  Satellite satellite;
  if (tle.name && !trim_unicode(*tle.name).empty())
    satellite.id = *tle.name;
  else
    satellite.id = std::to_string(tle.satellite_number);
  satellite.name = tle.name;
  return std::move(satellite).with_tle(std::move(tle));
}

Satellite Satellite::with_tle(TLE tle) && {
  ephemeris.reset();
  // Each branch reads the element set, so it is moved into the member only after the switch. A
  // propagator that cannot be built leaves its optional empty while the element set is still
  // stored.
  switch (tle.mean_elements.keplerian_type) {
    case KeplerianType::MeanKozaiPPT3: {
      auto propagator = PPT3::from_tle(tle);
      ppt3 = propagator ? std::optional<PPT3>(std::move(*propagator)) : std::nullopt;
      sgp4.reset();
      cartesian_state.reset();
      break;
    }
    // Areas and mass are set to one so that each coefficient carries its whole term: a b_term of
    // 0.02 gives 0.02 · 1 / 1 = 0.02. Changing the mass or an area afterwards therefore rescales
    // drag and radiation pressure.
    case KeplerianType::Osculating: {
      auto state = keplerian_to_cartesian(tle.mean_elements.elements, tle.mean_elements.epoch, ReferenceFrame::TEME,
                                          NUMERICAL_EARTH_MU);
      cartesian_state = state ? std::optional<CartesianState>(std::move(*state)) : std::nullopt;
      sgp4.reset();
      ppt3.reset();
      integration_checkpoint.reset();
      // The element set's drag and radiation terms enter the integrator directly as Cd·A/m
      // and Cr·A/m.
      physical_properties = {1.0, non_negative(tle.force_terms.b_term), 1.0,
                             tle.force_terms.agom ? non_negative(*tle.force_terms.agom) : 0.0, 1.0};
      break;
    }
    default: {
      auto propagator = SGP4::from_tle(tle);
      sgp4 = propagator ? std::optional<SGP4>(std::move(*propagator)) : std::nullopt;
      ppt3.reset();
      cartesian_state.reset();
      break;
    }
  }
  this->tle = std::move(tle);
  return std::move(*this);
}

// The cache and analytic propagators must go because they are consulted before integration and
// would answer for the old orbit. Physical properties, tanks and thrusters stay as they were.
Satellite Satellite::with_cartesian_state(CartesianState state) && {
  cartesian_state = std::move(state);
  tle.reset();
  sgp4.reset();
  ppt3.reset();
  ephemeris.reset();
  integration_checkpoint.reset();
  return std::move(*this);
}

void Satellite::copy_orbit_from(const Satellite& other) {
  if (&other == this) return;
  cartesian_state = other.cartesian_state;
  tle = other.tle;
  sgp4 = other.sgp4;
  ppt3 = other.ppt3;
  ephemeris = other.ephemeris;
  integration_checkpoint = other.integration_checkpoint;
  physical_properties = other.physical_properties;
  // Tanks are matched by position and only their propellant mass is copied. With three tanks here
  // and two in other, the third keeps its mass; dry_mass is not copied either.
  for (std::size_t i = 0; i < std::min(tanks.size(), other.tanks.size()); ++i) tanks[i].mass = other.tanks[i].mass;
  // The multi-step history belongs to the old orbit.
  integrator.get().invalidate_gj8_cache();
}

Satellite Satellite::clone() const { return *this; }

Satellite Satellite::clone_without_caches() const {
  Satellite copy = clone();
  copy.ephemeris.reset();
  copy.integration_checkpoint.reset();
  return copy;
}

// State queries on this copy can only integrate, while period, apoapsis, periapsis and
// keplerian_view still read the element set.
Satellite Satellite::copy_without_analytic_sources() const {
  Satellite copy = clone_without_caches();
  copy.sgp4.reset();
  copy.ppt3.reset();
  return copy;
}

// Without the element set, period and keplerian_view fall back to the Cartesian state, and
// apoapsis and periapsis return nothing.
Satellite Satellite::integrator_only_copy() const {
  Satellite copy = copy_without_analytic_sources();
  copy.tle.reset();
  return copy;
}

std::optional<double> Satellite::period() const {
  if (tle) {
    const KeplerianElements& elements = tle->mean_elements.elements;
    const double periapsis = elements.periapsis();
    const double apoapsis = elements.apoapsis();
    // The two radii add up to 2a, so a positive sum rejects hyperbolic elements, and their order
    // rejects a negative eccentricity. For a = 7000 km and e = 0.01 they are 6930 and 7070 km, and
    // the period is about 5828.5 s. Elements that fail the test fall through to the Cartesian
    // state.
    if (std::isfinite(periapsis) && std::isfinite(apoapsis) && periapsis + apoapsis > 0.0 && apoapsis >= periapsis) {
      const double a = elements.semi_major_axis;
      return 2.0 * std::numbers::pi * std::sqrt(a * a * a / tle->mean_elements.mu);
    }
  }
  if (!cartesian_state) return std::nullopt;
  auto period = cartesian_state->period(NUMERICAL_EARTH_MU);
  return period ? std::optional<double>(*period) : std::nullopt;
}

std::optional<double> Satellite::apoapsis() const {
  return tle ? std::optional<double>(tle->mean_elements.elements.apoapsis()) : std::nullopt;
}

std::optional<double> Satellite::periapsis() const {
  return tle ? std::optional<double>(tle->mean_elements.elements.periapsis()) : std::nullopt;
}

// Having no source is a success holding an empty optional; only a failed conversion gives the
// error text. Elements from the element set keep their own type and mu, so they may be mean rather
// than osculating.
std::expected<std::optional<KeplerianState>, std::string> Satellite::keplerian_view() const {
  if (tle) return tle->mean_elements;
  if (!cartesian_state) return std::nullopt;
  auto elements = cartesian_state->to_keplerian(NUMERICAL_EARTH_MU);
  if (!elements) return std::unexpected(elements.error().message());
  return KeplerianState{cartesian_state->epoch, *elements, NUMERICAL_EARTH_MU, KeplerianType::Osculating};
}

std::expected<std::optional<GeodeticPosition>, std::string> Satellite::geodetic_view() const {
  // The Cartesian state comes first here, whereas keplerian_view prefers the element set. The
  // order matters for osculating sets, which hold both.
  std::optional<CartesianState> state = cartesian_state;
  if (!state && tle) {
    auto epoch_state = tle_cartesian_state(*tle);
    if (!epoch_state) return std::unexpected(epoch_state.error().message());
    state = std::move(*epoch_state);
  }
  if (!state) return std::nullopt;
  auto position = GeodeticPosition::from_cartesian_state(*state);
  if (!position) return std::unexpected(position.error().message());
  return std::move(*position);
}

namespace {

// "{name} must be finite and non-negative; got {value} {unit}", the field unchanged.
std::expected<void, Error> set_non_negative(double& field, std::string_view name, double value, std::string_view unit) {
  // The condition is written as a negated acceptance so that NaN, which fails every ordered
  // comparison, is refused too.
  if (!(std::isfinite(value) && value >= 0.0))
    return std::unexpected(Error::invalid_argument(fmt::format("{} must be finite and non-negative; got {}{}{}", name,
                                                               format_display(value), unit.empty() ? "" : " ", unit)));
  field = value;
  return {};
}

}  // namespace

// With tanks present, wet_mass ignores the value set here, and the tanks are not adjusted to match
// it.
std::expected<void, Error> Satellite::set_mass(double kg) {
  if (auto usable = check_mass_for_forces(integrator.settings().force_model, kg); !usable) return usable;
  // Without drag and radiation pressure the mass still divides a burn's thrust and the tank-less
  // wet mass, so it is held to a mass's domain whatever forces fly.
  if (!(std::isfinite(kg) && kg > 0.0))
    return std::unexpected(
        Error::invalid_argument(fmt::format("mass must be finite and positive; got {} kg", format_display(kg))));
  physical_properties.mass = kg;
  return {};
}

std::expected<void, Error> Satellite::set_dry_mass(double kg) {
  return set_non_negative(dry_mass, "dry_mass", kg, "kg");
}

std::expected<void, Error> Satellite::set_drag_area(double square_metres) {
  return set_non_negative(physical_properties.drag_area, "drag_area", square_metres, "m^2");
}

std::expected<void, Error> Satellite::set_drag_coefficient(double coefficient) {
  return set_non_negative(physical_properties.drag_coefficient, "drag_coefficient", coefficient, "");
}

std::expected<void, Error> Satellite::set_srp_area(double square_metres) {
  return set_non_negative(physical_properties.srp_area, "srp_area", square_metres, "m^2");
}

std::expected<void, Error> Satellite::set_srp_coefficient(double coefficient) {
  return set_non_negative(physical_properties.srp_coefficient, "srp_coefficient", coefficient, "");
}

std::expected<Satellite, Error> Satellite::with_dry_mass(double kg) const {
  Satellite copy = clone();
  if (auto set = copy.set_dry_mass(kg); !set) return std::unexpected(std::move(set.error()));
  return copy;
}

double Satellite::wet_mass() const {
  if (tanks.empty()) return physical_properties.mass;
  double total = dry_mass;
  for (const Tank& tank : tanks) total += tank.mass;
  return total;
}

// An explicitly set norad_id takes precedence over the number in the element set, so the two may
// differ.
std::optional<std::uint32_t> Satellite::catalogue_number() const {
  if (norad_id) return norad_id;
  if (tle) return tle->satellite_number;
  return std::nullopt;
}

}  // namespace nv
