// `Constellation.get_association_reports`: observation collections associated with the members'
// cached TEME arcs.
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/constellation_members.hpp"
#include "bindings/events/classes.hpp"
#include "estimation/association/epoch_groups.hpp"
#include "tracking/uct_validity.hpp"

// Adds the association and the uncorrelated-track methods to the Python class of Constellation,
// whose builder is passed in by the caller. Each entry joins a C++ function to its Python name,
// argument names, docstring and call policy; the computing is done in
// `constellation_association_reports` and `uct_validity`. Both use `interruptible_call`, since
// they can run long and should block neither other Python threads nor Ctrl-C.
NV_PY_DECLARE_CLASS(nv::Constellation)

namespace nv::py {

// The builder is changed in place and returned by reference, so the caller can go on chaining
// members to the same class.
Class<Constellation>& add_constellation_association_members(Class<Constellation>& c) {
  // The result of this call is dropped because the method is already registered on `c`. Only
  // `device` has a default: a call that names no device stays on the CPU, and the GPU is used only
  // when a script asks for `GPU` or `Auto`.
  c.method<&constellation_association_reports>(
      "get_association_reports", {"collections", arg("device", DevicePreference::CPU)},
      R"(Associate observation collections with the members' cached TEME states.

Nothing is propagated: every member's state at a collection's epoch is interpolated from its
cached arc (see ``cache_ephemeris``), once per distinct epoch and shared by the collections of
that epoch. The cache must be in TEME and every member's arc must span the earliest to the latest
collection epoch. Runs without the interpreter lock.

Args:
    collections (list[ObservationCollection]): The collections; each is copied.
    device (DevicePreference): Where to associate. ``GPU`` scores every (observation, member)
        pair on the device (which needs 64-bit shader floats) and makes the one-to-one
        assignment on the host; an observation whose observer has no velocity is never
        associated there. ``Auto`` takes the device when the observations times the members
        reach the configured GPU work size and every observer has a velocity, and the CPU
        otherwise or when the device fails.

Returns:
    list[CollectionAssociationReport]: One report per collection, in input order.

Raises:
    ValueError: when the cache is not in TEME or some members' arcs do not span the collection
        epochs; under ``GPU``, "GPU association unavailable for the current adapter" when the
        device cannot take the batch and the device's text when it fails; or with the first
        failing collection's text in input order.)",
      interruptible_call);
  // The thresholds in this docstring are prose and have to be kept in step with `uct_validity`.
  // The verdicts are tried in the order given: a track with 4 associations misses the minimum of 5
  // however small its RMS, so a proximity event makes it `PossibleCrossTag` even if there is a
  // close approach too.
  return c.method<&uct_validity>("get_uct_validity", {"uct", "all_collections", "orphan_collections"},
                                 R"(Judge whether an uncorrelated track (UCT) is a real new object.

The analysis window is one orbital period of the UCT ending at the constellation's cache end
(else at the UCT's reference epoch), starting no earlier than the cache start. The UCT is
associated with each orphan collection; with none associated, observability is ``Possible``
when some collection's field of view holds the UCT, else ``Unavailable``. The UCT is then
screened against the members for proximity and close approach within 5 km (orbits below a
radius of 7,500 km), 25 km (above it) or 50 km (crossing it). The UCT is ``LikelyReal`` with at
least 5 associations whose cross-line-of-sight RMS is at most 5 km over at least 15 minutes,
else ``PossibleCrossTag`` with a proximity event, else ``PossibleManeuver`` with a close
approach, else ``Inconclusive``. Cache the constellation over the window first: otherwise every
pair is propagated afresh. Runs without the interpreter lock; Ctrl-C stops it.

Args:
    uct (Satellite): The candidate; it is not changed.
    all_collections (Sequence[ObservationCollection]): Every collection, for observability.
    orphan_collections (Sequence[ObservationCollection]): Collections no known object claimed.

Returns:
    UCTValidityReport: The evidence and the verdicts.

Raises:
    ValueError: when the UCT has no usable orbit, its arc cannot be propagated, a screening
        fails, or the association epochs cannot be brought into one time system.)",
                                 interruptible_call);
}

}  // namespace nv::py
