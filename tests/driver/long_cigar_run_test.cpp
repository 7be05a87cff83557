// Whole runs over reads whose CIGARs have more than 65,535 operations, more
// than a BAM record's count holds: BAM keeps such a CIGAR in a CG field
// behind a placeholder, CRAM keeps it whole. Every algo must see the real
// alignment (the same results as the same reads with a short CIGAR), and
// what the driver writes must read back in samtools as it came in.
// Fixtures: reads written here on the example reference, turned into BAM
// and CRAM by samtools.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SharedDirTest.h"
#include "TestUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/BamWriter.h"
#include "tests/readdata/bam/bam_test_util.h"

namespace {

using testutil::sh;
using testutil::Shell;
using testutil::shq;

const std::string kRef = std::string(PEL_SOURCE_DIR) + "/examples/ref.fa";
const char kHeader[] = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n"
                       "@RG\tID:g1\tSM:s1\n";

// One contig of a FASTA file, upper case.
std::string fastaContig(const std::string& path, const std::string& name)
{
    std::ifstream in(path);
    std::string seq;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '>') {
            inside = line.substr(1, line.find_first_of(" \t") - 1) == name;
            continue;
        }
        if (inside)
            for (char c : line) seq += char(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return seq;
}

// "MM=X" -> "2M1=1X".
std::string runLengths(const std::string& ops)
{
    std::string out;
    for (size_t i = 0; i < ops.size();) {
        size_t j = i;
        while (j < ops.size() && ops[j] == ops[i]) ++j;
        out += std::to_string(j - i) + ops[i];
        i = j;
    }
    return out;
}

std::string samLine(const std::string& name, int flag, int64_t pos, const std::string& cigar, const std::string& seq,
                    const std::string& qual, const std::string& tags)
{
    return name + "\t" + std::to_string(flag) + "\tchrA\t" + std::to_string(pos) + "\t60\t" + cigar + "\t*\t0\t0\t" +
           seq + "\t" + qual + "\t" + tags + "\tRG:Z:g1\n";
}

// Six reads of about 70 kb from chrA:20,001 on, with a 600-base deletion at
// chrA:60,001 and a SNP at five positions. The long form marks the matches
// M and = by turns and the SNPs X (about 70,000 operations); the short form
// is the same alignment as <n>M600D<m>M.
void writeLongAndShort(const std::string& chrA, const std::string& longSam, const std::string& shortSam)
{
    const int64_t kDel = 60001, kDelLen = 600;
    const int64_t snps[] = {30001, 40001, 50001, 70001, 80001};
    std::ofstream lo(longSam), sh(shortSam);
    lo << kHeader;
    sh << kHeader;
    for (int i = 0; i < 6; ++i) {
        const int64_t start = 20001 + 37 * i, end = kDel + kDelLen + 30000 + 113 * i;
        std::string seq, longOps, shortOps;
        for (int64_t p = start; p < end; ++p) {
            if (p >= kDel && p < kDel + kDelLen) {
                longOps += 'D';
                shortOps += 'D';
                continue;
            }
            const char base = chrA[size_t(p - 1)];
            const bool snp = std::find(std::begin(snps), std::end(snps), p) != std::end(snps);
            seq += snp ? (base == 'A' ? 'C' : 'A') : base;
            longOps += snp ? 'X' : p % 2 ? 'M' : '=';
            shortOps += 'M';
        }
        const int flag = i % 2 ? 16 : 0;
        const std::string qual(seq.size(), 'I'), tag = "XA:Z:x" + std::to_string(i);
        lo << samLine("r" + std::to_string(i), flag, start, runLengths(longOps), seq, qual, tag);
        sh << samLine("r" + std::to_string(i), flag, start, runLengths(shortOps), seq, qual, tag);
    }
}

// A read of 3M1D x 32,768 + 3M (65,537 operations) and one of 2M1I x 33,000,
// operations that CRAM keeps as they are.
void writeCramReads(const std::string& chrA, const std::string& sam)
{
    std::ofstream out(sam);
    out << kHeader;
    std::string seq, cigar;
    size_t p = 30000;
    for (int k = 0; k < 32768; ++k, p += 4) {
        seq += chrA.substr(p, 3);
        cigar += "3M1D";
    }
    seq += chrA.substr(p, 3);
    cigar += "3M";
    out << samLine("d1", 0, 30001, cigar, seq, std::string(seq.size(), '5'), "XA:Z:y");
    seq.clear();
    cigar.clear();
    p = 100000;
    for (int k = 0; k < 33000; ++k, p += 2) {
        seq += chrA.substr(p, 2) + "A";
        cigar += "2M1I";
    }
    out << samLine("d2", 16, 100001, cigar, seq, "*", "XA:Z:y");
}

// A BAM (with its index) of one good read and one whose placeholder CIGAR
// 4S4N stands for a CG CIGAR 2M1D2M of five reference bases; samtools
// writes no such file, so our writer does (it keeps a two-operation CIGAR
// as it is).
void writeMisfitBam(const std::string& path)
{
    bamtest::HeaderView h({{"chrA", 200000}, {"chrB", 100000}}, kHeader);
    BamWriter w(path, {});
    w.open(nullptr, &h.header, 1, 1);
    bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
    const std::string rg = std::string("RGZg1") + '\0';
    const uint32_t good = bam_cigar_gen(4, BAM_CMATCH);
    ASSERT_EQ(bam_build(b, "good", 4, 0, 0, 50, 54, 60, 1, &good, -1, -1, 0, 4, "ACGT", nullptr, int(rg.size()),
                        reinterpret_cast<const uint8_t*>(rg.data())),
              0);
    ASSERT_EQ(w.write(b), 0);
    const uint32_t placeholder[] = {bam_cigar_gen(4, BAM_CSOFT_CLIP), bam_cigar_gen(4, BAM_CREF_SKIP)};
    const uint32_t cg[] = {3, bam_cigar_gen(2, BAM_CMATCH), bam_cigar_gen(1, BAM_CDEL), bam_cigar_gen(2, BAM_CMATCH)};
    std::string aux = rg + "CGBI";
    aux.append(reinterpret_cast<const char*>(cg), sizeof cg);
    ASSERT_EQ(bam_build(b, "bad", 3, 0, 0, 100, 104, 60, 2, placeholder, -1, -1, 0, 4, "ACGT", nullptr,
                        int(aux.size()), reinterpret_cast<const uint8_t*>(aux.data())),
              0);
    ASSERT_EQ(w.write(b), 0);
    bam_destroy(b);
    ASSERT_EQ(w.done(), 0) << w.errorText();
}

class LongCigarRun : public SharedDirTest<LongCigarRun> {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"samtools", "openssl"})
            if (!testutil::haveTool(tool)) return;
        makeDir("pel_long_cigar", [] {
            const std::string chrA = fastaContig(kRef, "chrA");
            writeLongAndShort(chrA, file("long.sam"), file("short.sam"));
            writeCramReads(chrA, file("d.sam"));
            writeMisfitBam(file("misfit.bam"));
            const std::string r = shq(kRef);
            const Shell made = sh(
                "cd " + shq(dir_->path()) +
                " && for f in long short d; do samtools view -b -o $f.bam $f.sam && samtools index $f.bam || exit 1; done"
                " && samtools view -C -T " + r + " -o d.cram d.sam && samtools index d.cram"
                " && openssl genrsa -out key.pem 2048 2>/dev/null && openssl rsa -in key.pem -pubout -out pub.pem 2>/dev/null"
                " && echo '{\"model_id\": \"keep_all\", \"train_data\": \"\", \"valid_data\": \"\"}' > keep_all.json 2>&1");
            return made.status == 0 && run("--algo DiveZadaRE --train_param keep_all.json keep_all.model").status == 0;
        });
    }

    static std::string file(const std::string& name) { return dir_->file(name); }
    // The driver in the fixture folder; standard output and error together.
    static Shell run(const std::string& args)
    {
        return sh("cd " + shq(dir_->path()) + " && PELORATH_MODEL_KEY=key.pem PELORATH_MODEL_CERT=pub.pem " +
                  shq(PEL_DRIVER_PATH) + " -r " + shq(kRef) + " " + args + " 2>&1");
    }
    // A text output (block-compressed or not) without its command-line lines.
    static std::string body(const std::string& name)
    {
        std::string out;
        for (const std::string& line : testutil::lines(testutil::run("zcat -f " + shq(file(name)))))
            if (line.find("PelorathCommandLine") == std::string::npos) out += line + "\n";
        return out;
    }
};

