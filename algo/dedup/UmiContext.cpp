/*
 * Turns read families into output records: consensus records when a caller exists, otherwise
 * copies of the best-scoring reads. consensusClusters spreads the families over batches; each
 * batch splits its families by corrected barcode, calls every part, polishes and tags the records
 * and keeps those starting in the emit window. With a duplex caller the two strands are called
 * first and their results are then called again as one. init has to run before copyForEngine,
 * since engine copies share the callers it builds, and a reference window has to be loaded before
 * records are polished.
 */
#include "algo/dedup/UmiContext.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>

#include "algo/umi/base/umi.h"
#include "algo/umi/group/BarcodeECC.h"
#include "algo/umi/model/UmiModel.h"
#include "algo/umi/polish/PolishSoftClip.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamAux.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

// A pair counts as two reads. Families are never divided between tasks, so a task closes with the
// family that brings it to this size or beyond: 999 pairs (1998) leave it open, one more closes
// it.
constexpr size_t kReadsPerTask = 2000;

void addCounts(ConsensusCounts& a, const ConsensusCounts& b)
{
    a.baseObservations += b.baseObservations;
    a.baseDisagreements += b.baseDisagreements;
    a.deletionObservations += b.deletionObservations;
    a.insertionObservations += b.insertionObservations;
}

void setStringTag(bam1_t* b, const char tag[2], const std::string& value)
{
    // The length includes the terminating zero, which belongs to a Z tag: the value 3,2 is passed
    // with length 4.
    bam_update_tag(b, tag, 'Z', int(value.size() + 1), reinterpret_cast<const uint8_t*>(value.c_str()));
}

void removeTag(bam1_t* b, const char tag[2])
{
    if (uint8_t* p = bam_find_tag(b, tag)) bam_delete_tag(b, p);
}

bam1_t* copyRead(Read* r)
{
    // Zeroed memory gives toBam a record without a data buffer. The record belongs to whoever
    // receives it and ends in bam_destroy or in the output.
    bam1_t* b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    if (!b) throw std::bad_alloc();
    r->toBam(b);
    return b;
}

// Pairs by the first read's name, the first-of-pair read first on a tie.
bool readNameLess(const Read* a, const Read* b)
{
    // strcmp needs real strings, so a missing name compares as an empty one.
    const int c = std::strcmp(a->qname ? a->qname : "", b->qname ? b->qname : "");
    if (c != 0) return c < 0;
    return (a->flag & BAM_FREAD1) && !(b->flag & BAM_FREAD1);
}

// Null only if both slots are empty. Callers use the result unchecked, so every pair of a family
// needs at least one read.
Read* firstOf(const std::pair<Read*, Read*>& p) { return p.first ? p.first : p.second; }

bool anyOverlap(const std::vector<std::pair<Read*, Read*>>& pairs)
{
    // Pairs lacking an end cannot overlap and are passed over. One overlapping pair is enough to
    // have both ends of the whole family called together.
    for (const auto& [a, b] : pairs)
        if (a && b && readsOverlap(static_cast<const BAMRead*>(a), static_cast<const BAMRead*>(b))) return true;
    return false;
}

// Evidence of strand 0 and strand 1, passed from the two strand calls to duplexFromStrands. One
// set per thread, because the methods are const and run on several threads over the same context.
thread_local std::vector<ConsensusTrace> tlEvidence[2];

// The diagnostic text of one family at debug levels ending in 1 (11, 21,
// ...): its reads, then its records after the fix-ups. Printed in one piece,
// so the texts of families called on different threads do not interleave.
class FamilyDebugText {
public:
    // Level 1 itself stays off, since the level must also be above 9.
    explicit FamilyDebugText(int32_t debug) : on_(debug > 9 && debug % 10 == 1) {}
    explicit operator bool() const { return on_; }
    void header(const std::string& label, int32_t key, size_t members)
    {
        if (on_) text_ += "cluster " + label + " " + std::to_string(key) + " (" + std::to_string(members) + "):\n";
    }
    void text(const char* s)
    {
        if (on_) text_ += s ? s : "";
    }
    // Position (0-based), flag and CIGAR of a read or a record.
    void read(const Read* r)
    {
        // A missing read still fills its three fields, so the columns of a pair's line stay in
        // place.
        if (on_) fields(r ? r->pos : -1, r ? r->flag : 0, r ? r->cigarString() : "*");
    }
    void record(const bam1_t* b)
    {
        if (on_) fields(b->pos, b->flag, bam_cigar_string(b));
    }
    void print() const
    {
        if (on_ && !text_.empty()) std::fprintf(stderr, "%s\n", text_.c_str());
    }

private:
    void fields(int64_t pos, int flag, const std::string& cigar)
    {
        text_ += '\t' + std::to_string(pos) + '\t' + std::to_string(flag) + '\t' + cigar;
    }
    bool on_;
    std::string text_;
};

