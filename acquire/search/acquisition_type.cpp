// acquire.Acquisition: the continuous acquisition engine (acq_core) behind a
// handle type of the generated family.  Defined here and listed in the
// module's type table by acquire_module.cpp.
#include "zk_py.h"

#include <new>
#include <vector>

#include "acq_binding.h"
#include "acq_core.h"

namespace py = zk::py;
namespace ap = zk::acq_py;

// Puts a continuous acq_state_t behind a Python type: arguments become plain C values, the engine
// is fetched from the handle just before it is called, and the result goes back as a list, an
// integer or None. Pushed samples take a path of their own, from the engine through a fixed stack
// buffer into a vector and from there into a list of tuples. The object adds one field to the
// common handle, the telemetry capsule, which has to outlive the engine's use of it. Two static
// tables bind the functions to Python names, and define_acquisition_type hands them to the type.
PyTypeObject Acquisition_Type;

namespace {

// Records fetched per engine call, held on the stack. This may not be smaller than the peaks
// listed per dwell: even when a call returns no record, the loop in push_collect ends only if
// acq_max_peaks(h) <= kPushSlots. set_max_peaks goes up to 64, so 0 + 64 <= 64 just holds, and a
// higher limit there needs a larger buffer here.
constexpr int kPushSlots = 64;

}  // namespace

// Appends to res and leaves what it already holds in place. The result false means that the vector
// could not grow; no Python exception is set here, so the caller has to raise one. Nothing in the
// loop creates a Python object, which keeps it apart from results_list, where the tuples are made.
bool zk::acq_py::push_collect(acq_state_t* h, const py::in_array& x, std::vector<acq_result_t>& res)
{
    acq_result_t buf[kPushSlots];
    const cf32* p = x.data<cf32>();
    uint64_t left = x.count();
    // One call may fill the buffer before the input is used up, so the engine reports how many
    // samples it took and the loop offers it the rest. The first call is made even for an empty x,
    // because the test for leaving stands at the end.
    for (;;) {
        uint64_t taken = 0;
        const uint64_t k = acq_push_more(h, p, left, buf, kPushSlots, &taken);
        // The exception is caught here because the callers above are C functions of the
        // interpreter, and a C++ exception must not unwind through those.
        try {
            res.insert(res.end(), buf, buf + k);
        } catch (const std::bad_alloc&) {
            // Records from earlier rounds stay in res, but those of this round are lost with buf,
            // and the engine has already moved past their samples. The same push cannot simply be
            // repeated after a false.
            return false;
        }
        p += taken;
        left -= taken;
        // Asks whether a further dwell with the full number of peaks would still have fitted. If
        // so, the call did not stop for want of room and the input is done. With 8 peaks per
        // dwell, k = 56 gives 64 <= 64 and returns, while k = 57 gives 65 and goes round again,
        // even if that call then finds nothing.
        if (k + acq_max_peaks(h) <= static_cast<uint64_t>(kPushSlots)) return true;
    }
}

