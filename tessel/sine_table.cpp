#include "sine_table.h"

#include <bit>
#include <cmath>

namespace {

struct sine_table {
    float v[ZK_SINE_TABLE_SIZE];

    sine_table()
    {
        const float c = std::bit_cast<float>(uint32_t{0x38C90FDB});
        for (uint32_t k = 0; k < ZK_SINE_TABLE_SIZE; ++k) {
            const float x = static_cast<float>(k) * c;  // the product in float32
            v[k] = sinf(x);
        }
    }
};

}  // namespace

const float* zk_sine_table()
{
    // A function-local static: the first caller fills it, concurrent first
    // callers wait until the fill is complete (C++ magic statics).
    static const sine_table table;
    return table.v;
}
