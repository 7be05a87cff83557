/*
 * Turns a read into per-position engine parameters and, for the haplotype models, limits the
 * scores that come back. Parameter maps are validated first, and a rejected value leaves its field
 * unchanged. loadRead then derives base, insertion, deletion and gap-continuation qualities and
 * passes them to the engine in ascending position order, using the engine's workspace for quality
 * strings the read lacks. Once the haplotypes are scored, capLikelihoods works on the read's row
 * of scores in place. The tumor/normal model holds two haplotype models and forwards each read to
 * one of them.
 */
#include "algo/align/pairhmm/PairHMMModel.h"

#include "algo/align/pairhmm/PairHMMEngine.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

PairHMM::Model::~Model() = default;

namespace {

// Byte accepts integers 0 to 255, Int the 32-bit signed range, and Real any finite value.
enum class Kind { Byte, Int, Real };

// Checks one parameter value; prints the reason and returns false when it is
// unusable, so the caller keeps the old value.
bool checkParam(const char* key, double v, Kind kind, double& out)
{
    if (kind == Kind::Real) {
        // Written as a negated comparison so that NaN, which compares false, is rejected along
        // with the infinities.
        if (!(std::fabs(v) <= DBL_MAX)) {
            std::fprintf(stderr, "PairHMM param %s value %f is out of range\n", key, v);
            return false;
        }
        out = v;
        return true;
    }
    const double x = std::round(v);
    // Tolerates tiny rounding noise: 45.0000000001 becomes 45, while 45.5 is refused. NaN and
    // infinity pass this test, since their difference is NaN, and are stopped by the range check.
    if (std::fabs(x - v) > 1e-9) {
        std::fprintf(stderr, "PairHMM param %s value %f is not an integer\n", key, v);
        return false;
    }
    // These bounds keep the setters' later casts to uint8_t or int within range.
    const double lo = kind == Kind::Byte ? 0 : -2147483648.0;
    const double hi = kind == Kind::Byte ? 255 : 2147483647.0;
    if (!(x >= lo && x <= hi)) {
        std::fprintf(stderr, "PairHMM param %s value %f is out of range\n", key, x);
        return false;
    }
    out = x;
    return true;
}

// An absent key counts as success and keeps the current value. set runs only after the value has
// passed checkParam.
template <typename F>
bool applyParam(const std::map<std::string, double>& params, const char* key, Kind kind, F set)
{
    auto it = params.find(key);
    if (it == params.end())
        return true;
    double v;
    if (!checkParam(key, it->second, kind, v))
        return false;
    set(v);
    return true;
}

// Prints one tab-separated line to stderr. Base qualities are numeric and get 33 added (30 prints
// as '?'), whereas ins and del are already encoded characters. They are the values before
// loadRead's caps and floors.
void writeTrace(const HmmRead& read, const uint8_t* q, const char* ins, const char* del)
{
    const int n = read.length;
    std::fprintf(stderr, "%s\t%u-%u\t", read.name ? read.name : "", read.refStart + 1,
                 read.refEnd);
    std::fwrite(read.bases, 1, size_t(n), stderr);
    std::fputc('\t', stderr);
    for (int p = 0; p < n; ++p)
        std::fputc(q[p] + 33, stderr);
    std::fputc('\t', stderr);
    std::fwrite(ins, 1, size_t(n), stderr);
    std::fputc('\t', stderr);
    std::fwrite(del, 1, size_t(n), stderr);
    std::fputc('\n', stderr);
}

// The tandem repeat that starts right after position p (p < n - 1): unit
// length, copies after p (at least 1) and whole copies ending at p.
void measureRepeat(const uint8_t* b, int n, int p, int& unitLen, int& count)
{
    const uint8_t* unit = b + p + 1;
    int u = 1, c = 1;
    // The caller guarantees p < n - 1, so at least one base follows and a unit of maxU bases still
    // ends inside the read.
    const int maxU = std::min(8, n - 1 - p);
    for (int tryU = 1; tryU <= maxU; ++tryU) {
        int copies = 1;
        for (int pos = p + 1 + tryU;
             pos + tryU <= n && std::memcmp(b + pos, unit, size_t(tryU)) == 0; pos += tryU)
            ++copies;
        // The shortest repeating unit wins. In ACACACG with p = 1, length 1 fails (A, then C), and
        // length 2 finds AC twice.
        if (copies >= 2) {
            u = tryU;
            c = copies;
            break;
        }
    }
    // Counts backwards with the same unit. In the example AC at 0 adds one, giving unit 2 and
    // count 3. Without a forward repeat the unit is one base, so AAC with p = 0 still gives count
    // 2.
    int k = 0;
    for (int pos = p + 1 - u; pos >= 0 && std::memcmp(b + pos, unit, size_t(u)) == 0; pos -= u)
        ++k;
    unitLen = u;
    count = c + k;
}

}  // namespace