// Needs the interpreter lock, since it creates Python objects. Returns a new reference, or nullptr
// with the interpreter's exception set; an empty vector gives an empty list, not None.
PyObject* zk::acq_py::results_list(const std::vector<acq_result_t>& res)
{
    // The list starts with its full length and null slots. It is held by a py::ref, so a return in
    // the middle of the loop releases it together with the tuples already stored; list
    // deallocation accepts slots that are still null.
    py::ref list(PyList_New(static_cast<Py_ssize_t>(res.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < res.size(); ++i) {
        const acq_result_t& r = res[i];
        // The casts are needed because Py_BuildValue is variadic and converts nothing itself: K
        // reads an unsigned long long, and f reads a double, as floats are promoted in such a
        // call. The order of the fields is the tuple layout that push documents, so Python code
        // that indexes the records depends on it.
        PyObject* t = Py_BuildValue("(KKffffK)", static_cast<unsigned long long>(r.doppler_bin),
                                    static_cast<unsigned long long>(r.code_phase), static_cast<double>(r.peak_mag),
                                    static_cast<double>(r.noise_est), static_cast<double>(r.test_stat),
                                    static_cast<double>(r.cn0_dbhz), static_cast<unsigned long long>(r.samples_consumed));
        if (!t) return nullptr;
        // PyList_SET_ITEM takes over the reference to t and does not release an old item. That
        // fits here alone, where the slot is known to be null and no other code has seen the list;
        // t must not be released afterwards.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

namespace {

// The object: the handle, and the capsule of the attached telemetry
// context.  The engine writes into the context's memory after every dwell,
// so the capsule (which owns that memory) is held for as long as the
// context is attached and dropped only after the engine lets go of it.
struct acq_object {
    // The common part has to stay first. The same self pointer is cast to Acq::object in acq_init
    // and to acq_object in the telemetry code, and the Python object header must lie at the start
    // of both views.
    py::handle_object<acq_state_t> base;
    PyObject* tlm;  // capsule, or nullptr when detached
};

// Py_CLEAR sets the field to nullptr before it gives up the reference, so code that runs while the
// capsule is freed finds the object already detached. Calling this with nothing attached does
// nothing, which lets every path that frees the engine call it without a test.
void drop_tlm(PyObject* self) { Py_CLEAR(reinterpret_cast<acq_object*>(self)->tlm); }

// Wherever the engine is freed (destroy(), __exit__, __init__ again,
// deallocation), the capsule it wrote through is dropped after it.
using Acq = py::handle_traits<acq_state_t, acq_destroy, drop_tlm>;

// The ap templates take a handle type and a function that leads from it to the acq_state_t inside.
// Here the handle is the engine itself, so the function returns its argument.
acq_state_t* self_engine(acq_state_t* e) { return e; }

// All arguments are parsed and converted before Acq::reinit is reached. A wrong type, an unknown
// mode word or a code that does not convert therefore returns -1 without this function having
// touched an engine the object may hold from an earlier __init__.
int acq_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The eleven names, the format string and the list of addresses below go by position. A
    // parameter put into one of them must go into the other two at the same place, and into the
    // signature at the top of acq_doc; the nullptr ends the list.
    static const char* k[] = {"code", "spc",   "chip_rate", "symbol_rate", "cn0_dbhz",         "doppler_uncertainty",
                              "pfa",  "pd",    "noise_mode", "code_only_epochs", "doppler_rate", nullptr};
    PyObject* code_obj;
    // The parser leaves the variable of an omitted argument alone, so these initial values are the
    // defaults and have to agree with those printed in acq_doc. K takes an integer without an
    // overflow check: spc=-1 arrives as 2**64 - 1, and judging such a value is left to the engine.
    unsigned long long spc = 4, coe = 1;
    double chip_rate = 1e6, symbol_rate = 1000.0, cn0 = 50.0, U = 0.0, pfa = 1e-3, pd = 0.9, rate = 0.0;
    // The default is taken from the word table instead of being spelled out, so it goes through
    // parse_enum below in the same way as a word from the caller and cannot drift from the enum.
    // After parsing, the pointer may refer to memory of a Python string owned by the arguments, so
    // it is used before this call ends and not stored.
    const char* mode_word = ACQ_NOISE_MODE_WORDS[ACQ_NOISE_MEAN];
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|KddddddsKd:Acquisition", py::kwnames(k), &code_obj, &spc,
                                     &chip_rate, &symbol_rate, &cn0, &U, &pfa, &pd, &mode_word, &coe, &rate))
        return -1;
    // The position of the word in the table is the enum value handed to the engine, which is why
    // the table has to stay in value order. A negative result means the word was not found.
    const int mode = py::parse_enum(mode_word, ACQ_NOISE_MODE_WORDS, "noise_mode");
    if (mode < 0) return -1;
    py::in_array code;
    if (!code.convert(code_obj, NPY_UINT8)) return -1;
    // The lambda runs inside this call, so capturing the locals by reference is enough, and code
    // keeps the chips alive until the engine has been built. The name passed along is the one
    // users see in the message "acq_create_continuous returned NULL" when the engine refuses its
    // parameters.
    const int rc = Acq::reinit(self, "acq_create_continuous", [&] {
        // An empty code passes no pointer: the engine refuses it.
        const uint8_t* c = code.count() ? code.data<uint8_t>() : nullptr;
        return acq_create_continuous(c, code.count(), spc, chip_rate, symbol_rate, cn0, U, pfa, pd, mode, coe, rate);
    });
    if (rc != 0) return rc;
    // Whether the search is under-powered is known only after the engine has sized itself, so the
    // check follows creation. The value returned here becomes the result of __init__; the new
    // engine is already in the object by then.
    return ap::warn_underpowered(acq_info(reinterpret_cast<Acq::object*>(self)->h).underpowered,
                                 "Acquisition is under-powered: pd_predicted < pd at this cn0_dbhz. Raise cn0_dbhz or "
                                 "narrow doppler_uncertainty.");
}

// The handle is looked at twice, as in the other methods that take arguments. The first test
// reports a destroyed object before any complaint about arguments. Parsing can then run Python
// code, such as an __index__ method, and that code could destroy the engine, so the pointer is
// fetched after parsing and tested again.
PyObject* acq_set_threads_py(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<acq_state_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"n", nullptr};
    int n;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "i:set_threads", py::kwnames(k), &n)) return nullptr;
    acq_state_t* h = live.get();
    if (!h) return nullptr;
    // There is no result to check: zero and negative counts are valid requests and go through
    // unchanged. A value outside the signed 32-bit range does not get this far, since the i format
    // raises OverflowError.
    acq_set_threads(h, n);
    Py_RETURN_NONE;
}

PyObject* acq_set_carrier_py(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<acq_state_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"carrier_freq_hz", nullptr};
    double f;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d:set_carrier_freq_hz", py::kwnames(k), &f)) return nullptr;
    acq_state_t* h = live.get();
    if (!h) return nullptr;
    // The d format accepts nan, inf and negative numbers, so the range check is the engine's. Its
    // non-zero code becomes the exception, with the number in the text, as in "set_carrier_freq_hz
    // failed (rc=-4)".
    const int rc = acq_set_carrier_freq_hz(h, f);
    if (rc != 0) return py::raise_rc("set_carrier_freq_hz failed", rc);
    Py_RETURN_NONE;
}

