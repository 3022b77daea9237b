// zelkor._tessel_tests: test-only access to the parts of the waveform
// library without a Python surface of their own: the sample-level blocks
// (oscillator, noise source, FIR filter, polyphase resampler, the shared
// sine table and multiply-accumulate order), the synth engine's C calls as
// the composer makes them, and the routines behind the
// generated sequences and frames (bit expansions, the polyphase split, the
// raw tap design, the sequence seed rule), in the manner of NumPy's
// _multiarray_tests.  Not part of the public surface.
#include "zk_py.h"

#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "awgn.h"
#include "clib_common.h"
#include "fir.h"
#include "lo.h"
#include "pn.h"
#include "resampler.h"
#include "sample_mac.h"
#include "shaping.h"
#include "sine_table.h"
#include "tessel_synth_internal.h"

// Declared outside the unnamed namespace on purpose: inside it the name would mean a separate
// object local to this file, not the table defined in frame_tests.cpp.
extern PyMethodDef tessel_frame_test_methods[];

namespace {

namespace py = zk::py;

// A new 1-D complex64 array of n samples filled by fill(data) without the
// interpreter lock, the engine's object `self` (a handle over E) busy
// meanwhile.
template <class E, class Fill>
PyObject* new_cf32(PyObject* self, uint64_t n, Fill&& fill)
{
    // busy is built inside the callback, so it starts after the array has been allocated and ends
    // as soon as fill returns, before the array is handed back.
    return py::new_vector<cf32>(n, NPY_COMPLEX64, [&](cf32* d) {
        py::busy_section<E> busy(self);
        fill(d);
    });
}

// generate(n, cap=2**64-1) of a sample source: min(n, cap) samples.
template <class E, uint64_t (*Generate)(E*, uint64_t, cf32*, uint64_t)>
PyObject* generate_m(PyObject* self, PyObject* args)
{
    // The array is sized by the smaller of n and cap, but Generate still receives both as given,
    // so its own clamping is put to the test. With n 10 and cap 4 it is asked for 10 samples with
    // room for 4, and the array holds 4.
    E* h = py::handle<E>(self);
    if (!h) return nullptr;
    // All ones is the largest cap there is, so leaving the argument out makes count equal to n.
    unsigned long long n, cap = ~0ull;
    if (!PyArg_ParseTuple(args, "K|K", &n, &cap)) return nullptr;
    const uint64_t count = n < cap ? n : cap;
    return new_cf32<E>(self, count, [&](cf32* o) { Generate(h, n, o, cap); });
}

// ---------------------------------------------------------------------------
// LO
// ---------------------------------------------------------------------------

uint64_t lo_bytes(lo_t*) { return lo_state_bytes(); }
// Zeroed until PyInit__tessel_tests completes it through define_handle_type, before the module
// object that exposes it is created. The other handle types here are set up the same way.
PyTypeObject LO_Type;
using LOT = py::handle_traits<lo_t, lo_destroy>;

// Returns 0 or -1 as tp_init requires. The create call travels as a lambda together with its name,
// and f defaults to 0, which asks for an oscillator that does not advance.
int lo_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"f", nullptr};
    double f = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|d:LO", py::kwnames(k), &f)) return -1;
    return LOT::reinit(self, "lo_create", [&] { return lo_create(f); });
}

// A read-only view of the accumulator as a Python integer; 2**30, for example, is a quarter of a
// cycle. A null handle returns null for the attribute read.
PyObject* lo_phase(PyObject* self, void*)
{
    lo_t* h = py::handle<lo_t>(self);
    return h ? PyLong_FromUnsignedLong(h->phase) : nullptr;
}

// This is the increment the live oscillator uses, so a test can compare it with the module's
// lo_step for the same frequency.
PyObject* lo_stepv(PyObject* self, void*)
{
    lo_t* h = py::handle<lo_t>(self);
    return h ? PyLong_FromUnsignedLong(h->step) : nullptr;
}

// CPython keeps a pointer to a type's method table, so this vector must live as long as the type
// and must not grow once the type is defined. The same goes for the other method vectors in this
// file.
std::vector<PyMethodDef> lo_methods = py::method_table({
    {
        {"generate", generate_m<lo_t, lo_generate>, METH_VARARGS, "generate(n, cap=2**64-1) -> complex64[min(n, cap)]"},
        {"reset", py::void_method<lo_t, lo_reset>, METH_NOARGS, "reset()"},
    },
    py::lifecycle_methods<lo_t, lo_destroy>(),
    py::state_methods<lo_t, lo_bytes, lo_get_state, lo_set_state>(),
});

// Null setters make the attributes read-only, and the all-null row marks the end of the table.
PyGetSetDef lo_getset[] = {
    {"phase", lo_phase, nullptr, "phase accumulator (u32; 2**32 is one cycle)", nullptr},
    {"step", lo_stepv, nullptr, "phase increment per sample (u32)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// AWGN
// ---------------------------------------------------------------------------

uint64_t awgn_bytes(awgn_t*) { return awgn_state_bytes(); }
PyTypeObject AWGN_Type;
using AWT = py::handle_traits<awgn_t, awgn_destroy>;

// Both arguments are optional. The K format takes the seed modulo 2**64 without an overflow check,
// so AWGN(-1) is created with the seed 2**64-1.
int awgn_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"seed", "sigma", nullptr};
    unsigned long long seed = 0;
    float sigma = 1.0f;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|Kf:AWGN", py::kwnames(k), &seed, &sigma)) return -1;
    return AWT::reinit(self, "awgn_create", [&] { return awgn_create(seed, sigma); });
}

PyObject* awgn_reseed_m(PyObject* self, PyObject* arg)
{
    awgn_t* h = py::handle<awgn_t>(self);
    if (!h) return nullptr;
    // Unlike the constructor's K format, this conversion raises for a negative or too large seed,
    // and the engine is then left as it was.
    const unsigned long long seed = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) return nullptr;
    awgn_reseed(h, seed);
    Py_RETURN_NONE;
}

// Returns a snapshot as Python integers, so a later generate or reseed does not change a tuple
// already taken.
PyObject* awgn_words(PyObject* self, void*)
{
    awgn_t* h = py::handle<awgn_t>(self);
    if (!h) return nullptr;
    return Py_BuildValue("(KKKK)", (unsigned long long)h->s[0], (unsigned long long)h->s[1],
                         (unsigned long long)h->s[2], (unsigned long long)h->s[3]);
}

// The 32 words are four state words for eight lanes, stored word by word: word 2 of lane 3 is at
// 8*2 + 3 = 19. The tuple keeps that flat order.
PyObject* awgn_lanes(PyObject* self, void*)
{
    awgn_t* h = py::handle<awgn_t>(self);
    if (!h) return nullptr;
    PyObject* t = PyTuple_New(32);
    if (!t) return nullptr;
    // PyTuple_SET_ITEM takes over the new integer's reference, so nothing is released here.
    for (Py_ssize_t i = 0; i < 32; ++i) PyTuple_SET_ITEM(t, i, PyLong_FromUnsignedLongLong(h->lanes[i]));
    return t;
}

