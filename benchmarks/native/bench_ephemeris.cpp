// Ephemeris lookups on a uniform knot grid, timed natively.
//
//   bench_ephemeris KNOTS QUERIES OUT
//
// KNOTS: float64 rows (t, x, y, z, vx, vy, vz) on a uniform grid, t in seconds after MJD 60000
// UTC; QUERIES: float64 whole nanoseconds after that epoch, inside the span; OUT receives the
// positions of Ephemeris::state_at_epoch (float64 x, y, z per query) so the caller can check them
// against its reference. Prints "ns_per_lookup=<v> allocations=<n>", the allocations counted
// while the timed loop ran.
#include <cstdio>
#include <vector>

#include "bench_support.hpp"
#include "elements/ephemeris.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_ephemeris KNOTS QUERIES OUT\n");
    return 2;
  }
  const auto raw = bench::read_doubles(argv[1]);
  const auto queries = bench::read_doubles(argv[2]);
  const nv::ModifiedJulianDate t0(60000, 0, nv::TimeSystem::UTC);
  std::vector<nv::CartesianState> states;
  for (std::size_t i = 0; i + 7 <= raw.size(); i += 7) {
    nv::CartesianState s;
    s.epoch = t0 + nv::TimeSpan::from_seconds(raw[i]);
    s.position = {raw[i + 1], raw[i + 2], raw[i + 3]};
    s.velocity = nv::CartesianVector{raw[i + 4], raw[i + 5], raw[i + 6]};
    states.push_back(s);
  }
  if (states.size() < 2 || queries.empty()) return 2;
  const auto ephemeris = *nv::Ephemeris::from_states_placeholder_norad("bench", std::move(states));
  if (!ephemeris.uniform_grid.usable()) return 2;
  std::vector<nv::ModifiedJulianDate> epochs;
  epochs.reserve(queries.size());
  for (double ns : queries) epochs.emplace_back(60000, static_cast<std::int64_t>(ns), nv::TimeSystem::UTC);
  std::vector<double> out(queries.size() * 3);

  bench::time_lookups(epochs.size(), [&](std::size_t q) {
    const auto state = ephemeris.state_at_epoch(epochs[q]);
    out[3 * q] = state->position.x;
    out[3 * q + 1] = state->position.y;
    out[3 * q + 2] = state->position.z;
  });
  bench::write_doubles(argv[3], out);
  return 0;
}
