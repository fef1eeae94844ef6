// `norvane.events.BurnDispersion`: seeded execution errors of scenario burns and separations.
#include "bindings/core/class.hpp"
#include "bindings/events/classes.hpp"

// Exposes the error sigmas and seed of a burn as a read-only Python value. Construction passes
// through BurnDispersion::make, and the attributes read the native fields back with no setters, so
// an existing instance cannot drift from the values it was built with.
NV_PY_CLASS(nv::BurnDispersion, "BurnDispersion", "events") {
  return Class<BurnDispersion>(R"(Seeded 1-sigma execution errors of a burn.

The draws depend only on the seed, the flying satellite's id and the burn's nominal epoch, so a
burn is perturbed the same way on every run; all three sigmas zero leave a burn unchanged.
Immutable; dispersions compare by identity.

Args:
    magnitude_sigma (float): Relative magnitude error (a fraction).
    pointing_sigma (float): Pointing error on each of two axes normal to the burn [rad].
    timing_sigma (float): Epoch error [s].
    seed (int): Seed of the draws, 0 to 2**64 - 1.

Raises:
    ValueError: When a sigma is NaN, infinite or negative (the first in argument order is
        named).

Attributes:
    magnitude_sigma (float): Relative magnitude error.
    pointing_sigma (float): Pointing error [rad].
    timing_sigma (float): Epoch error [s].
    seed (int): Seed of the draws.)")
      .init({"magnitude_sigma", "pointing_sigma", "timing_sigma", "seed"},
            [](double magnitude, double pointing, double timing, std::uint64_t seed) {
              // The sigmas are not checked here; make does that and its refusal surfaces as the
              // ValueError. Three neighbouring doubles can be swapped without a compile error, so
              // the name list, these parameters and make must keep one order.
              return BurnDispersion::make(magnitude, pointing, timing, seed);
            })
      .readonly_field<&BurnDispersion::magnitude_sigma>("magnitude_sigma", "Relative magnitude error.")
      .readonly_field<&BurnDispersion::pointing_sigma>("pointing_sigma", "Pointing error [rad].")
      .readonly_field<&BurnDispersion::timing_sigma>("timing_sigma", "Epoch error [s].")
      .readonly_field<&BurnDispersion::seed>("seed", "Seed of the draws.");
}
