// The soft-clip step of the consensus caller: when the family disagrees
// about how long a clip of the consensus is, the reads' clipped pieces are
// aligned to the consensus clip and called again, and that call replaces the
// clipped bases and qualities.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/align/sw/SmithWaterman.h"
#include "algo/umi/base/UMIParam.h"
#include "algo/umi/consensus/UMIConsensusCaller.h"
#include "readdata/reads/Read.h"

namespace {

// One read's clipped piece at the side being worked on. The pointers come from the read and own
// nothing, so the read must outlive the item.
struct ClipItem {
    Read* read;
    const char* bases;
    const char* quals;
    int32_t length;
};

// S operations from one end of a record, passing over H.
int32_t recordClip(const bam1_t* b, bool leading)
{
    // Walks inward from the chosen end: 5H3S90M gives 3 leading and 0 trailing. A record of S
    // operations alone reports its full length at both ends.
    const uint32_t* cig = bam_cigar(b);
    int32_t clip = 0;
    for (int k = 0; k < b->n_cigar; ++k) {
        const size_t i = leading ? size_t(k) : size_t(b->n_cigar - 1 - k);
        const uint32_t w = bam_cigar_word(cig, i);
        const uint32_t op = bam_cigar_op(w);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        clip += int32_t(bam_cigar_oplen(w));
    }
    return clip;
}

} // namespace

