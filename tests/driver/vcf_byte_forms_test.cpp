// VCF inputs as they come from elsewhere, byte by byte: bgzipped under
// another name (".vcf.bgz", as population catalogues ship them), without
// the newline of the last line, with sample columns that stop before the
// last FORMAT key, without the end-of-file block, as BCF. Every family
// that reads a VCF gives the outputs of the plain file, or refuses the file
// with the cause and a command that makes it readable, which then gives
// those outputs. A record longer than MAX_VCF_RECORD_SIZE is refused with
// its place, its length and the setting that takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DriverShell.h"
#include "TestUtil.h"
#include "VcfFormsFixture.h"

namespace fs = std::filesystem;
using testutil::join;
using testutil::run;
using testutil::shq;
using testutil::split;
using testutil::writeFile;
using vcfforms::driverIn;
using vcfforms::firstDifference;
using vcfforms::outputText;

namespace {

enum class Form { kBgzName, kUnterminated, kTrailingFields, kNoEofBlock, kBcf };

const char* formName(Form f)
{
    switch (f) {
    case Form::kBgzName: return "bgzipped as .vcf.bgz";
    case Form::kUnterminated: return "last line without its newline";
    case Form::kTrailingFields: return "sample columns cut after two fields";
    case Form::kNoEofBlock: return "no end-of-file block";
    case Form::kBcf: return "BCF";
    }
    return "";
}

// The command with every word equal to from replaced by to.
std::string renamed(const std::string& command, const std::string& from, const std::string& to)
{
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t space = command.find(' ', at);
        const std::string word = command.substr(at, space == std::string::npos ? std::string::npos : space - at);
        out += word == from ? to : word;
        if (space == std::string::npos) return out;
        out += ' ';
        at = space + 1;
    }
}

// A data line's sample columns with the fields after the second dropped
// (cut) or written as "." (the twin that says the same).
std::string cutSamples(const std::string& line, bool cut)
{
    if (line.empty() || line[0] == '#') return line;
    std::vector<std::string> cols = split(line, '\t');
    for (size_t c = 9; c < cols.size(); ++c) {
        std::vector<std::string> fields = split(cols[c], ':');
        if (fields.size() <= 2) continue;
        if (cut)
            fields.resize(2);
        else
            std::fill(fields.begin() + 2, fields.end(), ".");
        cols[c] = join(fields, ':');
    }
    return join(cols, '\t');
}

// Sample columns padded with "." to their FORMAT's keys: writers that pass
// a record through keep its sample columns as they were spelled.
std::string spelledOut(const std::string& text)
{
    std::string out;
    for (const std::string& line : testutil::lines(text)) {
        std::vector<std::string> cols = split(line, '\t');
        if (!line.empty() && line[0] != '#' && cols.size() > 9) {
            const size_t keys = split(cols[8], ':').size();
            for (size_t c = 9; c < cols.size(); ++c)
                for (size_t n = split(cols[c], ':').size(); n < keys; ++n) cols[c] += ":.";
        }
        out += join(cols, '\t') + "\n";
    }
    return out;
}

bool hasFieldsToCut(const std::string& vcf)
{
    for (const std::string& line : testutil::lines(run("bgzip -dc " + shq(vcf))))
        if (cutSamples(line, true) != line) return true;
    return false;
}

// The text between after and before in a message: the command it suggests.
std::string between(const std::string& text, const std::string& after, const std::string& before)
{
    const size_t a = text.find(after);
    if (a == std::string::npos) return "";
    const size_t b = text.find(before, a + after.size());
    return b == std::string::npos ? "" : text.substr(a + after.size(), b - a - after.size());
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class VcfByteForms : public vcfforms::CallSetsFixture {
protected:
    // The outputs of a run in dir, and whether it succeeded (with its errors).
    static std::vector<std::string> outputsOf(const fs::path& dir, const vcfforms::FamilyRow& row)
    {
        std::vector<std::string> out;
        for (const std::string& o : row.outputs) out.push_back(outputText(dir / o));
        return out;
    }

    // The outputs of the row on a twin of its input, which the shell command
    // that make gives for the twin's path writes; empty when a step fails.
    static std::vector<std::string> twinOutputs(const vcfforms::FamilyRow& row,
                                                const std::function<std::string(const std::string&)>& make)
    {
        const fs::path dir = folderWith("twin", row.input);
        const std::string p = (dir / fs::path(row.input).filename()).string();
        std::vector<std::string> out;
        EXPECT_EQ(std::system(make(p).c_str()), 0);
        const drivershell::Shell r = driverIn(dir, row.command);
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status == 0) out = outputsOf(dir, row);
        fs::remove_all(dir);
        return out;
    }
};

