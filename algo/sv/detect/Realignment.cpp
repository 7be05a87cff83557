/*
 * Sends junctions that are still open through an external read mapper and turns its hits into
 * calls. The driver at the end queues living breakpoints whose sequence is not yet among the used
 * ones, writes candidate and clip sequences to one FASTQ file in a private directory, runs the
 * mapper on it and reads the SAM back. Each read name carries a class, a contig or side, and a
 * list index, and that index is the only way back from a hit to its candidate or breakpoint, so
 * the lists must keep their order and size in between. Hits change the candidates in place or fill
 * a table that runs parallel to the queue. Calls are written only after the whole SAM has been
 * read: inversions, then deletions and duplications, then single breakpoints.
 */
#include "algo/sv/detect/Realignment.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "algo/sv/detect/BreakpointGroups.h"
#include "algo/sv/detect/PackedBases.h"
#include "algo/sv/detect/SvTypes.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/Process.h"
#include "base/StringUtil.h"
#include "readdata/vcf/VcfValue.h"
#include "base/Timer.h"

namespace sv {

namespace {

const Logger logger("Realignment");

// Lines of the mapper's error output quoted when it fails.
constexpr int kErrorTailLines = 20;
constexpr long kErrorTailBytes = 16384;

int64_t iabs(int64_t v)
{
    return v < 0 ? -v : v;
}

// A position for a 32-bit field: below 0 is off the contig.
uint32_t toPos(int64_t p)
{
    // Clamps at both ends instead of wrapping: -3 gives 0, and 5000000000 gives 4294967295.
    return p < 0 ? 0u : p > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(p);
}

bool parseNumber(const char* text, int64_t low, int64_t high, int64_t& out)
{
    // The detour through long long matches parseIntStrict's out parameter, since int64_t can be a
    // different type. out is left untouched when the text is refused, so the caller's default
    // survives.
    long long v = 0;
    if (!parseIntStrict(text, low, high, v)) return false;
    out = v;
    return true;
}

// ---- reading state ----------------------------------------------------------

// Left hits of one two-sided candidate: contig -> positions, [1] forward,
// [0] reverse. owner names the candidate (class, index) they belong to, so
// a candidate whose left sequence found no hit never pairs with the left
// hits of the one before it.
struct LeftHits {
    std::map<std::string, std::array<std::vector<int64_t>, 2>> byContig;
    int ownerClass = -1;
    int64_t ownerIndex = -1;
    void reset(int cls, int64_t index)
    {
        byContig.clear();
        ownerClass = cls;
        ownerIndex = index;
    }
    bool owns(int cls, int64_t index) const { return ownerClass == cls && ownerIndex == index; }
};

// Best left hit so far for one contig and strand. pos stays at INT_MAX until a hit beats the
// coverage the slot was seeded with, and pairHitByCoverage takes that value as no hit.
struct Slot {
    std::vector<float> cov;
    int64_t pos = INT_MAX;
};

// Used for kClassID when there are pileups: one slot per contig and strand instead of every
// position. bestSum is the lowest sum of left and right ratios accepted so far, and the next pair
// must go below it.
struct LeftSlots {
    std::map<std::string, std::array<Slot, 2>> byContig;
    // Parsed indices are 0 or more, so -1 matches no candidate.
    int64_t ownerIndex = -1;
    float bestSum = 0;
};

std::vector<float> windowCoverage(HitReading& r, int64_t p, const std::string& contig)
{
    const auto [lo, hi] = standardWindow(toPos(p));
    return coverageWindow(r.pileups, r.pileupNames, lo, hi, contig, "=");
}

// Tries every stored left hit on the same contig and strand against the right hit b and moves the
// candidate to the closest pair. The distance to beat starts at the candidate's present one: with
// pos1 1000 and pos2 1500, a forward pair at 1100 and 1400 wins because 300 < 500. As the result
// is stored in c, a later right hit must come closer than 300.
void pairHitByDistance(HitReading& r, const LeftHits& left, JunctionCandidate& c, int64_t b, bool forward,
                       const std::string& rname)
{
    const auto it = left.byContig.find(rname);
    if (it == left.byContig.end()) return;
    const std::vector<int64_t>& list = it->second[forward ? 1 : 0];
    const bool pileups = r.pileupNames.size() == 2;
    int64_t best = iabs(int64_t(c.pos2) - int64_t(c.pos1));
    for (const int64_t d : list) {
        bool rejected = false;
        if (pileups) {
            const std::vector<float> cov = coverageWindow(r.pileups, r.pileupNames, toPos(std::min(d, b)),
                                                          toPos(std::max(d, b)), rname, "=");
            // Any other number of values skips the coverage test, and distance alone decides.
            if (cov.size() == 2) {
                const float e = coverageRatio(cov);
                // A forward pair with the left hit first has the shape of a deletion and is
                // dropped when the ratio is above 1; the other order has the shape of a
                // duplication and is dropped below 1. On the reverse strand the order of the hits
                // is mirrored. A ratio of exactly 1 passes both ways.
                if (forward) {
                    if (d < b && e > 1) continue;
                    rejected = e < 1 && b < d;
                } else {
                    if (b < d && e > 1) continue;
                    rejected = d < b && e < 1;
                }
            }
        }
        if (iabs(d - b) < best && !rejected) {
            // The hits swap places on the reverse strand, so that pos1 < pos2 means a deletion
            // shape for either strand. Of equally close pairs the first one stays.
            c.pos1 = toPos(forward ? d : b);
            c.pos2 = toPos(forward ? b : d);
            c.contig = rname;
            best = iabs(d - b);
        }
    }
}

void pairHitByCoverage(LeftSlots& slots, JunctionCandidate& c, const std::vector<float>& right, int64_t a,
                       bool forward, const std::string& rname)
{
    float x = coverageRatio(right);
    if (c.ratio2 <= x) return;
    const auto it = slots.byContig.find(rname);
    if (it == slots.byContig.end()) return;
    const Slot& slot = it->second[forward ? 1 : 0];
    if (slot.pos == INT_MAX) return;
    const int64_t cpos = slot.pos;
    // The left hit must lie before the right one on the forward strand and after it on the reverse
    // strand; equal positions fail both.
    if (forward ? !(cpos < a) : !(a < cpos)) return;
    x += coverageRatio(slot.cov);
    if (slots.bestSum <= x) return;
    slots.bestSum = x;
    // pos1 holds the left hit even on the reverse strand, where it is the larger position. That
    // works because inversions are written from the minimum and maximum of the two.
    c.pos1 = toPos(cpos);
    c.pos2 = toPos(a);
    c.orientation = forward ? 1 : 0;
    c.contig = rname;
    c.cov1 = slot.cov;
    c.cov2 = right;
}

// Null for a class that has no candidate list, so the result must be checked before it is indexed.
std::vector<JunctionCandidate>* candidateList(CandidateLists& c, int cls)
{
    switch (cls) {
    case kClassDS: return &c.delDupSingle;
    case kClassIS: return &c.inversionSingle;
    case kClassDD: return &c.delDupDouble;
    case kClassID: return &c.inversionDouble;
    default: return nullptr;
    }
}

std::string joinFields(const char* lead, const std::vector<char*>& fields)
{
    std::string s = lead;
    for (const char* f : fields) {
        s += ' ';
        s += f;
    }
    return s;
}

// ---- the private work directory ------------------------------------------------

class PrivateDir {
public:
    explicit PrivateDir(const std::string& stem)
    {
        // mkdtemp replaces the X characters in this buffer and creates the directory for the owner
        // only. If it fails, the constructor throws and the destructor does not run, so nothing
        // gets removed.
        std::string tmpl = stem + ".XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            const int err = errno;
            throw RuntimeError(format_message("Error in realigning: cannot make a work directory from %s: %s",
                                              stem.c_str(), std::strerror(err)));
        }
        path_ = tmpl;
    }
    ~PrivateDir()
    {
        // The error_code form keeps a failed removal from throwing out of a destructor, which may
        // already be running because of another exception.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    std::string file(const char* name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sole owner of a file descriptor, with -1 for none. release() hands the descriptor on without
// closing it; reset() can be called repeatedly.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A new file nobody else could have planted: never follows a link, never
// reuses a name.
int createPrivate(const std::string& path)
{
    // O_CLOEXEC keeps the descriptor from leaking into a started program unless it is handed over
    // on purpose. errno is saved below before the message is built, as that work could change it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        throw RuntimeError(format_message("Failed to open file %s: %s", path.c_str(), std::strerror(err)));
    }
    return fd;
}

// The last lines of a file (at most kErrorTailBytes of it).
std::string fileTail(const std::string& path)
{
    // unique_ptr does not call its deleter on null, so fclose is not reached when the open failed.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!f) return {};
    std::fseek(f.get(), 0, SEEK_END);
    const long size = std::ftell(f.get());
    const long from = size > kErrorTailBytes ? size - kErrorTailBytes : 0;
    std::fseek(f.get(), from, SEEK_SET);
    std::string text(size_t(size - from), '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f.get()));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Each rfind steps back over one newline, so after 20 of them at stands just before the last
    // 20 lines. A text with fewer lines ends at npos and is kept whole. Trailing newlines had to
    // go first, or they would count as lines.
    size_t at = text.size();
    for (int n = 0; n < kErrorTailLines && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    if (at != std::string::npos && at < text.size()) text.erase(0, at + 1);
    return text;
}

void copyToStderr(const std::string& path)
{
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!f) return;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) std::fwrite(buf, 1, n, stderr);
    std::fflush(stderr);
}

// Reads the error file while building the message, so it must be called while the PrivateDir is
// still alive; the file is gone once the exception has left realignCandidates.
[[noreturn]] void failRealigning(const std::string& what, const std::string& errPath)
{
    std::string message = "Error in realigning: " + what;
    const std::string tail = fileTail(errPath);
    if (!tail.empty()) message += "\nLast lines of the mapper's error output:\n" + tail;
    throw RuntimeError(message);
}

void writeCandidateFastq(const std::vector<JunctionCandidate>& list, const char* cls, TextSink& out)
{
    // The list position becomes the index in the read name, and the contig goes in too so that the
    // reader can demand a hit on the same contig.
    for (size_t i = 0; i < list.size(); ++i)
        writeFastqEntry(out, list[i].leftSeq, list[i].leftSeq, fastqName(cls, list[i].contig, int32_t(i)));
}

} // namespace

// ---- junction sequences -------------------------------------------------------

std::pair<MemberEntry, MemberEntry> junctionSequences(const PointMtStruct& p)
{
    // The junction is spelled in reference order, clip first on side 'L' and anchor first
    // otherwise, and index counts the bases before the junction. The second entry is the same
    // junction on the other strand: a clip of 30 and an anchor of 70 on side 'L' give index 30 of
    // 100, and 70 for the reverse complement.
    const std::string clip = clipText(p), anchor = anchorText(p);
    MemberEntry first;
    if (p.side == 'L') {
        first.name = clip + anchor;
        first.index = p.clip_len;
    } else {
        first.name = anchor + clip;
        first.index = p.anchor_len;
    }
    MemberEntry second{reverseComplement(first.name), int32_t(first.name.size()) - first.index};
    return {std::move(first), std::move(second)};
}

// Slides the sequences against each other and wants an exact match over the whole overlap. Shift t
// lays base t of stored on base 0 of candidate, and a negative t does the opposite. The search
// starts where the two junctions coincide and widens by one base each way, so the same junction
// placed a few bases off in repeated sequence is still found.
bool sameJunction(const MemberEntry& stored, const MemberEntry& candidate)
{
    const std::string& xs = stored.name;
    const std::string& ys = candidate.name;
    const int64_t xl = int64_t(xs.size()), yl = int64_t(ys.size());
    const int64_t xj = stored.index, yj = candidate.index;
    // Admitted shifts lie above -m and below h. With both lengths 100, xj 60 and yj 50, h is 49, m
    // is 39 and the limit is 49: the search starts at t0 = 10 and reaches from -38 to 58, of which
    // -38 to 48 are compared.
    const int64_t h = std::min(xj, xl - yj - 1);
    const int64_t m = std::min(yj, yl - xj - 1);
    // The limit takes its minima on unsigned values: a negative difference
    // counts as larger than the junction offset.
    const auto umin = [](int64_t a, int64_t b) { return std::min(uint32_t(a), uint32_t(b)); };
    const uint32_t limit = std::max(umin(xj, yl - yj - 1), umin(yj, xl - xj - 1));
    const int64_t t0 = xj - yj;
    const auto matchesAt = [&](int64_t t) {
        if (!((t >= 0 && t < h) || (t < 0 && -m < t))) return false;
        const int64_t xo = std::max<int64_t>(t, 0), yo = std::max<int64_t>(-t, 0);
        const int64_t n = std::min(xl - xo, yl - yo);
        // string::compare throws when an offset is past the end, and a negative n would turn into
        // a huge size, so both are refused first.
        if (n < 0 || xo > xl || yo > yl) return false;
        return xs.compare(size_t(xo), size_t(n), ys, size_t(yo), size_t(n)) == 0;
    };
    for (uint32_t k = 0; k < limit; ++k) {
        if (matchesAt(t0 + k)) return true;
        if (k > 0 && matchesAt(t0 - k)) return true;
    }
    return false;
}

namespace {

// Two-bit codes. Lower case, N and everything else give -1, which must not reach a k-mer key.
int acgtCode(char c)
{
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
    }
}

// Calls f(position, key) for every 16-mer of text.
template <typename F>
void forEachKmer(const std::string& text, int k, F&& f)
{
    // The 32-bit key holds exactly the last 16 bases, as older ones are shifted out at the top; no
    // mask is needed, but k must then be 16. A, C, G build up as 0, 1, 6. A letter outside ACGT
    // would set all bits of the key, so callers test indexable() first. Text shorter than k yields
    // no calls.
    uint32_t key = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        key = (key << 2) | uint32_t(acgtCode(text[i]));
        if (i + 1 >= size_t(k)) f(int32_t(i + 1 - size_t(k)), key);
    }
}

