// The Python types Composer ("zelkor.tessel.Composer"), the face of one
// composer engine, and ComposerStream ("zelkor.tessel.ComposerStream"), the
// iterator Composer.stream() returns.
//
// Every method converts its arguments first and reads the engine and the
// closed flag after the last conversion: a conversion (__index__, a truth
// test, a sequence's iterator, Segment(**kw)) can run Python code that
// closes or re-initialises this very object.  __init__ likewise stores its
// new engine only after every conversion, freeing whatever engine such code
// left behind.
//
// execute, compose and a stream's pacing wait run without the interpreter
// lock, the object busy meanwhile (zk::py::busy_guard): another thread's
// call on it, close() and __init__ included, raises RuntimeError "busy:
// another thread is using this object" instead of freeing the engine under
// the render.
#include "compose_binding.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "compose_engine.h"
#include "draws.h"
#include "interrupt_guard.h"
#include "pacer.h"
#include "platform.h"
#include "scene_json.h"
#include "scene_limits.h"
#include "sigmf.h"

namespace {

namespace py = zk::py;

PyTypeObject Composer_Type;
PyTypeObject ComposerStream_Type;

// A closed composer, and an open one without an engine (made by from_json's
// allocation alone, or whose __init__ failed), raise; the calls that render
// hold the object exclusively.
constexpr py::closable_words kWords = {"composer already closed", "composer is not initialised", false};
using Composer = py::closable_traits<tessel_compose_t, tessel_compose_free, kWords>;

composer_object* as_composer(PyObject* o) { return reinterpret_cast<composer_object*>(o); }
composer_stream_object* as_stream(PyObject* o) { return reinterpret_cast<composer_stream_object*>(o); }

// n samples of complex64, or MemoryError when the machine cannot hold them.
bool samples_fit(uint64_t n)
{
    zk::mem_budget b;
    b.add(n, sizeof(cf32));
    if (b.fits()) return true;
    PyErr_NoMemory();
    return false;
}

// Resizes a fresh 1-D array (no other reference to it) to n items: its
// first n when it shrinks.
bool resize(PyObject* arr, uint64_t n)
{
    npy_intp nd[1] = {static_cast<npy_intp>(n)};
    PyArray_Dims shape = {nd, 1};
    PyObject* r = PyArray_Resize(reinterpret_cast<PyArrayObject*>(arr), &shape, 0, NPY_CORDER);
    if (!r) return false;
    Py_DECREF(r);
    return true;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

// kw[name] by truth value, removed; false (absent) when missing.
bool take_flag(PyObject* kw, const char* name, int* out)
{
    *out = 0;
    py::ref key(PyUnicode_FromString(name));
    if (!key) return false;
    PyObject* v = PyDict_GetItemWithError(kw, key.get());
    if (!v) return !PyErr_Occurred();
    py::ref held = py::ref::borrow(v);
    const int t = PyObject_IsTrue(held.get());
    if (t < 0) return false;
    *out = t;
    return PyDict_DelItem(kw, key.get()) == 0;
}

// The segments argument as a new list of Segment objects: segments itself
// when it is one, else its items; without segments, one Segment(**kw).
PyObject* segment_list(PyObject* args, PyObject* kw)
{
    py::ref segs;
    {
        py::ref key(PyUnicode_FromString("segments"));
        if (!key) return nullptr;
        PyObject* v = PyDict_GetItemWithError(kw, key.get());
        if (v) {
            segs = py::ref::borrow(v);
            if (PyDict_DelItem(kw, key.get()) < 0) return nullptr;
        } else if (PyErr_Occurred()) {
            return nullptr;
        } else if (PyTuple_GET_SIZE(args) > 0) {
            segs = py::ref::borrow(PyTuple_GET_ITEM(args, 0));  // further positional arguments are ignored
        }
    }
    if (segs && segs.get() != Py_None) {
        if (PyDict_GET_SIZE(kw) > 0) {
            py::ref keys(PyDict_Keys(kw));
            if (!keys) return nullptr;
            PyErr_Format(PyExc_TypeError,
                         "unexpected keyword argument(s) %R alongside a segments list; pass either segments or "
                         "single-segment kwargs, not both",
                         keys.get());
            return nullptr;
        }
        if (compose_is_segment(segs.get())) return Py_BuildValue("[O]", segs.get());
        return PySequence_List(segs.get());
    }
    py::ref empty(PyTuple_New(0));
    if (!empty) return nullptr;
    py::ref seg(PyObject_Call(reinterpret_cast<PyObject*>(compose_segment_type()), empty.get(), kw));
    if (!seg) return nullptr;
    return Py_BuildValue("[O]", seg.get());
}

// The records handed to the engine: each segment's fields with its sources
// pointing at shallow copies of its Synth records (the engine deep-copies
// them).  Runs no Python code.
struct scene_records {
    std::vector<tessel_segment_t> segments;
    std::vector<tessel_source_t> sources;
};

bool build_records(PyObject* list, scene_records& out)
{
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "need at least one segment");
        return false;
    }
    std::vector<uint64_t> first;  // each segment's first source in out.sources
    try {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            if (!compose_is_segment(item)) {
                PyErr_SetString(PyExc_TypeError, "segments must be Segment objects");
                return false;
            }
            const segment_object* s = reinterpret_cast<const segment_object*>(item);
            if (!s->sources || !PyList_Check(s->sources)) {
                PyErr_SetString(PyExc_RuntimeError, "Segment is not initialised");
                return false;
            }
            first.push_back(out.sources.size());
            const Py_ssize_t k = PyList_GET_SIZE(s->sources);
            for (Py_ssize_t j = 0; j < k; ++j) {
                PyObject* src = PyList_GET_ITEM(s->sources, j);
                if (!compose_is_synth(src)) {
                    PyErr_SetString(PyExc_TypeError, "segment sources must be Synth objects");
                    return false;
                }
                out.sources.push_back(reinterpret_cast<const synth_object*>(src)->src);
            }
            tessel_segment_t g = s->seg;
            g.n_sources = static_cast<uint64_t>(k);
            out.segments.push_back(g);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (size_t i = 0; i < out.segments.size(); ++i)
        out.segments[i].sources = out.segments[i].n_sources ? out.sources.data() + first[i] : nullptr;
    return true;
}

int composer_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The composer held is freed before anything is converted.
    if (!Composer::begin_init(self)) return -1;

    py::ref kw(kwds ? PyDict_Copy(kwds) : PyDict_New());
    if (!kw) return -1;
    int repeat, continuous;
    if (!take_flag(kw.get(), "repeat", &repeat) || !take_flag(kw.get(), "continuous", &continuous)) return -1;
    py::ref list(segment_list(args, kw.get()));
    if (!list) return -1;

