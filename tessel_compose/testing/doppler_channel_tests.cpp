// The Doppler channel's test handle for zelkor._tessel_compose_tests:
// DopplerChannel(fs, carrier_hz, doppler, doppler_rate) over
// doppler_channel_t, with process(x, out), the rests (pause, skip, resume),
// the bound, the block rule, the inputs a wanted output count may take, and
// a read-back of its fields.
// Not part of the public surface.
#include "doppler_channel_tests.h"

#include <type_traits>
#include <vector>

#include "doppler_channel.h"
#include "zk_py.h"

namespace {

namespace py = zk::py;

// Wraps a native channel handle in a Python type, so a test can drive it step by step and read its
// state back. The constructor builds the handle through DT::reinit, and the methods fetch it again
// on every call, ending early when none can be had. Calls that take arguments convert them before
// using the raw pointer. The type object below stays blank until doppler_channel_test_type fills
// it from the method and getset tables.
PyTypeObject DC_Type;
using DT = py::handle_traits<doppler_channel_t, doppler_channel_destroy>;

// Parsing finishes before reinit is reached, so bad arguments return -1 and leave whatever handle
// self already had untouched.
int dc_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"fs", "carrier_hz", "doppler", "doppler_rate", nullptr};
    // PyArg_ParseTupleAndKeywords leaves the variable of an absent optional argument as it was, so
    // these zeros are the real defaults. fs has none because the format makes it required.
    double fs, carrier = 0.0, doppler = 0.0, rate = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d|ddd:DopplerChannel", py::kwnames(k), &fs, &carrier, &doppler,
                                     &rate))
        return -1;
    // The parameters are captured by reference, which holds because the lambda is handed over
    // while this frame is still live.
    return DT::reinit(self, "doppler_channel_create",
                      [&] { return doppler_channel_create(fs, carrier, doppler, rate); });
}

// process(x, out) -> outputs written into out (its size is the capacity).
PyObject* dc_process(PyObject* self, PyObject* args)
{
    py::live_handle<doppler_channel_t> live(self);
    if (!live) return nullptr;
    PyObject *xo, *out;
    if (!PyArg_ParseTuple(args, "OO", &xo, &out)) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    if (!py::check_out(out, NPY_COMPLEX64)) return nullptr;
    // Taken after both array arguments are dealt with, since converting x may run Python code that
    // changes the handle. The check made on entry does not cover that.
    doppler_channel_t* h = live.get();
    if (!h) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    // Declared outside the block so that the busy section has ended before the Python integer is
    // made.
    uint64_t w;
    {
        py::busy_section<doppler_channel_t> busy(self);
        // The capacity is counted in elements of the array, not bytes: an out of shape (2, 8)
        // offers 16 outputs.
        w = doppler_channel_process(h, x.data<cf32>(), x.count(), static_cast<cf32*>(PyArray_DATA(o)),
                                    static_cast<uint64_t>(PyArray_SIZE(o)));
    }
    return PyLong_FromUnsignedLongLong(w);
}

// F(channel, count) for a count argument, the channel taken after the
// conversion (which may run Python code); an int result is returned, a
// void one gives None.
template <auto F>
PyObject* dc_count_call(PyObject* self, PyObject* arg)
{
    py::live_handle<doppler_channel_t> live(self);
    if (!live) return nullptr;
    const unsigned long long n = PyLong_AsUnsignedLongLong(arg);
    // The error state is asked directly because the failure value, 2**64-1, is also a legal count.
    // A negative number ends here with OverflowError.
    if (PyErr_Occurred()) return nullptr;
    doppler_channel_t* h = live.get();
    if (!h) return nullptr;
    // The branch must be chosen at compile time: passing the result of a void function to the
    // integer conversion would not compile.
    if constexpr (std::is_void_v<decltype(F(h, n))>) {
        F(h, n);
        Py_RETURN_NONE;
    } else {
        return PyLong_FromUnsignedLongLong(F(h, n));
    }
}

