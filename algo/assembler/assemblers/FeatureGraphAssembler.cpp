/*
 * Builds candidate haplotypes for a region from the alleles its reads show. Alleles are counted
 * for each reference position, soft clips can add more by being aligned to the reference, and the
 * well-supported ones are kept. Alleles seen together on a read form a scaffold, compatible
 * scaffolds merge into colours, and each colour is spelled out as a haplotype. assemble runs the
 * steps in this order because each reads the tables filled by the one before. Position tables are
 * indexed by offset from regionStart, while scaffolds and colours are indexed by variant and hold
 * allele indices, with -1 for unknown.
 */
#include "algo/assembler/assemblers/FeatureGraphAssembler.h"

#include "algo/align/sw/SmithWaterman.h"
#include "algo/assembler/assemblers/FeatureGraph_internal.h"
#include "algo/assembler/haplotype/CigarUtils.h"
#include "base/FatalCheck.h"
#include "base/Logger.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fgraph {

namespace {

Logger logger("FeatureGraphAssembler");

// Counting and linking both filter with this test, so given the same limits they use the same
// reads. The length tested is that of the clip, not of the whole read. The overlap is half-open: a
// clip whose rend equals regionStart is out.
bool eligible(const ReadClip& c, uint32_t regionStart, uint32_t regionEnd, int minReadLength, int minMappingQuality)
{
    return c.queryLength() >= minReadLength && int(c.read->mapq) >= minMappingQuality &&
           !(c.read->validity & BAM_VALID_BADMATE) && c.rstart < regionEnd && c.rend > regionStart;
}

// Qualities of one clip by query position: the mate-capped copy inside the
// clip, the read's own outside it. The buffer is reused across clips.
class ClipQuals {
public:
    // Must be called for each clip before its qualities are looked up. The buffer only grows, and
    // capped_ is set again after a possible resize because that can move the storage. It stays
    // null for a clip with no mate or no bases, and lookups then fall back to the read's own
    // qualities.
    void load(const ReadClip& c)
    {
        own_ = reinterpret_cast<const uint8_t*>(c.read->getQuals());
        qstart_ = c.qstart;
        qend_ = c.qend;
        capped_ = nullptr;
        if (c.mate && c.qend > c.qstart) {
            if (buf_.size() < size_t(c.qend - c.qstart)) buf_.resize(size_t(c.qend - c.qstart));
            capped_ = reinterpret_cast<const uint8_t*>(ReadClip::getQuals(buf_.data(), c));
        }
    }
    // p counts from the start of the read, while the capped copy starts at the clip: with qstart_
    // 10, position 12 is capped_[2]. The caller keeps p inside the read.
    uint8_t operator[](int32_t p) const
    {
        return capped_ && p >= qstart_ && p < qend_ ? capped_[p - qstart_] : own_[p];
    }

private:
    std::vector<char> buf_;
    const uint8_t* own_ = nullptr;
    const uint8_t* capped_ = nullptr;
    int32_t qstart_ = 0, qend_ = 0;
};

// The allele being built. It stays open until the walk reaches another position, because an
// insertion and the reference position after it form one allele.
struct Pending {
    bool set = false;
    uint32_t pos = 0;
    std::string text; // capacity kept across reads
};

enum class DeletionRule {
    Collect,  // every deleted position becomes an empty allele
    Scaffold, // only a deletion that follows a recorded allele links
};

// The allele walk of one clip over [max(clip start, regionStart),
// min(clip end, regionEnd)). emit(pos, text) receives each finished
// allele; soft(iter) each soft clip (when asked for by kindMask) and
// returns false to end the walk.
template <class Emit, class Soft>
void walkAlleles(const ReadClip& c, uint32_t regionStart, uint32_t regionEnd, int minBaseQual, const ClipQuals& q,
                 DeletionRule rule, uint32_t kindMask, Pending& pend, Emit&& emit, Soft&& soft)
{
    const Read* r = c.read;
    const char* bases = c.read->getBases();
    CigarIter it;
    r->initCigarIter(it, std::max(c.rstart, regionStart), std::min(c.rend, regionEnd), kindMask);
    pend.set = false;
    // Clearing the flag keeps an allele from being emitted twice when flush is called again with
    // nothing new started.
    auto flush = [&] {
        if (pend.set) emit(pend.pos, pend.text);
        pend.set = false;
    };
    auto start = [&](uint32_t p, const char* s, size_t n) {
        pend.set = true;
        pend.pos = p;
        pend.text.assign(s, n);
    };
    bool more = true;
    while (more && r->nextCigarSeg(it)) {
        switch (it.kind) {
        case CIGAR_KIND_MATCH: {
            int32_t qi = it.segQueryStart;
            for (uint32_t p = it.segRefStart; p < it.refPos && p < regionEnd && qi < it.queryPos; ++p, ++qi) {
                // An insertion just before p is still open, so the aligned base completes it
                // whatever its quality: inserted GG before an A at 105 becomes the allele "GGA" at
                // 105.
                if (pend.set && pend.pos == p) {
                    pend.text += bases[qi];
                } else {
                    // The quality must exceed minBaseQual, not just reach it. A base that fails
                    // leaves nothing open, so the position gets no allele from this read, and
                    // under the Scaffold rule a deletion right after it is not linked either.
                    flush();
                    if (int(q[qi]) > minBaseQual) start(p, bases + qi, 1);
                }
            }
            break;
        }
        case CIGAR_KIND_INS: {
            const uint32_t p = it.segRefStart;
            // An insertion here would belong to the position at regionEnd, which is outside the
            // region, and nothing further right can matter.
            if (p >= regionEnd) {
                more = false;
                break;
            }
            // Inserted bases are taken without a quality test, unlike aligned ones.
            const size_t n = size_t(it.queryPos - it.segQueryStart);
            if (pend.set && pend.pos == p) {
                pend.text.append(bases + it.segQueryStart, n);
            } else {
                flush();
                start(p, bases + it.segQueryStart, n);
            }
            break;
        }
        case CIGAR_KIND_DEL:
            for (uint32_t p = it.segRefStart; p < it.refPos && p < regionEnd; ++p) {
                if (pend.set && pend.pos == p) continue; // inserted bases before the deletion
                // Each deleted position that is recorded leaves an empty allele open, so a whole
                // deletion is linked once its first position is. With nothing open at its start,
                // the whole deletion is skipped.
                if (rule == DeletionRule::Scaffold && !pend.set) continue;
                flush();
                start(p, "", 0);
            }
            break;
        case CIGAR_KIND_SOFT:
            more = soft(it);
            break;
        default:
            break;
        }
    }
    // Alleles are emitted only when the next one starts, so the last one is still open here.
    flush();
}

// A soft clip is leading when nothing but hard clips come before it: in 5H10S90M the soft clip is
// operation 1 and leading, in 90M10S it is not.
bool isLeadingClip(const Read& r, int32_t opIndex)
{
    for (int32_t k = 0; k < opIndex; ++k)
        if (bam_cigar_op(bam_cigar_word(r.cigar, size_t(k))) != BAM_CHARD_CLIP) return false;
    return true;
}

// Scoring of clip alignments.
const SMITHWATERMAN::Parameters& clipAlignmentParameters()
{
    static const SMITHWATERMAN::Parameters p(25, -50, -110, -6);
    return p;
}

} // namespace

