// Indel calling of the Genotyper through the driver binary: the planted
// indels of the example data (after normalisation by bcftools, at several
// thread counts and shard sizes), and small made-up pileups for the rules of
// candidate discovery, haplotype scoring and the VCF form of the alleles.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

const std::string kSrc = PEL_SOURCE_DIR;
const std::string kRef = kSrc + "/examples/ref.fa";
const std::string kBam = kSrc + "/examples/sample.bam";

// A failed run is reported with its arguments and stderr but does not stop the test, so the checks
// that follow it still run.
std::string callDriver(const std::string& args)
{
    int st;
    const std::string err = run(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0) << args << "\n" << err;
    return err;
}

// The fields of each record keep their VCF order from index 0: 1 is POS, 3 REF, 4 ALT, 5 QUAL, 8
// FORMAT and 9 the first sample. The other helpers and tests use these numbers directly.
std::vector<std::vector<std::string>> records(const std::string& path)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(run("bcftools view -H " + shq(path)));
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> f;
        std::istringstream fields(l);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        out.push_back(f);
    }
    return out;
}

// The record must reach the asked column. FORMAT and the sample are split at the colons and paired
// by place: GT:DP with 0/1:10 gives 10 for DP. An absent key gives "", as does one whose value was
// dropped from the end of the sample, which VCF allows.
std::string sampleField(const std::vector<std::string>& rec, const std::string& key, size_t column = 9)
{
    std::vector<std::string> keys, values;
    std::istringstream k(rec[8]), v(rec[column]);
    for (std::string x; std::getline(k, x, ':');) keys.push_back(x);
    for (std::string x; std::getline(v, x, ':');) values.push_back(x);
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
        if (keys[i] == key) return values[i];
    return "";
}

// "CHROM:POS:REF>ALT" -> GT of the normalised, split records.
std::map<std::string, std::string> normalised(const std::string& path, const std::string& ref)
{
    std::map<std::string, std::string> out;
    // ref has to be the FASTA the calls were made on, since left-normalising reads its bases.
    // Errors are dropped, so a failed pipeline shows only through the contents of the map.
    std::istringstream in(run("bcftools norm -f " + shq(ref) + " -m -any " + shq(path) +
                              " 2>/dev/null | bcftools query -f '%CHROM:%POS:%REF>%ALT\\t[%GT]\\n'"));
    for (std::string l; std::getline(in, l);) {
        const size_t tab = l.find('\t');
        std::string gt = l.substr(tab + 1);
        // Only the separator changes, so phased and unphased genotypes compare equal when their
        // alleles come in the same order.
        std::replace(gt.begin(), gt.end(), '|', '/');
        out[l.substr(0, tab)] = gt;
    }
    return out;
}