// Counts the barcode corrections of reads in [countStart, end) by edit
// distance and prints the correction notes.
void countCorrections(const std::deque<BarcodeMatchNote>& notes, int64_t countStart, int64_t end,
                      UmiConsensusStats& stats)
{
    for (const BarcodeMatchNote& n : notes) {
        // The test for 1 to 4 also bounds the index into necc; a distance of 0 is no correction.
        // The note's text is printed whether or not its read is counted.
        if (n.read && n.read->pos >= countStart && n.read->pos < end && n.editDistance >= 1 && n.editDistance <= 4)
            stats.necc[n.editDistance] += 1;
        if (n.text[0]) std::fprintf(stderr, "%s", n.text);
    }
}

} // namespace

bool umiSkipGroupIndex()
{
    // The variable is read once, on the first call, and later changes have no effect. Text that is
    // not a number counts as 0, so the index stays in the label.
    static const bool skip = [] {
        const char* v = std::getenv("skip_group_index");
        return v && std::atoi(v) != 0;
    }();
    return skip;
}

// ---- statistics ------------------------------------------------------------

void UmiConsensusStats::merge(const UmiConsensusStats& other)
{
    addCounts(strand, other.strand);
    addCounts(duplex, other.duplex);
    // A size not seen before starts from zero: {3: 2} merged with {3: 1, 5: 4} gives {3: 3, 5: 4}.
    for (const auto& [k, v] : other.groupSize) groupSize[k] += v;
    for (const auto& [k, v] : other.duplexStat) duplexStat[k] += v;
    for (int i = 1; i <= 4; ++i) necc[i] += other.necc[i];
    badStrandDigit += other.badStrandDigit;
}

void UmiConsensusStats::print(FILE* file, FILE* err) const
{
    if (!groupSize.empty()) {
        std::fprintf(file, "group size histogram:\n");
        for (const auto& [k, v] : groupSize) std::fprintf(file, "%d\t%" PRId64 "\n", k, v);
    }
    if (!duplexStat.empty()) {
        std::fprintf(file, "duplex stat:\n");
        for (const auto& [k, v] : duplexStat) std::fprintf(file, "%d\t%" PRId64 "\n", k, v);
    }
    // All three rates, those of insertions and deletions too, are per base observation. Without
    // any, the line is left out, which also avoids dividing by zero.
    auto rates = [err](const char* title, const ConsensusCounts& c) {
        if (!c.baseObservations) return;
        const double n = double(c.baseObservations);
        std::fprintf(err, "%s nobs %" PRId64 " nsub %" PRId64 " sub rate %g", title, c.baseObservations,
                     c.baseDisagreements, double(c.baseDisagreements) / n);
        if (c.insertionObservations || c.deletionObservations)
            std::fprintf(err, " nins %" PRId64 " ins rate %g ndel %" PRId64 " del rate %g", c.insertionObservations,
                         double(c.insertionObservations) / n, c.deletionObservations,
                         double(c.deletionObservations) / n);
        std::fprintf(err, "\n");
    };
    rates("consensus stat:", strand);
    rates("duplex consensus stat:", duplex);
    for (int i = 1; i <= 4; ++i)
        if (necc[i]) std::fprintf(err, "necc[%d] = %" PRId64 "\n", i, necc[i]);
}

// ---- the context -------------------------------------------------------------

UmiContext::UmiContext(const ReadFileHeader* h) : header(h)
{
    // Starting values only; they can be changed until init builds the callers from param.
    param.err_model_mode = 1;
    param.err_model_train_min_base_qual = 25;
    param.min_base_qual = 10;
}

UmiContext::~UmiContext()
{
    // Engine copies stay silent here, so their counts appear in this report only if they were
    // merged into the owner's stats first.
    if (!isCopy && debug != 0) stats.print(stderr);
}

void UmiContext::init()
{
    param.debug = debug;
    param.init();
    // A duplex model is kept only beside its single-strand model. So a duplexCaller built below
    // always comes with a caller, which the duplex methods use without a check.
    if (!baseModel) duplexBaseModel.reset();
    if (!indelModel) duplexIndelModel.reset();
    if (baseModel) caller = std::make_shared<UMIConsensusCaller>(param, baseModel.get(), indelModel.get());
    if (duplexBaseModel && !param.umi_tag.empty()) {
        // duplexParam is copied while duplex is 0, so the duplex caller treats its input as plain
        // reads; param gets its 1 only after the copy. The tag is required because strandGroup
        // reads the strand from it.
        param.duplex = 0;
        duplexParam = param;
        duplexParam.pre_umi_error_rate = duplexParam.pre_umi_ins_error_rate = duplexParam.pre_umi_del_error_rate = 255;
        duplexParam.init();
        duplexCaller = std::make_shared<UMIConsensusCaller>(duplexParam, duplexBaseModel.get(), duplexIndelModel.get());
        param.duplex = 1;
        // The model's rate becomes a Phred value: 0.001 gives -10 * log10(0.001) = 30. If the
        // model is of another type, the configured rate stays.
        if (auto* m = dynamic_cast<const UMI_MODEL::SimpleBaseErrorModelWithLookupTable*>(duplexBaseModel->errorModel(2, 0)))
            param.pre_umi_error_rate = int32_t(std::rint(-10.0 * std::log10(m->rate())));
        if (duplexIndelModel)
            if (auto* m = dynamic_cast<const UMI_MODEL::IndelErrorModel*>(duplexIndelModel->errorModel(2, 0))) {
                // logStateProb is scaled directly, with no log10 taken here: a value of -4 gives
                // 40.
                param.pre_umi_ins_error_rate = int32_t(std::rint(-10.0 * m->logStateProb(1, 1)));
                param.pre_umi_del_error_rate = int32_t(std::rint(-10.0 * m->logStateProb(-1, 1)));
            }
        // The first param.init() ran before these rates were replaced, so it has to run again.
        param.init();
    } else {
        duplexBaseModel.reset();
        duplexIndelModel.reset();
        param.duplex = 0;
    }
    // Without a tag barcodeModel stays null, and each family is then taken whole, with no split by
    // barcode.
    if (!param.umi_tag.empty()) {
        if (eccDist != 0)
            barcodeModel = std::make_shared<BarcodeECCModelByMatch>(param.umi_tag, eccDist);
        else
            barcodeModel = std::make_shared<BarcodeECCModelBase>(param.umi_tag);
    }
}

