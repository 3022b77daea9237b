// Binding support of both extension families, written once.
//
// The generated family (accumulator, acquire, tessel, tmcoding): handle
// objects whose every engine-bearing type shares one behaviour.
//   * handle objects: one engine pointer, final, not garbage-collected;
//     destroy(), __enter__, __exit__; RuntimeError "destroyed" before any
//     argument is looked at (handle<E>(self)); a hook for what a type holds
//     beside its engine (handle_traits' Release);
//   * __init__ re-entry (reinit): arguments are parsed and checked first,
//     then the held engine is freed, then the new one is created and stored;
//   * the three state-blob methods over an adapter (state_methods);
//   * argument converters with PyArg semantics, enum words, status errors;
//   * methods that only run an engine function (void_method);
//   * input arrays, new arrays, required and optional `out` arrays, record
//     dtypes, struct-sequence types.
//
// The hand-written family (tessel_compose, tessel_plan), whose types show
// their callers other conventions (below, "Hand-written family"):
//   * closable objects (Composer, Plan): an engine and a closed flag;
//     close(), __enter__, __exit__; every method parses its arguments first
//     and then meets the closed flag with the type's own message
//     (closable_traits);
//   * engines built on first use (a Synth's generator, a stream's pacer);
//   * objects that hold only Python objects (Segment, Timeline).
//
// Both families:
//   * the busy guard of every object whose methods release the interpreter
//     lock: a call that would race the engine or free it under another
//     thread's unlocked call raises RuntimeError instead;
//   * owned references (ref), nogil, the converters, enum words and arrays
//     above;
//   * owned engine slots (free_owned) and deallocation through the type of
//     the object, so subclasses are freed as their type says (dealloc);
//   * the module-init skeleton with the NumPy import, and module
//     definitions (module_def).
//
// A type declares only what differs: its engine, its constructor and its
// methods.  See accumulator/accumulator_module.cpp for a complete example
// of the generated family, tessel_plan/tessel_plan_module.cpp of the
// hand-written one.
#pragma once

#include "zk_numpy.h"

struct zk_interrupt_guard;

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "enum_words.h"

