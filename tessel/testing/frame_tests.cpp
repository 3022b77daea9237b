// The frame library's test-only entry points, added to zelkor._tessel_tests:
// bare descriptions built from Python lists (fields as dicts, stages as
// 7-tuples), laid out, materialised, emitted as DSSS, undone and
// CRC-checked, with a choice of kernel registry.
#include "zk_py.h"

#include <cstring>
#include <memory>
#include <vector>

#include "tessel_frame.h"
#include "tm_kernels.h"

namespace {

namespace py = zk::py;

// Registry choices: 0 none, 1 the coding library's, 2 a test table with a
// kind-0 entry that sets its whole span to 1 (overriding the built-in CRC),
// a caller kind 0x1000 that inverts its span (undo inverts back, ok), and a
// caller kind 0x1001 that emits the inverted frame, as long as the frame.
int32_t ones_apply(const frame_stage_t*, uint8_t* b, uint64_t n, void*)
{
    // Bits are held one per octet here, so the fill value is 1, a single set bit, and not 0xFF.
    std::memset(b, 1, n);
    return 0;
}
// Uses just the low bit of each octet and writes 0 or 1 back. Two passes restore a frame whose
// octets were already 0 or 1; any other value is reduced to its low bit, so 3 becomes 0 and then
// 1.
int32_t invert_apply(const frame_stage_t*, uint8_t* b, uint64_t n, void*)
{
    // The mask comes before the exclusive or, which keeps the result to 0 or 1 even when the upper
    // bits of the octet are set.
    for (uint64_t i = 0; i < n; ++i) b[i] = (b[i] & 1u) ^ 1u;
    return 0;
}
// Inversion is its own inverse, so the undo runs the apply routine over the same span. The check
// it stores is a constant that does not depend on the bits, so a test can predict this stage's
// report without working out the frame.
int32_t invert_undo(const frame_stage_t* s, uint8_t* b, uint64_t n, frame_check_t* c, void* ctx)
{
    invert_apply(s, b, n, ctx);
    *c = {1, 1, 0, 0, 1};
    return 0;
}
// Writes the inverted copy to out and leaves in untouched. The capacity is tested before the loop,
// so with cap 9 and n 10 the result is 0 and no octet of out has been written.
uint64_t invert_emit(const frame_stage_t*, const uint8_t* in, uint64_t n, uint8_t* out, uint64_t cap, void*)
{
    if (cap < n) return 0;
    for (uint64_t i = 0; i < n; ++i) out[i] = (in[i] & 1u) ^ 1u;
    return n;
}
// The slots after the kind are apply, emit and undo in that order, and a null slot means the kind
// has no such operation. registry_of passes the entry count as a literal 3, so adding a row here
// means changing it there too.
const frame_kernel_ops_t test_ops[3] = {{0, ones_apply, nullptr, nullptr},
                                        {0x1000, invert_apply, nullptr, invert_undo},
                                        {0x1001, nullptr, invert_emit, nullptr}};

// On success *out is either null (choice 0) or equal to reg, so the caller's reg must outlive
// every use of *out. With choice 0 reg is not written at all, which is why callers pass on the
// pointer and not the struct.
bool registry_of(long which, frame_kernel_registry_t* reg, const frame_kernel_registry_t** out)
{
    *out = nullptr;
    if (which == 1) {
        tmcoding_tm_kernels(reg, nullptr);
        *out = reg;
    } else if (which == 2) {
        *reg = {test_ops, 3, nullptr};
        *out = reg;
    } else if (which != 0) {
        // By now *out is already null, and the false return tells the caller that a Python
        // exception is pending.
        PyErr_SetString(PyExc_ValueError, "registry must be 0, 1 or 2");
        return false;
    }
    return true;
}

// A description from Python, the literal arrays kept alive alongside.
struct py_desc {
    // The braces zero the whole description, so a key missing from a field's dict leaves that
    // member at 0, and the name buffer starts out filled with terminators.
    frame_desc_t d{};
    std::vector<std::unique_ptr<py::in_array>> keep;
};

// A missing key counts as success and leaves *v as it was, so whatever the caller stored
// beforehand acts as the default. False means that the conversion failed and a Python exception is
// set.
bool get_u64(PyObject* dict, const char* key, uint64_t* v)
{
    PyObject* o = PyDict_GetItemString(dict, key);  // borrowed
    if (!o) return true;
    const unsigned long long x = PyLong_AsUnsignedLongLong(o);
    // All ones is both the error return and the legitimate value 2**64-1; the pending exception
    // tells the two apart.
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *v = x;
    return true;
}

// Reads through the 64-bit helper and keeps the low 32 bits, so 2**32 + 5 is stored as 5. Starting
// x from *v means that a missing key writes the old value back unchanged.
bool get_u32(PyObject* dict, const char* key, uint32_t* v)
{
    uint64_t x = *v;
    if (!get_u64(dict, key, &x)) return false;
    *v = static_cast<uint32_t>(x);
    return true;
}

// Fills out from the two Python sequences and returns false with an exception set on the first bad
// item, with out then partly filled. Literal fields point into arrays owned by out->keep, so the
// py_desc has to stay alive for as long as its d is in use.
bool desc_from(PyObject* fields, PyObject* stages, py_desc* out)
{
    py::ref fs(PySequence_Fast(fields, "fields must be a sequence of dicts"));
    // The stages are looked at just when the fields converted, so no Python call is made while an
    // exception is already pending.
    py::ref ss(fs ? PySequence_Fast(stages, "stages must be a sequence of 7-tuples") : nullptr);
    if (!fs || !ss) return false;
    const Py_ssize_t nf = PySequence_Fast_GET_SIZE(fs.get()), ns = PySequence_Fast_GET_SIZE(ss.get());
    // fields and stages are fixed arrays inside the description, so both counts are checked before
    // the loops index into them.
    if (nf > TESSEL_FRAME_MAX_FIELDS || ns > TESSEL_FRAME_MAX_STAGES) {
        PyErr_SetString(PyExc_ValueError, "too many fields or stages");
        return false;
    }
    for (Py_ssize_t i = 0; i < nf; ++i) {
        PyObject* f = PySequence_Fast_GET_ITEM(fs.get(), i);
        if (!PyDict_Check(f)) {
            PyErr_SetString(PyExc_TypeError, "a field is a dict");
            return false;
        }
        frame_field_t& fd = out->d.fields[i];
        tessel_seq_t& s = fd.seq;
        // The literal sets len from the array's size, and the integer keys are read afterwards, so
        // an explicit len wins. A lit of [1, 0, 1] alone gives len 3; with len 2 beside it the
        // field has len 2.
        if (PyObject* lit = PyDict_GetItemString(f, "lit")) {
            auto a = std::make_unique<py::in_array>();
            if (!a->convert(lit, NPY_UINT8)) return false;
            s.literal = a->data<uint8_t>();
            s.len = a->count();
            // s.literal already points into the array's storage. Moving the unique_ptr, or growing
            // the vector later, moves the owner and not the in_array itself, so that pointer stays
            // valid.
            out->keep.push_back(std::move(a));
        }
        // The chain stops at the first key that fails to convert, so the exception reported
        // belongs to that key.
        if (!get_u32(f, "kind", &s.kind) || !get_u64(f, "len", &s.len) || !get_u64(f, "reps", &fd.reps) ||
            !get_u64(f, "poly", &s.poly) || !get_u64(f, "seed", &s.seed) || !get_u32(f, "reg_bits", &s.reg_bits) ||
            !get_u32(f, "lfsr", &s.lfsr) || !get_u64(f, "taps_a", &s.taps_a) || !get_u64(f, "seed_a", &s.seed_a) ||
            !get_u64(f, "taps_b", &s.taps_b) || !get_u64(f, "seed_b", &s.seed_b) ||
            !get_u64(f, "derived_bits", &fd.derived_bits) || !get_u32(f, "derived_by", &fd.derived_by))
            return false;
        if (PyObject* name = PyDict_GetItemString(f, "name")) {
            const char* t = PyUnicode_AsUTF8(name);
            if (!t) return false;
            // At most TESSEL_FRAME_NAME_MAX - 1 octets are copied and the last one keeps its
            // initial zero, so a longer name is cut but still terminated.
            std::strncpy(fd.name, t, TESSEL_FRAME_NAME_MAX - 1);
        }
    }
    out->d.n_fields = static_cast<uint32_t>(nf);
    for (Py_ssize_t i = 0; i < ns; ++i) {
        frame_stage_t& st = out->d.stages[i];
        // (kind, first_field, n_fields, depth, unit_bits, emit_num, emit_den)
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(ss.get(), i), "IIIIIII", &st.kind, &st.first_field,
                              &st.n_fields, &st.depth, &st.unit_bits, &st.emit_num, &st.emit_den))
            return false;
    }
    out->d.n_stages = static_cast<uint32_t>(ns);
    return true;
}

