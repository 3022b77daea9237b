// acquire.BurstAcquisition: the burst acquisition object (burst_acq) behind a
// handle type of the generated family.  Defined here and listed in the
// module's type table by acquire_module.cpp.
#include "zk_py.h"

#include <cmath>

#include "acq_binding.h"
#include "burst_acq.h"

namespace py = zk::py;
namespace ap = zk::acq_py;

// Static storage, so it starts zero-filled; it is usable as a type once
// define_burst_acquisition_type has run. It stays outside the anonymous namespace so that the
// module's type table can name it.
PyTypeObject BurstAcquisition_Type;

namespace {

using Burst = py::handle_traits<burst_acq_t, burst_acq_destroy>;

// The shared accessors in ap take this function as a template argument: it is how they get from
// the burst record in a handle to the engine inside it.
acq_state_t* engine(burst_acq_t* b) { return b->engine.get(); }

// The __init__ of the type: parse, look up the mode word, convert the preamble, build the record,
// then warn. Whatever Python input can be wrong is dealt with before reinit is called, so a bad
// word or array never touches the handle. Returns -1 with an exception set on those paths.
int burst_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The names pair by position with the format below: O for preamble, K for reps, five d for fs
    // to pd, s for noise_mode, d for doppler_rate. Nine names, nine letters, then the null that
    // ends the list; a new argument has to be added to the names, the format and the pointers
    // alike.
    static const char* k[] = {"preamble", "reps", "fs",         "cn0_dbhz",     "doppler_uncertainty",
                              "pfa",      "pd",   "noise_mode", "doppler_rate", nullptr};
    PyObject* pre_obj;
    unsigned long long reps = 1;
    // The parser leaves a variable alone when its argument is omitted, so these initial values are
    // the real defaults and have to agree with the signature text in burst_doc. NAN for cn0 means
    // no design point.
    double fs = 1.0, cn0 = NAN, U = 0.0, pfa = 1e-3, pd = 0.9, rate = 0.0;
    // Taking the default from the table that parse_enum searches keeps it a word the lookup
    // accepts, even if the spelling changes there.
    const char* mode_word = ACQ_NOISE_MODE_WORDS[ACQ_NOISE_MEAN];
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|Kdddddsd:BurstAcquisition", py::kwnames(k), &pre_obj, &reps,
                                     &fs, &cn0, &U, &pfa, &pd, &mode_word, &rate))
        return -1;
    const int mode = py::parse_enum(mode_word, ACQ_NOISE_MODE_WORDS, "noise_mode");
    if (mode < 0) return -1;
    // Declared outside the lambda because the pointer handed to burst_acq_create points into this
    // array's data; it has to live until reinit returns.
    py::in_array pre;
    if (!pre.convert(pre_obj, NPY_COMPLEX64)) return -1;
    const int rc = Burst::reinit(self, "burst_acq_create", [&] {
        // An empty preamble passes no pointer: the engine refuses it.
        const cf32* p = pre.count() ? pre.data<cf32>() : nullptr;
        // Calls the plain C++ constructor, whose refusal is a null without a Python error; the
        // builder therefore sets the ValueError itself before it returns that null.
        burst_acq_t* b = burst_acq_create(p, pre.count(), reps, fs, cn0, U, pfa, pd, mode, rate);
        if (!b)
            PyErr_SetString(PyExc_ValueError,
                            "BurstAcquisition: invalid parameter (need a non-empty preamble with finite, non-zero "
                            "energy, reps >= 1, fs > 0, cn0_dbhz finite or NaN, doppler_uncertainty >= 0, "
                            "doppler_rate >= 0, 0 < pfa < 1, 0 < pd < 1)");
        return b;
    });
    // Must come before the flag is read: after a failure there is no new record behind h to read
    // it from.
    if (rc != 0) return rc;
    // The warning comes last, once the object is built, and its result becomes the result of
    // __init__. It reads the flag copied at creation, which at this moment still equals the
    // engine's own.
    return ap::warn_underpowered(reinterpret_cast<Burst::object*>(self)->h->underpowered,
                                 "BurstAcquisition is under-powered: pd_burst < pd at this reps/cn0_dbhz. Raise reps "
                                 "or cn0_dbhz, or narrow doppler_uncertainty.");
}

