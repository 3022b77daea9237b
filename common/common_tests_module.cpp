// zelkor._common_tests: test-only access to the shared core header, in the
// manner of NumPy's _multiarray_tests.  Not part of the public surface.
#include "zk_py.h"

#include <cstring>

#include "platform.h"

#include "aligned_buffer.h"
#include "clib_common.h"
#include "enum_words.h"
#include "lane_sum.h"
#include "zk_tlm.h"

namespace {

namespace py = zk::py;

// The compile-time check the bindings hold their word lists to: it accepts
// exactly the table's words in order, and nothing more or less.
constexpr const char* kAb[] = {"a", "bc"};
// Trace: the text after "(choices: " is "a, bc)"; removing "a", ", " and "bc" leaves ")", which is
// the closing mark.
static_assert(zk::lists_words("x '%s' (choices: a, bc)", kAb));
static_assert(!zk::lists_words("x '%s' (choices: bc, a)", kAb));
static_assert(!zk::lists_words("x '%s' (choices: a, b)", kAb));
// After "bc" is removed the rest is "d)", so it is the closing mark, not the word comparison, that
// rejects a longer word.
static_assert(!zk::lists_words("x '%s' (choices: a, bcd)", kAb));
// Here the rest after "a" is ")", which does not begin with the separator the second word needs.
static_assert(!zk::lists_words("x '%s' (choices: a)", kAb));
static_assert(!zk::lists_words("x '%s' (choices: a, bc, d)", kAb));
// Without its parenthesis the opening mark is not found at all, so no word is compared.
static_assert(!zk::lists_words("x '%s' choices: a, bc)", kAb));
// The marks can be replaced for messages that quote their words; text after the closing mark, here
// ", got", is not examined.
static_assert(zk::lists_words("x must be \"a\" or \"bc\", got", kAb, "be \"", "\" or \"", "\""));
// A prefix of a word is no match, and a null word gives -1 before any string view is built from
// it.
static_assert(zk::word_index("bc", kAb) == 1 && zk::word_index("b", kAb) == -1 && zk::word_index(nullptr, kAb) == -1);

PyObject* hdr_write(PyObject*, PyObject* args)
{
    const char* magic;
    Py_ssize_t magic_len;
    unsigned int version;
    unsigned long long total;
    if (!PyArg_ParseTuple(args, "y#IK", &magic, &magic_len, &version, &total)) return nullptr;
    // The header writer copies four bytes from magic whatever its length, so a shorter one has to
    // be refused first.
    if (magic_len != 4) {
        PyErr_SetString(PyExc_ValueError, "magic must be 4 bytes");
        return nullptr;
    }
    char out[ZK_BLOB_HDR_BYTES];
    state_blob_hdr_write(out, magic, static_cast<uint16_t>(version), total);
    return PyBytes_FromStringAndSize(out, sizeof out);
}

PyObject* hdr_check(PyObject*, PyObject* args)
{
    Py_buffer blob;
    const char* magic;
    Py_ssize_t magic_len;
    unsigned int version;
    unsigned long long total;
    if (!PyArg_ParseTuple(args, "y*y#IK", &blob, &magic, &magic_len, &version, &total)) return nullptr;
    // The checker takes no length and reads up to byte 11 of the blob and four bytes of magic, so
    // both sizes are settled here. The buffer view is already held, hence its release on this path
    // too.
    if (blob.len < static_cast<Py_ssize_t>(ZK_BLOB_HDR_BYTES) || magic_len != 4) {
        PyBuffer_Release(&blob);
        PyErr_SetString(PyExc_ValueError, "need a 16-byte header and a 4-byte magic");
        return nullptr;
    }
    const bool ok = state_blob_hdr_check(blob.buf, magic, static_cast<uint16_t>(version), total);
    // The view is given back only after the comparison, since blob.buf may be read only while it
    // is held.
    PyBuffer_Release(&blob);
    return PyBool_FromLong(ok);
}

PyObject* npt(PyObject*, PyObject* arg)
{
    const unsigned long long n = PyLong_AsUnsignedLongLong(arg);
    // 2^64 - 1 is both the error mark and a valid argument, so only a pending exception tells them
    // apart. As a valid argument it exceeds 2^63 and next_pow_two gives 0.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(next_pow_two(n));
}

PyObject* fftfreq_index(PyObject*, PyObject* args)
{
    unsigned long long bin, n;
    if (!PyArg_ParseTuple(args, "KK", &bin, &n)) return nullptr;
    // Example: with n = 8 the last unfolded bin is (8 - 1) / 2 = 3, so bin 3 stays 3, bin 4 gives
    // -4 and bin 7 gives -1.
    return PyLong_FromLong(zk_fftfreq_index(bin, n));
}

// record_out_ok(out) -> True when out passes check_record_out for the
// record {u64 "a" at 0, f32 "b" at 8, itemsize 16}; else its error.
PyObject* record_out_ok(PyObject*, PyObject* out)
{
    static PyArray_Descr* cache = nullptr;
    // The f32 ends at byte 12, so an item size of 16 leaves four bytes of padding that belong to
    // no field.
    PyArray_Descr* d = py::record_dtype(&cache, {{"a", "<u8", 0}, {"b", "<f4", 8}}, 16);
    if (!d || !py::check_record_out(out, d)) return nullptr;
    Py_RETURN_TRUE;
}

PyObject* checked_mul_add(PyObject*, PyObject* args)
{
    unsigned long long a, b, c;
    if (!PyArg_ParseTuple(args, "KKK", &a, &b, &c)) return nullptr;
    uint64_t r;
    // None covers an overflow in either step: 2^63 * 2 + 0 fails in the product, (2^64 - 1) * 1 +
    // 1 in the sum.
    if (!zk_checked_mul_add(a, b, c, &r)) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(r);
}

PyObject* sum_order_a(PyObject*, PyObject* args)
{
    float init;
    PyObject* xo;
    if (!PyArg_ParseTuple(args, "fO", &init, &xo)) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_FLOAT32)) return nullptr;
    return PyFloat_FromDouble(zk_sum_f32_order_a(init, x.data<float>(), x.count()));
}

