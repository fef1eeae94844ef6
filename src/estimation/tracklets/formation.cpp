#include "estimation/tracklets/formation.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "estimation/tracklets/segmentation.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "parallel/stoppable_sort.hpp"

namespace nv {

namespace {

// Batches up to this size are de-duplicated by a pairwise scan instead of a hash map.
constexpr std::size_t PAIRWISE_GROUPING_LIMIT = 32;

Error interrupted() { return Error::failure("interrupted"); }

bool same_state(const CartesianState& a, const CartesianState& b) {
  return a.epoch == b.epoch && a.position == b.position && a.velocity == b.velocity &&
         a.acceleration == b.acceleration && a.reference_frame == b.reference_frame;
}

bool same_elements(const TopocentricElements& a, const TopocentricElements& b) {
  return a.range == b.range && a.range_rate == b.range_rate && a.right_ascension == b.right_ascension &&
         a.declination == b.declination && a.right_ascension_rate == b.right_ascension_rate &&
         a.declination_rate == b.declination_rate;
}

bool same_signal(const std::optional<SignalMeasurement>& a, const std::optional<SignalMeasurement>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return same_state(a->second_origin_state, b->second_origin_state) && a->tdoa == b->tdoa && a->fdoa == b->fdoa &&
         a->transmission_frequency == b->transmission_frequency;
}

// The partition key: sensor id and attribution.
bool same_key(const Observation& a, const Observation& b) {
  return a.sensor.id == b.sensor.id && a.observed_satellite_id == b.observed_satellite_id;
}

// Absent before present, then byte-wise.
int compare_attribution(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  return a->compare(*b);
}

// An observation in formation order, by reference: the records are large, so sorting and
// bucketing work on references and each record is copied or moved once, into its final place.
// `owned` is the same record when formation owns it (an observation of a dissolved prior, or
// one the segmenter left over) and may move it; the caller's observations are copied.
struct Keyed {
  const Observation* observation;
  Observation* owned;
  MeasurementAxis axis;
};

// Formation order: sensor, attribution, axis, epoch as stored, id, then the full rendering
// (which only separates copies of one conflicting delivery).
bool formation_less(const Observation& a, MeasurementAxis axis_a, const Observation& b, MeasurementAxis axis_b) {
  if (int c = a.sensor.id.compare(b.sensor.id); c != 0) return c < 0;
  if (int c = compare_attribution(a.observed_satellite_id, b.observed_satellite_id); c != 0) return c < 0;
  if (axis_a != axis_b) return axis_a < axis_b;
  if (a.epoch() != b.epoch()) return a.epoch() < b.epoch();
  if (int c = a.id.compare(b.id); c != 0) return c < 0;
  return a.debug_string() < b.debug_string();
}

// False when a stop was requested (the order is then unspecified). The sort compares compact
// copies of the leading fields of formation order (each sensor id and attribution by its rank
// among the distinct ones): a crowded field's records lie far apart in memory, and comparing
// them in place cost every one of the N log N comparisons several scattered reads.
bool sort_formation_order(std::vector<Keyed>& items) {
  struct Key {
    std::uint32_t sensor = 0, attribution = 0;  // attribution 0: none
    MeasurementAxis axis;
    ModifiedJulianDate epoch;
    std::string_view id;
    std::size_t item = 0;
  };
  std::map<std::string_view, std::uint32_t> sensors, attributions;
  for (const Keyed& k : items) {
    sensors.emplace(k.observation->sensor.id, 0);
    if (k.observation->observed_satellite_id) attributions.emplace(*k.observation->observed_satellite_id, 0);
  }
  std::uint32_t rank = 0;
  for (auto& [id, r] : sensors) r = rank++;
  rank = 1;
  for (auto& [id, r] : attributions) r = rank++;
  std::vector<Key> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Observation& o = *items[i].observation;
    keys[i] = Key{sensors.at(o.sensor.id),
                  o.observed_satellite_id ? attributions.at(*o.observed_satellite_id) : 0,
                  items[i].axis,
                  o.epoch(),
                  o.id,
                  i};
  }
  const bool sorted = parallel::stable_sort_until_stopped(keys, [&](const Key& a, const Key& b) {
    if (a.sensor != b.sensor) return a.sensor < b.sensor;
    if (a.attribution != b.attribution) return a.attribution < b.attribution;
    if (a.axis != b.axis) return a.axis < b.axis;
    if (a.epoch != b.epoch) return a.epoch < b.epoch;
    if (int c = a.id.compare(b.id); c != 0) return c < 0;
    return formation_less(*items[a.item].observation, a.axis, *items[b.item].observation, b.axis);
  });
  if (!sorted) return false;
  std::vector<Keyed> ordered;
  ordered.reserve(items.size());
  for (const Key& key : keys) ordered.push_back(items[key.item]);
  items.swap(ordered);
  return true;
}

// The observations of `items`, in their order (nothing when a stop is requested). The copy
// checks for a stop every few thousand records: a dense field copies hundreds of thousands.
std::optional<std::vector<Observation>> observations_in_order(const std::vector<Keyed>& items) {
  std::vector<Observation> out;
  out.reserve(items.size());
  for (const Keyed& k : items) {
    if (parallel::stop_requested_at(out.size())) return std::nullopt;
    out.push_back(k.owned != nullptr ? std::move(*k.owned) : *k.observation);
  }
  return out;
}

struct DissolvedPrior {
  std::string id;
  std::vector<std::string> member_ids;
  std::optional<ModifiedJulianDate> start;
};

struct PartitionKey {
  std::string_view sensor;
  std::optional<std::string_view> attribution;
  friend bool operator==(const PartitionKey&, const PartitionKey&) = default;
};
struct PartitionKeyHash {
  std::size_t operator()(const PartitionKey& k) const {
    std::size_t h = std::hash<std::string_view>()(k.sensor);
    if (k.attribution) h ^= std::hash<std::string_view>()(*k.attribution) * 31 + 0x9e3779b97f4a7c15ULL;
    return h;
  }
};

PartitionKey key_of(const Observation& o) {
  return {o.sensor.id,
          o.observed_satellite_id ? std::optional<std::string_view>(*o.observed_satellite_id) : std::nullopt};
}
PartitionKey key_of(const Tracklet& t) {
  return {t.sensor_id, t.satellite_id ? std::optional<std::string_view>(*t.satellite_id) : std::nullopt};
}

// Whether a prior still stands as formation would build it now: unchanged, large and short
// enough, of one attribution, every observation of one supported axis, and segmenting into
// exactly itself. A prior built by hand that segmentation cannot even read is stale too.
bool passes_stale_test(const Tracklet& prior, bool evicted, const TrackletFormationConfig& config,
                       std::size_t minimum) {
  const auto& obs = prior.observations;
  if (evicted || obs.size() < minimum) return false;
  auto span = subtraction_seconds(obs.back().epoch(), obs.front().epoch());
  if (!span || !(*span <= config.max_track_duration().in_seconds())) return false;
  const MeasurementAxis axis = measurement_axis(obs.front());
  for (const Observation& o : obs) {
    if (o.observed_satellite_id != prior.satellite_id) return false;
    if (axis == MeasurementAxis::None || measurement_axis(o) != axis) return false;
  }
  auto segmented = segment_tracklet_bucket(obs, 0, obs.size(), config, minimum);
  if (!segmented || !segmented->orphans.empty() || segmented->tracklets.size() != 1) return false;
  const Segment& group = segmented->tracklets[0];
  if (group.size() != obs.size()) return false;
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (group[i] != i) return false;
  }
  return true;
}

}  // namespace

