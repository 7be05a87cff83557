/*
 * Checks user-given VCF records against the reference and reports the ones left out. A
 * GivenRecordCheck gathers notes between begin and take; a GivenRecordTally merges the notes shard
 * by shard, warns about the first mismatches as they arrive and prints totals in report. Since
 * neighbouring shards can note the same record, the tally remembers position and key of those seen
 * and counts each once. It expects the shards of a contig together and in ascending order.
 */
#include "algo/vcall/base/GivenRecords.h"

#include <cctype>
#include <cstdio>
#include <functional>
#include <string_view>

#include "base/StringUtil.h"
#include "readdata/ref/FAHandle.h"

namespace {

using Event = VCFCache::Event;

// REF as a message shows it: a long one by its first bases and its length.
constexpr size_t kShownRefBases = 30;

// Regions and windows begin at most this far before their shard's start, so
// no later shard of the contig takes a record whose POS lies further behind.
constexpr uint32_t kShardReach = 100000;

// A missing column reads as empty text, so callers need no check of their own.
std::string_view column(const Event& ev, Event::Column c)
{
    return ev.has(c) ? std::string_view(ev.column(c), ev.length(c)) : std::string_view();
}

GivenRecordNotes::Record recordOf(const Event& ev)
{
    GivenRecordNotes::Record r;
    r.pos = ev.pos;
    const std::string_view ref = column(ev, Event::kRef), alt = column(ev, Event::kAlt);
    const std::hash<std::string_view> h;
    // Multiplying one hash before the XOR makes the order matter; otherwise A to C and C to A at
    // one position would share a key and count as one record.
    r.key = h(ref) * 0x9E3779B97F4A7C15ull ^ h(alt);
    // A REF of 45 bases is shown as its first 30 followed by "... (45 bases)".
    if (ref.size() <= kShownRefBases)
        r.ref = ref;
    else
        r.ref = std::string(ref.substr(0, kShownRefBases)) + "... (" + std::to_string(ref.size()) + " bases)";
    return r;
}

const char* records(uint64_t n) { return n == 1 ? "record" : "records"; }

} // namespace

void GivenRecordNotes::clear()
{
    mismatched.clear();
    repeated.clear();
    used = false;
}

void GivenRecordCheck::begin(FAHandle* reference, const char* contig)
{
    // Only the pointers are kept, so the reference and the contig name must stay valid while
    // records are checked.
    reference_ = reference;
    contig_ = contig;
    notes_.clear();
}

// Compares REF with the reference, ignoring case, and notes the first base that differs. bases
// covers [start, start + len) of the contig.
bool GivenRecordCheck::refAgrees(const Event& ev, const char* bases, uint32_t start, size_t len)
{
    const char* ref = ev.column(Event::kRef);
    // A symbolic REF has no bases to compare and is accepted.
    if (ref[0] == '<') return true;
    const uint32_t n = ev.length(Event::kRef);
    // Reads the reference only if REF leaves the window: with a window of 1000 to 1200, five bases
    // at 1198 end at 1203 and need it. The sum is taken in 64 bits so that it cannot wrap. If the
    // read yields nothing, the overlap with the window is still compared.
    if ((ev.pos < start || uint64_t(ev.pos) + n > uint64_t(start) + len) && reference_ && contig_) {
        outside_.resize(n);
        const int got = reference_->read(contig_, ev.pos, ev.pos + n, outside_.data());
        if (got > 0) {
            bases = outside_.data();
            start = ev.pos;
            len = size_t(got); // short where the contig ends
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t at = uint64_t{ev.pos} + i;
        // Positions without a reference base count as agreeing.
        if (at < start || at >= uint64_t{start} + len) continue;
        const char r = static_cast<char>(std::toupper(static_cast<unsigned char>(ref[i])));
        const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(bases[at - start])));
        // An N in REF agrees with any base, but an N in the reference does not excuse another
        // letter in REF.
        if (r == 'N' || r == b) continue;
        GivenRecordNotes::Record rec = recordOf(ev);
        rec.base = b;
        rec.at = static_cast<uint32_t>(at);
        notes_.mismatched.push_back(std::move(rec));
        return false;
    }
    return true;
}

