// The integrator and force-model settings as `norvane.propagation.ForceModelSettings` and
// `norvane.propagation.IntegratorSettings`.
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/python.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "core/format.hpp"
#include "propagation/integrator/settings.hpp"

namespace nv::py {
namespace {

// A NaN or negative tolerance would switch the Dormand-Prince step control off without a
// trace, so it is refused where it is set; the field is untouched on refusal.
std::expected<void, PythonError> set_tolerance(double& field, const char* name, double value) {
  if (!std::isfinite(value) || value < 0.0) {
    return std::unexpected(PythonError{
        PyExc_ValueError, fmt::format("{} must be finite and non-negative; got {}", name, format_debug(value))});
  }
  field = value;
  return {};
}

// Any sequence but a string, every item a CelestialBody; the field is untouched on refusal.
std::expected<void, PythonError> set_third_bodies(ForceModelSettings& s, PyObject* value) {
  if (PyUnicode_Check(value)) return std::unexpected(PythonError{PyExc_TypeError, "Can't extract `str` to `Vec`"});
  if (!PySequence_Check(value)) {
    return std::unexpected(PythonError{PyExc_TypeError, "argument 'value': expected a sequence of CelestialBody"});
  }
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) {
    PyErr_Clear();
    return std::unexpected(PythonError{PyExc_TypeError, "argument 'value': expected a sequence of CelestialBody"});
  }
  std::vector<CelestialBody> bodies;
  bodies.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(value, i));
    const CelestialBody* body = item ? value_if<CelestialBody>(item.get()) : nullptr;
    if (!body) {
      PyErr_Clear();
      return std::unexpected(
          PythonError{PyExc_TypeError, "argument 'value': item " + std::to_string(i) + " is not a CelestialBody"});
    }
    bodies.push_back(*body);
  }
  s.third_bodies = std::move(bodies);
  return {};
}

}  // namespace
}  // namespace nv::py

NV_PY_CLASS(nv::ForceModelSettings, "ForceModelSettings", "propagation") {
  return Class<ForceModelSettings>(
             R"(Which perturbations the numerical integrator's force model sums, and with which models.

Built from the preset of a performance tier and then edited field by field. Nothing is
validated here: a value the force model cannot use is reported when it is used.

Attributes:
    gravity_order (int | None): Cap on the spherical-harmonic degree; ``None`` selects the gravity model's maximum.
    use_adaptive_gravity (bool): Apply the altitude-based degree cap on top of ``gravity_order``.
    include_tides (bool): Add the solid Earth tide acceleration.
    include_drag (bool): Add atmospheric drag.
    use_srp (bool): Add solar radiation pressure.
    use_shadow (bool): Apply the conical Earth shadow to radiation pressure.
    atmosphere_radius (float): Geocentric radius of the top of the modelled atmosphere [km].
    third_bodies (list[CelestialBody]): Bodies whose point-mass accelerations are summed, in order.
    drag_model (DragModel): Density model of the drag term.
    gravity_model (EarthGravityModel): Source of μ, the equatorial radius and the coefficients.
    central_body (CelestialBody): Body of the central two-body term.
    ephemeris_source (EphemerisSource): Source of the Sun and Moon positions.
    frame_transform_priority (PerformancePriority): Fidelity handed to the frame transforms.)")
      .init({"priority"}, [](PerformancePriority priority) { return ForceModelSettings::preset(priority); })
      .getter(
          "gravity_order", [](const ForceModelSettings& s) { return s.gravity_order; },
          "Cap on the spherical-harmonic degree, or ``None`` for the model's maximum.")
      .setter("gravity_order", [](ForceModelSettings& s, std::optional<std::uint32_t> v) { s.gravity_order = v; })
      .getter(
          "use_adaptive_gravity", [](const ForceModelSettings& s) { return s.use_adaptive_gravity; },
          "Whether the altitude-based degree cap applies.")
      .setter("use_adaptive_gravity", [](ForceModelSettings& s, bool v) { s.use_adaptive_gravity = v; })
      .getter(
          "include_tides", [](const ForceModelSettings& s) { return s.include_tides; },
          "Whether the solid Earth tide acceleration is added.")
      .setter("include_tides", [](ForceModelSettings& s, bool v) { s.include_tides = v; })
      .getter(
          "include_drag", [](const ForceModelSettings& s) { return s.include_drag; },
          "Whether atmospheric drag is added.")
      .setter("include_drag", [](ForceModelSettings& s, bool v) { s.include_drag = v; })
      .getter(
          "use_srp", [](const ForceModelSettings& s) { return s.use_srp; },
          "Whether solar radiation pressure is added.")
      .setter("use_srp", [](ForceModelSettings& s, bool v) { s.use_srp = v; })
      .getter(
          "use_shadow", [](const ForceModelSettings& s) { return s.use_shadow; },
          "Whether the conical Earth shadow applies to radiation pressure.")
      .setter("use_shadow", [](ForceModelSettings& s, bool v) { s.use_shadow = v; })
      .getter(
          "atmosphere_radius", [](const ForceModelSettings& s) { return s.atmosphere_radius; },
          "Geocentric radius of the top of the modelled atmosphere [km].")
      .setter("atmosphere_radius", [](ForceModelSettings& s, double v) { s.atmosphere_radius = v; })
      .getter(
          "third_bodies", [](const ForceModelSettings& s) { return s.third_bodies; },
          "Bodies whose point-mass accelerations are summed, in order (a new list).")
      .setter("third_bodies", [](ForceModelSettings& s, PyObject* v) { return set_third_bodies(s, v); })
      .getter(
          "drag_model", [](const ForceModelSettings& s) { return s.drag_model; }, "Density model of the drag term.")
      .setter("drag_model", [](ForceModelSettings& s, DragModel v) { s.drag_model = v; })
      .getter(
          "gravity_model", [](const ForceModelSettings& s) { return s.gravity_model; },
          "Source of μ, the equatorial radius and the harmonic coefficients.")
      .setter("gravity_model", [](ForceModelSettings& s, EarthGravityModel v) { s.gravity_model = v; })
      .getter(
          "central_body", [](const ForceModelSettings& s) { return s.central_body; },
          "Body of the central two-body term.")
      .setter("central_body", [](ForceModelSettings& s, CelestialBody v) { s.central_body = v; })
      .getter(
          "ephemeris_source", [](const ForceModelSettings& s) { return s.ephemeris_source; },
          "Source of the Sun and Moon positions.")
      .setter("ephemeris_source", [](ForceModelSettings& s, EphemerisSource v) { s.ephemeris_source = v; })
      .getter(
          "frame_transform_priority", [](const ForceModelSettings& s) { return s.frame_transform_priority; },
          "Fidelity handed to the frame transforms (IAU 2000A for Precision, 2000B otherwise).")
      .setter("frame_transform_priority",
              [](ForceModelSettings& s, PerformancePriority v) { s.frame_transform_priority = v; })
      .repr([](const ForceModelSettings& s) { return s.repr(); });
}