// How a run's output is compared with the plain one.
enum class Compare {
    kBytes,
    kSpelledOut, // writers that pass records through keep the spelling of their sample columns
};

// Compares a run's outputs with the plain ones; true when all agree.
bool sameOutputs(const std::vector<std::string>& plain, const std::vector<std::string>& changed,
                 const std::vector<std::string>& names, Compare how)
{
    bool same = true;
    for (size_t i = 0; i < names.size(); ++i) {
        // The lines bcftools adds to a header it writes name its command and time.
        auto view = [&](const std::string& t) {
            std::string kept;
            for (const std::string& line : testutil::lines(t))
                if (line.rfind("##bcftools_", 0) != 0) kept += line + "\n";
            return how == Compare::kSpelledOut ? spelledOut(kept) : kept;
        };
        const std::string a = view(plain[i]), b = view(changed[i]);
        EXPECT_EQ(firstDifference(a, b), "") << names[i];
        same = same && a == b;
    }
    return same;
}

// Failures recorded so far in the running test.
int failureCount()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

TEST_F(VcfByteForms, EveryFamilyReadsTheFormsAsThePlainFileOrSaysHowToMakeIt)
{
    std::vector<std::string> failed;
    int cases = 0;
    for (const vcfforms::FamilyRow& row : familyRows()) {
        const std::string name = fs::path(row.input).filename();
        const std::string stem = name.substr(0, name.size() - std::string(".vcf.gz").size());
        const fs::path plainDir = folderWith("plain", row.input);
        const drivershell::Shell plain = driverIn(plainDir, row.command);
        ASSERT_EQ(plain.status, 0) << row.what << "\n" << plain.err;
        const std::vector<std::string> plainOut = outputsOf(plainDir, row);
        const bool cuttable = hasFieldsToCut(row.input);
        for (Form form : {Form::kBgzName, Form::kUnterminated, Form::kTrailingFields, Form::kNoEofBlock, Form::kBcf}) {
            if (form == Form::kTrailingFields && !cuttable) continue;
            const std::string what = std::string(row.what) + ", " + formName(form);
            SCOPED_TRACE(what);
            ++cases;
            const int before = failureCount();
            // One case; a failed step ends it, not the table.
            [&] {
                const fs::path dir = folderWith("changed", row.input);
                const std::string in = (dir / name).string();
                std::string given = name, command = row.command;
                std::vector<std::string> expected = plainOut;
                bool same = true;
                switch (form) {
                case Form::kBgzName:
                    given = stem + ".vcf.bgz";
                    fs::rename(in, dir / given);
                    if (fs::exists(in + ".stats")) fs::rename(in + ".stats", dir / (given + ".stats"));
                    ASSERT_EQ(std::system(("tabix -p vcf " + shq((dir / given).string())).c_str()), 0);
                    break;
                case Form::kUnterminated:
                    ASSERT_EQ(std::system(("bgzip -dc " + shq(row.input) + " | head -c -1 | bgzip -c > " + shq(in) +
                                           " && tabix -f -p vcf " + shq(in))
                                              .c_str()),
                              0);
                    break;
                case Form::kTrailingFields: {
                    // The twin says with "." what the cut columns leave out.
                    std::string twin, cut;
                    for (const std::string& line : testutil::lines(run("bgzip -dc " + shq(row.input)))) {
                        twin += cutSamples(line, false) + "\n";
                        cut += cutSamples(line, true) + "\n";
                    }
                    // Written as text, then compressed and indexed under the input's name.
                    auto bgzipped = [](const std::string& path, const std::string& text) {
                        const std::string plain = path.substr(0, path.size() - 3);
                        writeFile(plain, text);
                        return "bgzip -f " + shq(plain) + " && tabix -f -p vcf " + shq(path);
                    };
                    expected = twinOutputs(row, [&](const std::string& p) { return bgzipped(p, twin); });
                    ASSERT_EQ(std::system(bgzipped(in, cut).c_str()), 0);
                    break;
                }
                case Form::kNoEofBlock:
                    ASSERT_EQ(run("tail -c 28 " + shq(in) + " | od -An -tx1 | tr -d ' \\n'"),
                              "1f8b08040000000000ff0600424302001b0003000000000000000000");
                    fs::resize_file(in, fs::file_size(in) - 28);
                    ASSERT_EQ(std::system(("tabix -f -p vcf " + shq(in) + " 2>/dev/null").c_str()), 0);
                    break;
                case Form::kBcf: {
                    // The conversion writes numbers and header as bcftools does: the
                    // twin is the VCF it writes of the plain file.
                    expected = twinOutputs(row, [&](const std::string& p) {
                        return "bcftools view -Oz -o " + shq(p) + " " + shq(row.input) + " && tabix -f -p vcf " + shq(p);
                    });
                    given = stem + ".bcf";
                    ASSERT_EQ(std::system(("bcftools view -Ob -o " + shq((dir / given).string()) + " " + shq(in) +
                                           " && bcftools index " + shq((dir / given).string()))
                                              .c_str()),
                              0);
                    break;
                }
                }
                ASSERT_EQ(expected.size(), row.outputs.size()) << "the twin's run failed";
            command = renamed(row.command, name, given);
                const drivershell::Shell r = driverIn(dir, command);
                if (form == Form::kBcf || form == Form::kNoEofBlock) {
                    // The message names the file and the cause, and its command works, also
                    // a second time. The BCF was made of the VCF beside it, which the
                    // conversion replaces, as the message says.
                    const std::string lead = form == Form::kBcf
                                                 ? "convert it to a bgzipped VCF, replacing the " + name + " beside it: "
                                                 : "write it again with one: ";
                    const std::string fix = between(r.err, lead, ", then give ");
                    const std::string fixed = between(r.err, ", then give ", "\n");
                    if (form == Form::kBcf) {
                        EXPECT_NE(r.status, 0);
                        EXPECT_EQ(occurrences(r.err, given + ": it is BCF, which the driver does not read"), 1u)
                            << r.err;
                    } else {
                        EXPECT_EQ(r.status, 0) << r.err;
                        same = sameOutputs(expected, outputsOf(dir, row), row.outputs, Compare::kBytes);
                        EXPECT_EQ(occurrences(r.err, "Warning: vcf file " + given + " has no end-of-file block"), 1u)
                            << r.err;
                    }
                    ASSERT_NE(fix, "") << r.err;
                    ASSERT_EQ(run("cd " + shq(dir.string()) + " && (" + fix + ") >/dev/null 2>&1 && (" + fix +
                                  ") >/dev/null 2>&1 && echo ok"),
                              "ok\n")
                        << fix;
                    if (fs::exists(in + ".stats") && !fs::exists(dir / (fixed + ".stats")))
                        fs::copy_file(in + ".stats", dir / (fixed + ".stats"));
                    command = renamed(row.command, name, fixed);
                }
                const bool fixedRun = form == Form::kBcf || form == Form::kNoEofBlock;
                const drivershell::Shell again = fixedRun ? driverIn(dir, command) : r;
                EXPECT_EQ(again.status, 0) << again.err;
                EXPECT_EQ(again.err.find("Warning: vcf file"), std::string::npos) << again.err;
                const Compare how = form == Form::kTrailingFields ? Compare::kSpelledOut : Compare::kBytes;
                EXPECT_TRUE(sameOutputs(expected, outputsOf(dir, row), row.outputs, how) && same);
                fs::remove_all(dir);
            }();
            if (failureCount() > before) failed.push_back(what);
            fs::remove_all(fs::path(dir_->path()) / "changed");
        }
        fs::remove_all(plainDir);
    }
    std::string list;
    for (const std::string& f : failed) list += "\n  " + f;
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << cases << " cases fail:" << list;
}

