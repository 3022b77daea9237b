// tessel_frame: the frame library.  A frame description is an ordered list
// of up to 16 fields (runs of bits on the wire: literal, PN, Gold, dotted, or
// derived by a stage) and up to 8 stages (CRC-16, Reed-Solomon, randomiser,
// convolutional code, interleaver, or a caller's kernel), each covering a run
// of consecutive fields.  The layout measures a description with checked
// arithmetic, the assembler builds its bits (and DSSS bursts from them), the
// checker reverses the stages on received bits, and frame_t is the object the
// Python types Frame and FrameDesc hold.  Unpacked bits throughout: one bit
// per octet, bit 0 read, 0 or 1 written, first bit on the wire first.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>

#include "frame_types.h"

enum : uint32_t {
    TESSEL_FRAME_MAX_FIELDS = 16,
    TESSEL_FRAME_MAX_STAGES = 8,
    TESSEL_FRAME_NAME_MAX = 16,  // 15 characters and a NUL
};

enum tessel_seq_kind_t : uint32_t {
    TESSEL_SEQ_LITERAL = 0,
    TESSEL_SEQ_PN = 1,
    TESSEL_SEQ_GOLD = 2,
    TESSEL_SEQ_DOTTED = 3,
};

// A frame's CRC setting (tessel_frame_config_t, and a scene source's crc).
enum : uint32_t {
    TESSEL_CRC_NONE = 0,
    TESSEL_CRC_CRC16 = 1,  // CRC-16 over the payload
};

// The words of the two enumerations above, in value order (enum_words.h).
inline constexpr const char* TESSEL_SEQ_KIND_WORDS[] = {"literal", "pn", "gold", "dotted"};
inline constexpr const char* TESSEL_CRC_WORDS[] = {"none", "crc16"};
static_assert(std::size(TESSEL_SEQ_KIND_WORDS) == TESSEL_SEQ_DOTTED + 1);
static_assert(std::size(TESSEL_CRC_WORDS) == TESSEL_CRC_CRC16 + 1);

// One field source.
struct tessel_seq_t {
    uint32_t kind;           // tessel_seq_kind_t
    uint64_t len;            // bits of one instance; 0 = the field is absent
    const uint8_t* literal;  // literal bits (borrowed; bit 0 read)
    uint64_t poly;           // PN feedback mask; 0 = the maximal-length one for reg_bits
    uint64_t seed;           // PN seed; 0 reads as 1
    uint32_t reg_bits;       // PN or Gold register width
    uint32_t lfsr;           // PN realisation: 0 Galois, 1 Fibonacci
    uint64_t taps_a, seed_a;  // Gold register A (seed 0 reads as 1)
    uint64_t taps_b, seed_b;  // Gold register B (seed 0 reads as 1)
};

struct frame_field_t {
    char name[TESSEL_FRAME_NAME_MAX];  // empty: anonymous
    tessel_seq_t seq;                  // the caller's source (all zero for a derived field)
    uint64_t reps;                     // verbatim repetitions of the source; 0 means one
    uint64_t derived_bits;             // declared length of a field a stage fills
    uint32_t derived_by;               // 0: caller-supplied; else producing stage index + 1
};

// Plain data: copying it copies the borrowed literal pointers.
struct frame_desc_t {
    frame_field_t fields[TESSEL_FRAME_MAX_FIELDS];
    uint32_t n_fields;
    frame_stage_t stages[TESSEL_FRAME_MAX_STAGES];
    uint32_t n_stages;
};

// The four-field frame: [preamble x reps | sync | payload | CRC-16].
struct tessel_frame_t {
    tessel_seq_t preamble;
    uint64_t preamble_reps;  // 0 = no preamble
    tessel_seq_t sync;
    tessel_seq_t payload;
    uint32_t crc;  // TESSEL_CRC_NONE or TESSEL_CRC_CRC16
};

struct frame_span_t {
    uint64_t first;  // first frame bit of the span
    uint64_t bits;   // 0: the stage does not run
};

// Where everything lands, in bits from the start of the frame.  Entries past
// the counts are 0.
struct frame_layout_t {
    uint64_t field_off[TESSEL_FRAME_MAX_FIELDS];
    uint64_t field_bits[TESSEL_FRAME_MAX_FIELDS];
    uint32_t n_fields;
    frame_span_t stages[TESSEL_FRAME_MAX_STAGES];
    uint32_t n_stages;
    uint64_t total_bits;    // T: the frame
    uint64_t emitted_bits;  // E: what the assembler emits (T, or an emitting stage's expansion)
};

