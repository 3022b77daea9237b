// zelkor._ring_tests: test-only access to the mirror ring and the platform
// layer under it.  Not part of the public surface.
#include "zk_py.h"

#include <cerrno>
#include <complex>
#include <cstring>
#include <thread>
#include <vector>

#include "mirror_ring.h"
#include "platform.h"

namespace {

namespace py = zk::py;
using cf32 = std::complex<float>;

// Converts a Python int to 64 bits with a range check: a negative or too large int raises
// OverflowError and a non-int raises TypeError, leaving *out untouched. PyLong_AsUnsignedLongLong
// does not call __index__, so no Python code of the argument runs here. Callers may therefore hold
// a ring pointer across this call.
bool as_u64(PyObject* o, uint64_t* out)
{
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // The error return equals the legal value 2^64 - 1, so PyErr_Occurred has to tell the two
    // apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// ===========================================================================
// Ring
// ===========================================================================

PyTypeObject Ring_Type;
using RingT = py::handle_traits<mirror_ring_t, mirror_ring_destroy>;

// Ring(L, path=None, fd=-1): memory ring, or a ring on the file at path
// (opened read-write, created when absent, closed once the ring exists), or
// on the caller's open descriptor fd (left open).
int ring_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"L", "path", "fd", nullptr};
    unsigned long long L;
    PyObject* path_arg = Py_None;
    int fd = -1;
    // K takes the low 64 bits without an overflow check, unlike as_u64: Ring(-1) asks for L = 2^64
    // - 1 and leaves the answer to the create call.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K|Oi:Ring", py::kwnames(k), &L, &path_arg, &fd)) return -1;
    // A path wins over fd when both are given.
    if (path_arg != Py_None) {
        PyObject* path = nullptr;
        if (!PyUnicode_FSConverter(path_arg, &path)) return -1;
        // FSConverter returned a new reference; path_ref drops it on each return below, so path
        // stays valid for the open and for the error message.
        py::ref path_ref(path);
        const int f = zk::file_open_rw(PyBytes_AS_STRING(path));
        if (f < 0) {
            // Builds the exception from errno, so nothing that could change errno may come between
            // the failed open and this call.
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
            return -1;
        }
        // The result is kept rather than returned at once, because the descriptor opened here must
        // be closed whether or not the ring was created.
        const int rc = RingT::reinit(self, "mirror_ring_create_file", [&] { return mirror_ring_create_file(f, L); });
        zk::file_close(f);  // the views keep the file
        return rc;
    }
    // Any negative fd, not just the default -1, falls through to the memory ring.
    if (fd >= 0) return RingT::reinit(self, "mirror_ring_create_file", [&] { return mirror_ring_create_file(fd, L); });
    return RingT::reinit(self, "mirror_ring_create", [&] { return mirror_ring_create(L); });
}

// write(x) -> bool: x as complex64; False when the block was refused.
PyObject* ring_write(PyObject* self, PyObject* x)
{
    // Converting x can run arbitrary Python code (an __array__ method, for example), which might
    // close this ring. The ring is checked first, and the raw pointer is taken from live only
    // after the conversion.
    py::live_handle<mirror_ring_t> live(self);
    if (!live) return nullptr;
    py::in_array a;
    if (!a.convert(x, NPY_COMPLEX64)) return nullptr;
    mirror_ring_t* h = live.get();
    if (!h) return nullptr;
    // A refused block is an ordinary result: any nonzero status becomes False and no exception is
    // raised.
    return PyBool_FromLong(mirror_ring_write(h, a.data<cf32>(), a.count()) == 0);
}