    // No Python code runs from here on.
    scene_records rec;
    if (!build_records(list.get(), rec)) return -1;
    tessel_compose_t* c = tessel_compose_create(rec.segments.data(), rec.segments.size(), static_cast<uint32_t>(repeat),
                                                static_cast<uint32_t>(continuous));
    if (!c) {
        PyErr_SetString(PyExc_ValueError, "tessel_compose_create failed");
        return -1;
    }
    // Frees one a conversion may have stored meanwhile (refused while a
    // render of it runs).
    if (Composer::store(self, c) < 0) return -1;
    as_composer(self)->render_block = 0;  // a new scene: its cost is learned anew
    return 0;
}

// ---------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------

// Interrupts.  A render or a paced wait that runs long takes the
// interpreter lock back between its blocks (its slices) and stops there
// when a signal handler raises (KeyboardInterrupt for Ctrl-C) or when the
// interrupt guard's flag is set (zelkor.interrupt.interrupt.request()).
// The samples rendered by the interrupted call are dropped: the scene has
// moved on by them.

// Render blocks start at this many samples and double while one takes less
// than kQuickBlockNs, up to kMaxBlock; one that takes more than
// kSlowBlockNs is cut to the size that would have taken kSlowBlockNs.  The
// size learned carries over to the composer's next render, so a stream of
// small blocks renders each in one.  An interrupt is seen within about a
// tenth of a second of work, however costly a sample is (after one block at
// a new cost: a scene whose next segment costs a thousand times more per
// sample is seen in a block of at most kMaxBlock, about a second of work).
constexpr uint64_t kFirstBlock = 1024;
constexpr uint64_t kMaxBlock = uint64_t{1} << 17;
constexpr uint64_t kQuickBlockNs = 10'000'000;
constexpr uint64_t kSlowBlockNs = 100'000'000;

// The exception a signal handler raised, or KeyboardInterrupt while an
// interrupt is requested through the guard; false then.
bool interrupt_pending()
{
    if (PyErr_CheckSignals() < 0) return true;
    if (!interrupt_guard_requested()) return false;
    PyErr_SetString(PyExc_KeyboardInterrupt, "interrupt requested (zelkor.interrupt.interrupt.request())");
    return true;
}

// Up to `want` samples of c, the engine of o, into data, in blocks
// rendered without the interpreter lock; *written counts them (fewer than
// want only when the scene has ended).  Between blocks the lock is taken back and interrupts
// are checked; false with the exception then.  The caller holds the
// composer busy from before the first block to after the last, so a call
// on it meanwhile (from another thread, or from a signal handler run
// between blocks) refuses, and c stays its engine throughout.
bool render(composer_object* o, tessel_compose_t* c, cf32* data, uint64_t want, uint64_t* written)
{
    *written = 0;
    uint64_t block = o->render_block ? o->render_block : kFirstBlock;
    while (*written < want) {
        const uint64_t m = want - *written < block ? want - *written : block;
        const uint64_t t0 = zk::monotonic_ns();
        uint64_t w;
        {
            py::nogil g;
            w = tessel_compose_execute(c, data + *written, m);
        }
        *written += w;
        if (w < m || *written == want) return true;
        if (interrupt_pending()) return false;
        const uint64_t dt = zk::monotonic_ns() - t0;
        if (m == block) {  // a whole block tells its cost
            if (dt < kQuickBlockNs) block = block < kMaxBlock ? 2 * block : kMaxBlock;
            else if (dt > kSlowBlockNs)
                block = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(block) * kSlowBlockNs / dt));
            o->render_block = block;
        }
    }
    return true;
}

PyObject* composer_execute(PyObject* self, PyObject* args)
{
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "n:execute", &n)) return nullptr;
    if (!Composer::live(self)) return nullptr;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "n must be >= 0");
        return nullptr;
    }
    if (interrupt_pending()) return nullptr;
    const uint64_t want = static_cast<uint64_t>(n);
    if (!samples_fit(want)) return nullptr;
    py::ref out(py::new_vector(want, NPY_COMPLEX64));
    if (!out) return nullptr;
    // Taken after the last call that could run Python code.
    tessel_compose_t* c = Composer::live(self);
    if (!c) return nullptr;
    auto* data = static_cast<cf32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    uint64_t written;
    {
        py::busy_hold busy(as_composer(self)->base.busy);
        if (!render(as_composer(self), c, data, want, &written)) return nullptr;
    }
    if (written < want && !resize(out.get(), written)) return nullptr;
    return out.release();
}

PyObject* composer_compose(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* kw[] = {"block", nullptr};
    Py_ssize_t block = 4096;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|n:compose", py::kwnames(kw), &block)) return nullptr;
    tessel_compose_t* c = Composer::live(self);
    if (!c) return nullptr;
    if (c->continuous) {
        PyErr_SetString(PyExc_ValueError, "cannot compose() a continuous spec; use execute()");
        return nullptr;
    }
    if (c->repeat) {
        PyErr_SetString(PyExc_ValueError, "cannot compose() a repeating spec; use execute()");
        return nullptr;
    }
    if (block < 0) return py::new_vector(static_cast<uint64_t>(block), NPY_COMPLEX64);  // NumPy's own refusal
    if (interrupt_pending()) return nullptr;
    c = Composer::live(self);  // again: a handler may have closed it
    if (!c) return nullptr;
    // The rest of the scene is at least this long: a scene the machine
    // cannot hold is refused before a buffer is grown toward it.
    if (!samples_fit(tessel_compose_min_remaining(c))) return nullptr;

    // One buffer, grown by doubling; each block rendered straight into it.
    // The composer is busy from the first block to the last, also while the
    // buffer grows with the lock held: a call that another thread, or a
    // finaliser the allocation runs, makes on it meanwhile refuses, so no
    // block of another render comes between these and nothing closes or
    // re-initialises the composer: c stays its engine throughout.
    const uint64_t b = static_cast<uint64_t>(block);
    py::busy_hold busy(as_composer(self)->base.busy);
    py::ref acc;
    uint64_t cap = 0, used = 0;
    for (;;) {
        if (!acc || cap - used < b) {
            uint64_t want = cap * 2;
            if (want < used + b) want = used + b;
            if (!samples_fit(want)) return nullptr;
            if (!acc) acc = py::ref(py::new_vector(want, NPY_COMPLEX64));
            else if (!resize(acc.get(), want)) return nullptr;
            if (!acc) return nullptr;
            cap = want;
        }
        auto* data = static_cast<cf32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(acc.get())));
        uint64_t w;
        if (!render(as_composer(self), c, data + used, b, &w)) return nullptr;
        used += w;
        if (w < b || w == 0) break;
        if (interrupt_pending()) return nullptr;  // between the caller's blocks too
    }
    if (used < cap && !resize(acc.get(), used)) return nullptr;
    return acc.release();
}

