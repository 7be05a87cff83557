// VariantPhaser's outputs: the shard merge that joins blocks across shard
// edges and decides when they are final, and the writers of the phased VCF,
// the out_ext VCF and the BED runs. Runs on the collector thread, then in
// finish on the main thread.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "algo/phaser/VariantPhaser.h"
#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/Timer.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfCoverage.h"

namespace {

// Input records are read this many bases at a time, so that a long range
// never sits in memory whole.
constexpr uint32_t kWindow = 1u << 20;

// Passed as a pair where a record is written without a phase set.
const std::string kNoPhase;
const std::vector<int32_t> kNoAlleles;

// An int64_t takes at most 20 characters with its sign, so the 24-byte buffer is large enough and
// to_chars cannot run out of room.
void appendNumber(std::string& out, int64_t v)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Calls f(field index, field) for each ':'-separated field of text.
template <typename F>
void forEachField(std::string_view text, F&& f)
{
    // Empty fields are reported too: "a::b" gives three calls, and an empty text gives one call
    // with an empty field.
    size_t k = 0;
    for (size_t at = 0;; ++k) {
        const size_t colon = text.find(':', at);
        f(k, text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
}

// This count must agree with the calls forEachField makes, because the sample's fields are stored
// into an array sized by it.
size_t fieldCount(std::string_view text) { return size_t(std::count(text.begin(), text.end(), ':')) + 1; }

// GT with its phase dropped.
void appendUnphasedGT(std::string& out, std::string_view gt)
{
    for (char c : gt) out.push_back(c == '|' ? '/' : c);
}

// Removes the published file at path with the index beside it.
void removeOutput(const std::string& path)
{
    // The results of remove are ignored, since as a rule not all of these files exist.
    std::remove(path.c_str());
    std::remove((path + ".tbi").c_str());
    std::remove((path + ".idx").c_str());
}

} // namespace

// Copies the fixed columns and rebuilds the format and sample columns. A phased record gets its
// alleles joined by '|' and the phase set as PS; otherwise the phase is dropped, or the sample is
// kept untouched with asGiven. For example, GT:DP with 0/1:30, alleles 1 and 0 and ps 1001 becomes
// GT:DP:PS with 1|0:30:1001.
void VariantPhaser::writeOutEventWithPhase(VCFWriter* writer, const VCFCache::Event& record, const std::string& ps,
                                           const std::vector<int32_t>& alleles, bool asGiven)
{
    // Kept between calls so that its capacity is reused from record to record.
    thread_local std::string line;
    line.clear();
    line.append(record.chrom());
    line.push_back('\t');
    appendNumber(line, record.vcfPos());
    // The loop stops at the first column the record lacks, so a short record is written short.
    for (int c = VCFCache::Event::kId; c <= VCFCache::Event::kInfo && record.has(VCFCache::Event::Column(c)); ++c) {
        line.push_back('\t');
        line.append(record.column(VCFCache::Event::Column(c)), record.length(VCFCache::Event::Column(c)));
    }
    if (record.has(VCFCache::Event::kFormat)) {
        const std::string_view format(record.column(VCFCache::Event::kFormat),
                                      record.length(VCFCache::Event::kFormat));
        const bool hasSample = record.has(VCFCache::Event::kSamples);
        const std::string_view sample = hasSample ? std::string_view(record.column(VCFCache::Event::kSamples),
                                                                     record.length(VCFCache::Event::kSamples))
                                                  : std::string_view();
        const size_t nKeys = fieldCount(format);
        const size_t nValues = hasSample ? fieldCount(sample) : 0;
        std::string_view values[64];
        std::string_view* vals = values;
        std::vector<std::string_view> many;
        // Up to 64 sample fields fit on the stack. The vector takes over beyond that, and vals
        // must point at the larger storage before the fields are stored.
        if (nValues > std::size(values)) {
            many.resize(nValues);
            vals = many.data();
        }
        if (hasSample) forEachField(sample, [&](size_t k, std::string_view v) { vals[k] = v; });
        // The first occurrence of a key counts if the format repeats it.
        int iGT = -1, iPS = -1;
        forEachField(format, [&](size_t k, std::string_view key) {
            if (key == "GT" && iGT < 0) iGT = int(k);
            if (key == "PS" && iPS < 0) iPS = int(k);
        });
        // A record without GT (in its keys or its sample), or whose sample
        // has more fields than keys, is written as it came, unphased.
        const bool phased =
            !ps.empty() && iGT >= 0 && size_t(iGT) < nValues && nValues <= nKeys && alleles.size() >= 1;
        // The PS key goes with its value; a PS value the sample dropped
        // leaves the key alone.
        const bool dropPS = !phased && !asGiven && iPS >= 0 && size_t(iPS) < nValues;

        line.push_back('\t');
        bool first = true;
        // The flag first tracks what has been written rather than the index, so dropping a leading
        // PS key leaves no stray colon. The sample loop below does the same and skips the same
        // index, which keeps keys and values aligned.
        forEachField(format, [&](size_t k, std::string_view key) {
            if (dropPS && int(k) == iPS) return;
            if (!first) line.push_back(':');
            first = false;
            line.append(key);
        });
        if (phased && iPS < 0) line.append(first ? "PS" : ":PS");
        if (hasSample) {
            line.push_back('\t');
            first = true;
            for (size_t k = 0; k < nValues; ++k) {
                if (dropPS && int(k) == iPS) continue;
                if (!first) line.push_back(':');
                first = false;
                if (int(k) == iGT) {
                    if (phased) {
                        for (size_t a = 0; a < alleles.size(); ++a) {
                            if (a) line.push_back('|');
                            appendNumber(line, alleles[a]);
                        }
                    } else if (asGiven) {
                        line.append(vals[k]);
                    } else {
                        appendUnphasedGT(line, vals[k]);
                    }
                } else if (phased && int(k) == iPS) {
                    line.append(ps);
                } else {
                    line.append(vals[k]);
                }
            }
            // Fields the sample dropped are missing values: a phased record
            // spells them out, since its PS follows them.
            for (size_t k = nValues; phased && k < nKeys; ++k) {
                // With keys GT:DP:PS, sample 0/1, alleles 0 and 1 and ps 1001, the result is
                // 0|1:.:1001.
                line.push_back(':');
                if (int(k) == iPS)
                    line.append(ps);
                else
                    line.push_back('.');
            }
            // The new PS key went to the end of the format, so its value goes last too. The loop
            // above has already filled any dropped fields, which puts the value under its key.
            if (phased && iPS < 0) line.append(":").append(ps);
        }
    }
    line.push_back('\n');
    IOHandle* out = writer->output();
    // A short write counts as a failure, and the record is indexed only once all of its bytes were
    // taken.
    if (out->write(line.data(), line.size()) != int64_t(line.size()))
        throw RuntimeError(format_message("%s: Failed to write output file %s, %s\n", writer->getLabel().c_str(),
                                          writer->outputPath().c_str(), out->errorText()));
    writer->indexRecord(record.pos, record.end);
}

void VariantPhaser::writeExtRecord(const VcfEvt& variant, const std::string& ps, const std::vector<int32_t>& alleles)
{
    // A missing haplotype, or an allele of -1, is filled from the other one: -1 and 1 give 1/1.
    // With both missing the genotype becomes 0/0.
    int32_t a = alleles.size() > 0 ? alleles[0] : -1, b = alleles.size() > 1 ? alleles[1] : -1;
    if (a == -1 && b == -1)
        a = b = 0;
    else if (a == -1)
        a = b;
    else if (b == -1)
        b = a;
    line_.clear();
    line_.append(variant.chr);
    line_.push_back('\t');
    appendNumber(line_, int64_t(variant.pos) + 1);
    line_.append("\t.\t");
    line_.push_back(variant.ref);
    line_.push_back('\t');
    // Without alternate alleles the ALT column repeats the reference base.
    if (variant.alts.empty()) line_.push_back(variant.ref);
    for (size_t i = 0; i < variant.alts.size(); ++i) {
        if (i) line_.push_back(',');
        line_.push_back(variant.alts[i]);
    }
    line_.append("\t.\t.\t.\tGT:PS\t");
    appendNumber(line_, a);
    // Equal alleles have no order to state, so they are joined by '/'; the phase set still follows
    // them.
    line_.push_back(a == b ? '/' : '|');
    appendNumber(line_, b);
    line_.push_back(':');
    line_.append(ps);
    line_.push_back('\n');
    IOHandle* out = extWriter_->output();
    if (out->write(line_.data(), line_.size()) != int64_t(line_.size()))
        throw RuntimeError(format_message("%s: Failed to write output file %s, %s\n", name.c_str(), outExt_.c_str(),
                                          out->errorText()));
    extWriter_->indexRecord(variant.pos, variant.pos + 1);
}

// Returns an empty string for a run that does not belong in the output. Without tags the flags
// must be exactly kBedPhased, so a phased run that also carries a low-coverage or poor flag is
// left out.
std::string VariantPhaser::bedLine(const BedInterval& r, bool withTag)
{
    if (!withTag && r.flags != kBedPhased) return {};
    std::string s = r.contig ? r.contig : "";
    s.push_back('\t');
    // Both ends count from 1 in the interval, so both are lowered by one. The 0-based positions
    // 10..19 are held as 11 and 21 and written as 10 and 20, the half-open form of BED.
    appendNumber(s, int64_t(r.start) - 1);
    s.push_back('\t');
    appendNumber(s, int64_t(r.end) - 1);
    if (withTag) {
        s.append(r.flags & kBedPhased ? "\tPHASED" : "\tUNPHASED");
        if (r.flags & kBedLowCov) s.append(",LOWCOV");
        if (r.flags & kBedPhaseBias) s.append(",PHASEBIAS");
        if (r.flags & kBedPoor) s.append(",POOR");
        if (r.flags & kBedExtLowCov) s.append(",EXT_LOWCOV");
    }
    s.push_back('\n');
    return s;
}

void VariantPhaser::writeBedLine(const BedInterval& r)
{
    const std::string s = bedLine(r, outputBedTag_);
    // An empty line means the run was left out and is not an error.
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), bed_) != s.size())
        throw RuntimeError(name + ": fail to write out_bed file " + outBed_);
}