// peek(n=fill) -> complex64 array: a copy of the n samples from the window.
PyObject* ring_peek(PyObject* self, PyObject* args)
{
    mirror_ring_t* h = py::handle<mirror_ring_t>(self);
    if (!h) return nullptr;
    PyObject* no = Py_None;
    if (!PyArg_ParseTuple(args, "|O:peek", &no)) return nullptr;
    // The fill is sampled once and then fixes both the array size and the copy length, so the two
    // agree even if the fill changes meanwhile.
    uint64_t n = mirror_ring_fill(h);
    if (no != Py_None && !as_u64(no, &n)) return nullptr;
    // The limit is the storage S, not the fill, so n may reach past the valid samples. Two views
    // of S samples lie back to back, so S samples can be read in one run from any start in the
    // first view: with S = 4096 and start 4000, the run ends at 8096, below 8192.
    if (n > mirror_ring_storage_capacity(h)) {
        PyErr_SetString(PyExc_ValueError, "window longer than the storage capacity");
        return nullptr;
    }
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyObject* out = PyArray_SimpleNew(1, dims, NPY_COMPLEX64);
    if (!out) return nullptr;
    // The copy makes the array independent of the ring: later writes, consumes or closing do not
    // change it.
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), mirror_ring_peek(h), n * sizeof(cf32));
    return out;
}

PyObject* ring_consume(PyObject* self, PyObject* arg)
{
    mirror_ring_t* h = py::handle<mirror_ring_t>(self);
    if (!h) return nullptr;
    uint64_t n;
    if (!as_u64(arg, &n)) return nullptr;
    mirror_ring_consume(h, n);
    Py_RETURN_NONE;
}

PyObject* ring_rewind(PyObject* self, PyObject*)
{
    mirror_ring_t* h = py::handle<mirror_ring_t>(self);
    if (!h) return nullptr;
    mirror_ring_rewind(h);
    Py_RETURN_NONE;
}

PyObject* ring_flush(PyObject* self, PyObject*)
{
    mirror_ring_t* h = py::handle<mirror_ring_t>(self);
    if (!h) return nullptr;
    // The status goes back as a plain int; a failed flush raises nothing here.
    return PyLong_FromLong(mirror_ring_flush(h));
}

// Raw storage access by slot, 0 <= slot < 2S (both views).
bool slot_arg(mirror_ring_t* h, PyObject* o, uint64_t* slot)
{
    if (!as_u64(o, slot)) return false;
    // Slots k and k + S name the same sample through different views. With S = 4096, slots 0 to
    // 8191 are accepted, and 5 and 4101 should read alike.
    if (*slot >= 2 * mirror_ring_storage_capacity(h)) {
        PyErr_SetString(PyExc_IndexError, "slot outside both views");
        return false;
    }
    return true;
}

// Stores straight into the mapping and moves neither index, so the fill stays as it was.
PyObject* ring_poke(PyObject* self, PyObject* args)
{
    py::live_handle<mirror_ring_t> live(self);
    if (!live) return nullptr;
    PyObject* so;
    Py_complex v;
    // The D format may call __complex__ on the value, which is Python code that could close the
    // ring; hence h is fetched after parsing, as in ring_write.
    if (!PyArg_ParseTuple(args, "OD:poke", &so, &v)) return nullptr;
    mirror_ring_t* h = live.get();
    if (!h) return nullptr;
    uint64_t slot;
    if (!slot_arg(h, so, &slot)) return nullptr;
    // Python complex parts are doubles; they are rounded to float32, so slot() may return a
    // slightly different number than was poked.
    h->ring_storage[slot] = cf32(static_cast<float>(v.real), static_cast<float>(v.imag));
    Py_RETURN_NONE;
}

PyObject* ring_slot(PyObject* self, PyObject* arg)
{
    mirror_ring_t* h = py::handle<mirror_ring_t>(self);
    if (!h) return nullptr;
    uint64_t slot;
    if (!slot_arg(h, arg, &slot)) return nullptr;
    const cf32 v = h->ring_storage[slot];
    return PyComplex_FromDoubles(v.real(), v.imag());
}

