/*
 * Builds the header of an output BAM from a spec and the merged input header, including its @PG
 * history. mergeProgramChains checks each input's program chains, folds equal programs of
 * different inputs together and gives them unique IDs. addProgram appends the running program
 * after the leaves of those chains, triggering that merge itself if no @PG line is there yet.
 * toBamHeader then writes the finished spec out as text and contig arrays, so the program steps
 * have to come before it.
 */
#include "readdata/reads/BamHeaderOut.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamHandle.h"

namespace {

// Returns malloc memory that the header struct keeps as a raw pointer; the extra byte copies the
// terminator.
char* copyString(const std::string& s)
{
    auto* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p) throw RuntimeError(format_message("Out of memory building the output header\n"));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// A choice between whole lists, never a mix of both. It returns a reference, so both arguments
// must outlive its use.
const std::vector<std::string>& either(const std::vector<std::string>& mine, const std::vector<std::string>& inherited)
{
    return mine.empty() ? inherited : mine;
}

using Attributes = std::map<std::string, std::string>;

const std::string* tagValue(const Attributes& a, const char* tag)
{
    auto it = a.find(tag);
    return it == a.end() ? nullptr : &it->second;
}

// Map order for programs. Two entries are the same key when neither is less, that is when PN, CL,
// VN and DS agree for them and for all their ancestors; ID and PP play no part.
struct ByIdentity {
    bool operator()(const ProgramEntry& a, const ProgramEntry& b) const { return programLess(a, b); }
};

struct ProgramGroup {
    std::vector<std::pair<std::string, int>> ids; // (ID, input index) of every occurrence
    std::string newId;
};

} // namespace

bam_header_t* toBamHeader(const OutputHeaderSpec& spec)
{
    // A named object rather than a temporary, because either() may hand back a reference to it.
    const std::vector<std::string> empty;
    const ReadFileHeader* h = spec.header;
    // The spec's own contigs win; the header's are used when the spec has none.
    const std::vector<Contig>& contigs = !spec.contigs.empty() || !h ? spec.contigs : h->contigs;

    auto* out = bam_header_new();
    if (!out) throw RuntimeError(format_message("Out of memory building the output header\n"));
    out->n_targets = static_cast<int32_t>(contigs.size());
    if (!contigs.empty()) {
        out->target_name = static_cast<char**>(std::calloc(contigs.size(), sizeof(char*)));
        out->target_len = static_cast<uint32_t*>(std::calloc(contigs.size(), sizeof(uint32_t)));
    }
    std::string text;
    text += spec.hdLine.empty() ? "@HD\tVN:1.5\tSO:coordinate" : spec.hdLine;
    text += '\n';
    for (size_t i = 0; i < contigs.size(); ++i) {
        const char* name = contigs[i].name ? contigs[i].name : "";
        out->target_name[i] = copyString(name);
        out->target_len[i] = contigs[i].length;
        text += "@SQ\tSN:";
        text += name;
        text += "\tLN:";
        text += std::to_string(contigs[i].length);
        if (h) {
            auto info = h->sqInfo.find(name);
            if (info != h->sqInfo.end()) {
                for (const auto& [tag, value] : info->second.attributes) {
                    // Both were already written from the contig itself, and a tag may occur once
                    // per line.
                    if (tag == "SN" || tag == "LN") continue;
                    text += '\t';
                    text += tag;
                    text += ':';
                    text += value;
                }
            }
        }
        text += '\n';
    }
    auto addLines = [&text](const std::vector<std::string>& lines) {
        for (const std::string& l : lines) {
            text += l;
            text += '\n';
        }
    };
    addLines(either(spec.rgLines, h ? h->rgLines : empty));
    // No fallback to the header here, unlike the other kinds: inherited programs reach
    // spec.pgLines through mergeProgramChains, with new IDs.
    addLines(spec.pgLines);
    addLines(either(spec.coLines, h ? h->coLines : empty));
    addLines(either(spec.otherLines, h ? h->otherLines : empty));
    out->text = copyString(text);
    // The length leaves out the terminator that copyString added.
    out->l_text = static_cast<uint32_t>(text.size());
    return out;
}

