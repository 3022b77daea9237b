// Python types Frame and FrameDesc over the frame object, and the struct
// sequences FrameLayout and FrameCheck.  Both types share every method and
// attribute; they differ in construction only.
#include "frame_module.h"

#include "clib_common.h"
#include "pn.h"
#include "tessel_frame.h"

namespace {

namespace py = zk::py;

using FrameT = py::handle_traits<frame_t, frame_destroy>;

// Static storage starts these two type objects zeroed, and the getters at the end rely on that: a
// null tp_name means the type has not been filled yet.
PyTypeObject Frame_Type;
PyTypeObject FrameDesc_Type;
// These two stay null until their getters pass the variable's address to struct_seq_type. Code
// that needs the type goes through the getter and never reads the variable directly.
PyTypeObject* FrameLayout_Type = nullptr;
PyTypeObject* FrameCheck_Type = nullptr;

// Shared by both constructors: frame_init raises it as a ValueError whenever its creator function
// returns null, whichever type is being built.
const char geometry_msg[] =
    "frame geometry is empty or a field is unbuildable (a literal with no array, or a generated field "
    "with no register width)";

// ===========================================================================
// Struct sequences
// ===========================================================================

PyStructSequence_Field layout_fields[] = {
    {"preamble_off", nullptr},
    {"preamble_bits", nullptr},
    {"sync_off", nullptr},
    {"sync_bits", nullptr},
    {"payload_off", nullptr},
    {"payload_bits", nullptr},
    {"crc_off", nullptr},
    {"crc_bits", "16, or 0 when crc is unset or the payload is empty \xe2\x80\x94 a CRC over nothing protects nothing"},
    {"total_bits", nullptr},
    {nullptr, nullptr},
};

// The 9 is the number of named entries a tuple of this type shows, so it has to match
// layout_fields without its null terminator. layout_m supplies its values by position in the same
// order, and a field inserted in one place must be inserted in both.
PyStructSequence_Desc layout_desc = {
    "zelkor.tessel.FrameLayout",
    "Where each field lands, in bits from the start of the frame. The offsets a receiver needs to slice a "
    "capture -- computed once, by the same code the generator laid the frame out with.",
    layout_fields,
    9,
};

// The order here is the order in which check_m passes its values. Nothing ties the two lists
// together by name, so swapping two entries would silently relabel the numbers.
PyStructSequence_Field check_fields[] = {
    {"passed", "Every check good: 1 yes, 0 no. Also 0 when nothing was checked -- see `checked`. Named `passed` "
               "rather than `pass` because the obvious name is a Python keyword and `r.pass` will not parse."},
    {"stages", "Stages in the description."},
    {"checked", "How many were reversed here. 0 means the description carries no reversible stage, which is why "
                "`pass` is 0: carrying no check is not the same answer as passing one."},
    {"units", "Checks performed: one for a CRC, one per codeword for an interleaved outer code."},
    {"ok", "How many came out good -- clean or repaired."},
    {"corrected", "How many needed and received repair."},
    {"symbols", "Symbol errors repaired across the frame."},
    {nullptr, nullptr},
};

// The count of 7 leaves out the null terminator of check_fields and equals the number of values
// that check_m builds.
PyStructSequence_Desc check_desc = {
    "zelkor.tessel.FrameCheck",
    "What checking one received frame found. `ok == units` is the verdict; `symbols` is what it cost, which is "
    "margin being spent and is visible before it is lost.",
    check_fields,
    7,
};

// A struct sequence of `type` from n values (each a new reference or nullptr).
PyObject* struct_seq(PyTypeObject* type, std::initializer_list<PyObject*> values)
{
    // The function takes over every reference in `values`, whatever the outcome. A null type is
    // handled like a failed allocation: no sequence is made, the values are still released, and
    // the caller gets nullptr.
    py::ref r(type ? PyStructSequence_New(type) : nullptr);
    Py_ssize_t i = 0;
    bool ok = r.get() != nullptr;
    for (PyObject* v : values) {
        // One missing value spoils the whole result. The loop still runs to the end, because the
        // values after the gap are owned too and would leak if it stopped here.
        if (!v) ok = false;
        // PyStructSequence_SetItem steals the reference, so a stored value must not be released
        // again. Once `ok` is false nothing more is stored: values already inside go when `r`
        // drops the sequence, and the remaining ones are released one by one.
        if (ok)
            PyStructSequence_SetItem(r.get(), i++, v);
        else
            Py_XDECREF(v);
    }
    // The half-filled sequence stays owned by `r` on failure, so it is freed on return and never
    // reaches Python.
    return ok ? r.release() : nullptr;
}

// Returns a new reference, or nullptr when the integer cannot be allocated. struct_seq accepts
// that null, which lets callers write a whole row of u64 calls without testing each one.
PyObject* u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// ===========================================================================
// Construction
// ===========================================================================

// add_field's wording of a refused word (the constructor's is parse_enum's).
constexpr char kKindChoices[] = "invalid kind '%s' (choices: literal, pn, gold, dotted)";
constexpr char kLfsrChoices[] = "invalid lfsr '%s' (choices: galois, fibonacci)";
// The word lists inside the two messages are typed by hand, while the parser works from the
// tables. These assertions stop the build when a word is in the table and not in its message, so
// the advice given to a caller cannot fall behind.
static_assert(zk::lists_words(kKindChoices, TESSEL_SEQ_KIND_WORDS));
static_assert(zk::lists_words(kLfsrChoices, PN_LFSR_WORDS));

// One field's keyword values.
struct source_args {
    // The default is taken from the table by enum value, so it is a word that parse_enum knows.
    // After parsing, the pointer may instead refer to text owned by the argument string, which is
    // valid only while the call's arguments are alive.
    const char* kind = TESSEL_SEQ_KIND_WORDS[TESSEL_SEQ_LITERAL];
    // The K format writes through a pointer to unsigned long long, so these members need exactly
    // that type and not uint64_t, which is a different type on some platforms.
    unsigned long long nbits = 0, poly = 0, seed = 0;
    uint32_t reg_bits = 0;
    const char* lfsr = PN_LFSR_WORDS[PN_GALOIS];
    unsigned long long taps_a = 0, seed_a = 0, taps_b = 0, seed_b = 0;
    // Filled by words(), and meaningless until it has returned true.
    int kind_v = 0, lfsr_v = 0;

