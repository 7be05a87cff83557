/*
 * Measures how often reads gain or lose whole copies of short tandem repeats and turns that into
 * insertion and deletion qualities per repeat unit and copy number. Engines tally reads over the
 * repeats of their reference window, done() hands the table over and merge() sums it. finish()
 * saves that table or, without reads, loads one, then pools equivalent units and fits rates
 * through RepeatSimContext. All parts share one counter layout: 0 is the net change in units, 1
 * the unchanged reads, 2 to 8 insertions of 1 to 7 or more units, 9 to 15 deletions likewise.
 */
#include "algo/demo/RepeatStat.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/demo/demo_internal.h"
#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/StringUtil.h"
#include "base/compat/StringFunctions.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/OutputStream.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace {

const OptionSpec kOptions[] = {
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 3)"},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 3)"},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 20)"},
    {"min_depth", 1, 0, "Minimum depth (default: 1)"},
    {"max_allele_frac", 1, 0, "Maximum allele fraction (default: 0.1)"},
    {"detail", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Repeat counts above it are not fitted; sparser counts absorb the higher ones.
constexpr int kMaxFittedCount = 20;
// A copy number with fewer spanning reads than this takes in the counts of all higher ones and
// ends the fit.
constexpr int64_t kPoolBelow = 10000;
// Needed of one-unit insertions and of one-unit deletions alike before a copy number gets a rate.
constexpr int64_t kMinOneUnitChanges = 10;
// Template lengths up to this cut the walk to the fragment.
constexpr int32_t kShortFragment = 100;

// Order of the detail columns after the net change: deletions of 7+ down to
// 1 unit, no change, insertions of 1 to 7+.
constexpr int kDetailOrder[15] = {15, 14, 13, 12, 11, 10, 9, 1, 2, 3, 4, 5, 6, 7, 8};

// Starts at 1 because entry 0 is a signed sum of units, not a number of reads.
int64_t spanning(const RepeatStat::RepeatCounts& c)
{
    int64_t n = 0;
    for (int i = 1; i < 16; ++i) n += c[i];
    return n;
}

char complement(char b)
{
    switch (b) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return b;
    }
}

// Phred value of rate * scale, held within 10..254, the range predictChanges() accepts. A product
// of 0.001 gives 30; a result that is not finite gives 10.
int phredOf(double rate, double scale)
{
    const double v = std::round(-10.0 * std::log10(rate * scale));
    if (!std::isfinite(v) || v <= 9) return 10;
    if (v >= 255) return 254;
    return static_cast<int>(v);
}

// A text output written under a hidden name and renamed into place when closed.
class TextOutput {
public:
    TextOutput(const std::string& algo, const char* what, const std::string& path) : path_(path)
    {
        int err = 0;
        file_ = openOutputStream(out_, path, "w", err);
        if (!file_) {
            throw RuntimeError(algo + ": " + what + " " + path + ": " + std::strerror(err));
        }
    }
    // Closes the stream when commit() was not reached, for instance after an exception. commit()
    // clears file_, so the stream is not closed twice.
    ~TextOutput()
    {
        if (file_) std::fclose(file_);
    }
    FILE* file() const { return file_; }
    // The error flag has to be read before fclose(), which ends the stream's life. The close
    // itself can fail while flushing, so the output is put in place only after both checks pass.
    void commit(const std::string& algo)
    {
        const bool failed = std::ferror(file_) != 0;
        const int closed = std::fclose(file_);
        file_ = nullptr;
        if (failed || closed != 0) {
            const int err = errno;
            out_.abandon();
            throw RuntimeError(algo + ": Failed to write " + path_ + ": " + std::strerror(err));
        }
        out_.commit();
    }

private:
    std::string path_;
    AtomicOutput out_;
    FILE* file_ = nullptr;
};

} // namespace

// ---- unit classes and the fit ----

std::vector<std::string> unitClass(std::string_view unit)
{
    // Gathers every rotation of the unit and of its reverse complement, since the same repeat
    // reads differently by start base and strand. The set sorts them and drops duplicates, so the
    // first member can serve as the canonical unit: "CA" gives AC, CA, GT, TG, while "AT" gives
    // just AT, TA. The unit must not be empty, as callers use front().
    std::set<std::string> members;
    std::string rc(unit.rbegin(), unit.rend());
    for (char& b : rc) b = complement(b);
    for (const std::string& u : {std::string(unit), rc})
        for (size_t i = 0; i < u.size(); ++i) members.insert(u.substr(i) + u.substr(0, i));
    return {members.begin(), members.end()};
}

