// Reads stored without qualities (QUAL "*") through the quality metrics and
// coverage: examples/sample.bam with every 7th record's qualities removed
// gives the quality tables of the same file without those records, and the
// coverage of `samtools depth -a`.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "SharedDirTest.h"
#include "TestUtil.h"

namespace {

using testutil::sh;
using testutil::Shell;
using testutil::shq;

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

// Splits a line at tabs. Empty fields in the middle are kept, but a trailing one is lost and an
// empty line gives no fields, because getline yields nothing at the end of input.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// The text of a metrics file after its command-line line.
std::string body(const std::string& text)
{
    const size_t nl = text.find('\n');
    // Text without a newline gives an empty result, which the test's check for empty values then
    // reports.
    return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

// Per row after the header row that holds `first`, the named columns.
std::string columns(const std::string& text, const std::string& first, const std::vector<std::string>& names)
{
    std::vector<size_t> at;
    std::string out;
    for (const std::string& line : testutil::lines(text)) {
        const std::vector<std::string> f = fields(line);
        // An empty list means that the header has not been found yet, so lines are skipped until
        // one starts with first.
        if (at.empty()) {
            if (f.empty() || f[0] != first) continue;
            // The outer loop runs over names, so the output follows the order asked for and not
            // the order in the file.
            for (const std::string& n : names)
                for (size_t i = 0; i < f.size(); ++i)
                    if (f[i] == n) at.push_back(i);
            continue;
        }
        // A blank line or one with a single field ends the table, which keeps later sections of
        // the file out.
        if (f.size() < 2) break;
        // A row that is too short gives "?" in that place, so a missing column shows up as a
        // difference.
        for (size_t i : at) out += (i < f.size() ? f[i] : "?") + "\t";
        out += "\n";
    }
    return out;
}

class NoQualityRun : public SharedDirTest<NoQualityRun> {
protected:
    static void SetUpTestSuite()
    {
        if (!testutil::haveTool("samtools")) return;
        makeDir("pel_noqual", [] {
            const std::string d = shq(dir_->path()), in = shq(kEx + "sample.bam");
            // Both awk programs number only alignment records, since header lines never reach the
            // counter. Records 7, 14 and so on lose their qualities in noqual.bam and are exactly
            // those dropped from without.bam. OFS must be a tab because assigning to $11 makes awk
            // join the line anew.
            const Shell made =
                sh("cd " + d + " && samtools view -h " + in +
                   " | awk -F'\\t' -v OFS='\\t' '/^@/ {print; next} {if (++n % 7 == 0) $11 = \"*\"; print}'"
                   " | samtools view -b -o noqual.bam - && samtools index noqual.bam && samtools view -h " +
                   in + " | awk '/^@/ {print; next} ++n % 7 != 0' | samtools view -b -o without.bam - && "
                   "samtools index without.bam");
            return made.status == 0 && runAlgos("noqual") && runAlgos("without");
        });
    }

    // The quality metrics and coverage of NAME.bam, into NAME.*.
    static bool runAlgos(const std::string& name)
    {
        // The input and output names are relative, so the command changes into the shared
        // directory first. The parentheses let the redirection cover both driver runs, and a
        // failure of either gives false. The second run differs in its base-quality bound of 1 and
        // writes the .covq files.
        const std::string r = " -r " + shq(kEx + "ref.fa") + " -i " + name + ".bam";
        return sh("cd " + shq(dir_->path()) + " && (" + shq(PEL_DRIVER_PATH) + r + " --algo MeanQualityByCycle " +
                  name + ".mq --algo QualDistribution " + name + ".qd --algo QualityYield " + name +
                  ".qy --algo AlignmentStat " + name + ".aln --algo CoverageMetrics --omit_base_output " + name +
                  ".cov && " + shq(PEL_DRIVER_PATH) + r + " --algo CoverageMetrics --omit_base_output --min_base_qual 1 " +
                  name + ".covq) >/dev/null 2>&1")
                   .status == 0;
    }
    static std::string read(const std::string& name) { return testutil::readFile(dir_->file(name)); }
};

TEST_F(NoQualityRun, QualityTablesLeaveTheReadsOutAndCoverageCountsThem)
{
    // Adds up the depth column over all positions. The output ends with a newline, which the last
    // case adds to its own value to match.
    const std::string depth =
        sh("samtools depth -a " + shq(dir_->file("noqual.bam")) + " | awk '{s += $3} END {print s}'").out;
    // Each case reads one value from a run's files. The empty string in expected is a marker for
    // comparing the two runs; only the last case brings its own value, since coverage counts the
    // reads without qualities and so differs from without.bam.
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> value; // of a run's files, by run name
        std::string expected; // empty: the value of the run without those reads
    } cases[] = {
        {"MeanQualityByCycle", [](const std::string& n) { return body(read(n + ".mq")); }, ""},
        {"QualDistribution", [](const std::string& n) { return body(read(n + ".qd")); }, ""},
        {"QualityYield quality columns",
         [](const std::string& n) {
             // Only the quality columns are compared, because the read and base totals of the two
             // files differ by the dropped records.
             return columns(read(n + ".qy"), "TOTAL_READS",
                            {"Q20_BASES", "PF_Q20_BASES", "Q30_BASES", "PF_Q30_BASES", "Q20_EQUIVALENT_YIELD",
                             "PF_Q20_EQUIVALENT_YIELD"});
         },
         ""},
        {"AlignmentStat PF_HQ_ALIGNED_Q20_BASES",
         [](const std::string& n) { return columns(read(n + ".aln"), "CATEGORY", {"CATEGORY", "PF_HQ_ALIGNED_Q20_BASES"}); },
         ""},
        // A lower base-quality bound above 0 leaves such bases out.
        {"CoverageMetrics --min_base_qual 1 total",
         [](const std::string& n) { return columns(read(n + ".covq.sample_summary"), "sample_id", {"total"}); }, ""},
        {"CoverageMetrics total as samtools depth -a",
         [](const std::string& n) {
             // columns puts a tab after each value, so cutting at the first tab leaves the total
             // of the first row.
             const std::string t = columns(read(n + ".cov.sample_summary"), "sample_id", {"total"});
             return t.substr(0, t.find('\t')) + "\n";
         },
         depth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = c.value("noqual");
        // Without this check, two missing or empty results would compare as equal and pass.
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(got, c.expected.empty() ? c.value("without") : c.expected);
    }
}

} // namespace
