#include "algo/core/ReadFilterChain.h"

#include <cassert>
#include <cstdio>

#include "algo/core/Algo.h"
#include "algo/core/ReadCacheSource.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/reads/Read.h"

ReadFilterChain::ReadFilterChain(const std::string* label, const AlgoContext* context, int32_t flagMask)
    : label(label), context(context), flagMask(flagMask)
{
}

ReadFilterChain::~ReadFilterChain()
{
    for (const auto& [key, outcome] : outcomes_) forget(key, outcome);
}

void ReadFilterChain::forget(const Key& key, Read* outcome)
{
    if (outcome && reinterpret_cast<uintptr_t>(outcome) != std::get<2>(key)) delete outcome;
}

bool ReadFilterChain::add(const char* name, const char* params)
{
    assert(!isClone_);
    ReadFilterBuilder* builder = findReadFilterBuilder(name);
    if (!builder) {
        std::fprintf(stderr, "Unknown ReadFilter %s\n", name);
        return false;
    }
    const std::string filterLabel = (label ? *label : std::string()) + ":" + name;
    return add(builder->create(filterLabel.c_str(), params));
}

bool ReadFilterChain::add(std::unique_ptr<ReadFilter> filter)
{
    assert(!isClone_);
    ReadCache* cache = readCacheOf(*context);
    if (!filter || !filter->init(cache ? cache->header() : nullptr, context->reference, context->pool)) return false;
    filters_.push_back(std::move(filter));
    return true;
}

std::unique_ptr<ReadFilterChain> ReadFilterChain::clone(const AlgoContext& engineContext) const
{
    assert(!isClone_);
    auto chain = std::make_unique<ReadFilterChain>(label, &engineContext, flagMask);
    chain->isClone_ = true;
    for (const auto& f : filters_) chain->filters_.emplace_back(f->clone(engineContext.reference));
    return chain;
}

int ReadFilterChain::fetch(uint32_t start, uint32_t end, std::list<Read*>& out)
{
    assert(isClone_);
    const int n = static_cast<int>(readCacheOf(*context)->fetch(start, end, static_cast<uint32_t>(flagMask), out));
    if (n <= 0 || filters_.empty()) return n;
    for (auto it = out.begin(); it != out.end();) {
        Read* fetched = *it;
        const Key key{static_cast<uint32_t>(fetched->pos), static_cast<uint32_t>(fetched->end),
                      reinterpret_cast<uintptr_t>(fetched)};
        auto found = outcomes_.find(key);
        if (found == outcomes_.end()) {
            Read* current = fetched;
            for (const auto& f : filters_) {
                Read* next = f->filter(current);
                // An earlier transform's replacement is ours to free once replaced.
                if (current != fetched && current != next) delete current;
                current = next;
                if (!current) break;
            }
            found = outcomes_.emplace(key, current).first;
        }
        if (found->second) {
            *it = found->second;
            ++it;
        } else {
            it = out.erase(it);
        }
    }
    return static_cast<int>(out.size());
}

void ReadFilterChain::advance(uint32_t pos)
{
    assert(isClone_);
    for (auto it = outcomes_.begin(); it != outcomes_.end() && std::get<0>(it->first) < pos;) {
        if (std::get<1>(it->first) <= pos) {
            forget(it->first, it->second);
            it = outcomes_.erase(it);
        } else {
            ++it; // still overlaps pos
        }
    }
}
