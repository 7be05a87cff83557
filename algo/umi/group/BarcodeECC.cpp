/*
 * Splits a cluster of reads into one cluster per UMI, taken from a string tag on the read, or on
 * the first read of a pair. init() must see a read first: it settles whether tag values end in a
 * strand suffix, and both key extraction and distance depend on that mode. umiKey() then turns
 * each tag into a key, corrected through the design table where the model has one. Reads alone
 * under their UMI may be merged into a close neighbour before split() writes the groups. Keys are
 * views into read tags, a string store or the design table, so these must outlive the grouping.
 */
#include "algo/umi/group/BarcodeECC.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"

namespace {

// One lock shared by all models. It is needed only while a model's mode is still undecided, so
// sharing it costs little.
std::mutex& modelMutex()
{
    static std::mutex m;
    return m;
}

// The string value of the UMI field, or null when the read has no such
// field (or it is not a string).
const char* umiValue(const Read* read, const std::string& tag, size_t& length)
{
    // The exact type first: far cheaper than the general cast.
    const BAMRead* b = read && typeid(*read) == typeid(BAMRead) ? static_cast<const BAMRead*>(read)
                                                                : dynamic_cast<const BAMRead*>(read);
    // A null result covers three cases alike: a read that is no BAMRead, a tag name that is not
    // two characters, and a missing or non-string field. The callers here turn it into an
    // exception.
    if (!b || tag.size() != 2) return nullptr;
    const uint8_t* t = bam_find_tag(&b->bam, tag.c_str());
    if (!t || *t != 'Z') return nullptr;
    const char* v = reinterpret_cast<const char*>(t + 1);
    // Bytes from the value to the end of the record; they bound the scan for the terminator.
    const size_t room = size_t(b->bam.data + b->bam.data_len - (t + 1));
    length = strnlen(v, room);
    if (length == room) return nullptr; // no terminator inside the record
    return v;
}

// True for a dash and one digit at the end: "ACG-TTA-1" passes, "ACG-TTA" does not. A bare "-1"
// passes too, which is why callers also test for n < 3.
bool isSuffixed(const char* v, size_t n)
{
    return n >= 2 && v[n - 2] == '-' && v[n - 1] >= '0' && v[n - 1] <= '9';
}

const char* nameOf(const Read* r) { return r && r->qname ? r->qname : ""; }

// These two overloads let the templates below treat a read and a pair alike; a pair is represented
// by its first read.
Read* firstRead(Read* r) { return r; }
Read* firstRead(const std::pair<Read*, Read*>& p) { return p.first; }

void noteReads(std::deque<BarcodeMatchNote>& notes, Read* r, int32_t d, int32_t size, const char* line)
{
    BarcodeMatchNote n;
    n.read = r;
    n.editDistance = d;
    n.familySize = size;
    std::snprintf(n.text, sizeof n.text, "%s", line); // cut, never overflow
    notes.push_back(n);
}
void noteMember(std::deque<BarcodeMatchNote>& notes, Read* r, int32_t d, int32_t size, const char* line)
{
    noteReads(notes, r, d, size, line);
}
// A pair yields two notes, one for each mate, with the same distance, size and text.
void noteMember(std::deque<BarcodeMatchNote>& notes, const std::pair<Read*, Read*>& p, int32_t d, int32_t size,
                const char* line)
{
    noteReads(notes, p.first, d, size, line);
    noteReads(notes, p.second, d, size, line);
}

// The UMI, then "-" and the coordinate label when there is one. label may
// be to itself.
void setLabel(std::string& to, std::string_view umi, const std::string& label)
{
    // Built aside and moved in at the end, because writing to the target directly would destroy
    // the label when both are the same string.
    std::string text;
    text.reserve(umi.size() + 1 + label.size());
    text.append(umi);
    if (!label.empty()) {
        text += '-';
        text += label;
    }
    to = std::move(text);
}

void copyCoordinates(SingleReadCluster& to, const SingleReadCluster& from)
{
    to.position = from.position;
    to.scores = from.scores;
}
void copyCoordinates(PairedReadCluster& to, const PairedReadCluster& from)
{
    to.spanStart = from.spanStart;
    to.spanEnd = from.spanEnd;
    to.scores = from.scores;
}

} // namespace