// Returns a new reference, or null when the list cannot be made; the test of l in the loop
// condition covers that case. PyList_SET_ITEM takes over the reference to the new integer.
PyObject* u64_list(const uint64_t* v, uint32_t n)
{
    PyObject* l = PyList_New(n);
    for (uint32_t i = 0; l && i < n; ++i) PyList_SET_ITEM(l, i, PyLong_FromUnsignedLongLong(v[i]));
    return l;
}

PyObject* t_desc_layout(PyObject*, PyObject* args)
{
    PyObject *fo, *so;
    if (!PyArg_ParseTuple(args, "OO", &fo, &so)) return nullptr;
    py_desc pd;
    if (!desc_from(fo, so, &pd)) return nullptr;
    frame_layout_t lo;
    // A description the library refuses gives None, while malformed Python arguments raise, so a
    // test can tell the two apart.
    if (frame_desc_layout(&pd.d, &lo) != 0) Py_RETURN_NONE;
    py::ref spans(PyList_New(lo.n_stages));
    if (!spans) return nullptr;
    for (uint32_t s = 0; s < lo.n_stages; ++s)
        PyList_SET_ITEM(spans.get(), s, Py_BuildValue("(KK)", lo.stages[s].first, lo.stages[s].bits));
    // N hands the two fresh lists over to the dict, whereas O takes a further reference to spans,
    // whose own reference is dropped when the function returns. Using O for the lists would leak
    // them.
    return Py_BuildValue("{sNsNsOsKsK}", "field_off", u64_list(lo.field_off, lo.n_fields), "field_bits",
                         u64_list(lo.field_bits, lo.n_fields), "stages", spans.get(), "total_bits", lo.total_bits,
                         "emitted_bits", lo.emitted_bits);
}

