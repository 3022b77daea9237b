// Python module `tessel`: the waveform library's code generators (PN,
// Gold) and its stateless signal routines.  The synth engine and the frame
// types join the tables in PyInit_tessel at the places marked there.
#include "zk_py.h"

#include <cstdlib>

#include "gold.h"
#include "pn.h"
#include "shaping.h"

namespace {

namespace py = zk::py;

// A new 1-D array of `n` items.  A negative n gets NumPy's own ValueError;
// so does an n that does not fit (see sized_count).
PyObject* new_array(int64_t n, int typenum) { return py::new_vector(static_cast<uint64_t>(n), typenum); }

template <class T>
T* array_data(PyObject* a)
{
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)));
}

// a * b in signed 64-bit; a product that does not fit becomes NPY_MAX_INTP,
// which NumPy's array creation refuses as too big.
int64_t sized_count(int64_t a, int64_t b)
{
    int64_t r;
    return __builtin_mul_overflow(a, b, &r) ? NPY_MAX_INTP : r;
}

// ===========================================================================
// Module functions
// ===========================================================================

// f(in, n, out) over a uint8 array, giving a complex64 array of the same length.
template <void (*Map)(const uint8_t*, uint64_t, cf32*)>
PyObject* map_bits(PyObject* args, PyObject* kwds, const char* fmt, const char* kw)
{
    const char* k[] = {kw, nullptr};
    PyObject* o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, fmt, py::kwnames(k), &o)) return nullptr;
    py::in_array a;
    if (!a.convert(o, NPY_UINT8)) return nullptr;
    PyObject* r = new_array(static_cast<int64_t>(a.count()), NPY_COMPLEX64);
    if (!r) return nullptr;
    Map(a.data<uint8_t>(), a.count(), array_data<cf32>(r));
    return r;
}

PyObject* f_bpsk_map(PyObject*, PyObject* args, PyObject* kwds)
{
    return map_bits<tessel_bpsk_map>(args, kwds, "O:bpsk_map", "bits");
}

PyObject* f_qpsk_map(PyObject*, PyObject* args, PyObject* kwds)
{
    return map_bits<tessel_qpsk_map>(args, kwds, "O:qpsk_map", "syms");
}

PyObject* f_awgn_amplitude(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"snr_db", "signal_power", nullptr};
    float snr_db, power;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ff:tessel_awgn_amplitude", py::kwnames(k), &snr_db, &power))
        return nullptr;
    return PyFloat_FromDouble(static_cast<double>(tessel_awgn_amplitude(snr_db, power)));
}

PyObject* f_ebno_to_snr_db(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"ebno_db", "bits_per_symbol", "samples_per_symbol", nullptr};
    float ebno;
    int bps;
    float sps;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "fif:tessel_ebno_to_snr_db", py::kwnames(k), &ebno, &bps, &sps))
        return nullptr;
    return PyFloat_FromDouble(static_cast<double>(tessel_ebno_to_snr_db(ebno, bps, sps)));
}

PyObject* f_mls_poly(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"n", nullptr};
    uint32_t n = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&:mls_poly", py::kwnames(k), py::conv_u32_mask, &n))
        return nullptr;
    return PyLong_FromUnsignedLongLong(tessel_mls_poly(n));
}

PyObject* f_crc16(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"bits", nullptr};
    PyObject* o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:crc16", py::kwnames(k), &o)) return nullptr;
    py::in_array a;
    if (!a.convert(o, NPY_UINT8)) return nullptr;
    return PyLong_FromLong(tessel_crc16_bits(a.data<uint8_t>(), a.count()));
}

