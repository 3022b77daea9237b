// The platform layer: every operating-system service the engines use, in one
// place, over POSIX and the C++20 library.  Threads, locks, condition
// variables, events, atomics and one-time initialisation; the processor count
// and the allocation granularity; a monotonic clock; the few file calls the
// capture ring and the scene reader need; and memory mapped twice back to
// back (the mirror rings).  Nothing here throws, prints or allocates after setup.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>

namespace zk {

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// A joinable thread that never throws: start() reports failure as false, and
// the destructor joins.  Movable (a move-assigned thread joins its old one).
class thread {
public:
    thread() = default;
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;
    thread(thread&& o) noexcept : t_(std::move(o.t_)) {}
    thread& operator=(thread&& o) noexcept
    {
        if (this != &o) {
            join();
            t_ = std::move(o.t_);
        }
        return *this;
    }
    ~thread() { join(); }

    // Runs f() on a new thread.  False when one is already running here or
    // the system cannot start a thread.
    template <class F>
    bool start(F&& f) noexcept
    {
        if (t_.joinable()) return false;
        try {
            t_ = std::thread(std::forward<F>(f));
        } catch (...) {
            return false;
        }
        return true;
    }

    // Waits for the thread to finish; no effect when none runs.
    void join() noexcept
    {
        if (t_.joinable()) t_.join();
    }

