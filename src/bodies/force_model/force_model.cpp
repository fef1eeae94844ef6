/*
 * Sums the accelerations on a satellite in km/s²: Earth gravity, third bodies, radiation pressure,
 * tides and drag. evaluate_force_model rejects bad input, fetches the Earth rotation that gravity,
 * tides and drag share, and adds each enabled term; the first failure ends it with no partial sum.
 * Rotations and body positions come through ForceWorkspace, which tries a shared grid, then its
 * own memos, and computes only on a miss. Evaluation changes the memos, so a workspace belongs to
 * one integration at a time, and reset() must separate different satellites.
 */
#include "bodies/force_model/force_model.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "core/constants.hpp"
#include "forces/atmosphere/atmosphere_model.hpp"
#include "forces/atmosphere/space_weather_terms.hpp"
#include "forces/gravity/earth_model.hpp"
#include "forces/perturbations/radiation_pressure.hpp"
#include "forces/perturbations/sun_moon.hpp"
#include "forces/perturbations/third_body.hpp"
#include "bodies/force_model/force_epoch_cache.hpp"
#include "log/log.hpp"
#include "time/leap_second.hpp"
#include "propagation/integrator/single_step.hpp"

namespace nv {
namespace {

constexpr double NANOSECONDS_PER_DAY_DOUBLE = 8.64e13;
constexpr double EARTH_ROTATION_RATE = 7.2921158553e-5;  // rad/s
using constants::RAD_TO_DEG;
// The drag geometry always uses the EGM2008 ellipsoid, whatever field the gravity uses.
constexpr double DRAG_EQUATORIAL_RADIUS = 6378.136;  // km
// This constant and the next add up to 1 and must change together, or the drag ellipsoid's radius
// at the equator no longer equals the equatorial radius.
constexpr double ONE_MINUS_E2 = 0.9933056200098587;
constexpr double E2 = 0.0066943799901413165;

PropagationError eop_unavailable(std::string detail) {
  return {PropagationErrorKind::EOPUnavailable, std::move(detail)};
}

// Index for both the last-position memos and the warned flags; any body but the Sun takes slot 1.
std::size_t body_slot(CelestialBody body) { return body == CelestialBody::Sun ? 0 : 1; }

// The registry entry of the settings' drag model; a model it refuses fails the propagation with
// the registry's text.
std::expected<const bodies::AtmosphereModel*, PropagationError> drag_atmosphere(const ForceModelSettings& settings) {
  auto model = bodies::atmosphere_model(settings.drag_model);
  if (!model) return std::unexpected(PropagationError{PropagationErrorKind::Generic, std::move(model.error())});
  return *model;
}

// Beyond the span of a loaded Sun or Moon table the analytic series stands in, as it does for the
// analytic source; the first such epoch of each body in the process is reported. Nothing when the
// table cannot be loaded or the epoch lies within its span (no value there is an error).
std::optional<Eigen::Vector3d> series_beyond_table(CelestialBody body, const ModifiedJulianDate& epoch) {
  const bool sun = body == CelestialBody::Sun;
  const auto span = sun ? bodies::Sun::table_span() : bodies::Moon::table_span();
  const auto utc = epoch.to_system(TimeSystem::UTC);
  // The span's first and last instants count as inside. Giving up for an epoch inside the table
  // keeps a real lookup failure from being hidden by the series.
  if (!span || !utc || !(*utc < span->first || span->last < *utc)) return std::nullopt;
  auto series = sun ? bodies::Sun::position_at_epoch(epoch, PerformancePriority::Speed)
                    : bodies::Moon::position_at_epoch(epoch, PerformancePriority::Speed);
  if (!series) return std::nullopt;
  static std::array<std::atomic<bool>, 2> warned{};
  // exchange hands back the old flag, so of several threads arriving together only one logs.
  if (!warned[body_slot(body)].exchange(true)) {
    const char* name = sun ? "Sun" : "Moon";
    NV_WARN("norvane::bodies::force_model",
            "{} position at {} lies outside the {} table ({} to {}); the force model uses the analytic {} series "
            "outside the table (reported once)",
            name, *utc, name, span->first, span->last, name);
  }
  return series;
}

}  // namespace

// ---- hash memo ----------------------------------------------------------------------------------

namespace detail {

template <class Value>
std::size_t EpochHashMemo<Value>::hash(const EpochKey& key, std::uint8_t tag) {
  // The time system is shifted up by 8 bits below to leave the low byte to the tag, so one instant
  // under two tags hashes from different bits. The closing shifts and multiply carry high bits
  // down, because the slot index uses only the low ones.
  std::uint64_t h = static_cast<std::uint64_t>(key.days) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<std::uint64_t>(key.nanoseconds) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= (static_cast<std::uint64_t>(key.time_system) << 8 | tag) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

// Linear probing from the hashed slot. The mask works only for a power-of-two table, and a search
// for an absent key ends only because insert keeps at least half the slots unused. The pointer
// refers into the table, so the value must be copied before the next insert.
template <class Value>
const Value* EpochHashMemo<Value>::find(const EpochKey& key, std::uint8_t tag) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash(key, tag) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.used) return nullptr;
    if (slot.tag == tag && slot.key == key) return &slot.value;
  }
}

