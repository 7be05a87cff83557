/*
 * Merges the headers of several BAM inputs into one contig numbering, one set of read groups and
 * the header lines kept for output, then translates records into that numbering. The constructor
 * builds contigs first, then the per-input tables, then parses each header's text, and ends by
 * hashing the contig names. contigIndex owns the name strings that contigs, inputContigNames and
 * the hash table point into, so its entries may be renumbered but not erased. checkContigs or
 * reconcileInputOrders can change the numbering afterwards, and records should be remapped after
 * that step, because remapTids uses the tables as they stand.
 */
#include "readdata/reads/ReadFileHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <queue>
#include <set>
#include <string_view>

#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/BamHandle.h"

namespace {

// Tells a missing tag (null) from a tag with an empty value (""). The pointer is borrowed from the
// map's own string, so it lasts only while that entry exists and is not modified.
const char* attributeOrNull(const HeaderAttributes& a, const char* tag)
{
    auto it = a.find(tag);
    return it == a.end() ? nullptr : it->second.c_str();
}

// Fields after the record type: tag:value split at the first ':', a field
// without ':' is a tag with an empty value; a repeated tag keeps the last.
void parseHeaderFields(std::string_view fields, HeaderAttributes& out)
{
    size_t b = 0;
    // The bound is <= so that an empty last field is still visited; the loop ends because b
    // becomes size + 1 after it. Splitting at the first colon keeps later ones in the value:
    // "ID:a:b" gives ID with the value "a:b".
    while (b <= fields.size()) {
        size_t e = fields.find('\t', b);
        if (e == std::string_view::npos) e = fields.size();
        std::string_view f = fields.substr(b, e - b);
        size_t colon = f.find(':');
        if (colon == std::string_view::npos)
            out[std::string(f)] = std::string();
        else
            out[std::string(f.substr(0, colon))] = std::string(f.substr(colon + 1));
        b = e + 1;
    }
}

// Keeps the first copy of each line and the order of first appearance. The set holds views into
// the strings of lines, so those strings must stay untouched until the loop is done; that is why
// the kept lines are copied, not moved.
void removeDuplicates(std::vector<std::string>& lines)
{
    std::set<std::string_view> seen;
    std::vector<std::string> kept;
    kept.reserve(lines.size());
    for (auto& l : lines)
        if (seen.insert(l).second) kept.push_back(l);
    lines.swap(kept);
}

// What the merge remembers about one read-group ID across all @RG lines.
struct RgOccurrences {
    std::vector<std::string> paths; // one per @RG line with the ID
    HeaderAttributes first;         // attributes of the first line
    bool conflict = false;          // some later line differs
    bool sampleConflict = false;    // some later line names another sample
};

} // namespace

std::string joinHeaderLine(const std::string& type,
                           const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string s = "@" + type;
    for (auto& [tag, value] : fields) {
        s += '\t';
        s += tag;
        s += ':';
        s += value;
    }
    return s;
}

// The map iterates in byte order, which would put CN before ID, so ID is taken out first and
// skipped in the second pass. For type RG, {CN:x, ID:a, SM:s} becomes @RG, ID:a, CN:x, SM:s,
// separated by tabs.
std::string buildHeaderLine(const std::string& type, const HeaderAttributes& attributes)
{
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(attributes.size());
    auto id = attributes.find("ID");
    if (id != attributes.end()) fields.emplace_back(id->first, id->second);
    for (auto& kv : attributes)
        if (kv.first != "ID") fields.emplace_back(kv.first, kv.second);
    return joinHeaderLine(type, fields);
}

