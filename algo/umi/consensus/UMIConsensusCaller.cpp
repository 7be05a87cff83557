/*
 * Turns the reads of a UMI family into a consensus record. call() picks the route: a lone read has
 * its qualities remapped, reads with one shared alignment are combined by read position, and
 * others are first laid out on common columns. The routes leave their results in a per-thread
 * workspace, from which emit() also takes the BI and BD strings, so each route clears these first.
 * callOverlap() sits on top and decides whether mates are called together or apart. Parameters and
 * trained models are held by pointer and must outlive the caller.
 */
#include "algo/umi/consensus/UMIConsensusCaller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/base/umi.h"
#include "algo/umi/model/FamilyLayout.h"
#include "algo/umi/model/UmiFamilyEvidence.h"
#include "algo/umi/model/UmiModel.h"
#include "base/BaseCode.h"
#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"

namespace {

// Same order as the four posteriors and counts of a column, so the index of the best one picks the
// letter.
constexpr char kLetters[] = "ACGT";

// Printable tag characters stop at '~'.
constexpr int kMaxTagQual = 93;

// Under the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int roundEven(double x) { return int(std::nearbyint(x)); }

// Everything one thread needs for a family; it only grows.
struct ConsensusWorkspace {
    // Used twice per family: four values per column for the bases, then one per indel state.
    // Whatever is needed from the first use must be taken before the second fill.
    std::vector<double> post;
    std::vector<int32_t> counts;
    UMI_MODEL::ReadClips clips;
    std::vector<LayoutCount> columns;
    InsertionCounts insertions;
    ChosenInsertions chosen;
    std::vector<uint8_t> rawCigar;
    std::vector<uint32_t> cigar;
    std::vector<uint8_t> mask;
    std::vector<char> bases;
    std::vector<char> quals;
    // Pass from indelQualities to emit without being a parameter; empty means the record gets no
    // new BI or BD.
    std::string bi, bd;
    std::vector<uint32_t> order;
    std::vector<uint32_t> keyCigar;
    std::vector<const double*> basePriors, indelPriors;
    std::vector<uint8_t> aux;
    size_t lastCapacity = 0;
    int64_t growths = 0;

    size_t capacity() const
    {
        // Adds up elements, not bytes; the sum is only compared with its earlier value to notice
        // growth.
        return post.capacity() + counts.capacity() + clips.capacity() + columns.capacity() + rawCigar.capacity() +
               cigar.capacity() + mask.capacity() + bases.capacity() + quals.capacity() + bi.capacity() +
               bd.capacity() + order.capacity() + keyCigar.capacity() + basePriors.capacity() +
               indelPriors.capacity() + aux.capacity();
    }
    void noteGrowth()
    {
        const size_t c = capacity();
        if (c > lastCapacity) ++growths;
        lastCapacity = c;
    }
};

ConsensusWorkspace& workspace()
{
    // One instance per thread, so families on different threads do not share buffers. Within a
    // thread a further call overwrites them, as the soft-clip step does once its record has been
    // emitted.
    thread_local ConsensusWorkspace ws;
    return ws;
}

template <typename T>
void fill(std::vector<T>& v, size_t n, T value)
{
    // assign keeps the capacity, so a later family of the same size or smaller allocates nothing
    // here.
    v.assign(n, value);
}


uint32_t alignmentKeyPos(const Read* r)
{
    // A 5' position below zero wraps to a large value and sorts last: -1 becomes 4294967295.
    return uint32_t(fivePrimePos(r, true));
}

// Alignment key order: 5' position as unsigned, then CIGAR words (H left
// out) as unsigned, a prefix first.
bool alignmentLess(const Read* a, const Read* b)
{
    // CIGAR words hold the length above a four-bit operation, so 3S (52) comes before 50M (800).
    // This order also decides ties between equally common alignments in call().
    const uint32_t pa = alignmentKeyPos(a), pb = alignmentKeyPos(b);
    if (pa != pb) return pa < pb;
    int i = 0, j = 0;
    while (true) {
        while (i < a->n_cigar && bam_cigar_op(bam_cigar_word(a->cigar, size_t(i))) == BAM_CHARD_CLIP) ++i;
        while (j < b->n_cigar && bam_cigar_op(bam_cigar_word(b->cigar, size_t(j))) == BAM_CHARD_CLIP) ++j;
        const bool endA = i >= a->n_cigar, endB = j >= b->n_cigar;
        // Both at their end means equal and gives false, as a strict order needs; sameAlignment
        // depends on that too.
        if (endA || endB) return endA && !endB;
        const uint32_t wa = bam_cigar_word(a->cigar, size_t(i)), wb = bam_cigar_word(b->cigar, size_t(j));
        if (wa != wb) return wa < wb;
        ++i;
        ++j;
    }
}

// The column models of one family over columns [0, length): where the mask
// marks a repeat, the model's component for the repeat's category; elsewhere
// the family's main component. A model trained without repeat categories
// has none to offer, and its main component then serves the masked columns
// too (they would otherwise get no evidence at all).
struct FamilyContext {
    UMI_MODEL::ModelContext plain;
    std::unique_ptr<UMI_MODEL::ModelContext> withRepeats;

