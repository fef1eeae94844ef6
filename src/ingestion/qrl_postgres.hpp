// The rows of the QRL PostgreSQL observation and element-set queries, handed over as data
// frames, into observations and into a constellation of satellites on one common grid.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "core/error.hpp"
#include "estimation/observation/observation.hpp"
#include "ingestion/frame_table.hpp"

namespace nv {

inline constexpr std::string_view QRL_POSTGRES_LOG_TARGET = "norvane::bindings::schemas::qrl_postgres";

// The columns the two queries read, for the import to take only those.
extern const std::vector<std::string_view> QRL_OBSERVATION_COLUMNS;
extern const std::vector<std::string_view> QRL_ELSET_COLUMNS;

// The epoch text as the parser takes it: trimmed, a "+00:00", "+0000" or "+00" offset written "Z".
std::string normalize_epoch_text(std::string_view text);
// The UTC epoch of an epoch cell: datetimes by their stored count (any zone taken as UTC), text
// through the text rule, other kinds through their display text.
std::expected<ModifiedJulianDate, Error> epoch_from_cell(const FrameColumn& column, std::size_t row);

// One observation per row, in row order; rows are converted in parallel and the first failing
// row ends the call. Stops with an error when the caller's stop flag is raised.
std::expected<std::vector<Observation>, Error> qrl_postgres_observations(const FrameTable& table);

struct QrlElsetRequest {
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  TimeSpan step;
  bool purge_on_fail = false;
  ReferenceFrame frame = ReferenceFrame::TEME;
};

// One satellite per `qrl_id`, built from the identifier's element sets over the request's grid,
// with the constellation's cache window declared. Logs a summary on QRL_POSTGRES_LOG_TARGET.
std::expected<Constellation, Error> qrl_postgres_constellation(const FrameTable& table, const QrlElsetRequest& request);

// A text with its control characters written as escapes, for log lines that quote outside ids.
std::string escaped_for_log(std::string_view text);

}  // namespace nv
