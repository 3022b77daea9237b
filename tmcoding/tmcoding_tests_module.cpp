// zelkor._tmcoding_tests: test-only access to the coding kernels, which have
// no Python surface of their own (they are reached through frame
// descriptions).  Arrays in, new arrays out; not part of the public surface.
#include "zk_py.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "conv.h"
#include "frame_kernels.h"
#include "rs_codec.h"
#include "tm_kernels.h"
#include "tm_rs.h"
#include "tm_sync.h"

namespace {

namespace py = zk::py;

// --- array helpers -----------------------------------------------------------

PyObject* new_u8(uint64_t n, uint8_t fill = 0)
{
    // Callers pass a marker value such as 0xAA or 0xEE as fill, so that octets a kernel did not
    // write stand out in the returned array.
    return py::new_vector<uint8_t>(n, NPY_UINT8, [&](uint8_t* d) { std::fill_n(d, n, fill); });
}

// Neither the type nor the layout is checked, so this is for arrays created in this module. The
// pointer is borrowed and is good for as long as the array lives.
uint8_t* u8(PyObject* a) { return static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a))); }

// A fresh uint8 copy of any array-like input, to be changed in place.
PyObject* copy_u8(PyObject* obj)
{
    py::in_array in;
    if (!in.convert(obj, NPY_UINT8)) return nullptr;
    // Only the element count is carried over, so the kernels get a flat run of octets whatever
    // shape the caller passed. The caller's own array is not written.
    PyObject* a = new_u8(in.count());
    if (a && in.count()) std::memcpy(u8(a), in.data<uint8_t>(), in.count());
    return a;
}

uint64_t len_u8(PyObject* a) { return static_cast<uint64_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(a))); }

// The field order is the one parse_check reads, so a record returned by one call can be handed
// back as the starting record of another.
PyObject* check_tuple(const frame_check_t& c)
{
    return Py_BuildValue("(IIIII)", c.units, c.ok, c.corrected, c.symbols, c.checked);
}

bool parse_check(PyObject* o, frame_check_t* c)
{
    *c = {};
    // An argument left out and an explicit None both give the zeroed record. On a failed parse the
    // Python exception is already set and the caller only has to return null.
    if (!o || o == Py_None) return true;
    return PyArg_ParseTuple(o, "IIIII", &c->units, &c->ok, &c->corrected, &c->symbols, &c->checked);
}

frame_stage_t stage_of(uint32_t kind, uint32_t depth, uint32_t unit_bits = 0)
{
    // Zeroing first leaves the members not named here, such as first_field and the emit ratio, at
    // 0.
    frame_stage_t s = {};
    s.kind = kind;
    s.n_fields = 1;
    s.depth = depth;
    s.unit_bits = unit_bits;
    return s;
}

// --- sync marker and randomiser -----------------------------------------------

PyObject* asm_bits(PyObject*, PyObject*)
{
    // The marker writer stores 0 or 1 in each octet, so a 0xAA left in the result would mean a
    // position was skipped.
    PyObject* a = new_u8(32, 0xAA);
    if (a) tmcoding_tm_asm_bits(u8(a));
    return a;
}

// randomise(bits, params=None): params None, "131071", "255" or (taps, seed, reg_bits).
PyObject* randomise(PyObject*, PyObject* args)
{
    PyObject *bits, *which = Py_None;
    if (!PyArg_ParseTuple(args, "O|O", &bits, &which)) return nullptr;
    tmcoding_tm_randomiser_t custom = {};
    const tmcoding_tm_randomiser_t* p = nullptr;  // None: the default record
    // The string test comes before the tuple parse, since PyArg_ParseTuple accepts nothing but a
    // tuple. Strings pick a built-in record by address, while a tuple fills the local record,
    // which lives until the kernel call below has returned.
    if (PyUnicode_Check(which)) {
        const char* w = PyUnicode_AsUTF8(which);
        // Null means the string has no UTF-8 form, and the exception is already set.
        if (!w) return nullptr;
        if (std::strcmp(w, "131071") == 0)
            p = &tmcoding_tm_randomiser_131071;
        else if (std::strcmp(w, "255") == 0)
            p = &tmcoding_tm_randomiser_255;
        else {
            PyErr_SetString(PyExc_ValueError, "params must be None, \"131071\", \"255\" or a tuple");
            return nullptr;
        }
    } else if (which != Py_None) {
        // The values are passed on unchecked, so reg_bits 0 or 40 reaches the kernel's branch that
        // only reduces the octets to 0 or 1. A tuple with the default record's three values,
        // (0x10004, 0x38E3, 17), matches by value and takes the table path; changing its seed
        // makes the kernel step the register instead.
        if (!PyArg_ParseTuple(which, "III", &custom.taps, &custom.seed, &custom.reg_bits)) return nullptr;
        p = &custom;
    }
    PyObject* a = copy_u8(bits);
    if (a) tmcoding_tm_randomise(p, u8(a), len_u8(a));
    return a;
}


// --- generic Reed-Solomon codec -------------------------------------------------

bool parse_params(PyObject* t, rs_params_t* p)
{
    unsigned int symsize, gfpoly, nroots, fcr, prim;
    // The order is the one tm_params returns, so that tuple can be passed back here unchanged.
    if (!PyArg_ParseTuple(t, "IIIII", &symsize, &gfpoly, &nroots, &fcr, &prim)) return false;
    *p = {symsize, static_cast<uint16_t>(gfpoly), nroots, fcr, prim};
    return true;
}

// rs_codec((symsize, gfpoly, nroots, fcr, prim)) -> dict of the built
// codec, or None when refused.
PyObject* rs_codec(PyObject*, PyObject* t)
{
    rs_params_t p;
    if (!parse_params(t, &p)) return nullptr;
    rs_codec_t c;
    // A refusal is an ordinary answer here, so tests can probe bad parameters without catching an
    // exception; built() turns the same refusal into a ValueError.
    if (!rs_codec_init(&c, &p)) Py_RETURN_NONE;
    // A generator polynomial with nroots roots has nroots + 1 coefficients: 33 of them for 32
    // parity symbols.
    py::ref gen(new_u8(c.nroots + 1));
    if (!gen) return nullptr;
    std::memcpy(u8(gen.get()), c.genpoly, c.nroots + 1);
    // The two log tables go out as bytes at their full declared size, whatever the symbol size.
    // The O format takes its own reference to the array, so gen may still release its reference on
    // return.
    return Py_BuildValue("{sIsIsIsOsy#sy#}", "nn", c.nn, "kk", c.kk, "t", c.t, "genpoly", gen.get(), "alpha_to",
                         reinterpret_cast<const char*>(c.alpha_to), static_cast<Py_ssize_t>(sizeof c.alpha_to),
                         "index_of", reinterpret_cast<const char*>(c.index_of),
                         static_cast<Py_ssize_t>(sizeof c.index_of));
}