// ---- string store ----------------------------------------------------------------------

const char* SmallStringStore::add(const char* bytes, size_t length)
{
    // A request that does not fit opens a new block and abandons the rest of the old one: with 60
    // of 64 bytes used, adding 8 starts afresh. Text longer than the block size gets a block of
    // its own length. Blocks are not moved or resized, so pointers handed out earlier stay valid
    // until clear(). No terminator is added; a caller that needs one must count it in length.
    if (!current_ || used_ + int64_t(length) > capacity_) {
        const int64_t size = std::max<int64_t>(blockSize_, int64_t(length));
        blocks_.push_back(std::make_unique<char[]>(size_t(size)));
        current_ = blocks_.back().get();
        capacity_ = size;
        used_ = 0;
    }
    char* out = current_ + used_;
    if (length) std::memcpy(out, bytes, length);
    used_ += int64_t(length);
    return out;
}

void SmallStringStore::clear()
{
    blocks_.clear();
    current_ = nullptr;
    capacity_ = used_ = 0;
}

// ---- distance -----------------------------------------------------------------------------

int32_t umiDistance(std::string_view a, std::string_view b, int32_t mode)
{
    // Outside mode 1 this counts mismatches over the shorter length, so surplus letters cost
    // nothing; mergeSingles() compares only keys of equal length.
    const size_t n = std::min(a.size(), b.size());
    if (mode != 1) {
        int32_t d = 0;
        for (size_t i = 0; i < n; ++i) d += a[i] != b[i];
        return d;
    }
    // In mode 1 the two halves around the dash are counted apart and the worse one is the
    // distance: "ACG-TTA" against "ACC-TAT" gives 1 and 2, hence 2. A second shared dash ends the
    // comparison.
    int32_t count[2] = {0, 0};
    int seg = 0;
    for (size_t i = 0; i < n; ++i) {
        const bool da = a[i] == '-', db = b[i] == '-';
        if (da && db) {
            if (seg == 1) break;
            seg = 1;
            continue;
        }
        // Dashes at different places mean halves of different lengths. The maximum value keeps
        // such a pair from being chosen as a merge target, since the search there asks for
        // something strictly smaller.
        if (da || db) return INT32_MAX;
        count[seg] += a[i] != b[i];
    }
    return std::max(count[0], count[1]);
}

// ---- plain model --------------------------------------------------------------------

void BarcodeECCModelBase::init(const Read* read, const char* algoName)
{
    // Lock-free way out once the mode is settled; -1 means undecided.
    const int32_t m = mode();
    if (m == 0 || m == 1) return;
    size_t n = 0;
    const char* v = umiValue(read, tag_, n);
    if (!v) throw RuntimeError(format_message("%s: invalid %s tag\n", algoName, tag_.c_str()));
    bool bad = false;
    {
        std::lock_guard<std::mutex> lock(modelMutex());
        // Tested again under the lock, since another thread may have decided in the meantime. The
        // first read to get here fixes the form for the whole model.
        if (mode() == -1) {
            if (isSuffixed(v, n)) {
                mode_.store(1, std::memory_order_release);
                bad = n < 3 || v[n - 1] > '2';
            } else {
                mode_.store(0, std::memory_order_release);
            }
        }
    }
    // Thrown after the lock is released. The mode stays at 1 even then, so later calls to init()
    // return at once.
    if (bad)
        throw RuntimeError(
            format_message("%s: Invalid %s tag value %s in read %s\n", algoName, tag_.c_str(), v, nameOf(read)));
}