TEST(GenotyperIndels, ExampleData)
{
    TempDir d("gti_examples");
    const std::string base = "-r " + shq(kRef) + " -i " + shq(kBam);
    const std::string one = d.file("t1.vcf.gz");
    callDriver("-t 1 " + base + " --algo Genotyper --var_type both " + shq(one));
    int st;
    // Counting records with index -n works only if the driver wrote an index beside the output, so
    // this status covers both the file and its index.
    run("bcftools view " + shq(one) + " >/dev/null 2>&1 && bcftools index -n " + shq(one) + " >/dev/null 2>&1", &st);
    EXPECT_EQ(st, 0);

    const auto calls = normalised(one, kRef);
    const auto truth = normalised(kSrc + "/examples/truth.vcf.gz", kRef);
    int snps = 0, indels = 0, snpHits = 0, indelHits = 0;
    std::string missed;
    for (const auto& [key, gt] : truth) {
        // The key ends in REF>ALT, so three characters mean one base for one base: C>T is a SNP,
        // while G>GA has four and counts as an indel.
        const std::string alleles = key.substr(key.rfind(':') + 1);
        const bool snp = alleles.size() == 3;
        (snp ? snps : indels)++;
        const auto it = calls.find(key);
        // A hit needs the genotype as well as the alleles. A variant called with another genotype
        // is listed as missed together with what was called.
        if (it != calls.end() && it->second == gt) {
            (snp ? snpHits : indelHits)++;
        } else {
            missed += " " + key + (it == calls.end() ? " (not called)" : " (" + it->second + ")");
        }
    }
    // The totals are pinned first, so an unreadable truth set cannot pass as one without misses.
    EXPECT_EQ(snps, 22);
    EXPECT_EQ(indels, 15);
    EXPECT_EQ(snpHits, 22) << missed;
    // chrA:70444 (4 bp) and chrA:182054 (15 bp) are deleted in the CIGARs of
    // only 4 and 2 reads (the aligner clipped or mismatched the others), and
    // a candidate needs 5.
    EXPECT_GE(indelHits, 13) << missed;
    // Nothing but the planted variants is called.
    EXPECT_EQ(calls.size(), static_cast<size_t>(snpHits + indelHits));

    // Thread count and shard size change nothing.
    const std::string want = run("bcftools view -H " + shq(one));
    // The output name is reused in each round. Header lines are left out of the comparison because
    // the runs differ in their options and output name.
    for (const std::string args : {"-t 8", "-t 8 --traverse_param 10000/1000", "-t 3 --traverse_param 1000/100"}) {
        SCOPED_TRACE(args);
        const std::string out = d.file("other.vcf.gz");
        callDriver(args + " " + base + " --algo Genotyper --var_type both " + shq(out));
        EXPECT_EQ(run("bcftools view -H " + shq(out)), want);
    }
}

// ---- made-up pileups ----

// A 400-base random contig c1 and reads of two samples (r1: S1, r2: S2)
// made by walking a CIGAR over it: M takes reference bases, D skips them, I
// takes the given inserted bases.
struct IndelPileup {
    // Each pileup has its own directory, so the fixed file names inside it never clash between
    // cases.
    TempDir dir{"gti_pileup"};
    std::string ref;
    std::string sam;
    // The counter gives each read a name of its own, q0, q1 and so on, so no two reads are taken
    // for a pair.
    int n = 0;

    IndelPileup()
    {
        // The seed is fixed and the standard defines the numbers mt19937 produces, so each pileup
        // has the same contig. Taking % 4 avoids the library's distributions, whose results may
        // differ between implementations. Another seed would change the bases around every test
        // site.
        std::mt19937 rng(23);
        const char* b = "ACGT";
        for (int i = 0; i < 400; ++i) ref += b[rng() % 4];
        testutil::writeFile(dir.file("ref.fa"), ">c1\n" + ref + "\n");
        run("samtools faidx " + shq(dir.file("ref.fa")));
        sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:400\n@RG\tID:r1\tSM:S1\n@RG\tID:r2\tSM:S2\n";
    }

    // pos is 1-based; mate: "FLAG\tRNEXT\tPNEXT\tTLEN".
    void add(int pos, const std::string& cigar, const std::string& inserted = "", int mapq = 60,
             const std::string& rg = "r1", const std::string& mate = "0\t*\t0\t0")
    {
        std::string seq;
        // r is the 0-based offset into the contig and ins the offset into the inserted bases. With
        // pos 130 and 71M2D29M the read takes offsets 129 to 199, skips 200 and 201 and goes on at
        // 202, which gives 100 bases.
        size_t r = static_cast<size_t>(pos - 1), ins = 0;
        std::istringstream c(cigar);
        for (int len; c >> len;) {
            char op;
            c >> op;
            if (op == 'M') {
                seq += ref.substr(r, static_cast<size_t>(len));
                r += static_cast<size_t>(len);
            } else if (op == 'D') {
                r += static_cast<size_t>(len);
            } else {
                seq += inserted.substr(ins, static_cast<size_t>(len));
                ins += static_cast<size_t>(len);
            }
        }
        std::istringstream m(mate);
        std::string flag, rest;
        // Reading the flag stops at the first tab, so rest begins with that tab. This is why the
        // line below appends it straight after the CIGAR without a separator.
        m >> flag;
        std::getline(m, rest);
        // Every base gets quality 30, written as the character 33 + 30.
        sam += 'q' + std::to_string(n++) + "\t" + flag + "\tc1\t" + std::to_string(pos) + "\t" + std::to_string(mapq) +
               "\t" + cigar + rest + "\t" + seq + "\t" + std::string(seq.size(), static_cast<char>(33 + 30)) +
               "\tRG:Z:" + rg + "\n";
    }

