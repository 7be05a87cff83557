// QualCal on long reads and reads with long deletions, through the driver:
// a read longer than --cycle_val_max stops the run before any work on it,
// naming it and a fix the options accept; a read whose base alignment
// quality would need more than the model's bound is counted without it,
// named in a warning; both the same at 1 and at 8 threads, whichever shard
// a thread meets first, and within a memory ceiling.
//
// The bound itself is checked on RecalTables directly.
//
// Data: a 1.1-Mb random contig and reads made here along it, with a
// mismatch every 50 bases so that every read with an indel or mismatch
// takes the BAQ path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/qcal/RecalTables.h"
#include "base/Error.h"

namespace {

using testutil::sh;

std::string q(const std::string& s) { return testutil::shq(s); }

constexpr int kContig = 1100000;

struct ReadSpec {
    std::string name;
    int pos; // 1-based
    std::string cigar;
};

// The driver with args (split on blanks); its standard error and the peak
// resident memory of that one process.
struct DriverRun {
    int status = -1;
    std::string err;
    long peakMb = 0;
};

DriverRun driver(const std::string& args, const std::string& errPath)
{
    std::vector<std::string> words{PEL_DRIVER_PATH};
    for (size_t at = 0; at < args.size();) {
        const size_t blank = args.find(' ', at);
        const std::string w = args.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
        if (!w.empty()) words.push_back(w);
        at = blank == std::string::npos ? args.size() : blank + 1;
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    DriverRun r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_WRONLY);
        if (fd < 0 || null < 0 || ::dup2(fd, 2) < 0 || ::dup2(null, 1) < 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int st = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &st, 0, &ru) != pid) return r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.peakMb = ru.ru_maxrss / 1024;
    r.err = testutil::readFile(errPath);
    return r;
}

// The lines a user reads for the verdict: errors and QualCal's warnings.
std::string verdict(const std::string& err)
{
    std::string out;
    for (const std::string& line : testutil::lines(err))
        if (line.rfind("Error:", 0) == 0 || line.rfind("Warning: QualCal:", 0) == 0) out += line + "\n";
    return out;
}

class QualCalLongReads : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_qcal_long_XXXXXX";
        if (const char* d = ::mkdtemp(tmpl)) dir_ = d;
        std::mt19937 gen(20240611);
        ref_.resize(kContig);
        for (char& c : ref_) c = "ACGT"[gen() % 4];
        std::string fa = ">chrL\n";
        for (size_t i = 0; i < ref_.size(); i += 60) fa += ref_.substr(i, 60) + "\n";
        testutil::writeFile(dir_ + "/long.fa", fa);
        sh("samtools faidx " + q(dir_ + "/long.fa"));
    }
    static void TearDownTestSuite() { sh("rm -rf " + q(dir_)); }
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
        ASSERT_FALSE(dir_.empty());
    }

    // A sorted, indexed BAM of the reads; its path.
    static std::string bam(const std::string& name, const std::vector<ReadSpec>& reads)
    {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrL\tLN:" + std::to_string(kContig) +
                          "\n@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\n";
        for (const ReadSpec& r : reads) {
            std::string bases;
            size_t x = size_t(r.pos - 1);
            uint32_t n = 0;
            for (char c : r.cigar) {
                if (c >= '0' && c <= '9') {
                    n = n * 10 + uint32_t(c - '0');
                    continue;
                }
                if (c == 'M') {
                    std::string seg = ref_.substr(x, n);
                    for (size_t i = 25; i < seg.size(); i += 50) seg[i] = seg[i] == 'A' ? 'C' : 'A';
                    bases += seg;
                    x += n;
                } else if (c == 'D') {
                    x += n;
                } else {
                    bases += std::string(n, 'G');
                }
                n = 0;
            }
            sam += r.name + "\t0\tchrL\t" + std::to_string(r.pos) + "\t60\t" + r.cigar + "\t*\t0\t0\t" + bases + "\t" +
                   std::string(bases.size(), 'I') + "\tRG:Z:rg1\n";
        }
        const std::string path = dir_ + "/" + name + ".bam";
        testutil::writeFile(dir_ + "/" + name + ".sam", sam);
        sh("samtools sort -o " + q(path) + " " + q(dir_ + "/" + name + ".sam") + " 2>/dev/null && samtools index " +
           q(path));
        return path;
    }

    static std::string dir_;
    static std::string ref_;
};

