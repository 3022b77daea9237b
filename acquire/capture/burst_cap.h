// burst_cap: the burst capture.  It feeds every sample to a burst
// acquisition, keeps a look-back of the stream in a history ring (anonymous
// memory, or the capture ring file), turns the acquisition's hits into
// claims, refines each claim to the exact preamble start and hands out
// fixed-length windows of samples, however the stream is chunked.
//
// Every position here (history indices, claim anchors, window starts,
// event preamble_start) is a stream position: samples accepted into the
// history since creation or the last reset.  The record is in
// burst_cap_internal.h.
#pragma once

#include <cstdint>

#include "acq_core.h"

// One queued claim (72 bytes; its layout is part of the "BCAP" blob).
struct burst_cap_claim_t {
    uint64_t anchor;       // stream epoch of the strongest hit of the claim
    uint64_t start;        // refined preamble start (valid when refined)
    double doppler_hz;     // signed Doppler of the anchoring hit
    double cn0_dbhz;       // C/N0 estimate of the anchoring hit
    double peak_mag;       // peak magnitude of the anchoring hit
    uint32_t residues[4];  // code-phase residues (epoch mod P) merged in
    uint32_t count;        // residues in use, 0 to 4
    uint32_t refined;      // 1 once start holds the refinement's answer
    uint32_t held;         // 1 while the anchor lies in a span owned by an emitted window
    uint32_t pad;          // zero
};
static_assert(sizeof(burst_cap_claim_t) == 72);

// One hit of the last push (40 bytes, the rows of detections()).
struct burst_cap_detection_t {
    uint64_t epoch;  // stream position of a code-period boundary of the hit
    double doppler_hz;
    double cn0_dbhz;
    double test_stat;
    double peak_mag;
};
static_assert(sizeof(burst_cap_detection_t) == 40);

// One window of the last push (32 bytes, the rows of events()).
struct burst_cap_event_t {
    uint64_t preamble_start;
    double doppler_hz_est;
    double doppler_res_hz;
    double cn0_dbhz_est;
};
static_assert(sizeof(burst_cap_event_t) == 32);

struct burst_cap_t;

// A capture whose history lives in anonymous memory, or nothing: a refused
// argument (pd or pfa outside (0, 1), no preamble, preamble_len, burst_len
// or reps 0, fs not above 0), an engine refusal, spans or sizes that
// overflow or exceed what the machine can hold, a ring that cannot be made.
burst_cap_t* burst_cap_create(const cf32* preamble, uint64_t preamble_len, uint64_t burst_len, uint64_t reps,
                              double fs, double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                              int32_t noise_mode, double doppler_rate);
// The same with the history in the capture ring file at `path`: raw cf32,
// C * 8 bytes, the sample of position p at index p mod C.  A regular file of
// exactly that size is reused as it is; any other size is cut to 0 and
// extended with zeros, once everything else has been checked.  The file
// stays open with an exclusive advisory lock until destroy, so a second live
// capture on it is refused.  Nothing for an absent or empty path, a path
// that is not a regular file, a file another capture holds, or a file that
// cannot be opened, sized or mapped; a file this call created is removed
// again then.  The file stays on disk after destroy.
burst_cap_t* burst_cap_create_file(const char* path, const cf32* preamble, uint64_t preamble_len,
                                   uint64_t burst_len, uint64_t reps, double fs, double cn0_dbhz,
                                   double doppler_uncertainty, double pfa, double pd, int32_t noise_mode,
                                   double doppler_rate);
// Frees everything; nullptr is ignored.  The capture ring file stays.
void burst_cap_destroy(burst_cap_t* c);
// Back to searching: engine, history (rewound), position, queue, records,
// owned span and last-window values cleared; dropped and n_bursts kept.
void burst_cap_reset(burst_cap_t* c);

// --- stream (burst_cap_push.cpp) ---------------------------------------------

// Streams n samples and returns the samples of whole windows written to out
// (at most out_cap, a multiple of burst_len; the count is returned also when
// out is nullptr).  Windows that do not fit out_cap stay pending: the next
// push returns them first.
uint64_t burst_cap_push(burst_cap_t* c, const cf32* x, uint64_t n, cf32* out, uint64_t out_cap);
// burst_len * (floor(x_len / burst_len) + queue capacity + 1), saturated.
uint64_t burst_cap_push_max_out(const burst_cap_t* c, uint64_t x_len);
// Copies the first min(cap, returned) samples of the windows the last push
// returned; returns the count.
uint64_t burst_cap_windows(const burst_cap_t* c, cf32* out, uint64_t cap);

