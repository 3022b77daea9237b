// Python module `tessel`: the waveform library's code generators (PN,
// Gold), the synth engine (_SynthEngine) and its stateless signal routines.
// The frame types join the tables in PyInit_tessel at the places marked
// there.
#include "zk_py.h"

#include <cstdlib>
#include <type_traits>

#include "clib_common.h"
#include "frame_module.h"
#include "gold.h"
#include "pn.h"
#include "shaping.h"
#include "tessel_synth.h"

namespace {

namespace py = zk::py;

// A new 1-D array of `n` items.  A negative n gets NumPy's own ValueError;
// so does an n that does not fit (see sized_count).
PyObject* new_array(int64_t n, int typenum) { return py::new_vector(static_cast<uint64_t>(n), typenum); }

// The caller vouches for T: the cast is unchecked, so it must be the C type of the typenum the
// array was made with, such as cf32 for NPY_COMPLEX64 or float for NPY_FLOAT32. The array must
// already have been tested for null. The pointer is borrowed and lasts no longer than the array.
template <class T>
T* array_data(PyObject* a)
{
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)));
}

// a * b in signed 64-bit; a product that does not fit becomes NPY_MAX_INTP,
// which NumPy's array creation refuses as too big.
int64_t sized_count(int64_t a, int64_t b)
{
    // The builtin computes the product as if in unlimited precision and returns true when it does
    // not fit, so the overflow is detected without the undefined behaviour of a signed
    // multiplication that wraps.
    int64_t r;
    // A negative product that fits is passed on for NumPy to refuse: 3 symbols with a factor of -2
    // give -6. One too large for 64 bits, such as 2^62 times 4, becomes NPY_MAX_INTP. A product
    // that overflows on the negative side becomes NPY_MAX_INTP too, so it is still refused, though
    // with the message for an oversized array.
    return __builtin_mul_overflow(a, b, &r) ? NPY_MAX_INTP : r;
}

// ===========================================================================
// Module functions
// ===========================================================================

// f(in, n, out) over a uint8 array, giving a complex64 array of the same length.
template <void (*Map)(const uint8_t*, uint64_t, cf32*)>
PyObject* map_bits(PyObject* args, PyObject* kwds, const char* fmt, const char* kw)
{
    // CPython reads the keyword list up to the null entry. Having one name here means that fmt
    // must describe exactly one argument.
    const char* k[] = {kw, nullptr};
    PyObject* o;
    // The text after the colon in fmt is the function name CPython puts into its TypeError
    // messages, which is why each wrapper passes its own format. The object written to o is
    // borrowed from the argument tuple or dictionary and needs no release.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, fmt, py::kwnames(k), &o)) return nullptr;
    py::in_array a;
    if (!a.convert(o, NPY_UINT8)) return nullptr;
    // The output takes its length from the converted input, not from the object passed in, so a
    // nested list of 2 rows by 3 gives 6 symbols. An empty input gives an empty array and a count
    // of 0 in the mapping call.
    PyObject* r = new_array(static_cast<int64_t>(a.count()), NPY_COMPLEX64);
    if (!r) return nullptr;
    // The mapping returns nothing, so the one way to fail after the allocation has gone and the
    // new reference can be returned without further cleanup.
    Map(a.data<uint8_t>(), a.count(), array_data<cf32>(r));
    return r;
}

PyObject* f_bpsk_map(PyObject*, PyObject* args, PyObject* kwds)
{
    // The mapping is a template argument, so the call is bound at compile time. The keyword given
    // here is part of the Python interface: renaming it breaks callers who write bits=.
    return map_bits<tessel_bpsk_map>(args, kwds, "O:bpsk_map", "bits");
}

PyObject* f_qpsk_map(PyObject*, PyObject* args, PyObject* kwds)
{
    // The argument is named syms because each element is a whole symbol index holding two bits,
    // not one bit per element as in bpsk_map.
    return map_bits<tessel_qpsk_map>(args, kwds, "O:qpsk_map", "syms");
}

PyObject* f_awgn_amplitude(PyObject*, PyObject* args, PyObject* kwds)
{
    // The order of the names must follow the order of the format letters and of the output
    // pointers. The parser pairs them by position, and the compiler cannot check that they agree.
    static const char* k[] = {"snr_db", "signal_power", nullptr};
    float snr_db, power;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ff:tessel_awgn_amplitude", py::kwnames(k), &snr_db, &power))
        return nullptr;
    // Widening a float32 to a double is exact, so Python sees the single-precision result with its
    // rounding: for 10 dB and unit power it is near 0.223607 and need not equal the
    // double-precision value to the last digit.
    return PyFloat_FromDouble(static_cast<double>(tessel_awgn_amplitude(snr_db, power)));
}

PyObject* f_ebno_to_snr_db(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"ebno_db", "bits_per_symbol", "samples_per_symbol", nullptr};
    float ebno;
    int bps;
    float sps;
    // The format "f" accepts any Python number that converts to float and rounds it to float32
    // before the formula runs. The format "i" wants an integer that fits a C int, so a
    // bits_per_symbol of 2.0 is a TypeError and one of 2**31 an OverflowError.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "fif:tessel_ebno_to_snr_db", py::kwnames(k), &ebno, &bps, &sps))
        return nullptr;
    return PyFloat_FromDouble(static_cast<double>(tessel_ebno_to_snr_db(ebno, bps, sps)));
}

PyObject* f_mls_poly(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"n", nullptr};
    uint32_t n = 0;
    // "O&" consumes two C arguments, the converter and the address it fills, so the two must stay
    // together and in this order. The conversion reduces modulo 2**32: 2**32 + 7 becomes 7 and
    // gives the same mask as 7, 0x41.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&:mls_poly", py::kwnames(k), py::conv_u32_mask, &n))
        return nullptr;
    // A mask for 64 stages may have bit 63 set. The unsigned conversion keeps such a mask positive
    // in Python, where a signed one would turn it negative.
    return PyLong_FromUnsignedLongLong(tessel_mls_poly(n));
}

PyObject* f_crc16(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"bits", nullptr};
    PyObject* o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:crc16", py::kwnames(k), &o)) return nullptr;
    py::in_array a;
    if (!a.convert(o, NPY_UINT8)) return nullptr;
    // The checksum has 16 bits and so fits a C long on every platform. An empty array is no error:
    // the register keeps its initial value and 65535 is returned.
    return PyLong_FromLong(tessel_crc16_bits(a.data<uint8_t>(), a.count()));
}

