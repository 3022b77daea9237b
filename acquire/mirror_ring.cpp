// mirror_ring: see mirror_ring.h.
//
// Memory order: the producer publishes the write index with a release store
// after its copy, the consumer publishes the read index with a release store
// after it is done with the window; each side reads the other's index with
// an acquire load.  Each side owns its index, so on the producer's or the
// consumer's thread the fill it computes is exact.
#include "mirror_ring.h"

#include <cstring>
#include <new>

#include "clib_common.h"
#include "platform.h"

namespace {

constexpr uint64_t SAMPLE_BYTES = sizeof(std::complex<float>);
static_assert(SAMPLE_BYTES == 8);

// Builds the record around views made by map(bytes, &view).
template <class Map>
mirror_ring_t* build(uint64_t L, Map&& map)
{
    const uint64_t S = mirror_ring_capacity(L);
    uint64_t bytes, doubled;
    if (L == 0 || S == 0 || !zk_checked_mul(S, SAMPLE_BYTES, &bytes) || !zk_checked_mul(bytes, 2, &doubled))
        return nullptr;
    zk::mirror_view view;
    if (!map(bytes, &view)) return nullptr;
    auto* ring = new (std::nothrow) mirror_ring_t{};
    if (!ring) {
        zk::mirror_unmap(&view);
        return nullptr;
    }
    ring->ring_storage = static_cast<std::complex<float>*>(view.base);
    ring->ring_mask = S - 1;
    ring->ring_capacity = L;
    ring->ring_section = -1;
    return ring;
}

}  // namespace

uint64_t mirror_ring_capacity(uint64_t n)
{
    if (n > MIRROR_RING_MAX_CAPACITY) return 0;
    uint64_t s = next_pow_two(n);
    const uint64_t g = zk::alloc_granularity();
    while (s != 0 && s * SAMPLE_BYTES < g) s *= 2;
    return s;
}

mirror_ring_t* mirror_ring_create(uint64_t L)
{
    return build(L, [](uint64_t bytes, zk::mirror_view* v) { return zk::mirror_map_memory(bytes, v); });
}

mirror_ring_t* mirror_ring_create_file(int fd, uint64_t L)
{
    if (fd < 0) return nullptr;
    return build(L, [fd](uint64_t bytes, zk::mirror_view* v) { return zk::mirror_map_file(fd, bytes, v); });
}

void mirror_ring_destroy(mirror_ring_t* ring)
{
    if (!ring) return;
    zk::mirror_view view;
    view.base = ring->ring_storage;
    view.bytes = (ring->ring_mask + 1) * SAMPLE_BYTES;
    zk::mirror_unmap(&view);
    zk::file_close(ring->ring_section);
    delete ring;
}

uint64_t mirror_ring_fill(const mirror_ring_t* ring)
{
    // Read index first: it never passes the write index read after it.
    const uint64_t r = ring->ring_read.load(std::memory_order_acquire);
    const uint64_t w = ring->ring_write.load(std::memory_order_acquire);
    return w - r;
}

uint64_t mirror_ring_room(const mirror_ring_t* ring)
{
    const uint64_t fill = mirror_ring_fill(ring);
    return fill < ring->ring_capacity ? ring->ring_capacity - fill : 0;
}

int mirror_ring_write(mirror_ring_t* ring, const std::complex<float>* x, uint64_t n)
{
    const uint64_t w = ring->ring_write.load(std::memory_order_relaxed);
    const uint64_t r = ring->ring_read.load(std::memory_order_acquire);
    const uint64_t L = ring->ring_capacity;
    if (n > L || n > r + L - w) {
        ring->ring_dropped.fetch_add(n, std::memory_order_relaxed);
        return ZK_EINVAL;
    }
    if (n == 0) return ZK_OK;
    // n <= L <= S: the run ends inside the second view.
    std::memcpy(ring->ring_storage + (w & ring->ring_mask), x, n * SAMPLE_BYTES);
    ring->ring_write.store(w + n, std::memory_order_release);
    return ZK_OK;
}

std::complex<float>* mirror_ring_peek(const mirror_ring_t* ring)
{
    return ring->ring_storage + (ring->ring_read.load(std::memory_order_relaxed) & ring->ring_mask);
}

void mirror_ring_consume(mirror_ring_t* ring, uint64_t n)
{
    const uint64_t r = ring->ring_read.load(std::memory_order_relaxed);
    const uint64_t fill = ring->ring_write.load(std::memory_order_acquire) - r;
    // Releasing more than the fill would let the read index pass the write
    // index, and every later window would run past the data.
    if (n > fill) n = fill;
    ring->ring_read.store(r + n, std::memory_order_release);
}

void mirror_ring_rewind(mirror_ring_t* ring)
{
    ring->ring_write.store(0, std::memory_order_release);
    ring->ring_read.store(0, std::memory_order_release);
}

int mirror_ring_flush(const mirror_ring_t* ring)
{
    return zk::map_flush(ring->ring_storage, (ring->ring_mask + 1) * SAMPLE_BYTES) ? ZK_OK : ZK_EINVAL;
}

uint64_t mirror_ring_storage_capacity(const mirror_ring_t* ring) { return ring->ring_mask + 1; }

uint64_t mirror_ring_dropped(const mirror_ring_t* ring)
{
    return ring->ring_dropped.load(std::memory_order_relaxed);
}
