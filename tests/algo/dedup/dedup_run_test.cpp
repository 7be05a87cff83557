// Dedup through the driver executable, after LocusCollector wrote the score
// file: the marked BAM against its input, CRAM output, --rmdup, duplicate
// names (text and LMDB) and marking by them, thread counts, windows and
// shards, the merge of partial metrics, mate fixing on damaged mate fields,
// the score pass under the Dedup name, and bad inputs.
//
// Data: the chrB and unplaced reads of examples/sample.bam (one library
// over two read groups; some mates on chrA, not in the input) with some
// pairs copied under new names (duplicates: once for names ending in 3,
// twice for names ending in 7, the second copy with all qualities 10, so
// that it never outscores the others), and the second reads of names ending in 5 moved 5000 bases
// (the first reads' mate start with them), so that the score file is
// needed to pair them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
const std::string kDriver = PEL_DRIVER_PATH;

using testutil::lines;
using testutil::Shell;
using testutil::sh;

std::string q(const std::string& s) { return testutil::shq(s); }

// The driver's standard error and exit status.
Shell driver(const std::string& args)
{
    return sh(kDriver + " " + args + " 2>&1 >/dev/null");
}

// A metrics file but its command-line line.
std::string metricsBody(const std::string& path)
{
    std::string text = testutil::readFile(path);
    return text.substr(text.find('\n') + 1);
}

// One value of the first library's metrics row.
long metric(const std::string& path, const std::string& column)
{
    const auto l = lines(metricsBody(path));
    std::istringstream head(l.at(0)), row(l.at(1));
    std::map<std::string, std::string> m;
    for (std::string h, v; std::getline(head, h, '\t') && std::getline(row, v, '\t');) m[h] = v;
    return std::stol(m.at(column));
}

// Equal texts, else how many lines differ (gtest's own diff of texts this
// long takes minutes).
testing::AssertionResult sameText(const std::string& a, const std::string& b)
{
    if (a == b) return testing::AssertionSuccess();
    const auto x = lines(a), y = lines(b);
    size_t differ = x.size() > y.size() ? x.size() - y.size() : y.size() - x.size();
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) differ += x[i] != y[i];
    return testing::AssertionFailure() << differ << " of " << x.size() << " lines differ";
}

class DedupRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_dedup_run_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        const std::string awk =
            "awk -F'\\t' -v OFS='\\t' '/^@/ {print; next}"
            " {d = substr($1, length($1))}"
            " d == 5 && int($2 / 128) % 2 == 1 {$4 += $4 < 50000 ? 5000 : -5000}"
            " d == 5 && int($2 / 64) % 2 == 1 {$8 += $8 < 50000 ? 5000 : -5000}"
            " {print}"
            " d == 3 || d == 7 {$1 = $1 \"_c\"; print}"
            " d == 7 {$1 = $1 \"c\"; gsub(/./, \"+\", $11); print}'";
        input_ = dir_ + "/in.bam";
        sh("(samtools view -h " + q(kEx + "sample.bam") + " chrB; samtools view " + q(kEx + "sample.bam") +
           " '*') | " + awk + " | samtools sort -o " + q(input_) + " - 2>/dev/null && samtools index " + q(input_));
        score_ = dir_ + "/score.vcf.gz";
        sh(kDriver + " -t 2 -i " + q(input_) + " --algo LocusCollector " + q(score_) + " 2>/dev/null");
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string out(const std::string& name) { return dir_ + "/" + name; }
    // samtools view lines.
    static std::string view(const std::string& path, const std::string& options = "")
    {
        return sh("samtools view " + options + " -T " + q(kEx + "ref.fa") + " " + q(path)).out;
    }
    // Names of the records that carry 0x400, as a set.
    static std::set<std::string> flaggedNames(const std::string& path)
    {
        std::set<std::string> names;
        for (auto& l : lines(view(path, "-f 0x400"))) names.insert(l.substr(0, l.find('\t')));
        return names;
    }
    static Shell dedup(const std::string& args, const std::string& driverArgs = "-t 2")
    {
        return driver(driverArgs + " -i " + q(input_) + " --algo Dedup --score_info " + q(score_) + " " + args);
    }
    static std::string dir_, input_, score_;
};

