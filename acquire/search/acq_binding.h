// What the bindings of acquire.Acquisition and acquire.BurstAcquisition
// share: push with its never-drop loop, the two setup calls, and property
// getters over the engine's acq_info.  Each is a template over the handle's
// engine type E and a function giving E's acquisition engine.
#pragma once

#include "zk_py.h"

#include <initializer_list>
#include <vector>

#include "acq_core.h"

namespace zk::acq_py {

namespace py = zk::py;

// Streams all of x through engine e (run without the interpreter lock)
// and collects the results.  Nothing is dropped: whenever a call may have
// stopped for want of result slots, the untaken remainder (and any hop
// still buffered) goes in again, and a call never cuts a dwell's records.
// False when the result list cannot grow.
bool push_collect(acq_state_t* e, const py::in_array& x, std::vector<acq_result_t>& res);

// The results as a list of 7-tuples.
PyObject* results_list(const std::vector<acq_result_t>& res);

template <class E, acq_state_t* (*Engine)(E*)>
PyObject* push(PyObject* self, PyObject* xo)
{
    py::live_handle<E> live(self);
    if (!live) return nullptr;
    py::in_array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    E* h = live.get();
    if (!h) return nullptr;
    std::vector<acq_result_t> res;
    bool ok;
    {
        py::busy_section<E> busy(self);
        ok = push_collect(Engine(h), x, res);
    }
    if (!ok) return PyErr_NoMemory();
    return results_list(res);
}

template <class E, int (*Fn)(E*, uint64_t, uint64_t)>
PyObject* configure_search_raw(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<E> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long D, M;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "KK:configure_search_raw", py::kwnames(k), &D, &M)) return nullptr;
    E* h = live.get();
    if (!h) return nullptr;
    const int rc = Fn(h, D, M);
    if (rc != 0) return py::raise_rc("configure_search_raw failed", rc);
    Py_RETURN_NONE;
}

template <class E, int (*Fn)(E*, uint64_t)>
PyObject* set_max_peaks(PyObject* self, PyObject* args, PyObject* kwds)
{
    py::live_handle<E> live(self);
    if (!live) return nullptr;
    static const char* k[] = {"n", nullptr};
    unsigned long long n;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K:set_max_peaks", py::kwnames(k), &n)) return nullptr;
    E* h = live.get();
    if (!h) return nullptr;
    const int rc = Fn(h, n);
    if (rc != 0) return py::raise_rc("set_max_peaks failed", rc);
    Py_RETURN_NONE;
}

// The engine of a live object, or nullptr with RuntimeError "destroyed".
// Engine is any function of E* giving its (const) acquisition engine.
template <class E, auto Engine>
const acq_state_t* engine_of(PyObject* self)
{
    E* h = py::handle<E>(self);
    return h ? Engine(h) : nullptr;
}

template <class E, auto Engine, uint64_t acq_info_t::*F>
PyObject* get_u64(PyObject* self, void*)
{
    const acq_state_t* e = engine_of<E, Engine>(self);
    return e ? PyLong_FromUnsignedLongLong(acq_info(e).*F) : nullptr;
}

template <class E, auto Engine, double acq_info_t::*F>
PyObject* get_f64(PyObject* self, void*)
{
    const acq_state_t* e = engine_of<E, Engine>(self);
    return e ? PyFloat_FromDouble(acq_info(e).*F) : nullptr;
}

// A single-precision field as the Python float of exactly that value.
template <class E, auto Engine, float acq_info_t::*F>
PyObject* get_f32(PyObject* self, void*)
{
    const acq_state_t* e = engine_of<E, Engine>(self);
    return e ? PyFloat_FromDouble(static_cast<double>(acq_info(e).*F)) : nullptr;
}

// The engine's own under-powered flag (derived again when a grid is pinned).
template <class E, auto Engine>
PyObject* get_underpowered(PyObject* self, void*)
{
    const acq_state_t* e = engine_of<E, Engine>(self);
    return e ? PyBool_FromLong(acq_info(e).underpowered) : nullptr;
}