// Builds a codec in the caller's storage, so each call that names parameters pays for a full table
// build. When this returns false an exception is set and c must not be used.
bool built(PyObject* t, rs_codec_t* c)
{
    rs_params_t p;
    if (!parse_params(t, &p)) return false;
    if (!rs_codec_init(c, &p)) {
        PyErr_SetString(PyExc_ValueError, "rs_codec_init refused the parameters");
        return false;
    }
    return true;
}

PyObject* rs_encode_py(PyObject*, PyObject* args)
{
    PyObject *t, *data;
    if (!PyArg_ParseTuple(args, "OO", &t, &data)) return nullptr;
    rs_codec_t c;
    if (!built(t, &c)) return nullptr;
    py::in_array d;
    if (!d.convert(data, NPY_UINT8)) return nullptr;
    // rs_encode is given no length, so the count has to equal kk before the call. The codec is
    // built first because kk comes from it.
    if (d.count() != c.kk) return PyErr_Format(PyExc_ValueError, "data must have %u symbols", c.kk);
    PyObject* parity = new_u8(c.nroots);
    if (parity) rs_encode(&c, d.data<uint8_t>(), u8(parity));
    return parity;
}

PyObject* rs_decode_py(PyObject*, PyObject* args)
{
    PyObject *t, *cw;
    if (!PyArg_ParseTuple(args, "OO", &t, &cw)) return nullptr;
    rs_codec_t c;
    if (!built(t, &c)) return nullptr;
    py::ref a(copy_u8(cw));
    if (!a) return nullptr;
    // The decoder takes its length from the codec alone, so a shorter array would be overrun
    // without this test.
    if (len_u8(a.get()) != c.nn) return PyErr_Format(PyExc_ValueError, "codeword must have %u symbols", c.nn);
    const int32_t rc = rs_decode(&c, u8(a.get()));
    // The octets are returned with the code whatever the outcome, which lets a test see what a
    // failed decode left in the copy.
    return Py_BuildValue("(iO)", rc, a.get());
}

// --- CCSDS (255,223) ------------------------------------------------------------

PyObject* basis(PyObject* obj, uint8_t (*f)(uint8_t))
{
    // The conversion has no codeword structure: each octet is mapped on its own, so any length
    // works, including all 256 values at once for a check that the two directions are inverses.
    PyObject* a = copy_u8(obj);
    if (!a) return nullptr;
    uint8_t* p = u8(a);
    for (uint64_t i = 0, n = len_u8(a); i < n; ++i) p[i] = f(p[i]);
    return a;
}

PyObject* to_conv(PyObject*, PyObject* obj) { return basis(obj, tmcoding_tm_to_conv); }
PyObject* to_dual(PyObject*, PyObject* obj) { return basis(obj, tmcoding_tm_to_dual); }

PyObject* basis_rows(PyObject*, PyObject*)
{
    // The lengths are given explicitly because the rows are plain octets with no terminator.
    return Py_BuildValue("(y#y#)", reinterpret_cast<const char*>(tmcoding_tm_dual_to_conv), Py_ssize_t{8},
                         reinterpret_cast<const char*>(tmcoding_tm_conv_to_dual), Py_ssize_t{8});
}

PyObject* tm_params(PyObject*, PyObject*)
{
    const rs_params_t& p = tmcoding_tm_rs_255_223;
    return Py_BuildValue("(IIIII)", p.symsize, unsigned{p.gfpoly}, p.nroots, p.fcr, p.prim);
}

// Runs the build directly and not through the once-guard, so it rewrites the shared codec and
// tables each time. The guard does not count this call: the first use through
// tmcoding_tm_rs_ready() still builds again. It must not overlap with coding on another thread,
// since the encoders and decoders read those tables without a lock.
PyObject* tm_init_once(PyObject*, PyObject*) { return PyLong_FromLong(tmcoding_tm_rs_init_once()); }

PyObject* tm_rs_encode(PyObject*, PyObject* data)
{
    py::in_array d;
    if (!d.convert(data, NPY_UINT8)) return nullptr;
    // The encoder reads 223 octets and writes 32 without being told a length, so the sizes are
    // settled here.
    if (d.count() != 223) return PyErr_Format(PyExc_ValueError, "data must have 223 octets");
    PyObject* parity = new_u8(32);
    if (parity) tmcoding_tm_rs_encode(d.data<uint8_t>(), u8(parity));
    return parity;
}

PyObject* tm_rs_decode(PyObject*, PyObject* cw)
{
    py::ref a(copy_u8(cw));
    if (!a) return nullptr;
    // As in the encoder wrapper, the fixed length is checked before the in-place call, which works
    // on the copy and not on the caller's array.
    if (len_u8(a.get()) != 255) return PyErr_Format(PyExc_ValueError, "codeword must have 255 octets");
    const int32_t rc = tmcoding_tm_rs_decode(u8(a.get()));
    return Py_BuildValue("(iO)", rc, a.get());
}