// The index returned is the one scaffolds and colours store; -1 means the text is not an allele of
// this site.
int FeatureSite::find(std::string_view text) const
{
    auto it = alleleIndex.find(text);
    return it == alleleIndex.end() ? -1 : it->second;
}

void addFeature(FeatureSite& site, std::string_view allele, int n)
{
    // A new allele takes the next free index, which keeps alleleIndex and alleles in step. Alleles
    // must therefore not be reordered or removed once indices have been handed out.
    auto it = site.alleleIndex.find(allele);
    if (it != site.alleleIndex.end()) {
        site.alleles[size_t(it->second)].count += n;
    } else {
        site.alleleIndex.emplace(std::string(allele), int(site.alleles.size()));
        site.alleles.push_back(ReadFeature{std::string(allele), n});
    }
    ++site.depth;
}

// ==== collection ================================================================

void collectFeatures(uint32_t regionStart, uint32_t regionEnd, const std::vector<ReadClip>& reads,
                     const char* refBases, std::vector<FeatureSite>& table, std::vector<SoftClipSite>& softClips,
                     const FeatureGraphSettings& s)
{
    // Both outputs are emptied before the range test, so an empty region does not leave results of
    // an earlier call behind.
    table.clear();
    softClips.clear();
    if (regionStart >= regionEnd) return;
    const size_t n = regionEnd - regionStart;
    table.resize(n);
    // Entry i stands for regionStart + i, and refBases[0] is the base at regionStart: with a start
    // of 100, position 105 is table[5].
    for (size_t i = 0; i < n; ++i) {
        table[i].position = regionStart + uint32_t(i);
        table[i].refBase = refBases[i];
    }
    const bool extend = s.fg_extend_softclip;
    if (extend) softClips.resize(n);
    // Soft clips are requested only when softClips has been sized; otherwise the callback below
    // would index an empty vector.
    const uint32_t mask = CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL | (extend ? uint32_t(CIGAR_KIND_SOFT) : 0u);
    ClipQuals q;
    Pending pend;
    std::string key;
    auto emit = [&](uint32_t p, const std::string& text) { addFeature(table[p - regionStart], text, 1); };
    for (const ReadClip& c : reads) {
        if (!eligible(c, regionStart, regionEnd, s.minReadLength, s.minMappingQuality)) continue;
        q.load(c);
        Read* r = c.read;
        const char* bases = r->getBases();
        auto soft = [&](const CigarIter& it) {
            // The anchor is the reference position the clip is attached to. buildScaffolds later
            // looks the clip up by the read's pos when leading and by its end when trailing, so
            // the two must agree.
            const uint32_t anchor = it.segRefStart;
            // A clip left of the region is passed over, since later segments may still fall
            // inside. One at or past regionEnd ends the walk.
            if (anchor < regionStart) return true;
            if (anchor >= regionEnd) return false;
            key.clear();
            // nextOp already points past the current operation, hence the - 1.
            if (isLeadingClip(*r, it.nextOp - 1)) {
                // The bases are read outwards from the aligned part, so the one next to it must
                // lie in the usable span; otherwise the text would not start at the anchor.
                if (it.queryPos > c.qend) return true;
                const int32_t lo = std::max(it.segQueryStart, c.qstart);
                // The key runs backwards through the read and stops at the first weak base. A clip
                // ACGT gives "TGCA", or "TG" when the C is weak. Starting at the anchor makes a
                // shorter clip a prefix of a longer one that agrees with it.
                for (int32_t k = it.queryPos - 1; k >= lo && int(q[k]) > s.fg_min_base_qual; --k) key += bases[k];
                if (!key.empty()) softClips[anchor - regionStart].leading[key].push_back(r);
            } else {
                // As for a leading clip, the base next to the aligned part must be usable; here it
                // is the first clipped one, and the key keeps read order.
                if (c.qstart > it.segQueryStart) return true;
                const int32_t hi = std::min(it.queryPos, c.qend);
                for (int32_t k = it.segQueryStart; k < hi && int(q[k]) > s.fg_min_base_qual; ++k) key += bases[k];
                if (!key.empty()) softClips[anchor - regionStart].trailing[key].push_back(r);
            }
            return true;
        };
        walkAlleles(c, regionStart, regionEnd, s.fg_min_base_qual, q, DeletionRule::Collect, mask, pend, emit, soft);
    }
}