// Solves for the two per-base rates by repeated substitution, because each rate also appears on
// the right-hand side through s. With a unit of 1 base, 10 copies, 10000 spanning reads and 100
// one-unit insertions, T is 100000 and the first round gives an insertion rate of 0.001. T must
// not be zero; fitRates() sees to that by asking for enough changed reads first.
void firstRateEstimate(const RepeatStat::RepeatCounts& c, int unitLength, int n, int& pIns, int& pDel)
{
    const double I = static_cast<double>(c[2]), D = static_cast<double>(c[9]);
    const double g = std::pow(0.1, unitLength);
    const double T = static_cast<double>(static_cast<int64_t>(unitLength) * n * spanning(c));
    double i = 0, d = 0, i2 = 0, d2 = 0;
    for (int it = 0; it < 100; ++it) {
        const double s = 1 - (i + d);
        i2 = I / (T * std::pow(s - g * i, n - 1));
        d2 = D / (T * std::pow(s - g * d, n - 1));
        // Stops once both rates move by less than a thousandth of themselves; otherwise the result
        // of round 100 is used.
        if (std::fabs(i2 - i) < 0.001 * i2 && std::fabs(d2 - d) < 0.001 * d2) break;
        i = i2;
        d = d2;
    }
    // Grows tenfold with each base of the unit: about 1.11 for one base, 11.1 for two.
    const double scale = 0.11111111111111112 / g;
    pIns = phredOf(i2, scale);
    pDel = phredOf(d2, scale);
}

// Puts the counters into the order of Fractions, from the largest deletion to the largest
// insertion: counter 15 goes to entry 0, counter 1 to entry 7. Without spanning reads all
// fractions are 0.
RepeatSimContext::Fractions observedFractions(const RepeatStat::RepeatCounts& c)
{
    RepeatSimContext::Fractions f{};
    const double n = static_cast<double>(spanning(c));
    for (int j = 0; j < 15; ++j) f[static_cast<size_t>(j)] = n > 0 ? static_cast<double>(c[kDetailOrder[j]]) / n : 0;
    return f;
}

// Takes the entries by value because pooling adds to them in place. Index 0 stands for one copy,
// so the copy number is the index plus one.
std::vector<RepeatStat::Rate> fitRates(const std::string& canonical, std::vector<RepeatStat::RepeatCounts> entries)
{
    std::vector<RepeatStat::Rate> rates;
    const int length = static_cast<int>(canonical.size());
    for (size_t at = 0; at < entries.size(); ++at) {
        RepeatStat::RepeatCounts& e = entries[at];
        const int n = static_cast<int>(at) + 1;
        if (e[1] == 0) continue;
        if (n > kMaxFittedCount) break;
        bool last = false;
        // If 8 copies have 4000 spanning reads, the counts of 9 copies and up are added, those
        // beyond kMaxFittedCount included, and the sum is fitted as 8 copies. The loop must then
        // end, or the same reads would be used again.
        if (spanning(e) < kPoolBelow && at + 1 < entries.size()) {
            for (size_t later = at + 1; later < entries.size(); ++later)
                for (int k = 0; k < 16; ++k) e[k] += entries[later][k];
            last = true;
        }
        // Without enough one-unit changes both ways this copy number gets no rate, but the loop
        // goes on to the next unless the counts were pooled.
        if (e[2] >= kMinOneUnitChanges && e[9] >= kMinOneUnitChanges) {
            int pIns = 0, pDel = 0;
            firstRateEstimate(e, length, n, pIns, pDel);
            RepeatSimContext sim;
            sim.build(canonical, n);
            // The first estimate is only a starting point. It already lies within 10..254, so the
            // search can score it.
            sim.refineRates(observedFractions(e), pIns, pDel);
            rates.push_back({n, pIns, pDel});
        }
        if (last) break;
    }
    return rates;
}

// ---- the algo ----

