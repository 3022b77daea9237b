// acquire.BurstCapture and acquire.PersistentBurstCapture: the burst capture
// (burst_cap) behind two handle types of the generated family, one with its
// history in memory, one in the capture ring file.  Apart from construction
// they are the same type; each keeps its own record dtypes.  Defined here and
// listed in the module's type table by acquire_module.cpp.
#include "zk_py.h"

#include <cmath>
#include <cstring>

#include "acq_binding.h"
#include "acq_core.h"
#include "burst_cap.h"
#include "platform.h"

namespace py = zk::py;

// Both type objects sit outside the anonymous namespace so that the module's type table can name
// them. They start zeroed and are filled in by define_burst_capture_types, which has to run before
// either type is used to make an instance.
PyTypeObject BurstCapture_Type;
PyTypeObject PersistentBurstCapture_Type;

namespace {

using Cap = py::handle_traits<burst_cap_t, burst_cap_destroy>;

// The create functions signal refusal with a null handle and no reason, so a single text has to
// name every condition. Both types raise it, and for the file-backed type it also stands in for a
// path that could not be opened, sized or mapped.
const char kInvalid[] =
    "BurstCapture: invalid parameter (need a non-empty preamble with finite, non-zero energy, reps >= 1, fs > 0, "
    "burst_len >= 1, cn0_dbhz finite or NaN, doppler_rate >= 0, 0 < pfa < 1, 0 < pd < 1)";
// This text goes out as a warning, not an error: the object is built and usable, and init_common
// passes the message on only after construction has succeeded.
const char kUnderpowered[] =
    "BurstCapture: the search cannot meet the requested pd at this cn0_dbhz and geometry (pd_burst < pd). It still "
    "builds a best-effort grid, so the symptom is bursts that are never captured rather than an error. Lower pd, "
    "raise cn0_dbhz, or give the preamble more repetitions.";

// --- construction ------------------------------------------------------------------

// Shared by both types: `path` is nullptr for the memory-backed one.
int init_common(PyObject* self, PyObject* args, PyObject* kwds, bool persistent)
{
    // The order of names must match both the format string and the pointer list of the memory
    // branch below: "O|KKdddddsd" is the preamble, two integers, five doubles (fs to pd), the mode
    // word and the rate, ten units for ten names. Adding a parameter means changing all three
    // together, plus the signature in the docstring.
    static const char* k_mem[] = {"preamble", "burst_len", "reps",         "fs",           "cn0_dbhz",
                                  "doppler_uncertainty",  "pfa",       "pd", "noise_mode", "doppler_rate", nullptr};
    // This is the same list with path in front, which takes the "O&" unit and two C arguments, the
    // converter and its target. Everything from preamble onwards must stay in the order of k_mem,
    // since both branches fill the same variables.
    static const char* k_file[] = {"path",       "preamble",     "burst_len", "reps", "fs",
                                   "cn0_dbhz",   "doppler_uncertainty", "pfa",  "pd",  "noise_mode",
                                   "doppler_rate", nullptr};
    PyObject* path_bytes = nullptr;  // owned, from PyUnicode_FSConverter
    // A borrowed reference, which the parser sets only on success, so it must not be read before
    // ok has been tested.
    PyObject* pre_obj;
    // Optional arguments left out by the caller keep these initial values, so they are the real
    // defaults; the signatures in cap_doc and persistent_doc repeat them and have to be kept in
    // step.
    unsigned long long burst_len = 8192, reps = 5;
    // Two defaults act as switches rather than quantities: a NaN cn0 means there is no design
    // point, and so no pd prediction or underpowered warning, while U = 0 selects the native
    // Doppler span.
    double fs = 1.0, cn0 = NAN, U = 0.0, pfa = 1e-3, pd = 0.9, rate = 0.0;
    // The default is taken from the word table and then goes through parse_enum like a word from
    // the caller, so there is one route from text to mode value.
    const char* mode_word = ACQ_NOISE_MODE_WORDS[ACQ_NOISE_MEAN];
    int ok;
    if (persistent)
        ok = PyArg_ParseTupleAndKeywords(args, kwds, "O&O|KKdddddsd:PersistentBurstCapture", py::kwnames(k_file),
                                         PyUnicode_FSConverter, &path_bytes, &pre_obj, &burst_len, &reps, &fs, &cn0,
                                         &U, &pfa, &pd, &mode_word, &rate);
    else
        ok = PyArg_ParseTupleAndKeywords(args, kwds, "O|KKdddddsd:BurstCapture", py::kwnames(k_mem), &pre_obj,
                                         &burst_len, &reps, &fs, &cn0, &U, &pfa, &pd, &mode_word, &rate);
    // Ownership of the converted path is taken before ok is looked at, so every return below
    // releases it. It stays null for the memory-backed type, and also after a failed parse,
    // because PyUnicode_FSConverter's cleanup call drops the bytes object and clears the pointer.
    py::ref path(path_bytes);
    if (!ok) return -1;
    // The index of the word in the table is the mode value handed to the create function, so the
    // order of the table matters. A negative result makes __init__ return -1, which requires an
    // exception to be set already.
    const int mode = py::parse_enum(mode_word, ACQ_NOISE_MODE_WORDS, "noise_mode");
    if (mode < 0) return -1;
    // Declared outside the lambda so that the converted samples stay alive for the whole of the
    // create call, which reads them through a raw pointer.
    py::in_array pre;
    if (!pre.convert(pre_obj, NPY_COMPLEX64)) return -1;
    // All parsing and conversion happens before this call, so an __init__ that fails on its
    // arguments returns without having touched the handle in the object. The lambda supplies the
    // new handle, or null with an exception set.
    const int rc = Cap::reinit(self, persistent ? "burst_cap_create_file" : "burst_cap_create", [&] {
        // An empty preamble is passed on as a null pointer with count 0 and left for the create
        // function to refuse, which leads to the kInvalid message rather than to a separate check
        // here.
        const cf32* p = pre.count() ? pre.data<cf32>() : nullptr;
        // Only the chosen arm of the conditional is evaluated. That matters because path is null
        // for the memory-backed type and PyBytes_AS_STRING must not be applied to it.
        burst_cap_t* c =
            persistent ? burst_cap_create_file(PyBytes_AS_STRING(path.get()), p, pre.count(), burst_len, reps, fs,
                                               cn0, U, pfa, pd, mode, rate)
                       : burst_cap_create(p, pre.count(), burst_len, reps, fs, cn0, U, pfa, pd, mode, rate);
        if (c) return c;
        // Null does not say why creation failed, so the lock is examined afterwards to pick the
        // message. The test on persistent has to come first, again because there is no path to
        // read otherwise.
        if (persistent && zk::file_locked_elsewhere(PyBytes_AS_STRING(path.get()))) {
            // The one refusal the caller cannot see in its arguments.
            py::ref name(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path.get())));
            // If the path cannot be decoded for display, PyUnicode_DecodeFSDefault has already set
            // its own exception, and that one is left standing instead of formatting with a null
            // name.
            if (name)
                PyErr_Format(PyExc_ValueError,
                             "PersistentBurstCapture: the capture ring file %R is in use: another live capture "
                             "holds it (destroy that one first)",
                             name.get());
            // c is null here. Returning the variable instead of nullptr keeps the lambda's deduced
            // return type burst_cap_t* in every return statement; a bare nullptr would deduce a
            // different type and not compile.
            return c;
        }
        // Reached for each refusal not explained by the file lock, in either type.
        PyErr_SetString(PyExc_ValueError, kInvalid);
        return c;
    });
    if (rc != 0) return rc;
    // Only the memory-backed type warns; for the file-backed one the && stops before the handle is
    // read. The check needs the handle that reinit has just installed, so it cannot move above the
    // rc test. The helper's return value becomes the result of __init__.
    return zk::acq_py::warn_underpowered(!persistent && burst_cap_underpowered(reinterpret_cast<Cap::object*>(self)->h),
                                         kUnderpowered);
}