// --- properties ----------------------------------------------------------------

template <uint64_t acq_info_t::*F>
constexpr auto get_u64 = ap::get_u64<burst_acq_t, engine, F>;
// The member pointer's type selects the getter: code_bins is a uint64_t and needs get_u64, fs is a
// double and needs get_f64. Pairing a field with the wrong one does not compile.
template <double acq_info_t::*F>
constexpr auto get_f64 = ap::get_f64<burst_acq_t, engine, F>;
template <float acq_info_t::*F>
constexpr auto get_f32 = ap::get_f32<burst_acq_t, engine, F>;

// Reports the number of Doppler rows a caller sees, which lives in a different field depending on
// how the search is laid out. A null engine returns null, which Python takes as a raised
// exception, so engine_of has to have set one.
PyObject* get_doppler_bins(PyObject* self, void*)
{
    const acq_state_t* e = ap::engine_of<burst_acq_t, engine>(self);
    if (!e) return nullptr;
    const acq_info_t i = acq_info(e);
    // Two or more window tiles mean a tiled search. With window_bins 3 and coherent_bins 1 the
    // answer is 3; with window_bins 1 and coherent_bins 16 there is nothing to tile and the answer
    // is 16.
    return PyLong_FromUnsignedLongLong(i.window_bins >= 2 ? i.window_bins : i.coherent_bins);
}

// The dB figure comes from a function on the engine rather than from a member of acq_info_t, so
// the member-pointer getters above cannot serve it.
PyObject* get_psl_db(PyObject* self, void*)
{
    const acq_state_t* e = ap::engine_of<burst_acq_t, engine>(self);
    return e ? PyFloat_FromDouble(acq_psl_db(e)) : nullptr;
}

// Joins the properties shared through ap with those of the burst type. CPython's descriptors keep
// pointing at these entries, so the vector must live as long as the type and must not be resized
// after registration. The closing null entry is not listed here and has to come from getset_table.
// The parentheses around get_underpowered keep the comma in its template arguments from splitting
// the macro's arguments.
std::vector<PyGetSetDef> burst_getset = ap::getset_table({
    ap::common_getset<burst_acq_t, engine>(),
    {
        ZK_ACQ_RO("code_bins", get_u64<&acq_info_t::code_bins>, "int: preamble length, samples per period (read-only)."),
        ZK_ACQ_RO("doppler_bins", get_doppler_bins,
                  "int: Doppler bins: the window-tile count when the search is tiled,\n"
                  "else the coherent depth (read-only)."),
        ZK_ACQ_RO("reps", get_u64<&acq_info_t::reps>, "int: preamble repetitions, the coherence ceiling (read-only)."),
        ZK_ACQ_RO("pd_burst", get_f64<&acq_info_t::pd_burst>,
                  "float: predicted detection probability of one burst, NaN without a design point; with the\n"
                  "mean reference it comes from the preamble's own delay-Doppler response (read-only)."),
        ZK_ACQ_RO("fs", get_f64<&acq_info_t::fs>, "float: sample rate, Hz (read-only)."),
        ZK_ACQ_RO("doppler_rate", get_f64<&acq_info_t::doppler_rate>,
                  "float: Doppler rate bound on the coherent depth, Hz/s; 0 = none (read-only)."),
        ZK_ACQ_RO("doppler_span_hz", get_f64<&acq_info_t::doppler_span_hz>,
                  "float: native half-span fs / (2 * code_bins), Hz (read-only)."),
        ZK_ACQ_RO("underpowered", (ap::get_underpowered<burst_acq_t, engine>),
                  "bool: the engine's flag, pd_burst < pd (read-only). Derived again when\n"
                  "configure_search_raw pins the grid, whereas the construction warning\n"
                  "used the flag copied at creation, which is never refreshed."),
        ZK_ACQ_RO("psl_db", get_psl_db,
                  "float: peak sidelobe level of the preamble's periodic autocorrelation\n"
                  "outside the mainlobe, dB relative to the peak; -inf when there is no\n"
                  "sidelobe (a Zadoff-Chu preamble) (read-only)."),
    },
});