namespace zk::py {

// ---------------------------------------------------------------------------
// Owned references
// ---------------------------------------------------------------------------

// Owns one reference; steals on construction, drops on destruction.
class ref {
public:
    ref() = default;
    explicit ref(PyObject* p) : p_(p) {}
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ref& operator=(ref&& o) noexcept
    {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~ref() { Py_XDECREF(p_); }

    static ref borrow(PyObject* p)
    {
        Py_XINCREF(p);
        return ref(p);
    }
    PyObject* get() const { return p_; }
    PyObject* release()
    {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Releases the interpreter lock for its lifetime.  Nothing inside may touch
// a Python object.
class nogil {
public:
    nogil() : s_(PyEval_SaveThread()) {}
    ~nogil() { PyEval_RestoreThread(s_); }
    nogil(const nogil&) = delete;
    nogil& operator=(const nogil&) = delete;

private:
    PyThreadState* s_;
};

// ---------------------------------------------------------------------------
// Busy guard
// ---------------------------------------------------------------------------

// The one guard of every object whose methods release the interpreter lock,
// in both binding families: how many calls run on the object without the
// lock.  A call counts itself in before it lets the lock go and out after it
// has taken it back, so the count is only ever read or written under the
// lock and needs no atomics.  All zero (an object fresh from tp_alloc) is
// idle.
//
// Two disciplines use it:
//   * exclusive (every engine of both families but the render plan): every
//     method, getter and setter refuses a busy object (refuse_busy, after its
//     last conversion and again wherever Python code may have run since), so
//     at most one unlocked call runs at a time and nothing else touches the
//     engine meanwhile;
//   * shared (the render plan, which a render only reads): unlocked calls
//     do not refuse one another and the count says how many run; only the
//     calls that free, rebuild or change the engine refuse (close, __init__).
// Deallocation never meets a busy object: the running call holds a
// reference to it.
struct busy_guard {
    uint32_t in_flight;  // calls running without the interpreter lock
};

// RuntimeError "busy: another thread is using this object"; returns
// nullptr.
PyObject* raise_busy();

// True, with the RuntimeError of raise_busy, while another thread runs a
// call on the object without the interpreter lock.
inline bool refuse_busy(const busy_guard& g)
{
    if (g.in_flight == 0) return false;
    raise_busy();
    return true;
}

// Counts one call in on `g` for its lifetime, the interpreter lock kept: a
// call that lets the lock go in several stretches (a render block by block)
// holds the object busy across them, and a nogil inside lets the lock go.
class busy_hold {
public:
    explicit busy_hold(busy_guard& g) : g_(g) { ++g_.in_flight; }
    ~busy_hold() { --g_.in_flight; }
    busy_hold(const busy_hold&) = delete;
    busy_hold& operator=(const busy_hold&) = delete;

private:
    busy_guard& g_;
};

// Runs the rest of its scope without the interpreter lock, counted on `g`
// meanwhile: a call from another thread that refuses a busy object then
// raises RuntimeError instead of racing the engine or freeing it under the
// call.  Enter it only after the last conversion and the last allocation
// that could run Python code, with the engine fetched (and, for an
// exclusive object, refuse_busy passed) after them; nothing inside may touch
// a Python object.
class unlocked_section {
public:
    explicit unlocked_section(busy_guard& g) : hold_(g), unlocked_() {}

private:
    busy_hold hold_;  // counted in before the lock goes, out after it is back
    nogil unlocked_;
};

// ---------------------------------------------------------------------------
// Module initialisation
// ---------------------------------------------------------------------------

// Imports NumPy's array interface into this module's API table.  On failure
// the pending error is printed and ImportError
// "numpy._core.multiarray failed to import" is raised; returns -1.
int import_numpy();

// The definition of a module without per-module state: its name, its
// docstring ("" for none) and its functions (nullptr for none).  Keep it in
// a variable of static storage: the module refers to it for its life.
//   PyModuleDef module_def = py::module_def("tessel_plan", "", module_functions);
PyModuleDef module_def(const char* name, const char* doc, PyMethodDef* functions);

struct type_entry {
    const char* attr;  // attribute name in the module, or nullptr: readied, not added
    PyTypeObject* type;
};

// The init skeleton: NumPy import, PyType_Ready of every type in order, the
// module, then each type with an attribute name added in order.  Returns the
// module or nullptr.
PyObject* make_module(PyModuleDef* def, std::initializer_list<type_entry> types);

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// ValueError "%s (rc=%lld)"; returns nullptr.
PyObject* raise_rc(const char* msg, long long rc);

// MemoryError "<create_fn> returned NULL"; returns nullptr.
PyObject* raise_create_failed(const char* create_fn);

// Enumeration words: an exact, case-sensitive match gives its index in
// declaration order.  Otherwise ValueError and -1:
//   parse_enum      "<param> must be one of "w0", "w1", ..., got '<given>'"
//   parse_enum_fmt  the caller's format with at most one %s for <given>
// The words come from the enumeration's table (enum_words.h), or as a list.
int parse_enum(const char* given, word_table words, const char* param);
int parse_enum_fmt(const char* given, word_table words, const char* fmt);
inline int parse_enum(const char* given, std::initializer_list<const char*> words, const char* param)
{
    return parse_enum(given, word_table(words.begin(), words.size()), param);
}
inline int parse_enum_fmt(const char* given, std::initializer_list<const char*> words, const char* fmt)
{
    return parse_enum_fmt(given, word_table(words.begin(), words.size()), fmt);
}

// TypeError for `del obj.attr` on a writable property; true when the value
// is a deletion (the setter then returns -1).
bool refuse_delete(PyObject* value, const char* attr);

// ---------------------------------------------------------------------------
// Method tables and argument parsing
// ---------------------------------------------------------------------------

// A METH_VARARGS | METH_KEYWORDS function as a PyMethodDef entry wants it.
inline PyCFunction kw_method(PyCFunctionWithKeywords f)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A static, nullptr-terminated keyword list as PyArg_ParseTupleAndKeywords
// takes it:  static const char* k[] = {"x", nullptr}; ... kwnames(k)
inline char** kwnames(const char** k) { return const_cast<char**>(k); }

// ---------------------------------------------------------------------------
// Argument converters (for "O&" in PyArg format strings)
// ---------------------------------------------------------------------------

// "k" as the shipped platform reads it: an int taken modulo 2^32, without
// overflow error (negative values wrap).  Target: uint32_t.
int conv_u32_mask(PyObject* o, void* out);

// ---------------------------------------------------------------------------
// Telemetry context
// ---------------------------------------------------------------------------

// The capsule of a telemetry context object: `tlm` itself when it is a
// capsule, else its attribute "_capsule"; the capsule must be named
// "zelkor.telemetry.zk_tlm".  Returns the capsule (a new reference: holding
// it keeps the context's memory alive) and its pointer in *ctx, or nullptr
// with Python's own error (AttributeError for a missing attribute,
// ValueError from PyCapsule_GetPointer for another name or no capsule).
// Looking up the attribute can run Python code.
PyObject* tlm_capsule(PyObject* tlm, void** ctx);

// ---------------------------------------------------------------------------
// Interrupt guard
// ---------------------------------------------------------------------------

// The process-wide interrupt guard of the package's interrupt module
// (zk_interrupt.h): imports the module "zelkor.interrupt.interrupt", takes
// its attribute "_qv_pg_zk_interrupt_guard" and that capsule's pointer under
// the name "zelkor.zk_interrupt_guard._qv_procglobal".  nullptr with the
// error of the step that failed (ModuleNotFoundError or the module's own
// import error, AttributeError, ValueError from PyCapsule_GetPointer for a
// capsule of another name or an object that is no capsule).
zk_interrupt_guard* interrupt_guard_record();

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

// An input converted to a C-contiguous, aligned array of one element type,
// flattened in C order.  Safe casting unless forcecast (use forcecast only
// where the type documents it).  Holds the array until destroyed.
class in_array {
public:
    in_array() = default;
    in_array(const in_array&) = delete;
    in_array& operator=(const in_array&) = delete;
    ~in_array() { Py_XDECREF(a_); }

    // False with the NumPy error set when `obj` does not convert.
    bool convert(PyObject* obj, int typenum, bool forcecast = false);
    // The same, but None (or no argument) holds no array: data() is then
    // nullptr and count() 0.
    bool convert_optional(PyObject* obj, int typenum, bool forcecast = false)
    {
        if (obj == nullptr || obj == Py_None) {
            Py_CLEAR(a_);
            return true;
        }
        return convert(obj, typenum, forcecast);
    }

    template <class T>
    const T* data() const
    {
        return a_ ? static_cast<const T*>(PyArray_DATA(a_)) : nullptr;
    }
    uint64_t count() const { return a_ ? static_cast<uint64_t>(PyArray_SIZE(a_)) : 0; }
    PyArrayObject* array() const { return a_; }

private:
    PyArrayObject* a_ = nullptr;
};

// A new, uninitialised 1-D array of `n` items of `typenum`, or nullptr with
// NumPy's error set.  NumPy takes the size as signed: an n of 2^63 or more
// (a negative count passed through) gets its ValueError "negative dimensions
// are not allowed".
PyObject* new_vector(uint64_t n, int typenum);

// The same, its items then written by fill(data), `data` the first item as
// T* (T the element type of typenum, or void).  fill runs with the
// interpreter lock held; a long fill releases it itself (a py::nogil inside).
//   py::new_vector<float>(n, NPY_FLOAT32, [&](float* d) { std::fill_n(d, n, -7.0f); })
template <class T, class Fill>
PyObject* new_vector(uint64_t n, int typenum, Fill&& fill)
{
    PyObject* a = new_vector(n, typenum);
    if (a) fill(static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a))));
    return a;
}

// An `out` array of exactly the native element type: an ndarray (or a
// subclass), writable and C-contiguous.  Otherwise TypeError
// "out must be a writable, C-contiguous ndarray of the output dtype" and
// false.  Data that does not start on the type's alignment (a view at an
// odd byte offset): ValueError "out is misaligned: its data must start on a
// multiple of <n> bytes" and false.
bool check_out(PyObject* out, int typenum);

// ValueError "out has %zu elements, need >= %zu"; returns nullptr.
PyObject* raise_out_too_small(uint64_t have, uint64_t need);

// A new 1-D array of `n` items viewing the start of `out` (which keeps the
// data alive as the view's base).
PyObject* view_of(PyArrayObject* out, PyArray_Descr* descr, uint64_t n);

struct out_options {
    bool none_when_empty = false;  // nothing written: None instead of an array
    // Non-null: the fill runs without the interpreter lock, counted on this
    // guard of the object whose engine it runs (unlocked_section).
    busy_guard* unlocked = nullptr;
};

// The optional-`out` protocol.  `bound` is the companion *_max_out value;
// fill(data, capacity) writes at most `capacity` items and returns the
// number written.
//   out is None: a new array of `bound` items is filled and shrunk to what
//     was written (bound >= 2^63 gives NumPy's "negative dimensions" error);
//   out given:   check_out, then size < bound raises "out has ... need >=",
//     then the fill runs with capacity = size and the result views out.
template <class Fill>
PyObject* optional_out(PyObject* out, int typenum, uint64_t bound, Fill&& fill, out_options opt = {})
{
    auto run = [&](void* data, uint64_t capacity) -> uint64_t {
        if (!opt.unlocked) return fill(data, capacity);
        unlocked_section busy(*opt.unlocked);
        return fill(data, capacity);
    };
    if (out == nullptr || out == Py_None) {
        ref arr(new_vector(bound, typenum));
        if (!arr) return nullptr;
        const uint64_t written = run(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), bound);
        if (written == 0 && opt.none_when_empty) Py_RETURN_NONE;
        if (written < bound) {
            npy_intp nd[1] = {static_cast<npy_intp>(written)};
            PyArray_Dims shape = {nd, 1};
            PyObject* r = PyArray_Resize(reinterpret_cast<PyArrayObject*>(arr.get()), &shape, 0, NPY_CORDER);
            if (!r) return nullptr;
            Py_DECREF(r);
        }
        return arr.release();
    }
    if (!check_out(out, typenum)) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    const uint64_t size = static_cast<uint64_t>(PyArray_SIZE(o));
    if (size < bound) return raise_out_too_small(size, bound);
    const uint64_t written = run(PyArray_DATA(o), size);
    if (written == 0 && opt.none_when_empty) Py_RETURN_NONE;
    PyArray_Descr* d = PyArray_DescrFromType(typenum);
    if (!d) return nullptr;
    return view_of(o, d, written);
}

