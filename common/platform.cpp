// The platform layer over POSIX (Linux): see platform.h.
#include "platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

namespace zk {

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

void event::set()
{
    {
        lock_guard g(m_);
        set_ = true;
    }
    if (manual_)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void event::reset()
{
    lock_guard g(m_);
    set_ = false;
}

void event::wait()
{
    unique_lock g(m_);
    cv_.wait(g, [this] { return set_; });
    if (!manual_) set_ = false;
}

bool event::wait_for_ns(uint64_t ns)
{
    unique_lock g(m_);
    // Durations beyond ~292 years would overflow the clock arithmetic.
    const uint64_t cap = uint64_t{1} << 62;
    if (!cv_.wait_for(g, std::chrono::nanoseconds(ns < cap ? ns : cap), [this] { return set_; })) return false;
    if (!manual_) set_ = false;
    return true;
}

// ---------------------------------------------------------------------------
// System facts and time
// ---------------------------------------------------------------------------

unsigned active_cpu_count()
{
    // The affinity mask may be wider than cpu_set_t on very large machines:
    // grow the set until the kernel accepts its size.
    for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
        cpu_set_t* set = CPU_ALLOC(ncpu);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(ncpu);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n > 0 ? static_cast<unsigned>(n) : 1u;
        }
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) break;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

uint64_t alloc_granularity()
{
    static const uint64_t g = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 65536 ? static_cast<uint64_t>(page) : uint64_t{65536};
    }();
    return g;
}

