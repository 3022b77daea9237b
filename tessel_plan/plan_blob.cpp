// The plan blob "PLN0" version 1 and the plan file holding the same bytes.
// Little-endian, no padding:
//   0   "PLN0"          4   u16 version 1   6   u8 1   7   u8 0 (not examined)
//   8   u64 PLAN_CACHE_TAG                  16  u64 L, the scene JSON's bytes
//   24  the scene JSON text (no NUL)        24 + L   u64 E, the entries
//   32 + L  E records: u64 n, then n cf32 samples (the entry's cache)
// The first eight bytes have the state-blob header's form, but the blob has
// no length word: its size is L + 32 + the sum of 8 + 8 n.
//
// A blob is outside input.  The text is rebuilt into a plan by plan_build,
// so every refusal of a scene applies; the stored caches are used only when
// the whole entry section is sound and the tag is ours, and only for entries
// whose stored length is their segment's on-time.  Every bound is tested so
// that it cannot overflow, and fields at any alignment are read by copying.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "blob_io.h"
#include "clib_common.h"
#include "plan_internal.h"
#include "platform.h"

namespace {

constexpr char kMagic[4] = {'P', 'L', 'N', '0'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kHeadBytes = 24;  // magic to L

uint64_t read_u64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The header's checks: the magic, the version, byte 6, and a text that
// ends inside a blob of len bytes with room for the entry count after it
// (tested so that no L wraps the sum).  *L and *tag when it passes.
bool head_ok(const unsigned char* b, uint64_t len, uint64_t* L, uint64_t* tag)
{
    if (len < kHeadBytes + 8) return false;
    uint16_t version;
    std::memcpy(&version, b + 4, sizeof version);
    if (std::memcmp(b, kMagic, sizeof kMagic) != 0 || version != kVersion || b[6] != 1) return false;
    *tag = read_u64(b + 8);
    *L = read_u64(b + 16);
    return *L <= len - (kHeadBytes + 8);
}

// The entry's segment, entries being numbered segment by segment.
template <class F>
void for_each_entry(const tessel_plan_t* plan, F&& f)
{
    for (uint64_t m = 0; m < plan->n_segments; ++m) {
        const plan_segment_t& ps = plan->segments[m];
        for (uint64_t k = 0; k < ps.n_entries; ++k) f(ps.first_entry + k, ps.num_samples);
    }
}

void write_head(blob_writer& w, const tessel_plan_t* plan)
{
    w.bytes(kMagic, sizeof kMagic);
    w.put<uint16_t>(kVersion);
    w.put<uint8_t>(1);
    w.put<uint8_t>(0);
    w.put<uint64_t>(PLAN_CACHE_TAG);
    w.put<uint64_t>(plan->spec_len);
}

// Writes through a staging block, so the small fields do not cost a call
// each; caches go to the file straight from the plan.
struct file_writer {
    explicit file_writer(int f) : fd(f) {}
    int fd;
    bool ok = true;
    unsigned char buf[1 << 16];
    size_t used = 0;

    void flush()
    {
        if (ok && used) ok = zk::file_write_all(fd, buf, used);
        used = 0;
    }
    void write(const void* p, uint64_t n)
    {
        if (n > sizeof buf - used) {
            flush();
            if (n >= sizeof buf) {
                if (ok) ok = zk::file_write_all(fd, p, n);
                return;
            }
        }
        std::memcpy(buf + used, p, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
    }
};

}  // namespace

uint64_t tessel_plan_save_bytes(const tessel_plan_t* plan)
{
    if (!plan) return 0;
    uint64_t total;
    bool ok = zk_checked_add(plan->spec_len, kHeadBytes + 8, &total);
    for_each_entry(plan, [&](uint64_t, uint64_t n) {
        uint64_t rec;
        ok = ok && zk_checked_mul_add(n, sizeof(cf32), 8, &rec) && zk_checked_add(total, rec, &total);
    });
    return ok ? total : 0;  // an in-memory plan always fits: 0 never happens
}

uint64_t tessel_plan_save(const tessel_plan_t* plan, void* buffer)
{
    const uint64_t size = tessel_plan_save_bytes(plan);
    if (!plan || !buffer || size == 0) return 0;
    blob_writer w(buffer);
    write_head(w, plan);
    w.bytes(plan->spec, static_cast<size_t>(plan->spec_len));
    w.put<uint64_t>(plan->n_entries);
    for_each_entry(plan, [&](uint64_t e, uint64_t n) {
        w.put<uint64_t>(n);
        w.bytes(plan->caches[e], static_cast<size_t>(n) * sizeof(cf32));
    });
    return w.offset();
}

int32_t tessel_plan_dump(const tessel_plan_t* plan, const char* path)
{
    if (!plan || !path || tessel_plan_save_bytes(plan) == 0) return ZK_EINVAL;
    const int fd = zk::file_open_trunc_regular(path);
    if (fd < 0) return ZK_EINVAL;
    // The same bytes as save(), streamed record by record: no second copy of
    // the caches in memory.
    std::unique_ptr<file_writer> f(new (std::nothrow) file_writer(fd));
    if (!f) {
        zk::file_close(fd);
        return ZK_EINVAL;
    }
    unsigned char head[kHeadBytes];
    blob_writer w(head);
    write_head(w, plan);
    f->write(head, sizeof head);
    f->write(plan->spec, plan->spec_len);
    const uint64_t entries = plan->n_entries;
    f->write(&entries, sizeof entries);
    for_each_entry(plan, [&](uint64_t e, uint64_t n) {
        f->write(&n, sizeof n);
        f->write(plan->caches[e], n * sizeof(cf32));
    });
    f->flush();
    const bool closed = zk::file_close_checked(fd);
    return f->ok && closed ? ZK_OK : ZK_EINVAL;
}

tessel_plan_t* tessel_plan_restore(const void* blob, uint64_t len)
{
    const auto* b = static_cast<const unsigned char*>(blob);
    uint64_t L, tag;
    if (!blob || !head_ok(b, len, &L, &tag)) return nullptr;
    // save() never writes a NUL into the text: one there would cut the scene
    // the plan reads short of the text it stores.
    if (std::memchr(b + kHeadBytes, 0, static_cast<size_t>(L))) return nullptr;

    zk::mem_budget budget;
    budget.add(L, 1);
    budget.add(1, 1);
    if (!budget.fits()) return nullptr;
    std::unique_ptr<char, decltype(&std::free)> text(static_cast<char*>(std::malloc(static_cast<size_t>(L) + 1)),
                                                     &std::free);
    if (!text) return nullptr;
    std::memcpy(text.get(), b + kHeadBytes, static_cast<size_t>(L));
    text.get()[L] = '\0';

    // The entry section: sound when E >= 1 records fit one after another in
    // the rest of the blob and the tag is ours.  An unsound one only means
    // every cache is rendered again.
    uint64_t at = kHeadBytes + L;
    const uint64_t count = read_u64(b + at);
    at += 8;
    uint64_t remaining = len - at;
    bool sound = tag == PLAN_CACHE_TAG && count >= 1 && count <= remaining / 8;
    std::unique_ptr<uint64_t[]> lengths;
    std::unique_ptr<const unsigned char*[]> data;
    if (sound) {
        zk::mem_budget views;
        views.add(count, sizeof(uint64_t) + sizeof(const unsigned char*));
        if (!views.fits()) return nullptr;
        lengths.reset(new (std::nothrow) uint64_t[count]);
        data.reset(new (std::nothrow) const unsigned char*[count]);
        if (!lengths || !data) return nullptr;
        for (uint64_t i = 0; sound && i < count; ++i) {
            if (remaining < 8) {
                sound = false;
                break;
            }
            const uint64_t n = read_u64(b + at);
            if (n > (remaining - 8) / sizeof(cf32)) {
                sound = false;
                break;
            }
            lengths[i] = n;
            data[i] = b + at + 8;
            at += 8 + n * sizeof(cf32);
            remaining -= 8 + n * sizeof(cf32);
        }
    }
    const plan_cache_view_t view{count, lengths.get(), data.get()};
    return plan_build(text.get(), sound ? &view : nullptr);
}

namespace {

// The first `bytes` octets of the file in a new buffer; nullptr when they
// cannot be held or read.  With `whole` (bytes is then the file's size) one
// octet more is asked: a file that grew or shrank since it was measured
// reads long or short, and is refused.
unsigned char* read_front(int fd, uint64_t bytes, bool whole)
{
    uint64_t want = bytes;
    if (whole && !zk_checked_add(bytes, 1, &want)) return nullptr;
    zk::mem_budget b;
    b.add(want);
    if (!b.fits() || want > SIZE_MAX) return nullptr;
    auto* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(want)));
    uint64_t got = 0;
    if (buf && zk::file_read_at(fd, 0, buf, want, &got) && got == bytes) return buf;
    std::free(buf);
    return nullptr;
}

// The plan of an open file, read in steps so that nothing is read beyond
// what the header and the file's size allow: the 24-byte header (refused
// as a blob's is, against the file's size), then the text and the entry
// count, and the rest of the file only when its stored caches could be
// used (our tag and an entry count its size can hold); otherwise the plan
// is built from the text alone, as restoring the whole file would build it.
tessel_plan_t* load_open(int fd)
{
    uint64_t size, L, tag, got = 0;
    unsigned char head[kHeadBytes];
    if (!zk::file_size(fd, &size) || !zk::file_read_at(fd, 0, head, sizeof head, &got) || got != sizeof head ||
        !head_ok(head, size, &L, &tag))
        return nullptr;
    const uint64_t front = kHeadBytes + L + 8;  // head_ok tested L + 32 <= size
    std::unique_ptr<unsigned char, decltype(&std::free)> buf(read_front(fd, front, false), &std::free);
    if (!buf || std::memchr(buf.get() + kHeadBytes, 0, static_cast<size_t>(L))) return nullptr;
    const uint64_t count = read_u64(buf.get() + kHeadBytes + L);
    if (tag != PLAN_CACHE_TAG || count == 0 || count > (size - front) / 8)
        return tessel_plan_restore(buf.get(), front);
    buf.reset(read_front(fd, size, true));
    return buf ? tessel_plan_restore(buf.get(), size) : nullptr;
}

}  // namespace

tessel_plan_t* tessel_plan_load(const char* path)
{
    const int fd = zk::file_open_read_regular(path);
    if (fd < 0) return nullptr;
    tessel_plan_t* plan = load_open(fd);
    zk::file_close(fd);
    return plan;
}