NV_PY_CLASS(nv::IntegratorSettings, "IntegratorSettings", "propagation") {
  return Class<IntegratorSettings>(
             R"(How the numerical integrator runs: method, step ceiling, tolerances and force model.

Built from the preset of a performance tier (Gauss-Jackson 8 at a 240 s ceiling) and then
edited field by field; changing ``performance_priority`` afterwards re-derives nothing.

Attributes:
    performance_priority (PerformancePriority): The tier that built the record.
    integrator_type (IntegratorType): RungeKutta4, DormandPrince54 or GaussJackson8.
    step_size (float): Ceiling on the internal step [s].
    absolute_tolerance (float): Dormand-Prince absolute error tolerance [km; km/s]; finite and
        non-negative (ValueError otherwise).
    relative_tolerance (float): Dormand-Prince relative error tolerance; finite and non-negative.
    force_model (ForceModelSettings): The force-model settings (read as a copy, assigned by copy).)")
      .init({"priority"}, [](PerformancePriority priority) { return IntegratorSettings::preset(priority); })
      .staticmethod(
          "new_dp54", {"priority"},
          [](PerformancePriority priority) { return IntegratorSettings::preset_dp54(priority); },
          R"(The preset of a tier with Dormand-Prince 5(4) in place of Gauss-Jackson 8.

Args:
    priority (PerformancePriority): The tier.

Returns:
    IntegratorSettings: The preset with ``integrator_type`` DormandPrince54.)")
      .staticmethod(
          "default", {}, [] { return IntegratorSettings::balanced(); },
          R"(The Balanced preset.

Returns:
    IntegratorSettings: The same record as ``IntegratorSettings(PerformancePriority.Balanced)``.)")
      .getter(
          "performance_priority", [](const IntegratorSettings& s) { return s.performance_priority; },
          "The tier that built the record.")
      .setter("performance_priority", [](IntegratorSettings& s, PerformancePriority v) { s.performance_priority = v; })
      .getter(
          "integrator_type", [](const IntegratorSettings& s) { return s.integrator_type; }, "The integration method.")
      .setter("integrator_type", [](IntegratorSettings& s, IntegratorType v) { s.integrator_type = v; })
      .getter(
          "step_size", [](const IntegratorSettings& s) { return s.step_size; }, "Ceiling on the internal step [s].")
      .setter("step_size", [](IntegratorSettings& s, double v) { s.step_size = v; })
      .getter(
          "absolute_tolerance", [](const IntegratorSettings& s) { return s.absolute_tolerance; },
          "Dormand-Prince absolute error tolerance [km; km/s].")
      .setter(
          "absolute_tolerance",
          [](IntegratorSettings& s, double v) { return set_tolerance(s.absolute_tolerance, "absolute_tolerance", v); })
      .getter(
          "relative_tolerance", [](const IntegratorSettings& s) { return s.relative_tolerance; },
          "Dormand-Prince relative error tolerance.")
      .setter(
          "relative_tolerance",
          [](IntegratorSettings& s, double v) { return set_tolerance(s.relative_tolerance, "relative_tolerance", v); })
      .getter(
          "force_model", [](const IntegratorSettings& s) { return s.force_model; },
          "A copy of the force-model settings; edit it and assign it back to change them.")
      .setter("force_model", [](IntegratorSettings& s, const ForceModelSettings& v) { s.force_model = v; })
      .repr([](const IntegratorSettings& s) { return s.repr(); });
}