// Shared body of rrc_h and rc_h. The pulse function takes the times, their count, the output and
// then beta, so the output stands before the last input. A beta outside the permitted range raises
// nothing here; it shows as an array of zeros.
template <void (*Pulse)(const double*, uint64_t, double*, double)>
PyObject* pulse(PyObject* args, PyObject* kwds, const char* fmt)
{
    static const char* k[] = {"t", "beta", nullptr};
    PyObject* o;
    double beta;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, fmt, py::kwnames(k), &o, &beta)) return nullptr;
    py::in_array t;
    // Under NumPy's safe casting rule float32 times widen to float64 without loss, while complex
    // times are refused. The pulse is thus evaluated in double precision whatever real type the
    // caller used.
    if (!t.convert(o, NPY_FLOAT64)) return nullptr;
    // One output per time, so an empty t gives an empty array. The shape of a multidimensional t
    // is not restored, since the count is that of the flattened input.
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
    // The count stays signed so that a negative one reaches NumPy and is refused there. With sps 8
    // and span 4 it is 2 * 4 * 8 + 1 = 65; with span -4 it is -63, a ValueError. With both
    // negative the product is positive again, and the result is 65 zeros.
    const int64_t count = tessel_rrc_count(sps, span);
    PyObject* r = new_array(count, NPY_FLOAT32);
    if (!r) return nullptr;
    // The tap routine is given no buffer length. It must therefore get the same sps and span as
    // tessel_rrc_count above, because the array holds exactly the count computed from them.
    tessel_rrc_taps(beta, sps, span, array_data<float>(r));
    return r;
}

PyObject* f_dsss_spread(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"syms", "code", "sf", nullptr};
    // Both objects are borrowed references from the argument tuple. The converted arrays below are
    // what the spreading reads.
    PyObject *so, *co;
    int sf;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOi:dsss_spread", py::kwnames(k), &so, &co, &sf)) return nullptr;
    py::in_array syms, code;
    // The second conversion is skipped when the first fails, so the exception already set is the
    // one the caller sees. Complex128 symbols in an ndarray are refused here, unlike in
    // set_symbols, which forces the cast.
    if (!syms.convert(so, NPY_COMPLEX64) || !code.convert(co, NPY_UINT8)) return nullptr;
    // The factor is a signed int and is multiplied in 64 bits, so 100000 symbols at a factor of
    // 100000 give 10^10 rather than a wrapped 32-bit value. A factor of 0 gives an empty array.
    const int64_t count = sized_count(static_cast<int64_t>(syms.count()), sf);
    PyObject* r = new_array(count, NPY_COMPLEX64);
    if (!r) return nullptr;
    // The code length goes along so that the routine can tell a code shorter than sf and give
    // zeros. With two symbols, the code 0, 1 and sf 2 the output is s0, -s0, s1, -s1.
    tessel_dsss_spread(syms.data<cf32>(), syms.count(), code.data<uint8_t>(), code.count(), sf,
                       array_data<cf32>(r));
    return r;
}

// CPython keeps pointers into this table, so it has static storage and must end with the null
// entry. A function taking keywords has a third parameter; its entry needs both kw_method and the
// METH_KEYWORDS flag, or it would be called with the wrong number of arguments. The first line of
// each docstring, up to the "--" line, is what CPython exposes as the text signature.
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

// Every check here comes before the call that creates the register, so a bad keyword or an unknown
// lfsr word returns -1 without having touched the handle of an object that was already
// initialised.
int pn_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"poly", "seed", "length", "lfsr", nullptr};
    // The defaults for seed and length are values that pn_create refuses. PN() without arguments
    // therefore raises the MemoryError of a failed creation rather than giving some default
    // sequence.
    unsigned long long poly = 0, seed = 0;
    uint32_t length = 0;
    const char* lfsr_word = PN_LFSR_WORDS[PN_GALOIS];
    // "K" does not check for overflow: it takes the low 64 bits, so -1 becomes a mask of 64 ones.
    // The string behind "s" belongs to the argument object and is used before this function
    // returns.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|KKO&s:PN", py::kwnames(k), &poly, &seed, py::conv_u32_mask,
                                     &length, &lfsr_word))
        return -1;
    // The index of the matching word serves directly as the lfsr constant, so PN_LFSR_WORDS must
    // stay in the order of the constants. The default above relies on the same pairing.
    const int lfsr = py::parse_enum(lfsr_word, PN_LFSR_WORDS, "lfsr");
    if (lfsr < 0) return -1;
    // With poly 0 and length 7 the mask becomes 0x41. For a length above 64 the lookup gives 0,
    // and creation then fails on the length. At length 1 there is no such lookup, and a poly of 0
    // goes through as given.
    if (poly == 0 && length >= 2) poly = tessel_mls_poly(length);
    // The lambda captures the locals by reference, so it has to run before this function returns.
    // It receives the poly already replaced by the lookup above.
    return PN::reinit(self, "pn_create", [&] { return pn_create(poly, seed, length, lfsr); });
}

// generate(count=1, out=None) of either generator.
template <class E, uint64_t (*Generate)(E*, uint64_t, uint8_t*, uint64_t)>
PyObject* generate_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The object is tested before its arguments are looked at, so a call on a destroyed generator
    // reports that rather than a bad argument.
    py::live_handle<E> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* out = Py_None;
    // "n" calls the __index__ method of count and raises OverflowError when the value does not fit
    // Py_ssize_t. A float such as 8.0 is a TypeError.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|nO:generate", py::kwnames(k), &count, &out)) return nullptr;
    // Parsing can run Python code, for instance an __index__ method that destroys this very
    // generator. The pointer is therefore fetched after it and tested again; one taken earlier
    // could be dangling by now.
    E* h = live.get();
    if (!h) return nullptr;
    // The bound is max(count, generate_max_out()) = count; a negative count
    // is refused as NumPy refuses a negative dimension (or as an out that
    // cannot hold it).  The interpreter lock is held throughout: another
    // thread could otherwise destroy the generator or draw from it meanwhile.
    const uint64_t bound = static_cast<uint64_t>(count);
    // A count of -1 turns into 2^64 - 1, which is -1 again when read as a signed dimension. The
    // generator receives both the wanted count and the capacity of the destination, which may be
    // larger when the caller supplied out.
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

// Gives the fixed state size the one-argument form that state_methods expects. The synth engine
// needs the argument because its blob grows with the parts it holds; the register state of a PN
// generator does not vary, so the handle is ignored.
uint64_t pn_bytes(pn_t*) { return pn_state_bytes(); }

// Shared by PN and Gold, so it must stay true of both. Its first line repeats the keywords and
// defaults parsed by generate_m, and nothing checks that the two agree.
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

// The example can be followed by hand from the Galois rule. Register 1 emits 1 and becomes 0x60;
// the values 0x60, 0x30, 0x18, 0x0C and 0x06 emit five zeros; 0x03 emits 1 and becomes 0x01 ^ 0x60
// = 0x61, which emits the final 1.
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

// The type receives the address of the vector's elements in PyInit_tessel and CPython goes on
// reading them. The vector must therefore not be resized afterwards and has to live as long as the
// type.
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
// _SynthEngine
// ===========================================================================

PyTypeObject Synth_Type;
using Synth = py::handle_traits<tessel_synth_t, tessel_synth_destroy>;
using live_synth = py::live_handle<tessel_synth_t>;

