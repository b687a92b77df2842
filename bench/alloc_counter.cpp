// The replacement allocator of the benchmark programs: glibc's own allocator
// behind a counter. The executable's malloc interposes on every shared
// library's, so the count also takes in what a loaded driver or the C library
// allocates. operator new goes straight to glibc so that one new counts once.
#include "alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

extern "C" {
// The __libc_ entry points reach glibc's allocator directly, so the replacements below can forward
// to it without calling themselves.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace {

// Relaxed atomic: threads may allocate at once and only the running total matters, not its order
// against other memory.
std::atomic<uint64_t> g_allocations{0};

void Counted() { g_allocations.fetch_add(1, std::memory_order_relaxed); }

void *NewOrThrow(size_t size) {
  Counted();
  // A zero-byte new must still return a distinct non-null pointer, so size 0 asks glibc for one
  // byte.
  void *pointer = __libc_malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

void *AlignedNewOrThrow(size_t size, std::align_val_t alignment) {
  Counted();
  // The align_val_t becomes the plain byte alignment memalign takes; size 0 again becomes one
  // byte.
  void *pointer = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

namespace zylbench {
// Callers take the difference of two reads, one before a run and one after it.
uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace zylbench

extern "C" {

void *malloc(size_t size) {
  Counted();
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  Counted();
  return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size) {
  Counted();
  // Each realloc call counts as one allocation, whether or not the block moves.
  return __libc_realloc(pointer, size);
}

// Releases are not counted: the counter tallies allocations only.
void free(void *pointer) { __libc_free(pointer); }

void *memalign(size_t alignment, size_t size) {
  Counted();
  return __libc_memalign(alignment, size);
}

// Only memalign calls Counted, so an aligned_alloc counts once.
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) {
  // The alignment must be a power of two of at least pointer size. For example, 8 passes because 8
  // & 7 is 0, and 12 fails because 12 & 11 is 8. A refused call returns EINVAL without counting or
  // touching *out.
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void *pointer = memalign(alignment, size);
  // A failed attempt has already been counted by memalign, and *out stays unchanged.
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

void *valloc(size_t size) { return memalign(4096, size); }

}  // extern "C"

void *operator new(size_t size) { return NewOrThrow(size); }
void *operator new[](size_t size) { return NewOrThrow(size); }
// Returns null on failure instead of throwing, and counts itself rather than going through
// NewOrThrow.
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  Counted();
  return __libc_malloc(size == 0 ? 1 : size);
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void *operator new(size_t size, std::align_val_t alignment) { return AlignedNewOrThrow(size, alignment); }
void *operator new[](size_t size, std::align_val_t alignment) { return AlignedNewOrThrow(size, alignment); }
// Every new above took its block from glibc, so each delete form ignores its size and alignment
// and hands the block to __libc_free.
void operator delete(void *pointer) noexcept { __libc_free(pointer); }
void operator delete[](void *pointer) noexcept { __libc_free(pointer); }
void operator delete(void *pointer, size_t) noexcept { __libc_free(pointer); }
void operator delete[](void *pointer, size_t) noexcept { __libc_free(pointer); }
void operator delete(void *pointer, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete[](void *pointer, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete(void *pointer, size_t, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete[](void *pointer, size_t, std::align_val_t) noexcept { __libc_free(pointer); }
