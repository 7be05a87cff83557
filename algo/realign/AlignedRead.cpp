/*
 * Turns the proposed realignment of a read into an output record. A proposal consists of newCigar
 * and newStart, filled by initCigar, setCigar or the caller directly. isRealigned then decides
 * whether it counts and fills in a missing start, computeNM measures its edit distance, and toBam
 * writes it into a record built from the read. The order matters: toBam uses whatever nm holds at
 * that moment and may keep the finished record, which isRealigned discards. The printing functions
 * at the end only produce debug text.
 */
#include "algo/realign/AlignedRead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"

namespace {

// Padding counts as a clip, so one loop over this test consumes a whole end run such as 5H3S.
bool isClip(uint32_t op)
{
    return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD;
}

void removeTag(bam1_t* b, const char tag[2])
{
    if (uint8_t* p = bam_find_tag(b, tag)) bam_delete_tag(b, p);
}

// Insertions and clips add nothing, so 5M2I3D gives 8.
int32_t refLength(const std::vector<uint32_t>& ops)
{
    int32_t n = 0;
    for (uint32_t c : ops)
        if (bam_op_consumes_ref(bam_cigar_op(c))) n += int32_t(bam_cigar_oplen(c));
    return n;
}

} // namespace

std::vector<uint32_t> readCigar(const Read* read)
{
    // A negative count is treated as no operations; without the clamp, the cast to size_t would
    // ask for a huge vector.
    std::vector<uint32_t> ops(size_t(std::max(read->n_cigar, 0)));
    for (size_t i = 0; i < ops.size(); ++i) ops[i] = bam_cigar_word(read->cigar, i);
    return ops;
}

// newMapq starts as the read's own value, so toBam leaves the mapping quality as it was unless a
// caller changes it.
AlignedRead::AlignedRead(Read* read, uint32_t leftClip, uint32_t rightClip)
    : read(read), leftClip(leftClip), rightClip(rightClip), newMapq(read->mapq)
{
}

AlignedRead::~AlignedRead()
{
    // A record handed out by toBam with take is no longer held here, so it is not freed twice.
    if (record) bam_destroy(record);
}

void AlignedRead::initCigar()
{
    newCigar.clear();
    const std::vector<uint32_t> ops = readCigar(read);
    size_t i = 0;
    while (i < ops.size() && isClip(bam_cigar_op(ops[i]))) ++i;
    // Stopping at the next clip drops the trailing run: 5S20M2I30M5S leaves 20M2I30M.
    for (; i < ops.size() && !isClip(bam_cigar_op(ops[i])); ++i) newCigar.push_back(ops[i]);
}

void AlignedRead::setCigar(const std::vector<uint32_t>& ops)
{
    if (leftClip + rightClip == 0) {
        newCigar = ops;
        return;
    }
    const std::vector<uint32_t> own = readCigar(read);
    // On this path ops must not be newCigar itself, which is emptied before ops is copied.
    newCigar.clear();
    // The index runs on through all three loops. With an own CIGAR of 5S90M5S and ops of 40M2D50M,
    // the result is 5S40M2D50M5S.
    size_t i = 0;
    for (; i < own.size() && isClip(bam_cigar_op(own[i])); ++i) newCigar.push_back(own[i]);
    newCigar.insert(newCigar.end(), ops.begin(), ops.end());
    // The trailing run: the first clip run after a non-clip operation.
    for (; i < own.size() && !isClip(bam_cigar_op(own[i])); ++i) {
    }
    for (; i < own.size() && isClip(bam_cigar_op(own[i])); ++i) newCigar.push_back(own[i]);
}

bool AlignedRead::isRealigned(int32_t limit)
{
    // A kept record describes the previous proposal, so it is dropped and the next toBam builds a
    // new one.
    if (record) {
        bam_destroy(record);
        record = nullptr;
    }
    if (newCigar.empty() || newCigar == readCigar(read)) return false;
    if (newStart == -1) {
        newStart = read->pos;
        return true;
    }
    return std::abs(int64_t(newStart) - read->pos) <= limit;
}

