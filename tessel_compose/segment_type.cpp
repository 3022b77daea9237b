// The Python types Segment ("zelkor.tessel.Segment") and Timeline
// ("zelkor.tessel.Timeline"): the scene as Python objects.  A Segment holds a
// list of Synth objects and the span fields of a tessel_segment_t; a
// Timeline holds a list of segments.  Nothing is checked or rendered here:
// the Composer reads them.
#include "compose_binding.h"

#include <cstddef>
#include <vector>

namespace {

namespace py = zk::py;

// Both type objects start zeroed, and a null tp_name marks one as not yet filled in:
// compose_segment_type and compose_timeline_type test it and fill the type on their first call.
// The rest of the code uses the objects by address, so they must stay single statics.
PyTypeObject Segment_Type;
PyTypeObject Timeline_Type;

// An unchecked cast: self must already be known to be a Segment, as it is when Python calls a slot
// or method of the type, or when the object has just come from Segment_Type.tp_alloc.
segment_object* as_segment(PyObject* o) { return reinterpret_cast<segment_object*>(o); }
timeline_object* as_timeline(PyObject* o) { return reinterpret_cast<timeline_object*>(o); }

// Each holds its list from __init__ on (held(self): the list, borrowed);
// an object made by __new__ alone raises these.
constexpr char kSegmentUninitialised[] = "Segment is not initialised";
// The messages are named arrays because they serve as template arguments below, where a string
// literal is not allowed.
constexpr char kTimelineUninitialised[] = "Timeline is not initialised";
using SegmentList = py::holder_traits<segment_object, &segment_object::sources, kSegmentUninitialised>;
using TimelineList = py::holder_traits<timeline_object, &timeline_object::segments, kTimelineUninitialised>;

// Value-initialising first zeroes what is not named here, so the gaps are 0 long, no count is
// ranged and every high end is 0. It has to run on a new object, since the zeroed memory of
// tp_alloc would give fs 0 and num_samples 0 instead.
void set_defaults(tessel_segment_t& g)
{
    g = tessel_segment_t{};
    g.fs = 1.0;
    g.num_samples = 1024;
    g.repeats = 1;
    g.gap_noise = TESSEL_GAP_NOISE_AUTO;
}

// ---------------------------------------------------------------------------
// The span fields: conversions shared by __init__, Segment.sum and the
// properties.  Each converts first and stores after.
// ---------------------------------------------------------------------------

struct span_field {
    // Passed to count_from_double along with the number to convert.
    const char* name;
    // Offsets let one set of functions serve all three counts. Both must name uint64_t members,
    // because u64_at reads and writes them as that type.
    size_t off, hi_off;  // in tessel_segment_t
    // The flag in tessel_segment_t::ranged that says whether the high end counts.
    uint32_t bit;
};

// These three are named objects, not entries of a table, so that span_getter can take their
// addresses as template arguments.
const span_field kNum = {"num_samples", offsetof(tessel_segment_t, num_samples),
                         offsetof(tessel_segment_t, num_samples_hi), TESSEL_RANGED_NUM_SAMPLES};
const span_field kOff = {"off_samples", offsetof(tessel_segment_t, off_samples),
                         offsetof(tessel_segment_t, off_samples_hi), TESSEL_RANGED_OFF_SAMPLES};
const span_field kDelay = {"delay_samples", offsetof(tessel_segment_t, delay_samples),
                           offsetof(tessel_segment_t, delay_samples_hi), TESSEL_RANGED_DELAY_SAMPLES};

// off must come from a span_field: nothing here checks that it lands on a uint64_t.
uint64_t& u64_at(tessel_segment_t& g, size_t off)
{
    return *reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(&g) + off);
}

// The converted keywords, held until they are stored.
struct span_value {
    // For a fixed count lo is the value and hi stays 0.
    uint64_t lo = 0, hi = 0;
    bool ranged = false;
};
// The zeros here are not a segment's defaults (fs is 1.0 there, num_samples 1024). They do not
// reach a segment, because a field is stored only after its own conversion succeeded.
struct field_values {
    double fs = 0.0;
    span_value num, off, delay;
    uint64_t repeats = 0;
    uint32_t gap_noise = 0;
};