// MAX_VCF_RECORD_SIZE is the longest record read: a longer one stops the
// run naming its place and length and the setting, at any block size and
// in the first-record reads as in the window reads; the setting it names
// then reads the file as the default does.
TEST_F(VcfByteForms, RecordsLongerThanTheSettingAreRefusedWithThePlaceAndTheFix)
{
    const std::string e = vcfforms::examples();
    struct Case {
        const char* what;
        size_t length; // of the first record, without its newline
        const char* setting;
        std::string command; // names long.vcf.gz
        std::string output;
    };
    const std::vector<Case> cases = {
        {"a record twice the setting", 40037, "20000",
         "-r " + e + "/ref.fa -i " + e + "/sample.bam --algo QualCal -k long.vcf.gz recal.table", "recal.table"},
        {"a record below the block size", 1500, "1000",
         "-r " + e + "/ref.fa -i " + e + "/sample.bam --algo Genotyper --dbsnp long.vcf.gz o.vcf.gz", "o.vcf.gz"},
        {"the first record, read before the traversal", 40037, "20000",
         "-r " + e + "/ref.fa --algo DNAModelApply -m " + file("random.model") + " -v long.vcf.gz o.vcf.gz",
         "o.vcf.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool calls = c.command.find("DNAModelApply") != std::string::npos;
        const std::string source = calls ? file("calls.vcf.gz") : e + "/truth.vcf.gz";
        std::string text, place;
        bool first = true;
        for (std::string line : testutil::lines(run("bgzip -dc " + shq(source)))) {
            if (first && !line.empty() && line[0] != '#') {
                // The INFO column grows to make the record c.length bytes long.
                const size_t info = [&] {
                    size_t at = 0;
                    for (int k = 0; k < 7; ++k) at = line.find('\t', at) + 1;
                    return at;
                }();
                const size_t infoEnd = line.find('\t', info);
                const std::string old = line.substr(info, infoEnd - info);
                const std::string head = line.substr(0, info), tail = line.substr(infoEnd);
                const std::string prefix = (old == "." ? "" : old + ";") + "XX=";
                line = head + prefix + std::string(c.length - head.size() - prefix.size() - tail.size(), 'x') + tail;
                place = line.substr(0, line.find('\t')) + ":" +
                        line.substr(line.find('\t') + 1, line.find('\t', line.find('\t') + 1) - line.find('\t') - 1);
                first = false;
            }
            text += line + "\n";
        }
        ASSERT_EQ(text.find("XX=") != std::string::npos, true);
        const std::string dir = dir_->path() + "/long";
        fs::create_directories(dir);
        writeFile(dir + "/long.vcf", text);
        ASSERT_EQ(std::system(("bgzip -f " + dir + "/long.vcf && tabix -f -p vcf " + dir + "/long.vcf.gz").c_str()),
                  0);
        const drivershell::Shell plain = driverIn(dir, c.command);
        ASSERT_EQ(plain.status, 0) << plain.err;
        const std::string plainOut = outputText(dir + "/" + c.output);
        const drivershell::Shell refused =
            driverIn(dir, c.command, std::string("MAX_VCF_RECORD_SIZE=") + c.setting + " ");
        EXPECT_NE(refused.status, 0);
        const std::string want = "Cannot handle vcf lines longer than " + std::string(c.setting) +
                                 " in file long.vcf.gz: the record at " + place + " is " + std::to_string(c.length) +
                                 " bytes long; set MAX_VCF_RECORD_SIZE=" + std::to_string(c.length) +
                                 " (or more) and run again\n";
        EXPECT_NE(refused.err.find(want), std::string::npos) << refused.err;
        const drivershell::Shell fixed =
            driverIn(dir, c.command, "MAX_VCF_RECORD_SIZE=" + std::to_string(c.length) + " ");
        EXPECT_EQ(fixed.status, 0) << fixed.err;
        EXPECT_EQ(firstDifference(plainOut, outputText(dir + "/" + c.output)), "");
        fs::remove_all(dir);
    }
}

} // namespace
