// The integrator and force-model settings as `norvane.propagation.ForceModelSettings` and
// `norvane.propagation.IntegratorSettings`.
#include <string>
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/core/python.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "propagation/integrator/settings.hpp"

namespace nv::py {
namespace {

// Any sequence but a string, every item a CelestialBody; the field is untouched on refusal.
std::expected<void, PythonError> set_third_bodies(ForceModelSettings& s, PyObject* value) {
  // A str also satisfies the sequence protocol, so it has to be turned away before the general
  // test. Otherwise "abc" would be read as three items and fail on the first with a misleading
  // message, and an empty str would pass as an empty list.
  if (PyUnicode_Check(value)) return std::unexpected(PythonError{PyExc_TypeError, "Can't extract `str` to `Vec`"});
  // This asks only whether the type offers sequence access: a list or tuple passes, while a set, a
  // dict or a generator is refused.
  if (!PySequence_Check(value)) {
    return std::unexpected(PythonError{PyExc_TypeError, "argument 'value': expected a sequence of CelestialBody"});
  }
  // The length may come from a Python __len__ method, which can raise; a negative size signals
  // that, so it must be tested before the cast to an unsigned size below.
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) {
    // The exception raised by the length call is dropped, because this function reports errors
    // through its return value and must not leave another one pending.
    PyErr_Clear();
    return std::unexpected(PythonError{PyExc_TypeError, "argument 'value': expected a sequence of CelestialBody"});
  }
  // Items are gathered in a local vector and reach the settings only after the last one has been
  // accepted. Filling the field directly would leave it half replaced when a later item is
  // refused.
  std::vector<CelestialBody> bodies;
  bodies.reserve(static_cast<std::size_t>(size));
  // The size is read once. If the sequence shrinks while it is being read, the missing item comes
  // back as null and is reported like an item of the wrong type.
  for (Py_ssize_t i = 0; i < size; ++i) {
    // PySequence_GetItem returns a new reference, and Ref releases it at the end of each pass,
    // including the early return.
    Ref item(PySequence_GetItem(value, i));
    // The null test comes first so that value_if is never handed a missing item.
    const CelestialBody* body = item ? value_if<CelestialBody>(item.get()) : nullptr;
    if (!body) {
      // A failed item lookup leaves an exception pending, and it is cleared so that the TypeError
      // below is the only error reported.
      PyErr_Clear();
      // The index counts from zero: in [body, 3, body] the message names item 1.
      return std::unexpected(
          PythonError{PyExc_TypeError, "argument 'value': item " + std::to_string(i) + " is not a CelestialBody"});
    }
    // The value is copied out, so the vector keeps no link to the Python object.
    bodies.push_back(*body);
  }
  // The whole list is replaced, never merged. Order and repeats are kept as given, and an empty
  // sequence leaves no third bodies.
  s.third_bodies = std::move(bodies);
  return {};
}

}  // namespace
}  // namespace nv::py

// Construction goes through preset, so a tier is the only starting point offered to Python. Most
// entries are plain fields, but third_bodies pairs a getter with set_third_bodies because each
// item has to be checked. Since the getter returns a new list, settings.third_bodies.append(body)
// changes only that list; the edited list must be assigned back to take effect.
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
      .init<&ForceModelSettings::preset>({"priority"})
      .field<&ForceModelSettings::gravity_order>(
          "gravity_order", "Cap on the spherical-harmonic degree, or ``None`` for the model's maximum.")
      .field<&ForceModelSettings::use_adaptive_gravity>("use_adaptive_gravity",
                                                        "Whether the altitude-based degree cap applies.")
      .field<&ForceModelSettings::include_tides>("include_tides", "Whether the solid Earth tide acceleration is added.")
      .field<&ForceModelSettings::include_drag>("include_drag", "Whether atmospheric drag is added.")
      .field<&ForceModelSettings::use_srp>("use_srp", "Whether solar radiation pressure is added.")
      .field<&ForceModelSettings::use_shadow>("use_shadow",
                                              "Whether the conical Earth shadow applies to radiation pressure.")
      .field<&ForceModelSettings::atmosphere_radius>("atmosphere_radius",
                                                     "Geocentric radius of the top of the modelled atmosphere [km].")
      .getter<&ForceModelSettings::third_bodies>(
          "third_bodies", "Bodies whose point-mass accelerations are summed, in order (a new list).")
      .setter<&set_third_bodies>("third_bodies")
      .field<&ForceModelSettings::drag_model>("drag_model", "Density model of the drag term.")
      .field<&ForceModelSettings::gravity_model>("gravity_model",
                                                 "Source of μ, the equatorial radius and the harmonic coefficients.")
      .field<&ForceModelSettings::central_body>("central_body", "Body of the central two-body term.")
      .field<&ForceModelSettings::ephemeris_source>("ephemeris_source", "Source of the Sun and Moon positions.")
      .field<&ForceModelSettings::frame_transform_priority>(
          "frame_transform_priority",
          "Fidelity handed to the frame transforms (IAU 2000A for Precision, 2000B otherwise).")
      .repr<&ForceModelSettings::repr>();
}

