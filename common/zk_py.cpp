/*
 * Supplies the compiled half of the binding layer: it sets up types and modules, converts
 * arguments, raises the shared errors and checks or wraps NumPy output arrays. define_type and
 * method_table fill static tables first, and make_module then imports NumPy and readies the types,
 * which has to happen before the array functions run because they call through the imported API
 * table. Failures leave a Python exception pending and come back as nullptr, -1, 0 or false, so a
 * caller can return at once; refuse_delete is the reverse, true meaning refused. Dtypes and
 * struct-sequence types are cached in slots that the callers own.
 */
#include "zk_py.h"

#include <string>

#include "zk_interrupt.h"
#include "zk_tlm.h"

namespace zk::py {

PyModuleDef module_def(const char* name, const char* doc, PyMethodDef* functions)
{
    // The size of -1 tells Python that the module keeps its state in globals, so it is not set up
    // separately for each sub-interpreter.
    return {PyModuleDef_HEAD_INIT, name, doc, -1, functions, nullptr, nullptr, nullptr, nullptr};
}

PyObject* make_module(PyModuleDef* def, std::initializer_list<type_entry> types)
{
    if (import_numpy() < 0) return nullptr;
    for (const type_entry& e : types)
        if (PyType_Ready(e.type) < 0) return nullptr;
    PyObject* m = PyModule_Create(def);
    if (!m) return nullptr;
    for (const type_entry& e : types) {
        // PyModule_AddObjectRef takes its own reference instead of stealing one, so the type's
        // count needs no adjustment on either path and a failure only has to drop the module.
        if (e.attr && PyModule_AddObjectRef(m, e.attr, reinterpret_cast<PyObject*>(e.type)) < 0) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}

PyObject* raise_busy()
{
    PyErr_SetString(PyExc_RuntimeError, "busy: another thread is using this object");
    return nullptr;
}

PyObject* raise_rc(const char* msg, long long rc)
{
    PyErr_Format(PyExc_ValueError, "%s (rc=%lld)", msg, rc);
    return nullptr;
}

PyObject* raise_create_failed(const char* create_fn)
{
    PyErr_Format(PyExc_MemoryError, "%s returned NULL", create_fn);
    return nullptr;
}

int parse_enum(const char* given, word_table words, const char* param)
{
    int i = word_index(given, words);
    if (i >= 0) return i;
    std::string msg = std::string(param) + " must be one of ";
    bool first = true;
    // The parameter name and the words become part of the format string itself, so they must
    // contain no '%'. With param "mode" and words "a" and "b", given "c" yields: mode must be one
    // of "a", "b", got 'c'.
    for (const char* w : words) {
        if (!first) msg += ", ";
        msg += '"';
        msg += w;
        msg += '"';
        first = false;
    }
    // The given word goes through %s rather than into the format, so a '%'
    // in it is echoed as it came.
    msg += ", got '%s'";
    PyErr_Format(PyExc_ValueError, msg.c_str(), given);
    return -1;
}

int parse_enum_fmt(const char* given, word_table words, const char* fmt)
{
    int i = word_index(given, words);
    if (i >= 0) return i;
    PyErr_Format(PyExc_ValueError, fmt, given);
    return -1;
}

bool refuse_delete(PyObject* value, const char* attr)
{
    // Python calls a setter with a null value for `del`, so a setter has to ask this before it
    // converts the value.
    if (value) return false;
    PyErr_Format(PyExc_TypeError, "cannot delete attribute '%s'", attr);
    return true;
}

int conv_u32_mask(PyObject* o, void* out)
{
    // Only int and its subclasses, bool included, pass; an object that merely has __index__ is
    // refused, so no such method runs here.
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "integer argument expected, got %.200s", Py_TYPE(o)->tp_name);
        return 0;
    }
    unsigned long long v = PyLong_AsUnsignedLongLongMask(o);
    // All ones is also a valid result, so only a pending exception marks failure. For example, -1
    // masks to 2^64-1 and is stored as 4294967295, while 2^32+5 is stored as 5.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return 0;
    *static_cast<uint32_t*>(out) = static_cast<uint32_t>(v);
    return 1;
}

PyObject* tlm_capsule(PyObject* tlm, void** ctx)
{
    // Both branches end up owning one reference, which release() hands to the caller on success
    // and the destructor drops on failure. *ctx is written only once the capsule's name has
    // matched.
    ref cap = PyCapsule_CheckExact(tlm) ? ref::borrow(tlm) : ref(PyObject_GetAttrString(tlm, "_capsule"));
    if (!cap) return nullptr;
    void* p = PyCapsule_GetPointer(cap.get(), ZK_TLM_CAPSULE_NAME);
    if (!p) return nullptr;
    *ctx = p;
    return cap.release();
}