RepeatStat::RepeatStat(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    OptionSet options(kOptions);
    if (showUsage("Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                  "         --algo %s [algo_options]\n\n",
                  options))
        return;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        // Accepts a number only within the given bounds. The lower bounds matter later: a unit
        // size of 0 would find no repeats, and a maximum count of 0 would leave the tables without
        // entries.
        auto integer = [&](int low, int high, int& out) {
            if (!parseIntStrict(arg, low, high, out)) throw InvalidArgument(name + ": invalid " + opt + " " + arg);
        };
        if (opt == "max_repeat_unit_size") {
            integer(1, 100, param.maxRepeatUnitSize);
        } else if (opt == "min_repeat_count") {
            integer(2, 1000000, param.minRepeatCount);
        } else if (opt == "max_repeat_count") {
            integer(1, 1000000, param.maxRepeatCount);
        } else if (opt == "min_map_qual") {
            integer(0, 255, param.minMapQual);
        } else if (opt == "min_depth") {
            integer(0, 2147483647, param.minDepth);
        } else if (opt == "max_allele_frac") {
            char* endp = nullptr;
            errno = 0;
            const double v = std::strtod(arg, &endp);
            // Refuses empty text, trailing characters, overflow, infinities, NaN and negative
            // values. Values above 1 are allowed, as the limit is applied relative to the
            // unchanged reads.
            if (*arg == '\0' || *endp != '\0' || errno == ERANGE || !std::isfinite(v) || v < 0)
                throw InvalidArgument(name + ": invalid " + opt + " " + arg);
            param.maxAlleleFrac = v;
        } else if (opt == "detail") {
            param.detail = arg;
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    param.output = argv[optind];
    // Without reads the detail file is read back, with them it is written.
    if (!param.detail.empty()) {
        if (ctx.reads)
            planOutput(name + " --detail", param.detail);
        else
            planInput(name + " --detail", param.detail);
    }
    planOutput(name + " output", param.output);
    // The counts come either from reads or from a saved detail file, so one of them must be there.
    if (!ctx.reads && param.detail.empty()) throw InvalidArgument(name + ": missing bam input");
    if (ctx.reads && !ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
}

RepeatStat::~RepeatStat() = default;

PEL_REGISTER_ALGO(RepeatStat, "RepeatStat", "RepeatStat");

void RepeatStat::init()
{
    modes |= 1u << kModeNonTraversal;
    Algo::init();
}

// Takes ownership of the result and frees it on return. The first table seen for a unit is moved
// in whole, later ones are added counter by counter, net change included, so the order of shards
// does not affect the sums.
void RepeatStat::merge(const Shard&, Algo::Result* r)
{
    if (!r) return;
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    for (auto& [unit, entries] : result->table) {
        std::vector<RepeatCounts>& mine = table[unit];
        if (mine.empty()) {
            mine = std::move(entries);
            continue;
        }
        for (size_t i = 0; i < mine.size() && i < entries.size(); ++i)
            for (int k = 0; k < 16; ++k) mine[i][k] += entries[i][k];
    }
}

void RepeatStat::writeDetail(const std::string& path) const
{
    TextOutput out(name, "Failed open detail file", path);
    for (const auto& [unit, entries] : table) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const RepeatCounts& c = entries[i];
            // exec() adds a locus only if it has unchanged reads, so a zero here marks a copy
            // number that was never filled.
            if (c[1] == 0) continue;
            std::fprintf(out.file(), "%s\t%zu\t%lld", unit.c_str(), i + 1, static_cast<long long>(c[0]));
            for (int k : kDetailOrder) std::fprintf(out.file(), "\t%llu", static_cast<unsigned long long>(c[k]));
            std::fputc('\n', out.file());
        }
    }
    out.commit(name);
}

