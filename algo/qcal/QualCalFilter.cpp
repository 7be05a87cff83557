/*
 * Recalibrates base qualities read by read, or puts back the ones stored in OQ. Parsing loads a
 * table into the shared registry and leaves its position there in the filter as the slot. The
 * first init maps input read groups to those positions, so parsing of all filters must come before
 * it. While reads flow, filter only looks the registry up: a table's filter acts on a read when
 * the mapped position equals its own slot, and otherwise hands the read back untouched. The change
 * itself is made in the BAM record, in place for a BAMRead and through a temporary record for
 * other kinds of read.
 */
#include "algo/qcal/QualCalFilter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/qcal/RecalTableFile.h"
#include "algo/qcal/RecalTables.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

PEL_REGISTER_READ_FILTER(QualCalFilter, "QualCalFilter", "QualCalFilter");

namespace {

// Characters of a Z field before its NUL inside the record, or -1.
int64_t stringLength(const bam1_t& b, const uint8_t* type)
{
    // The -1 for a missing or non-Z field can't equal a read length, which rewrite clamps to 0 or
    // more, so a field of the wrong type fails the same check as one of the wrong length.
    if (!type || type[0] != 'Z') return -1;
    const uint8_t* end = b.data + b.data_len;
    // The search stops at the end of the record, so a field without its NUL gives -1 instead of
    // running on into other memory.
    const void* nul = std::memchr(type + 1, 0, size_t(end - (type + 1)));
    return nul ? static_cast<const uint8_t*>(nul) - (type + 1) : -1;
}

// Writes tag, type, n characters and a NUL at the end of the record, n + 4 bytes in all. It checks
// no capacity, so the caller must have grown the buffer first. With from set, each byte is copied
// with add on top: quality 40 with add 33 is stored as 73, 'I'. With from null, fill is repeated.
void appendZ(bam1_t& b, const char tag[2], int32_t n, const uint8_t* from, uint8_t fill, int add)
{
    uint8_t* p = b.data + b.data_len;
    p[0] = uint8_t(tag[0]);
    p[1] = uint8_t(tag[1]);
    p[2] = 'Z';
    for (int32_t k = 0; k < n; ++k) p[3 + k] = from ? uint8_t(from[k] + add) : fill;
    p[3 + n] = 0;
    // Both lengths must move together, as the new field belongs to the record and to its aux
    // block.
    b.data_len += n + 4;
    b.l_aux += n + 4;
}

} // namespace

// ---- the registry ------------------------------------------------------------------

QualCalRegistry& QualCalRegistry::instance()
{
    static QualCalRegistry registry;
    return registry;
}

void QualCalRegistry::reset()
{
    tables.clear();
    flags.clear();
    entries.clear();
    initialised = false;
}

// tables and flags grow in step, and the position returned is what the filter keeps as slot and
// what entries refer to, so positions must not shift while filters exist.
int QualCalRegistry::add(std::unique_ptr<ReadQualCal> table, uint32_t f)
{
    tables.push_back(std::move(table));
    flags.push_back(f);
    return int(tables.size()) - 1;
}

// ---- parsing -----------------------------------------------------------------------

