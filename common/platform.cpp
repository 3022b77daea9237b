// The platform layer over POSIX (Linux): see platform.h.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

void yield_now() { sched_yield(); }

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

namespace {

// Opens path with O_NONBLOCK added, so that a FIFO swapped in after the
// caller's look opens (or fails) at once instead of waiting for its peer,
// then refuses anything but a regular file and clears O_NONBLOCK again (on
// a regular file it changes nothing).
int open_regular_only(const char* path, int flags, mode_t mode)
{
    const int fd = open_retry(path, flags | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    const int fl = fcntl(fd, F_GETFL);
    if (!file_is_regular(fd) || fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        file_close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

int file_open_read_regular(const char* path)
{
    struct stat st;
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (stat(path, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return open_regular_only(path, O_RDONLY, 0);
}

int file_open_trunc_regular(const char* path)
{
    struct stat st;
    if (path && stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return open_regular_only(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

void file_close(int fd)
{
    // Linux releases the descriptor even when close reports EINTR: no retry.
    if (fd >= 0) close(fd);
}

bool file_close_checked(int fd)
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    // EINTR: the descriptor is released and nothing says the data are lost.
    return close(fd) == 0 || errno == EINTR;
}

bool file_write_all(int fd, const void* buf, uint64_t bytes)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    // write takes at most SSIZE_MAX per call (Linux moves at most ~2 GiB).
    const uint64_t chunk = uint64_t{1} << 30;
    uint64_t done = 0;
    while (done < bytes) {
        const uint64_t want = bytes - done < chunk ? bytes - done : chunk;
        const ssize_t n = write(fd, p + done, static_cast<size_t>(want));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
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

bool file_read_all(int fd, void* buf, uint64_t bytes, uint64_t* got) { return file_read_at(fd, 0, buf, bytes, got); }

bool file_read_at(int fd, uint64_t offset, void* buf, uint64_t bytes, uint64_t* got)
{
    *got = 0;
    auto* p = static_cast<unsigned char*>(buf);
    // pread takes at most SSIZE_MAX per call (Linux moves at most ~2 GiB).
    const uint64_t chunk = uint64_t{1} << 30;
    while (*got < bytes) {
        uint64_t at;
        if (__builtin_add_overflow(offset, *got, &at) || !fits_off_t(at)) return false;
        const uint64_t want = bytes - *got < chunk ? bytes - *got : chunk;
        const ssize_t n = pread(fd, p + *got, static_cast<size_t>(want), static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;  // the end of the file
        *got += static_cast<uint64_t>(n);
    }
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

namespace {

constexpr uint64_t kUnlimited = UINT64_MAX;
// cgroup v1 reports "no limit" as the largest page multiple below 2^63.
constexpr uint64_t kNoLimitFloor = uint64_t{1} << 62;

// The whole of a small file into buf, NUL-terminated; false when it cannot
// be read.  No allocation.
bool read_small(const char* path, char* buf, size_t cap)
{
    const int fd = open_retry(path, O_RDONLY, 0);
    if (fd < 0) return false;
    size_t n = 0;
    while (n + 1 < cap) {
        const ssize_t r = read(fd, buf + n, cap - 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    close(fd);
    buf[n] = '\0';
    return n > 0;
}

// The number at the start of a file; "max" reads as kUnlimited.
bool read_u64(const char* path, uint64_t* v)
{
    char buf[64];
    if (!read_small(path, buf, sizeof buf)) return false;
    if (std::strncmp(buf, "max", 3) == 0) {
        *v = kUnlimited;
        return true;
    }
    char* end;
    errno = 0;
    const unsigned long long x = std::strtoull(buf, &end, 10);
    if (end == buf || errno != 0) return false;
    *v = x;
    return true;
}

// The value of `key` in a "key value" file (memory.stat); 0 when absent.
uint64_t stat_value(const char* path, const char* key)
{
    char buf[8192];
    if (!read_small(path, buf, sizeof buf)) return 0;
    const size_t k = std::strlen(key);
    for (const char* line = buf; *line;) {
        if (std::strncmp(line, key, k) == 0 && line[k] == ' ') return std::strtoull(line + k + 1, nullptr, 10);
        const char* nl = std::strchr(line, '\n');
        if (!nl) break;
        line = nl + 1;
    }
    return 0;
}

uint64_t total_swap_bytes()
{
    struct sysinfo si;
    if (sysinfo(&si) != 0) return 0;
    return static_cast<uint64_t>(si.totalswap) * (si.mem_unit ? si.mem_unit : 1);
}

constexpr size_t kPath = 1024;
constexpr int kMaxGroups = 32;

struct cgroup_dir {
    char path[kPath];
    bool v2;
};

bool join(char* out, const char* a, const char* b)
{
    const int n = std::snprintf(out, kPath, "%s/%s", a, b);
    return n > 0 && static_cast<size_t>(n) < kPath;
}

// The room one group's limit leaves; kUnlimited when it has none.
uint64_t group_room(const cgroup_dir& g, uint64_t swap_total)
{
    char f[kPath];
    uint64_t limit, used;
    if (g.v2) {
        if (!join(f, g.path, "memory.max") || !read_u64(f, &limit) || limit == kUnlimited) return kUnlimited;
        uint64_t swap = swap_total;  // no swap accounting: swap is not limited here
        if (join(f, g.path, "memory.swap.max") && read_u64(f, &swap)) swap = std::min(swap, swap_total);
        uint64_t cur = 0, swap_cur = 0;
        if (!join(f, g.path, "memory.current") || !read_u64(f, &cur)) return kUnlimited;
        if (join(f, g.path, "memory.swap.current")) read_u64(f, &swap_cur);
        const uint64_t cache = join(f, g.path, "memory.stat") ? stat_value(f, "file") : 0;
        limit = limit > kUnlimited - swap ? kUnlimited : limit + swap;
        used = (cur > cache ? cur - cache : 0) + swap_cur;
    } else {
        if (!join(f, g.path, "memory.limit_in_bytes") || !read_u64(f, &limit) || limit >= kNoLimitFloor)
            return kUnlimited;
        uint64_t memsw = kUnlimited;
        const bool sw = join(f, g.path, "memory.memsw.limit_in_bytes") && read_u64(f, &memsw) && memsw < kNoLimitFloor;
        limit = sw ? memsw : limit + swap_total;
        if (!join(f, g.path, sw ? "memory.memsw.usage_in_bytes" : "memory.usage_in_bytes") || !read_u64(f, &used))
            return kUnlimited;
        uint64_t cache = 0;
        if (join(f, g.path, "memory.stat")) {
            cache = stat_value(f, "total_cache");
            if (cache == 0) cache = stat_value(f, "cache");
        }
        used = used > cache ? used - cache : 0;
    }
    return limit > used ? limit - used : 0;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
void unescape(char* s)
{
    char* o = s;
    for (const char* i = s; *i; ++o) {
        if (i[0] == '\\' && i[1] >= '0' && i[1] <= '3' && i[2] >= '0' && i[2] <= '7' && i[3] >= '0' && i[3] <= '7') {
            *o = static_cast<char>((i[1] - '0') * 64 + (i[2] - '0') * 8 + (i[3] - '0'));
            i += 4;
        } else {
            *o = *i++;
        }
    }
    *o = '\0';
}

// The groups of this process that carry memory limits, each with its
// ancestors up to the mount point; returns how many were written.
int find_groups(const char* mountinfo, const char* cgroup, const char* root, cgroup_dir* out, int cap)
{
    char v1_path[kPath] = "", v2_path[kPath] = "";
    bool have_v1 = false, have_v2 = false;
    if (std::FILE* f = std::fopen(cgroup, "re")) {
        char line[kPath];
        while (std::fgets(line, sizeof line, f)) {
            line[std::strcspn(line, "\n")] = '\0';
            char* c1 = std::strchr(line, ':');
            char* c2 = c1 ? std::strchr(c1 + 1, ':') : nullptr;
            if (!c2) continue;
            *c1 = '\0';
            *c2 = '\0';
            const char* ctrl = c1 + 1;
            const char* path = c2 + 1;
            if (std::strcmp(line, "0") == 0 && *ctrl == '\0') {
                std::snprintf(v2_path, sizeof v2_path, "%s", path);
                have_v2 = true;
            } else {
                for (const char* t = ctrl; t && *t;) {
                    const char* comma = std::strchr(t, ',');
                    const size_t len = comma ? static_cast<size_t>(comma - t) : std::strlen(t);
                    if (len == 6 && std::strncmp(t, "memory", 6) == 0) {
                        std::snprintf(v1_path, sizeof v1_path, "%s", path);
                        have_v1 = true;
                    }
                    t = comma ? comma + 1 : nullptr;
                }
            }
        }
        std::fclose(f);
    }
    if (!have_v1 && !have_v2) return 0;
    std::FILE* f = std::fopen(mountinfo, "re");
    if (!f) return 0;
    int n = 0;
    char line[4 * kPath];
    while (n < cap && std::fgets(line, sizeof line, f)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        char* field[6] = {};
        char* save = nullptr;
        char* tok = strtok_r(line, " \n", &save);
        for (int i = 0; tok && i < 6; ++i, tok = strtok_r(nullptr, " \n", &save)) field[i] = tok;
        while (tok && std::strcmp(tok, "-") != 0) tok = strtok_r(nullptr, " \n", &save);
        const char* type = tok ? strtok_r(nullptr, " \n", &save) : nullptr;
        const char* source = type ? strtok_r(nullptr, " \n", &save) : nullptr;
        const char* super = source ? strtok_r(nullptr, " \n", &save) : nullptr;
        if (!field[4] || !type) continue;
        bool v2;
        if (have_v2 && std::strcmp(type, "cgroup2") == 0) {
            v2 = true;
        } else if (have_v1 && std::strcmp(type, "cgroup") == 0 && super) {
            bool mem = false;
            for (const char* t = super; t && *t;) {
                const char* comma = std::strchr(t, ',');
                const size_t len = comma ? static_cast<size_t>(comma - t) : std::strlen(t);
                if (len == 6 && std::strncmp(t, "memory", 6) == 0) mem = true;
                t = comma ? comma + 1 : nullptr;
            }
            if (!mem) continue;
            v2 = false;
        } else {
            continue;
        }
        char mroot[kPath], mpoint[kPath];
        std::snprintf(mroot, sizeof mroot, "%s", field[3]);
        std::snprintf(mpoint, sizeof mpoint, "%s", field[4]);
        unescape(mroot);
        unescape(mpoint);
        const char* path = v2 ? v2_path : v1_path;
        // The group's path below the mount's root; a group outside it is
        // not reachable through this mount.
        size_t rl = std::strlen(mroot);
        if (rl == 1 && mroot[0] == '/') rl = 0;
        if (std::strncmp(path, mroot, rl) != 0 || (path[rl] != '\0' && path[rl] != '/')) continue;
        char base[kPath], dir[kPath];
        if (std::snprintf(base, sizeof base, "%s%s", root, mpoint) >= static_cast<int>(sizeof base)) continue;
        if (std::snprintf(dir, sizeof dir, "%s%s", base, path + rl) >= static_cast<int>(sizeof dir)) continue;
        // The group, then each ancestor up to the mount point.
        for (size_t len = std::strlen(dir); n < cap;) {
            while (len > 1 && dir[len - 1] == '/') dir[--len] = '\0';
            std::snprintf(out[n].path, kPath, "%s", dir);
            out[n].v2 = v2;
            ++n;
            if (len <= std::strlen(base)) break;
            char* slash = std::strrchr(dir, '/');
            if (!slash) break;
            len = static_cast<size_t>(slash - dir);
            if (len < std::strlen(base)) break;
            *slash = '\0';
        }
    }
    std::fclose(f);
    return n;
}

uint64_t room_of(const cgroup_dir* g, int n)
{
    if (n == 0) return kUnlimited;
    const uint64_t swap = total_swap_bytes();
    uint64_t room = kUnlimited;
    for (int i = 0; i < n; ++i) room = std::min(room, group_room(g[i], swap));
    return room;
}

// This process's groups that had a finite limit when first looked at.
struct limited_groups {
    cgroup_dir g[kMaxGroups];
    int n = 0;
};

const limited_groups& process_groups()
{
    static limited_groups lg;
    static once_flag once;
    call_once(once, [] {
        static cgroup_dir all[kMaxGroups];
        const int n = find_groups("/proc/self/mountinfo", "/proc/self/cgroup", "", all, kMaxGroups);
        const uint64_t swap = total_swap_bytes();
        for (int i = 0; i < n; ++i)
            if (group_room(all[i], swap) != kUnlimited) lg.g[lg.n++] = all[i];
    });
    return lg;
}

// The room a resource limit leaves: kUnlimited when there is none.  `field`
// of /proc/self/statm (pages) is what the process holds against it.
uint64_t rlimit_room(int resource, int field)
{
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kUnlimited;
    char buf[256];
    if (!read_small("/proc/self/statm", buf, sizeof buf)) return kUnlimited;  // no figure: let the allocation decide
    const char* p = buf;
    uint64_t pages = 0;
    for (int i = 0; i <= field; ++i) {
        char* end;
        pages = std::strtoull(p, &end, 10);
        if (end == p) return kUnlimited;
        p = end;
    }
    const long page = sysconf(_SC_PAGESIZE);
    const unsigned __int128 used = static_cast<unsigned __int128>(pages) * static_cast<uint64_t>(page > 0 ? page : 4096);
    const uint64_t cur = static_cast<uint64_t>(rl.rlim_cur);
    return used >= cur ? 0 : cur - static_cast<uint64_t>(used);
}

// bytes plus the slack an allocation needs beyond itself.
unsigned __int128 with_slack(uint64_t bytes)
{
    return static_cast<unsigned __int128>(bytes) + bytes / 16 + (uint64_t{4} << 20);
}

}  // namespace

uint64_t cgroup_memory_room(const char* mountinfo, const char* cgroup, const char* root)
{
    static cgroup_dir g[kMaxGroups];  // callers are the tests, one at a time
    return room_of(g, find_groups(mountinfo, cgroup, root, g, kMaxGroups));
}

bool memory_could_back(uint64_t bytes) { return memory_could_back(bytes, bytes); }

bool memory_could_back(uint64_t bytes, uint64_t address)
{
    bool ok = true;
    struct sysinfo si;
    if (sysinfo(&si) == 0) {
        // Backing memory page by page past RAM and swap would end in the
        // out-of-memory killer rather than a refusal.
        const unsigned __int128 total =
            (static_cast<unsigned __int128>(si.totalram) + si.totalswap) * (si.mem_unit ? si.mem_unit : 1);
        ok = bytes <= total;
    }
    if (ok) {
        const limited_groups& lg = process_groups();
        ok = bytes <= room_of(lg.g, lg.n);
    }
    if (ok) {
        const uint64_t as = rlimit_room(RLIMIT_AS, 0);
        ok = as == kUnlimited || with_slack(address) <= as;
    }
    if (ok) {
        const uint64_t data = rlimit_room(RLIMIT_DATA, 5);
        ok = data == kUnlimited || with_slack(bytes) <= data;
    }
    if (!ok) errno = ENOMEM;
    return ok;
}

// ---------------------------------------------------------------------------
// Advisory file locks
// ---------------------------------------------------------------------------

bool file_lock_exclusive(int fd)
{
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool file_locked_elsewhere(const char* path)
{
    const int fd = file_open_read_regular(path);
    if (fd < 0) return false;
    // A lock taken here is one no one else holds: it goes with the close.
    const bool held = !file_lock_exclusive(fd) && errno == EWOULDBLOCK;
    file_close(fd);
    return held;
}

int file_open_rw_regular(const char* path, bool* created)
{
    *created = false;
    struct stat st;
    if (path && stat(path, &st) != 0 && errno == ENOENT) {
        const int fd = open_retry(path, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0666);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        // Made by someone else meanwhile: opened as an existing file below.
    }
    return file_open_rw_regular(path);
}

bool file_remove_if_same(const char* path, int fd)
{
    struct stat a, b;
    if (!path || fstat(fd, &a) != 0 || stat(path, &b) != 0) return false;
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
    return unlink(path) == 0;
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

bool file_room_for(int fd, uint64_t bytes)
{
    // A file may not grow past RLIMIT_FSIZE (the write fails, EFBIG).
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && bytes > rl.rlim_cur) {
        errno = EFBIG;
        return false;
    }
    return disk_could_back(fd, bytes);
}

bool mirror_map_memory(uint64_t bytes, mirror_view* out)
{
    *out = {};
    if (!valid_view_bytes(bytes) || !memory_could_back(bytes, 2 * bytes)) return false;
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
    // The two views take address space (the file's pages are not memory of
    // the process).
    if (!memory_could_back(0, 2 * bytes)) return false;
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
