// The numerical integrator's force model: the total acceleration of one TEME state, summed from
// the Earth's gravity field (degree capped by altitude), point-mass third bodies, solar
// radiation pressure, solid Earth tides and atmospheric drag, each switched by the settings.
//
// The physics lives in the bodies area; this file owns the order of the terms, the degree cap,
// the Earth-fixed rotation (GMST plus polar motion from the 1980 EOP series, no equation of the
// equinoxes, since TEME is rotated by GMST directly), the drag geometry and the per-epoch memos
// that make repeated evaluations at one epoch (the stages and corrector of a step) cheap. After
// warm-up an evaluation allocates nothing: the hash memos and the gravity recursion keep their
// storage across resets.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "forces/atmosphere/nrlmsise/inputs.hpp"
#include "forces/gravity/pines.hpp"
#include "forces/perturbations/solid_tides.hpp"
#include "forces/perturbations/third_body.hpp"
#include "eop/finals.hpp"
#include "propagation/integrator/force_interface.hpp"
#include "propagation/integrator/settings.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/satellite_physical_properties.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// An epoch as stored: the same instant in two time systems is two keys.
struct EpochKey {
  std::int64_t days = 0;
  std::int64_t nanoseconds = 0;
  TimeSystem time_system = TimeSystem::UTC;

  static EpochKey of(const ModifiedJulianDate& epoch) {
    return {epoch.days(), epoch.nanoseconds(), epoch.time_system()};
  }
  friend bool operator==(const EpochKey&, const EpochKey&) = default;
};

namespace detail {

// Open-addressing map from (epoch, tag) to a value. It starts small, doubles while it fills and
// is emptied whole once it holds `kLimit` entries, so a long propagation neither grows it without
// bound nor allocates once it has reached its working size.
template <class Value>
class EpochHashMemo {
 public:
  static constexpr std::size_t kLimit = 4096;

  const Value* find(const EpochKey& key, std::uint8_t tag) const;
  void insert(const EpochKey& key, std::uint8_t tag, const Value& value);
  void clear();
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    EpochKey key;
    std::uint8_t tag = 0;
    bool used = false;
    Value value{};
  };
  static std::size_t hash(const EpochKey& key, std::uint8_t tag);
  void grow();

  std::vector<Slot> slots_ = std::vector<Slot>(256);  // 128 entries before the first doubling
  std::size_t size_ = 0;
};

}  // namespace detail

// Degree of the gravity field used at geocentric distance `radius_km` for the settings.
std::uint32_t gravity_degree(const ForceModelSettings& settings, double radius_km);

// One integrator's mutable scratch state for force evaluations; used by one thread at a time.
class ForceWorkspace final : public ForceModel {
 public:
  ForceWorkspace() = default;

  std::expected<Eigen::Vector3d, PropagationError> acceleration(const IntegratorSettings& settings,
                                                                const ModifiedJulianDate& epoch,
                                                                const Eigen::Vector3d& r, const Eigen::Vector3d& v,
                                                                const SatellitePhysicalProperties& properties,
                                                                double mass_kg) override;
  std::expected<Eigen::Matrix3d, PropagationError> earth_fixed_rotation(const ModifiedJulianDate& epoch) override;
  // Refuses drag through a density model this build cannot evaluate.
  std::expected<void, PropagationError> check_settings(const IntegratorSettings& settings) const override;
  // Clears every memo flag and empties the hash memos, keeping their storage, the gravity
  // recursion's storage and the shared cache.
  void reset() override;

  void set_shared_cache(std::shared_ptr<const ForceEpochCache> cache) override { shared_cache_ = std::move(cache); }
  const std::shared_ptr<const ForceEpochCache>& shared_cache() const { return shared_cache_; }

 private:
  friend std::expected<Eigen::Vector3d, PropagationError> evaluate_force_model(
      const IntegratorSettings&, const ModifiedJulianDate&, const Eigen::Vector3d&, const Eigen::Vector3d&,
      const SatellitePhysicalProperties&, double, ForceWorkspace&);

  struct RotationResult {
    Eigen::Matrix3d rotation;
    std::optional<double> utc_mjd;  // when computed in this call
  };
  std::expected<RotationResult, PropagationError> rotation_of(const ModifiedJulianDate& epoch);
  std::expected<Eigen::Vector3d, PropagationError> body_position(EphemerisSource source, CelestialBody body,
                                                                 const ModifiedJulianDate& epoch);
  std::expected<double, PropagationError> model_density(const ForceModelSettings& settings, bool fidelity,
                                                        const ModifiedJulianDate& epoch, std::optional<double> utc_mjd,
                                                        const Eigen::Matrix3d& rotation, const Eigen::Vector3d& r,
                                                        const Eigen::Vector3d& v, const Eigen::Vector3d& p,
                                                        double altitude, double latitude, double longitude);

  struct DensityMemo {
    bool present = false;
    EpochKey epoch;
    double altitude = 0.0;
    double density = 0.0;
  } density_memo_;
  struct InclinationMemo {
    bool present = false;
    double inclination = 0.0;
  } inclination_memo_;
  struct TideMemo {
    bool present = false;
    EpochKey epoch;
    bodies::TideDeltas deltas;
  } tide_memo_;
  struct BodyMemo {
    bool present = false;
    EpochKey epoch;
    bool tabulated = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
  };
  std::array<BodyMemo, 2> body_memo_{};  // Sun, Moon
  struct NrlmsiseMemo {
    bool present = false;
    std::int64_t day = 0;  // UTC day number and 3-hour bin the inputs were built for
    int bin = 0;
    bodies::NrlmsiseInputs inputs;
  } nrlmsise_memo_;
  bodies::ThirdBodyMemo third_body_memo_;
  std::optional<bodies::PinesWorkspace> pines_;
  eop::Finals1980StencilCache stencil_;
  detail::EpochHashMemo<Eigen::Matrix3d> rotation_memo_;
  detail::EpochHashMemo<Eigen::Vector3d> body_hash_memo_;
  std::shared_ptr<const ForceEpochCache> shared_cache_;
};

// The total acceleration [km/s², TEME] of position r [km] and velocity v [km/s] at `epoch`;
// `mass_kg` is the instantaneous mass (radiation pressure and drag vanish when it is not
// positive).
std::expected<Eigen::Vector3d, PropagationError> evaluate_force_model(
    const IntegratorSettings& settings, const ModifiedJulianDate& epoch, const Eigen::Vector3d& r,
    const Eigen::Vector3d& v, const SatellitePhysicalProperties& properties, double mass_kg, ForceWorkspace& workspace);

// The TEME-to-Earth-fixed rotation M (r_TEME = M · r_fixed) of an epoch, computed afresh from
// the 1980 EOP series with the caller's stencil memo; also the epoch as a UTC MJD.
std::expected<std::pair<Eigen::Matrix3d, double>, PropagationError> compute_earth_fixed_rotation(
    const ModifiedJulianDate& epoch, eop::Finals1980StencilCache& stencil);

// Built-in density [kg/m³] of the Ballistic drag model at geodetic altitude `altitude_km` for
// the exospheric temperature `exospheric_temperature_k`.
double ballistic_density(double altitude_km, double exospheric_temperature_k);

// Settings the force model cannot evaluate: drag (switched on) through a density model this
// build refuses, with the registry's text.
std::expected<void, PropagationError> check_force_model_settings(const IntegratorSettings& settings);

// The integrator's force model: each request builds a fresh, empty workspace.
ForceModelFactory force_workspace_factory();

}  // namespace nv
