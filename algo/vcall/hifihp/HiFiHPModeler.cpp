/*
 * Turns aligned reads into a text of insertion and deletion qualities for short repeats. An Engine
 * works window by window: exec finds repeats in the reference, tallies the copies that spanning
 * reads show, and keeps a site's tally only when it agrees with the reference count. done hands
 * the shard's counts to merge, which folds them into the modeler's map, and finish writes the
 * optional detail text and the model. Engines clone the known-site readers opened in init, so init
 * has to come first. writeModel pools the units of one class and estimates each pool.
 */
#include "algo/vcall/hifihp/HiFiHPModeler.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/vcall/hifihp/RepeatSimContext.h"
#include "algo/vcall/hifihp/hifihp_internal.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

using namespace hifihp;

namespace {

Logger logger("RepeatModel");

// Row order matters: the constructor maps the short option k to row 9, so adding or moving a row
// before known_sites means changing that index too.
const OptionSpec kOptions[] = {
    {"detail", 1, 0, nullptr},
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 2)"},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 4)"},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
    {"min_map_qual", 1, 0, nullptr},
    {"min_decay", 1, 0, nullptr},
    {"min_group_count", 1, 0, nullptr},
    {"phased", 2, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"known_sites", 1, 'k', nullptr},
    {nullptr, 0, 0, nullptr},
};

// With phased set, a read that is not a BAMRead or has no HP tag is turned away too. exec applies
// this test to both the error profile and the sweep, so they see the same reads.
bool usable(const Read& r, const HiFiHPModeler::Param& p)
{
    if (r.mapq < p.minMapQual) return false;
    if (!p.phased) return true;
    const auto* b = dynamic_cast<const BAMRead*>(&r);
    const uint8_t* tag = b ? bam_find_tag(&b->bam, "HP") : nullptr;
    return tag && bam_tag_int(tag) == 1;
}

} // namespace

// ---- the algo ----

