// Python module `zelkor.tessel_plan`: render plans.  The type Plan
// ("zelkor.tessel.Plan": final, no GC, no attributes), prepared from a scene
// JSON text, and the functions PlanFromBlob and PlanFromFile, which restore
// a saved plan.  The hand-written family (zk_py.h, closable_traits):
// arguments parsed first, then the closed flag tested (RuntimeError "Plan is
// closed"); close(), __enter__, __exit__.
//
// A Plan is open with a plan, open without one (a new object, or one whose
// first preparation failed: it answers like an empty plan), or closed.
// Every method reads the plan only after its last conversion and after any
// allocation that can run Python code (a collection's finalisers), since
// such code can close or re-prepare this very object.  Only render and at
// release the interpreter lock; several renders of one plan may run at once
// (a render only reads the plan), counted by the object's busy guard
// (shared): close(), __exit__ and a new Plan(...) on the object raise
// RuntimeError "busy: another thread is using this object" while any runs,
// and its release cannot overlap one (the render holds a reference).
#include "zk_py.h"

#include <cstdint>
#include <cstring>

#include "clib_common.h"
#include "platform.h"
#include "tessel_plan.h"

namespace {

namespace py = zk::py;

// A closed Plan raises; an open one without a plan answers as an empty
// plan; renders share the object (its busy guard counts them).
constexpr py::closable_words kWords = {"Plan is closed", nullptr, true};
using Plan = py::closable_traits<tessel_plan_t, tessel_plan_free, kWords>;

// The type object sits in static storage, so its tp_name is null until the module's init function
// fills it in; that null is what tells the init function the type is still undefined. new_plan
// hands its address to Plan::adopt, so it has to be defined before a restore function can be
// called.
PyTypeObject Plan_Type;

// n bytes of memory this process could hold, else MemoryError.
bool bytes_fit(uint64_t n)
{
    // Answers before the allocation is tried: a false return comes with MemoryError already set,
    // so callers return nullptr at once without setting an error of their own.
    zk::mem_budget b;
    b.add(n);
    // Two limits apply: the memory budget, and the signed Py_ssize_t range, because plan_save
    // casts n to that type; a larger n would turn negative there.
    if (b.fits() && n <= static_cast<uint64_t>(PY_SSIZE_T_MAX)) return true;
    PyErr_NoMemory();
    return false;
}

// A complex64 array of the plan's length() filled by render(plan, data)
// without the interpreter lock, then cut to the samples written without
// moving them: a view of the first samples, the full array as its base.
template <class Render>
PyObject* render_array(PyObject* self, Render&& render)
{
    // Size, allocate, check again: the allocation can run Python code that closes or re-prepares
    // this object, so a length read before it proves nothing afterwards. Another pass happens only
    // when the plan has grown in between.
    for (;;) {
        tessel_plan_t* p;
        if (!Plan::open(self, &p)) return nullptr;
        // An open object without a plan gives p == nullptr and n == 0, so it passes through the
        // same path and ends as an empty array, not as an error.
        const uint64_t n = tessel_plan_len(p);
        // The division comes first so that n * sizeof(cf32) cannot wrap: the product is formed
        // only after n is known to fit. With 8-byte samples and a 64-bit npy_intp the bound is
        // 2^60 - 1 samples. Both failures return nullptr; they differ only in who sets
        // MemoryError, bytes_fit having done so itself in the second case.
        if (n > static_cast<uint64_t>(NPY_MAX_INTP) / sizeof(cf32) || !bytes_fit(n * sizeof(cf32)))
            return n > static_cast<uint64_t>(NPY_MAX_INTP) / sizeof(cf32) ? PyErr_NoMemory() : nullptr;
        // Owned by the ref from here on, so the early returns and the retry below drop the array
        // without further code.
        py::ref full(py::new_vector(n, NPY_COMPLEX64));
        if (!full) return nullptr;
        // The plan again: the allocation may have run a finaliser.
        if (!Plan::open(self, &p)) return nullptr;
        // Only a longer plan needs a new array. A shorter one fits the array at hand: if n was
        // 1200 and the new plan's length is 800, the render writes at most 800 samples and the
        // view below cuts the rest off.
        if (tessel_plan_len(p) > n) continue;  // re-prepared meanwhile: size again
        // The data pointer is taken while the interpreter lock is still held, since the unlocked
        // part below may not use the Python or NumPy API.
        auto* arr = reinterpret_cast<PyArrayObject*>(full.get());
        auto* data = static_cast<cf32*>(PyArray_DATA(arr));
        // Stays 0 when there is no plan, so that case returns an array without samples.
        uint64_t written = 0;
        if (p) {
            // Entered with the lock still held and with no Python code run since the last
            // Plan::open, so no other thread can free p between that check and the count going up.
            // The inner block ends the section before the NumPy calls below, which need the lock
            // again.
            py::unlocked_section busy(Plan::of(self)->busy);
            // The callable runs without the lock: it may use only p, data and plain C values it
            // has captured, never a Python object.
            written = render(p, data);
        }
        // The length is a worst case, and ranged gaps may draw less. A segment of 4 samples with a
        // trailing gap of 1 to 3 has length 7; if the gap drawn is 1, only 5 samples are written
        // and a view of 5 is returned. Without such a shortfall the array itself is returned, with
        // no base.
        if (written == n) return full.release();
        // The cut is a view, not a copy, so the unused tail stays allocated for as long as the
        // result lives.
        PyArray_Descr* d = PyArray_DescrFromType(NPY_COMPLEX64);
        if (!d) return nullptr;
        return py::view_of(arr, d, written);
    }
}

// ---------------------------------------------------------------------------
// Plan
// ---------------------------------------------------------------------------

int plan_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The parser finds the end of this table by its nullptr.
    static const char* kw[] = {"spec_json", nullptr};
    const char* spec;
    // The format "s" takes a str only and refuses one with an embedded NUL, so the C text is the
    // whole string. It points into the str, which the arguments keep alive. A parse failure
    // returns before the object is touched, and a plan it already holds survives.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s:Plan", py::kwnames(kw), &spec)) return -1;
    // The plan held is freed (the object closed) once the text is parsed.
    if (!Plan::begin_init(self)) return -1;
    // Runs with the interpreter lock held, so no other thread can use the object between
    // begin_init and store.
    tessel_plan_t* p = tessel_plan_prepare(spec);
    // Preparation reports each kind of failure as nullptr, so one message has to cover refused
    // text, a scene out of scope and lack of memory. An object that held a plan before stays
    // closed here; a new one stays open and empty.
    if (!p) {
        PyErr_SetString(PyExc_RuntimeError, "tessel_plan_prepare failed");
        return -1;
    }
    // Ownership of p passes to the object, and the result is returned as the result of __init__.
    return Plan::store(self, p);
}

