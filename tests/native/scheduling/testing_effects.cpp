// Test-only entry points of effect scheduling: the position-error samples and the custody
// revisit interval of a target given by its state, covariance and optional element set, and the
// field-of-view containment proof over a tabulated ephemeris, so the tests can hold them against
// their own transcriptions.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "scheduling/collateral.hpp"
#include "scheduling/effect_requests.hpp"

namespace nv::py {
namespace {

using Epoch = std::array<std::int64_t, 2>;  // UTC days, nanoseconds
using Vec = std::array<double, 3>;

// The pair is a day count and the nanoseconds into that day: {60000, 43200000000000} is noon UTC
// on MJD 60000.
ModifiedJulianDate utc(const Epoch& e) { return ModifiedJulianDate(e[0], e[1], TimeSystem::UTC); }
CartesianVector vec(const Vec& v) { return CartesianVector{v[0], v[1], v[2]}; }

// Builds the target in layers whose order matters. Assigning the satellite made from an element
// set replaces the whole object, so the state and covariance must be written after it. An element
// set that does not parse, or a covariance that is refused, comes back as a ValueError.
std::expected<Satellite, PythonError> target_of(const Vec& r, const Vec& v, const Epoch& epoch,
                                                const std::vector<double>& covariance,
                                                const std::optional<std::array<std::string, 2>>& lines) {
  Satellite s;
  if (lines) {
    auto tle = TLE::parse_entry(std::nullopt, (*lines)[0], (*lines)[1]);
    if (!tle) return std::unexpected(PythonError{PyExc_ValueError, "bad element set"});
    s = Satellite::from_tle(*tle);
  }
  // The given state is stored whether or not an element set was supplied, so a target can carry
  // both, and the two need not describe the same orbit.
  s.cartesian_state = CartesianState{utc(epoch), vec(r), vec(v), std::nullopt, ReferenceFrame::TEME};
  // Only a list of exactly 36 numbers sets a covariance; any other length, including empty, leaves
  // the satellite's covariance untouched without an error.
  if (covariance.size() == 36) {
    Eigen::MatrixXd m(6, 6);
    // The list is read row by row: entry 7 lands in row 1, column 1, and entry 35 in row 5, column
    // 5.
    for (int i = 0; i < 36; ++i) m(i / 6, i % 6) = covariance[static_cast<std::size_t>(i)];
    auto type = CovarianceType::inertial(ReferenceFrame::TEME);
    auto built = CovarianceMatrix::try_new(m, *type);
    if (!built) return std::unexpected(PythonError{PyExc_ValueError, built.error().to_string()});
    s.covariance = *built;
  }
  return s;
}

}  // namespace

bool fill_effects(PyObject* m) {
  static PyMethodDef* samples = function(
      "effect_position_error_samples", {"r", "v", "epoch", "covariance", "start", "end"},
      [](Vec r, Vec v, Epoch epoch, std::vector<double> covariance, Epoch start,
         Epoch end) -> std::expected<std::vector<std::optional<double>>, PythonError> {
        auto target = target_of(r, v, epoch, covariance, std::nullopt);
        if (!target) return std::unexpected(target.error());
        const PositionErrorSamples got = position_error_samples(*target, utc(start), utc(end));
        // The copy keeps the order of the samples, and one without a value stays an empty optional
        // instead of turning into a number.
        return std::vector<std::optional<double>>(got.begin(), got.end());
      },
      "The eight position sigmas of a target over [start, end].");
  static PyMethodDef* revisit = function(
      "effect_custody_revisit_interval",
      {"samples", "r", "v", "epoch", "lines", "horizon", "max_position_error", "maneuver_delta_v_bound"},
      [](std::vector<std::optional<double>> given, Vec r, Vec v, Epoch epoch,
         std::optional<std::array<std::string, 2>> lines, double horizon, double max_error,
         double delta_v) -> std::expected<std::optional<std::array<std::int64_t, 2>>, PythonError> {
        // The count must be checked before the copy below, which writes as many values as it was
        // given into an array of fixed size.
        if (given.size() != POSITION_ERROR_SAMPLE_COUNT)
          return std::unexpected(PythonError{PyExc_ValueError, "eight samples"});
        PositionErrorSamples samples{};
        std::copy(given.begin(), given.end(), samples.begin());
        // No covariance is passed, because the position errors come directly from the given
        // samples. The element set is optional and goes through to the target.
        auto target = target_of(r, v, epoch, {}, lines);
        if (!target) return std::unexpected(target.error());
        const auto interval = custody_revisit_interval(samples, *target, horizon, max_error, delta_v);
        // Having no interval is a normal answer, returned as an empty optional and distinct from
        // the error path. An interval of a day and a half would come back as (1, 43200000000000).
        if (!interval) return std::optional<std::array<std::int64_t, 2>>{};
        return std::optional<std::array<std::int64_t, 2>>{
            std::array<std::int64_t, 2>{interval->days, interval->nanoseconds}};
      },
      "The custody revisit interval (days, nanoseconds) of the given samples, or None.");
  static PyMethodDef* certify = function(
      "effect_certify_within_field_of_view",
      {"duration", "tolerance", "observer", "boresight", "start", "knots", "threshold", "rate_bound", "angles"},
      [](double duration, double tolerance, std::array<Vec, 2> observer, std::array<Vec, 2> boresight, Epoch start,
         std::vector<std::array<double, 7>> knots, double threshold, double rate_bound,
         std::array<double, 2> angles) -> std::expected<bool, PythonError> {
        // One start epoch anchors both the knots and the look, so the two share the same zero of
        // time.
        const ModifiedJulianDate t0 = utc(start);
        std::vector<CartesianState> states;
        // Each knot: seconds after the start, position [km], velocity [km/s].
        for (const auto& k : knots)
          states.push_back(CartesianState{t0.add_span(TimeSpan::from_seconds(k[0])), CartesianVector{k[1], k[2], k[3]},
                                          CartesianVector{k[4], k[5], k[6]}, std::nullopt, ReferenceFrame::TEME});
        auto ephemeris = Ephemeris::from_states_placeholder_norad("candidate", std::move(states));
        if (!ephemeris) return std::unexpected(PythonError{PyExc_ValueError, "no knots"});
        const auto eig = [](const Vec& x) { return Eigen::Vector3d(x[0], x[1], x[2]); };
        // The fields are filled by position, and the four vectors have the same type, so a swapped
        // observer and boresight would still compile. The order is both observer vectors, then
        // both boresight vectors.
        const LookGeometry look{duration,          tolerance, eig(observer[0]), eig(observer[1]), eig(boresight[0]),
                                eig(boresight[1]), t0};
        // True means containment was proven. False means no proof was found, which does not by
        // itself show that the candidate leaves the field of view.
        return certify_within_field_of_view(look, *ephemeris, threshold, rate_bound, angles[0], angles[1]);
      },
      "Whether the candidate tabulated by the knots provably stays within the threshold.");
  return add_function(m, samples) && add_function(m, revisit) && add_function(m, certify);
}

}  // namespace nv::py