// Problems found in the headers are printed and noted in failed, so one run reports them all
// before the throw near the end. Later steps therefore have to cope with inputs whose header is
// null and with tables built from conflicting data.
ReadFileHeader::ReadFileHeader(const std::vector<BAMHandle*>& in,
                               const std::vector<ReadHeaderModifier*>& modifiers, Mode mode)
    : inputs(in)
{
    const bool userInputs = mode == Mode::Inputs;
    bool failed = false;
    const size_t n = inputs.size();
    std::vector<bam_header_t*> headers(n, nullptr);

    // 1. Contig table: the first input's order, then each later input's new contigs.
    // Each input's entries, by its own tid, for the translation tables.
    std::vector<std::vector<const std::pair<const std::string, int>*>> entries(n);
    for (size_t k = 0; k < n; ++k) {
        BAMHandle* h = inputs[k];
        // A header that is already loaded is reused. A read error throws at once, unlike the
        // collected problems below.
        if (!h->header() && h->readHeader() < 0)
            throw RuntimeError(format_message("Failed to read %s: %s\n", h->path().c_str(), h->errorText()));
        headers[k] = h->header();
        if (!headers[k]) {
            std::fprintf(stderr, errorFormat("Cannot read header from BAM file %s\n"), h->path().c_str());
            failed = true;
            continue;
        }
        const bam_header_t* bh = headers[k];
        for (int32_t i = 0; i < bh->n_targets; ++i) {
            const char* name = bh->target_name[i];
            const uint32_t len = bh->target_len[i];
            // The next free position is offered as the tid; when the name is already known,
            // emplace changes nothing and returns the existing entry. With inputs A,B and B,C, the
            // second input finds B at 1 and adds C at 2.
            auto [it, fresh] = contigIndex.emplace(name, int(contigs.size()));
            // Addresses of std::map entries survive later insertions, so these pointers stay good
            // while other inputs add contigs. One is pushed per target, known or new, which keeps
            // the position equal to the input's tid.
            entries[k].push_back(&*it);
            if (fresh) {
                contigs.push_back(Contig{it->first.c_str(), 0, len});
            } else if (contigs[size_t(it->second)].length != len) {
                std::fprintf(stderr, errorFormat("Incompatible contig length (%s) among input BAM files\n"), name);
                failed = true;
                Contig& c = contigs[size_t(it->second)];
                // The run is already marked as failed here; keeping the larger length just gives
                // the remaining inputs a definite value to be compared with.
                c.length = std::max(c.length, len);
            }
        }
    }

    // 2. Translation tables.
    inputTidMap.assign(n, {});
    inputContigNames.assign(n, {});
    for (size_t k = 0; k < n; ++k) {
        // Sized by the complete merged table, which is why this needs a second pass after all
        // inputs have added their contigs. Contigs that this input lacks stay at -1.
        inputTidMap[k].assign(contigs.size(), -1);
        const bam_header_t* bh = headers[k];
        if (!bh) continue;
        inputContigNames[k].resize(size_t(std::max(bh->n_targets, 0)));
        for (int32_t i = 0; i < bh->n_targets; ++i) {
            // For the inputs A,B and B,C, the second one's tid 0 is B with merged tid 1, so
            // inputTidMap[1] becomes -1,0,1 and inputContigNames[1] becomes B,C.
            const auto* it = entries[k][size_t(i)];
            inputTidMap[k][size_t(it->second)] = i;
            inputContigNames[k][size_t(i)] = it->first.c_str();
        }
    }

    // 3. Header text.
    std::map<std::string, RgOccurrences> rgSeen;
    for (size_t k = 0; k < n; ++k) {
        const bam_header_t* bh = headers[k];
        if (!bh) continue;
        const char* path = inputs[k]->path().c_str();
        // The stored text may be padded with NULs; it ends at the first one.
        std::string text(bh->text ? bh->text : "", bh->text ? strnlen(bh->text, bh->l_text) : 0);

        if (!modifiers.empty()) {
            // A modifier adds a read group to an input by filling in this blank one.
            HeaderAttributes blank{{"ID", ""}};
            bool changed = false;
            // The |= does not short-circuit, so each modifier is called even after an earlier one
            // reported a change. An added line joins the text and goes through the loop below like
            // the input's own lines, including a second pass through the modifiers as an RG line.
            for (auto* m : modifiers) changed |= m->modify("RG", blank, int(k));
            if (changed) {
                text += buildHeaderLine("RG", blank);
                text += '\n';
            }
        }

        bool noHD = true, noRG = true;
        size_t b = 0;
        while (b < text.size()) {
            size_t e = text.find('\n', b);
            if (e == std::string::npos) e = text.size();
            std::string_view line(text.data() + b, e - b);
            b = e + 1;
            if (line.empty() || line[0] != '@') continue;
            const size_t tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            std::string type(line.substr(1, tab - 1));
            HeaderAttributes attrs;
            parseHeaderFields(line.substr(tab + 1), attrs);
            // The original text is kept beside the parsed tags and is rebuilt only when something
            // changes. Untouched lines thus keep their tag order, and free text in a CO line,
            // which parses into odd tags, comes out as it went in.
            std::string lineText(line);

            if (!modifiers.empty()) {
                bool changed = false;
                for (auto* m : modifiers) changed |= m->modify(type.c_str(), attrs, int(k));
                if (changed) {
                    // A modifier deletes a line by clearing its attributes. The skip comes before
                    // noHD and noRG are updated, so a deleted @HD or @RG line counts as absent in
                    // the checks after the loop.
                    if (attrs.empty()) continue;
                    lineText = buildHeaderLine(type, attrs);
                }
            }

            if (type == "CO") {
                coLines.push_back(lineText);
            } else if (type == "PG") {
                pgLines.push_back(lineText);
                // pgLines loses its duplicates at the end, while this list keeps each line with
                // the input it came from.
                programLines.push_back({lineText, int(k)});
            } else if (type == "HD") {
                noHD = false;
                auto so = attrs.find("SO");
                if (userInputs && (so == attrs.end() || so->second != "coordinate")) {
                    std::fprintf(stderr, errorFormat("BAM file %s is not sorted by coordinate\n"), path);
                    failed = true;
                }
            } else if (type == "SQ") {
                auto sn = attrs.find("SN");
                auto m5 = attrs.find("M5");
                if (sn != attrs.end() && m5 != attrs.end()) {
                    // The first checksum seen for a name is the reference for later lines, and a
                    // line without M5 neither sets nor breaks it. The comparison is on the exact
                    // text.
                    auto [it, fresh] = sqChecksums.emplace(sn->second, m5->second);
                    if (!fresh && it->second != m5->second) {
                        std::fprintf(stderr,
                                     errorFormat("BAM file %s @SQ SN:%s M5:%s does not match M5:%s from "
                                                 "previous input files\n"),
                                     path, sn->second.c_str(), m5->second.c_str(), it->second.c_str());
                        failed = true;
                    }
                }
                if (sn == attrs.end()) {
                    std::fprintf(stderr, errorFormat("BAM file %s does not have SN at one @SQ line\n"), path);
                    failed = true;
                    continue;
                }
                SqInfo& info = sqInfo[sn->second];
                // An empty firstLine marks an entry that operator[] has just created, since a
                // stored line begins with '@'.
                if (!info.firstLine.empty()) {
                    const char* a = attributeOrNull(attrs, "AH");
                    const char* p = attributeOrNull(info.attributes, "AH");
                    // A missing AH and an empty AH count as equal here, so a line without the tag
                    // conflicts only with one that gives it a value.
                    if (std::strcmp(a ? a : "", p ? p : "") != 0) {
                        std::fprintf(stderr,
                                     errorFormat("Inconsistent AH tag in @SQ lines for SN:%s in the input "
                                                 "headers\n"),
                                     sn->second.c_str());
                        failed = true;
                    }
                    // insert leaves existing tags alone, so later lines can add tags but cannot
                    // replace values. If the first line has only SN and LN, an M5 from the second
                    // line is added.
                    for (auto& kv : attrs) info.attributes.insert(kv);
                } else {
                    // The first line of a name is taken whole; neither is
                    // looked at again.
                    info.firstLine = std::move(lineText);
                    info.attributes = std::move(attrs);
                }
            } else if (type == "RG") {
                // PG goes before the attributes are compared or stored, so read groups that differ
                // only in their PG tag are not a conflict.
                if (attrs.erase("PG")) lineText = buildHeaderLine("RG", attrs);
                noRG = false;
                auto id = attrs.find("ID");
                if (id == attrs.end()) {
                    std::fprintf(stderr, errorFormat("Readgroup from %s does not have ID\n"), path);
                    failed = true;
                    continue;
                }
                RgOccurrences& occ = rgSeen[id->second];
                occ.paths.emplace_back(path);
                // Read groups are numbered in order of first appearance, and the position offered
                // here must match the push_back below. A repeated ID keeps the first line's entry;
                // later lines only feed the conflict check.
                auto [it, fresh] = readGroupIndex.emplace(id->second, int(readGroups.size()));
                if (fresh) {
                    ReadGroup rg;
                    rg.attributes = attrs;
                    rg.index = it->second;
                    rg.sampleIndex = -1;
                    auto sm = attrs.find("SM");
                    if (sm == attrs.end()) {
                        if (userInputs) {
                            std::fprintf(stderr, errorFormat("Readgroup %s from BAM file %s has no SM tag\n"),
                                         id->second.c_str(), path);
                            failed = true;
                        }
                    } else {
                        // Read groups with the same SM share one sample index. The samples vector
                        // points at the map's key, which stays in place as more samples are
                        // inserted.
                        auto [s, newSample] = sampleIds.emplace(sm->second, int(samples.size()));
                        if (newSample) samples.push_back(s->first.c_str());
                        rg.sampleIndex = s->second;
                    }
                    readGroups.push_back(std::move(rg));
                    occ.first = attrs;
                    rgLines.push_back(lineText);
                } else if (attrs != occ.first) {
                    occ.conflict = true;
                    // Reads of this line would be given the first line's
                    // sample: that is a wrong attribution, not a detail.
                    const char* a = attributeOrNull(attrs, "SM");
                    const char* f = attributeOrNull(occ.first, "SM");
                    // The samples differ when just one of the two lines has SM, or when both have
                    // it with different values. This decides below between a failure and a mere
                    // warning.
                    if (!a != !f || (a && std::strcmp(a, f) != 0)) occ.sampleConflict = true;
                }
            } else {
                otherLines.push_back(lineText);
            }
        }
        if (noHD && userInputs) {
            std::fprintf(stderr, errorFormat("The header line (@HD) is missing in BAM file %s\n"), path);
            failed = true;
        }
        if (noRG && userInputs) {
            std::fprintf(stderr, errorFormat("There is no readgroup (@RG) in BAM file %s\n"), path);
            failed = true;
        }
    }

    // The read groups' pointers are set once the vector no longer moves.
    for (auto& [id, pos] : readGroupIndex) {
        // The pointers are taken from the stored attributes and the map's keys, not from the
        // temporaries of the parsing loop. Absent tags leave null. A read group without a sample
        // has index -1 and must not be used to index samples.
        ReadGroup& rg = readGroups[size_t(pos)];
        rg.id = id.c_str();
        rg.header = this;
        rg.sample = rg.sampleIndex >= 0 ? samples[size_t(rg.sampleIndex)] : nullptr;
        rg.platform = attributeOrNull(rg.attributes, "PL");
        rg.center = attributeOrNull(rg.attributes, "CN");
        rg.library = attributeOrNull(rg.attributes, "LB");
        rg.platformUnit = attributeOrNull(rg.attributes, "PU");
    }

    // 6. Finish.
    removeDuplicates(pgLines);
    removeDuplicates(coLines);
    removeDuplicates(otherLines);
    for (auto& [id, occ] : rgSeen) {
        if (!occ.conflict) continue;
        std::string files;
        for (size_t i = 0; i < occ.paths.size(); ++i) {
            if (i) files += ", ";
            files += occ.paths[i];
        }
        if (occ.sampleConflict) {
            std::fprintf(stderr,
                         errorFormat("Readgroup %s with different samples (SM) is present in multiple bam "
                                     "files: %s.\n"),
                         id.c_str(), files.c_str());
            failed = true;
        } else {
            std::string w = "Readgroup " + id + " with different attributes is present in multiple bam files: " +
                            files + ".";
            std::fprintf(stderr, "%s\n", w.c_str());
        }
    }
    if (failed) throw RuntimeError(errorFormat("Invalid input BAM files"));
    indexContigs();
}