// (written, out): out a new uint8 array of cap octets, each `fill` before
// write(data) runs, so the tests see what the call left unwritten; written
// is what write returns.
template <class Write>
PyObject* written_octets(uint64_t cap, int fill, Write&& write)
{
    py::ref out(py::new_vector(cap, NPY_UINT8));
    if (!out) return nullptr;
    auto* data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    std::memset(data, fill, cap);
    // write receives the pointer alone. The callers' lambdas capture the same cap that sized the
    // array, which keeps the library's limit and the allocation equal.
    const uint64_t written = write(data);
    return Py_BuildValue("(KO)", written, out.get());
}

// cap is 0 by default, which hands the library an empty array. fill goes through memset, which
// keeps its low octet, so 0x1EE fills with 0xEE.
PyObject* t_materialise(PyObject*, PyObject* args)
{
    PyObject *fo, *so;
    long which = 0;
    unsigned long long cap = 0, fill = 0;
    if (!PyArg_ParseTuple(args, "OO|lKK", &fo, &so, &which, &cap, &fill)) return nullptr;
    py_desc pd;
    frame_kernel_registry_t reg;
    const frame_kernel_registry_t* r;
    // r may point at the local reg, so both stay in this frame until the call is over. The
    // description is parsed first, and r is set by the time the lambda uses it.
    if (!desc_from(fo, so, &pd) || !registry_of(which, &reg, &r)) return nullptr;
    return written_octets(cap, static_cast<int>(fill),
                          [&](uint8_t* data) { return frame_desc_materialise(&pd.d, r, data, cap); });
}

PyObject* t_desc_emit(PyObject*, PyObject* args)
{
    PyObject *fo, *so, *ao, *co;
    unsigned long long acq_reps, cap;
    long which = 0;
    if (!PyArg_ParseTuple(args, "OOOKOK|l", &fo, &so, &ao, &acq_reps, &co, &cap, &which)) return nullptr;
    py_desc pd;
    frame_kernel_registry_t reg;
    const frame_kernel_registry_t* r;
    py::in_array acq, code;
    if (!desc_from(fo, so, &pd) || !registry_of(which, &reg, &r) || !acq.convert(ao, NPY_UINT8) ||
        !code.convert(co, NPY_UINT8))
        return nullptr;
    // 0xEE is neither 0 nor 1, so octets the emitter did not write stand out among the chips.
    return written_octets(cap, 0xEE, [&](uint8_t* data) {
        return frame_desc_emit(&pd.d, r, acq.data<uint8_t>(), acq.count(), acq_reps, code.data<uint8_t>(),
                               code.count(), data, cap);
    });
}

// Works on lengths alone and allocates nothing, so a test can pass sizes far larger than any array
// it could build.
PyObject* t_burst_len(PyObject*, PyObject* args)
{
    unsigned long long acq_len, acq_reps, code_len, sync_len, payload_len;
    int crc;
    if (!PyArg_ParseTuple(args, "KKKKKi", &acq_len, &acq_reps, &code_len, &sync_len, &payload_len, &crc))
        return nullptr;
    return PyLong_FromUnsignedLongLong(dsss_burst_len(acq_len, acq_reps, code_len, sync_len, payload_len, crc));
}