// The named view of a four-field frame (Python FrameLayout).
struct tessel_frame_layout_t {
    uint64_t preamble_off, preamble_bits;
    uint64_t sync_off, sync_bits;
    uint64_t payload_off, payload_bits;
    uint64_t crc_off, crc_bits;
    uint64_t total_bits;
};

// What one undo pass found, stage by stage (a stage not reversed keeps zeros).
struct frame_undo_report_t {
    frame_check_t checks[TESSEL_FRAME_MAX_STAGES];
    uint32_t n_stages;  // the description's stage count
    uint32_t checked;   // stages reversed
};

// The summary behind the Python FrameCheck.
struct frame_check_summary_t {
    int32_t passed;  // 1 every check good, 0 otherwise (also when nothing was checked)
    uint32_t stages;
    uint32_t checked;
    uint32_t units;
    uint32_t ok;
    uint32_t corrected;
    uint32_t symbols;
};

// The frame object.  Open (editable) until built; built is terminal.
struct frame_t {
    frame_desc_t desc;
    frame_layout_t layout;  // stored layout: set by a successful create/build, zero before
    int32_t rx_checked, rx_units, rx_ok, rx_symbols;  // read-backs of the last deframe
    tessel_frame_t cfg;
    tessel_frame_layout_t named;  // frame_create only
    // Copies of every literal handed to the object: the three of cfg and one
    // per appended field at most.
    std::unique_ptr<uint8_t[]> literals[3 + TESSEL_FRAME_MAX_FIELDS];
    uint32_t n_literals;
    std::unique_ptr<uint8_t[]> built;  // nbits octets, present exactly when built
    uint64_t nbits;                    // built (emitted) length; 0 until built
};

// ---------------------------------------------------------------------------
// Description (frame_desc.cpp)
// ---------------------------------------------------------------------------

// One instance of the source, len bits, into out; 0 when refused (no seq,
// len 0, len > cap, a literal without bits, a generator that cannot be made,
// an unknown kind).  Generated sources restart from their seed every call.
uint64_t tessel_seq_bits(const tessel_seq_t* seq, uint8_t* out, uint64_t cap);

// The four-field description of cfg: field 0 preamble (empty unless reps),
// 1 sync, 2 payload, 3 a 16-bit field derived by stage 0; stage 0 CRC-16
// over fields 2..3, not running when crc is 0.  0, or -1 when either is missing.
int32_t tessel_frame_to_desc(const tessel_frame_t* cfg, frame_desc_t* desc);

// Index of the first field carrying the name; -1 for none, a missing or an
// empty name.  A stored name matches when it is not empty and the first 16
// characters agree (a given name of 16 characters or more never matches).
int32_t frame_desc_find_field(const frame_desc_t* desc, const char* name);
// Appends a declared, not yet wired, derived field of `bits` bits; its index or -1.
int32_t frame_desc_add_derived(frame_desc_t* desc, const char* name, uint64_t bits);
// Appends a stage of `kind` over the fields named first .. last (wiring a
// declared derived field at last); its index or -1.
int32_t frame_desc_add_stage_over(frame_desc_t* desc, uint32_t kind, const char* first, const char* last);
// Appends a field whose source is a copy of *seq (its literal is shared,
// not copied: the description borrows it) repeated reps times (0 = once);
// its index, or -1 without a description or a sequence, when 16 fields are
// there, or when a non-empty name is already carried by a field.  The name
// is stored cut to 15 characters; none or an empty one leaves the field
// anonymous.
int32_t frame_desc_add_seq_field(frame_desc_t* desc, const char* name, const tessel_seq_t* seq, uint64_t reps);

// Editing a frame object: each refuses (-1) without an object or once built.
int32_t frame_add_field(frame_t* obj, const uint8_t* lit, uint64_t lit_len, uint32_t kind, uint64_t gen_len,
                        uint64_t reps, uint64_t poly, uint64_t seed, uint32_t reg_bits, uint32_t lfsr,
                        uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b, uint32_t derived_by,
                        uint64_t derived_bits);
int32_t frame_add_stage(frame_t* obj, uint32_t kind, uint32_t first_field, uint32_t n_fields, uint32_t depth,
                        uint32_t emit_num, uint32_t emit_den, uint32_t unit_bits);
int32_t frame_add_stage_over(frame_t* obj, uint32_t kind, const char* first, const char* last, uint32_t depth,
                             uint32_t unit_bits);