// Has to run before the first record of a contig is written, so that both writers learn of the
// change; the ext writer exists only when that output was asked for.
void VariantPhaser::switchContig(const char* contig)
{
    if (currentContig_ == contig) return;
    writer_->continueContig(contig);
    if (extWriter_) extWriter_->continueContig(contig);
    currentContig_ = contig;
}

// Remembers which ranges of a contig have been written, for countUnwritten. Only the last range is
// looked at, so ranges are expected in rising order: [0,100) followed by [100,200) becomes
// [0,200), while a gap starts a new entry.
void VariantPhaser::noteWritten(const char* contig, uint32_t start, uint32_t end)
{
    if (start >= end) return;
    auto& ranges = written_[contig];
    if (!ranges.empty() && ranges.back().second >= start)
        ranges.back().second = std::max(ranges.back().second, end);
    else
        ranges.emplace_back(start, end);
}

void VariantPhaser::writeUnphased(const VCFCache::Event& record)
{
    // selectRecord returns null for a record it takes. Such a record loses its phase here, while
    // one it does not take keeps its genotype as written. The parsed variant itself is not used.
    VcfEvt parsed;
    // A telomere row is written as given.
    const bool asGiven = vcfcache_->isTelomere(record) || selectRecord(parsed, record) != nullptr;
    writeOutEventWithPhase(writer_.get(), record, kNoPhase, kNoAlleles, asGiven);
}

