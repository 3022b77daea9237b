// zelkor._fft_tests: test-only access to the FFT front end, thin enough
// that the tests compare it with numpy.fft and the benchmarks time the core
// call itself.  Arrays are used where they lie (no copies), so a test
// controls the addresses the core sees.  Not part of the public surface.
#include "zk_py.h"

#include "corr.h"
#include "corr2d.h"
#include "fft.h"
#include "simd_py.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

namespace py = zk::py;

// Whether the converted `a` holds exactly `need` values (ValueError if not).
bool exact_count(const py::in_array& a, uint64_t need, const char* what)
{
    // Compares the total element count and nothing about the shape. On a mismatch the exception is
    // already set when false comes back, so a caller just returns nullptr. With n = 8, an x of 7
    // values gives "x has 7 values, need 8".
    if (a.count() != need) {
        // The casts matter because PyErr_Format takes variadic arguments, and uint64_t may be
        // unsigned long, which is a different type from what %llu expects.
        PyErr_Format(PyExc_ValueError, "%s has %llu values, need %llu", what,
                     static_cast<unsigned long long>(a.count()), static_cast<unsigned long long>(need));
        return false;
    }
    return true;
}

// --- Fft(n, sign) -----------------------------------------------------------

using fft_traits = py::handle_traits<fft_t, fft_destroy>;

int fft_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The names must stand in the order of the format string, and the trailing nullptr ends the
    // list.
    static const char* k[] = {"n", "sign", nullptr};
    unsigned long long n;
    int sign;
    // K converts without an overflow check, so a Python n of -1 reaches fft_create as 2^64 - 1.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Ki", py::kwnames(k), &n, &sign)) return -1;
    // Python code may call __init__ again on an existing object, so the creation is handed over as
    // a callable for reinit to run, not stored directly. The lambda captures by reference, so it
    // must run before this function returns.
    return fft_traits::reinit(self, "fft_create", [&] { return fft_create(n, sign); });
}

// exec(x, out) -> values written.  x must hold exactly n values of the
// element type and is used in place when it already is such an array; out
// may have any length (out_len = len(out)) and may be x itself.
template <class T, int Type, uint64_t (*Exec)(fft_t*, const T*, T*, uint64_t)>
PyObject* fft_exec(PyObject* self, PyObject* args)
{
    // Stays in scope until the function returns, so it also spans the stretch below where the GIL
    // is released and other Python threads can run.
    py::live_handle<fft_t> live(self);
    if (!live) return nullptr;
    PyObject *xo, *out;
    if (!PyArg_ParseTuple(args, "OO", &xo, &out)) return nullptr;
    py::in_array x;
    // Type must be the NumPy type number that matches T, because data<T>() below reads the buffer
    // as T. The method table in the init function pairs the two.
    if (!x.convert(xo, Type)) return nullptr;
    // Fetched only after the conversion, which can run arbitrary Python code such as an __array__
    // method, and tested again before f->n is read.
    fft_t* f = live.get();
    if (!f || !exact_count(x, f->n, "x")) return nullptr;
    if (!py::check_out(out, Type)) return nullptr;
    // The cast and the array macros after it do no type check of their own, so they must come
    // after check_out.
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    // PyArray_SIZE multiplies all dimensions, so this is a number of elements, not bytes.
    const uint64_t out_len = static_cast<uint64_t>(PyArray_SIZE(o));
    // Declared outside the block so that the result outlives the nogil guard. Building the Python
    // integer needs the GIL, which is held again once the guard's scope ends.
    uint64_t r;
    {
        py::nogil g;
        r = Exec(f, x.data<T>(), static_cast<T*>(PyArray_DATA(o)), out_len);
    }
    return PyLong_FromUnsignedLongLong(r);
}

