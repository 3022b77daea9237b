// The scene JSON, version 1: the text form of a scene (its segment and
// source records and the three scene-wide settings), on cJSON.  The writer
// prints the whole scene once, formatted, and refuses a value JSON cannot
// hold (an infinity or a NaN) rather than write it as null.  The reader
// takes any text cJSON parses; it reads every number it uses exactly (an
// integer from its own digits, above 2^53 too; a double as strtod rounds
// it) or refuses the text (a number beyond the double range, or beyond its
// field), freeing everything it read.  It is lenient by design elsewhere:
// unknown keys are ignored, "version" is not read, and a key holding a
// value of another kind than its own (a string for a number, a word it does
// not know) reads as the key's default.  Every text is outside input: no
// value of it reaches an integer field without a range check, a word is
// compared only once it is known to be a string, and a count only sizes
// what it describes, never the reader's own buffers (literals are bounded
// by the text).  This text is the only data the composer and the render
// plan exchange.
#pragma once

#include <cstdint>

#include <cjson/cJSON.h>

#include "scene.h"

struct tessel_compose_t;

// A parsed scene: the segments (owned: release with scene_json_release) and
// the scene-wide settings.
struct scene_json_t {
    tessel_segment_t* segments;
    uint64_t n_segments;
    uint32_t repeat;        // 0 or 1
    uint32_t continuous;    // 0 or 1
    uint32_t seed_advance;  // TESSEL_SEED_ADVANCE_*
};

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

// A value the writer cannot write: JSON holds no infinity or NaN (cJSON
// writes them null, which would read back as the key's default).
struct spec_json_fault_t {
    const char* key;   // the key, a static string; nullptr when there is none
    uint64_t segment;  // the segment's index
    uint64_t source;   // the source's index in its segment; UINT64_MAX for the segment's own "fs"
    double value;      // the value
};

// The whole scene as formatted JSON text (tabs), NUL-terminated; release it
// with cJSON_free.  nullptr when n is 0, segments is missing, a value to
// write is not finite (*fault, when given, then names the first such value;
// its key is nullptr on every other failure), or memory runs out.  Every
// double is written so that it reads back to the same bits; a count is
// written in full (the reader takes it from its text, exactly); pn_poly as
// a number up to 2^53 and as a "0x..." string above; a shared noise
// floor's reference (noise_ref) as the index "noise_ref" of the source it
// refers to.
char* tessel_spec_to_json(const tessel_segment_t* segments, uint64_t n, uint32_t repeat, uint32_t continuous,
                          uint32_t seed_advance, spec_json_fault_t* fault = nullptr);

// Adds to obj, under key, the generator object of a generated sequence of
// non-zero length; nothing for a literal or an absent sequence.  False only
// when memory runs out.
bool seq_gen_to_json(cJSON* obj, const char* key, const tessel_seq_t* seq);

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

// Reads a scene: the text parsed (1), the scene-wide settings read (2),
// every segment and source read into records (3), every source validated
// with source_validate_frame (4), and the composer created from them
// (tessel_compose_create, which copies them) with its seed_advance set (5).
// The composer, or nullptr when any step refuses; nothing read is kept.
tessel_compose_t* compose_parse_json(const char* text);
// compose_parse_json.
tessel_compose_t* tessel_compose_from_json(const char* text);
// compose_parse_json of the whole file at path (scene_file_read); nullptr
// when the file cannot be read or its text is refused.
tessel_compose_t* tessel_compose_from_file(const char* path);

// Steps 1 to 3 of reading a scene: the text parsed, the scene-wide settings
// read, and every segment with its sources read into records.  0 and a
// filled *out, or -1 with *out empty and nothing left allocated.  Sources
// are not yet validated.
int32_t scene_parse_json(const char* text, scene_json_t* out);
// Frees the segments of a parsed scene and clears it (a missing one is
// ignored).
void scene_json_release(scene_json_t* scene);

// One source object into *src (which is overwritten, owning nothing before):
// 0, or -1 with every buffer read so far freed and *src cleared.
int32_t source_from_json(const cJSON* obj, tessel_source_t* src);

// The generator under genkey into *seq: 0 and nothing changed when genkey is
// absent; -1 when litkey (when given) is present too, when the value is not
// an object, or when the object is refused.  A generator read replaces seq
// (its literal freed).
int32_t seq_gen_from_json(const cJSON* obj, const char* litkey, const char* genkey, tessel_seq_t* seq);

// A value that is a number or a [lo, hi] pair of numbers.
struct json_range_t {
    double lo, hi;  // hi is 0 unless ranged
    bool ranged;
};
// obj[key] as a number (lo) or as an array of exactly two numbers (lo, hi,
// ranged); anything else, or an absent key, gives the default.
json_range_t json_number_or_range(const cJSON* obj, const char* key, double def);

// The 0/1 literal rule: the characters '0' and '1' of text, in order, one bit
// per octet, every other character skipped.  *bits (std::malloc'd, owned by
// the caller) and *len; 0 bits give nullptr and 0.  False only when memory
// runs out.
bool bits_from_01_string(const char* text, uint8_t** bits, uint64_t* len);

// The whole of a regular file, read through the platform layer, with a NUL
// after the bytes read: *text (std::malloc'd, owned by the caller) and *len.
// False, nothing allocated, for a path that is not a regular file (not
// opened then), a file above INT32_MAX bytes, a read that fails or comes
// back short or long (the file changed), or memory that cannot be had.
bool scene_file_read(const char* path, char** text, uint64_t* len);
