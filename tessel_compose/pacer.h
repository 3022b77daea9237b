// pacer_t: releases a stream no faster than a sample rate.  Sample k of the
// stream (counting from 1) is due k/rate seconds after the pacer was made;
// pacer_pace accounts a block and waits on the calling thread until its
// last sample is due.  A block that is already late is not waited for and
// the schedule is never moved, so after a stall the overdue blocks go out at
// once until the stream is back on its first schedule.
//
// A wait sleeps in slices of at most the interrupt guard's slice_ms and
// reads the guard's interrupt flag before and after every slice: a set flag
// ends the wait (the samples still count).  Waits never spin: a slice_ms of
// 0 sleeps 1 ms at a time.
#pragma once

#include <cstdint>

struct pacer_t {
    double rate;     // samples per second; not above 0 (or NaN): never waits
    uint64_t start;  // monotonic clock (ns) when the pacer was made
    uint64_t paced;  // samples accounted so far (saturating)
};

// A pacer starting now; nullptr when it cannot be allocated.
pacer_t* pacer_create(double rate);
// Frees it; nullptr is ignored.
void pacer_destroy(pacer_t* p);

// When the samples accounted so far are due, on the monotonic clock:
// start + floor(paced * 1e9 / rate + 0.5) ns, the offset computed in double
// and both the offset and the sum saturating at 2^64 - 1 (a tiny rate asks
// for a wait longer than the clock can tell: it lasts until interrupted).
// start when rate is not above 0.
uint64_t pacer_due(const pacer_t* p);

// Accounts n more samples and waits until they are due (see above).
void pacer_pace(pacer_t* p, uint64_t n);

// pacer_pace in two parts, for a caller that does something between the
// slices of a wait (the binding checks for signals there): pacer_account
// accounts n more samples; pacer_wait_slice returns true at once when the
// samples accounted are due or the guard's interrupt flag is set, and
// otherwise sleeps one slice and returns whether the wait is over.
// pacer_account followed by pacer_wait_slice until it returns true is
// pacer_pace.
void pacer_account(pacer_t* p, uint64_t n);
bool pacer_wait_slice(const pacer_t* p);