// ---------------------------------------------------------------------------
// Record dtypes
// ---------------------------------------------------------------------------

struct record_field {
    const char* name;
    const char* format;  // NumPy type string, e.g. "<u8", "<f8"
    Py_ssize_t offset;
};

// The structured dtype {names, formats, offsets, itemsize}, built once and
// kept in *cache for the life of the process.  Borrowed; nullptr on error.
// Pass it to NumPy calls that steal a reference only after Py_INCREF.
PyArray_Descr* record_dtype(PyArray_Descr** cache, std::initializer_list<record_field> fields,
                            Py_ssize_t itemsize);

// `out` for records: an ndarray (or subclass) of a dtype equivalent to
// `descr`, writable, C-contiguous.  Otherwise TypeError
// "out must be a writable, C-contiguous ndarray of dtype %R, not %R" (out's
// dtype, or None when out is no ndarray) and false.  Data off the alignment
// of the record's strictest field: the ValueError of check_out.
bool check_record_out(PyObject* out, PyArray_Descr* descr);

// ---------------------------------------------------------------------------
// Struct-sequence types
// ---------------------------------------------------------------------------

// The struct-sequence type of `desc`, created once on first use and kept in
// *cache.  Borrowed; nullptr on error.
PyTypeObject* struct_seq_type(PyTypeObject** cache, PyStructSequence_Desc* desc);

