// Python module `accumulator`: AccF32, AccCf64 and AccTrace over the
// accumulator cores.
#include "zk_py.h"

#include <algorithm>

#include "acc_cf64.h"
#include "acc_f32.h"
#include "acc_trace.h"

namespace {

namespace py = zk::py;

// --- conversions with PyArg semantics ("f" and "D") ------------------------

bool as_f32(PyObject* o, float* out)
{
    // Accepts what PyFloat_AsDouble accepts, including objects with __float__, so this call can
    // run Python code. Callers must not use a handle fetched before it.
    const double d = PyFloat_AsDouble(o);
    // -1.0 is both the error return and a legal value, so the pending exception decides:
    // step(-1.0) passes, while a string fails here with the exception left set for the caller.
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = static_cast<float>(d);
    // On success only; after a false return *out has not been written, and callers must return at
    // once.
    return true;
}

// Complex counterpart of as_f32. Plain real numbers are accepted too and get an imaginary part of
// 0; a __complex__ method may run Python code.
bool as_complex(PyObject* o, Py_complex* out)
{
    const Py_complex c = PyComplex_AsCComplex(o);
    // The failure value has real part -1.0, so testing that part is enough to decide whether to
    // look for an exception. A genuine -1+2j has none pending and goes through.
    if (c.real == -1.0 && PyErr_Occurred()) return false;
    *out = c;
    return true;
}

// --- block operations shared by AccF32 and AccCf64 -------------------------

// core(h, x, n) over all elements of x converted to element type Type.
template <class E, int Type, class Elem, void (*Core)(E*, const Elem*, uint64_t)>
PyObject* block_op(PyObject* self, PyObject* x)
{
    // First of two handle checks: an object without an engine fails here, before any work is spent
    // on converting the argument.
    py::live_handle<E> live(self);
    if (!live) return nullptr;
    py::in_array a;
    // Conversion may call back into Python, for instance through __array__, and that code may
    // destroy or re-initialise self. The engine pointer is therefore taken only afterwards.
    if (!a.convert(x, Type)) return nullptr;
    E* h = live.get();
    if (!h) return nullptr;
    // The count is in array elements while Elem is the scalar the core reads. For complex128, Elem
    // is double and n elements are 2n doubles, which the core indexes as x[2i] and x[2i + 1]. The
    // array holder must stay in scope until the core returns, because the core gets a bare
    // pointer.
    Core(h, a.data<Elem>(), a.count());
    Py_RETURN_NONE;
}

// The same with the array passed as keyword `x`.
template <class E, int Type, class Elem, void (*Core)(E*, const Elem*, uint64_t)>
PyObject* block_op_kw(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Tested here as well as in block_op so that a dead object is reported ahead of a bad argument
    // list. The pointer is dropped on purpose; block_op fetches its own after the conversion.
    if (!py::handle<E>(self)) return nullptr;
    static const char* k[] = {"x", nullptr};
    // A borrowed reference, kept alive by args or kwds for the length of the call, so there is
    // nothing to release.
    PyObject* x;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", py::kwnames(k), &x)) return nullptr;
    return block_op<E, Type, Elem, Core>(self, x);
}

// core(h, x, len(x), w, len(w)) with signal x and float32 weights h.
template <class E, int Type, class Elem, void (*Core)(E*, const Elem*, uint64_t, const float*, uint64_t)>
PyObject* madd_op(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Follows the same sequence as block_op: check, parse, convert, fetch the engine again, run.
    // Here two conversions lie between the two checks.
    py::live_handle<E> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"x", "h", nullptr};
    PyObject *xo, *ho;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO", py::kwnames(k), &xo, &ho)) return nullptr;
    py::in_array x, w;
    // The signal takes the accumulator's own type, but weights are float32 for both engines,
    // matching the const float* of the core signature. If x fails to convert, h is not touched, so
    // the first error is the one raised.
    if (!x.convert(xo, Type) || !w.convert(ho, NPY_FLOAT32)) return nullptr;
    E* h = live.get();
    if (!h) return nullptr;
    // Both lengths go to the core, which stops at the shorter one. Unequal lengths are therefore
    // no error, and x of 5 values with h of 3 adds three products.
    Core(h, x.data<Elem>(), x.count(), w.data<float>(), w.count());
    Py_RETURN_NONE;
}