bool programLess(const ProgramEntry& a, const ProgramEntry& b)
{
    // The first tag that differs decides, and a missing tag sorts before a present one. If both
    // have PN "aln" but just b has a CL, a is less; a tag missing on both sides is passed over.
    for (const char* tag : {"PN", "CL", "VN", "DS"}) {
        const std::string* va = tagValue(a.attributes, tag);
        const std::string* vb = tagValue(b.attributes, tag);
        if (va && vb) {
            if (*va != *vb) return *va < *vb;
        } else if (vb) {
            return true;
        } else if (va) {
            return false;
        }
    }
    // With equal tags the ancestors decide, a chain's root sorting before an entry with a parent.
    // The recursion ends because mergeProgramChains rejects cycles before it compares anything.
    if (!a.parent) return b.parent != nullptr;
    if (!b.parent) return false;
    return programLess(*a.parent, *b.parent);
}

void mergeProgramChains(OutputHeaderSpec& spec)
{
    const ReadFileHeader* h = spec.header;
    if (!h) return;

    // 1. Parse, per input.
    std::map<int, std::vector<ProgramEntry>> byInput;
    for (const auto& pl : h->programLines) {
        ProgramEntry e;
        parseOptionMap(pl.line.c_str(), "\t", ":", e.attributes);
        // The line's leading record name is parsed like a tag; it is dropped so that it does not
        // return as an attribute in the output line.
        e.attributes.erase("@PG");
        byInput[pl.inputIndex].push_back(std::move(e));
    }

    // 2. Check and link each input's chains.
    for (auto& [k, entries] : byInput) {
        // Used in error messages; an index without an input handle shows as '#' and the number,
        // such as #3.
        std::string path = k >= 0 && size_t(k) < h->inputs.size() && h->inputs[size_t(k)]
                               ? h->inputs[size_t(k)]->path()
                               : '#' + std::to_string(k);
        std::map<std::string, size_t> ids;
        for (size_t p = 0; p < entries.size(); ++p) {
            const std::string* id = tagValue(entries[p].attributes, "ID");
            if (!id)
                throw RuntimeError(
                    format_message("BAM file %s has \"@PG\" line that doesn't contain 'ID'\n", path.c_str()));
            // IDs have to be unique within one input, as PP refers to them; the same ID in two
            // inputs is fine and is sorted out in step 4.
            if (!ids.emplace(*id, p).second)
                throw RuntimeError(format_message("BAM file %s has duplicated \"@PG\" lines for 'ID' %s\n",
                                                  path.c_str(), id->c_str()));
        }
        const size_t n = entries.size();
        for (const auto& [id, p] : ids) {
            const std::string* pp = tagValue(entries[p].attributes, "PP");
            if (!pp) continue;
            if (!ids.count(*pp))
                throw RuntimeError(format_message("BAM file %s has \"@PG\" line that has invalid 'PP' %s\n",
                                                  path.c_str(), pp->c_str()));
            std::string cur = *pp;
            // Follows the parents up to the root. Among n entries a chain without a cycle has at
            // most n - 1 links, so still finding a PP at lookup n proves a cycle: with A and B
            // naming each other, n is 2 and the second lookup throws.
            for (size_t lookups = 1;; ++lookups) {
                auto it = ids.find(cur);
                // An unknown parent further up is reported when the entry naming it is checked
                // itself.
                if (it == ids.end()) break;
                const std::string* next = tagValue(entries[it->second].attributes, "PP");
                if (!next) break;
                if (lookups >= n)
                    throw RuntimeError(format_message(
                        "BAM file %s has \"@PG\" lines that contain 'PP' attributes that create a cycle\n",
                        path.c_str()));
                cur = *next;
            }
        }
        // Linked after the checks, so at() finds every parent. The pointers lead into this vector,
        // which must not grow from here on, and byInput has to outlive the programs map, whose
        // keys copy them.
        for (ProgramEntry& e : entries) {
            const std::string* pp = tagValue(e.attributes, "PP");
            if (!pp) continue;
            ProgramEntry& parent = entries[ids.at(*pp)];
            e.parent = &parent;
            ++parent.childCount;
        }
    }

    // 3. Group the same program across inputs.
    std::map<ProgramEntry, ProgramGroup, ByIdentity> programs;
    // Runs once all inputs are linked, since comparing two entries walks their whole chains. The
    // first of several equal entries becomes the key, and each adds its ID and input index.
    for (auto& [k, entries] : byInput)
        for (const ProgramEntry& e : entries) programs[e].ids.emplace_back(e.attributes.at("ID"), k);

    // 4. New IDs, unique across the output.
    std::set<std::string> used;
    for (auto& [entry, group] : programs) {
        // Sorted by ID and then input, so the smallest ID becomes the group's first choice: b from
        // input 0 and a from input 1 give a.
        std::sort(group.ids.begin(), group.ids.end());
        const std::string& first = group.ids.front().first;
        std::string base = first;
        std::string candidate = first;
        bool baseIsFirst = true;
        // On a clash the name changes once from the ID to PN, if there is one, and a number is
        // added. With "aln" taken and PN "mapper" the tries are mapper_1, mapper_2 and so on;
        // without PN they are aln_1, aln_2.
        for (int i = 1; used.count(candidate); ++i) {
            const std::string* pn = tagValue(entry.attributes, "PN");
            if (baseIsFirst && pn) {
                base = *pn;
                baseIsFirst = false;
            }
            candidate = base + "_" + std::to_string(i);
        }
        used.insert(candidate);
        group.newId = candidate;
    }

    // 5. Lines, in identity order.
    for (const auto& [entry, group] : programs) {
        // A separate pass from step 4, because a parent can sort after its child and its new ID
        // must be known by now.
        Attributes a = entry.attributes;
        a["ID"] = group.newId;
        spec.usedProgramIds.insert(group.newId);
        if (entry.childCount == 0) spec.leafProgramIds.insert(group.newId);
        if (entry.parent) {
            // The lookup goes by identity, so it finds the parent's group even when the key there
            // came from another input.
            auto parent = programs.find(*entry.parent);
            if (parent != programs.end()) a["PP"] = parent->second.newId;
        }
        spec.pgLines.push_back(buildHeaderLine("PG", a));
    }
}

