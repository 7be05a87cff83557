/*
 * Phases one region's candidate variants into at most one block of two haplotypes. phaseReads
 * drives the steps: reads become allele slices, clusterWindows groups them window by window into
 * candidate haplotype pieces (centers), solve picks two pieces per window through a graph, and the
 * runs of windows that are not homozygous become blocks that are extended, linked and written out.
 * The steps hand data on through member buffers indexed by candidate, read or window, so they work
 * only in this order and for one region at a time. addOuterReads then scores reads that lie
 * outside the region's own variants.
 */
#include "algo/phaser/RegionPhaser.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "algo/phaser/VariantPhaser.h"
#include "algo/phaser/graph/FeatureThreadSolver.h"
#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/Timer.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Windows span at most this many bases from their first variant.
constexpr uint32_t kWindowBases = 2000;
// One more than the three centers a window may have before clusterWindows marks it poor, so that a
// surplus can be seen.
constexpr int kMaxCenters = 4;
constexpr int kMaxRefinePasses = 10;

int64_t sumOf(const std::vector<int32_t>& v)
{
    int64_t s = 0;
    for (int32_t x : v) s += x;
    return s;
}

bool holdsUnknown(const int8_t* center, int32_t cols) { return std::find(center, center + cols, -1) != center + cols; }

// The first read with the largest distance.
int32_t farthestRead(const Clusters& c)
{
    return int32_t(std::max_element(c.distance.begin(), c.distance.end()) - c.distance.begin());
}

void addCenter(Clusters& c, const int8_t* row) { c.centers.insert(c.centers.end(), row, row + c.cols); }

// A new center that holds unknown alleles is filled in from its reads once.
void settleNewCenter(const FeatureMatrix& m, Clusters& c)
{
    // Unknown cells match everything and hide mismatches. updateCenters rewrites every center, not
    // just the new one, so the reads must be assigned again.
    assignReads(m, c);
    if (holdsUnknown(c.center(c.count() - 1), c.cols)) {
        updateCenters(m, c);
        assignReads(m, c);
    }
}

const char* bedFlag(uint8_t flags, uint8_t bit, const char* name) { return flags & bit ? name : ""; }

} // namespace

// Counts the columns where both alleles are known and differ; a negative allele on either side
// matches anything. Read 0 1 -1 2 against center 0 0 1 -1 gives 1.
int32_t clusterDistance(const int8_t* read, const int8_t* center, int32_t cols)
{
    int32_t d = 0;
    for (int32_t k = 0; k < cols; ++k) d += read[k] >= 0 && center[k] >= 0 && read[k] != center[k];
    return d;
}

// Gives each read its nearest center. A read equally near to two of them gets -1, so it has no
// vote in updateCenters, yet it keeps its distance and still counts in the sums that clusterReads
// watches.
void assignReads(const FeatureMatrix& m, Clusters& c)
{
    c.assignment.assign(size_t(m.rows), -1);
    c.distance.assign(size_t(m.rows), 0);
    const int32_t nc = c.count();
    for (int32_t r = 0; r < m.rows; ++r) {
        int32_t best = -1, bestDist = INT32_MAX;
        bool tie = false;
        for (int32_t k = 0; k < nc; ++k) {
            const int32_t d = clusterDistance(m.row(r), c.center(k), m.cols);
            if (d < bestDist) {
                bestDist = d;
                best = k;
                tie = false;
            } else if (d == bestDist) {
                tie = true;
            }
        }
        c.assignment[size_t(r)] = tie ? -1 : best;
        c.distance[size_t(r)] = nc ? bestDist : 0;
    }
}