std::vector<PyMethodDef> awgn_methods = py::method_table({
    {
        {"generate", generate_m<awgn_t, awgn_generate>, METH_VARARGS, "generate(n, cap=2**64-1) -> complex64[min(n, cap)]"},
        {"reset", py::void_method<awgn_t, awgn_reset>, METH_NOARGS, "reset()"},
        {"reseed", awgn_reseed_m, METH_O, "reseed(seed): store a new seed and reset"},
    },
    py::lifecycle_methods<awgn_t, awgn_destroy>(),
    py::state_methods<awgn_t, awgn_bytes, awgn_get_state, awgn_set_state>(),
});

PyGetSetDef awgn_getset[] = {
    {"s", awgn_words, nullptr, "xoshiro256++ state words (s0, s1, s2, s3)", nullptr},
    {"lanes", awgn_lanes, nullptr, "the 32 lane words, word j of lane L at 8*j + L", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// FIR
// ---------------------------------------------------------------------------

PyTypeObject FIR_Type;
using FT = py::handle_traits<fir_t, fir_destroy>;

// taps owns or holds the storage behind the pointer given to fir_create, so it is declared outside
// the lambda and stays in scope until reinit has returned.
int fir_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"taps", nullptr};
    PyObject* to;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:FIR", py::kwnames(k), &to)) return -1;
    py::in_array taps;
    if (!taps.convert(to, NPY_FLOAT32)) return -1;
    return FT::reinit(self, "fir_create", [&] { return fir_create(taps.data<float>(), taps.count()); });
}

// process(x) -> a new array; process(x, True) filters x in place (in == out).
PyObject* fir_proc(PyObject* self, PyObject* args)
{
    // The live handle is taken first and the raw pointer just after the argument has been
    // converted. Converting x can run Python code that reaches this same object, so a pointer
    // fetched earlier might no longer be current.
    py::live_handle<fir_t> live(self);
    if (!live) return nullptr;
    PyObject* xo;
    int inplace = 0;
    if (!PyArg_ParseTuple(args, "O|p", &xo, &inplace)) return nullptr;
    // In place, the argument has to be a suitable array already: a converted copy would be
    // filtered and then thrown away, leaving the caller's samples unchanged. The result is
    // therefore the count and not an array.
    if (inplace) {
        if (!py::check_out(xo, NPY_COMPLEX64)) return nullptr;
        fir_t* h = live.get();
        if (!h) return nullptr;
        auto* a = reinterpret_cast<PyArrayObject*>(xo);
        auto* d = static_cast<cf32*>(PyArray_DATA(a));
        const uint64_t n = static_cast<uint64_t>(PyArray_SIZE(a));
        uint64_t r;
        {
            // The inner block ends the busy section before the Python integer is made; r is
            // declared outside so that it outlives the block.
            py::busy_section<fir_t> busy(self);
            r = fir_process(h, d, n, d);
        }
        return PyLong_FromUnsignedLongLong(r);
    }
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    fir_t* h = live.get();
    if (!h) return nullptr;
    const auto* in = x.data<cf32>();
    const uint64_t n = x.count();
    // Input and output are separate buffers on this path. The lambda reads through in, which stays
    // valid because x lives until the function returns.
    return new_cf32<fir_t>(self, n, [&](cf32* o) { fir_process(h, in, n, o); });
}

// The size depends on the filter, so the handle is passed on. The oscillator's and noise source's
// counterparts ignore theirs, and exist to give state_methods the same signature.
uint64_t fir_bytes(fir_t* h) { return fir_state_bytes(h); }

std::vector<PyMethodDef> fir_methods = py::method_table({
    {
        {"process", fir_proc, METH_VARARGS, "process(x, inplace=False) -> complex64 (or the count in place)"},
        {"reset", py::void_method<fir_t, fir_reset>, METH_NOARGS, "reset()"},
    },
    py::lifecycle_methods<fir_t, fir_destroy>(),
    py::state_methods<fir_t, fir_bytes, fir_get_state, fir_set_state>(),
});

// ---------------------------------------------------------------------------
// Resampler
// ---------------------------------------------------------------------------

PyTypeObject RS_Type;
using RT = py::handle_traits<resampler_t, resampler_destroy>;

// Resampler(L, T, coeffs, rate): coeffs holds L*T float32 (row r = phase r);
// fewer are refused with ValueError.
int rs_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Copies nothing itself: it checks that the coefficient array covers the L by T layout, then
    // lets the create call read from it. c stays alive across that call.
    static const char* k[] = {"L", "T", "coeffs", "rate", nullptr};
    unsigned long long L, T;
    PyObject* co;
    double rate;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "KKOd:Resampler", py::kwnames(k), &L, &T, &co, &rate)) return -1;
    py::in_array c;
    if (!c.convert(co, NPY_FLOAT32)) return -1;
    uint64_t need;
    // The product is checked for overflow before it is compared. With L 32 and T 8, 256 values are
    // needed and 255 are refused. When the product overflows there is no total to compare, and L
    // and T go on as given.
    if (zk_checked_mul(L, T, &need) && c.count() < need) {
        PyErr_SetString(PyExc_ValueError, "coeffs has fewer than L*T values");
        return -1;
    }
    // An empty array is passed as a null pointer, so the create call sees absent coefficients and
    // not an address with nothing behind it.
    const float* cp = c.count() ? c.data<float>() : nullptr;
    return RT::reinit(self, "resampler_create_from_taps",
                      [&] { return resampler_create_from_taps(L, T, cp, rate); });
}

// process(x, n) -> (out, taken): n outputs from the start of x, which must
// hold at least inputs_needed(n) samples.
PyObject* rs_proc(PyObject* self, PyObject* args)
{
    py::live_handle<resampler_t> live(self);
    if (!live) return nullptr;
    PyObject* xo;
    unsigned long long n;
    if (!PyArg_ParseTuple(args, "OK", &xo, &n)) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    resampler_t* h = live.get();
    if (!h) return nullptr;
    // resampler_process is told how many outputs to make but not how long its input is, so the
    // length must be checked here. The need is computed from the current state, with no other step
    // of the resampler between the check and the run.
    if (x.count() < resampler_inputs_needed(h, n)) {
        PyErr_SetString(PyExc_ValueError, "x holds fewer samples than inputs_needed(n)");
        return nullptr;
    }
    const auto* in = x.data<cf32>();
    // Set from inside the lambda through the reference capture, so it has its final value once
    // new_cf32 has returned an array.
    uint64_t taken = 0;
    // The array is held by a py::ref because Py_BuildValue takes its own reference to it; the
    // local one is dropped on return.
    py::ref out(new_cf32<resampler_t>(self, n, [&](cf32* o) { taken = resampler_process(h, in, o, n); }));
    if (!out) return nullptr;
    return Py_BuildValue("(OK)", out.get(), (unsigned long long)taken);
}

