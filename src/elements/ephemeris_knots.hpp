// The knots of an ephemeris behind one accessor, so that the layout they are stored in is the
// table's own business: every reader asks for an epoch, a position, a velocity or a whole state
// by index and gets the values it was given, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "elements/cartesian_state.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

class EphemerisKnots {
 public:
  EphemerisKnots() = default;
  explicit EphemerisKnots(std::vector<CartesianState> states) : states_(std::move(states)) {}

  std::size_t size() const { return states_.size(); }
  bool empty() const { return states_.empty(); }

  // The whole knot, as it was stored.
  CartesianState operator[](std::size_t i) const { return states_[i]; }
  CartesianState front() const { return states_.front(); }
  CartesianState back() const { return states_.back(); }
  ModifiedJulianDate epoch(std::size_t i) const { return states_[i].epoch; }
  ModifiedJulianDate front_epoch() const { return states_.front().epoch; }
  ModifiedJulianDate back_epoch() const { return states_.back().epoch; }
  CartesianVector position(std::size_t i) const { return states_[i].position; }
  std::optional<CartesianVector> velocity(std::size_t i) const { return states_[i].velocity; }
  bool has_velocity(std::size_t i) const { return states_[i].velocity.has_value(); }
  ReferenceFrame frame(std::size_t i) const { return states_[i].reference_frame; }

  // Knots [first, first + count) as state records.
  std::vector<CartesianState> slice(std::size_t first, std::size_t count) const {
    return {states_.begin() + static_cast<std::ptrdiff_t>(first),
            states_.begin() + static_cast<std::ptrdiff_t>(first + count)};
  }
  std::vector<CartesianState> to_vector() const { return states_; }

  // Knots the table holds room for without growing.
  std::size_t capacity() const { return states_.capacity(); }
  // Bytes held for the knots (capacity included).
  std::size_t stored_bytes() const { return states_.capacity() * sizeof(CartesianState); }

  void reserve(std::size_t capacity) { states_.reserve(capacity); }
  void clear() { states_.clear(); }
  void push_back(CartesianState state) { states_.push_back(std::move(state)); }
  // Inserts before knot i (i == size() appends).
  void insert(std::size_t i, CartesianState state) {
    states_.insert(states_.begin() + static_cast<std::ptrdiff_t>(i), std::move(state));
  }
  void replace(std::size_t i, CartesianState state) { states_[i] = std::move(state); }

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
  const_iterator end() const { return {this, size()}; }

 private:
  std::vector<CartesianState> states_;
};

}  // namespace nv