// The binding's own type check around a per-type setter (the core returns 0
// without effect on another type): ValueError `msg` when the engine is not
// of `type` or set() refuses.
template <class Set>
PyObject* typed_set(tessel_synth_t* h, uint32_t type, const char* msg, Set&& set)
{
    // The type is read at the time of the call, since set_wtype may have changed it after
    // creation. The test comes first and short-circuits, so on another type the setter is not run
    // and its silent success cannot be taken for a real one.
    if (tessel_synth_get_wtype(h) != type || set() != 0) {
        // One message serves every cause, the wrong type as well as any refusal by the setter. A
        // new reason for refusal in a setter thus needs its words added to the message at the
        // call.
        PyErr_SetString(PyExc_ValueError, msg);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The synth engine's own wording of a refused register form.
constexpr char kSynthLfsrChoices[] = "lfsr must be \"galois\" or \"fibonacci\", got '%s'";
// Compares the words written out in the message with the table at compile time. If a register form
// is added or renamed, the build stops here instead of leaving users a message that lists the
// wrong choices.
static_assert(zk::lists_words(kSynthLfsrChoices, PN_LFSR_WORDS, "be \"", "\" or \"", "\""));

// Parses, then turns the words into constants, then creates. Numeric ranges are not tested here:
// an sps below 2 is taken as 1 by the engine, and a register that cannot be made shows up as a
// failed creation.
int synth_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"type", "snr_mode", "fs", "freq", "snr", "seed", "sps",
                              "pn_length", "pn_poly", "lfsr", "f_end", nullptr};
    // The three default words are taken from the tables by constant, so they cannot drift from the
    // spelling that parse_enum accepts.
    const char* type_word = TESSEL_TYPE_WORDS[TESSEL_SYNTH_TONE];
    const char* mode_word = TESSEL_SNR_MODE_WORDS[TESSEL_SNR_AUTO];
    const char* lfsr_word = PN_LFSR_WORDS[PN_GALOIS];
    // The default snr of 100 is the level from which no noise is added, so an engine built without
    // arguments gives a noiseless tone at offset 0.
    double fs = 1000000.0, freq = 0.0, snr = 100.0, f_end = 0.0;
    uint32_t seed = 0;
    int sps = 8;
    unsigned int pn_length = 7;
    unsigned long long pn_poly = 0;
    // The eleven format units stand in the order of the keyword list, and "O&" alone takes two C
    // arguments. The integer units differ on overflow: "i" raises for sps, while "I" and "K" wrap,
    // so a pn_length of 2**32 + 7 means 7.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|ssdddO&iIKsd:_SynthEngine", py::kwnames(k), &type_word,
                                     &mode_word, &fs, &freq, &snr, py::conv_u32_mask, &seed, &sps, &pn_length,
                                     &pn_poly, &lfsr_word, &f_end))
        return -1;
    // The words are checked one after another and the first unknown one raises, so the order type,
    // snr_mode, lfsr decides which message a call with several bad words gets.
    const int type = py::parse_enum(type_word, TESSEL_TYPE_WORDS, "type");
    if (type < 0) return -1;
    const int mode = py::parse_enum(mode_word, TESSEL_SNR_MODE_WORDS, "snr_mode");
    if (mode < 0) return -1;
    const int lfsr = py::parse_enum_fmt(lfsr_word, PN_LFSR_WORDS, kSynthLfsrChoices);
    if (lfsr < 0) return -1;
    // A null engine has more causes than lack of memory. For example a bpsk engine with pn_poly 0
    // and pn_length 1 has no maximal-length mask to use, and it too ends in the MemoryError.
    return Synth::reinit(self, "tessel_synth_create", [&] {
        return tessel_synth_create(static_cast<uint32_t>(type), fs, freq, snr, mode, seed, sps, pn_length, pn_poly,
                                   lfsr, f_end);
    });
}

PyObject* synth_step(PyObject* self, PyObject*)
{
    // There are no arguments to parse, so no Python code can run between this test and the use of
    // the pointer. That is why the plain handle is enough here, where the methods with arguments
    // take a live_handle.
    tessel_synth_t* h = py::handle<tessel_synth_t>(self);
    if (!h) return nullptr;
    // Advances every clock of the engine by one sample, exactly as one element of steps() does, so
    // the two can be mixed freely. It goes through the block code with a scratch size of 1.
    const cf32 v = tessel_synth_step(h);
    return PyComplex_FromDoubles(v.real(), v.imag());
}

PyObject* synth_steps(PyObject* self, PyObject* args)
{
    live_synth live(self);
    if (!live) return nullptr;
    Py_ssize_t n = 1;
    // Parsed without a keyword list, so n is positional only. An absent argument leaves the 1 set
    // above.
    if (!PyArg_ParseTuple(args, "|n:steps", &n)) return nullptr;
    // The array is made before any sample is generated, so a negative n or a failed allocation
    // leaves the stream where it was. The ref owns the array and drops it on the early returns
    // below.
    py::ref a(new_array(n, NPY_COMPLEX64));
    if (!a) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    // By now n is not negative, since NumPy would have refused the array, so the cast to unsigned
    // keeps its value. For n = 0 the generation loop does not run and no state changes.
    tessel_synth_steps(h, array_data<cf32>(a.get()), static_cast<uint64_t>(n));
    // Passes the only reference on to the caller. Returning get() instead would let the ref drop
    // the array on the way out.
    return a.release();
}