// ==== soft-clip extension ==========================================================

namespace {

// Records the alleles of an accepted clip alignment, walked in reference
// order from R.
void recordClipAlleles(const Cigar& cigar, bool leading, const std::string& clip, uint32_t anchor,
                       uint32_t regionStart, const char* refBases, std::vector<FeatureSite>& table,
                       SoftClipExtension& ext)
{
    uint32_t refUsed = 0;
    for (uint32_t e : cigar)
        if (Cigar::consumesReference(Cigar::getOp(e))) refUsed += Cigar::getLength(e);
    // A leading clip ends just before its anchor, so its start is found by going back over the
    // reference bases it uses: anchor 110 and 5M1D4M, which uses 10, give 100.
    uint32_t R = leading ? anchor - refUsed : anchor;
    // Clip bases in read order.
    std::string text(clip);
    if (leading) std::reverse(text.begin(), text.end());
    size_t qi = 0;
    // Every allele of the alignment is credited with all the reads that share the clip, including
    // those merged in from shorter clips.
    const int reads = int(ext.reads.size());
    Pending pend;
    auto flush = [&] {
        if (!pend.set) return;
        addFeature(table[pend.pos - regionStart], pend.text, reads);
        ext.implied.push_back(ImpliedFeature{pend.pos, pend.text});
        pend.set = false;
    };
    const size_t nOps = cigar.size();
    for (size_t k = 0; k < nOps; ++k) {
        // A leading clip was aligned outwards from its anchor, so its operations run right to left
        // and are taken from the end to walk in reference order.
        const uint32_t e = cigar[leading ? nOps - 1 - k : k];
        const uint32_t op = Cigar::getOp(e), len = Cigar::getLength(e);
        if (op == CigarOperator::I) {
            // An insertion joins the allele already open, that of the position before it: GG after
            // an A at 105 gives "AGG" at 105. When the alignment starts with an insertion nothing
            // is open yet, so the reference base before R is used, if the region has one.
            if (!pend.set) {
                pend.set = true;
                if (regionStart < R) {
                    pend.pos = R - 1;
                    pend.text.assign(1, refBases[R - 1 - regionStart]);
                } else {
                    pend.pos = R;
                    pend.text.clear();
                }
            }
            pend.text.append(text, qi, len);
            qi += len;
        } else if (op == CigarOperator::M || op == CigarOperator::D) {
            for (uint32_t j = 0; j < len; ++j) {
                // The new position closes the previous allele and opens its own, which stays open
                // in case an insertion follows.
                flush();
                pend.set = true;
                pend.pos = R++;
                if (op == CigarOperator::M)
                    pend.text.assign(1, text[qi++]);
                else
                    pend.text.clear();
            }
        } else {
            PEL_CHECK_IN(false, "0", "handleSoftClips");
        }
    }
    flush();
    // Walking a leading clip forwards must end exactly at its anchor; anything else means R was
    // derived from the wrong length.
    PEL_CHECK_IN(!leading || R == anchor, "(Locus)pos == s + i", "handleSoftClips");
}

} // namespace

