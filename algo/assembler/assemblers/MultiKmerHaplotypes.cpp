// Haplotypes from the paths of the multi-k assembler's path graph: full
// paths are aligned as they are, dangling ones (reaching only one end of
// the reference, or none) are placed by a local alignment and completed
// with the letters around them.

#include "algo/align/sw/SmithWaterman.h"
#include "algo/assembler/assemblers/MultiKmerAssembler.h"
#include "algo/assembler/haplotype/CigarUtils.h"
#include "base/FatalCheck.h"
#include "base/Logger.h"

#include <deque>

namespace {

// Turns graph paths into haplotypes that carry a CIGAR and a location on the reference, by one of
// two routes. computeCigar works against the reference alone: it places dangling paths locally,
// fills their missing ends with reference letters and aligns them in one batch with the full
// paths. computeCigarIterative settles one path per pass and aligns the remaining ones to the
// haplotype it made last, so later paths can build on earlier ones. Its CIGARs then go through
// normalizeHapCigar, which rebuilds them from the letters themselves.
Logger logger("HCAssembler");

using SMITHWATERMAN::SWAlignmentResult;
using SMITHWATERMAN::SWPairwiseAlignment;

// Local placement of dangling paths: any overlap beats no overlap.
const SMITHWATERMAN::Parameters kDanglingParameters(1, -4, -6, -1);

// The callers reuse res and cigar, so whatever is needed later must be copied out before the next
// call. The score is set after reset() so that the early return for an empty side leaves -1, which
// computeCigarIterative rejects.
void align(SWPairwiseAlignment& aligner, SWAlignmentResult& res, Cigar& cigar, const char* ref, int32_t refLen,
           const char* alt, int32_t altLen, const SMITHWATERMAN::Parameters& params)
{
    cigar.clear();
    res.cigar = &cigar;
    res.reset();
    res.score = -1;
    if (refLen <= 0 || altLen <= 0) return; // no alignment: the offset stays -1
    aligner.align(res, ref, refLen, alt, altLen, params);
}

uint32_t leadingClip(const Cigar& c)
{
    return !c.empty() && Cigar::getOp(c.front()) == CigarOperator::S ? Cigar::getLength(c.front()) : 0;
}
// The size test keeps a CIGAR made of a single S from counting at both ends: 5S gives a leading
// clip of 5 and a trailing clip of 0, so the same letters are not subtracted twice.
uint32_t trailingClip(const Cigar& c)
{
    return c.size() > 1 && Cigar::getOp(c.back()) == CigarOperator::S ? Cigar::getLength(c.back()) : 0;
}

} // namespace