std::string_view BarcodeECCModelBase::umiKey(const Read* read, SmallStringStore& store, std::string& scratch) const
{
    size_t n = 0;
    const char* v = umiValue(read, tag_, n);
    if (!v) throw RuntimeError(format_message("invalid %s tag\n", tag_.c_str()));
    // An undecided mode is handled as plain, which would leave a strand suffix in the key; hence
    // init() comes first.
    if (mode() != 1) {
        // An unchanged pointer means no table entry was found, and the known length can be used.
        // Otherwise the text belongs to the table and is measured.
        const char* c = correct(v);
        return std::string_view(c, c == v ? n : std::strlen(c));
    }
    // Every value must have the form of the first one; a short value would
    // otherwise give a negative UMI length.
    if (n < 3 || !isSuffixed(v, n))
        throw RuntimeError(format_message("Invalid %s tag value %s in read %s\n", tag_.c_str(), v, nameOf(read)));
    const char* c = correctInto(v, scratch);
    // Dropping the two suffix characters gives "ACG-TTA-1" and "ACG-TTA-2" the same key, so both
    // strands land in one group.
    if (c == v) return std::string_view(v, n - 2);
    // The corrected text holds the UMI without its strand suffix.
    const size_t len = std::strlen(c);
    // The scratch buffer is overwritten by the next read, so a corrected key needs a lasting copy
    // in the store.
    return std::string_view(store.add(c, len), len);
}

void BarcodeECCModelBase::collectPaired(const PairedReadCluster& in, GroupMap<std::pair<Read*, Read*>>& groups,
                                        SmallStringStore& store) const
{
    std::string scratch;
    for (const auto& p : in.reads) groups[umiKey(p.first, store, scratch)].push_back(p);
}

void BarcodeECCModelBase::collectSingle(const SingleReadCluster& in, GroupMap<Read*>& groups,
                                        SmallStringStore& store) const
{
    std::string scratch;
    for (Read* r : in.reads) groups[umiKey(r, store, scratch)].push_back(r);
}

// Moves reads that are alone under their UMI into the nearest group of equal key length within the
// allowed distance. Groups are sorted by ascending size and the singletons walked from the last to
// the first, looking only at later entries. With sizes 1, 1, 1, 4, 9 the walk takes indexes 2, 1,
// 0. A target has therefore had its own turn already, so no read moves twice.
template <typename Member>
void BarcodeECCModelBase::mergeSingles(GroupMap<Member>& groups, std::deque<BarcodeMatchNote>* notes) const
{
    struct Entry {
        int64_t count;
        std::string_view key;
        std::vector<Member>* members;
    };
    std::vector<Entry> entries;
    entries.reserve(groups.size());
    for (auto& [key, members] : groups) entries.push_back({int64_t(members.size()), key, &members});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.count != b.count) return a.count < b.count;
        if (a.key.size() != b.key.size()) return a.key.size() < b.key.size();
        return a.key < b.key;
    });
    size_t v = 0;
    while (v < entries.size() && entries[v].count == 1) ++v;
    const int32_t maxEdit = maxEditDistance();
    const int32_t m = mode();
    for (size_t w = v; w-- > 0;) {
        Entry& moved = entries[w];
        if (moved.members->empty()) continue;
        int32_t best = INT32_MAX;
        Entry* target = nullptr;
        // Runs from the largest group downwards; as only a strictly smaller distance replaces the
        // best, ties go to the larger group.
        for (size_t j = entries.size(); j-- > w + 1;) {
            Entry& c = entries[j];
            if (c.key.size() != moved.key.size() || c.members->empty()) continue;
            const int32_t d = umiDistance(moved.key, c.key, m);
            if (d < best) {
                best = d;
                target = &c;
                if (d == 1) break;
            }
        }
        if (!target || best > maxEdit) continue;
        // The size before the merge, which is what the notes report.
        const int32_t size = int32_t(target->members->size());
        if (notes) {
            char line[240] = "";
            if (debugTagMatch_)
                std::snprintf(line, sizeof line, "%s tag match %.*s --> %.*s (size %d) ed %d out of %d\n",
                              nameOf(firstRead(moved.members->front())), int(moved.key.size()), moved.key.data(),
                              int(target->key.size()), target->key.data(), size, best,
                              int(entries.size() - w - 1));
            for (const Member& mem : *moved.members) noteMember(*notes, mem, best, size, line);
        }
        for (Member& mem : *moved.members) target->members->push_back(mem);
        moved.members->clear();
    }
}

