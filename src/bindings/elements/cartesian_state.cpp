#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"

namespace nv::py {
namespace {

std::string state_text(const CartesianState& s) {
  const std::string velocity =
      s.velocity ? fmt::format("({}, {}, {})", format_display(s.velocity->x), format_display(s.velocity->y),
                               format_display(s.velocity->z))
                 : std::string("None");
  return fmt::format("CartesianState(epoch={}, reference_frame={}, position=({}, {}, {}), velocity={})",
                     s.epoch.to_iso(), reference_frame_name(s.reference_frame), format_display(s.position.x),
                     format_display(s.position.y), format_display(s.position.z), velocity);
}

ClassDef* describe() {
  return Class<CartesianState>(
             "CartesianState", "norvane.elements",
             "A position (km) with an optional velocity (km/s) at an epoch in a reference frame.\n\n"
             "velocity may be None (a position-only state) but must be given. The acceleration (km/s²)\n"
             "is present only when the source of the state supplied one. Immutable; methods return new\n"
             "states.")
      .init({"epoch", "reference_frame", "position", "velocity"},
            [](const ModifiedJulianDate& epoch, ReferenceFrame frame, const CartesianVector& position,
               std::optional<CartesianVector> velocity) {
              return CartesianState{epoch, position, velocity, std::nullopt, frame};
            })
      .getter("epoch", [](const CartesianState& s) { return s.epoch; }, "The epoch of the state.")
      .getter("reference_frame", [](const CartesianState& s) { return s.reference_frame; },
              "The frame of position, velocity and acceleration.")
      .getter("position", [](const CartesianState& s) { return s.position; }, "Position (km).")
      .getter("velocity", [](const CartesianState& s) { return s.velocity; }, "Velocity (km/s), or None.")
      .getter("acceleration", [](const CartesianState& s) { return s.acceleration; },
              "Force-model acceleration (km/s²) in the state's frame, or None.")
      .method("to_cartesian_vector", {}, [](const CartesianState& s) { return s.position; },
              "A copy of the position.")
      .method("with_acceleration", {"acceleration"},
              [](const CartesianState& s, const CartesianVector& acceleration) {
                CartesianState out = s;
                out.acceleration = acceleration;
                return out;
              },
              "This state with the acceleration (km/s², in the state's own frame) set.")
      .method("to_reference_frame", {"target", "priority"},
              [](const CartesianState& s, ReferenceFrame target, PerformancePriority priority) {
                return s.to_reference_frame(target, priority);
              },
              "This state in the target frame (km, km/s) by the frame-conversion chain of the pair; priority\n"
              "selects the model of the CIO-based GCRS/ITRF legs. The acceleration is dropped unless target\n"
              "is the state's own frame. Raises ValueError for an unsupported pair of frames or missing\n"
              "Earth-orientation data; call norvane.data.load_data_files() first.")
      .method("relative_to", {"origin_state", "frame"},
              [](const CartesianState& s, const CartesianState& origin, RelativeFrame frame) {
                return s.relative_to(origin, frame);
              },
              "This state relative to origin_state (same epoch and frame, both with velocity): the plain\n"
              "differences (RelativeFrame.Inertial) or both differences rotated into the origin's RIC axes,\n"
              "with no term for the turning of the axes (RelativeFrame.Rotating). The result carries the RIC\n"
              "frame.")
      .method("to_keplerian", {"mu"}, [](const CartesianState& s, double mu) { return s.to_keplerian(mu); },
              "Classical Keplerian elements of the state with the gravitational parameter mu (km³/s²).")
      .method("get_period", {"mu"}, [](const CartesianState& s, double mu) { return s.period(mu); },
              "Two-body period in seconds with the gravitational parameter mu (km³/s²).")
      .repr([](const CartesianState& s) { return state_text(s); })
      .str([](const CartesianState& s) { return state_text(s); })
      .build();
}

}  // namespace
}  // namespace nv::py

NV_PY_DEFINE_CLASS(nv::CartesianState, "CartesianState", nv::py::describe)