void AlignedRead::computeNM(const std::string& window, int32_t windowStart)
{
    nm = 0;
    if (newCigar.empty()) return;
    // Window offset of the first aligned base: a start of 1030 with windowStart 1000 gives 30. It
    // is negative when the alignment begins before the window.
    int64_t refOff = int64_t(newStart == -1 ? read->pos : newStart) - windowStart;
    int64_t readOff = 0;
    const char* bases = read->getBases();
    const int64_t len = read->l_qseq;
    const size_t n = newCigar.size();
    for (size_t k = 0; k < n; ++k) {
        const uint32_t op = bam_cigar_op(newCigar[k]);
        const int64_t l = bam_cigar_oplen(newCigar[k]);
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            for (int64_t i = 0; i < l; ++i, ++refOff, ++readOff) {
                // The loop header still advances both offsets after this skip, so bases outside
                // the window do not put later ones out of step.
                if (refOff < 0 || readOff >= len) continue;
                const char r = refOff < int64_t(window.size()) ? window[size_t(refOff)] : 'N';
                if (refOff < int64_t(window.size()) && bases[readOff] != r) ++nm;
            }
            break;
        case BAM_CINS:
            nm += int32_t(l);
            readOff += l;
            break;
        case BAM_CDEL:
            // A deletion at either end is no difference of the bases.
            if (k != 0 && k + 1 != n) nm += int32_t(l);
            refOff += l;
            break;
        case BAM_CSOFT_CLIP:
            readOff += l;
            break;
        default:
            break;
        }
    }
}

bam1_t* AlignedRead::toBam(bool take)
{
    if (record) {
        bam1_t* b = record;
        if (take) record = nullptr;
        return b;
    }
    // Zeroed memory means read->toBam starts from a record with null data and zero lengths.
    bam1_t* b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    if (!b) throw std::bad_alloc();
    read->toBam(b);
    if (!newCigar.empty()) {
        const std::string oldCigar = cigarToString(read->n_cigar, read->cigar);
        const int32_t oldPos = read->pos;
        // name | CIGAR | bases | qualities | tags, with the CIGAR replaced.
        const int32_t nameLen = b->l_qname;
        const int32_t oldCigarBytes = 4 * b->n_cigar;
        // The tail holds bases, qualities and tags, which move as one block. With an 8-byte name,
        // one old operation and 200 bytes in all, it is 200 - 8 - 4 = 188 bytes; three new
        // operations then give 8 + 12 + 188 = 208.
        const int32_t tail = b->data_len - nameLen - oldCigarBytes;
        const int32_t newCigarBytes = int32_t(4 * newCigar.size());
        const int32_t newLen = nameLen + newCigarBytes + tail;
        auto* data = static_cast<uint8_t*>(std::malloc(size_t(std::max(newLen, 1))));
        if (!data) {
            bam_destroy(b);
            throw std::bad_alloc();
        }
        std::memcpy(data, b->data, size_t(nameLen));
        for (size_t i = 0; i < newCigar.size(); ++i)
            bam_set_cigar_word(reinterpret_cast<uint32_t*>(data + nameLen), i, newCigar[i]);
        std::memcpy(data + nameLen + newCigarBytes, b->data + nameLen + oldCigarBytes, size_t(tail));
        std::free(b->data);
        b->data = data;
        // The lengths and the operation count must match the new layout before the tag calls
        // below, because the later sections of a record are located from them.
        b->data_len = b->m_data = newLen;
        b->n_cigar = int32_t(newCigar.size());
        if (newStart != -1) {
            b->pos = newStart;
            const int32_t span = refLength(newCigar);
            // The bin depends on both start and span, so it is recomputed with the new start. The
            // interval end is exclusive, and an alignment without reference bases counts as one
            // base long.
            b->bin = uint16_t(bam_reg2bin(uint32_t(newStart), uint32_t(newStart + (span > 0 ? span : 1))));
        }
        if (newMapq != -1) b->mapq = uint8_t(newMapq);

        removeTag(b, "OC");
        // The length includes the terminating NUL, which is part of a Z tag's value.
        bam_append_tag(b, "OC", 'Z', int(oldCigar.size() + 1), reinterpret_cast<const uint8_t*>(oldCigar.c_str()));
        if (b->pos != oldPos) {
            removeTag(b, "OP");
            // The tag holds a 1-based position while pos is 0-based, so an old pos of 99 is stored
            // as 100.
            const int32_t op = oldPos + 1;
            uint8_t v[4];
            std::memcpy(v, &op, 4);
            bam_append_tag(b, "OP", 'i', 4, v);
        }
        // MD spells out the mismatches along the old alignment, so it no longer applies and is
        // dropped, not rebuilt.
        removeTag(b, "MD");
        // A record without NM does not gain one. Values up to 255 fit the one-byte type C; from
        // 256 on, four bytes of type i are used.
        if (uint8_t* p = bam_find_tag(b, "NM")) {
            bam_delete_tag(b, p);
            if (nm < 256) {
                const uint8_t v = uint8_t(nm);
                bam_append_tag(b, "NM", 'C', 1, &v);
            } else {
                uint8_t v[4];
                std::memcpy(v, &nm, 4);
                bam_append_tag(b, "NM", 'i', 4, v);
            }
        }
    }
    b->end = b->n_cigar ? bam_calc_end(b, bam_cigar(b)) : b->pos + 1;
    // The end is exclusive and kept at least one past the start, even when the CIGAR covers no
    // reference base.
    if (b->end <= b->pos) b->end = b->pos + 1;
    // A record that is not taken stays owned by this object, and the next toBam returns the same
    // pointer.
    if (!take) record = b;
    return b;
}