int UMIConsensusCaller::consensusSoftClips(const std::string& name, ConsensusWindow window,
                                           const std::vector<Read*>& reads, std::deque<bam1_t*>& out,
                                           ConsensusCounts& stats) const
{
    // The record worked on is the last one in out, so the consensus must have been appended just
    // before. Its clip keeps its length, which is why the CIGAR and record size can stand.
    if (out.empty()) return 1;
    bam1_t* rec = out.back();
    std::string letters(size_t(rec->l_qseq), 'N');
    const uint8_t* seq = bam_seq(rec);
    for (int i = 0; i < rec->l_qseq; ++i) letters[size_t(i)] = bam_base_letters[bam_base(seq, i)];
    uint8_t* recQual = bam_qual(rec);
    const int32_t consClip[2] = {recordClip(rec, true), recordClip(rec, false)};

    int clipped[2] = {0, 0}, agreeing[2] = {0, 0};
    for (const Read* r : reads) {
        uint32_t lead = 0, trail = 0;
        r->getSoftClips(lead, trail);
        const uint32_t c[2] = {lead, trail};
        for (int side = 0; side < 2; ++side)
            if (c[side] > 0) {
                ++clipped[side];
                if (int32_t(c[side]) == consClip[side]) ++agreeing[side];
            }
    }

    bool changed = false;
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::ClipOverhangs);
    const SMITHWATERMAN::Parameters& weights = *param_->softclip_consensus_sw_param;
    for (int side = 0; side < 2; ++side) {
        const int32_t clipLen = consClip[side];
        // A side is called again only if fewer than half of its clipped reads, rounded up, have
        // the consensus length. With 5 clipped reads, 3 agreeing ones stop it and 2 do not; with
        // 4, 2 are enough to stop it.
        if (clipLen == 0 || clipped[side] < 2 || agreeing[side] >= (clipped[side] + 1) / 2) continue;
        std::vector<ClipItem> items;
        for (Read* r : reads) {
            uint32_t lead = 0, trail = 0;
            r->getSoftClips(lead, trail);
            const int32_t len = int32_t(side == 0 ? lead : trail);
            if (len <= 0) continue;
            const int32_t from = side == 0 ? 0 : r->l_qseq - len;
            items.push_back({r, r->getBases() + from, r->getQuals() + from, len});
        }
        if (items.size() < 2) continue;
        const int32_t refFrom = side == 0 ? 0 : rec->l_qseq - clipLen;
        // Points into letters, which is overwritten in place below but not resized, so the pointer
        // holds.
        const char* ref = letters.data() + refFrom;

        std::vector<std::unique_ptr<BAMRead>> pieces;
        std::vector<Read*> family;
        for (const ClipItem& item : items) {
            Cigar cigar;
            SMITHWATERMAN::SWAlignmentResult result(&cigar);
            aligner.align(result, ref, clipLen, item.bases, item.length, weights);
            // No placement in the clip: the piece cannot join the call.
            if (result.alignmentOffset < 0) continue;
            // Counts the clip bases the piece spans: 4M1D3M covers 8, and insertions add none.
            int32_t refBases = 0;
            for (uint32_t w : cigar)
                if (bam_op_consumes_ref(bam_cigar_op(w))) refBases += int32_t(bam_cigar_oplen(w));
            bam1_t view{}, copy{};
            const bam1_t* src = &view;
            // copy owns memory only when viewBam declines; otherwise its data stays null and the
            // free below does nothing.
            if (!item.read->viewBam(&view)) {
                item.read->toBam(&copy);
                src = &copy;
            }
            // Pieces of either side are placed as if the clip began at rec->pos. The coordinates
            // serve only the call below, and delta takes the same origin off again.
            const int32_t start = rec->pos + result.alignmentOffset;
            bam1_t b{};
            const int rc = bam_build(&b, item.read->qname ? item.read->qname : "", item.read->qname ? int(std::strlen(item.read->qname)) : 0,
                                     item.read->flag, item.read->tid, start, start + std::max(refBases, 1),
                                     item.read->mapq, int(cigar.size()), cigar.data(), item.read->mtid,
                                     item.read->mpos, item.read->isize, item.length, item.bases, item.quals,
                                     src->l_aux, bam_aux(src));
            std::free(copy.data);
            if (rc == 0) {
                // pieces owns the temporary reads and family lists them for the call; both last
                // until this side is done.
                pieces.push_back(std::make_unique<BAMRead>(&b, nullptr, 0));
                family.push_back(pieces.back().get());
            }
            std::free(b.data);
        }
        std::deque<bam1_t*> made;
        // The layout route is entered directly and not through call(), so even a lone piece or
        // pieces that agree are laid out by position.
        if (family.empty() || !realignConsensus(name, window, family, nullptr, made, stats, nullptr)) {
            for (bam1_t* b : made) bam_destroy(b);
            continue;
        }
        const bam1_t* R = made.front();
        std::string called(size_t(R->l_qseq), 'N');
        for (int i = 0; i < R->l_qseq; ++i) called[size_t(i)] = bam_base_letters[bam_base(bam_seq(R), i)];
        const uint8_t* calledQual = bam_qual(R);
        // One undecided base rejects the whole new call, and the clip keeps what it had.
        if (called.find('N') == std::string::npos) {
            if (R->l_qseq == clipLen) {
                std::copy(called.begin(), called.end(), letters.begin() + refFrom);
                std::copy(calledQual, calledQual + clipLen, recQual + refFrom);
                changed = true;
            } else {
                // delta is where the new call begins relative to the clip. For a clip of 10 and a
                // call of 7 at delta 2, count is min(9, 10) - 2 = 7, written from the clip's third
                // base on. A call of 8 at delta -3 loses its first 3 bases and writes 5.
                const int32_t delta = R->pos - recordClip(R, true) - rec->pos;
                const int32_t count = std::min(R->l_qseq + delta, clipLen) - std::max(delta, 0);
                if (count > 0) {
                    const int32_t from = std::max(-delta, 0), to = refFrom + std::max(delta, 0);
                    std::copy(called.begin() + from, called.begin() + from + count, letters.begin() + to);
                    std::copy(calledQual + from, calledQual + from + count, recQual + to);
                    changed = true;
                }
            }
        }
        for (bam1_t* b : made) bam_destroy(b);
    }
    // Qualities went straight into the record above; the bases wait in letters until both sides
    // are done and are packed once.
    if (changed) {
        uint8_t* s = bam_seq(rec);
        for (int i = 0; i < rec->l_qseq; ++i) {
            const uint8_t code = bam_base_codes[uint8_t(letters[size_t(i)])];
            // Two bases share a byte, the even index in the high half: base 5 goes into the low
            // half of byte 2, and the other half is kept.
            if (i & 1)
                s[i >> 1] = uint8_t((s[i >> 1] & 0xF0) | code);
            else
                s[i >> 1] = uint8_t((s[i >> 1] & 0x0F) | code << 4);
        }
    }
    return 1;
}
