// Output split by sample groups: the group file, its checks against the
// header's samples, and the split writer.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "algo/vcall/base/VariantCallAlgo.h"
#include "base/Error.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFSplitWriter.h"
#include "readdata/io/OutputFile.h"

// Fills splitGroups, which createSplitWriter later checks against the header. Names are only
// collected here, so an unknown or repeated sample passes. A group named on several lines gathers
// the samples of all of them.
void VariantCallAlgo::loadSplitConfig(const std::string& path)
{
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!in)
        throw InvalidArgument(name + ": failed to open split config file " + path + ", " + std::strerror(errno));
    noteInputFile(path.c_str());
    std::string line, group;
    char buf[4096];
    size_t lineNo = 0;
    // Whole lines, however long.
    auto readLine = [&] {
        line.clear();
        // A full buffer without a newline is one chunk of a longer line, so chunks are joined
        // until the newline or the end of the file. A blank line still holds its newline, so an
        // empty result means nothing was left to read.
        while (std::fgets(buf, sizeof buf, in.get())) {
            line += buf;
            if (!line.empty() && line.back() == '\n') break;
        }
        return !line.empty();
    };
    while (readLine()) {
        ++lineNo;
        if (line[0] == '#') continue;
        while (!line.empty() && (line.back() == '\t' || line.back() == '\n')) line.pop_back();
        // Trailing tabs are gone by now, so a line of nothing but tabs counts as blank.
        if (line.empty()) continue;
        size_t at = 0;
        const size_t tab = line.find('\t');
        const std::string first = line.substr(0, tab);
        if (!first.empty()) group = first;
        if (group.empty()) {
            std::fprintf(stderr, "%s: Missing split group name at line %zu in file %s\n", name.c_str(), lineNo,
                         path.c_str());
            throw InvalidArgument(name + ": failed to load split config file " + path);
        }
        // The lookup creates the group, so a name without samples leaves an empty group for
        // createSplitWriter to report.
        std::vector<std::string>& members = splitGroups[group];
        at = tab;
        // For g1, tab, s1, tab, tab, s2 the tabs sit at 2, 5 and 6: the fields are s1, an empty
        // one that is skipped, and s2. Without a tab the loop does not start.
        while (at != std::string::npos) {
            const size_t next = line.find('\t', at + 1);
            std::string field = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            if (!field.empty()) members.push_back(std::move(field));
            at = next;
        }
    }
    // fgets returns null both at the end and on a read error; without this test a list cut short
    // by an error would pass as complete.
    if (std::ferror(in.get()))
        throw InvalidArgument(name + ": failed to load split config file " + path + ", " + std::strerror(errno));
}

// Requires each header sample to be in exactly one group. Problems are printed and counted instead
// of thrown at the first, so one run shows them all, and the writer is opened only when the count
// is zero.
std::unique_ptr<VCFWriter> VariantCallAlgo::createSplitWriter(const std::string& path, const GenomeIndex::Param& param)
{
    header.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    std::map<std::string, int> column;
    const std::vector<std::string>& names = header.getSamples();
    for (size_t i = 0; i < names.size(); ++i) column.emplace(names[i], static_cast<int>(i));

    int errors = 0;
    std::map<std::string, std::string> placedIn; // sample -> its group
    std::map<std::string, std::vector<int>> columns;
    for (const auto& [group, members] : splitGroups) {
        if (members.empty()) {
            std::fprintf(stderr, "%s: empty split group '%s'\n", name.c_str(), group.c_str());
            ++errors;
        }
        for (const std::string& s : members) {
            const auto c = column.find(s);
            if (c == column.end()) {
                std::fprintf(stderr, "%s: unknown sample name '%s' in split group '%s'\n", name.c_str(), s.c_str(),
                             group.c_str());
                ++errors;
                continue;
            }
            // emplace keeps the first placement, so a repeat is refused even within one group,
            // where the message names that group twice.
            const auto [it, fresh] = placedIn.emplace(s, group);
            if (!fresh) {
                std::fprintf(stderr, "%s: sample name '%s' in both split group '%s' and '%s'\n", name.c_str(),
                             s.c_str(), group.c_str(), it->second.c_str());
                ++errors;
                continue;
            }
            // Columns follow the order in the group file, not the header: with header samples A,
            // B, C, a group listing C then A gets 2, 0.
            columns[group].push_back(c->second);
        }
    }
    for (const std::string& s : names) {
        if (placedIn.count(s)) continue;
        std::fprintf(stderr, "%s: sample name '%s' not in any split group\n", name.c_str(), s.c_str());
        ++errors;
    }
    if (errors) throw InvalidArgument(name + ": split group configuration error");

    auto w = std::make_unique<VCFSplitWriter>(name, param);
    // Group names are the paths of the group outputs.
    w->open(path, columns);
    return w;
}

void VariantCallAlgo::readPieceHeader(const std::string& path, VCFHeader& out) const
{
    IOHandlePtr in(openIOHandleByContent(path.c_str()));
    if (!in) throw InvalidArgument(name + ": failed to open partial file " + path + " to read its header");
    if (!out.read(in.get())) throw InvalidArgument(name + ": failed to read the header of partial file " + path);
}
