/*
 * Builds one residual row for each usable record, judged against a single element set. Records
 * with impossible values are dropped first; the rest are converted kind by kind into observations,
 * with the identifying fields kept beside them in a second vector under the same index. The
 * satellite is then built from the element set, propagated over the span of the observation
 * epochs, and handed with the observations to the residual computation. The rows finally join each
 * residual with its echo, so the order of both vectors must stay untouched from conversion to the
 * end.
 */
#include "ingestion/velda_residuals.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "estimation/satellite/residuals.hpp"
#include "parallel/cancel.hpp"
#include "parallel/until_error.hpp"
#include "propagation/work_limits.hpp"

namespace nv {
namespace {

using constants::RAD_TO_DEG;

// Used both to estimate the size of the window and to propagate it; the two must agree or the size
// check would judge another window.
constexpr double WINDOW_STEP_SECONDS = 60.0;

std::optional<double> degrees(const std::optional<double>& radians) {
  return radians ? std::optional<double>(*radians * RAD_TO_DEG) : std::nullopt;
}

Error interrupted() { return Error::failure("residual report was interrupted"); }

// Keeps an observation and its identifiers together through the parallel conversion, until they
// are split into the two vectors.
struct Converted {
  Observation observation;
  VeldaRecordEcho echo;
};

// `build` receives a copy of the payload, so the listed record is still whole when its identifiers
// are read afterwards.
template <class Payload>
std::expected<std::vector<Converted>, Error> convert_kind(std::vector<VeldaListedRecord<Payload>>& records,
                                                          std::expected<Observation, Error> (*build)(Payload)) {
  return parallel::try_map_until_error(
      records.size(),
      [&](std::size_t i) -> std::expected<Converted, Error> {
        VeldaListedRecord<Payload>& r = records[i];
        auto observation = build(r.payload);
        if (!observation) return std::unexpected(std::move(observation.error()));
        // The echo is filled by position, so this order must follow the members of
        // VeldaRecordEcho; id and epoch are both strings and would swap without a compile error.
        return Converted{std::move(*observation), {r.visual_magnitude, r.id, r.epoch, r.review_status, r.kind}};
      },
      interrupted);
}

// Stored order: days, nanoseconds, then the time-system value, without conversion.
bool earlier(const ModifiedJulianDate& a, const ModifiedJulianDate& b) { return a < b; }

}  // namespace

std::expected<std::vector<VeldaResidualRow>, Error> velda_residual_rows(VeldaResidualInput input) {
  // A record with a value no detection can have gets no row; the log counts it with its reason.
  leave_out_refused_records(input.optical, VELDA_RESIDUALS_LOG_TARGET, "residuals", "optical");
  leave_out_refused_records(input.radar, VELDA_RESIDUALS_LOG_TARGET, "residuals", "radar");
  leave_out_refused_records(input.doa, VELDA_RESIDUALS_LOG_TARGET, "residuals", "doa");
  leave_out_refused_records(input.rf, VELDA_RESIDUALS_LOG_TARGET, "residuals", "rf");
  // Entry i of both vectors comes from the same record. Sorting or filtering one alone would put
  // residuals under the wrong identifiers.
  std::vector<Observation> observations;
  std::vector<VeldaRecordEcho> echoes;
  const auto take = [&](std::expected<std::vector<Converted>, Error>&& kind) -> std::optional<Error> {
    if (!kind) return std::move(kind.error());
    for (Converted& c : *kind) {
      observations.push_back(std::move(c.observation));
      echoes.push_back(std::move(c.echo));
    }
    return std::nullopt;
  };
  if (auto e = take(convert_kind(input.optical, &Observation::from_velda_optical))) return std::unexpected(*e);
  if (auto e = take(convert_kind(input.radar, &Observation::from_velda_radar))) return std::unexpected(*e);
  if (auto e = take(convert_kind(input.doa, &Observation::from_velda_doa))) return std::unexpected(*e);
  if (auto e = take(convert_kind(input.rf, &Observation::from_velda_rf))) return std::unexpected(*e);

  // A record of another object judged against this element set would report that object's offset
  // from this one's orbit as a residual: the audits group records by the object they name, and
  // this report takes only the records of the element set's own object (or of none named).
  for (std::size_t i = 0; i < observations.size(); ++i) {
    // The ids are compared as text, so '5' and '00005' count as different satellites.
    const std::optional<std::string>& named = observations[i].observed_satellite_id;
    if (named && *named != input.elset.satellite_id)
      return std::unexpected(Error::invalid_argument(fmt::format(
          "{} record {} names satellite '{}', not the element set's satellite '{}'",
          velda_observation_token(echoes[i].kind), echoes[i].observation_id, *named, input.elset.satellite_id)));
  }

  // Passed as a copy because the rows still need the element set's ids.
  auto satellite = satellite_from_velda_elset(input.elset);
  if (!satellite) return std::unexpected(std::move(satellite.error()));

  if (!observations.empty()) {
    // The records need not be in time order, so the window's ends are searched for across all
    // kinds.
    const auto [first, last] =
        std::minmax_element(observations.begin(), observations.end(), [](const Observation& a, const Observation& b) {
          return earlier(a.topocentric_state.epoch(), b.topocentric_state.epoch());
        });
    const ModifiedJulianDate& start = first->topocentric_state.epoch();
    const ModifiedJulianDate& end = last->topocentric_state.epoch();
    // A single observation, or several at one epoch, spans no window and skips the propagation.
    if (earlier(start, end)) {
      // One epoch mistyped a century away would otherwise cache tens of millions of states.
      auto span = end.difference(start);
      if (!span) return std::unexpected(Error::from(span.error()));
      // Judged before propagating, so a refused window costs no propagation. A span of 6000 s, for
      // example, is 100 steps of 60 s.
      if (auto refusal = window_size_refusal(window_epoch_count(span->in_seconds(), WINDOW_STEP_SECONDS), 1))
        return std::unexpected(Error::invalid_argument(std::move(*refusal)));
      // Only the error of the result is read; the call is made to propagate the satellite ahead of
      // the residuals.
      auto window =
          satellite->propagate_window(start, end, TimeSpan::from_seconds(WINDOW_STEP_SECONDS), ReferenceFrame::TEME);
      if (!window) return std::unexpected(Error::from(window.error()));
    }
  }
  if (parallel::stop_requested()) return std::unexpected(interrupted());
  auto residuals = satellite_residuals(*satellite, observations);
  if (!residuals) return std::unexpected(std::move(residuals.error()));

  // Each index moves strings out of its own echo only, so parallel rows do not touch each other's
  // data; the element set's strings are shared by the rows and therefore copied.
  std::vector<VeldaResidualRow> rows = parallel::map(residuals->size(), [&](std::size_t i) {
    const ObservationResidual& r = (*residuals)[i];
    VeldaRecordEcho& echo = echoes[i];
    VeldaResidualRow row;
    row.total_error = r.cross_line_of_sight;
    row.visual_magnitude = echo.visual_magnitude;
    row.range = r.range;
    row.range_rate = r.range_rate;
    row.right_ascension = degrees(r.right_ascension);
    row.declination = degrees(r.declination);
    row.right_ascension_rate = degrees(r.right_ascension_rate);
    row.declination_rate = degrees(r.declination_rate);
    row.tdoa = r.tdoa;
    row.fdoa = r.fdoa;
    row.satellite_id = input.elset.satellite_id;
    row.observation_id = std::move(echo.observation_id);
    row.elset_id = input.elset.id;
    row.epoch = std::move(echo.epoch);
    row.elset_user_id = input.elset.user_id;
    row.elset_user_group_id = input.elset.user_group_id;
    row.review_status = std::move(echo.review_status);
    row.kind = echo.kind;
    return row;
  });
  return rows;
}

}  // namespace nv
