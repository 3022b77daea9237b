// The argument converters of the composer types: ranges, bit patterns,
// symbols and sample counts.
#include "compose_binding.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "shaping.h"

namespace {

namespace py = zk::py;

const char kNotBits[] = "bits must be bytes, a 0/1 string, or a sequence of ints";
const char kNotBitString[] = "bit string must be 0/1 or '0x..' hex";
const char kBadHex[] = "invalid hex digit";

uint8_t* alloc_bits(uint64_t n)
{
    if (n > SIZE_MAX) return nullptr;
    return static_cast<uint8_t*>(std::malloc(n ? static_cast<size_t>(n) : 1));
}

bool take(owned_bits* out, uint8_t* p, uint64_t n)
{
    out->p.reset(p);
    out->n = n;
    return true;
}

// "0"/"1" characters, one bit each.  Only a one-byte str can hold nothing
// but those two.
bool bits_from_text(PyObject* s, Py_ssize_t len, owned_bits* out)
{
    if (PyUnicode_KIND(s) != PyUnicode_1BYTE_KIND) {
        PyErr_SetString(PyExc_ValueError, kNotBitString);
        return false;
    }
    const auto* d = static_cast<const Py_UCS1*>(PyUnicode_DATA(s));
    const uint64_t n = static_cast<uint64_t>(len);
    uint8_t* p = alloc_bits(n);
    if (!p) {
        PyErr_NoMemory();
        return false;
    }
    // Every octet is 0 or 1 exactly when their OR is: one pass, no branch.
    uint8_t any = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t b = static_cast<uint8_t>(d[i] - '0');
        any |= b;
        p[i] = b;
    }
    if (any > 1) {
        std::free(p);
        PyErr_SetString(PyExc_ValueError, kNotBitString);
        return false;
    }
    return take(out, p, n);
}

// Hex digits after "0x", four bits each, most significant first.
bool bits_from_hex(PyObject* s, Py_ssize_t len, owned_bits* out)
{
    const uint64_t digits = static_cast<uint64_t>(len) - 2;
    if (digits == 0) return take(out, nullptr, 0);
    if (PyUnicode_KIND(s) != PyUnicode_1BYTE_KIND) {
        PyErr_SetString(PyExc_ValueError, kBadHex);
        return false;
    }
    const auto* d = static_cast<const char*>(PyUnicode_DATA(s)) + 2;
    // hex_to_bin reads up to a NUL: one inside the digits is no digit.
    if (std::memchr(d, 0, static_cast<size_t>(digits))) {
        PyErr_SetString(PyExc_ValueError, kBadHex);
        return false;
    }
    if (digits > UINT64_MAX / 4) {  // four bits a digit, counted exactly
        PyErr_NoMemory();
        return false;
    }
    const std::string text(d, static_cast<size_t>(digits));
    uint8_t* p = alloc_bits(4 * digits);
    if (!p) {
        PyErr_NoMemory();
        return false;
    }
    if (hex_to_bin(text.c_str(), p, 4 * digits, TESSEL_BITS_MSB_FIRST) != 4 * digits) {
        std::free(p);
        PyErr_SetString(PyExc_ValueError, kBadHex);
        return false;
    }
    return take(out, p, 4 * digits);
}

// One item of a bit sequence: an int in the signed 32-bit range, as the
// "i" argument format takes it.
bool bit_of(PyObject* item, uint8_t* bit)
{
    if (PyLong_CheckExact(item)) {
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow > 0 || (overflow == 0 && v > INT_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
            return false;
        }
        if (overflow < 0 || v < INT_MIN) {
            PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
            return false;
        }
        *bit = v != 0;
        return true;
    }
    int v;
    if (!PyArg_Parse(item, "i", &v)) return false;
    *bit = v != 0;
    return true;
}

