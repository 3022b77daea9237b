// Source framing: a framed source's settings (attached sync marker,
// preamble, sync word, payload, CRC-16, Reed-Solomon, randomiser,
// interleaver, convolutional code) or its own frame description, turned
// into frame bits through the frame assembler and the coding kernels, and
// handed to the source's synth engine: a bit pattern for bits sources, a
// spread chip burst for DSSS bursts, code and data for continuous DSSS.
//
// Every buffer sized from a source (a materialised payload, code or frame,
// a burst) is tested against the memory this machine can hold before it is
// allocated and refused (-1, or 0 chips) when it does not fit; nothing here
// aborts.  The frame is assembled once per call into one buffer, freed after
// the (copying) synth setter has taken it.
#pragma once

#include <cstdint>

#include "scene.h"
#include "tessel_frame.h"

struct tessel_synth_t;

// Which rule refuses the source's framing: 0 accepted (also a missing or
// unframed source, and continuous DSSS whatever its settings), else the
// first failing rule in this order:
//   1 tone, noise, chirp or symbols (no bit stream to frame);
//   2 pn, bpsk, qpsk or bits with an empty payload;
//   3 a DSSS burst with a sync word or a payload and no data_code;
//   4 rs_depth not one of 0, 1, 2, 3, 4, 5, 8;
//   5 rs_depth set and len(payload) + 16 (crc set) != 1784 * rs_depth;
//   6 interleave set and D = 256 * rs_depth + len(payload) + 16 (crc set)
//     is 0 or not a multiple of interleave * max(interleave_unit, 1)
//     (all in 64 bits);
//   7 the description (its own, or the one built from the settings) cannot
//     be built, does not lay out, or emits fewer bits than its frame holds
//     (a shrinking emitter, which the assembler cannot build).
int32_t source_frame_refusal(const tessel_source_t* source);
// 0 accepted, -1 refused (source_frame_refusal != 0).  The reason is not
// handed on.
int32_t source_validate_frame(const tessel_source_t* source);

// The source's frame description into *desc: a copy of its own (literals
// borrowed from the source), or the one built from its settings:
//   fields  "asm" (attach_asm; the 32 marker bits), "preamble" (acq_code x
//           acq_reps; not for dsss, whose acquisition code is sent
//           unmodulated ahead of the spread frame), "sync" (when non-empty),
//           "payload" (always), "crc" (16 bits, derived; crc set),
//           "rs_parity" (256 * rs_depth bits, derived; rs_depth set);
//   stages  CRC-16 over payload..crc, Reed-Solomon over payload..rs_parity
//           (depth rs_depth), randomiser over payload..last (depth
//           randomise), interleaver over payload..last (depth interleave,
//           unit interleave_unit), convolutional over the first field..last
//           (emit 2/1); "last" is rs_parity, else crc, else payload.
// 0, or -1 when a field or stage cannot be added.  The description borrows
// the source's literals and the marker's (static) bits.
int32_t source_frame_desc(const tessel_source_t* source, frame_desc_t* desc);

// pn, bpsk, qpsk and bits sources with a non-empty payload (others: 0).
// Unframed bits: the payload materialised (literal or generated) and set as
// the synth's bit pattern with the source's modulation.  Framed: the frame
// built and handed over with modulation bpsk (pn, bpsk), qpsk (qpsk) or the
// source's own (bits); the pattern setter acts on bits engines only, so a
// framed pn, bpsk or qpsk source is built and checked but keeps its own
// data.  Unframed pn, bpsk, qpsk: nothing.  0, or -1 (the build fails).
int32_t synth_attach_frame_bits(tessel_synth_t* synth, const tessel_source_t* source);

// dsss sources only (others: 0).  Continuous (symbol_rate > 0): data_code
// (materialised) as the spreading code, chips per data symbol fs /
// (symbol_rate * sps) (0 when sps <= 0, which the engine refuses), data none
// (dsss_code_only), bits (a literal payload) or prbs.  Burst: the chips of
// frame_desc_emit over the source's description, acq_code x acq_reps ahead,
// exactly source_dsss_burst_len of them.  0, or -1 (the build fails).
int32_t synth_attach_dsss(tessel_synth_t* synth, const tessel_source_t* source, double fs);

// Chips of a DSSS burst source (frame_desc_burst_len of its description);
// 0 for other sources, continuous DSSS and a description that cannot be
// built or laid out (or whose count overflows).
uint64_t source_dsss_burst_len(const tessel_source_t* source);
