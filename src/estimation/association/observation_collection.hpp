// Observations made by one sensor at one instant from one place (one optical frame, say), with
// the frame's boresight and angular extent derived from the members' lines of sight.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "estimation/association/association.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

// Candidate satellites prepared by the caller: id and TEME state at the collection epoch, in the
// order candidates are considered (ties in score keep it). A state without velocity gives no
// candidate, since no residual can be formed against it.
using AssociationStates = std::vector<std::pair<std::string, CartesianState>>;

struct ObservationCollection {
  std::string id;  // version-4 UUID, for log records
  std::vector<Observation> observations;
  ModifiedJulianDate epoch;
  CartesianVector sensor_position;   // km, the first member's observer position as stored
  CartesianVector sensor_direction;  // unit mean line of sight, else (1, 0, 0)
  double field_of_view = 0.0;        // rad, twice the largest angle to the boresight

  // Refuses an empty list, and members whose epoch, sensor id or observer position differ from
  // the first member's (exact values, no conversion).
  static std::expected<ObservationCollection, Error> create(std::vector<Observation> observations);

  // True when the satellite's TEME position at the epoch lies within max(half the field of view
  // plus 1e-3 rad, 1°) of the boresight; a satellite that does not propagate is not visible.
  bool sees_satellite(const Satellite& satellite) const;
  bool in_cone(const CartesianVector& position) const;
  // The cone's half-angle [rad]: max(half the field of view plus 1e-3 rad, 1 degree), the degree
  // also when the field of view is not a number. Every association path gates on this one cone.
  double acceptance_half_angle() const;

  // The best (smallest-score, earliest on ties) association with one satellite in the cone.
  std::expected<std::optional<ObservationAssociation>, Error> associate_with_satellite(
      const Satellite& satellite) const;
  // The one-to-one report against every member in the cone; observed-satellite candidates first.
  std::expected<CollectionAssociationReport, Error> associate_with_constellation(
      const Constellation& constellation) const;
  // The one-to-one report against a prepared states table (the batch association's path): the
  // entries in the cone, in table order, with no observed-satellite-first step.
  std::expected<CollectionAssociationReport, Error> associate_with_states(const AssociationStates& states) const;
};

// Groups by (epoch days, nanoseconds, time system, sensor id), in ascending key order, members in
// input order; a group that does not form a collection is dropped.
std::vector<ObservationCollection> group_observations_into_collections(std::vector<Observation> observations);

}  // namespace nv