bool QualCalFilter::parse(const char* params)
{
    // Without parameters nothing is registered: table stays null and kUseOq unset, and filter then
    // returns reads as they came.
    if (!params) return true;
    const char* name = label.c_str();
    std::map<std::string, std::string> items;
    parseOptionMap(params, ",", "=", items);
    bool ok = true;
    // A bad value is reported and clears ok but does not end the loop, so one run can name several
    // mistakes.
    auto boolValue = [&](const std::string& key, const std::string& value, bool& out) {
        if (parseBool(value.c_str(), &out) == 0) return true;
        std::fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
        ok = false;
        return false;
    };
    std::string path;
    bool haveTable = false;
    for (const auto& [key, value] : items) {
        bool v = false;
        if (key == "table") {
            path = value;
            haveTable = true;
        } else if (key == "indel") {
            if (boolValue(key, value, v)) flags = v ? flags & ~kNoIndel : flags | kNoIndel;
        } else if (key == "keep_oq") {
            if (boolValue(key, value, v)) flags = v ? flags | kKeepOq : flags & ~kKeepOq;
        } else if (key == "use_oq") {
            // use_oq=true also turns on removal of BI, BD and OQ; the remove_ keys can then switch
            // these off one at a time.
            const uint32_t bits = kUseOq | kRemoveBiBd | kRemoveOq;
            if (boolValue(key, value, v)) flags = v ? flags | bits : flags & ~bits;
        } else if (key != "prior" && key != "min_qual" && key != "levels" && key != "rounding_down" &&
                   key != "remove_bi_bd" && key != "remove_oq") {
            std::fprintf(stderr, "%s: Unknown param %s\n", name, key.c_str());
            ok = false;
        }
    }
    // A second pass, because the map is sorted and remove_ keys come before use_oq, whose defaults
    // would overwrite them. With use_oq=true,remove_oq=false the flags are first 4 + 8 + 16 = 28,
    // then 12 here.
    for (const auto& [key, value] : items) {
        if (key != "remove_bi_bd" && key != "remove_oq") continue;
        if (!(flags & kUseOq)) {
            std::fprintf(stderr, "%s: %s should be used with use_oq=true\n", name, key.c_str());
            ok = false;
        }
        bool v = false;
        if (!boolValue(key, value, v)) continue;
        const uint32_t bit = key == "remove_bi_bd" ? kRemoveBiBd : kRemoveOq;
        flags = v ? flags | bit : flags & ~bit;
    }
    if (haveTable && (flags & kUseOq)) {
        std::fprintf(stderr, "%s: table and use_oq cannot be used together\n", name);
        return false;
    }
    if (!haveTable && !(flags & kUseOq)) {
        std::fprintf(stderr, "%s: missing param table\n", name);
        return false;
    }
    if (!ok) return false;
    // A use_oq filter takes a position with a null table, which init passes over when it matches
    // read groups.
    if (!haveTable) {
        slot = QualCalRegistry::instance().add(nullptr, flags);
        return true;
    }

    double prior = -1.0;
    int minQual = 6;
    bool roundingDown = false, haveLevels = false;
    std::vector<int> levels;
    for (const auto& [key, value] : items) {
        if (key == "prior") {
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // The whole value has to be a finite number. The empty test is needed because strtod
            // then stops at the NUL, which would look like a complete parse; isfinite turns away
            // inf, nan and overflow such as 1e999.
            if (value.empty() || *end || !std::isfinite(v)) {
                std::fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
                ok = false;
            } else {
                prior = v;
            }
        } else if (key == "min_qual") {
            if (!parseIntStrict(value.c_str(), INT_MIN, INT_MAX, minQual)) {
                std::fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
                ok = false;
            }
        } else if (key == "levels") {
            std::vector<std::string> pieces;
            split(value.c_str(), "/", pieces);
            for (const std::string& piece : pieces) {
                const int level = std::atoi(piece.c_str());
                if (level < 0) {
                    std::fprintf(stderr, "%s: Negative level %s\n", name, piece.c_str());
                    ok = false;
                }
                levels.push_back(level);
            }
            haveLevels = true;
        } else if (key == "rounding_down") {
            bool v = false;
            if (boolValue(key, value, v)) roundingDown = v;
        }
    }
    if (!ok) return false;
    return loadAndRegister(path, prior, minQual, haveLevels, levels, roundingDown);
}

bool QualCalFilter::loadAndRegister(const std::string& path, double prior, int minQual, bool haveLevels,
                                    const std::vector<int>& levels, bool roundingDown)
{
    auto t = std::make_unique<ReadQualCal>(path, false);
    t->prior = prior;
    t->minQual = minQual;
    t->roundingDown = roundingDown;
    if (haveLevels) t->setStaticLevels(levels);
    t->loadRecalTable(true);
    // The raw pointer is taken before the move. It stays valid when the registry's vector grows,
    // since that moves the owning pointers and not the tables.
    table = t.get();
    slot = QualCalRegistry::instance().add(std::move(t), flags);
    return true;
}

std::unique_ptr<ReadFilter> QualCalFilter::forTable(const std::string& path)
{
    auto f = std::make_unique<QualCalFilter>();
    f->label = "QualCalFilter";
    f->loadAndRegister(path, -1.0, 6, false, {}, false);
    return f;
}

void QualCalFilter::help(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr,
                 "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
                 "rounding_down=true/false,keep_oq=true/false\n",
                 name);
    std::fprintf(stderr, "\n  --read_filter %s,use_oq=true", name);
    std::fprintf(stderr, "\n");
}

// ---- initialisation ----------------------------------------------------------------