// Call it after init, which the copy does not run itself: it takes over the finished settings,
// models and callers. Statistics and the reference window are not copied, so each engine collects
// its own counts and loads its own window.
std::unique_ptr<UmiContext> UmiContext::copyForEngine() const
{
    auto c = std::make_unique<UmiContext>(header);
    c->isCopy = true;
    c->param = param;
    c->duplexParam = duplexParam;
    c->name = name;
    c->tempDir = tempDir;
    c->eccDist = eccDist;
    c->debug = debug;
    c->polishMode = polishMode;
    c->rmdup = rmdup;
    c->baseModel = baseModel;
    c->indelModel = indelModel;
    c->duplexBaseModel = duplexBaseModel;
    c->duplexIndelModel = duplexIndelModel;
    c->barcodeModel = barcodeModel;
    // The callers point at the settings they were built with: the copy's
    // own settings must not move under them, so it shares the owner's
    // callers, which read the owner's records (equal to the copy's).
    c->caller = caller;
    c->duplexCaller = duplexCaller;
    return c;
}

void UmiContext::loadReferenceWindow(FAHandle& ref, const char* contig, int64_t start, int64_t end)
{
    if (start >= end) {
        refBases.clear();
        refStart = refEnd = 0;
        return;
    }
    // Ten extra bases on each side, cut off at the contig start: [100, 200) loads [90, 210), and
    // [4, 50) loads [0, 60).
    refStart = int32_t(start < 10 ? 0 : start - 10);
    refEnd = int32_t(end + 10);
    refBases.assign(size_t(refEnd - refStart), 0);
    int got = -1;
    try {
        got = ref.read(contig, uint32_t(refStart), uint32_t(refEnd), refBases.data());
    } catch (const Exception& e) {
        // The message gives the range 1-based and inclusive, so [90, 210) reads as 91-210.
        throw RuntimeError(format_message("%s: cannot read the reference at %s:%d-%d: %s", name.c_str(), contig,
                                          refStart + 1, refEnd, e.what()));
    }
    if (got < 0)
        throw RuntimeError(format_message("%s: cannot read the reference at %s:%d-%d\n", name.c_str(), contig,
                                          refStart + 1, refEnd));
    // Fewer bases than asked for may come back; the window then shrinks to what was read, so that
    // refEnd and the size of refBases agree.
    refEnd = refStart + got;
    refBases.resize(size_t(got));
}

// Mode 0 leaves the record alone. Otherwise the record is compared with the window loaded last,
// which therefore has to cover the current families.
void UmiContext::polishRecord(bam1_t* record) const
{
    if (polishMode != 0) polishSoftClip(record, refBases.data(), refStart, refEnd, polishMode);
}

// Used in record labels and debug text; the MI tag carries the barcode without it.
std::string UmiContext::prefix() const { return barcodeModel ? "UMI-" : "CSS-"; }

// ---- batches ---------------------------------------------------------------