    // Turns the two words into enum values, kind first, and stops at the first one that is
    // unknown. The parameter names are arguments because one struct serves preamble, sync and
    // payload, whose keywords differ by prefix.
    bool words(const char* kind_param, const char* lfsr_param)
    {
        kind_v = py::parse_enum(kind, TESSEL_SEQ_KIND_WORDS, kind_param);
        if (kind_v < 0) return false;
        lfsr_v = py::parse_enum(lfsr, PN_LFSR_WORDS, lfsr_param);
        return lfsr_v >= 0;
    }
};

// The creator is a template argument, so the two types get separate init functions from one body.
// Frame passes frame_create and FrameDesc passes frame_create_deferred; parsing, defaults and
// errors are the same for both.
template <frame_t* (*Create)(TESSEL_FRAME_CONFIG_PARAMS)>
int frame_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Three parallel lists must agree in order: these names, the format string and the addresses
    // below. There are 35 names: 3 arrays, 11 preamble values, 10 each for sync and payload, and
    // crc. The preamble has one more than the others because only it takes a repetition count.
    static const char* k[] = {
        "preamble", "sync", "payload",
        "preamble_kind", "preamble_nbits", "preamble_reps", "preamble_poly", "preamble_seed", "preamble_reg_bits",
        "preamble_lfsr", "preamble_taps_a", "preamble_seed_a", "preamble_taps_b", "preamble_seed_b",
        "sync_kind", "sync_nbits", "sync_poly", "sync_seed", "sync_reg_bits", "sync_lfsr",
        "sync_taps_a", "sync_seed_a", "sync_taps_b", "sync_seed_b",
        "payload_kind", "payload_nbits", "payload_poly", "payload_seed", "payload_reg_bits", "payload_lfsr",
        "payload_taps_a", "payload_seed_a", "payload_taps_b", "payload_seed_b",
        "crc", nullptr};
    // Borrowed references: the argument tuple and dictionary own the objects, so nothing here has
    // to release them.
    PyObject *po, *so, *yo;
    source_args P, S, Y;
    // Kept outside source_args because sync and payload have no such keyword. The default 0 is
    // passed on unchanged.
    unsigned long long reps = 0;
    const char* crc = TESSEL_CRC_WORDS[TESSEL_CRC_NONE];
    // After the three required objects, each group reads as kind, its 64-bit numbers, reg_bits
    // through a converter, lfsr, then four Gold numbers. An O& entry consumes two arguments, the
    // converter and the address. K masks rather than checks its range, so a Python -1 arrives as
    // 2^64 - 1.
    if (!PyArg_ParseTupleAndKeywords(
            args, kwds, "OOO|sKKKKO&sKKKKsKKKO&sKKKKsKKKO&sKKKKs", py::kwnames(k), &po, &so, &yo,
            &P.kind, &P.nbits, &reps, &P.poly, &P.seed, py::conv_u32_mask, &P.reg_bits, &P.lfsr, &P.taps_a,
            &P.seed_a, &P.taps_b, &P.seed_b,
            &S.kind, &S.nbits, &S.poly, &S.seed, py::conv_u32_mask, &S.reg_bits, &S.lfsr, &S.taps_a, &S.seed_a,
            &S.taps_b, &S.seed_b,
            &Y.kind, &Y.nbits, &Y.poly, &Y.seed, py::conv_u32_mask, &Y.reg_bits, &Y.lfsr, &Y.taps_a, &Y.seed_a,
            &Y.taps_b, &Y.seed_b, &crc))
        return -1;
    // Words are checked before any array is converted, so a misspelt kind is reported without the
    // cost of a conversion. Evaluation runs left to right, which makes the first bad word in
    // signature order the one the caller hears about.
    if (!P.words("preamble_kind", "preamble_lfsr") || !S.words("sync_kind", "sync_lfsr") ||
        !Y.words("payload_kind", "payload_lfsr"))
        return -1;
    const int crc_v = py::parse_enum(crc, TESSEL_CRC_WORDS, "crc");
    if (crc_v < 0) return -1;
    // These hold the converted arrays for the rest of the function. The creator receives raw
    // pointers into them, so they must outlive the reinit call below.
    py::in_array pa, sa, ya;
    if (!pa.convert(po, NPY_UINT8) || !sa.convert(so, NPY_UINT8) || !ya.convert(yo, NPY_UINT8)) return -1;
    // The creation is passed as a callable, and only after all input has been parsed and
    // converted: a bad argument returns earlier and never gets as far as replacing the object's
    // frame. Capturing by reference is enough, since the locals live until this return expression
    // has finished.
    return FrameT::reinit(self, "frame_create", [&]() -> frame_t* {
        frame_t* f = Create(
            P.kind_v, pa.data<uint8_t>(), pa.count(), P.nbits, reps, P.poly, P.seed, P.reg_bits, P.lfsr_v,
            P.taps_a, P.seed_a, P.taps_b, P.seed_b,
            S.kind_v, sa.data<uint8_t>(), sa.count(), S.nbits, S.poly, S.seed, S.reg_bits, S.lfsr_v, S.taps_a,
            S.seed_a, S.taps_b, S.seed_b,
            Y.kind_v, ya.data<uint8_t>(), ya.count(), Y.nbits, Y.poly, Y.seed, Y.reg_bits, Y.lfsr_v, Y.taps_a,
            Y.seed_a, Y.taps_b, Y.seed_b, static_cast<uint32_t>(crc_v));
        // A null frame carries no Python error of its own, so one is set here. Returning null
        // without an exception would surface as a SystemError in the interpreter.
        if (!f) PyErr_SetString(PyExc_ValueError, geometry_msg);
        return f;
    });
}

// ===========================================================================
// Methods
// ===========================================================================

// ValueError "%s (rc=-1)" when rc is negative, else the index as an int.
PyObject* index_or_raise(int32_t rc, const char* msg)
{
    // Only negative values are failures. Index 0 is what the first field or stage receives, so a
    // plain truth test on rc would reject it.
    if (rc < 0) return py::raise_rc(msg, rc);
    return PyLong_FromLong(rc);
}

// count * nbits as an array bound: ValueError for a negative count,
// OverflowError when the product does not fit an array size.
bool frame_bound(const frame_t* h, Py_ssize_t count, uint64_t* bound)
{
    // The sign is tested before the cast to unsigned. Otherwise a count of -1 would turn into 2^64
    // - 1 and be reported as an overflow, or even pass when nbits is 0.
    if (count < 0) {
        PyErr_SetString(PyExc_ValueError, "count must not be negative");
        return false;
    }
    // There are two limits in one test: the product must fit 64 bits, and it must fit the signed
    // size type that arrays use. The second half runs only when the first has produced a product.
    // Two frames of 45 bits give 90, and a frame not yet built has nbits 0, so its bound is 0.
    if (!zk_checked_mul(static_cast<uint64_t>(count), h->nbits, bound) ||
        *bound > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "count * nbits is too large for an array");
        return false;
    }
    return true;
}