zk_interrupt_guard* interrupt_guard_record()
{
    ref mod(PyImport_ImportModule(ZK_INTERRUPT_MODULE));
    if (!mod) return nullptr;
    ref cap(PyObject_GetAttrString(mod.get(), ZK_INTERRUPT_ATTR));
    if (!cap) return nullptr;
    // Both references are dropped on return. The pointer outlives them because the owning module
    // keeps the record for the life of the process.
    return static_cast<zk_interrupt_guard*>(PyCapsule_GetPointer(cap.get(), ZK_INTERRUPT_CAPSULE_NAME));
}

bool in_array::convert(PyObject* obj, int typenum, bool forcecast)
{
    Py_XDECREF(a_);
    // Cleared before the conversion, so a failed one leaves an empty holder and the destructor
    // cannot drop the old array twice.
    a_ = nullptr;
    int flags = NPY_ARRAY_IN_ARRAY | (forcecast ? NPY_ARRAY_FORCECAST : 0);
    a_ = reinterpret_cast<PyArrayObject*>(PyArray_FROMANY(obj, typenum, 0, 0, flags));
    return a_ != nullptr;
}

// An `out` the caller may write `descr` items into from its start.
static bool usable_out(PyArrayObject* o, PyArray_Descr* descr)
{
    // Type equivalence also covers byte order, so a byte-swapped array is refused. Contiguity lets
    // the engine treat the data as one flat run, whatever the number of dimensions.
    return PyArray_EquivTypes(descr, PyArray_DESCR(o)) && PyArray_ISWRITEABLE(o) && PyArray_IS_C_CONTIGUOUS(o);
}

// The alignment the engine's items of `descr` need: that of the type, or
// for a record the strictest of its fields (a record dtype built from
// offsets says 1 for itself).
static npy_intp item_alignment(PyArray_Descr* descr)
{
    npy_intp a = PyDataType_ALIGNMENT(descr);
    if (PyDataType_HASFIELDS(descr)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // Each field's value is a tuple that starts with its dtype, and nested records are handled
        // by recursion. A packed record reporting 1, with an 8-byte and a 4-byte aligned field,
        // gives 8.
        while (PyDict_Next(PyDataType_FIELDS(descr), &pos, &key, &value)) {
            if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) < 1) continue;
            auto* f = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(value, 0));
            const npy_intp fa = item_alignment(f);
            if (fa > a) a = fa;
        }
    }
    return a > 0 ? a : 1;
}

// The engine writes its items through typed pointers: an `out` whose data
// starts off their alignment (a view at an odd byte offset) is refused with
// ValueError rather than written through a misaligned pointer.
static bool aligned_out(PyArrayObject* o, PyArray_Descr* descr)
{
    const npy_intp a = item_alignment(descr);
    const uintptr_t at = reinterpret_cast<uintptr_t>(PyArray_DATA(o));
    // With an alignment of 8, data at address 4104 passes, while 4100 leaves a remainder of 4 and
    // is refused.
    if (at % static_cast<uintptr_t>(a) == 0) return true;
    PyErr_Format(PyExc_ValueError, "out is misaligned: its data must start on a multiple of %zd bytes",
                 static_cast<Py_ssize_t>(a));
    return false;
}

bool check_out(PyObject* out, int typenum)
{
    bool ok = false;
    if (out && PyArray_Check(out)) {
        PyArray_Descr* native = PyArray_DescrFromType(typenum);
        if (!native) return false;
        ok = usable_out(reinterpret_cast<PyArrayObject*>(out), native);
        // Returns here so that the ValueError already set is not replaced by the TypeError below.
        if (ok && !aligned_out(reinterpret_cast<PyArrayObject*>(out), native)) {
            Py_DECREF(native);
            return false;
        }
        Py_DECREF(native);
    }
    if (!ok)
        PyErr_SetString(PyExc_TypeError, "out must be a writable, C-contiguous ndarray of the output dtype");
    return ok;
}

PyObject* raise_out_too_small(uint64_t have, uint64_t need)
{
    PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", static_cast<size_t>(have),
                 static_cast<size_t>(need));
    return nullptr;
}

PyObject* new_vector(uint64_t n, int typenum)
{
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    return PyArray_SimpleNew(1, dims, typenum);
}