// Replaces each center by the majority allele of its assigned reads, column by column. The votes
// for allele a of column j in center k sit at (k * cols + j) * 4 + a, so with 3 columns, center 1,
// column 2, allele 1 is slot 21.
void updateCenters(const FeatureMatrix& m, Clusters& c)
{
    const int32_t nc = c.count(), cols = m.cols;
    c.tally.assign(size_t(nc) * size_t(cols) * 4, 0);
    for (int32_t r = 0; r < m.rows; ++r) {
        const int32_t k = c.assignment[size_t(r)];
        if (k < 0) continue;
        const int8_t* row = m.row(r);
        int32_t* t = c.tally.data() + size_t(k) * size_t(cols) * 4;
        // Allele indexes above 3 have no vote.
        for (int32_t j = 0; j < cols; ++j)
            if (row[j] >= 0 && row[j] <= 3) ++t[size_t(j) * 4 + size_t(row[j])];
    }
    // No -1 survives this loop: a column without votes becomes 0, and so does the whole of a
    // center without reads.
    for (int32_t k = 0; k < nc; ++k) {
        int8_t* center = c.center(k);
        const int32_t* t = c.tally.data() + size_t(k) * size_t(cols) * 4;
        for (int32_t j = 0; j < cols; ++j) {
            const int32_t* v = t + size_t(j) * 4;
            // The lowest allele on a tie, the reference when nobody votes.
            center[j] = int8_t(std::max_element(v, v + 4) - v);
        }
    }
}

// Seeds centers from the reads themselves: first the read with the most known alleles, then
// repeatedly the one farthest from its nearest center, with a few refinement passes after each.
// The matrix needs at least one row, as the first center and the farthest read are taken without a
// check.
void clusterReads(int maxCenters, int maxPasses, const FeatureMatrix& m, Clusters& c)
{
    c.cols = m.cols;
    c.centers.clear();
    int32_t first = 0, most = -1;
    for (int32_t r = 0; r < m.rows; ++r) {
        const int8_t* row = m.row(r);
        const int32_t known = int32_t(std::count_if(row, row + m.cols, [](int8_t a) { return a >= 0; }));
        if (known > most) {
            most = known;
            first = r;
        }
    }
    addCenter(c, m.row(first));
    settleNewCenter(m, c);

    for (;;) {
        const int32_t far = farthestRead(c);
        if (c.distance[size_t(far)] == 0 || c.count() >= maxCenters) break;
        addCenter(c, m.row(far));
        settleNewCenter(m, c);
        const int64_t S = sumOf(c.distance);
        if (S > 0) {
            for (int pass = 0; pass < maxPasses; ++pass) {
                updateCenters(m, c);
                assignReads(m, c);
                const int64_t T = sumOf(c.distance);
                if (T == 0 || T >= S) break;
            }
        }
    }

    const int32_t nc = c.count();
    std::vector<int32_t>& counts = c.tally; // reused: updateCenters refills it
    counts.assign(size_t(nc), 0);
    int32_t W = 0;
    for (int32_t k : c.assignment)
        if (k >= 0) ++counts[size_t(k)], ++W;
    int32_t kept = 0;
    for (int32_t k = 0; k < nc; ++k) {
        // Drops centers backed by fewer than a tenth of the assigned reads: of 40, a center with 3
        // goes and one with 5 stays. Tied reads are not in W, and with W 0 nothing is dropped.
        if (counts[size_t(k)] < 0.1 * W) continue;
        if (kept != k) std::copy(c.center(k), c.center(k) + c.cols, c.center(kept));
        ++kept;
    }
    c.centers.resize(size_t(kept) * size_t(c.cols));
    assignReads(m, c);
}

// Cuts one center out of the flat array. A window's centers lie back to back from firstCenter, so
// with firstCenter 12 and 3 variants, center 2 starts at 18.
std::vector<int8_t> RegionPhaser::windowCenter(size_t w, int32_t c) const
{
    const Window& win = windows_[w];
    const size_t len = size_t(win.v - win.u);
    const auto from = centers_.begin() + std::ptrdiff_t(size_t(win.firstCenter) + size_t(c) * len);
    return {from, from + std::ptrdiff_t(len)};
}

