// zelkor._tessel_compose_tests: test-only access to the composer library
// without a Python surface of its own: the framing test, the deep copy and
// the release of the scene records, the framing validation (with the rule
// that refuses), burst lengths, the effective SNR, the synth of one
// composer instance, frame_desc_add_seq_field, the scene JSON reader and
// writer over bare records, the interrupt guard, the realtime pacer, the
// Doppler channel (the handle type DopplerChannel, doppler_channel_tests.cpp),
// and the composer engine and its draws, run by this module's own copy of
// the library over the records of Segment objects (an engine made here never
// meets the tessel_compose module's code, whose lookup tables are its own).
// Records are those of Synth objects (read through the module's object
// layout), shaped here where Python cannot reach (a frame description,
// generated sequences, a literal without bits, the interleaver), or deep
// copies held by capsules.  This module has its own copy of the library, so
// its own guard: bind() it first.  Not part of the public surface.
#include "compose_binding.h"

#include <cstring>
#include <vector>

#include "compose_engine.h"
#include "doppler_channel.h"
#include "doppler_channel_tests.h"
#include "draws.h"
#include "interrupt_guard.h"
#include "pacer.h"
#include "scene_limits.h"
#include "platform.h"
#include "scene_json.h"
#include "source_framing.h"
#include "source_renderer.h"
#include "tessel_synth.h"