MeasurementAxis measurement_axis(const Observation& o) {
  const auto& e = o.topocentric_state.elements();
  const bool ra = e.right_ascension.has_value(), dec = e.declination.has_value();
  if (ra && dec) {
    // Angles that are no direction (not finite, a declination past a pole) would steer every
    // strategy's prediction, or sit unnoticed inside a tracklet whose fit they spoil.
    if (!has_usable_angles(o)) return MeasurementAxis::None;
    if (!o.signal_measurement || e.range) return MeasurementAxis::Angles;
    return MeasurementAxis::None;
  }
  if (ra || dec || o.signal_measurement) return MeasurementAxis::None;
  if (e.range) return MeasurementAxis::Range;
  if (e.range_rate) return MeasurementAxis::RangeRate;
  return MeasurementAxis::None;
}

bool is_same_delivery(const Observation& a, const Observation& b) {
  const TopocentricState& sa = a.topocentric_state;
  const TopocentricState& sb = b.topocentric_state;
  return a.sensor == b.sensor && sa.epoch() == sb.epoch() && same_elements(sa.elements(), sb.elements()) &&
         sa.reference_frame() == sb.reference_frame() && same_state(sa.origin_state(), sb.origin_state()) &&
         same_signal(a.signal_measurement, b.signal_measurement) &&
         a.observed_satellite_id == b.observed_satellite_id && a.expected_satellite_id == b.expected_satellite_id &&
         a.visual_magnitude == b.visual_magnitude && a.radar_cross_section == b.radar_cross_section;
}

