// The Python type Synth ("zelkor.tessel.Synth"): one composable source, a
// tessel_source_t filled from 35 settings, the rate it plays at standing
// alone, and the synth engine built from both on first use.
//
// The settings are declared once, in the table below, in constructor order:
// each entry names its field, its conversion (which differs between the
// constructor and a property assignment for seed, pn_poly, span and
// acq_reps), its default and how it reads back.  __init__, the 35 properties
// and their deletion all run from that table.
//
// steps() runs the engine without the interpreter lock, the object busy
// meanwhile (zk::py::busy_guard): another thread's call on it (__init__,
// reset, step, a second steps, any property) raises RuntimeError "busy:
// another thread is using this object" and changes nothing.
#include "compose_binding.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform.h"
#include "pn.h"
#include "source_renderer.h"
#include "tessel_synth.h"

namespace {

namespace py = zk::py;

// Zero until compose_synth_type() fills it in. The empty tp_name marks that state, and as_synth,
// compose_is_synth and compose_synth_from_source all work on this one static type.
PyTypeObject Synth_Type;

// A plain reinterpretation with no type check. The slots and methods of Synth_Type may use it on
// self; for an object from elsewhere, compose_is_synth has to be asked first.
synth_object* as_synth(PyObject* o) { return reinterpret_cast<synth_object*>(o); }

// How a setting converts, is stored and reads back.
enum class conv : uint8_t {
    // The index is the word's position in its table, so reordering a table changes what stored
    // records mean as well as which default def_i selects.
    word,     // an enumeration word; stored as its index
    // For example (1000.0, 2000.0) stores 1000 in the field and 2000 in hi_off and sets the bit; a
    // later plain 5 stores 5, writes 0 to the high field and clears the bit.
    range,    // a range value: low in the field, high in hi_off, `bit` in ranged
    f64,      // a float
    i32,      // an int in the signed 32-bit range, stored as 32 bits, read signed
    // The constructor turns 2**32 + 5 into 5. An assignment of the same number raises
    // OverflowError, while an assignment of -1 is kept as its bit pattern and reads back as
    // 4294967295.
    seed,     // constructor: an int modulo 2**32; property: signed 32-bit; read 0 .. 2**32 - 1
    // Both ways the stored 64 bits are the same kind of value, but the constructor wraps -1 to
    // 2**64 - 1 where an assignment of -1 raises OverflowError.
    poly,     // constructor: an int modulo 2**64; property: 0 .. 2**64 - 1; read unsigned
    // A stored -1 fills all 64 bits and reads back as 2**64 - 1. A span of 2**40 is accepted by
    // the constructor but is too large for an assignment.
    i64,      // constructor: signed 64-bit; property: signed 32-bit; stored sign-extended, read unsigned
    bits,     // a bit pattern (a tessel_seq_t literal)
    symbols,  // the points of a symbols source
};

// Pairs a word table with the error text that lists its words by hand. agree() lets the compiler
// compare the two, so the list in the message cannot drift from the table unnoticed.
struct words {
    zk::word_table w;  // the enumeration's table, in index order
    const char* fmt;   // the ValueError for another word, one %s for it
    constexpr bool agree() const { return zk::lists_words(fmt, w); }
};

constexpr words kType = {TESSEL_TYPE_WORDS,
                         "invalid type '%s' (choices: tone, noise, pn, bpsk, qpsk, chirp, bits, symbols, dsss)"};
constexpr words kSnrMode = {TESSEL_SNR_MODE_WORDS, "invalid snr_mode '%s' (choices: auto, fs, ebno, esno)"};
constexpr words kLfsr = {PN_LFSR_WORDS, "invalid lfsr '%s' (choices: galois, fibonacci)"};
constexpr words kLifetime = {TESSEL_DOPPLER_LIFETIME_WORDS,
                             "invalid doppler_lifetime '%s' (choices: per_instance, persist)"};
constexpr words kModulation = {TESSEL_BITMOD_WORDS, "invalid modulation '%s' (choices: none, bpsk, qpsk)"};
constexpr words kPulse = {TESSEL_PULSE_WORDS, "invalid pulse '%s' (choices: rect, rrc)"};
constexpr words kCrc = {TESSEL_CRC_WORDS, "invalid crc '%s' (choices: none, crc16)"};
// Evaluated at compile time: a word added to one of these tables but not to its message, or the
// reverse, stops the build here.
static_assert(kType.agree() && kSnrMode.agree() && kLfsr.agree() && kLifetime.agree() && kModulation.agree() &&
              kPulse.agree() && kCrc.agree());

// One row of the settings table. Which members count depends on kind: hi_off and bit are for
// ranges, w for words, and the two defaults are split by whether the value is floating point or
// integer. The bits and symbols kinds have no default here, as their default is an empty buffer.
struct setting {
    const char* name;
    conv kind;
    size_t off;         // the stored value in synth_object
    size_t hi_off;      // range: the high value
    uint32_t bit;       // range: its TESSEL_RANGED_* bit
    const words* w;     // word: the enumeration
    double def_f;       // default of range and f64
    int64_t def_i;      // default of the integer kinds and word (its index)
    const char* doc;
};

// The offset is counted from the start of synth_object, not of the record inside it, so that
// field() can reach the record's members and the object's own fs with the same arithmetic.
#define SRC(f) (offsetof(synth_object, src) + offsetof(tessel_source_t, f))

// Constructor order; fs (35th) is also stored first by __init__.
const setting kSettings[] = {
    {"type", conv::word, SRC(type), 0, 0, &kType, 0, 0,
     "str: the waveform: \"tone\", \"noise\", \"pn\", \"bpsk\", \"qpsk\", \"chirp\", \"bits\",\n"
     "\"symbols\" or \"dsss\"."},
    {"freq", conv::range, SRC(freq), SRC(freq_hi), TESSEL_RANGED_FREQ, nullptr, 0.0, 0,
     "float or (float, float): carrier or offset frequency in Hz (the chirp's start\n"
     "frequency); a (low, high) pair is drawn per instance. Alias ``f_start``."},
    {"snr", conv::range, SRC(snr), SRC(snr_hi), TESSEL_RANGED_SNR, nullptr, 100.0, 0,
     "float or (float, float): signal-to-noise ratio in dB, read per ``snr_mode``;\n"
     "100 or more is clean (no noise)."},
    {"snr_mode", conv::word, SRC(snr_mode), 0, 0, &kSnrMode, 0, 0,
     "str: how ``snr`` is read: \"auto\" (Es/N0 for bpsk and qpsk, per data bit for\n"
     "dsss, else over the sample band), \"fs\" (over the sample band), \"ebno\"\n"
     "(per bit) or \"esno\" (per symbol). A dsss source reads \"auto\", \"ebno\" and\n"
     "\"esno\" alike, per data bit: over its processing gain, the samples of a\n"
     "data bit (fs / symbol_rate when continuous, else len(data_code) * sps).\n"
     "In a Segment.sum every noisy source but the first has its snr read per\n"
     "sample whatever its snr_mode (see Segment.sum)."},
    {"seed", conv::seed, SRC(seed), 0, 0, nullptr, 0, 0,
     "int: seed of the noise and PN streams and of the values drawn for the\n"
     "source, 0 to 2**32 - 1 (the constructor takes any int modulo 2**32; an\n"
     "assignment takes the signed 32-bit range and keeps its bit pattern)."},
    {"sps", conv::i32, SRC(sps), 0, 0, nullptr, 0, 1,
     "int: samples per symbol (PSK, bits, symbols) or per chip (pn, dsss)."},
    {"pn_length", conv::i32, SRC(pn_length), 0, 0, nullptr, 0, 15,
     "int: PN register length; the period is 2**pn_length - 1."},
    {"pn_poly", conv::poly, SRC(pn_poly), 0, 0, nullptr, 0, 0,
     "int: PN feedback polynomial, 0 to 2**64 - 1; 0 selects the maximal-length\n"
     "polynomial for ``pn_length``."},
    {"lfsr", conv::word, SRC(lfsr), 0, 0, &kLfsr, 0, 0, "str: PN register form, \"galois\" or \"fibonacci\"."},
    {"level", conv::range, SRC(level), SRC(level_hi), TESSEL_RANGED_LEVEL, nullptr, 0.0, 0,
     "float or (float, float): power in the mix in dB relative to full scale (0 is\n"
     "unit power; the mixing gain is 10**(level / 20))."},
    {"background", conv::i32, SRC(background), 0, 0, nullptr, 0, 0,
     "int: non-zero marks a source of the static background (render plans)."},
    {"f_end", conv::range, SRC(f_end), SRC(f_end_hi), TESSEL_RANGED_F_END, nullptr, 0.0, 0,
     "float or (float, float): chirp end frequency in Hz."},
    {"span", conv::i64, SRC(span), 0, 0, nullptr, 0, 0,
     "int: chirp sweep length in samples; 0 sweeps over the instance's on-time.\n"
     "Read as unsigned 64-bit; an assignment takes the signed 32-bit range."},
    {"doppler", conv::range, SRC(doppler), SRC(doppler_hi), TESSEL_RANGED_DOPPLER, nullptr, 0.0, 0,
     "float or (float, float): clock Doppler in ppm: the time base is scaled by\n"
     "f = 1 + (doppler + doppler_rate * t) * 1e-6 through a Doppler channel, whose\n"
     "interpolator keeps the images of a component within +-0.40 fs at least\n"
     "60 dB down; above that they grow (40 dB down at 0.42 fs, 20 dB at 0.45 fs,\n"
     "10 dB at 0.47 fs) and the signal droops (0.9 dB at 0.45 fs): keep a\n"
     "Doppler source's signal within +-0.40 fs (see the class notes)."},
    {"doppler_rate", conv::range, SRC(doppler_rate), SRC(doppler_rate_hi), TESSEL_RANGED_DOPPLER_RATE, nullptr, 0.0,
     0, "float or (float, float): linear Doppler ramp in ppm per second of stream time."},
    {"carrier_hz", conv::f64, SRC(carrier_hz), 0, 0, nullptr, 0.0, 0,
     "float: RF carrier in Hz the ppm figures refer to; 0 warps the clock without\n"
     "rotating the carrier."},
    {"doppler_lifetime", conv::word, SRC(doppler_lifetime), 0, 0, &kLifetime, 0, 0,
     "str: \"per_instance\" (a Doppler channel per instance, its clock t counted\n"
     "from the instance's start) or \"persist\" (one channel for the source's\n"
     "place in its segment, made at the first instance that draws a Doppler,\n"
     "with that draw, and kept, its clock running on, through every later one:\n"
     "later draws are not played, and the SigMF annotations list the kept one)."},
    {"bits", conv::bits, SRC(payload), 0, 0, nullptr, 0, 0,
     "bytes or None: the payload bits, one octet per bit (the bits source's\n"
     "pattern, a framed payload, a DSSS payload). Assign bytes, a \"0\"/\"1\" text,\n"
     "a \"0x..\" hex text, a sequence of ints or None; deleting empties it.\n"
     "Aliases ``pattern`` and ``payload`` (constructor)."},
    {"modulation", conv::word, SRC(modulation), 0, 0, &kModulation, 0, 1,
     "str: bits source modulation: \"none\" (amplitude 0 or 1), \"bpsk\" or \"qpsk\"."},
    {"pulse", conv::word, SRC(pulse), 0, 0, &kPulse, 0, 0, "str: pulse shape, \"rect\" or \"rrc\"."},
    {"rrc_beta", conv::f64, SRC(rrc_beta), 0, 0, nullptr, 0.35, 0, "float: root-raised-cosine roll-off."},
    {"rrc_span", conv::i32, SRC(rrc_span), 0, 0, nullptr, 0, 8,
     "int: root-raised-cosine span in symbols (2 * rrc_span * sps + 1 taps)."},
    {"symbols", conv::symbols, SRC(symbols), 0, 0, nullptr, 0, 0,
     "numpy.ndarray of complex64 or None: the points of a symbols source, a new\n"
     "array on every read. Assign anything NumPy casts to complex64 (any shape,\n"
     "taken in C order) or None; deleting empties it."},
    {"acq_code", conv::bits, SRC(acq_code), 0, 0, nullptr, 0, 0,
     "bytes or None: acquisition (preamble) code bits, repeated ``acq_reps`` times\n"
     "at the head of a frame; the forms of ``bits``."},
    {"acq_reps", conv::i64, SRC(acq_reps), 0, 0, nullptr, 0, 1,
     "int: repetitions of ``acq_code``. Read as unsigned 64-bit (a negative value\n"
     "is stored sign-extended); an assignment takes the signed 32-bit range."},
    {"data_code", conv::bits, SRC(data_code), 0, 0, nullptr, 0, 0,
     "bytes or None: DSSS spreading code bits; its length is the spreading factor."},
    {"sync", conv::bits, SRC(sync), 0, 0, nullptr, 0, 0,
     "bytes or None: frame-sync word bits between the preamble and the payload."},
    {"crc", conv::word, SRC(crc), 0, 0, &kCrc, 0, 1,
     "str: frame trailer, \"none\" or \"crc16\" (CRC-16 over the payload of a framed\n"
     "source)."},
    {"rs_depth", conv::i32, SRC(rs_depth), 0, 0, nullptr, 0, 0,
     "int: Reed-Solomon (255,223) interleaving depth; 0 for no outer code."},
    {"randomise", conv::i32, SRC(randomise), 0, 0, nullptr, 0, 0,
     "int: pseudo-randomiser: 0 off, 1 the CCSDS 131071-bit sequence, 2 the CCSDS\n"
     "255-bit sequence."},
    {"attach_asm", conv::i32, SRC(attach_asm), 0, 0, nullptr, 0, 0,
     "int: non-zero prepends the attached sync marker 0x1ACFFC1D."},
    {"convolutional", conv::i32, SRC(convolutional), 0, 0, nullptr, 0, 0,
     "int: non-zero applies the rate-1/2 K = 7 convolutional code over the frame."},
    {"symbol_rate", conv::f64, SRC(symbol_rate), 0, 0, nullptr, 0.0, 0,
     "float: DSSS only: above 0 selects continuous DSSS at this symbol rate in Hz;\n"
     "0 or less sends a burst."},
    {"dsss_code_only", conv::i32, SRC(dsss_code_only), 0, 0, nullptr, 0, 0,
     "int: continuous DSSS only: non-zero sends the spreading code without data."},
    {"fs", conv::f64, offsetof(synth_object, fs), 0, 0, nullptr, 1000000.0, 0,
     "float: sample rate in Hz when the source plays standing alone (a Segment\n"
     "carries its own)."},
};

#undef SRC

// Taken from the table itself; the array sizes and loops in synth_init follow from it.
constexpr int kCount = static_cast<int>(sizeof kSettings / sizeof kSettings[0]);
// The format string and the list of &a[...] arguments in synth_init are written out for exactly 35
// objects. Adding or removing a row must change those two places along with this number.
static_assert(kCount == 35);
// fs has to stay the last row. synth_init converts and stores it apart from the others and lets
// its loops run over the indices below kFs, so a row placed after fs would be taken for fs.
constexpr int kFs = kCount - 1;

// A converted value, held until it is stored.
struct value {
    // Ranges use lo, hi and ranged, plain floats use lo alone, and the integer kinds and
    // enumeration words share i. Unsigned 64-bit values travel through i as their bit pattern and
    // are cast back in store().
    double lo = 0.0, hi = 0.0;
    bool ranged = false;
    int64_t i = 0;
    // The two buffers belong to this value until store() releases them into the record, so a value
    // that is converted but never stored frees its own memory when it goes out of scope.
    owned_bits bits;
    owned_points points;
};

// The member at byte offset off, read as a T. Nothing checks T against the real member, so the
// width must agree with the kind: store() and synth_get use 32 bits for word, i32 and seed, and 64
// bits for poly and i64.
template <class T>
T& field(synth_object* o, size_t off)
{
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(o) + off);
}