void handleSoftClips(uint32_t regionStart, uint32_t regionEnd, const char* refBases,
                     const std::vector<SoftClipSite>& softClips, std::vector<FeatureSite>& table,
                     std::vector<SoftClipExtensionSite>& extensions, int threshold)
{
    extensions.clear();
    if (regionStart >= regionEnd) return;
    const uint32_t len = regionEnd - regionStart;
    // Leading clips are stored outwards from the anchor, right to left, so the reference is
    // reversed to match and both kinds of clip can be aligned from their anchored end.
    const std::string revRef(std::make_reverse_iterator(refBases + len), std::make_reverse_iterator(refBases));
    // One entry per region position, even where no clip exists: buildScaffolds ignores the
    // extensions unless the sizes match.
    extensions.resize(len);
    std::vector<std::pair<const std::string*, std::vector<Read*>>> merged;
    Cigar cigar;
    for (uint32_t i = 0; i < len && i < softClips.size(); ++i) {
        for (const bool leading : {true, false}) {
            const ClipReads& site = leading ? softClips[i].leading : softClips[i].trailing;
            if (site.empty()) continue;
            // A clip that is a prefix of a longer one adds its reads to it;
            // entries come longest first, so merged keeps the map's order.
            merged.clear();
            for (const auto& [text, reads] : site) {
                // Only strictly longer clips qualify, and the first match takes the reads. When
                // both "ACGTT" and "ACGA" are present, the reads of "ACG" go to "ACGTT" alone, so
                // no read list is added twice.
                auto into = std::find_if(merged.begin(), merged.end(), [&](const auto& m) {
                    return m.first->size() > text.size() && m.first->compare(0, text.size(), text) == 0;
                });
                if (into != merged.end())
                    into->second.insert(into->second.end(), reads.begin(), reads.end());
                else
                    merged.emplace_back(&text, reads);
            }
            auto& out = leading ? extensions[i].leading : extensions[i].trailing;
            for (auto& [text, reads] : merged) {
                // The entry is made before the alignment is judged. If that fails, implied stays
                // empty and the entry assigns no alleles to its reads.
                SoftClipExtension& ext = out.emplace_back();
                ext.clip = *text;
                ext.reads = std::move(reads);
                // buildScaffolds finds reads here by binary search, which needs them in pointer
                // order.
                std::sort(ext.reads.begin(), ext.reads.end(), std::less<Read*>());
                // Nothing lies before the region to align a leading clip at its start.
                if (leading && i == 0) continue;
                // Index len - i of the reversed text is refBases[i - 1], the base just before the
                // anchor. With len 10 and i 4 the leading alignment starts at refBases[3] and has
                // 4 bases to use.
                const char* ref = leading ? revRef.data() + (len - i) : refBases + i;
                const int32_t refLen = int32_t(leading ? i : len - i);
                cigar.clear();
                SMITHWATERMAN::SWAlignmentResult res(&cigar);
                SMITHWATERMAN::SWOverhangOptions opts;
                opts.strategy = SMITHWATERMAN::LeadingIndelOverhangs;
                SMITHWATERMAN::alignFullMatrix(opts, res, ref, refLen, ext.clip.data(), int32_t(ext.clip.size()),
                                               clipAlignmentParameters());
                // The threshold is a score per clip base: at a threshold of 10, a clip of 20 bases
                // needs 200. The product is taken in 64 bits so that it cannot overflow an int.
                if (cigar.empty() || int64_t(res.score) < int64_t(ext.clip.size()) * threshold) continue;
                recordClipAlleles(cigar, leading, ext.clip, regionStart + i, regionStart, refBases, table, ext);
            }
        }
    }
}

// ==== selection =====================================================================

void selectFeatures(const std::vector<FeatureSite>& table, std::vector<FeatureSite>& variants,
                    std::vector<FeatureSite>& singles, const FeatureGraphSettings& s)
{
    for (const FeatureSite& site : table) {
        if (site.depth < s.fg_min_depth) continue;
        FeatureSite kept;
        kept.position = site.position;
        kept.refBase = site.refBase;
        kept.depth = site.depth;
        // One-base alleles, the reference base included, are held to the SNP limits; deletions
        // (empty) and insertions (longer) to the indel limits. An allele must meet both the
        // absolute count and the share of the depth. Kept alleles are renumbered from 0, and these
        // are the indices scaffolds use.
        for (const ReadFeature& a : site.alleles) {
            const bool snp = a.allele.size() == 1;
            const int support = snp ? s.fg_min_snp_support : s.fg_min_indel_support;
            const double ratio = snp ? s.fg_min_snp_ratio : s.fg_min_indel_ratio;
            if (a.count >= support && double(a.count) >= double(site.depth) * ratio)
                addFeature(kept, a.allele, a.count);
        }
        // Two or more kept alleles leave a choice, which linking has to settle. A lone allele that
        // differs from the reference leaves none and goes into every haplotype built. A lone
        // reference base needs no entry, since createHaplotype copies the reference there anyway.
        if (kept.alleles.size() >= 2)
            variants.push_back(std::move(kept));
        else if (kept.alleles.size() == 1 &&
                 !(kept.alleles[0].allele.size() == 1 && kept.alleles[0].allele[0] == kept.refBase))
            singles.push_back(std::move(kept));
    }
}

// ==== scaffolds =====================================================================

bool ScaffoldLess::operator()(const Scaffold& a, const Scaffold& b) const
{
    const size_t n = std::min(a.size(), b.size());
    // The first difference decides, and -1 sorts after every real index: {0,1} comes before
    // {0,-1}. Testing b first and then a keeps the order strict, as the map requires.
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (b[i] == -1) return true;
        return a[i] != -1 && a[i] < b[i];
    }
    return a.size() < b.size();
}

