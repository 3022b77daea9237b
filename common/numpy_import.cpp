// The one translation unit per module that owns the NumPy API table.
#define ZK_NUMPY_IMPORT_TU
#include "zk_py.h"

namespace zk::py {

int import_numpy()
{
    // Tries numpy._core._multiarray_umath, then numpy.core._multiarray_umath
    // only when the first is not found; checks the capsule, ABI version
    // <= 0x2000000, feature version >= 0x11 and little-endian; on failure
    // prints the pending error and raises
    // ImportError("numpy._core.multiarray failed to import").
    import_array1(-1);
    return 0;
}

}  // namespace zk::py