// encode_interleaved(src, depth, inplace=False) -> (ret, dst).  dst has
// depth*255 octets (src length when the depth is out of range), filled with
// 0xEE before the call.
PyObject* tm_encode_interleaved(PyObject*, PyObject* args)
{
    PyObject* src;
    unsigned int depth;
    int inplace = 0;
    if (!PyArg_ParseTuple(args, "OI|p", &src, &depth, &inplace)) return nullptr;
    py::in_array s;
    if (!s.convert(src, NPY_UINT8)) return nullptr;
    // Depths up to 8 have a defined layout even when the kernel refuses them: depth 6 needs 1338
    // octets in and gets 1530 out, which should come back as 0xEE with ret 0. Above 8 no layout is
    // demanded; the kernel returns 0 before it touches dst, so the source length is enough.
    const uint64_t need = depth <= 8 ? uint64_t{depth} * 255 : s.count();
    if (depth <= 8 && s.count() != uint64_t{depth} * 223)
        return PyErr_Format(PyExc_ValueError, "src must have depth * 223 octets");
    py::ref dst(new_u8(need, 0xEE));
    if (!dst) return nullptr;
    uint64_t ret;
    if (inplace) {
        // The data goes to the front of dst, which is where the encoder wants it, so with src
        // equal to dst it skips its own move and only appends parity. At a refused depth the
        // result is the copied source followed by the 0xEE fill.
        std::memcpy(u8(dst.get()), s.data<uint8_t>(), s.count());
        ret = tmcoding_tm_rs_encode_interleaved(u8(dst.get()), depth, u8(dst.get()));
    } else {
        ret = tmcoding_tm_rs_encode_interleaved(s.data<uint8_t>(), depth, u8(dst.get()));
    }
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(ret), dst.get());
}

// decode_interleaved(buf, depth, stats=True) -> (ret, buf, stats or None).
// The stats record starts as (7, 7, 7, 7) so an untouched record shows.
PyObject* tm_decode_interleaved(PyObject*, PyObject* args)
{
    PyObject* buf;
    unsigned int depth;
    int with_stats = 1;
    if (!PyArg_ParseTuple(args, "OI|p", &buf, &depth, &with_stats)) return nullptr;
    py::ref a(copy_u8(buf));
    if (!a) return nullptr;
    // A depth above 8 skips the length test because the kernel refuses it before reading the
    // buffer. Depths 0, 6 and 7 are refused too, but still have to come with a buffer of matching
    // size.
    if (depth <= 8 && len_u8(a.get()) != uint64_t{depth} * 255)
        return PyErr_Format(PyExc_ValueError, "buf must have depth * 255 octets");
    tmcoding_tm_rs_stats_t st = {7, 7, 7, 7};
    // Passing null covers the kernel's path without a record. With stats on and depth 6, the
    // caller gets ret 0 and (7, 7, 7, 7).
    const uint64_t ret = tmcoding_tm_rs_decode_interleaved(u8(a.get()), depth, with_stats ? &st : nullptr);
    if (!with_stats) return Py_BuildValue("(KOO)", static_cast<unsigned long long>(ret), a.get(), Py_None);
    return Py_BuildValue("(KO(IIII))", static_cast<unsigned long long>(ret), a.get(), st.depth,
                         st.corrected_codewords, st.failed_codewords, st.corrected_symbols);
}


// --- batched decoding ---------------------------------------------------------------

// A new C-order uint8 array of rows x cols holding `src`.
PyObject* new_rows_u8(uint64_t rows, uint64_t cols, const uint8_t* src)
{
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyObject* a = PyArray_SimpleNew(2, dims, NPY_UINT8);
    // A batch with no rows has nothing to copy, and its source pointer need not be usable.
    // PyArray_SimpleNew lays the array out row after row, so one flat copy fills it.
    if (a && rows != 0 && cols != 0) std::memcpy(u8(a), src, rows * cols);
    return a;
}

// The rows of `words`, `cols` octets each, for a batch.
bool batch_rows(PyObject* words, uint64_t cols, py::in_array* in, uint64_t* rows)
{
    // Only the total count is tested, so a flat array of 510 octets and a 2 x 255 array are the
    // same batch of two rows for cols 255. An empty input is a valid batch of zero rows.
    if (!in->convert(words, NPY_UINT8)) return false;
    // The zero test has to come first, since the remainder by zero is undefined.
    if (cols == 0 || in->count() % cols != 0) {
        PyErr_Format(PyExc_ValueError, "words must be rows of %llu octets", static_cast<unsigned long long>(cols));
        return false;
    }
    *rows = in->count() / cols;
    return true;
}

// rs_decode_many(params, words) -> (rc int32[N], words (N, nn)): each row of
// nn symbols decoded on its own by the generic codec; params None: the
// (255,223) dual-basis decoder (tmcoding_tm_rs_decode).
PyObject* rs_decode_many(PyObject*, PyObject* args)
{
    PyObject *t, *words;
    if (!PyArg_ParseTuple(args, "OO", &t, &words)) return nullptr;
    rs_codec_t c;
    const bool ccsds = t == Py_None;
    // In the None case c stays uninitialised; each later use of it is behind the same ccsds test.
    if (!ccsds && !built(t, &c)) return nullptr;
    const uint64_t nn = ccsds ? 255 : c.nn;
    py::in_array in;
    uint64_t rows;
    if (!batch_rows(words, nn, &in, &rows)) return nullptr;
    // The rows are decoded in place in this new array, so the caller's words keep their errors and
    // can be decoded again.
    py::ref out(new_rows_u8(rows, nn, in.data<uint8_t>()));
    if (!out) return nullptr;
    // The codes are gathered here and copied into a NumPy array after the loop. A row that cannot
    // be corrected puts its negative code in its own slot and the loop goes on with the next row.
    std::vector<int32_t> rc(rows);
    uint8_t* w = u8(out.get());
    for (uint64_t r = 0; r < rows; ++r)
        rc[r] = ccsds ? tmcoding_tm_rs_decode(w + r * nn) : rs_decode(&c, w + r * nn);
    py::ref rca(py::new_vector<int32_t>(rows, NPY_INT32, [&](int32_t* d) { std::copy(rc.begin(), rc.end(), d); }));
    if (!rca) return nullptr;
    return Py_BuildValue("(OO)", rca.get(), out.get());
}

