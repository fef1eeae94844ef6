/*
 * Reads and writes a three-component vector as JSON, and computes the angle between two vectors
 * and whether a body lies in the Earth's shadow. There are two parsing paths, one over a streaming
 * json::Reader and one over a parsed nlohmann value. Both accept either an object with an "inner"
 * array or a one-element array around the components, and both pass the component array to an
 * overload of read_components. Parse failures are returned as std::unexpected, so no partly filled
 * vector gets out.
 */
#include "frames/cartesian_vector.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/format.hpp"
#include "json/writer.hpp"

namespace nv {

namespace {

constexpr std::string_view STRUCT_NAME = "struct CartesianVector";
constexpr std::string_view ONE_ELEMENT = "struct CartesianVector with 1 element";
constexpr std::string_view COMPONENTS = "a matrix array";

json::Result<CartesianVector> read_components(json::Reader& reader) {
  if (reader.peek() != json::Reader::Kind::Array) return std::unexpected(reader.invalid_type_here(COMPONENTS));
  if (auto opened = reader.begin_array(); !opened) return std::unexpected(opened.error());
  double values[3];
  std::size_t count = 0;
  while (true) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Testing before the read keeps a fourth element from being written past values[2].
    // next_element has already announced that element, so the loop skips first and asks
    // afterwards: for [1,2,3,4,5] length goes 3, 4, 5.
    if (count == 3) {
      // Count the rest so the length error names the real length.
      std::size_t length = count;
      do {
        if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
        ++length;
        more = reader.next_element();
        if (!more) return std::unexpected(more.error());
      } while (*more);
      return std::unexpected(reader.error(json::invalid_length(length, COMPONENTS)));
    }
    auto value = reader.read_f64();
    if (!value) return std::unexpected(value.error());
    values[count++] = *value;
  }
  // Only short arrays fail here, since longer ones returned inside the loop. Past this check all
  // three slots of values have been written.
  if (count != 3) return std::unexpected(reader.error(json::invalid_length(count, COMPONENTS)));
  return CartesianVector{values[0], values[1], values[2]};
}

json::Result<CartesianVector> read_components(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(json::Error{json::invalid_type(json::describe(value), COMPONENTS)});
  // The size is known up front, so a wrong length is reported before any element is read. The
  // streaming overload meets a bad element among the first three before it knows the length.
  if (value.size() != 3) return std::unexpected(json::Error{json::invalid_length(value.size(), COMPONENTS)});
  double values[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = json::read_f64(value[i]);
    if (!v) return std::unexpected(v.error());
    values[i] = *v;
  }
  return CartesianVector{values[0], values[1], values[2]};
}

}  // namespace

std::string CartesianVector::debug_string() const {
  return "CartesianVector { inner: [" + format_debug(x) + ", " + format_debug(y) + ", " + format_debug(z) + "] }";
}

void CartesianVector::write_json(std::string& out) const {
  out += "{\"inner\":[";
  json::append_number(out, x);
  out.push_back(',');
  json::append_number(out, y);
  out.push_back(',');
  json::append_number(out, z);
  out += "]}";
}

json::Result<CartesianVector> CartesianVector::read_json(json::Reader& reader) {
  switch (reader.peek()) {
    case json::Reader::Kind::Object: {
      // Stays empty until "inner" is read, which tells a missing member from a vector of zeros.
      std::optional<CartesianVector> inner;
      auto members = json::read_object(reader, [&](const std::string& name) -> json::Result<bool> {
        if (name != "inner") return false;
        return json::read_member(reader, name, inner, [&] { return read_components(reader); });
      });
      if (!members) return std::unexpected(members.error());
      if (!inner) return std::unexpected(reader.error(json::missing_field("inner")));
      return *inner;
    }
    case json::Reader::Kind::Array: {
      if (auto opened = reader.begin_array(); !opened) return std::unexpected(opened.error());
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(reader.error(json::invalid_length(0, ONE_ELEMENT)));
      auto v = read_components(reader);
      if (!v) return std::unexpected(v.error());
      // The outer array must end after one element: [[1,2,3]] is accepted, [[1,2,3],4] is not.
      more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(reader.error("trailing characters"));
      return *v;
    }
    default:
      return std::unexpected(reader.invalid_type_here(STRUCT_NAME));
  }
}

json::Result<CartesianVector> CartesianVector::read_value(const nlohmann::json& value) {
  if (value.is_object()) {
    auto it = value.find("inner");
    if (it == value.end()) return std::unexpected(json::Error{json::missing_field("inner")});
    return read_components(*it);
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(json::Error{json::invalid_length(0, ONE_ELEMENT)});
    // Checked before the element is parsed, so [[1,2],3] gives this error here but a length error
    // in read_json.
    if (value.size() > 1) return std::unexpected(json::Error{"trailing characters"});
    return read_components(value[0]);
  }
  return std::unexpected(json::Error{json::invalid_type(json::describe(value), STRUCT_NAME)});
}

double angle_between_vectors(const CartesianVector& a, const CartesianVector& b) {
  double c = a.dot(b) / (a.magnitude() * b.magnitude());
  // Rounding can push the quotient just outside [-1, 1], where acos gives NaN. A NaN quotient
  // fails both comparisons and passes through unchanged.
  if (c < -1.0) c = -1.0;
  if (c > 1.0) c = 1.0;
  return std::acos(c);
}

bool in_earth_shadow(const CartesianVector& r, const CartesianVector& s) {
  constexpr double EARTH_EQUATORIAL_RADIUS = 6378.137;  // WGS-84, km
  const double q = (s.x * s.x + s.y * s.y) + s.z * s.z;
  if (q == 0.0) return false;
  const double length = std::sqrt(q);
  // Catches NaN components and squares that overflow, such as a component of 1e200.
  if (!std::isfinite(length)) return false;
  const CartesianVector u{s.x / length, s.y / length, s.z / length};
  const double p = (u.x * r.x + u.y * r.y) + u.z * r.z;
  // p is the body's signed distance along the Sun direction. The negated test also rejects a NaN
  // p.
  if (!(p < 0.0)) return false;
  // w is the part of r perpendicular to the shadow axis. With the Sun along +x and r = (-7000,
  // 6000, 0), p = -7000, w = (0, 6000, 0) and d = 6000, which is in shadow; y = 6400 would be
  // outside.
  const CartesianVector w{r.x - p * u.x, r.y - p * u.y, r.z - p * u.z};
  const double d = std::sqrt(w.z * w.z + (w.x * w.x + w.y * w.y));
  return d < EARTH_EQUATORIAL_RADIUS;
}

}  // namespace nv
