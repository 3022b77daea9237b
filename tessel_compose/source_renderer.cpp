#include "source_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clib_common.h"
#include "doppler_channel.h"
#include "platform.h"
#include "tessel_synth.h"

// A block of the block rule fits the staging buffer.
static_assert(DOPPLER_CHANNEL_MAX_BLOCK_INPUTS <= SOURCE_RENDERER_BLOCK);

namespace {

// The renderer's own record and buffers are a few fixed-size blocks: a
// machine that cannot give them cannot render at all.
void* must_alloc(size_t bytes)
{
    void* p = std::calloc(1, bytes);
    if (!p) std::abort();
    return p;
}

// The per-instance Doppler channel of a source: its carrier and the drawn
// doppler and doppler_rate; nothing when the channel refuses them.
doppler_channel_t* make_channel(const tessel_source_t* source, double fs, double doppler, double rate)
{
    return doppler_channel_create(fs, source->carrier_hz, doppler, rate);
}

// The channel's staging buffers: SOURCE_RENDERER_BLOCK inputs and the
// capacity-sample output.  The capacity follows from the source's Doppler
// settings (up to DOPPLER_CHANNEL_MAX_CAPACITY samples), so a machine that
// cannot hold it refuses the renderer instead of ending the process.
bool alloc_buffers(source_renderer_t* r)
{
    zk::mem_budget b;
    b.add(r->capacity, sizeof(cf32));
    b.add(SOURCE_RENDERER_BLOCK, sizeof(cf32));
    if (!b.fits() || r->capacity > SIZE_MAX / sizeof(cf32)) return false;
    r->input = static_cast<cf32*>(std::malloc(SOURCE_RENDERER_BLOCK * sizeof(cf32)));
    r->output = static_cast<cf32*>(std::malloc(static_cast<size_t>(r->capacity) * sizeof(cf32)));
    return r->input && r->output;
}

}  // namespace

source_renderer_t* source_renderer_create(const tessel_source_t* source, double fs, uint64_t on, double freq,
                                          double snr, double f_end, double doppler, double doppler_rate,
                                          uint32_t pass, uint32_t seed_advance, uint64_t instance,
                                          doppler_channel_t* persistent)
{
    if (!source) return nullptr;
    tessel_synth_t* synth =
        source_build_synth(source, fs, on, freq, snr, f_end, static_cast<int32_t>(pass), seed_advance, instance);
    if (!synth) return nullptr;

    doppler_channel_t* channel = nullptr;
    if (persistent || doppler != 0.0 || doppler_rate != 0.0) {  // NaN asks for a channel too
        channel = persistent ? persistent : make_channel(source, fs, doppler, doppler_rate);
        if (!channel) {
            tessel_synth_destroy(synth);
            return nullptr;
        }
    }

    auto* r = static_cast<source_renderer_t*>(must_alloc(sizeof(source_renderer_t)));
    r->synth = synth;
    r->channel = channel;
    r->borrowed = persistent != nullptr;
    r->silent = source->type == TESSEL_SYNTH_NOISE;
    if (channel) {
        // Fixed for the renderer's life; the block rule keeps every later
        // block's outputs within it.
        r->capacity = doppler_channel_capacity(channel);
        if (!alloc_buffers(r)) {
            source_renderer_free(r);
            return nullptr;
        }
    }
    return r;
}

namespace {

// The next outputs through the channel into r->output, `wanted` of them
// still asked for.  Each block is as long as the block rule allows (its
// outputs fit the buffer) and no longer than the inputs those outputs need,
// so the on-time's outputs come from the fewest inputs that reach them and
// the stream is the same however the calls cut it: only the last input's
// outputs may run on past the call (and past the on-time, where they are
// dropped).  Blocks follow while the channel writes nothing (a clock slower
// than one output per block, or the inputs a resume takes in first).
void refill(source_renderer_t* r, uint64_t wanted)
{
    r->fill = 0;
    r->read = 0;
    do {
        const uint64_t m = std::min(doppler_channel_block_inputs(r->channel, r->capacity),
                                    doppler_channel_inputs_for(r->channel, wanted));
        tessel_synth_clean_steps(r->synth, r->input, m);
        r->fill = doppler_channel_process(r->channel, r->input, m, r->output, r->capacity);
    } while (r->fill == 0);
}

// The channel stops for a silent stretch: the outputs it made ahead are
// dropped.
void rest(source_renderer_t* r)
{
    if (!r->channel->running) return;
    doppler_channel_pause(r->channel, r->fill - r->read);
    r->fill = 0;
    r->read = 0;
}

}  // namespace

void source_renderer_render(source_renderer_t* r, cf32* out, uint64_t n, bool noise_only)
{
    if (!r || !out || n == 0) return;
    if (!r->channel) {
        if (noise_only) tessel_synth_noise_steps(r->synth, out, n);
        else tessel_synth_steps(r->synth, out, n);
        return;
    }
    if (noise_only || r->silent) {
        source_renderer_skip(r, n);
        tessel_synth_noise_steps(r->synth, out, n);
        return;
    }
    // The first output after a rest is the first input of the on-time.
    doppler_channel_resume(r->channel);
    while (n > 0) {
        if (r->read == r->fill) refill(r, n);
        const uint64_t k = std::min(r->fill - r->read, n);
        std::memcpy(static_cast<void*>(out), r->output + r->read, static_cast<size_t>(k) * sizeof(cf32));
        // The source's own noise after its channel, at the output rate,
        // while the outputs are still in cache.
        tessel_synth_add_noise(r->synth, out, k);
        r->read += k;
        out += k;
        n -= k;
    }
}

void source_renderer_skip(source_renderer_t* r, uint64_t n)
{
    if (!r || !r->channel || n == 0) return;
    rest(r);
    doppler_channel_skip(r->channel, n);
}

