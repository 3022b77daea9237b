// Python module `zelkor.telemetry`: a stand-in for the package's telemetry
// module, offering exactly the telemetry context the acquisition engines
// write into (common/zk_tlm.h) and the little an owner needs around it: a
// stamp to set, the pending records to take, the dropped count and the probe
// table to read, and probe registration through the engines' own call.
//
// The context, its ring and its records are one block owned by the capsule
// `_capsule`, so whoever holds the capsule (an engine's binding while the
// context is attached) keeps the memory alive even after the Context object
// itself is gone.
#include "zk_py.h"

#include <atomic>
#include <cstring>

#include "aligned_buffer.h"
#include "platform.h"
#include "zk_tlm.h"

namespace {

namespace py = zk::py;

// Block layout (one aligned block, zk::aligned_alloc): the context, the
// ring on its own 64-byte lines, the records.
constexpr size_t kRingAt = (sizeof(zk_tlm_t) + zk::ALIGNED_LINE - 1) / zk::ALIGNED_LINE * zk::ALIGNED_LINE;
// No rounding is done between ring and records; the assertion below checks at compile time that
// this offset suits the records' alignment.
constexpr size_t kRecordsAt = kRingAt + sizeof(zk_tlm_ring_t);
static_assert(kRecordsAt % alignof(zk_tlm_record_t) == 0 && alignof(zk_tlm_ring_t) <= zk::ALIGNED_LINE);

// Capsule destructor, run when the last reference to the capsule goes. The pointer lookup checks
// the capsule's name and sets an exception on failure, which is cleared because a destructor has
// no caller to report it to.
void free_block(PyObject* capsule)
{
    void* p = PyCapsule_GetPointer(capsule, ZK_TLM_CAPSULE_NAME);
    if (p) zk::aligned_free(p);
    else PyErr_Clear();
}

// The object holds one reference to the capsule and a plain pointer into its block, so ctx stays
// valid for as long as that reference is held.
struct context_object {
    PyObject_HEAD
    PyObject* capsule;  // owns the block
    zk_tlm_t* ctx;      // the capsule's pointer
};

zk_tlm_t* ctx_of(PyObject* self) { return reinterpret_cast<context_object*>(self)->ctx; }

// An unsigned 64-bit integer from any object with __index__; OverflowError
// for negative or too large values (never wrapped).
int conv_u64(PyObject* o, void* out)
{
    // The function follows the "O&" converter protocol: 1 on success, 0 with an exception set. The
    // stamp setter calls it directly under the same convention.
    py::ref i(PyNumber_Index(o));
    if (!i) return 0;
    const unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
    // The all-ones result is also the valid value 2**64 - 1, so only a pending exception tells an
    // error from that number.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return 0;
    *static_cast<uint64_t*>(out) = v;
    return 1;
}

// Builds the block in stages, each with one owner: first the buffer guard, then the capsule, then
// the new object. A failure at any stage returns null, and the current owner releases what exists
// so far.
PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"capacity", nullptr};
    uint64_t capacity;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&:Context", py::kwnames(k), conv_u64, &capacity))
        return nullptr;
    // Clearing the lowest set bit leaves zero only for a power of two or 0: 1024 & 1023 is 0 and
    // passes, while 12 & 11 is 8 and is refused. The ring's index mask relies on this.
    if (capacity & (capacity - 1)) {
        PyErr_Format(PyExc_ValueError, "capacity must be a power of two or 0, got %llu",
                     static_cast<unsigned long long>(capacity));
        return nullptr;
    }
    // The budget checks the multiplication as well as the memory. With 16-byte records, a capacity
    // of 2**60 would need 2**64 bytes; that overflow is refused here instead of wrapping to a
    // small block. budget.total may be used only after fits() has passed.
    zk::mem_budget budget;
    budget.add(kRecordsAt);
    budget.add(capacity, sizeof(zk_tlm_record_t));
    if (!budget.fits()) {
        PyErr_Format(PyExc_MemoryError, "Context: %llu records cannot be held",
                     static_cast<unsigned long long>(capacity));
        return nullptr;
    }
    // The guard keeps the block until the capsule exists. Once it does, release() must follow, or
    // the guard and free_block would both free the same memory.
    zk::aligned_buffer<unsigned char> owned(static_cast<unsigned char*>(zk::aligned_alloc(budget.total)));
    if (!owned) return PyErr_NoMemory();
    py::ref capsule(PyCapsule_New(owned.get(), ZK_TLM_CAPSULE_NAME, free_block));
    if (!capsule) return nullptr;
    void* block = owned.release();  // the capsule's now
    // The records are written before they are read: only the header is cleared.
    std::memset(block, 0, kRecordsAt);
    auto* base = static_cast<unsigned char*>(block);
    auto* ctx = reinterpret_cast<zk_tlm_t*>(base);
    auto* ring = reinterpret_cast<zk_tlm_ring_t*>(base + kRingAt);
    // An empty ring gets a null record pointer and mask 0. Otherwise the mask is capacity - 1,
    // which turns a running counter into a slot: with 1024 records, counter 1030 lands in slot
    // 1030 & 1023 = 6.
    ring->records = capacity ? reinterpret_cast<zk_tlm_record_t*>(base + kRecordsAt) : nullptr;
    ring->mask = capacity ? capacity - 1 : 0;
    ring->capacity = capacity;
    ctx->ring = ring;

    // If this allocation fails, the capsule reference is dropped on return and its destructor
    // frees the block.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* o = reinterpret_cast<context_object*>(self);
    // Nothing between the allocation and these two assignments can fail, so no half-filled object
    // reaches the caller.
    o->capsule = capsule.release();
    o->ctx = ctx;
    return self;
}