// Takes a number or a pair. (100, 200) gives lo 100, hi 200 and ranged true; 64 gives lo 64, hi 0
// and ranged false. The ends are not compared, so (200, 100) is taken as it stands, and count_min
// and count_max put such a pair in order for the playability checks.
bool convert_span(const span_field& f, PyObject* v, span_value* out)
{
    double lo, hi;
    bool ranged;
    if (!parse_range_arg(v, &lo, &hi, &ranged)) return false;
    out->hi = 0;
    out->ranged = ranged;
    // The high end is converted only for a pair; for a single number the 0 set above stands.
    return count_from_double(lo, f.name, &out->lo) && (!ranged || count_from_double(hi, f.name, &out->hi));
}

// Writes the low end, the high end and the flag together, since they mean something only as a set.
// Assigning 64 over (100, 200) leaves 64, 0 and a cleared bit; if the bit stayed set, the count
// would read back as (64, 0).
void store_span(tessel_segment_t& g, const span_field& f, const span_value& v)
{
    u64_at(g, f.off) = v.lo;
    u64_at(g, f.hi_off) = v.hi;
    if (v.ranged) g.ranged |= f.bit;
    else g.ranged &= ~f.bit;
}

// The inverse of store_span: an int for a fixed count, a (low, high) tuple for a ranged one, so a
// value read from one segment can be assigned to another.
PyObject* get_span(PyObject* self, const span_field& f)
{
    tessel_segment_t& g = as_segment(self)->seg;
    const unsigned long long lo = u64_at(g, f.off);
    if (!(g.ranged & f.bit)) return PyLong_FromUnsignedLongLong(lo);
    // "K" reads an unsigned long long from the variable arguments, so both values must have
    // exactly that type; hence the cast.
    return Py_BuildValue("(KK)", lo, static_cast<unsigned long long>(u64_at(g, f.hi_off)));
}

// Converts without a range check: 0, a negative rate or NaN is stored as given.
// compose_check_playable is what refuses an fs that is not finite and above 0.
bool convert_fs(PyObject* v, field_values* out) { return PyArg_Parse(v, "d", &out->fs) != 0; }

// Goes through the index protocol, so a float such as 2.0 is a TypeError here, although the sample
// counts accept floats. A negative number is an OverflowError. 0 is kept and reads back as 0;
// repeats_of counts it as 1.
bool convert_repeats(PyObject* v, field_values* out)
{
    py::ref i(PyNumber_Index(v));
    if (!i) return false;
    const unsigned long long r = PyLong_AsUnsignedLongLong(i.get());
    // The error value has the same bits as 2**64 - 1, which is a valid count, so only a pending
    // exception tells the two apart.
    if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out->repeats = r;
    return true;
}

constexpr char kGapNoiseChoices[] = "invalid gap_noise '%s' (choices: auto, off)";
// Ties the choices spelled out in the message to the word table at compile time, so that a changed
// table cannot leave the message behind.
static_assert(zk::lists_words(kGapNoiseChoices, TESSEL_GAP_NOISE_WORDS));

bool convert_gap_noise(PyObject* v, field_values* out)
{
    // Points into the string object's own buffer, so it is good only while v lives; it is used at
    // once and not kept.
    const char* w;
    if (!PyArg_Parse(v, "s", &w)) return false;
    // The word's index in the table is stored as the setting itself, so the table's order must
    // follow the TESSEL_GAP_NOISE_ values. The getter indexes the same table by those constants.
    const int k = py::parse_enum_fmt(w, TESSEL_GAP_NOISE_WORDS, kGapNoiseChoices);
    if (k < 0) return false;
    out->gap_noise = static_cast<uint32_t>(k);
    return true;
}

