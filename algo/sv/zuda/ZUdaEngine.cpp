/*
 * Works through one shard window by window and writes the sv evidence of its reads to two part
 * files, one for the mate text and one for the data text. begin widens the load range and opens
 * the parts, exec handles one region per call and appends its text, and done closes the streams
 * and passes the parts to the result. The open streams act as the switch: if either output path is
 * empty, none is opened and exec only updates its bounds.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/core/ReadCacheSource.h"
#include "algo/sv/zuda/SvEvidence.h"
#include "algo/sv/zuda/ZUda.h"
#include "base/Error.h"
#include "base/Timer.h"
#include "readdata/io/ShardPart.h"
#include "readdata/io/OutputFile.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Regions lag their window by this much, so that a region's reads and the
// reads around its clips are all loaded when it is worked.
constexpr uint32_t kLag = 150;

} // namespace

ZUda::Engine::Engine(const AlgoContext& ctx, ZUda* owner)
    : Algo::Engine(ctx, owner), owner_(owner), evidenceTimer_(getTimer((owner->name + " sv evidence").c_str()))
{
}

ZUda::Engine::~Engine()
{
    // Parts of a shard that never finished.
    for (auto [stream, part] : {std::pair{&dataStream_, &dataPart_}, std::pair{&mateStream_, &matePart_}}) {
        // The close result is dropped because the file is removed right after; closing comes first
        // so that no open stream is left on a removed file.
        if (*stream) (void)(*stream)->close();
        stream->reset();
        if (*part) (*part)->remove();
    }
}

void ZUda::Engine::openParts()
{
    for (auto [stream, part, base] : {std::tuple{&dataStream_, &dataPart_, &owner_->data_path},
                                      std::tuple{&mateStream_, &matePart_, &owner_->mate_path}}) {
        *part = newPart(*base, 0);
        stream->reset(ShardPart::openWrite(*part));
    }
}

void ZUda::Engine::begin()
{
    Algo::Engine::begin();
    const uint32_t length = context->contig ? context->contig->length : context->shard.end;
    // A shard 1000 to 5000 loads 850 to 5150, cut at the contig length. The sum is made in 64
    // bits, so an end near the 32-bit limit cannot wrap.
    start = context->shard.start > kLag ? context->shard.start - kLag : 0;
    end = std::min<uint64_t>(uint64_t(context->shard.end) + kLag, length);
    if (owner_->data_path.empty() || owner_->mate_path.empty()) return; // no files wanted
    openParts();
}

void ZUda::Engine::writePart(IOHandle* out, const ShardPart& part, const std::string& text)
{
    if (!out || text.empty()) return;
    if (out->write(text.data(), text.size()) != static_cast<int64_t>(text.size()))
        throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", owner_->name.c_str(),
                                          part.name().c_str(), out->errorText()));
}

void ZUda::Engine::exec(uint32_t from, uint32_t to)
{
    const Shard& shard = context->shard;
    // Regions tile the shard: each lags its window, the last reaches the
    // shard's end, and none starts before the shard (small steps).
    regionBegin_ = from == shard.start ? from : std::max(shard.start, from > kLag ? from - kLag : 0);
    // With shard 1000 to 5000 and windows of 1000, the first region is 1000 to 1850, the next 1850
    // to 2850 and the last 3850 to 5000, so they meet without gap or overlap.
    regionEnd_ = to == shard.end ? to : std::max(shard.start, to > kLag ? to - kLag : 0);
    fetchBegin_ = regionBegin_ > kLag ? regionBegin_ - kLag : 0;
    fetchEnd_ = to == shard.end ? end : to;
    // The next region begins at to - 150 and fetches from 150 before that, so start may rise to to
    // - 300 and no further: 1700 for to = 2000. This stands before the early returns so that it
    // also happens when nothing is written.
    start = std::max(start, to > 2 * kLag ? to - 2 * kLag : 0);
    if (regionBegin_ >= regionEnd_ || !dataStream_) return;
    TimerScope timing(evidenceTimer_);
    ReadCache* cache = readCacheOf(*context);
    if (!cache) return;
    reads_.clear();
    cache->fetch(fetchBegin_, fetchEnd_, owner_->param.read_flag_exclude, reads_);
    if (reads_.empty()) return;
    sv::EvidenceWindow w;
    w.contig = shard.contig;
    w.contigLength = context->contig ? context->contig->length : shard.end;
    w.regionBegin = regionBegin_;
    w.regionEnd = regionEnd_;
    w.fetchBegin = fetchBegin_;
    w.fetchEnd = fetchEnd_;
    w.reads = &reads_;
    w.param = &owner_->param;
    w.pool = context->pool;
    w.reference = context->reference;
    w.contigs = cache->header() ? &cache->header()->contigs : nullptr;
    w.tumorIndex = owner_->tumor_index;
    w.normalIndex = owner_->normal_index;
    sv::EvidenceOutput out;
    // The member strings lend their memory to the output and get it back after the writes, so
    // later calls can reuse the capacity.
    out.mate.swap(mateText_);
    out.data.swap(dataText_);
    out.mate.clear();
    out.data.clear();
    sv::writeEvidence(w, out);
    owner_->unassignedReads += out.unassigned;
    writePart(mateStream_.get(), *matePart_, out.mate);
    writePart(dataStream_.get(), *dataPart_, out.data);
    mateText_.swap(out.mate);
    dataText_.swap(out.data);
}

void ZUda::Engine::closeParts()
{
    for (auto [stream, part] : {std::pair{&dataStream_, &dataPart_}, std::pair{&mateStream_, &matePart_}}) {
        if (!*stream) continue;
        const bool failed = (*stream)->error() != 0 || (*stream)->close() != 0;
        // Copied before the reset, which destroys the stream that holds the error.
        const std::string why = (*stream)->errorText();
        stream->reset();
        if (failed)
            throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", owner_->name.c_str(),
                                              (*part)->name().c_str(), why.c_str()));
    }
}

Algo::Result* ZUda::Engine::done()
{
    closeParts();
    auto* result = new Result;
    result->dataPart = std::move(dataPart_);
    result->matePart = std::move(matePart_);
    return result;
}