    // count reads from start, start + step, ...: `before` reference bases up
    // to and including the 1-based anchor, then the event, then M to `length`
    // query bases. event: "" (reference read), "ND" or "NI" (inserted bases).
    void reads(int count, int anchor, const std::string& event, const std::string& inserted = "", int start = 130,
               int step = 3, int mapq = 60, const std::string& rg = "r1", int length = 100)
    {
        // All reads of a call share the anchor but not the start, so each needs its own CIGAR. The
        // anchor must lie inside the read with room for the event behind it, as a length of zero
        // or less would make the CIGAR invalid.
        for (int i = 0; i < count; ++i) {
            const int s = start + i * step;
            const int before = anchor - s + 1;
            // Inserted bases use up part of the read and deleted ones do not. From start 130 with
            // anchor 200, 2I gives 71M2I27M and 2D gives 71M2D29M, both 100 bases long.
            const int insLen = !event.empty() && event.back() == 'I' ? std::stoi(event) : 0;
            const std::string cigar = event.empty() ? std::to_string(length) + "M"
                                                    : std::to_string(before) + "M" + event +
                                                          std::to_string(length - before - insLen) + "M";
            add(s, cigar, inserted, mapq, rg);
        }
    }

    // Options come before the given file and the output. The reads are kept, so the same pileup
    // can be called several times with other options, as the tests below do.
    std::vector<std::vector<std::string>> call(const std::string& options, const std::string& given = "")
    {
        testutil::writeFile(dir.file("in.sam"), sam);
        int st;
        // Reads may be added in any order, because they are sorted here; samtools index needs them
        // by position.
        run("samtools sort -o " + shq(dir.file("in.bam")) + " " + shq(dir.file("in.sam")) +
                " 2>/dev/null && samtools index " + shq(dir.file("in.bam")),
            &st);
        EXPECT_EQ(st, 0);
        std::string extra;
        if (!given.empty()) {
            testutil::writeFile(dir.file("given.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=400>\n"
                                                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                                           given);
            // -f lets a second call replace the compressed file and the index left by the first.
            run("bgzip -f " + shq(dir.file("given.vcf")) + " && tabix -f -p vcf " + shq(dir.file("given.vcf.gz")), &st);
            EXPECT_EQ(st, 0);
            extra = " --given " + shq(dir.file("given.vcf.gz"));
        }
        const std::string out = dir.file("out.vcf");
        // Without this, a run that wrote nothing would leave the previous call's records to be
        // read as its own.
        std::filesystem::remove(out);
        callDriver("-r " + shq(dir.file("ref.fa")) + " -i " + shq(dir.file("in.bam")) + " --algo Genotyper " + options +
                   extra + " " + shq(out));
        return records(out);
    }

    // Bases [pos, pos + len) by 1-based position.
    std::string at(int pos, int len = 1) const { return ref.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(len)); }
};

// "POS REF ALT GT" of every record; GT "*" in a wanted line matches any.
std::vector<std::string> summary(const std::vector<std::vector<std::string>>& recs)
{
    // Only the first sample's genotype enters the line, so tests with two samples read the second
    // column themselves.
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r[1] + " " + r[3] + " " + r[4] + " " + sampleField(r, "GT"));
    return out;
}

void expectRecords(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    // The size is asserted before the loop, which indexes both lists with the same i. A failure
    // leaves just this function, and the caller goes on.
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string& w = want[i];
        // For a line that ends in " *" both sides are cut before their last space, so position,
        // REF and ALT still have to agree.
        if (w.size() > 2 && w.substr(w.size() - 2) == " *") {
            EXPECT_EQ(got[i].substr(0, got[i].rfind(' ')), w.substr(0, w.size() - 2));
        } else {
            EXPECT_EQ(got[i], w);
        }
    }
}