template <class Value>
void EpochHashMemo<Value>::insert(const EpochKey& key, std::uint8_t tag, const Value& value) {
  // At the limit everything is forgotten at once instead of evicting single entries; lost values
  // are just computed again.
  if (size_ >= kLimit) clear();
  // Keeps the table at most half full: with 16 slots, 8 entries fit and the ninth insert doubles
  // it to 32.
  if (2 * (size_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash(key, tag) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!slot.used) {
      slot = Slot{key, tag, true, value};
      ++size_;
      return;
    }
    if (slot.tag == tag && slot.key == key) {
      slot.value = value;
      return;
    }
  }
}

template <class Value>
void EpochHashMemo<Value>::clear() {
  if (size_ == 0) return;
  // Only the flags are dropped; the slots stay allocated for the next fill.
  for (Slot& slot : slots_) slot.used = false;
  size_ = 0;
}

template <class Value>
void EpochHashMemo<Value>::grow() {
  // After the swap `old` holds the entries and the table is empty and twice as large. Entries are
  // inserted again rather than copied over, because the wider mask changes their slots; the count
  // restarts at 0 since insert raises it.
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  size_ = 0;
  for (const Slot& slot : old)
    if (slot.used) insert(slot.key, slot.tag, slot.value);
}

template class EpochHashMemo<Eigen::Matrix3d>;
template class EpochHashMemo<Eigen::Vector3d>;

}  // namespace detail

// ---- free pieces --------------------------------------------------------------------------------

std::uint32_t gravity_degree(const ForceModelSettings& settings, double radius_km) {
  // Without the adaptive option the radius plays no part: the configured order is used, or the
  // model's full degree when none is set.
  if (!settings.use_adaptive_gravity) {
    if (settings.gravity_order) return *settings.gravity_order;
    return bodies::earth_model(settings.gravity_model).table->max_degree;
  }
  // Higher harmonics decay as (R/r)^n: far from the Earth they add nothing but cost.
  const std::uint32_t cap = radius_km < 10000.0   ? 36
                            : radius_km < 15000.0 ? 30
                            : radius_km < 20000.0 ? 25
                            : radius_km < 30000.0 ? 15
                            : radius_km < 40000.0 ? 10
                                                  : 8;
  // The configured order can lower the cap but not raise it: at 12000 km the cap is 30, so an
  // order of 20 gives 20 and an order of 70 gives 30.
  return settings.gravity_order ? std::min(*settings.gravity_order, cap) : cap;
}

