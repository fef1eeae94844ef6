// The equinoctial conversions, element step and Jacobian of the orbit estimators, which no
// shipped class exposes whole, for comparison with independent implementations.
#include <array>
#include <cmath>
#include <string>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "covariance/equinoctial_jacobian.hpp"

namespace nv::py {
namespace {

using Vector6 = std::array<double, 6>;

// Copies by index without reordering or scaling. The casts are there because the array is indexed
// by an unsigned type and the state vector by int.
EquinoctialStateVector to_vector(const Vector6& v) {
  EquinoctialStateVector out;
  for (int k = 0; k < 6; ++k) out[k] = v[static_cast<std::size_t>(k)];
  return out;
}

// The exact inverse of to_vector, so passing six values through both returns them unchanged.
Vector6 from_vector(const EquinoctialStateVector& v) {
  Vector6 out{};
  for (int k = 0; k < 6; ++k) out[static_cast<std::size_t>(k)] = v[k];
  return out;
}

}  // namespace

// The entries convert between plain arrays and the library's types and leave the mathematics to
// the functions they call.
bool fill_equinoctial(PyObject* m) {
  static PyMethodDef* jacobian = function(
      "equinoctial_jacobian", {"position", "velocity", "mu"},
      [](std::array<double, 3> r, std::optional<std::array<double, 3>> v,
         double mu) -> std::expected<std::tuple<std::vector<std::vector<double>>, double>, EquinoctialError> {
        // Just position and, if given, velocity are filled in; the epoch and frame keep their
        // defaults.
        CartesianState state;
        state.position = {r[0], r[1], r[2]};
        // A missing velocity stays unset instead of becoming zero, so the conversion can tell the
        // two cases apart.
        if (v) state.velocity = CartesianVector{(*v)[0], (*v)[1], (*v)[2]};
        auto result = cartesian_to_equinoctial_with_jacobian(state, mu);
        // The library's own error type is passed on, so the caller gets the conversion's reason
        // for refusing.
        if (!result) return std::unexpected(std::move(result.error()));
        // Row i is a Cartesian component and column j an element, in the order of the help text.
        // rows[3][0] is therefore the derivative of vx with respect to a, and rows[0][5] that of x
        // with respect to L.
        std::vector<std::vector<double>> rows(6, std::vector<double>(6));
        for (std::size_t i = 0; i < 6; ++i)
          for (std::size_t j = 0; j < 6; ++j) rows[i][j] = result->first(static_cast<int>(i), static_cast<int>(j));
        return std::tuple{std::move(rows), result->second};
      },
      "(J rows, a): J = d(x, y, z, vx, vy, vz)/d(a, af, ag, chi, psi, L).");
  static PyMethodDef* from_keplerian = function(
      "keplerian_to_equinoctial", {"elements"},
      [](Vector6 k) {
        // The fields are filled by position and are plain numbers, so a swapped pair would still
        // compile. The order must stay the one in the help text.
        return from_vector(keplerian_to_equinoctial(KeplerianElements{k[0], k[1], k[2], k[3], k[4], k[5]}));
      },
      "[a, af, ag, chi, psi, L] of (a, e, i, raan, argp, M).");
  static PyMethodDef* to_keplerian = function(
      "equinoctial_to_keplerian", {"elements"},
      [](Vector6 v) {
        const KeplerianElements k = equinoctial_to_keplerian(to_vector(v));
        // The elements come out in the order keplerian_to_equinoctial takes them, so the result of
        // one entry can be fed straight into the other for a round trip.
        return Vector6{k.semi_major_axis, k.eccentricity,          k.inclination,
                       k.ascending_node,  k.argument_of_periapsis, k.mean_anomaly};
      },
      "(a, e, i, raan, argp, M) of [a, af, ag, chi, psi, L].");
  static PyMethodDef* step = function(
      "apply_element_step", {"elements", "kind", "delta"},
      [](Vector6 v, std::uint8_t kind, double delta) {
        // The step changes this local vector in place, and the caller's list is left alone.
        EquinoctialStateVector x = to_vector(v);
        // The step has to run before from_vector reads x below. The value it returns is separate
        // from the six elements and is handed back beside them.
        const double l = apply_element_step(x, kind, delta);
        return std::tuple{from_vector(x), l};
      },
      "(stepped elements, returned L).");
  // Force terms (agom, ndot, nddot, b_term); the template is present when its designator is given.
  // The result's fields come back as a tuple, since the shipped TLE class belongs to the other
  // module.
  static PyMethodDef* element_set = function(
      "element_set_from_equinoctial",
      {"elements", "output_type", "force_terms", "template_designator", "template_revolution",
       "template_classification", "template_number", "norad_id"},
      [](Vector6 v, std::uint8_t output_type, std::array<double, 4> force,
         std::optional<std::string> template_designator, std::uint32_t template_revolution,
         std::uint8_t template_classification, std::uint32_t template_number, std::optional<std::uint32_t> norad_id) {
        // NaN in the first force term means that it is absent, since the array cannot hold an
        // empty entry. The other three are passed as they are: {NaN, 1, 2, 3} gives no first term,
        // then 1, 2 and 3.
        const TLEForceTerms terms{std::isnan(force[0]) ? std::nullopt : std::optional<double>(force[0]), force[1],
                                  force[2], force[3]};
        std::optional<TLE> template_tle;
        // The designator alone decides whether a template exists. Without it the other template
        // arguments are ignored, whatever they hold.
        if (template_designator) {
          template_tle.emplace();
          template_tle->international_designator = *template_designator;
          template_tle->revolution_number = template_revolution;
          template_tle->classification = static_cast<Classification>(template_classification);
          template_tle->satellite_number = template_number;
          // These three values are fixed here and not open to the caller. The same fields of the
          // result are returned below, so a test can see whether they were taken from the
          // template.
          template_tle->element_set_number = 77;
          template_tle->name = "template";
          template_tle->id = "template id";
        }
        // This object is also compared with the epoch of the result at the end of the tuple, which
        // shows whether it came through unchanged.
        const ModifiedJulianDate epoch(60000, 1234, TimeSystem::UTC);
        const TLE t = element_set_from_equinoctial(to_vector(v), epoch, static_cast<KeplerianType>(output_type), terms,
                                                   template_tle, norad_id);
        // A reference into t, which stays alive until the tuple has been built from it.
        const KeplerianElements& k = t.mean_elements.elements;
        // Tests unpack this tuple by position, so a new field or a changed order has to be matched
        // in the help text and in the tests. Enums leave as integer codes.
        return std::tuple{Vector6{k.semi_major_axis, k.eccentricity, k.inclination, k.ascending_node,
                                  k.argument_of_periapsis, k.mean_anomaly},
                          t.mean_elements.mu,
                          static_cast<std::uint8_t>(t.mean_elements.keplerian_type),
                          t.ephemeris_type,
                          t.satellite_number,
                          t.international_designator,
                          t.revolution_number,
                          static_cast<std::uint8_t>(t.classification),
                          t.element_set_number,
                          t.id,
                          t.name,
                          std::tuple{t.force_terms.agom, t.force_terms.mean_motion_dot,
                                     t.force_terms.mean_motion_dot_dot, t.force_terms.b_term},
                          t.mean_elements.epoch == epoch};
      },
      "(elements, mu, type code, ephemeris type, number, designator, revolution, classification, element-set "
      "number, id, name, force terms, epoch kept) of the element set built from [a, af, ag, chi, psi, L].");
  // The chain stops at the first registration that fails and returns false, leaving the later
  // functions unregistered.
  return add_function(m, jacobian) && add_function(m, from_keplerian) && add_function(m, to_keplerian) &&
         add_function(m, step) && add_function(m, element_set);
}

}  // namespace nv::py