// Works in a fixed order: resolve the capsule, fetch the engine, let the engine switch contexts,
// and then exchange the references. Up to the switch, every failure leaves both the engine and the
// stored capsule as they were.
PyObject* acq_set_telemetry_py(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<acq_state_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"tlm", "prefix", "decim", nullptr};
    PyObject* tlm;
    const char* prefix;
    uint32_t decim = 1;
    // prefix stands before the bar in the format, so it is required even for detaching. decim goes
    // through a converter that keeps the low 32 bits, and the call below reads these as signed:
    // 2**32 + 5 acts as 5, 2**32 becomes 0 and is refused.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Os|O&:set_telemetry", py::kwnames(k), &tlm, &prefix,
                                     py::conv_u32_mask, &decim))
        return nullptr;
    // The capsule lookup can run Python code: the engine is taken after it.
    void* ctx = nullptr;
    // Owns the capsule until the engine has accepted it. Each early return below drops this
    // reference by itself, so a refused attachment leaves no extra hold on the context.
    py::ref cap;
    // For None both ctx and cap stay empty. The engine then gets a null context, which detaches
    // it, and the exchange at the end stores nullptr as the capsule, so detaching needs no branch
    // of its own.
    if (tlm != Py_None) {
        cap = py::ref(py::tlm_capsule(tlm, &ctx));
        if (!cap) return nullptr;
    }
    acq_state_t* h = live.get();
    if (!h) return nullptr;
    // The engine must switch before the old capsule is released, because until this call succeeds
    // it may still write into the old context. If it refuses, the old attachment goes on, and
    // o->tlm still holds the capsule that belongs to it.
    const int rc = acq_set_telemetry(h, static_cast<zk_tlm_t*>(ctx), prefix, static_cast<int32_t>(decim));
    if (rc != 0) return py::raise_rc("set_telemetry failed", rc);
    // Attached (or detached): hold the new capsule, let the old one go.
    auto* o = reinterpret_cast<acq_object*>(self);
    PyObject* old = o->tlm;
    // The new capsule is stored before the old one is released: releasing can free the old context
    // and run other code, which must not find a dead pointer in the object. When the same context
    // is attached again, the new reference already exists at this point, so the count does not
    // fall to zero in between.
    o->tlm = cap.release();
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

// A read-back into a required `out` of element type T (NumPy typenum Ty).
template <class T, int Ty, uint64_t (*Fn)(const acq_state_t*, T*, uint64_t), const char* Format>
PyObject* readback(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Serves the array-filling methods that take nothing but out. T and Ty must name the same
    // element type: check_out looks at Ty, while the cast of the data pointer further down relies
    // on T, and the compiler does not compare the two.
    py::live_handle<acq_state_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"out", nullptr};
    PyObject* out;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, Format, py::kwnames(k), &out)) return nullptr;
    // Fn writes one unbroken run of elements from the data pointer. A strided view such as a[::2]
    // would have its gaps overwritten, and a read-only array would be changed, so the array has to
    // be writable and contiguous before its pointer is used.
    if (!py::check_out(out, Ty)) return nullptr;
    acq_state_t* h = live.get();
    if (!h) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    // PyArray_SIZE counts elements, not bytes, and pays no regard to the shape, so a flat array
    // and a rows by columns array of the same size are filled alike. An array that is too small is
    // no exception: Fn returns 0, and callers have to compare the result with the size they
    // expect.
    const uint64_t n = Fn(h, static_cast<T*>(PyArray_DATA(o)), static_cast<uint64_t>(PyArray_SIZE(o)));
    return PyLong_FromUnsignedLongLong(n);
}

// These are named arrays because a string literal cannot be a template argument, whereas the
// address of a constexpr array at namespace scope can. The part after the colon is the function
// name in the interpreter's argument errors, so each has to match the method it is used for.
constexpr char kSurfaceFmt[] = "O:surface";
constexpr char kDopplerFmt[] = "O:surface_doppler_hz";
constexpr char kChipFmt[] = "O:surface_chip_phase";
constexpr char kComplexFmt[] = "O:surface_complex";
constexpr char kRawFmt[] = "O:block_raw";

// Has a body of its own because of the two indices; otherwise it follows readback step by step,
// including the return of 0 where nothing was written.
PyObject* acq_block_prompt_py(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<acq_state_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"tile", "col", "out", nullptr};
    // Read with K, so a negative index is not an error in parsing: tile=-1 arrives as 2**64 - 1,
    // which is out of range for the engine, and the method returns 0. Python's habit of counting
    // from the end does not apply.
    unsigned long long tile, col;
    PyObject* out;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "KKO:block_prompt", py::kwnames(k), &tile, &col, &out))
        return nullptr;
    if (!py::check_out(out, NPY_COMPLEX64)) return nullptr;
    acq_state_t* h = live.get();
    if (!h) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    const uint64_t n =
        acq_block_prompt(h, tile, col, static_cast<cf32*>(PyArray_DATA(o)), static_cast<uint64_t>(PyArray_SIZE(o)));
    return PyLong_FromUnsignedLongLong(n);
}

// --- properties ----------------------------------------------------------------

template <uint64_t acq_info_t::*F>
constexpr auto get_u64 = ap::get_u64<acq_state_t, self_engine, F>;
// The type of the member pointer is part of the template, so a field of acq_info_t that changes
// its type stops the table below from compiling until the matching getter is chosen. The short
// aliases also leave a single template argument, without a comma that would split the arguments of
// ZK_ACQ_RO.
template <double acq_info_t::*F>
constexpr auto get_f64 = ap::get_f64<acq_state_t, self_engine, F>;
template <float acq_info_t::*F>
constexpr auto get_f32 = ap::get_f32<acq_state_t, self_engine, F>;

PyObject* get_doppler_bins(PyObject* self, void*)
{
    // A plain handle is enough in the getters: no argument is parsed, so no Python code runs
    // between fetching the pointer and using it. The methods with arguments need live_handle for
    // that reason.
    acq_state_t* h = py::handle<acq_state_t>(self);
    if (!h) return nullptr;
    const acq_info_t i = acq_info(h);
    // Counts native bins, before interpolation: 7 tiles of 2 coherent epochs give 14. This is the
    // number with which the doppler_bin of a record is folded to a signed bin.
    return PyLong_FromUnsignedLongLong(i.window_bins * i.coherent_bins);
}