// Checks the arguments, sizes the output as count * nbits, then lets optional_out provide the
// array and call the lambda that fills it. The size is settled in full before any array is
// touched.
PyObject* bits_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|nO:bits", py::kwnames(k), &count, &out)) return nullptr;
    // The frame pointer is taken only after parsing, because converting an argument can run Python
    // code, such as an __index__ method, which could destroy or rebuild this same object. A
    // pointer fetched earlier might then be stale.
    frame_t* h = live.get();
    uint64_t bound;
    if (!h || !frame_bound(h, count, &bound)) return nullptr;
    // The cast loses nothing, because frame_bound has already refused negative counts.
    const uint64_t n = static_cast<uint64_t>(count);
    // Without out the array is new: its pages are filled as they first come in.
    const bool fresh = out == Py_None;
    // The lambda captures plain values and uses no Python object, which it must not do because it
    // runs with the interpreter lock released. The guard passed as `unlocked` belongs to this
    // object and is what turns calls from other threads into the busy error meanwhile.
    return py::optional_out(
        out, NPY_UINT8, bound,
        [h, n, fresh](void* data, uint64_t cap) {
            auto* d = static_cast<uint8_t*>(data);
            // Both functions take the same arguments; the choice depends only on who supplied the
            // memory. An array given by the caller goes to frame_bits.
            return fresh ? frame_bits_fresh(h, n, d, cap) : frame_bits(h, n, d, cap);
        },
        {.unlocked = &py::guard_of<frame_t>(self)});
}

PyObject* bits_max_out_m(PyObject* self, PyObject* args)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "n:bits_max_out", &n)) return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // Refused before the cast, as in frame_bound, so that a negative number is a ValueError and
    // not a huge frame count.
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "n must not be negative");
        return nullptr;
    }
    // The bound itself, whether or not an array that long could be made;
    // only a product past 64 bits has no answer.
    uint64_t bound;
    // The product serves only as the overflow test, and the value returned below comes from the
    // library's own bound function. There is no comparison with the array limit here, so a count
    // that bits() would refuse can still be asked about.
    if (!zk_checked_mul(static_cast<uint64_t>(n), h->nbits, &bound)) {
        PyErr_SetString(PyExc_OverflowError, "n * nbits does not fit 64 bits");
        return nullptr;
    }
    // For a built frame of 45 bits, n = 3 gives 135.
    return u64(frame_bits_max_out(h, static_cast<uint64_t>(n)));
}

PyObject* layout_m(PyObject* self, PyObject*)
{
    // No arguments are parsed here, so no caller code can run between fetching the pointer and
    // using it. The plain handle lookup is enough for that reason.
    frame_t* h = py::handle<frame_t>(self);
    if (!h) return nullptr;
    // The layout is copied out by value first, so the nine integers below are all made from one
    // snapshot.
    const tessel_frame_layout_t l = frame_layout(h);
    // The values go in by position and must follow layout_fields: offset then length for each of
    // the four fields, then the total. If any integer fails to allocate, struct_seq releases the
    // others.
    return struct_seq(tessel_frame_layout_type(),
                      {u64(l.preamble_off), u64(l.preamble_bits), u64(l.sync_off), u64(l.sync_bits),
                       u64(l.payload_off), u64(l.payload_bits), u64(l.crc_off), u64(l.crc_bits), u64(l.total_bits)});
}

PyObject* crc_ok_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"rx_bits", nullptr};
    PyObject* o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:crc_ok", py::kwnames(k), &o)) return nullptr;
    py::in_array rx;
    // The conversion can call a caller's __array__ method, so it comes before the frame pointer is
    // taken.
    if (!rx.convert(o, NPY_UINT8)) return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // The result is passed through as it is. -1 is one of the documented answers here and not an
    // error, which is why index_or_raise is not used.
    return PyLong_FromLong(frame_crc_ok(h, rx.data<uint8_t>(), rx.count()));
}

PyObject* add_field_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    // The order of these 14 names follows the format string below: one required object, then kind,
    // four numbers, reg_bits, lfsr, four numbers, derived_by and derived_bits.
    static const char* k[] = {"lit",    "kind",   "gen_len", "reps",   "poly",   "seed",       "reg_bits",
                              "lfsr",   "taps_a", "seed_a",  "taps_b", "seed_b", "derived_by", "derived_bits",
                              nullptr};
    PyObject* lo;
    // The same table-based defaults as in source_args, so leaving out both words means a literal
    // field with a Galois register.
    const char *kind = TESSEL_SEQ_KIND_WORDS[TESSEL_SEQ_LITERAL], *lfsr = PN_LFSR_WORDS[PN_GALOIS];
    unsigned long long gen_len = 0, reps = 0, poly = 0, seed = 0, taps_a = 0, seed_a = 0, taps_b = 0, seed_b = 0,
                       derived_bits = 0;
    uint32_t reg_bits = 0, derived_by = 0;
    // Only `lit` is required, even for a field that has no literal bits; such a caller passes an
    // empty array. The two 32-bit values go through a converter because they are stored in
    // uint32_t, while K would write eight bytes.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|sKKKKO&sKKKKO&K:add_field", py::kwnames(k), &lo, &kind, &gen_len,
                                     &reps, &poly, &seed, py::conv_u32_mask, &reg_bits, &lfsr, &taps_a, &seed_a,
                                     &taps_b, &seed_b, py::conv_u32_mask, &derived_by, &derived_bits))
        return nullptr;
    // A null result from this method must come with an exception, so both word lookups return at
    // once on a negative value. They use the message texts with the full list of choices defined
    // above.
    const int kind_v = py::parse_enum_fmt(kind, TESSEL_SEQ_KIND_WORDS, kKindChoices);
    if (kind_v < 0) return nullptr;
    const int lfsr_v = py::parse_enum_fmt(lfsr, PN_LFSR_WORDS, kLfsrChoices);
    if (lfsr_v < 0) return nullptr;
    py::in_array lit;
    // `lit` owns the converted bits until the method returns, which covers the whole call that
    // reads them.
    if (!lit.convert(lo, NPY_UINT8)) return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // derived_by is a stage index plus one, leaving 0 free to mean a source field: 1 names stage
    // 0. frame_desc_layout subtracts the one again and refuses a number beyond the stage count, so
    // a field may be added before its stage.
    return index_or_raise(
        frame_add_field(h, lit.data<uint8_t>(), lit.count(), static_cast<uint32_t>(kind_v), gen_len, reps, poly,
                        seed, reg_bits, static_cast<uint32_t>(lfsr_v), taps_a, seed_a, taps_b, seed_b, derived_by,
                        derived_bits),
        "cannot append a field: the description is full, already built, or the literal could not be copied");
}

