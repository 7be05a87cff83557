/*
 * Matches reads to the amplicons of a table and cuts the bases outside the insert, by lowering
 * their qualities or by clipping. parse reads the options, init loads the table and its reference
 * bases into a shared panel, and clone hands that panel to copies with counters of their own.
 * filterRead then runs matchAmplicon, which picks an amplicon and the sides to trim, and
 * bam1_trim, which edits a copy of the record. The two share best_, the bounds of a rescue
 * alignment, so they must run in that order on the same read. Copies add their counts to the
 * parent when destroyed, and writeReport prints them.
 */
#include "algo/rewrite/TrimPrimer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "algo/align/sw/Cigar.h"
#include "algo/align/sw/SmithWaterman.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/ref/Contig.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Serialises the copies' merges into their parents' statistics.
std::mutex g_statsMutex;

// Read once at start-up: prints each accepted rescue alignment.
const int kDebugSw = [] {
    const char* v = std::getenv("dbg_amplicon_sw");
    return v ? std::atoi(v) : 0;
}();

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

uint32_t op(uint32_t c) { return bam_cigar_op(c); }
uint32_t len(uint32_t c) { return bam_cigar_oplen(c); }

// Appends an operation, merging it into the last one of the same kind.
void pushOp(std::vector<uint32_t>& cigar, uint32_t length, uint32_t kind)
{
    // Zero lengths are dropped, so callers can pass a fully cut operation or an absent hard clip
    // without testing for it.
    if (length == 0) return;
    if (!cigar.empty() && op(cigar.back()) == kind)
        cigar.back() = bam_cigar_gen(len(cigar.back()) + length, kind);
    else
        cigar.push_back(bam_cigar_gen(length, kind));
}

// The same as pushOp at the front: 10S put before 5S gives 15S.
void prependOp(std::vector<uint32_t>& cigar, uint32_t length, uint32_t kind)
{
    if (length == 0) return;
    if (!cigar.empty() && op(cigar.front()) == kind)
        cigar.front() = bam_cigar_gen(len(cigar.front()) + length, kind);
    else
        cigar.insert(cigar.begin(), bam_cigar_gen(length, kind));
}

// A table column: an unsigned number below 2^32 (base detected as C does,
// text after the digits ignored). False for no digits, a sign or overflow;
// out then holds what was read, for the checks that still run.
bool parseColumn(const std::string& text, uint32_t* out)
{
    const char* p = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 reads "0x1F" as 31 and "010" as 8.
    const unsigned long long v = std::strtoull(p, &end, 0);
    *out = uint32_t(v);
    if (end == p) {
        *out = 0;
        return false;
    }
    // strtoull accepts a minus and negates the value in its unsigned type, so a negative text
    // could come out as a small number; the first character is tested for that reason.
    return text[0] != '-' && errno != ERANGE && v <= UINT32_MAX;
}

// Fields of one trimmed table line: tabs separate one by one, runs of spaces
// as one; an empty field ends the line.
void cutFields(const char* p, std::vector<std::string>& fields)
{
    fields.clear();
    for (;;) {
        const char* start = p;
        while (*p && *p != '\t' && *p != ' ') ++p;
        // Two tabs in a row make an empty field: "chr1", two tabs and "5" give one field, and the
        // caller's field count then rejects the line.
        if (p == start) return;
        fields.emplace_back(start, size_t(p - start));
        if (!*p) return;
        if (*p++ == ' ')
            while (*p == ' ') ++p;
    }
}

} // namespace

// ---- ReadLiteOnRead ----------------------------------------------------------------

const char* ReadLiteOnRead::qname() { return read_->qname; }
const char* ReadLiteOnRead::contigName() { return read_->contigName(); }
const char* ReadLiteOnRead::mateContigName() { return read_->mateContigName(); }
int ReadLiteOnRead::length() { return read_->l_qseq; }
int ReadLiteOnRead::flag() { return read_->flag; }
const char* ReadLiteOnRead::bases() { return read_->getBases(); }
int ReadLiteOnRead::pos() { return read_->pos; }
int ReadLiteOnRead::end() { return read_->end; }
int ReadLiteOnRead::matePos() { return read_->mpos; }
int ReadLiteOnRead::insertSize() { return read_->isize; }
void ReadLiteOnRead::softClips(int* leading, int* trailing)
{
    uint32_t lead = 0, trail = 0;
    read_->getSoftClips(lead, trail);
    *leading = int(lead);
    *trailing = int(trail);
}

// ---- the panel ---------------------------------------------------------------------

// What the parsed trimmer builds once and its copies only read.
struct TrimPrimer::Panel {
    // The index points into this vector, so it must not grow or be reordered once the index is
    // built.
    std::vector<Amplicon> amplicons;
    // An amplicon is entered under its pcr_start and its pcr_end, so a search around either end of
    // a read finds it.
    std::map<std::string, PositionIndex> index; // contig -> both PCR ends of each amplicon
    std::vector<Contig> contigs;
    std::map<std::string, int> contigByName;
    SMITHWATERMAN::Parameters sw_params{1, -4, -6, -1};
};

// Starts with an empty panel of its own; clone replaces the copy's panel with the parent's.
TrimPrimer::TrimPrimer(std::string label) : label(std::move(label)), panel(std::make_shared<Panel>()) {}

TrimPrimer::~TrimPrimer()
{
    std::free(scratch_.data);
    std::free(built_.data);
    // parent_stats is a plain pointer, so the parent must outlive its copies. The lock is needed
    // because copies may be destroyed on different threads.
    if (is_clone && calc_stat && parent_stats) {
        std::lock_guard<std::mutex> lock(g_statsMutex);
        mergeStats(*parent_stats, stats);
    }
}

const std::vector<Amplicon>& TrimPrimer::amplicons() const
{
    return panel->amplicons;
}