// The six keywords of a segment, in the order they are taken.
struct field_entry {
    // Serves both as the keyword looked up and as the property name given to refuse_delete.
    const char* name;
    // May run Python code and may fail, and writes only to the temporary values. store is the
    // opposite: it cannot fail and touches the segment, which lets callers finish all conversions
    // before they change anything.
    bool (*convert)(PyObject*, field_values*);
    void (*store)(tessel_segment_t&, const field_values&);
};

// The order is part of the contract. The property table names these entries by number (0 fs, 1
// num_samples, 2 off_samples, 3 repeats, 4 delay_samples, 5 gap_noise), so moving one without
// changing field_setter's arguments would make an assignment write another field. It also decides
// which error is raised when several keywords are bad: repeats=-1 is refused before a bad
// gap_noise is looked at.
const field_entry kFields[] = {
    {"fs", convert_fs, [](tessel_segment_t& g, const field_values& v) { g.fs = v.fs; }},
    {"num_samples", [](PyObject* o, field_values* v) { return convert_span(kNum, o, &v->num); },
     [](tessel_segment_t& g, const field_values& v) { store_span(g, kNum, v.num); }},
    {"off_samples", [](PyObject* o, field_values* v) { return convert_span(kOff, o, &v->off); },
     [](tessel_segment_t& g, const field_values& v) { store_span(g, kOff, v.off); }},
    {"repeats", convert_repeats, [](tessel_segment_t& g, const field_values& v) { g.repeats = v.repeats; }},
    {"delay_samples", [](PyObject* o, field_values* v) { return convert_span(kDelay, o, &v->delay); },
     [](tessel_segment_t& g, const field_values& v) { store_span(g, kDelay, v.delay); }},
    {"gap_noise", convert_gap_noise, [](tessel_segment_t& g, const field_values& v) { g.gap_noise = v.gap_noise; }},
};
// Must equal the number of entries in kFields: the loops below run to it, and it sizes the present
// arrays.
constexpr int kFieldCount = 6;

// The keywords of kw that are segment fields, converted in order (and, with
// `remove`, taken out of kw) until one is refused.  present[k] tells which
// converted; returns false at a refusal (the fields before it converted).
bool convert_fields(PyObject* kw, bool remove, field_values* v, bool* present)
{
    // Cleared before anything can return, because segment_init reads the flags even after a
    // refusal.
    for (int k = 0; k < kFieldCount; ++k) present[k] = false;
    // Python passes a null kwds to a call without keywords; Segment.sum hands that straight on.
    if (!kw) return true;
    for (int k = 0; k < kFieldCount; ++k) {
        py::ref key(PyUnicode_FromString(kFields[k].name));
        if (!key) return false;
        // A null result means either an absent key or a failed lookup; the pending exception tells
        // which.
        PyObject* o = PyDict_GetItemWithError(kw, key.get());
        if (!o) {
            if (PyErr_Occurred()) return false;
            continue;
        }
        py::ref held = py::ref::borrow(o);  // the conversion may change the dictionary
        if (!kFields[k].convert(held.get(), v)) return false;
        // Set only after the conversion succeeded, so a half-converted pair (low end good, high
        // end refused) is not stored.
        present[k] = true;
        if (remove && PyDict_DelItem(kw, key.get()) < 0) {
            // The conversion took the key out already: nothing to remove.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
            // The lookup error must go, or a successful return would leave an exception pending.
            PyErr_Clear();
        }
    }
    return true;
}

// Every setting at its default, then the converted keywords; runs no Python
// code.
void store_fields(tessel_segment_t& g, const field_values& v, const bool* present)
{
    // Starting from the defaults makes a second __init__ forget the first: a segment made with
    // fs=2e6 and initialised again with only num_samples=10 ends with fs 1.0.
    set_defaults(g);
    for (int k = 0; k < kFieldCount; ++k)
        if (present[k]) kFields[k].store(g, v);
}

// A property assignment: field k converted, then stored.
bool set_field(PyObject* self, int k, PyObject* o)
{
    // Unlike store_fields this resets nothing: the other fields keep their values, and a refused
    // value leaves field k as it was.
    field_values v;
    if (!kFields[k].convert(o, &v)) return false;
    kFields[k].store(as_segment(self)->seg, v);
    return true;
}

