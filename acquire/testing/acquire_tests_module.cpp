// zelkor._acquire_tests: test-only access to the acquisition building blocks
// that have no Python surface of their own.  Not part of the public API.
#include "zk_py.h"

#include <math.h>  // signgam

#include <cstring>
#include <string>
#include <vector>

#include "simd_py.h"
#include "acq_core.h"
#include "acq_core_response.h"
#include "acq_core_testing.h"
#include "burst_acq.h"
#include "burst_cap.h"
#include "det.h"
#include "detstats.h"
#include "psd_core.h"
#include "window.h"

namespace {

namespace py = zk::py;

// --- detection statistics ---------------------------------------------------

PyObject* gamma_q(PyObject*, PyObject* args)
{
    // The format letters must match the C types behind the pointers: i writes an int, d a double.
    // An integer too large for an int raises OverflowError in the parser; otherwise s and x go on
    // unchecked, so a test sees how det_gamma_q itself treats odd values.
    int s;
    double x;
    if (!PyArg_ParseTuple(args, "id", &s, &x)) return nullptr;
    return PyFloat_FromDouble(det_gamma_q(s, x));
}

PyObject* marcum_q(PyObject*, PyObject* args)
{
    int M;
    double a, b;
    if (!PyArg_ParseTuple(args, "idd", &M, &a, &b)) return nullptr;
    return PyFloat_FromDouble(det_marcum_q(M, a, b));
}

// Registered as METH_O, so arg is the number itself and not a tuple.
PyObject* eta(PyObject*, PyObject* arg)
{
    const double pfa = PyFloat_AsDouble(arg);
    // PyFloat_AsDouble signals failure with -1.0, which is also a valid input. Only the error
    // indicator tells them apart: eta(-1.0) goes on to det_eta, eta("x") raises.
    if (pfa == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(det_eta(pfa));
}

PyObject* eta_nc(PyObject*, PyObject* args)
{
    double pfa;
    int M;
    if (!PyArg_ParseTuple(args, "di", &pfa, &M)) return nullptr;
    return PyFloat_FromDouble(det_eta_nc(pfa, M));
}

// The last argument is the value the method table calls eta. It is taken as given instead of being
// worked out from a false-alarm probability here, so a test can pair a signal level with whatever
// threshold it likes.
PyObject* pd_coh(PyObject*, PyObject* args)
{
    double a, e;
    int n;
    if (!PyArg_ParseTuple(args, "did", &a, &n, &e)) return nullptr;
    return PyFloat_FromDouble(det_pd_coh(a, n, e));
}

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
    // Declared outside the block so that the result outlives the unlocked scope.
    int32_t r;
    {
        // Gives up the interpreter lock during the search for the count. Only plain C values are
        // touched in this block, and the closing brace takes the lock back before a Python object
        // is made.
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
    // lgamma stores 1 or -1 in this global, so 12345 cannot come from it. Reading 12345 back means
    // that det_marcum_q left the global alone.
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
    unsigned int kind;
    // pad and beta follow the bar in the format and keep these initial values when omitted. They
    // need the initialisers, since the parser does not write optional arguments that were not
    // given.
    unsigned long long n, pad = 0;
    float beta = 0.0f;
    if (!PyArg_ParseTuple(args, "IK|fK", &kind, &n, &beta, &pad)) return nullptr;
    py::ref arr(py::new_vector(n + pad, NPY_FLOAT32));
    if (!arr) return nullptr;
    float* w = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    // Covers the padding as well as the window. With n = 4 and pad = 2, six values start as -7;
    // afterwards the last two must still be -7, or the window function wrote past its end.
    std::fill_n(w, n + pad, -7.0f);
    // beta matters to the Kaiser window alone. An unknown kind returns null, and arr then drops
    // the half-made array.
    switch (kind) {
    case WINDOW_HANN: window_hann(w, n); break;
    case WINDOW_KAISER: window_kaiser(w, n, beta); break;
    case WINDOW_BLACKMAN_HARRIS: window_blackman_harris(w, n); break;
    default: PyErr_SetString(PyExc_ValueError, "unknown window"); return nullptr;
    }
    return arr.release();
}

// --- engines behind capsules ---------------------------------------------------

constexpr const char kDetCapsule[] = "zelkor._acquire_tests.det";
// PyCapsule_GetPointer compares names, so handing a psd capsule to a det function raises an error
// instead of casting the pointer to the wrong type. The names must therefore differ from each
// other. They are arrays with static storage because they serve as template arguments and because
// a capsule keeps the pointer, not a copy.
constexpr const char kPsdCapsule[] = "zelkor._acquire_tests.psd";
constexpr const char kAcqCapsule[] = "zelkor._acquire_tests.acq";

// An engine E behind a capsule named Name, freed by Destroy.
template <class E, const char* Name, auto Destroy>
struct capsule {
    // The engine, or nullptr with the capsule error set.
    static E* get(PyObject* cap) { return static_cast<E*>(PyCapsule_GetPointer(cap, Name)); }
    // Python runs this when the last reference to the capsule goes. It looks the pointer up under
    // the name that wrap stored, so the engine is found and freed once.
    static void destructor(PyObject* cap) { Destroy(get(cap)); }
    // A new capsule owning e, or None when e is nullptr (a refused create).
    static PyObject* wrap(E* e)
    {
        // A refused create is an ordinary result for a test to compare with None, not an
        // exception.
        if (!e) Py_RETURN_NONE;
        return PyCapsule_New(e, Name, destructor);
    }

    // f(engine) -> None
    template <auto F>
    static PyObject* call(PyObject*, PyObject* co)
    {
        // A foreign object or a capsule of another kind stops here with the error already set by
        // the lookup.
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
        // The writer gets no length, so this count alone decides how much room it has; Bytes and
        // Get must belong to the same engine type.
        const uint64_t n = Bytes(e);
        // A null source leaves the contents uninitialised. Writing into a bytes object is allowed
        // only here, before anyone else holds a reference to it.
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
        // y* takes a buffer view that has to be released on every path after a successful parse.
        // It is the last item, so a failed parse leaves no view held.
        if (!PyArg_ParseTuple(args, "Oy*", &co, &blob)) return nullptr;
        E* e = get(co);
        // The null test must come first, since Bytes reads the engine. Set receives a bare pointer
        // without a length, which makes this comparison what keeps it from reading past a short
        // blob.
        if (!e || static_cast<uint64_t>(blob.len) != Bytes(e)) {
            PyBuffer_Release(&blob);
            // With a bad capsule the error is already set, and this must not replace it.
            if (e) PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
            return nullptr;
        }
        // The status is returned as a number, so a test can check that a blob of the right size
        // but with wrong contents is refused.
        const int rc = Set(e, blob.buf);
        PyBuffer_Release(&blob);
        return PyLong_FromLong(rc);
    }
};

using Det = capsule<det_t, kDetCapsule, det_destroy>;
using Psd = capsule<psd_t, kPsdCapsule, psd_destroy>;
using AcqCap = capsule<acq_state_t, kAcqCapsule, acq_destroy>;

// Copies an engine buffer into a new array, so a result kept by a test neither changes with the
// next push nor outlives its memory. item must be the size of one typenum element: 4 values of
// complex64 at 8 bytes each copy 32 bytes.
PyObject* array_copy(int typenum, const void* src, uint64_t n, size_t item)
{
    return py::new_vector<void>(n, typenum, [&](void* d) {
        // memcpy may not be given a null pointer even for zero bytes, and an empty source may have
        // one.
        if (n) std::memcpy(d, src, n * item);
    });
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
    // Holds the converted samples; it has to stay in scope until det_create has returned, because
    // t.data points into it.
    py::in_array t;
    if (!t.convert(to, NPY_COMPLEX64)) return nullptr;
    // The wrapper does no range checks of its own on blocks, lo, hi or mode, so None reports
    // det_create's own refusal.
    return Det::wrap(det_create(t.data<cf32>(), t.count(), blocks, lo, hi, mode, thr));
}

// det_push(det, x, cap) -> list of (peak_bin, peak, noise, ratio)
PyObject* det_push_py(PyObject*, PyObject* args)
{
    PyObject *co, *xo;
    unsigned long long cap;
    if (!PyArg_ParseTuple(args, "OOK", &co, &xo, &cap)) return nullptr;
    det_t* d = Det::get(co);
    if (!d) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    // Sized to cap because det_push is told it may write that many hits. The loop below reads just
    // the h entries it reports.
    std::vector<det_hit_t> hits(cap);
    const uint64_t h = det_push(d, x.data<cf32>(), x.count(), hits.data(), cap);
    py::ref list(PyList_New(0));
    if (!list) return nullptr;
    for (uint64_t i = 0; i < h; ++i) {
        // Variadic arguments are not converted to the format's type, hence the cast for K. The
        // floats need none: they are promoted to double, which is what f expects here.
        py::ref tup(Py_BuildValue("(Kfff)", static_cast<unsigned long long>(hits[i].peak_bin),
                                  hits[i].peak, hits[i].noise, hits[i].ratio));
        // PyList_Append takes its own reference, so tup can let go of its one at the end of the
        // pass. On failure the list is dropped with the hits gathered so far.
        if (!tup || PyList_Append(list.get(), tup.get()) < 0) return nullptr;
    }
    return list.release();
}

// Reads the detector's fields and its ring directly, without changing either, so a test can look
// at the state between two pushes.
PyObject* det_info(PyObject*, PyObject* co)
{
    det_t* d = Det::get(co);
    if (!d) return nullptr;
    // Fourteen pairs: the format letters, the key names and the values must stay in step, because
    // the compiler does not check them. A new field needs an entry in both the format and the
    // argument list.
    return Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:I,s:f,s:K,s:f,s:f,s:f,s:i,s:K,s:K}",
                         "n", (unsigned long long)d->n, "ring_capacity", (unsigned long long)d->ring_capacity,
                         "ring_storage", (unsigned long long)mirror_ring_storage_capacity(d->ring.get()),
                         "lo", (unsigned long long)d->lo, "hi", (unsigned long long)d->hi,
                         "noise_mode", d->noise_mode, "threshold", d->threshold,
                         "peak_bin", (unsigned long long)d->peak_bin, "peak", d->peak, "noise", d->noise,
                         "ratio", d->ratio, "produced", d->produced,
                         "fill", (unsigned long long)mirror_ring_fill(d->ring.get()),
                         "dropped", (unsigned long long)mirror_ring_dropped(d->ring.get()));
}