bool QualCalFilter::init(ReadFileHeader* header, FAHandle*, thread_coop* pool)
{
    QualCalRegistry& reg = QualCalRegistry::instance();
    // The registry is shared, so the first filter's init does the work for all of them and later
    // calls return here. A table added after that gets no entries.
    if (reg.initialised) return true;
    reg.initialised = true;
    const auto& groups = header->readGroups;
    reg.entries.assign(groups.size(), {-1, -1});
    int conflicts = 0, covered = 0;
    for (const ReadGroup& rg : groups) {
        if (!rg.id || !rg.platform || reg.tables.empty()) continue;
        auto& entry = reg.entries[size_t(rg.index)];
        // The loop goes on after a match so that a second table with the same read group is
        // noticed. A group in tables 0 and 2 gives one message, and conflicts makes init fail
        // below.
        for (size_t i = 0; i < reg.tables.size(); ++i) {
            if (!reg.tables[i] || reg.tables[i]->readGroupIndexOf(rg.id) < 0) continue;
            if (entry.first >= 0) {
                std::fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", rg.id);
                ++conflicts;
            }
            entry.first = int(i);
        }
        if (entry.first < 0) continue;
        // The first lookup, by id alone, chose the table; this one adds the platform and gives the
        // index that recalibrate is called with.
        entry.second = reg.tables[size_t(entry.first)]->readGroupIndexOf(rg.id, rg.platform);
        if (entry.second < 0) {
            std::fprintf(stderr,
                         "Warning: read group %s has an unknown platform %s, quality correction will not be "
                         "applied\n",
                         rg.id, rg.platform);
            // Clearing the table position as well keeps filter from matching its slot and passing
            // on a read-group index of -1.
            entry = {-1, -1};
        } else {
            ++covered;
        }
    }
    if (conflicts) {
        std::fprintf(stderr, "%s", errorFormat("Conflicting QualCal tables\n"));
        return false;
    }
    for (auto& t : reg.tables)
        if (t) t->setThreadPool(pool);
    // With use_oq filters alone all the tables are null, and the warning about tables that don't
    // apply would be out of place.
    bool anyTable = false;
    for (auto& t : reg.tables) anyTable = anyTable || t;
    if (anyTable && covered == 0)
        std::fprintf(stderr, "Warning: none of the QualCal tables is applicable to the input BAM files\n");
    return true;
}

// ---- per read ----------------------------------------------------------------------

int32_t QualCalFilter::extraBytes(const ReadGroup* rg, const bam1_t* record)
{
    // Only the filter whose table covers the read reserves its room.
    if (!rg || !table || !bam_has_quals(record)) return 0;
    const QualCalRegistry& reg = QualCalRegistry::instance();
    if (rg->index < 0 || size_t(rg->index) >= reg.entries.size()) return 0;
    if (reg.entries[size_t(rg->index)].first != slot) return 0;
    // The size appendZ writes: the characters plus two tag bytes, the type and the NUL. For 150
    // bases that is 154, so a read lacking BI, BD and OQ needs 462 when all three are wanted. The
    // conditions below must stay in line with the tags rewrite adds.
    const int32_t each = record->l_qseq + 4;
    int32_t n = 0;
    if (!(flags & kNoIndel)) {
        if (!bam_find_base_quals(record, "BI", false)) n += each;
        if (!bam_find_base_quals(record, "BD", false)) n += each;
    }
    if ((flags & kKeepOq) && !bam_find_tag(record, "OQ")) n += each;
    return n;
}

ReadFilter* QualCalFilter::clone(FAHandle*) { return new QualCalFilter(*this); }

Read* QualCalFilter::filter(Read* read)
{
    if (!read || !read->source) return read;
    if (!table && !(flags & kUseOq)) return read;
    const QualCalRegistry& reg = QualCalRegistry::instance();
    const int index = read->source->index;
    int rg = -1;
    // Only table filters consult the map; a use_oq filter applies to any read that has a source,
    // and its rg stays -1.
    if (table) {
        if (index < 0 || size_t(index) >= reg.entries.size() || reg.entries[size_t(index)].first != slot)
            return read;
        rg = reg.entries[size_t(index)].second;
    }
    if (auto* r = dynamic_cast<BAMRead*>(read)) {
        const uint8_t* before = r->bam.data;
        rewrite(r->bam, rg, r, r);
        // Tags may have been added or deleted, so cached BI/BD positions and decoded bases can't
        // be relied on any more.
        r->biOffset = r->bdOffset = 0;
        r->bases = nullptr;
        // Growing the record can move its buffer, which would leave the name and CIGAR pointers
        // aimed at the old one.
        if (r->bam.data != before) {
            r->qname = bam_qname(&r->bam);
            r->cigar = bam_cigar(&r->bam);
        }
        r->quals = reinterpret_cast<const char*>(bam_qual(&r->bam));
        return read;
    }
    // Other kinds of read are converted to a record and come back as a new BAMRead, so the caller
    // must go on with the returned pointer. The temporary buffer is freed on both paths, also when
    // rewrite throws.
    bam1_t b{};
    read->toBam(&b);
    try {
        rewrite(b, rg, nullptr, read);
    } catch (...) {
        std::free(b.data);
        throw;
    }
    auto* fresh = new BAMRead(&b, read->source, 0);
    fresh->inputIndex = read->inputIndex;
    std::free(b.data);
    return fresh;
}