namespace {

namespace py = zk::py;

// Lets Python tests reach composer internals by turning Python objects into native records,
// calling a library routine on them and returning plain values. record_of, segment_of and
// engine_of do the first step, and the dict builders at the end do the last. The poke and sequence
// functions write straight into the live record, so a test shapes a Synth or Segment first and
// then validates, copies, renders or serialises it. Native objects that must survive between calls
// sit in capsules, whose distinct names stop one kind being taken for another.
const char kCopyCapsule[] = "zelkor._tessel_compose_tests.source";
const char kEngineCapsule[] = "zelkor._tessel_compose_tests.engine";

// A type of zelkor.tessel_compose (looked up once per name).
PyTypeObject* compose_type(const char* name, PyTypeObject** cache)
{
    // A failed import or lookup leaves the cache empty, so the next call tries again instead of
    // remembering the failure. Once filled, the cache owns one reference that is never given back,
    // which keeps the type alive for later checks.
    if (!*cache) {
        py::ref m(PyImport_ImportModule("zelkor.tessel_compose"));
        if (!m) return nullptr;
        py::ref s(PyObject_GetAttrString(m.get(), name));
        if (!s) return nullptr;
        // The cast further down is valid only for a real type object, so an attribute of another
        // kind is refused before it can be cached.
        if (!PyType_Check(s.get())) {
            PyErr_Format(PyExc_TypeError, "tessel_compose.%s is not a type", name);
            return nullptr;
        }
        *cache = reinterpret_cast<PyTypeObject*>(s.release());  // kept for the process
    }
    return *cache;
}

// The cache belongs to this function, one for Synth and another in segment_type, because
// compose_type looks at the cache alone and not at the name once it is filled.
PyTypeObject* synth_type()
{
    static PyTypeObject* t = nullptr;
    return compose_type("Synth", &t);
}

PyTypeObject* segment_type()
{
    static PyTypeObject* t = nullptr;
    return compose_type("Segment", &t);
}

// Runs as the capsule's destructor, where no exception can be reported, so an error from the
// pointer lookup is cleared. The record's own buffers go first, then the block that t_copy_source
// allocated with malloc.
void free_copy(PyObject* capsule)
{
    auto* s = static_cast<tessel_source_t*>(PyCapsule_GetPointer(capsule, kCopyCapsule));
    if (!s) {
        PyErr_Clear();
        return;
    }
    source_specs_free(s, 1);
    std::free(s);
}

// The record behind a Synth or a copy capsule, else TypeError.
tessel_source_t* record_of(PyObject* o)
{
    // The capsule is tested first, so copies are recognised without importing the composer module.
    // Either way the result is borrowed: it points into the capsule's record or into the Synth
    // object itself, stays valid while that object lives, and anything written through it changes
    // that object.
    if (PyCapsule_IsValid(o, kCopyCapsule)) return static_cast<tessel_source_t*>(PyCapsule_GetPointer(o, kCopyCapsule));
    PyTypeObject* t = synth_type();
    // The import or lookup error is already set here and is passed on as it is, not replaced by
    // the TypeError below.
    if (!t) return nullptr;
    if (!PyObject_TypeCheck(o, t)) {
        PyErr_SetString(PyExc_TypeError, "expected a Synth or a copy_source() capsule");
        return nullptr;
    }
    return &reinterpret_cast<synth_object*>(o)->src;
}

// The result points inside s, so callers edit the record's sequence in place. Names are matched
// exactly, and an unknown one sets ValueError, which the callers pass on by returning null.
tessel_seq_t* seq_of(tessel_source_t* s, const char* name)
{
    if (!std::strcmp(name, "payload")) return &s->payload;
    if (!std::strcmp(name, "acq_code")) return &s->acq_code;
    if (!std::strcmp(name, "data_code")) return &s->data_code;
    if (!std::strcmp(name, "sync")) return &s->sync;
    PyErr_Format(PyExc_ValueError, "no sequence '%s'", name);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Interrupt guard
// ---------------------------------------------------------------------------

PyObject* t_guard_bind(PyObject*, PyObject*)
{
    // A null record ends the call before anything is bound, with the error left for Python to
    // raise.
    zk_interrupt_guard* g = py::interrupt_guard_record();
    if (!g) return nullptr;
    interrupt_guard_bind(g);
    Py_RETURN_NONE;
}

PyObject* t_guard_requested(PyObject*, PyObject*) { return PyBool_FromLong(interrupt_guard_requested()); }

PyObject* t_guard_slice_ms(PyObject*, PyObject*) { return PyLong_FromUnsignedLong(interrupt_guard_slice_ms()); }

// ---------------------------------------------------------------------------
// Realtime pacer
// ---------------------------------------------------------------------------

const char kPacerCapsule[] = "zelkor._tessel_compose_tests.pacer";

void free_pacer(PyObject* capsule)
{
    // The pointer lookup may leave an error set, and a destructor has no caller to hand it to, so
    // the error is dropped afterwards.
    pacer_destroy(static_cast<pacer_t*>(PyCapsule_GetPointer(capsule, kPacerCapsule)));
    PyErr_Clear();
}

// Borrowed from the capsule. Anything but a pacer capsule gives null with an error set, and the
// callers return at once on that.
pacer_t* pacer_of(PyObject* o) { return static_cast<pacer_t*>(PyCapsule_GetPointer(o, kPacerCapsule)); }

PyObject* t_pacer_create(PyObject*, PyObject* arg)
{
    const double rate = PyFloat_AsDouble(arg);
    // -1.0 is both the conversion's failure value and a possible argument, so the error state is
    // consulted before giving up. A rate that really is -1.0 goes on to pacer_create.
    if (rate == -1.0 && PyErr_Occurred()) return nullptr;
    pacer_t* p = pacer_create(rate);
    if (!p) return PyErr_NoMemory();
    PyObject* cap = PyCapsule_New(p, kPacerCapsule, free_pacer);
    // The destructor belongs to a finished capsule, so when making the capsule fails the pacer has
    // to be destroyed by hand. The null cap then carries the error out.
    if (!cap) pacer_destroy(p);
    return cap;
}

// pacer_pace(pacer, n): without the interpreter lock, as a stream paces.
PyObject* t_pacer_pace(PyObject*, PyObject* args)
{
    PyObject* o;
    unsigned long long n;
    if (!PyArg_ParseTuple(args, "OK:pacer_pace", &o, &n)) return nullptr;
    pacer_t* p = pacer_of(o);
    if (!p) return nullptr;
    {
        // The lock is dropped for the wait so that other Python threads can run meanwhile. The
        // argument tuple still holds the capsule, which keeps the pacer alive, and no Python
        // object is touched inside the block.
        py::nogil g;
        pacer_pace(p, n);
    }
    Py_RETURN_NONE;
}

// pacer_fields(pacer, paced=None) -> (rate, start, paced, due): paced is
// first set when given.
PyObject* t_pacer_fields(PyObject*, PyObject* args)
{
    PyObject* o;
    PyObject* paced = Py_None;
    if (!PyArg_ParseTuple(args, "O|O:pacer_fields", &o, &paced)) return nullptr;
    pacer_t* p = pacer_of(o);
    if (!p) return nullptr;
    // Setting the count first lets a test place the pacer at a chosen position without waiting for
    // it, since the due value returned below is computed afterwards from the changed state.
    if (paced != Py_None) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(paced);
        // The largest 64-bit value is also the failure value, so it is accepted when no error is
        // set. A test can therefore set paced to 2**64-1.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
        p->paced = v;
    }
    return Py_BuildValue("(dKKK)", p->rate, static_cast<unsigned long long>(p->start),
                         static_cast<unsigned long long>(p->paced), static_cast<unsigned long long>(pacer_due(p)));
}

PyObject* t_monotonic_ns(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(zk::monotonic_ns()); }

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

PyObject* t_source_is_framed(PyObject*, PyObject* o)
{
    // None is turned into a null pointer so that the library's own handling of a missing record
    // can be exercised. Any other object must pass record_of.
    if (o == Py_None) return PyBool_FromLong(source_is_framed(nullptr));
    tessel_source_t* s = record_of(o);
    return s ? PyBool_FromLong(source_is_framed(s)) : nullptr;
}

// noise_ref(obj): the record's noise_ref (never set from Python).
PyObject* t_noise_ref(PyObject*, PyObject* o)
{
    tessel_source_t* s = record_of(o);
    return s ? PyLong_FromUnsignedLongLong(s->noise_ref) : nullptr;
}

// poke(obj, field, value): a raw integer field the Python surface does not
// set (or sets through a conversion).
PyObject* t_poke(PyObject*, PyObject* args)
{
    PyObject* o;
    const char* name;
    unsigned long long v;
    // The K format does not check for overflow: a value beyond 64 bits is reduced modulo 2**64,
    // and -1 arrives as 2**64-1.
    if (!PyArg_ParseTuple(args, "OsK:poke", &o, &name, &v)) return nullptr;
    tessel_source_t* s = record_of(o);
    if (!s) return nullptr;
    struct f32 {
        const char* n;
        uint32_t tessel_source_t::*m;
    };
    // Maps a name to a member pointer, so one loop serves the 32-bit fields. A new entry must name
    // a uint32_t member, or it will not fit the table's type.
    static const f32 u32s[] = {
        {"interleave", &tessel_source_t::interleave}, {"interleave_unit", &tessel_source_t::interleave_unit},
        {"attach_asm", &tessel_source_t::attach_asm}, {"rs_depth", &tessel_source_t::rs_depth},
        {"randomise", &tessel_source_t::randomise},   {"convolutional", &tessel_source_t::convolutional},
        {"crc", &tessel_source_t::crc},
    };
    for (const f32& f : u32s)
        if (!std::strcmp(name, f.n)) {
            // Keeps the low 32 bits: poking 2**32+1 stores 1. Nothing is validated here, so a
            // record can be given values for the validator to judge.
            s->*f.m = static_cast<uint32_t>(v);
            Py_RETURN_NONE;
        }
    // Handled apart from the table, whose members are 32 bits wide, so that the parsed value is
    // stored without being cut down.
    if (!std::strcmp(name, "acq_reps")) {
        s->acq_reps = v;
        Py_RETURN_NONE;
    }
    PyErr_Format(PyExc_ValueError, "no field '%s' to poke", name);
    return nullptr;
}

// seq_generated(obj, name, kind, len): a generated sequence (no buffer).
PyObject* t_seq_generated(PyObject*, PyObject* args)
{
    PyObject* o;
    const char* name;
    unsigned int kind;
    unsigned long long len;
    if (!PyArg_ParseTuple(args, "OsIK:seq_generated", &o, &name, &kind, &len)) return nullptr;
    tessel_source_t* s = record_of(o);
    // record_of and seq_of both set their own error, so a single null test on q covers a wrong
    // object and an unknown name alike.
    tessel_seq_t* q = s ? seq_of(s, name) : nullptr;
    if (!q) return nullptr;
    // The old contents are cleared before the new fields go in. Clearing afterwards would wipe
    // them, and skipping it could leave a literal from before attached to a sequence now meant to
    // be generated.
    source_seq_clear(q);
    q->kind = kind;
    q->len = len;
    // Gives the sequence a fixed register width of 7, as the caller passes only kind and length.
    // The kind is stored as given, with no check that it is a known one.
    q->reg_bits = 7;
    Py_RETURN_NONE;
}

// seq_truncate(obj, name, len): a shorter length over the same buffer
// (0: a buffer of length 0).
PyObject* t_seq_truncate(PyObject*, PyObject* args)
{
    PyObject* o;
    const char* name;
    unsigned long long len;
    if (!PyArg_ParseTuple(args, "OsK:seq_truncate", &o, &name, &len)) return nullptr;
    tessel_source_t* s = record_of(o);
    tessel_seq_t* q = s ? seq_of(s, name) : nullptr;
    if (!q) return nullptr;
    // Growing is refused because the buffer is not reallocated: readers such as seq_info take len
    // bytes from literal, so a longer length would run past its end. An equal length is accepted
    // and changes nothing.
    if (len > q->len) {
        PyErr_SetString(PyExc_ValueError, "seq_truncate only shortens");
        return nullptr;
    }
    // The buffer itself is neither moved nor shrunk. Cutting 8 bits to 3 leaves the same address,
    // with the last 5 bytes unused, which buffers() can confirm.
    q->len = len;
    Py_RETURN_NONE;
}

// seq_drop_bits(obj, name): a literal that keeps its length without bits.
PyObject* t_seq_drop_bits(PyObject*, PyObject* args)
{
    PyObject* o;
    const char* name;
    if (!PyArg_ParseTuple(args, "Os:seq_drop_bits", &o, &name)) return nullptr;
    tessel_source_t* s = record_of(o);
    tessel_seq_t* q = s ? seq_of(s, name) : nullptr;
    if (!q) return nullptr;
    // The cast only removes const from memory the record owns. The pointer is nulled straight
    // after, so releasing the record later does not free it again, and a second call here frees
    // null, which does nothing.
    std::free(const_cast<uint8_t*>(q->literal));
    q->literal = nullptr;
    Py_RETURN_NONE;
}

// attach_frame(obj, fields): an owned frame description of literal fields
// (a bit array each; None for a 16-bit derived field), replacing any.
PyObject* t_attach_frame(PyObject*, PyObject* args)
{
    PyObject *o, *fields;
    if (!PyArg_ParseTuple(args, "OO:attach_frame", &o, &fields)) return nullptr;
    tessel_source_t* s = record_of(o);
    if (!s) return nullptr;
    py::ref list(PySequence_List(fields));
    if (!list) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    // The description holds a fixed array of fields, so the count is checked before anything is
    // written. Sixteen items are accepted and seventeen are refused.
    if (n > TESSEL_FRAME_MAX_FIELDS) {
        PyErr_SetString(PyExc_ValueError, "at most 16 fields");
        return nullptr;
    }
    // Zeroed memory matters: fields not reached yet have null literals, and names, repeats and
    // stages start empty. The new description stays apart from the record until it is complete, so
    // a failure leaves the old frame in place.
    auto* d = static_cast<frame_desc_t*>(std::calloc(1, sizeof(frame_desc_t)));
    if (!d) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < n; ++i) {
        frame_field_t& f = d->fields[i];
        PyObject* item = PyList_GET_ITEM(list.get(), i);
        // Counted before the field is filled, so that on a failure the release covers each field
        // begun so far. With an error at the third item the count is 3, and that third literal is
        // still null.
        d->n_fields = static_cast<uint32_t>(i + 1);
        if (item == Py_None) {
            // A derived field carries its width and a source index instead of bits, so its
            // sequence stays zeroed.
            f.derived_bits = 16;
            f.derived_by = 1;
            continue;
        }
        py::in_array a;
        if (!a.convert(item, NPY_UINT8)) {
            source_frame_free(d);
            return nullptr;
        }
        // At least one byte is requested because malloc(0) may return null, which would be
        // mistaken for lack of memory. An empty array thus becomes a literal of length 0 with a
        // non-null pointer.
        auto* lit = static_cast<uint8_t*>(std::malloc(a.count() ? a.count() : 1));
        if (!lit) {
            source_frame_free(d);
            return PyErr_NoMemory();
        }
        std::memcpy(lit, a.data<uint8_t>(), a.count());
        f.seq.kind = TESSEL_SEQ_LITERAL;
        f.seq.len = a.count();
        f.seq.literal = lit;
    }
    // The old description goes only now, when nothing can fail any more. From here the record owns
    // d.
    source_frame_free(s->frame);
    s->frame = d;
    Py_RETURN_NONE;
}