// exec_cols(x, rows, out) -> None.  x: rows x cols cf32 values (row-major),
// out: n x cols; the zero-padded columns transformed (fft_exec_cf32_cols).
PyObject* fft_exec_cols(PyObject* self, PyObject* args)
{
    py::live_handle<fft_t> live(self);
    if (!live) return nullptr;
    PyObject *xo, *out;
    unsigned long long rows;
    if (!PyArg_ParseTuple(args, "OKO", &xo, &rows, &out)) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    fft_t* f = live.get();
    if (!f) return nullptr;
    if (!py::check_out(out, NPY_COMPLEX64)) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    const uint64_t total = x.count();
    // The order of the tests counts: rows == 0 is ruled out before rows is used as a divisor. The
    // column count is not passed in but derived as total / rows. With n = 8, rows = 3 and 12
    // values in x, cols is 4 and out must hold 32 values. A negative rows wraps to a huge number
    // and fails rows > n.
    if (rows == 0 || rows > f->n || total % rows != 0 ||
        static_cast<uint64_t>(PyArray_SIZE(o)) != f->n * (total / rows)) {
        PyErr_SetString(PyExc_ValueError, "exec_cols: x must be rows x cols with rows <= n, out n x cols");
        return nullptr;
    }
    // One allocation serves as two work buffers of n values, the second starting at tmp.data() +
    // n. It belongs to this call, so nothing in it carries over to the next.
    std::vector<cf32> tmp(2 * f->n);
    {
        py::nogil g;
        fft_exec_cf32_cols(f, x.data<cf32>(), rows, total / rows, static_cast<cf32*>(PyArray_DATA(o)), tmp.data(),
                           tmp.data() + f->n);
    }
    Py_RETURN_NONE;
}

PyObject* fft_n(PyObject* self, void*)
{
    // Returning nullptr from a getter tells Python that an exception is set, so this relies on
    // handle having raised one when it gives null. The other getters follow the same pattern.
    fft_t* f = py::handle<fft_t>(self);
    if (!f) return nullptr;
    return PyLong_FromUnsignedLongLong(f->n);
}

PyObject* fft_sign(PyObject* self, void*)
{
    fft_t* f = py::handle<fft_t>(self);
    if (!f) return nullptr;
    return PyLong_FromLong(f->sign);
}

PyObject* fft_single(PyObject* self, void*)
{
    fft_t* f = py::handle<fft_t>(self);
    if (!f) return nullptr;
    // True when cf32 transforms run on the single-precision plan.
    return PyBool_FromLong(fft_uses_single(f));
}

PyTypeObject FftType;

// --- shared by Corr and Corr2d ---------------------------------------------

// push(block, out) -> values written (out_cap = len(out)); block holds
// exactly the Len values of one block.
template <class E, uint64_t E::*Len, uint64_t (*Push)(E*, const cf32*, cf32*, uint64_t)>
PyObject* push_py(PyObject* self, PyObject* args)
{
    // Follows the same order as fft_exec: hold the object, convert the input, then fetch the
    // handle and check sizes, and release the GIL last.
    py::live_handle<E> live(self);
    if (!live) return nullptr;
    PyObject *bo, *out;
    if (!PyArg_ParseTuple(args, "OO", &bo, &out)) return nullptr;
    py::in_array b;
    if (!b.convert(bo, NPY_COMPLEX64)) return nullptr;
    E* c = live.get();
    // Len is a pointer to the member that holds the block size, which lets one template serve both
    // types: n for Corr, total for Corr2d.
    if (!c || !exact_count(b, c->*Len, "block")) return nullptr;
    if (!py::check_out(out, NPY_COMPLEX64)) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    uint64_t r;
    {
        py::nogil g;
        // The length of out goes along as the capacity. Its size is not checked here, so how a
        // short out is handled is up to Push.
        r = Push(c, b.data<cf32>(), static_cast<cf32*>(PyArray_DATA(o)), static_cast<uint64_t>(PyArray_SIZE(o)));
    }
    return PyLong_FromUnsignedLongLong(r);
}

template <class E, void (*Reset)(E*)>
PyObject* reset_py(PyObject* self, PyObject*)
{
    E* c = py::handle<E>(self);
    if (!c) return nullptr;
    // Runs with the GIL held, unlike a push.
    Reset(c);
    Py_RETURN_NONE;
}

// --- Corr(ref, blocks) ------------------------------------------------------