void source_renderer_free(source_renderer_t* r)
{
    if (!r) return;
    if (r->synth) tessel_synth_destroy(r->synth);
    if (r->borrowed) rest(r);  // the persistent channel goes on from where this instance left it
    else doppler_channel_destroy(r->channel);
    std::free(r->input);
    std::free(r->output);
    std::free(r);
}

// ---------------------------------------------------------------------------
// Noise-floor sharing
// ---------------------------------------------------------------------------

namespace {

bool is_noise(const tessel_source_t& s) { return s.type == TESSEL_SYNTH_NOISE; }
bool noisy(const tessel_source_t& s) { return s.snr < TESSEL_SYNTH_SNR_CLEAN; }

// A level of 0 that no draw moves.
bool level_zero(const tessel_source_t& s)
{
    return s.level == 0.0 && (!(s.ranged & TESSEL_RANGED_LEVEL) || s.level_hi == 0.0);
}

// The reference's SNR per sample: its snr read per its mode (auto: Es/N0
// for dsss, bpsk and qpsk, over the sample band otherwise).
double per_sample_snr(const tessel_source_t& s, double fs)
{
    double e;
    if (s.type == TESSEL_SYNTH_DSSS) {
        if (s.symbol_rate > 0 && fs > 0) e = fs / s.symbol_rate;
        else
            e = static_cast<double>(s.data_code.len ? s.data_code.len : 1) * static_cast<double>(s.sps > 1 ? s.sps : 1);
    } else {
        e = s.sps > 1 ? s.sps : 1;
    }
    if (!(e > 0)) e = 1;
    const double b = s.type == TESSEL_SYNTH_QPSK ? 2.0 : 1.0;
    uint32_t mode = s.snr_mode;
    if (mode == TESSEL_SNR_AUTO)
        mode = (s.type == TESSEL_SYNTH_DSSS || s.type == TESSEL_SYNTH_BPSK || s.type == TESSEL_SYNTH_QPSK)
                   ? TESSEL_SNR_ESNO
                   : TESSEL_SNR_FS;
    if (mode == TESSEL_SNR_ESNO) return s.snr - 10.0 * std::log10(e);
    if (mode == TESSEL_SNR_EBNO) return s.snr + 10.0 * (std::log10(b) - std::log10(e));
    return s.snr;
}

// A noisy source made clean over the floor g at level snr + g.  Its snr is
// read per sample; a ranged snr becomes the same range of levels.
void make_clean(tessel_source_t& s, double g, bool keep_level)
{
    const bool snr_ranged = (s.ranged & TESSEL_RANGED_SNR) != 0;
    if (!keep_level) {
        s.level = s.snr + g;
        s.level_hi = snr_ranged ? s.snr_hi + g : 0.0;
        if (snr_ranged) s.ranged |= TESSEL_RANGED_LEVEL;
        else s.ranged &= ~TESSEL_RANGED_LEVEL;
    }
    s.snr = TESSEL_SYNTH_SNR_CLEAN;
    s.snr_hi = 0.0;
    s.ranged &= ~TESSEL_RANGED_SNR;
}

int32_t share_one(tessel_segment_t& g)
{
    tessel_source_t* src = g.sources;
    const uint64_t n = g.n_sources;

    uint64_t noise = n, ref = n;
    for (uint64_t i = 0; i < n && noise == n; ++i)
        if (is_noise(src[i])) noise = i;
    double floor;
    if (noise < n) {
        floor = src[noise].level;
    } else {
        for (uint64_t i = 0; i < n && ref == n; ++i)
            if (noisy(src[i])) ref = i;
        if (ref == n) return ZK_OK;  // every source clean: nothing shares
        floor = src[ref].level - per_sample_snr(src[ref], g.fs);
    }

    // Every check before the first rewrite: a refusal leaves the segment as
    // it was.
    for (uint64_t i = 0; i < n; ++i)
        if (!is_noise(src[i]) && noisy(src[i]) && i != ref && !level_zero(src[i])) return ZK_EINVAL;
    tessel_source_t* grown = nullptr;
    if (noise == n) {
        zk::mem_budget b;
        b.add(n, sizeof(tessel_source_t));
        b.add(1, sizeof(tessel_source_t));
        if (!b.fits() || n >= SIZE_MAX / sizeof(tessel_source_t)) return ZK_EINVAL;
        grown = static_cast<tessel_source_t*>(std::malloc(static_cast<size_t>(n + 1) * sizeof(tessel_source_t)));
        if (!grown) return ZK_EINVAL;
    }

    for (uint64_t i = 0; i < n; ++i)
        if (!is_noise(src[i]) && noisy(src[i])) make_clean(src[i], floor, i == ref);

    if (grown) {
        // The records move whole: the buffers they own move with them.
        std::memcpy(static_cast<void*>(grown), src, static_cast<size_t>(n) * sizeof(tessel_source_t));
        tessel_source_t& z = grown[n];
        std::memset(static_cast<void*>(&z), 0, sizeof z);
        z.type = TESSEL_SYNTH_NOISE;
        z.seed = src[ref].seed;
        z.level = floor;
        z.noise_ref = ref + 1;
        std::free(src);
        g.sources = grown;
        g.n_sources = n + 1;
    }
    return ZK_OK;
}

}  // namespace

int32_t segment_share_noise_floor(tessel_segment_t* segments, uint64_t n)
{
    if (!segments && n) return ZK_EINVAL;
    for (uint64_t i = 0; i < n; ++i)
        if (segments[i].sources && segments[i].n_sources >= 2 && share_one(segments[i]) != 0) return ZK_EINVAL;
    return ZK_OK;
}