PyObject* t_copy_source(PyObject*, PyObject* o)
{
    tessel_source_t* s = record_of(o);
    if (!s) return nullptr;
    auto* c = static_cast<tessel_source_t*>(std::malloc(sizeof(tessel_source_t)));
    if (!c) return PyErr_NoMemory();
    // When the copy fails only the outer block is freed. After success the record owns buffers
    // too, so the later failure path has to release those before the block.
    if (source_spec_copy(c, s) != 0) {
        std::free(c);
        return PyErr_NoMemory();
    }
    // From here the capsule owns the copy, and free_copy releases it when the last reference goes.
    // Later edits to the original's buffers do not reach it.
    PyObject* cap = PyCapsule_New(c, kCopyCapsule, free_copy);
    if (!cap) {
        source_specs_free(c, 1);
        std::free(c);
    }
    return cap;
}

// Separates a missing buffer from an empty one: a null pointer gives None, while a non-null
// pointer with n of 0 gives empty bytes.
PyObject* bytes_or_none(const void* p, uint64_t n)
{
    if (!p) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(static_cast<const char*>(p), static_cast<Py_ssize_t>(n));
}

// (address, bytes or None, kind, len) of a sequence.
PyObject* seq_info(const tessel_seq_t& q)
{
    // A generated sequence can have a length without a literal, so the byte count follows the
    // pointer. The raw len is still reported beside it, which is how a sequence whose bits were
    // dropped can be told from an empty one.
    const uint64_t n = q.literal ? q.len : 0;
    // N hands the new bytes object over to the tuple without an extra reference. Had making it
    // failed, the null would make the whole call fail with that error.
    return Py_BuildValue("(KNIK)", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(q.literal)),
                         bytes_or_none(q.literal, n), q.kind, static_cast<unsigned long long>(q.len));
}

// buffers(obj): where the record's owned buffers are and what they hold.
PyObject* t_buffers(PyObject*, PyObject* o)
{
    tessel_source_t* s = record_of(o);
    if (!s) return nullptr;
    py::ref frame;
    if (s->frame) {
        // The stored count is limited to the array's size, so a damaged or oversized count cannot
        // lead the loop past the last field.
        const uint32_t nf = s->frame->n_fields < TESSEL_FRAME_MAX_FIELDS ? s->frame->n_fields : TESSEL_FRAME_MAX_FIELDS;
        py::ref fields(PyList_New(nf));
        if (!fields) return nullptr;
        for (uint32_t i = 0; i < nf; ++i) {
            PyObject* f = seq_info(s->frame->fields[i].seq);
            if (!f) return nullptr;
            // PyList_SET_ITEM takes over the reference to f, so f is not released here. If a later
            // item fails, the list is freed with its remaining slots still null, which Python
            // allows.
            PyList_SET_ITEM(fields.get(), i, f);
        }
        // fields gives up its reference to the N format, so the list has one owner afterwards. The
        // frame's own address comes first, letting a test see whether a copy has a description of
        // its own.
        frame = py::ref(Py_BuildValue("(KN)", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s->frame)),
                                      fields.release()));
    } else {
        frame = py::ref::borrow(Py_None);
    }
    if (!frame) return nullptr;
    // Addresses are given as integers next to the contents, so a test can check that a deep copy
    // holds equal bytes at different places. The symbols are measured in bytes: three complex
    // samples give 24.
    return Py_BuildValue(
        "{sNsNsNsNs(KN)sO}", "payload", seq_info(s->payload), "acq_code", seq_info(s->acq_code), "data_code",
        seq_info(s->data_code), "sync", seq_info(s->sync), "symbols",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s->symbols)),
        bytes_or_none(s->symbols, s->n_symbols * sizeof(cf32)), "frame", frame.get());
}

// release_segment(objs): a segment owning deep copies of the records,
// released; (sources pointer cleared, n_sources after).
PyObject* t_release_segment(PyObject*, PyObject* objs)
{
    py::ref list(PySequence_List(objs));
    if (!list) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    tessel_segment_t seg{};
    // One element is allocated even for an empty list, so a null result always means lack of
    // memory. Zeroing lets the release pass over records that have not been filled yet.
    seg.sources = static_cast<tessel_source_t*>(std::calloc(n ? static_cast<size_t>(n) : 1, sizeof(tessel_source_t)));
    if (!seg.sources) return PyErr_NoMemory();
    // The full count is set before the copies are made. If copying stops halfway, the release
    // walks over all n records, the rest of which are still zero.
    seg.n_sources = static_cast<uint64_t>(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        tessel_source_t* s = record_of(PyList_GET_ITEM(list.get(), i));
        if (!s || source_spec_copy(&seg.sources[i], s) != 0) {
            // A null s means record_of has already set its error, which must be kept. Only a
            // failed copy is reported as lack of memory.
            if (s) PyErr_NoMemory();
            segment_spec_release(&seg);
            return nullptr;
        }
    }
    segment_spec_release(&seg);
    // Read after the release on purpose: seg lives on this stack, so its pointer and count show
    // what the release left behind. The first item is True when the pointer was nulled.
    return Py_BuildValue("(OK)", seg.sources ? Py_False : Py_True, static_cast<unsigned long long>(seg.n_sources));
}

// release_unfilled(n): a segment of n sources never filled, released.
PyObject* t_release_unfilled(PyObject*, PyObject* arg)
{
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    // Covers both a failed conversion, which returns -1 with an error set, and a real negative
    // number, which gets its ValueError here.
    if (n < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "n must be >= 0");
        return nullptr;
    }
    // The zeroed records hold no buffers, as in a segment whose building stopped before the first
    // source was filled.
    tessel_segment_t seg{};
    seg.sources = static_cast<tessel_source_t*>(std::calloc(n ? static_cast<size_t>(n) : 1, sizeof(tessel_source_t)));
    if (!seg.sources) return PyErr_NoMemory();
    seg.n_sources = static_cast<uint64_t>(n);
    segment_spec_release(&seg);
    segment_spec_release(&seg);  // a released segment releases nothing more
    // A null segment, and a null array with a count of 3, exercise the releases without any record
    // behind them. Reaching the return is the test for these two calls.
    segment_spec_release(nullptr);
    source_specs_free(nullptr, 3);
    return PyBool_FromLong(seg.sources == nullptr && seg.n_sources == 0);
}

