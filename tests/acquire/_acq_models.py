"""Signals and independent NumPy models for the acquisition engine: PN codes,
a code signal at a chosen code phase and Doppler, and the correlation
surfaces of the tiled and one-tile searches computed with numpy.fft."""

import pathlib
import sys

import numpy as np

from zelkor.tessel import PN

# The tests' shared helpers, for bench/stats_acquire.py too.
TESTS = str(pathlib.Path(__file__).resolve().parents[1])
if TESTS not in sys.path:
    sys.path.append(TESTS)
from _signals import crandn  # noqa: E402


def mseq(stages):
    """One period (2**stages - 1 chips, 0/1) of the maximal-length sequence
    of that register length."""
    return PN(seed=1, length=stages).generate(2**stages - 1)


def chips_to_samples(code, spc):
    return np.repeat(1.0 - 2.0 * code.astype(np.float64), spc)


def code_signal(code, spc, fs, n, tau=0, fd=0.0, sigma=0.0, seed=0):
    """n samples of the code (delayed by tau samples) at Doppler fd Hz, plus
    complex Gaussian noise of sigma per component; complex64."""
    s = chips_to_samples(code, spc)
    N = s.size
    k = np.arange(n)
    x = s[(k - tau) % N] * np.exp(2j * np.pi * fd * k / fs)
    if sigma:
        x = x + crandn(n, seed, np.complex128, sigma)
    return x.astype(np.complex64)


def noise(n, sigma=1.0, seed=0):
    return crandn(n, seed, sigma=sigma)


def fftfreq_index(k, n):
    return int(np.fft.fftfreq(n, 1.0 / n)[k])