// Take copies after init, since the size of their counters comes from the parent's. The panel is
// shared rather than copied, so init must not run again while copies are matching.
std::unique_ptr<TrimPrimer> TrimPrimer::clone()
{
    auto c = std::make_unique<TrimPrimer>(label);
    c->amplicon_table = amplicon_table;
    c->amplicon_tag = amplicon_tag;
    c->trim_base_qual = trim_base_qual;
    c->align_tol = align_tol;
    c->match_mode = match_mode;
    c->trim_mode = trim_mode;
    c->discard_unmatched = discard_unmatched;
    c->advanced_match = advanced_match;
    c->clip = clip;
    c->calc_stat = calc_stat;
    c->metrics = metrics;
    c->is_clone = true;
    c->panel = panel;
    // The copy counts from zero: what it adds back is only its own reads.
    c->stats.counters.assign(stats.counters.size(), AmpliconStats::Counts{});
    c->parent_stats = &stats;
    return c;
}

// ---- options -------------------------------------------------------------------------

bool TrimPrimer::parse(const char* params)
{
    // Null options succeed at once, before the test that an amplicon_table was given.
    if (!params) return true;
    const char* who = label.c_str();
    std::map<std::string, std::string> items;
    parseOptionMap(params, ",", "=", items);
    // Errors clear this flag and the loop goes on, so one run reports several bad options.
    bool ok = true;

    // A value out of range is stored clamped but still fails the parse: align_tol=150 stores 100,
    // prints the range and makes the result false. Numbers too big for long saturate in strtol and
    // end up here too.
    auto readInt = [&](const std::string& key, const std::string& value, long lo, long hi, int32_t& field) {
        char* end = nullptr;
        const long v = std::strtol(value.c_str(), &end, 0);
        if (end == value.c_str() || *end != '\0') { // "5x" is not a number
            std::fprintf(stderr, "%s: Invalid %s value %s\n", who, key.c_str(), value.c_str());
            ok = false;
            return;
        }
        field = int32_t(std::clamp(v, lo, hi));
        if (v < lo || v > hi) {
            std::fprintf(stderr, "%s: %s val %s is %s\n", who, key.c_str(), value.c_str(),
                         rangeText(unsigned(lo), unsigned(hi)).c_str());
            ok = false;
        }
    };

    for (const auto& [key, value] : items) {
        if (key == "amplicon_table") {
            amplicon_table = value;
        } else if (key == "metrics") {
            metrics = value;
            if (metrics.empty()) continue;
            // Proven writable without truncating a file that is already there
            // (it stays intact if the run fails before the report).
            const bool existed = ::access(metrics.c_str(), F_OK) == 0;
            FILE* f = std::fopen(metrics.c_str(), existed ? "a" : "w");
            if (!f) {
                std::fprintf(stderr, "Failed to open file %s: %s\n", metrics.c_str(), std::strerror(errno));
                ok = false;
                continue;
            }
            std::fclose(f);
            if (!existed) std::remove(metrics.c_str());
        } else if (key == "trim_base_qual") {
            const unsigned lo = 0, hi = 255;
            unsigned v = 0;
            // A return of 22 leaves the field alone, while 34 still stores v; both fail the parse.
            const int r = parseUnsignedInRange(value.c_str(), &lo, &hi, &v);
            if (r == 22) {
                std::fprintf(stderr, "%s: Invalid %s value %s\n", who, key.c_str(), value.c_str());
                ok = false;
                continue;
            }
            trim_base_qual = int32_t(v);
            if (r == 34) {
                std::fprintf(stderr, "%s: %s val %s is %s\n", who, key.c_str(), value.c_str(),
                             rangeText(lo, hi).c_str());
                ok = false;
            }
        } else if (key == "align_tol") {
            readInt(key, value, 0, 100, align_tol);
        } else if (key == "match_mode") {
            readInt(key, value, 0, 1, match_mode);
        } else if (key == "trim_mode") {
            readInt(key, value, 0, 1, trim_mode);
        } else if (key == "discard_unmatched") {
            readInt(key, value, 0, 1, discard_unmatched);
        } else if (key == "advanced_match") {
            readInt(key, value, 0, 9, advanced_match);
        } else if (key == "calc_stat") {
            readInt(key, value, 0, 1, calc_stat);
        } else if (key == "clip") {
            if (value == "low_bq") {
                clip = kLowBq;
            } else if (value == "soft") {
                clip = kSoft;
            } else if (value == "hard") {
                clip = kHard;
            } else {
                std::fprintf(stderr, "%s: Unknown clip value %s\n", who, value.c_str());
                ok = false;
            }
        } else if (key == "amplicon_tag") {
            // bam1_trim reads characters 0 and 1 of the tag, so the length has to be exactly two.
            if (value.size() != 2) {
                std::fprintf(stderr, "Invalid amplicon_tag '%s': 2 bytes exact\n", value.c_str());
                ok = false;
                continue;
            }
            amplicon_tag = value;
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", who, key.c_str());
            ok = false;
        }
    }
    // Done after the loop so that a metrics file turns counting on even if calc_stat=0 was given.
    if (!metrics.empty()) calc_stat = 1;
    if (amplicon_table.empty()) {
        std::fprintf(stderr, "%s: requires amplicon_table\n", who);
        ok = false;
    }
    return ok;
}

// ---- the amplicon table ----------------------------------------------------------------