std::string DedupRun::dir_;
std::string DedupRun::input_;
std::string DedupRun::score_;

TEST_F(DedupRun, MarkedBamIsTheInputWithDuplicatesFlagged)
{
    ASSERT_TRUE(fs::exists(score_ + ".tbi"));
    const std::string bam = out("marked.bam"), metrics = out("marked.metrics.txt");
    Shell r = dedup("--metrics " + q(metrics) + " " + q(bam));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh("samtools quickcheck " + q(bam)).status, 0);
    EXPECT_TRUE(fs::exists(bam + ".bai"));
    EXPECT_EQ(sh("samtools index " + q(bam) + " " + q(out("check.bai"))).status, 0);
    // The same records but for 0x400.
    const std::string clear = " | perl -F'\\t' -lane '$F[1] &= ~1024; print join(qq(\\t), @F)'";
    EXPECT_EQ(sh("samtools view " + q(bam) + clear + " | md5sum").out,
              sh("samtools view " + q(input_) + clear + " | md5sum").out);
    const long pairDups = metric(metrics, "READ_PAIR_DUPLICATES");
    const long unpairedDups = metric(metrics, "UNPAIRED_READ_DUPLICATES");
    const long flagged = std::stol(sh("samtools view -c -f 0x400 " + q(bam)).out);
    EXPECT_EQ(flagged, pairDups * 2 + unpairedDups);
    // Every copied pair is a duplicate of its original: 2 reads per copy.
    const long copies = std::stol(sh("samtools view -c " + q(input_)).out) -
                        std::stol(sh("samtools view -c " + q(kEx + "sample.bam") + " chrB '*'").out);
    EXPECT_GE(flagged, copies * 9 / 10);
    EXPECT_LE(flagged, copies + 200);
    // The copies without qualities are never kept (unmapped reads are never
    // marked).
    int keptLow = 0;
    for (auto& l : lines(view(bam, "-F 0x404"))) keptLow += l.substr(0, l.find('\t')).find("_cc") != std::string::npos;
    EXPECT_EQ(keptLow, 0);
    // No optical duplicates: the names carry no tile and coordinates.
    EXPECT_EQ(metric(metrics, "READ_PAIR_OPTICAL_DUPLICATES"), 0);
    EXPECT_GT(metric(metrics, "ESTIMATED_LIBRARY_SIZE"), 0);
    EXPECT_NE(r.out.find("library lib1:\n"), std::string::npos) << r.out;

    // CRAM output: the same records (its decoder puts MD and NM last).
    const std::string cram = out("marked.cram");
    r = dedup(q(cram), "-t 2 -r " + q(kEx + "ref.fa"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(cram + ".crai"));
    const std::string sortTags = " | perl -F'\\t' -lane 'print join(qq(\\t), @F[0..10], sort @F[11..$#F])'";
    EXPECT_TRUE(sameText(sh("samtools view -T " + q(kEx + "ref.fa") + " " + q(cram) + sortTags).out,
                         sh("samtools view " + q(bam) + sortTags).out));

    // --rmdup: the input minus the flagged records.
    const std::string rm = out("rmdup.bam");
    r = dedup("--rmdup " + q(rm));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(sameText(view(rm), view(bam, "-F 0x400")));
}

TEST_F(DedupRun, SameOutputAtAnyThreadCountAndWindow)
{
    const std::string ref = out("t1.bam"), refMetrics = out("t1.txt");
    Shell r = dedup("--metrics " + q(refMetrics) + " " + q(ref), "-t 1");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string want = view(ref);
    const std::string wantMetrics = metricsBody(refMetrics);
    struct Case {
        std::string driverArgs;
    } cases[] = {{"-t 8"}, {"-t 3 --traverse_param 1000000/1000"}, {"-t 3 --traverse_param 10000/1000"},
                 {"-t 3 --traverse_param 2000/500"}};
    for (const Case& c : cases) {
        const std::string bam = out("tn.bam"), metrics = out("tn.txt");
        r = dedup("--metrics " + q(metrics) + " " + q(bam), c.driverArgs);
        ASSERT_EQ(r.status, 0) << c.driverArgs << r.out;
        EXPECT_TRUE(sameText(view(bam), want)) << c.driverArgs;
        EXPECT_TRUE(sameText(metricsBody(metrics), wantMetrics)) << c.driverArgs;
    }
}