// The warning of a pace so slow that the first block takes over a minute:
// realtime is a rate in Hz, not a speed factor.  False when a warnings
// filter turned it into an error.
bool warn_slow_pace(Py_ssize_t block, double realtime)
{
    const double first = static_cast<double>(block) / realtime;
    if (!(first > 60.0)) return true;
    // %.0f of the largest double has 309 digits.
    char text[1024];
    const int n = std::snprintf(text, sizeof text,
                                "stream(realtime=%g) paces at %g sample(s)/sec, so the first block of %lld would take "
                                "%.0f s. realtime is the SAMPLE RATE in Hz -- pass your fs (e.g. realtime=10e6), not a "
                                "speed multiplier; 0 streams as fast as possible.",
                                realtime, realtime, static_cast<long long>(block), first);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
        PyErr_SetString(PyExc_SystemError, "stream warning text does not fit");
        return false;
    }
    return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) == 0;
}

PyObject* composer_stream(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* kw[] = {"block", "realtime", nullptr};
    Py_ssize_t block = 4096;
    double realtime = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|nd:stream", py::kwnames(kw), &block, &realtime)) return nullptr;
    if (block <= 0) {
        PyErr_SetString(PyExc_ValueError, "block must be > 0");
        return nullptr;
    }
    // NaN passes and never paces.
    if (realtime < 0) {
        PyErr_SetString(PyExc_ValueError,
                        "realtime must be >= 0 (it is the sample rate in Hz to pace against; 0 streams as fast as "
                        "possible)");
        return nullptr;
    }
    if (realtime > 0 && !warn_slow_pace(block, realtime)) return nullptr;
    // The closed flag is not tested here: iterating tells.
    PyObject* it = ComposerStream_Type.tp_alloc(&ComposerStream_Type, 0);
    if (!it) return nullptr;
    composer_stream_object* s = as_stream(it);
    s->composer = Py_NewRef(self);
    s->block = block;
    s->realtime = realtime;
    s->pacer = nullptr;
    return it;
}

// ---------------------------------------------------------------------------
// Description
// ---------------------------------------------------------------------------

// The resolved segments, copied out of the engine before any Python object
// is made (making one can run a finaliser that closes the composer).
struct scene_copy {
    std::vector<tessel_segment_t> segments;  // sources point into `sources`
    std::vector<tessel_source_t> sources;    // deep copies, owned
    ~scene_copy() { source_specs_free(sources.data(), sources.size()); }
};

bool copy_scene(const tessel_compose_t* c, scene_copy& out)
{
    const tessel_segment_t* segs;
    uint64_t n;
    tessel_compose_spec(c, &segs, &n, nullptr, nullptr);
    try {
        uint64_t total = 0;
        for (uint64_t i = 0; i < n; ++i) total += segs[i].n_sources;
        out.segments.reserve(static_cast<size_t>(n));
        out.sources.reserve(static_cast<size_t>(total));
        for (uint64_t i = 0; i < n; ++i) {
            out.segments.push_back(segs[i]);
            for (uint64_t j = 0; j < segs[i].n_sources; ++j) {
                tessel_source_t s;
                if (source_spec_copy(&s, &segs[i].sources[j]) != 0) throw std::bad_alloc();
                out.sources.push_back(s);  // reserved: never reallocates, never throws
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    size_t at = 0;
    for (tessel_segment_t& g : out.segments) {
        g.sources = out.sources.data() + at;
        at += static_cast<size_t>(g.n_sources);
    }
    return true;
}

// New Segment objects (made without __init__) rebuilt from the copy, each
// with new Synth objects holding their own copies of its sources.
PyObject* segment_objects(const scene_copy& scene)
{
    const size_t n = scene.segments.size();
    py::ref list(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    PyTypeObject* seg_type = compose_segment_type();
    for (size_t i = 0; i < n; ++i) {
        const tessel_segment_t& g = scene.segments[i];
        PyObject* so = seg_type->tp_alloc(seg_type, 0);
        if (!so) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), so);
        auto* s = reinterpret_cast<segment_object*>(so);
        s->seg = g;
        s->seg.sources = nullptr;
        s->seg.n_sources = 0;
        s->sources = PyList_New(static_cast<Py_ssize_t>(g.n_sources));
        if (!s->sources) return nullptr;
        for (uint64_t j = 0; j < g.n_sources; ++j) {
            PyObject* synth = compose_synth_from_source(&g.sources[j], g.fs);
            if (!synth) return nullptr;
            PyList_SET_ITEM(s->sources, static_cast<Py_ssize_t>(j), synth);
        }
    }
    return list.release();
}

PyObject* resolved_segments(PyObject* self)
{
    scene_copy scene;
    tessel_compose_t* c = Composer::live(self);
    if (!c || !copy_scene(c, scene)) return nullptr;
    return segment_objects(scene);
}

PyObject* composer_get_segments(PyObject* self, void*) { return resolved_segments(self); }

PyObject* composer_get_repeat(PyObject* self, void*)
{
    tessel_compose_t* c = Composer::live(self);
    return c ? PyBool_FromLong(c->repeat != 0) : nullptr;
}

PyObject* composer_get_continuous(PyObject* self, void*)
{
    tessel_compose_t* c = Composer::live(self);
    return c ? PyBool_FromLong(c->continuous != 0) : nullptr;
}

// {name: getattr(obj, name)} over the names.
PyObject* attrs_dict(PyObject* obj, std::initializer_list<const char*> names)
{
    py::ref d(PyDict_New());
    if (!d) return nullptr;
    for (const char* name : names) {
        py::ref v(PyObject_GetAttrString(obj, name));
        if (!v || PyDict_SetItemString(d.get(), name, v.get()) < 0) return nullptr;
    }
    return d.release();
}

PyObject* composer_to_dict(PyObject* self, PyObject*)
{
    tessel_compose_t* c = Composer::live(self);
    if (!c) return nullptr;
    const bool repeat = c->repeat != 0, continuous = c->continuous != 0;
    py::ref segs(resolved_segments(self));
    if (!segs) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(segs.get());
    py::ref out_segs(PyList_New(n));
    if (!out_segs) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* seg = PyList_GET_ITEM(segs.get(), i);
        py::ref d(attrs_dict(seg, {"fs", "num_samples", "off_samples", "repeats", "delay_samples", "gap_noise"}));
        if (!d) return nullptr;
        PyObject* srcs = reinterpret_cast<segment_object*>(seg)->sources;
        const Py_ssize_t k = PyList_GET_SIZE(srcs);
        py::ref out_srcs(PyList_New(k));
        if (!out_srcs) return nullptr;
        for (Py_ssize_t j = 0; j < k; ++j) {
            PyObject* sd = attrs_dict(
                PyList_GET_ITEM(srcs, j),
                {"type",      "freq",       "snr",          "snr_mode",       "seed",         "sps",
                 "pn_length", "pn_poly",    "lfsr",         "level",          "background",   "f_end",
                 "span",      "doppler",    "doppler_rate", "carrier_hz",     "doppler_lifetime",
                 "bits",      "modulation", "pulse",        "rrc_beta",       "rrc_span",     "symbols",
                 "acq_code",  "acq_reps",   "data_code",    "sync",           "crc",          "rs_depth",
                 "randomise", "attach_asm", "convolutional", "symbol_rate",   "dsss_code_only"});
            if (!sd) return nullptr;
            PyList_SET_ITEM(out_srcs.get(), j, sd);
        }
        if (PyDict_SetItemString(d.get(), "sources", out_srcs.get()) < 0) return nullptr;
        PyList_SET_ITEM(out_segs.get(), i, d.release());
    }
    return Py_BuildValue("{s:O,s:O,s:O}", "repeat", repeat ? Py_True : Py_False, "continuous",
                         continuous ? Py_True : Py_False, "segments", out_segs.get());
}

PyObject* composer_draws_json(PyObject* self, PyObject*)
{
    tessel_compose_t* c = Composer::live(self);
    if (!c) return nullptr;
    const tessel_segment_t* segs;
    uint64_t n;
    tessel_compose_spec(c, &segs, &n, nullptr, nullptr);
    char* text = tessel_draws_json(segs, n);
    if (!text) {
        PyErr_SetString(PyExc_RuntimeError, "tessel_draws_json failed");
        return nullptr;
    }
    PyObject* s = PyUnicode_FromString(text);
    cJSON_free(text);
    return s;
}

// The errors list the ten rows; the SigMF names are accepted unlisted.
constexpr char kSampleTypeChoices[] =
    "invalid sample_type '%s' (choices: cf32, cf64, ci32, ci16, ci8, f32, f64, i32, i16, i8)";
constexpr char kEndianChoices[] = "invalid endian '%s' (choices: le, be)";
static_assert(zk::lists_words(kSampleTypeChoices,
                              zk::word_table(TESSEL_SIGMF_SAMPLE_TYPE_WORDS).first(TESSEL_SIGMF_SAMPLE_TYPES)));
static_assert(zk::lists_words(kEndianChoices, TESSEL_SIGMF_ENDIAN_WORDS));

PyObject* composer_to_sigmf(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The closed flag first, before any argument is looked at.
    if (!Composer::live(self)) return nullptr;
    static const char* kw[] = {"sample_type", "endian", "fs", "fc", "t0", nullptr};
    const char* sample_type = TESSEL_SIGMF_SAMPLE_TYPE_WORDS[0];
    const char* endian = TESSEL_SIGMF_ENDIAN_WORDS[0];
    double fs = 0.0, fc = 0.0, t0 = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|ssddd:to_sigmf", py::kwnames(kw), &sample_type, &endian, &fs, &fc,
                                     &t0))
        return nullptr;
    // The real types also by their SigMF names ("rf32" ... "ri8"), rows 5 to 9 again.
    int row = py::parse_enum_fmt(sample_type, TESSEL_SIGMF_SAMPLE_TYPE_WORDS, kSampleTypeChoices);
    if (row < 0) return nullptr;
    if (row >= 10) row -= 5;
    const int big = py::parse_enum_fmt(endian, TESSEL_SIGMF_ENDIAN_WORDS, kEndianChoices);
    if (big < 0) return nullptr;
    // Again after the conversions: a __float__ may have closed the composer.
    tessel_compose_t* c = Composer::live(self);
    if (!c) return nullptr;
    const tessel_segment_t* segs;
    uint64_t n;
    tessel_compose_spec(c, &segs, &n, nullptr, nullptr);
    char* text = tessel_sigmf_meta_json(static_cast<uint32_t>(row), big == 1, fs, fc, t0, segs, n);
    if (!text) {
        PyErr_SetString(PyExc_RuntimeError, "tessel_sigmf_meta_json failed");
        return nullptr;
    }
    PyObject* out = PyUnicode_FromString(text);
    cJSON_free(text);
    return out;
}