// Must run again after the numbers in contigIndex change, or after keys are added, since both
// tables hold copies of the numbers. A contig that was dropped is stored as -1, so looking it up
// gives the same answer as an unknown name.
void ReadFileHeader::indexContigs()
{
    byName_.clear();
    byName_.reserve(contigIndex.size());
    for (const auto& [name, tid] : contigIndex) byName_.emplace(name, tid);
    inputMerged_.assign(inputContigNames.size(), {});
    for (size_t k = 0; k < inputContigNames.size(); ++k) {
        const auto& names = inputContigNames[k];
        inputMerged_[k].resize(names.size(), -1);
        for (size_t t = 0; t < names.size(); ++t) {
            auto it = byName_.find(names[t]);
            if (it != byName_.end()) inputMerged_[k][t] = it->second;
        }
    }
}

int ReadFileHeader::getContigIndex(const char* name) const
{
    if (!name) return -1;
    if (!byName_.empty()) {
        auto it = byName_.find(name);
        return it == byName_.end() ? -1 : it->second;
    }
    auto it = contigIndex.find(name);
    return it == contigIndex.end() ? -1 : it->second;
}

// The result points into readGroups and must not be used after that vector changes. The path is
// needed only for the messages, so an input index out of range gives an empty path rather than an
// error.
const ReadGroup* ReadFileHeader::getReadGroup(const bam1_t* record, int k) const
{
    const char* path = k >= 0 && size_t(k) < inputs.size() ? inputs[size_t(k)]->path().c_str() : "";
    const uint8_t* t = bam_find_tag(record, "RG");
    const char* value = t ? bam_tag_string(t) : nullptr;
    if (!t) {
        // A damaged aux block hides the RG field; say so rather than blame
        // the read for lacking one.
        const uint8_t* p = bam_aux(record);
        const uint8_t* end = record->data + record->data_len;
        int64_t size = 0;
        while (p < end && (size = bam_aux_field_size(p, end)) > 0) p += size;
        if (p != end)
            throw RuntimeError(format_message("Read %s from %s has a malformed aux field at byte %ld of its record, "
                                              "so its readgroup cannot be read\n",
                                              bam_qname(record), path, long(p - record->data)));
        throw RuntimeError(format_message("Read %s from %s has no readgroup\n", bam_qname(record), path));
    }
    // An RG field that is not a string names no read group either.
    auto it = value ? readGroupIndex.find(value) : readGroupIndex.end();
    if (it == readGroupIndex.end())
        throw RuntimeError(format_message("Read %s from %s has a readgroup %s not present in the BAM header\n",
                                          bam_qname(record), path, value ? value : ""));
    return &readGroups[size_t(it->second)];
}