PyObject* dc_resume(PyObject* self, PyObject*)
{
    doppler_channel_t* h = py::handle<doppler_channel_t>(self);
    if (!h) return nullptr;
    doppler_channel_resume(h);
    Py_RETURN_NONE;
}

PyObject* dc_max_out(PyObject* self, PyObject*)
{
    doppler_channel_t* h = py::handle<doppler_channel_t>(self);
    return h ? PyLong_FromUnsignedLongLong(doppler_channel_max_out(h)) : nullptr;
}

PyObject* dc_capacity(PyObject* self, PyObject*)
{
    doppler_channel_t* h = py::handle<doppler_channel_t>(self);
    return h ? PyLong_FromUnsignedLongLong(doppler_channel_capacity(h)) : nullptr;
}

PyObject* dc_fields(PyObject* self, void*)
{
    doppler_channel_t* h = py::handle<doppler_channel_t>(self);
    if (!h) return nullptr;
    const resampler_t* r = h->resampler;
    // The casts make each vararg as wide as its format code expects, K for unsigned long long and
    // k for unsigned long. A mismatch would make Py_BuildValue misread the values after it.
    return Py_BuildValue("{s:d,s:d,s:d,s:d,s:K,s:K,s:K,s:d,s:k,s:k,s:k,s:O,s:d,s:K}", "fs", h->fs, "carrier_hz",
                         h->carrier_hz, "doppler", h->doppler, "doppler_rate", h->doppler_rate, "consumed",
                         (unsigned long long)h->consumed, "produced", (unsigned long long)h->produced, "block",
                         (unsigned long long)h->block, "rate", r->rate, "var_phase", (unsigned long)r->var_phase,
                         "var_advance", (unsigned long)r->var_advance, "var_pending",
                         (unsigned long)r->var_pending, "running", h->running ? Py_True : Py_False, "rest_at",
                         h->rest_at, "idle", (unsigned long long)h->idle);
}

// Must outlive the type and keep its size: the method descriptors Python builds point at these
// entries, so a reallocation would leave them dangling.
std::vector<PyMethodDef> dc_methods = py::method_table({
    {
        {"process", dc_process, METH_VARARGS, "process(x, out) -> outputs written into out"},
        {"pause", dc_count_call<doppler_channel_pause>, METH_O, "pause(dropped): stop, the last dropped outputs unplayed"},
        {"skip", dc_count_call<doppler_channel_skip>, METH_O, "skip(n): n silent outputs go by"},
        {"resume", dc_resume, METH_NOARGS, "resume(): start again where the clocks stand"},
        {"max_out", dc_max_out, METH_NOARGS, "max_out() -> bound on the outputs of the next 65536 inputs"},
        {"capacity", dc_capacity, METH_NOARGS, "capacity() -> min(max_out(), 2**20)"},
        {"block_inputs", dc_count_call<doppler_channel_block_inputs>, METH_O,
         "block_inputs(capacity) -> inputs of the next block"},
        {"inputs_for", dc_count_call<doppler_channel_inputs_for>, METH_O,
         "inputs_for(wanted) -> inputs that may be fed for wanted outputs"},
    },
    py::lifecycle_methods<doppler_channel_t, doppler_channel_destroy>(),
});

PyGetSetDef dc_getset[] = {
    {"fields", dc_fields, nullptr,
     "dict of fs, carrier_hz, doppler, doppler_rate, consumed, produced, block, the resampler's rate and var_ "
     "fields, and running, rest_at, idle",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* doppler_channel_test_type()
{
    // The static initialiser runs once, so later calls return the same type object without
    // redefining one that may already be in use.
    static const bool defined = [] {
        py::define_handle_type<doppler_channel_t, doppler_channel_destroy>(
            DC_Type, "_tessel_compose_tests.DopplerChannel",
            "DopplerChannel(fs, carrier_hz=0.0, doppler=0.0, doppler_rate=0.0)", dc_init, dc_methods.data(),
            dc_getset);
        return true;
    }();
    (void)defined;
    return &DC_Type;
}