PyObject* view_of(PyArrayObject* out, PyArray_Descr* descr, uint64_t n)
{
    // n is not checked against the size of out, so the caller must guarantee that it fits. The
    // CARRAY flags likewise rely on out having already been found contiguous, aligned and
    // writable.
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    // Steals descr.
    PyObject* v = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, PyArray_DATA(out),
                                       NPY_ARRAY_CARRAY, nullptr);
    if (!v) return nullptr;
    Py_INCREF(out);
    // Steals the reference to out, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(v), reinterpret_cast<PyObject*>(out)) < 0) {
        // The view does not own the data, so dropping it leaves the caller's array intact.
        Py_DECREF(v);
        return nullptr;
    }
    return v;
}

PyArray_Descr* record_dtype(PyArray_Descr** cache, std::initializer_list<record_field> fields,
                            Py_ssize_t itemsize)
{
    // A filled cache wins without a look at the other arguments, so each record layout needs its
    // own slot. An error leaves the slot empty, and the next call tries again.
    if (*cache) return *cache;
    ref names(PyList_New(0)), formats(PyList_New(0)), offsets(PyList_New(0));
    if (!names || !formats || !offsets) return nullptr;
    for (const record_field& f : fields) {
        ref n(PyUnicode_FromString(f.name)), t(PyUnicode_FromString(f.format)), o(PyLong_FromSsize_t(f.offset));
        if (!n || !t || !o) return nullptr;
        if (PyList_Append(names.get(), n.get()) < 0 || PyList_Append(formats.get(), t.get()) < 0 ||
            PyList_Append(offsets.get(), o.get()) < 0)
            return nullptr;
    }
    ref size(PyLong_FromSsize_t(itemsize));
    ref desc(PyDict_New());
    if (!size || !desc) return nullptr;
    if (PyDict_SetItemString(desc.get(), "names", names.get()) < 0 ||
        PyDict_SetItemString(desc.get(), "formats", formats.get()) < 0 ||
        PyDict_SetItemString(desc.get(), "offsets", offsets.get()) < 0 ||
        PyDict_SetItemString(desc.get(), "itemsize", size.get()) < 0)
        return nullptr;
    PyArray_Descr* d = nullptr;
    if (!PyArray_DescrConverter(desc.get(), &d)) return nullptr;
    *cache = d;  // kept for the life of the process
    return d;
}

bool check_record_out(PyObject* out, PyArray_Descr* descr)
{
    PyObject* have = Py_None;  // the dtype named in the error
    if (out && PyArray_Check(out)) {
        auto* o = reinterpret_cast<PyArrayObject*>(out);
        // Once the dtype and layout fit, misalignment is the only possible refusal, and
        // aligned_out sets its own error for it.
        if (usable_out(o, descr)) return aligned_out(o, descr);
        have = reinterpret_cast<PyObject*>(PyArray_DESCR(o));
    }
    PyErr_Format(PyExc_TypeError, "out must be a writable, C-contiguous ndarray of dtype %R, not %R",
                 reinterpret_cast<PyObject*>(descr), have);
    return false;
}

PyTypeObject* struct_seq_type(PyTypeObject** cache, PyStructSequence_Desc* desc)
{
    // A failed creation leaves the slot null, so a later call retries.
    if (!*cache) *cache = PyStructSequence_NewType(desc);
    return *cache;
}

PyObject* enter(PyObject* self, PyObject*)
{
    return Py_NewRef(self);
}

std::vector<PyMethodDef> method_table(std::initializer_list<std::vector<PyMethodDef>> parts)
{
    std::vector<PyMethodDef> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    // Python reads the table up to the first null name, so the parts must not carry sentinels of
    // their own: one in the middle would hide the methods after it.
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
}

void define_type(PyTypeObject& t, const type_desc& desc)
{
    // The type pointer stays null until PyType_Ready fills it in. Slots not assigned below keep
    // what they held, so t should start zeroed, as static storage does.
    t.ob_base = {PyObject_HEAD_INIT(nullptr) 0};
    t.tp_name = desc.name;
    t.tp_doc = desc.doc;
    t.tp_basicsize = desc.basicsize;
    t.tp_itemsize = 0;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_new = desc.tp_new;
    t.tp_dealloc = desc.tp_dealloc;
    t.tp_init = desc.tp_init;
    // Only pointers are stored, here as for the name, doc and getset, so what they point to must
    // live as long as the type.
    t.tp_methods = desc.methods;
    t.tp_getset = desc.getset;
}

}  // namespace zk::py