// Reads back what writeDetail() writes, with the limits of the present run: a unit or copy number
// above the current maximum is an error, not skipped. Blank lines are passed over but still
// counted in the reported line number.
void RepeatStat::readDetail(const std::string& path)
{
    FILE* in = std::fopen(path.c_str(), "r");
    if (!in) throw RuntimeError(name + ": Failed open detail file " + path + ": " + std::strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> closer(in, std::fclose);
    char* line = nullptr;
    size_t room = 0;
    std::unique_ptr<char, void (*)(void*)> freeLine(nullptr, std::free);
    std::vector<std::string> fields;
    for (int64_t lineNo = 1;; ++lineNo) {
        const ssize_t got = ::getline(&line, &room, in);
        // getline() may have moved the buffer, so the old pointer is dropped without freeing it
        // before the current one is taken over. A plain reset() would free memory that is already
        // gone or still in use.
        freeLine.release();
        freeLine.reset(line);
        if (got < 0) break;
        std::string_view text(line, static_cast<size_t>(got));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (text.empty()) continue;
        auto bad = [&](const std::string& why) {
            return RuntimeError(name + ": " + path + " line " + std::to_string(lineNo) + ": " + why);
        };
        fields = splitString(std::string(text), '\t');
        // Unit, copy number and net change, followed by the 15 read counts.
        if (fields.size() != 18) throw bad("expected 18 tab-separated fields, found " + std::to_string(fields.size()));
        const std::string& unit = fields[0];
        if (unit.empty() || static_cast<int>(unit.size()) > param.maxRepeatUnitSize)
            throw bad("repeat unit \"" + unit + "\" is empty or longer than " +
                      std::to_string(param.maxRepeatUnitSize) + " bases");
        int n = 0;
        if (!parseIntStrict(fields[1].c_str(), 1, param.maxRepeatCount, n))
            throw bad("repeat count \"" + fields[1] + "\" is not between 1 and " +
                      std::to_string(param.maxRepeatCount));
        RepeatCounts c{};
        long long net = 0;
        if (!parseIntStrict(fields[2].c_str(), INT64_MIN, INT64_MAX, net))
            throw bad("invalid net unit change \"" + fields[2] + "\"");
        c[0] = net;
        for (int j = 0; j < 15; ++j) {
            long long v = 0;
            if (!parseIntStrict(fields[3 + static_cast<size_t>(j)].c_str(), 0, INT64_MAX, v))
                throw bad("invalid count \"" + fields[3 + static_cast<size_t>(j)] + "\"");
            // Undoes the column order of writeDetail(): the first count column goes to counter 15,
            // the eighth to counter 1.
            c[kDetailOrder[j]] = v;
        }
        std::vector<RepeatCounts>& entries = table[unit];
        if (entries.empty()) entries.assign(static_cast<size_t>(param.maxRepeatCount), RepeatCounts{});
        // Replaces instead of adding, so if a unit and copy number occur twice, the later line
        // wins. The check against maxRepeatCount keeps the index in range.
        entries[static_cast<size_t>(n - 1)] = c;
    }
    // getline() returns a negative value at the end of the file and on a read error alike; only
    // the stream's error flag tells them apart.
    if (std::ferror(in)) throw RuntimeError(name + ": Failed to read detail file " + path + ": " + std::strerror(errno));
}

void RepeatStat::writeRates(const std::string& path) const
{
    // Classes of the units seen, each under its canonical unit.
    std::map<std::string, std::vector<std::string>> classes;
    // Maps each member of a class to its canonical unit, including members that never occur in the
    // table, so a later unit of a known class is skipped.
    std::map<std::string, std::string> canonicalOf;
    for (const auto& [unit, entries] : table) {
        if (canonicalOf.count(unit)) continue;
        std::vector<std::string> members = unitClass(unit);
        for (const std::string& m : members) canonicalOf[m] = members.front();
        classes[members.front()] = std::move(members);
    }
    // Adds up the tables of all units in a class, so that both strands and all rotations feed one
    // fit.
    std::map<std::string, std::vector<RepeatCounts>> combined;
    for (const auto& [unit, entries] : table) {
        std::vector<RepeatCounts>& into = combined[canonicalOf[unit]];
        if (into.empty()) {
            into = entries;
            continue;
        }
        for (size_t i = 0; i < into.size() && i < entries.size(); ++i)
            for (int k = 0; k < 16; ++k) into[i][k] += entries[i][k];
    }

    TextOutput out(name, "Failed open output file", path);
    for (const auto& [canonical, entries] : combined) {
        const std::vector<Rate> rates = fitRates(canonical, entries);
        // The whole class gets the same rates, even members no read showed: counts for "CA" alone
        // still give lines for AC, CA, GT and TG.
        for (const std::string& member : classes[canonical])
            for (const Rate& r : rates) std::fprintf(out.file(), "%s\t%d\t%d\t%d\n", member.c_str(), r.n, r.pIns, r.pDel);
    }
    out.commit(name);
}

// Both branches leave the counts in table, filled by merge() or by readDetail(), and the rates are
// always derived from it.
void RepeatStat::finish()
{
    if (!param.detail.empty()) {
        if (context.reads)
            writeDetail(param.detail);
        else
            readDetail(param.detail);
    }
    writeRates(param.output);
}

// ---- the engine ----

RepeatStat::Engine::Engine(const AlgoContext& ctx, RepeatStat* algo)
    : Algo::Engine(ctx, algo), param(&algo->param), algoName(&algo->name),
      ref(ctx.reference ? ctx.reference->clone() : nullptr)
{
}

RepeatStat::Engine::~Engine() = default;

// Tallies one window [a, b) in three passes: find the repeats that start in it, count reads per
// repeat, then add the loci that pass the filters to the engine's table, which grows over calls
// until done().
void RepeatStat::Engine::exec(uint32_t a, uint32_t b)
{
    start = b; // nothing before the next window is needed again
    ReadCache* cache = readCacheOf(*context);
    if (!cache || !ref || b <= a) return;
    const int64_t maxUnit = param->maxRepeatUnitSize;
    // Starts one maximum unit early, so that a run already under way at a is met before it and not
    // taken for a repeat starting at a. With units up to 3, a window at 1000 is scanned from 997.
    const uint32_t W = a > uint32_t(maxUnit) ? a - uint32_t(maxUnit) : 0;
    // Leaves room past b to measure a repeat that starts on the window's last base; with the
    // defaults that is 300 bases.
    const int64_t wantEnd = std::min<int64_t>(int64_t(b) + maxUnit * param->maxRepeatCount, UINT32_MAX);
    const int got = demo::readReference(*ref, *algoName, context->shard.contig, W, uint32_t(wantEnd), refBuf);
    if (got <= 0) return;
    // End of the bases actually obtained, which may fall short of wantEnd.
    const int64_t Y = int64_t(W) + got;
    reads.clear();
    // In SAM terms the mask covers unmapped, secondary, quality-failed and duplicate reads.
    cache->fetch(a, b, 0x704, reads);
    if (reads.empty()) return;

    // Repeats of the reference starting in [a, b); the shortest unit wins.
    const char* r = refBuf.data();
    loci.assign(b - a, Locus{});
    const int64_t minCount = param->minRepeatCount;
    for (int64_t F = W; F < b;) {
        if (r[F - W] == 'N') {
            ++F;
            continue;
        }
        int64_t next = F + 1;
        for (int64_t J = 1; J <= maxUnit; ++J) {
            if (F + minCount * J > Y) break;
            if (F + 2 * J > Y) continue;
            // Counts how many copies in a row equal the first one. Units are tried from short to
            // long, so AAAAAA is six copies of A and not three of AA.
            int64_t c = 1;
            while (F + (c + 1) * J <= Y && std::memcmp(r + (F - W), r + (F - W) + c * J, size_t(J)) == 0) ++c;
            if (c >= 2 && c >= minCount) {
                // A repeat found before a is not stored, but it still moves the scan forward.
                if (F >= a) loci[size_t(F - a)] = Locus{uint32_t(F - W), uint16_t(J), uint32_t(c)};
                // Resumes one base into the last copy. For ACACAC at 100 that is 105, which skips
                // the shifted CACA at 101 yet lets another repeat begin within the final unit.
                next = F + (c - 1) * J + 1;
                break;
            }
        }
        F = next;
    }

    counts.assign(b - a, RepeatCounts{});
    for (Read* rd : reads) {
        if (rd->mapq < param->minMapQual) continue;
        int64_t walkStart = rd->pos, walkEnd = rd->end;
        const uint16_t fl = rd->flag;
        // Asks for a paired read with both mates mapped, on opposite strands. Negative template
        // lengths pass the upper limit as well.
        if (rd->isize != 0 && rd->isize <= kShortFragment && (fl & 0x1) && !(fl & 0x4) && !(fl & 0x8) &&
            !(fl & 0x10) != !(fl & 0x20)) {
            if (!(fl & 0x10)) {
                // A forward read ends with its fragment: at position 500 with a template length of
                // 70, the walk stops at 570 even if the alignment runs to 600.
                if (int64_t(rd->mpos) + rd->isize >= rd->pos)
                    walkEnd = std::min<int64_t>(walkEnd, int64_t(rd->pos) + std::abs(int64_t(rd->isize)));
            } else if (rd->end > int64_t(rd->mpos) + 1) {
                // A reverse read starts no earlier than its mate, since bases before that lie
                // outside the fragment.
                walkStart = std::max<int64_t>(walkStart, rd->mpos);
            }
        }
        if (walkStart >= walkEnd) continue;
        CigarIter it;
        rd->initCigarIter(it, uint32_t(walkStart), uint32_t(walkEnd), CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
        while (rd->nextCigarSeg(it)) {
            const int64_t s = it.segRefStart, e = it.refPos;
            // An insertion at a has no reference span but belongs to this
            // window, whichever way the shard is cut.
            if (e <= a && !(it.kind == CIGAR_KIND_INS && s == a)) continue;
            // Segments come in reference order, so none after this one can touch the window.
            if (s >= b) break;
            if (it.kind == CIGAR_KIND_MATCH) {
                for (int64_t p = std::max<int64_t>(s, a), stop = std::min<int64_t>(e, b); p < stop; ++p) {
                    const Locus& l = loci[size_t(p - a)];
                    // An unchanged read must match without a gap from before the repeat to beyond
                    // it. Three copies of 2 bases at 100 end at 106, so the segment has to start
                    // by 99 and end at 107 or later. Asking for p > s also keeps a read with an
                    // insertion right at the locus from being counted as unchanged.
                    if (l.length && p > s && p + int64_t(l.count) * l.length < e) ++counts[size_t(p - a)][1];
                }
                continue;
            }
            PEL_CHECK(it.kind == CIGAR_KIND_INS || it.kind == CIGAR_KIND_DEL, "exec");
            // A deletion that starts before the window belongs to the window holding its start, so
            // it is not counted twice.
            if (s < a) continue;
            // A change counts only if it is placed exactly at the repeat's first base.
            const Locus& l = loci[size_t(s - a)];
            if (!l.length) continue;
            const int64_t len = it.kind == CIGAR_KIND_INS ? int64_t(it.queryPos - it.segQueryStart) : e - s;
            // Keeps whole units only: with a unit of 2 bases, a gap of 6 is 3 units and a gap of 3
            // is ignored.
            if (len <= 0 || len % l.length != 0) continue;
            const int64_t k = len / l.length;
            RepeatCounts& c = counts[size_t(s - a)];
            if (it.kind == CIGAR_KIND_INS) {
                // One unit goes to counter 2, seven or more to counter 8. The net change keeps the
                // full size, so nine inserted units add 9 to it.
                ++c[size_t(2 + std::min<int64_t>(k, 7) - 1)];
                c[0] += k;
            } else {
                ++c[size_t(9 + std::min<int64_t>(k, 7) - 1)];
                c[0] -= k;
            }
        }
    }

    for (uint32_t i = 0; i < b - a; ++i) {
        const Locus& l = loci[i];
        if (!l.length) continue;
        const RepeatCounts& c = counts[i];
        const int64_t total = spanning(c);
        // Drops a locus whose changed reads are too many beside its unchanged ones: at 0.1 and 100
        // unchanged reads, 9 changed ones pass and 11 do not. Without unchanged reads the test
        // fails, even when the minimum depth is 0.
        if (!(double(total) < (1 + param->maxAlleleFrac) * double(c[1])) || total < param->minDepth) continue;
        // A view into refBuf, valid until the next window is loaded; the unit is copied to a
        // string only when it enters the table.
        const std::string_view unit(r + l.unitAt, l.length);
        auto found = table.find(unit);
        if (found == table.end())
            found = table.emplace(std::string(unit),
                                  std::vector<RepeatCounts>(size_t(param->maxRepeatCount), RepeatCounts{}))
                        .first;
        // Longer repeats share the last entry, as a short unit can repeat more than maxRepeatCount
        // times within the bases read.
        RepeatCounts& into = found->second[size_t(std::min<int64_t>(l.count, param->maxRepeatCount) - 1)];
        for (int k = 0; k < 16; ++k) into[size_t(k)] += c[size_t(k)];
    }
}

// Hands the table over in a result the caller owns, and merge() later frees. Clearing the
// moved-from table leaves the engine empty for further windows.
Algo::Result* RepeatStat::Engine::done()
{
    auto result = std::make_unique<Result>();
    result->table = std::move(table);
    table.clear();
    return result.release();
}