// rs_undo_many(blocks, depth) -> (rc int32[N], blocks (N, depth*255),
// checks uint32 (N, 5)): each row of depth*255 octets unpacked to bits, run
// through the stage kernel's undo, packed again; checks are the kernel's
// records (units, ok, corrected, symbols, checked).
PyObject* rs_undo_many(PyObject*, PyObject* args)
{
    PyObject* words;
    unsigned int depth;
    if (!PyArg_ParseTuple(args, "OI", &words, &depth)) return nullptr;
    // Depths 6 and 7 are let through so the kernel's own refusal can be seen: such rows come back
    // with rc -1, a record of five zeros and unchanged octets.
    if (depth == 0 || depth > 8) return PyErr_Format(PyExc_ValueError, "depth must be 1..8");
    // For depth 5 a row is 1275 octets, which the kernel sees as 10200 unpacked bits.
    const uint64_t per = uint64_t{depth} * 255;
    py::in_array in;
    uint64_t rows;
    if (!batch_rows(words, per, &in, &rows)) return nullptr;
    py::ref out(new_rows_u8(rows, per, in.data<uint8_t>()));
    if (!out) return nullptr;
    std::vector<int32_t> rc(rows);
    std::vector<uint32_t> checks(rows * 5);
    // One scratch buffer serves the whole batch; the unpacking loop overwrites all of it for each
    // row, so nothing carries over.
    std::vector<uint8_t> bits(per * 8);
    const frame_stage_t s = stage_of(TESSEL_STAGE_RS, depth);
    uint8_t* w = u8(out.get());
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t* o = w + r * per;
        // The most significant bit goes first, the order in which the kernel packs bits back into
        // octets: 0x1A becomes 0, 0, 0, 1, 1, 0, 1, 0. The loop after the call reverses this.
        for (uint64_t k = 0; k < per; ++k)
            for (int i = 0; i < 8; ++i) bits[8 * k + i] = static_cast<uint8_t>((o[k] >> (7 - i)) & 1u);
        // A new record for each row, because a refused call leaves it unwritten and would
        // otherwise repeat the previous row's counts.
        frame_check_t c = {};
        rc[r] = tmcoding_tm_rs_undo(&s, bits.data(), bits.size(), &c, nullptr);
        for (uint64_t k = 0; k < per; ++k) {
            uint32_t v = 0;
            for (int i = 0; i < 8; ++i) v = (v << 1) | bits[8 * k + i];
            o[k] = static_cast<uint8_t>(v);
        }
        // Copying by member name gives five consecutive words per row in a fixed order,
        // independent of how the struct is laid out.
        const uint32_t rec[5] = {c.units, c.ok, c.corrected, c.symbols, c.checked};
        std::copy(rec, rec + 5, checks.begin() + 5 * r);
    }
    py::ref rca(py::new_vector<int32_t>(rows, NPY_INT32, [&](int32_t* d) { std::copy(rc.begin(), rc.end(), d); }));
    if (!rca) return nullptr;
    npy_intp dims[2] = {static_cast<npy_intp>(rows), 5};
    py::ref ca(PyArray_SimpleNew(2, dims, NPY_UINT32));
    if (!ca) return nullptr;
    // Five four-octet words per row; the copy is skipped for an empty batch.
    if (rows) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(ca.get())), checks.data(), rows * 5 * 4);
    return Py_BuildValue("(OOO)", rca.get(), out.get(), ca.get());
}

// Every thread encodes the same data at the same moment, on a process where
// the codec has not been built yet; returns each thread's parity.
PyObject* rs_concurrent_first_use(PyObject*, PyObject* args)
{
    PyObject* data;
    unsigned int nthreads;
    if (!PyArg_ParseTuple(args, "OI", &data, &nthreads)) return nullptr;
    py::in_array d;
    if (!d.convert(data, NPY_UINT8)) return nullptr;
    if (d.count() != 223 || nthreads == 0 || nthreads > 64)
        return PyErr_Format(PyExc_ValueError, "need 223 octets and 1..64 threads");
    // Each thread writes its own 32 octets, thread i at 32 * i, so the results need no lock.
    std::vector<uint8_t> parity(size_t{nthreads} * 32);
    {
        // The interpreter lock is released for the whole life of the threads, which touch raw
        // memory and no Python objects. The join below comes before the end of this block, so the
        // lock is taken back after the last thread has finished.
        py::nogil g;
        std::atomic<unsigned> ready{0};
        std::vector<std::thread> ts;
        const uint8_t* src = d.data<uint8_t>();
        for (unsigned i = 0; i < nthreads; ++i) {
            // The index is captured by value because the loop changes it while threads are
            // starting; the rest is captured by reference and outlives them thanks to the join.
            ts.emplace_back([&, i] {
                // A start gate: each thread counts itself in and spins until the count reaches
                // nthreads. Without it the first thread could finish building the codec before the
                // second one starts, and the once-guard would meet no competition.
                ready.fetch_add(1);
                while (ready.load() < nthreads) {
                }
                tmcoding_tm_rs_encode(src, parity.data() + 32 * i);
            });
        }
        for (auto& t : ts) t.join();
    }
    PyObject* out = PyList_New(nthreads);
    if (!out) return nullptr;
    for (unsigned i = 0; i < nthreads; ++i) {
        PyObject* p = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(parity.data() + 32 * i), 32);
        if (!p) {
            // Releasing the list also releases the items already stored in it.
            Py_DECREF(out);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the reference to p, so p must not be released afterwards.
        PyList_SET_ITEM(out, i, p);
    }
    return out;
}

// --- convolutional encoder --------------------------------------------------------

// conv_encode(bits, state, k, n_out, polys, invert_mask, cap, params=True)
//   -> (ret, out[cap] (prefilled 0xAA), state)
PyObject* conv_encode_py(PyObject*, PyObject* args)
{
    PyObject *bits, *polys;
    unsigned int state, k, n_out, inv;
    unsigned long long cap;
    int with_params = 1;
    if (!PyArg_ParseTuple(args, "OIIIOIK|p", &bits, &state, &k, &n_out, &polys, &inv, &cap, &with_params))
        return nullptr;
    // Slots that the sequence does not fill stay 0. n_out is passed on as given and is not
    // compared with the number of polynomials.
    conv_params_t p = {k, n_out, {0, 0, 0, 0, 0, 0}, inv};
    py::ref seq(PySequence_Fast(polys, "polys must be a sequence"));
    if (!seq) return nullptr;
    const Py_ssize_t np_ = PySequence_Fast_GET_SIZE(seq.get());
    // The record has six slots, and the loop below writes one for each item.
    if (np_ > 6) return PyErr_Format(PyExc_ValueError, "at most six polynomials");
    for (Py_ssize_t i = 0; i < np_; ++i) {
        const unsigned long v = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(seq.get(), i));
        // The all-ones value is also what a failed conversion returns, so the error flag has to be
        // consulted to tell the two apart.
        if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
        p.polys[i] = static_cast<uint32_t>(v);
    }
    py::in_array in;
    if (!in.convert(bits, NPY_UINT8)) return nullptr;
    // Bounds the allocation below, which is made at the size the caller asked for, and runs before
    // it.
    if (cap > (uint64_t{1} << 32)) return PyErr_Format(PyExc_ValueError, "cap too large for a test");
    py::ref out(new_u8(cap, 0xAA));
    if (!out) return nullptr;
    uint32_t st = state;
    // The register word goes in by pointer and is returned after the call, so a test can feed it
    // to the next call. With params=False the encoder gets a null record, though the other
    // arguments still have to parse.
    const uint64_t r = conv_encode(&st, with_params ? &p : nullptr, in.data<uint8_t>(), in.count(), u8(out.get()), cap);
    return Py_BuildValue("(KOI)", static_cast<unsigned long long>(r), out.get(), st);
}