// Asks without processing anything. A caller uses the answer to size x for process, which refuses
// a shorter one.
PyObject* rs_needed(PyObject* self, PyObject* arg)
{
    resampler_t* h = py::handle<resampler_t>(self);
    if (!h) return nullptr;
    const unsigned long long n = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(resampler_inputs_needed(h, n));
}

uint64_t rs_bytes(resampler_t* h) { return resampler_state_bytes(h); }

PyObject* rs_fields(PyObject* self, void*)
{
    resampler_t* h = py::handle<resampler_t>(self);
    if (!h) return nullptr;
    // The casts matter: Py_BuildValue reads variadic arguments by its format letters, so k needs
    // an unsigned long and K an unsigned long long, whatever widths the struct members have.
    return Py_BuildValue("{s:k,s:k,s:K,s:K,s:k,s:K,s:K,s:d,s:k,s:k,s:k}", "phase", (unsigned long)h->phase, "step",
                         (unsigned long)h->step, "ring_pos", (unsigned long long)h->ring_pos, "ring_size",
                         (unsigned long long)h->ring_size, "phase_bits", (unsigned long)h->phase_bits,
                         "phases", (unsigned long long)h->phases, "taps_per_phase",
                         (unsigned long long)h->taps_per_phase, "rate", h->rate, "var_phase",
                         (unsigned long)h->var_phase, "var_advance", (unsigned long)h->var_advance, "var_pending",
                         (unsigned long)h->var_pending);
}

// coeffs: a copy of the L*T coefficients (row r = phase r).
PyObject* rs_coeffs(PyObject* self, void*)
{
    resampler_t* h = py::handle<resampler_t>(self);
    if (!h) return nullptr;
    // The total is rows times columns of the bank. Copying the values gives Python an array that
    // does not depend on the resampler's lifetime and cannot alter its coefficients.
    const uint64_t n = h->phases * h->taps_per_phase;
    return py::new_vector<float>(n, NPY_FLOAT32, [&](float* d) { std::memcpy(d, h->coeffs.get(), n * sizeof(float)); });
}

// push_varrate(sample, offset, out) -> outputs written into out (its size is
// the capacity).
PyObject* rs_push_varrate(PyObject* self, PyObject* args)
{
    // As in fir_proc, the pointer is fetched after parsing, since the D and d formats may call an
    // object's own conversion methods.
    py::live_handle<resampler_t> live(self);
    if (!live) return nullptr;
    Py_complex x;
    double offset;
    PyObject* out;
    if (!PyArg_ParseTuple(args, "DdO", &x, &offset, &out)) return nullptr;
    if (!py::check_out(out, NPY_COMPLEX64)) return nullptr;
    resampler_t* h = live.get();
    if (!h) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    // Python's complex holds two doubles; the engine works on single precision, so each part is
    // rounded to float here.
    const cf32 sample(static_cast<float>(x.real), static_cast<float>(x.imag));
    // Handles one input at a time with no busy section. The size of out is passed as the capacity,
    // so the caller chooses how much room the engine is given for this sample's outputs.
    const uint64_t w = resampler_push_varrate(h, sample, offset, static_cast<cf32*>(PyArray_DATA(o)),
                                              static_cast<uint64_t>(PyArray_SIZE(o)));
    return PyLong_FromUnsignedLongLong(w);
}

// process_varrate(x, offsets, out) -> outputs written into out; offsets
// holds one float64 per input.
PyObject* rs_process_varrate(PyObject* self, PyObject* args)
{
    // The block form of push_varrate. Three array arguments are dealt with before the engine
    // pointer is taken, because converting any of them can run Python code.
    py::live_handle<resampler_t> live(self);
    if (!live) return nullptr;
    PyObject *xo, *oo, *out;
    if (!PyArg_ParseTuple(args, "OOO", &xo, &oo, &out)) return nullptr;
    py::in_array x, off;
    if (!x.convert(xo, NPY_COMPLEX64) || !off.convert(oo, NPY_FLOAT64)) return nullptr;
    if (!py::check_out(out, NPY_COMPLEX64)) return nullptr;
    // The engine is given a single count for both inputs, so a shorter offsets array has to be
    // refused before the call.
    if (off.count() != x.count()) {
        PyErr_SetString(PyExc_ValueError, "x and offsets differ in length");
        return nullptr;
    }
    resampler_t* h = live.get();
    if (!h) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    uint64_t w;
    {
        // w is declared before the block so that the busy section covers the engine call alone and
        // is over when the result is turned into a Python integer.
        py::busy_section<resampler_t> busy(self);
        w = resampler_process_varrate(h, x.data<cf32>(), off.data<double>(), x.count(),
                                      static_cast<cf32*>(PyArray_DATA(o)), static_cast<uint64_t>(PyArray_SIZE(o)));
    }
    return PyLong_FromUnsignedLongLong(w);
}

// process and process_varrate are separate routes through one engine and share its state, so a
// test that compares them needs a fresh object or a reset in between.
std::vector<PyMethodDef> rs_methods = py::method_table({
    {
        {"process", rs_proc, METH_VARARGS, "process(x, n) -> (complex64[n], inputs taken)"},
        {"inputs_needed", rs_needed, METH_O, "inputs_needed(n)"},
        {"push_varrate", rs_push_varrate, METH_VARARGS, "push_varrate(sample, offset, out) -> outputs written"},
        {"process_varrate", rs_process_varrate, METH_VARARGS,
         "process_varrate(x, offsets, out) -> outputs written"},
        {"reset", py::void_method<resampler_t, resampler_reset>, METH_NOARGS, "reset()"},
    },
    py::lifecycle_methods<resampler_t, resampler_destroy>(),
    py::state_methods<resampler_t, rs_bytes, resampler_get_state, resampler_set_state>(),
});

