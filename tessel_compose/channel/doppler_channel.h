// doppler_channel_t: a moving emitter's clock Doppler imposed on one
// source.  The source's time base is rescaled by
// f(t) = 1 + (doppler + doppler_rate*t)*1e-6 (ppm, ppm/s, t in seconds of
// input since creation) through the variable-rate Kaiser-sinc resampler, so
// chip and symbol rates move together; with an RF carrier the output is
// also turned by the matching carrier phase (output time).  Counters, ring
// and phases run on for the channel's whole life, so a stream processed in
// pieces of any size equals the stream processed at once.
//
// No delay: the first output after creation or a resume is the input that
// enters first, exactly (the bank's identity row over an input that stands
// at the centre of the 19 taps), and every later output k stands at input
// time k*f.  So the filter's 10.5-sample delay never shows: a burst put in
// at an output's time comes out at it.
//
// A channel rests while its source is silent (the delay and trailing gaps):
// doppler_channel_pause() stops feeding it, doppler_channel_skip() lets
// silent outputs go by on its clocks without any filtering, and the next
// doppler_channel_process() (or doppler_channel_resume()) starts the
// resampler again empty at the input time those silent outputs reached,
// rounded to a whole input.  A channel is created resting at time 0.
//
// Feeding it (the renderer's rule): an output buffer of
// doppler_channel_capacity() samples, fixed when the renderer is made, and
// before each block doppler_channel_block_inputs(ch, capacity) inputs, or
// fewer, doppler_channel_inputs_for(ch, wanted), when fewer outputs are
// wanted (so inputs made for one stretch of the output never play in the
// next).  While f stays above about 1e-6 a block's outputs then fit the
// buffer and the stream is the one of a single call.  Nearer or past zero one input
// can ask for more outputs than any buffer holds: the capacity ends the
// call, the input enters the resampler's ring as backlog, and the stream
// goes on from there.  No buffer is ever sized from the unbounded
// doppler_channel_max_out (up to 65536 * 10^6 + 2).
#pragma once

#include <cstdint>

#include "cf32.h"
#include "resampler.h"

// Inputs warped at once (the warp array's length).
constexpr uint64_t DOPPLER_CHANNEL_BLOCK = 65536;
// The largest output buffer a caller needs: doppler_channel_max_out
// reaches 65536 * 10^6 + 2 when f comes near or below 0; a buffer is
// capped here and the block rule shrinks the input block instead.
constexpr uint64_t DOPPLER_CHANNEL_MAX_CAPACITY = uint64_t{1} << 20;
// The largest input block of the block rule.
constexpr uint64_t DOPPLER_CHANNEL_MAX_BLOCK_INPUTS = 4096;
// Inputs that enter before the first output of a resume: with them the
// centre of the bank's 19 taps (9.5 inputs back from the newest, moved half
// an input on by the identity row) stands on the first of them.
constexpr uint32_t DOPPLER_CHANNEL_LEAD = (RESAMPLER_KS_TAPS + 1) / 2;
static_assert(RESAMPLER_KS_TAPS % 2 == 1 && RESAMPLER_KS_PHASES % 2 == 0);

struct doppler_channel_t {
    double fs;            // sample rate, Hz (> 0)
    double carrier_hz;    // RF carrier, Hz; 0: no rotation
    double doppler;       // ppm at t = 0
    double doppler_rate;  // ppm per second
    resampler_t* resampler;  // Kaiser-sinc bank, rate 1/(1 + doppler*1e-6); owned
    uint64_t consumed;    // inputs taken since creation (time base of the warp)
    uint64_t produced;    // outputs written since creation (time base of the rotation)
    double* warp;         // DOPPLER_CHANNEL_BLOCK ratio offsets of the current block; owned
    uint64_t block;       // DOPPLER_CHANNEL_BLOCK
    // Resting (running 0): the resampler's state is stale; the next output
    // stands at input time `rest_at` plus the inputs of `idle` silent
    // outputs since.
    uint32_t running;     // 1 while fed
    double rest_at;       // input time (inputs since creation) of the first output after the pause
    uint64_t idle;        // silent outputs skipped since the pause
};