PyObject* add_stage_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    // All seven are optional. With none given, the call asks for a stage of kind 0 over no fields,
    // which the layout treats as one that does not run.
    static const char* k[] = {"kind", "first_field", "n_fields", "depth", "emit_num", "emit_den", "unit_bits", nullptr};
    // Parsed as a signed C int by the i format and cast to unsigned for the library.
    // Caller-defined kinds start at 0x1000, well inside that range.
    int kind = 0;
    uint32_t first = 0, n = 0, depth = 0, num = 0, den = 0, unit = 0;
    // Each of the six O& entries takes a converter and an address, so the argument list has twelve
    // items after `kind`. Dropping one of a pair would shift all later ones, and the compiler does
    // not check it.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|iO&O&O&O&O&O&:add_stage", py::kwnames(k), &kind,
                                     py::conv_u32_mask, &first, py::conv_u32_mask, &n, py::conv_u32_mask, &depth,
                                     py::conv_u32_mask, &num, py::conv_u32_mask, &den, py::conv_u32_mask, &unit))
        return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // No range is tested in this method. Whether the cover stays inside the field list is for
    // frame_desc_layout to decide: with 4 fields, first_field 2 and n_fields 3 reach 5 and are
    // refused there.
    return index_or_raise(frame_add_stage(h, static_cast<uint32_t>(kind), first, n, depth, num, den, unit),
                          "cannot append a stage: the description is full or already built");
}

PyObject* field_index_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Taking the pointer before parsing is fine here, because the s format accepts only a str and
    // calls no Python method while reading it.
    frame_t* h = py::handle<frame_t>(self);
    if (!h) return nullptr;
    static const char* k[] = {"name", nullptr};
    const char* name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s:field_index", py::kwnames(k), &name)) return nullptr;
    // -1 for an unknown name is returned as an ordinary integer. Callers probing for an optional
    // field get a number to compare and need no exception handling.
    return PyLong_FromLong(frame_field_index(h, name));
}

PyObject* name_field_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"index", "name", nullptr};
    uint32_t index = 0;
    // Borrowed from the argument's own UTF-8 text, valid until the method returns. The s format
    // also refuses a str with an embedded null character, so the C side sees the whole name.
    const char* name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&s:name_field", py::kwnames(k), py::conv_u32_mask, &index, &name))
        return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // On success the status carries nothing the caller does not already have, since the index was
    // an input. It is therefore dropped, and the method returns None where the add methods return
    // an index.
    const int32_t rc = frame_name_field(h, index, name);
    if (rc < 0)
        return py::raise_rc("cannot name a field: the index is out of range, another field already carries the "
                            "name, or the frame is already built",
                            rc);
    Py_RETURN_NONE;
}

PyObject* add_hex_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"name", "hex", "reps", nullptr};
    // Both strings are borrowed from the arguments and are used only during this call. They have
    // no defaults because the format makes them required.
    const char *name, *hex;
    // A repetition count left at 0 is read as one when the field is measured, so the short form
    // add_hex(name, hex) yields a single copy.
    unsigned long long reps = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ss|K:add_hex", py::kwnames(k), &name, &hex, &reps)) return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // The hex text is passed on unparsed; bad digits come back as a negative code like any other
    // refusal. At four bits a digit, "1A" makes an 8-bit field holding 0001 1010.
    return index_or_raise(frame_add_hex(h, name, hex, reps),
                          "cannot append a hex field: the description is full, already built, or the digits could "
                          "not be expanded");
}

PyObject* add_value_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"name", "value", "bits", "reps", nullptr};
    const char* name;
    // `value` needs no initial value because the format requires it, while `reps` is optional and
    // keeps its 0 when it is left out.
    unsigned long long value, reps = 0;
    uint32_t bits = 0;
    // K takes the low 64 bits of any Python integer without a range error, so a larger value is
    // already reduced before the library sees it. `bits` is required and goes through the 32-bit
    // converter.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "sKO&|K:add_value", py::kwnames(k), &name, &value,
                                     py::conv_u32_mask, &bits, &reps))
        return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // The one message covers several refusals, and the width itself is not tested here. The
    // documented range is 1 to 64, matching the 64 bits that `value` can carry.
    return index_or_raise(frame_add_value(h, name, value, bits, reps),
                          "cannot append a value field: the description is full, already built, or the value does "
                          "not fit the declared width");
}

PyObject* add_derived_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"name", "bits", nullptr};
    const char* name;
    unsigned long long bits;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "sK:add_derived", py::kwnames(k), &name, &bits)) return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // The new field has a declared length and no producer yet. Until add_stage_over wires it to a
    // stage, the description cannot be laid out: frame_desc_layout refuses a field that has
    // derived_bits but neither a source nor derived_by.
    return index_or_raise(frame_add_derived(h, name, bits),
                          "cannot append a derived field: the description is full or already built");
}

PyObject* add_stage_over_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    // The emission ratio is missing from these names on purpose of the interface: a stage that
    // expands the frame needs emit_num and emit_den, which only add_stage accepts.
    static const char* k[] = {"kind", "first", "last", "depth", "unit_bits", nullptr};
    // `kind`, `first` and `last` are required by the format, so they are always written before
    // use. Only the two numbers after the bar need a default.
    int kind;
    const char *first, *last;
    uint32_t depth = 0, unit = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "iss|O&O&:add_stage_over", py::kwnames(k), &kind, &first, &last,
                                     py::conv_u32_mask, &depth, py::conv_u32_mask, &unit))
        return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // Fields are named here and not numbered, so the fields must have been added before the stage.
    // That differs from add_stage, where this method's caller would give bare indices.
    return index_or_raise(frame_add_stage_over(h, static_cast<uint32_t>(kind), first, last, depth, unit),
                          "cannot append a stage: the description is full, already built, or names a field the "
                          "description does not carry (and `last` must not precede `first`)");
}

PyObject* build_m(PyObject* self, PyObject*)
{
    // With no arguments to parse, nothing can run between this lookup and the build, so the
    // pointer stays good.
    frame_t* h = py::handle<frame_t>(self);
    if (!h) return nullptr;
    // This is the step that gives the frame its length: before it nbits is 0 and bits() returns an
    // empty array. After a failure the description stays open, so the caller can add what was
    // missing and call build() again.
    const int32_t rc = frame_build(h);
    if (rc < 0)
        return py::raise_rc("cannot build: the description is empty, unbuildable, names a stage no kernel here "
                            "covers, or was already built",
                            rc);
    Py_RETURN_NONE;
}