// frame_stage(obj, kind, first_field, n_fields, depth, emit_num, emit_den,
// unit_bits): a stage appended to the record's own frame description.
PyObject* t_frame_stage(PyObject*, PyObject* args)
{
    PyObject* o;
    unsigned int kind, first, n, depth, num, den, unit;
    if (!PyArg_ParseTuple(args, "OIIIIIII:frame_stage", &o, &kind, &first, &n, &depth, &num, &den, &unit))
        return nullptr;
    tessel_source_t* s = record_of(o);
    if (!s) return nullptr;
    // The test for a frame must come first, since the stage count is read through that pointer.
    // With 8 stages present the next index would lie outside the array.
    if (!s->frame || s->frame->n_stages >= TESSEL_FRAME_MAX_STAGES) {
        PyErr_SetString(PyExc_ValueError, "no frame, or 8 stages already");
        return nullptr;
    }
    // The initialiser follows the struct's order, where unit comes before num and den, while the
    // Python arguments give unit_bits last. The index is used before it is raised, so the first
    // stage lands in slot 0. The values are stored unchecked.
    s->frame->stages[s->frame->n_stages++] = frame_stage_t{kind, first, n, depth, unit, num, den};
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Framing and synth builds
// ---------------------------------------------------------------------------

PyObject* t_source_validate_frame(PyObject*, PyObject* o)
{
    if (o == Py_None) return PyLong_FromLong(source_validate_frame(nullptr));
    tessel_source_t* s = record_of(o);
    return s ? PyLong_FromLong(source_validate_frame(s)) : nullptr;
}

PyObject* t_source_frame_refusal(PyObject*, PyObject* o)
{
    // Null goes to the library as in source_validate_frame, so a test can compare the two answers
    // for the same input.
    if (o == Py_None) return PyLong_FromLong(source_frame_refusal(nullptr));
    tessel_source_t* s = record_of(o);
    return s ? PyLong_FromLong(source_frame_refusal(s)) : nullptr;
}

PyObject* t_source_dsss_burst_len(PyObject*, PyObject* o)
{
    tessel_source_t* s = record_of(o);
    return s ? PyLong_FromUnsignedLongLong(source_dsss_burst_len(s)) : nullptr;
}

PyObject* t_source_effective_snr(PyObject*, PyObject* args)
{
    PyObject* o;
    double fs, snr;
    if (!PyArg_ParseTuple(args, "Odd:source_effective_snr", &o, &fs, &snr)) return nullptr;
    tessel_source_t* s = record_of(o);
    if (!s) return nullptr;
    // The fs and snr given here are passed beside the record and do not alter it. The returned
    // mode is part of the result and may be compared with the record's own snr_mode.
    const source_snr_t r = source_effective_snr(s, fs, snr);
    return Py_BuildValue("(di)", r.snr, static_cast<int>(r.snr_mode));
}

// The first n samples of a built engine (destroyed after), or RuntimeError
// "<what> returned NULL".
PyObject* draw(tessel_synth_t* e, uint64_t n, const char* what)
{
    if (!e) {
        PyErr_Format(PyExc_RuntimeError, "%s returned NULL", what);
        return nullptr;
    }
    // The samples are written straight into the new array's memory. The engine is destroyed
    // whether or not the array could be made, so draw takes ownership of e in every case and its
    // caller must not use it again.
    PyObject* a = py::new_vector<cf32>(n, NPY_COMPLEX64, [&](cf32* d) { tessel_synth_steps(e, d, n); });
    tessel_synth_destroy(e);
    return a;
}

// source_build_synth(obj, fs, on, freq, snr, f_end, pass, seed_advance,
// instance, n) -> the first n samples of the instance's engine.
PyObject* t_source_build_synth(PyObject*, PyObject* args)
{
    PyObject* o;
    double fs, freq, snr, f_end;
    unsigned long long on, instance, n;
    int pass;
    unsigned int advance;
    if (!PyArg_ParseTuple(args, "OdKdddiIKK:source_build_synth", &o, &fs, &on, &freq, &snr, &f_end, &pass, &advance,
                          &instance, &n))
        return nullptr;
    tessel_source_t* s = record_of(o);
    if (!s) return nullptr;
    // The record is only lent to the build. What the Python caller gets is the array, so two calls
    // with the same arguments start from separately built engines and not from one that has run
    // on.
    return draw(source_build_synth(s, fs, on, freq, snr, f_end, pass, advance, instance), n, "source_build_synth");
}

// seq_fields(names, reps) -> (indices, stored names, every field shares one
// literal): frame_desc_add_seq_field of one 3-bit literal under each name
// (None: anonymous) on a fresh description, then the layout's total.
PyObject* t_seq_fields(PyObject*, PyObject* args)
{
    PyObject* names;
    unsigned long long reps;
    if (!PyArg_ParseTuple(args, "OK:seq_fields", &names, &reps)) return nullptr;
    py::ref list(PySequence_List(names));
    if (!list) return nullptr;
    // Static storage gives the literal one fixed address, which the sharing test below compares.
    // Since the fields may point at these bytes, d must not be handed to a release that frees
    // literals.
    static const uint8_t lit[3] = {1, 0, 1};
    const tessel_seq_t q = {TESSEL_SEQ_LITERAL, 3, lit, 0, 0, 0, 0, 0, 0, 0, 0};
    // Lives on the stack and starts zeroed, so the first accepted field finds n_fields at 0.
    frame_desc_t d{};
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    py::ref idx(PyList_New(n));
    if (!idx) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list.get(), i);
        const char* name = nullptr;
        // The UTF-8 text is cached inside the string object, so name stays valid while the list
        // holds the item. None leaves name null, the anonymous case, without any conversion.
        if (item != Py_None && !(name = PyUnicode_AsUTF8(item))) return nullptr;
        // The index is stored even when it is negative, so a refused name shows up in the result
        // at its own position instead of ending the call.
        PyList_SET_ITEM(idx.get(), i, PyLong_FromLong(frame_desc_add_seq_field(&d, name, &q, reps)));
    }
    // Sized by the fields actually added, not by the names given, so the two lists differ in
    // length when a field was refused.
    py::ref stored(PyList_New(d.n_fields));
    if (!stored) return nullptr;
    bool shared = true;
    for (uint32_t i = 0; i < d.n_fields; ++i) {
        PyList_SET_ITEM(stored.get(), i, PyUnicode_FromString(d.fields[i].name));
        // The address is compared, not the bits, so a description holding its own equal copy would
        // give False. With no fields at all the result stays True.
        shared = shared && d.fields[i].seq.literal == lit && d.fields[i].seq.len == 3 && d.fields[i].reps == reps;
    }
    frame_layout_t lo;
    // lo is read only when the layout succeeded. A failed layout is shown as -1, which no bit
    // total can be.
    const long long total = frame_desc_layout(&d, &lo) == 0 ? static_cast<long long>(lo.total_bits) : -1;
    // Done last, after the fields have been listed and laid out, so that these calls cannot affect
    // the results above.
    const int bad_args = frame_desc_add_seq_field(nullptr, "x", &q, 0) == -1 && frame_desc_add_seq_field(&d, "y", nullptr, 0) == -1;
    return Py_BuildValue("(OOOLO)", idx.get(), stored.get(), shared ? Py_True : Py_False, total,
                         bad_args ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------
// Draws
// ---------------------------------------------------------------------------

// The record of a Segment object (its span fields; no sources).
segment_object* segment_of(PyObject* o)
{
    PyTypeObject* t = segment_type();
    if (!t) return nullptr;
    // A Segment made without running its initialiser has no sources list. Callers read that list
    // without testing it again, so such an object must stop here.
    if (!PyObject_TypeCheck(o, t) || !reinterpret_cast<segment_object*>(o)->sources) {
        PyErr_SetString(PyExc_TypeError, "expected an initialised Segment");
        return nullptr;
    }
    return reinterpret_cast<segment_object*>(o);
}

PyObject* t_draw_key(PyObject*, PyObject* args)
{
    unsigned long long instance, segment, tag, source;
    unsigned int pass, seed;
    if (!PyArg_ParseTuple(args, "KKIKKI:draw_key", &instance, &segment, &pass, &tag, &source, &seed)) return nullptr;
    return PyLong_FromUnsignedLongLong(draw_key(instance, segment, pass, tag, source, seed));
}

PyObject* t_draw_bits53(PyObject*, PyObject* args)
{
    unsigned long long key;
    if (!PyArg_ParseTuple(args, "K:draw_bits53", &key)) return nullptr;
    // Returned as an integer rather than scaled to a float, so a test can compare the bits
    // exactly.
    return PyLong_FromUnsignedLongLong(draw_bits53(key));
}

PyObject* t_draw_count(PyObject*, PyObject* args)
{
    unsigned long long lo, hi, key;
    if (!PyArg_ParseTuple(args, "KKK:draw_count", &lo, &hi, &key)) return nullptr;
    return PyLong_FromUnsignedLongLong(draw_count(lo, hi, key));
}

// segment_draw(segment, pass, instance, index) -> (on, off, delay), the
// seed taken from the segment's first Synth.
PyObject* t_segment_draw(PyObject*, PyObject* args)
{
    PyObject* o;
    unsigned int pass;
    unsigned long long instance, index;
    if (!PyArg_ParseTuple(args, "OIKK:segment_draw", &o, &pass, &instance, &index)) return nullptr;
    segment_object* seg = segment_of(o);
    if (!seg) return nullptr;
    // A shallow copy, so pointing it at a single source below does not disturb the Segment's own
    // record.
    tessel_segment_t g = seg->seg;
    tessel_source_t first{};
    if (PyList_GET_SIZE(seg->sources) > 0) {
        tessel_source_t* s = record_of(PyList_GET_ITEM(seg->sources, 0));
        if (!s) return nullptr;
        // Copied by value, still sharing its buffers with the Synth. Both locals last until the
        // draw has been made, and neither is released, because the buffers belong to the Synth.
        first = *s;
        g.sources = &first;
        g.n_sources = 1;
    }
    // An empty sources list skips the block above, and the draw then uses the copied record's
    // source fields as they stood.
    const segment_draw_t d = draw_segment_instance(&g, pass, instance, index);
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(d.on), static_cast<unsigned long long>(d.off),
                         static_cast<unsigned long long>(d.delay));
}

