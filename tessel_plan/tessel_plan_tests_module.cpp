// zelkor._tessel_plan_tests: test-only access to the plan library's pieces
// without a Python surface.
//
//   draw_ranged(seed, pass_, instance, segment, slot, lo, hi) -> int
//   noise_level_for_snr(snr_mode, type, sps, chips, sps_sym, snr) -> float
//   prepare_blob(spec, batch_bytes, max_threads) -> bytes or None
//       the save() blob of a plan prepared with that background batch budget
//       (bytes) and at most that many threads (0: every active processor)
//   parallel_for(count, serial, max_threads) -> (hits, workers)
//       runs a job per index: hits[i] counts the runs of index i (uint32),
//       workers is the number of distinct threads that ran jobs
#include "zk_py.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "plan_internal.h"

namespace {

namespace py = zk::py;

PyObject* t_draw_ranged(PyObject*, PyObject* args)
{
    unsigned int seed, pass;
    unsigned long long instance, segment, lo, hi;
    unsigned int slot;
    if (!PyArg_ParseTuple(args, "IIKKIKK:draw_ranged", &seed, &pass, &instance, &segment, &slot, &lo, &hi))
        return nullptr;
    return PyLong_FromUnsignedLongLong(plan_draw_ranged(seed, pass, instance, segment, slot, lo, hi));
}

PyObject* t_noise_level_for_snr(PyObject*, PyObject* args)
{
    unsigned int mode, type;
    int sps;
    unsigned long long chips;
    double sps_sym, snr;
    if (!PyArg_ParseTuple(args, "IIiKdd:noise_level_for_snr", &mode, &type, &sps, &chips, &sps_sym, &snr))
        return nullptr;
    return PyFloat_FromDouble(plan_noise_level_for_snr(mode, type, sps, chips, sps_sym, snr));
}

PyObject* t_prepare_blob(PyObject*, PyObject* args)
{
    const char* spec;
    unsigned long long batch;
    unsigned int threads;
    if (!PyArg_ParseTuple(args, "sKI:prepare_blob", &spec, &batch, &threads)) return nullptr;
    plan_build_options opt;
    opt.batch_bytes = batch;
    opt.max_threads = threads;
    tessel_plan_t* p = plan_build_with(spec, nullptr, opt);
    if (!p) Py_RETURN_NONE;
    const uint64_t n = tessel_plan_save_bytes(p);
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (b) tessel_plan_save(p, PyBytes_AS_STRING(b));
    tessel_plan_free(p);
    return b;
}

struct loop_record {
    std::atomic<uint32_t>* hits;
    std::mutex m;
    std::set<std::thread::id> threads;
};

void record_job(void* context, uint64_t i)
{
    auto* r = static_cast<loop_record*>(context);
    // A little work, so the workers get their share of the indices.
    volatile double x = 0;
    for (int k = 0; k < 20000; ++k) x = x + std::sqrt(static_cast<double>(k));
    r->hits[i].fetch_add(1);
    std::lock_guard<std::mutex> g(r->m);
    r->threads.insert(std::this_thread::get_id());
}

PyObject* t_parallel_for(PyObject*, PyObject* args)
{
    unsigned long long count;
    int serial;
    unsigned int threads;
    if (!PyArg_ParseTuple(args, "KpI:parallel_for", &count, &serial, &threads)) return nullptr;
    if (count > (1u << 20)) {
        PyErr_SetString(PyExc_ValueError, "count too large");
        return nullptr;
    }
    std::unique_ptr<std::atomic<uint32_t>[]> hits(new (std::nothrow) std::atomic<uint32_t>[count + 1]);
    if (!hits) return PyErr_NoMemory();
    for (uint64_t i = 0; i < count; ++i) hits[i] = 0;
    loop_record r;
    r.hits = hits.get();
    {
        py::nogil g;
        plan_parallel_for_n(count, record_job, &r, serial != 0, threads);
    }
    py::ref out(py::new_vector(count, NPY_UINT32));
    if (!out) return nullptr;
    auto* d = static_cast<uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    for (uint64_t i = 0; i < count; ++i) d[i] = hits[i].load();
    return Py_BuildValue("(Nn)", out.release(), static_cast<Py_ssize_t>(r.threads.size()));
}

PyMethodDef functions[] = {
    {"draw_ranged", t_draw_ranged, METH_VARARGS,
     PyDoc_STR("draw_ranged(seed, pass_, instance, segment, slot, lo, hi)\n--\n\nplan_draw_ranged.")},
    {"noise_level_for_snr", t_noise_level_for_snr, METH_VARARGS,
     PyDoc_STR("noise_level_for_snr(snr_mode, type, sps, chips, sps_sym, snr)\n--\n\nplan_noise_level_for_snr.")},
    {"prepare_blob", t_prepare_blob, METH_VARARGS,
     PyDoc_STR("prepare_blob(spec, batch_bytes, max_threads)\n--\n\n"
               "save() of a plan prepared with that batch budget and thread limit, or None.")},
    {"parallel_for", t_parallel_for, METH_VARARGS,
     PyDoc_STR("parallel_for(count, serial, max_threads)\n--\n\n(hits per index, distinct threads).")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = py::module_def("_tessel_plan_tests", "", functions);

}  // namespace

PyMODINIT_FUNC PyInit__tessel_plan_tests(void) { return py::make_module(&module_def, {}); }
