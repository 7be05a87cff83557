// Runs that name one file twice: two outputs on one file, or an output on
// an input, by its name, another name or a link (also a link to a file not
// made yet). Each is refused before anything is written, naming both
// options; every file keeps its bytes and the run leaves nothing behind.
// Data: copies of the bundled example files in a scratch folder, a score
// file made from them, and small stand-in files for the refused inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/DriverShell.h"
#include "TestUtil.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::shq;
using drivershell::driver;
using drivershell::names;
using drivershell::Shell;

namespace {

// Builds one scratch folder, records its names and bytes, and then sends every row of a table of
// command lines to the driver against that same record. The folder is not reset between rows,
// which works because a refused run changes nothing; a row that did write would fail and could
// also make later rows fail. Whatever a row needs must therefore exist before the record is taken.
// A new conflict to cover is one more row, plus its files in the setup.
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

} // namespace

TEST(RunPaths, OneFileTwiceIsRefusedNamingBothOptions)
{
    // Must outlive all the runs, since every path below points into this folder.
    testutil::TempDir tmp("pel_runpaths");
    const std::string d = tmp.path() + "/";
    // The rows name some of these files as outputs, so they work on copies and the bundled
    // examples stay out of reach. The index files come along under the names that belong to the
    // copies.
    for (const char* f : {"ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai", "truth.vcf.gz", "truth.vcf.gz.tbi"})
        fs::copy_file(kEx + f, d + f);
    // ref and io, like region below, end in a space so that a row can append its next option
    // directly.
    const std::string ref = "-r " + shq(d + "ref.fa") + " ";
    const std::string io = ref + "-i " + shq(d + "sample.bam") + " ";
    // The one run here that must succeed. It makes a real score file for the Dedup rows, and it
    // comes before the record of the folder so that its output counts as already present.
    Shell score = driver(io + "--algo LocusCollector --fun score_info " + shq(d + "score.txt.gz"));
    ASSERT_EQ(score.status, 0) << score.err;
    // Earlier outputs and stand-in inputs, each with bytes of its own.
    for (const char* f : {"earlier.vcf.gz", "earlier.txt", "earlier.bam", "P1", "P2", "hyper.json", "detail.txt"})
        testutil::writeFile(d + f, std::string("earlier ") + f + "\n");
    // This link and the next two hold full paths to files that exist, so a second name leads to
    // the same bytes.
    fs::create_symlink(d + "earlier.vcf.gz", d + "link.vcf.gz");
    fs::create_symlink(d + "earlier.txt", d + "link.txt");
    fs::create_symlink(d + "sample.bam", d + "link.bam");
    // A relative target is resolved from the link's own folder, so this leads to P1 in the scratch
    // folder whatever the working directory is.
    fs::create_symlink("P1", d + "P1.link");
    // The target does not exist, so the two names cannot be matched by looking at an existing
    // file; the link has to be followed to the name it would create. The row using it passes
    // new.vcf.gz as the main output.
    fs::create_symlink("new.vcf.gz", d + "dangling.vcf.gz");
    // The row with --out_mat 1 gives m as its output, and its kept matrix then falls on this name,
    // which the same row passes to -h. The clash is with a derived name that never appears as an
    // output on the command line.
    testutil::writeFile(d + "m.SNP.train", "{}\n"); // hyper-parameters, on a matrix name
    // The same idea through a link: with output model and --out_mat 2, a kept matrix has this
    // name, and the link leads back to model itself. No file called model exists, so this link
    // dangles too.
    fs::create_symlink("model", d + "model.INDEL.test.weight");
    const std::string region = "--interval chrA:1-20000 ";
    // E and T serve as the shared target in many rows. They hold known bytes, so an overwrite
    // would show.
    const std::string E = d + "earlier.vcf.gz", T = d + "earlier.txt";

    // Each row is a full argument string together with the two options expected in the message.
    // The labels are those the driver prints, so GVCFtyper's -v file is called its input and the
    // reads are plain -i.
    struct Case {
        const char* what;
        std::string args;
        // Order matters, as the check joins them into one text. first is always an option that
        // writes: in a clash with an input the input comes second, in a clash of a side file with
        // the main output the main output comes second, and with two algos on one file the later
        // algo comes first.
        std::string first, second; // the two options the message names
    } cases[] = {
        {"Halvane, bam output on the output", io + region + "--algo Halvane --bam_output " + shq(E) + " " + shq(E),
         "Halvane --bam_output", "Halvane output"},
        {"Halvane, bam output on the reads", io + region + "--algo Halvane --bam_output " + shq(d + "sample.bam") +
                                                 " " + shq(d + "new.vcf.gz"),
         "Halvane --bam_output", "-i"},
        {"Halvane, bam output through a link", io + region + "--algo Halvane --bam_output " +
                                                   shq(d + "link.vcf.gz") + " " + shq(E),
         "Halvane --bam_output", "Halvane output"},
        {"Halvane, link to an output not made yet", io + region + "--algo Halvane --bam_output " +
                                                        shq(d + "dangling.vcf.gz") + " " + shq(d + "new.vcf.gz"),
         "Halvane --bam_output", "Halvane output"},
        {"Devivazuzo, bam output on the output", io + region + "--algo Devivazuzo --bam_output " + shq(E) + " " + shq(E),
         "Devivazuzo --bam_output", "Devivazuzo output"},
        {"RepeatModel, detail on the output", io + region + "--algo RepeatModel --detail " + shq(T) + " " + shq(T),
         "RepeatModel --detail", "RepeatModel output"},
        {"RepeatModel, detail on the known sites", io + region + "--algo RepeatModel --known_sites " +
                                                       shq(d + "truth.vcf.gz") + " --detail " +
                                                       shq(d + "truth.vcf.gz") + " " + shq(T),
         "RepeatModel --detail", "RepeatModel --known_sites"},
        {"RepeatModel, detail through a link", io + region + "--algo RepeatModel --detail " + shq(d + "link.txt") +
                                                   " " + shq(T),
         "RepeatModel --detail", "RepeatModel output"},
        {"HalvaneHP, statistics on the output", io + region + "--algo HalvaneHP --repeat_stat " + shq(E) + " " + shq(E),
         "HalvaneHP --repeat_stat", "HalvaneHP output"},
        {"Dedup, metrics on the output", io + "--algo Dedup --score_info " + shq(d + "score.txt.gz") + " --metrics " +
                                             shq(d + "earlier.bam") + " " + shq(d + "earlier.bam"),
         "Dedup --metrics", "Dedup output"},
        {"Dedup, output on the score file", io + "--algo Dedup --score_info " + shq(d + "score.txt.gz") + " " +
                                                shq(d + "score.txt.gz"),
         "Dedup output", "Dedup --score_info"},
        {"Dedup, merge onto a piece", "--algo Dedup --merge " + shq(d + "P1") + " " + shq(d + "P1") + " " + shq(d + "P2"),
         "Dedup output", "Dedup --merge"},
        {"Dedup, merge onto a piece through a link", "--algo Dedup --merge " + shq(d + "P1.link") + " " +
                                                         shq(d + "P2") + " " + shq(d + "P1"),
         "Dedup output", "Dedup --merge"},
        {"LocusCollector, output through a link to the reads", io + "--algo LocusCollector --fun score_info " +
                                                                   shq(d + "link.bam"),
         "LocusCollector output", "-i"},
        {"GCBias, summary on the output", io + "--algo GCBias --summary " + shq(T) + " " + shq(T), "GCBias --summary",
         "GCBias output"},
        {"two metric algos, one output", io + "--algo MeanQualityByCycle " + shq(T) + " --algo QualDistribution " +
                                             shq(T),
         "QualDistribution output", "MeanQualityByCycle output"},
        {"RepeatStat, output on the detail it reads", "--algo RepeatStat --detail " + shq(d + "detail.txt") + " " +
                                                          shq(d + "detail.txt"),
         "RepeatStat output", "RepeatStat --detail"},
        {"QualCal, merge onto a piece", "--algo QualCal --merge " + shq(d + "P1") + " " + shq(d + "P2") + " " +
                                            shq(d + "P1"),
         "QualCal output", "QualCal --merge"},
        {"QualCal, plot onto its own table", "--algo QualCal --plot --before " + shq(T) + " " + shq(T),
         "QualCal --plot output", "QualCal --before"},
        {"VAZOvazaDiroz, output on the parameters", ref + "--algo VAZOvazaDiroz -v " + shq(d + "truth.vcf.gz") +
                                                        " -p " + shq(d + "hyper.json") + " " + shq(d + "hyper.json"),
         "VAZOvazaDiroz output", "VAZOvazaDiroz -p"},
        {"VAZOvazaDiroz, output on the hyper-parameters", ref + "--algo VAZOvazaDiroz -v " + shq(d + "truth.vcf.gz") +
                                                              " -h " + shq(d + "hyper.json") + " " +
                                                              shq(d + "hyper.json"),
         "VAZOvazaDiroz output", "VAZOvazaDiroz -h"},
        {"VAZOvazaDiroz, a kept matrix on the hyper-parameters", ref + "--algo VAZOvazaDiroz --out_mat 1 -v " +
                                                                     shq(d + "truth.vcf.gz") + " -h " +
                                                                     shq(d + "m.SNP.train") + " " + shq(d + "m"),
         "VAZOvazaDiroz --out_mat", "VAZOvazaDiroz -h"},
        {"VAZOvazaDiroz, a kept matrix through a link to the model", ref + "--algo VAZOvazaDiroz --out_mat 2 -v " +
                                                                         shq(d + "truth.vcf.gz") + " " +
                                                                         shq(d + "model"),
         "VAZOvazaDiroz --out_mat", "VAZOvazaDiroz output"},
        {"EditCounterByTarget, output on its target list", io + "--algo EditCounterByTarget --target_list " +
                                                               shq(T) + " " + shq(T),
         "EditCounterByTarget output", "EditCounterByTarget --target_list"},
        {"VariantPhaser, bed on the output", io + "--algo VariantPhaser -v " + shq(d + "truth.vcf.gz") +
                                                 " --out_bed " + shq(E) + " " + shq(E),
         "VariantPhaser --out_bed", "VariantPhaser output"},
        {"RNASplitReadsAtJunction, splice histogram on the output", io + "--algo RNASplitReadsAtJunction --splices_hist " +
                                                                        shq(d + "earlier.bam") + " " +
                                                                        shq(d + "earlier.bam"),
         "RNASplitReadsAtJunction --splices_hist", "RNASplitReadsAtJunction output"},
        {"ApplyVarCal, output on the recal file", ref + "--algo ApplyVarCal -v " + shq(d + "truth.vcf.gz") +
                                                      " --recal " + shq(E) + " --tranches_file " + shq(T) + " " + shq(E),
         "ApplyVarCal output", "ApplyVarCal --recal"},
        {"GVCFtyper, output on an input", ref + "--algo GVCFtyper -v " + shq(E) + " " + shq(E), "GVCFtyper output",
         "GVCFtyper input"},
        {"DNAModelApply, output on its VCF", ref + "--algo DNAModelApply -m " + shq(d + "hyper.json") + " -v " +
                                                 shq(d + "truth.vcf.gz") + " " + shq(d + "truth.vcf.gz"),
         "DNAModelApply output", "DNAModelApply -v"},
    };
    // Taken after all the setup, and it lists the links too, so everything made above is part of
    // the expected state.
    const std::vector<std::string> before = names(d);
    std::map<std::string, std::string> bytes;
    // Links are left out of the byte record: reading one would only read its target again, and the
    // dangling ones have nothing to read.
    for (const std::string& n : before)
        if (!fs::is_symlink(d + n)) bytes[n] = readFile(d + n);
    for (const Case& c : cases) {
        // Adds the row's label to every failure below, since all rows share the same checks.
        SCOPED_TRACE(c.what);
        Shell r = driver(c.args);
        // Not an assertion that ends the test: the message and the folder are still checked, and
        // the remaining rows still run.
        EXPECT_NE(r.status, 0) << r.err;
        // For the first row the text looked for is "Halvane --bam_output and Halvane output:
        // output file ". The words around the names are part of the check, so rewording the
        // message means changing this line.
        EXPECT_NE(r.err.find(c.first + " and " + c.second + ": output file "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; choose another output name"), std::string::npos) << r.err;
        // Catches any file that appeared or vanished, including new.vcf.gz and model, which some
        // rows name but which must still not exist.
        EXPECT_EQ(names(d), before);
        // An equal list of names does not show that a file was truncated or rewritten in place, so
        // every regular file is read again after each row.
        for (const auto& [n, b] : bytes) EXPECT_EQ(readFile(d + n), b) << n;
    }
}