using corr_traits = py::handle_traits<corr_t, corr_destroy>;

int corr_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"ref", "blocks", nullptr};
    PyObject* ro;
    unsigned long long blocks;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OK", py::kwnames(k), &ro, &blocks)) return -1;
    py::in_array ref;
    // ref owns or holds the converted array and must outlive the reinit call, since the lambda
    // reads its data. The reference length is taken from the array and is not a separate argument.
    if (!ref.convert(ro, NPY_COMPLEX64)) return -1;
    return corr_traits::reinit(self, "corr_create",
                               [&] { return corr_create(ref.data<cf32>(), ref.count(), blocks); });
}

// push_stream(x, out) -> values written: pushes the consecutive n-blocks of
// x (len(x) a multiple of n), each with the room left in out as its out_cap,
// and packs the outputs one after another into out.
PyObject* corr_push_stream(PyObject* self, PyObject* args)
{
    py::live_handle<corr_t> live(self);
    if (!live) return nullptr;
    PyObject *xo, *out;
    if (!PyArg_ParseTuple(args, "OO", &xo, &out)) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    corr_t* c = live.get();
    if (!c) return nullptr;
    // Checked before anything is pushed, so a wrong length leaves the correlator state untouched.
    // An empty x passes, makes no push and returns 0.
    if (x.count() % c->n != 0) {
        PyErr_Format(PyExc_ValueError, "x has %llu values, not a multiple of %llu",
                     static_cast<unsigned long long>(x.count()), static_cast<unsigned long long>(c->n));
        return nullptr;
    }
    if (!py::check_out(out, NPY_COMPLEX64)) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    const uint64_t cap = static_cast<uint64_t>(PyArray_SIZE(o));
    auto* dst = static_cast<cf32*>(PyArray_DATA(o));
    uint64_t written = 0;
    {
        py::nogil g;
        const cf32* p = x.data<cf32>();
        // With n = 4 and 12 values the pushes start at x offsets 0, 4 and 8. If the first two
        // write nothing and the third writes 4, the output still begins at dst, because dst moves
        // by what was written and not by i. The subtraction cap - written stays in range as long
        // as a push returns no more than the room it was given.
        for (uint64_t i = 0; i < x.count(); i += c->n)
            written += corr_push(c, p + i, dst + written, cap - written);
    }
    return PyLong_FromUnsignedLongLong(written);
}

// set_state_rc(blob) -> the core's status, for blobs of the right length.
PyObject* corr_set_state_rc(PyObject* self, PyObject* blob)
{
    corr_t* c = py::handle<corr_t>(self);
    if (!c) return nullptr;
    // corr_set_state receives a bare pointer without a length, so the size has to be settled here.
    // The type test comes first because PyBytes_GET_SIZE does not check that it was given a bytes
    // object.
    if (!PyBytes_Check(blob) || static_cast<uint64_t>(PyBytes_GET_SIZE(blob)) != corr_state_bytes(c)) {
        PyErr_SetString(PyExc_ValueError, "need bytes of length state_bytes()");
        return nullptr;
    }
    return PyLong_FromLong(corr_set_state(c, PyBytes_AS_STRING(blob)));
}

PyObject* corr_count(PyObject* self, void*)
{
    corr_t* c = py::handle<corr_t>(self);
    if (!c) return nullptr;
    return PyLong_FromUnsignedLongLong(c->count);
}

PyObject* corr_n(PyObject* self, void*)
{
    corr_t* c = py::handle<corr_t>(self);
    if (!c) return nullptr;
    return PyLong_FromUnsignedLongLong(c->n);
}

PyTypeObject CorrType;

// --- Corr2d(ref, rows, cols, blocks) ----------------------------------------

using corr2d_traits = py::handle_traits<corr2d_t, corr2d_destroy>;

