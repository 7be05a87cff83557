// Realigner through the driver on the example lanes with their planted
// indels as known sites: every read written once, sorted and indexable,
// moved reads with OC/OP and samtools' NM, the same bytes at any thread
// count and shard size, CRAM like BAM; and the inputs it must refuse.
#include <gtest/gtest.h>

#include "TestUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::Shell;
using testutil::sh;

std::string q(const std::string& s)
{
    return testutil::shq(s);
}

// Any failure of stat counts as absence, a path that cannot be reached included. The refusal test
// at the end of the file uses this to prove that neither the output nor its .bai was left behind.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The driver with its standard error (standard output dropped).
Shell driver(const std::string& args, const std::string& env = "")
{
    // The order of the redirections matters: standard error is first pointed at the captured pipe,
    // then standard output alone is dropped. Swapped, both would go to /dev/null and the message
    // checks would see nothing. env goes in front as a shell assignment, for example dbglevel=255,
    // and so holds for this one command.
    return sh(env + " " + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
}

// The output is a positional argument at the end, so options of the algorithm have to go through
// extra. Options of the driver itself, such as -t or --traverse_param, must be put in front of the
// returned text by the caller.
std::string realignArgs(const std::string& in, const std::string& out, const std::string& extra = "")
{
    return "-r " + q(kEx + "ref.fa") + " -i " + q(in) + " --algo Realigner -k " + q(kEx + "truth.vcf.gz") + " " +
           extra + " " + q(out);
}

// (QNAME, FLAG, SEQ, QUAL) of every record, sorted.
std::string readMultiset(const std::string& bam)
{
    // Position, CIGAR, mapping quality and tags are left out, as realignment may change them. The
    // sort keeps duplicates, so a read that is lost or written twice changes the text. LC_ALL=C
    // makes the order independent of the machine's locale.
    return sh("samtools view -T " + q(kEx + "ref.fa") + " " + q(bam) + " | cut -f1,2,10,11 | LC_ALL=C sort").out;
}

std::string view(const std::string& bam)
{
    // The header is not printed, so comparing two views compares the records and their order but
    // not the header or the compression.
    return sh("samtools view -T " + q(kEx + "ref.fa") + " " + q(bam)).out;
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> f;
    std::stringstream ss(line);
    // Splitting at single tabs keeps empty columns in the middle of a line, so the column numbers
    // used by the tests stay aligned with the SAM layout.
    for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
    return f;
}

// Takes a two-letter name. Optional fields start at column 11, after the eleven fixed SAM columns.
// For OC:Z:10S40M the first three characters match "OC:" and substr(5) skips the name, the type
// and both colons, giving 10S40M.
std::string tag(const std::vector<std::string>& f, const std::string& name)
{
    for (size_t i = 11; i < f.size(); ++i)
        if (f[i].compare(0, 3, name + ":") == 0) return f[i].substr(5);
    // An absent tag reads as an empty string. The tests rely on this, both to skip reads without
    // OC and to require that MD is gone.
    return "";
}

// The four-thread run over the whole sample is done once for the suite, and its output serves as
// the reference result for several tests. They share dir_ as well, so every file a test makes
// there needs a name of its own.
class RealignerRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testutil::TempDir("pel_realign");
        out_ = dir_->file("out.bam");
        // The status is only stored here. Tests that use out_ assert it first, so a failed run is
        // reported with the driver's messages instead of as a puzzling difference in records.
        run_ = driver("-t 4 " + realignArgs(kEx + "sample.bam", out_));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static testutil::TempDir* dir_;
    static std::string out_;
    static Shell run_;
};
testutil::TempDir* RealignerRun::dir_ = nullptr;
std::string RealignerRun::out_;
Shell RealignerRun::run_;

