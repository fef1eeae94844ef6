// `norvane.elements.UCTCandidateSpan`: one group of tracklets a candidate grouping hypothesises
// to describe one object. Produced natively only.
#include "bindings/core/class.hpp"
#include "bindings/elements/candidate_span.hpp"
#include "bindings/time/classes.hpp"

// Binds the span read-only through pointers to its members. Reading duration differs from the
// other properties: it does work on each read and can raise, so callers that use it repeatedly
// should keep the value.
NV_PY_CLASS(nv::UCTCandidateSpan, "UCTCandidateSpan", "elements") {
  using F = UCTCandidateSpan;
  // For members "b" and "a" the hashed bytes are 1F 61 1F 62 in either input order, since the ids
  // are sorted first. The 0x1F before each id keeps the boundaries visible: the single member "ab"
  // gives 1F 61 62, so it is not confused with the pair.
  return Class<F>(R"(A deterministic group of tracklets hypothesised to describe one object.

Spans come from a candidate grouping report; there is no constructor. The id is "uct-" followed
by 16 lowercase hexadecimal digits of the 64-bit FNV-1a hash over, for each member id in sorted
order, the byte 0x1F and the id's UTF-8 bytes: it depends only on the member set, so any
accretion or loss of a member gives a new id, and two groupings that form the same members give
the same one.

Attributes:
    id (str): Content-derived candidate id.
    tracklet_ids (list[str]): Member tracklet ids, sorted byte-wise ascending, no repeats.
    score (float): Pessimistic group score, 0 to 1.
    start_epoch (ModifiedJulianDate): Earliest member observation epoch.
    end_epoch (ModifiedJulianDate): Latest member observation epoch.
    duration (TimeSpan): End epoch minus start epoch.)")
      .getter<&F::id>("id", "Content-derived candidate id.")
      .getter<&F::tracklet_ids>("tracklet_ids", "Member tracklet ids, sorted byte-wise ascending.")
      .getter<&F::score>("score", "Pessimistic group score, 0 to 1.")
      .getter<&F::start_epoch>("start_epoch", "Earliest member observation epoch.")
      .getter<&F::end_epoch>("end_epoch", "Latest member observation epoch.")
      .getter<&F::duration>("duration", R"(End epoch minus start epoch, computed at each read.

The start epoch is converted into the end epoch's time system first.

Raises:
    ValueError: when that conversion fails (reference tables missing or not covering the epoch).)")
      .len<&F::size>()
      .repr<&F::repr>();
}
