/*
 * Loads a tab-separated gene table and finds the transcripts or genes whose exons overlap a range.
 * load checks the lines, keeps transcripts with a known coding region, and links them to their
 * gene and contig; owned_ holds the transcripts, and the other lists only borrow pointers. The
 * queries scan one contig's list from front to back, so load must have run before.
 */
#include "readdata/ref/RefSeq.h"
#include "readdata/io/OutputFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/http/UrlCredentials.h"

namespace {

// The position is the value cdsStat returns, and load drops values below 2, so the order matters.
constexpr const char* kCdsStats[] = {"none", "unk", "incmpl", "cmpl"};

int cdsStat(const char* word)
{
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(word, kCdsStats[i]) == 0) return i;
    return -1;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

void parseIntList(char* text, std::vector<int>& values)
{
    values.clear();
    char* p = text;
    for (char* comma; (comma = std::strchr(p, ',')) != nullptr; p = comma + 1)
        values.push_back(std::atoi(p)); // atoi stops at the comma
    // Text after the last comma counts even when empty: "10,50," gives 10, 50, 0.
    values.push_back(std::atoi(p));
}

bool GeneList::load(const char* path)
{
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "r"));
    if (!f) {
        std::fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path, std::strerror(errno));
        return false;
    }
    noteInputFile(path);
    // getline may move the buffer as it grows; the destructor frees whatever p holds last, on
    // early returns too.
    struct LineBuf {
        char* p = nullptr;
        size_t cap = 0;
        ~LineBuf() { std::free(p); }
    } buf;
    std::vector<char*> cols;
    std::string line, hidden;
    ssize_t n;
    while ((n = ::getline(&buf.p, &buf.cap, f.get())) >= 0) {
        char* raw = buf.p;
        if (raw[0] == '#') continue;
        while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r')) raw[--n] = '\0';
        // Kept whole for messages, because splitting overwrites the tabs of raw with NUL. For the
        // same reason a line with a URL is split in a second copy.
        line.assign(raw, static_cast<size_t>(n));
        if (std::strstr(raw, "://")) {
            // Passwords in URLs are hidden as on the command line, from
            // names and messages alike.
            line = hideUrlPasswords(line);
            hidden = line;
            raw = hidden.data();
        }

        cols.clear();
        cols.push_back(raw);
        for (char* p = raw; *p; ++p) {
            if (*p == '\t') {
                *p = '\0';
                cols.push_back(p + 1);
            }
        }
        if (cols.size() < 16) {
            std::fprintf(stderr,
                         "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                         path);
            return false;
        }
        auto t = std::make_unique<Transcript>();
        t->bin = std::atoi(cols[0]);
        t->name = cols[1];
        t->strand = std::strcmp(cols[3], "+") == 0 ? 1 : std::strcmp(cols[3], "-") == 0 ? -1 : 0;
        t->txStart = std::atoi(cols[4]);
        t->txEnd = std::atoi(cols[5]);
        t->cdsStart = std::atoi(cols[6]);
        t->cdsEnd = std::atoi(cols[7]);
        t->exonCount = std::atoi(cols[8]);
        parseIntList(cols[9], t->exonStarts);
        parseIntList(cols[10], t->exonEnds);
        t->score = std::atoi(cols[11]);
        parseIntList(cols[15], t->exonFrames);
        t->cdsStartStat = cdsStat(cols[13]);
        t->cdsEndStat = t->cdsStartStat < 0 ? -1 : cdsStat(cols[14]);
        if (t->cdsStartStat < 0 || t->cdsEndStat < 0) {
            std::fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n",
                         line.c_str(), path);
            return false;
        }
        // A negative count is malformed, not a size to cut the lists to.
        bool countsOk = t->exonCount >= 0;
        if (countsOk) {
            size_t want = static_cast<size_t>(t->exonCount);
            for (auto* v : {&t->exonStarts, &t->exonEnds, &t->exonFrames}) {
                // Cuts the extra 0 that a trailing comma leaves: with exonCount 2, the values 10,
                // 50, 0 become 10, 50. A list that is too short fails.
                if (v->size() > want) v->resize(want);
                if (v->size() != want) countsOk = false;
            }
        }
        if (!countsOk) {
            std::fprintf(stderr,
                         "Exon starts or ends or frames count does not match exonCount at line \"%s\" in "
                         "RefSeq file %s\n",
                         line.c_str(), path);
            return false;
        }
        // Keeps "incmpl" and "cmpl" at both ends with a non-empty coding region. Because the skip
        // comes before genes is touched, a gene without such a transcript gets no entry.
        if (t->cdsStartStat < 2 || t->cdsEndStat < 2 || t->cdsEnd == t->cdsStart) continue;

        Gene& g = genes[cols[12]];
        g.name = cols[12];
        // A negative index marks a gene just created. Its number is the count of genes before it,
        // so the third one gets 2.
        if (g.index < 0) g.index = static_cast<int>(genes.size()) - 1;
        t->gene = &g;
        g.transcripts.push_back(t.get());
        auto& list = byContig[cols[2]];
        // Points at the key in byContig, since cols points into a line buffer that is reused.
        t->contig = byContig.find(cols[2])->first.c_str();
        list.push_back(t.get());
        // Moving the owner leaves the transcript at its address, so the raw pointers stored above
        // stay valid.
        owned_.push_back(std::move(t));
    }
    // Filled after the loop, when the number of genes is final.
    genesByIndex.assign(genes.size(), nullptr);
    for (auto& [name, gene] : genes) genesByIndex[static_cast<size_t>(gene.index)] = &gene;
    return true;
}

bool GeneList::overlappingTranscripts(const char* contig, int start, int end,
                                      std::vector<Transcript*>& out) const
{
    out.clear();
    auto it = byContig.find(contig);
    if (it == byContig.end()) return false;
    for (Transcript* t : it->second) {
        // An end equal to the other's start is no overlap. This quick test passes over distant
        // transcripts; the exon test below also leaves out a range inside an intron, such as
        // 220-280 between exons 100-200 and 300-400.
        if (!(t->txStart < end && start < t->txEnd)) continue;
        for (int i = 0; i < t->exonCount; ++i) {
            if (t->exonStarts[static_cast<size_t>(i)] < end && start < t->exonEnds[static_cast<size_t>(i)]) {
                out.push_back(t);
                break;
            }
        }
    }
    return !out.empty();
}

bool GeneList::findTranscripts(const char* contig, int start, int end, std::vector<Gene*>& out,
                               bool perTranscript) const
{
    out.clear();
    std::vector<Transcript*> found;
    overlappingTranscripts(contig, start, end, found);
    for (Transcript* t : found) {
        // Without perTranscript a gene is listed once, in the order of first hits; with it, out
        // has one entry per overlapping transcript.
        if (perTranscript || std::find(out.begin(), out.end(), t->gene) == out.end())
            out.push_back(t->gene);
    }
    return !out.empty();
}
