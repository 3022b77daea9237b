// Python module `tmcoding`: the literals of CCSDS 131.0-B TM Synchronization
// and Channel Coding.  The module carries the whole coding library; the
// coding transforms are reached through frame descriptions, so only the
// attached sync marker is exposed here.
#include "zk_py.h"

#include "tm_sync.h"

namespace {

namespace py = zk::py;

PyObject* asm_bits(PyObject*, PyObject*)
{
    return zk::py::new_vector<uint8_t>(32, NPY_UINT8, tmcoding_tm_asm_bits);
}

PyMethodDef methods[] = {
    {"asm_bits", asm_bits, METH_NOARGS,
     PyDoc_STR("asm_bits()\n--\n\n"
               "The CCSDS attached sync marker 0x1ACFFC1D as bits.\n\n"
               "Returns\n-------\nnumpy.ndarray\n"
               "    A new uint8 array of 32 elements, one bit each, most significant\n"
               "    bit first: [0, 0, 0, 1, 1, 0, 1, 0, ...] for 0x1A. Every call returns\n"
               "    a fresh array.")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = py::module_def(
    "tmcoding",
    "The literals of CCSDS 131.0-B TM Synchronization and Channel Coding, beside\n"
    "the general frame layer.\n\n"
    "The coding kernels (attached sync marker, pseudo-randomisers, Reed-Solomon\n"
    "(255,223) in the dual basis with interleaving, the K = 7 rate-1/2\n"
    "convolutional code, CRC-16 and block interleaving) are reached through the\n"
    "frame descriptions of zelkor.tessel; this module exposes the sync marker a\n"
    "receiver acquires on.",
    methods);

}  // namespace

PyMODINIT_FUNC PyInit_tmcoding(void)
{
    return py::make_module(&module_def, {});
}