// poke_segment(segment, field, value): a raw 64-bit span field, past what
// the Python converters accept.
PyObject* t_poke_segment(PyObject*, PyObject* args)
{
    PyObject* o;
    const char* name;
    unsigned long long v;
    if (!PyArg_ParseTuple(args, "OsK:poke_segment", &o, &name, &v)) return nullptr;
    segment_object* seg = segment_of(o);
    if (!seg) return nullptr;
    struct f64 {
        const char* n;
        uint64_t tessel_segment_t::*m;
    };
    static const f64 fields[] = {
        {"num_samples", &tessel_segment_t::num_samples},     {"num_samples_hi", &tessel_segment_t::num_samples_hi},
        {"off_samples", &tessel_segment_t::off_samples},     {"off_samples_hi", &tessel_segment_t::off_samples_hi},
        {"delay_samples", &tessel_segment_t::delay_samples}, {"delay_samples_hi", &tessel_segment_t::delay_samples_hi},
        {"repeats", &tessel_segment_t::repeats},
    };
    for (const f64& f : fields)
        if (!std::strcmp(name, f.n)) {
            // Writes into the Segment object itself, so engine() and segment_draw() calls made
            // afterwards see the value. The full 64 bits are kept: 2**64-1 can be stored to test
            // sums near overflow.
            seg->seg.*f.m = v;
            Py_RETURN_NONE;
        }
    PyErr_Format(PyExc_ValueError, "no field '%s' to poke", name);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Engine
// ---------------------------------------------------------------------------

tessel_compose_t* engine_of(PyObject* cap)
{
    // Borrowed from the capsule. A wrong object or another capsule name gives null with an error
    // set, and callers return without adding one.
    return static_cast<tessel_compose_t*>(PyCapsule_GetPointer(cap, kEngineCapsule));
}

void free_engine_capsule(PyObject* cap)
{
    auto* c = static_cast<tessel_compose_t*>(PyCapsule_GetPointer(cap, kEngineCapsule));
    // Nothing was found to free, and a destructor cannot raise, so the lookup error is cleared.
    if (!c) {
        PyErr_Clear();
        return;
    }
    tessel_compose_free(c);
}

// engine(segments, repeat=0, continuous=0): a composer over the Segment
// objects' records, held by a capsule; None when it is refused.
PyObject* t_engine(PyObject*, PyObject* args)
{
    PyObject* segs;
    unsigned int repeat = 0, continuous = 0;
    if (!PyArg_ParseTuple(args, "O|II:engine", &segs, &repeat, &continuous)) return nullptr;
    py::ref list(PySequence_List(segs));
    if (!list) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    // Both outer vectors get their full size at once, and neither grows afterwards. The inner ones
    // hold flat copies of the source records whose buffers still belong to the Synth objects.
    std::vector<tessel_segment_t> g(static_cast<size_t>(n));
    std::vector<std::vector<tessel_source_t>> src(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        segment_object* seg = segment_of(PyList_GET_ITEM(list.get(), i));
        if (!seg) return nullptr;
        // Copies the span fields together with the Segment's own source fields, which are then
        // replaced once the sources have been gathered.
        g[i] = seg->seg;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(seg->sources); ++j) {
            tessel_source_t* s = record_of(PyList_GET_ITEM(seg->sources, j));
            if (!s) return nullptr;
            src[i].push_back(*s);
        }
        // The pointer is taken only after the last push_back, because growing a vector may move
        // its elements. A segment without sources gets null and a count of 0.
        g[i].sources = src[i].empty() ? nullptr : src[i].data();
        g[i].n_sources = src[i].size();
    }
    // The pointers handed over are good for this call: g and src end when the function returns,
    // while the capsule may be used long after.
    tessel_compose_t* c = tessel_compose_create(g.data(), g.size(), repeat, continuous);
    // A refusal is an expected result and not an exception, so a test can check it with a plain
    // comparison against None.
    if (!c) Py_RETURN_NONE;
    PyObject* cap = PyCapsule_New(c, kEngineCapsule, free_engine_capsule);
    if (!cap) tessel_compose_free(c);
    return cap;
}

// engine_execute_into(engine, out) -> samples written into out (complex64).
PyObject* t_engine_execute_into(PyObject*, PyObject* args)
{
    PyObject *cap, *out;
    if (!PyArg_ParseTuple(args, "OO:engine_execute_into", &cap, &out)) return nullptr;
    tessel_compose_t* c = engine_of(cap);
    // Either failing test has set its own error. The array is checked here because the pointer
    // cast below relies on its being complex64.
    if (!c || !py::check_out(out, NPY_COMPLEX64)) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(out);
    uint64_t w;
    {
        // The argument tuple holds the capsule and the array, so both outlive the unlocked call.
        // The engine has no lock of its own here, so one capsule must not be run from two threads
        // at once.
        py::nogil g;
        w = tessel_compose_execute(c, static_cast<cf32*>(PyArray_DATA(a)), static_cast<uint64_t>(PyArray_SIZE(a)));
    }
    return PyLong_FromUnsignedLongLong(w);
}

// engine_min_remaining(engine) -> tessel_compose_min_remaining.
PyObject* t_engine_min_remaining(PyObject*, PyObject* cap)
{
    tessel_compose_t* c = engine_of(cap);
    if (!c) return nullptr;
    return PyLong_FromUnsignedLongLong(tessel_compose_min_remaining(c));
}

// engine_state(engine) -> the walk's position.
PyObject* t_engine_state(PyObject*, PyObject* cap)
{
    tessel_compose_t* c = engine_of(cap);
    if (!c) return nullptr;
    // Read straight from the engine's fields without advancing it, so calls between two executions
    // do not change what comes next. The seed advance comes through its accessor instead.
    return Py_BuildValue("{sIsKsKsisKsKsKsKsKsI}", "pass", c->pass, "instance",
                         static_cast<unsigned long long>(c->instance), "segment",
                         static_cast<unsigned long long>(c->segment), "phase", c->phase, "left",
                         static_cast<unsigned long long>(c->left), "on", static_cast<unsigned long long>(c->on), "off",
                         static_cast<unsigned long long>(c->off), "delay", static_cast<unsigned long long>(c->delay),
                         "active", static_cast<unsigned long long>(c->active), "seed_advance",
                         tessel_compose_seed_advance(c));
}

// engine_set(engine, field, value): "pass" (the pass counter) or
// "seed_advance" (through its setter; returns its status).
PyObject* t_engine_set(PyObject*, PyObject* args)
{
    PyObject* cap;
    const char* name;
    unsigned int v;
    if (!PyArg_ParseTuple(args, "OsI:engine_set", &cap, &name, &v)) return nullptr;
    tessel_compose_t* c = engine_of(cap);
    if (!c) return nullptr;
    if (!std::strcmp(name, "pass")) {
        // Written directly into the counter, past any setter, so a test can start near the 32-bit
        // limit without playing that many passes. The other counters of the walk keep their
        // values.
        c->pass = v;
        Py_RETURN_NONE;
    }
    // The setter decides whether to accept the value, and its status goes back as an int. A
    // refusal is therefore a return value, unlike an unknown field name, which raises.
    if (!std::strcmp(name, "seed_advance")) return PyLong_FromLong(tessel_compose_set_seed_advance(c, v));
    PyErr_Format(PyExc_ValueError, "no field '%s' to set", name);
    return nullptr;
}

