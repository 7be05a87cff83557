// Runs over a BAM whose .bai does not fit it: indexes of earlier, shorter
// versions of the file (the bundled sample.bam cut after some BGZF blocks,
// indexed by samtools, the index put beside the whole file), other files'
// indexes and damaged ones, read whole and by windows at one and eight
// threads. Each run is refused with a message naming the index, or writes
// the reads a run with a fresh index writes. Indexes are older than the
// BAM, as a stale one is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "driver/DriverShell.h"
#include "readdata/bam/BamIndex.h"
#include "tests/readdata/bam/bam_test_util.h"

namespace fs = std::filesystem;
using drivershell::driver;
using drivershell::Shell;
using testutil::readFile;
using testutil::run;
using testutil::shq;
using testutil::writeFile;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

// Windows on both contigs, none of them a whole contig.
const char* kWindows = "chrA:10001-20000,chrA:150001-160000,chrB:1-5000,chrB:90001-100000";

enum class Expect { Refused, Same };

// samtools' index of the BAM bytes given, made beside a copy of them.
std::string samtoolsIndex(const std::string& dir, const std::string& bamBytes)
{
    const std::string bam = dir + "/indexme.bam";
    writeFile(bam, bamBytes);
    int st = 0;
    run("samtools index " + shq(bam) + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    const std::string bai = readFile(bam + ".bai");
    fs::remove(bam);
    fs::remove(bam + ".bai");
    return bai;
}

} // namespace

