// The SGP4 propagator as `norvane.propagation.SGP4`.
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/core/python.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/propagation_errors.hpp"
#include "bindings/time/classes.hpp"
#include "elements/ephemeris.hpp"
#include "propagation/sgp4/sgp4.hpp"
#include "time/epoch_order.hpp"

NV_PY_CLASS(nv::SGP4, "SGP4", "propagation", 10) {
  return Class<SGP4>(R"(The SGP4/SDP4 propagator of one two-line element set.

Element sets of ephemeris types 0 and 2 run the classic theory (WGS-72, AFSPC operation mode):
SGP4 for periods below 225 minutes, SDP4 with the lunar-solar terms and the 12-hour and 24-hour
resonances otherwise. The object keeps its own copy of the element set and caches the last
step, which saves work and never changes a result. States are TEME, position in km and
velocity in km/s, at the epoch passed in.

Attributes:
    tle (TLE): A copy of the element set the propagator was built from.)")
      .init({"tle"},
            [](const TLE& tle) -> std::expected<SGP4, PropagationError> {
              // Construction failures are argument errors: ValueError with the error's text.
              return SGP4::from_tle(tle);
            })
      .getter("tle", [](const SGP4& p) { return p.tle(); }, "A copy of the element set.")
      .method(
          "get_state_at_epoch", {"target_epoch"},
          [](SGP4& self, ModifiedJulianDate target_epoch) -> std::expected<CartesianState, PythonError> {
            auto state = without_gil([&] { return self.state_at_epoch(target_epoch); });
            if (!state) return std::unexpected(propagation_error_to_pyerr(state.error()));
            return std::move(*state);
          },
          R"(The TEME state at one epoch.

Args:
    target_epoch (ModifiedJulianDate): Epoch of the state, in any time system; it is kept as
        passed in the result.

Returns:
    CartesianState: Position [km] and velocity [km/s] in TEME, without acceleration.

Raises:
    RuntimeError: when the propagation fails (an invalid eccentricity, a decayed satellite, an
        epoch that cannot be converted to UTC), with the error's message.)")
      .method(
          "get_states_at_epochs", {"epochs"},
          [](SGP4& self, std::vector<ModifiedJulianDate> epochs) -> std::expected<SharedEphemeris, PythonError> {
            if (auto ordered = check_epochs_strictly_increasing(epochs); !ordered)
              return std::unexpected(PythonError{PyExc_ValueError, ordered.error()});
            auto states = without_gil([&]() -> std::expected<std::vector<CartesianState>, PropagationError> {
              std::vector<CartesianState> out;
              out.reserve(epochs.size());
              for (const auto& epoch : epochs) {
                auto state = self.state_at_epoch(epoch);
                if (!state) return std::unexpected(std::move(state.error()));
                out.push_back(std::move(*state));
              }
              return out;
            });
            if (!states) return std::unexpected(propagation_error_to_pyerr(states.error()));
            auto ephemeris = Ephemeris::from_states_placeholder_norad(self.tle().id, std::move(*states));
            if (!ephemeris)
              return std::unexpected(PythonError{PyExc_ValueError, "get_states_at_epochs requires at least one epoch"});
            ephemeris->norad_id = static_cast<std::int32_t>(self.tle().satellite_number);
            return SharedEphemeris(std::move(*ephemeris));
          },
          R"(The TEME states at increasing epochs, as an ephemeris.

The states are those of single calls in the same order. The ephemeris carries the element
set's ``id`` and satellite number.

Args:
    epochs (list[ModifiedJulianDate]): At least one epoch, each greater than the one before it
        (compared as stored, without converting time systems).

Returns:
    Ephemeris: One knot per epoch, in the order given.

Raises:
    ValueError: when the list is empty or not strictly increasing.
    RuntimeError: when the propagation fails at one of the epochs; no states are returned.)")
      .method(
          "extend_xp_cache", {"offset"}, [](SGP4&, TimeSpan) {},
          R"(Grows the integration cache of an SGP4-XP propagator out to an offset from the epoch.

The classic theory keeps no such cache, so for it this does nothing.

Args:
    offset (TimeSpan): Offset from the element epoch, forwards or backwards.)");
}
