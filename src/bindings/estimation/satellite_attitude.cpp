// `Satellite.characterize_stability`, `characterize_stability_gregory_loredo` and
// `characterize_stability_quasi_periodic_gp`: rotation periods in photometric observations.
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/list_bounds.hpp"
#include "bindings/estimation/satellite_members.hpp"
#include "bindings/signatures/classes.hpp"
#include "estimation/satellite/attitude_stability.hpp"

namespace nv::py {
namespace {

// A period search bound as a satellite method: each search reads the observations alone, so the
// satellite it is called on is not used.
template <auto Search>
photometry::AttitudeCharacterization search_on_satellite(const Satellite&, std::vector<Observation> observations,
                                                         double min_period, double max_period,
                                                         double max_fractional_error, double threshold) {
  // Search is a template argument, so each search yields a separate function that can be bound by
  // address, and all of them must accept this same parameter list. The four doubles go by position
  // and the compiler would not notice a swap. Called with periods 60 and 600 and the defaults of
  // characterize_stability, this becomes Search(observations, 60, 600, 0.001, 2.0). The vector
  // belongs to this call, so the search reads C++ data that stays alive until it returns.
  return Search(observations, min_period, max_period, max_fractional_error, threshold);
}

}  // namespace

// Adds the three period searches to a class object owned by the caller and returns the same
// reference, so that further registrations can be chained. The searches are registered with
// release_gil, which fits a body that works on a C++ vector and plain numbers and touches no
// Python object. Code added to search_on_satellite has to keep to that.
Class<Satellite>& add_satellite_attitude_members(Class<Satellite>& c) {
  // The last argument reaches the same C++ parameter in each search but has its own keyword and
  // scale. With threshold_odds_ratio at 2.0, a baseline string of length 10 is beaten only by one
  // shorter than 5. With log_odds_threshold at 5.0 nats, the odds must exceed e^5, about 148 to 1.
  // The step defaults differ too: near a period of 1000 s, 0.001 means about 1 s and 0.01 about 10
  // s. The period limits have no default, so callers must give both.
  return c
      .method<&search_on_satellite<&characterize_stability>>(
          "characterize_stability",
          {bounded("observations", MAX_OBSERVATIONS_PER_CALL), "min_period", "max_period",
           arg("max_fractional_error", 0.001), arg("threshold_odds_ratio", 2.0)},
          R"(Whether photometric observations show a rotation period, by string length.

The observations with a visual magnitude form a light curve (magnitudes normalised to 1000 km
and, where the phase angle is known, to a phase angle of 90 degrees). It is folded at each trial
period and the period with the shortest phase-ordered string is reported when that string is
shorter than the string of the magnitudes in a fixed random order divided by
``threshold_odds_ratio``. This satellite's state is not used. Runs without the interpreter lock.

Args:
    observations (list[Observation]): The observations, in any order; each is copied.
    min_period (float): Shortest trial period [s].
    max_period (float): Longest trial period [s].
    max_fractional_error (float): Relative step of the trial periods.
    threshold_odds_ratio (float): How much shorter than the baseline the best string must be.

Returns:
    AttitudeCharacterization: The verdict; ``log_odds`` is None.)",
          release_gil)
      .method<&search_on_satellite<&characterize_stability_gregory_loredo>>(
          "characterize_stability_gregory_loredo",
          {bounded("observations", MAX_OBSERVATIONS_PER_CALL), "min_period", "max_period",
           arg("max_fractional_error", 0.005), arg("log_odds_threshold", 5.0)},
          R"(Whether photometric observations show a rotation period, by binned-phase Bayesian odds.

At each trial period the folded light curve is modelled as a step function of phase with 2 to
12 bins, bin levels and noise integrated out, and compared with a constant brightness; the best
period is reported when its log odds exceed ``log_odds_threshold``. Fewer than 14 magnitudes give
log odds 0, an empty period grid -inf. Runs without the interpreter lock.

Args:
    observations (list[Observation]): The observations, in any order; each is copied.
    min_period (float): Shortest trial period [s].
    max_period (float): Longest trial period [s].
    max_fractional_error (float): Relative step of the trial periods.
    log_odds_threshold (float): Log odds a period must exceed to be detected [nats].

Returns:
    AttitudeCharacterization: The verdict, with the best log odds.)",
          release_gil)
      .method<&search_on_satellite<&characterize_stability_quasi_periodic_gp>>(
          "characterize_stability_quasi_periodic_gp",
          {bounded("observations", MAX_OBSERVATIONS_PER_CALL), "min_period", "max_period",
           arg("max_fractional_error", 0.01), arg("log_odds_threshold", 5.0)},
          R"(Whether photometric observations show a rotation period, by a quasi-periodic Gaussian process.

The light curve (at most 600 points, a fixed subsample beyond) is modelled with a quasi-periodic
kernel whose hyperparameters come from the data; its log marginal likelihood, scanned over 200
periods spaced in logarithm and refined around the best peaks, is compared with a noise-only
model. Fewer than 10 magnitudes give log odds 0, no scan -inf. Runs without the interpreter lock.

Args:
    observations (list[Observation]): The observations, in any order; each is copied.
    min_period (float): Shortest trial period [s].
    max_period (float): Longest trial period [s].
    max_fractional_error (float): Relative step of the refinement.
    log_odds_threshold (float): Log odds a period must exceed to be detected [nats].

Returns:
    AttitudeCharacterization: The verdict, with the best log odds.)",
          release_gil);
}

}  // namespace nv::py
