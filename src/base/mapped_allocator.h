// MappedAllocator: a standard allocator that takes large blocks from the system as mappings of
// their own and gives them back the moment they are freed.
//
// The general allocator keeps what it frees in the pools of the thread that freed it (one pool
// per thread that allocates), so a large buffer that comes and goes on several threads (a
// request body, a search's lists of matches) leaves its high-water mark resident in each of
// them. Blocks from kMapFrom bytes on bypass those pools; smaller ones go through
// std::allocator. Stateless, safe from any thread; allocate throws std::bad_alloc when the
// system has no memory, as std::allocator does.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

namespace base {

template <typename T>
struct MappedAllocator {
  using value_type = T;
  static constexpr size_t kMapFrom = 256u << 10;

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) {
      std::allocator<T>().deallocate(p, n);
    } else {
      ::munmap(p, bytes);
    }
  }
  friend bool operator==(const MappedAllocator&, const MappedAllocator&) { return true; }
};

}  // namespace base
