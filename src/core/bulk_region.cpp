#include "core/bulk_region.hpp"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace nv {
namespace {

constexpr std::align_val_t HEAP_ALIGNMENT{64};
// The large-page size of x86-64 and arm64 Linux; a mapping aligned to it can be backed by large
// pages from its first byte.
constexpr std::size_t LARGE_PAGE_BYTES = std::size_t{1} << 21;

void release(std::byte* data, std::size_t size, bool mapped) {
#if defined(__linux__)
  if (mapped) {
    ::munmap(data, size);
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
    if (bytes > SIZE_MAX - 2 * LARGE_PAGE_BYTES) throw std::bad_alloc();
    // Whole large pages: a range the mapping covers only in part is backed by small pages, one
    // fault each. The unused end of the last large page is the only memory spent on this.
    const std::size_t size = (bytes + LARGE_PAGE_BYTES - 1) / LARGE_PAGE_BYTES * LARGE_PAGE_BYTES;
    // Mapped with a large page to spare, then trimmed to an aligned start: the kernel aligns
    // anonymous mappings only to the small page.
    const std::size_t padded = size + LARGE_PAGE_BYTES;
    void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (base + LARGE_PAGE_BYTES - 1) & ~(std::uintptr_t{LARGE_PAGE_BYTES} - 1);
    if (start > base) ::munmap(raw, start - base);
    if (const std::uintptr_t tail = base + padded - (start + size); tail > 0)
      ::munmap(reinterpret_cast<void*>(start + size), tail);
    auto* data = reinterpret_cast<std::byte*>(start);
    // Advice only: where large pages are off or none is free, the kernel uses small ones.
#if defined(MADV_HUGEPAGE)
    (void)::madvise(data, size, MADV_HUGEPAGE);
#endif
    return own(data, size, true);
  }
#endif
  return own(static_cast<std::byte*>(::operator new(bytes, HEAP_ALIGNMENT)), bytes, false);
}

BulkRegion::~BulkRegion() { release(data_, size_, mapped_); }

}  // namespace nv
