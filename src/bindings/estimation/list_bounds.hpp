// How many observations and tracklets one estimation call takes, refused by the list's length
// before any item is copied (bindings/core/args.hpp, `bounded`).
#pragma once

#include <cstddef>

namespace nv::py {

// Observations of one batch (residuals, a collection, a UCT run): each is a copied record of a
// kilobyte and at least one propagation and measurement prediction. A million is days of a busy
// sensor network's output, the bound a batch least-squares fit takes too.
inline constexpr std::size_t MAX_OBSERVATIONS_PER_CALL = 1'000'000;

// Tracklets of one call: each is built from observations of a batch, so they never outnumber
// the observations one call may take.
inline constexpr std::size_t MAX_TRACKLETS_PER_CALL = MAX_OBSERVATIONS_PER_CALL;

}  // namespace nv::py