// Each algo gives on the long CIGARs what it gives on the short ones; the
// mark shows that the reads were seen at all.
TEST_F(LongCigarRun, AlgosSeeTheRealAlignment)
{
    struct Case {
        const char* algo;
        std::vector<std::string> outputs; // one run writes <form>_<output>
        std::string mark;                 // in the first output
    };
    const Case cases[] = {
        {"CoverageMetrics", {"cov", "cov.sample_summary", "cov.sample_statistics", "cov.sample_interval_summary"},
         "\nchrA:20001\t1\t"},
        {"AlignmentStat", {"aln.txt"}, "\t421140\t"},
        {"Genotyper", {"calls.vcf.gz"}, "\nchrA\t30001\t.\t"},
        {"DiveZadaRE", {"sv.vcf.gz"}, "SVTYPE=DEL;SVLEN=-600;"},
    };
    for (const char* form : {"long", "short"}) {
        std::string args = std::string("-t 2 -i ") + form + ".bam";
        for (const Case& c : cases)
            args += std::string(" --algo ") + c.algo + (std::string(c.algo) == "DiveZadaRE" ? " --model keep_all.model" : "") +
                    " " + form + "_" + c.outputs[0];
        const Shell r = run(args);
        ASSERT_EQ(r.status, 0) << form << ": " << r.out;
    }
    for (const Case& c : cases) {
        EXPECT_NE(body("long_" + c.outputs[0]).find(c.mark), std::string::npos) << c.algo;
        for (const std::string& out : c.outputs) {
            const std::string want = body("short_" + out);
            EXPECT_FALSE(want.empty()) << out;
            EXPECT_TRUE(body("long_" + out) == want) << c.algo << ": " << out;
        }
    }
}