// Copies all n bins of the buffer, whatever the range lo to hi, as the last work of the detector
// left them.
PyObject* det_correlation(PyObject*, PyObject* co)
{
    det_t* d = Det::get(co);
    if (!d) return nullptr;
    return array_copy(NPY_COMPLEX64, d->correlation.get(), d->n, sizeof(cf32));
}

PyObject* det_magnitudes_py(PyObject*, PyObject* co)
{
    det_t* d = Det::get(co);
    if (!d) return nullptr;
    return array_copy(NPY_FLOAT32, d->magnitudes.get(), d->n, sizeof(float));
}

// The threshold is parsed as a float, so a Python value is rounded to single precision before the
// detector sees it: 0.1 arrives as about 0.100000001.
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
    unsigned long long n_fft, zero_pad;
    double fs, alpha;
    unsigned int window, mode;
    float beta;
    // window and mode are raw numbers here, so a test can pass values outside the known ones and
    // look for None.
    if (!PyArg_ParseTuple(args, "KdIfKId", &n_fft, &fs, &window, &beta, &zero_pad, &mode, &alpha)) return nullptr;
    return Psd::wrap(psd_create(n_fft, fs, window, beta, zero_pad, mode, alpha));
}

PyObject* psd_push_py(PyObject*, PyObject* args)
{
    PyObject *co, *xo;
    if (!PyArg_ParseTuple(args, "OO", &co, &xo)) return nullptr;
    psd_t* p = Psd::get(co);
    if (!p) return nullptr;
    // The array must outlive the push, which reads the samples through a bare pointer.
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
    // Filled with -7 so that a value psd_read counts but does not write is recognisable in the
    // result.
    std::vector<float> out(cap, -7.0f);
    const uint64_t k = psd_read(p, out.data(), cap);
    // The returned length is the reported count, not cap: with cap 1024 and a count of 512 the
    // array has 512 values. The copy is needed because out dies with this call.
    return array_copy(NPY_FLOAT32, out.data(), k, sizeof(float));
}