template <typename Cluster, typename Member>
void BarcodeECCModelBase::split(const Cluster& in, GroupMap<Member>& groups, std::vector<Cluster>& out) const
{
    // Sorted by UMI so that the output never depends on hash order.
    std::vector<std::pair<std::string_view, std::vector<Member>*>> order;
    // Groups emptied by mergeSingles() remain in the map and are skipped here.
    for (auto& [key, members] : groups)
        if (!members.empty()) order.emplace_back(key, &members);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The shell carries the common fields and coordinates but not the read list, so copying it for
    // each group stays cheap.
    Cluster shell;
    static_cast<ReadCluster&>(shell) = static_cast<const ReadCluster&>(in);
    copyCoordinates(shell, in);
    for (auto& [key, members] : order) {
        Cluster c = shell;
        c.reads = std::move(*members);
        setLabel(c.barcode, key, in.barcode);
        out.push_back(std::move(c));
    }
}

template <typename Cluster>
void BarcodeECCModelBase::splitByUmi(const Cluster& in, Cluster* owned, std::vector<Cluster>& out,
                                     std::deque<BarcodeMatchNote>* notes) const
{
    using Member = typename decltype(Cluster::reads)::value_type;
    // Declared before the group map so that it is destroyed after it; corrected keys point into
    // this store.
    SmallStringStore store;
    std::string scratch;
    // Most families carry one UMI: keys are gathered first, and the group
    // map is built only when they differ. Every key is read (and checked)
    // before anything is appended.
    thread_local std::vector<std::string_view> keys;
    // The vector keeps its capacity between calls on a thread, but its old views may dangle, so it
    // is cleared before use.
    keys.clear();
    for (const Member& m : in.reads) keys.push_back(umiKey(firstRead(m), store, scratch));
    if (keys.empty()) return;
    if (std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return k == keys[0]; })) {
        Cluster c;
        if (owned)
            c = std::move(*owned);
        else
            c = in;
        // Still valid after the move above: the key points into a read tag, the store or the
        // design table, not into the cluster.
        setLabel(c.barcode, keys[0], c.barcode);
        out.push_back(std::move(c));
        return;
    }
    GroupMap<Member> groups;
    for (size_t i = 0; i < keys.size(); ++i) groups[keys[i]].push_back(in.reads[i]);
    // A negative limit switches merging off.
    if (maxEditDistance() >= 0) mergeSingles(groups, notes);
    split(in, groups, out);
}

void BarcodeECCModelBase::correctPaired(const PairedReadCluster& in, std::vector<PairedReadCluster>& out,
                                        std::deque<BarcodeMatchNote>* notes) const
{
    splitByUmi<PairedReadCluster>(in, nullptr, out, notes);
}

// Passes the same object as input and as owned, so a family with a single UMI is moved whole
// instead of having its read list copied.
void BarcodeECCModelBase::correctPaired(PairedReadCluster&& in, std::vector<PairedReadCluster>& out,
                                        std::deque<BarcodeMatchNote>* notes) const
{
    splitByUmi<PairedReadCluster>(in, &in, out, notes);
}

void BarcodeECCModelBase::correctSingle(const SingleReadCluster& in, std::vector<SingleReadCluster>& out,
                                        std::deque<BarcodeMatchNote>* notes) const
{
    splitByUmi<SingleReadCluster>(in, nullptr, out, notes);
}

void BarcodeECCModelBase::correctSingle(SingleReadCluster&& in, std::vector<SingleReadCluster>& out,
                                        std::deque<BarcodeMatchNote>* notes) const
{
    splitByUmi<SingleReadCluster>(in, &in, out, notes);
}

// ---- design barcodes ----------------------------------------------------------------

const char* BarcodeECCModelWithDesign::correct(const char* text) const
{
    // An exact design barcode returns the table's own copy, so a different pointer does not imply
    // different letters.
    const auto it = design_.find(std::string_view(text));
    return it == design_.end() ? text : it->second;
}

