// The initial-orbit-determination classes that take three observations: `GaussIOD`,
// `MultiRevGaussIOD`, `GoodingIOD`, `LaplaceIOD`, `DoubleRIOD` and `KarimiMortariIOD`. The
// observations are converted to TEME angle samples with the interpreter lock held; the native
// solver runs without it, stoppable by Ctrl-C.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "estimation/iod/gauss.hpp"
#include "estimation/iod/laplace.hpp"
#include "estimation/iod/outer_range_refinement.hpp"
#include "estimation/iod/range_search.hpp"

namespace nv::py {
namespace {

using Samples = std::array<IodAngleSample, 3>;

// The solves take three observations (and three ranges): a short list of another length is
// reported by its count, a longer one is refused unread.
constexpr std::size_t MAX_LISTED_INPUTS = 64;

// Narrows a Python list to the fixed array that the solvers index as 0, 1 and 2; each init below
// goes through it. A list of five gets this far and comes back as an error, while one of a hundred
// is stopped earlier by the bound on the argument. The failure is returned, not thrown, so the
// caller must test it before taking the array.
std::expected<std::array<Observation, 3>, Error> three_observations(std::string_view owner,
                                                                    const std::vector<Observation>& observations) {
  return exactly_three(owner, "observations", observations);
}

// Goes the other way for the getters. The vector is built anew on each access, so appending to the
// list in Python, or replacing an entry, leaves the stored three as they were.
std::vector<Observation> observation_list(const std::array<Observation, 3>& observations) {
  return {observations.begin(), observations.end()};
}

// Every failure of a solve is a ValueError with the native text, whatever its case: the
// solves' documented contract, which callers rely on to try another method.
PythonError value_error(const Error& error) { return PythonError::as(PyExc_ValueError, error); }

// Converts the stored observations (first failure wins), then runs `solver` on the samples
// without the interpreter lock. The iteration limits are the caller's, so Ctrl-C stops the solve.
template <class Solver>
auto solve_samples(const std::array<Observation, 3>& observations, Solver solver)
    -> std::expected<typename decltype(solver(std::declval<const Samples&>()))::value_type, PythonError> {
  // The conversion comes before the lock is released and is repeated on each solve, so
  // observations assigned after construction are the ones used. The samples live in this frame and
  // the lambda below borrows them, which holds because the solver finishes before this function
  // returns.
  auto samples = to_iod_angle_samples(observations);
  if (!samples) return std::unexpected(value_error(samples.error()));
  // The result has two layers: the outer one says whether the run was completed or interrupted,
  // the inner one whether the solver itself succeeded. They have to be opened in that order, since
  // the inner one exists only when the outer one holds a value.
  auto run = interruptible([&] { return solver(*samples); });
  // An interruption is already a PythonError and passes through unchanged. As a ValueError it
  // would be swallowed by callers who catch that type to try another method, and Ctrl-C would
  // merely move them on to the next solver.
  if (!run) return std::unexpected(run.error());
  // Here the run was completed but the method found no answer, so the native error takes the same
  // ValueError path as a failed conversion above.
  if (!*run) return std::unexpected(value_error(run->error()));
  // The first star opens the interruption layer and the second the solver's own. Moving out of it
  // spares a copy of the candidate vector when the solver returns a list.
  return std::move(**run);
}

constexpr const char* MU_DOC = "Central-body gravitational parameter [km³/s²].";
constexpr const char* OBSERVATIONS_DOC = "The three observations supplied at construction.";

}  // namespace
}  // namespace nv::py

