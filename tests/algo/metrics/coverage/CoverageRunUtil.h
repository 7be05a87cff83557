#pragma once

// Running CoverageMetrics through the driver executable and reading its
// tables back, for the coverage run tests.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace covtest {

namespace fs = std::filesystem;

inline const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::lines;
using testutil::Shell;
using testutil::sh;

inline std::string q(const std::string& s)
{
    return testutil::shq(s);
}

// The driver's standard error (standard output dropped) and exit status.
inline Shell driver(const std::string& args)
{
    return sh(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
}

inline std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) out.push_back(line.substr(at, tab - at));
    out.push_back(line.substr(at));
    return out;
}

// Contig name -> sequence of a FASTA file.
inline std::map<std::string, std::string> readFasta(const std::string& path)
{
    std::map<std::string, std::string> seqs;
    std::ifstream in(path);
    std::string line, name;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            name = line.substr(1, line.find_first_of(" \t") == std::string::npos ? std::string::npos
                                                                                  : line.find_first_of(" \t") - 1);
            seqs[name];
        } else {
            seqs[name] += line;
        }
    }
    return seqs;
}

// "contig:pos" -> cells of the per-locus table after the locus.
inline std::map<std::string, std::vector<std::string>> locusRows(const std::string& path)
{
    std::map<std::string, std::vector<std::string>> rows;
    const std::vector<std::string> all = lines(testutil::readFile(path));
    for (size_t i = 1; i < all.size(); ++i) {
        std::vector<std::string> f = fields(all[i]);
        const std::string key = f[0];
        f.erase(f.begin());
        rows[key] = std::move(f);
    }
    return rows;
}

// "contig:pos" -> depth of a samtools depth listing.
inline std::map<std::string, long> depthListing(const std::string& text)
{
    std::map<std::string, long> out;
    for (const std::string& line : lines(text)) {
        const std::vector<std::string> f = fields(line);
        if (f.size() >= 3) out[f[0] + ":" + f[1]] = std::stol(f[2]);
    }
    return out;
}

// Names of the files in dir, sorted.
inline std::set<std::string> names(const std::string& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

} // namespace covtest