// ---------------------------------------------------------------------------
// HaploModel

HaploModel::HaploModel(int pcrIndelModel)
{
    // With 0 the pointer stays null, and loadRead skips the repeat-based adjustment.
    if (pcrIndelModel != 0)
        indelModel_ = std::make_unique<OriginalIndelQualModel>(pcrIndelModel);
}

HaploModel::HaploModel(std::unique_ptr<IndelQualModel> indelModel)
    : indelModel_(std::move(indelModel))
{
}

// setParams silently ignores keys it does not read, so this is how a caller can detect a
// misspelled one. A key added there must be added to this list too.
bool HaploModel::knowsParam(std::string_view key) const
{
    // The keys setParams reads, in its order.
    static constexpr std::string_view kKeys[] = {
        "insQualCap",       "delQualCap",       "constantGCP",           "mapQualCap",
        "baseQualThresh",   "log10MismapRate",  "maxErrorRatePerBase",   "maxErrorsForRead",
        "log10QualPerBase", "filterPoorlyModeledRead", "useSymmetricalCap",
    };
    for (std::string_view k : kKeys)
        if (k == key) return true;
    return false;
}

bool HaploModel::setParams(const std::map<std::string, double>& params)
{
    // &= does not short-circuit: after one bad value the remaining parameters are still applied,
    // and the result only reports that something failed.
    bool ok = true;
    auto byte = [&](const char* key, uint8_t& field) {
        ok &= applyParam(params, key, Kind::Byte, [&](double v) { field = uint8_t(v); });
    };
    auto real = [&](const char* key, double& field) {
        ok &= applyParam(params, key, Kind::Real, [&](double v) { field = v; });
    };
    auto integer = [&](const char* key, int& field) {
        ok &= applyParam(params, key, Kind::Int, [&](double v) { field = int(v); });
    };
    byte("insQualCap", insQualCap);
    byte("delQualCap", delQualCap);
    byte("constantGCP", constantGCP);
    byte("mapQualCap", mapQualCap);
    byte("baseQualThresh", baseQualThresh);
    real("log10MismapRate", log10MismapRate);
    real("maxErrorRatePerBase", maxErrorRatePerBase);
    real("maxErrorsForRead", maxErrorsForRead);
    real("log10QualPerBase", log10QualPerBase);
    integer("filterPoorlyModeledRead", filterPoorlyModeledRead);
    integer("useSymmetricalCap", useSymmetricalCap);
    return ok;
}