TEST(GenotyperIndels, CandidateRules)
{
    // want receives the pileup because the expected alleles are bases of the generated contig,
    // which are looked up with at() rather than written out.
    struct Case {
        const char* what;
        std::function<void(IndelPileup&)> reads;
        std::function<std::vector<std::string>(const IndelPileup&)> want;
    };
    const std::vector<Case> cases = {
        {"five reads of ten delete two bases",
         [](IndelPileup& p) {
             // The deletion takes bases 201 and 202 behind the anchor, so REF is the three bases
             // from 200 and ALT is the anchor alone.
             p.reads(5, 200, "2D");
             p.reads(5, 200, "", "", 131);
         },
         [](const IndelPileup& p) { return std::vector<std::string>{"200 " + p.at(200, 3) + " " + p.at(200) + " 0/1"}; }},
        {"four deletions are too few",
         [](IndelPileup& p) {
             // Four of ten is a fair share of the reads, so it is the number of supporting reads
             // that falls short.
             p.reads(4, 200, "2D");
             p.reads(6, 200, "", "", 131);
         },
         [](const IndelPileup&) { return std::vector<std::string>{}; }},
        {"an insertion of TT",
         [](IndelPileup& p) {
             p.reads(5, 200, "2I", "TT");
             p.reads(5, 200, "", "", 131);
         },
         [](const IndelPileup& p) { return std::vector<std::string>{"200 " + p.at(200) + " " + p.at(200) + "TT 0/1"}; }},
        {"a sample below a quarter adds no support",
         [](IndelPileup& p) {
             // S1 shows the insertion in 3 of 20 reads, 15 percent, and S2 in 4 of 4. Together
             // they would make seven, enough for a candidate, but without the three of S1 only
             // four are left.
             p.reads(3, 200, "2I", "TT", 130, 3, 60, "r1");
             p.reads(17, 200, "", "", 131, 3, 60, "r1");
             p.reads(4, 200, "2I", "TT", 140, 3, 60, "r2");
         },
         [](const IndelPileup&) { return std::vector<std::string>{}; }},
        {"too near the contig start",
         [](IndelPileup& p) {
             // These are the counts of the first case, which is called at position 200, so only
             // the place of the site can make the difference.
             p.reads(5, 60, "2D", "", 10);
             p.reads(5, 60, "", "", 11);
         },
         [](const IndelPileup&) { return std::vector<std::string>{}; }},
        {"too near the contig end",
         [](IndelPileup& p) {
             // Starting at 280, the last deletion read ends at base 393, so all reads still fit on
             // the 400-base contig.
             p.reads(5, 330, "2D", "", 280);
             p.reads(5, 330, "", "", 281);
         },
         [](const IndelPileup&) { return std::vector<std::string>{}; }},
        {"mapping quality 10 is below the minimum base quality",
         [](IndelPileup& p) {
             // Six reads are more than a candidate needs and their bases have quality 30, so the
             // mapping quality of 10 is what rules them out.
             p.reads(6, 200, "2D", "", 130, 3, 10);
             p.reads(6, 200, "", "", 131);
         },
         [](const IndelPileup&) { return std::vector<std::string>{}; }},
        {"a read ending inside the insertion supports the full one",
         [](IndelPileup& p) {
             p.reads(4, 200, "5I", "TTGCA", 95, 1, 60, "r1", 130);
             // TTG is the beginning of TTGCA, so this read brings the support of the full
             // insertion from four to five.
             p.add(101, "100M3I", "TTG"); // later in the list than the full ones
             p.reads(5, 200, "", "", 100, 1, 60, "r1", 130);
         },
         [](const IndelPileup& p) { return std::vector<std::string>{"200 " + p.at(200) + " " + p.at(200) + "TTGCA 0/1"}; }},
        {"a read ending inside a different insertion does not",
         [](IndelPileup& p) {
             p.reads(4, 200, "5I", "TTGCA", 95, 1, 60, "r1", 130);
             // TAG does not begin TTGCA, so the full insertion stays at four reads, one too few.
             p.add(101, "100M3I", "TAG");
             p.reads(5, 200, "", "", 100, 1, 60, "r1", 130);
         },
         [](const IndelPileup&) { return std::vector<std::string>{}; }},
        {"a full insertion at a read end absorbs a partial one collected first",
         [](IndelPileup& p) {
             // Starting at 90, the partial read comes before all the others after sorting. Support
             // is one partial read, one full insertion at a read end and three inside reads, five
             // in all, so losing any of them would lose the call.
             p.add(90, "111M3I", "TTG");
             p.add(91, "110M5I", "TTGCA");
             p.reads(3, 200, "5I", "TTGCA", 95, 1, 60, "r1", 130);
             p.reads(5, 200, "", "", 100, 1, 60, "r1", 130);
         },
         [](const IndelPileup& p) { return std::vector<std::string>{"200 " + p.at(200) + " " + p.at(200) + "TTGCA 0/1"}; }},
        {"two deletions at one position share the longest REF",
         [](IndelPileup& p) {
             // Both deletions start behind base 200. REF has to cover the longer one, bases 200 to
             // 203, so the one-base deletion is written as base 200 followed by 202 and 203.
             p.reads(6, 200, "1D", "", 130);
             p.reads(6, 200, "3D", "", 131);
             p.reads(3, 200, "", "", 132);
         },
         [](const IndelPileup& p) {
             // ALTs in the order of their haplotypes' sequences.
             std::string one = p.at(200) + p.at(202, 2), three = p.at(200);
             // Up to base 200 the haplotypes are equal. After it the one-base deletion goes on at
             // base 202, offset 201, and the three-base one at 204, offset 203, so comparing these
             // two tails gives the order of the ALTs.
             const bool oneFirst = p.ref.substr(201) < p.ref.substr(203);
             return std::vector<std::string>{"200 " + p.at(200, 4) + " " + (oneFirst ? one + "," + three : three + "," + one) +
                                             " *"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndelPileup p;
        c.reads(p);
        expectRecords(summary(p.call("--var_type indel")), c.want(p));
    }
}

TEST(GenotyperIndels, ScoringAndPloidy)
{
    // Only reads whose usable span holds the site are scored: DP counts the
    // ten deletion reads, not the short fragments cut before it nor the
    // reads that end before it.
    {
        IndelPileup p;
        p.reads(10, 200, "2D");
        // Each read aligns over 100 bases and would cover the site, but its template length is 40:
        // a fragment from 150 ends at 189, and the last one, from 153, at 192, both before 200.
        for (int i = 0; i < 4; ++i) p.add(150 + i, "100M", "", 60, "r1", "99\t=\t" + std::to_string(150 + i) + "\t40");
        // These end at bases 159 to 161, so they never reach the site.
        for (int i = 0; i < 3; ++i) p.add(60 + i, "100M");
        const auto recs = p.call("--var_type indel");
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0][4], p.at(200));
        EXPECT_EQ(sampleField(recs[0], "GT"), "1/1");
        EXPECT_EQ(sampleField(recs[0], "DP"), "10");
    }
    // Each sample's genotype from its own reads; a sample without reads at
    // the site has none.
    {
        // S1 has the insertion in five of ten reads and S2 in all eight, so the two genotypes must
        // differ although the candidate is the same.
        IndelPileup p;
        p.reads(5, 200, "2I", "GA", 130, 3, 60, "r1");
        p.reads(5, 200, "", "", 131, 3, 60, "r1");
        p.reads(8, 200, "2I", "GA", 132, 3, 60, "r2");
        const auto both = p.call("--var_type indel");
        ASSERT_EQ(both.size(), 1u);
        EXPECT_EQ(both[0][4], p.at(200) + "GA");
        EXPECT_EQ(sampleField(both[0], "GT", 9) + " " + sampleField(both[0], "GT", 10), "0/1 1/1");
        // With S2 selected its column is the only one, so the default column 9 now reads S2, and
        // DP counts its eight reads alone.
        const auto one = p.call("--var_type indel --sample S2");
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(sampleField(one[0], "GT"), "1/1");
        EXPECT_EQ(sampleField(one[0], "DP"), "8");
    }
    struct Ploidy {
        int ploidy, alt, ref;
        std::string gt;
    };
    // The read counts fit the expected genotype: 5 of 15 is one copy in three, 8 of 16 one in two.
    // The haploid case has no reference reads, and its GT is a single allele.
    for (const Ploidy& c : {Ploidy{1, 10, 0, "1"}, Ploidy{3, 5, 10, "0/0/1"}, Ploidy{2, 8, 8, "0/1"}}) {
        SCOPED_TRACE(c.ploidy);
        IndelPileup p;
        p.reads(c.alt, 200, "3D", "", 120, 2);
        p.reads(c.ref, 200, "", "", 121, 2);
        const auto recs = p.call("--var_type both --ploidy " + std::to_string(c.ploidy));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0][3], p.at(200, 4));
        EXPECT_EQ(sampleField(recs[0], "GT"), c.gt);
    }
}