template <void (*Pulse)(const double*, uint64_t, double*, double)>
PyObject* pulse(PyObject* args, PyObject* kwds, const char* fmt)
{
    static const char* k[] = {"t", "beta", nullptr};
    PyObject* o;
    double beta;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, fmt, py::kwnames(k), &o, &beta)) return nullptr;
    py::in_array t;
    if (!t.convert(o, NPY_FLOAT64)) return nullptr;
    PyObject* r = new_array(static_cast<int64_t>(t.count()), NPY_FLOAT64);
    if (!r) return nullptr;
    Pulse(t.data<double>(), t.count(), array_data<double>(r), beta);
    return r;
}

PyObject* f_rrc_h(PyObject*, PyObject* args, PyObject* kwds) { return pulse<tessel_rrc_h>(args, kwds, "Od:rrc_h"); }

PyObject* f_rc_h(PyObject*, PyObject* args, PyObject* kwds) { return pulse<tessel_rc_h>(args, kwds, "Od:rc_h"); }

PyObject* f_rrc_taps(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"beta", "sps", "span", nullptr};
    double beta;
    int sps, span;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dii:rrc_taps", py::kwnames(k), &beta, &sps, &span)) return nullptr;
    const int64_t count = tessel_rrc_count(sps, span);
    PyObject* r = new_array(count, NPY_FLOAT32);
    if (!r) return nullptr;
    tessel_rrc_taps(beta, sps, span, array_data<float>(r));
    return r;
}

PyObject* f_dsss_spread(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"syms", "code", "sf", nullptr};
    PyObject *so, *co;
    int sf;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOi:dsss_spread", py::kwnames(k), &so, &co, &sf)) return nullptr;
    py::in_array syms, code;
    if (!syms.convert(so, NPY_COMPLEX64) || !code.convert(co, NPY_UINT8)) return nullptr;
    const int64_t count = sized_count(static_cast<int64_t>(syms.count()), sf);
    PyObject* r = new_array(count, NPY_COMPLEX64);
    if (!r) return nullptr;
    tessel_dsss_spread(syms.data<cf32>(), syms.count(), code.data<uint8_t>(), code.count(), sf,
                       array_data<cf32>(r));
    return r;
}