uint64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_ns(uint64_t ns)
{
    timespec req;
    req.tv_sec = static_cast<time_t>(ns / 1000000000u);
    req.tv_nsec = static_cast<long>(ns % 1000000000u);
    timespec rem;
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

namespace {

int open_retry(const char* path, int flags, mode_t mode)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool fits_off_t(uint64_t bytes)
{
    if (bytes > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    return true;
}

}  // namespace

int file_open_rw(const char* path) { return open_retry(path, O_RDWR | O_CREAT, 0666); }

int file_open_rw_regular(const char* path)
{
    struct stat st;
    if (path && stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Replaced between the look and the open: still refused, once opened.
    const int fd = open_retry(path, O_RDWR | O_CREAT | O_NOCTTY, 0666);
    if (fd >= 0 && !file_is_regular(fd)) {
        file_close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int file_open_read(const char* path) { return open_retry(path, O_RDONLY, 0); }

void file_close(int fd)
{
    // Linux releases the descriptor even when close reports EINTR: no retry.
    if (fd >= 0) close(fd);
}

bool file_size(int fd, uint64_t* bytes)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (st.st_size < 0) {
        errno = EINVAL;
        return false;
    }
    *bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

bool file_is_regular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool file_resize(int fd, uint64_t bytes)
{
    if (!fits_off_t(bytes)) return false;
    int rc;
    do {
        rc = ftruncate(fd, static_cast<off_t>(bytes));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool file_reserve(int fd, uint64_t bytes)
{
    if (!fits_off_t(bytes)) return false;
    if (bytes == 0) return true;
    int err;
    do {
        err = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    } while (err == EINTR);
    if (err != 0) {
        errno = err;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Memory that can be had
// ---------------------------------------------------------------------------

// Backing memory page by page past RAM and swap would end in the
// out-of-memory killer rather than a refusal.
bool memory_could_back(uint64_t bytes)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0) return true;  // no figure: let the allocation decide
    const unsigned __int128 total =
        (static_cast<unsigned __int128>(si.totalram) + si.totalswap) * (si.mem_unit ? si.mem_unit : 1);
    if (bytes > total) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Memory mapped twice back to back
// ---------------------------------------------------------------------------

namespace {

// A view size the mapping calls accept: a non-zero multiple of the
// granularity whose double fits a file offset.
bool valid_view_bytes(uint64_t bytes)
{
    if (bytes == 0 || bytes % alloc_granularity() != 0 || bytes > static_cast<uint64_t>(INT64_MAX) / 2) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Whether the file system holding fd has room for the blocks `bytes` of
// the file still lacks.  Asking for blocks one by one past that would fill
// the disk before failing.
bool disk_could_back(int fd, uint64_t bytes)
{
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0) return false;
    if (fstatfs(fd, &fs) != 0) return true;  // no figure: let the reservation decide
    const unsigned __int128 held = static_cast<unsigned __int128>(st.st_blocks) * 512;
    const unsigned __int128 avail = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_bsize;
    if (bytes > held && bytes - held > avail) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

// An anonymous shared-memory descriptor: memfd, or an unlinked POSIX
// shared-memory object where memfd is missing.
int anonymous_section()
{
    const int fd = memfd_create("zelkor-ring", MFD_CLOEXEC);
    if (fd >= 0 || errno != ENOSYS) return fd;
    static atomic_u64 serial{0};
    char name[64];
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::snprintf(name, sizeof name, "/zelkor-ring-%ld-%llu", static_cast<long>(getpid()),
                      static_cast<unsigned long long>(serial.fetch_add(1, std::memory_order_relaxed)));
        const int s = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (s >= 0) {
            shm_unlink(name);
            return s;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Places the first `bytes` of fd twice back to back.  Each attempt reserves
// an inaccessible range of 2 * bytes and maps the two views over it with
// MAP_FIXED (no other thread can take a range we hold); a failed view
// releases the whole range.  Bounded, and it stops when no range can be
// reserved at all.
bool map_twice(int fd, uint64_t bytes, mirror_view* out)
{
    const size_t len = static_cast<size_t>(bytes);
    int err = ENOMEM;
    for (int attempt = 0; attempt < 1024; ++attempt) {
        void* r = mmap(nullptr, 2 * len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (r == MAP_FAILED) return false;
        char* base = static_cast<char*>(r);
        if (mmap(base, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
            mmap(base + len, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED) {
            out->base = base;
            out->bytes = bytes;
            return true;
        }
        err = errno;
        munmap(base, 2 * len);
        // A refusal of the descriptor itself (no write access, not
        // mappable) will not change on the next attempt.
        if (err == EACCES || err == ENODEV || err == EBADF || err == EPERM) break;
    }
    errno = err;
    return false;
}

}  // namespace

bool mirror_map_memory(uint64_t bytes, mirror_view* out)
{
    *out = {};
    if (!valid_view_bytes(bytes) || !memory_could_back(bytes)) return false;
    const int fd = anonymous_section();
    if (fd < 0) return false;
    // Back every page now: a section the system cannot hold is refused here.
    const bool ok = file_resize(fd, bytes) && file_reserve(fd, bytes) && map_twice(fd, bytes, out);
    const int err = errno;
    file_close(fd);  // the views keep the memory
    errno = err;
    return ok;
}

bool mirror_map_file(int fd, uint64_t bytes, mirror_view* out)
{
    *out = {};
    if (!valid_view_bytes(bytes)) return false;
    uint64_t have;
    if (!file_size(fd, &have) || !disk_could_back(fd, bytes)) return false;
    // Sized and backed before mapping: a mapping past the end of a file, or
    // over a hole the disk cannot fill, raises SIGBUS on access.
    if (have < bytes && !file_resize(fd, bytes)) return false;
    if (file_reserve(fd, bytes) && map_twice(fd, bytes, out)) return true;
    // Refused: the file gets its old length back (blocks reserved past it
    // are released with it).
    const int err = errno;
    if (have < bytes) file_resize(fd, have);
    errno = err;
    return false;
}

void mirror_unmap(mirror_view* v)
{
    if (v->base) munmap(v->base, static_cast<size_t>(2 * v->bytes));
    *v = {};
}

bool map_flush(void* p, uint64_t bytes)
{
    if (bytes == 0) return true;
    return msync(p, static_cast<size_t>(bytes), MS_SYNC) == 0;
}

}  // namespace zk