// One getter body for all the properties: the accessor is a template argument, so each table entry
// gets its own function and the closure pointer stays unused. A null handle ends the read before
// Get can dereference it.
template <uint64_t (*Get)(const mirror_ring_t*)>
PyObject* ring_get(PyObject* self, void*)
{
    mirror_ring_t* h = py::handle<mirror_ring_t>(self);
    if (!h) return nullptr;
    return PyLong_FromUnsignedLongLong(Get(h));
}

uint64_t get_capacity(const mirror_ring_t* h) { return h->ring_capacity; }
uint64_t get_write(const mirror_ring_t* h) { return h->ring_write.load(); }
uint64_t get_read(const mirror_ring_t* h) { return h->ring_read.load(); }
// Slot at which the window starts.
uint64_t get_window_slot(const mirror_ring_t* h)
{
    // Pointer difference in samples, not bytes, so it can be compared with the slot numbers of
    // poke and slot.
    return static_cast<uint64_t>(mirror_ring_peek(h) - h->ring_storage);
}
// Looks at the address of the ring record itself, not of its sample storage; 0 means 64-byte
// alignment.
uint64_t get_record_align(const mirror_ring_t* h) { return reinterpret_cast<uintptr_t>(h) % 64; }

// All setters are null, so the properties are read-only from Python. The all-null entry ends the
// table.
PyGetSetDef ring_getset[] = {
    {"fill", ring_get<mirror_ring_fill>, nullptr, nullptr, nullptr},
    {"room", ring_get<mirror_ring_room>, nullptr, nullptr, nullptr},
    {"dropped", ring_get<mirror_ring_dropped>, nullptr, nullptr, nullptr},
    {"capacity", ring_get<get_capacity>, nullptr, PyDoc_STR("logical capacity L"), nullptr},
    {"storage", ring_get<mirror_ring_storage_capacity>, nullptr, PyDoc_STR("storage capacity S"), nullptr},
    {"write_index", ring_get<get_write>, nullptr, nullptr, nullptr},
    {"read_index", ring_get<get_read>, nullptr, nullptr, nullptr},
    {"window_slot", ring_get<get_window_slot>, nullptr, nullptr, nullptr},
    {"record_align", ring_get<get_record_align>, nullptr, PyDoc_STR("record address modulo 64"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

std::vector<PyMethodDef>& ring_methods()
{
    // Static because the type object keeps a pointer to this array after PyInit returns; the
    // vector must neither be destroyed nor grow once data() has been handed out.
    static std::vector<PyMethodDef> m = py::method_table({
        {
            {"write", ring_write, METH_O, "write(x) -> bool"},
            {"peek", ring_peek, METH_VARARGS, "peek(n=fill) -> complex64 copy of the window"},
            {"consume", ring_consume, METH_O, "consume(n)"},
            {"rewind", ring_rewind, METH_NOARGS, "rewind()"},
            {"flush", ring_flush, METH_NOARGS, "flush() -> status"},
            {"poke", ring_poke, METH_VARARGS, "poke(slot, value): raw storage write"},
            {"slot", ring_slot, METH_O, "slot(k) -> complex: raw storage read"},
        },
        py::lifecycle_methods<mirror_ring_t, mirror_ring_destroy>(),
    });
    return m;
}

// spsc(L, total, seed) -> (errors, dropped): a producer thread streams the
// counting sequence 0, 1, 2, ... (as complex64 k + 0j) in chunks of random
// length cut to the room, while a consumer thread checks every window and
// consumes random amounts; errors counts samples out of sequence.
PyObject* spsc(PyObject*, PyObject* args)
{
    unsigned long long L, total, seed;
    if (!PyArg_ParseTuple(args, "KKK", &L, &total, &seed)) return nullptr;
    // float32 holds each integer up to 2^24 exactly, but 16777217 rounds to 16777216, and beyond
    // that the sequence check could not tell neighbours apart.
    if (total > (uint64_t{1} << 24)) {
        PyErr_SetString(PyExc_ValueError, "total must stay exact in float32");
        return nullptr;
    }
    mirror_ring_t* ring = mirror_ring_create(L);
    if (!ring) return py::raise_create_failed("mirror_ring_create");
    uint64_t errors = 0;
    bool ok;
    {
        // Declared before producer, so it is destroyed after it: the thread joins while the GIL is
        // still released. Nothing in this block may touch Python objects.
        py::nogil g;
        // xorshift64: a cheap deterministic draw per side.
        auto draw = [](uint64_t& s) {
            // A zero state would stay zero forever, which is why both sides seed with | 1.
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            return s;
        };
        zk::thread producer;
        // The generator state s is copied into the lambda and belongs to the producer. The rest is
        // captured by reference and must outlive the thread, which the join at the end of the
        // block ensures.
        ok = producer.start([&, s = static_cast<uint64_t>(seed) | 1]() mutable {
            std::vector<cf32> chunk(L);
            uint64_t next = 0;
            while (next < total) {
                // Gives 0 to L inclusive: with L = 4, a draw of 13 gives 13 % 5 = 3.
                uint64_t n = draw(s) % (L + 1);
                // This is the sole writer and the other side just consumes, so a stale room value
                // can only be too small, and a chunk cut to it still fits.
                const uint64_t room = mirror_ring_room(ring);
                if (n > room) n = room;
                if (n > total - next) n = total - next;
                for (uint64_t i = 0; i < n; ++i) chunk[i] = cf32(static_cast<float>(next + i), 0.0f);
                mirror_ring_write(ring, chunk.data(), n);
                next += n;
                // Zero comes from a full ring or from a draw of 0; yielding lets the consumer free
                // space.
                if (n == 0) std::this_thread::yield();
            }
        });
        if (ok) {
            // The consumer has its own state, so the threads share no generator. With seed 0 both
            // sides start from 1.
            uint64_t s = (seed * 0x9E3779B97F4A7C15ull) | 1, seen = 0;
            while (seen < total) {
                // The fill is read once per pass; samples arriving later wait for the next pass.
                // The whole window is checked but only part is consumed, so the remainder is
                // checked again and one bad sample can count more than once.
                const uint64_t fill = mirror_ring_fill(ring);
                if (fill == 0) {
                    std::this_thread::yield();
                    continue;
                }
                const cf32* w = mirror_ring_peek(ring);
                for (uint64_t i = 0; i < fill; ++i)
                    if (w[i] != cf32(static_cast<float>(seen + i), 0.0f)) ++errors;
                // Between 1 and fill, so each pass makes progress and never consumes more than was
                // seen: fill 10 and a draw of 23 give 1 + 3 = 4.
                const uint64_t k = 1 + draw(s) % fill;
                mirror_ring_consume(ring, k);
                seen += k;
            }
        }
    }
    // Read after the join, when the count is final, and before destroy frees the ring.
    const uint64_t dropped = mirror_ring_dropped(ring);
    mirror_ring_destroy(ring);
    if (!ok) {
        PyErr_SetString(PyExc_RuntimeError, "the producer did not start");
        return nullptr;
    }
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(errors), static_cast<unsigned long long>(dropped));
}

// ===========================================================================
// Module functions: capacity rule and platform layer
// ===========================================================================

PyObject* capacity(PyObject*, PyObject* arg)
{
    uint64_t n;
    if (!as_u64(arg, &n)) return nullptr;
    return PyLong_FromUnsignedLongLong(mirror_ring_capacity(n));
}

PyObject* granularity(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(zk::alloc_granularity()); }

PyObject* cpu_count(PyObject*, PyObject*) { return PyLong_FromUnsignedLong(zk::active_cpu_count()); }

PyObject* monotonic_ns(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(zk::monotonic_ns()); }

PyObject* sleep_ns(PyObject*, PyObject* arg)
{
    uint64_t ns;
    if (!as_u64(arg, &ns)) return nullptr;
    {
        // The argument is already a plain integer, so the GIL can be released and other Python
        // threads run during the sleep.
        py::nogil g;
        zk::sleep_ns(ns);
    }
    Py_RETURN_NONE;
}

// mirror_alias(bytes, offset) -> (ok, seen_high, seen_low): maps `bytes` of
// memory twice, writes a marker at offset in the first view and reads it at
// offset + bytes, then the reverse.  ok is False when the mapping was
// refused (errno text then in seen_high).
PyObject* mirror_alias(PyObject*, PyObject* args)
{
    unsigned long long bytes, offset;
    if (!PyArg_ParseTuple(args, "KK", &bytes, &offset)) return nullptr;
    zk::mirror_view v;
    if (!zk::mirror_map_memory(bytes, &v)) {
        // Saved at once, before later calls can overwrite errno.
        const int err = errno;
        return Py_BuildValue("(OsO)", Py_False, std::strerror(err), Py_None);
    }
    // Keeps offset + bytes inside the second view. The mapping already exists here, so it must be
    // undone before raising.
    if (offset >= bytes) {
        zk::mirror_unmap(&v);
        PyErr_SetString(PyExc_IndexError, "offset outside the view");
        return nullptr;
    }
    auto* p = static_cast<unsigned char*>(v.base);
    p[offset] = 0xA5;
    const int high = p[offset + bytes];
    // A different marker from the first, so a leftover value cannot pass as the reverse direction.
    // A working mirror yields high = 165 and low = 90.
    p[offset + bytes] = 0x5A;
    const int low = p[offset];
    zk::mirror_unmap(&v);
    return Py_BuildValue("(Oii)", Py_True, high, low);
}

// map_file(fd, bytes) -> bool: maps the file twice and unmaps it again.
PyObject* map_file(PyObject*, PyObject* args)
{
    int fd;
    unsigned long long bytes;
    if (!PyArg_ParseTuple(args, "iK", &fd, &bytes)) return nullptr;
    zk::mirror_view v;
    const bool ok = zk::mirror_map_file(fd, bytes, &v);
    zk::mirror_unmap(&v);
    return PyBool_FromLong(ok);
}

// threads(n, iters) -> (locked, atomic, once): n zk::threads each add 1
// iters times to a counter under a zk::mutex and to an atomic, and each
// calls call_once on one flag.  Started threads wait on a manual-reset
// event so all run together.
PyObject* threads(PyObject*, PyObject* args)
{
    unsigned n;
    unsigned long long iters;
    if (!PyArg_ParseTuple(args, "IK", &n, &iters)) return nullptr;
    if (n == 0 || n > 256) {
        PyErr_SetString(PyExc_ValueError, "1 to 256 threads");
        return nullptr;
    }
    // A plain integer guarded by m alone; if the mutex let two threads in, lost updates would show
    // as a total below n * iters.
    uint64_t locked = 0;
    zk::atomic_u64 atomic{0};
    zk::atomic_u32 once_runs{0};
    zk::once_flag once;
    zk::mutex m;
    zk::event go(true);
    bool started = true;
    {
        // The threads live in this inner block, while the counters, mutex and event are declared
        // outside it, so these outlive the joins. The GIL is reacquired after the vector is gone.
        py::nogil g;
        std::vector<zk::thread> t(n);
        // start() stands left of && so that one failure does not skip the remaining starts.
        for (auto& th : t)
            started = th.start([&] {
                go.wait();
                zk::call_once(once, [&] { once_runs.fetch_add(1); });
                for (uint64_t i = 0; i < iters; ++i) {
                    {
                        zk::lock_guard lk(m);
                        ++locked;
                    }
                    // Relaxed order is enough: the addition itself is atomic, and the join orders
                    // all of them before the final load.
                    atomic.fetch_add(1, std::memory_order_relaxed);
                }
            }) && started;
        // Set even when a start failed, since the threads that did start would otherwise wait
        // forever and the join would hang.
        go.set();
    }  // the threads join here
    if (!started) {
        PyErr_SetString(PyExc_RuntimeError, "a thread did not start");
        return nullptr;
    }
    // For n = 4 and iters = 1000 the expected result is (4000, 4000, 1).
    return Py_BuildValue("(KKI)", static_cast<unsigned long long>(locked),
                         static_cast<unsigned long long>(atomic.load()), once_runs.load());
}

// ping_pong(rounds) -> int: two threads hand a token back and forth over
// two auto-reset events; returns the rounds the partner saw.
PyObject* ping_pong(PyObject*, PyObject* args)
{
    unsigned long long rounds;
    if (!PyArg_ParseTuple(args, "K", &rounds)) return nullptr;
    zk::event ping, pong;
    // Needs no atomic: the partner alone changes it, and it is read after the join.
    uint64_t seen = 0;
    bool ok;
    {
        py::nogil g;
        zk::thread partner;
        ok = partner.start([&] {
            for (uint64_t i = 0; i < rounds; ++i) {
                ping.wait();
                ++seen;
                pong.set();
            }
        });
        // Without a partner nobody would set pong, and the first wait would block forever.
        if (ok)
            for (uint64_t i = 0; i < rounds; ++i) {
                // The next ping is set only after pong arrived, so an auto-reset event never
                // receives a second set before the first is consumed and no round is lost.
                ping.set();
                pong.wait();
            }
    }
    if (!ok) {
        PyErr_SetString(PyExc_RuntimeError, "the thread did not start");
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(seen);
}

// event_timeout(ns) -> bool: waits on an event nobody sets.
PyObject* event_timeout(PyObject*, PyObject* arg)
{
    uint64_t ns;
    if (!as_u64(arg, &ns)) return nullptr;
    zk::event e;
    bool r;
    {
        // Released for the wait, which can last the full ns.
        py::nogil g;
        r = e.wait_for_ns(ns);
    }
    return PyBool_FromLong(r);
}

// METH_O functions get the bare object and convert it themselves, METH_VARARGS ones get a tuple to
// parse; flag and signature must match. The null entry ends the table.
PyMethodDef module_methods[] = {
    {"spsc", spsc, METH_VARARGS, "spsc(L, total, seed) -> (errors, dropped)"},
    {"capacity", capacity, METH_O, "capacity(n) -> mirror_ring_capacity(n)"},
    {"granularity", granularity, METH_NOARGS, "granularity() -> alloc_granularity()"},
    {"cpu_count", cpu_count, METH_NOARGS, "cpu_count() -> active_cpu_count()"},
    {"monotonic_ns", monotonic_ns, METH_NOARGS, "monotonic_ns()"},
    {"sleep_ns", sleep_ns, METH_O, "sleep_ns(ns)"},
    {"mirror_alias", mirror_alias, METH_VARARGS, "mirror_alias(bytes, offset) -> (ok, high, low)"},
    {"map_file", map_file, METH_VARARGS, "map_file(fd, bytes) -> bool"},
    {"threads", threads, METH_VARARGS, "threads(n, iters) -> (locked, atomic, once)"},
    {"ping_pong", ping_pong, METH_VARARGS, "ping_pong(rounds) -> rounds seen"},
    {"event_timeout", event_timeout, METH_O, "event_timeout(ns) -> bool"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def =
    py::module_def("_ring_tests", "Test-only access to the mirror ring and the platform layer.", module_methods);

}  // namespace

// The import system looks for PyInit_ followed by the module name, and _ring_tests brings its own
// underscore, hence two in a row.
PyMODINIT_FUNC PyInit__ring_tests(void)
{
    // The type must be filled in before make_module receives its address.
    py::define_handle_type<mirror_ring_t, mirror_ring_destroy>(
        Ring_Type, "zelkor._ring_tests.Ring", "Ring(L, path=None, fd=-1): a mirror ring of logical capacity L.",
        ring_init, ring_methods().data(), ring_getset);
    return py::make_module(&module_def, {{"Ring", &Ring_Type}});
}