bool bits_from_sequence(PyObject* o, owned_bits* out)
{
    if (!PySequence_Check(o)) {
        PyErr_SetString(PyExc_TypeError, kNotBits);
        return false;
    }
    py::ref seq(PySequence_Fast(o, kNotBits));
    if (!seq) return false;
    // A list may change while its items convert (an item's __index__ can
    // run anything): its length is read again for every item, and the item
    // is held while it converts.
    const Py_ssize_t n0 = PySequence_Fast_GET_SIZE(seq.get());
    uint8_t* p = alloc_bits(static_cast<uint64_t>(n0));
    if (!p) {
        PyErr_NoMemory();
        return false;
    }
    std::unique_ptr<uint8_t, free_deleter> hold(p);
    Py_ssize_t i = 0;
    for (; i < n0 && i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (PyLong_CheckExact(item)) {
            if (!bit_of(item, p + i)) return false;
            continue;
        }
        py::ref held = py::ref::borrow(item);
        if (!bit_of(held.get(), p + i)) return false;
    }
    out->p = std::move(hold);
    out->n = static_cast<uint64_t>(i);
    return true;
}

}  // namespace

bool parse_range_arg(PyObject* o, double* lo, double* hi, bool* ranged)
{
    if (!PySequence_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) {
        const double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) return false;
        *lo = v;
        *hi = 0.0;
        *ranged = false;
        return true;
    }
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    if (n != 2) {
        PyErr_SetString(PyExc_ValueError, "range must be a (low, high) pair");
        return false;
    }
    double v[2];
    for (int k = 0; k < 2; ++k) {
        py::ref item(PySequence_GetItem(o, k));
        if (!item) return false;
        v[k] = PyFloat_AsDouble(item.get());
        if (v[k] == -1.0 && PyErr_Occurred()) return false;
    }
    *lo = v[0];
    *hi = v[1];
    *ranged = true;
    return true;
}

bool bits_convert(PyObject* o, owned_bits* out)
{
    out->p.reset();
    out->n = 0;
    if (o == nullptr || o == Py_None) return true;
    if (PyBytes_Check(o)) {
        const uint64_t n = static_cast<uint64_t>(PyBytes_GET_SIZE(o));
        if (n == 0) return true;
        uint8_t* p = alloc_bits(n);
        if (!p) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(p, PyBytes_AS_STRING(o), static_cast<size_t>(n));
        return take(out, p, n);
    }
    if (PyUnicode_Check(o)) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(o);
        if (len == 0) return true;
        if (len >= 2 && PyUnicode_READ_CHAR(o, 0) == '0' &&
            (PyUnicode_READ_CHAR(o, 1) == 'x' || PyUnicode_READ_CHAR(o, 1) == 'X'))
            return bits_from_hex(o, len, out);
        return bits_from_text(o, len, out);
    }
    return bits_from_sequence(o, out);
}

bool bits_from_object(PyObject* o, tessel_seq_t* seq)
{
    source_seq_clear(seq);
    owned_bits b;
    if (!bits_convert(o, &b)) return false;
    // The conversion may have run __init__ on the owner, which refilled the
    // pattern: adopting frees whatever is there now.
    source_seq_adopt(seq, b.p.release(), b.n);
    return true;
}

bool symbols_convert(PyObject* o, owned_points* out)
{
    out->p.reset();
    out->n = 0;
    if (o == nullptr || o == Py_None) return true;
    py::in_array a;
    if (!a.convert(o, NPY_COMPLEX64, true)) return false;
    const uint64_t n = a.count();
    if (n == 0) return true;
    if (n > SIZE_MAX / sizeof(cf32)) {
        PyErr_NoMemory();
        return false;
    }
    auto* p = static_cast<cf32*>(std::malloc(static_cast<size_t>(n) * sizeof(cf32)));
    if (!p) {
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(static_cast<void*>(p), a.data<cf32>(), static_cast<size_t>(n) * sizeof(cf32));
    out->p.reset(p);
    out->n = n;
    return true;
}

bool symbols_from_object(PyObject* o, tessel_source_t* src)
{
    source_symbols_adopt(src, nullptr, 0);
    owned_points pts;
    if (!symbols_convert(o, &pts)) return false;
    source_symbols_adopt(src, pts.p.release(), pts.n);
    return true;
}

bool count_from_double(double v, const char* what, uint64_t* out)
{
    if (std::isnan(v)) {
        PyErr_Format(PyExc_ValueError, "%s cannot be NaN", what);
        return false;
    }
    // Truncation toward zero must land in [0, 2**64): v in (-1, 2**64).
    if (!(v > -1.0 && v < 18446744073709551616.0)) {
        py::ref f(PyFloat_FromDouble(v));
        if (f) PyErr_Format(PyExc_OverflowError, "%s must be a count in [0, 2**64), got %R", what, f.get());
        return false;
    }
    *out = static_cast<uint64_t>(v);
    return true;
}
