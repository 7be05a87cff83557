/*
 * Works on single BAM records and on the two primary records of a pair, and keeps nothing between
 * calls. Most functions only read: they turn a CIGAR into text, compare spans and 5' positions,
 * take a digit from a string field or order two records. setMateTags writes: it settles both
 * positions first, then the mate fields and insert size that depend on them, and last the optional
 * fields that repeat data of the mate. Those last edits can move bytes inside a record, so each
 * field is looked up afresh.
 */
#include "algo/umi/base/umi.h"

#include <cstring>
#include <vector>

#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"

std::string bam_cigar_string(const bam1_t* b)
{
    std::string out;
    const uint32_t* cigar = bam_cigar(b);
    char buf[16];
    for (size_t i = 0; i < size_t(b->n_cigar); ++i) {
        const uint32_t w = bam_cigar_word(cigar, i);
        const int n = std::snprintf(buf, sizeof buf, "%u%c", bam_cigar_oplen(w), BAM_CIGAR_LETTERS[bam_cigar_op(w)]);
        out.append(buf, size_t(n));
    }
    return out;
}

bool readsOverlap(const Read* a, const Read* b)
{
    if (a->tid != b->tid) return false;
    if ((a->flag | b->flag) & BAM_FUNMAP) return false;
    // Both spans are half-open, so reads that merely touch do not overlap: [100, 150) and [150,
    // 200) fail on 150 < 150.
    return b->pos < a->end && a->pos < b->end;
}

int64_t fivePrimePos(const Read* read, bool clips)
{
    uint32_t lead = 0, trail = 0;
    if (clips) read->getSoftClips(lead, trail);
    // The end is exclusive, hence the minus one: a reverse read over [100, 150) with 3 clipped
    // trailing bases gives 152, a forward read at 100 with 5 leading ones gives 95.
    if (read->flag & BAM_FREVERSE) return int64_t(read->end) + trail - 1;
    return int64_t(read->pos) - lead;
}

int32_t bam_get_tag_digit(const BAMRead* read, const char tag[2])
{
    const uint8_t* t = bam_find_tag(&read->bam, tag);
    if (!t || (*t != 'Z' && *t != 'H')) return -1;
    const char* v = reinterpret_cast<const char*>(t + 1);
    // The search for the terminator stops at the end of the record's data, so an unterminated
    // value is not read past it.
    const size_t n = strnlen(v, size_t(read->bam.data + read->bam.data_len - (t + 1)));
    if (n == 0) return -1;
    return int32_t(uint32_t(uint8_t(v[n - 1])) - 48u);
}

bool bamFullLess(const bam1_t* a, const bam1_t* b)
{
    return bam_compare_full(a, b, 2, nullptr, nullptr, false, 0) < 0;
}