// CPython cuts the text up to the "--" line off as the signature, so that layout must stay and the
// defaults must match burst_init. In the example the period is 127 samples and the roll moves its
// start to offset 40, hence code phase 40. There fs is 1, so the native half-span is 1 / 254,
// about 0.0039 Hz, and the default uncertainty of 0 keeps the search on one tile.
const char burst_doc[] =
    "BurstAcquisition(preamble, reps=1, fs=1.0, cn0_dbhz=math.nan, doppler_uncertainty=0.0,\n"
    "                 pfa=1e-3, pd=0.9, noise_mode=\"mean\", doppler_rate=0.0)\n"
    "--\n\n"
    "Search for a repeated complex preamble (a PN code, a Zadoff-Chu sequence,\n"
    "a chirp, ...) over every sample offset and a grid of Doppler bins.\n\n"
    "The preamble is scaled to unit mean power. Without a design point\n"
    "(``cn0_dbhz`` NaN) the search integrates all ``reps`` periods coherently;\n"
    "with one it takes the smallest depth meeting ``pd``. A Doppler uncertainty\n"
    "wider than the native half-span fs / (2 len) tiles the search, and a tiled\n"
    "search integrates one period at a time: one hertz beyond the half-span\n"
    "drops the depth from up to ``reps`` periods to one (a 31-sample\n"
    "m-sequence x16 at 55 dB-Hz: ``pd_burst`` 0.928 on one tile, 0.343 over\n"
    "three; measured 0.94 and 0.40). Without ``cn0_dbhz`` there is no\n"
    "prediction and so no warning of that loss. Every finished surface is\n"
    "gated by a CFAR test designed for ``pfa``; a tiled dwell clears a strong\n"
    "burst's energy from its reference (every tile holds it), so strong bursts\n"
    "are found whatever their start's fraction of a sample and their Doppler,\n"
    "and their C/N0 estimate follows the truth (to about 75 dB-Hz at 1 MHz)\n"
    "without reading above it. The reference spans the whole surface, so\n"
    "interference raises the false-alarm rate (see ``Acquisition``), and with\n"
    "``set_max_peaks`` above 1 a strong burst's own Doppler sidelobes may be\n"
    "listed as further peaks.\n\n"
    "Parameters\n----------\n"
    "preamble : array_like of complex64\n    One period of the preamble (safe casting, flattened).\n"
    "reps : int, optional\n    Preamble repetitions per burst (unsigned 64-bit), the coherence ceiling.\n"
    "fs : float, optional\n    Sample rate, Hz.\n"
    "cn0_dbhz : float, optional\n    Design C/N0, dB-Hz; NaN for no design point.\n"
    "doppler_uncertainty : float, optional\n    One-sided Doppler search half-range, Hz (0 = the native span).\n"
    "pfa : float, optional\n    Target false-alarm probability per dwell, in (0, 1); one whose\n"
    "    per-cell probability underflows (a denormal pfa) is refused, never\n"
    "    clamped.\n"
    "pd : float, optional\n    Target detection probability, in (0, 1).\n"
    "noise_mode : {\"mean\", \"median\", \"min\", \"max\"}, optional\n    CFAR reference statistic; the gate is designed for it (\"min\" and\n"
    "    \"max\" hold pfa but detect little or nothing: ``pd_burst`` says so).\n"
    "    Tiled, a dwell whose clearing fires lowers the maximum too, so \"max\"\n"
    "    then records from pure noise, at most pfa / 10 of the dwells.\n"
    "doppler_rate : float, optional\n    Doppler rate bound, Hz/s, limiting the coherent depth (0 = none).\n\n"
    "Raises\n------\n"
    "ValueError\n    An unknown noise_mode word (nothing is created), or \"BurstAcquisition:\n"
    "    invalid parameter (...)\" when the engine refuses the parameters.\n\n"
    "Warns\n-----\n"
    "UserWarning\n    The sized search cannot meet pd for one burst (the flag as computed\n"
    "    at creation; ``underpowered`` reads the engine's live flag).\n\n"
    "Examples\n--------\n"
    ">>> import numpy as np\n"
    ">>> k = np.arange(127)\n"
    ">>> zc = np.exp(-1j * np.pi * 5 * k * (k + 1) / 127).astype(np.complex64)\n"
    ">>> ba = BurstAcquisition(zc, reps=4)\n"
    ">>> x = np.roll(np.tile(zc, 4), 40)\n"
    ">>> [r[1] for r in ba.push(x)]\n"
    "[40]\n";

