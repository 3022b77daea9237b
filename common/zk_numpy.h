// Include this (never <numpy/arrayobject.h> directly) in every translation
// unit of a module that touches the NumPy C API.  All of them share one API
// table per module, `zk_ARRAY_API`, filled by zk::py::import_numpy(); the
// table is defined in the binding-support library, so no module TU defines
// ZK_NUMPY_IMPORT_TU itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
// Feature level 0x11 (NumPy 1.25): the import check asks for at least this.
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL zk_ARRAY_API
#ifndef ZK_NUMPY_IMPORT_TU
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
