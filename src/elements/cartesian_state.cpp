/*
 * Derives orbital elements, periods and relative states from a state record, and writes and reads
 * that record as JSON. The element and period calls check for a velocity first, use inertial
 * states as they stand, and send the others through one shared step that refuses RIC and converts
 * to TEME where needed. JSON is read along two paths, one pulling from a token reader and one
 * walking a parsed document. Both take an object or a five-element array and end in the same
 * aggregate. Failures come back as values, and no state is kept between calls.
 */
#include "elements/cartesian_state.hpp"

#include <nlohmann/json.hpp>

#include "elements/elements_frame.hpp"
#include "elements/reference_frame_json.hpp"
#include "frames/ric.hpp"
#include "json/writer.hpp"
#include "time/epoch_json.hpp"

namespace nv {

namespace {

constexpr std::string_view STRUCT_NAME = "struct CartesianState";
// Both array readers pass this to invalid_length, so a short array is reported in the same words
// whichever path reads it.
constexpr std::string_view FIVE_ELEMENTS = "struct CartesianState with 5 elements";
constexpr const char* MISSING_VELOCITY = "state is missing velocity";

// An absent vector is written as null instead of being left out, so a key that has been written is
// followed by a value in either case.
void write_optional_vector(std::string& out, const std::optional<CartesianVector>& v) {
  if (v) {
    v->write_json(out);
  } else {
    out += "null";
  }
}

// There are three outcomes: an error, success without a vector (null), and success with one. Null
// is tried first so that it does not reach the vector reader.
json::Result<std::optional<CartesianVector>> read_optional_vector(json::Reader& reader) {
  if (reader.try_null()) return std::optional<CartesianVector>{};
  auto v = CartesianVector::read_json(reader);
  if (!v) return std::unexpected(v.error());
  return std::optional<CartesianVector>{*v};
}

// Gives the same three outcomes for a value that is already parsed.
json::Result<std::optional<CartesianVector>> read_optional_vector(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<CartesianVector>{};
  auto v = CartesianVector::read_value(value);
  if (!v) return std::unexpected(v.error());
  return std::optional<CartesianVector>{*v};
}

}  // namespace

// The pair has no place for an acceleration, so a trip through state_pair and from_state_pair
// loses it.
frames::StatePair CartesianState::state_pair() const {
  frames::StatePair pair{position.to_eigen(), std::nullopt};
  if (velocity) pair.velocity = velocity->to_eigen();
  return pair;
}

CartesianState CartesianState::from_state_pair(const ModifiedJulianDate& epoch, ReferenceFrame frame,
                                               const frames::StatePair& pair) {
  // The values follow the declaration order of the struct's fields; the two empty ones are
  // velocity and acceleration. Reordering the fields would break this line and the other brace
  // initialisers here.
  CartesianState state{epoch, CartesianVector::from_eigen(pair.position), std::nullopt, std::nullopt, frame};
  if (pair.velocity) state.velocity = CartesianVector::from_eigen(*pair.velocity);
  return state;
}

// An empty result means that the frame is acceptable; RIC is the one frame turned away.
std::optional<Error> elements_frame_refusal(ReferenceFrame frame) {
  if (frame != ReferenceFrame::RIC) return std::nullopt;
  return Error::invalid_argument(
      "orbital elements need an inertial or Earth-fixed state, not one in RIC: a RIC state is relative to another "
      "orbit");
}

std::expected<CartesianState, Error> elements_frame_state(const CartesianState& state) {
  // RIC has to be ruled out before the conversion below, because no frame conversion accepts a
  // relative state.
  if (auto refusal = elements_frame_refusal(state.reference_frame)) return std::unexpected(std::move(*refusal));
  // A frame that needs no detour gives back a copy with its acceleration; a converted state
  // arrives in TEME without it.
  if (!elements_via_teme(state.reference_frame)) return state;
  auto inertial = state.to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Precision);
  if (!inertial)
    return std::unexpected(inertial.error().prefixed("converting the " +
                                                     std::string(reference_frame_name(state.reference_frame)) +
                                                     " state to TEME for its orbital elements: "));
  return inertial;
}

std::expected<KeplerianElements, Error> CartesianState::to_keplerian(double mu) const {
  // Tested ahead of the frame, so a RIC state without a velocity reports the missing velocity. The
  // dereferences further down rely on this test.
  if (!velocity) return std::unexpected(Error::invalid_argument(MISSING_VELOCITY));
  // These three frames are used directly, which avoids the copy elements_frame_state would make.
  // An Earth-fixed velocity is measured against turning axes, so it cannot go into the two-body
  // formulas before the change to TEME.
  if (reference_frame == ReferenceFrame::TEME || reference_frame == ReferenceFrame::J2000 ||
      reference_frame == ReferenceFrame::GCRS)
    return KeplerianElements::from_position_velocity(position, *velocity, mu);
  auto inertial = elements_frame_state(*this);
  if (!inertial) return std::unexpected(std::move(inertial.error()));
  return KeplerianElements::from_position_velocity(inertial->position, *inertial->velocity, mu);
}