int32_t frame_add_derived(frame_t* obj, const char* name, uint64_t bits);
int32_t frame_add_hex(frame_t* obj, const char* name, const char* hex, uint64_t reps);
// Keeps the low `bits` bits of value (1 <= bits <= 64), most significant first.
int32_t frame_add_value(frame_t* obj, const char* name, uint64_t value, uint32_t bits, uint64_t reps);
int32_t frame_name_field(frame_t* obj, uint32_t index, const char* name);
int32_t frame_field_index(const frame_t* obj, const char* name);

// ---------------------------------------------------------------------------
// Layout (frame_layout.cpp)
// ---------------------------------------------------------------------------

// 0 and a filled layout, or -1 (the layout must then not be used): missing
// records, counts above the limits, a cover past the last field, a declared
// derived field never wired, a derived field that is not its producer's last
// covered field or names no stage, two emitting stages, an emitting stage
// not covering the whole frame, or any length, offset, total or emitted
// length that overflows 64 bits.
int32_t frame_desc_layout(const frame_desc_t* desc, frame_layout_t* layout);
int32_t tessel_frame_layout(const tessel_frame_t* cfg, tessel_frame_layout_t* out);
uint64_t tessel_frame_total_bits(const tessel_frame_t* cfg);

// ---------------------------------------------------------------------------
// Assembler (frame_assemble.cpp)
// ---------------------------------------------------------------------------

// The kernel of a stage kind: the registry's first entry of that kind, else
// the built-in CRC-16 (0) or interleave (4) entry, else none.
const frame_kernel_ops_t* frame_kernel_lookup(const frame_kernel_registry_t* registry, uint32_t kind);

// Builds one frame into out; returns the emitted length E, or 0 when
// refused (out is then partly written).  The frame sits at the tail of the
// E bits.  Refused besides the layout's refusals: E = 0, E > cap, E < T; a
// running stage without a kernel (or whose entry has both or neither of
// apply and emit, or an apply kernel on a stage with an emit ratio); a
// running stage after the emitting one; a field that yields fewer bits
// than its length; any kernel refusal (a CRC-16 span of 16 bits or less, a
// Reed-Solomon span that is not depth * 2040 bits, ...).  Derived fields
// are cleared before the stages run, so the bits of one that no kernel
// writes read 0.
uint64_t frame_desc_materialise(const frame_desc_t* desc, const frame_kernel_registry_t* registry, uint8_t* out,
                                uint64_t cap);

// Chips of the DSSS burst of desc: acq_len * acq_reps + data_code_len * E,
// or 0 when the description does not lay out, data_code_len is 0 while the
// frame has bits, or the count overflows 64 bits.
uint64_t frame_desc_burst_len(const frame_desc_t* desc, uint64_t acq_len, uint64_t acq_reps,
                              uint64_t data_code_len);

// The burst: acq_reps copies of the acquisition code (bit 0 of each octet),
// then every frame bit b as data_code_len chips b ^ data_code[j].  Returns
// the chips written, or 0 when refused (the frame does not build, a count
// overflows, out is missing or shorter than the burst, a code is missing).
uint64_t frame_desc_emit(const frame_desc_t* desc, const frame_kernel_registry_t* registry, const uint8_t* acq_code,
                         uint64_t acq_len, uint64_t acq_reps, const uint8_t* data_code, uint64_t data_code_len,
                         uint8_t* out, uint64_t cap);

// The two-code burst of [sync | payload | CRC-16 over the payload when crc
// != 0 and the payload is not empty]: its chip count (0 when refused), and
// the burst itself written into out, which holds dsss_burst_len chips
// (returns the chips written, 0 when refused).
uint64_t dsss_burst_len(uint64_t acq_len, uint64_t acq_reps, uint64_t data_code_len, uint64_t sync_len,
                        uint64_t payload_len, int32_t crc);
uint64_t dsss_burst_build(const uint8_t* acq_code, uint64_t acq_len, uint64_t acq_reps, const uint8_t* data_code,
                          uint64_t data_code_len, const uint8_t* sync, uint64_t sync_len, const uint8_t* payload,
                          uint64_t payload_len, int32_t crc, uint8_t* out);

// ---------------------------------------------------------------------------
// Deframing and checks (frame_check.cpp)
// ---------------------------------------------------------------------------

// Reverses the running stages in reverse order, in place on T bits; a stage
// without kernel or undo is skipped.  1 every reversed stage good, 0 one
// not, -1 nothing reversed, a kernel refused or the layout refused.
int32_t frame_desc_undo(const frame_desc_t* desc, const frame_kernel_registry_t* registry, uint8_t* bits,
                        frame_undo_report_t* report);