// The value of `o` for setting s, or its default when `o` is nullptr.
// `assign` selects a property assignment's conversion.
bool convert(const setting& s, PyObject* o, bool assign, value& v)
{
    // A missing argument counts as success and takes the table's default. For bits and symbols
    // nothing is set here, so v keeps its empty buffer and storing it empties the setting.
    // Property assignments do not come this way, since synth_set handles deletion itself.
    if (!o) {
        v.lo = s.def_f;
        v.ranged = false;
        v.i = s.def_i;
        return true;
    }
    switch (s.kind) {
    case conv::word: {
        const char* given;
        // The text pointer belongs to o and is used at once, before anything could release o. An
        // argument that is not a str fails here with TypeError; an unknown word fails in the
        // lookup below with the table's own message.
        if (!PyArg_Parse(o, "s", &given)) return false;
        const int k = py::parse_enum_fmt(given, s.w->w, s.w->fmt);
        // A negative index means the word was not found and the exception is already set, so the
        // caller just passes the failure on.
        if (k < 0) return false;
        v.i = k;
        return true;
    }
    case conv::range:
        return parse_range_arg(o, &v.lo, &v.hi, &v.ranged);
    case conv::f64:
        return PyArg_Parse(o, "d", &v.lo) != 0;
    case conv::i32: {
        // The "i" format checks the signed 32-bit range and raises OverflowError outside it, so
        // the later narrowing to 32 bits in store() loses nothing.
        int x;
        if (!PyArg_Parse(o, "i", &x)) return false;
        v.i = x;
        return true;
    }
    case conv::seed: {
        if (assign) {
            int x;
            if (!PyArg_Parse(o, "i", &x)) return false;
            // The cast to uint32_t comes before the widening to 64 bits: -1 becomes 4294967295 in
            // v.i, the same number the constructor yields for -1.
            v.i = static_cast<uint32_t>(x);
            return true;
        }
        uint32_t x;
        if (!py::conv_u32_mask(o, &x)) return false;
        v.i = x;
        return true;
    }
    case conv::poly: {
        if (assign) {
            // PyLong_AsUnsignedLongLong accepts nothing but an int, so objects offering __index__
            // are turned into one first. A float has no __index__ and is refused with TypeError.
            py::ref idx(PyNumber_Index(o));
            if (!idx) return false;
            const unsigned long long x = PyLong_AsUnsignedLongLong(idx.get());
            // The error return of the conversion equals 2**64 - 1, which is also a legal
            // polynomial. The pending exception is what tells them apart.
            if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
            v.i = static_cast<int64_t>(x);
            return true;
        }
        unsigned long long x;
        // "K" takes the low 64 bits without an overflow check, which gives the constructor its
        // modulo 2**64 behaviour: 2**64 + 3 becomes 3.
        if (!PyArg_Parse(o, "K", &x)) return false;
        v.i = static_cast<int64_t>(x);
        return true;
    }
    case conv::i64: {
        if (assign) {
            int x;
            if (!PyArg_Parse(o, "i", &x)) return false;
            // Widening from int to int64_t keeps the sign, so store() writes a negative value
            // sign-extended over all 64 bits.
            v.i = x;
            return true;
        }
        long long x;
        if (!PyArg_Parse(o, "L", &x)) return false;
        v.i = x;
        return true;
    }
    case conv::bits:
        return bits_convert(o, &v.bits);
    case conv::symbols:
        return symbols_convert(o, &v.points);
    }
    return false;
}

