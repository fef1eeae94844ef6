/*
 * Stores ephemeris knots compactly and falls back to per-knot lists only when the data calls for
 * them. Appending asks fits_grid whether the new epoch continues the grid; the first one that does
 * not makes keep_epochs write out the epochs implied so far, and from then on each knot has its
 * own. Frames, missing velocities and accelerations work alike through insert_slot and set_slot:
 * an empty list means that every knot has the common value. A list in use must therefore have
 * exactly size_ entries, which is why the epoch and slot updates run before size_ is raised.
 */
#include "elements/ephemeris_knots.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace nv {

namespace {

// The slot list of a per-knot attribute that every knot has had the same so far: created, all
// `common`, only when a knot differs.
template <class T>
void insert_slot(std::vector<T>& slots, std::size_t size, std::size_t capacity, std::size_t i, const T& common,
                 const T& value) {
  // `size` is the count before the insertion. If five knots have a velocity and a sixth without
  // one is appended, the list becomes five zeros and then a one.
  if (slots.empty()) {
    if (value == common) return;
    // Room for the table's reserved knots, so that the slots do not grow knot by knot.
    slots.reserve(std::max(capacity, size + 1));
    slots.assign(size, common);
  }
  slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(i), value);
}

// As insert_slot, but for a knot that already exists: the list is created at its full size and one
// entry overwritten.
template <class T>
void set_slot(std::vector<T>& slots, std::size_t size, std::size_t i, const T& common, const T& value) {
  if (slots.empty()) {
    if (value == common) return;
    slots.assign(size, common);
  }
  slots[i] = value;
}

}  // namespace

EphemerisKnots::EphemerisKnots(const std::vector<CartesianState>& states) {
  reserve(states.size());
  for (const CartesianState& state : states) push_back(state);
}

EphemerisKnots EphemerisKnots::on_grid(const ModifiedJulianDate& start, std::int64_t step_nanoseconds,
                                       ReferenceFrame frame, std::size_t count) {
  EphemerisKnots knots;
  knots.reset_on_grid(start, step_nanoseconds, frame, count);
  return knots;
}

EphemerisKnots EphemerisKnots::at_epochs(std::span<const ModifiedJulianDate> epochs, ReferenceFrame frame) {
  EphemerisKnots knots;
  knots.frame_ = frame;
  // Fewer than two epochs also count as a grid, with step 0, so an empty span gets here and
  // front() needs its guard.
  if (const auto step = grid_step_of(epochs)) {
    if (!epochs.empty()) knots.start_ = epochs.front();
    knots.step_ = static_cast<std::uint64_t>(*step);
  } else {
    knots.epochs_.assign(epochs.begin(), epochs.end());
  }
  knots.vectors_.assign(6 * epochs.size(), 0.0);
  knots.size_ = epochs.size();
  return knots;
}

void EphemerisKnots::reset_on_grid(const ModifiedJulianDate& start, std::int64_t step_nanoseconds, ReferenceFrame frame,
                                   std::size_t count) {
  size_ = count;
  vectors_.clear();
  vectors_.resize(6 * count);
  // Empty lists put the table back to its plain form: epochs implied, one frame, a velocity on
  // every knot and no accelerations.
  epochs_ = {};
  frames_ = {};
  without_velocity_ = {};
  accelerations_ = {};
  start_ = start;
  // The step is held unsigned, so a negative one is stored as 0 instead of wrapping to a huge
  // value.
  step_ = step_nanoseconds > 0 ? static_cast<std::uint64_t>(step_nanoseconds) : 0;
  frame_ = frame;
}

// Runs the epochs through fits_grid on an empty probe table, which takes up start and step but
// stores no knots. This keeps the answer in line with what push_back would decide.
std::optional<std::int64_t> EphemerisKnots::grid_step_of(std::span<const ModifiedJulianDate> epochs) {
  EphemerisKnots probe;
  for (std::size_t k = 0; k < epochs.size(); ++k)
    if (!probe.fits_grid(k, epochs[k])) return std::nullopt;
  return static_cast<std::int64_t>(probe.step_);
}

// Changes the grid only when it accepts a knot: knot 0 may set the start and knot 1 the step. A
// refusal leaves both as they were, so keep_epochs can still compute the epochs of the knots
// already stored.
bool EphemerisKnots::fits_grid(std::size_t k, const ModifiedJulianDate& epoch) {
  if (k == 0) {
    // A first knot off a preset grid starts a grid of its own.
    if (step_ == 0 || !(epoch == start_)) {
      start_ = epoch;
      step_ = 0;
    }
    return true;
  }
  if (step_ == 0) {
    if (k != 1) return false;
    // Borrows across midnight: from 86340 s on one day to 0 s on the next is 1 day - 86340 s, a
    // step of 60 s. The day limit is tested before the product, which at 100,000 days is 8.64e18
    // and still fits in 64 signed bits.
    const std::int64_t days = epoch.days() - start_.days();
    if (epoch.time_system() != start_.time_system() || days < 0 || days > GRID_DAYS_LIMIT) return false;
    const std::int64_t step = days * NANOSECONDS_PER_DAY + (epoch.nanoseconds() - start_.nanoseconds());
    // A repeated or earlier epoch cannot set a step.
    if (step <= 0) return false;
    step_ = static_cast<std::uint64_t>(step);
    return true;
  }
  std::uint64_t offset = 0;
  // The product is tested for overflow first, since a wrapped offset could pass the span limit.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(k), step_, &offset) ||
      offset > static_cast<std::uint64_t>(GRID_DAYS_LIMIT * NANOSECONDS_PER_DAY))
    return false;
  return epoch == grid_epoch(k);
}