// Points the cache at the contig, which has to happen before load, and returns the length for the
// telomere step. A contig without a known length gets 0.
uint32_t VariantPhaser::selectContig(const char* contig)
{
    const auto it = contigLengths_.find(std::string_view(contig));
    const uint32_t length = it == contigLengths_.end() ? 0 : it->second;
    vcfcache_->setContig(contig, length);
    return length;
}

// Writes the records that begin in the range, one window at a time. A range 0..2,500,000 is read
// as 0..1,048,576, then to 2,097,152, then to 2,500,000.
void VariantPhaser::writeUnphasedRegion(const char* contig, uint32_t start, uint32_t end)
{
    if (!contig || start >= end) return;
    switchContig(contig);
    // A range to the contig's end takes its telomere row at length + 1.
    end = throughTelomere(end, selectContig(contig));
    for (uint32_t w = start; w < end;) {
        // Comparing the remaining length avoids computing w + kWindow where it could wrap past 32
        // bits.
        const uint32_t we = end - w > kWindow ? w + kWindow : end;
        vcfcache_->load(w, we);
        events_.clear();
        vcfcache_->getEvents(w, we, events_);
        // Records that began before the window were written with it.
        for (const VCFCache::Event* e : events_)
            if (e->pos >= w && e->pos < we) writeUnphased(*e);
        w = we;
    }
    // end already includes the telomere row here, so that row counts as written.
    noteWritten(contig, start, end);
}

