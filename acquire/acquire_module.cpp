// Python module `acquire`: the acquisition engines behind handle types and
// the module function bin_to_signed.
//
// Each type lives in its own section below (its engine, __init__, methods,
// properties, docstrings) and is defined in define_types() and listed in
// kTypes, in the order the module readies and adds them.
#include "zk_py.h"

#include "carrier_acq_core.h"
#include "clib_common.h"
#include "window.h"

// acquire.Acquisition (acquisition_type.cpp).
extern PyTypeObject Acquisition_Type;
void define_acquisition_type();
// acquire.BurstAcquisition (burst_acquisition_type.cpp).
extern PyTypeObject BurstAcquisition_Type;
void define_burst_acquisition_type();
// acquire.BurstCapture, acquire.PersistentBurstCapture (burst_capture_type.cpp).
extern PyTypeObject BurstCapture_Type;
extern PyTypeObject PersistentBurstCapture_Type;
// One call covers both burst capture types, so define_types() makes four calls for the five types
// that the module table lists.
void define_burst_capture_types();

namespace {

namespace py = zk::py;

// ===========================================================================
// bin_to_signed
// ===========================================================================

PyObject* bin_to_signed(PyObject*, PyObject* args, PyObject* kwds)
{
    // Keyword names in the order of the format string below, closed by nullptr as the parser
    // requires. Both letters stand before any "|", so both arguments are required.
    static const char* k[] = {"bin", "n_bins", nullptr};
    // "K" writes an unsigned long long, so the variables have exactly that type. The conversion
    // does not check for overflow: a negative Python integer wraps modulo 2^64, so -1 arrives as
    // 18446744073709551615.
    unsigned long long bin, n_bins;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "KK:bin_to_signed", py::kwnames(k), &bin, &n_bins))
        return nullptr;
    // The fold compares bin with (n_bins - 1) / 2. With bin 4 and n_bins 7 the limit is 3, so 4
    // becomes 4 - 7 = -3; with n_bins 9 the limit is 4 and the same bin stays 4.
    return PyLong_FromLong(zk_fftfreq_index(bin, n_bins));
}

// CPython takes the signature from the text before the "--" line and shows the rest as the
// docstring. The first line must therefore begin with the function's own name and an opening
// parenthesis, and the "--" line with its blank line must stay.
const char bin_to_signed_doc[] =
    "bin_to_signed(bin, n_bins)\n"
    "--\n\n"
    "Fold an FFT bin index to a signed frequency index, as\n"
    "``numpy.fft.fftfreq(n_bins) * n_bins`` does.\n\n"
    "Bins up to (n_bins - 1) // 2 are returned as they are; higher bins become\n"
    "bin - n_bins, so the Nyquist bin of an even length is -n_bins // 2.\n\n"
    "Parameters\n----------\n"
    "bin : int\n    Bin index, taken as unsigned 64-bit (no range check: a bin at or\n"
    "    above n_bins is folded the same way).\n"
    "n_bins : int\n    Transform length, taken as unsigned 64-bit; 0 returns bin.\n\n"
    "Returns\n-------\nint\n    The signed index, as a signed 32-bit value.\n\n"
    "Raises\n------\nTypeError\n    An argument is missing or is not an integer.\n\n"
    "Examples\n--------\n"
    ">>> [bin_to_signed(bin=b, n_bins=8) for b in range(8)]\n"
    "[0, 1, 2, 3, -4, -3, -2, -1]\n"
    ">>> bin_to_signed(4, 7)\n-3\n";

// ===========================================================================
// CarrierAcquisition
// ===========================================================================

PyTypeObject CarrierAcquisition_Type;
using Carrier = py::handle_traits<carrier_acq_t, carrier_acq_destroy>;

