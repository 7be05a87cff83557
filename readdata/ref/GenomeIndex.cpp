/*
 * Keeps the contig table behind a genome index, chooses the index kind for a data file, and does
 * the chunk and offset arithmetic for querying and joining part files. Each contig name is stored
 * once, as a key of contigMap, and the Contig records point at those keys. enterContig and
 * setContigs keep the two in step, and addContigIndex then hangs a finished index on its name. The
 * remaining functions stand apart from the table and word the advice given to users about
 * compressing and indexing.
 */
#include "readdata/ref/GenomeIndex.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/StringUtil.h"
#include "readdata/ref/LinearIndex.h"
#include "readdata/ref/Tabix.h"

GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* name)
{
    auto it = contigMap.find(name);
    return it == contigMap.end() ? nullptr : it->second.get();
}

// Nothing to undo here: getContigIndex lends a pointer and contigMap keeps the ownership.
void GenomeIndex::releaseContigIndex(ContigIndex*) {}

std::map<std::string, std::unique_ptr<GenomeIndex::ContigIndex>>::iterator
GenomeIndex::enterContig(const std::string& name)
{
    auto [it, inserted] = contigMap.try_emplace(name);
    if (inserted) {
        Contig c;
        // Map nodes stay put when others are inserted, so this pointer survives growth of both
        // containers.
        c.name = it->first.c_str();
        contigs.push_back(c);
    }
    return it;
}

void GenomeIndex::setContigs(const std::vector<Contig>& list)
{
    contigs = list;
    for (Contig& c : contigs) {
        auto it = contigMap.try_emplace(c.name).first;
        // Repointed at the map's own key, so the caller's list and its strings may go away
        // afterwards.
        c.name = it->first.c_str();
    }
}

int32_t GenomeIndex::addContigIndex(std::unique_ptr<ContigIndex> ci)
{
    auto it = enterContig(ci->name);
    assert(!it->second && "!pib.first->second");
    // Read before the move below, which leaves ci null.
    int32_t n = ci->count;
    it->second = std::move(ci);
    total += n;
    return n;
}

std::unique_ptr<GenomeIndex> openIndexFor(const char* path, const GenomeIndex::Param& param)
{
    std::string p(path);
    if (pathExists((p + ".idx").c_str())) return std::make_unique<LinearIndex>(param);
    if (pathExists((p + ".tbi").c_str())) return std::make_unique<Tabix>(param);
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    // The last dot counts only after the last slash, so "dir.gz/calls" is not taken for a gz file.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        p.compare(dot + 1, std::string::npos, "gz") == 0)
        return std::make_unique<Tabix>(param);
    return std::make_unique<LinearIndex>(param);
}

void mergeChunks(std::vector<GenomeIndex::Chunk>& chunks, int shift)
{
    if (chunks.empty()) return;
    std::sort(chunks.begin(), chunks.end(), [](const GenomeIndex::Chunk& a, const GenomeIndex::Chunk& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    size_t kept = 0;
    for (size_t i = 1; i < chunks.size(); ++i) {
        // Joins in place, kept being the last chunk of the result. With shift 16, ends 0x20005 and
        // begin 0x20010 both give 2 and join.
        if ((chunks[kept].end >> shift) >= (chunks[i].begin >> shift))
            chunks[kept].end = std::max(chunks[kept].end, chunks[i].end);
        else
            chunks[++kept] = chunks[i];
    }
    chunks.resize(kept + 1);
}

int64_t OffsetTranslator::operator()(int64_t x)
{
    if (map_.empty()) return x + shift_;
    // The initial lo_ = 1, hi_ = 0 match no x, so the first call looks its segment up.
    if (x >= lo_ && x < hi_) return x + diff_;
    auto it = map_.upper_bound(x);
    auto next = it;
    if (it == map_.begin()) {
        // Below the first key: the copy starts there, so use its difference.
        lo_ = INT64_MIN;
    } else {
        --it;
        lo_ = it->first;
    }
    hi_ = next == map_.end() ? INT64_MAX : next->first;
    // With keys 100 to 500 and 200 to 650, x = 150 caches [100, 200) with difference 400 and gives
    // 550.
    diff_ = it->second - it->first;
    return x + diff_;
}

std::string makeIndexAdvice(const std::string& command, const std::string& path)
{
    if (isRemotePath(path.c_str()))
        return "make one of a local copy with " + command + " and put it beside the file";
    return "make one with " + command + " " + shellWord(path);
}

std::string replacesNote(const std::string& path)
{
    return pathExists(path.c_str()) ? ", replacing the " + path + " beside it" : "";
}

std::string bgzipAndIndexAdvice(const std::string& path)
{
    // bgzip -k refuses to write over a .gz that is there (an earlier
    // attempt's, or the user's own): -f then, said in the text.
    const std::string note = replacesNote(path + ".gz");
    return "compress it with bgzip and index it with tabix" + note + ": bgzip -k" + (note.empty() ? "" : "f") + " " +
           shellWord(path) + " && " + tabixCommand(path + ".gz") + ", then give " + shellWord(path + ".gz");
}