// The shifts sameJunction would try and whether t is one of them.
bool triedShift(const MemberEntry& x, const MemberEntry& y, int64_t t)
{
    // These bounds must stay equal to those in sameJunction. If the two drift apart, the index and
    // the direct comparison give different answers.
    const int64_t xl = int64_t(x.name.size()), yl = int64_t(y.name.size());
    const int64_t xj = x.index, yj = y.index;
    const int64_t h = std::min(xj, xl - yj - 1), m = std::min(yj, yl - xj - 1);
    if (!((t >= 0 && t < h) || (t < 0 && -m < t))) return false;
    const auto umin = [](int64_t a, int64_t b) { return std::min(uint32_t(a), uint32_t(b)); };
    const uint32_t limit = std::max(umin(xj, yl - yj - 1), umin(yj, xl - xj - 1));
    return iabs(t - (xj - yj)) < int64_t(limit);
}

} // namespace

// h is at most xl - yj - 1, so a shift t >= 0 leaves at least yj + 2 bases of x from its start to
// the end; negative shifts give xj + 2 in the same way. When both entries pass this test, an exact
// match must therefore contain a shared k-mer at its own shift, and looking up k-mers misses no
// match. Entries that fail go through sameJunction instead.
bool UsedSequenceIndex::indexable(const MemberEntry& e)
{
    // Every admissible shift then overlaps by at least k bases.
    if (int64_t(e.name.size()) < kK || int64_t(e.index) + 2 < kK) return false;
    for (char c : e.name)
        if (acgtCode(c) < 0) return false;
    return true;
}