// Writes the queued unphased ranges that lie before the block, then the block's own records, and
// finally cuts the queue back to what lies after it. Blocks must therefore arrive in position
// order. With a queued range [0,1000) and a block [400,600), records of [0,400) go out first, then
// the block, and [600,1000) stays queued.
void VariantPhaser::writeOutPhaseBlock(const PhaseBlock& pb)
{
    while (!unphasedRegions_.empty()) {
        UnphasedRegion& r = unphasedRegions_.front();
        PEL_CHECK(r.contig != nullptr, "unphasedRegion.contig != NULL");
        PEL_CHECK(sameContig(r.contig, pb.chr), "strcmp(unphasedRegion.contig, pb.chr) == 0");
        if (r.end <= pb.ext_s) {
            // Copied because r refers to the front element, which pop_front destroys.
            const UnphasedRegion whole = r;
            unphasedRegions_.pop_front();
            writeUnphasedRegion(whole.contig, whole.start, whole.end);
            continue;
        }
        if (r.start < pb.ext_s) {
            writeUnphasedRegion(r.contig, r.start, pb.ext_s);
            // The rest of the range stays queued until the block is written; the end of this
            // method then moves its start past the block.
            r.start = pb.ext_s;
        }
        break;
    }
    switchContig(pb.chr);

    const uint32_t blockEnd = throughTelomere(pb.ext_e, selectContig(pb.chr));
    vcfcache_->load(pb.ext_s, blockEnd);
    events_.clear();
    vcfcache_->getEvents(pb.ext_s, blockEnd, events_);
    const std::string ps = pb.phaseSet();
    std::vector<int32_t> alleles(pb.haps.size());
    VcfEvt parsed;
    // Variant j is compared with the first record at its position that
    // selection takes; every other record keeps its genotype.
    size_t j = 0;
    // Set once a selected record has been held against variant j, even if the alleles differed, so
    // a second record at the same position is not phased with it.
    bool compared = false;
    // Leaves variant j behind, writing it to the ext output if it lies in the block's range and is
    // not tagged poor. It fills the shared alleles buffer, which is harmless because the record
    // loop refills that buffer before using it.
    auto passVariant = [&] {
        const VcfEvt& v = pb.variants[j];
        if (extWriter_ && v.pos >= pb.ext_s && v.pos < pb.ext_e && !(pb.variant_tags[j] & kTagPoor)) {
            for (size_t h = 0; h < pb.haps.size(); ++h) alleles[h] = pb.haps[h][j];
            writeExtRecord(v, ps, alleles);
        }
        ++j;
        compared = false;
    };
    for (const VCFCache::Event* record : events_) {
        const VCFCache::Event& e = *record;
        while (j < pb.variants.size() && pb.variants[j].pos < e.pos) passVariant();
        // A record that began before the range was written with earlier ones.
        if (e.pos < pb.ext_s) continue;
        // Handled before selection, so a telomere row is neither compared with a variant nor has
        // its genotype changed.
        if (vcfcache_->isTelomere(e)) {
            writeOutEventWithPhase(writer_.get(), e, kNoPhase, kNoAlleles, true);
            continue;
        }
        const bool taken = selectRecord(parsed, e) == nullptr;
        bool phase = taken && !compared && j < pb.variants.size() && pb.variants[j].pos == e.pos;
        if (phase) {
            compared = true;
            phase = !(pb.variant_tags[j] & kTagPoor) && parsed.alts == pb.variants[j].alts;
        }
        if (phase) {
            // The block's pair must be the caller's own two alleles: a 1/2
            // call read as 0 and 1 stays as the caller wrote it.
            int32_t called[2];
            // Only a two-haplotype block can phase a record. The order of the called alleles does
            // not matter: a 0/1 call with haplotypes 1 and 0 matches and is written as 1|0.
            phase = pb.haps.size() == 2 && gtAlleles(getGT(e), called);
            for (size_t h = 0; h < pb.haps.size() && phase; ++h) alleles[h] = pb.haps[h][j];
            phase = phase && ((alleles[0] == called[0] && alleles[1] == called[1]) ||
                              (alleles[0] == called[1] && alleles[1] == called[0]));
        }
        if (phase)
            writeOutEventWithPhase(writer_.get(), e, ps, alleles);
        else
            writeOutEventWithPhase(writer_.get(), e, kNoPhase, kNoAlleles, !taken);
    }
    while (j < pb.variants.size()) passVariant();
    noteWritten(pb.chr, pb.ext_s, blockEnd);

    while (!unphasedRegions_.empty() && unphasedRegions_.front().end <= pb.ext_e) unphasedRegions_.pop_front();
    // What remains of a range that reaches past the block starts at its end, so no record of the
    // block is written again as unphased.
    if (!unphasedRegions_.empty() && unphasedRegions_.front().start < pb.ext_e)
        unphasedRegions_.front().start = pb.ext_e;
}

