// The emitter's response over a burst engine's surface and the detection
// probability built on it (see acq_core_response.h for the model).
#include "acq_core_response.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

#include "acq_core_internal.h"
#include "clib_common.h"
#include "detstats.h"

namespace {

constexpr double kSqrtPiOverTwo = 1.2533141373155001;
constexpr double kKappa = kSqrtPiOverTwo / 4.0;         // the excess is kKappa z^2 for small z
constexpr double kRayleighVar = 0.42920367320510344;    // 2 - pi/2: a noise cell's magnitude variance
// Covariance of two noise cells' magnitudes over their variance is this
// times rho^2 for a small noise correlation rho (pi/8 over 2 - pi/2), 1 at 1.
constexpr double kMagCorr = 0.39269908169872414 / 0.42920367320510344;
constexpr uint64_t kWorkSamples = uint64_t{1} << 18;    // transform samples a build may spend
constexpr int kCandidates = 24;   // strongest cells examined for the distinct ones
constexpr double kWeakShare = 0.2;  // strong cells down to this share of the strongest
constexpr double kMinWeight = 0.05; // a cell this correlated with stronger ones adds nothing
constexpr double kRepeat = 0.5;     // noise correlation from which a cell repeats another

// Gauss-Hermite rule of 16 nodes for N(0, 1) (numpy.polynomial.hermite_e.hermegauss(16),
// weights divided by their sum): the positive half of the symmetric rule.
constexpr double kGhX[8] = {0.3867606045005574, 1.1638291005549648, 1.9519803457163334, 2.7602450476307014,
                            3.6008736241715487, 4.492955302520011,  5.472225705949343,  6.630878198393129};
constexpr double kGhW[8] = {0.286568521238012,     0.1583383727509497,    0.04728475235401406,
                            0.007266937601184749,  0.0005259849265739087, 1.530003216248732e-05,
                            1.309473216286817e-07, 1.4978147231618412e-10};

// e^-t I0(t) and e^-t I1(t), t >= 0: the power series up to t = 16, the
// asymptotic series (to its smallest term) above.
void scaled_bessel01(double t, double* i0, double* i1)
{
    if (t <= 16.0) {
        const double q = t * t / 4.0;
        double a = 1.0, s0 = 1.0, b = 1.0, s1 = 1.0;
        for (int k = 1; k < 200; ++k) {
            a *= q / (static_cast<double>(k) * k);
            b *= q / (static_cast<double>(k) * (k + 1));
            s0 += a;
            s1 += b;
            if (a < 1e-17 * s0 && b < 1e-17 * s1) break;
        }
        const double e = std::exp(-t);
        *i0 = s0 * e;
        *i1 = 0.5 * t * s1 * e;
        return;
    }
    const double x8 = 8.0 * t;
    double s0 = 1.0, s1 = 1.0, a0 = 1.0, a1 = 1.0;
    for (int k = 1; k < 64; ++k) {
        const double o = (2.0 * k - 1.0) * (2.0 * k - 1.0);
        const double n0 = a0 * o / (k * x8), n1 = -a1 * (4.0 - o) / (k * x8);
        if (std::fabs(n0) >= std::fabs(a0) || std::fabs(n1) >= std::fabs(a1)) break;
        a0 = n0;
        a1 = n1;
        s0 += a0;
        s1 += a1;
        if (std::fabs(a0) < 1e-17 * s0 && std::fabs(a1) < 1e-17 * std::fabs(s1)) break;
    }
    const double f = 1.0 / std::sqrt(2.0 * std::numbers::pi * t);
    *i0 = s0 * f;
    *i1 = s1 * f;
}

// Both the excess and its slope from one pair of Bessel values.
void rice_excess_both(double z, double* g, double* dg)
{
    const double t = z * z / 4.0;
    double i0, i1;
    scaled_bessel01(t, &i0, &i1);
    *g = kSqrtPiOverTwo * ((1.0 + 2.0 * t) * i0 + 2.0 * t * i1) - kSqrtPiOverTwo;
    *dg = kSqrtPiOverTwo * 0.5 * z * (i0 + i1);
}

// |sin(pi H v) / (D sin(pi v))|: the slow-time amplitude of H epochs of a
// tone at v cycles per epoch off a row (H / D where the sine vanishes).
double slow_amplitude(double H, double D, double v)
{
    const double den = D * std::sin(std::numbers::pi * v);
    if (std::fabs(den) < 1e-300) return H / D;
    return std::fabs(std::sin(std::numbers::pi * H * v) / den);
}

// Bin edges 10^(k/8 - 6), k = 0 .. 48.
struct bin_edges_t {
    double v[kRespBins + 1];
    bin_edges_t()
    {
        for (int k = 0; k <= kRespBins; ++k) v[k] = std::pow(10.0, k / 8.0 - 6.0);
    }
};
const bin_edges_t kEdges;

// The bin of a cell energy e2 >= 1e-6: the last edge not above it, at most
// the last bin.
int bin_of(double e2)
{
    // From below the binary exponent's decade share, up by at most three
    // edges (an octave spans 2.4 bins).
    int ex;
    std::frexp(e2, &ex);
    int b = std::clamp(static_cast<int>(std::floor(8.0 * ((ex - 1) * 0.30102999566398120 + 6.0))), 0, kRespBins - 1);
    while (b < kRespBins - 1 && kEdges.v[b + 1] <= e2) ++b;
    while (b > 0 && kEdges.v[b] > e2) --b;
    return b;
}

struct offset_t {
    int64_t m;
    double w;
};

// Tile offsets from the emitter's tile with their mean count over the
// emitter's position: all of them on up to 5 tiles, else the near ones
// (|m| <= 2) and `strata` representatives a side of the far ones.
std::vector<offset_t> offsets_of(uint64_t T, int strata)
{
    std::vector<offset_t> o;
    const double Td = static_cast<double>(T);
    if (T == 1) {
        o.push_back({0, 1.0});
        return o;
    }
    const int64_t t = static_cast<int64_t>(T) - 1;
    if (t <= 4) {
        for (int64_t m = -t; m <= t; ++m) o.push_back({m, (Td - static_cast<double>(std::llabs(m))) / Td});
        return o;
    }
    for (int64_t m = -2; m <= 2; ++m) o.push_back({m, (Td - static_cast<double>(std::llabs(m))) / Td});
    const int64_t nF = t - 2;  // offsets 3 .. t
    for (int64_t side = 1; side >= -1; side -= 2)
        for (int64_t s = 0; s < strata; ++s) {
            const int64_t lo = 3 + s * nF / strata, hi = 3 + (s + 1) * nF / strata;
            double w = 0.0;
            for (int64_t m = lo; m < hi; ++m) w += (Td - static_cast<double>(m)) / Td;
            o.push_back({side * (lo + (hi - lo - 1) / 2), w});
        }
    return o;
}

int64_t rows_of(uint64_t T, int strata)
{
    if (T == 1) return 1;
    const int64_t t = static_cast<int64_t>(T) - 1;
    return t <= 4 ? 2 * t + 1 : 5 + 2 * strata;
}

struct level_t {
    int J1, K1, I2, J2, K2, strata;
};
constexpr int kLevelCount = 4;
constexpr level_t kLevels[kLevelCount] = {
    {16, 4, 2, 8, 2, 2}, {8, 2, 2, 8, 1, 1}, {4, 1, 1, 4, 1, 1}, {2, 1, 1, 2, 1, 1}};

// The transform buffers and the reference's own integer-Doppler ambiguity.
struct work_t {
    uint64_t N = 0;
    acq_fft_ptr fwd, bwd;
    std::vector<cf64> x, X, xd, y, Y, tmp;
    std::vector<double> near[5];     // rows of offsets -2 .. 2
    std::vector<double> B[7];        // |ambiguity| of the reference, offsets -3 .. 3
    bool have_B[7] = {};
    std::vector<std::pair<int64_t, double>> peaks;  // max of |ambiguity| by offset

