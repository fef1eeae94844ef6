// Collection association against a prepared states table, native only in the shipped module (the
// batch association's path): the report from a table and from a constellation holding the same
// states, for plain vectors, so the Python tests can compare them. In a test process of its own,
// since grading reads the process-wide thresholds once.
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "bodies/constellation/constellation.hpp"
#include "estimation/association/observation_collection.hpp"

namespace nv::py {
namespace {

using Vector6 = std::array<double, 6>;

// Observations, site and members share this one instant, so their states and directions refer to
// the same time.
const ModifiedJulianDate EPOCH(60000, 0, TimeSystem::UTC);

// The array has six values even when the velocity is dropped; in that case the last three are not
// read.
CartesianState state_of(const Vector6& x, bool with_velocity) {
  return {EPOCH,
          {x[0], x[1], x[2]},
          with_velocity ? std::optional<CartesianVector>(CartesianVector{x[3], x[4], x[5]}) : std::nullopt,
          std::nullopt,
          ReferenceFrame::TEME};
}

// "observation>satellite:confidence" per accepted pair, then "orphan id" and "moving id" lines.
std::vector<std::string> summary(const CollectionAssociationReport& r) {
  // Lines keep the order of the report and are not sorted, so two reports with the same pairs in a
  // different order give different lists.
  std::vector<std::string> out;
  for (const auto& a : r.associations)
    out.push_back(a.observation_id + ">" + a.satellite_id + ":" + std::string(enum_text(a.confidence)));
  for (const auto& o : r.orphan_observations) out.push_back("orphan " + o.id);
  for (const auto& s : r.moving_satellite_ids) out.push_back("moving " + s);
  return out;
}

}  // namespace

bool fill_association(PyObject* m) {
  static PyMethodDef* reports = function(
      "collection_reports_from_states",
      {"site", "observation_ids", "angles", "member_ids", "member_states", "member_velocities"},
      [](Vector6 site, std::vector<std::string> observation_ids, std::vector<std::array<double, 2>> angles,
         std::vector<std::string> member_ids, std::vector<Vector6> member_states, std::vector<bool> member_velocities)
          -> std::expected<std::tuple<std::vector<std::string>, std::vector<std::string>>, Error> {
        std::vector<Observation> observations;
        // Pairing stops at the shorter list: three ids with two pairs of angles give two
        // observations.
        for (std::size_t i = 0; i < observation_ids.size() && i < angles.size(); ++i) {
          // Just the two angles are set, which makes this an optical observation without range or
          // rates.
          TopocentricElements e;
          e.right_ascension = angles[i][0];
          e.declination = angles[i][1];
          auto o =
              Observation::create(Sensor{}, TopocentricState(e, state_of(site, true), EPOCH, ReferenceFrame::TEME));
          // With light time off, a direction is compared with where the member is at the epoch
          // itself, not where it was when the light left.
          o.light_time_correction = false;
          o.id = observation_ids[i];
          observations.push_back(std::move(o));
        }
        // The observations are moved into the collection, so the local vector must not be used
        // after this line.
        auto collection = ObservationCollection::create(std::move(observations));
        if (!collection) return std::unexpected(collection.error());
        AssociationStates table;
        Constellation constellation;
        // A member needs an id, a state and a velocity flag; entries beyond the shortest of the
        // three lists are dropped.
        for (std::size_t k = 0; k < member_ids.size() && k < member_states.size() && k < member_velocities.size();
             ++k) {
          // The same state goes into the table and into the constellation under the same id. A
          // difference between the two reports then comes from the path taken and not from the
          // input.
          const CartesianState s = state_of(member_states[k], member_velocities[k]);
          table.emplace_back(member_ids[k], s);
          constellation.add_satellite(member_ids[k], Satellite{}.with_cartesian_state(s));
        }
        // Both calls run on the same collection, the table first. If either fails its error is
        // returned alone, so a result holds two complete reports.
        auto from_states = collection->associate_with_states(table);
        if (!from_states) return std::unexpected(from_states.error());
        auto from_members = collection->associate_with_constellation(constellation);
        if (!from_members) return std::unexpected(from_members.error());
        return std::tuple{summary(*from_states), summary(*from_members)};
      },
      "(report from the states table, report from a constellation of the same states) of one collection of "
      "optical observations (ids, right ascension and declination [rad]) seen from a TEME site state at MJD "
      "60000 UTC, each as text lines.");
  return add_function(m, reports);
}

}  // namespace nv::py
