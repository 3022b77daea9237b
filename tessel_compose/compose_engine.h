// tessel_compose_t: the composer engine.  Renders a scene into one cf32
// stream, block by block: segments play back to back, each segment plays
// `repeats` instances of [delay gap][on-time][trailing gap], and during the
// on-time the instance's sources are rendered, scaled by 10^(level/20) and
// summed.  Ranged values are drawn per instance.  Gaps carry the sources'
// noise floor unless the segment's gap_noise is off.  After the last segment
// the scene ends or, with repeat or continuous, starts again from the first
// segment with the pass counter advanced.
//
// The composer keeps deep copies of the segments it was made from and
// rewrites them at creation (a DSSS burst's on-time, shared noise floors):
// these resolved segments are what every describer of the scene reads.
// The stream does not depend on how it is cut into execute calls; execute
// allocates only when an instance starts (its renderers and Doppler
// channels).
//
// Doppler: a source whose drawn doppler or doppler_rate is not 0 renders
// through a Doppler channel made for the instance, or, when its
// doppler_lifetime is persist, through the composer's persistent channel
// for its (segment, source) position: made at the first instance that draws
// a Doppler for it, with those values, and run on through every later
// instance and pass until the composer is freed.  A channel's clocks follow
// the stream through the delays and gaps of its instances, with or without
// gap noise (it rests there), and stand still through instances that do
// not use it.
#pragma once

#include <cstdint>

#include "cf32.h"
#include "scene.h"

struct source_renderer_t;
struct doppler_channel_t;

// Samples mixed at once when an instance has several sources.
constexpr uint64_t TESSEL_COMPOSE_SCRATCH = 4096;

enum : int32_t {
    TESSEL_COMPOSE_DELAY = 0,
    TESSEL_COMPOSE_ON = 1,
    TESSEL_COMPOSE_GAP = 2,
    TESSEL_COMPOSE_DONE = 3,
};

struct tessel_compose_t {
    tessel_segment_t* segments;  // the resolved segments, owned
    uint64_t n_segments;
    uint32_t repeat;        // non-zero: the scene plays again after its last segment
    uint32_t continuous;    // 0 or 1: the same wrap as repeat
    uint32_t seed_advance;  // TESSEL_SEED_ADVANCE_*
    uint32_t pass;          // how many times the scene has wrapped, modulo 2^32
    uint64_t instance;      // instance index within the current segment
    uint64_t segment;       // index of the current segment
    int32_t phase;          // TESSEL_COMPOSE_DELAY ... _DONE
    uint64_t left;          // samples left in the current phase
    uint64_t on, off, delay;  // the current instance's drawn span
    source_renderer_t** renderers;  // the current instance's, one per source
    float* gains;                   // 10^(level/20) of each source of the current instance
    uint64_t active;                // renderers made for the current instance (0: it plays as a gap)
    uint64_t max_sources;           // size of renderers and gains: the largest n_sources, at least 1
    cf32* scratch;                  // TESSEL_COMPOSE_SCRATCH samples
    doppler_channel_t** channels;   // persistent Doppler channels, one slot per resolved source, owned;
                                    // only when some source persists its Doppler
    uint64_t* first_slot;           // per segment, its first source's slot in channels (with channels only)
    uint64_t n_channels;            // slots in channels
    // Bookkeeping that ends scenes which would never write a sample.
    uint8_t* skippable;      // per segment: an instance that plays nothing means every later one of its pass does too
    uint32_t pass_wrote;     // the current pass has written a sample
    uint32_t instance_empty; // the current instance plays no sample at all
};

// A composer over deep copies of the n segments: nothing when n is 0, a
// segment has no sources, a source fails its framing checks, a copy or a
// table cannot be made, a DSSS burst's on-time does not fit 64 bits, the
// noise floors cannot be shared, or the resolved scene cannot play
// (compose_check_playable: an fs that is not above 0, a source whose synth
// cannot be built, a Doppler channel that cannot be made or whose clock
// stops or races).  The first instance is started.
tessel_compose_t* tessel_compose_create(const tessel_segment_t* segments, uint64_t n, uint32_t repeat,
                                        uint32_t continuous);
// Up to n samples into out; fewer only once the scene has ended, 0 from then
// on.  A pass of a repeating scene that writes no sample ends the scene.
uint64_t tessel_compose_execute(tessel_compose_t* c, cf32* out, uint64_t n);
// The resolved segments, their count, repeat and continuous (borrowed: valid
// while the composer lives).  Any out pointer may be nullptr.
void tessel_compose_spec(const tessel_compose_t* c, const tessel_segment_t** segments, uint64_t* n,
                         uint32_t* repeat, uint32_t* continuous);
// 0, 1 and 2 are taken, larger values ignored; -1 only without a composer.
int32_t tessel_compose_set_seed_advance(tessel_compose_t* c, uint32_t value);
uint32_t tessel_compose_seed_advance(const tessel_compose_t* c);
// Frees the current renderers, the persistent channels, the resolved
// segments and the tables; nothing for nullptr.
void tessel_compose_free(tessel_compose_t* c);

// The instance at (segment, pass, instance): its span drawn, its sources'
// values drawn and their renderers made (a persist source's slot filled at
// its first Doppler draw); an on-time of 0, or a renderer that cannot be
// made, plays as one gap of off + delay zeros.
void compose_start_instance(tessel_compose_t* c);
// Frees the instance's renderers; active becomes 0.
void compose_end_instance(tessel_compose_t* c);