std::string QualCalLongReads::dir_;
std::string QualCalLongReads::ref_;

// Short clean reads over [from, to), one every step bases.
std::vector<ReadSpec> background(int from, int to, int step)
{
    std::vector<ReadSpec> out;
    for (int p = from; p < to; p += step) out.push_back({"bg" + std::to_string(p), p, "150M"});
    return out;
}

TEST_F(QualCalLongReads, RefuseOrPassTheSameWayAtAnyThreadCount)
{
    const std::string kTooLong =
        "; --cycle_val_max takes at most 100000: leave longer reads out with --read_filter "
        "ReadLengthFilter,max_read_len=100000 and use --cycle_val_max 100000\n";
    const std::string kRaise = ", please use the --cycle_val_max argument to increase the maximum allowed value, "
                               "which will increase the memory consumption ";
    auto wide = [](const char* name, int pos, int bases, int over) {
        return "Warning: QualCal: read " + std::string(name) + " at chrL:" + std::to_string(pos) +
               " counted without base alignment quality: its " + std::to_string(bases) + " bases over " +
               std::to_string(over) + " reference bases need a wider band than the model's bound\n";
    };
    // Twelve reads too wide for the BAQ over many shards; the first ten
    // are named.
    std::vector<ReadSpec> twelve = background(1000, 300000, 2000);
    std::string twelveSaid;
    for (int i = 0; i < 12; ++i) {
        const int pos = 5001 + 24000 * i;
        twelve.push_back({"w" + std::to_string(i), pos, "150M20000D150M"});
        if (i < 10) twelveSaid += wide(("w" + std::to_string(i)).c_str(), pos, 300, 20300);
    }
    twelveSaid += "Warning: QualCal: 12 reads in all were counted without base alignment quality, the first 10 "
                  "named above\n";
    // Two reads over the cycle limit in far apart shards, the first at the
    // end of a dense shard, the later one in a sparse shard that a second
    // thread finishes first: the first in file order is named, after the
    // reads before it that had no BAQ.
    std::vector<ReadSpec> two = background(1000, 400000, 500);
    for (const ReadSpec& r : background(140001, 160000, 2)) two.push_back(r);
    two.push_back({"wide", 2001, "150M20000D150M"});
    two.push_back({"x600", 159001, "600M"});
    two.push_back({"y700", 390001, "700M"});

    struct Case {
        const char* name;
        std::vector<ReadSpec> reads;
        std::string driverOptions, algoOptions;
        int status;          // 0 or not 0
        std::string said;    // verdict lines, exactly
        long ceilingMb;      // peak memory of the run at most, 0: not checked
    } cases[] = {
        {"r200k", {{"r200k", 1001, "200000M5000D200000M"}}, "", "", 1,
         "Error: cycle 400000 exceeding the maximum allowed: 500 (read r200k at chrL:1001)" + kTooLong, 300},
        {"r200kAtTheLargestLimit", {{"r200k", 1001, "200000M5000D200000M"}}, "", "--cycle_val_max 100000", 1,
         "Error: cycle 400000 exceeding the maximum allowed: 100000 (read r200k at chrL:1001)" + kTooLong, 300},
        {"r200kLeftOut", {{"r200k", 1001, "200000M5000D200000M"}},
         "--read_filter ReadLengthFilter,max_read_len=100000", "--cycle_val_max 100000", 0, "", 300},
        {"r600", {{"r600", 7001, "600M"}}, "", "", 1,
         "Error: cycle 600 exceeding the maximum allowed: 500" + kRaise +
             "(read r600 at chrL:7001 needs --cycle_val_max 600 or more)\n",
         300},
        {"r600Raised", {{"r600", 7001, "600M"}}, "", "--cycle_val_max 600", 0, "", 300},
        {"r10kWith100kDeletion", {{"r10k", 1001, "5000M100000D5000M"}}, "", "--cycle_val_max 10000", 0,
         wide("r10k", 1001, 10000, 110000), 700},
        {"r300With100kDeletion", {{"r300", 1001, "150M100000D150M"}}, "", "", 0, wide("r300", 1001, 300, 100300), 300},
        {"twelveWideReads", twelve, "--traverse_param 20000", "", 0, twelveSaid, 400},
        {"twoTooLong", two, "--traverse_param 20000", "", 1,
         wide("wide", 2001, 300, 20300) + "Error: cycle 600 exceeding the maximum allowed: 500" + kRaise +
             "(read x600 at chrL:159001 needs --cycle_val_max 600 or more)\n",
         400},
    };
    const std::string ref = dir_ + "/long.fa";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = bam(c.name, c.reads);
        std::string tables[2];
        for (int t : {1, 8}) {
            SCOPED_TRACE(t);
            const std::string out = dir_ + "/" + c.name + std::to_string(t) + ".table";
            const DriverRun r = driver("-t " + std::to_string(t) + " " + c.driverOptions + " -r " + ref + " -i " + in +
                                     " --algo QualCal " + c.algoOptions + " " + out,
                                 dir_ + "/err.txt");
            EXPECT_EQ(r.status != 0, c.status != 0) << r.err;
            EXPECT_EQ(verdict(r.err), c.said) << r.err;
            if (c.ceilingMb) {
                EXPECT_LE(r.peakMb, c.ceilingMb);
            }
            std::printf("%s -t %d: exit %d, peak %ld MB\n", c.name, t, r.status, r.peakMb);
            tables[t == 1 ? 0 : 1] = testutil::readFile(out);
        }
        EXPECT_EQ(tables[0], tables[1]);
        EXPECT_EQ(tables[0].empty(), c.status != 0);
    }
}