// --- telemetry probe writer ------------------------------------------------

// The context behind a telemetry object or capsule; the capsule is held for
// the call.
zk_tlm_t* tlm_ctx(PyObject* tlm, py::ref* keep)
{
    void* p = nullptr;
    *keep = py::ref(py::tlm_capsule(tlm, &p));
    // The context pointer is good only while the caller's keep holds the capsule, so keep must be
    // declared outside every use of it.
    return *keep ? static_cast<zk_tlm_t*>(p) : nullptr;
}

PyObject* tlm_emit(PyObject*, PyObject* args)
{
    PyObject* tlm;
    uint32_t index;
    float value;
    if (!PyArg_ParseTuple(args, "OO&f", &tlm, py::conv_u32_mask, &index, &value)) return nullptr;
    py::ref keep;
    zk_tlm_t* ctx = tlm_ctx(tlm, &keep);
    if (!ctx) return nullptr;
    zk_tlm_emit(ctx, index, value);
    Py_RETURN_NONE;
}

// Events of probes indices[i] with values[i], in order, without the
// interpreter lock (a consumer may read the ring meanwhile).
PyObject* tlm_emit_many(PyObject*, PyObject* args)
{
    PyObject *tlm, *io, *vo;
    if (!PyArg_ParseTuple(args, "OOO", &tlm, &io, &vo)) return nullptr;
    py::in_array idx, val;
    if (!idx.convert(io, NPY_UINT32) || !val.convert(vo, NPY_FLOAT32)) return nullptr;
    // One counter indexes both arrays in the loop below, so unequal lengths would read past the
    // shorter one.
    if (idx.count() != val.count()) {
        PyErr_SetString(PyExc_ValueError, "need as many indices as values");
        return nullptr;
    }
    py::ref keep;
    zk_tlm_t* ctx = tlm_ctx(tlm, &keep);
    if (!ctx) return nullptr;
    {
        // Everything that touches Python objects is done before this point; the loop uses raw
        // pointers into arrays that idx and val keep alive. The inner scope ends the guard before
        // None is returned, which needs the lock again.
        py::nogil g;
        const uint32_t* i = idx.data<uint32_t>();
        const float* v = val.data<float>();
        for (uint64_t k = 0; k < val.count(); ++k) zk_tlm_emit(ctx, i[k], v[k]);
    }
    Py_RETURN_NONE;
}

