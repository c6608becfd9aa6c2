// Global allocation functions that count what the benchmark thread allocates while asked to.
// They live apart from the benchmarks so that no call site sees both malloc and new inlined.
#include <cstdlib>
#include <new>

#include "counting_new.hpp"

namespace quillet::bench {
thread_local bool counting = false;
thread_local size_t allocations = 0;
thread_local size_t allocated_bytes = 0;
}  // namespace quillet::bench

void* operator new(size_t size) {
  using namespace quillet::bench;
  if (counting) {
    ++allocations;
    allocated_bytes += size;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
