// mirror_ring: a single-producer, single-consumer ring of cf32 samples whose
// storage is one memory section mapped twice back to back.  Slot k and slot
// k + S are the same memory, so a window of up to S samples starting at any
// slot is one contiguous run: consumers hand it straight to a transform and
// producers copy a block in one piece, never splitting at the wrap.
//
// Two capacities are kept apart: the storage capacity S (a power of two,
// S * 8 bytes at least the allocation granularity) and the logical capacity
// L <= S, the most the ring ever holds.  Indices are free-running 64-bit
// counters: fill = write - read, sample i lives in slot i & (S - 1), and
// 0 <= fill <= L always.  Streaming calls allocate nothing and make no
// system call.
#pragma once

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>

// Largest logical capacity a ring accepts (2^59 samples): above it the
// doubled section size, 2 * S * 8 bytes, no longer fits 64 bits.
inline constexpr uint64_t MIRROR_RING_MAX_CAPACITY = uint64_t{1} << 59;

// Four 64-byte blocks: the fixed fields, then the write index, the read
// index and the dropped counter, each on a line of its own.
struct alignas(64) mirror_ring_t {
    std::complex<float>* ring_storage;  // first view; the second follows at + S
    uint64_t ring_mask;                 // S - 1
    uint64_t ring_capacity;             // L, the logical capacity
    int ring_section;                   // -1: the views keep the section, no descriptor held
    alignas(64) std::atomic<uint64_t> ring_write;    // samples ever written (producer)
    alignas(64) std::atomic<uint64_t> ring_read;     // samples ever consumed (consumer)
    alignas(64) std::atomic<uint64_t> ring_dropped;  // samples ever refused by a write
};
static_assert(sizeof(mirror_ring_t) == 256 && alignof(mirror_ring_t) == 64);
static_assert(offsetof(mirror_ring_t, ring_write) == 64 && offsetof(mirror_ring_t, ring_read) == 128 &&
              offsetof(mirror_ring_t, ring_dropped) == 192);

// Storage capacity S for a logical capacity n: next_pow_two(n) (0, 1 and 2
// unchanged), doubled while non-zero and below the allocation granularity in
// bytes.  0 when n exceeds MIRROR_RING_MAX_CAPACITY.
uint64_t mirror_ring_capacity(uint64_t n);

// A ring of logical capacity L (1 <= L <= MIRROR_RING_MAX_CAPACITY; owners
// pass powers of two) on anonymous memory, backed in full now.  Nothing when
// L is out of range or the memory cannot be had; nothing is then left
// mapped or open.
mirror_ring_t* mirror_ring_create(uint64_t L);

// The same on the first S * 8 bytes of the open read-write file fd: the file
// is extended to S * 8 bytes when shorter (content kept) and its blocks
// reserved before mapping; every write lands in the file.  fd stays the
// caller's, who may close it as soon as this returns.  Nothing on failure.
// The file must not be cut by anyone while the ring lives (SIGBUS).
mirror_ring_t* mirror_ring_create_file(int fd, uint64_t L);

// Unmaps both views, closes the section descriptor if one is held, frees
// the record.
// Accepts nullptr.
void mirror_ring_destroy(mirror_ring_t* ring);

// write - read.
uint64_t mirror_ring_fill(const mirror_ring_t* ring);

// L - fill.
uint64_t mirror_ring_room(const mirror_ring_t* ring);

// Producer step.  A block larger than L or than the room is refused whole:
// nothing is copied, only ring_dropped grows by n (atomic add), and -1 is
// returned.  Otherwise the n samples are copied in one run and published;
// returns 0.
int mirror_ring_write(mirror_ring_t* ring, const std::complex<float>* x, uint64_t n);

// The oldest sample; the whole fill (any window up to S) is contiguous here.
std::complex<float>* mirror_ring_peek(const mirror_ring_t* ring);

// Consumer step: releases the n oldest samples.  n above the fill is cut to
// the fill, so the invariant 0 <= fill <= L always holds.
void mirror_ring_consume(mirror_ring_t* ring, uint64_t n);

// Empties the ring: write = read = 0.  ring_dropped keeps its value.
void mirror_ring_rewind(mirror_ring_t* ring);

// Writes the whole S * 8-byte storage of a file-backed ring to its file and
// waits.  0, or -1 when the system reports an error; a memory ring gives 0.
int mirror_ring_flush(const mirror_ring_t* ring);

// S, the storage capacity.
uint64_t mirror_ring_storage_capacity(const mirror_ring_t* ring);

// Samples ever refused by mirror_ring_write.
uint64_t mirror_ring_dropped(const mirror_ring_t* ring);
