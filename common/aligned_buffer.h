// The engines' one aligned allocator and the owner of what it gives.
// Blocks start on a 64-byte boundary (a cache line, and the widest vector a
// kernel loads) and span whole lines; aligned_free releases them.  An engine
// keeps such a buffer in a zk::aligned_buffer<T>, a std::unique_ptr that
// releases it the same way, so a record that owns its buffers frees them by
// being destroyed and no error path leaks.  Nothing here throws: a size that
// overflows, or memory that cannot be had, gives nothing.  Header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace zk {

inline constexpr uint64_t ALIGNED_LINE = 64;

// `bytes` rounded up to whole lines (one line for 0): what aligned_alloc
// takes for them.  0 when the rounding overflows.
constexpr uint64_t aligned_bytes(uint64_t bytes)
{
    if (bytes > UINT64_MAX - (ALIGNED_LINE - 1)) return 0;
    return bytes ? (bytes + ALIGNED_LINE - 1) & ~(ALIGNED_LINE - 1) : ALIGNED_LINE;
}

// A block of at least `bytes` bytes (aligned_bytes(bytes)) at a 64-byte
// boundary, its contents undefined; nullptr on overflow or without memory
// (no object spans more than PTRDIFF_MAX bytes, so neither does a block).
inline void* aligned_alloc(uint64_t bytes)
{
    const uint64_t total = aligned_bytes(bytes);
    if (total == 0 || total > static_cast<uint64_t>(PTRDIFF_MAX)) return nullptr;
    return std::aligned_alloc(ALIGNED_LINE, static_cast<size_t>(total));
}

// Releases a block of aligned_alloc; nothing for nullptr.
inline void aligned_free(void* p) { std::free(p); }

struct aligned_deleter {
    void operator()(void* p) const { aligned_free(p); }
};

template <class T>
using aligned_buffer = std::unique_ptr<T[], aligned_deleter>;

// n zeroed values of T at a 64-byte boundary (the whole block zeroed, a
// line for n = 0), or empty, also when n values overflow a size.
template <class T>
aligned_buffer<T> aligned_zeroed(uint64_t n)
{
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= ALIGNED_LINE, "plain values only");
    if (n > (UINT64_MAX - (ALIGNED_LINE - 1)) / sizeof(T)) return nullptr;
    void* p = aligned_alloc(n * sizeof(T));
    if (p) std::memset(p, 0, static_cast<size_t>(aligned_bytes(n * sizeof(T))));
    return aligned_buffer<T>(static_cast<T*>(p));
}

}  // namespace zk
