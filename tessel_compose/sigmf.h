// The SigMF metadata of a rendered scene: a document of the SigMF core
// namespace (version "1.0.0") stating how the caller stores the samples (its
// data type and rate), one capture (its start time and centre frequency), and
// one annotation per source instance of the scene's first pass, with the
// instance's position, its band edges and the values drawn for it under the
// generator's own namespace "tesselgen" (declared in "core:extensions").  The
// document is built from the resolved segments and their draws alone; no
// sample is read or rendered.
#pragma once

#include <cstdint>
#include <iterator>

#include "scene.h"

// The sample types, rows 0..9: cf32, cf64, ci32, ci16, ci8 (complex), f32,
// f64, i32, i16, i8 (real).  The 8-bit rows carry no endianness.
constexpr uint32_t TESSEL_SIGMF_SAMPLE_TYPES = 10;

// The rows' words (enum_words.h), then the real rows 5..9 again by their
// SigMF names; and the byte orders, 0 little-endian, 1 big-endian.
inline constexpr const char* TESSEL_SIGMF_SAMPLE_TYPE_WORDS[] = {
    "cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8", "rf32", "rf64", "ri32", "ri16", "ri8"};
inline constexpr const char* TESSEL_SIGMF_ENDIAN_WORDS[] = {"le", "be"};
static_assert(std::size(TESSEL_SIGMF_SAMPLE_TYPE_WORDS) == TESSEL_SIGMF_SAMPLE_TYPES + 5);

// "core:datatype" of a row: "%c%s_%s" (letter, base type, "le" or "be"), or
// "%c%s" for the 8-bit rows ("ci8", "ri8").  nullptr-free: false for a row
// beyond 9.  out holds at least 8 characters.
bool sigmf_datatype(uint32_t row, bool big_endian, char out[8]);

// t0 (seconds since 1970-01-01T00:00:00Z, may be negative) as
// "YYYY-MM-DDTHH:MM:SS.ffffffZ": the seconds floored, the microseconds
// truncated, the proleptic Gregorian calendar.  False (out untouched) when
// t0 is not a finite time in the years 0000 to 9999, or its fraction
// truncates to a whole second.  out holds at least 32 characters.
bool sigmf_timestamp(double t0, char out[32]);

// The document as unformatted JSON text (release with cJSON_free): "global"
// (datatype; the sample rate: fs, or when fs is 0 the rate every segment
// shares, written when not 0; version, description, author, extensions),
// "captures" (one: sample start 0, the datetime of t0 when t0 is not 0 and
// has one, the frequency fc when not 0), "annotations" (one per row of the
// first pass's draws, in row order).  A non-finite fs or fc is written as
// null.  nullptr for a row beyond 9, when the rows cannot be counted or held
// (they are counted, and sized against the memory the machine can hold,
// before anything is allocated), or when any allocation fails; never aborts.
char* tessel_sigmf_meta_json(uint32_t row, bool big_endian, double fs, double fc, double t0,
                             const tessel_segment_t* segments, uint64_t n);