// The index goes to check.bai, so an index beside the output is not overwritten. The awk check
// resets its last position when the contig changes and remembers any step back: positions 100,
// 105, 103 on one contig set bad and give exit status 1, while equal positions pass.
TEST_F(RealignerRun, EveryReadOnceSortedAndIndexable)
{
    ASSERT_EQ(run_.status, 0) << run_.out;
    EXPECT_EQ(readMultiset(out_), readMultiset(kEx + "sample.bam"));
    EXPECT_EQ(sh("samtools index " + q(out_) + " " + q(dir_->file("check.bai"))).status, 0);
    // Coordinate order: contig index, then position, never decreasing.
    EXPECT_EQ(sh("samtools view " + q(out_) + " | awk '$3 != c { c = $3; p = 0 } $4 < p { bad = 1 } { p = $4 } "
                 "END { exit bad }'")
                  .status,
              0);
}

TEST_F(RealignerRun, MovedReadsCarryTheirOldAlignment)
{
    ASSERT_EQ(run_.status, 0) << run_.out;
    std::map<std::string, std::vector<std::string>> input;
    std::stringstream in(view(kEx + "sample.bam"));
    for (std::string line; std::getline(in, line);) {
        auto f = fields(line);
        // Mates share their name, so the flag is part of the key to tell them apart. That works
        // for looking up output reads too, because realignment leaves the flag as it was.
        input[f[0] + "/" + f[1]] = f;
    }
    // samtools calmd computes NM afresh from the written position and CIGAR, which gives a value
    // independent of the realigner's own count. Only lines with an OC tag are kept, since those
    // are the reads compared below.
    std::map<std::string, std::string> calmdNM;
    std::stringstream calmd(
        sh("samtools calmd " + q(out_) + " " + q(kEx + "ref.fa") + " 2>/dev/null | grep -v '^@' | grep 'OC:Z:'").out);
    for (std::string line; std::getline(calmd, line);) {
        auto f = fields(line);
        calmdNM[f[0] + "/" + f[1]] = tag(f, "NM");
    }
    // The loop below checks nothing if no read carries OC. Counting the moved reads and asking for
    // at least five keeps the test from passing on an output where nothing was realigned.
    int moved = 0;
    std::stringstream out(view(out_));
    for (std::string line; std::getline(out, line);) {
        auto f = fields(line);
        const std::string oc = tag(f, "OC");
        if (oc.empty()) continue;
        ++moved;
        // at() throws when the key is not in the input, so an output read with a changed name or
        // flag fails the test here.
        const auto& old = input.at(f[0] + "/" + f[1]);
        EXPECT_EQ(oc, old[5]) << line;
        const std::string op = tag(f, "OP");
        // OP is written only when the start changed. Without it the present position must equal
        // the old one; with it the tag must hold the old one. Both are compared as 1-based SAM
        // text.
        EXPECT_EQ(op.empty() ? f[3] : op, old[3]) << line;
        EXPECT_EQ(tag(f, "MD"), "") << line;
        EXPECT_EQ(tag(f, "NM"), calmdNM[f[0] + "/" + f[1]]) << line;
        EXPECT_NE(f[5], old[5]) << line;
    }
    EXPECT_GE(moved, 5);
}

TEST_F(RealignerRun, SameBytesAtAnyThreadCountAndShardSize)
{
    ASSERT_EQ(run_.status, 0) << run_.out;
    // Each variant is compared with the fixture's run, which used four threads and the default
    // shard size, so equality with this one text also makes the variants equal to each other.
    const std::string expected = view(out_);
    const struct {
        const char* name;
        const char* driverArgs;
    } cases[] = {
        {"t1", "-t 1"},
        {"t8", "-t 8"},
        {"small shards", "-t 3 --traverse_param 10000/1000"},
        {"large shards", "-t 3 --traverse_param 1000000/1000"},
    };
    for (const auto& c : cases) {
        const std::string out = dir_->file(std::string("det_") + c.name + ".bam");
        const Shell r = driver(std::string(c.driverArgs) + " " + realignArgs(kEx + "sample.bam", out));
        ASSERT_EQ(r.status, 0) << c.name << r.out;
        // The texts are compared inside EXPECT_TRUE so that a failure prints the case name and not
        // two complete sets of records.
        EXPECT_TRUE(view(out) == expected) << c.name;
    }
}