UsedSequenceIndex::UsedSequenceIndex(const std::vector<MemberEntry>& used) : used_(used)
{
    for (size_t e = 0; e < used.size(); ++e) {
        if (!indexable(used[e])) {
            plain_.push_back(uint32_t(e));
            continue;
        }
        forEachKmer(used[e].name, kK, [&](int32_t p, uint32_t key) { kmers_.push_back({key, uint32_t(e), p}); });
    }
    std::stable_sort(kmers_.begin(), kmers_.end());
    // A bitmap of 2^kSeenBits bits in 64-bit words: the upper part of a slot selects the word, the
    // low 6 bits the bit. A clear bit proves that a key is absent; a set one still needs the
    // lookup.
    seen_.assign(size_t(1) << (kSeenBits - 6), 0);
    for (const Kmer& k : kmers_) seen_[seenSlot(k.key) >> 6] |= uint64_t(1) << (seenSlot(k.key) & 63);
}

// Answers as if sameJunction had been run against every used entry. Entries without k-mers are
// still compared directly, the others only at shifts where they share a k-mer with y.
bool UsedSequenceIndex::matchesAny(const MemberEntry& y) const
{
    if (!indexable(y)) {
        for (const MemberEntry& x : used_)
            if (sameJunction(x, y)) return true;
        return false;
    }
    for (uint32_t e : plain_)
        if (sameJunction(used_[e], y)) return true;
    // This buffer is reused from call to call although the method is const, so two threads must
    // not query the same index at once.
    hits_.clear();
    forEachKmer(y.name, kK, [&](int32_t q, uint32_t key) {
        // Most 16-mers occur in no entry: one bit says so.
        if (!(seen_[seenSlot(key) >> 6] >> (seenSlot(key) & 63) & 1)) return;
        // Works only because the constructor sorted kmers_. The difference of positions is the
        // shift: a k-mer at 40 in x and at 25 in y suggests t = 15.
        auto [lo, hi] = std::equal_range(kmers_.begin(), kmers_.end(), Kmer{key, 0, 0});
        for (auto it = lo; it != hi; ++it) hits_.emplace_back(it->entry, it->pos - q);
    });
    std::sort(hits_.begin(), hits_.end());
    // A true match reports the same entry and shift once per shared k-mer, 85 times for an overlap
    // of 100 bases and 16-mers. Removing duplicates leaves one comparison for it.
    hits_.erase(std::unique(hits_.begin(), hits_.end()), hits_.end());
    for (const auto& [e, t] : hits_) {
        const MemberEntry& x = used_[e];
        if (!triedShift(x, y, t)) continue;
        // triedShift has already bounded t, so both offsets lie inside their strings and compare
        // cannot throw.
        const int64_t xo = std::max<int64_t>(t, 0), yo = std::max<int64_t>(-t, 0);
        const int64_t n = std::min(int64_t(x.name.size()) - xo, int64_t(y.name.size()) - yo);
        if (x.name.compare(size_t(xo), size_t(n), y.name, size_t(yo), size_t(n)) == 0) return true;
    }
    return false;
}