// A type's init slot takes exactly these three arguments, so the two wrappers exist to fix the
// persistent flag for each type.
int init_memory(PyObject* self, PyObject* args, PyObject* kwds) { return init_common(self, args, kwds, false); }
int init_file(PyObject* self, PyObject* args, PyObject* kwds) { return init_common(self, args, kwds, true); }

// --- record dtypes, one cache per type -----------------------------------------------

template <int Tag>
PyArray_Descr* detection_dtype()
{
    // A static local of a function template exists once per instantiation, so Tag 0 and Tag 1 each
    // have a cache of their own and the two types hand out distinct dtype objects.
    static PyArray_Descr* cache = nullptr;
    // The offsets must follow the layout of burst_cap_detection_t, because burst_cap_detections
    // copies the structs into the array byte for byte with memcpy. Five 8-byte fields fill bytes 0
    // to 39, with peak_mag at 32 to 39, and the struct's size is the stride from one row to the
    // next. A change to the struct has to be repeated here.
    return py::record_dtype(&cache,
                            {{"epoch", "<u8", 0},
                             {"doppler_hz", "<f8", 8},
                             {"cn0_dbhz", "<f8", 16},
                             {"test_stat", "<f8", 24},
                             {"peak_mag", "<f8", 32}},
                            sizeof(burst_cap_detection_t));
}

// As with the detections, Tag only separates the caches: detections() and events() on both capture
// types together use four cached descriptors.
template <int Tag>
PyArray_Descr* event_dtype()
{
    static PyArray_Descr* cache = nullptr;
    // Four 8-byte fields fill bytes 0 to 31, with cn0_dbhz_est at 24 to 31. The rows are raw
    // copies of burst_cap_event_t, the same records whose preamble_start burst_cap_release reads
    // to work out which span stays owned.
    return py::record_dtype(&cache,
                            {{"preamble_start", "<u8", 0},
                             {"doppler_hz_est", "<f8", 8},
                             {"doppler_res_hz", "<f8", 16},
                             {"cn0_dbhz_est", "<f8", 24}},
                            sizeof(burst_cap_event_t));
}

// --- push ------------------------------------------------------------------------------