// engine_channels(engine) -> (first_slot list, slots): the persistent
// channels, each slot None or a dict of its settings and counters; (None,
// []) without them.
PyObject* t_engine_channels(PyObject*, PyObject* cap)
{
    tessel_compose_t* c = engine_of(cap);
    if (!c) return nullptr;
    // Must come before the lists are made, as the slot arrays are read below only for an engine
    // that has channels.
    if (!c->channels) return Py_BuildValue("(O[])", Py_None);
    py::ref first(PyList_New(static_cast<Py_ssize_t>(c->n_segments)));
    py::ref slots(PyList_New(static_cast<Py_ssize_t>(c->n_channels)));
    // Both lists are tested together, since the refs release whichever one was made.
    if (!first || !slots) return nullptr;
    for (uint64_t i = 0; i < c->n_segments; ++i) {
        // One entry per segment, while the second list has one entry per channel slot. The two
        // counts may differ, so each loop keeps to its own.
        PyObject* v = PyLong_FromUnsignedLongLong(c->first_slot[i]);
        if (!v) return nullptr;
        PyList_SET_ITEM(first.get(), static_cast<Py_ssize_t>(i), v);
    }
    for (uint64_t i = 0; i < c->n_channels; ++i) {
        const doppler_channel_t* ch = c->channels[i];
        // A slot may still be empty, and None keeps its position in the list, so the indices in
        // first_slot still line up with the rows.
        PyObject* v = ch ? Py_BuildValue("{s:d,s:d,s:d,s:d,s:K,s:K}", "fs", ch->fs, "carrier_hz", ch->carrier_hz,
                                         "doppler", ch->doppler, "doppler_rate", ch->doppler_rate, "consumed",
                                         static_cast<unsigned long long>(ch->consumed), "produced",
                                         static_cast<unsigned long long>(ch->produced))
                         : Py_NewRef(Py_None);
        if (!v) return nullptr;
        PyList_SET_ITEM(slots.get(), static_cast<Py_ssize_t>(i), v);
    }
    return Py_BuildValue("(OO)", first.get(), slots.get());
}