// ---------------------------------------------------------------------------
// Segment
// ---------------------------------------------------------------------------

int segment_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Everything that can run Python code comes first: the keywords'
    // conversions and the new Synth.  Then the fields are stored (also when
    // the Synth is refused), and the list replaced only once the Synth exists.
    py::ref kw(kwds ? PyDict_Copy(kwds) : PyDict_New());
    if (!kw) return -1;
    field_values v;
    bool present[kFieldCount];
    // With remove true the segment's keywords leave kw, a private copy, and what remains is the
    // Synth's: Segment(type="pn", num_samples=(100, 200)) calls Synth(type="pn"). Working on the
    // copy leaves the dictionary passed in untouched.
    const bool converted = convert_fields(kw.get(), true, &v, present);
    py::ref synth;
    if (converted) synth = py::ref(PyObject_Call(reinterpret_cast<PyObject*>(compose_synth_type()), args, kw.get()));
    segment_object* o = as_segment(self);
    // May run with an exception pending, from a keyword or from the Synth, which is why
    // store_fields must not run Python code. Fields that did not convert get their defaults.
    store_fields(o->seg, v, present);
    // Covers both refusals: synth is also null when the keywords failed and the call was skipped.
    if (!synth) return -1;
    PyObject* list = PyList_New(1);
    if (!list) return -1;
    // PyList_SET_ITEM takes over the reference, so release() must give it up; otherwise it would
    // be dropped twice.
    PyList_SET_ITEM(list, 0, synth.release());
    SegmentList::replace(self, list);
    return 0;
}

// A class method whose first argument, the class, is ignored. It checks the sources, converts the
// fields, then builds the object by hand, so a bad source is reported before a bad field.
PyObject* segment_sum(PyObject*, PyObject* args, PyObject* kwds)
{
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "Segment.sum needs at least one source");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!compose_is_synth(PyTuple_GET_ITEM(args, i))) {
            PyErr_SetString(PyExc_TypeError, "Segment.sum sources must be Synth");
            return nullptr;
        }
    }
    field_values v;
    bool present[kFieldCount];
    // With remove false kwds is only read, and names that are not segment fields are left
    // unreported.
    if (!convert_fields(kwds, false, &v, present)) return nullptr;
    // Always the base type, also when called on a subclass; no __init__.
    py::ref self(Segment_Type.tp_alloc(&Segment_Type, 0));
    if (!self) return nullptr;
    segment_object* o = as_segment(self.get());
    store_fields(o->seg, v, present);
    // The new list holds the same Synth objects, not copies, so a change to one shows in every
    // segment that holds it. Until this line sources is null, as tp_alloc zeroes the object.
    o->sources = PySequence_List(args);
    if (!o->sources) return nullptr;
    return self.release();
}

// Takes ownership of list whether it succeeds or fails, so a caller must not release it
// afterwards. Timeline_Type must have been filled in by compose_timeline_type first: tp_alloc is
// null in the zeroed type.
PyObject* new_timeline(PyObject* list)
{
    PyObject* t = Timeline_Type.tp_alloc(&Timeline_Type, 0);
    if (!t) {
        Py_DECREF(list);
        return nullptr;
    }
    as_timeline(t)->segments = list;  // stolen
    return t;
}

