/*
 * Collects genome intervals per contig, from a region string or entry by entry, then pads, merges,
 * splits and checks them and hands them on in other shapes. addContig numbers the contigs in order
 * of first appearance, and that number indexes contigs, origins, intervals and entered_ alike. The
 * last two grow only when an entry arrives, so they can be shorter than contigs and need a bounds
 * check. knowContigs has to run before parse for names to be tested. merge sorts each contig's
 * entries, while split and separate work through them in the order they find.
 */
#include "readdata/ref/IntervalList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

bool entryLess(const IntervalList::Entry& a, const IntervalList::Entry& b)
{
    return a.start != b.start ? a.start < b.start : a.end < b.end;
}

} // namespace

// Returns the contig's number, entering the name if it is new. For a name already there the first
// length and origin stay, and the new arguments are ignored.
int IntervalList::addContig(const char* name, uint32_t length, int line)
{
    auto [it, inserted] = index.try_emplace(name, static_cast<int>(contigs.size()));
    if (inserted) {
        Contig c;
        c.name = it->first.c_str();
        c.start = 0;
        c.length = length;
        contigs.push_back(c);
        origins.resize(contigs.size());
        origins.back() = line > 0 ? source_ + " line " + std::to_string(line) : source_;
    }
    return it->second;
}

// contig must be a number that addContig returned, since it indexes contigs unchecked. The mark in
// entered_ stays even if merge later drops the entry, so checkContigs still reports the contig.
void IntervalList::addEntry(int contig, uint32_t start, uint32_t end, bool negativeStrand,
                            std::string name)
{
    size_t pos = static_cast<size_t>(contig);
    if (intervals.size() <= pos) intervals.resize(pos + 1);
    if (entered_.size() <= pos) entered_.resize(pos + 1);
    entered_[pos] = true;
    Entry e;
    e.contig = contigs[pos].name;
    e.start = start;
    e.end = end;
    e.negativeStrand = negativeStrand;
    e.name = std::move(name);
    intervals[pos].push_back(std::move(e));
}

bool IntervalList::parse(const char* text)
{
    if (!text) return true;
    std::unique_ptr<char[]> copy(new char[std::strlen(text) + 1]);
    std::strcpy(copy.get(), text);
    // Set before the regions are walked, because addContig copies it into origins for later
    // messages.
    source_ = std::string("interval string ") + text;
    // An empty item or contig name ('', ",,", ":1-5") is refused: skipped,
    // it could leave an empty list that stands for whole contigs.
    return forEachRegion(
        copy.get(), [this](const Locus& locus) { addEntry(addContig(locus.contig), locus.start, locus.end); }, true,
        contigTest());
}

void IntervalList::knowContigs(const std::vector<Contig>& ref)
{
    known_.clear();
    for (const Contig& c : ref) known_.emplace(c.name);
}

ContigTest IntervalList::contigTest() const
{
    // With no known names an empty ContigTest goes back, not one that would refuse every name.
    if (known_.empty()) return {};
    // Captures this, so the test must not outlive the list; it looks names up in known_ when
    // called.
    return [this](std::string_view name) { return known_.find(name) != known_.end(); };
}

// Padding saturates at 0 and at the contig's end (or at the largest position
// when the length is unknown) instead of wrapping around.
void IntervalList::pad(int32_t padding)
{
    if (padding == 0) return;
    for (size_t c = 0; c < intervals.size(); ++c) {
        uint64_t limit = c < contigs.size() ? contigs[c].length : kUnknownLength;
        for (Entry& e : intervals[c]) {
            // Empty entries stay as they are; padding would otherwise turn them into real
            // intervals.
            if (e.end <= e.start) continue;
            if (padding > 0) {
                uint32_t p = static_cast<uint32_t>(padding);
                e.start = e.start < p ? 0 : e.start - p;
                uint64_t end = static_cast<uint64_t>(e.end) + p;
                // An entry that already runs past the contig's end is not shortened. For length
                // 1000, [5, 990) padded by 20 becomes [0, 1000).
                uint64_t cap = std::max<uint64_t>(limit, e.end);
                e.end = static_cast<uint32_t>(std::min(end, cap));
            } else {
                // Negated in 64 bits, since the lowest int32_t has no positive counterpart.
                // Shrinking may cross the ends: [100, 130) by 20 becomes [120, 110), which counts
                // as empty and is dropped by merge.
                uint32_t p = static_cast<uint32_t>(-static_cast<int64_t>(padding));
                uint64_t start = static_cast<uint64_t>(e.start) + p;
                e.start = static_cast<uint32_t>(std::min<uint64_t>(start, kUnknownLength));
                e.end = e.end < p ? 0 : e.end - p;
            }
        }
    }
}

// Sorts each contig's entries, drops the empty ones and joins those that overlap or touch: [10,
// 20) and [20, 30) become [10, 30), but [21, 30) would stay apart. Names are strung together with
// "|", and the joined entry keeps the strand of its first member.
void IntervalList::merge()
{
    for (auto& vec : intervals) {
        if (vec.empty()) continue;
        std::sort(vec.begin(), vec.end(), entryLess);
        std::vector<Entry> out;
        out.reserve(vec.size());
        for (Entry& e : vec) {
            if (e.end <= e.start) continue;
            if (out.empty() || out.back().end < e.start) {
                out.push_back(std::move(e));
                continue;
            }
            Entry& last = out.back();
            // The larger end is kept, as a later entry may lie wholly inside the earlier one.
            last.end = std::max(last.end, e.end);
            if (!e.name.empty()) {
                if (last.name.empty())
                    last.name = std::move(e.name);
                else
                    last.name.append("|").append(e.name);
            }
        }
        vec = std::move(out);
    }
}