void RegionPhaser::execRegionByClustering(const PhaserParams& params, const char* contig, ReadCache* cache,
                                          const ReadVariantTracker& tracker, const std::vector<VcfEvt>& phaseEvts,
                                          uint32_t a, uint32_t b, std::deque<PhaseBlock>& blocks,
                                          std::deque<BedList>& beds)
{
    fetched_.clear();
    if (cache) cache->fetch(phaseEvts.front().pos, phaseEvts.back().pos + 1, params.read_flag_mask, fetched_);
    const size_t made = blocks.size();
    phaseReads(params, contig, fetched_, tracker, phaseEvts, a, b, blocks, beds);
    // phaseReads can return without adding a block; then blocks.back() would belong to an earlier
    // region or not exist.
    if (cache && blocks.size() > made) addOuterReads(params, cache, phaseEvts, blocks.back());
}

void RegionPhaser::addOuterReads(const PhaserParams& params, ReadCache* cache, const std::vector<VcfEvt>& phaseEvts,
                                 PhaseBlock& pb)
{
    // The block's outer sites (candidates beyond the region's first and last
    // variant) reach into the neighbouring shards: the reads that cover only
    // them are what joins the block with a neighbour's across a shard edge.
    const uint32_t first = phaseEvts.front().pos, last = phaseEvts.back().pos;
    if (pb.variants.empty() || (pb.variants.front().pos >= first && pb.variants.back().pos <= last)) return;
    outerLoci_.clear();
    for (const VcfEvt& v : pb.variants) outerLoci_.push_back(v.pos);
    fetched_.clear();
    cache->fetch(outerLoci_.front(), outerLoci_.back() + 1, params.read_flag_mask, fetched_);
    ReadEvtThread t;
    // With the region's first variant at 1000, a read ending at 1000 is still an outer read, since
    // end is exclusive; one that starts before it and ends at 1001 is skipped.
    for (Read* r : fetched_) {
        // Reads over the region's variants were judged by region phasing.
        if (uint32_t(r->pos) <= last && uint32_t(r->end) > first) continue;
        getReadEvtThread(*r, outerLoci_, t);
        if (t.iEvt_s >= t.iEvt_e) continue;
        scoreBlockRead(t, pb.variants, pb.variant_tags, pb.haps[0], pb.haps[1], pb.reads[t.name]);
    }
}

