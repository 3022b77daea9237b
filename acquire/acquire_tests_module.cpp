// zelkor._acquire_tests: test-only access to the acquisition building blocks
// that have no Python surface of their own.  Not part of the public API.
#include "zk_py.h"

#include <math.h>  // signgam

#include <cstring>
#include <vector>

#include "det.h"
#include "detstats.h"
#include "psd_core.h"
#include "window.h"

namespace {

namespace py = zk::py;

// --- detection statistics ---------------------------------------------------

PyObject* gamma_q(PyObject*, PyObject* args)
{
    // "i" writes a C int and "d" a double, so the declarations must follow the format letters. An
    // integer outside the int range raises OverflowError and does not wrap.
    int s;
    double x;
    if (!PyArg_ParseTuple(args, "id", &s, &x)) return nullptr;
    return PyFloat_FromDouble(det_gamma_q(s, x));
}

// These statistics wrappers take positional arguments and hand the C result back as it is. No
// range is checked on this side, so tests can pass out-of-range values and see the answer of the C
// function itself.
PyObject* marcum_q(PyObject*, PyObject* args)
{
    int M;
    double a, b;
    if (!PyArg_ParseTuple(args, "idd", &M, &a, &b)) return nullptr;
    return PyFloat_FromDouble(det_marcum_q(M, a, b));
}

// Registered with METH_O, so arg is the number itself and not a tuple.
PyObject* eta(PyObject*, PyObject* arg)
{
    const double pfa = PyFloat_AsDouble(arg);
    // -1.0 is the error value of PyFloat_AsDouble but also a legal input. The pending exception
    // tells them apart, so eta(-1.0) still reaches det_eta.
    if (pfa == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(det_eta(pfa));
}

// The probability comes first and the count second, the reverse of marcum_q, where the integer
// leads. The format "di" follows that order.
PyObject* eta_nc(PyObject*, PyObject* args)
{
    double pfa;
    int M;
    if (!PyArg_ParseTuple(args, "di", &pfa, &M)) return nullptr;
    return PyFloat_FromDouble(det_eta_nc(pfa, M));
}

PyObject* pd_coh(PyObject*, PyObject* args)
{
    double a, e;
    int n;
    if (!PyArg_ParseTuple(args, "did", &a, &n, &e)) return nullptr;
    return PyFloat_FromDouble(det_pd_coh(a, n, e));
}

// The two counts sit next to each other and have the same type, so swapping n and M would go
// unnoticed by the parser.
PyObject* pd_noncoh(PyObject*, PyObject* args)
{
    double a, e;
    int n, M;
    if (!PyArg_ParseTuple(args, "diid", &a, &n, &M, &e)) return nullptr;
    return PyFloat_FromDouble(det_pd_noncoh(a, n, M, e));
}

PyObject* n_noncoh(PyObject*, PyObject* args)
{
    double a, pd, pfa;
    int n, cap;
    if (!PyArg_ParseTuple(args, "diddi", &a, &n, &pd, &pfa, &cap)) return nullptr;
    // Declared outside the block so that the result outlives the guard, and the Python integer is
    // built after the interpreter lock is held again.
    int32_t r;
    {
        // The lock can be released here because the call works on plain C numbers that were copied
        // out of the arguments beforehand; no Python object is touched inside the block.
        py::nogil g;
        r = det_n_noncoh(a, n, pd, pfa, cap);
    }
    return PyLong_FromLong(r);
}

// signgam_after(M, a, b): sets the C library's global lgamma sign to a
// marker, runs det_marcum_q and returns what the global holds afterwards.
PyObject* signgam_after(PyObject*, PyObject* args)
{
    int M;
    double a, b;
    if (!PyArg_ParseTuple(args, "idd", &M, &a, &b)) return nullptr;
    // lgamma stores +1 or -1 in this global, so 12345 cannot come from it. Getting 12345 back
    // shows that det_marcum_q left the global alone.
    signgam = 12345;
    (void)det_marcum_q(M, a, b);
    return PyLong_FromLong(signgam);
}

// --- windows -----------------------------------------------------------------

// window(kind, n, beta=0.0, pad=0) -> float32[n + pad]: the array starts
// filled with -7 and the window is written over its first n values, so a
// test sees what was (not) written.
PyObject* window(PyObject*, PyObject* args)
{
    // kind arrives as a raw number and not as a word, so a test can also ask for a window that
    // does not exist and reach the default branch below.
    unsigned int kind;
    unsigned long long n, pad = 0;
    float beta = 0.0f;
    if (!PyArg_ParseTuple(args, "IK|fK", &kind, &n, &beta, &pad)) return nullptr;
    // The array is longer than the window by pad. With n = 5 and pad = 3 it has 8 values: the
    // first 5 are for the window and the last 3 should still read -7 afterwards.
    npy_intp dims[1] = {static_cast<npy_intp>(n + pad)};
    // Owned by the guard, so the early return for an unknown kind frees the array.
    py::ref arr(PyArray_SimpleNew(1, dims, NPY_FLOAT32));
    if (!arr) return nullptr;
    float* w = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    // PyArray_SimpleNew leaves the memory uninitialised, so the fill covers the whole array, the
    // window part included.
    for (uint64_t j = 0; j < n + pad; ++j) w[j] = -7.0f;
    // The window functions are given n and not n + pad, which is what makes the tail a check on
    // writes past the end. beta reaches the Kaiser window and is ignored for the other kinds.
    switch (kind) {
    case WINDOW_HANN: window_hann(w, n); break;
    case WINDOW_KAISER: window_kaiser(w, n, beta); break;
    case WINDOW_BLACKMAN_HARRIS: window_blackman_harris(w, n); break;
    default: PyErr_SetString(PyExc_ValueError, "unknown window"); return nullptr;
    }
    // Gives up the guard's ownership so that the caller receives the reference.
    return arr.release();
}

// --- engines behind capsules ---------------------------------------------------

constexpr const char kDetCapsule[] = "zelkor._acquire_tests.det";
// The two names differ so that PyCapsule_GetPointer, which compares them, refuses a psd handed to
// a det function and the reverse. They are arrays at namespace scope because they serve as
// template arguments and because a capsule stores the name pointer, not a copy of the text.
constexpr const char kPsdCapsule[] = "zelkor._acquire_tests.psd";

// An engine E behind a capsule named Name, freed by Destroy.
template <class E, const char* Name, auto Destroy>
struct capsule {
    // The engine, or nullptr with the capsule error set.
    static E* get(PyObject* cap) { return static_cast<E*>(PyCapsule_GetPointer(cap, Name)); }
    // Python runs this when the last reference to the capsule goes. The name check inside get()
    // passes because wrap() created the capsule with the same Name.
    static void destructor(PyObject* cap) { Destroy(get(cap)); }
    // A new capsule owning e, or None when e is nullptr (a refused create).
    static PyObject* wrap(E* e)
    {
        // Handled before the capsule is made, because PyCapsule_New does not accept a null pointer
        // and would raise. Returning None lets a test tell a refused create from an error.
        if (!e) Py_RETURN_NONE;
        return PyCapsule_New(e, Name, destructor);
    }

    // f(engine) -> None
    template <auto F>
    static PyObject* call(PyObject*, PyObject* co)
    {
        // co is borrowed from the caller, who keeps the capsule, and with it the engine, alive
        // during the call.
        E* e = get(co);
        if (!e) return nullptr;
        F(e);
        Py_RETURN_NONE;
    }

    // get_state(engine) -> bytes; the bytes start as 0x5a so every byte
    // the writer misses shows.
    template <auto Bytes, auto Get>
    static PyObject* get_state(PyObject*, PyObject* co)
    {
        E* e = get(co);
        if (!e) return nullptr;
        // The engine itself gives the size, and the same number is used for the allocation and for
        // the fill, so the two cannot drift apart.
        const uint64_t n = Bytes(e);
        // With a null source Python returns a bytes object whose content is not yet set. Writing
        // into it is allowed as long as no other code has seen the object, which holds until the
        // return.
        PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
        if (!b) return nullptr;
        std::memset(PyBytes_AS_STRING(b), 0x5a, n);
        Get(e, PyBytes_AS_STRING(b));
        return b;
    }

    // set_state(engine, blob) -> status; the blob length must be Bytes(e).
    template <auto Bytes, auto Set>
    static PyObject* set_state(PyObject*, PyObject* args)
    {
        PyObject* co;
        Py_buffer blob;
        // "y*" locks the exporter's buffer, so once parsing has succeeded each way out has to
        // release it. That is why PyBuffer_Release stands on both the error path and the normal
        // path.
        if (!PyArg_ParseTuple(args, "Oy*", &co, &blob)) return nullptr;
        E* e = get(co);
        // The null test comes first, so Bytes is not called without an engine. If the capsule was
        // wrong, get() has already set an exception, and the ValueError is set for the size
        // mismatch alone.
        if (!e || static_cast<uint64_t>(blob.len) != Bytes(e)) {
            PyBuffer_Release(&blob);
            if (e) PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
            return nullptr;
        }
        // The status is returned as a number and not raised, so a test can check how a blob of the
        // right size but with bad content is answered.
        const int rc = Set(e, blob.buf);
        PyBuffer_Release(&blob);
        return PyLong_FromLong(rc);
    }
};

using Det = capsule<det_t, kDetCapsule, det_destroy>;
using Psd = capsule<psd_t, kPsdCapsule, psd_destroy>;

// Copies engine memory into a new array, so the result stays valid after the engine changes or is
// freed. item must be the element size of typenum: 4 values of NPY_COMPLEX64 at 8 bytes copy 32
// bytes. With n = 0 the copy is skipped and src may be null.
PyObject* array_copy(int typenum, const void* src, uint64_t n, size_t item)
{
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyObject* a = PyArray_SimpleNew(1, dims, typenum);
    if (a && n) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)), src, n * item);
    return a;
}