// Mate fixing is switched off by a limit of 0, so the fixture's output is no yardstick here. The
// result is checked against the input reads, and then against a second run with one thread and
// small shards.
TEST_F(RealignerRun, WithoutMateFixingEveryReadIsStillWritten)
{
    const std::string out = dir_->file("nofix.bam");
    const Shell r = driver("-t 4 " + realignArgs(kEx + "sample.bam", out, "--max_isize_for_matefix 0"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readMultiset(out), readMultiset(kEx + "sample.bam"));
    EXPECT_EQ(sh("samtools index " + q(out) + " " + q(dir_->file("nofix.bai"))).status, 0);
    const Shell again = driver("-t 1 --traverse_param 10000/1000 " +
                               realignArgs(kEx + "sample.bam", dir_->file("nofix1.bam"), "--max_isize_for_matefix 0"));
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(view(dir_->file("nofix1.bam")) == view(out));
}

TEST_F(RealignerRun, DebugLevelOnlyAddsLinesToStandardError)
{
    // A slice around a known insertion that gets cleaned keeps the trace small.
    const std::string slice = dir_->file("slice.bam");
    // Cutting a region relies on the index of the sample, and the slice gets an index of its own
    // before the driver reads it.
    const std::string cut = "samtools view -b -o " + q(slice) + " " + q(kEx + "sample.bam") + " chrA:18500-20500";
    ASSERT_EQ(sh(cut + " && samtools index " + q(slice)).status, 0);
    const std::string quiet = dir_->file("quiet.bam"), traced = dir_->file("traced.bam");
    // One thread, so that no other engine's lines come between a pair of lines.
    const Shell plain = driver("-t 1 " + realignArgs(slice, quiet));
    ASSERT_EQ(plain.status, 0) << plain.out;
    const Shell debug = driver("-t 1 " + realignArgs(slice, traced), "dbglevel=255");
    ASSERT_EQ(debug.status, 0);
    EXPECT_TRUE(view(traced) == view(quiet));
    // One line or pair of lines of each debug bit, lowest bit first.
    const char* expected[] = {
        "\nemit ex",
        "\nreadsNotToClean:\n",
        "\nreadsToClean:\nex006040\t83\t0\t19335\t70\t99M1I\t=\t19082\t-353\tAGTG",
        "\nbestConsensus:",
        "\nchrA:19433-19434\n",
        "\nlocus:chrA:19433-19434 indel:t point:f insertion:t farestPos:19531\n"
        "Event: start=19433 stop=19434 farestPos:19531\n",
        "\nlocus:19433 set insert by event . farestPos=19433\n",
        "\nlocus:19430 update farestPos by read ex006040 farestPos=19434\n",
        "\nlocus:19433 set insertion by read ex003765 farestPos=19461\n",
        "\naddRead for read:ex",
        "\n isModified:t canFlush:f\n",
        "\nmate read:ex",
        "\nwriteOut read:ex",
        "\nDone add Read\n",
        "\nflush at shard end\n",
        "\ns = 18000 e = 19000 s_ = ",
        "\nafter exec 18000, last_output_readpos=",
    };
    // Only presence is tested, not order. Each expected text begins with a newline, so it must
    // start a line of the trace and cannot match in the middle of one.
    for (const char* line : expected) EXPECT_NE(debug.out.find(line), std::string::npos) << line;
}

TEST_F(RealignerRun, CramReadsBackLikeBam)
{
    ASSERT_EQ(run_.status, 0) << run_.out;
    // Many small shards on many threads: the engines read the reference
    // while the CRAM parts are encoded on other threads.
    const std::string cram = dir_->file("out.cram");
    const Shell r = driver("-t 8 --traverse_param 20000/1000 " + realignArgs(kEx + "sample.bam", cram));
    ASSERT_EQ(r.status, 0) << r.out;
    // Tags in name order, MD left out: CRAM keeps MD as a difference from
    // the reference, and a reader makes one for every read, also for the
    // realigned reads, which have none.
    auto records = [](const std::string& file) {
        // perl keeps the first eleven columns in place and sorts only the tags behind them, so a
        // different tag order in the two formats does not count as a difference.
        return sh("samtools view -T " + q(kEx + "ref.fa") + " " + q(file) +
                  " | perl -F'\\t' -lane 'print join(\"\\t\", @F[0..10], sort grep { !/^MD:/ } @F[11..$#F])'")
            .out;
    };
    const std::string fromBam = records(out_);
    // Fixing the record count guards the comparison that follows: if samtools failed on both
    // files, two empty texts would compare equal.
    EXPECT_EQ(std::count(fromBam.begin(), fromBam.end(), '\n'), 60604);
    EXPECT_TRUE(records(cram) == fromBam);
}

TEST_F(RealignerRun, Platform454ReadGroupsAreNeverCleaned)
{
    const std::string in = dir_->file("ls454.bam");
    // Only the header is rewritten. reheader puts it in front of the unchanged records, so the
    // reads are those of the sample and just the platform of their read groups differs.
    ASSERT_EQ(sh("samtools view -H " + q(kEx + "sample.bam") + " | sed 's/PL:ILLUMINA/PL:LS454/' > " +
                 q(dir_->file("h.sam")) + " && samtools reheader " + q(dir_->file("h.sam")) + " " +
                 q(kEx + "sample.bam") + " > " + q(in) + " && samtools index " + q(in))
                  .status,
              0);
    const std::string out = dir_->file("ls454_out.bam");
    const Shell r = driver("-t 4 " + realignArgs(in, out));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readMultiset(out), readMultiset(in));
    // grep -c prints 0 but exits with status 1 when nothing matches, so the printed count is
    // checked and not the status.
    EXPECT_EQ(sh("samtools view " + q(out) + " | grep -c 'OC:Z:'").out, "0\n");
}

