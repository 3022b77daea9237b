#include "pn.h"

#include <cstring>
#include <new>

#include "blob_io.h"

namespace {
constexpr char kMagic[4] = {'P', 'N', '_', '_'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kBlobBytes = ZK_BLOB_HDR_BYTES + 8;

uint64_t width_mask(uint32_t length)
{
    return length >= 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
}

inline uint64_t parity(uint64_t x) { return static_cast<uint64_t>(__builtin_parityll(x)); }

// Eight Galois steps at once.  For a register r within the mask, the next
// eight chips are a function of its low octet b alone, and eight steps take
// r to (r >> 8) ^ step8(b): the stages above the octet only shift down
// (they reach stage 0 on the ninth step) and the register is linear.
// Valid for length >= 8, where (r >> 8) stays within the mask.
struct galois_octet_table {
    uint64_t next[256];   // step8(b): the register after 8 steps from b
    uint64_t chips[256];  // the 8 chips from b, one per octet, first chip lowest
};

void build_octet_table(galois_octet_table& t, uint64_t poly, uint64_t mask)
{
    for (uint64_t b = 0; b < 256; ++b) {
        uint64_t r = b;
        uint64_t chips = 0;
        for (int j = 0; j < 8; ++j) {
            const uint64_t out = r & 1;
            chips |= out << (8 * j);
            r = mask & ((r >> 1) ^ (out ? poly : 0));
        }
        t.next[b] = r;
        t.chips[b] = chips;
    }
}

// Below this many chips the table costs more than it saves.
constexpr uint64_t kOctetTableMin = 4096;

uint64_t galois_run(uint64_t reg, uint64_t poly, uint64_t mask, uint64_t n, uint8_t* out)
{
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t bit = reg & 1;
        out[i] = static_cast<uint8_t>(bit);
        reg = mask & ((reg >> 1) ^ (poly & (uint64_t{0} - bit)));
    }
    return reg;
}
}  // namespace

// clang-format off
const uint64_t mls_poly_table[63] = {
    0x3, 0x5, 0x9, 0x12, 0x21, 0x41, 0x8E, 0x108,                         // 2-9
    0x204, 0x402, 0x829, 0x100D, 0x2015, 0x4001, 0x8016, 0x10004,         // 10-17
    0x20013, 0x40013, 0x80004, 0x100002, 0x200001, 0x400010, 0x80000D,    // 18-24
    0x1000004, 0x2000023, 0x4000013, 0x8000004, 0x10000002, 0x20000029,   // 25-30
    0x40000004, 0x80000057, 0x100000029, 0x200000073, 0x400000002,        // 31-35
    0x80000003B, 0x100000001F, 0x2000000031, 0x4000000008, 0x800000001C,  // 36-40
    0x10000000004, 0x2000000001F, 0x4000000002C, 0x80000000032,           // 41-44
    0x10000000000D, 0x200000000097, 0x400000000010, 0x80000000005B,       // 45-48
    0x1000000000038, 0x200000000000E, 0x4000000000025, 0x8000000000004,   // 49-52
    0x10000000000023, 0x2000000000003E, 0x40000000000023,                 // 53-55
    0x8000000000004A, 0x100000000000016, 0x200000000000031,               // 56-58
    0x40000000000003D, 0x800000000000001, 0x1000000000000013,             // 59-61
    0x2000000000000034, 0x4000000000000001, 0x800000000000000D,           // 62-64
};
// clang-format on

uint64_t tessel_mls_poly(uint32_t n)
{
    return (n >= 2 && n <= 64) ? mls_poly_table[n - 2] : 0;
}

pn_t* pn_create(uint64_t poly, uint64_t seed, uint32_t length, int32_t lfsr)
{
    if (length == 0 || length > 64 || seed == 0) return nullptr;
    auto* r = new (std::nothrow) pn_t{};
    if (!r) return nullptr;
    r->mask = width_mask(length);
    r->poly = poly & r->mask;
    r->seed = seed & r->mask;
    r->reg = r->seed;
    r->fibonacci = lfsr == PN_FIBONACCI ? 1 : 0;
    r->top = static_cast<int32_t>(length - 1);
    if (r->fibonacci) {
        // Galois stage k feeding back corresponds to Fibonacci stage k + 1
        // being tapped; stage 0 always is, and poly bit length - 1 is unused.
        r->fib_taps = (1 | ((r->poly & width_mask(length - 1)) << 1)) & r->mask;
    }
    return r;
}

void pn_destroy(pn_t* rec) { delete rec; }

void pn_reset(pn_t* rec) { rec->reg = rec->seed; }

uint64_t pn_generate(pn_t* rec, uint64_t n, uint8_t* out, uint64_t cap)
{
    const uint64_t count = n < cap ? n : cap;
    if (count == 0) return 0;
    const uint64_t mask = rec->mask;
    uint64_t reg = rec->reg;
    if (rec->fibonacci) {
        const uint64_t taps = rec->fib_taps;
        const int top = rec->top;
        for (uint64_t i = 0; i < count; ++i) {
            out[i] = static_cast<uint8_t>(reg & 1);
            const uint64_t f = parity(reg & taps);
            reg = (f << top) | (reg >> 1);
        }
        rec->reg = reg;
        return count;
    }
    const uint64_t poly = rec->poly;
    uint64_t done = 0;
    if (count >= kOctetTableMin && rec->top >= 7) {
        // One scalar step brings a register restored from a blob within the
        // mask, which the octet table needs.
        reg = galois_run(reg, poly, mask, 1, out);
        done = 1;
        galois_octet_table t;
        build_octet_table(t, poly, mask);
        for (; done + 8 <= count; done += 8) {
            const uint64_t b = reg & 0xFF;
            std::memcpy(out + done, &t.chips[b], 8);
            reg = (reg >> 8) ^ t.next[b];
        }
    }
    rec->reg = galois_run(reg, poly, mask, count - done, out + done);
    return count;
}

uint64_t pn_generate_max_out(const void*) { return 0; }

uint64_t pn_state_bytes() { return kBlobBytes; }

void pn_get_state(const pn_t* rec, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, kBlobBytes);
    w.put<uint64_t>(rec->reg);
}

int pn_set_state(pn_t* rec, const void* blob)
{
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, kBlobBytes)) return ZK_EBLOB;
    rec->reg = r.get<uint64_t>();
    return ZK_OK;
}