// Makes one scaffold per read and counts how many reads share it. Clips of the same read must be
// adjacent in reads, because the scaffold is closed as soon as the read pointer changes. New
// counts are added to whatever counts already holds, and the support limit is applied to the
// totals at the end.
void buildScaffolds(uint32_t regionStart, uint32_t regionEnd, const std::vector<ReadClip>& reads, int minBaseQual,
                    const std::vector<FeatureSite>& variants, const std::vector<SoftClipExtensionSite>& extensions,
                    ScaffoldCounts& counts, int minScaffoldSupport, bool extendSoftclip, int minReadLength,
                    int minMappingQuality)
{
    if (regionStart >= regionEnd) return;
    std::vector<int> positionToFeature(regionEnd - regionStart, -1);
    for (size_t f = 0; f < variants.size(); ++f)
        if (variants[f].position >= regionStart && variants[f].position < regionEnd)
            positionToFeature[variants[f].position - regionStart] = int(f);

    Scaffold current(variants.size(), -1);
    auto countCurrent = [&] {
        // A read that shows no kept allele links nothing and is not counted.
        if (std::all_of(current.begin(), current.end(), [](int v) { return v == -1; })) return;
        ++counts[current];
    };
    auto assign = [&](uint32_t p, std::string_view text) {
        if (p < regionStart || p >= regionEnd) return;
        const int f = positionToFeature[p - regionStart];
        if (f < 0) return;
        // A text that was not kept leaves the entry as it was. A known one overwrites it, so the
        // last assignment for a variant wins.
        const int index = variants[size_t(f)].find(text);
        if (index >= 0) current[size_t(f)] = index;
    };
    auto applyExtension = [&](const std::vector<SoftClipExtension>& side, const Read* r) {
        for (const SoftClipExtension& ext : side)
            if (std::binary_search(ext.reads.begin(), ext.reads.end(), r, std::less<>())) {
                for (const ImpliedFeature& imp : ext.implied) assign(imp.position, imp.allele);
                return;
            }
    };
    // Without this size check, the lookups by region offset below could run past the end of
    // extensions.
    const bool useClips = extendSoftclip && extensions.size() == regionEnd - regionStart;

    ClipQuals q;
    Pending pend;
    const Read* previous = nullptr;
    const uint32_t mask = CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL;
    auto emit = [&](uint32_t p, const std::string& text) { assign(p, text); };
    auto noSoft = [](const CigarIter&) { return true; };
    for (const ReadClip& c : reads) {
        if (!eligible(c, regionStart, regionEnd, minReadLength, minMappingQuality)) continue;
        const Read* r = c.read;
        // Clips of the same read keep filling one scaffold, so alleles from separate pieces of a
        // read are linked. Only a different read closes it and starts again from all -1.
        if (previous && previous != r) {
            countCurrent();
            std::fill(current.begin(), current.end(), -1);
        }
        q.load(c);
        const uint32_t firstAligned = uint32_t(r->pos), afterAligned = uint32_t(r->end);
        // The clip must reach into the region left of the first aligned base. This also implies
        // that firstAligned is above regionStart, so the unsigned subtraction cannot wrap.
        if (useClips && std::max(regionStart, c.rstart) < std::min(regionEnd, firstAligned) &&
            firstAligned < regionEnd)
            applyExtension(extensions[firstAligned - regionStart].leading, r);
        // Aligned alleles are assigned after those of the leading clip and before those of the
        // trailing one, which settles who wins when two name the same variant.
        walkAlleles(c, regionStart, regionEnd, minBaseQual, q, DeletionRule::Scaffold, mask, pend, emit, noSoft);
        const uint32_t a = std::max(afterAligned, regionStart);
        if (useClips && a < std::min(c.rend, regionEnd)) applyExtension(extensions[a - regionStart].trailing, r);
        previous = r;
    }
    // No further read comes to close the last scaffold, so it is counted here.
    countCurrent();
    for (auto it = counts.begin(); it != counts.end();)
        it = it->second < minScaffoldSupport ? counts.erase(it) : std::next(it);
}

std::string scaffoldToString(const Scaffold& scaffold, const std::vector<FeatureSite>& variants)
{
    // Variant 0 at 105 with allele A and variant 1 at 110 deleted give "0:105_A+1:110_-+"; unknown
    // variants are left out.
    std::string s;
    char buf[64];
    for (size_t i = 0; i < scaffold.size() && i < variants.size(); ++i) {
        if (scaffold[i] == -1) continue;
        std::snprintf(buf, sizeof buf, "%lu:%d_", static_cast<unsigned long>(i), int(variants[i].position));
        s += buf;
        const std::string& a = variants[i].alleles[size_t(scaffold[i])].allele;
        s += a.empty() ? "-" : a;
        s += '+';
    }
    return s;
}

// ==== colours =======================================================================

bool compatible(const ScaffoldColor& color, const ScaffoldVertex::Info& v)
{
    // Outside this range the scaffold holds only -1, which conflicts with nothing. {0,-1,1}
    // accepts {0,1,-1} because no variant is set differently in both, but it refuses {1,-1,-1}.
    for (int j = v.firstFeature; j < v.endFeature; ++j) {
        const int a = color.alleles[size_t(j)], b = v.scaffold[size_t(j)];
        if (a != -1 && b != -1 && a != b) return false;
    }
    return true;
}

namespace {

std::vector<ScaffoldVertex> makeVertices(const ScaffoldCounts& counts)
{
    std::vector<ScaffoldVertex> vertices;
    vertices.reserve(counts.size());
    for (const auto& [scaffold, count] : counts) {
        ScaffoldVertex& v = vertices.emplace_back();
        v.vertexInfo.scaffold = scaffold;
        v.vertexInfo.support = count;
        const int n = int(scaffold.size());
        // The range runs from the first set entry to one past the last: {-1,0,-1,2} gives 1 and 4.
        // Entries inside it may still be -1.
        int first = n, end = 0;
        for (int j = 0; j < n; ++j)
            if (scaffold[size_t(j)] != -1) {
                first = std::min(first, j);
                end = j + 1;
            }
        v.vertexInfo.firstFeature = first;
        v.vertexInfo.endFeature = end;
    }
    return vertices;
}

// At the first difference -1 counts as above every allele index.
bool allelesDescending(const std::vector<int>& a, const std::vector<int>& b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] == b[i]) continue;
        const long x = a[i] == -1 ? LONG_MAX : a[i], y = b[i] == -1 ? LONG_MAX : b[i];
        return x > y;
    }
    return a.size() > b.size();
}