// Returns the matrix from Earth-fixed to inertial axes, so callers use its transpose to go the
// other way. The UTC date comes along so that the density model need not convert the epoch again.
// Sidereal time gives the spin angle, and the pole coordinates add the small tilt of the axis.
std::expected<std::pair<Eigen::Matrix3d, double>, PropagationError> compute_earth_fixed_rotation(
    const ModifiedJulianDate& epoch, eop::Finals1980StencilCache& stencil) {
  // Inside an inserted leap second the reading carries the UT1 shift that keeps the Earth turning.
  const auto reading = ut1_reading(epoch);
  if (!reading) return std::unexpected(eop_unavailable(reading.error().to_string()));
  const ModifiedJulianDate* utc = &reading->utc;
  const double mjd_utc =
      static_cast<double>(utc->days()) + static_cast<double>(utc->nanoseconds()) / NANOSECONDS_PER_DAY_DOUBLE;
  const auto fields = eop::finals_1980_at_cached(stencil, eop::UtcDay{utc->days(), utc->nanoseconds()});
  if (!fields) return std::unexpected(eop_unavailable("Finals 1980 lookup failed: " + fields.error().to_string()));

  const double ut1_utc_ns = fields->ut1_utc_ns + static_cast<double>(reading->ut1_shift_ns);
  // Julian centuries of UT1 from J2000. At a UT1 date of 51544.5 t is 0, the sidereal time is
  // 67310.54841 s and the angle below is about 4.89496 rad.
  const double t = (mjd_utc + ut1_utc_ns / NANOSECONDS_PER_DAY_DOUBLE + 2400000.5 - 2451545.0) / 36525.0;
  double gmst = std::fmod(67310.54841 + 3164400184.812866 * t + 0.093104 * t * t - 6.2e-6 * t * t * t, 86400.0);
  // fmod keeps the sign of its first argument, so epochs before 2000 can give a negative
  // remainder; adding a day brings it back into range.
  if (gmst < 0.0) gmst += 86400.0;
  constexpr double two_pi = 2.0 * std::numbers::pi;
  double theta = std::fmod(gmst * 7.27220521664304e-5, two_pi);
  if (theta < 0.0) theta += two_pi;

  const double ct = std::cos(theta), st = std::sin(theta);
  Eigen::Matrix3d r3;
  r3 << ct, st, 0.0, -st, ct, 0.0, 0.0, 0.0, 1.0;
  const double cx = std::cos(fields->polar_x), sx = std::sin(fields->polar_x);
  const double cy = std::cos(fields->polar_y), sy = std::sin(fields->polar_y);
  Eigen::Matrix3d w;
  w << cx, sx * sy, sx * cy, 0.0, cy, -sy, -sx, cx * sy, cx * cy;
  return std::pair<Eigen::Matrix3d, double>{(w * r3).transpose(), mjd_utc};
}

// Exponential profile with a 60 km scale height: 3.725e-12 at 400 km and about 1.370e-12 at 460
// km. Above 120 km it is corrected for the exospheric temperature, unless that is zero or
// negative.
double ballistic_density(double altitude_km, double exospheric_temperature_k) {
  const double h = altitude_km;
  if (h > 1200.0) return 0.0;
  const double base = h < 0.0 ? 3.725e-12 : 3.725e-12 * std::exp(-(h - 400.0) / 60.0);
  if (h <= 120.0 || exospheric_temperature_k <= 0.0) return base;
  // Mean molecular mass falls from N2/O2 to atomic oxygen and helium with height.
  const double molar_mass = h <= 200.0    ? 28.0
                            : h <= 500.0  ? 28.0 - 12.0 * (h - 200.0) / 300.0
                            : h <= 1000.0 ? 16.0 - 8.0 * (h - 500.0) / 500.0
                            : h <= 1500.0 ? 8.0 - 4.0 * (h - 1000.0) / 500.0
                                          : 4.0;
  // The factor is 1 where 1/T equals the constant, at about 893.08 K, and above 1 for hotter air.
  // At 350 km the molar mass is 28 - 12 * 150 / 300 = 22. The 1000 turns kilometres into metres.
  const double factor = std::exp((0.0011197205177587673 - 1.0 / exospheric_temperature_k) * (h - 120.0) * 1000.0 *
                                 molar_mass * 9.80665 / 8314.32);
  return base * factor;
}

// ---- workspace ----------------------------------------------------------------------------------

void ForceWorkspace::reset() {
  // Needed before the workspace serves another satellite or other settings: the inclination is
  // remembered under no key at all, and the density only by epoch and altitude. The shared grid
  // and the gravity evaluator are kept.
  density_memo_.present = false;
  inclination_memo_.present = false;
  tide_memo_.present = false;
  for (BodyMemo& memo : body_memo_) memo.present = false;
  nrlmsise_memo_.present = false;
  third_body_memo_.clear();
  rotation_memo_.clear();
  body_hash_memo_.clear();
}

