// Test-module access to the run-time kernel choice (zelkor._*_tests):
//   simd_supported() -> "baseline" | "avx2" | "avx512"
//   simd_limit(level) caps this module's kernels at that level ("baseline"
//   forces the plain twins); the level in force is returned.
#pragma once

#include <Python.h>

#include <cstring>

#include "simd.h"

namespace zk::py {

inline const char* simd_name(zk::simd_level l)
{
    // Any value other than the two wide levels reads as "baseline".
    return l == zk::simd_avx512 ? "avx512" : l == zk::simd_avx2 ? "avx2" : "baseline";
}

inline PyObject* simd_supported_py(PyObject*, PyObject*) { return PyUnicode_FromString(simd_name(zk::simd_supported())); }

// The argument is matched by exact, case-sensitive spelling, and the cap is changed only after a
// match, so a rejected call leaves the old level in force.
inline PyObject* simd_limit_py(PyObject*, PyObject* arg)
{
    // The UTF-8 bytes belong to the str object and are not freed here; a non-str argument gives
    // null with the exception already set.
    const char* s = PyUnicode_AsUTF8(arg);
    if (!s) return nullptr;
    zk::simd_level l;
    if (!std::strcmp(s, "baseline"))
        l = zk::simd_baseline;
    else if (!std::strcmp(s, "avx2"))
        l = zk::simd_avx2;
    else if (!std::strcmp(s, "avx512"))
        l = zk::simd_avx512;
    else {
        PyErr_Format(PyExc_ValueError, "level must be baseline, avx2 or avx512, not '%s'", s);
        return nullptr;
    }
    zk::simd_limit(l);
    // The active level is reported, not the requested one: asking for "avx512" on a processor that
    // stops at AVX2 returns "avx2".
    return PyUnicode_FromString(simd_name(zk::simd_active()));
}

}  // namespace zk::py

// Expands to two method entries without a trailing comma or a null terminator, so the table using
// it supplies both.
#define ZK_SIMD_TEST_METHODS                                                                                     \
    {"simd_supported", zk::py::simd_supported_py, METH_NOARGS,                                                   \
     "simd_supported() -> the widest kernel level this processor runs"},                                         \
    {                                                                                                            \
        "simd_limit", zk::py::simd_limit_py, METH_O,                                                             \
            "simd_limit(level) -> level in force; caps this module's kernels (baseline: the plain twins)"       \
    }