    // The result points into this object, which therefore has to outlive the calculation it is
    // passed to.
    const UMI_MODEL::ModelContext* select(const UMI_MODEL::UMIErrorModel* model, const UMI_MODEL::ErrorModel* main,
                                          int n, int kind, int32_t length, const std::vector<uint8_t>* mask)
    {
        if (model && mask) {
            withRepeats = model->makeContext(n, kind);
            if (!withRepeats->rep_em.empty()) {
                // The context may come without a model for the unmasked columns; the family's main
                // one then fills in.
                if (!withRepeats->model) withRepeats->model = main;
                withRepeats->columnBegin = 0;
                withRepeats->columnEnd = length;
                withRepeats->rep_mask = mask;
                return withRepeats.get();
            }
        }
        plain.model = main;
        plain.columnBegin = 0;
        plain.columnEnd = length;
        return &plain;
    }
};

bool sameAlignment(const Read* a, const Read* b) { return !alignmentLess(a, b) && !alignmentLess(b, a); }

bool sameName(const Read* a, const Read* b)
{
    // Reads without a name never count as the same template.
    return a->qname && b->qname && std::strcmp(a->qname, b->qname) == 0;
}

Read* templateRead(const std::vector<Read*>& reads)
{
    // Flag, mate fields and optional fields of the consensus come from this read. A pool of both
    // mates thus takes them from a read 1 if it has one. reads must not be empty.
    for (Read* r : reads)
        if (r->flag & BAM_FREAD1) return r;
    return reads.front();
}

std::string cigarText(const std::vector<uint32_t>& cigar)
{
    if (cigar.empty()) return "*";
    std::string s;
    char buf[16];
    for (uint32_t w : cigar) {
        std::snprintf(buf, sizeof buf, "%d%c", int(w >> 4), BAM_CIGAR_LETTERS[w & 0xF]);
        s += buf;
    }
    return s;
}

} // namespace

ConsensusSwitches& consensusSwitches()
{
    // The environment is read once, at the first call. Presence decides and not the value, so
    // debug_bibd=0 switches it on as well. The returned reference is writable and shared by the
    // whole process.
    static ConsensusSwitches switches = [] {
        ConsensusSwitches s;
        s.debugBibd = std::getenv("debug_bibd") != nullptr;
        s.skipOverlap = std::getenv("skip_overlap_consensus") != nullptr;
        return s;
    }();
    return switches;
}

int familyReadKind(const Read* first)
{
    // The results 0 to 2 are the same kinds for which the constructor asks the base model.
    if (first->flag & BAM_FREAD1) return 1;
    if (first->flag & BAM_FREAD2) return 2;
    return 0;
}

// Covers the calling thread's workspace alone.
int64_t UMIConsensusCaller::workspaceGrowths() { return workspace().growths; }

UMIConsensusCaller::UMIConsensusCaller(const UMIParam& param, const UMI_MODEL::UMIBaseErrorModel* baseModel,
                                       const UMI_MODEL::UMIIndelErrorModel* indelModel)
    : param_(&param), baseModel_(baseModel), indelModel_(indelModel)
{
    simpleModel_ = std::make_unique<UMI_MODEL::SimpleBaseErrorModelWithLookupTable>();
    // The phred rate becomes a probability: 30 gives 0.001.
    simpleModel_->init(param.min_base_qual, true, std::pow(10.0, -param.post_umi_error_rate / 10.0));
    const int cap = param.cap_base_qual ? 93 : 255;
    // An error made before the UMI was attached is shared by the family's reads, so depth cannot
    // lift the quality above that rate. A rate of 45 caps the result at 45, and the unset 255
    // leaves 93 or 255. The caps are fixed here; later changes to the rates do not reach them.
    baseQualCap_ = std::min(param.pre_umi_error_rate, cap);
    insQualCap_ = std::min(param.pre_umi_ins_error_rate, cap);
    delQualCap_ = std::min(param.pre_umi_del_error_rate, cap);
    // The single-read path maps qualities through these, with or without
    // repeat masking, so they are always built.
    if (baseModel_)
        for (int kind = 0; kind < 3; ++kind) {
            // Size 1 is the family size singleRead works with. A model of another type gets no
            // table, and modelsFor replaces it by simpleModel_ as well.
            const UMI_MODEL::ErrorModel* m = baseModel_->errorModel(1, kind);
            if (dynamic_cast<const UMI_MODEL::BaseErrorModel*>(m)) buildQualityTable(m);
        }
    buildQualityTable(simpleModel_.get());
}

UMIConsensusCaller::~UMIConsensusCaller() = default;