    // True between a successful start() and join().
    bool joinable() const noexcept { return t_.joinable(); }

private:
    std::thread t_;
};

// ---------------------------------------------------------------------------
// Locks, condition variables, events, semaphores
// ---------------------------------------------------------------------------

using mutex = std::mutex;                     // exclusive lock
using lock_guard = std::lock_guard<mutex>;    // scoped lock
using unique_lock = std::unique_lock<mutex>;  // lock a condition variable waits on
using condvar = std::condition_variable;      // wait / notify_one / notify_all
using semaphore = std::counting_semaphore<>;  // acquire / release(n)

// A signalled flag threads can wait on.  Auto-reset (the default): one
// wait() consumes the signal.  Manual-reset: stays signalled until reset().
class event {
public:
    explicit event(bool manual_reset = false) : manual_(manual_reset) {}
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    // Signals: wakes every waiter of a manual-reset event, one otherwise.
    void set();
    // Clears the signal.
    void reset();
    // Blocks until signalled.
    void wait();
    // Blocks at most ns nanoseconds; true when signalled.
    bool wait_for_ns(uint64_t ns);

private:
    mutex m_;
    condvar cv_;
    bool set_ = false;
    bool manual_;
};

// ---------------------------------------------------------------------------
// Atomics and one-time initialisation
// ---------------------------------------------------------------------------

template <class T>
using atomic = std::atomic<T>;
using atomic_u32 = std::atomic<uint32_t>;
using atomic_u64 = std::atomic<uint64_t>;
using atomic_bool = std::atomic<bool>;

// call_once(flag, f): f runs exactly once per flag, other callers wait for it
// (tables built on first use).
using once_flag = std::once_flag;
using std::call_once;

// ---------------------------------------------------------------------------
// System facts and time
// ---------------------------------------------------------------------------

// Processors this process may run on (its CPU affinity mask), at least 1.
unsigned active_cpu_count();

// The unit in which mapped views are sized and placed: fixed at 65536 bytes
// (or the page size when that is larger), so ring and ring-file sizes do not
// depend on the host's page size.
uint64_t alloc_granularity();

// Monotonic clock in nanoseconds from an arbitrary origin.
uint64_t monotonic_ns();

// Sleeps at least ns nanoseconds (resumed after signals).
void sleep_ns(uint64_t ns);

// Offers the processor to another runnable thread (returns at once when
// there is none).
void yield_now();

// ---------------------------------------------------------------------------
// Files (descriptors opened close-on-exec; -1 / false on failure, errno set)
// ---------------------------------------------------------------------------

// Opens path for reading and writing, creating it (mode 0666 & ~umask) when
// absent; an existing file keeps its content.
int file_open_rw(const char* path);
// The same for a path that must name a regular file (or nothing yet): any
// other kind (directory, device, FIFO, socket) is refused, -1, without being
// opened where it can be told beforehand, since opening one can act on it.
// Never makes a terminal the controlling one.
int file_open_rw_regular(const char* path);
// Opens path for reading only.
int file_open_read(const char* path);
// Opens for reading only a path that must name an existing regular file:
// any other kind (directory, device, FIFO, socket) is refused, -1, without
// being opened where it can be told beforehand (opening a FIFO waits for a
// writer, opening a device can act on it); one swapped in between the look
// and the open is refused once opened, without waiting.  Never makes a
// terminal the controlling one.
int file_open_read_regular(const char* path);
// Opens for writing only a path that must name a regular file or nothing
// yet, creating it (mode 0666 & ~umask) or cutting it to length 0.  Any
// other kind (directory, device, FIFO, socket) is refused, -1, without being
// opened where it can be told beforehand; one swapped in between the look
// and the open is refused once opened, without waiting for a reader.  Never
// makes a terminal the controlling one.
int file_open_trunc_regular(const char* path);
// Closes fd (any fd < 0 is ignored).
void file_close(int fd);
// Closes fd and tells whether the close succeeded (a failed close can mean
// written data were lost).  fd is released either way.
bool file_close_checked(int fd);
// Writes bytes octets of buf at the file's current position, resuming after
// signals and short writes; false when a write fails (part may be written).
bool file_write_all(int fd, const void* buf, uint64_t bytes);
// Size of the open file in bytes.
bool file_size(int fd, uint64_t* bytes);
// Reads from the start of the open file into buf until `bytes` octets are
// read or the file ends; *got is the count read (also on failure).  False
// when a read fails.  The file position is not used or moved.
bool file_read_all(int fd, void* buf, uint64_t bytes, uint64_t* got);
// The same from byte `offset` of the file on.
bool file_read_at(int fd, uint64_t offset, void* buf, uint64_t bytes, uint64_t* got);
// Whether the open fd is a regular file (not a directory, device, FIFO or
// socket).
bool file_is_regular(int fd);
// Sets the file's length: cuts it, or extends it with zeros.
bool file_resize(int fd, uint64_t bytes);
// Whether the file may grow to `bytes` (RLIMIT_FSIZE) and the file system
// holding fd has room for the blocks its first `bytes` still lack (true
// when it cannot tell).
bool file_room_for(int fd, uint64_t bytes);
// Allocates disk blocks for bytes [0, bytes), extending the file if needed,
// so later writes through a mapping cannot fail for want of space.
bool file_reserve(int fd, uint64_t bytes);

// ---------------------------------------------------------------------------
// Memory that can be had
// ---------------------------------------------------------------------------

// Whether this process could hold `bytes` more of memory, and `address`
// more bytes of address space (`bytes` included: file mappings and
// reserved ranges take address space without memory).  Every limit the
// process really has is honoured:
//   * RAM plus swap of the machine (what it could ever hold);
//   * the memory limit of its control group and of every ancestor (cgroup
//     v2 memory.max plus the swap it allows, v1 memory.limit_in_bytes or
//     memory.memsw.limit_in_bytes), less what the group already holds apart
//     from reclaimable file cache;
//   * RLIMIT_AS, less the address space already mapped, and RLIMIT_DATA,
//     less the data already held (the first `bytes` against it), each with
//     a slack of 4 MiB plus 1/16 for allocator overhead.
// Allocations succeed lazily under overcommit and the out-of-memory killer
// ends the process when they are touched; under an address-space limit an
// allocation fails outright, and a library that aborts on a failed
// allocation (FFTW) ends the process there.  So a size from an argument or
// a blob is tested here before anything is allocated.  The control groups
// with a finite limit are found once per process; their limits and use are
// read at every test.
bool memory_could_back(uint64_t bytes);
bool memory_could_back(uint64_t bytes, uint64_t address);

// The room the control-group limits leave (UINT64_MAX when there is none),
// the groups found from a mountinfo file and a /proc/<pid>/cgroup file, with
// `root` put before every mount point.  memory_could_back reads
// ("/proc/self/mountinfo", "/proc/self/cgroup", ""); tests hand it a tree
// of their own.
uint64_t cgroup_memory_room(const char* mountinfo, const char* cgroup, const char* root);

// Sums the bytes one create or rebuild will allocate, with every product and
// sum checked, then tests the total against the memory that can be had:
//     zk::mem_budget b;
//     b.add(n, sizeof(float));  b.add(nfft, 2 * sizeof(float));
//     if (!b.fits()) return nullptr;
struct mem_budget {
    uint64_t total = 0;    // memory
    uint64_t address = 0;  // address space beyond `total` (file views, reserved ranges)
    bool overflow = false;