// Turns the Python arguments into C values and leaves the creation of the engine to the last
// statement. Each check before that returns -1 without touching self, so a bad window word or
// template does not disturb an engine the object already holds from an earlier __init__.
int carrier_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The twelve names pair one by one with the format "dd|dKsfOdddpK". The two rates come before
    // "|" and are required; the other ten are optional. A new parameter has to be added at the
    // same position in the names, the format and the address list, and in the signature line of
    // carrier_doc.
    static const char* k[] = {"sample_rate_hz", "symbol_rate_hz", "resolution_hz", "zero_pad", "window",
                              "beta",           "psd_template",   "pfa",           "pd",       "design_snr",
                              "sequential",     "max_n_blocks",   nullptr};
    // The parser leaves the variable of an omitted optional argument untouched, so these initial
    // values are the defaults. fs and rs need none because parsing fails without them. The
    // defaults are written out a second time in carrier_doc, and the two must agree.
    double fs, rs, res = 0.0, pfa = 1e-3, pd = 0.9, snr = 2.0;
    unsigned long long zero_pad = 4, max_n_blocks = 100000;
    // The default is taken from the word table by its enumerator, so it goes through the same
    // parse_enum lookup as a word given by the caller.
    const char* window_word = WINDOW_WORDS[WINDOW_HANN];
    float beta = 0.0f;
    // A borrowed reference, as "O" delivers it: it is valid during this call and is not released
    // here. Starting from None makes an omitted template and an explicit None the same case.
    PyObject* tmpl_obj = Py_None;
    // "p" stores the truth value of any Python object as 0 or 1 into an int, so this cannot be a
    // bool.
    int sequential = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dd|dKsfOdddpK:CarrierAcquisition", py::kwnames(k), &fs, &rs,
                                     &res, &zero_pad, &window_word, &beta, &tmpl_obj, &pfa, &pd, &snr,
                                     &sequential, &max_n_blocks))
        return -1;
    // The position of the word in WINDOW_WORDS is passed on as the window code, so the table must
    // keep the order of the WINDOW_ enumerators. A negative result means the word was not found.
    // The test comes before the cast to uint32_t below, which would turn -1 into 4294967295.
    const int window = py::parse_enum(window_word, WINDOW_WORDS, "window");
    if (window < 0) return -1;
    // Declared at function level and not inside the condition, because t points into its data and
    // is still read when the lambda runs inside reinit.
    py::in_array tmpl;
    // The conversion is skipped for None, which leaves tmpl without an array. The tests of
    // tmpl.array() in the next two statements depend on that.
    if (tmpl_obj != Py_None && !tmpl.convert(tmpl_obj, NPY_FLOAT32)) return -1;
    // None and an empty array both mean the default template.
    const float* t = tmpl.array() ? tmpl.data<float>() : nullptr;
    // None and an empty array both arrive here as length 0. Any other length is handed on
    // unchecked, since the spectrum length it must match is worked out from the rates and zero_pad
    // by the engine.
    const uint64_t t_len = tmpl.array() ? tmpl.count() : 0;
    // reinit calls the lambda to build the engine and gives the status that __init__ returns. The
    // name passed with it is the one that appears in the error text "carrier_acq_create returned
    // NULL".
    return Carrier::reinit(self, "carrier_acq_create", [&] {
        return carrier_acq_create(fs, rs, res, zero_pad, static_cast<uint32_t>(window), beta, t, t_len, pfa, pd,
                                  snr, sequential != 0, max_n_blocks);
    });
}

// Feeds one array to the engine. Nothing is returned about a detection: the caller reads ready and
// residual_hz after the call.
PyObject* carrier_steps(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Tested before the arguments are parsed, so a destroyed engine is reported as such even when
    // x is also wrong.
    py::live_handle<carrier_acq_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"x", nullptr};
    PyObject* xo;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:steps", py::kwnames(k), &xo)) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    // The handle is fetched again because converting x may run Python code, for instance an
    // __array__ method, and that code could destroy this very engine. Using a pointer taken before
    // the conversion would then touch freed memory.
    carrier_acq_t* h = live.get();
    if (!h) return nullptr;
    // The interpreter lock is kept: a carrier search is cheap per block.
    carrier_acq_steps(h, x.data<cf32>(), x.count());
    Py_RETURN_NONE;
}

