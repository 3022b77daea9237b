// The synth builds: effective SNR, the synth of one composer instance and
// the standalone build of a Synth.
#include <cmath>
#include <memory>
#include <new>

#include "platform.h"
#include "shaping.h"
#include "source_framing.h"
#include "source_renderer.h"
#include "tessel_synth.h"

namespace {

struct synth_deleter {
    void operator()(tessel_synth_t* e) const { tessel_synth_destroy(e); }
};
using synth_ptr = std::unique_ptr<tessel_synth_t, synth_deleter>;

// The noise seed of instance i: the multiplier spreads neighbouring
// instances over the whole 32-bit seed space.
constexpr uint32_t kInstanceSeedStep = 0x9E3779B9u;

bool is_burst(const tessel_source_t* s) { return s->type == TESSEL_SYNTH_DSSS && !(s->symbol_rate > 0.0); }
bool is_continuous(const tessel_source_t* s) { return s->type == TESSEL_SYNTH_DSSS && s->symbol_rate > 0.0; }

// The types the engine shapes; it ignores taps for tone, noise and chirp, so
// their taps are never designed (a tap count the machine cannot hold must
// not fail a source that would not use it).
bool takes_shaping(uint32_t type)
{
    return type == TESSEL_SYNTH_PN || type == TESSEL_SYNTH_BPSK || type == TESSEL_SYNTH_QPSK ||
           type == TESSEL_SYNTH_BITS || type == TESSEL_SYNTH_SYMBOLS || type == TESSEL_SYNTH_DSSS;
}

bool wants_rrc(const tessel_source_t* s)
{
    return s->pulse == TESSEL_PULSE_RRC && s->sps > 0 && s->rrc_span > 0 && takes_shaping(s->type);
}

// 2 sps rrc_span + 1 unit-energy RRC taps attached to the engine.  The count
// is formed in 64 bits; the designed taps and the filter the engine builds
// from them are sized against the memory this machine can hold before any
// tap is designed (a design of 2^30 taps takes a minute).  False when they
// do not fit or the engine refuses the taps.
bool attach_rrc(tessel_synth_t* e, const tessel_source_t* s)
{
    const int64_t count = tessel_rrc_count(s->sps, s->rrc_span);
    if (count <= 0) return false;
    const auto n = static_cast<uint64_t>(count);
    zk::mem_budget b;
    b.add(n, sizeof(float));
    if (!tessel_synth_rrc_budget(e, n, &b) || !b.fits() || n > SIZE_MAX / sizeof(float)) return false;
    std::unique_ptr<float[]> taps(new (std::nothrow) float[static_cast<size_t>(n)]);
    if (!taps || rrc_design_taps(s->rrc_beta, s->sps, s->rrc_span, taps.get()) != n) return false;
    return tessel_synth_set_rrc(e, taps.get(), n) == 0;
}

// Steps shared by both builds: frame or pattern bits, a symbols source's
// points, DSSS.
bool attach_data(tessel_synth_t* e, const tessel_source_t* s, double fs)
{
    if (synth_attach_frame_bits(e, s) != 0) return false;
    if (s->type == TESSEL_SYNTH_SYMBOLS && s->symbols && s->n_symbols != 0 &&
        tessel_synth_set_symbols(e, s->symbols, s->n_symbols) != 0)
        return false;
    return synth_attach_dsss(e, s, fs) == 0;
}

synth_ptr create(const tessel_source_t* s, double fs, double freq, double snr, uint32_t seed, double f_end)
{
    const source_snr_t eff = source_effective_snr(s, fs, snr);
    return synth_ptr(tessel_synth_create(s->type, fs, freq, eff.snr, eff.snr_mode, seed, s->sps,
                                         static_cast<uint32_t>(s->pn_length), s->pn_poly,
                                         static_cast<int32_t>(s->lfsr), f_end));
}

}  // namespace

source_snr_t source_effective_snr(const tessel_source_t* s, double fs, double snr)
{
    if (!s) return {snr, TESSEL_SNR_AUTO};
    source_snr_t r{snr, static_cast<int32_t>(s->snr_mode)};
    if (s->type != TESSEL_SYNTH_DSSS || snr >= TESSEL_SYNTH_SNR_CLEAN) return r;
    double gain;
    if (s->symbol_rate > 0.0 && fs > 0.0) {
        gain = fs / s->symbol_rate;
    } else {
        const uint64_t chips = s->data_code.len > 0 ? s->data_code.len : 1;
        const int32_t sps = s->sps > 0 ? s->sps : 1;
        gain = static_cast<double>(chips) * static_cast<double>(sps);
    }
    if (r.snr_mode == TESSEL_SNR_AUTO || r.snr_mode == TESSEL_SNR_EBNO || r.snr_mode == TESSEL_SNR_ESNO)
        r.snr = snr - 10.0 * std::log10(gain > 0.0 ? gain : 1.0);
    r.snr_mode = TESSEL_SNR_FS;
    return r;
}

tessel_synth_t* source_build_synth(const tessel_source_t* s, double fs, uint64_t on, double freq, double snr,
                                   double f_end, int32_t pass, uint32_t seed_advance, uint64_t instance)
{
    if (!s) return nullptr;
    const auto p = static_cast<uint32_t>(pass);
    const uint32_t seed = seed_advance == TESSEL_SEED_ADVANCE_ALL ? s->seed + p : s->seed;
    synth_ptr e = create(s, fs, freq, snr, seed, f_end);
    if (!e) return nullptr;
    tessel_synth_set_chirp_span(e.get(), s->span != 0 ? s->span : on);
    if (!attach_data(e.get(), s, fs)) return nullptr;
    if (wants_rrc(s) && !attach_rrc(e.get(), s)) return nullptr;
    if (instance != 0 || (seed_advance == TESSEL_SEED_ADVANCE_NOISE && pass != 0)) {
        const bool advances = seed_advance == TESSEL_SEED_ADVANCE_NOISE || seed_advance == TESSEL_SEED_ADVANCE_ALL;
        const uint32_t base = s->seed + (advances ? p : 0u);
        tessel_synth_reseed_noise(e.get(), base ^ (static_cast<uint32_t>(instance) * kInstanceSeedStep));
    }
    return e.release();
}

tessel_synth_t* tessel_source_to_synth(const tessel_source_t* s, double fs)
{
    if (!s) return nullptr;
    if (is_burst(s) && dsss_burst_len(s->acq_code.len, s->acq_reps, s->data_code.len, s->sync.len, s->payload.len,
                                      s->crc != 0 ? 1 : 0) == 0)
        return nullptr;
    if (is_continuous(s) && s->data_code.len == 0) return nullptr;
    if (s->type == TESSEL_SYNTH_SYMBOLS && (!s->symbols || s->n_symbols == 0)) return nullptr;
    if (s->type == TESSEL_SYNTH_BITS &&
        !(s->payload.kind == TESSEL_SEQ_LITERAL && s->payload.literal && s->payload.len != 0))
        return nullptr;
    if (source_validate_frame(s) != 0) return nullptr;
    if (s->type == TESSEL_SYNTH_CHIRP && s->span == 0 && s->f_end != s->freq) return nullptr;

    synth_ptr e = create(s, fs, s->freq, s->snr, s->seed, s->f_end);
    if (!e) return nullptr;
    tessel_synth_set_chirp_span(e.get(), s->span);
    if (!attach_data(e.get(), s, fs)) return nullptr;
    if (wants_rrc(s) && !attach_rrc(e.get(), s)) return nullptr;
    return e.release();
}