int ReadFileHeader::mergedTid(int k, int t) const
{
    if (k < 0 || size_t(k) >= inputContigNames.size() || t < 0) return -1;
    // The prepared table is used only if it has one entry per name of this input; otherwise the
    // lookup goes by name. A tid past the input's contigs gives -1 on either path.
    if (size_t(k) < inputMerged_.size() && inputMerged_[size_t(k)].size() == inputContigNames[size_t(k)].size())
        return size_t(t) < inputMerged_[size_t(k)].size() ? inputMerged_[size_t(k)][size_t(t)] : -1;
    const auto& names = inputContigNames[size_t(k)];
    if (size_t(t) >= names.size()) return -1;
    return getContigIndex(names[size_t(t)]);
}

void ReadFileHeader::remapTids(bam1_t* record, int k) const
{
    // Both ids are translated from the input's numbering, so tid is written last, after mtid has
    // been compared with it. If the input's tids 0 and 1 are merged tids 2 and 0, a record with
    // tid 0 and mtid 1 ends with tid 2 and mtid 0. A record whose own contig has no merged tid is
    // left as it is, mate included.
    const int a = mergedTid(k, record->tid);
    if (a < 0) return;
    if (record->mtid == record->tid) {
        record->mtid = a;
    } else {
        const int m = record->mtid;
        record->mtid = mergedTid(k, m);
        // A mate tid that was already negative becomes -1 without complaint; one that named a
        // contig but has no merged tid is an error.
        if (m >= 0 && record->mtid == -1)
            throw RuntimeError(format_message(
                "Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n", bam_qname(record),
                contigs[size_t(a)].name, record->pos + 1, m, inputs[size_t(k)]->path().c_str()));
    }
    record->tid = a;
}