// conv_emit(bits, state=None, cap=2n) -> (ret, out[cap], state or None)
PyObject* conv_emit(PyObject*, PyObject* args)
{
    PyObject *bits, *state = Py_None, *capo = Py_None;
    if (!PyArg_ParseTuple(args, "O|OO", &bits, &state, &capo)) return nullptr;
    py::in_array in;
    if (!in.convert(bits, NPY_UINT8)) return nullptr;
    // At rate 1/2 each input bit gives two output bits, so 100 bits need a cap of 200. An explicit
    // cap can be smaller, to see how the kernel treats a short buffer, or larger, where the 0xAA
    // tail shows what was left alone.
    uint64_t cap = 2 * in.count();
    if (capo != Py_None) {
        cap = PyLong_AsUnsignedLongLong(capo);
        // The flag alone is tested, because no value of the converted integer is reserved for
        // failure.
        if (PyErr_Occurred()) return nullptr;
    }
    uint32_t word = 0;
    if (state != Py_None) {
        word = static_cast<uint32_t>(PyLong_AsUnsignedLong(state));
        if (PyErr_Occurred()) return nullptr;
    }
    py::ref out(new_u8(cap, 0xAA));
    if (!out) return nullptr;
    const frame_stage_t s = stage_of(TESSEL_STAGE_CONV, 0);
    // The register word travels as the kernel's ctx. A state of None passes null, which is not the
    // same call as a word of 0: with a word, the register can be read back after the call.
    const uint64_t r = tmcoding_tm_conv_emit(&s, in.data<uint8_t>(), in.count(), u8(out.get()), cap,
                                             state == Py_None ? nullptr : &word);
    // None is returned in the state's place, as there is no word to report.
    if (state == Py_None) return Py_BuildValue("(KOO)", static_cast<unsigned long long>(r), out.get(), Py_None);
    return Py_BuildValue("(KOI)", static_cast<unsigned long long>(r), out.get(), word);
}

// The assembler's one-buffer layout: the frame at out[n .. 2n), the code
// written from out[0].  Returns (ret, buffer).
PyObject* conv_emit_tail(PyObject*, PyObject* bits)
{
    py::in_array in;
    if (!in.convert(bits, NPY_UINT8)) return nullptr;
    const uint64_t n = in.count();
    py::ref buf(new_u8(2 * n));
    if (!buf) return nullptr;
    // With n = 4 the frame sits at octets 4..7 and the code covers 0..7, so output ends up over
    // the input. After i bits an encoder working in order has written 2i octets, which does not
    // pass its read position n + i while i is at most n; that is why the frame has to lie in the
    // upper half.
    if (n) std::memcpy(u8(buf.get()) + n, in.data<uint8_t>(), n);
    const frame_stage_t s = stage_of(TESSEL_STAGE_CONV, 0);
    const uint64_t r = tmcoding_tm_conv_emit(&s, u8(buf.get()) + n, n, u8(buf.get()), 2 * n, nullptr);
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(r), buf.get());
}

// conv_encode with a claimed n_in and cap far beyond the real one-octet
// buffers: only ever refused (run it in a subprocess).
PyObject* conv_claimed_sizes(PyObject*, PyObject* args)
{
    unsigned long long n_in, cap;
    unsigned int n_out;
    if (!PyArg_ParseTuple(args, "KKI", &n_in, &cap, &n_out)) return nullptr;
    // All six slots hold a polynomial, so an n_out from 1 to 6 does not meet an empty one and the
    // sizes remain the point under test.
    conv_params_t p = {7, n_out, {0x79, 0x5B, 0x79, 0x5B, 0x79, 0x5B}, 0};
    uint8_t in[1] = {1}, out[1] = {0xAA};
    uint32_t st = 0;
    const uint64_t r = conv_encode(&st, &p, in, n_in, out, cap);
    // A refused call that wrote nothing shows as (0, 0xAA, 0): the return value, the single output
    // octet and the register word as they were set above.
    return Py_BuildValue("(KII)", static_cast<unsigned long long>(r), unsigned{out[0]}, st);
}

// --- CRC-16 and interleaver ------------------------------------------------------

PyObject* crc16_bits(PyObject*, PyObject* bits)
{
    py::in_array in;
    if (!in.convert(bits, NPY_UINT8)) return nullptr;
    // The input holds one bit per octet, so the count passed is a number of bits and not of packed
    // octets.
    return PyLong_FromLong(frame_crc16_bits(in.data<uint8_t>(), in.count()));
}

// Kernel and kind are template arguments because the method table needs plain function pointers,
// which cannot carry state. Each instantiation is thus a separate function bound to one kernel.
template <int32_t (*Apply)(const frame_stage_t*, uint8_t*, uint64_t, void*), uint32_t Kind>
PyObject* stage_apply(PyObject*, PyObject* args)
{
    PyObject* bits;
    // Both default to 0, which means something different to each kernel: the randomiser takes its
    // default sequence, whereas the Reed-Solomon kernel refuses depth 0.
    unsigned int depth = 0, unit = 0;
    if (!PyArg_ParseTuple(args, "O|II", &bits, &depth, &unit)) return nullptr;
    py::ref a(copy_u8(bits));
    if (!a) return nullptr;
    const frame_stage_t s = stage_of(Kind, depth, unit);
    // The array length is the span in bits. The code and the bits are returned together, so a test
    // can check that a refused span is unchanged.
    const int32_t rc = Apply(&s, u8(a.get()), len_u8(a.get()), nullptr);
    return Py_BuildValue("(iO)", rc, a.get());
}