// ---------------------------------------------------------------------------
// Owned engines and deallocation (both families)
// ---------------------------------------------------------------------------

// Frees the engine an object owns in `slot`, if any, through Free; the slot
// is cleared first, so nothing reached from Free finds the engine there.
template <auto Free, class E>
inline void free_owned(E*& slot)
{
    if (slot) {
        E* e = slot;
        slot = nullptr;
        Free(e);
    }
}

// tp_dealloc of an object whose owned parts (engines, references) Release
// lets go: then the object goes back through its own type's tp_free, so a
// subclass's instance (garbage-collected when Python made the subclass) is
// freed as that type allocated it.  Deallocation never meets a busy object:
// a call in flight holds a reference to it.
template <void (*Release)(PyObject*)>
void dealloc(PyObject* self)
{
    Release(self);
    Py_TYPE(self)->tp_free(self);
}

// ---------------------------------------------------------------------------
// Handle objects
// ---------------------------------------------------------------------------

template <class E>
struct handle_object {
    PyObject_HEAD
    E* h;
    uint64_t gen;     // advanced whenever the engine is freed (destroy, __init__ again)
    busy_guard busy;  // exclusive: calls running on the engine without the interpreter lock
};

template <class E>
inline busy_guard& guard_of(PyObject* self)
{
    return reinterpret_cast<handle_object<E>*>(self)->busy;
}

// True, with the RuntimeError of raise_busy, while the object is busy.
template <class E>
inline bool refuse_busy(PyObject* self)
{
    return refuse_busy(guard_of<E>(self));
}