void UmiContext::consensusClusters(std::vector<PairedReadCluster>& pairs, std::vector<SingleReadCluster>& singles,
                                   int64_t emitStart, int64_t countStart, int64_t end, std::set<Read*>& readSet,
                                   ConsensusOutput& out, thread_coop* pool)
{
    // Tasks keep their own output; the results join in family order, so the
    // records do not depend on the thread count.
    std::vector<std::unique_ptr<Batch>> batches;
    std::vector<std::future<void>> tasks;
    size_t pairReads = 0;
    for (const auto& f : pairs) pairReads += 2 * f.reads.size();
    // Without a pool, or with little work, the pairs run on the calling thread in a single batch.
    if (!pool || pairReads <= kReadsPerTask) {
        batches.push_back(std::make_unique<Batch>());
        consensusOnePair(pairs, 0, pairs.size(), emitStart, countStart, end, *batches.back());
    } else {
        size_t first = 0, count = 0;
        for (size_t i = 0; i < pairs.size(); ++i) {
            count += 2 * pairs[i].reads.size();
            // The last family closes the remaining task however small it is. The task gets a plain
            // Batch pointer, which stays valid when the batches vector grows, and its own copies
            // of first and i, which the loop goes on changing.
            if (count >= kReadsPerTask || i + 1 == pairs.size()) {
                batches.push_back(std::make_unique<Batch>());
                Batch* b = batches.back().get();
                tasks.push_back(pool->async([this, &pairs, first, i, emitStart, countStart, end, b] {
                    consensusOnePair(pairs, first, i + 1, emitStart, countStart, end, *b);
                }));
                first = i + 1;
                count = 0;
            }
        }
    }
    size_t singleReads = 0;
    for (const auto& f : singles) singleReads += f.reads.size();
    // Single families always form one batch, added last, so their records follow those of the pair
    // families.
    batches.push_back(std::make_unique<Batch>());
    Batch* sb = batches.back().get();
    if (!pool || singleReads <= kReadsPerTask)
        consensusOneSingle(singles, 0, singles.size(), emitStart, countStart, end, *sb);
    else
        tasks.push_back(pool->async(
            [this, &singles, emitStart, countStart, end, sb] {
                consensusOneSingle(singles, 0, singles.size(), emitStart, countStart, end, *sb);
            }));
    try {
        waitAll(pool, tasks);
    } catch (...) {
        // Finished records are held by plain pointers, so they are freed by hand before the error
        // goes on. This relies on waitAll having no task still running when it throws.
        for (auto& b : batches)
            for (auto& [rec, rg] : b->out) bam_destroy(rec);
        throw;
    }
    for (auto& b : batches) {
        // When duplicates are kept, each representative leaves readSet, as its copy is now an
        // output record; members written as duplicates stay in the set. The records themselves
        // pass to the holder of out.
        if (rmdup == 0)
            for (Read* r : b->representatives) readSet.erase(r);
        for (auto& entry : b->out) out.push_back(entry);
        stats.merge(b->stats);
    }
}

void UmiContext::emitFamily(std::deque<bam1_t*>& fam, const std::string& barcode, int64_t emitStart, int64_t end,
                            const ReadGroup* rg, Batch& batch) const
{
    // Takes over every record in fam: it is either destroyed or moved to the batch, and fam is
    // empty afterwards for the next family. The window is half-open, so a record starting exactly
    // at end is dropped here.
    for (bam1_t* b : fam) {
        if (b->pos < emitStart || b->pos >= end) {
            bam_destroy(b);
            continue;
        }
        // MD and NM describe one read's bases against the reference and no longer hold for a
        // called consensus. Plain copies of reads keep them.
        if (caller) {
            removeTag(b, "MD");
            removeTag(b, "NM");
        }
        setStringTag(b, "MI", barcode);
        batch.out.emplace_back(b, rg);
    }
    fam.clear();
}

void UmiContext::writeDuplicates(const std::vector<Read*>& members, const std::vector<Read*>& representatives,
                                 const std::string& barcode, int64_t emitStart, int64_t end, const ReadGroup* rg,
                                 Batch& batch) const
{
    if (rmdup != 0) return;
    for (Read* r : members) {
        // Representatives already went out through emitFamily. With a caller the list is empty, so
        // each member starting in the window is written as a duplicate beside the consensus.
        if (std::find(representatives.begin(), representatives.end(), r) != representatives.end()) continue;
        if (r->pos < emitStart || r->pos >= end) continue;
        bam1_t* b = copyRead(r);
        b->flag |= BAM_FDUP;
        setStringTag(b, "MI", barcode);
        batch.out.emplace_back(b, rg);
    }
}

