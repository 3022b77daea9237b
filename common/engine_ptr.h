// The owner of a sub-engine: a std::unique_ptr whose deleter calls the
// sub-engine's own destroy function, so a record that holds its parts this
// way (and its buffers as zk::aligned_buffer) releases everything by being
// deleted, and a create that fails halfway just deletes what it made.
//
//     zk::engine_ptr<corr_t, corr_destroy> correlator;
#pragma once

#include <memory>

namespace zk {

template <auto Destroy>
struct destroy_with {
    template <class T>
    void operator()(T* p) const noexcept
    {
        Destroy(p);
    }
};

template <class T, auto Destroy>
using engine_ptr = std::unique_ptr<T, destroy_with<Destroy>>;

}  // namespace zk