// The only one of the six classes here whose observations, mu and iteration limit can be
// reassigned from Python; the others are fixed once built. No result is stored on the object, so a
// change simply takes effect at the next solve.
NV_PY_CLASS(nv::GaussIOD, "GaussIOD", "estimation") {
  return Class<GaussIOD>(
             R"(Gauss angles-only IOD with iterative refinement of the Lagrange ratios by the f and g series.

The state at the middle of three angles-only observations: a damped fixed point of the Lagrange
ratios with the truncated f and g series, a refinement with exact f and g adopted only when it
settles, and a check that the result reproduces the first and third lines of sight. The
observations are re-expressed in TEME at solve time; nothing is checked at construction but the
count.

Attributes:
    observations (list[Observation]): The three observations, in time order or reversed.
    mu (float): Central-body gravitational parameter [km^3/s^2].
    max_iterations (int): Limit of the fixed-point evaluations.)")
      .init({bounded("observations", MAX_LISTED_INPUTS), "mu", arg("max_iterations", std::uint64_t{50})},
            [](const std::vector<Observation>& observations, double mu,
               std::uint64_t max_iterations) -> std::expected<GaussIOD, Error> {
              auto three = three_observations("GaussIOD", observations);
              // Returning the error here means that no object with fewer or more than three
              // observations is ever built, and solve can index the samples without checking the
              // count again.
              if (!three) return std::unexpected(std::move(three.error()));
              // Neither mu nor the iteration limit is examined at this point: an object with mu of
              // -1 is built without complaint and raises only when solve is called.
              return GaussIOD{std::move(*three), mu, max_iterations};
            })
      .getter(
          "observations", [](const GaussIOD& g) { return observation_list(g.observations); }, OBSERVATIONS_DOC)
      .setter<&GaussIOD::set_observations>("observations", bounded("value", MAX_LISTED_INPUTS))
      .field<&GaussIOD::mu>("mu", MU_DOC, "mu")
      .field<&GaussIOD::max_iterations>("max_iterations", "Maximum f/g series refinement iterations.")
      .method(
          "solve", {},
          [](const GaussIOD& g) {
            return solve_samples(g.observations, [&](const Samples& s) {
              // The core takes the iteration limit before mu, while the static solve functions of
              // the other classes take mu first. Both are plain numbers that convert silently, so
              // a swap would compile and run with some 398600 iterations and a mu of 50. The
              // core's result goes straight into the polishing step, whose answer is what Python
              // receives.
              return polish_angles_only(s[0], s[1], s[2],
                                        gauss_angles_only_core(s[0], s[1], s[2], g.max_iterations, g.mu), g.mu);
            });
          },
          R"(Runs the Gauss IOD iteration.

Releases the GIL during the solve.

Returns:
    CartesianState: The state at the middle observation's epoch (TEME label, velocity present).

Raises:
    ValueError: when an observation cannot be re-expressed in TEME or lacks an angle, mu is not
        positive, two epochs coincide, the lines of sight are coplanar, or the result does not
        reproduce the outer lines of sight.)");
}

// Differs from GaussIOD in how it reports trouble: a failed Gauss run gives an empty list, and
// exceptions are left for unusable input. The revolution count is stored unchecked, so max_revs of
// 1 is accepted at construction and refused by solve.
NV_PY_CLASS(nv::MultiRevGaussIOD, "MultiRevGaussIOD", "estimation") {
  return Class<MultiRevGaussIOD>(R"(Multi-revolution Gauss that handles only the zero-revolution case.

Runs the Gauss method of [`GaussIOD`][norvane.estimation.GaussIOD] and returns its state as the
one candidate, or no candidate when the method fails; a positive revolution count is refused.

Attributes:
    observations (list[Observation]): The three observations, the first before the third.
    mu (float): Central-body gravitational parameter [km^3/s^2].
    max_revs (int): Maximum revolution count (only 0 is solved).
    max_iterations (int): Limit of the fixed-point evaluations.)")
      .init({bounded("observations", MAX_LISTED_INPUTS), "mu", arg("max_revs", std::uint64_t{0}),
             arg("max_iterations", std::uint64_t{50})},
            [](const std::vector<Observation>& observations, double mu, std::uint64_t max_revs,
               std::uint64_t max_iterations) -> std::expected<MultiRevGaussIOD, Error> {
              auto three = three_observations("MultiRevGaussIOD", observations);
              if (!three) return std::unexpected(std::move(three.error()));
              // The fields are filled by position, and max_revs and max_iterations are both
              // unsigned integers side by side. Exchanging them would compile and turn the
              // defaults into 50 revolutions and no iterations, which solve then refuses.
              return MultiRevGaussIOD{std::move(*three), mu, max_revs, max_iterations};
            })
      .getter(
          "observations", [](const MultiRevGaussIOD& g) { return observation_list(g.observations); }, OBSERVATIONS_DOC)
      .readonly_field<&MultiRevGaussIOD::mu>("mu", MU_DOC)
      .readonly_field<&MultiRevGaussIOD::max_revs>("max_revs", "Maximum revolution count to enumerate.")
      .readonly_field<&MultiRevGaussIOD::max_iterations>("max_iterations",
                                                         "Maximum f/g series iterations per hypothesis.")
      .method(
          "solve", {},
          [](const MultiRevGaussIOD& g) {
            return solve_samples(g.observations, [&](const Samples& s) {
              auto states = MultiRevGaussIOD::solve(s[0], s[1], s[2], g.mu, g.max_revs, g.max_iterations);
              // An error leaves as it is, ahead of the loop that would read the candidates. This
              // return also fixes the lambda's deduced return type as an expected vector of
              // states, which the later returns have to match exactly.
              if (!states) return states;
              std::vector<CartesianState> polished;
              // An empty candidate list skips the loop and stays empty, which keeps the documented
              // outcome of a failed Gauss run. With one candidate the loop runs once, and the
              // order of the candidates is kept.
              for (const CartesianState& state : *states) {
                auto one = polish_angles_only(s[0], s[1], s[2], state, g.mu);
                // The full type is spelled out because a bare std::unexpected would be deduced as
                // a second return type and the lambda would not compile. An error while polishing
                // ends the whole solve and discards the states polished so far.
                if (!one) return std::expected<std::vector<CartesianState>, Error>(std::unexpected(one.error()));
                polished.push_back(*one);
              }
              // Only polished states leave here; the unpolished ones in states are dropped.
              return std::expected<std::vector<CartesianState>, Error>(std::move(polished));
            });
          },
          R"(Runs zero-revolution Gauss and returns every viable candidate.

Releases the GIL during the solve.

Returns:
    list[CartesianState]: The Gauss state at the middle observation's epoch, or an empty list
        when the method fails.

Raises:
    ValueError: when an observation cannot be re-expressed in TEME or lacks an angle, mu is not
        positive, the first observation does not precede the third, or max_revs is not 0.)");
}