// The engine of a live object that no other thread is using, or nullptr
// with RuntimeError ("destroyed", or the busy error).  First statement of
// every method, getter and setter but destroy, __enter__ and __exit__.
template <class E>
inline E* handle(PyObject* self)
{
    if (refuse_busy<E>(self)) return nullptr;
    E* h = reinterpret_cast<handle_object<E>*>(self)->h;
    if (!h) PyErr_SetString(PyExc_RuntimeError, "destroyed");
    return h;
}

// The unlocked_section of a handle object: another thread's call on it (a
// second push, destroy, __init__, set_state, reset, any method or property)
// raises RuntimeError while the engine runs.
template <class E>
class busy_section : public unlocked_section {
public:
    explicit busy_section(PyObject* self) : unlocked_section(guard_of<E>(self)) {}
};

// The engine across argument conversions.  Converting an argument can run
// Python code (__index__, __float__, __complex__, __array__) that destroys or
// rebuilds this very object, so a method never keeps an engine pointer
// across a conversion:
//     py::live_handle<E> live(self);          // "destroyed" before any argument
//     if (!live) return nullptr;
//     ... convert every argument ...
//     E* h = live.get();                       // "destroyed" if freed or rebuilt
//     if (!h) return nullptr;
template <class E>
class live_handle {
public:
    explicit live_handle(PyObject* self)
        : o_(reinterpret_cast<handle_object<E>*>(self)), gen_(o_->gen)
    {
        if (!refuse_busy(o_->busy) && !o_->h) PyErr_SetString(PyExc_RuntimeError, "destroyed");
    }
    explicit operator bool() const { return o_->busy.in_flight == 0 && o_->h != nullptr && o_->gen == gen_; }
    // The engine if the object still holds the one it held at construction
    // and no other thread uses it, else nullptr with RuntimeError
    // ("destroyed", or the busy error: a conversion may release the lock).
    E* get() const
    {
        if (refuse_busy(o_->busy)) return nullptr;
        if (o_->h && o_->gen == gen_) return o_->h;
        PyErr_SetString(PyExc_RuntimeError, "destroyed");
        return nullptr;
    }

private:
    handle_object<E>* o_;
    uint64_t gen_;
};

// Behaviour shared by every handle type over engine E freed by Destroy.
// Release, when given, lets go of what the type holds beside its engine (a
// reference the engine writes through, dropped after it) wherever the
// engine is freed: destroy(), __exit__, __init__ again, deallocation.
template <class E, auto Destroy, void (*Release)(PyObject*) = nullptr>
struct handle_traits {
    using object = handle_object<E>;

    static void free_engine(PyObject* self)
    {
        auto* o = reinterpret_cast<object*>(self);
        ++o->gen;
        free_owned<Destroy>(o->h);
        if constexpr (Release != nullptr) Release(self);
    }

    static PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*)
    {
        PyObject* self = type->tp_alloc(type, 0);
        if (self) {
            reinterpret_cast<object*>(self)->h = nullptr;
            reinterpret_cast<object*>(self)->gen = 0;
            reinterpret_cast<object*>(self)->busy = {};
        }
        return self;
    }

    static void tp_dealloc(PyObject* self) { dealloc<free_engine>(self); }

    static PyObject* destroy(PyObject* self, PyObject*)
    {
        if (refuse_busy<E>(self)) return nullptr;
        free_engine(self);
        Py_RETURN_NONE;
    }

    static PyObject* exit(PyObject* self, PyObject* args)
    {
        PyObject *t, *v, *tb;
        if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &t, &v, &tb)) return nullptr;
        if (refuse_busy<E>(self)) return nullptr;
        free_engine(self);
        Py_RETURN_NONE;
    }

    // The __init__ tail, after every argument is parsed and checked: frees
    // the held engine, then stores create() (nullptr leaves no handle and
    // raises MemoryError "<create_fn> returned NULL").  Returns 0 or -1
    // (also, changing nothing, while another thread uses the object).
    template <class Create>
    static int reinit(PyObject* self, const char* create_fn, Create&& create)
    {
        if (refuse_busy<E>(self)) return -1;
        free_engine(self);
        E* h = create();
        reinterpret_cast<object*>(self)->h = h;
        if (!h) {
            if (!PyErr_Occurred()) raise_create_failed(create_fn);
            return -1;
        }
        return 0;
    }
};

PyObject* enter(PyObject* self, PyObject*);

