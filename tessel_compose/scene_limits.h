// What the composer checks of a scene before it plays it, and the bound it
// gives a caller that renders the rest of a scene at once.  A scene the
// composer takes can play: every source's generator can be built, and every
// Doppler channel it will need can be made and keeps a clock that runs
// forward at a bounded rate.  Without these checks such a source played each
// of its instances as a gap, and a scene of them played nothing, reported
// as success.
#pragma once

#include <cstdint>

#include "scene.h"

struct tessel_compose_t;

// The fastest clock a Doppler channel is given, as a factor 1 + ppm * 1e-6:
// every output sample of a channel costs that many samples of its source
// (10^12 ppm cost 6.5 ms a sample).
constexpr double TESSEL_DOPPLER_MAX_CLOCK = 1000.0;

// 0 when the resolved segments can play, -1 when one cannot:
//   - a segment's fs is not a finite number above 0;
//   - in a segment whose on-time can be non-zero, a source whose synth
//     cannot be built (source_build_synth of its first draw: the low ends of
//     its ranges; a generated payload, a frame or shaping taps the machine
//     cannot hold, settings the engine refuses);
//   - a source with Doppler (doppler or doppler_rate non-zero or ranged)
//     whose doppler, doppler_rate (each end of a range) or carrier_hz is not
//     finite, or whose clock 1 + (doppler + doppler_rate t) 1e-6 is not
//     above 0, or above TESSEL_DOPPLER_MAX_CLOCK, for some draw of its ranges
//     and some t from 0 to the end of the channel's life: an instance (its
//     delay, on-time and trailing gap at their longest), or for a persistent
//     channel every instance of the segment's first pass.  The channel's
//     clock grows as exp(doppler_rate 1e-6 t) along the output when the rate
//     is positive (the rate acts on the input's time base, which runs ahead
//     of the output's), so the upper bound is tested on that growth.
int32_t compose_check_playable(const tessel_segment_t* segments, uint64_t n);

// The samples the composer will still write at the least, from where it
// stands (saturating at UINT64_MAX; UINT64_MAX for a scene that repeats):
// the rest of the current instance and every later instance at its
// shortest draws, each played whole (an instance plays as a shorter gap
// only when a renderer cannot be made, which the creation checks leave to
// a machine out of memory).
uint64_t tessel_compose_min_remaining(const tessel_compose_t* c);