// Tries Gauss first and searches over range only when that orbit is implausible. A Gauss state
// with a semi-major axis of 250 000 km, for example, lies beyond the 200 000 km limit and sends
// the solve to the nine trial ranges.
NV_PY_CLASS(nv::GoodingIOD, "GoodingIOD", "estimation") {
  return Class<GoodingIOD>(
             R"(Gooding's three-observation angles-only IOD with a wider radius of convergence than classical Gauss.

Returns the Gauss state when it is a plausible Earth orbit (bound, semi-major axis below
200 000 km, perigee above 6300 km); otherwise searches nine slant ranges of the middle
observation from 500 km to 50 000 km and returns the candidate whose first and third positions
lie closest to the observed lines of sight.

Attributes:
    observations (list[Observation]): The three observations, in time order.
    mu (float): Central-body gravitational parameter [km^3/s^2].
    max_iterations (int): Limit of the refinement passes of each trial.)")
      .init({bounded("observations", MAX_LISTED_INPUTS), "mu", arg("max_iterations", std::uint64_t{50})},
            [](const std::vector<Observation>& observations, double mu,
               std::uint64_t max_iterations) -> std::expected<GoodingIOD, Error> {
              auto three = three_observations("GoodingIOD", observations);
              if (!three) return std::unexpected(std::move(three.error()));
              // Time order is not looked at here: three observations given in reverse are stored
              // as they stand and refused by solve, although GaussIOD accepts that order.
              return GoodingIOD{std::move(*three), mu, max_iterations};
            })
      .getter(
          "observations", [](const GoodingIOD& g) { return observation_list(g.observations); }, OBSERVATIONS_DOC)
      .readonly_field<&GoodingIOD::mu>("mu", MU_DOC)
      .readonly_field<&GoodingIOD::max_iterations>("max_iterations", "Maximum range-search iterations.")
      .method(
          "solve", {},
          [](const GoodingIOD& g) {
            return solve_samples(g.observations, [&](const Samples& s) {
              // The Gauss state and a state found by the range search take the same path from here
              // on, through the polishing step. The iteration limit goes to the search alone, so
              // raising it does not lengthen the polishing.
              return polish_angles_only(s[0], s[1], s[2], GoodingIOD::solve(s[0], s[1], s[2], g.mu, g.max_iterations),
                                        g.mu);
            });
          },
          R"(Runs Gooding's IOD.

Releases the GIL during the solve.

Returns:
    CartesianState: The state at the middle observation's epoch (TEME label, velocity present).

Raises:
    ValueError: when an observation cannot be re-expressed in TEME or lacks an angle, mu is not
        positive, the epochs are not strictly increasing, the lines of sight are coplanar, no trial
        range gives a bound orbit above the perigee floor, or the result does not reproduce the
        observed lines of sight within 0.01 rad.)");
}