PyMethodDef module_functions[] = {
    {"bpsk_map", py::kw_method(f_bpsk_map), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("bpsk_map(bits)\n--\n\nMap bits to BPSK symbols.\n\n"
               "Parameters\n----------\nbits : array_like of uint8\n"
               "    One bit per element; only bit 0 is read. Converted with NumPy's\n"
               "    safe casting and flattened.\n\n"
               "Returns\n-------\nndarray of complex64\n    ``1+0j`` for a 0 bit, ``-1+0j`` for a 1 bit.\n\n"
               "Examples\n--------\n>>> bpsk_map([0, 1, 0, 1])\n"
               "array([ 1.+0.j, -1.+0.j,  1.+0.j, -1.+0.j], dtype=complex64)\n")},
    {"qpsk_map", py::kw_method(f_qpsk_map), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("qpsk_map(syms)\n--\n\nMap symbol indices 0 ... 3 to QPSK symbols.\n\n"
               "Parameters\n----------\nsyms : array_like of uint8\n"
               "    Bit 0 sets the sign of the real part, bit 1 the sign of the\n"
               "    imaginary part (1 = negative); higher bits are ignored.\n\n"
               "Returns\n-------\nndarray of complex64\n"
               "    Real and imaginary parts of magnitude 0.70710677 (float32 1/sqrt(2)): 0 -> (+, +),\n"
               "    1 -> (-, +), 2 -> (+, -), 3 -> (-, -).\n")},
    {"tessel_awgn_amplitude", py::kw_method(f_awgn_amplitude), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("tessel_awgn_amplitude(snr_db, signal_power)\n--\n\n"
               "Per-component noise sigma that gives an SNR over the full sample rate.\n\n"
               "Parameters\n----------\nsnr_db : float\n    Rounded to float32.\n"
               "signal_power : float\n    Rounded to float32.\n\n"
               "Returns\n-------\nfloat\n"
               "    ``sqrt(signal_power / (2 * 10**(snr_db * 0.1)))``, every step in\n"
               "    single precision.\n\n"
               "Examples\n--------\n>>> round(tessel_awgn_amplitude(10, 1), 6)\n0.223607\n")},
    {"tessel_ebno_to_snr_db", py::kw_method(f_ebno_to_snr_db), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("tessel_ebno_to_snr_db(ebno_db, bits_per_symbol, samples_per_symbol)\n--\n\n"
               "Convert Eb/N0 to the SNR over the full sample rate.\n\n"
               "Parameters\n----------\nebno_db : float\n    Rounded to float32.\n"
               "bits_per_symbol : int\nsamples_per_symbol : float\n    Rounded to float32.\n\n"
               "Returns\n-------\nfloat\n"
               "    ``ebno_db + 10 * (log10(bits_per_symbol) - log10(samples_per_symbol))``\n"
               "    in single precision, the difference of the logarithms taken first.\n\n"
               "Examples\n--------\n>>> round(tessel_ebno_to_snr_db(10, 2, 8), 4)\n3.9794\n")},
    {"mls_poly", py::kw_method(f_mls_poly), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("mls_poly(n)\n--\n\nThe maximal-length feedback mask for a register of n stages.\n\n"
               "Parameters\n----------\nn : int\n"
               "    Register length, taken modulo 2**32 (no overflow check).\n\n"
               "Returns\n-------\nint\n"
               "    The Galois right-shift mask (bit k = tap at stage k) for\n"
               "    2 <= n <= 64, else 0.\n\n"
               "Examples\n--------\n>>> hex(mls_poly(7))\n'0x41'\n")},
    {"crc16", py::kw_method(f_crc16), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("crc16(bits)\n--\n\nCRC-16/CCITT-FALSE over unpacked bits.\n\n"
               "Parameters\n----------\nbits : array_like of uint8\n"
               "    One bit per element, first bit first; only bit 0 is read.\n\n"
               "Returns\n-------\nint\n"
               "    Polynomial 0x1021, initial value 0xFFFF, no reflection, no final\n"
               "    XOR; 65535 for no bits.\n\n"
               "Examples\n--------\n>>> import numpy as np\n"
               ">>> hex(crc16(np.unpackbits(np.frombuffer(b\"123456789\", np.uint8))))\n'0x29b1'\n")},
    {"rrc_h", py::kw_method(f_rrc_h), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("rrc_h(t, beta)\n--\n\nRoot-raised-cosine pulse at times t (in symbol periods).\n\n"
               "Parameters\n----------\nt : array_like of float64\nbeta : float\n    Roll-off.\n\n"
               "Returns\n-------\nndarray of float64\n"
               "    The pulse, peak 1 + beta * (4/pi - 1) at t = 0; all zeros when beta\n"
               "    is outside [0, 1] or NaN.\n")},
    {"rc_h", py::kw_method(f_rc_h), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("rc_h(t, beta)\n--\n\nRaised-cosine pulse at times t (in symbol periods).\n\n"
               "Parameters\n----------\nt : array_like of float64\nbeta : float\n    Roll-off.\n\n"
               "Returns\n-------\nndarray of float64\n"
               "    The pulse, 1 at t = 0 and 0 at the other integers; all zeros when\n"
               "    beta is outside [0, 1] or NaN.\n")},
    {"rrc_taps", py::kw_method(f_rrc_taps), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("rrc_taps(beta, sps, span)\n--\n\nUnit-energy root-raised-cosine filter taps.\n\n"
               "Parameters\n----------\nbeta : float\n"
               "    Roll-off; not checked (every value goes through the formula).\n"
               "sps : int\n    Samples per symbol.\nspan : int\n    Symbols on each side of the centre.\n\n"
               "Returns\n-------\nndarray of float32\n"
               "    2 * span * sps + 1 taps, symmetric, sum of squares 1; zeros unless\n"
               "    sps > 0 and span > 0.\n\n"
               "Raises\n------\nValueError\n    The tap count is negative (NumPy's array creation refuses it).\n\n"
               "Examples\n--------\n>>> rrc_taps(0.35, 8, 4).shape\n(65,)\n")},
    {"dsss_spread", py::kw_method(f_dsss_spread), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("dsss_spread(syms, code, sf)\n--\n\nSpread each symbol over sf chips of a code.\n\n"
               "Parameters\n----------\nsyms : array_like of complex64\n"
               "code : array_like of uint8\n    Chips; bit 0 of each is read, 1 negates the symbol.\n"
               "sf : int\n    Spreading factor; only the first sf chips of code are used.\n\n"
               "Returns\n-------\nndarray of complex64\n"
               "    len(syms) * sf chips, symbol by symbol; all zeros when len(code) < sf.\n"
               "    A negated zero part becomes -0.\n\n"
               "Raises\n------\nValueError\n    len(syms) * sf is negative.\n")},
    {nullptr, nullptr, 0, nullptr},
};

