/*
 * Copies, prints and compares haplotypes. One walk over the CIGAR, shared by both event functions,
 * keeps an offset into the reference and one into the haplotype and reports differences as
 * reference coordinates plus a slice of the haplotype's bases. Events point back at the haplotype
 * and the contig name, so both must outlive them. A haplotype that does not own its bases is a
 * view, and copying it makes a lasting one.
 */
#include "algo/assembler/haplotype/Haplotype.h"

#include "base/FatalCheck.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

Haplotype::Haplotype(const Haplotype& other)
    : length(other.length),
      loc(other.loc),
      isRef(other.isRef),
      ownsBases(true),
      score(other.score),
      cigar(other.cigar)
{
    // Exactly length bytes: bases are not NUL-terminated.
    char* copy = static_cast<char*>(std::malloc(length ? length : 1));
    // At least 1 byte is asked for, since malloc(0) may return null, which would be taken for
    // failure here.
    if (!copy) throw std::bad_alloc();
    if (length) std::memcpy(copy, other.bases, length);
    bases = copy;
}

Haplotype::~Haplotype()
{
    if (ownsBases) std::free(const_cast<char*>(bases));
}

std::string Haplotype::toString(bool withScore) const
{
    std::string s = "bases=";
    s.append(bases, length);
    char buf[1024];
    // The field is printed as 0 without withScore; a score of 0.5 prints as 500*.001.
    const int shown = withScore ? int(std::lround(score * 1000)) : 0;
    // buf cuts off a very long CIGAR; the bases were appended outside it and stay whole.
    std::snprintf(buf, sizeof buf, ",len=%zu,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s", size_t(length),
                  loc.toString().c_str(), isRef ? 't' : 'f', shown, cigar.toString().c_str());
    s += buf;
    return s;
}

void Haplotype::print(FILE* out, const Haplotype& ref, bool withScore) const
{
    std::vector<HaplotypeEvent> events;
    getEvents(ref, events, 0);
    std::fprintf(out, "%s,events=EventMap{", toString(withScore).c_str());
    for (const HaplotypeEvent& e : events)
        std::fprintf(out, "%s/%.*s,", e.loc.toString().c_str(), e.altLength, bases + e.altOffset);
    std::fputs("}", out);
}

namespace {

// With kCheckBases false both base tests pass, so mismatches against N are reported too.
template <bool kCheckBases>
void walkEvents(const Haplotype& hap, const Haplotype& refHap, std::vector<HaplotypeEvent>& events,
                int maxMnpDistance, const char* func)
{
    const char* ref = refHap.bases;
    const char* h = hap.bases;
    const int32_t R = refHap.loc.start;
    const char* contig = refHap.loc.contigName;
    auto valid = [](char b) { return !kCheckBases || isValidBase(b); };
    auto noN = [&](const char* p, int32_t len) {
        if (kCheckBases)
            for (int32_t j = 0; j < len; ++j)
                if (!isValidBase(p[j])) return false;
        return true;
    };
    auto emit = [&](uint32_t type, int32_t begin, int32_t end, int32_t altOffset, int32_t altLength) {
        events.push_back(HaplotypeEvent{type, GenomeLoc{R + begin, R + end, contig}, &hap, altOffset, altLength});
    };

    int32_t r = hap.loc.start - R;
    int32_t q = 0;
    const size_t n = hap.cigar.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t op = Cigar::getOp(hap.cigar[i]);
        const int32_t len = int32_t(Cigar::getLength(hap.cigar[i]));
        switch (op) {
        case CigarOperator::M:
        case CigarOperator::EQ:
        case CigarOperator::X: {
            int32_t first = -1, last = -1;
            for (int32_t j = 0; j < len; ++j) {
                const char a = ref[r + j], b = h[q + j];
                if (a != b && valid(a) && valid(b)) {
                    if (maxMnpDistance <= 0) {
                        emit(HaplotypeEvent::SNV, r + j, r + j + 1, q + j, 1);
                        continue;
                    }
                    // last moves before the flush test, so a mismatch exactly maxMnpDistance away
                    // still joins. At distance 2, mismatches at 3 and 5 give one event of 3 bases;
                    // 3 and 6 give two, the first flushed at j = 5.
                    last = j;
                    if (first < 0) first = j;
                }
                if (first >= 0 && (j == last + maxMnpDistance || j == len - 1)) {
                    emit(HaplotypeEvent::SNV, r + first, r + last + 1, q + first, last - first + 1);
                    first = -1;
                }
            }
            r += len;
            q += len;
            break;
        }
        case CigarOperator::I:
            // An insertion needs an element on both sides and a reference base before it as
            // anchor. The alternative allele is the haplotype's base at that anchor plus the
            // inserted ones, so 2 inserted bases give altLength 3.
            if (i != 0 && i != n - 1 && r > 0 && valid(ref[r - 1]) && noN(h + q, len))
                emit(HaplotypeEvent::INSERTION, r - 1, r, q - 1, len + 1);
            q += len;
            break;
        case CigarOperator::D:
            // A deletion of 3 at r = 10 spans offsets 9 to 13, with the haplotype's base before it
            // as the whole alternative allele.
            if (r > 0 && valid(ref[r - 1]) && noN(ref + r, len))
                emit(HaplotypeEvent::DELETION, r - 1, r + len, q - 1, 1);
            r += len;
            break;
        case CigarOperator::S: {
            PEL_CHECK_IN(i == 0 || i == n - 1, "iC == 0 || iC == cigar.size() - 1", func);
            // A leading clip is anchored on the reference base after it and a trailing one on the
            // base before it; either way the allele is the clip plus one base.
            const int32_t e = i != 0 ? 1 : 0;
            PEL_CHECK_IN(r - e >= 0, "refPos + delta >= 0", func);
            if (valid(ref[r - e]) && noN(h + q, len))
                emit(HaplotypeEvent::SOFTCLIP, r - e, r - e + 1, q - e, len + 1);
            q += len;
            break;
        }
        default:
            if (Cigar::consumesReference(op) && op <= CigarOperator::X) r += len;
            if (Cigar::consumesRead(op) && op <= CigarOperator::X) q += len;
            break;
        }
    }
}

} // namespace

void Haplotype::getEvents(const Haplotype& ref, std::vector<HaplotypeEvent>& events, int maxMnpDistance) const
{
    walkEvents<true>(*this, ref, events, maxMnpDistance, "getEvents");
}

void Haplotype::getEventsWithoutBaseCheck(const Haplotype& ref, std::vector<HaplotypeEvent>& events,
                                          int maxMnpDistance) const
{
    walkEvents<false>(*this, ref, events, maxMnpDistance, "getEventsWithoutBaseCheck");
}
