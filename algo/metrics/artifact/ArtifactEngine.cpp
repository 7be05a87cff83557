// Counting of SequenceArtifactMetricsAlgo, one window at a time: every
// aligned base of a kept read at a position with k reference bases on each
// side is recorded in the forward view (the window as read on the forward
// strand) and in the reverse view (its reverse complement).
#include <algorithm>
#include <cstdlib>

#include "algo/core/ReadCacheSource.h"
#include "algo/metrics/artifact/ArtifactMetrics.h"
#include "base/Error.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Unmapped and secondary reads are never fetched; supplementary ones are.
constexpr uint32_t kExcludeMask = 0x104;
// Real context codes are below 16^k, so this marker cannot collide with one while 16^k fits in 32
// bits.
constexpr uint32_t kInvalid = UINT32_MAX;

} // namespace

SequenceArtifactMetricsAlgo::Engine::Engine(const AlgoContext& ctx, SequenceArtifactMetricsAlgo* algo)
    : Algo::Engine(ctx, algo), owner(algo), options(&algo->options()), geometry(algo->options().contextSize)
{
    // The engine repositions its VCF cache in begin() and exec(), so it works on its own clone;
    // without a dbSNP file the pointer stays null.
    if (algo->dbsnp_) dbsnp = algo->dbsnp_->clone();
    tables.resize(algo->libraryCount());
    for (Table& t : tables) {
        t.rows = CountRows(geometry.rows());
        t.touched.assign(geometry.rows(), 0);
    }
}

SequenceArtifactMetricsAlgo::Engine::~Engine() = default;

void SequenceArtifactMetricsAlgo::Engine::clearTouched()
{
    // Only the rows a shard touched are non-zero: clearing them is cheap
    // where clearing 12 * 16^k rows per library would not be.
    for (Table& t : tables) {
        for (uint32_t row : t.touchedRows) {
            // Counts, flag and list entry are reset together: at() lists a row only when its flag
            // is 0, so a stale flag would keep the row out of the list and done() would drop its
            // counts.
            t.rows[row] = ArtifactCounts();
            t.touched[row] = 0;
        }
        t.touchedRows.clear();
    }
}

void SequenceArtifactMetricsAlgo::Engine::begin()
{
    Algo::Engine::begin();
    clearTouched();
    if (dbsnp) dbsnp->setContig(context->shard.contig, context->contig ? context->contig->length : 0);
}

bool SequenceArtifactMetricsAlgo::Engine::readCounts(const Read* read) const
{
    const ArtifactOptions& o = *options;
    if ((read->flag & BAM_FQCFAIL) && !o.includeNonPfReads) return false;
    if ((read->flag & BAM_FDUP) && !o.includeDuplicates) return false;
    if (read->mapq < o.minMapQual) return false;
    // Including unpaired reads switches off both insert-size limits, for paired reads too.
    // Otherwise a read with isize 0 fails the default minimum of 60.
    if (!o.includeUnpaired) {
        // Widening comes first because the absolute value of the smallest 32-bit integer does not
        // fit in 32 bits.
        const int64_t insert = std::llabs(static_cast<int64_t>(read->isize));
        if (o.maxInsertSize != 0 && insert > o.maxInsertSize) return false;
        if (insert < o.minInsertSize) return false;
    }
    // countRead() finds the library through read->source, so a read without one cannot be counted.
    return read->source != nullptr;
}

void SequenceArtifactMetricsAlgo::Engine::countRead(Read* read, uint32_t c, uint32_t h)
{
    const ArtifactOptions& o = *options;
    const bool second = (read->flag & BAM_FPAIRED) && (read->flag & BAM_FREAD2);
    const bool reverseStrand = (read->flag & BAM_FREVERSE) != 0;
    // G: the read counts as PRO in the forward view.
    const int64_t G = o.tandemReads ? !reverseStrand : second == reverseStrand;
    // Exactly one of G and F is 1, which lets the updates below add both instead of branching.
    // Without tandemReads, a forward first read and a reverse second read both give G = 1; a
    // reverse first read gives G = 0.
    const int64_t F = 1 - G;
    Table& t = tables[static_cast<size_t>(owner->libraryOfGroup(read->source->index))];
    const std::array<uint8_t, 256>& code = baseCodes();
    const char* bases = read->getBases();
    const auto* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
    const uint8_t known = read->qualityMask();
    const int32_t minQual = o.minBaseQual;
    CigarIter it;
    read->initCigarIter(it, c, h, CIGAR_KIND_MATCH);
    while (read->nextCigarSeg(it)) {
        int32_t q = it.segQueryStart;
        for (uint32_t p = it.segRefStart; p < it.refPos; ++p, ++q) {
            // Stops before bases and qualities are read past their end when the CIGAR covers more
            // than the stored sequence.
            if (q >= read->l_qseq) return;
            const uint32_t off = p - c;
            // The kInvalid test must precede the row lookups: it also screens out positions whose
            // refCode is 255, which would index far outside the table.
            if ((quals[q] & known) < minQual || excluded[off] || forward[off] == kInvalid) continue;
            const uint8_t b = code[static_cast<uint8_t>(bases[q])];
            if (b == 255) continue; // N and every other letter
            const uint32_t r = refCode[off], x = forward[off], xr = reverse[off];
            // A matching base is a reference observation for all three substitutions of r, so it
            // is added to three rows in each view.
            if (b == r) {
                for (uint32_t s = 0; s < 3; ++s) {
                    ArtifactCounts& f = at(t, geometry.row(r, s, x));
                    f.proRef += G, f.conRef += F, f.fwdRef += 1;
                    ArtifactCounts& v = at(t, geometry.row(3 - r, s, xr));
                    v.proRef += F, v.conRef += G, v.revRef += 1;
                }
            } else {
                // Complementing a base is 3 - code, and PRO and CON swap in the reverse view. For
                // reference C (1) read as T (3), the forward row is 5E + x; the reverse view sees
                // G>A, which is row 6E + xr.
                ArtifactCounts& f = at(t, geometry.row(r, ContextGeometry::slot(r, b), x));
                f.proAlt += G, f.conAlt += F, f.fwdAlt += 1;
                ArtifactCounts& v = at(t, geometry.row(3 - r, ContextGeometry::slot(3 - r, 3u - b), xr));
                v.proAlt += F, v.conAlt += G, v.revAlt += 1;
            }
        }
    }
}