// Works on families [first, last) and writes results to batch alone, so that several tasks can run
// over the same family list.
void UmiContext::consensusOnePair(std::vector<PairedReadCluster>& families, size_t first, size_t last,
                                  int64_t emitStart, int64_t countStart, int64_t end, Batch& batch) const
{
    const bool skipOverlap = consensusSwitches().skipOverlap;
    std::vector<PairedReadCluster> subs;
    std::deque<BarcodeMatchNote> notes;
    std::deque<bam1_t*> fam;
    for (size_t fi = first; fi < last; ++fi) {
        PairedReadCluster& family = families[fi];
        if (family.reads.empty()) continue;
        std::map<const Read*, int32_t> scores;
        // Scores are only needed to choose a pair to copy. They are filed under the pair's first
        // present read, because barcode correction regroups the pairs and their old index no
        // longer fits.
        if (!caller) {
            if (family.scores.size() != family.reads.size())
                throw RuntimeError(format_message("%s: a family has %zu scores for %zu pairs\n", name.c_str(),
                                                  family.scores.size(), family.reads.size()));
            for (size_t i = 0; i < family.reads.size(); ++i) scores[firstOf(family.reads[i])] = family.scores[i];
        }
        const ReadGroup* rg = firstOf(family.reads[0])->source;
        subs.clear();
        notes.clear();
        if (barcodeModel) {
            barcodeModel->init(firstOf(family.reads[0]), name.c_str());
            barcodeModel->correctPaired(family, subs, &notes);
            countCorrections(notes, countStart, end, batch.stats);
        } else {
            subs.push_back(family);
        }
        for (PairedReadCluster& sub : subs) {
            if (sub.reads.empty()) continue;
            // The best score goes first and ties fall back to the name, so the choice does not
            // depend on input order: scores 60, 75, 75 for c, b, a sort as a, b, c. A read without
            // a score counts as 0.
            if (!scores.empty())
                std::stable_sort(sub.reads.begin(), sub.reads.end(), [&](const auto& a, const auto& b) {
                    const auto ia = scores.find(firstOf(a)), ib = scores.find(firstOf(b));
                    const int32_t sa = ia == scores.end() ? 0 : ia->second, sb = ib == scores.end() ? 0 : ib->second;
                    if (sa != sb) return sa > sb;
                    return readNameLess(firstOf(a), firstOf(b));
                });
            else
                std::stable_sort(sub.reads.begin(), sub.reads.end(),
                                 [](const auto& a, const auto& b) { return readNameLess(firstOf(a), firstOf(b)); });
            const auto& leading = sub.reads.front();
            std::string label = prefix() + sub.barcode;
            // The leading read's name tells apart families with the same barcode: UMI-ACGT becomes
            // UMI-ACGT-read7.
            if (!umiSkipGroupIndex()) label.append(1, '-').append(firstOf(leading)->qname ? firstOf(leading)->qname : "");
            FamilyDebugText debugText(param.debug);
            if (debugText) {
                debugText.header(prefix() + sub.barcode, sub.key, sub.reads.size());
                for (const auto& [a, b] : sub.reads) {
                    debugText.text(firstOf({a, b})->qname);
                    debugText.read(a);
                    debugText.read(b);
                    debugText.text("\n");
                }
            }
            UmiConsensusStats st;
            st.groupSize[int32_t(sub.reads.size())] = 1;
            std::vector<Read*> reps;
            // Pairs are counted here, not reads. A family that is too small enters the statistics
            // at once and gets no call, so fam stays empty through the steps below.
            const bool enough = int64_t(sub.reads.size()) >= param.min_reads;
            if (!enough) {
                batch.stats.merge(st);
            } else if (duplexCaller) {
                callDuplexPairFamily(sub, label, fam, st, skipOverlap);
            } else {
                callPairFamily(sub, label, fam, &reps, st, skipOverlap);
            }
            // Polishing comes before the mate tags and the window test, so that both see the
            // record in its final form.
            for (bam1_t* b : fam) polishRecord(b);
            // The twin differs only in its strand flag. It makes the family a two-record one, so
            // it goes through the pair branch below and not the lone-record one.
            if (fam.size() == 1 && param.output_overlapped_pairs) {
                bam1_t* twin = bam_dup(fam[0]);
                twin->flag ^= BAM_FREVERSE;
                fam.push_back(twin);
            }
            if (fam.size() == 1) {
                bam1_t* b = fam[0];
                // Removes the paired, proper-pair, mate-unmapped, mate-reverse, read-number and
                // duplicate bits, since this record has no mate; unmapped and reverse stay. Flag
                // 83 becomes 16.
                b->flag &= uint16_t(~0x4eb);
                b->mtid = -1;
                b->mpos = -1;
                b->isize = 0;
                removeTag(b, "MC");
                debugText.text("+");
                debugText.text(bam_qname(b));
                debugText.record(b);
                debugText.text("\n");
            } else if (fam.size() == 2) {
                if (caller) {
                    for (int k = 0; k < 2; ++k) {
                        // Records come out in the order first ends, then second ends, so record k
                        // takes its read number from slot k of the leading pair. Copied reads
                        // already have their own flags and are left as they are.
                        const Read* src = k == 0 ? leading.first : leading.second;
                        fam[size_t(k)]->flag &= uint16_t(~(BAM_FREAD1 | BAM_FREAD2 | BAM_FDUP));
                        if (src) fam[size_t(k)]->flag |= uint16_t(src->flag & (BAM_FREAD1 | BAM_FREAD2));
                    }
                    bam1_t* two[2] = {fam[0], fam[1]};
                    setMateTags(two, 2);
                }
                debugText.text("+");
                debugText.text(bam_qname(fam[0]));
                debugText.record(fam[0]);
                debugText.record(fam[1]);
                debugText.text("\n");
            }
            const size_t before = batch.out.size();
            emitFamily(fam, sub.barcode, emitStart, end, rg, batch);
            std::vector<Read*> members;
            for (const auto& [a, b] : sub.reads) {
                if (a) members.push_back(a);
                if (b) members.push_back(b);
            }
            writeDuplicates(members, reps, sub.barcode, emitStart, end, rg, batch);
            batch.representatives.insert(batch.representatives.end(), reps.begin(), reps.end());
            // A called family enters the statistics only if it put something into the output, so
            // one whose records all start outside the window is not counted here.
            if (batch.out.size() > before) {
                if (enough) batch.stats.merge(st);
                debugText.print();
            }
        }
    }
}