// Colouring, ordering and truncation; unset entries stay -1.
std::vector<ScaffoldColor> orderedColors(const ScaffoldCounts& counts, size_t nVariants, unsigned maxHaplotype)
{
    std::vector<ScaffoldVertex> vertices = makeVertices(counts);
    std::vector<ScaffoldColor> colors;
    // Holds pointers into vertices, which must not grow or move while colours are being built.
    std::vector<const ScaffoldVertex::Info*> group;
    // Scaffolds are taken by the variant they start at, left to right, so a colour begun on the
    // left can be extended by those that start later.
    for (size_t f = 0; f < nVariants; ++f) {
        group.clear();
        for (const ScaffoldVertex& v : vertices)
            if (v.vertexInfo.firstFeature == int(f)) group.push_back(&v.vertexInfo);
        // Stronger scaffolds choose their colour first. Scaffolds are distinct map keys, so
        // comparing them settles every tie and the result does not depend on the sort.
        std::sort(group.begin(), group.end(), [](const auto* a, const auto* b) {
            return a->support != b->support ? a->support > b->support : a->scaffold > b->scaffold;
        });
        // Each scaffold joins the best-scoring colour it fits, or starts its own. {0,0,-1} with 5
        // reads and {1,1,-1} with 3 start two colours; {-1,1,0} with 4 then conflicts with the
        // first and joins the second, giving {1,1,0} with score 7.
        for (const ScaffoldVertex::Info* v : group) {
            ScaffoldColor* best = nullptr;
            double bestScore = -1.0;
            for (ScaffoldColor& c : colors)
                if (c.score > bestScore && compatible(c, *v)) {
                    best = &c;
                    bestScore = c.score;
                }
            if (!best) {
                colors.push_back(ScaffoldColor{v->scaffold, double(v->support)});
                continue;
            }
            for (int j = v->firstFeature; j < v->endFeature; ++j) {
                const int src = v->scaffold[size_t(j)];
                if (src == -1) continue;
                int& dst = best->alleles[size_t(j)];
                PEL_CHECK_IN(dst < 0 || dst == src, "f_dst < 0 || f_dst == s.vertexInfo.scaffold[iF]",
                             "colorScaffolds");
                dst = src;
            }
            best->score += v->support;
        }
    }
    // Truncation keeps the front of the list, so the colours have to be sorted by score first.
    std::stable_sort(colors.begin(), colors.end(), [](const ScaffoldColor& a, const ScaffoldColor& b) {
        return a.score != b.score ? a.score > b.score : allelesDescending(a.alleles, b.alleles);
    });
    if (colors.size() > maxHaplotype) colors.resize(maxHaplotype);
    return colors;
}

void fillColors(std::vector<ScaffoldColor>& colors, const std::vector<FeatureSite>& variants)
{
    // An entry still at -1 would make createHaplotype copy the reference base there. Instead all
    // colours get the same allele for it: the last one listed with a positive count, or index 0
    // when there is none.
    for (size_t f = 0; f < variants.size(); ++f) {
        int d = 0;
        for (size_t k = 0; k < variants[f].alleles.size(); ++k)
            if (variants[f].alleles[k].count > 0) d = int(k);
        for (ScaffoldColor& c : colors)
            if (c.alleles[f] == -1) c.alleles[f] = d;
    }
}

} // namespace

std::vector<ScaffoldColor> colorScaffolds(const ScaffoldCounts& counts, const std::vector<FeatureSite>& variants,
                                          unsigned maxHaplotype)
{
    // assemble calls these two steps itself, because its coverage printout needs the colours
    // before they are filled.
    std::vector<ScaffoldColor> colors = orderedColors(counts, variants.size(), maxHaplotype);
    fillColors(colors, variants);
    return colors;
}

// ==== haplotypes ====================================================================

void appendAllele(const FeatureSite& site, int index, std::string& bases, Cigar& cigar)
{
    // Each allele covers exactly one reference position, which is why createHaplotype moves on by
    // one after it. An empty one adds 1D and no bases, "A" adds 1M, and "GGA" adds 2I and 1M.
    const std::string& t = site.alleles[size_t(index)].allele;
    if (t.empty()) {
        cigar.append(CigarOperator::D, 1);
        return;
    }
    bases += t;
    if (t.size() > 1) cigar.append(CigarOperator::I, t.size() - 1);
    cigar.append(CigarOperator::M, 1);
}

