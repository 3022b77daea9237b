// acquire.Acquisition: the continuous acquisition engine (acq_core) behind a
// handle type of the generated family.  Defined here and listed in the
// module's type table by acquire_module.cpp.
#include "zk_py.h"

#include <new>
#include <vector>

#include "acq_core_internal.h"

namespace py = zk::py;

// Outside the unnamed namespace because acquire_module.cpp refers to it as extern. It stays zeroed
// until define_acquisition_type() fills it.
PyTypeObject Acquisition_Type;

namespace {

using Acq = py::handle_traits<acq_state_t, acq_destroy>;

// Result slots for one engine call. It equals the largest max_peaks the engine accepts, so the
// records of one dwell fit even at the highest setting; a smaller value could leave the loop in
// acq_push_py without room for a dwell.
constexpr int kPushSlots = 64;

// Parses and converts first, then builds the engine, then warns. A failure in the first stage
// returns before self is touched.
int acq_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Eleven names for the format "O|KddddddsKd": code is required and the other ten are optional.
    // Names, format letters and addresses have to change together.
    static const char* k[] = {"code", "spc",   "chip_rate", "symbol_rate", "cn0_dbhz",         "doppler_uncertainty",
                              "pfa",  "pd",    "noise_mode", "code_only_epochs", "doppler_rate", nullptr};
    PyObject* code_obj;
    // Starting values are the defaults, since the parser does not write to omitted arguments.
    // acq_doc repeats them in its signature and must match.
    unsigned long long spc = 4, coe = 1;
    double chip_rate = 1e6, symbol_rate = 1000.0, cn0 = 50.0, U = 0.0, pfa = 1e-3, pd = 0.9, rate = 0.0;
    const char* mode_word = "mean";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|KddddddsKd:Acquisition", py::kwnames(k), &code_obj, &spc,
                                     &chip_rate, &symbol_rate, &cn0, &U, &pfa, &pd, &mode_word, &coe, &rate))
        return -1;
    // The result is the position in this list, so "mean" is 0, "median" 1, "min" 2 and "max" 3,
    // and that number goes to the engine as the mode. Reordering the words would change which
    // statistic each one selects.
    const int mode = py::parse_enum(mode_word, {"mean", "median", "min", "max"}, "noise_mode");
    if (mode < 0) return -1;
    py::in_array code;
    // NumPy's safe casting refuses an int64 array here, since its values might not fit in a byte.
    // That is why the example in the docstring casts the code with astype(np.uint8).
    if (!code.convert(code_obj, NPY_UINT8)) return -1;
    // The lambda captures by reference and runs inside reinit, while code is still in scope, so
    // the chip pointer is valid during the create call.
    const int rc = Acq::reinit(self, "acq_create_continuous", [&] {
        // An empty code passes no pointer: the engine refuses it.
        const uint8_t* c = code.count() ? code.data<uint8_t>() : nullptr;
        return acq_create_continuous(c, code.count(), spc, chip_rate, symbol_rate, cn0, U, pfa, pd, mode, coe, rate);
    });
    // Has to come before h is read: after a failed create there may be no engine to look at.
    if (rc != 0) return rc;
    // Issued once the engine is stored: an error-filter makes __init__ fail
    // but the object keeps (and later frees) its engine.
    acq_state_t* h = reinterpret_cast<Acq::object*>(self)->h;
    // PyErr_WarnEx returns a negative value when a warning filter turns the warning into an
    // exception, which is then already set. The engine has been built either way, and the flag
    // remains readable as the underpowered property.
    if (h->underpowered &&
        PyErr_WarnEx(PyExc_UserWarning,
                     "Acquisition is under-powered: pd_predicted < pd at this cn0_dbhz. Raise cn0_dbhz or narrow "
                     "doppler_uncertainty.",
                     1) < 0)
        return -1;
    return 0;
}

