/*
 * Reduces a catalogue of element sets to a single one by least squares. The set under the first
 * key, with any given coefficients written in, seeds the solver, while each entry, that one
 * included, supplies one pseudo-observation from a shared synthetic sensor. A failure at any step
 * ends the fit; no entry is skipped.
 */
#include "estimation/satellite/catalog_fit.hpp"

#include <memory>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "estimation/batch/batch_least_squares.hpp"
#include "estimation/satellite/tle_fit.hpp"
#include "estimation/observation/simulated_observation.hpp"
#include "log/log.hpp"
#include "propagation/sgp4/sgp4.hpp"

namespace nv {

std::expected<TLE, Error> fit_best_tle(const TLECatalog& catalog, std::optional<double> srp_coefficient,
                                       std::optional<double> drag_coefficient) {
  const std::vector<std::string> keys = catalog.collect_keys();
  if (keys.empty()) return std::unexpected(Error::invalid_argument("catalog is empty"));
  NV_INFO(TLE_CATALOG_LOG_TARGET, "Fitting best TLE from catalog with {} entr{}", keys.size(),
          keys.size() == 1 ? "y" : "ies");

  TLE a_priori = catalog.entries.at(keys.front());
  if (srp_coefficient || drag_coefficient) {
    // Either argument brings us here, so giving a drag coefficient alone still turns an unset agom
    // into 0.0. With neither given, an unset agom stays unset.
    a_priori.force_terms.agom = srp_coefficient.value_or(a_priori.force_terms.agom.value_or(0.0));
    if (drag_coefficient) a_priori.force_terms.b_term = *drag_coefficient;
  }
  Satellite satellite = Satellite::from_tle(std::move(a_priori));

  const Sensor sensor = tle_fit_sensor("tle-catalog-fit-sensor");
  auto observations = std::make_shared<std::vector<Observation>>();
  observations->reserve(keys.size());
  for (const std::string& key : keys) {
    // States come from the catalogue's own entries, so the overrides above shape the starting
    // point but not the observation made from the first key.
    auto state = tle_cartesian_state(catalog.entries.at(key));
    if (!state) return std::unexpected(Error::from(state.error()));
    auto observation = synthetic_observation_from_states(sensor, *state);
    if (!observation) return std::unexpected(std::move(observation.error()));
    observations->push_back(std::move(*observation));
  }

  BatchLeastSquares solver = BatchLeastSquares::create(std::move(observations), satellite);
  // The fit's callers are documented to get ValueError for every failure of the solver,
  // non-convergence included.
  if (auto solved = solver.solve(false); !solved)
    return std::unexpected(solved.error().with_kind(Error::Kind::InvalidArgument));
  // Working on a clone lets the TLE be moved out below without emptying the solver's estimate.
  Satellite estimate = solver.current_estimate.clone();
  if (!estimate.tle) return std::unexpected(Error::invalid_argument("BLS did not produce a fitted TLE"));
  NV_INFO(TLE_CATALOG_LOG_TARGET, "Best TLE fit complete for catalog");
  return std::move(*estimate.tle);
}

}  // namespace nv