void HaploModel::loadRead(const HmmRead& read, PairHMM::Engine& engine, bool trace) const
{
    const int n = read.length;
    uint8_t* w = engine.workspace();
    const uint8_t* q = read.cappedQuals ? read.cappedQuals : read.quals;
    const char* bi = read.cappedBI ? read.cappedBI : read.bi;
    const char* bd = read.cappedBD ? read.cappedBD : read.bd;
    // Missing strings are filled with 'N', which decodes to 78 - 33 = 45. Insertions use workspace
    // bytes n to 2n - 1 and deletions 2n to 3n - 1, so the workspace must hold 3n bytes.
    if (!bi) {
        std::memset(w + n, 'N', size_t(n));
        bi = reinterpret_cast<const char*>(w + n);
    }
    if (!bd) {
        std::memset(w + 2 * n, 'N', size_t(n));
        bd = reinterpret_cast<const char*>(w + 2 * n);
    }
    const uint8_t* b = read.bases;
    // A mapQualCap of 0 means the read's own mapping quality is the limit.
    const uint8_t cap = mapQualCap ? mapQualCap : read.mapQual;
    const uint8_t gcp = constantGCP & 0x7f;
    for (int p = 0; p < n; ++p) {
        // The mask keeps decoded qualities below 128, as the engine requires.
        uint8_t ins = uint8_t(bi[p] - 33) & 0x7f;
        uint8_t del = uint8_t(bd[p] - 33) & 0x7f;
        // The last position is excluded because no base follows it to start a repeat.
        if (p < n - 1 && indelModel_) {
            int u, count;
            measureRepeat(b, n, p, u, count);
            indelModel_->adjustIndelQuals(b + p + 1, u, count, ins, del);
        }
        // The floor is applied after the cap, so even a cap of 3 yields 6.
        ins = std::max<uint8_t>(std::min(ins, insQualCap), 6);
        del = std::max<uint8_t>(std::min(del, delQualCap), 6);
        // Capping comes before the threshold, so poor mapping can also push a base down to 6:
        // quality 30 with cap 10 and threshold 18 ends as 6.
        uint8_t base = std::min<uint8_t>(q[p] & 0x7f, cap);
        if (base < baseQualThresh)
            base = 6;
        engine.setReadPosition(n, p, base, ins, del, gcp);
    }
    if (trace)
        writeTrace(read, q, bi, bd);
}

void HaploModel::capLikelihoods(const HmmRead& read, double* row, int nAlleles,
                                int refIndex) const
{
    // The lowest acceptable best score. With length 40, rate 0.02, at most 2 errors and -4 per
    // base, ceil(0.8) = 1 gives -4; longer reads stop at -8.
    const double T = std::min(std::ceil(read.length * maxErrorRatePerBase), maxErrorsForRead) *
                     log10QualPerBase;
    // The reference takes part only under useSymmetricalCap, and NaN scores are skipped. If no
    // score qualifies, best and floor stay at minus infinity and nothing is raised.
    double best = -std::numeric_limits<double>::infinity();
    for (int a = 0; a < nAlleles; ++a)
        if ((useSymmetricalCap || a != refIndex) && !std::isnan(row[a]))
            best = std::max(best, row[a]);
    // With best -5 and log10MismapRate -4.5, a score of -20 is raised to -9.5. The reference is
    // raised too, even when it did not count towards best; NaN entries stay NaN.
    const double floor = best + log10MismapRate;
    for (int a = 0; a < nAlleles; ++a)
        if (row[a] < floor)
            row[a] = floor;
    // A negative refIndex means there is no reference. A NaN reference score leaves best in place,
    // because std::max keeps its first argument when the comparison is false.
    const double bestAll = refIndex >= 0 ? std::max(best, row[refIndex]) : best;
    // The read is marked through row[0] alone; the other scores keep their values.
    if (T > bestAll && filterPoorlyModeledRead)
        row[0] = std::numeric_limits<double>::quiet_NaN();
}

// ---------------------------------------------------------------------------
// TumorNormalModel

TumorNormalModel::TumorNormalModel(int pcrIndelModel, int normalSample)
    : normalSample(normalSample), tumor(pcrIndelModel), normal(pcrIndelModel)
{
    // A nonzero cap replaces the read's mapping quality as the limit, so base qualities in the
    // normal sample are cut at 60 whatever its mapQual.
    normal.setParams({{"mapQualCap", 60}});
}

TumorNormalModel::TumorNormalModel(const std::string& indelTablePath, int normalSample)
    : TumorNormalModel(std::make_unique<IndelQualCalTable>(indelTablePath), normalSample)
{
}

// The table is read once, so that its warnings are printed once.
TumorNormalModel::TumorNormalModel(std::unique_ptr<IndelQualCalTable> table, int normalSample)
    : normalSample(normalSample), tumor(std::make_unique<IndelQualCalTable>(*table)), normal(std::move(table))
{
    // Members initialize in declaration order, not list order. tumor must therefore be declared
    // before normal, since the move empties table and the copy dereferences it.
    normal.setParams({{"mapQualCap", 60}});
}