// ---- breakpoint reads ---------------------------------------------------------

int64_t writeBreakpointReads(const std::vector<PointMtStruct*>& queue, const std::string& contig,
                             const std::vector<PMUGroup>& groups, const BreakpointMap& breakpoints,
                             std::vector<HitEntry>& hits, TextSink& fastq, const ReadThresholds& t)
{
    // hits runs parallel to queue, skipped reads included, because the index i in a read name must
    // fit both. Each entry gets its INT_MAX before the filters for the same reason.
    hits.resize(queue.size());
    int64_t written = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        const PointMtStruct& p = *queue[i];
        hits[i].pos = INT_MAX;
        if (!isAlive(p, groups)) continue;
        const double mq = meanMapq(&p);
        const int32_t support = groupSupport(groups, breakpoints, {&p});
        // Either pair of limits is enough. Support may equal its limit, but the clip must be
        // longer than its own: a minMutLen of 20 asks for 21 bases. The comparison is unsigned, so
        // a negative limit becomes a huge one that nothing ordinary reaches.
        const bool strong = uint32_t(support) >= uint32_t(t.minReadSupport) &&
                            uint32_t(p.clip_len) > uint32_t(t.minMutLen);
        const bool initial = uint32_t(support) >= uint32_t(t.initMinReadSupport) &&
                             uint32_t(p.clip_len) > uint32_t(t.initMinMutLen);
        // Put as a negated >= so that a mean quality of NaN is skipped as well.
        if (!(mq >= kLowMapq && (strong || initial))) continue;
        const std::string clip = clipText(p);
        writeFastqEntry(fastq, clip, clip, fastqName(kRealignClassNames[kClassRS], contig, int32_t(i)));
        hits[i].meanMapq = mq;
        hits[i].support = support;
        ++written;
    }
    return written;
}

// ---- the mapper's SAM ---------------------------------------------------------

