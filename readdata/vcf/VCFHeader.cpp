/*
 * Turns the text header of a VCF into editable collections and back: plain "##" lines,
 * "##key=<...>" entries grouped by key, and sample names. read fills them and leaves the handle at
 * the first data line; write prints the entries, then the plain lines, then the column line. In
 * between, callers merge headers, make sample names distinct, and add, find or remove definitions.
 * Attributes are kept as raw "key=value" text including their quotes, so free text goes through
 * quote before it is stored and Entry::value undoes that. Look-ups return pointers into the
 * collections, which a later change to them can invalidate.
 */
#include "readdata/vcf/VCFHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "readdata/io/IOHandle.h"

namespace {

// Has no tab at its end: read compares it as a prefix to recognise the column line, and write
// appends either a newline or the FORMAT and sample columns.
constexpr std::string_view kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

struct StdFormat {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

// The descriptions carry their own double quotes because addEntry stores values as given and write
// prints them unchanged.
const StdFormat kStdFormats[] = {
    {"AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

// One whole line (any length) including its newline; false at the end.
bool readLine(IOHandle* in, std::string& line)
{
    line.clear();
    char buf[4096];
    for (;;) {
        const int64_t n = in->read_until(buf, sizeof buf, '\n');
        // A last line without a newline still counts as a line. A failed read looks like the end
        // of the file here, which is why read checks in->error() after its loop.
        if (n <= 0) return !line.empty();
        line.append(buf, static_cast<size_t>(n));
        if (buf[n - 1] == '\n') return true;
    }
}

void chomp(std::string& s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
}

// Attributes between "<" and ">", split at commas outside double quotes
// (a backslash inside quotes escapes the next byte).
void splitAttributes(std::string_view body, VCFHeader::Entry& e)
{
    // For ID=DP,Number=1,Description="a, b" the id becomes DP and the attributes are Number=1 and
    // Description="a, b"; the comma inside the quotes does not split.
    bool quoted = false;
    size_t from = 0;
    auto take = [&](size_t to) {
        std::string_view a = body.substr(from, to - from);
        // The ID is taken out of the list wherever it stands, and write puts it first again.
        if (a.substr(0, 3) == "ID=")
            e.id = a.substr(3);
        else
            e.attrs.emplace_back(a);
        from = to + 1;
    };
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (quoted && c == '\\' && i + 1 < body.size()) {
            // Steps over the escaped byte, so that \" does not end the quoted text.
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            take(i);
        }
    }
    // No comma follows the last attribute, so it is taken here.
    take(body.size());
}

} // namespace

bool VCFHeader::read(IOHandle* in)
{
    lines.clear();
    samples.clear();
    entries.clear();
    sitesOnly_ = false;
    bool sawFormat = false, sawColumns = false, sawSitesColumns = false;
    std::string line;
    for (;;) {
        // The position before each line is kept because a data line is recognised only after it
        // has been read; seeking back leaves it for the caller.
        const int64_t mark = in->seek(0, SEEK_CUR);
        if (!readLine(in, line)) break;
        if (line[0] != '#') {
            (void)in->seek(mark, SEEK_SET);
            break;
        }
        // The prefix test has to come first: compare throws when its start lies past the end of a
        // shorter line. The 8 is the length of "\tFORMAT\t", whose closing tab means that sample
        // names follow.
        if (line.compare(0, kColumns.size(), kColumns) == 0 &&
            line.compare(kColumns.size(), 8, "\tFORMAT\t") == 0) {
            while (line.back() == '\n' || line.back() == '\r') line.pop_back();
            // Tabs at the end were not stripped, unlike in chomp, so an empty last sample name
            // still counts as a column.
            size_t from = kColumns.size() + 8;
            for (;;) {
                const size_t tab = line.find('\t', from);
                samples.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
                if (tab == std::string::npos) break;
                from = tab + 1;
            }
            sawColumns = true;
            break;
        }
        chomp(line);
        if (line.size() < 2 || line[1] != '#') {
            // A column line ending after INFO (or after a FORMAT without samples).
            sawSitesColumns = sawSitesColumns || line == kColumns || line == std::string(kColumns) + "\tFORMAT";
            // Other lines with a single "#" are passed over without being stored.
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            lines.push_back(line.substr(2));
            continue;
        }
        const std::string key = line.substr(2, eq - 2);
        if (eq + 1 < line.size() && line[eq + 1] == '<' && line.back() == '>') {
            Entry& e = entries[key].emplace_back();
            // The length leaves out everything up to "=", the "<" and the ">". In ##INFO=<ID=DP>
            // the "=" is at 6 and the size is 14, so 5 bytes from 8 on give ID=DP.
            splitAttributes(std::string_view(line).substr(eq + 2, line.size() - eq - 3), e);
        } else if (key == "fileformat") {
            // The version is only noted as seen; the member fileformat, which write prints, is not
            // changed by reading.
            sawFormat = true;
        } else {
            lines.push_back(line.substr(2));
        }
    }
    // A sites-only header makes read return false too; sitesOnly_ is what tells it from an
    // incomplete one.
    sitesOnly_ = sawFormat && !sawColumns && sawSitesColumns && in->error() == 0;
    return sawFormat && sawColumns && in->error() == 0;
}

bool VCFHeader::write(IOHandle* out)
{
    std::string text = "##fileformat=" + fileformat + "\n";
    for (auto& [type, list] : entries) {
        // This reorders the header's own INFO and FORMAT lists by id. Other types, contigs among
        // them, keep their order, which carries meaning for contigs.
        if (type == "INFO" || type == "FORMAT")
            std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
        for (const Entry& e : list) {
            text += "##" + type + "=<ID=" + e.id;
            for (const std::string& a : e.attrs) text += "," + a;
            text += ">\n";
        }
    }
    for (const std::string& l : lines) text += "##" + l + "\n";
    text += kColumns;
    // Without samples the FORMAT column is left out as well, so reading the result back gives a
    // sites-only header.
    if (!samples.empty()) {
        text += "\tFORMAT";
        for (const std::string& s : samples) text += "\t" + s;
    }
    text += "\n";
    (void)out->write(text.data(), text.size());
    return out->error() == 0;
}

bool VCFHeader::uniquifySamples()
{
    // Generated names count as seen, so a later original or generated name
    // can never repeat one of them.
    std::map<std::string, int> seen;
    bool repeated = false;
    for (std::string& name : samples) {
        auto it = seen.find(name);
        if (it == seen.end()) {
            seen.emplace(name, 1);
            continue;
        }
        repeated = true;
        // The count stored with a name is where the search for its next suffix starts. With A,
        // A:1, A the third name tries A:1, finds it taken and becomes A:2; with A, A, A:1 the
        // second becomes A:1 and the third A:1:1.
        int k = it->second++;
        std::string candidate;
        do {
            candidate = name + ":" + std::to_string(k++);
        } while (seen.count(candidate));
        seen.emplace(candidate, 1);
        name = candidate;
    }
    return repeated;
}

// Appends the other header's samples without looking for repeats; sampleMap[i] is the place of its
// sample i here. With 2 samples here and 3 there it is 2, 3, 4. For an id both headers have, this
// header's definition stays.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleMap)
{
    sampleMap.clear();
    for (const std::string& s : other.samples) {
        sampleMap.push_back(static_cast<int>(samples.size()));
        samples.push_back(s);
    }
    for (const std::string& l : other.lines)
        if (std::find(lines.begin(), lines.end(), l) == lines.end()) lines.push_back(l);
    for (const auto& [type, list] : other.entries) {
        std::vector<Entry>& mine = entries[type];
        for (const Entry& e : list) {
            const bool present =
                std::any_of(mine.begin(), mine.end(), [&](const Entry& m) { return m.id == e.id; });
            if (present) continue;
            // A contig this header lacks makes the merge fail. Samples, plain lines and perhaps
            // some entries have been added by then, so after false the header is partly merged.
            if (type == "contig") return false;
            mine.push_back(e);
        }
    }
    return true;
}

void VCFHeader::addLine(const std::string& key, const std::string& value) { lines.push_back(key + "=" + value); }

void VCFHeader::removeLine(const std::string& key)
{
    // The "=" is part of the prefix, so removing "source" leaves a line "sourceVersion=1" alone.
    const std::string prefix = key + "=";
    std::erase_if(lines, [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

// Start with cursor 0 and pass it back unchanged to get the next match. A null key returns each
// line whole; otherwise only the text after "key=" is returned.
const char* VCFHeader::getLine(const char* key, size_t& cursor) const
{
    const size_t klen = key ? std::strlen(key) : 0;
    for (; cursor < lines.size(); ++cursor) {
        const std::string& l = lines[cursor];
        if (!key) return lines[cursor++].c_str();
        if (l.size() > klen && l.compare(0, klen, key) == 0 && l[klen] == '=') return lines[cursor++].c_str() + klen + 1;
    }
    return nullptr;
}

std::string VCFHeader::quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        // A raw newline would end the header line in the middle of the text, so these three bytes
        // are written as two-character escapes.
        if (c == '\t' || c == '\r' || c == '\n') {
            out += c == '\t' ? "\\t" : c == '\r' ? "\\r" : "\\n";
            continue;
        }
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string VCFHeader::Entry::value(std::string_view key) const
{
    for (const std::string& a : attrs) {
        // The byte after the key must be "=", so "Type" does not match "Types=1".
        if (a.size() <= key.size() || a.compare(0, key.size(), key) != 0 || a[key.size()] != '=') continue;
        std::string_view v = std::string_view(a).substr(key.size() + 1);
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
        v = v.substr(1, v.size() - 2);
        std::string out;
        out.reserve(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] != '\\' || i + 1 == v.size()) {
                out += v[i];
                continue;
            }
            const char c = v[++i];
            out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
        }
        return out;
    }
    // An absent key and an empty value both give an empty string.
    return {};
}

void VCFHeader::addEntry(const std::string& type, const std::string& id,
                         std::initializer_list<std::string_view> keyValues)
{
    std::vector<Entry>& list = entries[type];
    auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; });
    // An entry with this id is overwritten where it stands, so its place in the list is kept but
    // its former attributes are all replaced.
    Entry& e = it != list.end() ? *it : list.emplace_back();
    e.id = id;
    e.attrs.clear();
    const std::string_view* kv = keyValues.begin();
    for (size_t i = 0; i + 1 < keyValues.size(); i += 2) {
        std::string a(kv[i]);
        a += '=';
        a += kv[i + 1];
        e.attrs.push_back(std::move(a));
    }
}

void VCFHeader::addInfo(const std::string& id, const std::string& number, const std::string& type,
                        const std::string& description)
{
    addEntry("INFO", id, {"Number", number, "Type", type, "Description", description});
}

void VCFHeader::addFormat(const std::string& id, const std::string& number, const std::string& type,
                          const std::string& description)
{
    addEntry("FORMAT", id, {"Number", number, "Type", type, "Description", description});
}

void VCFHeader::addStdFormat(const std::string& id)
{
    for (const StdFormat& f : kStdFormats)
        if (id == f.id) addFormat(f.id, f.number, f.type, f.description);
}

// The standard INFO table has no rows.
void VCFHeader::addStdInfo(const std::string&) {}

void VCFHeader::removeEntry(const std::string& type, const char* id)
{
    auto it = entries.find(type);
    if (it == entries.end()) return;
    if (id)
        std::erase_if(it->second, [&](const Entry& e) { return e.id == id; });
    else
        it->second.clear();
    // A type whose last entry is gone leaves the map too.
    if (it->second.empty()) entries.erase(it);
}

// The cursor works as in getLine, moving just past the entry returned; a null id matches each
// entry of the type.
const VCFHeader::Entry* VCFHeader::getEntry(const std::string& type, const char* id, size_t& cursor) const
{
    auto it = entries.find(type);
    if (it == entries.end()) return nullptr;
    for (; cursor < it->second.size(); ++cursor) {
        const Entry& e = it->second[cursor];
        if (!id || e.id == id) {
            ++cursor;
            return &e;
        }
    }
    return nullptr;
}

// Reads the first entry with this id. The results point into its attributes, so a description
// still has its quotes, and an attribute that is absent stays null even though true is returned.
bool VCFHeader::getDef(const char* type, const char* id, const char*& number, const char*& t,
                       const char*& d) const
{
    number = t = d = nullptr;
    size_t cursor = 0;
    const Entry* e = getEntry(type, id, cursor);
    if (!e) return false;
    for (const std::string& a : e->attrs) {
        if (a.compare(0, 7, "Number=") == 0) number = a.c_str() + 7;
        else if (a.compare(0, 5, "Type=") == 0) t = a.c_str() + 5;
        else if (a.compare(0, 12, "Description=") == 0) d = a.c_str() + 12;
    }
    return true;
}

bool VCFHeader::getInfoDef(const char* id, const char*& number, const char*& type, const char*& description) const
{
    return getDef("INFO", id, number, type, description);
}

bool VCFHeader::getFormatDef(const char* id, const char*& number, const char*& type,
                             const char*& description) const
{
    return getDef("FORMAT", id, number, type, description);
}

// Groups the contigs by their assembly text, in header order within a group; those without an
// assembly come under the empty string.
std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const
{
    std::map<std::string, std::vector<Contig>> out;
    auto it = entries.find("contig");
    if (it == entries.end()) return out;
    for (const Entry& e : it->second) {
        Contig c;
        c.name = e.id.c_str();
        // Stays at 4294967295 when the entry has no length attribute.
        c.length = static_cast<uint32_t>(-1);
        std::string assembly;
        for (const std::string& a : e.attrs) {
            if (a.compare(0, 7, "length=") == 0)
                c.length = static_cast<uint32_t>(std::strtoll(a.c_str() + 7, nullptr, 10));
            else if (a.compare(0, 9, "assembly=") == 0)
                assembly = a.substr(9);
        }
        out[assembly].push_back(c);
    }
    return out;
}

void VCFHeader::setContigs(const std::vector<Contig>& contigs, const char* assembly)
{
    std::vector<Entry>& list = entries["contig"];
    list.resize(contigs.size());
    for (size_t i = 0; i < contigs.size(); ++i) {
        Entry& e = list[i];
        e.id = contigs[i].name;
        // Resizing keeps old entries, so their attributes are cleared; otherwise those of a former
        // contig would stay with the new one in its place.
        e.attrs.clear();
        // The signed cast writes a length of 4294967295 as -1, which getContigs turns back into
        // the same value.
        e.attrs.push_back("length=" + std::to_string(static_cast<int32_t>(contigs[i].length)));
        if (assembly) e.attrs.push_back(std::string("assembly=") + assembly);
    }
}

// need is read right after the word "needs", so it should be a noun phrase.
std::string noSampleMessage(const std::string& label, const std::string& path, const std::string& need)
{
    return label + ": " + path + " has no sample columns (a sites-only VCF), and " + label + " needs " + need +
           ": give it the VCF with its FORMAT and sample columns, as the caller wrote it";
}