int corr2d_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"ref", "rows", "cols", "blocks", nullptr};
    PyObject* ro;
    unsigned long long rows, cols, blocks;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OKKK", py::kwnames(k), &ro, &rows, &cols, &blocks))
        return -1;
    py::in_array ref;
    if (!ref.convert(ro, NPY_COMPLEX64)) return -1;
    // The reference must hold at least its first row; the core reads no more.
    if (ref.count() < cols) {
        PyErr_SetString(PyExc_ValueError, "ref shorter than one row");
        return -1;
    }
    return corr2d_traits::reinit(self, "corr2d_create",
                                 [&] { return corr2d_create(ref.data<cf32>(), rows, cols, blocks); });
}

PyTypeObject Corr2dType;

PyObject* simd_length(PyObject*, PyObject* arg)
{
    const unsigned long long n = PyLong_AsUnsignedLongLong(arg);
    // The all-ones value is both the error marker and a valid input, 2^64 - 1, so PyErr_Occurred
    // decides which of the two it is.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    return PyBool_FromLong(fft_simd_length(n));
}

// planner_stress(lengths, threads, rounds) -> failures: every thread
// creates, runs and destroys an object of each length, rounds times, all at
// once, and compares each result bit for bit with one made beforehand on
// this thread.  A failed creation or a differing result counts once.
PyObject* planner_stress(PyObject*, PyObject* args)
{
    PyObject* lo;
    int threads, rounds;
    if (!PyArg_ParseTuple(args, "Oii", &lo, &threads, &rounds)) return nullptr;
    py::in_array lens;
    if (!lens.convert(lo, NPY_UINT64)) return nullptr;
    const uint64_t* ns = lens.data<uint64_t>();
    const uint64_t count = lens.count();
    // Filled on this thread before the workers start and only read by them, so they can share both
    // without a lock.
    std::vector<std::vector<cf32>> inputs(count), wants(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t n = ns[i];
        inputs[i].resize(n);
        wants[i].resize(n);
        // The values repeat from run to run and are small integers that a float holds exactly:
        // real parts lie in -50..50, imaginary parts in 0..12. For j = 1, 7919 % 101 is 41, which
        // gives (-9, 1).
        for (uint64_t j = 0; j < n; ++j)
            inputs[i][j] = cf32(static_cast<float>((j * 7919) % 101) - 50.0f, static_cast<float>(j % 13));
        fft_t* f = fft_create(n, -1);
        // Without a reference result there is nothing to compare with, so -1 is returned before
        // any thread starts. It is not a count of failures.
        if (!f) return PyLong_FromLong(-1);
        fft_exec_cf32(f, inputs[i].data(), wants[i].data(), n);
        fft_destroy(f);
    }
    // The one object that several workers write, hence atomic.
    std::atomic<long> failures{0};
    {
        // The workers make no Python calls, so none of them needs the GIL, and other Python
        // threads can run meanwhile.
        py::nogil g;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                // Each pass adds at most one failure, because a failed creation skips the
                // comparison. With 4 threads, 5 rounds and 3 lengths there are 60 passes, so the
                // result lies between 0 and 60.
                for (int r = 0; r < rounds; ++r)
                    for (uint64_t i = 0; i < count; ++i) {
                        const uint64_t n = ns[i];
                        std::vector<cf32> out(n);
                        fft_t* f = fft_create(n, -1);
                        if (!f) {
                            ++failures;
                            continue;
                        }
                        fft_exec_cf32(f, inputs[i].data(), out.data(), n);
                        // A byte comparison is stricter than ==: 0.0 and -0.0 count as different,
                        // and there is no rounding tolerance.
                        if (std::memcmp(out.data(), wants[i].data(), n * sizeof(cf32)) != 0) ++failures;
                        fft_destroy(f);
                    }
            });
        // The workers hold references to locals of this function, so all of them must be joined
        // before it returns. After the joins the counter is final.
        for (auto& th : pool) th.join();
    }
    return PyLong_FromLong(failures.load());
}

