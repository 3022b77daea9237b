// zelkor._waveform_tests: test-only access to the waveform routines that
// have no Python surface of their own (bit expansions, the polyphase split,
// the raw tap design, the sequence seed rule).  Not part of the public
// surface.
#include "zk_py.h"

#include <vector>

#include "clib_common.h"
#include "pn.h"
#include "shaping.h"

namespace {

namespace py = zk::py;

// int_to_bin(value, bits, cap, order) -> (returned, bytes of the cap
// octets, 0xEE where nothing was written).
PyObject* t_int_to_bin(PyObject*, PyObject* args)
{
    unsigned long long value, cap;
    unsigned int bits, order;
    if (!PyArg_ParseTuple(args, "KIKI", &value, &bits, &cap, &order)) return nullptr;
    if (cap > 4096) {
        PyErr_SetString(PyExc_ValueError, "cap too large for the test buffer");
        return nullptr;
    }
    std::vector<uint8_t> out(cap, 0xEE);
    const uint32_t r = int_to_bin(value, bits, out.data(), cap, order);
    // y# copies cap bytes into a new Python object, so the vector can be freed on return. The
    // whole buffer goes back, not just the part r reports, which lets a test see the untouched
    // tail.
    return Py_BuildValue("(Iy#)", r, reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(cap));
}

// hex_to_bin(text, cap, order) -> (returned, bytes of the cap octets).
PyObject* t_hex_to_bin(PyObject*, PyObject* args)
{
    const char* text;
    unsigned long long cap;
    unsigned int order;
    // The y code takes a bytes-like object and raises ValueError on an embedded null byte, so text
    // reaches hex_to_bin as an ordinary C string.
    if (!PyArg_ParseTuple(args, "yKI", &text, &cap, &order)) return nullptr;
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
    // The converted array has to outlive the polyphase_split call, which reads straight from its
    // storage.
    if (!taps.convert(o, NPY_FLOAT32)) return nullptr;
    uint64_t total;
    // The product is checked for 64-bit overflow before it is compared, since a wrapped value
    // could slip under the limit. For example, 4096 * 4096 is exactly 2^24 and passes, while 4096
    // * 4097 is refused.
    if (!zk_checked_mul(L, T, &total) || total > (uint64_t{1} << 24)) {
        PyErr_SetString(PyExc_ValueError, "L * T too large for the test");
        return nullptr;
    }
    npy_intp dims[1] = {static_cast<npy_intp>(total)};
    PyObject* r = PyArray_SimpleNew(1, dims, NPY_FLOAT32);
    if (!r) return nullptr;
    auto* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(r)));
    for (uint64_t i = 0; i < total; ++i) data[i] = -7.0f;  // shows any entry left unwritten
    polyphase_split(taps.data<float>(), taps.count(), L, T, data);
    return r;
}

// rrc_design_taps(beta, sps, span) -> (returned count, float32 taps).
PyObject* t_rrc_design_taps(PyObject*, PyObject* args)
{
    double beta;
    int sps, span;
    if (!PyArg_ParseTuple(args, "dii", &beta, &sps, &span)) return nullptr;
    // The count sizes the array that rrc_design_taps fills, so it must be computed first. It is
    // 64-bit: sps = span = 65536 gives 2^33 + 1, which the range check rejects rather than seeing
    // a truncated number.
    const int64_t count = tessel_rrc_count(sps, span);
    if (count < 0 || count > (1 << 24)) {
        PyErr_SetString(PyExc_ValueError, "tap count out of the test's range");
        return nullptr;
    }
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    py::ref r(PyArray_SimpleNew(1, dims, NPY_FLOAT32));
    if (!r) return nullptr;
    const uint64_t n =
        rrc_design_taps(beta, sps, span, static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(r.get()))));
    // The O code takes its own reference to the array, and r drops the original one on return,
    // leaving the tuple as the owner. n is reported separately from the array length so a test can
    // compare the two.
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(n), r.get());
}

// Allocates nothing and sets no upper limit, so counts that t_rrc_design_taps would refuse can
// still be examined here.
PyObject* t_rrc_count(PyObject*, PyObject* args)
{
    int sps, span;
    if (!PyArg_ParseTuple(args, "ii", &sps, &span)) return nullptr;
    return PyLong_FromLongLong(tessel_rrc_count(sps, span));
}

PyObject* t_seq_seed(PyObject*, PyObject* arg)
{
    const unsigned long long s = PyLong_AsUnsignedLongLong(arg);
    // 2^64 - 1 is both a valid seed and the error return of the conversion, so only a pending
    // exception tells them apart. Unlike the K code, this conversion raises on negative or
    // oversized ints.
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
    // A refusal becomes None rather than an exception, so tests can tell it from a bad argument or
    // a failed allocation.
    if (!p) Py_RETURN_NONE;
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyObject* r = PyArray_SimpleNew(1, dims, NPY_UINT8);
    // If the array allocation fails, generation is skipped but the generator is still destroyed,
    // and the null return passes on the exception already set.
    if (r) pn_generate(p, n, static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(r))), n);
    pn_destroy(p);
    return r;
}

// The all-null last entry ends the table. seq_seed is METH_O, so it receives its argument
// directly; the METH_VARARGS functions receive a tuple to parse.
PyMethodDef functions[] = {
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

// The -1 says the module keeps no per-module state and does not support sub-interpreters. The
// definition and its function table need static storage because Python keeps pointers to them.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_waveform_tests",
    "Test-only access to the waveform routines without a Python surface of their own.",
    -1,
    functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The import system looks this function up by name, so the part after PyInit_ must match the
// module's file name.
PyMODINIT_FUNC PyInit__waveform_tests(void) { return py::make_module(&module_def, {}); }