// A METH_NOARGS method that runs Fn on the engine and returns None:
//   {"reset", py::void_method<acc_trace_t, acc_trace_reset>, METH_NOARGS, doc}
template <class E, void (*Fn)(E*)>
PyObject* void_method(PyObject* self, PyObject*)
{
    E* h = handle<E>(self);
    if (!h) return nullptr;
    Fn(h);
    Py_RETURN_NONE;
}

// destroy(), __enter__, __exit__ for a handle type (with the Release of its
// handle_traits).
template <class E, auto Destroy, void (*Release)(PyObject*) = nullptr>
std::vector<PyMethodDef> lifecycle_methods()
{
    using T = handle_traits<E, Destroy, Release>;
    return {
        {"destroy", T::destroy, METH_NOARGS,
         PyDoc_STR("destroy()\n--\n\nFree the engine now.\n\n"
                   "Idempotent: a second call does nothing. Every other method and\n"
                   "property then raises RuntimeError(\"destroyed\").\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Examples\n--------\n>>> obj.destroy()\n>>> obj.destroy()   # nothing more to free\n")},
        {"__enter__", enter, METH_NOARGS,
         PyDoc_STR("__enter__()\n--\n\nEnter a ``with`` block.\n\n"
                   "Returns\n-------\nself\n    The object itself, whether or not it still holds its engine.\n\n"
                   "Examples\n--------\n>>> with obj as o:   # o is obj; freed when the block ends\n"
                   "...     pass\n")},
        {"__exit__", T::exit, METH_VARARGS,
         PyDoc_STR("__exit__(exc_type, exc, tb)\n--\n\nLeave a ``with`` block: free the engine, as destroy().\n\n"
                   "Parameters\n----------\nexc_type, exc, tb\n    The exception in flight, or None.\n\n"
                   "Returns\n-------\nNone\n    So an exception raised in the block propagates.\n\n"
                   "Examples\n--------\n>>> obj.__exit__(None, None, None)   # as destroy()\n")},
    };
}

// state_bytes(), get_state(), set_state(blob) over an adapter of three
// callables: Bytes(h) -> size, Get(h, out), Set(h, blob) -> status.
template <class E, auto Bytes, auto Get, auto Set>
struct state_traits {
    static PyObject* state_bytes(PyObject* self, PyObject*)
    {
        E* h = handle<E>(self);
        if (!h) return nullptr;
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(Bytes(h)));
    }

    static PyObject* get_state(PyObject* self, PyObject*)
    {
        E* h = handle<E>(self);
        if (!h) return nullptr;
        const uint64_t n = static_cast<uint64_t>(Bytes(h));
        if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
        PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
        if (!b) return nullptr;
        char* p = PyBytes_AS_STRING(b);
        std::memset(p, 0, n);
        Get(h, p);
        return b;
    }

    static PyObject* set_state(PyObject* self, PyObject* blob)
    {
        E* h = handle<E>(self);
        if (!h) return nullptr;
        if (!PyBytes_Check(blob)) {
            PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
            return nullptr;
        }
        const uint64_t n = static_cast<uint64_t>(Bytes(h));
        if (static_cast<uint64_t>(PyBytes_GET_SIZE(blob)) != n) {
            PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
            return nullptr;
        }
        if (Set(h, PyBytes_AS_STRING(blob)) != 0) {
            PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
            return nullptr;
        }
        Py_RETURN_NONE;
    }
};

template <class E, auto Bytes, auto Get, auto Set>
std::vector<PyMethodDef> state_methods()
{
    using S = state_traits<E, Bytes, Get, Set>;
    return {
        {"state_bytes", S::state_bytes, METH_NOARGS,
         PyDoc_STR("state_bytes()\n--\n\nLength in bytes of this object's state blob.\n\n"
                   "Returns\n-------\nint\n    The exact length of the bytes get_state() returns and\n"
                   "    set_state() accepts.\n\n"
                   "Raises\n------\nRuntimeError\n    \"destroyed\": the engine was freed.\n\n"
                   "Examples\n--------\n>>> obj.state_bytes() == len(obj.get_state())\nTrue\n")},
        {"get_state", S::get_state, METH_NOARGS,
         PyDoc_STR("get_state()\n--\n\nSnapshot of the mutable state.\n\n"
                   "Returns\n-------\nbytes\n    A versioned state blob of length state_bytes(). Construction\n"
                   "    parameters are not in it: it restores into an object built with\n"
                   "    the same parameters.\n\n"
                   "Raises\n------\nRuntimeError\n    \"destroyed\": the engine was freed.\n\n"
                   "Examples\n--------\n>>> blob = obj.get_state()\n>>> twin.set_state(blob)   # twin: built alike\n")},
        {"set_state", S::set_state, METH_O,
         PyDoc_STR("set_state(blob, /)\n--\n\nRestore a snapshot taken by get_state() of an object built with\n"
                   "the same parameters.\n\n"
                   "Parameters\n----------\nblob : bytes\n    A state blob of exactly state_bytes() bytes.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nRuntimeError\n    \"destroyed\": the engine was freed.\n"
                   "TypeError\n    \"set_state expects bytes\": blob is not bytes.\nValueError\n"
                   "    \"state blob size mismatch\": the length differs from state_bytes();\n"
                   "    \"set_state rejected the blob\": the blob does not match this object.\n\n"
                   "Examples\n--------\n>>> twin.set_state(obj.get_state())   # twin: built alike\n")},
    };
}