void UMIConsensusCaller::buildQualityTable(const UMI_MODEL::ErrorModel* model)
{
    // Several kinds can share one model, whose table is then built once.
    if (qualTables_.count(model)) return;
    std::array<uint8_t, 256>& t = qualTables_[model];
    for (int q = 0; q < 256; ++q) {
        // The row for base code 0 stands for all four bases. A missing row gives P = 0 and quality
        // 0, P = 0.999 gives 30, and P = 1 makes the logarithm infinite and ends at baseQualCap_.
        const double* row = model->obsProbs(0, q);
        const double P = row ? row[0] : 0.0;
        const double v = -10.0 * std::log10(1.0 - P);
        const int qual = std::isfinite(v) ? roundEven(v) : 255;
        t[size_t(q)] = uint8_t(std::clamp(std::min(qual, baseQualCap_), 0, 255));
    }
}

const std::array<uint8_t, 256>* UMIConsensusCaller::qualityTable(const UMI_MODEL::ErrorModel* model) const
{
    const auto it = qualTables_.find(model);
    // Null tells singleRead to evaluate the model itself.
    return it == qualTables_.end() ? nullptr : &it->second;
}

UMIConsensusCaller::Models UMIConsensusCaller::modelsFor(const std::vector<Read*>& reads) const
{
    Models m;
    // Size and kind select the trained model; the kind comes from the first read, which need not
    // be the one templateRead picks. m.base is never null thanks to simpleModel_, while a null
    // m.indel means that no indel qualities are made.
    m.n = int(reads.size());
    m.kind = familyReadKind(reads.front());
    const UMI_MODEL::ErrorModel* b = baseModel_ ? baseModel_->errorModel(m.n, m.kind) : nullptr;
    m.base = dynamic_cast<const UMI_MODEL::BaseErrorModel*>(b) ? b : simpleModel_.get();
    const UMI_MODEL::ErrorModel* i = indelModel_ ? indelModel_->errorModel(m.n, m.kind) : nullptr;
    m.indel = dynamic_cast<const UMI_MODEL::IndelErrorModel*>(i);
    return m;
}

int UMIConsensusCaller::call(const std::string& name, ConsensusWindow window, const std::vector<Read*>& reads,
                             const std::vector<const ConsensusTrace*>* priors, std::deque<bam1_t*>& out,
                             ConsensusCounts& stats, ConsensusTrace* trace) const
{
    // The first matching test decides. Priors, a window the family sticks out of and two mates of
    // one template all lead to the column layout, so they are settled before the shortcut for a
    // lone read. Returns the number of records appended, 0 or 1.
    if (reads.empty()) return 0;
    ConsensusWorkspace& ws = workspace();
    struct Growth {
        ConsensusWorkspace& ws;
        // The destructor runs on every way out, after the chosen route has used the buffers.
        ~Growth() { ws.noteGrowth(); }
    } growth{ws};

    if (priors) return realignConsensus(name, window, reads, priors, out, stats, trace);
    if (window != kNoWindow) {
        // Extent of the family with its soft clips. Only realignConsensus cuts to the window, so a
        // single read reaching outside rules out the other routes.
        int64_t lo = 4294967295LL, hi = 0;
        for (const Read* r : reads) {
            uint32_t lead = 0, trail = 0;
            r->getSoftClips(lead, trail);
            lo = std::min(lo, int64_t(r->pos) - lead);
            hi = std::max(hi, int64_t(r->end) + trail);
        }
        if (lo < window.first || hi > window.second)
            return realignConsensus(name, window, reads, priors, out, stats, trace);
    }
    // callOverlap puts mates next to each other, so a pool that starts with a full pair shows one
    // name twice here.
    if (reads.size() >= 2 && sameName(reads[0], reads[1]))
        return realignConsensus(name, window, reads, priors, out, stats, trace);

    Read* tmpl = templateRead(reads);
    // A family whose template is unmapped is answered with the template alone. In mode 0 a lone
    // read goes on instead and counts as a family in full agreement.
    if (param_->mode >= 1 && (reads.size() == 1 || (tmpl->flag & BAM_FUNMAP)))
        return singleRead(name, reads, tmpl, out, trace);

    // The majority alignment: the first key, in key order, whose count beats
    // every count before it.
    std::vector<uint32_t>& order = ws.order;
    order.resize(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) order[i] = uint32_t(i);
    // Sorting brings equal alignments together, so each group is one run. Only the indexes move;
    // reads keeps its sequence.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return alignmentLess(reads[a], reads[b]); });
    size_t bestFirst = 0, bestCount = 0;
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && sameAlignment(reads[order[i]], reads[order[j]])) ++j;
        // Only a larger count replaces the leader: with runs of 2, 3 and 3 the second run wins.
        if (j - i > bestCount) {
            bestCount = j - i;
            bestFirst = i;
        }
        i = j;
    }
    const bool allAgree = bestCount == reads.size();
    int made = 0;
    // Full agreement makes the layout unnecessary, but modes of 10 and up take it anyway.
    if (allAgree && param_->mode <= 9) {
        made = plainConsensus(name, reads, out, stats, trace);
    } else if (!allAgree && param_->mode == 1) {
        // In mode 1 only the majority alignment votes and the other reads are dropped; the models
        // are then chosen for the size of that subset.
        const Read* key = reads[order[bestFirst]];
        std::vector<Read*> agreeing;
        agreeing.reserve(bestCount);
        for (Read* r : reads)
            if (sameAlignment(r, key)) agreeing.push_back(r);
        made = plainConsensus(name, agreeing, out, stats, trace);
    } else {
        made = realignConsensus(name, window, reads, nullptr, out, stats, trace);
        // The step edits the last record in out, hence the check that one was made. Reads that
        // share one alignment have equal clips and give it nothing to do.
        if (made && param_->softclip_consensus_mode > 0) consensusSoftClips(name, window, reads, out, stats);
    }
    return made;
}

