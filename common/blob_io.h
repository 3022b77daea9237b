// Small cursor types for writing and reading state blobs: the header, plain
// little-endian fields and whole nested blobs, without scattered offsets.
//
// A reader never changes the engine: engines read everything into locals,
// check it, and only then commit, so a refused blob changes nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "clib_common.h"

class blob_writer {
public:
    explicit blob_writer(void* out) : p_(static_cast<unsigned char*>(out)) {}

    void header(const char magic[4], uint16_t version, uint64_t total)
    {
        state_blob_hdr_write(p_ + off_, magic, version, total);
        off_ += ZK_BLOB_HDR_BYTES;
    }

    template <class T>
    void put(T v)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(p_ + off_, &v, sizeof v);
        off_ += sizeof v;
    }

    void bytes(const void* src, size_t n)
    {
        if (n) std::memcpy(p_ + off_, src, n);
        off_ += n;
    }

    void zeros(size_t n)
    {
        if (n) std::memset(p_ + off_, 0, n);
        off_ += n;
    }

    // Where a nested blob of `n` bytes goes; the part's own writer fills it.
    void* nested(size_t n)
    {
        void* at = p_ + off_;
        off_ += n;
        return at;
    }

    size_t offset() const { return off_; }

private:
    unsigned char* p_;
    size_t off_ = 0;
};

class blob_reader {
public:
    explicit blob_reader(const void* blob) : p_(static_cast<const unsigned char*>(blob)) {}

    bool header(const char magic[4], uint16_t version, uint64_t expected_total)
    {
        bool ok = state_blob_hdr_check(p_ + off_, magic, version, expected_total);
        off_ += ZK_BLOB_HDR_BYTES;
        return ok;
    }

    template <class T>
    T get()
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T v;
        std::memcpy(&v, p_ + off_, sizeof v);
        off_ += sizeof v;
        return v;
    }

    void bytes(void* dst, size_t n)
    {
        if (n) std::memcpy(dst, p_ + off_, n);
        off_ += n;
    }

    const void* nested(size_t n)
    {
        const void* at = p_ + off_;
        off_ += n;
        return at;
    }

    void skip(size_t n) { off_ += n; }
    size_t offset() const { return off_; }

private:
    const unsigned char* p_;
    size_t off_ = 0;
};