// A method table: the type's own methods followed by the shared ones, with
// the sentinel.  The vector must outlive the type (keep it static).
std::vector<PyMethodDef> method_table(std::initializer_list<std::vector<PyMethodDef>> parts);

struct type_desc {
    const char* name;  // "<module>.<Type>"
    const char* doc;
    Py_ssize_t basicsize;
    newfunc tp_new;
    destructor tp_dealloc;
    initproc tp_init;
    PyMethodDef* methods;
    PyGetSetDef* getset = nullptr;
};

// Fills a static type object: final (no subclassing), no GC.
void define_type(PyTypeObject& t, const type_desc& desc);

// define_type for a handle type over engine E.
template <class E, auto Destroy>
void define_handle_type(PyTypeObject& t, const char* name, const char* doc, initproc init,
                        PyMethodDef* methods, PyGetSetDef* getset = nullptr)
{
    using T = handle_traits<E, Destroy>;
    define_type(t, {name, doc, static_cast<Py_ssize_t>(sizeof(typename T::object)), T::tp_new,
                    T::tp_dealloc, init, methods, getset});
}

// ---------------------------------------------------------------------------
// Hand-written family
// ---------------------------------------------------------------------------
//
// The types of tessel_compose and tessel_plan keep the conventions they show
// their callers: close() and a closed flag where the generated family has
// destroy() and "destroyed"; every method parses its arguments first and
// meets the flag after, in the type's own words; some types may be
// subclassed, some build their engine on first use, some hold only Python
// objects.  Those whose calls release the interpreter lock hold the busy
// guard meanwhile, as handle objects do.

// What a closable type says, and how its calls share the object.
struct closable_words {
    const char* closed;  // RuntimeError on a closed object ("composer already closed")
    // RuntimeError on an open object that holds no engine (made without
    // __init__, or whose __init__ failed): "composer is not initialised".
    // nullptr: such an object answers as an empty one instead (a Plan), and
    // close() leaves it open.
    const char* uninitialised;
    // false (exclusive): the accessor refuses a busy object, so nothing
    // touches the engine while a call runs on it without the lock.  true
    // (shared): those calls only read the engine (renders of a Plan), run
    // side by side and are not refused by the accessor; close() and
    // __init__, which free the engine, still refuse a busy object.
    bool shared;
};

// The head of every closable object; a type with more state embeds it
// first in its own.  Zero-filled by tp_alloc: no engine, open, idle.
template <class E>
struct closable_object {
    PyObject_HEAD
    E* engine;        // owned, or nullptr
    int closed;       // set by close(), cleared by a successful __init__
    busy_guard busy;  // the calls running on the engine without the interpreter lock
};

// The behaviour of a closable type over engine E freed by Free, in the words
// of W (a closable_words of static storage).
template <class E, auto Free, const closable_words& W>
struct closable_traits {
    using object = closable_object<E>;

    static object* of(PyObject* self) { return reinterpret_cast<object*>(self); }

    static void free_engine(PyObject* self) { free_owned<Free>(of(self)->engine); }

    // Frees the engine (a closed object holds none).
    static void tp_dealloc(PyObject* self) { dealloc<free_engine>(self); }

    // The accessor: true with the engine of an open object in *engine
    // (nullptr for an object without one, where such an object answers as
    // an empty one); false with RuntimeError: the busy error (exclusive
    // types), W.closed, W.uninitialised.  Converting an argument or making
    // a Python object can run code that closes or re-initialises this very
    // object: call it after the method's last conversion and allocation
    // (and once before them too where the type tests the flag first), and
    // use the engine only until the next call that can run Python code.
    static bool open(PyObject* self, E** engine)
    {
        object* o = of(self);
        if (!W.shared && refuse_busy(o->busy)) return false;
        if (o->closed) {
            PyErr_SetString(PyExc_RuntimeError, W.closed);
            return false;
        }
        if (!o->engine && W.uninitialised) {
            PyErr_SetString(PyExc_RuntimeError, W.uninitialised);
            return false;
        }
        *engine = o->engine;
        return true;
    }