bool TrimPrimer::loadAmpliconTable()
{
    const char* path = amplicon_table.c_str();
    std::unique_ptr<IOHandle> in(openIOHandleGz(path, "r"));
    if (!in) {
        std::fprintf(stderr, "Failed to open file %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::vector<Amplicon>& out = panel->amplicons;
    out.clear();
    // Contig and PCR bounds make up the key, so two rows that differ only in their insert or name
    // count as duplicates.
    std::set<std::tuple<std::string, uint32_t, uint32_t>> seen;
    std::vector<std::string> fields;
    char buf[1024];
    int line = 0;
    int errors = 0;
    int64_t n = 0;
    // Stops after about ten errors; a single line can add several. One byte of the buffer is held
    // back for the terminator written at buf[n].
    while (errors < 10 && (n = in->read_until(buf, sizeof buf - 1, '\n')) > 0) {
        // Skipped header and blank lines are counted too, so the number in a message is the line's
        // place in the file.
        ++line;
        buf[n] = '\0';
        if (buf[0] == '#' || std::strncmp(buf, "browser", 7) == 0 || std::strncmp(buf, "track", 5) == 0) continue;
        char* b = buf;
        char* e = buf + n;
        while (b < e && isSpace(*b)) ++b;
        while (e > b && isSpace(e[-1])) --e;
        *e = '\0';
        if (b == e) continue;
        cutFields(b, fields);
        // The columns are contig, PCR start, PCR end, name, score, strand, insert start and insert
        // end.
        if (fields.size() != 8) {
            std::fprintf(stderr, "Failed to parse line %d\n", line);
            ++errors;
            continue;
        }
        Amplicon a;
        a.chr = fields[0];
        a.bed_name = fields[3];
        a.bed_score = fields[4];
        a.bed_strand = fields[5];
        a.line = line;
        if (!parseColumn(fields[1], &a.pcr_start)) {
            std::fprintf(stderr, "Invalid PCR start value %s at line %d\n", fields[1].c_str(), line);
            ++errors;
        }
        if (!parseColumn(fields[2], &a.pcr_end)) {
            std::fprintf(stderr, "Invalid PCR end value %s at line %d\n", fields[2].c_str(), line);
            ++errors;
        }
        if (!parseColumn(fields[6], &a.insert_start)) {
            std::fprintf(stderr, "Invalid insert start value %s at line %d\n", fields[6].c_str(), line);
            ++errors;
        }
        if (!parseColumn(fields[7], &a.insert_end)) {
            std::fprintf(stderr, "Invalid insert end value %s at line %d\n", fields[7].c_str(), line);
            ++errors;
        }
        // These four tests keep pcr_start <= insert_start <= insert_end <= pcr_end, as in 100,
        // 120, 280, 300. Later code subtracts these unsigned values and would wrap if the order
        // were broken.
        if (a.pcr_start > a.pcr_end) {
            std::fprintf(stderr, "PCR start > PCR end at line %d\n", line);
            ++errors;
        }
        if (a.insert_end < a.insert_start) {
            std::fprintf(stderr, "insert end < insert start at line %d\n", line);
            ++errors;
        }
        if (a.insert_start < a.pcr_start) {
            std::fprintf(stderr, "insert start < PCR start at line %d\n", line);
            ++errors;
        }
        if (a.pcr_end < a.insert_end) {
            std::fprintf(stderr, "PCR end < insert end at line %d\n", line);
            ++errors;
        }
        // After the first error, further lines are still parsed for their messages but no longer
        // stored.
        if (errors) continue;
        if (!seen.emplace(a.chr, a.pcr_start, a.pcr_end).second) {
            std::fprintf(stderr, "Duplictated amplicon at line %d\n", line);
            ++errors;
            continue;
        }
        // The id is the amplicon's place in the vector; it also selects its entry in
        // stats.counters and is the value written to the record's tag.
        a.id = int64_t(out.size());
        out.push_back(std::move(a));
    }
    if (n < 0) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", line, in->errorText());
        ++errors;
    }
    if (errors) return false;
    // Built only now, because the vector moves its elements as it grows and would leave earlier
    // pointers dangling.
    panel->index.clear();
    for (const Amplicon& a : out) {
        PositionIndex& idx = panel->index[a.chr];
        // The upper_bound hint puts an entry behind those already at the same position, so equal
        // positions keep the table's order.
        idx.emplace_hint(idx.upper_bound(a.pcr_start), a.pcr_start, &a);
        idx.emplace_hint(idx.upper_bound(a.pcr_end), a.pcr_end, &a);
    }
    return true;
}

// Needs the options from parse. It loads the table, checks it against the reference, then sizes
// the counters and fetches the bases; copies are made after that.
bool TrimPrimer::init(FAHandle* reference)
{
    const char* who = label.c_str();
    if (!reference) {
        std::fprintf(stderr, "%s: requires reference\n", who);
        return false;
    }
    if (!loadAmpliconTable()) {
        std::fprintf(stderr, "%s: failed to load amplicon_table %s\n", who, amplicon_table.c_str());
        return false;
    }
    panel->contigs.clear();
    panel->contigByName.clear();
    reference->getContigs(panel->contigs, panel->contigByName);
    for (const Amplicon& a : panel->amplicons) {
        auto it = panel->contigByName.find(a.chr);
        if (it == panel->contigByName.end()) {
            std::fprintf(stderr, "%s: contig %s in the amplicon table don't match the reference", who,
                         a.chr.c_str());
            return false;
        }
        // Checked before anything is sized from the table.
        const uint32_t length = panel->contigs[size_t(it->second)].length;
        // pcr_end is exclusive, so an amplicon may end exactly at the contig's length.
        if (a.pcr_end > length) {
            std::fprintf(stderr, "%s: amplicon %s:%u-%u at line %d of %s ends past contig %s of %u bases\n", who,
                         a.chr.c_str(), a.pcr_start + 1, a.pcr_end, a.line, amplicon_table.c_str(), a.chr.c_str(),
                         length);
            return false;
        }
    }
    if (calc_stat) stats = AmpliconStats{};
    // Sized even when counting is off, with one entry per amplicon id.
    stats.counters.assign(panel->amplicons.size(), AmpliconStats::Counts{});
    for (Amplicon& a : panel->amplicons) {
        a.ref_bases.assign(a.pcr_end - a.pcr_start, 0);
        const int got = a.ref_bases.empty() ? 0 : reference->read(a.chr.c_str(), a.pcr_start, a.pcr_end, a.ref_bases.data());
        // A failed fetch does not fail init. The amplicon can still match by position; its empty
        // bases make the primer length 0, so rescueMatch passes over it.
        if (got < 0) {
            std::fprintf(stderr, "%s: failed to fetch reference %s:%u-%u\n", who, a.chr.c_str(), a.pcr_start + 1,
                         a.pcr_end);
            a.ref_bases.clear();
            continue;
        }
        // The rescue looks only at what the reference gave.
        a.ref_bases.resize(size_t(got));
    }
    return true;
}

// ---- matching ------------------------------------------------------------------------

const TrimPrimer::PositionIndex* TrimPrimer::contigIndex(const char* contig)
{
    if (!contig) return nullptr;
    // Consecutive reads mostly share a contig: one compare instead of a search.
    if (!cachedContig_ || cachedContigName_ != contig) {
        // A contig without amplicons is remembered as well, as a null index, so its reads skip the
        // search too. The flag tells an unused cache from one that holds an empty name.
        cachedContig_ = true;
        cachedContigName_ = contig;
        auto it = panel->index.find(cachedContigName_);
        cachedIndex_ = it == panel->index.end() ? nullptr : &it->second;
    }
    return cachedIndex_;
}

// Returns the amplicon and sets o to the sides to trim: 1 for the start, 2 for the end, 3 for
// both. The whole span is tried first; single ends follow, and they can yield a result only in
// match_mode 0.
const Amplicon* TrimPrimer::matchAmplicon(ReadLite& read, int* o)
{
    const int flag = read.flag();
    if ((flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) || read.length() == 0) {
        // filterRead also counts a null result as unmatched, so a skipped read shows up in both
        // numbers.
        if (calc_stat) ++stats.skipped;
        return nullptr;
    }
    // bam1_trim takes its bounds from best_ when the amplicon agrees, so a rescue left from an
    // earlier read must be cleared here.
    best_ = Rescue{};
    const char* contig = read.contigName();
    // A mapped read without a contig name cannot lie in any amplicon.
    if (!contig) return nullptr;

    const char* mateContig = read.mateContigName();
    const bool paired = flag & BAM_FPAIRED;
    // The mate's position is used only if both mates are mapped to one contig on opposite strands.
    // The negations reduce the two flag bits to truth values that can be compared.
    const bool pairTest = paired && !(flag & BAM_FMUNMAP) && (!(flag & BAM_FREVERSE) != !(flag & BAM_FMREVERSE)) &&
                          mateContig && std::strcmp(mateContig, contig) == 0;
    // The span to match is the whole fragment for such a pair. A forward read at 100 with insert
    // size 250 gives 100 to 350; its reverse mate gets the same from matePos 100 and its own end
    // 350.
    int64_t s, e;
    if (!pairTest) {
        s = read.pos();
        e = read.end();
    } else if (flag & BAM_FREVERSE) {
        s = read.matePos();
        e = read.end();
    } else {
        s = read.pos();
        e = int64_t(read.pos()) + read.insertSize();
    }
    *o = 3;
    bool pairAware = false;
    // An insert size of zero or below gives s >= e; the span is then not tried and pairAware stays
    // false, so matchEnds looks at the read's own end alone. Paired reads that fail the pair test
    // go the same way.
    if (!paired || (pairTest && s < e)) {
        pairAware = pairTest;
        if (const Amplicon* hit = findAmplicon(read, s, e, 3, advanced_match)) {
            countMatch(hit, hit, 3);
            return hit;
        }
    }
    if (match_mode == 0) {
        auto [a1, a2] = matchEnds(read, pairAware, o);
        countMatch(a1, a2, *o);
        // In this mode both sides are trimmed although a single end decided the match.
        if (trim_mode == 1) *o = 3;
        // The read's own end, or the start of an unpaired read, takes precedence over the other
        // match.
        return a1 ? a1 : a2;
    }
    // In this mode a read matching by one end is counted but not trimmed. The sides go to a local
    // variable so that the caller's o is left alone.
    if (calc_stat) {
        int ends = 0;
        auto [a1, a2] = matchEnds(read, pairAware, &ends);
        countMatch(a1, a2, ends);
    }
    return nullptr;
}

// For an unpaired read the pair is the match by start and the match by end. For a paired read it
// is the match by its own outer end and, if pairAware, the match by the mate's.
std::pair<const Amplicon*, const Amplicon*> TrimPrimer::matchEnds(ReadLite& read, bool pairAware, int* o)
{
    const int flag = read.flag();
    const bool paired = flag & BAM_FPAIRED;
    const Amplicon* a1 = nullptr;
    const Amplicon* a2 = nullptr;
    if (!paired) {
        *o = 0;
        a1 = findAmplicon(read, read.pos(), read.pos(), 1, 0);
        if (a1) *o = 1;
        a2 = findAmplicon(read, read.end(), read.end(), 2, 0);
        // Both bits are set only if both ends name the same amplicon. If they name different ones,
        // o stays 1 and the start decides.
        if (a2 && (!a1 || a1 == a2)) *o |= 2;
        // Tells countMatch that a lone a2 came from the read's own end and not from a mate.
        ownEndOnly_ = !a1;
        return {a1, a2};
    }
    const bool reverse = flag & BAM_FREVERSE;
    int64_t s = read.pos(), e = read.end();
    if (pairAware) {
        if (reverse)
            s = read.matePos();
        else
            e = int64_t(read.pos()) + read.insertSize();
    }
    *o = reverse ? 2 : 1;
    ownEndOnly_ = false;
    // The outer end of a reverse read is its right end, and of a forward read its left.
    const int64_t x = reverse ? e : s;
    a1 = findAmplicon(read, x, x, *o, 0);
    if (pairAware) {
        const int64_t y = reverse ? s : e;
        // 3 - o swaps the sides, 1 for 2 and 2 for 1.
        a2 = findAmplicon(read, y, y, 3 - *o, 0);
    }
    return {a1, a2};
}

// Looks for the closest amplicon around s and e. r chooses what is compared: 1 the PCR start, 2
// the PCR end, 3 both. An end further off than align_tol rules the amplicon out.
const Amplicon* TrimPrimer::findAmplicon(ReadLite& read, int64_t s, int64_t e, int r, int rescue)
{
    const PositionIndex* index = contigIndex(read.contigName());
    if (!index) return nullptr;
    const int64_t t = align_tol;
    // Clamped because positions are unsigned: with s 3 and a tolerance of 5, the cast below would
    // otherwise wrap to a huge key.
    const int64_t lo = s < t ? 0 : s - t;
    const int64_t hi = e + t;
    if (hi < 0 || lo > int64_t(UINT32_MAX)) return nullptr;

    const Amplicon* winner = nullptr;
    int64_t bestScore = INT64_MAX;
    for (auto it = index->lower_bound(uint32_t(lo)); it != index->end() && int64_t(it->first) <= hi; ++it) {
        const Amplicon& a = *it->second;
        if (int64_t(a.pcr_start) >= hi) break;
        if (int64_t(a.pcr_end) <= lo) continue;
        int64_t score;
        if (r == 2) {
            score = std::abs(int64_t(a.pcr_end) - e);
            if (score > t) continue;
        } else {
            // For an amplicon of 100 to 300 and a span of 103 to 298, the distances are 3 and 2
            // and the score is 5.
            const int64_t dS = std::abs(int64_t(a.pcr_start) - s);
            const int64_t dE = r == 3 ? std::abs(int64_t(a.pcr_end) - e) : 0;
            if (dS > t || dE > t) continue;
            score = dS + dE;
        }
        // An amplicon can come up twice, once for either end, with the same score. The strict
        // comparison then changes nothing, and among ties the one met first stays.
        if (score < bestScore) {
            bestScore = score;
            winner = &a;
        }
    }
    // The rescue is tried for the two-ended search alone, and only if positions gave no match.
    if (winner || r != 3 || rescue == 0) return winner;
    return rescueMatch(read, *index, s, e, lo, hi);
}

// Handles a read with one end in place and the other out of tolerance but soft-clipped. The
// clipped bases are aligned to the primer on that side, and a good enough alignment sets the trim
// bounds in best_.
const Amplicon* TrimPrimer::rescueMatch(ReadLite& read, const PositionIndex& index, int64_t s, int64_t e,
                                        int64_t lo, int64_t hi)
{
    const int64_t t = align_tol;
    int leading = 0, trailing = 0;
    read.softClips(&leading, &trailing);
    const char* bases = nullptr;
    Cigar cigar;
    for (auto it = index.lower_bound(uint32_t(lo)); it != index.end() && int64_t(it->first) <= hi; ++it) {
        const Amplicon& a = *it->second;
        if (int64_t(a.pcr_start) >= hi) break;
        if (int64_t(a.pcr_end) <= lo) continue;
        const int64_t dS = std::abs(int64_t(a.pcr_start) - s);
        const int64_t dE = std::abs(int64_t(a.pcr_end) - e);
        if (dS > t && dE > t) continue;
        const bool left = leading > 0 && dS > t;
        const bool right = trailing >= 1 && dE > t;
        // With both ends off already excluded, left and right cannot both be true, so this drops
        // amplicons whose distant end has no soft clip to examine.
        if (left == right) continue;

        // Fetched at the first candidate that needs them, so reads without one save the work.
        if (!bases) bases = read.bases();
        const int64_t refLen = int64_t(a.ref_bases.size());
        const char* clipBases = left ? bases : bases + (read.length() - trailing);
        const int clipLen = left ? leading : trailing;
        // Primer bounds inside what the reference returned.
        int64_t pBegin = left ? 0 : int64_t(a.insert_end) - a.pcr_start;
        // Offsets count from pcr_start. For PCR bounds 100 to 300 and insert 120 to 280, the left
        // primer is [0, 20) and the right one [180, 200).
        int64_t pEnd = left ? int64_t(a.insert_start) - a.pcr_start : int64_t(a.pcr_end) - a.pcr_start;
        // The reference may have returned fewer bases than asked for; the limit keeps the aligner
        // from reading past them.
        pBegin = std::min(pBegin, refLen);
        pEnd = std::min(pEnd, refLen);
        const int primerLen = int(pEnd - pBegin);
        if (clipLen < 4 || primerLen < 4) continue;

        cigar.clear();
        SMITHWATERMAN::SWAlignmentResult result(&cigar);
        SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::ClipOverhangs);
        aligner.align(result, clipBases, clipLen, a.ref_bases.data() + pBegin, primerLen, panel->sw_params);
        // c sums the operations that consume reference. The clip takes the reference's place in
        // this alignment, so c is the stretch of the clip lying under the primer, and fewer than 4
        // bases is no evidence.
        int c = 0;
        for (uint32_t x : cigar)
            if (bam_op_consumes_ref(op(x)) && op(x) != BAM_CPAD) c += int(len(x));
        if (c < 4) continue;

        const int offset = result.alignmentOffset;
        Rescue cand;
        cand.amplicon = &a;
        if (left) {
            // Clip bases are numbered as if they were aligned, so the clip begins at pos -
            // leading. With pos 130, 30 clipped bases, offset 4 and c 20, the primer ends at 124.
            // bam1_trim numbers the bases the same way and cuts 24 of them.
            const int64_t l = std::max<int64_t>(0, int64_t(read.pos()) - leading + offset + c);
            cand.left = uint32_t(std::min<int64_t>(l, UINT32_MAX));
            // Keeps the right bound from falling below the left one if the primer was found beyond
            // the insert's end.
            cand.right = std::max(cand.left, a.insert_end);
            // The score is the distance of the end that did fit, since the other is known to be
            // off.
            cand.score = dE;
        } else {
            cand.left = a.insert_start;
            // The trailing clip begins at the read's end, so the primer starts offset bases later:
            // end 270 and offset 5 give 275, and trimming runs from there.
            const int64_t r = std::max<int64_t>(a.insert_start, int64_t(read.end()) + offset);
            cand.right = uint32_t(std::min<int64_t>(r, UINT32_MAX));
            cand.score = dS;
        }
        if (kDebugSw) {
            std::string text = cigar.empty() ? "*" : "";
            for (uint32_t x : cigar) text += std::to_string(len(x)) + BAM_CIGAR_LETTERS[op(x)];
            std::fprintf(stderr, "%c %d\t%s new cigar %s wr1 %d match len %d\n", left ? 'L' : 'R',
                         int(left ? dS : dE), read.qname(), text.c_str(), offset, c);
            // The primer under the clip bases it aligned to.
            std::fprintf(stderr, "%*s%.*s\n", 0, "", clipLen, clipBases);
            std::fprintf(stderr, "%*s%.*s\n", std::max(offset, 0), "", primerLen, a.ref_bases.data() + pBegin);
        }
        // The strict comparison keeps the first of equally scored candidates.
        if (!best_.amplicon || cand.score < best_.score) best_ = cand;
    }
    return best_.amplicon;
}