// Applying a table to a read longer than the table's --cycle_val_max: the
// run stops naming the read, the table and fixes the options accept, the
// same at 1 and at 8 threads; each fix is run, then the run again.
TEST_F(QualCalLongReads, ApplyingATableNamesTheLongerReadAndFixesThatWork)
{
    const std::string ref = dir_ + "/long.fa";
    const std::string table = dir_ + "/apply500.table";
    const DriverRun made = driver("-r " + ref + " -i " + bam("apply_bg", background(1000, 60000, 1000)) +
                                      " --algo QualCal " + table,
                                  dir_ + "/err.txt");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string filter = "before -q or QualCalFilter, as filters run in the order given";
    struct Fix {
        std::string remake;        // QualCal options of a new table; "": the same table
        std::string driverOptions; // of the run again
    };
    struct Case {
        const char* name;
        ReadSpec read;
        std::string said;
        std::vector<Fix> fixes;
    } cases[] = {
        {"r600",
         {"r600", 7001, "600M"},
         "Error: cycle 600 exceeding the maximum allowed: 500, please use the --cycle_val_max argument to increase "
         "the maximum allowed value, which will increase the memory consumption (read r600 at chrL:7001; the "
         "recalibration table " +
             table +
             " was made with --cycle_val_max 500: make it again with QualCal --cycle_val_max 600 or more, or leave "
             "longer reads out with --read_filter ReadLengthFilter,max_read_len=500 " +
             filter + ")\n",
         {{"--cycle_val_max 600", ""}, {"", "--read_filter ReadLengthFilter,max_read_len=500"}}},
        {"r200k",
         {"r200k", 1001, "200000M5000D200000M"},
         "Error: cycle 400000 exceeding the maximum allowed: 500 (read r200k at chrL:1001; the recalibration table " +
             table +
             " was made with --cycle_val_max 500); --cycle_val_max takes at most 100000: leave longer reads out "
             "with --read_filter ReadLengthFilter,max_read_len=500 " +
             filter + "\n",
         {{"", "--read_filter ReadLengthFilter,max_read_len=500"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ReadSpec> reads = background(1000, 60000, 1000);
        reads.push_back(c.read);
        const std::string in = bam(std::string("apply_") + c.name, reads);
        const std::string out = dir_ + "/applied.bam";
        for (int t : {1, 8}) {
            const DriverRun r = driver("-t " + std::to_string(t) + " -r " + ref + " -i " + in + " -q " + table +
                                           " --algo ReadWriter " + out,
                                       dir_ + "/err.txt");
            EXPECT_EQ(r.status, 1) << t << ": " << r.err;
            EXPECT_EQ(verdict(r.err), c.said) << t;
        }
        for (const Fix& fix : c.fixes) {
            SCOPED_TRACE(fix.remake + fix.driverOptions);
            std::string useTable = table;
            if (!fix.remake.empty()) {
                useTable = dir_ + "/remade.table";
                const DriverRun r = driver("-r " + ref + " -i " + in + " --algo QualCal " + fix.remake + " " + useTable,
                                           dir_ + "/err.txt");
                ASSERT_EQ(r.status, 0) << r.err;
            }
            const DriverRun r = driver(fix.driverOptions + " -r " + ref + " -i " + in + " -q " + useTable +
                                           " --algo ReadWriter " + out,
                                       dir_ + "/err.txt");
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
}

// The bound on the model's buffer, at its edge and at the shapes;
// a refused alignment writes nothing (and allocates nothing: the 1-Mb
// deletion would take 14 GB).
TEST(QCalBaqBound, TakesOnlyBuffersWithinTheBound)
{
    RecalTables t;
    struct Case {
        int lRef, lq;
        bool fits;
    } cases[] = {
        {156, 150, true},          // a short read: band 7
        {4506, 500, true},         // 500 bases across a 4-kb deletion
        {241981, 241975, true},    // band 7: 52 x 241975 + 208 doubles, just within
        {241982, 241976, false},   // one more base
        {100019, 100000, true},    // 100 kb with 19 more reference bases
        {100026, 100000, false},   // ... and with 26
        {1000306, 300, false},     // 300 bases across a 1-Mb deletion
        {405006, 400000, false},   // 200000M5000D200000M
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lq << " bases over " << c.lRef);
        EXPECT_EQ(t.baqFits(c.lRef, c.lq), c.fits);
        EXPECT_EQ(t.baqBufferSize(c.lRef, c.lq) <= kQCalMaxBaqDoubles, c.fits);
        if (c.fits && c.lq > 1000) continue; // runs the model; the small ones suffice
        const std::string ref(size_t(c.lRef), 'A'), query(size_t(c.lq), 'A');
        const std::vector<uint8_t> quals(size_t(c.lq), 30);
        std::vector<int32_t> state(size_t(c.lq), 12345);
        std::vector<uint8_t> baq(size_t(c.lq), 7);
        EXPECT_EQ(t.calcBAQ(ref.data(), c.lRef, query.data(), c.lq, quals.data(), state.data(), baq.data()),
                  c.fits ? 0 : -1);
        if (!c.fits) {
            EXPECT_EQ(std::count(state.begin(), state.end(), 12345), c.lq);
            EXPECT_EQ(std::count(baq.begin(), baq.end(), 7), c.lq);
        }
    }
}

// Memory that runs out inside the bound is the run's fault (the driver's
// status 255), not a refused input. The child lets its address space grow by
// less than the largest buffer the bound allows.
TEST(QCalBaqBound, MemoryRunningOutIsAFault)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator ends the process when an address-space
    // limit stops it, instead of throwing std::bad_alloc.
    GTEST_SKIP() << "needs the plain allocator";
#endif
    auto child = [] {
        RecalTables t;
        const int lRef = 241981, lq = 241975;
        const std::string ref(size_t(lRef), 'A'), query(size_t(lq), 'A');
        const std::vector<uint8_t> quals(size_t(lq), 30);
        std::vector<int32_t> state(static_cast<size_t>(lq));
        std::vector<uint8_t> baq(static_cast<size_t>(lq));
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages <= 0) std::_Exit(3);
        const rlim_t room = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(16) << 20);
        const rlimit limit{room, room};
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        try {
            (void)t.calcBAQ(ref.data(), lRef, query.data(), lq, quals.data(), state.data(), baq.data());
        } catch (const InternalError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            std::_Exit(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            std::_Exit(1);
        }
        std::_Exit(2); // the buffer fitted: the check checks nothing
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "Out of memory");
}

} // namespace