TEST_F(DedupRun, DuplicateNamesOutAndIn)
{
    const std::string bam = out("names_ref.bam");
    ASSERT_EQ(dedup(q(bam)).status, 0);
    const std::set<std::string> flagged = flaggedNames(bam);
    ASSERT_FALSE(flagged.empty());

    const std::string txt = out("dups.txt");
    Shell r = dedup("--output_dup_read_name " + q(txt), "-t 4");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto listed = lines(testutil::readFile(txt));
    const std::set<std::string> named(listed.begin(), listed.end());
    // The name list keeps, of pairs tied on score and start, the one with
    // the smallest name; the marking run the earliest in the input. Here
    // few names differ.
    std::vector<std::string> differ;
    std::set_symmetric_difference(named.begin(), named.end(), flagged.begin(), flagged.end(),
                                  std::back_inserter(differ));
    EXPECT_LE(differ.size() * 200, flagged.size());
    // Same text at one thread: each call's names are sorted.
    const std::string txt1 = out("dups1.txt");
    ASSERT_EQ(dedup("--output_dup_read_name " + q(txt1), "-t 1").status, 0);
    EXPECT_TRUE(sameText(testutil::readFile(txt1), testutil::readFile(txt)));

    const std::string db = out("dups.db");
    r = dedup("--output_dup_read_name " + q(db));
    ASSERT_EQ(r.status, 0) << r.out;
    std::set<std::string> inDb;
    bool data = false;
    for (auto& l : lines(sh("mdb_dump -n -p " + q(db)).out)) {
        if (l == "HEADER=END") data = true;
        else if (l == "DATA=END") data = false;
        else if (data && !l.empty() && l[0] == ' ') inDb.insert(l.substr(1));
    }
    // Keys and (empty) values alternate.
    inDb.erase("");
    EXPECT_EQ(inDb, named);

    // Marking by the name list flags exactly the records of those names.
    const std::string byName = out("byname.bam");
    r = driver("-t 2 -i " + q(input_) + " --algo Dedup --dup_read_name " + q(txt) + " " + q(byName));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(flaggedNames(byName), named);
    const std::string clear = " | perl -F'\\t' -lane '$F[1] &= ~1024; print join(qq(\\t), @F)'";
    EXPECT_EQ(sh("samtools view " + q(byName) + clear + " | md5sum").out,
              sh("samtools view " + q(input_) + clear + " | md5sum").out);
    const long records = std::stol(sh("samtools view -c " + q(input_)).out);
    EXPECT_EQ(std::stol(sh("samtools view -c -F 0x400 " + q(byName)).out) +
                  std::stol(sh("samtools view -c -f 0x400 " + q(byName)).out),
              records);
    const std::string byDb = out("bydb.bam");
    r = driver("-t 2 -i " + q(input_) + " --algo Dedup --dup_read_name " + q(db) + " --rmdup " + q(byDb));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(sameText(view(byDb), view(byName, "-F 0x400")));
}