// det_new(template, blocks, lo, hi, mode, threshold) -> capsule or None
// (n = len(template)).
PyObject* det_new(PyObject*, PyObject* args)
{
    PyObject* to;
    unsigned long long blocks, lo, hi;
    unsigned int mode;
    float thr;
    if (!PyArg_ParseTuple(args, "OKKKIf", &to, &blocks, &lo, &hi, &mode, &thr)) return nullptr;
    // The converted template has to stay alive until det_create returns, since the call reads
    // through its data pointer.
    py::in_array t;
    if (!t.convert(to, NPY_COMPLEX64)) return nullptr;
    return Det::wrap(det_create(t.data<cf32>(), t.count(), blocks, lo, hi, mode, thr));
}

// det_push(det, x, cap) -> list of (peak_bin, peak, noise, ratio)
PyObject* det_push_py(PyObject*, PyObject* args)
{
    PyObject *co, *xo;
    unsigned long long cap;
    if (!PyArg_ParseTuple(args, "OOK", &co, &xo, &cap)) return nullptr;
    // The capsule is checked before x is converted, so a wrong first argument is reported without
    // looking at the second.
    det_t* d = Det::get(co);
    if (!d) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    // Sized to cap, the same limit that is passed to det_push, so the hits written fit. The loop
    // below relies on the returned count being at most cap.
    std::vector<det_hit_t> hits(cap);
    const uint64_t h = det_push(d, x.data<cf32>(), x.count(), hits.data(), cap);
    py::ref list(PyList_New(0));
    if (!list) return nullptr;
    for (uint64_t i = 0; i < h; ++i) {
        // The casts matter: Py_BuildValue is variadic and "K" reads an unsigned long long, while
        // uint64_t may be a different type. The float fields need no cast because variadic
        // arguments are promoted to double, which is what "f" reads.
        py::ref tup(Py_BuildValue("(Kfff)", static_cast<unsigned long long>(hits[i].peak_bin),
                                  hits[i].peak, hits[i].noise, hits[i].ratio));
        // PyList_Append takes its own reference, so the guard still drops the one made by
        // Py_BuildValue. If either step fails, both guards release what was built so far.
        if (!tup || PyList_Append(list.get(), tup.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* det_info(PyObject*, PyObject* co)
{
    det_t* d = Det::get(co);
    if (!d) return nullptr;
    // The format holds one key and value letter for each pair, and the letters must follow the
    // field types: "I" for the unsigned noise_mode, "i" for produced, "f" for the floats. A field
    // added out of step would shift the variadic reads after it.
    return Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:I,s:f,s:K,s:f,s:f,s:f,s:i,s:K,s:K}",
                         "n", (unsigned long long)d->n, "ring_capacity", (unsigned long long)d->ring_capacity,
                         "ring_storage", (unsigned long long)mirror_ring_storage_capacity(d->ring),
                         "lo", (unsigned long long)d->lo, "hi", (unsigned long long)d->hi,
                         "noise_mode", d->noise_mode, "threshold", d->threshold,
                         "peak_bin", (unsigned long long)d->peak_bin, "peak", d->peak, "noise", d->noise,
                         "ratio", d->ratio, "produced", d->produced,
                         "fill", (unsigned long long)mirror_ring_fill(d->ring),
                         "dropped", (unsigned long long)mirror_ring_dropped(d->ring));
}

PyObject* det_correlation(PyObject*, PyObject* co)
{
    det_t* d = Det::get(co);
    if (!d) return nullptr;
    // A snapshot of the n values as the engine holds them now; a later push does not alter the
    // returned array.
    return array_copy(NPY_COMPLEX64, d->correlation, d->n, sizeof(cf32));
}

PyObject* det_magnitudes_py(PyObject*, PyObject* co)
{
    det_t* d = Det::get(co);
    if (!d) return nullptr;
    return array_copy(NPY_FLOAT32, d->magnitudes, d->n, sizeof(float));
}

PyObject* det_set_threshold_py(PyObject*, PyObject* args)
{
    PyObject* co;
    float thr;
    if (!PyArg_ParseTuple(args, "Of", &co, &thr)) return nullptr;
    det_t* d = Det::get(co);
    if (!d) return nullptr;
    det_set_threshold(d, thr);
    Py_RETURN_NONE;
}

// psd_new(n_fft, fs, window, beta, zero_pad, mode, alpha) -> capsule or None
PyObject* psd_new(PyObject*, PyObject* args)
{
    // The format "KdIfKId" follows the order n_fft, fs, window, beta, zero_pad, mode, alpha.
    // window and mode are numbers here, whereas CarrierAcquisition maps a word first, so codes
    // with no name can be tried on psd_create.
    unsigned long long n_fft, zero_pad;
    double fs, alpha;
    unsigned int window, mode;
    float beta;
    if (!PyArg_ParseTuple(args, "KdIfKId", &n_fft, &fs, &window, &beta, &zero_pad, &mode, &alpha)) return nullptr;
    return Psd::wrap(psd_create(n_fft, fs, window, beta, zero_pad, mode, alpha));
}

PyObject* psd_push_py(PyObject*, PyObject* args)
{
    PyObject *co, *xo;
    if (!PyArg_ParseTuple(args, "OO", &co, &xo)) return nullptr;
    psd_t* p = Psd::get(co);
    if (!p) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    psd_push(p, x.data<cf32>(), x.count());
    Py_RETURN_NONE;
}

// psd_read(psd, cap) -> float32 array of what was written
PyObject* psd_read_py(PyObject*, PyObject* args)
{
    PyObject* co;
    unsigned long long cap;
    if (!PyArg_ParseTuple(args, "OK", &co, &cap)) return nullptr;
    psd_t* p = Psd::get(co);
    if (!p) return nullptr;
    // Prefilled so that slots psd_read counts as written but did not write show up as -7. Values
    // after the first k are not returned.
    std::vector<float> out(cap, -7.0f);
    const uint64_t k = psd_read(p, out.data(), cap);
    return array_copy(NPY_FLOAT32, out.data(), k, sizeof(float));
}

PyObject* psd_info(PyObject*, PyObject* co)
{
    psd_t* p = Psd::get(co);
    if (!p) return nullptr;
    // S1 is a double and needs no cast; count is read through the trace the psd holds.
    return Py_BuildValue("{s:K,s:K,s:d,s:K}", "n_fft", (unsigned long long)p->n_fft, "nfft",
                         (unsigned long long)p->nfft, "S1", p->S1, "count", (unsigned long long)p->trace->count);
}

PyObject* psd_window(PyObject*, PyObject* co)
{
    psd_t* p = Psd::get(co);
    if (!p) return nullptr;
    // The copy has n_fft values and not nfft, because the window covers the samples of a block
    // before zero padding.
    return array_copy(NPY_FLOAT32, p->window, p->n_fft, sizeof(float));
}

// magnitudes(c) -> float32 array of det_magnitudes
PyObject* magnitudes(PyObject*, PyObject* co)
{
    py::in_array c;
    if (!c.convert(co, NPY_COMPLEX64)) return nullptr;
    // Output length equals input length, so an empty input gives an empty array.
    std::vector<float> out(c.count());
    det_magnitudes(c.data<cf32>(), out.data(), c.count());
    return array_copy(NPY_FLOAT32, out.data(), out.size(), sizeof(float));
}

// select(v, k) -> det_select over a float32 array
PyObject* select(PyObject*, PyObject* args)
{
    PyObject* vo;
    unsigned long long k;
    if (!PyArg_ParseTuple(args, "OK", &vo, &k)) return nullptr;
    py::in_array v;
    if (!v.convert(vo, NPY_FLOAT32)) return nullptr;
    // Scratch space for det_select with one element more than v, so that keys.data() still points
    // to real storage when v is empty.
    std::vector<uint32_t> keys(v.count() + 1);
    return PyFloat_FromDouble(det_select(v.data<float>(), v.count(), k, keys.data()));
}

// The names in this table are what Python sees. Some C++ functions carry a _py suffix because the
// plain name belongs to the C function they call, as with det_push and psd_read. Functions of one
// argument use METH_O and get the object directly; the others unpack a tuple. The capsule
// templates are instantiated right here, and their size function must belong to the same engine as
// the reader or writer beside it.
PyMethodDef methods[] = {
    {"gamma_q", gamma_q, METH_VARARGS, "gamma_q(s, x) -> det_gamma_q"},
    {"marcum_q", marcum_q, METH_VARARGS, "marcum_q(M, a, b) -> det_marcum_q"},
    {"eta", eta, METH_O, "eta(pfa) -> det_eta"},
    {"eta_nc", eta_nc, METH_VARARGS, "eta_nc(pfa, M) -> det_eta_nc"},
    {"pd_coh", pd_coh, METH_VARARGS, "pd_coh(a, n, eta) -> det_pd_coh"},
    {"pd_noncoh", pd_noncoh, METH_VARARGS, "pd_noncoh(a, n, M, eta) -> det_pd_noncoh"},
    {"n_noncoh", n_noncoh, METH_VARARGS, "n_noncoh(a, n, pd, pfa, cap) -> det_n_noncoh"},
    {"signgam_after", signgam_after, METH_VARARGS, "signgam_after(M, a, b) -> signgam"},
    {"window", window, METH_VARARGS, "window(kind, n, beta=0, pad=0) -> float32[n + pad]"},
    {"magnitudes", magnitudes, METH_O, "magnitudes(c) -> float32 hypot of each value"},
    {"select", select, METH_VARARGS, "select(v, k) -> element k of the ascending order, NaNs last"},
    {"det_new", det_new, METH_VARARGS, "det_new(template, blocks, lo, hi, mode, threshold) -> det or None"},
    {"det_push", det_push_py, METH_VARARGS, "det_push(det, x, cap) -> [(peak_bin, peak, noise, ratio)]"},
    {"det_info", det_info, METH_O, "det_info(det) -> dict of fields"},
    {"det_correlation", det_correlation, METH_O, "det_correlation(det) -> complex64[n]"},
    {"det_magnitudes", det_magnitudes_py, METH_O, "det_magnitudes(det) -> float32[n]"},
    {"det_reset", Det::call<det_reset>, METH_O, "det_reset(det)"},
    {"det_set_threshold", det_set_threshold_py, METH_VARARGS, "det_set_threshold(det, thr)"},
    {"det_get_state", Det::get_state<det_state_bytes, det_get_state>, METH_O, "det_get_state(det) -> bytes"},
    {"det_set_state", Det::set_state<det_state_bytes, det_set_state>, METH_VARARGS, "det_set_state(det, blob) -> status"},
    {"psd_new", psd_new, METH_VARARGS, "psd_new(n_fft, fs, window, beta, zero_pad, mode, alpha) -> psd or None"},
    {"psd_push", psd_push_py, METH_VARARGS, "psd_push(psd, x)"},
    {"psd_read", psd_read_py, METH_VARARGS, "psd_read(psd, cap) -> float32 array"},
    {"psd_info", psd_info, METH_O, "psd_info(psd) -> dict"},
    {"psd_window", psd_window, METH_O, "psd_window(psd) -> float32[n_fft]"},
    {"psd_reset", Psd::call<psd_reset>, METH_O, "psd_reset(psd)"},
    {"psd_get_state", Psd::get_state<psd_state_bytes, psd_get_state>, METH_O, "psd_get_state(psd) -> bytes"},
    {"psd_set_state", Psd::set_state<psd_state_bytes, psd_set_state>, METH_VARARGS, "psd_set_state(psd, blob) -> status"},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 is the module state size: it tells Python that the module keeps no per-module state and
// cannot be used in several sub-interpreters.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_acquire_tests",
                          "Test-only access to the acquisition building blocks.",
                          -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__acquire_tests(void)
{
    // The type list is empty because engines travel in capsules, so there is no type to ready
    // before this call.
    return py::make_module(&module_def, {});
}