// Must run before the new knot is counted, because it writes out the size_ epochs the grid
// implies. The reserve leaves room for the one about to be added.
void EphemerisKnots::keep_epochs() {
  if (!epochs_.empty()) return;
  epochs_.reserve(std::max(capacity(), size_ + 1));
  for (std::size_t k = 0; k < size_; ++k) epochs_.push_back(grid_epoch(k));
}

void EphemerisKnots::reserve(std::size_t capacity) {
  vectors_.reserve(6 * capacity);
  // Epochs that the grid implies need no room.
  if (!epochs_.empty()) epochs_.reserve(capacity);
}

// Only positions and velocities go into the region; epochs and per-knot slots, if they come to be
// needed, use memory of their own.
void EphemerisKnots::adopt_region(std::shared_ptr<const BulkRegion> region, std::byte* at, std::size_t capacity) {
  *this = EphemerisKnots();
  vectors_.adopt(std::move(region), reinterpret_cast<double*>(at), 6 * capacity);
}

void EphemerisKnots::set_attributes(std::size_t i, const CartesianState& state) {
  double* v = &vectors_[6 * i];
  v[0] = state.position.x;
  v[1] = state.position.y;
  v[2] = state.position.z;
  v[3] = state.velocity ? state.velocity->x : 0.0;
  v[4] = state.velocity ? state.velocity->y : 0.0;
  v[5] = state.velocity ? state.velocity->z : 0.0;
  // A sole knot defines the common frame, so replacing it with one in another frame does not
  // create a frame list.
  if (size_ == 1) frame_ = state.reference_frame;
  set_slot(frames_, size_, i, frame_, state.reference_frame);
  set_slot(without_velocity_, size_, i, std::uint8_t{0}, static_cast<std::uint8_t>(state.velocity ? 0 : 1));
  set_slot(accelerations_, size_, i, std::optional<CartesianVector>{}, state.acceleration);
}

void EphemerisKnots::insert_attributes(std::size_t i, const CartesianState& state) {
  // Opens six zeros at the knot's place; the last three stay zero when it has no velocity, and
  // without_velocity_ tells that from a true zero velocity.
  vectors_.insert(6 * i, 6, 0.0);
  if (size_ == 0) frame_ = state.reference_frame;
  insert_slot(frames_, size_, capacity(), i, frame_, state.reference_frame);
  insert_slot(without_velocity_, size_, capacity(), i, std::uint8_t{0},
              static_cast<std::uint8_t>(state.velocity ? 0 : 1));
  insert_slot(accelerations_, size_, capacity(), i, std::optional<CartesianVector>{}, state.acceleration);
  // Raised only now, because the slot calls above need the old count to fill in the earlier knots.
  ++size_;
  // The slots exist now; the values go in as for a replaced knot, frame list aside.
  double* v = &vectors_[6 * i];
  v[0] = state.position.x;
  v[1] = state.position.y;
  v[2] = state.position.z;
  if (state.velocity) {
    v[3] = state.velocity->x;
    v[4] = state.velocity->y;
    v[5] = state.velocity->z;
  }
}

void EphemerisKnots::push_back(const CartesianState& state) {
  if (epochs_.empty() && !fits_grid(size_, state.epoch)) keep_epochs();
  if (!epochs_.empty()) epochs_.push_back(state.epoch);
  insert_attributes(size_, state);
}

void EphemerisKnots::insert(std::size_t i, const CartesianState& state) {
  if (i == size_) {
    push_back(state);
    return;
  }
  // A knot put in before others shifts the index of those behind it, so start + k * step would no
  // longer give their epochs.
  keep_epochs();
  epochs_.insert(epochs_.begin() + static_cast<std::ptrdiff_t>(i), state.epoch);
  insert_attributes(i, state);
}

void EphemerisKnots::replace(std::size_t i, const CartesianState& state) {
  // A replacement at the same epoch leaves the grid implied; only a changed epoch forces the
  // stored list.
  if (!(epoch(i) == state.epoch)) {
    keep_epochs();
    epochs_[i] = state.epoch;
  }
  set_attributes(i, state);
}

// The move constructor and move assignment go through here, so a field added to the class must be
// swapped too or a moved table loses it.
void EphemerisKnots::swap(EphemerisKnots& other) noexcept {
  std::swap(size_, other.size_);
  vectors_.swap(other.vectors_);
  std::swap(start_, other.start_);
  std::swap(step_, other.step_);
  epochs_.swap(other.epochs_);
  std::swap(frame_, other.frame_);
  frames_.swap(other.frames_);
  without_velocity_.swap(other.without_velocity_);
  accelerations_.swap(other.accelerations_);
}

// The range is not checked: first + count must not exceed size().
std::vector<CartesianState> EphemerisKnots::slice(std::size_t first, std::size_t count) const {
  std::vector<CartesianState> out;
  out.reserve(count);
  for (std::size_t k = first; k < first + count; ++k) out.push_back((*this)[k]);
  return out;
}

std::size_t EphemerisKnots::stored_bytes() const {
  return vectors_.capacity() * sizeof(double) + epochs_.capacity() * sizeof(ModifiedJulianDate) +
         frames_.capacity() * sizeof(ReferenceFrame) + without_velocity_.capacity() +
         accelerations_.capacity() * sizeof(std::optional<CartesianVector>);
}

// Counts sizes where stored_bytes counts capacities: 1000 knots on a grid with no slots in use
// take 48,000 bytes.
std::size_t EphemerisKnots::data_bytes() const {
  return vectors_.size() * sizeof(double) + epochs_.size() * sizeof(ModifiedJulianDate) +
         frames_.size() * sizeof(ReferenceFrame) + without_velocity_.size() +
         accelerations_.size() * sizeof(std::optional<CartesianVector>);
}

}  // namespace nv
