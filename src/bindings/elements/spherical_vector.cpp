/*
 * Binds a read-only point in range, right ascension and declination, with conversions to and from
 * Cartesian form.
 */
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "core/format.hpp"

NV_PY_CLASS(nv::SphericalVector, "SphericalVector", "elements") {
  return Class<SphericalVector>(R"(A range with a right ascension and a declination.

Attributes:
    range (float): Range [km].
    right_ascension (float): Right ascension [rad].
    declination (float): Declination [rad].)")
      .init({"range", "right_ascension", "declination"},
            [](double range, double ra, double dec) {
              // The numbers are stored as given, with no wrapping of angles and no check on the
              // range. A right ascension of 4 rad therefore reads back as 4, while going through
              // `to_cartesian` and `from_cartesian` gives about -2.283, the same direction within
              // -pi..pi. Two objects for one point can thus show different angles.
              return SphericalVector{range, ra, dec};
            })
      .getter<&SphericalVector::range>("range", "Range [km].")
      .getter<&SphericalVector::right_ascension>("right_ascension", "Right ascension [rad].")
      .getter<&SphericalVector::declination>("declination", "Declination [rad].")
      .method<&SphericalVector::to_cartesian>("to_cartesian", {}, R"(The Cartesian vector of the same point.

Returns:
    CartesianVector: The vector [km].)")
      .staticmethod<&SphericalVector::from_cartesian>("from_cartesian", {"vector"},
                                                      R"(The spherical form of a Cartesian vector.

Args:
    vector (CartesianVector): The vector [km].

Returns:
    SphericalVector: Its spherical form, right ascension in [rad; -pi..pi].)")
      .repr([](const SphericalVector& s) {
        return fmt::format("SphericalVector(range={}, right_ascension={}, declination={})", format_display(s.range),
                           format_display(s.right_ascension), format_display(s.declination));
      });
}
