// What the integration methods ask of a force model, and nothing more: the total acceleration
// of a TEME state at an epoch for a given instantaneous mass, the Earth-fixed rotation of an
// epoch (for the geodetic altitude reported when an adaptive step collapses), and whether it can
// evaluate the settings at all (asked once, before the first step). The concrete force
// model sits above the integrators and plugs in through this class, so the methods, the burn
// splitter and the driver do not depend on which perturbations are summed.
//
// One object is one integrator's scratch space: it is used by one thread at a time and may keep
// per-epoch memos between evaluations; reset() drops those memos at the start of each
// propagation call while keeping what it has allocated.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include <Eigen/Core>

#include "propagation/integrator/force_epoch_cache.hpp"
#include "propagation/integrator/settings.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/satellite_physical_properties.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

class ForceModel {
 public:
  virtual ~ForceModel() = default;

  // Total acceleration [km/s², TEME] at position r [km] and velocity v [km/s]. `mass_kg` is the
  // instantaneous mass: the properties' mass on a coast, the depleting burn mass on a burn arc.
  virtual std::expected<Eigen::Vector3d, PropagationError> acceleration(
      const IntegratorSettings& settings, const ModifiedJulianDate& epoch, const Eigen::Vector3d& r,
      const Eigen::Vector3d& v, const SatellitePhysicalProperties& properties, double mass_kg) = 0;

  // M, row-major meaning, with r_inertial = M · r_fixed (TEME inertial side).
  virtual std::expected<Eigen::Matrix3d, PropagationError> earth_fixed_rotation(const ModifiedJulianDate& epoch) = 0;

  // Refuses, before a propagation takes its first step, settings the model cannot evaluate; a
  // model that evaluates every setting accepts them all.
  virtual std::expected<void, PropagationError> check_settings(const IntegratorSettings&) const { return {}; }

  // Forget every per-epoch memo; allocations may be kept.
  virtual void reset() {}

  // Per-epoch values precomputed for a window, consulted before the model's own memos; a model
  // without use for them ignores them.
  virtual void set_shared_cache(std::shared_ptr<const ForceEpochCache>) {}
};

// Builds a fresh force-model workspace for an integrator; called when the integrator has none.
using ForceModelFactory = std::function<std::unique_ptr<ForceModel>()>;

// Everything one integration call reads besides the state: settings, the satellite's physical
// properties and the force model it evaluates.
struct ForceContext {
  const IntegratorSettings& settings;
  const SatellitePhysicalProperties& properties;
  ForceModel& forces;
};

}  // namespace nv
