// Storage of the cascade tracker's many small things. A crowded pass holds millions of tracks,
// each with a short list of members, and a list of tracks for every detection. Each list on the
// heap of its own cost an allocation a track, tens of bytes of allocator overhead, and a free
// each when the tracker ended: after a stop, seconds of freeing under load before the caller
// heard of it. Here short lists live in place, longer ones in a pool of large chunks, and the
// tracks' motion fits in blocks whose slots are reused; everything is released in a few calls.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace nv::detail::cascade {

// Where entry `i` of a store in blocks that never move lies. The first blocks start at `FIRST`
// entries and double up to `LAST`, and from then on every block holds `LAST`: a formation makes
// one store per sensor's bucket, and a survey of many short bursts has hundreds of buckets of a
// few detections, each of which paid for whole blocks of thousands built up front. Block 0 holds
// [0, FIRST), block b up to log2(LAST / FIRST) holds [FIRST·2^(b-1), FIRST·2^b), then block
// log2(LAST / FIRST) + j holds [LAST·j, LAST·(j + 1)) for j ≥ 1.
template <std::size_t FIRST, std::size_t LAST>
struct GrowingBlocks {
  static_assert(std::has_single_bit(FIRST) && std::has_single_bit(LAST) && FIRST <= LAST);
  static constexpr std::size_t DOUBLINGS = std::bit_width(LAST / FIRST) - 1;

  static constexpr std::size_t block_of(std::size_t i) {
    if (i >= LAST) return DOUBLINGS + i / LAST;
    return static_cast<std::size_t>(std::bit_width(i / FIRST));
  }
  static constexpr std::size_t offset_of(std::size_t i) {
    if (i >= LAST) return i % LAST;
    return i < FIRST ? i : i - (FIRST << (std::bit_width(i / FIRST) - 1));
  }
  static constexpr std::size_t size_of(std::size_t block) {
    if (block == 0) return FIRST;
    return block <= DOUBLINGS ? FIRST << (block - 1) : LAST;
  }
};

// Room the pools hold but nobody was given is marked unreadable to the address checker, which
// otherwise cannot see a stale view into reused room: the pools' memory stays allocated
// throughout. In other builds these do nothing.
inline void mark_unused(const void* room, std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(room, bytes);
#else
  (void)room;
  (void)bytes;
#endif
}
inline void mark_in_use(const void* room, std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(room, bytes);
#else
  (void)room;
  (void)bytes;
#endif
}

// Room for index lists longer than fit in place: runs of 2^k entries cut from large chunks, with
// the runs given back kept for reuse by size. Chunks never move, so a list's room stays put
// while others grow; they are freed with the pool (or kept for reuse by `reset`).
class ListPool {
 public:
  // Room for 2^order entries.
  std::size_t* take(unsigned order) {
    const std::size_t n = std::size_t{1} << order;
    auto& spare = given_back_[order];
    if (!spare.empty()) {
      std::size_t* room = spare.back();
      spare.pop_back();
      mark_in_use(room, n * sizeof(std::size_t));
      return room;
    }
    while (chunk_ < chunks_.size() && chunks_[chunk_].size - used_ < n) {
      ++chunk_;
      used_ = 0;
    }
    if (chunk_ == chunks_.size()) {
      // The first chunks are small: most pools serve a bucket of a few detections.
      const std::size_t size = std::max(std::min(CHUNK, FIRST_CHUNK << chunks_.size()), n);
      chunks_.push_back({std::make_unique_for_overwrite<std::size_t[]>(size), size});
      mark_unused(chunks_.back().entries.get(), size * sizeof(std::size_t));
      used_ = 0;
    }
    std::size_t* room = chunks_[chunk_].entries.get() + used_;
    used_ += n;
    mark_in_use(room, n * sizeof(std::size_t));
    return room;
  }

  // Gives back room taken with `order`.
  void give(std::size_t* room, unsigned order) {
    mark_unused(room, (std::size_t{1} << order) * sizeof(std::size_t));
    given_back_[order].push_back(room);
  }

  // Every room taken is free again; the chunks stay for reuse.
  void reset() {
    for (auto& spare : given_back_) spare.clear();
    for (const auto& chunk : chunks_) mark_unused(chunk.entries.get(), chunk.size * sizeof(std::size_t));
    chunk_ = 0;
    used_ = 0;
  }

 private:
  // Entries a chunk holds: 512 KiB, so a pass of millions of tracks takes a few thousand chunks.
  static constexpr std::size_t CHUNK = std::size_t{1} << 16;
  static constexpr std::size_t FIRST_CHUNK = std::size_t{1} << 8;
  struct Chunk {
    std::unique_ptr<std::size_t[]> entries;
    std::size_t size = 0;
  };
  std::vector<Chunk> chunks_;
  std::size_t chunk_ = 0;  // the chunk rooms are cut from
  std::size_t used_ = 0;   // entries of it already cut
  std::array<std::vector<std::size_t*>, std::numeric_limits<std::size_t>::digits> given_back_;
};