// Haplotypes added inside the first loop come before those of the batch alignment, whatever their
// order in paths. Full paths are only pointed to until the batch is done, so their letters must
// not change in between.
void MultiKmerAssembler::computeCigar(std::vector<PathRecord>& paths, const Haplotype& ref, AssemblyResultSet& result)
{
    const bool trace = (debugFlags & 4) != 0;
    const int32_t refLen = int32_t(ref.length);
    SWPairwiseAlignment local(SMITHWATERMAN::LocalAlignment), leading(SMITHWATERMAN::LeadingIndelOverhangs);
    SWAlignmentResult res;
    Cigar cigar, cigar2;
    // alts and altSeqs grow together: index i names the same path in both. The score is later read
    // through alts and the letters through altSeqs, which for a completed path differ from the
    // path's own.
    std::vector<const PathRecord*> alts;
    std::vector<PathBases> altSeqs;
    // A deque because altSeqs keeps pointers into these strings. Growing a vector could move the
    // strings, and short ones hold their letters inside the object, so those pointers would
    // dangle.
    std::deque<std::string> completed; // letters of completed dangling paths

    for (PathRecord& p : paths) {
        // A reference path of another length (the reference broken by a
        // letter other than A, C, G, T) is placed like any other path.
        if (p.isReference && p.bases.size() == ref.length) {
            Haplotype h;
            h.bases = p.bases.data();
            h.length = p.bases.size();
            h.isRef = true;
            h.score = p.score;
            h.loc = ref.loc;
            h.cigar.append(CigarOperator::M, h.length);
            result.add(&h);
            continue;
        }
        if (p.startFlag && p.endFlag) {
            alts.push_back(&p);
            altSeqs.push_back(PathBases{p.bases.data(), int32_t(p.bases.size())});
            continue;
        }
        const int32_t len = int32_t(p.bases.size());
        align(local, res, cigar, ref.bases, refLen, p.bases.data(), len, kDanglingParameters);
        const int32_t start = res.alignmentOffset;
        if (trace)
            std::fprintf(stderr, "DanglingHap %s align to ref at %d, cigar %s, matching score (%d)\n", p.bases.c_str(),
                         start, cigar.toString().c_str(), res.score);
        if (start < 0) {
            if (trace) std::fprintf(stderr, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n",
                                    p.bases.c_str(), start);
            // An unplaced path keeps its place in the vector but loses its letters, so the indexes
            // of the other paths do not shift.
            p.bases.clear();
            continue;
        }
        // stop is exclusive, and clips and insertions take no reference letters: start 40 with
        // 5S60M2D10M spans 72 letters and gives stop 112.
        const int32_t stop = start + int32_t(cigar.getReferenceLength());
        PEL_CHECK(stop <= (int)refLen, "stop <= (int)refHaplotype.length()");
        const uint32_t c1 = leadingClip(cigar), c2 = trailingClip(cigar);
        // A clip at the window's edge is mere overhang. It counts here only if the reference has
        // letters left on that side: 5S at start 0 does not count, 5S at start 40 does. An S
        // inside the CIGAR counts too.
        bool otherClip = (c1 && start != 0) || (c2 && stop != refLen);
        for (size_t i = 1; i + 1 < cigar.size(); ++i)
            otherClip = otherClip || Cigar::getOp(cigar[i]) == CigarOperator::S;
        // Without keepDanglingPaths such a path falls through to the completion below, where its
        // clipped letters give way to reference letters.
        if (otherClip && keepDanglingPaths) {
            const int32_t coreLen = len - int32_t(c1) - int32_t(c2);
            // Only the unclipped core is aligned again, now with the path parameters and against
            // exactly the range the local alignment found. A path of 100 letters with clips of 12
            // and 0 has a core of 88.
            align(leading, res, cigar2, ref.bases + start, stop - start, p.bases.data() + c1, coreLen,
                  pathAlignmentParameters);
            const int32_t span = int32_t(cigar2.getReferenceLength());
            // The core must cover the range from end to end, because the M flanks and the location
            // below are computed from start and stop. A shorter result drops the path.
            if (res.alignmentOffset == 0 && span == stop - start) {
                if (trace)
                    std::fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n",
                                 p.bases.c_str(), start, stop, cigar2.toString().c_str());
                std::string letters;
                Haplotype h;
                // A clipped side keeps its own letters as S and the haplotype's location ends
                // there; an unclipped side is extended to the window's edge. With start 40, stop
                // 112, refLen 300 and clips of 12 and 0, the CIGAR is 12S, the core, 188M, located
                // from 40 to the window's end.
                if (c1) {
                    h.cigar.append(CigarOperator::S, c1);
                } else {
                    letters.assign(ref.bases, size_t(start));
                    h.cigar.append(CigarOperator::M, uint64_t(start));
                }
                letters += p.bases;
                for (uint32_t e : cigar2) h.cigar.append(Cigar::getOp(e), Cigar::getLength(e));
                if (c2) {
                    h.cigar.append(CigarOperator::S, c2);
                } else {
                    letters.append(ref.bases + stop, size_t(refLen - stop));
                    h.cigar.append(CigarOperator::M, uint64_t(refLen - stop));
                }
                // The pointer is taken once the string is complete, since appending can move its
                // buffer.
                h.bases = letters.data();
                h.length = letters.size();
                h.loc = GenomeLoc{ref.loc.start + (c1 ? start : 0), c2 ? ref.loc.start + stop : ref.loc.end,
                                  ref.loc.contigName};
                h.score = p.score;
                result.add(&h);
            } else if (trace) {
                const int32_t got = res.alignmentOffset < 0 ? -1 : start + res.alignmentOffset;
                std::fprintf(stderr, "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                             p.bases.c_str(), start, stop, got, got < 0 ? -1 : got + span);
            }
            continue;
        }
        // Clipped letters are left out and the reference fills both sides. For 5S60M2D10M at start
        // 40 in a window of 300: 40 letters, 70 of the path and 188 after stop make 298, two short
        // for the deletion.
        std::string& letters = completed.emplace_back(ref.bases, size_t(start));
        letters.append(p.bases, c1, size_t(len) - c1 - c2);
        letters.append(ref.bases + stop, size_t(refLen - stop));
        if (letters.empty()) continue;
        alts.push_back(&p);
        altSeqs.push_back(PathBases{letters.data(), int32_t(letters.size())});
    }
    if (altSeqs.empty()) return;
    const std::vector<Cigar> cigars = alignPathsToReference(ref.bases, refLen, altSeqs);
    PEL_CHECK(altSeqs.size() == cigars.size(), "altSeqs.size() == cigars.size()");
    const bool announce = trace && logger.enabled(Logger::kInfo);
    for (size_t i = 0; i < altSeqs.size(); ++i) {
        const Cigar& c = cigars[i];
        const uint64_t span = c.getReferenceLength();
        // The haplotype gets the whole window as its location, so its CIGAR must span exactly
        // that: 298 of 300 reference letters is not enough. As span must equal the window, one
        // under 30 letters gets no haplotype from this loop.
        if (cigarHasSkip(c) || span < 30 || span != ref.length) continue;
        Haplotype h;
        h.bases = altSeqs[i].bases;
        h.length = uint64_t(altSeqs[i].length);
        h.score = alts[i]->score;
        h.loc = ref.loc;
        h.cigar = c;
        result.add(&h);
        if (announce) logger.info("Adding haplotype %s from graph with kmer %d", c.toString().c_str(), minKmerSize);
    }
}