PyObject* synth_set_rrc(PyObject* self, PyObject* taps)
{
    live_synth live(self);
    if (!live) return nullptr;
    py::in_array t;
    // The tap conversion follows the safe casting rule, so a float64 ndarray is a TypeError,
    // raised before the engine is touched. Taps from rrc_taps are float32 already and pass.
    if (!t.convert(taps, NPY_FLOAT32)) return nullptr;
    // Conversion may call an __array__ method of the argument, which can run any Python code and
    // even destroy the engine. The pointer is fetched afterwards for that reason.
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    // Called without typed_set because the engine takes set_rrc on a tone, noise or chirp as a
    // call without effect that succeeds. Only empty taps or a failed allocation end in the error.
    if (tessel_synth_set_rrc(h, t.data<float>(), t.count()) != 0) {
        PyErr_SetString(PyExc_ValueError, "set_rrc: empty taps or alloc failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* synth_set_symbols(PyObject* self, PyObject* symbols)
{
    live_synth live(self);
    if (!live) return nullptr;
    py::in_array s;
    // The cast is forced because NumPy's default complex type is complex128, which safe casting
    // would refuse. Real input becomes symbols with imaginary part 0, and double precision is
    // rounded to float32.
    if (!s.convert(symbols, NPY_COMPLEX64, /*forcecast=*/true)) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    // The lambda uses the converted array by reference. That array lives until this function
    // returns, so its data stays valid through the whole call.
    return typed_set(h, TESSEL_SYNTH_SYMBOLS, "set_symbols: empty stream or not a symbols synth",
                     [&] { return tessel_synth_set_symbols(h, s.data<cf32>(), s.count()); });
}

PyObject* synth_set_dsss(PyObject* self, PyObject* args, PyObject* kwds)
{
    live_synth live(self);
    if (!live) return nullptr;
    static const char* k[] = {"acq_code", "acq_reps", "data_code", "payload", "sync", "crc", nullptr};
    PyObject *acq_o = Py_None, *data_o = Py_None, *payload_o = Py_None, *sync_o = Py_None;
    // Unlike the core, which takes an unsigned count, this is parsed signed so that a negative
    // number of repetitions can be recognised below.
    Py_ssize_t acq_reps = 1;
    int crc = 1;
    // The format follows the Python order acq_code, acq_reps, data_code, payload, sync, crc. The
    // single "n" in second place belongs to acq_reps; moving a keyword means moving its letter and
    // its pointer as well.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OnOOOi:set_dsss", py::kwnames(k), &acq_o, &acq_reps, &data_o,
                                     &payload_o, &sync_o, &crc))
        return nullptr;
    py::in_array acq, data_code, payload, sync;  // None is empty
    if (!acq.convert_optional(acq_o, NPY_UINT8) || !data_code.convert_optional(data_o, NPY_UINT8) ||
        !payload.convert_optional(payload_o, NPY_UINT8) || !sync.convert_optional(sync_o, NPY_UINT8))
        return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    // Clamps before the cast: -3 becomes 0 repetitions, where a bare cast would ask for 2^64 - 3.
    // A count of 0 is allowed and leaves out the acquisition part, so the burst then needs frame
    // bits to be non-empty.
    const uint64_t reps = acq_reps < 1 ? 0 : static_cast<uint64_t>(acq_reps);
    return typed_set(h, TESSEL_SYNTH_DSSS,
                     "set_dsss: invalid burst geometry (frame bits need a data code; burst must be non-empty), "
                     "or not a dsss synth",
                     [&] {
                         // The core takes sync before payload, the order in which they are sent,
                         // although the keywords have them the other way round. With 3 acquisition
                         // chips twice, 2 data chips per bit and 2 payload bits without CRC, the
                         // burst is 6 + 4 = 10 chips; with the CRC it is 6 + 2 * 18 = 42.
                         return tessel_synth_set_dsss(h, acq.data<uint8_t>(), acq.count(), reps,
                                                      data_code.data<uint8_t>(), data_code.count(),
                                                      sync.data<uint8_t>(), sync.count(), payload.data<uint8_t>(),
                                                      payload.count(), crc);
                     });
}

PyObject* synth_set_dsss_cont(PyObject* self, PyObject* args, PyObject* kwds)
{
    live_synth live(self);
    if (!live) return nullptr;
    static const char* k[] = {"code", "chips_per_symbol", "data", "payload", nullptr};
    // The code has no default because it is required; the parser either fills it or fails. The
    // payload needs its None, which is how an omitted one is told apart below.
    PyObject *code_o, *payload_o = Py_None;
    double cps;
    const char* data_word = TESSEL_DSSS_DATA_WORDS[TESSEL_DSSS_DATA_PRBS];
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Od|sO:set_dsss_cont", py::kwnames(k), &code_o, &cps, &data_word,
                                     &payload_o))
        return nullptr;
    uint32_t data = TESSEL_DSSS_DATA_BITS;  // a payload makes the data bits, whatever the word
    // The test is for None, not for emptiness: an empty list still selects the payload bits and
    // then counts as a missing payload. With a payload present the word is not looked at, so even
    // an unknown word passes.
    if (payload_o == Py_None) {
        const int d = py::parse_enum_fmt(data_word, TESSEL_DSSS_DATA_WORDS,
                                         "set_dsss_cont: data must be 'none', 'prbs', or 'bits'");
        if (d < 0) return nullptr;
        data = static_cast<uint32_t>(d);
    }
    // The arrays are converted after the word has been checked, so a bad word is reported even
    // when the code is also unusable.
    py::in_array code, payload;
    if (!code.convert(code_o, NPY_UINT8) || !payload.convert_optional(payload_o, NPY_UINT8)) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    return typed_set(h, TESSEL_SYNTH_DSSS,
                     "set_dsss_cont: invalid geometry (need a code, chips_per_symbol >= 1, a payload for "
                     "data='bits', a valid pn_length for data='prbs'), or not a dsss synth",
                     [&] {
                         // The symbol length may be a fraction because each chip takes its data
                         // symbol as floor(chip count / chips_per_symbol). At 1.5 the chips 0 to 5
                         // belong to data symbols 0, 0, 1, 2, 2, 3, so symbols of two chips and of
                         // one chip alternate.
                         return tessel_synth_set_dsss_cont(h, code.data<uint8_t>(), code.count(), cps, data,
                                                           payload.data<uint8_t>(), payload.count());
                     });
}

