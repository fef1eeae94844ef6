// The state queries that every analytic propagator class offers in the same words: one epoch,
// or a strictly increasing list of epochs returned as an ephemeris.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/core/python.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/propagation_errors.hpp"
#include "bindings/time/classes.hpp"
#include "elements/ephemeris.hpp"
#include "time/epoch_order.hpp"

namespace nv::py {

std::string state_at_epoch_doc(const char* runtime_error);

// One state per epoch from `query`, in order; the first failure ends the walk.
template <class Query>
std::expected<std::vector<CartesianState>, PropagationError> states_in_order(
    const std::vector<ModifiedJulianDate>& epochs, Query query) {
  std::vector<CartesianState> out;
  out.reserve(epochs.size());
  for (const auto& epoch : epochs) {
    auto state = query(epoch);
    if (!state) return std::unexpected(std::move(state.error()));
    out.push_back(std::move(*state));
  }
  return out;
}

// The same with the interpreter lock released for the whole walk.
template <class Query>
std::expected<std::vector<CartesianState>, PropagationError> states_without_gil(
    const std::vector<ModifiedJulianDate>& epochs, Query query) {
  return without_gil([&] { return states_in_order(epochs, query); });
}
extern const char* const STATES_AT_EPOCHS_DOC;

// Adds `get_state_at_epoch` and `get_states_at_epochs` to a propagator class whose
// `state_at_epoch` returns a CartesianState or a PropagationError. `runtime_error` is the
// single query's documented RuntimeError, which names the propagator's own failures.
template <class P>
Class<P>& add_state_queries(Class<P>& cls, const char* runtime_error) {
  return cls
      .method(
          "get_state_at_epoch", {"target_epoch"},
          [](P& self, ModifiedJulianDate target_epoch) -> std::expected<CartesianState, PythonError> {
            auto state = without_gil([&] { return self.state_at_epoch(target_epoch); });
            if (!state) return std::unexpected(propagation_error_to_pyerr(state.error()));
            return std::move(*state);
          },
          state_at_epoch_doc(runtime_error).c_str())
      .method(
          "get_states_at_epochs", {"epochs"},
          [](P& self, std::vector<ModifiedJulianDate> epochs) -> std::expected<SharedEphemeris, PythonError> {
            if (auto ordered = check_epochs_strictly_increasing(epochs); !ordered)
              return std::unexpected(PythonError{PyExc_ValueError, ordered.error()});
            auto states =
                states_without_gil(epochs, [&](const ModifiedJulianDate& epoch) { return self.state_at_epoch(epoch); });
            if (!states) return std::unexpected(propagation_error_to_pyerr(states.error()));
            auto ephemeris = Ephemeris::from_states_placeholder_norad(self.tle().id, std::move(*states));
            if (!ephemeris)
              return std::unexpected(PythonError{PyExc_ValueError, "get_states_at_epochs requires at least one epoch"});
            ephemeris->norad_id = static_cast<std::int32_t>(self.tle().satellite_number);
            return SharedEphemeris(std::move(*ephemeris));
          },
          STATES_AT_EPOCHS_DOC);
}

}  // namespace nv::py
