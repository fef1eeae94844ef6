// The doubles of an ephemeris's knots: a growable array like a vector whose new elements are
// left unwritten (batch writers write every byte once, not after a clearing pass), starting on a
// cache line so that eight knots fill six whole lines. Its memory is its own, or a part of a
// BulkRegion that a batch carved for many arcs together; the region stays alive while any array
// still uses a part of it. An array that outgrows a carved part moves to memory of its own, and
// a copy always has its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "core/bulk_region.hpp"

namespace nv::detail {

class KnotVectors {
 public:
  KnotVectors() = default;
  KnotVectors(const KnotVectors& other) {
    if (other.size_ == 0) return;
    data_ = allocate(other.size_);
    capacity_ = other.size_;
    std::memcpy(data_, other.data_, other.size_ * sizeof(double));
    size_ = other.size_;
  }
  KnotVectors(KnotVectors&& other) noexcept { swap(other); }
  KnotVectors& operator=(const KnotVectors& other) {
    if (this != &other) {
      KnotVectors copy(other);
      swap(copy);
    }
    return *this;
  }
  KnotVectors& operator=(KnotVectors&& other) noexcept {
    if (this != &other) {
      KnotVectors taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~KnotVectors() { release(); }

  void swap(KnotVectors& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    region_.swap(other.region_);
  }

  // Empty, with room for `capacity` doubles at `at` inside `region` (64-byte aligned).
  void adopt(std::shared_ptr<const BulkRegion> region, double* at, std::size_t capacity) {
    release();
    data_ = at;
    size_ = 0;
    capacity_ = capacity;
    region_ = std::move(region);
  }
  // Whether the doubles lie in a shared region rather than memory of their own.
  bool in_region() const { return region_ != nullptr; }

  double& operator[](std::size_t i) { return data_[i]; }
  const double& operator[](std::size_t i) const { return data_[i]; }
  double* data() { return data_; }
  const double* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  void clear() { size_ = 0; }
  // New elements are left unwritten.
  void resize(std::size_t n) {
    if (n > capacity_) grow(n);
    size_ = n;
  }
  void reserve(std::size_t n) {
    if (n > capacity_) move_to(n);
  }
  void assign(std::size_t n, double value) {
    clear();
    resize(n);
    std::fill_n(data_, n, value);
  }
  // `count` copies of `value` before element i.
  void insert(std::size_t i, std::size_t count, double value) {
    const std::size_t old = size_;
    resize(old + count);
    std::memmove(data_ + i + count, data_ + i, (old - i) * sizeof(double));
    std::fill_n(data_ + i, count, value);
  }

 private:
  static constexpr std::align_val_t ALIGNMENT{64};

  static double* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(double)) throw std::bad_array_new_length();
    return static_cast<double*>(::operator new(n * sizeof(double), ALIGNMENT));
  }
  void release() noexcept {
    if (!region_ && data_) ::operator delete(data_, ALIGNMENT);
    region_.reset();
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  // At least doubling, as a vector grows, so appends stay amortised constant.
  void grow(std::size_t n) { move_to(std::max(n, capacity_ > std::size_t(-1) / 2 ? n : 2 * capacity_)); }
  void move_to(std::size_t capacity) {
    double* fresh = allocate(capacity);
    if (size_ > 0) std::memcpy(fresh, data_, size_ * sizeof(double));
    const std::size_t size = size_;
    release();
    data_ = fresh;
    size_ = size;
    capacity_ = capacity;
  }

  double* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::shared_ptr<const BulkRegion> region_;  // null: data_ is memory of its own
};

}  // namespace nv::detail
