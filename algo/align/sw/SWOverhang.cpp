/*
 * Aligns an alternate to a reference by matching shared end bases directly and running an aligner
 * on the rest. alignWithOverhang hands the pair to overhangCore, which settles pure prefix or
 * single-gap cases itself, or has alignPart align the remainder and then puts the trimmed bases
 * back into the CIGAR and score. Marks left in the result can make alignWithOverhang discard it
 * and align the untrimmed pair again.
 */
#include "algo/align/sw/SWCommon_internal.h"
#include "algo/align/sw/SmithWaterman.h"

#include <cstring>

namespace SMITHWATERMAN {

namespace {

constexpr const char* kPad = "NNNNNNNNNN";
constexpr int32_t kPadLen = 10;

// Puts a M of length a in front; reports whether the indel that follows the
// prefix could move left into it.
bool prependChecked(Cigar& cig, int32_t a, const char* ref, const char* alt)
{
    // With no prefix nothing is prepended, which also keeps the a - 1 indexes below from going
    // negative.
    if (a <= 0) return false;
    bool finding = false;
    if (!cig.empty()) {
        const uint32_t op = Cigar::getOp(cig.front());
        const int32_t L = int32_t(Cigar::getLength(cig.front()));
        // For ref CAAG, alt CAG and a = 2, a front D of 1 compares ref[2] with alt[1]; both are A,
        // so the deletion could equally start one base earlier.
        if (op == CigarOperator::D)
            finding = ref[a + L - 1] == alt[a - 1];
        else if (op == CigarOperator::I)
            finding = ref[a - 1] == alt[a + L - 1];
    }
    cig.prepend(CigarOperator::M, uint32_t(a));
    return finding;
}

// Whether the last element, an indel before a suffix of length s, could
// shift into the suffix.
bool rightCheck(const Cigar& cig, int32_t s, const char* ref, int32_t n, const char* alt, int32_t m)
{
    if (cig.empty()) return false;
    const uint32_t op = Cigar::getOp(cig.back());
    const int32_t L = int32_t(Cigar::getLength(cig.back()));
    int32_t r = -1, a = -1;
    if (op == CigarOperator::D) {
        r = n - s - L - 1;
        a = m - s - 1;
    } else if (op == CigarOperator::I) {
        r = n - s - 1;
        a = m - s - L - 1;
    } else {
        return false;
    }
    return r >= 0 && a >= 0 && ref[r] == alt[a];
}

bool useFullMatrix(const SWOverhangOptions& o)
{
    return o.fullMatrixFlags[0] || o.fullMatrixFlags[1] || o.fullMatrixFlags[2];
}

void alignPart(const SWOverhangOptions& o, int32_t strategy, SWAlignmentResult& res, const char* ref, int32_t n,
               const char* alt, int32_t m, const Parameters& param)
{
    if (useFullMatrix(o)) {
        // alignFullMatrix takes its strategy from the options, so a copy carries the one for this
        // part and the caller's stays unchanged.
        SWOverhangOptions fm = o;
        fm.strategy = uint32_t(strategy);
        alignFullMatrix(fm, res, ref, n, alt, m, param);
    } else {
        SWEngine::create()->align(res, ref, n, alt, m, param, strategy);
    }
}

void overhangCore(const SWOverhangOptions& o, SWAlignmentResult& res, const char* ref, int32_t n, const char* alt,
                  int32_t m, const Parameters& param)
{
    const int32_t strategy = int32_t(o.strategy);
    Cigar& cig = *res.cigar;
    // The length test comes first so that memcmp never reads past a reference shorter than the
    // pad.
    const bool padded = n >= kPadLen && std::memcmp(ref, kPad, kPadLen) == 0;
    const bool trim = strategy == IndelOverhangs || (strategy != LeadingIndelOverhangs && padded);
    if (!trim && strategy != LeadingIndelOverhangs) {
        SWEngine::create()->align(res, ref, n, alt, m, param, strategy);
        return;
    }
    const int32_t shorter = n < m ? n : m;
    int32_t p = 0;
    while (p < shorter && ref[p] == alt[p]) ++p;
    if (p == m) {
        cig.append(CigarOperator::M, uint32_t(m));
        res.alignmentOffset = 0;
        return;
    }
    // An alternate no longer than the reference has returned above if fully matched, so m > n here
    // and the insertion length is positive.
    if (p == n) {
        cig.append(CigarOperator::I, uint32_t(m - n));
        prependChecked(cig, n, ref, alt);
        res.alignmentOffset = 0;
        return;
    }
    int32_t a = p;
    if (o.backOffPrefix) {
        const int32_t diff = n > m ? n - m : m - n;
        // Gives back as many matched bases as the lengths differ, so the aligner can still place a
        // gap among them: n = 100, m = 97 and p = 40 leave a = 37.
        a = p - diff > 0 ? p - diff : 0;
    }
    if (a == 0) {
        SWEngine::create()->align(res, ref, n, alt, m, param, strategy);
        return;
    }
    if (!trim || ref[n - 1] != alt[m - 1]) {
        alignPart(o, LeadingIndelOverhangs, res, ref + a, n - a, alt + a, m - a, param);
        res.alignmentOffset = 0;
        prependChecked(cig, a, ref, alt);
        res.score += a * param.match;
        return;
    }
    int32_t s = 0;
    while (s < shorter && ref[n - 1 - s] == alt[m - 1 - s]) ++s;
    // Prefix and suffix are counted independently and may overlap, so the prefix yields. For ref
    // CAAAG and alt CAAG, a = 3 without back-off and s = 3; q becomes 4 - 3 = 1, leaving one
    // reference base and no alternate base. Neither middle length can go negative.
    const int32_t q = (shorter - s) < a ? shorter - s : a;
    const int32_t refMid = n - q - s, altMid = m - q - s;
    if (refMid == 0 || altMid == 0) {
        // Both middles cannot be empty, since equal lengths would then mean identical sequences,
        // which returned earlier.
        if (refMid == 0)
            cig.append(CigarOperator::I, uint32_t(altMid));
        else
            cig.append(CigarOperator::D, uint32_t(refMid));
        const bool left = prependChecked(cig, q, ref, alt);
        // Has to run before the suffix is appended, because rightCheck reads the indel from the
        // back of the CIGAR.
        const bool right = !left && rightCheck(cig, s, ref, n, alt, m);
        // The suffix is appended even after a left finding, so the CIGAR
        // always covers the whole alternate.
        cig.append(CigarOperator::M, uint32_t(s));
        res.indelAmbiguous = left || right;
        res.alignmentOffset = 0;
        return;
    }
    // The middle lies between two fixed matches, so its overhangs at either end have to be written
    // as indels.
    alignPart(o, IndelOverhangs, res, ref + q, refMid, alt + q, altMid, param);
    const bool left = prependChecked(cig, q, ref, alt);
    const bool right = rightCheck(cig, s, ref, n, alt, m);
    cig.append(CigarOperator::M, uint32_t(s));
    res.indelAmbiguous = left || right;
    res.alignmentOffset = 0;
    res.score += (q + s) * param.match;
}

} // namespace

void alignWithOverhang(const SWOverhangOptions& options, SWAlignmentResult& result, const char* ref,
                       int32_t refLen, const char* alt, int32_t altLen, const Parameters& param)
{
    // Trimmed bases are scored as a count times param.match, which a per-base score matrix would
    // not allow.
    SW_ASSERT(!param.w_matrix);
    overhangCore(options, result, ref, refLen, alt, altLen, param);
    if (options.rerunIfAmbiguous && (result.mark1000 || result.mark2000 || result.indelAmbiguous)) {
        result.reset();
        SWEngine::create()->align(result, ref, refLen, alt, altLen, param, int32_t(options.strategy));
    }
}

} // namespace SMITHWATERMAN