template <int32_t (*Undo)(const frame_stage_t*, uint8_t*, uint64_t, frame_check_t*, void*), uint32_t Kind>
PyObject* stage_undo(PyObject*, PyObject* args)
{
    PyObject* bits;
    unsigned int depth = 0, unit = 0;
    PyObject* init = nullptr;
    if (!PyArg_ParseTuple(args, "O|IIO", &bits, &depth, &unit, &init)) return nullptr;
    frame_check_t c;
    // The record starts from the caller's values so that a test can see which members an undo
    // writes. The randomiser sets units, ok and checked, so (7, 7, 7, 7, 7) comes back as (1, 1,
    // 7, 7, 1); a refused Reed-Solomon span leaves all five at 7.
    if (!parse_check(init, &c)) return nullptr;
    py::ref a(copy_u8(bits));
    if (!a) return nullptr;
    const frame_stage_t s = stage_of(Kind, depth, unit);
    const int32_t rc = Undo(&s, u8(a.get()), len_u8(a.get()), &c, nullptr);
    py::ref ct(check_tuple(c));
    if (!ct) return nullptr;
    return Py_BuildValue("(iOO)", rc, a.get(), ct.get());
}

// --- kernel tables ----------------------------------------------------------------

PyObject* entry_tuple(const frame_kernel_ops_t& e)
{
    // The operations are reported as present or absent, since their addresses mean nothing to
    // Python. The O format takes a reference to each shared True or False.
    return Py_BuildValue("(IOOO)", e.kind, e.apply ? Py_True : Py_False, e.emit ? Py_True : Py_False,
                         e.undo ? Py_True : Py_False);
}

// The library table as (kind, apply?, emit?, undo?) entries, and whether
// each entry's operations are the named kernels.
PyObject* kernel_table(PyObject*, PyObject*)
{
    frame_kernel_registry_t reg = {nullptr, 0, nullptr};
    // Its address serves as a recognisable ctx and the value is not read; the comparison at the
    // end shows that the pointer went through unchanged.
    int marker = 0;
    tmcoding_tm_kernels(&reg, &marker);
    tmcoding_tm_kernels(nullptr, &marker);  // no registry: nothing happens
    // The comparison relies on the table's order: Reed-Solomon, randomiser, convolutional.
    // Reordering the table means changing these indices too. Slots expected to be empty are not
    // covered here, but show as False in the entry tuples.
    const bool named = reg.ops[0].apply == tmcoding_tm_rs_apply && reg.ops[0].undo == tmcoding_tm_rs_undo &&
                       reg.ops[1].apply == tmcoding_tm_randomise_apply &&
                       reg.ops[1].undo == tmcoding_tm_randomise_undo && reg.ops[2].emit == tmcoding_tm_conv_emit;
    PyObject* list = PyList_New(reg.count);
    if (!list) return nullptr;
    for (uint32_t i = 0; i < reg.count; ++i) {
        PyObject* e = entry_tuple(reg.ops[i]);
        if (!e) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, e);
    }
    // The N format hands the list's reference to the result, so it needs no release here, while O
    // adds a reference for the shared True and False.
    return Py_BuildValue("(NOO)", list, reg.ctx == &marker ? Py_True : Py_False, named ? Py_True : Py_False);
}

PyObject* builtin_table(PyObject*, PyObject*)
{
    const bool named = frame_crc16_ops.apply == frame_crc16_apply && frame_crc16_ops.undo == frame_crc16_undo &&
                       frame_interleave_ops.apply == frame_interleave_apply &&
                       frame_interleave_ops.undo == frame_interleave_undo;
    // The entry tuples are new objects, so N passes them on without a leak. If one of them could
    // not be built, Py_BuildValue returns null and the exception already set stands.
    return Py_BuildValue("(NNO)", entry_tuple(frame_crc16_ops), entry_tuple(frame_interleave_ops),
                         named ? Py_True : Py_False);
}

// The shared records as the kernels see them: stage kinds and field offsets.
PyObject* records(PyObject*, PyObject*)
{
    // The arguments must follow the format string one for one, as nothing checks them. The tuples
    // do not share one shape: frame_stage_t and frame_check_t give the size first and then the
    // offsets, while frame_kernel_ops_t and frame_kernel_registry_t give the offsets first and the
    // size last. A member added to a record needs another n in its group.
    return Py_BuildValue(
        "{s{sIsIsIsIsIsI}s(nnnnnnnn)s(nnnnnn)s(nnnnn)s(nnnn)}", "kinds", "CRC16", unsigned{TESSEL_STAGE_CRC16}, "RS",
        unsigned{TESSEL_STAGE_RS}, "RANDOMISE", unsigned{TESSEL_STAGE_RANDOMISE}, "CONV", unsigned{TESSEL_STAGE_CONV},
        "INTERLEAVE", unsigned{TESSEL_STAGE_INTERLEAVE}, "USER", unsigned{TESSEL_STAGE_USER}, "frame_stage_t",
        Py_ssize_t(sizeof(frame_stage_t)), Py_ssize_t(offsetof(frame_stage_t, kind)),
        Py_ssize_t(offsetof(frame_stage_t, first_field)), Py_ssize_t(offsetof(frame_stage_t, n_fields)),
        Py_ssize_t(offsetof(frame_stage_t, depth)), Py_ssize_t(offsetof(frame_stage_t, unit_bits)),
        Py_ssize_t(offsetof(frame_stage_t, emit_num)), Py_ssize_t(offsetof(frame_stage_t, emit_den)), "frame_check_t",
        Py_ssize_t(sizeof(frame_check_t)), Py_ssize_t(offsetof(frame_check_t, units)),
        Py_ssize_t(offsetof(frame_check_t, ok)), Py_ssize_t(offsetof(frame_check_t, corrected)),
        Py_ssize_t(offsetof(frame_check_t, symbols)), Py_ssize_t(offsetof(frame_check_t, checked)),
        "frame_kernel_ops_t", Py_ssize_t(offsetof(frame_kernel_ops_t, kind)),
        Py_ssize_t(offsetof(frame_kernel_ops_t, apply)), Py_ssize_t(offsetof(frame_kernel_ops_t, emit)),
        Py_ssize_t(offsetof(frame_kernel_ops_t, undo)), Py_ssize_t(sizeof(frame_kernel_ops_t)),
        "frame_kernel_registry_t", Py_ssize_t(offsetof(frame_kernel_registry_t, ops)),
        Py_ssize_t(offsetof(frame_kernel_registry_t, count)), Py_ssize_t(offsetof(frame_kernel_registry_t, ctx)),
        Py_ssize_t(sizeof(frame_kernel_registry_t)));
}

