// The roster of relative-orbit families of the RPO planner.
#include <vector>

#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"

// Binds the closed set of relative-orbit geometries to Python, with ways to list them, to look one
// up by name and to ask whether it is flown without thrusting. The list comes from the C++ roster
// constant, and the lookup and the coast test call C++ functions, so the binding holds no table of
// its own.
NV_PY_CLASS(nv::RelativeOrbitFamily, "RelativeOrbitFamily", "enums") {
  using namespace enums;
  // The lookup ignores case but not blanks: "perch" and the display text "Perch" both give PERCH,
  // while " NMC" with a leading blank raises ValueError. User input should be stripped first. The
  // coast test is a getter, so Python reads family.is_pure_coast without parentheses.
  return plain_enum<RelativeOrbitFamily>(
             R"(The closed roster of relative-orbit geometries the RPO planner can occupy around a target.

Named configurations are parameterisations of these four: the safety ellipse is an ``NMC`` with
its cross-track amplitude in quadrature, the co-elliptic corridor a ``DRIFT`` with a purely radial
closest-approach offset. Compares for equality only and hashes as its code.

Members:
    NMC: Natural-motion circumnavigation, the drift-free 2x1 ellipse about the target (pure coast).
    FMC: Forced-motion circumnavigation, a constant-range polygon with one impulse per vertex (segmented).
    PERCH: A v-bar hold at a fixed distance ahead of or behind the target, "Perch" (pure coast).
    DRIFT: An energy-mismatched drift past the target at a chosen closest approach, "Drift" (pure coast).

Attributes:
    is_pure_coast (bool): Whether the family is flown ballistically (``False`` only for ``FMC``).)",
             Style{.comparison = Comparison::EqualityDerived, .hash = Hashing::Code, .get_name = false})
      .staticmethod(
          "all", {},
          [] {
            // Copies the roster into a new vector on each call, so a caller who sorts or edits the
            // list does not change the roster. Order and length follow the constant, but the
            // docstrings state four families and name them, so they need editing when it grows.
            return std::vector<RelativeOrbitFamily>(ALL_RELATIVE_ORBIT_FAMILIES.begin(),
                                                    ALL_RELATIVE_ORBIT_FAMILIES.end());
          },
          R"(The four families in roster order.

Returns:
    list[RelativeOrbitFamily]: A new list: NMC, FMC, PERCH, DRIFT.)")
      .staticmethod<&relative_orbit_family_from_string>("from_string", {"name"},
                                                        R"(The family a name denotes.

The member names and "natural motion circumnavigation" / "forced motion circumnavigation" are
accepted, ASCII case-insensitively and untrimmed.

Args:
    name (str): The name.

Returns:
    RelativeOrbitFamily: The family.

Raises:
    ValueError: When the name denotes no family.)")
      .getter(
          "is_pure_coast", [](RelativeOrbitFamily family) { return is_pure_coast(family); },
          R"(Whether the family is flown ballistically (False only for FMC).)");
}
