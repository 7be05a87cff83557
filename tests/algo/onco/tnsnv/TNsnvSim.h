#pragma once

// Hand-placed tumour and normal reads on a small reference for end-to-end
// runs of the pileup caller: the test adds reads, the fixture writes a
// sorted, indexed BAM and runs the driver, and the outputs are read back.

#include <map>
#include <string>
#include <vector>

#include "TNsnvRunFixture.h"

namespace tnsnvtest {

struct Sim {
    testutil::TempDir dir{"pel_tnsnv_sim"};
    std::string c1, c2;
    std::vector<std::string> lines;
    bool withNormal = true;
    int serial = 0;

    explicit Sim(bool normal = true) : c1(bases(2000, 11)), c2(bases(1000, 13)), withNormal(normal) {}

    static char other(char b, int k = 1)
    {
        static const char kB[] = "ACGT";
        const char* p = std::strchr(kB, b);
        return kB[(p - kB + k) % 4];
    }
    const std::string& contig(const std::string& name) const { return name == "c2" ? c2 : c1; }

    // One record; pos is 0-based. seq empty: the reference under an M-only CIGAR of len bases.
    void add(const std::string& rg, const std::string& name, int flag, const std::string& chr, int pos, int mapq,
             const std::string& cigar, const std::string& seq, char qual = 'I', const std::string& mate = "*\t0\t0",
             const std::string& tags = "")
    {
        lines.push_back(name + "\t" + std::to_string(flag) + "\t" + chr + "\t" + std::to_string(pos + 1) + "\t" +
                        std::to_string(mapq) + "\t" + cigar + "\t" + mate + "\t" + seq + "\t" +
                        std::string(seq.size(), qual) + "\tRG:Z:" + rg + tags);
    }

    // n reads of 50 bases over locus (0-based) of chr, spread so that the
    // locus sits 5 to 44 bases into them, strands alternating; the first
    // nAlt carry alt there.
    void cover(const std::string& rg, const std::string& chr, int locus, int n, char alt = 0, int nAlt = 0,
               int mapq = 60, char qual = 'I', const std::string& tags = "")
    {
        const std::string& ref = contig(chr);
        for (int i = 0; i < n; ++i) {
            const int off = 5 + (i * 17) % 40;
            const int start = std::max(0, locus - off);
            std::string seq = ref.substr(size_t(start), 50);
            if (i < nAlt) seq[size_t(locus - start)] = alt;
            add(rg, rg + "_" + std::to_string(serial++), (i % 2) ? 16 : 0, chr, start, mapq, "50M", seq, qual, "*\t0\t0",
                tags);
        }
    }

    // Writes ref.fa (with N runs given as [from, to) of c1) and in.bam.
    void write(const std::vector<std::pair<int, int>>& nRuns = {})
    {
        std::string r1 = c1;
        for (auto [a, b] : nRuns)
            for (int i = a; i < b; ++i) r1[size_t(i)] = 'N';
        testutil::writeFile(dir.file("ref.fa"), ">c1\n" + r1 + "\n>c2\n" + c2 + "\n");
        std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:2000\n@SQ\tSN:c2\tLN:1000\n"
                          "@RG\tID:T\tSM:TUMOR\n";
        if (withNormal) sam += "@RG\tID:N\tSM:NORMAL\n";
        for (const std::string& l : lines) sam += l + "\n";
        testutil::writeFile(dir.file("in.sam"), sam);
        int st = 0;
        const std::string log = testutil::run("cd " + testutil::shq(dir.path()) +
                                                  " && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>&1"
                                                  " && samtools index in.bam 2>&1",
                                              &st);
        ASSERT_EQ(st, 0) << log;
    }

    struct Out {
        int status = 0;
        std::string err, callStats, vcf, stdcov, q20cov, power, tdepth, ndepth;
        // call_stats rows by "position alt" on c1, "contig:position alt" elsewhere.
        std::map<std::string, std::vector<std::string>> rows;
        std::vector<std::string> records; // VCF body lines
    };

    // Runs the caller with all seven outputs in folder sub.
    Out run(const std::string& options, const std::string& sub = "o", const std::string& driverOpts = "-t 2")
    {
        using testutil::shq;
        const std::string d = dir.file(sub);
        testutil::run("mkdir -p " + shq(d));
        std::string cmd = driverOpts + " -r " + shq(dir.file("ref.fa")) + " -i " + shq(dir.file("in.bam")) +
                          " --algo TNsnv --tumor_sample TUMOR " + (withNormal ? "--normal_sample NORMAL " : "") +
                          options + " --call_stats_out " + shq(d + "/cs.txt") + " --stdcov_out " +
                          shq(d + "/std.wig") + " --q20cov_out " + shq(d + "/q20.wig") + " --power_out " +
                          shq(d + "/power.wig") + " --tumor_depth_out " + shq(d + "/td.wig") +
                          " --normal_depth_out " + shq(d + "/nd.wig") + " " + shq(d + "/out.vcf.gz");
        const DriverRun r = driver(cmd);
        Out o;
        o.status = r.status;
        o.err = r.err;
        o.callStats = testutil::readFile(d + "/cs.txt");
        o.stdcov = testutil::readFile(d + "/std.wig");
        o.q20cov = testutil::readFile(d + "/q20.wig");
        o.power = testutil::readFile(d + "/power.wig");
        o.tdepth = testutil::readFile(d + "/td.wig");
        o.ndepth = testutil::readFile(d + "/nd.wig");
        o.vcf = testutil::run("gzip -dc " + shq(d + "/out.vcf.gz") + " 2>/dev/null");
        size_t at = 0;
        for (const std::string& line : split(o.callStats)) {
            if (at++ < 2) continue;
            std::vector<std::string> cols = splitTabs(line);
            o.rows[(cols[0] == "c1" ? "" : cols[0] + ":") + cols[1] + " " + cols[4]] = cols;
        }
        for (const std::string& line : split(o.vcf))
            if (!line.empty() && line[0] != '#') o.records.push_back(line);
        return o;
    }

    static std::vector<std::string> split(const std::string& text)
    {
        std::vector<std::string> out;
        size_t s = 0;
        for (size_t e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) out.push_back(text.substr(s, e - s));
        return out;
    }
    static std::vector<std::string> splitTabs(const std::string& line)
    {
        std::vector<std::string> out;
        size_t s = 0;
        for (size_t e; (e = line.find('\t', s)) != std::string::npos; s = e + 1) out.push_back(line.substr(s, e - s));
        out.push_back(line.substr(s));
        return out;
    }
    // position -> value of a track (fixedStep sections expanded).
    static std::map<int, std::string> expand(const std::string& track)
    {
        std::map<int, std::string> values;
        int pos = -1;
        for (const std::string& line : split(track)) {
            if (line.rfind("track", 0) == 0) continue;
            if (line.rfind("fixedStep", 0) == 0) {
                pos = std::stoi(line.substr(line.find("start=") + 6));
                continue;
            }
            values[pos++] = line;
        }
        return values;
    }
};

// call_stats columns.
enum Col {
    kContext = 2, kNormalName = 6, kCoveredCol = 9, kPowerCol = 10, kTumorPowerCol = 11, kTotalReads = 15,
    kMapQ0 = 16, kTumorF = 21, kContaminantLod = 23, kTRef = 25, kTAlt = 26, kNRef = 37, kNAlt = 38,
    kDbsnpSiteCol = 8, kObserved = 48, kReasonsCol = 49, kJudgement = 50,
};

} // namespace tnsnvtest