// (rc, ids): ids are the given old ids, replaced only on success.
PyObject* tlm_register_probes(PyObject*, PyObject* args)
{
    PyObject *tlm, *words_obj, *ids_obj;
    const char* prefix;
    int decim;
    if (!PyArg_ParseTuple(args, "OsOiO", &tlm, &prefix, &words_obj, &decim, &ids_obj)) return nullptr;
    py::ref words_seq(PySequence_Fast(words_obj, "words must be a sequence"));
    py::ref ids_seq(PySequence_Fast(ids_obj, "ids must be a sequence"));
    if (!words_seq || !ids_seq) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(words_seq.get());
    // This bound protects the two fixed arrays below, and equal lengths let one loop read both
    // sequences.
    if (n > static_cast<Py_ssize_t>(ZK_TLM_MAX_PROBES) || PySequence_Fast_GET_SIZE(ids_seq.get()) != n) {
        PyErr_SetString(PyExc_ValueError, "need as many ids as words, at most 64");
        return nullptr;
    }
    const char* words[ZK_TLM_MAX_PROBES];
    uint32_t ids[ZK_TLM_MAX_PROBES];
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The UTF-8 text belongs to the string object, so words[i] stays valid only as long as the
        // sequence holds that string.
        words[i] = PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(words_seq.get(), i));
        if (!words[i]) return nullptr;
        // A failed conversion returns a value that could also be a number, so the check after it
        // asks for a pending exception. Larger ids are cut to 32 bits.
        ids[i] = static_cast<uint32_t>(PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(ids_seq.get(), i)));
        if (PyErr_Occurred()) return nullptr;
    }
    py::ref keep;
    zk_tlm_t* ctx = tlm_ctx(tlm, &keep);
    if (!ctx) return nullptr;
    // ids goes in with the old values and comes back as the call leaves it; rc is returned to the
    // test instead of being raised, so a refusal can be examined together with the ids.
    const int32_t rc = zk_tlm_register_probes(ctx, prefix, words, static_cast<uint32_t>(n), decim, ids);
    py::ref out(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyLong_FromUnsignedLong(ids[i]);
        if (!v) return nullptr;
        // PyList_SET_ITEM takes over the reference to v, so v is not released here.
        PyList_SET_ITEM(out.get(), i, v);
    }
    // The O format adds its own reference to the list, and out drops its one on return.
    return Py_BuildValue("(iO)", rc, out.get());
}

// zk::aligned_zeroed<T>(n) for sizeof(T) of 1, 8 or 24: None when it gives
// nothing, else (address % 64, leading zero bytes, aligned_bytes of the
// request).  A block of that size is dirtied and freed first, so the
// allocator is likely to hand the same, dirty memory back.
template <class T>
PyObject* zeroed_probe(uint64_t n)
{
    uint64_t bytes;
    const bool fits = zk_checked_mul(n, sizeof(T), &bytes);
    // Example: n = 3 of 24 bytes is 72 bytes, a span of 128. A span of 0 stands for an overflow in
    // the product or in the rounding, and then no block is dirtied.
    const uint64_t span = fits ? zk::aligned_bytes(bytes) : 0;
    // The limit of 2^24 bytes keeps huge requests, which are meant to test refusal, from being
    // written through.
    if (span != 0 && span <= (uint64_t{1} << 24)) {
        void* dirty = zk::aligned_alloc(bytes);
        // Any nonzero fill would serve: a byte left uncleared stops the count of zeros below.
        if (dirty) std::memset(dirty, 0xA5, static_cast<size_t>(span));
        zk::aligned_free(dirty);
    }
    zk::aligned_buffer<T> b = zk::aligned_zeroed<T>(n);
    if (!b) Py_RETURN_NONE;
    const auto* p = reinterpret_cast<const unsigned char*>(b.get());
    // The count runs over the whole span, not just the n values, so the padding of the last line
    // is checked too; a fully cleared block gives zeros equal to span.
    uint64_t zeros = 0;
    while (zeros < span && p[zeros] == 0) ++zeros;
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p) % 64),
                         static_cast<unsigned long long>(zeros), static_cast<unsigned long long>(span));
}