PyObject* push(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Push first settles everything that can fail on the Python side (object, arguments,
    // conversion, output array) and only then feeds the samples. An exception raised by those
    // checks therefore leaves the stream position unchanged, and the caller can repeat the call
    // with the same samples.
    py::live_handle<burst_cap_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"x", "out", nullptr};
    // Both are borrowed references. Py_None as the initial value makes an omitted out and an
    // explicit out=None take the same path.
    PyObject *xo, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:push", py::kwnames(k), &xo, &out)) return nullptr;
    // Holds the converted samples for the rest of the function, including the stretch in which the
    // interpreter lock is released and the engine reads them through a raw pointer.
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    // The handle is fetched only after conversion, because converting x can run Python code, such
    // as an __array__ method, and that code may call methods of this same object. A pointer taken
    // earlier could be out of date by now.
    burst_cap_t* c = live.get();
    if (!c) return nullptr;
    // B is an upper bound in samples, not the expected output. With burst_len 1024 and 20000 new
    // samples, the formula in the push_max_out docstring gives 1024 * (19 + queue capacity + 1).
    const uint64_t B = burst_cap_push_max_out(c, x.count());
    if (out == Py_None) {
        // Every window the push emits comes back: the result is sized from
        // them after the push, not from the bound.
        uint64_t n;
        {
            // The braces end the busy section before new_vector runs: allocating an array needs
            // the interpreter lock, which is not held while this object is in scope.
            py::busy_section<burst_cap_t> busy(self);
            // With no output pointer and an unlimited capacity, no window is held back for want of
            // room, so n is the full number of samples the push emitted.
            n = burst_cap_push(c, x.data<cf32>(), x.count(), nullptr, UINT64_MAX);
        }
        // The array is allocated for exactly n samples, and burst_cap_windows then fills it from
        // the windows of the push just made. No other push on this capture may come between the
        // two calls.
        return py::new_vector<cf32>(n, NPY_COMPLEX64, [&](cf32* d) { burst_cap_windows(c, d, n); });
    }
    // Checked before the push, since samples already fed to the stream could not be taken back if
    // the array turned out to be unusable.
    if (!py::check_out(out, NPY_COMPLEX64)) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    // PyArray_SIZE counts elements, not bytes, and covers all dimensions, so a contiguous
    // two-dimensional array works as well as a flat one.
    const uint64_t size = static_cast<uint64_t>(PyArray_SIZE(o));
    // The comparison is with the bound B and not with what this push will really produce, which is
    // not known yet. An array big enough for the actual windows but smaller than B is therefore
    // refused.
    if (size < B) return py::raise_out_too_small(size, B);
    uint64_t n;
    {
        // The engine writes straight into the caller's array while the interpreter lock is
        // released. The argument tuple or dict keeps the array alive, but its contents must not be
        // relied on by other threads until push returns.
        py::busy_section<burst_cap_t> busy(self);
        n = burst_cap_push(c, x.data<cf32>(), x.count(), static_cast<cf32*>(PyArray_DATA(o)), size);
    }
    // PyArray_DescrFromType returns a new reference, which view_of takes over; that is why nothing
    // is released here, and why records() adds a reference before it makes the same call.
    PyArray_Descr* d = PyArray_DescrFromType(NPY_COMPLEX64);
    if (!d) return nullptr;
    // The result is a view of the first n samples of out, so it shares memory with the caller's
    // array, and a later push into the same array overwrites it.
    return py::view_of(o, d, n);
}

// Lets a caller size out in advance. It calls the same bound function as push does, so an array of
// this size passes push's own size check for the same number of samples.
PyObject* push_max_out(PyObject* self, PyObject* arg)
{
    py::live_handle<burst_cap_t> live(self);
    if (!live) return nullptr;
    // Naming an exception type makes a value outside Py_ssize_t raise OverflowError; with a null
    // there, the value would be clipped silently to the nearest limit.
    const Py_ssize_t n = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
    // -1 is both the error marker and a possible argument, so only a pending exception tells the
    // two apart. A genuine -1 falls through to the ValueError below.
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "x_len must be >= 0");
        return nullptr;
    }
    // Fetched after the number conversion, which may have run a Python __index__ method on the
    // argument.
    burst_cap_t* c = live.get();
    if (!c) return nullptr;
    return PyLong_FromUnsignedLongLong(burst_cap_push_max_out(c, static_cast<uint64_t>(n)));
}

// --- record read-backs -----------------------------------------------------------------

template <class Rec, PyArray_Descr* (*Dtype)(), uint64_t (*Count)(const burst_cap_t*, uint64_t),
          uint64_t (*Copy)(const burst_cap_t*, uint64_t, Rec*, uint64_t)>
PyObject* records(PyObject* self, PyObject* args, PyObject* kwds)
{
    // One body serves detections() and events(). Dtype supplies the cached descriptor, Count the
    // number of records from the last push, and Copy the memcpy of the structs. The three template
    // arguments must describe the same record type Rec, since nothing here checks the struct
    // against the dtype.
    py::live_handle<burst_cap_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;  // no effect
    PyObject* out = Py_None;
    // The format carries no function name because the template is shared by two methods, so parse
    // errors come out without one. Both arguments are optional, and the value of count is not used
    // after this.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|nO", py::kwnames(k), &count, &out)) return nullptr;
    // The descriptor belongs to the per-type cache and is only borrowed here. Every call below
    // that consumes a reference has to be preceded by a Py_INCREF.
    PyArray_Descr* descr = Dtype();
    if (!descr) return nullptr;
    burst_cap_t* c = live.get();
    if (!c) return nullptr;
    // N is the exact number of records and not a bound. The 0 stands in for the count parameter,
    // which the detection and event functions leave unnamed and do not use.
    const uint64_t N = Count(c, 0);
    if (out == Py_None) {
        npy_intp dims[1] = {static_cast<npy_intp>(N)};
        // PyArray_NewFromDescr takes over a reference to the descriptor even when it fails.
        // Without this increment each call would use up the reference held by the cache until the
        // descriptor was freed under it.
        Py_INCREF(descr);
        PyObject* a = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, nullptr, 0, nullptr);
        if (!a) return nullptr;
        // The new array's memory is uninitialised, so all N rows have to be written here; the
        // capacity passed is N itself, which makes copy_records copy every one. With N = 0 it
        // skips the memcpy and the result is an empty array.
        Copy(c, 0, static_cast<Rec*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a))), N);
        return a;
    }
    if (!py::check_record_out(out, descr)) return nullptr;
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    const uint64_t size = static_cast<uint64_t>(PyArray_SIZE(o));
    // Here the requirement is the exact record count, unlike push, which compares with a
    // worst-case bound.
    if (size < N) return py::raise_out_too_small(size, N);
    // copy_records takes the smaller of the record count and size, and size is at least N at this
    // point, so n equals N. With 3 records and an array of 10, rows 0 to 2 are written, rows 3 to
    // 9 keep their old contents, and the view has length 3.
    const uint64_t n = Copy(c, 0, static_cast<Rec*>(PyArray_DATA(o)), size);
    // view_of takes over this reference, so the cache keeps its own.
    Py_INCREF(descr);
    return py::view_of(o, descr, n);
}

