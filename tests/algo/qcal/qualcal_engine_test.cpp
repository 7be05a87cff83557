// QualCal's engines in process, one per walker as the driver makes them,
// all counting into one algo at the same moment (the sanitizer runs this):
// the table is the one the same engines count one after another. Reads
// with ever longer CIGARs make every walker's scan of its window grow the
// buffers it prepares reads in while the others scan theirs. Threads that
// end before the algo finishes leave their counts behind.
#include <gtest/gtest.h>

#include <barrier>
#include <exception>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/qcal/QualCal.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace {

using testutil::shq;

constexpr int kContigs = 4;
constexpr uint32_t kContigLength = 12000;

// Four contigs of random bases and, on each, 150-bp reads every 20 bases
// whose CIGARs cycle from one operation to 141 (2M1D repeated): every read
// has deletions, so each one runs the BAQ, and every 100th base mismatches.
struct Sample {
    testutil::TempDir dir{"pel_qualcal_engine"};
    std::string ref = dir.file("ref.fa"), bam = dir.file("reads.bam");

    Sample()
    {
        std::mt19937 rng(7);
        std::vector<std::string> seqs;
        std::string fasta, sam = "@HD\tVN:1.6\tSO:coordinate\n";
        for (int c = 0; c < kContigs; ++c) {
            std::string s(kContigLength, 'A');
            for (char& b : s) b = "ACGT"[rng() % 4];
            fasta += ">c" + std::to_string(c) + "\n" + s + "\n";
            sam += "@SQ\tSN:c" + std::to_string(c) + "\tLN:" + std::to_string(kContigLength) + "\n";
            seqs.push_back(std::move(s));
        }
        sam += "@RG\tID:r1\tSM:s1\tPL:ILLUMINA\tPU:u1\n";
        for (int c = 0; c < kContigs; ++c) {
            int k = 0;
            for (uint32_t pos = 100; pos + 400 < kContigLength; pos += 20, ++k) {
                const int dels = k % 71;
                std::string cigar, bases, quals;
                uint32_t at = pos;
                auto aligned = [&](int n) {
                    for (int i = 0; i < n; ++i, ++at) {
                        char b = seqs[size_t(c)][at];
                        if (at % 100 == 0) b = b == 'A' ? 'C' : 'A';
                        bases += b;
                        quals += char(33 + 12 + (at * 7) % 29);
                    }
                };
                for (int d = 0; d < dels; ++d) {
                    aligned(2);
                    ++at;
                    cigar += "2M1D";
                }
                aligned(150 - 2 * dels);
                cigar += std::to_string(150 - 2 * dels) + "M";
                sam += 'q' + std::to_string(c) + "_" + std::to_string(k) + "\t" + (k % 2 ? "16" : "0") + "\tc" +
                       std::to_string(c) + "\t" + std::to_string(pos + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" +
                       bases + "\t" + quals + "\tRG:Z:r1\n";
            }
        }
        testutil::writeFile(ref, fasta);
        const std::string samPath = dir.file("reads.sam");
        testutil::writeFile(samPath, sam);
        testutil::run("samtools faidx " + shq(ref) + " && samtools view -b -o " + shq(bam) + " " + shq(samPath) +
                      " 2>/dev/null && samtools index " + shq(bam));
    }

    // How the engines of one algo take their turns; in the first two their
    // threads live on until the algo has finished, as the driver's pool
    // workers do.
    enum class Walk { Together, InTurn, InTurnThreadsEnded };

    // The table of every contig counted by an engine of its own, on a
    // thread of its own.
    std::string count(const std::string& out, Walk mode) const
    {
        FAHandle fa(ref.c_str());
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        fa.getContigs(contigs, byName);
        std::vector<std::unique_ptr<BAMHandle>> inputs;
        inputs.push_back(openBamHandle(bam, nullptr, true));
        auto cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{inputs.back().get()});
        ReadCacheSource reads(std::move(cache), std::move(inputs));
        AlgoContext ctx;
        ctx.reference = &fa;
        ctx.reads = &reads;
        // Cycles past the reads' 150 bases would only add empty cells.
        std::vector<std::string> args = {"QualCal", "--cycle_val_max", "160", out};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        QualCal algo(ctx, int(args.size()), argv.data());

        std::barrier start(mode == Walk::Together ? kContigs : 1);
        std::mutex turn;
        std::latch counted(kContigs), finished(1);
        auto walk = [&](int c) {
            try {
                const Contig& contig = contigs[size_t(c)];
                std::unique_ptr<FAHandle> ownRef = fa.clone();
                std::unique_ptr<ReadSource> ownReads = reads.clone(ownRef.get());
                AlgoContext e = ctx;
                e.reference = ownRef.get();
                e.reads = ownReads.get();
                e.shard = Shard{contig.name, 0, contig.length, c, 0, nullptr};
                e.contig = &contig;
                std::unique_ptr<Algo::Engine> engine(algo.newEngine(e));
                ownReads->setContig(contig.name);
                engine->begin();
                ownReads->fill(0, contig.length);
                start.arrive_and_wait();
                std::unique_lock<std::mutex> lock(turn, std::defer_lock);
                if (mode != Walk::Together) lock.lock();
                engine->exec(0, contig.length);
                delete engine->done();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "contig " << c << ": " << e.what();
            }
            if (mode == Walk::InTurnThreadsEnded) return;
            counted.count_down();
            finished.wait();
        };
        if (mode == Walk::InTurnThreadsEnded) {
            for (int c = 0; c < kContigs; ++c) std::thread(walk, c).join();
            algo.finish();
        } else {
            std::vector<std::thread> walkers;
            for (int c = 0; c < kContigs; ++c) walkers.emplace_back(walk, c);
            counted.wait();
            try {
                algo.finish();
            } catch (...) {
                finished.count_down();
                for (std::thread& t : walkers) t.join();
                throw;
            }
            finished.count_down();
            for (std::thread& t : walkers) t.join();
        }
        return testutil::readFile(out);
    }
};

} // namespace

TEST(QCalWalkers, EnginesCountingAtOnceGiveTheTableOfOneAfterAnother)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const Sample sample;
    using Walk = Sample::Walk;
    const std::string want = sample.count(sample.dir.file("in_turn.table"), Walk::InTurn);
    ASSERT_NE(want.find("\nr1\tM\t"), std::string::npos) << want.substr(0, 2000);
    // Each round is a new algo, whose buffers all grow again.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sample.count(sample.dir.file("together.table"), Walk::Together) == want);
    }
}

// The counts of a thread that ended before the algo finished are kept.
TEST(QCalWalkers, CountsOfThreadsThatEndedEarlyAreKept)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const Sample sample;
    using Walk = Sample::Walk;
    const std::string want = sample.count(sample.dir.file("in_turn.table"), Walk::InTurn);
    EXPECT_TRUE(sample.count(sample.dir.file("ended.table"), Walk::InTurnThreadsEnded) == want);
}
