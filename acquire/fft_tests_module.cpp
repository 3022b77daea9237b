// zelkor._fft_tests: test-only access to the FFT front end, thin enough
// that the tests compare it with numpy.fft and the benchmarks time the core
// call itself.  Arrays are used where they lie (no copies), so a test
// controls the addresses the core sees.  Not part of the public surface.
#include "zk_py.h"

#include "fft.h"

namespace {

namespace py = zk::py;

// --- Fft(n, sign) -----------------------------------------------------------

using fft_traits = py::handle_traits<fft_t, fft_destroy>;

int fft_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"n", "sign", nullptr};
    unsigned long long n;
    int sign;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Ki", py::kwnames(k), &n, &sign)) return -1;
    return fft_traits::reinit(self, "fft_create", [&] { return fft_create(n, sign); });
}

// exec(x, out) -> values written.  x must hold exactly n values of the
// element type and is used in place when it already is such an array; out
// may have any length (out_len = len(out)) and may be x itself.
template <class T, int Type, uint64_t (*Exec)(fft_t*, const T*, T*, uint64_t)>
PyObject* fft_exec(PyObject* self, PyObject* args)
{
    fft_t* f = py::handle<fft_t>(self);
    if (!f) return nullptr;
    PyObject *xo, *out;
    if (!PyArg_ParseTuple(args, "OO", &xo, &out)) return nullptr;
    py::in_array x;
    if (!x.convert(xo, Type)) return nullptr;
    if (x.count() != f->n) {
        PyErr_Format(PyExc_ValueError, "x has %llu values, need %llu",
                     static_cast<unsigned long long>(x.count()), static_cast<unsigned long long>(f->n));
        return nullptr;
    }
    if (!py::check_out(out, Type)) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    const uint64_t out_len = static_cast<uint64_t>(PyArray_SIZE(o));
    uint64_t r;
    {
        py::nogil g;
        r = Exec(f, x.data<T>(), static_cast<T*>(PyArray_DATA(o)), out_len);
    }
    return PyLong_FromUnsignedLongLong(r);
}

PyObject* fft_n(PyObject* self, void*)
{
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

PyObject* simd_length(PyObject*, PyObject* arg)
{
    const unsigned long long n = PyLong_AsUnsignedLongLong(arg);
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    return PyBool_FromLong(fft_simd_length(n));
}

PyMethodDef module_methods[] = {
    {"simd_length", simd_length, METH_O, "simd_length(n) -> True when cf32 length n runs in single precision"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_fft_tests",
                          "Test-only access to the FFT front end and the correlators.", -1, module_methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__fft_tests(void)
{
    static std::vector<PyMethodDef> fft_methods = py::method_table({
        {
            {"exec_cf32", fft_exec<cf32, NPY_COMPLEX64, fft_exec_cf32>, METH_VARARGS,
             "exec_cf32(x, out) -> values written"},
            {"exec_cf64", fft_exec<cf64, NPY_COMPLEX128, fft_exec_cf64>, METH_VARARGS,
             "exec_cf64(x, out) -> values written"},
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
    return py::make_module(&module_def, {{"Fft", &FftType}});
}