// Stores a converted value; runs no Python code.
void store(const setting& s, synth_object* o, value& v)
{
    // Works from the kind alone and cannot fail, which is why synth_init can replace many settings
    // in a row without a way to undo them. It empties the buffers in v, so a value can be stored
    // just once.
    switch (s.kind) {
    case conv::word:
    case conv::i32:
    case conv::seed:
        // One cast serves three kinds because all are kept as 32 bits. An i32 of -5 is stored as
        // 4294967291, and synth_get casts it back to int32_t to return -5.
        field<uint32_t>(o, s.off) = static_cast<uint32_t>(v.i);
        break;
    case conv::poly:
    case conv::i64:
        field<uint64_t>(o, s.off) = static_cast<uint64_t>(v.i);
        break;
    case conv::range:
        field<double>(o, s.off) = v.lo;
        // The high field is cleared for a fixed value, so a record does not carry a leftover high
        // end from an earlier range.
        field<double>(o, s.hi_off) = v.ranged ? v.hi : 0.0;
        // The bit, not the high value, decides whether the setting is a range: synth_get returns a
        // pair when it is set and a single float when it is clear, even if the two ends are equal.
        if (v.ranged) o->src.ranged |= s.bit;
        else o->src.ranged &= ~s.bit;
        break;
    case conv::f64:
        field<double>(o, s.off) = v.lo;
        break;
    case conv::bits:
        // release() hands the buffer over to the record, so v no longer frees it. An empty v
        // passes a null pointer with length 0, which is how None and a missing argument end up as
        // an empty pattern.
        source_seq_adopt(&field<tessel_seq_t>(o, s.off), v.bits.p.release(), v.bits.n);
        break;
    case conv::symbols:
        source_symbols_adopt(&o->src, v.points.p.release(), v.points.n);
        break;
    }
}