TEST_F(DedupRun, ShardedPiecesAndMergedMetrics)
{
    const std::string whole = out("whole.bam"), wholeMetrics = out("whole.txt");
    ASSERT_EQ(dedup("--metrics " + q(wholeMetrics) + " " + q(whole)).status, 0);
    const std::vector<std::string> pieces = {"chrA,chrB:1-30000", "chrB:30001-70000", "chrB:70001-100000,NO_COOR"};
    // Score pass in pieces; every marking piece gets every score file.
    std::string scores;
    for (size_t k = 0; k < pieces.size(); ++k) {
        const std::string s = out("score" + std::to_string(k) + ".vcf.gz");
        Shell r = driver("-t 2 --shard " + pieces[k] + " -i " + q(input_) + " --algo LocusCollector " + q(s));
        ASSERT_EQ(r.status, 0) << r.out;
        scores += " --score_info " + q(s);
    }
    std::string bams, partials;
    for (size_t k = 0; k < pieces.size(); ++k) {
        const std::string b = out("piece" + std::to_string(k) + ".bam");
        const std::string m = out("piece" + std::to_string(k) + ".txt");
        std::string shards;
        for (const std::string& p : lines(sh("echo " + pieces[k] + " | tr , '\\n'").out)) shards += " --shard " + p;
        Shell r = driver("-t 2" + shards + " -i " + q(input_) + " --algo Dedup" + scores + " --metrics " + q(m) + " " +
                         q(b));
        ASSERT_EQ(r.status, 0) << pieces[k] << r.out;
        bams += ' ' + q(b);
        partials += ' ' + q(m);
    }
    EXPECT_TRUE(sameText(sh("samtools cat" + bams + " | samtools view").out, view(whole)));
    const std::string merged = out("merged.txt");
    Shell r = driver("--algo Dedup --merge " + q(merged) + partials);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(sameText(metricsBody(merged), metricsBody(wholeMetrics)));
}

TEST_F(DedupRun, MateFixingRestoresDamagedMateFields)
{
    // Mate-reverse bits of every 11th record flipped, mate-unmapped bits of
    // every 13th, and template lengths of every 17th changed.
    const std::string damaged = out("damaged.bam");
    sh("samtools view -h " + q(input_) + R"( | perl -F'\t' -lane 'if (/^@/) {print; next} $n++; $f = $F[1];)"
       R"( $F[1] ^= 32 if $n % 11 == 0 && ($f & 1); $F[1] ^= 8 if $n % 13 == 0 && ($f & 1) && !($f & 4);)"
       R"( $F[8] += 7 if $n % 17 == 0 && !($f & 12); print join(qq(\t), @F)')"
       " | samtools view -b -o " + q(damaged) + " - && samtools index " + q(damaged));
    const std::string fixScore = out("fix.vcf.gz");
    Shell r = driver("-t 2 -i " + q(damaged) + " --algo LocusCollector --fun fixmate " + q(fixScore));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string fixed = out("fixed.bam"), plain = out("plainfix.bam");
    r = driver("-t 2 -i " + q(damaged) + " --algo Dedup --score_info " + q(fixScore) + " --fixmate --fixisize " +
               q(fixed));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string undamaged = out("undamaged.bam");
    r = driver("-t 2 -i " + q(input_) + " --algo Dedup --score_info " + q(fixScore) + " --fixmate --fixisize " +
               q(undamaged));
    ASSERT_EQ(r.status, 0) << r.out;
    // Both repaired copies agree on every placed record: the repair undoes
    // every change made. Reads without a place are written as read, and a
    // few duplicate decisions see the damaged mate-reverse bit.
    const std::string placed = R"( | perl -F'\t' -lane 'next if $F[2] eq "*"; $F[1] &= ~1024; print join(qq(\t), @F)')";
    EXPECT_TRUE(sameText(sh("samtools view " + q(fixed) + placed).out, sh("samtools view " + q(undamaged) + placed).out));
    const long changedFlags = std::stol(sh("samtools view " + q(damaged) + " | cut -f 2 > " + q(out("a")) +
                                           "; samtools view " + q(input_) + " | cut -f 2 | paste - " + q(out("a")) +
                                           " | perl -lane '$c++ if $F[0] != $F[1]; END {print $c + 0}'").out);
    EXPECT_GT(changedFlags, 100);
    // The counters add up to the damage the repair undid.
    long u = 0, rr = 0, isz = 0, u0 = 0, r0 = 0, i0 = 0;
    for (auto& l : lines(r.out)) {
        if (l.rfind("u_errors ", 0) == 0) u0 = std::stol(l.substr(9));
        if (l.rfind("r_errors ", 0) == 0) r0 = std::stol(l.substr(9));
        if (l.rfind("isize_errors ", 0) == 0) i0 = std::stol(l.substr(13));
    }
    r = driver("-t 2 -i " + q(damaged) + " --algo Dedup --score_info " + q(fixScore) + " --fixmate --fixisize " +
               q(fixed));
    for (auto& l : lines(r.out)) {
        if (l.rfind("u_errors ", 0) == 0) u = std::stol(l.substr(9));
        if (l.rfind("r_errors ", 0) == 0) rr = std::stol(l.substr(9));
        if (l.rfind("isize_errors ", 0) == 0) isz = std::stol(l.substr(13));
    }
    const auto countDiff = [&](const std::string& test) {
        return std::stol(sh("samtools view " + q(input_) + " | cut -f 2,3 > " + q(out("o")) + "; samtools view " +
                            q(damaged) + " | cut -f 2,3 | paste " + q(out("o")) + " - | perl -lane '$c++ if " + test +
                            "; END {print $c + 0}'")
                             .out);
    };
    // Counted against what the undamaged input itself needs repaired.
    EXPECT_EQ(u - u0, countDiff("((0 + $F[0]) ^ (0 + $F[2])) & 8"));
    EXPECT_EQ(rr - r0, countDiff("((0 + $F[0]) ^ (0 + $F[2])) & 32 && $F[1] ne qq(*)"));
    // Template lengths: the damaged ones that the undamaged input had right.
    const long isizeDamage = std::stol(
        sh("samtools view " + q(input_) + " | cut -f 9 > " + q(out("a")) + "; samtools view " + q(damaged) +
           " | cut -f 9 > " + q(out("b")) + "; samtools view " + q(undamaged) + " | cut -f 9 | paste " + q(out("a")) +
           " " + q(out("b")) + " - | perl -lane '$i++ if $F[0] != $F[1] && $F[2] == $F[0]; END {print $i + 0}'")
            .out);
    EXPECT_GT(isizeDamage, 100);
    EXPECT_EQ(isz - i0, isizeDamage);
    // Without --fixmate, --fixisize changes nothing.
    r = driver("-t 2 -i " + q(damaged) + " --algo Dedup --score_info " + q(fixScore) + " --fixisize " + q(plain));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string clear = " | perl -F'\\t' -lane '$F[1] &= ~1024; print join(qq(\\t), @F)'";
    EXPECT_EQ(sh("samtools view " + q(plain) + clear + " | md5sum").out,
              sh("samtools view " + q(damaged) + clear + " | md5sum").out);
}

