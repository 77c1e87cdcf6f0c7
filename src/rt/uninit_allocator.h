#pragma once
// Storage whose growth leaves the new elements unset: for buffers that are
// written right after they grow (reads, decoded samples), zeroing them first
// would only be a second pass over every byte.

#include <memory>
#include <new>
#include <utility>

namespace rt {

template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

}  // namespace rt