    // |IFFT(S[(f + m) mod N] conj X[f])| / N^2 into out.
    void correlate(const std::vector<cf64>& S, int64_t m, double* out)
    {
        const uint64_t d = acq_mod(m, N);
        for (uint64_t f = 0; f < N; ++f) {
            const uint64_t g = f + d < N ? f + d : f + d - N;
            tmp[f] = S[g] * std::conj(X[f]);
        }
        fft_exec_cf64(bwd.get(), tmp.data(), tmp.data(), N);
        const double s = 1.0 / (static_cast<double>(N) * static_cast<double>(N));
        for (uint64_t f = 0; f < N; ++f)
            out[f] = std::sqrt(tmp[f].real() * tmp[f].real() + tmp[f].imag() * tmp[f].imag()) * s;
    }
    const std::vector<double>& ambiguity(int64_t dm)
    {
        std::vector<double>& b = B[dm + 3];
        if (!have_B[dm + 3]) {
            b.resize(N);
            correlate(X, dm, b.data());
            have_B[dm + 3] = true;
        }
        return b;
    }
    // |sum_{k < K} y(k) e^(-j 2 pi m k / N) conj(x((k - tau) mod N))| / N
    // at K = round((i + 1/2) N / 8): cell (m, tau) of a part epoch.
    void parts(int64_t m, uint64_t tau, double* out)
    {
        const double Nd = static_cast<double>(N);
        const double step = -2.0 * std::numbers::pi * static_cast<double>(m) / Nd;
        const cf64 turn(std::cos(step), std::sin(step));
        cf64 ph(1.0, 0.0), s(0.0, 0.0);
        int i = 0;
        uint64_t K = static_cast<uint64_t>(std::floor((i + 0.5) * Nd / kRespParts + 0.5));
        for (uint64_t k = 0; k <= N && i < kRespParts; ++k) {
            while (i < kRespParts && k == K) {
                out[i++] = std::abs(s) / Nd;
                K = static_cast<uint64_t>(std::floor((i + 0.5) * Nd / kRespParts + 0.5));
            }
            if (k == N) break;
            if (k % 64 == 0) ph = cf64(std::cos(step * static_cast<double>(k)), std::sin(step * static_cast<double>(k)));
            s += y[k] * ph * std::conj(x[acq_mod(static_cast<int64_t>(k) - static_cast<int64_t>(tau), N)]);
            ph *= turn;
        }
    }
    double peak(int64_t dm)
    {
        for (const auto& p : peaks)
            if (p.first == dm) return p.second;
        std::vector<double> r(N);
        correlate(X, dm, r.data());
        const double v = *std::max_element(r.begin(), r.end());
        peaks.push_back({dm, v});
        return v;
    }
};

struct cand_t {
    double q;  // amplitude quantized to 2^-30, the sort key
    double A;
    int64_t m;
    uint64_t tau;
};

// Candidate a precedes b: larger quantized amplitude, then the nearer tile,
// then the lower offset, then the lower lag.
bool precedes(const cand_t& a, const cand_t& b)
{
    if (a.q != b.q) return a.q > b.q;
    if (std::llabs(a.m) != std::llabs(b.m)) return std::llabs(a.m) < std::llabs(b.m);
    if (a.m != b.m) return a.m < b.m;
    return a.tau < b.tau;
}

// The strong cells and the clearing partner of one emitter position class
// (offsets -lo .. hi exist around the emitter's tile).
// Inserts c into the ordered list top of n entries (at most kCandidates).
void insert_candidate(cand_t* top, int* n, const cand_t& c)
{
    if (*n == kCandidates && !precedes(c, top[*n - 1])) return;
    int i = *n < kCandidates ? (*n)++ : *n - 1;
    while (i > 0 && precedes(c, top[i - 1])) {
        top[i] = top[i - 1];
        --i;
    }
    top[i] = c;
}

// The strongest cells of each near row (offsets -1, 0, 1) of a point.
struct row_tops_t {
    cand_t top[3][kCandidates];
    int n[3] = {0, 0, 0};
};

void row_tops(const work_t& w, uint64_t T, row_tops_t* rt)
{
    for (int64_t m = -1; m <= 1; ++m) {
        rt->n[m + 1] = 0;
        if (T == 1 && m != 0) continue;
        const double* row = w.near[m + 2].data();
        for (uint64_t t = 0; t < w.N; ++t)
            insert_candidate(rt->top[m + 1], &rt->n[m + 1], {std::floor(row[t] * 1073741824.0 + 0.5), row[t], m, t});
    }
}

void strong_cells(work_t& w, const std::vector<offset_t>& offs, const row_tops_t& rt, uint64_t T, int64_t lo,
                  int64_t hi, bool parts, acq_resp_case* out)
{
    const uint64_t N = w.N;
    cand_t top[kCandidates];
    int n = 0;
    for (int64_t m = -1; m <= 1; ++m) {
        if (m < -lo || m > hi) continue;
        for (int i = 0; i < rt.n[m + 1]; ++i) insert_candidate(top, &n, rt.top[m + 1][i]);
    }
    out->n_strong = 0;
    for (int i = 0; i < n && out->n_strong < 3; ++i) {
        const cand_t& c = top[i];
        if (out->n_strong > 0 && c.A < kWeakShare * out->strong[0].A) break;
        double rho = 0.0;
        for (int s = 0; s < out->n_strong; ++s) {
            const acq_resp_cell& o = out->strong[s];
            const uint64_t lag = acq_mod(static_cast<int64_t>(c.tau) - static_cast<int64_t>(o.tau), N);
            rho = std::max(rho, w.ambiguity(c.m - o.m)[lag]);
        }
        rho = std::min(rho, 1.0);
        const double wgt = 1.0 - rho * rho;
        if (wgt < kMinWeight) continue;
        double mult = 0.0;
        for (const offset_t& o : offs)
            if (w.peak(o.m - c.m) >= kRepeat) mult += o.w;
        acq_resp_cell& cell = out->strong[out->n_strong++];
        cell.A = c.A;
        cell.w = wgt;
        cell.mult = mult;
        cell.m = static_cast<int32_t>(c.m);
        cell.tau = c.tau;
        if (parts) w.parts(c.m, c.tau, cell.Ah);
    }
    if (T == 1 || out->n_strong == 0 || !parts) return;
    const acq_resp_cell& s0 = out->strong[0];
    int64_t pm = 0;
    double pv = -1.0;
    for (int64_t m = s0.m - 1; m <= s0.m + 1; m += 2) {
        if (m < -lo || m > hi) continue;
        const double v = w.near[m + 2][s0.tau];
        if (v > pv) {
            pv = v;
            pm = m;
        }
    }
    if (pv >= 0.0) w.parts(pm, s0.tau, out->partner_h);
}

bool same_cells(const acq_resp_case& a, const acq_resp_case& b)
{
    if (a.n_strong != b.n_strong) return false;
    for (int i = 0; i < kRespParts; ++i)
        if (a.partner_h[i] != b.partner_h[i]) return false;
    for (int i = 0; i < a.n_strong; ++i)
        if (a.strong[i].m != b.strong[i].m || a.strong[i].tau != b.strong[i].tau || a.strong[i].w != b.strong[i].w ||
            a.strong[i].mult != b.strong[i].mult)
            return false;
    return true;
}

// One grid point: the emitter at sub-sample delay x and intra-epoch Doppler
// delta (tiles), correlated over every offset.
void build_point(work_t& w, const std::vector<offset_t>& offs, uint64_t T, double delta, bool parts,
                 acq_resp_point* pt)
{
    const uint64_t N = w.N;
    const double Nd = static_cast<double>(N);
    const double step = 2.0 * std::numbers::pi * delta / Nd;
    const cf64 turn(std::cos(step), std::sin(step));
    cf64 ph(1.0, 0.0);
    for (uint64_t k = 0; k < N; ++k) {
        if (k % 64 == 0) ph = cf64(std::cos(step * static_cast<double>(k)), std::sin(step * static_cast<double>(k)));
        w.y[k] = w.xd[k] * ph;
        ph *= turn;
    }
    fft_exec_cf64(w.fwd.get(), w.y.data(), w.Y.data(), N);
    double E[kRespBins] = {};
    std::vector<double> row(N);
    for (const offset_t& o : offs) {
        double* r = row.data();
        if (o.m >= -2 && o.m <= 2) {
            w.near[o.m + 2].resize(N);
            r = w.near[o.m + 2].data();
        }
        w.correlate(w.Y, o.m, r);
        for (uint64_t t = 0; t < N; ++t) {
            const double e2 = r[t] * r[t];
            if (e2 < kEdges.v[0]) {
                pt->E_lin += o.w * e2;
                continue;
            }
            const int b = bin_of(e2);
            pt->W[b] += o.w;
            E[b] += o.w * e2;
        }
    }
    pt->E_tile = pt->E_lin;
    for (int b = 0; b < kRespBins; ++b) {
        pt->c[b] = pt->W[b] > 0.0 ? std::sqrt(E[b] / pt->W[b]) : 0.0;
        pt->E_tile += E[b];
    }
    // Emitter position classes: which of the offsets -2 .. 2 exist.
    pt->n_cases = 0;
    int64_t keys[9][2];
    double counts[9] = {};
    const int64_t Ti = static_cast<int64_t>(T);
    for (int64_t p = 0; p < Ti; ++p) {
        const int64_t lo = std::min<int64_t>(p, 2), hi = std::min<int64_t>(Ti - 1 - p, 2);
        int i = 0;
        while (i < pt->n_cases && (keys[i][0] != lo || keys[i][1] != hi)) ++i;
        if (i == pt->n_cases) {
            keys[i][0] = lo;
            keys[i][1] = hi;
            ++pt->n_cases;
        }
        counts[i] += 1.0;
    }
    row_tops_t rt;
    row_tops(w, T, &rt);
    const int n_keys = pt->n_cases;
    pt->n_cases = 0;
    for (int i = 0; i < n_keys; ++i) {
        acq_resp_case cs;
        cs.weight = counts[i] / static_cast<double>(T);
        strong_cells(w, offs, rt, T, keys[i][0], keys[i][1], parts, &cs);
        // Classes that see the same cells are one class.
        int j = 0;
        while (j < pt->n_cases && !same_cells(pt->cases[j], cs)) ++j;
        if (j < pt->n_cases)
            pt->cases[j].weight += cs.weight;
        else
            pt->cases[pt->n_cases++] = cs;
    }
}

// The points of one grid: J Doppler offsets over [-c, c] times K delays in
// [0, 1/2), delay outer.
bool build_grid(work_t& w, const std::vector<offset_t>& offs, uint64_t T, double c, int J, int K, bool parts,
                std::vector<acq_resp_point>& pts)
{
    const uint64_t N = w.N;
    const double Nd = static_cast<double>(N);
    pts.assign(static_cast<size_t>(J) * static_cast<size_t>(K), acq_resp_point{});
    for (int k = 0; k < K; ++k) {
        const double x = (2.0 * k + 1.0) / (4.0 * K);
        // Band-limited periodic delay of the reference by x samples.
        for (uint64_t f = 0; f < N; ++f) {
            const double ph = -2.0 * std::numbers::pi * static_cast<double>(zk_fftfreq_index(f, N)) * x / Nd;
            w.tmp[f] = w.X[f] * cf64(std::cos(ph), std::sin(ph));
        }
        fft_exec_cf64(w.bwd.get(), w.tmp.data(), w.xd.data(), N);
        for (uint64_t f = 0; f < N; ++f) w.xd[f] /= Nd;
        for (int j = 0; j < J; ++j) {
            const double delta = c * ((2.0 * j + 1.0) / J - 1.0);
            acq_resp_point& pt = pts[static_cast<size_t>(k) * J + j];
            pt.delta = delta;
            build_point(w, offs, T, delta, parts, &pt);
        }
    }
    return true;
}

// What the reference takes from a point's cells at amplitude scale z: the
// mean excess of their magnitudes (G), how many of them carry the signal
// (psi, each cell 1 - exp(-z^2 A^2 / 2)), and both slopes.
struct ref_stats_t {
    double G = 0.0, dG = 0.0, psi = 0.0, dpsi = 0.0;
};

ref_stats_t bins_stats(const acq_resp_point& p, double z)
{
    ref_stats_t s;
    s.G = kKappa * z * z * p.E_lin;
    s.dG = 2.0 * kKappa * z * p.E_lin;
    s.psi = 0.5 * z * z * p.E_lin;
    s.dpsi = z * p.E_lin;
    for (int b = 0; b < kRespBins; ++b) {
        if (p.W[b] == 0.0) continue;
        double gb, db;
        const double zc = z * p.c[b];
        rice_excess_both(zc, &gb, &db);
        const double e = std::exp(-0.5 * zc * zc);
        s.G += p.W[b] * gb;
        s.dG += p.W[b] * p.c[b] * db;
        s.psi += p.W[b] * -std::expm1(-0.5 * zc * zc);
        s.dpsi += p.W[b] * zc * p.c[b] * e;
    }
    return s;
}

// Cubic Hermite interpolation of (f, f') on [z0, z1] at t = (z - z0) / h:
// the value and the slope.
void hermite(double f0, double d0, double f1, double d1, double h, double t, double* f, double* d)
{
    const double t2 = t * t, t3 = t2 * t;
    *f = (2 * t3 - 3 * t2 + 1) * f0 + (t3 - 2 * t2 + t) * h * d0 + (-2 * t3 + 3 * t2) * f1 + (t3 - t2) * h * d1;
    *d = ((6 * t2 - 6 * t) * f0 + (-6 * t2 + 6 * t) * f1) / h + (3 * t2 - 4 * t + 1) * d0 + (3 * t2 - 2 * t) * d1;
}

// The same from a deep point's table (cubic Hermite on the nodes), with the
// quadratic laws below the first node.
ref_stats_t table_stats(const acq_response& r, const acq_resp_point& p, double z)
{
    ref_stats_t s;
    if (z <= r.z_lo) {
        s.G = kKappa * z * z * p.E_tile;
        s.dG = 2.0 * kKappa * z * p.E_tile;
        s.psi = 0.5 * z * z * p.E_tile;
        s.dpsi = z * p.E_tile;
        return s;
    }
    const double span = std::log(r.z_hi / r.z_lo);
    int k = static_cast<int>(std::floor((kRespTable - 1) * std::log(z / r.z_lo) / span));
    k = std::clamp(k, 0, kRespTable - 2);
    const double z0 = r.z_lo * std::exp(span * k / (kRespTable - 1));
    const double z1 = r.z_lo * std::exp(span * (k + 1) / (kRespTable - 1));
    const double h = z1 - z0, t = (z - z0) / h;
    hermite(p.phi[k], p.dphi[k], p.phi[k + 1], p.dphi[k + 1], h, t, &s.G, &s.dG);
    hermite(p.psi[k], p.dpsi[k], p.psi[k + 1], p.dpsi[k + 1], h, t, &s.psi, &s.dpsi);
    return s;
}

// The slow-time layout of a deep grid (u = 2 interpolated rows a native
// bin) for an emitter Delta rows above row 0, 0 < Delta < 1/2: rows 0, +1
// and -1 lie in the mainlobe and are the three strongest; the zero-padded
// transform puts u times the energy of D epochs over all rows.
struct slow_t {
    double S[3] = {1.0, 0.0, 0.0};  // rows 0, +1, -1
    double rest = 0.0;              // sum of S^2 over the other rows
    double w1 = 0.0;                // weight of row +1 (1 - rho^2 with row 0)
};

slow_t slow_layout(uint64_t D, uint64_t u, double Delta)
{
    slow_t s;
    const double Dd = static_cast<double>(D), ud = static_cast<double>(u);
    for (int i = 0; i < 3; ++i) {
        const double r = i == 2 ? -1.0 : static_cast<double>(i);
        s.S[i] = slow_amplitude(Dd, Dd, (Delta - r) / (ud * Dd));
    }
    s.rest = std::max(0.0, ud - (s.S[0] * s.S[0] + s.S[1] * s.S[1] + s.S[2] * s.S[2]));
    const double rho = slow_amplitude(Dd, Dd, 1.0 / (ud * Dd));
    s.w1 = 1.0 - rho * rho;
    return s;
}

struct tested_t {
    double P, b, nu, w;
};

// One point's detection probability for a dwell holding a fraction h of
// the emitter's energy.
double point_pd(const acq_response& r, const acq_resp_point& p, const acq_resp_design& d, const slow_t* sl,
                double Delta, double h)
{
    const bool deep = d.D >= 2;
    const double nu0 = d.a * std::sqrt(2.0 * static_cast<double>(d.D) * static_cast<double>(r.N));
    const double nus = nu0 * std::sqrt(h);
    double G, dG, sig;
    if (!deep) {
        const ref_stats_t st = bins_stats(p, nus);
        G = st.G;
        dG = st.dG;
        sig = st.psi;
    } else {
        // The three strongest rows from the table, the others' weak share
        // in the quadratic law.
        G = kKappa * nus * nus * p.E_tile * sl->rest;
        dG = 2.0 * kKappa * nus * p.E_tile * sl->rest;
        sig = 0.0;
        for (int i = 0; i < 3; ++i) {
            const ref_stats_t st = table_stats(r, p, nus * sl->S[i]);
            G += st.G;
            dG += sl->S[i] * st.dG;
            sig += st.psi;
        }
    }
    const double l = d.l, ud = static_cast<double>(d.u);
    const double pbar = 2.0 + nus * nus * ud * p.E_tile / l;
    // The noise-like share of the cells: the reference's fluctuation that
    // the emitter does not drive comes from them.
    const double phi = std::max(0.0, 1.0 - sig / l);
    const double Tu = static_cast<double>(r.T) * ud;
    const double Dd = static_cast<double>(d.D);
    const int rows = deep ? 2 : 1;
    // A part epoch of a depth-1 dwell: its kept amplitudes.
    int part = -1;
    if (!deep && h < 1.0) {
        const long i = std::lround(8.0 * h - 0.5);
        if (i >= 0 && i < kRespParts && std::fabs(h - (i + 0.5) / 8.0) < 1e-12) part = static_cast<int>(i);
    }
    double total = 0.0;
    for (int ci = 0; ci < p.n_cases; ++ci) {
        const acq_resp_case& cs = p.cases[ci];
        tested_t cell[6];
        int nc = 0;
        for (int s = 0; s < cs.n_strong; ++s) {
            const acq_resp_cell& st = cs.strong[s];
            for (int ri = 0; ri < rows; ++ri) {
                const double Sf = deep ? sl->S[ri] : 1.0;
                double Am = st.A * h;
                if (deep)
                    Am = st.A * slow_amplitude(h * Dd, Dd, (Delta - ri) / (ud * Dd));
                else if (part >= 0)
                    Am = st.Ah[part];
                else if (h >= 1.0)
                    Am = st.A;
                const double nuc = nu0 * Am;
                const double c = nus > 0.0 ? nuc / nus : 0.0;
                const double cref = st.A * Sf;
                tested_t& t = cell[nc++];
                t.nu = nuc;
                t.w = st.w * (ri == 0 ? 1.0 : sl->w1);
                const double den = l - st.mult * d.thr;
                if (!(den > 0.0)) {
                    t.P = 0.0;
                    t.b = INFINITY;
                    continue;
                }
                double gr, dr;
                rice_excess_both(nus * cref, &gr, &dr);
                const double O = (l - st.mult) * kSqrtPiOverTwo + G - st.mult * gr;
                const double dO = dG - st.mult * cref * dr;
                const double sc = d.thr / den;
                t.b = sc * O;
                const double k = sc * dO;
                // Every cell's magnitude counts with its copies (a ridge's
                // exact ones, mult) and, among noise-like cells, with what
                // it shares with the other tiles and rows.
                const double vf = st.mult + kMagCorr * std::max(0.0, Tu - st.mult) * phi * phi;
                const double sb = sc * std::sqrt(l * kRayleighVar * vf) * O / ((l - st.mult) * kSqrtPiOverTwo);
                const double se = std::sqrt(std::max(1.0 - 2.0 * c * k + k * k + sb * sb, 1e-12));
                t.P = acq_q1_model(nuc / se, t.b / se);
            }
        }
        double miss = 1.0;
        for (int i = 0; i < nc; ++i) miss *= std::pow(1.0 - cell[i].P, cell[i].w);
        if (d.fit > 0.0 && r.T >= 2 && nc > 0) {
            // The fitted clearing: once the emitter fitted over the pick's
            // tile and its neighbour (a whole-epoch tone: the two tiles'
            // Doppler capture) holds fit mean cell powers, the reference is
            // the noise's alone, sqrt(pi/2), and the cells face thr times
            // it.  The trigger is taken as independent of the cells' own
            // passing.
            double nu_fit;
            if (part < 0) {
                const double dl = std::fabs(p.delta), Nd = static_cast<double>(r.N);
                nu_fit = nu0 * std::hypot(slow_amplitude(Nd, Nd, dl / Nd), slow_amplitude(Nd, Nd, (1.0 - dl) / Nd));
            } else {
                nu_fit = nu0 * std::hypot(cs.strong[0].Ah[part], cs.partner_h[part]);
            }
            const double trig = acq_q1_model(nu_fit, std::sqrt(d.fit * pbar));
            double miss_c = 1.0;
            for (int i = 0; i < nc; ++i)
                miss_c *= std::pow(1.0 - acq_q1_model(cell[i].nu, d.thr * kSqrtPiOverTwo), cell[i].w);
            miss -= trig * (miss - miss_c);
        }
        total += cs.weight * (1.0 - miss);
    }
    return total;
}

}  // namespace

