// A three-slot matrix memo for one thread.
//
// Keys compare by the bit patterns of their doubles (0.0 and −0.0 differ, a NaN key can hit),
// slots are searched 0, 1, 2 and refilled cyclically, and a hit does not reorder them: the memo
// keeps the three most recently computed keys. Each instance lives in thread-local storage of
// its owner, so it needs no lock and is never shared or cleared.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

namespace nv::frames::detail {

template <std::size_t N>
class MatrixMemo {
 public:
  using Key = std::array<std::uint64_t, N>;

  static Key key_of(const std::array<double, N>& values) {
    Key key{};
    for (std::size_t i = 0; i < N; ++i) key[i] = std::bit_cast<std::uint64_t>(values[i]);
    return key;
  }

  const Eigen::Matrix3d* find(const Key& key) const {
    for (const Slot& slot : slots_) {
      if (slot.filled && slot.key == key) return &slot.matrix;
    }
    return nullptr;
  }

  void store(const Key& key, const Eigen::Matrix3d& matrix) {
    Slot& slot = slots_[next_];
    slot.key = key;
    slot.matrix = matrix;
    slot.filled = true;
    next_ = (next_ + 1) % slots_.size();
  }

  // Returns the stored matrix for `values`, computing and storing it on a miss.
  template <class Compute>
  Eigen::Matrix3d get(const std::array<double, N>& values, Compute&& compute) {
    const Key key = key_of(values);
    if (const Eigen::Matrix3d* hit = find(key)) return *hit;
    Eigen::Matrix3d matrix = compute();
    store(key, matrix);
    return matrix;
  }

  // Index of the slot holding `values`, or -1; lets tests observe the replacement order.
  int slot_of(const std::array<double, N>& values) const {
    const Key key = key_of(values);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].filled && slots_[i].key == key) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  struct Slot {
    Key key{};
    Eigen::Matrix3d matrix = Eigen::Matrix3d::Zero();
    bool filled = false;
  };
  std::array<Slot, 3> slots_{};
  std::size_t next_ = 0;
};

}  // namespace nv::frames::detail
