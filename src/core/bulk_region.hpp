// One block of memory that many large buffers are carved from and that goes back to the system
// when the last of them is dropped. A batch that writes hundreds of megabytes of arcs would
// otherwise take them as thousands of separate heap blocks: each of their pages is faulted in
// one by one, and the allocator keeps the freed blocks of a replaced generation instead of
// returning them, so the process holds two generations between calls. On Linux the block is
// mapped on its own, aligned to and advised for large pages, so the workers that write it fault
// it in a few hundred large pages and its release is one unmap.
#pragma once

#include <cstddef>
#include <memory>

namespace nv {

class BulkRegion {
 public:
  // At least `bytes` (> 0), uninitialised, starting on a 64-byte boundary; std::bad_alloc when
  // the system refuses it.
  static std::shared_ptr<BulkRegion> create(std::size_t bytes);

  BulkRegion(const BulkRegion&) = delete;
  BulkRegion& operator=(const BulkRegion&) = delete;
  ~BulkRegion();

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Blocks from this size up are mapped on their own; smaller ones come from the heap, where a
  // private mapping would cost more than it saves.
  static constexpr std::size_t MAPPED_FROM_BYTES = std::size_t{1} << 21;

 private:
  BulkRegion(std::byte* data, std::size_t size, bool mapped) : data_(data), size_(size), mapped_(mapped) {}
  static std::shared_ptr<BulkRegion> own(std::byte* data, std::size_t size, bool mapped);

  std::byte* data_;
  std::size_t size_;
  bool mapped_;
};

}  // namespace nv