// Credits one amplicon per read, a1 if there is one and otherwise a2, and picks the start, end or
// both counter from o.
void TrimPrimer::countMatch(const Amplicon* a1, const Amplicon* a2, int o)
{
    if (!calc_stat) return;
    const Amplicon* a = a1 ? a1 : a2;
    if (a && size_t(a->id) < stats.counters.size()) {
        AmpliconStats::Counts& c = stats.counters[size_t(a->id)];
        ++c.total_matches;
        // o describes the end that gave a1. For a lone a2 of a paired read it has to be turned
        // round: a forward read has o 1, yet its mate's end matched, so match_end grows.
        if (a1) {
            if (o == 1) ++c.match_start;
            if (o == 2) ++c.match_end;
            if (o == 3) ++c.match_both;
        } else if (o == 1 || (o == 2 && ownEndOnly_)) {
            // A paired read's a2 is the far end of its fragment; an
            // unpaired read's is its own end.
            ++c.match_end;
        } else if (o == 2) {
            ++c.match_start;
        }
    }
    // The two reads of a fragment see the same two amplicons in opposite order, so taking the
    // ascending order alone avoids counting the fragment twice.
    if (a1 && a2 && a1->id < a2->id) ++stats.cross[{int32_t(a1->id), int32_t(a2->id)}];
}