// burst_build(acq, acq_reps, data_code, sync, payload, crc) -> (ret, chips):
// out sized by dsss_burst_len (nothing built when that is 0).
PyObject* t_burst_build(PyObject*, PyObject* args)
{
    PyObject *ao, *co, *so, *po;
    unsigned long long acq_reps;
    int crc;
    if (!PyArg_ParseTuple(args, "OKOOOi", &ao, &acq_reps, &co, &so, &po, &crc)) return nullptr;
    py::in_array acq, code, sync, payload;
    if (!acq.convert(ao, NPY_UINT8) || !code.convert(co, NPY_UINT8) || !sync.convert(so, NPY_UINT8) ||
        !payload.convert(po, NPY_UINT8))
        return nullptr;
    // dsss_burst_build is given no capacity, so the array must be sized from the very lengths,
    // repeat count and crc that are passed to it below.
    const uint64_t L = dsss_burst_len(acq.count(), acq_reps, code.count(), sync.count(), payload.count(), crc);
    py::ref out(py::new_vector(L, NPY_UINT8));
    if (!out) return nullptr;
    auto* data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    uint64_t ret = 0;
    if (L)
        ret = dsss_burst_build(acq.data<uint8_t>(), acq.count(), acq_reps, code.data<uint8_t>(), code.count(),
                               sync.data<uint8_t>(), sync.count(), payload.data<uint8_t>(), payload.count(), crc,
                               data);
    return Py_BuildValue("(KO)", ret, out.get());
}

// desc_undo(fields, stages, bits, registry=1) -> (rc, bits, [(units, ok,
// corrected, symbols, checked)] per stage, checked): bits is a copy.
PyObject* t_desc_undo(PyObject*, PyObject* args)
{
    PyObject *fo, *so, *bo;
    long which = 1;
    if (!PyArg_ParseTuple(args, "OOO|l", &fo, &so, &bo, &which)) return nullptr;
    py_desc pd;
    frame_kernel_registry_t reg;
    const frame_kernel_registry_t* r;
    py::in_array in;
    if (!desc_from(fo, so, &pd) || !registry_of(which, &reg, &r) || !in.convert(bo, NPY_UINT8)) return nullptr;
    frame_layout_t lo;
    // frame_desc_undo takes no length for the bits, so the buffer must cover the frame before the
    // call. For a 100-bit frame, 99 octets are refused, while 120 are accepted and all copied.
    if (frame_desc_layout(&pd.d, &lo) != 0 || in.count() < lo.total_bits) {
        PyErr_SetString(PyExc_ValueError, "bits shorter than the frame, or no layout");
        return nullptr;
    }
    py::ref bits(py::new_vector(in.count(), NPY_UINT8));
    if (!bits) return nullptr;
    auto* data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(bits.get())));
    // The undo works in place, so it is given this copy and the caller's array keeps its contents.
    std::memcpy(data, in.data<uint8_t>(), in.count());
    // Zeroed first, so if the undo returns without filling the report, n_stages is 0 and the list
    // of checks comes out empty.
    frame_undo_report_t rep{};
    const int32_t rc = frame_desc_undo(&pd.d, r, data, &rep);
    py::ref checks(PyList_New(rep.n_stages));
    if (!checks) return nullptr;
    for (uint32_t s = 0; s < rep.n_stages; ++s) {
        const frame_check_t& c = rep.checks[s];
        PyList_SET_ITEM(checks.get(), s, Py_BuildValue("(IIIII)", c.units, c.ok, c.corrected, c.symbols, c.checked));
    }
    return Py_BuildValue("(iOOI)", rc, bits.get(), checks.get(), rep.checked);
}

PyObject* t_desc_crc_ok(PyObject*, PyObject* args)
{
    PyObject *fo, *so, *bo;
    if (!PyArg_ParseTuple(args, "OOO", &fo, &so, &bo)) return nullptr;
    py_desc pd;
    py::in_array in;
    if (!desc_from(fo, so, &pd) || !in.convert(bo, NPY_UINT8)) return nullptr;
    frame_layout_t lo;
    // The length is compared just when a layout exists. Without one the call still goes ahead, so
    // the result shows what frame_desc_crc_ok itself says about such a description.
    if (frame_desc_layout(&pd.d, &lo) == 0 && in.count() < lo.total_bits) {
        PyErr_SetString(PyExc_ValueError, "bits shorter than the frame");
        return nullptr;
    }
    return PyLong_FromLong(frame_desc_crc_ok(&pd.d, in.data<uint8_t>()));
}