PyObject* synth_set_dsss_window(PyObject* self, PyObject* args, PyObject* kwds)
{
    live_synth live(self);
    if (!live) return nullptr;
    static const char* k[] = {"code_only_symbols", "frame_symbols", nullptr};
    Py_ssize_t code_only, frame;
    // Both counts are required and are parsed signed, which lets a negative one be reported by
    // name below instead of wrapping.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "nn:set_dsss_window", py::kwnames(k), &code_only, &frame))
        return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    // Has to come before the casts in the next call: as an unsigned number -1 would be 2^64 - 1, a
    // huge frame that passes the comparison with code_only_symbols.
    if (code_only < 0 || frame < 0) {
        PyErr_SetString(PyExc_ValueError, "set_dsss_window: symbol counts must be >= 0");
        return nullptr;
    }
    // With 2 code-only symbols in a frame of 5, data symbols 0 and 1 carry the code alone and
    // symbols 2, 3 and 4 take payload bits 0, 1 and 2. Symbol 7 is the first data symbol of the
    // next frame and takes bit 3, so the payload continues over the gap. Equal counts leave no
    // data symbol at all.
    if (tessel_synth_set_dsss_window(h, static_cast<uint64_t>(code_only), static_cast<uint64_t>(frame)) != 0) {
        PyErr_SetString(PyExc_ValueError, "set_dsss_window: code_only_symbols must not exceed a non-zero frame_symbols");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* synth_set_bits(PyObject* self, PyObject* args)
{
    live_synth live(self);
    if (!live) return nullptr;
    PyObject* pattern_o;
    int modulation = 1;
    // Positional only, like steps(). The modulation is kept as a signed int so that the range test
    // below still sees a negative value.
    if (!PyArg_ParseTuple(args, "O|i:set_bits", &pattern_o, &modulation)) return nullptr;
    py::in_array pattern;
    if (!pattern.convert(pattern_o, NPY_UINT8)) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    // The binding takes modulation 0 ... 2 only, although the core takes 3.
    return typed_set(h, TESSEL_SYNTH_BITS, "set_bits: empty pattern, modulation not in 0..2, or not a bits synth",
                     [&] {
                         // The range test sits inside the lambda, so it shares the message with
                         // the type test and comes after it. The explicit int makes both returns
                         // of the lambda the same type, which its deduced return type requires.
                         if (modulation < 0 || modulation > 2) return int{ZK_EINVAL};
                         // The pattern is read in groups across its end, so its length need not be
                         // a multiple of the modulation. The bits 1, 0, 1 with modulation 2 give
                         // the groups 10, 11, 01 and then repeat, a period of three symbols from
                         // two passes over the pattern.
                         return static_cast<int>(tessel_synth_set_bits(h, pattern.data<uint8_t>(), pattern.count(),
                                                                      static_cast<uint32_t>(modulation)));
                     });
}

PyObject* synth_set_chirp_span(PyObject* self, PyObject* args, PyObject* kwds)
{
    live_synth live(self);
    if (!live) return nullptr;
    static const char* k[] = {"span", nullptr};
    unsigned long long span;
    // "K" takes the low 64 bits without an overflow error: 2**64 + 100 is a span of 100 and -1 one
    // of 2^64 - 1.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K:set_chirp_span", py::kwnames(k), &span)) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    // The setter has no result to test, so a call on another type or a second pin passes silently.
    // A sweep from 0.1 to 0.3 over 100 samples has reached 0.2 at sample 50, and from sample 100
    // on it stays at 0.3.
    tessel_synth_set_chirp_span(h, span);
    Py_RETURN_NONE;
}

// get_<field>() and set_<field>(value, /) over one raw accessor; Fmt is the
// PyArg format of the value ("I" u32 masked, "i" i32, "f" float32).
template <class T>
PyObject* to_py(T v)
{
    // The branch is chosen at compile time for each field type. The unsigned branch is needed
    // where a C long has 32 bits, since values from 2^31 upwards would come out negative there.
    // Everything that is neither float nor uint32_t is taken to fit a long.
    if constexpr (std::is_same_v<T, float>)
        return PyFloat_FromDouble(static_cast<double>(v));
    else if constexpr (std::is_same_v<T, uint32_t>)
        return PyLong_FromUnsignedLong(v);
    else
        return PyLong_FromLong(v);
}

// The accessor is a template argument, so each instance is a plain function of the two-parameter
// form that METH_NOARGS entries need and can stand in the method table directly.
template <class T, T (*Get)(const tessel_synth_t*)>
PyObject* raw_get(PyObject* self, PyObject*)
{
    tessel_synth_t* h = py::handle<tessel_synth_t>(self);
    if (!h) return nullptr;
    return to_py(Get(h));
}

// Parsed is the C type that the format letter writes, T the type of the accessor. The compiler
// cannot compare fmt with Parsed, so they must be kept in step by hand: "I" with unsigned int, "i"
// with int, "f" with float. A mismatch would write the wrong kind of value into v.
template <class T, class Parsed, void (*Set)(tessel_synth_t*, T)>
PyObject* raw_set(PyObject* self, PyObject* args, const char* fmt)
{
    live_synth live(self);
    if (!live) return nullptr;
    Parsed v;
    if (!PyArg_ParseTuple(args, fmt, &v)) return nullptr;
    tessel_synth_t* h = live.get();
    if (!h) return nullptr;
    // No range is tested and nothing else in the engine is adjusted. Generation copes with odd
    // values when it reads them.
    Set(h, static_cast<T>(v));
    Py_RETURN_NONE;
}

// With "I" the number wraps instead of raising, so 2**32 + 1 stores type 1. The typed setters
// compare against this value, so changing it also changes which of them are accepted.
PyObject* set_wtype_m(PyObject* s, PyObject* a) { return raw_set<uint32_t, unsigned int, tessel_synth_set_wtype>(s, a, "I:set_wtype"); }
// With "i" a value beyond 32 bits signed raises OverflowError. Zero and negative values are stored
// and count as one sample per symbol when samples are made.
PyObject* set_nsps_m(PyObject* s, PyObject* a) { return raw_set<int32_t, int, tessel_synth_set_nsps>(s, a, "i:set_nsps"); }
// A position outside the symbol counts as its start: with 8 samples per symbol a stored 9 makes
// the next sample begin a new symbol, and get_state writes 0 for it.
PyObject* set_sym_pos_m(PyObject* s, PyObject* a) { return raw_set<int32_t, int, tessel_synth_set_sym_pos>(s, a, "i:set_sym_pos"); }
// How long the value lasts depends on the type. A tone, noise or chirp engine has no symbol clock
// and holds it until it is changed; in the plain and FIR paths the next symbol replaces it; the
// polyphase path does not read it.
PyObject* set_cur_re_m(PyObject* s, PyObject* a) { return raw_set<float, float, tessel_synth_set_cur_re>(s, a, "f:set_cur_re"); }
PyObject* set_cur_im_m(PyObject* s, PyObject* a) { return raw_set<float, float, tessel_synth_set_cur_im>(s, a, "f:set_cur_im"); }

// The signature line repeats the defaults of synth_init and must be changed with them. As a worked
// case of the noise formula, bpsk at 10 dB with 8 samples per symbol has an effective 0.97 dB, so
// sigma is sqrt(0.1 * 8 / 2), about 0.632 per component.
const char synth_doc[] =
    "_SynthEngine(type=\"tone\", snr_mode=\"auto\", fs=1000000.0, freq=0.0, snr=100.0, seed=0, sps=8, "
    "pn_length=7, pn_poly=0, lfsr=\"galois\", f_end=0.0)\n"
    "--\n\n"
    "Streaming signal source: an endless complex64 stream of one waveform\n"
    "type, optionally pulse-shaped, on a carrier offset, in AWGN.\n\n"
    "The stream is bit-exact however it is cut into step() and steps()\n"
    "calls, and resumes from get_state() in an engine built and configured\n"
    "the same way.\n\n"
    "Parameters\n----------\n"
    "type : {\"tone\", \"noise\", \"pn\", \"bpsk\", \"qpsk\", \"chirp\", \"bits\", \"symbols\", \"dsss\"}, optional\n"
    "    Waveform. pn and bpsk map PN chips to +-1, qpsk takes two chips per\n"
    "    symbol (I then Q); bits, symbols and dsss play what set_bits(),\n"
    "    set_symbols() and set_dsss() / set_dsss_cont() attach.\n"
    "snr_mode : {\"auto\", \"fs\", \"ebno\", \"esno\"}, optional\n"
    "    What snr refers to: the full sample-rate band (fs), the symbol\n"
    "    (esno) or the bit (ebno). auto is esno for bpsk and qpsk, fs for\n"
    "    every other type.\n"
    "fs : float, optional\n    Sample rate in Hz.\n"
    "freq : float, optional\n"
    "    Carrier offset in Hz (the chirp's start frequency for a chirp).\n"
    "snr : float, optional\n"
    "    SNR in dB for unit signal power; 100 or more (or NaN) adds no\n"
    "    noise. A noise engine always gives unit-power noise.\n"
    "seed : int, optional\n"
    "    Noise seed, taken modulo 2**32; also the PN register seed (0 gives 1).\n"
    "sps : int, optional\n"
    "    Samples per symbol (per chip for pn, bpsk, qpsk and dsss); below 2\n"
    "    means 1. A 32-bit signed integer.\n"
    "pn_length : int, optional\n    PN register length.\n"
    "pn_poly : int, optional\n"
    "    PN feedback mask (Galois right-shift convention), taken modulo\n"
    "    2**64; 0 selects the maximal-length mask of pn_length.\n"
    "lfsr : {\"galois\", \"fibonacci\"}, optional\n    PN register realisation.\n"
    "f_end : float, optional\n    Chirp end frequency in Hz (see set_chirp_span()).\n\n"
    "Raises\n------\n"
    "ValueError\n    An unknown type, snr_mode or lfsr word (checked in that order).\n"
    "MemoryError\n"
    "    \"tessel_synth_create returned NULL\": a pn, bpsk or qpsk engine without\n"
    "    a PN register (pn_poly 0 with pn_length outside 2 ... 64, or a\n"
    "    pn_length outside 1 ... 64), or a failed allocation.\n\n"
    "Notes\n-----\n"
    "Every sample is ``sym * carrier + noise`` in float32. The noise sigma\n"
    "per component is ``sqrt(10**(-snr_eff/10) / 2)`` with snr_eff the SNR\n"
    "over the sample band: snr for fs, ``snr - 10 log10(sps)`` for esno,\n"
    "``snr + 10 (log10(b) - log10(sps))`` for ebno (b = 2 for qpsk).\n\n"
    "Examples\n--------\n"
    ">>> import numpy as np\n"
    ">>> from zelkor import tessel\n"
    ">>> g = tessel._SynthEngine(\"bpsk\", fs=1e6, freq=10e3, snr=10, sps=8, seed=1)\n"
    ">>> g.set_rrc(tessel.rrc_taps(0.35, 8, 4))\n"
    ">>> x = g.steps(4096)\n"
    ">>> x.dtype, x.shape\n(dtype('complex64'), (4096,))\n";

// The flags decide how each function is called: METH_O passes the argument itself, METH_VARARGS a
// tuple, METH_NOARGS a null second parameter. The entries without kw_method accept no keywords,
// which the "/" in their signatures records. As with the PN table, the vector must not change once
// the type has its address.
std::vector<PyMethodDef> synth_methods = py::method_table({
    {
        {"reset", py::void_method<tessel_synth_t, tessel_synth_reset>, METH_NOARGS,
         PyDoc_STR("reset()\n--\n\nRestart the stream from its first sample.\n\n"
                   "Clocks, positions, filter history, oscillator, noise and PN register\n"
                   "go back to their state after creation; every configuration (pattern,\n"
                   "stream, code, shaping, pinned chirp span) is kept. A polyphase\n"
                   "filter primes itself again.\n\n"
                   "Returns\n-------\nNone\n")},
        {"step", synth_step, METH_NOARGS,
         PyDoc_STR("step()\n--\n\nThe next sample.\n\n"
                   "Returns\n-------\ncomplex\n"
                   "    The sample's float32 parts widened to double: the same sample and\n"
                   "    state change as steps(1)[0].\n\n"
                   "Examples\n--------\n>>> tessel._SynthEngine(\"tone\", fs=1.0).step()\n(1+0j)\n")},
        {"steps", synth_steps, METH_VARARGS,
         PyDoc_STR("steps(n=1, /)\n--\n\nThe next n samples.\n\n"
                   "Parameters\n----------\nn : int, optional\n    Number of samples (positional only).\n\n"
                   "Returns\n-------\nndarray of complex64\n    A new array of n samples; empty for n = 0.\n\n"
                   "Raises\n------\nValueError\n    n is negative (NumPy's array creation refuses it).\n\n"
                   "Examples\n--------\n>>> tessel._SynthEngine(\"tone\", fs=1.0).steps(2)\n"
                   "array([1.+0.j, 1.+0.j], dtype=complex64)\n")},
        {"set_rrc", synth_set_rrc, METH_O,
         PyDoc_STR("set_rrc(taps, /)\n--\n\nShape the symbols with real taps (normally unit-energy RRC taps).\n\n"
                   "The taps are scaled by sqrt(sps). At a power-of-two sps the shaping\n"
                   "runs as an sps-phase polyphase interpolator whose first sps outputs\n"
                   "are discarded; at any other sps as a FIR over the zero-stuffed\n"
                   "symbols. A second call replaces the filter. Types without symbols\n"
                   "(tone, noise, chirp) ignore the call.\n\n"
                   "Parameters\n----------\ntaps : array_like of float32\n"
                   "    Converted with NumPy's safe casting (a float64 ndarray is\n"
                   "    refused, a list of floats accepted) and flattened.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n    \"set_rrc: empty taps or alloc failed\".\n"
                   "TypeError\n    The taps do not convert safely to float32.\n\n"
                   "Examples\n--------\n>>> g = tessel._SynthEngine(\"bpsk\", sps=8)\n"
                   ">>> g.set_rrc(tessel.rrc_taps(0.35, 8, 4))\n")},
        {"set_symbols", synth_set_symbols, METH_O,
         PyDoc_STR("set_symbols(symbols, /)\n--\n\nThe stream a symbols engine plays, cyclically, sps samples each.\n\n"
                   "Parameters\n----------\nsymbols : array_like of complex64\n"
                   "    Cast to complex64 whatever its type, and flattened.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n"
                   "    \"set_symbols: empty stream or not a symbols synth\".\n\n"
                   "Examples\n--------\n>>> g = tessel._SynthEngine(\"symbols\", sps=2)\n"
                   ">>> g.set_symbols([1, 1j])\n>>> g.steps(4)\n"
                   "array([1.+0.j, 1.+0.j, 0.+1.j, 0.+1.j], dtype=complex64)\n")},
        {"set_dsss", py::kw_method(synth_set_dsss), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("set_dsss(acq_code=None, acq_reps=1, data_code=None, payload=None, sync=None, crc=1)\n--\n\n"
                   "A DSSS burst, played cyclically as BPSK chips at sps samples each.\n\n"
                   "The burst is acq_reps copies of acq_code, unmodulated, then every bit\n"
                   "of the frame [sync | payload | CRC-16 of the payload when crc is\n"
                   "non-zero and the payload is not empty] XORed onto data_code. A\n"
                   "continuous configuration (set_dsss_cont()) keeps precedence.\n\n"
                   "Parameters\n----------\nacq_code, data_code, payload, sync : array_like of uint8, optional\n"
                   "    One bit per element (bit 0 read); None is empty.\n"
                   "acq_reps : int, optional\n    Repetitions of acq_code; values below 1 count as 0.\n"
                   "crc : int, optional\n    Non-zero appends the CRC-16.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n"
                   "    \"set_dsss: invalid burst geometry (frame bits need a data code;\n"
                   "    burst must be non-empty), or not a dsss synth\".\n\n"
                   "Examples\n--------\n>>> g = tessel._SynthEngine(\"dsss\", sps=2)\n"
                   ">>> g.set_dsss(acq_code=[1, 0, 1], acq_reps=2, data_code=[0, 1], payload=[1, 0], crc=0)\n")},
        {"set_dsss_cont", py::kw_method(synth_set_dsss_cont), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("set_dsss_cont(code, chips_per_symbol, data=\"prbs\", payload=None)\n--\n\n"
                   "Continuous DSSS: the code repeated without end, each chip XORed with\n"
                   "the data bit of its data symbol.\n\n"
                   "Parameters\n----------\ncode : array_like of uint8\n"
                   "    Spreading code, one chip per element (bit 0 read).\n"
                   "chips_per_symbol : float\n"
                   "    Data-symbol length in chips, at least 1; any fraction (the data\n"
                   "    clock free-runs against the code).\n"
                   "data : {\"none\", \"bits\", \"prbs\"}, optional\n"
                   "    The data: none (the code alone), bits (the payload, cycled) or\n"
                   "    prbs (the engine's PN register, one step per data symbol).\n"
                   "    Ignored when a payload is given.\n"
                   "payload : array_like of uint8, optional\n    Data bits (bit 0 read); makes data \"bits\".\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n"
                   "    \"set_dsss_cont: data must be 'none', 'prbs', or 'bits'\" (before the\n"
                   "    arrays are converted), or \"set_dsss_cont: invalid geometry (need a\n"
                   "    code, chips_per_symbol >= 1, a payload for data='bits', a valid\n"
                   "    pn_length for data='prbs'), or not a dsss synth\".\n\n"
                   "Examples\n--------\n>>> g = tessel._SynthEngine(\"dsss\", sps=1)\n"
                   ">>> g.set_dsss_cont([0, 1], 1.5, data=\"none\")\n>>> g.steps(4).real\n"
                   "array([ 1., -1.,  1., -1.], dtype=float32)\n")},
        {"set_dsss_window", py::kw_method(synth_set_dsss_window), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("set_dsss_window(code_only_symbols, frame_symbols)\n--\n\n"
                   "In continuous DSSS, send the code alone for the first\n"
                   "code_only_symbols of every frame_symbols data symbols.\n\n"
                   "The payload runs on across the windows; the PRBS does not advance\n"
                   "during code-only symbols. frame_symbols 0 is no window. Other types\n"
                   "ignore the call.\n\n"
                   "Parameters\n----------\ncode_only_symbols, frame_symbols : int\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n"
                   "    \"set_dsss_window: symbol counts must be >= 0\", or\n"
                   "    \"set_dsss_window: code_only_symbols must not exceed a non-zero\n"
                   "    frame_symbols\".\n")},
        {"set_bits", synth_set_bits, METH_VARARGS,
         PyDoc_STR("set_bits(pattern, modulation=1, /)\n--\n\nThe bit pattern a bits engine plays, cyclically.\n\n"
                   "Parameters\n----------\npattern : array_like of uint8\n"
                   "    Bits, first first; any non-zero element is a 1. Flattened.\n"
                   "modulation : int, optional\n"
                   "    0: one bit per symbol, amplitude 0 or 1; 1: BPSK (0 -> +1,\n"
                   "    1 -> -1); 2: Gray-coded QPSK at 45, 135, 225 and 315 degrees\n"
                   "    (00, 01, 11, 10), first bit most significant.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n"
                   "    \"set_bits: empty pattern, modulation not in 0..2, or not a bits synth\".\n\n"
                   "Examples\n--------\n>>> g = tessel._SynthEngine(\"bits\", sps=2)\n"
                   ">>> g.set_bits([1, 0, 1], 0)\n>>> g.steps(6).real\n"
                   "array([1., 1., 0., 0., 1., 1.], dtype=float32)\n")},
        {"get_wtype", raw_get<uint32_t, tessel_synth_get_wtype>, METH_NOARGS,
         PyDoc_STR("get_wtype()\n--\n\nThe waveform type as its number (0 tone ... 8 dsss).")},
        {"set_wtype", set_wtype_m, METH_VARARGS,
         PyDoc_STR("set_wtype(value, /)\n--\n\nOverwrite the waveform type number, unchecked (taken modulo\n"
                   "2**32). Parts are neither made nor dropped; a type whose parts or\n"
                   "data are missing generates zeros or holds its symbol.")},
        {"get_nsps", raw_get<int32_t, tessel_synth_get_nsps>, METH_NOARGS,
         PyDoc_STR("get_nsps()\n--\n\nSamples per symbol.")},
        {"set_nsps", set_nsps_m, METH_VARARGS,
         PyDoc_STR("set_nsps(value, /)\n--\n\nOverwrite samples per symbol, unchecked (32-bit signed); generation\n"
                   "counts values below 1 as 1.")},
        {"get_sym_pos", raw_get<int32_t, tessel_synth_get_sym_pos>, METH_NOARGS,
         PyDoc_STR("get_sym_pos()\n--\n\nSample position inside the current symbol.")},
        {"set_sym_pos", set_sym_pos_m, METH_VARARGS,
         PyDoc_STR("set_sym_pos(value, /)\n--\n\nOverwrite the position inside the symbol, unchecked (32-bit\n"
                   "signed); generation counts a position outside [0, sps) as 0.")},
        {"get_cur_re", raw_get<float, tessel_synth_get_cur_re>, METH_NOARGS,
         PyDoc_STR("get_cur_re()\n--\n\nReal part of the held symbol (float32, widened).")},
        {"set_cur_re", set_cur_re_m, METH_VARARGS,
         PyDoc_STR("set_cur_re(value, /)\n--\n\nOverwrite the held symbol's real part, rounded to float32.\n\n"
                   "Examples\n--------\n>>> g = tessel._SynthEngine()\n>>> g.set_cur_re(0.1)\n>>> g.get_cur_re()\n"
                   "0.10000000149011612\n")},
        {"get_cur_im", raw_get<float, tessel_synth_get_cur_im>, METH_NOARGS,
         PyDoc_STR("get_cur_im()\n--\n\nImaginary part of the held symbol (float32, widened).")},
        {"set_cur_im", set_cur_im_m, METH_VARARGS,
         PyDoc_STR("set_cur_im(value, /)\n--\n\nOverwrite the held symbol's imaginary part, rounded to float32.")},
    },
    py::lifecycle_methods<tessel_synth_t, tessel_synth_destroy>(),
    py::state_methods<tessel_synth_t, tessel_synth_state_bytes, tessel_synth_get_state, tessel_synth_set_state>(),
    {
        {"set_chirp_span", py::kw_method(synth_set_chirp_span), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("set_chirp_span(span)\n--\n\nPin a chirp's sweep: from freq to f_end over span samples, then hold\n"
                   "f_end.\n\n"
                   "Only the first non-zero span counts; an unpinned chirp holds freq.\n"
                   "Other types ignore the call.\n\n"
                   "Parameters\n----------\nspan : int\n    Samples, taken modulo 2**64.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Examples\n--------\n>>> g = tessel._SynthEngine(\"chirp\", fs=1.0, freq=0.1, f_end=0.3)\n"
                   ">>> g.set_chirp_span(100)\n")},
    },
});

// ===========================================================================
// Gold
// ===========================================================================

PyTypeObject Gold_Type;
using Gold = py::handle_traits<gold_t, gold_destroy>;

// The arguments are not tested here beyond their conversion. A zero seed or a length outside the
// range is left to gold_create, so it is reported as a MemoryError.
int gold_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* k[] = {"taps_a", "seed_a", "taps_b", "seed_b", "length", nullptr};
    // The default chips can be checked by hand. The registers shift upwards, so the first ten
    // chips are the bits of 350 ^ 73 = 279 from bit 9 down: 0100010111, the start of the example
    // in the class docstring.
    unsigned long long taps_a = 934, seed_a = 350, taps_b = 567, seed_b = 73;
    uint32_t length = 10;
    // Tap masks and seeds use "K" and wrap modulo 2**64, while the length passes through the
    // converter that wraps modulo 2**32. A length of 2**32 + 10 therefore means 10.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|KKKKO&:Gold", py::kwnames(k), &taps_a, &seed_a, &taps_b, &seed_b,
                                     py::conv_u32_mask, &length))
        return -1;
    return Gold::reinit(self, "gold_create",
                        [&] { return gold_create(taps_a, seed_a, taps_b, seed_b, length); });
}