// Builds a new Timeline and leaves the segment as it was: a.add(b, c) gives [a, b, c].
// Timeline.add, by contrast, extends its own list.
PyObject* segment_add(PyObject* self, PyObject* args)
{
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* list = PyList_New(n + 1);
    if (!list) return nullptr;
    // PyList_SET_ITEM steals a reference, while self and the arguments are borrowed, so each needs
    // a new one.
    PyList_SET_ITEM(list, 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    return new_timeline(list);
}

PyObject* segment_get_sources(PyObject* self, void*)
{
    PyObject* l = SegmentList::held(self);
    return l ? Py_NewRef(l) : nullptr;
}

PyObject* segment_get_fs(PyObject* self, void*) { return PyFloat_FromDouble(as_segment(self)->seg.fs); }
PyObject* segment_get_repeats(PyObject* self, void*)
{
    return PyLong_FromUnsignedLongLong(as_segment(self)->seg.repeats);
}
PyObject* segment_get_gap_noise(PyObject* self, void*)
{
    // Any stored value other than OFF reads as "auto", which also keeps the index inside the word
    // table.
    const bool off = as_segment(self)->seg.gap_noise == TESSEL_GAP_NOISE_OFF;
    return PyUnicode_FromString(TESSEL_GAP_NOISE_WORDS[off ? TESSEL_GAP_NOISE_OFF : TESSEL_GAP_NOISE_AUTO]);
}

// Field k's property setter; closure is its name.
template <int K>
int field_setter(PyObject* self, PyObject* v, void*)
{
    // Python calls a setter with a null value for "del seg.fs"; this has to come before the
    // converters, which expect an object.
    if (py::refuse_delete(v, kFields[K].name)) return -1;
    return set_field(self, K, v) ? 0 : -1;
}

// Makes a separate getter for each span_field at compile time, so the closure pointer is not
// needed.
template <const span_field* F>
PyObject* span_getter(PyObject* self, void*)
{
    return get_span(self, *F);
}

// The Synth attributes a single-source segment forwards, read-only.
constexpr const char* kForwarded[] = {
    "type",         "freq",          "snr",        "snr_mode",   "seed",          "sps",
    "pn_length",    "pn_poly",       "lfsr",       "level",      "background",    "f_end",
    "span",         "doppler",       "doppler_rate", "carrier_hz", "doppler_lifetime", "bits",
    "modulation",   "pulse",         "rrc_beta",   "rrc_span",   "symbols",       "acq_code",
    "acq_reps",     "data_code",     "sync",       "crc",        "rs_depth",      "randomise",
    "attach_asm",   "convolutional", "symbol_rate", "dsss_code_only",
};
// Adjacent string literals merge in C++, so a lost comma above would silently join two names; the
// count would then be 33 and the build stops. Adding a name means raising the number.
static_assert(sizeof kForwarded / sizeof kForwarded[0] == 34);

// One getter serves every forwarded name; the closure carries which one.
PyObject* segment_get_forwarded(PyObject* self, void* closure)
{
    const char* name = static_cast<const char*>(closure);
    PyObject* l = SegmentList::held(self);
    if (!l) return nullptr;
    // Checked on each access because the list is open to Python code and may have grown or emptied
    // since. Raising AttributeError makes hasattr and getattr with a default behave as for a plain
    // missing attribute.
    if (PyList_GET_SIZE(l) != 1) {
        PyErr_Format(PyExc_AttributeError, "%s is only on a single-source Segment", name);
        return nullptr;
    }
    // The lookup may run Python code that changes the list, so the source is held until it
    // returns.
    py::ref item = py::ref::borrow(PyList_GET_ITEM(l, 0));
    return PyObject_GetAttrString(item.get(), name);
}

// Built at run time so that the forwarded names come from kForwarded: 7 own properties, 34
// forwarded ones and the terminator make 42 entries. The number given to field_setter is the index
// in kFields, not the row here: delay_samples is listed before repeats but uses 4, and repeats
// uses 3.
std::vector<PyGetSetDef> make_segment_getset()
{
    std::vector<PyGetSetDef> g = {
        {"sources", segment_get_sources, nullptr,
         "list of Synth: the segment's own list of sources (changing it changes the\nsegment; read-only).",
         nullptr},
        {"fs", segment_get_fs, field_setter<0>, "float: sample rate in Hz shared by every source of the segment.",
         nullptr},
        {"num_samples", span_getter<&kNum>, field_setter<1>,
         "int or (int, int): on-time in samples; a (low, high) pair is drawn per\n"
         "instance. A float is truncated toward zero.",
         nullptr},
        {"off_samples", span_getter<&kOff>, field_setter<2>,
         "int or (int, int): trailing gap in samples, fixed or a (low, high) range.", nullptr},
        {"delay_samples", span_getter<&kDelay>, field_setter<4>,
         "int or (int, int): leading gap in samples, drawn again per instance.", nullptr},
        {"repeats", segment_get_repeats, field_setter<3>,
         "int: instances played back to back before the next segment (0 counts as 1).", nullptr},
        {"gap_noise", segment_get_gap_noise, field_setter<5>,
         "str: \"auto\" (the gaps carry the sources' noise) or \"off\" (the gaps are\nzeros).", nullptr},
    };
    for (const char* name : kForwarded)
        g.push_back({name, segment_get_forwarded, nullptr,
                     "The single source's attribute of the same name (read-only); AttributeError\n"
                     "on a segment of several sources.",
                     const_cast<char*>(name)});
    // The null name ends the table; CPython reads entries until it meets one, so it must stay
    // last.
    g.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return g;
}

PyMethodDef segment_methods[] = {
    {"sum", py::kw_method(segment_sum), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     PyDoc_STR("sum(*sources, **fields)\n--\n\nA segment of several sources, summed at their levels.\n\n"
               "The composer shares one noise floor among noisy sources: the first\n"
               "source with an snr below 100 is the reference, and the floor sits at\n"
               "its level minus its SNR per sample (its snr read per its snr_mode).\n"
               "Every other noisy source is made clean at level snr + floor: its snr\n"
               "is read per sample whatever its snr_mode, and its level must be 0.\n"
               "So two bpsk sources of sps 8 both at Es/N0 10 dB come out 9 dB apart\n"
               "(10 log10 8): give every source but the first its SNR per sample. A\n"
               "noise source among the sources is the floor itself, at its level, and\n"
               "then every noisy source's snr is read per sample.\n\n"
               "Parameters\n----------\n*sources : Synth\n    The sources themselves (held, not copied).\n"
               "**fields\n    fs, num_samples, off_samples, repeats, delay_samples, gap_noise,\n"
               "    as for Segment(); any other keyword is ignored.\n\n"
               "Returns\n-------\nSegment\n    A plain Segment (also when called on a subclass), made without\n"
               "    running __init__.\n\n"
               "Raises\n------\nValueError\n    \"Segment.sum needs at least one source\", or a field's refusal.\n"
               "TypeError\n    \"Segment.sum sources must be Synth\".\n\n"
               "Examples\n--------\n>>> a, b = Synth(\"bpsk\", sps=8), Synth(\"noise\")\n"
               ">>> s = Segment.sum(a, b, fs=2e6, num_samples=1000)\n>>> s.sources[0] is a\nTrue\n")},
    {"add", segment_add, METH_VARARGS,
     PyDoc_STR("add(*others)\n--\n\nA Timeline of this segment followed by others.\n\n"
               "Parameters\n----------\n*others : Segment\n    Not checked here (the Composer checks them).\n\n"
               "Returns\n-------\nTimeline\n    A new Timeline of [self, *others].\n\n"
               "Examples\n--------\n>>> a = Segment(\"tone\")\n>>> t = a.add(Segment(\"noise\"))\n"
               ">>> len(t), t[0] is a\n(2, True)\n")},
    {nullptr, nullptr, 0, nullptr},
};

// The first line, up to the "--" and the blank line, is the form CPython splits off as the type's
// text signature. It must start with the type's own short name, or it stays in the help text as
// ordinary words.
const char segment_doc[] =
    "Segment(*args, fs=1.0, num_samples=1024, off_samples=0, repeats=1, delay_samples=0, gap_noise='auto', "
    "**kw)\n"
    "--\n\n"
    "One segment of a scene: its sources and its span.\n\n"
    "An instance plays [delay_samples][num_samples][off_samples]; the segment\n"
    "plays ``repeats`` instances. Built this way it holds one source,\n"
    "``Synth(*args, **kw)``; ``Segment.sum`` makes one of several. A segment of\n"
    "one source also answers that source's attributes (``seg.freq`` ...).\n\n"
    "Parameters\n----------\n"
    "*args, **kw\n    Handed to Synth (the segment's keywords below are taken out first, so\n"
    "    ``fs`` never reaches the Synth, which keeps its own rate).\n"
    "fs : float\n    Sample rate in Hz shared by the segment's sources.\n"
    "num_samples, off_samples, delay_samples : float or (float, float)\n"
    "    Sample counts, fixed or a (low, high) range drawn per instance; each is\n"
    "    truncated toward zero.\n"
    "repeats : int\n    Non-negative; 0 counts as 1.\n"
    "gap_noise : str\n    \"auto\" or \"off\".\n\n"
    "Raises\n------\n"
    "ValueError\n    \"invalid gap_noise 'x' (choices: auto, off)\"; a count given as NaN.\n"
    "OverflowError\n    A negative repeats; a count whose truncation is not in [0, 2**64).\n"
    "TypeError\n    Wrong kinds of argument; any error of Synth(...).\n\n"
    "Notes\n-----\n"
    "The settings converted before a refused one keep their new values; the\n"
    "previous sources stay until the new Synth exists.\n\n"
    "A source with doppler or doppler_rate plays through a Doppler channel\n"
    "(see Synth): its signal fills each on-time exactly, its own noise is\n"
    "added after the channel at the asked power, and its components above\n"
    "about 0.40 fs come out with strong images (60 dB down up to 0.40 fs,\n"
    "20 dB at 0.45 fs, 3 dB at 0.49 fs).\n\n"
    "Examples\n--------\n"
    ">>> seg = Segment(type=\"pn\", num_samples=(100, 200))\n"
    ">>> seg.num_samples, seg.type, seg.sources[0].type\n((100, 200), 'pn', 'pn')\n";

// ---------------------------------------------------------------------------
// Timeline
// ---------------------------------------------------------------------------

int timeline_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"segments", nullptr};
    PyObject* segments;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:Timeline", py::kwnames(k), &segments)) return -1;
    // Copies before anything is replaced, so an iterable that fails part-way leaves the old
    // segments in place, and a list changed by its owner later does not change the Timeline.
    PyObject* list = PySequence_List(segments);
    if (!list) return -1;
    TimelineList::replace(self, list);
    return 0;
}

