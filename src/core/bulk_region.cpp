#include "core/bulk_region.hpp"

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace nv {
namespace {

constexpr std::align_val_t HEAP_ALIGNMENT{64};

#if defined(__linux__)
constexpr std::size_t PAGE_BYTES = 4096;

// Mapped blocks given up, kept for the next block of the same size: a caller that replaces one
// generation of arcs with the next (the old kept until the new is complete) then writes the new
// generation into pages the process already holds, without a fault per page. The pages of a kept
// block are lazily freed: the system takes them back whenever it needs the memory, and a block
// it emptied reads as zeros, which no caller relies on. The blocks kept never add up to more
// than the blocks in use, so idle memory is at most one generation.
class SpareBlocks {
 public:
  std::byte* take(std::size_t size) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = spare_.size(); i-- > 0;) {
      if (spare_[i].size != size) continue;
      std::byte* data = spare_[i].data;
      spare_[i] = spare_.back();
      spare_.pop_back();
      spare_bytes_ -= size;
      in_use_bytes_ += size;
      return data;
    }
    return nullptr;
  }
  void mapped(std::size_t size) {
    std::lock_guard lock(mutex_);
    in_use_bytes_ += size;
  }
  // Keeps the block or unmaps it.
  void give(std::byte* data, std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      in_use_bytes_ -= size;
      if (spare_bytes_ + size <= in_use_bytes_) {
        try {
          spare_.push_back({data, size});
        } catch (...) {
          ::munmap(data, size);
          return;
        }
        spare_bytes_ += size;
#if defined(MADV_FREE)
        (void)::madvise(data, size, MADV_FREE);
#endif
        return;
      }
    }
    ::munmap(data, size);
  }

 private:
  struct Block {
    std::byte* data;
    std::size_t size;
  };
  std::mutex mutex_;
  std::vector<Block> spare_;
  std::size_t spare_bytes_ = 0;
  std::size_t in_use_bytes_ = 0;
};

// Lives until the process ends: a region may be dropped by a static destructor.
SpareBlocks& spare_blocks() {
  static auto* blocks = new SpareBlocks;
  return *blocks;
}
#endif

void release(std::byte* data, std::size_t size, bool mapped) {
#if defined(__linux__)
  if (mapped) {
    spare_blocks().give(data, size);
    return;
  }
#endif
  (void)size;
  (void)mapped;
  ::operator delete(data, HEAP_ALIGNMENT);
}

}  // namespace

// The region's own record may fail to allocate too; the memory is not lost then. Once the record
// exists, the shared pointer deletes it (and so releases the memory) if its count cannot be made.
std::shared_ptr<BulkRegion> BulkRegion::own(std::byte* data, std::size_t size, bool mapped) {
  BulkRegion* region = nullptr;
  try {
    region = new BulkRegion(data, size, mapped);
  } catch (...) {
    release(data, size, mapped);
    throw;
  }
  return std::shared_ptr<BulkRegion>(region);
}

std::shared_ptr<BulkRegion> BulkRegion::create(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
#if defined(__linux__)
  if (bytes >= MAPPED_FROM_BYTES) {
    if (bytes > SIZE_MAX - PAGE_BYTES) throw std::bad_alloc();
    const std::size_t size = (bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
    if (std::byte* kept = spare_blocks().take(size)) return own(kept, size, true);
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    spare_blocks().mapped(size);
    return own(static_cast<std::byte*>(data), size, true);
  }
#endif
  return own(static_cast<std::byte*>(::operator new(bytes, HEAP_ALIGNMENT)), bytes, false);
}

BulkRegion::~BulkRegion() { release(data_, size_, mapped_); }

}  // namespace nv