// Corrects both halves of a suffixed value separately. For "AAC-GGT-1" the buffer receives
// "AAC-GGT" without the suffix, as umiKey() expects. With fewer than two dashes, or when neither
// half changes, the original pointer comes back.
const char* BarcodeECCModelWithDesign::correctInto(const char* text, std::string& buffer) const
{
    const char* dash1 = std::strchr(text, '-');
    const char* dash2 = dash1 ? std::strchr(dash1 + 1, '-') : nullptr;
    if (!dash2) return text;
    bool changed = false;
    buffer.clear();
    auto half = [&](const char* from, const char* to) {
        const std::string part(from, to);
        const char* c = correct(part.c_str());
        // Compared by content because correct() returns another pointer even for an exact match.
        if (std::strcmp(c, part.c_str()) != 0) changed = true;
        buffer.append(c, part.size() <= std::strlen(c) ? part.size() : std::strlen(c));
    };
    half(text, dash1);
    buffer += '-';
    half(dash1 + 1, dash2);
    return changed ? buffer.c_str() : text;
}

bool BarcodeECCModelWithDesign::setDesignBarcodes(const std::vector<std::string>& barcodes)
{
    int32_t edMin = INT32_MAX;
    const size_t over = barcodes.empty() ? 0 : barcodes[0].size();
    for (size_t i = 0; i < barcodes.size(); ++i)
        for (size_t j = i + 1; j < barcodes.size(); ++j) {
            if (barcodes[i].size() != barcodes[j].size()) continue;
            const size_t n = std::min(over, barcodes[i].size());
            int32_t d = 0;
            for (size_t k = 0; k < n; ++k) d += barcodes[i][k] != barcodes[j][k];
            edMin = std::min(edMin, d);
        }
    std::fprintf(stderr, "ed_min = %d\n", edMin);
    // At distance 1 a barcode would also be a one-letter variant of another, and duplicates give
    // 0. Both are refused before the table is touched. With no comparable pair the minimum stays
    // at INT32_MAX and passes.
    if (edMin < 2) return false;
    auto store = [&](const std::string& text) {
        // The terminator is stored but left out of the view, because correct() hands these
        // pointers out as C strings.
        return std::string_view(store_.add(text.c_str(), text.size() + 1), text.size());
    };
    // Enters each barcode and all its one-letter substitutions: 8 letters from A, C, G, T give 1 +
    // 8 * 4 = 33 entries. Barcodes at distance 2 can share a variant, as "AA" and "CC" share "AC";
    // running backwards lets the lower index win.
    for (size_t i = barcodes.size(); i-- > 0;) {
        const std::string& bc = barcodes[i];
        const std::string_view self = store(bc);
        design_[self] = self.data();
        for (size_t k = 0; k < bc.size(); ++k)
            for (char letter : {'A', 'C', 'G', 'T', 'N'}) {
                if (letter == bc[k]) continue;
                std::string variant = bc;
                variant[k] = letter;
                const auto it = design_.find(variant);
                if (it != design_.end())
                    it->second = self.data();
                else
                    design_.emplace(store(variant), self.data());
            }
    }
    return true;
}

// Cuts the list at its steepest rise in count and keeps what follows, so it relies on ascending
// counts. For 2, 3, 100, 120 the ratios are about 1.22, 5.77 and 1.10, so k is 1 and the last two
// remain.
bool BarcodeECCModelWithDesign::learnDesignBarcodes(const std::vector<std::pair<long, std::string>>& observed)
{
    long k = -1;
    if (observed.size() >= 2) {
        double bestRatio = -1;
        for (size_t i = 0; i + 1 < observed.size(); ++i) {
            const double ratio =
                std::sqrt(double(observed[i + 1].first)) / std::sqrt(double(std::max(observed[i].first, 0L)));
            if (ratio > bestRatio) {
                bestRatio = ratio;
                k = long(i);
            }
        }
    }
    std::fprintf(stderr, "k_min = %d cnt = %ld\n", int(k), k >= 0 ? observed[size_t(k)].first : 0L);
    std::vector<std::string> keep;
    // With fewer than two entries k is still -1, so the loop starts at 0 and keeps everything.
    for (size_t i = size_t(k + 1); i < observed.size(); ++i) keep.push_back(observed[i].second);
    return setDesignBarcodes(keep);
}