HiFiHPModeler::HiFiHPModeler(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    OptionSet options(kOptions);
    if (showUsage("Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                  "         --algo %s [algo_options]\n\n",
                  options))
        return;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c == 'k')
            index = 9;
        else if (c != 0)
            throw InvalidArgument(name + ": invalid option");
        const std::string opt = kOptions[index].name;
        const char* arg = optarg;
        auto invalid = [&] { return InvalidArgument(name + ": invalid " + opt + " " + (arg ? arg : "")); };
        auto integer = [&](int32_t& out, long long low, long long high) {
            if (!parseIntStrict(arg, low, high, out)) throw invalid();
        };
        if (opt == "detail") {
            detail = arg;
        } else if (opt == "max_repeat_unit_size") {
            // The key holds ten unit bases.
            integer(param.maxRepeatUnitSize, 1, kMaxKeyedUnit);
        } else if (opt == "min_repeat_count") {
            integer(param.minRepeatCount, 3, INT32_MAX);
        } else if (opt == "max_repeat_count") {
            integer(param.maxRepeatCount, 3, INT32_MAX);
        } else if (opt == "min_map_qual") {
            integer(param.minMapQual, 0, 255);
        } else if (opt == "min_decay") {
            // The negated >= refuses NaN as well. A value below 1 would let counts grow away from
            // the reference length and still pass as decay.
            if (!parseDoubleStrict(arg, param.minDecay) || !(param.minDecay >= 1)) throw invalid();
        } else if (opt == "min_group_count") {
            integer(param.minGroupCount, 0, INT32_MAX);
        } else if (opt == "phased") {
            param.phased = !arg || arg[0] != '0';
        } else if (opt == "read_flag_mask") {
            param.readMask = parseReadFlagMask(param.readMask, arg, param.fixedBits);
        } else if (opt == "known_sites") {
            knownSitePaths.emplace_back(arg);
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    for (const std::string& k : knownSitePaths) planInput(name + " --known_sites", k);
    planOutput(name + " output", output);
    if (!detail.empty()) planOutput(name + " --detail", detail);
    // Checked after the loop because either option may come first or keep its default:
    // max_repeat_count 3 is in range by itself but fails against the default minimum of 4.
    if (param.maxRepeatCount < param.minRepeatCount)
        throw InvalidArgument(name + ": max_repeat_count smaller than min_repeat_count (" +
                              std::to_string(param.maxRepeatCount) + " < " + std::to_string(param.minRepeatCount) +
                              ")");
    if (!ctx.reference) {
        throw InvalidArgument(ctx.reads ? format_message("%s: Missing reference", name.c_str())
                                        : format_message("%s: Missing reference and bam input", name.c_str()));
    }
    if (!ctx.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
}

HiFiHPModeler::~HiFiHPModeler()
{
    knownSiteReaders.clear();
}


void HiFiHPModeler::init()
{
    Algo::init();
    if (context.mode == kModeHelp) return;
    knownSiteReaders = openKnownSites(context, name, knownSitePaths);
}

// A key new to the target takes over the other vector by swap, so from is used up. On a length
// mismatch the keys already visited stay added, so false leaves into partly merged.
bool HiFiHPModeler::mergeCounts(RepeatCountMap& into, RepeatCountMap& from)
{
    for (auto& [key, counter] : from) {
        std::vector<uint32_t>& mine = into[key].counters;
        if (mine.empty()) {
            mine.swap(counter.counters);
            continue;
        }
        if (mine.size() != counter.counters.size()) return false;
        for (size_t i = 0; i < mine.size(); ++i) mine[i] += counter.counters[i];
    }
    return true;
}

void HiFiHPModeler::merge(const Shard&, Algo::Result* r)
{
    if (!r) return;
    // Taking ownership first frees the result on each path below, including one of another type
    // and the throw.
    std::unique_ptr<Algo::Result> owned(r);
    auto* result = dynamic_cast<Result*>(r);
    if (!result) return;
    if (!mergeCounts(counts, result->counts))
        throw RuntimeError(name + ": repeat counts of one class differ in length between shards");
    unkeyable += result->unkeyable;
    tooLong += result->tooLong;
}

void HiFiHPModeler::writeDetail(FILE* out, const RepeatCountMap& counts)
{
    for (const auto& [key, counter] : counts) {
        std::fprintf(out, "%s\t%d", keyUnit(key).c_str(), int(keyCount(key)));
        for (size_t i = 0; i < counter.counters.size(); ++i)
            if (counter.counters[i]) std::fprintf(out, "%c%d:%u", i == 0 ? '\t' : ',', int(i), counter.counters[i]);
        std::fputc('\n', out);
    }
}

void HiFiHPModeler::finish()
{
    if (unkeyable)
        logger.info("%s: %llu repeat site(s) left out: 256 or more copies, or a unit of other letters than A, C, G, T",
                    name.c_str(), static_cast<unsigned long long>(unkeyable));
    if (tooLong)
        logger.info("%s: %llu repeat(s) longer than max_repeat_unit_size x max_repeat_count bases left out", name.c_str(),
                    static_cast<unsigned long long>(tooLong));
    if (!detail.empty()) {
        TextOutput out(name, "Failed open detail file", detail);
        writeDetail(out.file(), counts);
        out.commit();
    }
    TextOutput out(name, "Failed open output file", output);
    writeModel(out.file(), counts, param);
    out.commit();
}

// ---- estimation ----

namespace hifihp {

// The set sorts and drops duplicates: AC gives AC, CA, GT, TG, while AT is its own reverse
// complement and gives just AT and TA.
std::vector<std::string> unitMembers(const std::string& unit)
{
    std::set<std::string> members;
    std::string rc(unit.rbegin(), unit.rend());
    for (char& b : rc) b = b == 'A' ? 'T' : b == 'T' ? 'A' : b == 'C' ? 'G' : b == 'G' ? 'C' : b;
    for (const std::string& u : {unit, rc})
        for (size_t i = 0; i < u.size(); ++i) members.insert(u.substr(i) + u.substr(0, i));
    return {members.begin(), members.end()};
}

// Walks outwards from t on each side while the next count is at least 10 and, times minDecay, does
// not exceed the count just passed. With decay 1.5 and counts 45, 60, 100 at t-2, t-1 and t, it
// takes 60 (90 <= 100) and stops at 45 (67.5 > 60), so low is t-1.
bool groupExtent(const std::vector<uint64_t>& c, int t, double minDecay, int minGroupCount, GroupEstimate& g)
{
    const int n = int(c.size());
    if (t <= 0 || t >= n) return false;
    uint64_t v = c[size_t(t)];
    int i = t;
    while (i > 0) {
        const double below = double(c[size_t(i - 1)]);
        if (below < 10 || below * minDecay > double(c[size_t(i)])) break;
        v += c[size_t(i - 1)];
        --i;
    }
    g.low = i;
    i = t;
    while (i < n - 1) {
        const double above = double(c[size_t(i + 1)]);
        if (above < 10 || above * minDecay > double(c[size_t(i)])) break;
        v += c[size_t(i + 1)];
        ++i;
    }
    g.high = i;
    g.reads = v;
    // Both sides must have moved at least one step: closedFormQuals reads c at t-1 and t+1.
    return g.low < t && t < g.high && v >= uint64_t(std::max(minGroupCount, 0));
}

namespace {

// Rounds -10 log10 of the scaled rate and holds it to 10..254; a product of 0.01 gives 20. The
// range test precedes the cast because converting NaN or an out-of-range double to int is
// undefined; such a value ends up as 10.
int qualOf(double rate, double scale)
{
    const double q = std::round(-10.0 * std::log10(rate * scale));
    int v = INT32_MIN;
    if (std::isfinite(q) && q >= double(INT32_MIN) && q <= double(INT32_MAX)) v = int(q);
    if (v >= 255) v = 254;
    if (v <= 9) v = 10;
    return v;
}

} // namespace

// Solves for both rates by fixed-point iteration, since each depends on the other through h. Call
// it only after groupExtent returned true, which ensures reads and both neighbours of t. The first
// pass starts from zero rates: with t = 5, L = 1, 1000 reads and 50 of them at t+1, T is 5000 and
// ins2 is 0.01.
void closedFormQuals(const std::vector<uint64_t>& c, int t, int L, GroupEstimate& g)
{
    const double N = std::pow(0.1, L);
    const double T = double(t) * double(g.reads) * double(L);
    const double p = double(c[size_t(t + 1)]), m = double(c[size_t(t - 1)]);
    double ins = 0, del = 0, ins2 = 0, del2 = 0;
    for (int it = 0; it < 100; ++it) {
        const double h = 1 - (ins + del);
        ins2 = p / (T * std::pow(h - N * ins, t - 1));
        del2 = m / (T * std::pow(h - N * del, t - 1));
        // Stops once both rates move by less than a thousandth of their new value; the cap of 100
        // rounds ends a run that does not settle.
        if (0.001 * ins2 > std::fabs(ins2 - ins) && 0.001 * del2 > std::fabs(del2 - del)) break;
        ins = ins2;
        del = del2;
    }
    const double s = 0.11111111111111112 / N;
    g.insQ = qualOf(ins2, s);
    g.delQ = qualOf(del2, s);
}

} // namespace hifihp

void HiFiHPModeler::writeModel(FILE* out, const RepeatCountMap& counts, const Param& param)
{
    std::map<RepeatKey, std::string> canonicalOf;                // unit key -> canonical unit
    std::map<std::string, std::vector<std::string>> membersOf;  // canonical unit -> its forms
    for (const auto& [key, counter] : counts) {
        // The low eight bits of a key hold the copy count, so masking them leaves the unit. The
        // first member seen registers its whole class.
        if (canonicalOf.count(key & ~0xffu)) continue;
        const std::vector<std::string> members = unitMembers(keyUnit(key));
        for (const std::string& m : members) canonicalOf[unitKey(m)] = members.front();
        membersOf[members.front()] = members;
    }
    std::map<std::pair<std::string, int>, std::vector<uint64_t>> groups;
    // Pools the forms of a class: A and T at 8 copies add up in one vector under (A, 8).
    for (const auto& [key, counter] : counts) {
        std::vector<uint64_t>& g = groups[{canonicalOf[key & ~0xffu], int(keyCount(key))}];
        if (g.size() < counter.counters.size()) g.resize(counter.counters.size(), 0);
        for (size_t i = 0; i < counter.counters.size(); ++i) g[i] += counter.counters[i];
    }
    for (const auto& [id, c] : groups) {
        const auto& [canonical, t] = id;
        GroupEstimate g;
        if (!groupExtent(c, t, param.minDecay, param.minGroupCount, g)) continue;
        closedFormQuals(c, t, int(canonical.size()), g);
        std::vector<double> observed;
        // observed[0] belongs to g.low copies, not to 0.
        for (int k = g.low; k <= g.high; ++k) observed.push_back(double(c[size_t(k)]) / double(g.reads));
        {
            RepeatSimContext sim(canonical, t, g.low, g.high);
            refineIndelQuals(sim, g.insQ, g.delQ, observed);
        }
        for (const std::string& member : membersOf[canonical]) {
            std::fprintf(out, "%s\t%d\t%d\t%d", member.c_str(), t, g.insQ, g.delQ);
            // Each share is written as -10 log10, so 50 of 1000 reads becomes 13.010300. The
            // logarithm is finite because groupExtent admits no zero count into the extent.
            for (int j = g.low; j <= g.high; ++j)
                std::fprintf(out, "%c%d:%f", j == g.low ? '\t' : ',', j,
                             -10.0 * std::log10(double(c[size_t(j)]) / double(g.reads)));
            std::fputc('\n', out);
        }
    }
}

// ---- the engine ----

HiFiHPModeler::Engine::Engine(const AlgoContext& ctx, HiFiHPModeler* a)
    : Algo::Engine(ctx, a), param(&a->param), algoName(&a->name),
      ref(ctx.reference ? ctx.reference->clone() : nullptr)
{
    for (const auto& r : a->knownSiteReaders) knownSites.push_back(r->clone());
}

HiFiHPModeler::Engine::~Engine() = default;

void HiFiHPModeler::Engine::begin()
{
    Algo::Engine::begin();
    // Reads starting past the shard still cover the repeats it ends with.
    end = uint32_t(std::min<int64_t>(int64_t(end) + lookAhead(*param), UINT32_MAX));
    for (auto& k : knownSites) k->setContig(context->shard.contig);
}

void HiFiHPModeler::Engine::exec(uint32_t a, uint32_t b)
{
    // Set ahead of the early returns, so start moves on to b even when the window yields nothing.
    start = b;
    ReadCache* cache = readCacheOf(*context);
    if (!cache || !ref || b <= a) return;
    const ScanSettings s = scanSettings(*param);
    if (!readWindow(*ref, *algoName, context->shard.contig, a, b, s, window)) return;
    reads.clear();
    cache->fetch(a, uint32_t(window.m), param->readMask, reads);
    if (reads.empty()) return;

    tooLong += uint64_t(scanRepeats(window, a, b, s, sites));
    clearKnownSites(knownSites, a, b, sites);

    // The profile must hold all usable reads before the first site is walked, since walkRepeat
    // takes it as input.
    profile.assign(size_t(window.m - window.S), 0);
    for (Read* r : reads)
        if (usable(*r, *param)) addErrorProfile(*r, r->getBases(), window, profile);

    RepeatSweep sweep(reads, active, cursors);
    for (int64_t i = 0; i < int64_t(b - a); ++i) {
        const RepeatSite& site = sites[size_t(i)];
        if (!site.count) continue;
        // With a = 1000 and i = 4, h is 1005. R is the repeat's reference length in bases: 12 for
        // six copies of a two-base unit.
        const int64_t h = a + i + 1, L = site.unitLen, v = site.count, R = v * L;
        const char* unit = window.bases.data() + site.unitAt;
        const RepeatKey uk = unitKey(std::string_view(unit, size_t(L)));
        // The key cannot hold such a site; sharing a key, sites of other
        // lengths would mix vectors of other lengths.
        if (v > int64_t(kMaxKeyedCount) || uk == 0) {
            ++unkeyable;
            continue;
        }
        // The sweep gets h in rising order because i only grows; keep that order when changing
        // this loop.
        sweep.advance(h, [&](const Read& r) { return usable(r, *param); });
        histogram.clear();
        uint32_t accepted = 0, rejected = 0;
        sweep.forSpanning(h, R, [&](Read& r, CigarCursor& cur) {
            const RepeatWalk w = walkRepeat(r, r.getBases(), cur, window, profile, h, R, unit, int(L));
            if (w.rejected) {
                ++rejected;
                return;
            }
            ++accepted;
            ++histogram[(R + w.delta) / L];
        });
        // Drops the site when rejected reads exceed half the accepted: against 20 accepted, 10
        // pass and 11 do not. No reads at all also pass, so the empty check must come before
        // histogram.begin() is used.
        if (2ull * rejected > accepted) continue;
        if (histogram.empty()) continue;
        // Unphased runs face a stricter limit of one tenth: against 20 accepted reads, 2 rejected
        // pass and 3 do not.
        if (!param->phased && 10ull * rejected > accepted) continue;
        if (histogram.size() == 1) {
            if (histogram.begin()->first != v) continue;
        } else {
            // Both pointers end up set because the histogram has at least two entries here. The
            // strict comparisons leave a tie with the smaller copy count.
            const std::pair<const int64_t, uint32_t>* best = nullptr;
            const std::pair<const int64_t, uint32_t>* second = nullptr;
            for (const auto& e : histogram) {
                if (!best || e.second > best->second) {
                    second = best;
                    best = &e;
                } else if (!second || e.second > second->second) {
                    second = &e;
                }
            }
            // The reference count has to lead, with the runner-up one copy away and minDecay times
            // smaller. For v = 8 and decay 1.5, 30 reads at 8 and 10 at 7 are kept; 30 and 25 are
            // dropped because 37.5 exceeds 30.
            if (best->first != v || std::llabs(second->first - v) > 1 ||
                double(second->second) * param->minDecay > double(best->second))
                continue;
        }
        std::vector<uint32_t>& c = counts[uk | uint32_t(v)].counters;
        if (c.empty()) c.assign(size_t(3 * R), 0);
        // A copy count past the end is dropped; growing the vector for it would break the equal
        // lengths that mergeCounts checks.
        for (const auto& [k, n] : histogram)
            if (k < int64_t(c.size())) c[size_t(k)] += n;
    }
}

// The caller receives a heap object that merge later takes over and frees. The map and both
// tallies are emptied so that they start afresh.
Algo::Result* HiFiHPModeler::Engine::done()
{
    auto result = std::make_unique<Result>();
    result->counts.swap(counts);
    counts.clear();
    result->unkeyable = unkeyable;
    result->tooLong = tooLong;
    unkeyable = tooLong = 0;
    return result.release();
}
