/*
 * Exposes the atmosphere density models to Python through a small handle that holds a pointer to a
 * shared model. The static factories fill the pointer, and the getter, the methods and the repr
 * read through it, so no call here copies or changes a model. The density and drag calculations
 * are forwarded to the bodies functions with the arguments unchanged.
 */
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/elements/classes.hpp"
#include "forces/atmosphere/atmosphere_model.hpp"

namespace nv::py {

// A Python AtmosphereModel refers to one process-wide registry entry and owns nothing.
struct AtmosphereModelRef {
  // Must be set before a handle reaches the getter, methods or repr, which dereference it without
  // a test. Copying a handle copies just this pointer, so both copies refer to the same model.
  const bodies::AtmosphereModel* model = nullptr;
};

}  // namespace nv::py

NV_PY_CLASS(nv::py::AtmosphereModelRef, "AtmosphereModel", "bodies") {
  return Class<AtmosphereModelRef>(R"(An atmosphere density model.

Instances come from the static factories and refer to one process-wide model; there is no
constructor. The density and drag methods know the altitude only, so each model uses its
defaults for everything else: no epoch, no positions and quiet space weather.

Attributes:
    name (str): The model's name: "Exponential", "NRLMSISE00" or "JacchiaBowman2008".)")
      .staticmethod(
          "exponential", {}, [] { return AtmosphereModelRef{&bodies::exponential_atmosphere()}; },
          R"(The 27-band exponential atmosphere with its temperature correction.

Returns:
    AtmosphereModel: The "Exponential" model.)")
      .staticmethod(
          "nrlmsise00", {}, [] { return AtmosphereModelRef{&bodies::nrlmsise00_atmosphere()}; },
          R"(The NRLMSISE-00 empirical atmosphere.

Without an epoch and space weather it evaluates day of year 172 at 12:00 UT and local solar
time 12 h with F10.7 = 150 and every ap = 4.

Returns:
    AtmosphereModel: The "NRLMSISE00" model.)")
      .staticmethod(
          "harris_priester", {},
          []() -> std::expected<AtmosphereModelRef, PythonError> {
            auto model = bodies::harris_priester_atmosphere();
            // The failure travels as a returned value, not a C++ exception, and its text comes
            // from the model library, so the Python message follows whatever reason is given
            // there.
            if (!model) return std::unexpected(PythonError{PyExc_NotImplementedError, model.error()});
            // The success value is already a pointer, hence no address-of here, unlike the other
            // factories, which take the address of a returned reference.
            return AtmosphereModelRef{*model};
          },
          R"(The Harris-Priester atmosphere, which this build cannot provide.

Its 50 x 15 density table is not supplied, so the model cannot be evaluated.

Raises:
    NotImplementedError: Always, naming the missing table.)")
      .staticmethod(
          "jacchia_bowman_2008", {}, [] { return AtmosphereModelRef{&bodies::jacchia_bowman2008_atmosphere()}; },
          R"(The JB2008 thermosphere model.

Without an epoch and space weather it evaluates day of year 172 at local solar time 12 h with
every solar index 70 and no geomagnetic temperature change.

Returns:
    AtmosphereModel: The "JacchiaBowman2008" model.)")
      .getter(
          "name", [](const AtmosphereModelRef& m) { return std::string(m.model->name); },
          R"(The model's name.

Returns:
    str: "Exponential", "NRLMSISE00" or "JacchiaBowman2008".)")
      .method(
          "density", {"altitude"},
          [](const AtmosphereModelRef& m, double altitude) {
            return bodies::altitude_only_density(*m.model, altitude);
          },
          R"(Mass density at an altitude, every other input at its default.

Args:
    altitude (float): Height above the reference ellipsoid [km].

Returns:
    float: Mass density [kg/m^3]; 0 outside the model's altitude range.)")
      .method(
          "drag_acceleration", {"altitude", "velocity_rel", "cd", "area_mass_ratio"},
          [](const AtmosphereModelRef& m, double altitude, const CartesianVector& velocity_rel, double cd,
             double area_mass_ratio) {
            // No unit scaling happens here, although km/s and m^2/kg are mixed. In the documented
            // units, density 1e-12, cd 2.2, ratio 0.01 and speed 7.5 give 0.5 * 1e-12 * 2.2 * 0.01
            // = 1.1e-14 per metre, or 1.1e-11 per km; times 56.25 that is about 6.2e-10 km/s^2,
            // directed against the velocity.
            return bodies::drag_acceleration(*m.model, altitude, velocity_rel, cd, area_mass_ratio);
          },
          R"(Drag acceleration at an altitude.

a = -0.5 rho cd (A/m) |v| v, with rho the model's density at the altitude (other inputs at
their defaults). Zero when the density is zero or the relative velocity is zero.

Args:
    altitude (float): Height above the reference ellipsoid [km].
    velocity_rel (CartesianVector): Velocity relative to the rotating atmosphere [km/s].
    cd (float): Drag coefficient.
    area_mass_ratio (float): Area-to-mass ratio [m^2/kg].

Returns:
    CartesianVector: Acceleration [km/s^2].)")
      .repr([](const AtmosphereModelRef& m) { return fmt::format("AtmosphereModel(name={})", m.model->name); });
}
