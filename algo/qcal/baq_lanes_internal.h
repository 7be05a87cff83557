#pragma once

// The lane kernel of BaqLanes.h, written once with the compiler's vector
// types and compiled per instruction set (BaqLanes_<isa>.cpp). Everything
// here has internal linkage and calls nothing from the standard library, so
// no instruction-set-specific copy of shared code can reach the baseline
// program through the linker.
//
// The operations and their order per lane are those of
// RecalTables::calcBAQ: a cell outside a lane's band is stored as zero and
// leaves the lane's sums and chains untouched (a blend, not an addition of
// zero), exactly as the scalar kernel never visits it.

#include "algo/qcal/BaqLanes.h"

void runBaqLanes2(const BaqLaneBatch& b);
void runBaqLanes4(const BaqLaneBatch& b);
void runBaqLanes8(const BaqLaneBatch& b);

namespace {

// The vector types by width (the compiler takes vector sizes only from
// constants, not from a template argument).
template <int N>
struct LaneTypes;
template <>
struct LaneTypes<2> {
    typedef double V __attribute__((vector_size(16)));
    typedef long long M __attribute__((vector_size(16)));
};
template <>
struct LaneTypes<4> {
    typedef double V __attribute__((vector_size(32)));
    typedef long long M __attribute__((vector_size(32)));
};
template <>
struct LaneTypes<8> {
    typedef double V __attribute__((vector_size(64)));
    typedef long long M __attribute__((vector_size(64)));
};

template <int N>
struct Lanes {
    using V = typename LaneTypes<N>::V;
    using M = typename LaneTypes<N>::M;