int readRealignedHits(const std::string& samPath, HitReading& r, HitReadingStats& stats)
{
    // Returns 0 at a normal end of file and -1 when the file cannot be used, with the reason in
    // stats.problem. Bad numbers and indices are only counted as unknown, while a short line or a
    // malformed name stops the reading. Hits read before such a stop have already changed the
    // candidates.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(samPath.c_str(), "re"), &std::fclose);
    if (!f) {
        const int err = errno;
        stats.problem = format_message("Failed to open file %s: %s", samPath.c_str(), std::strerror(err));
        std::fprintf(stderr, "%s\n", stats.problem.c_str());
        return -1;
    }
    const bool pileups = r.pileupNames.size() == 2;
    // Shared by kClassDD and, without pileups, by kClassID; the same index can occur in both,
    // which is why the owner includes the class.
    LeftHits left;
    LeftSlots slots;
    // A left hit with a new index starts a fresh collection. Pairing therefore needs all left hits
    // of a candidate together and ahead of its right hits; a right hit that arrives under another
    // owner is dropped.
    int64_t lastDDLeft = -1, lastIDLeft = -1;
    std::vector<char*> fields, tokens;
    std::string contigName;
    // getline may move this buffer as lines grow. LineFree refers to the pointer itself, so the
    // current buffer is freed on every way out.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    struct LineFree {
        char*& p;
        ~LineFree() { std::free(p); }
    } freeLine{line};
    while ((len = ::getline(&line, &cap, f.get())) >= 0) {
        if (len > 0 && line[0] == '@') continue;
        // Only the line end goes: a last line without one keeps its text.
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        splitFields(line, '\t', fields);
        // SAM has eleven mandatory columns.
        if (fields.size() < 11) {
            stats.problem = joinFields(("Wrong line from: " + samPath + ":").c_str(), fields);
            std::fprintf(stderr, "%s\n", stats.problem.c_str());
            return -1;
        }
        int64_t flag = 0, pos = 0, mapq = 0, index = 0;
        if (!parseNumber(fields[1], 0, INT32_MAX, flag)) {
            ++stats.unknown;
            continue;
        }
        // In SAM flags, 4 marks an unmapped read and 16 an alignment to the reverse strand.
        if (flag & 4) continue;
        const bool forward = (flag & 16) == 0;
        // The class is what comes before the first '_', the index what
        // comes after the last; the name between may hold '_' itself.
        char* qname = fields[0];
        // For "X_chr1_random_12" the class is X, the name chr1_random and the index 12. A single
        // underscore makes first equal last and leaves no room for a name, so it is refused.
        char* first = std::strchr(qname, '_');
        char* last = std::strrchr(qname, '_');
        if (!first || first == last) {
            splitFields(qname, '_', tokens);
            stats.problem = joinFields("Wrong Qname:", tokens);
            std::fprintf(stderr, "%s\n", stats.problem.c_str());
            return -1;
        }
        *first = '\0';
        *last = '\0';
        const char* cls = qname;
        contigName.assign(first + 1, last);
        const char* indexText = last + 1;
        int code = -1;
        for (int c = 0; c < 7; ++c)
            if (std::strcmp(cls, kRealignClassNames[c]) == 0) code = c;
        if (code < 0) {
            std::fprintf(stderr, "Unrecognized SV prefix: %s\n", cls);
            continue;
        }
        // Single-sided candidates accept only a forward hit on the contig they came from.
        // Breakpoint reads are freed from this by exemptRS; without it no hit on another contig
        // would reach callFromHits, and no fusion could be called.
        const char* rname = fields[2];
        if ((code == kClassDS || code == kClassIS || (code == kClassRS && !r.exemptRS)) &&
            !(forward && contigName == rname))
            continue;
        if (code == kClassFS || code == kClassFD) continue;
        if (!parseNumber(indexText, 0, INT32_MAX, index) || !parseNumber(fields[3], 0, INT32_MAX, pos) ||
            !parseNumber(fields[4], 0, 255, mapq)) {
            ++stats.unknown;
            continue;
        }
        ++stats.alignments;

        if (code == kClassRS) {
            const auto q = r.queue.find(contigName);
            const auto h = r.hits.find(contigName);
            if (q == r.queue.end() || h == r.hits.end() || size_t(index) >= q->second.size() ||
                size_t(index) >= h->second.size()) {
                ++stats.unknown;
                continue;
            }
            HitEntry& e = h->second[size_t(index)];
            const int64_t P = q->second[size_t(index)]->pos;
            // The first hit is taken whatever its contig, a hit on the read's own contig replaces
            // a foreign one, and among own hits the closest to P wins. With P 5000, a foreign hit,
            // then own hits at 9000 and 5600, the result is 5600. One foreign hit does not replace
            // another.
            bool take = !e.hasHit();
            if (!take && contigName == rname && e.contig != contigName) take = true;
            if (!take && contigName == rname && e.contig == contigName) take = iabs(pos - P) < iabs(e.pos - P);
            if (take) {
                e.pos = int32_t(pos);
                e.mapq = int32_t(mapq);
                e.contig = rname;
            }
            continue;
        }

        std::vector<JunctionCandidate>* list = candidateList(r.candidates, code);
        if (!list || size_t(index) >= list->size()) {
            ++stats.unknown;
            continue;
        }
        JunctionCandidate& c = (*list)[size_t(index)];
        // Two-sided candidates carry the side in the middle of the read name, where the other
        // classes carry the contig.
        const bool isLeft = contigName == kSvKindNames[kSideL];
        switch (code) {
        case kClassDS:
            // pos2 moves only to a hit closer to pos1: from 1000 and 1800 a hit at 1300 is taken,
            // and 1500 after it is not.
            if (iabs(pos - int64_t(c.pos1)) < iabs(int64_t(c.pos2) - int64_t(c.pos1))) c.pos2 = toPos(pos);
            break;
        case kClassIS: {
            // leftOffset leads from the start of the hit to the junction, and orientation gives
            // the distance its sign. A hit at 4900 with offset 100 gives p 5000; with pos2 4000
            // that is d = 1000 for orientation 1 and -1000 for -1, which is dropped as the wrong
            // side.
            const int64_t p = pos + c.leftOffset;
            const int64_t d = (p - int64_t(c.pos2)) * c.orientation;
            if (d < 0 || d > r.maxSize) break;
            if (pileups) {
                // With pileups the lowest coverage ratio wins, not the shortest distance; ratio1
                // carries the best one from hit to hit.
                const std::vector<float> cov = windowCoverage(r, p, c.contig);
                const float ratio = coverageRatio(cov);
                if (ratio < c.ratio1) {
                    c.ratio1 = ratio;
                    c.pos1 = toPos(p);
                    (c.orientation == -1 ? c.cov1 : c.cov2) = cov;
                }
            } else if (d < int64_t(c.leftOffset) - int64_t(c.pos2) + int64_t(c.pos1)) {
                c.pos1 = toPos(p);
            }
            break;
        }
        case kClassDD:
            if (isLeft) {
                // The junction is at the end of the left sequence and at the start of the right
                // one, and the reverse strand turns this round. A left sequence of 80 bases hit at
                // 1000 gives 1080 forward and 1000 reverse. The length is that of the sequence
                // sent; the CIGAR is not consulted.
                const int64_t p = pos + (forward ? int64_t(c.leftSeq.size()) : 0);
                if (index != lastDDLeft) {
                    left.reset(kClassDD, index);
                    lastDDLeft = index;
                }
                left.byContig[rname][forward ? 1 : 0].push_back(p);
            } else {
                const int64_t p = pos + (forward ? 0 : int64_t(c.rightSeq.size()));
                if (left.owns(kClassDD, index)) pairHitByDistance(r, left, c, p, forward, rname);
            }
            break;
        case kClassID: {
            const int64_t L = int64_t(isLeft ? c.leftSeq.size() : c.rightSeq.size());
            const int64_t offset = isLeft ? c.leftOffset : c.rightOffset;
            // The offset counts from the start of the sequence, so on the reverse strand it is
            // taken from the far end: length 100, offset 30 and a hit at 2000 give 2030 forward
            // and 2070 reverse.
            const int64_t p = forward ? pos + offset : pos + L - offset;
            const std::vector<float> cov = pileups ? windowCoverage(r, p, rname) : std::vector<float>();
            if (isLeft) {
                if (index != lastIDLeft) {
                    lastIDLeft = index;
                    if (pileups) {
                        slots.byContig.clear();
                        slots.ownerIndex = index;
                        // Starts at what the candidate already has, so a pair of hits must improve
                        // on it to be used.
                        slots.bestSum = c.ratio1 + c.ratio2;
                    } else {
                        left.reset(kClassID, index);
                    }
                }
                if (pileups) {
                    // Both strands of a new contig start with the candidate's own cov1 and no
                    // position, so a left hit enters a slot only with a ratio strictly below that.
                    auto [it, fresh] = slots.byContig.try_emplace(rname);
                    if (fresh)
                        for (Slot& s : it->second) s = Slot{c.cov1, INT_MAX};
                    Slot& s = it->second[forward ? 1 : 0];
                    if (coverageRatio(s.cov) > coverageRatio(cov)) s = Slot{cov, p};
                } else {
                    left.byContig[rname][forward ? 1 : 0].push_back(p);
                }
            } else if (pileups) {
                if (slots.ownerIndex == index) pairHitByCoverage(slots, c, cov, p, forward, rname);
            } else if (left.owns(kClassID, index)) {
                pairHitByDistance(r, left, c, p, forward, rname);
            }
            break;
        }
        default: break;
        }
    }
    // getline returns -1 at the end of the file and on a read error alike; only ferror tells them
    // apart.
    if (std::ferror(f.get())) {
        const int err = errno;
        stats.problem = format_message("Failed to read file %s: %s", samPath.c_str(), std::strerror(err));
        std::fprintf(stderr, "%s\n", stats.problem.c_str());
        return -1;
    }
    return 0;
}