namespace {

// A string field's value replaced by text: in place when the length is the
// same, else deleted and appended again.
void replaceString(bam1_t* b, const char tag[2], const std::string& text)
{
    uint8_t* t = bam_find_tag(b, tag);
    if (!t) return;
    if (*t == 'Z') {
        const char* v = reinterpret_cast<const char*>(t + 1);
        const size_t room = size_t(b->data + b->data_len - (t + 1));
        // The old value must have the same length and a terminator inside the data; then the bytes
        // fit exactly and no other field moves.
        if (strnlen(v, room) == text.size() && text.size() < room) {
            std::memcpy(t + 1, text.data(), text.size());
            return;
        }
    }
    bam_delete_tag(b, t);
    bam_append_tag(b, tag, 'Z', int(text.size() + 1), reinterpret_cast<const uint8_t*>(text.c_str()));
}

void copyMateFields(bam1_t* self, const bam1_t* mate)
{
    if (uint8_t* mc = bam_find_tag(self, "MC")) {
        const std::string cigar = bam_cigar_string(mate);
        const char* v = reinterpret_cast<const char*>(mc + 1);
        const size_t room = size_t(self->data + self->data_len - (mc + 1));
        // memcmp runs only once the lengths are equal, so it stays inside the field. A value that
        // already matches is left alone.
        if (*mc != 'Z' || strnlen(v, room) != cigar.size() || std::memcmp(v, cigar.data(), cigar.size()) != 0) {
            bam_delete_tag(self, mc);
            bam_append_tag(self, "MC", 'Z', int(cigar.size() + 1), reinterpret_cast<const uint8_t*>(cigar.c_str()));
        }
    }
    if (uint8_t* mq = bam_find_tag(self, "MQ")) {
        if (bam_tag_int(mq) != mate->mapq) {
            const uint32_t q = mate->mapq;
            // The value is rewritten in the width the field already has, so nothing behind it
            // moves. Other field types stay as they are.
            switch (*mq) {
            case 'C':
            case 'c':
                mq[1] = uint8_t(q);
                break;
            case 'S':
            case 's': {
                const uint16_t v = uint16_t(q);
                std::memcpy(mq + 1, &v, 2);
                break;
            }
            case 'I':
            case 'i':
                std::memcpy(mq + 1, &q, 4);
                break;
            default:
                break;
            }
        }
    }
    if (bam_find_tag(self, "Q2")) {
        std::string q(size_t(mate->l_qseq), '\0');
        const uint8_t* quals = bam_qual(mate);
        // Qualities become printable text, phred plus 33: 30 is written as '?'.
        for (int i = 0; i < mate->l_qseq; ++i) q[size_t(i)] = char(quals[i] + 33);
        replaceString(self, "Q2", q);
    }
    if (bam_find_tag(self, "R2")) {
        std::string s(size_t(mate->l_qseq), '\0');
        bam_unpack_seq(mate->l_qseq, bam_seq(mate), s.data(), 0);
        replaceString(self, "R2", s);
    }
}

} // namespace

void setMateTags(bam1_t** records, size_t count)
{
    bam1_t* r1 = nullptr;
    bam1_t* r2 = nullptr;
    for (size_t i = 0; i < count; ++i) {
        bam1_t* b = records[i];
        if (b->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) continue;
        if (b->flag & BAM_FREAD1)
            r1 = b;
        else if (b->flag & BAM_FREAD2)
            r2 = b;
    }
    if (!r1 || !r2) return;

    auto place = [](bam1_t* unmapped, bam1_t* mapped) {
        if (unmapped->tid == mapped->tid && unmapped->pos == mapped->pos) return;
        unmapped->tid = mapped->tid;
        unmapped->pos = mapped->pos;
        unmapped->end = 0; // the cached end and bin belonged to the old place
        unmapped->bin = uint16_t(bam_reg2bin(uint32_t(mapped->pos), uint32_t(mapped->pos) + 1));
        unmapped->mtid = mapped->tid;
        unmapped->mpos = mapped->pos;
        mapped->mtid = mapped->tid;
        mapped->mpos = mapped->pos;
    };
    const bool u1 = r1->flag & BAM_FUNMAP, u2 = r2->flag & BAM_FUNMAP;
    // This has to precede the mate fields below, which copy tid and pos; otherwise the mapped read
    // would point at the unmapped one's old place.
    if (u1 && !u2) place(r1, r2);
    if (u2 && !u1) place(r2, r1);

    r2->mtid = r1->tid;
    r2->mpos = r1->pos;
    r1->mtid = r2->tid;
    r1->mpos = r2->pos;

    auto mateBits = [](bam1_t* self, const bam1_t* mate) {
        self->flag = uint16_t(self->flag & ~(BAM_FMUNMAP | BAM_FMREVERSE));
        if (mate->flag & BAM_FUNMAP) self->flag |= BAM_FMUNMAP;
        if (mate->flag & BAM_FREVERSE) self->flag |= BAM_FMREVERSE;
    };
    mateBits(r1, r2);
    mateBits(r2, r1);

    const int32_t t = bam_pair_tlen(r1, r2);
    r1->isize = t;
    r2->isize = -t;

    copyMateFields(r1, r2);
    copyMateFields(r2, r1);
}
