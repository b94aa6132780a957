// The test binary's own malloc family: it forwards to the C library's allocator and counts the
// calls of threads that asked for it. operator new reaches it through malloc, and so do the
// FFmpeg libraries. Sanitizer builds keep their own allocators and count nothing.
#include "tests/alloc_counter.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TERN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TERN_SANITIZED 1
#endif
#endif

namespace {
// Initial-exec TLS of the executable: reading it never allocates, even from inside malloc.
thread_local __attribute__((tls_model("initial-exec"))) int countingDepth = 0;
thread_local __attribute__((tls_model("initial-exec"))) uint64_t allocations = 0;

inline void note() {
    if (countingDepth > 0) ++allocations;
}
}  // namespace

#ifndef TERN_SANITIZED
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
    note();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    note();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    note();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    note();
    // EINVAL and ENOMEM as the C library answers them.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;
    *out = p;
    return 0;
}
}
#endif

namespace tern::testing {

AllocationCounter::AllocationCounter() : start_(allocations) {
    ++countingDepth;
}

AllocationCounter::~AllocationCounter() {
    --countingDepth;
}

uint64_t AllocationCounter::count() const {
    return allocations - start_;
}

bool AllocationCounter::available() {
#ifdef TERN_SANITIZED
    return false;
#else
    return true;
#endif
}

}  // namespace tern::testing