// ---------------------------------------------------------------------------
// Scene JSON
// ---------------------------------------------------------------------------

PyObject* composer_to_json(PyObject* self, PyObject*)
{
    tessel_compose_t* c = Composer::live(self);
    if (!c) return nullptr;
    const tessel_segment_t* segs;
    uint64_t n;
    uint32_t repeat, continuous;
    tessel_compose_spec(c, &segs, &n, &repeat, &continuous);
    spec_json_fault_t fault;
    char* text = tessel_spec_to_json(segs, n, repeat, continuous, tessel_compose_seed_advance(c), &fault);
    if (!text && fault.key) {
        // JSON holds no infinity or NaN: written as null, the value would
        // read back as the key's default.
        py::ref v(PyFloat_FromDouble(fault.value));
        if (!v) return nullptr;
        if (fault.source == UINT64_MAX)
            PyErr_Format(PyExc_ValueError, "%s of segment %llu is %R: scene JSON holds finite numbers only",
                         fault.key, static_cast<unsigned long long>(fault.segment), v.get());
        else
            PyErr_Format(PyExc_ValueError, "%s of segment %llu, source %llu is %R: scene JSON holds finite numbers only",
                         fault.key, static_cast<unsigned long long>(fault.segment),
                         static_cast<unsigned long long>(fault.source), v.get());
        return nullptr;
    }
    if (!text) {
        PyErr_SetString(PyExc_RuntimeError, "tessel_spec_to_json failed");
        return nullptr;
    }
    PyObject* s = PyUnicode_FromString(text);
    cJSON_free(text);
    return s;
}

// A new instance of cls (its own allocation, __init__ not run) holding c;
// c is freed when the instance cannot be made.
PyObject* composer_adopt(PyObject* cls, tessel_compose_t* c)
{
    return Composer::adopt(reinterpret_cast<PyTypeObject*>(cls), c);
}

PyObject* composer_from_json(PyObject* cls, PyObject* args, PyObject* kwds)
{
    static const char* kw[] = {"json", nullptr};
    const char* text;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s:from_json", py::kwnames(kw), &text)) return nullptr;
    tessel_compose_t* c = tessel_compose_from_json(text);
    if (!c) {
        PyErr_SetString(PyExc_ValueError, "tessel_compose_from_json failed");
        return nullptr;
    }
    return composer_adopt(cls, c);
}

