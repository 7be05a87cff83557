// The bundled example data is what the README and the end-to-end tests run
// on; these checks catch a half-regenerated or hand-edited data set.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string kDir = std::string(PEL_SOURCE_DIR) + "/examples/";

struct CmdResult {
    int status;
    std::string out;
};

// Runs a fixed command line built from our own constant paths.
CmdResult sh(const std::string& cmd)
{
    CmdResult r{-1, {}};
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The index a FASTA file should have, computed from the file itself.
std::vector<std::string> faiOf(const std::string& fasta)
{
    std::vector<std::string> out;
    std::string name;
    size_t offset = 0, length = 0, lineBases = 0, lineWidth = 0, pos = 0;
    auto flush = [&] {
        if (!name.empty())
            out.push_back(name + "\t" + std::to_string(length) + "\t" + std::to_string(offset) + "\t" +
                          std::to_string(lineBases) + "\t" + std::to_string(lineWidth));
    };
    while (pos < fasta.size()) {
        size_t eol = fasta.find('\n', pos);
        if (eol == std::string::npos) eol = fasta.size();
        std::string_view line(fasta.data() + pos, eol - pos);
        if (!line.empty() && line[0] == '>') {
            flush();
            line.remove_prefix(1);
            name = std::string(line.substr(0, line.find_first_of(" \t")));
            offset = eol + 1;
            length = lineBases = lineWidth = 0;
        } else if (!line.empty()) {
            if (lineBases == 0) {
                lineBases = line.size();
                lineWidth = eol - pos + 1;
            }
            length += line.size();
        }
        pos = eol + 1;
    }
    flush();
    return out;
}

TEST(ExampleData, AllFilesPresent)
{
    for (const char* f : {"ref.fa", "ref.fa.fai", "truth.vcf.gz", "truth.vcf.gz.tbi", "sample.bam",
                          "sample.bam.bai", "sample.L1.bam", "sample.L1.bam.bai", "sample.L2.bam",
                          "sample.L2.bam.bai"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(kDir + f)) << f;
    }
}

TEST(ExampleData, FaiMatchesFastaAndBamHeaders)
{
    std::vector<std::string> fai = lines(slurp(kDir + "ref.fa.fai"));
    EXPECT_EQ(fai, faiOf(slurp(kDir + "ref.fa")));
    ASSERT_EQ(fai.size(), 2u);

    std::vector<std::string> sq;
    for (const std::string& l : fai) {
        std::istringstream f(l);
        std::string name, len;
        f >> name >> len;
        sq.push_back("@SQ\tSN:" + name + "\tLN:" + len);
    }
    for (const char* bam : {"sample.bam", "sample.L1.bam", "sample.L2.bam"}) {
        CmdResult h = sh("samtools view -H " + kDir + bam);
        ASSERT_EQ(h.status, 0) << h.out;
        std::vector<std::string> got;
        for (const std::string& l : lines(h.out))
            if (l.rfind("@SQ", 0) == 0) got.push_back(l);
        EXPECT_EQ(got, sq) << bam;
    }
}

TEST(ExampleData, BamsAreValidAndSplitByReadGroup)
{
    CmdResult qc = sh("samtools quickcheck -v " + kDir + "sample.bam " + kDir + "sample.L1.bam " + kDir +
                 "sample.L2.bam");
    EXPECT_EQ(qc.status, 0) << qc.out;

    auto readGroups = [](const std::string& bam) {
        std::set<std::string> ids;
        for (const std::string& l : lines(sh("samtools view -H " + kDir + bam).out)) {
            if (l.rfind("@RG\t", 0) != 0) continue;
            EXPECT_NE(l.find("\tSM:SAMPLE1"), std::string::npos) << l;
            EXPECT_NE(l.find("\tPL:ILLUMINA"), std::string::npos) << l;
            size_t id = l.find("\tID:") + 4;
            ids.insert(l.substr(id, l.find('\t', id) - id));
        }
        return ids;
    };
    EXPECT_EQ(readGroups("sample.bam"), (std::set<std::string>{"L1", "L2"}));
    EXPECT_EQ(readGroups("sample.L1.bam"), (std::set<std::string>{"L1"}));
    EXPECT_EQ(readGroups("sample.L2.bam"), (std::set<std::string>{"L2"}));

    // The merged file holds exactly the two lanes, and each lane only its own group.
    auto count = [](const std::string& args) {
        CmdResult r = sh("samtools view -c " + args);
        return r.status == 0 ? std::atol(r.out.c_str()) : -1L;
    };
    long all = count(kDir + "sample.bam");
    long l1 = count(kDir + "sample.L1.bam");
    long l2 = count(kDir + "sample.L2.bam");
    EXPECT_GT(l1, 10000);
    EXPECT_GT(l2, 10000);
    EXPECT_EQ(all, l1 + l2);
    EXPECT_EQ(count("-r L2 " + kDir + "sample.L1.bam"), 0);
    EXPECT_EQ(count("-r L1 " + kDir + "sample.L2.bam"), 0);
    // Coordinate-sorted with a working index: a region query answers.
    EXPECT_GT(count(kDir + "sample.bam chrB:50001-50100"), 0);
}

TEST(ExampleData, TruthVariantsMatchReference)
{
    // bcftools norm -c e fails on any REF that disagrees with the reference.
    CmdResult norm = sh("bcftools norm -c e -f " + kDir + "ref.fa -Ov -o /dev/null " + kDir + "truth.vcf.gz");
    EXPECT_EQ(norm.status, 0) << norm.out;

    CmdResult q = sh("bcftools query -f '%CHROM\\t%REF\\t%ALT\\t[%GT]\\n' " + kDir + "truth.vcf.gz");
    ASSERT_EQ(q.status, 0) << q.out;
    int snps = 0, indels = 0, het = 0, hom = 0;
    std::set<std::string> contigs;
    for (const std::string& l : lines(q.out)) {
        std::istringstream f(l);
        std::string chrom, ref, alt, gt;
        f >> chrom >> ref >> alt >> gt;
        contigs.insert(chrom);
        (ref.size() == 1 && alt.size() == 1 ? snps : indels)++;
        if (gt == "0/1") het++;
        else if (gt == "1/1") hom++;
        else ADD_FAILURE() << "unexpected genotype in " << l;
    }
    EXPECT_EQ(contigs, (std::set<std::string>{"chrA", "chrB"}));
    EXPECT_EQ(snps, 22);
    EXPECT_EQ(indels, 15);
    EXPECT_EQ(het, 26);
    EXPECT_EQ(hom, 11);
}

} // namespace