// --- read-backs, values, control, state (burst_cap_state.cpp) ----------------

uint64_t burst_cap_detections_max_out(const burst_cap_t* c, uint64_t n);
uint64_t burst_cap_detections(const burst_cap_t* c, uint64_t n, burst_cap_detection_t* out, uint64_t cap);
uint64_t burst_cap_events_max_out(const burst_cap_t* c, uint64_t n);
uint64_t burst_cap_events(const burst_cap_t* c, uint64_t n, burst_cap_event_t* out, uint64_t cap);

uint64_t burst_cap_preamble_start(const burst_cap_t* c);
double burst_cap_doppler_hz_est(const burst_cap_t* c);
double burst_cap_cn0_dbhz_est(const burst_cap_t* c);
double burst_cap_doppler_res_hz(const burst_cap_t* c);
uint64_t burst_cap_burst_len(const burst_cap_t* c);
uint64_t burst_cap_refine_span(const burst_cap_t* c);
uint64_t burst_cap_min_gap(const burst_cap_t* c);
uint64_t burst_cap_retain_span(const burst_cap_t* c);
uint64_t burst_cap_queue_capacity(const burst_cap_t* c);
uint64_t burst_cap_chunk_limit(const burst_cap_t* c);
// Queued claims whose held flag is clear, plus windows waiting to be returned.
uint64_t burst_cap_pending(const burst_cap_t* c);
uint64_t burst_cap_dropped(const burst_cap_t* c);
uint64_t burst_cap_n_bursts(const burst_cap_t* c);
int burst_cap_underpowered(const burst_cap_t* c);
int burst_cap_file_reused(const burst_cap_t* c);
// The engine behind the capture (its sizing values are read from it).
const acq_state_t* burst_cap_engine(const burst_cap_t* c);

// Pins the grid: -4 when doppler_bins * n_noncoh exceeds 3 * reps + 2 or the
// engine refuses; 0 otherwise.  Positions stay right across a pin made
// mid-stream: engine counts are mapped to stream positions.
int burst_cap_configure_search_raw(burst_cap_t* c, uint64_t doppler_bins, uint64_t n_noncoh);
// Gives window i of the last push back: -4 unless i < its event count.
int burst_cap_release(burst_cap_t* c, uint64_t i);

// "BCAP" version 4.
uint64_t burst_cap_state_bytes(const burst_cap_t* c);
void burst_cap_get_state(burst_cap_t* c, void* out);
// 0, or -4 with the capture unchanged: every check, the engine's blob
// included, is made before anything is written.
int burst_cap_set_state(burst_cap_t* c, const void* blob);

// --- refinement design (pure functions; exposed for the tests) ---------------

// Entries of the ridge table of a preamble of P samples over T >= 2 tiles:
// one per shift h = -(T - 1) ... T - 1 while those are distinct modulo P,
// else one per residue of h modulo P (a shift by P tiles is one of fs, the
// same search).
inline uint64_t burst_cap_ridge_entries(uint64_t P, uint64_t T)
{
    return T - 1 < (P + 1) / 2 ? 2 * T - 1 : P;
}
// The entry of shift h (|h| < T) in a table of n entries.
inline uint64_t burst_cap_ridge_at(uint64_t P, uint64_t T, uint64_t n, int64_t h)
{
    return n == P ? acq_mod(h, P) : static_cast<uint64_t>(h + static_cast<int64_t>(T) - 1);
}

// The ridge of the P-sample preamble ref over T >= 2 tiles into shift and
// ok (burst_cap_ridge_entries each): for each shift h, the delay d
// maximising |sum_n ref[n] e^{j 2 pi h n / P} conj(ref[n - d])| (indices
// modulo P), and whether that holds half the preamble's energy; exact
// (when asked) tells whether a one-tile shift matches a delay fully, and
// so every shift does.  Shifts
// beyond what a bounded scan reaches are left at no match (only a preamble
// without an exact ridge is scanned shift by shift).  False when a
// transform cannot be made or the memory could not be had.
bool burst_cap_find_ridge(const cf32* ref, uint64_t P, uint64_t T, uint64_t* shift, uint8_t* ok,
                          bool* exact = nullptr);

// The frequency hypotheses of one refinement of a claim at doppler_hz
// (engine of coherent depth D and T window tiles) into freqs (room for
// 4 * reps + 7); returns their count m.
uint64_t burst_cap_hypotheses(double fs, uint64_t P, uint64_t reps, uint64_t D, uint64_t T, double doppler_hz,
                              double* freqs);