void context_dealloc(PyObject* self)
{
    // Only this object's reference is dropped; the block is freed now only if nobody else holds
    // the capsule.
    Py_XDECREF(reinterpret_cast<context_object*>(self)->capsule);
    Py_TYPE(self)->tp_free(self);
}

PyObject* context_get_capsule(PyObject* self, void*)
{
    // The caller receives its own reference, which keeps the context's memory alive independently
    // of this object.
    return Py_NewRef(reinterpret_cast<context_object*>(self)->capsule);
}

PyObject* context_get_stamp(PyObject* self, void*)
{
    zk_tlm_t* c = ctx_of(self);
    // The stamp is a plain integer in the shared layout, so atomic_ref prevents a torn or racing
    // access. Relaxed order is enough because no other data are published through it.
    return PyLong_FromUnsignedLongLong(std::atomic_ref<uint64_t>(c->stamp).load(std::memory_order_relaxed));
}

int context_set_stamp(PyObject* self, PyObject* value, void*)
{
    // Python calls a setter with a null value for `del`, so that case is turned away before the
    // conversion uses the value.
    if (py::refuse_delete(value, "stamp")) return -1;
    uint64_t v;
    // Conversion comes before the store, so a bad value raises and leaves the old stamp in place.
    if (!conv_u64(value, &v)) return -1;
    std::atomic_ref<uint64_t>(ctx_of(self)->stamp).store(v, std::memory_order_relaxed);
    return 0;
}

PyObject* context_get_dropped(PyObject* self, void*)
{
    zk_tlm_ring_t* ring = ctx_of(self)->ring;
    return PyLong_FromUnsignedLongLong(std::atomic_ref<uint64_t>(ring->dropped).load(std::memory_order_relaxed));
}

// The dtype is kept in a static cache between calls. Its offsets and item size come from the C
// struct, so records can be copied into the array as raw bytes; a changed struct field needs its
// entry here changed too.
PyArray_Descr* record_descr()
{
    static PyArray_Descr* cache = nullptr;
    return py::record_dtype(&cache,
                            {{"stamp", "<u8", offsetof(zk_tlm_record_t, stamp)},
                             {"value", "<f4", offsetof(zk_tlm_record_t, value)},
                             {"probe", "<u2", offsetof(zk_tlm_record_t, probe)}},
                            sizeof(zk_tlm_record_t));
}