PyObject* get_surface_rows(PyObject* self, void*)
{
    acq_state_t* h = py::handle<acq_state_t>(self);
    if (!h) return nullptr;
    const acq_info_t i = acq_info(h);
    // Divides the cell count by the columns, so the interpolation factor is included without being
    // named here. With 7 tiles, 2 coherent epochs, twofold rows and 254 columns there are 7112
    // cells, hence 28 rows, while doppler_bins is 14. The divisor is not zero, as an empty code
    // and spc 0 are refused at creation.
    return PyLong_FromUnsignedLongLong(i.cells / i.code_bins);
}

PyObject* get_threads(PyObject* self, void*)
{
    acq_state_t* h = py::handle<acq_state_t>(self);
    // Passed on as a signed long, not through the uint64_t template. When the handle is empty,
    // nullptr goes back at once and acq_info is not called.
    return h ? PyLong_FromLong(acq_info(h).threads) : nullptr;
}

PyObject* get_keep_surface(PyObject* self, void*)
{
    acq_state_t* h = py::handle<acq_state_t>(self);
    return h ? PyLong_FromLong(acq_info(h).keep_surface) : nullptr;
}

// Setters follow another convention than methods: 0 for success and -1 with an exception set, not
// an object or nullptr. The object is tested first here too, so a destroyed one is reported before
// a bad value.
int set_keep_surface(PyObject* self, PyObject* value, void*)
{
    py::live_handle<acq_state_t> live(self);
    if (!live) return -1;
    // The interpreter calls a setter with a null value for "del acq.keep_surface". This has to be
    // caught before PyArg_Parse, which needs a real object to read.
    if (py::refuse_delete(value, "keep_surface")) return -1;
    int v;
    if (!PyArg_Parse(value, "i", &v)) return -1;
    // Fetched only now because converting the value may have called its __index__ method, which
    // could have destroyed the engine.
    acq_state_t* h = live.get();
    if (!h) return -1;
    acq_set_keep_surface(h, v);
    return 0;
}

// The type and its descriptors keep pointers into this array, so the vector has static lifetime
// and must not grow or be reassigned once the type is defined. The parentheses around
// get_underpowered keep the comma in its template arguments from being read as a separator by the
// macro. keep_surface is written out as a full entry because it also has a setter.
std::vector<PyGetSetDef> acq_getset = ap::getset_table({
    ap::common_getset<acq_state_t, self_engine>(),
    {
        ZK_ACQ_RO("code_bins", get_u64<&acq_info_t::code_bins>,
                  "int: samples per code period, N = sf * spc (read-only)."),
        ZK_ACQ_RO("doppler_bins", get_doppler_bins,
                  "int: native Doppler bins, window tiles * coherent_bins (read-only)."),
        ZK_ACQ_RO("coherent_bins", get_u64<&acq_info_t::coherent_bins>,
                  "int: code epochs integrated coherently per surface, D (read-only)."),
        ZK_ACQ_RO("sf", get_u64<&acq_info_t::sf>, "int: chips per code period (read-only)."),
        ZK_ACQ_RO("spc", get_u64<&acq_info_t::spc>, "int: samples per chip (read-only)."),
        ZK_ACQ_RO("symbol_rate", get_f64<&acq_info_t::symbol_rate>,
                  "float: data-symbol rate, Hz; 0 when none (read-only)."),
        ZK_ACQ_RO("surface_at", get_u64<&acq_info_t::surface_at>,
                  "int: samples_consumed of the kept surface, 0 when none (read-only)."),
        ZK_ACQ_RO("peak_conc", get_f32<&acq_info_t::peak_conc>,
                  "float: share of the strongest pick's column energy within one native\n"
                  "Doppler bin of it, last dwell (read-only)."),
        ZK_ACQ_RO("carrier_freq_hz", get_f64<&acq_info_t::carrier_freq_hz>,
                  "float: RF carrier coupling code rate to Doppler, Hz; 0 = uncoupled (read-only)."),
        ZK_ACQ_RO("fs", get_f64<&acq_info_t::fs>, "float: sample rate, chip_rate * spc, Hz (read-only)."),
        ZK_ACQ_RO("chip_rate", get_f64<&acq_info_t::chip_rate>, "float: chip rate, Hz (read-only)."),
        ZK_ACQ_RO("doppler_span_hz", get_f64<&acq_info_t::doppler_span_hz>,
                  "float: native half-span chip_rate / (2 sf), Hz (read-only)."),
        ZK_ACQ_RO("underpowered", (ap::get_underpowered<acq_state_t, self_engine>),
                  "bool: pd_predicted falls short of pd (read-only)."),
        ZK_ACQ_RO("epochs_per_symbol", get_f64<&acq_info_t::epochs_per_symbol>,
                  "float: code epochs per data symbol, 0 without a symbol rate (read-only)."),
        ZK_ACQ_RO("surface_rows", get_surface_rows,
                  "int: rows of the surface, window tiles * coherent_bins * interpolation (read-only)."),
        ZK_ACQ_RO("n_peaks", get_u64<&acq_info_t::n_peaks>,
                  "int: picks of the last dwell, held twins included (read-only)."),
        ZK_ACQ_RO("n_held", get_u64<&acq_info_t::n_held>, "int: picks of the last dwell held as twins (read-only)."),
        ZK_ACQ_RO("threads", get_threads, "int: threads running a search, the caller included (read-only)."),
        {"keep_surface", get_keep_surface, set_keep_surface,
         PyDoc_STR("int: non-zero keeps every decided dwell's surface in gate units (read and\n"
                   "write; any signed 32-bit integer, else OverflowError)."),
         nullptr},
    },
});