int UMIConsensusCaller::singleRead(const std::string& name, const std::vector<Read*>& reads, Read* tmpl,
                                   std::deque<bam1_t*>& out, ConsensusTrace* trace) const
{
    // Bases pass through unchanged and only qualities are mapped. A mapped template gets here only
    // when it is the sole read, so modelsFor below returns the models for size 1.
    ConsensusWorkspace& ws = workspace();
    ws.bi.clear();
    ws.bd.clear();
    const int32_t len = tmpl->l_qseq;
    const char* bases = tmpl->getBases();
    const char* quals = tmpl->getQuals();
    ws.quals.assign(quals, quals + len);
    // A read without qualities stays without them: its bytes are no values.
    if (!(tmpl->flag & BAM_FUNMAP) && tmpl->hasQualities()) {
        const Models m = modelsFor(reads);
        const std::array<uint8_t, 256>* table = qualityTable(m.base);
        // Four ones stand for no evidence, and positions with other letters keep them.
        if (trace) trace->basePosteriors.assign(size_t(len) * 4, 1.0);
        for (int32_t i = 0; i < len; ++i) {
            const uint8_t code = kBaseCode[uint8_t(bases[i])];
            if (code >= 4) continue; // other letters keep their own quality
            const int q = uint8_t(quals[i]);
            if (table) {
                ws.quals[size_t(i)] = char((*table)[size_t(q)]);
            } else {
                // A model without a table (none was trained for single reads):
                // the same mapping, evaluated here.
                const double* row = m.base->obsProbs(0, q);
                // As in the table, a missing row gives quality 0 and an error of 0 gives the cap.
                const double v = row ? -10.0 * std::log10(1.0 - row[0]) : 0.0;
                ws.quals[size_t(i)] = char(std::clamp(std::isfinite(v) ? std::min(roundEven(v), baseQualCap_) : baseQualCap_, 0, 255));
            }
            if (trace)
                if (const double* row = m.base->obsProbs(code, q))
                    std::copy(row, row + 4, trace->basePosteriors.begin() + 4 * i);
        }
        if (m.indel) {
            // Without posteriors each base gets the model's own indel rates, and neither counts
            // nor stats are touched.
            indelQualities(*m.indel, nullptr, nullptr, len, nullptr);
            if (trace) {
                const int S = m.indel->dim;
                // The same state probabilities are repeated for each base, so the trace has one
                // row per base like those of the other routes.
                trace->indelPosteriors.resize(size_t(len) * size_t(S));
                for (int32_t i = 0; i < len; ++i)
                    std::copy(m.indel->stateProbs(), m.indel->stateProbs() + S,
                              trace->indelPosteriors.begin() + int64_t(i) * S);
            }
        }
    }
    std::vector<uint32_t>& cig = ws.keyCigar;
    cig.clear();
    for (int i = 0; i < tmpl->n_cigar; ++i) cig.push_back(bam_cigar_word(tmpl->cigar, size_t(i)));
    emit(name, tmpl, tmpl->pos, tmpl->end, tmpl->mapq, cig.data(), int(cig.size()), bases, ws.quals.data(), len,
         out);
    return 1;
}