bool TumorNormalModel::knowsParam(std::string_view key) const
{
    // Both inner models accept the same keys, so tumor answers for either prefix. Only one prefix
    // is stripped: normal:tumor:insQualCap is unknown.
    for (std::string_view prefix : {std::string_view("normal:"), std::string_view("tumor:")})
        if (key.starts_with(prefix)) return tumor.knowsParam(key.substr(prefix.size()));
    return tumor.knowsParam(key);
}

bool TumorNormalModel::setParams(const std::map<std::string, double>& params)
{
    static constexpr std::string_view kNormal = "normal:", kTumor = "tumor:";
    // Splits the map by prefix: normal:insQualCap reaches n as insQualCap, and an unprefixed key
    // goes into both maps.
    std::map<std::string, double> t, n;
    for (const auto& [key, v] : params) {
        if (key.starts_with(kNormal))
            n[key.substr(kNormal.size())] = v;
        else if (key.starts_with(kTumor))
            t[key.substr(kTumor.size())] = v;
        else
            t[key] = n[key] = v;
    }
    return tumor.setParams(t) && normal.setParams(n);
}

void TumorNormalModel::loadRead(const HmmRead& read, PairHMM::Engine& engine, bool trace) const
{
    // capLikelihoods selects through pick(read) as well, so a read's scores are limited by the
    // model that loaded it.
    pick(read).loadRead(read, engine, trace);
}

void TumorNormalModel::capLikelihoods(const HmmRead& read, double* row, int nAlleles,
                                      int refIndex) const
{
    pick(read).capLikelihoods(read, row, nAlleles, refIndex);
}

// ---------------------------------------------------------------------------
// IndelModel

IndelModel::IndelModel(uint8_t gapOpen, uint8_t gapCont) : gapOpen_(gapOpen), gapCont_(gapCont)
{
    buildTable();
}

void IndelModel::buildTable()
{
    // Runs of up to three bases keep the full gap-open quality, then each further base lowers it
    // by one, down to 30. With 45, a run of 10 gets 38 and runs of 18 or more get 30.
    indelGapOpenTable_[0] = gapOpen_;
    for (int n = 1; n < 20; ++n) {
        const int g = gapOpen_;
        indelGapOpenTable_[n] = uint8_t(n <= 3 ? g : std::max(g - (n - 3), 30));
    }
}

bool IndelModel::setParams(const std::map<std::string, double>& params)
{
    bool ok = true;
    const uint8_t oldOpen = gapOpen_;
    ok &= applyParam(params, "indelGOP", Kind::Byte, [&](double v) { gapOpen_ = uint8_t(v); });
    ok &= applyParam(params, "indelGCP", Kind::Byte, [&](double v) { gapCont_ = uint8_t(v); });
    // The table depends on gapOpen_ alone; gapCont_ is read directly by loadRead and needs no
    // rebuild.
    if (gapOpen_ != oldOpen)
        buildTable();
    return ok;
}

void IndelModel::loadRead(const HmmRead& read, PairHMM::Engine& engine, bool trace) const
{
    const int n = read.length;
    const uint8_t* q = read.quals;
    const char* ins = read.bi;
    const char* del = read.bd;
    // If either string is missing, both are replaced, so a single supplied one is not used.
    if (!(ins && del)) {
        // One array from the homopolymer runs serves for both.
        char* w = reinterpret_cast<char*>(engine.workspace());
        for (int start = 0; start < n;) {
            int end = start + 1;
            while (end < n && read.bases[end] == read.bases[start])
                ++end;
            // Runs longer than 19 share the last table entry. The 33 added here is subtracted
            // again below: with gap open 45, a run of 5 stores 43 as 'L' for all five positions.
            const char c = char(indelGapOpenTable_[std::min(end - start, 19)] + 33);
            std::memset(w + start, c, size_t(end - start));
            start = end;
        }
        ins = del = w;
    }
    const uint8_t gcp = gapCont_ & 0x7f;
    // Unlike HaploModel, this applies no caps, floors or base-quality threshold; values are only
    // masked to stay below 128.
    for (int p = 0; p < n; ++p)
        engine.setReadPosition(n, p, q[p] & 0x7f, uint8_t(ins[p] - 33) & 0x7f,
                               uint8_t(del[p] - 33) & 0x7f, gcp);
    if (trace)
        writeTrace(read, q, ins, del);
}