// n_fft and nfft are two separate fields of the estimator: the window is n_fft long, as psd_window
// shows, so the two must not be swapped when reading the dictionary.
PyObject* psd_info(PyObject*, PyObject* co)
{
    psd_t* p = Psd::get(co);
    if (!p) return nullptr;
    return Py_BuildValue("{s:K,s:K,s:d,s:K}", "n_fft", (unsigned long long)p->n_fft, "nfft",
                         (unsigned long long)p->nfft, "S1", p->S1, "count", (unsigned long long)p->trace->count);
}

PyObject* psd_window(PyObject*, PyObject* co)
{
    psd_t* p = Psd::get(co);
    if (!p) return nullptr;
    return array_copy(NPY_FLOAT32, p->window.get(), p->n_fft, sizeof(float));
}

// magnitudes(c) -> float32 array of det_magnitudes
PyObject* magnitudes(PyObject*, PyObject* co)
{
    py::in_array c;
    if (!c.convert(co, NPY_COMPLEX64)) return nullptr;
    // det_magnitudes writes one float per complex input, so the output is sized from the converted
    // count, after flattening to a single length.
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
    // Scratch space for det_select. The extra element keeps keys.data() a real pointer when v is
    // empty.
    std::vector<uint32_t> keys(v.count() + 1);
    return PyFloat_FromDouble(det_select(v.data<float>(), v.count(), k, keys.data()));
}

// --- acquisition engine ---------------------------------------------------------

acq_ref_shape_t shape_from(PyObject* t, bool* ok)
{
    // Unpacks the eight numbers of a shape tuple: the mainlobe, the mean, four offset correlations
    // and two sidelobe sums. The braces zero the structure, so a failed parse still returns
    // defined values, but the caller must test ok before using them.
    acq_ref_shape_t sh{};
    // K writes an unsigned long long, which need not be the same type as the mainlobe field; the
    // value goes through this variable instead of being parsed into the structure.
    unsigned long long ml;
    *ok = PyArg_ParseTuple(t, "Kddddddd:shape", &ml, &sh.straddle_mean, &sh.offset_corr[0], &sh.offset_corr[1],
                           &sh.offset_corr[2], &sh.offset_corr[3], &sh.sidelobe_sq_sum, &sh.sidelobe_sum) != 0;
    sh.mainlobe = ml;
    return sh;
}

// straddle_loss(D, rows, shape, U, S, u); shape = (mainlobe, straddle_mean,
// o1, o3, o5, o7, sidelobe_sq_sum, sidelobe_sum)
PyObject* straddle_loss(PyObject*, PyObject* args)
{
    unsigned long long D, rows, u;
    PyObject* so;
    double U, S;
    // O! takes two pointers, the required type and the target. Insisting on a tuple matters
    // because shape_from passes the object to PyArg_ParseTuple, which works on tuples alone.
    if (!PyArg_ParseTuple(args, "KKO!ddK", &D, &rows, &PyTuple_Type, &so, &U, &S, &u)) return nullptr;
    bool ok;
    const acq_ref_shape_t sh = shape_from(so, &ok);
    // shape_from has left its Python error set, so returning null is enough.
    if (!ok) return nullptr;
    return PyFloat_FromDouble(acq_straddle_loss(D, rows, &sh, U, S, u));
}

// predict_pd(a, D, c, shape, n, eta, M, u, reps, l)
PyObject* predict_pd(PyObject*, PyObject* args)
{
    double a, c, eta, l;
    unsigned long long D, u, reps;
    PyObject* so;
    int n, M;
    // The order is that of acq_predict_pd, with integers and doubles mixed: n and M are int, D, u
    // and reps are 64-bit. Changing a variable's type means changing its letter here too.
    if (!PyArg_ParseTuple(args, "dKdO!idiKKd", &a, &D, &c, &PyTuple_Type, &so, &n, &eta, &M, &u, &reps, &l))
        return nullptr;
    bool ok;
    const acq_ref_shape_t sh = shape_from(so, &ok);
    if (!ok) return nullptr;
    return PyFloat_FromDouble(acq_predict_pd(a, D, c, &sh, n, eta, M, u, reps, l));
}

// burst_depth_eval(acq, D, Dfit) -> (pdb, F): the burst sizer's two numbers
// for depth D of this burst engine's design, its preamble's response made
// for depths up to Dfit as the sizer makes it.
PyObject* burst_depth_eval(PyObject*, PyObject* args)
{
    PyObject* co;
    unsigned long long D, Dfit;
    if (!PyArg_ParseTuple(args, "OKK", &co, &D, &Dfit)) return nullptr;
    acq_state_t* e = AcqCap::get(co);
    if (!e) return nullptr;
    // acq_test_burst_depth gives back no status that is looked at, so its conditions are tested
    // first. D = 0 or D above Dfit raises; D = Dfit is allowed.
    if (!acq_info(e).is_burst || D == 0 || D > Dfit) {
        PyErr_SetString(PyExc_ValueError, "a burst engine and 1 <= D <= Dfit");
        return nullptr;
    }
    // Left uninitialised because the call below is expected to fill both.
    double pdb, F;
    acq_test_burst_depth(e, D, Dfit, &pdb, &F);
    return Py_BuildValue("(dd)", pdb, F);
}

