// Frame objects: the two creates over the four-field configuration, the
// build, the repeated copy of the built frame and the stored-layout reads.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "clib_common.h"
#include "platform.h"
#include "tessel_frame_internal.h"

using namespace tessel_frame_detail;

namespace {

// Creates, builds and reads back frame objects, holding each new one in a unique_ptr until it is
// complete so that an early return frees it. Both creates fill cfg through configure_all;
// frame_create then converts, lays out and builds at once, while frame_create_deferred stops at
// the description and leaves the rest to frame_build. A present built buffer marks an object as
// built, and it is stored together with nbits only after the kernels have produced the full
// length. The bit readers tile that buffer into the caller's array, and the layout readers return
// zeros until a layout has been stored.
struct owned_frame_deleter {
    void operator()(frame_t* f) const { delete f; }
};
using owned_frame = std::unique_ptr<frame_t, owned_frame_deleter>;

owned_frame configure_all(TESSEL_FRAME_CONFIG_PARAMS)
{
    // The parentheses value-initialise the frame, so its counts, layout, nbits and description
    // start at zero, which the readers below rely on for an open object.
    owned_frame obj(new (std::nothrow) frame_t());
    if (!obj) return nullptr;
    tessel_frame_t& c = obj->cfg;
    // make_seq receives the owning object as well as the slot to fill; a failure in any of the
    // three sources drops the whole object.
    if (!make_seq(obj.get(), &c.preamble, preamble_kind, preamble, preamble_len, preamble_nbits, preamble_poly,
                   preamble_seed, preamble_reg_bits, preamble_lfsr, preamble_taps_a, preamble_seed_a,
                   preamble_taps_b, preamble_seed_b) ||
        !make_seq(obj.get(), &c.sync, sync_kind, sync, sync_len, sync_nbits, sync_poly, sync_seed, sync_reg_bits,
                   sync_lfsr, sync_taps_a, sync_seed_a, sync_taps_b, sync_seed_b) ||
        !make_seq(obj.get(), &c.payload, payload_kind, payload, payload_len, payload_nbits, payload_poly,
                   payload_seed, payload_reg_bits, payload_lfsr, payload_taps_a, payload_seed_a, payload_taps_b,
                   payload_seed_b))
        return nullptr;
    c.preamble_reps = preamble_reps;
    c.crc = crc;
    return obj;
}

// A zeroed buffer of n octets (a bit no kernel writes reads 0), or nothing
// when the machine cannot hold it.
std::unique_ptr<uint8_t[]> zeroed(uint64_t n)
{
    zk::mem_budget b;
    b.add(n);
    if (!b.fits()) return nullptr;
    // The trailing () zeroes the array, and nothrow turns a failed allocation into the same null
    // result as a refused budget.
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]());
}

// The first value bounds block doubling for an existing array, 256 KiB; the second is the output
// length, 16 MiB, from which streaming stores take over.
constexpr uint64_t kBlockBytes = uint64_t{1} << 18;
constexpr uint64_t kStreamBytes = uint64_t{1} << 24;
// Into new memory the block stays in the first-level cache while the pages
// it is copied to come in (their lines are written, and so cached, as well).
constexpr uint64_t kFreshBlockBytes = uint64_t{1} << 15;

// memcpy with non-temporal stores for the aligned middle.
void stream_copy(uint8_t* dst, const uint8_t* src, uint64_t n)
{
    // Octets to copy before dst reaches a 16-byte boundary, which _mm_stream_si128 requires: an
    // address ending in 5 gives 11, and an aligned one gives 16 & 15 = 0. src may have a different
    // alignment, hence the unaligned loads.
    const uint64_t head = std::min<uint64_t>(n, (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15);
    std::memcpy(dst, src, head);
    uint64_t i = head;
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
    }
    // Copies the last 0 to 63 octets, or nothing when the length ran out in the head.
    std::memcpy(dst + i, src + i, n - i);
}

// Must list the names in the order of TESSEL_FRAME_CONFIG_PARAMS: many neighbours share an integer
// type, so a swap would compile silently.
#define TESSEL_FRAME_CONFIG_ARGS                                                                               \
    preamble_kind, preamble, preamble_len, preamble_nbits, preamble_reps, preamble_poly, preamble_seed,        \
        preamble_reg_bits, preamble_lfsr, preamble_taps_a, preamble_seed_a, preamble_taps_b, preamble_seed_b,  \
        sync_kind, sync, sync_len, sync_nbits, sync_poly, sync_seed, sync_reg_bits, sync_lfsr, sync_taps_a,    \
        sync_seed_a, sync_taps_b, sync_seed_b, payload_kind, payload, payload_len, payload_nbits, payload_poly, \
        payload_seed, payload_reg_bits, payload_lfsr, payload_taps_a, payload_seed_a, payload_taps_b,          \
        payload_seed_b, crc

}  // namespace

frame_t* frame_create(TESSEL_FRAME_CONFIG_PARAMS)
{
    owned_frame obj = configure_all(TESSEL_FRAME_CONFIG_ARGS);
    if (!obj) return nullptr;
    if (tessel_frame_to_desc(&obj->cfg, &obj->desc) != 0 || frame_desc_layout(&obj->desc, &obj->layout) != 0)
        return nullptr;
    obj->named = named_layout(obj->layout);
    const uint64_t n = obj->named.total_bits;
    if (n == 0) return nullptr;
    // One octet per bit, so the bit count is also the buffer size. No registry is passed because
    // the only stage a four-field frame can have is CRC-16, which has a built-in kernel.
    std::unique_ptr<uint8_t[]> built = zeroed(n);
    if (!built || frame_desc_materialise(&obj->desc, nullptr, built.get(), n) != n) return nullptr;
    obj->built = std::move(built);
    obj->nbits = n;
    return obj.release();
}

