// Element sets of one classic mean form made from a set of the other.
#pragma once

#include <cstdint>
#include <optional>

#include "elements/tle/tle.hpp"
#include "enums/core_options.hpp"

namespace nv {

// The set of the other classic mean form (MeanKozaiGP or MeanBrouwerGP, `output_type`) that flies
// exactly as `set` does, built as `element_set_from_equinoctial` builds a fitted one, at the set's
// own epoch with its own force terms. The classic theory reads both forms alike but for the mean
// motion, which one holds as Kozai's and the other as Brouwer's, related by the J2 correction of
// its initialisation; the same elements with the mean motion converted are the same orbit. None
// when `set` is not of one of the two forms, `output_type` is not the other, or the converted
// mean motion is not positive and finite.
std::optional<TLE> classic_equivalent_set(const TLE& set, KeplerianType output_type,
                                          std::optional<std::uint32_t> norad_id);

}  // namespace nv