Py_ssize_t timeline_len(PyObject* self)
{
    PyObject* l = TimelineList::held(self);
    // -1 is the length slot's error return; held has set the exception by then.
    return l ? PyList_GET_SIZE(l) : -1;
}

PyObject* timeline_subscript(PyObject* self, PyObject* key)
{
    PyObject* l = TimelineList::held(self);
    if (!l) return nullptr;
    // An index object may run Python code in its conversion, even another __init__ that replaces
    // the list, so the list is held during the lookup.
    py::ref held = py::ref::borrow(l);
    // The list itself answers, so t[-1] works and a slice comes back as a plain list, not a
    // Timeline.
    return PyObject_GetItem(held.get(), key);
}

// Index access for the sequence protocol: `i` comes already offset by the
// length when it was negative.
PyObject* timeline_item(PyObject* self, Py_ssize_t i)
{
    PyObject* l = TimelineList::held(self);
    if (!l) return nullptr;
    // An index still negative here was too far below zero: with 2 segments, -1 arrives as 1 and is
    // served, while -3 arrives as -1 and is refused.
    if (i < 0 || i >= PyList_GET_SIZE(l)) {
        PyErr_SetString(PyExc_IndexError, "Timeline index out of range");
        return nullptr;
    }
    return Py_NewRef(PyList_GET_ITEM(l, i));
}