int UMIConsensusCaller::plainConsensus(const std::string& name, const std::vector<Read*>& reads,
                                       std::deque<bam1_t*>& out, ConsensusCounts& stats, ConsensusTrace* trace) const
{
    if (reads.empty()) return 0;
    ConsensusWorkspace& ws = workspace();
    ws.bi.clear();
    ws.bd.clear();
    Read* tmpl = templateRead(reads);
    int mapq = 0;
    // The consensus reports the best mapping quality of the family, not the template's.
    for (const Read* r : reads) mapq = std::max<int>(mapq, r->mapq);
    // Reads must share 5' position and CIGAR, as call() ensures: base i then belongs to the same
    // column in each read, and the template's length holds for all.
    const int32_t L = tmpl->l_qseq;
    const Models m = modelsFor(reads);
    ws.mask.clear();
    if (param_->max_rep_unit_len > 0)
        markFamilyRepeats(reads, ws.mask, param_->rep_len_thresh, param_->max_rep_unit_len);
    // A mask without any mark is passed on as null, which keeps FamilyContext on the main model.
    const bool masked = std::any_of(ws.mask.begin(), ws.mask.end(), [](uint8_t c) { return c != 0; });
    // callBases takes four values still at exactly 1 as a column without evidence, so this start
    // value and that test belong together.
    fill(ws.post, size_t(L) * 4, 1.0);
    fill(ws.counts, size_t(L) * 4, int32_t(0));
    FamilyContext baseCtx;
    UMI_MODEL::calcBaseConsensusByReadPos(baseCtx.select(baseModel_, m.base, m.n, m.kind, L,
                                                          masked ? &ws.mask : nullptr),
                                          param_->min_base_qual, reads, ws.post.data(), ws.counts.data(), nullptr);
    callBases(ws.post.data(), ws.counts.data(), L, m.n, stats);
    // Copied now because the indel step refills ws.post.
    if (trace) trace->basePosteriors.assign(ws.post.begin(), ws.post.begin() + int64_t(L) * 4);

    if (m.indel && L > 0) {
        const int S = m.indel->dim;
        const int D = m.indel->maxLength();
        fill(ws.post, size_t(L + 1) * size_t(S), 1.0);
        fill(ws.counts, size_t(L + 1) * size_t(S), int32_t(0));
        // The reads agree on their alignment, so one row computed for the family size serves every
        // position.
        m.indel->powStateProbs(m.n, ws.post.data());
        // Rows 1 to L repeat row 0, with each read counted in state D, which means no indel. Row 0
        // itself is skipped below, as in realignConsensus.
        for (int32_t i = 1; i <= L; ++i) {
            std::copy(ws.post.begin(), ws.post.begin() + S, ws.post.begin() + int64_t(i) * S);
            ws.counts[size_t(i) * size_t(S) + size_t(D)] = m.n;
        }
        indelQualities(*m.indel, ws.post.data() + S, ws.counts.data() + S, L, &stats);
        if (trace) trace->indelPosteriors.assign(ws.post.begin() + S, ws.post.begin() + int64_t(L + 1) * S);
    }
    std::vector<uint32_t>& cig = ws.keyCigar;
    cig.clear();
    for (int i = 0; i < tmpl->n_cigar; ++i) cig.push_back(bam_cigar_word(tmpl->cigar, size_t(i)));
    emit(name, tmpl, tmpl->pos, tmpl->end, mapq, cig.data(), int(cig.size()), ws.bases.data(), ws.quals.data(), L,
         out);
    return 1;
}