void GivenRecordCheck::noteRepeated(const Event& ev) { notes_.repeated.push_back(recordOf(ev)); }

GivenRecordNotes GivenRecordCheck::take()
{
    GivenRecordNotes out = std::move(notes_);
    // Moving leaves the lists in an unspecified state and the used flag as it was, so both are
    // reset for the next shard.
    notes_.clear();
    return out;
}

void GivenRecordTally::take(const Shard& shard, GivenRecordNotes& notes, const std::string& algo,
                            const std::string& path)
{
    // Has to come before the early return, since a shard without complaints may be the one that
    // used a record.
    used_ = used_ || notes.used;
    if (notes.mismatched.empty() && notes.repeated.empty()) return;
    const char* contig = shard.contig ? shard.contig : "";
    // Positions are comparable only within one contig, so the memory starts afresh when the contig
    // changes.
    if (contig_ != contig) {
        contig_ = contig;
        seenMismatched_.clear();
        seenRepeated_.clear();
    }
    // Forget what lies far behind: a long file of another assembly keeps
    // only the records near the shards to come.
    const uint32_t from = shard.start > kShardReach ? shard.start - kShardReach : 0;
    // For a shard starting at 250000, entries before 150000 go. Key 0 is the smallest, so an entry
    // at exactly 150000 stays.
    for (auto* seen : {&seenMismatched_, &seenRepeated_}) seen->erase(seen->begin(), seen->lower_bound({from, 0}));

    for (const GivenRecordNotes::Record& r : notes.mismatched) {
        if (!seenMismatched_.emplace(r.pos, r.key).second) continue;
        // Every new mismatch is counted, but only the first kNamed are printed one by one.
        if (++mismatched_ > kNamed) continue;
        // Positions are 0-based inside and are printed 1-based, as in a VCF.
        std::fprintf(stderr,
                     "Warning: %s: skipping the given record at %s:%u of %s: its REF %s disagrees with the "
                     "reference (%c at %u)\n",
                     algo.c_str(), contig, r.pos + 1, path.c_str(), r.ref.c_str(), r.base, r.at + 1);
    }
    for (const GivenRecordNotes::Record& r : notes.repeated) {
        if (!seenRepeated_.emplace(r.pos, r.key).second) continue;
        if (repeated_++ == 0) firstRepeat_ = std::string(contig) + ":" + std::to_string(uint64_t(r.pos) + 1);
    }
}

// Meant to be called once all shards are taken, since it prints the totals as they stand and
// changes nothing.
void GivenRecordTally::report(const std::string& algo, const std::string& path, const std::string& referencePath) const
{
    if (mismatched_ > 0) {
        const std::string named = mismatched_ > kNamed ? "the first " + std::to_string(kNamed) + " are named above"
                                  : mismatched_ == 1 ? "named above"
                                                     : "each named above";
        const std::string fix =
            bcftoolsCopyCommand("norm -c x -f " + shellWord(referencePath), path, ".checked.vcf.gz");
        std::fprintf(stderr,
                     "Warning: %s: %llu given %s of %s skipped in all, the REF disagreeing with the reference (%s). "
                     "A file made against another reference cannot be used; to leave such records out beforehand: "
                     "%s\n",
                     algo.c_str(), static_cast<unsigned long long>(mismatched_), records(mismatched_), path.c_str(),
                     named.c_str(), fix.c_str());
    }
    if (repeated_ > 0)
        std::fprintf(stderr,
                     "Warning: %s: %llu given %s of %s left out: an earlier record at the same position gives the "
                     "alleles there, as at a split multi-allelic site (the first at %s); records of one site are "
                     "joined into one by: %s\n",
                     algo.c_str(), static_cast<unsigned long long>(repeated_), records(repeated_), path.c_str(),
                     firstRepeat_.c_str(), bcftoolsCopyCommand("norm -m +any", path, ".joined.vcf.gz").c_str());
    // Independent of the counts above: a file with no records in the called regions also ends
    // here.
    if (!used_)
        std::fprintf(stderr, "Warning: %s: no given record of %s was usable, so none of its alleles was called\n",
                     algo.c_str(), path.c_str());
}