// ---- trimming ---------------------------------------------------------------------------

void TrimPrimer::makeUnmapped(bam1_t* b)
{
    b->flag = uint16_t((b->flag | BAM_FUNMAP) & ~BAM_FPROPER_PAIR);
    b->mapq = 0;
    // The CIGAR sits between the name and the bases in 4-byte words, so what follows it moves down
    // by that much. The ranges overlap, hence memmove.
    const int32_t bytes = 4 * b->n_cigar;
    uint8_t* cigar = b->data + b->l_qname;
    std::memmove(cigar, cigar + bytes, size_t(b->data_len - b->l_qname - bytes));
    b->data_len -= bytes;
    b->n_cigar = 0;
    // Bins of 16384 bases start at number 4681 in the BAM index scheme, and a record of length one
    // fits a single such bin: pos 32768 gives 4683.
    b->bin = uint16_t(4681 + (b->pos >> 14));
    b->end = b->pos + 1;
}

// Call it directly after matchAmplicon for the same read: best_ must still belong to it, and b
// must be a copy of the read behind the view, whose soft clips are used here.
void TrimPrimer::bam1_trim(const Amplicon* a, ReadLite& read, bam1_t* b, int o, int clipMode)
{
    int leading = 0, trailing = 0;
    read.softClips(&leading, &trailing);

    // One amplicon tag per record, also when the read was trimmed before.
    const char tag[2] = {amplicon_tag[0], amplicon_tag[1]};
    if (uint8_t* old = bam_find_tag(b, tag)) bam_delete_tag(b, old);
    const std::string id = std::to_string(a->id);
    bam_append_tag(b, tag, 'Z', int(id.size() + 1), reinterpret_cast<const uint8_t*>(id.c_str()));

    // A rescued match uses the bounds found by alignment; the others use the table's insert.
    const bool rescued = best_.amplicon == a;
    const int64_t left = rescued ? best_.left : a->insert_start;
    const int64_t right = rescued ? best_.right : a->insert_end;

    // The copy's name is not padded, so its CIGAR is rarely 4-byte aligned:
    // words are copied out, never loaded through the pointer.
    const uint32_t* cigar = bam_cigar(b);
    // Taken after the tag was replaced, because changing the aux fields can move the record's
    // data.
    const auto word = [cigar](int i) { return bam_cigar_word(cigar, size_t(i)); };
    const int n = b->n_cigar;
    const int64_t length = b->l_qseq;
    // qs and qt become the numbers of bases to cut from the start and the end of the read. g is
    // the reference position of the current operation, with leading clipped bases placed before
    // pos.
    int64_t qs = 0, qt = 0;
    int64_t g = int64_t(b->pos) - leading;
    for (int i = 0; i < n; ++i) {
        const uint32_t k = op(word(i));
        const int64_t L = len(word(i));
        if (k == BAM_CINS) {
            // Inserted bases have no position of their own, so an insertion is cut whole or kept
            // whole, depending on where it sits.
            if ((o & 1) && g < left)
                qs += L;
            else if ((o & 2) && g >= right)
                qt += L;
        } else if (k == BAM_CMATCH || k == BAM_CEQUAL || k == BAM_CDIFF || k == BAM_CSOFT_CLIP) {
            // A 50M at g 90 with left 100 adds 10 to qs; an operation ending at or before left
            // adds its full length.
            if (o & 1) qs += g + L <= left ? L : std::max<int64_t>(0, left - g);
            // The same 50M ends at 140, so with right 130 it adds 10 to qt.
            if (o & 2) qt += std::max<int64_t>(0, g + L - std::max(g, right));
        }
        // Soft clips move g as well, so that trailing clipped bases get positions past the read's
        // end and can be compared with right.
        if (k == BAM_CSOFT_CLIP || k == BAM_CMATCH || k == BAM_CDEL || k == BAM_CREF_SKIP || k == BAM_CEQUAL ||
            k == BAM_CDIFF)
            g += L;
    }
    // The start takes precedence, so that qs + qt cannot exceed the read's length and no base is
    // cut twice.
    qs = std::min(qs, length);
    qt = std::min(qt, length - qs);

    // This mode overwrites qualities in place and leaves CIGAR, position and bases as they are.
    if (clipMode == kLowBq) {
        uint8_t* q = bam_qual(b);
        for (int64_t i = 0; i < qs; ++i) q[i] = uint8_t(trim_base_qual);
        for (int64_t i = length - qt; i < length; ++i) q[i] = uint8_t(trim_base_qual);
        return;
    }
    const int64_t qe = length - qt;
    if (qs == 0 && qt == 0) return;
    // The limits above make qs equal to qe when no base is left between the two cuts.
    if (qs >= qe) {
        makeUnmapped(b);
        return;
    }

    // Hard clips already at either end stay outermost.
    int first = 0, last = n;
    uint32_t leadH = 0, trailH = 0;
    while (first < last && op(word(first)) == BAM_CHARD_CLIP) leadH += len(word(first++));
    while (last > first && op(word(last - 1)) == BAM_CHARD_CLIP) trailH += len(word(--last));

    std::vector<uint32_t>& out = cigarOut_;
    out.clear();
    // shift is how far the alignment start moves on the reference; m is the number of read bases
    // passed so far.
    int64_t shift = 0;
    int64_t m = 0;
    for (int i = first; i < last; ++i) {
        const uint32_t k = op(word(i));
        const int64_t L = len(word(i));
        if (bam_op_consumes_query(k)) {
            // With qs 10 and qe 45, a 50M starting at m 0 loses 10 bases in front and 5 behind,
            // and 35M remains.
            const int64_t before = std::clamp<int64_t>(qs - m, 0, L);
            const int64_t after = std::clamp<int64_t>(m + L - qe, 0, L - before);
            // Cut soft-clipped bases use no reference, so they must not move the position.
            if (before > 0 && bam_op_consumes_ref(k)) shift += before;
            pushOp(out, uint32_t(L - before - after), k);
            m += L;
        } else if (m < qs) {
            // A deletion or skip inside the cut part vanishes from the CIGAR, but its reference
            // length still moves the start.
            if (k == BAM_CDEL || k == BAM_CREF_SKIP) shift += L;
        } else if (m < qe) {
            pushOp(out, uint32_t(L), k);
        }
    }
    // A deletion or skip next to the new clip would start or end the
    // alignment without an aligned base.
    while (!out.empty() && !bam_op_consumes_query(op(out.front()))) {
        if (op(out.front()) == BAM_CDEL || op(out.front()) == BAM_CREF_SKIP) shift += len(out.front());
        out.erase(out.begin());
    }
    while (!out.empty() && !bam_op_consumes_query(op(out.back()))) out.pop_back();

    // What survives may be soft clip alone, which gives no alignment, so the record becomes
    // unmapped. b has not been rebuilt at this point and keeps its full bases.
    bool aligned = false;
    for (uint32_t x : out) {
        const uint32_t k = op(x);
        aligned = aligned || k == BAM_CMATCH || k == BAM_CINS || k == BAM_CDEL || k == BAM_CREF_SKIP ||
                  k == BAM_CEQUAL || k == BAM_CDIFF;
    }
    if (!aligned) {
        makeUnmapped(b);
        return;
    }
    const uint32_t clipOp = clipMode == kHard ? BAM_CHARD_CLIP : BAM_CSOFT_CLIP;
    // A soft clip merges with one left from the read: cutting 24 of 30S leaves 6S, and together
    // they are 30S again.
    if (qs > 0) prependOp(out, uint32_t(qs), clipOp);
    if (qe < length) pushOp(out, uint32_t(length - qe), clipOp);
    // Old hard clips go on last so that they stay outermost; in hard mode they join the new ones,
    // 3H and 10H giving 13H.
    prependOp(out, leadH, BAM_CHARD_CLIP);
    pushOp(out, trailH, BAM_CHARD_CLIP);

    const bool hard = clipMode == kHard;
    // Hard clipping keeps bases [qs, qe) of the record, soft clipping the full length.
    const int64_t from = hard ? qs : 0;
    const int64_t to = hard ? qe : length;

    // Aux fields: NM and MD left out (the alignment changed; they are counted
    // again below), per-base strings cut with the bases in hard mode.
    aux_.clear();
    const uint8_t* p = bam_aux(b);
    const uint8_t* end = b->data + b->data_len;
    while (p < end) {
        const int64_t size = bam_aux_field_size(p, end);
        // A field whose size cannot be told ends the walk, and nothing from there on is copied.
        if (size < 0) break;
        const bool perBase = (p[0] == 'B' && (p[1] == 'I' || p[1] == 'D')) || (p[0] == 'O' && p[1] == 'Q');
        if ((p[0] == 'N' && p[1] == 'M') || (p[0] == 'M' && p[1] == 'D')) {
        } else if (hard && perBase && p[2] == 'Z' && size > 4) {
            // The 4 extra bytes are the two tag letters, the type and the terminator. The string
            // must have one character per base, or cutting it at from and to would pair values
            // with the wrong bases.
            const int64_t chars = size - 4;
            if (chars != length)
                throw RuntimeError(format_message("Read %s has a %c%c tag of %ld values for its %ld bases\n",
                                                  bam_qname(b), p[0], p[1], long(chars), long(length)));
            aux_.insert(aux_.end(), p, p + 3);
            aux_.insert(aux_.end(), p + 3 + from, p + 3 + to);
            aux_.push_back(0);
        } else {
            aux_.insert(aux_.end(), p, p + size);
        }
        p += size;
    }

    text_.resize(size_t(length));
    bam_unpack_seq(int(length), bam_seq(b), text_.data(), false);
    const int32_t newPos = int32_t(b->pos + shift);
    int64_t refLen = 0;
    for (uint32_t x : out)
        if (bam_op_consumes_ref(op(x))) refLen += len(x);
    built_.end = 0;
    // Built in a second buffer because the name and qualities are still read out of b.
    const int rc = bam_build(&built_, bam_qname(b), b->l_qname - 1, b->flag, b->tid, newPos, int(newPos + refLen),
                             b->mapq, int(out.size()), out.data(), b->mtid, b->mpos, b->isize, int(to - from),
                             text_.data() + from, reinterpret_cast<const char*>(bam_qual(b)) + from,
                             int(aux_.size()), aux_.data());
    if (rc != 0) throw RuntimeError(format_message("Failed to trim read %s: the record cannot be rebuilt\n", bam_qname(b)));
    built_.end = 0;
    // The swap gives b the new record and leaves the old buffer in built_ for the next read; the
    // destructor frees whichever buffers the two members then hold.
    std::swap(*b, built_);
    // The amplicon's own bases cover a trimmed read; one reaching past them
    // is left without NM and MD.
    bam_set_nm_md(b, a->ref_bases.data(), a->pcr_start,
                  int64_t(a->pcr_start) + int64_t(a->ref_bases.size()));
}

