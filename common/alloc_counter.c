/* alloc_counter: a test-only preload library that counts heap allocations.
 * Loaded with LD_PRELOAD, it stands in front of the C library's allocation
 * functions and, between zk_alloc_counter_start() and
 * zk_alloc_counter_stop(), counts every call of malloc, calloc, realloc,
 * reallocarray, posix_memalign, aligned_alloc, memalign, valloc and pvalloc
 * made by any thread.  The memory itself still comes from the C library
 * (its __libc_* entry points), so free needs no wrapper.  Tests use it to
 * show that a hot path allocates nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

#define ZK_EXPORT __attribute__((visibility("default")))

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_int counting;
static atomic_ullong count;

static void note(void)
{
    if (atomic_load_explicit(&counting, memory_order_relaxed))
        atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
}

ZK_EXPORT void zk_alloc_counter_start(void)
{
    atomic_store(&count, 0);
    atomic_store(&counting, 1);
}

/* Stops counting and returns the number of allocations since the start. */
ZK_EXPORT unsigned long long zk_alloc_counter_stop(void)
{
    atomic_store(&counting, 0);
    return atomic_load(&count);
}

ZK_EXPORT void* malloc(size_t size)
{
    note();
    return __libc_malloc(size);
}

ZK_EXPORT void* calloc(size_t count_, size_t size)
{
    note();
    return __libc_calloc(count_, size);
}

ZK_EXPORT void* realloc(void* p, size_t size)
{
    note();
    return __libc_realloc(p, size);
}

ZK_EXPORT void* reallocarray(void* p, size_t count_, size_t size)
{
    note();
    if (size && count_ > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(p, count_ * size);
}

ZK_EXPORT void* memalign(size_t align, size_t size)
{
    note();
    return __libc_memalign(align, size);
}

ZK_EXPORT void* aligned_alloc(size_t align, size_t size)
{
    note();
    return __libc_memalign(align, size);
}

ZK_EXPORT int posix_memalign(void** out, size_t align, size_t size)
{
    note();
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(align, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

ZK_EXPORT void* valloc(size_t size)
{
    note();
    return __libc_memalign(4096, size);
}

ZK_EXPORT void* pvalloc(size_t size)
{
    note();
    return __libc_memalign(4096, (size + 4095) & ~(size_t)4095);
}