PyObject* deframe_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"rx_bits", "out", nullptr};
    PyObject *o, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:deframe", py::kwnames(k), &o, &out)) return nullptr;
    py::in_array rx;
    // Converted before the frame pointer is fetched, since an array-like argument may run code of
    // its own.
    if (!rx.convert(o, NPY_UINT8)) return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // The pointer and the count are read once and captured by the lambda. `rx` keeps the memory
    // behind them alive until the method has returned.
    const uint8_t* data = rx.data<uint8_t>();
    const uint64_t n = rx.count();
    // The output is sized by the frame length before emission, not by what was received. Unlike
    // bits_m, no `unlocked` option is passed: the interpreter lock stays held while frame_deframe
    // updates the rx_* results that the properties read.
    return py::optional_out(out, NPY_UINT8, frame_deframe_max_out(h, n), [&](void* d, uint64_t cap) {
        return frame_deframe(h, data, n, static_cast<uint8_t*>(d), cap);
    });
}

PyObject* deframe_max_out_m(PyObject* self, PyObject* args)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "n:deframe_max_out", &n)) return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // The argument is documented as ignored, so its sign is not checked here as it is in
    // bits_max_out_m. It is accepted to keep the same calling form as the other bound method.
    return u64(frame_deframe_max_out(h, static_cast<uint64_t>(n)));
}

PyObject* check_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"rx_bits", nullptr};
    PyObject* o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:check", py::kwnames(k), &o)) return nullptr;
    py::in_array rx;
    if (!rx.convert(o, NPY_UINT8)) return nullptr;
    // The result type is obtained before the check runs. If it cannot be made, the method returns
    // at once and no time is spent on a check whose result could not be delivered.
    PyTypeObject* type = tessel_frame_check_type();
    if (!type) return nullptr;
    frame_t* h = live.get();
    if (!h) return nullptr;
    // Declared outside the block so that the plain C result survives the end of the busy section.
    frame_check_summary_t s;
    {
        // The inner braces set how long the interpreter lock is released. They must close before
        // struct_seq, which creates Python objects and needs the lock. Inside, only the C function
        // runs, on a pointer and an array that were both obtained beforehand.
        py::busy_section<frame_t> busy(self);
        s = frame_check(h, rx.data<uint8_t>(), rx.count());
    }
    // Seven values in the order of check_fields. `passed` is a signed flag and uses
    // PyLong_FromLong; the rest are counts and go through u64.
    return struct_seq(type, {PyLong_FromLong(s.passed), u64(s.stages), u64(s.checked), u64(s.units), u64(s.ok),
                             u64(s.corrected), u64(s.symbols)});
}

// One body for n_fields and n_stages, with the library function as template argument. Each
// instance is an ordinary function whose address can go straight into the method table.
template <uint32_t (*Count)(const frame_t*)>
PyObject* count_m(PyObject* self, PyObject*)
{
    frame_t* h = py::handle<frame_t>(self);
    return h ? u64(Count(h)) : nullptr;
}

// Serves field_off, field_bits, stage_first and stage_bits, which all map an index to a 64-bit
// number and differ only in the function called.
template <uint64_t (*Read)(const frame_t*, uint64_t)>
PyObject* read_m(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<frame_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"i", nullptr};
    unsigned long long i;
    // The format has no function name after a colon, because one body serves four methods and any
    // single name would be wrong in the error text of the other three.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K", py::kwnames(k), &i)) return nullptr;
    frame_t* h = live.get();
    // An index past the end is not an error at this level: Read answers it with 0, as the method
    // docs say. A 0 from stage_bits may therefore mean an unknown stage or one that does not run.
    return h ? u64(Read(h, i)) : nullptr;
}

// The member pointer is a template argument, which gives each rx_* property its own getter without
// a switch or a closure value. It fits int32_t members only; nbits is unsigned and 64 bits wide,
// so it has a getter of its own.
template <int32_t frame_t::*Member>
PyObject* rx_get(PyObject* self, void*)
{
    frame_t* h = py::handle<frame_t>(self);
    return h ? PyLong_FromLong(h->*Member) : nullptr;
}

PyObject* nbits_get(PyObject* self, void*)
{
    frame_t* h = py::handle<frame_t>(self);
    // This is the emitted length. With an emitting stage at 2/1 it is twice the length that
    // deframe_max_out reports.
    return h ? u64(h->nbits) : nullptr;
}

// ===========================================================================
// Tables and docs
// ===========================================================================

#define RECEIVED "rx_bits : array_like of uint8\n    The received frame, one bit per element (bit 0 read); never modified.\n"
// Adjacent string literals join at compile time, so this text can be appended to any Raises
// section. It ends in a newline and is used as the last entry wherever it appears.
#define DESTROYED "RuntimeError\n    \"destroyed\": the frame was freed.\n"
// What `depth` selects, and what each kernel makes of its span.
#define STAGE_DEPTH                                                                                           \
    "depth : int, optional\n"                                                                                 \
    "    Per kind: STAGE_RANDOMISE selects the sequence: 2 is the CCSDS 255-bit\n"                             \
    "    randomiser (x^8 + x^7 + x^5 + x^3 + 1, starting FF 48 0E C0 9A 0D 70 BC),\n"                          \
    "    anything else, the default 0 included, the 131071-bit one\n"                                         \
    "    (x^17 + x^14 + 1); STAGE_RS takes the interleaving depth I (1 ... 5\n"                                \
    "    or 8) and covers exactly I * 2040 bits, the last I * 256 of which\n"                                  \
    "    receive the parity; STAGE_INTERLEAVE takes the row count (0 reads as 1).\n"                           \
    "    STAGE_CRC16 ignores it and writes the CRC of its span's first n - 16\n"                              \
    "    bits into the last 16.\n"