// Runs the whole chain for [a, b) and adds one block with one bed list, or neither. It returns
// without a block when there are no candidates, no solver answer, no phased range, an empty linked
// span, or nothing left after clipping to the region.
void RegionPhaser::phaseReads(const PhaserParams& params, const char* contig, const std::vector<Read*>& reads,
                              const ReadVariantTracker& tracker, const std::vector<VcfEvt>& phaseEvts, uint32_t a,
                              uint32_t b, std::deque<PhaseBlock>& blocks, std::deque<BedList>& beds)
{
    static Timer* const clusterTimer = getTimer("VariantPhaser clustering");
    static Timer* const graphTimer = getTimer("VariantPhaser graph");
    static Timer* const blockTimer = getTimer("VariantPhaser blocks");
    const uint32_t regionStart = phaseEvts.front().pos, regionEnd = phaseEvts.back().pos + 1;
    TimerScope clusterTime(clusterTimer);
    windows_.clear();
    threads_.clear();
    ranges_.clear();

    totEvts_.clear();
    for (const VcfEvt& e : tracker.candidateEvts) {
        if (e.pos < a) continue;
        // The break relies on candidates sorted by position.
        if (e.pos >= b) break;
        totEvts_.push_back(e);
    }
    totLocus_.clear();
    for (const VcfEvt& e : totEvts_) totLocus_.push_back(e.pos);

    evtThreads_.resize(reads.size());
    groupOf_.resize(reads.size());
    groupIds_.clear();
    for (size_t r = 0; r < reads.size(); ++r) {
        ReadEvtThread& t = evtThreads_[r];
        getReadEvtThread(*reads[r], totLocus_, t);
        // Reads of the same name, such as mates, share one group: names x, y, x get groups 0, 1,
        // 0. The keys are views into the reads' names, so those must stay valid while the map is
        // used.
        groupOf_[r] = groupIds_.emplace(std::string_view(t.name), int32_t(groupIds_.size())).first->second;
        if (phaserDebugLevel >= 3) {
            std::fprintf(stderr, "R%d %s (%d,%d) ", int(r), t.name, int(t.iEvt_s), int(t.iEvt_e));
            std::fprintf(stderr, " mismatch %f readlen %d mask %d\n", 0.0, t.readlen, 0);
        }
    }
    if (totEvts_.empty()) return;

    clusterWindows();
    clusterTime.stop();
    {
        TimerScope graphTime(graphTimer);
        if (!solve(params, regionStart, regionEnd)) return;
    }
    TimerScope blockTime(blockTimer);

    const int32_t n = int32_t(totEvts_.size());
    if (phaserDebugLevel >= 2)
        std::fprintf(stderr, "TotEvts %d HighConfEvtRanges %d :\n", n, int(ranges_.size()));
    blocks_.resize(ranges_.size());
    for (size_t i = 0; i < ranges_.size(); ++i) {
        HighConfBlock& hb = blocks_[i];
        hb = HighConfBlock{};
        hb.evts = ranges_[i].first;
        hb.evte = ranges_[i].second;
        // A block may grow up to its neighbours' cores, so two neighbours can both claim the gap
        // between them. Ranges (0,5) and (8,12) among 15 candidates get limits 0 to 8 and 5 to 15;
        // linkHighConfBlocks reconciles that overlap.
        hb.ext_lo = i ? ranges_[i - 1].second : 0;
        hb.ext_hi = i + 1 < ranges_.size() ? ranges_[i + 1].first : n;
        extend(hb, totEvts_, evtThreads_, hap0_, hap1_);
    }
    if (ranges_.empty()) return;

    HighConfBlock& cb = combined_;
    linkHighConfBlocks(blocks_, cb);
    if (cb.hc_s < cb.hc_e) {
        update(cb, totEvts_, evtThreads_);
        if (phaserDebugLevel >= 2) {
            std::fputs("CombinedBlock after final update:\n", stderr);
            printHighConfBlock(cb);
        }
    }
    if (cb.hc_s >= cb.hc_e) return;

    blocks.emplace_back();
    beds.emplace_back();
    PhaseBlock& pb = blocks.back();
    generatePhaseBlock(cb, params, contig, totEvts_, evtThreads_, tracker, pb, beds.back(), scratch_);
    // The block may include candidates outside the region, so its span is cut to the region's own
    // variants. An empty remainder removes the block and its bed list together, which keeps the
    // two deques in step.
    pb.s = std::max(pb.s, regionStart);
    pb.e = std::min(pb.e, regionEnd);
    if (pb.s >= pb.e) {
        if (phaserDebugLevel >= 1) std::fputs("Invalid block\n", stderr);
        blocks.pop_back();
        beds.pop_back();
        return;
    }
    check(pb);
    if (phaserDebugLevel >= 1) {
        std::fprintf(stderr, "PhaseBlock for %d-%d  \n", int(regionStart), int(regionEnd));
        debugoutPhaseBlock(pb, phaserDebugLevel);
        if (phaserDebugLevel >= 2) {
            std::fprintf(stderr, "PhaseBlock beds %d:\n", int(beds.back().size()));
            for (const BedInterval& r : beds.back())
                std::fprintf(stderr, "%s:%d-%d %s %s %s %s %s\n", r.contig, int(r.start), int(r.end),
                             bedFlag(r.flags, kBedPhased, "Phased"), bedFlag(r.flags, kBedLowCov, "Lowcov"),
                             bedFlag(r.flags, kBedPhaseBias, "Bias"), bedFlag(r.flags, kBedPoor, "Poor"),
                             bedFlag(r.flags, kBedExtLowCov, "ExtLowcov"));
        }
    }
}