int UMIConsensusCaller::realignConsensus(const std::string& name, ConsensusWindow window,
                                         const std::vector<Read*>& reads,
                                         const std::vector<const ConsensusTrace*>* priors, std::deque<bam1_t*>& out,
                                         ConsensusCounts& stats, ConsensusTrace* trace) const
{
    if (reads.empty()) return 0;
    ConsensusWorkspace& ws = workspace();
    ws.bi.clear();
    ws.bd.clear();
    const size_t n = reads.size();
    ws.clips.resize(n);
    int64_t start = std::numeric_limits<int64_t>::max(), end = std::numeric_limits<int64_t>::min();
    int mapq = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t lead = 0, trail = 0;
        reads[i]->getSoftClips(lead, trail);
        // Stored per read because the layout, the repeat mask and both models need the clips
        // again.
        ws.clips[i] = {lead, trail};
        start = std::min(start, int64_t(reads[i]->pos) - lead);
        end = std::max(end, int64_t(reads[i]->end) + trail);
        mapq = std::max<int>(mapq, reads[i]->mapq);
    }
    // The span covers the clips of all reads and is then cut to the window; a family wholly
    // outside gives no record.
    start = std::max(start, window.first);
    end = std::min(end, window.second);
    if (end <= start) return 0;

    // Each step feeds the next: column counts and insertions, then the raw CIGAR with the chosen
    // insertions, then the CIGAR of the record.
    countLayoutCoverage(reads, ws.clips, start, end, ws.columns, ws.insertions);
    buildRawCigar(reads, ws.columns, ws.insertions, start, end, ws.rawCigar, ws.chosen);
    buildConsensusCigar(ws.rawCigar, ws.chosen, start, end, ws.cigar);
    // K is the number of consensus bases and sizes the buffers below: 5S90M2D3I gives 98, since a
    // deletion adds none.
    int32_t K = 0;
    for (uint32_t w : ws.cigar)
        if (bam_op_consumes_query(w & 0xF)) K += int32_t(w >> 4);
    if (K == 0) return 0; // nothing left to call: no record of zero bases

    const Models m = modelsFor(reads);
    ws.mask.clear();
    if (param_->max_rep_unit_len > 0)
        mark_reads_common_repeating(reads, ws.clips, start, end, K, ws.rawCigar, ws.cigar, ws.mask,
                                    param_->rep_len_thresh, param_->max_rep_unit_len);
    const bool masked = std::any_of(ws.mask.begin(), ws.mask.end(), [](uint8_t c) { return c != 0; });

    fill(ws.post, size_t(K) * 4, 1.0);
    fill(ws.counts, size_t(K) * 4, int32_t(0));
    const std::vector<const double*>* basePriors = nullptr;
    const std::vector<const double*>* indelPriors = nullptr;
    if (priors) {
        ws.basePriors.clear();
        ws.indelPriors.clear();
        for (size_t i = 0; i < n; ++i) {
            // Priors match reads by index, and a missing or empty trace becomes null for its read.
            // The pointers are borrowed, so the traces must stay unchanged during the call.
            const ConsensusTrace* p = i < priors->size() ? (*priors)[i] : nullptr;
            ws.basePriors.push_back(p && !p->basePosteriors.empty() ? p->basePosteriors.data() : nullptr);
            ws.indelPriors.push_back(p && !p->indelPosteriors.empty() ? p->indelPosteriors.data() : nullptr);
        }
        basePriors = &ws.basePriors;
        indelPriors = &ws.indelPriors;
    }
    const std::vector<uint8_t>* mask = masked ? &ws.mask : nullptr;
    FamilyContext baseCtx;
    UMI_MODEL::calcBaseConsensus(baseCtx.select(baseModel_, m.base, m.n, m.kind, K, mask), param_->min_base_qual, reads,
                                 basePriors, ws.clips, start, end, K, ws.rawCigar, ws.cigar, ws.post.data(),
                                 ws.counts.data(), nullptr, false);
    callBases(ws.post.data(), ws.counts.data(), K, m.n, stats);
    if (trace) trace->basePosteriors.assign(ws.post.begin(), ws.post.begin() + int64_t(K) * 4);

    if (m.indel) {
        const int S = m.indel->dim;
        // There is one row more than there are bases; qualities and trace both start at row 1.
        fill(ws.post, size_t(K + 1) * size_t(S), 1.0);
        fill(ws.counts, size_t(K + 1) * size_t(S), int32_t(0));
        FamilyContext indelCtx;
        UMI_MODEL::calcIndelConsensus(indelCtx.select(indelModel_, m.indel, m.n, m.kind, K, mask), reads, indelPriors,
                                      ws.clips, start, end, K, ws.rawCigar, ws.cigar, ws.post.data(),
                                      ws.counts.data(), nullptr, nullptr, nullptr, nullptr, nullptr, false);
        indelQualities(*m.indel, ws.post.data() + S, ws.counts.data() + S, K, &stats);
        if (trace) trace->indelPosteriors.assign(ws.post.begin() + S, ws.post.begin() + int64_t(K + 1) * S);
        if (consensusSwitches().debugBibd) {
            std::string ruler;
            for (int32_t i = 0; i < K; ++i) ruler += char('0' + i % 10);
            std::fprintf(stderr, "output %s %s\n%s\n%s\n%s\n", name.c_str(), cigarText(ws.cigar).c_str(),
                         ruler.c_str(), ws.bi.c_str(), ws.bd.c_str());
        }
    }

    int64_t outStart = start, outEnd = end;
    // start and end include the clips but a record's position does not: a start of 95 with 5S in
    // front is written as 100.
    if (!ws.cigar.empty() && (ws.cigar.front() & 0xF) == BAM_CSOFT_CLIP) outStart += ws.cigar.front() >> 4;
    if (!ws.cigar.empty() && (ws.cigar.back() & 0xF) == BAM_CSOFT_CLIP) outEnd -= ws.cigar.back() >> 4;
    emit(name, templateRead(reads), outStart, outEnd, mapq, ws.cigar.data(), int(ws.cigar.size()), ws.bases.data(),
         ws.quals.data(), K, out);
    return 1;
}

void UMIConsensusCaller::callBases(const double* post, const int32_t* counts, int32_t length, int n,
                                   ConsensusCounts& stats) const
{
    ConsensusWorkspace& ws = workspace();
    // The extra byte holds the closing zero, so the bases can be read as a C string.
    ws.bases.resize(size_t(length) + 1);
    ws.quals.resize(size_t(length));
    int64_t total = 0, disagree = 0;
    for (int32_t i = 0; i < length; ++i) {
        const double* p = post + 4 * i;
        int best = 0;
        for (int b = 1; b < 4; ++b)
            if (p[b] > p[best]) best = b;
        const bool noEvidence = p[0] == 1.0 && p[1] == 1.0 && p[2] == 1.0 && p[3] == 1.0;
        char base = 'N';
        int qual = 0;
        if (!noEvidence) {
            const double sum = p[0] + p[1] + p[2] + p[3];
            // The posteriors need not add up to 1, hence the division. A share of 0.999 leaves e =
            // 0.001; with a factor of 1 and a pre-UMI error of 0.0001 the quality is -10
            // log10(0.0011), rounded to 30. With no error left at all the cap applies.
            const double e = 1.0 - p[best] / sum;
            const double v = -10.0 * std::log10(e * param_->pre_umi_keep_factor + param_->pre_umi_error_prob);
            qual = std::isfinite(v) ? std::min(baseQualCap_, roundEven(v)) : baseQualCap_;
            base = kLetters[best];
            const int32_t* c = counts + 4 * i;
            const int64_t seen = int64_t(c[0]) + c[1] + c[2] + c[3];
            // Counted before the quality test, so a column that drops to N for low quality still
            // enters the totals.
            total += seen;
            disagree += seen - c[best];
        }
        if (qual <= 0) {
            qual = 0;
            base = 'N';
        }
        ws.bases[size_t(i)] = base;
        ws.quals[size_t(i)] = char(qual);
    }
    ws.bases[size_t(length)] = 0;
    // One read in n has nothing to be compared with, so its share is taken off: 50 observations in
    // a family of 5 count as 40, and a lone read counts none.
    stats.baseObservations += int64_t(std::nearbyint(double(total) * double(n - 1) / double(n)));
    stats.baseDisagreements += disagree;
}