// The first running CRC-16 stage's check on rx (T bits), as its kernel
// checks it (the CRC of the span's first n - 16 bits against its last 16):
// 1, 0, or -1 (no running CRC-16 stage, or a span of 16 bits or less).
int32_t frame_desc_crc_ok(const frame_desc_t* desc, const uint8_t* rx);

// Receiving on a frame object.  deframe and check refuse an object that is
// not built; crc_ok tests rx_len against the frame length T (the stored one
// once built, the fresh layout's before).
uint64_t frame_deframe(frame_t* obj, const uint8_t* rx, uint64_t rx_len, uint8_t* out, uint64_t out_cap);
uint64_t frame_deframe_max_out(const frame_t* obj, uint64_t rx_len);
frame_check_summary_t frame_check(const frame_t* obj, const uint8_t* rx, uint64_t rx_len);
int32_t frame_crc_ok(const frame_t* obj, const uint8_t* rx, uint64_t rx_len);

// ---------------------------------------------------------------------------
// Frame objects (frame_object.cpp)
// ---------------------------------------------------------------------------

// The 38 configuration arguments: preamble (kind, literal, literal length,
// generated length, reps, poly, seed, reg_bits, lfsr, taps_a, seed_a, taps_b,
// seed_b), the same twelve without reps for sync and for payload, then crc.
#define TESSEL_FRAME_CONFIG_PARAMS                                                                              \
    uint32_t preamble_kind, const uint8_t *preamble, uint64_t preamble_len, uint64_t preamble_nbits,            \
        uint64_t preamble_reps, uint64_t preamble_poly, uint64_t preamble_seed, uint32_t preamble_reg_bits,     \
        uint32_t preamble_lfsr, uint64_t preamble_taps_a, uint64_t preamble_seed_a, uint64_t preamble_taps_b,   \
        uint64_t preamble_seed_b, uint32_t sync_kind, const uint8_t *sync, uint64_t sync_len,                   \
        uint64_t sync_nbits, uint64_t sync_poly, uint64_t sync_seed, uint32_t sync_reg_bits, uint32_t sync_lfsr, \
        uint64_t sync_taps_a, uint64_t sync_seed_a, uint64_t sync_taps_b, uint64_t sync_seed_b,                 \
        uint32_t payload_kind, const uint8_t *payload, uint64_t payload_len, uint64_t payload_nbits,            \
        uint64_t payload_poly, uint64_t payload_seed, uint32_t payload_reg_bits, uint32_t payload_lfsr,         \
        uint64_t payload_taps_a, uint64_t payload_seed_a, uint64_t payload_taps_b, uint64_t payload_seed_b,     \
        uint32_t crc

// Converts, lays out and builds; nothing for an empty frame, a field that
// cannot be built, or memory that cannot be had.
frame_t* frame_create(TESSEL_FRAME_CONFIG_PARAMS);
// Converts only (an empty geometry leaves the description empty); nothing
// only when memory cannot be had.
frame_t* frame_create_deferred(TESSEL_FRAME_CONFIG_PARAMS);
void frame_destroy(frame_t* obj);

// Lays out and builds an open object with the coding library's kernels; 0,
// or -1 with the object left open (nbits 0, stored layout zero).
int32_t frame_build(frame_t* obj);
// n * nbits (UINT64_MAX when the product overflows); 0 without an object.
uint64_t frame_bits_max_out(const frame_t* obj, uint64_t n);
// min(n, cap / nbits) copies of the built frame; returns the bits written
// (0 when not built).
uint64_t frame_bits(const frame_t* obj, uint64_t n, uint8_t* out, uint64_t cap);
// The same into memory just allocated for it: its pages are first touched
// here, so ordinary stores fill them while the kernel brings them in (the
// cache-bypassing stores frame_bits uses for long outputs into an existing
// array would only add a second trip to memory).
uint64_t frame_bits_fresh(const frame_t* obj, uint64_t n, uint8_t* out, uint64_t cap);
tessel_frame_layout_t frame_layout(const frame_t* obj);
uint32_t frame_n_fields(const frame_t* obj);
uint32_t frame_n_stages(const frame_t* obj);
// The stored layout (0 past the counts, and while open).
uint64_t frame_field_off(const frame_t* obj, uint64_t i);
uint64_t frame_field_bits(const frame_t* obj, uint64_t i);
uint64_t frame_stage_first(const frame_t* obj, uint64_t i);
uint64_t frame_stage_bits(const frame_t* obj, uint64_t i);