// The counterpart of pn_bytes: both registers have a fixed size in the blob whatever the length,
// so the handle is accepted for the template's sake and not used.
uint64_t gold_bytes(gold_t*) { return gold_state_bytes(); }

// The tap convention differs from that of PN: here bit k stands for stage k + 1 and the registers
// shift upwards, so a mask cannot be carried from one class to the other unchanged. For instance
// 934 has bits 1, 2, 5, 7, 8 and 9 set, which are stages 2, 3, 6, 8, 9 and 10.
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
    "up by one, the parity of reg & taps entering at stage 1.\n\n"
    "The GPS C/A codes are members. Register A is G1 (taps_a=0x204: stages 3\n"
    "and 10; seed_a=0x3FF, all ones); register B is G2 (taps_b=0x3A6: stages\n"
    "2, 3, 6, 8, 9, 10) started at the state G2 reaches when it is stepped\n"
    "1023 - delay times from all ones, where delay is the satellite's G2 delay\n"
    "in chips (5 for PRN 1, 6 for PRN 2, ..., 862 for PRN 32). Stepping G2 by\n"
    "delay itself gives another member of the family, not the satellite's\n"
    "code: the C/A code uses G2 delayed by delay chips, which is G2 advanced\n"
    "by 1023 - delay.\n\n"
    "Examples\n--------\n"
    ">>> Gold().generate(15)\n"
    "array([0, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1], dtype=uint8)\n\n"
    "The C/A code of PRN 1 (G2 delay 5 chips), whose first ten chips are\n"
    "1100100000 (octal 1440):\n\n"
    ">>> def g2_start(delay):\n"
    "...     r = 0x3FF\n"
    "...     for _ in range(1023 - delay):\n"
    "...         r = ((r << 1) | (bin(r & 0x3A6).count(\"1\") & 1)) & 0x3FF\n"
    "...     return r\n"
    ">>> ca = Gold(taps_a=0x204, seed_a=0x3FF, taps_b=0x3A6, seed_b=g2_start(5))\n"
    ">>> ca.generate(10)\n"
    "array([1, 1, 0, 0, 1, 0, 0, 0, 0, 0], dtype=uint8)\n";

