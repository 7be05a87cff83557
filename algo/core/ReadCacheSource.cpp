/*
 * Opens the run's inputs, builds one read cache over them and answers calls about reads by passing
 * them to that cache. open() gives the source both the cache and the input handles, while clone()
 * gives a walker a cache clone and no inputs. Engines get from their context back to the concrete
 * cache through readCacheOf().
 */
#include "algo/core/ReadCacheSource.h"

#include "algo/core/Algo.h"
#include "algo/core/DriverSettings.h"
#include "base/Error.h"
#include "readdata/reads/ReadGroupModifier.h"

std::unique_ptr<ReadSource> ReadCacheSource::open(const DriverSettings& settings)
{
    std::vector<std::unique_ptr<BAMHandle>> inputs;
    std::vector<BAMHandle*> handles;
    bool counts = true;
    for (const std::string& path : settings.inputs) {
        std::unique_ptr<BAMHandle> h = openBamHandle(path, settings.reference.get(), true);
        if (!h) throw RuntimeError(format_message("Failed to open input %s\n", path.c_str()));
        if (!h->setOptions(settings.cramOptions))
            throw RuntimeError(format_message("Input %s does not accept the CRAM read options\n", path.c_str()));
        // One input that cannot be counted makes the whole run uncountable; with no inputs the
        // flag stays true.
        counts = counts && h->canWriteRaw();
        // The raw pointer is taken before h is moved from. The handle itself does not move, so the
        // pointer stays good for the cache.
        handles.push_back(h.get());
        inputs.push_back(std::move(h));
    }
    std::vector<std::unique_ptr<ReadHeaderModifier>> modifiers;
    for (const auto& [value, before] : settings.replaceRg)
        modifiers.push_back(std::make_unique<ReadGroupModifier>(value.c_str(), before));
    auto cache = std::make_unique<ReadCache>(handles, std::move(modifiers));
    return std::make_unique<ReadCacheSource>(std::move(cache), std::move(inputs), counts);
}

ReadCacheSource::ReadCacheSource(std::unique_ptr<ReadCache> cache, std::vector<std::unique_ptr<BAMHandle>> inputs,
                                 bool countsReads)
    : cache_(std::move(cache)), inputs_(std::move(inputs)), countsReads_(countsReads)
{
}

ReadCacheSource::~ReadCacheSource()
{
    // The cache reads through the inputs: it goes first.
    cache_.reset();
}

std::unique_ptr<ReadSource> ReadCacheSource::clone(FAHandle* ref) const
{
    return std::make_unique<ReadCacheSource>(cache_->clone(ref), std::vector<std::unique_ptr<BAMHandle>>{},
                                             countsReads_);
}

const std::vector<Contig>& ReadCacheSource::contigs() const
{
    return cache_->header()->contigs;
}

int ReadCacheSource::checkContigs(const std::vector<Contig>& reference) const
{
    return cache_->header()->checkContigs(reference);
}

ReadCache* readCacheOf(const AlgoContext& ctx)
{
    // A null ctx.reads and a source of another kind both make the cast yield null.
    auto* source = dynamic_cast<ReadCacheSource*>(ctx.reads);
    return source ? source->cache() : nullptr;
}
