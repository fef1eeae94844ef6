// The sensor audits of external observation records: every record's ingest delay, its
// conversion into an observation, and the audit samples of the whole batch against the element
// sets, for one observation family or for a whole fleet at once.
#pragma once

#include <expected>
#include <vector>

#include "core/error.hpp"
#include "estimation/observation/velda_records.hpp"
#include "ingestion/audit_sample.hpp"
#include "ingestion/velda_elset.hpp"

namespace nv {

// Records with a value no detection can have left out (and logged), then delays in parallel,
// then conversions in parallel (the first failing record ends the call with its text), then the
// samples. Fails also when the satellites' cache would pass the bounds on
// cached states, or when a stop is requested.
std::expected<std::vector<AuditSample>, Error> velda_audit_samples(std::vector<VeldaElset> elsets,
                                                                   std::vector<VeldaOpticalRecord> records);
std::expected<std::vector<AuditSample>, Error> velda_audit_samples(std::vector<VeldaElset> elsets,
                                                                   std::vector<VeldaRadarRecord> records);
std::expected<std::vector<AuditSample>, Error> velda_audit_samples(std::vector<VeldaElset> elsets,
                                                                   std::vector<VeldaDoaRecord> records);

struct VeldaFleetAuditInput {
  std::vector<VeldaElset> elsets;
  std::vector<VeldaOpticalRecord> optical;
  std::vector<VeldaRadarRecord> radar;
  std::vector<VeldaDoaRecord> doa;
};

struct FleetAuditSamples {
  std::vector<AuditSample> telescope;  // optical
  std::vector<AuditSample> antenna;    // radar and DOA pooled under their antenna ids
};

// One window and one satellite cache for all three families; telescopes and antennas evaluated
// side by side on that cache.
std::expected<FleetAuditSamples, Error> collect_sensor_audit_samples(VeldaFleetAuditInput input);

}  // namespace nv