// Repeats the velocity test and the choice of frame of to_keplerian so that both describe the same
// orbit; a change to the frame handling of one belongs in the other too.
std::expected<double, Error> CartesianState::period(double mu) const {
  if (!velocity) return std::unexpected(Error::invalid_argument(MISSING_VELOCITY));
  if (reference_frame == ReferenceFrame::TEME || reference_frame == ReferenceFrame::J2000 ||
      reference_frame == ReferenceFrame::GCRS)
    return keplerian_period(position, *velocity, mu);
  auto inertial = elements_frame_state(*this);
  if (!inertial) return std::unexpected(std::move(inertial.error()));
  return keplerian_period(inertial->position, *inertial->velocity, mu);
}

std::expected<CartesianState, Error> CartesianState::relative_to(const CartesianState& origin,
                                                                 RelativeFrame frame) const {
  // The checks run from epoch to frame to velocities, and the first to fail decides the message.
  if (epoch != origin.epoch) return std::unexpected(Error::invalid_argument("Relative state requires matching epochs"));
  // Components are subtracted one by one below, which has a meaning only when both states use the
  // same axes.
  if (reference_frame != origin.reference_frame) {
    return std::unexpected(Error::invalid_argument("Relative state requires matching reference frames"));
  }
  // Both velocities are required for the Inertial choice as well, since the velocity difference is
  // part of either result.
  if (!velocity) return std::unexpected(Error::invalid_argument("Relative state requires velocity in secondary state"));
  if (!origin.velocity)
    return std::unexpected(Error::invalid_argument("Relative state requires velocity in origin state"));
  // The origin is what gets subtracted: x = 7001 km against an origin at x = 7000 km gives +1 km.
  CartesianVector dr = position - origin.position;
  CartesianVector dv = *velocity - *origin.velocity;
  if (frame == RelativeFrame::Rotating) {
    // The axes come from the origin's position and velocity alone. Swapping the two states
    // therefore does more than flip the sign of a Rotating result, because the differences are
    // then turned into the other orbit's axes.
    auto rotation = frames::ric_rotation_from_inertial(origin.position, origin.velocity);
    if (!rotation) return std::unexpected(rotation.error());
    // The velocity difference is expressed in the RIC axes, not seen from them: it is only
    // rotated, with no transport term for the turning of the axes, so that rotating it back
    // gives the inertial difference again.
    dr = CartesianVector::from_eigen(*rotation * dr.to_eigen());
    dv = CartesianVector::from_eigen(*rotation * dv.to_eigen());
  }
  // An Inertial difference gets the RIC label too, and that label is what later makes to_keplerian
  // and period refuse the result.
  return CartesianState{epoch, dr, dv, std::nullopt, ReferenceFrame::RIC};
}

std::string CartesianState::debug_string() const {
  auto optional = [](const std::optional<CartesianVector>& v) {
    return v ? "Some(" + v->debug_string() + ")" : std::string("None");
  };
  return "CartesianState { epoch: " + epoch.debug_string() + ", position: " + position.debug_string() +
         ", velocity: " + optional(velocity) + ", acceleration: " + optional(acceleration) +
         ", reference_frame: " + std::string(reference_frame_name(reference_frame)) + " }";
}

// Members go out in the order that the array form uses. Each value is appended straight after its
// key, so it has to be written before the next key is requested.
void CartesianState::write_json(std::string& out) const {
  json::ObjectWriter object(out);
  append_modified_julian_date(object.key("epoch"), epoch);
  position.write_json(object.key("position"));
  write_optional_vector(object.key("velocity"), velocity);
  write_optional_vector(object.key("acceleration"), acceleration);
  write_reference_frame_entry(object, "reference_frame", reference_frame);
  object.finish();
}

std::string CartesianState::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

