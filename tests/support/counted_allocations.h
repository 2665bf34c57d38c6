// This program's operator new, counting what the test's own thread allocates while a call runs:
// what a step copies, without timing it; or refusing that thread's allocations past a count, as
// when memory runs out in the middle of a call. It defines the replaceable allocation functions, so only
// one file of a test program includes it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace corvantis::test {

struct Allocations {
  std::size_t count = 0;  // calls
  std::size_t bytes = 0;
};

namespace detail {
namespace {
thread_local bool counting = false;
thread_local Allocations counted;
thread_local bool refusing = false;
thread_local std::size_t refusedAfter = 0;
thread_local bool refused = false;

void* allocate(std::size_t size) {
  if (refusing) {
    if (refusedAfter == 0) {
      refused = true;
      throw std::bad_alloc();
    }
    --refusedAfter;
  }
  if (counting) {
    ++counted.count;
    counted.bytes += size;
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
}  // namespace
}  // namespace detail

// What the call allocates on this thread.
template <typename Call>
Allocations allocatedBy(Call call) {
  detail::counted = {};
  detail::counting = true;
  call();
  detail::counting = false;
  return detail::counted;
}

// Runs the call with every allocation of this thread after the first `allowed` refused
// (std::bad_alloc); true when one was.
template <typename Call>
bool refusingAllocationsAfter(std::size_t allowed, Call call) {
  detail::refused = false;
  detail::refusedAfter = allowed;
  detail::refusing = true;
  call();
  detail::refusing = false;
  return detail::refused;
}

}  // namespace corvantis::test

void* operator new(std::size_t size) { return corvantis::test::detail::allocate(size); }
void* operator new[](std::size_t size) { return corvantis::test::detail::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return corvantis::test::detail::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