// A refused pattern or point list leaves the setting empty (its converter
// empties it first); other refusals leave the setting as it was.
void clear_if_emptied_first(const setting& s, synth_object* o)
{
    // Acts on the bits and symbols kinds and does nothing for the others, so callers need not test
    // the kind. synth_set uses it to delete and before converting; synth_init uses it on the
    // refused setting to leave the same state as a refused assignment.
    if (s.kind == conv::bits) source_seq_clear(&field<tessel_seq_t>(o, s.off));
    else if (s.kind == conv::symbols) source_symbols_adopt(&o->src, nullptr, 0);
}

// Later code relies on o->synth being null after this: engine_of then builds a new engine, and
// synth_reset finds nothing to rewind.
void free_engine(synth_object* o) { py::free_owned<tessel_synth_destroy>(o->synth); }

// The engine, built from the record and fs as they are now when there is
// none yet; nullptr with RuntimeError when the source cannot stand alone or
// another thread's steps() runs it.
tessel_synth_t* engine_of(synth_object* o)
{
    // The lambda runs when o->synth is empty. A failed build leaves no engine behind, so the next
    // call tries again with the settings of that moment. Once built, the engine is reused, and
    // assignments to the record do not reach it.
    return py::built_on_first_use(o->busy, o->synth, [o] {
        tessel_synth_t* e = tessel_source_to_synth(&o->src, o->fs);
        if (!e) PyErr_SetString(PyExc_RuntimeError, "tessel_source_to_synth returned NULL");
        return e;
    });
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

// The keyword dictionary with f_start, pattern and payload moved to their
// targets, on a copy; the caller's own (borrowed) when it holds no alias.
// nullptr with TypeError when an alias comes with its target.
PyObject* map_aliases(PyObject* kwds, py::ref& copy)
{
    // Null here is no failure: the call had no keywords, and no exception is set. The caller must
    // look at PyErr_Occurred() to tell this from an error.
    if (!kwds) return nullptr;
    static const char* const aliases[][3] = {
        {"f_start", "freq", "freq and f_start are aliases \xe2\x80\x94 pass only one"},
        {"pattern", "bits", "bits and pattern are aliases \xe2\x80\x94 pass only one"},
        {"payload", "bits", "bits and payload are aliases \xe2\x80\x94 pass only one"},
    };
    // kw is the dictionary being read, first the caller's and then the copy. The loop has to look
    // in kw and not in kwds, so that a target added for one alias is seen by the next: with
    // pattern and payload both given, pattern becomes bits and payload is then refused because
    // bits is present.
    PyObject* kw = kwds;
    for (const auto& a : aliases) {
        py::ref alias(PyUnicode_FromString(a[0]));
        if (!alias) return nullptr;
        PyObject* value = PyDict_GetItemWithError(kw, alias.get());
        // The lookup returns null for a missing key without an exception and for a failed lookup
        // with one, so both cases need telling apart before moving on to the next alias.
        if (!value) {
            if (PyErr_Occurred()) return nullptr;
            continue;
        }
        py::ref target(PyUnicode_FromString(a[1]));
        if (!target) return nullptr;
        // Looks at keywords alone. With freq given by position and f_start by keyword, the alias
        // is renamed here and the argument parser then raises its own TypeError for freq given
        // twice.
        const int has = PyDict_Contains(kw, target.get());
        if (has < 0) return nullptr;
        if (has) {
            PyErr_SetString(PyExc_TypeError, a[2]);
            return nullptr;
        }
        // The copy is made at the first alias found and shared by those after it, so the caller's
        // dictionary is left unedited and a call without aliases costs no copy.
        if (!copy) {
            copy = py::ref(PyDict_Copy(kwds));
            if (!copy) return nullptr;
            kw = copy.get();
        }
        py::ref held = py::ref::borrow(value);
        // The value was borrowed from the dictionary that is now edited. Setting the target first
        // gives the new entry its own reference before the alias entry drops the old one.
        if (PyDict_SetItem(kw, target.get(), held.get()) < 0 || PyDict_DelItem(kw, alias.get()) < 0) return nullptr;
    }
    return kw;
}

int synth_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Filled on the first call and kept. The extra last slot is static, hence null, and ends the
    // keyword list for the parser; the names come in table order, so a[k] belongs to kSettings[k].
    static const char* kw[kCount + 1];
    if (!kw[0])
        for (int k = 0; k < kCount; ++k) kw[k] = kSettings[k].name;

    // Must live to the end of the function: when an alias was moved, the pointers in a[] are
    // borrowed from this copy, and the conversions below still use them.
    py::ref copy;
    PyObject* mapped = map_aliases(kwds, copy);
    if (!mapped && PyErr_Occurred()) return -1;

    // An argument that was not given stays null, which convert() reads as a request for the
    // default. Each __init__ therefore resets whatever it is not told, instead of keeping the
    // earlier value.
    PyObject* a[kCount] = {};
    if (!PyArg_ParseTupleAndKeywords(args, mapped, "|OOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOO:Synth", py::kwnames(kw),
                                     &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
                                     &a[11], &a[12], &a[13], &a[14], &a[15], &a[16], &a[17], &a[18], &a[19], &a[20],
                                     &a[21], &a[22], &a[23], &a[24], &a[25], &a[26], &a[27], &a[28], &a[29], &a[30],
                                     &a[31], &a[32], &a[33], &a[34]))
        return -1;

    // Every value is converted before the record is touched: fs first, then
    // the table's order, stopping at the first refusal.  The conversions can
    // run Python code; the stores below run none.
    std::vector<value> vals(kCount);
    // Stays -1 when everything converts. Otherwise it names the setting whose exception is
    // pending, and it controls below how much gets stored.
    int failed = -1;  // index of the refused setting
    // fs goes first because it is stored first: if it is refused, nothing at all changes. The loop
    // then skips its index, since k stops short of kFs.
    if (!convert(kSettings[kFs], a[kFs], false, vals[kFs])) failed = kFs;
    for (int k = 0; failed < 0 && k < kFs; ++k)
        if (!convert(kSettings[k], a[k], false, vals[k])) failed = k;

    // Store what converted: fs and the engine go first, then the settings
    // before the refused one (a refused pattern or point list is emptied).
    // Nothing is stored while another thread's steps() runs the engine
    // freed below (a conversion's code may have started one).
    synth_object* o = as_synth(self);
    // Tested after the conversions because those may let another thread run. From here to the end
    // no Python code runs, so the answer stays true for all the stores. What was converted is
    // freed together with vals.
    if (o->busy.in_flight != 0) {
        if (failed < 0) py::raise_busy();  // else the refused value's error stands
        return -1;
    }
    if (failed == kFs) return -1;
    // Reached also when a later setting was refused, so a failing __init__ can still change fs and
    // drop the engine.
    store(kSettings[kFs], o, vals[kFs]);
    // The engine goes before the record it was built from is rewritten. The next steps() or step()
    // then builds one from the new settings, starting at the first sample.
    free_engine(o);
    // Never set from Python: a record rebuilt from a composer may carry them.
    o->src.interleave = 0;
    o->src.interleave_unit = 0;
    o->src.noise_ref = 0;
    source_frame_free(o->src.frame);
    // Cleared right after the free, so that neither a later __init__ nor the release of the record
    // meets the old pointer again.
    o->src.frame = nullptr;
    // The settings below upto are stored. If sps, at index 5, is refused, then type, freq, snr,
    // snr_mode and seed take their new values and the rest keep their old ones.
    const int upto = failed < 0 ? kFs : failed;
    for (int k = 0; k < upto; ++k) store(kSettings[k], o, vals[k]);
    if (failed >= 0) {
        // The pending exception from the conversion stays in place. This touches the record just
        // when the refused setting is a pattern or the point list.
        clear_if_emptied_first(kSettings[failed], o);
        return -1;
    }
    return 0;
}

