/*
 * Turns a performance tier into filled-in settings, prints short summaries of them and guards the
 * two tolerances. An integrator preset sets its own method, step ceiling and tolerances, then
 * embeds the force-model preset of the same tier. Both tolerance setters share one helper, which
 * writes the field only once the value has passed.
 */
#include "propagation/integrator/settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {

namespace {

std::expected<void, Error> set_tolerance(double& field, const char* name, double value) {
  // NaN compares false with 0.0, so the finiteness test has to catch it; zero is accepted.
  if (!std::isfinite(value) || value < 0.0)
    return std::unexpected(
        Error::invalid_argument(fmt::format("{} must be finite and non-negative; got {}", name, format_debug(value))));
  field = value;
  return {};
}

}  // namespace

// Fields not assigned here keep their member defaults, so drag and radiation pressure stay on in
// every tier.
ForceModelSettings ForceModelSettings::preset(PerformancePriority priority) {
  ForceModelSettings s;
  const bool speed = priority == PerformancePriority::Speed;
  const bool precision = priority == PerformancePriority::Precision;
  // Balanced sides with Precision on gravity order and tides, but with Speed on the drag model.
  s.gravity_order = speed ? 12u : 36u;
  s.include_tides = !speed;
  s.third_bodies = {CelestialBody::Sun, CelestialBody::Moon};
  s.drag_model = precision ? DragModel::JacchiaBowman2008 : DragModel::NRLMSISE00;
  // Balanced hands Speed to the frame transforms: the IAU 2000B series is well inside the
  // accuracy of the force model it serves.
  s.frame_transform_priority = precision ? PerformancePriority::Precision : PerformancePriority::Speed;
  return s;
}

// Covers three fields only, so equal text does not mean equal settings; operator== compares them
// all.
std::string ForceModelSettings::repr() const {
  std::string order = gravity_order ? "Some(" + std::to_string(*gravity_order) + ")" : "None";
  return "ForceModelSettings(drag_model=" + std::string(enum_name(drag_model)) + ", gravity_order=" + order +
         ", include_drag=" + (include_drag ? "true" : "false") + ")";
}

IntegratorSettings IntegratorSettings::preset(PerformancePriority priority) {
  IntegratorSettings s;
  s.performance_priority = priority;
  s.integrator_type = IntegratorType::GaussJackson8;
  s.step_size = 240.0;
  switch (priority) {
    case PerformancePriority::Precision:
      s.absolute_tolerance = 1e-13, s.relative_tolerance = 1e-11;
      break;
    case PerformancePriority::Speed:
      s.absolute_tolerance = 1e-8, s.relative_tolerance = 1e-6;
      break;
    // Balanced lands here, with the same tolerances as the member defaults.
    default:
      s.absolute_tolerance = 1e-10, s.relative_tolerance = 1e-8;
      break;
  }
  s.force_model = ForceModelSettings::preset(priority);
  return s;
}

IntegratorSettings IntegratorSettings::preset_dp54(PerformancePriority priority) {
  // Only the method changes: the 240 s ceiling, tolerances and force model stay those of the tier.
  IntegratorSettings s = preset(priority);
  s.integrator_type = IntegratorType::DormandPrince54;
  return s;
}

std::string IntegratorSettings::repr() const {
  return "IntegratorSettings(priority=" + std::string(enum_name(performance_priority)) +
         ", step_size=" + format_display(step_size) + ")";
}

std::expected<void, Error> IntegratorSettings::set_absolute_tolerance(double value) {
  return set_tolerance(absolute_tolerance, "absolute_tolerance", value);
}

std::expected<void, Error> IntegratorSettings::set_relative_tolerance(double value) {
  return set_tolerance(relative_tolerance, "relative_tolerance", value);
}

}  // namespace nv
