// VariantPhaser through the driver executable on examples/: every input
// that cannot be used stops the run with its message and a non-zero exit,
// and leaves nothing behind in the output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::shq;

std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

// Twenty 300-base reads at chrA:1001-1300 into dir/r.bam, half carrying the
// reference, half a changed base at each offset (A, else C). At the offsets
// of bothAlt the reference half carries a third base instead (G, or T where
// the reference is G): a site with two alternate alleles. Returns the
// reference text and the changed one.
std::pair<std::string, std::string> linkedReads(const testutil::TempDir& dir, const std::vector<int>& offsets,
                                                const std::set<int>& bothAlt = {})
{
    const std::string ref = testutil::sh("samtools faidx " + shq(kEx + "ref.fa") + " chrA:1001-1300 | grep -v '>' | tr -d '\\n'").out;
    std::string alt = ref, hap0 = ref;
    for (int o : offsets) alt[size_t(o)] = ref[size_t(o)] == 'A' ? 'C' : 'A';
    for (int o : bothAlt) hap0[size_t(o)] = ref[size_t(o)] == 'G' ? 'T' : 'G';
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n"
                      "@RG\tID:g\tSM:S1\n";
    for (int i = 0; i < 20; ++i)
        sam += 'r' + std::to_string(i) + "\t0\tchrA\t1001\t60\t300M\t*\t0\t0\t" + (i % 2 ? alt : hap0) + "\t" +
               std::string(300, '?') + "\tRG:Z:g\n";
    testutil::writeFile(dir.file("r.sam"), sam);
    testutil::sh("samtools view -b -o " + shq(dir.file("r.bam")) + " " + shq(dir.file("r.sam")) + " && samtools index " +
                 shq(dir.file("r.bam")));
    return {ref, alt};
}

const std::string kVcfHead = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=200000>\n##contig=<ID=chrB,length=100000>\n"
                             "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                             "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">\n"
                             "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

} // namespace