std::unique_ptr<Haplotype> createHaplotype(const std::vector<FeatureSite>& variants, const std::vector<int>& choice,
                                           const std::vector<FeatureSite>& singles, uint32_t regionStart,
                                           uint32_t regionEnd, const char* refBases, bool recomputeCigar)
{
    std::string bases;
    Cigar cigar;
    // The first reference position not yet spelled. For a region 100 to 110 with "GGA" at 104, the
    // steps append 4M, 2I, 1M and finally 5M for 105 to 109.
    uint32_t cursor = regionStart;
    auto copyRefTo = [&](uint32_t p) {
        // Besides skipping empty stretches, this keeps the unsigned p - cursor from wrapping. The
        // cursor itself is moved by the callers.
        if (p <= cursor) return;
        bases.append(refBases + (cursor - regionStart), p - cursor);
        cigar.append(CigarOperator::M, p - cursor);
    };
    auto putVariant = [&](size_t c) {
        // Without a choice the cursor stays put, so the next copy covers this position with the
        // reference base.
        if (choice[c] < 0) return;
        copyRefTo(variants[c].position);
        appendAllele(variants[c], choice[c], bases, cigar);
        cursor = variants[c].position + 1;
    };
    auto putSingle = [&](size_t s) {
        copyRefTo(singles[s].position);
        appendAllele(singles[s], 0, bases, cigar);
        cursor = singles[s].position + 1;
    };
    const size_t nv = std::min(choice.size(), variants.size());
    size_t c = 0, s = 0;
    // Merges the two lists by position; both must be ascending, as they are when taken from the
    // table. selectFeatures puts a site in one list at most, so equal positions are treated as a
    // fatal error.
    while (c < nv && s < singles.size()) {
        const uint32_t d = variants[c].position, e = singles[s].position;
        PEL_CHECK_IN(d != e, "0", "createHaplotype");
        if (e < d)
            putSingle(s++);
        else
            putVariant(c++);
    }
    while (s < singles.size()) putSingle(s++);
    while (c < nv) putVariant(c++);
    copyRefTo(regionEnd);

    // Singles are by selection not the reference base, so one is enough to make the haplotype
    // differ. Otherwise every chosen allele has to be the reference base.
    bool isRef = singles.empty();
    for (size_t k = 0; k < nv && isRef; ++k)
        if (choice[k] >= 0) {
            const std::string& t = variants[k].alleles[size_t(choice[k])].allele;
            isRef = t.size() == 1 && t[0] == variants[k].refBase;
        }

    auto h = std::make_unique<Haplotype>();
    // malloc(0) may return null, which would look like a failure, so an empty sequence still asks
    // for one byte. The copy has no closing zero byte; length gives its end.
    char* copy = static_cast<char*>(std::malloc(bases.empty() ? 1 : bases.size()));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, bases.data(), bases.size());
    h->bases = copy;
    h->ownsBases = true;
    h->length = bases.size();
    h->isRef = isRef;
    h->cigar = std::move(cigar);
    // If the alignment fails, the CIGAR built while spelling the alleles is kept.
    if (recomputeCigar) {
        Cigar aligned;
        if (alignPathToReference(refBases, int32_t(regionEnd - regionStart), h->bases, int32_t(h->length), aligned))
            h->cigar = std::move(aligned);
    }
    return h;
}

int64_t scoreKey(double score)
{
    // Scores become whole millionths, so 2.5 gives 2500000 and differences below that are dropped,
    // which keeps the sort order consistent. Converting a double outside the int64_t range is
    // undefined, hence the limits; the negated test also catches NaN and gives it the lowest key.
    const double scaled = score * 1000000.0;
    if (!(scaled < 9.2e18)) return scaled > 0 ? INT64_MAX : INT64_MIN; // also NaN
    if (scaled < -9.2e18) return INT64_MIN;
    return int64_t(scaled);
}

// ==== debug text ====================================================================

namespace {

void printSites(const char* label, const char* contig, const std::vector<FeatureSite>& sites,
                const std::vector<std::vector<int>>* coverage)
{
    for (size_t f = 0; f < sites.size(); ++f) {
        const FeatureSite& site = sites[f];
        std::fprintf(stderr, "%s at %s:%u(%c,%d) ", label, contig, site.position, site.refBase, site.depth);
        for (size_t k = 0; k < site.alleles.size(); ++k) {
            // When coverage is given it replaces the read counts and must have the same shape as
            // sites, one number per allele.
            const int n = coverage ? (*coverage)[f][k] : site.alleles[k].count;
            if (site.alleles[k].allele.empty())
                std::fprintf(stderr, "-(%d) ", n);
            else
                std::fprintf(stderr, "%s(%d) ", site.alleles[k].allele.c_str(), n);
        }
        std::fputc('\n', stderr);
    }
}

void printExtensions(const char* contig, uint32_t regionStart, const std::vector<SoftClipExtensionSite>& sites)
{
    for (size_t i = 0; i < sites.size(); ++i)
        for (const bool leading : {true, false})
            for (const SoftClipExtension& ext : leading ? sites[i].leading : sites[i].trailing) {
                std::fprintf(stderr, "%s softclip at %s:%u %s generates ", leading ? "leading" : "trailing", contig,
                             unsigned(regionStart + i), ext.clip.c_str());
                // An extension whose alignment was refused has no implied alleles, so its line
                // ends after "generates".
                for (const ImpliedFeature& imp : ext.implied)
                    std::fprintf(stderr, "%d:%s ", int(imp.position), imp.allele.c_str());
                std::fputc('\n', stderr);
            }
}

// Which alleles the kept colours cover, weighted by scaffold support.
void printColorCoverage(const char* contig, const ScaffoldCounts& counts, const std::vector<FeatureSite>& variants,
                        const std::vector<ScaffoldColor>& colors)
{
    std::vector<std::vector<int>> coverage(variants.size());
    for (size_t f = 0; f < variants.size(); ++f) coverage[f].assign(variants[f].alleles.size(), 0);
    for (const ScaffoldVertex& v : makeVertices(counts)) {
        // Each scaffold is credited once, to the first colour it fits; colours come sorted, so
        // that is the best-scoring one. Scaffolds that fit none, for example after truncation, add
        // nothing.
        auto c = std::find_if(colors.begin(), colors.end(),
                              [&](const ScaffoldColor& col) { return compatible(col, v.vertexInfo); });
        if (c == colors.end()) continue;
        const Scaffold& s = v.vertexInfo.scaffold;
        for (size_t j = 0; j < s.size(); ++j)
            if (s[j] != -1) coverage[j][size_t(s[j])] += v.vertexInfo.support;
    }
    std::fputs("Features covered by color:\n", stderr);
    printSites("Features", contig, variants, &coverage);
}

} // namespace

} // namespace fgraph

