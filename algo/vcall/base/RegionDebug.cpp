/*
 * Parses a text of loci and flags into one process-wide list, then answers for a region whether it
 * overlaps the list and with which flags. The list has no lock of its own, so parsing has to be
 * finished before regions are matched concurrently. The mutex is there for callers to hold while
 * they print, and the clip printer does not take it itself.
 */
#include "algo/vcall/base/RegionDebug.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/ref/Locus.h"

namespace {

struct DebugLocus {
    std::string contig;
    uint32_t start, end;
};

struct DebugList {
    std::vector<DebugLocus> loci;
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
    list.flags = 1;
    std::string value = text;
    const size_t hash = value.find('#');
    if (hash != std::string::npos) {
        // The flags hold for the whole list, not per locus: "a,b#6" gives 6 for both, and text
        // without '#' gives 1. The tail is cut off so that it does not end up in the last item.
        list.flags = std::atoi(value.c_str() + hash + 1);
        value.resize(hash);
    }
    for (size_t from = 0; from <= value.size();) {
        size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        std::string copy = value.substr(from, comma - from);
        from = comma + 1;
        if (copy == "*") {
            list.loci.push_back(DebugLocus{"*", 0, Locus::kWholeContig});
            continue;
        }
        Locus l;
        if (!Locus::parse(l, copy.data())) continue;
        list.loci.push_back(DebugLocus{l.contig, l.start, l.end});
    }
}

int debugMatch(const char* contig, uint32_t start, uint32_t end)
{
    const DebugList& list = debugList();
    for (const DebugLocus& l : list.loci) {
        if (l.contig == "*") return list.flags;
        // Both ranges are half-open, so [10, 20) and [20, 30) do not match. A null contig can
        // match only "*".
        if (contig && l.contig == contig && l.start < end && start < l.end) return list.flags;
    }
    return 0;
}

std::mutex& debugMutex()
{
    static std::mutex m;
    return m;
}

void printReadClips(FILE* out, const std::vector<ReadClip>& clips)
{
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        Read* r = c.read;
        std::fprintf(out, "R%d\t%s\t%u\t", int(i), r->qname ? r->qname : "", c.rstart + 1);
        // A negative length would become a huge size_t in fwrite, hence the floor of 0.
        const int32_t n = std::max(c.queryLength(), 0);
        std::fwrite(r->getBases() + c.qstart, 1, size_t(n), out);
        if (r->getQuals()) {
            std::fputc('\t', out);
            for (int32_t j = 0; j < n; ++j) std::fputc(char(ReadClip::getQual(c, c.qstart + j) + 33), out);
        }
        std::fputc('\n', out);
    }
}
