/*
 * Picks the positions that the error models train on. Alignments are walked into per-site base and
 * indel counters, selectSites turns the finished counters into a mask, and prepareSites uses the
 * mask to seed an allele table with the most frequent states of each chosen site. The steps must
 * run in that order and over the same intervals, because the mask holds no coordinates and is
 * matched to sites by running index alone.
 */
#include "algo/umi/model/UmiDepthCount.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/BaseCode.h"
#include "base/FatalCheck.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {

// Index of the first largest of count values (0 when there are none).
int32_t firstLargest(const int32_t* v, int32_t n)
{
    // The strict comparison keeps the lowest index on a tie: {4, 7, 7} gives 1. With n at 0
    // nothing is read from v.
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

} // namespace

void LocusDepthCount::addRecord(const bam1_t* record)
{
    // The buffer grows but does not shrink, so bases of a longer earlier record can remain past
    // l_qseq; countAlignment stops at l_qseq and does not reach them.
    if (bases_.size() < size_t(std::max(record->l_qseq, 0))) bases_.resize(size_t(record->l_qseq));
    bam_unpack_seq(record->l_qseq, bam_seq(record), bases_.data(), 0);
    countAlignment(record, bases_.data());
}

void LocusDepthCount::addRead(Read* read)
{
    auto* r = dynamic_cast<BAMRead*>(read);
    PEL_CHECK(r != nullptr, "read is a BAMRead");
    countAlignment(&r->bam, r->getBases());
}

void LocusDepthCount::countAlignment(const bam1_t* record, const char* bases)
{
    const bool indels = (mode_ & 2) != 0;
    const uint32_t* cigar = bam_cigar(record);
    int64_t r = record->pos;
    int64_t p = 0;
    for (int32_t i = 0; i < record->n_cigar; ++i) {
        const uint32_t c = bam_cigar_word(cigar, size_t(i));
        const uint32_t op = bam_cigar_op(c);
        const int64_t len = bam_cigar_oplen(c);
        if (indels && (op == 1 || op == 2)) {
            if (DepthCount* site = find(record->tid, uint32_t(r))) {
                const int64_t n = op == 2 ? -len : len;
                // Bin 2 stands for no length change: a 1-base deletion goes to bin 1, a 1-base
                // insertion to bin 3, and deletions of two or more bases share bin 0. Long
                // insertions are capped at the last bin, so 6 inserted bases give min(8, 4) = 4
                // when indelSize is 5.
                const int32_t bin = n < -2 ? 0 : int32_t(std::min<int64_t>(n + 2, site->indelSize - 1));
                if (bin >= 0 && bin < 5) site->indel[bin] += 1;
            }
        }
        if (bam_op_consumes_ref(op)) {
            if (bam_op_consumes_query(op)) {
                for (int64_t j = 0; j < len && p + j < record->l_qseq; ++j) {
                    const uint8_t code = kBaseCode[uint8_t(bases[p + j])];
                    if (code > 3) continue;
                    DepthCount* site = find(record->tid, uint32_t(r + j));
                    if (!site) continue;
                    site->base[std::min<int32_t>(code, site->baseSize - 1)] += 1;
                    if (indels) site->indel[std::min(2, site->indelSize - 1)] += 1;
                }
            }
            r += len;
        }
        if (bam_op_consumes_query(op)) p += len;
    }
}

void LocusDepthCount::selectSites(SiteMask& mask, int64_t maxSites, int32_t minDepth, double maxMinor)
{
    size_t total = 0;
    for (const auto& [iv, sites] : intervals()) total += sites.size();
    mask.assign(total, true);
    int64_t major = 0;
    size_t k = 0;
    for (const auto& [iv, sites] : intervals())
        for (const DepthCount& d : sites) {
            int64_t depth = 0;
            int32_t largest = 0;
            const int32_t bins = std::clamp(d.baseSize, 0, 4);
            for (int32_t b = 0; b < bins; ++b) {
                depth += d.base[b];
                largest = std::max(largest, d.base[b]);
            }
            if (depth < minDepth) {
                mask[k++] = false;
                continue;
            }
            // With 100 reads of which 98 agree, the minor share is 0.02. A site of depth 0 gets
            // here only if minDepth allows it, and then counts as unanimous instead of dividing by
            // zero.
            const double minor = depth == 0 || bins == 0 ? 0.0 : 1.0 - double(largest) / double(depth);
            if (minor <= maxMinor)
                ++major;
            else
                mask[k] = false;
            ++k;
        }
    int64_t kept = major;
    if (major > maxSites) {
        // The fixed seed makes equal input choose equal sites. Each candidate is drawn on its own,
        // with 4000 candidates and a cap of 1000 at probability 0.25, so the number kept is near
        // the cap, not exactly on it.
        unsigned short state[3] = {0x330e, 0x9473, 0x0001};
        const double keep = double(maxSites) / double(major);
        kept = 0;
        for (size_t i = 0; i < mask.size(); ++i) {
            if (!mask[i]) continue;
            if (erand48(state) < keep)
                ++kept;
            else
                mask[i] = false;
        }
        std::fprintf(stderr, "umi training total major sites %ld down sampled to %ld\n", long(major), long(kept));
    }
    std::fprintf(stderr, "%ld sites, %ld skipped\n", long(total), long(int64_t(total) - kept));
}

void LocusDepthCount::prepareSites(const SiteMask& mask, LocusAlleleCount* table) const
{
    size_t k = 0;
    for (auto& [iv, sites] : table->intervals()) {
        auto depth = intervals().find(iv);
        // k advances for skipped sites too; otherwise the mask would slip against the table.
        for (size_t j = 0; j < sites.size(); ++j, ++k) {
            if (k >= mask.size() || !mask[k]) continue;
            if (depth == intervals().end() || j >= depth->second.size()) continue;
            const DepthCount& d = depth->second[j];
            const int32_t majorBase = d.baseSize < 2 ? 0 : firstLargest(d.base, std::min(d.baseSize, 4));
            const int32_t majorIndel = firstLargest(d.indel, std::clamp(d.indelSize, 0, 5));
            prepareAlleleSite(sites[j], majorBase, majorIndel);
        }
    }
}

} // namespace UMI_MODEL