    // The engine, or nullptr with the RuntimeError of open (types whose
    // object without an engine raises).
    static E* live(PyObject* self)
    {
        static_assert(W.uninitialised != nullptr, "an object without an engine answers as empty: use open()");
        E* e = nullptr;
        return open(self, &e) ? e : nullptr;
    }

    // close(), and __exit__(*args), which does the same: the engine freed
    // and the object marked closed; later calls do nothing (an object
    // without an engine that answers as empty stays open).  RuntimeError
    // and nothing changed while a call runs on the object without the lock.
    static PyObject* close(PyObject* self, PyObject*)
    {
        object* o = of(self);
        if (refuse_busy(o->busy)) return nullptr;
        if (o->engine || W.uninitialised) {
            free_engine(self);
            o->closed = 1;
        }
        Py_RETURN_NONE;
    }

    static PyObject* exit(PyObject* self, PyObject*) { return close(self, nullptr); }

    // __init__ on an object, where the type starts over (before its
    // conversions, or after them): the engine it holds is freed.  The
    // object is then as a failed __init__ leaves it: open without an engine
    // where such an object raises; otherwise closed if it held an engine
    // (an object that held one never answers as an empty one).  False, with
    // the busy error and nothing changed, while a call runs on the object
    // without the lock.
    static bool begin_init(PyObject* self)
    {
        object* o = of(self);
        if (refuse_busy(o->busy)) return false;
        if (W.uninitialised) {
            free_engine(self);
            o->closed = 0;
        } else if (o->engine) {
            free_engine(self);
            o->closed = 1;
        }
        return true;
    }

    // The __init__ tail, after every conversion: e (a new engine) becomes
    // the object's and the object is open.  An engine that code run by the
    // conversions stored meanwhile is freed first; while a call that such
    // code started runs without the lock, e is freed instead and the busy
    // error raised.  Returns 0 or -1.
    static int store(PyObject* self, E* e)
    {
        object* o = of(self);
        if (refuse_busy(o->busy)) {
            Free(e);
            return -1;
        }
        free_engine(self);
        o->engine = e;
        o->closed = 0;
        return 0;
    }

    // A new object of `type` (its own tp_alloc, __init__ not run) holding e;
    // e is freed when the object cannot be made.
    static PyObject* adopt(PyTypeObject* type, E* e)
    {
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) {
            Free(e);
            return nullptr;
        }
        of(self)->engine = e;
        of(self)->closed = 0;
        return self;
    }
};

// An engine that an object builds on first use and owns in `slot` (a
// Synth's generator, a stream's pacer), or nullptr with an error: the busy
// error while a call runs on the object without the lock, else the error
// build() raised when it returned nullptr (the slot then stays empty and
// the next call builds again).
template <class E, class Build>
E* built_on_first_use(const busy_guard& g, E*& slot, Build&& build)
{
    if (refuse_busy(g)) return nullptr;
    if (!slot) slot = build();
    return slot;
}

// The behaviour of a type whose object holds one Python object from its
// __init__ on, in member Held of O (a Segment's list of sources, a
// Timeline's list of segments); an object made by the type's __new__ alone
// holds none, and every operation that needs it raises RuntimeError
// Uninitialised (a char array of static storage).
template <class O, PyObject* O::*Held, const char* Uninitialised>
struct holder_traits {
    // The held object (borrowed), or nullptr with the RuntimeError.
    static PyObject* held(PyObject* self)
    {
        PyObject* h = reinterpret_cast<O*>(self)->*Held;
        if (!h) PyErr_SetString(PyExc_RuntimeError, Uninitialised);
        return h;
    }

    // Takes `v` (a new reference, stolen) in place of the held object, which
    // is released after.
    static void replace(PyObject* self, PyObject* v) { Py_XSETREF(reinterpret_cast<O*>(self)->*Held, v); }

    static void release(PyObject* self) { Py_CLEAR(reinterpret_cast<O*>(self)->*Held); }

    static void tp_dealloc(PyObject* self) { dealloc<release>(self); }
};

}  // namespace zk::py