// One table for both types, joined with the lifecycle methods. CPython keeps a pointer to the
// entries rather than a copy, so the vector must not grow or be reassigned once a type has been
// defined from its data(). In each doc string the first line and the "--" after it form the
// signature that help() and inspect show.
std::vector<PyMethodDef> frame_methods = py::method_table({
    {
        {"bits", py::kw_method(bits_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("bits(count=1, out=None)\n--\n\nWhole copies of the built frame, back to back.\n\n"
                   "Parameters\n----------\ncount : int, optional\n    Number of frames; must not be negative.\n"
                   "out : ndarray of uint8, optional\n"
                   "    Writable, C-contiguous, at least ``bits_max_out(count)`` elements.\n\n"
                   "Returns\n-------\nndarray of uint8\n"
                   "    count * nbits bits, 0 or 1 (empty while the frame is not built); a\n"
                   "    view of ``out`` when given. The interpreter lock is released around\n    the copy: "
                   "meanwhile any other call on the object raises RuntimeError\n    (\"busy: another thread is "
                   "using this object\").\n\n"
                   "Raises\n------\nValueError\n    count is negative, or ``out`` is too short.\n"
                   "OverflowError\n    count * nbits does not fit an array.\nTypeError\n"
                   "    ``out`` is not a writable, C-contiguous uint8 ndarray.\n" DESTROYED)},
        {"bits_max_out", bits_max_out_m, METH_VARARGS,
         PyDoc_STR("bits_max_out(n, /)\n--\n\nThe bound of bits(n): n * nbits.\n\n"
                   "Parameters\n----------\nn : int\n    Number of frames.\n\n"
                   "Returns\n-------\nint\n    0 while the frame is not built.\n\n"
                   "Raises\n------\nValueError\n    n is negative.\nOverflowError\n    n * nbits does not fit 64 bits.\n"
                   DESTROYED)},
        {"layout", layout_m, METH_NOARGS,
         PyDoc_STR("layout()\n--\n\nThe four-field layout of a Frame.\n\n"
                   "Returns\n-------\nFrameLayout\n"
                   "    Offsets and lengths of preamble, sync, payload and CRC, and the\n"
                   "    total; all zero for a FrameDesc (only a Frame stores the named view).\n\n"
                   "Raises\n------\n" DESTROYED)},
        {"crc_ok", py::kw_method(crc_ok_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("crc_ok(rx_bits)\n--\n\nThe first running CRC-16 stage's check on a received frame.\n\n"
                   "Parameters\n----------\n" RECEIVED "\n"
                   "Returns\n-------\nint\n    1 the CRC matches, 0 it does not, -1 no CRC stage, or rx_bits\n"
                   "    shorter than the frame (its pre-emission length). Never raises for these.\n\n"
                   "Raises\n------\nTypeError\n    rx_bits does not convert to uint8 safely.\n" DESTROYED)},
        {"add_field", py::kw_method(add_field_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("add_field(lit, kind=\"literal\", gen_len=0, reps=0, poly=0, seed=0, reg_bits=0, "
                   "lfsr=\"galois\", taps_a=0, seed_a=0, taps_b=0, seed_b=0, derived_by=0, derived_bits=0)\n--\n\n"
                   "Append one field.\n\n"
                   "Parameters\n----------\nlit : array_like of uint8\n"
                   "    Literal bits (copied); pass an empty array for a generated or\n    derived field.\n"
                   "kind : {\"literal\", \"pn\", \"gold\", \"dotted\"}, optional\n"
                   "gen_len : int, optional\n    Bits of a generated field.\n"
                   "reps : int, optional\n    Verbatim repetitions of the source; 0 means one.\n"
                   "poly, seed, reg_bits, lfsr : optional\n    PN source (poly 0: maximal length; seed 0 reads as 1).\n"
                   "taps_a, seed_a, taps_b, seed_b : int, optional\n    Gold source (seeds 0 read as 1).\n"
                   "derived_by : int, optional\n"
                   "    Producing stage index + 1; non-zero ignores every source argument.\n"
                   "derived_bits : int, optional\n    Declared length of a derived field.\n\n"
                   "Returns\n-------\nint\n    The new field's index.\n\n"
                   "Raises\n------\nValueError\n    An unknown kind or lfsr word, or the description is full or built.\n"
                   DESTROYED)},
        {"add_stage", py::kw_method(add_stage_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("add_stage(kind=0, first_field=0, n_fields=0, depth=0, emit_num=0, emit_den=0, unit_bits=0)\n--\n\n"
                   "Append one stage over consecutive fields.\n\n"
                   "Parameters\n----------\nkind : int, optional\n"
                   "    STAGE_CRC16 0, STAGE_RS 1, STAGE_RANDOMISE 2, STAGE_CONV 3,\n"
                   "    STAGE_INTERLEAVE 4, or a caller kind from STAGE_USER (0x1000).\n"
                   "first_field, n_fields : int, optional\n    The cover; n_fields 0: the stage does not run.\n"
                   STAGE_DEPTH
                   "emit_num, emit_den : int, optional\n"
                   "    Expansion of an emitting stage: STAGE_CONV takes 2, 1 and must\n"
                   "    cover every field.\n"
                   "unit_bits : int, optional\n    Interleaver unit; 0 reads as 1.\n\n"
                   "Returns\n-------\nint\n    The new stage's index.\n\n"
                   "Raises\n------\nValueError\n    The description is full or built.\n" DESTROYED)},
        {"field_index", py::kw_method(field_index_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("field_index(name)\n--\n\nThe index of the first field carrying a name.\n\n"
                   "Parameters\n----------\nname : str\n\n"
                   "Returns\n-------\nint\n    -1 when no field carries it (also for \"\").\n\n"
                   "Raises\n------\n" DESTROYED)},
        {"name_field", py::kw_method(name_field_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("name_field(index, name)\n--\n\nName, rename or (with \"\") clear a field's name.\n\n"
                   "Parameters\n----------\nindex : int\nname : str\n    Up to 15 characters are kept.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n"
                   "    The index is out of range, another field carries the name, or the\n"
                   "    frame is built.\n" DESTROYED)},
        {"add_hex", py::kw_method(add_hex_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("add_hex(name, hex, reps=0)\n--\n\nAppend a named literal field from hex digits.\n\n"
                   "Parameters\n----------\nname : str\nhex : str\n    Four bits a digit, most significant first.\n"
                   "reps : int, optional\n\n"
                   "Returns\n-------\nint\n    The new field's index.\n\n"
                   "Raises\n------\nValueError\n"
                   "    No digits, a character that is not a hex digit, the name is taken,\n"
                   "    or the description is full or built.\n" DESTROYED)},
        {"add_value", py::kw_method(add_value_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("add_value(name, value, bits, reps=0)\n--\n\nAppend a named literal field from an integer.\n\n"
                   "Parameters\n----------\nname : str\nvalue : int\n    Its low ``bits`` bits, most significant first.\n"
                   "bits : int\n    1 ... 64.\nreps : int, optional\n\n"
                   "Returns\n-------\nint\n    The new field's index.\n\n"
                   "Raises\n------\nValueError\n"
                   "    bits outside 1 ... 64, the name is taken, or the description is\n    full or built.\n"
                   DESTROYED)},
        {"add_derived", py::kw_method(add_derived_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("add_derived(name, bits)\n--\n\nDeclare a field a later stage fills (wired by add_stage_over).\n\n"
                   "Parameters\n----------\nname : str\nbits : int\n    Declared length; not 0.\n\n"
                   "Returns\n-------\nint\n    The new field's index.\n\n"
                   "Raises\n------\nValueError\n    bits is 0, the name is taken, or the description is full or built.\n"
                   DESTROYED)},
        {"add_stage_over", py::kw_method(add_stage_over_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("add_stage_over(kind, first, last, depth=0, unit_bits=0)\n--\n\n"
                   "Append a stage over the fields named first ... last.\n\n"
                   "Parameters\n----------\nkind : int\n"
                   "    STAGE_CRC16, STAGE_RS, STAGE_RANDOMISE or STAGE_INTERLEAVE (the\n"
                   "    convolutional code needs its expansion ratio: use add_stage).\n"
                   "first, last : str\n    Field names; last must not precede first.\n"
                   STAGE_DEPTH
                   "unit_bits : int, optional\n    Interleaver unit; 0 reads as 1.\n\n"
                   "Returns\n-------\nint\n    The new stage's index. A declared derived field named last is\n"
                   "    wired to this stage.\n\n"
                   "Raises\n------\nValueError\n"
                   "    A name no field carries, last before first, or the description is\n    full or built.\n"
                   DESTROYED)},
        {"build", build_m, METH_NOARGS,
         PyDoc_STR("build()\n--\n\nLay out and build the description with the CCSDS coding kernels.\n\n"
                   "Returns\n-------\nNone\n\n"
                   "Raises\n------\nValueError\n"
                   "    The description is empty, does not lay out, cannot be built, names a\n"
                   "    stage no kernel covers, or was already built. A failed build leaves\n"
                   "    the description open.\n" DESTROYED)},
        {"deframe", py::kw_method(deframe_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("deframe(rx_bits, out=None)\n--\n\n"
                   "Reverse the stages on a received frame and record the checks.\n\n"
                   "Parameters\n----------\n" RECEIVED
                   "    Only its first ``deframe_max_out()`` bits (the frame length before\n"
                   "    any emitting stage) are read.\n"
                   "out : ndarray of uint8, optional\n    Writable, C-contiguous, at least the frame length.\n\n"
                   "Returns\n-------\nndarray of uint8\n"
                   "    The corrected frame; empty for a capture shorter than the frame or a\n"
                   "    frame that is not built. rx_ok, rx_units, rx_checked, rx_symbols are\n    updated.\n\n"
                   "Raises\n------\nValueError\n    ``out`` is too short.\nTypeError\n"
                   "    ``out`` is not a writable, C-contiguous uint8 ndarray.\n" DESTROYED)},
        {"deframe_max_out", deframe_max_out_m, METH_VARARGS,
         PyDoc_STR("deframe_max_out(rx_bits_len, /)\n--\n\nThe bound of deframe(): the frame length.\n\n"
                   "Parameters\n----------\nrx_bits_len : int\n    Ignored: a frame is as long as its fields say.\n\n"
                   "Returns\n-------\nint\n    0 while the frame is not built.\n\n"
                   "Raises\n------\n" DESTROYED)},
        {"check", py::kw_method(check_m), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("check(rx_bits)\n--\n\nCheck a received frame on a private copy.\n\n"
                   "Parameters\n----------\n" RECEIVED "\n"
                   "Returns\n-------\nFrameCheck\n"
                   "    All zero when the frame is not built, rx_bits is shorter than the\n"
                   "    frame, or nothing was reversed. The interpreter lock is released\n    around the check: "
                   "meanwhile any other call on the object raises\n    RuntimeError (\"busy: another thread is "
                   "using this object\").\n\n"
                   "Raises\n------\n" DESTROYED)},
        {"n_fields", count_m<frame_n_fields>, METH_NOARGS,
         PyDoc_STR("n_fields()\n--\n\nFields in the description.\n\nReturns\n-------\nint\n")},
        {"n_stages", count_m<frame_n_stages>, METH_NOARGS,
         PyDoc_STR("n_stages()\n--\n\nStages in the description.\n\nReturns\n-------\nint\n")},
        {"field_off", py::kw_method(read_m<frame_field_off>), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("field_off(i)\n--\n\nOffset of field i in the built layout.\n\n"
                   "Parameters\n----------\ni : int\n\nReturns\n-------\nint\n    0 past the count or before the build.\n")},
        {"field_bits", py::kw_method(read_m<frame_field_bits>), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("field_bits(i)\n--\n\nLength of field i in the built layout.\n\n"
                   "Parameters\n----------\ni : int\n\nReturns\n-------\nint\n    0 past the count or before the build.\n")},
        {"stage_first", py::kw_method(read_m<frame_stage_first>), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("stage_first(i)\n--\n\nFirst frame bit of stage i's span in the built layout.\n\n"
                   "Parameters\n----------\ni : int\n\nReturns\n-------\nint\n"
                   "    0 for a stage that does not run, past the count or before the build.\n")},
        {"stage_bits", py::kw_method(read_m<frame_stage_bits>), METH_VARARGS | METH_KEYWORDS,
         PyDoc_STR("stage_bits(i)\n--\n\nLength of stage i's span in the built layout.\n\n"
                   "Parameters\n----------\ni : int\n\nReturns\n-------\nint\n"
                   "    0 for a stage that does not run, past the count or before the build.\n")},
    },
    py::lifecycle_methods<frame_t, frame_destroy>(),
});

// The null third entry in each row means there is no setter, so assigning to one of these from
// Python raises AttributeError. The last row of nulls ends the table and has to stay last.
PyGetSetDef frame_getset[] = {
    {"rx_ok", rx_get<&frame_t::rx_ok>, nullptr, PyDoc_STR("Checks that came out good in the last deframe()."), nullptr},
    {"rx_units", rx_get<&frame_t::rx_units>, nullptr, PyDoc_STR("Checks performed by the last deframe()."), nullptr},
    {"rx_checked", rx_get<&frame_t::rx_checked>, nullptr, PyDoc_STR("Stages reversed by the last deframe()."),
     nullptr},
    {"rx_symbols", rx_get<&frame_t::rx_symbols>, nullptr,
     PyDoc_STR("Symbol errors repaired by the last deframe()."), nullptr},
    {"nbits", nbits_get, nullptr, PyDoc_STR("The built frame's length in bits (emitted length); 0 until built."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T must be a string literal, since it is joined to the text that follows. The defaults are
// written out a second time here and have to be kept equal to those in source_args and frame_init,
// or help() would describe a different call.
#define FRAME_SIGNATURE(T)                                                                                        \
    T "(preamble, sync, payload, preamble_kind=\"literal\", preamble_nbits=0, preamble_reps=0, preamble_poly=0, " \
      "preamble_seed=0, preamble_reg_bits=0, preamble_lfsr=\"galois\", preamble_taps_a=0, preamble_seed_a=0, "    \
      "preamble_taps_b=0, preamble_seed_b=0, sync_kind=\"literal\", sync_nbits=0, sync_poly=0, sync_seed=0, "     \
      "sync_reg_bits=0, sync_lfsr=\"galois\", sync_taps_a=0, sync_seed_a=0, sync_taps_b=0, sync_seed_b=0, "       \
      "payload_kind=\"literal\", payload_nbits=0, payload_poly=0, payload_seed=0, payload_reg_bits=0, "           \
      "payload_lfsr=\"galois\", payload_taps_a=0, payload_seed_a=0, payload_taps_b=0, payload_seed_b=0, "         \
      "crc=\"none\")\n--\n\n"

// Used by both class docs, so a change in the meaning of a keyword is made once. It ends with a
// blank line because the Raises section follows directly.
#define FRAME_PARAMETERS                                                                                        \
    "Parameters\n----------\n"                                                                                  \
    "preamble, sync, payload : array_like of uint8\n"                                                           \
    "    Literal bits, one per element (bit 0 read); pass an empty array for an\n"                              \
    "    absent or generated field.\n"                                                                          \
    "preamble_kind, sync_kind, payload_kind : {\"literal\", \"pn\", \"gold\", \"dotted\"}, optional\n"          \
    "*_nbits : int, optional\n    Output bits of a generated field (a literal takes its array's length).\n"    \
    "preamble_reps : int, optional\n    How many times the preamble is sent; 0 = no preamble.\n"                \
    "*_poly, *_seed, *_reg_bits, *_lfsr : optional\n"                                                           \
    "    PN source: feedback mask (0 = maximal length), seed (0 reads as 1),\n"                                 \
    "    register width, \"galois\" or \"fibonacci\".\n"                                                        \
    "*_taps_a, *_seed_a, *_taps_b, *_seed_b : int, optional\n    Gold source (seeds 0 read as 1).\n"           \
    "crc : {\"none\", \"crc16\"}, optional\n    A CRC-16/CCITT-FALSE trailer over the payload.\n\n"

// Where the lock goes, and what another thread meets meanwhile.
#define FRAME_THREADS                                                                                          \
    "Notes\n-----\n``bits`` and ``check`` run without the interpreter lock. While one of\n"                    \
    "them runs, any other call on the same object from another thread (a\n"                                 \
    "second bits or check, destroy, __init__, an add_* method, build, any\n"                                \
    "property) raises RuntimeError(\"busy: another thread is using this\nobject\") and changes nothing.\n\n"

// The numbers in the example follow from the layout. The preamble is empty and takes 0 bits, sync
// takes 13, the payload 16 and the CRC 16, so nbits is 45. The payload starts after the 13 sync
// bits, and the CRC of the unchanged bits matches, which gives 1.
const char frame_doc[] = FRAME_SIGNATURE("Frame")
    "A four-field frame [preamble x reps | sync | payload | CRC-16], built at\nconstruction.\n\n" FRAME_PARAMETERS
    "Raises\n------\nValueError\n"
    "    An unknown word; \"frame geometry is empty or a field is unbuildable\n"
    "    (a literal with no array, or a generated field with no register\n    width)\".\n\n" FRAME_THREADS
    "Examples\n--------\n>>> f = Frame([], [1,1,1,1,1,0,0,1,1,0,1,0,1], [0]*16, crc=\"crc16\")\n"
    ">>> f.nbits, f.layout().payload_off, f.crc_ok(f.bits())\n(45, 13, 1)\n";

// The example starts from three empty arrays, so the description has no bits and add_value returns
// index 0. 0x1A in 8 bits is 0001 1010, which is the array printed after build().
const char frame_desc_doc[] = FRAME_SIGNATURE("FrameDesc")
    "An open frame description: the four-field frame of the arguments (or\nnothing, when they hold no bits), "
    "extended with add_* methods and then\nbuilt with build().\n\n" FRAME_PARAMETERS
    "Raises\n------\nValueError\n    An unknown word, or memory that cannot be had.\n\n" FRAME_THREADS
    "Examples\n--------\n>>> d = FrameDesc([], [], [])\n>>> d.add_value(\"marker\", 0x1A, 8)\n0\n>>> d.build()\n"
    ">>> d.bits()\narray([0, 0, 0, 1, 1, 0, 1, 0], dtype=uint8)\n";

}  // namespace

// Each type object is filled once; later calls hand back the same object.
PyTypeObject* tessel_frame_type()
{
    // The first call fills the type and later ones skip this. Using frame_create means that
    // construction also builds the frame, so a Frame has its length as soon as __init__ returns.
    if (!Frame_Type.tp_name)
        py::define_handle_type<frame_t, frame_destroy>(Frame_Type, "tessel.Frame", frame_doc,
                                                       frame_init<frame_create>, frame_methods.data(), frame_getset);
    return &Frame_Type;
}

PyTypeObject* tessel_frame_desc_type()
{
    // The same definition with frame_create_deferred, which leaves the description open for the
    // add_* methods until build(). Methods and properties come from the same tables, so an entry
    // added there appears on both types.
    if (!FrameDesc_Type.tp_name)
        py::define_handle_type<frame_t, frame_destroy>(FrameDesc_Type, "tessel.FrameDesc", frame_desc_doc,
                                                       frame_init<frame_create_deferred>, frame_methods.data(),
                                                       frame_getset);
    return &FrameDesc_Type;
}

// Passing the address of the pointer lets the helper store the finished type in FrameLayout_Type.
// layout_m hands the result to struct_seq unchecked, which is fine because struct_seq accepts a
// null type.
PyTypeObject* tessel_frame_layout_type() { return py::struct_seq_type(&FrameLayout_Type, &layout_desc); }

// Returns null when the type cannot be made; check_m tests for that before it starts the check.
PyTypeObject* tessel_frame_check_type() { return py::struct_seq_type(&FrameCheck_Type, &check_desc); }