json::Result<CartesianState> CartesianState::read_json(json::Reader& reader) {
  std::optional<ModifiedJulianDate> epoch;
  std::optional<CartesianVector> position;
  // The outer optional tells whether the member was seen, the inner one whether it held a vector
  // or null.
  std::optional<std::optional<CartesianVector>> velocity;
  std::optional<std::optional<CartesianVector>> acceleration;
  std::optional<ReferenceFrame> frame;

  switch (reader.peek()) {
    case json::Reader::Kind::Object: {
      auto members = json::read_object(reader, [&](const std::string& name) -> json::Result<bool> {
        if (name == "epoch") {
          return json::read_member(reader, name, epoch, [&] { return read_modified_julian_date(reader); });
        }
        if (name == "position") {
          return json::read_member(reader, name, position, [&] { return CartesianVector::read_json(reader); });
        }
        if (name == "velocity") {
          return json::read_member(reader, name, velocity, [&] { return read_optional_vector(reader); });
        }
        if (name == "acceleration") {
          return json::read_member(reader, name, acceleration, [&] { return read_optional_vector(reader); });
        }
        if (name == "reference_frame") {
          return json::read_member(reader, name, frame, [&] { return read_reference_frame(reader); });
        }
        // False marks the name as unknown to this type, and the member is then skipped.
        return false;
      });
      if (!members) return std::unexpected(members.error());
      // Members may come in any order, so absence can be judged only after the whole object is
      // read. An empty object is reported as lacking epoch, the first one tested.
      if (!epoch) return std::unexpected(reader.error(json::missing_field("epoch")));
      if (!position) return std::unexpected(reader.error(json::missing_field("position")));
      if (!frame) return std::unexpected(reader.error(json::missing_field("reference_frame")));
      break;
    }
    // Elements are identified by position alone, so the reads below must keep this order. An
    // absent velocity or acceleration has to be given as null here, whereas an object may leave it
    // out.
    case json::Reader::Kind::Array: {
      if (auto opened = reader.begin_array(); !opened) return std::unexpected(opened.error());
      std::size_t count = 0;
      // Steps to an element that must exist. The count holds the elements already reached, so an
      // array that ends after epoch and position fails on the third call with length 2.
      auto next = [&]() -> json::Result<bool> {
        auto more = reader.next_element();
        if (!more) return more;
        if (!*more) return std::unexpected(reader.error(json::invalid_length(count, FIVE_ELEMENTS)));
        ++count;
        return true;
      };
      if (auto more = next(); !more) return std::unexpected(more.error());
      auto e = read_modified_julian_date(reader);
      if (!e) return std::unexpected(e.error());
      epoch = *e;
      if (auto more = next(); !more) return std::unexpected(more.error());
      auto p = CartesianVector::read_json(reader);
      if (!p) return std::unexpected(p.error());
      position = *p;
      if (auto more = next(); !more) return std::unexpected(more.error());
      auto v = read_optional_vector(reader);
      if (!v) return std::unexpected(v.error());
      velocity = *v;
      if (auto more = next(); !more) return std::unexpected(more.error());
      auto a = read_optional_vector(reader);
      if (!a) return std::unexpected(a.error());
      acceleration = *a;
      if (auto more = next(); !more) return std::unexpected(more.error());
      auto f = read_reference_frame(reader);
      if (!f) return std::unexpected(f.error());
      frame = *f;
      // Here the end of the array is the expected answer, so next() is not used; a sixth element
      // is an error.
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(reader.error("trailing characters"));
      break;
    }
    default:
      return std::unexpected(reader.invalid_type_here(STRUCT_NAME));
  }
  // A member that was left out and one given as null both end up as an empty optional. The three
  // plain dereferences hold because the object branch has checked them and the array branch has
  // set them.
  return CartesianState{*epoch, *position, velocity.value_or(std::nullopt), acceleration.value_or(std::nullopt),
                        *frame};
}

json::Result<CartesianState> CartesianState::read_value(const nlohmann::json& value) {
  // Each slot points into the caller's document and stays null for an absent member. The slot
  // numbers follow NAMES, which is also the array order, so one decoding sequence serves both
  // forms.
  const nlohmann::json* fields[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  static constexpr std::string_view NAMES[5] = {"epoch", "position", "velocity", "acceleration", "reference_frame"};
  if (value.is_object()) {
    for (int i = 0; i < 5; ++i) {
      auto it = value.find(std::string(NAMES[i]));
      if (it != value.end()) fields[i] = &*it;
    }
    // Slots 0, 1 and 4 are epoch, position and reference_frame. Velocity and acceleration may be
    // missing.
    for (int i : {0, 1, 4}) {
      if (!fields[i]) return std::unexpected(json::Error{json::missing_field(NAMES[i])});
    }
  } else if (value.is_array()) {
    // The size is known up front, so a wrong length is reported before any element is decoded.
    if (value.size() < 5) return std::unexpected(json::Error{json::invalid_length(value.size(), FIVE_ELEMENTS)});
    if (value.size() > 5) return std::unexpected(json::Error{"trailing characters"});
    for (std::size_t i = 0; i < 5; ++i) fields[i] = &value[i];
  } else {
    return std::unexpected(json::Error{json::invalid_type(json::describe(value), STRUCT_NAME)});
  }
  auto epoch = read_modified_julian_date(*fields[0]);
  if (!epoch) return std::unexpected(epoch.error());
  auto position = CartesianVector::read_value(*fields[1]);
  if (!position) return std::unexpected(position.error());
  std::optional<CartesianVector> velocity, acceleration;
  // The slot is null only when an object lacks the member; an explicit null goes through
  // read_optional_vector and gives the same empty velocity.
  if (fields[2]) {
    auto v = read_optional_vector(*fields[2]);
    if (!v) return std::unexpected(v.error());
    velocity = *v;
  }
  if (fields[3]) {
    auto a = read_optional_vector(*fields[3]);
    if (!a) return std::unexpected(a.error());
    acceleration = *a;
  }
  auto frame = read_reference_frame(*fields[4]);
  if (!frame) return std::unexpected(frame.error());
  return CartesianState{*epoch, *position, velocity, acceleration, *frame};
}

json::Result<CartesianState> CartesianState::from_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) { return read_json(reader); });
}

}  // namespace nv