std::expected<ForceWorkspace::RotationResult, PropagationError> ForceWorkspace::rotation_of(
    const ModifiedJulianDate& epoch) {
  // A grid sample left empty falls through to the memo and the full computation, which then either
  // succeeds or reports the real error.
  if (shared_cache_) {
    if (const auto k = shared_cache_->index_of(epoch); k && shared_cache_->rotation(*k))
      return RotationResult{*shared_cache_->rotation(*k), std::nullopt};
  }
  const EpochKey key = EpochKey::of(epoch);
  if (const Eigen::Matrix3d* hit = rotation_memo_.find(key, 0)) return RotationResult{*hit, std::nullopt};
  auto computed = compute_earth_fixed_rotation(epoch, stencil_);
  if (!computed) return std::unexpected(std::move(computed.error()));
  rotation_memo_.insert(key, 0, computed->first);
  // Only a fresh computation supplies the UTC date; grid and memo hits return none, and
  // model_density then derives it from the epoch.
  return RotationResult{computed->first, computed->second};
}

// With drag off the drag model is not looked up, so its setting cannot fail the check.
std::expected<void, PropagationError> check_force_model_settings(const IntegratorSettings& settings) {
  if (!settings.force_model.include_drag) return {};
  if (auto model = drag_atmosphere(settings.force_model); !model) return std::unexpected(std::move(model.error()));
  return {};
}

std::expected<void, PropagationError> ForceWorkspace::check_settings(const IntegratorSettings& settings) const {
  return check_force_model_settings(settings);
}

std::expected<Eigen::Matrix3d, PropagationError> ForceWorkspace::earth_fixed_rotation(const ModifiedJulianDate& epoch) {
  auto result = rotation_of(epoch);
  if (!result) return std::unexpected(std::move(result.error()));
  return result->rotation;
}

std::expected<Eigen::Vector3d, PropagationError> ForceWorkspace::body_position(EphemerisSource source,
                                                                               CelestialBody body,
                                                                               const ModifiedJulianDate& epoch) {
  // Only the tabulated source may use the shared grid, whose Sun and Moon samples were made at
  // table precision; an analytic request must not receive them.
  const bool tabulated = source == EphemerisSource::Horizons;
  if (tabulated && shared_cache_) {
    if (const auto k = shared_cache_->index_of(epoch)) {
      const auto& entry = body == CelestialBody::Sun ? shared_cache_->sun(*k) : shared_cache_->moon(*k);
      if (entry) return *entry;
    }
  }
  const EpochKey key = EpochKey::of(epoch);
  BodyMemo& last = body_memo_[body_slot(body)];
  // Fast path for repeated calls at one epoch, ahead of the hash lookup. The source must match
  // too, since one epoch can have both a tabulated and an analytic position.
  if (last.present && last.tabulated == tabulated && last.epoch == key) return last.position;
  // The lowest bit holds the source and the bits above it the body, which keeps the four kinds of
  // position apart in one table.
  const auto tag = static_cast<std::uint8_t>(static_cast<unsigned>(body) << 1 | (tabulated ? 1u : 0u));
  if (const Eigen::Vector3d* hit = body_hash_memo_.find(key, tag)) {
    last = BodyMemo{true, key, tabulated, *hit};
    return *hit;
  }
  const PerformancePriority priority = tabulated ? PerformancePriority::Precision : PerformancePriority::Speed;
  auto position = body == CelestialBody::Sun ? bodies::Sun::position_at_epoch(epoch, priority)
                                             : bodies::Moon::position_at_epoch(epoch, priority);
  if (!position && tabulated) position = series_beyond_table(body, epoch);
  if (!position) {
    // Say where the table was looked for and why it failed, as every missing data file does.
    std::string detail = body == CelestialBody::Sun ? "Sun" : "Moon";
    if (tabulated)
      detail += " (" +
                (body == CelestialBody::Sun ? bodies::Sun::table_unavailable_text()
                                            : bodies::Moon::table_unavailable_text()) +
                ")";
    return std::unexpected(PropagationError{PropagationErrorKind::EphemerisUnavailable, std::move(detail)});
  }
  body_hash_memo_.insert(key, tag, *position);
  last = BodyMemo{true, key, tabulated, *position};
  return *position;
}