PyGetSetDef rs_getset[] = {
    {"fields", rs_fields, nullptr,
     "dict of phase, step, ring_pos, ring_size, phase_bits, phases, taps_per_phase, rate and the var_ fields",
     nullptr},
    {"coeffs", rs_coeffs, nullptr, "copy of the L*T coefficients, row r = phase r (float32)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------

PyObject* sine_table(PyObject*, PyObject*)
{
    // Hands out a copy, so a test that writes to the array does not disturb the table that the
    // library goes on using.
    return py::new_vector<float>(ZK_SINE_TABLE_SIZE, NPY_FLOAT32, [](float* d) {
        std::memcpy(d, zk_sine_table(), ZK_SINE_TABLE_SIZE * sizeof(float));
    });
}

// mac(c, x, reverse=False) -> complex: the filter-order sum of c[k]*x[k]
// (reverse: memory read back to front, as the FIR filter does).
PyObject* mac(PyObject*, PyObject* args)
{
    PyObject *co, *xo;
    int reverse = 0;
    if (!PyArg_ParseTuple(args, "OO|p", &co, &xo, &reverse)) return nullptr;
    py::in_array c, x;
    if (!c.convert(co, NPY_FLOAT32) || !x.convert(xo, NPY_COMPLEX64)) return nullptr;
    // Both sums take one count for the two arrays, so unequal lengths are refused here and not cut
    // to the shorter.
    if (c.count() != x.count()) {
        PyErr_SetString(PyExc_ValueError, "c and x differ in length");
        return nullptr;
    }
    const cf32 r = reverse ? zk_mac_cf32_rev(c.data<float>(), x.data<cf32>(), c.count())
                             : zk_mac_cf32(c.data<float>(), x.data<cf32>(), c.count());
    // Widening the float parts to double is exact, so a test can compare the result with its own
    // single precision sum without a tolerance.
    return PyComplex_FromDoubles(r.real(), r.imag());
}

// Gives the step for a frequency without making an oscillator. As 2**32 is one cycle, f = 1/65536
// gives 2**32 / 2**16 = 65536.
PyObject* lo_step(PyObject*, PyObject* args)
{
    double f;
    if (!PyArg_ParseTuple(args, "d", &f)) return nullptr;
    return PyLong_FromUnsignedLong(lo_step_from_freq(f));
}

// The same kind of shortcut for the resampler: the rate is converted on its own, with no
// coefficients and no engine.
PyObject* rs_step(PyObject*, PyObject* args)
{
    double r;
    if (!PyArg_ParseTuple(args, "d", &r)) return nullptr;
    return PyLong_FromUnsignedLong(resampler_step_from_rate(r));
}

// kaiser_sinc(ratio) -> a Resampler over the Kaiser-sinc bank.
PyObject* rs_kaiser_sinc(PyObject*, PyObject* args)
{
    double ratio;
    if (!PyArg_ParseTuple(args, "d", &ratio)) return nullptr;
    // tp_new is called directly so that rs_init, which insists on coefficients, does not run. The
    // object starts without an engine and reinit gives it one on the next step.
    py::ref obj(RS_Type.tp_new(&RS_Type, nullptr, nullptr));
    if (!obj) return nullptr;
    // A non-zero result means failure with the exception already set; obj then drops the
    // unfinished object on return.
    if (RT::reinit(obj.get(), "resampler_create_kaiser_sinc", [&] { return resampler_create_kaiser_sinc(ratio); }))
        return nullptr;
    // Ownership passes to the caller, so the py::ref must let go instead of dropping the
    // reference.
    return obj.release();
}

// kaiser_sinc_race(nthreads) -> bool: nthreads threads released at once each
// create a Kaiser-sinc resampler (in a fresh process, the bank's first use);
// true when every one holds the complete bank.
PyObject* kaiser_sinc_race(PyObject*, PyObject* args)
{
    int nthreads;
    if (!PyArg_ParseTuple(args, "i", &nthreads)) return nullptr;
    // The range keeps the latch and the vector non-empty and bounds the number of threads a test
    // can start.
    if (nthreads < 1 || nthreads > 64) {
        PyErr_SetString(PyExc_ValueError, "nthreads must be 1..64");
        return nullptr;
    }
    // Sized before any thread starts and not resized afterwards, so each thread can write its own
    // slot without a lock.
    std::vector<resampler_t*> made(nthreads, nullptr);
    {
        // The workers touch no Python objects, so the interpreter lock is let go while they run
        // and taken back when the block ends, after the joins.
        py::nogil g;
        // The count must equal the number of threads started: the last arrival releases all of
        // them together, and with one arrival missing the others would wait forever.
        std::latch go(nthreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < nthreads; ++t) {
            // t is captured by value because the loop variable moves on while the thread is
            // starting; the latch and the results are shared by reference.
            threads.emplace_back([&, t] {
                go.arrive_and_wait();
                made[t] = resampler_create_kaiser_sinc(1.0);
            });
        }
        // Joining inside the block keeps the latch alive until the threads are done with it, and
        // makes their writes to made visible to the checks below.
        for (auto& th : threads) th.join();
    }
    // Fetched after the threads have finished. Asking for the bank any earlier would make this
    // call its first use and take away the race being tested.
    const float* bank = resampler_kaiser_sinc_bank();
    bool same = true;
    for (resampler_t* r : made) {
        // A null entry makes same false before its coefficients are touched. The loop does not
        // stop at a mismatch, so the remaining resamplers are still destroyed.
        same = same && r && std::memcmp(r->coeffs.get(), bank, RESAMPLER_KS_PHASES * RESAMPLER_KS_TAPS * sizeof(float)) == 0;
        resampler_destroy(r);
    }
    return PyBool_FromLong(same);
}

// Applies the mixing function to one value and keeps no state, so equal inputs give equal results.
// K takes z modulo 2**64.
PyObject* splitmix(PyObject*, PyObject* args)
{
    unsigned long long z;
    if (!PyArg_ParseTuple(args, "K", &z)) return nullptr;
    return PyLong_FromUnsignedLongLong(awgn_splitmix64_mix(z));
}

// Asks the library's own layout test about L and T without supplying coefficients, so large pairs
// can be tried without building a bank.
PyObject* layout_ok(PyObject*, PyObject* args)
{
    unsigned long long L, T;
    if (!PyArg_ParseTuple(args, "KK", &L, &T)) return nullptr;
    return PyBool_FromLong(resampler_layout_ok(L, T));
}

// first_use_race(nthreads) -> bool: nthreads threads released at once each
// make their first oscillator and noise source (in a fresh process, the
// table's first use) and read the whole table through the oscillator; true
// when every thread saw the complete table.
PyObject* first_use_race(PyObject*, PyObject* args)
{
    int nthreads;
    if (!PyArg_ParseTuple(args, "i", &nthreads)) return nullptr;
    if (nthreads < 1 || nthreads > 64) {
        PyErr_SetString(PyExc_ValueError, "nthreads must be 1..64");
        return nullptr;
    }
    // The buffers are allocated up front, one per thread and each as long as the table. The
    // threads then have nothing to allocate for their results between the latch and the first use
    // of the table.
    std::vector<std::vector<cf32>> seen(nthreads, std::vector<cf32>(ZK_SINE_TABLE_SIZE));
    bool made = true;
    {
        py::nogil g;
        std::latch go(nthreads);
        std::vector<std::thread> threads;
        // char and not bool, because vector<bool> packs several flags into one word, and
        // neighbouring threads writing their own flags would then race on it.
        std::vector<char> ok(nthreads, 1);
        for (int t = 0; t < nthreads; ++t) {
            threads.emplace_back([&, t] {
                go.arrive_and_wait();
                // Odd threads make a noise source before their oscillator and even ones go
                // straight to the oscillator, so two different first calls compete. With four
                // threads, 1 and 3 make the noise source.
                awgn_t* a = (t & 1) ? awgn_create(t, 1.0f) : nullptr;
                lo_t* lo = lo_create(1.0 / 65536.0);  // step 2^16: entry k at sample k
                // A null noise source counts as a failure for odd threads alone, since even
                // threads did not ask for one.
                if (!lo || ((t & 1) && !a)) ok[t] = 0;
                // At 2**16 per sample, 65536 samples cover 2**32, exactly one cycle, so each table
                // entry is visited once.
                if (lo) lo_generate(lo, ZK_SINE_TABLE_SIZE, seen[t].data(), ZK_SINE_TABLE_SIZE);
                lo_destroy(lo);
                awgn_destroy(a);
            });
        }
        for (auto& th : threads) th.join();
        // The flags are read after the joins and before ok goes out of scope with the block.
        for (char c : ok) made = made && c;
    }
    // Taken after the race, as in kaiser_sinc_race, so that this call is not the one that first
    // touches the table.
    const float* T = zk_sine_table();
    // Starting from made means that a failed create gives False straight away, without comparing
    // buffers that were left unfilled.
    bool same = made;
    for (const auto& v : seen)
        for (uint32_t k = 0; k < ZK_SINE_TABLE_SIZE && same; ++k)
        {
            // The imaginary part carries the sine, so sample k is compared with entry k. memcmp
            // compares bit patterns, which makes it stricter than ==: 0.0 and -0.0 count as
            // different.
            const float im = v[k].imag();
            same = std::memcmp(&im, &T[k], sizeof(float)) == 0;
        }
    return PyBool_FromLong(same);
}

// ---------------------------------------------------------------------------
// Bit expansions, polyphase split, tap design, sequence seeds
// ---------------------------------------------------------------------------

// int_to_bin(value, bits, cap, order) -> (returned, bytes of the cap
// octets, 0xEE where nothing was written).
PyObject* t_int_to_bin(PyObject*, PyObject* args)
{
    unsigned long long value, cap;
    unsigned int bits, order;
    if (!PyArg_ParseTuple(args, "KIKI", &value, &bits, &cap, &order)) return nullptr;
    // The limit bounds the buffer allocated from the caller's cap. bits and order are not limited
    // here, so what int_to_bin does with unusual values shows in the result.
    if (cap > 4096) {
        PyErr_SetString(PyExc_ValueError, "cap too large for the test buffer");
        return nullptr;
    }
    std::vector<uint8_t> out(cap, 0xEE);
    const uint32_t r = int_to_bin(value, bits, out.data(), cap, order);
    // The whole buffer is returned, not just the part reported as written, so a test can also see
    // where writing stopped. The # form needs a Py_ssize_t length, hence the cast.
    return Py_BuildValue("(Iy#)", r, reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(cap));
}

// hex_to_bin(text, cap, order) -> (returned, bytes of the cap octets).
PyObject* t_hex_to_bin(PyObject*, PyObject* args)
{
    // The y format takes a bytes-like object and refuses one with a null byte inside, so text
    // reaches hex_to_bin as an ordinary terminated string.
    const char* text;
    unsigned long long cap;
    unsigned int order;
    if (!PyArg_ParseTuple(args, "yKI", &text, &cap, &order)) return nullptr;
    // The bound is 2**20 octets, enough for 262144 hex digits at four bits each.
    if (cap > 1 << 20) {
        PyErr_SetString(PyExc_ValueError, "cap too large for the test buffer");
        return nullptr;
    }
    std::vector<uint8_t> out(cap, 0xEE);
    const uint64_t r = hex_to_bin(text, out.data(), cap, order);
    return Py_BuildValue("(Ky#)", static_cast<unsigned long long>(r), reinterpret_cast<const char*>(out.data()),
                         static_cast<Py_ssize_t>(cap));
}

// polyphase_split(taps float32, L, T) -> float32 array of L * T.
PyObject* t_polyphase_split(PyObject*, PyObject* args)
{
    PyObject* o;
    unsigned long long L, T;
    if (!PyArg_ParseTuple(args, "OKK", &o, &L, &T)) return nullptr;
    py::in_array taps;
    if (!taps.convert(o, NPY_FLOAT32)) return nullptr;
    uint64_t total;
    // The overflow check comes first, because total can be compared with the limit just when the
    // product fits. At the limit of 2**24 floats the array takes 64 MiB.
    if (!zk_checked_mul(L, T, &total) || total > (uint64_t{1} << 24)) {
        PyErr_SetString(PyExc_ValueError, "L * T too large for the test");
        return nullptr;
    }
    // taps.count() is passed apart from L and T, so the number of taps need not equal L * T.
    return py::new_vector<float>(total, NPY_FLOAT32, [&](float* d) {
        std::fill_n(d, total, -7.0f);  // shows any entry left unwritten
        polyphase_split(taps.data<float>(), taps.count(), L, T, d);
    });
}

// rrc_design_taps(beta, sps, span) -> (returned count, float32 taps).
PyObject* t_rrc_design_taps(PyObject*, PyObject* args)
{
    double beta;
    int sps, span;
    if (!PyArg_ParseTuple(args, "dii", &beta, &sps, &span)) return nullptr;
    // rrc_design_taps is given no capacity, so the array is sized by the library's own count for
    // the same sps and span. For sps 4 and span 6 that is 2*4*6 + 1 = 49.
    const int64_t count = tessel_rrc_count(sps, span);
    // Negative arguments of opposite sign can give a negative count, which would turn into a huge
    // size once cast to unsigned, so it is refused before the allocation.
    if (count < 0 || count > (1 << 24)) {
        PyErr_SetString(PyExc_ValueError, "tap count out of the test's range");
        return nullptr;
    }
    uint64_t n = 0;
    // n is set inside the fill callback, so it is used just after r is known to be non-null. A
    // test can compare it with the array's length.
    py::ref r(py::new_vector<float>(static_cast<uint64_t>(count), NPY_FLOAT32,
                                    [&](float* d) { n = rrc_design_taps(beta, sps, span, d); }));
    if (!r) return nullptr;
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(n), r.get());
}

// Gives the count without designing taps, so it has no upper limit here. With sps and span both
// 100000 the answer is 20000000001, which does not fit in 32 bits.
PyObject* t_rrc_count(PyObject*, PyObject* args)
{
    int sps, span;
    if (!PyArg_ParseTuple(args, "ii", &sps, &span)) return nullptr;
    return PyLong_FromLongLong(tessel_rrc_count(sps, span));
}

PyObject* t_seq_seed(PyObject*, PyObject* arg)
{
    const unsigned long long s = PyLong_AsUnsignedLongLong(arg);
    // As in the frame tests' integer reader, 2**64-1 is a valid seed as well as the error value,
    // so the exception state decides.
    if (s == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(tessel_seq_seed(s));
}

// pn_create(poly, seed, length, lfsr) as given (no poly substitution), then
// n chips; None when the core refuses.
PyObject* t_pn_raw(PyObject*, PyObject* args)
{
    unsigned long long poly, seed, n;
    unsigned int length;
    int lfsr;
    if (!PyArg_ParseTuple(args, "KKIiK", &poly, &seed, &length, &lfsr, &n)) return nullptr;
    pn_t* p = pn_create(poly, seed, length, lfsr);
    if (!p) Py_RETURN_NONE;
    // The capacity passed equals the count asked for, so the array is exactly as long as the
    // request.
    PyObject* r = py::new_vector<uint8_t>(n, NPY_UINT8, [&](uint8_t* d) { pn_generate(p, n, d, n); });
    // The generator is freed whether or not the array could be made; if it could not, r is null
    // and goes back with its exception set.
    pn_destroy(p);
    return r;
}

// ---------------------------------------------------------------------------
// Synth: the synth engine's C calls as the composer makes them
// ---------------------------------------------------------------------------

PyTypeObject Synth_Type;
using ST = py::handle_traits<tessel_synth_t, tessel_synth_destroy>;
// Methods whose arguments convert through Python code (__index__, __float__,
// __array__) take the engine only after converting them.
using live_synth = py::live_handle<tessel_synth_t>;

// Synth(type, fs, freq, snr, snr_mode, seed, sps, pn_length, pn_poly, lfsr,
// f_end): tessel_synth_create's arguments as given.
int synth_init(PyObject* self, PyObject* args, PyObject*)
{
    unsigned int type, seed, pn_length;
    double fs, freq, snr, f_end;
    int mode, sps, lfsr;
    unsigned long long poly;
    if (!PyArg_ParseTuple(args, "IdddiIiIKid:Synth", &type, &fs, &freq, &snr, &mode, &seed, &sps, &pn_length, &poly,
                          &lfsr, &f_end))
        return -1;
    return ST::reinit(self, "tessel_synth_create", [&] {
        return tessel_synth_create(type, fs, freq, snr, mode, seed, sps, pn_length, poly, lfsr, f_end);
    });
}

PyObject* synth_steps(PyObject* self, PyObject* args)
{
    // Advances the engine by n samples, so two calls of 5 continue one another and do not repeat.
    tessel_synth_t* h = py::handle<tessel_synth_t>(self);
    if (!h) return nullptr;
    unsigned long long n;
    if (!PyArg_ParseTuple(args, "K", &n)) return nullptr;
    return new_cf32<tessel_synth_t>(self, n, [&](cf32* o) { tessel_synth_steps(h, o, n); });
}

// steps_into(out): fills a complex64 array, allocating nothing.
PyObject* synth_steps_into(PyObject* self, PyObject* out)
{
    // out is checked and not converted, so the samples land in the caller's own array and its size
    // decides how many are made.
    tessel_synth_t* h = py::handle<tessel_synth_t>(self);
    if (!h || !py::check_out(out, NPY_COMPLEX64)) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(out);
    tessel_synth_steps(h, static_cast<cf32*>(PyArray_DATA(a)), static_cast<uint64_t>(PyArray_SIZE(a)));
    Py_RETURN_NONE;
}

// Runs the engine's noise call into a fresh array, where add_noise_into mixes noise into samples
// that are already there.
PyObject* synth_noise_steps(PyObject* self, PyObject* args)
{
    tessel_synth_t* h = py::handle<tessel_synth_t>(self);
    if (!h) return nullptr;
    unsigned long long n;
    if (!PyArg_ParseTuple(args, "K", &n)) return nullptr;
    return new_cf32<tessel_synth_t>(self, n, [&](cf32* o) { tessel_synth_noise_steps(h, o, n); });
}

PyObject* synth_clean_steps(PyObject* self, PyObject* args)
{
    live_synth live(self);
    if (!live) return nullptr;
    unsigned long long n;
    if (!PyArg_ParseTuple(args, "K", &n)) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    // The array is allocated after the engine pointer has been fetched, and the fill then runs as
    // a busy section of the same object.
    return new_cf32<tessel_synth_t>(self, n, [&](cf32* o) { tessel_synth_clean_steps(h, o, n); });
}

// add_noise_into(out): adds the next noise samples to out in place.
PyObject* synth_add_noise_into(PyObject* self, PyObject* out)
{
    // out is read as well as written, so it must already hold the samples that the noise is to be
    // added to.
    tessel_synth_t* h = py::handle<tessel_synth_t>(self);
    if (!h || !py::check_out(out, NPY_COMPLEX64)) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(out);
    tessel_synth_add_noise(h, static_cast<cf32*>(PyArray_DATA(a)), static_cast<uint64_t>(PyArray_SIZE(a)));
    Py_RETURN_NONE;
}

PyObject* synth_reseed(PyObject* self, PyObject* args)
{
    live_synth live(self);
    if (!live) return nullptr;
    unsigned int seed;
    if (!PyArg_ParseTuple(args, "I", &seed)) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    tessel_synth_reseed_noise(h, seed);
    Py_RETURN_NONE;
}

// Octets of an optional array argument (None: no data, length 0; an empty
// array: no data either, as the composer passes an absent buffer).
struct bits_arg {
    // p points into this array's storage, so a bits_arg must stay in scope until the C call that
    // uses p and n has returned.
    py::in_array a;
    const uint8_t* p = nullptr;
    uint64_t n = 0;
    // False means that a Python exception is set. On success p is null exactly when n is 0, so
    // callers can pass the pair on without a further test.
    bool convert(PyObject* o)
    {
        if (!a.convert_optional(o, NPY_UINT8)) return false;
        n = a.count();
        p = n ? a.data<uint8_t>() : nullptr;
        return true;
    }
};

// The library's return code goes back as a plain integer instead of being raised, so tests can
// assert on refusals. The other setters that report a code do the same.
PyObject* synth_set_dsss_chips(PyObject* self, PyObject* args)
{
    live_synth live(self);
    if (!live) return nullptr;
    PyObject* o;
    if (!PyArg_ParseTuple(args, "O", &o)) return nullptr;
    bits_arg c;
    if (!c.convert(o)) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    return PyLong_FromLong(tessel_synth_set_dsss_chips(h, c.p, c.n));
}

// m is passed to the engine unchecked by this wrapper, so the returned code reflects the engine's
// own view of the modulation value.
PyObject* synth_set_bits(PyObject* self, PyObject* args)
{
    live_synth live(self);
    if (!live) return nullptr;
    PyObject* o;
    unsigned int m;
    if (!PyArg_ParseTuple(args, "OI", &o, &m)) return nullptr;
    bits_arg c;
    if (!c.convert(o)) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    return PyLong_FromLong(tessel_synth_set_bits(h, c.p, c.n, m));
}

// set_dsss(acq, acq_reps, data_code, sync, payload, crc) in the core's order.
PyObject* synth_set_dsss(PyObject* self, PyObject* args)
{
    live_synth live(self);
    if (!live) return nullptr;
    PyObject *ao, *co, *so, *po;
    unsigned long long reps;
    int crc;
    if (!PyArg_ParseTuple(args, "OKOOOi", &ao, &reps, &co, &so, &po, &crc)) return nullptr;
    // Four separate holders keep four buffers alive together until the call. They are converted
    // left to right, and the first failure returns before the engine has been touched.
    bits_arg a, c, s, p;
    if (!a.convert(ao) || !c.convert(co) || !s.convert(so) || !p.convert(po)) return nullptr;
    // Any of the four conversions can run Python code, so the pointer is fetched once they are all
    // done.
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    return PyLong_FromLong(tessel_synth_set_dsss(h, a.p, a.n, reps, c.p, c.n, s.p, s.n, p.p, p.n, crc));
}

// set_dsss_cont(code, chips_per_symbol, data, payload)
PyObject* synth_set_dsss_cont(PyObject* self, PyObject* args)
{
    live_synth live(self);
    if (!live) return nullptr;
    PyObject *co, *po;
    double cps;
    unsigned int data;
    // The format follows the Python argument order, with the payload last. chips_per_symbol is a
    // double, so fractional values pass through unrounded.
    if (!PyArg_ParseTuple(args, "OdIO", &co, &cps, &data, &po)) return nullptr;
    bits_arg c, p;
    if (!c.convert(co) || !p.convert(po)) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    return PyLong_FromLong(tessel_synth_set_dsss_cont(h, c.p, c.n, cps, data, p.p, p.n));
}

PyObject* synth_set_rrc(PyObject* self, PyObject* args)
{
    live_synth live(self);
    if (!live) return nullptr;
    PyObject* o;
    if (!PyArg_ParseTuple(args, "O", &o)) return nullptr;
    py::in_array t;
    if (!t.convert(o, NPY_FLOAT32)) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    // Taps are floats and so do not go through bits_arg, but the convention is kept: an empty
    // array is passed as null with length 0.
    return PyLong_FromLong(tessel_synth_set_rrc(h, t.count() ? t.data<float>() : nullptr, t.count()));
}

// Both arguments are plain counts with no array to convert, and the window call's return code is
// passed back to the test.
PyObject* synth_set_dsss_window(PyObject* self, PyObject* args)
{
    tessel_synth_t* h = py::handle<tessel_synth_t>(self);
    if (!h) return nullptr;
    unsigned long long code_only, frame;
    if (!PyArg_ParseTuple(args, "KK", &code_only, &frame)) return nullptr;
    return PyLong_FromLong(tessel_synth_set_dsss_window(h, code_only, frame));
}

// Answers None and not a code, unlike the set_ methods around it; the effect can be read back
// through the chirp_span entry of fields.
PyObject* synth_set_chirp_span(PyObject* self, PyObject* args)
{
    tessel_synth_t* h = py::handle<tessel_synth_t>(self);
    if (!h) return nullptr;
    unsigned long long span;
    if (!PyArg_ParseTuple(args, "K", &span)) return nullptr;
    tessel_synth_set_chirp_span(h, span);
    Py_RETURN_NONE;
}

// The engine's configuration and parts, for the tests that look inside.
PyObject* synth_fields(PyObject* self, void*)
{
    tessel_synth_t* h = py::handle<tessel_synth_t>(self);
    if (!h) return nullptr;
    // The length is forced to 0 when there is no buffer: PyBytes_FromStringAndSize given null and
    // a positive length would return uninitialised bytes. An absent pattern therefore reads as
    // b"".
    py::ref pattern(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(h->pattern.get()),
                                              h->pattern ? static_cast<Py_ssize_t>(h->pattern_len) : 0));
    py::ref payload(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(h->payload.get()),
                                              h->payload ? static_cast<Py_ssize_t>(h->payload_len) : 0));
    // Both objects are checked together before the dict is built; whichever was made is dropped by
    // its py::ref on the way out.
    if (!pattern || !payload) return nullptr;
    return Py_BuildValue(
        "{s:I,s:i,s:d,s:d,s:d,s:K,s:O,s:i,s:O,s:d,s:i,s:O,s:O,s:O,s:O,s:O,s:d,s:K,s:K,s:K,s:K}", "wtype", h->wtype,
        "nsps", h->nsps, "freq_norm", h->freq_norm, "f_end_norm", h->f_end_norm, "chirp_slope", h->chirp_slope,
        "chirp_span", (unsigned long long)h->chirp_span, "pattern", pattern.get(), "modulation", h->modulation,
        "payload", payload.get(), "chips_per_symbol", h->chips_per_symbol, "data", h->data, "fir",
        h->fir ? Py_True : Py_False, "resampler", h->resampler ? Py_True : Py_False, "lo", h->lo ? Py_True : Py_False,
        "awgn", h->awgn ? Py_True : Py_False, "pn", h->pn ? Py_True : Py_False,
        "sigma", h->awgn ? static_cast<double>(h->awgn->sigma) : -1.0, "pn_poly",
        (unsigned long long)(h->pn ? h->pn->poly : 0), "pn_seed", (unsigned long long)(h->pn ? h->pn->seed : 0),
        "lo_step", (unsigned long long)(h->lo ? h->lo->step : 0), "fir_work_cap",
        (unsigned long long)(h->fir ? h->fir->work_cap : 0));
}