// ==== contig order ===========================================================

int reorderContigs(std::vector<Contig>& contigs, const std::vector<Contig>& reference, bool lenient)
{
    // Each contig is paired with its position in the reference, then the pairs are sorted. The
    // result is dense: contigs A,B,C against the reference C,X,A, lenient, give C,A with B
    // dropped, so A gets index 1 although its reference position is 2.
    std::unordered_map<std::string_view, size_t> refPos;
    refPos.reserve(reference.size());
    for (size_t i = 0; i < reference.size(); ++i) refPos[reference[i].name] = i;
    bool failed = false;
    std::vector<std::pair<size_t, Contig>> placed;
    placed.reserve(contigs.size());
    for (const Contig& c : contigs) {
        auto it = refPos.find(c.name);
        if (it == refPos.end()) {
            if (lenient) {
                std::fprintf(stderr, "Contig %s from the bam files is not present in the reference\n", c.name);
            } else {
                std::fprintf(stderr, errorFormat("Contig %s from the bam files is not present in the reference\n"),
                             c.name);
                failed = true;
            }
            continue;
        }
        const Contig& r = reference[it->second];
        if (c.start != r.start || c.length != r.length) {
            if (lenient)
                std::fprintf(stderr, "Contig %s has different size in the bam files than in the reference\n",
                             c.name);
            else
                std::fprintf(stderr,
                             errorFormat("Contig %s has different size in the bam files than in the reference\n"),
                             c.name);
            // A size mismatch fails in lenient mode too; only the wording of the message changes.
            failed = true;
            continue;
        }
        // Copies the caller's Contig rather than the reference's, so its name still points at the
        // string the caller's table used.
        placed.emplace_back(it->second, c);
    }
    if (failed) return -1;
    std::sort(placed.begin(), placed.end(), [](auto& a, auto& b) { return a.first < b.first; });
    contigs.clear();
    for (auto& [pos, c] : placed) contigs.push_back(c);
    return 0;
}

