/*
 * Keeps a process-wide list of debug loci and prints diagnostics that compare assembled sequences
 * with haplotypes. parseDebugLoci fills the list from text, and debugMatch then answers whether a
 * region overlaps an entry, returning the flags that all entries share. Neither takes a lock, so
 * parsing has to finish before other threads start matching. The two reports at the end leave that
 * list alone and work only from their arguments.
 */
#include "algo/vcall/DevivazuzoDebug.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "algo/assembler/AssemblySequenceSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/HaplotypeCoverage.h"

#include "readdata/ref/Locus.h"

namespace {

struct DebugLocus {
    std::string contig;
    uint32_t start, end;
};

struct DebugList {
    std::vector<DebugLocus> loci;
    // Doubles as debugMatch's result, so 0 can't be told apart from no match.
    int flags = 0;
};

DebugList& debugList()
{
    static DebugList list;
    return list;
}

} // namespace

void parseDebugLoci(const char* text)
{
    DebugList& list = debugList();
    list.loci.clear();
    list.flags = 0;
    if (!text) return;
    // Without a '#' suffix the flags are 1. "chr1:100-200,chr2#6" gives flags 6 and two pieces to
    // parse; a '#' with no number after it gives 0, which makes every lookup return 0.
    list.flags = 1;
    std::string value = text;
    const size_t hash = value.find('#');
    if (hash != std::string::npos) {
        list.flags = std::atoi(value.c_str() + hash + 1);
        value.resize(hash);
    }
    for (size_t from = 0; from <= value.size();) {
        size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        std::string copy = value.substr(from, comma - from);
        // After the last piece this becomes size + 1, which ends the loop.
        from = comma + 1;
        if (copy == "*") {
            list.loci.push_back(DebugLocus{"*", 0, Locus::kWholeContig});
            continue;
        }
        Locus l;
        // A piece that fails to parse is skipped and the rest still count.
        if (!Locus::parse(l, copy.data())) continue;
        list.loci.push_back(DebugLocus{l.contig, l.start, l.end});
    }
}

int debugMatch(const char* contig, uint32_t start, uint32_t end)
{
    const DebugList& list = debugList();
    for (const DebugLocus& l : list.loci) {
        // The wildcard matches before contig is looked at, so even a null contig matches it.
        if (l.contig == "*") return list.flags;
        // Half-open overlap: an entry 100 to 200 matches a query 199 to 300 but not 200 to 300.
        if (contig && l.contig == contig && l.start < end && start < l.end) return list.flags;
    }
    return 0;
}

// Returned unlocked; the caller does the locking. It is separate from metricsMutex, so holding one
// doesn't block the other.
std::mutex& debugMutex()
{
    static std::mutex m;
    return m;
}

std::mutex& metricsMutex()
{
    static std::mutex m;
    return m;
}

size_t countUnmatchedSequences(const AssemblySequenceSet& input, const std::vector<Haplotype*>& haps, FILE* trace)
{
    if (trace) std::fprintf(trace, "read clips matching haps:\n");
    size_t unmatched = 0;
    for (const AssemblySequence& seq : input.sequences) {
        // A stop before start is clamped to an empty piece, which is found at 0 in the first
        // haplotype and so counts as matched.
        const std::string_view piece(seq.bases + seq.start, size_t(std::max(seq.stop - seq.start, 0)));
        if (trace) std::fprintf(trace, "%s", seq.toString().c_str());
        bool found = false;
        for (size_t h = 0; h < haps.size(); ++h) {
            const std::string_view hap(haps[h]->bases, haps[h]->length);
            const size_t at = hap.find(piece);
            if (at == std::string_view::npos) continue;
            found = true;
            // One hit settles the count; only a trace needs the remaining haplotypes, each listed
            // with its first hit.
            if (!trace) break;
            std::fprintf(trace, " (%zu,%ld)", h, long(at));
        }
        if (trace) std::fputc('\n', trace);
        if (!found) ++unmatched;
    }
    if (trace) std::fprintf(trace, "Total %d unmatched reads\n", int(unmatched));
    return unmatched;
}

void printHaplotypeCoverage(FILE* out, const AssemblySequenceSet& input, const std::vector<Haplotype*>& haps)
{
    // The coverage evaluation reads NUL-terminated haplotypes.
    std::vector<std::string> copies;
    std::vector<const char*> pointers;
    copies.reserve(haps.size());
    for (const Haplotype* h : haps) copies.emplace_back(h->bases, h->length);
    // Pointers are taken only once copies is complete, since a reallocation could move the strings
    // and leave them dangling.
    for (const std::string& c : copies) pointers.push_back(c.c_str());
    std::vector<HapCoverInfo> rows;
    evaluateHaps(input, pointers, rows);
    std::fprintf(out, "p_cover\tp_distinct\to_distinct\to_cover\n");
    for (const HapCoverInfo& r : rows) {
        std::fprintf(out, "%d\t%d\t%d\t%d\t", r.pCover, r.pDistinct, r.oDistinct, r.oCover);
        // Pointers were passed in the order of haps, so hapIndex is used directly as an index into
        // haps.
        std::fprintf(out, "%s\n", haps[size_t(r.hapIndex)]->toString(false).c_str());
    }
}