// METH_O hands the single argument over directly, while METH_VARARGS passes a tuple to parse. The
// all-null entry ends the table.
PyMethodDef module_methods[] = {
    {"planner_stress", planner_stress, METH_VARARGS,
     "planner_stress(lengths, threads, rounds) -> failures (create/run/destroy on many threads at once)"},
    {"simd_length", simd_length, METH_O, "simd_length(n) -> True when cf32 length n runs in single precision"},
    ZK_SIMD_TEST_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// Python keeps a pointer to the definition after import, so it has static storage.
PyModuleDef module_def =
    py::module_def("_fft_tests", "Test-only access to the FFT front end and the correlators.", module_methods);

}  // namespace

// The import system looks for PyInit_ followed by the last part of the module name. That part
// starts with an underscore itself, hence the two in a row.
PyMODINIT_FUNC PyInit__fft_tests(void)
{
    // Method objects keep pointers into this table, so it is static and must not be resized once
    // data() has been handed out.
    static std::vector<PyMethodDef> fft_methods = py::method_table({
        {
            {"exec_cf32", fft_exec<cf32, NPY_COMPLEX64, fft_exec_cf32>, METH_VARARGS,
             "exec_cf32(x, out) -> values written"},
            {"exec_cf64", fft_exec<cf64, NPY_COMPLEX128, fft_exec_cf64>, METH_VARARGS,
             "exec_cf64(x, out) -> values written"},
            {"exec_cols", fft_exec_cols, METH_VARARGS,
             "exec_cols(x, rows, out): the zero-padded columns of rows x cols x, transformed"},
        },
        py::lifecycle_methods<fft_t, fft_destroy>(),
    });
    static PyGetSetDef fft_getset[] = {
        {"n", fft_n, nullptr, "transform length", nullptr},
        {"sign", fft_sign, nullptr, "direction: < 0 forward", nullptr},
        {"single", fft_single, nullptr, "cf32 runs on the single-precision plan", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    py::define_handle_type<fft_t, fft_destroy>(FftType, "zelkor._fft_tests.Fft", "Fft(n, sign)", fft_init,
                                               fft_methods.data(), fft_getset);

    // set_state_rc reports the core's status as a plain integer. It is listed next to the methods
    // that state_methods builds from the same core functions.
    static std::vector<PyMethodDef> corr_methods = py::method_table({
        {
            {"push", push_py<corr_t, &corr_t::n, corr_push>, METH_VARARGS, "push(block, out) -> values written"},
            {"push_stream", corr_push_stream, METH_VARARGS, "push_stream(x, out) -> values written"},
            {"reset", reset_py<corr_t, corr_reset>, METH_NOARGS, "reset()"},
            {"set_state_rc", corr_set_state_rc, METH_O, "set_state_rc(blob) -> core status"},
        },
        py::state_methods<corr_t, corr_state_bytes, corr_get_state, corr_set_state>(),
        py::lifecycle_methods<corr_t, corr_destroy>(),
    });
    static PyGetSetDef corr_getset[] = {
        {"n", corr_n, nullptr, "correlation length", nullptr},
        {"count", corr_count, nullptr, "blocks accumulated since the last output", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    py::define_handle_type<corr_t, corr_destroy>(CorrType, "zelkor._fft_tests.Corr", "Corr(ref, blocks)", corr_init,
                                                 corr_methods.data(), corr_getset);

    // Corr2d gets no state methods and no getset table, so unlike Corr it offers no n or count.
    static std::vector<PyMethodDef> corr2d_methods = py::method_table({
        {
            {"push", push_py<corr2d_t, &corr2d_t::total, corr2d_push>, METH_VARARGS, "push(block, out) -> values written"},
            {"reset", reset_py<corr2d_t, corr2d_reset>, METH_NOARGS, "reset()"},
        },
        py::lifecycle_methods<corr2d_t, corr2d_destroy>(),
    });
    py::define_handle_type<corr2d_t, corr2d_destroy>(Corr2dType, "zelkor._fft_tests.Corr2d",
                                                     "Corr2d(ref, rows, cols, blocks)", corr2d_init,
                                                     corr2d_methods.data());
    // Comes last because the three type objects are filled in by the define_handle_type calls
    // above.
    return py::make_module(&module_def, {{"Fft", &FftType}, {"Corr", &CorrType}, {"Corr2d", &Corr2dType}});
}
