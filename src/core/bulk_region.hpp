// One block of memory that many large buffers are carved from, given up when the last of them
// is dropped. A batch that writes hundreds of megabytes of arcs would otherwise take them as
// thousands of separate heap blocks, whose growth serialises the workers faulting them in and
// whose freed space the heap keeps in no useful order. On Linux a large block is mapped on its
// own; given up, it is kept (its pages lazily freed, so the system may take them back) for the
// next block of its size as long as the blocks kept add up to no more than those in use: the
// next generation of arcs is then written into pages the process already has, without faults,
// and idle memory never exceeds one generation.
#pragma once

#include <cstddef>
#include <memory>

namespace nv {

class BulkRegion {
 public:
  // At least `bytes` (0 counts as 1), uninitialised (a reused block holds old values or zeros),
  // starting on a 64-byte boundary; std::bad_alloc when the system refuses it.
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