std::expected<double, PropagationError> ForceWorkspace::model_density(
    const ForceModelSettings& settings, bool fidelity, const ModifiedJulianDate& epoch, std::optional<double> utc_mjd,
    const Eigen::Matrix3d& rotation, const Eigen::Vector3d& r, const Eigen::Vector3d& v, const Eigen::Vector3d& p,
    double altitude, double latitude, double longitude) {
  // The remembered density answers when the epoch is equal and the altitude differs by less than
  // 0.001 km: 400 and 400.0005 share one value, 400 and 400.002 do not. Latitude, longitude and
  // settings are not compared.
  const EpochKey key = EpochKey::of(epoch);
  // Stages of one step share the epoch and sit within metres of each other.
  if (density_memo_.present && density_memo_.epoch == key && std::abs(altitude - density_memo_.altitude) < 0.001)
    return density_memo_.density;
  auto model = drag_atmosphere(settings);
  if (!model) return std::unexpected(std::move(model.error()));

  bodies::DensityQuery query;
  query.epoch = epoch;
  // If this conversion fails, the date stays empty and the NRLMSISE-00 inputs are left out of the
  // query.
  if (!utc_mjd) {
    if (const auto utc = epoch.to_system(TimeSystem::UTC))
      utc_mjd = static_cast<double>(utc->days()) + static_cast<double>(utc->nanoseconds()) / NANOSECONDS_PER_DAY_DOUBLE;
  }
  query.utc_mjd = utc_mjd;
  query.position = std::array<double, 3>{p.x(), p.y(), p.z()};
  query.altitude = altitude;
  query.latitude = latitude;
  query.longitude = longitude;
  query.fidelity = fidelity;
  // This model alone is given the Sun, turned into Earth-fixed axes to match the position in the
  // query.
  if (settings.drag_model == DragModel::HarrisPriester) {
    auto sun = body_position(settings.ephemeris_source, CelestialBody::Sun, epoch);
    if (!sun) return std::unexpected(std::move(sun.error()));
    const Eigen::Vector3d sun_fixed = rotation.transpose() * *sun;
    query.sun_position = std::array<double, 3>{sun_fixed.x(), sun_fixed.y(), sun_fixed.z()};
  }
  // Taken from the first state that needs it after a reset, then kept. It is the angle between r x
  // v and the z axis: r along x and v along z give acos(0), a quarter turn. Purely radial motion
  // has no orbit plane and gets 0, which avoids a division by zero.
  if (!inclination_memo_.present) {
    const Eigen::Vector3d h = r.cross(v);
    const double h2 = h.squaredNorm();
    inclination_memo_ = {true, h2 == 0.0 ? 0.0 : std::acos(h.z() / std::sqrt(h2))};
  }
  query.inclination = inclination_memo_.inclination;
  if (settings.drag_model == DragModel::NRLMSISE00 && utc_mjd) {
    const double mjd = *utc_mjd;
    const auto day = static_cast<std::int64_t>(std::floor(mjd));
    const int bin = bodies::three_hour_bin(mjd);
    // The inputs are rebuilt only when the day or the bin changes; within a bin each call just
    // interpolates them to its own instant.
    if (!nrlmsise_memo_.present || nrlmsise_memo_.day != day || nrlmsise_memo_.bin != bin)
      nrlmsise_memo_ = {true, day, bin, bodies::NrlmsiseInputs::build_for_epoch(mjd)};
    if (nrlmsise_memo_.inputs.valid) query.nrlmsise = nrlmsise_memo_.inputs.interpolate_at(mjd);
  }
  // A registry entry without a density function means zero density and hence no drag, not an
  // error.
  const double density = *model && (*model)->density ? (*model)->density(query) : 0.0;
  density_memo_ = {true, key, altitude, density};
  return density;
}

// ---- evaluation ---------------------------------------------------------------------------------

std::expected<Eigen::Vector3d, PropagationError> ForceWorkspace::acceleration(
    const IntegratorSettings& settings, const ModifiedJulianDate& epoch, const Eigen::Vector3d& r,
    const Eigen::Vector3d& v, const SatellitePhysicalProperties& properties, double mass_kg) {
  return evaluate_force_model(settings, epoch, r, v, properties, mass_kg, *this);
}