// Returns the read itself if it matched nothing and unmatched reads are kept, null if they are
// discarded, and otherwise a new trimmed read. The original is not changed, so the caller may hold
// two reads afterwards.
Read* TrimPrimer::filterRead(Read* read)
{
    ReadLiteOnRead view(read);
    int o = 3;
    const Amplicon* a = matchAmplicon(view, &o);
    if (!a) {
        if (calc_stat) ++stats.unmatched;
        return discard_unmatched != 0 ? nullptr : read;
    }
    read->toBam(&scratch_);
    int32_t extra = 0;
    // Spare room in the source's buffer, beyond its data and one byte per base, is passed on to
    // the new read; a negative difference counts as none.
    if (auto* b = dynamic_cast<BAMRead*>(read))
        extra = std::max<int32_t>(0, b->bam.m_data - b->bam.data_len - b->l_qseq);
    // A negative clip means that no mode was chosen, and low base quality is used.
    bam1_trim(a, view, &scratch_, o, clip < 0 ? kLowBq : clip);
    return new BAMRead(&scratch_, read->source, extra);
}

// ---- statistics --------------------------------------------------------------------------

void TrimPrimer::mergeStats(AmpliconStats& parent, const AmpliconStats& own)
{
    parent.unmatched += own.unmatched;
    parent.skipped += own.skipped;
    // The shorter length bounds the loop in case the two counter lists differ in size.
    const size_t n = std::min(parent.counters.size(), own.counters.size());
    for (size_t i = 0; i < n; ++i) {
        parent.counters[i].total_matches += own.counters[i].total_matches;
        parent.counters[i].match_start += own.counters[i].match_start;
        parent.counters[i].match_end += own.counters[i].match_end;
        parent.counters[i].match_both += own.counters[i].match_both;
    }
    for (const auto& [pair, count] : own.cross) parent.cross[pair] += count;
}

