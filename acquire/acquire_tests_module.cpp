// zelkor._acquire_tests: test-only access to the acquisition building blocks
// that have no Python surface of their own.  Not part of the public API.
#include "zk_py.h"

#include <math.h>  // signgam

#include "detstats.h"
#include "window.h"

namespace {

namespace py = zk::py;

// --- detection statistics ---------------------------------------------------

PyObject* gamma_q(PyObject*, PyObject* args)
{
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

PyObject* eta(PyObject*, PyObject* arg)
{
    const double pfa = PyFloat_AsDouble(arg);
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
    int32_t r;
    {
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
    unsigned long long n, pad = 0;
    float beta = 0.0f;
    if (!PyArg_ParseTuple(args, "IK|fK", &kind, &n, &beta, &pad)) return nullptr;
    npy_intp dims[1] = {static_cast<npy_intp>(n + pad)};
    py::ref arr(PyArray_SimpleNew(1, dims, NPY_FLOAT32));
    if (!arr) return nullptr;
    float* w = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    for (uint64_t j = 0; j < n + pad; ++j) w[j] = -7.0f;
    switch (kind) {
    case WINDOW_HANN: window_hann(w, n); break;
    case WINDOW_KAISER: window_kaiser(w, n, beta); break;
    case WINDOW_BLACKMAN_HARRIS: window_blackman_harris(w, n); break;
    default: PyErr_SetString(PyExc_ValueError, "unknown window"); return nullptr;
    }
    return arr.release();
}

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
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_acquire_tests",
                          "Test-only access to the acquisition building blocks.",
                          -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__acquire_tests(void)
{
    return py::make_module(&module_def, {});
}