// The getters here share one pattern: py::handle yields the engine or nullptr, and a nullptr is
// passed on as the getter's own failure. They read the engine at the moment of access, so a value
// follows the latest steps() or reset().
PyObject* carrier_get_ready(PyObject* self, void*)
{
    carrier_acq_t* h = py::handle<carrier_acq_t>(self);
    return h ? PyBool_FromLong(h->ready) : nullptr;
}

// Reads the field whatever the state of ready, so before a detection the number has no meaning as
// a carrier estimate.
PyObject* carrier_get_residual_hz(PyObject* self, void*)
{
    carrier_acq_t* h = py::handle<carrier_acq_t>(self);
    return h ? PyFloat_FromDouble(h->residual_hz) : nullptr;
}

// One getter body for the engine's 64-bit counters. The field is a template argument, so each
// table entry below names its own instantiation and the closure pointer stays unused.
template <uint64_t carrier_acq_t::*Field>
PyObject* carrier_get_u64(PyObject* self, void*)
{
    carrier_acq_t* h = py::handle<carrier_acq_t>(self);
    return h ? PyLong_FromUnsignedLongLong(h->*Field) : nullptr;
}

// The name at the start must equal the last part of "acquire.CarrierAcquisition", or CPython will
// not split the signature from the text. As a worked case, 8000 Hz and 1000 Hz give a resolution
// of 1000 / 10 = 100 Hz and blocks of 8000 / 100 = 80 samples; padded by 4 that is 320, and the
// next power of two is 512.
const char carrier_doc[] =
    "CarrierAcquisition(sample_rate_hz, symbol_rate_hz, resolution_hz=0.0, zero_pad=4,\n"
    "                   window=\"hann\", beta=0.0, psd_template=None, pfa=1e-3, pd=0.9,\n"
    "                   design_snr=2.0, sequential=True, max_n_blocks=100000)\n"
    "--\n\n"
    "Coarse residual-carrier search over a running power spectrum.\n\n"
    "Samples are folded block by block (n_fft = round(sample_rate_hz /\n"
    "resolution) samples per block) into a windowed, zero-padded mean power\n"
    "spectrum of ``nfft`` bins, zero frequency in the middle. The spectrum is\n"
    "correlated over all circular shifts with the expected spectral shape of\n"
    "the modulation; a shift whose peak-to-median ratio passes the threshold\n"
    "1 + sqrt(S2 / n_blocks) * 7.9 * eta(pfa) / S1 (S1, S2: sum and energy of\n"
    "the template) is refined by a parabola through its neighbours and\n"
    "becomes ``residual_hz``; ``ready`` then turns True and further input is\n"
    "ignored until ``reset()``.\n\n"
    "Parameters\n----------\n"
    "sample_rate_hz : float\n    Input sample rate in Hz (positive, finite).\n"
    "symbol_rate_hz : float\n    Symbol rate in Hz (positive, finite); shapes the default template.\n"
    "resolution_hz : float, optional\n    Frequency resolution in Hz; <= 0 selects symbol_rate_hz / 10.\n"
    "zero_pad : int, optional\n    Zero-padding factor (unsigned 64-bit, at least 1):\n"
    "    nfft = next power of two >= n_fft * zero_pad.\n"
    "window : {\"hann\", \"kaiser\", \"blackman-harris\"}, optional\n"
    "    Symmetric analysis window applied to each block.\n"
    "beta : float, optional\n    Kaiser shape parameter (float32), used by ``window=\"kaiser\"``.\n"
    "psd_template : array_like of float32 or None, optional\n"
    "    Expected power-spectrum shape, ``nfft`` values with zero frequency at\n"
    "    index nfft // 2 (converted with NumPy's safe casting, so cast a float64\n"
    "    array with ``astype(np.float32)``). None or an empty array selects\n"
    "    sinc^2 of rectangular symbol pulses.\n"
    "pfa : float, optional\n    False-alarm probability per test, in (0, 1).\n"
    "pd : float, optional\n    Target detection probability, in (0, 1).\n"
    "design_snr : float, optional\n    Assumed per-sample amplitude SNR (linear, >= 0) that sizes\n"
    "    ``dwell_target``.\n"
    "sequential : bool, optional\n    True: test after every block, giving up after ``max_n_blocks``.\n"
    "    False: test once, after ``dwell_target`` blocks.\n"
    "max_n_blocks : int, optional\n    Block limit of the sequential mode (0 counts as 1).\n\n"
    "Attributes\n----------\n"
    "ready : bool\n    A detection has fired.\n"
    "residual_hz : float\n    Refined residual carrier in Hz, valid once ``ready``.\n"
    "n_blocks : int\n    Blocks folded since creation or reset.\n"
    "dwell_target : int\n    Blocks before the single test of the non-sequential mode.\n"
    "max_n_blocks : int\n    Block limit of the sequential mode.\n"
    "nfft : int\n    Spectrum length (the length of a ``psd_template``).\n\n"
    "Raises\n------\n"
    "ValueError\n    An unknown window word (nothing is created).\n"
    "MemoryError\n    \"carrier_acq_create returned NULL\": a rate that is not positive and\n"
    "    finite, pfa or pd outside (0, 1), a negative or NaN design_snr,\n"
    "    zero_pad 0, a block length or transform length out of range, a window\n"
    "    whose samples sum to zero (Hann of two samples), a template whose length\n"
    "    is neither 0 nor nfft, or memory that cannot be had.\n\n"
    "See Also\n--------\nbin_to_signed\n\n"
    "Examples\n--------\n"
    ">>> import numpy as np\n"
    ">>> ca = CarrierAcquisition(8000.0, 1000.0)\n"
    ">>> ca.nfft, ca.dwell_target\n(512, 1)\n"
    ">>> n = np.arange(32000)\n"
    ">>> bits = np.random.default_rng(1).integers(0, 2, 4000) * 2 - 1\n"
    ">>> x = (np.repeat(bits, 8) * np.exp(2j * np.pi * 123.0 * n / 8000)).astype(np.complex64)\n"
    ">>> ca.steps(x)\n"
    ">>> ca.ready, round(ca.residual_hz)\n(True, 123)\n";