// ReadWriter's BAM and CRAM outputs read back in samtools, without a word,
// as the input reads (a CRAM of the M/=/X reads as their M form, as CRAM
// keeps no such marks). CRAM inputs hold the CIGAR of 65,537 operations
// whole.
TEST_F(LongCigarRun, OutputsReadBackInSamtools)
{
    struct Case {
        const char* input;
        const char* output;
        const char* want;   // samtools view of this file is what the output must read as
        bool withoutMd;     // the output is a CRAM of a BAM input: no MD/NM made on decoding
    };
    const Case cases[] = {
        {"long.bam", "rt1.bam", "long.bam", false},
        {"long.bam", "rt2.cram", "short.bam", true},
        {"d.bam", "rt3.cram", "d.bam", true},
        {"d.cram", "rt4.bam", "d.cram", false},
        {"d.cram", "rt5.cram", "d.cram", false},
    };
    const std::string view = "samtools view -T " + shq(kRef) + " ";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        const Shell r = run(std::string("-t 2 -i ") + c.input + " --algo ReadWriter " + c.output);
        EXPECT_EQ(r.status, 0) << r.out;
        if (r.status != 0) continue;
        const std::string want = testutil::run(view + shq(file(c.want)));
        ASSERT_FALSE(want.empty());
        const Shell got = sh(view + (c.withoutMd ? "--input-fmt-option decode_md=0 " : "") + shq(file(c.output)) +
                             " 2>" + shq(file("view.err")));
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(testutil::readFile(file("view.err")), "");
        EXPECT_EQ(got.out.find("CG:B"), std::string::npos);
        EXPECT_TRUE(got.out == want) << got.out.substr(0, 200);
    }
}

// A placeholder whose CG field covers other bases is refused, naming the
// read and the file.
TEST_F(LongCigarRun, MisfitPlaceholderIsRefused)
{
    const Shell r = run("-i misfit.bam --algo ReadWriter misfit_out.bam");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Corrupt bam: read bad at chrA:101 has the placeholder CIGAR 4S4N for a CG tag whose CIGAR "
                         "of 3 operations covers 4 query and 5 reference bases"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(write the file again from its aligner output) in bam file misfit.bam\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Error: Failed to read misfit.bam: read bad has a CG tag that does not fit its placeholder "
                         "CIGAR\n"),
              std::string::npos)
        << r.out;
}

} // namespace
