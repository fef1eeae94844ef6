// How a single-epoch state query of satellites runs. A satellite with an analytic propagator
// answers in microseconds, less than handing the work to the helper thread that lets Ctrl-C
// stop it would cost, so such a query only releases the interpreter lock. A satellite that may
// integrate (from its Cartesian state or checkpoint, which may take minutes for a far epoch)
// runs the query through `interruptible`: Ctrl-C stops the integration, and the satellite keeps
// its state, since the integration installs nothing until it has finished.
#pragma once

#include <utility>

#include "bindings/core/interruptible.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv::py {

// True when a state query of `satellite` may integrate: it has no analytic propagator (a
// cached ephemeris may still answer, but whether it brackets the epoch is the query's to find).
inline bool may_integrate(const Satellite& satellite) { return !satellite.sgp4 && !satellite.ppt3; }

// Runs `query` without the interpreter lock, through `interruptible` when `integrates`.
template <class F>
auto run_state_query(bool integrates, F&& query) -> decltype(interruptible(std::forward<F>(query))) {
  if (!integrates) return without_gil(std::forward<F>(query));
  return interruptible(std::forward<F>(query));
}

}  // namespace nv::py