// Joins the engine's own methods with the lifecycle and state groups. The type's method
// descriptors keep pointers into this storage, so the vector has static lifetime and must not be
// resized after define_types() has passed on its data(). It is filled when the library is loaded,
// before PyInit_acquire runs. The rows here include no closing null entry, so that is left to
// method_table.
std::vector<PyMethodDef> carrier_methods = py::method_table({
    {
        {"steps", py::kw_method(carrier_steps), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("steps(x)\n--\n\nFold samples into the spectrum and test.\n\n"
                   "Parameters\n----------\nx : array_like of complex64\n"
                   "    Samples, converted with NumPy's safe casting and flattened; any\n"
                   "    length. An incomplete block is kept for the next call.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nRuntimeError\n    \"destroyed\": the engine was freed (checked before x).\n"
                   "TypeError\n    x does not convert to complex64 under NumPy's safe casting.\n\n"
                   "Notes\n-----\nNothing is folded once ``ready`` is True or ``n_blocks`` has reached\n"
                   "the limit (``max_n_blocks`` in sequential mode, ``dwell_target``\n"
                   "otherwise); input left over at that point is discarded.\n\n"
                   "Examples\n--------\n>>> ca = CarrierAcquisition(8000.0, 1000.0)\n"
                   ">>> ca.steps(np.zeros(100, np.complex64))\n>>> ca.n_blocks\n1\n")},
        {"reset", py::void_method<carrier_acq_t, carrier_acq_reset>, METH_NOARGS,
         PyDoc_STR("reset()\n--\n\nStart afresh: empty the spectrum, the detector and the held partial\n"
                   "block; ``ready`` False, ``residual_hz`` 0, ``n_blocks`` 0.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nRuntimeError\n    \"destroyed\": the engine was freed.\n\n"
                   "Examples\n--------\n>>> ca = CarrierAcquisition(8000.0, 1000.0)\n"
                   ">>> ca.steps(np.zeros(100, np.complex64))\n>>> ca.reset()\n>>> ca.n_blocks\n0\n")},
    },
    py::lifecycle_methods<carrier_acq_t, carrier_acq_destroy>(),
    py::state_methods<carrier_acq_t, carrier_acq_state_bytes, carrier_acq_get_state, carrier_acq_set_state>(),
});

