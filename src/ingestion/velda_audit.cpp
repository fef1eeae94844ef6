/*
 * Turns batches of external observation records into audit samples. Each family goes through the
 * same first steps: refused records are left out, ingest delays are computed, and the records are
 * converted into observations. A single family then goes with its element sets to
 * collect_audit_samples, while a fleet builds one satellite cache over all families and evaluates
 * optical apart from pooled radar and DOA. Throughout, a delay belongs to the observation at the
 * same index, and delays must be taken before conversion because conversion moves the records
 * away.
 */
#include "ingestion/velda_audit.hpp"

#include <optional>
#include <utility>

#include "estimation/observation/observation.hpp"
#include "ingestion/audit_statistics.hpp"
#include "ingestion/velda_observations.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "parallel/until_error.hpp"

namespace nv {
namespace {

Error interrupted() { return Error::failure("audit was interrupted"); }

// Two vectors of equal length matched by index: delays[i] belongs to observations[i]. Any
// reordering or removal has to be done to both.
struct Converted {
  std::vector<Observation> observations;
  std::vector<std::optional<double>> delays;
};

// Only reads the records, which are still needed for the conversion. A delay is optional, and an
// absent one keeps its place so that the indices still line up.
template <class Record>
std::expected<std::vector<std::optional<double>>, Error> ingest_delays(const std::vector<Record>& records) {
  return parallel::try_map_until_error(
      records.size(),
      [&](std::size_t i) -> std::expected<std::optional<double>, Error> {
        return ingest_delay_seconds(records[i].creation_epoch, records[i].epoch);
      },
      interrupted);
}

// Moves each record into the builder, so the vector keeps its length but its elements must not be
// read afterwards. Each task touches only its own index, which lets the moves run in parallel.
template <class Record>
std::expected<std::vector<Observation>, Error> convert(std::vector<Record>& records,
                                                       std::expected<Observation, Error> (*build)(Record)) {
  return parallel::try_map_until_error(
      records.size(), [&](std::size_t i) -> std::expected<Observation, Error> { return build(std::move(records[i])); },
      interrupted);
}

// The delays come first because they read the epochs of records that the conversion then gives
// away.
template <class Record>
std::expected<Converted, Error> delays_and_observations(std::vector<Record>& records,
                                                        std::expected<Observation, Error> (*build)(Record)) {
  auto delays = ingest_delays(records);
  if (!delays) return std::unexpected(std::move(delays.error()));
  auto observations = convert(records, build);
  if (!observations) return std::unexpected(std::move(observations.error()));
  return Converted{std::move(*observations), std::move(*delays)};
}

// A record with a value no detection can have is left out of the audit and counted in the log,
// so that one bad row of a feed does not cost the audit of the whole fleet.
constexpr std::string_view AUDIT_CONTEXT = "audit";

template <class Record>
std::expected<std::vector<AuditSample>, Error> family_samples(std::vector<VeldaElset> elsets,
                                                              std::vector<Record> records,
                                                              std::expected<Observation, Error> (*build)(Record),
                                                              std::string_view kind) {
  // Shrinks the batch in place before anything is derived from it, so that delays and observations
  // are both numbered by the records that remain.
  leave_out_refused_records(records, AUDIT_LOG_TARGET, AUDIT_CONTEXT, kind);
  auto converted = delays_and_observations(records, build);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return collect_audit_samples(std::move(elsets), std::move(converted->observations), std::move(converted->delays));
}

}  // namespace

// The three overloads differ only in the record type, the matching builder and the family name
// used in the log.
std::expected<std::vector<AuditSample>, Error> velda_audit_samples(std::vector<VeldaElset> elsets,
                                                                   std::vector<VeldaOpticalRecord> records) {
  return family_samples(std::move(elsets), std::move(records), &Observation::from_velda_optical, "optical");
}

std::expected<std::vector<AuditSample>, Error> velda_audit_samples(std::vector<VeldaElset> elsets,
                                                                   std::vector<VeldaRadarRecord> records) {
  return family_samples(std::move(elsets), std::move(records), &Observation::from_velda_radar, "radar");
}

std::expected<std::vector<AuditSample>, Error> velda_audit_samples(std::vector<VeldaElset> elsets,
                                                                   std::vector<VeldaDoaRecord> records) {
  return family_samples(std::move(elsets), std::move(records), &Observation::from_velda_doa, "doa");
}

// Repeats the family steps by hand instead of calling family_samples, because the observations of
// all three families must exist before the common window and cache can be made. Faults are looked
// for in a fixed order, all delays ahead of all conversions and optical, radar, DOA within each.
std::expected<FleetAuditSamples, Error> collect_sensor_audit_samples(VeldaFleetAuditInput input) {
  leave_out_refused_records(input.optical, AUDIT_LOG_TARGET, AUDIT_CONTEXT, "optical");
  leave_out_refused_records(input.radar, AUDIT_LOG_TARGET, AUDIT_CONTEXT, "radar");
  leave_out_refused_records(input.doa, AUDIT_LOG_TARGET, AUDIT_CONTEXT, "doa");
  auto optical_delays = ingest_delays(input.optical);
  if (!optical_delays) return std::unexpected(std::move(optical_delays.error()));
  auto radar_delays = ingest_delays(input.radar);
  if (!radar_delays) return std::unexpected(std::move(radar_delays.error()));
  auto doa_delays = ingest_delays(input.doa);
  if (!doa_delays) return std::unexpected(std::move(doa_delays.error()));

  auto optical = convert(input.optical, &Observation::from_velda_optical);
  if (!optical) return std::unexpected(std::move(optical.error()));
  auto radar = convert(input.radar, &Observation::from_velda_radar);
  if (!radar) return std::unexpected(std::move(radar.error()));
  auto doa = convert(input.doa, &Observation::from_velda_doa);
  if (!doa) return std::unexpected(std::move(doa.error()));

  // Taken over all three families, so that one cache can serve both evaluations. This and the
  // spans must be worked out while the observation vectors are still whole, as they are moved from
  // further down.
  const AuditWindow window = audit_window({*optical, *radar, *doa});
  auto cache = build_audit_satellite_cache(std::move(input.elsets), window, audit_spans({*optical, *radar, *doa}));
  if (!cache) return std::unexpected(std::move(cache.error()));

  // Both families of one antenna id share its sensor group.
  std::vector<Observation> antenna;
  antenna.reserve(radar->size() + doa->size());
  std::vector<std::optional<double>> antenna_delays;
  antenna_delays.reserve(antenna.capacity());
  // Radar goes first and DOA second, and the delays below must follow the same order. With 3 radar
  // and 2 DOA records, the first DOA observation and its delay both land at index 3.
  for (Observation& o : *radar) antenna.push_back(std::move(o));
  for (Observation& o : *doa) antenna.push_back(std::move(o));
  antenna_delays.insert(antenna_delays.end(), radar_delays->begin(), radar_delays->end());
  antenna_delays.insert(antenna_delays.end(), doa_delays->begin(), doa_delays->end());

  // One result slot for each branch, so the two tasks never write to the same place and need no
  // lock. The cache is the only object they share.
  std::expected<std::vector<AuditSample>, Error> branches[2] = {std::vector<AuditSample>{}, std::vector<AuditSample>{}};
  parallel::for_each(2, [&](std::size_t b) {
    if (b == 0)
      branches[0] = evaluate_audit_samples(*cache, std::move(*optical), std::move(*optical_delays));
    else
      branches[1] = evaluate_audit_samples(*cache, std::move(antenna), std::move(antenna_delays));
  });
  // Looked at in a fixed order after both have ended, so when both branches fail it is the optical
  // error that is returned.
  if (!branches[0]) return std::unexpected(std::move(branches[0].error()));
  if (!branches[1]) return std::unexpected(std::move(branches[1].error()));
  return FleetAuditSamples{std::move(*branches[0]), std::move(*branches[1])};
}

}  // namespace nv