// ===========================================================================
// PN
// ===========================================================================

PyTypeObject PN_Type;
using PN = py::handle_traits<pn_t, pn_destroy>;

int pn_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"poly", "seed", "length", "lfsr", nullptr};
    unsigned long long poly = 0, seed = 0;
    uint32_t length = 0;
    const char* lfsr_word = "galois";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|KKO&s:PN", py::kwnames(k), &poly, &seed, py::conv_u32_mask,
                                     &length, &lfsr_word))
        return -1;
    const int lfsr = py::parse_enum(lfsr_word, {"galois", "fibonacci"}, "lfsr");
    if (lfsr < 0) return -1;
    if (poly == 0 && length >= 2) poly = tessel_mls_poly(length);
    return PN::reinit(self, "pn_create", [&] { return pn_create(poly, seed, length, lfsr); });
}

// reset() of either generator.

// generate(count=1, out=None) of either generator.
template <class E, uint64_t (*Generate)(E*, uint64_t, uint8_t*, uint64_t)>
PyObject* generate_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<E> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|nO:generate", py::kwnames(k), &count, &out)) return nullptr;
    E* h = live.get();
    if (!h) return nullptr;
    // The bound is max(count, generate_max_out()) = count; a negative count
    // is refused as NumPy refuses a negative dimension (or as an out that
    // cannot hold it).  The interpreter lock is held throughout: another
    // thread could otherwise destroy the generator or draw from it meanwhile.
    const uint64_t bound = static_cast<uint64_t>(count);
    return py::optional_out(out, NPY_UINT8, bound, [h, bound](void* data, uint64_t cap) {
        return Generate(h, bound, static_cast<uint8_t*>(data), cap);
    });
}

template <class E>
PyObject* generate_max_out_m(PyObject* self, PyObject*)
{
    E* h = py::handle<E>(self);
    if (!h) return nullptr;
    return PyLong_FromUnsignedLongLong(pn_generate_max_out(h));
}

uint64_t pn_bytes(pn_t*) { return pn_state_bytes(); }

const char generate_doc[] =
    "generate(count=1, out=None)\n--\n\nThe next count chips.\n\n"
    "Parameters\n----------\ncount : int, optional\n    Number of chips; must not be negative.\n"
    "out : ndarray of uint8, optional\n"
    "    Writable, C-contiguous, at least count elements; the chips go to its\n"
    "    start.\n\n"
    "Returns\n-------\nndarray of uint8\n"
    "    count chips, 0 or 1: a new array on every call, or a view of the\n"
    "    first count elements of ``out``.\n\n"
    "Raises\n------\nTypeError\n    ``out`` is not a writable, C-contiguous uint8 ndarray.\n"
    "ValueError\n    count is negative, or ``out`` has fewer than count elements.\n";