// Iterates over the live list, so segments added during a loop are visited by that loop.
PyObject* timeline_iter(PyObject* self)
{
    PyObject* l = TimelineList::held(self);
    return l ? PyObject_GetIter(l) : nullptr;
}

PyObject* timeline_get_segments(PyObject* self, void*)
{
    PyObject* l = TimelineList::held(self);
    return l ? Py_NewRef(l) : nullptr;
}

PyObject* timeline_add(PyObject* self, PyObject* args)
{
    PyObject* l = TimelineList::held(self);
    if (!l) return nullptr;
    py::ref held = py::ref::borrow(l);
    // Segments go in one at a time with no undo: if an append fails, those before it stay.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
        if (PyList_Append(held.get(), PyTuple_GET_ITEM(args, i)) < 0) return nullptr;
    return Py_NewRef(self);
}

PyGetSetDef timeline_getset[] = {
    {"segments", timeline_get_segments, nullptr,
     "list: the Timeline's own list of segments (changing it changes the Timeline;\nread-only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef timeline_methods[] = {
    {"add", timeline_add, METH_VARARGS,
     PyDoc_STR("add(*segments)\n--\n\nAppend segments, unchecked, in order.\n\n"
               "Parameters\n----------\n*segments : Segment\n\n"
               "Returns\n-------\nTimeline\n    This same Timeline.\n\n"
               "Examples\n--------\n>>> t = Timeline([])\n>>> t.add(Segment(\"tone\")) is t\nTrue\n")},
    {nullptr, nullptr, 0, nullptr},
};

// Length and item access only. With the contains slot null, "x in t" falls back to iterating
// through timeline_iter.
PySequenceMethods timeline_as_sequence = {
    timeline_len, nullptr, nullptr, timeline_item, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Python tries this table first for t[k], which is what makes slices work; the null last slot
// makes item assignment and deletion a TypeError.
PyMappingMethods timeline_as_mapping = {timeline_len, timeline_subscript, nullptr};

const char timeline_doc[] =
    "Timeline(segments)\n"
    "--\n\n"
    "Segments played back to back.\n\n"
    "Parameters\n----------\n"
    "segments : iterable of Segment\n    Copied into a new list; not checked here (the Composer checks them).\n\n"
    "Notes\n-----\n"
    "``len(t)``, ``t[k]`` (an index or a slice, as a list answers), iteration,\n"
    "and ``add``; no item assignment or deletion.\n\n"
    "Examples\n--------\n"
    ">>> a, b = Segment(\"tone\"), Segment(\"noise\")\n>>> t = Timeline([a])\n"
    ">>> t.add(b) is t, len(t), t[-1] is b\n(True, 2, True)\n";

}  // namespace

PyTypeObject* compose_segment_type()
{
    // The type keeps a pointer into this vector, so it must live as long as the process and must
    // not grow after it is built.
    static std::vector<PyGetSetDef> getset = make_segment_getset();
    if (!Segment_Type.tp_name) {
        py::define_type(Segment_Type, {"zelkor.tessel.Segment", segment_doc,
                                       static_cast<Py_ssize_t>(sizeof(segment_object)), PyType_GenericNew,
                                       SegmentList::tp_dealloc, segment_init, segment_methods, getset.data()});
        // Allows Python subclasses; compose_is_segment accepts their instances too.
        Segment_Type.tp_flags |= Py_TPFLAGS_BASETYPE;
    }
    return &Segment_Type;
}

PyTypeObject* compose_timeline_type()
{
    // Repeated calls return the same type without filling it in again.
    if (!Timeline_Type.tp_name) {
        py::define_type(Timeline_Type, {"zelkor.tessel.Timeline", timeline_doc,
                                        static_cast<Py_ssize_t>(sizeof(timeline_object)), PyType_GenericNew,
                                        TimelineList::tp_dealloc, timeline_init, timeline_methods, timeline_getset});
        Timeline_Type.tp_flags |= Py_TPFLAGS_BASETYPE;
        Timeline_Type.tp_as_sequence = &timeline_as_sequence;
        Timeline_Type.tp_as_mapping = &timeline_as_mapping;
        Timeline_Type.tp_iter = timeline_iter;
    }
    return &Timeline_Type;
}

// True for a Segment or an instance of a subclass. False sets no exception, so the caller must
// raise its own. An object made by __new__ alone passes as well, so its list may still be missing.
bool compose_is_segment(PyObject* o) { return PyObject_TypeCheck(o, &Segment_Type); }
