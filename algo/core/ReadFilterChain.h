#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "readdata/reads/ReadFilter.h"

struct AlgoContext;
class Read;

// An algo's own ordered read filters and transforms, seen only by that
// algo. The algo builds one prototype at set-up; each engine works on a
// clone, which passes every fetched read through the filters once and
// remembers the outcome while the read stays in the window, so a rewritten
// read is the same object on every fetch.
//
// Ownership: the chain owns its filters and every remembered outcome that
// is not the fetched read itself (fetched reads belong to the read cache).
class ReadFilterChain {
public:
    // An empty prototype; label is the owning algo's name (it outlives the chain).
    ReadFilterChain(const std::string* label, const AlgoContext* context, int32_t flagMask);
    ~ReadFilterChain();
    ReadFilterChain(const ReadFilterChain&) = delete;
    ReadFilterChain& operator=(const ReadFilterChain&) = delete;

    // Prototype only: builds the registered filter `name` with its
    // parameter text (null for none), labelled "<algo>:<name>", and adds it
    // as below. False when the name is unknown ("Unknown ReadFilter %s"),
    // the parameters are refused or the filter cannot run.
    bool add(const char* name, const char* params);

    // Prototype only: initialises the filter against the context's merged
    // header, reference and pool and appends it; false (the filter is
    // dropped) when it cannot run.
    bool add(std::unique_ptr<ReadFilter> filter);

    // Prototype only: a clone for one engine, working in that engine's context.
    std::unique_ptr<ReadFilterChain> clone(const AlgoContext& engineContext) const;

    // Clone only: appends the surviving (maybe rewritten) reads overlapping
    // [start, end) to out, which should be empty; returns their number.
    int fetch(uint32_t start, uint32_t end, std::list<Read*>& out);
    int fetch(uint32_t start, uint32_t end, std::vector<Read*>& out);

    // Clone only: forgets the outcomes of reads ending at or before pos;
    // UINT32_MAX empties the chain's memory at the end of a shard.
    void advance(uint32_t pos);

    const std::string* label;
    const AlgoContext* context;
    int32_t flagMask;

private:
    // (start, end, identity) of the fetched read, compared unsigned.
    using Key = std::tuple<uint32_t, uint32_t, uintptr_t>;
    using Outcome = std::pair<Key, Read*>;
    void forget(const Key& key, Read* outcome);
    // The remembered outcome of fetched, filtering it on first sight.
    Read* outcomeOf(Read* fetched);
    template <class List>
    int fetchInto(uint32_t start, uint32_t end, List& out);

    bool isClone_ = false;
    std::vector<std::unique_ptr<ReadFilter>> filters_;
    // Sorted by key. Reads come in coordinate order, so new ones are
    // appended, and a window's reads cost no allocation once it has grown.
    std::vector<Outcome> outcomes_;
};