const char pn_doc[] =
    "PN(poly=0, seed=0, length=0, lfsr=\"galois\")\n"
    "--\n\n"
    "Maximal-length sequence generator: a linear-feedback shift register that\n"
    "emits one chip (0 or 1) per step.\n\n"
    "Parameters\n----------\n"
    "poly : int, optional\n"
    "    Feedback mask in the Galois right-shift convention (bit k = tap at\n"
    "    stage k), unsigned 64-bit. 0 with length >= 2 selects mls_poly(length).\n"
    "seed : int, optional\n"
    "    Initial register value, unsigned 64-bit; must not be 0 (it is tested\n"
    "    before masking to the register width).\n"
    "length : int, optional\n    Register length, 1 ... 64 (taken modulo 2**32).\n"
    "lfsr : {\"galois\", \"fibonacci\"}, optional\n"
    "    Realisation. Fibonacci runs the same polynomial; its sequence is the\n"
    "    Galois one time-reversed (up to a cyclic shift).\n\n"
    "Raises\n------\n"
    "ValueError\n    An unknown lfsr word.\n"
    "MemoryError\n"
    "    \"pn_create returned NULL\" for a length outside 1 ... 64, a seed of 0\n"
    "    or a failed allocation.\n\n"
    "Notes\n-----\n"
    "A Galois step emits bit 0 of the register r and sets\n"
    "r = (r >> 1) ^ (poly if the chip is 1). A Fibonacci step emits bit 0 and\n"
    "shifts down, feeding the parity of r & taps into the top stage, where\n"
    "taps = 1 | (poly << 1) without poly's top bit.\n\n"
    "Examples\n--------\n"
    ">>> PN(poly=0x60, seed=1, length=7).generate(8)\n"
    "array([1, 0, 0, 0, 0, 0, 1, 1], dtype=uint8)\n";

std::vector<PyMethodDef> pn_methods = py::method_table({
    {
        {"reset", py::void_method<pn_t, pn_reset>, METH_NOARGS, PyDoc_STR("reset()\n--\n\nRestart the sequence at chip 0 (register = seed).")},
        {"generate", py::kw_method(generate_m<pn_t, pn_generate>), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR(generate_doc)},
        {"generate_max_out", generate_max_out_m<pn_t>, METH_NOARGS,
         PyDoc_STR("generate_max_out()\n--\n\n0: the generator has no bound of its own; generate() sizes its\n"
                   "output by count.")},
    },
    py::lifecycle_methods<pn_t, pn_destroy>(),
    py::state_methods<pn_t, pn_bytes, pn_get_state, pn_set_state>(),
});

// ===========================================================================
// Gold
// ===========================================================================

void gold_free(gold_t* rec) { std::free(rec); }

PyTypeObject Gold_Type;
using Gold = py::handle_traits<gold_t, gold_free>;

int gold_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"taps_a", "seed_a", "taps_b", "seed_b", "length", nullptr};
    unsigned long long taps_a = 934, seed_a = 350, taps_b = 567, seed_b = 73;
    uint32_t length = 10;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|KKKKO&:Gold", py::kwnames(k), &taps_a, &seed_a, &taps_b, &seed_b,
                                     py::conv_u32_mask, &length))
        return -1;
    return Gold::reinit(self, "gold_create",
                        [&] { return gold_create(taps_a, seed_a, taps_b, seed_b, length); });
}

uint64_t gold_bytes(gold_t*) { return gold_state_bytes(); }