// --- timing loops for the benchmarks -----------------------------------------------
//
// Each loop runs without the interpreter lock and returns its wall time in
// seconds.  A foreign function (address from ctypes, 0 = ours) is called on
// the same data in the same loop shape, so both sides pay the same gathers.

using foreign_encode_fn = void (*)(unsigned char* data, unsigned char* parity, int pad);
using foreign_decode_fn = int (*)(unsigned char* data, int* eras_pos, int no_eras, int pad);

// The arguments of the Reed-Solomon loops: (blocks, depth, fn=0), blocks a
// whole number of frames of depth * `octets` octets.
struct rs_timing_args {
    // Holds the converted input for the whole run; the timing loops read through a pointer into
    // it, so this object has to outlive them.
    py::in_array blocks;
    uint32_t depth = 0;
    uint64_t per = 0;  // octets per frame
    uint64_t frames = 0;
    unsigned long long fn = 0;

    bool parse(PyObject* args, uint32_t octets)
    {
        PyObject* src;
        unsigned int d;
        if (!PyArg_ParseTuple(args, "OI|K", &src, &d, &fn)) return false;
        if (!blocks.convert(src, NPY_UINT8)) return false;
        per = uint64_t{d} * octets;
        // The depth is tested before the remainder, as depth 0 would make per zero. Zero frames
        // are accepted and time an empty loop. For depth 5 and 223 octets a frame is 1115 octets,
        // so 11150 octets make ten frames.
        if (d == 0 || d > 8 || blocks.count() % per != 0) {
            PyErr_SetString(PyExc_ValueError, "bad shape");
            return false;
        }
        depth = d;
        frames = blocks.count() / per;
        return true;
    }
};