// Splits the candidates into windows, clusters the reads' alleles in each, and records the centers
// for solve, plus each read's chosen center per window as its thread of features.
void RegionPhaser::clusterWindows()
{
    const int32_t n = int32_t(totEvts_.size());
    const bool dbg4 = phaserDebugLevel & 4, dbg8 = phaserDebugLevel & 8;
    centers_.clear();
    features_.clear();
    active_.clear();
    threads_.resize(evtThreads_.size());
    for (size_t r = 0; r < threads_.size(); ++r) {
        threads_[r].features.clear();
        threads_[r].name = evtThreads_[r].name;
    }
    groupBest_.assign(groupIds_.size(), -1);
    size_t nextRead = 0;

    for (int32_t u = 0; u < n;) {
        const uint32_t ws = totLocus_[size_t(u)];
        // Positions 100, 900, 2100 and 2101 give one window of three and start the next at 2101. A
        // window takes at least its first variant, so the outer loop moves on.
        int32_t v = u + 1;
        while (v < n && totLocus_[size_t(v)] <= ws + kWindowBases) ++v;
        const uint32_t we = totLocus_[size_t(v - 1)] + 1;
        const int32_t cols = v - u;

        // Reads come in start order: new ones join at the back of the
        // active list, and those ending before the window leave it.
        while (nextRead < evtThreads_.size() && evtThreads_[nextRead].start < we)
            active_.push_back(int32_t(nextRead++));
        valid_.clear();
        size_t keep = 0;
        for (int32_t r : active_) {
            if (evtThreads_[size_t(r)].end <= int32_t(ws)) continue;
            active_[keep++] = r;
            valid_.push_back(r);
        }
        active_.resize(keep);

        const int32_t nValid = int32_t(valid_.size());
        matrix_.reset(nValid, cols);
        for (int32_t i = 0; i < nValid; ++i) {
            const ReadEvtThread& t = evtThreads_[size_t(valid_[size_t(i)])];
            int8_t* row = matrix_.row(i);
            // Clips the read's slice to the window. A slice 3 to 9 in a window 5 to 8, ends
            // exclusive, fills columns 0 to 2 from basequals 2 to 4.
            const int64_t lo = std::max<int64_t>(u, int64_t(t.iEvt_s)), hi = std::min<int64_t>(v, int64_t(t.iEvt_e));
            for (int64_t k = lo; k < hi; ++k)
                row[k - u] = int8_t(alleleOfBase(totEvts_[size_t(k)], t.basequals[size_t(k) - t.iEvt_s]));
        }
        Clusters& c = clusters_;
        // clusterReads needs a row, so a window without reads gets one center directly. The poor
        // test below also holds for it, as 0 >= 0, and turns that center into unknowns.
        if (nValid == 0) {
            c.cols = cols;
            c.centers.assign(size_t(cols), 0);
            c.assignment.clear();
            c.distance.clear();
        } else {
            clusterReads(kMaxCenters, kMaxRefinePasses, matrix_, c);
        }

        if (dbg4) {
            std::fprintf(stderr, "Region %d-%d, total reads %d, valid reads %d : ", int(ws), int(we),
                         int(evtThreads_.size()), nValid);
            for (int32_t r : valid_) std::fprintf(stderr, " %d", r);
            std::fprintf(stderr, "\nFeatures %d : ", cols);
            for (int32_t k = u; k < v; ++k) std::fprintf(stderr, "%d ", int(totLocus_[size_t(k)]));
            std::fputc('\n', stderr);
        }
        int32_t nPoor = 0;
        // One mismatch is tolerated per read. With 20 reads, three at distance 2 or more make the
        // window poor, a single one does not.
        for (int32_t d : c.distance) nPoor += d > 1;
        const bool poorReads = nPoor >= 0.1 * nValid;
        if (dbg4) {
            std::fprintf(stderr, "Centers for %d-%d: %d\n", int(ws), int(we), c.count());
            for (int32_t k = 0; k < c.count(); ++k) {
                for (int32_t j = 0; j < cols; ++j) std::fprintf(stderr, "%d ", int(c.center(k)[j]));
                std::fprintf(stderr, " x%d\n", int(std::count(c.assignment.begin(), c.assignment.end(), k)));
            }
            std::fprintf(stderr, "Reads : %d\n", nValid);
            for (int32_t i = 0; i < nValid; ++i) {
                std::fprintf(stderr, "R%d %d %d :", valid_[size_t(i)], c.assignment[size_t(i)], c.distance[size_t(i)]);
                for (int32_t j = 0; j < cols; ++j) std::fprintf(stderr, " %d", int(matrix_.row(i)[j]));
                std::fputc('\n', stderr);
            }
            std::fputc('\n', stderr);
        }
        uint8_t flags = 0;
        // A poor window keeps its place in the chain with a single center of unknowns, which
        // matches every read at distance 0. The one-center test must come after this, so that it
        // sees the new count.
        if (c.count() > 3 || poorReads) {
            flags |= kWindowPoor;
            c.centers.assign(size_t(cols), -1);
        }
        if (c.count() == 1) flags |= kWindowOneCenter;
        if (dbg4)
            std::fprintf(stderr, "nCenter %d, nPoorRead %d, totRead %d, %s\n", c.count(), nPoor, nValid,
                         poorReads ? "PoorRegion" : "");

        Window win;
        win.u = u;
        win.v = v;
        win.firstCenter = int32_t(centers_.size());
        win.nCenters = c.count();
        win.flags = flags;
        centers_.insert(centers_.end(), c.centers.begin(), c.centers.end());
        windows_.push_back(win);

        // Each valid read's best center (the first largest score, -1 on a
        // tie); a later read of the same name speaks for its group.
        for (int32_t i = 0; i < nValid; ++i) {
            // Distances are worked out anew because a poor window has just replaced its centers,
            // which leaves c.assignment out of date.
            int32_t best = -1, bestDist = INT32_MAX;
            bool tie = false;
            for (int32_t k = 0; k < c.count(); ++k) {
                const int32_t d = clusterDistance(matrix_.row(i), c.center(k), cols);
                if (d < bestDist) {
                    bestDist = d;
                    best = k;
                    tie = false;
                } else if (d == bestDist) {
                    tie = true;
                }
            }
            groupBest_[size_t(groupOf_[size_t(valid_[size_t(i)])])] = tie ? -1 : best;
        }
        // A separate loop, so that reads of one name carry the group's final choice: if the first
        // mate picks center 0 and the second center 1, both get 1. A mate outside this window gets
        // no feature here.
        for (int32_t r : valid_)
            threads_[size_t(r)].features.push_back({int32_t(ws), groupBest_[size_t(groupOf_[size_t(r)])]});
        for (int32_t k = 0; k < c.count(); ++k) features_.push_back({int32_t(ws), k});

        if (dbg8) {
            // The window record exists for this print only.
            PhaseBlock rec;
            rec.chr = totEvts_[size_t(u)].chr;
            rec.s = ws;
            rec.e = we;
            rec.haps.assign(size_t(c.count()), {});
            for (int32_t k = u; k < v; ++k) {
                rec.variants.push_back(totEvts_[size_t(k)]);
                rec.variant_tags.push_back(totEvts_[size_t(k)].flags);
                for (int32_t h = 0; h < c.count(); ++h) rec.haps[size_t(h)].push_back(c.center(h)[k - u]);
            }
            for (int32_t i = 0; i < nValid; ++i) {
                BlockRead& br = rec.reads[evtThreads_[size_t(valid_[size_t(i)])].name];
                br.scores.assign(size_t(c.count()), 0);
                for (int32_t h = 0; h < c.count(); ++h)
                    br.scores[size_t(h)] = -clusterDistance(matrix_.row(i), c.center(h), cols);
            }
            std::fprintf(stderr, "PhaseBlock for clustered evts %d-%d\n:", int(ws), int(we));
            debugoutPhaseBlock(rec, phaserDebugLevel);
            std::fputc('\n', stderr);
        }
        u = v;
    }
}