// The interpreter takes the text before the "--" line as the signature of the type, so that form
// must be kept and its defaults must equal those in acq_init. The example can be traced: 127 chips
// at 2 samples each make 254 columns, and rolling the signal by 37 samples puts the peak in column
// 37 of bin 0. Its native half-span is 127e3 / (2 * 127) = 500 Hz, so a doppler_uncertainty above
// that would tile the search.
const char acq_doc[] =
    "Acquisition(code, spc=4, chip_rate=1e6, symbol_rate=1000.0, cn0_dbhz=50.0,\n"
    "            doppler_uncertainty=0.0, pfa=1e-3, pd=0.9, noise_mode=\"mean\",\n"
    "            code_only_epochs=1, doppler_rate=0.0)\n"
    "--\n\n"
    "Code-phase x Doppler search for a continuously transmitted PN code.\n\n"
    "Samples of any chunking are correlated with the code over every code phase\n"
    "(N = len(code) * spc columns) and a grid of Doppler bins. When\n"
    "``doppler_uncertainty`` exceeds the native half-span chip_rate / (2 sf), the\n"
    "search is tiled: 2t + 1 tiles one epoch rate apart, each found by a shift of\n"
    "one epoch spectrum. ``code_only_epochs`` >= 3 integrates D = ceil(epochs / 2)\n"
    "epochs coherently (Doppler rows interpolated twofold). Every finished surface\n"
    "is a dwell: a CFAR reference (``noise_mode``) over the whole surface sets a\n"
    "gate designed for the system false-alarm probability ``pfa`` over every\n"
    "cell the peak search tests; with ``n_noncoh`` looks (sized from\n"
    "``cn0_dbhz`` and ``pd``) the surfaces add non-coherently first. Each peak\n"
    "above the gate is reported. Every tile of a tiled search carries a strong\n"
    "emitter's energy, so its dwell clears that emitter from the reference:\n"
    "detection never falls as C/N0 rises (on a grid of one epoch and one look\n"
    "whatever the emitter's fraction of a sample and wherever its Doppler falls\n"
    "in a tile, the emitter fitted there; on the others the emitter refitted\n"
    "at its code phase and Doppler over the dwell's last D epochs and\n"
    "subtracted). ``pd_predicted`` is the\n"
    "expected detection probability of one dwell over where a signal falls on\n"
    "the grid (Doppler, code phase), with the reference actually used.\n\n"
    "A reference over the whole surface takes in whatever else the input\n"
    "holds. Interference raises the false-alarm rate: a CW tone as strong as\n"
    "the noise (J/N 0 dB) took a 3-epoch search held to pfa 1e-3 to 0.005-0.012\n"
    "false alarms per dwell at most tone frequencies and to 0.13-0.47 at some\n"
    "(a 254-sample code, one tile or 7). With ``max_peaks`` above 1 a strong\n"
    "emitter's own Doppler sidelobes are listed too: a 63-chip code at\n"
    "70-80 dB-Hz over 7 tiles of 3 epochs gave one further record per dwell\n"
    "besides its own.\n\n"
    "Parameters\n----------\n"
    "code : array_like of uint8\n    PN chips, 0 or 1 (bit 0 used); converted with NumPy's safe casting.\n"
    "spc : int, optional\n    Samples per chip (unsigned 64-bit).\n"
    "chip_rate : float, optional\n    Chip rate, Hz.\n"
    "symbol_rate : float, optional\n    Data-symbol rate, Hz (diagnostic only; <= 0: none).\n"
    "cn0_dbhz : float, optional\n    C/N0 the search is sized for, dB-Hz (finite).\n"
    "doppler_uncertainty : float, optional\n    One-sided Doppler search half-range, Hz (0 = the native span).\n"
    "pfa : float, optional\n    Target system false-alarm probability per dwell, in (0, 1). A pfa so\n"
    "    small that the per-cell probability leaves the normal double range (a\n"
    "    denormal pfa, for one) is refused, never clamped.\n"
    "pd : float, optional\n    Target detection probability, in (0, 1).\n"
    "noise_mode : {\"mean\", \"median\", \"min\", \"max\"}, optional\n    CFAR reference statistic; the gate is designed for it. \"min\" is a\n"
    "    noisy reference whose gate must be huge, and \"max\" holds the tested\n"
    "    cell itself, so on one tile no cell exceeds it: both hold pfa, and\n"
    "    ``pd_predicted`` (with ``underpowered``) says how little they detect.\n"
    "    On a tiled grid a dwell that clears an emitter from the reference\n"
    "    lowers the maximum too, and noise alone reaches that clearing in about\n"
    "    one dwell of a thousand at pfa 0.02 (4-5 of 4000 measured): \"max\" then\n"
    "    records from pure noise, still well below pfa.\n"
    "code_only_epochs : int, optional\n    Whole code-only epochs of the waveform (1 = none).\n"
    "doppler_rate : float, optional\n    Doppler rate bound, Hz/s, limiting the coherent depth (0 = none).\n\n"
    "Raises\n------\n"
    "ValueError\n    An unknown noise_mode word (nothing is created).\n"
    "MemoryError\n    \"acq_create_continuous returned NULL\": an empty code, spc 0, a\n"
    "    non-positive chip_rate, pfa or pd outside (0, 1), a non-finite cn0_dbhz,\n"
    "    a negative or infinite doppler_uncertainty, code_only_epochs 0, a negative\n"
    "    or non-finite doppler_rate, a pfa whose per-cell probability\n"
    "    underflows or whose gate is not finite, or a grid larger than the\n"
    "    machine can hold.\n\n"
    "Warns\n-----\n"
    "UserWarning\n    The sized search cannot meet pd at this cn0_dbhz (``underpowered``).\n\n"
    "Examples\n--------\n"
    ">>> import numpy as np\n"
    ">>> code = np.random.default_rng(0).integers(0, 2, 127).astype(np.uint8)\n"
    ">>> acq = Acquisition(code, spc=2, chip_rate=127e3)\n"
    ">>> s = np.repeat(1.0 - 2.0 * code, 2)\n"
    ">>> x = np.roll(np.tile(s, 4), 37).astype(np.complex64)\n"
    ">>> [(r[0], r[1]) for r in acq.push(x)][:1]\n"
    "[(0, 37)]\n";

