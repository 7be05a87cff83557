// Runs on inputs whose fault the index checks at open cannot see, and on
// files those checks refused for a cause that was not theirs: a FASTA whose
// line breaks moved inside a contig under the .fai of the original, FASTAs
// with blanks in their lines under a fresh .fai, a compressed FASTA, a BAM
// whose header counts one reference too many, and --merge pieces beside the
// .tbi of a prefix of themselves. Whole and by windows, at one and eight
// threads, each run is refused naming the file and the cause (never asking
// to rebuild an index that a fresh samtools run would make the same), or
// writes what the run on the intact file writes.
//
// Data: examples/ref.fa and examples/sample.bam; the files are made here.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/DriverShell.h"
#include "TestUtil.h"
#include "tests/readdata/ref/FastaText.h"

namespace fs = std::filesystem;
using drivershell::calls;
using drivershell::driver;
using drivershell::names;
using drivershell::Shell;
using fastatext::Seq;
using testutil::run;
using testutil::shq;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

// The sequence lines of a contig at 60 bases, from line 1.
std::vector<std::string> lines60(const std::string& bases)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < bases.size(); i += 60) out.push_back(bases.substr(i, 60));
    return out;
}

// FASTA text of contigs given as their lines, each line followed by `tail`.
std::string linesText(const std::vector<Seq>& seqs, const std::vector<std::vector<std::string>>& lines)
{
    std::string out;
    for (size_t k = 0; k < seqs.size(); ++k) {
        out += '>' + seqs[k].header + '\n';
        for (const std::string& l : lines[k]) out += l + '\n';
    }
    return out;
}

// Every line of the reference with one blank: at its end, but for line
// `line` of contig `contig`, where it stands after the line's tenth base.
std::string oneBlankALine(const std::vector<Seq>& ref, size_t contig, size_t line)
{
    std::vector<std::vector<std::string>> lines;
    for (size_t k = 0; k < ref.size(); ++k) {
        lines.push_back(lines60(ref[k].bases));
        for (size_t n = 0; n < lines[k].size(); ++n)
            lines[k][n].insert(k == contig && n + 1 == line ? 10 : lines[k][n].size(), 1, ' ');
    }
    return linesText(ref, lines);
}

} // namespace