void UMIConsensusCaller::indelQualities(const UMI_MODEL::IndelErrorModel& model, const double* post,
                                        const int32_t* counts, int32_t length, ConsensusCounts* stats) const
{
    ConsensusWorkspace& ws = workspace();
    const int S = model.dim;
    // State D means no indel, a lower state s a deletion of D - s bases, a higher one an insertion
    // of s - D bases.
    const int D = model.maxLength();
    const double a = model.stateProb(1, 1), b = model.stateProb(-1, 1);
    // Extension terms: the log10 cost of every further base of an insertion
    // or a deletion under the model's geometric lengths.
    const double insExt = -std::log10(model.params()[1]);
    const double delExt = -std::log10(model.params()[3]);
    ws.bi.resize(size_t(length));
    ws.bd.resize(size_t(length));
    auto qualChar = [](double x, int cap) {
        // x is a log10 probability: -4.5 gives 45, written as 'N'. A probability of 0 makes x
        // infinite and takes the cap, and 1 is the lowest quality written.
        int q = std::isfinite(x) ? roundEven(-10.0 * x) : cap;
        q = std::min(cap, q);
        if (q <= 0) q = 1;
        // Tag strings hold printable characters only.
        return char(std::min(q, kMaxTagQual) + 33);
    };
    auto compute = [&](double v, double u, int ins, int del, int i) {
        // 255 is the unset rate and adds nothing. Otherwise errors from before the UMI are added
        // as probabilities, which has to happen ahead of the logarithm.
        if (param_->pre_umi_ins_error_rate != 255) v += param_->pre_umi_ins_error_prob;
        if (param_->pre_umi_del_error_rate != 255) u += param_->pre_umi_del_error_prob;
        double x = std::log10(v), y = std::log10(u);
        if (ins >= 0 && ins - D > 1) x = std::min(x - (ins - D - 1) * insExt, 0.0);
        if (del >= 0 && D - del > 1) y = std::min(y - (D - del - 1) * delExt, 0.0);
        ws.bi[size_t(i)] = qualChar(x, insQualCap_);
        ws.bd[size_t(i)] = qualChar(y, delQualCap_);
    };
    if (!post) {
        // The value is the same for all bases, so it is computed once and copied. A length of 0
        // leaves both strings empty.
        if (length > 0) compute(a, b, -1, -1, 0);
        for (int32_t i = 1; i < length; ++i) {
            ws.bi[size_t(i)] = ws.bi[0];
            ws.bd[size_t(i)] = ws.bd[0];
        }
        return;
    }
    for (int32_t i = 0; i < length; ++i) {
        const double* p = post + int64_t(i) * S;
        const int32_t* c = counts + int64_t(i) * S;
        bool anyCount = false;
        for (int s = 0; s < S; ++s) anyCount = anyCount || c[s] != 0;
        if (anyCount) {
            // The totals are taken before the shortcut below, which would otherwise leave out
            // repeated rows. stats must be given whenever post is.
            for (int s = 0; s < D; ++s) stats->deletionObservations += c[s];
            for (int s = D + 1; s < S; ++s) stats->insertionObservations += c[s];
        }
        // A row equal to the one before takes over its characters; in plainConsensus, where all
        // rows are alike, only the first is worked out.
        if (i > 0 && std::memcmp(p, p - S, sizeof(double) * size_t(S)) == 0) {
            ws.bi[size_t(i)] = ws.bi[size_t(i - 1)];
            ws.bd[size_t(i)] = ws.bd[size_t(i - 1)];
            continue;
        }
        // The model's own rates stand wherever a column has no counts.
        double v = a, u = b;
        int ins = -1, del = -1;
        double T = 0;
        for (int s = 0; s < S; ++s) T += p[s];
        if (anyCount && T != 0) {
            // Only the strongest insertion state is used, as a share of all states including no
            // indel. With D = 5 and a best state of 7 it is an insertion of 2 bases.
            if (D + 1 < S) {
                ins = D + 1;
                for (int s = D + 2; s < S; ++s)
                    if (p[s] > p[ins]) ins = s;
                v = p[ins] / T;
            }
            // A model may have no deletion states; u then stays at the model's rate.
            if (D > 0) {
                del = 0;
                for (int s = 1; s < D; ++s)
                    if (p[s] > p[del]) del = s;
                u = p[del] / T;
            }
        }
        compute(v, u, ins, del, i);
    }
}