TEST_F(RealignerRun, TargetOfTwentyThousandReadsIsWrittenUnchanged)
{
    // 20000 reads over one deletion, half of them misaligned across it.
    const std::string sam = dir_->file("deep.sam"), bam = dir_->file("deep.bam");
    // The haplotype lacks reference bases 5000 and 5001 (0-based). Reads start at 4960 to 4979 and
    // are 60 long, so all of them cross the gap. For i = 1 the start is 4961 and the CIGAR
    // 39M2D21M; for i = 0 the same kind of read is given as a plain 60M. Starts repeat every 20
    // reads, hence the samtools sort afterwards.
    const std::string script =
        "import sys\n"
        "ref = ''.join(l.strip() for l in open(sys.argv[1]) if not l.startswith('>'))\n"
        "out = open(sys.argv[2], 'w')\n"
        "out.write('@HD\\tVN:1.6\\tSO:coordinate\\n@SQ\\tSN:chrA\\tLN:200000\\n@SQ\\tSN:chrB\\tLN:100000\\n')\n"
        "out.write('@RG\\tID:x\\tSM:s\\tPL:ILLUMINA\\n')\n"
        "hap = ref[:5000] + ref[5002:]\n"
        "for i in range(20000):\n"
        "    p = 4960 + (i % 20)\n"
        "    seq = hap[p:p + 60]\n"
        "    cig = '%dM2D%dM' % (5000 - p, 60 - (5000 - p)) if i % 2 else '60M'\n"
        "    out.write('d%d\\t0\\tchrA\\t%d\\t60\\t%s\\t*\\t0\\t0\\t%s\\t%s\\tRG:Z:x\\n' % (i, p + 1, cig, seq, 'I' * 60))\n";
    testutil::writeFile(dir_->file("deep.py"), script);
    // awk stops at the second FASTA header, so the script sees the first contig alone.
    ASSERT_EQ(sh("awk 'NR > 1 && /^>/ { exit } 1' " + q(kEx + "ref.fa") + " > " + q(dir_->file("chrA.fa")) +
                 " && python3 " + q(dir_->file("deep.py")) + " " + q(dir_->file("chrA.fa")) + " " + q(sam) +
                 " && samtools sort -o " + q(bam) + " " + q(sam) + " 2>/dev/null && samtools index " + q(bam))
                  .status,
              0);
    const std::string out = dir_->file("deep_out.bam");
    // The command is spelled out because realignArgs would add the known sites; here the reads
    // alone must suggest the target.
    const Shell r = driver("-t 2 -r " + q(kEx + "ref.fa") + " -i " + q(bam) + " --algo Realigner " + q(out));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readMultiset(out), readMultiset(bam));
    EXPECT_EQ(sh("samtools view " + q(out) + " | grep -c 'OC:Z:'").out, "0\n");
}