    static V load(const double* p)
    {
        V v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
    static V splat(double x)
    {
        V v;
        for (int l = 0; l < N; ++l) v[l] = x;
        return v;
    }
    static V field(const BaqModel* m, double BaqModel::*f)
    {
        V v;
        for (int l = 0; l < N; ++l) v[l] = m[l].*f;
        return v;
    }
    static int imin(int a, int b) { return a < b ? a : b; }
    static int imax(int a, int b) { return a > b ? a : b; }

    // The last band index of row i per lane (-1 past the lane's read), as
    // doubles for the compares, and their largest.
    static V bandEnds(const BaqLaneBatch& b, int i, int* most)
    {
        V je;
        *most = -1;
        for (int l = 0; l < N; ++l) {
            const int e = i <= b.lq[l] ? imin(b.lRef[l], i + b.bw) - i + b.bw : -1;
            je[l] = e;
            *most = imax(*most, e);
        }
        return je;
    }

    static void run(const BaqLaneBatch& b)
    {
        const int bw = b.bw, lqMax = b.maxLq;
        const int w = 2 * bw + 1;
        const size_t rowLen = size_t(w + 2) * N;
        const size_t plane = size_t(lqMax + 2) * rowLen;
        double* const FM = b.work;
        double* const FI = FM + plane;
        double* const EM = FI + plane;
        double* const ring = EM + plane; // FD, BM, BI: two rows each
        double* const s = ring + 6 * rowLen;
        auto row = [&](double* m, int i) { return m + size_t(i) * rowLen + N; };
        auto ringRow = [&](int which, int i) { return ring + size_t(2 * which + (i & 1)) * rowLen + N; };
        auto clear = [&](double* r) { __builtin_memset(r - N, 0, rowLen * sizeof(double)); };
        auto cell = [](double* r, int j) { return r + size_t(j) * N; };
        // Zeroes the cells of a row outside [jb, je], borders included: the
        // cells inside are all written.
        auto clearOutside = [&](double* r, int jb, int je) {
            __builtin_memset(r - N, 0, size_t(jb + 1) * N * sizeof(double));
            const int from = (je >= jb ? je : jb - 1) + 1;
            __builtin_memset(cell(r, from), 0, size_t(w + 1 - from) * N * sizeof(double));
        };

        const BaqModel* md = b.model;
        const V mMM = field(md, &BaqModel::mMM), mMI = field(md, &BaqModel::mMI), mMD = field(md, &BaqModel::mMD);
        const V mIM = field(md, &BaqModel::mIM), mII = field(md, &BaqModel::mII);
        const V mDM = field(md, &BaqModel::mDM), mDD = field(md, &BaqModel::mDD);
        const V startM = field(md, &BaqModel::startM), startI = field(md, &BaqModel::startI);
        const V sM = field(md, &BaqModel::sM), sI = field(md, &BaqModel::sI);
        V lqv;
        for (int l = 0; l < N; ++l) lqv[l] = b.lq[l];
        const V zero = splat(0.0), one = splat(1.0), three = splat(3.0), EI = splat(0.25);

        double* const planes[3] = {FM, FI, EM};
        for (double* m : planes) {
            clear(row(m, 0));
            clear(row(m, lqMax + 1));
        }
        for (int r = 0; r < 6; ++r) __builtin_memset(ring + size_t(r) * rowLen, 0, rowLen * sizeof(double));

        // Forward, each row scaled to sum 1.
        for (int i = 1; i <= lqMax; ++i) {
            double *fm = row(FM, i), *fi = row(FI, i), *em = row(EM, i), *fd = ringRow(0, i);
            int jeMax;
            const V je = bandEnds(b, i, &jeMax);
            const int jb = imax(1, i - bw) - i + bw;
            double* const fresh[4] = {fm, fi, em, fd};
            for (double* r : fresh) clearOutside(r, jb, jeMax);
            double *pm = row(FM, i - 1), *pi = row(FI, i - 1), *pd = ringRow(0, i - 1);
            const V qc = load(b.queryCode + size_t(i) * N);
            const V match = load(b.match + size_t(i) * N), mismatch = load(b.mismatch + size_t(i) * N);
            const M qN = qc > three;
            const int rcOffset = i - bw - 1;
            V sum = zero, prevM = zero, prevD = zero;
            for (int j = jb; j <= jeMax; ++j) {
                const M act = splat(j) <= je;
                const V r = load(b.refCode + size_t(rcOffset + j) * N);
                const V x = (qN | (r > three)) ? one : (qc == r ? match : mismatch);
                store(cell(em, j), act ? x : zero);
                V mj, ij;
                if (i == 1) {
                    mj = x * startM;
                    ij = EI * startI;
                } else {
                    mj = x * (mMM * load(cell(pm, j)) + mIM * load(cell(pi, j)) + mDM * load(cell(pd, j)));
                    ij = EI * (mMI * load(cell(pm, j + 1)) + mII * load(cell(pi, j + 1)));
                }
                V dj = mMD * prevM + mDD * prevD;
                mj = act ? mj : zero;
                ij = act ? ij : zero;
                dj = act ? dj : zero;
                store(cell(fm, j), mj);
                store(cell(fi, j), ij);
                store(cell(fd, j), dj);
                prevM = mj;
                prevD = dj;
                sum = act ? sum + (mj + ij + dj) : sum;
            }
            const V si = sum > zero ? sum : one;
            store(s + size_t(i) * N, si);
            const V y = one / si;
            for (int j = jb; j <= jeMax; ++j) {
                store(cell(fm, j), load(cell(fm, j)) * y);
                store(cell(fi, j), load(cell(fi, j)) * y);
                store(cell(fd, j), load(cell(fd, j)) * y);
            }
        }

        // The posterior of row p from its forward and backward cells.
        auto posterior = [&](int p) {
            int jeMax;
            const V je = bandEnds(b, p, &jeMax);
            const int jb = imax(1, p - bw) - p + bw;
            double *fm = row(FM, p), *fi = row(FI, p), *bm = ringRow(1, p), *bi = ringRow(2, p);
            V sum = zero, best = zero, st = splat(-1.0);
            int k0 = p - bw + jb - 1;
            for (int j = jb; j <= jeMax; ++j, ++k0) {
                const M act = splat(j) <= je;
                const V pm = load(cell(fm, j)) * load(cell(bm, j)), pi = load(cell(fi, j)) * load(cell(bi, j));
                sum = act ? sum + (pm + pi) : sum;
                const M c1 = act & (pm > best);
                best = c1 ? pm : best;
                st = c1 ? splat(double(k0) * 4) : st;
                const M c2 = act & (pi > best);
                best = c2 ? pi : best;
                st = c2 ? splat(double(k0) * 4 + 1) : st;
            }
            store(b.best + size_t(p) * N, best);
            store(b.sum + size_t(p) * N, sum);
            store(b.state + size_t(p) * N, st);
        };

        // Backward with the same scaling; a lane starts at its own last row.
        for (int i = lqMax; i >= 1; --i) {
            double *bm = ringRow(1, i), *bi = ringRow(2, i);
            int jeMax;
            const V je = bandEnds(b, i, &jeMax);
            const int jb = imax(1, i - bw) - i + bw;
            clearOutside(bm, jb, jeMax);
            clearOutside(bi, jb, jeMax);
            const V y = one / load(s + size_t(i) * N);
            const V iv = splat(double(i));
            const M first = lqv == iv, inner = lqv > iv;
            const V firstM = sM * y, firstI = sI * y;
            double *nm = ringRow(1, i + 1), *ni = ringRow(2, i + 1), *ne = row(EM, i + 1);
            V toD = zero;
            for (int j = jeMax; j >= jb; --j) {
                const M act = splat(j) <= je;
                const V toM = load(cell(ne, j)) * load(cell(nm, j));
                const V toI = EI * load(cell(ni, j - 1));
                const V bmv = (mMM * toM + mMI * toI + mMD * toD) * y;
                const V biv = (mIM * toM + mII * toI) * y;
                const V nextD = mDM * toM + mDD * toD;
                const M rec = act & inner, top = act & first;
                store(cell(bm, j), rec ? bmv : (top ? firstM : zero));
                store(cell(bi, j), rec ? biv : (top ? firstI : zero));
                toD = rec ? nextD : toD;
            }
            if (i < lqMax) posterior(i + 1);
        }
        posterior(1);
    }
};

} // namespace