// engine_draws(engine, capacity) -> (count, rows): enumerate_draws over the
// resolved segments into capacity rows, each a tuple in record order.
PyObject* t_engine_draws(PyObject*, PyObject* args)
{
    PyObject* cap;
    unsigned long long capacity;
    if (!PyArg_ParseTuple(args, "OK:engine_draws", &cap, &capacity)) return nullptr;
    tessel_compose_t* c = engine_of(cap);
    if (!c) return nullptr;
    // The rows are allocated up front from the caller's number, so this bound keeps a mistyped
    // capacity from asking for a huge block.
    if (capacity > 1000000) {
        PyErr_SetString(PyExc_ValueError, "at most 10**6 rows here");
        return nullptr;
    }
    std::vector<draw_record_t> rows(static_cast<size_t>(capacity));
    // With a capacity of 0 a null pointer is passed, so the call serves to count alone.
    const uint64_t count = enumerate_draws(c->segments, c->n_segments, capacity ? rows.data() : nullptr, capacity);
    // The count can exceed the rows there was room for. With 5 draws and a capacity of 3, count is
    // 5 and three tuples are built, so a test can see that the list was cut short.
    const uint64_t shown = count < capacity ? count : capacity;
    py::ref list(PyList_New(static_cast<Py_ssize_t>(shown)));
    if (!list) return nullptr;
    for (uint64_t i = 0; i < shown; ++i) {
        const draw_record_t& r = rows[i];
        PyObject* t = Py_BuildValue("(KKKKKKKdddddd)", (unsigned long long)r.seg, (unsigned long long)r.instance,
                                    (unsigned long long)r.src, (unsigned long long)r.start,
                                    (unsigned long long)r.delay, (unsigned long long)r.on, (unsigned long long)r.off,
                                    r.freq, r.f_end, r.snr, r.level, r.doppler, r.doppler_rate);
        if (!t) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    uint64_t checked;
    // checked is read only when draw_row_count succeeds, as it has no value before that. A failure
    // gives None, which keeps it distinct from a real count of 0.
    PyObject* counted = draw_row_count(c->segments, c->n_segments, &checked)
                            ? PyLong_FromUnsignedLongLong(checked)
                            : Py_NewRef(Py_None);
    return Py_BuildValue("(KNO)", static_cast<unsigned long long>(count), counted, list.get());
}

// ---------------------------------------------------------------------------
// Scene JSON over bare records
// ---------------------------------------------------------------------------

PyObject* seq_dict(const tessel_seq_t& q)
{
    // kind and len are reported as stored, even where no bits are present. The literal pointer
    // decides between None and bytes, as in seq_info.
    return Py_BuildValue("{sIsKsNsKsKsIsIsKsKsKsK}", "kind", q.kind, "len", static_cast<unsigned long long>(q.len),
                         "bits", bytes_or_none(q.literal, q.literal ? q.len : 0), "poly",
                         static_cast<unsigned long long>(q.poly), "seed", static_cast<unsigned long long>(q.seed),
                         "reg_bits", q.reg_bits, "lfsr", q.lfsr, "taps_a", static_cast<unsigned long long>(q.taps_a),
                         "seed_a", static_cast<unsigned long long>(q.seed_a), "taps_b",
                         static_cast<unsigned long long>(q.taps_b), "seed_b", static_cast<unsigned long long>(q.seed_b));
}

PyObject* frame_dict(const frame_desc_t* d)
{
    if (!d) Py_RETURN_NONE;
    // Both counts are limited to their arrays, so a record whose counts are too large can still be
    // shown. With n_fields at 20 the list has 16 entries.
    const uint32_t nf = d->n_fields < TESSEL_FRAME_MAX_FIELDS ? d->n_fields : TESSEL_FRAME_MAX_FIELDS;
    const uint32_t ns = d->n_stages < TESSEL_FRAME_MAX_STAGES ? d->n_stages : TESSEL_FRAME_MAX_STAGES;
    py::ref fields(PyList_New(nf)), stages(PyList_New(ns));
    if (!fields || !stages) return nullptr;
    for (uint32_t i = 0; i < nf; ++i) {
        const frame_field_t& f = d->fields[i];
        char name[TESSEL_FRAME_NAME_MAX];
        // The name is copied and its last byte forced to NUL because a name filling the whole
        // array need not be terminated, and the s format reads up to a NUL.
        std::memcpy(name, f.name, sizeof name);
        name[TESSEL_FRAME_NAME_MAX - 1] = '\0';
        PyObject* o = Py_BuildValue("{sssNsKsKsI}", "name", name, "seq", seq_dict(f.seq), "reps",
                                    static_cast<unsigned long long>(f.reps), "bits",
                                    static_cast<unsigned long long>(f.derived_bits), "derived_by", f.derived_by);
        if (!o) return nullptr;
        PyList_SET_ITEM(fields.get(), i, o);
    }
    for (uint32_t i = 0; i < ns; ++i) {
        const frame_stage_t& g = d->stages[i];
        PyObject* o = Py_BuildValue("{sIsIsIsIsIsIsI}", "kind", g.kind, "first_field", g.first_field, "n_fields",
                                    g.n_fields, "depth", g.depth, "unit_bits", g.unit_bits, "emit_num", g.emit_num,
                                    "emit_den", g.emit_den);
        if (!o) return nullptr;
        PyList_SET_ITEM(stages.get(), i, o);
    }
    return Py_BuildValue("{sOsO}", "fields", fields.get(), "stages", stages.get());
}

// Every field of a source record (sequences and the frame as dicts, the
// symbols as bytes of cf32).
PyObject* source_dict(const tessel_source_t& s)
{
    py::ref d(PyDict_New());
    if (!d) return nullptr;
    // Takes over the reference to v. The dictionary adds its own, so v is released whether or not
    // the store worked, and a null v means its maker has already set the error.
    auto put = [&](const char* k, PyObject* v) {
        if (!v) return false;
        const int rc = PyDict_SetItemString(d.get(), k, v);
        Py_DECREF(v);
        return rc == 0;
    };
    // These three widen the record's fields to the type the conversion expects, so the list below
    // needs no casts. Signed fields must go through i: through u, a -1 would appear as 2**64-1.
    auto u = [](uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
    auto i = [](int64_t v) { return PyLong_FromLongLong(v); };
    auto f = [](double v) { return PyFloat_FromDouble(v); };
    // The chain stops at the first failure, so no further objects are made while an error is
    // pending. A field added to the record needs an entry here, or comparisons of two dictionaries
    // will not notice it.
    const bool ok =
        put("type", u(s.type)) && put("freq", f(s.freq)) && put("snr", f(s.snr)) && put("snr_mode", u(s.snr_mode)) &&
        put("seed", u(s.seed)) && put("sps", i(s.sps)) && put("pn_length", i(s.pn_length)) &&
        put("pn_poly", u(s.pn_poly)) && put("lfsr", u(s.lfsr)) && put("level", f(s.level)) &&
        put("background", u(s.background)) && put("f_end", f(s.f_end)) && put("span", u(s.span)) &&
        put("payload", seq_dict(s.payload)) && put("modulation", u(s.modulation)) &&
        put("symbols", bytes_or_none(s.symbols, s.n_symbols * sizeof(cf32))) && put("n_symbols", u(s.n_symbols)) &&
        put("pulse", i(s.pulse)) && put("rrc_beta", f(s.rrc_beta)) && put("rrc_span", i(s.rrc_span)) &&
        put("ranged", u(s.ranged)) && put("freq_hi", f(s.freq_hi)) && put("snr_hi", f(s.snr_hi)) &&
        put("level_hi", f(s.level_hi)) && put("f_end_hi", f(s.f_end_hi)) && put("doppler", f(s.doppler)) &&
        put("doppler_rate", f(s.doppler_rate)) && put("carrier_hz", f(s.carrier_hz)) &&
        put("doppler_hi", f(s.doppler_hi)) && put("doppler_rate_hi", f(s.doppler_rate_hi)) &&
        put("doppler_lifetime", i(s.doppler_lifetime)) && put("frame", frame_dict(s.frame)) &&
        put("acq_code", seq_dict(s.acq_code)) && put("acq_reps", u(s.acq_reps)) &&
        put("data_code", seq_dict(s.data_code)) && put("sync", seq_dict(s.sync)) && put("crc", u(s.crc)) &&
        put("symbol_rate", f(s.symbol_rate)) && put("dsss_code_only", u(s.dsss_code_only)) &&
        put("rs_depth", u(s.rs_depth)) && put("randomise", u(s.randomise)) && put("attach_asm", u(s.attach_asm)) &&
        put("convolutional", u(s.convolutional)) && put("interleave", u(s.interleave)) &&
        put("interleave_unit", u(s.interleave_unit)) && put("noise_ref", u(s.noise_ref));
    // On failure the half-filled dictionary is released by d, and the error set inside the chain
    // remains.
    return ok ? d.release() : nullptr;
}

PyObject* t_source_record(PyObject*, PyObject* o)
{
    tessel_source_t* s = record_of(o);
    return s ? source_dict(*s) : nullptr;
}

PyObject* segment_dict(const tessel_segment_t& g)
{
    // Reserved at full length and filled in order. The source array is read n_sources times, so
    // the count and the pointer in g must agree.
    py::ref sources(PyList_New(static_cast<Py_ssize_t>(g.n_sources)));
    if (!sources) return nullptr;
    for (uint64_t k = 0; k < g.n_sources; ++k) {
        PyObject* d = source_dict(g.sources[k]);
        if (!d) return nullptr;
        PyList_SET_ITEM(sources.get(), static_cast<Py_ssize_t>(k), d);
    }
    // The span fields are given as stored, with ranged beside the upper limits, so a test can tell
    // a fixed length from a range. The O format adds a reference, and the ref drops its own on
    // return.
    return Py_BuildValue("{sdsKsKsKsKsIsKsKsKsIsO}", "fs", g.fs, "num_samples",
                         static_cast<unsigned long long>(g.num_samples), "num_samples_hi",
                         static_cast<unsigned long long>(g.num_samples_hi), "off_samples",
                         static_cast<unsigned long long>(g.off_samples), "off_samples_hi",
                         static_cast<unsigned long long>(g.off_samples_hi), "ranged", g.ranged, "repeats",
                         static_cast<unsigned long long>(g.repeats), "delay_samples",
                         static_cast<unsigned long long>(g.delay_samples), "delay_samples_hi",
                         static_cast<unsigned long long>(g.delay_samples_hi), "gap_noise", g.gap_noise, "sources",
                         sources.get());
}

// parse_json(text): the records read (steps 1 to 3 of the reader, without
// validation), or None when the text is refused.  The text is a str, or
// bytes as a file holds them.
PyObject* t_parse_json(PyObject*, PyObject* args)
{
    PyObject* o;
    if (!PyArg_ParseTuple(args, "O:parse_json", &o)) return nullptr;
    // Bytes skip the UTF-8 conversion, so a test can feed text that is not valid UTF-8, which a
    // str could not carry. An object of another type makes the str conversion fail with TypeError.
    // The text is borrowed from o.
    const char* text = PyBytes_Check(o) ? PyBytes_AsString(o) : PyUnicode_AsUTF8(o);
    if (!text) return nullptr;
    scene_json_t sc;
    // A refusal returns without touching sc: it starts uninitialised, and the release below is
    // meant for a scene that was read.
    if (scene_parse_json(text, &sc) != 0) Py_RETURN_NONE;
    py::ref segs(PyList_New(static_cast<Py_ssize_t>(sc.n_segments)));
    // The failure is kept in a flag instead of returning at once, so that each path after a
    // successful parse goes through the single release below.
    bool ok = static_cast<bool>(segs);
    for (uint64_t i = 0; ok && i < sc.n_segments; ++i) {
        PyObject* d = segment_dict(sc.segments[i]);
        ok = d != nullptr;
        if (ok) PyList_SET_ITEM(segs.get(), static_cast<Py_ssize_t>(i), d);
    }
    // Copied out before the release, because the result is built afterwards. The segment
    // dictionaries need no such step, as they hold Python copies of the data.
    const uint32_t rep = sc.repeat, cont = sc.continuous, adv = sc.seed_advance;
    scene_json_release(&sc);
    if (!ok) return nullptr;
    return Py_BuildValue("{sNsNsIsO}", "repeat", PyBool_FromLong(rep), "continuous", PyBool_FromLong(cont),
                         "seed_advance", adv, "segments", segs.get());
}

PyObject* text_or_error(char* text, const char* what)
{
    // A null text is the writer's only sign of failure, so it becomes a RuntimeError that names
    // the function.
    if (!text) {
        PyErr_Format(PyExc_RuntimeError, "%s failed", what);
        return nullptr;
    }
    PyObject* s = PyUnicode_FromString(text);
    // The text is released after Python has made its own string, and also when that fails. It must
    // go back through cJSON's own free, which matches however cJSON was set up to allocate.
    cJSON_free(text);
    return s;
}

// reencode(text): the records read from text written again (None when the
// text is refused).
PyObject* t_reencode(PyObject*, PyObject* args)
{
    const char* text;
    if (!PyArg_ParseTuple(args, "s:reencode", &text)) return nullptr;
    scene_json_t sc;
    if (scene_parse_json(text, &sc) != 0) Py_RETURN_NONE;
    char* out = tessel_spec_to_json(sc.segments, sc.n_segments, sc.repeat, sc.continuous, sc.seed_advance);
    // Released before the result is looked at, so a failed write does not leak the scene. The text
    // no longer depends on the records by then.
    scene_json_release(&sc);
    return text_or_error(out, "tessel_spec_to_json");
}

// spec_to_json(segments, repeat=0, continuous=0, seed_advance=0): the text of
// Segment objects, their records borrowed as they are.
PyObject* t_spec_to_json(PyObject*, PyObject* args)
{
    PyObject* segs;
    unsigned int repeat = 0, continuous = 0, seed_advance = 0;
    if (!PyArg_ParseTuple(args, "O|III:spec_to_json", &segs, &repeat, &continuous, &seed_advance)) return nullptr;
    // Fetched once ahead of the loop, so a failed import raises its own error even for an empty
    // list.
    PyTypeObject* st = segment_type();
    if (!st) return nullptr;
    py::ref list(PySequence_List(segs));
    if (!list) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    // The records are rebuilt from the Python objects on every call, so pokes made since the
    // Segment was created appear in the text.
    std::vector<tessel_segment_t> recs(static_cast<size_t>(n));
    std::vector<std::vector<tessel_source_t>> sources(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = PyList_GET_ITEM(list.get(), i);
        if (!PyObject_TypeCheck(o, st) || !reinterpret_cast<segment_object*>(o)->sources) {
            PyErr_SetString(PyExc_TypeError, "expected initialised Segment objects");
            return nullptr;
        }
        auto* so = reinterpret_cast<segment_object*>(o);
        recs[i] = so->seg;
        const Py_ssize_t m = PyList_GET_SIZE(so->sources);
        for (Py_ssize_t k = 0; k < m; ++k) {
            tessel_source_t* s = record_of(PyList_GET_ITEM(so->sources, k));
            if (!s) return nullptr;
            sources[i].push_back(*s);  // borrowed: the Synth keeps its buffers
        }
        // Set once the inner vector has stopped growing, since push_back may move its records. The
        // outer vectors were sized at the start and stay where they are.
        recs[i].sources = sources[i].data();
        recs[i].n_sources = static_cast<uint64_t>(m);
    }
    // Runs while list still holds the Segments, and through them the Synths whose buffers the
    // records share. The copies are never released as records, which would free those buffers
    // under their owners.
    char* text = tessel_spec_to_json(recs.data(), static_cast<uint64_t>(n), repeat, continuous, seed_advance);
    return text_or_error(text, "tessel_spec_to_json");
}

// read_file(path): the bytes the scene file reader hands on (without the
// NUL), or None when it refuses.
PyObject* t_read_file(PyObject*, PyObject* args)
{
    PyObject* path;
    if (!PyArg_ParseTuple(args, "O&:read_file", PyUnicode_FSConverter, &path)) return nullptr;
    // The converter returns a new bytes object in the platform's file name encoding. held takes it
    // over at once, so the returns below need not release it.
    py::ref held(path);
    char* text;
    uint64_t len;
    if (!scene_file_read(PyBytes_AS_STRING(path), &text, &len)) Py_RETURN_NONE;
    // Looked up before the text is freed. Index len is one past the contents, so the reader must
    // have allocated that byte as well: for a file of 5 bytes this is text[5].
    const bool nul = text[len] == '\0';
    PyObject* b = PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(len));
    // The Python bytes are a copy, so the buffer can go whether or not making them succeeded.
    std::free(text);
    if (!b) return nullptr;
    return Py_BuildValue("(NO)", b, nul ? Py_True : Py_False);
}

// bits_01(text): the 0/1 literal rule.
PyObject* t_bits_01(PyObject*, PyObject* args)
{
    const char* text;
    if (!PyArg_ParseTuple(args, "s:bits_01", &text)) return nullptr;
    uint8_t* bits;
    uint64_t n;
    // The literal's length comes back separately in n, because a bit of value 0 is itself a zero
    // byte and would end a C string early.
    if (!bits_from_01_string(text, &bits, &n)) return PyErr_NoMemory();
    // One byte per bit, with value 0 or 1 and not the characters: a literal of two bits 1 and 0
    // gives b'\x01\x00'.
    PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bits), static_cast<Py_ssize_t>(n));
    std::free(bits);
    return b;
}