// The generate method comes from the same template as that of PN, with gold_generate bound in, so
// a change to its argument handling reaches both classes.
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
    py::lifecycle_methods<gold_t, gold_destroy>(),
    py::state_methods<gold_t, gold_bytes, gold_get_state, gold_set_state>(),
});

// ===========================================================================
// Module
// ===========================================================================

PyModuleDef module_def = py::module_def(
    "tessel",
    PyDoc_STR("Waveform library: PN and Gold code generators, the streaming synth\n"
              "engine (_SynthEngine), root-raised-cosine and raised-cosine pulses and\n"
              "taps, DSSS spreading, BPSK/QPSK maps, SNR conversions and CRC-16 over\n"
              "unpacked bits (one bit per uint8, first bit first)."),
    module_functions);

}  // namespace

// Runs when the module is first imported. On failure it returns null with the exception left set
// by the step that failed. The steps depend on each other: NumPy's function table must be loaded
// before any array call, and a type must be ready before it is published under a name.
PyMODINIT_FUNC PyInit_tessel(void)
{
    // The definitions fill in static type objects and must precede PyType_Ready, which reads the
    // slots and the method table from them. CPython takes the part of the name before the last dot
    // as the type's __module__.
    py::define_handle_type<pn_t, pn_destroy>(PN_Type, "tessel.PN", pn_doc, pn_init, pn_methods.data());
    py::define_handle_type<tessel_synth_t, tessel_synth_destroy>(Synth_Type, "tesselgen._SynthEngine", synth_doc,
                                                                 synth_init, synth_methods.data());
    py::define_handle_type<gold_t, gold_destroy>(Gold_Type, "tessel.Gold", gold_doc, gold_init, gold_methods.data());

    // 1. NumPy's array interface.
    if (py::import_numpy() < 0) return nullptr;

    // 2. The handle types, readied in this order: PN, _SynthEngine, Gold, Frame.
    for (PyTypeObject* t : {&PN_Type, &Synth_Type, &Gold_Type, tessel_frame_type()})
        if (PyType_Ready(t) < 0) return nullptr;

    // 3. The frame types: the struct sequences FrameLayout and FrameCheck
    //    (once per process), then FrameDesc, which is handed both.
    PyTypeObject* frame_layout_t = tessel_frame_layout_type();
    // When the first type could not be made the second is not attempted, so no further Python call
    // runs with an exception pending. A null carries over into frame_check_t, and the single test
    // below catches both failures.
    PyTypeObject* frame_check_t = frame_layout_t ? tessel_frame_check_type() : nullptr;
    if (!frame_check_t || PyType_Ready(tessel_frame_desc_type()) < 0) return nullptr;

    // 4. The module: docstring, functions, no per-module state, no constants.
    py::ref m(PyModule_Create(&module_def));
    // The types made so far are not undone on this path. They are static objects that outlive the
    // failed import, not something this function owns.
    if (!m) return nullptr;

    // 5. Names, in this order: PN, _SynthEngine, Gold, Frame, FrameLayout,
    //    FrameCheck, FrameDesc.
    const py::type_entry names[] = {
        {"PN", &PN_Type},
        {"_SynthEngine", &Synth_Type},
        {"Gold", &Gold_Type},
        {"Frame", tessel_frame_type()},
        {"FrameLayout", frame_layout_t},
        {"FrameCheck", frame_check_t},
        {"FrameDesc", tessel_frame_desc_type()},
    };
    // PyModule_AddObjectRef takes its own reference and does not consume the one passed in, so
    // neither success nor failure leaves anything to release here. On failure the ref drops the
    // half-filled module.
    for (const py::type_entry& e : names)
        if (PyModule_AddObjectRef(m.get(), e.attr, reinterpret_cast<PyObject*>(e.type)) < 0) return nullptr;
    // Gives up ownership so that the import machinery receives the reference. Without the release,
    // the ref would free the module as this function returns.
    return m.release();
}
