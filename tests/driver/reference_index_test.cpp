// Runs on a reference whose .fai is not the map of its FASTA: an index kept
// from before the FASTA was rewritten, or one made for another FASTA with
// the same names. Each run, read whole or by windows, at one and at eight
// threads, from BAM and from CRAM, is refused with a message naming the
// FASTA and its index, or writes what the run with a fresh index of the same
// FASTA writes.
//
// Data: examples/ref.fa (chrA, chrB on 60-base lines) and examples/sample.bam,
// a CRAM of it written by samtools; the FASTAs and indexes are made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/DriverShell.h"
#include "TestUtil.h"
#include "tests/readdata/ref/FastaText.h"

namespace fs = std::filesystem;
using drivershell::calls;
using drivershell::driver;
using fastatext::fastaText;
using fastatext::lowerBases;
using fastatext::samtoolsFai;
using fastatext::Seq;
using drivershell::names;
using drivershell::Shell;
using testutil::run;
using testutil::shq;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

} // namespace

// Eight cases, two inputs, two regions and two thread counts make 64 runs. The two cases whose
// index fits add 16 runs on a fresh index for comparison.
TEST(ReferenceIndex, AnIndexThatDoesNotFitItsFastaChangesNoResult)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
    testutil::TempDir tmp{"pel_refindex"};
    const std::string text = testutil::readFile(kEx + "ref.fa");
    const std::vector<Seq> ref = fastatext::seqsOf(text);
    // The edits below use exactly two contigs, and the index is split into one row for each.
    ASSERT_EQ(ref.size(), 2u);
    const std::string fai = samtoolsFai(text);
    const std::string cram = tmp.file("sample.cram");
    int status = 0;
    // Joined by && so that status covers both the conversion and the indexing.
    run("samtools view -C -T " + shq(kEx + "ref.fa") + " -o " + shq(cram) + " " + shq(kEx + "sample.bam") +
            " && samtools index " + shq(cram),
        &status);
    ASSERT_EQ(status, 0);

    std::vector<Seq> longer = ref, shorter = ref;
    // Adds one line, 61 bytes with its line break. The old row ends chrA at 33 + 200000 + 3333
    // line breaks = 203366, where bases now go on.
    longer[0].bases += ref[1].bases.substr(0, 60);
    // The file loses 61 bytes, so the end that the old index gives for chrB lies past the end of
    // the file.
    shorter[0].bases.resize(ref[0].bases.size() - 60);
    // Only the case of the bases changes, not the layout, so the first index still fits this copy.
    const std::string lower = lowerBases(text);
    // One past the first line break, so both rows keep their own and can be joined in either
    // order.
    const size_t nl = fai.find('\n') + 1;
    const std::string rowA = fai.substr(0, nl), rowB = fai.substr(nl);
    std::string laterB = rowB;
    // An index row holds name, length, offset, bases per line and bytes per line, separated by
    // tabs. The offset starts after the second tab.
    const size_t offsetAt = laterB.find('\t', laterB.find('\t') + 1) + 1;
    const size_t offsetEnd = laterB.find('\t', offsetAt);
    // stoull stops at the next tab. Adding 61 moves the row by one line of 60 bases and its break,
    // so chrB's end goes from 305066 to 305127.
    laterB.replace(offsetAt, offsetEnd - offsetAt, std::to_string(std::stoull(laterB.substr(offsetAt)) + 61));

    struct Case {
        const char* what;
        std::string fasta, fai;
        // Compared as the start of the reason, so a text here may stop before the message does.
        std::string why; // empty: the index fits
    } cases[] = {
        {"fresh index", text, fai, ""},
        {"lower-case copy under the first index", lower, fai, ""},
        {"chrA lengthened by 60 bases", fastaText(longer, 60), fai,
         "line 1 (chrA) ends at byte 203366, but the file does not end the contig there"},
        {"chrA shortened by 60 bases", fastaText(shorter, 60), fai, "line 2 (chrB) ends at byte 305066, past the end"},
        {"rewritten at 70 bases a line", fastaText(ref, 70), fai,
         "line 2 (chrB) ends at byte 305066, past the end of the file (304353 bytes)"},
        {"index of a copy at 70 bases a line", text, samtoolsFai(fastaText(ref, 70)),
         "line 1 (chrA) says 70 bases a line in 71 bytes"},
        {"rows reordered", text, rowB + rowA, "line 2 (chrA) starts at byte 33, with no room for its header"},
        {"chrB's row a line later", text, rowA + laterB, "line 2 (chrB) ends at byte 305127, past the end"},
    };
    // One window on each contig, so both index rows are used; the empty region below stands for
    // the whole reference.
    const std::string windows = "--interval chrA:150001-200000,chrB:1-50000";
    for (const Case& c : cases) {
        // Both directories hold the same FASTA. dir has the index under test, fresh has one
        // computed from that FASTA.
        const fs::path dir = tmp.file("case"), fresh = tmp.file("fresh");
        fs::remove_all(dir);
        fs::remove_all(fresh);
        // The output gets a directory of its own, so listing it shows just what the run left,
        // without the reference files.
        fs::create_directories(dir / "out");
        fs::create_directories(fresh);
        testutil::writeFile(dir / "ref.fa", c.fasta);
        testutil::writeFile(dir / "ref.fa.fai", c.fai);
        testutil::writeFile(fresh / "ref.fa", c.fasta);
        testutil::writeFile(fresh / "ref.fa.fai", samtoolsFai(c.fasta));
        for (const std::string& input : {kEx + "sample.bam", cram}) {
            for (const std::string& region : {std::string(), windows}) {
                for (const char* threads : {"1", "8"}) {
                    SCOPED_TRACE(std::string(c.what) + ", " + input + " " + region + " -t " + threads);
                    const std::string args = std::string("-t ") + threads + " -i " + shq(input) + " " + region +
                                             " --algo Genotyper ";
                    const std::string out = (dir / "out" / "calls.vcf.gz").string();
                    const Shell r = driver("-r " + shq((dir / "ref.fa").string()) + " " + args + shq(out));
                    if (!c.why.empty()) {
                        EXPECT_NE(r.status, 0);
                        const std::string fa = (dir / "ref.fa").string();
                        EXPECT_NE(r.err.find("Error: Index file " + fa + ".fai does not match " + fa + ": " + c.why),
                                  std::string::npos)
                            << r.err;
                        EXPECT_NE(r.err.find("; rebuild the index (samtools faidx " + fa + ")"), std::string::npos);
                        EXPECT_EQ(names((dir / "out").string()), std::vector<std::string>{}) << r.err;
                        // A refused run has no calls to compare, so the fresh index is not run.
                        continue;
                    }
                    ASSERT_EQ(r.status, 0) << r.err;
                    const std::string want = (fresh / "calls.vcf.gz").string();
                    // Shares args with the run above, so only the reference path and the output
                    // differ.
                    const Shell f = driver("-r " + shq((fresh / "ref.fa").string()) + " " + args + shq(want));
                    ASSERT_EQ(f.status, 0) << f.err;
                    const std::string got = calls(out);
                    // Guards against two empty results comparing equal. chrA is part of both
                    // regions, so calls on it are expected each time.
                    EXPECT_NE(got.find("\nchrA\t"), std::string::npos);
                    EXPECT_EQ(got, calls(want));
                    // The next combination writes to the same path, so stale calls must not be
                    // there to be mistaken for its result.
                    fs::remove_all(dir / "out");
                    fs::create_directories(dir / "out");
                }
            }
        }
    }
}