// ---- calls from hits ----------------------------------------------------------

void writeFusionHit(TextSink& out, const SvCallWriter& writer, const std::string& contig, int32_t a,
                    const std::string& otherContig, int32_t b, char refBase, int32_t& counter)
{
    std::string line;
    // The plain numbers fill, in order, QUAL 100, CIPOS -100,100, SVLEN 1, CIEND -100,100 and END
    // a + 1. The record spans a single step on its own contig because the partner is given by CHR2
    // and POS2.
    appendf(line, "%s\t%d\t.\t%c\t<FUS>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=FUS;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d;CHR2=",
            contig.c_str(), a, refBase, 100, -100, 100, 1, -100, 100, a + 1);
    appendVcfValue(line, otherContig);
    // There is a second sample column unless the writer is tumor only.
    appendf(line, ";POS2=%d\tGT\t./.%s\n", b, writer.tumorOnly() ? "" : "\t./.");
    out.write(line);
    ++counter;
}

// Walks queue and hits in step. A living breakpoint with a hit is consumed and added to used even
// when the size limits or the fusions switch kept it from being written. Life is tested again here
// because consume works on the shared groups while the loop runs.
void callFromHits(const RealignQueue& queue, const HitTable& hits, TextSink& out, SvCallWriter& writer,
                  int32_t& counter, std::vector<PMUGroup>& groups, std::vector<MemberEntry>& used, bool fusions,
                  int64_t minSize, int64_t maxSize, CallCounts* counts)
{
    CallCounts local;
    CallCounts& n = counts ? *counts : local;
    for (const auto& [contig, points] : queue) {
        const auto h = hits.find(contig);
        if (h == hits.end()) {
            std::fprintf(stderr, "Unable to find hit record for %s\n", contig.c_str());
            continue;
        }
        for (size_t i = 0; i < points.size() && i < h->second.size(); ++i) {
            const HitEntry& e = h->second[i];
            PointMtStruct& p = *points[i];
            if (!e.hasHit() || !isAlive(p, groups)) continue;
            const std::string clip = clipText(p);
            const char refBase = clip.empty() ? 'N' : clip[0];
            if (e.contig == contig) {
                // a is the junction end that comes first in the joined sequence, b the one after
                // it. Side 'L' with pos 5000, a hit at 2000 and a clip of 30 gives a = 2030 and b
                // = 5000, a deletion from 2030 to 4999. Side 'R' with the same pos and hit gives a
                // = 5000 and b = 2000, a duplication from 2000 to 4999.
                int64_t a, b;
                if (p.side == 'R') {
                    a = p.pos;
                    b = e.pos;
                } else {
                    a = int64_t(e.pos) + p.clip_len;
                    b = p.pos;
                }
                const int64_t dist = iabs(b - a);
                if (dist >= minSize && dist <= maxSize) {
                    const bool del = a < b - 1;
                    writer.writeSymbolicSV(out, kSvKindNames[del ? kDel : kDup], contig, int32_t(std::min(a, b)),
                                           int32_t(std::max(a, b) - 1), counter, refBase, false, "=");
                    ++(del ? n.rsDel : n.rsDup);
                }
            } else if (fusions) {
                const int64_t a = int64_t(p.pos) + (p.side == 'R' ? p.clip_len : 0);
                writeFusionHit(out, writer, contig, int32_t(a), e.contig, e.pos, refBase, counter);
                ++n.rsFus;
            }
            used.push_back(MemberEntry{anchorText(p) + clip, p.anchor_len});
            consume(p, groups);
        }
    }
}

