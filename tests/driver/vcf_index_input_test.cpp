// VCF inputs read through a .tbi that does not fit the file, through the
// real driver executable, by each algo that reads them its own way: the
// phased calls of VariantPhaser (-v), the GVCFs of GVCFtyper (-v) and the
// known sites of QualCal (-k). Whole and by intervals, at 1 and 8 threads,
// every run is refused naming the index, or writes what the run with a
// fresh index writes.
//
// Data: calls and a GVCF over the example reference made at test time,
// compressed and indexed by bgzip and tabix as a user's files would be.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "GvcfFixtures.h"
#include "TestUtil.h"

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::run;
using testutil::sh;
using testutil::shq;

// Single-sample SNV calls of SAMPLE1 (the example BAM's sample), one every
// 7 to 40 bases of both contigs; each line with its newline.
std::vector<std::string> callLines(const std::map<std::string, std::string>& ref)
{
    std::vector<std::string> out;
    unsigned x = 7;
    for (const char* contig : {"chrA", "chrB"}) {
        const std::string& seq = ref.at(contig);
        for (size_t pos = 20; pos < seq.size(); pos += 7 + (x = x * 1103515245u + 12345u) % 34) {
            const char base = seq[pos - 1];
            const char alt = base == 'A' ? 'G' : 'A';
            out.push_back(std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + base + "\t" + alt +
                          "\t50\tPASS\t.\tGT\t" + (x % 3 ? "0/1" : "1/1") + "\n");
        }
    }
    return out;
}

// A GVCF of SAMPLE1: blocks of up to 300 bases between SNVs every 2,000.
std::vector<std::string> gvcfLines(const std::map<std::string, std::string>& ref)
{
    std::vector<std::string> out;
    for (const char* contig : {"chrA", "chrB"}) {
        const std::string& seq = ref.at(contig);
        gvcffix::Sample s(contig, seq);
        s.blockLen = 300;
        for (size_t pos = 1000; pos + 1000 < seq.size(); pos += 2000)
            s.variant(pos, 1, std::string(1, seq[pos - 1] == 'A' ? 'C' : 'A'), "0/1", "10,10,0", "300,0,300,330,330,660");
        const std::string text = s.finish(seq.size());
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl + 1 - at));
    }
    return out;
}

std::string joined(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to)
{
    std::string t;
    for (; from != to; ++from) t += *from;
    return t;
}

class VcfIndexDriver : public testing::Test {
protected:
    testutil::TempDir dir{"pel_vcfindex"};

    std::string bgzip(const std::string& name, const std::string& text)
    {
        testutil::writeFile(dir.file(name), text);
        EXPECT_EQ(sh("bgzip -f " + shq(dir.file(name))).status, 0);
        return dir.file(name + ".gz");
    }
    void tabix(const std::string& path) { EXPECT_EQ(sh("tabix -f -p vcf " + shq(path)).status, 0); }

    // The fresh file and copies of it beside indexes that do not fit: of
    // an earlier version holding the lines up to the last contig's half or
    // up to the last contig (the records after them appended as new blocks),
    // and of a file holding every second line (its records start in the
    // block that holds only the header here).
    std::vector<std::string> fixtures(const std::string& stem, const std::string& head,
                                      const std::vector<std::string>& lines)
    {
        // The header in blocks of its own, as the driver's writers leave it.
        const std::string whole = bgzip(stem + ".vcf", head);
        std::string bytes = testutil::readFile(whole);
        bytes.resize(bytes.size() - 28); // the end-of-file block
        testutil::writeFile(whole, bytes + testutil::readFile(bgzip(stem + "_records", joined(lines.begin(), lines.end()))));
        tabix(whole);
        size_t lastContig = 0;
        while (lines[lastContig].compare(0, 5, "chrB\t") != 0) ++lastContig;
        std::vector<std::string> out = {whole};
        for (size_t n : {(lastContig + lines.size()) / 2, lastContig}) {
            const std::string name = stem + "_grown_from_" + std::to_string(n);
            const std::string prefix = bgzip(name + ".vcf", head + joined(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(n)));
            tabix(prefix);
            bytes = testutil::readFile(prefix);
            bytes.resize(bytes.size() - 28);
            bytes += testutil::readFile(bgzip(name + "_rest", joined(lines.begin() + static_cast<ptrdiff_t>(n), lines.end())));
            testutil::writeFile(prefix, bytes);
            out.push_back(prefix);
        }
        std::string half = head;
        for (size_t i = 0; i < lines.size(); i += 2) half += lines[i];
        const std::string halfPath = bgzip(stem + "_half.vcf", half);
        tabix(halfPath);
        const std::string other = dir.file(stem + "_every_second_index.vcf.gz");
        testutil::writeFile(other, testutil::readFile(whole));
        testutil::writeFile(other + ".tbi", testutil::readFile(halfPath + ".tbi"));
        out.push_back(other);
        return out;
    }
};