// Serves both record size queries. The argument has no influence on the result, but it still has
// to convert to an integer, so a string raises an error as it would in push_max_out.
template <uint64_t (*Count)(const burst_cap_t*, uint64_t)>
PyObject* max_out(PyObject* self, PyObject* arg)
{
    py::live_handle<burst_cap_t> live(self);
    if (!live) return nullptr;
    const Py_ssize_t n = PyNumber_AsSsize_t(arg, PyExc_OverflowError);  // ignored
    if (n == -1 && PyErr_Occurred()) return nullptr;
    burst_cap_t* c = live.get();
    if (!c) return nullptr;
    return PyLong_FromUnsignedLongLong(Count(c, 0));
}

// --- control ---------------------------------------------------------------------------

PyObject* release(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The work is done by burst_cap_release, which recomputes the owned span from the windows not
    // yet released. With two windows at 5000 and 9000 and burst_len 1024, releasing the second
    // lowers the end from 10024 to 6024, unless the span owned at the push reaches further.
    // Releasing only the first leaves it at 10024, so a claim at 5500 stays held. Releasing the
    // same window twice has no further effect.
    py::live_handle<burst_cap_t> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"i", nullptr};
    unsigned long long i;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K:release", py::kwnames(k), &i)) return nullptr;
    burst_cap_t* c = live.get();
    if (!c) return nullptr;
    // The index is checked against the windows the last push returned, so any i fails after a push
    // that returned none. A refused index changes nothing, as the check comes before the first
    // write.
    const int rc = burst_cap_release(c, i);
    if (rc != 0) return py::raise_rc("release failed", rc);
    Py_RETURN_NONE;
}

// --- properties -------------------------------------------------------------------------

template <uint64_t (*F)(const burst_cap_t*)>
PyObject* get_u64(PyObject* self, void*)
{
    // No Python code runs between fetching the handle and using it, so one lookup is enough here,
    // where the methods with arguments look twice. A null is returned as it is, which tells the
    // interpreter that an exception is set.
    burst_cap_t* c = py::handle<burst_cap_t>(self);
    return c ? PyLong_FromUnsignedLongLong(F(c)) : nullptr;
}

// The value is passed through unchanged, so NaN and infinities reach Python as the corresponding
// floats.
template <double (*F)(const burst_cap_t*)>
PyObject* get_f64(PyObject* self, void*)
{
    burst_cap_t* c = py::handle<burst_cap_t>(self);
    return c ? PyFloat_FromDouble(F(c)) : nullptr;
}

// Each specialisation is a finished getter for one field of acq_info_t, chosen at compile time
// through a member pointer and read from the engine that burst_cap_engine returns. The result
// therefore follows the engine's present grid, including one pinned by configure_search_raw.
template <uint64_t acq_info_t::*F>
constexpr auto eng_u64 = zk::acq_py::get_u64<burst_cap_t, burst_cap_engine, F>;
template <double acq_info_t::*F>
constexpr auto eng_f64 = zk::acq_py::get_f64<burst_cap_t, burst_cap_engine, F>;
// Single-precision fields need their own variant, because a pointer to a float member does not
// convert to a pointer to a double member.
template <float acq_info_t::*F>
constexpr auto eng_f32 = zk::acq_py::get_f32<burst_cap_t, burst_cap_engine, F>;

// Written out by hand because the value is a product of two engine fields and eng_u64 can read
// only one. Three tiles of depth 1 give 3, and a single tile of depth 4 gives 4, so the number
// alone does not show whether the search is tiled.
PyObject* get_doppler_bins(PyObject* self, void*)
{
    burst_cap_t* c = py::handle<burst_cap_t>(self);
    if (!c) return nullptr;
    const acq_info_t i = acq_info(burst_cap_engine(c));
    return PyLong_FromUnsignedLongLong(i.window_bins * i.coherent_bins);
}

// Asks the engine through a function of its own instead of reading a field of acq_info_t, hence no
// eng_f64 here. An autocorrelation without sidelobes comes out as a Python -inf.
PyObject* get_psl_db(PyObject* self, void*)
{
    burst_cap_t* c = py::handle<burst_cap_t>(self);
    return c ? PyFloat_FromDouble(acq_psl_db(burst_cap_engine(c))) : nullptr;
}

// init_common gives no warning for the file-backed type, so this property is where a
// PersistentBurstCapture reports that its search falls short of the requested pd.
PyObject* get_underpowered(PyObject* self, void*)
{
    burst_cap_t* c = py::handle<burst_cap_t>(self);
    return c ? PyBool_FromLong(burst_cap_underpowered(c)) : nullptr;
}

// The null setter is what makes an attribute read-only: Python raises AttributeError on
// assignment. The last null is the closure, so the getters ignore their second parameter.
#define RO(name, getter, doc) PyGetSetDef{name, getter, nullptr, PyDoc_STR(doc), nullptr}