// Like the property table, this array has to live as long as the type, which points into it. Flags
// and function must fit: METH_O hands push its single argument directly, so x cannot be given by
// keyword, while the functions wrapped in kw_method take three parameters and need both other
// flags. drop_tlm is passed to the lifecycle methods as well as to Acq, because the engine can be
// freed through either; leaving it out of one would keep a capsule after its engine was gone.
std::vector<PyMethodDef> acq_methods = py::method_table({
    {
        {"push", ap::push<acq_state_t, self_engine>, METH_O,
         PyDoc_STR("push(x, /)\n--\n\nStream samples and decide every dwell they complete.\n\n"
                   "Parameters\n----------\nx : array_like of complex64\n"
                   "    Samples (safe casting, flattened); any length. Less than a hop\n"
                   "    waits in the input ring for the next call.\n\n"
                   "Returns\n-------\nlist of tuple\n"
                   "    One (doppler_bin, code_phase, peak_mag, noise_est, test_stat,\n"
                   "    cn0_dbhz, samples_consumed) per listed peak, in dwell order.\n"
                   "    doppler_bin is a native bin in FFT order (fold with\n"
                   "    bin_to_signed(bin, doppler_bins), times doppler_res_hz, for Hz).\n"
                   "    All of x is examined; the list may exceed 64 entries. cn0_dbhz\n"
                   "    follows the truth until the reference stops being noise: a one-tile\n"
                   "    search saturates at its code's own sidelobe floor (about 74 dB-Hz\n"
                   "    coherently, 61 dB-Hz with looks, for a 254-sample code), a tiled one\n"
                   "    later (about 81 dB-Hz for that code over 7 tiles, 82-85 dB-Hz for\n"
                   "    GPS C/A codes at 2 samples per chip over 5; with several epochs or\n"
                   "    looks, where the refitted emitter leaves only the noise, within\n"
                   "    0.5 dB to 85 dB-Hz for that code over 5 tiles on the grid), and\n"
                   "    never above the truth: the emitter's energy over every tile is\n"
                   "    taken out of the reference, no more (what a fit misses, such as a\n"
                   "    code drift, stays in it and the estimate falls behind). A weaker\n"
                   "    emitter of several epochs or looks, whose energy is at most a\n"
                   "    quarter of the surface's, is taken out by its estimate without a\n"
                   "    fit: a fraction of a dB either way.\n\n"
                   "Raises\n------\nRuntimeError\n    \"destroyed\": the engine was freed.\n\n"
                   "Notes\n-----\nThe interpreter lock is released while the search runs.\n\n"
                   "Examples\n--------\n>>> hits = acq.push(x)\n")},
        {"reset", py::void_method<acq_state_t, acq_reset>, METH_NOARGS,
         PyDoc_STR("reset()\n--\n\nEmpty the input ring and every in-flight value (samples_consumed,\n"
                   "looks, held twins, read-backs). Grid, thresholds and settings stay.\n\n"
                   "Returns\n-------\nNone\n\nExamples\n--------\n>>> acq.reset()\n")},
        {"configure_search_raw", py::kw_method(ap::configure_search_raw<acq_state_t, acq_configure_search_raw>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("configure_search_raw(doppler_bins, n_noncoh)\n--\n\n"
                   "Pin the grid to one tile of ``doppler_bins`` coherent epochs and\n"
                   "``n_noncoh`` looks; thresholds are derived again and the stream restarts.\n\n"
                   "Parameters\n----------\ndoppler_bins : int\n    Coherent depth D (a continuous engine allows 1).\n"
                   "n_noncoh : int\n    Looks per decision, 1 to 256.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n    \"configure_search_raw failed (rc=-1)\": refused; nothing changed.\n\n"
                   "Examples\n--------\n>>> acq.configure_search_raw(1, 4)\n>>> acq.n_noncoh\n4\n")},
        {"set_max_peaks", py::kw_method(ap::set_max_peaks<acq_state_t, acq_set_max_peaks>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("set_max_peaks(n)\n--\n\nPeaks listed per dwell, 1 to 64; forgets held twins.\n\n"
                   "Parameters\n----------\nn : int\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n    \"set_max_peaks failed (rc=-1)\": n outside 1 to 64.\n\n"
                   "Examples\n--------\n>>> acq.set_max_peaks(8)\n")},
        {"set_threads", py::kw_method(acq_set_threads_py), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("set_threads(n)\n--\n\nThreads for a tiled search: n <= 0 all active processors, 1 serial.\n"
                   "Results do not depend on it. One-tile engines stay serial.\n\n"
                   "Parameters\n----------\nn : int\n    Signed 32-bit.\n\n"
                   "Returns\n-------\nNone\n\nExamples\n--------\n>>> acq.set_threads(1)\n>>> acq.threads\n1\n")},
        {"set_carrier_freq_hz", py::kw_method(acq_set_carrier_py), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("set_carrier_freq_hz(carrier_freq_hz)\n--\n\n"
                   "RF carrier frequency coupling code rate to Doppler (0 = uncoupled); used\n"
                   "by tiled searches with coherent_bins >= 2.\n\n"
                   "Parameters\n----------\ncarrier_freq_hz : float\n    Finite and >= 0.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n    \"set_carrier_freq_hz failed (rc=-4)\": negative or not finite.\n\n"
                   "Examples\n--------\n>>> acq.set_carrier_freq_hz(2.2e9)\n")},
    },
    {
        {"set_telemetry", py::kw_method(acq_set_telemetry_py), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("set_telemetry(tlm, prefix, decim=1)\n--\n\n"
                   "Attach a telemetry context: after every decided dwell the engine writes\n"
                   "ten probe records into it, in this order: ``<prefix>.stat`` (the\n"
                   "dwell's test statistic), ``.gate`` (threshold, or eta_nc when\n"
                   "n_noncoh >= 2), ``.noise`` (CFAR reference), ``.peak`` (strongest\n"
                   "cell), ``.row`` and ``.col`` (its native Doppler row and code phase),\n"
                   "``.n_peaks`` (picks, held twins included), ``.n_held``, ``.conc``\n"
                   "(peak_conc) and ``.hit`` (1.0 when the gate fired, else 0.0), all\n"
                   "with the context's stamp.\n\n"
                   "Parameters\n----------\n"
                   "tlm : zelkor.telemetry.Context, capsule or None\n"
                   "    The context: a capsule named \"zelkor.telemetry.zk_tlm\", or an\n"
                   "    object whose ``_capsule`` attribute is one. None detaches (the\n"
                   "    context is then no longer written).\n"
                   "prefix : str\n    Probe-name prefix (required, also when detaching).\n"
                   "decim : int, optional\n"
                   "    Each probe emits its first event and then every decim-th. Taken\n"
                   "    modulo 2**32 and used as a signed 32-bit value: 0 is refused, and\n"
                   "    2**31 or more acts as a huge decimation (the first event emits,\n"
                   "    then practically none).\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\n"
                   "ValueError\n    \"set_telemetry failed (rc=-4)\": decim 0, a prefix of 28 characters\n"
                   "    or more (see Notes), or the context's probe table (64 probes) is\n"
                   "    full. The old attachment stays; probes registered before a full\n"
                   "    table refused stay in the new context's table.\n"
                   "    A capsule of another name raises the ValueError of\n    PyCapsule_GetPointer.\n"
                   "AttributeError\n    tlm is neither a capsule nor has ``_capsule``.\n\n"
                   "Notes\n-----\n"
                   "Names are \"<prefix>.<word>\" cut to 31 characters (bytes). Registering\n"
                   "an existing name re-arms that probe, so attaching twice to one context\n"
                   "keeps ten probes. A prefix whose cut names would coincide (28\n"
                   "characters or more: \"col\"/\"conc\" and \"n_peaks\"/\"n_held\" first;\n"
                   "with 30, all ten become \"<prefix>.\") is refused before the context is\n"
                   "touched: the words would share one probe, whose records could not be\n"
                   "told apart. Up to 27 characters every name stays distinct.\n"
                   "The object holds the context's capsule while attached, so the\n"
                   "context's memory outlives a dropped Context object; it is let go on\n"
                   "detach, destroy() and a new __init__.\n\n"
                   "Examples\n--------\n>>> from zelkor.telemetry import Context\n"
                   ">>> ctx = Context(1024)\n>>> acq.set_telemetry(ctx, \"acq\")\n"
                   ">>> [p[0] for p in ctx.probes()][:3]\n['acq.stat', 'acq.gate', 'acq.noise']\n")},
        {"surface", py::kw_method(readback<float, NPY_FLOAT32, acq_surface, kSurfaceFmt>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("surface(out)\n--\n\nThe surface of the last kept dwell, each cell as its own test\n"
                   "statistic (the gate is the flat plane ``threshold``, or ``eta_nc``).\n\n"
                   "Parameters\n----------\nout : numpy.ndarray of float32\n"
                   "    Writable, C-contiguous; at least surface_rows * code_bins items\n"
                   "    (row-major, rows x code phases).\n\n"
                   "Returns\n-------\nint\n    Items written: surface_rows * code_bins, or 0 when out is too\n"
                   "    small or no dwell was kept since creation or reset (set\n"
                   "    ``keep_surface`` first). Nothing is written on 0.\n\n"
                   "Raises\n------\nTypeError\n    out is not a writable, C-contiguous float32 ndarray.\n\n"
                   "Examples\n--------\n>>> acq.keep_surface = 1\n>>> hits = acq.push(x)\n"
                   ">>> s = np.empty((acq.surface_rows, acq.code_bins), np.float32)\n"
                   ">>> acq.surface(s) == s.size\nTrue\n")},
        {"surface_doppler_hz", py::kw_method(readback<double, NPY_FLOAT64, acq_surface_doppler_hz, kDopplerFmt>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("surface_doppler_hz(out)\n--\n\nDoppler of each surface row, Hz: row r is\n"
                   "bin_to_signed(r, surface_rows) * doppler_res_hz / u (u = 2 when\n"
                   "coherent_bins >= 2, else 1), as numpy.fft.fftfreq(rows) * rows.\n\n"
                   "Parameters\n----------\nout : numpy.ndarray of float64\n    At least surface_rows items.\n\n"
                   "Returns\n-------\nint\n    surface_rows, or 0 (nothing written) when out is too small.\n\n"
                   "Raises\n------\nTypeError\n    out is not a writable, C-contiguous float64 ndarray.\n\n"
                   "Examples\n--------\n>>> f = np.empty(acq.surface_rows)\n>>> acq.surface_doppler_hz(f) == f.size\nTrue\n")},
        {"surface_chip_phase", py::kw_method(readback<double, NPY_FLOAT64, acq_surface_chip_phase, kChipFmt>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("surface_chip_phase(out)\n--\n\nCode phase of each surface column, chips: column i is\n"
                   "(sf - i / spc) reduced into [0, sf), so column 0 is 0 and column 1 is\n"
                   "sf - 1 / spc.\n\n"
                   "Parameters\n----------\nout : numpy.ndarray of float64\n    At least code_bins items.\n\n"
                   "Returns\n-------\nint\n    code_bins, or 0 (nothing written) when out is too small.\n\n"
                   "Raises\n------\nTypeError\n    out is not a writable, C-contiguous float64 ndarray.\n\n"
                   "Examples\n--------\n>>> c = np.empty(acq.code_bins)\n>>> acq.surface_chip_phase(c) == c.size\nTrue\n")},
        {"surface_complex", py::kw_method(readback<cf32, NPY_COMPLEX64, acq_surface_complex, kComplexFmt>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("surface_complex(out)\n--\n\nThe complex correlation surface of the last decided dwell\n"
                   "(row-major, surface_rows x code_bins).\n\n"
                   "Parameters\n----------\nout : numpy.ndarray of complex64\n"
                   "    At least surface_rows * code_bins items.\n\n"
                   "Returns\n-------\nint\n    Items written, or 0 (nothing written) when out is too small, no\n"
                   "    dwell was decided since creation or reset, or n_noncoh >= 2.\n\n"
                   "Raises\n------\nTypeError\n    out is not a writable, C-contiguous complex64 ndarray.\n\n"
                   "Examples\n--------\n>>> z = np.empty(acq.surface_rows * acq.code_bins, np.complex64)\n"
                   ">>> n = acq.surface_complex(z)\n")},
        {"block_prompt", py::kw_method(acq_block_prompt_py), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("block_prompt(tile, col, out)\n--\n\nThe coherent_bins per-epoch prompts of window tile ``tile`` at\n"
                   "code phase ``col`` in the last whole block, before the slow-time\n"
                   "transform (each epoch's correlation at the tile's frequency).\n\n"
                   "Parameters\n----------\ntile : int\n    Window tile, 0 to doppler_bins // coherent_bins - 1, in FFT order.\n"
                   "col : int\n    Code phase, 0 to code_bins - 1.\n"
                   "out : numpy.ndarray of complex64\n    At least coherent_bins items.\n\n"
                   "Returns\n-------\nint\n    coherent_bins, or 0 (nothing written): for engines with one tile\n"
                   "    or coherent_bins 1, before the first sample, while a block is\n"
                   "    partial (valid from a whole block until the next epoch is\n"
                   "    pushed), for an index out of range, or when out is too small.\n\n"
                   "Raises\n------\nTypeError\n    out is not a writable, C-contiguous complex64 ndarray.\n\n"
                   "Examples\n--------\n>>> p = np.empty(acq.coherent_bins, np.complex64)\n"
                   ">>> n = acq.block_prompt(0, 37, p)\n")},
        {"block_raw", py::kw_method(readback<cf32, NPY_COMPLEX64, acq_block_raw, kRawFmt>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("block_raw(out)\n--\n\nThe raw samples of the last whole block as they were pushed,\n"
                   "coherent_bins * code_bins of them, epoch by epoch.\n\n"
                   "Parameters\n----------\nout : numpy.ndarray of complex64\n"
                   "    At least coherent_bins * code_bins items.\n\n"
                   "Returns\n-------\nint\n    Items written, or 0 (nothing written) under the conditions of\n"
                   "    block_prompt (the index checks aside) or when out is too small.\n\n"
                   "Raises\n------\nTypeError\n    out is not a writable, C-contiguous complex64 ndarray.\n\n"
                   "Examples\n--------\n>>> r = np.empty(acq.coherent_bins * acq.code_bins, np.complex64)\n"
                   ">>> n = acq.block_raw(r)\n")},
    },
    py::state_methods<acq_state_t, acq_state_bytes, acq_get_state, acq_set_state>(),
    py::lifecycle_methods<acq_state_t, acq_destroy, drop_tlm>(),  // they also let the telemetry capsule go
});

}  // namespace

// Relies on both tables being built, which static initialisation has done by the time the module's
// own code calls this.
void define_acquisition_type()
{
    // The size must be that of acq_object, not of the common handle, or the tlm field would lie
    // beyond the memory of the instance. Creation and deallocation come from Acq, so the order of
    // engine first and capsule second holds there too. The tables are passed as raw pointers,
    // without a length and without a copy made here.
    py::define_type(Acquisition_Type, {"acquire.Acquisition", acq_doc, static_cast<Py_ssize_t>(sizeof(acq_object)),
                                       Acq::tp_new, Acq::tp_dealloc, acq_init, acq_methods.data(), acq_getset.data()});
}
