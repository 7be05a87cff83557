/*
 * Copies a VCF while turning pairs of single-breakend ALT alleles into mate notation. The
 * constructor parses the options, checks the contigs and reads the header, init opens the output,
 * and finish does the work: readBreakends collects and filters the alleles, solve and applyMatches
 * pair them, and writeOutput goes through the input again and writes each record. The two passes
 * share no record objects; they agree through a running record number, so both must visit the same
 * records in the same order. breakends_ and matches_ refer to each other and must stay unchanged
 * from pairing until the output is written.
 */
#include "algo/sv/solver/SVSolver.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "algo/core/OptionSet.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/RunPaths.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfLineSpan.h"

PEL_REGISTER_ALGO(SVSolver, "SVSolver", "SVSolver");

using namespace svsolver;

namespace {

Logger logger("SVSolver");

const OptionSpec kOptions[] = {
    {"vcf", 1, 'v', "Input VCF file\n"},
    {"min_support", 1, 0, nullptr},
    {"min_match", 1, 0, nullptr},
    {"max_insertion", 1, 0, nullptr},
    {"max_overlap", 1, 0, nullptr},
    {"dump_matches", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

constexpr const char* kUsage = "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                               "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// Calls f(index, item) for each piece of text cut at sep.
template <class F>
void forEachPiece(std::string_view text, char sep, F&& f)
{
    // An empty text still gives one empty piece, and empty pieces between separators take an
    // index, so the index can stand for an ALT position or a FORMAT field.
    size_t index = 0;
    for (size_t at = 0;; ++index) {
        const size_t stop = text.find(sep, at);
        f(index, text.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at));
        if (stop == std::string_view::npos) return;
        at = stop + 1;
    }
}

// The length test rejects a lone dot, the missing ALT value.
bool isBreakendText(std::string_view a) { return a.size() >= 2 && (a.front() == '.' || a.back() == '.'); }

// The value of an INFO key, or null when absent (a flag gives an empty view).
bool infoValue(std::string_view info, std::string_view key, std::string_view& value)
{
    bool found = false;
    forEachPiece(info, ';', [&](size_t, std::string_view item) {
        // forEachPiece cannot be stopped early, so the flag keeps the first item with the key and
        // passes over repeats.
        if (found) return;
        const size_t eq = item.find('=');
        if (item.substr(0, eq) != key) return;
        found = true;
        value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    });
    return found;
}

std::string_view columnText(const VCFCache::Event& e, VCFCache::Event::Column c)
{
    return e.has(c) ? std::string_view(e.column(c), e.length(c)) : std::string_view();
}

} // namespace

SVSolver::SVSolver(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    modes = 1u << kModeTraversal;
    if (showUsage(kUsage, OptionSet(kOptions))) return;
    parseOptions(argc, argv);
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (vcfPath_.empty()) throw InvalidArgument(name + ": missing input VCF file (--vcf/-v)");
    // Every record is written again: none may lie on a contig the reference lacks.
    if (!checkVcfContigs(ctx.reference, vcfPath_, true))
        throw InvalidArgument(name + ": Contigs in vcf " + vcfPath_ + " are not compatible with reference");
    input_ = std::make_unique<VCFCache>(vcfPath_);
    // A sites-only file reads too: pairing needs no sample.
    if (!input_->readHeader(header_)) throw InvalidArgument(name + ": cannot read the header of " + vcfPath_);
    // Telomere rows must be delivered as well, because writeOutput writes just what forEachRecord
    // hands it.
    input_->keepTelomeres(true);
    sampleCount_ = header_.getSamples().size();
}

SVSolver::~SVSolver() = default;

void SVSolver::parseOptions(int argc, char** argv)
{
    OptionSet options(kOptions);
    int row = 0;
    for (int c; (c = options.parse(argc, argv, &row)) != -1;) {
        const char* value = optarg ? optarg : "";
        if (c == 'v') {
            vcfPath_ = value;
            continue;
        }
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string option = kOptions[row].name;
        if (option == "vcf") {
            vcfPath_ = value;
            continue;
        }
        if (option == "dump_matches") {
            dump_ = true;
            continue;
        }
        // max_overlap is the fallback of this chain, so a new option with a value needs its own
        // case here or it would overwrite maxOverlap.
        int64_t* field = option == "min_support"     ? &params_.minSupport
                         : option == "min_match"     ? &params_.minMatch
                         : option == "max_insertion" ? &params_.maxInsertion
                                                     : &params_.maxOverlap;
        // A seed needs at least one base.
        const long long low = option == "min_match" ? 1 : 0;
        long long v = 0;
        // The INT_MAX bound together with 64-bit fields leaves room for the sums in the search
        // windows.
        if (!parseIntStrict(value, low, INT_MAX, v))
            throw InvalidArgument(name + ": invalid value \"" + value + "\" for option " + option +
                                  " (a whole number from " + std::to_string(low) + ")");
        *field = v;
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath_ = argv[optind];
    planOutput(name + " output", outputPath_);
    // The path can still be empty at this point; the constructor reports that after parsing.
    if (!vcfPath_.empty()) planInput(name + " -v", vcfPath_);
}

void SVSolver::init()
{
    Algo::init();
    if (context.mode == kModeHelp) return;
    // The new INFO lines go into a copy, so header_ stays as read. Number A means one BNDOVL value
    // per ALT allele, which writeOutput keeps by writing 0 for unpaired ones.
    VCFHeader header = header_;
    header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
    header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
    writer_ = std::make_unique<VCFWriter>(name);
    writer_->open(outputPath_);
    std::vector<Contig> contigs = input_->getContigs();
    if (!contigs.empty()) writer_->getIndex()->setContigs(contigs);
    writer_->writeHeader(header);
}

template <class F>
void SVSolver::forEachRecord(const Contig& contig, F&& f)
{
    // The reference holds every contig of the file (the constructor checked).
    uint32_t length = contig.length;
    if (context.reference)
        if (const FaiIndex::Entry* entry = context.reference->index().find(contig.name)) length = entry->length;
    // A length of 0 becomes kVcfMaxPos, so the contig is then read up to that limit, and a longer
    // one is cut to it.
    if (length == 0 || length > uint32_t(kVcfMaxPos)) length = uint32_t(kVcfMaxPos);
    input_->setContig(contig.name, length);
    // The last window takes the telomere row at POS length + 1.
    const uint32_t stop = throughTelomere(length, length);
    std::vector<const VCFCache::Event*> events;
    // The step is cut to the distance left, so the last window ends exactly at stop and w cannot
    // wrap around.
    for (uint32_t w = 0; w < stop; w += std::min(kWindow, stop - w)) {
        const uint32_t we = w + std::min(kWindow, stop - w);
        input_->load(w, we);
        events.clear();
        input_->getEvents(w, we, events);
        // The position test leaves each record to the one window that holds its start. A record
        // visited twice would shift the record numbers that tie readBreakends to writeOutput.
        for (const VCFCache::Event* e : events)
            if (e->pos >= w && e->pos < we) f(*e);
    }
}

void SVSolver::readBreakends()
{
    uint64_t record = 0;
    std::vector<std::string_view> alts;
    for (const Contig& contig : input_->getContigs()) {
        forEachRecord(contig, [&](const VCFCache::Event& e) {
            // Counted before any return, so telomere rows and rows without breakends take a number
            // too, as in writeOutput.
            const uint64_t number = record++;
            // A telomere row has no base to join at: it is copied as it is.
            if (input_->isTelomere(e)) return;
            alts.clear();
            forEachPiece(columnText(e, VCFCache::Event::kAlt), ',',
                         [&](size_t, std::string_view a) { alts.push_back(a); });
            // The breakends of this record occupy breakends_ from first on; the steps below fill,
            // filter and compact just that range.
            const size_t first = breakends_.size();
            for (size_t i = 0; i < alts.size(); ++i) {
                if (!isBreakendText(alts[i])) continue;
                Breakend b;
                b.contig = e.chrom();
                b.pos = e.pos;
                b.pos2 = e.end;
                b.allele = alts[i];
                b.alleleIndex = int32_t(i);
                b.side = alts[i].back() == '.' ? 1 : 0;
                b.record = number;
                breakends_.push_back(std::move(b));
            }
            if (breakends_.size() == first) return;
            readCounts_.candidates += breakends_.size() - first;
            // Gives null for an ALT allele that is not a single breakend, so values for such
            // alleles are passed over.
            auto byAllele = [&](size_t alt) -> Breakend* {
                for (size_t k = first; k < breakends_.size(); ++k)
                    if (size_t(breakends_[k].alleleIndex) == alt) return &breakends_[k];
                return nullptr;
            };
            // AD of every sample: the first value is the REF's.
            const std::string_view format = columnText(e, VCFCache::Event::kFormat);
            const std::string_view samples = columnText(e, VCFCache::Event::kSamples);
            size_t adField = SIZE_MAX;
            forEachPiece(format, ':', [&](size_t k, std::string_view key) {
                if (key == "AD" && adField == SIZE_MAX) adField = k;
            });
            // Support is summed over the samples. With ALT T,G. and AD values 10,3,5 and 8,0,2 the
            // second allele gets 5 + 2 = 7. A value that does not parse, such as a dot, adds
            // nothing.
            if (adField != SIZE_MAX && !samples.empty())
                forEachPiece(samples, '\t', [&](size_t, std::string_view sample) {
                    forEachPiece(sample, ':', [&](size_t k, std::string_view field) {
                        if (k != adField) return;
                        forEachPiece(field, ',', [&](size_t v, std::string_view text) {
                            if (v == 0) return;
                            Breakend* b = byAllele(v - 1);
                            long long n = 0;
                            if (b && parseIntStrict(std::string(text).c_str(), LLONG_MIN, LLONG_MAX, n)) b->support += n;
                        });
                    });
                });
            const std::string_view info = columnText(e, VCFCache::Event::kInfo);
            std::string_view value;
            // BNDHAP holds one entry per ALT allele: the bases and, after a bar, the CIGAR.
            // Without a bar the CIGAR stays empty, which parseCigar accepts, but a match with a
            // positive junction is then dropped by referenceOffset.
            if (infoValue(info, "BNDHAP", value))
                forEachPiece(value, ',', [&](size_t alt, std::string_view entry) {
                    Breakend* b = byAllele(alt);
                    if (!b || entry.empty()) return;
                    const size_t bar = entry.find('|');
                    b->hap = orientedHaplotype(b->allele, entry.substr(0, bar));
                    if (bar != std::string_view::npos) b->cigar = entry.substr(bar + 1);
                });
            // MQ and DP belong to the record and are copied to each of its breakends; -1 stands
            // for absent or unreadable.
            double mq = -1.0;
            int32_t dp = -1;
            if (infoValue(info, "MQ", value)) {
                double v = 0;
                if (parseDoubleStrict(std::string(value).c_str(), v)) mq = v;
            }
            if (infoValue(info, "DP", value)) {
                int v = 0;
                if (parseIntStrict(std::string(value).c_str(), INT_MIN, INT_MAX, v)) dp = v;
            }
            // The filters; the survivors stay in the map.
            size_t kept = first;
            // Only the first filter that fails is counted, so candidates equals the kept breakends
            // plus the four drop counts. A missing BNDHAP leaves an empty haplotype, which counts
            // as short.
            for (size_t k = first; k < breakends_.size(); ++k) {
                Breakend& b = breakends_[k];
                b.mq = mq;
                b.dp = dp;
                bool drop = false;
                if (startsWithTandemRepeat(b.hap, params_)) {
                    ++readCounts_.repeat;
                    drop = true;
                } else if (int64_t(b.hap.size()) < params_.minMatch) {
                    ++readCounts_.shortHap;
                    drop = true;
                } else if (b.support < params_.minSupport) {
                    ++readCounts_.support;
                    drop = true;
                } else if (!parseCigar(b.cigar, b.ops)) {
                    ++readCounts_.badCigar;
                    drop = true;
                }
                if (drop) continue;
                // Survivors move down in order over the dropped ones; the test avoids moving an
                // element onto itself.
                if (kept != k) breakends_[kept] = std::move(b);
                ++kept;
            }
            breakends_.resize(kept);
        });
    }
    // Matches refer to breakends by index, so the order set here must stay until writing is done.
    std::stable_sort(breakends_.begin(), breakends_.end(), breakendLess);
}

void SVSolver::finish()
{
    const double t0 = wallTime();
    readBreakends();
    const double t1 = wallTime();
    logger.info("%s: %zu breakends of %llu candidates (left out: %llu tandem repeat, %llu short haplotype, "
                "%llu low support, %llu bad CIGAR)",
                name.c_str(), breakends_.size(), (unsigned long long)readCounts_.candidates,
                (unsigned long long)readCounts_.repeat, (unsigned long long)readCounts_.shortHap,
                (unsigned long long)readCounts_.support, (unsigned long long)readCounts_.badCigar);
    // Without sample columns no allele has AD: support alone would leave out every breakend.
    if (sampleCount_ == 0 && readCounts_.support > 0)
        std::fprintf(stderr,
                     "Warning: %s: %s has no sample columns, so no breakend has AD support: %llu breakends are below "
                     "--min_support %lld and left out (--min_support 0 pairs them)\n",
                     name.c_str(), vcfPath_.c_str(), (unsigned long long)readCounts_.support,
                     static_cast<long long>(params_.minSupport));
    SolveCounts counts;
    // allPairs_ replaces the index with the direct scan, which looks for the same matches.
    matches_ = solve(breakends_, params_, context.pool, !allPairs_, counts);
    walkDrops_ = counts.walkDrops;
    // From here on the breakends point into matches_, so it must stay unchanged until writeOutput
    // returns.
    applyMatches(breakends_, matches_, dump_);
    const double t2 = wallTime();
    writeOutput();
    logger.info("%s: %zu matches; read %.2f s, solved %.2f s, written %.2f s", name.c_str(), matches_.size(), t1 - t0,
                t2 - t1, wallTime() - t2);
    if (readCounts_.badCigar > 0 || walkDrops_ > 0)
        logger.warn("%s: %llu breakends left out for a BNDHAP CIGAR that does not parse, %llu matches left out "
                    "for a CIGAR walk past its last operation",
                    name.c_str(), (unsigned long long)readCounts_.badCigar, (unsigned long long)walkDrops_);
}

void SVSolver::writeOutput()
{
    // Accepted breakends by input record, then allele.
    std::vector<const Breakend*> accepted;
    for (const Breakend& b : breakends_)
        if (b.match) accepted.push_back(&b);
    // breakends_ is sorted by contig bytes and position, while records come in file order. This
    // sort lets one cursor, next, move forward along with the records.
    std::sort(accepted.begin(), accepted.end(), [](const Breakend* x, const Breakend* y) {
        return x->record != y->record ? x->record < y->record : x->alleleIndex < y->alleleIndex;
    });
    size_t next = 0;
    uint64_t record = 0;
    uint64_t beyondMate = 0;
    std::string line;
    std::string notation;
    std::vector<std::string_view> alts;
    for (const Contig& contig : input_->getContigs()) {
        bool started = false;
        forEachRecord(contig, [&](const VCFCache::Event& e) {
            const uint64_t number = record++;
            // continueContig is called at a contig's first record, so a contig without records is
            // not announced to the writer here.
            if (!started) {
                writer_->continueContig(e.chrom());
                started = true;
            }
            line.clear();
            appendf(line, "%s\t%lld", e.chrom(), static_cast<long long>(e.vcfPos()));
            // [firstAccepted, next) are the accepted alleles of this record; the range is empty
            // when nothing is to be replaced.
            const size_t firstAccepted = next;
            while (next < accepted.size() && accepted[next]->record == number) ++next;
            for (int c = VCFCache::Event::kId; c <= VCFCache::Event::kSamples; ++c) {
                const auto column = VCFCache::Event::Column(c);
                // Columns are written in order up to the first absent one, so a sites-only record
                // ends early.
                if (!e.has(column)) break;
                line += '\t';
                const std::string_view text = columnText(e, column);
                // A record without accepted alleles, and the columns other than ALT and INFO, keep
                // their text unchanged.
                if (firstAccepted == next || (column != VCFCache::Event::kAlt && column != VCFCache::Event::kInfo)) {
                    line += text;
                    continue;
                }
                alts.clear();
                forEachPiece(columnText(e, VCFCache::Event::kAlt), ',',
                             [&](size_t, std::string_view a) { alts.push_back(a); });
                if (column == VCFCache::Event::kAlt) {
                    // Both the ALT list and the accepted range ascend by allele index, so k only
                    // moves forward.
                    for (size_t i = 0, k = firstAccepted; i < alts.size(); ++i) {
                        if (i > 0) line += ',';
                        while (k < next && size_t(accepted[k]->alleleIndex) < i) ++k;
                        if (k == next || size_t(accepted[k]->alleleIndex) != i) {
                            line += alts[i];
                            continue;
                        }
                        const Breakend& r = *accepted[k];
                        const Adjacency& a = *r.match;
                        // The address tells which end of the match r is. offset1 belongs to b1 and
                        // offset2 to b2, and the notation needs the offset of the other end. A
                        // breakend matched to itself counts as b1 and is its own mate.
                        const bool first = &breakends_[a.b1] == &r;
                        const Breakend& s = first ? breakends_[a.b2] : breakends_[a.b1];
                        if (mateNotation(r, s, a.junction, first ? a.offset2 : a.offset1, notation)) {
                            line += notation;
                        } else {
                            // The allele keeps its text but stays accepted, so its overlap still
                            // goes into BNDOVL.
                            ++beyondMate;
                            line += alts[i];
                        }
                    }
                    continue;
                }
                // INFO: CIPOS from the replaced alleles' own offsets where the
                // junction offset is positive, then BNDOVL per allele.
                std::string added;
                // Starting both at 0 keeps the record's position inside the range: an own offset
                // of 14 alone gives CIPOS=0,14, and -14 with 6 gives CIPOS=-14,6.
                int32_t low = 0, high = 0;
                // With three ALT alleles and the second paired at overlap 25, the item reads
                // BNDOVL=0,25,0.
                std::vector<int32_t> overlaps(alts.size(), 0);
                for (size_t k = firstAccepted; k < next; ++k) {
                    const Breakend& r = *accepted[k];
                    const Adjacency& a = *r.match;
                    if (size_t(r.alleleIndex) < overlaps.size()) overlaps[size_t(r.alleleIndex)] = a.overlap;
                    if (a.junction <= 0) continue;
                    const int32_t own = &breakends_[a.b1] == &r ? a.offset1 : a.offset2;
                    low = std::min(low, own);
                    high = std::max(high, own);
                }
                // The semicolon at the end joins CIPOS to the BNDOVL item that follows. When both
                // values are 0 no CIPOS is written, and replaceSolverInfo still removes an old
                // one.
                if (low != 0 || high != 0) appendf(added, "CIPOS=%d,%d;", low, high);
                added += "BNDOVL";
                for (size_t i = 0; i < overlaps.size(); ++i) appendf(added, "%c%d", i == 0 ? '=' : ',', overlaps[i]);
                line += replaceSolverInfo(text, added);
            }
            line += '\n';
            // A short write counts as a failure too, so an incomplete record ends the run with an
            // error.
            if (writer_->output()->write(line.data(), line.size()) != int64_t(line.size()))
                throw RuntimeError(name + ": failed to write " + outputPath_);
            writer_->indexRecord(e.pos, e.end);
        });
    }
    writer_->close();
    if (beyondMate > 0)
        logger.warn("%s: %llu paired alleles keep their single-breakend text: their junction bases would start "
                    "before the mate's allele",
                    name.c_str(), (unsigned long long)beyondMate);
}
