// The knots of an ephemeris behind one accessor, stored at the size of their data: six doubles
// of position and velocity per knot, and only what cannot be recomputed besides. Epochs on a
// grid of whole nanoseconds (knot k at start + k * step, one time system) are implied by the
// grid; a table off such a grid keeps one epoch per knot. A knot without velocity, with an
// acceleration or in a frame other than the first knot's costs a per-knot slot only once such
// a knot exists. Every reader gets back exactly the values it stored, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <optional>
#include <span>
#include <vector>

#include "core/bulk_region.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/detail/knot_vectors.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

class EphemerisKnots {
 public:
  EphemerisKnots() = default;
  explicit EphemerisKnots(const std::vector<CartesianState>& states);
  EphemerisKnots(const EphemerisKnots&) = default;
  EphemerisKnots& operator=(const EphemerisKnots&) = default;
  // A table moved from is left empty, never with a count that its emptied lists cannot back.
  EphemerisKnots(EphemerisKnots&& other) noexcept { swap(other); }
  EphemerisKnots& operator=(EphemerisKnots&& other) noexcept {
    if (this != &other) {
      EphemerisKnots taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  void swap(EphemerisKnots& other) noexcept;

  // `count` knots on a grid of whole nanoseconds, each with a velocity in `frame`: knot k at
  // start + k * step_nanoseconds (step > 0 when count > 1). Their positions and velocities are
  // not written here (a batch writes every byte once, with set_position_velocity): every knot
  // must be written before the table is read.
  static EphemerisKnots on_grid(const ModifiedJulianDate& start, std::int64_t step_nanoseconds, ReferenceFrame frame,
                                std::size_t count);
  // A table of knots at `epochs` (implied when they lie on a grid), each with a velocity in
  // `frame` and position and velocity zero until set_position_velocity writes them: the write
  // path of propagators that compute an arc's knots out of order.
  static EphemerisKnots at_epochs(std::span<const ModifiedJulianDate> epochs, ReferenceFrame frame);
  // The same in this table's memory: every knot dropped, then `count` made, the room kept.
  void reset_on_grid(const ModifiedJulianDate& start, std::int64_t step_nanoseconds, ReferenceFrame frame,
                     std::size_t count);
  // The step in nanoseconds of the grid `epochs` lie on, as on_grid takes it (0 for fewer than
  // two epochs); nothing when they lie on none and a table of them keeps its epochs.
  static std::optional<std::int64_t> grid_step_of(std::span<const ModifiedJulianDate> epochs);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The whole knot, as it was stored.
  CartesianState operator[](std::size_t i) const {
    return CartesianState{epoch(i), position(i), velocity(i), acceleration(i), frame(i)};
  }
  CartesianState front() const { return (*this)[0]; }
  CartesianState back() const { return (*this)[size_ - 1]; }
  ModifiedJulianDate epoch(std::size_t i) const { return epochs_.empty() ? grid_epoch(i) : epochs_[i]; }
  // A grid's first knot is its start, already normalised.
  ModifiedJulianDate front_epoch() const { return epochs_.empty() ? start_ : epochs_.front(); }
  ModifiedJulianDate back_epoch() const { return epoch(size_ - 1); }
  CartesianVector position(std::size_t i) const {
    const double* v = &vectors_[6 * i];
    return {v[0], v[1], v[2]};
  }
  std::optional<CartesianVector> velocity(std::size_t i) const {
    if (!has_velocity(i)) return std::nullopt;
    const double* v = &vectors_[6 * i + 3];
    return CartesianVector{v[0], v[1], v[2]};
  }
  // The six stored doubles of knot i, position then velocity, for readers that stream many knots.
  const double* position_velocity_data(std::size_t i) const { return &vectors_[6 * i]; }
  bool has_velocity(std::size_t i) const { return without_velocity_.empty() || without_velocity_[i] == 0; }
  std::optional<CartesianVector> acceleration(std::size_t i) const {
    if (accelerations_.empty()) return std::nullopt;
    return accelerations_[i];
  }
  ReferenceFrame frame(std::size_t i) const { return frames_.empty() ? frame_ : frames_[i]; }

  // Knots [first, first + count) as state records.
  std::vector<CartesianState> slice(std::size_t first, std::size_t count) const;
  std::vector<CartesianState> to_vector() const { return slice(0, size_); }

  // Whether the epochs are implied by a grid rather than stored one per knot.
  bool epochs_implied() const { return epochs_.empty(); }
  // The grid (start, step in nanoseconds) that implies the epochs, for a table with knots whose
  // grid lies far enough inside the epoch range that no knot's epoch saturates: knot k is then
  // exactly start + k * step, days and nanoseconds carried as integers.
  std::optional<std::pair<ModifiedJulianDate, std::int64_t>> implied_grid() const {
    if (!epochs_.empty() || size_ == 0 || start_.days() > MAX_EPOCH_DAYS - GRID_DAYS_LIMIT - 1) return std::nullopt;
    return std::pair{start_, static_cast<std::int64_t>(step_)};
  }
  // Grid spans beyond this many days are kept as stored epochs: the nanosecond products of the
  // grid stay far inside 64 bits.
  static constexpr std::int64_t GRID_DAYS_LIMIT = 100'000;
  // Knots the table holds room for without growing.
  std::size_t capacity() const { return vectors_.capacity() / 6; }
  // Bytes held for the knots (capacity included).
  std::size_t stored_bytes() const;
  // Bytes the knots themselves take: their positions and velocities and the per-knot slots in
  // use, room reserved for more left out.
  std::size_t data_bytes() const;

  void reserve(std::size_t capacity);
  // Drops every knot and takes room for `capacity` knots at `at` (64-byte aligned, 48 bytes a
  // knot) in a region that many arcs share: the writers of a batch carve one region for their
  // arcs, and the region goes back to the system when its last arc is dropped. Growing past
  // that room moves the knots to memory of their own.
  void adopt_region(std::shared_ptr<const BulkRegion> region, std::byte* at, std::size_t capacity);
  // Whether the knots lie in a region shared with other arcs.
  bool in_region() const { return vectors_.in_region(); }
  void clear() { *this = EphemerisKnots(); }
  void push_back(const CartesianState& state);
  // Inserts before knot i (i == size() appends).
  void insert(std::size_t i, const CartesianState& state);
  void replace(std::size_t i, const CartesianState& state);

  // Writes the position and velocity of knot i, which must carry a velocity.
  void set_position_velocity(std::size_t i, double x, double y, double z, double vx, double vy, double vz) {
    double* v = &vectors_[6 * i];
    v[0] = x;
    v[1] = y;
    v[2] = z;
    v[3] = vx;
    v[4] = vy;
    v[5] = vz;
  }

  // The same with stores that bypass the cache, for batch writers filling whole arcs that are
  // not read back while they write: no cache line is fetched only to be overwritten. A writer
  // calls stream_fence() before another thread reads what it wrote.
  void stream_position_velocity(std::size_t i, double x, double y, double z, double vx, double vy, double vz) {
#if defined(__SSE2__)
    // Knots start 48 bytes apart in storage aligned to 64, so every pair is 16-byte aligned.
    double* v = &vectors_[6 * i];
    _mm_stream_pd(v, _mm_set_pd(y, x));
    _mm_stream_pd(v + 2, _mm_set_pd(vx, z));
    _mm_stream_pd(v + 4, _mm_set_pd(vz, vy));
#else
    set_position_velocity(i, x, y, z, vx, vy, vz);
#endif
  }
  static void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
  }

  // Reads knot by knot, each a state record made on the fly.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = CartesianState;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = CartesianState;

    const_iterator() = default;
    const_iterator(const EphemerisKnots* knots, std::size_t i) : knots_(knots), i_(i) {}
    CartesianState operator*() const { return (*knots_)[i_]; }
    CartesianState operator[](difference_type d) const { return (*knots_)[i_ + static_cast<std::size_t>(d)]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    const_iterator& operator--() {
      --i_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --i_;
      return old;
    }
    const_iterator& operator+=(difference_type d) {
      i_ = static_cast<std::size_t>(static_cast<difference_type>(i_) + d);
      return *this;
    }
    const_iterator& operator-=(difference_type d) { return *this += -d; }
    friend const_iterator operator+(const_iterator it, difference_type d) { return it += d; }
    friend const_iterator operator+(difference_type d, const_iterator it) { return it += d; }
    friend const_iterator operator-(const_iterator it, difference_type d) { return it -= d; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const EphemerisKnots* knots_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  // Knot k of the grid; k * step was checked against overflow when the knot was stored.
  ModifiedJulianDate grid_epoch(std::size_t i) const {
    constexpr auto day = static_cast<std::uint64_t>(NANOSECONDS_PER_DAY);
    const auto x = static_cast<std::uint64_t>(start_.nanoseconds()) + static_cast<std::uint64_t>(i) * step_;
    return ModifiedJulianDate(start_.days() + static_cast<std::int64_t>(x / day), static_cast<std::int64_t>(x % day),
                              start_.time_system());
  }
  // Whether `epoch` is the grid's knot k, setting the step from the second knot.
  bool fits_grid(std::size_t k, const ModifiedJulianDate& epoch);
  // Stores one epoch per knot from here on.
  void keep_epochs();
  void set_attributes(std::size_t i, const CartesianState& state);
  void insert_attributes(std::size_t i, const CartesianState& state);

  std::size_t size_ = 0;
  // Per knot x, y, z, vx, vy, vz; zero velocity where a knot has none.
  detail::KnotVectors vectors_;
  ModifiedJulianDate start_;                // the grid: knot k at start_ + k * step_ nanoseconds
  std::uint64_t step_ = 0;                  // 0 while fewer than two knots are stored
  std::vector<ModifiedJulianDate> epochs_;  // one per knot once the knots leave the grid
  ReferenceFrame frame_ = ReferenceFrame::TEME;
  std::vector<ReferenceFrame> frames_;                         // one per knot once the frames differ
  std::vector<std::uint8_t> without_velocity_;                 // one per knot once a knot lacks velocity
  std::vector<std::optional<CartesianVector>> accelerations_;  // one per knot once one carries any
};

}  // namespace nv