// ---- the step -----------------------------------------------------------------

std::vector<std::string> mapperArguments(const std::vector<std::string>& words, const std::string& refPath)
{
    // The first word is the program itself and travels in ProcessSpec::program. The reads are not
    // named here: they arrive on standard input, so the configured command must read them from
    // there.
    std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());
    // A path that looks like an option must not be taken for one.
    args.push_back(!refPath.empty() && refPath[0] == '-' ? "./" + refPath : refPath);
    return args;
}

// Throws when the files, the mapper or the SAM fail, which is before the first call is written,
// though in.candidates may already have been changed by hits.
RealignReport realignCandidates(RealignInputs& in, const RealignSettings& s)
{
    RealignReport report;
    const std::vector<std::string> words = splitCommand(s.command);
    if (words.empty()) throw RuntimeError("Error in realigning: the mapper command (sv_map_cmd) is empty");
    if (s.verbose) {
        std::fputs("\rRealigning...   \r", stderr);
        std::fflush(stderr);
    }
    double stamp = wallTime();

    // Breakpoints that no call has explained yet.
    RealignQueue queue;
    // Covers the sequences used so far; callFromHits adds to in.used only after the last lookup.
    const UsedSequenceIndex usedIndex(in.used);
    for (auto& [contig, points] : in.breakpoints)
        for (PointMtStruct& p : points) {
            if (!isAlive(p, in.groups)) continue;
            bool seen = false;
            if (!in.used.empty()) {
                // The stored sequence may be from either strand, so both spellings are looked up.
                const auto [fwd, rev] = junctionSequences(p);
                seen = usedIndex.matchesAny(fwd) || usedIndex.matchesAny(rev);
            }
            if (!seen) {
                // These pointers go into in.breakpoints, which must not be resized before
                // callFromHits is done.
                queue[contig].push_back(&p);
                ++report.queued;
            }
        }

    PrivateDir dir(s.workStem.empty() ? std::string("sv_map") : s.workStem);
    const std::string fqPath = dir.file("reads.fq"), samPath = dir.file("hits.sam"),
                      errPath = dir.file("mapper.err");
    HitTable hits;
    {
        Fd fd(createPrivate(fqPath));
        // If fdopen fails, fd still owns the descriptor and closes it. After success both would
        // close it, hence the release.
        std::unique_ptr<FILE, int (*)(FILE*)> fq(::fdopen(fd.get(), "w"), &std::fclose);
        if (!fq) throw RuntimeError(format_message("Failed to open file %s: %s", fqPath.c_str(), std::strerror(errno)));
        fd.release(); // the stream owns it now
        TextSink sink(fq.get(), fqPath);
        const CandidateLists& c = in.candidates;
        writeCandidateFastq(c.inversionSingle, kRealignClassNames[kClassIS], sink);
        writeJunctionFastq(c.inversionDouble, sink, kRealignClassNames[kClassID]);
        writeCandidateFastq(c.delDupSingle, kRealignClassNames[kClassDS], sink);
        writeJunctionFastq(c.delDupDouble, sink, kRealignClassNames[kClassDD]);
        // Two-sided candidates send two sequences each: 3 single and 4 double ones make 11
        // entries.
        report.fastqEntries = int64_t(c.inversionSingle.size() + c.delDupSingle.size()) +
                              2 * int64_t(c.inversionDouble.size() + c.delDupDouble.size());
        // hits[contig] creates the table entry even when no read of the contig passes the filters,
        // so callFromHits finds a record for every queued contig.
        for (const auto& [contig, points] : queue)
            report.fastqEntries +=
                writeBreakpointReads(points, contig, in.groups, in.breakpoints, hits[contig], sink, s.reads);
        sink.flush();
        // Closed by hand because unique_ptr would ignore the result, and a full disk may only show
        // here. The data must be complete before the mapper opens the file.
        if (std::fclose(fq.release()) != 0) {
            const int err = errno;
            throw RuntimeError(format_message("Failed to close file %s: %s", fqPath.c_str(), std::strerror(err)));
        }
    }
    double now = wallTime();
    report.selectSeconds = now - stamp;
    stamp = now;

    {
        // The writing descriptor cannot be read from, so the file is opened again, starting at
        // offset 0.
        Fd input(::open(fqPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (input.get() < 0)
            throw RuntimeError(format_message("Failed to open file %s: %s", fqPath.c_str(), std::strerror(errno)));
        Fd output(createPrivate(samPath));
        Fd errors(createPrivate(errPath));
        ProcessSpec spec;
        spec.program = words[0];
        spec.args = mapperArguments(words, s.refPath);
        spec.stdinFd = input.get();
        spec.stdoutFd = output.get();
        spec.stderrFd = errors.get();
        spec.timeoutMs = s.timeoutMs;
        const ProcessResult result = runProcess(spec);
        errors.reset();
        // Comes before the test of the result, so that verbose mode shows the mapper's messages
        // after a failure too.
        if (s.verbose) copyToStderr(errPath);
        if (!result.ok()) failRealigning("the mapper " + words[0] + " " + result.describe(), errPath);
    }
    now = wallTime();
    report.mapperSeconds = now - stamp;
    stamp = now;

    HitReading reading{queue, in.pileups, in.pileupNames, hits, in.candidates, s.maxSize, true};
    HitReadingStats stats;
    if (readRealignedHits(samPath, reading, stats) != 0)
        failRealigning("the output of the mapper " + words[0] + " could not be read: " + stats.problem, errPath);
    if (stats.unknown > 0)
        logger.warn("Skipped %lld lines of the mapper's output whose read names or numbers point to no sequence "
                    "that was sent",
                    (long long)stats.unknown);
    now = wallTime();
    report.readSeconds = now - stamp;
    stamp = now;

    // Inversion candidates, then deletion/duplication candidates.
    const std::pair<const std::vector<JunctionCandidate>*, int64_t*> inversions[] = {
        {&in.candidates.inversionSingle, &report.calls.is}, {&in.candidates.inversionDouble, &report.calls.id}};
    for (const auto& [list, count] : inversions)
        for (const JunctionCandidate& c : *list) {
            // Hits may have left the two positions in either order. Both ends count: 1000 to 1999
            // has length 1000.
            const int64_t lo = std::min(c.pos1, c.pos2), hi = std::max(c.pos1, c.pos2);
            const int64_t len = iabs(hi + 1 - lo);
            if (len < s.minSize || len > s.maxSize) continue;
            in.writer.writeSymbolicSV(in.out, kSvKindNames[kInv], c.contig, int32_t(lo), int32_t(hi), in.counter,
                                      c.refBase, false, "=");
            ++*count;
        }
    const std::pair<const std::vector<JunctionCandidate>*, int64_t*> delDups[] = {
        {&in.candidates.delDupSingle, &report.calls.ds}, {&in.candidates.delDupDouble, &report.calls.dd}};
    for (const auto& [list, count] : delDups)
        for (const JunctionCandidate& c : *list) {
            // For orientation 1, pos1 1000, pos2 2000 and leftOffset 5 give A = 2000, sPos = 1996
            // and t = 1000: a distance of 996, written as a deletion from 1000 to 1995. The kind
            // is judged by A, before leftOffset is taken off.
            const int64_t A = c.orientation == 1 ? c.pos2 : c.pos1, B = c.orientation == 1 ? c.pos1 : c.pos2;
            const int64_t sPos = A + 1 - c.leftOffset, t = B;
            const int64_t dist = iabs(sPos - t);
            if (dist < s.minSize || dist > s.maxSize) continue;
            in.writer.writeSymbolicSV(in.out, kSvKindNames[t < A ? kDel : kDup], c.contig,
                                      int32_t(std::min(sPos, t)), int32_t(std::max(sPos, t) - 1), in.counter,
                                      c.refBase, true, "=");
            ++*count;
        }
    // Needs queue and hits in the shape they had when the FASTQ was written. It also extends
    // in.used and consumes the breakpoints, so later steps see them as explained.
    callFromHits(queue, hits, in.out, in.writer, in.counter, in.groups, in.used, s.fusions, s.minSize, s.maxSize,
                 &report.calls);
    report.callSeconds = wallTime() - stamp;
    return report;
}

} // namespace sv