def tiled_surface(block, ref, T, D, fs=1.0, carrier=0.0):
    """Surface of the tiled search over one block of D epochs: per tile s,
    each epoch row is N*ifft(roll(fft(w), -s) * conj(fft(ref)) * c), with
    the code-Doppler coupling c_i = exp(j theta l_i) when D >= 2 and
    carrier > 0 (theta = -2 pi s fs (e - (D-1)/2) / (carrier N), l_i the
    signed bin index, i - N from N // 2 on), else 1; with D >= 2 a
    zero-padded slow-time FFT of length 2D per column, rows placed at
    (s*2D + fftfreq(k, 2D)) mod (T*2D)."""
    N = ref.size
    w = block.astype(np.complex128).reshape(D, N)
    R = np.conj(np.fft.fft(ref.astype(np.complex128)))
    W = np.fft.fft(w, axis=1)
    if D == 1:
        rows = [N * np.fft.ifft(np.roll(W[0], -fftfreq_index(t, T)) * R) for t in range(T)]
        return np.array(rows)
    uD = 2 * D
    out = np.zeros((T * uD, N), np.complex128)
    i = np.arange(N)
    l = np.where(i < N // 2, i, i - N)
    for t in range(T):
        s = fftfreq_index(t, T)
        C = np.ones((D, N), np.complex128)
        if carrier > 0 and s != 0:
            theta = -2 * np.pi * s * fs * (np.arange(D) - (D - 1) / 2) / (carrier * N)
            C = np.exp(1j * np.outer(theta, l))
        E = N * np.fft.ifft(np.roll(W, -s, axis=1) * R * C, axis=1)
        S = np.fft.fft(E, n=uD, axis=0)
        for k in range(uD):
            out[(s * uD + fftfreq_index(k, uD)) % (T * uD)] = S[k]
    return out


def one_tile_surface(block, ref, D):
    """Surface of the one-tile search: slow-time FFT (zero-padded to 2D when
    D >= 2) per sample position, then each row correlated with the
    reference, ifft(fft(row) * conj(fft(ref)))."""
    N = ref.size
    w = block.astype(np.complex128).reshape(D, N)
    rows = w if D == 1 else np.fft.fft(w, n=2 * D, axis=0)
    R = np.conj(np.fft.fft(ref.astype(np.complex128)))
    return np.fft.ifft(np.fft.fft(rows, axis=1) * R, axis=1)


def clear_trigger(cells, pfa):
    """Column-to-mean power ratio above which a tiled dwell clears the
    emitter from its reference: b + ln(1 + b), b = ln(10 cells / pfa)."""
    b = np.log(10.0 * cells / pfa)
    return b + np.log1p(b)


def _delayed(ref, tau):
    """The reference period delayed by tau samples, band-limited (an even
    length's middle bin scaled by cos(pi tau))."""
    N = ref.size
    k = np.fft.fftfreq(N, 1.0 / N)
    ph = np.exp(-2j * np.pi * k * tau / N)
    if N % 2 == 0:
        ph[N // 2] = np.cos(np.pi * tau)
    return np.fft.ifft(np.fft.fft(ref.astype(np.complex128)) * ph)


def refit_emitter(block, ref, tau0, f0, D):
    """The emitter in a block of D epochs fitted about code phase tau0
    (samples) and Doppler f0 (bins of fs / N): the (tau, f) maximising
    |<block, t>|^2 / |t|^2, t[n] = ref_tau[n mod N] e^(j 2 pi f n / N), within
    one sample of tau0 and one surface row (1 / (u D) bins) of the best of
    f0 - 1, f0, f0 + 1 (f0 alone when D = 1) at tau0; found by scipy's
    bounded Nelder-Mead from the best point of a coarse grid of that box.
    Returns (tau, f, t, alpha)."""
    from scipy.optimize import minimize
    N = ref.size
    x = block.astype(np.complex128)
    n = np.arange(x.size)

    def template(tau, f):
        return np.tile(_delayed(ref, tau), D) * np.exp(2j * np.pi * f * n / N)

    def neg(p):
        t = template(*p)
        return -abs(np.vdot(t, x)) ** 2 / np.vdot(t, t).real

    row = 1.0 / (2 * D if D >= 2 else 1)
    fc = min([f0 + h for h in ((-1, 0, 1) if D >= 2 else (0,))], key=lambda f: neg((tau0, f)))
    box = [(tau0 - 1.0, tau0 + 1.0), (fc - row, fc + row)]
    grid = [(tau0 + dt, fc + df) for dt in np.linspace(-1.0, 1.0, 9) for df in np.linspace(-row, row, 9)]
    start = min(grid, key=neg)
    best = minimize(neg, start, method="Nelder-Mead", bounds=box,
                    options=dict(xatol=1e-8, fatol=1e-13 * abs(neg(start)), maxiter=8000)).x
    t = template(*best)
    return best[0], best[1], t, np.vdot(t, x) / np.vdot(t, t).real


def sidelobe_sq_sum(ref):
    """The sum of the squared periodic autocorrelation of ref over lags
    1 .. N - 1, relative to lag 0, values below 1e-6 left out."""
    R = np.abs(np.fft.ifft(np.abs(np.fft.fft(np.asarray(ref, np.complex128))) ** 2))
    r = R[1:] / R[0]
    return float(np.sum(r[r >= 1e-6] ** 2))


# The largest share of the mean power an emitter's bound may hold and be
# cleared without a refit.
WEAK_SHARE = 0.25


def cleared_reference(power, whole, block, ref, D, pfa, coherent, mode="mean"):
    """The reference of a tiled dwell of several epochs or looks (power: the
    surface's cell powers, rows x N, rows = T * u * D in FFT order; whole:
    the reference over the whole surface; block: the last look's D epochs).
    The pick (the first largest cell) and the stronger of the same column
    one tile (u * D rows) either side, where that tile exists, trigger the
    clearing when they hold the trigger ratio times the mean power.  An
    emitter whose bound (T u (1 + sidelobes) times the pair's excess over two
    mean cells) is at most WEAK_SHARE of the surface leaves 1 - bound of it.
    Else the emitter fitted on the block (refit_emitter) is subtracted, and the
    reference is the one a noise power of the mean power times the share of
    the block's energy left gives, each spectral bin j of each epoch weighted
    by W[j] = sum over the tile shifts s of |FFT(ref)[j - s]|^2 (what a bin
    carries into the surface): sqrt(pi / 4 pn) for a coherent mean, whole
    times the square root of the share for another coherent statistic, whole
    times the share for a power reference."""
    rows, N = power.shape
    cells = power.size
    u = 2 if D >= 2 else 1
    uD = u * D
    T = rows // uD
    pbar = power.astype(np.float64).mean()
    r0, c0 = np.unravel_index(np.argmax(power), power.shape)
    g = fftfreq_index(r0, rows)
    nb = 0.0
    for h in (g - uD, g + uD):
        if -(rows // 2) <= h <= (rows - 1) // 2:
            nb = max(nb, power[h % rows, c0])
    pair = power[r0, c0] + nb
    if pair < clear_trigger(cells, pfa) * pbar:
        return whole
    P = np.abs(np.fft.fft(ref.astype(np.complex128))) ** 2
    # A weak emitter: the energy it would spread over the surface if every
    # tile's rows held the pair's excess (with the code's sidelobes) is
    # taken out as it is, without a refit, while it is at most WEAK_SHARE.
    bound = T * u * (1 + sidelobe_sq_sum(ref)) * max(pair - 2 * pbar, 0.0) / (cells * pbar)
    if bound <= WEAK_SHARE:
        share = 1.0 - bound
    else:
        _, _, t, alpha = refit_emitter(block, ref, c0, g / uD, D)
        W = sum(np.roll(P, s) for s in range(-(T // 2), (T - 1) // 2 + 1))

        def weighted(y):
            return (np.abs(np.fft.fft(y.reshape(D, N), axis=1)) ** 2 * W).sum()

        x = block.astype(np.complex128)
        share = min(1.0, weighted(x - alpha * t) / weighted(x))
    if not coherent:
        return whole * share
    return np.sqrt(np.pi / 4 * share * pbar) if mode == "mean" else whole * np.sqrt(share)


def _response_table(v, N, signed_bins, steps=64):
    d = np.arange(steps + 1) / steps
    k = np.arange(N).astype(float)
    if signed_bins:
        k = np.where(2 * np.arange(N) > N, k - N, k)
    ph = np.exp(2j * np.pi * np.outer(d, k) / N)
    if signed_bins and N % 2 == 0:
        ph[:, N // 2] = np.cos(np.pi * d)
    return np.abs(ph @ v) / v.sum()


def _tone(d, N):
    """(1/N) sum_m exp(j 2 pi d m / N)."""
    m = np.arange(N)
    return np.exp(2j * np.pi * d * m / N).mean()


def fitted_cleared_reference(surface, epoch, ref, pfa, mode="mean"):
    """The reference of a tiled dwell of one epoch and one look (surface:
    the complex surface, T rows x N in FFT order; epoch: its N samples;
    ref: the reference period), or None when nothing is cleared.

    The straddle block (the strongest cell, its stronger code-phase
    neighbour and the same two cells in the stronger neighbouring tile)
    triggers when it holds a share of the surface's N_eff degrees of freedom
    that noise alone reaches with pfa / 80 per cell (a Beta(4, N_eff - 4)
    law scaled by the block's largest eigenvalue); otherwise, when its
    power less four mean cells, over the pair captures the reference's
    delay and Doppler responses give, reaches 0.8 of the fitted trigger,
    the fitted emitter (the correlation at the fractional code phase in the
    two tiles, combined with the tone's DFT coefficients) triggers at a
    Beta(1, N_eff - 1) share of pfa / 320 per cell (fitted on the other
    side of the pick's code phase too when the first fit falls short of the
    block, the stronger kept).  A triggered dwell takes
    N A C_W(f) / (sum P)^2 out of the surface's total (A the fitted aligned
    power, or the block's over its capture when that spread stays under half
    the noise; C_W the tile-summed spectral autocorrelation of
    P = |FFT(ref)|^2 at the Doppler, through the tone's leakage over the
    bins), the three tiles about the pick taking their measured powers, and
    reports the mean (or median) Rayleigh magnitude of the noise left, its
    share of the mean power floored where an uneven W's noise-emitter cross
    terms, or those of the modelled bins, would pass for noise."""
    from scipy import special
    surface = np.asarray(surface, np.complex128)
    T, N = surface.shape
    r = np.asarray(ref, np.complex128)
    F = np.fft.fft(r)
    P = np.abs(F) ** 2
    sp = P.sum()
    svals = [fftfreq_index(t, T) for t in range(T)]
    W = sum(np.roll(P, s) for s in svals)
    n_eff = W.sum() ** 2 / (W ** 2).sum()
    cells = T * N
    rho_t = _response_table(P, N, True)
    rho_f = _response_table(np.abs(r) ** 2, N, False)
    lam = (1 + rho_t[-1]) * (1 + rho_f[-1])
    lp = np.log(pfa) - np.log(20.0 * cells)

    def share(a, lq):
        lo, hi = 0.0, 1.0
        for _ in range(200):
            mid = (lo + hi) / 2
            if np.log(special.betaincc(a, n_eff - a, mid)) > lq:
                lo = mid
            else:
                hi = mid
        return hi

    block_thr = share(4, lp - np.log(4.0)) * lam * n_eff
    fit_thr = -np.expm1((lp - np.log(16.0)) / (n_eff - 1)) * n_eff
    pw = np.abs(surface.astype(np.complex64)).astype(np.float64) ** 2
    pbar = pw.mean()
    r0, c0 = np.unravel_index(np.argmax(pw), pw.shape)
    s0 = svals[r0]
    rf, sf = None, 0
    for side in (-1, 1):
        if s0 + side in svals:
            rr = svals.index(s0 + side)
            if rf is None or pw[rr, c0] > pw[rf, c0]:
                rf, sf = rr, side
    cp, cm = (c0 + 1) % N, (c0 - 1) % N
    sc = 1 if pw[r0, cp] > pw[r0, cm] else -1
    cn = cp if sc > 0 else cm
    p0 = pw[r0, c0]
    B = p0 + pw[r0, cn] + pw[rf, c0] + pw[rf, cn]

    def offset(tab, ratio):
        best = 0
        for j in range(33):
            if tab[64 - j] <= ratio * tab[j]:
                best = j
        return best

    jt = offset(rho_t, np.sqrt(pw[r0, cn] / p0))
    jf = offset(rho_f, np.sqrt(pw[rf, c0] / p0))
    cap = (rho_t[jt] ** 2 + rho_t[64 - jt] ** 2) * (rho_f[jf] ** 2 + rho_f[64 - jf] ** 2)
    block = B >= block_thr * pbar
    if not block and not (B - 4 * pbar >= 0.8 * fit_thr * pbar * cap):
        return None

    def surface_energy(A, f, meas=None):
        """(N C_W(f) / (sum P)^2 times A, C_W(l) = sum_j P[j - l] W[j] through
        the tone's leakage |D_N|^2 over the bins, its far tail at the mean
        level; the bins s0 - 1 ... s0 + 1 take the measured powers in meas
        where given) and the part the model gave, both over the surface."""
        acc = model = wsum = 0.0
        for kk in range(int(np.floor(f)) - 10, int(np.floor(f)) + 12):
            wk = abs(_tone(f - kk, N)) ** 2
            wsum += wk
            cw = np.dot(np.roll(P, kk), W)
            j = kk - s0 + 1
            if meas is not None and 0 <= j < 3 and meas[j] > 0:
                acc += meas[j] * cw
            else:
                model += A * wk * cw
        model += A * max(0.0, 1 - wsum) * sp * W.sum() / N
        return N * (acc + model) / sp ** 2, N * model / sp ** 2

    wbar = (P * W).sum() / sp
    floor = max(1e-6, 18 * (P * (W - wbar) ** 2).sum() / (W.sum() * (P * W).sum()))
    if block:
        # A weak emitter (its spread under half the noise) as the block shows it.
        spread = surface_energy(max(0.0, B - 4 * pbar) / cap, s0 + sf * jf / 64)[0] / cells
        if spread < 0.5 * (pbar - spread):
            pn = max(pbar - spread, pbar * floor)
            return np.sqrt(np.pi / 4 * pn) if mode == "mean" else np.sqrt(np.log(2) * pn)
    X = np.fft.fft(np.asarray(epoch, np.complex128))
    k = np.arange(N).astype(float)
    k = np.where(2 * np.arange(N) > N, k - N, k)
    edge = (s0 - sf) not in svals

    def fit(tau):
        ph = np.exp(2j * np.pi * k * tau / N)
        if N % 2 == 0:
            ph[N // 2] = np.cos(np.pi * tau)
        v = [np.sum(np.roll(X, -(s0 + j)) * np.conj(F) * ph) for j in (-1, 0, 1)]
        v0, v1 = v[1], v[1 + sf]
        a = np.pi / N
        z = v1 / v0 * np.exp(1j * sf * np.pi * (N - 1) / N)
        g = -z.real
        d = float(np.arctan2(-g * np.sin(a), 1 - g * np.cos(a)) / a)
        if not abs(z.imag) <= 0.25 * abs(z) + 0.05:
            d = 0.0  # no tone over the whole epoch
        d = float(np.clip(d, -0.5 if edge and abs(z) <= 0.4 else 0.0, 0.5))
        k0, k1 = _tone(sf * d, N), _tone(sf * d - sf, N)
        den = abs(k0) ** 2 + abs(k1) ** 2
        power = abs(np.conj(k0) * v0 + np.conj(k1) * v1) ** 2 / den
        tiles = [abs(v[j]) ** 2 if s0 - 1 + j in svals else 0.0 for j in range(3)]
        return power, den, d, tiles

    # The code phase on the stronger neighbour's side; when that fit falls
    # short of the block's aligned power, the other side at its own ratio;
    # when the ratio put it less than a quarter sample off, the pick's own:
    # the strongest fit is kept.
    best = fit(c0 + sc * jt / 64)
    jo = offset(rho_t, np.sqrt(pw[r0, cm if sc > 0 else cp] / p0))
    if jo > 0 and best[0] / best[1] < 0.9 * max(0.0, B - 4 * pbar) / cap:
        other = fit(c0 - sc * jo / 64)
        if other[0] > best[0]:
            best = other
    if 0 < jt < 16:
        on = fit(float(c0))
        if on[0] > best[0]:
            best = on
    power, den, d, tiles = best
    if not block and not power >= fit_thr * pbar:
        return None
    aligned = power if d < 0 else power / den  # beyond the last tile: what the two tiles hold
    # The three tiles about the pick measured, the far bins from the fitted
    # tone (at the last tile its template's power, none beyond it).
    far = aligned if not edge else (0.0 if d < 0 else power)
    spread, model = surface_energy(far, s0 + sf * d, tiles)
    q = sp * W.sum() / N * N / (sp ** 2 * cells)
    loose = 18 * (model / cells + 0.01 * spread / cells) * q
    pn = max(pbar - spread / cells, pbar * max(floor, loose / pbar))
    return np.sqrt(np.pi / 4 * pn) if mode == "mean" else np.sqrt(np.log(2) * pn)
