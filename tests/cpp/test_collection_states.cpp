// Collection association against a prepared states table: the same report as against a
// constellation holding those states, candidates in table order, and the entries that give no
// candidate (outside the cone, without velocity).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "estimation/association/observation_collection.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::Observation;

const nv::ModifiedJulianDate EPOCH(60000, 0, nv::TimeSystem::UTC);
const Eigen::Vector3d SITE(-2100.0, 4900.0, 3600.0);

struct Frame {
  std::vector<Observation> observations;
  Eigen::Vector3d base, side;
};

CartesianState state_at(const Eigen::Vector3d& p, bool with_velocity = true) {
  return CartesianState{EPOCH, CartesianVector::from_eigen(p),
                        with_velocity ? std::optional<CartesianVector>(CartesianVector{0.0, 7.0, 1.0}) : std::nullopt,
                        std::nullopt, nv::ReferenceFrame::TEME};
}

// Observations pointing at SITE + 7000 km along the boresight, shifted sideways by `offsets`.
Frame frame(const std::vector<double>& offsets) {
  Frame f;
  f.base = Eigen::Vector3d(std::cos(0.1) * std::cos(0.2), std::cos(0.1) * std::sin(0.2), std::sin(0.1));
  f.side = f.base.cross(Eigen::Vector3d::UnitZ()).normalized();
  const CartesianState origin{EPOCH, CartesianVector::from_eigen(SITE), CartesianVector{-0.36, -0.15, 0.0},
                              std::nullopt, nv::ReferenceFrame::TEME};
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const Eigen::Vector3d u = (7000.0 * f.base + offsets[i] * f.side).normalized();
    nv::TopocentricElements e;
    e.right_ascension = std::atan2(u.y(), u.x());
    e.declination = std::asin(u.z());
    auto o = Observation::create(nv::Sensor{}, nv::TopocentricState(e, origin, EPOCH, nv::ReferenceFrame::TEME));
    o.light_time_correction = false;
    o.id = "o" + std::to_string(i);
    f.observations.push_back(std::move(o));
  }
  return f;
}

std::vector<std::string> summary(const nv::CollectionAssociationReport& r) {
  std::vector<std::string> out;
  for (const auto& a : r.associations)
    out.push_back(a.observation_id + ">" + a.satellite_id + ":" + std::to_string(nv::enum_code(a.confidence)));
  for (const auto& o : r.orphan_observations) out.push_back("orphan " + o.id);
  for (const auto& s : r.moving_satellite_ids) out.push_back("moving " + s);
  return out;
}

}  // namespace

TEST(CollectionStatesAssociation, SameReportAsTheConstellationHoldingTheStates) {
  // Targets 0, 60 and 400 km apart sideways; members on them at High, Medium and Low offsets,
  // some shared between neighbouring observations, and one far outside the cone.
  Frame f = frame({0.0, 60.0, 400.0, 2500.0});
  auto c = nv::ObservationCollection::create(f.observations);
  ASSERT_TRUE(c);
  const std::vector<std::pair<std::string, double>> members{{"a", 1.0},   {"b", 25.0},  {"c", 63.0},
                                                            {"d", 140.0}, {"e", 430.0}, {"f", 1800.0}};
  nv::AssociationStates states;
  nv::Constellation constellation;
  for (const auto& [id, offset] : members) {
    const CartesianState s = state_at(SITE + 7000.0 * f.base + offset * f.side);
    states.emplace_back(id, s);
    constellation.add_satellite(id, nv::Satellite{}.with_cartesian_state(s));
  }
  states.emplace_back("behind", state_at(SITE - 7000.0 * f.base));
  auto from_states = c->associate_with_states(states);
  auto from_constellation = c->associate_with_constellation(constellation);
  ASSERT_TRUE(from_states && from_constellation);
  const std::vector<std::string> expected{"o0>a:0", "o1>c:0", "o2>e:1", "orphan o3", "moving e"};
  EXPECT_EQ(summary(*from_states), expected);
  EXPECT_EQ(summary(*from_constellation), expected);
  // The table order does not matter without equal scores.
  std::reverse(states.begin(), states.end());
  EXPECT_EQ(summary(*c->associate_with_states(states)), expected);
}

TEST(CollectionStatesAssociation, TableOrderBreaksTiesAndUnusableEntriesGiveNoCandidate) {
  Frame f = frame({0.0});
  auto c = nv::ObservationCollection::create(f.observations);
  ASSERT_TRUE(c);
  const Eigen::Vector3d on_target = SITE + 7000.0 * f.base;
  // Equal scores: the first entry in table order wins, whatever its id.
  nv::AssociationStates twins{{"z", state_at(on_target)}, {"a", state_at(on_target)}};
  EXPECT_EQ(summary(*c->associate_with_states(twins)), std::vector<std::string>{"o0>z:0"});
  // A state without velocity cannot give a residual; an empty table orphans every observation.
  nv::AssociationStates still{{"s", state_at(on_target, false)}};
  EXPECT_EQ(summary(*c->associate_with_states(still)), std::vector<std::string>{"orphan o0"});
  EXPECT_EQ(summary(*c->associate_with_states({})), std::vector<std::string>{"orphan o0"});
}
