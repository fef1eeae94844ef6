// The Earth models and their constants: `EarthModel` and the namespace class `Earth`.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"

namespace nv::py {
namespace {

// `Earth` has no instances; the type carries the four models as class attributes.
struct EarthNamespace {};

}  // namespace
}  // namespace nv::py

// The object holds an accessor and no numbers, so every getter calls the accessor and reads one
// constant from the model it returns. That call is what builds the model the first time, whichever
// constant is asked for; later reads through the same accessor find it built. Nothing is cached in
// the Python object, and the object does not own the model.
NV_PY_CLASS(nv::py::EarthModelRef, "EarthModel", "bodies") {
  return Class<EarthModelRef>(R"(One of the process-wide Earth models: gravity constants and a coefficient table.

Objects only refer to the model, which is built once on first use and never freed; reach them
through [`Earth`][norvane.bodies.Earth] or
[`EarthGravityModel.earth_model`][norvane.enums.EarthGravityModel.earth_model].

Attributes:
    equatorial_radius (float): Equatorial radius [km].
    mu (float): Gravitational parameter GM [km^3/s^2].
    j2 (float): Unnormalised second zonal coefficient, J2 = -C20.
    j3 (float): Unnormalised third zonal coefficient.
    j4 (float): Unnormalised fourth zonal coefficient.
    flattening (float): Flattening of the reference ellipsoid.)")
      .getter(
          "equatorial_radius", [](const EarthModelRef& e) { return e.model().equatorial_radius; },
          "Equatorial radius [km].")
      .getter(
          "mu", [](const EarthModelRef& e) { return e.model().mu; }, "Gravitational parameter GM [km^3/s^2].")
      .getter(
          "j2", [](const EarthModelRef& e) { return e.model().j2; },
          "Unnormalised second zonal coefficient, J2 = -C20.")
      .getter(
          "j3", [](const EarthModelRef& e) { return e.model().j3; }, "Unnormalised third zonal coefficient.")
      .getter(
          "j4", [](const EarthModelRef& e) { return e.model().j4; }, "Unnormalised fourth zonal coefficient.")
      .getter(
          "flattening", [](const EarthModelRef& e) { return e.model().flattening; },
          "Flattening of the reference ellipsoid.");
}

// An empty tag type gives the class something to bind to, and no `init` is registered because the
// type serves only to carry attributes. Each lambda stores the address of an accessor and must not
// call it: a call here would build that model while the class is being made. Reading
// `Earth.wgs_84.mu` shows the order: the attribute gives the object made with the class, and only
// the `mu` getter then runs `wgs84_earth_model`.
NV_PY_CLASS(nv::py::EarthNamespace, "Earth", "bodies") {
  return Class<EarthNamespace>(R"(The Earth models, as class attributes; the class has no instances.

Each attribute is one [`EarthModel`][norvane.bodies.EarthModel] object made when the class is
built, so repeated reads give the same object.

Attributes:
    egm_96 (EarthModel): EGM96 constants and its degree-36 table.
    egm_2008 (EarthModel): EGM2008 constants (zero-tide ``j2``) and its tide-free degree-36 table.
    wgs_84 (EarthModel): WGS-84 constants; harmonics evaluate with the EGM96 table.
    wgs_72 (EarthModel): WGS-72 constants and its table, which no evaluation selects.)")
      .class_attribute("egm_96", [] { return EarthModelRef{&nv::bodies::egm96_earth_model}; })
      .class_attribute("egm_2008", [] { return EarthModelRef{&nv::bodies::egm2008_earth_model}; })
      .class_attribute("wgs_84", [] { return EarthModelRef{&nv::bodies::wgs84_earth_model}; })
      .class_attribute("wgs_72", [] { return EarthModelRef{&nv::bodies::wgs72_earth_model}; });
}