// The flags must match how a function reads its second parameter. METH_O passes the object itself,
// METH_VARARGS a tuple for PyArg_ParseTuple, and METH_NOARGS null. The empty last row ends the
// table.
PyMethodDef methods[] = {
    {"guard_bind", t_guard_bind, METH_NOARGS, "Bind this module's guard as the composer's start-up does."},
    {"guard_requested", t_guard_requested, METH_NOARGS, "interrupt_guard_requested()"},
    {"guard_slice_ms", t_guard_slice_ms, METH_NOARGS, "interrupt_guard_slice_ms()"},
    {"pacer_create", t_pacer_create, METH_O, "pacer_create(rate) -> capsule owning a pacer"},
    {"pacer_pace", t_pacer_pace, METH_VARARGS, "pacer_pace(pacer, n): accounts n samples and waits (lock released)"},
    {"pacer_fields", t_pacer_fields, METH_VARARGS,
     "pacer_fields(pacer, paced=None) -> (rate, start, paced, due); paced set first when given"},
    {"monotonic_ns", t_monotonic_ns, METH_NOARGS, "The pacer's monotonic clock in ns."},
    {"source_is_framed", t_source_is_framed, METH_O, "source_is_framed(record or None)"},
    {"poke", t_poke, METH_VARARGS, "poke(obj, field, value)"},
    {"noise_ref", t_noise_ref, METH_O, "noise_ref(obj) -> the record's noise_ref"},
    {"seq_generated", t_seq_generated, METH_VARARGS, "seq_generated(obj, name, kind, len)"},
    {"seq_truncate", t_seq_truncate, METH_VARARGS, "seq_truncate(obj, name, len)"},
    {"seq_drop_bits", t_seq_drop_bits, METH_VARARGS, "seq_drop_bits(obj, name)"},
    {"attach_frame", t_attach_frame, METH_VARARGS, "attach_frame(obj, fields)"},
    {"copy_source", t_copy_source, METH_O, "copy_source(obj) -> capsule holding a deep copy"},
    {"buffers", t_buffers, METH_O, "buffers(obj) -> where the owned buffers are and what they hold"},
    {"release_segment", t_release_segment, METH_O, "release_segment(objs) -> (cleared, n_sources)"},
    {"release_unfilled", t_release_unfilled, METH_O, "release_unfilled(n) -> cleared"},
    {"frame_stage", t_frame_stage, METH_VARARGS,
     "frame_stage(obj, kind, first_field, n_fields, depth, emit_num, emit_den, unit_bits)"},
    {"source_validate_frame", t_source_validate_frame, METH_O, "source_validate_frame(record or None) -> 0 or -1"},
    {"source_frame_refusal", t_source_frame_refusal, METH_O, "source_frame_refusal(record or None) -> rule, 0 accepted"},
    {"source_dsss_burst_len", t_source_dsss_burst_len, METH_O, "source_dsss_burst_len(record) -> chips"},
    {"source_effective_snr", t_source_effective_snr, METH_VARARGS, "source_effective_snr(record, fs, snr) -> (snr, mode)"},
    {"source_build_synth", t_source_build_synth, METH_VARARGS,
     "source_build_synth(record, fs, on, freq, snr, f_end, pass, seed_advance, instance, n) -> n samples"},
    {"seq_fields", t_seq_fields, METH_VARARGS,
     "seq_fields(names, reps) -> (indices, stored names, literal shared, total bits, bad arguments refused)"},
    {"draw_key", t_draw_key, METH_VARARGS, "draw_key(instance, segment, pass, tag, source, seed)"},
    {"draw_bits53", t_draw_bits53, METH_VARARGS, "draw_bits53(key) -> k of the uniform k * 2**-53"},
    {"draw_count", t_draw_count, METH_VARARGS, "draw_count(lo, hi, key) -> a ranged count"},
    {"segment_draw", t_segment_draw, METH_VARARGS, "segment_draw(segment, pass, instance, index) -> (on, off, delay)"},
    {"poke_segment", t_poke_segment, METH_VARARGS, "poke_segment(segment, field, value)"},
    {"engine", t_engine, METH_VARARGS, "engine(segments, repeat=0, continuous=0) -> capsule or None"},
    {"engine_execute_into", t_engine_execute_into, METH_VARARGS, "engine_execute_into(engine, out) -> written"},
    {"engine_state", t_engine_state, METH_O, "engine_state(engine) -> dict"},
    {"engine_min_remaining", t_engine_min_remaining, METH_O, "engine_min_remaining(engine) -> int"},
    {"engine_set", t_engine_set, METH_VARARGS, "engine_set(engine, 'pass' or 'seed_advance', value)"},
    {"engine_channels", t_engine_channels, METH_O, "engine_channels(engine) -> (first_slot, persistent slots)"},
    {"engine_draws", t_engine_draws, METH_VARARGS, "engine_draws(engine, capacity) -> (count, checked count, rows)"},
    {"source_record", t_source_record, METH_O, "source_record(obj) -> every field of the record"},
    {"parse_json", t_parse_json, METH_VARARGS, "parse_json(text) -> the records read, or None"},
    {"reencode", t_reencode, METH_VARARGS, "reencode(text) -> the records read, written again, or None"},
    {"spec_to_json", t_spec_to_json, METH_VARARGS, "spec_to_json(segments, repeat, continuous, seed_advance)"},
    {"read_file", t_read_file, METH_VARARGS, "read_file(path) -> (bytes, NUL after them) or None"},
    {"bits_01", t_bits_01, METH_VARARGS, "bits_01(text) -> the 0/1 literal rule"},
    {nullptr, nullptr, 0, nullptr},
};

// Static because Python keeps pointing at the definition and its method table for as long as the
// module exists.
PyModuleDef module_def = py::module_def("_tessel_compose_tests", "Test-only access to the composer library.", methods);

}  // namespace

PyMODINIT_FUNC PyInit__tessel_compose_tests(void)
{
    // The guard is not bound here, unlike in the composer module's start-up, so a test can look at
    // the unbound state before calling guard_bind.
    return py::make_module(&module_def, {{"DopplerChannel", doppler_channel_test_type()}});
}
