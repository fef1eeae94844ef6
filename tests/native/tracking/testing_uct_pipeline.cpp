// The stages of the candidate pipeline reached with plain rows: observations (epoch, angles,
// observer state, angular noise, id), candidates (a Cartesian state and the id lists), the
// residual measure, the claim rule and the filters' post-fit statistic, for comparison with
// numpy transcriptions and two-body truths.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "tracking/uct/expansion.hpp"
#include "tracking/uct/pipeline.hpp"
#include "tracking/uct/refinement.hpp"

namespace nv::py {

namespace {

// An observation row: (days, nanoseconds, ra, dec, observer x, y, z, vx, vy, vz, angular noise or NaN),
// UTC and TEME, with its id given beside it.
using Row = std::vector<double>;
// A candidate's state row: (days, nanoseconds, x, y, z, vx, vy, vz), UTC and TEME.
using StateRow = std::array<double, 8>;
// (state at the candidate's own epoch, associated ids, excluded ids, chi-squared)
using CandidateRow = std::tuple<StateRow, std::vector<std::string>, std::vector<std::string>, double>;

// One shared error, so the length checks of the different entries all raise the same text.
Error mismatch() { return Error::invalid_argument("parallel lists differ in length"); }

// Both parts come as doubles, since a row is a plain list of numbers, and are cut to integers.
// Nanoseconds of a day reach 8.64e13, below 2^53, so whole values are kept exactly.
ModifiedJulianDate epoch_of(double days, double ns) {
  return ModifiedJulianDate(static_cast<std::int64_t>(days), static_cast<std::int64_t>(ns), TimeSystem::UTC);
}

// Reads v[0] to v[10] without checking the length, so callers must pass eleven values:
// observations_of tests this, and the chi-squared entry builds its row with eleven.
Observation observation_of(const Row& v, const std::string& id) {
  const ModifiedJulianDate epoch = epoch_of(v[0], v[1]);
  TopocentricElements elements;
  elements.right_ascension = v[2];
  elements.declination = v[3];
  // The observer's state carries the observation's own epoch and the same frame, so nothing has to
  // be moved in time or rotated between the two.
  const CartesianState observer{epoch, CartesianVector{v[4], v[5], v[6]}, CartesianVector{v[7], v[8], v[9]},
                                std::nullopt, ReferenceFrame::TEME};
  Sensor sensor;
  sensor.id = "uct-test-sensor";
  // NaN stands for "no noise given" and leaves the field unset. A 0.0 is different: it is stored
  // as a noise of zero.
  if (!std::isnan(v[10])) sensor.angular_noise = v[10];
  Observation o = Observation::create(sensor, TopocentricState(elements, observer, epoch, ReferenceFrame::TEME));
  // Set after creation so that the observation carries the test's id. Candidates refer to
  // observations by these ids, so they must match the lists given with the candidate.
  o.id = id;
  return o;
}

// Builds one observation per row and stops at the first bad row. The output keeps the order of the
// input, which matters because pool indices count positions in this list.
std::expected<std::vector<Observation>, Error> observations_of(const std::vector<Row>& rows,
                                                               const std::vector<std::string>& ids) {
  if (rows.size() != ids.size()) return std::unexpected(mismatch());
  std::vector<Observation> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != 11) return std::unexpected(Error::invalid_argument("an observation row holds 11 values"));
    out.push_back(observation_of(rows[i], ids[i]));
  }
  return out;
}

// The observations of the batch that the pool's indices name.
std::expected<std::vector<Observation>, Error> pool_of(const std::vector<Observation>& batch,
                                                       const std::vector<std::size_t>& pool) {
  // Copies the named observations in the order of the indices and keeps repeats: [2, 0, 2] gives
  // rows 2, 0 and 2. An index equal to the batch size is already refused, and an empty pool gives
  // an empty list.
  std::vector<Observation> out;
  for (std::size_t k : pool) {
    if (k >= batch.size()) return std::unexpected(Error::invalid_argument("a pool index names no row"));
    out.push_back(batch[k]);
  }
  return out;
}

// Builds a candidate from plain values. Its satellite gets a Cartesian state and an id and is
// otherwise left at its defaults, and the two last optional members stay empty. The chi-squared is
// stored as given and not computed from the lists, so a test can choose any starting value.
UCTCandidate candidate_of(const StateRow& s, std::vector<std::string> associated, std::vector<std::string> excluded,
                          double chi, const std::string& id) {
  const CartesianState state{epoch_of(s[0], s[1]), CartesianVector{s[2], s[3], s[4]}, CartesianVector{s[5], s[6], s[7]},
                             std::nullopt, ReferenceFrame::TEME};
  Satellite satellite = Satellite{}.with_cartesian_state(state);
  satellite.id = id;
  return UCTCandidate{std::move(satellite), std::move(associated), std::move(excluded), chi,
                      std::nullopt,         std::nullopt};
}