TEST_F(VcfIndexDriver, IndexesOfOtherVersionsAreRefusedOrReadLikeFreshOnes)
{
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bgzip or tabix missing";
    const auto ref = gvcffix::loadFasta(kEx + "ref.fa");
    const std::string contigs = "##contig=<ID=chrA,length=200000>\n##contig=<ID=chrB,length=100000>\n";
    const std::vector<std::string> calls =
        fixtures("calls",
                 "##fileformat=VCFv4.2\n" + contigs +
                     "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1\n",
                 callLines(ref));
    gvcffix::Options o;
    o.contigs = {{"chrA", 200000}, {"chrB", 100000}};
    const std::vector<std::string> gvcfs = fixtures("sample.g", gvcffix::header({"SAMPLE1"}, o), gvcfLines(ref));

    const std::string refArgs = " -r " + shq(kEx + "ref.fa");
    const std::string bam = " -i " + shq(kEx + "sample.bam");
    const std::string vcfOut = dir.file("out.vcf.gz"), tableOut = dir.file("out.table");
    struct Algo {
        const char* name;
        std::function<std::string(const std::string&)> args; // of the run reading the given input
        std::function<std::string()> result;                  // what the run wrote
        const std::vector<std::string>* inputs;
    };
    const auto records = [&] { return run("bgzip -dc " + shq(vcfOut) + " 2>&1 | grep -v '^#'"); };
    const Algo algos[] = {
        {"VariantPhaser", [&](const std::string& in) { return refArgs + bam + " --algo VariantPhaser -v " + shq(in) + " " + shq(vcfOut); },
         records, &calls},
        {"GVCFtyper",
         [&](const std::string& in) { return refArgs + " --algo GVCFtyper --emit_mode all -v " + shq(in) + " " + shq(vcfOut); },
         records, &gvcfs},
        {"QualCal", [&](const std::string& in) { return refArgs + bam + " --algo QualCal -k " + shq(in) + " " + shq(tableOut); },
         [&] { return testutil::readFile(tableOut); }, &calls},
    };
    for (const Algo& algo : algos) {
        for (const char* window : {"", " --interval chrA:150001-200000,chrB:30001-60000"}) {
            for (const char* threads : {"-t 1", "-t 8"}) {
                const std::string mode = std::string(algo.name) + " " + threads + window;
                std::string fresh;
                for (const std::string& in : *algo.inputs) {
                    SCOPED_TRACE(mode + " on " + in);
                    std::remove(vcfOut.c_str());
                    std::remove(tableOut.c_str());
                    const testutil::Shell r =
                        sh(std::string(PEL_DRIVER_PATH) + " " + threads + window + algo.args(in) + " 2>&1 >/dev/null");
                    if (in == algo.inputs->front()) {
                        ASSERT_EQ(r.status, 0) << r.out;
                        fresh = algo.result();
                        ASSERT_GT(fresh.size(), 1000u);
                    } else if (r.status == 0) {
                        EXPECT_TRUE(algo.result() == fresh) << "a run through an index that does not fit changed the output";
                    } else {
                        EXPECT_NE(r.out.find("Index file " + in + ".tbi does not belong to " + in + ": "), std::string::npos)
                            << r.out;
                        EXPECT_NE(r.out.find("; rebuild the index"), std::string::npos) << r.out;
                    }
                }
            }
        }
    }
}

} // namespace