// The consumer: takes every published record, oldest first.
PyObject* context_records(PyObject* self, PyObject*)
{
    zk_tlm_ring_t* ring = ctx_of(self)->ring;
    PyArray_Descr* descr = record_descr();
    if (!descr) return nullptr;
    // The position is loaded here and stored at the end without compare-and-swap, so a ring must
    // have only one consumer at a time.
    const uint64_t r = std::atomic_ref<uint64_t>(ring->read).load(std::memory_order_relaxed);  // ours alone
    // Acquire order makes the record contents stored before a release of this counter visible to
    // the copies below.
    const uint64_t w = std::atomic_ref<uint64_t>(ring->write).load(std::memory_order_acquire);
    const uint64_t cap = ring->capacity;
    // Both counters run on without being reduced to the capacity, so their unsigned difference is
    // the number pending, even across a wrap of 64 bits. Clamping to the capacity keeps the copies
    // inside the storage and gives 0 for an empty ring.
    const uint64_t n = w - r <= cap ? w - r : cap;
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    // The array constructor takes over one reference, so one is added first to keep the cached
    // dtype alive.
    Py_INCREF(descr);  // stolen
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, nullptr, 0, nullptr);
    // Returning here leaves the read counter alone, so the records stay pending for a later call.
    if (!arr) return nullptr;
    // With nothing to take, the copy is skipped, which also keeps the null record pointer of a
    // zero-capacity ring out of memcpy.
    if (n) {
        auto* out = static_cast<zk_tlm_record_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
        const uint64_t at = r & ring->mask;
        // The run may wrap past the end of the storage. With cap 8, r = 14 and w = 19, n is 5, at
        // is 6 and first is 2: slots 6 and 7 are copied first, then slots 0 to 2. Without a wrap
        // the second copy has length 0.
        const uint64_t first = n < cap - at ? n : cap - at;  // up to the end of the storage
        std::memcpy(out, ring->records + at, first * sizeof(zk_tlm_record_t));
        std::memcpy(out + first, ring->records, (n - first) * sizeof(zk_tlm_record_t));
    }
    // This store must follow both copies, and release order keeps it there: moved earlier, it
    // would offer the writer slots that are still being read.
    std::atomic_ref<uint64_t>(ring->read).store(r + n, std::memory_order_release);  // the slots are free again
    return arr;
}

PyObject* context_probes(PyObject* self, PyObject*)
{
    zk_tlm_t* c = ctx_of(self);
    // The count is limited to the table size so that the loop cannot index past the probe array.
    const uint32_t count = c->count < ZK_TLM_MAX_PROBES ? c->count : ZK_TLM_MAX_PROBES;
    py::ref list(PyList_New(count));
    if (!list) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        zk_tlm_probe_t& p = c->probes[i];
        // "N" hands the new name string over to the tuple, and a failed decode makes the whole
        // call return null with its exception. The strnlen bound stops at the field's end when a
        // name has no terminator. The casts match the argument widths that "k" and "K" read.
        PyObject* t = Py_BuildValue(
            "(NkkK)", PyUnicode_DecodeUTF8(p.name, strnlen(p.name, sizeof p.name), "surrogateescape"),
            static_cast<unsigned long>(std::atomic_ref<uint32_t>(p.decim).load(std::memory_order_relaxed)),
            static_cast<unsigned long>(std::atomic_ref<uint32_t>(p.phase).load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(std::atomic_ref<uint64_t>(p.emitted).load(std::memory_order_relaxed)));
        // The partly filled list is released on this return; its unset slots are null, which list
        // destruction accepts.
        if (!t) return nullptr;
        // The list takes over the reference to t, so it is not released here.
        PyList_SET_ITEM(list.get(), i, t);
    }
    return list.release();
}

PyObject* context_register_probe(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"name", "decim", nullptr};
    const char* name;
    // The converter runs only when decim is passed, so this value is the default.
    uint32_t decim = 1;
    // "s" borrows the UTF-8 bytes from the argument and refuses a string with an embedded null
    // character, so the name is complete as a C string.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|O&:register_probe", py::kwnames(k), &name, py::conv_u32_mask,
                                     &decim))
        return nullptr;
    // The low 32 bits are reinterpreted as signed: 2**31 arrives as -2147483648, and 2**32 + 3
    // arrives as 3.
    const int32_t id = zk_tlm_register_probe(ctx_of(self), name, static_cast<int32_t>(decim));
    // A negative result is an error code and becomes an exception; zero and above are table
    // indexes.
    if (id < 0) return py::raise_rc("register_probe failed", id);
    return PyLong_FromLong(id);
}

const char context_doc[] =
    "Context(capacity)\n"
    "--\n\n"
    "Telemetry context: a table of up to 64 named probes and a ring of\n"
    "16-byte records that an acquisition engine writes after every decided\n"
    "dwell once the context is attached (``Acquisition.set_telemetry``).\n\n"
    "This is a stand-in for the package's telemetry module: it offers the\n"
    "context's fixed memory layout and the owner's side of it, nothing more.\n\n"
    "Parameters\n----------\n"
    "capacity : int\n    Records the ring holds: a power of two, or 0 for a ring that takes\n"
    "    nothing (every record is counted in ``dropped``).\n\n"
    "Raises\n------\n"
    "ValueError\n    capacity is neither a power of two nor 0.\n"
    "OverflowError\n    capacity is negative or above 2**64 - 1.\n"
    "MemoryError\n    The ring cannot be held.\n\n"
    "Notes\n-----\n"
    "The engine writes through the capsule ``_capsule``; the context's memory\n"
    "lives as long as the capsule does. Records are consumed by ``records()``\n"
    "only; a full ring drops new records and counts them.\n\n"
    "Examples\n--------\n"
    ">>> ctx = Context(1024)\n>>> ctx.register_probe(\"acq.stat\")\n0\n"
    ">>> ctx.stamp = 7\n>>> ctx.records().size, ctx.dropped\n(0, 0)\n";

