// The observation measurement model, native only in the shipped module, for comparison with
// independent geometry: predictions and partials of given channels for plain state vectors.
#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "estimation/observation/measurement_model.hpp"

namespace nv::py {
namespace {

using Vector6 = std::array<double, 6>;

// All states get one fixed epoch and the TEME frame, so the observer, the target and the second
// sensor are simultaneous and no epoch difference or frame change enters through the inputs.
// Entries 0 to 2 become the position and 3 to 5 the velocity.
CartesianState state_of(const Vector6& x) {
  const ModifiedJulianDate epoch(60000, 0, TimeSystem::UTC);
  return {epoch, {x[0], x[1], x[2]}, CartesianVector{x[3], x[4], x[5]}, std::nullopt, ReferenceFrame::TEME};
}

}  // namespace

// Registers one function that builds an Observation whose present elements select the channels,
// asks measurement_partials for that observation and the target, and flattens the result into
// plain lists. A failure of the model travels back as its own error.
bool fill_measurement_model(PyObject* m) {
  static PyMethodDef* predict = function(
      "measurement_prediction",
      {"observer", "target", "measured", "light_time_correction", "second", "transmission_frequency"},
      [](Vector6 observer, Vector6 target, std::array<bool, 6> measured, bool light_time, std::optional<Vector6> second,
         std::optional<double> frequency)
          -> std::expected<std::tuple<std::vector<double>, std::vector<std::vector<double>>>, Error> {
        const CartesianState origin = state_of(observer);
        TopocentricElements e;
        // The slot order is the order of the measured flags and of the documented channels, so the
        // flags, this table and the docstring must change together.
        std::optional<double>* slots[6] = {&e.right_ascension, &e.declination,          &e.range,
                                           &e.range_rate,      &e.right_ascension_rate, &e.declination_rate};
        // Zero here only marks a channel as present, while an absent optional leaves it out. With
        // measured = (true, true, false, false, false, false) only right ascension and declination
        // are set.
        for (std::size_t i = 0; i < 6; ++i)
          if (measured[i]) *slots[i] = 0.0;
        auto o = Observation::create(Sensor{}, TopocentricState(e, origin, origin.epoch, ReferenceFrame::TEME));
        o.light_time_correction = light_time;
        if (second) o.signal_measurement = SignalMeasurement{state_of(*second), 0.0, 0.0, frequency};
        auto p = measurement_partials(o, state_of(target), true);
        if (!p) return std::unexpected(p.error());
        // Only the first size entries belong to selected channels, so the copy stops there and not
        // at the end of the container.
        std::vector<double> values(p->values.begin(), p->values.begin() + static_cast<std::ptrdiff_t>(p->size));
        std::vector<std::vector<double>> rows(p->size, std::vector<double>(6));
        for (std::size_t i = 0; i < p->size; ++i)
          for (std::size_t j = 0; j < 6; ++j)
            rows[i][j] = (*p->partials)(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
        return std::tuple{std::move(values), std::move(rows)};
      },
      "(values, partial rows) of the measured channels (RA, Dec, range, range rate, RA rate, Dec rate, "
      "then TDOA and FDOA with a second sensor) for a target seen from an observer, both in TEME.");
  return add_function(m, predict);
}

}  // namespace nv::py
