// Python module `zelkor.interrupt.interrupt`: a stand-in for the package's
// interrupt module, offering exactly the process-wide interrupt guard the
// composer binds at import (common/zk_interrupt.h) and the few calls a
// program or a test needs to drive it: request and clear an interrupt, read
// the flag, set the sleep slice.  It installs no signal handler: whoever
// wants Ctrl-C to stop a paced stream calls request() from its own handler.
//
// The record is a static of this module, alive as long as the process; the
// capsule that hands it out owns nothing.  Every write is an atomic 32-bit
// store, so readers on other threads (a pacer sleeping without the
// interpreter lock) see each change whole.
#include "zk_py.h"

#include <atomic>

#include "zk_interrupt.h"

namespace {

namespace py = zk::py;

alignas(8) zk_interrupt_guard record = ZK_INTERRUPT_GUARD_DEFAULT;

PyObject* f_request(PyObject*, PyObject*)
{
    std::atomic_ref<int32_t>(record.interrupt).store(1, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyObject* f_clear(PyObject*, PyObject*)
{
    std::atomic_ref<int32_t>(record.interrupt).store(0, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyObject* f_requested(PyObject*, PyObject*)
{
    return PyBool_FromLong(std::atomic_ref<int32_t>(record.interrupt).load(std::memory_order_relaxed) != 0);
}

PyObject* f_set_slice_ms(PyObject*, PyObject* arg)
{
    py::ref i(PyNumber_Index(arg));
    if (!i) return nullptr;
    const unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    if (v > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "slice_ms must be at most 2**32 - 1");
        return nullptr;
    }
    std::atomic_ref<uint32_t>(record.slice_ms).store(static_cast<uint32_t>(v), std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"request", f_request, METH_NOARGS,
     PyDoc_STR("request()\n--\n\nRequest an interrupt: set the guard's flag.\n\n"
               "A realtime stream that is waiting for its next block returns within one\n"
               "slice, and every later wait returns at once, until clear(). A composer\n"
               "render (execute, compose, a stream's step) raises KeyboardInterrupt at\n"
               "its start or between its blocks meanwhile.\n\n"
               "Returns\n-------\nNone\n\n"
               "Examples\n--------\n>>> request()\n>>> requested()\nTrue\n>>> clear()\n")},
    {"clear", f_clear, METH_NOARGS,
     PyDoc_STR("clear()\n--\n\nClear the guard's interrupt flag.\n\n"
               "Returns\n-------\nNone\n\n"
               "Examples\n--------\n>>> clear()\n>>> requested()\nFalse\n")},
    {"requested", f_requested, METH_NOARGS,
     PyDoc_STR("requested()\n--\n\nWhether an interrupt is requested.\n\n"
               "Returns\n-------\nbool\n    True between request() and clear().\n\n"
               "Examples\n--------\n>>> requested()\nFalse\n")},
    {"set_slice_ms", f_set_slice_ms, METH_O,
     PyDoc_STR("set_slice_ms(ms, /)\n--\n\nSet the longest single sleep of a paced stream.\n\n"
               "A paced wait is cut into sleeps of at most this length and checks the\n"
               "interrupt flag after each, so it is also the longest delay between\n"
               "request() and the end of the wait. The process starts with 100.\n\n"
               "Parameters\n----------\nms : int\n    Milliseconds, 0 to 2**32 - 1.\n\n"
               "Returns\n-------\nNone\n\n"
               "Raises\n------\nTypeError\n    ms is not an integer.\n"
               "OverflowError\n    ms is negative or above 2**32 - 1.\n\n"
               "Examples\n--------\n>>> set_slice_ms(20)\n>>> set_slice_ms(100)\n")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = py::module_def(
    "interrupt",
    PyDoc_STR("The process-wide interrupt guard: a stand-in for the package's interrupt\n"
              "module, offering the record that paced composer streams read (through the\n"
              "capsule attribute _qv_pg_zk_interrupt_guard) and calls to drive it."),
    functions);

}  // namespace

PyMODINIT_FUNC PyInit_interrupt(void)
{
    py::ref m(PyModule_Create(&module_def));
    if (!m) return nullptr;
    // The capsule owns nothing: the record outlives every reader.
    py::ref capsule(PyCapsule_New(&record, ZK_INTERRUPT_CAPSULE_NAME, nullptr));
    if (!capsule || PyModule_AddObjectRef(m.get(), ZK_INTERRUPT_ATTR, capsule.get()) < 0) return nullptr;
    return m.release();
}