// Hands the override text on unparsed: it is read inside tessel_plan_render, after the lock is
// released. Malformed JSON therefore raises nothing here and renders the baseline.
PyObject* plan_render(PyObject* self, PyObject* args)
{
    const char* text;
    // A wrong argument raises before the closed flag is looked at, so a closed Plan given a
    // non-str reports TypeError, not "Plan is closed".
    if (!PyArg_ParseTuple(args, "s:render", &text)) return nullptr;
    // `args` keeps the str, and so `text`, alive through the render.
    return render_array(self, [text](const tessel_plan_t* p, cf32* out) { return tessel_plan_render(p, text, out); });
}

// Same path as plan_render, but with the two overrides as C values, so no JSON text is built or
// read.
PyObject* plan_at(PyObject* self, PyObject* args)
{
    double snr;
    PyObject* seed_obj;
    // The conversion to double may call a Python __float__, and the seed conversion below a Python
    // __index__. Both come before render_array opens the plan, because such code could close this
    // object.
    if (!PyArg_ParseTuple(args, "dO:at", &snr, &seed_obj)) return nullptr;
    // Masking instead of range checking means that negative and huge integers are accepted: -1
    // becomes 2^64 - 1 and then seed 4294967295, while 2^32 + 9 becomes seed 9. A float is refused
    // with TypeError.
    const unsigned long long seed = PyLong_AsUnsignedLongLongMask(seed_obj);  // modulo 2^64
    // The error value is also the proper result for a seed of -1, so only PyErr_Occurred tells the
    // two apart.
    if (seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    const auto s = static_cast<uint32_t>(seed);  // its low 32 bits
    // Both values are captured by copy, which leaves the unlocked render no Python object to
    // touch.
    return render_array(self, [snr, s](const tessel_plan_t* p, cf32* out) { return tessel_plan_at(p, snr, s, out); });
}

// Answers 0 for an open object without a plan, since tessel_plan_len accepts nullptr; a closed
// object raises instead.
PyObject* plan_length(PyObject* self, PyObject*)
{
    tessel_plan_t* p;
    if (!Plan::open(self, &p)) return nullptr;
    // The length is read out of the plan before the int is allocated, so the plan is not needed
    // once Python memory is requested.
    return PyLong_FromUnsignedLongLong(tessel_plan_len(p));
}

// Counts entries, not the sources written in the scene: a segment with three background sources
// and one tone has 2 entries, and its noise source would add none. Override arrays must have this
// length to take effect.
PyObject* plan_n_sources(PyObject* self, PyObject*)
{
    tessel_plan_t* p;
    if (!Plan::open(self, &p)) return nullptr;
    return PyLong_FromUnsignedLongLong(tessel_plan_n_sources(p));
}

// A result of 0 is ambiguous: it can mean no noise floor, no plan, or a floor whose seed is 0.
PyObject* plan_anchor_seed(PyObject* self, PyObject*)
{
    tessel_plan_t* p;
    if (!Plan::open(self, &p)) return nullptr;
    // The seed has 32 bits, which unsigned long holds on every platform.
    return PyLong_FromUnsignedLong(tessel_plan_anchor_seed(p));
}

// Follows the pattern of render_array, but must match the size exactly: a bytes object cannot be
// handed out as a shorter view, so a smaller plan also forces a new pass.
PyObject* plan_save(PyObject* self, PyObject*)
{
    for (;;) {
        tessel_plan_t* p;
        if (!Plan::open(self, &p)) return nullptr;
        // For one segment with a single 4-sample entry and a text of L bytes this is 24 + L + 8 +
        // (8 + 32) = L + 72. It is 0 only without a plan.
        const uint64_t n = tessel_plan_save_bytes(p);
        if (!bytes_fit(n)) return nullptr;
        // With a null source the bytes object is created uninitialised, and it may be filled in
        // place as long as nobody else has seen it. For n == 0 CPython may return its shared empty
        // object, which is then not written to, as there is no plan.
        py::ref out(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
        if (!out) return nullptr;
        if (!Plan::open(self, &p)) return nullptr;
        // Equal sizes are enough even if the plan was replaced by another one: the blob is written
        // from the p just reopened, so header, text and caches come from the same plan.
        if (tessel_plan_save_bytes(p) != n) continue;  // re-prepared meanwhile
        // The lock is held throughout the copy, so the plan cannot be closed under it. The byte
        // count returned is not needed: it is 0 only for a missing plan or buffer, and neither can
        // occur here.
        if (p) tessel_plan_save(p, PyBytes_AS_STRING(out.get()));
        return out.release();
    }
}

// Opens the plan only after the path is converted, and then writes with the interpreter lock held,
// so other Python threads wait for the file but cannot close the plan meanwhile.
PyObject* plan_dump(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* kw[] = {"path", nullptr};
    PyObject* raw = nullptr;
    // The converter accepts str, bytes and os.PathLike, may call a Python __fspath__, and refuses
    // an embedded NUL. On success raw is a new reference to a bytes object.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&:dump", py::kwnames(kw), PyUnicode_FSConverter, &raw))
        return nullptr;
    // Takes over the converter's reference before the closed test, so that raising there does not
    // leak it.
    py::ref path(raw);
    tessel_plan_t* p;
    if (!Plan::open(self, &p)) return nullptr;
    // A missing plan is given an error code and shares the error path of a failed write, so dump
    // on an empty object raises OSError, whereas save returns empty bytes.
    const int32_t rc = p ? tessel_plan_dump(p, PyBytes_AS_STRING(path.get())) : ZK_EINVAL;
    if (rc != ZK_OK) {
        // The exception is built from a message alone: it carries no errno and is a plain OSError,
        // not a subclass such as FileNotFoundError.
        PyErr_Format(PyExc_OSError, "%s (rc=%lld)", "tessel_plan_dump failed", static_cast<long long>(rc));
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A new Plan holding `plan`, made without __init__; the plan is freed when
// the object cannot be made.
PyObject* new_plan(tessel_plan_t* plan) { return Plan::adopt(&Plan_Type, plan); }

// Builds the plan completely before any Python object exists for it, so a refused blob leaves
// nothing to undo.
PyObject* plan_from_blob(PyObject*, PyObject* blob)
{
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes. While the view is held a bytearray cannot
    // be resized, which keeps the pointer valid during the restore.
    if (PyObject_GetBuffer(blob, &view, PyBUF_SIMPLE) < 0) return nullptr;
    tessel_plan_t* p = tessel_plan_restore(view.buf, static_cast<uint64_t>(view.len));
    // Released before the result is tested, so the failure and success paths both give the buffer
    // back; the plan keeps no pointer into it.
    PyBuffer_Release(&view);
    // The restore function gives no reason with its nullptr, so running out of memory is also
    // reported as ValueError. Plan(...) raises RuntimeError for a text it refuses; here the same
    // text gives ValueError.
    if (!p) {
        PyErr_SetString(PyExc_ValueError, "PlanFromBlob failed");
        return nullptr;
    }
    return new_plan(p);
}

// Takes its one argument directly (METH_O), so the path converter is called by hand; it returns 0
// with an exception set when it fails.
PyObject* plan_from_file(PyObject*, PyObject* arg)
{
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(arg, &raw)) return nullptr;
    py::ref path(raw);
    // The bytes object is NUL-terminated and owned by path until the function returns, so the C
    // string outlives the load.
    tessel_plan_t* p = tessel_plan_load(PyBytes_AS_STRING(path.get()));
    // A file that does not exist ends here too: callers must catch ValueError, not
    // FileNotFoundError.
    if (!p) {
        PyErr_SetString(PyExc_ValueError, "PlanFromFile failed");
        return nullptr;
    }
    return new_plan(p);
}

// ---------------------------------------------------------------------------
// Documentation
// ---------------------------------------------------------------------------

#define CLOSED_RAISES "RuntimeError\n    \"Plan is closed\".\n"

// The first line up to the "--" and blank line has the form CPython splits off as
// __text_signature__; the rest becomes __doc__. Changing that layout would put the signature into
// the visible help text.
const char plan_doc[] =
    "Plan(spec_json)\n"
    "--\n\n"
    "A render plan: one scene prepared once for fast repeated rendering.\n\n"
    "The scene JSON text (``Composer.to_json()``) is read and resolved as a\n"
    "Composer reads it; each segment's signal sources are then rendered once,\n"
    "clean and at gain 1, into caches (in parallel, on every active\n"
    "processor), background sources (``background=True``) of a segment summed\n"
    "into one merged entry. ``render`` and ``at`` sum the caches with gains and\n"
    "phases, regenerate the noise floor and lay out the gaps; without\n"
    "overrides they give exactly ``Composer.from_json(spec_json).compose()``.\n\n"
    "Parameters\n----------\n"
    "spec_json : str\n"
    "    A scene JSON text. In scope: a scene that neither repeats nor is\n"
    "    continuous, every segment with a fixed on-time above 0 at the first\n"
    "    segment's sample rate, no source with a ranged value or clock Doppler,\n"
    "    background sources before the others, at most one noise source (the\n"
    "    segment's last), and at least one signal source. Gaps may be ranged.\n\n"
    "Raises\n------\n"
    "RuntimeError\n    \"tessel_plan_prepare failed\": the text is refused, the scene is out\n"
    "    of scope, its caches or its worst-case length do not fit this machine,\n"
    "    or a source cannot be rendered. An object that held a plan is then\n"
    "    closed (its old plan was freed first); \"busy: another thread is using\n"
    "    this object\": ``__init__`` again while a render of the object runs\n"
    "    (the object is left as it is).\n\n"
    "Notes\n-----\n"
    "The entries, the items of the override arrays, run segment by segment:\n"
    "the merged background entry first, then the other signal sources in\n"
    "source order; noise floors have no entry. ``render`` and ``at`` run\n"
    "without the interpreter lock, and several renders of one plan may run at\n"
    "once from several threads (a render only reads the plan); while any\n"
    "runs, ``close()``, ``__exit__`` and a new ``Plan(...)`` on the object raise\n"
    "RuntimeError(\"busy: another thread is using this object\") and change\n"
    "nothing. Preparation keeps the interpreter lock. The type is named\n"
    "\"zelkor.tessel.Plan\" although it lives in ``zelkor.tessel_plan``; it\n"
    "cannot be subclassed.\n\n"
    "Examples\n--------\n"
    ">>> from zelkor.tessel_compose import Composer, Segment, bpsk, tone\n"
    ">>> import numpy as np\n"
    ">>> c = Composer(Segment.sum(bpsk(snr=10, sps=4, seed=3), tone(freq=0.1, level=-6),\n"
    "...                           num_samples=1000, off_samples=200))\n"
    ">>> p = Plan(c.to_json())\n"
    ">>> p.n_sources(), p.length()\n(2, 1200)\n"
    ">>> np.array_equal(p.render(\"{}\"), c.compose())\nTrue\n";

// The flags must agree with the C signatures: dump alone takes keywords, and goes through
// kw_method because its function has a third parameter that the table's function type lacks. The
// "$self" in each signature marks the bound argument, which inspect leaves out. The null row ends
// the table.
PyMethodDef plan_methods[] = {
    {"render", plan_render, METH_VARARGS,
     PyDoc_STR("render($self, overrides_json, /)\n--\n\n"
               "Render the scene with overrides.\n\n"
               "Parameters\n----------\n"
               "overrides_json : str\n"
               "    A JSON object, every key optional (others are ignored):\n\n"
               "    - \"gains\": ``n_sources()`` numbers, dB: each entry's gain\n"
               "      (10**(g/20) rounded to float32) in place of its level's;\n"
               "    - \"phases\": ``n_sources()`` numbers, radians: each entry turned by\n"
               "      exp(1j*phase) (cosf and sinf of the phase in float32; a phase of\n"
               "      exactly 0.0 leaves the entry as it is);\n"
               "    - \"enable\": ``n_sources()`` items: true or a non-zero number keeps\n"
               "      the entry, anything else silences it;\n"
               "    - \"snr\": dB: the noise floor put that far below the source it refers\n"
               "      to (the source a shared floor was set from, read per its own\n"
               "      snr_mode), or a lone source's own SNR; an absolute floor (a noise\n"
               "      source of the scene, no reference) does not move;\n"
               "    - \"seed\": the seed of every segment's gap draws and noise (the\n"
               "      number truncated and taken modulo 2**64, its low 32 bits used, as\n"
               "      ``at`` takes it; a value that is no finite number is left out).\n\n"
               "    An array of another length, a non-number in \"gains\" or \"phases\",\n"
               "    or a value of another kind leaves that override out. \"{}\", \"\" and\n"
               "    text that is no JSON render the baseline.\n\n"
               "Returns\n-------\nnumpy.ndarray\n"
               "    complex64: the samples written, at most ``length()`` (the array\n"
               "    views the first samples of a ``length()`` one, its ``base``).\n\n"
               "Raises\n------\n" CLOSED_RAISES
               "MemoryError\n    ``length()`` samples cannot be held.\n\n"
               "Notes\n-----\n"
               "Runs without the interpreter lock; other renders of the plan may run\n"
               "meanwhile. With a \"seed\" every segment draws\n"
               "its noise from that same seed, so the segments' noise is correlated.\n\n"
               "Examples\n--------\n"
               ">>> p = Plan('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 4}]}')\n"
               ">>> p.render('{\"gains\": [-6.0206]}').real.round(3)\n"
               "array([0.5, 0.5, 0.5, 0.5], dtype=float32)\n")},
    {"at", plan_at, METH_VARARGS,
     PyDoc_STR("at($self, snr, seed, /)\n--\n\n"
               "Render the scene at another SNR and seed.\n\n"
               "The same samples as ``render(json.dumps({\"snr\": snr, \"seed\": seed}))``.\n\n"
               "Parameters\n----------\n"
               "snr : float\n    dB, as the \"snr\" override of ``render``.\n"
               "seed : int\n    Taken modulo 2**64; its low 32 bits are used.\n\n"
               "Returns\n-------\nnumpy.ndarray\n    complex64, as ``render``.\n\n"
               "Raises\n------\n" CLOSED_RAISES
               "MemoryError\n    ``length()`` samples cannot be held.\n\n"
               "Examples\n--------\n"
               ">>> p = Plan('{\"segments\": [{\"type\": \"bpsk\", \"snr\": 10, \"sps\": 4, \"num_samples\": 1000}]}')\n"
               ">>> import numpy as np\n"
               ">>> np.array_equal(p.at(10.0, p.anchor_seed()), p.render(\"{}\"))\nTrue\n")},
    {"length", plan_length, METH_NOARGS,
     PyDoc_STR("length($self, /)\n--\n\n"
               "The worst-case output length in samples.\n\n"
               "Returns\n-------\nint\n"
               "    The sum over segments of (delay + off + num_samples) * repeats, the\n"
               "    larger bound of every ranged gap counted; 0 without a plan.\n\n"
               "Raises\n------\n" CLOSED_RAISES "\n"
               "Examples\n--------\n"
               ">>> Plan('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 4, \"off_samples\": [1, 3]}]}').length()\n"
               "7\n")},
    {"n_sources", plan_n_sources, METH_NOARGS,
     PyDoc_STR("n_sources($self, /)\n--\n\n"
               "The number of entries: the length of the \"gains\", \"phases\" and\n"
               "\"enable\" arrays.\n\n"
               "Returns\n-------\nint\n    0 without a plan.\n\n"
               "Raises\n------\n" CLOSED_RAISES "\n"
               "Examples\n--------\n"
               ">>> Plan('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 4}]}').n_sources()\n1\n")},
    {"anchor_seed", plan_anchor_seed, METH_NOARGS,
     PyDoc_STR("anchor_seed($self, /)\n--\n\n"
               "The noise seed of the first segment with a noise floor.\n\n"
               "Returns\n-------\nint\n    0 when no segment has one, or without a plan.\n\n"
               "Raises\n------\n" CLOSED_RAISES "\n"
               "Examples\n--------\n"
               ">>> Plan('{\"segments\": [{\"type\": \"bpsk\", \"snr\": 6, \"seed\": 9, \"num_samples\": 8}]}').anchor_seed()\n"
               "9\n")},
    {"save", plan_save, METH_NOARGS,
     PyDoc_STR("save($self, /)\n--\n\n"
               "The plan as a \"PLN0\" blob.\n\n"
               "Returns\n-------\nbytes\n"
               "    The scene JSON text and every entry's cache; ``PlanFromBlob`` of it\n"
               "    gives an equal plan without rendering the caches. Empty without a\n"
               "    plan.\n\n"
               "Raises\n------\n" CLOSED_RAISES
               "MemoryError\n    The blob cannot be held.\n\n"
               "Examples\n--------\n"
               ">>> p = Plan('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 4}]}')\n"
               ">>> PlanFromBlob(p.save()).save() == p.save()\nTrue\n")},
    {"dump", py::kw_method(plan_dump), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("dump($self, /, path)\n--\n\n"
               "Write the blob of ``save()`` to a file.\n\n"
               "Parameters\n----------\npath : str, bytes or os.PathLike\n"
               "    A regular file, created or cut to the blob (any other kind of file\n"
               "    is refused without being opened).\n\n"
               "Returns\n-------\nNone\n\n"
               "Raises\n------\n" CLOSED_RAISES
               "OSError\n    \"tessel_plan_dump failed (rc=-1)\": no plan, or the file cannot be\n"
               "    opened, written whole or closed (it may then hold part of the blob).\n\n"
               "Examples\n--------\n"
               ">>> import os, tempfile\n"
               ">>> path = os.path.join(tempfile.mkdtemp(), \"scene.pln\")\n"
               ">>> p = Plan('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 4}]}')\n"
               ">>> p.dump(path)\n"
               ">>> PlanFromFile(path).save() == p.save()\nTrue\n")},
    {"close", Plan::close, METH_NOARGS,
     PyDoc_STR("close($self, /)\n--\n\n"
               "Free the plan and mark the object closed.\n\n"
               "On a closed object, or one that holds no plan, nothing happens. Every\n"
               "other method but ``__enter__`` and ``__exit__`` then raises\n"
               "RuntimeError(\"Plan is closed\"); ``Plan.__init__`` prepares it afresh.\n\n"
               "Returns\n-------\nNone\n\n"
               "Raises\n------\nRuntimeError\n"
               "    \"busy: another thread is using this object\": a render of the plan\n"
               "    runs on another thread (the plan is left as it is).\n\n"
               "Examples\n--------\n"
               ">>> p = Plan('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 4}]}')\n"
               ">>> p.close()\n>>> p.close()\n")},
    {"__enter__", py::enter, METH_NOARGS,
     PyDoc_STR("__enter__($self, /)\n--\n\nEnter a ``with`` block.\n\n"
               "Returns\n-------\nPlan\n    The object itself.\n\n"
               "Examples\n--------\n"
               ">>> with Plan('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 4}]}') as p:\n"
               "...     n = p.length()\n")},
    {"__exit__", Plan::exit, METH_VARARGS,
     PyDoc_STR("__exit__($self, /, *args)\n--\n\n"
               "Leave a ``with`` block: ``close()``.\n\n"
               "Parameters\n----------\n*args\n    The exception in flight, if any (ignored).\n\n"
               "Returns\n-------\nNone\n    So an exception raised in the block propagates.\n\n"
               "Examples\n--------\n>>> Plan('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 4}]}').__exit__(None, None, None)\n")},
    {nullptr, nullptr, 0, nullptr},
};

// Both functions return a Plan that never went through __init__, and both take exactly one
// positional argument, passed as the second C parameter. The first is the module and is not used.
PyMethodDef module_functions[] = {
    {"PlanFromBlob", plan_from_blob, METH_O,
     PyDoc_STR("PlanFromBlob(blob, /)\n--\n\n"
               "A plan restored from a \"PLN0\" blob (``Plan.save()``).\n\n"
               "The plan is prepared again from the blob's scene JSON text; the stored\n"
               "caches are copied in instead of rendered where they fit (a damaged\n"
               "entry section or a foreign tag only costs rendering them).\n\n"
               "Parameters\n----------\nblob : bytes-like\n    Read only, and not kept.\n\n"
               "Returns\n-------\nPlan\n\n"
               "Raises\n------\n"
               "ValueError\n    \"PlanFromBlob failed\": a header that is not \"PLN0\" version 1, a\n"
               "    text cut short or holding a NUL, or a text ``Plan`` refuses.\n"
               "TypeError\n    blob has no buffer.\n\n"
               "Examples\n--------\n"
               ">>> p = Plan('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 4}]}')\n"
               ">>> PlanFromBlob(bytearray(p.save())).length()\n4\n")},
    {"PlanFromFile", plan_from_file, METH_O,
     PyDoc_STR("PlanFromFile(path, /)\n--\n\n"
               "A plan restored from a file ``Plan.dump()`` wrote.\n\n"
               "Parameters\n----------\npath : str, bytes or os.PathLike\n"
               "    A regular file of any size this machine can hold, read whole (any\n"
               "    other kind of file is refused without being opened).\n\n"
               "Returns\n-------\nPlan\n\n"
               "Raises\n------\n"
               "ValueError\n    \"PlanFromFile failed\": the file cannot be read, or its bytes are\n"
               "    refused as ``PlanFromBlob`` refuses them.\n\n"
               "Examples\n--------\n"
               ">>> import os, tempfile\n"
               ">>> path = os.path.join(tempfile.mkdtemp(), \"scene.pln\")\n"
               ">>> Plan('{\"segments\": [{\"type\": \"tone\", \"num_samples\": 4}]}').dump(path)\n"
               ">>> PlanFromFile(path).n_sources()\n1\n")},
    {nullptr, nullptr, 0, nullptr},
};

#undef CLOSED_RAISES

// Static, because CPython keeps a pointer to the definition and the function table for the life of
// the module.
PyModuleDef module_def = py::module_def("tessel_plan", "", module_functions);

}  // namespace

// The import system finds this function by name: the part after PyInit_ must equal the last
// component of the module's name.
PyMODINIT_FUNC PyInit_tessel_plan(void)
{
    // Defined once per process: if the init function runs again, the type is left alone, since
    // existing Plan objects still point to it. PyType_GenericNew returns zero-filled memory, which
    // is how a new object starts out open and without a plan until plan_init stores one.
    if (!Plan_Type.tp_name)
        py::define_type(Plan_Type, {"zelkor.tessel.Plan", plan_doc, static_cast<Py_ssize_t>(sizeof(Plan::object)),
                                    PyType_GenericNew, Plan::tp_dealloc, plan_init, plan_methods});
    return py::make_module(&module_def, {{"Plan", &Plan_Type}});
}
