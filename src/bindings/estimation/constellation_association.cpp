// `Constellation.get_association_reports`: observation collections associated with the members'
// cached TEME arcs.
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/constellation_members.hpp"
#include "estimation/association/epoch_groups.hpp"

NV_PY_DECLARE_CLASS(nv::Constellation)

namespace nv::py {

Class<Constellation>& add_constellation_association_members(Class<Constellation>& c) {
  return c.method(
      "get_association_reports", {"collections", arg("device", DevicePreference::CPU)},
      [](const Constellation& constellation, std::vector<ObservationCollection> collections, DevicePreference device) {
        return constellation_association_reports(constellation, collections, device);
      },
      R"(Associate observation collections with the members' cached TEME states.

Nothing is propagated: every member's state at a collection's epoch is interpolated from its
cached arc (see ``cache_ephemeris``), once per distinct epoch and shared by the collections of
that epoch. The cache must be in TEME and every member's arc must span the earliest to the latest
collection epoch. Runs without the interpreter lock.

Args:
    collections (list[ObservationCollection]): The collections; each is copied.
    device (DevicePreference): Where to associate. ``Auto`` runs on the CPU; no GPU association
        is available, so ``GPU`` is refused.

Returns:
    list[CollectionAssociationReport]: One report per collection, in input order.

Raises:
    ValueError: when the cache is not in TEME or some members' arcs do not span the collection
        epochs, when ``GPU`` is requested, or with the first failing collection's text in input
        order.)",
      interruptible_call);
}

}  // namespace nv::py