// Cuts entries of at least two bins into pieces no shorter than binSize; shorter ones pass through
// whole, name unchanged. A binSize of 0 counts as 1, which keeps the divisions below defined.
void IntervalList::split(uint64_t binSize)
{
    const uint64_t b = binSize ? binSize : 1;
    for (auto& vec : intervals) {
        std::vector<Entry> out;
        out.reserve(vec.size());
        for (Entry& e : vec) {
            uint64_t len = e.end > e.start ? e.end - e.start : 0;
            if (len < 2 * b) {
                out.push_back(std::move(e));
                continue;
            }
            // Spreads the excess over the pieces. Length 1059 with bin 100 gives 10 pieces and a
            // step of 1059 / 10 = 105.
            uint64_t step = len / (len / b);
            uint64_t cur = e.start;
            for (int i = 0; cur < e.end; ++i) {
                // The last piece takes the rounding remainder: after nine steps of 105, 114 bases
                // are left, under 2 * 100, so they stay together.
                uint64_t pieceEnd = e.end - cur < 2 * b ? e.end : cur + step;
                Entry piece;
                piece.contig = e.contig;
                piece.start = static_cast<uint32_t>(cur);
                piece.end = static_cast<uint32_t>(pieceEnd);
                piece.negativeStrand = e.negativeStrand;
                if (!e.name.empty()) piece.name = e.name + "_" + std::to_string(i);
                out.push_back(std::move(piece));
                cur = pieceEnd;
            }
        }
        vec = std::move(out);
    }
}

void IntervalList::separate()
{
    for (auto& vec : intervals) {
        // Written as i + 1 < size because size - 1 would wrap for an empty contig.
        for (size_t i = 0; i + 1 < vec.size(); ++i) {
            Entry& a = vec[i];
            Entry& b = vec[i + 1];
            if (a.end > b.start) {
                // 64-bit so that ends near the top of the range cannot wrap.
                uint64_t mid = (static_cast<uint64_t>(a.end) + b.start + 1) / 2;
                // Both entries meet at the middle of their overlap, rounded up: [10, 30) and [21,
                // 40) give (30 + 21 + 1) / 2 = 26, so [10, 26) and [26, 40).
                a.end = b.start = static_cast<uint32_t>(mid);
            }
        }
    }
}

// Returns -1 if a contig's known length differs from the reference's, 0 if a contig with entries
// is absent from it, else 1. Lengths are compared even for contigs without entries.
int IntervalList::checkContigs(const std::vector<Contig>& ref, const char* against) const
{
    std::vector<bool> found(contigs.size(), false);
    int errors = 0;
    for (const Contig& rc : ref) {
        auto it = index.find(rc.name);
        if (it == index.end()) continue;
        size_t pos = static_cast<size_t>(it->second);
        found[pos] = true;
        uint32_t len = contigs[pos].length;
        if (len != kUnknownLength && len != rc.length) {
            std::fprintf(stderr, "Contig %s from the interval list has an unexpected size %u != %u\n",
                         rc.name, len, rc.length);
            ++errors;
        }
    }
    // A length conflict ends the check here, so missing contigs are not listed in that case.
    if (errors) return -1;
    int result = 1;
    for (size_t c = 0; c < contigs.size(); ++c) {
        // A contig a header declares with no interval on it (a decoy of the
        // list's own reference) selects nothing and conflicts with nothing.
        if (found[c] || c >= entered_.size() || !entered_[c]) continue;
        // The conditional yields a temporary string, which this reference keeps alive to the end
        // of the loop body.
        const std::string& from = c < origins.size() ? origins[c] : std::string();
        std::fprintf(stderr, "Contig %s%s%s is not in %s\n", contigs[c].name, from.empty() ? "" : " named by ",
                     from.c_str(), against);
        result = 0;
    }
    return result;
}

// False, with targets untouched, unless the format is Picard or BED.
bool IntervalList::getTargets(std::map<std::string, std::vector<Entry>>& targets) const
{
    if (!(format & (kPicard | kBed))) return false;
    for (size_t c = 0; c < intervals.size(); ++c) {
        if (intervals[c].empty()) continue;
        // Copies the entries only when targets lacks the contig; a list already there is kept and
        // merely sorted. The order in intervals is not disturbed.
        auto [it, inserted] = targets.try_emplace(contigs[c].name, intervals[c]);
        (void)inserted;
        std::sort(it->second.begin(), it->second.end(), entryLess);
    }
    return true;
}

// Appends to whatever map already holds, dropping names and strands. The loci carry this list's
// contig name pointers, so they must not be used after it is gone.
void IntervalList::toMap(LocusMap& map) const
{
    for (size_t c = 0; c < intervals.size(); ++c) {
        // Skipped before map[] is touched, which would otherwise create an empty list for the
        // contig.
        if (intervals[c].empty()) continue;
        auto& loci = map[contigs[c].name];
        for (const Entry& e : intervals[c]) {
            Locus l;
            l.contig = e.contig;
            l.start = e.start;
            l.end = e.end;
            loci.push_back(l);
        }
    }
}