// Runs `loop` without the interpreter lock and returns its wall time.
template <class Loop>
PyObject* timed(Loop&& loop)
{
    double t;
    {
        // The loop must not touch Python objects while this guard is alive. The end time is read
        // inside the block, so waiting to get the lock back is not counted, and the float is
        // created after it because that needs the lock.
        py::nogil g;
        const auto t0 = std::chrono::steady_clock::now();
        loop();
        t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return PyFloat_FromDouble(t);
}

// time_rs_encode(src (frames x I*223), depth, fn=0) -> seconds
PyObject* time_rs_encode(PyObject*, PyObject* args)
{
    rs_timing_args a;
    if (!a.parse(args, 223)) return nullptr;
    const uint32_t depth = a.depth;
    // Allocated before the clock starts and reused for each frame, so no allocation falls inside
    // the timed loop.
    std::vector<uint8_t> dst(depth * 255);
    // Address 0 becomes a null pointer, which selects the library's encoder in the loop. Any other
    // value is called as it stands, so it must be a function with this exact signature.
    auto foreign = reinterpret_cast<foreign_encode_fn>(a.fn);
    const uint8_t* base = a.blocks.data<uint8_t>();
    return timed([&] {
        for (uint64_t f = 0; f < a.frames; ++f) {
            const uint8_t* in = base + f * a.per;
            if (!foreign) {
                tmcoding_tm_rs_encode_interleaved(in, depth, dst.data());
                continue;
            }
            // The library's encoder also copies the data to dst when the buffers differ, so this
            // copy keeps the two sides comparable.
            std::memcpy(dst.data(), in, a.per);
            for (uint32_t j = 0; j < depth; ++j) {
                unsigned char cw[223], par[32];
                // Gathers codeword j out of the interleaved frame. At depth 5, codeword 2 takes
                // octets 2, 7, 12 and so on, and its first parity octet goes back to 5 * 223 + 2 =
                // 1117.
                for (uint32_t k = 0; k < 223; ++k) cw[k] = in[j + depth * k];
                foreign(cw, par, 0);
                for (uint32_t l = 0; l < 32; ++l) dst[depth * (223 + l) + j] = par[l];
            }
        }
    });
}

// time_rs_decode(blocks (frames x I*255), depth, fn=0) -> seconds
PyObject* time_rs_decode(PyObject*, PyObject* args)
{
    rs_timing_args a;
    if (!a.parse(args, 255)) return nullptr;
    const uint32_t depth = a.depth;
    std::vector<uint8_t> buf(a.per);
    auto foreign = reinterpret_cast<foreign_decode_fn>(a.fn);
    const uint8_t* base = a.blocks.data<uint8_t>();
    return timed([&] {
        for (uint64_t f = 0; f < a.frames; ++f) {
            // Both decoders repair in place, so each frame is copied first; the input keeps its
            // errors and a repeated run has the same work to do. The copy is part of the measured
            // time on both sides.
            std::memcpy(buf.data(), base + f * a.per, a.per);
            if (!foreign) {
                tmcoding_tm_rs_decode_interleaved(buf.data(), depth, nullptr);
                continue;
            }
            for (uint32_t j = 0; j < depth; ++j) {
                unsigned char cw[255];
                for (uint32_t k = 0; k < 255; ++k) cw[k] = buf[j + depth * k];
                // Octets are scattered back only after a positive result, the same rule the
                // library's decoder follows, so clean and failed codewords cost neither side a
                // write-back.
                if (foreign(cw, nullptr, 0, 0) > 0)
                    for (uint32_t k = 0; k < 255; ++k) buf[j + depth * k] = cw[k];
            }
        }
    });
}

// time_conv(bits) -> seconds for one emit over all bits.
PyObject* time_conv(PyObject*, PyObject* bits)
{
    py::in_array in;
    if (!in.convert(bits, NPY_UINT8)) return nullptr;
    // Two output octets per input bit, allocated before timing starts.
    std::vector<uint8_t> out(2 * in.count());
    return timed([&] {
        // The null ctx starts the register from zero, so repeated runs over the same bits do the
        // same work.
        tmcoding_tm_conv_emit(nullptr, in.data<uint8_t>(), in.count(), out.data(), out.size(), nullptr);
    });
}

// METH_O passes the single argument itself, which is why rs_codec can give its tuple straight to
// parse_params, while METH_VARARGS functions receive a tuple of arguments. In the stage entries
// the kernel and the kind must belong together, as nothing else ties them. The null entry ends the
// table, and CPython keeps pointers into it, so it has to be static.
PyMethodDef methods[] = {
    {"asm_bits", asm_bits, METH_NOARGS, "tmcoding_tm_asm_bits into a new array"},
    {"randomise", randomise, METH_VARARGS, "randomise(bits, params=None) -> new array"},
    {"randomise_apply", stage_apply<tmcoding_tm_randomise_apply, TESSEL_STAGE_RANDOMISE>, METH_VARARGS,
     "randomise_apply(bits, depth) -> (rc, bits)"},
    {"randomise_undo", stage_undo<tmcoding_tm_randomise_undo, TESSEL_STAGE_RANDOMISE>, METH_VARARGS,
     "randomise_undo(bits, depth, unit=0, check0=None) -> (rc, bits, check)"},
    {"rs_codec", rs_codec, METH_O, "rs_codec(params) -> dict or None"},
    {"rs_encode", rs_encode_py, METH_VARARGS, "rs_encode(params, data) -> parity"},
    {"rs_decode", rs_decode_py, METH_VARARGS, "rs_decode(params, codeword) -> (rc, codeword)"},
    {"rs_decode_many", rs_decode_many, METH_VARARGS, "rs_decode_many(params or None, words) -> (rc[N], words)"},
    {"rs_undo_many", rs_undo_many, METH_VARARGS, "rs_undo_many(blocks, depth) -> (rc[N], blocks, checks)"},
    {"to_conv", to_conv, METH_O, "dual-basis octets to conventional"},
    {"to_dual", to_dual, METH_O, "conventional octets to dual basis"},
    {"basis_rows", basis_rows, METH_NOARGS, "(dual_to_conv rows, conv_to_dual rows)"},
    {"tm_params", tm_params, METH_NOARGS, "the (255,223) parameter record"},
    {"tm_init_once", tm_init_once, METH_NOARGS, "the one-time callback's result"},
    {"tm_rs_encode", tm_rs_encode, METH_O, "tm_rs_encode(data223) -> parity32"},
    {"tm_rs_decode", tm_rs_decode, METH_O, "tm_rs_decode(cw255) -> (rc, cw)"},
    {"tm_encode_interleaved", tm_encode_interleaved, METH_VARARGS, "(src, depth, inplace=False) -> (ret, dst)"},
    {"tm_decode_interleaved", tm_decode_interleaved, METH_VARARGS, "(buf, depth, stats=True) -> (ret, buf, stats)"},
    {"rs_apply", stage_apply<tmcoding_tm_rs_apply, TESSEL_STAGE_RS>, METH_VARARGS, "rs_apply(bits, depth) -> (rc, bits)"},
    {"rs_undo", stage_undo<tmcoding_tm_rs_undo, TESSEL_STAGE_RS>, METH_VARARGS,
     "rs_undo(bits, depth, unit=0, check0=None) -> (rc, bits, check)"},
    {"rs_concurrent_first_use", rs_concurrent_first_use, METH_VARARGS, "(data223, threads) -> [parity]"},
    {"conv_encode", conv_encode_py, METH_VARARGS,
     "conv_encode(bits, state, k, n_out, polys, invert_mask, cap, params=True) -> (ret, out, state)"},
    {"conv_emit", conv_emit, METH_VARARGS, "conv_emit(bits, state=None, cap=None) -> (ret, out, state)"},
    {"conv_emit_tail", conv_emit_tail, METH_O, "conv_emit_tail(bits) -> (ret, buffer)"},
    {"conv_claimed_sizes", conv_claimed_sizes, METH_VARARGS, "(n_in, cap, n_out) -> (ret, out0, state)"},
    {"crc16_bits", crc16_bits, METH_O, "frame_crc16_bits(bits)"},
    {"crc16_apply", stage_apply<frame_crc16_apply, TESSEL_STAGE_CRC16>, METH_VARARGS, "(bits) -> (rc, bits)"},
    {"crc16_undo", stage_undo<frame_crc16_undo, TESSEL_STAGE_CRC16>, METH_VARARGS,
     "(bits, 0, 0, check0=None) -> (rc, bits, check)"},
    {"interleave_apply", stage_apply<frame_interleave_apply, TESSEL_STAGE_INTERLEAVE>, METH_VARARGS,
     "(bits, depth, unit_bits) -> (rc, bits)"},
    {"interleave_undo", stage_undo<frame_interleave_undo, TESSEL_STAGE_INTERLEAVE>, METH_VARARGS,
     "(bits, depth, unit_bits, check0=None) -> (rc, bits, check)"},
    {"kernel_table", kernel_table, METH_NOARGS, "([(kind, apply, emit, undo)], ctx passed, named)"},
    {"records", records, METH_NOARGS, "stage kinds and record layouts"},
    {"builtin_table", builtin_table, METH_NOARGS, "(crc16 entry, interleave entry, named)"},
    {"time_rs_encode", time_rs_encode, METH_VARARGS, "(src, depth, fn=0) -> seconds"},
    {"time_rs_decode", time_rs_decode, METH_VARARGS, "(blocks, depth, fn=0) -> seconds"},
    {"time_conv", time_conv, METH_O, "(bits) -> seconds"},
    {nullptr, nullptr, 0, nullptr},
};

// The module object keeps a pointer to this definition, so it needs static storage.
PyModuleDef module_def = py::module_def("_tmcoding_tests", "Test-only access to the coding kernels.", methods);

}  // namespace

// The import system looks for PyInit_ followed by the module name; the name starts with an
// underscore, hence the two in a row.
PyMODINIT_FUNC PyInit__tmcoding_tests(void)
{
    return py::make_module(&module_def, {});
}