const char gold_doc[] =
    "Gold(taps_a=934, seed_a=350, taps_b=567, seed_b=73, length=10)\n"
    "--\n\n"
    "Gold code generator: two Fibonacci shift registers of one length run in\n"
    "lock-step and each chip is the XOR of their top stages.\n\n"
    "The defaults are the preferred pair of the CCSDS PN code library\n"
    "(CCSDS 415.0-G-1) with register B at its fixed start, selecting code\n"
    "number 365; each non-zero seed_a selects one code of the family.\n\n"
    "Parameters\n----------\n"
    "taps_a, taps_b : int, optional\n"
    "    Feedback masks, unsigned 64-bit: bit k set means stage k + 1 feeds\n"
    "    back (934: stages 2, 3, 6, 8, 9, 10; 567: stages 1, 2, 3, 5, 6, 10).\n"
    "seed_a, seed_b : int, optional\n"
    "    Initial register values, unsigned 64-bit; bit k is stage k + 1.\n"
    "    Neither may be 0 (tested before masking to the register width).\n"
    "length : int, optional\n    Register length, 1 ... 64 (taken modulo 2**32).\n\n"
    "Raises\n------\n"
    "MemoryError\n"
    "    \"gold_create returned NULL\" for a length outside 1 ... 64, a seed of 0\n"
    "    or a failed allocation.\n\n"
    "Notes\n-----\n"
    "One step emits bit length-1 of reg_a ^ reg_b, then shifts each register\n"
    "up by one, the parity of reg & taps entering at stage 1. The GPS C/A\n"
    "codes are members: taps_a=0x204, seed_a=0x3FF, taps_b=0x3A6 and seed_b\n"
    "the G2 register advanced to the satellite's code phase.\n\n"
    "Examples\n--------\n"
    ">>> Gold().generate(15)\n"
    "array([0, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1], dtype=uint8)\n";

std::vector<PyMethodDef> gold_methods = py::method_table({
    {
        {"reset", py::void_method<gold_t, gold_reset>, METH_NOARGS,
         PyDoc_STR("reset()\n--\n\nRestart the sequence at chip 0 (both registers back to their seeds).")},
        {"generate", py::kw_method(generate_m<gold_t, gold_generate>), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR(generate_doc)},
        {"generate_max_out", generate_max_out_m<gold_t>, METH_NOARGS,
         PyDoc_STR("generate_max_out()\n--\n\n0: the generator has no bound of its own; generate() sizes its\n"
                   "output by count.")},
    },
    py::lifecycle_methods<gold_t, gold_free>(),
    py::state_methods<gold_t, gold_bytes, gold_get_state, gold_set_state>(),
});

// ===========================================================================
// Module
// ===========================================================================

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tessel",
    PyDoc_STR("Waveform library: PN and Gold code generators, root-raised-cosine and\n"
              "raised-cosine pulses and taps, DSSS spreading, BPSK/QPSK maps, SNR\n"
              "conversions and CRC-16 over unpacked bits (one bit per uint8, first bit\n"
              "first)."),
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tessel(void)
{
    py::define_handle_type<pn_t, pn_destroy>(PN_Type, "tessel.PN", pn_doc, pn_init, pn_methods.data());
    py::define_handle_type<gold_t, gold_free>(Gold_Type, "tessel.Gold", gold_doc, gold_init, gold_methods.data());

    // 1. NumPy's array interface.
    if (py::import_numpy() < 0) return nullptr;

    // 2. The handle types, readied in this order: PN, _SynthEngine, Gold, Frame.
    for (PyTypeObject* t : {&PN_Type, &Gold_Type})
        if (PyType_Ready(t) < 0) return nullptr;

    // 3. The frame types: the struct sequences FrameLayout and FrameCheck
    //    (once per process), then FrameDesc, which is handed both.

    // 4. The module: docstring, functions, no per-module state, no constants.
    py::ref m(PyModule_Create(&module_def));
    if (!m) return nullptr;

    // 5. Names, in this order: PN, _SynthEngine, Gold, Frame, FrameLayout,
    //    FrameCheck, FrameDesc.
    const py::type_entry names[] = {
        {"PN", &PN_Type},
        {"Gold", &Gold_Type},
    };
    for (const py::type_entry& e : names)
        if (PyModule_AddObjectRef(m.get(), e.attr, reinterpret_cast<PyObject*>(e.type)) < 0) return nullptr;
    return m.release();
}
