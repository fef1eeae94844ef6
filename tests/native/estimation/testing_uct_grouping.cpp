// Candidate-span assembly on verdict sets given directly: tracklets reduced to an id, a sensor
// and one observation epoch (also their fit epoch), verdicts as plain rows, and a stand-in for
// joint-fit verification that refuses the listed pairs, so the merge loop, the ambiguity
// marking, the packaging and the tally can be compared with independent transcriptions.
#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/uct/angular_check.hpp"
#include "estimation/uct/candidate_span.hpp"
#include "estimation/uct/span_assembly.hpp"

namespace nv::py {

namespace {

// (kind, score, first, second)
using VerdictRow = std::array<double, 4>;
using SpanRow = std::tuple<std::string, std::vector<std::string>, double, std::array<std::int64_t, 2>>;
using TallyRow = std::array<std::uint64_t, 5>;
// (spans, ungrouped ids, (compatible, incompatible, cannot judge), tally or None,
//  (assembly, verification, duration) in nanoseconds)
using AssemblyResult = std::tuple<std::vector<SpanRow>, std::vector<std::string>, std::array<std::uint64_t, 3>,
                                  std::optional<TallyRow>, std::array<double, 3>>;

// The angles and the observer position are fixed and only the epoch varies. The assembly wrapper
// therefore gets tracklets that differ in id, sensor and time alone, while the angular wrapper
// takes just the observer state from here.
Observation observation_at(const ModifiedJulianDate& epoch) {
  TopocentricElements e;
  e.right_ascension = 0.1;
  e.declination = 0.2;
  const CartesianState observer{epoch, CartesianVector{6378.0, 0.0, 0.0}, std::nullopt, std::nullopt,
                                ReferenceFrame::TEME};
  return Observation::create(Sensor{}, TopocentricState(e, observer, epoch, ReferenceFrame::TEME));
}

// Gives a double, so 1.5 s becomes 1.5e9; the fraction below a nanosecond is not rounded away.
double nanoseconds_of(const TimeSpan& span) { return span.in_seconds() * 1e9; }

// An angle row: epoch (days, nanoseconds, time-system code 0 UTC / 1 TAI), ra, dec (NaN for
// none), angular noise (NaN for none).
using AngleRow = std::array<double, 6>;
// (samples (tracklet, offset, ra, dec, sigma), fit (centre, half range, ra coefficients, dec
//  coefficients, leverage per sample) or None, (per-member rms, overall) or None, evicted spans)
using FitRow = std::tuple<double, double, std::array<double, 3>, std::array<double, 3>, std::vector<double>>;
using CheckRow = std::tuple<std::vector<std::pair<std::size_t, double>>, double>;
using AngularResult = std::tuple<std::vector<std::array<double, 5>>, std::optional<FitRow>, std::optional<CheckRow>,
                                 std::vector<std::vector<std::size_t>>>;

}  // namespace

// Registers three wrappers: the content id of a span, one complete assembly on verdicts supplied
// by the caller, and the angular fit check with its eviction. The last two rebuild library inputs
// from plain rows, and positions in those rows serve as tracklet indices throughout.
bool fill_uct_grouping(PyObject* m) {
  // The ids are passed on in the order given; sorting them is up to the caller.
  static PyMethodDef* span_id = function(
      "candidate_span_id", {"sorted_ids"}, [](std::vector<std::string> ids) { return span_content_id(ids); },
      "The content id of sorted member ids.");
  static PyMethodDef* assemble = function(
      "assemble_spans",
      {"ids", "sensors", "epochs", "verdicts", "counts", "ungrouped", "assembly", "margin", "refused", "leftover"},
      [](std::vector<std::string> ids, std::vector<std::string> sensors,
         std::vector<std::array<std::int64_t, 2>> epochs, std::vector<VerdictRow> verdicts,
         std::array<std::uint64_t, 3> counts, std::vector<std::size_t> ungrouped, std::vector<double> assembly,
         double margin, std::vector<std::array<std::size_t, 2>> refused,
         std::vector<double> leftover) -> std::expected<AssemblyResult, Error> {
        const std::size_t n = ids.size();
        // The lists are parallel: position i in each describes tracklet i, so unequal lengths
        // would leave a tracklet half described.
        if (sensors.size() != n || epochs.size() != n) {
          return std::unexpected(Error::invalid_argument("ids, sensors and epochs differ in length"));
        }
        GroupingEvidence evidence;
        // Tracklets and fits grow together, one entry each per turn, so the index i used by
        // verdicts, ungrouped entries and refused pairs names the same tracklet in both.
        for (std::size_t i = 0; i < n; ++i) {
          const ModifiedJulianDate epoch(epochs[i][0], epochs[i][1], TimeSystem::UTC);
          Tracklet t;
          t.id = ids[i];
          t.sensor_id = sensors[i];
          t.observations.push_back(observation_at(epoch));
          evidence.tracklets.push_back(std::move(t));
          TrackletFit fit;
          fit.epoch = epoch;
          // The entry is always filled, so no tracklet here counts as lacking a fit.
          evidence.fits.emplace_back(std::move(fit));
        }
        ScoredPairs scored;
        for (const auto& row : verdicts) {
          // A verdict row is an array of doubles, so the kind and the two indices arrive as
          // floating-point numbers and are converted back to integers.
          const int kind = static_cast<int>(row[0]);
          const double score = row[1];
          const auto first = static_cast<std::size_t>(row[2]), second = static_cast<std::size_t>(row[3]);
          // Both indices must lie in [0, n) and the kind must be 0 or 1. With n = 3 the row (1,
          // 0.5, 0, 3) is refused, because 3 names no tracklet.
          if (!(row[2] >= 0 && row[3] >= 0) || first >= n || second >= n || (kind != 0 && kind != 1)) {
            return std::unexpected(Error::invalid_argument("a verdict names no tracklet or no listed kind"));
          }
          scored.verdicts.push_back({static_cast<PairVerdictKind>(kind), score, first, second});
        }
        // The counts are taken from the caller and not derived from the verdict rows, so they may
        // include pairs that have no row.
        scored.compatible_count = counts[0];
        scored.incompatible_count = counts[1];
        scored.cannot_judge_count = counts[2];
        // A set drops repeated indices, so listing a tracklet twice as ungrouped has the same
        // effect as listing it once.
        std::set<std::size_t> seeded;
        for (std::size_t i : ungrouped) {
          if (i >= n) return std::unexpected(Error::invalid_argument("an ungrouped index names no tracklet"));
          seeded.insert(i);
        }
        UCTCandidateGroupingConfig config;
        config.ambiguity_score_margin = margin;
        // Needed before the switch, which reads the first entry as the code.
        if (assembly.empty()) return std::unexpected(Error::invalid_argument("no assembly code"));
        switch (static_cast<int>(assembly[0])) {
          case 0:
            config.assembly = UCTSpanAssembly::chaining();
            break;
          case 1:
            config.assembly = UCTSpanAssembly::contradiction_split();
            break;
          case 2:
            // The values 25.0 and 8 complete the configuration but cannot change the answer of the
            // verification used here, which ignores its numeric arguments.
            config.assembly = UCTSpanAssembly::joint_fit_verify(25.0, 8);
            break;
          case 3:
            // Code 3 carries two parameters after the code: a span in seconds and an integer. The
            // row (3, 3600, 4) gives a span of one hour and the value 4. The length is tested
            // before those entries are read.
            if (assembly.size() != 3) return std::unexpected(Error::invalid_argument("time-ordered takes 3 entries"));
            config.assembly = UCTSpanAssembly::time_ordered_verify(TimeSpan::from_seconds(assembly[1]),
                                                                   static_cast<std::uint64_t>(assembly[2]), 25.0, 8);
            break;
          default:
            return std::unexpected(Error::invalid_argument("unknown assembly code"));
        }
        // Leftover recovery: (max extrapolation [s], gate, budget); it runs only beside clouds.
        if (leftover.size() == 3) {
          // Reached only for exactly three entries; a list of another length leaves the recovery
          // setting of the configuration untouched.
          auto recovery = UCTLeftoverRecovery::create(TimeSpan::from_seconds(leftover[0]), leftover[1],
                                                      static_cast<std::uint64_t>(leftover[2]));
          if (!recovery) return std::unexpected(Error::invalid_argument(recovery.error().to_string()));
          config.leftover_recovery = *recovery;
          // Creates a list of n empty entries: the cloud list is present, which recovery needs,
          // yet no tracklet has a cloud of its own.
          evidence.hypothesis_clouds.emplace(n);
        }
        SpanAssemblyServices services;
        // Refuses a merge when a listed pair would join; the call order is recorded nowhere.
        services.verify_merge = [&](std::span<const std::size_t> a, std::span<const std::size_t> b, std::size_t,
                                    std::size_t, double, std::uint64_t) {
          // A pair counts in both orders, but only across the two sides. With the refused pair (0,
          // 2), merging {0, 1} with {2} is contradicted, while merging {0, 2} with {1} is
          // verified, because 0 and 2 are already together.
          for (const auto& pair : refused)
            for (std::size_t x : a)
              for (std::size_t y : b)
                if ((pair[0] == x && pair[1] == y) || (pair[0] == y && pair[1] == x)) {
                  return VerificationOutcome::Contradicted;
                }
          return VerificationOutcome::Verified;
        };
        // The scored pairs and the seeded set are moved into the call and must not be read
        // afterwards; the results come from the report alone.
        auto report = assemble_candidate_spans(evidence, std::move(scored), std::move(seeded), config, services, {});
        if (!report) return std::unexpected(report.error());
        std::vector<SpanRow> spans;
        // The start epoch is split into days and nanoseconds, so it crosses to Python as exact
        // integers and not as one rounded number.
        for (const auto& s : report->spans) {
          spans.emplace_back(s.id, s.tracklet_ids, s.score,
                             std::array<std::int64_t, 2>{s.start_epoch.days(), s.start_epoch.nanoseconds()});
        }
        std::optional<TallyRow> tally;
        // The tally is present only if the report carries verification results; otherwise Python
        // gets None, which differs from a tally of zeros.
        if (report->verification) {
          const auto& t = *report->verification;
          // The five counters are positional on the Python side, so their order here is part of
          // the interface.
          tally = TallyRow{t.verified, t.unhypothesizable, t.empty_region, t.unverifiable, t.contradicted};
        }
        return AssemblyResult{
            spans,
            report->ungrouped_tracklet_ids,
            {report->compatible_pair_count, report->incompatible_pair_count, report->cannot_judge_pair_count},
            tally,
            {nanoseconds_of(report->stages.assembly), nanoseconds_of(report->stages.verification),
             nanoseconds_of(report->duration)}};
      },
      "(spans (id, members, score, start), ungrouped ids, counts, tally, durations) of one assembly.");
  static PyMethodDef* angular = function(
      "angular_fit_check", {"ids", "rows", "models", "members", "k_sigma"},
      [](std::vector<std::string> ids, std::vector<std::vector<AngleRow>> rows,
         std::vector<std::array<double, 2>> models, std::vector<std::size_t> members,
         double k_sigma) -> std::expected<AngularResult, Error> {
        // Each id needs its own list of angle rows and its own model; the inner lists may differ
        // in length.
        if (rows.size() != ids.size() || models.size() != ids.size()) {
          return std::unexpected(Error::invalid_argument("ids, rows and models differ in length"));
        }
        std::vector<Tracklet> tracklets;
        std::vector<AngularModel> angular_models;
        for (std::size_t t = 0; t < ids.size(); ++t) {
          Tracklet tracklet;
          tracklet.id = ids[t];
          for (const AngleRow& r : rows[t]) {
            // Days and nanoseconds come as doubles. The nanoseconds of a day stay below 8.64e13,
            // well under 2^53, so whole values convert without loss.
            const ModifiedJulianDate epoch(static_cast<std::int64_t>(r[0]), static_cast<std::int64_t>(r[1]),
                                           r[2] == 0 ? TimeSystem::UTC : TimeSystem::TAI);
            // Built first only to obtain an observer state at this epoch; the observation is then
            // created again with the row's own angles.
            Observation o = observation_at(epoch);
            TopocentricElements e;
            // NaN leaves the angle absent, so a row can describe an observation with one angle or
            // none. Testing with isnan is required, since NaN compares unequal even to itself.
            if (!std::isnan(r[3])) e.right_ascension = r[3];
            if (!std::isnan(r[4])) e.declination = r[4];
            o = Observation::create(
                Sensor{}, TopocentricState(e, o.topocentric_state.origin_state(), epoch, ReferenceFrame::TEME));
            // Set on the finished observation's own sensor, so the noise can differ from row to
            // row within one tracklet. NaN keeps the value of a default sensor.
            if (!std::isnan(r[5])) o.sensor.angular_noise = r[5];
            tracklet.observations.push_back(std::move(o));
          }
          tracklets.push_back(std::move(tracklet));
          angular_models.push_back({models[t][0], models[t][1]});
        }
        // Checked once here, before the three library calls below take these positions as indices
        // into the tracklets.
        for (std::size_t m : members)
          if (m >= ids.size()) return std::unexpected(Error::invalid_argument("a member names no tracklet"));
        // Two layers of result: the outer one holds an error, the inner one says whether there are
        // samples at all. Without them the sample rows stay empty and the fit is None.
        auto samples = sidereal_angle_samples(members, tracklets);
        if (!samples) return std::unexpected(samples.error());
        std::vector<std::array<double, 5>> sample_rows;
        std::optional<FitRow> fit_row;
        if (*samples) {
          for (const auto& s : **samples)
            sample_rows.push_back(
                {static_cast<double>(s.tracklet), s.offset, s.right_ascension, s.declination, s.sigma});
          // Samples may exist while the fit gives no result; the sample rows are then still
          // returned, with None for the fit.
          if (auto fit = fit_quadratic_angles(**samples)) {
            std::vector<double> leverage;
            // The leverage is asked for in the fit's scaled time. With centre 10 and half range 5,
            // an offset of 15 becomes 1 and an offset of 5 becomes -1.
            for (const auto& s : **samples)
              leverage.push_back(fit->leverage((s.offset - fit->centre) / fit->half_range, (*samples)->size()));
            fit_row = FitRow{fit->centre, fit->half_range, fit->right_ascension, fit->declination, leverage};
          }
        }
        // Runs whether or not the fit above succeeded, as it starts again from the members and
        // tracklets.
        auto check = studentized_fit_check(members, tracklets, angular_models, k_sigma);
        if (!check) return std::unexpected(check.error());
        std::optional<CheckRow> check_row;
        if (*check) check_row = CheckRow{(*check)->members, (*check)->overall};
        // Eviction does not depend on the outcome of the check: both get the same inputs, so one
        // call shows the two side by side.
        auto evicted = evict_worst_members(members, tracklets, angular_models, k_sigma);
        if (!evicted) return std::unexpected(evicted.error());
        return AngularResult{sample_rows, fit_row, check_row, *evicted};
      },
      "(samples, fit, check, eviction) of the angular fit check over the members.");
  return add_function(m, span_id) && add_function(m, assemble) && add_function(m, angular);
}

}  // namespace nv::py