DeliveryGrouping group_observations_by_first_seen_id(std::span<const Observation> observations) {
  // Deliveries of each id as a chain through `next` from its first delivery, so that the usual
  // field of unique ids costs no allocation per id; ids then go in order of first appearance.
  constexpr std::size_t END = static_cast<std::size_t>(-1);
  const std::size_t n = observations.size();
  std::vector<std::size_t> next(n, END);
  std::vector<char> first_of_id(n, 0);
  if (n <= PAIRWISE_GROUPING_LIMIT) {
    std::vector<std::size_t> last;  // last delivery of each id so far, by first appearance
    for (std::size_t i = 0; i < n; ++i) {
      auto it = std::find_if(last.begin(), last.end(),
                             [&](std::size_t l) { return observations[l].id == observations[i].id; });
      if (it == last.end()) {
        first_of_id[i] = 1;
        last.push_back(i);
      } else {
        next[*it] = i;
        *it = i;
      }
    }
  } else {
    std::unordered_map<std::string_view, std::size_t> last_of;
    last_of.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (parallel::stop_requested_at(i)) return {};
      auto [it, inserted] = last_of.try_emplace(observations[i].id, i);
      if (inserted) {
        first_of_id[i] = 1;
      } else {
        next[it->second] = i;
        it->second = i;
      }
    }
  }
  DeliveryGrouping out;
  for (std::size_t head = 0; head < n; ++head) {
    if (parallel::stop_requested_at(head)) return {};
    if (!first_of_id[head]) continue;
    const Observation& first = observations[head];
    bool same = true;
    for (std::size_t k = next[head]; k != END && same; k = next[k]) same = is_same_delivery(first, observations[k]);
    if (same) {
      out.accepted.push_back(&first);
    } else {
      for (std::size_t k = head; k != END; k = next[k]) out.conflicting.push_back(&observations[k]);
    }
  }
  return out;
}

