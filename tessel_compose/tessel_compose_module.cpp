// Python module `zelkor.tessel_compose`: the scene composer.  The start-up
// (PyInit_tessel_compose) and the module functions live here; each type
// lives in its own file and is handed over through compose_binding.h.
//
// Start-up, in this order, any failure failing the import with its error:
//   1. NumPy's array interface;
//   2. the types readied: Synth, Segment, Timeline, Composer, ComposerStream;
//   3. the module, with its seven functions and an empty docstring;
//   4. the types added, but ComposerStream (reached through Composer.stream);
//   5. the interrupt guard bound: the record of zelkor.interrupt.interrupt.
#include "compose_binding.h"

#include "interrupt_guard.h"
#include "tessel_synth.h"

namespace {

namespace py = zk::py;

// tone(**kw) ... bits(**kw): Synth(*args, **kw) with "type" set to the
// function's own word.
template <tessel_type Type>
PyObject* make_synth(PyObject*, PyObject* args, PyObject* kwds)
{
    py::ref kw(kwds ? PyDict_Copy(kwds) : PyDict_New());
    if (!kw) return nullptr;
    py::ref word(PyUnicode_FromString(TESSEL_TYPE_WORDS[Type]));
    if (!word || PyDict_SetItemString(kw.get(), "type", word.get()) < 0) return nullptr;
    return PyObject_Call(reinterpret_cast<PyObject*>(compose_synth_type()), args, kw.get());
}

#define SYNTH_FN_DOC(word, what, example)                                                                      \
    PyDoc_STR(word "(*args, **kw)\n--\n\n" word "(**kw) -> Synth\n\n" what "\n\n"                                 \
              "The same as ``Synth(*args, type=\"" word "\", **kw)``: the keywords are copied and\n"              \
              "their \"type\", if any, replaced.\n\n"                                                            \
              "Parameters\n----------\n*args, **kw\n    Any other Synth argument.\n\n"                              \
              "Returns\n-------\nSynth\n\n"                                                                      \
              "Examples\n--------\n" example)

PyMethodDef module_functions[] = {
    {"tone", py::kw_method(make_synth<TESSEL_SYNTH_TONE>), METH_VARARGS | METH_KEYWORDS,
     SYNTH_FN_DOC("tone", "A tone source: a carrier at ``freq`` Hz.",
                  ">>> tone(freq=1e3, snr=20).type\n'tone'\n")},
    {"noise", py::kw_method(make_synth<TESSEL_SYNTH_NOISE>), METH_VARARGS | METH_KEYWORDS,
     SYNTH_FN_DOC("noise", "A noise source: complex white Gaussian noise of unit power.",
                  ">>> noise(seed=3).seed\n3\n")},
    {"pn", py::kw_method(make_synth<TESSEL_SYNTH_PN>), METH_VARARGS | METH_KEYWORDS,
     SYNTH_FN_DOC("pn", "A PN source: maximal-length chips (or ``pn_poly``'s) as +-1.",
                  ">>> pn(pn_length=10, sps=2).pn_length\n10\n")},
    {"bpsk", py::kw_method(make_synth<TESSEL_SYNTH_BPSK>), METH_VARARGS | METH_KEYWORDS,
     SYNTH_FN_DOC("bpsk", "A BPSK source of PN data.", ">>> bpsk(sps=8, snr=10).sps\n8\n")},
    {"qpsk", py::kw_method(make_synth<TESSEL_SYNTH_QPSK>), METH_VARARGS | METH_KEYWORDS,
     SYNTH_FN_DOC("qpsk", "A QPSK source of PN data.", ">>> qpsk(sps=4).type\n'qpsk'\n")},
    {"chirp", py::kw_method(make_synth<TESSEL_SYNTH_CHIRP>), METH_VARARGS | METH_KEYWORDS,
     SYNTH_FN_DOC("chirp", "A linear chirp from ``freq`` to ``f_end`` over ``span`` samples.",
                  ">>> chirp(freq=-1e4, f_end=1e4, span=1000).f_end\n10000.0\n")},
    {"bits", py::kw_method(make_synth<TESSEL_SYNTH_BITS>), METH_VARARGS | METH_KEYWORDS,
     SYNTH_FN_DOC("bits", "A bit-pattern source: ``bits`` sent cyclically with ``modulation``.",
                  ">>> bits(bits=\"1101\").bits\nb'\\x01\\x01\\x00\\x01'\n")},
    {nullptr, nullptr, 0, nullptr},
};

#undef SYNTH_FN_DOC

PyModuleDef module_def = py::module_def("tessel_compose", "", module_functions);

}  // namespace

PyMODINIT_FUNC PyInit_tessel_compose(void)
{
    // 1 to 4. NumPy's array interface, the types readied in start-up order,
    //    the module, the types that are module attributes added.
    py::ref m(py::make_module(&module_def, {
                                               {"Synth", compose_synth_type()},
                                               {"Segment", compose_segment_type()},
                                               {"Timeline", compose_timeline_type()},
                                               {"Composer", compose_composer_type()},
                                               // readied, not added: reached through Composer.stream()
                                               {nullptr, compose_stream_type()},
                                           }));
    if (!m) return nullptr;

    // 5. The interrupt guard, bound once per process import and never
    //    released; without it the import fails (and m is released).
    zk_interrupt_guard* guard = py::interrupt_guard_record();
    if (!guard) return nullptr;
    interrupt_guard_bind(guard);
    return m.release();
}