TEST(BamIndexRun, StaleForeignAndDamagedIndexesRefusedOrReadAsFresh)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
    testutil::TempDir tmp("pel_bamindex");
    const std::string d = tmp.path() + "/";
    const std::string sample = readFile(kEx + "sample.bam");
    const std::vector<size_t> blocks = bamtest::bgzfBlockStarts(sample);
    ASSERT_EQ(blocks.size(), 222u); // header, chrA to block 145, chrB, unplaced from 218, end of file

    // sample.bam grown by a contig: its reads on chrA, then the blocks of its
    // reads on chrB and without a position.
    int st = 0;
    run("samtools view -b -o " + shq(d + "a.bam") + " " + shq(kEx + "sample.bam") + " chrA && samtools view -b -o " +
            shq(d + "b.bam") + " " + shq(kEx + "sample.bam") + " chrB '*'",
        &st);
    ASSERT_EQ(st, 0);
    const std::string chrA = readFile(d + "a.bam"), rest = readFile(d + "b.bam");
    const std::vector<size_t> restBlocks = bamtest::bgzfBlockStarts(rest);
    const std::string grown = chrA.substr(0, bamtest::bgzfBlockStarts(chrA).back()) + rest.substr(restBlocks.at(1));
    const std::map<std::string, std::string> bams = {{"sample", sample}, {"grown", grown}};

    // Damaged copies of the fresh index of sample.bam.
    const std::string fresh = samtoolsIndex(tmp.path(), sample);
    auto damaged = [&](auto&& change) {
        writeFile(d + "damage.bam", sample);
        writeFile(d + "damage.bam.bai", fresh);
        BamIndex idx(d + "damage.bam", "0");
        change(idx);
        idx.save(d + "damage.bam.bai");
        return readFile(d + "damage.bam.bai");
    };
    const std::string moreOnChrA = damaged([](BamIndex& i) { i.bins[0][BamIndex::kStatsBin].at(1).beg += 1; });
    const std::string chrBChunksAskew = damaged([](BamIndex& i) {
        for (auto& [bin, chunks] : i.bins[1])
            if (bin != BamIndex::kStatsBin)
                for (BamChunk& c : chunks) c.beg += 1; // one byte into a record
    });
    const std::string noStatistics = damaged([](BamIndex& i) {
        for (auto& bins : i.bins) bins.erase(BamIndex::kStatsBin);
    });

    struct Case {
        const char* what;
        const char* bam;
        std::string bai;
        Expect whole, windows;
        bool saysRebuild = true;
    } cases[] = {
        {"header only", "sample", samtoolsIndex(tmp.path(), bamtest::bgzfFirstBlocks(sample, 1)), Expect::Refused,
         Expect::Refused},
        {"40 blocks: chrA grows, chrB new", "sample", samtoolsIndex(tmp.path(), bamtest::bgzfFirstBlocks(sample, 40)),
         Expect::Refused, Expect::Refused},
        {"80 blocks", "sample", samtoolsIndex(tmp.path(), bamtest::bgzfFirstBlocks(sample, 80)), Expect::Refused,
         Expect::Refused},
        {"145 blocks", "sample", samtoolsIndex(tmp.path(), bamtest::bgzfFirstBlocks(sample, 145)), Expect::Refused,
         Expect::Refused},
        {"180 blocks: chrB grows", "sample", samtoolsIndex(tmp.path(), bamtest::bgzfFirstBlocks(sample, 180)),
         Expect::Refused, Expect::Refused},
        {"215 blocks", "sample", samtoolsIndex(tmp.path(), bamtest::bgzfFirstBlocks(sample, 215)), Expect::Refused,
         Expect::Refused},
        {"219 blocks: unplaced reads grow", "sample", samtoolsIndex(tmp.path(), bamtest::bgzfFirstBlocks(sample, 219)),
         Expect::Same, Expect::Same},
        {"chrA alone: chrB new", "grown", samtoolsIndex(tmp.path(), chrA), Expect::Refused, Expect::Refused},
        {"sample.L1.bam's index", "sample", readFile(kEx + "sample.L1.bam.bai"), Expect::Refused, Expect::Refused},
        {"umi.bam's index", "sample", readFile(kEx + "umi.bam.bai"), Expect::Refused, Expect::Refused},
        {"one read more counted on chrA", "sample", moreOnChrA, Expect::Refused, Expect::Same},
        {"chrB's chunks one byte off", "sample", chrBChunksAskew, Expect::Refused, Expect::Refused},
        {"cut in half", "sample", fresh.substr(0, fresh.size() / 2), Expect::Refused, Expect::Refused, false},
        {"without statistics bins", "sample", noStatistics, Expect::Same, Expect::Same},
    };

    // The reads of a run, as samtools prints them, or its error.
    auto readsOf = [&](const std::string& bam, const std::string& bai, bool windows, int threads, Shell& r) {
        const std::string out = d + "out.bam";
        fs::remove(out);
        fs::remove(out + ".bai");
        writeFile(d + "in.bam", bams.at(bam));
        writeFile(d + "in.bam.bai", bai);
        // Older than its BAM, as an index left from an earlier version is.
        fs::last_write_time(d + "in.bam.bai", fs::last_write_time(d + "in.bam") - std::chrono::hours(1));
        r = driver("-t " + std::to_string(threads) + " -r " + shq(kEx + "ref.fa") + " -i " + shq(d + "in.bam") +
                   (windows ? std::string(" --interval ") + kWindows : std::string()) + " --algo ReadWriter " +
                   shq(out));
        return r.status == 0 ? run("samtools view " + shq(out)) : std::string();
    };

    auto runName = [](const std::string& bam, bool windows, int threads) {
        return bam + (windows ? " windows " : " whole ") + std::to_string(threads);
    };
    std::map<std::string, std::string> want; // runName -> the reads with a fresh index
    for (const auto& [name, bytes] : bams)
        for (bool windows : {false, true})
            for (int threads : {1, 8}) {
                Shell r;
                const std::string got = readsOf(name, samtoolsIndex(tmp.path(), bytes), windows, threads, r);
                ASSERT_EQ(r.status, 0) << r.err;
                ASSERT_FALSE(got.empty());
                want[runName(name, windows, threads)] = got;
            }

    for (const Case& k : cases) {
        for (bool windows : {false, true}) {
            for (int threads : {1, 8}) {
                SCOPED_TRACE(std::string(k.what) + (windows ? ", windows" : ", whole") + ", threads " +
                             std::to_string(threads));
                Shell r;
                const std::string got = readsOf(k.bam, k.bai, windows, threads, r);
                const Expect expect = windows ? k.windows : k.whole;
                if (expect == Expect::Same) {
                    ASSERT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(got, want.at(runName(k.bam, windows, threads)));
                    // The index passed its checks: only its age is worth a word.
                    EXPECT_NE(r.err.find("Warning: index file " + d + "in.bam.bai is older than"), std::string::npos)
                        << r.err;
                    continue;
                }
                EXPECT_NE(r.status, 0);
                EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
                EXPECT_NE(r.err.find(d + "in.bam.bai"), std::string::npos) << r.err;
                if (k.saysRebuild) {
                    EXPECT_NE(r.err.find("rebuild the index"), std::string::npos) << r.err;
                }
                EXPECT_FALSE(fs::exists(d + "out.bam")) << r.err;
            }
        }
    }
}