// The candidate's state at its own epoch (the fitted state of a solver's estimate).
CandidateRow row_of(const UCTCandidate& c) {
  StateRow s{};
  // Filled with NaN first, so a candidate without a Cartesian state gives eight NaN values and
  // cannot be mistaken for one at the origin.
  s.fill(std::nan(""));
  if (c.satellite.cartesian_state) {
    const CartesianState& st = *c.satellite.cartesian_state;
    // This assignment replaces all eight entries, so the velocity places have to be written as NaN
    // again. They keep it when the state has no velocity, and the row then ends in three NaN
    // values.
    s = {static_cast<double>(st.epoch.days()),
         static_cast<double>(st.epoch.nanoseconds()),
         st.position.x,
         st.position.y,
         st.position.z,
         std::nan(""),
         std::nan(""),
         std::nan("")};
    if (st.velocity) {
      s[5] = st.velocity->x;
      s[6] = st.velocity->y;
      s[7] = st.velocity->z;
    }
  }
  return {s, c.associated_observation_ids, c.excluded_observation_ids, c.post_fit_chi_squared};
}

// Maps the tests' mark for "none" to an empty optional. Zero is a real value and passes through as
// zero.
std::optional<double> present(double v) { return std::isnan(v) ? std::nullopt : std::optional(v); }

}  // namespace