TEST(RealignerInput, BadInputIsRefusedWithoutOutput)
{
    testutil::TempDir dir("pel_realign_bad");
    const std::string ref = q(kEx + "ref.fa"), in = q(kEx + "sample.bam");
    // Known sites whose chrA length differs from the reference's.
    const std::string vcf = dir.file("other.vcf.gz");
    sh("printf '##fileformat=VCFv4.2\\n##contig=<ID=chrA,length=12345>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\t"
       "FILTER\\tINFO\\nchrA\\t100\\t.\\tAC\\tA\\t.\\t.\\t.\\n' | bgzip > " +
       q(vcf) + " && tabix -p vcf " + q(vcf));
    testutil::writeFile(dir.file("other.bed"), "chrZ\t0\t100\n");
    // All cases name the same output, which works because none may create it. A file left by one
    // case would make the later ones fail too.
    const std::string out = dir.file("out.bam");
    const struct {
        const char* name;
        std::string args;
        std::string env;
        const char* message;
    } cases[] = {
        {"no output", "-r " + ref + " -i " + in + " --algo Realigner", "", "Realigner: missing output file"},
        {"extra output", "-r " + ref + " -i " + in + " --algo Realigner " + q(out) + " " + q(dir.file("x.bam")), "",
         "Realigner: extra argument after output"},
        {"no reference", "-i " + in + " --algo Realigner " + q(out), "", "Realigner: Missing reference"},
        {"no reads", "-r " + ref + " --algo Realigner " + q(out), "", "Realigner: Missing bam input"},
        {"known sites contigs", "-r " + ref + " -i " + in + " --algo Realigner -k " + q(vcf) + " " + q(out), "",
         "are not compatible with reference"},
        {"interval list missing",
         "-r " + ref + " -i " + in + " --algo Realigner --interval_list " + q(dir.file("none.bed")) + " " + q(out), "",
         "Realigner: Failed to load interval list"},
        {"interval list contigs",
         "-r " + ref + " -i " + in + " --algo Realigner --interval_list " + q(dir.file("other.bed")) + " " + q(out), "",
         "the contigs in target list don't match the reference"},
        {"driver intervals", "-r " + ref + " -i " + in + " --interval chrA:1-1000 --algo Realigner " + q(out), "",
         "Realigner: interval is not supported"},
        {"driver intervals with dbglevel",
         "-r " + ref + " -i " + in + " --interval chrA:1-1000 --algo Realigner " + q(out), "dbglevel=4",
         "Realigner: interval is not supported"},
        {"unknown option", "-r " + ref + " -i " + in + " --algo Realigner --no_such_option 1 " + q(out), "",
         "Realigner: unknown option"},
    };
    for (const auto& c : cases) {
        const Shell r = driver(c.args, c.env);
        EXPECT_NE(r.status, 0) << c.name;
        // The message has to arrive on standard error, as driver() drops standard output.
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": " << r.out;
        EXPECT_FALSE(exists(out)) << c.name;
        EXPECT_FALSE(exists(out + ".bai")) << c.name;
    }
}

} // namespace