void UmiContext::consensusOneSingle(std::vector<SingleReadCluster>& families, size_t first, size_t last,
                                    int64_t emitStart, int64_t countStart, int64_t end, Batch& batch) const
{
    std::vector<SingleReadCluster> subs;
    std::deque<BarcodeMatchNote> notes;
    std::deque<bam1_t*> fam;
    for (size_t fi = first; fi < last; ++fi) {
        SingleReadCluster& family = families[fi];
        if (family.reads.empty()) continue;
        std::map<const Read*, int32_t> scores;
        // As for pairs, scores matter only when a read is chosen to be copied, and they are kept
        // by read because correction regroups the family.
        if (!caller) {
            if (family.scores.size() != family.reads.size())
                throw RuntimeError(format_message("%s: a family has %zu scores for %zu reads\n", name.c_str(),
                                                  family.scores.size(), family.reads.size()));
            for (size_t i = 0; i < family.reads.size(); ++i) scores[family.reads[i]] = family.scores[i];
        }
        const ReadGroup* rg = family.reads[0]->source;
        subs.clear();
        notes.clear();
        if (barcodeModel) {
            barcodeModel->init(family.reads[0], name.c_str());
            barcodeModel->correctSingle(family, subs, &notes);
            countCorrections(notes, countStart, end, batch.stats);
        } else {
            subs.push_back(family);
        }
        for (SingleReadCluster& sub : subs) {
            if (sub.reads.empty()) continue;
            if (!scores.empty())
                std::stable_sort(sub.reads.begin(), sub.reads.end(), [&](const Read* a, const Read* b) {
                    const auto ia = scores.find(a), ib = scores.find(b);
                    const int32_t sa = ia == scores.end() ? 0 : ia->second, sb = ib == scores.end() ? 0 : ib->second;
                    if (sa != sb) return sa > sb;
                    return readNameLess(a, b);
                });
            else
                std::stable_sort(sub.reads.begin(), sub.reads.end(), readNameLess);
            const Read* leading = sub.reads.front();
            std::string label = prefix() + sub.barcode;
            if (!umiSkipGroupIndex()) label.append(1, '-').append(leading->qname ? leading->qname : "");
            FamilyDebugText debugText(param.debug);
            if (debugText) {
                debugText.header(prefix() + sub.barcode, sub.key, sub.reads.size());
                for (const Read* r : sub.reads) {
                    debugText.text(r->qname);
                    debugText.read(r);
                    debugText.text("\n");
                }
            }
            UmiConsensusStats st;
            // Families led by a second-of-pair read are left out, so templates whose two ends lie
            // in separate families are counted once.
            if (!(sub.reads[0]->flag & BAM_FREAD2)) st.groupSize[int32_t(sub.reads.size())] = 1;
            std::vector<Read*> reps;
            const bool enough = int64_t(sub.reads.size()) >= param.min_reads;
            if (!enough)
                batch.stats.merge(st);
            else if (duplexCaller)
                callDuplexSingleFamily(sub, label, fam, st);
            else
                callSingleFamily(sub, label, fam, &reps, st);
            for (bam1_t* b : fam) polishRecord(b);
            // Unlike the lone record of a pair family, this one keeps its paired flag and takes
            // its read number from the leading read.
            if (fam.size() == 1 && (fam[0]->flag & BAM_FPAIRED) && caller) {
                fam[0]->flag &= uint16_t(~(BAM_FREAD1 | BAM_FREAD2 | BAM_FDUP));
                fam[0]->flag |= uint16_t(sub.reads[0]->flag & (BAM_FREAD1 | BAM_FREAD2));
                debugText.text("+");
                debugText.text(bam_qname(fam[0]));
                debugText.record(fam[0]);
                debugText.text("\n");
            }
            const size_t before = batch.out.size();
            emitFamily(fam, sub.barcode, emitStart, end, rg, batch);
            writeDuplicates(sub.reads, reps, sub.barcode, emitStart, end, rg, batch);
            batch.representatives.insert(batch.representatives.end(), reps.begin(), reps.end());
            if (batch.out.size() > before) {
                if (enough) batch.stats.merge(st);
                debugText.print();
            }
        }
    }
}

// ---- families --------------------------------------------------------------

void UmiContext::callPairFamily(const PairedReadCluster& family, const std::string& label,
                                std::deque<bam1_t*>& fam, std::vector<Read*>* representatives,
                                UmiConsensusStats& st, bool skipOverlap) const
{
    const size_t before = fam.size();
    const ConsensusWindow span{family.spanStart, family.spanEnd};
    if (caller) {
        // Without overlap each end is called by itself, first ends before second ends;
        // consensusOnePair relies on that order. With overlap all reads go into one call, where
        // both ends can support the same bases.
        if (skipOverlap || !anyOverlap(family.reads)) {
            std::vector<Read*> first, second;
            for (const auto& [a, b] : family.reads) {
                if (a) first.push_back(a);
                if (b) second.push_back(b);
            }
            caller->call(label, span, first, nullptr, fam, st.strand, nullptr);
            caller->call(label, span, second, nullptr, fam, st.strand, nullptr);
        } else {
            std::vector<Read*> all;
            for (const auto& [a, b] : family.reads) {
                if (a) all.push_back(a);
                if (b) all.push_back(b);
            }
            caller->call(label, span, all, nullptr, fam, st.strand, nullptr);
        }
    } else {
        // Copies the front pair, so the family must already be sorted with its best pair first.
        const auto& lead = family.reads.front();
        for (Read* r : {lead.first, lead.second}) {
            if (!r) continue;
            if (representatives) representatives->push_back(r);
            fam.push_back(copyRead(r));
        }
    }
    const std::string size = std::to_string(family.reads.size());
    // Starts at before, so that only records added by this call are tagged. The value counts
    // pairs; in duplex mode callDuplexPairFamily replaces it with the two strand sizes.
    for (size_t i = before; i < fam.size(); ++i) setStringTag(fam[i], param.group_size_tag.c_str(), size);
}

