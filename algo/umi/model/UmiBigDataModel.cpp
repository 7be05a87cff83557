/*
 * Estimates PCR error factors from per-site allele counts and turns them into tree models for
 * bases and indels. accumLocus adds reads to a count table; train condenses the table into
 * SiteSummary records, tries threshold pairs from strict to loose until calcMu and create_mu_model
 * yield a vector mu, and installs a model built from it. calcMu gives at most seven raw slopes,
 * which create_mu_model smooths and extends along an exponential. Bases and indels share this path
 * and differ in quality corrections, the second pass and the parameter layout.
 */
#include "algo/umi/model/UmiBigDataModel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/LogSpace.h"

namespace UMI_MODEL {

namespace {

// Families per size a slope needs before it counts.
constexpr int64_t kMinFamilies = 100000;
// The smallest threshold of families of two a site may need: sites below it
// can never qualify and are not summarised.
constexpr int64_t kLowestNx = 50;
// 10/9: the geometric sum of lengths at extension 0.1.
constexpr double kTenNinths = 1.1111111111111112;
// Tried in this order, strictest first. No entry may be lower than kLowestNx, because train drops
// sites at or below that count beforehand.
constexpr int64_t kNx[4] = {200, 150, 100, 50};
constexpr double kPx[5] = {0.99, 0.98, 0.97, 0.96, 0.95};

// Limits on the ratio of factor 1 to factor 2, applied at the end of calcMu. An unset variable
// gives its default, so load also undoes earlier overrides; text that is not a number becomes 0.
struct CycleBounds {
    int32_t lb = 5, ub = 50;
    CycleBounds() { load(); }
    void load()
    {
        const char* l = std::getenv("pcr_cycle_lb");
        const char* u = std::getenv("pcr_cycle_ub");
        lb = l ? std::atoi(l) : 5;
        ub = u ? std::atoi(u) : 50;
    }
};
CycleBounds& cycleBounds()
{
    static CycleBounds b;
    return b;
}

// Looks the variable up on every call, unlike the cached cycle bounds. Text that is not a number
// gives 0, not the fallback.
double envDouble(const char* name, double fallback)
{
    const char* v = std::getenv(name);
    return v ? std::atof(v) : fallback;
}

// The shared part of the two estimators.
void calcMu(const std::vector<SiteSummary>& summaries, double out[8], int64_t Nx, bool bypass, bool debug, double px,
            bool bases)
{
    for (int i = 0; i < 8; ++i) out[i] = 0;
    if (debug) std::fprintf(stderr, "%s: Nx_thresh = %ld, px_thresh = %f\n", bases ? "calc_mu_base" : "calc_mu_indel", long(Nx), px);
    std::vector<const SiteSummary*> sites;
    // The family count must exceed Nx, while the share in agreement may equal its limit: with Nx =
    // 200 and px = 0.99, a site of 201 families passes with 199 in agreement.
    for (const SiteSummary& s : summaries)
        if (s.F[2] > Nx && s.C[2][0] >= int64_t(std::rint(double(s.F[2]) * px))) sites.push_back(&s);
    // g is the number of disagreeing reads. A family needs at least g reads to hold them, and
    // families of one are left out, hence the lower bound on n.
    for (int g = 1; g <= 7; ++g) {
        double Fs[9] = {}, Cs[9] = {}, Ss[9] = {};
        for (const SiteSummary* s : sites)
            for (int n = std::max(2, g); n <= 8; ++n) {
                Fs[n] += double(s->F[n]);
                Cs[n] += double(s->C[n][g]);
                Ss[n] += double(s->S[n][g]);
            }
        std::vector<int> usable;
        double e[9] = {};
        for (int n = std::max(2, g); n <= 8; ++n) {
            if (Fs[n] <= double(kMinFamilies)) continue;
            usable.push_back(n);
            // The mean quality per read is divided by 20 instead of 10, which gives the square
            // root of its error probability: a mean of 40 gives 0.01, and e * e is then 0.0001.
            e[n] = bases ? pow10(Ss[n] / (n * Cs[n]) / -20) : 0.0;
            if (debug && bases)
                std::fprintf(stderr, "u%zu: %d %ld %ld %g %g\n", size_t(g), n, long(Fs[n]), long(Cs[n]), Cs[n] / Fs[n], e[n]);
            else if (debug)
                std::fprintf(stderr, "u%zu: %d %ld %ld %g\n", size_t(g), n, long(Fs[n]), long(Cs[n]), Cs[n] / Fs[n]);
        }
        if (usable.size() < 2) continue;
        struct Point {
            double x, y, e;
        };
        std::vector<Point> points;
        // At most three sizes are taken, smallest first. With all sizes usable and g = 2 these are
        // n = 2, 3, 4 at x = 1, 2, 3.
        for (int n : usable) {
            if (points.size() == 3) break;
            const double x = n + 1 - g;
            if (bases && g == 1) {
                const double y = Cs[n] / Fs[n] + (x - 1) * x * e[n] * e[n];
                // eMean is later taken off the slope, so a size whose e reaches its own slope y /
                // x would leave nothing positive. Failing sizes are skipped until a first point
                // exists; after that a failure ends the list.
                if (!bypass && e[n] >= y / x) {
                    if (points.empty()) continue;
                    break;
                }
                points.push_back({x, y, e[n]});
            } else {
                points.push_back({x, Cs[n] / Fs[n], e[n]});
            }
        }
        // Without a slope for single errors all of out stays 0, which create_mu_model and
        // fallbackMu both reject.
        if (g == 1 && points.size() < 2) return;
        // The smallest size is dropped from the fit, except at g = 1 with exactly two points. For
        // larger g with two points the slope rests on the second alone.
        const size_t first = (g == 1 && points.size() == 2) ? 0 : 1;
        double sxy = 0, sxx = 0, eMean = 0, e2Mean = 0;
        for (size_t i = first; i < points.size(); ++i) {
            sxy += points[i].x * points[i].y;
            sxx += points[i].x * points[i].x;
            eMean += points[i].e;
            e2Mean += points[i].e * points[i].e;
        }
        const double used = double(points.size() - first);
        // Least squares for a line through the origin. Points (3, 0.003) and (4, 0.004) give 0.025
        // / 25 = 0.001.
        const double u = sxy / sxx;
        double chi2 = 0;
        for (size_t i = first; i < points.size(); ++i) chi2 += std::pow(points[i].y - u * points[i].x, 2);
        eMean /= used;
        e2Mean /= used;
        if (debug && bases)
            std::fprintf(stderr, "u%zu = %gn + %g, chi2 = %g, e = %g, N = %d\n", size_t(g), u, 0.0, chi2, eMean, int(used));
        else if (debug)
            std::fprintf(stderr, "u%zu = %gn + %g, chi2 = %g, N = %d\n", size_t(g), u, 0.0, chi2, int(used));
        if (bases && g == 1)
            out[1] = u - eMean;
        else if (bases && g == 2)
            out[2] = u - e2Mean / 3;
        else
            out[g] = u;
    }
    // Keeps factor 2 above a positive factor 3, so that a weak estimate for pairs does not end the
    // falling run in create_mu_model.
    if (out[3] > 0 && 1.5 * out[3] >= out[2]) out[2] = 1.5 * out[3];
    const CycleBounds& cb = cycleBounds();
    // Factor 2 must be final here, since factor 1 is bounded relative to it. With the defaults, h
    // above 49 sets factor 1 to 50 times factor 2, and h below 4 sets it to 5 times. Between them
    // h = 9 scales factor 1 by 1.1, for a new ratio of 9.9.
    const double h = out[1] / out[2];
    if (h > cb.ub - 1)
        out[1] = cb.ub * out[2];
    else if (h < cb.lb - 1)
        out[1] = cb.lb * out[2];
    else
        out[1] = out[1] * (1 + 1 / (h + 1));
}

// The fallback when no threshold pair gives a model: powers of ten below
// the single-read estimate.
bool fallbackMu(const double out[8], std::vector<double>& mu)
{
    if (!(out[1] > 0)) return false;
    // With out[1] = 1e-4 and out[2] = 1e-5, mu becomes 1e-4, 1e-5, 1e-6 and so on down to 1e-9,
    // six factors in all.
    mu.assign(1, out[1]);
    const double scale = out[2] > 0 ? out[2] : out[1];
    const int steps = out[2] > 0 ? 5 : 6;
    double f = 1;
    for (int i = 0; i < steps; ++i, f *= 0.1) mu.push_back(scale * f);
    return true;
}

// Stops at the first threshold pair whose result create_mu_model accepts; withBypass adds a second
// round without the quality test. out holds the last attempt, so the fallback works from the
// loosest pair, 50 and 0.95. mu is written only on success.
template <typename Estimate>
bool estimate(Estimate&& calc, const std::vector<double>& borrowed, std::vector<double>& mu, bool debug, bool withBypass)
{
    double out[8] = {};
    bool announced = false;
    for (int pass = 0; pass < (withBypass ? 2 : 1); ++pass) {
        const bool bypass = pass == 1;
        for (int64_t Nx : kNx)
            for (double px : kPx) {
                if (bypass && debug && !announced) {
                    std::fprintf(stderr, "try calc_mu_base by bypassing the bq check\n");
                    announced = true;
                }
                calc(out, Nx, bypass, px);
                if (create_mu_model(out, borrowed.empty() ? nullptr : &borrowed, mu, debug)) {
                    if (debug && !(Nx == 200 && px == 0.99)) std::fprintf(stderr, "px_thresh = %f Nx_thresh = %d\n", px, int(Nx));
                    return true;
                }
            }
    }
    return fallbackMu(out, mu);
}

void summarise(const AlleleCount::BasePart& b, SiteSummary& s)
{
    // counts is indexed from 0, so families of n sit at n - 1. Without a full cell array C stays
    // 0, and the site then fails the agreement test in calcMu.
    for (int n = 2; n <= 8; ++n) {
        s.F[n] = b.counts[n - 1];
        if (b.cells.size() != size_t(kAlleleCells)) continue;
        for (int k = 0; k <= n; ++k) {
            s.C[n][k] = b.cells[size_t(familyCell(n, k))].count;
            s.S[n][k] = b.cells[size_t(familyCell(n, k))].qualSum;
        }
    }
    s.observations = b.depth;
}

void summarise(const AlleleCount::IndelPart& d, SiteSummary& s)
{
    for (int n = 2; n <= 8; ++n) {
        s.F[n] = d.counts[n - 1];
        if (d.cells.size() != size_t(kAlleleCells)) continue;
        for (int k = 0; k <= n; ++k) s.C[n][k] = d.cells[size_t(familyCell(n, k))];
    }
    s.observations = d.depth;
    s.deletions = d.sum;
    s.insertions = d.extra;
}

} // namespace

void reloadBigDataEnvironment() { cycleBounds().load(); }

void calc_mu_base(const std::vector<SiteSummary>& summaries, double out[8], int64_t Nx, bool bypass, bool debug, double px)
{
    calcMu(summaries, out, Nx, bypass, debug, px, true);
}

void calc_mu_indel(const std::vector<SiteSummary>& summaries, double out[8], int64_t Nx, bool debug, double px)
{
    calcMu(summaries, out, Nx, false, debug, px, false);
}

bool create_mu_model(const double out[8], const std::vector<double>* borrowed, std::vector<double>& mu, bool debug)
{
    // Borrowed factors are relative to factor 1: with out[1] = 0.001 a borrowed 0.1 becomes
    // 0.0001.
    if (borrowed) {
        // A scale that is not a positive number would give a NaN or all-zero model.
        if (!(out[1] > 0) || !std::isfinite(out[1])) return false;
        mu = *borrowed;
        for (double& v : mu) v *= out[1];
        return true;
    }
    int k = 1;
    if (debug) std::fprintf(stderr, "mu %d %g\n", 1, out[1]);
    // k ends at the last factor of the strictly falling run from out[1]; later factors stay out of
    // the fit.
    while (k + 1 <= 7 && !(out[k + 1] >= out[k])) {
        ++k;
        if (debug) std::fprintf(stderr, "mu %d %g\n", k, out[k]);
    }
    int a = 0;
    for (int x = 2; x <= k && out[x] > 0; ++x) ++a;
    int s = 2, n = a;
    // With more than three usable factors the fit leaves factor 2 out. If all seven fall and are
    // positive, a is 6 and the fit covers factors 3 to 7.
    if (a > 3) {
        s = 3;
        n = a - 1;
    }
    const double cutoff = envDouble("mu_model_cutoff", 1e-5);
    const double floor = envDouble("mu_cutoff", 1e-20);
    while (n > 3 && out[s + n - 1] < cutoff) --n;
    // A line needs two points; n of at least 2 also keeps skk above 0.
    if (n <= 1) {
        if (debug) std::fprintf(stderr, "create_mu_model failed for lack of data\n");
        return false;
    }
    double mk = 0, my = 0;
    for (int x = s; x < s + n; ++x) {
        mk += x;
        my += std::log(out[x]);
    }
    mk /= n;
    my /= n;
    double sky = 0, skk = 0, sk = 0, sy = 0;
    for (int x = s; x < s + n; ++x) {
        sky += (x - mk) * std::log(out[x]);
        skk += (x - mk) * (x - mk);
        sk += x;
        sy += std::log(out[x]);
    }
    // Straight line through log(out[x]) against x. The fitted values fall strictly, so b is
    // negative and the modelled tail shrinks with l.
    const double b = sky / skk;
    const double a0 = (sy - b * sk) / n;
    double chi2 = 0;
    for (int x = s; x < s + n; ++x) chi2 += std::pow(std::log(out[x]) - a0 - b * x, 2);
    const double A = std::exp(a0);
    if (debug) {
        std::fprintf(stderr, "log(mu_n) = %gn + %g, chi2 = %g, N = %d\n", b, a0, chi2, n);
        std::fprintf(stderr, "mu_n = %gexp(%gn)\n", A, b);
    }
    mu.clear();
    for (int l = 1; l <= 63; ++l) {
        // Measured values are kept up to factor s + 1 whatever their size, then to the end of the
        // fit if they reach the cutoff. A factor not below its predecessor is replaced by the
        // curve. The test l <= 7 comes first because out has 8 elements.
        const bool measured = l <= 7 && (l <= s + 1 || (l < s + n && out[l] >= cutoff)) && (l == 1 || out[l] < out[l - 1]);
        if (measured) {
            mu.push_back(out[l]);
            continue;
        }
        const double Q = A * std::exp(b * l);
        if (Q < floor) break;
        if (debug && l <= 7 && out[l] > 0)
            std::fprintf(stderr, "mu_%d: %g --> %g, delta %g(%.1f%%)\n", l, out[l], Q, Q - out[l], (Q - out[l]) / out[l] * 100);
        mu.push_back(Q);
    }
    if (debug) {
        std::fprintf(stderr, "modeled mu:\n");
        for (size_t i = 0; i < mu.size(); ++i) std::fprintf(stderr, "mu[%zu] = %g\n", i + 1, mu[i]);
    }
    return true;
}

// ---- bases -----------------------------------------------------------------------------------

std::unique_ptr<ErrorModel> UMIBaseErrorModelByBigData::newErrorModel(const double* params, int n) const
{
    auto m = std::make_unique<PCRAsBranchTreeBaseErrorModel>();
    m->setMu(0, params, n);
    return m;
}

void UMIBaseErrorModelByBigData::install(std::unique_ptr<PCRAsBranchTreeBaseErrorModel> m)
{
    // The raw pointer has to be taken before the move, which leaves m empty.
    tree_ = m.get();
    installOne(std::move(m));
}

bool UMIBaseErrorModelByBigData::train(const LocusAlleleCount& table)
{
    const bool debug = settings_.err_model_debug != 0;
    std::vector<SiteSummary> summaries;
    for (const auto& [iv, sites] : table.intervals())
        for (const AlleleCount& site : sites) {
            if (site.base.counts[1] <= kLowestNx) continue;
            summaries.emplace_back();
            summarise(site.base, summaries.back());
        }
    auto calc = [&](double out[8], int64_t Nx, bool bypass, double px) { calc_mu_base(summaries, out, Nx, bypass, debug, px); };
    // The fit works on a copy, so mu changes only after it has succeeded.
    std::vector<double> fitted = mu;
    if (!estimate(calc, borrowedFactors, fitted, debug, true)) return false;
    mu = fitted;
    auto m = std::make_unique<PCRAsBranchTreeBaseErrorModel>();
    m->setMu(0, mu.data(), int(mu.size()));
    install(std::move(m));
    return true;
}

void UMIBaseErrorModelByBigData::accumLocus(const ModelContext* ctx, const Datum& datum, LocusAlleleCount& table) const
{
    const auto* d = dynamic_cast<const DatumWithReads*>(&datum);
    if (!d || d->columns <= 0) return;
    calcBaseConsensus(ctx, settings_.err_model_train_min_base_qual, d->reads, nullptr, d->clips, d->winStart, d->winEnd,
                      d->columns, d->rawCigar, d->cigar, nullptr, nullptr, &table, true);
}

void UMIBaseErrorModelByBigData::save(const std::string& path) const
{
    if (!tree_) return;
    writeModelFile(path, [this](FILE* f) { return tree_->write(f); });
}

void UMIBaseErrorModelByBigData::load(const std::string& path)
{
    auto m = std::make_unique<PCRAsBranchTreeBaseErrorModel>();
    // The payload must end the file: a count that says less is corrupt.
    readModelFile(path, [&m](FILE* f) { return m->readParams(f) && std::fgetc(f) == EOF; });
    // readParams fills only the staged copy readMu_, so build has to come before mu is read.
    m->build();
    mu = m->mu();
    install(std::move(m));
}

// ---- indels ----------------------------------------------------------------------------------

std::unique_ptr<ErrorModel> UMIIndelErrorModelByBigData::newErrorModel(const double* params, int n) const
{
    auto m = std::make_unique<PCRAsBranchTreeIndelErrorModel>();
    m->setMu(settings_.indel_err_cutoff, params, n);
    return m;
}

void UMIIndelErrorModelByBigData::install(std::unique_ptr<PCRAsBranchTreeIndelErrorModel> m)
{
    tree_ = m.get();
    installOne(std::move(m));
}

bool UMIIndelErrorModelByBigData::train(const LocusAlleleCount& table)
{
    const bool debug = settings_.err_model_debug != 0;
    std::vector<SiteSummary> summaries;
    int64_t nObs = 0, nDel = 0, nIns = 0;
    for (const auto& [iv, sites] : table.intervals())
        for (const AlleleCount& site : sites) {
            // The totals are taken before the size filter below, so sites too shallow for the fit
            // still shape the split between deletions and insertions.
            if (site.indel.major != 2) continue;
            nObs += site.indel.depth;
            nDel += site.indel.sum;
            nIns += site.indel.extra;
            if (site.indel.counts[1] <= kLowestNx) continue;
            summaries.emplace_back();
            summarise(site.indel, summaries.back());
        }
    const int64_t nIndel = nDel + nIns;
    const double delFrac = nIndel ? double(nDel) / double(nIndel) : 0.0;
    const double insFrac = nIndel ? double(nIns) / double(nIndel) : 0.0;
    std::fprintf(stderr, "total nObs %ld nIndel %ld %f nDel %ld %f nIns %ld %f\n", long(nObs), long(nIndel),
                 nObs ? double(nIndel) / double(nObs) : 0.0, long(nDel), delFrac, long(nIns), insFrac);
    // The bypass argument is ignored. Without a quality test a second pass would repeat the first,
    // so estimate is told to run one.
    auto calc = [&](double out[8], int64_t Nx, bool, double px) { calc_mu_indel(summaries, out, Nx, debug, px); };
    std::vector<double> fitted = mu;
    if (!estimate(calc, borrowedFactors, fitted, debug, false)) return false;
    mu = fitted;
    const size_t m = mu.size();
    // Two halves, deletions then insertions, each with m factors and an extension value. Dividing
    // by 10/9 makes the sum over all lengths come back to mu: 0.001 with 60% deletions gives
    // 0.00054, and 0.00054 * 10 / 9 is 0.0006.
    std::vector<double> v(2 * m + 2, 0.0);
    for (size_t k = 0; k < m; ++k) {
        v[k] = mu[k] * delFrac / kTenNinths;
        v[m + 1 + k] = mu[k] * insFrac / kTenNinths;
    }
    // kTenNinths is 1 / (1 - 0.1), so it must change together with these values.
    v[m] = 0.1;
    v[2 * m + 1] = 0.1;
    auto model = std::make_unique<PCRAsBranchTreeIndelErrorModel>();
    model->setMu(settings_.indel_err_cutoff, v.data(), int(v.size()));
    install(std::move(model));
    return true;
}

void UMIIndelErrorModelByBigData::accumLocus(const ModelContext* ctx, const Datum& datum, LocusAlleleCount& table) const
{
    const auto* d = dynamic_cast<const DatumWithReads*>(&datum);
    if (!d || d->columns <= 0) return;
    calcIndelConsensus(ctx, d->reads, nullptr, d->clips, d->winStart, d->winEnd, d->columns, d->rawCigar, d->cigar,
                       nullptr, nullptr, &table, nullptr, nullptr, nullptr, nullptr, true);
}

void UMIIndelErrorModelByBigData::save(const std::string& path) const
{
    if (!tree_) return;
    writeModelFile(path, [this](FILE* f) { return tree_->write(f); });
}

void UMIIndelErrorModelByBigData::load(const std::string& path)
{
    auto m = std::make_unique<PCRAsBranchTreeIndelErrorModel>();
    // The payload must end the file: a count that says less is corrupt.
    readModelFile(path, [&m](FILE* f) { return m->readParams(f) && std::fgetc(f) == EOF; });
    m->build();
    install(std::move(m));
}

} // namespace UMI_MODEL
