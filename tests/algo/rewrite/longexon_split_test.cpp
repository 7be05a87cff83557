// RNASplitReadsAtJunction on spliced reads whose exons are longer than the
// reference the engine loads around a window: every piece keeps NM and MD,
// and they are what samtools calmd computes for it, at 1 and at 8 threads.
//
// Data: reads made here on examples/ref.fa's chrA, one every 350 bases,
// their exons separated by 900-1,100 base introns; each exon holds a 2-base
// insertion, a 3-base deletion and a mismatch every 97 bases.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::sh;

std::string q(const std::string& s) { return testutil::shq(s); }

std::string contig(const std::string& fasta, const std::string& name)
{
    std::istringstream in(testutil::readFile(fasta));
    std::string seq;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '>') {
            if (inside) break;
            inside = line.substr(1, line.find_first_of(" \t") - 1) == name;
        } else if (inside) {
            seq += line;
        }
    }
    return seq;
}

char otherBase(char c) { return c == 'A' ? 'C' : c == 'C' ? 'G' : c == 'G' ? 'T' : 'A'; }

struct Layout {
    const char* name;
    std::vector<int> exons; // reference bases of each exon
    int softClip;           // leading soft clip
};

// One spliced read at 0-based pos: its CIGAR and bases, from ref.
std::pair<std::string, std::string> splicedRead(const std::string& ref, int pos, const Layout& l, int salt)
{
    std::string cigar, bases;
    if (l.softClip) {
        cigar += std::to_string(l.softClip) + "S";
        bases += std::string(size_t(l.softClip), 'T');
    }
    int x = pos;
    auto match = [&](int n) {
        cigar += std::to_string(n) + "M";
        std::string seg = ref.substr(size_t(x), size_t(n));
        for (int i = salt % 37; i < n; i += 97) seg[size_t(i)] = otherBase(seg[size_t(i)]);
        bases += seg;
        x += n;
    };
    for (size_t e = 0; e < l.exons.size(); ++e) {
        if (e) {
            const int intron = 900 + int(e) * 100;
            cigar += std::to_string(intron) + "N";
            x += intron;
        }
        const int n = l.exons[e], a = n / 3;
        match(a);
        cigar += "2I";
        bases += "GA";
        match(a);
        cigar += "3D";
        x += 3;
        match(n - 2 * a - 3);
    }
    return {cigar, bases};
}

// name -> "NM MD" of each record of a SAM text (no header), "-" for a tag
// it lacks; names are unique per piece once the position is added.
std::map<std::string, std::string> nmMd(const std::string& sam)
{
    std::map<std::string, std::string> out;
    for (const std::string& line : testutil::lines(sam)) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
        if (f.size() < 11) continue;
        std::string nm = "-", md = "-";
        for (size_t i = 11; i < f.size(); ++i) {
            if (f[i].rfind("NM:i:", 0) == 0) nm = f[i].substr(5);
            if (f[i].rfind("MD:Z:", 0) == 0) md = f[i].substr(5);
        }
        out[f[0] + "@" + f[3]] = nm + " " + md;
    }
    return out;
}

TEST(LongExonSplit, EveryPieceKeepsTheNmAndMdOfSamtoolsCalmd)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
    testutil::TempDir dir("pel_longexon");
    const std::string refPath = kEx + "ref.fa";
    const std::string chrA = contig(refPath, "chrA");
    ASSERT_GT(chrA.size(), 100000u);

    const Layout layouts[] = {
        {"e590", {590, 590}, 0},          // within the loaded reference
        {"e700", {700, 700}, 0},          // the second piece reaches past it
        {"e1500", {1500, 1200}, 0},
        {"e3", {1200, 80, 2500}, 0},      // a short middle exon, a long last one
        {"clip", {1800, 1400}, 12},
    };
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:" + std::to_string(chrA.size()) +
                      "\n@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\n";
    int salt = 0;
    for (int pos = 1000; pos < 40000; pos += 350)
        for (const Layout& l : layouts) {
            const auto [cigar, bases] = splicedRead(chrA, pos, l, ++salt);
            const int flag = salt % 2 ? 0 : 16;
            sam += std::string(l.name) + "_" + std::to_string(salt) + "\t" + std::to_string(flag) + "\tchrA\t" +
                   std::to_string(pos + 1) + "\t255\t" + cigar + "\t*\t0\t0\t" + bases + "\t" +
                   std::string(bases.size(), 'I') + "\tRG:Z:rg1\n";
        }
    const std::string in = dir.file("spliced.bam");
    testutil::writeFile(dir.file("spliced.sam"), sam);
    ASSERT_EQ(sh("samtools sort -o " + q(in) + " " + q(dir.file("spliced.sam")) + " 2>&1 && samtools index " + q(in))
                  .status,
              0);

    std::string views[2];
    for (int t : {1, 8}) {
        SCOPED_TRACE(t);
        const std::string out = dir.file("split" + std::to_string(t) + ".bam");
        const auto r = sh(std::string(PEL_DRIVER_PATH) + " -t " + std::to_string(t) + " -r " + q(refPath) + " -i " +
                          q(in) + " --algo RNASplitReadsAtJunction " + q(out) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.out;
        views[t == 1 ? 0 : 1] = sh("samtools view " + q(out)).out;
    }
    EXPECT_EQ(views[0], views[1]);

    const std::string out = dir.file("split1.bam");
    const auto ours = nmMd(views[0]);
    const auto calmd = nmMd(sh("samtools view -h -x NM,MD " + q(out) + " | samtools calmd - " + q(refPath) +
                               " 2>/dev/null | samtools view -")
                                .out);
    ASSERT_EQ(ours.size(), calmd.size());
    std::map<std::string, int> pieces, wrong;
    for (const auto& [key, tags] : ours) {
        const std::string layout = key.substr(0, key.find('_'));
        ++pieces[layout];
        const auto c = calmd.find(key);
        if (c == calmd.end() || c->second != tags) {
            // The first few are enough to tell what went wrong.
            if (++wrong[layout] <= 2)
                ADD_FAILURE() << key << ": " << tags << ", samtools calmd: " << (c == calmd.end() ? "none" : c->second);
        }
    }
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        EXPECT_GT(pieces[l.name], 0);
        EXPECT_EQ(wrong[l.name], 0) << "of " << pieces[l.name] << " pieces";
    }

    if (testutil::haveTool("PicardCommandLine")) {
        const auto v = sh("PicardCommandLine ValidateSamFile -I " + q(out) + " -R " + q(refPath) +
                          " -M SUMMARY 2>/dev/null");
        EXPECT_EQ(v.out.find("MISSING_TAG_NM"), std::string::npos) << v.out;
        EXPECT_EQ(v.out.find("INVALID_TAG_NM"), std::string::npos) << v.out;
    }
}

} // namespace
