// Replaces the global allocation operators of the test program that includes it, so that a test
// can count the allocations of its own thread or make them fail. The replaced operators are
// ordinary definitions: include this header in exactly one source file of a program.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace velkoro::platform::testing {

// Allocations made by this thread through the replaced operators so far.
inline thread_local std::size_t t_allocations = 0;
// While set, every allocation of this thread fails (std::bad_alloc, or nullptr for the nothrow
// forms); other threads allocate as usual.
inline thread_local bool t_fail_allocations = false;

// Makes every allocation of this thread fail while it lives.
struct FailingAllocations {
  FailingAllocations() noexcept { t_fail_allocations = true; }
  ~FailingAllocations() { t_fail_allocations = false; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace velkoro::platform::testing

// Kept out of line: inlined into a caller, the compiler would pair the malloc and free across
// the replaced operators and warn about a new/free mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++velkoro::platform::testing::t_allocations;
  if (!velkoro::platform::testing::t_fail_allocations) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms must come from the same allocator as the deletes above (std::stable_sort's
// temporary buffer uses them); otherwise a sanitizer build sees mismatched new and free.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++velkoro::platform::testing::t_allocations;
  if (velkoro::platform::testing::t_fail_allocations) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