// Three routes build a record: the constructor with a tier, new_dp54 with a tier, and default
// without arguments. The two tolerances go through setters that can refuse a value, while the
// other entries are plain fields. Reading force_model gives a copy, so
// settings.force_model.use_srp = False changes a temporary and is lost. The working order is to
// read force_model into a variable, edit that, then assign it back.
NV_PY_CLASS(nv::IntegratorSettings, "IntegratorSettings", "propagation") {
  return Class<IntegratorSettings>(
             R"(How the numerical integrator runs: method, step ceiling, tolerances and force model.

Built from the preset of a performance tier (Gauss-Jackson 8 at a 240 s ceiling) and then
edited field by field; changing ``performance_priority`` afterwards re-derives nothing.

Attributes:
    performance_priority (PerformancePriority): The tier that built the record.
    integrator_type (IntegratorType): RungeKutta4, DormandPrince54 or GaussJackson8.
    step_size (float): Ceiling on the internal step [s]. RungeKutta4 steps by exactly this
        much; a coast step that gains orbital energy no modelled force gives (a 240 s step on a
        low orbit under drag does) fails the propagation, naming a step that holds the orbit.
    absolute_tolerance (float): Dormand-Prince absolute error tolerance [km; km/s]; finite and
        non-negative (ValueError otherwise).
    relative_tolerance (float): Dormand-Prince relative error tolerance; finite and non-negative.
    force_model (ForceModelSettings): The force-model settings (read as a copy, assigned by copy).)")
      .init<&IntegratorSettings::preset>({"priority"})
      .staticmethod<&IntegratorSettings::preset_dp54>(
          "new_dp54", {"priority"}, R"(The preset of a tier with Dormand-Prince 5(4) in place of Gauss-Jackson 8.

Args:
    priority (PerformancePriority): The tier.

Returns:
    IntegratorSettings: The preset with ``integrator_type`` DormandPrince54.)")
      .staticmethod<&IntegratorSettings::balanced>("default", {}, R"(The Balanced preset.

Returns:
    IntegratorSettings: The same record as ``IntegratorSettings(PerformancePriority.Balanced)``.)")
      .field<&IntegratorSettings::performance_priority>("performance_priority", "The tier that built the record.")
      .field<&IntegratorSettings::integrator_type>("integrator_type", "The integration method.")
      .field<&IntegratorSettings::step_size>("step_size", "Ceiling on the internal step [s].")
      .getter<&IntegratorSettings::absolute_tolerance>("absolute_tolerance",
                                                       "Dormand-Prince absolute error tolerance [km; km/s].")
      .setter<&IntegratorSettings::set_absolute_tolerance>("absolute_tolerance")
      .getter<&IntegratorSettings::relative_tolerance>("relative_tolerance", "Dormand-Prince relative error tolerance.")
      .setter<&IntegratorSettings::set_relative_tolerance>("relative_tolerance")
      .field<&IntegratorSettings::force_model>(
          "force_model", "A copy of the force-model settings; edit it and assign it back to change them.")
      .repr<&IntegratorSettings::repr>();
}
