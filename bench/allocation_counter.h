// Counts every heap allocation of the process, the plug-ins' included: the benchmark defines the
// allocation functions (and exports them, ENABLE_EXPORTS), so loaded modules call these too.
// Include in exactly one file of a benchmark.
#pragma once

#include <atomic>
#include <cstddef>

inline std::atomic<long> allocations{0};

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