// Joins the burst methods with the shared state and lifecycle groups. The flags must fit the
// function's shape: METH_O hands push the bare object, so x cannot be given by keyword, while the
// kw_method entries take a keyword dictionary as a third argument and need METH_VARARGS with
// METH_KEYWORDS. state_methods gets its functions in the order size, read, write. As with the
// properties, the entries must stay in place while the type exists.
std::vector<PyMethodDef> burst_methods = py::method_table({
    {
        {"push", ap::push<burst_acq_t, engine>, METH_O,
         PyDoc_STR("push(x, /)\n--\n\nStream samples and decide every dwell they complete.\n\n"
                   "Parameters\n----------\nx : array_like of complex64\n"
                   "    Samples (safe casting, flattened); any length. Less than a hop\n"
                   "    waits in the input ring for the next call.\n\n"
                   "Returns\n-------\nlist of tuple\n"
                   "    One (doppler_bin, code_phase, peak_mag, noise_est, test_stat,\n"
                   "    cn0_dbhz, samples_consumed) per listed peak, in dwell order;\n"
                   "    code_phase is the preamble's offset in samples. All of x is\n"
                   "    examined; the list may exceed 64 entries.\n\n"
                   "Raises\n------\nRuntimeError\n    \"destroyed\": the engine was freed.\n\n"
                   "Notes\n-----\nThe interpreter lock is released while the search runs.\n\n"
                   "Examples\n--------\n>>> hits = ba.push(x)\n")},
        {"reset", py::void_method<burst_acq_t, burst_acq_reset>, METH_NOARGS,
         PyDoc_STR("reset()\n--\n\nEmpty the input ring and every in-flight value. Grid, thresholds\n"
                   "and settings stay.\n\nReturns\n-------\nNone\n\nExamples\n--------\n>>> ba.reset()\n")},
        {"configure_search_raw",
         py::kw_method(ap::configure_search_raw<burst_acq_t, burst_acq_configure_search_raw>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("configure_search_raw(doppler_bins, n_noncoh)\n--\n\n"
                   "Pin the grid to one tile of ``doppler_bins`` coherent periods and\n"
                   "``n_noncoh`` looks; thresholds and ``underpowered`` are derived again and\n"
                   "the stream restarts.\n\n"
                   "Parameters\n----------\ndoppler_bins : int\n    Coherent depth, 1 to reps.\n"
                   "n_noncoh : int\n    Looks per decision, 1 to 256.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n    \"configure_search_raw failed (rc=-1)\": refused; nothing changed.\n\n"
                   "Examples\n--------\n>>> ba.configure_search_raw(2, 1)\n")},
        {"set_max_peaks", py::kw_method(ap::set_max_peaks<burst_acq_t, burst_acq_set_max_peaks>),
         METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("set_max_peaks(n)\n--\n\nPeaks listed per dwell, 1 to 64; forgets held twins.\n\n"
                   "Parameters\n----------\nn : int\n\nReturns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n    \"set_max_peaks failed (rc=-1)\": n outside 1 to 64.\n\n"
                   "Examples\n--------\n>>> ba.set_max_peaks(8)\n")},
    },
    py::state_methods<burst_acq_t, burst_acq_state_bytes, burst_acq_get_state, burst_acq_set_state>(),
    py::lifecycle_methods<burst_acq_t, burst_acq_destroy>(),
});

}  // namespace

// Fills in BurstAcquisition_Type and has to run before the type is used. The two data pointers
// carry no length, so the tables must end in a null entry, and they are valid only after the
// vectors above have been constructed, which loading the module does before its init function is
// called.
void define_burst_acquisition_type()
{
    py::define_handle_type<burst_acq_t, burst_acq_destroy>(BurstAcquisition_Type, "acquire.BurstAcquisition",
                                                           burst_doc, burst_init, burst_methods.data(),
                                                           burst_getset.data());
}