#define ZK_ACQ_RO(name, getter, doc) PyGetSetDef{name, getter, nullptr, PyDoc_STR(doc), nullptr}

// The read-only properties both types have, over engine Engine(E*).
template <class E, auto Engine>
std::vector<PyGetSetDef> common_getset()
{
    return {
        ZK_ACQ_RO("max_peaks", (get_u64<E, Engine, &acq_info_t::max_peaks>),
                  "int: peak-list capacity, 1 to 64 (read-only)."),
        ZK_ACQ_RO("n_noncoh", (get_u64<E, Engine, &acq_info_t::n_noncoh>),
                  "int: surfaces added non-coherently per decision (read-only)."),
        ZK_ACQ_RO("ring_cap", (get_u64<E, Engine, &acq_info_t::ring_cap>),
                  "int: samples the input ring holds (read-only)."),
        ZK_ACQ_RO("noise_lo", (get_u64<E, Engine, &acq_info_t::noise_lo>),
                  "int: first cell of the CFAR reference, 0 (read-only)."),
        ZK_ACQ_RO("noise_hi", (get_u64<E, Engine, &acq_info_t::noise_hi>),
                  "int: last cell of the CFAR reference, surface cells - 1 (read-only)."),
        ZK_ACQ_RO("threshold", (get_f32<E, Engine, &acq_info_t::threshold>),
                  "float: coherent gate on the test statistic, single precision; 0 when n_noncoh >= 2 (read-only)."),
        ZK_ACQ_RO("eta", (get_f32<E, Engine, &acq_info_t::eta>),
                  "float: per-cell Rayleigh threshold sqrt(-2 ln pfa_cell), single precision (read-only)."),
        ZK_ACQ_RO("eta_nc", (get_f32<E, Engine, &acq_info_t::eta_nc>),
                  "float: non-coherent gate, single precision; 0 when n_noncoh < 2 (read-only)."),
        ZK_ACQ_RO("pfa_cell", (get_f64<E, Engine, &acq_info_t::pfa_cell>),
                  "float: per-cell false-alarm probability 1 - (1 - pfa)^(1 / searched cells) (read-only)."),
        ZK_ACQ_RO("pd_predicted", (get_f64<E, Engine, &acq_info_t::pd_predicted>),
                  "float: predicted detection probability of one dwell, NaN without a design point (read-only)."),
        ZK_ACQ_RO("straddle_loss", (get_f64<E, Engine, &acq_info_t::straddle_loss>),
                  "float: mean amplitude derating from grid straddle (read-only)."),
        ZK_ACQ_RO("cn0_dbhz", (get_f64<E, Engine, &acq_info_t::cn0_dbhz>),
                  "float: design C/N0, dB-Hz (NaN: none, burst searches only) (read-only)."),
        ZK_ACQ_RO("doppler_res_hz", (get_f64<E, Engine, &acq_info_t::doppler_res_hz>),
                  "float: native Doppler bin width, the epoch rate / coherent depth, Hz (read-only)."),
        ZK_ACQ_RO("pd", (get_f64<E, Engine, &acq_info_t::pd>), "float: target detection probability (read-only)."),
    };
}

// The under-powered warning of a constructor, issued once the engine is
// stored: an error filter makes __init__ fail (-1) while the object keeps
// (and later frees) its engine.
inline int warn_underpowered(bool underpowered, const char* message)
{
    return underpowered && PyErr_WarnEx(PyExc_UserWarning, message, 1) < 0 ? -1 : 0;
}

// A getset table: the parts in order, then the sentinel.  Keep it static.
inline std::vector<PyGetSetDef> getset_table(std::initializer_list<std::vector<PyGetSetDef>> parts)
{
    std::vector<PyGetSetDef> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    all.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return all;
}

}  // namespace zk::acq_py