// The type is given a pointer to this vector's storage, so the vector must live as long as the
// type and must not be resized after module initialisation.
std::vector<PyMethodDef> context_methods = py::method_table({{
    {"records", context_records, METH_NOARGS,
     PyDoc_STR("records()\n--\n\nTake every pending record, oldest first.\n\n"
               "Returns\n-------\nnumpy.ndarray\n    Structured, fields ``stamp`` (uint64, the context's stamp at\n"
               "    emission), ``value`` (float32) and ``probe`` (uint16, the probe's\n"
               "    index in ``probes()``). The records are consumed: a second call\n"
               "    returns only records written since.\n\n"
               "Examples\n--------\n>>> Context(16).records().dtype.names\n('stamp', 'value', 'probe')\n")},
    {"probes", context_probes, METH_NOARGS,
     PyDoc_STR("probes()\n--\n\nThe probe table in index order.\n\n"
               "Returns\n-------\nlist of tuple\n    One ``(name, decim, phase, emitted)`` per probe: the name (its\n"
               "    bytes decoded as UTF-8 with surrogateescape, so a name cut inside a\n"
               "    character round-trips), the decimation, the events since the last\n"
               "    emission and the records written for it.\n\n"
               "Examples\n--------\n>>> ctx = Context(16)\n>>> ctx.register_probe(\"x\", 3)\n0\n"
               ">>> ctx.probes()\n[('x', 3, 2, 0)]\n")},
    {"register_probe", py::kw_method(context_register_probe), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("register_probe(name, decim=1)\n--\n\nRegister a probe, or re-arm the one of that name.\n\n"
               "The engines register their probes through the same call.\n\n"
               "Parameters\n----------\nname : str\n    At most 31 bytes in UTF-8, case-sensitive.\n"
               "decim : int, optional\n    Emit every decim-th event. Taken as unsigned 32-bit without\n"
               "    overflow check, then as signed 32-bit: values from 2**31 on act as a\n"
               "    huge decimation (the first event emits, then practically none).\n\n"
               "Returns\n-------\nint\n    The probe's index. A new probe is appended; an existing name keeps\n"
               "    its index and emitted count and takes the new decim. Either way\n"
               "    phase is set to decim - 1, so its next event emits.\n\n"
               "Raises\n------\nValueError\n    \"register_probe failed (rc=-4)\": decim is 0, the name has 32\n"
               "    bytes or more, or the table already holds 64 probes.\n\n"
               "Examples\n--------\n>>> ctx = Context(16)\n>>> ctx.register_probe(\"a\"), ctx.register_probe(\"b\", 2)\n"
               "(0, 1)\n>>> ctx.register_probe(\"a\", 4)\n0\n")},
}});

// An entry with a null setter is read-only from Python, and the all-null entry ends the table.
PyGetSetDef context_getset[] = {
    {"_capsule", context_get_capsule, nullptr,
     PyDoc_STR("PyCapsule named \"zelkor.telemetry.zk_tlm\": the context's address, handed to\n"
               "engines. It owns the context's memory (read-only)."),
     nullptr},
    {"stamp", context_get_stamp, context_set_stamp,
     PyDoc_STR("int: unsigned 64-bit value copied into every record written from now on;\n"
               "the engines never change it."),
     nullptr},
    {"dropped", context_get_dropped, nullptr,
     PyDoc_STR("int: records refused because the ring was full or has no capacity\n(read-only)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Starts out zeroed and is filled in during module initialisation; it is not usable as a type
// before that.
PyTypeObject Context_Type;

PyModuleDef module_def = py::module_def(
    "telemetry",
    PyDoc_STR("Telemetry contexts: a stand-in for the package's telemetry module, offering\n"
              "the context that acquisition engines write probe records into."),
    nullptr);

}  // namespace

// The import system finds this function by name, so the part after PyInit_ must stay equal to the
// module's name.
PyMODINIT_FUNC PyInit_telemetry(void)
{
    // The type is completed before the module that exposes it is made. The instance size passed
    // here must be that of context_object, since tp_alloc reserves the fields from it.
    py::define_type(Context_Type, {"zelkor.telemetry.Context", context_doc,
                                   static_cast<Py_ssize_t>(sizeof(context_object)), context_new, context_dealloc,
                                   nullptr, context_methods.data(), context_getset});
    return py::make_module(&module_def, {{"Context", &Context_Type}});
}