// Asks the solver for two haplotypes, one center per window each, and turns them into one allele
// per candidate in hap0_ and hap1_, with ranges_ marking the phased runs. On false the solver gave
// no answer and the haplotype buffers keep their old content.
bool RegionPhaser::solve(const PhaserParams& params, uint32_t regionStart, uint32_t regionEnd)
{
    const bool dbg4 = phaserDebugLevel & 4;
    if (dbg4) {
        std::fprintf(stderr, "Features : %d\n", int(features_.size()));
        for (const PhaseFeature& f : features_) std::fprintf(stderr, "%d_%d ", f.locus, f.allele);
        std::fprintf(stderr, "\nReadThreds : %d\n", int(threads_.size()));
        for (size_t r = 0; r < threads_.size(); ++r) {
            std::fprintf(stderr, "R%d %s :", int(r), threads_[r].name.c_str());
            for (const PhaseFeature& f : threads_[r].features) std::fprintf(stderr, " %d/%d", f.locus, f.allele);
            std::fputc('\n', stderr);
        }
    }
    char name[64];
    std::snprintf(name, sizeof name, "A%d_%d", int(regionStart), int(regionEnd));
    FeatureThreadSolver solver(features_, threads_, params.prune_factor, params.prune_ratio, dbg4, name);
    solver.initFtGraph();
    solver.indexFeatures();
    const std::string prefix = std::string("split_") + name;
    if (dbg4) solver.dumpGraph(prefix + "_init.dot");
    solver.prune();
    if (dbg4) solver.dumpGraph(prefix + "_prune.dot");
    solver.splitByReadThread();
    if (dbg4) solver.dumpGraph(prefix + "_done.dot");

    if (params.ploidy != 2) {
        // The options refuse every other ploidy; a stop, never a guess.
        std::fputs("Not support yet!\n", stderr);
        throw RuntimeError("Not support yet!");
    }
    std::vector<std::vector<PhaseFeature>> haps;
    std::vector<uint8_t> homozygous;
    std::vector<std::set<int>> support;
    if (!solver.callDipoldyByDP(haps, homozygous, support)) return false;
    const size_t nw = windows_.size();
    PEL_CHECK(haps.size() == 2 && haps[0].size() == nw && haps[1].size() == nw && homozygous.size() == nw,
              "two haplotypes of one feature per window");
    for (size_t l = 0; l < nw; ++l)
        if (homozygous[l]) windows_[l].flags |= kWindowHomozygous;
    if (phaserDebugLevel >= 1) {
        for (size_t l = 0; l < nw; ++l) {
            const uint8_t f = windows_[l].flags;
            std::fprintf(stderr, "%d%s%s%s ", int(homozygous[l]), f & kWindowPoor ? "P" : "",
                         f & kWindowOneCenter ? "" : "#", haps[0][l].allele != haps[1][l].allele ? "*" : "");
        }
        std::fputc('\n', stderr);
    }

    hap0_.clear();
    hap1_.clear();
    // Start of the current run of windows that are not homozygous, or -1. Every window appends as
    // many entries as it has variants, so hap0_.size() is also the candidate index. Windows of 3,
    // 2 and 4 variants with the middle one homozygous give ranges (0,3) and (5,9).
    int32_t open = -1;
    for (size_t l = 0; l < nw; ++l) {
        const Window& w = windows_[l];
        const size_t len = size_t(w.v - w.u);
        if (w.flags & kWindowHomozygous) {
            if (open >= 0 && l > 0) {
                ranges_.emplace_back(open, int32_t(hap0_.size()));
                open = -1;
            }
            hap0_.insert(hap0_.end(), len, -1);
            hap1_.insert(hap1_.end(), len, -1);
            continue;
        }
        if (open < 0) open = int32_t(hap0_.size());
        const int32_t c0 = haps[0][l].allele, c1 = haps[1][l].allele;
        PEL_CHECK(c0 >= 0 && c0 < w.nCenters && c1 >= 0 && c1 < w.nCenters, "haplotype centers of the window");
        const auto center = [&](int32_t c) { return centers_.begin() + std::ptrdiff_t(size_t(w.firstCenter) + size_t(c) * len); };
        hap0_.insert(hap0_.end(), center(c0), center(c0) + std::ptrdiff_t(len));
        hap1_.insert(hap1_.end(), center(c1), center(c1) + std::ptrdiff_t(len));
    }
    if (open >= 0) ranges_.emplace_back(open, int32_t(hap0_.size()));
    return true;
}