// Wraps the one field dict in a list with no stages so that desc_from can parse it. Just the
// field's seq is passed on, so reps and the derived_ keys have no effect on the result.
PyObject* t_seq_bits(PyObject*, PyObject* args)
{
    PyObject* fo;
    unsigned long long cap;
    if (!PyArg_ParseTuple(args, "OK", &fo, &cap)) return nullptr;
    py::ref one(PyList_New(1));
    if (!one) return nullptr;
    // PyList_SET_ITEM steals a reference and fo is borrowed from args, so the list needs one of
    // its own.
    Py_INCREF(fo);
    PyList_SET_ITEM(one.get(), 0, fo);
    py::ref no_stages(PyList_New(0));
    py_desc pd;
    if (!no_stages || !desc_from(one.get(), no_stages.get(), &pd)) return nullptr;
    return written_octets(cap, 0xEE, [&](uint8_t* data) { return tessel_seq_bits(&pd.d.fields[0].seq, data, cap); });
}

// The frame_t a tessel.Frame or tessel.FrameDesc object holds.
frame_t* frame_of(PyObject* o)
{
    // The type is matched by its full dotted name. An ordinary Python subclass carries its own
    // tp_name and is refused, even though it derives from one of the two.
    const char* tn = Py_TYPE(o)->tp_name;
    if (std::strcmp(tn, "tessel.Frame") != 0 && std::strcmp(tn, "tessel.FrameDesc") != 0) {
        PyErr_SetString(PyExc_TypeError, "expected a tessel.Frame or tessel.FrameDesc");
        return nullptr;
    }
    return py::handle<frame_t>(o);
}

// frame_bits_cap(frame, n, cap) -> bits written by frame_bits into cap octets.
PyObject* t_frame_bits_cap(PyObject*, PyObject* args)
{
    PyObject* fo;
    unsigned long long n, cap;
    if (!PyArg_ParseTuple(args, "OKK", &fo, &n, &cap)) return nullptr;
    frame_t* f = frame_of(fo);
    if (!f) return nullptr;
    // frame_bits writes at most min(n, cap / nbits) frames: n frames of room
    // are enough whatever cap claims.
    if (n > 1024) {
        PyErr_SetString(PyExc_ValueError, "n above 1024");
        return nullptr;
    }
    // The extra octet keeps the buffer non-empty, and its pointer non-null, when n is 0.
    std::vector<uint8_t> buf(n * f->nbits + 1);
    return PyLong_FromUnsignedLongLong(frame_bits(f, n, buf.data(), cap));
}

}  // namespace

// Kept outside the unnamed namespace because the module's init function refers to it from another
// source file. The null row ends the table for PyModule_AddFunctions.
PyMethodDef tessel_frame_test_methods[] = {
    {"frame_seq_bits", t_seq_bits, METH_VARARGS, "frame_seq_bits(field, cap) -> (written, out[cap])"},
    {"frame_desc_layout", t_desc_layout, METH_VARARGS, "frame_desc_layout(fields, stages) -> dict or None"},
    {"frame_materialise", t_materialise, METH_VARARGS,
     "frame_materialise(fields, stages, registry=0, cap=0, fill=0) -> (E, out[cap])"},
    {"frame_desc_emit", t_desc_emit, METH_VARARGS,
     "frame_desc_emit(fields, stages, acq, acq_reps, data_code, cap, registry=0) -> (C, out[cap])"},
    {"dsss_burst_len", t_burst_len, METH_VARARGS,
     "dsss_burst_len(acq_len, acq_reps, data_code_len, sync_len, payload_len, crc)"},
    {"dsss_burst_build", t_burst_build, METH_VARARGS,
     "dsss_burst_build(acq, acq_reps, data_code, sync, payload, crc) -> (ret, chips)"},
    {"frame_desc_undo", t_desc_undo, METH_VARARGS,
     "frame_desc_undo(fields, stages, bits, registry=1) -> (rc, bits, checks, checked)"},
    {"frame_desc_crc_ok", t_desc_crc_ok, METH_VARARGS, "frame_desc_crc_ok(fields, stages, rx) -> 1, 0 or -1"},
    {"frame_bits_cap", t_frame_bits_cap, METH_VARARGS, "frame_bits_cap(frame, n, cap) -> bits written"},
    {nullptr, nullptr, 0, nullptr},
};