std::string printCigar(const std::vector<uint32_t>& ops)
{
    if (ops.empty()) return "*";
    std::string s;
    for (uint32_t c : ops) s += std::to_string(bam_cigar_oplen(c)) + BAM_CIGAR_LETTERS[bam_cigar_op(c)];
    return s;
}

namespace {

// One debug row; bases as letters, qualities as phred + 33.
void printRow(FILE* out, const char* name, int flag, int tid, int32_t pos, int mapq, const std::string& cigar,
              int mtid, int32_t mpos, int32_t isize, const char* bases, const uint8_t* quals, int length)
{
    std::fprintf(out, "%s\t%d\t%d\t%d\t%d\t%s\t", name, flag, tid, pos + 1, mapq, cigar.c_str());
    if (mtid == tid)
        std::fputs("=", out);
    else
        std::fprintf(out, "%d", mtid);
    std::fprintf(out, "\t%d\t%d\t", mpos + 1, isize);
    std::string text(bases, size_t(length));
    text += '\t';
    for (int i = 0; i < length; ++i) text += char(quals[i] + 33);
    std::fputs(text.c_str(), out);
    std::fflush(out);
}

} // namespace

void printRecordRow(FILE* out, const bam1_t* b)
{
    std::vector<uint32_t> ops(b->n_cigar);
    for (size_t i = 0; i < ops.size(); ++i) ops[i] = bam_cigar_word(bam_cigar(b), i);
    std::string bases(size_t(b->l_qseq), ' ');
    bam_unpack_seq(b->l_qseq, bam_seq(b), bases.data(), 0);
    printRow(out, bam_qname(b), b->flag, b->tid, b->pos, b->mapq, printCigar(ops), b->mtid, b->mpos, b->isize,
             bases.data(), bam_qual(b), b->l_qseq);
}

void printReadRow(FILE* out, Read* r, int32_t pos, int32_t mpos, int32_t isize)
{
    printRow(out, r->qname, r->flag, r->tid, pos, r->mapq, r->n_cigar ? r->cigarString() : "*", r->mtid, mpos, isize,
             r->getBases(), reinterpret_cast<const uint8_t*>(r->quals), r->l_qseq);
}

void printAlignedRead(FILE* out, AlignedRead& a)
{
    const Read* r = a.read;
    std::string bases(a.read->getBases(), size_t(r->l_qseq));
    std::string quals(size_t(r->l_qseq), ' ');
    for (int i = 0; i < r->l_qseq; ++i) quals[size_t(i)] = char(r->quals[i] + 33);
    // The strings made inside this call live until the whole statement ends, so their c_str
    // pointers stay valid while fprintf runs.
    std::fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t%s\t%s\t%s\t%s\n",
                 (a.newStart == -1 ? r->pos : a.newStart) + 1, a.mismatchScore, a.alignedScore, a.newMapq, r->qname,
                 bases.c_str(), quals.c_str(),
                 a.newCigar.empty() ? r->cigarString().c_str() : printCigar(a.newCigar).c_str());
}