void SequenceArtifactMetricsAlgo::Engine::exec(uint32_t from, uint32_t to)
{
    Algo::Engine::start = to;
    const auto k = static_cast<uint32_t>(geometry.k);
    // Positions need k reference bases on each side inside the contig.
    const uint32_t c = std::max(from, k);
    // Also keeps the unsigned difference to - c from wrapping in the resize below.
    if (c >= to) return;
    const char* contig = context->shard.contig;
    ref.resize(to - c + 2 * k);
    const int n = context->reference->read(contig, c - k, to + k, ref.data());
    // Shards lie on reference contigs, so -1 is a failure, not a window to
    // skip; 0 is a window past the contig's end.
    if (n < 0)
        throw RuntimeError(format_message("%s: Failed to read the reference %s at %s:%u-%u\n", owner->name.c_str(),
                                          context->reference->path().c_str(), contig, c - k + 1, to + k));
    // With 2k bases or fewer no position has both flanks, and h below would not lie beyond c.
    if (static_cast<uint32_t>(n) <= 2 * k) return;
    // A short read at the contig's end shrinks the window. With k = 1, c = 100 and n = 51, bases
    // 99 to 149 were read and h = 149, so the last counted position is 148.
    const uint32_t h = c + static_cast<uint32_t>(n) - 2 * k;
    const uint32_t width = h - c;

    const std::array<uint8_t, 256>& code = baseCodes();
    refCode.resize(width);
    forward.resize(width);
    reverse.resize(width);
    for (uint32_t off = 0; off < width; ++off) {
        const char* window = ref.data() + off;
        uint32_t x = 0;
        bool valid = code[static_cast<uint8_t>(window[k])] != 255;
        // The centre base is checked but left out of x, since rows address it separately. With k =
        // 1 the window ACG gives x = 0 * 4 + 2 = 2.
        for (uint32_t j = 0; valid && j <= 2 * k; ++j) {
            const uint8_t b = code[static_cast<uint8_t>(window[j])];
            if (b == 255) valid = false;
            else if (j != k) x = x << 2 | b;
        }
        refCode[off] = code[static_cast<uint8_t>(window[k])];
        forward[off] = valid ? x : kInvalid;
        reverse[off] = valid ? geometry.reverseComplement(x) : kInvalid;
    }

    excluded.assign(width, 0);
    if (dbsnp) {
        dbsnp->load(from, to);
        events.clear();
        dbsnp->getEvents(from, to, events);
        for (const VCFCache::Event* e : events) {
            if (e->pos == UINT32_MAX) continue;
            // Events are clipped to the counted window; one that lies outside gives lo >= hi and
            // marks nothing.
            const uint32_t lo = std::max(e->pos, c), hi = std::min(e->end, h);
            for (uint32_t p = lo; p < hi; ++p) excluded[p - c] = 1;
        }
    }

    fetched.clear();
    readCacheOf(*context)->fetch(c, h, kExcludeMask, fetched);
    for (Read* read : fetched)
        if (readCounts(read)) countRead(read, c, h);
}

Algo::Result* SequenceArtifactMetricsAlgo::Engine::done()
{
    auto* result = new Result;
    result->libraries.resize(tables.size());
    for (size_t lib = 0; lib < tables.size(); ++lib) {
        Table& t = tables[lib];
        std::vector<Result::Row>& rows = result->libraries[lib];
        rows.reserve(t.touchedRows.size());
        // Rows are copied in the order they were first touched, not by index. The copy has to be
        // complete before clearTouched() zeroes the table for the next shard.
        for (uint32_t row : t.touchedRows) rows.push_back({row, t.rows[row]});
    }
    clearTouched();
    return result;
}