// A size that is not a power of two, so n values often end inside a line and the rounding matters.
struct bytes24 {
    unsigned char b[24];
};

PyObject* aligned_zeroed(PyObject*, PyObject* args)
{
    unsigned long long n;
    unsigned int size;
    if (!PyArg_ParseTuple(args, "KI", &n, &size)) return nullptr;
    // The element size is a template argument, so a run-time size can only select among the
    // instances listed here.
    switch (size) {
    case 1: return zeroed_probe<uint8_t>(n);
    case 8: return zeroed_probe<uint64_t>(n);
    case 24: return zeroed_probe<bytes24>(n);
    default: PyErr_SetString(PyExc_ValueError, "size is 1, 8 or 24"); return nullptr;
    }
}

PyObject* cgroup_room(PyObject*, PyObject* args)
{
    const char *mountinfo, *cgroup, *root;
    if (!PyArg_ParseTuple(args, "sss", &mountinfo, &cgroup, &root)) return nullptr;
    // The unsigned 64-bit conversion is needed for 2^64 - 1, the value that means no limit.
    return PyLong_FromUnsignedLongLong(zk::cgroup_memory_room(mountinfo, cgroup, root));
}

PyObject* could_back(PyObject*, PyObject* args)
{
    unsigned long long bytes, address;
    // K wraps instead of refusing, so -1 arrives as 2^64 - 1, a handy way to ask for an impossible
    // size.
    if (!PyArg_ParseTuple(args, "KK", &bytes, &address)) return nullptr;
    return PyBool_FromLong(zk::memory_could_back(bytes, address));
}

// METH_O entries receive their one argument directly, the METH_VARARGS ones a tuple to parse; flag
// and function must agree. The null entry ends the table.
PyMethodDef methods[] = {
    {"cgroup_memory_room", cgroup_room, METH_VARARGS,
     "cgroup_memory_room(mountinfo, cgroup, root) -> room the control-group limits leave (2**64 - 1: none)"},
    {"memory_could_back", could_back, METH_VARARGS, "memory_could_back(bytes, address) -> bool"},
    {"hdr_write", hdr_write, METH_VARARGS, "hdr_write(magic, version, total) -> 16-byte header"},
    {"hdr_check", hdr_check, METH_VARARGS, "hdr_check(blob, magic, version, total) -> bool"},
    {"next_pow_two", npt, METH_O, "next_pow_two(n)"},
    {"aligned_zeroed", aligned_zeroed, METH_VARARGS,
     "aligned_zeroed(n, size) -> None or (address % 64, leading zero bytes, block bytes)"},
    {"fftfreq_index", fftfreq_index, METH_VARARGS, "fftfreq_index(bin, n)"},
    {"record_out_ok", record_out_ok, METH_O, "record_out_ok(out) -> True, or the refusal of check_record_out"},
    {"checked_mul_add", checked_mul_add, METH_VARARGS, "a * b + c, or None on overflow"},
    {"sum_order_a", sum_order_a, METH_VARARGS, "sum_order_a(init, x) -> float32 lane sum"},
    {"tlm_emit", tlm_emit, METH_VARARGS, "tlm_emit(tlm, index, value): one event of a probe"},
    {"tlm_emit_many", tlm_emit_many, METH_VARARGS,
     "tlm_emit_many(tlm, indices, values): events in order, without the interpreter lock"},
    {"tlm_register_probes", tlm_register_probes, METH_VARARGS,
     "tlm_register_probes(tlm, prefix, words, decim, ids) -> (rc, ids): '<prefix>.<word>' probes"},
    {nullptr, nullptr, 0, nullptr},
};

// Python keeps pointers to the definition and the method table, so both need static storage.
PyModuleDef module_def = py::module_def("_common_tests", "Test-only access to the shared core header.", methods);

}  // namespace

// The import system looks this symbol up by the module's name, so it stands outside the unnamed
// namespace and must change together with "_common_tests".
PyMODINIT_FUNC PyInit__common_tests(void)
{
    return py::make_module(&module_def, {});
}