// One table serves both types and must end with the all-null entry. For a 63-sample preamble, reps
// 4 and burst_len 1024, the formulas give refine_span 63 * 22 = 1386, min_gap 63 * 26 - 1024 = 614
// and retain_span 1024 + 1386 = 2410. pending leaves out held claims: two windows not yet returned
// plus three queued claims, one of them held, make 4.
PyGetSetDef cap_getset[] = {
    RO("preamble_start", get_u64<burst_cap_preamble_start>,
       "int: stream position of the most recent window's preamble start; 0 before the first (read-only)."),
    RO("burst_len", get_u64<burst_cap_burst_len>, "int: samples per window (read-only)."),
    RO("refine_span", get_u64<burst_cap_refine_span>,
       "int: coalescing reach, P * (5 * reps + 2): hits closer than this are one preamble (read-only)."),
    RO("min_gap", get_u64<burst_cap_min_gap>,
       "int: dead air, edge to edge, two bursts need to stay apart: max(0, P * (6 * reps + 2) - burst_len)\n"
       "(read-only)."),
    RO("retain_span", get_u64<burst_cap_retain_span>,
       "int: history kept per anchor, burst_len + refine_span (read-only)."),
    RO("doppler_bins", get_doppler_bins, "int: the engine's window tiles x coherent depth (read-only)."),
    RO("n_noncoh", (eng_u64<&acq_info_t::n_noncoh>), "int: the engine's look count (read-only)."),
    RO("code_bins", (eng_u64<&acq_info_t::code_bins>),
       "int: preamble length, samples per period (read-only)."),
    RO("pending", get_u64<burst_cap_pending>,
       "int: detections whose window has not fully arrived, plus windows emitted but not yet\n"
       "returned because ``out`` was full (read-only)."),
    RO("dropped", get_u64<burst_cap_dropped>,
       "int: samples the history refused, lifetime; survives reset (read-only)."),
    RO("n_bursts", get_u64<burst_cap_n_bursts>, "int: windows emitted, lifetime (read-only)."),
    RO("doppler_hz_est", get_f64<burst_cap_doppler_hz_est>,
       "float: signed coarse Doppler of the most recent window, Hz (read-only)."),
    RO("doppler_res_hz", get_f64<burst_cap_doppler_res_hz>,
       "float: the engine's current Doppler bin width, Hz (read-only)."),
    RO("cn0_dbhz_est", get_f64<burst_cap_cn0_dbhz_est>,
       "float: C/N0 estimate (a lower bound) of the most recent window, dB-Hz (read-only)."),
    RO("doppler_rate", (eng_f64<&acq_info_t::doppler_rate>),
       "float: Doppler rate bound on the coherent depth, Hz/s (read-only)."),
    RO("pd_predicted", (eng_f64<&acq_info_t::pd_predicted>),
       "float: predicted detection probability of one dwell, NaN without a design point (read-only)."),
    RO("pd_burst", (eng_f64<&acq_info_t::pd_burst>),
       "float: predicted detection probability of one burst, NaN without a design point (read-only)."),
    RO("straddle_loss", (eng_f64<&acq_info_t::straddle_loss>),
       "float: mean amplitude derating from grid straddle (read-only)."),
    RO("doppler_span_hz", (eng_f64<&acq_info_t::doppler_span_hz>),
       "float: native half-span fs / (2 * code_bins), Hz (read-only)."),
    RO("psl_db", get_psl_db,
       "float: peak sidelobe level of the preamble's periodic autocorrelation, dB; -inf when\n"
       "there is none (read-only)."),
    RO("eta", (eng_f32<&acq_info_t::eta>),
       "float: per-cell Rayleigh threshold, single precision (read-only)."),
    RO("eta_nc", (eng_f32<&acq_info_t::eta_nc>),
       "float: non-coherent gate, single precision; 0 when n_noncoh < 2 (read-only)."),
    RO("underpowered", get_underpowered,
       "bool: pd_burst < pd, as computed at construction; not refreshed by\n"
       "configure_search_raw (read-only)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- docstrings ----------------------------------------------------------------------

#define CAP_PARAMS                                                                                             \
    "preamble : array_like of complex64\n    One period of the preamble (safe casting, flattened).\n"         \
    "burst_len : int, optional\n    Samples per returned window (unsigned 64-bit).\n"                          \
    "reps : int, optional\n    Preamble repetitions at the head of every burst.\n"                             \
    "fs : float, optional\n    Sample rate, Hz.\n"                                                             \
    "cn0_dbhz : float, optional\n    Design C/N0, dB-Hz; NaN for no design point.\n"                           \
    "doppler_uncertainty : float, optional\n    Doppler search half-range, Hz (0 = the native span).\n"        \
    "pfa : float, optional\n    Target false-alarm probability, in (0, 1); one whose per-cell\n"                \
    "    probability underflows (a denormal pfa) is refused, never clamped.\n"                            \
    "pd : float, optional\n    Target detection probability, in (0, 1).\n"                                     \
    "noise_mode : {\"mean\", \"median\", \"min\", \"max\"}, optional\n    CFAR reference statistic.\n"         \
    "doppler_rate : float, optional\n    Doppler rate bound, Hz/s, limiting the coherent depth (0 = none).\n"

// A macro and not a char array, because both class docstrings are assembled by joining adjacent
// string literals. Whatever is written here appears under both types and has to hold for both.
#define CAP_NOTES                                                                                              \
    "Every position (``preamble_start``, ``epoch``) counts the samples pushed since\n"                         \
    "construction or the last reset. A window is returned once its samples and\n"                               \
    "its refine window have arrived; until then it is ``pending``. Windows that do\n"                          \
    "not fit an ``out`` array stay pending and come first from the next push, so\n"                             \
    "row i of ``events()`` always describes window i of the push's result.\n"                                  \
    "Pending windows, like the records of the last push, are not part of the\n"                                \
    "state blob: ``reset()`` and ``set_state()`` discard them. A grid pinned\n"                                 \
    "mid-stream with ``configure_search_raw`` keeps positions right.\n\n"                                        \
    "A hit inside the span of a window already returned (a burst closer than a\n"                             \
    "window to the one before, or a later hit of the same preamble) is held: it\n"                            \
    "makes no window unless ``release()`` gives that span back before the next\n"                             \
    "push, and then comes from that push while the look-back still holds its\n"                               \
    "samples. The windows, ``events()`` and ``detections()`` of a stream are the\n"                           \
    "same however it is chunked; no sample is dropped for want of history room.\n\n"                          \
    "``events()`` and ``detections()`` hold the records of the last push only: the\n"                        \
    "next push, ``reset()`` or ``set_state()`` replaces them (the arrays they\n"                               \
    "returned are copies and stay valid).\n\n"                                                                 \
    "Doppler tiles. A ``doppler_uncertainty`` beyond the native half-span\n"                                  \
    "fs / (2 len(preamble)), by as little as one hertz, tiles the search, and every\n"                        \
    "dwell then spans one preamble period instead of up to ``reps`` coherently:\n"                            \
    "with a 63-sample Zadoff-Chu preamble x4 at 54 dB-Hz (pfa 1e-6), 0.68-0.76 of\n"                         \
    "the bursts were captured at the native span, 0.23 one hertz beyond it. Only a\n"                         \
    "design point warns of this: without ``cn0_dbhz`` there is no ``pd_burst`` and\n"                         \
    "no warning. Over tiles a Zadoff-Chu preamble is found in every tile, each at\n"                          \
    "its own code phase; the start stays exact: the start every tile stands for is\n"                        \
    "refined, and those a few samples apart are told apart by the burst's edges (a\n"                        \
    "quieter background before it), so at low SNR per sample one can still come\n"                           \
    "out a sample off (23 of 2700 starts at 8 dB, none of 2700 at 15.6 dB).\n\n"                             \
    "The CFAR reference is taken over the whole search surface. \"max\" holds\n"                              \
    "nearly every cell below the gate, but over tiles it can raise records from\n"                           \
    "pure noise, rarely and below pfa (63-sample m-sequence, pfa 0.01: 11 and 14\n"                          \
    "records in 100,000 noise dwells over 3 and 7 tiles, none in one tile).\n"                               \
    "Interference counts as signal: a CW tone as strong as the noise (J/N 0 dB),\n"                           \
    "0.37 of the period rate fs / len(preamble) off zero, raised a one-tile\n"                                \
    "capture's alarms (63-sample preamble, 4 periods coherently, pfa 1e-3) to\n"                              \
    "0.17-0.26 per dwell, and at J/N 10 dB every dwell alarmed; an alarm can end\n"                          \
    "in a window. A strong burst's own sidelobes (in Doppler, and in the dwells\n"                            \
    "across its edges) add detections, not windows: the capture lists one peak\n"                            \
    "per dwell and merges hits within ``refine_span`` (100 bursts at 80 to 120\n"                             \
    "dB-Hz, one and five tiles: one window each).\n\n"                                                        \
    "``push`` runs without the interpreter lock: while it does, any other call on\n"                          \
    "the object from another thread raises RuntimeError (\"busy: ...\").\n"

// The first lines up to "--" are read by CPython as the text signature: they must begin with the
// bare type name and be followed by the blank line, or help() and inspect lose the signature. In
// the example the preamble starts at 5000 and the window ends at 6024, well inside the 20000
// samples, so a single push returns it.
const char cap_doc[] =
    "BurstCapture(preamble, burst_len=8192, reps=5, fs=1.0, cn0_dbhz=math.nan,\n"
    "             doppler_uncertainty=0.0, pfa=1e-3, pd=0.9, noise_mode=\"mean\",\n"
    "             doppler_rate=0.0)\n"
    "--\n\n"
    "Capture whole bursts (a repeated preamble, then payload) from a stream.\n\n"
    "Every sample is searched for the preamble; each detection is refined to\n"
    "the exact preamble start and the ``burst_len`` samples from there come back\n"
    "from ``push()``, however the stream is chunked, with one ``events()`` record\n"
    "(start, Doppler, C/N0) per window. The look-back is kept in memory.\n\n"
    "Parameters\n----------\n" CAP_PARAMS
    "\nRaises\n------\nValueError\n    An unknown noise_mode word, or \"BurstCapture: invalid parameter (...)\"\n"
    "    when a parameter is refused or the spans cannot be held.\n\n"
    "Warns\n-----\nUserWarning\n    The sized search cannot meet pd for one burst (pd_burst < pd).\n\n"
    "Notes\n-----\n" CAP_NOTES
    "\nExamples\n--------\n"
    ">>> import numpy as np\n"
    ">>> k = np.arange(63)\n"
    ">>> zc = np.exp(-1j * np.pi * 5 * k * (k + 1) / 63).astype(np.complex64)\n"
    ">>> cap = BurstCapture(zc, burst_len=1024, reps=4, pfa=1e-6)\n"
    ">>> x = np.zeros(20000, np.complex64)\n"
    ">>> x[5000:5000 + 4 * 63] = np.tile(zc, 4)\n"
    ">>> w = cap.push(x)\n"
    ">>> len(w), int(cap.events()['preamble_start'][0])\n"
    "(1024, 5000)\n";

// By the stated sizes, a retain_span of 2410 needs at least 4820 samples, and the floor of 8192
// then decides: the file has 65536 bytes, and the sample of stream position 10000 is at index
// 1808. The example goes on from the BurstCapture one and uses its zc and x.
const char persistent_doc[] =
    "PersistentBurstCapture(path, preamble, burst_len=8192, reps=5, fs=1.0,\n"
    "                       cn0_dbhz=math.nan, doppler_uncertainty=0.0, pfa=1e-3, pd=0.9,\n"
    "                       noise_mode=\"mean\", doppler_rate=0.0)\n"
    "--\n\n"
    "A BurstCapture whose look-back lives in the capture ring file at ``path``,\n"
    "so that it survives a restart together with a ``get_state()`` blob.\n\n"
    "The file holds raw little-endian complex64 samples, C of them (C * 8 bytes,\n"
    "C a power of two of at least 2 * retain_span and 8192), with no header; the\n"
    "sample of stream position p is at index p % C. A regular file of exactly that\n"
    "size is reused as it is (its samples survive); a file of any other size is\n"
    "TRUNCATED and rewritten as zeros, once everything else has been checked. Only\n"
    "regular files are accepted (symlinks are followed); the file is created with\n"
    "mode 0666 less the umask, and removed again when the construction is refused.\n"
    "The object holds an exclusive advisory lock (flock) on the file until\n"
    "destroy(), __exit__ or deallocation: a second live capture on the same file\n"
    "is refused with the ValueError below.\n\n"
    "A blob restores when the file still holds the samples it names: a capture\n"
    "rebuilt on a reused file accepts it until it first pushes; after that (or on\n"
    "a new or resized file) only while its own stream has reached the blob's\n"
    "position and not gone more than the ring's span beyond it. A blob taken\n"
    "before a ``reset()`` of the same object cannot be told apart from a later\n"
    "one: after a reset its samples may have been overwritten by the new stream.\n\n"
    "Parameters\n----------\n"
    "path : str, bytes or os.PathLike\n    The capture ring file (created when absent).\n" CAP_PARAMS
    "\nRaises\n------\nValueError\n    An unknown noise_mode word; \"PersistentBurstCapture: the capture ring\n"
    "    file '...' is in use: another live capture holds it (destroy that one\n"
    "    first)\"; or \"BurstCapture: invalid parameter (...)\" for any refused\n"
    "    parameter and for a path that cannot be opened, sized or mapped (an\n"
    "    empty path, a directory, ...). No warning is issued.\n\n"
    "Notes\n-----\n" CAP_NOTES
    "\nExamples\n--------\n"
    ">>> cap = PersistentBurstCapture('/tmp/ring.cf32', zc, burst_len=1024, reps=4)\n"
    ">>> w = cap.push(x)\n"
    ">>> blob = cap.get_state()   # flushes the file too\n";

// Tag reaches only the record methods, where it selects the type's own dtype cache. All the other
// entries are the same functions for both types, so a change to a method applies to both.
template <int Tag>
std::vector<PyMethodDef> methods()
{
    // Joins three lists: the capture's own methods, the state blob methods and the lifecycle
    // methods. The bound in the configure_search_raw text is the k_lo check of
    // burst_cap_configure_search_raw: with reps 4 the limit is 14, so 4 x 3 = 12 looks pass it and
    // 4 x 4 = 16 do not. burst_cap_set_state makes all its checks before restoring anything, so a
    // refused blob leaves the capture as it was.
    return py::method_table({
        {
            {"push", py::kw_method(push), METH_VARARGS | METH_KEYWORDS,
             PyDoc_STR("push(x, out=None)\n--\n\nStream samples; return every whole burst window that completed.\n\n"
                       "Parameters\n----------\nx : array_like of complex64\n    Samples (safe casting, flattened).\n"
                       "out : numpy.ndarray of complex64, optional\n"
                       "    Writable, C-contiguous, at least push_max_out(len(x)) samples.\n\n"
                       "Returns\n-------\nnumpy.ndarray of complex64\n"
                       "    The windows, concatenated: a multiple of burst_len samples (a view\n"
                       "    of ``out`` when given). Window i starts at events()[i]['preamble_start'].\n\n"
                       "Raises\n------\nTypeError\n    \"out must be a writable, C-contiguous ndarray of the output dtype\".\n"
                       "ValueError\n    \"out has N elements, need >= B\".\n\n"
                       "Notes\n-----\nThe interpreter lock is released while the samples are searched.\n\n"
                       "Examples\n--------\n>>> w = cap.push(x)\n>>> w.reshape(-1, cap.burst_len)\n")},
            {"push_max_out", push_max_out, METH_O,
             PyDoc_STR("push_max_out(x_len, /)\n--\n\nThe size ``out`` needs for push of x_len samples:\n"
                       "burst_len * (x_len // burst_len + queue capacity + 1).\n\n"
                       "Parameters\n----------\nx_len : int\n    Samples to be pushed, >= 0.\n\n"
                       "Returns\n-------\nint\n\nRaises\n------\nValueError\n    x_len is negative.\n\n"
                       "Examples\n--------\n>>> out = np.empty(cap.push_max_out(len(x)), np.complex64)\n")},
            {"detections", py::kw_method(records<burst_cap_detection_t, detection_dtype<Tag>,
                                                  burst_cap_detections_max_out, burst_cap_detections>),
             METH_VARARGS | METH_KEYWORDS,
             PyDoc_STR("detections(count=1, out=None)\n--\n\nThe hits of the last push.\n\n"
                       "Parameters\n----------\ncount : int, optional\n    No effect.\n"
                       "out : numpy.ndarray, optional\n    Of the detection dtype, writable, C-contiguous.\n\n"
                       "Returns\n-------\nnumpy.ndarray\n"
                       "    Records (epoch u8, doppler_hz, cn0_dbhz, test_stat, peak_mag f8); empty when none.\n\n"
                       "Raises\n------\nTypeError, ValueError\n    An unusable or short ``out``.\n\n"
                       "Examples\n--------\n>>> cap.detections()['epoch']\n")},
            {"detections_max_out", max_out<burst_cap_detections_max_out>, METH_O,
             PyDoc_STR("detections_max_out(n, /)\n--\n\nDetection records of the last push (n is ignored).\n\n"
                       "Returns\n-------\nint\n\nExamples\n--------\n>>> cap.detections_max_out(0)\n")},
            {"events", py::kw_method(records<burst_cap_event_t, event_dtype<Tag>, burst_cap_events_max_out,
                                              burst_cap_events>),
             METH_VARARGS | METH_KEYWORDS,
             PyDoc_STR("events(count=1, out=None)\n--\n\nOne record per window the last push returned, in order.\n\n"
                       "Parameters\n----------\ncount : int, optional\n    No effect.\n"
                       "out : numpy.ndarray, optional\n    Of the event dtype, writable, C-contiguous.\n\n"
                       "Returns\n-------\nnumpy.ndarray\n"
                       "    Records (preamble_start u8, doppler_hz_est, doppler_res_hz, cn0_dbhz_est f8);\n"
                       "    empty when none.\n\n"
                       "Raises\n------\nTypeError, ValueError\n    An unusable or short ``out``.\n\n"
                       "Examples\n--------\n>>> cap.events()['preamble_start']\n")},
            {"events_max_out", max_out<burst_cap_events_max_out>, METH_O,
             PyDoc_STR("events_max_out(n, /)\n--\n\nEvent records of the last push (n is ignored).\n\n"
                       "Returns\n-------\nint\n\nExamples\n--------\n>>> cap.events_max_out(0)\n")},
            {"configure_search_raw",
             py::kw_method(zk::acq_py::configure_search_raw<burst_cap_t, burst_cap_configure_search_raw>),
             METH_VARARGS | METH_KEYWORDS,
             PyDoc_STR("configure_search_raw(doppler_bins, n_noncoh)\n--\n\n"
                       "Pin the search grid: doppler_bins coherent periods, n_noncoh looks.\n\n"
                       "Parameters\n----------\ndoppler_bins : int\n    1 to reps.\nn_noncoh : int\n"
                       "    doppler_bins * n_noncoh must not exceed 3 * reps + 2.\n\n"
                       "Returns\n-------\nNone\n\nRaises\n------\nValueError\n"
                       "    \"configure_search_raw failed (rc=-4)\": refused; nothing changed.\n\n"
                       "Examples\n--------\n>>> cap.configure_search_raw(2, 1)\n")},
            {"release", py::kw_method(release), METH_VARARGS | METH_KEYWORDS,
             PyDoc_STR("release(i)\n--\n\nGive window i of the last push back: claims it held (hits inside it)\n"
                       "are refined and emitted by the next push instead of being dropped,\n"
                       "earliest first, while the look-back still holds their samples. The span\n"
                       "windows own ends at the end of the latest window not released: a hit\n"
                       "below it stays held.\n\n"
                       "Parameters\n----------\ni : int\n    Index of a window of the last push.\n\n"
                       "Returns\n-------\nNone\n\nRaises\n------\nValueError\n"
                       "    \"release failed (rc=-4)\": no such window.\n\n"
                       "Examples\n--------\n>>> cap.release(0)\n")},
            {"reset", py::void_method<burst_cap_t, burst_cap_reset>, METH_NOARGS,
             PyDoc_STR("reset()\n--\n\nStart over at position 0: engine, history, claims, records and\n"
                       "pending windows cleared; dropped and n_bursts kept; the file is not touched.\n\n"
                       "Returns\n-------\nNone\n\nExamples\n--------\n>>> cap.reset()\n")},
        },
        py::state_methods<burst_cap_t, burst_cap_state_bytes, burst_cap_get_state, burst_cap_set_state>(),
        py::lifecycle_methods<burst_cap_t, burst_cap_destroy>(),
    });
}

// The types are given the address of the vector's storage, so both vectors live at namespace scope
// for the life of the module and must not be changed once the types are defined: growing one could
// move its elements.
std::vector<PyMethodDef> cap_methods = methods<0>();
std::vector<PyMethodDef> persistent_methods = methods<1>();

}  // namespace

// The two types differ only in name, docstring, init function and method table. They share the
// handle type, the destroy function and the property table, which is why init_common can cast
// either kind of object to Cap::object.
void define_burst_capture_types()
{
    py::define_handle_type<burst_cap_t, burst_cap_destroy>(BurstCapture_Type, "acquire.BurstCapture", cap_doc,
                                                           init_memory, cap_methods.data(), cap_getset);
    // The text after the last dot of the name has to match the start of persistent_doc, because
    // CPython looks for it there to find the signature.
    py::define_handle_type<burst_cap_t, burst_cap_destroy>(PersistentBurstCapture_Type,
                                                           "acquire.PersistentBurstCapture", persistent_doc,
                                                           init_file, persistent_methods.data(), cap_getset);
}