TEST(LayoutRefusals, EachRunIsRefusedForItsCauseOrReadsAsTheIntactFile)
{
    for (const char* tool : {"samtools", "bgzip", "tabix"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << "no " << tool;
    testutil::TempDir tmp{"pel_layout"};
    const fs::path dir = tmp.file("in"), out = tmp.file("out");
    fs::create_directories(dir);
    const std::string text = testutil::readFile(kEx + "ref.fa");
    const std::vector<Seq> ref = fastatext::seqsOf(text);
    ASSERT_EQ(ref.size(), 2u);
    auto put = [&](const std::string& name, const std::string& data) {
        testutil::writeFile(dir / name, data);
        return (dir / name).string();
    };
    auto sh = [](const std::string& cmd) {
        int status = 0;
        const std::string said = run(cmd + " 2>&1", &status);
        EXPECT_EQ(status, 0) << cmd << ": " << said;
    };
    const std::string oldFai = fastatext::samtoolsFai(text);

    // chrA's lines 1000 to 1100 rewrapped as 59, 60 x 99 and 61 bases: the
    // same bases, length, first and last lines; samtools indexes it no more.
    std::vector<std::vector<std::string>> moved = {lines60(ref[0].bases), lines60(ref[1].bases)};
    {
        std::string block;
        for (size_t n = 999; n < 1100; ++n) block += moved[0][n];
        for (size_t n = 999, at = 0; n < 1100; at += moved[0][n].size(), ++n)
            moved[0][n] = block.substr(at, n == 999 ? 59 : n == 1099 ? 61 : 60);
    }
    const std::string movedFa = put("moved.fa", linesText(ref, moved));
    put("moved.fa.fai", oldFai);

    // 70 blanks after the bases of every line.
    std::vector<std::vector<std::string>> tails = {lines60(ref[0].bases), lines60(ref[1].bases)};
    for (auto& contig : tails)
        for (std::string& l : contig) l += std::string(70, ' ');
    const std::string tailsFa = put("tails.fa", linesText(ref, tails));

    // A blank in place of a base (the line's last base after it), in
    // chrA's first line, its third and chrB's last.
    const std::string blankFirst = put("blank1.fa", oneBlankALine(ref, 0, 1));
    const std::string blankThird = put("blank3.fa", oneBlankALine(ref, 0, 3));
    const std::string blankLast = put("blankB.fa", oneBlankALine(ref, 1, lines60(ref[1].bases).size()));
    for (const std::string& fa : {tailsFa, blankFirst, blankThird, blankLast}) sh("samtools faidx " + shq(fa));

    const std::string gz = put("ref.fa.gz", "");
    sh("bgzip -c " + shq(kEx + "ref.fa") + " > " + shq(gz) + " && samtools faidx " + shq(gz));

    // sample.bam with its header's reference count raised from 2 to 3,
    // beside the .bai of the file before the change.
    const std::string raw = put("sample.raw", "");
    sh("gzip -dc " + shq(kEx + "sample.bam") + " > " + shq(raw));
    std::string bytes = testutil::readFile(raw);
    int32_t lText = 0, nRef = 0;
    std::memcpy(&lText, bytes.data() + 4, 4);
    std::memcpy(&nRef, bytes.data() + 8 + lText, 4);
    ASSERT_EQ(nRef, 2);
    const std::string intact = put("intact.bam", ""), raised = put("raised.bam", "");
    sh("bgzip -c " + shq(raw) + " > " + shq(intact) + " && samtools index " + shq(intact));
    nRef = 3;
    std::memcpy(bytes.data() + 8 + lText, &nRef, 4);
    testutil::writeFile(raw, bytes);
    sh("bgzip -c " + shq(raw) + " > " + shq(raised) + " && cp " + shq(intact + ".bai") + " " + shq(raised + ".bai"));

    // Two --shard pieces; the second also as the BGZF of its first four
    // records with the rest appended, beside the prefix's .tbi and beside a
    // fresh one.
    const std::string p1 = put("p1.vcf.gz", ""), p2 = put("p2.vcf.gz", "");
    for (const auto& [piece, shard] : {std::pair{p1, "chrA"}, std::pair{p2, "chrB"}}) {
        const Shell r = driver("-r " + shq(kEx + "ref.fa") + " -i " + shq(kEx + "sample.bam") + " --shard " + shard +
                               " --algo Devivazuzo " + shq(piece));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string prefix = put("prefix.vcf.gz", ""), stale = put("stale.vcf.gz", ""),
                      fresh = put("fresh.vcf.gz", "");
    sh("zcat " + shq(p2) + " | awk '/^#/ || n++ < 4' | bgzip -c > " + shq(prefix) + " && tabix -p vcf " + shq(prefix));
    sh("(cat " + shq(prefix) + "; zcat " + shq(p2) + " | grep -v '^#' | tail -n +5 | bgzip -c) > " + shq(stale) +
       " && cp " + shq(prefix + ".tbi") + " " + shq(stale + ".tbi"));
    sh("cp " + shq(stale) + " " + shq(fresh) + " && tabix -p vcf " + shq(fresh));
    ASSERT_NE(calls(p2).find("\nchrB\t"), std::string::npos);

    struct Case {
        std::string what, args; // args: the run's, before its output
        std::string why;        // part of the refusal; empty: writes what `intact` writes
        std::string names;      // the file the refusal names
        std::string intact;     // the run on the intact files
        bool windows = true;    // also by windows
    };
    const std::string onRef = " -i " + shq(kEx + "sample.bam") + " --algo Genotyper";
    // Where chrA's bases begin, its lines 62 bytes long with their blank.
    const size_t headerA = ref[0].header.size() + 2;
    std::vector<Case> cases = {
        {"chrA's line breaks moved, the old .fai", "-r " + shq(movedFa) + onRef,
         "cannot be read by position: line 1000 of contig chrA (byte " + std::to_string(headerA + 999 * 61) +
             ") holds 59 bases in 60 bytes, where its first line holds 60 in 61",
         movedFa, ""},
        {"70 blanks after every line", "-r " + shq(tailsFa) + onRef, "", "", "-r " + shq(kEx + "ref.fa") + onRef},
        {"a blank among chrA's first line's bases", "-r " + shq(blankFirst) + onRef,
         "cannot be read by position: line 1 of contig chrA has a blank among its bases (byte " +
             std::to_string(headerA + 10) + ")", blankFirst, ""},
        {"a blank among chrA's third line's bases", "-r " + shq(blankThird) + onRef,
         "cannot be read by position: line 3 of contig chrA has a blank among its bases (byte " +
             std::to_string(headerA + 2 * 62 + 10) + ")", blankThird, ""},
        {"a blank among chrB's last line's bases", "-r " + shq(blankLast) + onRef,
         "cannot be read by position: line 1667 of contig chrB has a blank among its bases", blankLast, ""},
        {"bgzipped FASTA", "-r " + shq(gz) + onRef,
         "is compressed, and compressed FASTA is not read: decompress it (bgzip -dc " + gz, gz, ""},
        {"a BAM header counting 3 references of 2",
         "-r " + shq(kEx + "ref.fa") + " -i " + shq(raised) + " --algo Genotyper",
         "Failed to read " + raised + ": its header is damaged: reference 3 of the 3 it counts has no proper name",
         raised, ""},
    };
    for (const char* algo :
         {"Devivazuzo", "Genotyper", "Halvane", "GVCFtyper", "ZIdizodivova", "VUdizivodava2", "TNsnv", "Ostrel"}) {
        const std::string merge = std::string(" --algo ") + algo + " --merge";
        cases.push_back({std::string(algo) + " --merge, a piece beside the .tbi of its prefix",
                         merge + " " + shq(p1) + " " + shq(stale),
                         "Index file " + stale + ".tbi does not belong to " + stale +
                             ": the file has records after the last one it lists",
                         stale, "", false});
        cases.push_back({std::string(algo) + " --merge, that piece beside a fresh .tbi", merge + " " + shq(p1) + " " +
                             shq(fresh), "", "", merge + " " + shq(p1) + " " + shq(p2), false});
    }
    // Each output is given first for a merge, last for a run on reads.
    auto command = [](const std::string& args, const std::string& output) {
        const size_t merge = args.find(" --merge");
        if (merge == std::string::npos) return args + " " + shq(output);
        return args.substr(0, merge + 8) + " " + shq(output) + args.substr(merge + 8);
    };
    const std::string windows = "--interval chrA:1-3000,chrA:50001-70000,chrB:99001-100000";
    for (const Case& c : cases) {
        for (const std::string& region : {std::string(), windows}) {
            if (!region.empty() && !c.windows) continue;
            for (const char* threads : {"1", "8"}) {
                SCOPED_TRACE(c.what + " " + region + " -t " + threads);
                fs::remove_all(out);
                fs::create_directories(out);
                const std::string pre = std::string("-t ") + threads + " " + region + " ";
                const Shell r = driver(pre + command(c.args, (out / "calls.vcf.gz").string()));
                if (!c.why.empty()) {
                    EXPECT_NE(r.status, 0);
                    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
                    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
                    // Only an index another run of samtools would change is
                    // to be rebuilt.
                    if (c.names != stale) {
                        EXPECT_EQ(r.err.find("rebuild the index"), std::string::npos) << r.err;
                    }
                    EXPECT_EQ(names(out.string()), std::vector<std::string>{}) << r.err;
                    continue;
                }
                EXPECT_EQ(r.status, 0) << r.err;
                const std::string want = tmp.file("want.vcf.gz");
                const Shell f = driver(pre + command(c.intact, want));
                ASSERT_EQ(f.status, 0) << f.err;
                if (r.status != 0) continue;
                const std::string got = calls((out / "calls.vcf.gz").string());
                EXPECT_NE(got.find("\nchr"), std::string::npos);
                EXPECT_EQ(got, calls(want));
            }
        }
    }
}