std::expected<Eigen::Vector3d, PropagationError> evaluate_force_model(
    const IntegratorSettings& settings, const ModifiedJulianDate& epoch, const Eigen::Vector3d& r,
    const Eigen::Vector3d& v, const SatellitePhysicalProperties& properties, double mass_kg, ForceWorkspace& ws) {
  const ForceModelSettings& fm = settings.force_model;
  if (fm.central_body != CelestialBody::Earth)
    return std::unexpected(
        PropagationError{PropagationErrorKind::StateConversion, "Only Earth is currently supported as central body"});

  // A non-finite state has no acceleration, and the memos and tables below are keyed and indexed
  // by finite values only: one check here, none in the terms.
  if (!r.allFinite() || !v.allFinite()) return std::unexpected(non_finite_state_error(epoch, r, v));
  const double radius = r.norm();
  const std::uint32_t degree = gravity_degree(fm, radius);
  // Mass must be positive because drag divides the area by it; a mass of 0 turns drag and
  // radiation pressure off without an error.
  const bool drag_on = mass_kg > 0.0 && radius <= fm.atmosphere_radius && fm.include_drag;

  auto rotation_result = ws.rotation_of(epoch);
  if (!rotation_result) return std::unexpected(std::move(rotation_result.error()));
  const Eigen::Matrix3d& m = rotation_result->rotation;

  const bodies::EarthModel& earth = bodies::earth_model(fm.gravity_model);
  // Built once, at the model's full degree rather than the degree of this call, so that a later
  // call closer to the Earth can ask for more terms.
  if (!ws.pines_) ws.pines_.emplace(earth.table->max_degree);
  const Eigen::Vector3d gravity = ws.pines_->acceleration(r, m, *earth.table, degree);

  Eigen::Vector3d perturbation = Eigen::Vector3d::Zero();
  // Entered for radiation pressure alone as well; the third-body sum is then zero.
  if (!fm.third_bodies.empty() || fm.use_srp) {
    // The stages of a step may share an epoch but not a position: the sum serves only the
    // position it was computed for.
    bodies::ThirdBodyMemo::Sum memo{Eigen::Vector3d::Zero(), std::nullopt};
    if (const bodies::ThirdBodyMemo::Sum* hit = ws.third_body_memo_.find(epoch, r)) {
      memo = *hit;
    } else {
      for (const CelestialBody body : fm.third_bodies) {
        // The Earth's own pull is already the gravity term.
        if (body == CelestialBody::Earth) continue;
        auto position = ws.body_position(fm.ephemeris_source, body, epoch);
        if (!position) return std::unexpected(std::move(position.error()));
        memo.acceleration += bodies::third_body_acceleration(body, r, *position);
        // Kept with the sum so that radiation pressure needs no second lookup, even when the sum
        // is later found in the memo.
        if (body == CelestialBody::Sun) memo.sun_position = *position;
      }
      ws.third_body_memo_.store(epoch, r, memo);
    }
    perturbation = memo.acceleration;
    // Added outside the memo, which holds only the third-body sum, because this term also depends
    // on mass, area and coefficient.
    if (mass_kg > 0.0 && fm.use_srp) {
      Eigen::Vector3d sun;
      if (memo.sun_position) {
        sun = *memo.sun_position;
      } else {
        auto looked_up = ws.body_position(fm.ephemeris_source, CelestialBody::Sun, epoch);
        if (!looked_up) return std::unexpected(std::move(looked_up.error()));
        sun = *looked_up;
      }
      perturbation +=
          bodies::srp_acceleration(r, sun, fm.use_shadow, properties.srp_coefficient, properties.srp_area / mass_kg);
    }
  }
  Eigen::Vector3d total = perturbation + gravity;

  if (fm.include_tides) {
    const Eigen::Vector3d body_fixed = m.transpose() * r;
    const EpochKey key = EpochKey::of(epoch);
    auto& memo = ws.tide_memo_;
    // The coefficient corrections depend on the epoch but not on the satellite's position, so
    // stages at one epoch share them; the acceleration below is computed for each position.
    if (!(memo.present && memo.epoch == key)) {
      auto sun = ws.body_position(fm.ephemeris_source, CelestialBody::Sun, epoch);
      if (!sun) return std::unexpected(std::move(sun.error()));
      auto moon = ws.body_position(fm.ephemeris_source, CelestialBody::Moon, epoch);
      if (!moon) return std::unexpected(std::move(moon.error()));
      memo.deltas = bodies::solid_tide_coefficient_corrections(*sun, *moon, m, earth.equatorial_radius, earth.mu,
                                                               bodies::SUN_MU, bodies::MOON_MU);
      // Epoch and flag are set only after both bodies were found, so an early return leaves the
      // previous entry intact.
      memo.epoch = key;
      memo.present = true;
    }
    total += bodies::tide_correction_acceleration(body_fixed, m, memo.deltas, earth.equatorial_radius, earth.mu);
  }

  if (drag_on) {
    const Eigen::Vector3d p = m.transpose() * r;
    const Eigen::Vector3d omega(0.0, 0.0, EARTH_ROTATION_RATE);
    // The atmosphere is taken to turn with the Earth, so omega x p is subtracted: 7000 km from the
    // centre over the equator that is about 0.51 km/s.
    const Eigen::Vector3d v_rel = m.transpose() * v - omega.cross(p);

    // These defaults remain for a position at the Earth's centre, where the division by p_norm is
    // impossible.
    double latitude = 0.0, longitude = 0.0, altitude = -DRAG_EQUATORIAL_RADIUS;
    const double p2 = p.squaredNorm();
    if (p2 != 0.0) {
      const double p_norm = std::sqrt(p2);
      const double sin_lat = p.z() / p_norm;
      // Rounding can push the ratio just past 1, where asin gives NaN; hence the clamp.
      latitude = std::asin(std::clamp(sin_lat, -1.0, 1.0)) * RAD_TO_DEG;
      longitude = std::atan2(p.y(), p.x()) * RAD_TO_DEG;
      // Distance from the centre less the ellipsoid's radius at the same geocentric latitude:
      // 6378.136 km at the equator, about 6356.75 km at the poles.
      altitude = p_norm - DRAG_EQUATORIAL_RADIUS * std::sqrt(ONE_MINUS_E2 / (1.0 - E2 * (1.0 - sin_lat * sin_lat)));
    }
    const bool fidelity = fm.drag_model == DragModel::NRLMSISE00 || fm.drag_model == DragModel::JacchiaRoberts71 ||
                          fm.drag_model == DragModel::JacchiaBowman2008 ||
                          settings.performance_priority == PerformancePriority::Precision;
    double density = 0.0;
    // The ballistic profile bypasses model_density and its memo; it needs only the altitude and a
    // temperature.
    if (fm.drag_model == DragModel::Ballistic) {
      bodies::DensityQuery query;
      query.position = std::array<double, 3>{p.x(), p.y(), p.z()};
      query.epoch = epoch;
      query.altitude = altitude;
      query.latitude = latitude;
      query.longitude = longitude;
      query.fidelity = fidelity;
      density = ballistic_density(altitude, bodies::JacchiaRoberts::exospheric_temperature(query));
    } else {
      auto modelled =
          ws.model_density(fm, fidelity, epoch, rotation_result->utc_mjd, m, r, v, p, altitude, latitude, longitude);
      if (!modelled) return std::unexpected(std::move(modelled.error()));
      density = *modelled;
    }
    const double speed = v_rel.norm();
    if (density > 0.0 && speed > 0.0) {
      // ρ · A/m is per metre; the factor 1000 makes it per kilometre, so the result is in km/s².
      const Eigen::Vector3d drag_fixed =
          -0.5 * density * properties.drag_coefficient * (properties.drag_area / mass_kg) * speed * v_rel * 1000.0;
      // Drag was built in Earth-fixed axes and must be turned back before it joins the inertial
      // sum.
      total += m * drag_fixed;
    }
  }
  return total;
}

// Each call makes a new workspace, so integrations started through the factory share no memos.
ForceModelFactory force_workspace_factory() {
  return [] { return std::make_unique<ForceWorkspace>(); };
}

}  // namespace nv