// Folds the blocks from left to right into cb, deciding at each step from the shared reads whether
// the haplotypes agree or are swapped. blocks must not be empty, and a poorly supported link also
// trims the right-hand block in place. The result has one call per block after the first.
std::vector<LinkCall> linkHighConfBlocks(std::vector<HighConfBlock>& blocks, HighConfBlock& cb)
{
    std::vector<LinkCall> calls;
    const bool debug = phaserDebugLevel >= 2;
    auto cutToSpan = [](HighConfBlock& hb) {
        for (auto& h : hb.haps) {
            std::fill(h.begin(), h.begin() + hb.hc_s, -1);
            std::fill(h.begin() + hb.hc_e, h.end(), -1);
        }
    };
    cb = blocks.front();
    cutToSpan(cb);
    if (debug) {
        std::fputs("Init combinedBlock:\n", stderr);
        printHighConfBlock(cb);
    }
    for (size_t i = 1; i < blocks.size(); ++i) {
        HighConfBlock& B = blocks[i];
        if (debug) {
            std::fprintf(stderr, "Link %d Block:\n", int(i));
            printHighConfBlock(B);
        }
        double k_wt = 0, f_wt = 0;
        for (size_t r = 0; r < B.read_phase.size(); ++r) {
            // A read votes only if both sides phased it, with the weaker of its two weights: 5 on
            // the left and 2 on the right count as 2 for keeping or flipping.
            if (!cb.read_phase[r] || !B.read_phase[r]) continue;
            const double w = std::min(cb.read_wt[r], B.read_wt[r]);
            (cb.read_phase[r] == B.read_phase[r] ? k_wt : f_wt) += w;
        }
        const bool flip = f_wt > k_wt;
        if (flip) {
            std::swap(cb.haps[0], cb.haps[1]);
            // 3 - p exchanges haplotypes 1 and 2; 0 means unphased and stays.
            for (int32_t& p : cb.read_phase)
                if (p) p = 3 - p;
        }
        // Votes of 10 against 1 are poor, 10 against 0.2 are not. Blocks that share no phased read
        // also count as poor, since 0 >= 0.
        const bool poor = std::min(k_wt, f_wt) >= 0.05 * std::max(k_wt, f_wt);
        calls.push_back({flip, poor});
        if (debug)
            std::fprintf(stderr, "Link block %d k_wt %f f_wt %f %s %s\n", int(i), k_wt, f_wt, flip ? "FLIP" : "KEEP",
                         poor ? "POOR" : "");
        if (poor) {
            // A poor link gives up the gap between the cores: with cores (0,5) and (8,12),
            // candidates 5 to 7 are cleared on both sides, so neither extension fills them.
            cb.hc_e = cb.evte;
            B.hc_s = B.evts;
            cutToSpan(cb);
            cutToSpan(B);
        }
        for (int32_t k = B.hc_s; k < B.hc_e; ++k) {
            const int32_t b0 = B.haps[0][size_t(k)], b1 = B.haps[1][size_t(k)];
            if (b0 == -1) continue;
            int32_t& c0 = cb.haps[0][size_t(k)];
            int32_t& c1 = cb.haps[1][size_t(k)];
            if (c0 == -1) {
                c0 = b0;
                c1 = b1;
            } else if (c0 != b0 || c1 != b1) {
                // The blocks contradict each other here, so the site is left unphased on both
                // haplotypes.
                c0 = -1;
                c1 = -1;
            }
        }
        // Runs after the flip, so equal numbers mean the same haplotype. A read that the two sides
        // place differently returns to 0, and a later block can place it again.
        for (size_t r = 0; r < B.read_phase.size(); ++r) {
            if (!B.read_phase[r]) continue;
            if (cb.read_phase[r] == 0) {
                cb.read_phase[r] = B.read_phase[r];
                cb.read_wt[r] = B.read_wt[r];
            } else if (cb.read_phase[r] == B.read_phase[r]) {
                cb.read_wt[r] = std::max(cb.read_wt[r], B.read_wt[r]);
            } else {
                cb.read_phase[r] = 0;
            }
        }
        // cb now reaches as far right as B, while its left bounds stay those of the first block.
        cb.evte = B.evte;
        cb.ext_hi = B.ext_hi;
        cb.hc_e = B.hc_e;
        if (debug) {
            std::fprintf(stderr, "CombinedBlock %d:\n", int(i));
            printHighConfBlock(cb);
        }
    }
    return calls;
}