PyObject* composer_from_file(PyObject* cls, PyObject* args, PyObject* kwds)
{
    static const char* kw[] = {"path", nullptr};
    PyObject* path;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&:from_file", py::kwnames(kw), PyUnicode_FSConverter, &path))
        return nullptr;
    py::ref held(path);
    const char* p = PyBytes_AS_STRING(path);
    tessel_compose_t* c;
    {
        py::nogil g;  // a file system may keep the read waiting
        c = tessel_compose_from_file(p);
    }
    if (!c) {
        PyErr_SetString(PyExc_OSError, "tessel_compose_from_file failed");
        return nullptr;
    }
    return composer_adopt(cls, c);
}

// ---------------------------------------------------------------------------
// ComposerStream
// ---------------------------------------------------------------------------

// Waits, without the interpreter lock and with the stream busy, until the
// n samples of the block just rendered are due; the wait ends early when
// the guard's flag is set.  The schedule starts with the first non-empty
// block.  Between the slices of the wait the lock is taken back and
// signals are checked (a handler's call on the stream meets it busy).
// False with MemoryError when the pacer cannot be made, with the busy
// error when another thread paces this stream, or with the exception of a
// signal handler.
bool stream_pace(composer_stream_object* s, uint64_t n)
{
    // Again: the length of a subclass's block may have run Python code.
    pacer_t* p = py::built_on_first_use(s->busy, s->pacer, [s] {
        pacer_t* made = pacer_create(s->realtime);
        if (!made) PyErr_NoMemory();
        return made;
    });
    if (!p) return false;
    py::busy_hold busy(s->busy);
    pacer_account(p, n);
    for (;;) {
        bool done;
        {
            py::nogil g;
            done = pacer_wait_slice(p);
        }
        if (PyErr_CheckSignals() < 0) return false;
        if (done) return true;
    }
}

PyObject* stream_next(PyObject* self)
{
    composer_stream_object* s = as_stream(self);
    if (py::refuse_busy(s->busy)) return nullptr;
    // By name, so a subclass's execute serves, and a closed composer raises.
    py::ref block(PyLong_FromSsize_t(s->block));
    if (!block) return nullptr;
    py::ref composer = py::ref::borrow(s->composer);
    py::ref name(PyUnicode_FromString("execute"));
    if (!name) return nullptr;
    py::ref r(PyObject_CallMethodOneArg(composer.get(), name.get(), block.get()));
    if (!r) return nullptr;
    const Py_ssize_t len = PyObject_Size(r.get());
    if (len < 0) return nullptr;
    if (len == 0) return nullptr;  // StopIteration
    if (s->realtime > 0 && !stream_pace(s, static_cast<uint64_t>(len))) return nullptr;
    return r.release();
}