bool fill_uct_pipeline(PyObject* m) {
  static PyMethodDef* chi = function(
      "uct_observation_chi_squared", {"noises", "components"},
      [](std::array<double, 6> noises, std::array<double, 6> components) {
        // A zero row is enough because this entry is about noises and residuals; the angles, epoch
        // and observer state are only there to form a valid object.
        Observation o = observation_of(Row(11, 0.0), "o");
        // Replaces the sensor built from the row. That one carried an id and, as the row's last
        // value is 0.0 and not NaN, an angular noise of zero; starting from a default sensor
        // leaves only the six noises set below.
        o.sensor = Sensor{};
        o.sensor.range_noise = present(noises[0]);
        o.sensor.range_rate_noise = present(noises[1]);
        o.sensor.angular_noise = present(noises[2]);
        o.sensor.angular_rate_noise = present(noises[3]);
        o.sensor.tdoa_noise = present(noises[4]);
        o.sensor.fdoa_noise = present(noises[5]);
        // The components are read in the same order as the noises, so index 2 is the angle in both
        // arrays. A place where one side is NaN and the other is not lets a test try a residual
        // without noise, or a noise without residual.
        ObservationResidual r;
        r.range = present(components[0]);
        r.range_rate = present(components[1]);
        r.angle = present(components[2]);
        r.angular_rate = present(components[3]);
        r.tdoa = present(components[4]);
        r.fdoa = present(components[5]);
        const ChiSquared out = observation_chi_squared(o, r);
        return std::pair{out.graded, out.value};
      },
      "(graded, chi-squared) of residual components (range, range rate, angle, angular rate, TDOA, FDOA; NaN "
      "for none) against sensor noises in the same order (NaN for none).");
  static PyMethodDef* winner = function(
      "uct_claim_winner", {"claims"},
      [](std::vector<std::array<double, 3>> rows) {
        std::vector<ExpansionClaim> claims;
        // All three values travel as doubles: [3, 1, 4.5] becomes candidate 3, graded, with
        // chi-squared 4.5. Any value other than zero counts as graded.
        for (const auto& r : rows) claims.push_back({static_cast<std::size_t>(r[0]), r[1] != 0.0, r[2]});
        return expansion_claim_winner(claims);
      },
      "The candidate that keeps an observation claimed by (candidate, graded 0/1, chi-squared) rows, or None.");
  static PyMethodDef* filter_chi = function(
      "uct_filter_post_fit_chi_squared", {"accepted", "innovations", "covariances"},
      [](std::vector<double> accepted, std::vector<std::vector<double>> innovations,
         std::vector<std::vector<std::vector<double>>> covariances) -> std::expected<double, Error> {
        // The loop reads all three lists at the same index, so they must be equally long. Three
        // empty lists pass and give the statistic of no steps.
        if (accepted.size() != innovations.size() || accepted.size() != covariances.size())
          return std::unexpected(mismatch());
        std::vector<FilterStepResult> steps;
        for (std::size_t k = 0; k < accepted.size(); ++k) {
          const std::vector<double>& nu = innovations[k];
          const std::vector<std::vector<double>>& s = covariances[k];
          FilterStepResult step;
          step.accepted = accepted[k] != 0.0;
          // The map only views the memory of `nu`; the assignment copies the numbers, so the step
          // does not depend on the input list afterwards.
          step.innovation = Eigen::Map<const Eigen::VectorXd>(nu.data(), static_cast<Eigen::Index>(nu.size()));
          // The column count comes from the first row, so each row of S has to be as long as that
          // one. An empty S gives a 0 by 0 matrix without touching s[0]. Resizing leaves the
          // entries unset, and the loops below fill them.
          step.innovation_covariance.resize(static_cast<Eigen::Index>(s.size()),
                                            static_cast<Eigen::Index>(s.empty() ? 0 : s[0].size()));
          for (std::size_t i = 0; i < s.size(); ++i)
            for (std::size_t j = 0; j < s[i].size(); ++j)
              step.innovation_covariance(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = s[i][j];
          steps.push_back(std::move(step));
        }
        return filter_post_fit_chi_squared(steps);
      },
      "The filters' post-fit chi-squared of steps given as parallel lists (accepted 0/1, innovation, S).");
  static PyMethodDef* refit = function(
      "uct_refit_candidate",
      {"state", "associated", "excluded", "chi_squared", "new_rows", "new_ids", "batch_rows", "batch_ids"},
      [](StateRow state, std::vector<std::string> associated, std::vector<std::string> excluded, double chi,
         std::vector<Row> new_rows, std::vector<std::string> new_ids, std::vector<Row> batch_rows,
         std::vector<std::string> batch_ids) -> std::expected<std::optional<CandidateRow>, Error> {
        auto fresh = observations_of(new_rows, new_ids);
        auto batch = observations_of(batch_rows, batch_ids);
        if (!fresh || !batch) return std::unexpected(mismatch());
        const BatchIndex index = build_batch_index(*batch);
        // The new observations are moved in, since they are not used again here. The fixed id is
        // enough because this entry handles one candidate.
        auto out =
            refit_candidate(candidate_of(state, associated, excluded, chi, "candidate"), std::move(*fresh), index);
        // A refit without a result is an ordinary outcome and becomes None in Python. An exception
        // is kept for malformed rows.
        return out ? std::optional(row_of(*out)) : std::nullopt;
      },
      "The re-fitted candidate row, or None.");
  static PyMethodDef* expand = function(
      "uct_expand_candidate",
      {"state", "associated", "excluded", "chi_squared", "pool", "batch_rows", "batch_ids", "max_expansion_iterations",
       "gate_chi2"},
      [](StateRow state, std::vector<std::string> associated, std::vector<std::string> excluded, double chi,
         std::vector<std::size_t> pool, std::vector<Row> batch_rows, std::vector<std::string> batch_ids,
         std::uint64_t cap, double gate) -> std::expected<std::pair<CandidateRow, std::uint64_t>, Error> {
        auto batch = observations_of(batch_rows, batch_ids);
        if (!batch) return std::unexpected(batch.error());
        // The pool is cut from the batch that has just been parsed, so pool observations carry the
        // same ids as their batch rows. Both steps can fail, and each hands its own error on.
        auto pool_observations = pool_of(*batch, pool);
        if (!pool_observations) return std::unexpected(pool_observations.error());
        const BatchIndex index = build_batch_index(*batch);
        // The pass limit and the gate go in as plain arguments here, while the respawn entry below
        // carries them in a settings object.
        ExpansionOutcome out = expand_candidate(candidate_of(state, associated, excluded, chi, "candidate"),
                                                *pool_observations, index, cap, gate);
        return std::pair{row_of(out.candidate), out.passes};
      },
      "(expanded candidate row, passes); the pool is given as indices into the batch.");
  static PyMethodDef* resolve = function(
      "uct_resolve_expansion_conflicts",
      {"states", "associated", "excluded", "chi_squareds", "pre_states", "pre_associated", "pre_excluded",
       "pre_chi_squareds", "pool", "batch_rows", "batch_ids"},
      [](std::vector<StateRow> states, std::vector<std::vector<std::string>> associated,
         std::vector<std::vector<std::string>> excluded, std::vector<double> chis, std::vector<StateRow> pre_states,
         std::vector<std::vector<std::string>> pre_associated, std::vector<std::vector<std::string>> pre_excluded,
         std::vector<double> pre_chis, std::vector<std::size_t> pool, std::vector<Row> batch_rows,
         std::vector<std::string> batch_ids) -> std::expected<std::vector<CandidateRow>, Error> {
        const std::size_t n = states.size();
        // Eight lists describe the same n candidates, after and before expansion, and the loop
        // below reads all of them at i. The pool and the batch rows are left out because their
        // lengths are independent of n.
        if (associated.size() != n || excluded.size() != n || chis.size() != n || pre_states.size() != n ||
            pre_associated.size() != n || pre_excluded.size() != n || pre_chis.size() != n)
          return std::unexpected(mismatch());
        auto batch = observations_of(batch_rows, batch_ids);
        if (!batch) return std::unexpected(batch.error());
        auto pool_observations = pool_of(*batch, pool);
        if (!pool_observations) return std::unexpected(pool_observations.error());
        std::vector<UCTCandidate> expanded, before;
        for (std::size_t i = 0; i < n; ++i) {
          // The state before and the state after expansion get the same id and the same position
          // in their vectors, so expanded[2] and before[2] are both "candidate-2". A different id
          // or order on one side would compare unrelated candidates.
          const std::string id = "candidate-" + std::to_string(i);
          expanded.push_back(candidate_of(states[i], associated[i], excluded[i], chis[i], id));
          before.push_back(candidate_of(pre_states[i], pre_associated[i], pre_excluded[i], pre_chis[i], id));
        }
        // Works on `expanded` in place and its changes are what the entry returns, so the rows
        // must be read after this call and from `expanded`, not from `before`.
        resolve_expansion_conflicts(expanded, before, *pool_observations, build_batch_index(*batch));
        std::vector<CandidateRow> out;
        for (const auto& c : expanded) out.push_back(row_of(c));
        return out;
      },
      "The candidate rows after conflict resolution.");
  static PyMethodDef* respawn = function(
      "uct_respawn_candidate",
      {"state", "associated", "excluded", "chi_squared", "pool", "batch_rows", "batch_ids", "max_expansion_iterations",
       "gate_chi2", "position_sigma", "velocity_sigma"},
      [](StateRow state, std::vector<std::string> associated, std::vector<std::string> excluded, double chi,
         std::vector<std::size_t> pool, std::vector<Row> batch_rows, std::vector<std::string> batch_ids,
         std::uint64_t cap, double gate, double position_sigma,
         double velocity_sigma) -> std::expected<std::pair<CandidateRow, std::uint64_t>, Error> {
        auto batch = observations_of(batch_rows, batch_ids);
        if (!batch) return std::unexpected(batch.error());
        auto pool_observations = pool_of(*batch, pool);
        if (!pool_observations) return std::unexpected(pool_observations.error());
        // Fields not set below keep the defaults of ExpansionSettings.
        ExpansionSettings settings;
        // The gate and the two sigmas belong to the chosen method, while the pass limit is a field
        // of the settings themselves.
        settings.expansion = UCTExpansionMethod::ar_respawn(gate, position_sigma, velocity_sigma);
        settings.max_expansion_iterations = cap;
        // The tracklet formation is taken from the default generator profile and not spelled out,
        // so this entry follows any change to that profile, and its expected results may shift
        // with it.
        settings.tracklet_formation = UCTGeneratorProfile::defaults().tracklet_formation;
        settings.mu = NUMERICAL_EARTH_MU;
        // The temporary index lives until the end of this statement, and so for the whole call.
        ExpansionOutcome out = respawn_candidate(candidate_of(state, associated, excluded, chi, "candidate"),
                                                 *pool_observations, build_batch_index(*batch), settings);
        return std::pair{row_of(out.candidate), out.passes};
      },
      "(candidate row, passes) of the respawn strategy with the default formation and pair scoring.");
  static PyMethodDef* generate = function(
      "uct_generate_counts", {"rows", "ids"},
      [](std::vector<Row> rows,
         std::vector<std::string> ids) -> std::expected<std::tuple<std::size_t, std::size_t, std::size_t>, Error> {
        auto observations = observations_of(rows, ids);
        if (!observations) return std::unexpected(observations.error());
        // Runs the whole generator on the rows with the default profile, where the entries above
        // reach single stages with a candidate supplied by the test.
        auto report = run_uct_pipeline(UCTGeneratorProfile::defaults(), *observations);
        if (!report) return std::unexpected(report.error());
        // Returning the span and ungrouped counts beside the number of candidates lets a test see
        // how far the rows got when few or no candidates come out.
        return std::tuple{report->candidates.size(), report->diagnostics.candidate_span_count,
                          report->diagnostics.ungrouped_tracklet_count};
      },
      "(candidates, candidate spans, ungrouped tracklets) of the default generator over the rows.");
  // An entry is visible to Python only if it is listed here. The chain stops at the first failure,
  // and the false result tells the caller that the module is incomplete.
  return add_function(m, chi) && add_function(m, winner) && add_function(m, filter_chi) && add_function(m, refit) &&
         add_function(m, expand) && add_function(m, resolve) && add_function(m, respawn) && add_function(m, generate);
}

}  // namespace nv::py
