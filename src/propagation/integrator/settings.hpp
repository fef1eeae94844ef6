// The two value records that configure a numerical propagation: which perturbations the force
// model sums (ForceModelSettings) and how the orbit is integrated (IntegratorSettings, holding
// one ForceModelSettings by value). Built from presets keyed on PerformancePriority and then
// freely edited; the consumers refuse what they cannot use, except the two tolerances, whose
// setters refuse a value that would silently switch the step control off.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "enums/core_options.hpp"
#include "enums/model_options.hpp"
#include "enums/planning_options.hpp"

namespace nv {

struct ForceModelSettings {
  std::optional<std::uint32_t> gravity_order;  // degree cap; absent: the model's native maximum
  bool use_adaptive_gravity = true;
  bool include_tides = true;
  bool include_drag = true;
  bool use_srp = true;
  bool use_shadow = true;
  double atmosphere_radius = 8878.0;  // km
  std::vector<CelestialBody> third_bodies;
  DragModel drag_model = DragModel::NRLMSISE00;
  EarthGravityModel gravity_model = EarthGravityModel::EGM96;
  CelestialBody central_body = CelestialBody::Earth;
  EphemerisSource ephemeris_source = EphemerisSource::Horizons;
  PerformancePriority frame_transform_priority = PerformancePriority::Speed;

  static ForceModelSettings preset(PerformancePriority priority);

  // "ForceModelSettings(drag_model=NRLMSISE00, gravity_order=Some(36), include_drag=true)"
  std::string repr() const;

  friend bool operator==(const ForceModelSettings&, const ForceModelSettings&) = default;
};

struct IntegratorSettings {
  PerformancePriority performance_priority = PerformancePriority::Balanced;
  IntegratorType integrator_type = IntegratorType::GaussJackson8;
  double step_size = 240.0;  // s, ceiling on the internal step
  double absolute_tolerance = 1e-10;
  double relative_tolerance = 1e-8;
  ForceModelSettings force_model = ForceModelSettings::preset(PerformancePriority::Balanced);

  // Gauss-Jackson 8 at a 240 s ceiling with the tier's force model and tolerances.
  static IntegratorSettings preset(PerformancePriority priority);
  // The same with Dormand-Prince 5(4).
  static IntegratorSettings preset_dp54(PerformancePriority priority);
  // The Balanced preset.
  static IntegratorSettings balanced() { return preset(PerformancePriority::Balanced); }

  // A NaN or negative tolerance would switch the Dormand-Prince step control off without a
  // trace, so it is refused (invalid_argument) and the field is left as it was.
  std::expected<void, Error> set_absolute_tolerance(double value);
  std::expected<void, Error> set_relative_tolerance(double value);

  // "IntegratorSettings(priority=Balanced, step_size=240)"
  std::string repr() const;

  friend bool operator==(const IntegratorSettings&, const IntegratorSettings&) = default;
};

}  // namespace nv
