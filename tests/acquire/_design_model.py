"""A second implementation, in NumPy/SciPy, of the burst engine's detection
prediction from the preamble's own delay-Doppler response: the response
grid (sub-sample delays x intra-epoch Doppler offsets, every tile offset
weighted by how often it exists), the binned cell amplitudes, the distinct
strong cells with their 1 - rho^2 weights, the clearing's fit, the
Rician mean reference with the emitter-along noise folded into one variance
per cell and its own fluctuation (copies of a cell over the tiles, the noise
shared by noise-like cells), the fitted clearing of tiled dwells, the burst
alignment; and the burst sizer's depth search around it.  It follows the written design, not the
engine's code, and uses scipy's Bessel functions and non-central chi-square
where the engine has its own; the tests compare the two to tight tolerance.
The closed forms of a PN code's correlation (continuous engines, the other
reference statistics) and the minimum reference's model are here too."""

import math

import numpy as np
from scipy import integrate, special, stats

SQ = math.sqrt(math.pi / 2)          # Rayleigh mean, unit variance per component
KAPPA = SQ / 4                       # the Rician mean excess is KAPPA z^2 for small z
VAR = 2 - math.pi / 2                # a noise cell's magnitude variance
MAGCORR = (math.pi / 8) / VAR        # magnitude covariance / variance of noise cells, per rho^2
WORK = 2 ** 18                       # transform samples a response build may spend
LEVELS = [(16, 4, 2, 8, 2, 2), (8, 2, 2, 8, 1, 1), (4, 1, 1, 4, 1, 1), (2, 1, 1, 2, 1, 1)]
EDGES = 10.0 ** (np.arange(49) / 8 - 6)   # bins of the cell energies
TABLE = 96
_GHX, _GHW = np.polynomial.hermite_e.hermegauss(16)
_GHW = _GHW / _GHW.sum()


def rice_excess(z):
    """E|z + n| - sqrt(pi/2), n complex with unit variance per component."""
    y = np.asarray(z, float) ** 2 / 4
    return SQ * ((1 + 2 * y) * special.i0e(y) + 2 * y * special.i1e(y)) - SQ


def rice_slope(z):
    z = np.asarray(z, float)
    y = z * z / 4
    return SQ * z / 2 * (special.i0e(y) + special.i1e(y))


def q1(a, b):
    """Marcum Q_1 as the model evaluates it: 0 beyond the Rayleigh bound,
    the 16-node Gauss-Hermite form of the envelope for a >= 8."""
    if math.isnan(a) or math.isnan(b):
        return math.nan
    if b <= 0:
        return 1.0
    if b - a > 7.5:
        return 0.0
    if a < 8:
        return float(stats.ncx2.sf(b * b, 2, a * a))
    y2 = _GHX ** 2
    v = np.where(y2 >= b * b, 1.0, 0.5 * special.erfc((np.sqrt(np.maximum(b * b - y2, 0)) - a) / math.sqrt(2)))
    return min(1.0, float(np.sum(_GHW * v)))


def engine_reference(preamble):
    """The preamble as the engine holds it: complex64, scaled in float32 to
    unit mean power."""
    p = np.asarray(preamble).astype(np.complex64).ravel()
    e = np.sum(np.abs(p.astype(np.complex128)) ** 2)
    return p * np.float32(math.sqrt(p.size / e))