// Nothing when fs is not above 0 or 1 + doppler*1e-6 is not above 0 (NaN
// included).  Aborts the process when its fixed-size allocations fail.
// Created resting at input and output time 0.
doppler_channel_t* doppler_channel_create(double fs, double carrier_hz, double doppler, double doppler_rate);
// Frees the resampler (with its bank), the warp array and the record;
// nothing for nullptr.
void doppler_channel_destroy(doppler_channel_t* ch);
// A bound on the outputs of the next 65536 inputs:
// floor(65536 / max(1e-6, min(f(t0), f(t1)))) + 2 with t0 = consumed/fs,
// t1 = t0 + 65536/fs; at most 65536 * 10^6 + 2 (NaN counts as the worst).
uint64_t doppler_channel_max_out(const doppler_channel_t* ch);
// Resumes a resting channel, then warps in[0 .. n-1] (blocks of at most
// 65536 on input time), rotates the
// outputs by the carrier phase (output time) when carrier_hz is not 0 and
// doppler or doppler_rate is not 0, and returns the outputs written into
// out, at most `capacity`.  Input left once the capacity is reached is
// lost (the call's last block still counts into consumed); the renderer's
// block rule keeps that from happening.
uint64_t doppler_channel_process(doppler_channel_t* ch, const cf32* in, uint64_t n, cf32* out, uint64_t capacity);

// Stops feeding a running channel (nothing when it rests).  The caller drops
// the last `dropped` outputs it was given (made ahead of the pause, never
// played): produced goes back by them, and rest_at becomes the input time
// of the first of them, that of the next output less `dropped` steps of the
// present clock.
void doppler_channel_pause(doppler_channel_t* ch, uint64_t dropped);
// n outputs of silence go by (a running channel is paused first, dropping
// nothing): produced and idle grow by n (saturating).  No filtering, no
// turn: the silent outputs are the caller's.
void doppler_channel_skip(doppler_channel_t* ch, uint64_t n);
// Starts a resting channel again (nothing when it runs): consumed becomes
// the input time of the next output, rest_at plus the inputs the idle
// outputs took at the clock f (the solution of dt/dk = f(t), f linear in
// t), rounded to a whole input and held within 0 .. 2^62; the resampler is
// emptied and set so the next input comes out as the next output.
void doppler_channel_resume(doppler_channel_t* ch);

// The output buffer for this channel: min(doppler_channel_max_out,
// DOPPLER_CHANNEL_MAX_CAPACITY) samples.
uint64_t doppler_channel_capacity(const doppler_channel_t* ch);
// The block rule: floor(capacity * 65536 / doppler_channel_max_out) inputs,
// clamped to 1 .. DOPPLER_CHANNEL_MAX_BLOCK_INPUTS.
uint64_t doppler_channel_block_inputs(const doppler_channel_t* ch, uint64_t capacity);
// For a caller that wants `wanted` more outputs: how many inputs it may feed
// next with every one of them needed, all but the last surely yielding
// fewer than `wanted` outputs.  1 .. DOPPLER_CHANNEL_MAX_BLOCK_INPUTS; the
// inputs still due before the next output (a resume's lead: all of it for a
// resting channel) come on top, since they write nothing; 1 plus those when
// wanted is 3 or less; 1 when f falls below 2^-12 (more than 4096 outputs
// per input) or is not a number at either end of the next
// DOPPLER_CHANNEL_MAX_BLOCK_INPUTS inputs.  A caller that feeds so takes,
// however the outputs it wants are cut into calls, the same inputs: the
// fewest whose outputs reach the total wanted.
uint64_t doppler_channel_inputs_for(const doppler_channel_t* ch, uint64_t wanted);
