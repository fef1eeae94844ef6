// Residual reports of external observation records against one external element set: every
// record converted (optical, radar, DOA, RF, each kind in list order), the satellite built and
// pre-propagated over the observation window, and one row per observation with the record's
// identifiers echoed and angles in degrees.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ingestion/velda_elset.hpp"
#include "ingestion/velda_observations.hpp"

namespace nv {

inline constexpr std::string_view VELDA_RESIDUALS_LOG_TARGET = "norvane::bindings::schemas::residuals";

struct VeldaRecordEcho {
  std::optional<double> visual_magnitude;
  std::string observation_id;
  std::string epoch;
  std::optional<std::string> review_status;
  VeldaObservationType kind = VeldaObservationType::Optical;
};

struct VeldaResidualRow {
  std::optional<double> total_error;  // km
  std::optional<double> visual_magnitude;
  std::optional<double> range;                 // km
  std::optional<double> range_rate;            // km/s
  std::optional<double> right_ascension;       // deg
  std::optional<double> declination;           // deg
  std::optional<double> right_ascension_rate;  // deg/s
  std::optional<double> declination_rate;      // deg/s
  std::optional<double> tdoa;                  // s
  std::optional<double> fdoa;                  // Hz
  std::string satellite_id;
  std::string observation_id;
  std::string elset_id;
  std::string epoch;
  std::optional<std::string> elset_user_id;
  std::optional<std::string> elset_user_group_id;
  std::optional<std::string> review_status;
  VeldaObservationType kind = VeldaObservationType::Optical;
};

struct VeldaResidualInput {
  VeldaElset elset;
  std::vector<VeldaOpticalListed> optical;
  std::vector<VeldaRadarListed> radar;
  std::vector<VeldaDoaListed> doa;
  std::vector<VeldaRfListed> rf;
};

// The rows in record order, without the records whose values no detection can have (logged on
// VELDA_RESIDUALS_LOG_TARGET), or the first failure (a record that does not convert, no satellite,
// an observation window beyond the bounds on cached states, a failed propagation or residual).
std::expected<std::vector<VeldaResidualRow>, Error> velda_residual_rows(VeldaResidualInput input);

}  // namespace nv