// The pacer, then the composer.
void stream_release(PyObject* self)
{
    py::free_owned<pacer_destroy>(as_stream(self)->pacer);
    Py_CLEAR(as_stream(self)->composer);
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

PyMethodDef composer_methods[] = {
    {"execute", composer_execute, METH_VARARGS,
     PyDoc_STR("execute(n, /)\n--\n\n"
               "Render the next ``n`` samples of the scene.\n\n"
               "The engine runs without the interpreter lock; meanwhile any other call\n"
               "on the composer from another thread (close() and __init__ included)\n"
               "raises RuntimeError(\"busy: another thread is using this object\"). The\n"
               "stream does not depend on how it is cut into calls.\n\n"
               "A long call renders in blocks of about a tenth of a second of work\n"
               "and takes the lock back between them: Ctrl-C (or any exception a\n"
               "signal handler raises) ends it there, and so does an interrupt\n"
               "requested through ``zelkor.interrupt.interrupt.request()``, which is\n"
               "also checked before the call starts and stops every call until it is\n"
               "cleared. The composer stays busy between blocks (a handler's call on it\n"
               "raises the busy error). The samples the interrupted call rendered are\n"
               "dropped: the scene has moved on by them, and the composer goes on from\n"
               "there.\n\n"
               "Parameters\n----------\nn : int\n    Samples wanted, >= 0.\n\n"
               "Returns\n-------\nnumpy.ndarray of complex64\n"
               "    The samples written: ``n`` of them, fewer only once the scene has\n"
               "    ended (then an empty array on every later call).\n\n"
               "Raises\n------\nRuntimeError\n    \"composer already closed\", or \"composer is not initialised\";\n"
               "    \"busy: another thread is using this object\": another thread renders.\n"
               "ValueError\n    \"n must be >= 0\".\n"
               "MemoryError\n    ``n`` samples are more than the machine can hold.\n"
               "KeyboardInterrupt\n    Ctrl-C, or an interrupt requested through ``zelkor.interrupt``.\n\n"
               "Examples\n--------\n>>> c = Composer(type=\"tone\", num_samples=100)\n"
               ">>> c.execute(60).shape, c.execute(60).shape, c.execute(60).shape\n((60,), (40,), (0,))\n")},
    {"compose", py::kw_method(composer_compose), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("compose(block=4096)\n--\n\n"
               "Render the rest of the scene at once.\n\n"
               "The scene is rendered in blocks of ``block`` samples (the interpreter\n"
               "lock released around each) until a block comes back short. From the\n"
               "first block to the last, any other call on the composer from another\n"
               "thread raises RuntimeError(\"busy: another thread is using this object\").\n"
               "It ends on an interrupt as ``execute`` does, its samples dropped.\n\n"
               "Parameters\n----------\nblock : int, optional\n    Samples per block.\n\n"
               "Returns\n-------\nnumpy.ndarray of complex64\n"
               "    Everything the scene still had to play (empty when it had ended).\n\n"
               "Raises\n------\nRuntimeError\n    \"composer already closed\", or \"composer is not initialised\";\n"
               "    \"busy: another thread is using this object\": another thread renders.\n"
               "ValueError\n    \"cannot compose() a continuous spec; use execute()\", \"cannot\n"
               "    compose() a repeating spec; use execute()\": such a scene never ends;\n"
               "    a negative block (NumPy's \"negative dimensions are not allowed\").\n"
               "MemoryError\n    The scene is longer than the machine can hold: tested first on the\n"
               "    rest of the scene at its shortest draws, before anything is rendered.\n"
               "KeyboardInterrupt\n    Ctrl-C, or an interrupt requested through ``zelkor.interrupt``.\n\n"
               "Examples\n--------\n>>> c = Composer(type=\"tone\", num_samples=1000, off_samples=500, repeats=2)\n"
               ">>> c.compose().shape\n(3000,)\n")},
    {"close", Composer::close, METH_NOARGS,
     PyDoc_STR("close()\n--\n\n"
               "Free the engine now and mark the composer closed.\n\n"
               "A second call does nothing. Every other method and attribute then\n"
               "raises RuntimeError(\"composer already closed\"); ``stream()`` still\n"
               "returns an iterator, whose first step raises it.\n\n"
               "Returns\n-------\nNone\n\n"
               "Raises\n------\nRuntimeError\n"
               "    \"busy: another thread is using this object\": another thread is inside\n"
               "    execute, compose or a stream's block on this composer (the composer is\n"
               "    left as it is).\n\n"
               "Examples\n--------\n>>> c = Composer(type=\"tone\", num_samples=10)\n>>> c.close()\n"
               ">>> c.close()   # nothing more to free\n")},
    {"__enter__", py::enter, METH_NOARGS,
     PyDoc_STR("__enter__()\n--\n\nEnter a ``with`` block.\n\n"
               "Returns\n-------\nComposer\n    The composer itself.\n\n"
               "Examples\n--------\n>>> with Composer(type=\"noise\", num_samples=10) as c:\n"
               "...     x = c.execute(10)\n")},
    {"__exit__", Composer::exit, METH_VARARGS,
     PyDoc_STR("__exit__(*args)\n--\n\nLeave a ``with`` block: close(), as close() does.\n\n"
               "Parameters\n----------\n*args\n    The exception in flight, if any (ignored).\n\n"
               "Returns\n-------\nNone\n    So an exception raised in the block propagates.\n\n"
               "Examples\n--------\n>>> c = Composer(type=\"tone\", num_samples=10)\n"
               ">>> c.__exit__(None, None, None)   # as close()\n")},
    {"stream", py::kw_method(composer_stream), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("stream(block=4096, realtime=0.0)\n--\n\n"
               "Iterate over the scene block by block, optionally in real time.\n\n"
               "Each step calls this composer's ``execute(block)`` (by name, so a\n"
               "subclass's execute serves) and ends at the first empty block. With\n"
               "``realtime`` > 0 each block is held back until its last sample is due:\n"
               "sample k of the stream is due k / realtime seconds after the first\n"
               "non-empty block was rendered. The wait runs without the interpreter\n"
               "lock, in slices of the interrupt guard's length (100 ms unless\n"
               "``zelkor.interrupt.interrupt.set_slice_ms`` says otherwise). Between\n"
               "slices the lock is taken back: Ctrl-C raises KeyboardInterrupt there\n"
               "(the block is dropped; its samples stay on the schedule). The wait\n"
               "ends early when the guard's interrupt flag is set\n"
               "(``zelkor.interrupt.interrupt.request()``): the block comes at once,\n"
               "and the next step's ``execute`` raises KeyboardInterrupt until the\n"
               "flag is cleared. A block that is already late is not waited for, and\n"
               "the schedule is never moved: after a stall the overdue blocks come at\n"
               "once until the stream is back on time. A step from a second thread\n"
               "while one renders or waits raises RuntimeError(\"busy: another thread\n"
               "is using this object\"); a step after the composer was closed raises\n"
               "its RuntimeError(\"composer already closed\").\n\n"
               "Parameters\n----------\nblock : int, optional\n    Samples per block, > 0.\n"
               "realtime : float, optional\n"
               "    The sample rate in Hz to pace against (pass the scene's fs), not a\n"
               "    speed factor; 0 (the default) streams as fast as possible. NaN\n"
               "    never paces.\n\n"
               "Returns\n-------\nComposerStream\n    An iterator of complex64 arrays.\n\n"
               "Raises\n------\nValueError\n    \"block must be > 0\"; \"realtime must be >= 0 (...)\".\n"
               "MemoryError\n    From the iteration, when the pacer cannot be allocated.\n\n"
               "Warns\n-----\nRuntimeWarning\n"
               "    When the first block would take more than 60 s (block / realtime),\n"
               "    which usually means a speed factor was passed for the rate. A\n"
               "    warnings filter that raises makes ``stream()`` fail.\n\n"
               "Notes\n-----\nThe closed flag is not tested here: the first step raises\n"
               "RuntimeError(\"composer already closed\") from ``execute``.\n\n"
               "Examples\n--------\n>>> c = Composer(type=\"tone\", num_samples=250)\n"
               ">>> [len(b) for b in c.stream(block=100)]\n[100, 100, 50]\n"
               ">>> c = Composer(type=\"tone\", fs=1e4, num_samples=1000)\n"
               ">>> sum(len(b) for b in c.stream(block=250, realtime=1e4))   # about 0.1 s\n1000\n")},
    {"to_sigmf", py::kw_method(composer_to_sigmf), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("to_sigmf(sample_type=\"cf32\", endian=\"le\", fs=0.0, fc=0.0, t0=0.0)\n--\n\n"
               "The scene as SigMF metadata (a ``.sigmf-meta`` document).\n\n"
               "Describes the rendered scene; no sample is rendered. The caller writes\n"
               "the samples (the ``.sigmf-data`` file) in the type stated here.\n\n"
               "Parameters\n----------\n"
               "sample_type : str, optional\n"
               "    How the samples are stored: \"cf32\", \"cf64\", \"ci32\", \"ci16\", \"ci8\"\n"
               "    (complex) or \"f32\", \"f64\", \"i32\", \"i16\", \"i8\" (real), the SigMF\n"
               "    data types without their endianness; the real ones are also taken by\n"
               "    their SigMF names, \"rf32\", \"rf64\", \"ri32\", \"ri16\", \"ri8\".\n"
               "endian : str, optional\n"
               "    \"le\" or \"be\", added to the datatype (\"cf32_le\"); the 8-bit types\n"
               "    carry none (\"ci8\" and \"i8\" are written \"ci8\" and \"ri8\").\n"
               "fs : float, optional\n"
               "    \"core:sample_rate\"; 0 writes the rate every segment shares, and no\n"
               "    rate when the segments differ.\n"
               "fc : float, optional\n"
               "    The capture's \"core:frequency\" (omitted when 0), added to every\n"
               "    annotation's band edges.\n"
               "t0 : float, optional\n"
               "    The first sample's time in seconds since 1970-01-01T00:00:00Z, written\n"
               "    as the capture's \"core:datetime\" (microseconds, truncated; UTC). 0\n"
               "    writes none, nor does a time outside the years 0000 to 9999.\n\n"
               "Returns\n-------\nstr\n"
               "    Unformatted JSON: \"global\" (datatype, sample rate, version \"1.0.0\",\n"
               "    description and author \"zelkor tesselgen\", and \"core:extensions\"\n"
               "    declaring the \"tesselgen\" namespace), \"captures\" (one), and\n"
               "    \"annotations\": one per source instance of the first pass, in the\n"
               "    order of ``_draws_json()``, with \"core:sample_start\" (the instance's\n"
               "    first on-time sample), \"core:sample_count\" (its on-time), the band\n"
               "    edges (a chirp's sweep; freq -/+ fs / (2 sps) for the modulated\n"
               "    types, freq for tones and noise; plus fc), \"core:label\" (the type)\n"
               "    and the drawn values under \"tesselgen:\" keys. A non-finite fs or fc\n"
               "    is written as null, which SigMF readers refuse.\n\n"
               "Raises\n------\nRuntimeError\n"
               "    \"composer already closed\" (tested before the arguments, and again\n"
               "    after them), \"composer is not initialised\", or\n"
               "    \"tessel_sigmf_meta_json failed\": the annotations cannot be\n"
               "    counted or held.\n"
               "ValueError\n    \"invalid sample_type '...' (choices: cf32, cf64, ci32, ci16, ci8, f32,\n"
               "    f64, i32, i16, i8)\"; \"invalid endian '...' (choices: le, be)\".\n\n"
               "Examples\n--------\n>>> import json\n"
               ">>> c = Composer(type=\"bpsk\", sps=4, fs=1e6, num_samples=1000, repeats=2)\n"
               ">>> doc = json.loads(c.to_sigmf(\"ci16\", fc=2.2e9, t0=1.25))\n"
               ">>> doc[\"global\"][\"core:datatype\"], doc[\"global\"][\"core:sample_rate\"]\n"
               "('ci16_le', 1000000)\n"
               ">>> doc[\"captures\"][0][\"core:datetime\"]\n'1970-01-01T00:00:01.250000Z'\n"
               ">>> [(a[\"core:sample_start\"], a[\"core:freq_upper_edge\"] - 2.2e9) for a in doc[\"annotations\"]]\n"
               "[(0, 125000.0), (1000, 125000.0)]\n")},
    {"to_dict", composer_to_dict, METH_NOARGS,
     PyDoc_STR("to_dict()\n--\n\n"
               "The resolved scene as plain Python values.\n\n"
               "Returns\n-------\ndict\n"
               "    {\"repeat\": bool, \"continuous\": bool, \"segments\": [...]}: per segment\n"
               "    a dict of its span attributes (\"fs\", \"num_samples\", \"off_samples\",\n"
               "    \"repeats\", \"delay_samples\", \"gap_noise\") and \"sources\", one dict of\n"
               "    Synth attributes per source, as the getters give them.\n\n"
               "Raises\n------\nRuntimeError\n    \"composer already closed\", or \"composer is not initialised\".\n\n"
               "Examples\n--------\n>>> Composer(type=\"pn\", num_samples=8).to_dict()[\"segments\"][0][\"sources\"][0][\"type\"]\n"
               "'pn'\n")},
    {"_draws_json", composer_draws_json, METH_NOARGS,
     PyDoc_STR("_draws_json()\n--\n\n"
               "The values drawn for every instance and source of the first pass.\n\n"
               "Returns\n-------\nstr\n"
               "    A JSON array, one object per row with the keys \"seg\", \"instance\",\n"
               "    \"src\", \"start\", \"delay\", \"on\", \"off\", \"freq\", \"f_end\", \"snr\", \"level\",\n"
               "    \"doppler\", \"doppler_rate\"; the on-time of a row starts at start + delay.\n"
               "    Counts are exact integers and values read back to the same doubles.\n\n"
               "Raises\n------\nRuntimeError\n    \"composer already closed\", \"composer is not initialised\", or\n"
               "    \"tessel_draws_json failed\": the rows cannot be counted or held.\n\n"
               "Examples\n--------\n>>> import json\n"
               ">>> json.loads(Composer(type=\"tone\", num_samples=(10, 20))._draws_json())[0][\"on\"] in range(10, 21)\n"
               "True\n")},
    {"to_json", composer_to_json, METH_NOARGS,
     PyDoc_STR("to_json()\n--\n\n"
               "The resolved scene as scene JSON text (version 1).\n\n"
               "Returns\n-------\nstr\n"
               "    The segments as the composer resolved them (a DSSS burst's on-time, a\n"
               "    shared noise floor with its added noise source, whose \"noise_ref\" names\n"
               "    the source it refers to), repeat, continuous and seed_advance, formatted\n"
               "    with tabs. ``Composer.from_json`` of it writes the same text and renders\n"
               "    the same samples bit for bit: every number reads back to the same value\n"
               "    (counts are written in full and read from their digits, exactly; a\n"
               "    pn_poly above 2**53 is written as a \"0x...\" string).\n\n"
               "Raises\n------\nValueError\n"
               "    \"<key> of segment i, source j is inf: scene JSON holds finite numbers\n"
               "    only\" (\"fs of segment i is ...\" for a segment's rate): JSON has no\n"
               "    infinity or NaN, and a null would read back as the key's default (a\n"
               "    source muted with level=-inf would come back at full level).\n"
               "RuntimeError\n    \"composer already closed\", \"composer is not initialised\", or\n"
               "    \"tessel_spec_to_json failed\" (memory).\n\n"
               "Notes\n-----\n"
               "Settings a source does not use are not written, so they read back as the\n"
               "reader's defaults: the crc of an unframed source (crc16), the modulation of\n"
               "a source that is not bits (none), the RRC parameters of an unshaped one;\n"
               "``to_dict()`` may then differ while the samples do not.\n\n"
               "Examples\n--------\n>>> import json\n"
               ">>> json.loads(Composer(type=\"tone\", num_samples=8).to_json())[\"segments\"][0][\"type\"]\n"
               "'tone'\n")},
    {"from_json", py::kw_method(composer_from_json), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     PyDoc_STR("from_json(json)\n--\n\n"
               "A composer read from scene JSON text.\n\n"
               "Parameters\n----------\njson : str\n"
               "    A scene JSON text, as ``to_json`` writes it or written by hand: missing\n"
               "    keys take the reader's defaults (fs 1, num_samples 0, seed 1, sps 8,\n"
               "    pn_length 7, snr 100). The reader is lenient where a text leaves room:\n"
               "    unknown keys are ignored, \"version\" is not read, and a key holding a\n"
               "    value of another kind than its own (a string for a number, a word it\n"
               "    does not know) reads as its default. Every number it uses is read\n"
               "    exactly: an integer from its own digits (also above 2**53; a fraction\n"
               "    is truncated toward zero), a double as the nearest double.\n\n"
               "Returns\n-------\nComposer\n    An instance of the class it is called on, made without running\n"
               "    ``__init__``.\n\n"
               "Raises\n------\nValueError\n"
               "    \"tessel_compose_from_json failed\": the text is no JSON object, a source\n"
               "    has no known type, a number does not fit its field, a number is beyond\n"
               "    the double range (1e400) or a symbol beyond float's, a literal comes\n"
               "    with its generator, a frame has more than 16 fields or 8 stages, a\n"
               "    source's framing is refused, or the composer cannot be made.\n\n"
               "Examples\n--------\n"
               ">>> c = Composer.from_json('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 4}]}')\n"
               ">>> c.execute(10).size\n4\n")},
    {"from_file", py::kw_method(composer_from_file), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     PyDoc_STR("from_file(path)\n--\n\n"
               "A composer read from a scene JSON file.\n\n"
               "Parameters\n----------\npath : str, bytes or os.PathLike\n"
               "    A regular file of at most 2**31 - 1 bytes, read whole.\n\n"
               "Returns\n-------\nComposer\n    As ``from_json``.\n\n"
               "Raises\n------\nOSError\n"
               "    \"tessel_compose_from_file failed\": the path names no regular file (a\n"
               "    directory, FIFO or device is refused without being opened), the file\n"
               "    cannot be read whole, or its text is refused as ``from_json`` refuses it.\n\n"
               "Examples\n--------\n>>> import os, tempfile\n"
               ">>> p = os.path.join(tempfile.mkdtemp(), \"scene.json\")\n"
               ">>> with open(p, \"w\") as f:\n"
               "...     _ = f.write(Composer(type=\"tone\", num_samples=4).to_json())\n"
               ">>> Composer.from_file(p).execute(10).size\n4\n")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef composer_getset[] = {
    {"segments", composer_get_segments, nullptr,
     PyDoc_STR("list of Segment: the resolved segments (a DSSS burst's on-time, shared\n"
               "noise floors with their added noise source), rebuilt at every access as\n"
               "new Segment and Synth objects holding their own copies; changing them\n"
               "does not change the composer."),
     nullptr},
    {"repeat", composer_get_repeat, nullptr, PyDoc_STR("bool: the scene plays again after its last segment."),
     nullptr},
    {"continuous", composer_get_continuous, nullptr,
     PyDoc_STR("bool: the scene plays again after its last segment, without end."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char composer_doc[] =
    "Composer(segments=None, *, repeat=False, continuous=False, **kw)\n"
    "--\n\n"
    "Composer \xe2\x80\x94 multi-segment composer.\n\n"
    "Renders a scene: segments played back to back, each instance a leading\n"
    "delay, an on-time and a gap, ranged values drawn reproducibly per\n"
    "instance, the sources mixed at their levels over one shared noise floor\n"
    "that also fills the gaps (unless a segment's gap_noise is \"off\").\n\n"
    "Parameters\n----------\n"
    "segments : Segment or sequence of Segment, optional\n"
    "    The scene (the keyword wins over the first positional argument).\n"
    "    Without it, the keywords build one ``Segment(**kw)``.\n"
    "repeat : bool, optional\n    Play the scene again after its last segment, for ever.\n"
    "continuous : bool, optional\n    The same wrap; ``compose()`` refuses both.\n"
    "**kw\n    Segment and Synth keywords for a one-segment scene.\n\n"
    "Raises\n------\n"
    "TypeError\n    Keywords given alongside segments (\"unexpected keyword argument(s) [...]\n"
    "    alongside a segments list; ...\"), \"segments must be Segment objects\",\n"
    "    \"segment sources must be Synth objects\".\n"
    "ValueError\n    \"need at least one segment\"; \"tessel_compose_create failed\": a source\n"
    "    is refused (its framing), a segment has no source, the noise floor\n"
    "    cannot be shared (a source beside the reference has a non-zero level),\n"
    "    or the scene cannot play: a segment's fs is not a finite number above\n"
    "    0; a source's generator cannot be built (a generated payload, frame or\n"
    "    shaping taps the machine cannot hold, checked before anything is\n"
    "    designed); a source with clock Doppler has a doppler, doppler_rate or\n"
    "    carrier_hz that is not finite, or a clock 1 + (doppler + doppler_rate t)\n"
    "    1e-6 that, for some draw of its ranges, reaches 0 or exceeds 1000 (each\n"
    "    output sample would cost that many of the source's) within an instance\n"
    "    (its delay, on-time and gap at their longest), or within the segment's\n"
    "    first pass for a persistent channel. Segments whose on-time is always\n"
    "    0 build nothing and are not checked.\n"
    "MemoryError\n    The scene's tables cannot be allocated.\n"
    "RuntimeError\n    \"busy: another thread is using this object\": ``__init__`` again while\n"
    "    another thread renders the composer (it is left as it is).\n\n"
    "Notes\n-----\n"
    "A segment of several sources whose noise is not shared by a noise source\n"
    "gets one: the first noisy source is the reference, the floor sits at its\n"
    "level minus its SNR per sample (its snr read per its snr_mode), every\n"
    "other noisy source becomes clean at level snr + floor, its snr read per\n"
    "sample whatever its snr_mode (two BPSK sources of sps 8 both at Es/N0 10\n"
    "dB come out 9 dB apart: give the others their SNR per sample), and a\n"
    "noise source at the floor (with the reference's seed) is appended. A\n"
    "single-source DSSS burst segment plays one whole burst per on-time.\n"
    "``segments`` shows these rewrites. A repeating scene whose pass\n"
    "writes no sample ends there. The type is named \"zelkor.tessel.Composer\"\n"
    "although it lives in ``zelkor.tessel_compose``.\n\n"
    "Examples\n--------\n"
    ">>> from zelkor.tessel_compose import Composer, Segment, bpsk, tone\n"
    ">>> seg = Segment.sum(bpsk(snr=10, sps=4, seed=3), tone(freq=1e3, snr=20), fs=1e6, num_samples=1000)\n"
    ">>> c = Composer(seg)\n"
    ">>> [s.type for s in c.segments[0].sources]\n['bpsk', 'tone', 'noise']\n"
    ">>> c.execute(1000).shape\n(1000,)\n";

}  // namespace

bool compose_is_composer(PyObject* o) { return PyObject_TypeCheck(o, &Composer_Type); }

PyTypeObject* compose_composer_type()
{
    if (!Composer_Type.tp_name) {
        py::define_type(Composer_Type,
                        {"zelkor.tessel.Composer", composer_doc, static_cast<Py_ssize_t>(sizeof(composer_object)),
                         PyType_GenericNew, Composer::tp_dealloc, composer_init, composer_methods, composer_getset});
        Composer_Type.tp_flags |= Py_TPFLAGS_BASETYPE;
    }
    return &Composer_Type;
}

PyTypeObject* compose_stream_type()
{
    if (!ComposerStream_Type.tp_name) {
        static PyMethodDef none[] = {{nullptr, nullptr, 0, nullptr}};
        py::define_type(ComposerStream_Type,
                        {"zelkor.tessel.ComposerStream", "Iterator over Composer.stream() blocks.",
                         static_cast<Py_ssize_t>(sizeof(composer_stream_object)), nullptr,
                         py::dealloc<stream_release>, nullptr, none});
        ComposerStream_Type.tp_iter = PyObject_SelfIter;
        ComposerStream_Type.tp_iternext = stream_next;
    }
    return &ComposerStream_Type;
}
