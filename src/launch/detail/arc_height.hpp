// The lowest point of a flown TEME arc: its height above the WGS-84 ellipsoid (along the
// geocentric radius, elements/surface_height.hpp, in the Earth-fixed frame the pads are placed in)
// at the knots and between them, read through the same interpolation the arc answers lookups
// with. A scenario hands its arcs to callers as these knots, so a dip between two of them is as
// much a part of the flight as a knot in the ground.
#pragma once

#include <optional>
#include <span>

#include <Eigen/Core>

#include "elements/cartesian_state.hpp"
#include "launch/insertion_error.hpp"

namespace nv::detail {

struct ArcLowestPoint {
  double height_km = 0.0;
  ModifiedJulianDate epoch;
};

// The arc's lowest point when it lies below `floor_km` by more than the reading's own noise (a
// millimetre); nothing when the whole arc stays above that (an empty arc does). A NaN position is
// below every floor.
std::optional<ArcLowestPoint> lowest_point_below(std::span<const CartesianState> arc, double floor_km);

// The floor an arc flown from `start` is held to [km]: the ellipsoid, or the start itself where
// it lies below the ellipsoid (a pad where the geoid dips under it) and the flight may not go
// deeper than where it began.
double arc_floor_from(const CartesianState& start);

// Whether two-body transfers from one departure clear the floor its flown arc will be held to
// (`arc_floor_from` the departure, read as `lowest_point_below` reads it, to the same millimetre):
// a search that picks among transfers picks only those the truth can fly.
class TransferClearance {
 public:
  explicit TransferClearance(const CartesianState& departure);
  // The conic leaving the departure position with `velocity` [km/s] until it first reaches the
  // direction of `to` (arc_clears_height).
  bool clears(const CartesianVector& velocity, const CartesianVector& to) const;

 private:
  CartesianVector position_;
  Eigen::Matrix3d to_earth_fixed_;
  double floor_km_;
};

// One arc of a body's emitted truth (a burn, a coast, a tail): its name and where it begins; it
// runs to where the next one begins.
struct ArcPiece {
  const char* name;
  ModifiedJulianDate start;
};

// The refusal of an emitted truth arc that passes below `floor_km` anywhere, naming the piece of
// `pieces` (in flight order) that holds its lowest point; a point on the boundary of two pieces
// belongs to the one that ends there. Nothing when the arc clears the floor.
std::optional<ArcBelowSurface> arc_below_surface(std::span<const CartesianState> arc, std::span<const ArcPiece> pieces,
                                                 double floor_km);

}  // namespace nv::detail
