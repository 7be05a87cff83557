#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/ref/Contig.h"

class IOHandle;

// The header of a VCF file: plain "##key=value" lines, structured
// "##TYPE=<ID=...,...>" lines grouped by type, and the sample names. Only
// "contig" lines are interpreted. No lock: build it on one thread, then
// share it read-only (write sorts INFO and FORMAT, so it counts as a change).
class VCFHeader {
public:
    struct Entry {
        std::string id;
        std::vector<std::string> attrs; // "key=value", quotes kept

        // The text of attribute key: a quoted value without its quotes and
        // with the escapes of quote undone; empty when the key is absent.
        std::string value(std::string_view key) const;
    };

    // The text as a quoted header value: in double quotes, with each
    // backslash and double quote escaped by a backslash, and each tab,
    // carriage return and line feed written "\t", "\r", "\n", so that the
    // value keeps to its line and reads back as given.
    static std::string quote(std::string_view text);

    std::vector<std::string> lines; // text after "##"
    // Version written on the first line; read() leaves it, so a rewritten
    // file states the version this writer produces unless a caller says
    // otherwise.
    std::string fileformat = "VCFv4.2";
    std::vector<std::string> samples;
    std::map<std::string, std::vector<Entry>> entries;

    // Reads header lines from the handle's position and leaves it at the
    // first data line. True when a "##fileformat" line and a column line
    // with FORMAT and samples were seen and the handle is not in error.
    [[nodiscard]] bool read(IOHandle* in);
    // After read: the header was whole but its column line names no sample
    // (a sites-only file, which read reports as false).
    bool sitesOnly() const { return sitesOnly_; }
    [[nodiscard]] bool write(IOHandle* out);

    const std::vector<std::string>& getSamples() const { return samples; }
    void addSample(const std::string& name) { samples.push_back(name); }
    // Renames repeats of a name to "name:k"; true when any name repeated.
    bool uniquifySamples();
    // Appends other's samples (sampleMap gets their new indexes), its new
    // plain lines and entries. False, part-merged, on a contig this lacks.
    bool merge(const VCFHeader& other, std::vector<int>& sampleMap);

    void addLine(const std::string& key, const std::string& value);
    void removeLine(const std::string& key);
    // The next plain line at or after cursor with this key (its value), or
    // any next line (whole) for a null key; null when none is left.
    const char* getLine(const char* key, size_t& cursor) const;

    // Reuses the entry with that id (dropping its attributes) or appends
    // one; then adds key=value for each pair (an odd last key is ignored).
    void addEntry(const std::string& type, const std::string& id, std::initializer_list<std::string_view> keyValues);
    void addInfo(const std::string& id, const std::string& number, const std::string& type,
                 const std::string& description);
    void addFormat(const std::string& id, const std::string& number, const std::string& type,
                   const std::string& description);
    void addStdFormat(const std::string& id);
    void addStdInfo(const std::string& id);
    // A null id removes the whole type.
    void removeEntry(const std::string& type, const char* id);
    void removeInfo(const char* id) { removeEntry("INFO", id); }
    void removeFormat(const char* id) { removeEntry("FORMAT", id); }
    const Entry* getEntry(const std::string& type, const char* id, size_t& cursor) const;
    bool getInfoDef(const char* id, const char*& number, const char*& type, const char*& description) const;
    bool getFormatDef(const char* id, const char*& number, const char*& type, const char*& description) const;

    // Assembly name -> contigs of that assembly in entry order; names point
    // into this header; a contig without a length gets -1.
    std::map<std::string, std::vector<Contig>> getContigs() const;
    void setContigs(const std::vector<Contig>& contigs, const char* assembly);

private:
    bool sitesOnly_ = false;

    bool getDef(const char* type, const char* id, const char*& number, const char*& t, const char*& d) const;
};

// The refusal of a VCF whose header names no sample (a sites-only file) by
// an algo that reads its samples: the file, what the algo needs from them,
// and the fix.
std::string noSampleMessage(const std::string& label, const std::string& path, const std::string& need);
