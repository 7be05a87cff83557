/*
 * Pairs reads by query name in one pass over a list. The public functions share pairByName and
 * differ in the mode, which decides which reads take part and whether a match is close enough. The
 * map holds, per name, the list position of the read still without a mate; splice relinks nodes
 * without copying, so stored positions stay valid.
 */
#include "readdata/reads/ReadPairing.h"

#include "base/CStrMap.h"
#include "readdata/reads/Read.h"

namespace {

enum class Mode { Flagged, MateBefore, Overlapping };

void pairByName(std::list<Read*>& reads, std::list<Read*>& pairs, Mode mode, uint32_t mask)
{
    if (reads.empty()) return;
    CStrMap<std::list<Read*>::iterator> waiting;
    for (auto it = reads.begin(); it != reads.end();) {
        // Taken before any splice, since afterwards the iterator would step along pairs instead of
        // reads.
        auto next = std::next(it);
        Read* r = *it;
        bool takesPart;
        switch (mode) {
        case Mode::Flagged:
            takesPart = (r->flag & 0x1) && !r->excludedBy(mask);
            break;
        case Mode::MateBefore:
            // A read ending at 150 takes part with its mate at 149 but not at 150; -1 is tested
            // apart because the unsigned cast would make it huge.
            takesPart = r->mpos != -1 && uint32_t(r->mpos) < uint32_t(r->end);
            break;
        default:
            takesPart = r->flag & 0x1;
            break;
        }
        if (takesPart) {
            auto found = waiting.find(r->qname);
            bool pair = found != waiting.end();
            if (pair && mode == Mode::Overlapping) pair = uint32_t(r->pos) < uint32_t((*found->second)->end);
            if (pair) {
                auto earlier = found->second;
                // With the name forgotten, a third read of it starts waiting afresh.
                waiting.erase(found);
                pairs.splice(pairs.end(), reads, earlier);
                pairs.splice(pairs.end(), reads, it);
            } else if (found != waiting.end()) {
                // The key must point at the name of the read it stands for.
                waiting.erase(found);
                waiting.emplace(r->qname, it);
            } else {
                waiting.emplace(r->qname, it);
            }
        }
        it = next;
    }
}

} // namespace

void pairReads(std::list<Read*>& reads, std::list<Read*>& pairs, uint32_t mask)
{
    pairByName(reads, pairs, Mode::Flagged, mask);
}

void pairReadsWith(std::list<Read*>& reads, std::list<Read*>& pairs)
{
    pairByName(reads, pairs, Mode::MateBefore, 0);
}

void pairReadsAll(std::list<Read*>& reads, std::list<Read*>& pairs)
{
    pairByName(reads, pairs, Mode::Overlapping, 0);
}