double acq_rice_excess(double z)
{
    double g, d;
    rice_excess_both(z, &g, &d);
    return g;
}

double acq_rice_excess_slope(double z)
{
    double g, d;
    rice_excess_both(z, &g, &d);
    return d;
}

double acq_q1_model(double a, double b)
{
    if (std::isnan(a) || std::isnan(b)) return NAN;
    if (b <= 0.0) return 1.0;
    // |a + n| > b needs |n| > b - a: below exp(-(b - a)^2 / 2) < 7e-13.
    if (b - a > 7.5) return 0.0;
    if (a < 8.0) return det_marcum_q(1, a, b);
    // The envelope sqrt((a + x)^2 + y^2) over b, x and y unit normals: for
    // a >= 8 the branch a + x < 0 is below 1e-15, so Q_1 = E_y[Qn(sqrt(b^2 -
    // y^2) - a)], 16 Gauss-Hermite nodes in y (below 1e-13 from the exact).
    double s = 0.0;
    for (int i = 0; i < 8; ++i) {
        const double y2 = kGhX[i] * kGhX[i];
        const double v = y2 >= b * b ? 1.0 : 0.5 * std::erfc((std::sqrt(b * b - y2) - a) * 0.7071067811865476);
        s += 2.0 * kGhW[i] * v;
    }
    return std::min(1.0, s);
}