TEST_F(DedupRun, ScorePassUnderTheDedupNameAndNoOpticalSearchWithoutMetrics)
{
    const std::string s = out("fun.vcf.gz"), m = out("fun.txt");
    Shell r = driver("-t 2 -i " + q(input_) + " --algo Dedup --fun score_info --metrics " + q(m) + " " + q(s));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(sameText(sh("gzip -dc " + q(s)).out, sh("gzip -dc " + q(score_)).out));
    const auto metricsLines = lines(testutil::readFile(m));
    ASSERT_EQ(metricsLines.size(), 2u);
    EXPECT_EQ(metricsLines[0].rfind("#PelorathCommandLine: ", 0), 0u);
    EXPECT_EQ(metricsLines[1].rfind("LIBRARY\t", 0), 0u);

    r = dedup("--optical_dup_pix_dist 100000 " + q(out("noopt.bam")));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("optical dup clusters 0, maxdup 0, total optical dup pairs 0\n"), std::string::npos)
        << r.out;
}

TEST_F(DedupRun, BadInputsFailCleanly)
{
    const std::string keep = out("keep.bam"), keepMetrics = out("keep.txt");
    ASSERT_EQ(dedup("--metrics " + q(keepMetrics) + " " + q(keep)).status, 0);
    const std::string before = testutil::readFile(keep), beforeIndex = testutil::readFile(keep + ".bai");
    const std::string beforeMetrics = testutil::readFile(keepMetrics);
    // A score file without its index, a damaged one and a UMI one for reads
    // without UMIs.
    const std::string noIndex = out("noindex.vcf.gz");
    fs::copy_file(score_, noIndex, fs::copy_options::overwrite_existing);
    const std::string damaged = out("damaged.vcf.gz");
    sh("(gzip -dc " + q(score_) + " | grep '^#'; gzip -dc " + q(score_) +
       " | grep -v '^#' | sed 's/;[^;]*$//') | bgzip > " + q(damaged) + " && tabix -p vcf " + q(damaged));
    const std::string umi = out("umi.vcf.gz");
    sh("(echo '##fileformat=VCFv4.2'; echo '##umi_options=umi_tag=RX'; gzip -dc " + q(score_) +
       " | grep -v '^##') | bgzip > " + q(umi) + " && tabix -p vcf " + q(umi));
    const std::string in = "-t 2 -i " + q(input_) + " --algo Dedup ";
    const std::string outputs = " --metrics " + q(keepMetrics) + " " + q(keep);
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {in + outputs, "Dedup: missing score_info file"},
        {in + "--score_info " + q(noIndex) + outputs, noIndex},
        {in + "--score_info " + q(damaged) + outputs, "Dedup: score info fie is in incorrect format or corrupted"},
        {in + "--score_info " + q(umi) + outputs, "Dedup: invalid RX tag"}, // reads without the UMI tag
        {in + "--score_info " + q(score_) + " --umi_tag RX" + outputs, "Dedup: unknown option umi_tag"},
        {in + "--score_info " + q(score_) + " --umi_tag RX --consensus" + outputs, "Dedup: unknown option consensus"},
        {in + "--score_info " + q(score_) + " --dup_read_name " + q(out("x.txt")) + " " + q(keep),
         "Dedup: --score_info and --dup_read_name are exclusive"},
        {in + "--dup_read_name " + q(out("missing.txt")) + " " + q(keep), "Dedup: Cannot open files "},
        {in + "--score_info " + q(score_) + " --metrics " + q(out("no/such/m.txt")) + " " + q(keep),
         "Dedup: cannot open file " + out("no/such/m.txt")},
        {in + "--score_info " + q(score_) + " --metrics " + q(keepMetrics) + " " + q(out("no/such/o.bam")), "o.bam"},
        {in + "--score_info " + q(score_) + " --output_dup_read_name " + q(out("no/such/d.txt")),
         "Dedup: cannot open file " + out("no/such/d.txt")},
        {"-t 2 --algo Dedup --score_info " + q(score_) + outputs, "Dedup: Missing bam input"},
        {"-t 2 -r " + q(kEx + "ref.fa") + " --algo Dedup --score_info " + q(score_) + outputs,
         "Dedup: Missing bam input"},
        {"-t 2 --algo Dedup " + q(keepMetrics), "Dedup: Missing bam input"},
        {"-t 2 --algo Dedup --merge " + q(keepMetrics), "Dedup: no partial files for merge"},
        {in + "--merge --score_info " + q(score_) + " " + q(keepMetrics) + " " + q(out("p.txt")),
         "Dedup: --merge must not have input reference or bam files"},
        {in + "--score_info " + q(score_) + " --interval chrA:1-1000 " + q(keep), "interval not supported."},
    };
    for (Case& c : cases) {
        if (c.args.find("--interval") != std::string::npos) {
            c.args = "-t 2 --interval chrA:1-1000 -i " + q(input_) + " --algo Dedup --score_info " + q(score_) + " " +
                     q(keep);
        }
        Shell r = driver(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_TRUE(testutil::readFile(keep) == before) << c.args;
        EXPECT_TRUE(testutil::readFile(keep + ".bai") == beforeIndex) << c.args;
        EXPECT_TRUE(testutil::readFile(keepMetrics) == beforeMetrics) << c.args;
        // Nothing hidden, temporary or partial is left beside the outputs.
        int leftovers = 0;
        for (auto& e : fs::directory_iterator(dir_)) {
            const std::string f = e.path().filename().string();
            leftovers += f.find("keep") != std::string::npos || f.find("dups.txt_") != std::string::npos ||
                         f.rfind("d.txt") == 0 || f.rfind(".keep") == 0;
        }
        EXPECT_EQ(leftovers, 3) << c.args;
    }
}

} // namespace