// ===========================================================================
// AccF32
// ===========================================================================

PyTypeObject AccF32_Type;
using F32 = py::handle_traits<acc_f32_t, acc_f32_destroy>;

// The default stays in place when no argument is given, because the parser leaves the variable of
// an absent optional argument unwritten.
int f32_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"acc", nullptr};
    float acc = 0.0f;
    // Parsing comes before reinit, so a bad argument returns -1 without reaching the engine the
    // object may already hold from an earlier __init__.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|f:AccF32", py::kwnames(k), &acc)) return -1;
    // The creation call is passed as a lambda, leaving reinit to decide when it runs. The string
    // names the core function in the documented MemoryError, so keep it in step with the class
    // docstring.
    return F32::reinit(self, "acc_f32_create", [&] { return acc_f32_create(acc); });
}

// step and set_acc: one value converted, then handed to the engine (the
// handle fetched again after the conversion, which may run Python code).
template <void (*Put)(acc_f32_t*, float)>
PyObject* f32_put(PyObject* self, PyObject* x)
{
    // Put is a template argument, so each core function gives a separate plain function that fits
    // a METH_O table entry.
    py::live_handle<acc_f32_t> live(self);
    if (!live) return nullptr;
    float v;
    if (!as_f32(x, &v)) return nullptr;
    acc_f32_t* h = live.get();
    if (!h) return nullptr;
    Put(h, v);
    Py_RETURN_NONE;
}

// get and dump: the sum as a float.
template <auto Read>
PyObject* f32_read(PyObject* self, PyObject*)
{
    // The handle is fetched just once because no Python code runs between here and the read. The
    // auto parameter lets one template take both the const getter and dump, which modifies the
    // record. Widening float32 to a Python float is exact.
    acc_f32_t* h = py::handle<acc_f32_t>(self);
    if (!h) return nullptr;
    return PyFloat_FromDouble(Read(h));
}

// Gives the fixed size the per-object signature that state_methods is instantiated with; the
// record is ignored because the blob is 20 bytes whatever the sum.
uint64_t f32_state_bytes(acc_f32_t*) { return acc_f32_state_bytes(); }

// CPython takes the text before the "--" line as the signature shown by help() and inspect, so the
// class name, that line and the blank line after it must keep this exact form.
const char f32_doc[] =
    "AccF32(acc=0.0)\n"
    "--\n\n"
    "Single-precision running sum.\n\n"
    "Block operations add in a fixed eight-lane order, so a result is\n"
    "reproducible bit for bit (it generally differs from ``numpy.sum``).\n\n"
    "Parameters\n----------\n"
    "acc : float, optional\n    Initial value, rounded to float32.\n\n"
    "Raises\n------\n"
    "MemoryError\n    \"acc_f32_create returned NULL\" when the engine cannot be allocated.\n\n"
    "Examples\n--------\n"
    ">>> a = AccF32()\n>>> a.steps([1.0, 2.0, 3.0])\n>>> a.get()\n6.0\n";