// Takes no iteration limit, since the distance comes from the roots of a polynomial and not from a
// repeated refinement.
NV_PY_CLASS(nv::LaplaceIOD, "LaplaceIOD", "estimation") {
  return Class<LaplaceIOD>(
             R"(Laplace's angles-only IOD from finite-differenced line of sight and an 8th-order range polynomial.

The line of sight and the site position are differentiated at the middle epoch by three-point
Lagrange interpolation; the lowest root of the range polynomial between 6400 km and 200 000 km
gives the geocentric distance, and the slant range and its rate follow. Accuracy falls with the
spacing of the observations.

Attributes:
    observations (list[Observation]): The three observations, in any time order.
    mu (float): Central-body gravitational parameter [km^3/s^2].)")
      .init({bounded("observations", MAX_LISTED_INPUTS), "mu"},
            [](const std::vector<Observation>& observations, double mu) -> std::expected<LaplaceIOD, Error> {
              auto three = three_observations("LaplaceIOD", observations);
              if (!three) return std::unexpected(std::move(three.error()));
              // The order of the observations is kept as given. The method accepts any time order,
              // so the list read back may differ from the order of the epochs.
              return LaplaceIOD{std::move(*three), mu};
            })
      .getter(
          "observations", [](const LaplaceIOD& g) { return observation_list(g.observations); }, OBSERVATIONS_DOC)
      .readonly_field<&LaplaceIOD::mu>("mu", MU_DOC)
      .method(
          "solve", {},
          [](const LaplaceIOD& g) {
            // The one solve here that never calls the polishing step: the state from Laplace's
            // method is returned directly. Its accuracy therefore rests on the spacing of the
            // observations, and it can differ from what the other classes give for the same three.
            return solve_samples(g.observations,
                                 [&](const Samples& s) { return LaplaceIOD::solve(s[0], s[1], s[2], g.mu); });
          },
          R"(Runs Laplace's method.

Releases the GIL during the solve.

Returns:
    CartesianState: The state at the middle observation's epoch (TEME label, velocity present).

Raises:
    ValueError: when an observation cannot be re-expressed in TEME or lacks an angle, mu is not
        positive, two epochs coincide, the lines of sight lie on one great circle, the range
        polynomial has no root in [6400, 200000] km, or the result does not reproduce the observed
        lines of sight within 0.01 rad.)");
}

// Uses Gauss as a starting point where it can and falls back on a fixed trial range where it
// cannot, so a failed Gauss run alone does not make the solve fail.
NV_PY_CLASS(nv::DoubleRIOD, "DoubleRIOD", "estimation") {
  return Class<DoubleRIOD>(R"(Double-R iteration on the first and third slant ranges.

Returns the Gauss state when it is a plausible Earth orbit; otherwise iterates from it (or from
a point 5000 km along the middle line of sight when Gauss fails): each pass propagates the
middle state to the first and third epochs, moves the positions onto the observed lines of
sight and takes a Herrick-Gibbs velocity, until the first slant range settles.

Attributes:
    observations (list[Observation]): The three observations, in time order.
    mu (float): Central-body gravitational parameter [km^3/s^2].
    max_iterations (int): Limit of the passes (0 returns the seed).)")
      .init({bounded("observations", MAX_LISTED_INPUTS), "mu", arg("max_iterations", std::uint64_t{50})},
            [](const std::vector<Observation>& observations, double mu,
               std::uint64_t max_iterations) -> std::expected<DoubleRIOD, Error> {
              auto three = three_observations("DoubleRIOD", observations);
              if (!three) return std::unexpected(std::move(three.error()));
              return DoubleRIOD{std::move(*three), mu, max_iterations};
            })
      .getter(
          "observations", [](const DoubleRIOD& g) { return observation_list(g.observations); }, OBSERVATIONS_DOC)
      .readonly_field<&DoubleRIOD::mu>("mu", MU_DOC)
      .readonly_field<&DoubleRIOD::max_iterations>("max_iterations", "Maximum Newton iterations on (ρ₁, ρ₃).")
      .method(
          "solve", {},
          [](const DoubleRIOD& g) {
            return solve_samples(g.observations, [&](const Samples& s) {
              // The state is polished whether it came from the Gauss shortcut or from the passes,
              // and also when a limit of 0 allows no pass at all.
              return polish_angles_only(s[0], s[1], s[2], DoubleRIOD::solve(s[0], s[1], s[2], g.mu, g.max_iterations),
                                        g.mu);
            });
          },
          R"(Runs the Double-R iteration.

Releases the GIL during the solve.

Returns:
    CartesianState: The state at the middle observation's epoch (TEME label, velocity present).

Raises:
    ValueError: when an observation cannot be re-expressed in TEME or lacks an angle, mu is not
        positive, the epochs are not strictly increasing, the lines of sight are coplanar, a
        propagation fails, the Herrick-Gibbs step refuses the positions, or the result does not
        reproduce the observed lines of sight within 0.01 rad.)");
}