// A null setter makes the attribute read-only: assigning to it raises AttributeError. The row of
// nulls ends the table, and the array is static because the descriptors refer to it for the life
// of the type.
PyGetSetDef carrier_getset[] = {
    {"ready", carrier_get_ready, nullptr, PyDoc_STR("bool: a detection has fired (read-only)."), nullptr},
    {"residual_hz", carrier_get_residual_hz, nullptr,
     PyDoc_STR("float: the refined residual carrier in Hz, valid once ``ready`` (read-only)."), nullptr},
    {"n_blocks", carrier_get_u64<&carrier_acq_t::n_blocks>, nullptr,
     PyDoc_STR("int: blocks folded since creation or reset (read-only)."), nullptr},
    {"dwell_target", carrier_get_u64<&carrier_acq_t::dwell_target>, nullptr,
     PyDoc_STR("int: blocks before the single test of the non-sequential mode: the\n"
               "fewest non-coherent looks reaching pd at design_snr, or 100000 when\n"
               "none up to 100000 does (read-only)."),
     nullptr},
    {"max_n_blocks", carrier_get_u64<&carrier_acq_t::max_n_blocks>, nullptr,
     PyDoc_STR("int: block limit of the sequential mode (read-only)."), nullptr},
    {"nfft", carrier_get_u64<&carrier_acq_t::nfft>, nullptr,
     PyDoc_STR("int: spectrum length, the length a ``psd_template`` must have (read-only)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ===========================================================================
// Module
// ===========================================================================

PyMethodDef module_methods[] = {
    {"bin_to_signed", py::kw_method(bin_to_signed), METH_VARARGS | METH_KEYWORDS, bin_to_signed_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Handed to make_module by address and kept by the module object, hence static storage.
PyModuleDef module_def = py::module_def(
    "acquire",
    PyDoc_STR("Signal acquisition engines: CarrierAcquisition finds a residual carrier\n"
              "frequency in a running power spectrum, Acquisition searches code phase x\n"
              "Doppler for a continuous PN code, BurstAcquisition for a repeated\n"
              "preamble, and bin_to_signed folds FFT bin indices to signed frequency\n"
              "indices as numpy.fft.fftfreq does."),
    module_methods);

// Fills in the type objects. It has to finish before the module table is used, because the extern
// type objects are plain zeroed storage until their define function has run.
void define_types()
{
    // Passes pointers to the method and property tables, not copies, which ties the type to those
    // two static objects. The destroy function given here is the same as in the Carrier alias, and
    // the two must stay the same so that an engine is released by one function on every path.
    py::define_handle_type<carrier_acq_t, carrier_acq_destroy>(CarrierAcquisition_Type, "acquire.CarrierAcquisition",
                                                               carrier_doc, carrier_init, carrier_methods.data(),
                                                               carrier_getset);
    define_acquisition_type();
    define_burst_acquisition_type();
    define_burst_capture_types();
}

}  // namespace

PyMODINIT_FUNC PyInit_acquire(void)
{
    // Comes first because make_module readies the listed types, and readying needs their names,
    // slots and tables in place.
    define_types();
    // Readied and added in this order.
    return py::make_module(&module_def, {
                                            {"CarrierAcquisition", &CarrierAcquisition_Type},
                                            {"Acquisition", &Acquisition_Type},
                                            {"BurstAcquisition", &BurstAcquisition_Type},
                                            {"BurstCapture", &BurstCapture_Type},
                                            {"PersistentBurstCapture", &PersistentBurstCapture_Type},
                                        });
}
