// `norvane.propagation.RPOPhaseClassifier` and `RPOStay`.
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/rpo/classes.hpp"
#include "bindings/time/classes.hpp"

// Exposes a classifier that cuts a relative trajectory into stays inside a range boundary and
// labels each one by how long it lasts. RPOPhaseClassifier holds the boundary, the period and the
// ratio, and its classify method returns a list of RPOStay values. Failures from epoch arithmetic
// and from the scan are turned into PythonError values, so they reach Python as exceptions.
NV_PY_CLASS(nv::RPOStay, "RPOStay", "propagation") {
  using T = RPOStay;
  // The flag is stored, not derived from the epochs, so a stay built by hand keeps whatever flag
  // it was given. The rendezvous property is its negation, so exactly one of the two labels holds.
  return Class<T>(R"(One stay inside the range boundary, classified by its dwell.

Nothing is validated; an end before the start gives a negative dwell. Compares equal when both
epochs and the flag are equal.

Attributes:
    start_epoch (ModifiedJulianDate): Boundary entry.
    end_epoch (ModifiedJulianDate): Boundary exit, or the end of the span.
    dwell (TimeSpan): End minus start.
    is_proximity_operations (bool): Whether the dwell reached the threshold.
    is_rendezvous (bool): The complement.)")
      .init({"start_epoch", "end_epoch", "proximity_operations"},
            [](const ModifiedJulianDate& start_epoch, const ModifiedJulianDate& end_epoch, bool proximity_operations) {
              // Fills the members in declaration order. The two epochs have the same type, so a
              // swap here would compile and turn each dwell negative.
              return T{start_epoch, end_epoch, proximity_operations};
            })
      .getter<&T::start_epoch>("start_epoch", "Boundary entry.")
      .getter<&T::end_epoch>("end_epoch", "Boundary exit.")
      .getter(
          "dwell",
          [](const T& s) -> std::expected<TimeSpan, PythonError> {
            // Subtracting the epochs can throw, so the call is wrapped and the failure returned as
            // a value in the getter's expected type.
            try {
              return s.dwell();
            } catch (const EpochSubtractionError& error) {
              return std::unexpected(PythonError::from(epoch_conversion_error(error)));
            }
          },
          "End minus start.")
      .getter<&T::is_proximity_operations>("is_proximity_operations", "Whether it is proximity operations.")
      .getter(
          "is_rendezvous", [](const T& s) { return !s.is_proximity_operations; }, "Whether it is rendezvous.")
      .repr([](const T& s) -> std::expected<std::string, PythonError> {
        // Printing a stay can meet the same subtraction failure as reading its dwell, so it needs
        // the same conversion.
        try {
          return s.repr();
        } catch (const EpochSubtractionError& error) {
          return std::unexpected(PythonError::from(epoch_conversion_error(error)));
        }
      })
      .record_equality();
}

NV_PY_CLASS(nv::RPOPhaseClassifier, "RPOPhaseClassifier", "propagation") {
  using T = RPOPhaseClassifier;
  // With a period of 5400 s and the ratio of 0.5 the threshold is 2700 s: a stay of exactly 2700 s
  // is proximity operations and one of 2699 s is rendezvous. Changing the ratio yields a new
  // classifier, so the result of with_dwell_ratio must be kept.
  return Class<T>(R"(Splits a trajectory into stays inside a range boundary, rendezvous or proximity operations.

A stay lasting at least dwell_ratio target periods is proximity operations. Nothing is validated.

Attributes:
    range_boundary (float): The boundary [km].
    target_period (float): The target's period [s].
    dwell_ratio (float): The threshold in target periods (0.5 when built).
    dwell_threshold (TimeSpan): dwell_ratio x target_period.)")
      .init({"range_boundary", "target_period"},
            [](double range_boundary, double target_period) {
              // Leaves the dwell ratio out, so it takes its member default.
              return T{range_boundary, target_period};
            })
      .getter<&T::range_boundary>("range_boundary", "The boundary [km].")
      .getter<&T::target_period>("target_period", "The target's period [s].")
      .getter<&T::dwell_ratio>("dwell_ratio", "The threshold in target periods.")
      .getter<&T::dwell_threshold>("dwell_threshold", "The threshold.")
      .method<&T::with_dwell_ratio>("with_dwell_ratio", {"dwell_ratio"},
                                    R"(A copy with the dwell ratio replaced, whatever its value.

Args:
    dwell_ratio (float): The threshold in target periods; zero or less promotes every stay.

Returns:
    RPOPhaseClassifier: The copy.)")
      .method(
          "classify", {"trajectory", "chief", "step"},
          [](const T& c, PyObject* trajectory, const SharedEphemeris& chief, const TimeSpan& step) {
            // The trajectory arrives as a bare Python object because two classes are accepted; the
            // helper hands the lambda a common RelativeTrajectory. The helper and the classifier
            // receive the same step in seconds and must stay in agreement.
            return with_scanned_trajectory<std::vector<RPOStay>>(
                trajectory, step.in_seconds(),
                [&](const RelativeTrajectory& t) -> std::expected<std::vector<RPOStay>, PythonError> {
                  auto stays = c.classify(t, chief.get(), step.in_seconds());
                  if (!stays) return std::unexpected(PythonError::from(stays.error()));
                  // Moves the list out of the expected value, which spares a copy of the stays.
                  return std::move(*stays);
                });
          },
          R"(The stays inside the boundary, ascending.

Args:
    trajectory (ClosedFormTrajectory | PropagatedTrajectory): The trajectory.
    chief (Ephemeris): The chief's arc (never consulted: no lighting gate is on).
    step (TimeSpan): The scan step.

Returns:
    list[RPOStay]: One stay per span inside the boundary.

Raises:
    ValueError: when the step needs more than 100000000 samples over the span or is longer than
        the trajectory's span.)")
      .repr<&T::repr>();
}