void UmiContext::callSingleFamily(const SingleReadCluster& family, const std::string& label,
                                  std::deque<bam1_t*>& fam, std::vector<Read*>* representatives,
                                  UmiConsensusStats& st) const
{
    const size_t before = fam.size();
    if (caller) {
        caller->call(label, kNoWindow, family.reads, nullptr, fam, st.strand, nullptr);
    } else {
        Read* lead = family.reads.front();
        if (representatives) representatives->push_back(lead);
        fam.push_back(copyRead(lead));
    }
    // In duplex mode the tag is left to callDuplexSingleFamily, which writes both strand sizes.
    if (param.duplex == 0) {
        const std::string size = std::to_string(family.reads.size());
        for (size_t i = before; i < fam.size(); ++i) setStringTag(fam[i], param.group_size_tag.c_str(), size);
    }
}

int UmiContext::strandGroup(const Read* read, UmiConsensusStats& st) const
{
    // 0 and 1 name a strand and 2 means undecided. Any other result, including the -1 of a null
    // read, is counted and then treated as 2.
    const int32_t digit = read ? bam_get_tag_digit(static_cast<const BAMRead*>(read), param.umi_tag.c_str()) : -1;
    if (digit == 0 || digit == 1 || digit == 2) return digit;
    // No readable strand: handled as the strand-2 reads are.
    st.badStrandDigit += 1;
    return 2;
}

// Expects c0 records of strand 0 at fam[mark], followed directly by c1 of strand 1, and puts the
// duplex records in their place. Both counts must be above zero, as the smaller one is used as a
// divisor.
void UmiContext::duplexFromStrands(const std::string& label, ConsensusWindow span, std::deque<bam1_t*>& fam,
                                   size_t mark, int c0, int c1, std::vector<ConsensusTrace>& ev0,
                                   std::vector<ConsensusTrace>& ev1, UmiConsensusStats& st) const
{
    // Each strand record comes with its own evidence; push the evidence
    // through one duplex error step first.
    const UMI_MODEL::ErrorModel* baseStep = duplexBaseModel ? duplexBaseModel->errorModel(2, 0) : nullptr;
    const UMI_MODEL::ErrorModel* indelStep = duplexIndelModel ? duplexIndelModel->errorModel(2, 0) : nullptr;
    for (auto* list : {&ev0, &ev1})
        for (ConsensusTrace& t : *list) {
            // The evidence is changed in place, so each trace may go through this step only once
            // per call.
            if (baseStep && !t.basePosteriors.empty())
                baseStep->applyModel(t.basePosteriors.data(), int(t.basePosteriors.size()));
            if (indelStep && !t.indelPosteriors.empty())
                indelStep->applyModel(t.indelPosteriors.data(), int(t.indelPosteriors.size()));
        }
    // Strand records k of both strands form duplex group k, for k below the
    // smaller count; extra records join the group of their index modulo it.
    const int groups = std::min(c0, c1);
    // Owns the reads that members points to, so it has to live until the last duplex call.
    std::vector<std::unique_ptr<BAMRead>> wrapped;
    std::vector<std::vector<Read*>> members(static_cast<size_t>(groups));
    std::vector<std::vector<const ConsensusTrace*>> priors(static_cast<size_t>(groups));
    for (int l = 0; l < c0 + c1; ++l) {
        bam1_t* rec = fam[mark + size_t(l)];
        wrapped.push_back(std::make_unique<BAMRead>(rec, nullptr, 0));
        // With c0 = 2 and c1 = 3 there are two groups: strand 0 fills 0 and 1, strand 1 fills 0, 1
        // and 0 again.
        const int k = (l < c0 ? l : l - c0) % groups;
        members[size_t(k)].push_back(wrapped.back().get());
        const ConsensusTrace* t = l < c0 ? (size_t(l) < ev0.size() ? &ev0[size_t(l)] : nullptr)
                                         : (size_t(l - c0) < ev1.size() ? &ev1[size_t(l - c0)] : nullptr);
        // A record without a trace gets a null entry, which keeps priors in step with members.
        priors[size_t(k)].push_back(t);
        bam_destroy(rec);
    }
    // The pointers from mark on were just destroyed and must be gone before the duplex calls
    // append to fam.
    fam.resize(mark);
    for (int k = 0; k < groups; ++k) {
        const bool unmapped = members[size_t(k)].front()->flag & BAM_FUNMAP;
        duplexCaller->call(label, span, members[size_t(k)], unmapped ? nullptr : &priors[size_t(k)], fam, st.duplex,
                           nullptr);
    }
}

