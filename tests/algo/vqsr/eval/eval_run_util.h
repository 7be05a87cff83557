#pragma once

// Runs of VariantEvaluator through the driver on small bgzipped VCFs
// against the example reference, and the report read back by table.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace evalrun {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
const std::string kRef = kEx + "ref.fa";

inline std::string q(const std::string& s) { return testutil::shq(s); }

using testutil::Shell;
using testutil::sh;

// The driver with its standard error (standard output dropped).
inline Shell driver(const std::string& args)
{
    return sh(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
}

// A bgzipped, indexed VCF of one sample on the example contigs. Records
// are written with single spaces between columns (turned into tabs).
inline std::string vcf(const testutil::TempDir& dir, const std::string& name, const std::vector<std::string>& records,
                       const std::string& extraHeader = "")
{
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=200000>\n##contig=<ID=chrB,length=100000>\n"
                       "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n" +
                       extraHeader + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    for (const std::string& r : records) {
        for (char c : r) text += c == ' ' ? '\t' : c;
        text += '\n';
    }
    const std::string plain = dir.file(name);
    testutil::writeFile(plain, text);
    EXPECT_EQ(sh("bgzip -f " + q(plain) + " && tabix -f -p vcf " + q(plain + ".gz")).status, 0);
    return plain + ".gz";
}

// One table of the report: its format and title lines, header and rows.
struct Table {
    std::string format, title;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    // Rows whose stratum columns match (empty: any), as column -> value.
    std::vector<std::map<std::string, std::string>> select(const std::string& comp, const std::string& eval,
                                                           const std::string& novelty) const
    {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& r : rows) {
            if ((!comp.empty() && r[1] != comp) || (!eval.empty() && r[2] != eval) ||
                (!novelty.empty() && r[4] != novelty))
                continue;
            std::map<std::string, std::string> m;
            for (size_t i = 0; i < header.size() && i < r.size(); ++i) m[header[i]] = r[i];
            out.push_back(m);
        }
        return out;
    }

    // The value of a column in the one row of a stratum ("" when absent).
    std::string at(const std::string& column, const std::string& novelty = "all", const std::string& comp = "",
                   const std::string& eval = "") const
    {
        const auto rows = select(comp, eval, novelty);
        if (rows.size() != 1) return "";
        const auto it = rows[0].find(column);
        return it == rows[0].end() ? "" : it->second;
    }
};

inline std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
    return f;
}

// Tables by name; empty when the text is not a report.
inline std::map<std::string, Table> parseReport(const std::string& text)
{
    std::map<std::string, Table> tables;
    std::stringstream ss(text);
    std::string line;
    if (!std::getline(ss, line) || line.rfind("#:GATKReport.v1.1:", 0) != 0) return tables;
    while (std::getline(ss, line)) {
        if (line.empty()) continue;
        Table t;
        t.format = line;
        std::getline(ss, t.title);
        std::getline(ss, line);
        t.header = splitTabs(line);
        while (std::getline(ss, line) && !line.empty()) t.rows.push_back(splitTabs(line));
        const std::string name = t.header.empty() ? "" : t.header[0];
        tables[name] = t;
    }
    return tables;
}

} // namespace evalrun