    // count elements of elem_bytes each.
    void add(uint64_t count, uint64_t elem_bytes = 1) noexcept { add_to(total, count, elem_bytes); }
    // count times what `one` holds (the same objects made count times).
    void add_times(uint64_t count, const mem_budget& one) noexcept
    {
        overflow = overflow || one.overflow;
        add_to(total, count, one.total);
        add_to(address, count, one.address);
    }
    // Address space only: count elements of elem_bytes each.
    void add_address(uint64_t count, uint64_t elem_bytes = 1) noexcept { add_to(address, count, elem_bytes); }
    // No overflow, and the total is memory (and address space) this process
    // could have.
    bool fits() const noexcept
    {
        uint64_t all;
        return !overflow && !__builtin_add_overflow(total, address, &all) && memory_could_back(total, all);
    }

private:
    void add_to(uint64_t& sum, uint64_t count, uint64_t elem_bytes) noexcept
    {
        uint64_t p;
        if (__builtin_mul_overflow(count, elem_bytes, &p) || __builtin_add_overflow(sum, p, &sum)) overflow = true;
    }
};

// ---------------------------------------------------------------------------
// Advisory file locks
// ---------------------------------------------------------------------------

// An exclusive advisory lock on the open file fd, taken without waiting
// (flock: it belongs to this open file, so a second open of the same file,
// in this process or another, is refused).  False (errno EWOULDBLOCK) when
// someone else holds it.  Released when fd is closed.
bool file_lock_exclusive(int fd);
// Whether path names a regular file whose exclusive lock another open file
// holds (file_lock_exclusive refuses it).  False when it is free, or when
// the path names no regular file that can be opened for reading.
bool file_locked_elsewhere(const char* path);
// Opens path as file_open_rw_regular does and tells whether this call
// created the file.
int file_open_rw_regular(const char* path, bool* created);
// Removes path when it still names the open file fd (a file this object
// created and is giving up); true when removed.
bool file_remove_if_same(const char* path, int fd);

// ---------------------------------------------------------------------------
// Memory mapped twice back to back
// ---------------------------------------------------------------------------

// One section of `bytes` bytes visible at base and again at base + bytes, so
// any run of up to `bytes` bytes starting in the first view is contiguous.
// `bytes` must be a non-zero multiple of alloc_granularity().  The views
// keep the memory (or file) alive; no descriptor is held.
struct mirror_view {
    void* base = nullptr;  // first view; nullptr when nothing is mapped
    uint64_t bytes = 0;    // size of one view
};

// Anonymous shared memory (memfd "zelkor-ring"), zero-filled and backed in
// full before it is mapped: memory that cannot be had is refused here (false,
// nothing mapped, nothing left open), never turned into a SIGBUS later.
bool mirror_map_memory(uint64_t bytes, mirror_view* out);

// The first `bytes` bytes of the open read-write file fd.  The file is first
// extended to `bytes` when shorter (existing content is kept) and its blocks
// reserved, then mapped; a refused file gets its old length back (refused
// too when the disk lacks the room).  fd stays the caller's: close it when
// this returns.
// A file cut by someone else while mapped raises SIGBUS on the next access
// to the lost pages; files handed here must not be truncated by others.
bool mirror_map_file(int fd, uint64_t bytes, mirror_view* out);

// Unmaps both views; v is then empty.  No effect on an empty view.
void mirror_unmap(mirror_view* v);

// Writes the dirty pages of [p, p + bytes) of a file mapping back to the file
// and waits (msync MS_SYNC); p is page-aligned (a view's base).  True on
// success; on anonymous memory it succeeds and does nothing.
bool map_flush(void* p, uint64_t bytes);

}  // namespace zk