// The type's method descriptors point into this array instead of copying it, so the vector must
// live as long as the type and must not be resized once the type is defined. Lane order shows in
// results: from a sum of 16777216, eight step(1) calls change nothing, since each 1 is rounded
// away, whereas steps() on eight ones gives 16777222, because seven lanes gather their ones apart
// from the large sum.
std::vector<PyMethodDef> f32_methods = py::method_table({
    {
        {"reset", py::void_method<acc_f32_t, acc_f32_reset>, METH_NOARGS,
         PyDoc_STR("reset()\n--\n\nSet the sum to 0, whatever the initial value was.")},
        {"step", f32_put<acc_f32_step>, METH_O,
         PyDoc_STR("step(x, /)\n--\n\nAdd one value.\n\nParameters\n----------\nx : float\n"
                   "    Rounded to float32, then added.")},
        {"steps", block_op<acc_f32_t, NPY_FLOAT32, float, acc_f32_steps>, METH_O,
         PyDoc_STR("steps(x, /)\n--\n\nAdd every element of an array.\n\n"
                   "Parameters\n----------\nx : array_like of float32\n"
                   "    Converted with NumPy's safe casting and flattened.\n\n"
                   "Notes\n-----\nFrom 8 values on, eight lanes take the values i mod 8 (lane 0\n"
                   "starting at the sum), combined as (S0 + S2) + (S1 + S3) with\n"
                   "Sk = Lk + Lk+4; the remaining tail is added in order.")},
        {"get_acc", f32_read<acc_f32_get_acc>, METH_NOARGS, PyDoc_STR("get_acc()\n--\n\nReturn the sum as a float.")},
        {"get", f32_read<acc_f32_get_acc>, METH_NOARGS, PyDoc_STR("get()\n--\n\nReturn the sum as a float (as get_acc()).")},
        {"set_acc", f32_put<acc_f32_set_acc>, METH_O,
         PyDoc_STR("set_acc(x, /)\n--\n\nOverwrite the sum with x rounded to float32.")},
        {"dump", f32_read<acc_f32_dump>, METH_NOARGS, PyDoc_STR("dump()\n--\n\nReturn the sum, then set it to 0.")},
        {"madd", py::kw_method(madd_op<acc_f32_t, NPY_FLOAT32, float, acc_f32_madd>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("madd(x, h)\n--\n\nAdd the dot product of x and h.\n\n"
                   "Parameters\n----------\nx : array_like of float32\n    Signal.\n"
                   "h : array_like of float32\n    Weights.\n\n"
                   "Notes\n-----\nOnly the first min(len(x), len(h)) products are added; each\n"
                   "product is rounded to float32. From 12 products on they are summed in\n"
                   "the eight-lane order of steps().")},
        {"add2d", py::kw_method(block_op_kw<acc_f32_t, NPY_FLOAT32, float, acc_f32_add2d>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("add2d(x)\n--\n\nAdd every element of an array of any shape, in C order, with the\n"
                   "lane order of steps().\n\nParameters\n----------\nx : array_like of float32")},
        {"madd2d", py::kw_method(madd_op<acc_f32_t, NPY_FLOAT32, float, acc_f32_madd>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("madd2d(x, h)\n--\n\nThe same operation as madd(); the shapes play no part.")},
    },
    py::lifecycle_methods<acc_f32_t, acc_f32_destroy>(),
    py::state_methods<acc_f32_t, f32_state_bytes, acc_f32_get_state, acc_f32_set_state>(),
});

// ===========================================================================
// AccCf64
// ===========================================================================

PyTypeObject AccCf64_Type;
using CF64 = py::handle_traits<acc_cf64_t, acc_cf64_destroy>;

// Takes any number the "D" format accepts, so AccCf64(2) starts at 2+0j. As in f32_init, a parse
// failure returns before reinit is reached.
int cf64_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"acc", nullptr};
    Py_complex acc = {0.0, 0.0};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|D:AccCf64", py::kwnames(k), &acc)) return -1;
    return CF64::reinit(self, "acc_cf64_create", [&] { return acc_cf64_create(acc.real, acc.imag); });
}

// Two-part version of f32_put, used for step and set_acc. The engine is fetched again after
// as_complex, which may have run Python code that replaced it.
template <void (*Put)(acc_cf64_t*, double, double)>
PyObject* cf64_put(PyObject* self, PyObject* x)
{
    py::live_handle<acc_cf64_t> live(self);
    if (!live) return nullptr;
    Py_complex c;
    if (!as_complex(x, &c)) return nullptr;
    acc_cf64_t* h = live.get();
    if (!h) return nullptr;
    Put(h, c.real, c.imag);
    Py_RETURN_NONE;
}

// The complex cores return through two pointers instead of by value, hence the locals. Both get
// and dump write the two parts unconditionally, so neither is read unset.
template <auto Read>
PyObject* cf64_read(PyObject* self, PyObject*)
{
    acc_cf64_t* h = py::handle<acc_cf64_t>(self);
    if (!h) return nullptr;
    double re, im;
    Read(h, &re, &im);
    return PyComplex_FromDoubles(re, im);
}

// Same adaptation as f32_state_bytes; the complex blob has a constant 32 bytes.
uint64_t cf64_state_bytes(acc_cf64_t*) { return acc_cf64_state_bytes(); }

// The example passes four values, fewer than the six at which add2d switches to lanes, so they are
// added in order: 1 + 2 + 3 + 4 = 10. The nested list also shows that shape does not matter.
const char cf64_doc[] =
    "AccCf64(acc=0j)\n"
    "--\n\n"
    "Double-precision complex running sum, real and imaginary parts kept and\n"
    "added separately.\n\n"
    "Block operations add in fixed four-lane orders, so a result is\n"
    "reproducible bit for bit.\n\n"
    "Parameters\n----------\n"
    "acc : complex, optional\n    Initial value.\n\n"
    "Raises\n------\n"
    "MemoryError\n    \"acc_cf64_create returned NULL\" when the engine cannot be allocated.\n\n"
    "Examples\n--------\n"
    ">>> a = AccCf64()\n>>> a.add2d([[1, 2], [3, 4]])\n>>> a.get()\n(10+0j)\n";

// Here steps and add2d are not interchangeable, unlike in AccF32. From a real sum of
// 9007199254740992 (2^53), steps([1, 1]) first totals 2 and gives 9007199254740994, while
// add2d([1, 1]) adds each 1 to the large sum, where it is rounded away, and leaves the sum
// unchanged. Pointing both names at one core would change results.
std::vector<PyMethodDef> cf64_methods = py::method_table({
    {
        {"reset", py::void_method<acc_cf64_t, acc_cf64_reset>, METH_NOARGS,
         PyDoc_STR("reset()\n--\n\nSet both parts of the sum to 0.")},
        {"step", cf64_put<acc_cf64_step>, METH_O,
         PyDoc_STR("step(x, /)\n--\n\nAdd one complex value, part by part.")},
        {"steps", block_op<acc_cf64_t, NPY_COMPLEX128, double, acc_cf64_steps>, METH_O,
         PyDoc_STR("steps(x, /)\n--\n\nAdd every element of an array.\n\n"
                   "Parameters\n----------\nx : array_like of complex128\n"
                   "    Converted with NumPy's safe casting and flattened.\n\n"
                   "Notes\n-----\nThe block is summed on its own from 0 (four lanes per part from\n"
                   "4 values on, combined as (L0 + L2) + (L1 + L3), tail added in order)\n"
                   "and the block total is then added to the sum once.")},
        {"get_acc", cf64_read<acc_cf64_get_acc>, METH_NOARGS, PyDoc_STR("get_acc()\n--\n\nReturn the sum as a complex.")},
        {"get", cf64_read<acc_cf64_get_acc>, METH_NOARGS,
         PyDoc_STR("get()\n--\n\nReturn the sum as a complex (as get_acc()).")},
        {"set_acc", cf64_put<acc_cf64_set_acc>, METH_O,
         PyDoc_STR("set_acc(x, /)\n--\n\nOverwrite both parts of the sum.")},
        {"dump", cf64_read<acc_cf64_dump>, METH_NOARGS, PyDoc_STR("dump()\n--\n\nReturn the sum, then set it to 0j.")},
        {"madd", py::kw_method(madd_op<acc_cf64_t, NPY_COMPLEX128, double, acc_cf64_madd>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("madd(x, h)\n--\n\nAdd the sum of x[i] * h[i].\n\n"
                   "Parameters\n----------\nx : array_like of complex128\n    Signal.\n"
                   "h : array_like of float32\n    Real weights, widened to float64.\n\n"
                   "Notes\n-----\nOnly the first min(len(x), len(h)) products are added; each weight\n"
                   "multiplies each part separately. From 8 products on they are summed in\n"
                   "four lanes per part, lane 0 starting at the sum.")},
        {"add2d", py::kw_method(block_op_kw<acc_cf64_t, NPY_COMPLEX128, double, acc_cf64_add2d>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("add2d(x)\n--\n\nAdd every element of an array of any shape, in C order.\n\n"
                   "Parameters\n----------\nx : array_like of complex128\n\n"
                   "Notes\n-----\nFrom 6 values on, four lanes per part (lane 0 starting at the sum),\n"
                   "combined as (L0 + L2) + (L1 + L3); the tail is added in order.")},
        {"madd2d", py::kw_method(madd_op<acc_cf64_t, NPY_COMPLEX128, double, acc_cf64_madd>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("madd2d(x, h)\n--\n\nThe same operation as madd(); the shapes play no part.")},
    },
    py::lifecycle_methods<acc_cf64_t, acc_cf64_destroy>(),
    py::state_methods<acc_cf64_t, cf64_state_bytes, acc_cf64_get_state, acc_cf64_set_state>(),
});

// ===========================================================================
// AccTrace
// ===========================================================================

PyTypeObject AccTrace_Type;
using Trace = py::handle_traits<acc_trace_t, acc_trace_destroy>;

// The defaults give a running mean over 1024 bins; alpha is stored in each mode but read only by
// exp.
int trace_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"n", "mode", "alpha", nullptr};
    unsigned long long n = 1024;
    const char* mode_word = ACC_TRACE_MODE_WORDS[ACC_TRACE_MEAN];
    double alpha = 0.1;
    // "K" converts without an overflow check, so n=-1 arrives as 2^64 - 1. The creation function
    // then refuses it because 8n + 24 does not fit, and the caller sees the same MemoryError as
    // for n=0.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|Ksd:AccTrace", py::kwnames(k), &n, &mode_word, &alpha)) return -1;
    // The index of the word is used directly as the mode value, so the word table must stay in
    // enum order: "maxhold" is entry 2 and ACC_TRACE_MAXHOLD is 2. The static_assert in the header
    // checks the number of words, not their order.
    const int mode = py::parse_enum(mode_word, ACC_TRACE_MODE_WORDS, "mode");
    // An unknown word is rejected before the cast to unsigned, which would turn a negative result
    // into a large mode number.
    if (mode < 0) return -1;
    return Trace::reinit(self, "acc_trace_create",
                         [&] { return acc_trace_create(n, static_cast<uint32_t>(mode), alpha); });
}

// Does not compare the frame length with n. The core does that and returns quietly on a short
// frame, so Python gets None either way and can tell a skipped frame only by count not moving.
PyObject* trace_accumulate(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<acc_trace_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"p", nullptr};
    PyObject* po;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:accumulate", py::kwnames(k), &po)) return nullptr;
    py::in_array p;
    if (!p.convert(po, NPY_FLOAT32)) return nullptr;
    // Fetched after the conversion, so the core checks the frame against the n of the present
    // engine even if the conversion re-initialised the object with another length.
    acc_trace_t* h = live.get();
    if (!h) return nullptr;
    acc_trace_accumulate(h, p.data<float>(), p.count());
    Py_RETURN_NONE;
}

// The count argument does not limit what is read; it can only raise the size demanded of the
// output. The trace is written from its start each time.
PyObject* trace_value(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<acc_trace_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|nO:value", py::kwnames(k), &count, &out)) return nullptr;
    acc_trace_t* h = live.get();
    if (!h) return nullptr;
    // With n = 1024, the default count of 1 gives a bound of 1024 and count=5000 gives 5000, yet
    // the core still writes 1024 values. The cast puts both arguments in one type, which std::max
    // needs, and makes the comparison unsigned.
    const uint64_t bound = std::max(static_cast<uint64_t>(count), acc_trace_value_max_out(h));
    // The core returns 0 while no frame has been folded. As n is at least 1, a zero for a buffer
    // of the bound's size can only mean an empty trace, which is what lets none_when_empty turn it
    // into None.
    return py::optional_out(
        out, NPY_FLOAT32, bound,
        [h](void* data, uint64_t cap) { return acc_trace_value(h, static_cast<float*>(data), cap); },
        {.none_when_empty = true});
}

// Gives callers the smallest usable out length: with the default count, value() asks for exactly
// this many elements.
PyObject* trace_value_max_out(PyObject* self, PyObject*)
{
    acc_trace_t* h = py::handle<acc_trace_t>(self);
    if (!h) return nullptr;
    return PyLong_FromUnsignedLongLong(acc_trace_value_max_out(h));
}

// Read straight from the record. Since n is fixed at creation, it changes only if __init__ builds
// a new engine.
PyObject* trace_get_n(PyObject* self, void*)
{
    acc_trace_t* h = py::handle<acc_trace_t>(self);
    return h ? PyLong_FromUnsignedLongLong(h->n) : nullptr;
}

// Also set by restoring a state, so after that it continues from the saved number of frames.
PyObject* trace_get_count(PyObject* self, void*)
{
    acc_trace_t* h = py::handle<acc_trace_t>(self);
    return h ? PyLong_FromUnsignedLongLong(h->count) : nullptr;
}

// Returns the number, not the word given to the constructor; it indexes ACC_TRACE_MODE_WORDS.
PyObject* trace_get_mode(PyObject* self, void*)
{
    acc_trace_t* h = py::handle<acc_trace_t>(self);
    return h ? PyLong_FromUnsignedLong(h->mode) : nullptr;
}

// Saved state does not carry alpha, so this value is unaffected by restoring a blob.
PyObject* trace_get_alpha(PyObject* self, void*)
{
    acc_trace_t* h = py::handle<acc_trace_t>(self);
    return h ? PyFloat_FromDouble(h->alpha) : nullptr;
}

// Setter convention: 0 for success, -1 with an exception set for failure.
int trace_set_alpha(PyObject* self, PyObject* value, void*)
{
    py::live_handle<acc_trace_t> live(self);
    // For "del t.alpha" CPython calls the setter with a null value, so deletion has to be refused
    // before PyFloat_AsDouble sees the pointer.
    if (!live || py::refuse_delete(value, "alpha")) return -1;
    const double a = PyFloat_AsDouble(value);
    if (a == -1.0 && PyErr_Occurred()) return -1;
    // The float conversion can run a __float__ method, so the record to write to is looked up only
    // now.
    acc_trace_t* h = live.get();
    if (!h) return -1;
    // No range check: 1 or more makes exp mode copy each frame, and NaN takes the blending branch.
    // Bins already folded are not recomputed.
    h->alpha = a;
    return 0;
}

// Unlike the two sums, the size depends on the object: 8n + 24, or 8216 bytes for n = 1024. The
// wrapper also supplies the non-const parameter type used for the state_methods argument.
uint64_t trace_state_bytes(acc_trace_t* h) { return acc_trace_state_bytes(h); }

// In the example the first frame seeds 1, 3, 5, 7 and the second has N = 2, so the first bin
// becomes 1 + (3 - 1) / 2 = 2 and the last 7 + (9 - 7) / 2 = 8.
const char trace_doc[] =
    "AccTrace(n=1024, mode=\"mean\", alpha=0.1)\n"
    "--\n\n"
    "Per-bin trace accumulator: folds float32 frames of n values into one\n"
    "float64 trace.\n\n"
    "The first complete frame seeds the trace, whatever the mode; each later\n"
    "frame folds in bin by bin. Frames shorter than n are ignored; only the\n"
    "first n values of a longer frame are used.\n\n"
    "Parameters\n----------\n"
    "n : int, optional\n    Trace length in bins (taken as unsigned 64-bit; must be > 0).\n"
    "mode : {\"mean\", \"exp\", \"maxhold\", \"minhold\"}, optional\n"
    "    ``mean``: running mean; ``exp``: t += (x - t) * alpha, or a copy of\n"
    "    the frame when alpha >= 1; ``maxhold``/``minhold``: keep the largest /\n"
    "    smallest value (a NaN input never enters a held bin).\n"
    "alpha : float, optional\n    Smoothing factor of the exp mode, unchecked.\n\n"
    "Raises\n------\n"
    "ValueError\n    An unknown mode word.\n"
    "MemoryError\n    \"acc_trace_create returned NULL\" for n = 0, or a trace that cannot\n"
    "    be allocated.\n\n"
    "Examples\n--------\n"
    ">>> t = AccTrace(n=4, mode=\"mean\")\n"
    ">>> t.accumulate([1, 3, 5, 7]); t.accumulate([3, 5, 7, 9])\n"
    ">>> t.value()\narray([2., 4., 6., 8.], dtype=float32)\n";

// Functions that take keywords have three parameters and go through kw_method to fit the table's
// function type; their flags must include METH_KEYWORDS, or CPython would call them with the wrong
// number of arguments.
std::vector<PyMethodDef> trace_methods = py::method_table({
    {
        {"accumulate", py::kw_method(trace_accumulate),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("accumulate(p)\n--\n\nFold one frame into the trace.\n\n"
                   "Parameters\n----------\np : array_like of float32\n"
                   "    The frame, flattened. Fewer than n values: ignored (count\n"
                   "    unchanged). More: only the first n are used.")},
        {"reset", py::void_method<acc_trace_t, acc_trace_reset>, METH_NOARGS,
         PyDoc_STR("reset()\n--\n\nEmpty the trace (all bins 0, count 0); mode and alpha are kept.")},
        {"value", py::kw_method(trace_value),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("value(count=1, out=None)\n--\n\nRead the trace as float32.\n\n"
                   "Parameters\n----------\n"
                   "count : int, optional\n    Sizes the bound B = max(count, n) (as unsigned 64-bit).\n"
                   "out : ndarray of float32, optional\n"
                   "    Writable, C-contiguous, at least B elements; the n values are\n"
                   "    written to its start.\n\n"
                   "Returns\n-------\nndarray of float32 or None\n"
                   "    The n trace values (a view of ``out`` when given), or None while\n"
                   "    the trace is empty (``out`` is then left untouched).\n\n"
                   "Raises\n------\nTypeError\n    ``out`` is not a writable, C-contiguous float32 ndarray.\n"
                   "ValueError\n    ``out`` has fewer than B elements.")},
        {"value_max_out", trace_value_max_out, METH_NOARGS,
         PyDoc_STR("value_max_out()\n--\n\nThe most values value() writes: n.")},
    },
    py::lifecycle_methods<acc_trace_t, acc_trace_destroy>(),
    py::state_methods<acc_trace_t, trace_state_bytes, acc_trace_get_state, acc_trace_set_state>(),
});

// A null setter makes an attribute read-only, so assigning to n, count or mode raises
// AttributeError. CPython walks the array until it meets a null name, so the last entry must stay
// last.
PyGetSetDef trace_getset[] = {
    {"n", trace_get_n, nullptr, PyDoc_STR("int: trace length in bins (read-only)."), nullptr},
    {"alpha", trace_get_alpha, trace_set_alpha,
     PyDoc_STR("float: smoothing factor of the exp mode; any float is stored as given\n"
               "and takes effect from the next frame."),
     nullptr},
    {"count", trace_get_count, nullptr, PyDoc_STR("int: frames folded since creation or reset (read-only)."),
     nullptr},
    {"mode", trace_get_mode, nullptr,
     PyDoc_STR("int: the mode index, 0 mean, 1 exp, 2 maxhold, 3 minhold (read-only)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Needs static storage, because the interpreter keeps a pointer to the definition after import.
PyModuleDef module_def = py::module_def(
    "accumulator",
    PyDoc_STR("Running-sum engines: AccF32 (float32 sum), AccCf64 (complex float64 sum)\n"
              "and AccTrace (per-bin mean, exponential average, max-hold, min-hold)."),
    nullptr);

}  // namespace

// The import system looks this function up by name, so the suffix must match the module name.
PyMODINIT_FUNC PyInit_accumulator(void)
{
    // Each type is filled in before its address goes to make_module below. The type objects,
    // docstrings and tables all have static storage, since the types refer to them for as long as
    // the interpreter uses the module.
    py::define_handle_type<acc_f32_t, acc_f32_destroy>(AccF32_Type, "accumulator.AccF32", f32_doc, f32_init,
                                                       f32_methods.data());
    py::define_handle_type<acc_cf64_t, acc_cf64_destroy>(AccCf64_Type, "accumulator.AccCf64", cf64_doc,
                                                         cf64_init, cf64_methods.data());
    // AccTrace alone passes a getset table; the two sums expose their value through methods only.
    py::define_handle_type<acc_trace_t, acc_trace_destroy>(AccTrace_Type, "accumulator.AccTrace", trace_doc,
                                                           trace_init, trace_methods.data(), trace_getset);
    return py::make_module(&module_def, {{"AccF32", &AccF32_Type},
                                         {"AccCf64", &AccCf64_Type},
                                         {"AccTrace", &AccTrace_Type}});
}
