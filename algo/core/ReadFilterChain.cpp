/*
 * Runs fetched reads through an algo's filters and keeps each outcome until the window has passed
 * the read. A prototype gathers filters with add() and makes clones. A clone serves fetch(), which
 * takes reads from the context's read cache and swaps them for their outcomes, and advance(),
 * which drops the outcomes behind the window. Asserts keep the two roles apart.
 */
#include "algo/core/ReadFilterChain.h"

#include <algorithm>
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
    // Only addresses are compared, so the fetched read itself is not touched here. A null outcome
    // is a rejected read and leaves nothing to free.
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
    // The clone keeps a pointer to engineContext, which must therefore outlive it.
    auto chain = std::make_unique<ReadFilterChain>(label, &engineContext, flagMask);
    chain->isClone_ = true;
    for (const auto& f : filters_) chain->filters_.emplace_back(f->clone(engineContext.reference));
    return chain;
}

Read* ReadFilterChain::outcomeOf(Read* fetched)
{
    const Key key{static_cast<uint32_t>(fetched->pos), static_cast<uint32_t>(fetched->end),
                  reinterpret_cast<uintptr_t>(fetched)};
    const auto byKey = [](const Outcome& o, const Key& k) { return o.first < k; };
    auto at = outcomes_.end();
    // A key above the last one is new and goes to the end without a search. Otherwise the binary
    // search finds either the remembered outcome, which may be null for a rejected read, or the
    // place that keeps the vector sorted.
    if (!outcomes_.empty() && !(outcomes_.back().first < key)) {
        at = std::lower_bound(outcomes_.begin(), outcomes_.end(), key, byKey);
        if (at != outcomes_.end() && at->first == key) return at->second;
    }
    Read* current = fetched;
    // If one filter turns A into B and the next turns B into C, B is deleted and A is left to the
    // cache. If the next one rejects B instead, B is deleted too and null is remembered.
    for (const auto& f : filters_) {
        Read* next = f->filter(current);
        // An earlier transform's replacement is ours to free once replaced.
        if (current != fetched && current != next) delete current;
        current = next;
        if (!current) break;
    }
    outcomes_.insert(at, Outcome{key, current});
    return current;
}

template <class List>
int ReadFilterChain::fetchInto(uint32_t start, uint32_t end, List& out)
{
    assert(isClone_);
    const int n = static_cast<int>(readCacheOf(*context)->fetch(start, end, static_cast<uint32_t>(flagMask), out));
    if (n <= 0 || filters_.empty()) return n;
    auto kept = out.begin();
    // Survivors are packed towards the front in place. The pass starts at out.begin(), so reads
    // already in out would be filtered as well.
    for (auto it = out.begin(); it != out.end(); ++it)
        if (Read* outcome = outcomeOf(*it)) *kept++ = outcome;
    out.erase(kept, out.end());
    return static_cast<int>(out.size());
}

int ReadFilterChain::fetch(uint32_t start, uint32_t end, std::list<Read*>& out) { return fetchInto(start, end, out); }

int ReadFilterChain::fetch(uint32_t start, uint32_t end, std::vector<Read*>& out)
{
    return fetchInto(start, end, out);
}

void ReadFilterChain::advance(uint32_t pos)
{
    assert(isClone_);
    // Outcomes are sorted by start: only those starting before pos can have ended.
    auto last = outcomes_.begin();
    while (last != outcomes_.end() && std::get<0>(last->first) < pos) ++last;
    auto kept = outcomes_.begin();
    // With pos 200, a read over [100, 200) is forgotten, one over [120, 260) is kept, and one
    // starting at 200 lies past last and is not looked at.
    for (auto it = outcomes_.begin(); it != last; ++it) {
        if (std::get<1>(it->first) > pos) // still overlaps pos
            *kept++ = *it;
        else
            forget(it->first, it->second);
    }
    outcomes_.erase(kept, last);
}
