/*
 * Produces chips from two registers held in the record. Creation masks taps and seeds and loads
 * the seeds into the live registers; generation steps both and stores them back, so successive
 * calls continue one sequence until a reset restarts it. A saved blob carries only the two
 * registers, so it resumes the sequence only in a record created with the same taps and length.
 */
#include "gold.h"

#include <new>

#include "blob_io.h"

namespace {
constexpr char kMagic[4] = {'G', 'O', 'L', 'D'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kBlobBytes = ZK_BLOB_HDR_BYTES + 16;

inline uint64_t parity(uint64_t x) { return static_cast<uint64_t>(__builtin_parityll(x)); }
}  // namespace

gold_t* gold_create(uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b, uint32_t length)
{
    if (length == 0 || length > 64 || seed_a == 0 || seed_b == 0) return nullptr;
    auto* r = new (std::nothrow) gold_t{};
    if (!r) return nullptr;
    // Shifting a 64-bit value by 64 is undefined, so that length takes all ones directly; length 5
    // gives 31.
    r->mask = length >= 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
    r->length = length;
    r->taps_a = taps_a & r->mask;
    r->taps_b = taps_b & r->mask;
    r->seed_a = seed_a & r->mask;
    r->seed_b = seed_b & r->mask;
    r->reg_a = r->seed_a;
    r->reg_b = r->seed_b;
    return r;
}

void gold_destroy(gold_t* rec) { delete rec; }

void gold_reset(gold_t* rec)
{
    rec->reg_a = rec->seed_a;
    rec->reg_b = rec->seed_b;
}

uint64_t gold_generate(gold_t* rec, uint64_t n, uint8_t* out, uint64_t cap)
{
    const uint64_t count = n < cap ? n : cap;
    const uint64_t mask = rec->mask, ta = rec->taps_a, tb = rec->taps_b;
    const unsigned top = rec->length - 1;
    uint64_t a = rec->reg_a, b = rec->reg_b;
    for (uint64_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>(((a ^ b) >> top) & 1);
        const uint64_t fa = parity(a & ta), fb = parity(b & tb);
        // Feedback enters at bit 0 and the mask drops the bit shifted past the top: at length 3
        // with taps 6, register 5 has parity 1 and becomes 3.
        a = mask & ((a << 1) | fa);
        b = mask & ((b << 1) | fb);
    }
    rec->reg_a = a;
    rec->reg_b = b;
    return count;
}

uint64_t gold_state_bytes() { return kBlobBytes; }

void gold_get_state(const gold_t* rec, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, kBlobBytes);
    w.put<uint64_t>(rec->reg_a);
    w.put<uint64_t>(rec->reg_b);
}

int gold_set_state(gold_t* rec, const void* blob)
{
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, kBlobBytes)) return ZK_EBLOB;
    const uint64_t a = r.get<uint64_t>();
    const uint64_t b = r.get<uint64_t>();
    rec->reg_a = a;
    rec->reg_b = b;
    return ZK_OK;
}