// Totals are summed from the counters on the spot; table adds a row per amplicon and the list of
// crossed pairs.
void TrimPrimer::printStats(const AmpliconStats& stats, FILE* out, const std::vector<Amplicon>& amplicons,
                            bool table)
{
    AmpliconStats::Counts sum;
    for (const auto& c : stats.counters) {
        sum.total_matches += c.total_matches;
        sum.match_start += c.match_start;
        sum.match_end += c.match_end;
        sum.match_both += c.match_both;
    }
    int64_t cross = 0;
    for (const auto& [pair, count] : stats.cross) cross += count;
    std::fprintf(out, "Amplicon stat:\n");
    std::fprintf(out, "%s : %ld\n", "total_matched", long(sum.total_matches));
    std::fprintf(out, "%s : %ld\n", "match_start", long(sum.match_start));
    std::fprintf(out, "%s : %ld\n", "match_end", long(sum.match_end));
    std::fprintf(out, "%s : %ld\n", "match_both_ends", long(sum.match_both));
    std::fprintf(out, "%s : %ld\n", "unmatched", long(stats.unmatched));
    std::fprintf(out, "%s : %ld\n", "skipped", long(stats.skipped));
    std::fprintf(out, "%s : %ld\n", "cross_matched", long(cross));
    if (!table) return;
    const std::string rule(67, '-');
    std::fprintf(out, "%s\n", rule.c_str());
    std::fprintf(out, "id total_matches match_start match_end match_both chr pcr_start pcr_end insert_start insert_end\n");
    for (const Amplicon& a : amplicons) {
        // An amplicon without a counter is printed with zeros.
        const AmpliconStats::Counts c =
            size_t(a.id) < stats.counters.size() ? stats.counters[size_t(a.id)] : AmpliconStats::Counts{};
        // Starts are stored from 0 with exclusive ends, so adding 1 gives an inclusive range
        // counted from 1: 100 and 300 print as 101 and 300.
        std::fprintf(out, "%d %ld %ld %ld %ld %s %u %u %u %u\n", int(a.id), long(c.total_matches),
                     long(c.match_start), long(c.match_end), long(c.match_both), a.chr.c_str(), a.pcr_start + 1,
                     a.pcr_end, a.insert_start + 1, a.insert_end);
    }
    std::fprintf(out, "%s\n", rule.c_str());
    std::fprintf(out, "cross matched:\n");
    std::fprintf(out, "amp1 amp2 matches\n");
    for (const auto& [pair, count] : stats.cross) std::fprintf(out, "%d %d %ld\n", pair.first, pair.second, long(count));
}

// Copies hand over their counts when destroyed, so they must be gone before this runs on the
// parent. Returns true if there is nothing to write.
bool TrimPrimer::writeReport()
{
    if (!calc_stat || is_clone) return true;
    printStats(stats, stderr, panel->amplicons, false);
    if (metrics.empty()) return true;
    FILE* f = std::fopen(metrics.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "Failed to open file %s: %s\n", metrics.c_str(), std::strerror(errno));
        return false;
    }
    printStats(stats, f, panel->amplicons, true);
    // Read before fclose, since the stream may not be touched afterwards.
    const bool failed = std::ferror(f) != 0;
    // fclose stands first so that the file is closed in either case. It also flushes, so a full
    // disk may show only here; EIO stands in if errno holds no reason.
    if (std::fclose(f) != 0 || failed) {
        std::fprintf(stderr, "Failed to close file %s: %s\n", metrics.c_str(), std::strerror(errno ? errno : EIO));
        return false;
    }
    return true;
}