void addProgram(OutputHeaderSpec& spec, const std::string& id, const std::string& commandLine,
                const std::string& name)
{
    // The merge fills usedProgramIds and leafProgramIds, which the code below depends on. Lines
    // already present mean it is not run again, which would append the inherited programs twice.
    if (spec.pgLines.empty()) mergeProgramChains(spec);
    Attributes base{{"PN", name.empty() ? id : name}, {"VN", kProgramVersion}, {"CL", onOneLine(commandLine)}};
    // Shared by all calls of freeId, so numbering goes on from leaf to leaf: three leaves and id
    // "tool" give tool, tool_1 and tool_2 when none of these is taken.
    int i = 0;
    auto freeId = [&]() {
        std::string candidate = id;
        while (spec.usedProgramIds.count(candidate)) candidate = id + "_" + std::to_string(++i);
        spec.usedProgramIds.insert(candidate);
        return candidate;
    };
    // Inputs without any @PG line still record the program that wrote the
    // output, as the start of a new chain.
    if (spec.leafProgramIds.empty()) {
        Attributes a = base;
        a["ID"] = freeId();
        spec.pgLines.push_back(buildHeaderLine("PG", a));
        return;
    }
    // PP can name a single parent, so every leaf gets its own line, alike except for ID and PP.
    for (const std::string& leaf : spec.leafProgramIds) {
        Attributes a = base;
        a["ID"] = freeId();
        a["PP"] = leaf;
        spec.pgLines.push_back(buildHeaderLine("PG", a));
    }
}
