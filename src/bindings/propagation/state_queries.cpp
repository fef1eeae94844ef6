/*
 * Supplies the docstrings that add_state_queries attaches to a propagator class, so that the
 * classes describe the same queries in the same words. The single-epoch text is assembled per
 * class because its failure clause varies, while the list text is one shared constant.
 */
#include "bindings/propagation/state_queries.hpp"

namespace nv::py {

std::string state_at_epoch_doc(const char* runtime_error) {
  // The literal stops right after "RuntimeError: ", so the caller's text continues that line and
  // must bring its own eight-space indent for further lines, as the SGP4 binding does. Wrapping
  // the literal in std::string is what makes the + valid, since two character pointers cannot be
  // added.
  return std::string(R"(The TEME state at one epoch.

Args:
    target_epoch (ModifiedJulianDate): Epoch of the state, in any time system; it is kept as
        passed in the result.

Returns:
    CartesianState: Position [km] and velocity [km/s] in TEME, without acceleration.

Raises:
    RuntimeError: )") +
         runtime_error;
}

const char* const STATES_AT_EPOCHS_DOC = R"(The TEME states at increasing epochs, as an ephemeris.

The states are those of single calls in the same order. The ephemeris carries the element
set's ``id`` and satellite number.

Args:
    epochs (list[ModifiedJulianDate]): At least one epoch, each greater than the one before it
        (compared as stored, without converting time systems).

Returns:
    Ephemeris: One knot per epoch, in the order given.

Raises:
    ValueError: when the list is empty or not strictly increasing.
    RuntimeError: when the propagation fails at one of the epochs; no states are returned.)";

}  // namespace nv::py