// A failed reordering returns before anything has changed. A failure found in the later order
// check returns -1 with the contigs already renumbered.
int ReadFileHeader::checkContigs(const std::vector<Contig>& reference, bool lenient)
{
    int r = reorderContigs(contigs, reference, lenient);
    if (r < 0) return r;
    // Contigs a lenient check dropped keep their names (the per-input name
    // tables point at them) but no longer have an index.
    // One pass over the map, each name's new index found by hash.
    std::unordered_map<std::string_view, int> order;
    order.reserve(contigs.size());
    for (size_t i = 0; i < contigs.size(); ++i) order[contigs[i].name] = int(i);
    size_t placed = 0;
    bool renumbered = false;
    for (auto& kv : contigIndex) {
        auto it = order.find(kv.first);
        const int tid = it == order.end() ? -1 : it->second;
        renumbered |= kv.second != tid;
        kv.second = tid;
        if (it != order.end()) ++placed;
    }
    // True when some contig has no entry in contigIndex yet, so that its name has to be added with
    // its number.
    if (placed != order.size()) {
        renumbered = true;
        for (size_t i = 0; i < contigs.size(); ++i) contigIndex[contigs[i].name] = int(i);
    }
    // Inputs already in reference order keep the tables the merge built from
    // the same numbers: rebuilding them costs two hash passes over every name.
    if (renumbered || byName_.size() != contigIndex.size()) indexContigs();

    for (size_t k = 0; k < inputs.size() && k < inputContigNames.size(); ++k) {
        inputTidMap[k].assign(contigs.size(), -1);
        int prev = -1;
        const auto& names = inputContigNames[k];
        for (size_t i = 0; i < names.size(); ++i) {
            const int m = mergedTid(int(k), int(i)); // by the per-input tables, no look-up by name
            if (m < 0) continue;
            inputTidMap[k][size_t(m)] = int(i);
            // Walking an input's contigs in its own order must give rising merged tids. If its
            // A,B,C are now 1,0,2, the step from 1 to 0 is reported. Dropped contigs are skipped
            // and do not reset prev.
            if (!lenient && i > 0 && m < prev) {
                std::fprintf(stderr,
                             "Contigs in bam file %s are not in the same order as the reference contigs. The "
                             "input bam file need be sorted in the reference order.\n",
                             inputs[k]->path().c_str());
                r = -1;
            }
            prev = m;
        }
    }
    return r;
}

int ReadFileHeader::reconcileInputOrders()
{
    // Edges between consecutive contigs of each input's own order; the
    // smallest merged tid is taken first among the contigs that are free, so
    // contigs no input orders keep their merged order.
    const size_t n = contigs.size();
    std::vector<std::vector<int>> next(n);
    std::vector<int> indegree(n, 0);
    for (const auto& names : inputContigNames) {
        int prev = -1;
        for (const char* name : names) {
            const int m = getContigIndex(name);
            if (m < 0) continue;
            if (prev >= 0 && prev != m) {
                // Two inputs with the same neighbours add the same edge twice. That is harmless,
                // since indegree is raised and later lowered once per copy.
                next[size_t(prev)].push_back(m);
                ++indegree[size_t(m)];
            }
            prev = m;
        }
    }
    // std::greater puts the smallest tid on top. Suppose the inputs hold A,C and B,C, merged as
    // A=0, C=1, B=2: A and B are free at first, and C becomes free after both, giving A,B,C.
    std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
    for (size_t v = 0; v < n; ++v)
        if (indegree[v] == 0) ready.push(int(v));
    std::vector<Contig> order;
    order.reserve(n);
    while (!ready.empty()) {
        const int v = ready.top();
        ready.pop();
        order.push_back(contigs[size_t(v)]);
        for (int w : next[size_t(v)])
            if (--indegree[size_t(w)] == 0) ready.push(w);
    }
    // Contigs on a cycle, and those after it, never reach indegree 0 and are left out of order, so
    // a short result reveals the contradiction. Nothing in the header has been changed at this
    // point.
    if (order.size() != n) return -1; // the inputs order two contigs both ways
    // order holds copies of this header's own contigs, so none can be missing or differ in size;
    // the call serves to renumber and rebuild the tables.
    return checkContigs(order, true);
}
