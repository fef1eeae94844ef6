/*
 * Exposes a three-component vector that behaves in Python both as a value with arithmetic and as a
 * read-only sequence. Arithmetic and measurements work on the C++ vector and return new values.
 * Length, indexing, iteration and as_tuple all present the components in the order x, y, z and
 * must stay in agreement. No unit or frame is stored, so callers have to combine only vectors that
 * match in both.
 */
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "core/format.hpp"

namespace nv::py {
namespace {

// Shared by repr and str, so both show the same text.
std::string vector_text(const CartesianVector& v) {
  return fmt::format("CartesianVector(x={}, y={}, z={})", format_display(v.x), format_display(v.y),
                     format_display(v.z));
}

}  // namespace
}  // namespace nv::py

NV_PY_CLASS(nv::CartesianVector, "CartesianVector", "elements") {
  // The length is the constant 3, so even the zero vector is true in a Python condition; test
  // magnitude instead. Both get_angle and in_earth_shadow are free functions that take this vector
  // as their first argument. The distance is the length of the difference: from (0, 0, 0) to (3,
  // 4, 0) it is 5.
  return Class<CartesianVector>(R"(Three components x, y, z: a position, velocity, acceleration or direction.

Immutable; every operation returns a new vector. Vectors add, subtract and negate, and read as
a sequence of three floats (``v[0]``, ``list(v)``, ``len(v) == 3``).

Attributes:
    x (float): The x component [km, km/s or km/s²].
    y (float): The y component [km, km/s or km/s²].
    z (float): The z component [km, km/s or km/s²].
    magnitude (float): The Euclidean length [unit of the components].)")
      .init({"x", "y", "z"},
            [](double x, double y, double z) {
              // The components are stored as given, with no check for NaN or infinity.
              return CartesianVector{x, y, z};
            })
      .getter<&CartesianVector::x>("x", "The x component [km, km/s or km/s²].")
      .getter<&CartesianVector::y>("y", "The y component [km, km/s or km/s²].")
      .getter<&CartesianVector::z>("z", "The z component [km, km/s or km/s²].")
      .getter<&CartesianVector::magnitude>("magnitude", "The Euclidean length [unit of the components].")
      .method<&CartesianVector::dot>("dot", {"other"}, R"(The dot product with another vector.

Args:
    other (CartesianVector): The second vector.

Returns:
    float: The dot product.)")
      .method(
          "distance", {"other"}, [](const CartesianVector& v, const CartesianVector& o) { return (v - o).magnitude(); },
          R"(The Euclidean distance to another vector.

Args:
    other (CartesianVector): The second vector.

Returns:
    float: The distance [unit of the components].)")
      .method<&angle_between_vectors>("get_angle", {"other"}, R"(The angle to another vector.

Args:
    other (CartesianVector): The second vector.

Returns:
    float: The angle [rad; 0..pi]; NaN when either vector has zero length.)")
      .method<&in_earth_shadow>("in_earth_shadow", {"sun_position"},
                                R"(Whether this position lies in the Earth's cylindrical shadow cast by the Sun.

Args:
    sun_position (CartesianVector): Position of the Sun [km], in the frame of this position
        (km from the Earth's centre).

Returns:
    bool: True inside the shadow.)")
      .method(
          "as_tuple", {}, [](const CartesianVector& v) { return std::make_tuple(v.x, v.y, v.z); },
          R"(The components as a tuple.

Returns:
    tuple[float, float, float]: (x, y, z).)")
      .len([](const CartesianVector&) { return 3; })
      .getitem([](CartesianVector v, Py_ssize_t index) -> std::expected<double, PythonError> {
        // Only -3 to 2 may go on, because the array below has three items and a read outside it is
        // undefined. IndexError is what Python code expects from a sequence.
        if (index < -3 || index > 2) return std::unexpected(PythonError{PyExc_IndexError, "index out of range"});
        const double items[3] = {v.x, v.y, v.z};
        // Negative indices count from the end: -1 becomes 2 and gives z, -3 becomes 0 and gives x.
        return items[index < 0 ? index + 3 : index];
      })
      .iter([](CartesianVector v) { return std::make_tuple(v.x, v.y, v.z); })
      .neg([](CartesianVector v) { return -v; })
      .add([](const CartesianVector& a, const CartesianVector& b) { return a + b; })
      .sub([](const CartesianVector& a, const CartesianVector& b) { return a - b; })
      .repr<&vector_text>()
      .str<&vector_text>();
}