// The engine, then the record's buffers.
void synth_release(PyObject* self)
{
    // Makes no busy check: a running steps() is called with a reference to the object, so
    // deallocation cannot begin until it has returned. The engine may be null if no sample was
    // ever asked for.
    synth_object* o = as_synth(self);
    free_engine(o);
    // Frees what the record owns, treating it as an array of one. It must also cope with a partly
    // filled record, as compose_synth_from_source drops its object when copying fails.
    source_specs_free(&o->src, 1);
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

PyObject* bits_value(const tessel_seq_t& q)
{
    // Only a literal with bits reads back; a generated sequence (in records
    // rebuilt from a composer) reads as None while the record keeps it.
    if (q.kind != TESSEL_SEQ_LITERAL || q.len == 0 || !q.literal) Py_RETURN_NONE;
    // Python sizes are signed, so a length above PY_SSIZE_T_MAX would turn negative in the cast
    // below. It is reported as MemoryError instead.
    if (q.len > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    // The bytes object is a copy, so it stays valid when the pattern is later replaced or the
    // Synth is gone.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(q.literal), static_cast<Py_ssize_t>(q.len));
}

PyObject* symbols_value(const tessel_source_t& src)
{
    // An empty point list reads as None and not as an array of length 0, matching the way an empty
    // pattern reads.
    if (!src.symbols || src.n_symbols == 0) Py_RETURN_NONE;
    const cf32* from = src.symbols;
    const uint64_t n = src.n_symbols;
    // The points are copied into the new array, so writing to the returned array does not change
    // the source.
    return py::new_vector<cf32>(n, NPY_COMPLEX64,
                                [&](cf32* d) { std::memcpy(static_cast<void*>(d), from, n * sizeof(cf32)); });
}

PyObject* synth_get(PyObject* self, void* closure)
{
    // One getter serves all properties: the closure is the table row that make_getset attached,
    // and its kind picks how the bytes are turned into a Python object.
    const setting& s = *static_cast<const setting*>(closure);
    synth_object* o = as_synth(self);
    if (py::refuse_busy(o->busy)) return nullptr;
    switch (s.kind) {
    case conv::word: {
        const uint32_t k = field<uint32_t>(o, s.off);
        // The bound is tested because a record copied in from a composer has not passed through
        // the word lookup; an index past the table's end would otherwise read outside it.
        if (k < s.w->w.size()) return PyUnicode_FromString(s.w->w[k]);
        return PyLong_FromUnsignedLong(k);  // a value no word names (never set from Python)
    }
    case conv::range: {
        const double lo = field<double>(o, s.off);
        if (!(o->src.ranged & s.bit)) return PyFloat_FromDouble(lo);
        return Py_BuildValue("(dd)", lo, field<double>(o, s.hi_off));
    }
    case conv::f64:
        return PyFloat_FromDouble(field<double>(o, s.off));
    case conv::i32:
        // The cast to int32_t restores the sign that storing as uint32_t hid. The seed case leaves
        // it out on purpose of its contract, since a seed reads as 0 to 2**32 - 1.
        return PyLong_FromLong(static_cast<int32_t>(field<uint32_t>(o, s.off)));
    case conv::seed:
        return PyLong_FromUnsignedLong(field<uint32_t>(o, s.off));
    case conv::poly:
    case conv::i64:
        return PyLong_FromUnsignedLongLong(field<uint64_t>(o, s.off));
    case conv::bits:
        return bits_value(field<tessel_seq_t>(o, s.off));
    case conv::symbols:
        return symbols_value(o->src);
    }
    Py_RETURN_NONE;
}

int synth_set(PyObject* self, PyObject* v, void* closure)
{
    const setting& s = *static_cast<const setting*>(closure);
    synth_object* o = as_synth(self);
    // Comes before anything is emptied or converted, so an assignment refused as busy leaves even
    // a pattern untouched.
    if (py::refuse_busy(o->busy)) return -1;
    // The interpreter passes a null value for del obj.name. Deleting a numeric or word setting
    // raises an error and does not restore its default.
    if (!v) {
        // Deleting a pattern or the points empties them; nothing else goes.
        if (s.kind == conv::bits || s.kind == conv::symbols) {
            clear_if_emptied_first(s, o);
            return 0;
        }
        py::refuse_delete(v, s.name);
        return -1;
    }
    // A pattern or point list is emptied before its value converts.
    clear_if_emptied_first(s, o);
    value val;
    // On failure a numeric, range or word setting still has its old value, but a pattern or point
    // list is already empty: after a refused bits assignment, reading bits gives None.
    if (!convert(s, v, true, val)) return -1;
    // Changes the record alone. An engine that already exists keeps playing the settings it was
    // built from until __init__ discards it.
    store(s, o, val);
    return 0;
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------

PyObject* synth_steps(PyObject* self, PyObject* arg)
{
    // n converts first: its __index__ may re-run __init__ on this object and
    // free the engine, so the engine is looked up only afterwards.
    long long n;
    if (!PyArg_Parse(arg, "L:steps", &n)) return nullptr;
    // n is parsed as signed 64-bit so that a negative count gets this message instead of turning
    // into a huge unsigned one in the cast below.
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "n must be >= 0");
        return nullptr;
    }
    synth_object* o = as_synth(self);
    // Asked before any memory is reserved, so a source that cannot play, or a busy object, is
    // reported ahead of a count that is too large. It also means steps(0) builds the engine.
    if (!engine_of(o)) return nullptr;
    const auto count = static_cast<uint64_t>(n);
    zk::mem_budget b;
    b.add(count, sizeof(cf32));
    // n can be as large as 2**63 - 1, and at 8 bytes a sample the byte count would overflow 64
    // bits. Such a request ends in MemoryError before the array is created.
    if (!b.fits()) return PyErr_NoMemory();
    py::ref a(py::new_vector(count, NPY_COMPLEX64));
    if (!a) return nullptr;
    // Looked up again and not carried over from the first call, because code run during the
    // allocation could have freed or replaced the engine. Nothing between this lookup and the busy
    // section below gives other Python code a chance to run.
    tessel_synth_t* e = engine_of(o);
    if (!e) return nullptr;
    auto* out = static_cast<cf32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
    {
        // The scope sets how long the object counts as busy and the interpreter lock is released.
        // No Python object may be touched inside it, which is why the data pointer was fetched
        // before; the lock is held again by the time the array is returned.
        py::unlocked_section busy(o->busy);
        tessel_synth_steps(e, out, count);
    }
    return a.release();
}

PyObject* synth_step(PyObject* self, PyObject*)
{
    // The lock is kept from the lookup through the sample, so no other thread can free the engine
    // in between and no busy mark is needed.
    tessel_synth_t* e = engine_of(as_synth(self));  // refuses a busy object
    if (!e) return nullptr;
    const cf32 v = tessel_synth_step(e);
    return PyComplex_FromDoubles(v.real(), v.imag());
}

PyObject* synth_reset(PyObject* self, PyObject*)
{
    synth_object* o = as_synth(self);
    // Needed because rewinding would alter the state of an engine that another thread is advancing
    // without the interpreter lock.
    if (py::refuse_busy(o->busy)) return nullptr;
    // Does not build an engine: one built later starts at its first sample anyway.
    if (o->synth) tessel_synth_reset(o->synth);
    Py_RETURN_NONE;
}

// CPython takes the text up to the "--" line as the call signature for inspection and help, and
// leaves it out of __doc__. The same layout is used in the other docstrings, so that first part
// must keep its exact form.
const char steps_doc[] =
    "steps(n, /)\n--\n\n"
    "The next n samples of the source standing alone.\n\n"
    "The first call of steps() or step() builds the source's own generator from\n"
    "the settings and fs as they are then: the low end of every range, no level,\n"
    "no Doppler. Framed bits are assembled once (marker, preamble, sync word,\n"
    "payload, CRC-16, Reed-Solomon, randomiser, convolutional code) and sent by\n"
    "a bits source; a DSSS burst plays its chips (acq_code x acq_reps\n"
    "unmodulated, then every frame bit spread by data_code) and repeats. A\n"
    "framed pn, bpsk or qpsk source has its frame built and checked, but keeps\n"
    "sending its own PN data: send a framed bit stream with a bits source.\n"
    "Later assignments do not reach a built generator; __init__ starts afresh.\n"
    "The interpreter lock is released while the samples are made; meanwhile\n"
    "any other call on the object from another thread (__init__, reset, step,\n"
    "steps, any property) raises RuntimeError(\"busy: another thread is using\n"
    "this object\") and changes nothing.\n\n"
    "Parameters\n----------\n"
    "n : int\n    Number of samples, 0 or more.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    n complex64 samples; any mix of step() and steps() calls gives\n"
    "    the same stream as one steps() call of the total length.\n\n"
    "Raises\n------\n"
    "ValueError\n    \"n must be >= 0\" (before anything else).\n"
    "RuntimeError\n    \"tessel_source_to_synth returned NULL\": the source cannot play\n"
    "    standing alone (a bits source without bits, a symbols source without\n"
    "    points, a DSSS burst of no chips or continuous DSSS without data_code,\n"
    "    framing settings that do not make a frame, a chirp with span 0 and\n"
    "    f_end != freq, or a frame, burst or pulse shape too large to hold).\n"
    "    Raised again on every call until __init__ gives buildable settings.\n"
    "    \"busy: another thread is using this object\": another thread's steps()\n"
    "    runs on this object.\n\n"
    "Examples\n--------\n"
    ">>> Synth(\"bits\", bits=\"10\", modulation=\"none\", fs=1.0).steps(4).real\n"
    "array([1., 0., 1., 0.], dtype=float32)\n"
    ">>> Synth(\"bits\", bits=\"0110\", attach_asm=1, crc=\"none\", modulation=\"none\").steps(36).real[32:]\n"
    "array([0., 1., 1., 0.], dtype=float32)\n";

const char step_doc[] =
    "step()\n--\n\n"
    "The next sample as a Python complex.\n\n"
    "Builds the generator on first use exactly as steps() does and advances the\n"
    "same stream: step() n times gives steps(n). The interpreter lock is kept.\n\n"
    "Returns\n-------\n"
    "complex\n    The complex64 sample widened to double.\n\n"
    "Raises\n------\n"
    "RuntimeError\n    \"tessel_source_to_synth returned NULL\", as steps().\n\n"
    "Examples\n--------\n"
    ">>> Synth().step()\n(1+0j)\n";

const char reset_doc[] =
    "reset()\n--\n\n"
    "Rewinds the built generator to its first sample (the settings it was built\n"
    "from are kept; later assignments still do not reach it). Before the first\n"
    "steps() or step() it does nothing.\n\n"
    "Returns\n-------\n"
    "None\n\n"
    "Examples\n--------\n"
    ">>> s = Synth(\"noise\", seed=4)\n>>> a = s.steps(8)\n>>> s.reset()\n"
    ">>> bool((s.steps(8) == a).all())\nTrue\n";

std::vector<PyGetSetDef> make_getset()
{
    std::vector<PyGetSetDef> g;
    // Each property gets the address of its table row as closure, which is how the shared getter
    // and setter know their setting. The rows are static, so the pointers stay valid; the
    // const_cast serves the void* closure type, and both functions cast back to const.
    for (const setting& s : kSettings)
        g.push_back({s.name, synth_get, synth_set, s.doc, const_cast<setting*>(&s)});
    // The all-null entry ends the list for CPython, which is given no length.
    g.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return g;
}

// The signature repeats names, order and defaults of kSettings by hand. A change to a row has to
// be made here too: modulation='bpsk' and crc='crc16', for example, stand for index 1 in their
// tables.
const char synth_doc[] =
    "Synth(type='tone', freq=0.0, snr=100.0, snr_mode='auto', seed=0, sps=1, pn_length=15, pn_poly=0, "
    "lfsr='galois', level=0.0, background=0, f_end=0.0, span=0, doppler=0.0, doppler_rate=0.0, carrier_hz=0.0, "
    "doppler_lifetime='per_instance', bits=None, modulation='bpsk', pulse='rect', rrc_beta=0.35, rrc_span=8, "
    "symbols=None, acq_code=None, acq_reps=1, data_code=None, sync=None, crc='crc16', rs_depth=0, randomise=0, "
    "attach_asm=0, convolutional=0, symbol_rate=0.0, dsss_code_only=0, fs=1000000.0)\n"
    "--\n\n"
    "One composable source: a waveform with its SNR, level in a mix, ranges\n"
    "drawn per instance, Doppler channel and framing settings.\n\n"
    "A Synth is what a Segment holds and a Composer copies and renders. Every\n"
    "argument may be given by keyword or by position in the order above, and\n"
    "every one is also a read-write property of the same name.\n\n"
    "Parameters\n----------\n"
    "type : str\n    \"tone\", \"noise\", \"pn\", \"bpsk\", \"qpsk\", \"chirp\", \"bits\", \"symbols\" or\n"
    "    \"dsss\".\n"
    "freq, snr, level, f_end, doppler, doppler_rate : float or (float, float)\n"
    "    A number is a fixed value; a (low, high) pair (any two-item sequence)\n"
    "    is a range drawn per instance. freq and f_end in Hz, snr in dB (100 or\n"
    "    more is clean), level in dBFS, doppler in ppm, doppler_rate in ppm/s.\n"
    "snr_mode : str\n    \"auto\", \"fs\", \"ebno\" or \"esno\" (see the property; a dsss source's\n"
    "    snr is per data bit, over its processing gain, in every mode but \"fs\").\n"
    "seed : int\n    Taken modulo 2**32.\n"
    "sps, pn_length, background, rrc_span, rs_depth, randomise, attach_asm, convolutional, dsss_code_only : int\n"
    "    Signed 32-bit.\n"
    "pn_poly : int\n    Taken modulo 2**64; 0 selects the maximal-length polynomial.\n"
    "lfsr : str\n    \"galois\" or \"fibonacci\".\n"
    "span, acq_reps : int\n    Signed 64-bit (stored as unsigned 64-bit, sign-extended).\n"
    "carrier_hz, rrc_beta, symbol_rate, fs : float\n"
    "doppler_lifetime : str\n    \"per_instance\" or \"persist\".\n"
    "bits, acq_code, data_code, sync : bytes, str, sequence of int or None\n"
    "    A bit pattern: bytes are taken octet for octet; a text \"0x..\" is\n"
    "    hexadecimal, four bits a digit, most significant first; any other\n"
    "    text holds the characters \"0\" and \"1\"; a sequence holds ints, each\n"
    "    non-zero one a 1. ``pattern`` and ``payload`` are aliases of bits.\n"
    "modulation : str\n    \"none\", \"bpsk\" or \"qpsk\" (bits sources).\n"
    "pulse : str\n    \"rect\" or \"rrc\".\n"
    "symbols : array_like or None\n    Cast to complex64 (forced), any shape, taken in C order.\n"
    "crc : str\n    \"none\" or \"crc16\".\n\n"
    "Raises\n------\n"
    "TypeError\n    A wrong kind of argument, an unknown keyword, or an alias given with\n"
    "    its target (\"freq and f_start are aliases \xe2\x80\x94 pass only one\", and the same\n"
    "    for bits with pattern or payload).\n"
    "ValueError\n    An unknown enumeration word (\"invalid type 'x' (choices: ...)\"),\n"
    "    a range that is not a pair, a bit text that is neither 0/1 nor hex.\n"
    "OverflowError\n    An integer outside its range.\n\n"
    "Notes\n-----\n"
    "Every ``__init__`` resets every setting; it stops at the first refused\n"
    "value, the settings before it (and fs) keeping their new values. The\n"
    "record's interleave settings and frame description are never set from\n"
    "Python. The type is named \"zelkor.tessel.Synth\" although it lives in\n"
    "``zelkor.tessel_compose``.\n\n"
    "Doppler (doppler or doppler_rate not 0): in a Composer the source plays\n"
    "through a Doppler channel, a variable-rate Kaiser-sinc interpolator that\n"
    "stretches its time base by f = 1 + (doppler + doppler_rate t) 1e-6 and,\n"
    "with carrier_hz, turns it by carrier_hz (f - 1) Hz. The channel adds no\n"
    "delay: the signal fills each on-time exactly, where the draws and the\n"
    "SigMF annotations put it. The source's own noise (snr) is added after\n"
    "the channel: white over the band at the asked power, neither stretched\n"
    "nor turned. Components above about 0.40 fs come out with strong images\n"
    "(a component's replica beyond fs/2, folded back |f - 1| fs beside it):\n"
    "60 dB down up to 0.40 fs, 40 dB at 0.42 fs, 20 dB at 0.45 fs, 10 dB at\n"
    "0.47 fs, 3 dB at 0.49 fs, so a Doppler source should keep its signal\n"
    "within +-0.40 fs (an offset freq, or few samples per symbol, push it\n"
    "out).\n\n"
    "Standing alone, steps() and step() draw the source from a generator of\n"
    "its own, built on first use from the settings as they are then (the low\n"
    "end of every range; no level, no Doppler); reset() rewinds it. Framing\n"
    "settings make a frame: the attached sync marker, acq_code x acq_reps,\n"
    "sync, the payload (bits), its CRC-16 and Reed-Solomon parity, randomised\n"
    "from the payload on, convolutionally coded from the first field on. A\n"
    "bits source sends it with its modulation; a DSSS burst spreads it by\n"
    "data_code behind acq_code x acq_reps; a framed pn, bpsk or qpsk source\n"
    "has its frame built and checked but keeps sending its own PN data (send\n"
    "a framed bit stream with a bits source).\n\n"
    "Examples\n--------\n"
    ">>> s = Synth(\"bpsk\", freq=(1e3, 2e3), snr=10, sps=8, bits=\"0xA5\")\n"
    ">>> s.freq, s.bits\n((1000.0, 2000.0), b'\\x01\\x00\\x01\\x00\\x00\\x01\\x00\\x01')\n"
    ">>> s.freq = 5\n>>> s.freq\n5.0\n";

}  // namespace

