#pragma once

#include <cstddef>

namespace quillet::bench {

/// While true, every `operator new` on this thread is counted below.
extern thread_local bool counting;
/// Calls of `operator new` on this thread while counting.
extern thread_local size_t allocations;
/// Bytes asked of `operator new` on this thread while counting.
extern thread_local size_t allocated_bytes;

}  // namespace quillet::bench