// Each pass aligns the open paths to cur, picks the best of those that aligned and makes it a
// haplotype, which becomes the next cur. A path's best alignment is kept across passes and may be
// against an earlier haplotype. Each pass closes one path, so the loop ends after at most one pass
// per path plus the one that finds no candidate.
void MultiKmerAssembler::computeCigarIterative(std::vector<PathRecord>& paths, AssemblyResultSet& result)
{
    const bool trace = (debugFlags & 4) != 0;
    const Haplotype& ref = *result.refHaplotype;
    SWPairwiseAlignment local(SMITHWATERMAN::LocalAlignment), leading(SMITHWATERMAN::LeadingIndelOverhangs);
    SWAlignmentResult res;
    Cigar cigar;

    struct Best {
        bool done = false;
        bool has = false;
        bool candidate = false; // aligned in this pass
        int32_t score = 0;      // lowered by 1000000 for a dangling path
        int32_t start = 0;
        Cigar cigar;
        const Haplotype* against = nullptr;
    };
    std::vector<Best> best(paths.size());
    // Reference paths are closed from the start: the reference haplotype is already in result and
    // serves as the first cur.
    for (size_t i = 0; i < paths.size(); ++i) best[i].done = paths[i].isReference;
    const Haplotype* cur = result.refHaplotype;

    for (;;) {
        if (trace) {
            std::fputs("Align to hap :", stderr);
            cur->print(stderr, ref, true);
            std::fputc('\n', stderr);
        }
        for (size_t i = 0; i < paths.size(); ++i) {
            Best& b = best[i];
            b.candidate = false;
            if (b.done) continue;
            const PathRecord& p = paths[i];
            const bool full = p.startFlag && p.endFlag;
            if (full)
                align(leading, res, cigar, cur->bases, int32_t(cur->length), p.bases.data(), int32_t(p.bases.size()),
                      pathAlignmentParameters);
            else
                align(local, res, cigar, cur->bases, int32_t(cur->length), p.bases.data(), int32_t(p.bases.size()),
                      kDanglingParameters);
            if (trace)
                std::fprintf(stderr, "%s %lu %s align at %d, cigar %s, matching score (%d)\n",
                             full ? "Hap" : "Dangling Hap", (unsigned long)i, p.bases.c_str(), res.alignmentOffset,
                             cigar.toString().c_str(), res.score);
            if (res.alignmentOffset < 0 || res.score < 0) {
                if (trace)
                    std::fprintf(stderr, "Hap_%lu %s failed to aligned due to negtive start (%d) or bad matching score(%d)\n",
                                 (unsigned long)i, p.bases.c_str(), res.alignmentOffset, res.score);
                continue;
            }
            const uint64_t span = cigar.getReferenceLength();
            if (span <= 29) {
                if (trace)
                    std::fprintf(stderr, "Hap_%lu %s failed to align ue to cigar %s has too small aligned region %d\n",
                                 (unsigned long)i, p.bases.c_str(), cigar.toString().c_str(), int(span));
                continue;
            }
            // The offset puts full paths ahead of dangling ones while alignment scores stay below
            // a million: a full path scoring 12 beats a dangling one scoring 90, which counts as
            // -999910.
            const int32_t score = full ? res.score : res.score - 1000000;
            b.candidate = true;
            // On a tie the alignment to the earlier haplotype stands. Start, CIGAR and haplotype
            // are replaced together, since the offsets make sense only against that haplotype.
            if (!b.has || score > b.score) {
                b.has = true;
                b.score = score;
                b.start = res.alignmentOffset;
                b.cigar = cigar;
                b.against = cur;
            }
        }
        int win = -1;
        // A path must have aligned in this pass to be chosen, though the score compared may come
        // from an earlier one. On equal scores the lower index wins.
        for (size_t i = 0; i < paths.size(); ++i)
            if (best[i].candidate && (win < 0 || best[i].score > best[size_t(win)].score)) win = int(i);
        if (win < 0) return;

        Best& b = best[size_t(win)];
        const PathRecord& p = paths[size_t(win)];
        // H is the haplotype of the best alignment, not necessarily cur. Offsets s and w below
        // count in H's letters.
        const Haplotype& H = *b.against;
        const bool full = p.startFlag && p.endFlag;
        const int32_t s = b.start, w = int32_t(b.cigar.getReferenceLength());
        const uint32_t c1 = full ? 0 : leadingClip(b.cigar), c2 = full ? 0 : trailingClip(b.cigar);
        b.done = true; // made or not, never chosen again
        Cigar used;
        int32_t score;
        if (full) {
            used = b.cigar;
            score = b.score;
        } else {
            // As in computeCigar, the local alignment only finds the range. The core is aligned
            // again over it and has to cover it fully.
            align(leading, res, cigar, H.bases + s, w, p.bases.data() + c1, int32_t(p.bases.size() - c1 - c2),
                  pathAlignmentParameters);
            const int32_t span = int32_t(cigar.getReferenceLength());
            if (res.alignmentOffset != 0 || span != w) {
                if (trace) {
                    const int32_t got = res.alignmentOffset < 0 ? -1 : s + res.alignmentOffset;
                    std::fprintf(stderr,
                                 "DanglingHap %d %s failed to realign to hap %s:%d-%d %s expected range(%d,%d), got "
                                 "range (%d,%d)\n",
                                 win, p.bases.c_str(), H.loc.contigName ? H.loc.contigName : "", H.loc.start,
                                 H.loc.end, H.cigar.toString().c_str(), s, s + w, got, got < 0 ? -1 : got + span);
                }
                // cur is unchanged here, so the next pass repeats the same alignments without this
                // path and picks the next best.
                continue;
            }
            if (trace)
                std::fprintf(stderr,
                             "DanglingHap %d %s realign to hap %s:%d-%d %s at range (%d, %d) and got %s, sc_s=%d "
                             "sc_e=%d\n",
                             win, p.bases.c_str(), H.loc.contigName ? H.loc.contigName : "", H.loc.start, H.loc.end,
                             H.cigar.toString().c_str(), s, s + w, cigar.toString().c_str(), int(c1), int(c2));
            used = cigar;
            // The realignment's score replaces the stored one, so the million taken off for
            // ranking does not reach the haplotype.
            score = res.score;
        }

        // Letters and CIGAR against H, then against the reference.
        std::string letters;
        Cigar onHap;
        // An unclipped side is completed with H's letters, not the reference's, so the new
        // haplotype inherits the variants H has there. With s = 20, w = 250, c2 = 8 and no leading
        // clip, onHap is 20M, the core and 8S, and nothing of H follows the clip.
        if (c1 == 0) {
            letters.assign(H.bases, size_t(s));
            onHap.append(CigarOperator::M, uint64_t(s));
        } else {
            onHap.append(CigarOperator::S, c1);
        }
        letters += p.bases;
        for (uint32_t e : used) onHap.append(Cigar::getOp(e), Cigar::getLength(e));
        if (c2 == 0) {
            const size_t from = size_t(s + w);
            letters.append(H.bases + from, H.length - from);
            onHap.append(CigarOperator::M, H.length - from);
        } else {
            onHap.append(CigarOperator::S, c2);
        }
        Haplotype h;
        int32_t start;
        if (&H == result.refHaplotype) {
            h.cigar = onHap;
            start = H.loc.start;
        } else {
            start = H.loc.start + mapCigarToReference(onHap, H.cigar, h.cigar, 0);
        }
        h.bases = letters.data();
        h.length = letters.size();
        h.loc = GenomeLoc{start, start + int32_t(h.cigar.getReferenceLength()), ref.loc.contigName};
        // Needs the letters, CIGAR and start in place, and rewrites the CIGAR and both ends of the
        // location. It runs before add() so that the result receives the normalized form.
        normalizeHapCigar(h, ref);
        // Here the score comes from the alignment, scaled down (250 becomes 0.25), while
        // computeCigar passes on the score of the graph path.
        h.score = score * 0.001;
        const Haplotype* made = &h;
        // cur and later Best entries outlive this iteration, so they must point to the haplotype
        // held by result, not to the local h. When add() returns false, the equal one already in
        // the set is taken.
        if (result.add(&h)) {
            made = result.haplotypes.back();
        } else {
            made = *result.haplotypeSet.find(&h);
        }
        if (trace) {
            std::fprintf(stderr, "Add haplotype %d : ", win);
            made->print(stderr, ref, true);
            std::fputc('\n', stderr);
        }
        cur = made;
    }
}