PyTypeObject* compose_synth_type()
{
    // Static because the type keeps pointers into this list and into the method table for as long
    // as it exists; a local vector would leave the property descriptors pointing at freed memory.
    static std::vector<PyGetSetDef> getset = make_getset();
    static PyMethodDef methods[] = {
        {"steps", synth_steps, METH_O, steps_doc},
        {"step", synth_step, METH_NOARGS, step_doc},
        {"reset", synth_reset, METH_NOARGS, reset_doc},
        {nullptr, nullptr, 0, nullptr},
    };
    // The type is set up on the first call and later calls return it as it is, so its slots are
    // not overwritten once objects exist.
    if (!Synth_Type.tp_name) {
        // Allocation through PyType_GenericNew leaves the record zeroed; the table's defaults
        // arrive with synth_init. An object made by __new__ alone, or by a subclass that skips the
        // base __init__, therefore reads sps as 0 and not 1.
        py::define_type(Synth_Type,
                        {"zelkor.tessel.Synth", synth_doc, static_cast<Py_ssize_t>(sizeof(synth_object)),
                         PyType_GenericNew, py::dealloc<synth_release>, synth_init, methods, getset.data()});
        // Permits subclassing from Python. compose_is_synth accepts such subclasses too, and their
        // instances still begin with a synth_object, so as_synth holds for them.
        Synth_Type.tp_flags |= Py_TPFLAGS_BASETYPE;
    }
    return &Synth_Type;
}

// Sets no exception when the answer is no; raising a suitable TypeError is left to the caller.
bool compose_is_synth(PyObject* o) { return PyObject_TypeCheck(o, &Synth_Type); }

// Wraps a deep enough copy for the new object to own its record, without running __init__. Members
// that __init__ would reset, such as the interleave settings or a generated sequence, can
// therefore be present here. Returns a new reference, or nullptr with an exception set.
PyObject* compose_synth_from_source(const tessel_source_t* src, double fs)
{
    // The type must be set up before this, as tp_alloc is null until then. The allocated object is
    // zeroed, so it has no engine and is not busy, and the first steps() builds its engine from
    // the copied record.
    PyObject* self = Synth_Type.tp_alloc(&Synth_Type, 0);
    if (!self) return nullptr;
    synth_object* o = as_synth(self);
    if (source_spec_copy(&o->src, src) != 0) {
        // Runs the normal deallocation, which frees whatever the record holds at this point along
        // with the object.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    o->fs = fs;
    return self;
}