TEST(GenotyperIndels, GivenAlleles)
{
    IndelPileup p;
    // The last of these reads ends at base 257, so the given sites from 350 on have no reads at
    // all.
    p.reads(10, 200, "1D");
    // Complex replacement: nothing in common with REF at either end.
    const std::string r370 = p.at(370, 2);
    // The first base is chosen to differ from the first of REF and the last from the last, so
    // trimming common ends removes nothing: for REF AG this gives GCA.
    const std::string complex = std::string(1, r370[0] == 'G' ? 'T' : 'G') + "C" + (r370[1] == 'A' ? 'C' : 'A');
    const std::string snp360(1, p.at(360)[0] == 'A' ? 'C' : 'A');
    // The records are sorted because tabix needs them so. Position 360 is given twice, first as a
    // SNP and then as a deletion of one base, to see which one is written.
    const std::string given = "c1\t200\t.\t" + p.at(200, 2) + "\t" + p.at(200) + "\t.\t.\t.\n" +
                              "c1\t350\t.\t" + p.at(350, 3) + "\t" + p.at(350) + "\t.\t.\t.\n" +
                              "c1\t360\t.\t" + p.at(360) + "\t" + snp360 + "\t.\t.\t.\n" +
                              "c1\t360\t.\t" + p.at(360, 2) + "\t" + p.at(360) + "\t.\t.\t.\n" +
                              "c1\t370\t.\t" + r370 + "\t" + complex + "\t.\t.\t.\n";

    // The deletion reads: PL in the order ref/ref, ref/del, del/del.
    const auto variant = p.call("--var_type both", given);
    // Without --emit_mode only the site with a variant is written, though five alleles were given.
    ASSERT_EQ(variant.size(), 1u);
    EXPECT_EQ(variant[0][1] + " " + variant[0][3] + " " + variant[0][4], "200 " + p.at(200, 2) + " " + p.at(200));
    EXPECT_EQ(sampleField(variant[0], "GT"), "1/1");
    // The last PL belongs to del/del and must be 0, the value of the most likely genotype, in line
    // with GT 1/1. The comma is kept in the comparison so that a value such as 10 cannot match.
    const std::string pl = sampleField(variant[0], "PL");
    EXPECT_EQ(pl.substr(pl.rfind(',')), ",0") << pl;

    // Emit mode all: sites without reads keep QUAL missing; a given SNP at
    // the same position is written instead of the indel; a complex
    // replacement keeps all its bases.
    std::vector<std::string> got;
    for (const auto& r : p.call("--var_type both --emit_mode all", given)) got.push_back(r[1] + " " + r[3] + " " + r[4] + " " + r[5]);
    // Five given records make four lines because the two at 360 become one. The first line is the
    // deletion at 200, which the run above has already checked.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], "350 " + p.at(350, 3) + " " + p.at(350) + " .");
    EXPECT_EQ(got[2], "360 " + p.at(360) + " " + snp360 + " .");
    EXPECT_EQ(got[3], "370 " + r370 + " " + complex + " .");
}

} // namespace