namespace {

// `given` is the caller's list when formation owns it (`observations` views it): its records
// may then be moved, and it is freed once they are.
std::expected<TrackletFormationReport, Error> form_tracklets_from(std::span<const Observation> observations,
                                                                  std::vector<Observation>* given,
                                                                  std::vector<Tracklet> priors,
                                                                  const TrackletFormationConfig& config) {
  const TimeSpan reach = config.max_reach();
  const double reach_seconds = reach.in_seconds();
  const std::size_t minimum = config.minimum_count();

  DeliveryGrouping grouping = group_observations_by_first_seen_id(observations);
  if (parallel::stop_requested()) return std::unexpected(interrupted());
  std::vector<const Observation*> supported, unsupported;
  for (const Observation* o : grouping.accepted) {
    (measurement_axis(*o) == MeasurementAxis::None ? unsupported : supported).push_back(o);
  }

  std::vector<Keyed> pool;
  std::vector<Tracklet> carried;
  std::vector<DissolvedPrior> dissolved_records;
  // Observations of dissolved priors that no axis can segment (possible only in priors built
  // by hand): orphans like new unsupported observations. Dissolved priors stay in `priors`,
  // which holds their observations until the report is built.
  std::vector<Observation*> unsupported_prior_observations;

  if (!priors.empty()) {
    std::unordered_set<std::string_view> new_ids;
    new_ids.reserve(observations.size());
    for (const Observation& o : observations) new_ids.insert(o.id);
    std::unordered_map<PartitionKey, std::vector<ModifiedJulianDate>, PartitionKeyHash> new_epochs;
    for (const Observation* o : supported) new_epochs[key_of(*o)].push_back(o->epoch());
    for (auto& [key, epochs] : new_epochs) std::sort(epochs.begin(), epochs.end());

    std::vector<char> evicted(priors.size(), 0), dissolved(priors.size(), 0);
    for (std::size_t p = 0; p < priors.size(); ++p) {
      auto& obs = priors[p].observations;
      const std::size_t before = obs.size();
      std::erase_if(obs, [&](const Observation& o) { return new_ids.contains(o.id); });
      evicted[p] = obs.size() != before;
    }

    std::unordered_map<PartitionKey, std::vector<std::size_t>, PartitionKeyHash> by_key;
    std::vector<PartitionKey> key_order;
    for (std::size_t p = 0; p < priors.size(); ++p) {
      if (priors[p].observations.empty()) {
        dissolved[p] = 1;
        continue;
      }
      auto [it, inserted] = by_key.try_emplace(key_of(priors[p]));
      if (inserted) key_order.push_back(it->first);
      it->second.push_back(p);
    }
    for (const PartitionKey& key : key_order) {
      if (parallel::stop_requested()) return std::unexpected(interrupted());
      auto& members = by_key.at(key);
      std::sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
        const ModifiedJulianDate& sa = priors[a].observations.front().epoch();
        const ModifiedJulianDate& sb = priors[b].observations.front().epoch();
        if (sa != sb) return sa < sb;
        return priors[a].id < priors[b].id;
      });
      const auto epochs_it = new_epochs.find(key);
      for (std::size_t position = 0; position < members.size(); ++position) {
        const std::size_t p = members[position];
        const Tracklet& prior = priors[p];
        const ModifiedJulianDate& start = prior.observations.front().epoch();
        const ModifiedJulianDate& end = prior.observations.back().epoch();
        if (!passes_stale_test(prior, evicted[p], config, minimum)) dissolved[p] = 1;
        if (epochs_it != new_epochs.end()) {
          const auto& epochs = epochs_it->second;
          const ModifiedJulianDate low = start.sub_span(reach);
          const ModifiedJulianDate high = end.add_span(reach);
          auto first = std::lower_bound(epochs.begin(), epochs.end(), low);
          if (first != epochs.end() && *first <= high) dissolved[p] = 1;
        }
        if (position + 1 < members.size()) {
          const std::size_t q = members[position + 1];
          auto gap = subtraction_seconds(priors[q].observations.front().epoch(), end);
          if (!gap) return std::unexpected(std::move(gap.error()));
          if (*gap <= reach_seconds) dissolved[p] = dissolved[q] = 1;
        }
      }
    }