TEST(VariantPhaserRun, BadInputsStopAndLeaveNothing)
{
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bgzip or tabix missing";
    testutil::TempDir in("pel_vphaser_in"), out("pel_vphaser_out");
    const std::string header = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=200000>\n##contig=<ID=chrB,length=100000>\n"
                               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    auto vcf = [&](const std::string& name, const std::string& text, bool index) {
        const std::string plain = in.file(name);
        testutil::writeFile(plain, text);
        testutil::sh("bgzip -f " + shq(plain) + (index ? " && tabix -f -p vcf " + shq(plain + ".gz") : ""));
        return plain + ".gz";
    };
    const std::string good = kEx + "truth.vcf.gz";
    const std::string noIndex = vcf("noindex.vcf", header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n", false);
    const std::string two = vcf("two.vcf", header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n", true);
    const std::string other = vcf("other.vcf",
                                  "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=199999>\n"
                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n",
                                  true);
    const std::string empty = vcf("empty.vcf", header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n", true);
    // Refused in the middle of the run, with the outputs open.
    const std::string bare = vcf("bare.vcf",
                                 header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
                                          "chrA\t5210\t.\tC\tT\t.\tPASS\t.\n",
                                 true);
    const std::string ref = "-r " + shq(kEx + "ref.fa");
    const std::string bam = " -i " + shq(kEx + "sample.bam");
    const std::string o = out.file("phased.vcf.gz");
    struct Case {
        std::string driverArgs, algoArgs, message;
    };
    const Case cases[] = {
        {ref + bam + " --shard chrA:1-100000", " -v " + shq(good) + " " + shq(o),
         "Algo VariantPhaser does not support sharded"},
        {ref + bam, ' ' + shq(o), "VariantPhaser: missing input file"},
        {ref + bam, " -v " + shq(noIndex) + " " + shq(o), noIndex},
        {ref + bam, " -v " + shq(two) + " " + shq(o), "VariantPhaser: only support single sample in vcf "},
        {ref + bam, " -v " + shq(other) + " " + shq(o),
         "VariantPhaser: contigs in vcf " + other + " are not compatible with the reference"},
        {bam, " -v " + shq(good) + " " + shq(o), "VariantPhaser: Missing reference"},
        {ref, " -v " + shq(good) + " " + shq(o), "VariantPhaser: Missing bam input"},
        {ref + bam, " -v " + shq(good) + " --out_bed " + shq(out.file("no/dir/x.bed")) + " " + shq(o),
         "VariantPhaser: fail to open out_bed file " + out.file("no/dir/x.bed")},
        {ref + bam, " -v " + shq(good) + " " + shq(out.file("no/dir/phased.vcf.gz")), "no/dir/phased.vcf.gz"},
        {ref + bam, " -v " + shq(good) + " --ploidy 3 " + shq(o), "VariantPhaser: invalid ploidy 3"},
        {ref + bam, " -v " + shq(empty) + " --out_ext " + shq(out.file("no/dir/ext.vcf.gz")) + " " + shq(o),
         "no/dir/ext.vcf.gz"},
        {ref + bam + " -t 2", " -v " + shq(bare) + " --out_ext " + shq(out.file("e.vcf.gz")) + " --out_bed " +
                                   shq(out.file("p.bed")) + " " + shq(o),
         "Missing samples in the vcf file."},
    };
    for (const Case& c : cases) {
        const testutil::Shell r = testutil::sh(std::string(PEL_DRIVER_PATH) + " " + c.driverArgs +
                                               " --algo VariantPhaser" + c.algoArgs + " 2>&1 >/dev/null");
        EXPECT_NE(r.status, 0) << c.algoArgs << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.message << "\n" << r.out;
        EXPECT_TRUE(listing(out.path()).empty()) << c.algoArgs << ": left " << *listing(out.path()).begin();
    }
}

// A VCF that selects no variant is written again as given (an input phase
// and its PS kept), every record once, at any thread count; with intervals
// the records outside them are counted in a warning.
TEST(VariantPhaserRun, NoRegionRewritesTheInput)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bcftools or tabix missing";
    testutil::TempDir in("pel_vphaser_in"), out("pel_vphaser_out");
    // The examples' genotypes written phased (which selection skips), some with a PS.
    const std::string plain = in.file("in.vcf");
    std::string text;
    std::istringstream src(testutil::sh("zcat " + shq(kEx + "truth.vcf.gz")).out);
    int n = 0;
    for (std::string l; std::getline(src, l);) {
        if (l.rfind("##FORMAT=<ID=GT", 0) == 0) l += "\n##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"p\">";
        if (l[0] != '#') {
            if (l.size() > 3 && l.compare(l.size() - 3, 3, "0/1") == 0) l.replace(l.size() - 2, 1, "|");
            if (++n % 3 == 0) l.replace(l.rfind("\tGT\t"), 4, "\tGT:PS\t").append(":77");
        }
        text += l + "\n";
    }
    testutil::writeFile(plain, text);
    testutil::sh("bgzip -f " + shq(plain) + " && tabix -p vcf " + shq(plain + ".gz"));
    const std::string vcf = plain + ".gz";
    ASSERT_NE(testutil::sh("zcat " + shq(vcf) + " | grep -c 'GT:PS'").out, "0\n");
    const std::string want = testutil::sh("bcftools view -H " + shq(vcf) + " 2>/dev/null").out;
    ASSERT_FALSE(want.empty());
    const std::string base = std::string(PEL_DRIVER_PATH) + " -r " + shq(kEx + "ref.fa") + " -i " + shq(kEx + "sample.bam");
    struct Case {
        std::string driverArgs;
        std::string region; // bcftools -r of the records kept; empty: all
        const char* warning;
    };
    const Case cases[] = {
        {" -t 1", "", nullptr},
        {" -t 4", "", nullptr},
        {" -t 4 --interval chrA:20001-120000", "chrA:20001-120000", "input records were not written"},
    };
    for (const Case& c : cases) {
        const std::string o = out.file("o.vcf.gz");
        const testutil::Shell r = testutil::sh(base + c.driverArgs + " --algo VariantPhaser -v " + shq(vcf) +
                                               " --out_ext " + shq(out.file("e.vcf.gz")) + " --out_bed " +
                                               shq(out.file("p.bed")) + " " + shq(o) + " 2>&1 >/dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string got = testutil::sh("bcftools view -H " + shq(o) + " 2>&1").out;
        if (c.region.empty()) {
            EXPECT_EQ(got, want) << c.driverArgs;
            EXPECT_EQ(r.out.find("were not written"), std::string::npos) << r.out;
        } else {
            const std::string kept =
                testutil::sh("bcftools view -H -r " + c.region + " " + shq(vcf) + " 2>/dev/null").out;
            EXPECT_EQ(got, kept);
            const auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
            const std::string count = std::to_string(lines(want) - lines(kept));
            EXPECT_NE(r.out.find("Warning: VariantPhaser: " + count + " " + c.warning), std::string::npos) << r.out;
        }
        EXPECT_EQ(testutil::sh("bcftools view -H " + shq(out.file("e.vcf.gz")) + " 2>&1").out, "");
        EXPECT_EQ(testutil::readFile(out.file("p.bed")), "");
    }
}

// Twenty 300-base reads over four heterozygous SNVs of chrA, half carrying
// the reference at all four, half the alternates: one block, the four SNVs
// phased alike with the first one's position as PS, the same bytes at 1 and
// 4 threads, BED runs labelled phased.
TEST(VariantPhaserRun, PhasesLinkedSnvs)
{
    for (const char* tool : {"samtools", "bcftools", "bgzip", "tabix"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " missing";
    testutil::TempDir in("pel_vphaser_in"), out("pel_vphaser_out");
    const std::vector<int> offsets = {50, 100, 150, 200}; // 0-based positions 1050 ...
    const auto [ref, alt] = linkedReads(in, offsets);
    ASSERT_EQ(ref.size(), 300u);
    std::string vcfText = kVcfHead;
    for (int o : offsets)
        vcfText += "chrA\t" + std::to_string(1001 + o) + "\t.\t" + ref[size_t(o)] + "\t" + alt[size_t(o)] +
                   "\t50\tPASS\t.\tGT\t0/1\n";
    testutil::writeFile(in.file("v.vcf"), vcfText);
    testutil::sh("bgzip -f " + shq(in.file("v.vcf")) + " && tabix -p vcf " + shq(in.file("v.vcf.gz")));

    std::string first;
    for (const char* threads : {"1", "4"}) {
        const std::string o = out.file(std::string("o") + threads + ".vcf.gz");
        const testutil::Shell r = testutil::sh(std::string(PEL_DRIVER_PATH) + " -t " + threads + " -r " +
                                               shq(kEx + "ref.fa") + " -i " + shq(in.file("r.bam")) +
                                               " --algo VariantPhaser -v " + shq(in.file("v.vcf.gz")) + " --out_bed " +
                                               shq(out.file("p.bed")) + " " + shq(o) + " 2>&1 >/dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string got = testutil::sh("bcftools query -f '%POS[ %GT %PS]\\n' " + shq(o)).out;
        const std::string a = "1051 0|1 1051\n1101 0|1 1051\n1151 0|1 1051\n1201 0|1 1051\n";
        const std::string b = "1051 1|0 1051\n1101 1|0 1051\n1151 1|0 1051\n1201 1|0 1051\n";
        EXPECT_TRUE(got == a || got == b) << got;
        if (first.empty())
            first = got;
        else
            EXPECT_EQ(got, first);
        const std::string bed = testutil::readFile(out.file("p.bed"));
        EXPECT_NE(bed.find("chrA\t"), std::string::npos) << bed;
    }
}

// One block over reads that show a heterozygous site at every offset: only
// the records selection takes are phased; the others (any GT kind, a failed
// filter, an input phase, ALT ".") come out as the caller wrote them and do
// not break the block. A second SNV record at a taken position (a split
// 1/2 site, a repeated line) stays unphased and is counted in a warning;
// lower-case bases are phased (and written upper-case); an indel listed before the SNV at its
// position leaves the SNV phased. A 1/2 call is phased with its own two
// alleles where the reads show both, and written as given where they show
// the reference; a call with a missing allele is left as given. Same bytes
// at 1 and 4 threads, nothing but the outputs left behind.
TEST(VariantPhaserRun, PhasesTakenRecordsAndKeepsTheRest)
{
    for (const char* tool : {"samtools", "bcftools", "bgzip", "tabix"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " missing";
    testutil::TempDir in("pel_vphaser_in"), out("pel_vphaser_out");
    const auto [ref, alt] =
        linkedReads(in, {20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 220, 240, 250, 260, 270, 280}, {240});
    auto base = [&](const std::string& s, int o) { return std::string(1, s[size_t(o)]); };
    auto lower = [](std::string b) { return std::string(1, char(b[0] - 'A' + 'a')); };
    auto other = [&](int o) { return std::string(1, ref[size_t(o)] == 'G' || alt[size_t(o)] == 'G' ? 'T' : 'G'); };
    // "P" in a wanted GT: the block's orientation, 0|1 or 1|0 for the whole
    // block; "Q": the same with alleles 1 and 2.
    struct Rec {
        int offset;
        std::string refCol, altCol, filter, format, sample;
        std::string want; // GT and PS as bcftools query prints them
    };
    const Rec recs[] = {
        {20, base(ref, 20), base(alt, 20), "PASS", "GT", "0/1", "P 1021"},
        {40, base(ref, 40), base(alt, 40), "PASS", "GT", "1/1", "1/1 ."},
        {60, base(ref, 60), base(alt, 60), "PASS", "GT", "0/0", "0/0 ."},
        {80, base(ref, 80), base(alt, 80), "PASS", "GT", "./.", "./. ."},
        {100, base(ref, 100), base(alt, 100), "LowQual", "GT", "0/1", "0/1 ."},
        {120, base(ref, 120), base(alt, 120), "PASS", "GT:PS", "0|1:777", "0|1 777"},
        {130, base(ref, 130), ".", "PASS", "GT", "0/1", "0/1 ."},
        {140, lower(base(ref, 140)), lower(base(alt, 140)), ".", "GT", "0/1", "P 1021"},
        {160, base(ref, 160), base(alt, 160), "PASS", "GT", "1/0", "P 1021"},
        {160, base(ref, 160), other(160), "PASS", "GT", "0/1", "0/1 ."},
        {180, base(ref, 180), base(alt, 180), "PASS", "GT", "0/1", "P 1021"},
        {180, base(ref, 180), base(alt, 180), "PASS", "GT", "0/1", "0/1 ."},
        {200, base(ref, 200), base(ref, 200) + "A", "PASS", "GT", "0/1", "0/1 ."},
        {200, base(ref, 200), base(alt, 200), "PASS", "GT", "0/1", "P 1021"},
        {220, base(ref, 220), base(alt, 220), "PASS", "GT", "0/1", "P 1021"},
        {240, base(ref, 240), other(240) + "," + base(alt, 240), "PASS", "GT", "1/2", "Q 1021"},
        {250, base(ref, 250), base(alt, 250), "PASS", "GT", "./1", "./1 ."},
        {260, base(ref, 260), base(alt, 260) + "," + other(260), "PASS", "GT", "1/2", "1/2 ."},
        {270, base(ref, 270), base(alt, 270), "PASS", "GT", "1/.", "1/. ."},
        {280, base(ref, 280), base(alt, 280), "PASS", "GT", "0/.", "0/. ."},
    };
    std::string vcfText = kVcfHead;
    for (const Rec& r : recs)
        vcfText += "chrA\t" + std::to_string(1001 + r.offset) + "\t.\t" + r.refCol + "\t" + r.altCol + "\t50\t" +
                   r.filter + "\t.\t" + r.format + "\t" + r.sample + "\n";
    testutil::writeFile(in.file("v.vcf"), vcfText);
    testutil::sh("bgzip -f " + shq(in.file("v.vcf")) + " && tabix -p vcf " + shq(in.file("v.vcf.gz")));

    std::string first;
    for (const char* threads : {"1", "4"}) {
        const std::string o = out.file("o.vcf.gz"), e = out.file("e.vcf.gz");
        const testutil::Shell r = testutil::sh(std::string(PEL_DRIVER_PATH) + " -t " + threads + " -r " +
                                               shq(kEx + "ref.fa") + " -i " + shq(in.file("r.bam")) +
                                               " --algo VariantPhaser -v " + shq(in.file("v.vcf.gz")) + " --out_ext " +
                                               shq(e) + " " + shq(o) + " 2>&1 >/dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Warning: VariantPhaser: 2 heterozygous SNV records share their position"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(listing(out.path()), (std::set<std::string>{"o.vcf.gz", "o.vcf.gz.tbi", "e.vcf.gz", "e.vcf.gz.tbi"}));
        // Every record once, in order, its columns up to INFO as given (the
        // bases upper-cased).
        EXPECT_EQ(testutil::sh("bcftools view -H " + shq(o) + " | cut -f1-8").out,
                  testutil::sh("zcat " + shq(in.file("v.vcf.gz")) +
                               " | grep -v '^#' | cut -f1-8 | awk 'BEGIN { FS = OFS = \"\\t\" } "
                               "{ $4 = toupper($4); $5 = toupper($5); print }'")
                      .out);
        std::istringstream got(testutil::sh("bcftools query -f '[%GT %PS]\\n' " + shq(o)).out);
        std::string orientation;
        for (const Rec& rec : recs) {
            std::string line;
            std::getline(got, line);
            std::string want = rec.want;
            if (want[0] == 'P') {
                if (orientation.empty()) orientation = line.substr(0, 3);
                EXPECT_TRUE(orientation == "0|1" || orientation == "1|0") << line;
                want.replace(0, 1, orientation);
            } else if (want[0] == 'Q') {
                std::string q = orientation;
                for (char& c : q)
                    if (c != '|') ++c;
                want.replace(0, 1, q);
            }
            EXPECT_EQ(line, want) << "at offset " << rec.offset << " " << rec.altCol << " " << rec.sample;
        }
        // out_ext: the block's variants, in upper case, at the phased positions and the pileup sites.
        const std::string ext = testutil::sh("bcftools query -f '%POS %REF %ALT [%GT %PS]\\n' " + shq(e)).out;
        EXPECT_NE(ext.find("1141 " + base(ref, 140) + " " + base(alt, 140) + " "), std::string::npos) << ext;
        const std::string body = testutil::sh("bcftools view -H " + shq(o)).out;
        if (first.empty())
            first = body;
        else
            EXPECT_EQ(body, first);
    }
}