// ==== the assembler =================================================================

void FeatureGraphAssembler::assemble(const Haplotype& refHaplotype, const std::vector<ReadClip>& reads,
                                     AssemblyResultSet& resultSet)
{
    using namespace fgraph;
    const FeatureGraphSettings& s = *settings;
    const bool verbose = (debugFlags & 4) != 0;
    const char* contig = refHaplotype.loc.contigName ? refHaplotype.loc.contigName : "";
    const uint32_t regionStart = uint32_t(std::max(0, refHaplotype.loc.start));
    // Never past the reference bases the caller gave.
    const uint32_t regionEnd = uint32_t(std::max<int64_t>(
        regionStart, std::min<int64_t>(refHaplotype.loc.end, int64_t(regionStart) + int64_t(refHaplotype.length))));
    const char* refBases = refHaplotype.bases;

    AssemblyResultSet local;
    local.add(&refHaplotype);

    std::vector<FeatureSite> table;
    std::vector<SoftClipSite> softClips;
    std::vector<SoftClipExtensionSite> extensions;
    collectFeatures(regionStart, regionEnd, reads, refBases, table, softClips, s);
    // Clip alleles are added to the same table as aligned ones, so this has to happen before
    // selectFeatures applies its limits.
    if (s.fg_extend_softclip)
        handleSoftClips(regionStart, regionEnd, refBases, softClips, table, extensions, s.fg_extend_softclip_thresh);

    std::vector<FeatureSite> variants, singles;
    selectFeatures(table, variants, singles, s);
    if (verbose) {
        if (s.fg_extend_softclip) printExtensions(contig, regionStart, extensions);
        printSites("Features", contig, variants, nullptr);
        printSites("Single Features", contig, singles, nullptr);
    }

    auto addHaplotype = [&](const std::vector<int>& choice, double score) {
        std::unique_ptr<Haplotype> h =
            createHaplotype(variants, choice, singles, regionStart, regionEnd, refBases, s.recomputeCigar);
        h->loc = GenomeLoc{int32_t(regionStart), int32_t(regionEnd), refHaplotype.loc.contigName};
        h->score = score;
        if (verbose) std::fprintf(stderr, "haplotype: %s \n", h->toString(true).c_str());
        local.add(h.get());
    };
    const size_t n = variants.size();
    // Without variants a single haplotype carries all the singles. With one variant there is
    // nothing to link, so each of its alleles gives a haplotype of score 0.
    if (n == 0) {
        addHaplotype({}, 0);
    } else if (n == 1) {
        for (size_t k = 0; k < variants[0].alleles.size(); ++k) addHaplotype({int(k)}, 0);
    } else {
        ScaffoldCounts counts;
        buildScaffolds(regionStart, regionEnd, reads, s.fg_min_base_qual, variants, extensions, counts,
                       s.fg_min_scaffold_support, s.fg_extend_softclip, s.minReadLength, s.minMappingQuality);
        if (verbose)
            for (const auto& [scaffold, count] : counts)
                std::fprintf(stderr, "%s(%d)\n", scaffoldToString(scaffold, variants).c_str(), count);
        // If no scaffold reached the support limit there are no colours, and this branch adds no
        // haplotype beside the reference.
        std::vector<ScaffoldColor> colors = orderedColors(counts, n, s.fg_max_haplotype);
        // Has to run before fillColors: the -1 entries still fit any allele here, and once filled
        // they could conflict with scaffolds that the colour does not contradict.
        if (debugFlags != 0) printColorCoverage(contig, counts, variants, colors);
        fillColors(colors, variants);
        for (const ScaffoldColor& c : colors) addHaplotype(c.alleles, c.score);
        if (verbose && logger.enabled(Logger::kInfo)) {
            char buf[2048];
            std::snprintf(buf, sizeof buf, "%lu features, %lu scaffolds, %lu colors", static_cast<unsigned long>(n),
                          static_cast<unsigned long>(counts.size()), static_cast<unsigned long>(colors.size()));
            logger.info("%s", buf);
        }
    }
    if (verbose) std::fprintf(stderr, "total haplotype: %d \n", int(local.haplotypes.size()));

    std::vector<const Haplotype*> order(local.haplotypes.begin(), local.haplotypes.end());
    // The reference comes first, then higher scores, then shorter sequences, then byte order.
    // memcmp is reached only when the lengths are equal, so it reads neither sequence past its
    // end.
    std::stable_sort(order.begin(), order.end(), [](const Haplotype* a, const Haplotype* b) {
        if (a->isRef != b->isRef) return a->isRef;
        const int64_t ka = scoreKey(a->score), kb = scoreKey(b->score);
        if (ka != kb) return ka > kb;
        if (a->length != b->length) return a->length < b->length;
        return std::memcmp(a->bases, b->bases, a->length) < 0;
    });
    // The pointers in order refer to haplotypes held by local, so they are handed over while local
    // still exists.
    for (const Haplotype* h : order) resultSet.add(h);

    if (verbose) {
        std::fprintf(stderr, "select %d haplotypes\n", int(resultSet.haplotypes.size()));
        for (size_t i = 0; i < resultSet.haplotypes.size(); ++i)
            std::fprintf(stderr, "haplotype %d : %s \n", int(i), resultSet.haplotypes[i]->toString(true).c_str());
    }
}
