// The tessel_compose module's binding, shared by its type files: the objects
// behind Synth, Segment and Timeline, the type accessors that
// PyInit_tessel_compose readies, and the argument converters the types share
// (ranges, bit patterns, symbols, counts).
//
// The hand-written family (zk_py.h): the types may be subclassed (but
// ComposerStream), take no part in garbage collection, and start
// zero-filled until __init__ runs.  Every conversion can run Python code
// (__index__, __float__, __array__, a sequence's __getitem__) that re-runs
// __init__ on the very object being filled, so values are converted into
// locals first and stored after; no pointer into a record is kept across a
// conversion.
#pragma once

#include "zk_py.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "scene.h"

struct tessel_synth_t;

// One composable source: the record, the rate it is rendered at standing
// alone, and the engine built from them on first use (or none,
// zk::py::built_on_first_use).  steps() runs the engine without the
// interpreter lock: meanwhile every other call on the object refuses
// (zk::py::busy_guard, exclusive).
struct synth_object {
    PyObject_HEAD
    tessel_source_t src;   // owns its buffers (scene.h)
    double fs;             // Hz; a Segment carries its own rate
    tessel_synth_t* synth; // owned
    zk::py::busy_guard busy;
};

// One segment: a list of Synth objects and the span fields.  seg.sources and
// seg.n_sources stay empty: the list stands in for them.  The list is held
// from __init__ on (zk::py::holder_traits).
struct segment_object {
    PyObject_HEAD
    PyObject* sources;  // a list (owned), or nullptr before __init__
    tessel_segment_t seg;
};

// A list of segments played back to back.
struct timeline_object {
    PyObject_HEAD
    PyObject* segments;  // a list (owned), or nullptr before __init__
};

struct tessel_compose_t;

// The Python face of one composer engine, a closable object
// (zk::py::closable_traits).  A new object holds none and is not closed;
// __init__ stores its engine only after every conversion; close() frees it
// and marks the object closed for good.  execute and compose run the engine
// without the interpreter lock: meanwhile every other call on the object
// refuses (zk::py::busy_guard, exclusive), close() and __init__ included.
struct composer_object {
    zk::py::closable_object<tessel_compose_t> base;  // the composer, the closed flag, the busy guard
    uint64_t render_block;  // samples a render block holds, as learned from the last render (0: none yet)
};

struct pacer_t;

// The iterator of Composer.stream(): the composer (a strong reference), the
// block size its execute is called with, and the realtime pacing: the rate
// (0: as fast as possible) and the pacer, made at the first non-empty block
// (zk::py::built_on_first_use).
// A block is rendered by the composer's execute, under the composer's guard;
// the pacer waits without the interpreter lock under the stream's own, so a
// second thread's step of the same stream refuses meanwhile.
struct composer_stream_object {
    PyObject_HEAD
    PyObject* composer;
    Py_ssize_t block;
    double realtime;
    pacer_t* pacer;  // owned, or nullptr
    zk::py::busy_guard busy;
};

// The types, defined on first call (readied by PyInit_tessel_compose).
PyTypeObject* compose_synth_type();
PyTypeObject* compose_segment_type();
PyTypeObject* compose_timeline_type();
PyTypeObject* compose_composer_type();
PyTypeObject* compose_stream_type();

// A Synth, or an instance of a subclass.
bool compose_is_synth(PyObject* o);
bool compose_is_segment(PyObject* o);
bool compose_is_composer(PyObject* o);

// A new Synth (the base type, made without __init__) holding a deep copy of
// `src` (source_spec_copy) and the rate fs; nullptr with MemoryError.
PyObject* compose_synth_from_source(const tessel_source_t* src, double fs);

// ---------------------------------------------------------------------------
// Converters
// ---------------------------------------------------------------------------

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

// A converted bit pattern or point list, std::malloc'd as the records own
// them, until handed to a record (source_seq_adopt, source_symbols_adopt).
struct owned_bits {
    std::unique_ptr<uint8_t, free_deleter> p;
    uint64_t n = 0;
};
struct owned_points {
    std::unique_ptr<cf32, free_deleter> p;
    uint64_t n = 0;
};

// A range value: an object that is no sequence, or a str or bytes, is
// converted as a float and is fixed; any other sequence must hold exactly two
// items (else ValueError "range must be a (low, high) pair"), both converted
// as floats: low, high, ranged.  No order is imposed.  False with the error
// of the failed conversion.
bool parse_range_arg(PyObject* o, double* lo, double* hi, bool* ranged);

// A bit pattern: None gives none; bytes are copied octet for octet; a str
// beginning "0x" or "0X" is hexadecimal, four bits a digit, most significant
// first (ValueError "invalid hex digit"); any other str holds "0" and "1"
// only, one bit each (ValueError "bit string must be 0/1 or '0x..' hex");
// anything else is a sequence (TypeError "bits must be bytes, a 0/1 string,
// or a sequence of ints") of ints in the signed 32-bit range, each non-zero
// item a 1.  MemoryError when the bits cannot be held.
bool bits_convert(PyObject* o, owned_bits* out);
// bits_convert applied to a pattern: the pattern is emptied first, then
// filled with what converts; a refused value leaves it empty.
bool bits_from_object(PyObject* o, tessel_seq_t* seq);

// Symbols: None gives none; anything else converts through NumPy, with
// forced casting, to complex64 of any shape, copied in C order (no elements,
// no points).
bool symbols_convert(PyObject* o, owned_points* out);
// symbols_convert applied to a source's points, emptied first.
bool symbols_from_object(PyObject* o, tessel_source_t* src);

// A sample count from a float: truncated toward zero; ValueError for NaN and
// OverflowError when the truncation is not a count in [0, 2**64), naming
// `what`.
bool count_from_double(double v, const char* what, uint64_t* out);