// The names mirror the C calls, so a test can repeat the sequence of calls the composer makes.
// steps, steps_into and step advance one shared engine and can be mixed.
std::vector<PyMethodDef> synth_methods = py::method_table({
    {
        {"steps", synth_steps, METH_VARARGS, "steps(n) -> complex64[n]"},
        {"steps_into", synth_steps_into, METH_O, "steps_into(out): fills out"},
        {"step", [](PyObject* self, PyObject*) -> PyObject* {
             // The lambda captures nothing, so it converts to the plain function pointer that a
             // method table needs.
             tessel_synth_t* h = py::handle<tessel_synth_t>(self);
             if (!h) return nullptr;
             const cf32 v = tessel_synth_step(h);
             return PyComplex_FromDoubles(v.real(), v.imag());
         }, METH_NOARGS, "step() -> complex"},
        {"noise_steps", synth_noise_steps, METH_VARARGS, "noise_steps(n) -> complex64[n] of tessel_synth_noise_steps"},
        {"clean_steps", synth_clean_steps, METH_VARARGS, "clean_steps(n) -> complex64[n] of tessel_synth_clean_steps"},
        {"add_noise_into", synth_add_noise_into, METH_O, "add_noise_into(out): tessel_synth_add_noise over out"},
        {"reseed_noise", synth_reseed, METH_VARARGS, "reseed_noise(seed)"},
        {"set_dsss_chips", synth_set_dsss_chips, METH_VARARGS, "set_dsss_chips(chips or None) -> rc"},
        {"set_bits", synth_set_bits, METH_VARARGS, "set_bits(pattern or None, modulation) -> rc"},
        {"set_dsss", synth_set_dsss, METH_VARARGS, "set_dsss(acq, reps, data_code, sync, payload, crc) -> rc"},
        {"set_dsss_cont", synth_set_dsss_cont, METH_VARARGS, "set_dsss_cont(code, cps, data, payload) -> rc"},
        {"set_rrc", synth_set_rrc, METH_VARARGS, "set_rrc(taps) -> rc"},
        {"set_dsss_window", synth_set_dsss_window, METH_VARARGS, "set_dsss_window(code_only, frame) -> rc"},
        {"set_chirp_span", synth_set_chirp_span, METH_VARARGS, "set_chirp_span(span)"},
        {"reset", py::void_method<tessel_synth_t, tessel_synth_reset>, METH_NOARGS, "reset()"},
    },
    py::lifecycle_methods<tessel_synth_t, tessel_synth_destroy>(),
    py::state_methods<tessel_synth_t, tessel_synth_state_bytes, tessel_synth_get_state, tessel_synth_set_state>(),
});