// rice_excess(z), rice_excess_slope(z), q1_model(a, b): the response model's functions.
PyObject* rice_excess(PyObject*, PyObject* arg)
{
    const double z = PyFloat_AsDouble(arg);
    // The same double meaning of -1.0 as in eta: z = -1 is a legitimate argument and must get
    // through.
    if (z == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(acq_rice_excess(z));
}

// Kept next to rice_excess so that a test can compare this slope with a difference quotient of
// that function at the same z.
PyObject* rice_excess_slope(PyObject*, PyObject* arg)
{
    const double z = PyFloat_AsDouble(arg);
    if (z == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(acq_rice_excess_slope(z));
}

PyObject* q1_model(PyObject*, PyObject* args)
{
    double a, b;
    if (!PyArg_ParseTuple(args, "dd", &a, &b)) return nullptr;
    return PyFloat_FromDouble(acq_q1_model(a, b));
}

// acq_new(code, spc, chip_rate, symbol_rate, cn0, U, pfa, pd, mode, coe, rate)
// -> capsule or None
PyObject* acq_new(PyObject*, PyObject* args)
{
    PyObject* co;
    unsigned long long spc, coe;
    double chip_rate, symbol_rate, cn0, U, pfa, pd, rate;
    int mode;
    if (!PyArg_ParseTuple(args, "OKddddddiKd", &co, &spc, &chip_rate, &symbol_rate, &cn0, &U, &pfa, &pd, &mode,
                          &coe, &rate))
        return nullptr;
    // The code is converted to bytes here; the engine is given the element count, not the byte
    // length of the caller's object.
    py::in_array c;
    if (!c.convert(co, NPY_UINT8)) return nullptr;
    acq_state_t* e;
    {
        // Creation can take a while, so other Python threads may run meanwhile. The block reads c
        // but makes no Python calls; c is a local that holds the converted data until after the
        // block.
        py::nogil g;
        // An empty code is passed as a null pointer with count 0, the form that the public
        // constructor also uses for an empty preamble, and the engine decides what to do with it.
        e = acq_create_continuous(c.count() ? c.data<uint8_t>() : nullptr, c.count(), spc, chip_rate, symbol_rate,
                                  cn0, U, pfa, pd, mode, coe, rate);
    }
    // Runs with the lock held again, as making a capsule or returning None requires.
    return AcqCap::wrap(e);
}

// acq_new_burst(preamble, reps, fs, cn0, U, pfa, pd, mode, rate) -> capsule or None
PyObject* acq_new_burst(PyObject*, PyObject* args)
{
    PyObject* po;
    unsigned long long reps;
    double fs, cn0, U, pfa, pd, rate;
    int mode;
    // mode is a plain integer, not a word as in BurstAcquisition, so a test can hand the engine a
    // mode that the public type would already have stopped at parse_enum.
    if (!PyArg_ParseTuple(args, "OKdddddid", &po, &reps, &fs, &cn0, &U, &pfa, &pd, &mode, &rate)) return nullptr;
    py::in_array p;
    if (!p.convert(po, NPY_COMPLEX64)) return nullptr;
    acq_state_t* e;
    {
        py::nogil g;
        e = acq_create_burst(p.count() ? p.data<cf32>() : nullptr, p.count(), reps, fs, cn0, U, pfa, pd, mode, rate);
    }
    return AcqCap::wrap(e);
}

PyObject* acq_info_py(PyObject*, PyObject* co)
{
    const acq_state_t* engine = AcqCap::get(co);
    if (!engine) return nullptr;
    // One snapshot serves the whole dictionary, so the fields belong to the same moment. psl_db is
    // the exception: it is computed from the engine itself.
    const acq_info_t e = acq_info(engine);
    // Refers into the local copy e and is valid as long as that is.
    const acq_ref_shape_t& s = e.shape;
    // Format, keys and values run in the same order and must be edited together. The key
    // offset_corr is followed by four values because its format is a nested tuple, (dddd); leaving
    // one out would shift the values after it to wrong types.
    return Py_BuildValue(
        "{s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:d,s:(dddd),s:d,s:d,s:d,s:d,s:K,s:d,s:d,s:d,s:d,s:d,"
        "s:f,s:f,s:f,s:i,s:i,s:i,s:K,s:K,s:K,s:K,s:K,s:K,s:f,s:f,s:f,s:f,s:K,s:K,s:K}",
        "D", (unsigned long long)e.coherent_bins, "T", (unsigned long long)e.window_bins, "N",
        (unsigned long long)e.code_bins, "M", (unsigned long long)e.n_noncoh, "u", (unsigned long long)e.interp,
        "cells", (unsigned long long)e.cells, "native_cells", (unsigned long long)e.native_cells, "hop",
        (unsigned long long)e.hop, "search_rows", (unsigned long long)e.search_rows, "ring_cap",
        (unsigned long long)e.ring_cap, "mainlobe", (unsigned long long)s.mainlobe, "straddle_mean",
        s.straddle_mean, "offset_corr", s.offset_corr[0], s.offset_corr[1], s.offset_corr[2], s.offset_corr[3],
        "sidelobe_sq_sum", s.sidelobe_sq_sum, "sidelobe_sum", s.sidelobe_sum, "psl", e.psl, "psl_db",
        acq_psl_db(engine), "reps", (unsigned long long)e.reps, "pfa_cell", e.pfa_cell, "pd_predicted",
        e.pd_predicted, "pd_burst", e.pd_burst, "straddle_loss", e.straddle_loss, "doppler_res_hz",
        e.doppler_res_hz, "threshold", (double)e.threshold, "eta", (double)e.eta, "eta_nc", (double)e.eta_nc,
        "underpowered", (int)e.underpowered, "threads", (int)e.threads, "is_burst", (int)e.is_burst,
        "samples_consumed", (unsigned long long)e.samples_consumed, "dwells", (unsigned long long)e.dwells,
        "n_peaks", (unsigned long long)e.n_peaks, "n_held", (unsigned long long)e.n_held, "peak_row",
        (unsigned long long)e.peak_row, "peak_col", (unsigned long long)e.peak_col, "last_peak",
        (double)e.last_peak, "noise_est", (double)e.noise_est, "last_stat", (double)e.last_stat, "peak_conc",
        (double)e.peak_conc, "looks", (unsigned long long)e.looks, "fill", (unsigned long long)e.fill,
        "dropped", (unsigned long long)e.dropped);
}

// acq_push(acq, x, max_results, more=False) -> (records, taken); `more`
// calls acq_push_more.  The records are a list of 7-tuples.
PyObject* acq_push_py(PyObject*, PyObject* args)
{
    PyObject *co, *xo;
    unsigned long long cap;
    int more = 0;
    if (!PyArg_ParseTuple(args, "OOK|p", &co, &xo, &cap, &more)) return nullptr;
    acq_state_t* e = AcqCap::get(co);
    if (!e) return nullptr;
    // Bounds the allocation below: 1 << 20 is 1048576 records, which at 40 bytes each is 40 MiB.
    if (cap > (uint64_t{1} << 20)) {
        PyErr_SetString(PyExc_ValueError, "max_results too large");
        return nullptr;
    }
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    // The spare record gives a real pointer when cap is 0. The engine is still told cap, so it
    // must not use the extra one.
    std::vector<acq_result_t> out(cap + 1);
    // acq_push does not report how many samples it took, so the input counter is read before and
    // after: 1000 before and 1600 after gives taken = 600. acq_push_more reports the number itself
    // through its last argument.
    const uint64_t w0 = acq_samples_in(e);
    uint64_t k, taken = 0;
    {
        py::nogil g;
        // Runs without the lock; x and out are locals, so their memory stays put during the call.
        k = more ? acq_push_more(e, x.data<cf32>(), x.count(), out.data(), cap, &taken)
                 : acq_push(e, x.data<cf32>(), x.count(), out.data(), cap);
    }
    if (!more) taken = acq_samples_in(e) - w0;
    py::ref list(PyList_New(0));
    if (!list) return nullptr;
    for (uint64_t i = 0; i < k; ++i) {
        const acq_result_t& r = out[i];
        py::ref t(Py_BuildValue("(KKffffK)", (unsigned long long)r.doppler_bin, (unsigned long long)r.code_phase,
                                (double)r.peak_mag, (double)r.noise_est, (double)r.test_stat, (double)r.cn0_dbhz,
                                (unsigned long long)r.samples_consumed));
        if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
    }
    // The O format adds a reference of its own, so list may drop its one when the function
    // returns.
    return Py_BuildValue("(OK)", list.get(), (unsigned long long)taken);
}

// acq_push_raw(acq, x, out_records_bytearray): acq_push into a caller's
// buffer of 40-byte records, nothing else (for the allocation counter).
PyObject* acq_push_raw(PyObject*, PyObject* args)
{
    PyObject* co;
    Py_buffer x, out;
    // y* accepts a read-only buffer, w* insists on a writable one. Both views are held from here
    // on and must be released before returning.
    if (!PyArg_ParseTuple(args, "Oy*w*", &co, &x, &out)) return nullptr;
    // A bad capsule does not return at once: the call below is skipped, both views are released,
    // and only then does the null return pass on the error.
    acq_state_t* e = AcqCap::get(co);
    uint64_t k = 0;
    // The lengths are rounded down to whole elements: a 100-byte output has room for 2 records of
    // 40 bytes, and the last 20 bytes are not offered. Nothing is converted and the lock stays
    // held, so allocations counted across this stretch belong to the push.
    if (e)
        k = acq_push(e, static_cast<const cf32*>(x.buf), static_cast<uint64_t>(x.len) / sizeof(cf32),
                     static_cast<acq_result_t*>(out.buf), static_cast<uint64_t>(out.len) / sizeof(acq_result_t));
    PyBuffer_Release(&x);
    PyBuffer_Release(&out);
    if (!e) return nullptr;
    return PyLong_FromUnsignedLongLong(k);
}

// acq_array(acq, name) -> copy of one of the engine's buffers
PyObject* acq_array(PyObject*, PyObject* args)
{
    PyObject* co;
    const char* name;
    if (!PyArg_ParseTuple(args, "Os", &co, &name)) return nullptr;
    acq_state_t* e = AcqCap::get(co);
    if (!e) return nullptr;
    const std::string n(name);
    const acq_info_t info = acq_info(e);
    // These are pointers into the engine's own memory, so each branch below copies before it
    // returns.
    const acq_test_buffers_t b = acq_test_buffers(e);
    if (n == "csurf") return array_copy(NPY_COMPLEX64, b.csurf, info.cells, sizeof(cf32));
    if (n == "msurf") return array_copy(NPY_FLOAT32, b.msurf, info.cells, sizeof(float));
    // An engine without a power buffer falls through to the "unknown array" error, unlike
    // kept_surface, which answers None when there is none.
    if (n == "power" && b.power) return array_copy(NPY_FLOAT32, b.power, info.cells, sizeof(float));
    if (n == "row_mask") return array_copy(NPY_UINT8, b.row_mask, info.cells, 1);
    // The reference has one value per code sample, so its length is code_bins and not the number
    // of cells.
    if (n == "reference") return array_copy(NPY_COMPLEX64, b.reference, info.code_bins, sizeof(cf32));
    if (n == "kept_surface") {
        if (!b.kept_surface) Py_RETURN_NONE;
        return array_copy(NPY_FLOAT32, b.kept_surface, info.cells, sizeof(float));
    }
    if (n == "picks") {
        py::ref list(PyList_New(0));
        if (!list) return nullptr;
        // The picks are fetched one at a time through an accessor; n_peaks comes from the snapshot
        // taken above.
        for (uint64_t i = 0; i < info.n_peaks; ++i) {
            const acq_test_pick_t p = acq_test_pick(e, i);
            py::ref t(Py_BuildValue("(KKf)", (unsigned long long)p.row, (unsigned long long)p.col, (double)p.value));
            if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
        }
        return list.release();
    }
    PyErr_SetString(PyExc_ValueError, "unknown array");
    return nullptr;
}

// acq_set_batch(acq, n) -> batch capacity in force: caps the epochs the
// tiled search defers (1: every epoch searched as it arrives).
PyObject* acq_set_batch(PyObject*, PyObject* args)
{
    PyObject* co;
    unsigned long long n;
    if (!PyArg_ParseTuple(args, "OK", &co, &n)) return nullptr;
    acq_state_t* e = AcqCap::get(co);
    if (!e) return nullptr;
    // Tests should go by the returned capacity rather than by n, since the engine may settle on
    // another number.
    return PyLong_FromUnsignedLongLong(acq_test_set_batch(e, n));
}

// acq_pool_workers(acq) -> (workers started, workers taking part in runs)
PyObject* acq_pool_workers(PyObject*, PyObject* co)
{
    acq_state_t* e = AcqCap::get(co);
    if (!e) return nullptr;
    // The thread count includes the calling thread, which is no worker: with threads = 4 the first
    // number is 3.
    return Py_BuildValue("(ii)", acq_info(e).threads - 1, acq_test_pool_taking_part(e));
}

// acq_pool_mode(acq, mode): "learn" (each kind of run finds the workers
// that pay for it), "alone" (the caller runs every run) or "all" (every
// worker takes part in every run).
PyObject* acq_pool_mode(PyObject*, PyObject* args)
{
    PyObject* co;
    const char* mode;
    if (!PyArg_ParseTuple(args, "Os", &co, &mode)) return nullptr;
    acq_state_t* e = AcqCap::get(co);
    if (!e) return nullptr;
    // The position of the word in the table is cast straight to acq_pool_mode_t below, so the
    // words must be listed in the order of the enum's values. Reordering one without the other
    // would select the wrong mode silently.
    const int m = zk::word_index(mode, ACQ_POOL_MODE_WORDS);
    if (m < 0) {
        PyErr_SetString(PyExc_ValueError, "mode: learn, alone or all");
        return nullptr;
    }
    acq_test_pool_mode(e, static_cast<acq_pool_mode_t>(m));
    Py_RETURN_NONE;
}

PyObject* acq_set_threads_py(PyObject*, PyObject* args)
{
    PyObject* co;
    int n;
    if (!PyArg_ParseTuple(args, "Oi", &co, &n)) return nullptr;
    acq_state_t* e = AcqCap::get(co);
    if (!e) return nullptr;
    acq_set_threads(e, n);
    // Reads the count back from the engine, so the test learns what is in force and not merely
    // what it asked for.
    return PyLong_FromLong(acq_info(e).threads);
}

// acq_call(acq, what, a=0, b=0) -> status of a setup call
PyObject* acq_call(PyObject*, PyObject* args)
{
    PyObject* co;
    const char* what;
    // One pair of doubles carries the arguments of quite different calls. Counts are cut to whole
    // numbers by the casts, so 2.9 becomes 2, and integers are exact up to 2^53.
    double a = 0.0, b = 0.0;
    if (!PyArg_ParseTuple(args, "Os|dd", &co, &what, &a, &b)) return nullptr;
    acq_state_t* e = AcqCap::get(co);
    if (!e) return nullptr;
    const std::string w(what);
    // reset and keep_surface have no status that is used here, so they report this 0.
    int rc = 0;
    // Refusals from configure, max_peaks and carrier come back as their status number; only an
    // unknown word raises.
    if (w == "configure") rc = acq_configure_search_raw(e, static_cast<uint64_t>(a), static_cast<uint64_t>(b));
    else if (w == "max_peaks") rc = acq_set_max_peaks(e, static_cast<uint64_t>(a));
    else if (w == "carrier") rc = acq_set_carrier_freq_hz(e, a);
    else if (w == "reset") acq_reset(e);
    else if (w == "keep_surface") acq_set_keep_surface(e, static_cast<int32_t>(a));
    else {
        PyErr_SetString(PyExc_ValueError, "unknown call");
        return nullptr;
    }
    return PyLong_FromLong(rc);
}

// acq_correlate_period(acq, x, a, f, t0) -> complex
PyObject* acq_correlate_period_py(PyObject*, PyObject* args)
{
    PyObject *co, *xo;
    unsigned long long a;
    double f, t0;
    if (!PyArg_ParseTuple(args, "OOKdd", &co, &xo, &a, &f, &t0)) return nullptr;
    acq_state_t* e = AcqCap::get(co);
    if (!e) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    // The correlation gets a pointer without a length, so the one-period minimum has to be
    // enforced here. With code_bins = 127, an x of 126 samples is refused and 127 is enough.
    if (x.count() < acq_info(e).code_bins) {
        PyErr_SetString(PyExc_ValueError, "x shorter than a code period");
        return nullptr;
    }
    const cf64 r = acq_correlate_period(e, x.data<cf32>(), a, f, t0);
    return PyComplex_FromDoubles(r.real(), r.imag());
}

// burst_pin(preamble, reps, fs, cn0, U, pfa, pd, D, M) -> (copied flag and
// engine flag after creation, status of the pin, the same two flags after
// it), or None when the burst object is not made.
PyObject* burst_pin(PyObject*, PyObject* args)
{
    PyObject* po;
    unsigned long long reps, D, M;
    double fs, cn0, U, pfa, pd;
    if (!PyArg_ParseTuple(args, "OKdddddKK", &po, &reps, &fs, &cn0, &U, &pfa, &pd, &D, &M)) return nullptr;
    py::in_array p;
    if (!p.convert(po, NPY_COMPLEX64)) return nullptr;
    // The noise mode is fixed at 0 and the Doppler rate at 0.0; neither matters to what is
    // compared here.
    burst_acq_t* b = burst_acq_create(p.count() ? p.data<cf32>() : nullptr, p.count(), reps, fs, cn0, U, pfa, pd,
                                      0, 0.0);
    if (!b) Py_RETURN_NONE;
    // Read before the pin. The first comes from the record, the second from the engine, and they
    // agree now because creation copied one from the other.
    const int c0 = b->underpowered, e0 = acq_info(b->engine.get()).underpowered;
    const int rc = burst_acq_configure_search_raw(b, D, M);
    // The record's flag must equal c0 whatever the pin did, since configuring does not write it.
    // The engine's flag may have changed, which is the difference the test looks for.
    const int c1 = b->underpowered, e1 = acq_info(b->engine.get()).underpowered;
    burst_acq_destroy(b);
    // Exercises the null case: deleting a null pointer does nothing, so the call must simply
    // return.
    burst_acq_destroy(nullptr);
    return Py_BuildValue("(iiiii)", c0, e0, rc, c1, e1);
}

// acq_transforms_only(acq, x): the transforms a push of x makes on a tiled
// engine (one forward epoch transform and one inverse per tile and epoch),
// run alone over the engine's own objects and buffers, without the lock.
PyObject* acq_transforms_only(PyObject*, PyObject* args)
{
    PyObject *co, *xo;
    if (!PyArg_ParseTuple(args, "OO", &co, &xo)) return nullptr;
    acq_state_t* e = AcqCap::get(co);
    if (!e) return nullptr;
    // Below two window bins the search is not tiled, and the transforms counted here are those of
    // the tiled search.
    if (acq_info(e).window_bins < 2) {
        PyErr_SetString(PyExc_ValueError, "tiled engines only");
        return nullptr;
    }
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    {
        // Other Python threads may run during the transforms. They use the engine's own buffers,
        // so no one else may use this engine until the block ends.
        py::nogil g;
        acq_test_transforms(e, x.data<cf32>(), x.count());
    }
    Py_RETURN_NONE;
}

// pool_runs(acq, count, runs) -> uint64[count]: how often each job index ran
// over `runs` pool runs of the engine's pool.
PyObject* pool_runs(PyObject*, PyObject* args)
{
    PyObject* co;
    unsigned long long count, runs;
    if (!PyArg_ParseTuple(args, "OKK", &co, &count, &runs)) return nullptr;
    acq_state_t* e = AcqCap::get(co);
    if (!e) return nullptr;
    // Jobs may run on several workers at once, hence atomic counters. The vector gets its full
    // size here and is not resized, so the pointer passed to the jobs stays valid.
    std::vector<zk::atomic_u64> hits(count);
    {
        py::nogil g;
        // The job captures nothing and reaches the counters through its pointer argument. With
        // count = 8 and runs = 100, each of the eight entries should end at 100; a lower number
        // means a skipped index, a higher one an index that ran twice.
        for (uint64_t r = 0; r < runs; ++r)
            acq_test_pool_run(e, count, [](uint64_t i, void* a) {
                static_cast<zk::atomic_u64*>(a)[i].fetch_add(1);
            }, hits.data());
    }
    // Read after the last run has returned and with the lock held again, as creating an array
    // requires.
    return py::new_vector<uint64_t>(count, NPY_UINT64, [&](uint64_t* d) {
        for (uint64_t i = 0; i < count; ++i) d[i] = hits[i].load();
    });
}

// --- burst capture -------------------------------------------------------------

// burst_cap_hypotheses(fs, P, reps, D, T, doppler_hz) -> float64 array of the
// refinement's frequency hypotheses.
PyObject* burst_cap_hypotheses_py(PyObject*, PyObject* args)
{
    double fs, dop;
    unsigned long long P, reps, D, T;
    if (!PyArg_ParseTuple(args, "dKKKKd", &fs, &P, &reps, &D, &T, &dop)) return nullptr;
    // Zero counts are refused, and the limit on reps also bounds the buffer below: at 1000 it
    // holds 4007 doubles.
    if (P == 0 || reps == 0 || D == 0 || reps > 1000) {
        PyErr_SetString(PyExc_ValueError, "P, reps, D >= 1, reps <= 1000");
        return nullptr;
    }
    // burst_cap_hypotheses is not told the buffer's size, so 4 * reps + 7 must cover whatever it
    // writes; reps = 4 gives 23 places. A change to the number of hypotheses has to be matched
    // here.
    std::vector<double> f(4 * reps + 7);
    const uint64_t m = burst_cap_hypotheses(fs, P, reps, D, T, dop, f.data());
    // m is the number actually produced, so the unused end of the buffer does not reach the test.
    return py::new_vector<double>(m, NPY_FLOAT64, [&](double* d) { std::memcpy(d, f.data(), m * sizeof(double)); });
}

// burst_cap_ridge(preamble, T) -> (shift int64 array, ok bool array, exact):
// the ridge entries of h = -(T - 1) ... T - 1, in that order.
PyObject* burst_cap_ridge_py(PyObject*, PyObject* args)
{
    PyObject* po;
    unsigned long long T;
    if (!PyArg_ParseTuple(args, "OK", &po, &T)) return nullptr;
    py::in_array p;
    if (!p.convert(po, NPY_COMPLEX64)) return nullptr;
    const uint64_t P = p.count();
    // A ridge needs at least two tiles. The upper limit keeps the result arrays below 200000
    // entries.
    if (P == 0 || T < 2 || T > 100000) {
        PyErr_SetString(PyExc_ValueError, "need a preamble and 2 <= T <= 100000");
        return nullptr;
    }
    // The stored table has n entries, which need not be the 2 * T - 1 offsets returned below;
    // burst_cap_ridge_at translates between the two.
    const uint64_t n = burst_cap_ridge_entries(P, T);
    std::vector<uint64_t> shift(n);
    std::vector<uint8_t> ok(n);
    bool exact = false;
    // A false return is reported as a memory error, and the tables are not read after it.
    if (!burst_cap_find_ridge(p.data<cf32>(), P, T, shift.data(), ok.data(), &exact)) {
        PyErr_SetString(PyExc_MemoryError, "burst_cap_find_ridge failed");
        return nullptr;
    }
    const uint64_t m = 2 * T - 1;
    // Maps the output index j to the offset h = j - (T - 1) and then to a table position. For T =
    // 3, j runs from 0 to 4 and h from -2 to 2. Both terms are made signed before the subtraction,
    // because unsigned arithmetic would wrap for negative h.
    auto at = [&](uint64_t j) {
        return burst_cap_ridge_at(P, T, n, static_cast<int64_t>(j) - static_cast<int64_t>(T - 1));
    };
    py::ref d(py::new_vector<int64_t>(m, NPY_INT64, [&](int64_t* v) {
        for (uint64_t j = 0; j < m; ++j) v[j] = static_cast<int64_t>(shift[at(j)]);
    }));
    // Uses the same mapping as the shifts, so position j means the same offset in both arrays.
    py::ref o(py::new_vector<npy_bool>(m, NPY_BOOL, [&](npy_bool* v) {
        for (uint64_t j = 0; j < m; ++j) v[j] = ok[at(j)] ? 1 : 0;
    }));
    // Either array may have failed; the other is then released by its own ref.
    if (!d || !o) return nullptr;
    return Py_BuildValue("(OOO)", d.get(), o.get(), exact ? Py_True : Py_False);
}

// A name of its own again, so that a capture capsule and an engine capsule cannot be mistaken for
// each other.
constexpr const char kCapCapsule[] = "zelkor._acquire_tests.burst_cap";
using CapCap = capsule<burst_cap_t, kCapCapsule, burst_cap_destroy>;

// burst_cap_new(preamble, burst_len, reps, pfa) -> capsule or None
PyObject* burst_cap_new(PyObject*, PyObject* args)
{
    PyObject* po;
    unsigned long long bl, reps;
    double pfa;
    if (!PyArg_ParseTuple(args, "OKKd", &po, &bl, &reps, &pfa)) return nullptr;
    py::in_array p;
    if (!p.convert(po, NPY_COMPLEX64)) return nullptr;
    // Only the preamble, the two lengths and pfa vary. The other settings are constants, with NAN
    // where a design level would go, so capture tests do not depend on a sizing target.
    return CapCap::wrap(burst_cap_create(p.count() ? p.data<cf32>() : nullptr, p.count(), bl, reps, 1.0, NAN, 0.0,
                                         pfa, 0.9, 0, 0.0));
}

// burst_cap_push_raw(cap, x_bytes, out_bytearray) -> samples written; the
// bytes of x and out, nothing else (for the allocation counter).
PyObject* burst_cap_push_raw(PyObject*, PyObject* args)
{
    PyObject* co;
    Py_buffer x, out;
    // Follows acq_push_raw: both views are released before the capsule error is passed on. Here
    // the output also holds complex samples, so a buffer of 80 bytes has room for 10.
    if (!PyArg_ParseTuple(args, "Oy*w*", &co, &x, &out)) return nullptr;
    burst_cap_t* c = CapCap::get(co);
    uint64_t k = 0;
    if (c)
        k = burst_cap_push(c, static_cast<const cf32*>(x.buf), static_cast<uint64_t>(x.len) / sizeof(cf32),
                           static_cast<cf32*>(out.buf), static_cast<uint64_t>(out.len) / sizeof(cf32));
    PyBuffer_Release(&x);
    PyBuffer_Release(&out);
    if (!c) return nullptr;
    return PyLong_FromUnsignedLongLong(k);
}

// The flag decides what a function receives: METH_O passes the argument itself, METH_VARARGS a
// tuple to be parsed, so an entry's flag and its function must change together. The template
// entries, such as Det::call, supply the capsule lookup for calls that need no wrapper of their
// own. The null entry at the end stops CPython's walk through the table.
PyMethodDef methods[] = {
    {"burst_cap_new", burst_cap_new, METH_VARARGS, "burst_cap_new(preamble, burst_len, reps, pfa) -> capsule"},
    {"burst_cap_push_raw", burst_cap_push_raw, METH_VARARGS, "burst_cap_push_raw(cap, x, out) -> samples"},
    {"burst_cap_reset", CapCap::call<burst_cap_reset>, METH_O, "burst_cap_reset(cap)"},
    {"burst_cap_ridge", burst_cap_ridge_py, METH_VARARGS,
     "burst_cap_ridge(preamble, T) -> (shift, ok, exact) of h = -(T - 1) ... T - 1"},
    {"burst_cap_hypotheses", burst_cap_hypotheses_py, METH_VARARGS,
     "burst_cap_hypotheses(fs, P, reps, D, T, doppler_hz) -> the refinement's frequency hypotheses"},
    {"straddle_loss", straddle_loss, METH_VARARGS, "straddle_loss(D, rows, shape, U, S, u) -> acq_straddle_loss"},
    {"predict_pd", predict_pd, METH_VARARGS, "predict_pd(a, D, c, shape, n, eta, M, u, reps, l) -> acq_predict_pd"},
    {"burst_depth_eval", burst_depth_eval, METH_VARARGS, "burst_depth_eval(acq, D, Dfit) -> (pdb, F) of the sizer"},
    {"rice_excess", rice_excess, METH_O, "rice_excess(z) -> E|z + n| - sqrt(pi/2)"},
    {"rice_excess_slope", rice_excess_slope, METH_O, "rice_excess_slope(z) -> d/dz rice_excess"},
    {"q1_model", q1_model, METH_VARARGS, "q1_model(a, b) -> Marcum Q_1 as the response model evaluates it"},
    {"acq_new", acq_new, METH_VARARGS, "acq_new(code, spc, chip_rate, symbol_rate, cn0, U, pfa, pd, mode, coe, rate)"},
    {"acq_new_burst", acq_new_burst, METH_VARARGS, "acq_new_burst(preamble, reps, fs, cn0, U, pfa, pd, mode, rate)"},
    {"acq_info", acq_info_py, METH_O, "acq_info(acq) -> dict of fields"},
    {"acq_push", acq_push_py, METH_VARARGS, "acq_push(acq, x, max_results, more=False) -> (records, taken)"},
    {"acq_push_raw", acq_push_raw, METH_VARARGS, "acq_push_raw(acq, x_bytes, out_bytearray) -> records"},
    {"acq_array", acq_array, METH_VARARGS, "acq_array(acq, name) -> copy of an engine buffer"},
    {"acq_set_threads", acq_set_threads_py, METH_VARARGS, "acq_set_threads(acq, n) -> threads"},
    {"acq_get_state", AcqCap::get_state<acq_state_bytes, acq_get_state>, METH_O, "acq_get_state(acq) -> bytes"},
    {"acq_pool_workers", acq_pool_workers, METH_O, "acq_pool_workers(acq) -> (started, taking part)"},
    {"acq_pool_mode", acq_pool_mode, METH_VARARGS, "acq_pool_mode(acq, 'learn' | 'alone' | 'all')"},
    {"acq_set_batch", acq_set_batch, METH_VARARGS, "acq_set_batch(acq, n) -> deferred epochs at most (0: all)"},
    ZK_SIMD_TEST_METHODS,
    {"acq_call", acq_call, METH_VARARGS, "acq_call(acq, what, a=0, b=0) -> status"},
    {"acq_correlate_period", acq_correlate_period_py, METH_VARARGS,
     "acq_correlate_period(acq, x, a, f, t0) -> complex"},
    {"burst_pin", burst_pin, METH_VARARGS, "burst_pin(preamble, reps, fs, cn0, U, pfa, pd, D, M) -> flags"},
    {"acq_transforms_only", acq_transforms_only, METH_VARARGS, "acq_transforms_only(acq, x): the push's transforms alone"},
    {"pool_runs", pool_runs, METH_VARARGS, "pool_runs(acq, count, runs) -> uint64[count] job counts"},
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

// Static because Python keeps pointers to the definition and to the method table for as long as
// the module exists.
PyModuleDef module_def =
    py::module_def("_acquire_tests", "Test-only access to the acquisition building blocks.", methods);

}  // namespace

// The import system looks for PyInit_ followed by the last part of the module's name, so this name
// and the "_acquire_tests" above must change together. It stands outside the anonymous namespace
// because the symbol has to be exported.
PyMODINIT_FUNC PyInit__acquire_tests(void)
{
    return py::make_module(&module_def, {});
}