// Writes the block held back for joining and lets go of it. The queue must still hold a range of
// the same contig, since the shard that brought the block queued one.
void VariantPhaser::writeHeldBlock()
{
    switchContig(tailBlock_->chr);
    PEL_CHECK(!unphasedRegions_.empty(), "!unphasedRegions.empty()");
    PEL_CHECK(sameContig(unphasedRegions_.front().contig, tailBlock_->chr),
              "strcmp(firstRegion.contig, tailBlock->chr) == 0");
    writeOutPhaseBlock(*tailBlock_);
    tailBlock_.reset();
}

// Writes all that is still held when a contig or the run ends. The block goes first because
// writing it also writes the ranges before it and trims the queue; the ranges left over are those
// after it.
void VariantPhaser::flushHeld()
{
    if (tailBlock_) {
        switchContig(tailBlock_->chr);
        writeOutPhaseBlock(*tailBlock_);
        tailBlock_.reset();
    }
    for (const UnphasedRegion& q : unphasedRegions_) writeUnphasedRegion(q.contig, q.start, q.end);
    unphasedRegions_.clear();
}

// Takes the shards one after another and owns the result it is given. Each shard's range is queued
// as unphased, and blocks then cut their parts out of it. The last block is held back, because the
// next shard's head block may still join it.
void VariantPhaser::merge(const Shard& shard, Algo::Result* r)
{
    static Timer* const timer = getTimer("VariantPhaser output");
    TimerScope timed(timer);
    // Ownership is taken before the hook is asked, so the result is freed on the early return as
    // well.
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    if (const auto& hook = testHooks().merge) {
        hook(shard);
        return;
    }

    // Queue the shard's range: an adjacent shard extends the last range; a
    // new contig first writes everything of the old one.
    const bool otherContig = unphasedRegions_.empty()
                                 ? tailBlock_ && !sameContig(tailBlock_->chr, shard.contig)
                                 : !sameContig(unphasedRegions_.back().contig, shard.contig);
    // Shards [0,1000) and [1000,2000) become one range [0,2000). A gap on the same contig adds a
    // second range instead.
    if (!otherContig && !unphasedRegions_.empty() && unphasedRegions_.back().end >= shard.start) {
        unphasedRegions_.back().end = std::max(unphasedRegions_.back().end, shard.end);
    } else {
        if (otherContig) flushHeld();
        unphasedRegions_.push_back({shard.contig, shard.start, shard.end});
    }
    // A shard without a result has still queued its range, so its records are written later as
    // unphased.
    if (!result) return;
    samePosition_ += result->samePosition;

    if (phaserDebugLevel > 1) {
        auto block = [](const PhaseBlock* pb) {
            if (pb)
                std::fprintf(stderr, "%s:%d-%d", pb->chr, int(pb->s), int(pb->e));
            else
                std::fputs("NULL", stderr);
        };
        std::fprintf(stderr, "Merge shard %s:%d-%d, currTailBlock ", shard.contig, int(shard.start), int(shard.end));
        block(tailBlock_.get());
        std::fputs(" r->headBlock ", stderr);
        block(result->headBlock.get());
        std::fputs(" r->tailBlock ", stderr);
        block(result->tailBlock.get());
        std::fprintf(stderr, " unphased %d : ", int(unphasedRegions_.size()));
        for (const UnphasedRegion& q : unphasedRegions_)
            std::fprintf(stderr, "%s:%d-%d ", q.contig, int(q.start), int(q.end));
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    if (result->headBlock) {
        if (!tailBlock_) {
            // Nothing is held, so the head block becomes the held one.
            tailBlock_ = std::move(result->headBlock);
        } else if (mergePhaseBlocks(*tailBlock_, *result->headBlock, params_.call_conf)) {
            // The held block now contains the head block, so it stays held and may grow further
            // with the next shard.
            result->headBlock.reset();
        } else {
            // Must come before the held block is written, since that releases it, and before this
            // shard's runs are appended to the pending ones below.
            trimBedAtBoundary(*tailBlock_, *result->headBlock, pendingBeds_, result->beds);
            writeHeldBlock();
            tailBlock_ = std::move(result->headBlock);
        }
    }
    // A block after the head means nothing can join the held one any more.
    if (result->tailBlock && tailBlock_) writeHeldBlock();
    // Blocks between head and tail cannot be joined with another shard's, so they are written at
    // once.
    if (!result->blocks.empty()) {
        switchContig(result->blocks.front().chr);
        for (const PhaseBlock& pb : result->blocks) writeOutPhaseBlock(pb);
    }
    if (result->tailBlock) {
        if (tailBlock_) writeHeldBlock();
        // Held until a later shard shows whether its head block joins this one.
        tailBlock_ = std::move(result->tailBlock);
    }

    // Appending run by run lets a run that crosses the shard edge merge with the last pending one
    // when their flags are equal.
    for (const BedInterval& b : result->beds) appendBedInterval(pendingBeds_, b);
    // Runs near the shard end may still be trimmed by the next shard's block.
    const uint32_t keepFrom = shard.end > params_.bufferLen ? shard.end - params_.bufferLen : 0;
    while (!pendingBeds_.empty()) {
        const BedInterval& b = pendingBeds_.front();
        // Runs of an earlier contig are final wherever they end; the first run of this contig
        // beyond keepFrom stops the loop, which keeps the output in order.
        if (sameContig(b.contig, shard.contig) && b.end > keepFrom) break;
        if (bed_) writeBedLine(b);
        // Removed even when no BED file is open, so the queue does not grow over the run.
        pendingBeds_.pop_front();
    }
}

// Depends on the ranges noteWritten collected, so it is meaningful only after flushHeld has
// written the last of them.
uint64_t VariantPhaser::countUnwritten()
{
    return countEventsOutside(*vcfcache_, written_);
}

// Completes the contents of all outputs first and only then puts them in place, so an error while
// finishing the data or closing the BED file publishes nothing.
void VariantPhaser::closeOutputs()
{
    writer_->finishData();
    if (extWriter_) extWriter_->finishData();
    if (bed_) {
        for (const BedInterval& b : pendingBeds_) writeBedLine(b);
        pendingBeds_.clear();
        // Read before fclose, after which the stream may not be touched. fclose can fail too,
        // because it writes out what is still buffered.
        const bool failed = std::ferror(bed_) != 0;
        const bool closed = std::fclose(bed_) == 0;
        // Cleared before the throw, so the closed stream is not left behind in the member.
        bed_ = nullptr;
        if (failed || !closed) throw RuntimeError(name + ": fail to write out_bed file " + outBed_);
    }
    pendingBeds_.clear();
    // The outputs appear together: one that cannot be put in place takes
    // back those already there.
    writer_->publish();
    // The main writer published outside the try block, as there is nothing to take back if it
    // fails. From here on its file exists, and this flag tells whether the ext file does as well.
    bool extPublished = false;
    try {
        if (extWriter_) {
            extWriter_->publish();
            extPublished = true;
        }
        if (bedOutput_.active()) bedOutput_.commit();
    } catch (...) {
        removeOutput(outputPath_);
        if (extPublished) removeOutput(outExt_);
        throw;
    }
}

// Flushes what merge still held, counts the records no range covered, and closes the outputs. The
// count must lie between the two: after the last ranges are noted and before the outputs are
// published. Both warnings come last and do not make the run fail.
void VariantPhaser::finish()
{
    // With the merge replaced nothing was written: nothing is published.
    if (testHooks().merge) return;
    static Timer* const timer = getTimer("VariantPhaser output");
    TimerScope timed(timer);
    flushHeld();
    unwritten_ = countUnwritten();
    closeOutputs();
    writer_.reset();
    extWriter_.reset();
    if (unwritten_ > 0)
        std::fprintf(stderr,
                     "Warning: %s: %llu input records were not written: they lie outside the processed intervals "
                     "or on contigs the reference lacks\n",
                     name.c_str(), static_cast<unsigned long long>(unwritten_));
    if (samePosition_ > 0)
        std::fprintf(stderr,
                     "Warning: %s: %llu heterozygous SNV records share their position with an earlier one and were "
                     "not phased\n",
                     name.c_str(), static_cast<unsigned long long>(samePosition_));
}