// One read-only attribute builds a new dict at each access, so a test has to read it again after
// changing the engine.
PyGetSetDef synth_getset[] = {
    {"fields", synth_fields, nullptr, "configuration and parts (dict)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

PyMethodDef methods[] = {
    {"resampler_layout_ok", layout_ok, METH_VARARGS, "resampler_layout_ok(L, T) -> bool"},
    {"first_use_race", first_use_race, METH_VARARGS, "first_use_race(nthreads) -> bool"},
    {"sine_table", sine_table, METH_NOARGS, "sine_table() -> float32[65536], a copy"},
    {"mac", mac, METH_VARARGS, "mac(c, x, reverse=False) -> complex"},
    {"lo_step", lo_step, METH_VARARGS, "lo_step(f) -> phase step"},
    {"resampler_step", rs_step, METH_VARARGS, "resampler_step(rate) -> phase step"},
    {"kaiser_sinc_race", kaiser_sinc_race, METH_VARARGS, "kaiser_sinc_race(nthreads) -> bool"},
    {"kaiser_sinc", rs_kaiser_sinc, METH_VARARGS, "kaiser_sinc(ratio) -> Resampler over the Kaiser-sinc bank"},
    {"splitmix64_mix", splitmix, METH_VARARGS, "splitmix64_mix(z) -> the SplitMix64 finaliser of z"},
    {"int_to_bin", t_int_to_bin, METH_VARARGS,
     "int_to_bin(value, bits, cap, order) -> (returned, cap octets; 0xEE where nothing was written)"},
    {"hex_to_bin", t_hex_to_bin, METH_VARARGS,
     "hex_to_bin(text, cap, order) -> (returned, cap octets; 0xEE where nothing was written)"},
    {"polyphase_split", t_polyphase_split, METH_VARARGS,
     "polyphase_split(taps, L, T) -> float32[L*T] (-7.0 where nothing was written)"},
    {"rrc_design_taps", t_rrc_design_taps, METH_VARARGS,
     "rrc_design_taps(beta, sps, span) -> (returned count, float32 taps)"},
    {"rrc_count", t_rrc_count, METH_VARARGS, "rrc_count(sps, span) -> 2*sps*span + 1 in 64-bit"},
    {"seq_seed", t_seq_seed, METH_O, "seq_seed(seed) -> the seed of a generated sequence (0 reads as 1)"},
    {"pn_raw", t_pn_raw, METH_VARARGS,
     "pn_raw(poly, seed, length, lfsr, n) -> n chips of pn_create as given, or None when refused"},
    {nullptr, nullptr, 0, nullptr},
};

// Names just this file's own functions; the frame library's table is added to the finished module
// in the init function.
PyModuleDef module_def = py::module_def(
    "_tessel_tests",
    "Test-only access to the waveform blocks and routines without a Python surface of their own.",
    methods);

}  // namespace

// The order matters: the type objects are completed first, then the module is made with pointers
// to them, and the frame functions are added last because they need an existing module.
PyMODINIT_FUNC PyInit__tessel_tests(void)
{
    py::define_handle_type<lo_t, lo_destroy>(LO_Type, "_tessel_tests.LO", "LO(f=0.0)", lo_init,
                                         lo_methods.data(), lo_getset);
    py::define_handle_type<awgn_t, awgn_destroy>(AWGN_Type, "_tessel_tests.AWGN", "AWGN(seed=0, sigma=1.0)",
                                              awgn_init, awgn_methods.data(), awgn_getset);
    // No attribute table is given for this type, so the filter's inner state is reachable through
    // its state methods alone.
    py::define_handle_type<fir_t, fir_destroy>(FIR_Type, "_tessel_tests.FIR", "FIR(taps)", fir_init,
                                               fir_methods.data());
    py::define_handle_type<resampler_t, resampler_destroy>(RS_Type, "_tessel_tests.Resampler",
                                                           "Resampler(L, T, coeffs, rate)", rs_init,
                                                           rs_methods.data(), rs_getset);
    py::define_handle_type<tessel_synth_t, tessel_synth_destroy>(
        Synth_Type, "_tessel_tests.Synth", "Synth(type, fs, freq, snr, snr_mode, seed, sps, pn_length, pn_poly, lfsr, f_end)",
        synth_init, synth_methods.data(), synth_getset);
    // The keys are the names under which the types appear in the module; they match the last part
    // of the dotted names given above.
    PyObject* m = py::make_module(&module_def, {{"LO", &LO_Type},
                                                {"AWGN", &AWGN_Type},
                                                {"FIR", &FIR_Type},
                                                {"Resampler", &RS_Type},
                                                {"Synth", &Synth_Type}});
    // The frame library's entry points (frame_tests.cpp).
    if (m && PyModule_AddFunctions(m, tessel_frame_test_methods) < 0) Py_CLEAR(m);
    // If adding the frame functions failed, Py_CLEAR has dropped the module and set m to null, so
    // the import fails with the pending exception and no half-filled module is returned.
    return m;
}