// Returns 2 if both strands gave records and were joined, otherwise 1.
int UmiContext::callDuplexPairFamily(const PairedReadCluster& family, const std::string& label0,
                                     std::deque<bam1_t*>& fam, UmiConsensusStats& st, bool skipOverlap) const
{
    std::vector<std::pair<Read*, Read*>> group[3];
    for (const auto& p : family.reads) group[strandGroup(firstOf(p), st)].push_back(p);
    std::string label = label0;
    const bool hadTwo = !group[2].empty();
    if (hadTwo) {
        st.duplexStat[3] += 1;
        label += "-D2";
        // Undecided pairs go to strand 0 if their first present read is the first of pair, else to
        // strand 1. This comes before the sizes are taken, so they are included there.
        for (const auto& p : group[2]) group[(firstOf(p)->flag & BAM_FREAD1) ? 0 : 1].push_back(p);
    }
    const std::string sizes = std::to_string(group[0].size()) + "," + std::to_string(group[1].size());
    const size_t before = fam.size();
    int result;
    // True if exactly one strand is empty. The other is then called as an ordinary family, with
    // -D0 or -D1 in its label.
    if (group[0].empty() != group[1].empty()) {
        const int g = group[0].empty() ? 1 : 0;
        PairedReadCluster one = family;
        one.reads = group[g];
        callPairFamily(one, label + "-D" + std::to_string(g), fam, nullptr, st, skipOverlap);
        result = 1;
    } else {
        const ConsensusWindow span{family.spanStart, family.spanEnd};
        const int merge = !skipOverlap && anyOverlap(family.reads) ? 1 : 0;
        // Strand 0 has to be called first, because duplexFromStrands finds the border between the
        // strands from c0 alone.
        const int c0 =
            caller->callOverlap(label + "-D0", span, group[0], merge, fam, st.strand, &tlEvidence[0]);
        const int c1 =
            caller->callOverlap(label + "-D1", span, group[1], merge, fam, st.strand, &tlEvidence[1]);
        if (c0 > 0 && c1 > 0) {
            duplexFromStrands(label, span, fam, before, c0, c1, tlEvidence[0], tlEvidence[1], st);
            result = 2;
        } else {
            // One strand gave nothing: its partner's strand records stand.
            result = 1;
        }
    }
    // Three pairs on strand 0 and two on strand 1 give the tag 3,2, replacing any size set by
    // callPairFamily.
    for (size_t i = before; i < fam.size(); ++i) setStringTag(fam[i], param.group_size_tag.c_str(), sizes);
    // Families that had undecided pairs are kept apart: results 1 and 2 are then counted under 31
    // and 32.
    st.duplexStat[hadTwo ? result + 30 : result] += 1;
    return result;
}

int UmiContext::callDuplexSingleFamily(const SingleReadCluster& family, const std::string& label0,
                                       std::deque<bam1_t*>& fam, UmiConsensusStats& st) const
{
    std::vector<Read*> group[3];
    for (Read* r : family.reads) group[strandGroup(r, st)].push_back(r);
    std::string label = label0;
    const bool hadTwo = !group[2].empty();
    if (hadTwo) {
        label += "-D2";
        for (Read* r : group[2]) {
            // Both ends of a template should reach the same strand. A first-of-pair read at 100
            // with its mate at 300 compares true with true; the mate at 300 compares false with
            // false; both go to strand 0. The swapped arrangement goes to strand 1.
            const bool notAfterMate =
                !(r->flag & BAM_FPAIRED) || r->mtid > r->tid || (r->mtid == r->tid && r->mpos >= r->pos);
            const bool first = (r->flag & BAM_FREAD1) != 0;
            group[first == notAfterMate ? 0 : 1].push_back(r);
        }
    }
    const std::string sizes = std::to_string(group[0].size()) + "," + std::to_string(group[1].size());
    const size_t before = fam.size();
    int result;
    if (group[0].empty() != group[1].empty()) {
        const int g = group[0].empty() ? 1 : 0;
        SingleReadCluster one = family;
        one.reads = group[g];
        callSingleFamily(one, label + "-D" + std::to_string(g), fam, nullptr, st);
        result = 1;
    } else {
        auto& ev0 = tlEvidence[0];
        auto& ev1 = tlEvidence[1];
        // call fills one trace through a pointer, so each list needs exactly one element before
        // its address is taken.
        ev0.resize(1);
        ev1.resize(1);
        const int c0 = caller->call(label + "-D0", kNoWindow, group[0], nullptr, fam, st.strand, &ev0[0]);
        const int c1 = caller->call(label + "-D1", kNoWindow, group[1], nullptr, fam, st.strand, &ev1[0]);
        if (c0 > 0 && c1 > 0) {
            duplexFromStrands(label, kNoWindow, fam, before, c0, c1, ev0, ev1, st);
            result = 2;
        } else {
            result = 1;
        }
    }
    for (size_t i = before; i < fam.size(); ++i) setStringTag(fam[i], param.group_size_tag.c_str(), sizes);
    // Second-of-pair families are skipped as in the group size histogram, so a template split into
    // two single families counts once.
    if (!(family.reads[0]->flag & BAM_FREAD2)) st.duplexStat[hadTwo ? result + 30 : result] += 1;
    return result;
}