// The ranges decide how much is estimated: with none the solve rests on the angles, with one or
// two the remaining positions are worked out around those pinned, and with three no position is
// left to estimate.
NV_PY_CLASS(nv::KarimiMortariIOD, "KarimiMortariIOD", "estimation") {
  return Class<KarimiMortariIOD>(R"(Karimi-Mortari IOD that mixes angles with optional ranges in one pass.

A measured range pins its observation's position; the others come from propagating the middle
state (the Gauss state, or a 5000 km trial when Gauss fails) and moving the positions onto their
lines of sight, with Herrick-Gibbs velocities. Three ranges reduce to Herrick-Gibbs on the
ranged positions, without its angular bound.

Attributes:
    observations (list[Observation]): The three observations, in time order.
    ranges (list[float | None]): Measured slant ranges [km]; None for angles-only entries.
    mu (float): Central-body gravitational parameter [km^3/s^2].)")
      .init({bounded("observations", MAX_LISTED_INPUTS), bounded("ranges", MAX_LISTED_INPUTS), "mu"},
            [](const std::vector<Observation>& observations, const std::vector<std::optional<double>>& ranges,
               double mu) -> std::expected<KarimiMortariIOD, Error> {
              // The observations are counted before the ranges, so when both lists have the wrong
              // length the error speaks of the observations.
              auto three = three_observations("KarimiMortariIOD", observations);
              if (!three) return std::unexpected(std::move(three.error()));
              // None counts as an entry, because a range belongs to the observation at the same
              // index. With only the middle one measured the list is None, 1200.0, None; a list
              // holding just 1200.0 is refused.
              auto three_ranges = exactly_three("KarimiMortariIOD", "range entries", ranges);
              if (!three_ranges) return std::unexpected(std::move(three_ranges.error()));
              return KarimiMortariIOD{std::move(*three), *three_ranges, mu};
            })
      .getter(
          "observations", [](const KarimiMortariIOD& g) { return observation_list(g.observations); }, OBSERVATIONS_DOC)
      .getter(
          "ranges",
          [](const KarimiMortariIOD& g) {
            // Empty optionals are kept in the copy, so the list has three entries and each still
            // lines up with its observation.
            return std::vector<std::optional<double>>(g.ranges.begin(), g.ranges.end());
          },
          "Optional measured ranges [km] at each observation; ``None`` for angle-only entries.")
      .readonly_field<&KarimiMortariIOD::mu>("mu", MU_DOC)
      .method(
          "solve", {},
          [](const KarimiMortariIOD& g) {
            return solve_samples(g.observations, [&](const Samples& s) {
              // The test that follows asks whether a range is present, not whether it is nonzero.
              // A range of 0.0 thus counts as given and is left to the solver to refuse, and a
              // single measured range is enough to skip the polishing.
              auto solved = KarimiMortariIOD::solve(g.ranges, s[0], s[1], s[2], g.mu);
              // Ranges the caller gave are kept as given; with none, the orbit is refined.
              if (g.ranges[0] || g.ranges[1] || g.ranges[2]) return solved;
              // Reached only when all three ranges are absent. The result is passed on whole, a
              // failure included, so it needs no test of its own before this call.
              return polish_angles_only(s[0], s[1], s[2], std::move(solved), g.mu);
            });
          },
          R"(Runs the Karimi-Mortari unified IOD.

Releases the GIL during the solve.

Returns:
    CartesianState: The state at the middle observation's epoch (TEME label, velocity present).

Raises:
    ValueError: when an observation cannot be re-expressed in TEME or lacks an angle, mu is not
        positive, a range is not positive, the epochs are not strictly increasing, the lines of
        sight are coplanar and no range is given, a propagation fails, the Herrick-Gibbs step
        refuses the positions, or the result does not reproduce the observed lines of sight within
        0.01 rad.)");
}