// Walks the CIGAR with one offset in the reference and one in the haplotype. A mismatch, indel or
// clip opens a difference region, which grows until the next matching letter and is then written
// in one fixed form, so differently written alignments of one difference come out alike.
void normalizeHapCigar(Haplotype& hap, const Haplotype& ref)
{
    using namespace CigarOperator;
    int64_t refOff = int64_t(hap.loc.start) - ref.loc.start, hapOff = 0;
    int64_t regRef = -1, regHap = -1; // open difference region
    int64_t matches = 0;
    int32_t start = hap.loc.start;
    Cigar out;
    auto closeRegion = [&] {
        // A region that began at the haplotype's first letter becomes a leading clip, and the
        // start moves to the first match: a mismatch on letter 0 alone gives 1S and a start one
        // higher.
        if (regHap == 0) {
            out.append(S, uint64_t(hapOff));
            start = int32_t(ref.loc.start + refOff);
        } else {
            const int64_t r = refOff - regRef, h = hapOff - regHap;
            // The shorter side is written as M and the surplus follows as one indel. One mismatch
            // next to 3I has r = 1 and h = 4 and gives 1M3I; one mismatch next to 2D has r = 3 and
            // h = 1 and gives 1M2D.
            if (r == h) {
                out.append(M, uint64_t(r));
            } else if (h > r) {
                out.append(M, uint64_t(r));
                out.append(I, uint64_t(h - r));
            } else {
                out.append(M, uint64_t(h));
                out.append(D, uint64_t(r - h));
            }
        }
        regRef = regHap = -1;
    };
    auto open = [&] {
        if (regHap < 0) {
            regRef = refOff;
            regHap = hapOff;
        }
    };
    for (uint32_t e : hap.cigar) {
        const uint32_t op = Cigar::getOp(e);
        const int64_t len = Cigar::getLength(e);
        switch (op) {
        case I:
        case S:
            open();
            hapOff += len;
            break;
        case D:
            open();
            refOff += len;
            break;
        case M:
        case EQ:
        case X:
            for (int64_t i = 0; i < len; ++i, ++refOff, ++hapOff) {
                // Positions outside the window or past the haplotype's end count as differences
                // instead of being read.
                const bool inside = refOff >= 0 && uint64_t(refOff) < ref.length && uint64_t(hapOff) < hap.length;
                if (inside && ref.bases[refOff] == hap.bases[hapOff]) {
                    if (regHap >= 0) {
                        // The region closes before this letter is counted, so both offsets still
                        // point at the match, which then starts a new run of 1.
                        closeRegion();
                        matches = 1;
                    } else {
                        ++matches;
                    }
                } else if (regHap < 0) {
                    out.append(M, uint64_t(matches));
                    matches = 0;
                    open();
                }
            }
            // The run is written at the end of each M, EQ or X element, so an indel that opens a
            // region next finds no matches pending.
            if (matches > 0) {
                PEL_CHECK(regHap < 0, "ref_diff_off == -1");
                out.append(M, uint64_t(matches));
                matches = 0;
            }
            break;
        default:
            std::fprintf(stderr, "invalid orgCigar op %d in haplotype\n", int(op));
            PEL_CHECK(false, "false");
        }
    }
    // A region still open at the end becomes a trailing clip and its reference letters drop out of
    // the location. A haplotype of 100 letters whose last one differs ends in 1S, and loc.end
    // falls by one.
    if (regHap >= 0) out.append(S, uint64_t(int64_t(hap.length) - regHap));
    hap.cigar = out;
    hap.loc.start = start;
    hap.loc.end = start + int32_t(out.getReferenceLength());
}