def offsets_of(T, strata):
    if T == 1:
        return [(0, 1.0)]
    t = T - 1
    if t <= 4:
        return [(m, (T - abs(m)) / T) for m in range(-t, t + 1)]
    o = [(m, (T - abs(m)) / T) for m in range(-2, 3)]
    nF = t - 2
    for side in (1, -1):
        for s in range(strata):
            lo, hi = 3 + s * nF // strata, 3 + (s + 1) * nF // strata
            o.append((side * (lo + (hi - lo - 1) // 2), sum((T - m) / T for m in range(lo, hi))))
    return o


def rows_of(T, strata):
    if T == 1:
        return 1
    return 2 * (T - 1) + 1 if T - 1 <= 4 else 5 + 2 * strata


class Response:
    """The reference's response on T tiles, intra-epoch offsets in [-c, c]."""

    def __init__(self, ref, T, c, deep):
        N = ref.size
        self.N, self.T = N, T
        for L, lev in enumerate(LEVELS):
            pts = lev[0] * lev[1] + (lev[3] * lev[4] if deep else 0)
            if L == len(LEVELS) - 1 or (rows_of(T, lev[5]) + 1) * pts * N <= WORK:
                break
        self.level = L
        J1, K1, self.I2, J2, K2, strata = LEVELS[L]
        self.x = ref.astype(np.complex128)
        self.X = np.fft.fft(self.x)
        self.offs = offsets_of(T, strata)
        self._amb, self._peak = {}, {}
        self.p1 = self._grid(c, J1, K1, True)
        self.p2 = self._grid(c, J2, K2, False) if deep else []
        self.z_lo = self.z_hi = 0.0

    def correlate(self, S, m):
        N = self.N
        tmp = S[(np.arange(N) + m) % N] * np.conj(self.X)
        return np.abs(np.fft.ifft(tmp)) / N

    def ambiguity(self, dm):
        if dm not in self._amb:
            self._amb[dm] = self.correlate(self.X, dm)
        return self._amb[dm]

    def peak(self, dm):
        if dm not in self._peak:
            self._peak[dm] = float(np.max(self.correlate(self.X, dm)))
        return self._peak[dm]

    def parts(self, y, m, tau):
        """Cell (m, tau) over the first round((i + 1/2) N / 8) samples of y."""
        N = self.N
        k = np.arange(N)
        terms = y * np.exp(-2j * np.pi * m * k / N) * np.conj(self.x[(k - tau) % N])
        csum = np.concatenate([[0], np.cumsum(terms)])
        K = np.floor((np.arange(8) + 0.5) * N / 8 + 0.5).astype(int)
        return tuple(np.abs(csum[K]) / N)

    def _grid(self, c, J, K, parts):
        N = self.N
        n = np.arange(N)
        fs = np.fft.fftfreq(N, 1.0 / N)
        pts = []
        for k in range(K):
            x = (2 * k + 1) / (4 * K)
            xd = np.fft.ifft(self.X * np.exp(-2j * np.pi * fs * x / N))
            for j in range(J):
                delta = c * ((2 * j + 1) / J - 1)
                y = xd * np.exp(2j * np.pi * delta * n / N)
                pts.append(self._point(y, np.fft.fft(y), parts))
                pts[-1]["d"] = delta
        return pts

    def _point(self, y, Y, parts):
        T, N = self.T, self.N
        W = np.zeros(48)
        E = np.zeros(48)
        E_lin = 0.0
        near = {}
        for m, w in self.offs:
            r = self.correlate(Y, m)
            if -2 <= m <= 2:
                near[m] = r
            e2 = r * r
            low = e2 < EDGES[0]
            E_lin += w * float(np.sum(e2[low]))
            b = np.minimum(np.searchsorted(EDGES, e2[~low], side="right") - 1, 47)
            W += w * np.bincount(b, minlength=48)
            E += w * np.bincount(b, weights=e2[~low], minlength=48)
        c = np.where(W > 0, np.sqrt(E / np.where(W > 0, W, 1)), 0.0)
        pt = {"W": W, "c": c, "E_lin": E_lin, "E_tile": E_lin + float(E.sum())}
        # Emitter position classes by which offsets -2 .. 2 exist.
        keys, counts = [], []
        for p in range(T):
            key = (min(p, 2), min(T - 1 - p, 2))
            if key in keys:
                counts[keys.index(key)] += 1
            else:
                keys.append(key)
                counts.append(1)
        tops = {}
        for m in (-1, 0, 1):
            if m in near and (T > 1 or m == 0):
                r = near[m]
                q = np.floor(r * 2.0 ** 30 + 0.5)
                order = np.lexsort((np.arange(N), np.full(N, m), np.full(N, abs(m)), -q))[:24]
                tops[m] = [(q[t], r[t], m, int(t)) for t in order]
        cases = []
        for (lo, hi), cnt in zip(keys, counts):
            cs = self._strong(near, tops, lo, hi, y if parts else None)
            cs["weight"] = cnt / T
            for other in cases:
                if other["strong"] == cs["strong"] and other["partner_h"] == cs["partner_h"]:
                    other["weight"] += cs["weight"]
                    break
            else:
                cases.append(cs)
        pt["cases"] = cases
        return pt

    def _strong(self, near, tops, lo, hi, y):
        N, T = self.N, self.T
        cand = [c for m in (-1, 0, 1) if -lo <= m <= hi and m in tops for c in tops[m]]
        cand.sort(key=lambda c: (-c[0], abs(c[2]), c[2], c[3]))
        strong = []
        for q, A, m, t in cand[:24]:
            if len(strong) == 3:
                break
            if strong and A < 0.2 * strong[0][0]:
                break
            rho = max([self.ambiguity(m - s[2])[(t - s[3]) % N] for s in strong] or [0.0])
            w = 1 - min(rho, 1.0) ** 2
            if w < 0.05:
                continue
            mult = sum(wo for mo, wo in self.offs if self.peak(mo - m) >= 0.5)
            strong.append((float(A), w, m, t, mult, self.parts(y, m, t) if y is not None else None))
        # For part epochs, the first cell's partner: the stronger neighbour-
        # tile cell of its lag, which the clearing's fit takes with it.
        partner_h = None
        if T > 1 and strong and y is not None:
            m0, t0 = strong[0][2], strong[0][3]
            pm, pv = None, -1.0
            for m in (m0 - 1, m0 + 1):
                if -lo <= m <= hi and near[m][t0] > pv:
                    pv, pm = near[m][t0], m
            if pm is not None:
                partner_h = self.parts(y, pm, t0)
        return {"strong": strong, "partner_h": partner_h}

    def tables(self, z_max):
        self.z_lo = 1e-2
        self.z_hi = max(z_max * 1.0001, 2 * self.z_lo)
        span = math.log(self.z_hi / self.z_lo)
        z = self.z_lo * np.exp(span * np.arange(TABLE) / (TABLE - 1))
        for p in self.p2:
            p["phi"], p["dphi"], p["psi"], p["dpsi"] = zip(*[bins_stats(p, zk) for zk in z])


def bins_stats(p, z):
    """The mean excess of a point's cells at amplitude scale z and how many
    carry the signal (1 - exp(-z^2 A^2 / 2) each), with their slopes."""
    nz = p["W"] > 0
    W, c = p["W"][nz], p["c"][nz]
    zc = z * c
    g = KAPPA * z * z * p["E_lin"] + float(np.sum(W * rice_excess(zc)))
    d = 2 * KAPPA * z * p["E_lin"] + float(np.sum(W * c * rice_slope(zc)))
    psi = 0.5 * z * z * p["E_lin"] + float(np.sum(W * -np.expm1(-zc * zc / 2)))
    dpsi = z * p["E_lin"] + float(np.sum(W * zc * c * np.exp(-zc * zc / 2)))
    return g, d, psi, dpsi


def hermite(f0, d0, f1, d1, h, t):
    f = (2 * t**3 - 3 * t**2 + 1) * f0 + (t**3 - 2 * t**2 + t) * h * d0 + (-2 * t**3 + 3 * t**2) * f1 \
        + (t**3 - t**2) * h * d1
    d = ((6 * t**2 - 6 * t) * f0 + (-6 * t**2 + 6 * t) * f1) / h + (3 * t**2 - 4 * t + 1) * d0 \
        + (3 * t**2 - 2 * t) * d1
    return f, d


def table_stats(r, p, z):
    if z <= r.z_lo:
        return KAPPA * z * z * p["E_tile"], 2 * KAPPA * z * p["E_tile"], z * z * p["E_tile"] / 2, z * p["E_tile"]
    span = math.log(r.z_hi / r.z_lo)
    k = min(max(int(math.floor((TABLE - 1) * math.log(z / r.z_lo) / span)), 0), TABLE - 2)
    z0 = r.z_lo * math.exp(span * k / (TABLE - 1))
    z1 = r.z_lo * math.exp(span * (k + 1) / (TABLE - 1))
    h = z1 - z0
    t = (z - z0) / h
    G, dG = hermite(p["phi"][k], p["dphi"][k], p["phi"][k + 1], p["dphi"][k + 1], h, t)
    psi, dpsi = hermite(p["psi"][k], p["dpsi"][k], p["psi"][k + 1], p["dpsi"][k + 1], h, t)
    return G, dG, psi, dpsi


def slow_amp(H, D, v):
    den = D * math.sin(math.pi * v)
    if abs(den) < 1e-300:
        return H / D
    return abs(math.sin(math.pi * H * v) / den)


def dirichlet(v, N):
    """|sum_k e^(j 2 pi v k / N)| / N."""
    den = N * math.sin(math.pi * v / N)
    return 1.0 if abs(den) < 1e-300 else abs(math.sin(math.pi * v) / den)


def point_pd(r, p, a, D, u, l, thr, fit, Delta, h):
    deep = D >= 2
    nu0 = a * math.sqrt(2 * D * r.N)
    nus = nu0 * math.sqrt(h)
    if deep:
        S = [slow_amp(D, D, (Delta - rr) / (u * D)) for rr in (0, 1, -1)]
        rest = max(0.0, u - sum(s * s for s in S))
        G = KAPPA * nus * nus * p["E_tile"] * rest
        dG = 2 * KAPPA * nus * p["E_tile"] * rest
        sig = 0.0
        for s in S:
            gi, di, si, _ = table_stats(r, p, nus * s)
            G += gi
            dG += s * di
            sig += si
        w1 = 1 - slow_amp(D, D, 1 / (u * D)) ** 2
    else:
        G, dG, sig, _ = bins_stats(p, nus)
        S, w1 = [1.0], 0.0
    pbar = 2 + nus * nus * u * p["E_tile"] / l
    phi = max(0.0, 1 - sig / l)  # the noise-like share of the cells
    rows = 2 if deep else 1
    part = None
    if not deep and h < 1:
        i = round(8 * h - 0.5)
        if 0 <= i < 8 and abs(h - (i + 0.5) / 8) < 1e-12:
            part = i
    total = 0.0
    for cs in p["cases"]:
        cells = []
        for A, ws, m, t, mult, Ah in cs["strong"]:
            for ri in range(rows):
                if deep:
                    Am = A * slow_amp(h * D, D, (Delta - ri) / (u * D))
                elif part is not None:
                    Am = Ah[part]
                else:
                    Am = A * h
                nuc = nu0 * Am
                c = nuc / nus if nus > 0 else 0.0
                cref = A * S[ri]
                w = ws * (1.0 if ri == 0 else w1)
                den = l - mult * thr
                if not den > 0:
                    cells.append((0.0, math.inf, nuc, w))
                    continue
                O = (l - mult) * SQ + G - mult * float(rice_excess(nus * cref))
                dO = dG - mult * cref * float(rice_slope(nus * cref))
                sc = thr / den
                b, k = sc * O, sc * dO
                # the reference's own fluctuation: copies (mult) and, among
                # noise-like cells, what other tiles and rows share
                vf = mult + MAGCORR * max(0.0, r.T * u - mult) * phi * phi
                sb = sc * math.sqrt(l * VAR * vf) * O / ((l - mult) * SQ)
                se = math.sqrt(max(1 - 2 * c * k + k * k + sb * sb, 1e-12))
                cells.append((q1(nuc / se, b / se), b, nuc, w))
        miss = 1.0
        for P, _, _, w in cells:
            miss *= (1 - P) ** w
        if fit > 0 and r.T >= 2 and cells:
            # The fitted clearing: once the emitter fitted over two tiles
            # holds fit mean cell powers, the reference is the noise's alone
            # (Rayleigh mean sqrt(pi/2)); the cells then face thr sqrt(pi/2).
            if part is None:
                d = abs(p["d"])
                nu_fit = nu0 * math.hypot(dirichlet(d, r.N), dirichlet(1 - d, r.N))
            else:
                nu_fit = nu0 * math.hypot(cs["strong"][0][5][part], cs["partner_h"][part])
            trig = q1(nu_fit, math.sqrt(fit * pbar))
            miss_c = 1.0
            for _, _, nuc, w in cells:
                miss_c *= (1 - q1(nuc, thr * SQ)) ** w
            miss -= trig * (miss - miss_c)
        total += cs["weight"] * (1 - miss)
    return total


def predict(r, a, D, u, l, thr, reps, fit=0.0):
    """(mean one-dwell probability, mean burst probability or NaN)."""
    deep = D >= 2
    pts = r.p2 if deep else r.p1
    I = r.I2 if deep else 1
    sw = sb = 0.0
    cnt = 0
    for i in range(I):
        Delta = (i + 0.5) / (2 * I)
        for p in pts:
            def P(h):
                return point_pd(r, p, a, D, u, l, thr, fit, Delta, h)
            pw = P(1.0)
            sw += pw
            if reps > 0:
                mean = 0.0
                for q in range(8):
                    H = min(reps, D * (1 - (q + 0.5) / 8))
                    Gr = reps - H
                    wd = math.floor(Gr / D)
                    Gp = Gr - wd * D
                    miss = (1 - pw) ** wd
                    miss *= (1 - pw) if D <= H else (1 - P(H / D))
                    if Gp > 0:
                        miss *= 1 - P(Gp / D)
                    mean += 1 - miss
                sb += mean / 8
            cnt += 1
    return sw / cnt, (sb / cnt if reps > 0 else math.nan)


# --- the engine's design around the model -----------------------------------------------


def cell_pfa(pfa, cells):
    return -math.expm1(math.log1p(-pfa) / cells)


def fitted_trigger(ref, T, pfa):
    """The fitted clearing's trigger, in mean cell powers: noise alone gives
    one fitted emitter of that power with pfa / 20 per dwell (16 fits a
    cell) over the surface's effective degrees of freedom n_eff, the
    surface's power spectrum W (T shifts of |FFT(ref)|^2) over its square."""
    N = ref.size
    P = np.abs(np.fft.fft(ref.astype(np.complex128))) ** 2
    W = sum(np.roll(P, s) for s in range(-(T // 2), (T - 1) // 2 + 1))
    n_eff = W.sum() ** 2 / np.sum(W * W)
    if not n_eff > 5:
        return math.inf
    lp = math.log(pfa) - math.log(20 * T * N)
    return -math.expm1((lp - math.log(16)) / (n_eff - 1)) * n_eff


def span_fraction(U, S):
    return U / S if 0 < U < S else 1.0


def one_tile_rows(D, U, S):
    if 0 < U < S:
        return min(D, 2 * math.ceil(D * (U / 2) / S) + 1)
    return D


def tested_cells(N, D, T, rows):
    u = 2 if D >= 2 else 1
    if T >= 2:
        return u * T * D * N
    tested = u * D if rows >= D else min(u * D, u * (rows - 1) + 1)
    return tested * N


def design_predict(preamble, D, T, reps, fs, cn0, U, pfa):
    """The engine's pd_predicted and pd_burst of a mean-reference burst grid
    of depth D over T tiles (the geometry the engine chose)."""
    ref = engine_reference(preamble)
    N = ref.size
    S = fs / (2 * N)
    a = math.sqrt(10 ** (cn0 / 10) / fs)
    u = 2 if D >= 2 else 1
    rows = T * D if T >= 2 else one_tile_rows(D, U, S)
    pc = cell_pfa(pfa, tested_cells(N, D, T, rows))
    eta = math.sqrt(-2 * math.log(pc))
    c = min(span_fraction(U, S), rows / D) / 2
    cells = u * T * D * N
    r = Response(ref, T, c, D >= 2)
    if D >= 2:
        r.tables(a * math.sqrt(2 * D * N))
    fit = fitted_trigger(ref, T, pfa) if T >= 2 else 0.0
    return predict(r, a, D, u, cells, math.sqrt(2 / math.pi) * eta, reps, fit)


# --- the burst sizer ----------------------------------------------------------------------


def noise_pass(n, eta, l, shape):
    """One dwell's chance that noise alone passes the mean-CFAR gate (the
    mean-CFAR model at zero amplitude; the known-noise tail on small grids)."""
    g = math.sqrt(2 / math.pi) * eta
    if not l > 1 + g:
        return math.exp(-eta * eta / 2)
    return cfar_mean_pd(0.0, 0.0, n, eta, l, shape)


def alignment(reps, D, q):
    H = min(reps, D * (1 - (q + 0.5) / 8))
    G = reps - H
    w = math.floor(G / D)
    return H, G - w * D, w


def sizer_eval(preamble, reps, fs, cn0, U, pfa, D, Dfit, shape, resp=None):
    """The sizer's (pdb, F) at depth D of a one-tile mean-reference burst
    design (resp: the response for depths up to Dfit, made when None)."""
    ref = engine_reference(preamble)
    N = ref.size
    S = fs / (2 * N)
    a = math.sqrt(10 ** (cn0 / 10) / fs)
    if resp is None:
        resp = Response(ref, 1, span_fraction(U, S) / 2, Dfit >= 2)
        if Dfit >= 2:
            resp.tables(a * math.sqrt(2 * Dfit * N))
    rows = one_tile_rows(D, U, S)
    u = 2 if D >= 2 else 1
    eta = math.sqrt(-2 * math.log(cell_pfa(pfa, tested_cells(N, D, 1, rows))))
    l = u * D * N
    _, pdb = predict(resp, a, D, u, l, math.sqrt(2 / math.pi) * eta, reps)
    P0 = noise_pass(D * N, eta, l, shape)
    F = 0.0
    for q in range(8):
        H, Gp, w = alignment(reps, D, q)
        k = w + 1 + (1 if Gp > 0 else 0)
        F += -math.expm1(k * math.log1p(-P0))
    return pdb, F / 8, resp


def sizer_depths(Dfit):
    """The depths the sizer tries, in order: one by one to 16, then steps
    growing by a quarter."""
    D = 1
    while D <= Dfit:
        yield D
        D = D + 1 if D < 16 else D + max(1, D // 4)


def sizer_choice(evals, pd, pfa, Dmax):
    """The sizer's depth from its (D, pdb, F) in trial order: the first
    meeting pd; else, once the prediction fell 8 times in a row from its
    best, the best pdb - F (strictly better replaces; ties keep the smaller
    depth) when that is at least pfa, else the deepest grid."""
    best_score, best_D, best_pdb, falls = -1.0, 1, -1.0, 0
    for D, pdb, F in evals:
        if pdb >= pd:
            return D
        if pdb - F > best_score:
            best_score, best_D = pdb - F, D
        if pdb > best_pdb:
            best_pdb, falls = pdb, 0
        else:
            falls += 1
            if falls >= 8:
                break
    return best_D if best_score >= pfa else Dmax


# --- the closed forms of a PN code's correlation (continuous engines, other statistics) --


def sinc(y):
    return 1.0 if y == 0 else math.sin(y) / y


def cfar_mean_pd(E, A, n, eta, l, shape):
    """Mean-CFAR model: a mean over l cells (the tested one included) that
    carries the signal's own sidelobes at amplitude A."""
    g = math.sqrt(2 / math.pi) * eta
    r = l - 1
    G = r
    if shape["sidelobe_sum"] > 0 and shape["sidelobe_sq_sum"] > 0:
        G = min(r, shape["sidelobe_sum"] ** 2 / shape["sidelobe_sq_sum"])
    F = max(0.0, (1 + shape["sidelobe_sq_sum"]) * 2 * n * A * A - 2 * n * E * E)
    mu = ((r - G) * SQ + math.sqrt(F / G + math.pi / 2) * G) / r
    sigma = math.sqrt(VAR / r)
    o = r * g / (l - g)
    return 0.5 * (pd_coh(E, n, (mu - sigma) * o) + pd_coh(E, n, (mu + sigma) * o))


def noncoh_mean_pd(E, A, n, M, eta, l, shape, en):
    """Mean-power reference of M looks over l cells, the tested one
    included: a cell of power v (noise mean 2 M) passes when v > g (v + S) / l,
    g = eta^2 / (2 M), S the other r = l - 1 cells' power: the noise's
    Gamma(M r) law (relative spread 1 / sqrt(M r), at mean -/+ sd) plus the
    emitter's energy outside the cell ((1 + sidelobes) 2 n A^2 en - 2 n E^2
    per look, en the energy the samples keep at the code delay d between
    two samples, each integrating the chips over its interval:
    1 - 2 d (1 - d) / spc)."""
    r, g = l - 1, eta * eta / (2 * M)
    F = max(0.0, (1 + shape["sidelobe_sq_sum"]) * 2 * n * A * A * en - 2 * n * E * E)
    mu = 1 + F / (2 * r)
    if l <= 1 + g:
        return pd_noncoh(E, n, M, eta * math.sqrt(mu))
    sd, o = 1 / math.sqrt(M * r), r / (l - g)
    return 0.5 * sum(pd_noncoh(E, n, M, eta * math.sqrt(max(0.0, z) * o)) for z in (mu - sd, mu + sd))


def pd_coh(E, n, eta):
    return float(stats.ncx2.sf(eta * eta, 2, 2 * n * E * E)) if eta > 0 else 1.0


def pd_noncoh(E, n, M, eta):
    return float(stats.ncx2.sf(eta * eta, 2 * M, 2 * M * n * E * E)) if eta > 0 else 1.0


def eta_nc(pc, M):
    return math.sqrt(2 * special.gammainccinv(M, pc)) if M >= 2 else math.sqrt(-2 * math.log(pc))


_GLX, _GLW = np.polynomial.legendre.leggauss(16)


def min_point_pd(E, n, M, gate, n_ref):
    """A minimum reference: the gate rides on the minimum of n_ref cells.
    One look: E_w[Q_1(nu, b sqrt(w))], w ~ Exp(1), which is 1 - E[exp(-|c|^2
    / b^2)]; over the cell's Poisson mixture of central chi-square laws
    (2 + 2k degrees of freedom, weight Poisson(k; nu^2 / 2)) each term is
    (b^2 / (b^2 + 2))^(k + 1).  Several looks: 16 Gauss-Legendre nodes in the
    reference's quantile, as the engine."""
    if M < 2:
        lam = n * E * E  # nu^2 / 2
        b2 = gate * gate * 2 / n_ref
        k = np.arange(0, int(lam + 40 * math.sqrt(lam + 1) + 60))
        return float(1 - np.sum(stats.poisson.pmf(k, lam) * (b2 / (b2 + 2)) ** (k + 1)))
    total = 0.0
    for x, wt in zip(_GLX, _GLW):
        u = 0.5 * (1 + x)
        w = -math.log1p(-u)
        Z = math.exp((math.log(-math.expm1(-w / n_ref)) + math.lgamma(M + 1)) / M)
        v = pd_noncoh(E, n, M, gate * math.sqrt(Z / M))
        total += 0.5 * wt * v
        if v < 1e-13:
            break
    return total


def closed_predict(a, D, c, shape, n, eta, M, u, reps, l, mode="mean", gate=0.0, n_ref=0.0):
    """The closed-form prediction over 8 x 8 x 4 grid points (and 8 burst
    alignments when reps > 0) of a one-tile grid."""
    def P(E, A, en=1.0):
        if mode == "min":
            return min_point_pd(E, n, M, gate, n_ref)
        if M >= 2:
            return noncoh_mean_pd(E, A, n, M, eta, l, shape, en) if l > 0 else pd_noncoh(E, n, M, eta)
        if l > 1 + math.sqrt(2 / math.pi) * eta:
            return cfar_mean_pd(E, A, n, eta, l, shape)
        return pd_coh(E, n, eta)

    total = 0.0
    for i in range(8):
        C = 1.0 if D < 2 else sinc(math.pi * ((i + 0.5) / 16) / u)
        for j in range(8):
            O = 1.0 if c == 0 else sinc(math.pi * ((j + 0.5) * c / 8))
            for k in range(4):
                E = C * a * O * shape["offset_corr"][k]
                d = (2 * k + 1) / 16
                en = 1 - 2 * d * (1 - d) / shape.get("mainlobe", 1)
                pw = P(E, a, en)
                if reps == 0:
                    total += pw
                    continue
                mean = 0.0
                for q in range(8):
                    H, Gp, w = alignment(reps, D, q)
                    miss = (1 - pw) ** w
                    miss *= (1 - pw) if D <= H else 1 - P(E * H / D, a * H / D, en)
                    if Gp > 0:
                        miss *= 1 - P(E * Gp / D, a * Gp / D, en)
                    mean += 1 - miss
                total += mean / 8
    return total / 256