    for (std::size_t p = 0; p < priors.size(); ++p) {
      Tracklet& prior = priors[p];
      if (!dissolved[p]) {
        carried.push_back(std::move(prior));
        continue;
      }
      DissolvedPrior record{prior.id, {}, std::nullopt};
      if (!prior.observations.empty()) record.start = prior.observations.front().epoch();
      for (Observation& o : prior.observations) {
        record.member_ids.push_back(o.id);
        const MeasurementAxis axis = measurement_axis(o);
        if (axis == MeasurementAxis::None) {
          unsupported_prior_observations.push_back(&o);
        } else {
          pool.push_back({&o, &o, axis});
        }
      }
      dissolved_records.push_back(std::move(record));
    }
  }

  // Records of a list formation owns that become orphans without segmentation, kept apart so the
  // list can be freed; the reserve keeps pointers into it valid.
  std::vector<Observation> set_aside;
  if (given != nullptr) {
    set_aside.reserve(unsupported.size() + grouping.conflicting.size());
    for (auto* list : {&unsupported, &grouping.conflicting}) {
      for (const Observation*& o : *list) {
        set_aside.push_back(std::move(*const_cast<Observation*>(o)));
        o = &set_aside.back();
      }
    }
  }
  pool.reserve(pool.size() + supported.size());
  for (const Observation* o : supported) {
    // Each id's accepted record is one of its own (never among the conflicting), so it is moved once.
    pool.push_back({o, given != nullptr ? const_cast<Observation*>(o) : nullptr, measurement_axis(*o)});
  }
  if (!sort_formation_order(pool)) return std::unexpected(interrupted());

  // Buckets: runs of one key and axis without a gap wider than the reach.
  std::vector<std::pair<std::size_t, std::size_t>> buckets;
  if (!pool.empty()) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < pool.size(); ++i) {
      if (parallel::stop_requested_at(i)) return std::unexpected(interrupted());
      auto gap = subtraction_seconds(pool[i].observation->epoch(), pool[i - 1].observation->epoch());
      if (!gap) return std::unexpected(std::move(gap.error()));
      if (!same_key(*pool[i].observation, *pool[i - 1].observation) || pool[i].axis != pool[i - 1].axis ||
          *gap > reach_seconds) {
        buckets.emplace_back(start, i);
        start = i;
      }
    }
    buckets.emplace_back(start, pool.size());
  }

  // The segmenter reads observations; the pool holds them with their axes.
  auto in_order = observations_in_order(pool);
  if (!in_order) return std::unexpected(interrupted());
  std::vector<Observation> pool_observations = std::move(*in_order);
  pool.clear();
  pool.shrink_to_fit();
  // What was left of the caller's records has been moved out or set aside.
  if (given != nullptr) {
    observations = {};
    grouping.accepted = {};
    supported = {};
    std::vector<Observation>().swap(*given);
  }

  std::vector<std::expected<BucketSegmentation, Error>> results;
  const auto segment = [&](std::size_t b) -> std::expected<BucketSegmentation, Error> {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    return segment_tracklet_bucket(pool_observations, buckets[b].first, buckets[b].second, config, minimum);
  };
  if (buckets.size() <= 1 || pool_observations.size() < PARALLEL_SEGMENTATION_MINIMUM) {
    results.reserve(buckets.size());
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      results.push_back(segment(b));
      if (!results.back()) return std::unexpected(std::move(results.back().error()));
    }
  } else {
    // Longest buckets first, so one long bucket does not start last and finish alone.
    std::vector<std::size_t> order(buckets.size());
    for (std::size_t b = 0; b < order.size(); ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return buckets[a].second - buckets[a].first > buckets[b].second - buckets[b].first;
    });
    auto unordered = parallel::map(order.size(), [&](std::size_t i) { return std::pair{order[i], segment(order[i])}; });
    std::vector<std::optional<std::expected<BucketSegmentation, Error>>> slots(buckets.size());
    for (auto& [b, result] : unordered) slots[b].emplace(std::move(result));
    results.reserve(buckets.size());
    for (auto& slot : slots) {
      if (!*slot) return std::unexpected(std::move(slot->error()));
      results.push_back(std::move(*slot));
    }
  }

  std::vector<char> taken(pool_observations.size(), 0);
  std::vector<std::pair<std::size_t, TrackletOrphanReason>> segmentation_orphans;
  std::vector<Tracklet> formed;
  for (auto& result : results) {
    for (const auto& orphan : result->orphans) segmentation_orphans.push_back(orphan);
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    for (const Segment& group : result->tracklets) {
      if ((formed.size() & 1023) == 1023 && parallel::stop_requested()) return std::unexpected(interrupted());
      std::vector<Observation> members;
      members.reserve(group.size());
      for (std::size_t i : group) {
        if (taken[i]) continue;
        taken[i] = 1;
        members.push_back(std::move(pool_observations[i]));
      }
      if (members.empty()) continue;
      std::string sensor_id = members.front().sensor.id;
      const TrackletModality modality = Tracklet::modality_of(members.front());
      formed.push_back(Tracklet::create(std::move(sensor_id), std::move(members), modality));
    }
  }

  TrackletFormationReport report;
  if (!dissolved_records.empty()) {
    std::unordered_map<std::string_view, std::string_view> owner;
    std::unordered_map<std::string_view, std::optional<ModifiedJulianDate>> start_of;
    for (const DissolvedPrior& record : dissolved_records) {
      for (const std::string& id : record.member_ids) owner[id] = record.id;
      start_of[record.id] = record.start;
    }
    struct Candidate {
      std::size_t count;
      std::size_t tracklet;
      std::string_view prior;
    };
    std::vector<Candidate> candidates;
    for (std::size_t t = 0; t < formed.size(); ++t) {
      std::vector<std::pair<std::string_view, std::size_t>> counts;
      for (const Observation& o : formed[t].observations) {
        auto it = owner.find(o.id);
        if (it == owner.end()) continue;
        auto c = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == it->second; });
        if (c == counts.end()) {
          counts.emplace_back(it->second, 1);
        } else {
          ++c->second;
        }
      }
      for (const auto& [prior, count] : counts) candidates.push_back({count, t, prior});
    }
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
      if (a.count != b.count) return a.count > b.count;
      const auto& sa = start_of.at(a.prior);
      const auto& sb = start_of.at(b.prior);
      if (sa != sb) return !sa || (sb && *sa < *sb);
      if (a.prior != b.prior) return a.prior < b.prior;
      return a.tracklet < b.tracklet;
    });
    std::unordered_set<std::string_view> given;
    std::vector<char> received(formed.size(), 0);
    std::vector<std::pair<std::size_t, std::string>> renames;
    for (const Candidate& c : candidates) {
      if (given.contains(c.prior) || received[c.tracklet]) continue;
      given.insert(c.prior);
      received[c.tracklet] = 1;
      renames.emplace_back(c.tracklet, std::string(c.prior));
    }
    for (const DissolvedPrior& record : dissolved_records) {
      if (!given.contains(record.id)) report.superseded_ids.push_back(record.id);
    }
    // The views above point into the records, so the renames are applied last.
    for (auto& [t, id] : renames) formed[t].id = std::move(id);
    std::sort(report.superseded_ids.begin(), report.superseded_ids.end());
    report.superseded_ids.erase(std::unique(report.superseded_ids.begin(), report.superseded_ids.end()),
                                report.superseded_ids.end());
  }

  if (parallel::stop_requested()) return std::unexpected(interrupted());
  report.tracklets = std::move(carried);
  for (Tracklet& t : formed) report.tracklets.push_back(std::move(t));
  // A crowded sky forms a hundred thousand tracklets: their sort looks at the flag as it goes.
  const bool sorted = parallel::stable_sort_until_stopped(report.tracklets, [](const Tracklet& a, const Tracklet& b) {
    const ModifiedJulianDate& sa = a.observations.front().epoch();
    const ModifiedJulianDate& sb = b.observations.front().epoch();
    if (sa != sb) return sa < sb;
    if (int c = a.sensor_id.compare(b.sensor_id); c != 0) return c < 0;
    return a.id < b.id;
  });
  if (!sorted) return std::unexpected(interrupted());

  std::vector<Keyed> orphans;
  const auto add_orphan = [&](const Observation* o, Observation* owned, TrackletOrphanReason reason) {
    report.orphan_reasons.insert_or_assign(o->id, reason);
    orphans.push_back({o, owned, measurement_axis(*o)});
  };
  std::size_t recorded = 0;
  for (const auto& [i, reason] : segmentation_orphans) {
    if (parallel::stop_requested_at(recorded++)) return std::unexpected(interrupted());
    if (taken[i]) continue;
    taken[i] = 1;
    add_orphan(&pool_observations[i], &pool_observations[i], reason);
  }
  for (const Observation* o : unsupported) add_orphan(o, nullptr, TrackletOrphanReason::UnsupportedMeasurement);
  for (Observation* o : unsupported_prior_observations) add_orphan(o, o, TrackletOrphanReason::UnsupportedMeasurement);
  for (const Observation* o : grouping.conflicting) add_orphan(o, nullptr, TrackletOrphanReason::ConflictingDelivery);
  if (!sort_formation_order(orphans)) return std::unexpected(interrupted());
  auto orphans_in_order = observations_in_order(orphans);
  if (!orphans_in_order) return std::unexpected(interrupted());
  report.orphans = std::move(*orphans_in_order);
  return report;
}

}  // namespace

std::expected<TrackletFormationReport, Error> form_tracklets(std::span<const Observation> observations,
                                                             std::vector<Tracklet> priors,
                                                             const TrackletFormationConfig& config) {
  return form_tracklets_from(observations, nullptr, std::move(priors), config);
}

std::expected<TrackletFormationReport, Error> form_tracklets(std::vector<Observation>&& observations,
                                                             std::vector<Tracklet> priors,
                                                             const TrackletFormationConfig& config) {
  // The list is taken over: it ends empty whatever the outcome.
  std::vector<Observation> given = std::move(observations);
  return form_tracklets_from(given, &given, std::move(priors), config);
}

}  // namespace nv