// Converts x, runs the search without the interpreter lock into a C++ vector, then builds the
// Python list with the lock held. The split in two stages exists because Python objects cannot be
// created while the lock is released.
PyObject* acq_push_py(PyObject* self, PyObject* xo)
{
    // Checked first so that a destroyed engine is reported before any work is spent on converting
    // x.
    py::live_handle<acq_state_t> live(self);
    if (!live) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    // Looked up a second time because the conversion can run foreign Python code that destroys
    // this engine. The pointer used without the lock must be the one that is current now.
    acq_state_t* h = live.get();
    if (!h) return nullptr;
    // Lives outside the unlocked block because the list is built from it afterwards.
    std::vector<acq_result_t> res;
    // Carries an allocation failure out of the unlocked block. Setting a Python exception needs
    // the lock, so the catch just records the fact and the error is raised after the block.
    bool no_memory = false;
    {
        py::nogil g;
        acq_result_t buf[kPushSlots];
        // x keeps the converted samples alive for the whole function, so p stays valid while other
        // Python threads run.
        const cf32* p = x.data<cf32>();
        uint64_t left = x.count();
        // Nothing is dropped: while a call may have stopped for want of
        // slots, the untaken remainder (and any hop still buffered) goes in
        // again; a call never cuts a dwell's records short.
        for (;;) {
            // Set back to zero on each pass, so that p and left move by what this call consumed
            // and not by an earlier amount.
            uint64_t taken = 0;
            // Fills up to 64 records, returns how many, and reports in taken how many samples it
            // consumed. On a later pass left may already be 0; the call is still useful then,
            // because it works through hops that are waiting in the ring.
            const uint64_t k = acq_push_more(h, p, left, buf, kPushSlots, &taken);
            try {
                // Copied out right away because buf is overwritten on the next pass. Growing the
                // vector may throw, and the exception is caught here so that it does not reach the
                // Python interpreter, which cannot handle C++ exceptions.
                res.insert(res.end(), buf, buf + k);
            } catch (const std::bad_alloc&) {
                no_memory = true;
                break;
            }
            p += taken;
            left -= taken;
            // Stops when there was still room for one more full dwell, which means the call ended
            // for want of samples and not of slots. With max_peaks 8, k = 56 gives 64 and ends the
            // loop, while k = 57 gives 65 and goes round again. With max_peaks 64, a single record
            // is enough to ask for another pass, and the loop ends at k = 0.
            if (k + h->max_peaks <= static_cast<uint64_t>(kPushSlots)) break;
        }
    }
    // The lock is held again here. Records gathered so far are dropped with the vector, and the
    // samples already consumed are not given back.
    if (no_memory) return PyErr_NoMemory();
    // Created at its final length with empty slots, which the loop fills in order. An empty result
    // gives an empty list and not None.
    py::ref list(PyList_New(static_cast<Py_ssize_t>(res.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < res.size(); ++i) {
        const acq_result_t& r = res[i];
        // The order of the fields is the tuple layout that push() documents. The casts give the
        // variadic call the types that "K" and "f" read: unsigned long long and double.
        PyObject* t = Py_BuildValue("(KKffffK)", static_cast<unsigned long long>(r.doppler_bin),
                                    static_cast<unsigned long long>(r.code_phase), static_cast<double>(r.peak_mag),
                                    static_cast<double>(r.noise_est), static_cast<double>(r.test_stat),
                                    static_cast<double>(r.cn0_dbhz), static_cast<unsigned long long>(r.samples_consumed));
        // The list may still have unfilled slots here; freeing such a list is allowed, so the
        // guard can clean up.
        if (!t) return nullptr;
        // Takes over the reference to t, so t is not released here. The macro does no checks and
        // is meant for filling a new list like this one.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

// The setters below follow the same steps as this method: check the handle, parse, fetch the
// handle again, call the engine. The second fetch matters because parsing may call an object's
// __index__ or __float__ method, which is Python code that could destroy the engine.
PyObject* acq_configure_py(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<acq_state_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long D, M;
    // Both are required, and "K" does not check the range: -1 turns into 2^64 - 1. Refusing such a
    // value is up to the engine.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "KK:configure_search_raw", py::kwnames(k), &D, &M)) return nullptr;
    acq_state_t* h = live.get();
    if (!h) return nullptr;
    const int rc = acq_configure_search_raw(h, D, M);
    // A non-zero status becomes an exception whose text carries the number, as in
    // "configure_search_raw failed (rc=-1)".
    if (rc != 0) return py::raise_rc("configure_search_raw failed", rc);
    Py_RETURN_NONE;
}

PyObject* acq_set_max_peaks_py(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<acq_state_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"n", nullptr};
    unsigned long long n;
    // A negative n wraps to a very large number and so falls outside 1 to 64 just like 0 or 65,
    // and is refused with the same status.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K:set_max_peaks", py::kwnames(k), &n)) return nullptr;
    acq_state_t* h = live.get();
    if (!h) return nullptr;
    // The new limit is what acq_push_py reads from h->max_peaks in its stop test. The upper bound
    // of 64 must not exceed kPushSlots.
    const int rc = acq_set_max_peaks(h, n);
    if (rc != 0) return py::raise_rc("set_max_peaks failed", rc);
    Py_RETURN_NONE;
}

PyObject* acq_set_threads_py(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<acq_state_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"n", nullptr};
    int n;
    // Signed, unlike the counts above, because zero and negative values have a meaning here: all
    // active processors. A value beyond 32 bits raises OverflowError.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "i:set_threads", py::kwnames(k), &n)) return nullptr;
    acq_state_t* h = live.get();
    if (!h) return nullptr;
    // No status to check: each int is accepted, and the count in effect can be read back through
    // the threads property.
    acq_set_threads(h, n);
    Py_RETURN_NONE;
}

PyObject* acq_set_carrier_py(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<acq_state_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"carrier_freq_hz", nullptr};
    double f;
    // "d" lets NaN and infinity through as well as negative numbers, so the check for a finite,
    // non-negative value rests on the status returned below.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d:set_carrier_freq_hz", py::kwnames(k), &f)) return nullptr;
    acq_state_t* h = live.get();
    if (!h) return nullptr;
    const int rc = acq_set_carrier_freq_hz(h, f);
    if (rc != 0) return py::raise_rc("set_carrier_freq_hz failed", rc);
    Py_RETURN_NONE;
}

// --- properties ----------------------------------------------------------------

template <uint64_t acq_state_t::*F>
PyObject* get_u64(PyObject* self, void*)
{
    // A nullptr from py::handle is returned as the getter's failure. The field is fixed at compile
    // time by the template argument, so one body serves all uint64_t fields in the table.
    acq_state_t* h = py::handle<acq_state_t>(self);
    return h ? PyLong_FromUnsignedLongLong(h->*F) : nullptr;
}

// The same getter for double fields. The member pointer type has to match the field exactly, so a
// float field needs the next template and would not compile here.
template <double acq_state_t::*F>
PyObject* get_f64(PyObject* self, void*)
{
    acq_state_t* h = py::handle<acq_state_t>(self);
    return h ? PyFloat_FromDouble(h->*F) : nullptr;
}

// Widening to double is exact, so Python shows the single-precision value itself: a field set to
// 0.1f reads as 0.10000000149011612. Tests should compare with a tolerance or with np.float32.
template <float acq_state_t::*F>
PyObject* get_f32(PyObject* self, void*)
{
    acq_state_t* h = py::handle<acq_state_t>(self);
    return h ? PyFloat_FromDouble(static_cast<double>(h->*F)) : nullptr;
}

// Computed on each read, because configure_search_raw can change both factors. With 3 window tiles
// and a coherent depth of 2 the result is 6, which is the length to give bin_to_signed when
// folding a doppler_bin from push().
PyObject* get_doppler_bins(PyObject* self, void*)
{
    acq_state_t* h = py::handle<acq_state_t>(self);
    return h ? PyLong_FromUnsignedLongLong(h->window_bins * h->coherent_bins) : nullptr;
}

// Derived from the total cell count, so it includes the interpolated rows that doppler_bins leaves
// out. For 254 code bins and 3048 cells it gives 12, where 3 tiles of depth 2 have 6 native bins
// and each is split in two.
PyObject* get_surface_rows(PyObject* self, void*)
{
    acq_state_t* h = py::handle<acq_state_t>(self);
    return h ? PyLong_FromUnsignedLongLong(h->cells / h->code_bins) : nullptr;
}

// PyBool_FromLong maps any non-zero value to True.
PyObject* get_underpowered(PyObject* self, void*)
{
    acq_state_t* h = py::handle<acq_state_t>(self);
    return h ? PyBool_FromLong(h->underpowered) : nullptr;
}

PyObject* get_threads(PyObject* self, void*)
{
    acq_state_t* h = py::handle<acq_state_t>(self);
    return h ? PyLong_FromLong(h->threads) : nullptr;
}

// Returns the stored integer and not a bool, so a value such as 2 reads back as it was assigned.
PyObject* get_keep_surface(PyObject* self, void*)
{
    acq_state_t* h = py::handle<acq_state_t>(self);
    return h ? PyLong_FromLong(h->keep_surface) : nullptr;
}

// A setter returns 0 or -1 and not an object. The new value is stored after all checks have
// passed, so a failed assignment leaves the old one in place.
int set_keep_surface(PyObject* self, PyObject* value, void*)
{
    py::live_handle<acq_state_t> live(self);
    if (!live) return -1;
    // Python calls the setter with a null value for "del obj.keep_surface". This has to be caught
    // before PyArg_Parse, which expects a real object.
    if (py::refuse_delete(value, "keep_surface")) return -1;
    int v;
    // PyArg_Parse converts one object, not an argument tuple. It accepts anything with __index__,
    // hence the second handle lookup after it.
    if (!PyArg_Parse(value, "i", &v)) return -1;
    acq_state_t* h = live.get();
    if (!h) return -1;
    h->keep_surface = v;
    return 0;
}

// Table row with a null setter, so assigning raises AttributeError. Arguments are split at commas
// outside parentheses and quotes, so a getter template with two arguments could not be passed to
// it as it stands.
#define ACQ_RO(name, getter, doc) {name, getter, nullptr, PyDoc_STR(doc), nullptr}

// The closing row of nulls ends the table. keep_surface is written out in full because it is the
// one entry with a setter. The table is static because the property descriptors point into it.
PyGetSetDef acq_getset[] = {
    ACQ_RO("max_peaks", get_u64<&acq_state_t::max_peaks>, "int: peak-list capacity, 1 to 64 (read-only)."),
    ACQ_RO("code_bins", get_u64<&acq_state_t::code_bins>, "int: samples per code period, N = sf * spc (read-only)."),
    ACQ_RO("doppler_bins", get_doppler_bins, "int: native Doppler bins, window tiles * coherent_bins (read-only)."),
    ACQ_RO("coherent_bins", get_u64<&acq_state_t::coherent_bins>,
           "int: code epochs integrated coherently per surface, D (read-only)."),
    ACQ_RO("sf", get_u64<&acq_state_t::sf>, "int: chips per code period (read-only)."),
    ACQ_RO("spc", get_u64<&acq_state_t::spc>, "int: samples per chip (read-only)."),
    ACQ_RO("n_noncoh", get_u64<&acq_state_t::n_noncoh>, "int: surfaces added non-coherently per decision (read-only)."),
    ACQ_RO("ring_cap", get_u64<&acq_state_t::ring_cap>, "int: samples the input ring holds (read-only)."),
    ACQ_RO("noise_lo", get_u64<&acq_state_t::noise_lo>, "int: first cell of the CFAR reference, 0 (read-only)."),
    ACQ_RO("noise_hi", get_u64<&acq_state_t::noise_hi>,
           "int: last cell of the CFAR reference, surface cells - 1 (read-only)."),
    ACQ_RO("threshold", get_f32<&acq_state_t::threshold>,
           "float: coherent gate on the test statistic, single precision; 0 when n_noncoh >= 2 (read-only)."),
    ACQ_RO("eta", get_f32<&acq_state_t::eta>,
           "float: per-cell Rayleigh threshold sqrt(-2 ln pfa_cell), single precision (read-only)."),
    ACQ_RO("eta_nc", get_f32<&acq_state_t::eta_nc>,
           "float: non-coherent gate, single precision; 0 when n_noncoh < 2 (read-only)."),
    ACQ_RO("symbol_rate", get_f64<&acq_state_t::symbol_rate>, "float: data-symbol rate, Hz; 0 when none (read-only)."),
    ACQ_RO("surface_at", get_u64<&acq_state_t::surface_at>,
           "int: samples_consumed of the kept surface, 0 when none (read-only)."),
    ACQ_RO("peak_conc", get_f32<&acq_state_t::peak_conc>,
           "float: share of the strongest pick's column energy within one native\n"
           "Doppler bin of it, last dwell (read-only)."),
    ACQ_RO("carrier_freq_hz", get_f64<&acq_state_t::carrier_freq_hz>,
           "float: RF carrier coupling code rate to Doppler, Hz; 0 = uncoupled (read-only)."),
    ACQ_RO("pfa_cell", get_f64<&acq_state_t::pfa_cell>,
           "float: per-cell false-alarm probability 1 - (1 - pfa)^(1 / searched cells) (read-only)."),
    ACQ_RO("pd_predicted", get_f64<&acq_state_t::pd_predicted>,
           "float: predicted detection probability of one dwell (read-only)."),
    ACQ_RO("straddle_loss", get_f64<&acq_state_t::straddle_loss>,
           "float: mean amplitude derating from grid straddle (read-only)."),
    ACQ_RO("fs", get_f64<&acq_state_t::fs>, "float: sample rate, chip_rate * spc, Hz (read-only)."),
    ACQ_RO("chip_rate", get_f64<&acq_state_t::chip_rate>, "float: chip rate, Hz (read-only)."),
    ACQ_RO("cn0_dbhz", get_f64<&acq_state_t::cn0_dbhz>, "float: design C/N0, dB-Hz (read-only)."),
    ACQ_RO("doppler_span_hz", get_f64<&acq_state_t::doppler_span_hz>,
           "float: native half-span chip_rate / (2 sf), Hz (read-only)."),
    ACQ_RO("doppler_res_hz", get_f64<&acq_state_t::doppler_res_hz>,
           "float: native Doppler bin width chip_rate / (sf * coherent_bins), Hz (read-only)."),
    ACQ_RO("pd", get_f64<&acq_state_t::pd>, "float: target detection probability (read-only)."),
    ACQ_RO("underpowered", get_underpowered, "bool: pd_predicted falls short of pd (read-only)."),
    ACQ_RO("epochs_per_symbol", get_f64<&acq_state_t::epochs_per_symbol>,
           "float: code epochs per data symbol, 0 without a symbol rate (read-only)."),
    ACQ_RO("surface_rows", get_surface_rows,
           "int: rows of the surface, window tiles * coherent_bins * interpolation (read-only)."),
    ACQ_RO("n_peaks", get_u64<&acq_state_t::n_peaks>, "int: picks of the last dwell, held twins included (read-only)."),
    ACQ_RO("n_held", get_u64<&acq_state_t::n_held>, "int: picks of the last dwell held as twins (read-only)."),
    ACQ_RO("threads", get_threads, "int: threads running a search, the caller included (read-only)."),
    {"keep_surface", get_keep_surface, set_keep_surface,
     PyDoc_STR("int: non-zero keeps every decided dwell's surface in gate units (read and\n"
               "write; any signed 32-bit integer, else OverflowError)."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef ACQ_RO

// The first line must start with the type's short name so that CPython can split off the
// signature. For the example code of 127 chips at 2 samples per chip and 127 kHz, N is 254, an
// epoch lasts 1 ms and the native half-span is 127000 / (2 * 127) = 500 Hz; an uncertainty above
// that makes the search tiled.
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
    "gate designed for the system false-alarm probability ``pfa``; with\n"
    "``n_noncoh`` looks (sized from ``cn0_dbhz`` and ``pd``) the surfaces add\n"
    "non-coherently first. Each peak above the gate is reported.\n\n"
    "Parameters\n----------\n"
    "code : array_like of uint8\n    PN chips, 0 or 1 (bit 0 used); converted with NumPy's safe casting.\n"
    "spc : int, optional\n    Samples per chip (unsigned 64-bit).\n"
    "chip_rate : float, optional\n    Chip rate, Hz.\n"
    "symbol_rate : float, optional\n    Data-symbol rate, Hz (diagnostic only; <= 0: none).\n"
    "cn0_dbhz : float, optional\n    C/N0 the search is sized for, dB-Hz (finite).\n"
    "doppler_uncertainty : float, optional\n    One-sided Doppler search half-range, Hz (0 = the native span).\n"
    "pfa : float, optional\n    Target system false-alarm probability per dwell, in (0, 1).\n"
    "pd : float, optional\n    Target detection probability, in (0, 1).\n"
    "noise_mode : {\"mean\", \"median\", \"min\", \"max\"}, optional\n    CFAR reference statistic.\n"
    "code_only_epochs : int, optional\n    Whole code-only epochs of the waveform (1 = none).\n"
    "doppler_rate : float, optional\n    Doppler rate bound, Hz/s, limiting the coherent depth (0 = none).\n\n"
    "Raises\n------\n"
    "ValueError\n    An unknown noise_mode word (nothing is created).\n"
    "MemoryError\n    \"acq_create_continuous returned NULL\": an empty code, spc 0, a\n"
    "    non-positive chip_rate, pfa or pd outside (0, 1), a non-finite cn0_dbhz,\n"
    "    a negative or infinite doppler_uncertainty, code_only_epochs 0, a negative\n"
    "    or non-finite doppler_rate, or a grid larger than the machine can hold.\n\n"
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

// push is METH_O and takes its argument by position alone, which the "/" in its signature tells
// the reader; the kw_method entries accept keywords. This table adds the lifecycle group but no
// state group, so unlike CarrierAcquisition the type offers no saved state through it. The vector
// must keep its storage unchanged once data() has been given to the type.
std::vector<PyMethodDef> acq_methods = py::method_table({
    {
        {"push", acq_push_py, METH_O,
         PyDoc_STR("push(x, /)\n--\n\nStream samples and decide every dwell they complete.\n\n"
                   "Parameters\n----------\nx : array_like of complex64\n"
                   "    Samples (safe casting, flattened); any length. Less than a hop\n"
                   "    waits in the input ring for the next call.\n\n"
                   "Returns\n-------\nlist of tuple\n"
                   "    One (doppler_bin, code_phase, peak_mag, noise_est, test_stat,\n"
                   "    cn0_dbhz, samples_consumed) per listed peak, in dwell order.\n"
                   "    doppler_bin is a native bin in FFT order (fold with\n"
                   "    bin_to_signed(bin, doppler_bins), times doppler_res_hz, for Hz).\n"
                   "    All of x is examined; the list may exceed 64 entries.\n\n"
                   "Raises\n------\nRuntimeError\n    \"destroyed\": the engine was freed.\n\n"
                   "Notes\n-----\nThe interpreter lock is released while the search runs.\n\n"
                   "Examples\n--------\n>>> hits = acq.push(x)\n")},
        {"reset", py::void_method<acq_state_t, acq_reset>, METH_NOARGS,
         PyDoc_STR("reset()\n--\n\nEmpty the input ring and every in-flight value (samples_consumed,\n"
                   "looks, held twins, read-backs). Grid, thresholds and settings stay.\n\n"
                   "Returns\n-------\nNone\n\nExamples\n--------\n>>> acq.reset()\n")},
        {"configure_search_raw", py::kw_method(acq_configure_py), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("configure_search_raw(doppler_bins, n_noncoh)\n--\n\n"
                   "Pin the grid to one tile of ``doppler_bins`` coherent epochs and\n"
                   "``n_noncoh`` looks; thresholds are derived again and the stream restarts.\n\n"
                   "Parameters\n----------\ndoppler_bins : int\n    Coherent depth D (a continuous engine allows 1).\n"
                   "n_noncoh : int\n    Looks per decision, 1 to 256.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n    \"configure_search_raw failed (rc=-1)\": refused; nothing changed.\n\n"
                   "Examples\n--------\n>>> acq.configure_search_raw(1, 4)\n>>> acq.n_noncoh\n4\n")},
        {"set_max_peaks", py::kw_method(acq_set_max_peaks_py), METH_VARARGS | METH_KEYWORDS,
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
    py::lifecycle_methods<acq_state_t, acq_destroy>(),
});

}  // namespace

// Has external linkage so that define_types() in acquire_module.cpp can call it, and must run
// before the module readies Acquisition_Type.
void define_acquisition_type()
{
    // acq_destroy is named here, in the Acq alias and in lifecycle_methods. All three must agree,
    // so that the engine is freed in the same way whether it is replaced, destroyed by a call or
    // released with the object.
    py::define_handle_type<acq_state_t, acq_destroy>(Acquisition_Type, "acquire.Acquisition", acq_doc, acq_init,
                                                     acq_methods.data(), acq_getset);
}