bool acq_response_build(const cf32* ref, uint64_t N, uint64_t T, double c, bool deep, acq_response* out)
{
    if (!ref || N == 0 || T == 0) return false;
    try {
        // The finest grid within the work bound, else the coarsest.
        int L = 0;
        for (; L < kLevelCount - 1; ++L) {
            const level_t& v = kLevels[L];
            const uint64_t rows = static_cast<uint64_t>(rows_of(T, v.strata));
            const uint64_t pts = static_cast<uint64_t>(v.J1 * v.K1) + (deep ? static_cast<uint64_t>(v.J2 * v.K2) : 0);
            uint64_t cost;
            if (!zk_checked_mul((rows + 1) * pts, N, &cost)) continue;
            if (cost <= kWorkSamples) break;
        }
        const level_t& v = kLevels[L];
        zk::mem_budget b;
        b.add(N, 6 * sizeof(cf64) + 13 * sizeof(double));
        if (!b.fits()) return false;
        work_t w;
        w.N = N;
        w.fwd.reset(fft_create(N, -1));
        w.bwd.reset(fft_create(N, 1));
        if (!w.fwd || !w.bwd) return false;
        w.x.resize(N);
        w.X.resize(N);
        w.xd.resize(N);
        w.y.resize(N);
        w.Y.resize(N);
        w.tmp.resize(N);
        for (uint64_t k = 0; k < N; ++k) w.x[k] = cf64(ref[k].real(), ref[k].imag());
        fft_exec_cf64(w.fwd.get(), w.x.data(), w.X.data(), N);
        const std::vector<offset_t> offs = offsets_of(T, v.strata);
        out->N = N;
        out->T = T;
        out->level = L;
        out->J1 = v.J1;
        out->K1 = v.K1;
        out->I2 = v.I2;
        out->J2 = v.J2;
        out->K2 = v.K2;
        out->z_lo = out->z_hi = 0.0;
        build_grid(w, offs, T, c, v.J1, v.K1, true, out->p1);
        out->p2.clear();
        if (deep) build_grid(w, offs, T, c, v.J2, v.K2, false, out->p2);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void acq_response_tables(acq_response* r, double z_max)
{
    r->z_lo = 1e-2;
    r->z_hi = std::max(z_max * 1.0001, 2.0 * r->z_lo);
    const double span = std::log(r->z_hi / r->z_lo);
    for (acq_resp_point& p : r->p2)
        for (int k = 0; k < kRespTable; ++k) {
            const ref_stats_t st = bins_stats(p, r->z_lo * std::exp(span * k / (kRespTable - 1)));
            p.phi[k] = st.G;
            p.dphi[k] = st.dG;
            p.psi[k] = st.psi;
            p.dpsi[k] = st.dpsi;
        }
}

double acq_response_predict(const acq_response& r, const acq_resp_design& d, double* pd_dwell)
{
    const bool deep = d.D >= 2;
    const std::vector<acq_resp_point>& pts = deep ? r.p2 : r.p1;
    const int I = deep ? r.I2 : 1;
    const double Dd = static_cast<double>(d.D);
    double sum_w = 0.0, sum_b = 0.0;
    uint64_t count = 0;
    for (int i = 0; i < I; ++i) {
        const double Delta = (i + 0.5) / (2.0 * I);
        slow_t sl;
        if (deep) sl = slow_layout(d.D, d.u, Delta);
        for (const acq_resp_point& p : pts) {
            const double pw = point_pd(r, p, d, &sl, Delta, 1.0);
            sum_w += pw;
            if (d.reps > 0) {
                // The burst over the dwells it touches, at 8 alignments.
                const double R = static_cast<double>(d.reps);
                double mean = 0.0;
                for (int q = 0; q < 8; ++q) {
                    double H = std::min(R, Dd * (1.0 - (q + 0.5) / 8.0));
                    if (std::isnan(H)) H = R;
                    const double Gr = R - H, wd = std::floor(Gr / Dd), Gp = Gr - wd * Dd;
                    double miss = std::pow(1.0 - pw, wd);
                    miss *= Dd <= H ? 1.0 - pw : 1.0 - point_pd(r, p, d, &sl, Delta, H / Dd);
                    if (Gp > 0.0) miss *= 1.0 - point_pd(r, p, d, &sl, Delta, Gp / Dd);
                    mean += 1.0 - miss;
                }
                sum_b += mean / 8.0;
            }
            ++count;
        }
    }
    const double n = static_cast<double>(count);
    if (pd_dwell) *pd_dwell = sum_w / n;
    return d.reps > 0 ? sum_b / n : NAN;
}