// A list of indices that holds up to three in place and longer contents in a `ListPool`. It owns
// nothing the pool does not: copying it copies a view, destroying it frees nothing, and its room
// lives as long as the pool (until `reset`). Growing and shrinking keep the order of the entries.
class IndexList {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::size_t* data() const { return capacity_ <= IN_PLACE ? local_ : pooled_; }
  std::size_t* data() { return capacity_ <= IN_PLACE ? local_ : pooled_; }
  const std::size_t* begin() const { return data(); }
  const std::size_t* end() const { return data() + size_; }
  std::size_t* begin() { return data(); }
  std::size_t* end() { return data() + size_; }
  std::size_t operator[](std::size_t i) const { return data()[i]; }
  std::size_t front() const { return data()[0]; }
  std::size_t back() const { return data()[size_ - 1]; }

  void push_back(std::size_t entry, ListPool& pool) {
    if (size_ == capacity_) grow(pool);
    data()[size_++] = entry;
  }
  void pop_back() { --size_; }
  void erase_at(std::size_t i) {
    std::copy(begin() + i + 1, end(), begin() + i);
    --size_;
  }
  template <class Test>
  void erase_if(Test&& test) {
    size_ = static_cast<std::uint32_t>(std::remove_if(begin(), end(), test) - begin());
  }
  void erase_value(std::size_t entry) {
    erase_if([&](std::size_t x) { return x == entry; });
  }
  // Empties the list; pooled room stays with it.
  void clear() { size_ = 0; }

 private:
  static constexpr std::uint32_t IN_PLACE = 3;

  void grow(ListPool& pool) {
    const auto order = static_cast<unsigned>(capacity_ <= IN_PLACE ? 2 : std::bit_width(capacity_));
    std::size_t* room = pool.take(order);
    std::copy(begin(), end(), room);
    if (capacity_ > IN_PLACE) pool.give(pooled_, static_cast<unsigned>(std::bit_width(capacity_) - 1));
    pooled_ = room;
    capacity_ = std::uint32_t{1} << order;
  }

  union {
    std::size_t local_[IN_PLACE] = {};
    std::size_t* pooled_;
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = IN_PLACE;  // above IN_PLACE: a power of two, held in the pool
};

// Values in blocks that never move, each in a slot that is given back when its holder no longer
// needs it and reused by the next taken.
template <class T>
class SlotStore {
 public:
  static constexpr std::uint32_t NO_SLOT = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t take() {
    if (!given_back_.empty()) {
      const std::uint32_t slot = given_back_.back();
      given_back_.pop_back();
      mark_slot(slot, true);
      return slot;
    }
    if (Blocks::block_of(used_) == blocks_.size()) {
      const std::size_t size = Blocks::size_of(blocks_.size());
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(size));
      if constexpr (CHECKED) mark_unused(blocks_.back().get(), size * sizeof(T));
    }
    const auto slot = static_cast<std::uint32_t>(used_++);
    mark_slot(slot, true);
    return slot;
  }
  void give(std::uint32_t slot) {
    mark_slot(slot, false);
    given_back_.push_back(slot);
  }
  T& operator[](std::uint32_t slot) { return blocks_[Blocks::block_of(slot)][Blocks::offset_of(slot)]; }
  const T& operator[](std::uint32_t slot) const { return blocks_[Blocks::block_of(slot)][Blocks::offset_of(slot)]; }
  // Every slot is free again; the blocks stay for reuse.
  void clear() {
    if constexpr (CHECKED) {
      for (std::size_t b = 0; b < blocks_.size(); ++b) mark_unused(blocks_[b].get(), Blocks::size_of(b) * sizeof(T));
    }
    given_back_.clear();
    used_ = 0;
  }

 private:
  using Blocks = GrowingBlocks<64, 4096>;
  // Blocks are freed element by element only where T has a destructor to run; such slots are
  // left readable, so that freeing never reads marked room.
  static constexpr bool CHECKED = std::is_trivially_destructible_v<T>;

  void mark_slot(std::uint32_t slot, bool in_use) {
    if constexpr (CHECKED) {
      const T* at = &(*this)[slot];
      in_use ? mark_in_use(at, sizeof(T)) : mark_unused(at, sizeof(T));
    }
  }
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t used_ = 0;
  std::vector<std::uint32_t> given_back_;
};

}  // namespace nv::detail::cascade