frame_t* frame_create_deferred(TESSEL_FRAME_CONFIG_PARAMS)
{
    owned_frame obj = configure_all(TESSEL_FRAME_CONFIG_ARGS);
    if (!obj) return nullptr;
    // With a zero total the description keeps its zeroed state, with no fields or stages, and the
    // object is still returned for later editing.
    if (tessel_frame_total_bits(&obj->cfg) != 0) tessel_frame_to_desc(&obj->cfg, &obj->desc);
    return obj.release();
}

// Deleting the object also releases its literal copies and built bits through their unique_ptr
// members; null is accepted.
void frame_destroy(frame_t* obj) { delete obj; }

int32_t frame_build(frame_t* obj)
{
    if (!obj || obj->built) return ZK_EINVAL;
    // Laid out into a local because a refused layout must not be used, and the object has to stay
    // open and unchanged on failure.
    frame_layout_t lo;
    if (frame_desc_layout(&obj->desc, &lo) != 0 || lo.emitted_bits == 0) return ZK_EINVAL;
    // Sized by the emitted length rather than total_bits, since an emitting stage can make the
    // output longer than the frame.
    const uint64_t n = lo.emitted_bits;
    const frame_kernel_registry_t reg = coding_kernels();
    std::unique_ptr<uint8_t[]> built = zeroed(n);
    if (!built || frame_desc_materialise(&obj->desc, &reg, built.get(), n) != n) return ZK_EINVAL;
    // Only a successful build stores its layout: an open object reads zeros.
    obj->layout = lo;
    obj->built = std::move(built);
    obj->nbits = n;
    return ZK_OK;
}

uint64_t frame_bits_max_out(const frame_t* obj, uint64_t n)
{
    if (!obj) return 0;
    uint64_t r;
    // An open object has nbits 0 and so gives 0; an overflowing product saturates instead of
    // wrapping to a size that looks small.
    return zk_checked_mul(n, obj->nbits, &r) ? r : UINT64_MAX;
}

namespace {

uint64_t repeat_frame(const frame_t* obj, uint64_t n, uint8_t* out, uint64_t cap, bool fresh)
{
    if (!obj || !out || !obj->built || obj->nbits == 0) return 0;
    const uint64_t nb = obj->nbits;
    // Clamping the count by division keeps k * nb within cap, so it cannot overflow. With nb =
    // 100, cap = 250 and n = 5, k is 2 and 200 bits are written; a partial frame is never emitted.
    const uint64_t k = n < cap / nb ? n : cap / nb;
    const uint64_t total = k * nb;
    if (total == 0) return 0;
    // One frame, then a block of whole frames doubled up to about 256 KiB,
    // which stays in cache while it is copied on; long outputs into an
    // existing array are written with streaming stores (they would only
    // push the block out of cache).
    std::memcpy(out, obj->built.get(), nb);
    uint64_t block = nb, done = nb;
    const uint64_t limit = fresh ? kFreshBlockBytes : kBlockBytes;
    // The source is the start of out itself, and n never exceeds done, so the memcpy ranges do not
    // overlap. The limit is tested before each doubling, so the block can pass it: 1000-bit frames
    // grow to 256000, still below 262144, and end at 512000. A frame already at the limit is used
    // as the block unchanged.
    while (done < total && block < limit) {
        const uint64_t n = std::min(block, total - done);
        std::memcpy(out + done, out, n);
        done += n;
        block = done;
    }
    const bool stream = !fresh && total >= kStreamBytes;
    // The block holds whole frames, so each copy starts on a frame boundary. The last one is cut
    // to what remains, and done may then step past total, which just ends the loop.
    for (; done < total; done += block) {
        const uint64_t n = std::min(block, total - done);
        if (stream)
            stream_copy(out + done, out, n);
        else
            std::memcpy(out + done, out, n);
    }
    // Streaming stores are weakly ordered; the fence puts them ahead of any later store, such as
    // one telling another thread that the data is ready.
    if (stream) _mm_sfence();
    return total;
}

}  // namespace

uint64_t frame_bits(const frame_t* obj, uint64_t n, uint8_t* out, uint64_t cap)
{
    return repeat_frame(obj, n, out, cap, false);
}

uint64_t frame_bits_fresh(const frame_t* obj, uint64_t n, uint8_t* out, uint64_t cap)
{
    return repeat_frame(obj, n, out, cap, true);
}

// Only frame_create fills named, so an object built through frame_build reads as zeros here.
tessel_frame_layout_t frame_layout(const frame_t* obj) { return obj ? obj->named : tessel_frame_layout_t{}; }

// Counts come from the description, so they are current while the object is open, unlike the
// offset and length readers below.
uint32_t frame_n_fields(const frame_t* obj) { return obj ? obj->desc.n_fields : 0; }

uint32_t frame_n_stages(const frame_t* obj) { return obj ? obj->desc.n_stages : 0; }

uint64_t frame_field_off(const frame_t* obj, uint64_t i)
{
    // Bounded by the stored layout's count, which is zero while open. A result of 0 is ambiguous,
    // as the first field also starts at 0.
    return obj && i < obj->layout.n_fields ? obj->layout.field_off[i] : 0;
}

uint64_t frame_field_bits(const frame_t* obj, uint64_t i)
{
    return obj && i < obj->layout.n_fields ? obj->layout.field_bits[i] : 0;
}

uint64_t frame_stage_first(const frame_t* obj, uint64_t i)
{
    return obj && i < obj->layout.n_stages ? obj->layout.stages[i].first : 0;
}

uint64_t frame_stage_bits(const frame_t* obj, uint64_t i)
{
    return obj && i < obj->layout.n_stages ? obj->layout.stages[i].bits : 0;
}