void UMIConsensusCaller::emit(const std::string& name, Read* tmpl, int64_t start, int64_t end, int mapq,
                              const uint32_t* cigar, int nCigar, const char* bases, const char* quals,
                              int32_t length, std::deque<bam1_t*>& out) const
{
    ConsensusWorkspace& ws = workspace();
    bam1_t view{};
    bam1_t copy{};
    const bam1_t* src = &view;
    if (!tmpl->viewBam(&view)) {
        tmpl->toBam(&copy);
        src = &copy;
    }
    // The template's optional fields are carried into the consensus. They are saved here before
    // the temporary copy is freed.
    ws.aux.assign(bam_aux(src), bam_aux(src) + src->l_aux);
    std::free(copy.data);

    bam1_t* b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    if (!b) throw std::bad_alloc();
    // The end is kept at least one past the start, since an alignment made of clips alone can
    // leave it at or before the start.
    const int rc = bam_build(b, name.c_str(), int(name.size()), tmpl->flag, tmpl->tid, int(start),
                             int(std::max(end, start + 1)), mapq, nCigar, cigar, tmpl->mtid, tmpl->mpos, tmpl->isize,
                             length, bases, quals, int(ws.aux.size()), ws.aux.data());
    if (rc != 0) {
        // out does not hold the record yet, so it has to be destroyed before the throw.
        bam_destroy(b);
        throw RuntimeError(format_message("Cannot build the consensus record %s\n", name.c_str()));
    }
    // Set after the build because the carried fields may already include a BI or BD of the
    // template; an empty string leaves that one in place. The size counts the terminator.
    if (!ws.bi.empty())
        bam_update_tag(b, "BI", 'Z', int(ws.bi.size() + 1), reinterpret_cast<const uint8_t*>(ws.bi.c_str()));
    if (!ws.bd.empty())
        bam_update_tag(b, "BD", 'Z', int(ws.bd.size() + 1), reinterpret_cast<const uint8_t*>(ws.bd.c_str()));
    // Ownership passes to out, and its holder releases the records with bam_destroy.
    out.push_back(b);
}

int UMIConsensusCaller::callOverlap(const std::string& name, ConsensusWindow window,
                                    const std::vector<std::pair<Read*, Read*>>& pairs, int overlapMode,
                                    std::deque<bam1_t*>& out, ConsensusCounts& stats,
                                    std::vector<ConsensusTrace>* traces) const
{
    const size_t before = out.size();
    // Above 0 pools the mates, 0 keeps them apart, and below 0 lets the pairs decide, where one
    // overlapping pair pools the whole family. The switch overrides all three.
    int m = consensusSwitches().skipOverlap ? 0 : overlapMode;
    if (m < 0)
        for (const auto& [a, b] : pairs)
            if (a && b && readsOverlap(static_cast<const BAMRead*>(a), static_cast<const BAMRead*>(b))) {
                m = 1;
                break;
            }
    if (m > 0) {
        std::vector<Read*> all;
        all.reserve(pairs.size() * 2);
        for (const auto& [a, b] : pairs) {
            if (a) all.push_back(a);
            if (b) all.push_back(b);
        }
        // One trace for a pooled call and two for separate ones, so the size shows which was done.
        if (traces) traces->resize(1);
        call(name, window, all, nullptr, out, stats, traces ? &(*traces)[0] : nullptr);
    } else {
        std::vector<Read*> first, second;
        first.reserve(pairs.size());
        second.reserve(pairs.size());
        for (const auto& [a, b] : pairs) {
            if (a) first.push_back(a);
            if (b) second.push_back(b);
        }
        if (traces) traces->resize(2);
        // A side without reads returns 0 and appends nothing. one is 0 or 1, which lets it serve
        // as the offset of the second record below.
        const int one = call(name, window, first, nullptr, out, stats, traces ? &(*traces)[0] : nullptr);
        const int two = call(name, window, second, nullptr, out, stats, traces ? &(*traces)[1] : nullptr);
        // Needs a level of at least 100 that ends in 1, such as 101 or 111.
        if (param_->debug >= 100 && param_->debug % 10 == 1) {
            const bam1_t* r1 = one ? out[before] : nullptr;
            const bam1_t* r2 = two ? out[before + size_t(one)] : nullptr;
            if (!r1 && !r2) {
                std::fprintf(stderr, "+\n");
            } else {
                const bam1_t* named = r1 ? r1 : r2;
                // A missing side is printed as position 0 and CIGAR *. The temporary strings live
                // until fprintf has returned.
                std::fprintf(stderr, "+%s\t%d\t%s\t%d\t%s\n", bam_qname(named), r1 ? r1->pos : 0,
                             r1 && r1->n_cigar ? bam_cigar_string(r1).c_str() : "*", r2 ? r2->pos : 0,
                             r2 && r2->n_cigar ? bam_cigar_string(r2).c_str() : "*");
            }
        }
    }
    return int(out.size() - before);
}