void QualCalFilter::rewrite(bam1_t& b, int rg, BAMRead* owner, const Read* read)
{
    // This may point into the record's own buffer, so the messages that use it have to be thrown
    // before grow, which can move that buffer.
    const char* name = read->qname;
    const int32_t L = std::max(b.l_qseq, 0);
    auto grow = [&](int64_t need) {
        if (need <= b.m_data) return;
        if (owner) {
            owner->reserveData(need);
            return;
        }
        // A failed realloc leaves the old block in b.data, and the handler in filter frees it.
        auto* p = static_cast<uint8_t*>(std::realloc(b.data, size_t(need)));
        if (!p) throw std::bad_alloc();
        b.data = p;
        b.m_data = int32_t(need);
    };

    if (!table) {
        if (uint8_t* oq = bam_find_tag(&b, "OQ")) {
            if (stringLength(b, oq) != L)
                throw RuntimeError(format_message("Read %s has OQ length not consistent with seq length\n", name));
            uint8_t* q = bam_qual(&b);
            // Index 1 + k skips the type byte, and 33 is the text offset: 'I', 73, becomes quality
            // 40. The copy must precede the deletion below, as oq points into the record. A read
            // without OQ keeps its current qualities.
            for (int32_t k = 0; k < L; ++k) q[k] = uint8_t(oq[1 + k] - 33);
            if (flags & kRemoveOq) bam_delete_tag(&b, oq);
        }
        if (flags & kRemoveBiBd) {
            if (uint8_t* t = bam_find_tag(&b, "BI")) bam_delete_tag(&b, t);
            // BD is looked up only after BI is gone, since deleting a field can shift those behind
            // it.
            if (uint8_t* t = bam_find_tag(&b, "BD")) bam_delete_tag(&b, t);
        }
        return;
    }

    // A record without qualities gets neither made-up qualities nor tags.
    if (!bam_has_quals(&b)) return;
    // Before anything of the read changes; the message names the read.
    if (L > table->args.maximum_cycle_value)
        throw CycleLimitError(read, L, table->args.maximum_cycle_value, table->path);
    const bool indel = !(flags & kNoIndel);
    // Recalibrated strings replace BI/BD fields of other types.
    uint8_t *biType = nullptr, *bdType = nullptr;
    if (indel) bam_claim_base_quals(&b, &biType, &bdType);
    if (biType && stringLength(b, biType) != L)
        throw RuntimeError(format_message("Read %s has BI length not consistent with seq length\n", name));
    if (bdType && stringLength(b, bdType) != L)
        throw RuntimeError(format_message("Read %s has BD length not consistent with seq length\n", name));
    // An OQ that is already there is checked but left as it is, so the earliest stored qualities
    // survive a further recalibration.
    const uint8_t* oqType = (flags & kKeepOq) ? bam_find_tag(&b, "OQ") : nullptr;
    if (oqType && stringLength(b, oqType) != L)
        throw RuntimeError(format_message("Read %s has OQ length not consistent with seq length\n", name));

    // The bases before the record grows: a read's decoded copy sits where
    // the new tags go.
    thread_local std::vector<char> letters;
    // The buffer is reused by each thread and never shrinks, so only its first L letters belong to
    // this read.
    if (letters.size() < size_t(L)) letters.resize(size_t(L));
    bam_unpack_seq(L, bam_seq(&b), letters.data(), 0);

    const bool addBi = indel && !biType, addBd = indel && !bdType, addOq = (flags & kKeepOq) && !oqType;
    const int64_t add = (addBi + addBd + addOq) * int64_t(L + 4);
    grow(int64_t(b.data_len) + L + add);
    if (addBi) appendZ(b, "BI", L, nullptr, 'N', 0);
    if (addBd) appendZ(b, "BD", L, nullptr, 'N', 0);
    // The old qualities must be copied before recalibrate gets the quality array to work on.
    if (addOq) appendZ(b, "OQ", L, bam_qual(&b), 0, 33);
    // Looked up afresh because grow may have moved the record and new tags may have been appended;
    // biType and bdType can be stale or null by now. Adding 1 steps over the type byte to the
    // first character.
    char* bi = indel ? reinterpret_cast<char*>(bam_find_tag(&b, "BI") + 1) : nullptr;
    char* bd = indel ? reinterpret_cast<char*>(bam_find_tag(&b, "BD") + 1) : nullptr;
    table->recalibrate(rg, letters.data(), L, b.flag, bam_qual(&b), bi, bd);
}
