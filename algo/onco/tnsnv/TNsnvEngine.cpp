/*
 * Prepares and closes one shard's share of the caller's outputs. begin() clips the region to the
 * shard, points the annotation caches at its contig and opens a part for the requested outputs;
 * done() closes those parts and hands them, with the bounds held by the coverage tracker, to a
 * Result. begin() has to run before done() for each shard, because it resets the paths and the
 * tracker that done() reports. Caches and the VCF writer are cloned per engine, so changing contig
 * here leaves the caller's own objects alone.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/onco/tnsnv/TNsnv.h"
#include "base/Error.h"
#include "readdata/io/ShardPart.h"
#include "readdata/vcf/VCFCache.h"

TNsnv::Engine::Engine(const AlgoContext& ctx, TNsnv* algo) : Algo::Engine(ctx, algo), caller(algo)
{
    if (algo->dbsnpCache) dbsnpCache = algo->dbsnpCache->clone();
    for (auto& c : algo->cosmicCaches) cosmicCaches.push_back(c->clone());
    for (auto& c : algo->ponCaches) ponCaches.push_back(c->clone());
    if (algo->vcfWriter) {
        vcfPartBase = algo->vcfWriter->partBaseName();
        vcfPart = algo->vcfWriter->clone();
    }
}

TNsnv::Engine::~Engine() { closeParts(); }

// done() nulls the streams it closes, so this closes those of a shard that never got there.
// Streams go before the parts they write into.
void TNsnv::Engine::closeParts() noexcept
{
    for (FILE*& f : partFiles) {
        if (f) std::fclose(f);
        f = nullptr;
    }
    for (auto& part : sideParts) part.reset();
}

void TNsnv::Engine::begin()
{
    Algo::Engine::begin();
    const Shard& shard = context->shard;
    end = std::min(end, shard.end);
    const uint32_t length = context->contig ? context->contig->length : 0;
    if (dbsnpCache) dbsnpCache->setContig(shard.contig, length);
    for (auto& c : cosmicCaches) c->setContig(shard.contig, length);
    for (auto& c : ponCaches) c->setContig(shard.contig, length);
    for (int i = 0; i < kOutputs; ++i) {
        std::string& part = partPaths[static_cast<size_t>(i)];
        part.clear();
        const std::string& path = caller->options.outputs[static_cast<size_t>(i)];
        if (path.empty()) continue;
        if (i == kVcf) {
            if (!vcfPart) continue;
            // In memory while small, else a new unique file per shard, of
            // the output's kind; part names it for messages.
            const size_t ext = vcfPartBase.rfind(".vcf");
            // The second argument is the length of the ending from the last ".vcf": "x.vcf.gz" has
            // 8 characters with ".vcf" at 1, which gives 7. Without ".vcf" it is 0.
            vcfPart->openPart(newPart(vcfPartBase, ext == std::string::npos ? 0 : static_cast<int>(vcfPartBase.size() - ext)));
            part = vcfPart->outputPath();
            vcfPart->startContig(shard.contig);
            continue;
        }
        // In memory while small, like the VCF part.
        std::shared_ptr<ShardPart>& side = sideParts[static_cast<size_t>(i)];
        side = newPart(path, 0);
        part = side->name();
        partFiles[static_cast<size_t>(i)] = ShardPart::openWriteStream(side);
        if (!partFiles[static_cast<size_t>(i)]) {
            std::fprintf(stderr, "%s: %s\n", part.c_str(), std::strerror(errno));
            throw RuntimeError(caller->name + ": failed to open temp file");
        }
    }
    tracker = WiggleTracker{};
    tracker.firstContig = tracker.lastContig = shard.contig ? shard.contig : "";
}

Algo::Result* TNsnv::Engine::done()
{
    auto result = std::make_unique<Result>();
    result->parts = partPaths;
    result->firstContig = tracker.firstContig;
    result->firstPosition = tracker.firstPosition;
    result->lastContig = tracker.lastContig;
    result->nextPosition = tracker.nextPosition;
    result->empty = tracker.firstPending;
    if (vcfPart && !partPaths[kVcf].empty()) {
        vcfPart->flush(result->vcf);
        vcfPart->close();
    }
    // Every part is closed; the first that fails is reported.
    std::string failed;
    for (int i = 0; i < kOutputs; ++i) {
        FILE*& f = partFiles[static_cast<size_t>(i)];
        if (!f) continue;
        // Cleared so that an old error is not reported for this stream; EIO stands in when the
        // failing call sets none.
        errno = 0;
        bool ok = std::fflush(f) == 0 && !std::ferror(f);
        // fclose comes first in the expression, so the stream is closed even when the flush
        // failed.
        ok = std::fclose(f) == 0 && ok;
        f = nullptr;
        if (!ok && failed.empty()) {
            failed = sideParts[static_cast<size_t>(i)]->name();
            std::fprintf(stderr, "%s: %s\n", failed.c_str(), std::strerror(errno ? errno : EIO));
        }
    }
    // Moved before the throw below, so on failure the parts go away with result.
    result->sideParts = std::move(sideParts);
    sideParts = {};
    if (!failed.empty()) throw RuntimeError(caller->name + ": failed to close tmp file");
    // Ownership passes to the receiver; TNsnv::merge() takes it up again.
    return result.release();
}
